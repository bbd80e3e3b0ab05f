// How the backup tree presents itself: the invocation names kept in the
// cancellation scope for one command, the display functions that turn the
// tree's raw names ("reduvoduvi repo add") into what the user typed
// ("tessarine backup repo add"), and the preflight flag of validation runs.
#ifndef TESSARINE_REDUVODUVI_CLI_INVOCATION_H_
#define TESSARINE_REDUVODUVI_CLI_INVOCATION_H_

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"

namespace reduvoduvi::cli {

// The invocation names. The shell passes "tessarine", "tessarine backup",
// its version text and argument 0.
struct Options {
  std::string agent_command_name;
  std::string command_name;  // empty means "reduvoduvi"
  std::string version;       // empty is reported as "dev"
  std::string executable;
};

// A child scope holding `o` (an empty command name becomes "reduvoduvi").
base::Context WithInvocation(const base::Context& ctx, Options o);
// The names of the scope; the defaults when it holds none.
Options Invocation(const base::Context& ctx);

// A child scope carrying the preflight flag, and its test.
base::Context WithPreflight(const base::Context& ctx);
bool PreflightOnly(const base::Context& ctx);

// "reduvoduvi repo add" -> "tessarine backup repo add", "reduvoduvi backup
// run" -> "tessarine backup run", "reduvoduvi" -> "tessarine backup".
std::string DisplayCommand(const base::Context& ctx, std::string_view raw);
// Rewrites every "reduvoduvi backup run" and "reduvoduvi " in a text.
std::string CommandText(const base::Context& ctx, std::string_view text);
// Every leaf path through DisplayCommand, in tree order.
std::vector<std::string> DisplayPaths(const base::Context& ctx);
// An argument list (without the root word) as the user would type it.
std::vector<std::string> DisplayArgs(const base::Context& ctx,
                                     std::span<const std::string> args);

// The same display rules over an explicit command name.
std::string DisplayCommandAs(std::string_view command_name,
                             std::string_view raw);
std::string CommandTextAs(std::string_view command_name, std::string_view text);

}  // namespace reduvoduvi::cli

#endif  // TESSARINE_REDUVODUVI_CLI_INVOCATION_H_
