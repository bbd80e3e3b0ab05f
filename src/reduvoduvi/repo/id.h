// Text identifiers of revisions and control records: "<prefix>-<unix
// nanoseconds>-<32 lowercase hex digits of fresh randomness>", for instance
// "rev-1700000000000000000-0f3a...". Prefixes in use: "rev", "lease",
// "prepare", "rpin", "barrier", "gcmark".
#ifndef TESSARINE_REDUVODUVI_REPO_ID_H_
#define TESSARINE_REDUVODUVI_REPO_ID_H_

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace reduvoduvi::repo {

// Fails only when the cryptographic random source fails (its error).
base::Result<std::string> NewID(std::string_view prefix, int64_t unix_nano);
base::Result<std::string> NewID(std::string_view prefix,
                                std::chrono::system_clock::time_point t);

}  // namespace reduvoduvi::repo

#endif  // TESSARINE_REDUVODUVI_REPO_ID_H_
