/*
 * Converts text to integers, booleans and doubles, and numbers back to text. The integer parsers
 * share ParseUintImpl, with ParseIntImpl adding the sign and the signed limits. ParseFloat works
 * in two stages: ScanFloat checks the grammar and builds a cleaned body, then ConvertFloat has
 * std::from_chars convert it and puts the sign back. FormatFloat goes the other way, with
 * SciDigits reducing a value to digits and a point position that FmtE or FmtF lay out. Parse
 * failures are NumError values that quote the caller's text, and no state is kept between calls.
 */
#include "base/strconv.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <system_error>

#include "base/gofmt.h"
#include "base/strings.h"

namespace base {
namespace {

// Copies both views into strings, so the error can outlive the parsed text.
Error NumErr(std::string_view fn, std::string_view num, Error err) {
  return Error(std::make_shared<NumError>(std::string(fn), std::string(num),
                                          std::move(err)));
}

// '_' only between digits, or right after a base prefix.
bool UnderscoreOK(std::string_view s) {
  // saw is the class of the last character: '^' at the start, '0' for a digit or base prefix, '_'
  // for an underscore, '!' for anything else. An underscore needs '0' before it and must not be
  // followed by '!', so "1__0", "_1" and "1_.5" are refused.
  char saw = '^';
  size_t i = 0;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  bool hex = false;
  if (s.size() >= 2 && s[0] == '0' &&
      (ToLowerASCII(s[1]) == 'b' || ToLowerASCII(s[1]) == 'o' ||
       ToLowerASCII(s[1]) == 'x')) {
    i = 2;
    // Counting the prefix as a digit is what lets "0x_1f" pass.
    saw = '0';
    hex = ToLowerASCII(s[1]) == 'x';
  }
  for (; i < s.size(); ++i) {
    char c = s[i];
    if ((c >= '0' && c <= '9') ||
        (hex && ToLowerASCII(c) >= 'a' && ToLowerASCII(c) <= 'f')) {
      saw = '0';
      continue;
    }
    if (c == '_') {
      if (saw != '0') return false;
      saw = '_';
      continue;
    }
    if (saw == '_') return false;
    saw = '!';
  }
  // Refuses a trailing underscore, which no later character has had a chance to reject.
  return saw != '_';
}

// ParseUint's body; errors name `fn` and quote `whole`.
Result<uint64_t> ParseUintImpl(std::string_view s, int base, int bit_size,
                               std::string_view fn, bool* range) {
  *range = false;
  if (s.empty()) return Fail(NumErr(fn, s, kErrSyntax));
  const bool base0 = base == 0;
  const std::string_view s0 = s;
  if (base == 0) {
    base = 10;
    if (s[0] == '0') {
      // A prefix counts only with something after it. A bare "0x" falls to the octal branch below,
      // where 'x' is too large a digit and gives a syntax error.
      if (s.size() >= 3 && ToLowerASCII(s[1]) == 'b') {
        base = 2;
        s.remove_prefix(2);
      } else if (s.size() >= 3 && ToLowerASCII(s[1]) == 'o') {
        base = 8;
        s.remove_prefix(2);
      } else if (s.size() >= 3 && ToLowerASCII(s[1]) == 'x') {
        base = 16;
        s.remove_prefix(2);
      } else {
        base = 8;
        // For "0" alone this leaves nothing to loop over, and n stays 0, the right answer.
        s.remove_prefix(1);
      }
    }
  } else if (base < 2 || base > 36) {
    return Fail(
        NumErr(fn, s0, NewError("invalid base " + std::to_string(base))));
  }
  if (bit_size == 0) {
    bit_size = 64;
  } else if (bit_size < 0 || bit_size > 64) {
    return Fail(NumErr(
        fn, s0, NewError("invalid bit size " + std::to_string(bit_size))));
  }
  // The smallest n whose product with base no longer fits 64 bits. For base 10 it is
  // 1844674407370955162, and ten times that is 18446744073709551620, just above 2^64 - 1.
  const uint64_t cutoff = std::numeric_limits<uint64_t>::max() / base + 1;
  // 64 is handled apart because shifting a 64-bit value by 64 is undefined. A bit_size of 8 gives
  // 255.
  const uint64_t max_val =
      bit_size == 64 ? ~uint64_t{0} : (uint64_t{1} << bit_size) - 1;
  bool underscores = false;
  uint64_t n = 0;
  for (char c : s) {
    int d;
    // With an explicit base an underscore drops through to the syntax error.
    if (c == '_' && base0) {
      underscores = true;
      continue;
    } else if (c >= '0' && c <= '9') {
      d = c - '0';
    } else if (ToLowerASCII(c) >= 'a' && ToLowerASCII(c) <= 'z') {
      d = ToLowerASCII(c) - 'a' + 10;
    } else {
      return Fail(NumErr(fn, s0, kErrSyntax));
    }
    if (d >= base) return Fail(NumErr(fn, s0, kErrSyntax));
    // The first digit that overflows ends the parse, so a bad character after it is not reached
    // and the error is kErrRange, not kErrSyntax.
    if (n >= cutoff) {
      *range = true;
      return Fail(NumErr(fn, s0, kErrRange));
    }
    n *= base;
    uint64_t n1 = n + d;
    // n1 < n catches the sum wrapping: 18446744073709551610 + 6 becomes 0. The second test applies
    // the narrower limit of bit_size.
    if (n1 < n || n1 > max_val) {
      *range = true;
      return Fail(NumErr(fn, s0, kErrRange));
    }
    n = n1;
  }
  // Checks s0 rather than s, because the base prefix has been cut from s and decides where an
  // underscore may stand.
  if (underscores && !UnderscoreOK(s0)) return Fail(NumErr(fn, s0, kErrSyntax));
  return n;
}

Result<int64_t> ParseIntImpl(std::string_view s, int base, int bit_size,
                             std::string_view fn) {
  if (s.empty()) return Fail(NumErr(fn, s, kErrSyntax));
  const std::string_view s0 = s;
  bool neg = false;
  if (s[0] == '+') {
    s.remove_prefix(1);
  } else if (s[0] == '-') {
    neg = true;
    s.remove_prefix(1);
  }
  bool range = false;
  Result<uint64_t> un = ParseUintImpl(s, base, bit_size, fn, &range);
  if (!un && !range) {
    // Wraps the inner cause again so that the message quotes the text with its sign. A failure
    // without the range flag is always a NumError made by ParseUintImpl, so ne can be used
    // directly.
    const NumError* ne = As<NumError>(un.error());
    return Fail(NumErr(fn, s0, ne->err()));
  }
  // Comes after ParseUintImpl has refused sizes outside 0 to 64; the shift below depends on that.
  if (bit_size == 0) bit_size = 64;
  const uint64_t cutoff = uint64_t{1} << (bit_size - 1);
  if (range) return Fail(NumErr(fn, s0, kErrRange));
  // The negative side reaches one further: with bit_size 8 the cutoff is 128, so "128" is refused
  // and "-128" accepted.
  if (!neg && *un >= cutoff) return Fail(NumErr(fn, s0, kErrRange));
  if (neg && *un > cutoff) return Fail(NumErr(fn, s0, kErrRange));
  // Negate in unsigned arithmetic: -2^63 has no positive counterpart.
  return neg ? static_cast<int64_t>(~*un + 1) : static_cast<int64_t>(*un);
}

}  // namespace

std::string NumError::Message() const {
  return "strconv." + func_ + ": parsing " + Quote(num_) + ": " +
         err_.Message();
}

Result<uint64_t> ParseUint(std::string_view s, int base, int bit_size) {
  bool range;
  return ParseUintImpl(s, base, bit_size, "ParseUint", &range);
}

Result<int64_t> ParseInt(std::string_view s, int base, int bit_size) {
  return ParseIntImpl(s, base, bit_size, "ParseInt");
}

Result<int64_t> Atoi(std::string_view s) {
  // The explicit base 10 turns off prefixes and underscores: "010" is 10, while "0x10" and "1_000"
  // are syntax errors.
  return ParseIntImpl(s, 10, 64, "Atoi");
}

Result<bool> ParseBool(std::string_view s) {
  if (s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" ||
      s == "True") {
    return true;
  }
  if (s == "0" || s == "f" || s == "F" || s == "FALSE" || s == "false" ||
      s == "False") {
    return false;
  }
  return Fail(NumErr("ParseBool", s, kErrSyntax));
}

// ---- ParseFloat ----

namespace {

// Folds only s, so prefix must be given in lower case.
size_t CommonPrefixLenIgnoreCase(std::string_view s, std::string_view prefix) {
  size_t n = std::min(s.size(), prefix.size());
  for (size_t i = 0; i < n; ++i) {
    if (ToLowerASCII(s[i]) != prefix[i]) return i;
  }
  return n;
}

struct Scanned {
  // Stays false on each early return of ScanFloat; dp and end are set only once the text is
  // accepted.
  bool ok = false;
  bool neg = false;
  bool hex = false;
  bool has_digits_nonzero = false;
  int64_t dp = 0;    // decimal point position (in bits for hex)
  size_t end = 0;    // bytes consumed
  std::string body;  // digits, '.', exponent: without sign, prefix, '_'
};

// Go's float grammar; the cleaned body is converted separately.
Scanned ScanFloat(std::string_view s) {
  Scanned r;
  size_t i = 0;
  bool underscores = false;
  if (i >= s.size()) return r;
  if (s[i] == '+') {
    ++i;
  } else if (s[i] == '-') {
    r.neg = true;
    ++i;
  }
  int base = 10;
  char exp_char = 'e';
  // Asks for at least one character after "0x", else the 'x' is left over and the caller refuses
  // the text.
  if (i + 2 < s.size() && s[i] == '0' && ToLowerASCII(s[i + 1]) == 'x') {
    base = 16;
    i += 2;
    exp_char = 'p';
    r.hex = true;
  }
  bool sawdot = false, sawdigits = false;
  int64_t nd = 0, dp = 0;
  for (; i < s.size(); ++i) {
    char c = s[i];
    if (c == '_') {
      underscores = true;
      continue;
    }
    if (c == '.') {
      if (sawdot) break;
      sawdot = true;
      dp = nd;
      r.body.push_back('.');
      continue;
    }
    bool digit =
        (c >= '0' && c <= '9') ||
        (base == 16 && ToLowerASCII(c) >= 'a' && ToLowerASCII(c) <= 'f');
    if (!digit) break;
    sawdigits = true;
    r.body.push_back(c);
    // Leading zeros are not significant; after the point each moves dp down. "0.05" ends with nd 1
    // and dp -1, that is 0.5 * 10^-1. Decrements made before the point are discarded when dp is
    // set from nd.
    if (c == '0' && nd == 0) {
      --dp;
      continue;
    }
    ++nd;
    r.has_digits_nonzero = true;
  }
  if (!sawdigits) return r;
  if (!sawdot) dp = nd;
  // A hexadecimal digit is four bits, and the 'p' exponent added later counts powers of two.
  if (base == 16) dp *= 4;
  if (i < s.size() && ToLowerASCII(s[i]) == exp_char) {
    ++i;
    if (i >= s.size()) return r;
    int esign = 1;
    std::string ebody;
    if (s[i] == '+') {
      ++i;
    } else if (s[i] == '-') {
      ++i;
      esign = -1;
      ebody.push_back('-');
    }
    // The exponent must begin with a digit, so "1e_5" is refused here, while "1e1_0" goes on to
    // the underscore check.
    if (i >= s.size() || s[i] < '0' || s[i] > '9') return r;
    int64_t e = 0;
    for (; i < s.size() && ((s[i] >= '0' && s[i] <= '9') || s[i] == '_'); ++i) {
      if (s[i] == '_') {
        underscores = true;
        continue;
      }
      // Stops growing once it reaches five digits, so e is at most 99999 and cannot overflow
      // however long the exponent is.
      if (e < 10000) e = e * 10 + (s[i] - '0');
    }
    dp += e * esign;
    // The capped exponent keeps huge inputs from reaching the converter.
    r.body += exp_char;
    r.body += ebody + std::to_string(e);
  } else if (base == 16) {
    return r;  // hexadecimal needs a 'p' exponent
  }
  if (underscores && !UnderscoreOK(s.substr(0, i))) return r;
  r.dp = dp;
  // May be short of the input's end; ParseFloat compares it with the size to refuse trailing text
  // such as "1.5x".
  r.end = i;
  r.ok = true;
  return r;
}

template <typename F>
Result<double> ConvertFloat(std::string_view s, const Scanned& sc) {
  F v{};
  auto fmt = sc.hex ? std::chars_format::hex : std::chars_format::general;
  const char* b = sc.body.data();
  const char* e = b + sc.body.size();
  // Parsing straight into F rounds once. Reading a double and narrowing it to float could round
  // twice and give a different result.
  auto [ptr, ec] = std::from_chars(b, e, v, fmt);
  double d;
  if (ec == std::errc::result_out_of_range) {
    // from_chars reports overflow and underflow with the same code, so the scanned magnitude tells
    // them apart: "1e400" has dp 401 and fails, "1e-400" has dp -399 and becomes 0.
    if (sc.has_digits_nonzero && sc.dp > 0) {
      d = sc.neg ? -HUGE_VAL : HUGE_VAL;
      (void)d;
      return Fail(NumErr("ParseFloat", s, kErrRange));
    }
    d = 0;  // underflow is not an error
  } else if (ec != std::errc() || ptr != e) {
    return Fail(NumErr("ParseFloat", s, kErrSyntax));
  } else {
    d = static_cast<double>(v);
  }
  // Negating also keeps the sign of zero, so "-0" gives -0.0.
  return sc.neg ? -d : d;
}

}  // namespace

Result<double> ParseFloat(std::string_view s, int bit_size) {
  if (!s.empty()) {
    // inf, infinity (either signed) and an unsigned nan, in any case.
    std::string_view t = s;
    bool neg = false;
    if (t[0] == '+' || t[0] == '-') {
      neg = t[0] == '-';
      t.remove_prefix(1);
    }
    if (!t.empty() && ToLowerASCII(t[0]) == 'i') {
      size_t n = CommonPrefixLenIgnoreCase(t, "infinity");
      // Only the whole words pass: "infi" matches four letters, goes on to ScanFloat and is
      // refused there.
      if ((n == 3 || n == 8) && n == t.size()) {
        return neg ? -HUGE_VAL : HUGE_VAL;
      }
    } else if (t.size() == s.size() && !t.empty() &&
               ToLowerASCII(t[0]) == 'n' && t.size() == 3 &&
               CommonPrefixLenIgnoreCase(t, "nan") == 3) {
      return std::numeric_limits<double>::quiet_NaN();
    }
  }
  Scanned sc = ScanFloat(s);
  if (!sc.ok || sc.end != s.size()) {
    return Fail(NumErr("ParseFloat", s, kErrSyntax));
  }
  if (bit_size == 32) return ConvertFloat<float>(s, sc);
  return ConvertFloat<double>(s, sc);
}

// ---- formatting ----

std::string FormatUint(uint64_t v, int base) {
  if (base < 2 || base > 36) base = 10;
  // Room for the longest case, 64 binary digits; the signed form below needs one more for '-'.
  char buf[65];
  auto r = std::to_chars(buf, buf + sizeof buf, v, base);
  return std::string(buf, r.ptr);
}

std::string FormatInt(int64_t v, int base) {
  if (base < 2 || base > 36) base = 10;
  char buf[66];
  auto r = std::to_chars(buf, buf + sizeof buf, v, base);
  return std::string(buf, r.ptr);
}

namespace {

// Decimal digits without leading/trailing zeros and the point position:
// value = 0.d1d2... * 10^dp.
struct Digits {
  // 1500 is held as "15" with dp 4. Zero is an empty string with dp 0, so code using g.d must
  // allow for no digits.
  std::string d;
  int dp = 0;
};

// From to_chars scientific output "d.ddde±x".
template <typename F>
Digits SciDigits(F v, int prec) {
  char buf[64];
  std::to_chars_result r =
      prec < 0 ? std::to_chars(buf, buf + sizeof buf, v,
                               std::chars_format::scientific)
               : std::to_chars(buf, buf + sizeof buf, v,
                               std::chars_format::scientific, prec);
  std::string_view t(buf, r.ptr - buf);
  // FormatFloatT has already written the sign.
  if (!t.empty() && t[0] == '-') t.remove_prefix(1);
  size_t epos = t.find('e');
  Digits out;
  for (char c : t.substr(0, epos)) {
    if (c != '.') out.d.push_back(c);
  }
  int exp = 0;
  std::string_view es = t.substr(epos + 1);
  bool eneg = es[0] == '-';
  // Starts past the sign because from_chars does not accept a leading '+' for integers.
  std::from_chars(es.data() + 1, es.data() + es.size(), exp);
  if (eneg) exp = -exp;
  while (!out.d.empty() && out.d.back() == '0') out.d.pop_back();
  out.dp = out.d.empty() ? 0 : exp + 1;
  return out;
}

void FmtE(std::string& out, const Digits& g, int prec, char fmt) {
  out.push_back(g.d.empty() ? '0' : g.d[0]);
  if (prec > 0) {
    out.push_back('.');
    int i = 1;
    // prec counts digits after the point, hence one more in total. SciDigits has stripped trailing
    // zeros, and the loop below puts them back: "15" with dp 4 and prec 3 gives "1.500e+03".
    int m = std::min(static_cast<int>(g.d.size()), prec + 1);
    if (i < m) {
      out.append(g.d, i, m - i);
      i = m;
    }
    for (; i <= prec; ++i) out.push_back('0');
  }
  out.push_back(fmt);
  int exp = g.d.empty() ? 0 : g.dp - 1;
  out.push_back(exp < 0 ? '-' : '+');
  if (exp < 0) exp = -exp;
  // The exponent has at least two digits.
  if (exp < 10) out.push_back('0');
  out += std::to_string(exp);
}

void FmtF(std::string& out, const Digits& g, int prec) {
  const int nd = static_cast<int>(g.d.size());
  if (g.dp > 0) {
    int m = std::min(nd, g.dp);
    out.append(g.d, 0, m);
    // Fills the places between the last digit and the point: "15" with dp 4 becomes "1500".
    for (; m < g.dp; ++m) out.push_back('0');
  } else {
    out.push_back('0');
  }
  if (prec > 0) {
    out.push_back('.');
    for (int i = 1; i <= prec; ++i) {
      // Index of the i-th decimal within g.d; outside it the digit is zero. For 0.05, with "5" and
      // dp -1, j runs -1, 0 and gives "05".
      int j = g.dp + i - 1;
      out.push_back(j >= 0 && j < nd ? g.d[j] : '0');
    }
  }
}

template <typename F>
std::string FormatFloatT(F v, char fmt, int prec) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  std::string out;
  // signbit, unlike v < 0, also catches negative zero.
  if (std::signbit(v)) out.push_back('-');
  const bool shortest = prec < 0;
  Digits g;
  switch (fmt) {
    case 'e':
    case 'E':
      g = SciDigits(v, shortest ? -1 : prec);
      // All digits but the first go after the point. The max covers zero, whose digit string is
      // empty.
      if (shortest) prec = std::max(static_cast<int>(g.d.size()) - 1, 0);
      FmtE(out, g, prec, fmt);
      return out;
    case 'f': {
      if (!shortest) {
        char buf[400];
        // The sign is already in out, so only the magnitude is formatted.
        auto r = std::to_chars(buf, buf + sizeof buf, std::fabs(v),
                               std::chars_format::fixed, prec);
        out.append(buf, r.ptr);
        return out;
      }
      g = SciDigits(v, -1);
      // Digits to the right of the point: "125" with dp 1 needs two, for 1.25.
      FmtF(out, g, std::max(static_cast<int>(g.d.size()) - g.dp, 0));
      return out;
    }
    default: {  // 'g', 'G'
      if (shortest) {
        g = SciDigits(v, -1);
      } else {
        if (prec == 0) prec = 1;
        // Here prec counts significant digits, while SciDigits takes the digits after the first.
        g = SciDigits(v, prec - 1);
      }
      const int nd = static_cast<int>(g.d.size());
      int eprec = prec;
      if (shortest) {
        prec = nd;
        // The shortest form turns to an exponent from 10^6 on: 100000 stays as it is and 1000000
        // becomes "1e+06".
        eprec = 6;
      } else if (eprec > nd && nd >= g.dp) {
        eprec = nd;
      }
      int exp = g.dp - 1;
      if (nd == 0) exp = 0;
      // On the small side 0.0001, with exp -4, is still written in full, and 0.00001 becomes
      // "1e-05".
      if (exp < -4 || exp >= eprec) {
        if (prec > nd) prec = nd;
        FmtE(out, g, prec - 1, fmt == 'G' ? 'E' : 'e');
        return out;
      }
      // Drops padding zeros: 12.5 at prec 10 has nd 3 and dp 2, so one decimal is written.
      if (prec > g.dp) prec = nd;
      FmtF(out, g, std::max(prec - g.dp, 0));
      return out;
    }
  }
}

}  // namespace

std::string FormatFloat(double v, char fmt, int prec, int bit_size) {
  // Narrows first so that the shortest digits are those that identify the float: 0.1 prints as
  // "0.1", not as the longer expansion of the float seen as a double.
  if (bit_size == 32) return FormatFloatT(static_cast<float>(v), fmt, prec);
  return FormatFloatT(v, fmt, prec);
}

bool DoubleToUint64(double v, uint64_t* out) {
  // Leaves *out untouched when it answers false. The upper bound tested below is 2^64 itself,
  // since 2^64 - 1 has no exact double; any smaller double fits the cast.
  if (std::isnan(v) || std::isinf(v)) return false;
  if (v <= 0) {
    *out = 0;
  } else if (v >= 18446744073709551616.0) {
    *out = std::numeric_limits<uint64_t>::max();
  } else {
    *out = static_cast<uint64_t>(v);
  }
  return true;
}

}  // namespace base
