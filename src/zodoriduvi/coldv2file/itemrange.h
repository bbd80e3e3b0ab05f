// What every name-search source shares: the item ranges that a directory
// scope and a resume point cut out of the item list, the scope test, the
// stem block search, the batched stem reader, and the ordered scan, the
// plan that always works.
//
// Items are stored in path order, so a directory's subtree and the items
// after a resume key are contiguous stretches of item indexes; the scan
// skips whole stem blocks outside them and, with a name filter, groups of
// 64 records that cannot hold the token. Results come in item order.
#ifndef TESSARINE_ZODORIDUVI_COLDV2FILE_ITEMRANGE_H_
#define TESSARINE_ZODORIDUVI_COLDV2FILE_ITEMRANGE_H_

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/regex.h"
#include "zodoriduvi/coldv2file/namefilter.h"
#include "zodoriduvi/coldv2file/namematch.h"
#include "zodoriduvi/coldv2file/primary.h"
#include "zodoriduvi/coldv2file/sname.h"

namespace zodoriduvi::coldv2file {

inline constexpr uint64_t kItemBatchRecords = 4096;

// text.find(token, from), faster for tokens whose bytes are common.
size_t FindToken(std::string_view text, std::string_view token, size_t from);

struct RecordRange {
  uint64_t start = 0;
  uint64_t end = 0;
  bool operator==(const RecordRange&) const = default;
};

// The scope of a name-search source.
struct NameSearchBounds {
  pathorder::Entry dir;   // path "" for no scope
  std::string after_key;  // empty: no resume point
  std::optional<std::vector<RecordRange>> ranges;
  size_t range_index = 0;
  bool range_enabled = false;

  // The item lies in the directory scope and after the resume key.
  bool MatchesPath(std::string_view path, pathorder::Kind kind) const;
  // The ordered scan's range test of a record number; advances range_index.
  bool InRange(uint64_t r);
};

// The name blocks each query keeps: 512 KiB at most, allocated as used; a
// broad query's matches spread over many directories, whose records lie in
// blocks far apart.
inline constexpr size_t kQueryNameBlocks = 32;
// Item blocks a query keeps: a broad query reads the records of its matches
// in rising order, so a few blocks serve thousands of matches.
inline constexpr size_t kQueryItemBlocks = 8;

// Reads item paths for one query. Keeps name blocks of its own, so queries
// running side by side never wait for each other.
// Without a names file of its own it reads through the primary reader.
class QueryPaths {
 public:
  // `item_paths`, when set, is the index's compact path records
  // (kItemPathFile), checked against item.bin.
  QueryPaths(const PrimaryReader& primary, const InputFile* names,
             uint64_t names_size, size_t name_blocks = kQueryNameBlocks,
             size_t item_blocks = kQueryItemBlocks,
             const InputFile* item_paths = nullptr)
      : primary_(primary),
        names_file_(names),
        item_paths_file_(item_paths),
        name_slots_(name_blocks),
        blocks_(names, names_size, name_blocks),
        item_blocks_(item_blocks) {}
  explicit QueryPaths(const PrimaryReader& primary)
      : QueryPaths(primary, nullptr, 0) {}
  // The item's path and kind; its record too when `item` is set, from the
  // same read.
  base::Result<pathorder::Entry> Read(uint64_t index,
                                      ItemRecord* item = nullptr);
  // With `on`, for a caller that needs paths and kinds alone: when the
  // index has the compact path records, Read takes paths from them also
  // when `item` is set, and the record it gives back holds the name offset
  // and kind only (size, time, mode and flags 0). (A Read without `item`
  // takes them from there anyway.)
  void set_paths_only(bool on) { paths_only_ = on; }
  // The index's directory names and parent references (kDirNameFile and
  // kItemParentFile, checked against item.bin), for ReadMatch.
  void set_parent_files(const InputFile* dir_names, uint64_t dir_names_size,
                        const InputFile* parents) {
    dir_names_file_ = dir_names;
    dirs_ = NameBlockCache(dir_names, dir_names_size, name_slots_);
    parents_file_ = parents;
  }
  // The path and kind of item `index`, a name query's match whose
  // lower-cased name parts `stem` and `extension` are in hand. A reader for
  // paths alone, when the index has the parent references, builds the path
  // from the directory records in dir.name.bin and the parts (the name's
  // own record there when the parts do not spell it), and gives back a
  // record holding the kind alone; otherwise as Read.
  base::Result<pathorder::Entry> ReadMatch(uint64_t index,
                                           std::string_view stem,
                                           std::string_view extension,
                                           ItemRecord* item = nullptr);
  // A reader of the same files with empty blocks of its own, at most
  // `name_blocks` and `item_blocks` of them.
  QueryPaths Fresh(size_t name_blocks, size_t item_blocks) const {
    QueryPaths p(primary_, names_file_, blocks_.size(), name_blocks,
                 item_blocks, item_paths_file_);
    p.paths_only_ = paths_only_;
    p.set_parent_files(dir_names_file_, dirs_.size(), parents_file_);
    return p;
  }
  // Hands the block buffers back to the process-wide pool (the reader
  // reads again on its next use).
  void Release() {
    blocks_.Clear();
    items_.Clear();
    paths_.Clear();
    dirs_.Clear();
    parents_.Clear();
  }
  // Name block reads so far (for tests and benchmarks).
  uint64_t block_reads() const { return blocks_.reads(); }
  // Item block reads so far, of item.bin or the compact path records (for
  // tests and benchmarks).
  uint64_t item_block_reads() const { return items_.reads() + paths_.reads(); }
  // Block reads of dir.name.bin and item.parent.bin so far (for tests and
  // benchmarks).
  uint64_t parent_block_reads() const {
    return dirs_.reads() + parents_.reads();
  }

 private:
  // The item's record through the item blocks; records the blocks cannot
  // serve (past the end of the file as it was first seen, or after a failed
  // block read) are read alone, so errors are the reader's own.
  base::Result<ItemRecord> ReadItem(uint64_t index);
  // The item's name offset and kind from the compact path records, the
  // rest of its record 0; a record they cannot serve is read alone from
  // item.bin.
  // The four-byte record `index` of a compact per-item file (the path or
  // the parent records), its cache set up on the first read; nullopt when
  // the file cannot give it (the caller then reads item.bin).
  std::optional<uint32_t> ReadWordRecord(const InputFile* file,
                                         NameBlockCache* cache, bool* ready,
                                         uint64_t index);
  base::Result<ItemRecord> ReadPathRecord(uint64_t index);

  const PrimaryReader& primary_;
  const InputFile* names_file_;
  const InputFile* item_paths_file_;
  const InputFile* dir_names_file_ = nullptr;
  const InputFile* parents_file_ = nullptr;
  size_t name_slots_;
  NameBlockCache blocks_;
  NameBlockCache items_;    // set up on the first read
  NameBlockCache paths_;    // the compact path records; likewise
  NameBlockCache dirs_;     // dir.name.bin
  NameBlockCache parents_;  // item.parent.bin, set up on the first read
  bool parents_ready_ = false;
  size_t item_blocks_;
  bool items_ready_ = false;
  bool paths_ready_ = false;
  bool paths_only_ = false;
  std::vector<std::string> names_;
  std::vector<uint64_t> refs_;  // names_[i]'s record offset + 1 (i >= 1)
  // The directories of the last item read below the top, from the top
  // down: the parent field that names each (its name record's offset + 1),
  // the length of chain_path_ up to and with its name, and the deepest
  // one's path. Items read in path order share most of these, so each
  // directory's chain is decoded once for all the items below it.
  std::vector<uint64_t> chain_refs_;
  std::vector<size_t> chain_ends_;
  std::string chain_path_;
  // The same for ReadMatch's directories, by their dir.name.bin records.
  std::vector<uint64_t> dir_chain_refs_;
  std::vector<size_t> dir_chain_ends_;
  std::string dir_chain_path_;
  std::string leaf_;  // ReadMatch's name when not plain
};

// The first item whose sortable key is not less than `key` (the count when
// none).
base::Result<uint64_t> LowerBoundKey(const PrimaryReader& primary,
                                     QueryPaths& paths, std::string_view key,
                                     SearchMetrics* metrics);
// The item ranges of the query's directory scope cut at the resume key,
// sorted and merged; possibly empty.
base::Result<std::vector<RecordRange>> NameRanges(const PrimaryReader& primary,
                                                  QueryPaths& paths,
                                                  uint64_t records,
                                                  std::string_view after_key,
                                                  const SNameQuery& q);
// The items of `dir` itself (as file and as directory) and of its
// descendants, as sorted, merged ranges; the root is every item.
base::Result<std::vector<RecordRange>> SubtreeRanges(
    const PrimaryReader& primary, QueryPaths& paths, std::string_view dir,
    SearchMetrics* metrics);
// The items that are direct children of `dir` (the root: ""): in key order
// a directory's files and subdirectories come before anything deeper, so
// they are one contiguous range.
base::Result<RecordRange> DirectChildRange(const PrimaryReader& primary,
                                           QueryPaths& paths,
                                           std::string_view dir);
// The first stem block whose last record is at or after `record` (the
// block count when none).
base::Result<uint64_t> FirstBlockAfter(const SNameReader& sname,
                                       uint64_t record);

// sname.bin and sname.item.bin opened for positioned reads, and the
// compact extension ids when the index has a copy that matches the stem
// records; shared by the queries of one snapshot.
struct StemFiles {
  static base::Result<StemFiles> Open(const std::string& dir);
  base::Error Close();
  std::unique_ptr<InputFile> text;
  std::unique_ptr<InputFile> items;
  std::unique_ptr<InputFile> ext_ids;  // none: read sname.item.bin
  uint64_t text_size = 0;
  // The deflated stem text and its index (each block's text start and
  // stream offset, by text start, then the streams' end); none: read
  // sname.bin.
  std::unique_ptr<InputFile> ztext;
  std::vector<std::pair<uint64_t, uint64_t>> zindex;
  uint64_t zend = 0;
  // sname.bin mapped (never touched) to ask which of its pages the page
  // cache holds: a block whose text is there whole is read from it, with
  // nothing to inflate.
  struct Mapping {
    void* addr = nullptr;
    size_t size = 0;
    ~Mapping();
  };
  std::unique_ptr<Mapping> text_map;
  // Whether the page cache holds the bytes [offset, offset + n) of
  // sname.bin whole.
  bool TextCached(uint64_t offset, uint64_t n) const;

 private:
  static std::unique_ptr<InputFile> OpenExtIds(const std::string& dir,
                                               const InputFile& text);
  void OpenZText(const std::string& dir);
};

// Loads one block's stems and the stem item records in batches.
class BatchedNameReader {
 public:
  BatchedNameReader(const SNameReader& sname, const StemFiles& files,
                    SearchPlan plan, SearchMetrics* metrics)
      : sname_(sname),
        files_(files),
        legacy_(plan == "legacy"),
        metrics_(metrics) {}
  base::Error LoadBlock(const SNameBlockRecord& block);
  // The record r of the loaded block; `stem` views the loaded text.
  base::Error ReadRecord(uint64_t r, uint64_t* item_index,
                         std::string_view* stem, std::string_view* extension,
                         uint32_t* flags);
  void Reset();
  const SNameBlockRecord& block() const { return block_; }
  // The first record from r on, in the loaded block, whose stem contains
  // `token` or whose extension id is set in `ext_hits` (the block's end when
  // none): every record before it has neither. r must lie in the block;
  // the records past the item batch in hand are not looked at (the batch's
  // end is returned when the search gets there).
  // Nothing at or past `limit` is looked at (it is returned instead).
  base::Result<uint64_t> NextWithToken(uint64_t r, uint64_t limit,
                                       std::string_view token,
                                       const std::vector<bool>& ext_hits);

 private:
  base::Error FillItems(uint64_t r);
  // Inflates the block's text from the deflated copy into text_buf_; false
  // when there is none or it does not give the block's text.
  bool InflateText(const SNameBlockRecord& block, uint64_t size);
  const SNameReader& sname_;
  const StemFiles& files_;
  bool legacy_;  // the legacy plan reads each item record alone
  SearchMetrics* metrics_;
  SNameBlockRecord block_;
  bool loaded_ = false;
  std::string text_buf_;
  std::string z_buf_;                // a block's deflated text
  std::vector<uint32_t> stem_ends_;  // each stem's NUL in text_buf_
  std::string item_buf_;  // sname.item.bin records, or compact ext ids
  bool compact_ = false;  // item_buf_ holds compact ext ids
  // NextWithToken's last find in the loaded block: the first record from
  // where it looked whose stem holds the token (the block's end when none).
  bool token_hit_valid_ = false;
  bool token_hit_found_ = false;  // else none before token_hit_
  uint64_t token_hit_ = 0;
  uint64_t item_start_ = 0, item_end_ = 0;
};

// Calls visit(record, item index, stem, extension, flags) for every stem
// record in order; stems and item indexes must be aligned.
using NameRecordVisit = std::function<base::Error(
    uint64_t, uint64_t, std::string_view, std::string_view, uint32_t)>;
base::Error WalkNameRecords(const base::Context& ctx, const SNameReader& sname,
                            const StemFiles& files,
                            const NameRecordVisit& visit);

// How the ordered scan spreads over threads once a query reads past its
// first page: `threads` scan stretches of `chunk_blocks` stem blocks side
// by side when at least `min_records` records are left (fewer than two
// threads: one thread scans all). The default follows the machine.
struct OrderedScanParallelism {
  int threads = 0;
  uint64_t min_records = uint64_t{1} << 16;
  uint64_t chunk_blocks = 4;
};
OrderedScanParallelism DefaultOrderedScanParallelism();
OrderedScanParallelism GetOrderedScanParallelism();
// For tests and benchmarks; applies to scans opened afterwards.
void SetOrderedScanParallelism(const OrderedScanParallelism& p);

// The scans whose threads read a set of open files: whoever closes the
// files stops them all first, so no thread reads a descriptor that was
// closed or already reused for another file.
class LiveScans {
 public:
  // Registers the stop of a scan's threads; false once StopAll ran (the
  // scan then starts no thread).
  bool Add(const void* scan, std::function<void()> stop);
  // Unregisters a scan; waits while StopAll is stopping it.
  void Remove(const void* scan);
  // Stops every registered scan and refuses later ones.
  void StopAll();

 private:
  std::mutex mu_;
  std::map<const void*, std::function<void()>> stops_;
  bool stopped_ = false;
};

// The ordered scan. Its threads, if it spreads, register with `live`.
std::unique_ptr<SNameCandidateSource> NewOrderedScanSource(
    const PrimaryReader& primary, const SNameReader& sname,
    const StemFiles& files, QueryPaths paths, SNameQuery query,
    std::optional<base::Regexp> re, NameSearchBounds bounds,
    uint64_t first_block, std::unique_ptr<FilterWindow> filter,
    LiveScans* live = nullptr);

}  // namespace zodoriduvi::coldv2file

#endif  // TESSARINE_ZODORIDUVI_COLDV2FILE_ITEMRANGE_H_
