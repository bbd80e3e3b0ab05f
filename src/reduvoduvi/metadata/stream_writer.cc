/*
 * Turns an ordered stream of entries into stored metablocks plus one index object. Each accepted
 * entry is encoded as a logical record and queued in pending_; in content-defined mode the record
 * bytes also go through a bounded pipe to a second thread, which reports chunk ends as offsets in
 * the record stream. The appending thread collects those ends on later calls, maps each to a whole
 * record and builds blocks from the front of the queue. In fixed mode there is no thread, and the
 * entry count alone decides the cuts. Finish must come last: it ends the pipe, joins the thread,
 * cuts what is left and stores the index.
 */
#include "reduvoduvi/metadata/stream_writer.h"

#include <cxxabi.h>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <typeinfo>

#include "base/gofmt.h"
#include "base/oserror.h"
#include "extras/fastcdc/fastcdc.h"
#include "reduvoduvi/format/errors.h"
#include "reduvoduvi/format/metablock_index.h"

namespace reduvoduvi::metadata {

using format::kErrInvalidCount;
using format::kErrInvalidSection;
using format::kErrUnsupportedVersion;
using format::WithDetail;

constexpr base::Sentinel kErrMetadataStreamClosed{"metadata stream: closed"};
constexpr base::Sentinel kErrMetadataStreamEntryOutOfOrder{
    "metadata stream: entry out of order"};
constexpr base::Sentinel kErrMetadataStreamDuplicateEntry{
    "metadata stream: duplicate entry"};

namespace {

// Records are handed to the chunking thread in batches of this size: one
// hand-over per record would cost a thread switch per entry. Cuts depend
// only on the bytes, so batching does not change the blocks.
constexpr size_t kRecordBatch = 64 << 10;
// Limit on unread bytes in the pipe; a writer that gets this far ahead of the chunker waits.
constexpr size_t kPipeCapacity = 1 << 20;

// The type's name as its source spells it ("ns::Planner"), for messages
// that name a value's type; the compiler's mangled form if it cannot be
// read back.
std::string ReadableTypeName(const std::type_info& t) {
  int status = 0;
  // __cxa_demangle returns a malloc'ed buffer, so it has to be released with free, not delete.
  std::unique_ptr<char, decltype(&std::free)> name(
      abi::__cxa_demangle(t.name(), nullptr, nullptr, &status), &std::free);
  return status == 0 && name ? std::string(name.get()) : std::string(t.name());
}

}  // namespace

// A bounded in-memory byte pipe between the appending thread and the
// chunking thread. Either side may close it with an error, which the other
// side then gets from its next call instead of blocking.
class RecordPipe final : public fastcdc::Reader {
 public:
  // Returns once all the data is in the pipe, or with an error after possibly only part of it.
  // Data larger than the free room goes in piece by piece: with 1,000,000 bytes unread, a write of
  // 100,000 puts in 48,576 and waits for Read to make room for the rest.
  base::Error Write(std::span<const uint8_t> data) {
    std::unique_lock<std::mutex> lk(mu_);
    while (!data.empty()) {
      cv_.wait(lk, [&] {
        return read_closed_ || write_closed_ || Buffered() < kPipeCapacity;
      });
      if (read_closed_) return read_err_;
      if (write_closed_) return base::kErrClosedPipe;
      if (rpos_ > 0 && rpos_ == buf_.size()) {
        buf_.clear();
        rpos_ = 0;
      }
      size_t n = std::min(data.size(), kPipeCapacity - Buffered());
      buf_.insert(buf_.end(), data.begin(), data.begin() + n);
      data = data.subspan(n);
      cv_.notify_all();
    }
    return {};
  }

  // Waits for at least one byte, then returns what is there, up to p.size(), without waiting to
  // fill p.
  fastcdc::ReadResult Read(std::span<uint8_t> p) override {
    std::unique_lock<std::mutex> lk(mu_);
    cv_.wait(lk,
             [&] { return read_closed_ || write_closed_ || Buffered() > 0; });
    if (read_closed_) return {0, read_err_};
    // The writer's end or error is reported only when the buffer is empty, so bytes written before
    // CloseWrite are still delivered.
    if (Buffered() == 0) return {0, write_err_ ? write_err_ : base::kEOF};
    size_t n = std::min(p.size(), Buffered());
    std::memcpy(p.data(), buf_.data() + rpos_, n);
    rpos_ += n;
    if (rpos_ == buf_.size()) {
      buf_.clear();
      // The consumed front is dropped only after more than 1 MiB of it has built up, so the unread
      // rest isn't moved on each read. With the limit on unread bytes this keeps buf_ within 2
      // MiB.
      rpos_ = 0;
    } else if (rpos_ > kPipeCapacity) {
      buf_.erase(buf_.begin(), buf_.begin() + static_cast<ptrdiff_t>(rpos_));
      rpos_ = 0;
    }
    cv_.notify_all();
    return {n, {}};
  }

  // The writing side is done; err (nil: a clean end) reaches the reader
  // once the buffered bytes are read.
  void CloseWrite(base::Error err) {
    std::lock_guard<std::mutex> lk(mu_);
    if (write_closed_) return;
    write_closed_ = true;
    write_err_ = std::move(err);
    cv_.notify_all();
  }
  // The reading side has stopped; writers get err from now on.
  void CloseRead(base::Error err) {
    std::lock_guard<std::mutex> lk(mu_);
    if (read_closed_) return;
    read_closed_ = true;
    // Write returns this value as its result, so a nil reason must become an error; otherwise a
    // write into a closed pipe would look like a success.
    read_err_ = err ? std::move(err) : base::kErrClosedPipe;
    cv_.notify_all();
  }

 private:
  size_t Buffered() const { return buf_.size() - rpos_; }

  std::mutex mu_;
  // Shared by both sides, each waiting for its own condition.
  std::condition_variable cv_;
  std::vector<uint8_t> buf_;
  // Bytes before rpos_ are consumed; the unread ones run from there to the end of buf_.
  size_t rpos_ = 0;
  bool write_closed_ = false;
  base::Error write_err_;
  bool read_closed_ = false;
  base::Error read_err_;
};

MetadataStreamWriter::MetadataStreamWriter(MetadataObjectSink* sink,
                                           BuildOptions opts)
    : opts_(std::move(opts)), sink_(sink) {}

// The thread uses this object's members, so it must have ended before they are destroyed;
// destroying a joinable std::thread would also terminate the program.
MetadataStreamWriter::~MetadataStreamWriter() {
  StopChunker(kErrMetadataStreamClosed);
}

// Closing comes before joining: a chunker waiting in Read for more bytes would otherwise never
// end. A second call does nothing, so the destructor may follow Finish, and in fixed mode there is
// neither pipe nor thread to stop.
void MetadataStreamWriter::StopChunker(base::Error reason) {
  if (pipe_) pipe_->CloseWrite(std::move(reason));
  if (chunker_.joinable()) chunker_.join();
}

base::Result<std::unique_ptr<MetadataStreamWriter>>
NewMetadataStreamWriterWithSink(MetadataObjectSink* sink,
                                const BuildOptions& options) {
  if (!sink)
    return base::Fail(
        WithDetail(kErrInvalidSection, "nil metadata object sink"));
  BuildOptions opts = options;
  if (opts.path_order.empty())
    opts.path_order = std::string(kPathOrderFSWalkV1);
  if (opts.path_order != kPathOrderFSWalkV1) {
    return base::Fail(WithDetail(
        kErrUnsupportedVersion,
        "unsupported metadata path order " + base::Quote(opts.path_order)));
  }
  // Options are checked before StartCDC, so a refusal here has no running thread to undo.
  if (auto e = opts.path_encryption.Validate()) return base::Fail(e);
  if (auto e = opts.ValidateObjectIDKey()) return base::Fail(e);
  std::unique_ptr<MetadataStreamWriter> w(new MetadataStreamWriter(sink, opts));
  const BlockPlanner* planner = opts.planner.get();
  if (planner == nullptr) {
    if (auto e = w->StartCDC(DefaultMetadataCDCConfig(), 0)) {
      return base::Fail(e);
    }
  } else if (auto* c = dynamic_cast<const CDCBlockPlanner*>(planner)) {
    if (auto e = w->StartCDC(c->config(), c->buffer_size)) return base::Fail(e);
  } else if (auto* f = dynamic_cast<const FixedBlockPlanner*>(planner)) {
    w->mode_ = MetadataStreamWriter::Mode::kFixed;
    w->fixed_max_ = f->maxEntries();
  } else {
    return base::Fail(WithDetail(
        kErrUnsupportedVersion,
        std::string("streaming metadata writer does not support planner ") +
            ReadableTypeName(typeid(*planner))));
  }
  return w;
}

// Starts the chunking thread. It holds its own reference to the pipe but reaches the writer
// through this, which relies on StopChunker joining it.
base::Error MetadataStreamWriter::StartCDC(const cdc::Config& cfg,
                                           uint32_t buffer_size) {
  mode_ = Mode::kContentDefined;
  pipe_ = std::make_shared<RecordPipe>();
  chunker_ = std::thread([this, cfg, buffer_size, pipe = pipe_] {
    base::Error err =
        cdc::Split(base::Context(), *pipe, cfg, buffer_size,
                   [this](int64_t off, int64_t len, std::span<const uint8_t>) {
                     std::lock_guard<std::mutex> lk(chunk_mu_);
                     // Ends are offsets in the whole record stream, the same scale as
                     // pending_record_end_.
                     chunk_ends_.push_back(off + len);
                     return base::Error();
                   });
    // Written without a lock: Finish reads it only after the join.
    chunker_err_ = err;
    // Nothing reads any more: later writes fail with the reason instead of
    // waiting for a reader that is gone.
    pipe->CloseRead(err);
  });
  return {};
}

base::Error MetadataStreamWriter::Append(const Entry& entry) {
  return AppendEntry(entry);
}

base::Error MetadataStreamWriter::Append(Entry&& entry) {
  return AppendEntry(std::move(entry));
}

// Checks the key, encodes the record, then queues the entry, and only after that lets bytes reach
// the chunker. A reported chunk end therefore belongs to a record already entered in
// pending_record_end_.
template <typename E>
base::Error MetadataStreamWriter::AppendEntry(E&& entry) {
  if (closed_) return kErrMetadataStreamClosed;
  auto key = NewEntryKey(entry.path, entry.kind);
  if (!key) return key.error();
  if (has_last_) {
    int c = CompareEntryKeysV1(*key, last_key_);
    if (c < 0) {
      return WithDetail(
          kErrMetadataStreamEntryOutOfOrder,
          base::Quote(key->path) + " after " + base::Quote(last_key_.path));
    }
    if (c == 0) {
      return WithDetail(kErrMetadataStreamDuplicateEntry,
                        base::Quote(key->path));
    }
  }
  // In content-defined mode the buffer may still hold earlier records, so this record's length is
  // the growth, not the size.
  const size_t before = record_buf_.size();
  if (auto e = AppendCanonicalLogicalRecord(entry, record_buf_)) return e;
  const int64_t len = static_cast<int64_t>(record_buf_.size() - before);
  // Fixed mode needs only the lengths.
  if (mode_ == Mode::kFixed) record_buf_.clear();
  // The entry is moved from only here, after the last check that can refuse it.
  pending_.push_back(std::forward<E>(entry));
  logical_offset_ += len;
  pending_record_end_.push_back(logical_offset_);
  last_key_ = std::move(*key);
  has_last_ = true;
  if (mode_ == Mode::kContentDefined) {
    if (record_buf_.size() >= kRecordBatch) {
      if (auto e = WriteBuffered()) return e;
    }
    // Takes whatever ends the thread has reported so far. Late ones are picked up by a later call
    // in the same order, so timing shifts when a block is built but not where it is cut.
    return FlushAvailableChunks();
  }
  if (mode_ == Mode::kFixed) {
    if (static_cast<int64_t>(pending_.size()) >= fixed_max_) {
      return FlushPendingPrefix(static_cast<size_t>(fixed_max_));
    }
    return {};
  }
  return WithDetail(kErrInvalidSection, "metadata stream mode");
}

base::Error MetadataStreamWriter::WriteBuffered() {
  if (record_buf_.empty()) return {};
  base::Error e = pipe_->Write(record_buf_);
  record_buf_.clear();
  return e;
}

// The list is swapped out under the lock and worked through without it, so the chunker can go on
// reporting while blocks are built and stored.
base::Error MetadataStreamWriter::FlushAvailableChunks() {
  std::vector<int64_t> ends;
  {
    std::lock_guard<std::mutex> lk(chunk_mu_);
    ends.swap(chunk_ends_);
  }
  for (int64_t end : ends) {
    if (auto e = FlushThroughLogicalOffset(end)) return e;
  }
  return {};
}

// Cuts a block after the record that holds the chunk's last byte. With records ending at 100, 250
// and 400, a chunk end of 180 finds 250 and flushes two records, setting covered_offset_ to 250. A
// next end of 240 lies in the same long record and is skipped, so no block is cut for it.
base::Error MetadataStreamWriter::FlushThroughLogicalOffset(int64_t end) {
  if (covered_offset_ >= end) return {};
  auto it = std::lower_bound(pending_record_end_.begin(),
                             pending_record_end_.end(), end);
  if (it == pending_record_end_.end()) return {};
  return FlushPendingPrefix(
      static_cast<size_t>(it - pending_record_end_.begin()) + 1);
}

// Builds one block from the n oldest pending entries and hands it to the sink. Totals and queues
// change only after the build succeeded.
base::Error MetadataStreamWriter::FlushPendingPrefix(size_t n) {
  if (n == 0) return {};
  if (n > pending_.size())
    return WithDetail(kErrInvalidCount, "metadata stream block range");
  auto built = BuildMetaBlock(std::span<const Entry>(pending_.data(), n),
                              *sink_, false, opts_);
  if (!built) return built.error();
  blocks_.push_back(std::move(built->block));
  block_descs_.push_back(built->desc);
  meta_block_bytes_ += built->desc.plain_size;
  data_refs_ += built->data_chunk_refs.size();
  external_count_ += built->external_count;
  // Must be read before the erase below removes this element. Offsets stay absolute: the remaining
  // ends are not shifted down.
  covered_offset_ = pending_record_end_[n - 1];
  pending_.erase(pending_.begin(),
                 pending_.begin() + static_cast<ptrdiff_t>(n));
  pending_record_end_.erase(
      pending_record_end_.begin(),
      pending_record_end_.begin() + static_cast<ptrdiff_t>(n));
  return {};
}

base::Result<BuiltMetadata> MetadataStreamWriter::Finish() {
  if (closed_) return base::Fail(kErrMetadataStreamClosed);
  closed_ = true;
  if (mode_ == Mode::kContentDefined) {
    base::Error werr = WriteBuffered();
    // The join makes the list of chunk ends complete and chunker_err_ readable, so both are used
    // only after it.
    StopChunker(werr);
    // Checked before werr, because a failed write is often just the echo of the chunker having
    // stopped; its own error names the cause.
    if (chunker_err_) return base::Fail(chunker_err_);
    if (werr) return base::Fail(werr);
    if (auto e = FlushAvailableChunks()) return base::Fail(e);
  }
  // In fixed mode this is the remainder: with a maximum of 3 and 8 entries, two blocks are already
  // cut and the last two entries form the third. With nothing pending it does nothing.
  if (auto e = FlushPendingPrefix(pending_.size())) return base::Fail(e);
  return FinishBuiltMetadata();
}

base::Result<std::vector<uint8_t>> BuildMetaBlockIndexForStream(
    std::span<const MetaBlockStreamDesc> descs) {
  std::vector<format::MetaBlockDescV1> out;
  out.reserve(descs.size());
  bool any_path_order = false;
  for (const MetaBlockStreamDesc& d : descs) {
    format::MetaBlockDescV1 m;
    m.first_path = d.first_path;
    m.last_path = d.last_path;
    m.first_path_hash128 = PathHash128(d.first_path);
    m.last_path_hash128 = PathHash128(d.last_path);
    m.block_id = format::As<format::MetaBlockID>(d.id);
    m.item_count = d.item_count;
    m.plain_size = d.plain_size;
    m.stored_size = d.stored_size;
    m.flags = d.path_order ? format::MetaBlockDescPathOrderFlags(d.first_kind,
                                                                 d.last_kind)
                           : 0;
    any_path_order = any_path_order || d.path_order;
    out.push_back(std::move(m));
  }
  // Without path-order blocks the checked encoder goes first; its error is not returned but leads
  // to the encoding in entry order.
  if (!any_path_order) {
    auto checked = format::EncodeMetaBlockIndexV1(out);
    if (checked) return checked;
  }
  return format::EncodeMetaBlockIndexInEntryOrder(out);
}

base::Result<BuiltMetadata> MetadataStreamWriter::FinishBuiltMetadata() {
  auto plain = BuildMetaBlockIndexForStream(block_descs_);
  if (!plain) return base::Fail(plain.error());
  auto sealed = opts_.path_encryption.EncryptMetaBlockIndex(*plain);
  if (!sealed) return base::Fail(sealed.error());
  // The ID, hash and size all describe the sealed bytes, as the sink receives them, not the plain
  // index.
  const ObjectID id = ObjectIDForBytes(opts_.objectIDKey(), *sealed);
  if (auto e = sink_->PutMetadataObject(
          {kObjectMetablockIndex, id, *sealed, nullptr})) {
    return base::Fail(e);
  }
  BuiltMetadata out;
  out.root.format_version = 1;
  out.root.meta_block_index_id = id;
  out.root.meta_block_index_hash = format::HashBytes(*sealed);
  out.root.meta_block_index_bytes = sealed->size();
  out.root.meta_block_index_chunks = {id};
  out.root.meta_block_count = blocks_.size();
  out.root.meta_block_bytes = meta_block_bytes_;
  out.root.external_extent_objects = static_cast<uint64_t>(external_count_);
  out.root.extra_objects = 0;
  out.root.data_chunk_refs = data_refs_;
  out.index_id = id;
  // Moved out only after the hash, the size and the sink have used the bytes.
  out.index_bytes = std::move(*sealed);
  out.blocks = blocks_;
  auto key = opts_.objectIDKey();
  out.object_id_key.assign(key.begin(), key.end());
  out.external_count = external_count_;
  return out;
}

}  // namespace reduvoduvi::metadata
