// Fixed error values of the backup object codecs. Every decoder returns one
// of them, bare or wrapped with a detail ("<fixed text>: <detail>"); callers
// test for the fixed value through the wrapping with base::Is.
#ifndef TESSARINE_REDUVODUVI_FORMAT_ERRORS_H_
#define TESSARINE_REDUVODUVI_FORMAT_ERRORS_H_

#include <string_view>

#include "base/error.h"

namespace reduvoduvi::format {

extern const base::Sentinel
    kErrInvalidMagic;  // "reduvoduvi format: invalid magic"
extern const base::Sentinel
    kErrUnsupportedVersion;                      // "... unsupported version"
extern const base::Sentinel kErrTruncatedInput;  // "... truncated input"
extern const base::Sentinel kErrInvalidSection;  // "... invalid section"
extern const base::Sentinel kErrInvalidCount;    // "... invalid count"
extern const base::Sentinel kErrInvalidPadding;  // "... invalid padding"
extern const base::Sentinel
    kErrInvalidCanonical;  // "... invalid canonical value"

// "<fixed>: <detail>", recognisable as `fixed` through base::Is.
base::Error WithDetail(const base::Error& fixed, std::string_view detail);

}  // namespace reduvoduvi::format

#endif  // TESSARINE_REDUVODUVI_FORMAT_ERRORS_H_
