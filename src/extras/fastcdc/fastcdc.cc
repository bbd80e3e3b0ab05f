#include "extras/fastcdc/fastcdc.h"

#include <bit>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "base/oserror.h"
#include "extras/fastcdc/gear_table.h"

namespace fastcdc {

const base::Error kErrInvalidChunksSize = base::NewError("invalid chunks size");
const base::Error kErrInvalidBufferLength =
    base::NewError("invalid buffer length");

namespace {

constexpr uint64_t kMinimumMin = 64;
constexpr uint64_t kMaximumMin = 64ull << 20;
constexpr uint64_t kMinimumAvg = 256;
constexpr uint64_t kMaximumAvg = 256ull << 20;
constexpr uint64_t kMinimumMax = 1024;
constexpr uint64_t kMaximumMax = 1ull << 30;

// Misuse that no input can cause: stop the program.
[[noreturn]] void Die(const char* msg) {
  std::fprintf(stderr, "fastcdc: %s\n", msg);
  std::abort();
}

base::Error SizeError(const char* which, const char* rule, uint64_t bound) {
  return base::WithCause(std::string("the ") + which + " " + rule + " " +
                             std::to_string(bound) + ": " +
                             kErrInvalidChunksSize.Message(),
                         kErrInvalidChunksSize);
}

base::Error Wrapped(const std::string& text, const base::Error& cause) {
  return base::WithCause(text + ": " + cause.Message(), cause);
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
    c.minSize = min;
    c.avgSize = avg;
    c.maxSize = max;
  };
}

Option WithBufferSize(uint64_t size) {
  return [=](config& c) { c.bufferSize = size; };
}

base::Result<std::unique_ptr<FastCDC>> NewChunker(
    const base::Context& ctx, const std::vector<Option>& options) {
  config c;
  for (const auto& opt : options) opt(c);
  if (c.bufferSize == 0) c.bufferSize = 2 * c.maxSize;

  const char* at_least = "chunks size must be at least";
  const char* at_most = "chunks size must be equal or lesser than";
  if (c.minSize < kMinimumMin)
    return base::Fail(SizeError("minimum", at_least, kMinimumMin));
  if (c.minSize > kMaximumMin)
    return base::Fail(SizeError("minimum", at_most, kMaximumMin));
  if (c.avgSize < kMinimumAvg)
    return base::Fail(SizeError("average", at_least, kMinimumAvg));
  if (c.avgSize > kMaximumAvg)
    return base::Fail(SizeError("average", at_most, kMaximumAvg));
  if (c.maxSize < kMinimumMax)
    return base::Fail(SizeError("maximum", at_least, kMinimumMax));
  if (c.maxSize > kMaximumMax)
    return base::Fail(SizeError("maximum", at_most, kMaximumMax));
  if (c.bufferSize < c.maxSize) {
    return base::Fail(Wrapped(
        "the buffer size must be greater or equal than the maximum cutting "
        "point (" +
            std::to_string(c.maxSize) + ")",
        kErrInvalidBufferLength));
  }
  if (c.minSize >= c.avgSize) {
    return base::Fail(
        Wrapped("the minimum chunks size must be smaller than the average",
                kErrInvalidChunksSize));
  }
  if (c.maxSize <= c.avgSize) {
    return base::Fail(
        Wrapped("the maximum chunks size must be bigger than the average",
                kErrInvalidChunksSize));
  }
  if (c.avgSize >= c.maxSize - c.minSize) {
    return base::Fail(Wrapped(
        "maximum - minimum chunks size must be bigger than the average chunk "
        "size",
        kErrInvalidChunksSize));
  }
  if (c.bufferSize % c.maxSize != 0) {
    c.bufferSize += c.maxSize - c.bufferSize % c.maxSize;
  }
  uint64_t buffer_len = std::max(c.bufferSize, 2 * c.maxSize);
  unsigned bits = unsigned(std::bit_width(c.avgSize) - 1);
  if (c.avgSize != (uint64_t{1} << bits)) {
    return base::Fail(base::NewError("avgSize should equal to 1<<bits"));
  }
  return std::unique_ptr<FastCDC>(
      new FastCDC(ctx, c, size_t(buffer_len), bits));
}

FastCDC::FastCDC(const base::Context& ctx, const config& c, size_t buffer_len,
                 unsigned bits)
    : ctx_(ctx),
      buffer_(std::make_unique_for_overwrite<uint8_t[]>(buffer_len)),
      buffer_len_(buffer_len),
      minSize_(c.minSize),
      avgSize_(c.avgSize),
      maxSize_(c.maxSize),
      maskS_((uint64_t{1} << (bits + 1)) - 1),
      maskL_((uint64_t{1} << (bits - 1)) - 1) {
  uint64_t lead = minSize_ + (minSize_ + 1) / 2;
  normal_ = lead >= avgSize_ ? 0 : avgSize_ - lead;
}

size_t FastCDC::Breakpoint(std::span<const uint8_t> w) const {
  const uint64_t L = w.size();
  if (L <= minSize_) return 0;
  const uint64_t n = std::min(L, maxSize_);
  const uint64_t normal = std::min(normal_, n);
  const uint8_t* p = w.data();
  const uint64_t* gear = kGearTable.data();
  // The first minSize bytes of a chunk are never hashed.
  uint64_t h = 0;
  uint64_t i = minSize_;
  for (; i < normal; ++i) {
    h = (h >> 1) + gear[p[i]];
    if ((h & maskS_) == 0) return size_t(i + 1);
  }
  for (; i < n; ++i) {
    h = (h >> 1) + gear[p[i]];
    if ((h & maskL_) == 0) return size_t(i + 1);
  }
  return i == maxSize_ ? size_t(maxSize_) : 0;
}

base::Error FastCDC::Split(Reader& reader, const ChunkFn& fn) {
  if (firstCall_) {
    Die("split must not be call multiple time in regular mode, use stream mode "
        "instead");
  }
  firstCall_ = true;
  uint8_t* buf = buffer_.get();
  const size_t cap = buffer_len_;
  for (;;) {
    if (ctx_.Done()) return ctx_.Err();
    size_t d = size_t(offset_);
    size_t read = 0;
    bool ended = false;
    while (d < cap) {
      ReadResult r = reader.Read(std::span<uint8_t>(buf + d, cap - d));
      size_t got = std::min(r.n, cap - d);
      d += got;
      read += got;
      if (r.err) {
        if (base::Is(r.err, base::kEOF)) {
          ended = true;
          break;
        }
        return r.err;
      }
    }
    if (ended && read == 0) return {};
    // While the buffer is full, only windows longer than maxSize are cut:
    // such a window always has a cut, and every decision then sees the same
    // bytes however the reads were divided.
    int64_t limit = ended ? int64_t(d) : int64_t(d) - int64_t(maxSize_);
    size_t p = 0;
    while (int64_t(p) < limit) {
      size_t e = Breakpoint(std::span<const uint8_t>(buf + p, d - p));
      if (e == 0) break;
      if (base::Error err = fn(realOffset_, int64_t(e),
                               std::span<const uint8_t>(buf + p, e))) {
        return err;
      }
      realOffset_ += int64_t(e);
      p += e;
    }
    if (p > 0) std::memmove(buf, buf + p, d - p);
    offset_ = int64_t(d - p);
  }
}

base::Error FastCDC::Finalize(const ChunkFn& fn) {
  if (!firstCall_) Die("finalize most succeed a split, call split first");
  base::Error err;
  if (ctx_.Done()) {
    err = ctx_.Err();
  } else if (offset_ >= 1) {
    err = fn(realOffset_, offset_,
             std::span<const uint8_t>(buffer_.get(), size_t(offset_)));
  }
  realOffset_ = 0;
  offset_ = 0;
  firstCall_ = false;
  return err;
}

}  // namespace fastcdc
