// SHA-256 in plain C++: base::Sha256 and base::Sha256Hasher (crypto.h) use
// it for small inputs. The first OpenSSL digest of a process initialises
// the library (its configuration file, providers and method tables), which
// costs a short command such as a query more than all of its digests (the
// search policy's identity, page cursors, index descriptors); large inputs
// keep OpenSSL, whose processor-specific code is several times faster.
#ifndef TESSARINE_BASE_SHA256_H_
#define TESSARINE_BASE_SHA256_H_

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace base {

// The same digest as base::Sha256 (crypto.h), computed without OpenSSL.
std::array<uint8_t, 32> PlainSha256(std::string_view data);

// Turns the processor's SHA extensions on (where present) or off for the
// blocks hashed after it, and answers whether they were on; for tests of
// both routes.
bool SetSha256ExtensionsForTesting(bool on);

// The streaming form of PlainSha256.
class PlainSha256Hasher {
 public:
  PlainSha256Hasher() { Reset(); }
  void Update(std::string_view data);
  // Ends the digest; Reset() before the next one.
  std::array<uint8_t, 32> Finish();
  void Reset();

 private:
  void Block(const uint8_t* p);

  std::array<uint32_t, 8> state_;
  std::array<uint8_t, 64> buf_;
  size_t buffered_ = 0;
  uint64_t total_ = 0;
};

}  // namespace base

#endif  // TESSARINE_BASE_SHA256_H_
