/*
 * Turns a chosen disk or directory into snapshot build options and holds a session to that one
 * source. Prepare resolves the source, takes its identity and returns options whose validate and
 * scan closures carry their own copies of what they need. Session::New fixes the source and
 * snapshot name; PrepareBuild then runs Prepare afresh and compares the outcome with that source
 * and with any manifest stored under the requested name. Between these steps the disk travels as a
 * JSON value, and its root, scopeToken and rootIdentity decide whether two records mean the same
 * source.
 */
#include "zodoriduvi/spaceapp/spaceapp.h"

#include <sys/stat.h>

#include <cerrno>
#include <utility>

#include "base/crypto.h"
#include "base/encoding.h"
#include "base/json_writer.h"
#include "base/oserror.h"
#include "zodoriduvi/disk/scan.h"
#include "zodoriduvi/searchapp/records.h"
#include "zodoriduvi/spacesnapshot/planned.h"

namespace zodoriduvi::spaceapp {

namespace sp = spacesnapshot;

namespace {

// The limit given to ReadFilePrefix for the mount table: 64 * 2^20 = 67,108,864.
constexpr size_t kMountInfoCap = 64u << 20;

// Readers of the disk record's JSON form (disk::WriteJson writes it).
struct CapacityRecord {
  // Borrowed, not owned: null until ReadJson for DiskRecord points it at the capacity inside that
  // record's disk.
  disk::Capacity* c;
};
void ReadJson(base::JsonFields& f, CapacityRecord& r) {
  f.Field("totalBytes", &r.c->total_bytes);
  f.Field("usedBytes", &r.c->used_bytes);
  f.Field("availableBytes", &r.c->available_bytes);
  f.Field("usedPercent", &r.c->used_percent);
}
// After a read, cap points into this object's own d, so a copied or moved record would still refer
// to the old one. DiskFromJson therefore hands out only d.
struct DiskRecord {
  Disk d;
  CapacityRecord cap{nullptr};
};
void ReadJson(base::JsonFields& f, DiskRecord& r) {
  Disk& d = r.d;
  // Must come before the "capacity" field below, whose reader writes through this pointer.
  r.cap.c = &d.capacity;
  f.Field("id", &d.id);
  f.Field("name", &d.name);
  f.Field("system", &d.system);
  f.Field("device", &d.device);
  f.Field("filesystem", &d.fs_type);
  f.Field("accountingRoot", &d.root);
  f.Field("searchRoot", &d.search_root);
  f.Field("displayRoot", &d.display_root);
  f.Field("rootIdentity", &d.root_identity);
  f.Field("scopeToken", &d.scope_token);
  f.Field("scope", &d.scope);
  f.Field("overlay", &d.overlay);
  f.Field("backingAccessible", &d.backing_accessible);
  f.Field("mounts", &d.mounts);
  f.Field("visibleMounts", &d.visible_mounts);
  f.Field("excludedMounts", &d.excluded_mounts);
  f.Field("capacity", &r.cap);
}

std::string DiskString(const base::JsonValue& disk, std::string_view key) {
  return sp::MemberString(disk, key);
}

base::Error Changed() { return sp::kErrChanged; }

// Goes through JSON text and parses it again, so the value holds exactly what a reader of the
// written record would see. On an error, out is left as it was.
template <typename T>
base::Error ToJsonValue(const T& v, base::JsonValue* out) {
  base::Result<std::string> text = base::MarshalJson(v);
  if (!text) return text.error();
  base::Result<base::JsonValue> parsed = base::ParseJson(*text);
  if (!parsed) return parsed.error();
  *out = std::move(*parsed);
  return {};
}

}  // namespace

// The id and scope token stay empty on purpose of the callers here: DiskScanner takes an empty id
// to mean a directory scan, and PrepareBuild takes an empty token to mean a source named by path.
Disk DirectoryDisk(const std::string& dir, const std::string& identity,
                   std::vector<std::string> excluded_mounts) {
  Disk d;
  d.scope = "directory";
  d.backing_accessible = true;
  d.root = dir;
  d.search_root = dir;
  d.display_root = dir;
  d.root_identity = identity;
  d.excluded_mounts = std::move(excluded_mounts);
  return d;
}

base::JsonValue DiskJson(const Disk& d) {
  base::JsonValue v;
  base::IgnoreError(ToJsonValue(d, &v));  // a disk record always encodes
  return v;
}

base::Result<Disk> DiskFromJson(const base::JsonValue& v) {
  DiskRecord r;
  base::JsonReadOptions o;
  base::JsonDecodeContext ctx(o);
  if (base::Error err = base::DecodeJsonValue(ctx, v, &r)) {
    return base::Fail(err);
  }
  return r.d;
}

// The disk is moved into the closure, so the scanner does not depend on the caller's object. The
// JSON disk it is handed at scan time is ignored; the captured record decides what is measured.
spacesnapshot::Scanner DiskScanner(Disk d) {
  return [d = std::move(d)](const base::Context& ctx, const base::JsonValue&,
                            const sp::ScanSettings& s,
                            base::JsonValue* result) -> base::Error {
    disk::SpaceOptions o = sp::SpaceOptionsFor(s);
    base::Error err;
    base::Error enc;
    if (!d.id.empty()) {
      disk::SpaceResult r;
      err = disk::ScanSpace(ctx, d, std::move(o), &r);
      // Encoded even when the scan failed, so the caller still gets whatever the result holds
      // beside the error.
      enc = ToJsonValue(r, result);
    } else {
      disk::DirectorySpaceResult r;
      err = disk::ScanDirectorySpace(ctx, std::move(o), &r);
      enc = ToJsonValue(r, result);
    }
    // The scan's error wins; an encoding error shows only when the scan itself succeeded.
    return err ? err : enc;
  };
}

// The system flag is tested before the id, so a system disk with id "x" is "system-capacity", not
// "x-capacity". Directories have no id and fall through to the hash, which gives the same root the
// same name on every start.
std::string DefaultName(const std::string& root, const base::JsonValue& disk) {
  if (sp::MemberBool(disk, "system")) return "system-capacity";
  std::string id = DiskString(disk, "id");
  if (!id.empty()) return id + "-capacity";
  base::Sha256Digest sum = base::Sha256(root);
  return "capacity-" + base::HexEncode(std::span<const uint8_t>(sum.data(), 6));
}

// ---- Builder ----

base::Result<std::vector<Disk>> Builder::Discover(
    const base::Context& ctx) const {
  if (discover) return discover(ctx);
  return disk::Discover(ctx);
}

base::Result<Disk> Builder::SelectDisk(const std::vector<Disk>& disks,
                                       std::string_view selector) const {
  if (select) return select(disks, selector);
  return disk::Select(disks, selector);
}

base::Error Builder::ValidateDisk(const base::Context& ctx,
                                  const Disk& d) const {
  base::Result<std::vector<Disk>> disks = Discover(ctx);
  if (!disks) return disks.error();
  // Always the platform's selection by id: a replaced selector function
  // must not widen what counts as the same disk.
  base::Result<Disk> now = disk::Select(*disks, d.id);
  // A selector can also match a name or mount root, so the id is compared again after selection. A
  // disk that is no longer found gives the same error as one whose token or identity differs.
  if (!now || now->id != d.id || now->scope_token != d.scope_token ||
      now->root_identity != d.root_identity) {
    return disk::kErrIdentityOrMountChanged;
  }
  return {};
}

// A disk selector takes precedence: with in.disk set, in.path is not looked at. Both branches
// check the expected values before filling in root, disk, validate and scan, so a refused source
// yields no options.
base::Result<sp::BuildOptions> Builder::Prepare(const base::Context& ctx,
                                                const Input& in) const {
  sp::BuildOptions o;
  o.name = in.name;
  o.expected_generation = in.expected_generation;
  o.locks = in.locks;
  o.control = in.control;
  if (!in.disk.empty()) {
    base::Result<std::vector<Disk>> disks = Discover(ctx);
    if (!disks) return base::Fail(disks.error());
    base::Result<Disk> d = SelectDisk(*disks, in.disk);
    if (!d) return base::Fail(d.error());
    if (!d->backing_accessible) {
      return base::Fail(disk::kErrDiscoveryUnsupported);
    }
    // Checked before the root identity, so when both differ the caller gets the scope error, the
    // only one scope_error can replace.
    if (!in.expected_scope.empty() && in.expected_scope != d->scope_token) {
      if (scope_error) return base::Fail(scope_error(in.expected_scope, *d));
      return base::Fail(disk::kErrIdentityOrMountChanged);
    }
    if (!in.expected_root.empty() && in.expected_root != d->root_identity) {
      return base::Fail(disk::kErrIdentityOrMountChanged);
    }
    o.root = d->root;
    o.disk = DiskJson(*d);
    // The closure keeps a copy of the builder instead of this, because validate may run after the
    // builder is gone. The copy also keeps a replaced discover function in use for the second
    // check.
    Builder self = *this;
    o.validate = [self, ctx, dd = *d] { return self.ValidateDisk(ctx, dd); };
    o.scan = DiskScanner(*d);
    return o;
  }

  // The stat, the identity, the mount exclusions and the recorded root all use this canonical
  // path, so they speak of one directory however the user spelled it.
  base::Result<std::string> dir = clistore::Canonical(in.path);
  if (!dir) return base::Fail(dir.error());
  struct stat st;
  if (::stat(dir->c_str(), &st) != 0) {
    return base::Fail(base::NewPathError("stat", *dir, errno));
  }
  if (!S_ISDIR(st.st_mode)) {
    return base::Fail(
        searchapp::NewError("usage", "snapshot path must be a directory"));
  }
  base::Result<std::string> identity = clistore::FileIdentity(*dir);
  if (!identity) return base::Fail(identity.error());
  if (!in.expected_root.empty() && in.expected_root != *identity) {
    return base::Fail(clistore::kErrRootIdentityChanged);
  }
  std::vector<std::string> excluded;
  base::Result<std::string> table =
      clistore::ReadFilePrefix("/proc/self/mountinfo", kMountInfoCap);
  // A mount table that cannot be read leaves the exclusions empty and the preparation goes on; one
  // that is read but does not parse fails it.
  if (table) {
    base::Result<std::vector<disk::Mount>> mounts =
        disk::ParseMountInfo(*table);
    if (!mounts) return base::Fail(mounts.error());
    excluded = disk::DirectoryMountExclusions(*dir, *mounts);
  }
  Disk d = DirectoryDisk(*dir, *identity, std::move(excluded));
  o.root = *dir;
  o.disk = DiskJson(d);
  // The path is resolved to an identity again, so another directory put in its place is noticed.
  // Failure to get an identity, as after a deletion, counts as a change too.
  o.validate = [root = *dir, want = *identity]() -> base::Error {
    base::Result<std::string> now = clistore::FileIdentity(root);
    if (!now || *now != want) return clistore::kErrRootIdentityChanged;
    return {};
  };
  // The record is moved away here, so DiskJson has to take its copy first.
  o.scan = DiskScanner(std::move(d));
  return o;
}

// ---- Session ----

base::Result<sp::Store> OpenStore(
    const std::string& root, const std::string& index_store, bool create,
    int max_builds, const std::optional<storageplan::Plan>& plan) {
  base::Result<std::string> canonical = clistore::Canonical(root);
  if (!canonical) return base::Fail(canonical.error());
  // A bare store that carries only the root, so the layout is checked before OpenPlanned may
  // create anything on disk.
  sp::Store probe;
  probe.root = *canonical;
  if (base::Error err = probe.ValidateLayout(index_store)) {
    return base::Fail(err);
  }
  // Zero and negative limits both become 2; a limit of 5 stays 5.
  return sp::OpenPlanned(root, create, max_builds <= 0 ? 2 : max_builds, plan);
}

base::Result<sp::Store> Session::Store(bool create) const {
  return OpenStore(options_.store_root, options_.index_store, create,
                   options_.max_builds, options_.storage_plan);
}

// The order matters: the store is opened first, then the source is settled, then the name, since
// finding a name may need both. Only then is a snapshot already stored under that name compared
// with the source.
base::Result<Session> Session::New(const base::Context& ctx,
                                   SessionOptions options) {
  if (base::Error err = ctx.Err()) return base::Fail(err);
  Session s;
  s.options_ = std::move(options);
  const SessionOptions& o = s.options_;
  s.selected_name_ = o.snapshot;
  if (o.read_only) {
    if (!o.path.empty() || !o.disk.empty() || !o.snapshot.empty()) {
      return base::Fail(searchapp::NewError(
          "read_only_target",
          "owner search sessions cannot select local roots or snapshots"));
    }
    return s;
  }
  if (!o.path.empty() && !o.disk.empty()) {
    return base::Fail(searchapp::NewError(
        "usage", "choose exactly one source: disk or path"));
  }
  std::optional<sp::Store> store;
  base::Error open_err;
  if (base::Result<sp::Store> st = s.Store(false)) {
    store = *st;
  } else if (!base::IsNotExist(st.error())) {
    return base::Fail(st.error());
  } else {
    // A store that does not exist yet is normal before the first build. The error is kept because
    // it becomes the answer if an existing snapshot was asked for.
    open_err = st.error();
  }

  if (!o.snapshot.empty()) {
    if (!store) return base::Fail(open_err);
    base::Result<sp::Manifest> m = store->Current(o.snapshot);
    if (!m) return base::Fail(m.error());
    // With a snapshot and no disk or path, the source comes from the manifest. Only name, root and
    // disk are set here, not validate or scan; PrepareBuild makes those anew from this record.
    if (o.path.empty() && o.disk.empty()) {
      s.base_.name = o.snapshot;
      s.base_.root = m->root;
      s.base_.disk = m->disk;
      s.has_source_ = true;
    }
  }
  if (!o.path.empty() || !o.disk.empty()) {
    BuildInput in;
    in.name = "capacity";
    in.path = o.path;
    in.disk = o.disk;
    in.expected_scope = o.expected_scope;
    in.expected_root = o.expected_root;
    base::Result<sp::BuildOptions> b = o.builder.Prepare(ctx, in);
    if (!b) return base::Fail(b.error());
    s.base_ = std::move(*b);
    s.has_source_ = true;
    if (!o.snapshot.empty()) {
      // The store is present here: a requested snapshot without one has already returned above.
      base::Result<sp::Manifest> m = store->Current(o.snapshot);
      if (!m) return base::Fail(m.error());
      if (m->root != s.base_.root) return base::Fail(Changed());
    }
    // The name is the requested snapshot, else the configured name, else the one stored snapshot
    // of this source, else DefaultName.
    if (s.selected_name_.empty()) s.selected_name_ = o.name;
    if (s.selected_name_.empty() && store) {
      base::Result<std::vector<sp::Manifest>> list = store->List();
      if (!list) return base::Fail(list.error());
      std::string token = DiskString(s.base_.disk, "scopeToken");
      for (const sp::Manifest& m : *list) {
        if (m.root != s.base_.root ||
            DiskString(m.disk, "scopeToken") != token) {
          continue;
        }
        // The name was empty when the loop began, so a value here is an earlier match. Two
        // snapshots "a" and "b" of one root and token are thus refused instead of picking
        // whichever is listed first.
        if (!s.selected_name_.empty()) {
          return base::Fail(searchapp::NewError(
              "usage",
              "multiple snapshots match this source; specify --snapshot"));
        }
        s.selected_name_ = m.name;
      }
    }
    if (s.selected_name_.empty()) {
      s.selected_name_ = DefaultName(s.base_.root, s.base_.disk);
    }
  }
  if (s.has_source_ && store && !s.selected_name_.empty()) {
    base::Result<sp::Manifest> m = store->Current(s.selected_name_);
    if (m) {
      bool same =
          m->root == s.base_.root && DiskString(m->disk, "scopeToken") ==
                                         DiskString(s.base_.disk, "scopeToken");
      // The identity is compared only for a source prepared just now. A source taken from the
      // manifest has nothing newer to compare with.
      if (!o.path.empty() || !o.disk.empty()) {
        same = same &&
               m->root_identity == DiskString(s.base_.disk, "rootIdentity");
      }
      if (!same) return base::Fail(Changed());
    } else if (!base::IsNotExist(m.error())) {
      return base::Fail(m.error());
    }
  }
  if (!s.selected_name_.empty()) {
    if (base::Error err = sp::ValidateName(s.selected_name_)) {
      return base::Fail(err);
    }
  }
  return s;
}

base::Result<sp::BuildOptions> Session::PrepareBuild(
    const base::Context& ctx, const std::string& name,
    const std::string& disk_id, const std::string& expected_scope) const {
  if (options_.read_only) {
    return base::Fail(searchapp::NewError(
        "read_only_target", "capacity operations require a local session"));
  }
  BuildInput in;
  in.name = name;
  std::string base_token = DiskString(base_.disk, "scopeToken");
  std::string base_identity = DiskString(base_.disk, "rootIdentity");
  if (has_source_) {
    // Empty arguments mean the session's own source. A directory source has no id or token, so a
    // non-empty disk id or scope is refused for it.
    if ((!disk_id.empty() && disk_id != DiskString(base_.disk, "id")) ||
        (!expected_scope.empty() && expected_scope != base_token)) {
      return base::Fail(Changed());
    }
    if (!base_token.empty()) {
      in.disk = DiskString(base_.disk, "id");
      in.expected_scope = base_token;
    } else {
      in.path = base_.root;
    }
  } else {
    if (disk_id.empty() || expected_scope.empty()) {
      return base::Fail(searchapp::NewError(
          "usage",
          "select a discovered disk ID and expectedScope before "
          "analysis"));
    }
    in.disk = disk_id;
    in.expected_scope = expected_scope;
  }
  base::Result<sp::BuildOptions> b = options_.builder.Prepare(ctx, in);
  if (!b) return base::Fail(b.error());
  std::string identity = DiskString(b->disk, "rootIdentity");
  std::string token = DiskString(b->disk, "scopeToken");
  // The source may have changed since start-up, so the fresh root and identity must equal the
  // session's; a disk's token was already enforced through expected_scope.
  if (has_source_ && (b->root != base_.root || identity != base_identity)) {
    return base::Fail(Changed());
  }
  base::Result<sp::Store> store = Store(false);
  if (!store) {
    // Without a store there is no earlier snapshot the name could clash with.
    if (base::IsNotExist(store.error())) return b;
    return base::Fail(store.error());
  }
  base::Result<sp::Manifest> m = store->Current(name);
  if (m) {
    // A name already in use may only be rebuilt from the same source; otherwise one source's
    // figures would follow another's under one name.
    if (m->root != b->root || m->root_identity != identity ||
        DiskString(m->disk, "scopeToken") != token) {
      return base::Fail(Changed());
    }
  } else if (!base::IsNotExist(m.error())) {
    return base::Fail(m.error());
  }
  return b;
}

base::Result<std::vector<Disk>> Session::Disks(const base::Context& ctx) const {
  if (options_.read_only) return std::vector<Disk>{};
  if (!has_source_) return options_.builder.Discover(ctx);
  // Read back from the session's record without a new discovery, so the capacity figures are those
  // of when that record was made.
  base::Result<Disk> d = DiskFromJson(base_.disk);
  if (!d) return base::Fail(d.error());
  return std::vector<Disk>{*d};
}

// A disk gives its search root and id, a directory its root and an empty id, and a session without
// a source two empty strings.
std::pair<std::string, std::string> Session::SearchSource() const {
  if (!has_source_) return {};
  std::string id = DiskString(base_.disk, "id");
  if (!id.empty()) return {DiskString(base_.disk, "searchRoot"), id};
  return {base_.root, ""};
}

}  // namespace zodoriduvi::spaceapp
