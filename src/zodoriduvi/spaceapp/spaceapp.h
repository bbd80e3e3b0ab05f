// What stands between a user's choice of what to measure and the capacity
// snapshot store.
//
// The Builder turns a requested source (a discovered disk or a directory)
// into snapshot build options, with the source's identity checked at once
// and again, through the options' validate function, just before a build
// publishes.
//
// A Session is the capacity side of one web server process: it fixes the
// snapshot store, the source and the snapshot name once at start-up, and
// prepares every web build so that it can only rebuild the session's own
// source under the session's own name. It keeps only its settings: every
// build preparation discovers disks and opens the store afresh, so a disk
// that was replaced or re-mounted since start-up is refused instead of
// being measured under the old name.
#ifndef TESSARINE_ZODORIDUVI_SPACEAPP_SPACEAPP_H_
#define TESSARINE_ZODORIDUVI_SPACEAPP_SPACEAPP_H_

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json_reader.h"
#include "zodoriduvi/clistore/routines.h"
#include "zodoriduvi/disk/discovery.h"
#include "zodoriduvi/scancontrol/scancontrol.h"
#include "zodoriduvi/spacesnapshot/build.h"
#include "zodoriduvi/spacesnapshot/store.h"
#include "zodoriduvi/storageplan/plan.h"

namespace zodoriduvi::spaceapp {

using disk::Disk;

// The disk functions of a build preparation; an absent one is the
// platform's.
struct Builder {
  std::function<base::Result<std::vector<Disk>>(const base::Context&)> discover;
  // The one disk a selector names (id, unambiguous name or mount root).
  std::function<base::Result<Disk>(const std::vector<Disk>&,
                                   std::string_view selector)>
      select;
  // The error for a disk whose scope token differs from the expected one;
  // absent: disk::kErrIdentityOrMountChanged.
  std::function<base::Error(std::string_view expected_scope, const Disk&)>
      scope_error;

  struct Input {
    std::string name;
    std::string path;  // directory source; used only when disk is empty
    std::string disk;  // disk selector
    std::string expected_scope;  // "" for no check
    std::string expected_root;   // "" for no check
    uint64_t expected_generation = 0;
    clistore::LockOptions locks;
    scancontrol::Options control;
  };

  // The build options of the input's source, its identity checked now.
  // Their validate function repeats the check (with `ctx`) before a build
  // publishes; their scanner is the disk-usage scan of that source.
  base::Result<spacesnapshot::BuildOptions> Prepare(const base::Context& ctx,
                                                    const Input& in) const;

  base::Result<std::vector<Disk>> Discover(const base::Context& ctx) const;
  base::Result<Disk> SelectDisk(const std::vector<Disk>& disks,
                                std::string_view selector) const;
  // Discovers again and requires the same disk (by id) with the same scope
  // token and root identity.
  base::Error ValidateDisk(const base::Context& ctx, const Disk& d) const;
};
using BuildInput = Builder::Input;

// The disk record of a directory source: scope "directory", its canonical
// path as accounting, search and display root, its file identity and the
// mount points inside it; no id, no name, no scope token.
Disk DirectoryDisk(const std::string& dir, const std::string& identity,
                   std::vector<std::string> excluded_mounts);
// The JSON record of a disk, as manifests keep it.
base::JsonValue DiskJson(const Disk& d);
// A disk record read back from its JSON form (a manifest's "disk").
base::Result<Disk> DiskFromJson(const base::JsonValue& v);

// The disk-usage scan of a disk (the whole disk below its accounting root)
// or, for a disk record without an id, of a plain directory.
spacesnapshot::Scanner DiskScanner(Disk d);

struct SessionOptions {
  std::optional<storageplan::Plan> storage_plan;
  std::string store_root;
  std::string index_store;  // the snapshot store must be separate from it
  std::string snapshot;     // existing snapshot to show
  std::string name;         // name for new builds; "" for an automatic one
  std::string path;         // directory source
  std::string disk;         // disk selector
  std::string expected_scope;
  std::string expected_root;
  int max_builds = 0;  // 0: 2
  uint64_t min_free_bytes = 0;
  uint64_t memory_bytes = 0;
  bool read_only = false;  // an attached instance: no local capacity work
  Builder builder;
};

// Checks the store's layout against the index store, then opens it
// (creating it when asked). Not-exist errors come back unchanged.
base::Result<spacesnapshot::Store> OpenStore(
    const std::string& root, const std::string& index_store, bool create,
    int max_builds, const std::optional<storageplan::Plan>& plan);

class Session {
 public:
  static base::Result<Session> New(const base::Context& ctx,
                                   SessionOptions options);

  const SessionOptions& options() const { return options_; }
  // The snapshot name the session reads and builds.
  const std::string& selected_name() const { return selected_name_; }
  // The prepared options of the session's source (name "capacity").
  const spacesnapshot::BuildOptions& base() const { return base_; }
  bool has_source() const { return has_source_; }

  base::Result<spacesnapshot::Store> Store(bool create = false) const;

  // The options of one web build under `name` (which the caller has
  // checked), refused unless it measures the session's own source.
  base::Result<spacesnapshot::BuildOptions> PrepareBuild(
      const base::Context& ctx, const std::string& name,
      const std::string& disk_id, const std::string& expected_scope) const;
  // The disks a page may show.
  base::Result<std::vector<Disk>> Disks(const base::Context& ctx) const;
  // The root and disk id the search workspace binds to.
  std::pair<std::string, std::string> SearchSource() const;

 private:
  SessionOptions options_;
  std::string selected_name_;
  spacesnapshot::BuildOptions base_;
  bool has_source_ = false;
};

// The automatic snapshot name of a source: "system-capacity" for the
// system disk, "<id>-capacity" for another disk, else "capacity-" and 12
// hex digits of the SHA-256 of the root.
std::string DefaultName(const std::string& root, const base::JsonValue& disk);

}  // namespace zodoriduvi::spaceapp

#endif  // TESSARINE_ZODORIDUVI_SPACEAPP_SPACEAPP_H_
