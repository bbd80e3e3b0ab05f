/*
 * Serves the queries of one index-file generation by translating options for the overlay snapshot
 * and turning the overlay's items into candidates, cleanup rows and directory entries. Name and
 * timeline queries open an overlay source and wrap it in a candidate source, which converts one
 * item per Next call. The streaming name forms skip stem and extension, while the list forms build
 * full candidates and drain the source into a vector. Sources keep a plain pointer to the shard,
 * so the shard must outlive them. Directory arguments lose one leading "/" on the way in because
 * the overlay's paths are relative.
 */
#include "zodoriduvi/multilib/v2file_shard.h"

#include "base/gofmt.h"
#include "base/paths.h"
#include "base/strings.h"

namespace zodoriduvi::multilib {

namespace {

// Set in the mode of directories in cleanup entries and listings. Candidates keep the overlay's
// mode unchanged and mark a directory through is_dir alone.
constexpr uint32_t kDirModeBit = 0x80000000u;

// Only the directory is rewritten ("/docs" becomes "docs"). after_path is copied as it is, so a
// resumed search must pass the path in the relative form the overlay gave.
overlayv2file::SearchOptions V2SearchOptions(const cold::SNameQueryOptions& o) {
  overlayv2file::SearchOptions s;
  s.after_path = o.after_path;
  s.dir = std::string(V2FileDir(o.dir));
  s.extension = o.extension;
  s.limit = o.limit;
  s.page_hint = o.page_hint;
  s.exhaustive = o.exhaustive;
  s.paths_only = o.paths_only;
  return s;
}

// Converts overlay items one at a time. A null source_ is the closed state, in which Next reports
// the end rather than an error.
class V2FileCandidateSource final : public CandidateSource {
 public:
  // `paths_only`: stem and extension left empty (the paged forms order,
  // key and answer by path and identity alone, and every match would pay
  // for them).
  V2FileCandidateSource(const V2FileShardSnapshot* shard,
                        std::unique_ptr<overlayv2file::Source> source,
                        bool paths_only = false)
      : shard_(shard), source_(std::move(source)), paths_only_(paths_only) {}
  // A close error is lost here; a caller that needs it must call Close first.
  ~V2FileCandidateSource() override { base::IgnoreError(Close()); }

  // Can be called again: later calls return no error. The source is dropped even when its Close
  // fails, so there is no second attempt.
  base::Error Close() override {
    if (!source_) return {};
    base::Error err = source_->Close();
    source_.reset();
    return err;
  }

  base::Result<bool> Next(Candidate* out) override {
    if (!source_) {
      *out = Candidate();
      return false;
    }
    // item_ is a member so that its path buffer can be used again by the next call.
    auto more = source_->Next(&item_);
    if (!more) {
      *out = Candidate();
      return base::Fail(more.error());
    }
    if (!*more) {
      *out = Candidate();
      return false;
    }
    // The first form swaps buffers with *out and leaves the candidate's old one in item_; the
    // second reads item_ and replaces *out as a whole.
    if (paths_only_) {
      shard_->PathCandidateFromItem(std::move(item_), out);
    } else {
      *out = shard_->CandidateFromItem(item_);
    }
    return true;
  }

  base::Result<bool> ContinuesAfter(const Candidate& last) override {
    return shard_->ResumesRightAfter(last);
  }

 private:
  const V2FileShardSnapshot* shard_;
  std::unique_ptr<overlayv2file::Source> source_;
  overlayv2file::Item item_;
  bool paths_only_;
};

// Collects a source into a vector. The guard is declared after the source, so it closes it on each
// way out before the pointer is destroyed. An error in mid-stream discards the candidates gathered
// so far.
base::Result<std::vector<Candidate>> Drain(
    base::Result<CandidateSourcePtr> opened) {
  if (!opened) return base::Fail(opened.error());
  CandidateSourcePtr source = std::move(*opened);
  base::ScopeExit close([&] { base::IgnoreError(source->Close()); });
  std::vector<Candidate> out;
  Candidate c;
  while (true) {
    auto more = source->Next(&c);
    if (!more) return base::Fail(more.error());
    if (!*more) break;
    // c is left moved-from, which is fine because the next successful Next replaces it before it
    // is read.
    out.push_back(std::move(c));
  }
  return out;
}

// Empty means the same as "modtime". The comparison is exact, so "ModTime" is rejected.
base::Error CheckCategory(std::string_view category) {
  if (category.empty() || category == "modtime") return {};
  return base::WithCause("unknown time category " + base::Quote(category),
                         kErrUnknownTimeCategory);
}

// Returns an owned string for the cleanup cursors: "/docs/a.txt" becomes "docs/a.txt", and an
// empty cursor stays empty.
std::string StripOneLeadingSlash(const std::string& p) {
  return !p.empty() && p.front() == '/' ? p.substr(1) : p;
}

}  // namespace

// The result points into the caller's characters, so code that stores it must copy it, as the
// option builders do.
std::string_view V2FileDir(std::string_view dir) {
  if (!dir.empty() && dir.front() == '/') dir.remove_prefix(1);
  return dir;
}

std::pair<std::string, std::string> V2FileNameParts(std::string_view path,
                                                    bool is_dir) {
  // A trailing slash is dropped first so that "docs/" yields the name "docs".
  if (!path.empty() && path.back() == '/') path.remove_suffix(1);
  std::string name = base::PathBase(path);
  if (!name.empty() && name.back() == '/') name.pop_back();
  if (is_dir || name == ".") return {name, ""};
  const size_t dot = name.rfind('.');
  // "docs/README" gives "readme" with no extension, and ".bashrc" has its only dot at 0, so the
  // whole name becomes the stem.
  if (dot == std::string::npos || dot == 0) return {base::ToLower(name), ""};
  return {base::ToLower(std::string_view(name).substr(0, dot)),
          base::ToLower(std::string_view(name).substr(dot))};
}

GlobalItemID V2FileShardSnapshot::ItemID(
    const overlayv2file::Item& item) const {
  return {library_id_, generation_,
          item.source == overlayv2file::kSourceHot ? kItemHot : kItemCold,
          item.path};
}

// The last argument is true only for a file from the cold side; a directory passes false whichever
// side it came from. c.path is handed over unchanged and so must still be the unscoped path.
base::Result<bool> V2FileShardSnapshot::ResumesRightAfter(
    const Candidate& c) const {
  return snapshot_.ResumesRightAfter(
      c.path, c.is_dir ? pathorder::kKindDir : pathorder::kKindFile,
      !c.is_dir && c.id.kind == kItemCold);
}

// Writes into a candidate that may hold an earlier result, so it overwrites or clears the old
// values instead of building a new object. After the call item.path holds the candidate's former
// local_id text, not this item's path.
void V2FileShardSnapshot::PathCandidateFromItem(overlayv2file::Item&& item,
                                                Candidate* c) const {
  c->id.library_id = library_id_;
  c->id.generation = generation_;
  c->id.kind = item.source == overlayv2file::kSourceHot ? kItemHot : kItemCold;
  // The path with room for the page's scope, which then needs no buffer
  // of its own. The room is rounded up: the buffers go round between the
  // candidates of a stream, and one sized to each path would grow again
  // for most longer paths after it.
  c->id.local_id.swap(item.path);
  // Adding 63 and clearing the low six bits rounds up to a multiple of 64: a sum of 70 gives 128,
  // and a sum of 64 stays 64.
  c->path.reserve((c->id.local_id.size() + kScopedPathRoom + 63) & ~size_t{63});
  // Copied from local_id because the swap above has already emptied item.path of this path; assign
  // keeps the reserved capacity.
  c->path.assign(c->id.local_id);
  c->is_dir = pathorder::IsDirKind(item.kind);
  c->stem.clear();
  c->extension.clear();
  c->size = item.size;
  c->mod_time = item.mod_time;
  c->mode = item.mode;
}

// Leaves the item untouched and copies its path twice, into the identity and into path. This is
// the form to use when stem and extension are needed.
Candidate V2FileShardSnapshot::CandidateFromItem(
    const overlayv2file::Item& item) const {
  Candidate c;
  c.id = ItemID(item);
  c.path = item.path;
  c.is_dir = pathorder::IsDirKind(item.kind);
  auto [stem, ext] = V2FileNameParts(item.path, c.is_dir);
  c.stem = std::move(stem);
  c.extension = std::move(ext);
  c.size = item.size;
  c.mod_time = item.mod_time;
  c.mode = item.mode;
  return c;
}

// Defines one streaming name source per use: it opens the given overlay search and wraps it with
// paths_only set to true. An overlay error is returned before any wrapper exists.
#define V2_NAME_SOURCE(Name, OverlayOp)                                      \
  base::Result<CandidateSourcePtr> V2FileShardSnapshot::Name(                \
      std::string_view text, const cold::SNameQueryOptions& options) const { \
    auto src = snapshot_.OverlayOp(text, V2SearchOptions(options));          \
    if (!src) return base::Fail(src.error());                                \
    return CandidateSourcePtr(                                               \
        new V2FileCandidateSource(this, std::move(*src), true));             \
  }
V2_NAME_SOURCE(PrefixCandidateSource, PrefixSource)
V2_NAME_SOURCE(FilenameContainsCandidateSource, ContainsSource)
V2_NAME_SOURCE(RegexCandidateSource, RegexSource)
V2_NAME_SOURCE(ExtensionCandidateSource, ExtensionSource)
#undef V2_NAME_SOURCE

base::Result<CandidateSourcePtr> V2FileShardSnapshot::TimelineCandidateSource(
    std::string_view category, const cold::TimelineQueryOptions& o) const {
  // The category is checked here and then dropped, since the overlay's timeline options do not
  // carry one.
  if (base::Error e = CheckCategory(category)) return base::Fail(e);
  overlayv2file::TimelineOptions t;
  t.limit = o.limit;
  t.dir = std::string(V2FileDir(o.dir));
  t.before = o.before;
  t.after = o.after;
  t.after_mod_time = o.after_mod_time;
  t.after_path = o.after_path;
  auto src = snapshot_.TimelineSource(t);
  if (!src) return base::Fail(src.error());
  // paths_only keeps its default of false, so timeline candidates do carry stem and extension,
  // unlike the streaming name sources.
  return CandidateSourcePtr(new V2FileCandidateSource(this, std::move(*src)));
}

// Wraps an opened overlay source for the list forms with stem and extension filled in. They go
// through here because the streaming name methods would leave both empty.
base::Result<CandidateSourcePtr> V2FileShardSnapshot::FullSource(
    base::Result<std::unique_ptr<overlayv2file::Source>> opened) const {
  if (!opened) return base::Fail(opened.error());
  return CandidateSourcePtr(
      new V2FileCandidateSource(this, std::move(*opened)));
}

base::Result<std::vector<Candidate>> V2FileShardSnapshot::PrefixCandidates(
    std::string_view prefix, const cold::SNameQueryOptions& options) const {
  return Drain(
      FullSource(snapshot_.PrefixSource(prefix, V2SearchOptions(options))));
}
base::Result<std::vector<Candidate>> V2FileShardSnapshot::ContainsCandidates(
    std::string_view text, const cold::SNameQueryOptions& options) const {
  return Drain(
      FullSource(snapshot_.ContainsSource(text, V2SearchOptions(options))));
}
base::Result<std::vector<Candidate>> V2FileShardSnapshot::RegexCandidates(
    std::string_view pattern, const cold::SNameQueryOptions& options) const {
  return Drain(
      FullSource(snapshot_.RegexSource(pattern, V2SearchOptions(options))));
}
base::Result<std::vector<Candidate>> V2FileShardSnapshot::ExtensionCandidates(
    std::string_view extension, const cold::SNameQueryOptions& options) const {
  return Drain(FullSource(
      snapshot_.ExtensionSource(extension, V2SearchOptions(options))));
}
base::Result<std::vector<Candidate>> V2FileShardSnapshot::TimelineCandidates(
    std::string_view category,
    const cold::TimelineQueryOptions& options) const {
  if (base::Error e = CheckCategory(category)) return base::Fail(e);
  // Draining the streaming form loses nothing here, because it already delivers full candidates.
  return Drain(TimelineCandidateSource(category, options));
}

// Entries and top files are paged apart, each with its own limit and its own size-and-path cursor.
// Both cursor paths are made relative so that they compare with the overlay's paths.
base::Result<cold::CleanupView> V2FileShardSnapshot::CleanupView(
    std::string_view dir, const cold::CleanupQueryOptions& o) const {
  overlayv2file::CleanupOptions c;
  c.limit = o.limit;
  c.top_file_limit = o.top_file_limit;
  c.after_entry_size = o.after_entry_size;
  c.after_entry_path = StripOneLeadingSlash(o.after_entry_path);
  c.after_top_file_size = o.after_top_file_size;
  c.after_top_file_path = StripOneLeadingSlash(o.after_top_file_path);
  auto view = snapshot_.Cleanup(V2FileDir(dir), c);
  if (!view) return base::Fail(view.error());
  cold::CleanupView out;
  out.entries.reserve(view->entries.size());
  for (const overlayv2file::CleanupEntry& e : view->entries) {
    const bool is_dir = pathorder::IsDirKind(e.item.kind);
    // The values are matched by position. A directory with mode 0755 goes out as 0x800001ED, while
    // a file keeps its mode as it is.
    out.entries.push_back({ItemID(e.item), e.index, e.item.path, is_dir,
                           e.item.size, e.item.mod_time,
                           e.item.mode | (is_dir ? kDirModeBit : 0u)});
  }
  out.top_files.reserve(view->top_files.size());
  // Top-file rows have no mode and no directory flag, so only identity, index, path, size and time
  // are copied.
  for (const overlayv2file::CleanupHint& h : view->top_files) {
    out.top_files.push_back(
        {ItemID(h.item), h.index, h.item.path, h.item.size, h.item.mod_time});
  }
  return out;
}

// Reads the overlay's listing to its end, with the limit applied by the source and not counted
// here. The guard closes the source on success and on error, and an error returns no partial
// listing.
base::Result<std::vector<DirEntry>> V2FileShardSnapshot::ListDir(
    std::string_view dir, int64_t limit) const {
  overlayv2file::ListDirOptions o;
  o.limit = limit;
  auto opened = snapshot_.ListDirSource(V2FileDir(dir), o);
  if (!opened) return base::Fail(opened.error());
  std::unique_ptr<overlayv2file::Source> source = std::move(*opened);
  base::ScopeExit close([&] { base::IgnoreError(source->Close()); });
  std::vector<DirEntry> out;
  overlayv2file::Item item;
  while (true) {
    auto more = source->Next(&item);
    if (!more) return base::Fail(more.error());
    if (!*more) break;
    const bool is_dir = pathorder::IsDirKind(item.kind);
    // The path is copied into both the identity and the entry, so the single item can be refilled
    // on the next turn.
    out.push_back({ItemID(item), item.path, is_dir, item.size, item.mod_time,
                   item.mode | (is_dir ? kDirModeBit : 0u)});
  }
  return out;
}

}  // namespace zodoriduvi::multilib
