// `backup plan add|list|show|remove|run|history|schedule`.
#include "reduvoduvi/cli/plans.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <memory>
#include <utility>

#include "base/files.h"
#include "base/gofmt.h"
#include "base/json_writer.h"
#include "base/oserror.h"
#include "base/paths.h"
#include "base/strings.h"
#include "reduvoduvi/cli/errors.h"
#include "reduvoduvi/cli/flags.h"
#include "reduvoduvi/cli/internal/userconfig/userconfig.h"
#include "reduvoduvi/cli/invocation.h"
#include "reduvoduvi/cli/targets.h"

namespace reduvoduvi::cli {

namespace {

namespace uc = internal::userconfig;

// The form used inside `plan list`, where the plan's name is the key of the enclosing object and
// so is left out here.
std::string PlanJson(const uc::Plan& p) {
  return CommandResult::Object({{"source", JsonText(p.source)},
                                {"schedule", JsonText(p.schedule)},
                                {"enabled", p.enabled ? "true" : "false"}})
      .json;
}

// The answer of `plan add` and `plan show`: the fields of PlanJson plus the name, since no
// enclosing key carries it.
CommandResult PlanAnswer(std::string_view name, const uc::Plan& p) {
  return CommandResult::Object({{"name", JsonText(name)},
                                {"source", JsonText(p.source)},
                                {"schedule", JsonText(p.schedule)},
                                {"enabled", p.enabled ? "true" : "false"}});
}

// The lookup shared by the subcommands that need an existing plan. It returns a copy, so `plan
// remove` can erase the entry from the config while the caller still holds the plan. A malformed
// name is a usage error, an unknown one a not-found error.
base::Result<uc::Plan> NamedPlan(const uc::Config& c, std::string_view name) {
  if (!uc::ValidName(name)) {
    return base::Fail(UsageError("--name is required"));
  }
  auto it = c.plans.find(std::string(name));
  if (it == c.plans.end()) {
    return base::Fail(
        NotFoundError("plan " + base::Quote(name) + " not found"));
  }
  return it->second;
}

// Holds the history file and the run lock of one plan: state directory "/s" and plan "nightly"
// give "/s/plans/nightly". The name is joined as it is; ExecutePlan has put it through ValidName
// by then.
std::string PlanDir(std::string_view state_dir, std::string_view plan) {
  return base::PathJoin({state_dir, "plans", plan});
}

// Goes left to right and does not look at inserted text again, so replacing "%" with "%%" ends:
// "a%b" becomes "a%%b". `from` must not be empty, because an empty match would never move `start`
// forward.
std::string ReplaceAll(std::string_view s, std::string_view from,
                       std::string_view to) {
  std::string out;
  size_t start = 0;
  while (true) {
    size_t at = s.find(from, start);
    if (at == std::string_view::npos) break;
    out.append(s.substr(start, at - start));
    out.append(to);
    start = at + from.size();
  }
  out.append(s.substr(start));
  return out;
}

// ---- cron to systemd calendar

constexpr std::string_view kWeekdays[] = {"Sun", "Mon", "Tue", "Wed",
                                          "Thu", "Fri", "Sat", "Sun"};
// Lower case because these are only compared with lowered input; a match is written as its number,
// so "MAR" gives 3. The weekday names above are also output and keep systemd's spelling.
constexpr std::string_view kMonths[] = {"jan", "feb", "mar", "apr",
                                        "may", "jun", "jul", "aug",
                                        "sep", "oct", "nov", "dec"};

// Selects the names, the range and the zero padding that CalendarValue applies.
enum class Field { kMinute, kHour, kDay, kMonth, kWeekday };

// Accepts the text only when all of it is consumed: "07" gives 7, while "", "5x" and "100" give
// nullopt. The two-character limit keeps the value far from overflow.
std::optional<int> Number(std::string_view s) {
  if (s.empty() || s.size() > 2) return std::nullopt;
  int v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

// One value of a field as systemd writes it, or nullopt.
std::optional<std::string> CalendarValue(Field f, std::string_view s) {
  const std::string lower = base::ToLower(s);
  if (f == Field::kWeekday) {
    // Seven entries cover all the names; the eighth repeats "Sun" so that the number 7 means
    // Sunday just as 0 does.
    for (size_t i = 0; i < 7; ++i) {
      if (lower == base::ToLower(kWeekdays[i]))
        return std::string(kWeekdays[i]);
    }
    auto n = Number(s);
    if (!n || *n > 7) return std::nullopt;
    return std::string(kWeekdays[*n]);
  }
  // Text that is no month name falls through to the numeric path: "3" is accepted there, and "foo"
  // fails in Number.
  if (f == Field::kMonth) {
    for (size_t i = 0; i < 12; ++i) {
      if (lower == kMonths[i]) return std::to_string(i + 1);
    }
  }
  auto n = Number(s);
  if (!n) return std::nullopt;
  // Inclusive limits of the field. The default case is the month, since weekdays have already
  // returned.
  const auto [lo, hi] = [f]() -> std::pair<int, int> {
    switch (f) {
      case Field::kMinute:
        return {0, 59};
      case Field::kHour:
        return {0, 23};
      case Field::kDay:
        return {1, 31};
      default:
        return {1, 12};
    }
  }();
  if (*n < lo || *n > hi) return std::nullopt;
  // Written anew from the number, so a day given as "07" comes out as "7". Minutes and hours get
  // their zero back below: minute "5" becomes "05".
  std::string out = std::to_string(*n);
  if ((f == Field::kMinute || f == Field::kHour) && out.size() == 1) {
    out = "0" + out;
  }
  return out;
}

// One comma-separated element: "*", "?", a value, "a-b", and either of the
// first and the last two followed by "/n".
std::optional<std::string> CalendarElement(Field f, std::string_view e) {
  std::string_view base = e;
  std::optional<std::string_view> step;
  // The step is split off first, so the "-" searched for below belongs to the range: in "9-17/2"
  // the base is "9-17" and the step "2". For hours the result is "09..17/2".
  if (size_t slash = e.find('/'); slash != std::string_view::npos) {
    base = e.substr(0, slash);
    step = e.substr(slash + 1);
    auto n = Number(*step);
    // A weekday takes no repetition in a systemd calendar.
    if (!n || *n == 0 || f == Field::kWeekday) return std::nullopt;
  }
  std::string out;
  if (base == "*" || base == "?") {
    if (step) {
      // Repetition from the field's first value: minutes and hours count
      // from 00, days and months from 1 (systemd has no day or month 0).
      out = (f == Field::kMinute || f == Field::kHour) ? "00" : "1";
    } else {
      out = "*";
    }
  } else if (size_t dash = base.find('-'); dash != std::string_view::npos) {
    // Both ends go through CalendarValue, so names work in ranges: "mon-fri" becomes "Mon..Fri"
    // and "jan-mar" becomes "1..3". An open range such as "5-" has an empty half, which is
    // refused.
    auto a = CalendarValue(f, base.substr(0, dash));
    auto b = CalendarValue(f, base.substr(dash + 1));
    if (!a || !b) return std::nullopt;
    out = *a + ".." + *b;
  } else {
    auto v = CalendarValue(f, base);
    if (!v) return std::nullopt;
    out = *v;
  }
  if (step) out += "/" + std::string(*step);
  return out;
}

// Converts a whole field by splitting it at commas; one bad element rejects the field. Minutes
// "0,30" become "00,30". An empty element, as in "1,,2", fails in CalendarValue.
std::optional<std::string> CalendarField(Field f, std::string_view field) {
  std::string out;
  size_t start = 0;
  while (true) {
    size_t comma = field.find(',', start);
    std::string_view e = field.substr(start, comma == std::string_view::npos
                                                 ? std::string_view::npos
                                                 : comma - start);
    auto v = CalendarElement(f, e);
    if (!v) return std::nullopt;
    // A list holding "*" is the whole range.
    if (*v == "*" && field.find(',') != std::string_view::npos) {
      return std::nullopt;
    }
    if (!out.empty()) out += ",";
    out += *v;
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return out;
}

}  // namespace

// Serves both the history file and the answer of `plan history`. AppendPlanHistory reads all
// records back and rewrites them, so a key must be spelled the same here and in ReadJson, or its
// value is lost with the next run.
void WriteJson(base::JsonWriter& w, const PlanRunRecord& r) {
  w.BeginObject();
  w.Field("startedAt", r.started_at);
  w.Field("finishedAt", r.finished_at);
  w.Field("status", r.status);
  if (r.result) w.Field("result", *r.result);
  w.FieldOmitEmpty("errorCode", r.error_code);
  w.FieldOmitEmpty("error", r.error);
  w.EndObject();
}

void ReadJson(base::JsonFields& f, PlanRunRecord& r) {
  f.Field("startedAt", &r.started_at);
  f.Field("finishedAt", &r.finished_at);
  f.Field("status", &r.status);
  f.Field("result", &r.result);
  f.Field("errorCode", &r.error_code);
  f.Field("error", &r.error);
}

// Tests the field count and the characters, not the ranges. `plan add` relies on this check alone,
// so "99 * * * *" can be stored; CronToOnCalendar refuses it later because minute 99 is above 59.
bool ValidCronSchedule(std::string_view schedule) {
  std::vector<std::string_view> fields = base::Fields(schedule);
  if (fields.size() != 5) return false;
  for (std::string_view f : fields) {
    for (char c : f) {
      const bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') ||
                      (c >= 'A' && c <= 'Z') || c == '*' || c == '/' ||
                      c == '?' || c == ',' || c == '-';
      if (!ok) return false;
    }
  }
  return true;
}

// Turns each field into its systemd form and puts them in calendar order. "30 2 * * 1-5" gives
// minute "30", hour "02", day and month "*", weekday "Mon..Fri", and so "Mon..Fri *-*-* 02:30:00".
// A single field that cannot be converted fails the whole schedule.
base::Result<std::string> CronToOnCalendar(std::string_view schedule) {
  const base::Error invalid =
      base::NewError("invalid five-field cron schedule");
  if (!ValidCronSchedule(schedule)) return base::Fail(invalid);
  std::vector<std::string_view> f = base::Fields(schedule);
  auto minute = CalendarField(Field::kMinute, f[0]);
  auto hour = CalendarField(Field::kHour, f[1]);
  auto day = CalendarField(Field::kDay, f[2]);
  auto month = CalendarField(Field::kMonth, f[3]);
  auto weekday = CalendarField(Field::kWeekday, f[4]);
  if (!minute || !hour || !day || !month || !weekday) {
    return base::Fail(invalid);
  }
  std::string out;
  // The weekday part of a systemd calendar is optional, so "any weekday" is expressed by leaving
  // it out.
  if (*weekday != "*") out = *weekday + " ";
  return out + "*-" + *month + "-" + *day + " " + *hour + ":" + *minute + ":00";
}

// A single quote cannot be escaped inside single quotes, so each one closes the string, adds an
// escaped quote and opens the string again: it's becomes 'it'\''s'. An empty word becomes '' and
// still counts as an argument.
std::string ShellQuote(std::string_view word) {
  return "'" + ReplaceAll(word, "'", "'\\''") + "'";
}

std::string SystemdQuote(std::string_view word) {
  // Backslashes must be doubled first. Done after the quotes, this step would also double the
  // backslash just put before each quote, and the quote would then end the word.
  std::string s = ReplaceAll(word, "\\", "\\\\");
  s = ReplaceAll(s, "\"", "\\\"");
  // systemd expands specifiers ("%h") and variables ("$HOME") in ExecStart
  // even inside quotes; doubled, they stand for themselves.
  s = ReplaceAll(s, "%", "%%");
  s = ReplaceAll(s, "$", "$$");
  return "\"" + s + "\"";
}

// Returns file names with their contents and writes nothing to disk. Both formats run the same
// command: the executable, the prefix words, then `plan run` with its flags. Only the systemd
// branch parses the schedule; the cron branch copies it as given.
base::Result<std::map<std::string, std::string>> RenderPlanScheduleWithPrefix(
    std::string_view format, std::string_view executable,
    std::string_view config_dir, std::string_view plan,
    std::string_view schedule, std::span<const std::string> prefix) {
  // Cron entries and unit files are read line by line, so a line break inside a quoted word would
  // cut the command short.
  auto has_newline = [](std::string_view s) {
    return s.find_first_of("\r\n") != std::string_view::npos;
  };
  if (executable.empty() || has_newline(executable) ||
      has_newline(config_dir)) {
    return base::Fail(base::NewError(
        "binary and config directory must not contain newlines"));
  }
  // The flags listed here have to be ones that ExecutePlan binds, because the scheduled command is
  // parsed there.
  std::vector<std::string> words(prefix.begin(), prefix.end());
  for (std::string_view w :
       {std::string_view("plan"), std::string_view("run"),
        std::string_view("--name"), plan, std::string_view("--config-dir"),
        config_dir, std::string_view("--non-interactive"),
        std::string_view("--json"), std::string_view("--no-progress")}) {
    words.emplace_back(w);
  }
  const std::string base_name = "reduvoduvi-plan-" + std::string(plan);
  std::map<std::string, std::string> files;
  if (format == "cron") {
    // cron turns an unescaped "%" into a line break, also inside quotes.
    std::string line = std::string(schedule) + " " +
                       ReplaceAll(ShellQuote(executable), "%", "\\%");
    for (const std::string& w : words) {
      line += " " + ReplaceAll(ShellQuote(w), "%", "\\%");
    }
    // The closing newline matters: cron implementations may ignore or reject a last line without
    // one.
    files[base_name + ".cron"] = line + "\n";
    return files;
  }
  if (format == "systemd") {
    auto calendar = CronToOnCalendar(schedule);
    if (!calendar) return base::Fail(calendar.error());
    std::string exec = "ExecStart=" + SystemdQuote(executable);
    for (const std::string& w : words) exec += " " + SystemdQuote(w);
    // With Type=oneshot the unit counts as starting until the process exits, so the timer does not
    // start a second copy of it meanwhile.
    files[base_name + ".service"] =
        "[Unit]\nDescription=Reduvoduvi plan " + std::string(plan) +
        "\n\n[Service]\nType=oneshot\n" + exec + "\n";
    // Unit= names the service file made above, so both must keep the same base name.
    // Persistent=true makes systemd catch up at once on a run that was missed while the timer was
    // inactive, for instance because the machine was off.
    files[base_name + ".timer"] =
        "[Unit]\nDescription=Schedule reduvoduvi plan " + std::string(plan) +
        "\n\n[Timer]\nOnCalendar=" + *calendar +
        "\nPersistent=true\nUnit=" + base_name +
        ".service\n\n[Install]\nWantedBy=timers.target\n";
    return files;
  }
  return base::Fail(base::NewError("--format must be cron or systemd"));
}

std::string HistoryPath(std::string_view state_dir, std::string_view plan) {
  return base::PathJoin({PlanDir(state_dir, plan), "history.json"});
}

base::Result<std::vector<PlanRunRecord>> ReadPlanHistory(
    std::string_view state_dir, std::string_view plan) {
  const std::string path = HistoryPath(state_dir, plan);
  auto data = base::ReadFile(path);
  if (!data) {
    // No file yet means the plan has no recorded run, which is an empty history and not an error.
    // Other read errors and malformed JSON are returned.
    if (base::IsNotExist(data.error())) return std::vector<PlanRunRecord>{};
    return base::Fail(data.error());
  }
  std::vector<PlanRunRecord> records;
  if (base::Error err = base::DecodeJson(*data, &records)) {
    return base::Fail(err);
  }
  return records;
}

// Reads the whole list, adds one record and writes the list back. Two callers at once could each
// start from the same list and lose a record, so `plan run` calls this while it holds the plan
// lock.
base::Error AppendPlanHistory(std::string_view state_dir, std::string_view plan,
                              const PlanRunRecord& record) {
  auto records = ReadPlanHistory(state_dir, plan);
  // Stopping here leaves an unreadable or malformed history file as it is instead of replacing it
  // with a list of one record.
  if (!records) return records.error();
  if (base::Error err = base::MkdirPrivate(PlanDir(state_dir, plan))) {
    return err;
  }
  records->push_back(record);
  // Records are in the order they were added, so the oldest are at the front. With 101 records the
  // first one is erased and 100 remain.
  if (records->size() > kPlanHistoryLimit) {
    records->erase(records->begin(),
                   records->end() - static_cast<ptrdiff_t>(kPlanHistoryLimit));
  }
  auto text = base::MarshalJson(*records, base::kJsonIndented);
  if (!text) return text.error();
  return uc::WritePrivateFile(HistoryPath(state_dir, plan), "history",
                              *text + "\n");
}

base::Result<std::function<void()>> AcquirePlanLock(std::string_view state_dir,
                                                    std::string_view plan) {
  const std::string dir = PlanDir(state_dir, plan);
  if (base::Error err = base::MkdirPrivate(dir)) {
    return base::Fail(
        InvalidConfigError("create plan state: " + err.Message(), err));
  }
  const std::string lock_dir = base::PathJoin({dir, "run.lock"});
  int rc;
  do {
    rc = ::mkdir(lock_dir.c_str(), 0700);
  } while (rc != 0 && errno == EINTR);
  // EEXIST is the usual case after the first run, since the directory is kept. If something other
  // than a directory has that name, the open below fails and reports it.
  if (rc != 0 && errno != EEXIST) {
    base::Error err = base::NewPathError("mkdir", lock_dir, errno);
    return base::Fail(
        InvalidConfigError("acquire plan lock: " + err.Message(), err));
  }
  const std::string lock_file = base::PathJoin({lock_dir, "lock"});
  int fd;
  do {
    // O_CLOEXEC keeps the descriptor, and the lock with it, out of programs this process executes.
    // O_NOFOLLOW makes the open fail when "lock" is a symbolic link.
    fd = ::open(lock_file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW,
                0600);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    base::Error err = base::NewPathError("open", lock_file, errno);
    return base::Fail(
        InvalidConfigError("acquire plan lock: " + err.Message(), err));
  }
  do {
    // LOCK_NB makes a second run fail at once with a conflict instead of waiting and then backing
    // up again right after the first.
    rc = ::flock(fd, LOCK_EX | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    // Saved before close(), which may change errno.
    const int e = errno;
    ::close(fd);
    if (e == EWOULDBLOCK) {
      return base::Fail(
          ConflictError("plan " + base::Quote(plan) + " is already running"));
    }
    base::Error err = base::NewPathError("flock", lock_file, e);
    return base::Fail(
        InvalidConfigError("acquire plan lock: " + err.Message(), err));
  }
  // Closing the descriptor drops the flock. Call the function exactly once: a second call could
  // close an unrelated file that was given the same number. The lock file stays in place, because
  // after a deletion another process could lock a new file of that name while the old one is still
  // locked.
  return std::function<void()>([fd] { ::close(fd); });
}

// Parses one flag set for all subcommands, then loads the config. `add` and `list` come first
// because they need no existing plan; the others share the NamedPlan lookup. Only `run` and
// `history` go on to resolve the state directory.
base::Result<CommandResult> ExecutePlan(const base::Context& ctx,
                                        std::span<const std::string> words,
                                        std::ostream& diag) {
  if (words.empty()) {
    return base::Fail(UsageError("plan subcommand is required"));
  }
  const std::string sub = words[0];
  FlagParser p("plan " + sub);
  std::string name, source, schedule, format, binary, config_dir, state_dir;
  bool binary_given = false;
  bool json = false, non_interactive = false, no_progress = false;
  p.BindString(&name, "name");
  p.BindString(&source, "source");
  p.BindString(&schedule, "schedule");
  p.BindString(&format, "format");
  // Remembers that the flag was present, so that an empty --binary is refused when the schedule is
  // rendered instead of falling back to the default executable.
  p.BindFunc("binary", [&](std::string_view v) {
    binary = std::string(v);
    binary_given = true;
  });
  p.BindString(&config_dir, "config-dir");
  p.BindString(&state_dir, "state-dir");
  AddOutputFlags(p, &json, &non_interactive, &no_progress);
  if (base::Error err = p.Parse(words.subspan(1))) return base::Fail(err);
  if (!p.Args().empty()) {
    return base::Fail(UsageError("unexpected arguments: [" +
                                 base::Join(p.Args(), " ") + "]"));
  }
  std::string dir;
  base::Result<uc::Config> cfg = LoadUserConfig(config_dir, &dir);
  if (!cfg) return base::Fail(cfg.error());

  auto save = [&](const uc::Config& c) -> base::Error {
    if (base::Error err = uc::Save(dir, c)) {
      return InvalidConfigError("save config: " + err.Message(), err);
    }
    return {};
  };

  if (sub == "add") {
    if (!uc::ValidName(name) || !uc::ValidName(source) ||
        !ValidCronSchedule(schedule)) {
      return base::Fail(UsageError(
          "--name, --source, and a valid five-field --schedule are required"));
    }
    if (!cfg->sources->contains(source)) {
      return base::Fail(InvalidConfigError("source profile " +
                                           base::Quote(source) + " not found"));
    }
    if (cfg->plans.contains(name)) {
      return base::Fail(
          InvalidConfigError("plan " + base::Quote(name) + " already exists"));
    }
    uc::Plan plan{source, schedule, true};
    // Comes after all checks and before the config is changed, so a preflight reports the same
    // refusals as a real `plan add`.
    if (PreflightOnly(ctx)) return PreparedResult();
    cfg->plans[name] = plan;
    if (base::Error err = save(*cfg)) return base::Fail(err);
    return PlanAnswer(name, plan);
  }
  if (sub == "list") {
    std::map<std::string, std::string> plans;
    // Each value is JSON text already and is nested as an object. The map keeps the plans sorted
    // by name.
    for (const auto& [n, plan] : cfg->plans) plans[n] = PlanJson(plan);
    return CommandResult::Object(
        {{"plans", CommandResult::Object(plans).json}});
  }

  // Runs before an unknown subcommand is noticed, so a mistyped one without a valid --name gets
  // the error about the name.
  auto plan = NamedPlan(*cfg, name);
  if (!plan) return base::Fail(plan.error());
  if (sub == "show") return PlanAnswer(name, *plan);
  if (sub == "remove") {
    // Changes only the config in memory; a preflight returns before it is saved. The plan's state
    // directory is not touched, so a later plan of the same name continues the old history.
    cfg->plans.erase(name);
    if (PreflightOnly(ctx)) return PreparedResult();
    if (base::Error err = save(*cfg)) return base::Fail(err);
    return CommandResult::Object(
        {{"name", JsonText(name)}, {"removed", "true"}});
  }
  if (sub == "schedule") {
    const Options inv = Invocation(ctx);
    // Taken from the first of these that is available: --binary, the executable of the invocation,
    // the first word of the command name, the root name.
    std::string executable = binary;
    if (!binary_given) {
      executable = inv.executable;
      if (executable.empty()) {
        auto first = base::Fields(inv.command_name);
        executable =
            first.empty() ? std::string(kRootName) : std::string(first[0]);
      }
    }
    std::vector<std::string> prefix;
    // The words after the first in the command name must be repeated in the scheduled command.
    // With the name "tool backup", the prefix is "backup" and the command reads `tool backup plan
    // run ...`.
    if (!inv.command_name.empty() && inv.command_name != kRootName) {
      auto fields = base::Fields(inv.command_name);
      for (size_t i = 1; i < fields.size(); ++i) {
        prefix.emplace_back(fields[i]);
      }
    }
    auto files = RenderPlanScheduleWithPrefix(format, executable, dir, name,
                                              plan->schedule, prefix);
    if (!files) {
      return base::Fail(UsageError(files.error().Message(), files.error()));
    }
    std::map<std::string, std::string> f;
    // The contents go into the answer as JSON strings; installing the files is left to the user.
    for (const auto& [k, v] : *files) f[k] = JsonText(v);
    return CommandResult::Object({{"name", JsonText(name)},
                                  {"format", JsonText(format)},
                                  {"files", CommandResult::Object(f).json}});
  }
  if (sub != "run" && sub != "history") {
    return base::Fail(
        UsageError("unknown plan subcommand " + base::Quote(sub)));
  }
  // Only `run` is refused for a disabled plan; its history can still be read.
  if (sub == "run" && !plan->enabled) {
    return base::Fail(
        InvalidConfigError("plan " + base::Quote(name) + " is disabled"));
  }
  auto state = uc::ResolveStateDir(state_dir);
  if (!state) {
    return base::Fail(InvalidConfigError(
        "resolve state directory: " + state.error().Message(), state.error()));
  }
  if (sub == "history") {
    auto runs = ReadPlanHistory(*state, name);
    if (!runs) {
      return base::Fail(InvalidConfigError(
          "read plan history: " + runs.error().Message(), runs.error()));
    }
    auto list = base::MarshalJson(*runs);
    if (!list) return base::Fail(list.error());
    return CommandResult::Object({{"name", JsonText(name)}, {"runs", *list}});
  }

  // plan run: the backup command with a fixed word list.
  const std::vector<std::string> backup_words = {
      "backup",        "run",
      "--name",        plan->source,
      "--config-dir",  dir,
      "--state-dir",   base::PathJoin({*state, "sources", plan->source}),
      "--no-progress", "--non-interactive"};
  // The preflight is passed on to the backup command through the same context. It takes no lock
  // and adds no history record.
  if (PreflightOnly(ctx)) return Execute(ctx, backup_words, diag);
  auto release = AcquirePlanLock(*state, name);
  if (!release) return base::Fail(release.error());
  // Releases the lock on every return below. It is held past the backup until the history is
  // written, which protects the read and rewrite in AppendPlanHistory.
  struct Releaser {
    std::function<void()> fn;
    ~Releaser() { fn(); }
  } releaser{std::move(*release)};

  PlanRunRecord record;
  record.started_at = base::Time::NowUTC();
  base::Result<CommandResult> backup = Execute(ctx, backup_words, diag);
  record.finished_at = base::Time::NowUTC();
  if (backup) {
    record.status = "succeeded";
    // Parsed so that the history stores the backup's answer as a nested JSON value and not as a
    // quoted string.
    auto v = base::ParseJson(backup->json);
    if (!v) return base::Fail(v.error());
    record.result = std::move(*v);
  } else {
    // The history keeps the classified code and message; `result` stays unset and is left out of
    // the record.
    Classification c = ClassifyError(backup.error());
    record.status = "failed";
    record.error_code = c.code;
    record.error = c.message;
  }
  std::vector<std::string> warnings;
  if (base::Error err = AppendPlanHistory(*state, name, record)) {
    base::Error wrapped =
        InvalidConfigError("write plan history: " + err.Message(), err);
    if (!backup) return base::Fail(wrapped);
    // The revision is published: reporting failure now would invite a
    // second run for a backup that exists. Say what went wrong beside it.
    warnings.push_back(wrapped.Message());
    // Also written to the diagnostic stream, so the problem shows up outside the JSON answer as
    // well.
    diag << wrapped.Message() << "\n";
    diag.flush();
  }
  // Returned only after the failed run has been recorded, so failures appear in `plan history`
  // too.
  if (!backup) return base::Fail(backup.error());
  std::map<std::string, std::string> answer = {
      {"name", JsonText(name)},
      {"source", JsonText(plan->source)},
      {"startedAt", JsonText(record.started_at.FormatRFC3339Nano())},
      {"finishedAt", JsonText(record.finished_at.FormatRFC3339Nano())},
      {"backup", backup->json}};
  // The key exists only when there is something to report. The array is put together by hand from
  // JSON strings, because Object builds objects only.
  if (!warnings.empty()) {
    std::string list = "[";
    for (size_t i = 0; i < warnings.size(); ++i) {
      if (i > 0) list += ",";
      list += JsonText(warnings[i]);
    }
    answer["warnings"] = list + "]";
  }
  return CommandResult::Object(answer);
}

}  // namespace reduvoduvi::cli
