// Argon2id, version 0x13, with the lanes of each slice filled on threads of
// their own. The repository key derivation runs it once per process that
// unlocks a repository, so its speed is the fixed cost of every encrypted
// command; the output is the same as any other Argon2id of the same
// parameters (tested against libargon2).
#ifndef TESSARINE_EXTRAS_ARGON2_ARGON2_H_
#define TESSARINE_EXTRAS_ARGON2_ARGON2_H_

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace argon2 {

struct Params {
  uint32_t passes = 1;
  uint32_t memory_kib = 65536;
  uint32_t lanes = 4;
};

// Why a derivation was refused; kOk when `out` holds the tag.
enum class Status {
  kOk,
  kOutputTooShort,   // under 4 bytes
  kSaltTooShort,     // under 8 bytes
  kPassesTooFew,     // 0
  kLanesOutOfRange,  // 0 or 2^24 and more
  kMemoryTooLittle,  // under 8 KiB a lane
  kOutOfMemory,
};

// Text for a refusal, in the words of the reference library.
std::string_view StatusText(Status s);

// The tag of `password` with `salt` (and the optional secret and associated
// data) into all of `out`. The working memory is wiped before it is freed.
Status Argon2id(const Params& p, std::span<const uint8_t> password,
                std::span<const uint8_t> salt, std::span<uint8_t> out,
                std::span<const uint8_t> secret = {},
                std::span<const uint8_t> associated = {});

// BLAKE2b of `in` with a digest of `out.size()` bytes (1 to 64), no key;
// exposed for its known-answer test.
void Blake2b(std::span<const uint8_t> in, std::span<uint8_t> out);

}  // namespace argon2

#endif  // TESSARINE_EXTRAS_ARGON2_ARGON2_H_
