// File capture: reads one regular file of a live tree exactly once,
// hashing what it hands to a consumer, and classifies the outcome by
// comparing a stat before and after the read. A capture never fails as a
// call; every problem is a status of the returned CapturedFile.
#ifndef TESSARINE_REDUVODUVI_CAPTURE_CAPTURE_H_
#define TESSARINE_REDUVODUVI_CAPTURE_CAPTURE_H_

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "reduvoduvi/capture/file_info.h"
#include "reduvoduvi/format/ids.h"
#include "reduvoduvi/format/reader.h"

namespace reduvoduvi::capture {

using Status = std::string;
inline constexpr std::string_view kStatusNormal = "normal";
inline constexpr std::string_view kStatusCapturedWithWarning =
    "captured_with_warning";
inline constexpr std::string_view kStatusDeletedDuringBackup =
    "deleted_during_backup";
inline constexpr std::string_view kStatusPermissionDenied = "permission_denied";
inline constexpr std::string_view kStatusReadError = "read_error";

using WarningKind = std::string;
inline constexpr std::string_view kWarningFileChanged = "file_changed";
inline constexpr std::string_view kWarningFileChangedAndTruncated =
    "file_changed_and_truncated";
inline constexpr std::string_view kWarningFileDeletedDuringRead =
    "file_deleted_during_read";
inline constexpr std::string_view kWarningPermissionDenied =
    "permission_denied";
inline constexpr std::string_view kWarningReadError = "read_error";

// 1 captured with warning, 2 deleted, 3 permission denied, 4 read error,
// anything else 0.
uint8_t BackupStateOf(std::string_view status);
// The warning a status implies when the capture gave none.
std::string_view DefaultWarningOf(std::string_view status);

struct CapturedExtent {
  uint64_t start = 0;
  uint64_t length = 0;
  bool operator==(const CapturedExtent&) const = default;
};

struct FileRecord {
  std::string path;
  Status status;
  uint64_t bytes = 0;
  std::string error;
  uint64_t captured_size = 0;
  format::Hash32 captured_content_hash;
  std::vector<CapturedExtent> captured_extents;
  uint8_t backup_state = 0;
  WarningKind warning_kind;
};

// One record per path, the last capture winning. No lock: one stream
// writer's captures write it one after another.
class Ledger {
 public:
  void Set(const FileRecord& record);
  std::pair<FileRecord, bool> Get(std::string_view path) const;
  std::vector<FileRecord> Records() const;

 private:
  std::map<std::string, FileRecord, std::less<>> records_;
};

// Caps of one capture; zero values mean no limit.
struct StreamOptions {
  std::chrono::nanoseconds max_duration{0};
  uint64_t max_growth_bytes = 0;
  double max_growth_ratio = 0;
  uint64_t max_captured_size = 0;
  std::shared_ptr<Ledger> ledger;  // may be null
  uint64_t extent_start = 0;       // the file's first byte in the stream
};

struct CapturedFile {
  std::string path;
  FileInfo info;  // second stat after a clean read, else the first stat
  std::vector<uint8_t> data;
  Status status;
  base::Error err;
  uint64_t captured_size = 0;
  format::Hash32 captured_content_hash;  // all zero when never opened
  std::vector<CapturedExtent> captured_extents;
  WarningKind warning_kind;
};

// What the consumer reads from: the file, cut at the caps and the
// deadline, hashed as it passes.
using CaptureConsumer =
    std::function<base::Error(const base::Context&, format::Reader&)>;

// Never fails as a call. consume may be empty (the bytes are read and
// dropped).
CapturedFile CaptureFileStream(const base::Context& ctx, FileSource& source,
                               std::string_view path,
                               const CaptureConsumer& consume,
                               const StreamOptions& options);

// "Changed" between two stats: size, mtime, ctime (both set) or file id
// (both non-empty).
bool FileInfoChanged(const FileInfo& before, const FileInfo& after);
// The byte cap of a file whose first stat said `size`; 0 means none.
uint64_t MaxCaptureBytes(int64_t size, const StreamOptions& options);

}  // namespace reduvoduvi::capture

#endif  // TESSARINE_REDUVODUVI_CAPTURE_CAPTURE_H_
