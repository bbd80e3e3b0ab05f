/*
 * Wraps a scan's options with a storage check and, on storage with a byte budget, an exclusive
 * lock held until the scan's release runs. Guard reads the binding kept with the store and Scratch
 * builds one in memory; both hand it to GuardBinding, which locks, adjusts the limits, installs
 * StorageCheck and runs it once. Later checks share one GuardState with that first run. Scratch
 * then makes a working directory under a second lock, and its cleanup deletes the directory before
 * releasing the guard. Advice stands apart: it turns arguments and a plan into a follow-up
 * request.
 */
#include "zodoriduvi/storageplan/guard.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <memory>
#include <optional>

#include "base/files.h"
#include "base/gofmt.h"
#include "base/json_writer.h"
#include "base/oserror.h"
#include "base/paths.h"
#include "zodoriduvi/clistore/routines.h"

namespace zodoriduvi::storageplan {

namespace {

struct ScratchMarker {
  std::string identity;
  int64_t schema_version = 1;
};
// The Scratch test compares the marker file byte for byte, so a changed field name or order shows
// up there.
void WriteJson(base::JsonWriter& w, const ScratchMarker& m) {
  w.BeginObject();
  w.Field("filesystemIdentity", m.identity);
  w.Field("schemaVersion", m.schema_version);
  w.EndObject();
}

// What the storage check of one guarded scan shares with its guard.
struct GuardState {
  base::Context ctx;
  Plan plan;  // the guard's private copy; scan_started once running
  std::string base_path;
  // The caller's own storage check, which may be empty; StorageCheck calls it between the
  // destination check and the budgeted part.
  std::function<base::Error(bool)> earlier;
  // When the destination check and the budgeted part last ran; empty
  // before their first run.
  std::optional<std::chrono::steady_clock::time_point> destination_checked;
  std::optional<std::chrono::steady_clock::time_point> budget_checked;
};

// Whether a periodic run of a part last run at `last` may be skipped.
bool Recent(const std::optional<std::chrono::steady_clock::time_point>& last,
            std::chrono::steady_clock::time_point now) {
  // An empty time is never recent, so a first run cannot be skipped. The bound is strict: with the
  // 100 ms interval, a run at 0 ms lets a call at 99 ms skip and makes one at 100 ms run again.
  return last && now - *last < kBudgetCheckInterval;
}

bool Budgeted(const Plan& p) { return p.max_store_bytes > 0; }

base::Error StorageCheck(GuardState& s, bool forced) {
  // A walk checks about five times per directory. The destination check
  // resolves the store path component by component and the budgeted part
  // probes the mount table and memory and walks the store, so between
  // forced checks each runs at most once per interval; every run decides
  // as before, on the storage as it is then.
  const auto now = std::chrono::steady_clock::now();
  // The time is stored after the check passes, so a destination that failed is looked at again by
  // the next call, even a periodic one.
  if (forced || !Recent(s.destination_checked, now)) {
    if (base::Error err = CheckDestination(s.plan, true)) return err;
    s.destination_checked = now;
  }
  // The caller's check is not throttled here: it runs on periodic calls too and gets the forced
  // flag to decide for itself.
  if (s.earlier) {
    if (base::Error err = s.earlier(forced)) return err;
  }
  if (!Budgeted(s.plan)) return {};
  if (!forced && Recent(s.budget_checked, now)) return {};
  // The stamp is the time read on entry, so the interval counts from the start of a run: after a
  // store walk of 60 ms, periodic calls skip for about 40 ms more.
  s.budget_checked = now;
  Candidate c;
  if (base::Error err = Probe(s.plan.path, &c)) return err;
  // Data on non-persistent storage takes memory as it grows, so low available memory stops the
  // scan even while the store is under its budget.
  if (!c.persistent && MemoryAvailable() < kMemoryForTemporary) {
    return scancontrol::NewStopError(
        "memory_budget_exceeded",
        "available memory fell below temporary-storage safety headroom");
  }
  // Usage is measured from base_path, with store_base cleared on a copy, so the shared plan keeps
  // its own path for the destination check and for errors.
  Plan base = s.plan;
  base.path = s.base_path;
  base.store_base.clear();
  uint64_t used = 0;
  if (base::Error err = Usage(s.ctx, base, &used)) return err;
  // Usage equal to the budget still passes: with a budget of 1048576 bytes, 1048577 is the first
  // total that stops the scan.
  if (used > s.plan.max_store_bytes) {
    return scancontrol::NewStopError(
        "storage_budget_exceeded",
        "capacity storage uses " + std::to_string(used) + " bytes, above its " +
            std::to_string(s.plan.max_store_bytes) +
            " byte budget; previous snapshots are preserved");
  }
  return {};
}

// The guard of a binding: destination check, the per-file-system lock on
// budgeted storage, adjusted options and a first storage check.
base::Result<Guarded> GuardBinding(const base::Context& ctx, const Binding& b,
                                   scancontrol::Options options) {
  if (b.schema_version != 1 || b.plan.identity.empty() ||
      !b.lock_path.starts_with("/")) {
    return base::Fail(kErrInvalidStorageBinding);
  }
  // Checked before the lock, so that storage already gone fails at once instead of after a wait.
  // The first StorageCheck below repeats it, because the storage may change while this call waits.
  if (base::Error err = CheckDestination(b.plan, true)) {
    return base::Fail(err);
  }
  auto lock = std::make_shared<clistore::Lock>();
  if (Budgeted(b.plan)) {
    // The exclusive lock makes a second guarded scan with the same lock path wait here until the
    // first one is released or ctx ends, in which case the error goes back to the caller.
    base::Result<clistore::Lock> l =
        clistore::Acquire(ctx, b.lock_path, /*shared=*/false, /*create=*/true,
                          /*wait=*/true, std::chrono::nanoseconds(0));
    if (!l) return base::Fail(l.error());
    *lock = std::move(*l);
  }
  // Copies of release share one lock through the pointer. Without a budget nothing was acquired,
  // and the close result is ignored either way.
  std::function<void()> release = [lock] { base::IgnoreError(lock->Close()); };
  auto state = std::make_shared<GuardState>();
  state->ctx = ctx;
  state->plan = b.plan;
  state->base_path = b.base_path;
  // Saved before storage_check is replaced below; taken afterwards, it would be the new check,
  // which would then call itself without end.
  state->earlier = options.storage_check;
  // Zero means the caller set no limit, so the plan's reserve fills in. A caller's own value stays
  // even when smaller: 7 remains 7 beside a reserve of 4096.
  if (options.min_free_bytes == 0) {
    options.min_free_bytes = b.plan.reserve_bytes;
  }
  // The plan can tighten the caller's limit but not raise it. With a plan limit of 1000, an unset
  // 0 and a 5000 both become 1000, while 10 stays 10.
  if (b.plan.max_write_bytes != 0 &&
      (options.max_temporary_bytes == 0 ||
       options.max_temporary_bytes > b.plan.max_write_bytes)) {
    options.max_temporary_bytes = b.plan.max_write_bytes;
  }
  options.storage_check = [state](bool forced) {
    return StorageCheck(*state, forced);
  };
  // A forced run also sets the times that throttle later periodic checks. On failure the lock must
  // be freed here, as the caller gets no release to call.
  if (base::Error err = StorageCheck(*state, true)) {
    release();
    return base::Fail(err);
  }
  // Set after the first check, so that plans carried by later errors show that the scan was
  // already running.
  state->plan.scan_started = true;
  return Guarded{std::move(options), std::move(release)};
}

base::Error NotOwned(const Plan& plan, const base::Error& err) {
  return NewStorageError(plan, std::string(kReasonStorageChanged),
                         err.Message());
}

// The scratch root must be this user's own directory, never one that
// another local user made first.
base::Error CheckOwnedRoot(const std::string& root) {
  struct stat st;
  // lstat looks at the path itself, so a symlink fails the directory test below instead of being
  // judged by its target. A missing root passes, since Scratch creates it later.
  if (::lstat(root.c_str(), &st) != 0) {
    if (errno == ENOENT) return {};
    return base::NewPathError("lstat", root, errno);
  }
  // The mask 022 covers the write bits of group and others: mode 0755 passes, 0775 is refused.
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() ||
      (st.st_mode & 022) != 0) {
    return base::NewError("storage path " + base::Quote(root) +
                              " is not a private directory of this user",
                          base::Category::kInvalidArgument);
  }
  return {};
}

// Keyed by the plan's path, whereas the guard lock is keyed by the file system identity: this one
// orders the creation and removal of a single scratch root.
std::string ScratchLockPath(const std::string& locks, const Plan& plan) {
  return base::PathJoin({locks, Key(plan.path) + "-scratch.lock"});
}

}  // namespace

base::Result<Guarded> Guard(const base::Context& ctx,
                            const std::string& store_dir,
                            scancontrol::Options options) {
  base::Result<Binding> b = ReadBinding(store_dir);
  if (!b) {
    // A missing binding means an unguarded store. Other read errors fail the call, so a damaged
    // binding cannot quietly turn the guard off.
    if (base::IsNotExist(b.error())) {
      return Guarded{std::move(options), [] {}};
    }
    return base::Fail(b.error());
  }
  return GuardBinding(ctx, *b, std::move(options));
}

base::Result<ScratchSpace> Scratch(const base::Context& ctx, const Plan& plan,
                                   scancontrol::Options options) {
  if (base::Error err = Require(ctx, plan)) return base::Fail(err);
  base::Result<std::string> locks = StorageLocksDir();
  if (!locks) return base::Fail(locks.error());
  if (base::Error err = base::MkdirAll(*locks, 0700)) return base::Fail(err);
  Binding b;
  b.plan = plan;
  b.base_path = plan.path;
  b.lock_path = base::PathJoin({*locks, Key(plan.identity) + ".lock"});
  // The working directory belongs to the one scan that uses it, whose
  // writers count what they write there on this meter.
  if (!options.written) {
    options.written = std::make_shared<scancontrol::WriteMeter>();
  }
  base::Result<Guarded> guarded = GuardBinding(ctx, b, std::move(options));
  if (!guarded) return base::Fail(guarded.error());
  // Frees the guard on each error return below, until Dismiss hands that duty to the cleanup
  // function.
  base::ScopeExit release_guard([&] { guarded->release(); });

  std::string lock_path = ScratchLockPath(*locks, plan);
  // Held until the working directory exists. Otherwise another scan's cleanup could find the root
  // holding just its marker and remove it before the directory is made.
  base::Result<clistore::Lock> lock = clistore::Acquire(
      ctx, lock_path, false, true, true, std::chrono::nanoseconds(0));
  if (!lock) return base::Fail(lock.error());

  std::string root = plan.path + std::string(kScratchSuffix);
  struct stat st;
  if (::lstat(root.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
    return base::Fail(NewStorageError(
        plan, std::string(kReasonStorageChanged),
        "owned scratch root is a symlink; choose another temporary location"));
  }
  Plan at_root = plan;
  at_root.path = root;
  if (base::Error err = CheckDestination(at_root, true)) {
    return base::Fail(err);
  }
  if (base::Error err = CheckOwnedRoot(root)) {
    return base::Fail(NotOwned(plan, err));
  }
  if (base::Error err = PrivateDir(root)) {
    if (base::IsNotExist(err) || base::CategoryOf(err) == base::Category::kIO) {
      return base::Fail(err);
    }
    return base::Fail(NotOwned(plan, err));
  }
  // Repeated because the first call accepts a missing root; a directory that appeared since then
  // is judged here.
  if (base::Error err = CheckOwnedRoot(root)) {
    return base::Fail(NotOwned(plan, err));
  }
  std::string marker = base::PathJoin({root, kScratchMarker});
  if (::lstat(marker.c_str(), &st) != 0) {
    if (errno != ENOENT) {
      return base::Fail(base::NewPathError("lstat", marker, errno));
    }
    // Without a marker, just an empty root is adopted, so a directory with someone's files is
    // never taken over and later cleaned up.
    base::Result<std::vector<base::DirEntry>> entries = base::ReadDir(root);
    if (!entries) return base::Fail(entries.error());
    if (!entries->empty()) return base::Fail(clistore::kErrNotStore);
    ScratchMarker m;
    m.identity = plan.identity;
    if (base::Error err = clistore::AtomicJSON(marker, m)) {
      return base::Fail(err);
    }
  }
  base::Result<std::string> work = base::MkdirTemp(root, "scan-*");
  if (!work) return base::Fail(work.error());
  base::Result<std::string> dir = clistore::Canonical(*work);
  if (!dir) return base::Fail(dir.error());
  // The root now holds the marker and this directory, so another scan's cleanup no longer finds
  // the marker alone and leaves the root in place.
  if (base::Error err = lock->Close()) return base::Fail(err);

  release_guard.Dismiss();
  std::function<void()> release = guarded->release;
  std::string work_dir = *dir;
  Plan kept = plan;
  // Captures by value, since the function outlives this call and its arguments.
  std::function<void()> cleanup = [kept, work_dir, root, lock_path, release] {
    // If the storage was unmounted or replaced, the same path may now name other data, so nothing
    // is deleted and just the guard is released.
    if (!CheckDestination(kept, false)) {
      base::IgnoreError(clistore::RemoveTree(work_dir));
      base::Result<clistore::Lock> l =
          clistore::Acquire(base::Context(), lock_path, false, true, true,
                            std::chrono::nanoseconds(0));
      if (l) {
        base::Result<std::vector<base::DirEntry>> entries = base::ReadDir(root);
        if (entries && entries->size() == 1 &&
            (*entries)[0].name == kScratchMarker) {
          std::string marker = base::PathJoin({root, kScratchMarker});
          // rmdir refuses a directory that is not empty, so an entry added after the listing keeps
          // the root alive.
          if (::unlink(marker.c_str()) == 0) ::rmdir(root.c_str());
        }
        base::IgnoreError(l->Close());
      }
    }
    release();
  };
  return ScratchSpace{work_dir, std::move(cleanup),
                      std::move(guarded->options)};
}

internal::command::Recovery Advice(const std::vector<std::string>& args,
                                   const Plan& plan) {
  static constexpr std::string_view kOptions[] = {
      "--config", "--snapshot-store", "--storage-mode", "--min-free-space"};
  // The indexes follow kOptions: 0 is the config, 1 the store, 2 the mode and 3 the free space.
  // present tells an option given with an empty value from one not given.
  std::string scanned[4];
  bool present[4] = {false, false, false, false};
  for (size_t i = 0; i < args.size(); ++i) {
    std::string_view a = args[i];
    for (size_t k = 0; k < 4; ++k) {
      std::string_view name = kOptions[k];
      if (a == name) {
        present[k] = true;
        if (i + 1 < args.size()) {
          scanned[k] = args[i + 1];
          // Skips the value just taken, so it is not read as an option itself. Later occurrences
          // overwrite earlier ones.
          ++i;
        } else {
          scanned[k].clear();
        }
        break;
      }
      // The sign must follow the name directly: "--min-free-space=1G" has it at index 16 and
      // yields "1G", while a longer option that merely starts with the same name does not match.
      if (a.size() > name.size() && a.starts_with(name) &&
          a[name.size()] == '=') {
        present[k] = true;
        scanned[k] = std::string(a.substr(name.size() + 1));
        break;
      }
    }
  }
  std::vector<std::string> argv = {"storage", "plan"};
  auto add = [&](std::string_view opt, const std::string& v) {
    if (v.empty()) return;
    argv.emplace_back(opt);
    argv.push_back(v);
  };
  add("--config", !plan.config_path.empty() ? plan.config_path : scanned[0]);
  // The plan's base directory wins over its path, and both win over the value from the arguments.
  add("--snapshot-store", !plan.store_base.empty() ? plan.store_base
                          : !plan.path.empty()     ? plan.path
                                                   : scanned[1]);
  add("--storage-mode", !plan.mode.empty() ? plan.mode : scanned[2]);
  if (plan.reserve_bytes != 0) {
    argv.emplace_back("--min-free-space");
    // A reserve from the plan is written in plain bytes; a value from the arguments is passed on
    // as typed, even when empty, so it bypasses add.
    argv.push_back(std::to_string(plan.reserve_bytes));
  } else if (present[3]) {
    argv.emplace_back("--min-free-space");
    argv.push_back(scanned[3]);
  }
  argv.emplace_back("--json");

  internal::command::AgentRequest request;
  request.schema_version = 1;
  request.argv = std::move(argv);
  request.effects = {{"writesSnapshot", false},
                     {"writesIndex", false},
                     {"writesConfig", false},
                     {"writesSourceFiles", false},
                     {"scansSource", false}};
  internal::command::Recovery r;
  r.action = "inspect_storage_plan_and_verify_intent_before_retry";
  r.auto_retry = false;
  r.requires_intent_verification = true;
  r.next_actions.push_back(std::move(request));
  return r;
}

}  // namespace zodoriduvi::storageplan
