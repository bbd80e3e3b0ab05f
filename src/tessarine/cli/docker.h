// The `docker` command tree: fifteen commands over the Docker space
// analysis service, driven by one catalogue (docker_catalog.cc) that also
// feeds help, completion and the capabilities document; parsing, the
// service of one command, container choice, results and failure reporting
// (docker.cc); agent request validation and the foreground analysis run
// (docker_analyze.cc).
//
// Every Docker command writes exactly one JSON result or one failure. A
// result without --json/--jsonl is printed as an object indented by two
// spaces (there is no plain-text form); its members are in ascending byte
// order of their names.
#ifndef TESSARINE_TESSARINE_CLI_DOCKER_H_
#define TESSARINE_TESSARINE_CLI_DOCKER_H_

#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "internal/command/descriptor.h"
#include "internal/command/request.h"
#include "tessarine/cli/routes.h"
#include "tessarine/dockerspace/engine.h"
#include "tessarine/dockerspace/plan.h"
#include "tessarine/dockerspace/service.h"
#include "zodoriduvi/cli/storage.h"
#include "zodoriduvi/scancontrol/scancontrol.h"

namespace tessarine::cli {

// ---- catalogue ----

// The fifteen descriptors in catalogue order, built fresh on every call.
std::vector<internal::command::Descriptor> DockerCommands();
// The result schema of one command (compact JSON, keys sorted).
internal::command::RawJSON DockerResultSchema(std::string_view name);

// ---- parsing ----

// One parsed command line.
struct DockerRequest {
  std::string name;  // "docker space summary"
  // Every declared option: its default, replaced by the last given text.
  std::map<std::string, std::string> values;
  std::map<std::string, bool> present;
  std::vector<std::string> mounts;
  // The text of an option; empty when the command does not declare it.
  std::string value(std::string_view option) const;
  bool given(std::string_view option) const;
};

// Parses argv (first word "docker"); the error's text is the usage message.
base::Result<DockerRequest> ParseDocker(std::span<const std::string> argv);

// ---- the service of one command ----

struct DockerServiceResult {
  std::shared_ptr<dockerspace::Service> service;
  zodoriduvi::cli::CapacityOptions capacity;
};
base::Result<DockerServiceResult> NewDockerService(
    const base::Context& ctx, const DockerRequest& r,
    std::shared_ptr<dockerspace::Engine> engine);

// The selection of the request's range options; the container by full ID
// or exact unique name. `seen`, when given, receives the discovery the
// selection was made from, for the command's next steps to plan from.
base::Result<dockerspace::Selection> SelectDocker(
    const base::Context& ctx, dockerspace::Service& service,
    const DockerRequest& r, dockerspace::Discovery* seen = nullptr);

// The one follow-up request a plan suggests.
std::vector<internal::command::AgentRequest> DockerNextActions(
    const DockerRequest& r, const dockerspace::ExecutionPlan& plan,
    const zodoriduvi::cli::CapacityOptions& capacity);

// ---- results and failures ----

// A result object: member name -> compact JSON, written in name order.
using DockerResult = std::map<std::string, internal::command::RawJSON>;
template <typename T>
internal::command::RawJSON ToJSON(const T& v);

int DockerOutput(std::ostream& out, std::span<const std::string> argv,
                 std::string_view name, const DockerResult& result);
// Maps an error onto its code, details and recovery and reports it.
// `details` is a JSON object or empty.
int DockerError(const base::Context& ctx, std::span<const std::string> argv,
                const base::Error& err,
                std::optional<DockerResult> details = std::nullopt);
// A plain failure through the failure writer of the context.
int DockerFailure(const base::Context& ctx, std::span<const std::string> argv,
                  std::string_view code, std::string_view message,
                  std::optional<internal::command::RawJSON> details,
                  int exit_code);

// ---- running ----

// `effects` non-null: the agent request's effects (an empty map counts).
int RunDocker(const base::Context& ctx, std::span<const std::string> argv,
              std::ostream& out, std::ostream& err,
              std::shared_ptr<dockerspace::Engine> engine, bool validate_only,
              const std::map<std::string, bool>* effects);

// The agent entry for requests whose argv begins with "docker".
int AgentDocker(const base::Context& ctx, const AgentInput& input,
                std::ostream& out, std::ostream& err,
                const Invocation& invocation);

// ---- validation and analysis runs (docker_analyze.cc) ----

// The six effects of a command, refined by the plan for docker analyze.
using DockerEffects = std::map<std::string, bool>;
DockerEffects BaseEffects(std::string_view name);

// Validation of the command's guards without scanning or writing; the
// derived effects come back in *effects also beside an error.
base::Error ValidateDocker(const base::Context& ctx,
                           dockerspace::Service& service,
                           const DockerRequest& r,
                           const zodoriduvi::cli::CapacityOptions& capacity,
                           DockerEffects* effects);
// The storage details of the selected (or saved) view.
base::Error DockerSnapshotDetails(
    const base::Context& ctx, dockerspace::Service& service,
    const DockerRequest& r, zodoriduvi::spacesnapshot::StorageDetails* out,
    bool* identity_verified);
// The scan controls of docker analyze.
base::Result<zodoriduvi::scancontrol::Options> DockerControl(
    const DockerRequest& r);
int ExecuteDockerAnalysis(const base::Context& ctx,
                          dockerspace::Service& service,
                          std::span<const std::string> argv, std::ostream& out,
                          const std::map<std::string, bool>* effects,
                          const zodoriduvi::cli::CapacityOptions& capacity,
                          const DockerRequest& r,
                          const dockerspace::Selection& selection,
                          const dockerspace::Discovery* known = nullptr);

// ---- implementation ----
template <typename T>
internal::command::RawJSON ToJSON(const T& v) {
  base::Result<std::string> s = base::MarshalJson(v);
  return s ? *s : std::string("null");
}

}  // namespace tessarine::cli

#endif  // TESSARINE_TESSARINE_CLI_DOCKER_H_
