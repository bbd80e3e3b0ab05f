/*
 * Pins down the text-to-number parsers, the number formatters and the double-to-uint64 conversion
 * by exact value and, for most failed parses, by the full message. Most tests walk lists of inputs
 * and then add single checks that need another width or comparison. In the table loops over
 * parsers an ASSERT on the outcome comes before the error or value is read, so a wrong outcome
 * ends the test there.
 */
#include "base/strconv.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace base {
namespace {

struct IntCase {
  const char* in;
  int base;
  int bits;
  uint64_t want;
  const char* err;  // nullptr: success
};

// With an explicit base only digits pass, while base 0 takes the base from the prefix and allows
// an underscore after the prefix. Twenty nines already exceed the 64-bit maximum, so the row
// ending in x expects a range error, not a syntax error. Octal 377 is 3*64 + 7*8 + 7 = 255, the
// most 8 bits hold; 777 is 511 and out of range.
TEST(StrconvTest, ParseUint) {
  const IntCase cases[] = {
      {"007", 10, 64, 7, nullptr},
      {"18446744073709551615", 10, 64, 18446744073709551615ull, nullptr},
      {"18446744073709551616", 10, 64, 0,
       "strconv.ParseUint: parsing \"18446744073709551616\": value out of "
       "range"},
      {"99999999999999999999x", 10, 64, 0,
       "strconv.ParseUint: parsing \"99999999999999999999x\": value out of "
       "range"},
      {"+5", 10, 64, 0, "strconv.ParseUint: parsing \"+5\": invalid syntax"},
      {"-1", 10, 64, 0, "strconv.ParseUint: parsing \"-1\": invalid syntax"},
      {"", 10, 64, 0, "strconv.ParseUint: parsing \"\": invalid syntax"},
      {" 5", 10, 64, 0, "strconv.ParseUint: parsing \" 5\": invalid syntax"},
      {"1_0", 10, 64, 0, "strconv.ParseUint: parsing \"1_0\": invalid syntax"},
      {"0x10", 10, 64, 0,
       "strconv.ParseUint: parsing \"0x10\": invalid syntax"},
      {"fF", 16, 64, 255, nullptr},
      {"377", 8, 8, 255, nullptr},
      {"777", 8, 8, 0,
       "strconv.ParseUint: parsing \"777\": value out of range"},
      {"999", 8, 8, 0, "strconv.ParseUint: parsing \"999\": invalid syntax"},
      {"ZZ", 36, 64, 1295, nullptr},
      {"0x_1F", 0, 64, 31, nullptr},
      {"0b101", 0, 64, 5, nullptr},
      {"0o17", 0, 64, 15, nullptr},
      {"017", 0, 64, 15, nullptr},
      {"0", 0, 64, 0, nullptr},
      {"0x", 0, 64, 0, "strconv.ParseUint: parsing \"0x\": invalid syntax"},
      {"1__0", 0, 64, 0, "strconv.ParseUint: parsing \"1__0\": invalid syntax"},
      {"5", 1, 64, 0, "strconv.ParseUint: parsing \"5\": invalid base 1"},
      {"5", 10, 65, 0, "strconv.ParseUint: parsing \"5\": invalid bit size 65"},
  };
  for (const IntCase& c : cases) {
    Result<uint64_t> r = ParseUint(c.in, c.base, c.bits);
    if (c.err) {
      ASSERT_FALSE(r) << c.in;
      EXPECT_EQ(r.error().Message(), c.err);
    } else {
      // The streamed operands are evaluated only when the assertion fails, so error() is not
      // called on a successful result.
      ASSERT_TRUE(r) << c.in << ": " << r.error().Message();
      EXPECT_EQ(*r, c.want) << c.in;
    }
  }
}

// ParseInt runs with base 0 in its table, where 010 is octal 8; Atoi reads plain decimal, so 05 is
// 5 and 0x10 is a syntax error reported under Atoi's own name.
TEST(StrconvTest, ParseIntAndAtoi) {
  struct Case {
    const char* in;
    int64_t want;
    const char* err;
  };
  // The two limits are uneven: 9223372036854775808 fits only with a minus sign, and one step past
  // either end must be a range error. 08 fails because its leading 0 selects octal, which has no
  // digit 8.
  const Case base0[] = {
      {"010", 8, nullptr},
      {"017", 15, nullptr},
      {"0X1f", 31, nullptr},
      {"-0x10", -16, nullptr},
      {"1_000", 1000, nullptr},
      {"0x_1F", 31, nullptr},
      {"-9223372036854775808", std::numeric_limits<int64_t>::min(), nullptr},
      {"9223372036854775807", std::numeric_limits<int64_t>::max(), nullptr},
      {"08", 0, "strconv.ParseInt: parsing \"08\": invalid syntax"},
      {"_1", 0, "strconv.ParseInt: parsing \"_1\": invalid syntax"},
      {"1_", 0, "strconv.ParseInt: parsing \"1_\": invalid syntax"},
      {"1__0", 0, "strconv.ParseInt: parsing \"1__0\": invalid syntax"},
      {"-", 0, "strconv.ParseInt: parsing \"-\": invalid syntax"},
      {"9223372036854775808", 0,
       "strconv.ParseInt: parsing \"9223372036854775808\": value out of range"},
      {"-9223372036854775809", 0,
       "strconv.ParseInt: parsing \"-9223372036854775809\": value out of "
       "range"},
      {"-99999999999999999999", 0,
       "strconv.ParseInt: parsing \"-99999999999999999999\": value out of "
       "range"},
  };
  for (const Case& c : base0) {
    Result<int64_t> r = ParseInt(c.in, 0, 64);
    if (c.err) {
      ASSERT_FALSE(r) << c.in;
      EXPECT_EQ(r.error().Message(), c.err);
      EXPECT_TRUE(As<NumError>(r.error()));
    } else {
      ASSERT_TRUE(r) << c.in << ": " << r.error().Message();
      EXPECT_EQ(*r, c.want) << c.in;
    }
  }
  const Case atoi[] = {
      {"+5", 5, nullptr},
      {"05", 5, nullptr},
      {"-0", 0, nullptr},
      {" 5", 0, "strconv.Atoi: parsing \" 5\": invalid syntax"},
      {"5.0", 0, "strconv.Atoi: parsing \"5.0\": invalid syntax"},
      {"1_0", 0, "strconv.Atoi: parsing \"1_0\": invalid syntax"},
      {"", 0, "strconv.Atoi: parsing \"\": invalid syntax"},
      {"0x10", 0, "strconv.Atoi: parsing \"0x10\": invalid syntax"},
      {"9223372036854775808", 0,
       "strconv.Atoi: parsing \"9223372036854775808\": value out of range"},
  };
  for (const Case& c : atoi) {
    Result<int64_t> r = Atoi(c.in);
    if (c.err) {
      ASSERT_FALSE(r) << c.in;
      EXPECT_EQ(r.error().Message(), c.err);
    } else {
      ASSERT_TRUE(r) << c.in;
      EXPECT_EQ(*r, c.want);
    }
  }
  EXPECT_EQ(ParseInt("-129", 10, 8).error().Message(),
            "strconv.ParseInt: parsing \"-129\": value out of range");
  EXPECT_EQ(ParseInt("-128", 10, 8).value(), -128);
  EXPECT_TRUE(Is(Atoi("x").error(), kErrSyntax));
  EXPECT_TRUE(Is(Atoi("99999999999999999999").error(), kErrRange));
}

// Spellings are matched exactly: odd case such as tRUE, a leading space and the empty string are
// syntax errors, not false.
TEST(StrconvTest, ParseBool) {
  for (const char* t : {"1", "t", "T", "TRUE", "true", "True"}) {
    EXPECT_EQ(ParseBool(t), true) << t;
  }
  for (const char* f : {"0", "f", "F", "FALSE", "false", "False"}) {
    EXPECT_EQ(ParseBool(f), false) << f;
  }
  for (const char* bad : {"tRUE", "yes", "", " true"}) {
    Result<bool> r = ParseBool(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().Message(),
              std::string("strconv.ParseBool: parsing \"") + bad +
                  "\": invalid syntax");
  }
}

// Underflow and overflow differ: 1e-400 succeeds as 0, while 1e400 is a range error. Hex floats
// scale by a power of two, so 0x1.8p1 is 1.5 * 2 = 3, and without the p exponent 0x10 is rejected.
TEST(StrconvTest, ParseFloat) {
  struct Case {
    const char* in;
    double want;
  } ok[] = {
      {"1.5", 1.5},
      {"+1.5", 1.5},
      {"-.5", -0.5},
      {"5.", 5},
      {"1e3", 1000},
      {"1E3", 1000},
      {"1_000", 1000},
      {"1_000.5", 1000.5},
      {"0x1p10", 1024},
      {"0x1.8p1", 3},
      {"0X1P-2", 0.25},
      {"1e-400", 0},
      {"0.1", 0.1},
      {"1e+2", 100},
      {"007", 7},
      {"0", 0},
      {"1.7976931348623157e308", 1.7976931348623157e308},
      {"4.9e-324", 4.9e-324},
  };
  for (const Case& c : ok) {
    Result<double> r = ParseFloat(c.in, 64);
    ASSERT_TRUE(r) << c.in << ": " << r.error().Message();
    // No tolerance is allowed: the parser must round to the very double the compiler gives for the
    // literal, down to the subnormal 4.9e-324.
    EXPECT_EQ(*r, c.want) << c.in;
  }
  for (const char* inf : {"inf", "+Inf", "INFINITY", "infinity"}) {
    EXPECT_EQ(ParseFloat(inf, 64).value(), HUGE_VAL) << inf;
  }
  EXPECT_EQ(ParseFloat("-inf", 64).value(), -HUGE_VAL);
  // NaN is unequal to itself, so EXPECT_EQ could never pass here.
  EXPECT_TRUE(std::isnan(ParseFloat("NaN", 64).value()));
  EXPECT_TRUE(std::isnan(ParseFloat("nan", 64).value()));
  for (const char* bad :
       {" 1", "1,5", "0.1e", "infin", "0b1", "0x10", "", "+", ".", "1e", "1__0",
        "_1", "1_", "1e5x", "+nan", "nan(1)", "0x", "1.2.3", "e5"}) {
    Result<double> r = ParseFloat(bad, 64);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().Message(),
              std::string("strconv.ParseFloat: parsing \"") + bad +
                  "\": invalid syntax");
  }
  for (const char* big : {"1e400", "-1e400", "0x1p1024", "1e100000"}) {
    Result<double> r = ParseFloat(big, 64);
    ASSERT_FALSE(r) << big;
    EXPECT_EQ(r.error().Message(),
              std::string("strconv.ParseFloat: parsing \"") + big +
                  "\": value out of range");
  }
  EXPECT_FALSE(ParseFloat("1e39", 32));
  // At 32 bits the text is rounded to float and then widened, so the result is about
  // 0.100000001490116, not the double 0.1.
  EXPECT_EQ(ParseFloat("0.1", 32).value(), static_cast<double>(0.1f));
}

TEST(StrconvTest, Format) {
  EXPECT_EQ(FormatUint(1295, 36), "zz");
  EXPECT_EQ(FormatUint(18446744073709551615ull), "18446744073709551615");
  // The magnitude of this minimum does not fit int64_t, so plainly negating the value would
  // overflow.
  EXPECT_EQ(FormatInt(std::numeric_limits<int64_t>::min()),
            "-9223372036854775808");
  EXPECT_EQ(FormatInt(-255, 16), "-ff");
  EXPECT_EQ(FormatInt(5, 2), "101");
  EXPECT_EQ(Itoa(0), "0");

  // A prec of -1 asks for the fewest digits that read back as the same value. Otherwise prec
  // counts digits after the point for e and f, but significant digits for g. Rounding works on the
  // stored binary value: 2.5 is an exact tie and goes to the even 2, while 1.005 is stored
  // slightly low and gives 1.00.
  struct F {
    double v;
    char fmt;
    int prec;
    const char* want;
  } cases[] = {
      {1e6, 'g', -1, "1e+06"},
      {123456, 'g', -1, "123456"},
      {0.5, 'g', -1, "0.5"},
      {50, 'g', -1, "50"},
      {1e21, 'g', -1, "1e+21"},
      {1e-5, 'g', -1, "1e-05"},
      {0.0001, 'g', -1, "0.0001"},
      {-0.0, 'g', -1, "-0"},
      {0, 'g', -1, "0"},
      {1.5e300, 'g', -1, "1.5e+300"},
      {1e100, 'E', -1, "1E+100"},
      {0.1, 'g', -1, "0.1"},
      {1e21, 'f', -1, "1000000000000000000000"},
      {0.000123, 'f', -1, "0.000123"},
      {123.456, 'e', -1, "1.23456e+02"},
      {0, 'e', -1, "0e+00"},
      {2.5, 'f', 0, "2"},
      {1.005, 'f', 2, "1.00"},
      {3.14159, 'f', 3, "3.142"},
      {3.14159, 'e', 3, "3.142e+00"},
      {100, 'g', 3, "100"},
      {1, 'g', 3, "1"},
      {1234567, 'g', 3, "1.23e+06"},
      {0.00001234, 'g', 2, "1.2e-05"},
      {HUGE_VAL, 'g', -1, "+Inf"},
      {-HUGE_VAL, 'g', -1, "-Inf"},
      {std::nan(""), 'g', -1, "NaN"},
  };
  for (const F& c : cases) {
    EXPECT_EQ(FormatFloat(c.v, c.fmt, c.prec, 64), c.want)
        << c.v << " " << c.fmt << " " << c.prec;
  }
  // The argument widens to a double near 0.100000001490116; passing 32 asks for the shortest
  // digits that identify the float, hence 0.1.
  EXPECT_EQ(FormatFloat(0.1f, 'g', -1, 32), "0.1");
  EXPECT_EQ(FormatFloat(1.0 / 3, 'g', -1, 64), "0.3333333333333333");
}

// NaN and infinity are refused, yet finite values outside the range are clamped: 1e30 becomes the
// maximum and -5.5 becomes 0. In range the fraction is cut off, so 42.9 gives 42.
TEST(StrconvTest, DoubleToUint64) {
  // Starting from 7 shows that a refused input leaves the output untouched.
  uint64_t v = 7;
  EXPECT_FALSE(DoubleToUint64(std::nan(""), &v));
  EXPECT_FALSE(DoubleToUint64(HUGE_VAL, &v));
  EXPECT_EQ(v, 7u);
  ASSERT_TRUE(DoubleToUint64(1e30, &v));
  EXPECT_EQ(v, std::numeric_limits<uint64_t>::max());
  ASSERT_TRUE(DoubleToUint64(-5.5, &v));
  EXPECT_EQ(v, 0u);
  ASSERT_TRUE(DoubleToUint64(42.9, &v));
  EXPECT_EQ(v, 42u);
}

}  // namespace
}  // namespace base
