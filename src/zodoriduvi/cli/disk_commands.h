// Commands that work on one whole discovered disk instead of a library or a
// path (`--disk` on index build, index refresh, index status, query and the
// space views): the preparation every such request goes through first (the
// disk choice, its index profile, the scope and root guards, and the choice
// between the disk's own index and a live scan), and the commands
// themselves.
//
// A disk's index lives in the disk index store, a second index store beside
// the configured one (its canonical path with ".disks" appended), with the
// disk's profile stored beside its library. The profile is made from the
// configured store, so it excludes both stores from the disk's walks.
#ifndef TESSARINE_ZODORIDUVI_CLI_DISK_COMMANDS_H_
#define TESSARINE_ZODORIDUVI_CLI_DISK_COMMANDS_H_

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
#include "zodoriduvi/clistore/store.h"
#include "zodoriduvi/disk/discovery.h"
#include "zodoriduvi/disk/profile.h"
#include "zodoriduvi/disk/results.h"

namespace zodoriduvi::cli {

// A prepared disk request.
struct DiskChoice {
  disk::Disk disk;
  // The disk index profile made from the disk and the configured store.
  disk::Profile profile;
  // The disk index store, once opened.
  std::optional<clistore::Store> store;
  // The disk's library as far as resolution found one; empty id otherwise.
  clistore::Library library;
  std::string source;  // "index" or "scan" once preparation ends
  // "reuse_matching_disk_index", "no_matching_disk_index" or
  // "current_sizes_requested" for an automatic choice; empty when the
  // request named the source.
  std::string reason;
  // A copy of the caller's configuration bound to the disk: the disk index
  // store as index store and the profile as disk profile. The disk
  // validation is set only when a command delegates.
  EffectiveConfig config;
};

// Checks a --disk request and binds it to the disk's index or a live scan.
// Writes nothing: the disk index store is opened, never created. *choice is
// filled as far as preparation got, also when an error is returned (a
// missing index is not_indexed, which a plan reads as "blocked").
base::Error PrepareDisk(const base::Context& ctx, const Request& r,
                        const EffectiveConfig& c, DiskChoice* choice);

// Rediscovers the disks and checks that the choice's profile is still the
// one the disk gives now; the disk layer's "disk identity or mount scope
// changed" when the disk is gone, no longer unique or changed.
base::Error ValidateDiskChoice(const base::Context& ctx,
                               const DiskChoice& choice);

// The fourteen words by which a ready request names the chosen disk:
// --disk, --expected-scope, --expected-index-scope, --expected-root,
// --config, --index-store (the caller's configured store, not the disk
// index store) and --target local.
std::vector<std::string> DiskBindingWords(const DiskChoice& choice,
                                          const EffectiveConfig& c);

// The drill-down requests of `space dirs --disk`: one per top directory
// inside the disk's search root, then, with --dir, one for its parent.
// Never null: an empty list when there is nothing to offer.
std::vector<internal::command::AgentRequest> DrillActions(
    const DiskChoice& choice, const disk::SpaceResult& result, const Request& r,
    const EffectiveConfig& c);

// Runs a --disk command. `err` receives progress and diagnostics.
base::Result<CommandResult> DiskCommand(const base::Context& ctx,
                                        std::ostream& out, std::ostream& err,
                                        const Request& r,
                                        const EffectiveConfig& c);

}  // namespace zodoriduvi::cli

#endif  // TESSARINE_ZODORIDUVI_CLI_DISK_COMMANDS_H_
