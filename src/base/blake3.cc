/*
 * Drives the C library's BLAKE3 state through a small value type. The constructor or a factory
 * fixes the mode, Update absorbs bytes and returns the hasher for chaining, and the finalizing
 * calls read output without changing the state. The free functions run that chain on a temporary
 * hasher, so calls share nothing, while the hex functions turn digests into text and back.
 */
#include "base/blake3.h"

#include <algorithm>

#include "base/encoding.h"

namespace base {

std::string Blake3Digest::Hex() const { return HexEncode(bytes); }

Result<Blake3Digest> Blake3Digest::FromHex(std::string_view hex) {
  // Must come before the copy below, which has no bound of its own: 64 digits decode to exactly
  // the 32 bytes the digest holds.
  if (hex.size() != 64) {
    return Fail(NewError("blake3: digest must be 64 hex digits, got " +
                         std::to_string(hex.size())));
  }
  Result<std::string> raw = HexDecode(hex);
  if (!raw) return Fail(NewError("blake3: invalid hex digit in digest"));
  Blake3Digest d;
  std::copy(raw->begin(), raw->end(), d.bytes.begin());
  return d;
}

Blake3Hasher::Blake3Hasher() { blake3_hasher_init(&h_); }

Blake3Hasher Blake3Hasher::Keyed(const Blake3Key& key) {
  // Starts out in plain mode; the keyed init then replaces that state, and Reset later returns to
  // this key.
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
  // The temporary lives to the end of the full expression, so the reference Update returns is
  // still valid when Finalize reads it.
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
