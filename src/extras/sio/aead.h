// The AEAD primitives under the package stream: AES-GCM and
// ChaCha20-Poly1305 from OpenSSL's EVP interface, and HChaCha20, which
// OpenSSL does not expose.
#ifndef TESSARINE_EXTRAS_SIO_AEAD_H_
#define TESSARINE_EXTRAS_SIO_AEAD_H_

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "base/error.h"

namespace sio {

inline constexpr size_t kAeadNonceSize = 12;
inline constexpr size_t kAeadTagSize = 16;

// HChaCha20 of a 32-byte key and a 16-byte input: 32 output bytes.
std::array<uint8_t, 32> HChaCha20(std::span<const uint8_t, 32> key,
                                  std::span<const uint8_t, 16> input);

// One AEAD under one key. An Aead keeps OpenSSL cipher contexts, so one
// object serves one thread at a time; Clone() gives an independent one.
class Aead {
 public:
  // suite 0: AES-GCM (32-byte key: AES-256, 16-byte key: AES-128);
  // suite 1: ChaCha20-Poly1305 (a 16-byte key is first widened to 32 bytes
  // by HChaCha20 of the key padded with zeros and the input 0..0 00000001).
  static base::Result<std::unique_ptr<Aead>> New(uint8_t suite,
                                                 std::span<const uint8_t> key);
  ~Aead();
  Aead(const Aead&) = delete;
  Aead& operator=(const Aead&) = delete;

  base::Result<std::unique_ptr<Aead>> Clone() const;

  // Seals `plain` into `out`: ciphertext followed by the 16-byte tag, so
  // out.size() must be plain.size() + 16. out may start at plain's first
  // byte (sealing in place).
  base::Error Seal(std::span<const uint8_t, kAeadNonceSize> nonce,
                   std::span<const uint8_t> aad, std::span<const uint8_t> plain,
                   std::span<uint8_t> out);
  // Opens `sealed` (ciphertext and tag) into `out` of sealed.size() - 16
  // bytes; out may start at sealed's first byte. False when the tag does not
  // verify (or sealed is shorter than a tag); out then holds no plaintext
  // that a caller may use.
  bool Open(std::span<const uint8_t, kAeadNonceSize> nonce,
            std::span<const uint8_t> aad, std::span<const uint8_t> sealed,
            std::span<uint8_t> out);

  struct Ctx;  // an OpenSSL cipher context (defined in aead.cc)

 private:
  Aead(uint8_t suite, std::vector<uint8_t> key);
  uint8_t suite_;
  std::vector<uint8_t> key_;  // as handed to OpenSSL (after widening)
  std::unique_ptr<Ctx> enc_;
  std::unique_ptr<Ctx> dec_;
};

// True when the processor has both AES and carry-less multiplication
// instructions; then AES-GCM comes first in the default suite order.
bool HasHardwareAES();

// Fills `out` from the system's secure random source.
base::Error SecureRandom(std::span<uint8_t> out);

}  // namespace sio

#endif  // TESSARINE_EXTRAS_SIO_AEAD_H_
