/*
 * Turns identifiers into hex and back, hashes bytes, and derives keyed object identifiers from
 * digests. The strict and lenient parsers share one digit decoder and differ in the checks before
 * it and in how they report its error. One-shot and stream hashing both run through Hasher, so
 * they give the same digest for the same bytes.
 */
#include "reduvoduvi/format/ids.h"

#include <cstring>

#include "base/crypto.h"
#include "base/encoding.h"
#include "base/strings.h"
#include "reduvoduvi/format/errors.h"

namespace reduvoduvi::format {
namespace {

// Decodes exactly 2*out.size() hex digits (the caller checked the length);
// the message of base's decoder (the first bad digit of a pair wins) or "".
std::string DecodeHexInto(std::string_view text, std::span<uint8_t> out) {
  auto bytes = base::HexDecode(text);
  if (!bytes) return bytes.error().Message();
  std::memcpy(out.data(), bytes->data(), out.size());
  return {};
}

// The order of the checks decides the message. An uppercase digit passes the length check and is
// reported as a case error before the digit decoder sees the text.
template <typename T>
base::Result<T> DecodeStrict(std::string_view text) {
  T v;
  if (text.size() != 2 * T::kSize)
    return base::Fail(WithDetail(kErrInvalidCanonical, "hex length"));
  // Lower-casing as Go's strings.ToLower (invalid bytes become U+FFFD) must
  // leave the text as it is.
  if (base::ToLower(text) != text)
    return base::Fail(WithDetail(kErrInvalidCanonical, "lowercase hex"));
  std::string msg = DecodeHexInto(text, v.bytes);
  if (!msg.empty()) return base::Fail(WithDetail(kErrInvalidCanonical, msg));
  return v;
}

}  // namespace

std::string HexBytes(std::span<const uint8_t> b) { return base::HexEncode(b); }

base::Result<Hash32> DecodeHash32Hex(std::string_view text) {
  return DecodeStrict<Hash32>(text);
}

base::Result<ObjectID> DecodeObjectIDHex(std::string_view text) {
  return DecodeStrict<ObjectID>(text);
}

// Case is not checked, so different texts can give the same value.
base::Result<Hash32> ParseHash32Hex(std::string_view text) {
  Hash32 v;
  if (text.size() != 64)
    return base::Fail(WithDetail(kErrInvalidCanonical, "hash32 hex length"));
  std::string msg = DecodeHexInto(text, v.bytes);
  if (!msg.empty()) return base::Fail(base::NewError(msg));
  return v;
}

// Goes through Hash32, so a wrong length is reported with the hash32 wording here too.
base::Result<ObjectID> ParseObjectIDHex(std::string_view text) {
  auto h = ParseHash32Hex(text);
  if (!h) return base::Fail(h.error());
  return As<ObjectID>(*h);
}

Hash32 Hasher::Sum() const {
  Hash32 out;
  out.bytes = h_.Finalize().bytes;
  return out;
}

Hash32 HashBytes(std::span<const uint8_t> data) {
  Hasher h;
  h.Update(data);
  return h.Sum();
}

Hash32 HashBytes(std::string_view data) {
  Hasher h;
  h.Update(data);
  return h.Sum();
}

base::Result<HashReaderResult> HashReader(Reader& r) {
  Hasher h;
  HashReaderResult res;
  std::vector<uint8_t> buf(128 * 1024);
  for (;;) {
    // A read may fill only part of buf, so just the first *n bytes are hashed; a count of 0 is
    // taken as the end of the stream.
    auto n = r.Read(buf);
    if (!n) return base::Fail(n.error());
    if (*n == 0) break;
    h.Update(std::span<const uint8_t>(buf.data(), *n));
    res.count += static_cast<int64_t>(*n);
  }
  res.hash = h.Sum();
  return res;
}

ObjectID ObjectIDFromPlainHash(std::span<const uint8_t> key, const Hash32& h) {
  ObjectID out;
  // The views carry explicit lengths, so a zero byte in the key or digest does not cut it short.
  out.bytes = base::HmacSha256(
      std::string_view(reinterpret_cast<const char*>(key.data()), key.size()),
      std::string_view(reinterpret_cast<const char*>(h.bytes.data()),
                       h.bytes.size()));
  return out;
}

ObjectID ObjectIDFromPlainHash(std::string_view key, const Hash32& h) {
  return ObjectIDFromPlainHash(
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(key.data()),
                               key.size()),
      h);
}

}  // namespace reduvoduvi::format
