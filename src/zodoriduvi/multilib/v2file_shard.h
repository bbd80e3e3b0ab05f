// The index-file shard adapter: presents one generation's merged overlay
// (cold index file set + hot-v2 store) as the abstract shard operations,
// translating options on the way in and overlay items on the way out.
//
// Results carry the overlay's paths: relative to the library root, no
// leading "/" and no trailing "/" for directories; the scope is put in
// front above this layer. Every item's identity is (library id, generation,
// "hot" for items of the hot store else "cold", the path).
#ifndef TESSARINE_ZODORIDUVI_MULTILIB_V2FILE_SHARD_H_
#define TESSARINE_ZODORIDUVI_MULTILIB_V2FILE_SHARD_H_

#include <string>
#include <utility>

#include "zodoriduvi/multilib/shard.h"
#include "zodoriduvi/overlayv2file/overlayv2file.h"

namespace zodoriduvi::multilib {

// "unknown time category %q" is built with this sentinel
// (kInvalidArgument).
inline constexpr base::Sentinel kErrUnknownTimeCategory{
    "unknown time category", base::Category::kInvalidArgument};

class V2FileShardSnapshot final : public ShardSnapshot,
                                  public FilenameCandidateSourceSnapshot,
                                  public TimelineCandidateSourceSnapshot,
                                  public ShardListSnapshot {
 public:
  V2FileShardSnapshot(LibraryID library_id, Generation generation,
                      overlayv2file::Snapshot snapshot)
      : library_id_(std::move(library_id)),
        generation_(generation),
        snapshot_(snapshot) {}

  // The streaming name sources: their candidates carry no stem and no
  // extension (pages order, key and answer by path and identity alone);
  // the list forms below carry both.
  base::Result<CandidateSourcePtr> PrefixCandidateSource(
      std::string_view prefix,
      const cold::SNameQueryOptions& options) const override;
  base::Result<CandidateSourcePtr> FilenameContainsCandidateSource(
      std::string_view text,
      const cold::SNameQueryOptions& options) const override;
  base::Result<CandidateSourcePtr> RegexCandidateSource(
      std::string_view pattern,
      const cold::SNameQueryOptions& options) const override;
  base::Result<CandidateSourcePtr> ExtensionCandidateSource(
      std::string_view extension,
      const cold::SNameQueryOptions& options) const override;
  base::Result<CandidateSourcePtr> TimelineCandidateSource(
      std::string_view category,
      const cold::TimelineQueryOptions& options) const override;

  base::Result<std::vector<Candidate>> PrefixCandidates(
      std::string_view prefix,
      const cold::SNameQueryOptions& options) const override;
  base::Result<std::vector<Candidate>> ContainsCandidates(
      std::string_view text,
      const cold::SNameQueryOptions& options) const override;
  base::Result<std::vector<Candidate>> RegexCandidates(
      std::string_view pattern,
      const cold::SNameQueryOptions& options) const override;
  base::Result<std::vector<Candidate>> ExtensionCandidates(
      std::string_view extension,
      const cold::SNameQueryOptions& options) const override;
  base::Result<std::vector<Candidate>> TimelineCandidates(
      std::string_view category,
      const cold::TimelineQueryOptions& options) const override;

  base::Result<cold::CleanupView> CleanupView(
      std::string_view dir,
      const cold::CleanupQueryOptions& options) const override;
  base::Result<std::vector<DirEntry>> ListDir(std::string_view dir,
                                              int64_t limit) const override;

  const LibraryID& library_id() const { return library_id_; }
  Generation generation() const { return generation_; }

  // The identity of an overlay item of this shard.
  GlobalItemID ItemID(const overlayv2file::Item& item) const;
  Candidate CandidateFromItem(const overlayv2file::Item& item) const;
  // The candidate of an item, its path taken, stem and extension left
  // empty, into *c (the streaming name sources deliver these).
  void PathCandidateFromItem(overlayv2file::Item&& item, Candidate* c) const;
  // Whether a name search resumed after `c` begins right after it (see
  // overlayv2file::Snapshot::ResumesRightAfter).
  base::Result<bool> ResumesRightAfter(const Candidate& c) const;

 private:
  base::Result<CandidateSourcePtr> FullSource(
      base::Result<std::unique_ptr<overlayv2file::Source>> opened) const;

  LibraryID library_id_;
  Generation generation_;
  overlayv2file::Snapshot snapshot_;
};

// The stem and extension of a result: a directory (or ".") keeps its name
// and has none; otherwise the lower-cased name split at its last dot unless
// that dot is the first character ("Photo.JPG" -> "photo", ".jpg";
// "archive.tar.gz" -> "archive.tar", ".gz"; "a." -> "a", ".").
std::pair<std::string, std::string> V2FileNameParts(std::string_view path,
                                                    bool is_dir);

// One leading "/" removed: "/" is the library root "", "/a/b" is "a/b".
std::string_view V2FileDir(std::string_view dir);

}  // namespace zodoriduvi::multilib

#endif  // TESSARINE_ZODORIDUVI_MULTILIB_V2FILE_SHARD_H_
