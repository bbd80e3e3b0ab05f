#include "reduvoduvi/datastream/stream_writer.h"

#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <limits>
#include <mutex>
#include <thread>

#include "base/oserror.h"
#include "reduvoduvi/cdc/cdc.h"
#include "reduvoduvi/metadata/entry.h"

namespace reduvoduvi::datastream {

constexpr base::Sentinel kErrNilSource{"datastream stream writer: nil source"};
constexpr base::Sentinel kErrClosed{"datastream stream writer: closed"};

namespace {

using Clock = std::chrono::steady_clock;

int64_t Since(Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - t)
      .count();
}

void AddTiming(Timing* t, int64_t Timing::*field, int64_t v) {
  if (t != nullptr) std::atomic_ref<int64_t>(t->*field).fetch_add(v);
}

// The pipe from the capture (the writer, on the caller's task) to the
// chunker (the reader, on the splitter task). The writer reads a file's
// next bytes into a staging buffer while the chunker cuts the bytes it
// already has, so reading and hashing a file overlap the cutting instead of
// taking turns with it; the chunker's reads copy staged bytes into its ring
// in order. Staging is bounded (a fixed set of buffers, reused from segment
// to segment), which is the back-pressure: file reading runs at most that
// far ahead of the chunker. A small file's bytes join the last staged
// buffer while it has room, so many small files can wait at once.
class StagedPipe {
 public:
  using FillFn = std::function<base::Result<size_t>(std::span<uint8_t>)>;

  struct Buffer {
    std::unique_ptr<uint8_t[]> bytes;
    size_t cap = 0;
  };

  // `spares`: buffers of an earlier pipe to reuse; at most `count` buffers
  // of `size` bytes are staged at once.
  StagedPipe(std::vector<Buffer> spares, size_t count, size_t size)
      : spare_(std::move(spares)),
        limit_(std::clamp<size_t>(count, 2, 256)),
        size_(std::max<size_t>(size, 1)) {
    std::erase_if(spare_, [&](const Buffer& b) { return b.cap != size_; });
    if (spare_.size() > limit_) spare_.resize(limit_);
    made_ = spare_.size();
  }

  // Has fill read at most `limit` bytes into staging (waiting for room) and
  // queues them for the reader. Returns fill's count: 0 means fill is at
  // its end and nothing was queued. After the reader has closed, writes
  // fail with its error (or "read/write on closed pipe").
  base::Result<size_t> WriteFrom(size_t limit, const FillFn& fill) {
    std::unique_lock lock(mu_);
    if (write_closed_) return base::Fail(base::kErrClosedPipe);
    // Joins the last staged buffer while it keeps enough room: reads
    // shorter than that would cost more calls than they save.
    const size_t min_room = MinRoom();
    Staged* tail = nullptr;
    Buffer fresh;
    cv_.wait(lock, [&] {
      return read_closed_ ||
             (!queue_.empty() &&
              queue_.back().buf.cap - queue_.back().end >= min_room) ||
             !spare_.empty() || made_ < limit_;
    });
    if (read_closed_) {
      return base::Fail(read_err_ ? read_err_ : base::kErrClosedPipe);
    }
    if (!queue_.empty() &&
        queue_.back().buf.cap - queue_.back().end >= min_room) {
      tail = &queue_.back();
    } else if (!spare_.empty()) {
      fresh = std::move(spare_.back());
      spare_.pop_back();
    } else {
      ++made_;
    }
    // Only the writer adds bytes, and the reader reads below `end`: the
    // room above it is the writer's outside the lock (a deque keeps its
    // elements in place as others are added or removed at its ends).
    uint8_t* room;
    size_t room_size;
    lock.unlock();
    if (tail != nullptr) {
      room = tail->buf.bytes.get() + tail->end;
      room_size = tail->buf.cap - tail->end;
    } else {
      if (!fresh.bytes) {
        fresh.bytes = std::make_unique_for_overwrite<uint8_t[]>(size_);
        fresh.cap = size_;
      }
      room = fresh.bytes.get();
      room_size = fresh.cap;
    }
    base::Result<size_t> n =
        fill(std::span<uint8_t>(room, std::min(room_size, limit)));
    lock.lock();
    const size_t got = n ? *n : 0;
    if (tail != nullptr) {
      tail->end += got;
    } else if (got > 0) {
      queue_.push_back({std::move(fresh), 0, got});
    } else {
      spare_.push_back(std::move(fresh));
    }
    if (got > 0) cv_.notify_all();
    return n;
  }

  base::Result<size_t> Read(std::span<uint8_t> out) {
    std::unique_lock lock(mu_);
    if (read_closed_) return base::Fail(base::kErrClosedPipe);
    if (out.empty()) return 0;
    for (;;) {
      RecycleReadLocked();
      // A close with an error ends the input at once; a clean close only
      // after every staged byte was read.
      if (write_closed_ && write_err_) return base::Fail(write_err_);
      if (!queue_.empty() && queue_.front().at < queue_.front().end) break;
      if (write_closed_) return 0;
      cv_.wait(lock);
    }
    Staged& s = queue_.front();
    const size_t n = std::min(out.size(), s.end - s.at);
    const uint8_t* from = s.buf.bytes.get() + s.at;
    lock.unlock();
    std::memcpy(out.data(), from, n);
    lock.lock();
    s.at += n;
    RecycleReadLocked();
    return n;
  }

  // The end of input for the reader; err (or nil for a clean end) is what
  // its reads then report. Only the first close counts.
  void CloseWrite(base::Error err) {
    std::lock_guard lock(mu_);
    if (write_closed_) return;
    write_closed_ = true;
    write_err_ = std::move(err);
    cv_.notify_all();
  }

  // Writers then fail with err (or "read/write on closed pipe").
  void CloseRead(base::Error err) {
    std::lock_guard lock(mu_);
    if (read_closed_) return;
    read_closed_ = true;
    read_err_ = std::move(err);
    cv_.notify_all();
  }

  // The buffers, for the next pipe. Only once no writer or reader is left.
  std::vector<Buffer> TakeBuffers() {
    std::lock_guard lock(mu_);
    for (Staged& s : queue_) spare_.push_back(std::move(s.buf));
    queue_.clear();
    return std::move(spare_);
  }

 private:
  struct Staged {
    Buffer buf;
    size_t at = 0;   // the reader's position
    size_t end = 0;  // bytes staged
  };

  // The room a writer needs to add to the last staged buffer.
  size_t MinRoom() const { return std::min<size_t>(size_, 64 << 10); }

  // Gives back the front buffer while it is read to its end and no more
  // bytes can join it: a newer buffer follows, or it lacks the room.
  void RecycleReadLocked() {
    while (!queue_.empty() && queue_.front().at == queue_.front().end &&
           (queue_.size() > 1 ||
            queue_.front().buf.cap - queue_.front().end < MinRoom())) {
      spare_.push_back(std::move(queue_.front().buf));
      queue_.pop_front();
      cv_.notify_all();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Staged> queue_;
  std::vector<Buffer> spare_;
  size_t limit_;
  size_t size_;
  size_t made_ = 0;  // buffers of this pipe in existence
  bool write_closed_ = false;
  base::Error write_err_;
  bool read_closed_ = false;
  base::Error read_err_;
};

class PipeReader final : public format::Reader {
 public:
  explicit PipeReader(StagedPipe& p) : p_(p) {}
  base::Result<size_t> Read(std::span<uint8_t> out) override {
    return p_.Read(out);
  }

 private:
  StagedPipe& p_;
};

// Serves the first Stat of one path from a stat already made.
class CachedStatSource final : public capture::FileSource {
 public:
  CachedStatSource(capture::FileSource& inner, std::string path,
                   base::Result<capture::FileInfo> stat)
      : inner_(inner), path_(std::move(path)), stat_(std::move(stat)) {}
  base::Result<std::unique_ptr<format::ReadCloser>> Open(
      const base::Context& ctx, std::string_view path) override {
    return inner_.Open(ctx, path);
  }
  base::Result<capture::FileInfo> Stat(const base::Context& ctx,
                                       std::string_view path) override {
    if (!used_ && path == path_) {
      used_ = true;
      return stat_;
    }
    return inner_.Stat(ctx, path);
  }

 private:
  capture::FileSource& inner_;
  std::string path_;
  base::Result<capture::FileInfo> stat_;
  bool used_ = false;
};

uint8_t BackupStateFromStatus(std::string_view s) {
  return capture::BackupStateOf(s);
}

uint8_t WarningKindFrom(std::string_view warning, std::string_view status) {
  if (warning == "file_changed") return 1;
  if (warning == "file_deleted_during_read") return 2;
  if (warning == "file_changed_and_truncated") return 3;
  if (warning == "file_replaced_during_read") return 4;
  if (warning == "permission_denied") return 5;
  if (warning == "read_error") return 6;
  if (status == capture::kStatusCapturedWithWarning) return 1;
  if (status == capture::kStatusDeletedDuringBackup) return 2;
  if (status == capture::kStatusPermissionDenied) return 5;
  if (status == capture::kStatusReadError) return 6;
  return 0;
}

struct PendingFile {
  uint64_t ordinal = 0;
  std::string path;
  uint64_t start = 0;
  bool done = false;
  capture::CapturedFile result;
};

}  // namespace

std::vector<format::InlineExtentV1> ExtentsForSpan(
    const std::vector<DataChunk>& chunks, uint64_t start, uint64_t length) {
  std::vector<format::InlineExtentV1> out;
  if (length == 0) return out;
  uint64_t end = start + length;
  for (const DataChunk& c : chunks) {
    uint64_t cend = c.offset + c.plain_size;
    uint64_t s = std::max(start, c.offset);
    uint64_t e = std::min(end, cend);
    if (s >= e) continue;
    format::InlineExtentV1 x;
    x.file_offset = s - start;
    x.plain_length = e - s;
    x.data_chunk_id = c.chunk_id;
    x.data_chunk_hash = c.hash;
    x.chunk_plain_offset = s - c.offset;
    x.chunk_cipher_offset = x.chunk_plain_offset;
    x.dare_package_index = static_cast<uint32_t>(x.chunk_plain_offset >> 16);
    x.dare_package_offset =
        static_cast<uint32_t>(x.chunk_plain_offset & 0xFFFF);
    out.push_back(x);
  }
  return out;
}

DataChunk MakeDataChunk(std::span<const uint8_t> key,
                        std::span<const uint8_t> bytes, uint64_t offset,
                        std::vector<uint8_t> buffer) {
  DataChunk c;
  c.hash = format::HashBytes(bytes);
  c.chunk_id =
      format::As<format::ChunkID>(format::ObjectIDFromPlainHash(key, c.hash));
  c.id = format::As<format::ObjectID>(c.chunk_id);
  c.plain_size = bytes.size();
  c.bytes = std::move(buffer);
  c.bytes.assign(bytes.begin(), bytes.end());
  c.offset = offset;
  return c;
}

// Bytes a segment's pipe may stage ahead of the chunker: about what one
// pass of the chunker cuts, so a file's reading overlaps a whole pass.
constexpr size_t kStagingBytes = size_t{16} << 20;

// The staging buffers, kept from one segment to the next: fresh memory for
// every segment would pay its page faults again each time.
struct StreamWriter::StageBuffers {
  std::vector<StagedPipe::Buffer> spares;
};

struct StreamWriter::Segment {
  Segment(const StreamWriterConfig& c, std::vector<uint8_t> k, uint64_t b,
          StageBuffers* stage)
      : cfg(c),
        key(std::move(k)),
        base(b),
        stage_home(stage),
        pipe(std::move(stage->spares),
             kStagingBytes / size_t(c.copy_buffer_size),
             size_t(c.copy_buffer_size)) {}
  ~Segment() {
    pipe.CloseWrite(base::kErrClosedPipe);
    if (splitter.joinable()) splitter.join();
    stage_home->spares = pipe.TakeBuffers();
  }

  void Start(const base::Context& ctx) {
    splitter = std::thread([this, ctx] { Split(ctx); });
  }

  void Split(const base::Context& ctx) {
    Clock::time_point started = Clock::now();
    PipeReader reader(pipe);
    cdc::Config cc = cdc::FileDataConfig();
    base::Error err = cdc::Split(
        ctx, reader, cc, cfg.data.cdc_buffer_size,
        [&](int64_t offset, int64_t length,
            std::span<const uint8_t> data) -> base::Error {
          (void)length;
          Clock::time_point t = Clock::now();
          iobudget::BufferPool* pool = cfg.buffers;
          DataChunk chunk = MakeDataChunk(
              key, data, static_cast<uint64_t>(offset),
              pool ? pool->Take(data.size()) : std::vector<uint8_t>());
          chunk.offset += base;
          // The kept record copies the bytes only when asked to.
          DataChunk kept;
          kept.id = chunk.id;
          kept.chunk_id = chunk.chunk_id;
          kept.hash = chunk.hash;
          kept.plain_size = chunk.plain_size;
          kept.offset = chunk.offset;
          if (cfg.data.retain_chunk_bytes && !cfg.data.discard_chunk_bytes) {
            kept.bytes = chunk.bytes;
          }
          AddTiming(cfg.data.timing, &Timing::make_chunk_nanos, Since(t));
          Clock::time_point up = Clock::now();
          base::Error e = cfg.upload(ctx, chunk);
          // Bytes the upload left here go back at once.
          if (pool) pool->Give(std::move(chunk.bytes));
          if (e) return e;
          AddTiming(cfg.data.timing, &Timing::upload_push_nanos, Since(up));
          std::lock_guard lock(mu);
          last_chunk_end =
              std::max(last_chunk_end, kept.offset + kept.plain_size);
          pending_chunks.push_back(std::move(kept));
          return {};
        });
    AddTiming(cfg.data.timing, &Timing::split_wall_nanos, Since(started));
    pipe.CloseRead(err);
    std::lock_guard lock(done_mu);
    done = true;
    done_err = err;
    done_cv.notify_all();
  }

  // The splitter's final result, or the scope's error when the scope ends
  // first (then the pipe is closed so the splitter ends too).
  base::Error Wait(const base::Context& ctx) {
    std::unique_lock lock(done_mu);
    if (received) return received_err;
    // An ended scope ends the wait even when the splitter happens to be
    // done already, so a cancelled Close answers the same however fast the
    // splitter was.
    bool ok = !ctx.Err() && ctx.WaitFor(lock, done_cv, [&] { return done; });
    if (!ok) {
      lock.unlock();
      pipe.CloseWrite(ctx.Err());
      return ctx.Err();
    }
    received = true;
    received_err = done_err;
    return received_err;
  }

  bool Received() {
    std::lock_guard lock(done_mu);
    return received;
  }

  bool ExceedsBudget(int file_limit, uint64_t byte_limit) {
    std::lock_guard lock(mu);
    if (file_limit >= 1 &&
        pending_files.size() >= static_cast<size_t>(file_limit)) {
      return true;
    }
    return byte_limit != 0 && pending_bytes >= byte_limit;
  }

  FileExtentRecord RecordFor(const PendingFile& f) {
    const capture::CapturedFile& r = f.result;
    FileExtentRecord rec;
    std::string status = r.status.empty() ? "normal" : r.status;
    rec.backup_state = BackupStateFromStatus(status);
    rec.warning_kind = WarningKindFrom(r.warning_kind, status);
    rec.ordinal = f.ordinal;
    rec.path = f.path;
    rec.capture_warning_kind = r.warning_kind;
    rec.status = status;
    rec.err = r.err;
    rec.captured_size = r.captured_size;
    rec.captured_extents = r.captured_extents;
    rec.info = r.info;
    if (status == capture::kStatusNormal ||
        status == capture::kStatusCapturedWithWarning) {
      rec.size = r.captured_size;
      rec.content_hash = r.captured_content_hash;
      std::vector<DataChunk> chunks(pending_chunks.begin(),
                                    pending_chunks.end());
      rec.extents = ExtentsForSpan(chunks, f.start, r.captured_size);
    }
    return rec;
  }

  base::Error FlushReady(const base::Context& ctx, uint64_t end) {
    std::lock_guard emit(emit_mu);
    for (;;) {
      FileExtentRecord rec;
      {
        std::lock_guard lock(mu);
        if (pending_files.empty()) return {};
        const PendingFile& head = pending_files.front();
        if (!head.done) return {};
        uint64_t size = head.result.captured_size;
        if (size != 0 && end < head.start + size) return {};
        rec = RecordFor(head);
      }
      if (base::Error e = cfg.extent_sink(ctx, rec)) return e;
      std::lock_guard lock(mu);
      if (pending_files.empty() ||
          pending_files.front().ordinal != rec.ordinal) {
        return base::NewError(fmt::format(
            "datastream stream writer: pending ordinal {} changed before "
            "removal",
            rec.ordinal));
      }
      uint64_t size = pending_files.front().result.captured_size;
      pending_bytes = pending_bytes > size ? pending_bytes - size : 0;
      pending_files.pop_front();
      uint64_t next = pending_files.empty()
                          ? std::numeric_limits<uint64_t>::max()
                          : pending_files.front().start;
      while (!pending_chunks.empty() &&
             pending_chunks.front().offset +
                     pending_chunks.front().plain_size <=
                 next) {
        pending_chunks.pop_front();
      }
    }
  }

  base::Error End(const base::Context& ctx) {
    pipe.CloseWrite({});
    if (base::Error e = Wait(ctx)) return e;
    return FlushReady(ctx, std::numeric_limits<uint64_t>::max());
  }

  StreamWriterConfig cfg;
  std::vector<uint8_t> key;
  uint64_t base;
  StageBuffers* stage_home;
  StagedPipe pipe;
  std::thread splitter;

  std::mutex done_mu;
  std::condition_variable done_cv;
  bool done = false;
  base::Error done_err;
  bool received = false;
  base::Error received_err;

  std::mutex mu;
  std::deque<PendingFile> pending_files;
  std::deque<DataChunk> pending_chunks;
  uint64_t pending_bytes = 0;
  uint64_t last_chunk_end = 0;
  std::mutex emit_mu;
};

StreamWriter::StreamWriter(StreamWriterConfig cfg)
    : cfg_(std::move(cfg)), stage_(std::make_unique<StageBuffers>()) {}
StreamWriter::~StreamWriter() = default;

base::Result<std::unique_ptr<StreamWriter>> NewStreamWriter(
    StreamWriterConfig cfg) {
  std::vector<uint8_t> key = cfg.data.object_id_key;
  if (key.empty()) {
    if (!cfg.data.use_built_in_object_id_key) {
      return base::Fail(metadata::kErrNoObjectIDKey);
    }
    key.assign(kDefaultChunkObjectIDKey.begin(),
               kDefaultChunkObjectIDKey.end());
  }
  if (!cfg.upload) {
    cfg.upload = [](const base::Context&, const DataChunk&) {
      return base::Error();
    };
  }
  if (!cfg.extent_sink) {
    cfg.extent_sink = [](const base::Context&, const FileExtentRecord&) {
      return base::Error();
    };
  }
  if (cfg.copy_buffer_size < 1) cfg.copy_buffer_size = 131072;
  if (cfg.max_pending_files == 0) cfg.max_pending_files = 128;
  if (cfg.max_pending_bytes == 0) cfg.max_pending_bytes = 67108864;
  std::unique_ptr<StreamWriter> w(new StreamWriter(std::move(cfg)));
  w->key_ = std::move(key);
  return w;
}

base::Error StreamWriter::Writable(const base::Context& ctx) const {
  if (err_) return err_;
  if (closed_) return kErrClosed;
  return ctx.Err();
}

base::Error StreamWriter::EndSegment(const base::Context& ctx) {
  if (!segment_) return {};
  base::Error e = segment_->End(ctx);
  if (e) {
    err_ = e;
  }
  segment_.reset();
  return e;
}

base::Error StreamWriter::CaptureFile(const base::Context& ctx,
                                      uint64_t ordinal, std::string_view path,
                                      capture::FileSource* source) {
  if (source == nullptr) return kErrNilSource;
  if (base::Error e = Writable(ctx)) return e;
  const Options& data = cfg_.data;
  uint64_t threshold = data.large_file_cdc_threshold_bytes;
  capture::FileSource* src = source;
  std::unique_ptr<CachedStatSource> cached;
  bool large = false;
  if (threshold != 0) {
    base::Result<capture::FileInfo> st = source->Stat(ctx, path);
    large = st.has_value() && st->size >= 0 &&
            data.IsLargeFileForCDC(static_cast<uint64_t>(st->size));
    cached = std::make_unique<CachedStatSource>(*source, std::string(path),
                                                std::move(st));
    src = cached.get();
  }
  if (base::Error e = Writable(ctx)) return e;
  if (segment_ && large) {
    SegmentationStats::RecordForcedFlush(data.segmentation);
    if (base::Error e = EndSegment(ctx)) return e;
  }
  if (segment_ &&
      segment_->ExceedsBudget(cfg_.max_pending_files, cfg_.max_pending_bytes)) {
    if (base::Error e = EndSegment(ctx)) return e;
  }
  if (!segment_) {
    segment_ =
        std::make_unique<Segment>(cfg_, key_, stream_offset_, stage_.get());
    segment_->Start(ctx);
  }
  Segment* seg = segment_.get();
  {
    std::lock_guard lock(seg->mu);
    seg->pending_files.push_back(
        PendingFile{ordinal, std::string(path), stream_offset_, false, {}});
  }
  capture::StreamOptions copts = data.capture;
  copts.extent_start = stream_offset_;
  size_t bufsize = static_cast<size_t>(cfg_.copy_buffer_size);
  capture::CapturedFile result = capture::CaptureFileStream(
      ctx, *src, path,
      [&](const base::Context&, format::Reader& r) -> base::Error {
        // The file is read into the pipe's staging, at most a copy buffer
        // at a time (the capture hashes each read while it is still in the
        // nearer caches), while the chunker cuts what came before.
        const StagedPipe::FillFn fill = [&](std::span<uint8_t> out) {
          return r.Read(out);
        };
        for (;;) {
          base::Result<size_t> n = seg->pipe.WriteFrom(bufsize, fill);
          if (!n) return n.error();
          if (*n == 0) return {};
        }
      },
      copts);
  uint64_t captured = result.captured_size;
  stream_offset_ += captured;
  uint64_t end = 0;
  {
    std::lock_guard lock(seg->mu);
    PendingFile* found = nullptr;
    for (PendingFile& f : seg->pending_files) {
      if (f.ordinal == ordinal && !f.done) {
        found = &f;
        break;
      }
    }
    if (found == nullptr) {
      return base::NewError(fmt::format(
          "datastream stream writer: pending ordinal {} not found", ordinal));
    }
    found->done = true;
    found->result = std::move(result);
    seg->pending_bytes += captured;
    end = seg->last_chunk_end;
  }
  if (base::Error e = seg->FlushReady(ctx, end)) return e;
  bool reset = large || (threshold != 0 && captured >= threshold);
  SegmentationStats::RecordFile(data.segmentation, threshold, reset, captured);
  if (reset) {
    if (base::Error e = Flush(ctx)) return e;
    SegmentationStats::RecordForcedFlush(data.segmentation);
  }
  return {};
}

base::Error StreamWriter::Flush(const base::Context& ctx) {
  if (err_) return err_;
  if (closed_) return kErrClosed;
  return EndSegment(ctx);
}

base::Error StreamWriter::Close(const base::Context& ctx) {
  closed_ = true;
  if (!segment_) return err_;
  base::Error e = segment_->End(ctx);
  if (e) {
    // After a scope that ended the wait, the segment stays: a later Close
    // with a live scope waits for its splitter again.
    if (segment_->Received()) {
      err_ = e;
      segment_.reset();
    }
    return e;
  }
  segment_.reset();
  err_ = {};
  return {};
}

}  // namespace reduvoduvi::datastream
