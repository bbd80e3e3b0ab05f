// The read view over a first-format generation: its cold snapshot merged
// with its hot store. Hot records replace the cold items of their paths
// (identity kind "hot", local id the path), hot tombstones hide the cold and
// hot results they cover (a directory's, its whole subtree), and the hot
// store's live records join the answers.
//
// Every operation that masks reads the whole hot store once to learn its
// tombstones; a streaming operation does so when it is opened and does not
// see later deletions. The overlay borrows both stores and closes neither;
// sources must be closed before the hot store is.
#ifndef TESSARINE_ZODORIDUVI_OVERLAY_OVERLAY_H_
#define TESSARINE_ZODORIDUVI_OVERLAY_OVERLAY_H_

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "zodoriduvi/cold/records.h"
#include "zodoriduvi/cold/snapshot.h"
#include "zodoriduvi/hot/hot.h"
#include "zodoriduvi/ids.h"
#include "zodoriduvi/overlay/records.h"

namespace zodoriduvi::overlay {

using CandidateSourcePtr = std::unique_ptr<CandidateSource>;

// The merged streaming name source, with its counters.
class FilenameCandidateSource : public CandidateSource {
 public:
  virtual FilenameSourceStats Stats() const = 0;
};

class Snapshot {
 public:
  // "missing cold snapshot" / "missing hot store" for a null store.
  static base::Result<Snapshot> Open(const cold::Snapshot* cold,
                                     const hot::Store* hot);

  const cold::Snapshot* cold() const { return cold_; }
  const hot::Store* hot() const { return hot_; }

  // Direct children of dir in path order; no limit, no cursor.
  base::Result<std::vector<DirEntry>> ListDir(std::string_view dir) const;

  // Materialised: each side contributes at most Limit matches, merged in
  // path order and cut to Limit (so a page may hold fewer).
  base::Result<std::vector<Candidate>> PrefixCandidates(
      std::string_view query, const cold::SNameQueryOptions& o) const;
  base::Result<std::vector<Candidate>> ContainsCandidates(
      std::string_view query, const cold::SNameQueryOptions& o) const;
  base::Result<std::vector<Candidate>> RegexCandidates(
      std::string_view query, const cold::SNameQueryOptions& o) const;
  base::Result<std::vector<Candidate>> ExtensionCandidates(
      std::string_view extension, const cold::SNameQueryOptions& o) const;

  // Streaming, in path order: each side refills its pages after the last
  // path it saw while hidden or replaced candidates leave a page short.
  base::Result<std::unique_ptr<FilenameCandidateSource>> PrefixCandidateSource(
      std::string_view query, const cold::SNameQueryOptions& o) const;
  base::Result<std::unique_ptr<FilenameCandidateSource>>
  FilenameContainsCandidateSource(std::string_view query,
                                  const cold::SNameQueryOptions& o) const;
  base::Result<std::unique_ptr<FilenameCandidateSource>>
  ContainsCandidateSource(std::string_view query,
                          const cold::SNameQueryOptions& o) const {
    return FilenameContainsCandidateSource(query, o);
  }
  base::Result<std::unique_ptr<FilenameCandidateSource>> RegexCandidateSource(
      std::string_view query, const cold::SNameQueryOptions& o) const;
  base::Result<std::unique_ptr<FilenameCandidateSource>>
  ExtensionCandidateSource(std::string_view extension,
                           const cold::SNameQueryOptions& o) const;

  // Newest first, equal times in path order.
  base::Result<std::vector<Candidate>> TimelineCandidates(
      std::string_view category, const cold::TimelineQueryOptions& o) const;
  base::Result<CandidateSourcePtr> TimelineCandidateSource(
      std::string_view category, const cold::TimelineQueryOptions& o) const;

  base::Result<cold::CleanupView> CleanupView(
      std::string_view dir, const cold::CleanupQueryOptions& o) const;

 private:
  Snapshot(const cold::Snapshot* cold, const hot::Store* hot)
      : cold_(cold), hot_(hot) {}
  const cold::Snapshot* cold_;
  const hot::Store* hot_;
};

// The record of a candidate as the search layer shows it: the name is the
// last element of the path, with "/" for a directory ("/docs/sub/" gives
// "sub/").
zodoriduvi::Result ResultOf(const Candidate& c);

// Path order, then library id, identity kind and local id as bytes.
bool CandidatePathLess(const Candidate& a, const Candidate& b);
// Newest first, then as CandidatePathLess.
bool TimelineCandidateLess(const Candidate& a, const Candidate& b);

}  // namespace zodoriduvi::overlay

#endif  // TESSARINE_ZODORIDUVI_OVERLAY_OVERLAY_H_
