/*
 * Pins the time and duration code to exact literal results: text forms, error wording,
 * wrap-around, saturation and civil-date arithmetic. Many tests walk a local table of inputs and
 * wanted results, so a new case is usually one more row. Where a parser returns a Result, ASSERT
 * checks which side it holds before the loop reads the value or the error, since reading the wrong
 * side would be invalid. Fixed instants keep the results repeatable; the one test that reads the
 * clock and the machine's zone allows for elapsed time.
 */
#include "base/gotime.h"

#include <gtest/gtest.h>
#include <time.h>

#include <cstdint>
#include <limits>
#include <string>

namespace base {
namespace {

using std::chrono::hours;
using std::chrono::microseconds;
using std::chrono::milliseconds;
using std::chrono::minutes;
using std::chrono::nanoseconds;
using std::chrono::seconds;

// These are the ends of the nanosecond range, used both as inputs and as the values a difference
// saturates to. The negative end is one larger in magnitude, so it cannot be negated within
// int64_t.
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();

// Below one second a single unit is chosen and may carry a fraction; from one second up the text
// is split into h, m and s, and zero units after the first are kept. For example, 10825.001 s is 3
// * 3600 s plus 25.001 s, giving "3h0m25.001s". The kMin row needs its magnitude taken in unsigned
// arithmetic or an equivalent, because 9223372036854775808 does not fit in int64_t.
TEST(GoTime, DurationText) {
  struct Case {
    int64_t ns;
    const char* want;
  } cases[] = {
      {0, "0s"},
      {1, "1ns"},
      {800, "800ns"},
      {1500, "1.5\xc2\xb5s"},  // U+00B5, not U+03BC
      {2000, "2\xc2\xb5s"},
      {1500000, "1.5ms"},
      {100000000, "100ms"},
      {1500000000, "1.5s"},
      {90'000'000'000, "1m30s"},
      {1800'000'000'000, "30m0s"},
      {3600'000'000'000, "1h0m0s"},
      {86400'000'000'000, "24h0m0s"},
      {10825'001'000'000, "3h0m25.001s"},
      {-1500000000, "-1.5s"},
      {-1, "-1ns"},
      {kMax, "2562047h47m16.854775807s"},
      {kMin, "-2562047h47m16.854775808s"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatDuration(nanoseconds(c.ns)), c.want) << c.ns;
  }
}

// Terms add up, so "1h1m1s1ms1us1ns" is 3661 s plus 1001001 ns. A part below one nanosecond is
// dropped, which makes "1.5ns" equal 1. The most negative value must be accepted although its
// magnitude is one past kMax, so the limit depends on the sign. The very long fraction checks that
// excess digits are harmless instead of being reported as overflow.
TEST(GoTime, ParseDurationAccepts) {
  struct Case {
    const char* in;
    int64_t ns;
  } cases[] = {
      {"0", 0},
      {"+0", 0},
      {"-0", 0},
      {"0s", 0},
      {"1h30m", 5400'000'000'000},
      {".5s", 500000000},
      {"1.s", 1000000000},
      {"-1.5h", -5400'000'000'000},
      {"+5s", 5000000000},
      {"1.5ns", 1},
      {"100ms", 100000000},
      {"2us", 2000},
      {"2\xc2\xb5s", 2000},  // U+00B5
      {"2\xce\xbcs", 2000},  // U+03BC
      {"1h1m1s1ms1us1ns", 3661'001'001'001},
      {"9223372036854775807ns", kMax},
      {"-9223372036854775808ns", kMin},
      {"2562047h47m16.854775807s", kMax},
      {"0.000000001s", 1},
      {"1.0000000000000000000001h", 3600'000'000'000},  // long fraction
  };
  for (const auto& c : cases) {
    auto d = ParseDuration(c.in);
    // ASSERT leaves the test here on failure, before d is dereferenced below. The streamed error
    // text is evaluated only when the check fails, so error() is not called on a success.
    ASSERT_TRUE(d.has_value()) << c.in << ": " << d.error().Message();
    EXPECT_EQ(d->count(), c.ns) << c.in;
  }
}

// A unit runs up to the next digit or dot, which is why the blank in "1h 30m" is reported as part
// of the unit "h ". Overflow gives the same "invalid duration" text as bad syntax:
// "2562047h47m17s" is rejected because the largest duration ends in 16.854775807s. The non-ASCII
// and quote rows show that both the unit and the whole input pass through the time quoting.
TEST(GoTime, ParseDurationErrors) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"5", R"(time: missing unit in duration "5")"},
      {"", R"(time: invalid duration "")"},
      {"soon", R"(time: invalid duration "soon")"},
      {".s", R"(time: invalid duration ".s")"},
      {"-.s", R"(time: invalid duration "-.s")"},
      {"-", R"(time: invalid duration "-")"},
      {"1x", R"(time: unknown unit "x" in duration "1x")"},
      {"1h 30m", R"(time: unknown unit "h " in duration "1h 30m")"},
      {"1H", R"(time: unknown unit "H" in duration "1H")"},
      {"5\xc2\xb5", R"(time: unknown unit "\xc2\xb5" in duration "5\xc2\xb5")"},
      {"1\"s", R"(time: unknown unit "\"s" in duration "1\"s")"},
      {"3000000h", R"(time: invalid duration "3000000h")"},
      {"9223372036854775808ns",
       R"(time: invalid duration "9223372036854775808ns")"},
      {"99999999999999999999s",
       R"(time: invalid duration "99999999999999999999s")"},
      {"2562047h47m17s", R"(time: invalid duration "2562047h47m17s")"},
      {"1s ", R"(time: unknown unit "s " in duration "1s ")"},
  };
  for (const auto& c : cases) {
    auto d = ParseDuration(c.in);
    ASSERT_FALSE(d.has_value()) << c.in;
    EXPECT_EQ(d.error().Message(), c.want);
  }
}

// Byte 0x7f passes through unescaped, unlike 0x01 and the two UTF-8 bytes of the last letter. The
// wanted text is therefore joined from three literals: a raw one cannot spell 0x7f as an escape,
// so the middle one is ordinary. The doubled backslash straddles the first two pieces.
TEST(GoTime, TimeQuoteIsNotPercentQ) {
  EXPECT_EQ(TimeQuote("a\"b\\\x7f\x01\xc3\xa9"), R"("a\"b\)"
                                                 "\\\x7f"
                                                 R"(\x01\xc3\xa9")");
}

// Each row checks both layouts on one value, so the second must drop the fraction without
// rounding: 23:59:59.999999999 stays at 23:59:59. An offset of 5 h 45 min 30 s prints as +05:45,
// and year 10000 widens to five digits instead of being cut.
TEST(GoTime, FormatRFC3339) {
  struct Case {
    Time t;
    const char* nano;
    const char* secs;
  } cases[] = {
      {Time::Date(2024, 5, 1, 10, 0, 0, 120000000), "2024-05-01T10:00:00.12Z",
       "2024-05-01T10:00:00Z"},
      {Time::Date(2024, 5, 1, 10, 0, 0, 0), "2024-05-01T10:00:00Z",
       "2024-05-01T10:00:00Z"},
      {Time::Date(2024, 5, 1, 10, 0, 0, 1, -7 * 3600),
       "2024-05-01T10:00:00.000000001-07:00", "2024-05-01T10:00:00-07:00"},
      {Time::Date(2024, 5, 1, 10, 0, 0, 0, 2 * 3600 + 1800),
       "2024-05-01T10:00:00+02:30", "2024-05-01T10:00:00+02:30"},
      {Time::Date(2024, 5, 1, 10, 0, 0, 0, 5 * 3600 + 45 * 60 + 30),
       "2024-05-01T10:00:00+05:45", "2024-05-01T10:00:00+05:45"},
      {Time(), "0001-01-01T00:00:00Z", "0001-01-01T00:00:00Z"},
      {Time::Unix(0), "1970-01-01T00:00:00Z", "1970-01-01T00:00:00Z"},
      {Time::Unix(0).In(3600), "1970-01-01T01:00:00+01:00",
       "1970-01-01T01:00:00+01:00"},
      {Time::Date(10000, 1, 1, 0, 0, 0, 0), "10000-01-01T00:00:00Z",
       "10000-01-01T00:00:00Z"},
      {Time::Date(2024, 2, 29, 23, 59, 59, 999999999),
       "2024-02-29T23:59:59.999999999Z", "2024-02-29T23:59:59Z"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.t.FormatRFC3339Nano(), c.nano);
    EXPECT_EQ(c.t.FormatRFC3339(), c.secs);
  }
}

TEST(GoTime, OtherLayouts) {
  // The +02:00 offset makes the two kinds of layout differ: FormatHTTP converts to UTC and shows
  // 08:00, while the others keep the local 10:00.
  Time t = Time::Date(2024, 5, 1, 10, 0, 0, 120000000, 2 * 3600);
  EXPECT_EQ(t.FormatDateTime(), "2024-05-01 10:00:00");
  EXPECT_EQ(t.FormatHTTP(), "Wed, 01 May 2024 08:00:00 GMT");
  EXPECT_EQ(Time::Date(2024, 5, 1, 10, 0, 0, 0).FormatHTTP(),
            "Wed, 01 May 2024 10:00:00 GMT");
  EXPECT_EQ(t.String(), "2024-05-01 10:00:00.12 +0200 +0200");
  EXPECT_EQ(t.UTC().String(), "2024-05-01 08:00:00.12 +0000 UTC");
  EXPECT_EQ(Time().String(), "0001-01-01 00:00:00 +0000 UTC");
  // In fractions, zeros in the layout fix the width while nines trim trailing zeros: .12 s prints
  // as .120000 or .12. The separator, dot or comma, is carried over. "002" and "__2" give the day
  // of the year: 31 + 29 + 31 + 30 days before May, plus one, is 122.
  struct Case {
    const char* layout;
    const char* want;
  } cases[] = {
      {"2006-01-02", "2024-05-01"},
      {"2006-01-02 15:04", "2024-05-01 10:00"},
      {"Jan _2 15:04:05", "May  1 10:00:00"},
      {"Monday, January 2, 2006", "Wednesday, May 1, 2024"},
      {"Mon Jan 02 03:04:05 PM 2006", "Wed May 01 10:00:00 AM 2024"},
      {"2006/01/02 15:04:05.000000", "2024/05/01 10:00:00.120000"},
      {"15:04:05.999", "10:00:00.12"},
      {"15:04:05,000", "10:00:00,120"},
      {"-0700 -07:00 -07 Z07:00 MST", "+0200 +02:00 +02 +02:00 +0200"},
      {"20060102T150405", "20240501T100000"},
      {"002 __2 06 3pm", "122 122 24 10am"},
  };
  for (const auto& c : cases) EXPECT_EQ(t.Format(c.layout), c.want) << c.layout;
  EXPECT_EQ(t.UTC().Format("Z07:00 MST"), "Z UTC");
  // Thirty seconds west is zero whole minutes, and the sign follows the minutes, so the result is
  // "+0000" and not "-0000".
  EXPECT_EQ(Time::Date(2024, 5, 1, 0, 0, 0, 0, -30).Format("-0700"), "+0000");
}

TEST(GoTime, UnixViewsAndZeroTime) {
  Time zero;
  EXPECT_TRUE(zero.IsZero());
  EXPECT_FALSE(Time::Unix(0).IsZero());
  EXPECT_EQ(zero.UnixSeconds(), -62135596800);
  // The exact product is -62135596800000000000, which is outside int64_t. Adding 3 * 2^64
  // (55340232221128654848) gives the wrapped value expected here.
  EXPECT_EQ(zero.UnixNanos(), -6795364578871345152);  // wrapped, as Go
  EXPECT_EQ(zero.Year(), 1);
  EXPECT_EQ(zero.Weekday(), 1);  // a Monday

  // Instants before the epoch are held as floored seconds plus a non-negative fraction: -0.5 s is
  // second -1 plus 500000000 ns. The checks below confirm that the nanosecond count joins the two
  // back to -500000000 and that the same instant built from nanoseconds compares equal.
  Time half = Time::Unix(-1, 500000000);  // 1969-12-31T23:59:59.5Z
  EXPECT_EQ(half.FormatRFC3339Nano(), "1969-12-31T23:59:59.5Z");
  EXPECT_EQ(half.UnixSeconds(), -1);
  EXPECT_EQ(half.UnixNanos(), -500000000);
  EXPECT_EQ(Time::UnixNano(-500000000).Compare(half), 0);
  EXPECT_EQ(Time::Unix(0, -1).FormatRFC3339Nano(),
            "1969-12-31T23:59:59.999999999Z");
  // Surplus nanoseconds carry into the seconds: 1 s plus 2.5 s is 3.5 s.
  EXPECT_EQ(Time::Unix(1, 2'500'000'000).FormatRFC3339Nano(),
            "1970-01-01T00:00:03.5Z");
  EXPECT_EQ(Time::UnixMilli(1714557600123).FormatRFC3339Nano(),
            "2024-05-01T10:00:00.123Z");
  EXPECT_EQ(Time::UnixNano(kMax).FormatRFC3339Nano(),
            "2262-04-11T23:47:16.854775807Z");
  // The lowest count must be floored, not truncated: it becomes second -9223372037 plus 145224192
  // ns, which is where the printed fraction comes from.
  EXPECT_EQ(Time::UnixNano(kMin).FormatRFC3339Nano(),
            "1677-09-21T00:12:43.145224192Z");

  // Millisecond and second counts of a duration truncate toward zero.
  EXPECT_EQ(
      std::chrono::duration_cast<milliseconds>(microseconds(1999)).count(), 1);
  EXPECT_EQ(
      std::chrono::duration_cast<milliseconds>(microseconds(-1999)).count(),
      -1);

  struct timespec ts = {1714557600, 5};
  EXPECT_EQ(Time::FromTimespec(ts).FormatRFC3339Nano(),
            "2024-05-01T10:00:00.000000005Z");
}

// Every field here is too large, and the carries build on each other. Month 13 is January 2025,
// day 32 of it is 1 February, hour 25 moves to 01:00 on 2 February, 61 minutes to 02:01, 61
// seconds to 02:02:01, and the surplus nanoseconds add one more second and leave 1 ns.
TEST(GoTime, CivilFieldsAndNormalisation) {
  Time t = Time::Date(2024, 13, 32, 25, 61, 61, 1'000'000'001);
  EXPECT_EQ(t.FormatRFC3339Nano(), "2025-02-02T02:02:02.000000001Z");
  EXPECT_EQ(Time::Date(2024, 0, 1, 0, 0, 0, 0).FormatRFC3339(),
            "2023-12-01T00:00:00Z");
  // At one hour west of UTC, 23:00 on 31 December is midnight on 1 January in UTC. The civil
  // fields must follow the offset, so the same instant has year 2024 and day 366 (a leap year)
  // here but year 2025 after UTC().
  Time u = Time::Date(2024, 12, 31, 23, 0, 0, 0, -3600);
  EXPECT_EQ(u.Year(), 2024);
  EXPECT_EQ(u.YearDay(), 366);
  EXPECT_EQ(u.UTC().Year(), 2025);
  EXPECT_EQ(u.UTC().Month(), 1);
  EXPECT_EQ(u.UTC().Day(), 1);
  EXPECT_EQ(u.UTC().Hour(), 0);
  EXPECT_EQ(u.Weekday(), 2);  // Tuesday
  EXPECT_EQ(Time::Date(0, 1, 1, 0, 0, 0, 0).FormatRFC3339(),
            "0000-01-01T00:00:00Z");
}

TEST(GoTime, ArithmeticAndComparison) {
  Time a = Time::Date(2024, 5, 1, 10, 0, 0, 0);
  // In changes only the offset shown. The Add check on b then proves that arithmetic keeps that
  // offset.
  Time b = a.In(7200);
  EXPECT_TRUE(a.Equal(b));  // same instant, different offsets
  EXPECT_EQ(b.Add(milliseconds(1500)).FormatRFC3339Nano(),
            "2024-05-01T12:00:01.5+02:00");
  EXPECT_EQ(a.Add(nanoseconds(-1)).FormatRFC3339Nano(),
            "2024-05-01T09:59:59.999999999Z");
  EXPECT_EQ(a.Add(seconds(90)).Sub(a), seconds(90));
  EXPECT_TRUE(a.Before(a.Add(nanoseconds(1))));
  EXPECT_TRUE(a.After(a.Add(nanoseconds(-1))));
  // Sub saturates instead of wrapping.
  EXPECT_EQ(a.Sub(Time()).count(), kMax);
  // The gap is over 2000 years, while a Duration reaches only about 292 years either way, so the
  // negative difference stops at kMin.
  EXPECT_EQ(Time().Sub(a).count(), kMin);
  EXPECT_EQ(Time::Date(2024, 5, 1, 10, 17, 45, 5)
                .Truncate(minutes(15))
                .FormatRFC3339Nano(),
            "2024-05-01T10:15:00Z");
  // A zero step has no multiples to round down to, so the time must come back unchanged instead of
  // dividing by zero.
  EXPECT_EQ(a.Truncate(hours(0)).Compare(a), 0);
  // Trimmed fractions do not sort as text; instants do.
  Time x = Time::Date(2024, 5, 1, 10, 0, 5, 0);
  // The two texts first differ after the seconds, at "Z" against ".". "Z" has the higher byte
  // value, so the earlier time sorts later as text.
  Time y = Time::Date(2024, 5, 1, 10, 0, 5, 500000000);
  EXPECT_GT(x.FormatRFC3339Nano(), y.FormatRFC3339Nano());
  EXPECT_TRUE(x.Before(y));
}

TEST(GoTime, NowHasLocalOffset) {
  Time now = Time::Now();
  Time utc = Time::NowUTC();
  EXPECT_EQ(utc.Offset(), 0);
  // The two clock reads are separate, so they may differ slightly; abs makes the check independent
  // of which is later.
  EXPECT_LT(std::chrono::abs(utc.Sub(now)), seconds(5));
  time_t tt = static_cast<time_t>(now.UnixSeconds());
  struct tm tm;
  // The offset is looked up for the instant in now, not for a fixed zone setting, so the
  // comparison holds on either side of a daylight saving change.
  localtime_r(&tt, &tm);
  EXPECT_EQ(now.Offset(), tm.tm_gmtoff);
}

// The output column differs from the input where formatting is canonical: +00:00 becomes Z, a
// comma becomes a dot, and a one-digit hour gains a zero. Digits past the ninth are cut, not
// rounded. An offset of +24:00 is the highest hour tested as accepted; the error table rejects
// +25:00.
TEST(GoTime, ParseRFC3339Accepts) {
  struct Case {
    const char* in;
    const char* out;
    int offset;
  } cases[] = {
      {"2024-05-01T10:00:00Z", "2024-05-01T10:00:00Z", 0},
      {"2024-05-01T10:00:00.12Z", "2024-05-01T10:00:00.12Z", 0},
      {"2024-05-01T10:00:00.123456789123Z", "2024-05-01T10:00:00.123456789Z",
       0},
      {"2024-05-01T10:00:00,5Z", "2024-05-01T10:00:00.5Z", 0},
      {"2024-05-01T10:00:00+02:00", "2024-05-01T10:00:00+02:00", 7200},
      {"2024-05-01T10:00:00.000000001-07:00",
       "2024-05-01T10:00:00.000000001-07:00", -25200},
      {"2024-05-01T10:00:00+00:00", "2024-05-01T10:00:00Z", 0},
      {"2024-05-01T1:00:00Z", "2024-05-01T01:00:00Z", 0},  // Go's getnum
      {"2024-02-29T00:00:00Z", "2024-02-29T00:00:00Z", 0},
      {"0001-01-01T00:00:00Z", "0001-01-01T00:00:00Z", 0},
      {"9999-12-31T23:59:59.999999999+24:00",
       "9999-12-31T23:59:59.999999999+24:00", 86400},
  };
  for (const auto& c : cases) {
    auto t = ParseRFC3339(c.in);
    ASSERT_TRUE(t.has_value()) << c.in << ": " << t.error().Message();
    EXPECT_EQ(t->FormatRFC3339Nano(), c.out);
    EXPECT_EQ(t->Offset(), c.offset) << c.in;
  }
  EXPECT_TRUE(ParseRFC3339("0001-01-01T00:00:00Z")->IsZero());
  // Taking two hours off 12:00+02:00 gives 10:00Z, so both must yield the same second count.
  EXPECT_EQ(ParseRFC3339("2024-05-01T12:00:00+02:00")->UnixSeconds(),
            ParseRFC3339("2024-05-01T10:00:00Z")->UnixSeconds());
}

TEST(GoTime, ParseRFC3339Errors) {
  // The shared middle of the syntax errors. What follows it is the unread rest of the input, then
  // the layout element expected there. Range errors and trailing text use other wording and do not
  // include it.
  const std::string L = R"( as "2006-01-02T15:04:05Z07:00": cannot parse )";
  struct Case {
    // These are std::string, not const char*, because many rows are built by concatenation and a
    // pointer into such a temporary would dangle.
    std::string in, want;
  } cases[] = {
      {"2024-05-01t10:00:00z",
       R"(parsing time "2024-05-01t10:00:00z")" + L + R"("t10:00:00z" as "T")"},
      {"2024-05-01 10:00:00Z",
       R"(parsing time "2024-05-01 10:00:00Z")" + L + R"(" 10:00:00Z" as "T")"},
      {"2024-05-01T10:00:00z",
       R"(parsing time "2024-05-01T10:00:00z")" + L + R"("z" as "Z07:00")"},
      {"2024-05-01T10:00:00",
       R"(parsing time "2024-05-01T10:00:00")" + L + R"("" as "Z07:00")"},
      {"2024-05-01T10:00:00+0200",
       R"(parsing time "2024-05-01T10:00:00+0200")" + L +
           R"("+0200" as "Z07:00")"},
      {"2024-05-01T24:00:00Z",
       R"(parsing time "2024-05-01T24:00:00Z": hour out of range)"},
      {"2024-13-01T00:00:00Z",
       R"(parsing time "2024-13-01T00:00:00Z": month out of range)"},
      {"2023-02-29T00:00:00Z",
       R"(parsing time "2023-02-29T00:00:00Z": day out of range)"},
      {"2024-05-01T10:60:00Z",
       R"(parsing time "2024-05-01T10:60:00Z": minute out of range)"},
      {"2024-05-01T10:00:60Z",
       R"(parsing time "2024-05-01T10:00:60Z": second out of range)"},
      {"2024-05-01T10:00:00+25:00",
       R"(parsing time "2024-05-01T10:00:00+25:00": time zone offset hour out of range)"},
      {"2024-05-01T10:00:00Zjunk",
       R"(parsing time "2024-05-01T10:00:00Zjunk": extra text: "junk")"},
      {"", R"(parsing time "")" + L + R"("" as "2006")"},
      {"24-05-01T10:00:00Z", R"(parsing time "24-05-01T10:00:00Z")" + L +
                                 R"("24-05-01T10:00:00Z" as "2006")"},
      {"2024-5-01T10:00:00Z", R"(parsing time "2024-5-01T10:00:00Z")" + L +
                                  R"("5-01T10:00:00Z" as "01")"},
      {"2024-05-01T10:00:00.Z",
       R"(parsing time "2024-05-01T10:00:00.Z")" + L + R"(".Z" as "Z07:00")"},
      {"2024-05-01T10:00:00\xff", R"(parsing time "2024-05-01T10:00:00\xff")" +
                                      L + R"("\xff" as "Z07:00")"},
  };
  // The rows show where parsing stops. A dot without digits is not a fraction, so ".Z" is left for
  // the zone element to reject. The month needs two digits although the hour does not, and the day
  // is checked against the month's real length, so 29 February 2023 is out of range.
  for (const auto& c : cases) {
    auto t = ParseRFC3339(c.in);
    ASSERT_FALSE(t.has_value()) << c.in;
    EXPECT_EQ(t.error().Message(), c.want);
  }
}

}  // namespace
}  // namespace base
