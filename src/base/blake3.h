// BLAKE3 over the official C implementation (SIMD kernels with runtime
// dispatch): one-shot, streaming, keyed and derive-key modes, 32-byte digests.
#ifndef TESSARINE_BASE_BLAKE3_H_
#define TESSARINE_BASE_BLAKE3_H_

#include <blake3.h>  // the C library (angle brackets: not this file)

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"

namespace base {

// A 32-byte BLAKE3 digest (also the key type of keyed hashing).
struct Blake3Digest {
  std::array<uint8_t, 32> bytes{};

  // 64 lowercase hex digits.
  std::string Hex() const;
  // Parses 64 hex digits (either case).
  static Result<Blake3Digest> FromHex(std::string_view hex);

  auto operator<=>(const Blake3Digest&) const = default;
};

using Blake3Key = std::array<uint8_t, 32>;

// Streaming hasher. Copyable (a copy forks the state); ~1.9 KiB, so keep it
// off hot per-entry paths' stacks in deep recursion.
class Blake3Hasher {
 public:
  Blake3Hasher();  // plain hash
  static Blake3Hasher Keyed(const Blake3Key& key);
  // KDF mode: the context string should be hard-coded, globally unique and
  // application-specific (e.g. "tessarine 2024 chunk id v1").
  static Blake3Hasher DeriveKey(std::string_view context);

  Blake3Hasher& Update(std::span<const uint8_t> data);
  Blake3Hasher& Update(std::string_view data);
  // The digest of everything so far; the hasher stays usable.
  Blake3Digest Finalize() const;
  // Extended output of any length from the start of the output stream.
  void FinalizeXof(std::span<uint8_t> out) const;
  // Back to the state after construction (same mode and key).
  void Reset();

 private:
  blake3_hasher h_;
};

Blake3Digest Blake3(std::span<const uint8_t> data);
Blake3Digest Blake3(std::string_view data);
Blake3Digest Blake3Keyed(const Blake3Key& key, std::span<const uint8_t> data);
Blake3Digest Blake3Keyed(const Blake3Key& key, std::string_view data);
// derive_key(context, key_material): a 32-byte derived key.
Blake3Digest Blake3DeriveKey(std::string_view context,
                             std::span<const uint8_t> key_material);
Blake3Digest Blake3DeriveKey(std::string_view context,
                             std::string_view key_material);

}  // namespace base

#endif  // TESSARINE_BASE_BLAKE3_H_
