/*
 * Checks the JSON text of revision records and descriptors, and which inputs the decoder refuses.
 * The tests start from one small valid record and alter it, either as a struct before encoding or
 * as text afterwards. Together they pin the exact keys, the normalised lists and the error
 * messages.
 */
#include "reduvoduvi/format/revision.h"

#include <gtest/gtest.h>

#include "reduvoduvi/format/errors.h"

namespace reduvoduvi::format {
namespace {

std::string Str(const std::vector<uint8_t>& b) {
  return std::string(b.begin(), b.end());
}
std::vector<uint8_t> Bytes(std::string_view s) { return {s.begin(), s.end()}; }
// Hex text of an all-zero object ID: two digits for each of its 32 bytes.
const std::string kZero(64, '0');

// Sets the fields the decoder requires and a few more. Both object IDs stay zero, and the optional
// parts stay unset.
RevisionRecord Minimal() {
  RevisionRecord r;
  r.format_version = 1;
  r.repo_id = "repo";
  r.source_id = "src";
  r.revision_id = "rev";
  r.created_at_unix_nano = 42;
  r.source_consistency_mode = kSourceConsistencyBestEffortLive;
  r.writer_client_id = "client";
  return r;
}

TEST(RevisionTest, MinimalExactEncoding) {
  auto got = Minimal().CanonicalJSON();
  ASSERT_TRUE(got.has_value());
  // Comparing the full text pins the key order, the zero counts and empty parent list that are
  // written, and the absence of feature lists, summary and descriptor.
  EXPECT_EQ(
      Str(*got),
      R"({"changedFileCount":0,"createdAtUnixNano":42,"deletedDuringBackupCount":0,)"
      R"("formatVersion":1,"manifestID":")" +
          kZero +
          R"(","parentRevisionIDs":[],"readErrorCount":0,"repoID":"repo","revisionID":"rev",)"
          R"("sourceConsistencyMode":"best-effort-live","sourceID":"src",)"
          R"("warningObjectID":")" +
          kZero + R"(","writerClientID":"client"})");
  auto back = DecodeRevisionRecordCanonicalJSON(*got);
  ASSERT_TRUE(back.has_value()) << back.error().Message();
  EXPECT_EQ(*back, Minimal());
  EXPECT_TRUE(back->warning_object_id.IsZero());
}

TEST(RevisionTest, FullRecordRoundTripsWithNormalisedLists) {
  RevisionRecord r = Minimal();
  // Out of byte order on purpose: parents must keep their order, unlike features.
  r.parent_revision_ids = {"z", "a"};
  r.enabled_features = {"xattr", "", "hardlink", "xattr"};
  r.used_features = {"", ""};
  // All counts are zero, to show that the summary is written because it is present.
  r.summary = RevisionSummary{};
  r.manifest_id.bytes[31] = 1;
  SourceDescriptor d;
  d.schema_version = 1;
  d.source_kind = "docker";
  // Roots keep both their order and the repeated "/b", whereas the capabilities below are trimmed,
  // sorted and de-duplicated.
  d.roots = {"/b", "/a", "/b"};
  d.capabilities = {"  b", "a", "a", " "};
  d.private_fields = {{"ns2", {{"k", "v"}}}, {"ns1", {}}};
  r.source_descriptor = d;

  std::string s = Str(*r.CanonicalJSON());
  EXPECT_NE(s.find(R"("enabledFeatures":["hardlink","xattr"])"),
            std::string::npos);
  EXPECT_EQ(s.find("usedFeatures"), std::string::npos);
  EXPECT_NE(s.find(R"("parentRevisionIDs":["z","a"])"), std::string::npos);
  EXPECT_NE(
      s.find(
          R"("summary":{"dataReferencedBytes":0,"deletedDuringBackupCount":0,)"
          R"("fileCount":0,"folderCount":0,"logicalBytes":0,"readErrorCount":0,)"
          R"("uploadedDataBytes":0,"uploadedDataChunks":0})"),
      std::string::npos);
  EXPECT_NE(
      s.find(R"("sourceDescriptor":{"capabilities":["a","b"],)"
             R"("private":{"ns1":{},"ns2":{"k":"v"}},"roots":["/b","/a","/b"],)"
             R"("schemaVersion":1,"sourceKind":"docker"})"),
      std::string::npos);

  auto back = DecodeRevisionRecordCanonicalJSON(Bytes(s));
  ASSERT_TRUE(back.has_value()) << back.error().Message();
  // Decoding returns the normalised form rather than r itself: four enabled entries shrink to two,
  // and the blank used list becomes empty.
  RevisionRecord want = r;
  want.enabled_features = {"hardlink", "xattr"};
  want.used_features = {};
  want.source_descriptor->capabilities = {"a", "b"};
  EXPECT_EQ(*back, want);
}

TEST(RevisionTest, DescriptorAlone) {
  SourceDescriptor d;
  d.schema_version = 1;
  d.source_kind = "fs";
  d.capabilities = {"  b", "a", "a", " "};
  EXPECT_EQ(
      Str(*d.CanonicalJSON()),
      R"({"capabilities":["a","b"],"schemaVersion":1,"sourceKind":"fs"})");
  d.schema_version = 2;
  EXPECT_EQ(d.CanonicalJSON().error().Message(),
            "reduvoduvi format: invalid canonical value: source descriptor "
            "required fields");
  // Restored because a wrong schema and a blank kind give the same message; otherwise the next
  // check would pass for the wrong reason.
  d.schema_version = 1;
  // The two bytes are U+00A0 in UTF-8, which trimming ASCII white space alone would leave behind.
  d.source_kind = " \xc2\xa0";  // Unicode white space only
  EXPECT_EQ(d.CanonicalJSON().error().Message(),
            "reduvoduvi format: invalid canonical value: source descriptor "
            "required fields");
  d.source_kind = "fs";
  d.private_fields = {{" ", {}}};
  EXPECT_EQ(
      d.CanonicalJSON().error().Message(),
      "reduvoduvi format: invalid canonical value: source descriptor private "
      "namespace is empty");
}

TEST(RevisionTest, DecodeFailures) {
  const std::string kRequired =
      "reduvoduvi format: invalid canonical value: revision record required "
      "fields";
  const std::string kNotCanonical =
      "reduvoduvi format: invalid canonical value: revision record is not "
      "canonical";
  // Record encoding does not validate, so invalid records still get canonical bytes. Their cases
  // thus reach the field and descriptor checks instead of failing on form.
  auto encode = [](std::function<void(RevisionRecord&)> f) {
    RevisionRecord r = Minimal();
    f(r);
    return Str(*r.CanonicalJSON());
  };
  auto edit = [](std::string s, std::string_view from, std::string_view to) {
    // Only the first match is replaced. A missing pattern is reported, so that a case cannot
    // quietly run on unedited input.
    size_t at = s.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    if (at != std::string::npos) s.replace(at, from.size(), to);
    return s;
  };
  const std::string good = encode([](auto&) {});
  // Each input should break one rule. The upper-case manifest ID keeps 64 digits, so its case is
  // at fault and not its length; the short warning ID loses one zero and has 63.
  struct Case {
    const char* name;
    std::string input;
    std::string want;
  } cases[] = {
      {"empty revision", encode([](auto& r) { r.revision_id = ""; }),
       kRequired},
      {"version 2", encode([](auto& r) { r.format_version = 2; }), kRequired},
      {"descriptor schema 2", encode([](auto& r) {
         r.source_descriptor =
             SourceDescriptor{.schema_version = 2, .source_kind = "fs"};
       }),
       "reduvoduvi format: invalid canonical value: source descriptor required "
       "fields"},
      {"descriptor blank namespace", encode([](auto& r) {
         // Schema and kind are valid here, so validation gets as far as the namespace check.
         r.source_descriptor = SourceDescriptor{.schema_version = 1,
                                                .source_kind = "fs",
                                                .private_fields = {{" ", {}}}};
       }),
       "reduvoduvi format: invalid canonical value: source descriptor private "
       "namespace is empty"},
      {"parents null",
       edit(good, R"("parentRevisionIDs":[])", R"("parentRevisionIDs":null)"),
       kNotCanonical},
      {"parents missing", edit(good, R"("parentRevisionIDs":[],)", ""),
       kNotCanonical},
      {"unsorted features",
       edit(good, R"("readErrorCount":0,)",
            R"("readErrorCount":0,"usedFeatures":["xattr","hardlink"],)"),
       kNotCanonical},
      {"upper-case manifest id",
       edit(good, R"("manifestID":")" + kZero,
            R"("manifestID":"A)" + kZero.substr(1)),
       "reduvoduvi format: invalid canonical value: lowercase hex"},
      {"short warning id",
       edit(good, R"("warningObjectID":"0)", R"("warningObjectID":")"),
       "reduvoduvi format: invalid canonical value: hex length"},
      {"unknown key", edit(good, R"("repoID")", R"("extra":"x","repoID")"),
       "reduvoduvi format: invalid canonical value: json: unknown field "
       "\"extra\""},
      {"negative count",
       edit(good, R"("readErrorCount":0)", R"("readErrorCount":-1)"), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = DecodeRevisionRecordCanonicalJSON(Bytes(c.input));
    ASSERT_FALSE(got.has_value());
    EXPECT_TRUE(base::Is(got.error(), kErrInvalidCanonical));
    // An empty want means that only the error kind is checked, as for the negative count.
    if (!c.want.empty()) {
      EXPECT_EQ(got.error().Message(), c.want);
    }
  }
}

}  // namespace
}  // namespace reduvoduvi::format
