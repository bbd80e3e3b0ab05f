/*
 * Keeps finished candidate lists in a shared LRU pool and wraps sources so that they fill or read
 * those lists. A collecting source charges memory through Reserve as candidates pass and hands the
 * list to Put when its input ends; Lookup finds it later, and a cached source filters it until
 * Close releases it. lru_ holds the lists open to lookup, live_ those still charged to the budget.
 * The pool's mutex guards both, but candidates are read outside it, so a list is emptied only once
 * it is out of lru_ and unreferenced.
 */
#include "zodoriduvi/coldv2file/candcache.h"

#include <algorithm>

namespace zodoriduvi::coldv2file {

CandidateCache& CandidateCache::Default() {
  // Never destroyed, so a scope still alive during static destruction keeps a valid pool_.
  static CandidateCache* cache = new CandidateCache({16 << 20, 2 << 20, 128});
  return *cache;
}

std::shared_ptr<CandidateCacheScope> CandidateCache::NewScope() {
  return std::make_shared<CandidateCacheScope>(this);
}

CandidateCacheStats CandidateCache::Stats() const {
  std::lock_guard<std::mutex> lock(mu_);
  return {bytes_, static_cast<int64_t>(lru_.size()), hits_, misses_};
}

// Runs only when no reader holds the list, because readers walk the chunks without the lock. The
// counted flag stops the same bytes from being subtracted twice.
void CandidateCache::Uncount(CacheList& list) {
  if (!list.counted) return;
  bytes_ -= list.bytes;
  list.counted = false;
  list.chunks.clear();
  list.chunks.shrink_to_fit();
}

// Hides the list from Lookup at once, but one still being read stays charged until its last
// Release. Callers pass their own copy of the pointer, since the one inside lru_ dies with the
// erased node.
void CandidateCache::Remove(const std::shared_ptr<CacheList>& list) {
  if (list->resident) {
    lru_.erase(list->lru_pos);
    list->resident = false;
  }
  if (list->refs == 0) {
    Uncount(*list);
    live_.erase(list);
  }
}

void CandidateCacheScope::Close() {
  if (pool_ == nullptr) return;
  // Set before locking: a Put that got the lock first has its list swept below, and a later one
  // sees the flag and stores nothing.
  closed_.store(true);
  std::lock_guard<std::mutex> lock(pool_->mu_);
  for (auto it = pool_->lru_.begin(); it != pool_->lru_.end();) {
    auto list = *it++;
    if (list->owner == this) pool_->Remove(list);
  }
}

std::shared_ptr<CacheList> CandidateCacheScope::Lookup(
    const std::string& ns, const std::string& identity, const SNameQuery& q) {
  if (pool_ == nullptr || closed_.load()) return nullptr;
  std::lock_guard<std::mutex> lock(pool_->mu_);
  if (closed_.load()) return nullptr;
  std::shared_ptr<CacheList> best;
  for (const auto& list : pool_->lru_) {
    if (list->owner != this || list->ns != ns || list->identity != identity ||
        list->dir != q.dir || list->ext != q.extension ||
        !q.contains.starts_with(list->text)) {
      continue;
    }
    // The longest text leaves the fewest candidates to filter: for "abc1", a list for "ab" beats
    // one for "a".
    if (!best || list->text.size() > best->text.size()) best = list;
  }
  if (!best) {
    ++pool_->misses_;
    return nullptr;
  }
  ++pool_->hits_;
  pool_->lru_.splice(pool_->lru_.begin(), pool_->lru_, best->lru_pos);
  ++best->refs;
  return best;
}

bool CandidateCacheScope::Reserve(const std::shared_ptr<CacheList>& list,
                                  int64_t n) {
  if (pool_ == nullptr) return false;
  const CandidateCacheOptions& o = pool_->opts_;
  std::lock_guard<std::mutex> lock(pool_->mu_);
  // Refuses a request larger than a whole budget before it can evict other lists in vain.
  if (closed_.load() || n <= 0 || n > o.max_bytes ||
      n > o.max_namespace_bytes) {
    return false;
  }
  // Sums over live_, not lru_, so lists being collected, or evicted while still read, count too,
  // whichever scope owns them.
  auto ns_bytes = [&] {
    int64_t sum = 0;
    for (const auto& l : pool_->live_) {
      if (l->counted && l->ns == list->ns) sum += l->bytes;
    }
    return sum;
  };
  auto evict_lru = [&](const std::string* ns) {
    for (auto it = pool_->lru_.rbegin(); it != pool_->lru_.rend(); ++it) {
      if (ns == nullptr || (*it)->ns == *ns) {
        auto victim = *it;
        pool_->Remove(victim);
        return true;
      }
    }
    return false;
  };
  // Evicting a list that is being read frees no bytes yet, so further victims may follow; the loop
  // ends because each round shrinks lru_. Evictions stand even if the reservation then fails.
  while (ns_bytes() + n > o.max_namespace_bytes) {
    if (!evict_lru(&list->ns)) return false;
  }
  while (pool_->bytes_ + n > o.max_bytes) {
    if (!evict_lru(nullptr)) return false;
  }
  // The first grant gives the collector its one reference, which Put or Release takes back.
  if (!list->counted) {
    list->counted = true;
    list->owner = this;
    list->refs = 1;
    pool_->live_.insert(list);
  }
  list->bytes += n;
  pool_->bytes_ += n;
  return true;
}

void CandidateCacheScope::Put(const std::shared_ptr<CacheList>& list) {
  if (pool_ == nullptr) return;
  std::lock_guard<std::mutex> lock(pool_->mu_);
  if (!closed_.load()) {
    for (auto it = pool_->lru_.begin(); it != pool_->lru_.end();) {
      auto l = *it++;
      if (l->owner == list->owner && l->ns == list->ns &&
          l->identity == list->identity && l->dir == list->dir &&
          l->ext == list->ext && l->text == list->text) {
        pool_->Remove(l);
      }
    }
    // Makes room before the insert: at a limit of 128, a full cache drops to 127 and ends at 128
    // again.
    while (!pool_->lru_.empty() && static_cast<int64_t>(pool_->lru_.size()) >=
                                       pool_->opts_.max_entries) {
      auto victim = pool_->lru_.back();
      pool_->Remove(victim);
    }
    pool_->lru_.push_front(list);
    list->lru_pos = pool_->lru_.begin();
    list->resident = true;
  }
  // The collector's reference ends even when a closed scope kept the list out; its bytes are then
  // returned below.
  --list->refs;
  if (!list->resident && list->refs == 0) {
    pool_->Uncount(*list);
    pool_->live_.erase(list);
  }
}

void CandidateCacheScope::Release(const std::shared_ptr<CacheList>& list) {
  if (!list || pool_ == nullptr) return;
  std::lock_guard<std::mutex> lock(pool_->mu_);
  --list->refs;
  // A list that was never granted a reservation goes from 0 to -1, hence <=; Uncount then finds
  // nothing to subtract.
  if (!list->resident && list->refs <= 0) {
    pool_->Uncount(*list);
    pool_->live_.erase(list);
  }
}

namespace {

class CollectingSource final : public SNameCandidateSource {
 public:
  CollectingSource(std::unique_ptr<SNameCandidateSource> base,
                   std::shared_ptr<CandidateCacheScope> scope,
                   std::shared_ptr<CacheList> list)
      : base_(std::move(base)),
        scope_(std::move(scope)),
        list_(std::move(list)) {}
  ~CollectingSource() override { base::IgnoreError(Close()); }

  base::Result<bool> Next(SNameCandidate* out) override {
    auto more = base_->Next(out);
    if (done_) return more;
    if (!more) {
      Stop();
      return more;
    }
    // Only here is the list known to be complete; an error or an early Close goes through Stop and
    // drops it.
    if (!*more) {
      if (list_) scope_->Put(list_);
      list_.reset();
      done_ = true;
      return false;
    }
    if (list_) Collect(*out);
    return true;
  }

  base::Error Close() override {
    if (closed_) return {};
    closed_ = true;
    Stop();
    return base_->Close();
  }

 private:
  void Stop() {
    if (list_) scope_->Release(list_);
    list_.reset();
    done_ = true;
  }

  // Charges each candidate's strings, and a new chunk's slots in advance. Near the namespace
  // budget the chunk shrinks: with 4096 bytes allowed, 256 charged and 30 bytes of strings, 3810 /
  // 256 gives 14 slots, so 30 + 3584 = 3614 bytes are reserved.
  void Collect(const SNameCandidate& c) {
    int64_t size = static_cast<int64_t>(c.entry.path.size() + c.stem.size() +
                                        c.extension.size());
    const bool new_chunk =
        list_->chunks.empty() ||
        static_cast<int64_t>(list_->chunks.back().size()) >= chunk_slots_;
    int64_t slots = 0;
    if (new_chunk) {
      const int64_t max_ns = scope_->pool()->options().max_namespace_bytes;
      // The list's bytes are only changed by this collector while it is
      // not resident, so reading them here is safe.
      slots = std::min<int64_t>(
          (max_ns - list_->bytes - size) / kCacheSlotCharge, kCacheChunkSlots);
      if (slots < 1) {
        Stop();
        return;
      }
      size += slots * kCacheSlotCharge;
    }
    // Asked before the chunk is allocated, so a refusal costs no memory; the reader still gets
    // this candidate.
    if (!scope_->Reserve(list_, size)) {
      Stop();
      return;
    }
    if (new_chunk) {
      list_->chunks.emplace_back();
      list_->chunks.back().reserve(static_cast<size_t>(slots));
      chunk_slots_ = slots;
    }
    list_->chunks.back().push_back(c);
  }

  std::unique_ptr<SNameCandidateSource> base_;
  std::shared_ptr<CandidateCacheScope> scope_;
  std::shared_ptr<CacheList> list_;
  int64_t chunk_slots_ = 0;
  bool done_ = false;
  bool closed_ = false;
};

class CachedSource final : public SNameCandidateSource {
 public:
  CachedSource(std::shared_ptr<CandidateCacheScope> scope,
               std::shared_ptr<CacheList> list, SNameQuery query,
               NameSearchBounds bounds)
      : scope_(std::move(scope)),
        list_(std::move(list)),
        query_(std::move(query)),
        bounds_(std::move(bounds)) {}
  ~CachedSource() override { base::IgnoreError(Close()); }

  base::Result<bool> Next(SNameCandidate* out) override {
    if (closed_ || (query_.limit > 0 && emitted_ >= query_.limit)) return false;
    SearchMetrics* m = query_.metrics;
    while (chunk_ < list_->chunks.size()) {
      const auto& chunk = list_->chunks[chunk_];
      if (pos_ >= chunk.size()) {
        ++chunk_;
        pos_ = 0;
        continue;
      }
      const SNameCandidate& c = chunk[pos_++];
      if (m) {
        ++m->name_checks;
        ++m->records_scanned;
      }
      // The list may come from a shorter text, so an entry of an "ab" list must still be tested
      // for "abc". Only candidates passing both filters count toward the limit.
      if (!MatchNameParts(nullptr, c.stem, c.extension, query_, &scratch_))
        continue;
      if (!bounds_.MatchesPath(c.entry.path, c.entry.kind)) continue;
      ++emitted_;
      *out = c;
      return true;
    }
    return false;
  }

  base::Error Close() override {
    // Lookup's reference must be returned just once; a second release could empty the chunks under
    // another reader.
    if (closed_) return {};
    closed_ = true;
    scope_->Release(list_);
    return {};
  }

 private:
  std::shared_ptr<CandidateCacheScope> scope_;
  std::shared_ptr<CacheList> list_;
  SNameQuery query_;
  NameSearchBounds bounds_;
  size_t chunk_ = 0, pos_ = 0;
  int64_t emitted_ = 0;
  bool closed_ = false;
  std::string scratch_;
};

}  // namespace

std::unique_ptr<SNameCandidateSource> NewCollectingCandidateSource(
    std::unique_ptr<SNameCandidateSource> base,
    std::shared_ptr<CandidateCacheScope> scope,
    std::shared_ptr<CacheList> list) {
  return std::make_unique<CollectingSource>(std::move(base), std::move(scope),
                                            std::move(list));
}

std::unique_ptr<SNameCandidateSource> NewCachedCandidateSource(
    std::shared_ptr<CandidateCacheScope> scope, std::shared_ptr<CacheList> list,
    SNameQuery query, NameSearchBounds bounds) {
  return std::make_unique<CachedSource>(std::move(scope), std::move(list),
                                        std::move(query), std::move(bounds));
}

}  // namespace zodoriduvi::coldv2file
