/*
 * Builds an identifier from a prefix, a time in nanoseconds and random bytes; the time point
 * overload converts its argument and calls the integer one.
 */
#include "reduvoduvi/repo/id.h"

#include <array>

#include "base/crypto.h"
#include "reduvoduvi/format/ids.h"

namespace reduvoduvi::repo {

base::Result<std::string> NewID(std::string_view prefix, int64_t unix_nano) {
  // 16 bytes become 32 hex digits, which keep ids with equal prefix and time apart.
  std::array<uint8_t, 16> r{};
  if (auto err = base::RandomBytes(r)) return base::Fail(err);
  std::string out(prefix);
  out += '-';
  out += std::to_string(unix_nano);
  out += '-';
  out += format::HexBytes(r);
  return out;
}

base::Result<std::string> NewID(std::string_view prefix,
                                std::chrono::system_clock::time_point t) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
      t.time_since_epoch());
  return NewID(prefix, static_cast<int64_t>(ns.count()));
}

}  // namespace reduvoduvi::repo
