/*
 * Tests the logging library from its public calls down to the bytes it writes, which are collected
 * in strings and compared. The startup tests pass a map in place of the process environment, so a
 * case sees just the variables it names, and check both the printed lines and the returned state.
 * The logger tests chain a logger through the control stripper into a capture under a fixed clock,
 * which makes header times predictable. The last test follows single-byte writes through a writer
 * whose target can be exchanged.
 */
#include "mosskit/lib/logger/logger.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>

#include "base/gotime.h"
#include "base/regex.h"

namespace mosskit::lib::logger {
namespace {

class Capture final : public Writer {
 public:
  explicit Capture(std::string* out) : out_(out) {}
  void Write(std::string_view data) override { out_->append(data); }

 private:
  std::string* out_;
};

std::string StartupOutput(std::map<std::string, std::string> env,
                          std::unique_ptr<Startup>* keep = nullptr) {
  std::string out;
  auto s = RunStartup(
      [&](const char* name) -> const char* {
        // An absent name gives null and a present but empty one gives a pointer to empty text, so
        // the cases can tell unset from empty, as the LOGGER_DISCARD checks need.
        auto it = env.find(name);
        return it == env.end() ? nullptr : it->second.c_str();
      },
      std::make_unique<Capture>(&out));
  if (keep) *keep = std::move(s);
  return out;
}

// Whether `pattern` (RE2 syntax) matches the whole of s.
bool FullMatch(std::string_view pattern, std::string_view s) {
  // The group keeps both anchors on the whole pattern; without it "a|b" would mean "^a" or "b$".
  auto re = base::Regexp::Compile("^(?:" + std::string(pattern) + ")$");
  return re && re->MatchString(s);
}

TEST(Startup, TraceSwitchesAndLines) {
  EXPECT_EQ(StartupOutput({}), "");
  EXPECT_EQ(StartupOutput({{"MKTRACE", "nat,netfs"}}), "");
  for (std::string trace : {"all", "sync", "hostdns,sync"}) {
    std::string out = StartupOutput({{"MKTRACE", trace}});
    EXPECT_TRUE(FullMatch(R"((?s)\d{4}/\d\d/\d\d \d\d:\d\d:\d\d\.\d{6} )"
                          R"(logger\.cc:\d+: DEBUG: .*)",
                          out))
        << out;
    EXPECT_TRUE(
        out.ends_with("DEBUG: Enabling lock logging at 100ms threshold\n"))
        << out;
  }
  EXPECT_EQ(StartupOutput({{"MKTRACE", "all"}, {"LOGGER_DISCARD", "1"}}), "");
  // An empty LOGGER_DISCARD does not discard.
  EXPECT_NE(StartupOutput({{"MKTRACE", "all"}, {"LOGGER_DISCARD", ""}}), "");
}

TEST(Startup, FacilitiesAndThresholds) {
  std::unique_ptr<Startup> s;
  StartupOutput({{"MKTRACE", "signature"}}, &s);  // "nat" inside a longer word
  EXPECT_TRUE(s->logger->ShouldDebug("nat"));
  EXPECT_FALSE(s->logger->ShouldDebug("sync"));
  EXPECT_FALSE(s->logger->ShouldDebug("sha256"));
  EXPECT_EQ(s->logger->Facilities().size(), 5u);
  EXPECT_EQ(s->logger->Facilities()["hostdns"], "http hosts-file resolver");

  StartupOutput({{"MKTRACE", "all"}}, &s);
  EXPECT_FALSE(s->logger->ShouldDebug("sha256"));
  // With "all", 4 facilities are debugged out of the 5 known, and sha256 stays off.
  EXPECT_EQ(s->logger->FacilityDebugging().size(), 4u);

  // Zero, a negative, text, an empty value and an exponent form fall back to 100 ms instead of
  // failing startup.
  for (std::string bad : {"0", "-5", "abc", "", "1e3"}) {
    std::string out =
        StartupOutput({{"MKTRACE", "sync"}, {"MKLOCKTHRESHOLD", bad}}, &s);
    EXPECT_EQ(s->lock_threshold, std::chrono::milliseconds(100)) << bad;
    EXPECT_THAT(out, ::testing::HasSubstr("at 100ms threshold")) << bad;
  }
  // The units differ: +1500 is read as milliseconds, sign accepted, and prints as 1.5s, while 90
  // is read as seconds and prints as 1m30s.
  std::string out = StartupOutput({{"MKTRACE", "sync"},
                                   {"MKLOCKTHRESHOLD", "+1500"},
                                   {"MKDEADLOCKTIMEOUT", "90"}},
                                  &s);
  EXPECT_THAT(
      out, ::testing::HasSubstr("Enabling lock logging at 1.5s threshold\n"));
  EXPECT_THAT(out,
              ::testing::HasSubstr("Enabling lock deadlocking at 1m30s\n"));
  EXPECT_TRUE(s->deadlock_detection);
  StartupOutput({{"MKDEADLOCKTIMEOUT", "0"}}, &s);
  EXPECT_FALSE(s->deadlock_detection);
  EXPECT_EQ(s->deadlock_timeout, std::chrono::seconds(30));
}

// Members are built in declaration order, and each one points at the one before it, so out must
// stay first and log last.
struct Fixture {
  std::string out;
  Capture capture{&out};
  ControlStripper strip{&capture};
  std::shared_ptr<Logger> log = std::make_shared<Logger>(&strip);
  Fixture() {
    log->SetClock(
        [] { return base::Time::Date(2024, 5, 1, 10, 0, 7, 123456000); });
  }
};

TEST(Logger, LinesHeadersAndStripping) {
  Fixture f;
  // The tab and the escape byte each become a space, hence two spaces before "[31mred"; the
  // carriage return stays. A newline is added only where the text lacks one, as "done\n" shows.
  f.log->Infof("copied {} files\tto \x1b[31mred\r", 3);
  f.log->Warnln("a", 1, "b");
  f.log->Verbosef("done\n");
  EXPECT_EQ(f.out,
            "10:00:07 INFO: copied 3 files to  [31mred\r\n"
            "10:00:07 WARNING: a 1 b\n"
            "10:00:07 VERBOSE: done\n");

  f.out.clear();
  auto fac = f.log->NewFacility("sync", "Mutexes");
  fac->Debugf("hidden");
  fac->Infof("shown");
  f.log->Debugf("base debug always writes");
  EXPECT_EQ(f.out,
            "10:00:07 INFO: shown\n10:00:07 DEBUG: base debug always writes\n");

  f.out.clear();
  // Debugging a facility also switches the header to date, microseconds and source position;
  // turning it off brings the short time back.
  f.log->SetDebug("sync", true);
  fac->Debugf("now visible");
  EXPECT_TRUE(FullMatch(
      R"(2024/05/01 10:00:07\.123456 logger_test\.cc:\d+: DEBUG: now visible\n)",
      f.out))
      << f.out;
  f.out.clear();
  f.log->SetDebug("sync", false);
  fac->Debugf("hidden again");
  f.log->SetPrefix("pfx ");
  f.log->Infof("back to time only");
  EXPECT_EQ(f.out, "pfx 10:00:07 INFO: back to time only\n");
}

TEST(Logger, HandlersSeeTheirLevelAndAbove) {
  Fixture f;
  std::vector<std::string> at_info, at_debug;
  f.log->AddHandler(LogLevel::kInfo, [&](LogLevel l, std::string_view m) {
    at_info.push_back(std::to_string(static_cast<int>(l)) + ":" +
                      std::string(m));
  });
  f.log->AddHandler(LogLevel::kDebug, [&](LogLevel, std::string_view m) {
    at_debug.emplace_back(m);
  });
  f.log->Debugf("d");
  // Handlers get the trimmed message without header or newline, so this arrives as "i".
  f.log->Infof("  i  \n");
  f.log->Warnln("w");
  EXPECT_THAT(at_info, ::testing::ElementsAre("2:i", "3:w"));
  EXPECT_THAT(at_debug, ::testing::ElementsAre("d", "i", "w"));
}

TEST(SwitchWriter, SwitchesOnceUntilReset) {
  std::string a, b, c;
  Capture ca(&a), cb(&b), cc(&c);
  SwitchWriter w(&ca);
  w.Write("1");
  EXPECT_TRUE(w.Switch(&cb));
  w.Write("2");
  EXPECT_FALSE(w.Switch(&cc));
  w.Write("3");
  // Null restores the first target and permits one more switch: "4" lands in a again, then "5" in
  // c.
  EXPECT_TRUE(w.Switch(nullptr));
  w.Write("4");
  EXPECT_TRUE(w.Switch(&cc));
  w.Write("5");
  EXPECT_EQ(a, "14");
  EXPECT_EQ(b, "23");
  EXPECT_EQ(c, "5");
}

}  // namespace
}  // namespace mosskit::lib::logger
