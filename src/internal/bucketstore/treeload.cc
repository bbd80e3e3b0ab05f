#include "internal/bucketstore/treeload.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>

#include "base/oserror.h"
#include "base/strings.h"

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

// The longest key or value whose serial type, 2 * size + 12, is one
// varint byte.
constexpr size_t kSmallField = 57;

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
  // A level's closed page is only a buffer swapped in by Close, and the
  // overflow page is made on the first spill: a small load zeroes one
  // page, not three.
  levels_.emplace_back();
  ResetPage(&levels_[0].open, true);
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
  }
  return levels_[level];
}

uint32_t TreeBuilder::Alloc() {
  if (alloc_) return alloc_();
  uint32_t n = next_page_++;
  if (n == lock_page_) n = next_page_++;
  return n;
}

base::Error PWriteAll(int fd, const void* p, size_t n, off_t off) {
  const auto* data = static_cast<const uint8_t*>(p);
  size_t done = 0;
  while (done < n) {
    ssize_t w =
        ::pwrite(fd, data + done, n - done, off + static_cast<off_t>(done));
    if (w < 0) {
      if (errno == EINTR) continue;
      return base::NewSyscallError("pwrite", errno);
    }
    done += static_cast<size_t>(w);
  }
  return {};
}

// The file system takes a file's lock for each buffered write whole, so
// writes to one file never overlap; the writers behind the builders of one
// load wait for one another here instead, asleep, where the lock's waiters
// spun on its owner (a fifth of a copy's CPU time with eight tables loaded
// at once). Files share a mutex by their descriptor's number: two files on
// one only take turns that their writes would otherwise overlap.
std::mutex& FileWriteMutex(int fd) {
  static std::mutex mutexes[16];
  return mutexes[static_cast<unsigned>(fd) % 16];
}

// Pages written behind the builder: runs of consecutive pages are gathered
// in a buffer and written, one pwrite a run, by a thread of its own while
// the builder lays out the next ones. Copying a page into the page cache
// (and the file system's block bookkeeping) costs about as much as laying
// it out; this way the two overlap. At most one run is being written while
// the next fills, so memory stays at two runs.
class TreeBuilder::WriteBehind {
 public:
  WriteBehind(int fd, uint32_t page_size)
      : fd_(fd),
        page_size_(page_size),
        run_pages_(std::max<uint32_t>(kRunBytes / page_size, 1)) {
    // Left unset: only pages copied in are ever written out.
    filling_.buf.reset(new uint8_t[size_t{run_pages_} * page_size_]);
    writing_.buf.reset(new uint8_t[size_t{run_pages_} * page_size_]);
  }
  ~WriteBehind() { base::IgnoreError(Drain()); }
  WriteBehind(const WriteBehind&) = delete;
  WriteBehind& operator=(const WriteBehind&) = delete;

  // Takes a copy of the page; gives the failure of an earlier write.
  base::Error Put(uint32_t number, const uint8_t* data) {
    if (filling_.pages != 0 && (number != filling_.first + filling_.pages ||
                                filling_.pages == run_pages_)) {
      if (base::Error err = Handoff()) return err;
    }
    if (filling_.pages == 0) filling_.first = number;
    std::memcpy(filling_.buf.get() + size_t{filling_.pages} * page_size_, data,
                page_size_);
    ++filling_.pages;
    return {};
  }

  // Writes what is gathered, waits for every write and ends the thread;
  // gives the first failure.
  base::Error Drain() {
    base::Error err = Handoff();
    if (thread_.joinable()) {
      {
        std::lock_guard<std::mutex> lock(mu_);
        stop_ = true;
      }
      cv_.notify_all();
      thread_.join();
    }
    std::lock_guard<std::mutex> lock(mu_);
    return err ? err : failed_;
  }

 private:
  static constexpr uint32_t kRunBytes = 512 << 10;

  struct Run {
    std::unique_ptr<uint8_t[]> buf;
    uint32_t first = 0;
    uint32_t pages = 0;
  };

  base::Error Write(const Run& r) {
    std::lock_guard<std::mutex> lock(FileWriteMutex(fd_));
    return PWriteAll(fd_, r.buf.get(), size_t{r.pages} * page_size_,
                     static_cast<off_t>(r.first - 1) * page_size_);
  }

  // Waits for the run being written, then hands over the filled one.
  base::Error Handoff() {
    if (filling_.pages == 0) {
      std::lock_guard<std::mutex> lock(mu_);
      return failed_;
    }
    if (!thread_.joinable() && !inline_) {
      try {
        thread_ = std::thread([this] { Loop(); });
      } catch (const std::system_error&) {
        inline_ = true;  // no thread to be had: written here
      }
    }
    if (inline_) {
      base::Error err = Write(filling_);
      filling_.pages = 0;
      return err;
    }
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [&] { return !busy_; });
    if (failed_) return failed_;
    std::swap(filling_, writing_);
    filling_.pages = 0;
    busy_ = true;
    lock.unlock();
    cv_.notify_all();
    return {};
  }

  void Loop() {
    std::unique_lock<std::mutex> lock(mu_);
    for (;;) {
      cv_.wait(lock, [&] { return stop_ || busy_; });
      if (!busy_) return;  // stopping, with everything written
      lock.unlock();
      base::Error err = Write(writing_);
      lock.lock();
      if (err && !failed_) failed_ = err;
      busy_ = false;
      cv_.notify_all();
    }
  }

  int fd_;
  uint32_t page_size_;
  uint32_t run_pages_;
  Run filling_;  // the builder's
  Run writing_;  // the thread's while busy_
  bool inline_ = false;
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool busy_ = false;   // guarded by mu_
  bool stop_ = false;   // guarded by mu_
  base::Error failed_;  // guarded by mu_
};

std::optional<uint64_t> TreeBuilder::PagesFor(uint64_t rows, uint32_t key_bytes,
                                              uint32_t value_bytes,
                                              uint32_t usable) {
  const uint64_t max_local = (usable - 12) * 64 / 255 - 23;
  const uint64_t max_cell = 4 + 9 + max_local + 4;
  if (key_bytes > kSmallField || value_bytes > kSmallField ||
      3 + key_bytes + value_bytes > max_local) {
    return std::nullopt;
  }
  // Every row's leaf cell: the payload's size (one byte), the record's
  // header (three) and the key and value; a divider carries a child
  // pointer more. Add puts a cell on the open leaf while its 2-byte pointer
  // fits too; PushUp puts a divider on an interior page while room for one
  // largest cell stays beside it (or on an empty page).
  const uint64_t cell = 4 + key_bytes + value_bytes;
  const uint64_t leaf = (usable - 8) / (cell + 2);
  const uint64_t room = usable - 12;
  const uint64_t keep = cell + 6 + max_cell + 2;
  const uint64_t interior = room >= keep ? (room - keep) / (cell + 6) + 1 : 1;
  // Each level takes its cells in turns of capacity + 1: a full page and
  // the cell that closes it (numbered then), which goes up as a divider.
  // Finish numbers the open page of every level below the top; the top
  // goes into the root.
  uint64_t pages = 0;
  uint64_t arriving = rows;
  uint64_t capacity = leaf;
  uint64_t top = 0;
  for (;;) {
    const uint64_t closed = arriving / (capacity + 1);
    if (closed == 0) break;
    pages += closed;
    arriving = closed;
    capacity = interior;
    ++top;
  }
  return pages + top;
}

TreeBuilder::~TreeBuilder() = default;

base::Error TreeBuilder::WritePage(uint32_t number, const uint8_t* data) {
  if (number > limit_ && number != root_) {
    return base::NewError("bucketstore: table pages past their planned range",
                          base::Category::kCorrupt);
  }
  if (write_behind_ && !behind_) {
    behind_ = std::make_unique<WriteBehind>(fd_, page_size_);
  }
  base::Error err =
      behind_ ? behind_->Put(number, data)
              : PWriteAll(fd_, data, page_size_,
                          static_cast<off_t>(number - 1) * page_size_);
  if (err) return err;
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
  if (sink_) return sink_(number, b);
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
  spill_.resize(page_size_);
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
  const std::string_view last = last_at_ != nullptr
                                    ? std::string_view(last_at_, last_size_)
                                    : std::string_view(last_key_);
  if (any_ && !base::BytesLess(last, key)) return failed_ = kErrKeyOrder;
  any_ = true;
  // A small row (every index row is one) whose cell fits on the open leaf
  // is laid out there directly: with key and value below 58 bytes each,
  // its record header is three bytes (the header's size and two serial
  // types, each below 128) and its payload size (below 128) one, so the
  // cell is the same as BuildCell's, without the copy.
  if (key.size() <= kSmallField && value.size() <= kSmallField &&
      3 + key.size() + value.size() <= max_local_) {
    const uint32_t payload =
        static_cast<uint32_t>(3 + key.size() + value.size());
    Page& leaf = levels_[0].open;
    const uint32_t n = payload + 1;
    if (leaf.Cells() != 0 && leaf.Free() >= n + 2) {
      leaf.content -= n;
      uint8_t* c = leaf.buf.data() + leaf.content;
      c[0] = static_cast<uint8_t>(payload);
      c[1] = 3;
      c[2] = static_cast<uint8_t>(2 * key.size() + 12);
      c[3] = static_cast<uint8_t>(2 * value.size() + 12);
      std::memcpy(c + 4, key.data(), key.size());
      std::memcpy(c + 4 + key.size(), value.data(), value.size());
      Put16(leaf.buf.data() + 8 + 2 * leaf.Cells(), leaf.content);
      leaf.sizes.push_back(n);
      // The next row's order is checked against the key as laid out here:
      // nothing changes the open leaf's cells before that check.
      last_at_ = reinterpret_cast<const char*>(c + 4);
      last_size_ = key.size();
      return {};
    }
  }
  last_key_.assign(key);
  last_at_ = nullptr;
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
  if (behind_) {
    base::Error err = behind_->Drain();
    behind_.reset();
    if (err) return failed_ = err;
  }
  return {};
}

namespace {

constexpr base::Sentinel kErrTreeMalformed{"bucketstore: table pages malformed",
                                           base::Category::kCorrupt};

// The format's varint at p (at most 9 bytes, not past end); 0 when it
// runs past end.
uint32_t ReadVarint(const uint8_t* p, const uint8_t* end, uint64_t* v) {
  uint64_t x = 0;
  for (uint32_t i = 0; i < 9; ++i) {
    if (p + i >= end) return 0;
    if (i == 8) {
      *v = (x << 8) | p[i];
      return 9;
    }
    x = (x << 7) | (p[i] & 0x7f);
    if ((p[i] & 0x80) == 0) {
      *v = x;
      return i + 1;
    }
  }
  return 0;
}

// The length of a BLOB or TEXT column of serial type t (NULL: empty);
// false for any other type.
bool BytesOfType(uint64_t t, uint64_t* n) {
  if (t == 0) {
    *n = 0;
    return true;
  }
  if (t < 12) return false;
  *n = (t - 12) / 2;  // BLOB: even types; TEXT: odd ones, one more
  return true;
}

}  // namespace

TreeReader::TreeReader(int fd, uint32_t page_size, uint32_t usable,
                       uint32_t pages, uint32_t first)
    : fd_(fd),
      page_size_(page_size),
      usable_(usable),
      pages_(pages),
      first_(first),
      max_local_((usable - 12) * 64 / 255 - 23),
      min_local_((usable - 12) * 32 / 255 - 23) {}

base::Error TreeReader::Read(uint32_t page, Frame* f) {
  if (page < first_ || page > pages_) return kErrTreeMalformed;
  f->buf.resize(page_size_);
  off_t off = static_cast<off_t>(page - 1) * page_size_;
  size_t done = 0;
  while (done < page_size_) {
    ssize_t n = ::pread(fd_, f->buf.data() + done, page_size_ - done,
                        off + static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::NewSyscallError("pread", errno);
    if (n == 0) return kErrTreeMalformed;
    done += static_cast<size_t>(n);
  }
  const uint8_t* b = f->buf.data();
  if (b[0] != kIndexLeaf && b[0] != kIndexInterior) return kErrTreeMalformed;
  f->leaf = b[0] == kIndexLeaf;
  f->cells = (uint32_t{b[3]} << 8) | b[4];
  f->next = 0;
  uint32_t header = f->leaf ? 8 : 12;
  if (header + 2 * f->cells > usable_) return kErrTreeMalformed;
  return {};
}

base::Error TreeReader::Row(const uint8_t* page, const uint8_t* cell,
                            const RowFn& fn) {
  const uint8_t* end = page + usable_;
  uint64_t size = 0;
  uint32_t n = ReadVarint(cell, end, &size);
  if (n == 0 || size > 0x7fffffff) return kErrTreeMalformed;
  uint64_t local = size;
  if (size > max_local_) {
    uint64_t k = min_local_ + (size - min_local_) % (usable_ - 4);
    local = k <= max_local_ ? k : min_local_;
  }
  const uint8_t* p = cell + n;
  if (local > static_cast<uint64_t>(end - p)) return kErrTreeMalformed;
  const uint8_t* rec = p;
  if (local < size) {
    // The rest lies on the overflow chain: the row is put together whole.
    if (end - p - local < 4) return kErrTreeMalformed;
    payload_.assign(reinterpret_cast<const char*>(p), local);
    uint32_t next = Get32(p + local);
    uint64_t hops = 0;
    spill_.resize(page_size_);
    while (payload_.size() < size) {
      if (next < first_ || next > pages_ || ++hops > pages_) {
        return kErrTreeMalformed;
      }
      ssize_t got = ::pread(fd_, spill_.data(), page_size_,
                            static_cast<off_t>(next - 1) * page_size_);
      if (got < 0) return base::NewSyscallError("pread", errno);
      if (static_cast<size_t>(got) != page_size_) return kErrTreeMalformed;
      size_t take = std::min<uint64_t>(size - payload_.size(), usable_ - 4);
      payload_.append(reinterpret_cast<const char*>(spill_.data() + 4), take);
      next = Get32(spill_.data());
    }
    rec = reinterpret_cast<const uint8_t*>(payload_.data());
  }
  const uint8_t* rend = rec + size;
  uint64_t head = 0, kt = 0, vt = 0, kn = 0, vn = 0;
  uint32_t a = ReadVarint(rec, rend, &head);
  uint32_t b = a == 0 ? 0 : ReadVarint(rec + a, rend, &kt);
  uint32_t c = b == 0 ? 0 : ReadVarint(rec + a + b, rend, &vt);
  if (c == 0 || a + b + c != head || !BytesOfType(kt, &kn) ||
      !BytesOfType(vt, &vn) || head + kn + vn != size) {
    return kErrTreeMalformed;
  }
  const char* r = reinterpret_cast<const char*>(rec);
  return fn(std::string_view(r + head, kn),
            std::string_view(r + head + kn, vn));
}

base::Error TreeReader::Walk(uint32_t root, const RowFn& fn,
                             std::string_view from) {
  // The top page first, then down the left edge; each interior cell's row
  // comes after its left child's subtree, the right-most child last.
  size_t depth = 0;
  // Until the first row not below `from`: each page read on the way down
  // starts at the first cell not below it.
  bool seeking = !from.empty();
  auto before_from = [&](const uint8_t* b, uint32_t cell,
                         bool* below) -> base::Error {
    return Row(b, b + cell, [&](std::string_view k, std::string_view) {
      *below = k < from;
      return base::Error();
    });
  };
  auto descend = [&](uint32_t page) -> base::Error {
    if (depth >= 40) return kErrTreeMalformed;
    if (frames_.size() <= depth) frames_.emplace_back();
    Frame& f = frames_[depth];
    if (base::Error err = Read(page, &f)) return err;
    ++depth;
    if (!seeking || f.leaf) return {};
    // The first cell not below `from`: its left child holds the keys
    // between the previous cell's and its own.
    const uint8_t* b = f.buf.data();
    uint32_t lo = 0, hi = f.cells;
    while (lo < hi) {
      const uint32_t mid = lo + (hi - lo) / 2;
      const uint32_t off = (uint32_t{b[12 + 2 * mid]} << 8) | b[13 + 2 * mid];
      if (off < 12 + 2 * f.cells || off + 4 > usable_) {
        return kErrTreeMalformed;
      }
      bool below = false;
      if (base::Error err = before_from(b, off + 4, &below)) return err;
      if (below) {
        lo = mid + 1;
      } else {
        hi = mid;
      }
    }
    f.next = 2 * lo;
    return {};
  };
  // Hands over a row, or skips it while it lies below `from`.
  auto row = [&](const uint8_t* b, uint32_t cell) -> base::Error {
    if (!seeking) return Row(b, b + cell, fn);
    return Row(b, b + cell, [&](std::string_view k, std::string_view v) {
      if (k < from) return base::Error();
      seeking = false;
      return fn(k, v);
    });
  };
  if (base::Error err = descend(root)) return err;
  while (depth > 0) {
    Frame& f = frames_[depth - 1];
    const uint8_t* b = f.buf.data();
    const uint32_t header = f.leaf ? 8 : 12;
    if (f.leaf) {
      for (uint32_t i = 0; i < f.cells; ++i) {
        uint32_t off =
            (uint32_t{b[header + 2 * i]} << 8) | b[header + 2 * i + 1];
        if (off < header + 2 * f.cells || off >= usable_) {
          return kErrTreeMalformed;
        }
        if (base::Error err = row(b, off)) return err;
      }
      --depth;
      continue;
    }
    // An interior page: its next cell's left child, or (coming back up
    // from that child) the cell's own row first.
    if (f.next > 2 * f.cells) {
      --depth;
      continue;
    }
    uint32_t step = f.next++;
    uint32_t i = step / 2;
    if (i == f.cells) {
      f.next = 2 * f.cells + 1;
      if (base::Error err = descend(Get32(b + 8))) return err;
      continue;
    }
    uint32_t off = (uint32_t{b[header + 2 * i]} << 8) | b[header + 2 * i + 1];
    if (off < header + 2 * f.cells || off + 4 > usable_) {
      return kErrTreeMalformed;
    }
    if (step % 2 == 0) {
      if (base::Error err = descend(Get32(b + off))) return err;
    } else if (base::Error err = row(b, off + 4)) {
      return err;
    }
  }
  return {};
}

}  // namespace internal::bucketstore
