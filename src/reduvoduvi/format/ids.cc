#include "reduvoduvi/format/ids.h"

#include <unicode/uchar.h>

#include "base/crypto.h"
#include "reduvoduvi/format/errors.h"

namespace reduvoduvi::format {
namespace {

constexpr char kDigits[] = "0123456789abcdef";

int FromHex(uint8_t c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool PrintableLatin1(uint8_t c) {
  return (c >= 0x20 && c < 0x7f) || (c >= 0xa1 && c != 0xad);
}

// The hex decoder's message for a byte that is no hex digit: the byte as a
// code point in "%#U" form.
std::string InvalidByteMessage(uint8_t c) {
  static constexpr char kUpper[] = "0123456789ABCDEF";
  std::string m = "encoding/hex: invalid byte: U+00";
  m += kUpper[c >> 4];
  m += kUpper[c & 15];
  if (PrintableLatin1(c)) {
    m += " '";
    if (c < 0x80) {
      m += static_cast<char>(c);
    } else {
      m += static_cast<char>(0xc0 | (c >> 6));
      m += static_cast<char>(0x80 | (c & 0x3f));
    }
    m += "'";
  }
  return m;
}

// Decodes 2*out.size() hex digits; the first bad digit of a pair wins.
std::string DecodeHexInto(std::string_view text, std::span<uint8_t> out) {
  for (size_t i = 0; i < out.size(); ++i) {
    uint8_t p = static_cast<uint8_t>(text[2 * i]);
    uint8_t q = static_cast<uint8_t>(text[2 * i + 1]);
    int a = FromHex(p), b = FromHex(q);
    if (a < 0) return InvalidByteMessage(p);
    if (b < 0) return InvalidByteMessage(q);
    out[i] = static_cast<uint8_t>(a << 4 | b);
  }
  return {};
}

// Whether lower-casing the text (simple Unicode mapping, invalid UTF-8 bytes
// turning into U+FFFD) would change it.
bool ChangesWhenLowered(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    uint8_t c = static_cast<uint8_t>(s[i]);
    if (c < 0x80) {
      if (c >= 'A' && c <= 'Z') return true;
      ++i;
      continue;
    }
    int len = c >= 0xf0 ? 4 : c >= 0xe0 ? 3 : c >= 0xc0 ? 2 : 0;
    if (len == 0 || c > 0xf4 || i + len > s.size()) return true;
    uint32_t cp = c & (0x7f >> len);
    for (int k = 1; k < len; ++k) {
      uint8_t d = static_cast<uint8_t>(s[i + k]);
      if ((d & 0xc0) != 0x80) return true;
      cp = cp << 6 | (d & 0x3f);
    }
    static constexpr uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < kMin[len] || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff))
      return true;
    if (static_cast<uint32_t>(u_tolower(static_cast<UChar32>(cp))) != cp)
      return true;
    i += len;
  }
  return false;
}

template <typename T>
base::Result<T> DecodeStrict(std::string_view text) {
  T v;
  if (text.size() != 2 * T::kSize)
    return base::Fail(WithDetail(kErrInvalidCanonical, "hex length"));
  if (ChangesWhenLowered(text))
    return base::Fail(WithDetail(kErrInvalidCanonical, "lowercase hex"));
  std::string msg = DecodeHexInto(text, v.bytes);
  if (!msg.empty()) return base::Fail(WithDetail(kErrInvalidCanonical, msg));
  return v;
}

}  // namespace

std::string HexBytes(std::span<const uint8_t> b) {
  std::string out(b.size() * 2, '\0');
  for (size_t i = 0; i < b.size(); ++i) {
    out[2 * i] = kDigits[b[i] >> 4];
    out[2 * i + 1] = kDigits[b[i] & 15];
  }
  return out;
}

base::Result<Hash32> DecodeHash32Hex(std::string_view text) {
  return DecodeStrict<Hash32>(text);
}

base::Result<ObjectID> DecodeObjectIDHex(std::string_view text) {
  return DecodeStrict<ObjectID>(text);
}

base::Result<Hash32> ParseHash32Hex(std::string_view text) {
  Hash32 v;
  if (text.size() != 64)
    return base::Fail(WithDetail(kErrInvalidCanonical, "hash32 hex length"));
  std::string msg = DecodeHexInto(text, v.bytes);
  if (!msg.empty()) return base::Fail(base::NewError(msg));
  return v;
}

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
  out.bytes = base::HmacSha256(
      std::string_view(reinterpret_cast<const char*>(key.data()), key.size()),
      std::string_view(reinterpret_cast<const char*>(h.bytes.data()), h.bytes.size()));
  return out;
}

ObjectID ObjectIDFromPlainHash(std::string_view key, const Hash32& h) {
  return ObjectIDFromPlainHash(
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(key.data()),
                               key.size()),
      h);
}

}  // namespace reduvoduvi::format
