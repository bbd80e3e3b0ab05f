#include "internal/bucketstore/treeload.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "base/oserror.h"

namespace internal::bucketstore {
namespace {

// The format keeps the page holding this byte offset out of every b-tree.
std::atomic<uint64_t> lock_byte_offset{0x40000000};

constexpr base::Sentinel kErrKeyOrder{
    "bucketstore: bulk load keys out of order",
    base::Category::kInvalidArgument};

void Put16(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}

// The format's varint, for values below 2^56 (record sizes and serial
// types here are far smaller): 7 bits a byte, most significant first.
uint32_t PutVarint(uint8_t* p, uint64_t v) {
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

// The record of one row: its header (size, then the serial types of two
// BLOBs), the key, the value; read as one byte string in pieces.
struct Record {
  uint8_t head[20];
  uint32_t head_len = 0;
  std::string_view key;
  std::string_view value;

  Record(std::string_view k, std::string_view v) : key(k), value(v) {
    uint8_t types[18];
    uint32_t n = PutVarint(types, 2 * uint64_t{k.size()} + 12);
    n += PutVarint(types + n, 2 * uint64_t{v.size()} + 12);
    // The header's size counts itself: one byte, as it is below 128.
    head[0] = static_cast<uint8_t>(n + 1);
    std::memcpy(head + 1, types, n);
    head_len = n + 1;
  }
  uint64_t size() const { return head_len + key.size() + value.size(); }
  // Copies bytes [off, off + n) of the record to dst.
  void Copy(uint64_t off, uint64_t n, uint8_t* dst) const {
    auto piece = [&](const uint8_t* src, uint64_t len) {
      if (n == 0) return;
      if (off >= len) {
        off -= len;
        return;
      }
      uint64_t take = std::min(n, len - off);
      std::memcpy(dst, src + off, take);
      dst += take;
      n -= take;
      off = 0;
    };
    piece(head, head_len);
    piece(reinterpret_cast<const uint8_t*>(key.data()), key.size());
    piece(reinterpret_cast<const uint8_t*>(value.data()), value.size());
  }
};

}  // namespace

uint64_t LockByteOffset() { return lock_byte_offset.load(); }
void SetLockByteOffsetForTest(uint64_t offset) { lock_byte_offset = offset; }

void TreeBuilder::Page::Push(const uint8_t* cell, uint32_t n) {
  content -= n;
  std::memcpy(buf.data() + content, cell, n);
  Put16(buf.data() + Header() + 2 * Cells(), content);
  sizes.push_back(n);
}

// Only the cell pushed last is ever taken back; it lies at the start of the
// content area.
std::string TreeBuilder::Page::PopLast() {
  uint32_t n = sizes.back();
  std::string out(reinterpret_cast<const char*>(buf.data() + content), n);
  content += n;
  sizes.pop_back();
  return out;
}

TreeBuilder::TreeBuilder(int fd, uint32_t page_size, uint32_t usable,
                         uint32_t next_page, uint32_t root,
                         const std::function<void(uint64_t)>* on_write)
    : fd_(fd),
      page_size_(page_size),
      usable_(usable),
      next_page_(next_page),
      root_(root),
      lock_page_(static_cast<uint32_t>(LockByteOffset() / page_size + 1)),
      // The format's thresholds for index b-tree cells: a payload up to
      // max_local_ stays on the page; a longer one keeps at least
      // min_local_ bytes there and spills the rest.
      max_local_((usable - 12) * 64 / 255 - 23),
      min_local_((usable - 12) * 32 / 255 - 23),
      on_write_(on_write) {
  // A child pointer, the payload size's varint, the local part and an
  // overflow pointer.
  max_cell_ = 4 + 9 + max_local_ + 4;
  cell_.resize(max_cell_);
  spill_.resize(page_size_);
  levels_.emplace_back();
  ResetPage(&levels_[0].open, true);
  ResetPage(&levels_[0].closed, true);
}

void TreeBuilder::ResetPage(Page* p, bool leaf) {
  p->buf.resize(page_size_);
  p->leaf = leaf;
  p->content = usable_;
  p->sizes.clear();
  p->right = 0;
  p->number = 0;
  p->pending = false;
}

TreeBuilder::Level& TreeBuilder::At(size_t level) {
  while (levels_.size() <= level) {
    levels_.emplace_back();
    ResetPage(&levels_.back().open, false);
    ResetPage(&levels_.back().closed, false);
  }
  return levels_[level];
}

uint32_t TreeBuilder::Alloc() {
  uint32_t n = next_page_++;
  if (n == lock_page_) n = next_page_++;
  return n;
}

base::Error TreeBuilder::WritePage(uint32_t number, const uint8_t* data) {
  off_t off = static_cast<off_t>(number - 1) * page_size_;
  size_t done = 0;
  while (done < page_size_) {
    ssize_t w = ::pwrite(fd_, data + done, page_size_ - done,
                         off + static_cast<off_t>(done));
    if (w < 0) {
      if (errno == EINTR) continue;
      return base::NewSyscallError("pwrite", errno);
    }
    done += static_cast<size_t>(w);
  }
  if (on_write_ != nullptr && *on_write_) (*on_write_)(page_size_);
  return {};
}

// Fills in the page header (no free blocks, no fragments) and writes it.
base::Error TreeBuilder::Seal(Page* p, uint32_t number) {
  uint8_t* b = p->buf.data();
  b[0] = p->leaf ? kIndexLeaf : kIndexInterior;
  Put16(b + 1, 0);
  Put16(b + 3, p->Cells());
  Put16(b + 5, p->content == 65536 ? 0 : p->content);
  b[7] = 0;
  if (!p->leaf) Put32(b + 8, p->right);
  // Unallocated and reserved bytes are written as zeros, so the same rows
  // always give the same file.
  uint32_t gap = p->Header() + 2 * p->Cells();
  std::memset(b + gap, 0, p->content - gap);
  if (usable_ < page_size_) std::memset(b + usable_, 0, page_size_ - usable_);
  return WritePage(number, b);
}

base::Error TreeBuilder::FlushClosed(size_t level) {
  Page& c = levels_[level].closed;
  if (!c.pending) return {};
  c.pending = false;
  return Seal(&c, c.number);
}

// The open page of `level` is full: it gets its number and waits, closed,
// until the next page of its level takes a cell.
base::Error TreeBuilder::Close(size_t level) {
  Level& l = levels_[level];
  if (base::Error err = FlushClosed(level)) return err;
  std::swap(l.open, l.closed);
  l.closed.number = Alloc();
  l.closed.pending = true;
  ResetPage(&l.open, l.closed.leaf);
  return {};
}

// Places the divider `cell` (leaf form, at cell[4..4+n)) with its left
// child at `level`, closing full pages upward. An interior page keeps room
// for one largest cell, which Finish may need to swap in on the right edge.
base::Error TreeBuilder::PushUp(size_t level, uint32_t child,
                                const uint8_t* cell, uint32_t n) {
  Page& o = At(level).open;
  uint32_t need = n + 4 + 2;
  if (o.Cells() == 0 || o.Free() >= need + max_cell_ + 2) {
    if (o.Cells() == 0) {
      if (base::Error err = FlushClosed(level)) return err;
    }
    std::vector<uint8_t> full(n + 4);
    Put32(full.data(), child);
    std::memcpy(full.data() + 4, cell, n);
    o.Push(full.data(), n + 4);
    return {};
  }
  o.right = child;
  if (base::Error err = Close(level)) return err;
  return PushUp(level + 1, levels_[level].closed.number, cell, n);
}

base::Result<uint32_t> TreeBuilder::BuildCell(std::string_view key,
                                              std::string_view value) {
  Record rec(key, value);
  uint64_t p = rec.size();
  if (p > 0x7fffffff) {
    return base::Fail(base::NewError("bucketstore: row too large",
                                     base::Category::kInvalidArgument));
  }
  uint64_t local = p;
  if (p > max_local_) {
    uint64_t k = min_local_ + (p - min_local_) % (usable_ - 4);
    local = k <= max_local_ ? k : min_local_;
  }
  uint8_t* c = cell_.data() + 4;
  uint32_t n = PutVarint(c, p);
  rec.Copy(0, local, c + n);
  n += static_cast<uint32_t>(local);
  if (local == p) return n;
  // The overflow chain: pages in ascending order, each naming the next.
  uint64_t off = local;
  uint32_t page = Alloc();
  auto mark = [&](uint32_t number) {
    if (overflow_ == nullptr || number == 0) return;
    if (overflow_->size() <= number) overflow_->resize(number + 1024);
    (*overflow_)[number] = true;
  };
  mark(page);
  Put32(c + n, page);
  n += 4;
  while (off < p) {
    uint64_t take = std::min<uint64_t>(p - off, usable_ - 4);
    uint32_t next = off + take < p ? Alloc() : 0;
    mark(next);
    Put32(spill_.data(), next);
    rec.Copy(off, take, spill_.data() + 4);
    std::memset(spill_.data() + 4 + take, 0, page_size_ - 4 - take);
    if (base::Error err = WritePage(page, spill_.data())) {
      return base::Fail(err);
    }
    off += take;
    page = next;
  }
  return n;
}

base::Error TreeBuilder::Add(std::string_view key, std::string_view value) {
  if (failed_) return failed_;
  if (finished_) return failed_ = kErrKeyOrder;
  if (any_ && !(std::string_view(last_key_) < key)) {
    return failed_ = kErrKeyOrder;
  }
  any_ = true;
  last_key_.assign(key);
  base::Result<uint32_t> n = BuildCell(key, value);
  if (!n) return failed_ = n.error();
  const uint8_t* cell = cell_.data() + 4;
  Page& leaf = levels_[0].open;
  if (leaf.Free() >= *n + 2) {
    if (leaf.Cells() == 0) {
      if (base::Error err = FlushClosed(0)) return failed_ = err;
    }
    leaf.Push(cell, *n);
    return {};
  }
  if (base::Error err = Close(0)) return failed_ = err;
  // The row that did not fit separates the full leaf from the next one.
  std::vector<uint8_t> copy(cell, cell + *n);
  if (base::Error err = PushUp(1, levels_[0].closed.number, copy.data(), *n)) {
    return failed_ = err;
  }
  return {};
}

base::Error TreeBuilder::Finish() {
  if (failed_) return failed_;
  if (finished_) return {};
  finished_ = true;
  size_t top = levels_.size() - 1;
  // A page closed just before the end leaves the open page after it empty
  // (a leaf without rows, an interior page with only its right-most
  // child). Such a page takes the divider that follows its closed sibling,
  // found as the last cell of the lowest non-empty open page above, and
  // the sibling's last cell moves up in its place: order is kept and every
  // page holds a cell.
  for (size_t l = 0; l < top; ++l) {
    Level& lv = levels_[l];
    if (lv.open.Cells() != 0) continue;
    size_t m = l + 1;
    while (m <= top && levels_[m].open.Cells() == 0) ++m;
    if (m > top || !lv.closed.pending || lv.closed.Cells() < 2) {
      return failed_ = base::NewError("bucketstore: bulk load tree malformed");
    }
    Page& above = levels_[m].open;
    std::string d = above.PopLast();  // child pointer, then the leaf cell
    std::string k = lv.closed.PopLast();
    std::string down, up;
    up.assign(d.data(), 4);
    if (lv.open.leaf) {
      down = d.substr(4);
      up.append(k);
    } else {
      down.assign(4, '\0');
      Put32(reinterpret_cast<uint8_t*>(down.data()), lv.closed.right);
      down.append(d, 4);
      lv.closed.right = Get32(reinterpret_cast<const uint8_t*>(k.data()));
      up.append(k, 4);
    }
    lv.open.Push(reinterpret_cast<const uint8_t*>(down.data()),
                 static_cast<uint32_t>(down.size()));
    above.Push(reinterpret_cast<const uint8_t*>(up.data()),
               static_cast<uint32_t>(up.size()));
  }
  for (size_t l = 0; l < top; ++l) {
    if (base::Error err = FlushClosed(l)) return failed_ = err;
    Page& o = levels_[l].open;
    uint32_t number = Alloc();
    if (base::Error err = Seal(&o, number)) return failed_ = err;
    levels_[l + 1].open.right = number;
  }
  if (base::Error err = Seal(&levels_[top].open, root_)) return failed_ = err;
  return {};
}

}  // namespace internal::bucketstore
