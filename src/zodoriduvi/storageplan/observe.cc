/*
 * Decides where capacity data may be stored, re-checks that decision against the live file system
 * and records it on disk. Observe collects probed candidates, hands them to Resolve and then
 * compares the result with bindings already present. Current repeats the checks on a copy of a
 * plan, Require turns a refusal into a StorageError, and Bind calls Require before it writes. The
 * file-system identity in the plan links these steps: a destination whose identity no longer
 * matches is refused, so data does not land in the directory beneath a lost mount. Usage supplies
 * the byte count that Current compares with the budget.
 */
#include "zodoriduvi/storageplan/observe.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include "base/fileinfo.h"
#include "base/files.h"
#include "base/json_reader.h"
#include "base/json_writer.h"
#include "base/oserror.h"
#include "base/paths.h"
#include "zodoriduvi/clistore/routines.h"

namespace zodoriduvi::storageplan {

namespace {

// CheckDestination gives this one text for a failed lookup, a different identity and a read-only
// file system alike.
constexpr std::string_view kDestinationMessage =
    "storage filesystem is missing, read-only or has changed; refusing to "
    "write into the mount-point fallback";
constexpr std::string_view kBoundAgainText =
    "the selected filesystem is available again";

// Codes whose cause can go away without a new decision, such as freed space. Current re-evaluates
// a refused plan with one of these codes and returns plans with other codes untouched, so adding a
// code here makes that refusal reversible.
bool Recoverable(std::string_view code) {
  return code == kInsufficientSpace || code == kReasonStorageChanged ||
         code == kReasonStorageUnavailable || code == kInsufficientMemory ||
         code == kNotWritable || code == kReasonBudgetExceeded;
}

// Path, identity and byte counts stay in the plan, so the error built from it can still report
// them.
void Refuse(Plan& p, std::string_view code, std::string reason) {
  p.ready = false;
  p.reason_code = std::string(code);
  p.reason = std::move(reason);
}

std::string ErrorText(const base::Error& err) { return err.Message(); }

// Adds what a directory tree occupies to *sum: files the larger of size and
// allocation, directories their allocation, other kinds nothing. Entries
// that vanish during the walk are skipped.
base::Error WalkUsage(const base::Context& ctx, const std::string& dir,
                      uint64_t* sum) {
  // Checked here and again per entry, so cancellation stops the walk inside a large directory too.
  if (ctx.Done()) return ctx.Err();
  struct stat st;
  if (::lstat(dir.c_str(), &st) != 0) {
    if (errno == ENOENT) return {};
    return base::NewPathError("lstat", dir, errno);
  }
  *sum += static_cast<uint64_t>(std::max<blkcnt_t>(st.st_blocks, 0)) * 512;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) {
    if (errno == ENOENT) return {};
    return base::NewPathError("open", dir, errno);
  }
  base::ScopeExit close([d] { ::closedir(d); });
  std::vector<std::string> subdirs;
  for (;;) {
    // readdir returns null both at the end and on failure; errno tells them apart only if it was
    // cleared first.
    errno = 0;
    struct dirent* e = ::readdir(d);
    if (e == nullptr) {
      if (errno != 0) return base::NewPathError("readdirent", dir, errno);
      break;
    }
    std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    if (ctx.Done()) return ctx.Err();
    std::string path = dir + "/" + std::string(name);
    struct stat est;
    // Links are not followed, so a link to a directory is neither descended into nor counted.
    if (::fstatat(::dirfd(d), e->d_name, &est, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) continue;
      return base::NewPathError("lstat", path, errno);
    }
    if (S_ISDIR(est.st_mode)) {
      // Just the path is kept: the recursive call adds the subdirectory's own allocation through
      // its lstat.
      subdirs.push_back(std::move(path));
    } else if (S_ISREG(est.st_mode)) {
      // A sparse 10 MiB file without blocks counts 10 MiB, while a 1-byte file holding 8 blocks
      // counts 4096 bytes.
      uint64_t size = static_cast<uint64_t>(std::max<off_t>(est.st_size, 0));
      uint64_t alloc =
          static_cast<uint64_t>(std::max<blkcnt_t>(est.st_blocks, 0)) * 512;
      *sum += std::max(size, alloc);
    }
  }
  for (const std::string& sub : subdirs) {
    if (base::Error err = WalkUsage(ctx, sub, sum)) return err;
  }
  return {};
}

// One store directory of Usage.
base::Error DirUsage(const base::Context& ctx, const std::string& dir,
                     std::string_view marker, uint64_t* sum) {
  // The marker proves that the directory is a store and may be measured. Without it, a missing or
  // empty directory adds nothing, and one with an entry gives kErrNotStore. The count is added to
  // *sum, so the caller must zero it first.
  std::string marker_path = dir + "/" + std::string(marker);
  struct stat st;
  if (::lstat(marker_path.c_str(), &st) != 0) {
    // ENOTDIR goes on to opendir, which then reports that dir itself cannot be opened as a
    // directory.
    if (errno != ENOENT && errno != ENOTDIR) {
      return base::NewPathError("lstat", marker_path, errno);
    }
    DIR* d = ::opendir(dir.c_str());
    if (d == nullptr) {
      if (errno == ENOENT) return {};
      return base::NewPathError("open", dir, errno);
    }
    base::ScopeExit close([d] { ::closedir(d); });
    for (;;) {
      errno = 0;
      struct dirent* e = ::readdir(d);
      if (e == nullptr) {
        // A listing that breaks off cannot show that the directory is empty, so it is treated like
        // a foreign one.
        if (errno != 0) return clistore::kErrNotStore;
        return {};
      }
      std::string_view name = e->d_name;
      if (name != "." && name != "..") return clistore::kErrNotStore;
    }
  }
  base::Result<std::string> canonical = clistore::Canonical(dir);
  if (!canonical) return canonical.error();
  return WalkUsage(ctx, *canonical, sum);
}

// Bind stores the bound directory in path and the original base in store_base. For a binding of
// "/s-docker" made from a plan for "/s", this yields "/s", so Usage looks at "/s-docker" and not
// at "/s-docker-docker".
std::string StoreBaseOf(const Plan& p) {
  return p.store_base.empty() ? p.path : p.store_base;
}

// AtomicJSON, unless the file holds exactly those bytes already: a binding
// made again with the same content (every build binds its store, and the
// program's open of a new store binds it just before) would only rewrite
// and sync what an earlier write made durable.
template <typename T>
base::Error WriteUnlessSame(const std::string& path, const T& value) {
  base::Result<std::string> data = base::MarshalJson(value);
  if (!data) return data.error();
  data->push_back('\n');
  // The limit is one byte above the new content, so a longer file that merely starts with the same
  // bytes compares as different. A failed read, including a missing file, falls through to the
  // write.
  base::Result<std::string> old =
      clistore::ReadFilePrefix(path, data->size() + 1);
  if (old && *old == *data) return {};
  return clistore::AtomicWrite(path, *data);
}

}  // namespace

// ---- errors ----

StorageError::StorageError(Plan plan, std::string reason, std::string message)
    : plan_(std::move(plan)),
      reason_(std::move(reason)),
      message_(std::move(message)),
      code_(ErrorCodeOf(reason_)) {
  // Detail values are JSON text, so strings carry their quotes. A value that cannot be marshalled
  // becomes null instead of making the constructor fail. The initializers above read reason_, not
  // the moved-from parameter, which works because reason_ is declared before code_.
  auto raw = [](const auto& v) {
    base::Result<std::string> j = base::MarshalJson(v);
    return j ? *j : std::string("null");
  };
  details_["storage"] = raw(plan_);
  details_["reason"] = raw(reason_);
  details_["scanStarted"] = plan_.scan_started ? "true" : "false";
  details_["previousPublishedResultsPreserved"] = "true";
  details_["autoRetry"] = "false";
  details_["retryPolicy"] = raw(std::string(kRetryPolicy));
  details_["autoLowerReserve"] = "false";
  details_["autoDelete"] = "false";
  details_["autoTemporary"] = "false";
}

// Splits on the same reason as ErrorCodeOf; a new conflict reason has to be added in both places.
base::Category StorageError::category() const {
  return reason_ == kReasonStorageChanged ? base::Category::kInvalidArgument
                                          : base::Category::kUnavailable;
}

base::Error NewStorageError(Plan plan, std::string reason,
                            std::string message) {
  return base::Error(std::make_shared<StorageError>(
      std::move(plan), std::move(reason), std::move(message)));
}

std::string_view ErrorCodeOf(std::string_view reason) {
  return reason == kReasonStorageChanged ? "conflict" : "partial";
}

// ---- bindings ----

void WriteJson(base::JsonWriter& w, const Binding& b) {
  // WriteUnlessSame compares bytes, so changing the order or names of these fields makes the next
  // Bind rewrite existing files.
  w.BeginObject();
  w.Field("schemaVersion", b.schema_version);
  w.Field("plan", b.plan);
  w.Field("basePath", b.base_path);
  w.Field("lockPath", b.lock_path);
  w.Field("expiresAt", b.expires_at);
  w.EndObject();
}

// The names must match those in WriteJson, or a binding written by Bind no longer reads back.
void ReadJson(base::JsonFields& f, Binding& b) {
  f.Field("schemaVersion", &b.schema_version);
  f.Field("plan", &b.plan);
  f.Field("basePath", &b.base_path);
  f.Field("lockPath", &b.lock_path);
  f.Field("expiresAt", &b.expires_at);
}

base::Result<std::string> StorageLocksDir() {
  base::Result<std::string> config = base::UserConfigDir();
  if (!config) return config;
  return base::PathJoin({*config, "vevezuza-cli", "storage-locks"});
}

// Bind builds the same path from StorageLocksDir and Key for the binding's lockPath; the two must
// stay in step.
base::Result<std::string> FilesystemLockPath(std::string_view identity) {
  base::Result<std::string> dir = StorageLocksDir();
  if (!dir) return dir;
  return base::PathJoin({*dir, Key(identity) + ".lock"});
}

base::Result<Binding> ReadBinding(const std::string& store_dir) {
  base::Result<std::string> dir = clistore::Canonical(store_dir);
  if (!dir) return base::Fail(dir.error());
  Binding b;
  // Zeroed over the default of 1, so a file without schemaVersion fails the version check below.
  b.schema_version = 0;
  if (base::Error err =
          ReadMetadata(base::PathJoin({*dir, kBindingFile}), &b)) {
    return base::Fail(err);
  }
  // Requiring plan.path to equal the directory being read rejects a binding file copied in from
  // another store.
  if (b.schema_version != 1 || b.plan.identity.empty() ||
      !b.base_path.starts_with("/") || !b.lock_path.starts_with("/") ||
      b.plan.path != *dir ||
      (b.plan.mode != kModePersistent && b.plan.mode != kModeTemporary)) {
    return base::Fail(kErrInvalidBinding);
  }
  return b;
}

base::Error CheckDestination(const Plan& plan, bool require_writable) {
  // A plan without an identity has nothing to compare with and passes.
  if (plan.identity.empty()) return {};
  // Using the nearest existing directory lets the check work before the store is created. If a
  // mount is gone, this finds a directory on the file system beneath it, whose identity differs.
  base::Result<std::string> dir = NearestDirectory(plan.path);
  bool ok = false;
  if (dir) {
    base::Result<FilesystemFacts> fs = Filesystem(*dir);
    ok = fs && fs->identity == plan.identity &&
         !(require_writable && fs->read_only);
  }
  if (ok) return {};
  return NewStorageError(plan, std::string(kReasonStorageChanged),
                         std::string(kDestinationMessage));
}

// A read-only file system passes here as long as its identity matches.
base::Error CheckIdentity(const Plan& plan) {
  return CheckDestination(plan, false);
}

base::Error Usage(const base::Context& ctx, const Plan& plan, uint64_t* bytes) {
  *bytes = 0;
  std::string base = StoreBaseOf(plan);
  if (base::Error err = DirUsage(ctx, base, kStoreMarker, bytes)) return err;
  if (base::Error err = DirUsage(ctx, base + "-docker", kStoreMarker, bytes)) {
    return err;
  }
  // Scratch data has its own marker; the two store directories share one.
  return DirUsage(ctx, base + "-scratch", kScratchMarker, bytes);
}

Plan Current(Plan plan) { return Current(base::Context(), std::move(plan)); }

Plan Current(const base::Context& ctx, Plan plan) {
  // Other refusals need a new decision, so they come back with their code and text unchanged.
  if (!plan.ready && !Recoverable(plan.reason_code)) return plan;
  if (plan.identity.empty()) return plan;
  // A zero reserve marks a plan refused before its budgets were computed; re-checking it could
  // declare it ready without them.
  if (plan.reason_code == kReasonStorageChanged && plan.reserve_bytes == 0) {
    return plan;
  }
  // Identity comes first, because the free space and usage read below mean nothing on a different
  // file system.
  if (base::Error err = CheckDestination(plan, false)) {
    Refuse(plan, kReasonStorageChanged, ErrorText(err));
    return plan;
  }
  Candidate c;
  if (base::Error err = Probe(plan.path, &c)) {
    Refuse(plan, kReasonStorageUnavailable, ErrorText(err));
    return plan;
  }
  plan.available_bytes = c.available_bytes;
  // A binding that cannot be read is no error here; the plan keeps the expiry it came with.
  if (base::Result<Binding> b = ReadBinding(plan.path)) {
    plan.expires_at = b->expires_at;
  }
  if (base::Result<Binding> b = ReadBinding(StoreBaseOf(plan) + "-docker")) {
    plan.docker_expires_at = b->expires_at;
  }
  PlanRequest req;
  req.path = plan.path;
  req.mode = plan.mode;
  req.reserve_bytes = plan.reserve_bytes;
  // Only memory-backed storage is judged by the memory left: the probe of
  // the control groups is not made for a disk.
  if (MemoryBacked(req.mode, c)) req.available_memory = MemoryAvailable();
  std::string code = Usable(false, req, c);
  if (!code.empty()) {
    Refuse(plan, code,
           UsabilityReason(code, plan.path, plan.available_bytes,
                           plan.reserve_bytes));
    return plan;
  }
  // The stores are walked just for plans with a budget, since measuring reads the whole tree.
  if (plan.max_store_bytes > 0) {
    uint64_t used = 0;
    if (base::Error err = Usage(ctx, plan, &used)) {
      Refuse(plan, kReasonUsageUnavailable, ErrorText(err));
      return plan;
    }
    plan.used_store_bytes = used;
    // Usage exactly equal to the budget is still accepted.
    if (used > plan.max_store_bytes) {
      Refuse(plan, kReasonBudgetExceeded,
             "capacity metadata uses " + std::to_string(used) +
                 " bytes, above its " + std::to_string(plan.max_store_bytes) +
                 " byte budget; previous snapshots are preserved");
      return plan;
    }
  }
  // A plan that was refused and now passes gets the bound-location reason; one that was ready
  // keeps its own.
  if (!plan.ready && Recoverable(plan.reason_code)) {
    plan.reason_code = std::string(kReasonBoundLocation);
    plan.reason = std::string(kBoundAgainText);
  }
  plan.ready = true;
  return plan;
}

base::Error Require(const Plan& plan) { return Require(base::Context(), plan); }

base::Error Require(const base::Context& ctx, const Plan& plan) {
  Plan now = Current(ctx, plan);
  // Current accepts a read-only file system, so writability is checked separately here.
  if (now.ready) return CheckDestination(now, true);
  // Copied before now is moved from, because both strings live inside it.
  std::string reason = now.reason_code;
  std::string message = now.reason;
  return NewStorageError(std::move(now), std::move(reason), std::move(message));
}

base::Error Bind(const std::string& store_dir, const Plan& plan) {
  return Bind(base::Context(), store_dir, plan);
}

base::Error Bind(const base::Context& ctx, const std::string& store_dir,
                 const Plan& plan) {
  // Runs before the lock is taken, so a refused plan creates no lock file in the store.
  if (base::Error err = Require(ctx, plan)) return err;
  base::Result<std::string> dir = clistore::Canonical(store_dir);
  if (!dir) return dir.error();
  // The exclusive lock covers reading the old binding, comparing it and writing the new one, so
  // two concurrent calls cannot both act on the same old state.
  base::Result<clistore::Lock> lock =
      clistore::Acquire(ctx, base::PathJoin({*dir, kBindingLock}),
                        /*shared=*/false, /*create=*/true, /*wait=*/true,
                        std::chrono::nanoseconds(0));
  if (!lock) return lock.error();
  std::string binding_path = base::PathJoin({*dir, kBindingFile});
  Binding existing;
  existing.schema_version = 0;
  bool have_existing = false;
  if (base::Error err = ReadMetadata(binding_path, &existing)) {
    // Only a missing file means unbound. Unreadable or malformed metadata stops the bind instead
    // of being overwritten.
    if (!base::IsNotExist(err)) return err;
  } else {
    have_existing = true;
    if (existing.schema_version != 1 ||
        existing.plan.identity != plan.identity ||
        existing.plan.mode != plan.mode) {
      return NewStorageError(
          plan, std::string(kReasonStorageChanged),
          "existing storage is bound to another filesystem or lifetime mode; "
          "select a separate store");
    }
  }
  base::Result<std::string> locks = StorageLocksDir();
  if (!locks) return locks.error();
  if (base::Error err = base::MkdirAll(*locks, 0700)) return err;
  Binding b;
  b.plan = plan;
  // Recovery and candidates describe how the plan was chosen, so they are left out of the stored
  // binding.
  b.plan.recovery.reset();
  b.plan.path = *dir;
  b.plan.store_base = plan.path;
  b.plan.candidates.reset();
  b.base_path = plan.path;
  b.lock_path = base::PathJoin({*locks, Key(plan.identity) + ".lock"});
  if (plan.lifetime_seconds > 0) {
    // An expiry that has passed is not kept: a fresh build must not read as
    // expired at once.
    base::Time now = base::Time::NowUTC();
    // With a lifetime of 3600 s, a store bound at 12:00 and bound again at 12:30 still expires at
    // 13:00; bound again at 13:05, it expires at 14:05.
    if (have_existing && !existing.expires_at.IsZero() &&
        existing.expires_at.After(now)) {
      b.expires_at = existing.expires_at;
    } else {
      b.expires_at = now.Add(std::chrono::seconds(plan.lifetime_seconds));
    }
  }
  if (base::Error err = WriteUnlessSame(binding_path, b)) return err;
  // A temporary location is not recorded, so later default requests do not follow it. This write
  // comes after the binding; if it fails, the same plan can be bound again, as identity and mode
  // still match.
  if (!plan.binding_file.empty() && plan.mode != kModeTemporary) {
    if (base::Error err =
            base::MkdirAll(base::PathDir(plan.binding_file), 0700)) {
      return err;
    }
    Location loc;
    loc.default_path = plan.default_path;
    loc.path = plan.path;
    loc.identity = plan.identity;
    if (base::Error err = WriteUnlessSame(plan.binding_file, loc)) {
      return err;
    }
  }
  return lock->Close();
}

base::Error RenewTemporary(const std::string& store_dir) {
  base::Result<Binding> b = ReadBinding(store_dir);
  if (!b) return b.error();
  if (b->plan.mode != kModeTemporary) return {};
  if (base::Error err = CheckDestination(b->plan, false)) return err;
  // Unlike Bind, this replaces an expiry that is still in the future.
  b->expires_at =
      base::Time::NowUTC().Add(std::chrono::seconds(b->plan.lifetime_seconds));
  return clistore::AtomicJSON(base::PathJoin({b->plan.path, kBindingFile}), *b);
}

Plan Observe(const base::Context& ctx, const std::string& config_path,
             bool list_all, PlanRequest request) {
  if (request.source.empty()) request.source = "default";
  if (request.mode.empty()) request.mode = std::string(kModePersistent);
  // Kept because request.path may be replaced below by the recorded location and its canonical
  // form.
  const std::string given_path = request.path;
  bool temporary = request.mode == kModeTemporary;
  bool is_default = request.source == "default";
  // Computed before the path is rewritten, since the file name can depend on the path as given.
  std::string location_file =
      LocationFile(config_path, request.source, request.path);

  if (!temporary && !config_path.empty()) {
    Location loc;
    loc.schema_version = 0;
    base::Error err = ReadMetadata(location_file, &loc);
    bool missing = err && base::IsNotExist(err);
    if (!missing) {
      // An invalid record ends here, before probing; going on could silently choose a different
      // place than the one recorded.
      if (err || loc.schema_version != 1 || !loc.path.starts_with("/") ||
          loc.identity.empty()) {
        Plan p;
        p.path = request.path;
        p.mode = request.mode;
        p.source = request.source;
        p.default_path = given_path;
        p.config_path = config_path;
        Refuse(p, kReasonBindingInvalid, ReasonText(kReasonBindingInvalid));
        return p;
      }
      // A default request moves to the recorded path. An explicit one keeps its path but still
      // takes the identity, so a changed file system is noticed.
      if (is_default) request.path = loc.path;
      request.identity = loc.identity;
    }
  }

  if (base::Result<std::string> c = clistore::Canonical(request.path)) {
    request.path = *c;
  }
  request.existing =
      Existing(request.path) || Existing(request.path + "-docker");

  std::vector<Candidate> candidates;
  Candidate requested;
  if (base::Error err = Probe(request.path, &requested)) {
    // A failed probe stays in the list as a rejected candidate, so its error reaches the plan.
    requested = Candidate{};
    requested.path = request.path;
    requested.rejected_reason = err.Message();
  }
  candidates.push_back(requested);

  if (!ctx.Done()) {
    bool want_data = list_all || temporary;
    // Unasked, data disks are considered just for a default location with no existing data and no
    // recorded identity, so an established store is not moved.
    if (!want_data && is_default && !request.existing &&
        request.identity.empty()) {
      bool small_system =
          requested.system && requested.total_bytes <= kSmallStorageLimit;
      want_data = small_system || !Usable(true, request, requested).empty();
    }
    if (want_data) {
      for (Candidate& c : DataCandidates(ctx)) candidates.push_back(c);
    }
    if (temporary && is_default) {
      const char* tmpdir = std::getenv("TMPDIR");
      // An empty TMPDIR counts as unset.
      std::string tmp = tmpdir != nullptr && *tmpdir != '\0' ? tmpdir : "/tmp";
      std::string path =
          base::PathJoin({tmp, "tessarine-" + UidText(), "snapshots"});
      Candidate t;
      if (base::Error err = Probe(path, &t)) {
        t = Candidate{};
        t.path = path;
        t.rejected_reason = err.Message();
      }
      t.temporary = true;
      candidates.push_back(std::move(t));
      // Existing data and identity belong to the requested store and must not tie the temporary
      // choice to it.
      request.existing = false;
      request.identity.clear();
    }
  }

  request.available_memory = MemoryAvailable();
  Plan plan = Resolve(candidates, request);

  if (plan.ready) {
    // Both directories are checked because each can hold a binding; a missing one is no conflict.
    for (const std::string& dir : {plan.path, plan.path + "-docker"}) {
      base::Result<Binding> b = ReadBinding(dir);
      if (!b) {
        if (base::IsNotExist(b.error())) continue;
        Refuse(plan, kReasonBindingInvalid, b.error().Message());
        break;
      }
      if (b->plan.identity != plan.identity || b->plan.mode != plan.mode) {
        Refuse(plan, kReasonLifetimeConflict,
               ReasonText(kReasonLifetimeConflict));
        break;
      }
    }
  }
  plan.default_path = given_path;
  plan.config_path = config_path;
  // Resolution has not measured the stores, so a plan with a budget goes through Current for that.
  if (plan.ready && plan.max_store_bytes > 0) plan = Current(ctx, plan);
  if (!config_path.empty() && !temporary) plan.binding_file = location_file;
  // Last, so that cancellation replaces whatever result an interrupted probe or walk produced.
  if (ctx.Done()) {
    Refuse(plan, kReasonCanceled, ctx.Err().Message());
  }
  return plan;
}

}  // namespace zodoriduvi::storageplan
