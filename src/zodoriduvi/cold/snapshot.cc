/*
 * Loads a snapshot directory into memory, checks that its files agree with each other, and answers
 * listing, statistics, timeline and cleanup queries from the loaded data. An item's index ties
 * everything together: items_ and paths_ run in parallel, and names, time records and space
 * records refer to items by it. OpenSnapshot drives the loading in a fixed order, because paths
 * need items and names, and the deleted filter needs paths. The query methods are const and leave
 * out items that are deleted or lie under a deleted directory, while plain lookups by index do
 * not.
 */
#include "zodoriduvi/cold/snapshot.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <unordered_set>

#include "base/files.h"
#include "base/gofmt.h"
#include "base/oserror.h"
#include "base/paths.h"
#include "zodoriduvi/cold/internal.h"

namespace zodoriduvi::cold {

namespace internal {

// The category lets a caller tell damaged data from a failed read, whose own error is passed on
// unchanged.
base::Error Corrupt(std::string text) {
  return base::NewError(std::move(text), base::Category::kCorrupt);
}

// The cast to uint8_t comes first because char may be signed, and a byte such as 0xff would
// otherwise spread its sign over the upper bits. The bytes 34 12 give 0x1234. These readers do no
// bounds checks.
uint16_t Le16(std::string_view b, size_t at) {
  return static_cast<uint16_t>(static_cast<uint8_t>(b[at]) |
                               (static_cast<uint8_t>(b[at + 1]) << 8));
}
uint32_t Le32(std::string_view b, size_t at) {
  uint32_t v = 0;
  // Starts at the highest byte and shifts it up as the lower ones follow, so the result does not
  // depend on the byte order of the machine.
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<uint8_t>(b[at + i]);
  return v;
}
uint64_t Le64(std::string_view b, size_t at) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | static_cast<uint8_t>(b[at + i]);
  return v;
}

// Reads the magic at 0, version at 8, record count at 12 and record size at 20. The caller must
// have checked that kHeaderSize bytes are present.
codec::Header ParseHeader(std::string_view data) {
  codec::Header h;
  // The field is padded with NULs, which are removed so that the magic compares equal to a plain
  // constant.
  std::string_view magic = data.substr(0, 8);
  while (!magic.empty() && magic.back() == '\0') magic.remove_suffix(1);
  h.magic = std::string(magic);
  h.version = Le32(data, 8);
  h.record_count = Le64(data, 12);
  h.record_size = Le32(data, 20);
  return h;
}

// Checks the length only. Magic, version and record size differ from file to file and are left to
// the caller.
base::Result<HeaderedFile> ReadHeaderedFile(const std::string& path) {
  auto data = base::ReadFile(path);
  if (!data) return base::Fail(data.error());
  if (data->size() < codec::kHeaderSize) {
    return base::Fail(Corrupt("file too small"));
  }
  HeaderedFile f;
  // Parsed before the move on the next line empties the source string.
  f.header = ParseHeader(*data);
  f.data = std::move(*data);
  return f;
}

// The division comes first so that the product cannot overflow. A body of 96 bytes fits 3 records
// of 32, while 100 bytes fit no count at all. The record size must not be zero.
bool FitsRecords(uint64_t body_size, uint64_t count, uint64_t record_size) {
  return count <= body_size / record_size && count * record_size == body_size;
}

}  // namespace internal

using internal::Corrupt;
using internal::Le16;
using internal::Le32;
using internal::Le64;

namespace {

constexpr uint32_t kDirModeBit = 0x80000000u;

bool IsDirItem(const codec::ItemRecord& r) { return (r.mode & kDirModeBit); }

// A stored name must be one path component, with a trailing "/" for a
// directory: anything else could climb out of, or split, the path it joins.
bool ValidStoredName(std::string_view name) {
  // Only one slash is removed: "docs/" passes, "/" becomes empty and fails, and "docs//" still
  // contains a slash and fails.
  if (name.ends_with('/')) name.remove_suffix(1);
  return !name.empty() && name != "." && name != ".." &&
         name.find('/') == std::string_view::npos;
}

base::Error OutOfRange(uint64_t index) {
  return base::NewError(fmt::format("item index {} out of range", index),
                        base::Category::kCorrupt);
}

}  // namespace

// ---- open ----

base::Error Snapshot::ReadItems() {
  auto data = base::ReadFile(base::PathAppend(dir_, kItemFile));
  if (!data) return data.error();
  if (data->size() < codec::kHeaderSize) {
    return Corrupt("item file too small");
  }
  const codec::Header h = internal::ParseHeader(*data);
  if (h.magic != kItemMagic || h.version != kFileVersion ||
      h.record_size != kItemRecordSize) {
    return Corrupt("invalid item header");
  }
  // Cannot wrap around, since the size was compared with the header above.
  const uint64_t body = data->size() - codec::kHeaderSize;
  // Must precede the resize, which would otherwise trust an unchecked count for its allocation.
  if (!internal::FitsRecords(body, h.record_count, kItemRecordSize)) {
    return Corrupt("invalid item body size");
  }
  items_.resize(h.record_count);
  for (uint64_t i = 0; i < h.record_count; ++i) {
    // The fields take 8 + 8 + 8 + 4 + 4 = 32 bytes, read at fixed offsets from here.
    const size_t at = codec::kHeaderSize + i * kItemRecordSize;
    codec::ItemRecord& r = items_[i];
    r.name_pos = Le64(*data, at);
    r.file_size = Le64(*data, at + 8);
    r.mod_time = Le64(*data, at + 16);
    r.mode = Le32(*data, at + 24);
    r.flag = Le32(*data, at + 28);
  }
  return {};
}

// Name records vary in length, so they can only be found by walking from one to the next. Each is
// stored with its offset from the start of the file, header included, which is what name_pos and
// parent offsets refer to. The walk leaves names_ sorted by offset, as the binary search in
// PathForNameOffset requires.
base::Error Snapshot::ReadNames() {
  auto data = base::ReadFile(base::PathAppend(dir_, kNameFile));
  if (!data) return data.error();
  if (data->size() < codec::kHeaderSize) {
    return Corrupt("name file too small");
  }
  const codec::Header h = internal::ParseHeader(*data);
  if (h.magic != kNameMagic || h.version != kFileVersion) {
    return Corrupt("invalid name header");
  }
  std::string_view all = *data;
  size_t offset = codec::kHeaderSize;
  for (uint64_t i = 0; i < h.record_count; ++i) {
    auto rec = codec::DecodeNameRecord(all.substr(offset));
    if (!rec) return rec.error();
    if (!ValidStoredName(rec->record.name)) {
      return Corrupt(fmt::format("name offset {} holds an invalid name {}",
                                 offset, base::Quote(rec->record.name)));
    }
    names_.emplace_back(offset, std::move(rec->record));
    offset += rec->length;
  }
  // The records must end exactly at the end of the file.
  if (offset != all.size()) return Corrupt("name file has trailing data");
  return {};
}

// Follows parent offsets up to the root and joins the names in reverse. A record "a.txt" whose
// parent is the top-level "docs/" gives "/docs/a.txt"; directory names bring their own slash.
base::Result<std::string> Snapshot::PathForNameOffset(uint64_t start) {
  if (auto it = path_cache_.find(start); it != path_cache_.end()) {
    return it->second;
  }
  // Names from the item's own record up to the top; a cached ancestor path
  // ends the walk early (it was built by the same walk rules).
  std::vector<const std::string*> chain;
  std::unordered_set<uint64_t> visited;
  std::string prefix = "/";
  int64_t offset = static_cast<int64_t>(start);
  // A negative parent offset marks the top, which is why the loop variable is signed.
  while (offset >= 0) {
    const uint64_t off = static_cast<uint64_t>(offset);
    // The starting offset was already looked up above, so only ancestors are tried here.
    if (off != start) {
      if (auto it = path_cache_.find(off); it != path_cache_.end()) {
        prefix = it->second;
        break;
      }
    }
    // Without this check, records that name each other as parents would keep the loop running
    // forever.
    if (!visited.insert(off).second) {
      return base::Fail(
          Corrupt(fmt::format("name parent cycle at offset {}", off)));
    }
    auto it =
        std::lower_bound(names_.begin(), names_.end(), off,
                         [](const auto& n, uint64_t o) { return n.first < o; });
    // The search finds the first record at or after the offset, so an offset that points into the
    // middle of a record has to be refused here.
    if (it == names_.end() || it->first != off) {
      return base::Fail(Corrupt(fmt::format("name offset {} not found", off)));
    }
    chain.push_back(&it->second.name);
    offset = it->second.parent_offset;
  }
  std::string path = std::move(prefix);
  // The chain runs from the item upwards, so it is joined backwards.
  for (auto it = chain.rbegin(); it != chain.rend(); ++it) path += **it;
  // Only the requested offset is cached. A later walk stops early at an ancestor that was itself
  // requested before.
  path_cache_[start] = path;
  return path;
}

// Computes paths_[i] for items_[i], so both must stay the same length and in the same order.
// ListDir searches this array by halves and depends on the order checked here.
base::Error Snapshot::BuildPaths() {
  paths_.reserve(items_.size());
  for (uint64_t i = 0; i < items_.size(); ++i) {
    auto p = PathForNameOffset(items_[i].name_pos);
    if (!p) return p.error();
    // Equal paths are refused too, so no two items share a path.
    if (i > 0 && PathCompare(paths_.back(), *p) >= 0) {
      return Corrupt(
          fmt::format("snapshot paths are not strictly sorted: {} before {}",
                      base::Quote(paths_.back()), base::Quote(*p)));
    }
    paths_.push_back(std::move(*p));
  }
  return {};
}

// Needs finished paths. Deleted files are remembered by index, while deleted directories are
// remembered by path, because they also hide what lies below them.
void Snapshot::BuildDeletedFilter() {
  for (uint64_t i = 0; i < items_.size(); ++i) {
    if (!items_[i].Deleted()) continue;
    // Lets Hidden answer at once for a snapshot without deletions.
    has_hidden_ = true;
    if (paths_[i].ends_with('/')) {
      deleted_dirs_.push_back(NormalizePath(paths_[i], true));
    } else {
      deleted_files_.insert(i);
    }
  }
  // The pass below compares a directory only with those already kept, so an outer directory has to
  // come before the ones inside it.
  std::sort(deleted_dirs_.begin(), deleted_dirs_.end(),
            [](const std::string& a, const std::string& b) {
              return PathCompare(a, b) < 0;
            });
  if (deleted_dirs_.size() < 2) return;
  // Nested and repeated directories go: a kept directory hides them all.
  std::vector<std::string> kept;
  for (std::string& d : deleted_dirs_) {
    bool inside = false;
    // From "/a/", "/a/b/" and "/c/" only "/a/" and "/c/" are kept. A shorter list matters because
    // Hidden walks it for each path it tests.
    for (const std::string& k : kept) {
      if (IsInDirRange(d, k)) {
        inside = true;
        break;
      }
    }
    if (!inside) kept.push_back(std::move(d));
  }
  deleted_dirs_ = std::move(kept);
}

// The index and path must belong to the same item: the index finds deleted files, and the path
// finds items below a deleted directory.
bool Snapshot::Hidden(uint64_t index, std::string_view path) const {
  if (!has_hidden_) return false;
  if (deleted_files_.contains(index)) return true;
  for (const std::string& d : deleted_dirs_) {
    if (IsInDirRange(path, d)) return true;
  }
  return false;
}

// Proves that names and items pair up one to one. With equal counts, indexes in range and no index
// seen twice, each item has exactly one name, and the last check confirms that the item points
// back to that same name.
base::Error Snapshot::ValidateLinks() const {
  if (names_.size() != items_.size()) {
    return Corrupt(fmt::format("name count {} does not match item count {}",
                               names_.size(), items_.size()));
  }
  std::vector<bool> seen(items_.size(), false);
  for (const auto& [offset, rec] : names_) {
    if (rec.item_index >= items_.size()) {
      return Corrupt(
          fmt::format("name offset {} has out-of-range item index {}", offset,
                      rec.item_index));
    }
    if (seen[rec.item_index]) {
      return Corrupt(
          fmt::format("duplicate name item index {}", rec.item_index));
    }
    seen[rec.item_index] = true;
    const uint64_t pos = items_[rec.item_index].name_pos;
    if (pos != offset) {
      return Corrupt(fmt::format("item {} name pos = {}, want {}",
                                 rec.item_index, pos, offset));
    }
  }
  return {};
}

// The layout is the header, a 32-bit category count, the variable-length category entries, and
// then the fixed-size records that the categories share. Items must be loaded already, since
// record indexes are checked against them.
base::Error Snapshot::LoadTimeIndex() {
  auto data = base::ReadFile(base::PathAppend(dir_, kTimeFile));
  if (!data) return data.error();
  std::string_view b = *data;
  if (b.size() < codec::kHeaderSize + 4) return Corrupt("time index too small");
  const codec::Header h = internal::ParseHeader(b);
  if (h.magic != kTimeMagic || h.version != kFileVersion ||
      h.record_size != kTimeRecordSize) {
    return Corrupt("invalid time header");
  }
  const uint32_t categories = Le32(b, codec::kHeaderSize);
  size_t at = codec::kHeaderSize + 4;
  for (uint32_t c = 0; c < categories; ++c) {
    // The fixed part of an entry is a 2-byte name length, an 8-byte start and an 8-byte count.
    if (b.size() - at < 18) return Corrupt("truncated time category header");
    const uint16_t len = Le16(b, at);
    TimeCategory cat;
    cat.record_start = Le64(b, at + 2);
    cat.record_count = Le64(b, at + 10);
    at += 18;
    if (b.size() - at < len) return Corrupt("truncated time category name");
    cat.category = std::string(b.substr(at, len));
    at += len;
    time_categories_.push_back(std::move(cat));
  }
  // Whatever follows the last category must be exactly the number of records that the header
  // states.
  if (!internal::FitsRecords(b.size() - at, h.record_count, kTimeRecordSize)) {
    return Corrupt("invalid time records size");
  }
  time_records_.resize(h.record_count);
  for (uint64_t i = 0; i < h.record_count; ++i) {
    time_records_[i] = {Le64(b, at + i * 16), Le64(b, at + i * 16 + 8)};
  }
  std::unordered_set<std::string> names;
  for (const TimeCategory& cat : time_categories_) {
    if (cat.category.empty()) return Corrupt("empty time category");
    // A lookup takes the first category with a matching name, so a second one of that name could
    // never be reached.
    if (!names.insert(cat.category).second) {
      return Corrupt(
          fmt::format("duplicate time category {}", base::Quote(cat.category)));
    }
    // Comparing with the remainder avoids the sum of start and count, which could wrap around.
    // With 10 records, start 8 and count 3, 3 is more than the 2 left and is refused. The first
    // test keeps the subtraction from wrapping.
    if (cat.record_start > time_records_.size() ||
        cat.record_count > time_records_.size() - cat.record_start) {
      return Corrupt(fmt::format("time category {} records out of range",
                                 base::Quote(cat.category)));
    }
    // Starts at the second record, so categories with no record or one pass without a comparison.
    for (uint64_t i = 1; i < cat.record_count; ++i) {
      const TimeRecord& prev = time_records_[cat.record_start + i - 1];
      const TimeRecord& cur = time_records_[cat.record_start + i];
      // Newest first by time key, with lower item indexes first on a tie. A timeline stream emits
      // records in stored order and does not sort them.
      if (cur.time_key > prev.time_key ||
          (cur.time_key == prev.time_key && cur.item_index < prev.item_index)) {
        return Corrupt(fmt::format("time category {} records are not sorted",
                                   base::Quote(cat.category)));
      }
    }
  }
  for (const TimeCategory& cat : time_categories_) {
    for (uint64_t i = 0; i < cat.record_count; ++i) {
      // Covers the records that lie within a category, which are the ones a timeline stream reads.
      const uint64_t item = time_records_[cat.record_start + i].item_index;
      if (item >= items_.size()) {
        return Corrupt(
            fmt::format("time category {} item index {} out of range",
                        base::Quote(cat.category), item));
      }
    }
  }
  return {};
}

namespace {

// Reads an optional space index: nullopt when the file is missing.
base::Result<std::optional<std::string>> ReadOptional(const std::string& path) {
  auto data = base::ReadFile(path);
  if (data) return std::optional<std::string>(std::move(*data));
  // The result has three outcomes: an error, a file's content, or an empty optional when the file
  // does not exist. An existing but empty file counts as content and fails the later header check.
  if (base::Is(data.error(), base::kErrNotExist)) {
    return std::optional<std::string>();
  }
  return base::Fail(data.error());
}

// The header checks shared by the two space indexes; `what` names the file
// in the messages ("space top-file", "space dir-size").
base::Result<uint64_t> CheckSpaceFile(std::string_view b,
                                      std::string_view magic,
                                      std::string_view what) {
  if (b.size() < codec::kHeaderSize) {
    return base::Fail(Corrupt(fmt::format("{} index too small", what)));
  }
  const codec::Header h = internal::ParseHeader(b);
  if (h.magic != magic || h.version != kFileVersion ||
      h.record_size != kSpaceRecordSize) {
    return base::Fail(Corrupt(fmt::format("invalid {} header", what)));
  }
  // Must come before the multiplication below, which could otherwise wrap around to a size that
  // happens to match.
  if (h.record_count > UINT64_MAX / kSpaceRecordSize) {
    return base::Fail(Corrupt(fmt::format("{} record count overflows", what)));
  }
  if (h.record_count * kSpaceRecordSize != b.size() - codec::kHeaderSize) {
    return base::Fail(Corrupt(fmt::format("invalid {} records size", what)));
  }
  // The loaders can read this many records without further bounds checks.
  return h.record_count;
}

}  // namespace

base::Error Snapshot::LoadSpaceTopFiles() {
  auto data = ReadOptional(base::PathAppend(dir_, kSpaceTopFile));
  if (!data) return data.error();
  // The index is optional. Without it top_files_ stays empty and CleanupView offers no top files.
  if (!data->has_value()) return {};
  std::string_view b = **data;
  auto count = CheckSpaceFile(b, kSpaceTopMagic, "space top-file");
  if (!count) return count.error();
  top_files_.resize(*count);
  for (uint64_t i = 0; i < *count; ++i) {
    const size_t at = codec::kHeaderSize + i * kSpaceRecordSize;
    TopFileRecord& r = top_files_[i];
    // The order on disk is the 64-bit size, the 32-bit item index and the 32-bit reserved field.
    // The dir-size file puts its size last.
    r = {Le64(b, at), Le32(b, at + 8), Le32(b, at + 12)};
    if (r.reserved != 0) {
      return Corrupt(fmt::format(
          "space top-file record {} has non-zero reserved field", i));
    }
    if (i > 0) {
      const TopFileRecord& prev = top_files_[i - 1];
      // Largest first, with lower item indexes first among equal sizes.
      if (r.size > prev.size ||
          (r.size == prev.size && r.item_index < prev.item_index)) {
        return Corrupt("space top-file records are not sorted");
      }
    }
    if (r.item_index >= items_.size()) {
      return Corrupt(fmt::format("space top-file item index {} out of range",
                                 r.item_index));
    }
  }
  return {};
}

base::Error Snapshot::LoadSpaceDirSizes() {
  auto data = ReadOptional(base::PathAppend(dir_, kSpaceDirSizeFile));
  if (!data) return data.error();
  if (!data->has_value()) return {};
  std::string_view b = **data;
  auto count = CheckSpaceFile(b, kSpaceDirSizeMagic, "space dir-size");
  if (!count) return count.error();
  uint32_t prev = 0;
  for (uint64_t i = 0; i < *count; ++i) {
    const size_t at = codec::kHeaderSize + i * kSpaceRecordSize;
    const uint32_t item = Le32(b, at);
    const uint32_t reserved = Le32(b, at + 4);
    const uint64_t size = Le64(b, at + 8);
    if (reserved != 0) {
      return Corrupt(fmt::format(
          "space dir-size record {} has non-zero reserved field", i));
    }
    // The order is strict, so a directory appears at most once. The first record is exempt because
    // prev starts at 0, which would refuse item 0.
    if (i > 0 && item <= prev) {
      return Corrupt("space dir-size records are not sorted");
    }
    prev = item;
    if (item >= items_.size()) {
      return Corrupt(
          fmt::format("space dir-size item index {} out of range", item));
    }
    // Tests the mode bit, which is also what ListDir tests before it uses these sizes.
    if (!IsDirItem(items_[item])) {
      return Corrupt(
          fmt::format("space dir-size item index {} is not a directory", item));
    }
    dir_sizes_[item] = size;
  }
  return {};
}

// Returns a fully checked snapshot or an error; on failure the partly loaded object is destroyed
// with the local pointer.
base::Result<std::unique_ptr<Snapshot>> OpenSnapshot(
    const std::string& dir, const LibraryID& library_id, Generation generation,
    bool skip_space) {
  if (library_id.empty()) {
    return base::Fail(
        base::NewError("missing library id", base::Category::kInvalidArgument));
  }
  if (generation == 0) {
    return base::Fail(
        base::NewError("missing generation", base::Category::kInvalidArgument));
  }
  std::unique_ptr<Snapshot> s(new Snapshot());
  s->dir_ = dir;
  s->library_id_ = library_id;
  s->generation_ = generation;
  if (base::Error e = s->ReadItems()) return base::Fail(e);
  if (base::Error e = s->ReadNames()) return base::Fail(e);
  // Needs both items and names. The filter after it reads the paths built here.
  if (base::Error e = s->BuildPaths()) return base::Fail(e);
  s->BuildDeletedFilter();
  if (base::Error e = s->ValidateLinks()) return base::Fail(e);
  if (base::Error e = s->LoadSNameIndex()) return base::Fail(e);
  if (base::Error e = s->LoadTimeIndex()) return base::Fail(e);
  // When skipped, both space tables stay empty: listings show a directory's own recorded size, and
  // cleanup views have no top files.
  if (!skip_space) {
    if (base::Error e = s->LoadSpaceTopFiles()) return base::Fail(e);
    if (base::Error e = s->LoadSpaceDirSizes()) return base::Fail(e);
  }
  return s;
}

// ---- lookups ----

base::Result<codec::ItemRecord> Snapshot::Item(uint64_t index) const {
  // These index lookups check only the range. They do not consult Hidden, so a deleted item is
  // still returned.
  if (index >= items_.size()) return base::Fail(OutOfRange(index));
  return items_[index];
}

base::Result<std::string> Snapshot::Path(uint64_t index) const {
  if (index >= items_.size()) return base::Fail(OutOfRange(index));
  return paths_[index];
}

base::Result<GlobalItemID> Snapshot::GlobalID(uint64_t index) const {
  if (index >= items_.size()) return base::Fail(OutOfRange(index));
  // The last part of the id is the index written as a decimal number, which is meaningful only
  // together with the library and generation.
  return GlobalItemID{library_id_, generation_, kItemCold,
                      std::to_string(index)};
}

// Finds the first item whose key is not below the directory's prefix and reads on from there, so
// the cost depends on the directory and not on the whole snapshot.
std::vector<DirEntry> Snapshot::ListDir(std::string_view dir) const {
  const std::string prefix = DescendantsPrefix(dir);
  // Item paths are in path order, which their keys follow.
  size_t lo = 0, hi = paths_.size();
  while (lo < hi) {
    // Written this way so that the sum of both bounds cannot overflow.
    const size_t mid = lo + (hi - lo) / 2;
    if (PathSortableKey(paths_[mid]) < prefix) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  std::vector<DirEntry> out;
  for (size_t i = lo; i < paths_.size(); ++i) {
    // The first path that is outside the directory, or deeper than one level, ends the listing.
    // This relies on path order placing the direct children together at the front of the range.
    if (!PathSortableKey(paths_[i]).starts_with(prefix) ||
        !IsDirectChild(paths_[i], dir)) {
      break;
    }
    // A hidden child is passed over without ending the scan, as visible ones may follow.
    if (Hidden(i, paths_[i])) continue;
    DirEntry e{i, paths_[i], items_[i]};
    if (IsDirItem(e.item)) {
      if (auto it = dir_sizes_.find(i); it != dir_sizes_.end()) {
        // Changes only the copy in the entry. Directories without a computed size keep the one
        // from their item record.
        e.item.file_size = it->second;
      }
    }
    out.push_back(std::move(e));
  }
  return out;
}

// Counted afresh on each call by walking all items. Directory sizes stay out of the total, which
// would otherwise count the files in them twice.
SnapshotStats Snapshot::Stats() const {
  SnapshotStats st;
  for (uint64_t i = 0; i < items_.size(); ++i) {
    if (Hidden(i, paths_[i])) continue;
    ++st.total_items;
    if (IsDirItem(items_[i])) {
      ++st.total_dirs;
    } else {
      ++st.total_files;
      st.total_size += items_[i].file_size;
    }
  }
  return st;
}

// ---- timeline ----

class TimelineStream final : public TimelineCandidateSource {
 public:
  // Keeps a plain pointer, so the snapshot must outlive the stream. The range was checked by
  // LoadTimeIndex, so start + count cannot overflow.
  TimelineStream(const Snapshot* s, uint64_t start, uint64_t count,
                 TimelineQueryOptions o)
      : s_(s),
        pos_(start),
        end_(start + count),
        o_(std::move(o)),
        dir_prefix_(o_.dir.empty() ? "" : NormalizePath(o_.dir, true)) {}

  // Returns true with *out filled, or false at the end of the range or once the limit is reached.
  base::Result<bool> Next(TimelineCandidate* out) override {
    // A limit of zero or less means no limit. Only emitted records count towards it, not the ones
    // that were filtered out.
    if (o_.limit > 0 && emitted_ >= static_cast<uint64_t>(o_.limit)) {
      return false;
    }
    while (pos_ < end_) {
      // The position moves on before the filters run, so each continue goes to the next record.
      const Snapshot::TimeRecord r = s_->time_records_[pos_++];
      if (!InTimelineWindow(r.time_key, o_)) continue;
      if (r.item_index >= s_->items_.size()) {
        return base::Fail(OutOfRange(r.item_index));
      }
      const std::string& path = s_->paths_[r.item_index];
      if (!o_.dir.empty() && !path.starts_with(dir_prefix_)) continue;
      const codec::ItemRecord& item = s_->items_[r.item_index];
      // The cursor is compared with the item's modification time and path, while the window above
      // uses the key stored in the time record.
      if (!AfterTimelineCursor(item.mod_time, path, o_)) continue;
      if (s_->Hidden(r.item_index, path)) continue;
      ++emitted_;
      *out = {r.item_index, path, item.mod_time, item};
      return true;
    }
    return false;
  }

 private:
  const Snapshot* s_;
  uint64_t pos_;
  uint64_t end_;
  // Must be declared before dir_prefix_, whose initialiser reads it; members are initialised in
  // declaration order.
  TimelineQueryOptions o_;
  std::string dir_prefix_;
  uint64_t emitted_ = 0;
};

// An empty category selects the default one. An unknown category is an invalid argument and not an
// empty timeline.
base::Result<std::unique_ptr<TimelineCandidateSource>>
Snapshot::NewTimelineCandidateSource(
    std::string_view category, const TimelineQueryOptions& options) const {
  const std::string_view want =
      category.empty() ? std::string_view(kDefaultTimeCategory) : category;
  for (const TimeCategory& c : time_categories_) {
    if (c.category == want) {
      return std::unique_ptr<TimelineCandidateSource>(
          new TimelineStream(this, c.record_start, c.record_count, options));
    }
  }
  return base::Fail(
      base::NewError(fmt::format("unknown time category {}", base::Quote(want)),
                     base::Category::kInvalidArgument));
}

base::Result<std::vector<TimelineCandidate>> Snapshot::TimelineCandidates(
    std::string_view category, const TimelineQueryOptions& options) const {
  auto src = NewTimelineCandidateSource(category, options);
  if (!src) return base::Fail(src.error());
  std::vector<TimelineCandidate> out;
  TimelineCandidate c;
  while (true) {
    auto more = (*src)->Next(&c);
    if (!more) return base::Fail(more.error());
    if (!*more) break;
    // The moved-from candidate can be used again because Next assigns it as a whole before it
    // returns true.
    out.push_back(std::move(c));
  }
  return out;
}

// ---- cleanup ----

base::Result<cold::CleanupView> Snapshot::CleanupView(
    std::string_view dir, const CleanupQueryOptions& o) const {
  // The qualified name is needed because inside this method CleanupView alone names the method
  // itself.
  cold::CleanupView view;
  // The listing has already dropped hidden items and filled in computed directory sizes, so the
  // sort below ranks directories by those.
  std::vector<DirEntry> entries = ListDir(dir);
  std::stable_sort(entries.begin(), entries.end(),
                   [](const DirEntry& a, const DirEntry& b) {
                     if (a.item.file_size != b.item.file_size) {
                       return a.item.file_size > b.item.file_size;
                     }
                     return PathCompare(a.path, b.path) < 0;
                   });
  for (const DirEntry& e : entries) {
    // Entries up to the cursor are skipped before the limit is tested, so the limit applies to the
    // new page alone. The cursor works on size and path, the same two values as the sort.
    if (!AfterCleanupCursor(e.item.file_size, e.path, o.after_entry_size,
                            o.after_entry_path)) {
      continue;
    }
    if (o.limit > 0 && view.entries.size() >= static_cast<size_t>(o.limit)) {
      break;
    }
    auto id = GlobalID(e.index);
    if (!id) return base::Fail(id.error());
    view.entries.push_back({std::move(*id), e.index, e.path,
                            e.path.ends_with('/'), e.item.file_size,
                            e.item.mod_time, e.item.mode});
  }
  std::vector<CleanupHint> hints;
  // Top files come from any depth below the directory, unlike the entries above, which are its
  // direct children.
  for (const TopFileRecord& r : top_files_) {
    if (r.item_index >= items_.size()) {
      return base::Fail(OutOfRange(r.item_index));
    }
    const std::string& path = paths_[r.item_index];
    if (path.ends_with('/') || !IsInDirRange(path, dir) ||
        Hidden(r.item_index, path)) {
      continue;
    }
    auto id = GlobalID(r.item_index);
    if (!id) return base::Fail(id.error());
    hints.push_back({std::move(*id), r.item_index, path, r.size,
                     items_[r.item_index].mod_time});
  }
  // The stored order breaks ties by item index. Sorting again by path gives an order that the size
  // and path cursor can resume from.
  std::stable_sort(hints.begin(), hints.end(),
                   [](const CleanupHint& a, const CleanupHint& b) {
                     if (a.size != b.size) return a.size > b.size;
                     return PathCompare(a.path, b.path) < 0;
                   });
  const int want = EffectiveTopFileLimit(o.top_file_limit);
  for (CleanupHint& h : hints) {
    if (!AfterCleanupCursor(h.size, h.path, o.after_top_file_size,
                            o.after_top_file_path)) {
      continue;
    }
    // A negative limit returns all the remaining files, and zero returns none.
    if (want >= 0 && view.top_files.size() >= static_cast<size_t>(want)) {
      break;
    }
    view.top_files.push_back(std::move(h));
  }
  return view;
}

}  // namespace zodoriduvi::cold
