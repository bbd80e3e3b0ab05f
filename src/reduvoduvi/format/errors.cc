/*
 * Defines the codecs' fixed error values and the helper that adds a detail to one while keeping it
 * as the cause.
 */
#include "reduvoduvi/format/errors.h"

#include <string>

namespace reduvoduvi::format {

// A namespace-scope constexpr has internal linkage by default; the extern declarations in the
// included header are what make these visible to other sources.
constexpr base::Sentinel kErrInvalidMagic{"reduvoduvi format: invalid magic"};
constexpr base::Sentinel kErrUnsupportedVersion{
    "reduvoduvi format: unsupported version"};
constexpr base::Sentinel kErrTruncatedInput{
    "reduvoduvi format: truncated input"};
constexpr base::Sentinel kErrInvalidSection{
    "reduvoduvi format: invalid section"};
constexpr base::Sentinel kErrInvalidCount{"reduvoduvi format: invalid count"};
constexpr base::Sentinel kErrInvalidPadding{
    "reduvoduvi format: invalid padding"};
constexpr base::Sentinel kErrInvalidCanonical{
    "reduvoduvi format: invalid canonical value"};

base::Error WithDetail(const base::Error& fixed, std::string_view detail) {
  std::string m = fixed.Message();
  m += ": ";
  m += detail;
  return base::WithCause(std::move(m), fixed);
}

}  // namespace reduvoduvi::format
