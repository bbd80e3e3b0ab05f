// Go time and duration conventions: RFC 3339 with nanoseconds, duration text
// ("1m30s", "2µs"), ParseDuration with Go's error texts.
//
// A Time is an instant (Unix seconds + nanoseconds) plus the UTC offset it is
// shown in. Decoding keeps the offset and encoding reproduces it; comparisons
// use the instant only. The default value is Go's zero time,
// 0001-01-01T00:00:00Z (not the Unix epoch).
#ifndef TESSARINE_BASE_GOTIME_H_
#define TESSARINE_BASE_GOTIME_H_

#include <chrono>
#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

struct timespec;

namespace base {

// A signed count of nanoseconds (Go's time.Duration). Use std::chrono
// arithmetic; duration_cast truncates toward zero as Go's Milliseconds() does.
using Duration = std::chrono::nanoseconds;

// "0s", "1ns", "1.5µs" (U+00B5), "100ms", "1.5s", "1m30s", "1h0m0s",
// "-1.5s", "2562047h47m16.854775807s".
std::string FormatDuration(Duration d);

// Go's time.ParseDuration: [-+]?([0-9]*(\.[0-9]*)?unit)+ with units
// ns us µs μs ms s m h; "0", "+0", "-0" need no unit. Errors are Go's texts:
// `time: invalid duration "soon"`, `time: missing unit in duration "5"`,
// `time: unknown unit "x" in duration "1x"`.
Result<Duration> ParseDuration(std::string_view s);

// The quoting used inside Go's time error texts (not %q): each byte >= 0x80
// or < 0x20 becomes \xNN, `"` and `\` get a backslash.
std::string TimeQuote(std::string_view s);

class Time {
 public:
  // Go's zero time, 0001-01-01T00:00:00Z.
  Time() = default;

  // The instant sec + nsec after the Unix epoch, shown in UTC. nsec may be
  // outside [0, 1e9); it is normalised.
  static Time Unix(int64_t sec, int64_t nsec = 0);
  static Time UnixMilli(int64_t ms);
  static Time UnixNano(int64_t ns);
  static Time FromTimespec(const struct timespec& ts);
  // A civil date and time read in the zone `offset_seconds` east of UTC.
  // Out-of-range fields are normalised (month 13 -> January next year).
  static Time Date(int64_t year, int month, int day, int hour, int min, int sec,
                   int64_t nsec, int offset_seconds = 0);
  // The current time in the local offset / in UTC.
  static Time Now();
  static Time NowUTC();

  bool IsZero() const { return sec_ == kZeroSec && nsec_ == 0; }

  // Unix seconds, floored: 1969-12-31T23:59:59.5Z -> -1.
  int64_t UnixSeconds() const { return sec_; }
  // Unix nanoseconds with Go's wrap-around outside ~1678-2262 (the zero time
  // gives -6795364578871345152). Treat "unset" explicitly instead.
  int64_t UnixNanos() const;
  int64_t UnixMillis() const;
  int64_t UnixMicros() const;
  // Nanoseconds within the second, [0, 999999999].
  int32_t Nanosecond() const { return nsec_; }
  // Seconds east of UTC of the offset this time is shown in.
  int32_t Offset() const { return offset_; }

  // The same instant shown in UTC / at another offset.
  Time UTC() const { return In(0); }
  Time In(int offset_seconds) const;
  // The same instant shown in the machine's local offset for that instant.
  Time Local() const;

  Time Add(Duration d) const;
  // t - u, saturated to the Duration range as Go does.
  Duration Sub(const Time& u) const;
  Time Truncate(Duration d) const;  // towards the zero time, like Go

  bool Before(const Time& u) const { return Compare(u) < 0; }
  bool After(const Time& u) const { return Compare(u) > 0; }
  // Same instant (offsets may differ).
  bool Equal(const Time& u) const { return Compare(u) == 0; }
  int Compare(const Time& u) const;

  // Civil fields in the time's own offset.
  int64_t Year() const;
  int Month() const;  // 1-12
  int Day() const;    // 1-31
  int Hour() const;
  int Minute() const;
  int Second() const;
  int Weekday() const;  // 0 = Sunday
  int YearDay() const;  // 1-366

  // 2024-05-01T10:00:00.12Z / ...000000001-07:00: fraction trimmed of zeros,
  // no dot when zero, Z whenever the offset is 0, offset seconds dropped.
  std::string FormatRFC3339Nano() const;
  // The seconds-only layout: the fraction is truncated.
  std::string FormatRFC3339() const;
  // "2006-01-02 15:04:05" in the time's own offset.
  std::string FormatDateTime() const;
  // HTTP date, always UTC: "Wed, 01 May 2024 10:00:00 GMT".
  std::string FormatHTTP() const;
  // Go's Format with a reference-time layout ("2006-01-02", "Jan _2 15:04",
  // "15:04:05.000000", "Z07:00", "MST" ...). Zone names are not known: "MST"
  // prints "UTC" at offset 0 and the numeric offset ("+0200") otherwise.
  std::string Format(std::string_view layout) const;
  // Time.String(): "2024-05-01 10:00:00.12 +0000 UTC"; other offsets
  // "+0200 +0200". Messages use a layout instead.
  std::string String() const;

  // Representation access for encoders (seconds since the Unix epoch).
  static constexpr int64_t kZeroSec = -62135596800;  // 0001-01-01T00:00:00Z

 private:
  Time(int64_t sec, int32_t nsec, int32_t offset)
      : sec_(sec), nsec_(nsec), offset_(offset) {}
  int64_t sec_ = kZeroSec;
  int32_t nsec_ = 0;
  int32_t offset_ = 0;
};

// Parses RFC 3339 as Go's time.Parse(time.RFC3339, s) does: uppercase T and
// Z only, offset ±hh:mm, an optional fraction after '.' or ',' (digits beyond
// 9 truncated), the offset kept. Errors are Go's texts, e.g.
// `parsing time "2024-05-01t10:00:00z" as "2006-01-02T15:04:05Z07:00":
// cannot parse "t10:00:00z" as "T"`, `parsing time "...": hour out of range`.
Result<Time> ParseRFC3339(std::string_view s);

}  // namespace base

#endif  // TESSARINE_BASE_GOTIME_H_
