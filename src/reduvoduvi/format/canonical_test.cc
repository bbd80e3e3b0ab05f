/*
 * Pins the exact bytes that the canonical JSON writer produces for keys, numbers, strings and
 * identifiers, and the text of its errors. The tests build small value trees with the shorthand
 * constructors and compare the whole output, so a stray space or a changed escape fails. A second
 * group reads sample files from the fuzz directory and passes them to the binary and JSON
 * decoders, expecting the valid ones to decode and the unsorted revision record to be refused.
 */
#include "reduvoduvi/format/canonical.h"

#include <gtest/gtest.h>

#include "reduvoduvi/format/errors.h"

namespace reduvoduvi::format {
namespace {

std::string Str(const std::vector<uint8_t>& b) {
  return std::string(b.begin(), b.end());
}

// AppendJSONString appends to its buffer, so an empty one is used and the result, including the
// surrounding quotes, is just this string's encoding.
std::string JS(std::string_view s) {
  std::string out;
  AppendJSONString(out, s);
  return out;
}

TEST(CanonicalTest, KeysSortByBytesAndCallerOrderIsKept) {
  std::vector<CanonicalField> fields = {
      {"b", CUint(2)}, {"a", CUint(1)}, {"c", CUint(3)}};
  auto got = CanonicalJSONObject(fields);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(Str(*got), R"({"a":1,"b":2,"c":3})");
  // The lvalue is copied into the by-value parameter, so sorting inside the encoder must not reach
  // the caller's vector.
  EXPECT_EQ(fields[0].key, "b");

  // Bytes compare as unsigned values: B is 0x42, a is 0x61 and the two-byte key starts with 0xc3,
  // so it comes last. A prefix sorts before the longer key, hence a before aa.
  got = CanonicalJSONObject({{"\xc3\xa9", CUint(0)},
                             {"aa", CUint(0)},
                             {"a", CUint(0)},
                             {"B", CUint(0)}});
  EXPECT_EQ(Str(*got), "{\"B\":0,\"a\":0,\"aa\":0,\"\xc3\xa9\":0}");
  EXPECT_EQ(Str(*CanonicalJSONObject({})), "{}");
  EXPECT_EQ(Str(*CanonicalJSONObject({{"x", CArray({})}})), R"({"x":[]})");
}

TEST(CanonicalTest, WriterErrors) {
  auto dup = CanonicalJSONObject({{"x", CUint(1)}, {"x", CUint(2)}});
  ASSERT_FALSE(dup.has_value());
  EXPECT_EQ(dup.error().Message(),
            "reduvoduvi format: invalid canonical value: duplicate key \"x\"");
  EXPECT_TRUE(base::Is(dup.error(), kErrInvalidCanonical));

  auto nil = CanonicalJSONObject({{"x", nullptr}});
  EXPECT_EQ(nil.error().Message(),
            "reduvoduvi format: invalid canonical value: nil canonical value");
  auto nil_item = CanonicalJSONObject({{"x", CArray({CUint(1), nullptr})}});
  EXPECT_EQ(
      nil_item.error().Message(),
      "reduvoduvi format: invalid canonical value: nil canonical array value");
}

TEST(CanonicalTest, Numbers) {
  // These are the ends of the 64-bit ranges; a writer that went through double would lose digits
  // here.
  auto got = CanonicalJSONObject({{"u", CUint(18446744073709551615ull)},
                                  {"i", CInt(-1)},
                                  {"m", CInt(INT64_MIN)},
                                  {"z", CUint(0)}});
  EXPECT_EQ(
      Str(*got),
      R"({"i":-1,"m":-9223372036854775808,"u":18446744073709551615,"z":0})");
}

// Inputs with a NUL carry an explicit length, because a plain literal would stop there. Invalid
// UTF-8 is replaced byte by byte: E2 82 followed by A is a cut-off sequence, giving two
// replacements and then A.
TEST(CanonicalTest, StringEscaping) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {std::string("\"\\\t\x01\x7f", 5), "\"\\\"\\\\\\t\\u0001\x7f\""},
      {"<>&/'", "\"<>&/'\""},
      {std::string("\x00\x1f\b\f\n\r", 6), R"("\u0000\u001f\b\f\n\r")"},
      {"\xe2\x80\xa8|\xe2\x80\xa9", R"("\u2028|\u2029")"},
      {"\xc3\xa9", "\"\xc3\xa9\""},
      {"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},  // a valid U+FFFD stays raw
      {"\xc3\x28", R"("\ufffd(")"},
      {"\xe2\x82"
       "A",
       R"("\ufffd\ufffdA")"},
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},  // encoded surrogate
      {"\xc0\xaf", R"("\ufffd\ufffd")"},            // overlong
      {"\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},
      {"", R"("")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(JS(c.in), c.want);
  }
}

TEST(CanonicalTest, IdentifierHelpers) {
  ObjectID id;
  // Only the first byte is set, so the expected text is ab followed by 62 zeros, 64 hex digits for
  // 32 bytes. The string array keeps b before a, since sorting applies to object keys and not to
  // array items.
  id.bytes[0] = 0xab;
  std::vector<ObjectID> ids = {id, ObjectID{}};
  auto got = CanonicalJSONObject(
      {{"ids", CanonicalObjectIDArray(ids)},
       {"none", CanonicalObjectIDArray({})},
       {"s", CanonicalStringArray(std::vector<std::string>{"b", "a"})}});
  EXPECT_EQ(Str(*got), "{\"ids\":[\"ab" + std::string(62, '0') + "\",\"" +
                           std::string(64, '0') +
                           "\"],\"none\":[],\"s\":[\"b\",\"a\"]}");
}

}  // namespace
}  // namespace reduvoduvi::format

#include <cstdlib>
#include <fstream>
#include <iterator>

#include "reduvoduvi/format/chunk_header.h"
#include "reduvoduvi/format/manifest.h"
#include "reduvoduvi/format/revision.h"
#include "reduvoduvi/format/warning.h"

namespace reduvoduvi::format {
namespace {

// The environment variable wins over the path built in at compile time. A file that can't be
// opened yields an empty vector instead of an error, so a wrong directory shows up as a failed
// decode.
std::vector<uint8_t> Seed(const std::string& rel) {
  const char* src = std::getenv("TESS_SOURCE_DIR");
  std::string dir = src ? src : TESS_FORMAT_SOURCE_DIR "/../../..";
  std::ifstream in(dir + "/src/reduvoduvi/format/fuzz/" + rel,
                   std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// The fuzz corpora must hold decodable samples, or the fuzzers start blind.
TEST(FuzzSeedsTest, ValidSeedsDecode) {
  EXPECT_TRUE(DecodeDataChunkHeaderV1(Seed("chunk_header/valid")).has_value());
  auto m = DecodeManifestCanonicalJSON(Seed("manifest/valid"));
  // The streamed message is evaluated only when the expectation fails, so error() is not called on
  // a result that holds a value.
  EXPECT_TRUE(m.has_value()) << m.error().Message();
  auto r = DecodeRevisionRecordCanonicalJSON(Seed("revision/valid"));
  EXPECT_TRUE(r.has_value()) << r.error().Message();
  auto w = DecodeRevisionWarningObjectCanonicalJSON(Seed("warning/valid"));
  EXPECT_TRUE(w.has_value()) << w.error().Message();
  EXPECT_FALSE(
      DecodeRevisionRecordCanonicalJSON(Seed("revision/unsorted")).has_value());
}

}  // namespace
}  // namespace reduvoduvi::format
