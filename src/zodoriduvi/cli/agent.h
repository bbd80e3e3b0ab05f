// Agent requests: `agent validate` and `agent execute` check one JSON
// request (an argv and the file-system effects it permits) with every
// check the real command would make before touching anything, and
// `plan` says where an answer would come from and hands back a ready,
// guarded request.
#ifndef TESSARINE_ZODORIDUVI_CLI_AGENT_H_
#define TESSARINE_ZODORIDUVI_CLI_AGENT_H_

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "internal/command/request.h"
#include "zodoriduvi/cli/catalog.h"
#include "zodoriduvi/cli/config.h"
#include "zodoriduvi/cli/contract.h"
#include "zodoriduvi/cli/storage.h"
#include "zodoriduvi/clistore/store.h"

namespace base {
class JsonWriter;
}

namespace zodoriduvi::cli {

// The answer of `plan`. JSON keys in this order: "storage" (left out when
// absent), "intent", "target", "source", "reason", "effects",
// "requiredCapability", "executable", "blockedReason" (left out when
// empty), "durationEstimate", "nextActions" (never absent), "request" (left
// out when absent).
struct Plan {
  std::shared_ptr<const StoragePlan> storage;
  std::string intent;
  std::string target;
  std::string source;
  std::string reason;
  std::map<std::string, bool> effects;
  std::string required_capability;
  bool executable = false;
  std::string blocked_reason;
  std::string duration_estimate = "unknown";
  std::vector<internal::command::AgentRequest> next_actions;
  std::optional<internal::command::AgentRequest> request;
};
void WriteJson(base::JsonWriter& w, const Plan& p);

// What the disk request preparation decided for a `--disk` request, as
// preflight and disk plans read it.
struct DiskPrepared {
  std::string source;                    // "index" or "scan"
  EffectiveConfig config;                // carries the disk profile
  std::optional<clistore::Store> store;  // the disk index store (index)
  clistore::Library library;             // the disk's library (index)
  std::string profile_root;              // the disk profile's root
  std::vector<std::string> binding;      // the disk binding words
};
using DiskPreparer = std::function<base::Result<DiskPrepared>(
    const base::Context& ctx, const Request& r, const EffectiveConfig& c)>;
// Installed once at start by the disk commands; without one, disk-scoped
// agent requests and plans answer unsupported.
void SetDiskPreparer(DiskPreparer preparer);

// The seven computed effects of a parsed command line.
inline constexpr const char* kEffectNames[] = {
    "materializesMetadata", "scansSource", "temporaryDiskPossible",
    "writesConfig",         "writesIndex", "writesSnapshot",
    "writesSourceFiles"};

// `plan`, `agent validate` and `agent execute`.
base::Result<CommandResult> AgentCommand(const base::Context& ctx,
                                         std::ostream& out, std::ostream& err,
                                         const Request& r,
                                         const EffectiveConfig& c);

// The read-only checks the command would make before acting.
base::Error Preflight(const base::Context& ctx, const Request& r,
                      const EffectiveConfig& c);

// The plan of `plan` (also with --disk).
base::Result<Plan> MakePlan(const base::Context& ctx, const Request& r,
                            const EffectiveConfig& c);

}  // namespace zodoriduvi::cli

#endif  // TESSARINE_ZODORIDUVI_CLI_AGENT_H_
