// The aggregator: a set of open library generations (one shard each) that
// answers name, timeline, cleanup and listing requests across all of them,
// as pages resumed by stateless keyset cursors.
//
// Opened from pinned entries (OpenReadEntries: index-file libraries only,
// absolute directories, read-only hot views) or from a manifest file
// (OpenManifest: relative directories resolved, writable hot stores,
// first-format libraries too). Close releases every store; aggregators
// narrowed by scope or library share the shards and are never closed.
//
// The libraries appear as one virtual tree whose root lists one directory
// per scope ("/photos/"); results of an aggregator narrowed to a scope carry
// paths that begin with "/", the scope and "/". Results of an unnarrowed
// aggregator carry the shards' library-relative paths.
//
// Page order and keys:
//  - names: the path order (a directory as its path plus "/"), then library
//    id, kind, local id;
//  - timeline: newest first, then as names;
//  - cleanup: largest first, then as names.
// A page asks each shard for at most limit + 1 results after its own last
// key; the cursor records every shard's last key and is bound to the scope,
// the query, the sort and every library's generation.
//
// An aggregator is used by one task at a time.
#ifndef TESSARINE_ZODORIDUVI_MULTILIB_AGGREGATOR_H_
#define TESSARINE_ZODORIDUVI_MULTILIB_AGGREGATOR_H_

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "zodoriduvi/coldv2file/candcache.h"
#include "zodoriduvi/coldv2file/namematch.h"
#include "zodoriduvi/cursor.h"
#include "zodoriduvi/hotmutation/hotmutation.h"
#include "zodoriduvi/hotv2/hotv2.h"
#include "zodoriduvi/multilib/manifest.h"
#include "zodoriduvi/multilib/shard.h"

namespace zodoriduvi::multilib {

inline constexpr std::string_view kSortNameAsc = "name_asc";
inline constexpr std::string_view kSortTimeDesc = "time_desc";
inline constexpr std::string_view kSortSizeDesc = "size_desc";

// "immutable descriptors require absolute paths" (kInvalidArgument).
inline constexpr base::Sentinel kErrImmutableAbsolutePaths{
    "immutable descriptors require absolute paths",
    base::Category::kInvalidArgument};
// The fixed errors a BadScopeError counts as.
inline constexpr base::Sentinel kErrBadLibraryScope{
    "bad library scope", base::Category::kInvalidArgument};
inline constexpr base::Sentinel kErrBadRequest{
    "bad request", base::Category::kInvalidArgument};

// The error of every scope and library selection: "bad library scope: "
// + reason with an empty scope, else "bad library scope: %q: reason". It
// matches kErrBadLibraryScope and kErrBadRequest.
class BadScopeError final : public base::ErrorRep {
 public:
  BadScopeError(std::string scope, std::string reason)
      : scope_(std::move(scope)), reason_(std::move(reason)) {}
  std::string Message() const override;
  bool Matches(const base::Error& target) const override;
  base::Category category() const override {
    return base::Category::kInvalidArgument;
  }
  const std::string& scope() const { return scope_; }
  const std::string& reason() const { return reason_; }

 private:
  std::string scope_;
  std::string reason_;
};
base::Error NewBadScopeError(std::string scope, std::string reason);

// A virtual directory resolved.
struct ScopedPath {
  bool virtual_root = false;
  std::string scope;       // empty at the root
  std::string local_path;  // "/" or "/a/b/"; "/" at the virtual root
  bool operator==(const ScopedPath&) const = default;
};

// The virtual path of a library path: "/" + scope + "/" + the path
// normalised, "/" at the end of a directory; the library root is
// "/" + scope + "/".
std::string ScopedPathOf(std::string_view scope, std::string_view path,
                         bool is_dir);
// Whether ScopedPathOf takes `scope` as it is (its "/"-led form is clean).
bool ScopeIsClean(std::string_view scope);
// *path = ScopedPathOf(scope, *path, is_dir), with ScopeIsClean(scope)
// worked out once for the many paths of a page.
void ScopePath(std::string_view scope, bool scope_clean, std::string* path,
               bool is_dir);

struct CandidatePage {
  std::vector<Candidate> items;
  PageCursor next_cursor;  // zero when nothing remains
};

// The pages of one name search read one after another: page n is what the
// paged form answers for the cursor of page n - 1 (the first, for the cursor
// given), items, order and next cursor alike. The search keeps its place
// between pages where its sources can say that resuming would begin just
// where they stand, and resumes as the paged form does elsewhere. It keeps
// the aggregator's shards in use: read it while they stay open.
class CandidatePageStream {
 public:
  virtual ~CandidatePageStream() = default;
  // The next page; false (and *page untouched) after the page whose next
  // cursor was zero.
  virtual base::Result<bool> Next(CandidatePage* page) = 0;
};
using CandidatePageStreamPtr = std::unique_ptr<CandidatePageStream>;

struct CleanupPage {
  cold::CleanupView view;
  PageCursor next_cursor;
};

struct LibraryRuntimeStatus {
  LibraryID library_id;
  Generation generation = 0;
  std::string scope;
  std::string display_name;
  std::string root_path;
  std::string cold_dir;
  std::string hot_dir;
  std::string cold_format;
  std::string hot_format;
  uint64_t item_count = 0;
  bool cold_v2_file_space_dir_size_present = false;
  hotv2::Stats hot_v2_stats;
  bool hot_v2_needs_cold_rebuild = false;
};

class Aggregator;
using AggregatorPtr = std::shared_ptr<Aggregator>;

class Aggregator : public std::enable_shared_from_this<Aggregator> {
 public:
  // Reads the manifest and opens every enabled entry in file order. A
  // failing entry closes the shards opened before it; its error is returned
  // joined with theirs.
  static base::Result<AggregatorPtr> OpenManifest(const std::string& path);
  // The entries of a manifest already read, resolved against its path.
  static base::Result<AggregatorPtr> OpenManifestEntries(
      const std::string& path,
      const std::vector<LibraryManifestEntry>& entries);
  // Pinned entries: validated as version 2, enabled entries need absolute
  // directories and the index-file formats; hot stores open read-only (as
  // empty immutable views with immutable_empty).
  static base::Result<AggregatorPtr> OpenReadEntries(
      const std::vector<LibraryManifestEntry>& entries, bool immutable_empty);
  // Holds the given shards (tests and first-format doubles).
  static AggregatorPtr FromShards(std::vector<std::shared_ptr<Shard>> shards,
                                  std::string scope = {});

  // Closes every shard in order; the errors joined.
  base::Error Close();

  // Hands the search settings to every index-file cold snapshot, with the
  // caller "<library id>/<generation>".
  void ConfigureSearch(coldv2file::SearchPlan plan,
                       std::shared_ptr<coldv2file::CandidateCacheScope> scope,
                       std::string ns);

  const std::vector<std::shared_ptr<Shard>>& shards() const { return shards_; }
  const std::string& scope() const { return scope_; }

  // ---- scopes and listing ----
  base::Result<AggregatorPtr> Scope(std::string_view scope);
  base::Result<AggregatorPtr> SelectScope(std::string_view scope) {
    return Scope(scope);
  }
  // An empty list gives this very aggregator.
  base::Result<AggregatorPtr> Libraries(const std::vector<LibraryID>& ids);
  base::Result<AggregatorPtr> SelectLibrary(const LibraryID& id);
  base::Result<ScopedPath> ResolveScopedDir(std::string_view dir);
  base::Result<std::vector<DirEntry>> ListDirLimit(std::string_view dir,
                                                   int64_t limit);
  base::Result<std::vector<DirEntry>> ListDir(std::string_view dir) {
    return ListDirLimit(dir, 0);
  }
  std::vector<DirEntry> VirtualRootEntries() const;

  // ---- name and timeline searches ----
  base::Result<CandidatePage> PrefixCandidatesPage(
      std::string_view prefix, const cold::SNameQueryOptions& options,
      const PageCursor& cursor);
  base::Result<CandidatePage> ContainsCandidatesPage(
      std::string_view text, const cold::SNameQueryOptions& options,
      const PageCursor& cursor);
  base::Result<CandidatePage> RegexCandidatesPage(
      std::string_view pattern, const cold::SNameQueryOptions& options,
      const PageCursor& cursor);
  base::Result<CandidatePage> ExtensionCandidatesPage(
      std::string_view extension, const cold::SNameQueryOptions& options,
      const PageCursor& cursor);
  // The page streams of the four name searches (CandidatePageStream).
  base::Result<CandidatePageStreamPtr> PrefixCandidatesStream(
      std::string_view prefix, const cold::SNameQueryOptions& options,
      const PageCursor& cursor);
  base::Result<CandidatePageStreamPtr> ContainsCandidatesStream(
      std::string_view text, const cold::SNameQueryOptions& options,
      const PageCursor& cursor);
  base::Result<CandidatePageStreamPtr> RegexCandidatesStream(
      std::string_view pattern, const cold::SNameQueryOptions& options,
      const PageCursor& cursor);
  base::Result<CandidatePageStreamPtr> ExtensionCandidatesStream(
      std::string_view extension, const cold::SNameQueryOptions& options,
      const PageCursor& cursor);
  base::Result<CandidatePage> TimelineCandidatesPage(
      std::string_view category, const cold::TimelineQueryOptions& options,
      const PageCursor& cursor);

  // Unpaged: every shard's matches merged, cut to Limit when positive;
  // library-relative paths also on a narrowed aggregator.
  base::Result<std::vector<Candidate>> PrefixCandidates(
      std::string_view prefix, const cold::SNameQueryOptions& options);
  base::Result<std::vector<Candidate>> ContainsCandidates(
      std::string_view text, const cold::SNameQueryOptions& options);
  base::Result<std::vector<Candidate>> RegexCandidates(
      std::string_view pattern, const cold::SNameQueryOptions& options);
  base::Result<std::vector<Candidate>> ExtensionCandidates(
      std::string_view extension, const cold::SNameQueryOptions& options);
  base::Result<std::vector<Candidate>> TimelineCandidates(
      std::string_view category, const cold::TimelineQueryOptions& options);

  // ---- cleanup views ----
  base::Result<cold::CleanupView> CleanupView(
      std::string_view dir, const cold::CleanupQueryOptions& options);
  base::Result<CleanupPage> CleanupViewPage(
      std::string_view dir, const cold::CleanupQueryOptions& options,
      const PageCursor& cursor);
  // The directory written as "/" + scope + "/" + library directory, or "/".
  base::Result<CleanupPage> ScopedCleanupViewPage(
      std::string_view dir, const cold::CleanupQueryOptions& options,
      const PageCursor& cursor);

  // ---- runtime status and hot changes ----
  std::vector<LibraryRuntimeStatus> RuntimeStatus(
      const hotv2::DeltaLimitOptions& limits) const;
  base::Result<hotmutation::Stats> ApplyHotMutations(
      const LibraryID& library_id,
      const std::vector<hotmutation::Mutation>& mutations);
  base::Result<hotmutation::Stats> ApplyHotMetadata(
      const LibraryID& library_id, const std::vector<HotMetadata>& records);

  // The query hash of a page request whose query value is `query_json`.
  std::string PageQueryHash(std::string_view query_json) const;

 private:
  Aggregator() = default;
  base::Result<uint64_t> CleanupShardRootSize(const Shard& shard) const;
  base::Result<CleanupPage> VirtualRootCleanupPage(
      const cold::CleanupQueryOptions& options) const;

  std::vector<std::shared_ptr<Shard>> shards_;
  std::string scope_;
};

// Shard openers (exposed for tests of their close order and messages).
base::Result<std::shared_ptr<Shard>> OpenShard(std::string_view manifest_path,
                                               const LibraryManifestEntry& e);
base::Result<std::shared_ptr<Shard>> OpenV2FileShardAccess(
    const std::string& cold_dir, const std::string& hot_dir,
    bool immutable_empty, bool read_only, const LibraryManifestEntry& e);

// Hot changes applied to one store, stopping at the first failure (earlier
// ones stay applied).
base::Result<hotmutation::Stats> ApplyHotV2Mutations(
    hotv2::Store& store, const std::vector<hotmutation::Mutation>& mutations);
base::Result<hotmutation::Stats> ApplyHotV1Mutations(
    FirstFormatHot& store, const std::vector<hotmutation::Mutation>& mutations);
std::vector<hotmutation::Mutation> MutationsFromHotMetadata(
    const std::vector<HotMetadata>& records);
// The path as the hot-v2 store takes it: normalised, no "/" at either end.
std::string V2MutationPath(std::string_view path, bool is_dir);

}  // namespace zodoriduvi::multilib

#endif  // TESSARINE_ZODORIDUVI_MULTILIB_AGGREGATOR_H_
