/*
 * Describes what a whole-disk index covers and keeps that description verifiable. NewProfile turns
 * a discovered disk into a Profile sealed by ProfileToken. Register, under a lock file, creates or
 * confirms the library and writes the profile into its engine root; Resolve later finds the
 * library by root path and compares the stored copy with a freshly built one. Both read the copy
 * through ReadProfile, which recomputes the token, so the JSON layout, the hash and the stored
 * files depend on one another.
 */
#include "zodoriduvi/disk/profile.h"

#include <algorithm>

#include "base/crypto.h"
#include "base/encoding.h"
#include "base/json_reader.h"
#include "base/json_writer.h"
#include "base/oserror.h"
#include "base/paths.h"
#include "zodoriduvi/indexer/fs_source.h"

namespace zodoriduvi::disk {

// Member names and their order feed the hash in ProfileToken, so changing either makes a
// scope.json written earlier fail its token check. A member added here must be added to ReadJson
// too, because ReadProfile decodes strictly.
void WriteJson(base::JsonWriter& w, const Profile& p) {
  w.BeginObject();
  w.Field("policyVersion", p.policy_version);
  w.Field("diskId", p.disk_id);
  w.Field("mountScope", p.mount_scope);
  w.Field("searchScope", p.search_scope);
  w.Field("root", p.root);
  w.Field("rootIdentity", p.root_identity);
  w.Field("excludedMounts", p.excluded_mounts);
  w.Field("excludedStores", p.excluded_stores);
  w.Field("token", p.token);
  w.EndObject();
}

void ReadJson(base::JsonFields& f, Profile& p) {
  f.Field("policyVersion", &p.policy_version);
  f.Field("diskId", &p.disk_id);
  f.Field("mountScope", &p.mount_scope);
  f.Field("searchScope", &p.search_scope);
  f.Field("root", &p.root);
  f.Field("rootIdentity", &p.root_identity);
  f.Field("excludedMounts", &p.excluded_mounts);
  f.Field("excludedStores", &p.excluded_stores);
  f.Field("token", &p.token);
}

base::Result<std::string> ProfileToken(const Profile& p) {
  // The hash cannot cover itself, so it is taken over a copy with the token cleared; the result is
  // the same whether or not p already carries one.
  Profile blank = p;
  blank.token.clear();
  base::Result<std::string> data = base::MarshalJson(blank);
  if (!data) return data;
  return base::HexEncode(base::Sha256(*data));
}

bool Profile::Excluded(std::string_view path, bool is_dir) const {
  for (const std::string& m : excluded_mounts) {
    if (Within(m, path)) return true;
  }
  // Store paths count only for directories: with a store at /s, the directory /s/x is excluded but
  // a file /s/x is not.
  if (!is_dir) return false;
  for (const std::string& s : excluded_stores) {
    if (Within(s, path)) return true;
  }
  return false;
}

base::Result<std::unique_ptr<walker::FsSource>> Profile::Source(
    const std::string& temp_dir) const {
  indexer::FilesystemSourceOptions options;
  options.temp_dir = temp_dir;
  options.exclude_path = temp_dir;
  options.exclude_internal = true;
  Profile copy = *this;
  // Captures a copy, so the callback stays valid after this Profile is gone. It passes true for
  // each path, so the stores are tested whatever the path names.
  options.exclude = [copy](const std::string& path) {
    return copy.Excluded(path, true);
  };
  return indexer::NewFilesystemSource(root, std::move(options));
}

base::Result<Profile> NewProfile(std::string_view store_root,
                                 const Disk& disk) {
  base::Result<std::string> root = clistore::Canonical(disk.search_root);
  if (!root) return base::Fail(root.error());
  base::Result<std::string> identity = clistore::FileIdentity(*root);
  if (!identity) return base::Fail(identity.error());
  base::Result<std::string> store = clistore::Canonical(store_root);
  if (!store) return base::Fail(store.error());
  base::Result<std::string> companion = clistore::Canonical(*store + ".disks");
  if (!companion) return base::Fail(companion.error());
  // Only a root inside the store is refused. A store inside the root, such as /data/idx under
  // /data, is allowed and handled through excluded_stores.
  if (Within(*store, *root) || Within(*companion, *root)) {
    return base::Fail(clistore::kErrLibraryConflict);
  }
  Profile p;
  p.disk_id = disk.id;
  p.mount_scope = disk.scope_token;
  p.search_scope = disk.scope;
  p.root = *root;
  p.root_identity = *identity;
  p.excluded_mounts = disk.excluded_mounts;
  // Sorting makes the token and the equality test independent of the order in which discovery
  // lists the mounts.
  std::sort(p.excluded_mounts.begin(), p.excluded_mounts.end());
  p.excluded_stores = {*store, *companion};
  base::Result<std::string> token = ProfileToken(p);
  if (!token) return base::Fail(token.error());
  p.token = *token;
  return p;
}

base::Result<Profile> ReadProfile(const clistore::Library& library) {
  std::string path = base::PathJoin({library.engine_root, kProfileFile});
  base::Result<std::string> data =
      clistore::ReadFilePrefix(path, kMaxProfileBytes);
  if (!data) return base::Fail(data.error());
  Profile p;
  // Replaces the default of 1, so that a file lacking policyVersion cannot pass as version 1.
  p.policy_version = 0;
  base::JsonReadOptions opts{.strict = true};
  if (base::DecodeJson(*data, &p, opts)) {
    return base::Fail(clistore::kErrIndexCorrupt);
  }
  base::Result<std::string> token = ProfileToken(p);
  // The token catches members changed without it; the root and identity checks tie the profile to
  // this library, so a consistent scope.json copied from a library with another root is refused.
  if (!token || *token != p.token || p.policy_version != 1 ||
      p.root != library.path || p.root_identity != library.root_identity) {
    return base::Fail(clistore::kErrIndexCorrupt);
  }
  return p;
}

base::Result<clistore::Library> Resolve(const base::Context& ctx,
                                        const clistore::Store& store,
                                        const Profile& profile,
                                        clistore::Library* found) {
  base::Result<std::vector<clistore::Library>> libraries = store.Libraries(ctx);
  if (!libraries) return base::Fail(libraries.error());
  auto it = std::find_if(
      libraries->begin(), libraries->end(),
      [&](const clistore::Library& l) { return l.path == profile.root; });
  if (it == libraries->end()) return base::Fail(clistore::kErrNotIndexed);
  const clistore::Library& library = *it;
  // Set before the profile is checked, so the caller learns of the library even when a later step
  // fails. Register relies on this.
  if (found != nullptr) *found = library;
  base::Result<Profile> stored = ReadProfile(library);
  if (!stored) {
    if (!base::IsNotExist(stored.error())) return base::Fail(stored.error());
    // Generation 0 without a profile is answered with kErrNotIndexed, which lets Register complete
    // the library. With any other generation the missing file counts as corruption.
    base::Result<clistore::Descriptor> d = store.Inspect(ctx, library);
    if (!d) return base::Fail(d.error());
    if (d->generation != 0) return base::Fail(clistore::kErrIndexCorrupt);
    return base::Fail(clistore::kErrNotIndexed);
  }
  if (!(*stored == profile)) return base::Fail(kErrIdentityOrMountChanged);
  return library;
}

base::Result<clistore::Library> Register(const base::Context& ctx,
                                         const clistore::Store& store,
                                         std::string_view name,
                                         const clistore::LockOptions& options,
                                         const Profile& profile,
                                         clistore::Library* found) {
  // Held until return, so that lookup, registration and the profile write form one step towards
  // other Register calls on the same store.
  base::Result<clistore::Lock> lock = clistore::LockFile(
      ctx, base::PathJoin({store.root(), kRegistrationLock}), options);
  if (!lock) return base::Fail(lock.error());
  clistore::Library existing;
  bool has_existing = false;
  {
    clistore::Library l;
    l.id.clear();
    base::Result<clistore::Library> r = Resolve(ctx, store, profile, &l);
    // Resolve fills l only on a match, so an empty id means that no library has this root.
    if (!l.id.empty()) {
      existing = l;
      has_existing = true;
      if (found != nullptr) *found = l;
    }
    if (r) {
      if (!name.empty() && name != r->name) {
        return base::Fail(clistore::kErrLibraryConflict);
      }
      return r;
    }
    // Only kErrNotIndexed leads on to registration; corruption or a changed profile goes back to
    // the caller.
    if (!base::Is(r.error(), clistore::kErrNotIndexed)) return r;
  }
  std::string use_name(name);
  if (use_name.empty())
    use_name = has_existing ? existing.name : profile.disk_id;
  base::Result<clistore::Library> library =
      store.Register(ctx, profile.root, use_name);
  if (!library) return library;
  if (found != nullptr) *found = *library;
  base::Result<Profile> stored = ReadProfile(*library);
  // The profile is written only where none exists. One already stored is compared, never
  // overwritten, so a changed disk cannot silently replace the recorded coverage.
  if (!stored) {
    if (!base::IsNotExist(stored.error())) return base::Fail(stored.error());
    std::string path = base::PathJoin({library->engine_root, kProfileFile});
    if (base::Error err = clistore::AtomicJSON(path, profile)) {
      return base::Fail(err);
    }
    return library;
  }
  if (!(*stored == profile)) return base::Fail(kErrIdentityOrMountChanged);
  return library;
}

}  // namespace zodoriduvi::disk
