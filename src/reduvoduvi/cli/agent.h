// Structured agent requests for the backup tree: the request format
// {schemaVersion 1, command, options}, its normalisation into an argv,
// validation through a preflight run, the manifest, and the shell's entry
// for agent argv lists that start with "backup".
#ifndef TESSARINE_REDUVODUVI_CLI_AGENT_H_
#define TESSARINE_REDUVODUVI_CLI_AGENT_H_

#include <map>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json_reader.h"
#include "internal/command/descriptor.h"
#include "reduvoduvi/cli/run.h"

namespace reduvoduvi::cli {

struct AgentRequestFile {
  int64_t schema_version = 0;
  std::string command;
  std::map<std::string, base::JsonValue> options;
};

void ReadJson(base::JsonFields& f, AgentRequestFile& r);

// Reads a request file ("-" is standard input).
base::Result<AgentRequestFile> ReadAgentRequest(std::string_view path,
                                                std::istream& stdin_stream);

struct NormalizedRequest {
  std::vector<std::string> argv;  // without "reduvoduvi"
  std::string safety;
};
base::Result<NormalizedRequest> NormalizeAgentRequest(
    int64_t schema_version, std::string_view command,
    const std::map<std::string, base::JsonValue>& options);

// The argv of a shell agent request turned into the request format.
base::Result<AgentRequestFile> RequestFromArgs(
    std::span<const std::string> argv);

// Validates or executes one request; `argv` receives the normalised argv
// once normalisation succeeded.
base::Result<CommandResult> ProcessAgentRequest(const base::Context& ctx,
                                                const AgentRequestFile& request,
                                                bool validate_only,
                                                std::ostream& diag,
                                                std::vector<std::string>* argv);

// The manifest object under the scope's names.
CommandResult AgentManifest(const base::Context& ctx);
// Its members as raw JSON, keyed by name.
std::map<std::string, std::string> AgentManifestMembers(
    const base::Context& ctx);
// The manifest under these names in a fresh scope.
CommandResult Manifest(std::string_view agent_command_name,
                       std::string_view command_name, std::string_view version,
                       std::string_view executable);

// The backup tree's part of the shell's combined capabilities.
::internal::command::Catalog Catalog(std::string_view agent_command_name,
                                     std::string_view command_name,
                                     std::string_view version,
                                     std::string_view executable);

// The shell's entry for an agent argv after its namespace word ("repo",
// "list", ... or "backup", "run", ...).
int RunAgentArgs(const base::Context& ctx, std::span<const std::string> argv,
                 bool validate_only, bool json, std::ostream& out,
                 std::ostream& err, std::string_view agent_command_name,
                 std::string_view command_name, std::string_view version,
                 std::string_view executable);

}  // namespace reduvoduvi::cli

#endif  // TESSARINE_REDUVODUVI_CLI_AGENT_H_
