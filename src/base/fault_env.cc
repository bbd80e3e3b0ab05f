/*
 * Wraps another Env and makes chosen steps fail, vanish or crash, then imitates a power cut on the
 * wrapped files. Changing calls go through Step(), which counts them and applies the injected
 * rules, before they reach the wrapped env. Along the way files_ records how many bytes of each
 * file are synced, and pending_ records directory changes whose directory has not been synced.
 * PowerCut() undoes the pending changes, cuts files to their synced size and makes older handles
 * stale. One mutex, mu_, guards all of this and is shared with the open files.
 */
#include "base/fault_env.h"

#include <algorithm>
#include <set>

#include "base/oserror.h"
#include "base/paths.h"

namespace base {

// A file of a FaultEnv: every step goes through the env's rules; the data
// goes to the wrapped env's file at explicit offsets, so a dropped write
// leaves a hole where its bytes should be.
class FaultWritableFile final : public WritableFile {
 public:
  // `state` is the same object that files_ holds, so a sync through this handle still counts after
  // the file is renamed or linked.
  FaultWritableFile(FaultEnv* env, std::unique_ptr<WritableFile> base,
                    std::shared_ptr<FaultEnv::FileState> state, uint64_t epoch)
      : WritableFile(base->path()),
        env_(env),
        base_(std::move(base)),
        state_(std::move(state)),
        epoch_(epoch) {}

 protected:
  Error DoAppend(std::string_view data) override {
    // Takes no lock here, because DoWriteAt() locks env_->mu_ itself and a std::mutex must not be
    // locked twice by one thread.
    if (Error e = DoWriteAt(data, pos_)) return e;
    // Moves on after a dropped write too. If 4 bytes at offset 0 are dropped, the next append
    // lands at 4 and bytes 0 to 3 stay unwritten.
    pos_ += data.size();
    return {};
  }
  Error DoWriteAt(std::string_view data, uint64_t offset) override {
    std::lock_guard<std::mutex> l(env_->mu_);
    bool drop = false;
    if (Error e = Gate(FaultOp::kWrite, "write", &drop)) return e;
    if (drop) return {};
    return base_->WriteAt(data, offset);
  }
  Error DoSeek(uint64_t offset) override {
    // Moves only the local position, so it is not a step: nothing is counted and no rule fires.
    pos_ = offset;
    return {};
  }
  Result<uint64_t> DoSize() override {
    std::lock_guard<std::mutex> l(env_->mu_);
    // Stale() rather than Gate(): asking for the size must not use up a fault rule.
    if (Error e = Stale("stat")) return Fail(e);
    return base_->Size();
  }
  Error DoSync() override {
    std::lock_guard<std::mutex> l(env_->mu_);
    bool drop = false;
    if (Error e = Gate(FaultOp::kSync, "sync", &drop)) return e;
    // A dropped sync reports success but leaves `synced` alone, so a later PowerCut() still cuts
    // the data.
    if (drop) return {};
    if (Error e = base_->Sync()) return e;
    Result<uint64_t> size = base_->Size();
    if (!size) return size.error();
    // Read under the same lock as the sync, so no write through this env can slip in between and
    // be counted as durable.
    state_->synced = *size;
    return {};
  }
  Error DoClose() override {
    std::lock_guard<std::mutex> l(env_->mu_);
    bool drop = false;
    Error e = Gate(FaultOp::kClose, "close", &drop);
    // A close cannot be silently skipped, so a drop is reported as a refusal.
    if (drop) e = env_->Refused("close", path());
    // The wrapped file is closed whatever the rules say, even for a stale handle. The injected
    // error takes precedence over the real one.
    Error close_err = base_->Close();
    return e ? e : close_err;
  }

 private:
  // REQUIRES: env_->mu_ held.
  Error Stale(const char* verb) const {
    // A file opened at epoch 0 is refused once a power cut has made the epoch 1, just as a
    // descriptor does not survive a reboot.
    if (epoch_ != env_->epoch_ || env_->crashed_) {
      return env_->Refused(verb, path());
    }
    return {};
  }
  Error Gate(FaultOp op, const char* verb, bool* drop) {
    // Checked first, so calls on a stale handle are neither counted nor able to trigger a rule.
    if (Error e = Stale(verb)) return e;
    return env_->Step(op, verb, path(), drop);
  }

  // Not owned: the env must outlive its files.
  FaultEnv* const env_;
  std::unique_ptr<WritableFile> base_;
  std::shared_ptr<FaultEnv::FileState> state_;
  const uint64_t epoch_;  // the env's power-cut count when opened
  uint64_t pos_ = 0;      // where the next Append lands
};

void FaultEnv::InjectFault(FaultOp op, int n, FaultAction action) {
  std::lock_guard<std::mutex> l(mu_);
  // Replaces an earlier rule for the same op. The count starts now: n = 1 hits the next such step,
  // and n = 0 never fires.
  rules_[static_cast<int>(op)] = Rule{n, action};
}

int64_t FaultEnv::OpCount(FaultOp op) const {
  std::lock_guard<std::mutex> l(mu_);
  return counts_[static_cast<int>(op)];
}

bool FaultEnv::crashed() const {
  std::lock_guard<std::mutex> l(mu_);
  return crashed_;
}

Error FaultEnv::Refused(const char* verb, const std::string& path) const {
  return NewPathError(verb, path, kErrInjected);
}

// Requires mu_ held. An error means the step is refused; nil with *drop set means the caller skips
// the work, and nil alone means it goes ahead.
Error FaultEnv::Step(FaultOp op, const char* verb, const std::string& path,
                     bool* drop) {
  // Comes before the counters: steps after a crash are not counted.
  if (crashed_) return Refused(verb, path);
  ++counts_[static_cast<int>(op)];
  ++counts_[static_cast<int>(FaultOp::kAny)];
  std::optional<FaultAction> fire;
  for (FaultOp kind : {op, FaultOp::kAny}) {
    Rule& r = rules_[static_cast<int>(kind)];
    // A rule fires once, when its count reaches zero: n = 3 lets two steps pass and hits the
    // third. Both rules count down on the same step, and if both fire, the kAny action wins
    // because it is looked at last.
    if (r.remaining > 0 && --r.remaining == 0) fire = r.action;
  }
  if (!fire) return {};
  switch (*fire) {
    case FaultAction::kDrop:
      *drop = true;
      return {};
    case FaultAction::kCrash:
      // Stays set until PowerCut(), so everything that checks it is refused from here on.
      crashed_ = true;
      return Refused(verb, path);
    case FaultAction::kFail:
      return Refused(verb, path);
  }
  return {};
}

Result<std::unique_ptr<WritableFile>> FaultEnv::Open(const std::string& path,
                                                     uint32_t perm,
                                                     bool exclusive) {
  std::lock_guard<std::mutex> l(mu_);
  bool drop = false;
  if (Error e = Step(FaultOp::kCreate, "open", path, &drop)) return Fail(e);
  // There is no file to hand out for a dropped open, so it fails instead.
  if (drop) return Fail(Refused("open", path));
  const std::string p = PathClean(path);
  // Must be asked before the open, which creates the file.
  const bool existed = static_cast<bool>(target_->Stat(path));
  Result<std::unique_ptr<WritableFile>> f =
      exclusive ? target_->NewExclusiveFile(path, perm)
                : target_->NewWritableFile(path, perm);
  if (!f) return f;
  std::shared_ptr<FileState>& state = files_[p];
  // A known path keeps its state object, so other names linked to it see the reset as well.
  if (!state) state = std::make_shared<FileState>();
  state->synced = 0;  // created or truncated: nothing of it is durable yet
  // Only a new name needs undoing. An existing file that was truncated keeps its name and is
  // handled by the synced size of 0.
  if (!existed) pending_.push_back(Undo{Undo::kCreated, PathDir(p), p, {}});
  return std::unique_ptr<WritableFile>(
      std::make_unique<FaultWritableFile>(this, std::move(*f), state, epoch_));
}

Result<std::unique_ptr<WritableFile>> FaultEnv::NewWritableFile(
    const std::string& path, uint32_t perm) {
  return Open(path, perm, false);
}

Result<std::unique_ptr<WritableFile>> FaultEnv::NewExclusiveFile(
    const std::string& path, uint32_t perm) {
  return Open(path, perm, true);
}

Result<std::unique_ptr<RandomAccessFile>> FaultEnv::NewRandomAccessFile(
    const std::string& path) {
  std::lock_guard<std::mutex> l(mu_);
  // Reads are not steps; they fail only after a crash.
  if (crashed_) return Fail(Refused("open", path));
  return target_->NewRandomAccessFile(path);
}

// Keeps what a rename or remove is about to destroy, so it must run before the wrapped call. If
// the path is no regular file or cannot be read, u->saved stays empty and Restore() does nothing.
void FaultEnv::Save(const std::string& path, Undo* u) {
  Result<FileStat> st = target_->Stat(path);
  if (!st || !st->IsRegular()) return;
  Result<std::string> data = ReadFile(*target_, path);
  if (!data) return;
  u->saved = std::move(*data);
  u->saved_perm = st->mode & kModePerm;
  // A file never opened for writing through this env has no state; its whole content then counts
  // as durable.
  if (auto it = files_.find(PathClean(path)); it != files_.end()) {
    u->saved_state = it->second;
  }
}

Error FaultEnv::Move(const std::string& from, const std::string& to,
                     bool replace) {
  std::lock_guard<std::mutex> l(mu_);
  bool drop = false;
  if (Error e = Step(FaultOp::kRename, "rename", from, &drop)) return e;
  if (drop) return {};
  const std::string f = PathClean(from), t = PathClean(to);
  // Filed under the destination's directory: that is the one to sync to make the rename durable.
  Undo u{Undo::kRenamed, PathDir(t), f, t};
  if (replace) Save(to, &u);
  Error err =
      replace ? target_->Rename(from, to) : target_->RenameNoReplace(from, to);
  // A failed move leaves files_ and pending_ as they were.
  if (err) return err;
  std::shared_ptr<FileState> moved;
  if (auto it = files_.find(f); it != files_.end()) {
    moved = std::move(it->second);
    files_.erase(it);
  }
  if (moved) {
    files_[t] = std::move(moved);
  } else {
    // The source was untracked, so the state of the file it replaced must go; otherwise PowerCut()
    // would cut the new file to the old one's synced size.
    files_.erase(t);
  }
  pending_.push_back(std::move(u));
  return {};
}

Error FaultEnv::Rename(const std::string& from, const std::string& to) {
  return Move(from, to, true);
}

Error FaultEnv::RenameNoReplace(const std::string& from,
                                const std::string& to) {
  return Move(from, to, false);
}

Error FaultEnv::Link(const std::string& from, const std::string& to) {
  std::lock_guard<std::mutex> l(mu_);
  bool drop = false;
  if (Error e = Step(FaultOp::kLink, "link", from, &drop)) return e;
  if (drop) return {};
  if (Error e = target_->Link(from, to)) return e;
  const std::string f = PathClean(from), t = PathClean(to);
  // Both names share one state, so a sync through either counts for both.
  if (auto it = files_.find(f); it != files_.end()) files_[t] = it->second;
  pending_.push_back(Undo{Undo::kLinked, PathDir(t), t, {}});
  return {};
}

Error FaultEnv::Remove(const std::string& path) {
  std::lock_guard<std::mutex> l(mu_);
  bool drop = false;
  if (Error e = Step(FaultOp::kRemove, "remove", path, &drop)) return e;
  if (drop) return {};
  const std::string p = PathClean(path);
  Undo u{Undo::kRemoved, PathDir(p), p, {}};
  // Before the removal, while the content can still be read.
  Save(path, &u);
  if (Error e = target_->Remove(path)) return e;
  files_.erase(p);
  pending_.push_back(std::move(u));
  return {};
}

Error FaultEnv::Mkdir(const std::string& path, uint32_t perm) {
  std::lock_guard<std::mutex> l(mu_);
  bool drop = false;
  if (Error e = Step(FaultOp::kMkdir, "mkdir", path, &drop)) return e;
  if (drop) return {};
  if (Error e = target_->Mkdir(path, perm)) return e;
  const std::string p = PathClean(path);
  pending_.push_back(Undo{Undo::kMadeDir, PathDir(p), p, {}});
  return {};
}

Error FaultEnv::RemoveDir(const std::string& path) {
  std::lock_guard<std::mutex> l(mu_);
  bool drop = false;
  // Counted as kRemove, so directories and files share one count and one rule.
  if (Error e = Step(FaultOp::kRemove, "remove", path, &drop)) return e;
  if (drop) return {};
  if (Error e = target_->RemoveDir(path)) return e;
  const std::string p = PathClean(path);
  pending_.push_back(Undo{Undo::kRemovedDir, PathDir(p), p, {}});
  return {};
}

Error FaultEnv::SyncDir(const std::string& dir) {
  std::lock_guard<std::mutex> l(mu_);
  bool drop = false;
  if (Error e = Step(FaultOp::kSyncDir, "sync", dir, &drop)) return e;
  if (drop) return {};
  if (Error e = target_->SyncDir(dir)) return e;
  const std::string d = PathClean(dir);
  // Only entries directly in this directory become durable: syncing /a settles /a/x but not
  // /a/b/y.
  std::erase_if(pending_, [&](const Undo& u) { return u.dir == d; });
  return {};
}

Error FaultEnv::SyncFile(const std::string& path) {
  std::lock_guard<std::mutex> l(mu_);
  bool drop = false;
  if (Error e = Step(FaultOp::kSyncFile, "sync", path, &drop)) return e;
  if (drop) return {};
  if (Error e = target_->SyncFile(path)) return e;
  if (auto it = files_.find(PathClean(path)); it != files_.end()) {
    Result<FileStat> st = target_->Stat(path);
    if (!st) return st.error();
    // An untracked file needs no record, as it is not cut anyway.
    it->second->synced = st->size;
  }
  return {};
}

Result<std::vector<DirEntry>> FaultEnv::ListDir(const std::string& dir) {
  std::lock_guard<std::mutex> l(mu_);
  if (crashed_) return Fail(Refused("open", dir));
  return target_->ListDir(dir);
}

Result<FileStat> FaultEnv::Stat(const std::string& path) {
  std::lock_guard<std::mutex> l(mu_);
  if (crashed_) return Fail(Refused("stat", path));
  return target_->Stat(path);
}

// ---- power cut ----

void FaultEnv::RemoveTree(const std::string& path) {
  if (Result<std::vector<DirEntry>> ents = target_->ListDir(path)) {
    for (const DirEntry& e : *ents) {
      const std::string child = path + "/" + e.name;
      if (FileModeIsDir(e.type)) {
        // Children go first, because a directory must be empty to be removed. Failures are ignored
        // throughout the rollback.
        RemoveTree(child);
      } else {
        IgnoreError(target_->Remove(child));
        files_.erase(PathClean(child));
      }
    }
  }
  IgnoreError(target_->RemoveDir(path));
}

void FaultEnv::Restore(const std::string& path, const Undo& u) {
  // An empty file that was saved still has a value here, so it is recreated.
  if (!u.saved) return;
  // Written through target_, not this env, which would lock mu_ again and count the writes as
  // steps.
  if (Result<std::unique_ptr<WritableFile>> f =
          target_->NewExclusiveFile(path, u.saved_perm)) {
    IgnoreError((*f)->Append(*u.saved));
    IgnoreError((*f)->Close());
  }
  if (u.saved_state) {
    // With its old state back, the file is still cut to its synced size at the end of PowerCut().
    files_[path] = u.saved_state;
  } else {
    files_.erase(path);
  }
}

void FaultEnv::Apply(const Undo& u) {
  switch (u.kind) {
    case Undo::kCreated:
    case Undo::kLinked:
      IgnoreError(target_->Remove(u.a));
      files_.erase(u.a);
      break;
    case Undo::kRenamed: {
      // Moving the file back frees the name u.b, which Restore() needs for its exclusive create.
      IgnoreError(target_->Rename(u.b, u.a));
      std::shared_ptr<FileState> s;
      if (auto it = files_.find(u.b); it != files_.end()) s = it->second;
      files_.erase(u.b);
      if (s) files_[u.a] = s;
      Restore(u.b, u);
      break;
    }
    case Undo::kRemoved:
      Restore(u.a, u);
      break;
    case Undo::kMadeDir:
      // The whole tree goes, not just the directory. If /d was made and /d/f created, syncing /d
      // settles f but not /d itself, so f is still there without a pending entry.
      RemoveTree(u.a);
      break;
    case Undo::kRemovedDir:
      IgnoreError(target_->Mkdir(u.a, 0755));
      break;
  }
}

void FaultEnv::PowerCut() {
  std::lock_guard<std::mutex> l(mu_);
  // Newest first, since each undo expects the names its change left behind. After creating a and
  // renaming it to b, b must become a again before a can be removed.
  for (auto it = pending_.rbegin(); it != pending_.rend(); ++it) Apply(*it);
  pending_.clear();
  // Cut every file back to its synced size, once per file (links share it).
  std::set<FileState*> done;
  for (const auto& [path, state] : files_) {
    if (!done.insert(state.get()).second) continue;
    Result<std::string> data = ReadFile(*target_, path);
    // With 4 bytes synced, a file of 10 is rewritten with its first 4, and one of 3 is left alone.
    if (!data || data->size() <= state->synced) continue;
    data->resize(state->synced);
    if (Result<std::unique_ptr<WritableFile>> f =
            target_->NewWritableFile(path)) {
      IgnoreError((*f)->Append(*data));
      IgnoreError((*f)->Close());
    }
  }
  // What is left now counts as durable, so tracking starts afresh.
  files_.clear();
  // Unfired rules do not carry over, but the counters behind OpCount() do.
  for (Rule& r : rules_) r = Rule{};
  crashed_ = false;
  // Makes every file opened before the cut stale.
  ++epoch_;
}

}  // namespace base
