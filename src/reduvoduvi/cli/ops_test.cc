// Confirmation tokens, plan rendering and run bookkeeping, the validation
// runs of the maintenance commands, and the web browsing session.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "base/files.h"
#include "reduvoduvi/application/identity.h"
#include "reduvoduvi/cli/confirm.h"
#include "reduvoduvi/cli/errors.h"
#include "reduvoduvi/cli/internal/userconfig/userconfig.h"
#include "reduvoduvi/cli/invocation.h"
#include "reduvoduvi/cli/maintenance.h"
#include "reduvoduvi/cli/plans.h"
#include "reduvoduvi/cli/run.h"
#include "reduvoduvi/cli/web.h"
#include "reduvoduvi/restore/backup_fixture_for_testing.h"

namespace reduvoduvi::cli {
namespace {

namespace fs = std::filesystem;
namespace uc = internal::userconfig;
using Words = std::vector<std::string>;

// Filled by Own: the code that Run returned, then the text it wrote to stdout and stderr. The -1
// default marks an outcome that no run has filled.
struct Outcome {
  int exit = -1;
  std::string out, err;
};

// Runs the command line inside the test process, with string streams in place of stdout and
// stderr. The fixed words passed to Run come back in expected texts: "tessarine backup" leads the
// JSON "command" value, and the binary path appears in the rendered cron line, so change them
// together.
Outcome Own(const Words& args, base::Context ctx = {}) {
  std::ostringstream out, err;
  int code = Run(ctx, args, out, err, "tessarine", "tessarine backup", "v0.2.0",
                 "/usr/local/bin/tessarine");
  return {code, out.str(), err.str()};
}

// Runs argv (no shell in between) and returns its stdout and stderr.
std::string Capture(const std::vector<std::string>& argv, int* status) {
  int fds[2];
  if (::pipe(fds) != 0) return "";
  pid_t pid = ::fork();
  // In the child, stdout and stderr both go to the one pipe, so the caller gets them mixed in the
  // order they were written. If execv fails the child leaves with 127, the shell's code for a
  // command that was not found.
  if (pid == 0) {
    ::dup2(fds[1], 1);
    ::dup2(fds[1], 2);
    ::close(fds[0]);
    // execv wants a null-terminated array of mutable char pointers. The pointers refer to the
    // strings in argv, which stay alive until the new program replaces this image.
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execv(args[0], args.data());
    ::_exit(127);
  }
  ::close(fds[1]);
  // The parent has to close its own write end before it reads. With that end still open, read
  // would not report end of file after the child exits and the loop would hang.
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fds[0], buf, sizeof buf)) > 0) out.append(buf, n);
  ::close(fds[0]);
  // The child is reaped after the pipe is drained, because a child with more output than the pipe
  // can hold would block in write while the parent waited for it. Death by a signal gives status
  // -1.
  int rc = 0;
  ::waitpid(pid, &rc, 0);
  *status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
  return out;
}

// Lets a test skip a check when an optional tool is not installed or not executable.
bool Have(const char* path) { return ::access(path, X_OK) == 0; }

TEST(TokenTest, ShapeAndBinding) {
  // The lists differ by a trailing empty field and by a second field, so a hash that merely joined
  // the texts would give the first two the same token.
  const Words one = {"repo-1"};
  const Words with_empty = {"repo-1", ""};
  const Words rev = {"repo-1", "rev-1"};
  std::set<std::string> seen;
  for (std::string_view k :
       {kTokenRevisionDelete, kTokenGCMark, kTokenGCFinalize}) {
    for (const Words* w : {&one, &with_empty, &rev}) {
      std::string t = ConfirmationToken(k, *w);
      EXPECT_EQ(t.size(), 24u);
      EXPECT_EQ(t.find_first_not_of("0123456789abcdef"), std::string::npos);
      seen.insert(t);
    }
  }
  // Every kind and field list gives its own token: the zero byte before an
  // empty field is hashed, and each kind has its own label.
  EXPECT_EQ(seen.size(), 9u);
  // A second list with equal contents must give the same token: it depends on the field values
  // alone, so a plan and a later run can work it out separately.
  EXPECT_EQ(ConfirmationToken(kTokenGCMark, rev),
            ConfirmationToken(kTokenGCMark, Words{"repo-1", "rev-1"}));
  // Field boundaries count: "ab","c" differs from "a","bc".
  EXPECT_NE(ConfirmationToken(kTokenGCMark, Words{"ab", "c"}),
            ConfirmationToken(kTokenGCMark, Words{"a", "bc"}));
  // The token keeps its 24 characters however long the fields are; here the input is 5003 bytes
  // plus whatever separates the fields.
  Words long_fields = {std::string(5000, 'x'), std::string(3, 'y')};
  EXPECT_EQ(ConfirmationToken(kTokenGCFinalize, long_fields).size(), 24u);
}

TEST(CronTest, CalendarsSystemdAccepts) {
  struct Case {
    const char* cron;
    const char* calendar;  // nullptr: refused
  };
  const Case cases[] = {
      {"30 2 * * *", "*-*-* 02:30:00"},
      {"0 3 * * 1", "Mon *-*-* 03:00:00"},
      {"*/15 * * * *", "*-*-* *:00/15:00"},
      {"0 */6 * * *", "*-*-* 00/6:00:00"},
      {"0 0 */2 */3 *", "*-1/3-1/2 00:00:00"},
      {"5 4 * * 0", "Sun *-*-* 04:05:00"},
      {"5 4 * * 7", "Sun *-*-* 04:05:00"},
      {"0 22 * * 1-5", "Mon..Fri *-*-* 22:00:00"},
      {"0 22 * * mon,WED,fri", "Mon,Wed,Fri *-*-* 22:00:00"},
      {"0 8 1 jan,Jul ?", "*-1,7-1 08:00:00"},
      {"0,30 9-17 ? * sat-sun", "Sat..Sun *-*-* 09..17:00,30:00"},
      {"0 1-5/2 * * *", "*-*-* 01..05/2:00:00"},
      {"99 * * * *", nullptr},
      {"0 24 * * *", nullptr},
      {"0 0 0 * *", nullptr},
      {"0 0 * 13 *", nullptr},
      {"0 0 * * 8", nullptr},
      {"0 0 * * */2", nullptr},
      {"0 0 * * MON#2", nullptr},
      {"*/0 * * * *", nullptr},
      {"0 0 * * * *", nullptr},
      {"0 0 * *", nullptr},
      {"0 0 *,1 * *", nullptr},
      {"L 0 * * *", nullptr},
  };
  // The expected texts are compared on every machine; where systemd-analyze exists, systemd itself
  // must parse the result as well.
  const bool analyze = Have("/usr/bin/systemd-analyze");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cron);
    auto got = CronToOnCalendar(c.cron);
    if (c.calendar == nullptr) {
      ASSERT_FALSE(got.has_value()) << *got;
      EXPECT_EQ(got.error().Message(), "invalid five-field cron schedule");
      // A refused schedule holds no value, so the checks below must not dereference it.
      continue;
    }
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    EXPECT_EQ(*got, c.calendar);
    if (analyze) {
      int status = 0;
      std::string out =
          Capture({"/usr/bin/systemd-analyze", "calendar", *got}, &status);
      EXPECT_EQ(status, 0) << out;
    }
  }
  // ValidCronSchedule looks at the form and not at the ranges: 99 passes here, though
  // CronToOnCalendar refuses a minute of 99. The # form fails in both.
  EXPECT_TRUE(ValidCronSchedule("99 99 99 99 99"));
  EXPECT_FALSE(ValidCronSchedule("0 0 * * MON#2"));
}

TEST(CronTest, Quoting) {
  // Nothing can be escaped inside single quotes, so a quote closes the string, adds \' and opens
  // it again: it's becomes 'it'\''s'. An empty word becomes '' because the shell would otherwise
  // drop it.
  EXPECT_EQ(ShellQuote("it's"), "'it'\\''s'");
  EXPECT_EQ(ShellQuote(""), "''");
  // In a unit file, systemd expands % specifiers and $ variables even within double quotes, so
  // both are doubled besides the backslash escapes: 50%$HOME becomes 50%%$$HOME.
  EXPECT_EQ(SystemdQuote("a\"b\\c"), "\"a\\\"b\\\\c\"");
  EXPECT_EQ(SystemdQuote("50%$HOME"), "\"50%%$$HOME\"");
}

TEST(CronTest, RenderedFiles) {
  // The prefix words stand between the binary and "plan run", so the scheduled command reaches the
  // backup command group.
  const Words prefix = {"backup"};
  auto sd =
      RenderPlanScheduleWithPrefix("systemd", "/usr/bin/tessarine", "/etc/cfg",
                                   "nightly", "30 2 * * *", prefix);
  ASSERT_TRUE(sd.has_value()) << sd.error().Message();
  // The systemd format needs a pair of units: the service holds the command, and the timer holds
  // the calendar and names the service in Unit=.
  ASSERT_EQ(sd->size(), 2u);
  EXPECT_EQ(
      sd->at("reduvoduvi-plan-nightly.service"),
      "[Unit]\nDescription=Reduvoduvi plan nightly\n\n[Service]\n"
      "Type=oneshot\nExecStart=\"/usr/bin/tessarine\" \"backup\" \"plan\" "
      "\"run\" \"--name\" \"nightly\" \"--config-dir\" \"/etc/cfg\" "
      "\"--non-interactive\" \"--json\" \"--no-progress\"\n");
  // The schedule is converted with the rules of CronToOnCalendar, so 30 2 * * * becomes *-*-*
  // 02:30:00. Persistent=true makes systemd catch up on a run missed while the machine was off.
  EXPECT_EQ(sd->at("reduvoduvi-plan-nightly.timer"),
            "[Unit]\nDescription=Schedule reduvoduvi plan nightly\n\n[Timer]\n"
            "OnCalendar=*-*-* 02:30:00\nPersistent=true\n"
            "Unit=reduvoduvi-plan-nightly.service\n\n[Install]\n"
            "WantedBy=timers.target\n");

  struct Bad {
    const char* format;
    const char* binary;
    const char* dir;
    const char* schedule;
    const char* text;
  };
  // An empty binary is refused with the same message as a newline or carriage return, either of
  // which would split the one-line command. The format name is case-sensitive, so "Cron" fails.
  const Bad bad[] = {
      {"cron", "", "/c", "* * * * *",
       "binary and config directory must not contain newlines"},
      {"cron", "/b", "/c\nx", "* * * * *",
       "binary and config directory must not contain newlines"},
      {"cron", "/b\r", "/c", "* * * * *",
       "binary and config directory must not contain newlines"},
      {"Cron", "/b", "/c", "* * * * *", "--format must be cron or systemd"},
      {"systemd", "/b", "/c", "0 0 * * MON#2",
       "invalid five-field cron schedule"},
  };
  for (const Bad& b : bad) {
    auto r = RenderPlanScheduleWithPrefix(b.format, b.binary, b.dir, "p",
                                          b.schedule, {});
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Message(), b.text);
  }
}

// The cron line, run the way cron runs it (its "\%" unescaped, the command
// handed to sh), passes every word through unchanged.
TEST(CronTest, CronLineRoundTrip) {
  auto tmp = base::MkdirTemp("", "cron-*");
  ASSERT_TRUE(tmp.has_value());
  // The space, quote and percent sign in the path test shell quoting and cron escaping on the
  // command word itself, not just on its arguments.
  const std::string script = *tmp + "/args it's 50%";
  fs::create_directories(*tmp);
  {
    // The stream is a temporary that closes at the end of this statement, so the script is
    // completely written before it is made executable and run.
    std::ofstream(script) << "#!/bin/sh\nfor a in \"$@\"; do printf '<%s>' "
                             "\"$a\"; done\n";
  }
  ::chmod(script.c_str(), 0755);
  // If the shell expanded $HOME or ended the string at the quote, the directory printed by the
  // script would differ from this text.
  const std::string dir = "/cfg/it's $HOME 100%";
  auto files =
      RenderPlanScheduleWithPrefix("cron", script, dir, "p.1", "0 3 * * 1", {});
  ASSERT_TRUE(files.has_value()) << files.error().Message();
  const std::string line = files->at("reduvoduvi-plan-p.1.cron");
  ASSERT_TRUE(line.starts_with("0 3 * * 1 '"));
  ASSERT_TRUE(line.ends_with("\n"));
  // Cuts off the ten characters of "0 3 * * 1 " at the front and the newline at the end, eleven in
  // total, leaving the text that cron hands to sh.
  std::string command = line.substr(10, line.size() - 11);
  EXPECT_EQ(command.find('%') == std::string::npos ||
                command.find("\\%") != std::string::npos,
            true);
  // Cron ends the command at a bare % and feeds the rest to it as input, so a literal one is
  // written \%. The loop drops that backslash and keeps the %.
  std::string unescaped;
  for (size_t i = 0; i < command.size(); ++i) {
    if (command[i] == '\\' && i + 1 < command.size() && command[i + 1] == '%') {
      continue;
    }
    // Looks back in the original text, not in the unescaped copy, since the backslash has already
    // been skipped there.
    EXPECT_FALSE(command[i] == '%' && (i == 0 || command[i - 1] != '\\'))
        << "unescaped % in " << command;
    unescaped += command[i];
  }
  int status = 0;
  // With -n the shell parses the command without running it, so a quoting mistake shows up as a
  // syntax error before the real run.
  Capture({"/bin/sh", "-n", "-c", unescaped}, &status);
  EXPECT_EQ(status, 0);
  std::string out = Capture({"/bin/sh", "-c", unescaped}, &status);
  EXPECT_EQ(status, 0);
  // The script wraps its arguments in angle brackets, so a word that was split, joined or lost
  // would change the text. "backup" is absent because the prefix was empty.
  EXPECT_EQ(out, "<plan><run><--name><p.1><--config-dir><" + dir +
                     "><--non-interactive><--json><--no-progress>");
  base::IgnoreError(base::RemoveAll(*tmp));
}

// Gives a test its own configuration and state directories, with one source "docs" that backs up
// to the repository "nas". Tests of "plan run" install a fake backup handler, so no real backup
// takes place.
class PlanTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto d = base::MkdirTemp("", "plan-test-*");
    ASSERT_TRUE(d.has_value());
    tmp_ = *d;
    cfg_ = tmp_ + "/cfg";
    state_ = tmp_ + "/state";
    auto c = uc::Init(cfg_);
    ASSERT_TRUE(c.has_value()) << c.error().Message();
    // Update returns an error object that is false on success, and the callback returns an empty
    // one to accept its edits. The source and the repository it refers to are added in the same
    // update.
    ASSERT_FALSE(uc::Update(cfg_, false, [&](uc::Config& c) {
      (*c.sources)["docs"] = {tmp_, "docs", "", "nas"};
      (*c.repositories)["nas"] = {"local://" + tmp_ + "/repo", "", {}};
      return base::Error();
    }));
  }
  // The handlers are reset because the one from FakeBackup captures this fixture and would
  // otherwise outlive it.
  void TearDown() override {
    ResetHandlers();
    base::IgnoreError(base::RemoveAll(tmp_));
  }
  // Wraps the words in "plan" and this test's own directories, so a call does not touch the user's
  // real configuration or state.
  Outcome Plan(Words args) {
    args.insert(args.begin(), "plan");
    args.insert(args.end(), {"--config-dir", cfg_, "--state-dir", state_});
    return Own(args);
  }
  // The backup handler answers from `answer` and records its words.
  void FakeBackup(std::function<base::Result<CommandResult>()> answer) {
    SetHandler(
        "backup",
        [this, answer](const base::Context&, std::span<const std::string> words,
                       std::ostream&) -> base::Result<CommandResult> {
          // Replaces the words of the previous call before answering, so a call that fails is
          // recorded too.
          backup_words_.assign(words.begin(), words.end());
          return answer();
        });
  }
  // The configuration and state paths lie under tmp_, so TearDown clears them by removing that one
  // directory.
  std::string tmp_, cfg_, state_;
  // Stays empty until the fake handler is called, which lets a test show that no backup was
  // started.
  Words backup_words_;
};

TEST_F(PlanTest, AddShowRemoveAndSchedule) {
  Outcome o = Plan({"add", "--name", "nightly", "--source", "docs",
                    "--schedule", "30 2 * * *", "--json"});
  EXPECT_EQ(o.exit, 0) << o.err;
  EXPECT_EQ(o.out,
            "{\"schemaVersion\":1,\"command\":\"tessarine backup plan add\","
            "\"status\":\"succeeded\",\"result\":{\"enabled\":true,\"name\":"
            "\"nightly\",\"schedule\":\"30 2 * * *\",\"source\":\"docs\"}}\n");
  o = Plan({"add", "--name", "nightly", "--source", "docs", "--schedule",
            "30 2 * * *"});
  EXPECT_EQ(o.exit, 3);
  EXPECT_EQ(o.err.substr(0, o.err.find('\n')),
            "plan \"nightly\" already exists");
  // Four fields, six fields and the # form are usage errors with exit code 2, whereas a duplicate
  // name or an unknown source gives 3.
  for (const char* s : {"30 2 * *", "30 2 * * * *", "0 0 * * MON#2"}) {
    o = Plan({"add", "--name", "x", "--source", "docs", "--schedule", s});
    EXPECT_EQ(o.exit, 2) << s;
  }
  o = Plan(
      {"add", "--name", "x", "--source", "nope", "--schedule", "* * * * *"});
  EXPECT_EQ(o.exit, 3);
  // Without --binary the schedule uses the path that Own passes to Run, followed by 'backup' as
  // the prefix word.
  o = Plan({"schedule", "--name", "nightly", "--format", "cron", "--json"});
  EXPECT_EQ(o.exit, 0) << o.err;
  EXPECT_NE(o.out.find("\"reduvoduvi-plan-nightly.cron\":\"30 2 * * * "
                       "'/usr/local/bin/tessarine' 'backup' 'plan' 'run' "
                       "'--name' 'nightly' '--config-dir' '" +
                       cfg_ +
                       "' '--non-interactive' '--json' "
                       "'--no-progress'\\n\""),
            std::string::npos)
      << o.out;
  // An explicit empty --binary is refused and does not fall back to the default path.
  o = Plan({"schedule", "--name", "nightly", "--binary", ""});
  EXPECT_EQ(o.exit, 2);
  EXPECT_EQ(o.err.substr(0, o.err.find('\n')),
            "binary and config directory must not contain newlines");
  o = Plan({"show", "--name", "ghost"});
  EXPECT_EQ(o.exit, 4);
  o = Plan({"remove", "--name", "nightly", "--json"});
  EXPECT_EQ(o.exit, 0);
  EXPECT_NE(o.out.find("{\"name\":\"nightly\",\"removed\":true}"),
            std::string::npos);
  // With its last plan removed, the list is still an empty object and not null, so a JSON reader
  // sees the same type.
  o = Plan({"list", "--json"});
  EXPECT_NE(o.out.find("\"result\":{\"plans\":{}}"), std::string::npos)
      << o.out;
}

TEST_F(PlanTest, RunRecordsEveryOutcome) {
  ASSERT_EQ(Plan({"add", "--name", "n", "--source", "docs", "--schedule",
                  "* * * * *"})
                .exit,
            0);
  // The values given to Object are ready-made JSON text, which is why the revision carries its own
  // quotes.
  FakeBackup([] {
    return base::Result<CommandResult>(
        CommandResult::Object({{"revisionID", "\"rev-1\""}}));
  });
  Outcome o = Plan({"run", "--name", "n", "--json"});
  EXPECT_EQ(o.exit, 0) << o.err;
  // The plan's name does not reach the backup: it gets the source's name, "docs", and a state
  // directory kept per source under sources/docs. Progress and prompts are turned off.
  EXPECT_EQ(backup_words_, (Words{"run", "--name", "docs", "--config-dir", cfg_,
                                  "--state-dir", state_ + "/sources/docs",
                                  "--no-progress", "--non-interactive"}));
  EXPECT_NE(o.out.find("\"backup\":{\"revisionID\":\"rev-1\"}"),
            std::string::npos);
  // The lock directory remains after a finished run, so its presence does not mean that the plan
  // is running.
  EXPECT_TRUE(fs::is_directory(state_ + "/plans/n/run.lock"));

  FakeBackup([] {
    return base::Result<CommandResult>(
        base::Fail(ConflictError("someone else is backing up")));
  });
  o = Plan({"run", "--name", "n"});
  EXPECT_EQ(o.exit, 6);
  auto runs = ReadPlanHistory(state_, "n");
  ASSERT_TRUE(runs.has_value()) << runs.error().Message();
  // History is in order from oldest to newest. The failed run keeps its error code and message but
  // no result, and the succeeded one keeps its result.
  ASSERT_EQ(runs->size(), 2u);
  EXPECT_EQ((*runs)[0].status, "succeeded");
  ASSERT_TRUE((*runs)[0].result.has_value());
  EXPECT_EQ((*runs)[1].status, "failed");
  EXPECT_EQ((*runs)[1].error_code, "conflict");
  EXPECT_EQ((*runs)[1].error, "someone else is backing up");
  EXPECT_FALSE((*runs)[1].result.has_value());
  auto text = base::ReadFile(HistoryPath(state_, "n"));
  ASSERT_TRUE(text.has_value());
  EXPECT_TRUE(text->starts_with("[\n  {\n    \"startedAt\": \""));
  EXPECT_TRUE(text->ends_with("\n]\n"));
  struct stat st;
  ASSERT_EQ(::stat(HistoryPath(state_, "n").c_str(), &st), 0);
  // The mask drops the file type bits; the history must be readable and writable by its owner
  // alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // A published backup stays a success when its history cannot be written.
  FakeBackup(
      [] { return base::Result<CommandResult>(CommandResult::Object({})); });
  // A directory with something in it now stands where the history file belongs, so the write fails
  // even for root, which permission bits would not stop. The file has to go first, as a directory
  // cannot be created over it.
  ASSERT_TRUE(fs::remove(HistoryPath(state_, "n")));
  fs::create_directories(HistoryPath(state_, "n") + "/blocked");
  o = Plan({"run", "--name", "n", "--json"});
  EXPECT_EQ(o.exit, 0);
  EXPECT_NE(o.out.find("\"warnings\":[\"write plan history: "),
            std::string::npos)
      << o.out;
  EXPECT_NE(o.err.find("write plan history: "), std::string::npos);
  // A failed one reports the history failure instead.
  FakeBackup([] {
    return base::Result<CommandResult>(base::Fail(UsageError("bad")));
  });
  // The text and exit code come from the history write, not from the handler's "bad" error.
  o = Plan({"run", "--name", "n"});
  EXPECT_EQ(o.exit, 3);
  EXPECT_TRUE(o.err.starts_with("write plan history: ")) << o.err;
}

TEST_F(PlanTest, DisabledPlanWritesNothing) {
  ASSERT_FALSE(uc::Update(cfg_, false, [](uc::Config& c) {
    // The last value, false, disables the plan. The fake backup would succeed, so the failure
    // below can come only from that flag.
    c.plans["off"] = {"docs", "* * * * *", false};
    return base::Error();
  }));
  FakeBackup(
      [] { return base::Result<CommandResult>(CommandResult::Object({})); });
  Outcome o = Plan({"run", "--name", "off"});
  EXPECT_EQ(o.exit, 3);
  EXPECT_TRUE(o.err.starts_with("plan \"off\" is disabled\n")) << o.err;
  // The lock and the history both live under plans/off, so a missing directory shows that the plan
  // was refused before either was touched.
  EXPECT_FALSE(fs::exists(state_ + "/plans/off"));
  EXPECT_TRUE(backup_words_.empty());
}

TEST_F(PlanTest, HistoryKeepsTheLatestHundred) {
  // Indexes 0 to 100 make 101 records, one more than the limit, so record "0" is dropped and "1"
  // to "100" remain.
  for (int i = 0; i < 101; ++i) {
    PlanRunRecord r;
    // Start times are one second apart. The product is computed in 64 bits, since 101 seconds in
    // nanoseconds do not fit in 32.
    r.started_at = base::Time::UnixNano(int64_t{1000000000} * (i + 1));
    r.finished_at = r.started_at;
    r.status = "failed";
    r.error = std::to_string(i);
    ASSERT_FALSE(AppendPlanHistory(state_, "h", r));
  }
  auto runs = ReadPlanHistory(state_, "h");
  ASSERT_TRUE(runs.has_value());
  ASSERT_EQ(runs->size(), 100u);
  EXPECT_EQ(runs->front().error, "1");
  EXPECT_EQ(runs->back().error, "100");
  // Counts files whose names start with .history- beside the history; repeated appends must not
  // leave any behind.
  int leftovers = 0;
  for (const auto& e : fs::directory_iterator(state_ + "/plans/h")) {
    if (e.path().filename().string().starts_with(".history-")) ++leftovers;
  }
  EXPECT_EQ(leftovers, 0);
}

TEST_F(PlanTest, LockExcludesAndSurvivesAKilledHolder) {
  // A successful acquire returns a function, and calling it releases the lock. Until then a second
  // attempt fails at once instead of waiting, even from the same process.
  auto first = AcquirePlanLock(state_, "p");
  ASSERT_TRUE(first.has_value()) << first.error().Message();
  auto second = AcquirePlanLock(state_, "p");
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().Message(), "plan \"p\" is already running");
  EXPECT_EQ(ClassifyError(second.error()).code, "conflict");
  EXPECT_TRUE(AcquirePlanLock(state_, "other").has_value());
  (*first)();
  auto third = AcquirePlanLock(state_, "p");
  ASSERT_TRUE(third.has_value());
  (*third)();

  // A holder killed with SIGKILL leaves the directory; the next run takes
  // the lock over.
  pid_t pid = ::fork();
  // The child holds the lock and sleeps until it is killed. It leaves through _exit, so it does
  // not run the test program's exit handlers or flush buffers copied from the parent.
  if (pid == 0) {
    auto held = AcquirePlanLock(state_, "k");
    if (!held) ::_exit(1);
    ::pause();
    ::_exit(0);
  }
  const std::string lock = state_ + "/plans/k/run.lock/lock";
  bool held = false;
  // Waits up to about two seconds, 2000 tries a millisecond apart, for the child to take the lock.
  // A missing file means it has not got that far; a refused non-blocking flock means that it holds
  // the lock.
  for (int i = 0; i < 2000 && !held; ++i) {
    int fd = ::open(lock.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
      held = ::flock(fd, LOCK_EX | LOCK_NB) != 0;
      ::close(fd);
    }
    if (!held) ::usleep(1000);
  }
  ASSERT_TRUE(held);
  EXPECT_FALSE(AcquirePlanLock(state_, "k").has_value());
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  // Once waitpid returns, the kernel has closed the dead child's descriptors and dropped its flock
  // with them. The lock is that flock and not the directory, so no stale state needs cleaning up.
  EXPECT_TRUE(fs::is_directory(state_ + "/plans/k/run.lock"));
  auto after = AcquirePlanLock(state_, "k");
  ASSERT_TRUE(after.has_value()) << after.error().Message();
  (*after)();

  // Something else in the lock's place is no lock at all.
  fs::create_directories(state_ + "/plans/f");
  { std::ofstream(state_ + "/plans/f/run.lock") << "x"; }
  auto file = AcquirePlanLock(state_, "f");
  ASSERT_FALSE(file.has_value());
  // The code differs from the "conflict" of a held lock, so a broken state directory is not
  // mistaken for a plan that is running.
  EXPECT_EQ(ClassifyError(file.error()).code, "invalid_config");
  EXPECT_TRUE(file.error().Message().starts_with("acquire plan lock: "));
}

// A repository on disk with one backup, for the handlers that open one.
class RepoTest : public ::testing::Test {
 protected:
  // The repository gets its identity before the backup is made. The ids "repo-1" and "src-1" are
  // what WebSession later expects and asks for.
  void SetUp() override {
    auto id = application::EnsureRepositoryIdentity(
        ctx_, fx_.store.get(),
        {.repo_id = "repo-1", .object_id_key = "object-key"});
    ASSERT_TRUE(id.has_value()) << id.error().Message();
    fx_.Write("a/b.txt", "hello");
    auto b = fx_.Backup("src-1");
    ASSERT_TRUE(b.has_value()) << b.error().Message();
    revision_ = b->revision.record.revision_id;
  }
  void TearDown() override { ResetHandlers(); }
  std::string Target() const { return fx_.tmp + "/repo"; }
  base::Context ctx_;
  restore::testing::BackupFixture fx_;
  // The id of the one backup made in SetUp, to which "latest" must resolve.
  std::string revision_;
};

TEST_F(RepoTest, ValidationRunsChangeNothing) {
  // The preflight context makes a command check its words and the repository, then answer
  // {"prepared":true} instead of doing its work.
  const base::Context pre = WithPreflight({});
  struct Case {
    Words args;
    int exit;
    const char* needle;
  };
  const std::string t = Target();
  // A missing --confirm is refused here with exit 8, but "anything" passes, since the token is
  // compared when the command executes. With --dry-run, mark needs no token. The needles are
  // looked for in stdout, as --json puts errors there too.
  const Case cases[] = {
      {{"check", "--target", t, "--json"}, 0, "{\"prepared\":true}"},
      {{"scrub", "run", "--target", t, "--json"}, 0, "{\"prepared\":true}"},
      {{"gc", "plan", "--target", t, "--json"}, 0, "{\"prepared\":true}"},
      {{"gc", "mark", "--target", t, "--json"},
       8,
       "GC execution requires --confirm from the matching --dry-run/plan; "
       "execution rechecks the token"},
      {{"gc", "finalize", "--target", t, "--confirm", "anything", "--json"},
       0,
       "{\"prepared\":true}"},
      {{"gc", "mark", "--dry-run", "--target", t, "--json"},
       0,
       "{\"prepared\":true}"},
      {{"scrub", "plan", "--mode", "repair", "--target", t, "--json"},
       3,
       "operation is unsupported by this repository"},
      {{"gc", "sweep", "--target", t, "--json"}, 2, "unknown command"},
      {{"check", "extra", "--target", t, "--json"},
       2,
       "unexpected positional arguments: [extra --target"},
  };
  for (const Case& c : cases) {
    Outcome o = Own(c.args, pre);
    EXPECT_EQ(o.exit, c.exit) << c.args[0] << " " << c.args[1] << o.out;
    EXPECT_NE(o.out.find(c.needle), std::string::npos) << o.out;
  }
  // A mark that had really run could leave tombstones, so an empty list shows that the gc rows
  // stopped at validation.
  auto tomb = fx_.store->List(ctx_, "tombstone");
  ASSERT_TRUE(tomb.has_value());
  EXPECT_TRUE(tomb->empty());
}

TEST_F(RepoTest, WebSession) {
  // The result has three outcomes: an error, a session, or an empty optional when no target or
  // repository was asked for, which is not a failure.
  WebConfig none;
  auto s = PrepareWebSession(ctx_, none);
  ASSERT_TRUE(s.has_value());
  EXPECT_FALSE(s->has_value());

  // Here the target counts as supplied although its text is empty, and a repository name is given
  // as well; the refusal is a usage error with exit code 2.
  WebConfig blank;
  blank.target_supplied = true;
  blank.repository = "x";
  auto refused = PrepareWebSession(ctx_, blank);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(WebFailure(refused.error()).exit_code, 2);

  WebConfig c;
  c.target = Target();
  c.target_supplied = true;
  auto opened = PrepareWebSession(ctx_, c);
  ASSERT_TRUE(opened.has_value()) << opened.error().Message();
  ASSERT_TRUE(opened->has_value());
  EXPECT_EQ((*opened)->repo_id, "repo-1");
  EXPECT_EQ((*opened)->mode, "repository");
  EXPECT_TRUE((*opened)->protect_reads);
  EXPECT_EQ((*opened)->browser->runtime()->config().writer_client_id,
            "tessarine-web");
  // Close returns an error object, which is false when the session closed without trouble.
  EXPECT_FALSE((*opened)->Close());

  // The same configuration is reused with its target still set; naming a source turns "latest"
  // into that source's newest revision.
  c.source_supplied = true;
  c.source_id = "src-1";
  c.revision = "latest";
  auto latest = PrepareWebSession(ctx_, c);
  ASSERT_TRUE(latest.has_value()) << latest.error().Message();
  EXPECT_EQ((*latest)->revision_id, revision_);
  EXPECT_FALSE((*latest)->Close());

  // An unknown source in a valid repository is reported as not found with exit code 4, as "plan
  // show" does for an unknown plan.
  c.source_id = "nobody";
  auto missing = PrepareWebSession(ctx_, c);
  ASSERT_FALSE(missing.has_value());
  WebFailureReport r = WebFailure(missing.error());
  EXPECT_EQ(r.code, "not_found");
  EXPECT_EQ(r.exit_code, 4);

  // The name is looked up in a configuration directory that was not created, so the failure is
  // reported as a configuration error and not as "not_found".
  WebConfig unknown;
  unknown.repository = "ghost";
  unknown.config_dir = fx_.tmp + "/no-config";
  auto ghost = PrepareWebSession(ctx_, unknown);
  ASSERT_FALSE(ghost.has_value());
  EXPECT_EQ(WebFailure(ghost.error()).code, "invalid_config");
}

}  // namespace
}  // namespace reduvoduvi::cli
