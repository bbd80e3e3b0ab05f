/*
 * Maps snapshot names to directories below one store root and controls how they are opened, locked
 * and read. Open settles the root and reads or creates a marker file, and the build limit in that
 * marker becomes part of the Store that the other methods use. Names are hashed into directory
 * names, so the file system sees hex and not caller text. Writers take a per-name lock and then
 * one of the slots shared by the whole root. Readers load current.json, check it against the name
 * and the root, and then apply the lifetime that all snapshots in the store share.
 */
#include "zodoriduvi/spacesnapshot/store.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <thread>

#include "base/crypto.h"
#include "base/encoding.h"
#include "base/oserror.h"
#include "base/paths.h"
#include "zodoriduvi/storageplan/observe.h"
#include "zodoriduvi/storageplan/plan.h"

namespace zodoriduvi::spacesnapshot {
namespace {

// Persisted once at creation, so later openers of the same root agree on the number of slots.
struct StoreMarker {
  std::string format;
  int64_t version = 0;
  int64_t max_builds = 0;
};
void WriteJson(base::JsonWriter& w, const StoreMarker& m) {
  w.BeginObject();
  w.Field("format", m.format);
  w.Field("version", m.version);
  w.Field("maxBuilds", m.max_builds);
  w.EndObject();
}
void ReadJson(base::JsonFields& f, StoreMarker& m) {
  f.Field("format", &m.format);
  f.Field("version", &m.version);
  f.Field("maxBuilds", &m.max_builds);
}

bool ValidMarker(const StoreMarker& m) {
  return m.format == "vevezuza-capacity" && m.version == 1 &&
         m.max_builds >= 1 && m.max_builds <= 64;
}

// Results are sorted because readdir promises no order. With dirs_only, lstat keeps symlinks to
// directories out, and an entry that vanishes before the lstat is skipped.
base::Result<std::vector<std::string>> ListDir(const std::string& path,
                                               bool dirs_only) {
  DIR* d = ::opendir(path.c_str());
  if (d == nullptr) return base::Fail(base::NewPathError("open", path, errno));
  std::vector<std::string> out;
  while (dirent* e = ::readdir(d)) {
    std::string n = e->d_name;
    if (n == "." || n == "..") continue;
    if (dirs_only) {
      struct stat st;
      std::string full = path + "/" + n;
      if (::lstat(full.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
    }
    out.push_back(std::move(n));
  }
  ::closedir(d);
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace

// Accepts 1 to 64 ASCII characters. The first must be a letter or digit, so "a.b-1" passes while
// "", ".." and "-x" fail.
base::Error ValidateName(std::string_view name) {
  auto alnum = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
           (c >= '0' && c <= '9');
  };
  bool ok = !name.empty() && name.size() <= 64 && alnum(name[0]);
  for (size_t i = 1; ok && i < name.size(); ++i) {
    char c = name[i];
    ok = alnum(c) || c == '_' || c == '.' || c == '-';
  }
  if (ok) return {};
  return base::WithCause(
      kErrInvalidRequest.Message() +
          ": --name/--snapshot must be a portable identifier",
      kErrInvalidRequest);
}

// Keeps the first 12 digest bytes, which gives 24 hex characters. List depends on that length, and
// changing it would orphan existing directories.
std::string SnapshotID(std::string_view name) {
  base::Sha256Digest d = base::Sha256(name);
  return base::HexEncode(std::span<const uint8_t>(d.data(), 12));
}

// A purely textual test that never touches the disk: "", "a/b" and "..x" pass, while "/a", ".."
// and "../a" fail.
bool IsScopePath(std::string_view p) {
  if (!p.empty() && p[0] == '/') return false;
  if (p.find('\0') != std::string_view::npos) return false;
  if (p == "..") return false;
  if (p.substr(0, 3) == "../") return false;
  return true;
}

std::string Store::Dir(std::string_view name) const {
  return root + "/" + SnapshotID(name);
}

std::string Store::GenerationDir(std::string_view name,
                                 uint64_t generation) const {
  return Dir(name) + "/generations/" + std::to_string(generation);
}

// The max_builds argument is range-checked on every call but stored only when the marker is first
// written. Opening with 8 a store whose marker says 4 yields a Store with 4.
base::Result<Store> Open(std::string_view root_in, bool create,
                         int max_builds) {
  base::Result<std::string> root = clistore::Canonical(root_in);
  if (!root) return base::Fail(root.error());
  if (max_builds < 1 || max_builds > 64) return base::Fail(kErrInvalidRequest);
  if (create) {
    if (base::Error err = base::MkdirAll(*base::DefaultEnv(), *root, 0700,
                                         /*durable=*/true)) {
      return base::Fail(err);
    }
  }
  std::string marker_path = *root + "/" + std::string(kMarkerFile);
  StoreMarker marker;
  base::Error err = ReadJSON(marker_path, &marker);
  // Only a missing marker leads to initialization; any other read error is returned, so an
  // unreadable marker is not overwritten.
  if (err && base::IsNotExist(err) && create) {
    base::Result<clistore::Lock> lock =
        clistore::Acquire(base::Context(), *root + "/initialize.lock", false,
                          true, true, std::chrono::seconds(1));
    if (!lock) return base::Fail(lock.error());
    // Read again under the lock, since another process may have written the marker after the first
    // attempt. Its limit then wins over ours.
    marker = StoreMarker{};
    err = ReadJSON(marker_path, &marker);
    if (err && base::IsNotExist(err)) {
      base::Result<std::vector<std::string>> entries = ListDir(*root, false);
      if (!entries) {
        // A directory that already holds anything besides the lock file is refused, which keeps
        // unrelated data from being turned into a store.
        err = entries.error();
      } else if (std::any_of(entries->begin(), entries->end(),
                             [](const std::string& n) {
                               return n != "initialize.lock";
                             })) {
        err = clistore::kErrNotStore;
      } else {
        marker = StoreMarker{"vevezuza-capacity", 1, max_builds};
        err = clistore::AtomicJSON(marker_path, marker);
      }
    }
    // The lock is released on success and failure alike, and a close error is reported only if
    // nothing failed earlier.
    base::Error close = lock->Close();
    if (!err) err = close;
  }
  if (err) return base::Fail(err);
  if (!ValidMarker(marker)) return base::Fail(clistore::kErrNotStore);
  Store s;
  s.root = *root;
  s.max_builds = static_cast<int>(marker.max_builds);
  return s;
}

// Takes the writer lock first, then a slot, so one build runs per name and at most max_builds
// across the root. The caller receives both locks; each failure after the first lock closes it
// before returning.
base::Result<clistore::BuildLock> Store::Acquire(
    const base::Context& ctx, std::string_view name,
    const clistore::LockOptions& locks) const {
  if (base::Error err = ValidateName(name)) return base::Fail(err);
  std::string dir = Dir(name);
  // Durable: the generations published inside must not lose their path.
  if (base::Error err = base::MkdirAll(FileEnv(), dir + "/generations", 0700,
                                       /*durable=*/true)) {
    return base::Fail(err);
  }
  // Readers never create life.lock; make sure it exists for them.
  {
    std::string life = dir + "/life.lock";
    // Without O_EXCL an existing file is simply opened, so repeated calls succeed. O_NOFOLLOW
    // makes the open fail if the path is a symlink.
    int fd =
        ::open(life.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return base::Fail(base::NewPathError("open", life, errno));
    ::close(fd);
  }
  base::Result<clistore::Lock> writer =
      clistore::LockFile(ctx, dir + "/writer.lock", locks);
  if (!writer) return base::Fail(writer.error());
  // Started after the writer lock is held, so the wait for a slot gets the full timeout to itself.
  auto start = std::chrono::steady_clock::now();
  for (;;) {
    // Each slot is tried without waiting, and the outer loop does the waiting. That way whichever
    // slot frees first can be taken, rather than blocking on one.
    for (int n = 0; n < max_builds; ++n) {
      base::Result<clistore::Lock> slot =
          clistore::Acquire(ctx, root + "/slot-" + std::to_string(n) + ".lock",
                            false, true, false, std::chrono::nanoseconds(0));
      if (slot) {
        clistore::BuildLock out;
        out.writer = std::move(*writer);
        out.slot = std::move(*slot);
        return out;
      }
      // Only a busy slot moves the search on; other errors would not be cured by trying the next
      // one.
      if (!base::Is(slot.error(), clistore::kErrIndexLocked)) {
        base::IgnoreError(writer->Close());
        return base::Fail(slot.error());
      }
    }
    // A zero timeout with wait set means no deadline, leaving the context as the way to stop.
    // Without wait, a single pass over the slots decides.
    bool timed_out = locks.timeout.count() > 0 &&
                     std::chrono::steady_clock::now() - start >= locks.timeout;
    if (!locks.wait || timed_out) {
      base::IgnoreError(writer->Close());
      return base::Fail(clistore::kErrIndexLocked);
    }
    if (base::Error err = ctx.Sleep(std::chrono::milliseconds(20))) {
      base::IgnoreError(writer->Close());
      return base::Fail(err);
    }
  }
}

// Skips only the lifetime check; the name and the manifest contents are still validated.
base::Result<Manifest> Store::CurrentUnchecked(std::string_view name) const {
  if (base::Error err = ValidateName(name)) return base::Fail(err);
  Manifest m;
  if (base::Error err = ReadJSON(Dir(name) + "/current.json", &m)) {
    return base::Fail(err);
  }
  if (!ValidCurrent(m, name)) return base::Fail(kErrCorrupt);
  return m;
}

// Ties a manifest to its place: the id must match the hash of the name, and excluded_store must
// equal this root, so a manifest copied from a store at another root is rejected.
bool Store::ValidCurrent(const Manifest& m, std::string_view name) const {
  return m.schema_version == 1 && m.id == SnapshotID(name) && m.name == name &&
         m.generation != 0 && PublishedCoverage(m) && !m.root.empty() &&
         m.root[0] == '/' && m.excluded_store == root;
}

bool IsStorageReason(const base::Error& err, std::string_view reason) {
  const storageplan::StorageError* se =
      base::As<storageplan::StorageError>(err);
  return se != nullptr && se->reason() == reason;
}

// A store with no binding has no lifetime limit and passes.
base::Error Store::CheckLifetime() const {
  base::Result<storageplan::Binding> b = storageplan::ReadBinding(root);
  if (!b) {
    if (base::IsNotExist(b.error())) return {};
    return b.error();
  }
  if (base::Error err = storageplan::CheckDestination(b->plan, false)) {
    return err;
  }
  // A lifetime of 0 never expires. Otherwise a missing expiry time counts as expired, and so does
  // the exact instant: at expires_at itself, Before is false.
  if (b->plan.mode == storageplan::kModeTemporary &&
      b->plan.lifetime_seconds > 0 &&
      (b->expires_at.IsZero() || !base::Time::Now().Before(b->expires_at))) {
    return storageplan::NewStorageError(
        b->plan, std::string(storageplan::kReasonTemporaryExpired),
        std::string(kExpiredMessage));
  }
  return {};
}

// With lifetime_err set, the manifest is returned even when the lifetime check fails, and the
// caller must inspect that error. It is left untouched if reading the manifest fails.
base::Result<Manifest> Store::Current(std::string_view name,
                                      base::Error* lifetime_err) const {
  base::Result<Manifest> m = CurrentUnchecked(name);
  if (!m) return m;
  base::Error err = CheckLifetime();
  if (lifetime_err != nullptr) {
    *lifetime_err = err;
    return m;
  }
  if (err) return base::Fail(err);
  return m;
}

// Directories without current.json are skipped, but one corrupt manifest fails the whole listing.
base::Result<std::vector<Manifest>> Store::List() const {
  base::Result<std::vector<std::string>> dirs = ListDir(root, true);
  if (!dirs) return base::Fail(dirs.error());
  std::vector<Manifest> out;
  for (const std::string& d : *dirs) {
    if (d.size() != 24) continue;
    Manifest m;
    base::Error err = ReadJSON(root + "/" + d + "/current.json", &m);
    if (err) {
      if (base::IsNotExist(err)) continue;
      return base::Fail(err);
    }
    // Validate the manifest just read instead of reading current.json
    // again: a deletion between two reads would fail the whole listing.
    if (m.id != d) return base::Fail(kErrCorrupt);
    if (base::Error err = ValidateName(m.name)) return base::Fail(err);
    // Passing the manifest's own name makes the name comparison trivial. The real link is the id,
    // which must equal both the directory name and the hash of that name.
    if (!ValidCurrent(m, m.name)) return base::Fail(kErrCorrupt);
    out.push_back(std::move(m));
  }
  if (out.empty()) return out;
  // Every snapshot shares the store's one lifetime.
  if (base::Error err = CheckLifetime()) {
    // An expired store lists as empty, while other lifetime errors are returned.
    if (IsStorageReason(err, storageplan::kReasonTemporaryExpired)) {
      out.clear();
      return out;
    }
    return base::Fail(err);
  }
  return out;
}

// A given name is checked for form only, not existence. An empty name works only when List returns
// exactly one snapshot, so an expired store reports 0.
base::Result<std::string> Store::Resolve(std::string_view name) const {
  if (!name.empty()) {
    base::Error err = ValidateName(name);
    if (err) return base::Fail(err);
    return std::string(name);
  }
  base::Result<std::vector<Manifest>> all = List();
  if (!all) return base::Fail(all.error());
  if (all->size() == 1) return all->front().name;
  return base::Fail(
      base::WithCause(kErrInvalidRequest.Message() + ": specify --snapshot; " +
                          std::to_string(all->size()) + " snapshots exist",
                      kErrInvalidRequest));
}

base::Error Store::ValidateLayout(std::string_view index_store) const {
  if (index_store.empty()) return {};
  base::Result<std::string> idx = clistore::Canonical(index_store);
  if (!idx) return idx.error();
  // Tested in both directions, because nesting either way is refused: /a with /a/b and /a/b with
  // /a.
  if (base::PathWithin(root, *idx) || base::PathWithin(*idx, root)) {
    return base::WithCause(kErrInvalidRequest.Message() +
                               ": snapshot store must be separate from "
                               "index-store",
                           kErrInvalidRequest);
  }
  return {};
}

}  // namespace zodoriduvi::spacesnapshot
