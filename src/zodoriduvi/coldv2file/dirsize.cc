/*
 * Sums directory sizes from the bottom up during a build and serves the stored totals afterwards.
 * Add() credits a file to its direct parent only; Complete() emits a directory's finished total
 * and passes it one level up, so a directory must be added before its entries and completed after
 * them. WriteSpaceDirSizeFile() merges the sorted runs of these records into one file ordered by
 * item index, which is what lets SpaceDirSizeReader bisect it. SpaceDirSizeListSource lays the
 * totals over a listing as it is read.
 */
#include "zodoriduvi/coldv2file/dirsize.h"

#include <fmt/format.h>

#include "base/gofmt.h"
#include "base/paths.h"

namespace zodoriduvi::coldv2file {

namespace {
std::string_view ParentDir(std::string_view path) {
  size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? std::string_view{}
                                         : path.substr(0, slash);
}
// Two 64-bit words. The offsets in Size() multiply by a literal 16, so the two must change
// together.
constexpr uint32_t kDirSizeRecordSize = 16;
}  // namespace

DirectoryTotals::DirectoryTotals(EmitFn emit) : emit_(std::move(emit)) {
  // ParentDir("top") is the empty path, so without this entry Add() would reject every top-level
  // item as having no parent.
  dirs_.emplace(std::string(), Total{});
}

DirectoryTotals::Total* DirectoryTotals::Find(std::string_view dir) const {
  if (last_ != nullptr && dir == last_dir_) return last_;
  auto it = dirs_.find(dir);
  if (it == dirs_.end()) return nullptr;
  last_dir_.assign(dir);
  last_ = const_cast<Total*>(&it->second);
  return last_;
}

base::Error DirectoryTotals::Add(uint64_t index, std::string_view path,
                                 Kind kind, uint64_t size) {
  const std::string_view parent = ParentDir(path);
  Total* p = Find(parent);
  if (p == nullptr) {
    return InvalidError(fmt::format(
        "coldv2file: missing directory total parent {}", base::Quote(parent)));
  }
  if (!pathorder::IsDirKind(kind)) {
    p->size += size;
    return {};
  }
  if (dirs_.contains(path)) {
    return InvalidError(fmt::format("coldv2file: duplicate directory total {}",
                                    base::Quote(path)));
  }
  // Remembered so that Complete() can finish this directory if its parent is completed first.
  p->children.emplace_back(path);
  Total t;
  t.index = index;
  dirs_.emplace(std::string(path), std::move(t));
  return {};
}

base::Error DirectoryTotals::Complete(std::string_view path) {
  auto it = dirs_.find(path);
  if (it == dirs_.end()) {
    return InvalidError(fmt::format("coldv2file: missing directory total {}",
                                    base::Quote(path)));
  }
  // The walk ends every subdirectory before its parent, so children are
  // normally gone already; completing them here keeps totals right for a
  // source that does not.
  std::vector<std::string> children = std::move(it->second.children);
  for (const std::string& child : children) {
    if (!dirs_.contains(child)) continue;
    if (base::Error e = Complete(child)) return e;
  }
  it = dirs_.find(path);
  // Read only now, because each child completed above has just added its total to this entry. With
  // 5 bytes of direct files and a child of 10, the size here is 15.
  const Total t = {it->second.index, it->second.size, 0, {}};
  if (!path.empty()) {
    if (base::Error e = emit_(FixedRecord{t.index, t.size})) return e;
    const std::string_view parent = ParentDir(path);
    auto pit = dirs_.find(parent);
    if (pit == dirs_.end()) {
      return InvalidError(
          fmt::format("coldv2file: missing completed directory parent {}",
                      base::Quote(path)));
    }
    pit->second.size += t.size;
  }
  // Find() would otherwise return a pointer into the node erased next.
  if (last_ == &it->second) last_ = nullptr;
  dirs_.erase(it);
  return {};
}

std::optional<int64_t> DirectoryTotals::NameOffset(std::string_view dir) const {
  const Total* t = Find(dir);
  if (t == nullptr) return std::nullopt;
  return t->name_offset;
}

void DirectoryTotals::SetNameOffset(std::string_view dir, int64_t offset) {
  auto it = dirs_.find(dir);
  if (it != dirs_.end()) it->second.name_offset = offset;
}

base::Error WriteSpaceDirSizeFile(const std::string& dir,
                                  const std::vector<FixedRun>& runs,
                                  base::Env* env, UnsyncedFiles* defer) {
  return WriteFixedFinalFile(base::PathAppend(dir, kSpaceDirSizeFile),
                             kSpaceDirSizeMagic, runs, kSpaceDirSizeFamily, env,
                             defer);
}

base::Result<std::unique_ptr<SpaceDirSizeReader>> SpaceDirSizeReader::Open(
    const std::string& dir) {
  codec::Header h;
  auto f = OpenValidated(base::PathAppend(dir, kSpaceDirSizeFile),
                         kSpaceDirSizeMagic, kDirSizeRecordSize, &h);
  if (!f) return base::Fail(f.error());
  std::unique_ptr<SpaceDirSizeReader> r(new SpaceDirSizeReader());
  r->file_ = std::move(*f);
  r->count_ = h.record_count;
  return r;
}

base::Result<std::pair<uint64_t, bool>> SpaceDirSizeReader::Size(
    uint64_t item_index) const {
  if (closed_.load()) {
    return base::Fail(
        InvalidError("coldv2file: space dir-size reader is closed"));
  }
  char rec[kDirSizeRecordSize];
  uint64_t lo = 0, hi = count_;
  while (lo < hi) {
    const uint64_t mid = lo + (hi - lo) / 2;
    if (base::Error e =
            file_->ReadAt(rec, sizeof rec, kHeaderSize + mid * 16)) {
      return base::Fail(e);
    }
    if (GetU64(rec) < item_index) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  if (lo < count_) {
    // The loop ends on the first record not below item_index, but rec holds the last one probed,
    // which may be another. With items 3, 5, 9 and a search for 5, the probes are records 1 and 0,
    // and lo ends at 1, so record 1 is read again.
    if (base::Error e = file_->ReadAt(rec, sizeof rec, kHeaderSize + lo * 16)) {
      return base::Fail(e);
    }
    if (GetU64(rec) == item_index) {
      return std::pair<uint64_t, bool>{GetU64(rec + 8), true};
    }
  }
  return std::pair<uint64_t, bool>{0, false};
}

base::Error SpaceDirSizeReader::Close() {
  if (closed_.exchange(true)) return {};
  return file_->Close();
}

base::Result<bool> SpaceDirSizeListSource::Next(DirEntry* out) {
  DirEntry e;
  auto more = source_->Next(&e);
  if (!more || !*more) {
    *out = DirEntry{};
    return more;
  }
  if (pathorder::IsDirKind(e.entry.kind)) {
    auto size = sizes_->Size(e.index);
    if (!size) {
      *out = DirEntry{};
      return base::Fail(size.error());
    }
    // A directory without a stored record keeps the size its listing gave it.
    if (size->second) e.item.size = size->first;
  }
  *out = std::move(e);
  return true;
}

}  // namespace zodoriduvi::coldv2file
