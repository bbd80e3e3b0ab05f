/*
 * Brings result paths into one form and answers order, subtree, cursor and filter questions about
 * them. Path comparisons share one route: NormalizePath cleans the text, EntryOf strips the outer
 * slashes and sets the kind, and pathorder decides, so callers may pass paths that are not yet
 * clean. The cleanup and timeline cursors fall back on PathCompare when sizes or times are equal.
 */
#include "zodoriduvi/cold/records.h"

#include "base/strings.h"

namespace zodoriduvi::cold {

std::string NormalizePath(std::string_view p, bool is_dir) {
  std::string abs;
  abs.reserve(p.size() + 1);
  abs.push_back('/');
  abs.append(p);
  std::string out = pathorder::NormalizeWalkedPath(abs);  // "" is the root
  // The root leaves before the slash is appended, otherwise a root directory would become "//".
  if (out.empty()) return "/";
  if (is_dir) out.push_back('/');
  return out;
}

std::string NormalizeStoredPath(std::string_view p) {
  return NormalizePath(p, !p.empty() && p.back() == '/');
}

namespace {

pathorder::Entry EntryOf(std::string_view p, bool is_dir) {
  std::string n = NormalizePath(p, is_dir);
  std::string_view rel = n;
  while (!rel.empty() && rel.front() == '/') rel.remove_prefix(1);
  while (!rel.empty() && rel.back() == '/') rel.remove_suffix(1);
  return {std::string(rel),
          is_dir ? pathorder::kKindDir : pathorder::kKindFile};
}

}  // namespace

pathorder::Entry PathOrderEntry(std::string_view p) {
  // The kind must come from p as given, because cleaning with a false flag drops the trailing
  // slash.
  return EntryOf(p, !p.empty() && p.back() == '/');
}

pathorder::Entry PathOrderDirEntry(std::string_view d) {
  return EntryOf(d, true);
}

int PathCompare(std::string_view a, std::string_view b) {
  return pathorder::Compare(PathOrderEntry(a), PathOrderEntry(b));
}

bool IsInDirRange(std::string_view p, std::string_view d) {
  pathorder::Entry e = PathOrderEntry(p);
  // The scope is always taken as a directory, so "/a" and "/a/" name the same range.
  pathorder::Entry r = PathOrderDirEntry(d);
  return pathorder::IsInSubtree(e.path, e.kind, r.path, r.kind);
}

bool IsDirectChild(std::string_view p, std::string_view d) {
  pathorder::Entry e = PathOrderEntry(p);
  pathorder::Entry r = PathOrderDirEntry(d);
  return pathorder::IsDirectChild(e.path, e.kind, r.path, r.kind);
}

std::string PathSortableKey(std::string_view p) {
  pathorder::Entry e = PathOrderEntry(p);
  return pathorder::SortableKey(e.path, e.kind);
}

std::string DescendantsPrefix(std::string_view d) {
  pathorder::Entry r = PathOrderDirEntry(d);
  return pathorder::DescendantsPrefix(r.path, r.kind);
}

int EffectiveTopFileLimit(int top_file_limit) {
  if (top_file_limit == 0) return kDefaultTopFileLimit;
  return top_file_limit < 0 ? -1 : top_file_limit;
}

bool AfterCleanupCursor(uint64_t size, std::string_view path,
                        uint64_t cursor_size, std::string_view cursor_path) {
  if (cursor_path.empty()) return true;
  // Larger sizes come first, so after a cursor of size 10 a size of 9 passes and 11 does not.
  if (size != cursor_size) return size < cursor_size;
  return PathCompare(path, cursor_path) > 0;
}

bool InTimelineWindow(uint64_t mod_time, const TimelineQueryOptions& o) {
  if (o.before != 0 && !(mod_time < o.before)) return false;
  if (o.after != 0 && !(mod_time > o.after)) return false;
  return true;
}

bool AfterTimelineCursor(uint64_t mod_time, std::string_view path,
                         const TimelineQueryOptions& o) {
  if (o.after_mod_time == 0) return true;
  // Newest first: after a cursor at time 50, time 49 passes and 51 does not.
  if (mod_time != o.after_mod_time) return mod_time < o.after_mod_time;
  return PathCompare(path, o.after_path) > 0;
}

std::string NormalizeExtensionFilter(std::string_view ext) {
  std::string e = base::ToLower(base::TrimSpace(ext));
  // The dot is added after trimming, so " TXT " becomes ".txt" and a blank filter stays empty.
  if (!e.empty() && e.front() != '.') e.insert(e.begin(), '.');
  return e;
}

bool IsWholeLibraryScope(std::string_view dir) {
  return base::TrimSpace(dir).empty();
}

}  // namespace zodoriduvi::cold
