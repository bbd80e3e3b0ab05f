// The commands of the dedicated index store (index build, refresh, status,
// inspect and explain; library list and show) and the small operations that
// every local search command uses to reach the store: opening it, the lock
// settings, the one selected library, build settings and the guards by
// which a caller states what it expects to find.
#ifndef TESSARINE_ZODORIDUVI_CLI_LOCAL_H_
#define TESSARINE_ZODORIDUVI_CLI_LOCAL_H_

#include <ostream>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "zodoriduvi/cli/catalog.h"
#include "zodoriduvi/cli/config.h"
#include "zodoriduvi/cli/contract.h"
#include "zodoriduvi/clistore/store.h"

namespace zodoriduvi::cli {

// --wait-lock, and --lock-timeout (30 s when not given).
clistore::LockOptions LockOptionsOf(const Request& r);

// The configured store; a missing one (without `create`) is not_indexed
// "no CLI index store; use index build --path ...". A configuration that
// carries a disk profile opens the scoped store of disk indexes.
base::Result<clistore::Store> OpenStore(bool create, const EffectiveConfig& c);

// The one library that --library selects (the store's only one without it).
base::Result<clistore::Library> OneLibrary(const base::Context& ctx,
                                           const clistore::Store& store,
                                           const Request& r);

// --ignore-file (made absolute), --no-ignore, --expected-policy, the given
// expectations and the lock settings; everything else left to the store.
base::Result<clistore::BuildOptions> BuildOptionsOf(
    clistore::Expectations expectations, const Request& r);

// The guards of a command that changes one library's index; root and
// generation are compared later by the store under its own locks.
base::Result<clistore::Expectations> MutationExpectations(
    const Request& r, const clistore::Library& library);

// The guards of a command that reads libraries it has already opened or
// pinned, compared against their current descriptors.
base::Error ExpectedLocal(const std::vector<clistore::Library>& libraries,
                          const std::vector<clistore::Descriptor>& descriptors,
                          const Request& r);

// ExpectedLocal over the library's descriptor, only when --expected-root or
// --expected-generation is given.
base::Error ExpectedLocalDescriptor(const base::Context& ctx,
                                    const clistore::Store& store,
                                    const Request& r,
                                    const clistore::Library& library);

// Runs a failed build's error through the classifier and attaches the
// attempt's build result as its details.
base::Error BuildFailure(const base::Error& err,
                         const clistore::BuildResult& result);

// library list, library show, index build, refresh, status, inspect and
// explain. `progress` is standard error.
base::Result<CommandResult> LocalCommand(const base::Context& ctx,
                                         std::ostream& out,
                                         std::ostream& progress,
                                         const Request& r,
                                         const EffectiveConfig& c);

}  // namespace zodoriduvi::cli

#endif  // TESSARINE_ZODORIDUVI_CLI_LOCAL_H_
