// The fixed 128-byte header that opens every stored data chunk object.
//
// Layout (little-endian): magic "QXDCHK01" | header size 128 (u16) |
// version 1 (u16) | Flags u32 | PlainSize u64 | CipherSize u64 |
// PackagePlainSize u32 | PackageCipherSize u32 | PackageCount u32 |
// EncryptionMode u16 | RedundancyMode u16 | CompressionMode u16 |
// HeaderMaterialMode u16 | reserved u32 (zero) | HeaderMaterialRef u64 |
// ChunkID [32] | PlaintextContentHash [32].
//
// The codec checks only the framing; which field values are allowed is
// decided by chunk encryption, which writes and fully checks the header.
#ifndef TESSARINE_REDUVODUVI_FORMAT_CHUNK_HEADER_H_
#define TESSARINE_REDUVODUVI_FORMAT_CHUNK_HEADER_H_

#include <array>
#include <cstdint>
#include <span>

#include "base/error.h"
#include "reduvoduvi/format/ids.h"

namespace reduvoduvi::format {

inline constexpr size_t kDataChunkHeaderSize = 128;
inline constexpr char kDataChunkMagic[] = "QXDCHK01";  // 8 bytes, no NUL stored

using EncryptionMode = uint16_t;
using RedundancyMode = uint16_t;
using CompressionMode = uint16_t;
using HeaderMaterialMode = uint16_t;

struct DataChunkHeaderV1 {
  uint32_t flags = 0;
  uint64_t plain_size = 0;
  uint64_t cipher_size = 0;
  uint32_t package_plain_size = 0;
  uint32_t package_cipher_size = 0;
  uint32_t package_count = 0;
  format::EncryptionMode encryption_mode = 0;
  format::RedundancyMode redundancy_mode = 0;
  format::CompressionMode compression_mode = 0;
  format::HeaderMaterialMode header_material_mode = 0;
  uint64_t header_material_ref = 0;
  format::ChunkID chunk_id;
  Hash32 plaintext_content_hash;

  bool operator==(const DataChunkHeaderV1&) const = default;

  // The 128 stored bytes; writes whatever the record holds.
  std::array<uint8_t, kDataChunkHeaderSize> Encode() const;
};

// Decodes exactly the 128 header bytes (callers cut them off the object).
// Errors: kErrTruncatedInput (short), kErrInvalidSection "data chunk header
// size" (long input or size field not 128), kErrInvalidMagic,
// kErrUnsupportedVersion, kErrInvalidPadding "data chunk reserved".
base::Result<DataChunkHeaderV1> DecodeDataChunkHeaderV1(
    std::span<const uint8_t> data);

}  // namespace reduvoduvi::format

#endif  // TESSARINE_REDUVODUVI_FORMAT_CHUNK_HEADER_H_
