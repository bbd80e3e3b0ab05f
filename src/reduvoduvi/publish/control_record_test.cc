/*
 * Checks the time arithmetic at the int64 limits, the strictness of id decoding, and a reference's
 * trip to JSON and back. The helpers build id arrays as text, so malformed ones can be fed through
 * the real JSON parser.
 */
#include "reduvoduvi/publish/control_record.h"

#include <gtest/gtest.h>

#include <limits>

#include "reduvoduvi/format/errors.h"

namespace reduvoduvi::publish {
namespace {

constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();

TEST(SaturatingTest, ClampsAtTheLimits) {
  struct Case {
    int64_t a, b, add, sub;
  } cases[] = {
      {1, 2, 3, -1},
      {kMax, 1, kMax, kMax - 1},
      {kMax - 5, 10, kMax, kMax - 15},
      {kMin, -1, kMin, kMin + 1},
      {kMin, 1, kMin + 1, kMin},
      {0, kMin, kMin, kMax},
      {-1, kMin, kMin, kMax},
      {kMax, kMax, kMax, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(SaturatingAdd(c.a, c.b), c.add) << c.a << " + " << c.b;
    EXPECT_EQ(SaturatingSub(c.a, c.b), c.sub) << c.a << " - " << c.b;
  }
  EXPECT_EQ(ExpiryUnixNano(FromUnixNano(kMax - 1), Duration(kMax)), kMax);
  EXPECT_EQ(ExpiryUnixNano(FromUnixNano(5), Duration(-10)), -5);
}

// A parse failure is recorded here and a default value returned, so the calling test carries on
// but still fails.
base::JsonValue Parse(std::string_view s) {
  auto v = base::ParseJson(s);
  EXPECT_TRUE(v.has_value()) << s;
  return v ? *v : base::JsonValue();
}

// The count n covers `first` and the zeros after it. `last` is appended as it stands and must
// bring its own comma: 31 elements and ",7" make 32.
std::string Ids(std::string_view first, int n, std::string_view last = "") {
  std::string s = "[";
  s += first;
  for (int i = 1; i < n; ++i) s += ",0";
  s += last;
  s += "]";
  return s;
}

TEST(DecodeIDTest, OnlyThirtyTwoBytesDecode) {
  auto ok = DecodeIDBytes(Parse(Ids("255", 31, ",7")), "ID");
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ((*ok)[0], 255);
  EXPECT_EQ((*ok)[31], 7);
  auto null_id = DecodeIDBytes(Parse("null"), "ID");
  ASSERT_TRUE(null_id.has_value());
  EXPECT_EQ(*null_id, (std::array<uint8_t, 32>{}));

  // Lengths one off on either side, then elements that are too large, negative, fractional, in
  // exponent form or quoted, then values of the wrong shape.
  const std::string bad[] = {
      Ids("0", 31),   Ids("0", 33),   Ids("256", 32),   Ids("-1", 32),
      Ids("1.5", 32), Ids("1e0", 32), Ids("\"1\"", 32), "\"00ff\"",
      "{}",           "[]",
  };
  for (const std::string& b : bad) {
    auto r = DecodeIDBytes(Parse(b), "Hash");
    ASSERT_FALSE(r.has_value()) << b;
    EXPECT_TRUE(base::Is(r.error(), format::kErrInvalidCanonical));
    EXPECT_EQ(r.error().Message(),
              "reduvoduvi format: invalid canonical value: Hash: id must be "
              "32 numbers from 0 to 255");
  }
}

TEST(ObjectRefJsonTest, WritesKeysInOrderWithNumberArrays) {
  ObjectRef ref{"data", {}, {}, 9};
  // Marks the first byte of one id and the last of the other, so swapped fields or reversed bytes
  // would show.
  ref.id.bytes[0] = 1;
  ref.hash.bytes[31] = 200;
  auto s = base::MarshalJsonWith(
      [&](base::JsonWriter& w) { WriteObjectRef(w, ref); });
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(*s, "{\"Kind\":\"data\",\"ID\":" + Ids("1", 32) +
                    ",\"Hash\":" + Ids("0", 31, ",200") + ",\"Size\":9}");
  WireObjectRef w;
  ASSERT_FALSE(base::DecodeJson(*s, &w));
  auto back = FromWire(w);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, ref);
}

}  // namespace
}  // namespace reduvoduvi::publish
