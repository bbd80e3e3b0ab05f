/*
 * Converts a data chunk header between its struct and its fixed 128 bytes. Encode and
 * DecodeDataChunkHeaderV1 repeat the same literal offsets through Put and Get, so a field moved in
 * one must move in the other. Decoding settles size, magic, version and reserved bytes first, then
 * copies the fields without judging them.
 */
#include "reduvoduvi/format/chunk_header.h"

#include <cstring>

#include "reduvoduvi/format/errors.h"

namespace reduvoduvi::format {
namespace {

// Shifts out the lowest byte first, independent of host byte order and alignment. T sets the
// stored width, so callers name it: 0xBEEF as uint16_t becomes EF BE.
template <typename T>
void Put(uint8_t* p, T v) {
  for (size_t i = 0; i < sizeof(T); ++i)
    p[i] = static_cast<uint8_t>(v >> (8 * i));
}

template <typename T>
T Get(const uint8_t* p) {
  T v = 0;
  // The cast must come before the shift: a bare uint8_t promotes to int, too narrow for the shifts
  // up to 56 that uint64_t needs.
  for (size_t i = 0; i < sizeof(T); ++i) v |= static_cast<T>(p[i]) << (8 * i);
  return v;
}

}  // namespace

std::array<uint8_t, kDataChunkHeaderSize> DataChunkHeaderV1::Encode() const {
  // Zero-filled because bytes 52 to 55 are not written below, and the decoder insists that they
  // are zero.
  std::array<uint8_t, kDataChunkHeaderSize> b{};
  uint8_t* p = b.data();
  std::memcpy(p, kDataChunkMagic, 8);
  Put<uint16_t>(p + 8, kDataChunkHeaderSize);
  Put<uint16_t>(p + 10, 1);
  Put<uint32_t>(p + 12, flags);
  Put<uint64_t>(p + 16, plain_size);
  Put<uint64_t>(p + 24, cipher_size);
  Put<uint32_t>(p + 32, package_plain_size);
  Put<uint32_t>(p + 36, package_cipher_size);
  Put<uint32_t>(p + 40, package_count);
  Put<uint16_t>(p + 44, encryption_mode);
  Put<uint16_t>(p + 46, redundancy_mode);
  Put<uint16_t>(p + 48, compression_mode);
  Put<uint16_t>(p + 50, header_material_mode);
  Put<uint64_t>(p + 56, header_material_ref);
  std::memcpy(p + 64, chunk_id.bytes.data(), 32);
  std::memcpy(p + 96, plaintext_content_hash.bytes.data(), 32);
  return b;
}

base::Result<DataChunkHeaderV1> DecodeDataChunkHeaderV1(
    std::span<const uint8_t> data) {
  // Together the two size checks leave exactly 128 bytes, which every fixed offset and subspan
  // below relies on.
  if (data.size() < kDataChunkHeaderSize) return base::Fail(kErrTruncatedInput);
  if (data.size() > kDataChunkHeaderSize)
    return base::Fail(WithDetail(kErrInvalidSection, "data chunk header size"));
  const uint8_t* p = data.data();
  if (std::memcmp(p, kDataChunkMagic, 8) != 0)
    return base::Fail(kErrInvalidMagic);
  if (Get<uint16_t>(p + 8) != kDataChunkHeaderSize)
    return base::Fail(WithDetail(kErrInvalidSection, "data chunk header size"));
  if (Get<uint16_t>(p + 10) != 1) return base::Fail(kErrUnsupportedVersion);
  if (Get<uint32_t>(p + 52) != 0)
    return base::Fail(WithDetail(kErrInvalidPadding, "data chunk reserved"));
  DataChunkHeaderV1 h;
  h.flags = Get<uint32_t>(p + 12);
  h.plain_size = Get<uint64_t>(p + 16);
  h.cipher_size = Get<uint64_t>(p + 24);
  h.package_plain_size = Get<uint32_t>(p + 32);
  h.package_cipher_size = Get<uint32_t>(p + 36);
  h.package_count = Get<uint32_t>(p + 40);
  h.encryption_mode = Get<uint16_t>(p + 44);
  h.redundancy_mode = Get<uint16_t>(p + 46);
  h.compression_mode = Get<uint16_t>(p + 48);
  h.header_material_mode = Get<uint16_t>(p + 50);
  h.header_material_ref = Get<uint64_t>(p + 56);
  h.chunk_id = format::ChunkID::FromSpan(data.subspan(64, 32));
  h.plaintext_content_hash = Hash32::FromSpan(data.subspan(96, 32));
  return h;
}

}  // namespace reduvoduvi::format
