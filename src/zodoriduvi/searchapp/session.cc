/*
 * Lists the places a search can run in and turns a request for one of them into a Binding that
 * carries the store, libraries, checks and policy to use. NewSession fills in absent option
 * functions and hands out two closures over one shared, constant Session. A caller first lists
 * locations, then sends back the chosen id with its scope; Resolve lists again and refuses the
 * request if the id is gone or the scope differs. Disk, path and library locations bind to local
 * index stores, while read-only owner locations bind to an open remote connection that the binding
 * must close.
 */
#include "zodoriduvi/searchapp/session.h"

#include <algorithm>
#include <optional>

#include "base/crypto.h"
#include "base/encoding.h"
#include "base/json_writer.h"
#include "base/oserror.h"
#include "base/paths.h"
#include "zodoriduvi/clistore/routines.h"
#include "zodoriduvi/searchapp/contract.h"

namespace zodoriduvi::searchapp {

// Hashes the parts, joined by NUL bytes, into 64 hex digits. The separator keeps part boundaries
// significant: {"ab", "c"} and {"a", "bc"} give different scopes. Part order matters as well, so
// code that recomputes a scope must pass the parts in the same order as the code that listed it.
std::string LocationScope(const std::vector<std::string>& parts) {
  std::string joined;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) joined.push_back('\0');
    joined += parts[i];
  }
  return base::HexEncode(base::Sha256(joined));
}

// Names the sibling store that holds whole-disk indexes: a canonical "/var/idx" gives
// "/var/idx.disks". If the path cannot be made canonical, the suffix goes on the path as given, so
// this function has no failure to report; PolicyStores returns the error instead.
std::string DiskScopedStore(const std::string& index_store) {
  base::Result<std::string> c = clistore::Canonical(index_store);
  return (c ? *c : index_store) + ".disks";
}

namespace {

// A missing store or library means "nothing indexed yet".
bool SessionNotIndexed(const base::Error& err) {
  return base::IsNotExist(err) || base::ErrorCode(err) == "not_indexed" ||
         base::Is(err, clistore::kErrNotIndexed);
}

base::Result<clistore::Store> DefaultSessionStore(const std::string& root,
                                                  bool scoped, bool create) {
  return scoped ? clistore::Store::OpenScoped(root, create, 1)
                : clistore::Store::Open(root, create, 1);
}

// Falls back to the JSON literal null because the text is embedded as raw JSON in error details,
// where an empty string would not be a valid value.
std::string JsonText(const auto& v) {
  base::Result<std::string> s = base::MarshalJson(v);
  return s ? *s : "null";
}

// The index-store settings a binding uses.
struct StoreConfig {
  std::string index_store;
  // Selects OpenScoped instead of Open in the default opener; it must travel together with the
  // ".disks" path.
  bool scoped = false;
};

// Result of BindDisk: the freshly built profile and the settings of the scoped store that belongs
// to it. The store has not been opened at this point.
struct BoundDisk {
  DiskProfile profile;
  StoreConfig config;
};

// Holds nothing but its options, and both public methods are const, so no listing is cached
// between calls and each call looks at the disks and stores again.
class Session {
 public:
  explicit Session(SessionOptions o) : o_(std::move(o)) {}

  base::Result<std::vector<Location>> Locations(const base::Context& ctx,
                                                bool owners) const;
  base::Result<Binding> Resolve(const base::Context& ctx,
                                const Request& request) const;

 private:
  base::Result<BoundDisk> BindDisk(const base::Context& ctx,
                                   const std::string& disk_id,
                                   const std::string& expected_scope,
                                   const std::string& dir) const;
  base::Result<DiskProfile> SelectedProfile(const base::Context& ctx) const;
  base::Error ResolveOwner(const base::Context& ctx, const Request& request,
                           Binding* b) const;
  base::Result<std::vector<std::string>> PolicyStores() const;

  SessionOptions o_;
};

// The location's scope is the profile token, while the disk's own token travels separately as
// mount_scope. The root is where searching starts; space_root is the root of the disk itself.
Location DiskLocation(const Disk& d, const DiskProfile& p) {
  return Location{.root_identity = p.root_identity,
                  .mount_scope = d.scope_token,
                  .id = "disk:" + d.id,
                  .name = d.name,
                  .root = d.search_root,
                  .scope = p.token,
                  .target = "local",
                  .disk_id = d.id,
                  .space_root = d.root};
}

// Adds disks first, then the fixed root, then indexed libraries, then owner libraries. The first
// three are looked up only when the default target is "local".
base::Result<std::vector<Location>> Session::Locations(const base::Context& ctx,
                                                       bool owners) const {
  std::vector<Location> out;
  if (o_.default_target == "local") {
    std::optional<DiskProfile> selected;
    // A fixed root without a selected disk makes disk discovery unnecessary. With neither set, the
    // discovered disks are all offered.
    if (!o_.selected_disk.empty() || o_.root.empty()) {
      base::Result<std::vector<Disk>> disks = o_.disks.discover(ctx);
      // A platform without discovery, or one where nothing is found to read, counts as having no
      // disks, so path and library locations can still be listed. Other errors stop the listing.
      if (!disks && !base::IsNotExist(disks.error()) &&
          !base::Is(disks.error(), o_.disks.unsupported)) {
        return base::Fail(disks.error());
      }
      for (const Disk& d : disks ? *disks : std::vector<Disk>{}) {
        if (!o_.selected_disk.empty() && d.id != o_.selected_disk) continue;
        base::Result<DiskProfile> p = o_.disks.new_profile(o_.index_store, d);
        if (!p) return base::Fail(p.error());
        out.push_back(DiskLocation(d, *p));
        // Remembered for the library filter below. If the selected disk was not discovered this
        // stays unset, and the filter then drops every library.
        if (!o_.selected_disk.empty()) selected = *p;
      }
    }
    if (!o_.root.empty() && o_.selected_disk.empty()) {
      base::Result<std::string> id = clistore::FileIdentity(o_.root);
      if (!id) return base::Fail(id.error());
      out.push_back(Location{.root_identity = *id,
                             .id = "path",
                             .name = base::PathBase(o_.root),
                             .root = o_.root,
                             .scope = LocationScope({o_.root, *id}),
                             .target = "local",
                             .space_root = o_.root});
    }
    base::Result<clistore::Store> store =
        o_.open_store(o_.index_store, false, false);
    if (!store && !SessionNotIndexed(store.error())) {
      return base::Fail(store.error());
    }
    if (store) {
      base::Result<std::vector<clistore::Library>> libs = store->Libraries(ctx);
      if (!libs) return base::Fail(libs.error());
      for (const clistore::Library& lib : *libs) {
        if (!o_.root.empty() && !clistore::Contains(o_.root, lib.path)) {
          continue;
        }
        std::string scope =
            LocationScope({lib.id, lib.path, lib.root_identity});
        if (!o_.selected_disk.empty()) {
          if (!selected || !clistore::Contains(selected->root, lib.path) ||
              selected->Excluded(lib.path, true)) {
            continue;
          }
          // Hashes the library scope again together with the disk profile token, so a change in
          // the profile also invalidates the scopes of libraries listed under that disk.
          scope = LocationScope({scope, selected->token});
        }
        out.push_back(Location{.root_identity = lib.root_identity,
                               .id = "library:" + lib.id,
                               .name = lib.name,
                               .root = lib.path,
                               .scope = std::move(scope),
                               .target = "local",
                               .space_root = lib.path});
      }
    }
  }
  // A fixed root or selected disk confines the session to local storage, so owners are not
  // contacted even if the caller asked for them.
  if (!owners || !o_.root.empty() || !o_.selected_disk.empty()) return out;
  const bool local = o_.default_target == "local";
  for (const std::string& target : o_.owner_targets) {
    if (!local && target != o_.default_target) continue;
    // The time limit is created inside the loop, so one slow owner does not use up the time left
    // for the next.
    base::CancelScope limit =
        base::CancelScope::WithTimeout(ctx, kOwnerConnectLimit);
    base::Result<OwnerConnection> conn = o_.connect_owner(limit.ctx(), target);
    if (!conn) {
      // When the session is local, owners are extras and an unreachable one is left out. When the
      // session targets an owner, the failure is the answer and is returned.
      if (local) continue;
      return base::Fail(conn.error());
    }
    // Listing needs only the connection's info, so the client is closed at once; ResolveOwner
    // connects again.
    if (conn->client) conn->client->Close();
    for (const readprotocol::Descriptor& d : conn->info.indexes) {
      // ResolveOwner rebuilds both this id and this scope from its own connection, so the two
      // places must stay in step. Target "t" with library "L1" gives the id "t:L1".
      out.push_back(
          Location{.id = target + ":" + d.library_id,
                   .name = d.name,
                   .root = d.resource_id,
                   .scope = LocationScope({conn->info.instance_id,
                                           d.root_instance_id, d.library_id}),
                   .target = target,
                   .read_only = true});
    }
  }
  return out;
}

// Rebuilds the disk profile from a new discovery instead of relying on the listing, then checks
// that the requested directory lies in the profile's scope. A disk that changed between the
// listing and this call is reported with the configured changed error.
base::Result<BoundDisk> Session::BindDisk(const base::Context& ctx,
                                          const std::string& disk_id,
                                          const std::string& expected_scope,
                                          const std::string& dir) const {
  base::Result<std::vector<Disk>> disks = o_.disks.discover(ctx);
  if (!disks) return base::Fail(disks.error());
  base::Result<Disk> disk = o_.disks.select(*disks, disk_id);
  if (!disk) return base::Fail(disk.error());
  base::Result<DiskProfile> p = o_.disks.new_profile(o_.index_store, *disk);
  if (!p) return base::Fail(p.error());
  // Either token is accepted here: the disk's own or the profile's. Resolve has already compared
  // the request with the listed profile token.
  if (expected_scope != disk->scope_token && expected_scope != p->token) {
    return base::Fail(o_.disks.changed);
  }
  base::Result<std::string> rel = RelativeDir(dir);
  if (!rel) return base::Fail(rel.error());
  const std::string target = base::PathJoin({p->root, *rel});
  if (p->Excluded(target, true)) {
    return base::Fail(NewError(
        "usage",
        "directory is excluded from this scope; select the mounted disk or "
        "use allocated analysis for index-store occupancy"));
  }
  base::Result<std::string> canonical = clistore::Canonical(target);
  if (!canonical) return base::Fail(canonical.error());
  // The directory must already be in canonical form below the profile root; a path that resolves
  // to somewhere else is treated as a changed disk.
  if (*canonical != target) return base::Fail(o_.disks.changed);
  return BoundDisk{*p, {DiskScopedStore(o_.index_store), true}};
}

base::Result<DiskProfile> Session::SelectedProfile(
    const base::Context& ctx) const {
  base::Result<std::vector<Disk>> disks = o_.disks.discover(ctx);
  if (!disks) return base::Fail(disks.error());
  base::Result<Disk> disk = o_.disks.select(*disks, o_.selected_disk);
  if (!disk) return base::Fail(disk.error());
  return o_.disks.new_profile(o_.index_store, *disk);
}

// Returns the plain store and its ".disks" sibling, because policies are loaded with both store
// paths whichever one the binding uses.
base::Result<std::vector<std::string>> Session::PolicyStores() const {
  base::Result<std::string> store = clistore::Canonical(o_.index_store);
  if (!store) return base::Fail(store.error());
  return std::vector<std::string>{*store, *store + ".disks"};
}

// Expects b->location to be filled in already. On success the connection stays open and the holder
// of the binding ends it through b->close; each failure after connecting closes it here, since the
// caller then discards the binding.
base::Error Session::ResolveOwner(const base::Context& ctx,
                                  const Request& request, Binding* b) const {
  base::Result<OwnerConnection> conn =
      o_.connect_owner(ctx, b->location.target);
  if (!conn) return conn.error();
  b->owner = conn->client;
  b->owner_info = conn->info;
  std::shared_ptr<instanceclient::Client> client = conn->client;
  // The closure shares ownership of the client, so it keeps working in copies of the binding and
  // after this function returns.
  b->close = [client] {
    if (client) client->Close();
  };
  const readprotocol::Descriptor* found = nullptr;
  for (const readprotocol::Descriptor& d : conn->info.indexes) {
    if (b->location.target + ":" + d.library_id == b->location.id) {
      found = &d;
      break;
    }
  }
  if (found == nullptr) {
    b->close();
    return NewError("not_found", "owner library unavailable");
  }
  b->owner_index = *found;
  // Recomputed from the new connection, so a restart or root change since the listing is caught
  // here even though Resolve has already compared the scope.
  if (LocationScope({conn->info.instance_id, found->root_instance_id,
                     found->library_id}) != request.expected_scope) {
    b->close();
    return NewError("scope_changed", "owner restarted or root changed");
  }
  // An absent list is accepted. A given list must be exactly this one library, so an empty list is
  // refused as well.
  if (request.library_ids &&
      (request.library_ids->size() != 1 ||
       request.library_ids->front() != found->library_id)) {
    b->close();
    return NewError("usage",
                    "owner queries require its one authorized library");
  }
  return {};
}

// Works in order: find the location, check its scope, pick store and libraries, attach the checks,
// then choose the policy. Later steps overwrite config and b.store from earlier ones, so the order
// matters.
base::Result<Binding> Session::Resolve(const base::Context& ctx,
                                       const Request& request) const {
  const std::string& id = request.location_id;
  // These forms name local storage, so no owner has to be contacted; other ids need the listing
  // with owners.
  const bool local_form =
      id == "path" || id.starts_with("disk:") || id.starts_with("library:");
  base::Result<std::vector<Location>> listed = Locations(ctx, !local_form);
  if (!listed) return base::Fail(listed.error());
  const Location* loc = nullptr;
  for (const Location& l : *listed) {
    if (l.id == id) {
      loc = &l;
      break;
    }
  }
  if (loc == nullptr) {
    // The listed locations go along as raw JSON so the caller can offer a choice, and autoRetry is
    // false because a substitute must be picked explicitly.
    return base::Fail(NewError(
        "not_found", "location not found; rediscover and choose explicitly",
        {{"autoRetry", "false"}, {"candidates", JsonText(*listed)}}));
  }
  if (loc->scope != request.expected_scope) {
    return base::Fail(NewError(
        "scope_changed",
        "location scope changed; rediscover and verify intended storage"));
  }
  Binding b;
  b.location = *loc;
  b.dir = request.dir;
  // Owner locations are the ones listed as read-only. They return here, without a local store,
  // validate function or policy.
  if (loc->read_only) {
    if (base::Error err = ResolveOwner(ctx, request, &b))
      return base::Fail(err);
    return b;
  }

  b.root = loc->root;
  std::optional<DiskProfile> profile;
  const bool library_location = id.starts_with("library:");
  // The library must still lie within the selected disk, so the profile is rebuilt and both
  // containment and exclusion are checked again.
  if (!o_.selected_disk.empty() && library_location && loc->disk_id.empty()) {
    base::Result<DiskProfile> p = SelectedProfile(ctx);
    if (!p) return base::Fail(p.error());
    if (!clistore::Contains(p->root, loc->root) ||
        p->Excluded(loc->root, true)) {
      return base::Fail(
          NewError("scope_changed", "library is outside the bound disk"));
    }
    profile = *p;
    b.exclude = [p = *p](const std::string& path) {
      return p.Excluded(path, true);
    };
    const SessionOptions& o = o_;
    const base::Context vctx = ctx;
    // The options, context and token are captured by value, so the check can run after this call
    // has ended. It rebuilds the profile and compares tokens to notice a change made since
    // binding.
    b.validate = [o, vctx, token = p->token]() -> base::Error {
      base::Result<std::vector<Disk>> disks = o.disks.discover(vctx);
      if (!disks) return disks.error();
      base::Result<Disk> disk = o.disks.select(*disks, o.selected_disk);
      if (!disk) return disk.error();
      base::Result<DiskProfile> fresh =
          o.disks.new_profile(o.index_store, *disk);
      if (!fresh) return fresh.error();
      return fresh->token == token ? base::Error() : o.disks.changed;
    };
  }
  if (library_location) {
    base::Result<clistore::Store> store =
        o_.open_store(o_.index_store, false, false);
    // Here a missing store is an error, unlike in the listing, because this library was read from
    // it a moment ago.
    if (!store) return base::Fail(store.error());
    base::Result<std::vector<clistore::Library>> lib =
        store->Resolve(ctx, {id.substr(std::string_view("library:").size())});
    if (!lib) return base::Fail(lib.error());
    // Compares the library's directory with the identity stored for it, so an index is not used
    // for a root that has since been replaced.
    if (base::Error err = clistore::ValidateRoot(lib->front().path,
                                                 lib->front().root_identity))
      return base::Fail(err);
  }
  // Starting point: the plain store. The disk steps below may switch to the scoped one, and
  // open_store, register_library and store_root must agree with the final choice.
  StoreConfig config{o_.index_store, false};
  if (!loc->disk_id.empty()) {
    base::Result<BoundDisk> bound =
        BindDisk(ctx, loc->disk_id, request.expected_scope, request.dir);
    if (!bound) return base::Fail(bound.error());
    profile = bound->profile;
    b.root = bound->profile.root;
    const DiskFunctions disks = o_.disks;
    const base::Context vctx = ctx;
    b.validate = [disks, vctx, p = bound->profile] {
      return ValidateDiskProfile(vctx, disks, p);
    };
    b.exclude = [p = bound->profile](const std::string& path) {
      return p.Excluded(path, true);
    };
    base::Result<clistore::Store> scoped =
        o_.open_store(bound->config.index_store, true, false);
    if (!scoped && !SessionNotIndexed(scoped.error())) {
      return base::Fail(scoped.error());
    }
    if (scoped) {
      base::Result<clistore::Library> lib =
          o_.disks.resolve_index(ctx, *scoped, bound->profile);
      if (!lib && !base::Is(lib.error(), clistore::kErrNotIndexed)) {
        return base::Fail(lib.error());
      }
      if (lib) {
        base::Result<clistore::Descriptor> d = scoped->Inspect(ctx, *lib);
        if (!d) return base::Fail(d.error());
        // A library that is registered but has no generation yet is passed over; b.store then
        // stays empty and the plain store is tried next.
        if (d->generation > 0) {
          b.store = *scoped;
          b.libraries = {*lib};
          config = bound->config;
        }
      }
    }
  }
  const std::string target_dir = base::PathJoin({b.root, request.dir});
  if (!b.store) {
    base::Result<clistore::Store> store =
        o_.open_store(o_.index_store, false, false);
    if (!store && !SessionNotIndexed(store.error())) {
      return base::Fail(store.error());
    }
    if (store) {
      base::Result<std::vector<clistore::Library>> libs = store->Libraries(ctx);
      if (!libs) return base::Fail(libs.error());
      for (const clistore::Library& lib : *libs) {
        // Overlap in either direction counts. For target /d/a, libraries at /d and /d/a/b are kept
        // and one at /d/c is not.
        if (clistore::Contains(lib.path, target_dir) ||
            clistore::Contains(target_dir, lib.path)) {
          b.libraries.push_back(lib);
        }
      }
      // The store is kept even when no library overlaps, so later steps can tell an existing store
      // from a missing one.
      b.store = *store;
    }
  }
  // An explicit list wins, and a library location otherwise stands for its own id. Left unset, the
  // libraries found above all remain; an empty list removes them all.
  std::optional<std::vector<std::string>> names = request.library_ids;
  if (!names && library_location) {
    names = std::vector<std::string>{
        id.substr(std::string_view("library:").size())};
  }
  const bool disk_build = !loc->disk_id.empty() && request.intent == "build";
  // Building a whole disk goes to the scoped store, so the selection made for searching is
  // discarded. Generation is not checked this time, which lets a registered library without a
  // finished index be built.
  if (disk_build && request.dir.empty()) {
    config = {DiskScopedStore(o_.index_store), true};
    b.libraries.clear();
    b.store.reset();
    base::Result<clistore::Store> scoped =
        o_.open_store(config.index_store, true, false);
    if (!scoped && !SessionNotIndexed(scoped.error())) {
      return base::Fail(scoped.error());
    }
    if (scoped) {
      b.store = *scoped;
      base::Result<clistore::Library> lib =
          o_.disks.resolve_index(ctx, *scoped, *profile);
      if (!lib && !base::Is(lib.error(), clistore::kErrNotIndexed)) {
        return base::Fail(lib.error());
      }
      if (lib) b.libraries = {*lib};
    }
  } else if (disk_build) {
    // Building a directory of a disk uses the plain store. Only libraries inside the directory
    // count: for /d/a, one at /d/a/b is kept, but one at /d is not, since it covers more than was
    // asked for.
    config = {o_.index_store, false};
    b.libraries.clear();
    b.store.reset();
    base::Result<clistore::Store> store =
        o_.open_store(config.index_store, false, false);
    if (!store && !SessionNotIndexed(store.error())) {
      return base::Fail(store.error());
    }
    if (store) {
      b.store = *store;
      base::Result<std::vector<clistore::Library>> libs = store->Libraries(ctx);
      if (!libs) return base::Fail(libs.error());
      for (const clistore::Library& lib : *libs) {
        if (clistore::Contains(target_dir, lib.path) &&
            !profile->Excluded(lib.path, true)) {
          b.libraries.push_back(lib);
        }
      }
    }
  }
  // Narrows the libraries to the requested ids in request order. An id outside the selection fails
  // the request instead of being skipped.
  if (names) {
    std::vector<clistore::Library> chosen;
    for (const std::string& want : *names) {
      auto it = std::find_if(b.libraries.begin(), b.libraries.end(),
                             [&](const auto& l) { return l.id == want; });
      if (it == b.libraries.end()) {
        return base::Fail(
            NewError("usage", "library is outside selected scope"));
      }
      chosen.push_back(*it);
    }
    b.libraries = std::move(chosen);
  }
  base::Result<std::string> canonical = clistore::Canonical(target_dir);
  if (!canonical) return base::Fail(canonical.error());
  if (*canonical != target_dir) {
    return base::Fail(clistore::kErrRootIdentityChanged);
  }
  // Path locations, and libraries without a selected disk, have no profile to compare. They get a
  // check that the root still has the identity it has now.
  if (!b.validate) {
    base::Result<std::string> identity = clistore::FileIdentity(b.root);
    if (!identity) return base::Fail(identity.error());
    b.validate = [root = b.root, identity = *identity]() {
      return clistore::ValidateRoot(root, identity);
    };
  }
  auto open = o_.open_store;
  // Captures config by value, so a later change to config does not reach this closure.
  b.open_store = [open, config](bool create) {
    return open(config.index_store, config.scoped, create);
  };
  // No store exists yet for this whole disk, so a newly created one must be the scoped store. The
  // closure is built again because the one above holds a copy of the old settings.
  if (!loc->disk_id.empty() && !b.store && request.dir.empty()) {
    config = {DiskScopedStore(o_.index_store), true};
    b.open_store = [open, config](bool create) {
      return open(config.index_store, config.scoped, create);
    };
  }
  // Set only for the scoped disk store. The profile is present here because binding a disk
  // location filled it in. A scoped index covers the full search root, so another path is
  // rejected.
  if (!loc->disk_id.empty() && config.scoped) {
    const DiskFunctions disks = o_.disks;
    b.register_library =
        [disks, p = *profile](
            const base::Context& rctx, const clistore::Store& store,
            const std::string& path,
            const std::string& name) -> base::Result<clistore::Library> {
      if (path != p.root) {
        return base::Fail(NewError(
            "usage",
            "disk index covers its whole search root; choose a directory "
            "location for a separate index"));
      }
      return disks.register_index(rctx, store, name, p);
    };
  }
  b.store_root = config.index_store;

  // The policy in force.
  base::Result<std::vector<std::string>> stores = PolicyStores();
  if (!stores) return base::Fail(stores.error());
  const searchpolicy::Config on{
      .require_file = false, .version = 1, .enabled = true};
  std::optional<searchpolicy::Policy> policy;
  // With exactly one library the policy comes from its index or store; with none or several it is
  // loaded from the binding's root.
  if (b.libraries.size() == 1 && b.store) {
    base::Result<clistore::Descriptor> d =
        b.store->Inspect(ctx, b.libraries[0]);
    if (!d) return base::Fail(d.error());
    // A search of an existing index uses the policy saved with that index, so results follow the
    // rules it was built with. Scans, builds and refreshes read the current policy. A missing
    // snapshot leaves the policy unset and is not an error.
    if (d->generation > 0 && request.source != "scan" &&
        request.intent != "build" && request.intent != "refresh") {
      base::Result<searchpolicy::Policy> snap =
          clistore::Store::SnapshotPolicy(*d);
      if (snap) {
        policy = std::move(*snap);
      } else if (!base::IsNotExist(snap.error())) {
        return base::Fail(snap.error());
      }
    } else {
      base::Result<searchpolicy::Policy> cur =
          b.store->CurrentPolicy(ctx, b.libraries[0]);
      if (!cur) return base::Fail(cur.error());
      policy = std::move(*cur);
    }
  } else {
    base::Result<searchpolicy::Policy> loaded =
        searchpolicy::Load(b.root, *stores, on);
    if (!loaded) return base::Fail(loaded.error());
    policy = std::move(*loaded);
  }
  // A build replaces the policy chosen above with one loaded from the directory being built, with
  // no_ignore switching it off.
  if (request.intent == "build") {
    searchpolicy::Config c = on;
    c.enabled = !request.no_ignore;
    base::Result<searchpolicy::Policy> loaded =
        searchpolicy::Load(target_dir, *stores, c);
    if (!loaded) return base::Fail(loaded.error());
    policy = std::move(*loaded);
  } else if (request.no_ignore && policy) {
    // Outside a build, no_ignore reloads the same root and stores with the policy disabled,
    // keeping its other settings.
    searchpolicy::Config c = policy->config();
    c.enabled = false;
    base::Result<searchpolicy::Policy> loaded =
        searchpolicy::Load(policy->root(), policy->stores(), c);
    if (!loaded) return base::Fail(loaded.error());
    policy = std::move(*loaded);
  }
  if (policy) b.policy = std::make_shared<searchpolicy::Policy>(*policy);
  return b;
}

}  // namespace

// Checks a stored profile by rebuilding it and comparing tokens. A disk that can no longer be
// selected counts as changed, while failures of discovery or of the rebuild are returned as they
// are.
base::Error ValidateDiskProfile(const base::Context& ctx,
                                const DiskFunctions& disks,
                                const DiskProfile& profile) {
  base::Result<std::vector<Disk>> found = disks.discover(ctx);
  if (!found) return found.error();
  base::Result<Disk> disk = disks.select(*found, profile.disk_id);
  if (!disk) return disks.changed;
  // A profile without stores cannot be rebuilt the same way: it counts as
  // changed rather than as unchecked.
  if (profile.excluded_stores.empty()) return disks.changed;
  // The first excluded store serves as the index-store argument, so the rebuilt token can match
  // only if that entry leads to the same profile again.
  base::Result<DiskProfile> fresh =
      disks.new_profile(profile.excluded_stores.front(), *disk);
  if (!fresh) return fresh.error();
  return fresh->token == profile.token ? base::Error() : disks.changed;
}

DiskFunctions PlatformDisks() {
  DiskFunctions d;
  d.discover = [](const base::Context& ctx) { return disk::Discover(ctx); };
  d.select = [](const std::vector<Disk>& disks, std::string_view selector) {
    return disk::Select(disks, selector);
  };
  d.new_profile = [](const std::string& store, const Disk& disk) {
    return disk::NewProfile(store, disk);
  };
  d.resolve_index = [](const base::Context& ctx, const clistore::Store& store,
                       const DiskProfile& profile) {
    return disk::Resolve(ctx, store, profile);
  };
  d.register_index = [](const base::Context& ctx, const clistore::Store& store,
                        const std::string& name, const DiskProfile& profile) {
    return disk::Register(ctx, store, name, clistore::LockOptions{}, profile);
  };
  d.changed = disk::kErrIdentityOrMountChanged;
  d.unsupported = disk::kErrDiscoveryUnsupported;
  return d;
}

// Defaults are filled in one function at a time, so a caller may replace a single one, such as
// discover, and keep the platform's behaviour for the rest.
Workspace NewSession(SessionOptions o) {
  DiskFunctions platform = PlatformDisks();
  if (!o.disks.discover) o.disks.discover = platform.discover;
  if (!o.disks.select) o.disks.select = platform.select;
  if (!o.disks.new_profile) o.disks.new_profile = platform.new_profile;
  if (!o.disks.resolve_index) o.disks.resolve_index = platform.resolve_index;
  if (!o.disks.register_index) o.disks.register_index = platform.register_index;
  if (!o.disks.changed) o.disks.changed = platform.changed;
  if (!o.disks.unsupported) o.disks.unsupported = platform.unsupported;
  if (!o.connect_owner) {
    o.connect_owner = [](const base::Context&,
                         const std::string&) -> base::Result<OwnerConnection> {
      return base::Fail(
          NewError("unsupported", "owner connector is unavailable"));
    };
  }
  if (!o.open_store) o.open_store = DefaultSessionStore;
  // The session takes a copy of the options, so o.index_store is still valid below. Both closures
  // share the session and keep it alive after this function returns.
  auto session = std::make_shared<const Session>(o);
  Workspace w;
  w.index_store = o.index_store;
  // Asks for owners too; Locations itself leaves them out when a root or disk is fixed.
  w.locations = [session](const base::Context& ctx) {
    return session->Locations(ctx, true);
  };
  w.resolve = [session](const base::Context& ctx, const Request& r) {
    return session->Resolve(ctx, r);
  };
  return w;
}

}  // namespace zodoriduvi::searchapp
