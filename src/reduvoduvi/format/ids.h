// Identifiers and content hashes of the backup repository.
//
// Every stored object has a content hash (BLAKE3-256 of bytes, Hash32) and an
// object identifier (HMAC-SHA256 under the repository's object-ID key over a
// 32-byte BLAKE3-256 digest, ObjectID). Data chunks are stored under their
// ChunkID, the keyed identifier of the digest of their plaintext; every other
// object under the keyed identifier of the digest of its stored bytes.
//
// All types are plain fixed-size byte arrays with value semantics, ordered
// byte-wise (unsigned) and hashable. Their text form is lowercase hex.
#ifndef TESSARINE_REDUVODUVI_FORMAT_IDS_H_
#define TESSARINE_REDUVODUVI_FORMAT_IDS_H_

#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "base/blake3.h"
#include "base/error.h"
#include "reduvoduvi/format/reader.h"

namespace reduvoduvi::format {

template <size_t N, typename Tag>
struct FixedBytes {
  static constexpr size_t kSize = N;
  std::array<uint8_t, N> bytes{};

  auto operator<=>(const FixedBytes&) const = default;
  bool operator==(const FixedBytes&) const = default;

  bool IsZero() const {
    for (uint8_t b : bytes)
      if (b != 0) return false;
    return true;
  }
  std::span<const uint8_t, N> span() const { return bytes; }
  // Copies the first N bytes of `src`, which must hold at least N bytes.
  static FixedBytes FromSpan(std::span<const uint8_t> src) {
    FixedBytes v;
    std::memcpy(v.bytes.data(), src.data(), N);
    return v;
  }
};

struct Hash32Tag;
struct ObjectIDTag;
struct ChunkIDTag;
struct MetaBlockIDTag;
struct PathHash128Tag;

using Hash32 = FixedBytes<32, Hash32Tag>;      // BLAKE3-256 digest
using ObjectID = FixedBytes<32, ObjectIDTag>;  // keyed object identifier
using ChunkID = FixedBytes<32, ChunkIDTag>;  // keyed id of a chunk's plaintext
using MetaBlockID =
    FixedBytes<32, MetaBlockIDTag>;  // == the metablock's ObjectID
using PathHash128 =
    FixedBytes<16, PathHash128Tag>;  // first 16 bytes of BLAKE3(path)

// Reinterprets one identifier type as another of the same size (a ChunkID is
// the ObjectID its chunk object is stored under, for instance).
template <typename To, size_t N, typename Tag>
To As(const FixedBytes<N, Tag>& v) {
  static_assert(To::kSize == N);
  To out;
  out.bytes = v.bytes;
  return out;
}

// Lowercase hex, two digits per byte, stored byte order.
std::string HexBytes(std::span<const uint8_t> b);
template <size_t N, typename Tag>
std::string Hex(const FixedBytes<N, Tag>& v) {
  return HexBytes(v.bytes);
}

// Strict decoding (canonical records, store listings): exactly 64 lowercase
// hex digits. Errors wrap kErrInvalidCanonical: ": hex length",
// ": lowercase hex", or ": " and the hex decoder's message.
base::Result<Hash32> DecodeHash32Hex(std::string_view text);
base::Result<ObjectID> DecodeObjectIDHex(std::string_view text);

// Lenient decoding (local quick index): 64 hex digits of either case. A bad
// length wraps kErrInvalidCanonical (": hash32 hex length"); a bad digit is
// the hex decoder's own error, not wrapped.
base::Result<Hash32> ParseHash32Hex(std::string_view text);
base::Result<ObjectID> ParseObjectIDHex(std::string_view text);

inline bool IsZeroHash32(const Hash32& h) { return h.IsZero(); }

// BLAKE3-256 of bytes (plain hashing mode, 32-byte output).
Hash32 HashBytes(std::span<const uint8_t> data);
Hash32 HashBytes(std::string_view data);

// Incremental BLAKE3-256.
class Hasher {
 public:
  void Update(std::span<const uint8_t> data) { h_.Update(data); }
  void Update(std::string_view data) { h_.Update(data); }
  // The digest of everything fed so far; more bytes may follow.
  Hash32 Sum() const;

 private:
  base::Blake3Hasher h_;
};
inline Hasher NewHash() { return Hasher(); }

struct HashReaderResult {
  int64_t count = 0;
  Hash32 hash;
};
// Hashes `r` to its end. A read error is returned unchanged.
base::Result<HashReaderResult> HashReader(Reader& r);

// HMAC-SHA256 keyed with `key` exactly as given (an empty key is allowed)
// over the 32 raw bytes of `h`, and nothing else.
ObjectID ObjectIDFromPlainHash(std::span<const uint8_t> key, const Hash32& h);
ObjectID ObjectIDFromPlainHash(std::string_view key, const Hash32& h);

}  // namespace reduvoduvi::format

template <size_t N, typename Tag>
struct std::hash<reduvoduvi::format::FixedBytes<N, Tag>> {
  size_t operator()(const reduvoduvi::format::FixedBytes<N, Tag>& v) const {
    // The values are digests: their first bytes are already uniform.
    size_t h;
    std::memcpy(&h, v.bytes.data(), sizeof(h));
    return h;
  }
};

#endif  // TESSARINE_REDUVODUVI_FORMAT_IDS_H_
