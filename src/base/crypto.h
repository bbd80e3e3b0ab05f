// SHA-256, HMAC-SHA256 and random bytes, on OpenSSL's EVP interfaces.
// SHA-256 of small inputs (a few KiB, whole or streamed) is computed by
// PlainSha256 (sha256.h) instead, so a process that only hashes small
// records never starts OpenSSL.
#ifndef TESSARINE_BASE_CRYPTO_H_
#define TESSARINE_BASE_CRYPTO_H_

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"

namespace base {

using Sha256Digest = std::array<uint8_t, 32>;

Sha256Digest Sha256(std::string_view data);
inline Sha256Digest Sha256(std::span<const uint8_t> d) {
  return Sha256({reinterpret_cast<const char*>(d.data()), d.size()});
}
Sha256Digest HmacSha256(std::string_view key, std::string_view data);

// Streaming SHA-256. Finish() ends it; Reset() starts again.
class Sha256Hasher {
 public:
  Sha256Hasher();
  ~Sha256Hasher();
  Sha256Hasher(Sha256Hasher&&) noexcept;
  Sha256Hasher& operator=(Sha256Hasher&&) noexcept;
  void Update(std::string_view data);
  void Update(std::span<const uint8_t> d) {
    Update({reinterpret_cast<const char*>(d.data()), d.size()});
  }
  Sha256Digest Finish();
  void Reset();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Streaming HMAC-SHA256 under a fixed key. Finish() ends it; Reset() starts
// again with the same key.
class HmacSha256Hasher {
 public:
  explicit HmacSha256Hasher(std::string_view key);
  ~HmacSha256Hasher();
  HmacSha256Hasher(HmacSha256Hasher&&) noexcept;
  HmacSha256Hasher& operator=(HmacSha256Hasher&&) noexcept;
  void Update(std::string_view data);
  void Update(std::span<const uint8_t> d) {
    Update({reinterpret_cast<const char*>(d.data()), d.size()});
  }
  Sha256Digest Finish();
  void Reset();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Fills `out` from the cryptographic generator; an error only when the
// generator fails (never silently weaker bytes).
Error RandomBytes(std::span<uint8_t> out);
Result<std::string> RandomBytes(size_t n);
// A uniformly random uint32 from the same generator, for names (not keys);
// falls back to std::random_device only if the generator fails.
uint32_t RandomUint32();

// Equality in time independent of where the bytes differ (lengths may leak).
bool ConstantTimeEqual(std::string_view a, std::string_view b);

}  // namespace base

#endif  // TESSARINE_BASE_CRYPTO_H_
