// Search sessions: a handful of settings become a Workspace that lists
// where a user may search (discovered disks, one directory root, the
// registered libraries, the read-only indexes of attached instances) and
// binds one request to exactly one listed location, re-checking that the
// location is still the one the client saw (its scope token).
//
// A session keeps only its settings: every listing and every binding
// discovers disks, opens stores and contacts instances afresh.
#ifndef TESSARINE_ZODORIDUVI_SEARCHAPP_SESSION_H_
#define TESSARINE_ZODORIDUVI_SEARCHAPP_SESSION_H_

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "zodoriduvi/clistore/store.h"
#include "zodoriduvi/disk/discovery.h"
#include "zodoriduvi/disk/profile.h"
#include "zodoriduvi/instanceclient/instanceclient.h"
#include "zodoriduvi/readprotocol/readprotocol.h"
#include "zodoriduvi/searchapp/records.h"

namespace zodoriduvi::searchapp {

using Disk = disk::Disk;
using DiskProfile = disk::Profile;

// Disk discovery, selection, profiles and disk indexes; the platform's disk
// layer by default, injected by tests.
struct DiskFunctions {
  std::function<base::Result<std::vector<Disk>>(const base::Context&)> discover;
  // The one disk that the selector names (id, unambiguous name, mount root).
  std::function<base::Result<Disk>(const std::vector<Disk>&,
                                   std::string_view selector)>
      select;
  std::function<base::Result<DiskProfile>(const std::string& index_store,
                                          const Disk&)>
      new_profile;
  // The disk's library in a disk-scoped store ("not indexed" when none).
  std::function<base::Result<clistore::Library>(
      const base::Context&, const clistore::Store&, const DiskProfile&)>
      resolve_index;
  std::function<base::Result<clistore::Library>(
      const base::Context&, const clistore::Store&, const std::string& name,
      const DiskProfile&)>
      register_index;
  // The disk layer's error values: a disk whose identity or scope changed,
  // and a platform without disk data.
  base::Error changed;
  base::Error unsupported;
};

// An attached instance, connected and probed.
struct OwnerConnection {
  std::shared_ptr<instanceclient::Client> client;
  readprotocol::Info info;
};

struct SessionOptions {
  std::string index_store;
  std::string default_target = "local";  // or an owner target
  std::string root;           // path session root, or the disk's root
  std::string selected_disk;  // disk session: the disk's id
  std::vector<std::string> owner_targets;
  DiskFunctions disks;  // default: PlatformDisks()
  // Default: fails with unsupported "owner connector is unavailable".
  std::function<base::Result<OwnerConnection>(const base::Context&,
                                              const std::string& target)>
      connect_owner;
  // Default: build budget 1, OpenScoped when scoped.
  std::function<base::Result<clistore::Store>(const std::string& root,
                                              bool scoped, bool create)>
      open_store;
};

// How long listing waits for one attached instance.
inline constexpr std::chrono::seconds kOwnerConnectLimit{2};

// The disk package's discovery, selection, profiles and disk indexes
// (registration without waiting for its lock).
DiskFunctions PlatformDisks();

// Fills the defaults; a DiskFunctions member left empty takes the
// platform's.
Workspace NewSession(SessionOptions options);

// The lower-case hex SHA-256 of the parts joined by one NUL byte each.
std::string LocationScope(const std::vector<std::string>& parts);

// The disk-scoped store of an index store: its canonical path (the path as
// given when it cannot be made canonical) followed by ".disks".
std::string DiskScopedStore(const std::string& index_store);

// Re-checks a disk profile against the disks as they are now.
base::Error ValidateDiskProfile(const base::Context& ctx,
                                const DiskFunctions& disks,
                                const DiskProfile& profile);

}  // namespace zodoriduvi::searchapp

#endif  // TESSARINE_ZODORIDUVI_SEARCHAPP_SESSION_H_
