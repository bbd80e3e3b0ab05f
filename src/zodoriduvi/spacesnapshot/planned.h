// Refreshes and the storage plan's frame around builds and refreshes.
//
// A directory refresh rescans one directory of a published snapshot into a
// new generation built on a copy of the current tree file: the directory's
// old nodes are deleted, the directory is recorded anew, every path outside
// it that shares an inode with a file in it is re-examined on disk, the
// ancestors' own data are refreshed, and the finalize recomputes only what
// changed when the copy allows it. A refresh without a directory is a full
// build of the snapshot's root.
//
// A planned store applies its storage plan around every build: it binds the
// store to the plan, runs the operation under the plan's storage guard,
// purges the snapshots of an expired temporary store first (without reusing
// their generation numbers), and prunes older generations afterwards when
// the binding keeps only one.
#ifndef TESSARINE_ZODORIDUVI_SPACESNAPSHOT_PLANNED_H_
#define TESSARINE_ZODORIDUVI_SPACESNAPSHOT_PLANNED_H_

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "zodoriduvi/spacesnapshot/build.h"
#include "zodoriduvi/spacesnapshot/store.h"
#include "zodoriduvi/storageplan/plan.h"

namespace zodoriduvi::spacesnapshot {

// Opens (with `create`, creates and binds) a store governed by `plan`.
base::Result<Store> OpenPlanned(std::string_view root, bool create,
                                int max_builds,
                                const std::optional<storageplan::Plan>& plan);

// A full build of options.name under the store's storage-plan frame.
base::Result<Manifest> Build(const Store& store, const base::Context& ctx,
                             BuildOptions opts);
// A refresh of one directory of the snapshot (relative to its root; empty
// or "." for the whole snapshot, which becomes a full build).
base::Result<Manifest> Refresh(const Store& store, const base::Context& ctx,
                               std::string_view name, std::string_view dir,
                               BuildOptions opts);
// Purges an expired temporary store; true when its lifetime had ended and
// the purge succeeded.
base::Result<bool> ReclaimExpired(const Store& store, const base::Context& ctx);

// ---- the parts, for tests and the frame itself ----

// The refresh without the storage-plan frame (a whole-snapshot refresh
// goes through Build, and so through the frame, exactly once).
base::Result<Manifest> RefreshGeneration(const Store& store,
                                         const base::Context& ctx,
                                         std::string_view name,
                                         std::string_view dir,
                                         BuildOptions opts);
// Deletes every expired snapshot of the store; the highest generation of
// the snapshot called `name` among them (0 when none). *generation is set
// also when an error is returned.
base::Error PurgeExpired(const Store& store, const base::Context& ctx,
                         std::string_view name, uint64_t* generation);
using Operation = std::function<base::Result<Manifest>(BuildOptions)>;
base::Result<Manifest> Planned(const Store& store, const base::Context& ctx,
                               const Operation& op, BuildOptions opts);

}  // namespace zodoriduvi::spacesnapshot

#endif  // TESSARINE_ZODORIDUVI_SPACESNAPSHOT_PLANNED_H_
