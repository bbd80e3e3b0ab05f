// Number and boolean parsing/formatting with Go's grammar and texts.
//
// Scanners never use the locale, never skip blanks and never accept what the
// grammar refuses; only the cleaned digits are converted.
#ifndef TESSARINE_BASE_STRCONV_H_
#define TESSARINE_BASE_STRCONV_H_

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace base {

inline constexpr Sentinel kErrSyntax{"invalid syntax"};
inline constexpr Sentinel kErrRange{"value out of range"};

// `strconv.<func>: parsing "<num>": <err>` where num is %q-quoted and err is
// kErrSyntax, kErrRange or a base/bit-size error.
class NumError final : public ErrorRep {
 public:
  NumError(std::string func, std::string num, Error err)
      : func_(std::move(func)), num_(std::move(num)), err_(std::move(err)) {}
  std::string Message() const override;
  std::vector<Error> Unwrap() const override { return {err_}; }
  const std::string& func() const { return func_; }
  const std::string& num() const { return num_; }
  const Error& err() const { return err_; }

 private:
  std::string func_, num_;
  Error err_;
};

// base 0 reads prefixes 0x/0o/0b (either case), a leading 0 as octal, and
// '_' between digits or after a prefix; bases 2..36 take plain digits of
// either case. bit_size 0 means 64.
Result<uint64_t> ParseUint(std::string_view s, int base, int bit_size);
// As ParseUint with an optional leading '+' or '-'.
Result<int64_t> ParseInt(std::string_view s, int base, int bit_size);
// Optional sign, decimal digits, 64-bit range; errors name "strconv.Atoi".
Result<int64_t> Atoi(std::string_view s);
// 1 t T TRUE true True / 0 f F FALSE false False.
Result<bool> ParseBool(std::string_view s);
// Decimal, hexadecimal with a p exponent, '_' between digits, inf/infinity/
// nan in any case, with a sign. bit_size 32 rounds to float. Overflow fails
// with kErrRange;
// underflow gives 0 without error.
Result<double> ParseFloat(std::string_view s, int bit_size);

// Lower-case digits in base 2..36.
std::string FormatUint(uint64_t v, int base = 10);
std::string FormatInt(int64_t v, int base = 10);
inline std::string Itoa(int64_t v) { return FormatInt(v, 10); }
// FormatBool lives in base/gofmt.h.
// fmt 'e', 'E', 'f', 'g', 'G' with prec -1 for the shortest text that reads
// back exactly (bit_size 64 or 32): 'g' -1 of 1e6 is "1e+06", of 0.5 "0.5".
std::string FormatFloat(double v, char fmt, int prec, int bit_size);

// A double to uint64 without undefined behaviour: truncates toward zero,
// clamps to [0, 2^64-1]; NaN and ±Inf give no value (false).
bool DoubleToUint64(double v, uint64_t* out);

}  // namespace base

#endif  // TESSARINE_BASE_STRCONV_H_
