/*
 * Reads one file from a source while it may be changing, and decides how far the captured bytes
 * can be called a normal copy. The file is examined before and after reading, and the bytes pass
 * through a reader that counts, hashes and limits them. The two examinations and the reader's
 * state then choose a status and a warning. Successes and failures alike leave through one
 * finishing step, which fills in defaults and records the result in the ledger if there is one.
 */
#include "reduvoduvi/capture/capture.h"

#include <cmath>
#include <limits>

#include "base/oserror.h"

namespace reduvoduvi::capture {

// A normal status and an unknown one both map to 0.
uint8_t BackupStateOf(std::string_view status) {
  if (status == kStatusCapturedWithWarning) return 1;
  if (status == kStatusDeletedDuringBackup) return 2;
  if (status == kStatusPermissionDenied) return 3;
  if (status == kStatusReadError) return 4;
  return 0;
}

std::string_view DefaultWarningOf(std::string_view status) {
  if (status == kStatusReadError) return kWarningReadError;
  if (status == kStatusPermissionDenied) return kWarningPermissionDenied;
  if (status == kStatusCapturedWithWarning) return kWarningFileChanged;
  if (status == kStatusDeletedDuringBackup) {
    return kWarningFileDeletedDuringRead;
  }
  return {};
}

// A second record for the same path replaces the first.
void Ledger::Set(const FileRecord& record) { records_[record.path] = record; }

std::pair<FileRecord, bool> Ledger::Get(std::string_view path) const {
  auto it = records_.find(path);
  if (it == records_.end()) return {FileRecord{}, false};
  return {it->second, true};
}

std::vector<FileRecord> Ledger::Records() const {
  std::vector<FileRecord> out;
  out.reserve(records_.size());
  for (const auto& [_, r] : records_) out.push_back(r);
  return out;
}

// Size and modification time are always compared. Change time and file id count only when both
// sides have them, so a source that cannot supply them does not make every file look changed.
bool FileInfoChanged(const FileInfo& before, const FileInfo& after) {
  if (before.size != after.size) return true;
  if (before.mod_time != after.mod_time) return true;
  if (before.change_time && after.change_time &&
      *before.change_time != *after.change_time) {
    return true;
  }
  if (!before.file_id.empty() && !after.file_id.empty() &&
      before.file_id != after.file_id) {
    return true;
  }
  return false;
}

namespace {

// Zero means "no cap" on both sides: a zero candidate is ignored, and any other candidate replaces
// a zero cap.
void Lower(uint64_t& cap, uint64_t candidate) {
  if (candidate != 0 && (cap == 0 || candidate < cap)) cap = candidate;
}

// Saturating: a huge allowance means "no practical cap", never a wrap to a
// tiny one.
uint64_t SatAdd(uint64_t a, uint64_t b) {
  uint64_t s = a + b;
  return s < a ? std::numeric_limits<uint64_t>::max() : s;
}

}  // namespace

// The smallest of the configured limits wins, and 0 means unlimited. With size 1000, a maximum of
// 2000, growth of 200 bytes and a ratio of 1.5, the candidates are 2000, 1200 and 1500, so the cap
// is 1200. A negative size disables both growth limits.
uint64_t MaxCaptureBytes(int64_t size, const StreamOptions& options) {
  uint64_t cap = options.max_captured_size;
  if (options.max_growth_bytes > 0 && size >= 0) {
    Lower(cap, SatAdd(static_cast<uint64_t>(size), options.max_growth_bytes));
  }
  if (options.max_growth_ratio > 0 && size > 0) {
    double c = std::ceil(static_cast<double>(size) * options.max_growth_ratio);
    // Converting a double beyond the range of uint64_t is undefined, so the comparison has to come
    // before the cast.
    uint64_t candidate = c >= 18446744073709551615.0
                             ? std::numeric_limits<uint64_t>::max()
                             : static_cast<uint64_t>(c);
    Lower(cap, candidate);
  }
  return cap;
}

namespace {

// Keeps references to the context and the file, so both must outlive it. The count and the hash
// cover exactly the bytes handed to the consumer.
class CaptureReader final : public format::Reader {
 public:
  CaptureReader(const base::Context& ctx, format::Reader& file,
                uint64_t max_bytes,
                std::optional<std::chrono::steady_clock::time_point> deadline)
      : ctx_(ctx), file_(file), max_bytes_(max_bytes), deadline_(deadline) {}

  // Cancellation is returned as an error, whereas a passed deadline or a used-up cap looks like
  // the end of the file. The consumer can then finish normally with what it has, and the truncated
  // flag tells the caller why.
  base::Result<size_t> Read(std::span<uint8_t> out) override {
    if (base::Error e = ctx_.Err()) return base::Fail(e);
    if (deadline_ && std::chrono::steady_clock::now() >= *deadline_) {
      truncated_ = true;
      return 0;
    }
    if (max_bytes_ != 0) {
      if (read_ >= max_bytes_) {
        truncated_ = true;
        return 0;
      }
      uint64_t left = max_bytes_ - read_;
      // Shortens the buffer so that the cap is never overrun: with a cap of 10 and 8 bytes read, a
      // 4-byte buffer shrinks to 2.
      if (out.size() > left) out = out.first(static_cast<size_t>(left));
    }
    if (out.empty()) return 0;
    base::Result<size_t> n = file_.Read(out);
    if (!n) return n;
    read_ += *n;
    hasher_.Update(out.first(*n));
    return n;
  }

  uint64_t read() const { return read_; }
  bool truncated() const { return truncated_; }
  format::Hash32 Sum() const { return hasher_.Sum(); }

 private:
  const base::Context& ctx_;
  format::Reader& file_;
  uint64_t max_bytes_;
  std::optional<std::chrono::steady_clock::time_point> deadline_;
  uint64_t read_ = 0;
  bool truncated_ = false;
  format::Hasher hasher_;
};

// Also applied to errors returned by the consumer. Whatever is neither a missing file nor a
// permission problem counts as a read error.
Status StatusForError(const base::Error& err) {
  if (base::Is(err, kErrNotExist)) return Status(kStatusDeletedDuringBackup);
  if (base::Is(err, kErrPermissionDenied) || base::IsPermission(err)) {
    return Status(kStatusPermissionDenied);
  }
  return Status(kStatusReadError);
}

CapturedFile FinishCapture(CapturedFile out, const StreamOptions& options) {
  // A warning chosen by the caller stays, so the more specific truncation warning is not replaced
  // by the default for its status.
  if (out.warning_kind.empty()) {
    out.warning_kind = std::string(DefaultWarningOf(out.status));
  }
  // Without extents the capture is taken as one run beginning at the configured start. An empty
  // capture gets none.
  if (out.captured_extents.empty() && out.captured_size > 0) {
    out.captured_extents.push_back({options.extent_start, out.captured_size});
  }
  if (options.ledger) {
    options.ledger->Set(FileRecord{
        .path = out.path,
        .status = out.status,
        .bytes = out.captured_size,
        .error = out.err ? out.err.Message() : std::string(),
        .captured_size = out.captured_size,
        .captured_content_hash = out.captured_content_hash,
        .captured_extents = out.captured_extents,
        .backup_state = BackupStateOf(out.status),
        .warning_kind = out.warning_kind,
    });
  }
  return out;
}

}  // namespace

// The order is stat, open, read, stat again. A failure at any step ends the capture with a status,
// not with a missing result, so the ledger gets an entry for every call that has one set.
CapturedFile CaptureFileStream(const base::Context& ctx, FileSource& source,
                               std::string_view path,
                               const CaptureConsumer& consume,
                               const StreamOptions& options) {
  CapturedFile out;
  out.path = std::string(path);
  base::Result<FileInfo> first = source.Stat(ctx, path);
  if (!first) {
    out.status = StatusForError(first.error());
    out.err = first.error();
    return FinishCapture(std::move(out), options);
  }
  base::Result<std::unique_ptr<format::ReadCloser>> file =
      source.Open(ctx, path);
  if (!file) {
    out.info = *first;
    out.status = StatusForError(file.error());
    out.err = file.error();
    return FinishCapture(std::move(out), options);
  }
  std::unique_ptr<format::ReadCloser> stream = std::move(*file);
  // Runs on every return from here on, and a failure to close does not alter the result.
  base::ScopeExit close([&] { base::IgnoreError(stream->Close()); });

  std::optional<std::chrono::steady_clock::time_point> deadline;
  // The clock starts after the file is open, so time spent on the first stat and on opening is not
  // counted.
  if (options.max_duration.count() > 0) {
    deadline = std::chrono::steady_clock::now() + options.max_duration;
  }
  // The cap is based on the size before reading, so a file that keeps growing cannot extend its
  // own limit.
  CaptureReader reader(ctx, *stream, MaxCaptureBytes(first->size, options),
                       deadline);
  base::Error consume_err;
  if (consume) {
    consume_err = consume(ctx, reader);
  } else {
    // With no consumer the file is still drained, because the count and the hash come from
    // reading.
    std::vector<uint8_t> buf(128 << 10);
    for (;;) {
      base::Result<size_t> n = reader.Read(buf);
      if (!n) {
        consume_err = n.error();
        break;
      }
      if (*n == 0) break;
    }
  }
  // Taken before the error check, so a failed read still reports the bytes it got and their hash.
  out.captured_size = reader.read();
  out.captured_content_hash = reader.Sum();
  if (consume_err) {
    out.info = *first;
    out.status = StatusForError(consume_err);
    out.err = consume_err;
    return FinishCapture(std::move(out), options);
  }
  base::Result<FileInfo> second = source.Stat(ctx, path);
  // A file removed while it was read ends up here as deleted, with its captured bytes still
  // reported.
  if (!second) {
    out.info = *first;
    out.status = StatusForError(second.error());
    out.err = second.error();
    return FinishCapture(std::move(out), options);
  }
  int64_t old_size = first->size;
  int64_t new_size = second->size;
  bool grew_too_much = false;
  // Checks growth by the two sizes, apart from what the reader saw, since a file can also grow
  // after its last byte was read. With a ratio of 1.5, growing from 1000 to 1600 is too much
  // because 1600 exceeds 1500.
  if (old_size >= 0 && new_size >= 0 && new_size > old_size) {
    uint64_t growth = static_cast<uint64_t>(new_size - old_size);
    if (options.max_growth_bytes > 0 && growth > options.max_growth_bytes) {
      grew_too_much = true;
    }
    if (options.max_growth_ratio > 0 && old_size > 0 &&
        static_cast<double>(new_size) >
            static_cast<double>(old_size) * options.max_growth_ratio) {
      grew_too_much = true;
    }
  }
  // Truncation is tested before plain change, as a file that outgrew its limit would also count as
  // changed and get the weaker warning. When a maximum size is set, having read less than the new
  // size counts as truncated too.
  if (reader.truncated() || grew_too_much ||
      (options.max_captured_size > 0 && new_size > 0 &&
       reader.read() < static_cast<uint64_t>(new_size))) {
    out.status = Status(kStatusCapturedWithWarning);
    out.warning_kind = WarningKind(kWarningFileChangedAndTruncated);
  } else if (FileInfoChanged(*first, *second)) {
    out.status = Status(kStatusCapturedWithWarning);
    out.warning_kind = WarningKind(kWarningFileChanged);
  } else {
    out.status = Status(kStatusNormal);
  }
  // A completed capture reports the later file info; the failure paths after the first stat keep
  // the earlier one.
  out.info = std::move(*second);
  return FinishCapture(std::move(out), options);
}

}  // namespace reduvoduvi::capture
