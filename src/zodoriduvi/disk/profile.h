// Disk profiles: exactly what a whole-disk search index covers (which disk,
// by id and scope token, which directory is searched, which nested mounts
// and index stores are left out). Indexing a disk registers its search root
// as a library of the scoped store and keeps the profile as "scope.json" in
// the library's engine root; later searches rebuild the profile from a fresh
// discovery and resolve it to that library, which fails as soon as the disk,
// its mounts or the stored profile differ.
#ifndef TESSARINE_ZODORIDUVI_DISK_PROFILE_H_
#define TESSARINE_ZODORIDUVI_DISK_PROFILE_H_

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "walker/fs_source.h"
#include "zodoriduvi/clistore/routines.h"
#include "zodoriduvi/clistore/store.h"
#include "zodoriduvi/disk/discovery.h"

namespace base {
class JsonWriter;
class JsonFields;
}  // namespace base

namespace zodoriduvi::disk {

inline constexpr std::string_view kProfileFile = "scope.json";
inline constexpr std::string_view kRegistrationLock = "scope-registration.lock";
inline constexpr size_t kMaxProfileBytes = 1 << 20;

// Written as scope.json; members in this order.
struct Profile {
  int64_t policy_version = 1;
  std::string disk_id;
  std::string mount_scope;   // the disk's scope token
  std::string search_scope;  // the disk's scope
  std::string root;          // canonical search root
  std::string root_identity;
  std::vector<std::string> excluded_mounts;  // sorted
  std::vector<std::string> excluded_stores;  // store, then store + ".disks"
  std::string token;  // SHA-256 of the canonical encoding (token empty)

  bool operator==(const Profile&) const = default;

  // true when `path` equals or lies below an excluded mount, or, for a
  // directory, an excluded store.
  bool Excluded(std::string_view path, bool is_dir) const;

  // The file-system source over the profile's root, with `temp_dir` as its
  // spill directory and left out of the walk, internal folders excluded and
  // Excluded(path, true) as its exclusion test.
  base::Result<std::unique_ptr<walker::FsSource>> Source(
      const std::string& temp_dir) const;
};
void WriteJson(base::JsonWriter& w, const Profile& p);
void ReadJson(base::JsonFields& f, Profile& p);

// The token of `p`: hex SHA-256 of its compact JSON with `token` empty.
base::Result<std::string> ProfileToken(const Profile& p);

// The profile of a discovered disk for the index store at `store_root`;
// kErrLibraryConflict when the search root lies inside the store or its
// ".disks" companion.
base::Result<Profile> NewProfile(std::string_view store_root, const Disk& disk);

// The verified profile stored with a library. A missing file gives the open
// error unchanged; anything that does not verify gives kErrIndexCorrupt.
base::Result<Profile> ReadProfile(const clistore::Library& library);

// The library registered for the profile. *found (when given) receives the
// library that was found also when an error is returned with it.
base::Result<clistore::Library> Resolve(const base::Context& ctx,
                                        const clistore::Store& store,
                                        const Profile& profile,
                                        clistore::Library* found = nullptr);

// Registers the profile's root as a library (or confirms it) and stores the
// profile, under the store's registration lock.
base::Result<clistore::Library> Register(const base::Context& ctx,
                                         const clistore::Store& store,
                                         std::string_view name,
                                         const clistore::LockOptions& options,
                                         const Profile& profile,
                                         clistore::Library* found = nullptr);

}  // namespace zodoriduvi::disk

#endif  // TESSARINE_ZODORIDUVI_DISK_PROFILE_H_
