/*
 * Connects handlers' variables to the command tree's declared options, and offers small helpers
 * that read raw arguments without a full parse. A handler binds its options first and then calls
 * Parse; each binding looks up the declaration by command name and takes the default and
 * description from there, so handlers do not repeat them. Binding an undeclared option aborts the
 * program, while bad input comes back as a usage error.
 */
#include "reduvoduvi/cli/flags.h"

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <set>

#include "base/gofmt.h"
#include "base/gotime.h"
#include "base/strconv.h"
#include "base/strings.h"
#include "internal/command/output.h"
#include "reduvoduvi/cli/errors.h"

namespace reduvoduvi::cli {

namespace {

// Passes an option's text to a callback. Set reports success whatever the callback does, so a
// callback has no way to reject a value.
class FuncValue final : public base::FlagValue {
 public:
  explicit FuncValue(std::function<void(std::string_view)> fn)
      : fn_(std::move(fn)) {}
  base::Error Set(std::string_view text) override {
    fn_(text);
    return {};
  }
  std::string String() const override { return ""; }

 private:
  std::function<void(std::string_view)> fn_;
};

// First words whose commands may fall back to the "common" option group when neither the command
// nor its own group settles the lookup.
bool CommonForFirstWord(std::string_view w) {
  static const std::set<std::string, std::less<>> kWords = {
      "gc",     "help",   "repo",    "check",   "scrub",    "backup",
      "doctor", "source", "restore", "version", "revision", "capabilities"};
  return kWords.contains(w);
}

const CommandFlagSpec* FindIn(const std::vector<CommandFlagSpec>& list,
                              std::string_view option) {
  for (const CommandFlagSpec& s : list) {
    if (s.name == option) return &s;
  }
  return nullptr;
}

}  // namespace

// Accepts just these spellings: "True" is true, while "yes" and the empty string give no value.
std::optional<bool> ParseBoolForm(std::string_view s) {
  if (s == "1" || s == "t" || s == "T" || s == "true" || s == "TRUE" ||
      s == "True") {
    return true;
  }
  if (s == "0" || s == "f" || s == "F" || s == "false" || s == "FALSE" ||
      s == "False") {
    return false;
  }
  return std::nullopt;
}

// Finds the declaration of an option for a command name such as "repo layout". An exactly resolved
// command decides alone; otherwise the group of the first word is searched, then the common group.
// The result points into those tables and is null when nothing matches.
const CommandFlagSpec* DeclaredFlag(std::string_view parser_name,
                                    std::string_view option) {
  std::vector<std::string> words;
  for (std::string_view w : base::Fields(parser_name)) words.emplace_back(w);
  Resolution r = ResolveCommand(words);
  // The path must have one entry more than the words, so two words need a path of three. A shorter
  // path means that only part of the name was resolved, and the groups are searched instead.
  if (r.ok && r.path.size() == words.size() + 1) {
    // Returns even when nothing is found, so a resolved command does not borrow options from a
    // group.
    return FindIn(r.node->options, option);
  }
  if (words.empty()) return nullptr;
  const auto& groups = OptionGroups();
  if (auto it = groups.find(words[0]); it != groups.end()) {
    if (const CommandFlagSpec* s = FindIn(it->second, option)) return s;
  }
  if (CommonForFirstWord(words[0])) {
    return FindIn(groups.at("common"), option);
  }
  return nullptr;
}

const CommandFlagSpec& FlagParser::Declared(std::string_view option) const {
  const CommandFlagSpec* s = DeclaredFlag(name_, option);
  if (s == nullptr) {
    // A handler binding an option its command does not declare is a defect
    // of the program, never of the input.
    std::fprintf(stderr, "undeclared backup parameter %s --%.*s\n",
                 name_.c_str(), static_cast<int>(option.size()), option.data());
    std::abort();
  }
  return *s;
}

void FlagParser::BindString(std::string* p, std::string_view name) {
  const CommandFlagSpec& s = Declared(name);
  set_.String(p, s.name, s.default_text, s.description);
}

void FlagParser::BindBool(bool* p, std::string_view name) {
  const CommandFlagSpec& s = Declared(name);
  // A default text that is not a boolean form, such as an empty one, counts as false; the number
  // and duration bindings below likewise fall back to zero.
  set_.Bool(p, s.name, ParseBoolForm(s.default_text).value_or(false),
            s.description);
}

void FlagParser::BindInt(int64_t* p, std::string_view name) {
  const CommandFlagSpec& s = Declared(name);
  auto v = base::ParseInt(s.default_text, 10, 64);
  set_.Int(p, s.name, v ? *v : 0, s.description);
}

void FlagParser::BindUint64(uint64_t* p, std::string_view name) {
  const CommandFlagSpec& s = Declared(name);
  auto v = base::ParseUint(s.default_text, 10, 64);
  set_.Uint64(p, s.name, v ? *v : 0, s.description);
}

void FlagParser::BindDuration(std::chrono::nanoseconds* p,
                              std::string_view name) {
  const CommandFlagSpec& s = Declared(name);
  auto v = base::ParseDuration(s.default_text);
  set_.Duration(p, s.name,
                v ? std::chrono::nanoseconds(*v) : std::chrono::nanoseconds(0),
                s.description);
}

// No default is handed over, and the callback's own state must hold the value for an absent
// option.
void FlagParser::BindFunc(std::string_view name,
                          std::function<void(std::string_view)> fn) {
  const CommandFlagSpec& s = Declared(name);
  set_.Var(std::make_unique<FuncValue>(std::move(fn)), s.name, s.description);
}

base::Error FlagParser::Parse(std::span<const std::string> args) {
  base::Error err = set_.Parse(args);
  if (!err) return {};
  // Wraps the parser's error instead of replacing it, so its text stays the message.
  return NewCodedError("usage", err);
}

// The flags object must outlive the parser's use, because the bindings keep pointers into it.
void AddCommonFlags(FlagParser& p, CommonFlags* c) {
  // A callback and not BindString, so that the supplied mark is set even for an explicitly empty
  // value.
  p.BindFunc("target", [c](std::string_view v) {
    c->target = std::string(v);
    c->target_supplied = true;
  });
  p.BindFunc("repository", [c](std::string_view v) {
    c->repository_name = std::string(v);
    c->repository_supplied = true;
  });
  p.BindString(&c->state_dir, "state-dir");
  p.BindString(&c->config_dir, "config-dir");
  AddOutputFlags(p, &c->json, &c->non_interactive, &c->no_progress);
  p.BindDuration(&c->timeout, "timeout");
}

void AddOutputFlags(FlagParser& p, bool* json, bool* non_interactive,
                    bool* no_progress) {
  p.BindBool(json, "json");
  p.BindBool(non_interactive, "non-interactive");
  p.BindBool(no_progress, "no-progress");
  // Shares its variable with --no-progress, so either option alone turns progress off.
  p.BindBool(no_progress, "quiet");
}

// Checks the words of a command that takes only the common flags. The parsed values are dropped;
// only the error matters to the caller.
base::Error ParseNoPositional(std::string_view command,
                              std::span<const std::string> words) {
  FlagParser p{std::string(command)};
  CommonFlags c;
  AddCommonFlags(p, &c);
  if (base::Error err = p.Parse(words)) return err;
  if (!p.Args().empty()) {
    return UsageError("unexpected arguments: " + base::Join(p.Args(), " "),
                      ::internal::command::kErrUnexpectedArguments);
  }
  return {};
}

// Reads the timeout straight from the raw arguments. The first --timeout decides, and later ones
// are not looked at. Zero is returned when there is none, so the caller cannot tell that from an
// explicit zero.
base::Result<std::chrono::nanoseconds> TimeoutFromArgs(
    std::span<const std::string> args) {
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    // Words after "--" are positional, so a --timeout there is not an option.
    if (a == "--") break;
    std::optional<std::string> value;
    if (a == "--timeout") {
      if (i + 1 >= args.size()) {
        return base::Fail(UsageError("--timeout requires a duration"));
      }
      value = args[i + 1];
    } else if (a.starts_with("--timeout=")) {
      // "--timeout=" is ten characters long, so "--timeout=5s" leaves "5s".
      value = a.substr(10);
    } else {
      continue;
    }
    auto d = base::ParseDuration(*value);
    // Zero is accepted; negative durations are refused with the same message as unreadable ones.
    if (!d || *d < base::Duration(0)) {
      return base::Fail(
          UsageError("invalid --timeout duration " + base::Quote(*value)));
    }
    return std::chrono::nanoseconds(*d);
  }
  return std::chrono::nanoseconds(0);
}

// Adds at most two leading words to the root name and stops at the first option: "repo layout
// inspect" gives "repo layout", and "check --json" gives "check".
std::string CommandName(std::span<const std::string> args) {
  std::string out(kRootName);
  for (size_t i = 0; i < args.size() && i < 2; ++i) {
    if (args[i].starts_with("-")) break;
    out += ' ';
    out += args[i];
  }
  return out;
}

// Checks a value against the option's declared kind and discards the parsed result. Kinds other
// than the four tested here pass unchecked.
base::Error ValidateParameter(std::string_view value,
                              const CommandFlagSpec& spec) {
  base::Error err;
  if (spec.kind == "uint64") {
    auto v = base::ParseUint(value, 10, 64);
    if (!v) err = v.error();
  } else if (spec.kind == "duration") {
    auto v = base::ParseDuration(value);
    if (!v) err = v.error();
  } else if (spec.kind == "integer") {
    auto v = base::ParseInt(value, 10, 64);
    if (!v) err = v.error();
  } else if (spec.kind == "boolean") {
    auto v = base::ParseBool(value);
    if (!v) err = v.error();
  }
  if (!err) return {};
  return UsageError("--" + spec.name + " requires " + spec.kind + ": " +
                    err.Message());
}

}  // namespace reduvoduvi::cli
