/*
 * Keeps the index store on disk: a JSON catalogue of libraries, a directory of lock files, one
 * engine directory per library and a place for job files. Opening a store validates the catalogue
 * or creates what is missing, and Register adds an entry under the exclusive catalogue lock. The
 * library locks first look the id up in the catalogue and then flock a file that Register made. A
 * build takes the library's writer lock and after it one of a fixed number of slots. Catalogue and
 * lock files are created through env_, while the locks themselves are plain flocks.
 */
#include "zodoriduvi/clistore/store.h"

#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <string>
#include <utility>

#include "base/crypto.h"
#include "base/encoding.h"
#include "base/fileinfo.h"
#include "base/files.h"
#include "base/gofmt.h"
#include "base/json_reader.h"
#include "base/json_writer.h"
#include "base/oserror.h"
#include "base/paths.h"
#include "zodoriduvi/searchpolicy/searchpolicy.h"

namespace zodoriduvi::clistore {

namespace {

// Written into the catalogue and compared at each read, so changing either string makes existing
// stores of that kind unreadable.
constexpr const char* kOwnerOrdinary = "vevezuza-cli";
constexpr const char* kOwnerScoped = "vevezuza-disk-cli";
// Pause between two rounds over the build slots in AcquireBuild.
constexpr std::chrono::milliseconds kPoll{20};

// Adds a detail to the message while base::Is still matches kErrNotStore.
base::Error NotStore(const std::string& detail) {
  return base::WithCause(kErrNotStore.Message() + ": " + detail, kErrNotStore);
}

// Accepts exactly what Register generates: 16 bytes as 32 lower-case hex digits. Ids become parts
// of file names, so a slash or a dot must not get through.
bool IsLibraryID(std::string_view id) {
  if (id.size() != 32) return false;
  for (char c : id) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

}  // namespace

// The field names are the on-disk format. They must agree with ReadJson below, or entries written
// by Register could not be read back.
void WriteJson(base::JsonWriter& w, const Library& l) {
  w.BeginObject();
  w.Field("id", l.id);
  w.Field("name", l.name);
  w.Field("path", l.path);
  w.Field("rootIdentity", l.root_identity);
  w.Field("engineRoot", l.engine_root);
  w.Field("createdAt", l.created_at);
  w.EndObject();
}

void ReadJson(base::JsonFields& f, Library& l) {
  f.Field("id", &l.id);
  f.Field("name", &l.name);
  f.Field("path", &l.path);
  f.Field("rootIdentity", &l.root_identity);
  f.Field("engineRoot", &l.engine_root);
  f.Field("createdAt", &l.created_at);
}

void WriteJson(base::JsonWriter& w, const Catalog& c) {
  w.BeginObject();
  w.Field("owner", c.owner);
  w.Field("schemaVersion", c.schema_version);
  w.Field("maxConcurrentBuilds", c.max_concurrent_builds);
  w.Field("libraries", c.libraries);
  w.EndObject();
}

// Fills in the fields without judging them; ReadCatalog checks the values.
void ReadJson(base::JsonFields& f, Catalog& c) {
  f.Field("owner", &c.owner);
  f.Field("schemaVersion", &c.schema_version);
  f.Field("maxConcurrentBuilds", &c.max_concurrent_builds);
  f.Field("libraries", &c.libraries);
}

// The budget matters only with `create`, and then only for a store that does not exist yet.
base::Result<Store> Store::Open(std::string_view root, bool create,
                                int64_t max_concurrent_builds, base::Env* env) {
  return OpenKind(root, create, max_concurrent_builds, false, env);
}

// The scoped kind differs in the owner and schema version it writes and expects. A store of one
// kind therefore fails with kErrNotStore when opened as the other.
base::Result<Store> Store::OpenScoped(std::string_view root, bool create,
                                      int64_t max_concurrent_builds,
                                      base::Env* env) {
  return OpenKind(root, create, max_concurrent_builds, true, env);
}

// `kind` is "writer" or "life" in this code. Register creates both files, and the lock methods
// open them without creating them.
std::string Store::LibraryLockPath(std::string_view id,
                                   std::string_view kind) const {
  return root_ + "/locks/" + std::string(id) + "-" + std::string(kind) +
         ".lock";
}

// Slots count from 0, so a budget of 2 uses slot-0.lock and slot-1.lock.
std::string Store::SlotLockPath(int64_t n) const {
  return root_ + "/locks/slot-" + std::to_string(n) + ".lock";
}

std::string Store::JobPath(std::string_view id) const {
  return root_ + "/jobs/" + std::string(id) + ".json";
}

std::string Store::Owner() const {
  return managed_ ? kOwnerScoped : kOwnerOrdinary;
}

int64_t Store::SchemaVersion() const { return managed_ ? 2 : 1; }

base::Result<Store> Store::OpenKind(std::string_view root, bool create,
                                    int64_t budget, bool managed,
                                    base::Env* env) {
  // The root is resolved first because ReadCatalog compares recorded engine paths with it. Opening
  // the store through a link must give the same root_.
  base::Result<std::string> canon = Canonical(root);
  if (!canon) return base::Fail(canon.error());
  Store s;
  s.root_ = *canon;
  s.managed_ = managed;
  s.env_ = env;
  if (!create) {
    // Reading needs no lock here: the catalogue is replaced by a rename, so a reader sees a whole
    // old or a whole new file.
    base::Result<Catalog> cat = s.ReadCatalog();
    if (!cat) return base::Fail(cat.error());
    return s;
  }
  if (base::Error err = s.Create(budget)) return base::Fail(err);
  return s;
}

// Makes a new store or completes an existing one. It first decides, without changing anything,
// whether the root may be used, then does the work under the exclusive catalogue lock. An early
// return releases that lock through its destructor.
base::Error Store::Create(int64_t budget) const {
  if (budget < 1 || budget > kMaxBuildBudget) {
    return base::NewError("build budget must be 1..64",
                          base::Category::kInvalidArgument);
  }
  // Nothing ends this context, so the lock waits below are bounded by kCatalogLockWait alone.
  const base::Context never_ends;
  base::Result<base::FileInfo> st = base::Stat(CatalogPath());
  if (st) {
    base::Result<Catalog> cat = ReadCatalog();
    if (!cat) return cat.error();
  } else if (!base::IsNotExist(st.error())) {
    return st.error();
  } else {
    // No catalogue: the root must be missing, empty, or hold nothing but catalog.lock. Anything
    // else may be a user's directory, which must not be turned into a store.
    base::Result<std::vector<base::DirEntry>> entries = base::ReadDir(root_);
    if (!entries && !base::IsNotExist(entries.error())) return entries.error();
    if (entries) {
      for (const base::DirEntry& e : *entries) {
        // A creator that stopped between taking the lock and writing the catalogue leaves just
        // this file, so creation can start again.
        if (e.name == "catalog.lock") continue;
        // Another process may have created the store just now: its catalogue
        // is complete once its catalogue lock is free.
        base::Result<Lock> lock = Acquire(never_ends, CatalogLockPath(), false,
                                          false, true, kCatalogLockWait);
        if (!lock) return kErrNotStore;
        base::Result<Catalog> cat = ReadCatalog();
        base::IgnoreError(lock->Close());
        if (!cat) return kErrNotStore;
        // One entry settles the question: the catalogue has just been read and found valid.
        break;
      }
    }
  }
  if (base::Error err = base::MkdirAll(*env_, root_, 0700, true)) return err;
  base::Result<Lock> lock = Acquire(never_ends, CatalogLockPath(), false, true,
                                    true, kCatalogLockWait);
  if (!lock) return lock.error();
  // Looked up again under the lock, since another process may have written a catalogue in the
  // meantime. Writing a fresh one over it would drop its libraries.
  st = base::Stat(CatalogPath());
  if (!st) {
    if (!base::IsNotExist(st.error())) return st.error();
    Catalog fresh{Owner(), SchemaVersion(), budget, {}};
    if (base::Error err = AtomicJSON(CatalogPath(), fresh, *env_)) return err;
  }
  base::Result<Catalog> cat = ReadCatalog();
  if (!cat) return cat.error();
  // One sync of the root makes all three durable (a fresh store otherwise
  // waits for the device once per directory).
  bool made = false;
  // Directories that are already there are skipped, so reopening a complete store creates nothing
  // and syncs nothing here.
  for (const char* sub : {"libraries", "locks", "jobs"}) {
    const std::string dir = root_ + "/" + sub;
    if (env_->Stat(dir)) continue;
    if (base::Error err = base::MkdirAll(*env_, dir, 0700, false)) return err;
    made = true;
  }
  if (made) {
    if (base::Error err = env_->SyncDir(root_)) return err;
  }
  // The slot count comes from the catalogue: an existing store keeps the
  // budget it was created with. A store cut short (by a crash) before its
  // slots were made gets them at its next opening for writing.
  std::vector<std::string> slots;
  // A store created with a budget of 2 and opened with 8 still gets slots 0 and 1.
  for (int64_t n = 0; n < cat->max_concurrent_builds; ++n) {
    slots.push_back(SlotLockPath(n));
  }
  if (base::Error err = CreateLockFiles(slots)) return err;
  base::Result<Catalog> again = ReadCatalog();
  if (!again) return again.error();
  // Released last, so whoever waits for the catalogue lock finds the directories and slots in
  // place.
  return lock->Close();
}

// Creates the files that are missing. The paths must share one directory, because only the parent
// of the first is synced.
base::Error Store::CreateLockFiles(
    const std::vector<std::string>& paths) const {
  bool created = false;
  for (const std::string& path : paths) {
    auto f = env_->NewExclusiveFile(path, 0600);
    if (!f) {
      // An existing lock file is kept. Replacing it would give the name a new inode, and holders
      // of the old one would no longer conflict with newcomers.
      if (base::IsExist(f.error())) continue;
      return f.error();
    }
    if (base::Error err = (*f)->Close()) return err;
    created = true;
  }
  if (!created || paths.empty()) return {};
  return env_->SyncDir(base::PathDir(paths.front()));
}

// Reads and validates the whole catalogue; one bad entry rejects all of it. A file cut at
// kMaxCatalogBytes fails as incomplete when its JSON value does not end within that prefix.
base::Result<Catalog> Store::ReadCatalog() const {
  // Describes the very file that was read, so the memo below cannot pair this content with the
  // version of a later replacement.
  FileVersion version;
  base::Result<std::string> data =
      ReadFilePrefix(CatalogPath(), kMaxCatalogBytes, &version);
  if (!data) return base::Fail(data.error());
  // Without a complete value the whole text is still decoded, so that a syntax error is reported
  // with its own message. The check for a missing end comes after it.
  std::optional<size_t> end = base::FirstJsonValueEnd(*data);
  std::string_view value = *data;
  if (end) value = value.substr(0, *end);
  Catalog cat;
  base::JsonReadOptions opts{.strict = true, .stream = true};
  if (base::Error err = base::DecodeJson(value, &cat, opts)) {
    return base::Fail(NotStore(err.Message()));
  }
  if (!end) return base::Fail(NotStore(base::kErrUnexpectedEOF.Message()));
  // Only JSON whitespace may follow the value. The newline AtomicJSON appends passes; a second
  // value does not.
  for (char c : std::string_view(*data).substr(*end)) {
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r') {
      return base::Fail(kErrNotStore);
    }
  }
  if (cat.owner != Owner() || cat.schema_version != SchemaVersion() ||
      cat.max_concurrent_builds < 1 ||
      cat.max_concurrent_builds > kMaxBuildBudget) {
    return base::Fail(kErrNotStore);
  }
  // The views point into cat.libraries, which does not change during the loop.
  std::vector<std::string_view> seen;
  // The engine root must be the path derived from this root_ and the id. If a store with libraries
  // moves from /x to /y, its entries still say /x/libraries/... and are refused.
  for (const Library& l : cat.libraries) {
    if (!IsLibraryID(l.id) ||
        std::find(seen.begin(), seen.end(), l.id) != seen.end() ||
        l.root_identity.empty() || l.path.empty() || l.path[0] != '/' ||
        l.engine_root != base::PathJoin({root_, "libraries", l.id})) {
      return base::Fail(kErrNotStore);
    }
    seen.push_back(l.id);
  }
  // A store moved from has no memo and reads the file every time.
  if (catalog_memo_) {
    // The mutex covers version and catalogue together, so CurrentCatalog on another thread cannot
    // see one without the other. Only a catalogue that passed every check gets here.
    std::lock_guard<std::mutex> lock(catalog_memo_->mu);
    catalog_memo_->version = version;
    catalog_memo_->catalog = cat;
  }
  return cat;
}

// Saves parsing when the file is unchanged: a stat is compared with the remembered version. If the
// stat fails, ReadCatalog runs and reports its own error.
base::Result<Catalog> Store::CurrentCatalog() const {
  base::Result<FileVersion> now = VersionOf(CatalogPath());
  if (now && catalog_memo_) {
    std::lock_guard<std::mutex> lock(catalog_memo_->mu);
    if (catalog_memo_->version == *now) return catalog_memo_->catalog;
  }
  return ReadCatalog();
}

base::Result<std::vector<Library>> Store::Libraries(
    const base::Context& ctx) const {
  // A shared lock lets several listings run together but keeps Register from replacing the file
  // between the version check and the read.
  base::Result<Lock> lock =
      Acquire(ctx, CatalogLockPath(), true, false, true, kCatalogLockWait);
  if (!lock) return base::Fail(lock.error());
  base::Result<Catalog> cat = CurrentCatalog();
  base::IgnoreError(lock->Close());  // a read-only lock: nothing to lose
  if (!cat) return base::Fail(cat.error());
  return std::move(cat->libraries);
}

// Turns ids or names into entries. Without selectors a sole library is the answer, none gives
// kErrNotExist, and several give a conflict, since picking one would be a guess.
base::Result<std::vector<Library>> Store::Resolve(
    const base::Context& ctx, const std::vector<std::string>& selectors) const {
  base::Result<std::vector<Library>> libs = Libraries(ctx);
  if (!libs) return libs;
  if (selectors.empty()) {
    if (libs->empty()) return base::Fail(base::kErrNotExist);
    if (libs->size() == 1) return libs;
    return base::Fail(base::WithCause(
        kErrLibraryConflict.Message() + ": select a library explicitly",
        kErrLibraryConflict));
  }
  std::vector<Library> out;
  for (const std::string& sel : selectors) {
    std::vector<const Library*> matches;
    for (const Library& l : *libs) {
      // An id match discards name matches found so far. If library A is named like the id of B,
      // that selector means B.
      if (l.id == sel) {
        matches = {&l};
        break;
      }
      if (l.name == sel) matches.push_back(&l);
    }
    if (matches.empty()) {
      return base::Fail(
          base::WithCause(base::kErrNotExist.Message() + ": library " + sel,
                          base::kErrNotExist));
    }
    // ReadCatalog checks ids for duplicates but not names, so two entries may share one.
    if (matches.size() > 1) return base::Fail(kErrLibraryConflict);
    const Library& m = *matches[0];
    // Naming a library by its name and again by its id yields it once.
    if (std::none_of(out.begin(), out.end(),
                     [&](const Library& l) { return l.id == m.id; })) {
      out.push_back(m);
    }
  }
  // Sorting by id makes the result independent of the selector order, so callers that lock several
  // libraries in this order agree on it.
  std::sort(out.begin(), out.end(),
            [](const Library& a, const Library& b) { return a.id < b.id; });
  return out;
}

namespace {

// The 16 random bytes of a new library's id, from the kernel's generator:
// the crypto library's would cost its loading (milliseconds) on the way to
// the first walk of an index build. Its generator stands in only when the
// kernel's cannot answer.
base::Result<std::string> LibraryIdBytes() {
  std::string b(16, '\0');
  size_t got = 0;
  while (got < b.size()) {
    // getrandom may return fewer bytes than asked for, hence the offset and the loop; a signal
    // just repeats the call. On another failure the bytes gathered so far are dropped.
    const ssize_t n = ::getrandom(b.data() + got, b.size() - got, 0);
    if (n > 0) {
      got += static_cast<size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      return base::RandomBytes(16);
    }
  }
  return b;
}

}  // namespace

// Adds the directory as a library, or returns the existing entry when it is already registered.
// Path and identity are taken before the lock; the comparison, the new files and the catalogue
// update happen under it.
base::Result<Library> Store::Register(const base::Context& ctx,
                                      std::string_view path,
                                      std::string_view name) const {
  base::Result<std::string> p = Canonical(path);
  if (!p) return base::Fail(p.error());
  base::Result<std::string> identity = FileIdentity(*p);
  if (!identity) return base::Fail(identity.error());
  if (Contains(root_, *p)) {
    return base::Fail(base::WithCause(
        kErrLibraryConflict.Message() +
            ": source must not be inside the dedicated index-store",
        kErrLibraryConflict));
  }
  // A name taken from the last path component is not held against the matching entry. A directory
  // registered as "docs" can be registered again without a name, while an explicit different name
  // is a conflict.
  const bool name_given = !name.empty();
  std::string lib_name = name_given ? std::string(name) : base::PathBase(*p);
  base::Result<Lock> lock =
      Acquire(ctx, CatalogLockPath(), false, false, true, kCatalogLockWait);
  if (!lock) return base::Fail(lock.error());
  // Read from the file, not from the memo, because this copy is extended and written back below.
  base::Result<Catalog> cat = ReadCatalog();
  if (!cat) return base::Fail(cat.error());
  for (const Library& l : cat->libraries) {
    // Either one is enough to match: the same path with another identity is a replaced directory,
    // the same identity at another path a rename or a bind mount.
    const bool same = l.path == *p || l.root_identity == *identity;
    if (!same) {
      if (l.name == lib_name) {
        return base::Fail(
            base::WithCause(kErrLibraryConflict.Message() + ": name " +
                                base::Quote(lib_name) + " already registered",
                            kErrLibraryConflict));
      }
      continue;
    }
    // Only the path matched, so a different directory now stands there, and the existing index
    // does not describe it.
    if (l.root_identity != *identity)
      return base::Fail(kErrRootIdentityChanged);
    if (l.path != *p) {
      // Matched by identity alone: a bind mount still names the same
      // directory at the recorded path; a renamed directory does not, and
      // returning the entry would hand out a library whose path is gone.
      base::Result<std::string> recorded = FileIdentity(l.path);
      if (!recorded || *recorded != *identity) {
        return base::Fail(base::WithCause(
            kErrLibraryConflict.Message() + ": library " + base::Quote(l.name) +
                " is recorded at " + base::Quote(l.path) +
                ", which no longer names this directory",
            kErrLibraryConflict));
      }
    }
    if (name_given && l.name != lib_name) {
      return base::Fail(base::WithCause(kErrLibraryConflict.Message() +
                                            ": existing library has name " +
                                            base::Quote(l.name),
                                        kErrLibraryConflict));
    }
    // Already registered: the entry is returned as recorded, nothing is written, and the
    // destructor releases the lock.
    return l;
  }
  base::Result<std::string> random = LibraryIdBytes();
  if (!random) return base::Fail(random.error());
  Library lib;
  // 16 bytes become the 32 hex digits that IsLibraryID demands.
  lib.id = base::HexEncode(*random);
  lib.name = lib_name;
  lib.path = *p;
  lib.root_identity = *identity;
  lib.engine_root = base::PathJoin({root_, "libraries", lib.id});
  lib.created_at = base::Time::NowUTC();
  // Everything the entry names is durable before the catalogue names it: a
  // crash leaves the library whole or unregistered (with at most unnamed
  // leftovers under a fresh random id), never an entry whose lock files or
  // engine root a power cut took away.
  const std::string writer_lock = LibraryLockPath(lib.id, "writer");
  const std::string life_lock = LibraryLockPath(lib.id, "life");
  // Exclusive creation fails if a file exists, so a repeated id ends the registration instead of
  // sharing another library's locks. Both files lie in one directory, and the single sync below
  // covers them.
  for (const std::string& path : {writer_lock, life_lock}) {
    auto f = env_->NewExclusiveFile(path, 0600);
    if (!f) return base::Fail(f.error());
    if (base::Error err = (*f)->Close()) return base::Fail(err);
  }
  if (base::Error err = env_->SyncDir(base::PathDir(writer_lock))) {
    return base::Fail(err);
  }
  if (base::Error err = env_->Mkdir(lib.engine_root, 0700)) {
    return base::Fail(err);
  }
  // AtomicJSON also syncs the new engine root itself. The sync after it covers the parent, which
  // holds the entry for the engine root.
  if (base::Error err = AtomicJSON(
          lib.engine_root + "/search-policy-config.json",
          searchpolicy::Config{.version = 1, .enabled = true}, *env_)) {
    return base::Fail(err);
  }
  if (base::Error err = env_->SyncDir(base::PathDir(lib.engine_root))) {
    return base::Fail(err);
  }
  // This write is what registers the library; a failure before it leaves the old catalogue in
  // force.
  cat->libraries.push_back(lib);
  if (base::Error err = AtomicJSON(CatalogPath(), *cat, *env_)) {
    return base::Fail(err);
  }
  if (base::Error err = lock->Close()) return base::Fail(err);
  return lib;
}

// Checks that the library is registered, then locks its file. The path is built from `id` as
// given, so callers pass the id and not a name. Resolve has already released the catalogue lock,
// so a long wait here does not hold up Register.
base::Result<Lock> Store::LibraryLock(const base::Context& ctx,
                                      const std::string& id,
                                      std::string_view kind, bool shared,
                                      const LockOptions& options) const {
  base::Result<std::vector<Library>> libs = Resolve(ctx, {id});
  if (!libs) return base::Fail(libs.error());
  return Acquire(ctx, LibraryLockPath(id, kind), shared, false, options.wait,
                 options.timeout);
}

// Exclusive on the "writer" file: one writer per library, independent of the "life" lock that pins
// use.
base::Result<Lock> Store::Writer(const base::Context& ctx,
                                 const std::string& id,
                                 const LockOptions& options) const {
  return LibraryLock(ctx, id, "writer", false, options);
}

// Shared on the "life" file: pins coexist with one another and keep Exclusive out.
base::Result<Lock> Store::Pin(const base::Context& ctx, const std::string& id,
                              const LockOptions& options) const {
  return LibraryLock(ctx, id, "life", true, options);
}

// Like Pin, but without the catalogue lookup, for an entry the caller already has from a listing.
// If its lock file is gone, the open error is returned.
base::Result<Lock> Store::PinListed(const base::Context& ctx,
                                    const Library& library,
                                    const LockOptions& options) const {
  return Acquire(ctx, LibraryLockPath(library.id, "life"), true, false,
                 options.wait, options.timeout);
}

// Waits for or fails on existing pins, and blocks new ones while held. It does not conflict with
// Writer, which locks another file.
base::Result<Lock> Store::Exclusive(const base::Context& ctx,
                                    const std::string& id,
                                    const LockOptions& options) const {
  return LibraryLock(ctx, id, "life", false, options);
}

// Takes the writer lock first and keeps it while looking for a slot. On a failure the local Lock
// releases it.
base::Result<BuildLock> Store::AcquireBuild(const base::Context& ctx,
                                            const std::string& id,
                                            const LockOptions& options) const {
  base::Result<Lock> writer = Writer(ctx, id, options);
  if (!writer) return base::Fail(writer.error());
  base::Result<Catalog> cat = ReadCatalog();
  if (!cat) return base::Fail(cat.error());  // the writer lock closes itself
  // The clock starts after the writer lock is held, so the timeout applies to each stage by
  // itself: with one second, the writer may take almost one and the slot another.
  const auto start = std::chrono::steady_clock::now();
  for (;;) {
    for (int64_t n = 0; n < cat->max_concurrent_builds; ++n) {
      // Slots are tried without waiting, so a busy slot 0 does not hide a free slot 1.
      base::Result<Lock> slot =
          Acquire(ctx, SlotLockPath(n), false, false, false, {});
      if (slot) return BuildLock{std::move(*writer), std::move(*slot)};
      // Only a held slot sends the search on. Another error, such as a missing slot file, ends it,
      // because waiting would not cure it.
      if (!base::Is(slot.error(), kErrIndexLocked)) {
        return base::Fail(slot.error());
      }
    }
    // With `wait` and no positive timeout the rounds go on until a slot is free or the context
    // ends.
    if (!options.wait ||
        (options.timeout.count() > 0 &&
         std::chrono::steady_clock::now() - start >= options.timeout)) {
      return base::Fail(kErrIndexLocked);
    }
    if (base::Error err = ctx.Sleep(kPoll)) return base::Fail(err);
  }
}

}  // namespace zodoriduvi::clistore
