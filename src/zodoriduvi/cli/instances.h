// Attached service instances: discovery of running instances (configured
// ones, the runtime socket variable, "*.instance.json" reference files), a
// bounded probe of each, `instance list` and `instance attach`, and the
// read-only commands answered by an attached instance ("quillora:NAME"
// targets), guarded by the instance id recorded when it was attached.
#ifndef TESSARINE_ZODORIDUVI_CLI_INSTANCES_H_
#define TESSARINE_ZODORIDUVI_CLI_INSTANCES_H_

#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "zodoriduvi/cli/catalog.h"
#include "zodoriduvi/cli/config.h"
#include "zodoriduvi/cli/contract.h"
#include "zodoriduvi/instanceclient/instanceclient.h"
#include "zodoriduvi/readprotocol/readprotocol.h"

namespace zodoriduvi::cli {

// A reference file is read only up to this size; a longer one is skipped.
inline constexpr size_t kMaxReferenceBytes = 16384;
// Reference files are read only while fewer candidates than this exist.
inline constexpr size_t kMaxInstanceCandidates = 64;

// The candidates, configured ones first, normalised and de-duplicated by
// endpoint. Never fails: unreadable sources are passed over. A reference
// file is trusted only when it is a regular file owned by root or by this
// user and not writable by group or others.
std::vector<Instance> InstanceCandidates(const Request& r,
                                         const EffectiveConfig& c);

// "unix:" endpoints with their path cleaned ("unix:///a//b/" ->
// "unix:/a/b"); others unchanged.
std::string NormalizeEndpoint(const std::string& endpoint);

// A connected instance.
struct OwnerClient {
  std::shared_ptr<instanceclient::Client> client;
  readprotocol::Info info;
};

// The client for the candidate and the instance's information.
base::Result<OwnerClient> Probe(const base::Context& ctx,
                                const Instance& candidate);

// `instance list` and `instance attach`.
base::Result<CommandResult> InstanceCommand(const base::Context& ctx,
                                            std::ostream& out,
                                            std::ostream& err, const Request& r,
                                            const EffectiveConfig& c);

// The client of the effective owner target, checked to be the instance
// that was attached (and the one --expected-instance names).
base::Result<OwnerClient> ConnectOwner(const base::Context& ctx,
                                       const Request& r,
                                       const EffectiveConfig& c);

// The one authorized library the request selects, with its guards.
base::Result<readprotocol::Descriptor> OwnerSelection(
    const Request& r, const readprotocol::Info& info);

// Refuses the options an owner target cannot honour.
base::Error ValidateOwnerOperation(const Request& r);

// The read-only commands against an owner target.
base::Result<CommandResult> OwnerCommand(const base::Context& ctx,
                                         std::ostream& out, std::ostream& err,
                                         const Request& r,
                                         const EffectiveConfig& c);

}  // namespace zodoriduvi::cli

#endif  // TESSARINE_ZODORIDUVI_CLI_INSTANCES_H_
