// The capacity snapshot commands: builds, refreshes and management of the
// snapshot store, and the reads of a saved generation (space ls, space
// detail, and space summary/top/dirs with --snapshot), plus the read-only
// check an agent request runs before a snapshot command executes.
#ifndef TESSARINE_ZODORIDUVI_CLI_SNAPSHOT_H_
#define TESSARINE_ZODORIDUVI_CLI_SNAPSHOT_H_

#include <cstdint>
#include <ostream>

#include "base/context.h"
#include "base/error.h"
#include "zodoriduvi/cli/catalog.h"
#include "zodoriduvi/cli/config.h"
#include "zodoriduvi/cli/contract.h"
#include "zodoriduvi/spaceapp/spaceapp.h"
#include "zodoriduvi/spacesnapshot/build.h"
#include "zodoriduvi/spacesnapshot/records.h"
#include "zodoriduvi/spacesnapshot/store.h"

namespace zodoriduvi::cli {

// The start-up additions of the snapshot commands to the command table.
void AddSnapshotCatalogue(Catalogue& t);

// Runs one snapshot command; build and refresh progress goes to `err`.
base::Result<CommandResult> SnapshotCommand(const base::Context& ctx,
                                            std::ostream& out,
                                            std::ostream& err, const Request& r,
                                            const EffectiveConfig& c);

// The read-only check before a snapshot command runs: opens no store for
// writing and creates nothing.
base::Error SnapshotPreflight(const base::Context& ctx, const Request& r,
                              const EffectiveConfig& c);

// 0 without --expected-generation; otherwise its positive base-10 value.
base::Result<uint64_t> SnapshotGeneration(const Request& r);

// The store query of a content read; --node wins over --dir and --view.
base::Result<spacesnapshot::Query> SnapshotQuery(const Request& r);

// The build options of `space snapshot build`, its source checked now.
base::Result<spacesnapshot::BuildOptions> SnapshotBuildOptions(
    const base::Context& ctx, std::ostream& err, const Request& r,
    const EffectiveConfig& c);

// The configured snapshot store, checked to be separate from the index
// store; with `create` an empty directory becomes a store.
base::Result<spacesnapshot::Store> OpenSnapshotStore(bool create,
                                                     const EffectiveConfig& c);

// The build preparation of the command line: platform discovery, disk
// selection by the tree's own rules and its expected-scope guard.
spaceapp::Builder SnapshotBuilder(const EffectiveConfig& c);

}  // namespace zodoriduvi::cli

#endif  // TESSARINE_ZODORIDUVI_CLI_SNAPSHOT_H_
