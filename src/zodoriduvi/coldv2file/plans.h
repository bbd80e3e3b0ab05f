// Name search of an open cold index: the entry SearchSName (with the
// candidate cache in front), the planner that chooses among the ordered
// scan, the scan with the name filter, the postings and the sorted-prefix
// source, and what a snapshot keeps for name queries beside its readers.
//
//   SNameQuery q;
//   q.contains = "report";
//   q.dir = "docs";
//   auto src = SearchSName(snapshot, q);   // candidates in path order
//   SNameCandidate c;
//   while (true) { auto more = (*src)->Next(&c); ...; if (!*more) break; }
//   (*src)->Close();
//
// Every plan returns exactly the same candidates in the same order; the
// planner only decides how much is read. Accelerators that cannot be used
// are never an error.
#ifndef TESSARINE_ZODORIDUVI_COLDV2FILE_PLANS_H_
#define TESSARINE_ZODORIDUVI_COLDV2FILE_PLANS_H_

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "zodoriduvi/coldv2file/candcache.h"
#include "zodoriduvi/coldv2file/itemrange.h"
#include "zodoriduvi/coldv2file/namefilter.h"
#include "zodoriduvi/coldv2file/namematch.h"
#include "zodoriduvi/coldv2file/postings.h"

namespace zodoriduvi::coldv2file {

class Snapshot;

inline constexpr uint64_t kPlanningThreshold = 8192;
inline constexpr uint64_t kMaxPostingsNames = 65536;

// What name queries of one open snapshot share: their own handles on the
// stem and name files (positioned reads, no lock), the name accelerators,
// and the search settings of the candidate cache.
class NameSearchState {
 public:
  // Opens the files and, when the manifest flags them, the accelerators;
  // an accelerator that fails to open is left out with a diagnostic on the
  // snapshot.
  static std::shared_ptr<NameSearchState> Open(Snapshot& snapshot);
  ~NameSearchState();
  base::Error Close();

  struct Settings {
    SearchPlan default_plan;
    std::shared_ptr<CandidateCacheScope> scope;
    std::string ns;
    std::string identity;
  };
  Settings settings() const;
  void set_settings(Settings s);

  // Per-query path reader over this state's names file; with `paths_only`,
  // one that reads the compact path records when the index has them.
  QueryPaths Paths(const PrimaryReader& primary, bool paths_only = false) const;

  // Whether queries for paths alone build them from the directory records
  // (both files there and matching item.bin); opens them on first use.
  bool HasParentFiles() const;

  base::Error open_error;  // stem or names file could not be opened
  StemFiles stems;
  std::unique_ptr<InputFile> names;
  uint64_t names_size = 0;
  // The compact path records when they match item.bin; none otherwise.
  std::unique_ptr<InputFile> item_paths;
  std::unique_ptr<NameFilterReader> filter;
  std::unique_ptr<NamePostingsReader> postings;
  const PrimaryReader* primary = nullptr;  // identity of the snapshot opened
  const SNameReader* sname = nullptr;
  // The ordered scans whose threads read `stems` and `names`.
  LiveScans live_scans;

  // The postings when new queries may use them: none once a query found the
  // posting file damaged. The reader itself stays open until the snapshot
  // closes, as queries already running still hold it.
  const NamePostingsReader* usable_postings() const {
    return postings_damaged_.load() ? nullptr : postings.get();
  }
  // Leaves the postings out of later queries and records `failure` as an
  // accelerator diagnostic of `snapshot`, once.
  void PostingsDamaged(const Snapshot& snapshot, const base::Error& failure);

 private:
  // Opens dir.name.bin and item.parent.bin once, when both are there and
  // match item.bin.
  void OpenParentFiles() const;

  mutable std::mutex mu_;
  std::atomic<bool> postings_damaged_{false};
  Settings settings_;
  bool closed_ = false;
  std::string dir_;  // the index directory
  // The directory names and parent references, for queries that print
  // paths alone (under mu_).
  mutable bool parents_tried_ = false;
  mutable std::unique_ptr<InputFile> dir_names_;
  mutable uint64_t dir_names_size_ = 0;
  mutable std::unique_ptr<InputFile> item_parents_;
};

// The name-search state of a snapshot (opened on first use).
std::shared_ptr<NameSearchState> SearchStateOf(const Snapshot& snapshot);

// The entry: "file already closed" for a missing or closed snapshot.
base::Result<std::unique_ptr<SNameCandidateSource>> SearchSName(
    const Snapshot* snapshot, SNameQuery query);
// The uncached search of a normalised query.
base::Result<std::unique_ptr<SNameCandidateSource>> SearchSNameUncached(
    const Snapshot& snapshot, NameSearchState& state, SNameQuery query);
// The plan and its reason.
std::pair<SearchPlan, std::string> ChooseNamePlan(
    const Snapshot& snapshot, const NameSearchState& state,
    const std::vector<RecordRange>* ranges, const SNameQuery& query);
// Whether the cold index resolves a resume path to a directory.
base::Result<bool> AfterPathIsDirectory(const Snapshot* snapshot,
                                        std::string_view path);
// Default plan, cache scope, namespace and identity of the snapshot's name
// searches (caller: "<library id>/<generation>").
void ConfigureSearch(const Snapshot& snapshot, SearchPlan plan,
                     std::shared_ptr<CandidateCacheScope> scope, std::string ns,
                     std::string_view caller);

// The resume key of a cursor as the listings resolve it: blank gives none;
// otherwise the key of the path as a file when the index holds that file,
// else as a directory when it holds that directory, else as a file.
base::Result<std::string> ResolveAfterKey(const PrimaryReader& primary,
                                          QueryPaths& paths,
                                          std::string_view cursor);

}  // namespace zodoriduvi::coldv2file

#endif  // TESSARINE_ZODORIDUVI_COLDV2FILE_PLANS_H_
