#include "base/blake3.h"

namespace base {

std::string Blake3Digest::Hex() const {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out(64, '0');
  for (size_t i = 0; i < bytes.size(); ++i) {
    out[2 * i] = kHex[bytes[i] >> 4];
    out[2 * i + 1] = kHex[bytes[i] & 0xF];
  }
  return out;
}

Result<Blake3Digest> Blake3Digest::FromHex(std::string_view hex) {
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  if (hex.size() != 64) {
    return Fail(NewError("blake3: digest must be 64 hex digits, got " +
                         std::to_string(hex.size())));
  }
  Blake3Digest d;
  for (size_t i = 0; i < 32; ++i) {
    int hi = nibble(hex[2 * i]), lo = nibble(hex[2 * i + 1]);
    if (hi < 0 || lo < 0) {
      return Fail(NewError("blake3: invalid hex digit in digest"));
    }
    d.bytes[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  return d;
}

Blake3Hasher::Blake3Hasher() { blake3_hasher_init(&h_); }

Blake3Hasher Blake3Hasher::Keyed(const Blake3Key& key) {
  Blake3Hasher h;
  blake3_hasher_init_keyed(&h.h_, key.data());
  return h;
}

Blake3Hasher Blake3Hasher::DeriveKey(std::string_view context) {
  Blake3Hasher h;
  // The raw form takes a length, so a context with NUL bytes is not cut.
  blake3_hasher_init_derive_key_raw(&h.h_, context.data(), context.size());
  return h;
}

Blake3Hasher& Blake3Hasher::Update(std::span<const uint8_t> data) {
  blake3_hasher_update(&h_, data.data(), data.size());
  return *this;
}

Blake3Hasher& Blake3Hasher::Update(std::string_view data) {
  blake3_hasher_update(&h_, data.data(), data.size());
  return *this;
}

Blake3Digest Blake3Hasher::Finalize() const {
  Blake3Digest d;
  blake3_hasher_finalize(&h_, d.bytes.data(), d.bytes.size());
  return d;
}

void Blake3Hasher::FinalizeXof(std::span<uint8_t> out) const {
  blake3_hasher_finalize(&h_, out.data(), out.size());
}

void Blake3Hasher::Reset() { blake3_hasher_reset(&h_); }

Blake3Digest Blake3(std::span<const uint8_t> data) {
  return Blake3Hasher().Update(data).Finalize();
}
Blake3Digest Blake3(std::string_view data) {
  return Blake3Hasher().Update(data).Finalize();
}
Blake3Digest Blake3Keyed(const Blake3Key& key, std::span<const uint8_t> data) {
  return Blake3Hasher::Keyed(key).Update(data).Finalize();
}
Blake3Digest Blake3Keyed(const Blake3Key& key, std::string_view data) {
  return Blake3Hasher::Keyed(key).Update(data).Finalize();
}
Blake3Digest Blake3DeriveKey(std::string_view context,
                             std::span<const uint8_t> key_material) {
  return Blake3Hasher::DeriveKey(context).Update(key_material).Finalize();
}
Blake3Digest Blake3DeriveKey(std::string_view context,
                             std::string_view key_material) {
  return Blake3Hasher::DeriveKey(context).Update(key_material).Finalize();
}

}  // namespace base
