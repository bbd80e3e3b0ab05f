#include "reduvoduvi/format/errors.h"

#include <string>

namespace reduvoduvi::format {

const base::Error kErrInvalidMagic =
    base::NewError("reduvoduvi format: invalid magic");
const base::Error kErrUnsupportedVersion =
    base::NewError("reduvoduvi format: unsupported version");
const base::Error kErrTruncatedInput =
    base::NewError("reduvoduvi format: truncated input");
const base::Error kErrInvalidSection =
    base::NewError("reduvoduvi format: invalid section");
const base::Error kErrInvalidCount =
    base::NewError("reduvoduvi format: invalid count");
const base::Error kErrInvalidPadding =
    base::NewError("reduvoduvi format: invalid padding");
const base::Error kErrInvalidCanonical =
    base::NewError("reduvoduvi format: invalid canonical value");

base::Error WithDetail(const base::Error& fixed, std::string_view detail) {
  std::string m = fixed.Message();
  m += ": ";
  m += detail;
  return base::WithCause(std::move(m), fixed);
}

}  // namespace reduvoduvi::format
