/*
 * Reimplements the parts of Go's time package that deal with instants, durations and their text
 * forms. A Time is seconds since the Unix epoch, nanoseconds kept in the range 0 to 999999999, and
 * a zone offset that affects displayed fields but not the instant. Construction from outside
 * values funnels through Unix, which restores the nanosecond range that comparison, Add and
 * fraction printing rely on. For output, FieldsOf shifts by the offset and splits the result into
 * calendar fields, which the formatters append piece by piece. The parsers consume a shrinking
 * view of the input and return either a value or an Error quoting the whole original text.
 */
#include "base/gotime.h"

#include <time.h>

#include <cstdint>
#include <limits>

namespace base {
namespace {

constexpr int64_t kNsPerSec = 1'000'000'000;
constexpr int64_t kSecPerDay = 86400;

// Rounds towards minus infinity where C++ division rounds towards zero. FloorDiv(-1, 86400) is -1,
// which puts the second before the epoch in the previous day instead of in day 0. The divisor must
// not be zero.
int64_t FloorDiv(int64_t a, int64_t b) {
  int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

// Days since 1970-01-01 of a proleptic Gregorian date (H. Hinnant's
// algorithm); valid far beyond any year a Time can hold.
int64_t DaysFromCivil(int64_t y, int64_t m, int64_t d) {
  // Years are counted from March here, so January and February belong to the year before and the
  // leap day comes last, where it shifts no other month.
  y -= m <= 2;
  // The calendar repeats every 400 years, or 146097 days. Flooring keeps yoe within 0 to 399 for
  // negative years too.
  const int64_t era = FloorDiv(y, 400);
  const int64_t yoe = y - era * 400;
  // Month lengths from March on follow a pattern of 153 days per five months, which this formula
  // reproduces: 1 March gives 0 and 1 January gives (153 * 10 + 2) / 5 = 306.
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // The last constant moves day 0 from 1 March of year 0 to 1970-01-01. For that date era is 4 and
  // doe is 135080, and 584388 + 135080 - 719468 is 0.
  return era * 146097 + doe - 719468;
}

struct Civil {
  int64_t year;
  int month, day;
};

// The inverse of DaysFromCivil; the two must keep the same March-based year and the same day
// shift.
Civil CivilFromDays(int64_t z) {
  z += 719468;
  const int64_t era = FloorDiv(z, 146097);
  const int64_t doe = z - era * 146097;
  // Takes out the leap days passed so far in the era, so that dividing by 365 gives the exact year
  // of the era, even on the era's last day.
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t y = yoe + era * 400;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  const int d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  // mp counts months from March, so 10 and 11 are January and February; those two get the year
  // added back on the next line.
  const int m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  return {y + (m <= 2), m, d};
}

bool IsLeap(int64_t y) { return y % 4 == 0 && (y % 100 != 0 || y % 400 == 0); }

// The month must be 1 to 12, since it indexes the table directly; ParseRFC3339 checks it before
// calling.
int DaysIn(int month, int64_t year) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30,
                                  31, 31, 30, 31, 30, 31};
  if (month == 2 && IsLeap(year)) return 29;
  return kDays[month - 1];
}

constexpr const char* kMonthNames[] = {
    "January", "February", "March",     "April",   "May",      "June",
    "July",    "August",   "September", "October", "November", "December"};
constexpr const char* kDayNames[] = {"Sunday",    "Monday",   "Tuesday",
                                     "Wednesday", "Thursday", "Friday",
                                     "Saturday"};

// Go's appendInt: the decimal of x, zero-padded to `width` digits (the sign
// does not count).
void AppendInt(std::string& out, int64_t x, int width) {
  // The magnitude is taken in unsigned arithmetic because negating the smallest int64_t would
  // overflow. With width 2, -5 gives -05.
  uint64_t u = static_cast<uint64_t>(x);
  if (x < 0) {
    out.push_back('-');
    u = 0 - u;
  }
  char buf[24];
  int n = 0;
  // Digits are produced lowest first and copied out backwards below. The do loop makes zero yield
  // one digit.
  do {
    buf[n++] = static_cast<char>('0' + u % 10);
    u /= 10;
  } while (u != 0);
  for (int i = n; i < width; ++i) out.push_back('0');
  while (n > 0) out.push_back(buf[--n]);
}

// ".123" style fraction: `digits` digits, trailing zeros (and the dot) trimmed
// when `trim`.
void AppendFrac(std::string& out, int32_t nsec, int digits, bool trim,
                char sep = '.') {
  // Nine digits are laid out with leading zeros and then cut to the requested count, so precision
  // is lost by truncation. For 120000000, nine trimmed digits give .12 and three untrimmed give
  // .120. More than nine digits would read past the buffer.
  char buf[9];
  uint32_t v = static_cast<uint32_t>(nsec);
  for (int i = 8; i >= 0; --i) {
    buf[i] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
  int n = digits;
  if (trim) {
    while (n > 0 && buf[n - 1] == '0') --n;
    // A whole second leaves no separator behind either.
    if (n == 0) return;
  }
  out.push_back(sep);
  out.append(buf, static_cast<size_t>(n));
}

}  // namespace

// The quoting used inside time error messages. It works on bytes rather than runes, so é appears
// as \xc3\xa9, and a newline as \x0a instead of a short escape.
std::string TimeQuote(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  for (char ch : s) {
    // Without the unsigned conversion a byte above 0x7f could be negative, and the shift below
    // would index outside kHex.
    auto c = static_cast<unsigned char>(ch);
    if (c >= 0x80 || c < 0x20) {
      out += "\\x";
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
    } else {
      if (c == '"' || c == '\\') out.push_back('\\');
      out.push_back(ch);
    }
  }
  out.push_back('"');
  return out;
}

// ---- durations
// ----------------------------------------------------------------

namespace {

// Writes the fraction of v (prec digits) with trailing zeros omitted, into
// buf ending at w; returns the new w and v without those digits.
int FmtFrac(char* buf, int w, uint64_t& v, int prec) {
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    int digit = static_cast<int>(v % 10);
    // Digits arrive from the right, so print stays off through the trailing zeros and latches on
    // at the first other digit. With v = 1500000000 and prec 9 this writes .5 and leaves v at 1.
    print = print || digit != 0;
    if (print) buf[--w] = static_cast<char>('0' + digit);
    v /= 10;
  }
  if (print) buf[--w] = '.';
  return w;
}

int FmtInt(char* buf, int w, uint64_t v) {
  // The loop below writes nothing for zero, so that digit needs its own case.
  if (v == 0) {
    buf[--w] = '0';
    return w;
  }
  while (v > 0) {
    buf[--w] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
  return w;
}

}  // namespace

// Fills the buffer from its end towards the front: unit letter, fraction, then whole digits,
// smallest unit first. The longest result, -2562047h47m16.854775808s, takes 25 of the 32 bytes.
std::string FormatDuration(Duration d) {
  char buf[32];
  int w = sizeof buf;
  int64_t n = d.count();
  uint64_t u = static_cast<uint64_t>(n);
  bool neg = n < 0;
  if (neg) u = 0 - u;
  // Below a second the unit shrinks to keep a non-zero leading digit, so 1500 ns prints as 1.5µs
  // rather than as a fraction of a second.
  if (u < static_cast<uint64_t>(kNsPerSec)) {
    int prec = 0;
    buf[--w] = 's';
    // Reserves the byte before the s for the unit's prefix letter, or for the digit of a plain 0s.
    --w;
    if (u == 0) {
      buf[w] = '0';
      return std::string(buf + w, sizeof buf - w);
    } else if (u < 1000) {
      prec = 0;
      buf[w] = 'n';
    } else if (u < 1000000) {
      prec = 3;
      --w;  // U+00B5 MICRO SIGN, two bytes
      buf[w] = '\xc2';
      buf[w + 1] = '\xb5';
    } else {
      prec = 6;
      buf[w] = 'm';
    }
    w = FmtFrac(buf, w, u, prec);
    w = FmtInt(buf, w, u);
  } else {
    buf[--w] = 's';
    // FmtFrac strips the fraction from u by reference, leaving whole seconds for the steps that
    // follow. For 3661.5 s, u goes 3661, 61, 1 and the text becomes 1h1m1.5s.
    w = FmtFrac(buf, w, u, 9);
    w = FmtInt(buf, w, u % 60);
    u /= 60;
    // Smaller units are printed even when zero once a larger one is present, so an hour reads
    // 1h0m0s.
    if (u > 0) {
      buf[--w] = 'm';
      w = FmtInt(buf, w, u % 60);
      u /= 60;
      // Hours are the largest unit: days can differ in length.
      if (u > 0) {
        buf[--w] = 'h';
        w = FmtInt(buf, w, u);
      }
    }
  }
  if (neg) buf[--w] = '-';
  return std::string(buf + w, sizeof buf - w);
}

// Sums number and unit pairs, one per pass of the main loop, so 1h30m takes two passes. The total
// is built as an unsigned magnitude and the sign is applied at the end.
Result<Duration> ParseDuration(std::string_view s) {
  const std::string_view orig = s;
  auto invalid = [&] {
    return Fail(NewError("time: invalid duration " + TimeQuote(orig)));
  };
  // This is one more than the largest int64_t. Magnitudes may reach it because the most negative
  // duration needs it; positive results are cut off one lower at the end.
  constexpr uint64_t kLimit = uint64_t{1} << 63;
  uint64_t d = 0;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // Zero, with or without a sign, is the one number accepted without a unit.
  if (s == "0") return Duration(0);
  if (s.empty()) return invalid();
  while (!s.empty()) {
    uint64_t v = 0, f = 0;
    double scale = 1;
    if (!(s[0] == '.' || (s[0] >= '0' && s[0] <= '9'))) return invalid();
    // Integer part; more than 2^63 is an overflow.
    size_t i = 0;
    for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
      // Tested before the multiplication, so that v * 10 plus a digit cannot wrap around and slip
      // past the check after it.
      if (v > kLimit / 10) return invalid();
      v = v * 10 + static_cast<uint64_t>(s[i] - '0');
      if (v > kLimit) return invalid();
    }
    bool pre = i != 0;
    s.remove_prefix(i);
    bool post = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      // Fraction: stops gaining precision on overflow, never fails.
      bool overflow = false;
      size_t j = 0;
      for (; j < s.size() && s[j] >= '0' && s[j] <= '9'; ++j) {
        // Digits beyond the precision are still stepped over, so the unit after them is found.
        if (overflow) continue;
        if (f > (kLimit - 1) / 10) {
          overflow = true;
          continue;
        }
        uint64_t y = f * 10 + static_cast<uint64_t>(s[j] - '0');
        if (y > kLimit) {
          overflow = true;
          continue;
        }
        f = y;
        // scale grows together with f, so f / scale is the fraction: .25 gives 25 and 100.
        scale *= 10;
      }
      // A number needs digits on at least one side of the dot: 1.s and .5s pass.
      post = j != 0;
      s.remove_prefix(j);
    }
    if (!pre && !post) return invalid();  // ".s", "-.s"
    // The unit runs up to the next digit or dot. A sign in the middle therefore becomes part of
    // it: 1h-30m fails with the unknown unit h-.
    size_t k = 0;
    while (k < s.size() && s[k] != '.' && !(s[k] >= '0' && s[k] <= '9')) ++k;
    if (k == 0) {
      return Fail(
          NewError("time: missing unit in duration " + TimeQuote(orig)));
    }
    std::string_view u = s.substr(0, k);
    s.remove_prefix(k);
    uint64_t unit = 0;
    // Microseconds have three spellings: us, the micro sign U+00B5 and the Greek letter mu U+03BC.
    if (u == "ns")
      unit = 1;
    else if (u == "us" || u == "\xc2\xb5s" || u == "\xce\xbcs")
      unit = 1000;
    else if (u == "ms")
      unit = 1000000;
    else if (u == "s")
      unit = kNsPerSec;
    else if (u == "m")
      unit = 60 * kNsPerSec;
    else if (u == "h")
      unit = 3600 * kNsPerSec;
    else {
      return Fail(NewError("time: unknown unit " + TimeQuote(u) +
                           " in duration " + TimeQuote(orig)));
    }
    // Dividing the limit avoids the overflow that multiplying first could cause.
    if (v > kLimit / unit) return invalid();
    v *= unit;
    // For 1.5h, v is 3.6e12 and f is 5 with scale 10, which adds 5 * 3.6e11 = 1.8e12 ns. Anything
    // below a nanosecond is cut off, so 0.5ns is 0.
    if (f > 0) {
      // A double is exact enough here: at most 3.6e12 ns per hour.
      v += static_cast<uint64_t>(static_cast<double>(f) *
                                 (static_cast<double>(unit) / scale));
      if (v > kLimit) return invalid();
    }
    d += v;
    if (d > kLimit) return invalid();
  }
  // Negating while still unsigned lets the magnitude 2^63 become the smallest int64_t without
  // signed overflow.
  if (neg) return Duration(static_cast<int64_t>(0 - d));
  if (d > kLimit - 1) return invalid();
  return Duration(static_cast<int64_t>(d));
}

// ---- Time -------------------------------------------------------------------

Time Time::Unix(int64_t sec, int64_t nsec) {
  // Accepts nanoseconds of either sign and carries whole seconds over. Unix(5, -1) leaves the
  // division with nsec -1, then borrows a second and ends as 4 s and 999999999 ns. The result has
  // offset 0.
  if (nsec < 0 || nsec >= kNsPerSec) {
    int64_t n = nsec / kNsPerSec;
    sec += n;
    nsec -= n * kNsPerSec;
    if (nsec < 0) {
      nsec += kNsPerSec;
      --sec;
    }
  }
  return Time(sec, static_cast<int32_t>(nsec), 0);
}

// Quotient and remainder are both negative or zero before the epoch, and Unix does the borrowing:
// -1 ms passes 0 and -1000000, giving -1 s and 999000000 ns.
Time Time::UnixMilli(int64_t ms) {
  return Unix(ms / 1000, (ms % 1000) * 1000000);
}

Time Time::UnixNano(int64_t ns) { return Unix(ns / kNsPerSec, ns % kNsPerSec); }

Time Time::FromTimespec(const struct timespec& ts) {
  return Unix(ts.tv_sec, ts.tv_nsec);
}

Time Time::Date(int64_t year, int month, int day, int hour, int min, int sec,
                int64_t nsec, int offset_seconds) {
  // Normalise month first (it moves the year), then the clock; day overflow
  // is absorbed by counting days.
  int64_t m = static_cast<int64_t>(month) - 1;
  // The year must be moved while m still holds the full month count. Month 13 gives m = 12 and one
  // extra year; month 0 gives m = -1, which becomes December of the year before.
  year += FloorDiv(m, 12);
  m -= FloorDiv(m, 12) * 12;
  // Counting from the first of the month lets any day number work: day 0 is the last day of the
  // previous month.
  int64_t days =
      DaysFromCivil(year, m + 1, 1) + (static_cast<int64_t>(day) - 1);
  // The arguments are wall-clock time in the given zone, so the offset is subtracted to reach UTC:
  // 10:00 with 7200 is stored as 08:00.
  int64_t s = days * kSecPerDay + static_cast<int64_t>(hour) * 3600 +
              static_cast<int64_t>(min) * 60 + sec - offset_seconds;
  Time t = Unix(s, nsec);
  // Unix returns offset 0, so the zone has to be attached afterwards.
  t.offset_ = offset_seconds;
  return t;
}

Time Time::Now() {
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  return FromTimespec(ts).Local();
}

Time Time::NowUTC() {
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  return FromTimespec(ts);
}

int64_t Time::UnixNanos() const {
  // Go multiplies in int64 and lets it wrap; do the same without UB.
  uint64_t v = static_cast<uint64_t>(sec_) * static_cast<uint64_t>(kNsPerSec) +
               static_cast<uint64_t>(nsec_);
  return static_cast<int64_t>(v);
}

// Because nsec_ is not negative, dropping its low digits rounds towards the past, also before the
// epoch. The sum wraps like the one in UnixNanos.
int64_t Time::UnixMillis() const {
  uint64_t v = static_cast<uint64_t>(sec_) * 1000u +
               static_cast<uint64_t>(nsec_ / 1000000);
  return static_cast<int64_t>(v);
}

int64_t Time::UnixMicros() const {
  uint64_t v = static_cast<uint64_t>(sec_) * 1000000u +
               static_cast<uint64_t>(nsec_ / 1000);
  return static_cast<int64_t>(v);
}

// Same instant, different display; no field other than the offset changes.
Time Time::In(int offset_seconds) const {
  return Time(sec_, nsec_, offset_seconds);
}

// Uses the offset in force at this instant, daylight saving included. It is stored as a plain
// number, so a later Add across a clock change keeps the old offset. If the conversion fails, the
// time is returned as it was.
Time Time::Local() const {
  time_t tt = static_cast<time_t>(sec_);
  struct tm tm;
  if (localtime_r(&tt, &tm) == nullptr) return *this;
  return In(static_cast<int>(tm.tm_gmtoff));
}

Time Time::Add(Duration d) const {
  int64_t n = d.count();
  int64_t sec = sec_ + n / kNsPerSec;
  // The remainder has the sign of n, so the sum lies above -1e9 and below 2e9, and a single carry
  // or borrow restores the range.
  int64_t nsec = nsec_ + n % kNsPerSec;
  if (nsec >= kNsPerSec) {
    ++sec;
    nsec -= kNsPerSec;
  } else if (nsec < 0) {
    --sec;
    nsec += kNsPerSec;
  }
  return Time(sec, static_cast<int32_t>(nsec), offset_);
}

Duration Time::Sub(const Time& u) const {
  // The product with 1e9 needs more than 64 bits for times about 292 years apart or more. Such
  // differences are clamped to the nearest Duration limit rather than wrapped.
  __int128 d =
      static_cast<__int128>(sec_ - u.sec_) * kNsPerSec + (nsec_ - u.nsec_);
  if (d > std::numeric_limits<int64_t>::max()) {
    return Duration(std::numeric_limits<int64_t>::max());
  }
  if (d < std::numeric_limits<int64_t>::min()) {
    return Duration(std::numeric_limits<int64_t>::min());
  }
  return Duration(static_cast<int64_t>(d));
}

// Rounds down to a multiple of d counted from kZeroSec, not from the Unix epoch. The offset plays
// no part, so truncating to 24 hours need not land on local midnight. A zero or negative d leaves
// the time unchanged.
Time Time::Truncate(Duration d) const {
  if (d.count() <= 0) return *this;
  __int128 total = static_cast<__int128>(sec_ - kZeroSec) * kNsPerSec + nsec_;
  __int128 r = total % d.count();
  // Makes the remainder non-negative for times before kZeroSec, so those are also moved back and
  // not forward.
  if (r < 0) r += d.count();
  return Add(Duration(-static_cast<int64_t>(r)));
}

// Comparing seconds first is enough because nsec_ stays below one second. Offsets are ignored: the
// same instant in two zones compares as 0.
int Time::Compare(const Time& u) const {
  if (sec_ != u.sec_) return sec_ < u.sec_ ? -1 : 1;
  if (nsec_ != u.nsec_) return nsec_ < u.nsec_ ? -1 : 1;
  return 0;
}

namespace {

// weekday runs from 0 for Sunday, matching kDayNames, and yday starts at 1. month starts at 1, so
// name lookups subtract one.
struct Fields {
  int64_t year;
  int month, day, hour, min, sec, weekday, yday;
};

Fields FieldsOf(int64_t sec, int32_t offset) {
  int64_t local = sec + offset;
  // Flooring keeps the second of the day in 0 to 86399: local -1 gives day -1 and 86399, which is
  // 23:59:59 on 1969-12-31.
  int64_t days = FloorDiv(local, kSecPerDay);
  int64_t sod = local - days * kSecPerDay;
  Civil c = CivilFromDays(days);
  int64_t wd = (days + 4) % 7;  // 1970-01-01 was a Thursday
  // The remainder is negative for early days: day -5 gives -1, corrected to 6, a Saturday.
  if (wd < 0) wd += 7;
  int yday = static_cast<int>(days - DaysFromCivil(c.year, 1, 1) + 1);
  return {c.year,
          c.month,
          c.day,
          static_cast<int>(sod / 3600),
          static_cast<int>(sod / 60 % 60),
          static_cast<int>(sod % 60),
          static_cast<int>(wd),
          yday};
}

}  // namespace

// The accessors redo the full calendar split on each call, so code that needs several fields
// should call FieldsOf once, as the formatters do.
int64_t Time::Year() const { return FieldsOf(sec_, offset_).year; }
int Time::Month() const { return FieldsOf(sec_, offset_).month; }
int Time::Day() const { return FieldsOf(sec_, offset_).day; }
int Time::Hour() const { return FieldsOf(sec_, offset_).hour; }
int Time::Minute() const { return FieldsOf(sec_, offset_).min; }
int Time::Second() const { return FieldsOf(sec_, offset_).sec; }
int Time::Weekday() const { return FieldsOf(sec_, offset_).weekday; }
int Time::YearDay() const { return FieldsOf(sec_, offset_).yday; }

namespace {

void AppendDateTime(std::string& out, const Fields& f, char sep) {
  // Four digits is a minimum: longer years print in full, and a negative year gets a leading
  // minus.
  AppendInt(out, f.year, 4);
  out.push_back('-');
  AppendInt(out, f.month, 2);
  out.push_back('-');
  AppendInt(out, f.day, 2);
  out.push_back(sep);
  AppendInt(out, f.hour, 2);
  out.push_back(':');
  AppendInt(out, f.min, 2);
  out.push_back(':');
  AppendInt(out, f.sec, 2);
}

void AppendRFC3339Zone(std::string& out, int32_t offset) {
  if (offset == 0) {
    out.push_back('Z');
    return;
  }
  // An offset of 30 seconds gets past the Z case and prints as +00:00. An offset of -19800 gives
  // -330 minutes and prints as -05:30.
  int zone = offset / 60;  // seconds of the offset are dropped
  if (zone < 0) {
    out.push_back('-');
    zone = -zone;
  } else {
    out.push_back('+');
  }
  AppendInt(out, zone / 60, 2);
  out.push_back(':');
  AppendInt(out, zone % 60, 2);
}

// -0700 style, with an optional colon (Go's stdNumTZ family: the sign comes
// from the whole minutes, so -30s prints +0000).
void AppendNumZone(std::string& out, int32_t offset, bool colon,
                   bool hours_only = false, bool seconds = false) {
  int zone = offset / 60;
  int abs_off = offset;
  if (zone < 0) {
    out.push_back('-');
    zone = -zone;
    abs_off = -abs_off;
  } else {
    out.push_back('+');
  }
  AppendInt(out, zone / 60, 2);
  if (hours_only) return;
  if (colon) out.push_back(':');
  AppendInt(out, zone % 60, 2);
  if (seconds) {
    if (colon) out.push_back(':');
    AppendInt(out, abs_off % 60, 2);
  }
}

}  // namespace

std::string Time::FormatRFC3339Nano() const {
  std::string out;
  // Room for a four-digit year, nine fraction digits and a numeric zone, which avoids regrowing
  // the string.
  out.reserve(35);
  AppendDateTime(out, FieldsOf(sec_, offset_), 'T');
  AppendFrac(out, nsec_, 9, true);
  AppendRFC3339Zone(out, offset_);
  return out;
}

std::string Time::FormatRFC3339() const {
  std::string out;
  out.reserve(25);
  AppendDateTime(out, FieldsOf(sec_, offset_), 'T');
  AppendRFC3339Zone(out, offset_);
  return out;
}

std::string Time::FormatDateTime() const {
  std::string out;
  AppendDateTime(out, FieldsOf(sec_, offset_), ' ');
  return out;
}

std::string Time::FormatHTTP() const {
  // HTTP dates are in GMT, so the stored offset is deliberately bypassed. The names are fixed
  // English text, independent of the locale.
  Fields f = FieldsOf(sec_, 0);
  std::string out;
  out.append(kDayNames[f.weekday], 3);
  out += ", ";
  AppendInt(out, f.day, 2);
  out.push_back(' ');
  out.append(kMonthNames[f.month - 1], 3);
  out.push_back(' ');
  AppendInt(out, f.year, 4);
  out.push_back(' ');
  AppendInt(out, f.hour, 2);
  out.push_back(':');
  AppendInt(out, f.min, 2);
  out.push_back(':');
  AppendInt(out, f.sec, 2);
  out += " GMT";
  return out;
}

// Walks the layout once. A case that recognises an element appends its value, advances i and uses
// continue; a case that does not match breaks out to the shared tail, which copies one character
// literally.
std::string Time::Format(std::string_view layout) const {
  const Fields f = FieldsOf(sec_, offset_);
  std::string out;
  auto starts = [&](size_t i, std::string_view w) {
    return layout.substr(i, w.size()) == w;
  };
  size_t i = 0;
  while (i < layout.size()) {
    char c = layout[i];
    // Elements are recognised as Go's nextStdChunk does, longest first.
    switch (c) {
      case 'J':
        if (starts(i, "January")) {
          out += kMonthNames[f.month - 1];
          i += 7;
          continue;
        }
        if (starts(i, "Jan")) {
          out.append(kMonthNames[f.month - 1], 3);
          i += 3;
          continue;
        }
        break;
      case 'M':
        if (starts(i, "Monday")) {
          out += kDayNames[f.weekday];
          i += 6;
          continue;
        }
        if (starts(i, "Mon")) {
          out.append(kDayNames[f.weekday], 3);
          i += 3;
          continue;
        }
        // A Time stores an offset but no zone abbreviation, so any zone other than UTC prints as a
        // number, such as +0200.
        if (starts(i, "MST")) {
          if (offset_ == 0)
            out += "UTC";
          else
            AppendNumZone(out, offset_, false);
          i += 3;
          continue;
        }
        break;
      case '0':
        if (i + 1 < layout.size() && layout[i + 1] >= '1' &&
            layout[i + 1] <= '6') {
          switch (layout[i + 1]) {
            case '1':
              AppendInt(out, f.month, 2);
              break;
            case '2':
              AppendInt(out, f.day, 2);
              break;
            case '3':
              // On the 12-hour clock both hour 0 and hour 12 show as 12.
              AppendInt(out, f.hour % 12 == 0 ? 12 : f.hour % 12, 2);
              break;
            case '4':
              AppendInt(out, f.min, 2);
              break;
            case '5':
              AppendInt(out, f.sec, 2);
              break;
            case '6':
              // The double modulo keeps the two digits non-negative for negative years: -1 gives
              // 99.
              AppendInt(out, ((f.year % 100) + 100) % 100, 2);
              break;
          }
          i += 2;
          continue;
        }
        if (starts(i, "002")) {
          AppendInt(out, f.yday, 3);
          i += 3;
          continue;
        }
        break;
      case '1':
        // Must be tested before the lone 1, which would print the month and leave the 5 to print
        // the seconds.
        if (starts(i, "15")) {
          AppendInt(out, f.hour, 2);
          i += 2;
          continue;
        }
        AppendInt(out, f.month, 0);
        ++i;
        continue;
      case '2':
        if (starts(i, "2006")) {
          AppendInt(out, f.year, 4);
          i += 4;
          continue;
        }
        AppendInt(out, f.day, 0);
        ++i;
        continue;
      case '_':
        if (starts(i, "_2006")) {  // a literal '_' then the year, as Go
          out.push_back('_');
          AppendInt(out, f.year, 4);
          i += 5;
          continue;
        }
        if (starts(i, "__2")) {
          // Pads the day of the year with spaces to three columns, where the 002 element pads with
          // zeros.
          if (f.yday < 100) out.push_back(' ');
          if (f.yday < 10) out.push_back(' ');
          AppendInt(out, f.yday, 0);
          i += 3;
          continue;
        }
        if (starts(i, "_2")) {
          if (f.day < 10) out.push_back(' ');
          AppendInt(out, f.day, 0);
          i += 2;
          continue;
        }
        break;
      case '3':
        AppendInt(out, f.hour % 12 == 0 ? 12 : f.hour % 12, 0);
        ++i;
        continue;
      case '4':
        AppendInt(out, f.min, 0);
        ++i;
        continue;
      case '5':
        AppendInt(out, f.sec, 0);
        ++i;
        continue;
      case 'P':
        if (starts(i, "PM")) {
          out += f.hour >= 12 ? "PM" : "AM";
          i += 2;
          continue;
        }
        break;
      case 'p':
        if (starts(i, "pm")) {
          out += f.hour >= 12 ? "pm" : "am";
          i += 2;
          continue;
        }
        break;
      case '-':
        // The short form -07 is a prefix of the colon forms, so it must be tried last; otherwise
        // :00 would be left over and copied as text.
        if (starts(i, "-07:00:00")) {
          AppendNumZone(out, offset_, true, false, true);
          i += 9;
          continue;
        }
        if (starts(i, "-0700")) {
          AppendNumZone(out, offset_, false);
          i += 5;
          continue;
        }
        if (starts(i, "-07:00")) {
          AppendNumZone(out, offset_, true);
          i += 6;
          continue;
        }
        if (starts(i, "-07")) {
          AppendNumZone(out, offset_, false, true);
          i += 3;
          continue;
        }
        break;
      case 'Z': {
        // Order matters as in the case above. These forms print a bare Z at offset 0 and the
        // numeric zone otherwise.
        std::string_view forms[] = {"Z07:00:00", "Z0700", "Z07:00", "Z07"};
        bool matched = false;
        for (std::string_view z : forms) {
          if (!starts(i, z)) continue;
          if (offset_ == 0)
            out.push_back('Z');
          else
            AppendNumZone(out, offset_, z.find(':') != z.npos, z == "Z07",
                          z == "Z07:00:00");
          i += z.size();
          matched = true;
          break;
        }
        if (matched) continue;
        break;
      }
      case '.':
      case ',':
        // ".000" keeps zeros, ".999" trims them; only directly after a
        // digit run of the reference time is it a fraction in Go, but a run
        // of 0s or 9s after '.' is what layouts use in practice.
        if (i + 1 < layout.size() &&
            (layout[i + 1] == '0' || layout[i + 1] == '9')) {
          char d = layout[i + 1];
          size_t j = i + 1;
          while (j < layout.size() && layout[j] == d) ++j;
          // A digit after the run means this is not a fraction, so the separator is copied as it
          // stands.
          bool digit_follows =
              j < layout.size() && layout[j] >= '0' && layout[j] <= '9';
          if (!digit_follows) {
            int n = static_cast<int>(j - i - 1);
            // AppendFrac has nine digits to give, so longer runs are capped while the whole run is
            // still consumed.
            if (n > 9) n = 9;
            AppendFrac(out, nsec_, n, d == '9', c);
            i = j;
            continue;
          }
        }
        break;
      default:
        break;
    }
    out.push_back(c);
    ++i;
  }
  return out;
}

std::string Time::String() const {
  // The zone appears twice, first as a number and then as a name. Without a stored name the number
  // is repeated, giving +0200 +0200, while offset 0 gives +0000 UTC.
  std::string out = Format("2006-01-02 15:04:05.999999999 -0700 ");
  if (offset_ == 0)
    out += "UTC";
  else
    AppendNumZone(out, offset_, false);
  return out;
}

// ---- RFC 3339 parsing
// --------------------------------------------------------

namespace {

constexpr std::string_view kRFC3339 = "2006-01-02T15:04:05Z07:00";

// layout_elem names the layout part being matched, and value_elem is the unread input at that
// point, so the message shows where parsing stopped.
Error ParseErr(std::string_view value, std::string_view layout_elem,
               std::string_view value_elem) {
  return NewError("parsing time " + TimeQuote(value) + " as " +
                  TimeQuote(kRFC3339) + ": cannot parse " +
                  TimeQuote(value_elem) + " as " + TimeQuote(layout_elem));
}

Error RangeErr(std::string_view value, std::string_view what) {
  return NewError("parsing time " + TimeQuote(value) + ": " +
                  std::string(what) + " out of range");
}

// Returns false past the end, so callers can probe positions without checking the length first.
bool IsDigitAt(std::string_view s, size_t i) {
  return i < s.size() && s[i] >= '0' && s[i] <= '9';
}

// Go's getnum: one or two digits; `fixed` demands two.
bool GetNum(std::string_view& s, bool fixed, int& out) {
  // On failure neither s nor out is changed; on success the digits are removed from s. A lone
  // digit is accepted when fixed is false.
  if (!IsDigitAt(s, 0)) return false;
  if (!IsDigitAt(s, 1)) {
    if (fixed) return false;
    out = s[0] - '0';
    s.remove_prefix(1);
    return true;
  }
  out = (s[0] - '0') * 10 + (s[1] - '0');
  s.remove_prefix(2);
  return true;
}

}  // namespace

Result<Time> ParseRFC3339(std::string_view s) {
  // Follows Go's layout-driven parser element by element, so the accepted
  // forms and the error texts are its own.
  const std::string_view all = s;
  // v is the part not yet read and shrinks as elements match, while all keeps the full text for
  // error messages.
  std::string_view v = s;
  auto literal = [&](char c) -> bool {
    if (v.empty() || v[0] != c) return false;
    v.remove_prefix(1);
    return true;
  };
  int64_t year = 0;
  int month = 0, day = 0, hour = 0, min = 0, sec = 0;
  int64_t nsec = 0;

  // 2006
  if (v.size() < 4 || !IsDigitAt(v, 0)) return Fail(ParseErr(all, "2006", v));
  for (int i = 0; i < 4; ++i) {
    if (!IsDigitAt(v, static_cast<size_t>(i)))
      return Fail(ParseErr(all, "2006", v));
    year = year * 10 + (v[static_cast<size_t>(i)] - '0');
  }
  v.remove_prefix(4);
  if (!literal('-')) return Fail(ParseErr(all, "-", v));
  {  // 01
    std::string_view hold = v;
    if (!GetNum(v, true, month)) return Fail(ParseErr(all, "01", hold));
    // The month has to be in range before DaysIn uses it as an index at the end.
    if (month <= 0 || month > 12) return Fail(RangeErr(all, "month"));
  }
  if (!literal('-')) return Fail(ParseErr(all, "-", v));
  {  // 02
    std::string_view hold = v;
    if (!GetNum(v, true, day)) return Fail(ParseErr(all, "02", hold));
  }
  if (!literal('T')) return Fail(ParseErr(all, "T", v));
  {  // 15
    std::string_view hold = v;
    // The hour alone may have one digit, so T1:00:00 is accepted; the other two-digit fields
    // insist on both.
    if (!GetNum(v, false, hour)) return Fail(ParseErr(all, "15", hold));
    if (hour >= 24) return Fail(RangeErr(all, "hour"));
  }
  if (!literal(':')) return Fail(ParseErr(all, ":", v));
  {  // 04
    std::string_view hold = v;
    if (!GetNum(v, true, min)) return Fail(ParseErr(all, "04", hold));
    if (min >= 60) return Fail(RangeErr(all, "minute"));
  }
  if (!literal(':')) return Fail(ParseErr(all, ":", v));
  {  // 05, then an optional fraction the layout does not name
    std::string_view hold = v;
    if (!GetNum(v, true, sec)) return Fail(ParseErr(all, "05", hold));
    if (sec >= 60) return Fail(RangeErr(all, "second"));
    // A separator without a digit after it is left in place and then fails as a bad zone.
    if (v.size() >= 2 && (v[0] == '.' || v[0] == ',') && IsDigitAt(v, 1)) {
      size_t n = 2;
      while (IsDigitAt(v, n)) ++n;
      // n counts the separator plus the digits. For .5 it is 2, so digits is 1, nsec becomes 5 and
      // eight multiplications by ten make it 500000000. Digits past the ninth are consumed but do
      // not count.
      size_t digits = std::min<size_t>(n, 10) - 1;  // at most 9 count
      for (size_t i = 1; i <= digits; ++i) nsec = nsec * 10 + (v[i] - '0');
      for (size_t i = digits; i < 9; ++i) nsec *= 10;
      v.remove_prefix(n);
    }
  }
  // Z07:00
  int offset = 0;
  {
    std::string_view hold = v;
    if (!v.empty() && v[0] == 'Z') {
      v.remove_prefix(1);
    } else {
      // A numeric zone takes six characters: sign, two digits, colon, two digits. The length test
      // comes first so that v[3] exists.
      if (v.size() < 6 || v[3] != ':')
        return Fail(ParseErr(all, "Z07:00", hold));
      std::string_view hh = v.substr(1, 2), mm = v.substr(4, 2);
      char sign = v[0];
      int hr = 0, mi = 0;
      if (!GetNum(hh, true, hr) || !GetNum(mm, true, mi)) {
        return Fail(ParseErr(all, "Z07:00", hold));
      }
      v.remove_prefix(6);
      // Go checks the ranges before the sign, with > (24:00 is allowed).
      if (hr > 24) return Fail(RangeErr(all, "time zone offset hour"));
      if (mi > 60) return Fail(RangeErr(all, "time zone offset minute"));
      if (sign != '+' && sign != '-')
        return Fail(ParseErr(all, "Z07:00", hold));
      // The offset is in seconds east of UTC: +05:30 gives 330 minutes, or 19800, and a minus sign
      // negates it.
      offset = (hr * 60 + mi) * 60;
      if (sign == '-') offset = -offset;
    }
  }
  // Comes before the day check, so input with both faults reports the extra text.
  if (!v.empty()) {
    return Fail(NewError("parsing time " + TimeQuote(all) +
                         ": extra text: " + TimeQuote(v)));
  }
  // The day can be judged only once year and month are known. Without this check Date would
  // quietly roll 30 February over into March.
  if (day < 1 || day > DaysIn(month, year)) return Fail(RangeErr(all, "day"));
  return Time::Date(year, month, day, hour, min, sec, nsec, offset);
}

}  // namespace base
