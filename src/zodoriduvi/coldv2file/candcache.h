// The process-wide candidate cache: complete candidate lists of plain
// substring queries against immutable cold indexes, kept in memory, so that
// a later query whose substring begins with a cached one (in the same
// directory scope, with the same extension) is answered by filtering that
// list instead of searching the index again.
//
// Lists are private to the scope that made them (one per web search service,
// none for command-line searches) and bound to one cold index through its
// cache identity, which changes when the index is rebuilt. The cache never
// makes a search fail: a refused reservation only stops collecting.
#ifndef TESSARINE_ZODORIDUVI_COLDV2FILE_CANDCACHE_H_
#define TESSARINE_ZODORIDUVI_COLDV2FILE_CANDCACHE_H_

#include <atomic>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_set>
#include <vector>

#include "zodoriduvi/coldv2file/itemrange.h"
#include "zodoriduvi/coldv2file/namematch.h"

namespace zodoriduvi::coldv2file {

inline constexpr int64_t kCacheListCharge = 256;
inline constexpr int64_t kCacheSlotCharge = 256;
inline constexpr int64_t kCacheChunkSlots = 32;

struct CandidateCacheOptions {
  int64_t max_bytes = 0;
  int64_t max_namespace_bytes = 0;
  int64_t max_entries = 0;
};

struct CandidateCacheStats {
  int64_t bytes = 0;
  int64_t entries = 0;
  uint64_t hits = 0;
  uint64_t misses = 0;
};

class CandidateCacheScope;

// One cached list. Its candidates are appended only by the collecting query
// while the list is not resident (invisible to others), and read without
// the lock once it is.
struct CacheList {
  const CandidateCacheScope* owner = nullptr;
  std::string ns, identity, dir, ext, text;
  std::vector<std::vector<SNameCandidate>> chunks;
  // Guarded by the cache's lock.
  int64_t bytes = 0;
  int refs = 0;
  bool resident = false;
  bool counted = false;
  std::list<std::shared_ptr<CacheList>>::iterator lru_pos;
};

class CandidateCache {
 public:
  explicit CandidateCache(CandidateCacheOptions options) : opts_(options) {}
  // 16 MiB in all, 2 MiB per namespace, 128 lists.
  static CandidateCache& Default();

  std::shared_ptr<CandidateCacheScope> NewScope();
  CandidateCacheStats Stats() const;
  const CandidateCacheOptions& options() const { return opts_; }

 private:
  friend class CandidateCacheScope;
  // Under mu_.
  void Remove(const std::shared_ptr<CacheList>& list);
  void Uncount(CacheList& list);

  const CandidateCacheOptions opts_;
  mutable std::mutex mu_;
  std::list<std::shared_ptr<CacheList>> lru_;  // most recently used first
  std::unordered_set<std::shared_ptr<CacheList>> live_;
  int64_t bytes_ = 0;
  uint64_t hits_ = 0, misses_ = 0;
};

class CandidateCacheScope {
 public:
  explicit CandidateCacheScope(CandidateCache* pool) : pool_(pool) {}
  // Evicts the scope's lists; lookups and reservations fail from then on.
  // Closing twice is harmless.
  void Close();
  bool closed() const { return closed_.load(); }

  // A holder of the best list for the query (whose text is a prefix of
  // `contains`), or none.
  std::shared_ptr<CacheList> Lookup(const std::string& ns,
                                    const std::string& identity,
                                    const SNameQuery& q);
  bool Reserve(const std::shared_ptr<CacheList>& list, int64_t n);
  void Put(const std::shared_ptr<CacheList>& list);
  void Release(const std::shared_ptr<CacheList>& list);
  CandidateCache* pool() const { return pool_; }

 private:
  CandidateCache* pool_;
  std::atomic<bool> closed_{false};
};

// Fills `list` from `base` while it is read; stores it at a normal end.
std::unique_ptr<SNameCandidateSource> NewCollectingCandidateSource(
    std::unique_ptr<SNameCandidateSource> base,
    std::shared_ptr<CandidateCacheScope> scope,
    std::shared_ptr<CacheList> list);
// Answers from a resident list (held once by the caller's Lookup).
std::unique_ptr<SNameCandidateSource> NewCachedCandidateSource(
    std::shared_ptr<CandidateCacheScope> scope, std::shared_ptr<CacheList> list,
    SNameQuery query, NameSearchBounds bounds);

}  // namespace zodoriduvi::coldv2file

#endif  // TESSARINE_ZODORIDUVI_COLDV2FILE_CANDCACHE_H_
