// The search command tree's tables (commands, global options, boolean
// options, option help, command documentation) and the parser that matches a
// command line against them.
//
// The tables are filled once, on first use, from static data: the declared
// rows, then the start-up additions of the capacity snapshot commands, the
// storage plan command and the workspace commands, in that order. Nothing
// changes them afterwards, so every thread may read them without a lock.
#ifndef TESSARINE_ZODORIDUVI_CLI_CATALOG_H_
#define TESSARINE_ZODORIDUVI_CLI_CATALOG_H_

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "internal/command/request.h"

namespace base {
class JsonWriter;
}

namespace zodoriduvi::cli {

// One example: the command words and the example's arguments, without the
// program name; no element contains a blank.
struct HelpExample {
  std::string description;
  std::vector<std::string> argv;
};

// One option's help. Rows are stored under their option name with `name`
// empty; whoever hands a row out sets it.
struct OptionHelp {
  std::string name;
  std::string value;  // placeholder; empty for booleans
  std::string description;
  std::string default_text;  // shown to people; nothing parses it
  std::vector<std::string> choices;
  bool required = false;
  bool repeatable = false;
};

struct CommandDocumentation {
  std::string summary;
  std::string usage;     // filled by help
  std::string argument;  // the positional argument's meaning (query only)
  std::vector<HelpExample> examples;
  std::vector<std::string> notes;
  std::vector<OptionHelp> option_details;  // filled by help
};

// One row of the command table. JSON: the documentation keys (each left out
// when empty), then "name", "options", "positional", "writesIndex",
// "writesConfig", "writesSnapshot"; the stage is never written.
struct CommandSpec {
  CommandDocumentation doc;
  std::string name;  // "query", "index build", "space snapshot build"
  std::vector<std::string> options;  // own options, without dashes
  bool positional = false;
  bool writes_index = false;
  bool writes_config = false;
  bool writes_snapshot = false;
  int stage = 0;
};

void WriteJson(base::JsonWriter& w, const HelpExample& e);
void WriteJson(base::JsonWriter& w, const OptionHelp& o);
void WriteJson(base::JsonWriter& w, const CommandSpec& c);

// The five tables.
struct Catalogue {
  std::vector<CommandSpec> commands;
  std::vector<std::string> global_options;
  std::set<std::string> boolean_options;
  std::map<std::string, OptionHelp> option_help;
  std::map<std::string, CommandDocumentation> command_docs;
  // Whether registration fills option_help and command_docs: the parser's
  // tables leave them out.
  bool docs = true;

  // Registration, for the start-up steps only.
  CommandSpec* Row(std::string_view name);
  void AppendOptions(std::string_view row,
                     std::initializer_list<std::string_view> names);
};

// The filled tables.
const Catalogue& Tables();
// The commands, global and boolean options alone, the same as Tables()
// holds: what parsing a command line needs, without building the help.
const Catalogue& CommandTables();

// Reading helpers over Tables().
const CommandSpec* FindCommand(std::string_view name);
CommandDocumentation DocumentationFor(std::string_view name);
OptionHelp HelpFor(std::string_view option);  // `name` set
bool IsBoolean(std::string_view option);
bool IsGlobal(std::string_view option);

// The stage above which a row is hidden from help and manifests.
inline constexpr int kMaxPublishedStage = 6;

// The parsed command line.
struct Request {
  // The agent request this command line came from; absent for a typed one.
  std::shared_ptr<const internal::command::AgentRequest> agent_input;
  CommandSpec command;  // empty name when no row matched
  std::map<std::string, std::vector<std::string>> values;
  std::vector<std::string> args;

  // The last value, or "" when not given.
  std::string value(std::string_view name) const;
  // Given at least once (also with an empty or "false" value).
  bool has(std::string_view name) const;
  // The last value is exactly "true".
  bool flag(std::string_view name) const;
};

// Parses the arguments (without the program name) into *out. On failure the
// error is a usage or unsupported command error and *out holds what was
// settled before it.
base::Error Parse(std::span<const std::string> args, Request* out);

// Moves a leading run of global options (and -h) behind the command words;
// a command line made only of them gets "help" in front. An unrecognised
// leading option leaves the arguments unchanged.
std::vector<std::string> ReorderLeadingGlobals(
    std::span<const std::string> args);

// A positive byte size ("1GiB", "1.5KiB", "500MB", "123"), rounded up.
// `option` names the option (without dashes) in the usage errors.
base::Result<uint64_t> ParseSize(std::string_view text,
                                 std::string_view option);
// ParseSize for --scan-memory, at least 16 MiB.
base::Result<uint64_t> ParseScanMemory(std::string_view text);

// --storage-mode, when given, is "persistent" or "temporary".
base::Error StorageModeValid(const Request& r);

// The checks of the capacity snapshot options; Parse's last step.
base::Error ValidateSnapshotArguments(const Request& r);

}  // namespace zodoriduvi::cli

#endif  // TESSARINE_ZODORIDUVI_CLI_CATALOG_H_
