// The capabilities manifest of the local target: what this machine's
// search tree can do, for an automated agent (`capabilities`, `agent
// manifest`).
#ifndef TESSARINE_ZODORIDUVI_CLI_MANIFEST_H_
#define TESSARINE_ZODORIDUVI_CLI_MANIFEST_H_

#include <ostream>

#include "base/context.h"
#include "base/error.h"
#include "zodoriduvi/cli/catalog.h"
#include "zodoriduvi/cli/config.h"
#include "zodoriduvi/cli/contract.h"
#include "zodoriduvi/readprotocol/readprotocol.h"

namespace zodoriduvi::cli {

// The local manifest as a JSON object, keys in ascending byte order.
base::Result<std::string> LocalManifest(const EffectiveConfig& c);

// The manifest of an attached instance: only what its cached, read-only
// indexes can answer.
base::Result<std::string> OwnerManifest(const EffectiveConfig& c,
                                        const readprotocol::Info& info);

// `capabilities` and `agent manifest`: the manifest of the effective target
// (an owner target is connected and checked first).
base::Result<CommandResult> ManifestCommand(const base::Context& ctx,
                                            std::ostream& out,
                                            std::ostream& err, const Request& r,
                                            const EffectiveConfig& c);

}  // namespace zodoriduvi::cli

#endif  // TESSARINE_ZODORIDUVI_CLI_MANIFEST_H_
