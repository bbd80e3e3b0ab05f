#include "reduvoduvi/format/chunk_header.h"

#include <cstring>

#include "reduvoduvi/format/errors.h"

namespace reduvoduvi::format {
namespace {

template <typename T>
void Put(uint8_t* p, T v) {
  for (size_t i = 0; i < sizeof(T); ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

template <typename T>
T Get(const uint8_t* p) {
  T v = 0;
  for (size_t i = 0; i < sizeof(T); ++i) v |= static_cast<T>(p[i]) << (8 * i);
  return v;
}

}  // namespace

std::array<uint8_t, kDataChunkHeaderSize> DataChunkHeaderV1::Encode() const {
  std::array<uint8_t, kDataChunkHeaderSize> b{};
  uint8_t* p = b.data();
  std::memcpy(p, kDataChunkMagic, 8);
  Put<uint16_t>(p + 8, kDataChunkHeaderSize);
  Put<uint16_t>(p + 10, 1);
  Put<uint32_t>(p + 12, Flags);
  Put<uint64_t>(p + 16, PlainSize);
  Put<uint64_t>(p + 24, CipherSize);
  Put<uint32_t>(p + 32, PackagePlainSize);
  Put<uint32_t>(p + 36, PackageCipherSize);
  Put<uint32_t>(p + 40, PackageCount);
  Put<uint16_t>(p + 44, EncryptionMode);
  Put<uint16_t>(p + 46, RedundancyMode);
  Put<uint16_t>(p + 48, CompressionMode);
  Put<uint16_t>(p + 50, HeaderMaterialMode);
  Put<uint64_t>(p + 56, HeaderMaterialRef);
  std::memcpy(p + 64, ChunkID.bytes.data(), 32);
  std::memcpy(p + 96, PlaintextContentHash.bytes.data(), 32);
  return b;
}

base::Result<DataChunkHeaderV1> DecodeDataChunkHeaderV1(
    std::span<const uint8_t> data) {
  if (data.size() < kDataChunkHeaderSize) return base::Fail(kErrTruncatedInput);
  if (data.size() > kDataChunkHeaderSize)
    return base::Fail(WithDetail(kErrInvalidSection, "data chunk header size"));
  const uint8_t* p = data.data();
  if (std::memcmp(p, kDataChunkMagic, 8) != 0) return base::Fail(kErrInvalidMagic);
  if (Get<uint16_t>(p + 8) != kDataChunkHeaderSize)
    return base::Fail(WithDetail(kErrInvalidSection, "data chunk header size"));
  if (Get<uint16_t>(p + 10) != 1) return base::Fail(kErrUnsupportedVersion);
  if (Get<uint32_t>(p + 52) != 0)
    return base::Fail(WithDetail(kErrInvalidPadding, "data chunk reserved"));
  DataChunkHeaderV1 h;
  h.Flags = Get<uint32_t>(p + 12);
  h.PlainSize = Get<uint64_t>(p + 16);
  h.CipherSize = Get<uint64_t>(p + 24);
  h.PackagePlainSize = Get<uint32_t>(p + 32);
  h.PackageCipherSize = Get<uint32_t>(p + 36);
  h.PackageCount = Get<uint32_t>(p + 40);
  h.EncryptionMode = Get<uint16_t>(p + 44);
  h.RedundancyMode = Get<uint16_t>(p + 46);
  h.CompressionMode = Get<uint16_t>(p + 48);
  h.HeaderMaterialMode = Get<uint16_t>(p + 50);
  h.HeaderMaterialRef = Get<uint64_t>(p + 56);
  h.ChunkID = format::ChunkID::FromSpan(data.subspan(64, 32));
  h.PlaintextContentHash = Hash32::FromSpan(data.subspan(96, 32));
  return h;
}

}  // namespace reduvoduvi::format
