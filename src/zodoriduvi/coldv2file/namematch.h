// Name queries of a cold index: the query and result records, the metrics a
// caller may ask for, and the one name test that every plan applies.
//
// A name is split as the stems are (the lower-cased last component, a
// directory's whole name as its stem, compound extensions such as ".tar.gz"
// kept whole): a query's prefix tests the stem, its substring the stem
// followed by the extension, its extension the extension exactly, and its
// regular expression (RE2 syntax, case-insensitive, unanchored) the stem or
// the stem followed by the extension.
#ifndef TESSARINE_ZODORIDUVI_COLDV2FILE_NAMEMATCH_H_
#define TESSARINE_ZODORIDUVI_COLDV2FILE_NAMEMATCH_H_

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/regex.h"
#include "pathorder/pathorder.h"
#include "zodoriduvi/coldv2file/primary.h"

namespace zodoriduvi::coldv2file {

// A plan name: "range", "scan", "postings", "filter", "sorted" from the
// planner; "legacy", "bitmap" and "bloom" may be forced; "cache" appears in
// metrics only. An unknown forced plan behaves as "range".
using SearchPlan = std::string;

// Counters of one search, filled only when the query carries them.
struct SearchMetrics {
  uint64_t filter_reads = 0, filter_bytes = 0;
  uint64_t dictionary_reads = 0, dictionary_bytes = 0;
  uint64_t posting_reads = 0, posting_bytes = 0;
  SearchPlan plan;
  std::string reason;
  uint64_t item_reads = 0, item_bytes = 0;
  uint64_t text_reads = 0, text_bytes = 0;
  uint64_t blocks_read = 0, blocks_skipped = 0;
  uint64_t records_scanned = 0;
  uint64_t name_checks = 0;
  uint64_t paths_read = 0;
  uint64_t range_paths_read = 0;
  bool cache_hit = false;
};

struct SNameQuery {
  std::string prefix;      // the stem begins with it
  std::string contains;    // stem + extension contain it
  std::string regex;       // matches the stem, or stem + extension
  std::string extension;   // the extension equals it (with its dot)
  std::string dir;         // the directory itself and everything below it
  std::string after_path;  // only items strictly after this path's key
  int64_t limit = 0;       // per source; 0 or less: no limit
  SearchPlan plan;         // forced plan; empty: the planner chooses
  SearchMetrics* metrics = nullptr;
  int64_t page_hint = 0;  // positive: only a first page is wanted
  // The stream is read to its end whatever page_hint says: planning pays
  // for itself, so a short token does not avoid it.
  bool exhaustive = false;
  bool after_directory = false;  // after_path names a directory
  // The caller uses the candidates' paths and kinds alone: their item
  // records may hold nothing else (size, time, mode and flags 0).
  bool paths_only = false;
};

struct SNameCandidate {
  uint64_t record_id = 0;
  uint64_t item_index = 0;
  pathorder::Entry entry;
  ItemRecord item;
  std::string stem;
  std::string extension;
};

// A stream of candidates in item (path) order. Used by one caller at a
// time, who closes it.
class SNameCandidateSource {
 public:
  virtual ~SNameCandidateSource() = default;
  virtual base::Error Close() = 0;
  // Fills *out and answers true, or answers false at the end or after Close.
  virtual base::Result<bool> Next(SNameCandidate* out) = 0;
};

// Trims and lower-cases the tokens, normalises the extension, directory and
// resume path; a resume path written with a trailing "/" names a directory.
void NormalizeSNameQuery(SNameQuery* q);

// "(?i)" + the query's regex; none when it is empty.
base::Result<std::optional<base::Regexp>> CompileQueryRegex(
    const SNameQuery& q);

// The name test shared by every plan (the query is normalised).
// `scratch` is reused for stem + extension.
bool MatchNameParts(const base::Regexp* re, std::string_view stem,
                    std::string_view extension, const SNameQuery& q,
                    std::string* scratch);

// The name rules of the index, for entries that were never indexed (live
// scans). Immutable; may be shared between threads.
class NameMatcher {
 public:
  bool Matches(std::string_view path, pathorder::Kind kind) const;
  const SNameQuery& query() const { return query_; }

 private:
  friend base::Result<NameMatcher> CompileNameMatcher(SNameQuery query);
  SNameQuery query_;
  std::optional<base::Regexp> re_;
};

// Normalises the query and compiles its expression (its error unchanged).
base::Result<NameMatcher> CompileNameMatcher(SNameQuery query);

}  // namespace zodoriduvi::coldv2file

#endif  // TESSARINE_ZODORIDUVI_COLDV2FILE_NAMEMATCH_H_
