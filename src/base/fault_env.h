// FaultEnv: an Env that forwards to another and, on request, makes one step
// fail, lie, or be the last thing a dying process did; then it can replay a
// power cut.
//
// Model (what a power cut keeps):
//   1. File data is durable up to the size it had at its last successful
//      Sync (of the open file, or SyncFile of its path) through this env; a
//      file written here and never synced keeps nothing. Files this env
//      never wrote are durable as they are.
//   2. A create, rename, link, remove or mkdir is durable once its directory
//      (the directory of the new name) was synced through this env; until
//      then a power cut undoes it, newest first: a rename moves back (and the
//      file it replaced returns), a removed file returns with its old bytes.
//   3. PowerCut() applies 2 and then 1 to the wrapped env, forgets every
//      fault, and makes every file opened before it fail: the process that
//      had them is gone.
//
// Faults: InjectFault(op, n, action) acts on the n-th step of kind `op`
// from now (kAny counts every step). kFail makes it fail; kDrop makes it
// report success without doing anything (a lying disk: a dropped Sync leaves
// the data unsynced, a dropped write leaves a hole); kCrash makes it fail
// and every later step fail too, as if the process was killed there. A
// dropped create or close fails instead. Planted errors wrap kErrInjected.
//
// A test runs a protocol once to count its steps (OpCount), then once per
// step with kCrash there, calls PowerCut() and checks what survived.
//
// Thread-safe: one mutex guards the model and every forwarded step.
#ifndef TESSARINE_BASE_FAULT_ENV_H_
#define TESSARINE_BASE_FAULT_ENV_H_

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/env.h"

namespace base {

enum class FaultOp {
  kAny,
  kCreate,    // NewWritableFile, NewExclusiveFile
  kWrite,     // Append, WriteAt
  kSync,      // WritableFile::Sync
  kClose,     // WritableFile::Close
  kRename,    // Rename, RenameNoReplace
  kLink,      // Link
  kRemove,    // Remove, RemoveDir
  kMkdir,     // Mkdir
  kSyncDir,   // SyncDir
  kSyncFile,  // Env::SyncFile
};
inline constexpr int kFaultOpCount = 11;

enum class FaultAction { kFail, kDrop, kCrash };

class FaultEnv final : public Env {
 public:
  // `target` must outlive this env.
  explicit FaultEnv(Env* target) : target_(target) {}

  // Acts on the n-th step (n >= 1) of kind `op` counted from this call. One
  // rule per kind; a new rule for the kind replaces the old.
  void InjectFault(FaultOp op, int n, FaultAction action);
  // Steps of kind `op` seen since construction (kAny: all of them).
  int64_t OpCount(FaultOp op) const;
  // Whether a kCrash fault fired and no PowerCut followed yet.
  bool crashed() const;
  // Loses what a power cut loses (see the model above).
  void PowerCut();

  Result<std::unique_ptr<WritableFile>> NewWritableFile(
      const std::string& path, uint32_t perm = 0666) override;
  Result<std::unique_ptr<WritableFile>> NewExclusiveFile(
      const std::string& path, uint32_t perm = 0600) override;
  Result<std::unique_ptr<RandomAccessFile>> NewRandomAccessFile(
      const std::string& path) override;
  Error Rename(const std::string& from, const std::string& to) override;
  Error RenameNoReplace(const std::string& from,
                        const std::string& to) override;
  Error Link(const std::string& from, const std::string& to) override;
  Error Remove(const std::string& path) override;
  Error Mkdir(const std::string& path, uint32_t perm = 0755) override;
  Error RemoveDir(const std::string& path) override;
  Error SyncDir(const std::string& dir) override;
  Error SyncFile(const std::string& path) override;
  Result<std::vector<DirEntry>> ListDir(const std::string& dir) override;
  Result<FileStat> Stat(const std::string& path) override;

 private:
  friend class FaultWritableFile;

  // Durable size of a file this env wrote; shared by its hard links.
  struct FileState {
    uint64_t synced = 0;
  };
  // One directory change not yet made durable by a SyncDir of `dir`.
  struct Undo {
    enum Kind { kCreated, kRenamed, kLinked, kRemoved, kMadeDir, kRemovedDir };
    Kind kind;
    std::string dir;   // the directory whose sync makes it durable
    std::string a, b;  // the path; for renames, from and to
    std::optional<std::string> saved;  // bytes of a removed or replaced file
    uint32_t saved_perm = 0600;
    std::shared_ptr<FileState> saved_state;  // its model; null = durable
  };
  struct Rule {
    int remaining = 0;  // 0 = no rule
    FaultAction action = FaultAction::kFail;
  };

  // Counts a step and applies the rule for it. Returns the planted error
  // ("<verb> <path>: injected fault"); sets *drop for a kDrop.
  // REQUIRES: mu_ held.
  Error Step(FaultOp op, const char* verb, const std::string& path, bool* drop);
  Error Refused(const char* verb, const std::string& path) const;
  Result<std::unique_ptr<WritableFile>> Open(const std::string& path,
                                             uint32_t perm, bool exclusive);
  Error Move(const std::string& from, const std::string& to, bool replace);
  // Remembers `path`'s bytes and model before it is replaced or removed.
  void Save(const std::string& path, Undo* u);
  void Restore(const std::string& path, const Undo& u);
  void Apply(const Undo& u);
  void RemoveTree(const std::string& path);

  Env* const target_;
  mutable std::mutex mu_;
  int64_t counts_[kFaultOpCount] = {};  // guarded by mu_
  Rule rules_[kFaultOpCount];           // guarded by mu_
  bool crashed_ = false;                // guarded by mu_
  uint64_t epoch_ = 0;                  // power cuts so far; guarded by mu_
  std::map<std::string, std::shared_ptr<FileState>> files_;  // guarded by mu_
  std::vector<Undo> pending_;                                // guarded by mu_
};

}  // namespace base

#endif  // TESSARINE_BASE_FAULT_ENV_H_
