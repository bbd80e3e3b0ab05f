// Storage details, guarded deletion, status and collection of snapshots.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <map>
#include <utility>

#include "base/crypto.h"
#include "base/encoding.h"
#include "base/fileinfo.h"
#include "base/gofmt.h"
#include "base/oserror.h"
#include "base/paths.h"
#include "zodoriduvi/spacesnapshot/store.h"

namespace zodoriduvi::spacesnapshot {
namespace {

// Does nothing unless test_step is set. The two deletions call it between their changes on disk
// while they still hold both locks, so a hook sees the exact state that a stop at that point would
// leave behind.
void Step(const Store& s, std::string_view name) {
  if (s.test_step) s.test_step(name);
}

// Entry names of a directory in ascending byte order.
base::Result<std::vector<std::string>> SortedNames(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return base::Fail(base::NewPathError("open", dir, errno));
  std::vector<std::string> out;
  // readdir returns null both at the end and on failure, and only errno tells them apart, so it is
  // cleared before each call.
  errno = 0;
  while (dirent* e = ::readdir(d)) {
    std::string n = e->d_name;
    if (n != "." && n != "..") out.push_back(std::move(n));
    errno = 0;
  }
  // Saved before closedir, which may overwrite errno.
  int read_errno = errno;
  ::closedir(d);
  if (read_errno != 0) {
    return base::Fail(base::NewPathError("readdirent", dir, read_errno));
  }
  // readdir promises no order. The digest of DetailsWalk depends on the order of entries, so an
  // unsorted list could give an unchanged tree a new revision.
  std::sort(out.begin(), out.end());
  return out;
}

bool HasPrefix(std::string_view s, std::string_view p) {
  return s.substr(0, p.size()) == p;
}

base::Error WithMessage(const base::Error& sentinel, std::string_view text) {
  return base::WithCause(sentinel.Message() + ": " + std::string(text),
                         sentinel);
}

// The root of a manifest must be absolute and outside the store root (the
// store root itself counts as inside).
bool RootOutsideStore(const std::string& store_root, const std::string& root) {
  if (root.empty() || root[0] != '/') return false;
  // With a store at /a/b, the root /a/c gives "../c" and /a gives "..", both outside; /a/b itself
  // and /a/b/x are inside. The test is for "../" and not for ".." alone because /a/b/..x gives
  // "..x", which is inside. Paths that cannot be related count as outside.
  base::Result<std::string> rel = base::PathRel(store_root, root);
  if (!rel) return true;
  return *rel == ".." || HasPrefix(*rel, "../");
}

// Ties a manifest to this store and to the name asked for, so that one copied from another
// snapshot or another store root is refused. Generation 0 is refused too; GenerationEntry accepts
// no entry name for it either.
bool Owned(const Store& s, const Manifest& m, std::string_view name) {
  return m.id == SnapshotID(name) && m.name == name && m.generation != 0 &&
         m.schema_version == 1 && PublishedCoverage(m) &&
         m.excluded_store == s.root && RootOutsideStore(s.root, m.root);
}

// Uses lstat, so a dangling symlink counts as existing. False means absent only if *err was left
// unset; callers must look at both.
bool Exists(const std::string& path, base::Error* err) {
  struct stat st;
  if (::lstat(path.c_str(), &st) == 0) return true;
  if (errno != ENOENT) *err = base::NewPathError("lstat", path, errno);
  return false;
}

// The figures of one snapshot directory; the walk streams every entry's
// status into the digest and keeps one record per generation.
class DetailsWalk {
 public:
  DetailsWalk(const Store& store, const base::Context& ctx,
              std::string_view name, StorageDetails* out)
      : store_(store), ctx_(ctx), name_(name), out_(out) {}

  // Fills the versions and the revision even when the walk fails, from what was seen up to then.
  // Such a revision covers only part of the tree, so callers must heed the error first.
  base::Error Run() {
    std::string dir = store_.Dir(name_);
    *out_ = StorageDetails{};
    out_->directory = dir;
    out_->allocation_available = true;
    base::Error err = Walk();
    std::vector<GenerationDetails> versions;
    for (auto& [gen, v] : versions_) versions.push_back(v);
    // The current generation comes first, the others from newest to oldest: 3, 5 and 7 with 5
    // current are listed as 5, 7, 3.
    std::sort(versions.begin(), versions.end(),
              [](const GenerationDetails& a, const GenerationDetails& b) {
                if (a.current != b.current) return a.current;
                return a.generation > b.generation;
              });
    out_->versions = std::move(versions);
    out_->generation_count = out_->versions.size();
    // Not part of the digest; otherwise no two walks would agree on a revision and a deletion
    // could never match the one it was given.
    out_->observed_at = base::Time::NowUTC();
    base::Sha256Digest d = hasher_.Finish();
    out_->revision = base::HexEncode(std::span<const uint8_t>(d.data(), 32));
    return err;
  }

 private:
  // Picks the manifest that describes the snapshot before anything is visited. Without
  // current.json the snapshot may be one whose deletion was begun, and deleting.json, the same
  // manifest renamed by Delete, takes its place.
  base::Error Walk() {
    std::string dir = store_.Dir(name_);
    Manifest m;
    base::Result<Manifest> cur = store_.CurrentUnchecked(name_);
    if (cur) {
      m = std::move(*cur);
    } else if (base::IsNotExist(cur.error())) {
      if (base::Error err = ReadJSON(dir + "/deleting.json", &m)) return err;
      out_->deleting = true;
    } else {
      return cur.error();
    }
    if (!Owned(store_, m, name_)) return kErrCorrupt;
    out_->snapshot = m;
    base::Result<std::string> json = base::MarshalJson(m);
    if (!json) return json.error();
    hasher_.Update(*json);
    // Must be set before Visit, which compares every path with it to sort out the bytes. It is
    // also set for a snapshot being deleted, so its last generation still counts as current bytes
    // although no version is marked current.
    current_rel_ = "generations/" + std::to_string(m.generation);
    return Visit(dir, ".");
  }

  // Adds one entry to the digest and the totals, then its children in name order. File contents
  // are not hashed: a change shows through name, mode, size or modification time.
  base::Error Visit(const std::string& abs, const std::string& rel) {
    if (base::Error err = ctx_.Err()) return err;
    // The lock files enter neither the digest nor the totals, so a change to them leaves the
    // revision as it was. Only the two at the top level match, since rel is the path below the
    // snapshot directory.
    if (rel == "writer.lock" || rel == "life.lock") return {};
    struct stat st;
    // lstat counts a symlink as itself, and only real directories are descended into, so the walk
    // neither leaves the snapshot through a link nor loops.
    if (::lstat(abs.c_str(), &st) != 0) {
      return base::NewPathError("lstat", abs, errno);
    }
    base::FileMode mode = base::FileModeFromStat(st.st_mode);
    int64_t mtime = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 +
                    st.st_mtim.tv_nsec;
    // The name is quoted so that a newline or colon in it cannot be taken for the end of the
    // field, which keeps two different trees from yielding the same text.
    std::string line = "\n" + base::Quote(rel) + ":" + std::to_string(mode) +
                       ":" + std::to_string(st.st_size) + ":" +
                       std::to_string(mtime);
    hasher_.Update(line);
    bool regular = S_ISREG(st.st_mode);
    // Logical bytes count regular files only, while the allocation below counts directories and
    // other entries as well.
    uint64_t size = regular ? static_cast<uint64_t>(st.st_size) : 0;
    out_->logical_bytes += size;
    uint64_t alloc = 0;
    std::optional<uint64_t> a = clistore::MetadataAllocation(st);
    if (a) {
      alloc = *a;
    } else {
      // One entry without an allocation figure is enough to mark the total as incomplete; it adds
      // 0.
      out_->allocation_available = false;
    }
    out_->allocated_bytes += alloc;
    // The slash in the prefix matters: with generation 1 current, "generations/12" must not match
    // "generations/1". The order matters too, as the later "generations/" test would also take the
    // current generation and the ".publish-" drafts.
    if (rel == current_rel_ || HasPrefix(rel, current_rel_ + "/")) {
      out_->current_allocated_bytes += alloc;
    } else if (HasPrefix(rel, "generations/.publish-")) {
      out_->draft_allocated_bytes += alloc;
    } else if (HasPrefix(rel, "generations/")) {
      out_->history_allocated_bytes += alloc;
    } else if (HasPrefix(rel, "staging-")) {
      out_->draft_allocated_bytes += alloc;
    } else {
      out_->other_allocated_bytes += alloc;
    }
    if (HasPrefix(rel, "generations/")) {
      // 12 is the length of "generations/". For "generations/7.deleting/data" the tail is
      // "7.deleting/data" and first is "7.deleting"; without a slash, first is the whole tail.
      std::string_view tail = std::string_view(rel).substr(12);
      size_t slash = tail.find('/');
      std::string_view first = tail.substr(0, slash);
      uint64_t gen = 0;
      bool deleting = false;
      if (GenerationEntry(first, &gen, &deleting)) {
        // The entries "7", "7.deleting" and "7.deleting.json" and everything below them share the
        // one record of generation 7.
        auto [it, fresh] = versions_.try_emplace(gen);
        GenerationDetails& v = it->second;
        if (fresh) {
          v.generation = gen;
          v.current = !out_->deleting && gen == out_->snapshot.generation;
        }
        // Set by either deleting name and never cleared, so a plain "7" beside "7.deleting.json"
        // is still reported as being deleted. DeleteGeneration relies on this to know that the
        // marker step was done.
        if (deleting) v.deleting = true;
        v.allocated_bytes += alloc;
        v.logical_bytes += size;
        // Only the generation's own entry leads to a manifest, not the entries below it. The
        // manifest is in the directory or, once deletion has begun, is the marker file itself. A
        // missing one is accepted because a partly removed tree may have lost it already;
        // updated_at then comes from the marker, if there is one.
        if (slash == std::string_view::npos) {
          std::string manifest;
          if (S_ISDIR(st.st_mode)) {
            manifest = abs + "/manifest.json";
          } else if (first.ends_with(".deleting.json")) {
            manifest = abs;
          }
          if (!manifest.empty()) {
            Manifest gm;
            base::Error err = ReadOwnedManifest(manifest, &gm);
            if (err && !base::IsNotExist(err)) return err;
            if (!err) {
              if (gm.id != out_->snapshot.id || gm.name != name_ ||
                  gm.generation != gen) {
                return kErrCorrupt;
              }
              v.updated_at = gm.updated_at;
            }
          }
        }
      } else if (!HasPrefix(first, ".publish-")) {
        return WithMessage(kErrCorrupt, "unexpected generation entry");
      }
    }
    if (!S_ISDIR(st.st_mode)) return {};
    base::Result<std::vector<std::string>> names = SortedNames(abs);
    if (!names) return names.error();
    for (const std::string& n : *names) {
      std::string child_rel = rel == "." ? n : rel + "/" + n;
      if (base::Error err = Visit(abs + "/" + n, child_rel)) return err;
    }
    return {};
  }

  const Store& store_;
  const base::Context& ctx_;
  std::string name_;
  StorageDetails* out_;
  base::Sha256Hasher hasher_;
  std::string current_rel_;
  std::map<uint64_t, GenerationDetails> versions_;
};

// Checks only the length, 64 hex digits for the 32 bytes of a digest. Wrong characters are found
// later, when the comparison with the new revision fails.
base::Error CheckRevision(std::string_view expected) {
  if (expected.size() != 64) return kErrInvalidRequest;
  return {};
}

}  // namespace

// Accepts "12", "12.deleting" and "12.deleting.json", all as generation 12. It refuses "0" and
// "012", so each number has a single spelling, as well as "12x" and numbers beyond 64 bits. On
// false *generation is untouched, but *deleting may already be true.
bool GenerationEntry(std::string_view name, uint64_t* generation,
                     bool* deleting) {
  *deleting = false;
  for (std::string_view suffix : {".deleting.json", ".deleting"}) {
    if (name.size() > suffix.size() && name.ends_with(suffix)) {
      name = name.substr(0, name.size() - suffix.size());
      *deleting = true;
      // One suffix at most is taken off: "7.deleting.deleting" leaves "7.deleting", which then
      // fails as a number.
      break;
    }
  }
  if (name.empty() || name[0] == '0') return false;
  uint64_t v = 0;
  auto [p, ec] = std::from_chars(name.data(), name.data() + name.size(), v);
  if (ec != std::errc() || p != name.data() + name.size()) return false;
  *generation = v;
  return true;
}

// Takes a regular file only, so a symlink is reported as corrupt, and a missing file keeps its
// not-exist error for callers that allow it. Whether the id, name and generation fit is left to
// the callers to compare.
base::Error ReadOwnedManifest(const std::string& path, Manifest* out) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) {
    return base::NewPathError("lstat", path, errno);
  }
  if (!S_ISREG(st.st_mode)) return kErrCorrupt;
  return ReadJSON(path, out);
}

// Releases in the reverse of the order taken, and closes the writer lock even if closing the life
// lock failed.
base::Error ManagementLock::Close() {
  base::Error a = life.Close();
  base::Error b = writer.Close();
  if (a && b) return base::Join({a, b});
  return a ? a : b;
}

// Takes the writer lock first and the life lock second; other code that needs both must keep this
// order or two callers can wait for each other. Details shares the life lock with other readers,
// while the deletions take it exclusively. A missing snapshot directory gives its lstat error, but
// a directory without both lock files is corrupt.
base::Result<ManagementLock> Store::ManagementLocks(const base::Context& ctx,
                                                    std::string_view name,
                                                    bool exclusive) const {
  if (base::Error err = ValidateName(name)) return base::Fail(err);
  std::string dir = Dir(name);
  struct stat st;
  if (::lstat(dir.c_str(), &st) != 0) {
    return base::Fail(base::NewPathError("lstat", dir, errno));
  }
  if (!S_ISDIR(st.st_mode)) return base::Fail(kErrCorrupt);
  for (const char* lock : {"/writer.lock", "/life.lock"}) {
    if (::lstat((dir + lock).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
      return base::Fail(kErrCorrupt);
    }
  }
  ManagementLock out;
  base::Result<clistore::Lock> writer =
      clistore::LockFile(ctx, dir + "/writer.lock", clistore::LockOptions{});
  if (!writer) return base::Fail(writer.error());
  out.writer = std::move(*writer);
  base::Result<clistore::Lock> life =
      exclusive
          ? clistore::LockFile(ctx, dir + "/life.lock", clistore::LockOptions{})
          : clistore::ReadLockFile(ctx, dir + "/life.lock",
                                   clistore::LockOptions{});
  if (!life) {
    base::IgnoreError(out.writer.Close());
    return base::Fail(life.error());
  }
  out.life = std::move(*life);
  return out;
}

base::Error Store::Details(const base::Context& ctx, std::string_view name,
                           StorageDetails* out) const {
  *out = StorageDetails{};
  base::Result<ManagementLock> locks = ManagementLocks(ctx, name, false);
  if (!locks) return locks.error();
  base::Error err = DetailsWalk(*this, ctx, name, out).Run();
  base::Error rel = locks->Close();
  // An error of the walk hides one of the release. In both cases *out may be filled.
  return err ? err : rel;
}

base::Error Store::Delete(const base::Context& ctx, std::string_view name,
                          std::string_view expected,
                          StorageDetails* out) const {
  // The caller may pass the revision of the very details it lets us fill.
  std::string expected_revision(expected);
  *out = StorageDetails{};
  if (base::Error err = CheckRevision(expected_revision)) return err;
  base::Result<ManagementLock> locks = ManagementLocks(ctx, name, true);
  if (!locks) return locks.error();
  base::ScopeExit release([&] { base::IgnoreError(locks->Close()); });
  // The details are worked out again under the exclusive locks, so the revision compared is that
  // of the state about to be deleted and not of the one the caller saw earlier.
  if (base::Error err = DetailsWalk(*this, ctx, name, out).Run()) return err;
  if (out->revision != expected_revision) {
    return WithMessage(kErrChanged,
                       "snapshot storage changed; reopen details before "
                       "deleting");
  }
  std::string dir = Dir(name);
  // All names are checked before anything changes, so an unexpected file stops the deletion with
  // the snapshot intact.
  base::Result<std::vector<std::string>> names = SortedNames(dir);
  if (!names) return names.error();
  for (const std::string& n : *names) {
    bool known = n == "writer.lock" || n == "life.lock" ||
                 n == "current.json" || n == "deleting.json" ||
                 n == "last-job.json" || n == "generations" ||
                 HasPrefix(n, "staging-") || HasPrefix(n, ".publish-");
    if (!known) {
      return WithMessage(kErrCorrupt, "unexpected file in snapshot storage");
    }
  }
  // The last look at the context: from here on, cancelling no longer stops the deletion halfway.
  if (base::Error err = ctx.Err()) return err;
  base::Env& env = FileEnv();
  if (!out->deleting) {
    // The rename withdraws the snapshot in one step and keeps its manifest as the record of the
    // unfinished deletion. It is synced before any data goes, so a crash cannot bring back
    // current.json over missing generations. A resumed deletion finds this done and skips it.
    if (base::Error err =
            env.Rename(dir + "/current.json", dir + "/deleting.json")) {
      return err;
    }
    if (base::Error err = env.SyncDir(dir)) return err;
  }
  Step(*this, "tombstone");
  for (const std::string& n : *names) {
    // The names were listed before the rename, so current.json may be among them though it is
    // gone. The lock files stay because this call holds them.
    if (n == "writer.lock" || n == "life.lock" || n == "current.json" ||
        n == "deleting.json") {
      continue;
    }
    if (base::Error err = clistore::RemoveTree(dir + "/" + n)) return err;
    Step(*this, "removed " + n);
  }
  // Goes last: as long as it exists, PendingDeletions lists the snapshot and another Delete can
  // finish the work.
  if (base::Error err = env.Remove(dir + "/deleting.json")) return err;
  Step(*this, "untombstoned");
  return env.SyncDir(dir);
}

// Deletes in resumable steps: write the marker, rename the directory, remove the tree, remove the
// marker. A stop after the first leaves "7" and "7.deleting.json"; a stop after the second leaves
// "7.deleting" and "7.deleting.json". A later call, given the revision of that state, goes on from
// there.
base::Error Store::DeleteGeneration(const base::Context& ctx,
                                    std::string_view name, uint64_t generation,
                                    std::string_view expected,
                                    StorageDetails* out) const {
  // Copied before *out is cleared, since expected may be a view of out->revision.
  std::string expected_revision(expected);
  *out = StorageDetails{};
  if (generation == 0) return kErrInvalidRequest;
  if (base::Error err = CheckRevision(expected_revision)) return err;
  base::Result<ManagementLock> locks = ManagementLocks(ctx, name, true);
  if (!locks) return locks.error();
  base::ScopeExit release([&] { base::IgnoreError(locks->Close()); });
  if (base::Error err = DetailsWalk(*this, ctx, name, out).Run()) return err;
  if (out->revision != expected_revision) {
    return WithMessage(kErrChanged,
                       "snapshot storage changed; reopen details before "
                       "deleting");
  }
  if (out->deleting) {
    return WithMessage(kErrChanged, "finish whole-snapshot cleanup first");
  }
  if (generation == out->snapshot.generation) {
    return WithMessage(kErrChanged,
                       "current generation cannot be deleted separately; "
                       "delete the whole snapshot explicitly");
  }
  const GenerationDetails* version = nullptr;
  for (const GenerationDetails& v : out->versions) {
    if (v.generation == generation) version = &v;
  }
  std::string gens = Dir(name) + "/generations";
  std::string n = std::to_string(generation);
  std::string g = gens + "/" + n;
  std::string d = g + ".deleting";
  std::string t = g + ".deleting.json";
  if (version == nullptr) return base::kErrNotExist;
  if (base::Error err = ctx.Err()) return err;
  base::Env& env = FileEnv();
  struct stat st;
  if (::lstat(g.c_str(), &st) == 0) {
    if (!S_ISDIR(st.st_mode)) return kErrCorrupt;
    Manifest m;
    if (base::Error err = ReadOwnedManifest(g + "/manifest.json", &m)) {
      return err;
    }
    if (m.id != out->snapshot.id || m.name != name ||
        m.generation != generation) {
      return kErrCorrupt;
    }
    // Already true when an earlier call stopped between marking and renaming; the marker is then
    // kept as it is.
    if (!version->deleting) {
      // Written before the rename so that the manifest outlives the copy inside the tree, which
      // may be among the first files removed.
      if (base::Error err = clistore::AtomicJSON(t, m, env)) return err;
      Step(*this, "marked");
    }
    base::Error exists_err;
    // The target must not exist, as rename could silently replace an empty directory there.
    if (Exists(d, &exists_err)) return kErrCorrupt;
    if (exists_err) return exists_err;
    if (base::Error err = env.Rename(g, d)) return err;
    if (base::Error err = env.SyncDir(gens)) return err;
    Step(*this, "moved");
  } else if (errno == ENOENT) {
    // The directory is gone, which is right only if an earlier call moved it; the removal below
    // then carries on with the moved tree.
    if (!version->deleting) return base::kErrNotExist;
  } else {
    return base::NewPathError("lstat", g, errno);
  }
  if (base::Error err = clistore::RemoveTree(d)) return err;
  Step(*this, "removed");
  // The marker may be absent, as the walk also reports a generation as deleting when only the
  // renamed directory is there.
  if (base::Error err = env.Remove(t); err && !base::IsNotExist(err)) {
    return err;
  }
  return env.SyncDir(gens);
}

// Finds the snapshots whose deletion was begun but not finished, those with deleting.json and no
// current.json. It takes no locks, and a single corrupt tombstone fails the whole list.
base::Result<std::vector<Manifest>> Store::PendingDeletions() const {
  base::Result<std::vector<std::string>> names = SortedNames(root);
  if (!names) return base::Fail(names.error());
  std::vector<Manifest> out;
  for (const std::string& n : *names) {
    // Directories of snapshots are named by their id, and an entry of another length is passed
    // over; the check below demands that the id in the manifest equals the directory name.
    if (n.size() != 24) continue;
    std::string dir = root + "/" + n;
    struct stat st;
    if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
    if (::stat((dir + "/current.json").c_str(), &st) == 0) continue;
    if (errno != ENOENT) {
      return base::Fail(
          base::NewPathError("stat", dir + "/current.json", errno));
    }
    Manifest m;
    if (base::Error err = ReadJSON(dir + "/deleting.json", &m)) {
      // Neither manifest is there, as after a finished Delete, which leaves the directory with its
      // lock files.
      if (base::IsNotExist(err)) continue;
      return base::Fail(err);
    }
    bool ok = !ValidateName(m.name) && m.id == n &&
              m.id == SnapshotID(m.name) && Owned(*this, m, m.name);
    if (!ok) return base::Fail(kErrCorrupt);
    out.push_back(std::move(m));
  }
  return out;
}

// Either a current manifest or a last job is enough for an answer; with neither, the not-exist
// error of the job file is returned.
base::Result<SnapshotStatus> Store::Status(std::string_view name) const {
  if (base::Error err = ValidateName(name)) return base::Fail(err);
  SnapshotStatus out;
  bool have_manifest = false;
  base::Result<Manifest> cur = Current(name);
  if (cur) {
    out.snapshot = std::move(*cur);
    have_manifest = true;
  } else if (!base::IsNotExist(cur.error())) {
    return base::Fail(cur.error());
  }
  std::string dir = Dir(name);
  base::Error job_err = ReadJSON(dir + "/last-job.json", &out.last_job);
  if (job_err) {
    if (!base::IsNotExist(job_err)) return base::Fail(job_err);
    if (!have_manifest) return base::Fail(job_err);
    out.last_job = Job{};
  }
  if (out.last_job.state == "running") {
    // Outside any cancellation: the test must give a true answer.
    base::Result<clistore::Lock> probe =
        clistore::Acquire(base::Context(), dir + "/writer.lock", true, false,
                          false, std::chrono::nanoseconds(0));
    // Getting the writer lock proves that no writer is at work, so a job still noted as "running"
    // ended without recording it. Only the returned copy is changed, not last-job.json. A lock
    // held elsewhere leaves the state as "running".
    if (probe) {
      base::IgnoreError(probe->Close());
      out.last_job.state = "interrupted";
      out.last_job.error = std::string(kInterruptedError);
    } else if (!base::Is(probe.error(), clistore::kErrIndexLocked)) {
      return base::Fail(probe.error());
    }
  }
  return out;
}

base::Result<std::vector<std::string>> Store::GC(const base::Context& ctx,
                                                 std::string_view name) const {
  base::Result<clistore::BuildLock> build =
      Acquire(ctx, name, clistore::LockOptions{});
  if (!build) return base::Fail(build.error());
  base::ScopeExit release_build([&] { base::IgnoreError(build->Close()); });
  std::string dir = Dir(name);
  base::Result<clistore::Lock> life =
      clistore::LockFile(ctx, dir + "/life.lock", clistore::LockOptions{});
  if (!life) return base::Fail(life.error());
  base::ScopeExit release_life([&] { base::IgnoreError(life->Close()); });
  // Without a current manifest nothing is collected, so a snapshot in the middle of deletion is
  // left to Delete.
  base::Result<Manifest> cur = Current(name);
  if (!cur) return base::Fail(cur.error());
  std::vector<std::string> removed;
  std::string gens = dir + "/generations";
  base::Result<std::vector<std::string>> entries = SortedNames(gens);
  if (!entries) return base::Fail(entries.error());
  std::string keep = std::to_string(cur->generation);
  for (const std::string& n : *entries) {
    if (n == keep) continue;
    uint64_t gen = 0;
    bool deleting = false;
    bool entry = GenerationEntry(n, &gen, &deleting);
    // With generation 7 current, "7" was skipped above, so "7.deleting" or "7.deleting.json" here
    // contradicts the manifest and is refused, as is any unknown name. Entries earlier in the
    // order are already removed by then, and the error replaces the list of them.
    if ((!entry && !HasPrefix(n, ".publish-")) ||
        (entry && gen == cur->generation)) {
      return base::Fail(kErrCorrupt);
    }
    if (base::Error err = clistore::RemoveTree(gens + "/" + n)) {
      return base::Fail(err);
    }
    removed.push_back(n);
  }
  Job job;
  if (base::Error err = ReadJSON(dir + "/last-job.json", &job)) {
    if (!base::IsNotExist(err)) return base::Fail(err);
    job = Job{};
  }
  base::Result<std::vector<std::string>> top = SortedNames(dir);
  if (!top) return base::Fail(top.error());
  for (const std::string& n : *top) {
    // The draft named by the last job is kept, whatever state that job is in.
    if (!HasPrefix(n, "staging-") || n == job.draft) continue;
    struct stat st;
    if (::lstat((dir + "/" + n).c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
      continue;
    }
    if (base::Error err = clistore::RemoveTree(dir + "/" + n)) {
      return base::Fail(err);
    }
    removed.push_back(n);
  }
  // Closed by hand so that a failed release reaches the caller; on the early returns the scope
  // exits drop such errors. Both are closed before either error is looked at.
  base::Error lerr = life->Close();
  base::Error berr = build->Close();
  if (lerr) return base::Fail(lerr);
  if (berr) return base::Fail(berr);
  return removed;
}

}  // namespace zodoriduvi::spacesnapshot
