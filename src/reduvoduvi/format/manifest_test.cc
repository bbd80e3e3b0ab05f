/*
 * Pins the manifest's JSON encoding to exact text and checks how the decoder refuses anything
 * else. The tests start from one sample manifest: the first compares its bytes and decodes them
 * back, the second covers the optional path encryption key, and the third makes damaged copies of
 * the sample's text and compares the error messages. Changing the sample means changing the
 * expected text and the patterns that the damaged copies search for.
 */
#include "reduvoduvi/format/manifest.h"

#include <gtest/gtest.h>

#include "reduvoduvi/format/errors.h"

namespace reduvoduvi::format {
namespace {

std::string Str(const std::vector<uint8_t>& b) {
  return std::string(b.begin(), b.end());
}
std::vector<uint8_t> Bytes(std::string_view s) { return {s.begin(), s.end()}; }

// Fills an id or digest with one repeated byte, so that its hex text is one repeated digit when
// both halves of the byte are equal: 0x11 becomes 64 times '1'.
template <typename T>
T Filled(uint8_t v) {
  T t;
  t.bytes.fill(v);
  return t;
}

Manifest Sample() {
  Manifest m;
  m.format_version = 1;
  m.repo_id = "repo";
  m.source_id = "src";
  m.revision_id = "rev-1-x";
  m.metadata_root = {.format_version = 1,
                     .meta_block_index_id = Filled<ObjectID>(0x11),
                     .meta_block_index_hash = Filled<Hash32>(0x22),
                     .meta_block_index_bytes = 99,
                     .meta_block_index_chunks = {Filled<ObjectID>(0x11)},
                     .meta_block_count = 3,
                     .meta_block_bytes = 4000,
                     .external_extent_objects = 1,
                     .extra_objects = 0,
                     .data_chunk_refs = 7};
  // These groups are initialized by position, so the values depend on the order in which the
  // header declares the members.
  m.data_chunk_refs = {5, 1234, Filled<Hash32>(0x33), Filled<Hash32>(0x33)};
  m.chunker_config = DefaultChunkerConfig();
  m.encryption_config = {"dare-v2", "path-index-v1"};
  m.redundancy_config = {"none"};
  m.object_counts = {5, 1, 0, 1, 3};
  // The last digest stays all zero and shows up in the text as 64 times '0'.
  m.object_hashes = {Filled<Hash32>(0x33), Filled<Hash32>(0x22), Hash32{}};
  return m;
}

// The hex text of 32 equal bytes, to match Filled: H('3') stands for Filled(0x33).
std::string H(char c) { return std::string(64, c); }

// The expected text has no spaces and its keys are sorted at every level, unlike the order in
// which the encoder lists them.
TEST(ManifestTest, ExactEncoding) {
  auto got = Sample().CanonicalJSON();
  ASSERT_TRUE(got.has_value());
  std::string want =
      R"({"chunkerConfig":{"avgSize":4194304,"cdcAlgorithm":"quillora-fastcdc-v1",)"
      R"("gearTableVersion":"dorwick-fastcdc-20230701","maxSize":16777216,"minSize":1048576,)"
      R"("normalizationVersion":"maskS-log2avg-plus1-maskL-log2avg-minus1"},)"
      R"("dataChunkRefs":{"count":5,"dataChunkIDsHash":")" +
      H('3') + R"(","plainBytes":1234,"plainHash":")" + H('3') +
      R"("},)"
      R"("encryptionConfig":{"mode":"dare-v2","pathEncryptionMode":"path-index-v1"},)"
      R"("formatVersion":1,"metadataRoot":{"dataChunkRefs":7,"externalExtentObjects":1,)"
      R"("extraObjects":0,"formatVersion":1,"metaBlockBytes":4000,"metaBlockCount":3,)"
      R"("metaBlockIndexBytes":99,"metaBlockIndexChunks":[")" +
      H('1') + R"("],"metaBlockIndexHash":")" + H('2') +
      R"(","metaBlockIndexID":")" + H('1') +
      R"("},"objectCounts":{"dataChunks":5,"externalExtentChunks":1,"extraChunks":0,)"
      R"("metaBlockIndexes":1,"metaBlocks":3},"objectHashes":{"dataChunksHash":")" +
      H('3') + R"(","metadataObjectsHash":")" + H('2') +
      R"(","referencedObjectsHash":")" + H('0') +
      R"("},"redundancyConfig":{"mode":"none"},"repoID":"repo","revisionID":"rev-1-x",)"
      R"("sourceID":"src"})";
  EXPECT_EQ(Str(*got), want);
  // The round trip has to give back an equal struct, which also catches a field that is encoded
  // but not copied by the decoder.
  auto back = DecodeManifestCanonicalJSON(*got);
  ASSERT_TRUE(back.has_value()) << back.error().Message();
  EXPECT_EQ(*back, Sample());

  // The root encoded on its own has to appear unchanged inside the manifest's text.
  auto root = Sample().metadata_root.CanonicalJSON();
  EXPECT_NE(Str(*got).find(Str(*root)), std::string::npos);
}

TEST(ManifestTest, PathEncryptionNoneIsOmitted) {
  Manifest none = Sample(), empty = Sample();
  none.encryption_config.path_encryption_mode = "none";
  empty.encryption_config.path_encryption_mode = "";
  std::string a = Str(*none.CanonicalJSON());
  EXPECT_EQ(a, Str(*empty.CanonicalJSON()));
  EXPECT_NE(a.find(R"("encryptionConfig":{"mode":"dare-v2"})"),
            std::string::npos);
  // The mode comes back as the empty string, so a manifest that held "none" does not compare equal
  // to its decoded copy.
  auto back = DecodeManifestCanonicalJSON(Bytes(a));
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->encryption_config.path_encryption_mode, "");

  // Puts the omitted key back by hand. The replaced text {"mode":"dare-v2"} is 18 characters long.
  std::string stored = a;
  stored.replace(stored.find(R"({"mode":"dare-v2"})"), 18,
                 R"({"mode":"dare-v2","pathEncryptionMode":"none"})");
  auto bad = DecodeManifestCanonicalJSON(Bytes(stored));
  EXPECT_EQ(
      bad.error().Message(),
      "reduvoduvi format: invalid canonical value: manifest is not canonical");
}

TEST(ManifestTest, DecodeFailures) {
  const std::string good = Str(*Sample().CanonicalJSON());
  // Returns a copy of the good text with the first occurrence of a pattern replaced. The pattern
  // has to occur, which is checked so that a stale pattern shows up as a failure.
  auto edit = [&](std::string_view from, std::string_view to) {
    std::string s = good;
    size_t at = s.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    s.replace(at, from.size(), to);
    return s;
  };
  const std::string kNotCanonical =
      "reduvoduvi format: invalid canonical value: manifest is not canonical";
  const std::string kRequired =
      "reduvoduvi format: invalid canonical value: manifest required fields";
  // Only the first digit of the digest changes, so its length stays right and just the letter case
  // is wrong.
  std::string upper_hash =
      edit(R"("metaBlockIndexHash":"2)", R"("metaBlockIndexHash":"A)");
  struct Case {
    const char* name;
    std::string input;
    std::string want;  // exact text, or prefix when ending in "*"
  } cases[] = {
      {"space after brace", "{ " + good.substr(1), kNotCanonical},
      {"trailing newline", good + "\n", kNotCanonical},
      {"null chunk list",
       edit(R"("metaBlockIndexChunks":[")" + H('1') + R"("])",
            R"("metaBlockIndexChunks":null)"),
       kNotCanonical},
      {"version 2",
       edit(R"("formatVersion":1,"metadataRoot")",
            R"("formatVersion":2,"metadataRoot")"),
       kRequired},
      {"upper-case digest before version",
       [&] {
         // This input has two faults, the upper-case digest and version 2. The expected message is
         // about the digest, which fixes the order of the decoder's checks. The replaced text is
         // 32 characters long.
         std::string s = upper_hash;
         s.replace(s.find(R"("formatVersion":1,"metadataRoot")"), 32,
                   R"("formatVersion":2,"metadataRoot")");
         return s;
       }(),
       "reduvoduvi format: invalid canonical value: lowercase hex"},
      {"empty source", edit(R"("sourceID":"src")", R"("sourceID":"")"),
       kRequired},
      {"undeclared key", edit(R"("repoID")", R"("zz":1,"repoID")"),
       "reduvoduvi format: invalid canonical value: json: unknown field "
       "\"zz\""},
      {"key in other case", edit(R"("repoID")", R"("RepoID")"), kNotCanonical},
      {"escape the writer does not use", edit(R"("repo")", R"("rep\u006f")"),
       kNotCanonical},
      {"wrong type", edit(R"("minSize":1048576)", R"("minSize":"1")"),
       "reduvoduvi format: invalid canonical value: *"},
      {"number too large",
       edit(R"("minSize":1048576)", R"("minSize":4294967296)"),
       "reduvoduvi format: invalid canonical value: *"},
      {"fraction", edit(R"("minSize":1048576)", R"("minSize":1048576.0)"),
       "reduvoduvi format: invalid canonical value: *"},
      {"syntax", good.substr(0, 20),
       "reduvoduvi format: invalid canonical value: *"},
      {"empty input", "", "reduvoduvi format: invalid canonical value: *"},
      {"trailing value", good + " 5",
       "reduvoduvi format: invalid canonical value: *"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = DecodeManifestCanonicalJSON(Bytes(c.input));
    // An input that is wrongly accepted ends the whole test here, so the later cases do not run.
    // The trace above names the case.
    ASSERT_FALSE(got.has_value());
    EXPECT_TRUE(base::Is(got.error(), kErrInvalidCanonical));
    if (c.want.ends_with("*")) {
      EXPECT_TRUE(got.error().Message().starts_with(
          c.want.substr(0, c.want.size() - 1)))
          << got.error().Message();
      // The comparison error starts with the same prefix, so the prefix alone would not tell the
      // two apart. This makes sure the input was refused before the final comparison.
      EXPECT_NE(got.error().Message(), kNotCanonical);
    } else {
      EXPECT_EQ(got.error().Message(), c.want);
    }
  }
}

}  // namespace
}  // namespace reduvoduvi::format
