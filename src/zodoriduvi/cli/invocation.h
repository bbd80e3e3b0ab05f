// The entry points through which the program shell reaches the search
// command tree (the default namespace of the command line).
#ifndef TESSARINE_ZODORIDUVI_CLI_INVOCATION_H_
#define TESSARINE_ZODORIDUVI_CLI_INVOCATION_H_

#include <map>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "internal/command/descriptor.h"
#include "internal/command/request.h"
#include "zodoriduvi/cli/catalog.h"
#include "zodoriduvi/cli/contract.h"
#include "zodoriduvi/cli/help.h"
#include "zodoriduvi/cli/storage.h"

namespace zodoriduvi::cli {

// Runs one command line (the words after the tree's own name) and returns
// the process exit code. `command_name` and `version` are how the caller
// presents the tree ("tessarine", "v0.2.0").
int RunWithOptions(const base::Context& ctx, std::span<const std::string> args,
                   std::ostream& out, std::ostream& err,
                   std::string_view command_name, std::string_view version);

// The same without invocation settings: envelopes name "vevezuza-cli" and
// `version` reports "0.1.0".
int Run(const base::Context& ctx, std::span<const std::string> args,
        std::ostream& out, std::ostream& err);

// What an agent command line asks for, before its request file is read.
struct AgentCall {
  std::string command;  // "agent validate" or "agent execute"
  std::string request;  // the last --request value
  std::string timeout;  // the last --timeout value
};
base::Result<AgentCall> AgentInvocation(std::span<const std::string> args);

// Runs `agent validate` or `agent execute` for a request the caller has
// already read and decoded.
int RunAgentRequest(const base::Context& ctx, std::span<const std::string> args,
                    std::ostream& out, std::ostream& err,
                    const internal::command::AgentRequest& request,
                    std::string_view command_name, std::string_view version);

// The capabilities manifest of the configured target, without output.
base::Result<CommandResult> Capabilities(const base::Context& ctx,
                                         std::span<const std::string> args,
                                         std::string_view command_name,
                                         std::string_view version);

// The tree's part of the shell's merged capabilities document.
base::Result<internal::command::Catalog> CapabilityCatalog(
    const base::Context& ctx, std::span<const std::string> args,
    std::string_view command_name, std::string_view version);

// ---- the run loop (run.cc) -------------------------------------------------

// Writes the one outcome of a parsed (or partly parsed) command line.
int RunParsed(const base::Context& ctx, std::span<const std::string> args,
              const base::Error& parse_err, std::ostream& out, const Request& r,
              std::ostream& err);

// Routes a parsed command to its handler.
base::Result<CommandResult> Execute(const base::Context& ctx, std::ostream& out,
                                    std::ostream& err, const Request& r);

}  // namespace zodoriduvi::cli

#endif  // TESSARINE_ZODORIDUVI_CLI_INVOCATION_H_
