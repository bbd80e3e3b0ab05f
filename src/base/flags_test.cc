/*
 * Checks a FlagSet from three sides: how command lines are split into flags and positional
 * arguments, the exact text and kind of its errors, and the listing of defaults. The fixture binds
 * its flags to the fields of one Opts, so a test parses and then reads the results there. The
 * parses within a test share one set, and their order matters where IsSet is checked.
 */
#include "base/flags.h"

#include <gtest/gtest.h>

namespace base {
namespace {

using namespace std::chrono_literals;

struct Opts {
  bool v = false;
  std::string s;
  int64_t n = 0;
  uint64_t u = 0;
  std::chrono::nanoseconds timeout{};
};

class ModeValue final : public FlagValue {
 public:
  // Rejects before assigning, so a bad value leaves the earlier mode in place. The text returned
  // here becomes the tail of Parse's message for -mode=x.
  Error Set(std::string_view t) override {
    if (t != "fast" && t != "slow")
      return NewError("mode must be fast or slow");
    mode = t;
    return {};
  }
  std::string String() const override { return mode; }
  std::string mode;
};

class FlagsTest : public ::testing::Test {
 protected:
  FlagsTest() {
    fs.Bool(&o.v, "v", false, "verbose");
    fs.String(&o.s, "s", "", "a string");
    fs.Int(&o.n, "n", 0, "a number");
    fs.Uint64(&o.u, "u", 0, "a size");
    fs.Duration(&o.timeout, "timeout", 0s, "how long");
    fs.Var(std::make_unique<ModeValue>(), "mode", "the mode");
  }
  Error Parse(std::vector<std::string> args) { return fs.Parse(args); }
  FlagSet fs{"test"};
  Opts o;
};

TEST_F(FlagsTest, Syntax) {
  // A string flag takes the next argument even when it looks like a flag: "-n" becomes the value
  // of s.
  ASSERT_FALSE(Parse({"-s", "-n", "pos"}));
  EXPECT_EQ(o.s, "-n");
  EXPECT_EQ(fs.Args(), std::vector<std::string>{"pos"});

  // A boolean takes no separate value: -v alone sets true, and "false" becomes the first
  // positional argument. Turning it off needs the = form.
  ASSERT_FALSE(Parse({"--n=5", "-v", "false"}));
  EXPECT_EQ(o.n, 5);
  EXPECT_TRUE(o.v);
  EXPECT_EQ(fs.Args(), std::vector<std::string>{"false"});

  ASSERT_FALSE(Parse({"-v=false", "a", "-n", "3"}));
  EXPECT_FALSE(o.v);
  // The outer parentheses keep the preprocessor from splitting the macro's arguments at the commas
  // inside the braces.
  EXPECT_EQ(fs.Args(), (std::vector<std::string>{"a", "-n", "3"}));

  // "--" ends the flags and is dropped, while a lone "-" is itself a positional argument and is
  // kept.
  ASSERT_FALSE(Parse({"-n", "1", "--", "-v"}));
  EXPECT_EQ(fs.Args(), std::vector<std::string>{"-v"});
  ASSERT_FALSE(Parse({"-", "-v"}));
  EXPECT_EQ(fs.Args(), (std::vector<std::string>{"-", "-v"}));

  // The last of repeated flags wins, and "-s=" counts as setting s although the value is empty.
  ASSERT_FALSE(Parse({"-n=1", "-n=2", "-s=x", "-s="}));
  EXPECT_EQ(o.n, 2);
  EXPECT_EQ(o.s, "");
  EXPECT_TRUE(fs.IsSet("s"));
  EXPECT_FALSE(fs.IsSet("u"));

  // Integers follow their base prefix: 010 is octal, 1 * 8 + 0 = 8, and 0x10 is 16.
  ASSERT_FALSE(Parse({"-n", "010", "-u", "0x10", "-timeout", "1m30s"}));
  EXPECT_EQ(o.n, 8);
  EXPECT_EQ(o.u, 16u);
  EXPECT_EQ(o.timeout, 90s);
  ASSERT_FALSE(Parse({"-n=1_000", "-mode", "fast"}));
  EXPECT_EQ(o.n, 1000);
  EXPECT_EQ(fs.Lookup("mode")->value->String(), "fast");
  ASSERT_FALSE(Parse({}));
  EXPECT_TRUE(fs.Args().empty());
}

TEST_F(FlagsTest, Messages) {
  // Each pair is an argument and its full message. Flags are named with one dash however many were
  // typed, but a syntax error repeats the argument as given.
  const char* cases[][2] = {
      {"--xyz=1", "flag provided but not defined: -xyz"},
      {"-n", "flag needs an argument: -n"},
      {"-n=abc", "invalid value \"abc\" for flag -n: parse error"},
      {"-n=", "invalid value \"\" for flag -n: parse error"},
      {"-n=99999999999999999999",
       "invalid value \"99999999999999999999\" for flag -n: value out of "
       "range"},
      {"-u=-1", "invalid value \"-1\" for flag -u: parse error"},
      {"-timeout=5", "invalid value \"5\" for flag -timeout: parse error"},
      {"-v=maybe", "invalid boolean value \"maybe\" for -v: parse error"},
      {"---x", "bad flag syntax: ---x"},
      {"-=x", "bad flag syntax: -=x"},
      {"--=x", "bad flag syntax: --=x"},
      {"-mode=x",
       "invalid value \"x\" for flag -mode: mode must be fast or slow"},
  };
  for (auto& c : cases) {
    Error e = Parse({c[0]});
    ASSERT_TRUE(e) << c[0];
    EXPECT_EQ(e.Message(), c[1]) << c[0];
  }
  EXPECT_EQ(Parse({"-n", "\xff\t"}).Message(),
            "invalid value \"\\xff\\t\" for flag -n: parse error");
  for (const char* h : {"-h", "-help", "--help", "--help=1"}) {
    EXPECT_EQ(Parse({h}), kErrHelp) << h;
  }
  EXPECT_EQ(kErrHelp.Message(), "flag: help requested");
  // The message carries the detail, so callers tell failures apart with Is and CategoryOf.
  EXPECT_TRUE(Is(Parse({"-n=x"}), kErrFlagParse));
  EXPECT_TRUE(Is(Parse({"--xyz=1"}), kErrFlagUndefined));
  EXPECT_FALSE(Is(Parse({"-n"}), kErrFlagUndefined));
  for (const char* bad : {"--xyz", "-n", "-n=x", "-v=maybe", "---x"}) {
    EXPECT_EQ(CategoryOf(Parse({bad})), Category::kInvalidArgument) << bad;
  }
}

TEST(FlagsDefaultsTest, Listing) {
  FlagSet fs("x");
  bool v, all;
  std::string name, empty;
  int64_t n;
  uint64_t u;
  std::chrono::nanoseconds d;
  fs.Bool(&v, "v", false, "verbose");
  fs.Bool(&all, "all", true, "everything");
  fs.String(&name, "name", "a b", "the `path` to use");
  fs.String(&empty, "e", "", "empty");
  fs.Int(&n, "n", 5, "count\nsecond line");
  fs.Uint64(&u, "u", 0, "size");
  fs.Duration(&d, "d", 1500ms, "wait");
  // Sorted by name, not in order of definition. False, 0 and "" are not shown as defaults, the
  // backquoted word replaces the type name, and a one-letter boolean keeps its usage on the same
  // line.
  EXPECT_EQ(fs.Defaults(),
            "  -all\n    \teverything (default true)\n"
            "  -d duration\n    \twait (default 1.5s)\n"
            "  -e string\n    \tempty\n"
            "  -n int\n    \tcount\n    \tsecond line (default 5)\n"
            "  -name path\n    \tthe path to use (default \"a b\")\n"
            "  -u uint\n    \tsize\n"
            "  -v\tverbose\n");
  EXPECT_EQ(fs.Lookup("n")->def_value, "5");
  EXPECT_EQ(fs.Lookup("zz"), nullptr);
  ASSERT_FALSE(fs.Set("n", "7"));
  EXPECT_EQ(n, 7);
  EXPECT_TRUE(fs.IsSet("n"));
  // All counts the flags never set too: only n was.
  EXPECT_EQ(fs.All().size(), 7u);
}

}  // namespace
}  // namespace base
