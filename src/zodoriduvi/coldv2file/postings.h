// Name postings: every distinct name (stem, NUL, extension) once in
// sname.names.bin, in byte order, with the span of its item list in
// sname.postings.bin (groups of 64 item indexes with a checksum each). A
// selective query reads the dictionary, keeps the names that match and
// merges their item lists, which are disjoint and ascending, into one stream
// in item (path) order, reading no stem record at all.
#ifndef TESSARINE_ZODORIDUVI_COLDV2FILE_POSTINGS_H_
#define TESSARINE_ZODORIDUVI_COLDV2FILE_POSTINGS_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/env.h"
#include "base/error.h"
#include "base/regex.h"
#include "zodoriduvi/coldv2file/extsort.h"
#include "zodoriduvi/coldv2file/itemrange.h"
#include "zodoriduvi/coldv2file/namematch.h"

namespace zodoriduvi::coldv2file {

inline constexpr size_t kPostingGroupSize = 516;
inline constexpr uint64_t kPostingRunSize = 65536;
inline constexpr size_t kMaxMergeRuns = 32;
inline constexpr size_t kMaxPostingStreams = 1024;
inline constexpr uint64_t kMaxDictionaryName = 1 << 20;

// Whether fewer than three quarters of a sample of names are distinct.
base::Result<bool> NamePostingsUseful(const base::Context& ctx,
                                      const std::string& dir);
// Writes both files (through a temporary directory and renames) and
// records them in the manifest.
base::Error BuildNamePostings(const base::Context& ctx, const std::string& dir,
                              base::Env* env = base::DefaultEnv());
// Both files alone, for builds that write the manifest once at the end.
// `digest_of` gives the base files' digest (NameBaseDigest); it is asked
// once, after the sorted runs are written, so that a build can work it out
// meanwhile.
using NameDigestFn = std::function<base::Result<std::string>()>;
base::Error WriteNamePostingsFiles(const base::Context& ctx,
                                   const std::string& dir,
                                   const NameDigestFn& digest_of,
                                   base::Env* env);
// The steps after the sorted runs of (stem, NUL, extension; item) records:
// compaction, both files written into the temporary directory `tmp` inside
// `dir`, and their renames into `dir`. `records` is the stem record count.
base::Error FinishNamePostings(const base::Context& ctx, const std::string& dir,
                               const std::string& tmp,
                               std::vector<SortedSNameExternalSortRun> runs,
                               uint64_t records, const NameDigestFn& digest_of,
                               base::Env* env);
// Merges sorted runs in groups of 32 until at most 32 remain.
base::Result<std::vector<SortedSNameExternalSortRun>> CompactNameRuns(
    const base::Context& ctx, const std::string& dir,
    std::vector<SortedSNameExternalSortRun> runs);

// The filter, then the postings as `options` ask (postings_auto: only when
// NamePostingsUseful says so).
struct SearchBuildOptions;
base::Error BuildRequestedNameAccelerators(const base::Context& ctx,
                                           const std::string& dir,
                                           const SearchBuildOptions& options,
                                           base::Env* env = base::DefaultEnv());

class NamePostingsReader {
 public:
  static base::Result<std::unique_ptr<NamePostingsReader>> Open(
      const std::string& dir, const AcceleratorManifest& entry,
      uint64_t records);
  base::Error Close();
  uint64_t records() const { return records_; }
  uint64_t names() const { return names_; }
  const InputFile& dict() const { return *dict_; }
  const InputFile& postings() const { return *postings_; }
  uint64_t dict_size() const { return dict_size_; }

 private:
  NamePostingsReader() = default;
  std::unique_ptr<InputFile> dict_;
  std::unique_ptr<InputFile> postings_;
  uint64_t records_ = 0;
  uint64_t names_ = 0;
  uint64_t dict_size_ = 0;
};

// What a postings source does when the posting file itself fails (a group
// that cannot be read, fails its checksum or holds an impossible item).
// Results come in item order, so a query that has already handed out some
// candidates can still be finished without the postings: by the ordered
// scan strictly after the last item delivered.
struct PostingsFallback {
  // Told of every such failure, whether met while the source opens or later.
  std::function<void(const base::Error&)> damaged;
  // The ordered scan of the same query, scope and matcher, over the items
  // after `after_item` (none: from the first), without a limit of its own:
  // the postings source keeps counting the query's limit. `why` is the
  // failure it replaces. Unset: the failure is returned by Next.
  std::function<base::Result<std::unique_ptr<SNameCandidateSource>>(
      std::optional<uint64_t> after_item, const base::Error& why)>
      resume;
};

// The postings source of a normalised query. A posting-file failure while
// it opens is returned (after `fallback.damaged`); the caller then runs the
// ordered scan from the start.
base::Result<std::unique_ptr<SNameCandidateSource>> OpenPostingsSource(
    const NamePostingsReader& reader, const PrimaryReader& primary,
    QueryPaths paths, const base::Regexp* re, const SNameQuery& query,
    NameSearchBounds bounds, PostingsFallback fallback = {});

}  // namespace zodoriduvi::coldv2file

#endif  // TESSARINE_ZODORIDUVI_COLDV2FILE_POSTINGS_H_
