// Option binding for the backup tree's handlers: a handler can only bind an
// option that its command declares (tree.h), and every binding takes the
// declared default and description. Also the common options, the reading of
// --timeout before dispatch and the raw command name of an argument list.
#ifndef TESSARINE_REDUVODUVI_CLI_FLAGS_H_
#define TESSARINE_REDUVODUVI_CLI_FLAGS_H_

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/flags.h"
#include "reduvoduvi/cli/tree.h"

namespace reduvoduvi::cli {

// The common options as one handler parsed them.
struct CommonFlags {
  std::string target;
  bool target_supplied = false;
  bool repository_supplied = false;
  std::string state_dir;
  std::string config_dir;
  std::string repository_name;
  bool json = false;
  bool no_progress = false;
  bool non_interactive = false;
  std::chrono::nanoseconds timeout{0};
  // Filled from a named repository only (targets.h).
  std::map<std::string, std::string> secret_refs;
  std::string expected_repo_id;
};

// An option parser named after the command path ("repo add", "backup run").
// Parse errors are returned, never printed.
class FlagParser {
 public:
  explicit FlagParser(std::string name) : name_(name), set_(std::move(name)) {}

  void BindString(std::string* p, std::string_view name);
  void BindBool(bool* p, std::string_view name);
  void BindInt(int64_t* p, std::string_view name);
  void BindUint64(uint64_t* p, std::string_view name);
  void BindDuration(std::chrono::nanoseconds* p, std::string_view name);
  void BindFunc(std::string_view name,
                std::function<void(std::string_view)> fn);

  // The parse error as a "usage" coded error; nil on success.
  base::Error Parse(std::span<const std::string> args);
  const std::vector<std::string>& Args() const { return set_.Args(); }
  const std::string& name() const { return name_; }
  base::FlagSet& set() { return set_; }

 private:
  const CommandFlagSpec& Declared(std::string_view option) const;

  std::string name_;
  base::FlagSet set_;
};

// The declaration of `option` for the parser named `parser_name`, or
// nullptr when the command does not declare it.
const CommandFlagSpec* DeclaredFlag(std::string_view parser_name,
                                    std::string_view option);

// Binds the nine common options into `c`.
void AddCommonFlags(FlagParser& p, CommonFlags* c);

// Binds the output options every command takes: json, non-interactive and
// no-progress (with its alias quiet).
void AddOutputFlags(FlagParser& p, bool* json, bool* non_interactive,
                    bool* no_progress);

// Parses words that may hold only the common options.
base::Error ParseNoPositional(std::string_view command,
                              std::span<const std::string> words);

// The --timeout of a command line (zero when none), or a "usage" error.
base::Result<std::chrono::nanoseconds> TimeoutFromArgs(
    std::span<const std::string> args);

// "reduvoduvi" and at most two leading words not beginning with "-".
std::string CommandName(std::span<const std::string> args);

// Checks a structured request value against the declared kind ("usage"
// "--%s requires %s: %v").
base::Error ValidateParameter(std::string_view value,
                              const CommandFlagSpec& spec);

// One of the twelve boolean forms; nullopt for anything else.
std::optional<bool> ParseBoolForm(std::string_view s);

}  // namespace reduvoduvi::cli

#endif  // TESSARINE_REDUVODUVI_CLI_FLAGS_H_
