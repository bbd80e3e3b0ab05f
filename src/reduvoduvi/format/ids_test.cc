/*
 * Checks hex forms, hashing and keyed identifiers against fixed strings and against each other.
 * The decoding test runs each text through the strict and lenient parsers for both types and
 * compares full error messages, so a change of wording or of check order fails here. Stream
 * hashing is compared with one-shot hashing, and a stub reader supplies the error path.
 */
#include "reduvoduvi/format/ids.h"

#include <gtest/gtest.h>

#include "reduvoduvi/format/errors.h"

namespace reduvoduvi::format {
namespace {

const std::string kZero64(64, '0');

TEST(IdsTest, HexOfZeroAndRoundTrip) {
  EXPECT_EQ(Hex(ObjectID{}), kZero64);
  auto id = DecodeObjectIDHex(kZero64);
  ASSERT_TRUE(id.has_value());
  EXPECT_TRUE(id->IsZero());
  EXPECT_EQ(Hex(PathHash128{}).size(), 32u);

  ObjectID v;
  // Gives the distinct bytes 5, 13, 21 and so on up to 31 * 8 + 5 = 253, which still fits in a
  // byte, so a wrong byte order would change the text.
  for (size_t i = 0; i < 32; ++i) v.bytes[i] = static_cast<uint8_t>(i * 8 + 5);
  std::string hex = Hex(v);
  EXPECT_EQ(hex.substr(0, 6), "050d15");
  EXPECT_EQ(*DecodeObjectIDHex(hex), v);
}

TEST(IdsTest, StrictAndLenientDecodingErrors) {
  std::string upper = std::string(63, 'a') + "A";
  std::string bad_digit = std::string(63, '0') + "g";
  // The last character is two bytes, so the text has the right length of 64. Lower-casing leaves
  // it unchanged, so the strict decoder also reaches the digit check and reports the first byte,
  // 0xc3.
  std::string latin = std::string(62, '0') + "\xc3\xa9";  // é, no upper case
  // Lower-casing replaces the lone 0xff byte, so the strict decoder stops at the case check, while
  // the lenient one goes on and reports U+00FF.
  std::string invalid_utf8 = std::string(63, '0') + "\xff";
  struct Case {
    std::string text;
    std::string strict;   // DecodeObjectIDHex error, "" for success
    std::string lenient;  // ParseHash32Hex error, "" for success
  } cases[] = {
      {kZero64, "", ""},
      {upper, "reduvoduvi format: invalid canonical value: lowercase hex", ""},
      {std::string(63, '0'),
       "reduvoduvi format: invalid canonical value: hex length",
       "reduvoduvi format: invalid canonical value: hash32 hex length"},
      {std::string(65, '0'),
       "reduvoduvi format: invalid canonical value: hex length",
       "reduvoduvi format: invalid canonical value: hash32 hex length"},
      {std::string(62, '0'),
       "reduvoduvi format: invalid canonical value: hex length",
       "reduvoduvi format: invalid canonical value: hash32 hex length"},
      {bad_digit,
       "reduvoduvi format: invalid canonical value: encoding/hex: invalid "
       "byte: U+0067 'g'",
       "encoding/hex: invalid byte: U+0067 'g'"},
      {latin,
       "reduvoduvi format: invalid canonical value: encoding/hex: invalid "
       "byte: U+00C3 '\xc3\x83'",
       "encoding/hex: invalid byte: U+00C3 '\xc3\x83'"},
      {invalid_utf8,
       "reduvoduvi format: invalid canonical value: lowercase hex",
       "encoding/hex: invalid byte: U+00FF '\xc3\xbf'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto s = DecodeObjectIDHex(c.text);
    auto h = DecodeHash32Hex(c.text);
    if (c.strict.empty()) {
      EXPECT_TRUE(s.has_value() && h.has_value());
    } else {
      ASSERT_FALSE(s.has_value());
      EXPECT_EQ(s.error().Message(), c.strict);
      EXPECT_TRUE(base::Is(s.error(), kErrInvalidCanonical));
      EXPECT_EQ(h.error().Message(), c.strict);
    }
    auto l = ParseHash32Hex(c.text);
    auto lo = ParseObjectIDHex(c.text);
    if (c.lenient.empty()) {
      EXPECT_TRUE(l.has_value() && lo.has_value());
    } else {
      ASSERT_FALSE(l.has_value());
      EXPECT_EQ(l.error().Message(), c.lenient);
      EXPECT_EQ(lo.error().Message(), c.lenient);
      // A bad digit is the hex decoder's own error, not the canonical value.
      EXPECT_EQ(base::Is(l.error(), kErrInvalidCanonical),
                c.lenient.starts_with("reduvoduvi"));
    }
  }
  // Parsing discards the case of the digits, so writing the value again gives lowercase.
  EXPECT_EQ(Hex(*ParseHash32Hex(upper)), std::string(63, 'a') + "a");
}

TEST(IdsTest, ContentHashIsBlake3) {
  // Published BLAKE3 test vector for empty input.
  EXPECT_EQ(Hex(HashBytes(std::string_view())),
            "af1349b9f5f9a1a6a0404dea36dcc9499bcb25c9adc112b7cc9a93cae41f3262");
  // The digest of no bytes is not all zeros, so a default Hash32 can be told from the hash of
  // empty input.
  EXPECT_FALSE(IsZeroHash32(HashBytes(std::string_view())));
  EXPECT_TRUE(IsZeroHash32(Hash32{}));

  // Where the input is split between updates must not affect the digest.
  Hasher h = NewHash();
  h.Update(std::string_view("hello "));
  h.Update(std::string_view("world"));
  EXPECT_EQ(h.Sum(), HashBytes(std::string_view("hello world")));
}

// Delivers one byte and then fails, so the error arrives after HashReader has already hashed and
// counted something.
class FailingReader final : public Reader {
 public:
  base::Result<size_t> Read(std::span<uint8_t> out) override {
    if (calls_++ == 0) {
      out[0] = 'x';
      return 1;
    }
    return base::Fail(err);
  }
  base::Error err = base::NewError("disk gone");
  int calls_ = 0;
};

TEST(IdsTest, HashReader) {
  BytesReader empty(std::span<const uint8_t>{});
  auto r = HashReader(empty);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->count, 0);
  EXPECT_EQ(r->hash, HashBytes(std::string_view()));

  // HashReader's buffer is 128 KiB, so 300 KiB needs at least three reads, and the last cannot
  // fill the buffer if the first two did.
  std::vector<uint8_t> big(300 * 1024, 7);
  BytesReader br(big);
  r = HashReader(br);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->count, static_cast<int64_t>(big.size()));
  EXPECT_EQ(r->hash, HashBytes(big));

  FailingReader fr;
  auto f = HashReader(fr);
  ASSERT_FALSE(f.has_value());
  // The reader's own error has to come back as it is, without a partial result.
  EXPECT_EQ(f.error(), fr.err);
}

TEST(IdsTest, ObjectIDFromPlainHashIsHmacSha256OfRawDigest) {
  Hash32 zero;
  // HMAC-SHA256 with key "key" over 32 zero bytes (Python's hmac module).
  EXPECT_EQ(Hex(ObjectIDFromPlainHash(std::string_view("key"), zero)),
            "f7ce443554b62f0a6aa18ca2bdc213a5c4af495cca2adba7ae1cc2979445344f");
}

TEST(IdsTest, ObjectIDKeying) {
  Hash32 h = HashBytes(std::string_view("chunk"));
  auto a = ObjectIDFromPlainHash(std::string_view("k1"), h);
  auto b = ObjectIDFromPlainHash(std::string_view("k2"), h);
  // The key must affect the identifier, and the same key and digest must give the same one again.
  EXPECT_NE(a, b);
  EXPECT_EQ(a, ObjectIDFromPlainHash(std::string_view("k1"), h));
  // The empty key is HMAC's empty key, not an error.
  auto e = ObjectIDFromPlainHash(std::string_view(), h);
  EXPECT_NE(e, a);
  EXPECT_FALSE(e.IsZero());
}

}  // namespace
}  // namespace reduvoduvi::format
