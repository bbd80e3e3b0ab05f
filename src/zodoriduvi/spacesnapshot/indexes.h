// The sorted index records of a tree file: their order, their 33-byte run
// form and the sort and merge steps of the index build. Exposed for the
// build's tests; callers use BuildSortedIndexes (finalize.h).
#ifndef TESSARINE_ZODORIDUVI_SPACESNAPSHOT_INDEXES_H_
#define TESSARINE_ZODORIDUVI_SPACESNAPSHOT_INDEXES_H_

#include <cstdint>
#include <cstdio>
#include <span>
#include <string>

#include "base/context.h"
#include "base/error.h"

namespace zodoriduvi::spacesnapshot {

// One index entry: bucket 0..5 are child-size, child-logical, child-count,
// child-time, top-attributed, top-logical; 6 is path-ranks.
struct IndexRecord {
  uint64_t bucket = 0;
  uint64_t prefix = 0;  // parent id, or kind byte 'd'/'f', or 0
  uint64_t value = 0;   // the metric, sorted descending
  uint64_t rank = 0;    // path rank (node id for path-ranks)
  uint64_t id = 0;      // node id (path rank for path-ranks)
  bool operator==(const IndexRecord&) const = default;
};

inline constexpr size_t kRunRecordSize = 33;

// -1, 0, +1: bucket, prefix ascending, value descending, rank ascending.
int CompareIndex(const IndexRecord& a, const IndexRecord& b);
// Sorts in place into index order (in-place radix sort; comparison sort
// below 64 records). Callers pass depth 0.
void RadixIndex(std::span<IndexRecord> records, int depth);
// The same order as RadixIndex(records, 0), the groups of the first key
// byte that tells the records apart sorted on up to `threads` threads
// (small slices are sorted on the caller's thread alone).
void SortIndexRecords(std::span<IndexRecord> records, unsigned threads);
// The bucket key and value of a record.
std::string IndexKey(const IndexRecord& r);
std::string IndexValue(const IndexRecord& r);

// Appends the 33-byte run record.
base::Error WriteIndexRecord(FILE* f, const IndexRecord& r);
// present false at a clean end; kErrCorrupt for an invalid record; a cut
// record gives kErrCorrupt joined with the read error.
base::Result<bool> ReadIndexRecord(FILE* f, IndexRecord* r);
// The number of sorted runs a spilling index build keeps before it merges
// them into one (32; at least 2). For tests.
void SetMaxIndexRunsForTesting(size_t n);
// Whether a fresh file's index build may keep its records by path (on by
// default; off, it sorts records as any other file's), the keys a chunk of
// it holds (0: the default) and whether it splits each index at keys of a
// sample (else only where a chunk fills up). For tests.
void SetCompactIndexForTesting(bool on, size_t chunk = 0, bool split = true);
// The keys each worker holds when a fresh file's indexes are loaded side by
// side in chunks of key ranges (0: the default, chunks as the memory allows
// and only when two whole indexes do not fit; else chunks of this size
// whatever the memory). For tests.
void SetSideBySideChunkForTesting(size_t keys);

// A new run file "merge-*" in dir holding both runs in index order.
base::Result<std::string> MergeIndexRuns(const base::Context& ctx,
                                         const std::string& first,
                                         const std::string& second,
                                         const std::string& dir);

}  // namespace zodoriduvi::spacesnapshot

#endif  // TESSARINE_ZODORIDUVI_SPACESNAPSHOT_INDEXES_H_
