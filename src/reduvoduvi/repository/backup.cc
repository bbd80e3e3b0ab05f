#include "reduvoduvi/repository/backup.h"

#include <atomic>
#include <cctype>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <functional>
#include <mutex>
#include <set>
#include <thread>
#include <unordered_set>

#include "extras/sio/sio.h"
#include "reduvoduvi/capture/local_source.h"
#include "reduvoduvi/capture/prefetch.h"
#include "reduvoduvi/capture/walk.h"
#include "reduvoduvi/datastream/stream_writer.h"
#include "reduvoduvi/format/errors.h"
#include "reduvoduvi/format/warning.h"
#include "reduvoduvi/gc/barrier.h"
#include "reduvoduvi/iobudget/iobudget.h"
#include "reduvoduvi/metadata/entry_key.h"
#include "reduvoduvi/metadata/extra_values.h"
#include "reduvoduvi/publish/lease.h"
#include "reduvoduvi/publish/revision_names.h"
#include "reduvoduvi/publish/warnings.h"
#include "reduvoduvi/repo/id.h"
#include "reduvoduvi/repository/entries.h"
#include "reduvoduvi/repository/incremental.h"
#include "reduvoduvi/repository/key_material.h"
#include "reduvoduvi/repository/lease_renewal.h"
#include "reduvoduvi/repository/manifest.h"
#include "reduvoduvi/repository/reader.h"
#include "reduvoduvi/repository/repair_inventory.h"
#include "reduvoduvi/repository/source_selection.h"
#include "reduvoduvi/workspace/workspace.h"

namespace reduvoduvi::repository {

constexpr base::Sentinel kErrNilDirectorySource{
    "reduvoduvi repository: nil directory source",
    base::Category::kInvalidArgument};
constexpr base::Sentinel kErrNilStore{"reduvoduvi repository: nil store",
                                      base::Category::kInvalidArgument};
constexpr base::Sentinel kErrNothingToBackUp{
    "reduvoduvi repository: nothing to back up: every root is excluded",
    base::Category::kInvalidArgument};

namespace {

using SteadyClock = std::chrono::steady_clock;

// Bytes of chunks being encrypted and stored at once, unless the options
// say otherwise; the buffer pool keeps that much and a margin.
constexpr uint64_t kDefaultUploadInFlightBytes = uint64_t{96} << 20;
constexpr uint64_t kBufferPoolMarginBytes = uint64_t{32} << 20;
constexpr int kRunCopyBufferSize = 1 << 20;
// A put batch is committed once it holds this many bytes.
constexpr uint64_t kBatchCommitBytes = uint64_t{1} << 30;

int64_t Since(SteadyClock::time_point t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             SteadyClock::now() - t)
      .count();
}

base::Error WrapCanonical(const std::string& detail) {
  return base::WithCause(format::kErrInvalidCanonical.Message() + ": " + detail,
                         format::kErrInvalidCanonical);
}

std::string Quote(std::string_view s);

// A few threads that encrypt and store data chunks beside the splitter,
// with a bound on chunks and bytes in flight. The first failure is sticky:
// every later Submit and the final Drain return it.
class UploadPool {
 public:
  UploadPool(int threads, uint64_t max_bytes)
      : max_bytes_(max_bytes), max_tasks_(static_cast<size_t>(threads) * 2) {
    for (int i = 0; i < threads; ++i) workers_.emplace_back([this] { Work(); });
  }
  ~UploadPool() {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    for (std::thread& t : workers_) t.join();
  }

  base::Error Submit(uint64_t bytes, std::function<base::Error()> task) {
    std::unique_lock lock(mu_);
    room_.wait(lock, [&] {
      return err_ || (queue_.size() + running_ < max_tasks_ &&
                      (bytes_ == 0 || bytes_ + bytes <= max_bytes_));
    });
    if (err_) return err_;
    bytes_ += bytes;
    queue_.push_back({bytes, std::move(task)});
    cv_.notify_one();
    return {};
  }

  base::Error Drain() {
    std::unique_lock lock(mu_);
    room_.wait(lock, [&] { return queue_.empty() && running_ == 0; });
    return err_;
  }

 private:
  struct Task {
    uint64_t bytes;
    std::function<base::Error()> fn;
  };
  void Work() {
    std::unique_lock lock(mu_);
    for (;;) {
      cv_.wait(lock, [&] { return stop_ || !queue_.empty(); });
      if (queue_.empty()) return;
      Task t = std::move(queue_.front());
      queue_.pop_front();
      ++running_;
      base::Error e;
      if (!err_) {
        lock.unlock();
        e = t.fn();
        lock.lock();
      }
      --running_;
      bytes_ -= t.bytes;
      if (e && !err_) err_ = e;
      room_.notify_all();
    }
  }

  uint64_t max_bytes_;
  size_t max_tasks_;
  std::mutex mu_;
  std::condition_variable cv_, room_;
  std::deque<Task> queue_;
  size_t running_ = 0;
  uint64_t bytes_ = 0;
  base::Error err_;
  bool stop_ = false;
  std::vector<std::thread> workers_;
};

// The state of one run, shared by the walk, the stream writer's splitter
// and the metadata writer's sink.
struct RunState {
  RunState(const base::Context& c, blobstore::BlobStore& s, const Options& o)
      : ctx(c), store(s), opts(o) {}

  base::Context ctx;
  blobstore::BlobStore& store;
  std::shared_ptr<capture::DirectoryFileSource> source;
  const Options& opts;
  std::vector<uint8_t> object_key;
  crypto::Material material;
  uint8_t put_mode = 2;
  // Chunk plaintext and stored bytes travel in these buffers, handed from
  // the splitter to the upload workers and back (bounded by the run's
  // in-flight budget plus a margin).
  std::unique_ptr<iobudget::BufferPool> buffers;
  // Data chunks and metadata objects go through one put batch when the
  // store offers batches and the put mode trusts the bytes: their
  // durability is paid once per batch, and the batch is committed before
  // the manifest (the first object that references them) is stored.
  std::unique_ptr<blobstore::PutBatch> batch;
  std::atomic<uint64_t> batch_bytes{0};
  std::mutex commit_mu;
  // Declared before the writers: destroyed after them, so a splitter that
  // still runs on a way out never submits to a pool that is gone.
  std::unique_ptr<UploadPool> pool;
  std::unique_ptr<datastream::StreamWriter> data_writer;
  std::unique_ptr<metadata::MetadataStreamWriter> meta_writer;
  datastream::Timing data_timing;
  datastream::SegmentationStats cdc_stats;
  std::atomic<int64_t> encrypt_ns{0}, data_put_ns{0}, meta_put_ns{0};

  std::mutex mu;
  uint64_t next_ordinal = 0;
  std::vector<ObjectRef> refs;
  std::vector<ObjectRef> data_refs;
  std::vector<datastream::DataChunk> data_chunks;
  ManifestDataChunkSummaryBuilder data_summary;
  std::vector<format::RevisionWarning> warnings;
  uint64_t changed_files = 0, folder_count = 0, logical_bytes = 0,
           deleted_files = 0, read_errors = 0, uploaded_data_bytes = 0,
           uploaded_data_chunks = 0;
  std::unordered_set<format::ChunkID> referenced_chunk_seen;
  FeatureUsage feature_usage;  // written by the run's task only
  std::string parent_revision_id;
  Instrumentation instrumentation;

  // Incremental reuse: the quick index of the source's latest revision in
  // use (none: not found, unusable or dropped), and the records collected
  // for the next run's index (guarded by mu).
  std::optional<QuickRevisionIndex> quick_index;
  bool quick_collect = false;
  std::vector<QuickIndexPathRecord> quick_path_records;
  std::vector<QuickIndexDataChunk> quick_data_chunks;
  std::vector<QuickIndexObjectRef> quick_data_refs;
  std::unordered_set<format::ChunkID> quick_chunk_seen, quick_ref_seen;

  bool Enabled(std::string_view f) const {
    return feature_usage.enabled.contains(std::string(f));
  }

  ProgressEvent ProgressEventLocked(std::string_view phase,
                                    std::string_view path) const {
    ProgressEvent e;
    e.phase = std::string(phase);
    e.message = std::string(PhaseMessage(phase));
    e.scanned_files = changed_files + deleted_files + read_errors;
    e.completed_files = changed_files;
    e.completed_bytes = logical_bytes;
    e.uploaded_bytes = uploaded_data_bytes;
    e.uploaded_chunks = uploaded_data_chunks;
    e.read_errors = read_errors;
    e.deleted_during_backup = deleted_files;
    e.current_path = std::string(path);
    return e;
  }

  void EmitProgress(const base::Context& c, std::string_view phase,
                    std::string_view path = {}) {
    if (!opts.progress) return;
    ProgressEvent e;
    {
      std::lock_guard lock(mu);
      e = ProgressEventLocked(phase, path);
    }
    opts.progress(c, e);
  }

  base::Result<blobstore::PutResult> PutObjectBytes(
      const base::Context& c, std::span<const uint8_t> bytes,
      const ObjectRef& ref) {
    if (put_mode == 1) {
      format::BytesReader r(bytes);
      return blobstore::PutWithResult(c, store, ref, r);
    }
    if (batch) {
      base::Result<blobstore::PutResult> r =
          batch->PutTrustedBytesWithResult(c, ref, bytes);
      if (!r) return r;
      // A long run commits as it goes, so the final commit stays short.
      if (batch_bytes.fetch_add(bytes.size()) + bytes.size() >=
          kBatchCommitBytes) {
        if (base::Error e = CommitBatch(c)) return base::Fail(e);
      }
      return r;
    }
    return blobstore::PutTrustedBytesWithResult(c, store, ref, bytes);
  }

  // Makes every batched object durable under its name.
  base::Error CommitBatch(const base::Context& c) {
    if (!batch) return {};
    std::lock_guard lock(commit_mu);
    batch_bytes = 0;
    SteadyClock::time_point t = SteadyClock::now();
    base::Error e = batch->Commit(c);
    data_put_ns.fetch_add(Since(t));
    return e;
  }

  // The first reference of a chunk in this run, in cut order: the summary,
  // the retained lists (their order is the run's output) and the slot of
  // its reference. False for a chunk this run already referenced.
  bool RecordDataChunkReferenceLocked(const datastream::DataChunk& chunk,
                                      size_t* ref_slot) {
    if (quick_collect && quick_chunk_seen.insert(chunk.chunk_id).second) {
      quick_data_chunks.push_back(QuickDataChunk(chunk));
    }
    if (!referenced_chunk_seen.insert(chunk.chunk_id).second) return false;
    data_summary.AddChunkID(chunk.plain_size, chunk.id);
    *ref_slot = SIZE_MAX;
    if (opts.retain_result_object_refs) {
      *ref_slot = data_refs.size();
      data_refs.emplace_back();
    }
    if (opts.retain_result_data_chunks) {
      datastream::DataChunk copy = chunk;
      if (!opts.retain_data_chunk_bytes)
        std::vector<uint8_t>().swap(copy.bytes);
      data_chunks.push_back(std::move(copy));
    }
    return true;
  }

  // Encrypts and stores one chunk; safe on any thread. The stored bytes
  // are built in a buffer of the pool, which gets it back afterwards.
  base::Error StoreDataChunk(const base::Context& c,
                             const datastream::DataChunk& chunk,
                             size_t ref_slot) {
    SteadyClock::time_point t = SteadyClock::now();
    std::vector<uint8_t> stored =
        buffers->Take(chunk.bytes.size() + chunk.bytes.size() / 2048 + 256);
    struct GiveBack {
      iobudget::BufferPool& pool;
      std::vector<uint8_t>& buf;
      ~GiveBack() { pool.Give(std::move(buf)); }
    } give_back{*buffers, stored};
    sio::VectorWriter w(&stored);
    base::Result<crypto::EncryptedDataChunk> enc =
        crypto::EncryptDataChunkWithChunkIDTo(w, chunk.bytes, material,
                                              chunk.chunk_id);
    encrypt_ns.fetch_add(Since(t));
    if (!enc) return enc.error();
    ObjectRef ref{"data", format::As<format::ObjectID>(chunk.chunk_id),
                  enc->stored_hash, enc->stored_size};
    t = SteadyClock::now();
    base::Result<blobstore::PutResult> put = PutObjectBytes(c, stored, ref);
    if (!put) return put.error();
    data_put_ns.fetch_add(Since(t));
    std::optional<ProgressEvent> event;
    {
      std::lock_guard lock(mu);
      if (ref_slot != SIZE_MAX) data_refs[ref_slot] = ref;
      RecordQuickDataRefLocked(ref);
      if (put->written) {
        uploaded_data_bytes += chunk.plain_size;
        uploaded_data_chunks++;
        if (opts.progress) event = ProgressEventLocked(kPhaseUploading, "");
      }
    }
    if (event) opts.progress(c, *event);
    return {};
  }

  // The stream writer's upload, on its splitter task. Bookkeeping happens
  // here in cut order; encryption and the store run on the upload workers
  // when there are any, so chunk bytes, IDs and entry order are the same
  // whatever the number of workers. A chunk already referenced by this run
  // is neither encrypted nor stored again.
  // The chunk's bytes move to the worker (no copy) and go back to the
  // buffer pool once encrypted.
  base::Error PutDataChunk(const base::Context& c,
                           datastream::DataChunk& chunk) {
    size_t slot = SIZE_MAX;
    {
      std::lock_guard lock(mu);
      if (!RecordDataChunkReferenceLocked(chunk, &slot)) return {};
    }
    if (!pool) return StoreDataChunk(c, chunk, slot);
    const uint64_t size = chunk.plain_size;
    auto owned = std::make_shared<datastream::DataChunk>(std::move(chunk));
    return pool->Submit(size, [this, c, owned, slot] {
      base::Error e = StoreDataChunk(c, *owned, slot);
      buffers->Give(std::move(owned->bytes));
      return e;
    });
  }

  base::Error PutMetadataObject(const metadata::MetadataObject& obj) {
    base::Result<std::string> kind = MetadataObjectBlobKind(obj.kind);
    if (!kind) return kind.error();
    ObjectRef ref{*kind, obj.id, format::HashBytes(obj.body), obj.body.size()};
    SteadyClock::time_point t = SteadyClock::now();
    base::Result<blobstore::PutResult> put = PutObjectBytes(ctx, obj.body, ref);
    if (!put) return put.error();
    meta_put_ns.fetch_add(Since(t));
    std::optional<ProgressEvent> event;
    {
      std::lock_guard lock(mu);
      refs.push_back(ref);
      if (opts.progress) event = ProgressEventLocked(kPhaseMetadata, "");
    }
    if (event) opts.progress(ctx, *event);
    return {};
  }

  void RecordEntryFeatureUsage(const metadata::Entry& e) {
    metadata::Found<std::vector<metadata::Xattr>> x =
        metadata::XattrBlockFromTLVs(e.extra_tlvs);
    if (x.found && !x.err && !x.value.empty()) {
      feature_usage.used.insert(std::string(features::kXattr));
      for (const metadata::Xattr& a : x.value) {
        if (a.name == features::kSecurityCapability) {
          feature_usage.used.insert(std::string(features::kSecurityCapability));
        }
        if (a.name.starts_with("trusted.overlay.")) {
          feature_usage.used.insert(std::string(features::kDockerOverlay2));
        }
      }
    }
    bool file_id = false, hardlink = false;
    for (const format::ExtraTLVV1& t : e.extra_tlvs) {
      if (t.type == kTLVFileIdentity) file_id = true;
      if (t.type == kTLVHardlinkIdentity) hardlink = true;
    }
    if (file_id && hardlink) {
      feature_usage.used.insert(std::string(features::kHardlink));
    }
  }

  // What the run's counters need of an entry, kept apart so that the entry
  // itself can move into the metadata writer.
  struct EntryStats {
    uint16_t kind = 0;
    uint8_t backup_state = 0;
    uint8_t warning_kind = 0;
    uint64_t size = 0;
    std::string warning_path;  // only for an entry that carries a warning

    explicit EntryStats(const metadata::Entry& e)
        : kind(e.kind),
          backup_state(e.backup_state),
          warning_kind(e.warning_kind),
          size(e.size) {
      if (Warns()) warning_path = e.path;
    }
    bool Warns() const {
      return kind == 1 && warning_kind != 0 && backup_state != 0;
    }
  };

  void RecordEntryStatsLocked(EntryStats& e) {
    if (e.kind != 1) return;
    switch (e.backup_state) {
      case 0:
      case 1:
        changed_files++;
        logical_bytes += e.size;
        break;
      case 2:
        deleted_files++;
        break;
      case 3:
      case 4:
        read_errors++;
        break;
      default:
        break;
    }
    if (e.Warns()) {
      warnings.push_back(
          {std::move(e.warning_path), e.warning_kind, e.backup_state,
           std::string(format::WarningMessage(e.warning_kind)), 0});
    }
  }

  void RecordQuickDataRefLocked(const ObjectRef& ref) {
    if (!quick_collect || ref.kind != blobstore::kKindData) return;
    if (quick_ref_seen.insert(format::As<format::ChunkID>(ref.id)).second) {
      quick_data_refs.push_back(QuickDataRef(ref));
    }
  }

  base::Error AppendEntry(const metadata::Entry& e) {
    return AppendEntry(metadata::Entry(e));
  }

  // The entry moves into the metadata writer: what the counters and the
  // next quick index need of it is taken first.
  base::Error AppendEntry(metadata::Entry&& e) {
    RecordEntryFeatureUsage(e);
    std::optional<QuickIndexPathRecord> quick;
    if (quick_collect) quick = QuickPathRecord(e);
    EntryStats stats(e);
    if (base::Error err = meta_writer->Append(std::move(e))) return err;
    std::lock_guard lock(mu);
    if (quick) quick_path_records.push_back(std::move(*quick));
    if (stats.kind == 2 && stats.backup_state <= 1) folder_count++;
    if (stats.kind == 1) RecordEntryStatsLocked(stats);
    return {};
  }

  void RecordSpecialFeature(const std::vector<policy::EntryDisposition>& d,
                            const capture::FileInfo& node) {
    std::string f(SpecialFeatureOf(node.node_kind));
    if (f.empty()) return;
    std::string primary = PrimaryDisposition(d).first;
    if (primary == policy::kSkipUnsafe) {
      feature_usage.skipped.insert(f);
      feature_usage.unsafe.insert(f);
    } else if (primary == policy::kSkipEphemeral) {
      feature_usage.skipped.insert(f);
      feature_usage.used.insert(f);
    } else {
      feature_usage.used.insert(f);
    }
  }

  // The file's entry from the capture's own view of it: the stat taken
  // right after a clean read describes exactly the bytes captured, so a
  // same-size rewrite after the capture still changes ctime for the next
  // run instead of being taken for the captured content.
  base::Error PutFileExtents(const base::Context&,
                             const datastream::FileExtentRecord& rec) {
    metadata::Entry e;
    e.path = rec.path;
    e.kind = 1;
    e.size = rec.size;
    e.backup_state = rec.backup_state;
    e.warning_kind = rec.warning_kind;
    e.content_hash = rec.content_hash;
    e.extents = rec.extents;
    if (!rec.info.path.empty()) {
      capture::FileInfo info = rec.info;
      if (!Enabled(features::kXattr)) info.xattrs.clear();
      e.mode = info.mode & 07777;
      e.uid = info.uid;
      e.gid = info.gid;
      e.mtime = info.mod_time.value_or(0);
      e.extra_tlvs = PutStatTLVs({}, info);
    }
    return AppendEntry(e);
  }

  base::Error CaptureFile(const base::Context& c,
                          const capture::FileInfo& node) {
    EmitProgress(c, kPhaseCapturing, node.path);
    uint64_t ordinal;
    {
      std::lock_guard lock(mu);
      ordinal = next_ordinal++;
    }
    return data_writer->CaptureFile(c, ordinal, node.path, source.get());
  }

  FeatureUsage::Lists FeatureLists() const { return feature_usage.Result(); }

  QuickIndexLocation QuickIndexWhere() const {
    return {source->Root().value_or(""), opts.workspace_dirs,
            workspace::IsWorkspaceRoot};
  }

  // Decides collection, and loads the index of the source's latest
  // revision. Nothing here fails the run: a load failure is a reason.
  void ConfigureQuickIndex(const base::Context& c,
                           QuickIndexPrefetch* prefetch) {
    if (!opts.workspace_dirs.empty()) quick_collect = true;
    auto* iterable = dynamic_cast<blobstore::IterableBlobStore*>(&store);
    if (iterable == nullptr ||
        dynamic_cast<blobstore::RangeReader*>(&store) == nullptr) {
      return;
    }
    ReaderOptions ro;
    ro.object_id_key = object_key;
    ro.crypto_material = opts.crypto_material;
    ro.path_encryption_mode = opts.path_encryption_mode;
    Reader reader(iterable, std::move(ro));
    auto latest =
        reader.LatestRevisionForSource(c, opts.repo_id, opts.source_id);
    if (!latest || !*latest) return;
    QuickIndexLoad load = LoadQuickRevisionIndexForRun(
        c, *iterable, QuickIndexWhere(), opts.repo_id, opts.source_id,
        object_key, **latest, prefetch);
    if (!load.index) {
      instrumentation.quick_index_fallback_reason = load.reason;
      instrumentation.fallback_reason = load.reason;
      return;
    }
    quick_index = std::move(load.index);
    // An unchanged source gives the next index as many records as this
    // one: reserved once instead of regrown (and refaulted) as it doubles.
    {
      std::lock_guard lock(mu);
      quick_path_records.reserve(quick_index->path_records.size());
    }
    parent_revision_id = (*latest)->record.revision_id;
    instrumentation.quick_index_hit = true;
    instrumentation.ordered_merge_used = true;
  }

  void DropQuickIndex() {
    quick_index.reset();
    instrumentation.quick_index_hit = false;
    instrumentation.ordered_merge_used = false;
    instrumentation.quick_index_fallback_reason = kQuickIndexCorruptReason;
    instrumentation.fallback_reason = kQuickIndexCorruptReason;
  }

  // Whether ReuseQuickIndexFile would take the listed node over (its chunks
  // are not checked here). Changes nothing.
  bool QuickIndexWouldReuse(const capture::FileInfo& node) const {
    if (!quick_index) return false;
    std::optional<metadata::Entry> entry = quick_index->Entry(node.path);
    if (!entry) return false;
    if (Enabled(features::kXattr) || node.xattrs.empty()) {
      return EntryUnchanged(*entry, node);
    }
    capture::FileInfo n = node;
    n.xattrs.clear();
    return EntryUnchanged(*entry, n);
  }

  // Takes an unchanged file over from the index: its entry and chunk
  // references, without reading the file or the repository. False when the
  // file must be captured.
  base::Result<bool> ReuseQuickIndexFile(const base::Context& c,
                                         const capture::FileInfo& node) {
    if (!quick_index) return false;
    instrumentation.stat_count++;
    std::optional<metadata::Entry> entry = quick_index->Entry(node.path);
    if (!entry || !EntryUnchanged(*entry, node)) return false;
    std::optional<QuickIndexEntryChunks> chunks =
        quick_index->ChunksForEntry(*entry);
    if (!chunks) {
      DropQuickIndex();
      return false;
    }
    if (base::Error e = data_writer->Flush(c)) return base::Fail(e);
    EmitProgress(c, kPhaseCapturing, node.path);
    for (const datastream::DataChunk& ch : chunks->chunks) {
      auto ref = chunks->refs.find(ch.chunk_id);
      if (ref == chunks->refs.end()) {
        DropQuickIndex();
        return false;
      }
      std::lock_guard lock(mu);
      size_t slot = SIZE_MAX;
      if (RecordDataChunkReferenceLocked(ch, &slot) && slot != SIZE_MAX) {
        data_refs[slot] = ref->second;
      }
      RecordQuickDataRefLocked(ref->second);
    }
    if (base::Error e = AppendEntry(std::move(*entry))) return base::Fail(e);
    instrumentation.reused_files++;
    return true;
  }

  // The next run's index; a failure to write it never fails the run.
  void WriteQuickIndex(const base::Context& c, const ObjectRef& manifest_ref,
                       const format::RevisionRecord& record) {
    if (!quick_collect) return;
    std::vector<QuickIndexPathRecord> paths;
    std::vector<QuickIndexDataChunk> chunks;
    std::vector<QuickIndexObjectRef> refs;
    {
      // The run is over: its records move into the index (a copy would
      // double the memory of a large source's index).
      std::lock_guard lock(mu);
      paths = std::move(quick_path_records);
      chunks = std::move(quick_data_chunks);
      refs = std::move(quick_data_refs);
    }
    QuickRevisionIndex idx = BuildQuickRevisionIndexFromRecords(
        record.repo_id, record.source_id, record.revision_id, object_key,
        manifest_ref, std::move(paths), std::move(chunks), std::move(refs));
    base::IgnoreError(StoreQuickRevisionIndex(c, QuickIndexWhere(), idx));
  }
};

std::string Quote(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

std::vector<std::string> ToStrings(const std::vector<features::Feature>& v) {
  return features::Strings(v);
}

}  // namespace

uint8_t ParsePutVerifyMode(std::string_view text) {
  while (!text.empty() &&
         std::isspace(static_cast<unsigned char>(text.front()))) {
    text.remove_prefix(1);
  }
  while (!text.empty() &&
         std::isspace(static_cast<unsigned char>(text.back()))) {
    text.remove_suffix(1);
  }
  std::string t(text);
  for (char& c : t)
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (t == "1" || t == "safe" || t == "strict") return 1;
  if (t == "3" || t == "off" || t == "none" || t == "unsafe") return 3;
  return 2;
}

uint8_t CurrentPutVerifyMode() {
  const char* v = std::getenv("REDUVODUVI_PUT_VERIFY_MODE");
  return ParsePutVerifyMode(v == nullptr ? "" : v);
}

base::Result<std::vector<std::string>> CanonicalStreamingRoots(
    const std::vector<std::string>& roots) {
  if (roots.empty()) return std::vector<std::string>{"."};
  for (const std::string& r : roots) {
    if (r.empty() || r == ".") return std::vector<std::string>{"."};
  }
  std::vector<metadata::EntryKey> keys;
  for (const std::string& r : roots) {
    base::Result<metadata::EntryKey> k = metadata::NewEntryKey(r, 2);
    if (!k) return base::Fail(k.error());
    keys.push_back(std::move(*k));
  }
  base::Result<std::vector<metadata::EntryKey>> sorted =
      metadata::SortEntryKeysV1(keys);
  if (!sorted) return base::Fail(sorted.error());
  std::vector<std::string> kept;
  for (const metadata::EntryKey& k : *sorted) {
    bool inside = false;
    for (const std::string& p : kept) {
      if (k.path == p || (k.path.size() > p.size() && k.path.starts_with(p) &&
                          k.path[p.size()] == '/')) {
        inside = true;
        break;
      }
    }
    if (!inside) kept.push_back(k.path);
  }
  return kept;
}

namespace {

base::Error RejectActiveDeleteBarrier(const base::Context& ctx,
                                      blobstore::BlobStore& store, Time t) {
  auto* it = dynamic_cast<blobstore::IterableBlobStore*>(&store);
  if (it == nullptr) return {};
  base::Result<bool> active = gc::HasActiveDeleteBarrier(ctx, *it, t);
  if (!active) return active.error();
  if (*active) return gc::kErrDeleteBarrierActive;
  return {};
}

// Files up to this size are read ahead; larger ones are read sequentially
// by the capture with the kernel's own read-ahead.
constexpr int64_t kReadAheadMaxFileSize = 8 << 20;

// Sorts each directory as the walk does, then hands its files, in the
// order the capture visits them, to the read-ahead. A spilled directory
// (merged from run files) is visited without read-ahead.
class ReadAheadSorter final : public capture::DirectorySorter {
 public:
  using WantFunc = std::function<bool(const capture::FileInfo&)>;
  ReadAheadSorter(capture::Prefetcher* prefetch, WantFunc want)
      : prefetch_(prefetch), want_(std::move(want)) {}

  base::Error SortDirectory(const base::Context& ctx, std::string_view dir,
                            capture::DirectoryBuffer& buffer) override {
    if (base::Error e = capture::DefaultSortDirectory(ctx, dir, buffer)) {
      return e;
    }
    std::vector<capture::Prefetcher::File> files;
    if (buffer.SpillCount() == 0) {
      files.reserve(buffer.Files().size());
      for (const capture::FileInfo& f : buffer.Files()) {
        files.push_back(
            {f.path, uint64_t(std::max<int64_t>(f.size, 0)), want_(f)});
      }
    }
    prefetch_->Queue(std::move(files));
    return {};
  }

 private:
  capture::Prefetcher* prefetch_;
  WantFunc want_;
};

}  // namespace

base::Result<Result> BackupSourceRoots(
    const base::Context& ctx, blobstore::BlobStore* store_ptr,
    std::shared_ptr<capture::DirectoryFileSource> source,
    const std::vector<std::string>& roots, const Options& opts) {
  if (store_ptr == nullptr) return base::Fail(kErrNilStore);
  blobstore::BlobStore& store = *store_ptr;
  if (!source) return base::Fail(kErrNilDirectorySource);
  Result result;
  base::Result<std::vector<std::string>> canonical =
      CanonicalStreamingRoots(roots);
  if (!canonical) return base::Fail(canonical.error());
  std::vector<features::Feature> expanded = opts.ExpandedFeatures();
  result.enabled_features = expanded;
  source = ConfigureDirectorySourceFeatures(source, expanded);
  base::Result<std::optional<sourcepolicy::DockerOverlay2Policy>> raw_policy =
      BuildDockerRawPolicy(*source, expanded, opts);
  if (!raw_policy) return base::Fail(raw_policy.error());
  const sourcepolicy::DockerOverlay2Policy* policy =
      *raw_policy ? &**raw_policy : nullptr;
  Time run_time = opts.now ? *opts.now
                           : std::chrono::time_point_cast<Time::duration>(
                                 std::chrono::system_clock::now());
  int64_t run_ns = publish::UnixNano(run_time);
  auto check_time = [&]() -> Time {
    return opts.now ? run_time : std::chrono::system_clock::now();
  };
  if (base::Error e = RejectActiveDeleteBarrier(ctx, store, run_time)) {
    return base::Fail(e);
  }

  // The keys in force, before anything is stored.
  base::Result<crypto::Material> material = CryptoMaterial(opts);
  if (!material) return base::Fail(material.error());
  std::vector<uint8_t> key = material->object_id_key;

  // The roots, also before anything is stored: a run that would back up
  // nothing fails instead of publishing an empty revision.
  SteadyClock::time_point pipeline_start = SteadyClock::now();
  std::vector<std::string> skip_list = opts.workspace_dirs;
  skip_list.insert(skip_list.end(), opts.exclude_paths.begin(),
                   opts.exclude_paths.end());
  std::vector<std::string> kept_roots;
  std::set<features::Feature> root_used;
  for (const std::string& root : *canonical) {
    if (root == ".") {
      if (!skip_list.empty()) {
        base::Result<std::vector<std::string>> k = workspace::FilterBackupPaths(
            source->Root().value_or(""), {"."}, skip_list);
        if (!k) return base::Fail(k.error());
        if (k->empty()) continue;
      }
      kept_roots.push_back(root);
      continue;
    }
    base::Result<capture::FileInfo> st = source->Stat(ctx, root);
    if (!st) return base::Fail(st.error());
    if (!st->is_dir) {
      return base::Fail(WrapCanonical("streaming root " + Quote(root) +
                                      " is not a directory"));
    }
    base::Result<SkipDecision> skip =
        ShouldSkipStreamingPath(*source, st->path, true, skip_list, policy);
    if (!skip) return base::Fail(skip.error());
    if (skip->skip) {
      if (!skip->reason.empty()) root_used.insert(skip->reason);
      continue;
    }
    kept_roots.push_back(root);
  }
  if (kept_roots.empty()) return base::Fail(kErrNothingToBackUp);

  // The quick index file is read while the run claims its lease and lists
  // revisions; it is verified against the latest revision when loaded.
  std::optional<QuickIndexPrefetch> quick_prefetch;
  if (!opts.workspace_dirs.empty() &&
      dynamic_cast<blobstore::IterableBlobStore*>(&store) != nullptr &&
      dynamic_cast<blobstore::RangeReader*>(&store) != nullptr) {
    quick_prefetch.emplace(
        QuickIndexLocation{source->Root().value_or(""), opts.workspace_dirs,
                           workspace::IsWorkspaceRoot},
        opts.repo_id, opts.source_id);
  }

  // Claim.
  base::Result<publish::PrepareRecord> prepare = publish::NewPrepareRecord(
      run_time, opts.repo_id, opts.source_id, opts.writer_client_id, {});
  if (!prepare) return base::Fail(prepare.error());
  Duration ttl = opts.lease_ttl.count() > 0 ? opts.lease_ttl : kDefaultLeaseTTL;
  base::Result<publish::BackupLease> lease = publish::NewBackupLease(
      run_time, prepare->prepare_id, opts.writer_client_id, ttl);
  if (!lease) return base::Fail(lease.error());
  SteadyClock::time_point t = SteadyClock::now();
  base::Result<publish::StoredRecord> first_lease =
      publish::StoreBackupLease(ctx, store, key, *lease);
  int64_t first_lease_put_ns = Since(t);
  if (!first_lease) return base::Fail(first_lease.error());
  result.lease_ref = first_lease->ref;
  base::Result<publish::BackupLease> back =
      publish::LoadBackupLease(ctx, store, first_lease->ref);
  if (!back) return base::Fail(back.error());
  if (back->lease_id != lease->lease_id ||
      back->prepare_id != lease->prepare_id ||
      back->expires_at_unix_nano <= run_ns) {
    return base::Fail(format::kErrInvalidCanonical);
  }
  if (opts.lease_created) {
    if (base::Error e = opts.lease_created(first_lease->ref)) {
      return base::Fail(e);
    }
  }
  std::unique_ptr<LeaseRenewalSession> renewal = LeaseRenewalSession::Start(
      ctx, store, key, ttl, RenewalInterval(opts.lease_renew, ttl), *lease,
      first_lease->ref);
  if (base::Error e = RejectActiveDeleteBarrier(ctx, store, run_time)) {
    return base::Fail(e);
  }

  // Setup.
  RunState st(ctx, store, opts);
  st.put_mode = CurrentPutVerifyMode();
  const uint64_t in_flight = opts.upload.max_in_flight_bytes != 0
                                 ? opts.upload.max_in_flight_bytes
                                 : kDefaultUploadInFlightBytes;
  st.buffers = std::make_unique<iobudget::BufferPool>(in_flight +
                                                      kBufferPoolMarginBytes);
  if (st.put_mode != 1) {
    if (auto* b = dynamic_cast<blobstore::BatchPutter*>(&store)) {
      st.batch = b->NewPutBatch();
    }
  }
  base::Result<std::string> revision_id = repo::NewID("rev", run_ns);
  if (!revision_id) return base::Fail(revision_id.error());
  st.source = source;
  st.object_key = key;
  st.material = *material;
  for (const features::Feature& f : expanded) {
    if (!f.empty()) st.feature_usage.enabled.insert(f);
  }
  st.feature_usage.used.insert(root_used.begin(), root_used.end());
  st.ConfigureQuickIndex(ctx, quick_prefetch ? &*quick_prefetch : nullptr);
  quick_prefetch.reset();  // an index read for nothing is freed here
  st.EmitProgress(ctx, kPhasePreparing);
  metadata::MetadataObjectSinkFunc meta_sink(
      [&st](const metadata::MetadataObject& o) {
        return st.PutMetadataObject(o);
      });
  metadata::BuildOptions bopts;
  bopts.object_id_key = key;
  bopts.path_encryption = PathEncryptionOptionsFor(
      opts.path_encryption_mode, opts.repo_id, *revision_id, st.material);
  base::Result<std::unique_ptr<metadata::MetadataStreamWriter>> mw =
      metadata::NewMetadataStreamWriterWithSink(&meta_sink, bopts);
  if (!mw) return base::Fail(mw.error());
  st.meta_writer = std::move(*mw);
  datastream::StreamWriterConfig dcfg;
  dcfg.data.object_id_key = key;
  dcfg.data.large_file_cdc_threshold_bytes =
      opts.cdc_large_file_threshold_bytes != 0
          ? opts.cdc_large_file_threshold_bytes
          : kDefaultCDCLargeFileThresholdBytes;
  dcfg.data.capture = opts.capture;
  dcfg.data.retain_chunk_bytes = opts.retain_data_chunk_bytes;
  dcfg.data.timing = &st.data_timing;
  dcfg.data.segmentation = &st.cdc_stats;
  dcfg.upload_options = opts.upload;
  dcfg.upload = [&st](const base::Context& c, datastream::DataChunk& ch) {
    return st.PutDataChunk(c, ch);
  };
  dcfg.buffers = st.buffers.get();
  // File bytes go from the page cache into the chunker's ring in reads of
  // this size: fewer reads and hand-overs than the writer's 128 KiB, and
  // the same chunks (cut points depend on the bytes alone).
  dcfg.copy_buffer_size = kRunCopyBufferSize;
  dcfg.extent_sink = [&st](const base::Context& c,
                           const datastream::FileExtentRecord& r) {
    return st.PutFileExtents(c, r);
  };
  base::Result<std::unique_ptr<datastream::StreamWriter>> dw =
      datastream::NewStreamWriter(std::move(dcfg));
  if (!dw) return base::Fail(dw.error());
  st.data_writer = std::move(*dw);
  int workers = opts.upload.max_concurrency;
  if (workers == 0) {
    workers = static_cast<int>(
        std::clamp<unsigned>(std::thread::hardware_concurrency(), 1, 5) - 1);
  }
  if (workers > 0) {
    st.pool = std::make_unique<UploadPool>(workers, in_flight);
  }
  // Every way out waits for the workers before the state goes away.
  base::ScopeExit drain([&] {
    if (st.pool) base::IgnoreError(st.pool->Drain());
  });

  // Walk. The files each directory will capture are read ahead while the
  // capture works (local sources only; files the quick index takes over
  // are never read).
  std::optional<capture::Prefetcher> prefetch;
  std::optional<ReadAheadSorter> read_ahead;
  if (auto* local = dynamic_cast<capture::LocalFileSource*>(source.get())) {
    prefetch.emplace(
        [local](const std::string& path) { local->Prefetch(path); });
    read_ahead.emplace(&*prefetch, [&st](const capture::FileInfo& f) {
      return !f.is_dir && !f.is_symlink && !f.entry_error &&
             (f.node_kind.empty() || f.node_kind == capture::kNodeRegular) &&
             f.size > 0 && f.size <= kReadAheadMaxFileSize &&
             !st.QuickIndexWouldReuse(f);
    });
  }
  auto selected = std::make_shared<SelectedRootsSource>(source, kept_roots);
  const StreamingPathSkipper skipper(*source, skip_list, policy);
  st.EmitProgress(ctx, kPhaseScanning);
  capture::EntryCallback on_entry =
      [&](const base::Context& c,
          const capture::FileInfo& node) -> base::Error {
    // Every node of a directory's files list comes here in turn.
    if (prefetch && (!node.is_dir || node.entry_error)) {
      prefetch->Visited(node.path);
    }
    if (!selected->Contains(node.path, false)) return {};
    base::Result<SkipDecision> skip =
        skipper.Decide(node.path, node.is_dir && !node.entry_error);
    if (!skip) return skip.error();
    if (skip->skip) {
      if (!skip->reason.empty()) st.feature_usage.used.insert(skip->reason);
      return node.is_dir ? capture::kErrSkipDirectory : base::Error();
    }
    if (node.entry_error) {
      if (base::Error e = st.data_writer->Flush(c)) return e;
      return st.AppendEntry(EntryForWalkError(node));
    }
    // A copy only when there are attributes to leave out.
    std::optional<capture::FileInfo> stripped;
    if (!node.xattrs.empty() && !st.Enabled(features::kXattr)) {
      stripped = node;
      stripped->xattrs.clear();
    }
    const capture::FileInfo& n = stripped ? *stripped : node;
    if (n.is_symlink) {
      if (base::Error e = st.data_writer->Flush(c)) return e;
      return st.AppendEntry(EntryForSymlink(n));
    }
    std::string_view special = SpecialFeatureOf(n.node_kind);
    if (!special.empty()) {
      if (base::Error e = st.data_writer->Flush(c)) return e;
      base::Result<SpecialEntry> se = EntryForSpecial(st.Enabled(special), n);
      if (!se) return se.error();
      st.RecordSpecialFeature(se->dispositions, n);
      return st.AppendEntry(std::move(se->entry));
    }
    if (!n.is_dir) {
      base::Result<bool> reused = st.ReuseQuickIndexFile(c, n);
      if (!reused) return reused.error();
      if (*reused) return {};
      return st.CaptureFile(c, n);
    }
    if (base::Error e = st.data_writer->Flush(c)) return e;
    return st.AppendEntry(EntryForDirectory(n));
  };
  if (base::Error e = capture::WalkOrderedWithOptions(
          ctx, *selected, ".", on_entry,
          {.memory_budget_entries = kWalkMemoryBudgetEntries},
          read_ahead ? &*read_ahead : nullptr)) {
    return base::Fail(e);
  }
  read_ahead.reset();
  prefetch.reset();
  if (base::Error e = st.data_writer->Close(ctx)) return base::Fail(e);
  if (st.pool) {
    if (base::Error e = st.pool->Drain()) return base::Fail(e);
  }
  Instrumentation& in = result.instrumentation;
  in = st.instrumentation;
  in.data_pipeline_nanos = Since(pipeline_start);
  in.data_capture_wall_nanos = st.data_timing.capture_wall_nanos;
  in.data_split_wall_nanos = st.data_timing.split_wall_nanos;
  in.data_make_chunk_nanos = st.data_timing.make_chunk_nanos;
  in.data_upload_push_nanos = st.data_timing.upload_push_nanos;
  in.cdc_segmentation_policy = "hybrid";
  in.cdc_large_file_threshold_bytes = st.cdc_stats.large_file_threshold_bytes;
  in.cdc_continuous_files = st.cdc_stats.continuous_files;
  in.cdc_reset_files = st.cdc_stats.reset_files;
  in.cdc_continuous_bytes = st.cdc_stats.continuous_bytes;
  in.cdc_reset_bytes = st.cdc_stats.reset_bytes;
  in.cdc_forced_flushes = st.cdc_stats.forced_flushes;
  in.encrypt_nanos = st.encrypt_ns.load();
  in.data_put_nanos = st.data_put_ns.load();
  result.data.timing = st.data_timing;
  result.data.segmentation = st.cdc_stats;

  // Metadata, manifest, warnings.
  t = SteadyClock::now();
  base::Result<metadata::BuiltMetadata> built = st.meta_writer->Finish();
  if (!built) return base::Fail(built.error());
  // Every data chunk and metadata object is durable before the manifest,
  // the first object that references them.
  if (base::Error e = st.CommitBatch(ctx)) return base::Fail(e);
  in.metadata_build_nanos = Since(t);
  in.metadata_put_nanos = st.meta_put_ns.load();
  std::vector<ObjectRef> objects;
  std::vector<datastream::DataChunk> chunks;
  ManifestDataChunkSummary summary;
  format::RevisionSummary rsum;
  {
    std::lock_guard lock(st.mu);
    objects = st.refs;
    if (opts.retain_result_object_refs) {
      objects.insert(objects.end(), st.data_refs.begin(), st.data_refs.end());
    }
    chunks = st.data_chunks;
    summary = st.data_summary.Summary();
    rsum = {st.changed_files,       st.folder_count,
            st.logical_bytes,       summary.plain_bytes,
            st.uploaded_data_bytes, st.uploaded_data_chunks,
            st.deleted_files,       st.read_errors};
  }
  result.data.chunks = chunks;
  format::Manifest manifest = BuildManifest(
      opts.repo_id, opts.source_id, *revision_id, *built, chunks, summary);
  manifest.encryption_config.mode = "dare-v2";
  manifest.encryption_config.path_encryption_mode =
      opts.path_encryption_mode.empty() ? "none" : opts.path_encryption_mode;
  result.metadata = std::move(*built);
  t = SteadyClock::now();
  base::Result<StoredManifest> stored_manifest =
      StoreManifest(ctx, store, key, manifest);
  if (!stored_manifest) return base::Fail(stored_manifest.error());
  in.manifest_put_nanos = Since(t);
  result.manifest_ref = stored_manifest->ref;

  format::ObjectID warning_id;
  std::vector<format::RevisionWarning> warnings;
  {
    std::lock_guard lock(st.mu);
    warnings = st.warnings;
  }
  if (!warnings.empty()) {
    format::RevisionWarningObject wo;
    wo.format_version = 1;
    wo.repo_id = opts.repo_id;
    wo.source_id = opts.source_id;
    wo.revision_id = *revision_id;
    wo.created_at_unix_nano = run_ns;
    wo.warnings = std::move(warnings);
    for (format::RevisionWarning& w : wo.warnings)
      w.observed_unix_nano = run_ns;
    if (bopts.path_encryption.Enabled() &&
        bopts.path_encryption.key.size() == 32) {
      format::RedactWarningPaths(wo, std::span<const uint8_t, 32>(
                                         bopts.path_encryption.key.data(), 32));
    }
    t = SteadyClock::now();
    base::Result<publish::StoredRecord> w =
        publish::StoreRevisionWarningObject(ctx, store, key, wo);
    if (!w) return base::Fail(w.error());
    in.warning_put_nanos = Since(t);
    objects.push_back(w->ref);
    warning_id = w->ref.id;
  }
  // The repair inventory, only when the caller handed repair sets.
  base::Result<std::optional<ObjectRef>> inventory =
      StoreRepairInventoryForRevision(ctx, store, *revision_id, run_ns, opts);
  if (!inventory) return base::Fail(inventory.error());
  if (*inventory) {
    objects.push_back(**inventory);
    result.repair_inventory_ref = **inventory;
  }
  std::vector<ObjectRef> publish_list;
  for (const ObjectRef& r : objects) {
    if (r.kind != "data") publish_list.push_back(r);
  }
  if (opts.fail_point == kFailAfterManifest) {
    if (opts.fail_point_reached) opts.fail_point_reached(kFailAfterManifest);
    return base::Fail(kErrInjectedFailure);
  }

  // Prepare and verification.
  publish::PrepareRecord active = *prepare;
  std::vector<ObjectRef> prepare_refs = publish_list;
  prepare_refs.push_back(stored_manifest->ref);
  active.object_refs = prepare_refs;
  t = SteadyClock::now();
  base::Result<publish::StoredRecord> prep =
      publish::StorePrepareRecord(ctx, store, key, active);
  if (!prep) return base::Fail(prep.error());
  in.prepare_put_nanos = Since(t);
  result.prepare_ref = prep->ref;
  if (opts.fail_point == kFailAfterPrepare) {
    if (opts.fail_point_reached) opts.fail_point_reached(kFailAfterPrepare);
    return base::Fail(kErrInjectedFailure);
  }
  if (st.put_mode != 3) {
    t = SteadyClock::now();
    std::vector<ObjectRef> verify = objects;
    verify.push_back(stored_manifest->ref);
    verify.push_back(prep->ref);
    verify.push_back(first_lease->ref);
    for (const ObjectRef& r : verify) {
      if (base::Error e = blobstore::Verify(ctx, store, r))
        return base::Fail(e);
    }
    in.verify_nanos = Since(t);
  }

  // Renewal and election.
  t = SteadyClock::now();
  auto renewed = renewal->RenewNow(ctx, std::chrono::system_clock::now());
  if (!renewed) return base::Fail(renewed.error());
  in.lease_renew_nanos = Since(t);
  result.lease_ref = renewed->second;
  base::Result<publish::BackupLease> rback =
      publish::LoadBackupLease(ctx, store, renewed->second);
  if (!rback) return base::Fail(rback.error());
  if (rback->lease_id != renewed->first.lease_id ||
      rback->expires_at_unix_nano <= publish::UnixNano(check_time())) {
    return base::Fail(format::kErrInvalidCanonical);
  }
  {
    Time check = check_time();
    // The task must store nothing once the lease may be given up.
    renewal->Stop();
    if (base::Error e = ElectBackupLease(ctx, store, check, renewed->first, key,
                                         renewal->latest_heartbeat())) {
      return base::Fail(e);
    }
  }

  // Publish and finish.
  publish::State state;
  state.prepares[active.prepare_id] = active;
  state.leases[renewed->first.lease_id] = renewed->first;
  st.EmitProgress(ctx, kPhasePublishing);
  FeatureUsage::Lists lists = st.FeatureLists();
  t = SteadyClock::now();
  publish::PublishRevisionInput pin;
  pin.manifest = manifest;
  pin.manifest_ref = stored_manifest->ref;
  pin.created_at = run_time;
  pin.repo_id = opts.repo_id;
  pin.source_id = opts.source_id;
  pin.writer_client_id = opts.writer_client_id;
  pin.object_id_key = key;
  if (!st.parent_revision_id.empty()) {
    pin.parent_revision_ids = {st.parent_revision_id};
  }
  pin.changed_file_count = rsum.file_count;
  pin.deleted_during_backup_count = rsum.deleted_during_backup_count;
  pin.read_error_count = rsum.read_error_count;
  pin.summary = rsum;
  pin.warning_object_id = warning_id;
  pin.enabled_features = ToStrings(lists.enabled);
  pin.used_features = ToStrings(lists.used);
  pin.skipped_features = ToStrings(lists.skipped);
  pin.unsafe_features = ToStrings(lists.unsafe);
  pin.source_descriptor = opts.source_descriptor;
  base::Result<publish::PublishedRevision> published =
      publish::PublishRevision(ctx, store, state, publish_list, pin);
  if (!published) return base::Fail(published.error());
  in.publish_nanos = Since(t);
  st.EmitProgress(ctx, kPhaseFinalizing);
  SteadyClock::time_point finalize_start = SteadyClock::now();
  publish::PrepareRecord completed = active;
  completed.state = std::string(publish::kPrepareCompleted);
  t = SteadyClock::now();
  base::Result<publish::StoredRecord> done_prep =
      publish::StorePrepareRecord(ctx, store, key, completed);
  if (!done_prep) return base::Fail(done_prep.error());
  in.prepare_put_nanos += Since(t);
  result.prepare_ref = done_prep->ref;
  state.prepares[completed.prepare_id] = completed;
  // Released one nanosecond after the latest heartbeat any store of this
  // session may have written, so no version outranks the release.
  publish::BackupLease released = renewed->first;
  released.heartbeat_unix_nano = publish::SaturatingAdd(
      std::max(renewal->latest_heartbeat(), released.heartbeat_unix_nano), 1);
  released.expires_at_unix_nano = run_ns;
  t = SteadyClock::now();
  base::Result<publish::StoredRecord> rel =
      publish::StoreBackupLease(ctx, store, key, released);
  if (!rel) return base::Fail(rel.error());
  in.lease_put_nanos = first_lease_put_ns + Since(t);
  result.lease_ref = rel->ref;
  state.leases[released.lease_id] = released;
  in.finalize_state_nanos = Since(finalize_start);

  t = SteadyClock::now();
  st.WriteQuickIndex(ctx, stored_manifest->ref, published->record);
  in.quick_index_nanos = Since(t);

  result.revision = *published;
  if (!opts.retain_result_object_refs) result.revision.object_refs.clear();
  if (opts.retain_result_object_refs) {
    result.object_refs = objects;
    result.object_refs.push_back(stored_manifest->ref);
    result.object_refs.push_back(done_prep->ref);
    result.object_refs.push_back(rel->ref);
    result.object_refs.push_back(published->record_ref);
    state.revisions[published->record.revision_id] = *published;
    result.revision_state = std::make_shared<publish::State>(std::move(state));
  }
  st.EmitProgress(ctx, kPhaseCompleted);
  result.enabled_features = lists.enabled;
  result.used_features = lists.used;
  result.skipped_features = lists.skipped;
  result.unsafe_features = lists.unsafe;
  return result;
}

}  // namespace reduvoduvi::repository
