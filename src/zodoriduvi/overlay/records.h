// The shared name-search, timeline and listing records of every library
// format, and the stream of candidates that merged sources hand out.
#ifndef TESSARINE_ZODORIDUVI_OVERLAY_RECORDS_H_
#define TESSARINE_ZODORIDUVI_OVERLAY_RECORDS_H_

#include <cstdint>
#include <string>
#include <utility>

#include "base/error.h"
#include "zodoriduvi/cold/records.h"
#include "zodoriduvi/ids.h"

namespace zodoriduvi::overlay {

// One name-search or timeline hit.
struct Candidate {
  GlobalItemID id;
  std::string path;  // result path (zodoriduvi/cold/records.h)
  std::string stem;  // name without its extension; a directory's whole name
  std::string extension;  // lower case with its "."; empty for directories
  bool is_dir = false;
  uint64_t size = 0;
  uint64_t mod_time = 0;
  uint32_t mode = 0;  // file-mode word; bit 31 set for directories

  // Field by field: a merge hands each candidate on by swapping it with a
  // slot whose buffers the next one reuses, and the generic swap's three
  // whole moves cost several times the six string swaps. Two empty texts
  // (a path-only candidate's stem and extension) stay as they are: their
  // swap changes no value and is the dearest kind of string swap.
  friend void swap(Candidate& a, Candidate& b) noexcept {
    a.id.library_id.swap(b.id.library_id);
    std::swap(a.id.generation, b.id.generation);
    a.id.kind.swap(b.id.kind);
    a.id.local_id.swap(b.id.local_id);
    a.path.swap(b.path);
    if (!a.stem.empty() || !b.stem.empty()) a.stem.swap(b.stem);
    if (!a.extension.empty() || !b.extension.empty()) {
      a.extension.swap(b.extension);
    }
    std::swap(a.is_dir, b.is_dir);
    std::swap(a.size, b.size);
    std::swap(a.mod_time, b.mod_time);
    std::swap(a.mode, b.mode);
  }
};
// The swap above names every field: one added must be added there too.
static_assert(sizeof(Candidate) == sizeof(GlobalItemID) +
                                       3 * sizeof(std::string) +
                                       4 * sizeof(uint64_t));
static_assert(sizeof(GlobalItemID) ==
              3 * sizeof(std::string) + sizeof(uint64_t));

// One entry of a directory listing.
struct DirEntry {
  GlobalItemID id;
  std::string path;
  bool is_dir = false;
  uint64_t size = 0;  // a directory's: what the listing source reports
  uint64_t mod_time = 0;
  uint32_t mode = 0;
};

// A stream of candidates in the order of its source. It belongs to one
// caller at a time.
class CandidateSource {
 public:
  virtual ~CandidateSource() = default;
  // Releases what the source holds.
  virtual base::Error Close() = 0;
  // Fills *out and answers true, or answers false once exhausted.
  virtual base::Result<bool> Next(Candidate* out) = 0;
  // True when what this source still holds, after it delivered `last`, is
  // exactly what a new source of the same query resumed after `last`'s path
  // (a directory's with "/") would deliver, so a paged reader may keep it
  // instead of opening that new source. False, the default, when only the
  // new source can tell.
  virtual base::Result<bool> ContinuesAfter(const Candidate& last) {
    (void)last;
    return false;
  }
};

// Counters of a merged first-format name source: each side's folded
// counters (with the page still open added in) and how many pages each side
// opened after its first.
struct FilenameSourceStats {
  cold::SNamePathSourceStats cold;
  cold::HotSearchSourceStats hot;
  int64_t candidates_emitted = 0;
  int64_t cold_refill_count = 0;
  int64_t hot_refill_count = 0;
  int64_t refill_count = 0;  // cold_refill_count + hot_refill_count
};

}  // namespace zodoriduvi::overlay

#endif  // TESSARINE_ZODORIDUVI_OVERLAY_RECORDS_H_
