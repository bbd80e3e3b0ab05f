// Lower-case errno texts, independent of the locale.
#ifndef TESSARINE_BASE_ERRNO_TEXT_H_
#define TESSARINE_BASE_ERRNO_TEXT_H_

#include <string>

namespace base {

// The text of an errno value as this program prints it: the English system
// text with a lower-case first letter ("no such file or directory"), from a
// compiled table so LC_MESSAGES never changes it. Numbers outside the table
// (and 0) give "errno N".
std::string ErrnoText(int errno_value);

}  // namespace base

#endif  // TESSARINE_BASE_ERRNO_TEXT_H_
