// Bottom-up construction of one bucket's table pages, for rows that arrive
// in strictly increasing key order (internal to this package).
//
// A bucket's table is a WITHOUT ROWID table, which SQLite keeps as an index
// b-tree whose entries are the records (k, v). Filled through SQLite one row
// at a time, such a table costs a descent, a cell insert and the page
// splits' bookkeeping per row, and leaves every page with the slack of its
// last split. Rows that are already sorted can instead be laid out directly:
// each leaf is filled to the last byte, the row that does not fit becomes
// the divider in the level above, and so on up, exactly as the documented
// file format defines pages, cells, records and overflow chains.
#ifndef TESSARINE_INTERNAL_BUCKETSTORE_TREELOAD_H_
#define TESSARINE_INTERNAL_BUCKETSTORE_TREELOAD_H_

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace internal::bucketstore {

// Page kinds of an index b-tree, the first byte of its page header.
inline constexpr uint8_t kIndexInterior = 0x02;
inline constexpr uint8_t kIndexLeaf = 0x0a;

// The format's 4-byte numbers (page numbers, header fields): big-endian.
inline uint32_t Get32(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) |
         (uint32_t{p[2]} << 8) | p[3];
}
inline void Put32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}

// The format's varint at p, for values below 2^56 (record sizes, serial
// types and row ids here are far smaller): 7 bits a byte, most significant
// first. Gives its length, at most 8.
inline uint32_t PutVarint(uint8_t* p, uint64_t v) {
  uint8_t tmp[9];
  uint32_t n = 0;
  do {
    tmp[n++] = static_cast<uint8_t>(v & 0x7f);
    v >>= 7;
  } while (v != 0);
  for (uint32_t i = 0; i < n; ++i) {
    p[i] = tmp[n - 1 - i] | (i + 1 < n ? 0x80 : 0);
  }
  return n;
}

// Writes `n` bytes at `off`, whole (a short write goes on, EINTR retried).
base::Error PWriteAll(int fd, const void* data, size_t n, off_t off);

// The byte offset whose page the format keeps out of every b-tree (2^30).
// Tests move it, together with SQLite's own (its test control), to cross it
// with small files; nothing else changes it.
uint64_t LockByteOffset();
void SetLockByteOffsetForTest(uint64_t offset);

class TreeBuilder {
 public:
  // Pages go to `fd` at their page number's offset; new pages are numbered
  // from `next_page` on (the one page that the format reserves for locks,
  // at byte offset 2^30, is skipped), and the top page is written into the
  // existing page `root`. `on_write`, when set, is told every write.
  TreeBuilder(int fd, uint32_t page_size, uint32_t usable, uint32_t next_page,
              uint32_t root, const std::function<void(uint64_t)>* on_write);
  ~TreeBuilder();
  TreeBuilder(const TreeBuilder&) = delete;
  TreeBuilder& operator=(const TreeBuilder&) = delete;

  // Adds one row; its key must be above the previous row's key (unsigned
  // byte order, then length).
  base::Error Add(std::string_view key, std::string_view value);
  // Writes every page still held and the root. Nothing may be added after.
  base::Error Finish();
  // The highest page number used so far (the file's new page count).
  uint32_t last_page() const { return next_page_ - 1; }
  // The pages beside the root that a builder numbers for `rows` rows of
  // one key size and one value size, each at most 57 bytes (a small row,
  // kept whole on its leaf), not counting a lock page skipped: so a range
  // of pages can be set aside for a table before its rows are laid out.
  // Nothing for rows that are not small.
  static std::optional<uint64_t> PagesFor(uint64_t rows, uint32_t key_bytes,
                                          uint32_t value_bytes,
                                          uint32_t usable);
  // Scratch numbering, for pages that are copied into a file later under
  // other numbers: no page is skipped for the lock byte (the copy skips
  // it), and every overflow page is marked in `overflow` (by page number),
  // since only b-tree pages can be told apart by their content.
  // Scratch pages are written as they are sealed, on the caller's thread
  // (the builder of a staged bucket already runs on a thread of its own).
  void SetScratch(std::vector<bool>* overflow) {
    lock_page_ = 0;
    overflow_ = overflow;
    write_behind_ = false;
  }
  // Pages numbered by `alloc` (which skips the lock page itself) instead of
  // consecutively: a builder writing straight into a file that others
  // fill at the same time. Pages are written on the caller's thread, as
  // scratch pages are, unless `write_behind` (runs of consecutive numbers
  // are then written behind, as without an allocator); last_page() then
  // means nothing.
  void SetAllocator(std::function<uint32_t()> alloc,
                    bool write_behind = false) {
    alloc_ = std::move(alloc);
    write_behind_ = write_behind;
  }
  // Hands every b-tree page, once sealed, to `sink` (its number and
  // bytes, valid during the call) instead of writing it: a caller that
  // still rewrites rows on recent pages keeps them until it is done.
  // Overflow pages are written as before. With an allocator only.
  using PageSink =
      std::function<base::Error(uint32_t number, const uint8_t* data)>;
  void SetPageSink(PageSink sink) { sink_ = std::move(sink); }
  // A builder laying out a range planned for it refuses to write a page
  // numbered past `last` (its root aside): it fails instead of writing over
  // the pages after its range, which others may be filling.
  void SetLastPage(uint32_t last) { limit_ = last; }
  // Writes the page, or hands a copy of it to the writer thread (see
  // WriteBehind); an earlier handed-over write's failure comes back here.
  // A sink writes the pages it was handed through it, told to the meter
  // as the builder's own.
  base::Error WritePage(uint32_t number, const uint8_t* data);

 private:
  struct Page {
    std::vector<uint8_t> buf;
    bool leaf = true;
    uint32_t content = 0;         // start of the cell content area
    std::vector<uint32_t> sizes;  // each cell's size, in key order
    uint32_t right = 0;           // right-most child (interior pages)
    uint32_t number = 0;
    bool pending = false;  // closed, numbered, not yet written
    uint32_t Header() const { return leaf ? 8 : 12; }
    uint32_t Cells() const { return static_cast<uint32_t>(sizes.size()); }
    uint32_t Free() const { return content - Header() - 2 * Cells(); }
    void Push(const uint8_t* cell, uint32_t n);
    std::string PopLast();
  };
  // The page being filled at one level and the one closed before it (kept
  // unwritten while the open page is empty, so that the right edge can
  // still be rebalanced at Finish).
  struct Level {
    Page open;
    Page closed;
  };

  class WriteBehind;

  uint32_t Alloc();
  base::Error Seal(Page* p, uint32_t number);
  base::Error FlushClosed(size_t level);
  base::Error Close(size_t level);
  base::Error PushUp(size_t level, uint32_t child, const uint8_t* cell,
                     uint32_t n);
  void ResetPage(Page* p, bool leaf);
  Level& At(size_t level);
  // Encodes the row's leaf cell into cell_ (after 4 bytes kept for a child
  // pointer), writing its overflow pages; gives the cell's size.
  base::Result<uint32_t> BuildCell(std::string_view key,
                                   std::string_view value);

  int fd_;
  uint32_t page_size_;
  uint32_t usable_;
  uint32_t next_page_;
  uint32_t root_;
  uint32_t limit_ = UINT32_MAX;  // see SetLastPage
  uint32_t lock_page_;
  uint32_t max_local_;
  uint32_t min_local_;
  uint32_t max_cell_;  // largest interior cell
  const std::function<void(uint64_t)>* on_write_;
  std::vector<bool>* overflow_ = nullptr;
  std::function<uint32_t()> alloc_;
  PageSink sink_;
  std::vector<Level> levels_;
  std::vector<uint8_t> cell_;
  std::vector<uint8_t> spill_;  // one overflow page
  // The previous row's key: a copy, or (for a small row laid out on the
  // open leaf, to save the copy per row) where the leaf holds it.
  std::string last_key_;
  const char* last_at_ = nullptr;
  size_t last_size_ = 0;
  bool write_behind_ = true;
  std::unique_ptr<WriteBehind> behind_;
  bool any_ = false;
  bool finished_ = false;
  base::Error failed_;
};

// Reads the rows of index b-trees of a file in key order straight from
// their pages, for long forward reads: no statement step and no copy per
// row (a row that lies whole on its page is handed over as views into the
// page). Nothing may write the file meanwhile.
class TreeReader {
 public:
  using RowFn =
      std::function<base::Error(std::string_view key, std::string_view value)>;
  // `pages`: the file's page count; a page number beyond it is corrupt.
  // `first`: the lowest page a tree may use (2 in a database file, whose
  // page 1 is its header; 1 in a scratch file of pages).
  TreeReader(int fd, uint32_t page_size, uint32_t usable, uint32_t pages,
             uint32_t first = 2);
  // Hands every row of the tree whose top page is `root` to fn, in key
  // order; fn's first failure ends the walk and is given back. With
  // `from`, only the rows from the first key not below it: the walk goes
  // down to it through the interior pages, without the pages left of it.
  base::Error Walk(uint32_t root, const RowFn& fn, std::string_view from = {});

 private:
  // One page of the walk's path from the top: its bytes, and the next of
  // its cells to visit.
  struct Frame {
    std::vector<uint8_t> buf;
    uint32_t next = 0;
    uint32_t cells = 0;
    bool leaf = false;
  };
  base::Error Read(uint32_t page, Frame* f);
  // Hands over the row of the cell at `cell` (its payload size first).
  base::Error Row(const uint8_t* page, const uint8_t* cell, const RowFn& fn);

  int fd_;
  uint32_t page_size_;
  uint32_t usable_;
  uint32_t pages_;
  uint32_t first_;
  uint32_t max_local_;
  uint32_t min_local_;
  std::vector<Frame> frames_;
  std::vector<uint8_t> spill_;
  std::string payload_;  // a row that spills to overflow pages, whole
};

}  // namespace internal::bucketstore

#endif  // TESSARINE_INTERNAL_BUCKETSTORE_TREELOAD_H_
