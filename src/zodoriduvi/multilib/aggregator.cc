/*
 * Opens library shards from manifest entries and gathers them in an Aggregator, then selects among
 * them by scope or library id and lists them as one virtual tree. Both open paths check formats
 * first, then open the cold part, the hot part and the overlay over the two, and store all of
 * these in one Shard. Selection builds new aggregators that hold the same shard pointers, so
 * closing one closes stores the others still use. Listing resolves a virtual directory to a scope
 * and a local path, asks that shard, and rewrites the answers into virtual paths. The openers of
 * the first format are process-wide state behind a mutex.
 */
#include "zodoriduvi/multilib/aggregator.h"

#include <algorithm>
#include <cstring>
#include <mutex>

#include "base/gofmt.h"
#include "base/strings.h"
#include "pathorder/pathorder.h"
#include "zodoriduvi/coldv2file/plans.h"
#include "zodoriduvi/multilib/v1_shard.h"
#include "zodoriduvi/multilib/v2file_shard.h"
#include "zodoriduvi/overlayv2file/overlayv2file.h"

namespace zodoriduvi::multilib {

namespace {

std::mutex g_openers_mu;
// Read and written only under g_openers_mu. It starts with the legacy set and
// SetFirstFormatOpeners fills gaps, so a missing opener falls back to the legacy one.
FirstFormatOpeners g_openers = LegacyFirstFormatOpeners();

// VirtualRootEntries sets this bit alone in the last field of the entries it makes up, which no
// store backs.
constexpr uint32_t kDirModeBit = 0x80000000u;

// Does no formatting: callers pass a finished prefix ending in ": ", and the cause's message is
// appended. WithCause also takes the cause itself, not just its text.
base::Error Wrapf(std::string text, const base::Error& cause) {
  return base::WithCause(std::move(text) + cause.Message(), cause);
}

}  // namespace

// ---- shards ----

void SetFirstFormatOpeners(FirstFormatOpeners openers) {
  // Gaps are filled before the lock is taken, so the mutex is held only for the assignment.
  // Passing an empty set therefore restores the legacy openers.
  const FirstFormatOpeners legacy = LegacyFirstFormatOpeners();
  if (!openers.open_cold) openers.open_cold = legacy.open_cold;
  if (!openers.open_hot) openers.open_hot = legacy.open_hot;
  if (!openers.open_overlay) openers.open_overlay = legacy.open_overlay;
  std::lock_guard<std::mutex> lock(g_openers_mu);
  g_openers = std::move(openers);
}

// Hands out a copy, so callers run the openers without holding the mutex.
FirstFormatOpeners GetFirstFormatOpeners() {
  std::lock_guard<std::mutex> lock(g_openers_mu);
  return g_openers;
}

base::Result<std::vector<DirEntry>> V1ListSnapshot::ListDir(
    std::string_view dir, int64_t limit) const {
  // A missing snapshot lists as an empty directory, not as an error.
  if (!snapshot_) return std::vector<DirEntry>();
  auto entries = snapshot_->ListDir(dir);
  if (!entries) return entries;
  // The whole directory has been read by now; the limit only trims the result. Testing limit > 0
  // first keeps a negative value from turning into a huge size_t, so zero and below mean no limit.
  // With 5 entries and a limit of 2, the first 2 remain.
  if (limit > 0 && static_cast<size_t>(limit) < entries->size()) {
    entries->resize(static_cast<size_t>(limit));
  }
  return entries;
}

// The pointer stays owned by the shard and is null when neither snapshot is set.
const ShardSnapshot* Shard::CleanupSnapshot() const {
  if (snapshot) return snapshot.get();
  return legacy_snapshot.get();
}

// Hot stores close before the cold snapshot, and a failure does not stop the remaining closes. The
// snapshot and listing members get no close of their own, being views over these stores.
base::Error Shard::Close() {
  std::vector<base::Error> errs;
  if (runtime) {
    if (runtime->hot) errs.push_back(runtime->hot->Close());
    if (runtime->hot_v2) errs.push_back(runtime->hot_v2->Close());
  }
  if (cold_v2_file) errs.push_back(cold_v2_file->Close());
  return base::Join(std::move(errs));
}

base::Result<std::shared_ptr<Shard>> OpenV2FileShardAccess(
    const std::string& cold_dir, const std::string& hot_dir,
    bool immutable_empty, bool read_only, const LibraryManifestEntry& e) {
  // Checked before anything is opened, so a mismatch leaves nothing to close. Both formats must
  // fit: the right cold format with another hot format is still refused.
  if (e.cold_format != kColdFormatV2File || e.hot_format != kHotFormatV2) {
    return base::Fail(base::NewError(
        "library " + base::Quote(e.library_id) +
            " has mismatched cold-v2-file formats cold=" +
            base::Quote(e.cold_format) + " hot=" + base::Quote(e.hot_format),
        base::Category::kInvalidArgument));
  }
  auto cold = coldv2file::OpenSnapshot(cold_dir);
  if (!cold) {
    return base::Fail(Wrapf("open cold-v2-file snapshot for library " +
                                base::Quote(e.library_id) + ": ",
                            cold.error()));
  }
  std::shared_ptr<coldv2file::Snapshot> cold_snapshot = std::move(*cold);
  // immutable_empty is tested first and wins over read_only; the writable open is reached only
  // when both are false.
  base::Result<hotv2::Store> hot =
      immutable_empty ? hotv2::OpenImmutableEmptyExisting(hot_dir)
      : read_only     ? hotv2::OpenReadOnlyExisting(hot_dir)
                      : hotv2::OpenExisting(hot_dir);
  if (!hot) {
    // The cold snapshot is already open and no Shard owns it yet, so it must be closed here. Its
    // close error is dropped in favour of the hot store's error.
    base::IgnoreError(cold_snapshot->Close());
    return base::Fail(Wrapf(
        "open hot-v2 store for library " + base::Quote(e.library_id) + ": ",
        hot.error()));
  }
  auto shard = std::make_shared<Shard>();
  shard->library_id = e.library_id;
  shard->generation = e.generation;
  shard->cold_dir = cold_dir;
  shard->hot_dir = hot_dir;
  shard->scope = e.EffectiveScope();
  shard->display_name = e.EffectiveDisplayName();
  shard->root_path = e.root_path;
  shard->enabled = true;
  shard->cold_format = std::string(kColdFormatV2File);
  shard->hot_format = std::string(kHotFormatV2);
  shard->runtime = std::make_shared<ShardRuntime>();
  // The store moves to its final heap place before the overlay below takes its raw address.
  shard->runtime->hot_v2 = std::make_shared<hotv2::Store>(std::move(*hot));
  shard->cold_v2_file = cold_snapshot;
  // The overlay gets raw pointers to the cold snapshot and the hot store. The shard's shared
  // pointers keep both alive, so the adapter must not be used after they are released.
  auto adapter = std::make_shared<V2FileShardSnapshot>(
      e.library_id, e.generation,
      overlayv2file::Snapshot(cold_snapshot.get(),
                              shard->runtime->hot_v2.get()));
  shard->snapshot = adapter;
  shard->listing = adapter;
  return shard;
}

base::Result<std::shared_ptr<Shard>> OpenShard(std::string_view manifest_path,
                                               const LibraryManifestEntry& e) {
  const std::string cold_dir = ResolveManifestPath(manifest_path, e.cold_dir);
  const std::string hot_dir = ResolveManifestPath(manifest_path, e.hot_dir);
  // Only the cold format picks this branch; OpenV2FileShardAccess checks the hot one. The two
  // false arguments ask for a writable hot store that may hold data.
  if (e.cold_format == kColdFormatV2File) {
    return OpenV2FileShardAccess(cold_dir, hot_dir, false, false, e);
  }
  // The first format is marked by both fields being empty. An entry with just one field set is
  // refused here, for example an empty cold format with hot-v2.
  if (!e.cold_format.empty() || !e.hot_format.empty()) {
    return base::Fail(base::NewError(
        "library " + base::Quote(e.library_id) +
            " has unsupported zodoriduvi formats cold=" +
            base::Quote(e.cold_format) + " hot=" + base::Quote(e.hot_format) +
            "; supported v2 cold format is " + base::Quote(kColdFormatV2File) +
            " with hot format " + base::Quote(kHotFormatV2),
        base::Category::kInvalidArgument));
  }
  // One copy serves all three calls, so cold, hot and overlay come from the same set even if
  // another thread replaces the openers meanwhile.
  const FirstFormatOpeners openers = GetFirstFormatOpeners();
  const std::string lib = base::Quote(e.library_id);
  base::Result<std::shared_ptr<FirstFormatCold>> cold =
      openers.open_cold(cold_dir, e.library_id, e.generation, false);
  if (!cold) {
    return base::Fail(
        Wrapf("open cold snapshot for library " + lib + ": ", cold.error()));
  }
  base::Result<std::shared_ptr<FirstFormatHot>> hot = openers.open_hot(hot_dir);
  if (!hot) {
    return base::Fail(
        Wrapf("open hot store for library " + lib + ": ", hot.error()));
  }
  base::Result<std::shared_ptr<FirstFormatOverlay>> ov =
      openers.open_overlay(*cold, *hot);
  if (!ov) {
    base::Error err =
        Wrapf("open overlay for library " + lib + ": ", ov.error());
    // The hot store is open but not yet in a Shard, so it is closed here; any close error follows
    // the overlay error.
    return base::Fail(base::Join({err, (*hot)->Close()}));
  }
  auto shard = std::make_shared<Shard>();
  shard->library_id = e.library_id;
  shard->generation = e.generation;
  shard->cold_dir = cold_dir;
  shard->hot_dir = hot_dir;
  shard->scope = e.EffectiveScope();
  shard->display_name = e.EffectiveDisplayName();
  shard->root_path = e.root_path;
  shard->enabled = true;
  shard->cold_format = std::string(kColdFormatV1);
  shard->hot_format = std::string(kHotFormatV1);
  // One overlay fills both snapshot members. Listing goes through V1ListSnapshot because the
  // overlay's own ListDir is called without a limit.
  shard->legacy_snapshot = *ov;
  shard->snapshot = *ov;
  shard->listing = std::make_shared<V1ListSnapshot>(*ov);
  shard->cold = *cold;
  shard->runtime = std::make_shared<ShardRuntime>();
  shard->runtime->hot = *hot;
  return shard;
}

// ---- the aggregator ----

AggregatorPtr Aggregator::FromShards(std::vector<std::shared_ptr<Shard>> shards,
                                     std::string scope) {
  // The constructor is private, which rules out make_shared. The shared pointer is required:
  // Libraries calls shared_from_this.
  AggregatorPtr a(new Aggregator());
  a->shards_ = std::move(shards);
  a->scope_ = std::move(scope);
  return a;
}

base::Result<AggregatorPtr> Aggregator::OpenManifest(const std::string& path) {
  auto manifest = ReadManifest(path);
  if (!manifest) return base::Fail(manifest.error());
  return OpenManifestEntries(path, manifest->libraries);
}

base::Result<AggregatorPtr> Aggregator::OpenManifestEntries(
    const std::string& path, const std::vector<LibraryManifestEntry>& entries) {
  // Collects the shards as they open, so that one Close call undoes them all when a later entry
  // fails. Disabled entries are skipped without being opened, and a list with none enabled gives
  // an aggregator without shards.
  AggregatorPtr a(new Aggregator());
  for (const LibraryManifestEntry& e : entries) {
    if (!e.IsEnabled()) continue;
    auto shard = OpenShard(path, e);
    if (!shard) {
      return base::Fail(base::Join({shard.error(), a->Close()}));
    }
    a->shards_.push_back(std::move(*shard));
  }
  return a;
}

base::Result<AggregatorPtr> Aggregator::OpenReadEntries(
    const std::vector<LibraryManifestEntry>& entries, bool immutable_empty) {
  // The full list, disabled entries included, is validated before the first shard opens.
  if (base::Error e = ValidateManifest(2, entries)) return base::Fail(e);
  AggregatorPtr a(new Aggregator());
  for (const LibraryManifestEntry& e : entries) {
    if (!e.IsEnabled()) continue;
    // There is no manifest path here to resolve a relative directory against, so both must begin
    // with "/".
    if (!e.cold_dir.starts_with('/') || !e.hot_dir.starts_with('/')) {
      // Close errors are dropped here so the caller gets exactly this sentinel, whereas a failed
      // open below is joined with them.
      base::IgnoreError(a->Close());
      return base::Fail(kErrImmutableAbsolutePaths);
    }
    auto shard =
        OpenV2FileShardAccess(e.cold_dir, e.hot_dir, immutable_empty, true, e);
    if (!shard) {
      return base::Fail(base::Join({shard.error(), a->Close()}));
    }
    a->shards_.push_back(std::move(*shard));
  }
  return a;
}

base::Error Aggregator::Close() {
  std::vector<base::Error> errs;
  for (const std::shared_ptr<Shard>& s : shards_) errs.push_back(s->Close());
  return base::Join(std::move(errs));
}

void Aggregator::ConfigureSearch(
    coldv2file::SearchPlan plan,
    std::shared_ptr<coldv2file::CandidateCacheScope> scope, std::string ns) {
  for (const std::shared_ptr<Shard>& s : shards_) {
    // First-format shards leave cold_v2_file null and take no search settings.
    if (!s->cold_v2_file) continue;
    coldv2file::ConfigureSearch(
        *s->cold_v2_file, plan, scope, ns,
        s->library_id + "/" + std::to_string(s->generation));
  }
}

// ---- scopes ----

std::string BadScopeError::Message() const {
  if (scope_.empty()) return "bad library scope: " + reason_;
  return "bad library scope: " + base::Quote(scope_) + ": " + reason_;
}

bool BadScopeError::Matches(const base::Error& target) const {
  return target == kErrBadLibraryScope || target == kErrBadRequest;
}

base::Error NewBadScopeError(std::string scope, std::string reason) {
  return base::Error(
      std::make_shared<BadScopeError>(std::move(scope), std::move(reason)));
}

namespace {

// Spaces go first, then slashes at both ends: " /photos/ " becomes "photos" and "/" becomes empty.
// Inner slashes stay for ValidateLibraryScope to judge.
std::string NormalizeScope(std::string_view scope) {
  scope = base::TrimSpace(scope);
  while (!scope.empty() && scope.front() == '/') scope.remove_prefix(1);
  while (!scope.empty() && scope.back() == '/') scope.remove_suffix(1);
  return std::string(scope);
}

}  // namespace

std::string ScopedPathOf(std::string_view scope, std::string_view path,
                         bool is_dir) {
  // Every match of a page comes here, and index paths are already clean:
  // a clean scope and a clean path are joined as they are, which is what
  // cleaning their join gives.
  if (!scope.empty() && !path.empty()) {
    std::string out;
    // The 3 covers the leading slash, the separator and a possible closing slash: "photos" and
    // "a/b" need 6 + 3 + 3 = 12 bytes for "/photos/a/b/".
    out.reserve(scope.size() + path.size() + 3);
    out.push_back('/');
    out.append(scope);
    // Marks the separator, so that each half is checked as a path of its own with a leading slash,
    // "/photos" and "/a/b".
    const size_t base = out.size();
    out.push_back('/');
    out.append(path);
    if (pathorder::IsNormalized(std::string_view(out).substr(0, base)) &&
        pathorder::IsNormalized(std::string_view(out).substr(base))) {
      if (is_dir) out.push_back('/');
      return out;
    }
  }
  // The slower way, for empty or unclean input: the path is normalised alone first, then loses its
  // leading slash and is normalised again behind the scope.
  const std::string p = cold::NormalizePath(path, is_dir);
  const std::string root = "/" + std::string(scope) + "/";
  if (p == "/") return root;
  return cold::NormalizePath(root + p.substr(1), is_dir);
}

bool ScopeIsClean(std::string_view scope) {
  return pathorder::PlainRelative(scope);
}

void ScopePath(std::string_view scope, bool scope_clean, std::string* path,
               bool is_dir) {
  // The scope was checked once for the page: only the path is left to
  // check, as ScopedPathOf checks it.
  if (scope_clean && !scope.empty() && !path->empty() &&
      pathorder::PlainRelative(*path)) {
    // The same 3 bytes are counted even for a file, so the resize below stays within capacity and
    // does not reallocate.
    if (path->capacity() >= scope.size() + path->size() + 3) {
      // In place: the source left room for the scope. The path moves up
      // once and the scope goes in front of it.
      const size_t n = path->size();
      // Length of the prefix with its two slashes: 8 for "photos". A directory "a/b" then moves
      // from bytes 0-2 to 8-10, and its closing slash lands at 11.
      const size_t head = scope.size() + 2;
      path->resize(n + head + (is_dir ? 1 : 0));
      char* d = path->data();
      // Must come before the prefix is written, which would overwrite the path's first bytes. The
      // two ranges can overlap, hence memmove. The scope must not point into *path, since its
      // bytes are read only after this move.
      std::memmove(d + head, d, n);
      d[0] = '/';
      std::memcpy(d + 1, scope.data(), scope.size());
      d[head - 1] = '/';
      if (is_dir) d[n + head] = '/';
      return;
    }
    std::string out;
    out.reserve(scope.size() + path->size() + 3);
    out.push_back('/');
    out.append(scope);
    out.push_back('/');
    out.append(*path);
    if (is_dir) out.push_back('/');
    *path = std::move(out);
    return;
  }
  *path = ScopedPathOf(scope, *path, is_dir);
}

// Searches only the shards held here, so an aggregator already narrowed to one scope reports any
// other as unknown. The first shard with a matching scope is taken, and errors carry the
// normalised scope, not the caller's text.
base::Result<AggregatorPtr> Aggregator::Scope(std::string_view scope_in) {
  const std::string scope = NormalizeScope(scope_in);
  if (base::Error e = ValidateLibraryScope(scope)) {
    return base::Fail(NewBadScopeError(scope, e.Message()));
  }
  for (const std::shared_ptr<Shard>& s : shards_) {
    if (s->EffectiveScope() == scope) return FromShards({s}, scope);
  }
  return base::Fail(NewBadScopeError(scope, "unknown scope"));
}

// The result follows the order of ids, not that of shards_, and one unknown id fails the whole
// selection. The new aggregator has an empty scope, while an empty list keeps the current one.
base::Result<AggregatorPtr> Aggregator::Libraries(
    const std::vector<LibraryID>& ids) {
  if (ids.empty()) return shared_from_this();
  std::vector<std::shared_ptr<Shard>> selected;
  for (const LibraryID& id : ids) {
    auto it = std::find_if(shards_.begin(), shards_.end(),
                           [&](const auto& s) { return s->library_id == id; });
    if (it == shards_.end()) {
      return base::Fail(NewBadScopeError(id, "unknown library"));
    }
    selected.push_back(*it);
  }
  return FromShards(std::move(selected));
}

// An empty id is still a list of one, so it is looked up like any other and does not select
// everything.
base::Result<AggregatorPtr> Aggregator::SelectLibrary(const LibraryID& id) {
  return Libraries({id});
}

base::Result<ScopedPath> Aggregator::ResolveScopedDir(std::string_view dir) {
  const std::string norm = cold::NormalizePath(dir, true);
  if (norm == "/") return ScopedPath{true, "", "/"};
  std::string_view rest = norm;
  while (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
  while (!rest.empty() && rest.back() == '/') rest.remove_suffix(1);
  // "/photos/2024/a/" splits into scope "photos" and local path "/2024/a/". Without a slash, as
  // for "/photos/", substr takes the whole rest as scope and the local path stays "/".
  const size_t slash = rest.find('/');
  const std::string_view scope = rest.substr(0, slash);
  // Called only to reject an invalid or unknown scope; the narrowed aggregator itself is
  // discarded.
  auto narrowed = Scope(scope);
  if (!narrowed) return base::Fail(narrowed.error());
  ScopedPath out{false, std::string(scope), "/"};
  if (slash != std::string_view::npos) {
    out.local_path =
        cold::NormalizePath("/" + std::string(rest.substr(slash + 1)), true);
  }
  return out;
}

std::vector<DirEntry> Aggregator::VirtualRootEntries() const {
  std::vector<DirEntry> out;
  for (const std::shared_ptr<Shard>& s : shards_) {
    const std::string& scope = s->EffectiveScope();
    out.push_back({{s->library_id, s->generation, kItemVirtual, scope},
                   "/" + scope + "/",
                   true,
                   0,
                   0,
                   kDirModeBit});
  }
  // Shards are held in opening or selection order, so the entries need sorting; equal paths keep
  // the shard order.
  std::stable_sort(out.begin(), out.end(),
                   [](const DirEntry& a, const DirEntry& b) {
                     return cold::PathCompare(a.path, b.path) < 0;
                   });
  return out;
}

base::Result<std::vector<DirEntry>> Aggregator::ListDirLimit(
    std::string_view dir, int64_t limit) {
  auto resolved = ResolveScopedDir(dir);
  if (!resolved) return base::Fail(resolved.error());
  if (resolved->virtual_root) {
    std::vector<DirEntry> out = VirtualRootEntries();
    // The entries are already sorted, so the cut keeps the first ones in path order.
    if (limit > 0 && static_cast<size_t>(limit) < out.size()) {
      out.resize(static_cast<size_t>(limit));
    }
    return out;
  }
  auto narrowed = Scope(resolved->scope);
  if (!narrowed) return base::Fail(narrowed.error());
  // A successful Scope holds exactly one shard, so front() is valid. The narrowed aggregator must
  // outlive this reference.
  const Shard& shard = *(*narrowed)->shards().front();
  if (!shard.listing) return std::vector<DirEntry>();
  // The shard applies the limit itself, in its own order; the sort below arranges only what it
  // returned.
  auto entries = shard.listing->ListDir(resolved->local_path, limit);
  if (!entries) return entries;
  for (DirEntry& e : *entries) {
    // The shard answers with library-relative paths; in scope "photos" the directory "/2024/"
    // becomes "/photos/2024/".
    e.path = ScopedPathOf(resolved->scope, e.path, e.is_dir);
  }
  std::stable_sort(entries->begin(), entries->end(),
                   [](const DirEntry& a, const DirEntry& b) {
                     return cold::PathCompare(a.path, b.path) < 0;
                   });
  return entries;
}

}  // namespace zodoriduvi::multilib
