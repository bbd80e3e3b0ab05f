/*
 * Writes and reads back a directory's primary files. The writer takes paths in strictly ascending
 * key order and appends for each a name record (parent's name offset, item index, one path
 * component) and a fixed-size item record that points to it. Names hold no full path, so a
 * directory must be added before its children, and the reader rebuilds a path by following parent
 * offsets to the top. Close must end a write: only it puts the final counts into the headers and
 * writes the path samples. The reader's searches start at the nearest sample and scan items from
 * there. The first error of Add sticks and is what Close returns.
 */
#include "zodoriduvi/coldv2file/primary.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <mutex>

#include "base/encoding.h"
#include "base/files.h"
#include "base/gofmt.h"
#include "base/oserror.h"
#include "base/paths.h"
#include "base/strings.h"

namespace zodoriduvi::coldv2file {

namespace {

// Item records fetched by one read in PrimaryItemIterator::Next; the last batch may be shorter.
constexpr uint64_t kIteratorBatch = 1365;

// The directory part of a walked path: "" for a top-level entry.
std::string_view ParentOf(std::string_view path) {
  size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? std::string_view{}
                                         : path.substr(0, slash);
}
// The last component: "b" for "a/b", the whole path when it holds no slash.
std::string_view BaseOf(std::string_view path) {
  size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// Refuses what a name record could not give back. A parent offset of -1 stands for a top-level
// entry, so anything lower is invalid.
base::Error CheckEncodableName(int64_t parent_offset, std::string_view name) {
  // The common case with one search for each byte; the checks below tell
  // what is wrong otherwise.
  if (parent_offset >= -1 && !name.empty() && name != "." && name != ".." &&
      name.find('/') == std::string_view::npos &&
      name.find('\0') == std::string_view::npos) {
    return {};
  }
  if (parent_offset < -1) {
    return InvalidError(
        fmt::format("coldv2file: invalid parent offset {}", parent_offset));
  }
  // Tested before the search for any slash, so that "a/" gets its own message and "a/b" the next
  // one.
  if (!name.empty() && name.back() == '/') {
    return InvalidError("coldv2file: name must not have trailing slash");
  }
  if (name.find('/') != std::string_view::npos) {
    return InvalidError("coldv2file: name must be a single path component");
  }
  if (name.find('\0') != std::string_view::npos) {
    return InvalidError("coldv2file: name contains NUL byte");
  }
  // After the checks above only "", "." and ".." are left to be refused here.
  if (!IsStorableName(name)) {
    return InvalidError(
        fmt::format("coldv2file: invalid name {}", base::Quote(name)));
  }
  return {};
}

// Appends varint(parent_offset + 1), varint(item_index), the name and a NUL. A top-level "a" with
// item index 5 becomes the bytes 00 05 61 00. The name must have passed CheckEncodableName: a NUL
// inside it would end the record early.
void AppendNameRecord(std::string* out, int64_t parent_offset,
                      uint64_t item_index, std::string_view name) {
  uint8_t head[2 * base::kMaxVarintLen64];
  // The shift by one turns -1 into 0, so the field needs no sign.
  int n = base::PutUvarint(head, static_cast<uint64_t>(parent_offset + 1));
  n += base::PutUvarint(head + n, item_index);
  const size_t at = out->size();
  // Grown once to the final size; the copies below then fill it without further growth.
  out->resize(at + n + name.size() + 1);
  char* p = out->data() + at;
  std::memcpy(p, head, n);
  std::memcpy(p + n, name.data(), name.size());
  p[n + name.size()] = '\0';
}

// Fixed layout: name offset at 0, size at 8, modification time at 16, mode at 24, kind at 28,
// flags at 32. DecodeItemRecord reads the same places, so the two must change together.
void EncodeItemRecord(char* b, const ItemRecord& r) {
  // Bytes 29 to 31 and whatever lies past 36 are set by no line below; clearing them keeps stray
  // memory out of the file.
  std::memset(b, 0, kItemRecordSize);
  PutU64(b, r.name_offset);
  PutU64(b + 8, r.size);
  PutU64(b + 16, r.mod_time);
  PutU32(b + 24, r.mode);
  b[28] = static_cast<char>(r.kind);
  PutU32(b + 32, r.flags);
}

// The result is `buf` itself, so a view of it lasts only until `buf` is next written.
const std::string& Normalized(std::string_view path, std::string* buf) {
  pathorder::NormalizeWalkedPathInto(buf, path);
  return *buf;
}

}  // namespace

// The rule shared by writer and reader: a slash would split the component when paths are joined,
// and a NUL is the record's terminator.
bool IsStorableName(std::string_view name) {
  return !name.empty() && name != "." && name != ".." &&
         name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

// The checked form of AppendNameRecord for callers that want one record alone; `parent_offset` is
// -1 for a top-level name.
base::Result<std::string> EncodeNameRecord(int64_t parent_offset,
                                           uint64_t item_index,
                                           std::string_view name) {
  if (base::Error e = CheckEncodableName(parent_offset, name)) {
    return base::Fail(e);
  }
  std::string out;
  AppendNameRecord(&out, parent_offset, item_index, name);
  return out;
}

// Only the kind is checked here. The name offset is taken as it stands and is held to the file's
// bounds when DecodeNameRecordAt uses it.
base::Result<ItemRecord> DecodeItemRecord(const char* b) {
  ItemRecord r;
  r.name_offset = GetU64(b);
  r.size = GetU64(b + 8);
  r.mod_time = GetU64(b + 16);
  r.mode = GetU32(b + 24);
  r.kind = static_cast<Kind>(b[28]);
  r.flags = GetU32(b + 32);
  if (r.kind > kMaxKind) {
    return base::Fail(CorruptError("coldv2file: invalid path kind"));
  }
  return r;
}

// ---- writer ----

PrimaryWriter::~PrimaryWriter() = default;

// Opens all five files and leaves each positioned just past its header, ready for the first
// record. On failure everything opened so far is closed and the first error is returned.
base::Result<std::unique_ptr<PrimaryWriter>> PrimaryWriter::Create(
    const std::string& dir, PrimaryWriterOptions options, base::Env* env) {
  if (base::Error e = base::MkdirAll(*env, dir, kDirMode)) {
    return base::Fail(e);
  }
  std::unique_ptr<PrimaryWriter> w(new PrimaryWriter());
  w->dir_ = dir;
  // AddItem divides by the stride, so 0 must not get through; it selects the default.
  w->sample_stride_ =
      options.sample_stride == 0 ? kDefaultSampleStride : options.sample_stride;
  w->on_parent_cache_size_ = std::move(options.on_parent_cache_size);
  auto item =
      SequentialFile::Create(base::PathAppend(dir, kItemFile), kFileMode, env);
  if (!item) return base::Fail(item.error());
  w->item_file_ = std::move(*item);
  w->item_file_->WriteBehind(kWriteBehindBytes);
  auto name =
      SequentialFile::Create(base::PathAppend(dir, kNameFile), kFileMode, env);
  if (!name) {
    // Nothing else is open yet, so this one file is closed directly.
    base::IgnoreError(w->item_file_->Close());
    return base::Fail(name.error());
  }
  w->name_file_ = std::move(*name);
  w->name_file_->WriteBehind(kWriteBehindBytes);
  w->env_ = env;
  base::Error err;
  for (auto [name, slot] : {std::pair{kItemPathFile, &w->path_file_},
                            std::pair{kDirNameFile, &w->dir_name_file_},
                            std::pair{kItemParentFile, &w->parent_file_}}) {
    // The first failure ends the loop and leaves the remaining slots null, which Close allows for.
    if (err) break;
    if (auto f =
            SequentialFile::Create(base::PathAppend(dir, name), kFileMode, env);
        f) {
      *slot = std::move(*f);
    } else {
      err = f.error();
    }
  }
  if (!err) {
    // A count of 0 for now; Close writes the header again with the real count. The other three
    // files get a header only in Close, and only if their records all fitted.
    err = WriteHeaderAt(*w->item_file_, kItemMagic, kFormatVersion, 0,
                        kItemRecordSize);
  }
  if (!err) {
    err = WriteHeaderAt(*w->name_file_, kNameMagic, kFormatVersion, 0, 0);
  }
  for (SequentialFile* f :
       {w->item_file_.get(), w->name_file_.get(), w->path_file_.get(),
        w->dir_name_file_.get(), w->parent_file_.get()}) {
    // Also keeps the loop from calling Seek through a slot that was never filled.
    if (err) break;
    if (auto r = f->Seek(kHeaderSize, SEEK_SET); !r) err = r.error();
  }
  if (err) {
    // Set before Close, which then merely closes the item and name files instead of finishing them
    // as complete.
    w->err_ = err;
    base::IgnoreError(w->Close());  // err is the one to report
    return base::Fail(err);
  }
  return w;
}

// Tells the callback, if there is one, how many directories are held. The number is the size of
// the offset map, or with `totals_` one less than Held() and never below zero: 0 and 1 both report
// 0, 5 reports 4.
void PrimaryWriter::ReportParentCache() {
  if (!on_parent_cache_size_) return;
  int n = 0;
  if (totals_ != nullptr) {
    n = totals_->Held() > 0 ? static_cast<int>(totals_->Held() - 1) : 0;
  } else {
    n = static_cast<int>(parent_offsets_.size());
  }
  on_parent_cache_size_(n);
}

// Returns the new item's index. The first failure is kept and returned by all later calls, because
// a failed call may have written a name record without its item record, after which nothing
// appended would line up.
base::Result<uint64_t> PrimaryWriter::Add(std::string_view path, Kind kind,
                                          uint64_t size, uint64_t mod_time,
                                          uint32_t mode, uint32_t flags) {
  if (err_) return base::Fail(err_);
  auto index = AddItem(path, kind, size, mod_time, mode, flags);
  if (!index) err_ = index.error();
  return index;
}

// Checks the item fully before the first write, then appends to the name, item, path and parent
// files in turn. `count_` and `name_offset_` move on only at the end, so until then both describe
// the item being added.
base::Result<uint64_t> PrimaryWriter::AddItem(std::string_view path_in,
                                              Kind kind, uint64_t size,
                                              uint64_t mod_time, uint32_t mode,
                                              uint32_t flags) {
  if (closed_) {
    return base::Fail(InvalidError("coldv2file: primary writer is closed"));
  }
  if (kind > kMaxKind) {
    return base::Fail(InvalidError("coldv2file: invalid path kind"));
  }
  std::string_view path = path_in;
  // `path` may now point into `norm_`, which must stay untouched until this call is done.
  if (!pathorder::IsNormalized(path)) path = Normalized(path_in, &norm_);
  if (path.empty()) {
    return base::Fail(
        InvalidError("coldv2file: primary path must not be empty"));
  }
  pathorder::NormalizedSortableKeyInto(&key_, path, kind);
  // Strictly greater, so an equal key is refused as well. The samples and the reader's scans rely
  // on this order.
  if (count_ > 0 && !(last_key_ < key_)) {
    return base::Fail(InvalidError(
        fmt::format("coldv2file: primary path {} is not after previous entry",
                    base::Quote(path))));
  }
  const std::string_view parent = ParentOf(path);
  int64_t parent_offset = -1;
  if (!parent.empty()) {
    // Offsets of directories come from `totals_` when it is set, otherwise from `parent_offsets_`.
    // A parent is missing when it was not added first, or when ReleaseDir has already dropped it
    // from the map.
    std::optional<int64_t> off;
    if (totals_ != nullptr) {
      off = totals_->NameOffset(parent);
    } else if (auto it = parent_offsets_.find(parent);
               it != parent_offsets_.end()) {
      off = it->second;
    }
    if (!off) {
      return base::Fail(InvalidError(
          fmt::format("coldv2file: parent directory {} is not present",
                      base::Quote(parent))));
    }
    parent_offset = *off;
  }
  const std::string_view name = BaseOf(path);
  if (base::Error e = CheckEncodableName(parent_offset, name)) {
    return base::Fail(e);
  }
  rec_.clear();
  AppendNameRecord(&rec_, parent_offset, count_, name);
  if (base::Error e = name_file_->Write(rec_)) {
    return base::Fail(e);
  }
  char item[kItemRecordSize];
  EncodeItemRecord(item, {name_offset_, size, mod_time, mode, kind, flags});
  if (base::Error e = item_file_->Write(std::string_view(item, sizeof item))) {
    return base::Fail(e);
  }
  // Offsets only grow, so once one is too large all later ones are too. The flag stays off and
  // Close writes no header for the path file.
  if (paths_fit_ && name_offset_ > kMaxItemPathNameOffset) paths_fit_ = false;
  if (paths_fit_) {
    char ref[kItemPathRecordSize];
    // Name offset and kind share 32 bits, the kind in the low two: offset 100 with kind 1 is
    // stored as 401.
    PutU32(ref, static_cast<uint32_t>(name_offset_ << 2 | kind));
    if (base::Error e = path_file_->Write(std::string_view(ref, sizeof ref))) {
      return base::Fail(e);
    }
  }
  const bool is_dir = pathorder::IsDirKind(kind);
  if (parents_fit_) {
    if (base::Error e =
            AddParentRecord(path, parent_offset, parent, name, kind, is_dir)) {
      return base::Fail(e);
    }
  }
  // Item 0 is always sampled; with a stride of 4 the samples are items 0, 4, 8 and so on. The key
  // must be copied before the swap below, which leaves the previous item's key in `key_`.
  if (count_ % sample_stride_ == 0) samples_.push_back({count_, key_});
  // Makes this key the one the next item is compared with, and keeps both buffers for reuse.
  std::swap(last_key_, key_);
  if (totals_ != nullptr) {
    if (base::Error e = totals_->Add(count_, path, kind, size)) {
      return base::Fail(e);
    }
    if (is_dir)
      totals_->SetNameOffset(path, static_cast<int64_t>(name_offset_));
  } else if (is_dir) {
    // Children store this offset as their parent, so it has to be the start of the directory's own
    // record, before `name_offset_` is advanced.
    parent_offsets_[std::string(path)] = static_cast<int64_t>(name_offset_);
  }
  if (is_dir) ReportParentCache();
  name_offset_ += rec_.size();
  return count_++;
}

namespace {

// The name spelled by its lower-cased stem and extension: no upper-case
// ASCII letter and nothing past ASCII (whose lower case may differ).
bool PlainLowerName(std::string_view name) {
  for (const char c : name) {
    // Plain char may be signed, in which case bytes from 0x80 up would be negative and pass the
    // test without the cast.
    if (static_cast<unsigned char>(c) >= 0x80 || (c >= 'A' && c <= 'Z')) {
      return false;
    }
  }
  return true;
}

}  // namespace

// Writes one fixed-size record to the parent file for the item, and a name record to the
// directory-name file if it is a directory or its name is not plain. References are offsets in the
// directory-name file plus one, with 0 for the top level. An item that cannot be represented turns
// `parents_fit_` off and is no error: the primary files go on without these two.
base::Error PrimaryWriter::AddParentRecord(std::string_view path,
                                           int64_t parent_offset,
                                           std::string_view parent,
                                           std::string_view name, Kind kind,
                                           bool is_dir) {
  uint64_t ref = 0;
  if (parent_offset >= 0) {
    // Neighbouring items often share a parent, so the last reference is kept and the map is
    // searched only when the parent changes.
    if (parent_offset != last_parent_) {
      auto it = dir_refs_.find(parent);
      if (it == dir_refs_.end()) {
        // A parent whose record was left out: the files cannot be whole.
        parents_fit_ = false;
        return {};
      }
      last_parent_ = parent_offset;
      last_parent_ref_ = it->second;
    }
    ref = last_parent_ref_;
  }
  // Three bits of the 32-bit record go to the kind and the plain flag, which limits how large a
  // reference may be. The test comes before any write for this item.
  if (ref > kMaxItemParentRef || dir_name_offset_ > kMaxItemParentRef) {
    parents_fit_ = false;
    return {};
  }
  const bool plain = PlainLowerName(name);
  const uint64_t own = dir_name_offset_ + 1;
  char rec[kItemParentRecordSize];
  // A plain name refers straight to its parent; any other refers to its own name record, which in
  // turn holds the parent. With `own` at 41 and kind 1, a name that is not plain gives 41 * 8 + 1
  // = 329.
  PutU32(rec, static_cast<uint32_t>((plain ? ref : own) << 3 |
                                    (plain ? kItemParentPlainName : 0) | kind));
  if (base::Error e = parent_file_->Write(std::string_view(rec, sizeof rec))) {
    return e;
  }
  // Directories go on even with a plain name, since their children need a record to refer to.
  if (plain && !is_dir) return {};
  dir_rec_.clear();
  // Turns the reference back into an offset, with 0 becoming -1. AppendNameRecord adds the one
  // again, so the stored field equals `ref`.
  AppendNameRecord(&dir_rec_, static_cast<int64_t>(ref) - 1, count_, name);
  if (base::Error e = dir_name_file_->Write(dir_rec_)) return e;
  if (is_dir) dir_refs_[std::string(path)] = own;
  dir_name_offset_ += dir_rec_.size();
  ++dir_count_;
  return {};
}

// Forgets a directory that will get no more children, which keeps the maps small on a long walk.
// Without `totals_`, adding a child afterwards fails as a missing parent. An unknown directory is
// ignored.
void PrimaryWriter::ReleaseDir(std::string_view path_in) {
  std::string_view path = path_in;
  if (!pathorder::IsNormalized(path)) path = Normalized(path_in, &norm_);
  if (auto it = dir_refs_.find(path); it != dir_refs_.end()) {
    dir_refs_.erase(it);
  }
  if (totals_ == nullptr) {
    auto it = parent_offsets_.find(path);
    // Nothing was dropped, so the callback is not told.
    if (it == parent_offsets_.end()) return;
    parent_offsets_.erase(it);
  }
  ReportParentCache();
}

// Writes the final headers and the samples, then finishes or closes each file. Every step runs
// even after a failure so that no file stays open, and the first error is the one kept. A second
// call does nothing and returns the same result.
base::Error PrimaryWriter::Close() {
  if (closed_) return err_;
  closed_ = true;
  std::vector<base::Error> errs;
  auto step = [&](base::Error e) {
    if (e) errs.push_back(std::move(e));
  };
  if (item_file_ != nullptr) {
    step(WriteHeaderAt(*item_file_, kItemMagic, kFormatVersion, count_,
                       kItemRecordSize));
  }
  if (name_file_ != nullptr) {
    step(WriteHeaderAt(*name_file_, kNameMagic, kFormatVersion, count_, 0));
  }
  if (path_file_ != nullptr && paths_fit_) {
    step(WriteHeaderAt(*path_file_, kItemPathMagic, kFormatVersion, count_,
                       kItemPathRecordSize));
  }
  // The two files refer to each other, so they are completed together or not at all. Worked out
  // here because the pointers are given away further down.
  const bool parents =
      dir_name_file_ != nullptr && parent_file_ != nullptr && parents_fit_;
  if (parents) {
    step(WriteHeaderAt(*dir_name_file_, kDirNameMagic, kFormatVersion,
                       dir_count_, 0));
    step(WriteHeaderAt(*parent_file_, kItemParentMagic, kFormatVersion, count_,
                       kItemParentRecordSize));
  }
  step(WritePathSamples(dir_, samples_, defer_sync_));
  // Decided after the headers and samples are written: any failure among them, or an earlier one
  // from Add, means that the files are only closed and not finished as good.
  const bool sync = errs.empty() && !err_;
  for (std::unique_ptr<SequentialFile>* f : {&item_file_, &name_file_}) {
    if (*f == nullptr) continue;
    step(sync ? FinishWrittenFile(std::move(*f), defer_sync_) : (*f)->Close());
  }
  if (path_file_ != nullptr) {
    step(FinishCompactFile(std::move(path_file_), sync && paths_fit_,
                           defer_sync_, env_,
                           base::PathAppend(dir_, kItemPathFile)));
  }
  for (auto [name, f] : {std::pair{kDirNameFile, &dir_name_file_},
                         std::pair{kItemParentFile, &parent_file_}}) {
    if (*f == nullptr) continue;
    step(FinishCompactFile(std::move(*f), sync && parents, defer_sync_, env_,
                           base::PathAppend(dir_, name)));
  }
  // An error from Add came first and is not replaced by one met while closing.
  if (!err_ && !errs.empty()) err_ = errs.front();
  return err_;
}

// ---- path samples ----

base::Error WritePathSamples(const std::string& dir,
                             const std::vector<PathSample>& samples,
                             UnsyncedFiles* defer) {
  // Both files are built in memory: fixed records with item index, key start, key length and four
  // zero bytes, and the keys themselves back to back.
  std::string recs;
  std::string keys;
  recs.reserve(kHeaderSize + samples.size() * kPathSampleRecordSize);
  auto h1 = EncodeHeader(kPathSampleMagic, kFormatVersion, samples.size(),
                         kPathSampleRecordSize);
  auto h2 =
      EncodeHeader(kPathSampleStrMagic, kFormatVersion, samples.size(), 0);
  recs = *h1;
  keys = *h2;
  for (const PathSample& s : samples) {
    // The record has 32 bits for the length.
    if (s.key.size() > UINT32_MAX) {
      return InvalidError(fmt::format(
          "coldv2file: path sample key too large: {}", s.key.size()));
    }
    // Zeroed because ReadPathSamples refuses a record whose reserved bytes at 20 are not zero.
    char r[kPathSampleRecordSize] = {};
    PutU64(r, s.item_index);
    // Counted from the first byte after the header: keys of 3, 5 and 2 bytes start at 0, 3 and 8.
    PutU64(r + 8, keys.size() - kHeaderSize);
    PutU32(r + 16, static_cast<uint32_t>(s.key.size()));
    recs.append(r, sizeof r);
    keys.append(s.key);
  }
  if (base::Error e = WriteWholeFile(base::PathAppend(dir, kPathSampleFile),
                                     recs, base::DefaultEnv(), defer)) {
    return e;
  }
  return WriteWholeFile(base::PathAppend(dir, kPathSampleStrFile), keys,
                        base::DefaultEnv(), defer);
}

// Takes exactly one record and leaves its reserved bytes unchecked.
base::Result<PathSampleRecord> UnpackPathSampleRecord(std::string_view b) {
  if (b.size() != kPathSampleRecordSize) {
    return base::Fail(CorruptError(fmt::format(
        "coldv2file: invalid path sample record size {}", b.size())));
  }
  return PathSampleRecord{GetU64(b.data()), GetU64(b.data() + 8),
                          GetU32(b.data() + 16)};
}

// Loads all samples into memory, in file order. Sizes, headers and each key's span are checked
// before use, and any mismatch is an error, with no partial result.
base::Result<std::vector<PathSample>> ReadPathSamples(const std::string& dir) {
  const std::string rec_path = base::PathAppend(dir, kPathSampleFile);
  const std::string str_path = base::PathAppend(dir, kPathSampleStrFile);
  auto recs = base::ReadFile(rec_path);
  if (!recs) return base::Fail(recs.error());
  if (recs->size() < kHeaderSize) {
    return base::Fail(CorruptError(
        fmt::format("coldv2file: {} is smaller than header size", rec_path)));
  }
  const codec::Header rh = DecodeHeader(*recs);
  if (rh.magic != kPathSampleMagic || rh.version != kFormatVersion ||
      rh.record_size != kPathSampleRecordSize) {
    return base::Fail(
        CorruptError(fmt::format("coldv2file: invalid path sample header {}",
                                 codec::HeaderGoSyntax(rh))));
  }
  const uint64_t data_size = recs->size() - kHeaderSize;
  // The division comes first: multiplying a huge count could wrap round and happen to equal the
  // data size. The second test then refuses leftover bytes.
  if (rh.record_count > data_size / kPathSampleRecordSize ||
      data_size != rh.record_count * kPathSampleRecordSize) {
    return base::Fail(CorruptError(fmt::format(
        "coldv2file: path sample record data size {} does not match count {}",
        data_size, rh.record_count)));
  }
  auto keys = base::ReadFile(str_path);
  if (!keys) return base::Fail(keys.error());
  if (keys->size() < kHeaderSize) {
    return base::Fail(CorruptError(
        fmt::format("coldv2file: {} is smaller than header size", str_path)));
  }
  const codec::Header kh = DecodeHeader(*keys);
  if (kh.magic != kPathSampleStrMagic || kh.version != kFormatVersion) {
    return base::Fail(CorruptError(
        fmt::format("coldv2file: invalid path sample string header {}",
                    codec::HeaderGoSyntax(kh))));
  }
  const std::string_view key_data = std::string_view(*keys).substr(kHeaderSize);
  std::vector<PathSample> out;
  out.reserve(rh.record_count);
  for (uint64_t i = 0; i < rh.record_count; ++i) {
    const char* r = recs->data() + kHeaderSize + i * kPathSampleRecordSize;
    const uint32_t reserved = GetU32(r + 20);
    if (reserved != 0) {
      return base::Fail(CorruptError(fmt::format(
          "coldv2file: path sample reserved field is non-zero: {}", reserved)));
    }
    const uint64_t start = GetU64(r + 8);
    const uint64_t len = GetU32(r + 16);
    // `start` is tested first so that the subtraction cannot go below zero. With 10 bytes of keys,
    // start 8 and length 3 is refused because only 2 bytes are left.
    if (start > key_data.size() || len > key_data.size() - start) {
      return base::Fail(CorruptError(fmt::format(
          "coldv2file: path sample key span [{},{}) outside key data size {}",
          start, start + len, key_data.size())));
    }
    out.push_back({GetU64(r), std::string(key_data.substr(start, len))});
  }
  return out;
}

// Finds the last sample whose key is not greater than `key` and returns its item index and its
// position in the vector. With samples b, f and m at items 0, 4 and 8, both "f" and "g" give {4,
// 1}, and "a" gives {0, -1}. The samples must be in ascending order.
std::pair<uint64_t, int64_t> SearchPathSamples(
    const std::vector<PathSample>& samples, std::string_view key) {
  // Gives the first sample greater than `key`; the one wanted is just before it, if there is one.
  auto it = std::upper_bound(
      samples.begin(), samples.end(), key,
      [](std::string_view k, const PathSample& s) { return k < s.key; });
  if (it == samples.begin()) return {0, -1};
  --it;
  return {it->item_index, static_cast<int64_t>(it - samples.begin())};
}

// ---- reader ----

PrimaryReader::~PrimaryReader() = default;

// Checks the headers of the item and name files and keeps the path samples in memory; items and
// names are read on demand.
base::Result<std::unique_ptr<PrimaryReader>> PrimaryReader::Open(
    const std::string& dir) {
  std::unique_ptr<PrimaryReader> r(new PrimaryReader());
  codec::Header ih;
  auto item = OpenValidated(base::PathAppend(dir, kItemFile), kItemMagic,
                            kItemRecordSize, &ih);
  if (!item) return base::Fail(item.error());
  r->item_file_ = std::move(*item);
  r->count_ = ih.record_count;
  auto name =
      OpenValidated(base::PathAppend(dir, kNameFile), kNameMagic, 0, nullptr);
  if (!name) {
    // Close uses both file pointers and the name file's is still null, so the item file is closed
    // by itself.
    base::IgnoreError(r->item_file_->Close());
    return base::Fail(name.error());
  }
  r->name_file_ = std::move(*name);
  auto size = r->name_file_->Size();
  if (!size) {
    base::IgnoreError(r->Close());
    return base::Fail(size.error());
  }
  r->name_blocks_ = NameBlockCache(r->name_file_.get(), *size, 16);
  auto samples = ReadPathSamples(dir);
  if (!samples) {
    base::IgnoreError(r->Close());
    return base::Fail(samples.error());
  }
  r->samples_ = std::move(*samples);
  return r;
}

// Takes the name lock, so it waits for a path or name being read. ReadItem uses neither this lock
// nor `closed_`. Both files are closed even if the first fails, whose error then wins; a further
// call returns success.
base::Error PrimaryReader::Close() {
  std::lock_guard<std::mutex> lock(name_mu_);
  if (closed_) return {};
  closed_ = true;
  name_blocks_.Clear();
  base::Error e1 = item_file_->Close();
  base::Error e2 = name_file_->Close();
  return e1 ? e1 : e2;
}

// Records have a fixed size, so the position follows from the index and one read at an offset is
// enough, without a lock.
base::Result<ItemRecord> PrimaryReader::ReadItem(uint64_t index) const {
  if (index >= count_) {
    return base::Fail(InvalidError(fmt::format(
        "coldv2file: item index {} out of bounds {}", index, count_)));
  }
  char b[kItemRecordSize];
  if (base::Error e = item_file_->ReadAt(
          b, sizeof b, kHeaderSize + index * uint64_t{kItemRecordSize})) {
    return base::Fail(e);
  }
  return DecodeItemRecord(b);
}

namespace {

// Free name-block buffers, at most 64 (1 MiB); never destroyed, so a cache
// may return its buffers during static destruction.
class BlockPool {
 public:
  // Hands out the buffer returned last, or a new one with its bytes unset; the lock is not held
  // while allocating.
  std::unique_ptr<char[]> Get() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (!free_.empty()) {
        std::unique_ptr<char[]> b = std::move(free_.back());
        free_.pop_back();
        return b;
      }
    }
    return std::make_unique_for_overwrite<char[]>(kNameBlockSize);
  }
  // Ignores null, and frees the buffer when the pool is full.
  void Put(std::unique_ptr<char[]> b) {
    if (!b) return;
    std::lock_guard<std::mutex> lock(mu_);
    if (free_.size() < 64) free_.push_back(std::move(b));
  }

 private:
  std::mutex mu_;
  std::vector<std::unique_ptr<char[]>> free_;
};

BlockPool& Pool() {
  static BlockPool* pool = new BlockPool;
  return *pool;
}

}  // namespace

// Copies into a temporary and moves that in, which leaves to the copy constructor what a copy
// takes along.
NameBlockCache& NameBlockCache::operator=(const NameBlockCache& other) {
  if (this != &other) *this = NameBlockCache(other);
  return *this;
}

// Returns the bytes from `offset` to the end of its block, at least one and often fewer than the
// caller needs, so a longer read has to ask again at the next position. The view points into a
// cache slot and lasts only until a later call refills that slot or Clear gives it up.
base::Result<std::string_view> NameBlockCache::Bytes(uint64_t offset) {
  if (offset >= size_) {
    return base::Fail(file_ != nullptr ? TruncatedRead(file_->path())
                                       : base::kEOF);
  }
  // The mask needs a power-of-two block size. With blocks of 16384 bytes, offset 20000 lies in the
  // block at 16384, and the view starts 3616 bytes into it.
  const uint64_t start = offset & ~(kNameBlockSize - 1);
  const auto key = static_cast<int64_t>(start);
  // Most lookups stay in the block of the one before (the bytes of one
  // record, the records of one directory).
  if (last_ >= blocks_.size() || blocks_[last_].offset != key) {
    if (blocks_.empty()) blocks_.resize(1);
    size_t victim = 0;
    bool found = false;
    for (size_t i = 0; i < blocks_.size(); ++i) {
      if (blocks_[i].offset == key) {
        victim = i;
        found = true;
        break;
      }
      // Without a hit, the slot used longest ago is replaced; cleared slots and those of a failed
      // read have 0 here and go first.
      if (blocks_[i].used < blocks_[victim].used) victim = i;
    }
    Block& slot = blocks_[victim];
    if (!found) {
      // Marked empty before the read, so that a failure cannot leave the old block's offset on
      // bytes that were partly overwritten.
      slot.offset = -1;
      if (!slot.bytes) slot.bytes = Pool().Get();
      // The file's last block may be short.
      const uint64_t n = std::min(kNameBlockSize, size_ - start);
      ++reads_;
      if (base::Error e = file_->ReadAt(slot.bytes.get(), n, start)) {
        slot.used = 0;
        return base::Fail(e);
      }
      slot.length = n;
      slot.offset = key;
    }
    slot.used = ++tick_;
    last_ = victim;
  }
  const Block& b = blocks_[last_];
  return std::string_view(b.bytes.get(), b.length).substr(offset - start);
}

// Gives the buffers back to the pool. An offset of -1 matches no block, so the next lookup reads
// from the file again.
void NameBlockCache::Clear() {
  for (Block& b : blocks_) {
    b.offset = -1;
    b.used = 0;
    b.length = 0;
    Pool().Put(std::move(b.bytes));
  }
  last_ = 0;
}

// Decodes the record at `offset` into `name` and the two raw numbers. The parent is still the
// stored form, offset plus one with 0 for the top level, and the name is not checked;
// ReadNameLocked does both.
base::Result<RawNameRecord> DecodeNameRecordAt(NameBlockCache& names,
                                               uint64_t offset,
                                               std::string* name) {
  if (offset < kHeaderSize || offset >= names.size()) {
    return base::Fail(CorruptError(
        fmt::format("coldv2file: name offset {} out of bounds", offset)));
  }
  // Most records lie whole in the block of their first byte: their varints
  // and name are read from its bytes in one go. A record that runs into the
  // next block, or one that is malformed, takes the careful way below, which
  // tells what is wrong with it.
  if (auto span = names.Bytes(offset); span) {
    const std::string_view s = *span;
    size_t i = 0;
    uint64_t fields[2] = {0, 0};
    bool whole = true;
    for (uint64_t& v : fields) {
      int shift = 0;
      while (true) {
        // Nine bytes at most, shifts 0 to 56, give 63 bits and cannot overflow. A tenth byte is
        // left to the careful way.
        if (i >= s.size() || shift > 56) {
          whole = false;
          break;
        }
        const uint8_t c = static_cast<uint8_t>(s[i++]);
        v |= uint64_t{c & 0x7fu} << shift;
        if (c < 0x80) break;
        shift += 7;
      }
      if (!whole) break;
    }
    if (whole) {
      // No NUL in this block means that the name runs on into the next one or has no end; both are
      // settled below.
      const size_t zero = s.find('\0', i);
      if (zero != std::string_view::npos) {
        name->assign(s.substr(i, zero - i));
        return RawNameRecord{fields[0], fields[1]};
      }
    }
  }
  // Starts again from the record's first byte; nothing decoded above is kept.
  uint64_t pos = offset;
  // Fetches the bytes one at a time through the cache, as a varint may cross a block boundary.
  // Seven bits come from each byte, lowest first: AC 02 is 44 + 2 * 128 = 300.
  auto varint = [&](const char* label) -> base::Result<uint64_t> {
    uint64_t v = 0;
    for (int i = 0; i < 10; ++i) {
      auto b = names.Bytes(pos);
      if (!b) {
        return base::Fail(
            base::WithCause(fmt::format("coldv2file: incomplete {} varint: {}",
                                        label, b.error().Message()),
                            b.error()));
      }
      const uint8_t c = static_cast<uint8_t>((*b)[0]);
      ++pos;
      // Nine bytes have filled 63 bits, so the tenth may add only the top one.
      if (i == 9 && c > 1) break;
      v |= uint64_t{c & 0x7fu} << (7 * i);
      if (c < 0x80) return v;
    }
    return base::Fail(CorruptError(
        fmt::format("coldv2file: {} varint overflows uint64", label)));
  };
  auto parent = varint("parent offset");
  if (!parent) return base::Fail(parent.error());
  auto item = varint("item index");
  if (!item) return base::Fail(item.error());
  // Cleared because the parts are appended, and the string may hold an earlier name.
  name->clear();
  while (true) {
    // The file ended before a NUL was found.
    if (pos >= names.size()) {
      return base::Fail(CorruptError(fmt::format(
          "coldv2file: missing name terminator at offset {}", offset)));
    }
    auto b = names.Bytes(pos);
    if (!b) return base::Fail(b.error());
    const size_t zero = b->find('\0');
    const std::string_view part =
        zero == std::string_view::npos ? *b : b->substr(0, zero);
    name->append(part);
    pos += part.size();
    if (zero != std::string_view::npos) break;
  }
  return RawNameRecord{*parent, *item};
}

// A lookup changes the block cache even though the method is const, hence the lock.
base::Result<NameRecord> PrimaryReader::ReadName(uint64_t offset) const {
  std::lock_guard<std::mutex> lock(name_mu_);
  return ReadNameLocked(offset);
}

// The caller must hold `name_mu_`. Adds to the raw decoding the checks the writer makes on a name,
// so a damaged record cannot put a slash or ".." into a path.
base::Result<NameRecord> PrimaryReader::ReadNameLocked(uint64_t offset) const {
  if (closed_) {
    return base::Fail(
        base::NewPathError("read", name_file_->path(), base::kErrFileClosed));
  }
  NameRecord rec;
  auto raw = DecodeNameRecordAt(name_blocks_, offset, &rec.name);
  if (!raw) return base::Fail(raw.error());
  if (rec.name.find('/') != std::string::npos) {
    return base::Fail(
        CorruptError("coldv2file: name must be a single path component"));
  }
  if (!IsStorableName(rec.name)) {
    return base::Fail(CorruptError(
        fmt::format("coldv2file: corrupt name record at offset {}: invalid "
                    "name {}",
                    offset, base::Quote(rec.name))));
  }
  // The field is the offset plus one, so 2^63 is still allowed: it stands for the largest int64.
  if (raw->parent > (uint64_t{1} << 63)) {
    return base::Fail(
        CorruptError("coldv2file: parent offset overflows int64"));
  }
  rec.parent_offset = static_cast<int64_t>(raw->parent - 1);
  // Zero marks a top-level name; subtracting one from it wraps round, so -1 is set outright.
  if (raw->parent == 0) rec.parent_offset = -1;
  rec.item_index = raw->item_index;
  return rec;
}

// Rebuilds an item's full path from its name record and those of its parents. `item_out` may be
// null; otherwise it receives the item record, even if reading the names then fails.
base::Result<pathorder::Entry> PrimaryReader::ReadPath(
    uint64_t index, ItemRecord* item_out) const {
  auto item = ReadItem(index);
  if (!item) return base::Fail(item.error());
  if (item_out != nullptr) *item_out = *item;
  // Held for the whole chain, which is why the loop calls ReadNameLocked: ReadName would take the
  // same mutex again.
  std::lock_guard<std::mutex> lock(name_mu_);
  std::vector<std::string> names;
  uint64_t offset = item->name_offset;
  while (true) {
    // A sound chain has no more names than there are items, so a longer one must run in a circle.
    if (names.size() > count_ + 1) {
      return base::Fail(CorruptError(
          fmt::format("coldv2file: parent chain cycle at item {}", index)));
    }
    auto rec = ReadNameLocked(offset);
    if (!rec) return base::Fail(rec.error());
    names.push_back(std::move(rec->name));
    if (rec->parent_offset < 0) break;
    offset = static_cast<uint64_t>(rec->parent_offset);
  }
  std::string path;
  // The names were gathered from the leaf upwards: c, b, a becomes "a/b/c".
  for (auto it = names.rbegin(); it != names.rend(); ++it) {
    if (!path.empty()) path.push_back('/');
    path.append(*it);
  }
  return pathorder::Entry{pathorder::NormalizeWalkedPath(path, item->kind),
                          item->kind};
}

// Returns the item's index and true, or the place where it would belong and false. With stored
// keys b, d and f, "d" gives {1, true} and "c" gives {1, false}. An empty path gives the item
// count and false.
base::Result<std::pair<uint64_t, bool>> PrimaryReader::Find(
    std::string_view path_in, Kind kind) const {
  const std::string path = pathorder::NormalizeWalkedPath(path_in, kind);
  if (path.empty()) return std::pair<uint64_t, bool>{count_, false};
  const std::string key = pathorder::SortableKey(path, kind);
  // The sample's item is not after the one wanted, so the scan cannot start too late. The minimum
  // guards against a sample that points past the last item.
  uint64_t i = std::min(SearchPathSamples(samples_, key).first, count_);
  std::string k;
  for (; i < count_; ++i) {
    auto e = ReadPath(i);
    if (!e) return base::Fail(e.error());
    pathorder::SortableKeyInto(&k, e->path, e->kind);
    if (k == key) return std::pair<uint64_t, bool>{i, true};
    // Keys ascend, so the first greater one proves the path absent.
    if (k > key) break;
  }
  return std::pair<uint64_t, bool>{i, false};
}

// Returns the half-open index range of the items below a directory, found by reading each path
// from the nearest sample to the end of the subtree. Of 10 items with matches at 3 to 6 the result
// is {3, 7}. An empty directory path means all items, and no match gives the count twice.
base::Result<std::pair<uint64_t, uint64_t>> PrimaryReader::SubtreeRange(
    std::string_view dir_in) const {
  const std::string dir = pathorder::NormalizeWalkedPath(dir_in);
  if (dir.empty()) return std::pair<uint64_t, uint64_t>{0, count_};
  const std::string prefix = pathorder::DescendantsPrefix(dir);
  uint64_t i = std::min(SearchPathSamples(samples_, prefix).first, count_);
  std::string k;
  // The item count doubles as "no match yet".
  uint64_t start = count_;
  for (; i < count_; ++i) {
    auto e = ReadPath(i);
    if (!e) return base::Fail(e.error());
    pathorder::SortableKeyInto(&k, e->path, e->kind);
    const bool in = k.starts_with(prefix);
    // Before the first match, a key greater than the prefix that does not begin with it shows that
    // there are no descendants.
    if (start == count_) {
      if (in)
        start = i;
      else if (k > prefix)
        break;
    } else if (!in) {
      return std::pair<uint64_t, uint64_t>{start, i};
    }
  }
  // Reached with a start set only when the subtree runs to the last item, where `i` equals the
  // count.
  return std::pair<uint64_t, uint64_t>{start, start == count_ ? count_ : i};
}

// Turns a cursor into the key after which a listing goes on, or none for an empty cursor. A
// trailing slash names a directory; otherwise a stored file is preferred to a stored directory of
// the same path.
base::Result<std::optional<std::string>> PrimaryReader::AfterPathKey(
    std::string_view cursor) const {
  // The cursor is an exact stored path: " b" and "b " are not "b".
  const std::string path = pathorder::NormalizeWalkedPath(cursor);
  // Must come before cursor.back(), which is undefined on an empty string.
  if (path.empty()) return std::optional<std::string>{};
  if (cursor.back() == '/') {
    return std::optional<std::string>{
        pathorder::SortableKey(path, pathorder::kKindDir)};
  }
  for (Kind kind : {pathorder::kKindFile, pathorder::kKindDir}) {
    auto f = Find(path, kind);
    if (!f) return base::Fail(f.error());
    if (f->second) {
      return std::optional<std::string>{pathorder::SortableKey(path, kind)};
    }
  }
  // Not stored under either kind: the key of a file of that name still marks a place in the order,
  // so the listing can go on from there.
  return std::optional<std::string>{
      pathorder::SortableKey(path, pathorder::kKindFile)};
}

namespace {

// Lists direct children by walking an index range one item per call. It keeps a reference to the
// reader, which must therefore outlive it and stay open.
class PrimaryListDirSource final : public DirEntrySource {
 public:
  PrimaryListDirSource(const PrimaryReader& r, std::string dir, uint64_t next,
                       uint64_t end, std::optional<std::string> after,
                       int limit)
      : reader_(r),
        dir_(std::move(dir)),
        next_(next),
        end_(end),
        after_(std::move(after)),
        limit_(limit) {}

  base::Error Close() override {
    closed_ = true;
    return {};
  }

  base::Result<bool> Next(DirEntry* out) override {
    // A limit of 0 or less means no limit. Only entries handed out count, not those skipped by the
    // cursor.
    if (closed_ || (limit_ > 0 && emitted_ >= limit_)) return false;
    while (next_ < end_) {
      // Advanced before the read, so a call after a failed one goes on with the following item.
      const uint64_t i = next_++;
      auto e = reader_.ReadPath(i);
      if (!e) return base::Fail(e.error());
      if (!pathorder::IsDirectChild(e->path, e->kind, dir_)) {
        // A directory's children come first in its subtree range; the
        // first deeper item ends them.
        next_ = end_;
        break;
      }
      if (after_) {
        pathorder::SortableKeyInto(&key_, e->path, e->kind);
        // An equal key is the cursor's own entry, which was delivered before.
        if (key_ <= *after_) continue;
      }
      auto item = reader_.ReadItem(i);
      if (!item) return base::Fail(item.error());
      out->index = i;
      out->entry = std::move(*e);
      out->item = *item;
      ++emitted_;
      return true;
    }
    return false;
  }

 private:
  const PrimaryReader& reader_;
  std::string dir_;
  uint64_t next_;
  uint64_t end_;
  std::optional<std::string> after_;
  int limit_;
  int emitted_ = 0;
  bool closed_ = false;
  std::string key_;
};

}  // namespace

// The subtree's range is worked out here, before the first entry is asked for, so opening a large
// directory takes longer than a single Next. The entry's kind plays no part.
base::Result<std::unique_ptr<DirEntrySource>> PrimaryReader::ListDirSource(
    const pathorder::Entry& dir_entry, const ListDirOptions& options) const {
  std::string dir = pathorder::NormalizeWalkedPath(dir_entry.path);
  auto range = SubtreeRange(dir);
  if (!range) return base::Fail(range.error());
  auto after = AfterPathKey(options.after_path);
  if (!after) return base::Fail(after.error());
  return std::unique_ptr<DirEntrySource>(new PrimaryListDirSource(
      *this, std::move(dir), range->first, range->second, std::move(*after),
      options.limit));
}

// Goes through the items in index order without touching their names, and returns false after the
// last.
base::Result<bool> PrimaryItemIterator::Next(uint64_t* index, ItemRecord* out) {
  const uint64_t count = reader_.Count();
  if (next_ >= count) return false;
  if (pos_ >= buf_.size()) {
    // With 3000 items the batches are 1365, 1365 and 270.
    const uint64_t n = std::min(count - next_, kIteratorBatch);
    buf_.resize(n * kItemRecordSize);
    if (base::Error e = reader_.item_file().ReadAt(
            buf_.data(), buf_.size(),
            kHeaderSize + next_ * uint64_t{kItemRecordSize})) {
      // An emptied buffer makes the next call read again instead of decoding bytes that never
      // arrived.
      buf_.clear();
      return base::Fail(e);
    }
    pos_ = 0;
  }
  auto rec = DecodeItemRecord(buf_.data() + pos_);
  // Neither position has moved, so another call meets the same record and fails again.
  if (!rec) return base::Fail(rec.error());
  *out = *rec;
  *index = next_++;
  // Moves in step with `next_`: the batch read above starts at `next_`, so the two must agree
  // whenever the buffer runs out.
  pos_ += kItemRecordSize;
  return true;
}

}  // namespace zodoriduvi::coldv2file
