// The ordered scan: every stem record in item order, the name test, and the
// path of each match. A broad token matches many records and leaves most of
// the work in the scan itself, so once a query wants more than its first
// page and enough records are left, the rest of the scan is cut into
// stretches of whole stem blocks that a few threads scan side by side; the
// stretches are handed on strictly in their order, so the candidates come
// out exactly as one thread would give them.
#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>

#include "base/oserror.h"
#include "zodoriduvi/coldv2file/itemrange.h"

namespace zodoriduvi::coldv2file {

namespace {

// The name blocks each scanning thread keeps: its stretch's items lie close
// together, and their common ancestors stay in the most recent blocks.
// Its items it reads in rising order.
constexpr size_t kThreadNameBlocks = 8;
constexpr size_t kThreadItemBlocks = 2;

// The matches a query that hints at a first page takes from one thread
// before the scan may spread.
constexpr int64_t kFirstMatches = 64;

std::mutex parallelism_mu;
OrderedScanParallelism parallelism;

void AddCounters(SearchMetrics* to, const SearchMetrics& from) {
  to->filter_reads += from.filter_reads;
  to->filter_bytes += from.filter_bytes;
  to->dictionary_reads += from.dictionary_reads;
  to->dictionary_bytes += from.dictionary_bytes;
  to->posting_reads += from.posting_reads;
  to->posting_bytes += from.posting_bytes;
  to->item_reads += from.item_reads;
  to->item_bytes += from.item_bytes;
  to->text_reads += from.text_reads;
  to->text_bytes += from.text_bytes;
  to->blocks_read += from.blocks_read;
  to->blocks_skipped += from.blocks_skipped;
  to->records_scanned += from.records_scanned;
  to->name_checks += from.name_checks;
  to->paths_read += from.paths_read;
  to->range_paths_read += from.range_paths_read;
  // A thread whose filter could not be read scanned conservatively, and
  // says so as one thread would.
  if (!from.reason.empty()) to->reason = from.reason;
}

// One thread's walk over a stretch of stem blocks [next block, end block).
class ScanCursor {
 public:
  ScanCursor(const SNameReader& sname, const StemFiles& files, QueryPaths paths,
             const SNameQuery& query, const base::Regexp* re,
             NameSearchBounds bounds, uint64_t first_block,
             std::unique_ptr<FilterWindow> filter, SearchMetrics* metrics)
      : sname_(sname),
        paths_(std::move(paths)),
        query_(query),
        re_(re),
        bounds_(std::move(bounds)),
        next_block_(first_block),
        end_block_(sname.BlockCount()),
        reader_(sname, files, query.plan, metrics),
        filter_(std::move(filter)),
        metrics_(metrics) {
    // A token alone, without a dot or a NUL, is in a name only within its
    // stem or within its extension (which begins with the dot): the scan
    // then looks for it in a block's stems at once and tests only the
    // records it finds there or whose extension holds it. Scopes and
    // resume points keep the record-by-record walk.
    const std::string_view token = query.contains;
    token_skip_ = !token.empty() && query.prefix.empty() &&
                  query.extension.empty() && re == nullptr &&
                  query.plan != "legacy" && !bounds_.range_enabled &&
                  !bounds_.ranges &&
                  token.find_first_of(std::string_view(".\0", 2)) ==
                      std::string_view::npos;
    bool any_ext = false;
    for (const std::string& ext : sname.extensions()) {
      if (!token_skip_) break;
      ext_hits_.push_back(ext.find(token) != std::string::npos);
      any_ext = any_ext || ext_hits_.back();
    }
    if (!any_ext) ext_hits_.clear();
  }

  // The next match of the stretch; false at its end.
  base::Result<bool> Next(SNameCandidate* out) {
    while (true) {
      if (next_record_ >= block_end_) {
        auto more = NextBlock();
        if (!more) return base::Fail(more.error());
        if (!*more) return false;
      }
      const uint64_t r = next_record_++;
      if (!bounds_.InRange(r)) {
        // Jump to the start of the next range when it lies ahead; the
        // records in between are out of range anyway.
        if (bounds_.ranges && bounds_.range_index < bounds_.ranges->size()) {
          next_record_ =
              std::max(next_record_,
                       std::min((*bounds_.ranges)[bounds_.range_index].start,
                                block_end_));
        } else if (bounds_.ranges) {
          next_record_ = block_end_;
        }
        continue;
      }
      if (filter_ && !filter_->MayGroup(r / kFilterGroupRecords)) {
        next_record_ = std::min(
            (r / kFilterGroupRecords + 1) * kFilterGroupRecords, block_end_);
        continue;
      }
      if (token_skip_) {
        // Counted as scanned as one by one; a filtered scan looks no
        // further than its group's end, where the filter is asked again.
        const uint64_t limit =
            filter_ ? (r / kFilterGroupRecords + 1) * kFilterGroupRecords
                    : block_end_;
        auto next = reader_.NextWithToken(r, limit, query_.contains, ext_hits_);
        if (!next) return base::Fail(next.error());
        const uint64_t to = *next;
        if (to > r) {
          if (metrics_) {
            metrics_->records_scanned += to - r;
            metrics_->name_checks += to - r;
          }
          next_record_ = to;
          continue;
        }
      }
      if (metrics_) {
        ++metrics_->records_scanned;
        ++metrics_->name_checks;
      }
      uint64_t item = 0;
      std::string_view stem, ext;
      uint32_t flags = 0;
      if (base::Error e = reader_.ReadRecord(r, &item, &stem, &ext, &flags)) {
        return base::Fail(e);
      }
      if (!MatchNameParts(re_, stem, ext, query_, &scratch_)) continue;
      if (metrics_) ++metrics_->paths_read;
      ItemRecord rec;
      auto entry = paths_.ReadMatch(item, stem, ext, &rec);
      if (!entry) return base::Fail(entry.error());
      if (!bounds_.MatchesPath(entry->path, entry->kind)) continue;
      out->record_id = r;
      out->item_index = item;
      out->entry = std::move(*entry);
      out->item = rec;
      out->stem.assign(stem);
      out->extension.assign(ext);
      return true;
    }
  }

  // Goes on with blocks [first, end); stretches come in rising order, so
  // the range position carries over.
  void Seek(uint64_t first, uint64_t end) {
    next_block_ = first;
    end_block_ = end;
    next_record_ = block_end_ = 0;
  }
  // Ends the stretch after the block in hand.
  void EndAfterCurrentBlock() { end_block_ = next_block_; }
  uint64_t next_block() const { return next_block_; }
  const NameSearchBounds& bounds() const { return bounds_; }
  const FilterWindow* filter() const { return filter_.get(); }
  const QueryPaths& paths() const { return paths_; }
  // Frees the buffers, so that the threads of a spread scan take them over.
  void Release() {
    Reset();
    paths_.Release();
  }

  // At most the records a scan from here still looks at.
  uint64_t RemainingRecords() const {
    const uint64_t from = next_record_;
    if (!bounds_.ranges) {
      return bounds_.range_enabled
                 ? 0
                 : sname_.RecordCount() - std::min(from, sname_.RecordCount());
    }
    uint64_t n = 0;
    for (size_t i = bounds_.range_index; i < bounds_.ranges->size(); ++i) {
      const RecordRange& r = (*bounds_.ranges)[i];
      const uint64_t start = std::max(r.start, from);
      if (start < r.end) n += r.end - start;
    }
    return n;
  }

  void Reset() {
    reader_.Reset();
    if (filter_) filter_->Reset();
  }

 private:
  base::Result<bool> NextBlock() {
    auto& ranges = bounds_.ranges;
    if (bounds_.range_enabled && ranges &&
        bounds_.range_index >= ranges->size()) {
      return false;
    }
    const uint64_t end_block = std::min(end_block_, sname_.BlockCount());
    while (next_block_ < end_block) {
      auto block = sname_.ReadBlock(next_block_);
      if (metrics_) ++metrics_->blocks_read;
      if (!block) return base::Fail(block.error());
      ++next_block_;
      const uint64_t end = block->record_start + block->record_count;
      if (bounds_.range_enabled && ranges) {
        while (bounds_.range_index < ranges->size() &&
               (*ranges)[bounds_.range_index].end <= block->record_start) {
          ++bounds_.range_index;
        }
        if (bounds_.range_index >= ranges->size()) return false;
        const uint64_t start = (*ranges)[bounds_.range_index].start;
        if (start >= end) {
          auto b = FirstBlockAfter(sname_, start);
          if (!b) return base::Fail(b.error());
          next_block_ = *b;
          continue;
        }
      }
      if (!query_.extension.empty() &&
          !block->MayContainExtension(query_.extension)) {
        if (metrics_) ++metrics_->blocks_skipped;
        continue;
      }
      if (filter_ && !filter_->MayBlock(*block)) {
        if (metrics_) ++metrics_->blocks_skipped;
        continue;
      }
      next_record_ = block->record_start;
      if (bounds_.range_enabled && ranges) {
        next_record_ =
            std::max(next_record_, (*ranges)[bounds_.range_index].start);
      }
      block_end_ = end;
      if (base::Error e = reader_.LoadBlock(*block)) return base::Fail(e);
      return true;
    }
    return false;
  }

  const SNameReader& sname_;
  QueryPaths paths_;
  const SNameQuery& query_;
  const base::Regexp* re_;
  NameSearchBounds bounds_;
  uint64_t next_block_;
  uint64_t end_block_;
  uint64_t next_record_ = 0;
  uint64_t block_end_ = 0;
  BatchedNameReader reader_;
  std::unique_ptr<FilterWindow> filter_;
  SearchMetrics* metrics_;
  std::string scratch_;
  bool token_skip_ = false;
  std::vector<bool> ext_hits_;  // by extension id: it holds the token
};

// Threads that scan stretches of `chunk` blocks from `first` on, at most
// `window` stretches ahead of the consumer, which takes their matches in
// stretch order. Stopping (or destroying) it ends and joins every thread.
class ScanPool {
 public:
  ScanPool(const SNameReader& sname, const StemFiles& files,
           const QueryPaths& paths, const SNameQuery& query,
           const base::Regexp* re, const NameSearchBounds& bounds,
           const FilterWindow* filter, uint64_t first, uint64_t chunk,
           bool count, LiveScans* live)
      : live_(live),
        sname_(sname),
        files_(files),
        paths_(paths),
        query_(query),
        re_(re),
        bounds_(bounds),
        filter_(filter ? filter->Fresh(nullptr) : nullptr),
        first_(first),
        chunk_(std::max<uint64_t>(chunk, 1)),
        count_(count) {
    const uint64_t blocks = sname.BlockCount();
    chunks_ = first >= blocks ? 0 : (blocks - first + chunk_ - 1) / chunk_;
  }
  ~ScanPool() {
    if (live_ != nullptr) live_->Remove(this);
    Stop();
  }

  // Starts up to `threads` threads; false when none could start or the
  // files are closing.
  bool Start(int threads) {
    if (live_ != nullptr && !live_->Add(this, [this] { Stop(); })) {
      live_ = nullptr;
      return false;
    }
    slots_.resize(2 * static_cast<size_t>(threads));
    for (int i = 0; i < threads; ++i) {
      try {
        threads_.emplace_back([this] { Work(); });
      } catch (const std::system_error&) {
        break;
      }
    }
    return !threads_.empty();
  }

  void Stop() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      stop_ = true;
    }
    stopping_.store(true, std::memory_order_relaxed);
    work_cv_.notify_all();
    ready_cv_.notify_all();
    for (std::thread& t : threads_) t.join();
    threads_.clear();
  }

  base::Result<bool> Next(SNameCandidate* out, SearchMetrics* metrics) {
    while (consumed_ < chunks_) {
      Chunk& c = slots_[consumed_ % slots_.size()];
      // A stretch seen done stays as its thread left it until the consumer
      // moves past it, so its matches are taken without the lock.
      if (!consumed_done_) {
        std::unique_lock<std::mutex> lock(mu_);
        ready_cv_.wait(lock, [&] { return c.done || stop_; });
        // Stopped because the files closed under the query.
        if (!c.done) return base::Fail(base::kErrFileClosed);
        consumed_done_ = true;
      }
      if (c.pos < c.hits.size()) {
        c.Take(out);
        return true;
      }
      if (!c.counted) {
        c.counted = true;
        if (metrics) AddCounters(metrics, c.counters);
      }
      // The scan stops at its first failure, as one thread's would.
      if (c.error) return base::Fail(c.error);
      {
        std::lock_guard<std::mutex> lock(mu_);
        c.Clear();
        ++consumed_;
        consumed_done_ = false;
      }
      work_cv_.notify_all();
    }
    return false;
  }

 private:
  // A stretch's matches, their strings packed in one buffer: the buffers
  // go round between the threads and the slots, so a match costs no heap
  // allocation on either side.
  struct Hit {
    uint64_t record_id;
    uint64_t item_index;
    ItemRecord item;
    pathorder::Kind kind;
    uint32_t path, stem, extension;  // lengths in `bytes`, in this order
  };
  // Path, stem and extension bytes reserved per match: most paths are
  // shorter, and a longer one only grows the buffer.
  static constexpr size_t kReservedBytesPerHit = 96;
  struct Chunk {
    bool done = false;
    bool counted = false;
    std::vector<Hit> hits;
    std::string bytes;
    size_t pos = 0, offset = 0;
    base::Error error;
    SearchMetrics counters;

    void Add(const SNameCandidate& c) {
      hits.push_back({c.record_id, c.item_index, c.item, c.entry.kind,
                      static_cast<uint32_t>(c.entry.path.size()),
                      static_cast<uint32_t>(c.stem.size()),
                      static_cast<uint32_t>(c.extension.size())});
      bytes.append(c.entry.path);
      bytes.append(c.stem);
      bytes.append(c.extension);
    }
    void Take(SNameCandidate* out) {
      const Hit& h = hits[pos++];
      out->record_id = h.record_id;
      out->item_index = h.item_index;
      out->item = h.item;
      out->entry.kind = h.kind;
      const char* p = bytes.data() + offset;
      out->entry.path.assign(p, h.path);
      out->stem.assign(p + h.path, h.stem);
      out->extension.assign(p + h.path + h.stem, h.extension);
      offset += size_t{h.path} + h.stem + h.extension;
    }
    // Room for `records` matches up front: growing by doubling would copy
    // each stretch's matches into fresh pages again and again, and page
    // faults are what a broad scan mostly pays for. Pages of the room that
    // no match fills are never touched.
    void Reserve(size_t records) {
      hits.reserve(records);
      bytes.reserve(records * kReservedBytesPerHit);
    }
    void Clear() {
      done = counted = false;
      hits.clear();
      bytes.clear();
      pos = offset = 0;
      error = base::Error();
      counters = SearchMetrics();
    }
  };

  void Work() {
    SearchMetrics counters;
    SearchMetrics* m = count_ ? &counters : nullptr;
    // Each thread skips by the name filter as one thread would, through a
    // window of its own.
    ScanCursor cursor(
        sname_, files_, paths_.Fresh(kThreadNameBlocks, kThreadItemBlocks),
        query_, re_, bounds_, first_, filter_ ? filter_->Fresh(m) : nullptr, m);
    struct Drop {
      ScanCursor& c;
      ~Drop() { c.Reset(); }
    } drop{cursor};
    Chunk done;
    SNameCandidate c;
    // A stretch holds at most its blocks' records; blocks hold about the
    // same number each.
    const uint64_t blocks = std::max<uint64_t>(sname_.BlockCount(), 1);
    const size_t stretch_records = static_cast<size_t>(
        std::min(sname_.RecordCount(),
                 (sname_.RecordCount() / blocks + 1) * (chunk_ + 1)));
    while (true) {
      uint64_t n = 0;
      {
        std::unique_lock<std::mutex> lock(mu_);
        work_cv_.wait(lock, [&] {
          return stop_ || next_ >= chunks_ || next_ < consumed_ + slots_.size();
        });
        if (stop_ || next_ >= chunks_) return;
        n = next_++;
      }
      done.Clear();
      done.Reserve(stretch_records);
      const uint64_t start = first_ + n * chunk_;
      cursor.Seek(start, std::min(start + chunk_, sname_.BlockCount()));
      while (!stopping_.load(std::memory_order_relaxed)) {
        auto more = cursor.Next(&c);
        if (!more) {
          done.error = more.error();
          break;
        }
        if (!*more) break;
        done.Add(c);
      }
      done.counters = counters;
      counters = SearchMetrics();
      done.done = true;
      {
        std::lock_guard<std::mutex> lock(mu_);
        // The slot's cleared buffers come back to this thread.
        std::swap(slots_[n % slots_.size()], done);
      }
      ready_cv_.notify_all();
    }
  }

  LiveScans* live_;  // where the threads are registered, if anywhere
  const SNameReader& sname_;
  const StemFiles& files_;
  const QueryPaths paths_;  // each thread reads through a fresh one
  const SNameQuery& query_;
  const base::Regexp* re_;
  const NameSearchBounds bounds_;
  const std::unique_ptr<FilterWindow> filter_;  // what each thread copies
  const uint64_t first_;
  const uint64_t chunk_;
  const bool count_;
  uint64_t chunks_ = 0;

  std::mutex mu_;
  std::condition_variable work_cv_, ready_cv_;
  std::vector<Chunk> slots_;    // stretch n lives in slot n % size
  uint64_t next_ = 0;           // the next stretch to hand out
  uint64_t consumed_ = 0;       // the stretch the consumer reads
  bool consumed_done_ = false;  // it was seen done (the consumer's own)
  bool stop_ = false;
  std::atomic<bool> stopping_{false};
  std::vector<std::thread> threads_;
};

class OrderedScanSource final : public SNameCandidateSource {
 public:
  OrderedScanSource(const SNameReader& sname, const StemFiles& files,
                    QueryPaths paths, SNameQuery query,
                    std::optional<base::Regexp> re, NameSearchBounds bounds,
                    uint64_t first_block, std::unique_ptr<FilterWindow> filter,
                    LiveScans* live)
      : live_(live),
        sname_(sname),
        files_(files),
        query_(std::move(query)),
        re_(std::move(re)),
        cursor_(sname, files, std::move(paths), query_, re_ ? &*re_ : nullptr,
                std::move(bounds), first_block, std::move(filter),
                query_.metrics),
        settings_(GetOrderedScanParallelism()) {}
  ~OrderedScanSource() override { base::IgnoreError(Close()); }

  base::Error Close() override {
    closed_ = true;
    pool_.reset();
    cursor_.Reset();
    return {};
  }

  base::Result<bool> Next(SNameCandidate* out) override {
    if (closed_ || (query_.limit > 0 && emitted_ >= query_.limit)) return false;
    base::Result<bool> more = false;
    if (pool_) {
      more = pool_->Next(out, query_.metrics);
    } else {
      if (!spreading_ && !decided_) Decide();
      more = cursor_.Next(out);
      if (more && !*more && spreading_) {
        Spread();
        if (pool_) {
          more = pool_->Next(out, query_.metrics);
        } else {
          more = cursor_.Next(out);
        }
      }
    }
    if (more && *more) ++emitted_;
    return more;
  }

 private:
  // Whether the rest of the scan goes to threads: only once a query that
  // hints at a first page has its first matches from this thread (a small
  // first page stops early, and its latency would only grow; a larger one
  // leaves the threads at most a window of stretches ahead), and with
  // enough records left to pay for the threads; a filtered scan's threads
  // skip by the filter as it does. An unfiltered query read to its end
  // whatever its hint spreads at once: its first matches would only keep
  // the threads waiting behind a scan of one thread (a filtered one keeps
  // to the hint: on a cold cache its threads' scattered filter reads cost
  // more than one thread's first stretch). The current block is finished
  // first.
  void Decide() {
    if (settings_.threads < 2 || query_.plan == "legacy") {
      decided_ = true;
      return;
    }
    if (query_.page_hint > 0 && (!query_.exhaustive || cursor_.filter()) &&
        emitted_ < std::min<int64_t>(query_.page_hint, kFirstMatches)) {
      return;
    }
    decided_ = true;
    if (cursor_.RemainingRecords() < settings_.min_records) return;
    spreading_ = true;
    cursor_.EndAfterCurrentBlock();
  }

  void Spread() {
    const uint64_t from = cursor_.next_block();
    auto pool = std::make_unique<ScanPool>(
        sname_, files_, cursor_.paths(), query_, re_ ? &*re_ : nullptr,
        cursor_.bounds(), cursor_.filter(), from, settings_.chunk_blocks,
        query_.metrics != nullptr, live_);
    spreading_ = false;
    cursor_.Release();
    if (pool->Start(settings_.threads)) {
      pool_ = std::move(pool);
    } else {
      cursor_.Seek(from, sname_.BlockCount());
    }
  }

  LiveScans* live_;
  const SNameReader& sname_;
  const StemFiles& files_;
  SNameQuery query_;
  std::optional<base::Regexp> re_;
  ScanCursor cursor_;
  OrderedScanParallelism settings_;
  std::unique_ptr<ScanPool> pool_;
  bool decided_ = false;
  bool spreading_ = false;
  int64_t emitted_ = 0;
  bool closed_ = false;
};

}  // namespace

OrderedScanParallelism DefaultOrderedScanParallelism() {
  OrderedScanParallelism p;
  const unsigned hw = std::thread::hardware_concurrency();
  p.threads = static_cast<int>(std::clamp(hw, 1u, 4u));
  return p;
}

OrderedScanParallelism GetOrderedScanParallelism() {
  std::lock_guard<std::mutex> lock(parallelism_mu);
  if (parallelism.threads == 0) parallelism = DefaultOrderedScanParallelism();
  return parallelism;
}

void SetOrderedScanParallelism(const OrderedScanParallelism& p) {
  std::lock_guard<std::mutex> lock(parallelism_mu);
  parallelism = p;
}

std::unique_ptr<SNameCandidateSource> NewOrderedScanSource(
    const PrimaryReader& primary, const SNameReader& sname,
    const StemFiles& files, QueryPaths paths, SNameQuery query,
    std::optional<base::Regexp> re, NameSearchBounds bounds,
    uint64_t first_block, std::unique_ptr<FilterWindow> filter,
    LiveScans* live) {
  (void)primary;
  return std::make_unique<OrderedScanSource>(
      sname, files, std::move(paths), std::move(query), std::move(re),
      std::move(bounds), first_block, std::move(filter), live);
}

bool LiveScans::Add(const void* scan, std::function<void()> stop) {
  std::lock_guard<std::mutex> lock(mu_);
  if (stopped_) return false;
  stops_[scan] = std::move(stop);
  return true;
}

void LiveScans::Remove(const void* scan) {
  std::lock_guard<std::mutex> lock(mu_);
  stops_.erase(scan);
}

void LiveScans::StopAll() {
  // The lock stays held while the scans stop: a scan being destroyed waits
  // in Remove until its stop has run, so the stop never outlives it.
  std::lock_guard<std::mutex> lock(mu_);
  stopped_ = true;
  for (auto& [scan, stop] : stops_) stop();
  stops_.clear();
}

}  // namespace zodoriduvi::coldv2file
