// FastCDC content-defined chunking: a gear rolling hash over each chunk's
// bytes, no cut before the minimum size, a stricter mask up to the normal
// point and a looser one after it, and a forced cut at the maximum size.
// Boundaries depend on the bytes alone, so equal content gives equal chunks
// wherever it stands and an edit moves only the boundaries near it.
#ifndef TESSARINE_EXTRAS_FASTCDC_FASTCDC_H_
#define TESSARINE_EXTRAS_FASTCDC_FASTCDC_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace fastcdc {

// Construction errors wrap one of these ("...: invalid chunks size").
extern const base::Sentinel kErrInvalidChunksSize;
extern const base::Sentinel kErrInvalidBufferLength;

// The io.Reader contract: up to p.size() bytes, n > 0 or an error;
// base::kEOF at the end of the stream (possibly together with n > 0). The
// bytes of a call count before its error. A call with neither bytes nor an
// error is taken as an unexpected end (base::kErrUnexpectedEOF).
struct ReadResult {
  size_t n = 0;
  base::Error err;
};
class Reader {
 public:
  virtual ~Reader() = default;
  virtual ReadResult Read(std::span<uint8_t> p) = 0;
};

// A Reader over bytes in memory, handing out at most `step` bytes per call
// (0: everything at once).
class BytesReader final : public Reader {
 public:
  explicit BytesReader(std::span<const uint8_t> data, size_t step = 0)
      : data_(data), step_(step) {}
  ReadResult Read(std::span<uint8_t> p) override;

 private:
  std::span<const uint8_t> data_;
  size_t step_;
};

// Called once per chunk, in stream order: the chunk's stream offset, its
// length (at least 1) and its bytes. The bytes are a view into the
// chunker's buffer, valid only until the call returns. An error ends the
// chunking and is returned unchanged.
using ChunkFn = std::function<base::Error(int64_t offset, int64_t length,
                                          std::span<const uint8_t> data)>;

struct config {
  uint64_t buffer_size = 0;
  uint64_t min_size = 32768;
  uint64_t avg_size = 65536;
  uint64_t max_size = 131072;
};
using Option = std::function<void(config&)>;
Option WithChunksSize(uint64_t min, uint64_t avg, uint64_t max);
Option WithBufferSize(uint64_t size);

class FastCDC {
 public:
  // Hands the ring to the next chunker of the same size (see RingPool).
  ~FastCDC();
  FastCDC(const FastCDC&) = delete;
  FastCDC& operator=(const FastCDC&) = delete;

  // Reads the reader to its end, handing out every chunk that can be cut;
  // the bytes after the last cut stay for Finalize. Call once. When a read
  // fails, the chunks that the bytes read so far certainly hold are handed
  // out first (each one the whole stream would give too), then the read's
  // error is returned.
  base::Error Split(Reader& reader, const ChunkFn& fn);
  // Hands out the bytes left after Split as one last chunk, if any.
  base::Error Finalize(const ChunkFn& fn);

  // The cut length for the window w (0: no cut), exposed for tests.
  size_t Breakpoint(std::span<const uint8_t> w) const;
  size_t buffer_size() const { return buffer_len_; }
  uint64_t maskS() const { return mask_s_; }
  uint64_t maskL() const { return mask_l_; }

 private:
  friend base::Result<std::unique_ptr<FastCDC>> NewChunker(
      const base::Context& ctx, const std::vector<Option>& options);
  FastCDC(const base::Context& ctx, const config& c, size_t buffer_len,
          unsigned bits);

  // The cut length for the window a followed by b.
  size_t Cut(std::span<const uint8_t> a, std::span<const uint8_t> b) const;
  // The len bytes from ring position `at`, made contiguous by copying the
  // part that wraps past the ring's end into the overhang.
  std::span<const uint8_t> Contiguous(size_t at, size_t len);

  base::Context ctx_;
  // A ring of buffer_len_ bytes followed by an overhang of maxSize bytes:
  // the bytes left after a pass's last cut stay where they are instead of
  // moving to the front, and only a chunk that runs past the ring's end has
  // its wrapped part copied. Not zero-filled: only the bytes read into it
  // are ever looked at.
  std::unique_ptr<uint8_t[]> buffer_;
  size_t buffer_len_;
  // Ring position of the first byte of the pass (the first carried byte).
  size_t head_ = 0;
  int64_t real_offset_ = 0;
  int64_t offset_ = 0;
  uint64_t min_size_, avg_size_, max_size_;
  uint64_t mask_s_, mask_l_;
  uint64_t normal_;  // normal point from the chunk start, before capping
  bool first_call_ = false;
};

base::Result<std::unique_ptr<FastCDC>> NewChunker(
    const base::Context& ctx, const std::vector<Option>& options);

}  // namespace fastcdc

#endif  // TESSARINE_EXTRAS_FASTCDC_FASTCDC_H_
