#include "extras/fastcdc/fastcdc.h"

#include <bit>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/oserror.h"
#include "extras/fastcdc/gear_table.h"

namespace fastcdc {

constexpr base::Sentinel kErrInvalidChunksSize{"invalid chunks size"};
constexpr base::Sentinel kErrInvalidBufferLength{"invalid buffer length"};

namespace {

constexpr uint64_t kMinimumMin = 64;
constexpr uint64_t kMaximumMin = 64ull << 20;
constexpr uint64_t kMinimumAvg = 256;
constexpr uint64_t kMaximumAvg = 256ull << 20;
constexpr uint64_t kMinimumMax = 1024;
constexpr uint64_t kMaximumMax = 1ull << 30;

// A reader that claims more bytes than it was given room for.
constexpr base::Sentinel kErrInvalidRead{
    "fastcdc: reader returned more bytes than asked for"};

// Misuse that no input can cause: stop the program.
[[noreturn]] void Die(const char* msg) {
  std::fprintf(stderr, "fastcdc: %s\n", msg);
  std::abort();
}

base::Error SizeError(const char* which, const char* rule, uint64_t bound) {
  return base::Wrap(
      std::string("the ") + which + " " + rule + " " + std::to_string(bound),
      kErrInvalidChunksSize);
}

// One step of the rolling hash is h = (h >> 1) + gear[b]. Halvings compose
// exactly (floor(floor(x / 2) / 2) = floor(x / 4)), so j steps from h give
// (h + S_j) >> j with S_j = gear[b_1] << 1 + ... + gear[b_j] << j, and the
// mask test after step j is (h + S_j) & (mask << j). S_j does not depend on
// h: eight bytes cost one dependent add-and-shift instead of eight, which is
// what bounded the byte-at-a-time loop. Nothing overflows: h < 2^32 and
// S_8 < 2^40; the masks have at most 29 bits.
struct ShiftedGear {
  alignas(64) uint64_t t[8][256];  // t[j][b] = gear[b] << (j + 1)
};

const ShiftedGear& Shifted() {
  static const ShiftedGear s = [] {
    ShiftedGear g;
    for (unsigned j = 0; j < 8; ++j) {
      for (unsigned b = 0; b < 256; ++b) g.t[j][b] = kGearTable[b] << (j + 1);
    }
    return g;
  }();
  return s;
}

// A pass's bytes were written by the reads well before they are hashed, so
// with a buffer of tens of MiB they are no longer in the nearer caches; the
// hardware prefetcher does not run far enough ahead of this loop on its
// own, so it is told where the loop will be a few pages on.
constexpr size_t kPrefetchAhead = 4096;

// Hashes q[0, len) testing `mask` after every byte, carrying h across
// calls. Returns the length up to and including the byte that made a cut,
// or 0 when no byte did.
inline size_t Scan(const uint8_t* q, size_t len, uint64_t& h, uint64_t mask,
                   const ShiftedGear& g) {
  const uint64_t m1 = mask << 1, m2 = mask << 2, m3 = mask << 3, m4 = mask << 4,
                 m5 = mask << 5, m6 = mask << 6, m7 = mask << 7, m8 = mask << 8;
  size_t i = 0;
  for (; len - i >= 8; i += 8) {
    const uint8_t* b = q + i;
    if ((i & 63) == 0) __builtin_prefetch(b + kPrefetchAhead);
    uint64_t s = g.t[0][b[0]];
    if (((h + s) & m1) == 0) return i + 1;
    s += g.t[1][b[1]];
    if (((h + s) & m2) == 0) return i + 2;
    s += g.t[2][b[2]];
    if (((h + s) & m3) == 0) return i + 3;
    s += g.t[3][b[3]];
    if (((h + s) & m4) == 0) return i + 4;
    s += g.t[4][b[4]];
    if (((h + s) & m5) == 0) return i + 5;
    s += g.t[5][b[5]];
    if (((h + s) & m6) == 0) return i + 6;
    s += g.t[6][b[6]];
    if (((h + s) & m7) == 0) return i + 7;
    s += g.t[7][b[7]];
    if (((h + s) & m8) == 0) return i + 8;
    h = (h + s) >> 8;
  }
  const uint64_t* gear = kGearTable.data();
  while (i < len) {
    h = (h >> 1) + gear[q[i++]];
    if ((h & mask) == 0) return i;
  }
  return 0;
}

// Scan over the positions [lo, hi) of a window made of `a` followed by `b`;
// returns the cut length from the window's start, or 0. The range is empty
// when the normal point lies below the minimum size.
size_t ScanRange(std::span<const uint8_t> a, std::span<const uint8_t> b,
                 uint64_t lo, uint64_t hi, uint64_t& h, uint64_t mask,
                 const ShiftedGear& g) {
  if (lo >= hi) return 0;
  const uint64_t as = a.size();
  if (lo < std::min(hi, as)) {
    if (size_t k =
            Scan(a.data() + lo, size_t(std::min(hi, as) - lo), h, mask, g)) {
      return size_t(lo) + k;
    }
  }
  if (hi > as) {
    const uint64_t from = std::max(lo, as);
    if (size_t k = Scan(b.data() + (from - as), size_t(hi - from), h, mask, g))
      return size_t(from) + k;
  }
  return 0;
}

}  // namespace

ReadResult BytesReader::Read(std::span<uint8_t> p) {
  if (data_.empty()) return {0, base::kEOF};
  size_t n = std::min(p.size(), data_.size());
  if (step_ > 0) n = std::min(n, step_);
  std::memcpy(p.data(), data_.data(), n);
  data_ = data_.subspan(n);
  return {n, {}};
}

Option WithChunksSize(uint64_t min, uint64_t avg, uint64_t max) {
  return [=](config& c) {
    c.min_size = min;
    c.avg_size = avg;
    c.max_size = max;
  };
}

Option WithBufferSize(uint64_t size) {
  return [=](config& c) { c.buffer_size = size; };
}

base::Result<std::unique_ptr<FastCDC>> NewChunker(
    const base::Context& ctx, const std::vector<Option>& options) {
  config c;
  for (const auto& opt : options) opt(c);
  if (c.buffer_size == 0) c.buffer_size = 2 * c.max_size;

  const char* at_least = "chunks size must be at least";
  const char* at_most = "chunks size must be equal or lesser than";
  if (c.min_size < kMinimumMin)
    return base::Fail(SizeError("minimum", at_least, kMinimumMin));
  if (c.min_size > kMaximumMin)
    return base::Fail(SizeError("minimum", at_most, kMaximumMin));
  if (c.avg_size < kMinimumAvg)
    return base::Fail(SizeError("average", at_least, kMinimumAvg));
  if (c.avg_size > kMaximumAvg)
    return base::Fail(SizeError("average", at_most, kMaximumAvg));
  if (c.max_size < kMinimumMax)
    return base::Fail(SizeError("maximum", at_least, kMinimumMax));
  if (c.max_size > kMaximumMax)
    return base::Fail(SizeError("maximum", at_most, kMaximumMax));
  if (c.buffer_size < c.max_size) {
    return base::Fail(base::Wrap(
        "the buffer size must be greater or equal than the maximum cutting "
        "point (" +
            std::to_string(c.max_size) + ")",
        kErrInvalidBufferLength));
  }
  if (c.min_size >= c.avg_size) {
    return base::Fail(
        base::Wrap("the minimum chunks size must be smaller than the average",
                   kErrInvalidChunksSize));
  }
  if (c.max_size <= c.avg_size) {
    return base::Fail(
        base::Wrap("the maximum chunks size must be bigger than the average",
                   kErrInvalidChunksSize));
  }
  if (c.avg_size >= c.max_size - c.min_size) {
    return base::Fail(base::Wrap(
        "maximum - minimum chunks size must be bigger than the average chunk "
        "size",
        kErrInvalidChunksSize));
  }
  if (c.buffer_size % c.max_size != 0) {
    c.buffer_size += c.max_size - c.buffer_size % c.max_size;
  }
  uint64_t buffer_len = std::max(c.buffer_size, 2 * c.max_size);
  unsigned bits = unsigned(std::bit_width(c.avg_size) - 1);
  if (c.avg_size != (uint64_t{1} << bits)) {
    return base::Fail(base::NewError("avgSize should equal to 1<<bits"));
  }
  return std::unique_ptr<FastCDC>(
      new FastCDC(ctx, c, size_t(buffer_len), bits));
}

namespace {

// Rings of finished chunkers, kept for the next ones: a backup chunks one
// stream after another, and a fresh ring per stream (48 MiB for file data)
// paid a page fault for every page it touched, about a third of the
// chunking time. At most two are kept, so an idle process holds at most
// two rings once chunking is over.
class RingPool {
 public:
  std::unique_ptr<uint8_t[]> Take(size_t size) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      for (auto it = free_.begin(); it != free_.end(); ++it) {
        if (it->second == size) {
          std::unique_ptr<uint8_t[]> ring = std::move(it->first);
          free_.erase(it);
          return ring;
        }
      }
    }
    return std::make_unique_for_overwrite<uint8_t[]>(size);
  }
  void Give(std::unique_ptr<uint8_t[]> ring, size_t size) {
    if (!ring) return;
    std::lock_guard<std::mutex> lock(mu_);
    if (free_.size() >= 2) free_.erase(free_.begin());
    free_.emplace_back(std::move(ring), size);
  }

 private:
  std::mutex mu_;
  std::vector<std::pair<std::unique_ptr<uint8_t[]>, size_t>> free_;
};

// Never destroyed: a chunker may end during static destruction.
RingPool& Rings() {
  static RingPool* pool = new RingPool;
  return *pool;
}

}  // namespace

FastCDC::~FastCDC() {
  Rings().Give(std::move(buffer_), buffer_len_ + max_size_);
}

FastCDC::FastCDC(const base::Context& ctx, const config& c, size_t buffer_len,
                 unsigned bits)
    : ctx_(ctx),
      buffer_(Rings().Take(buffer_len + c.max_size)),
      buffer_len_(buffer_len),
      min_size_(c.min_size),
      avg_size_(c.avg_size),
      max_size_(c.max_size),
      mask_s_((uint64_t{1} << (bits + 1)) - 1),
      mask_l_((uint64_t{1} << (bits - 1)) - 1) {
  uint64_t lead = min_size_ + (min_size_ + 1) / 2;
  normal_ = lead >= avg_size_ ? 0 : avg_size_ - lead;
}

size_t FastCDC::Breakpoint(std::span<const uint8_t> w) const {
  return Cut(w, {});
}

size_t FastCDC::Cut(std::span<const uint8_t> a,
                    std::span<const uint8_t> b) const {
  const uint64_t L = a.size() + b.size();
  if (L <= min_size_) return 0;
  const uint64_t n = std::min(L, max_size_);
  const uint64_t normal = std::min(normal_, n);
  const ShiftedGear& g = Shifted();
  // The first minSize bytes of a chunk are never hashed.
  uint64_t h = 0;
  if (size_t e = ScanRange(a, b, min_size_, normal, h, mask_s_, g)) return e;
  if (size_t e = ScanRange(a, b, std::max(min_size_, normal), n, h, mask_l_, g))
    return e;
  return n == max_size_ ? size_t(max_size_) : 0;
}

std::span<const uint8_t> FastCDC::Contiguous(size_t at, size_t len) {
  uint8_t* ring = buffer_.get();
  const size_t first = std::min(len, buffer_len_ - at);
  // A chunk is at most maxSize long, so its wrapped part fits the overhang.
  if (len > first) std::memcpy(ring + buffer_len_, ring, len - first);
  return std::span<const uint8_t>(ring + at, len);
}

base::Error FastCDC::Split(Reader& reader, const ChunkFn& fn) {
  if (first_call_) {
    Die("split must not be call multiple time in regular mode, use stream mode "
        "instead");
  }
  first_call_ = true;
  uint8_t* ring = buffer_.get();
  const size_t cap = buffer_len_;
  // The ring position of pass position x (x <= cap).
  auto at = [&](size_t x) {
    return x < cap - head_ ? head_ + x : x - (cap - head_);
  };
  // The reader has reported its end: no pass after this one reads again.
  bool at_end = false;
  for (;;) {
    if (ctx_.Done()) return ctx_.Err();
    size_t d = size_t(offset_);
    size_t read = 0;
    // A failed read, kept until the bytes read with it are cut.
    base::Error failed;
    while (d < cap && !at_end && !failed) {
      const size_t w = at(d);
      const size_t room = std::min(cap - d, cap - w);
      ReadResult r = reader.Read(std::span<uint8_t>(ring + w, room));
      if (r.n > room) return kErrInvalidRead;
      d += r.n;
      read += r.n;
      if (r.err) {
        // The bytes come first, then the error, as the reader contract has
        // it: data and the end (or a failure) may arrive in one call.
        if (base::Is(r.err, base::kEOF)) {
          at_end = true;
        } else {
          failed = std::move(r.err);
        }
      } else if (r.n == 0) {
        // Neither bytes nor an error: a reader that can make no progress.
        failed = base::kErrUnexpectedEOF;
      }
    }
    if (at_end && read == 0) return {};
    // While the buffer is full, only windows longer than max_size are cut:
    // such a window always has a cut, and every decision then sees the same
    // bytes however the reads were divided. A pass that filled the buffer
    // is a full pass even when its last read also reported the end; a
    // failed pass hands out what a full pass would, so every chunk handed
    // out is one the whole stream would have given too.
    const bool ended = at_end && d < cap;
    const int64_t limit = ended ? int64_t(d) : int64_t(d) - int64_t(max_size_);
    size_t p = 0;
    while (int64_t(p) < limit) {
      const size_t s = at(p);
      const size_t first = std::min(d - p, cap - s);
      size_t e = Cut(std::span<const uint8_t>(ring + s, first),
                     std::span<const uint8_t>(ring, d - p - first));
      if (e == 0) break;
      if (base::Error err = fn(real_offset_, int64_t(e), Contiguous(s, e))) {
        return err;
      }
      real_offset_ += int64_t(e);
      p += e;
    }
    // The d - p bytes after the last cut (at most max_size) open the next
    // pass where they lie instead of being moved to the front.
    head_ = at(p);
    offset_ = int64_t(d - p);
    if (failed) return failed;
    // After the end only a pass that reads nothing would follow.
    if (at_end) return {};
  }
}

base::Error FastCDC::Finalize(const ChunkFn& fn) {
  if (!first_call_) Die("finalize most succeed a split, call split first");
  base::Error err;
  if (ctx_.Done()) {
    err = ctx_.Err();
  } else if (offset_ >= 1) {
    err = fn(real_offset_, offset_, Contiguous(head_, size_t(offset_)));
  }
  real_offset_ = 0;
  offset_ = 0;
  head_ = 0;
  first_call_ = false;
  return err;
}

}  // namespace fastcdc
