// The primary files of a cold index: item.bin (one 48-byte record per item
// in path order; an item's position is its identity everywhere), name.bin
// (each path as its last name and a link to its parent's name record) and
// the path samples (the sortable key of every 4096th item).
//
// Paths are the library-relative walked paths, exact: names are never
// trimmed (pathorder::NormalizeWalkedPath), so "notes " and "notes" are two
// items. A stored name is one real component: never empty, "." or "..", and
// never holding "/" or NUL; the writer refuses such a name and the reader
// reports it as corruption, so no index can yield a path outside its root.
#ifndef TESSARINE_ZODORIDUVI_COLDV2FILE_PRIMARY_H_
#define TESSARINE_ZODORIDUVI_COLDV2FILE_PRIMARY_H_

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/error.h"
#include "pathorder/pathorder.h"
#include "zodoriduvi/codec/codec.h"
#include "zodoriduvi/coldv2file/framing.h"

namespace zodoriduvi::coldv2file {

using pathorder::Kind;

inline constexpr uint32_t kItemRecordSize = 48;
inline constexpr uint32_t kPathSampleRecordSize = 24;
inline constexpr uint64_t kDefaultSampleStride = 4096;
inline constexpr Kind kMaxKind = 3;
// The index's own compact copy of what building an item's path needs,
// beside the fixed files and listed in no manifest: the common header
// (magic "CV2IPR", the item count, record size 4), then one u32 per item in
// item order, its name record's offset in name.bin shifted left by two with
// its kind in the low two bits. A query that prints paths alone reads it
// instead of item.bin's 48-byte records: a twelfth of the bytes. The writer
// leaves it out when a name offset does not fit 30 bits; a reader that finds
// it missing or not matching item.bin reads item.bin.
inline constexpr const char* kItemPathFile = "item.path.bin";
inline constexpr std::string_view kItemPathMagic = "CV2IPR";
inline constexpr uint32_t kItemPathRecordSize = 4;
inline constexpr uint64_t kMaxItemPathNameOffset = (uint64_t{1} << 30) - 1;
// Two more such files let a name query build a match's path from the name
// parts it has found, without the match's own name record in name.bin.
// dir.name.bin (magic "CV2DNM", its record count, record size 0) holds, in
// name.bin's format and item order, the name records of the directories
// and of the items whose names are not plain (a plain name has no
// upper-case ASCII letter and no byte past ASCII, so its lower-cased stem
// and extension spell it), each parent field naming a directory's record
// in dir.name.bin. item.parent.bin (magic "CV2IPA", the item count, record
// size 4) holds one u32 per item in item order: for a plain name its
// parent's record offset in dir.name.bin plus one (0 at the top), else its
// own record's offset plus one, shifted left by three; bit 2 set for a
// plain name; its kind in the low two bits. A broad query's matches lie
// all over name.bin, while their directories' records fit in a few pages.
// The writer leaves both out when an offset does not fit 29 bits; a reader
// that finds either missing or not matching item.bin reads name.bin.
inline constexpr const char* kDirNameFile = "dir.name.bin";
inline constexpr std::string_view kDirNameMagic = "CV2DNM";
inline constexpr const char* kItemParentFile = "item.parent.bin";
inline constexpr std::string_view kItemParentMagic = "CV2IPA";
inline constexpr uint32_t kItemParentRecordSize = 4;
inline constexpr uint64_t kMaxItemParentRef = (uint64_t{1} << 29) - 1;
inline constexpr uint32_t kItemParentPlainName = 4;

struct ItemRecord {
  uint64_t name_offset = 0;  // absolute offset of the name record
  uint64_t size = 0;
  uint64_t mod_time = 0;
  uint32_t mode = 0;
  Kind kind = 0;
  uint32_t flags = 0;
  bool operator==(const ItemRecord&) const = default;
};

using NameRecord = codec::NameRecord;

struct PathSample {
  uint64_t item_index = 0;
  std::string key;
  bool operator==(const PathSample&) const = default;
};

// One listed child.
struct DirEntry {
  uint64_t index = 0;
  pathorder::Entry entry;
  ItemRecord item;
};

struct ListDirOptions {
  std::string after_path;  // cursor (an exact path); empty: none
  int limit = 0;           // 0 or less: no limit
};

// The children of a directory, in path order. Belongs to one caller.
class DirEntrySource {
 public:
  virtual ~DirEntrySource() = default;
  virtual base::Error Close() = 0;
  // Fills *out and answers true, or answers false at the end.
  virtual base::Result<bool> Next(DirEntry* out) = 0;
};

// Lookup of strings by string_view without a copy.
struct StringHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const {
    return std::hash<std::string_view>{}(s);
  }
};
template <typename V>
using StringMap =
    std::unordered_map<std::string, V, StringHash, std::equal_to<>>;

// What the primary writer needs of the directory totals when they are
// attached: they see every item, and hold the name offsets of the
// directories still open.
class ParentTable {
 public:
  virtual ~ParentTable() = default;
  virtual base::Error Add(uint64_t index, std::string_view path, Kind kind,
                          uint64_t size) = 0;
  virtual std::optional<int64_t> NameOffset(std::string_view dir) const = 0;
  virtual void SetNameOffset(std::string_view dir, int64_t offset) = 0;
  // Directories held, the root included.
  virtual size_t Held() const = 0;
};

// True when `name` may be stored: not empty, ".", "..", and holding no "/"
// or NUL.
bool IsStorableName(std::string_view name);

// The bytes of one name record: varint(parent+1), varint(item), name, NUL.
base::Result<std::string> EncodeNameRecord(int64_t parent_offset,
                                           uint64_t item_index,
                                           std::string_view name);

// The block a NameBlockCache reads and keeps. Small, because a fresh page of
// a buffer costs a page fault, dearer than a read from the page cache: the
// records of one path sit in a few scattered blocks, and a larger block
// mostly fills pages that no record of the query is read from.
inline constexpr uint64_t kNameBlockSize = 16384;

// A few cached blocks of a name.bin, so that the records of one path cost
// no read each. Associative with least-recently-used eviction: the
// records of a path lie in blocks far apart (a parent's record was written
// long before its children's), so a cache indexed by block number alone
// would let a path's blocks evict each other. Blocks are allocated on first
// use, so a small name.bin never costs the whole capacity. Not safe for
// concurrent use: PrimaryReader keeps one under its lock, and each query
// keeps one of its own so that queries running side by side never wait for
// each other.
class NameBlockCache {
 public:
  explicit NameBlockCache(const InputFile* file = nullptr, uint64_t size = 0,
                          size_t slots = 0)
      : file_(file), size_(size), blocks_(slots) {}
  // A copy reads the same file through empty blocks of its own.
  NameBlockCache(const NameBlockCache& other)
      : NameBlockCache(other.file_, other.size_, other.blocks_.size()) {}
  NameBlockCache& operator=(const NameBlockCache& other);
  NameBlockCache(NameBlockCache&&) = default;
  NameBlockCache& operator=(NameBlockCache&&) = default;
  ~NameBlockCache() { Clear(); }
  // Bytes from `offset` to the end of its block; base::kEOF at or past the
  // end of the file.
  base::Result<std::string_view> Bytes(uint64_t offset);
  // Drops every cached block.
  void Clear();
  uint64_t size() const { return size_; }
  // Block reads so far (for tests and benchmarks).
  uint64_t reads() const { return reads_; }

 private:
  // Block buffers come from a small process-wide pool and go back to it, so
  // the queries of one command (a page each) reuse them instead of growing
  // and trimming the heap and faulting the pages in again each time.
  struct Block {
    int64_t offset = -1;
    uint64_t used = 0;  // tick of the last switch to this block
    size_t length = 0;
    std::unique_ptr<char[]> bytes;
  };
  const InputFile* file_;
  uint64_t size_;
  std::vector<Block> blocks_;
  size_t last_ = 0;  // the slot of the last lookup
  uint64_t tick_ = 0;
  uint64_t reads_ = 0;
};

// The two varints of a name record as stored.
struct RawNameRecord {
  uint64_t parent = 0;  // the parent record's offset + 1; 0 for none
  uint64_t item_index = 0;
};
// Decodes the record at `offset` and puts its name into *name (replacing
// what was there, so a caller can reuse the buffer). Checks the offset
// against the header and the file size, both varints and the terminator;
// the name itself is left unchecked for the caller to judge.
base::Result<RawNameRecord> DecodeNameRecordAt(NameBlockCache& names,
                                               uint64_t offset,
                                               std::string* name);

struct PrimaryWriterOptions {
  uint64_t sample_stride = 0;                     // 0 means 4096
  std::function<void(int)> on_parent_cache_size;  // optional observer
};

class PrimaryWriter {
 public:
  // Creates `dir` (private, parents included), item.bin and name.bin with
  // count-0 headers, positioned at byte 24.
  static base::Result<std::unique_ptr<PrimaryWriter>> Create(
      const std::string& dir, PrimaryWriterOptions options = {},
      base::Env* env = base::DefaultEnv());
  ~PrimaryWriter();

  // Appends one item; entries come in strictly increasing path order and
  // every parent directory before its entries. Returns the item index. The
  // first error sticks: every later Add and Close returns it.
  base::Result<uint64_t> Add(std::string_view path, Kind kind, uint64_t size,
                             uint64_t mod_time, uint32_t mode, uint32_t flags);
  // At the end event of a directory: forgets its name offset.
  void ReleaseDir(std::string_view path);
  // Final headers, path samples, then closes (files synced only when all
  // went well). The first error of the writer's life (an Add's included);
  // a second call returns the same.
  base::Error Close();
  // When set before Close, Close hands the path-sample files, and when all
  // went well the item and name files, over to `to` flushed but unsynced
  // instead of syncing and closing them.
  void DeferSync(UnsyncedFiles* to) { defer_sync_ = to; }

  void AttachTotals(ParentTable* totals) { totals_ = totals; }
  uint64_t count() const { return count_; }

 private:
  PrimaryWriter() = default;
  base::Result<uint64_t> AddItem(std::string_view path, Kind kind,
                                 uint64_t size, uint64_t mod_time,
                                 uint32_t mode, uint32_t flags);
  void ReportParentCache();
  // Writes the item's parent reference and, for a directory, its record in
  // dir.name.bin; clears parents_fit_ instead when a reference would not
  // fit.
  base::Error AddParentRecord(std::string_view path, int64_t parent_offset,
                              std::string_view parent, std::string_view name,
                              Kind kind, bool is_dir);

  std::unique_ptr<SequentialFile> item_file_;
  std::unique_ptr<SequentialFile> name_file_;
  // The compact path records; dropped at Close when an offset did not fit.
  std::unique_ptr<SequentialFile> path_file_;
  bool paths_fit_ = true;
  // The directory names and parent references; both dropped at Close when
  // a reference did not fit.
  std::unique_ptr<SequentialFile> dir_name_file_;
  std::unique_ptr<SequentialFile> parent_file_;
  bool parents_fit_ = true;
  uint64_t dir_name_offset_ = kHeaderSize;
  uint64_t dir_count_ = 0;  // records in dir.name.bin
  // Each open directory's record offset in dir.name.bin plus one, and the
  // last parent looked up (an item's siblings come one after another).
  StringMap<uint64_t> dir_refs_;
  int64_t last_parent_ = -2;
  uint64_t last_parent_ref_ = 0;
  std::string dir_rec_;
  base::Env* env_ = nullptr;
  UnsyncedFiles* defer_sync_ = nullptr;
  std::string dir_;
  uint64_t count_ = 0;
  uint64_t name_offset_ = kHeaderSize;
  StringMap<int64_t> parent_offsets_;
  ParentTable* totals_ = nullptr;
  std::vector<PathSample> samples_;
  uint64_t sample_stride_ = kDefaultSampleStride;
  std::function<void(int)> on_parent_cache_size_;
  std::string last_key_;
  std::string key_;
  std::string norm_;
  std::string rec_;
  bool closed_ = false;
  base::Error err_;  // the first error; sticks
};

// ---- path samples ----

// (With `defer`, the two files are handed over to it unsynced.)
base::Error WritePathSamples(const std::string& dir,
                             const std::vector<PathSample>& samples,
                             UnsyncedFiles* defer = nullptr);
base::Result<std::vector<PathSample>> ReadPathSamples(const std::string& dir);
// The last sample whose key is at most `key`: its item index and position,
// or (0, -1) when none is.
std::pair<uint64_t, int64_t> SearchPathSamples(
    const std::vector<PathSample>& samples, std::string_view key);
struct PathSampleRecord {
  uint64_t item_index = 0;
  uint64_t key_offset = 0;
  uint32_t key_length = 0;
};
base::Result<PathSampleRecord> UnpackPathSampleRecord(std::string_view b);

// ---- reader ----

class PrimaryReader {
 public:
  static base::Result<std::unique_ptr<PrimaryReader>> Open(
      const std::string& dir);
  ~PrimaryReader();
  base::Error Close();

  uint64_t Count() const { return count_; }
  base::Result<ItemRecord> ReadItem(uint64_t index) const;
  base::Result<NameRecord> ReadName(uint64_t offset) const;
  // The item's path (walked form) and kind; the item's record too when
  // `item` is set, from the same read.
  base::Result<pathorder::Entry> ReadPath(uint64_t index,
                                          ItemRecord* item = nullptr) const;
  // The item index of an exact path, and whether it was found.
  base::Result<std::pair<uint64_t, bool>> Find(std::string_view path,
                                               Kind kind) const;
  // The half-open item range of the directory's descendants.
  base::Result<std::pair<uint64_t, uint64_t>> SubtreeRange(
      std::string_view dir) const;
  // The key after which a listing resumes; nullopt for an empty cursor (or
  // the root). The cursor is exact; a trailing "/" names the directory,
  // otherwise the non-directory is taken when the index holds it.
  base::Result<std::optional<std::string>> AfterPathKey(
      std::string_view cursor) const;
  // The direct children of `dir`. The source must not outlive the reader.
  base::Result<std::unique_ptr<DirEntrySource>> ListDirSource(
      const pathorder::Entry& dir, const ListDirOptions& options) const;
  const std::vector<PathSample>& samples() const { return samples_; }
  const InputFile& item_file() const { return *item_file_; }

 private:
  PrimaryReader() = default;
  base::Result<NameRecord> ReadNameLocked(uint64_t offset) const;
  base::Result<pathorder::Entry> ReadPathLocked(uint64_t index) const;

  std::unique_ptr<InputFile> item_file_;
  std::unique_ptr<InputFile> name_file_;
  uint64_t count_ = 0;
  std::vector<PathSample> samples_;
  mutable std::mutex name_mu_;
  mutable NameBlockCache name_blocks_;  // under name_mu_
  bool closed_ = false;
};

// Reads every item in order, 1365 records per read.
class PrimaryItemIterator {
 public:
  explicit PrimaryItemIterator(const PrimaryReader& reader) : reader_(reader) {}
  // The next item and its index, or false at the end.
  base::Result<bool> Next(uint64_t* index, ItemRecord* out);

 private:
  const PrimaryReader& reader_;
  uint64_t next_ = 0;
  std::string buf_;
  size_t pos_ = 0;
};

// Opens the item file of the generation at `dir` and calls
// `fn(index, record)`, returning base::Error, for every item in order; the
// first error of the reader or of `fn` ends the pass and is returned.
template <typename Fn>
base::Error ForEachItem(const std::string& dir, Fn&& fn) {
  auto primary = PrimaryReader::Open(dir);
  if (!primary) return primary.error();
  PrimaryItemIterator it(**primary);
  uint64_t index = 0;
  ItemRecord rec;
  base::Error err;
  while (true) {
    auto more = it.Next(&index, &rec);
    if (!more) {
      err = more.error();
      break;
    }
    if (!*more) break;
    err = fn(index, rec);
    if (err) break;
  }
  // Read-only: a close error loses nothing.
  base::IgnoreError((*primary)->Close());
  return err;
}

// Decodes a 48-byte item record ("coldv2file: invalid path kind" above 3).
base::Result<ItemRecord> DecodeItemRecord(const char* b);

}  // namespace zodoriduvi::coldv2file

#endif  // TESSARINE_ZODORIDUVI_COLDV2FILE_PRIMARY_H_
