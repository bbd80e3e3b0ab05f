/*
 * Checks that a quick index survives the round trip from records to text or file and back, and
 * that damaged or mismatched ones are refused. Records supplies a small file set, Build turns it
 * into an index, and Sealed writes that index as text under a fresh checksum. The decoding tests
 * then alter either the text or the index before reading it back. The file tests store and load
 * the same index through a temporary workspace, with and without a prefetch. The last two measure
 * heap use during a large load and interrupt the replacement of a file at each step.
 */
#include "reduvoduvi/repository/quick_index.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <limits>

#include "base/fault_env_for_testing.h"
#include "base/files.h"
#include "base/paths.h"

#if defined(__SANITIZE_ADDRESS__)
// The sanitizer runtime's allocator interface (g++ ships no header for it).
extern "C" {
int __sanitizer_install_malloc_and_free_hooks(
    void (*malloc_hook)(const volatile void*, size_t),
    void (*free_hook)(const volatile void*));
size_t __sanitizer_get_allocated_size(const volatile void* p);
}
// Defined only when the compiler sets __SANITIZE_ADDRESS__. Elsewhere the name is undefined, which
// #if reads as 0, so the meter is left out and the memory test skips itself.
#define TESS_HEAP_HOOKS 1
#endif

namespace reduvoduvi::repository {
namespace {

std::vector<uint8_t> B(std::string_view s) { return {s.begin(), s.end()}; }

// Bytes count up from the seed and wrap at 256, so H(1) is 01 02 .. 20 in hex. Different seeds
// give different hashes, which keeps the fixture's ids distinct and repeatable.
format::Hash32 H(uint8_t seed) {
  format::Hash32 h;
  for (size_t i = 0; i < 32; ++i) h.bytes[i] = uint8_t(seed + i);
  return h;
}

// The three lists the index builder takes. Tests that need another entry append to a fixture
// before passing it to Build.
struct Fixture {
  std::vector<QuickIndexPathRecord> records;
  std::vector<QuickIndexDataChunk> chunks;
  std::vector<QuickIndexObjectRef> refs;
};

// Two files sharing chunk 1, one in chunk 2, a directory and a symlink.
Fixture Records() {
  Fixture f;
  datastream::DataChunk c1, c2;
  c1.chunk_id = format::As<format::ChunkID>(H(1));
  c1.id = format::As<format::ObjectID>(H(1));
  c1.hash = H(101);
  c1.plain_size = 300;
  c2.chunk_id = format::As<format::ChunkID>(H(2));
  c2.id = format::As<format::ObjectID>(H(2));
  c2.hash = H(102);
  c2.plain_size = 50;
  // Chunk 2 starts where the 300 plain bytes of chunk 1 end. The differing offsets also let a test
  // see which chunk was sorted first.
  c2.offset = 300;
  // The chunk id and hash are copied from the chunk itself, because an extent whose hash differs
  // from its chunk's makes the whole index unusable.
  auto ext = [](const datastream::DataChunk& c, uint64_t off, uint64_t len,
                uint64_t in_chunk) {
    format::InlineExtentV1 x;
    x.file_offset = off;
    x.plain_length = len;
    x.data_chunk_id = c.chunk_id;
    x.data_chunk_hash = c.hash;
    x.chunk_plain_offset = in_chunk;
    return x;
  };
  metadata::Entry a;
  a.path = "dir/a";
  a.kind = format::kItemFile;
  a.mode = 0100644;
  a.uid = 1000;
  a.mtime = -5;
  a.size = 350;
  a.content_hash = H(7);
  // File bytes 0-199 come from chunk 1 at 100, 200-249 from chunk 2, and 250-349 from chunk 1 at
  // 0, which adds up to the size of 350. Chunk 1 returns after chunk 2, so resolving must drop a
  // repeat that is not adjacent and still keep the order of first use.
  a.extents = {ext(c1, 0, 200, 100), ext(c2, 200, 50, 0), ext(c1, 250, 100, 0)};
  // The last value is empty on purpose: it is the one written as null instead of base64 text.
  a.extra_tlvs = {
      {0x1000, {1, 2, 3, 4, 5, 6, 7, 8}}, {0x1001, B("8:99")}, {7, {}}};
  metadata::Entry b;
  // The path holds three characters that the writer escapes, and it sorts before "dir", so it
  // becomes record 0 of the built index. The refusal cases rely on that position.
  b.path = "b<&>";
  b.kind = format::kItemFile;
  b.size = 100;
  b.extents = {ext(c1, 0, 100, 0)};
  metadata::Entry dir;
  dir.path = "dir";
  dir.kind = format::kItemDir;
  metadata::Entry link;
  link.path = "dir/l";
  link.kind = format::kItemSymlink;
  link.extra_tlvs = {{2, B("target")}};
  // Unsorted on purpose: building sorts them.
  for (const auto* e : {&a, &link, &b, &dir}) {
    f.records.push_back(QuickPathRecord(*e));
  }
  // Chunks and references also go in with chunk 2 first, so a builder that kept the input order
  // would be noticed.
  f.chunks = {QuickDataChunk(c2), QuickDataChunk(c1)};
  // Each reference carries its chunk's id, by which the two are joined. Its hash is deliberately
  // another one (H(201) against H(101)): the two hashes are not required to agree.
  blobstore::ObjectRef r1{"data", c1.id, H(201), 428};
  blobstore::ObjectRef r2{"data", c2.id, H(202), 178};
  f.refs = {QuickDataRef(r2), QuickDataRef(r1)};
  return f;
}

// Both the builder and Identity() take the manifest id and hash from here, which is why an
// unaltered index matches the expected identity on loading.
blobstore::ObjectRef ManifestRef() {
  return {"manifest", format::As<format::ObjectID>(H(50)), H(51), 999};
}

const std::vector<uint8_t> kKey = B("object-key");

// The default argument is evaluated on each call, so every plain Build() starts from fresh
// records. The fixture is taken by value because its lists are moved into the builder.
QuickRevisionIndex Build(Fixture f = Records()) {
  return BuildQuickRevisionIndexFromRecords(
      "repo", "src", "rev-1", kKey, ManifestRef(), std::move(f.records),
      std::move(f.chunks), std::move(f.refs));
}

// The file text of an index, sealed with its correct checksum.
std::string Sealed(const QuickRevisionIndex& idx) {
  // The checksum is computed from the index as it now stands, not taken from its checksum field.
  // An altered index therefore passes the checksum test and reaches the rule a case is after.
  auto sum = QuickRevisionIndexChecksum(idx);
  EXPECT_TRUE(sum);
  std::string text;
  // The encoder hands over the text in pieces, so they are appended. A base::Error is true when
  // something failed, hence EXPECT_FALSE for success; the empty error returned below tells the
  // encoder to go on.
  EXPECT_FALSE(EncodeQuickRevisionIndex(idx, *sum, [&](std::string_view p) {
    text += p;
    return base::Error();
  }));
  return text;
}

// Changes the first occurrence only. A missing `from` fails the test, so a change in the writer's
// output cannot quietly turn an edited case into a copy of the good text.
std::string Replace(std::string s, std::string_view from, std::string_view to) {
  auto at = s.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) s.replace(at, from.size(), to);
  return s;
}

TEST(QuickIndexTest, CachePathAndFingerprint) {
  // The NUL has to be added as a char: a literal "r\0s" converted to a string would end after the
  // "r".
  std::string id = std::string("r") + '\0' + "s";
  EXPECT_EQ(
      QuickIndexCachePath("/ws", "r", "s"),
      "/ws/cache/quick-index/" + format::Hex(format::HashBytes(id)) + ".json");
  // Swapping the two ids must give another file. The NUL between them likewise keeps pairs such as
  // ("ab","c") and ("a","bc") apart, which would be the same bytes if simply joined.
  EXPECT_NE(QuickIndexCachePath("/ws", "r", "s"),
            QuickIndexCachePath("/ws", "s", "r"));
  EXPECT_EQ(QuickIndexObjectKeyFingerprint(kKey),
            format::Hex(format::HashBytes(kKey)));
}

TEST(QuickIndexTest, BuildSortsAndResolves) {
  QuickRevisionIndex idx = Build();
  ASSERT_EQ(idx.path_records.size(), 4u);
  // The expected order is "b<&>", "dir", "dir/a", "dir/l", although the fixture supplies "dir/a"
  // first.
  EXPECT_EQ(idx.path_records[0].path, "b<&>");
  EXPECT_EQ(idx.path_records[1].path, "dir");
  EXPECT_EQ(idx.data_chunks[0].offset, 0u);
  EXPECT_EQ(idx.manifest_id, format::Hex(ManifestRef().id));
  EXPECT_EQ(idx.EntryCount(), 4u);
  auto a = idx.Entry("dir/a");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->extra_tlvs.size(), 3u);
  auto chunks = idx.ChunksForEntry(*a);
  ASSERT_TRUE(chunks);
  ASSERT_EQ(chunks->chunks.size(), 2u);  // chunk 1 once, first use first
  EXPECT_EQ(chunks->chunks[0].chunk_id, format::As<format::ChunkID>(H(1)));
  EXPECT_EQ(chunks->refs.size(), 2u);
  EXPECT_FALSE(idx.Entry("nope"));

  // Paths that are not UTF-8 are left out.
  Fixture f = Records();
  metadata::Entry bad;
  // The byte 0xFF cannot occur in UTF-8. This fifth record is dropped and the other four still
  // make an index.
  bad.path = "\xff";
  bad.kind = format::kItemFile;
  f.records.push_back(QuickPathRecord(bad));
  EXPECT_EQ(Build(f).path_records.size(), 4u);
}

// Pins the exact spelling of the file. The checksum covers the record's encoding, so a change of
// key order, spacing or escaping would make files already on disk fail their checksum and be
// discarded.
TEST(QuickIndexTest, EncodingIsCompactAndExact) {
  QuickRevisionIndex idx = Build();
  std::string text = Sealed(idx);
  EXPECT_TRUE(text.starts_with(
      R"({"formatVersion":1,"repoID":"repo","sourceID":"src","revisionID":"rev-1","manifestID":")"));
  EXPECT_TRUE(text.ends_with("\"}\n"));
  EXPECT_NE(text.find(R"("path":"b\u003c\u0026\u003e")"), std::string::npos);
  EXPECT_NE(text.find(R"({"type":7,"value":null})"), std::string::npos);
  EXPECT_NE(text.find(R"("mtime":-5,)"), std::string::npos);
  // An empty list inside a path record is written as [], while the empty top-level lists further
  // down are written as null. The difference is part of the checksummed bytes.
  EXPECT_NE(text.find(R"("extents":[],"extraTLVs":[]})"), std::string::npos);

  auto back = DecodeQuickRevisionIndex(text);
  ASSERT_TRUE(back) << back.error().Message();
  EXPECT_EQ(back->path_records, idx.path_records);
  EXPECT_EQ(back->data_chunks, idx.data_chunks);
  EXPECT_EQ(back->data_refs, idx.data_refs);
  // Looking up an entry works right after decoding, which shows that the decoder has built the
  // lookup maps as well as the lists.
  EXPECT_EQ(*back->Entry("dir/a"), *idx.Entry("dir/a"));

  // No regular files: the three lists are null and read back.
  QuickRevisionIndex empty = BuildQuickRevisionIndexFromRecords(
      "repo", "src", "rev-1", kKey, ManifestRef(), {}, {}, {});
  std::string etext = Sealed(empty);
  EXPECT_NE(
      etext.find(R"("pathRecords":null,"dataChunks":null,"dataRefs":null)"),
      std::string::npos);
  EXPECT_TRUE(DecodeQuickRevisionIndex(etext));
}

// Cases come in two kinds. Those using Replace edit the finished text and keep the old checksum,
// so they exercise parsing and the checksum test. Those using resealed alter the index and compute
// a new checksum, so they exercise the rules applied to the content.
TEST(QuickIndexTest, ReadRefusals) {
  const std::string good = Sealed(Build());
  const std::string sum = Build().checksum.empty()
                              ? *QuickRevisionIndexChecksum(Build())
                              : Build().checksum;
  auto resealed = [](std::function<void(QuickRevisionIndex&)> change) {
    QuickRevisionIndex idx = Build();
    change(idx);
    return Sealed(idx);
  };
  std::string upper = sum;
  for (auto& c : upper) c = char(std::toupper(static_cast<unsigned char>(c)));
  const std::string corrupt = "reduvoduvi repository: quick index corrupt: ";
  struct Case {
    const char* name;
    std::string text;
    std::string want;  // "" = accepted
  };
  // The two version 2 cases fix the order of checks: with a stale checksum the file counts as
  // corrupt, and only with a valid one is the version reported as unsupported. Text after the JSON
  // value does not cause a refusal.
  const Case cases[] = {
      {"other spacing, same content",
       Replace(Replace(good, "{\"formatVersion\":1,",
                       "{ \"formatVersion\" : 1 ,\n"),
               "\"dataRefs\":", " \"dataRefs\" :"),
       ""},
      {"trailing data after the value", good + "garbage{", ""},
      {"one digit changed", Replace(good, "\"size\":350", "\"size\":351"),
       corrupt + "checksum mismatch"},
      {"upper-case checksum", Replace(good, sum, upper),
       corrupt + "checksum mismatch"},
      {"missing checksum", Replace(good, sum, ""),
       corrupt + "missing checksum"},
      {"version 2, valid checksum",
       resealed([](QuickRevisionIndex& i) { i.format_version = 2; }),
       "reduvoduvi repository: quick index unsupported version"},
      {"version 2, stale checksum",
       Replace(good, "\"formatVersion\":1", "\"formatVersion\":2"),
       corrupt + "checksum mismatch"},
      {"unknown key", Replace(good, "\"uid\":1000", "\"uid\":1000,\"zz\":1"),
       corrupt + "json: unknown field \"zz\""},
      {"fraction", Replace(good, "\"uid\":1000", "\"uid\":1000.5"),
       "cannot unmarshal number 1000.5"},
      {"out of range", Replace(good, "\"uid\":1000", "\"uid\":4294967296"),
       "out of range"},
      {"negative unsigned", Replace(good, "\"uid\":1000", "\"uid\":-1"),
       "out of range"},
      {"wrong type", Replace(good, "\"uid\":1000", "\"uid\":\"1000\""),
       "cannot unmarshal"},
      {"not JSON", "{\"formatVersion\":1,", "corrupt"},
      {"missing identity",
       resealed([](QuickRevisionIndex& i) { i.revision_id.clear(); }),
       corrupt + "missing identity"},
      {"invalid identity hex",
       resealed([](QuickRevisionIndex& i) { i.manifest_hash = "xyz"; }),
       corrupt + "invalid identity hex"},
      {"wrong order", resealed([](QuickRevisionIndex& i) {
         // Puts "dir" before "b<&>", which breaks the sorted order.
         std::swap(i.path_records[0], i.path_records[1]);
       }),
       corrupt + "invalid path order"},
      {"same path and kind twice", resealed([](QuickRevisionIndex& i) {
         // Two equal neighbours are refused too, so the order must be strictly rising.
         i.path_records.insert(i.path_records.begin(), i.path_records[0]);
       }),
       corrupt + "invalid path order"},
      {"invalid path",
       resealed([](QuickRevisionIndex& i) { i.path_records[0].path = "/abs"; }),
       corrupt + "invalid path"},
      {"empty content hash", resealed([](QuickRevisionIndex& i) {
         // An entry may have no content hash, so empty text is accepted here. The same empty text
         // is refused as the hash of a data chunk below.
         i.path_records[0].content_hash = HexText::FromText("");
       }),
       ""},
      {"63-digit content hash", resealed([](QuickRevisionIndex& i) {
         // FromText keeps malformed text as written, so the 63 digits reach the file unchanged and
         // it is the hex rule that refuses them.
         i.path_records[0].content_hash =
             HexText::FromText(std::string(63, 'a'));
       }),
       corrupt + "invalid content hash"},
      {"upper-case hex accepted", resealed([](QuickRevisionIndex& i) {
         // Accepted because the checksum was made over the upper-case text. Changing the case in a
         // finished file without resealing it is a checksum mismatch instead.
         i.path_records[0].content_hash =
             HexText::FromText(std::string(64, 'A'));
       }),
       ""},
      {"bad extent chunk id", resealed([](QuickRevisionIndex& i) {
         i.path_records[0].extents[0].data_chunk_id = HexText::FromText("1");
       }),
       corrupt + "invalid extent chunk id"},
      {"bad extent chunk hash", resealed([](QuickRevisionIndex& i) {
         i.path_records[0].extents[0].data_chunk_hash = HexText::FromText("1");
       }),
       corrupt + "invalid extent chunk hash"},
      {"bad data chunk hex", resealed([](QuickRevisionIndex& i) {
         i.data_chunks[0].hash = HexText::FromText("");
       }),
       corrupt + "invalid data chunk hex"},
      {"empty data ref kind",
       resealed([](QuickRevisionIndex& i) { i.data_refs[0].kind.clear(); }),
       corrupt + "invalid data ref kind"},
      {"bad data ref hex", resealed([](QuickRevisionIndex& i) {
         i.data_refs[0].id = HexText::FromText("zz");
       }),
       corrupt + "invalid data ref hex"},
      {"metablock ref ignored", resealed([](QuickRevisionIndex& i) {
         // A reference of another kind may stand in the list even though no chunk has its id.
         QuickIndexObjectRef r = i.data_refs[0];
         r.kind = "metablock";
         r.id = HexText::Of(H(77));
         i.data_refs.push_back(r);
       }),
       ""},
      {"repeated chunk id", resealed([](QuickRevisionIndex& i) {
         // The copy is well formed and passes the hex rules. It fails later, when the lookup maps
         // are built and find the chunk id a second time.
         i.data_chunks.push_back(i.data_chunks[0]);
       }),
       corrupt + "invalid runtime maps"},
      {"chunk without a data ref",
       resealed([](QuickRevisionIndex& i) { i.data_refs.pop_back(); }),
       corrupt + "invalid runtime maps"},
      {"chunk only under another kind", resealed([](QuickRevisionIndex& i) {
         // The id is still in the list, but a chunk can be resolved only through a reference of
         // kind "data".
         i.data_refs[1].kind = "metablock";
       }),
       corrupt + "invalid runtime maps"},
      {"extent hash differs from the chunk's",
       resealed([](QuickRevisionIndex& i) {
         // H(9) is valid hex, so the extent passes the shape rules. It is refused because chunk 1,
         // which the extent names, has the hash H(101).
         i.path_records[0].extents[0].data_chunk_hash = HexText::Of(H(9));
       }),
       corrupt + "invalid runtime maps"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto got = DecodeQuickRevisionIndex(tc.text);
    if (tc.want.empty()) {
      EXPECT_TRUE(got) << got.error().Message();
      continue;
    }
    ASSERT_FALSE(got);
    // Looks for a part of the message, since some cases give only the telling words, such as "out
    // of range".
    EXPECT_NE(got.error().Message().find(tc.want), std::string::npos)
        << got.error().Message();
    // An unsupported version has its own sentinel. Every other refusal in the table must match
    // kErrQuickIndexCorrupt, whatever its detail says.
    if (!base::Is(got.error(), kErrQuickIndexUnsupportedVersion)) {
      EXPECT_TRUE(base::Is(got.error(), kErrQuickIndexCorrupt));
    }
  }
}

// A file in the writer's exact encoding is read by a fast path that hashes
// its bytes instead of encoding the record again; every other spelling of
// the same record goes to the general reader. Both must give the same
// record, and the same verdict on the checksum.
TEST(QuickIndexTest, EveryEncodingOfARecordReadsTheSame) {
  Fixture f = Records();
  metadata::Entry odd;
  // Mixes UTF-8 sequences of one to four bytes with control characters and U+2028, which the
  // writer escapes although it is valid text.
  odd.path = std::string("dir/\xc3\xbc\xe2\x82\xac\xf0\x9f\x98\x80 \x7f") +
             '\x01' + "\t\xe2\x80\xa8";
  odd.kind = format::kItemFile;
  // The lowest int64 has no positive counterpart: 9223372036854775808 does not fit, so a reader
  // that parses the digits as int64 and then negates would fail here.
  odd.mtime = std::numeric_limits<int64_t>::min();
  // The highest uint64 is above the int64 range and is not exact as a double, so sizes must be
  // read as unsigned integers.
  odd.size = std::numeric_limits<uint64_t>::max();
  odd.content_hash = H(9);
  odd.extra_tlvs = {{0xffff, {0xff, 0, 1}}};
  f.records.push_back(QuickPathRecord(odd));
  const QuickRevisionIndex idx = BuildQuickRevisionIndexFromRecords(
      "repo", "s\"r\\c", "rev-1", kKey, ManifestRef(), std::move(f.records),
      std::move(f.chunks), std::move(f.refs));
  const std::string good = Sealed(idx);
  // What the writer wrote for the odd path and source, and other fields.
  ASSERT_NE(good.find(R"(\u0001\t\u2028")"), std::string::npos);
  ASSERT_NE(good.find(R"("sourceID":"s\"r\\c")"), std::string::npos);
  ASSERT_NE(good.find("\"mtime\":-9223372036854775808,"), std::string::npos);
  ASSERT_NE(good.find("\"size\":18446744073709551615,"), std::string::npos);

  struct Case {
    const char* name;
    std::string text;
    bool same;  // the record of `idx`; otherwise "checksum mismatch"
  };
  const std::string hash = format::Hex(H(9));
  std::string upper = hash;
  for (auto& c : upper) c = char(std::toupper(static_cast<unsigned char>(c)));
  // No case is resealed. Those marked true decode to the same record, whose encoding is again the
  // original bytes, so the old checksum still holds. Upper-case hex is kept as written and so
  // encodes differently, and 1E3 is refused although it equals 1000.
  const Case cases[] = {
      {"as written", good, true},
      {"escaped slash",
       Replace(good, "\"path\":\"dir/a\"", "\"path\":\"dir\\/a\""), true},
      {"quote as a code point", Replace(good, R"(s\"r)", R"(s\u0022r)"), true},
      {"escaped letter",
       Replace(good, "\"path\":\"dir/a\"", "\"path\":\"dir/\\u0061\""), true},
      {"raw line separator", Replace(good, R"(\u2028)", "\xe2\x80\xa8"), true},
      {"escaped non-ASCII", Replace(good, "\xc3\xbc", "\\u00fc"), true},
      {"surrogate pair", Replace(good, "\xf0\x9f\x98\x80", "\\ud83d\\ude00"),
       true},
      {"minus zero", Replace(good, "\"mtime\":0,", "\"mtime\":-0,"), true},
      {"empty list as null",
       Replace(good, "\"extents\":[],\"extraTLVs\":[]}",
               "\"extents\":null,\"extraTLVs\":[]}"),
       true},
      {"empty value as empty text",
       Replace(good, R"({"type":7,"value":null})", R"({"type":7,"value":""})"),
       true},
      {"exponent", Replace(good, "\"uid\":1000", "\"uid\":1E3"), false},
      {"upper-case hex", Replace(good, hash, upper), false},
      {"one path byte",
       Replace(good, "\"path\":\"dir/a\"", "\"path\":\"dir/b\""), false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto got = DecodeQuickRevisionIndex(tc.text);
    if (!tc.same) {
      ASSERT_FALSE(got);
      continue;
    }
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(got->path_records, idx.path_records);
    EXPECT_EQ(got->data_chunks, idx.data_chunks);
    EXPECT_EQ(got->data_refs, idx.data_refs);
    // The checksum must be the one computed from the record, whichever of the two readers handled
    // the text.
    EXPECT_EQ(got->checksum, *QuickRevisionIndexChecksum(idx));
  }
  // Cut anywhere, the text is refused (the fast path gives up, the general
  // reader refuses), never half read.
  for (size_t n = 0; n + 2 < good.size(); n += 7) {
    EXPECT_FALSE(DecodeQuickRevisionIndex(good.substr(0, n))) << n;
  }
}

class QuickIndexFileTest : public ::testing::Test {
 protected:
  QuickIndexFileTest() {
    auto d = base::TempDir::Create();
    // A constructor cannot use ASSERT_TRUE, which returns from the enclosing function with a
    // value.
    EXPECT_TRUE(d);
    dir_ = std::make_unique<base::TempDir>(std::move(*d));
  }
  // Writes the marker that makes a directory count as a workspace; without it the directory is
  // passed over. The marker's additional "extra" key shows that unknown keys are tolerated there,
  // unlike in the index itself.
  std::string MakeWorkspace(const std::string& path) {
    EXPECT_FALSE(base::MkdirAll(path));
    EXPECT_FALSE(base::WriteFile(
        path + "/.quillora-reduvoduvi-workspace",
        R"({"formatVersion":1,"kind":"quillora.reduvoduvi.workspace","extra":1})"));
    return path;
  }
  // Built from the same values that Build passes in, so it matches as it stands. Tests change one
  // field at a time to get a mismatch.
  QuickIndexIdentity Identity() {
    return {"repo",
            "src",
            "rev-1",
            format::Hex(ManifestRef().id),
            format::Hex(ManifestRef().hash),
            QuickIndexObjectKeyFingerprint(kKey)};
  }
  std::unique_ptr<base::TempDir> dir_;
};

TEST_F(QuickIndexFileTest, StoreAndLoadThroughTheFirstUsableWorkspace) {
  const std::string root = dir_->path();
  ASSERT_FALSE(base::MkdirAll(root + "/plain"));
  MakeWorkspace(root + "/src/ws");
  // The empty name is skipped, "plain" exists but has no marker, and the relative "ws" is resolved
  // against the source root, giving root/src/ws. The empty last member selects the default
  // workspace test.
  QuickIndexLocation where{root + "/src", {"", root + "/plain", "ws"}, {}};
  base::Context ctx;

  auto missing = LoadQuickRevisionIndex(ctx, where, Identity());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), kErrQuickIndexNotFound);

  ASSERT_FALSE(StoreQuickRevisionIndex(ctx, where, Build()));
  const std::string file = QuickIndexCachePath(root + "/src/ws", "repo", "src");
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((root + "/src/ws/cache/quick-index").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // A directory that was tried and passed over must not receive a cache directory.
  EXPECT_FALSE(std::filesystem::exists(root + "/plain/cache"));

  auto got = LoadQuickRevisionIndex(ctx, where, Identity());
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->EntryCount(), 4u);

  QuickIndexIdentity other = Identity();
  other.object_key_fingerprint = QuickIndexObjectKeyFingerprint(B("other"));
  got = LoadQuickRevisionIndex(ctx, where, other);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), kErrQuickIndexIdentityMismatch);
  // Starts again from the matching identity, so that the revision id alone causes the next
  // mismatch.
  other = Identity();
  other.revision_id = "rev-2";
  EXPECT_EQ(LoadQuickRevisionIndex(ctx, where, other).error(),
            kErrQuickIndexIdentityMismatch);

  // A relative workspace without a source root is not usable.
  QuickIndexLocation rootless{"", {"ws"}, {}};
  EXPECT_EQ(LoadQuickRevisionIndex(ctx, rootless, Identity()).error(),
            kErrQuickIndexNotFound);
  // With no usable workspace, storing succeeds and writes nothing, whereas loading from the same
  // place reports not found.
  EXPECT_FALSE(StoreQuickRevisionIndex(ctx, rootless, Build()));

  // Cancelling ends only the scope derived from `ctx`. The original context stays usable for the
  // store that follows.
  base::CancelScope ended{ctx};
  ended.Cancel();
  EXPECT_TRUE(base::Is(StoreQuickRevisionIndex(ended.ctx(), where, Build()),
                       base::kErrCanceled));

  // Replacing leaves no temporary file behind.
  ASSERT_FALSE(StoreQuickRevisionIndex(ctx, where, Build()));
  size_t files = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(
           root + "/src/ws/cache/quick-index")) {
    ++files;
  }
  // One file remains after two successful stores: the second was renamed over the first, and its
  // temporary name is gone.
  EXPECT_EQ(files, 1u);
}

// A prefetch reads the file a load would and the load verifies it as
// usual; it creates nothing, and a prefetch of another file, or of none,
// leaves the load to read for itself.
TEST_F(QuickIndexFileTest, PrefetchedReadServesTheLoad) {
  const std::string root = dir_->path();
  base::Context ctx;
  // No workspace yet: nothing read, no cache directory made.
  ASSERT_FALSE(base::MkdirAll(root + "/src/ws"));
  // The directory exists but has no marker yet, so the prefetch finds no workspace and Take gives
  // nullopt.
  QuickIndexLocation where{root + "/src", {"ws"}, {}};
  {
    QuickIndexPrefetch none(where, "repo", "src");
    EXPECT_FALSE(
        none.Take(QuickIndexCachePath(root + "/src/ws", "repo", "src")));
  }
  EXPECT_FALSE(std::filesystem::exists(root + "/src/ws/cache"));

  MakeWorkspace(root + "/src/ws");
  {
    // The workspace has no cache directory yet: the prefetch finds no file
    // and creates none; the load makes the directory as before.
    QuickIndexPrefetch early(where, "repo", "src");
    // Not found here means no file, not no workspace. The load, unlike the prefetch, creates the
    // cache directories, which the check after this block confirms.
    EXPECT_EQ(LoadQuickRevisionIndex(ctx, where, Identity(), &early).error(),
              kErrQuickIndexNotFound);
  }
  EXPECT_TRUE(
      std::filesystem::is_directory(root + "/src/ws/cache/quick-index"));
  ASSERT_FALSE(StoreQuickRevisionIndex(ctx, where, Build()));
  const std::string file = QuickIndexCachePath(root + "/src/ws", "repo", "src");

  struct Case {
    std::string name;
    std::string source_id;  // of the prefetch
    QuickIndexIdentity want;
    std::optional<base::Error> err;  // nullopt: loads
  };
  QuickIndexIdentity other_rev = Identity();
  other_rev.revision_id = "rev-2";
  const std::vector<Case> cases = {
      {"same file", "src", Identity(), std::nullopt},
      {"same file, identity mismatch", "src", other_rev,
       kErrQuickIndexIdentityMismatch},
      {"another source's file", "other", Identity(), std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A prefetch gives its result once, so each case needs its own. For the source "other" its
    // path differs from the one the load wants, and the load then reads the right file itself.
    QuickIndexPrefetch prefetch(where, "repo", c.source_id);
    auto got = LoadQuickRevisionIndex(ctx, where, c.want, &prefetch);
    if (c.err) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error(), *c.err);
      continue;
    }
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(got->EntryCount(), 4u);
    EXPECT_EQ(got->path_records, Build().path_records);
    // Taken once: a second take leaves the caller to read.
    EXPECT_FALSE(prefetch.Take(file));
  }

  // A damaged file reads as damaged through the prefetch too.
  std::string text = *base::ReadFile(file);
  // Flips the lowest bit of the middle byte, leaving the length as it was.
  text[text.size() / 2] ^= 1;
  ASSERT_FALSE(base::WriteFile(file, text));
  QuickIndexPrefetch damaged(where, "repo", "src");
  auto got = LoadQuickRevisionIndex(ctx, where, Identity(), &damaged);
  ASSERT_FALSE(got);
  // Compared with a direct read and not with a fixed text, because the message depends on what the
  // flipped byte was part of.
  EXPECT_EQ(got.error().Message(),
            ReadQuickRevisionIndexFile(file).error().Message());

  // Dropped without a take: the read is stopped or finished, and joined.
  { QuickIndexPrefetch dropped(where, "repo", "src"); }
}

#if TESS_HEAP_HOOKS
// Live and peak heap bytes of the whole process while `on`, through the
// sanitizer allocator's hooks (installed once; they cannot be removed).
struct HeapMeter {
  // Counting is limited to the stretch between Start and the reset of this flag. The members are
  // static because the hooks are plain functions without an object.
  static inline std::atomic<bool> on{false};
  static inline std::atomic<int64_t> live{0}, peak{0};
  // Runs inside the process's allocations on whatever thread makes them, so it uses atomics alone;
  // allocating here would enter the hook again.
  static void Malloc(const volatile void*, size_t n) {
    if (!on.load(std::memory_order_relaxed)) return;
    // fetch_add returns the value before the addition, so n is added once more to get the current
    // total.
    int64_t now = live.fetch_add(int64_t(n)) + int64_t(n);
    int64_t p = peak.load();
    // When the exchange fails, p is reloaded with the present peak. The loop thus ends as soon as
    // another thread has recorded a value at least as high.
    while (now > p && !peak.compare_exchange_weak(p, now)) {
    }
  }
  static void Free(const volatile void* ptr) {
    if (!on.load(std::memory_order_relaxed) || ptr == nullptr) return;
    // The hook receives only the pointer, so the allocator is asked for the block's size.
    live.fetch_sub(int64_t(__sanitizer_get_allocated_size(ptr)));
  }
  static void Start() {
    // The static local makes the installation happen on the first call only; later calls reuse its
    // result.
    static const bool installed =
        __sanitizer_install_malloc_and_free_hooks(Malloc, Free) != 0;
    ASSERT_TRUE(installed);
    live = 0;
    peak = 0;
    // Set last, after both counters are zero, so that nothing is counted and then wiped.
    on = true;
  }
};
#endif

// The index is read as a stream into compact records: loading a large one
// never holds its text, let alone a document tree of it. The heap's peak
// during the load stays below what the loaded index keeps plus half the
// file's size (a whole-file read alone would pass that).
TEST_F(QuickIndexFileTest, LargeIndexLoadsInBoundedMemory) {
#if !TESS_HEAP_HOOKS
  GTEST_SKIP() << "heap metering needs the sanitizer build";
#else
  constexpr size_t kFiles = 10000;
  Fixture f;
  for (size_t i = 0; i < kFiles; ++i) {
    metadata::Entry e;
    char name[32];
    // Zero padding makes the order of creation the sorted order as well: file 1234 becomes
    // "d001/f0001234".
    std::snprintf(name, sizeof name, "d%03zu/f%07zu", i / 1000, i);
    e.path = name;
    e.kind = format::kItemFile;
    e.mode = 0100644;
    e.size = 4096;
    e.mtime = int64_t(i) * 1000;
    // Hashing the path gives each file its own chunk id. Repeated ids would make the index
    // invalid.
    format::Hash32 h = format::HashBytes(e.path);
    e.content_hash = h;
    format::InlineExtentV1 x;
    x.plain_length = 4096;
    x.data_chunk_id = format::As<format::ChunkID>(h);
    x.data_chunk_hash = h;
    e.extents = {x};
    e.extra_tlvs = {{0x1000, std::vector<uint8_t>(8, 1)},
                    {0x1001, B("8:1234")}};
    f.records.push_back(QuickPathRecord(e));
    datastream::DataChunk c;
    c.id = format::As<format::ObjectID>(h);
    c.chunk_id = x.data_chunk_id;
    c.hash = h;
    c.plain_size = 4096;
    c.offset = i * 4096;
    f.chunks.push_back(QuickDataChunk(c));
    f.refs.push_back(QuickDataRef({"data", c.id, h, 4096 + 160}));
  }
  const std::string ws = MakeWorkspace(dir_->path() + "/ws");
  // The workspace path is absolute, so no source root is needed to resolve it.
  QuickIndexLocation where{"", {ws}, {}};
  base::Context ctx;
  // The built index is a temporary that is gone when this statement ends, before metering starts.
  ASSERT_FALSE(StoreQuickRevisionIndex(ctx, where, Build(std::move(f))));
  const int64_t file_bytes = int64_t(
      std::filesystem::file_size(QuickIndexCachePath(ws, "repo", "src")));

  HeapMeter::Start();
  int64_t kept = 0;
  {
    auto got = LoadQuickRevisionIndex(ctx, where, Identity());
    // Read while `got` is still alive, so it is what the loaded index holds. Metering then stops
    // before the assertions, whose own allocations would blur the result.
    kept = HeapMeter::live.load();
    HeapMeter::on = false;
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(got->EntryCount(), kFiles);
  }
  const int64_t peak = HeapMeter::peak.load();
  // Recorded properties go into the test report, so the figures can be compared even when the test
  // passes.
  RecordProperty("file_bytes", std::to_string(file_bytes));
  RecordProperty("kept_bytes", std::to_string(kept));
  RecordProperty("peak_bytes", std::to_string(peak));
  // For example, with a 6 MB file and 4 MB kept, the peak must stay under 7 MB.
  EXPECT_LT(peak, kept + file_bytes / 2)
      << "file " << file_bytes << ", kept " << kept << ", peak " << peak;
#endif
}

// Replaces a durable index with another, with a crash or a failure at
// every step of the publish, then cuts the power: the file decodes as the
// old index or the new one, whole, and no temporary file is left.
TEST_F(QuickIndexFileTest, ReplaceSurvivesACrashAtEveryStep) {
  const std::string dir = dir_->path() + "/cache/quick-index";
  const std::string path = dir + "/index.json";
  const QuickRevisionIndex old_idx = Build();
  Fixture fewer = Records();
  // Drops the directory entry, which Records adds last, leaving 3 entries against 4. The count is
  // how the check below tells the two indexes apart.
  fewer.records.pop_back();
  const QuickRevisionIndex new_idx = Build(std::move(fewer));
  ASSERT_NE(new_idx.EntryCount(), old_idx.EntryCount());
  const int64_t steps = base::testing::AtEveryStep(
      base::DefaultEnv(),
      [&](base::Env* env) {
        // The old index is written through the default environment, clear of the injected faults.
        // Each round therefore starts from a complete file, and only the replacement is
        // interrupted.
        if (base::Error err = WriteQuickRevisionIndexFile(path, old_idx)) {
          return err;
        }
        return WriteQuickRevisionIndexFile(path, new_idx, env);
      },
      [&](const base::Error& err) {
        EXPECT_TRUE(base::Is(err, base::kErrInjected)) << err.Message();
        auto got = ReadQuickRevisionIndexFile(path);
        ASSERT_TRUE(got) << got.error().Message();
        // Either count is acceptable, since the interruption may fall before or after the rename.
        // A mixed or shortened file would already have failed the checksum in the read above.
        EXPECT_TRUE(got->EntryCount() == old_idx.EntryCount() ||
                    got->EntryCount() == new_idx.EntryCount());
        std::vector<std::string> names;
        for (const auto& e : std::filesystem::directory_iterator(dir)) {
          names.push_back(e.path().filename());
        }
        // Comparing the whole listing catches a leftover temporary file under any name.
        EXPECT_EQ(names, std::vector<std::string>{"index.json"});
      });
  EXPECT_GE(steps, 6);  // create, write, sync, close, rename, directory sync
}

}  // namespace
}  // namespace reduvoduvi::repository
