// The one agent entry of the program: `tessarine agent validate|execute
// --request FILE` reads one request, canonicalises its argument list like a
// typed command line and hands it to the tree its first word names. Help
// requests are answered here, offline. Also the capabilities document.
#ifndef TESSARINE_TESSARINE_CLI_AGENT_H_
#define TESSARINE_TESSARINE_CLI_AGENT_H_

#include <functional>
#include <ostream>
#include <span>
#include <string>
#include <vector>

#include "base/context.h"
#include "tessarine/cli/routes.h"

namespace tessarine::cli {

// `agent validate|execute`; `args` is the whole command line, "agent"
// first. Returns the exit code.
int Agent(const base::Context& ctx, std::span<const std::string> args,
          std::ostream& out, std::ostream& err, const Invocation& invocation);

// A serve request: validated by preparing everything the server would
// share without opening a listener, or run.
int AgentServe(const base::Context& ctx, const AgentInput& input,
               std::ostream& out, std::ostream& err,
               const Invocation& invocation);

// The backup tree's agent entry: the words after "backup" (a leading
// "run" as "backup run"), validate-only, JSON output. Returns the exit code.
using BackupAgentArgs = std::function<int(
    const base::Context& ctx, std::span<const std::string> words,
    bool validate_only, bool json, std::ostream& out, std::ostream& err,
    const Invocation& invocation)>;

// The handler of backup requests around the tree's entry: outer options
// that would steer the search tree are refused, the outer --timeout
// applies. Without an entry the tree is reported as not in this build.
AgentHandler BackupAgent(BackupAgentArgs run);

// `capabilities` and `agent manifest`: the merged capabilities document as
// one envelope. `args` is the whole command line.
int CapabilitiesDocument(const base::Context& ctx,
                         std::span<const std::string> args, std::ostream& out,
                         std::ostream& err, const Invocation& invocation);

}  // namespace tessarine::cli

#endif  // TESSARINE_TESSARINE_CLI_AGENT_H_
