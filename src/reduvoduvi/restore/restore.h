// The records every restore shares: the options a caller sets, the result
// with its status rule and warnings, the progress events, the sync policy,
// and the writer interfaces through which every effect on the restore
// target passes. The engine asks a writer for each optional interface at
// the moment it needs it (dynamic_cast), so a writer offers what it can.
#ifndef TESSARINE_REDUVODUVI_RESTORE_RESTORE_H_
#define TESSARINE_REDUVODUVI_RESTORE_RESTORE_H_

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "reduvoduvi/format/metablock.h"
#include "reduvoduvi/format/reader.h"

namespace reduvoduvi::restore {

using Time = std::chrono::system_clock::time_point;
using Duration = std::chrono::nanoseconds;

// "reduvoduvi restore: target conflict": an entry of the wrong kind, a kind
// or capability that cannot be restored, something in the way at the
// target.
extern const base::Sentinel kErrTargetConflict;
// "reduvoduvi restore: restore pin renewal failed": every failure of the
// pin session, at its start as well as while renewing.
extern const base::Sentinel kErrRestorePin;
// "reduvoduvi restore: invalid path": a target path that is not canonical,
// escapes the writer's root or passes through a symbolic link.
extern const base::Sentinel kErrInvalidPath;

using SyncPolicy = std::string;
inline constexpr std::string_view kSyncSafe = "safe";
inline constexpr std::string_view kSyncFast = "fast";

using Status = std::string;
inline constexpr std::string_view kStatusCompleted = "completed";
inline constexpr std::string_view kStatusCompletedWithWarnings =
    "completed_with_warnings";
inline constexpr std::string_view kStatusCompletedWithCriticalWarnings =
    "completed_with_critical_warnings";

using WarningSeverity = std::string;
inline constexpr std::string_view kSeverityCritical = "critical";
inline constexpr std::string_view kSeverityWarning = "warning";

inline constexpr std::string_view kActionSkipped = "skipped";
inline constexpr std::string_view kActionUnsafeDenied = "unsafe_denied";
inline constexpr std::string_view kActionDegraded = "degraded";

using ProgressPhase = std::string;
inline constexpr std::string_view kPhasePreparing = "preparing";
inline constexpr std::string_view kPhaseRestoring = "restoring";
inline constexpr std::string_view kPhaseCompleted = "completed";
inline constexpr std::string_view kPhaseDownloading = "downloading";
inline constexpr std::string_view kPhaseVerifying = "verifying";

struct ProgressEvent {
  ProgressPhase phase;
  std::string message;
  uint64_t completed_files = 0;  // the result's restored files then
  uint64_t skipped_files = 0;
  uint64_t unchanged_files = 0;
  uint64_t restored_bytes = 0;
  std::string current_path;
};

// Called synchronously on the restoring task.
using ProgressObserver =
    std::function<void(const base::Context&, const ProgressEvent&)>;

inline constexpr uint64_t kDefaultChunkSize = 1u << 20;
inline constexpr unsigned kParallelFiles = 4;
inline constexpr Duration kDefaultPinTTL = std::chrono::hours(1);

struct Options {
  bool enable_restore_pin = false;
  Duration pin_ttl{0};         // 0 or less: one hour
  Duration renew_interval{0};  // 0 or less: derived from the lifetime
  std::string writer_client_id;
  std::string purpose;
  // Key of keyed object IDs; empty: the pin session checks no object ID.
  std::vector<uint8_t> object_id_key;
  // Path metadata key, for revisions whose metadata paths are encrypted.
  std::vector<uint8_t> path_encryption_key;
  uint64_t chunk_size = 0;    // 0: 1 MiB
  std::function<Time()> now;  // absent: the system clock
  bool restore_ownership = false;
  // Absent: every feature enabled. Present (even empty): only those named.
  std::optional<std::vector<std::string>> enabled_features;
  bool confirm_unsafe_features = false;
  bool restore_device_nodes = false;
  ProgressObserver progress;
  bool skip_existing_unchanged = false;
  SyncPolicy sync_policy;  // "fast", or anything else meaning "safe"
  // Regular files written at once when the writer allows it
  // (ParallelFileWriter) in a directory restore; 0: kParallelFiles, 1: one
  // at a time.
  unsigned parallel_files = 0;

  uint64_t ChunkSize() const;
  Duration PinTTL() const;
  // RenewInterval when set; else the lifetime T, halved when T > 1 s.
  Duration RenewInterval() const;
  Time Now() const;
  bool FeatureEnabled(std::string_view feature) const;
  // RestoreOwnership and the feature "ownership".
  bool RestoreOwnershipEnabled() const;
};

struct Warning {
  std::string path;
  format::BackupState state = 0;
  format::WarningKind warning_kind = 0;
  WarningSeverity severity;
  std::string feature;
  std::string action;
  base::Error err;
};

struct Result {
  uint64_t restored_files = 0;
  uint64_t skipped_files = 0;
  uint64_t unchanged_files = 0;
  uint64_t restored_bytes = 0;
  std::vector<Warning> warnings;
  std::string restore_pin_id;
  restore::Status status_override;  // the engine never sets it

  // The override; else "completed_with_critical_warnings" for any critical
  // warning; else "completed_with_warnings" for any skip or warning; else
  // "completed". Unchanged files never count.
  restore::Status Status() const;
};

struct ExistingFileInfo {
  uint64_t size = 0;
  uint32_t mode = 0;  // low 12 bits
};

// ---- Writer interfaces. Paths are revision-relative metadata paths; every
// operation creates the missing parents of its path itself; mode words are
// passed exactly as recorded and only their low 12 bits count.

// Where streamed content goes. Accepting fewer bytes than given is an
// error of the sink's own making.
class ByteSink {
 public:
  virtual ~ByteSink() = default;
  virtual base::Error Write(std::span<const uint8_t> data) = 0;
};
using FillFunc = std::function<base::Error(ByteSink&)>;

class FileWriter {
 public:
  virtual ~FileWriter() = default;
  virtual base::Error MkdirAll(const base::Context& ctx, std::string_view path,
                               uint32_t mode) = 0;
  virtual base::Error WriteFile(const base::Context& ctx, std::string_view path,
                                std::span<const uint8_t> data,
                                uint32_t mode) = 0;
};

class StreamFileWriter {
 public:
  virtual ~StreamFileWriter() = default;
  // Calls `fill` once with a sink; fails with its error.
  virtual base::Error WriteFileStream(const base::Context& ctx,
                                      std::string_view path, uint32_t mode,
                                      const FillFunc& fill) = 0;
};

class SymlinkWriter {
 public:
  virtual ~SymlinkWriter() = default;
  virtual base::Error CreateSymlink(const base::Context& ctx,
                                    std::string_view path,
                                    std::string_view target) = 0;
};

class HardlinkWriter {
 public:
  virtual ~HardlinkWriter() = default;
  virtual base::Error CreateHardlink(const base::Context& ctx,
                                     std::string_view path,
                                     std::string_view existing) = 0;
};

class OwnershipWriter {
 public:
  virtual ~OwnershipWriter() = default;
  virtual base::Error Chmod(const base::Context& ctx, std::string_view path,
                            uint32_t mode) = 0;
  // Never follows a final symbolic link.
  virtual base::Error Lchown(const base::Context& ctx, std::string_view path,
                             uint32_t uid, uint32_t gid) = 0;
};

class XattrWriter {
 public:
  virtual ~XattrWriter() = default;
  virtual base::Error SetXattr(const base::Context& ctx, std::string_view path,
                               std::string_view name,
                               std::span<const uint8_t> value) = 0;
};

class SpecialNodeWriter {
 public:
  virtual ~SpecialNodeWriter() = default;
  virtual base::Error CreateDeviceNode(const base::Context& ctx,
                                       std::string_view path, uint32_t mode,
                                       uint32_t major, uint32_t minor,
                                       bool character) = 0;
  virtual base::Error CreateFIFO(const base::Context& ctx,
                                 std::string_view path, uint32_t mode) = 0;
};

class SyncPolicyWriter {
 public:
  virtual ~SyncPolicyWriter() = default;
  // A new writer with the policy replaced; this one is unchanged.
  virtual std::shared_ptr<FileWriter> WithSyncPolicy(
      const SyncPolicy& policy) const = 0;
};

// A writer that makes a batch of effects durable at once instead of one
// entry at a time. The engine uses it under the "safe" policy: the writer
// that WithBatchedSync returns leaves out the per-entry file and directory
// syncs (a file that replaces an existing one is still synced before its
// rename, so that name holds the old or the new content, never a mixture),
// and Flush makes everything it did since the previous Flush durable. The
// engine counts and reports an entry as restored only after the Flush that
// covers it, so a run that reports success has synced everything it wrote.
class BatchSyncWriter {
 public:
  virtual ~BatchSyncWriter() = default;
  virtual std::shared_ptr<FileWriter> WithBatchedSync() const = 0;
  virtual base::Error Flush(const base::Context& ctx) = 0;
};

// A writer whose operations may be called from several threads at once
// for different paths. The engine then writes several regular files at
// once (each file's content, attributes, owner and mode on one thread);
// every other effect, and every progress event, stays on the calling task
// and in the order of the walk.
class ParallelFileWriter {
 public:
  virtual ~ParallelFileWriter() = default;
};

struct ExistingFile {
  bool found = false;
  ExistingFileInfo info;
  std::unique_ptr<format::ReadCloser> file;  // set when found; caller closes
};

class ExistingFileReader {
 public:
  virtual ~ExistingFileReader() = default;
  // Not found (no error) when there is no regular file at the path.
  virtual base::Result<ExistingFile> OpenExistingRegularFile(
      const base::Context& ctx, std::string_view path) = 0;
};

}  // namespace reduvoduvi::restore

#endif  // TESSARINE_REDUVODUVI_RESTORE_RESTORE_H_
