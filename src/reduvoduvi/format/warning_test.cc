/*
 * Checks the warning codec and the path redaction, mostly against exact strings. Most tests start
 * from Sample, change one thing, encode it and look at what the decoder says; this works because
 * the encoder takes invalid records too. Error texts are compared in full or by prefix, so
 * rewording a decoder message breaks tests here.
 */
#include "reduvoduvi/format/warning.h"

#include <gtest/gtest.h>

#include "reduvoduvi/format/errors.h"

namespace reduvoduvi::format {
namespace {

std::string Str(const std::vector<uint8_t>& b) {
  return std::string(b.begin(), b.end());
}
std::vector<uint8_t> Bytes(std::string_view s) { return {s.begin(), s.end()}; }

// With "b/file" before "a/file", a sort by path would change the encoding and fail the exact
// comparison. The negative times exercise signed numbers.
RevisionWarningObject Sample() {
  RevisionWarningObject o{1, "repo", "src", "rev", -5, {}};
  o.warnings.push_back({"b/file", 6, 4, "read error", -5});
  o.warnings.push_back({"a/file", 1, 1, "file changed during read", -5});
  return o;
}

TEST(WarningTest, ExactEncodingKeepsWarningOrder) {
  auto got = Sample().CanonicalJSON();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(
      Str(*got),
      R"({"createdAtUnixNano":-5,"formatVersion":1,"repoID":"repo","revisionID":"rev",)"
      R"("sourceID":"src","warnings":[{"backupState":4,"kind":6,"message":"read error",)"
      R"("observedUnixNano":-5,"path":"b/file"},{"backupState":1,"kind":1,)"
      R"("message":"file changed during read","observedUnixNano":-5,"path":"a/file"}]})");
  auto back = DecodeRevisionWarningObjectCanonicalJSON(*got);
  ASSERT_TRUE(back.has_value()) << back.error().Message();
  EXPECT_EQ(*back, Sample());

  // Two warnings for one path are both kept.
  auto twice = Sample();
  twice.warnings[1].path = "b/file";
  EXPECT_EQ(DecodeRevisionWarningObjectCanonicalJSON(*twice.CanonicalJSON())
                ->warnings.size(),
            2u);
}

TEST(WarningTest, RequiredFieldsAndCanonicalForm) {
  const std::string kObject =
      "reduvoduvi format: invalid canonical value: revision warning object "
      "required fields";
  const std::string kWarning =
      "reduvoduvi format: invalid canonical value: revision warning required "
      "fields";
  // Each change breaks one rule of a valid sample, so `want` tells which check must fire: the one
  // on the object or the one on each warning.
  struct Case {
    const char* name;
    std::function<void(RevisionWarningObject&)> change;
    std::string want;
  } cases[] = {
      {"no warnings", [](auto& o) { o.warnings.clear(); }, kObject},
      {"version 0", [](auto& o) { o.format_version = 0; }, kObject},
      {"empty revision", [](auto& o) { o.revision_id = ""; }, kObject},
      {"kind 7", [](auto& o) { o.warnings[1].kind = 7; }, kWarning},
      {"kind 0", [](auto& o) { o.warnings[0].kind = 0; }, kWarning},
      {"state 0", [](auto& o) { o.warnings[0].backup_state = 0; }, kWarning},
      {"state 5", [](auto& o) { o.warnings[0].backup_state = 5; }, kWarning},
      {"empty path", [](auto& o) { o.warnings[0].path = ""; }, kWarning},
  };
  for (const auto& c : cases) {
    // Names the case in failure output, since all cases run the same assertions.
    SCOPED_TRACE(c.name);
    auto o = Sample();
    c.change(o);
    auto bytes = o.CanonicalJSON();
    ASSERT_TRUE(bytes.has_value());  // the writer never validates
    auto got = DecodeRevisionWarningObjectCanonicalJSON(*bytes);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().Message(), c.want);
  }
  // An empty list is written as [] rather than left out, though the decoder refuses it.
  std::string empty =
      Str(*RevisionWarningObject{1, "r", "s", "v", 0, {}}.CanonicalJSON());
  EXPECT_NE(empty.find(R"("warnings":[])"), std::string::npos);

  std::string s = Str(*Sample().CanonicalJSON());
  // 25 is the length of the replaced text, so only the order of the two keys changes. The field
  // values stay valid, which leaves the byte comparison to refuse the input.
  s.replace(s.find(R"({"backupState":4,"kind":6)"), 25,
            R"({"kind":6,"backupState":4)");
  EXPECT_EQ(
      DecodeRevisionWarningObjectCanonicalJSON(Bytes(s)).error().Message(),
      "reduvoduvi format: invalid canonical value: revision warning object is "
      "not canonical");
  s = Str(*Sample().CanonicalJSON());
  // 256 is one more than uint8_t holds. Binding refuses it with a "json" error instead of wrapping
  // it to 0, while kind 7 above fits the type and is stopped by the later range check.
  s.replace(s.find(R"("kind":6)"), 8, R"("kind":256)");
  auto big = DecodeRevisionWarningObjectCanonicalJSON(Bytes(s));
  ASSERT_FALSE(big.has_value());
  EXPECT_TRUE(big.error().Message().starts_with(
      "reduvoduvi format: invalid canonical value: json"));
}

TEST(WarningTest, InvalidUtf8EncodesButDoesNotDecode) {
  auto o = Sample();
  o.warnings[0].path = "bad\xff";
  auto bytes = o.CanonicalJSON();
  ASSERT_TRUE(bytes.has_value());
  EXPECT_NE(Str(*bytes).find(R"("path":"bad\ufffd")"), std::string::npos);
  EXPECT_EQ(DecodeRevisionWarningObjectCanonicalJSON(*bytes).error().Message(),
            "reduvoduvi format: invalid canonical value: revision warning "
            "object is not canonical");
}

TEST(WarningTest, Messages) {
  EXPECT_EQ(WarningMessage(3),
            "file changed and captured bytes were truncated");
  EXPECT_EQ(WarningMessage(5), "permission denied");
  // 7 is the first value past the known kinds, 255 the largest a uint8_t holds.
  EXPECT_EQ(WarningMessage(7), "backup warning");
  EXPECT_EQ(WarningMessage(255), "backup warning");
}

TEST(WarningTest, RedactedPathsHideThePathButStayMatchable) {
  std::array<uint8_t, 32> k1{}, k2{};
  // The keys differ in one byte, which is enough to give the same path another hash.
  k2[0] = 1;
  auto o = Sample();
  RedactWarningPaths(o, k1);
  EXPECT_TRUE(o.warnings[0].path.starts_with("blake3-keyed:"));
  // 13 characters of prefix plus two hex digits for each of the 32 hash bytes, 77 in all.
  EXPECT_EQ(o.warnings[0].path.size(), 13u + 64u);
  EXPECT_EQ(o.warnings[0].path, RedactedWarningPath(k1, "b/file"));
  EXPECT_NE(o.warnings[0].path, RedactedWarningPath(k2, "b/file"));
  std::string s = Str(*o.CanonicalJSON());
  EXPECT_EQ(s.find("b/file"), std::string::npos);
  // A redacted path is a non-empty string, so it passes the decoder's path check like a plain one.
  EXPECT_TRUE(DecodeRevisionWarningObjectCanonicalJSON(Bytes(s)).has_value());
}

}  // namespace
}  // namespace reduvoduvi::format
