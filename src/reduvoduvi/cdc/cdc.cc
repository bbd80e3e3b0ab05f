/*
 * Cuts a byte stream into content-defined chunks with a chunker built for this one call. The
 * settings are checked first, then the stream is fed through, then Finalize closes it. A
 * format::Reader is wrapped so that both overloads share one path.
 */
#include "reduvoduvi/cdc/cdc.h"

#include "base/gofmt.h"
#include "base/oserror.h"

namespace reduvoduvi::cdc {

base::Error Split(const base::Context& ctx, fastcdc::Reader& reader,
                  const Config& cfg, uint32_t bufferSize,
                  const fastcdc::ChunkFn& fn) {
  if (!cfg.algorithm.empty() && cfg.algorithm != kAlgorithm) {
    return base::NewError("cdc: unsupported algorithm " +
                          base::Quote(cfg.algorithm));
  }
  std::vector<fastcdc::Option> opts = {
      fastcdc::WithChunksSize(cfg.min_size, cfg.avg_size, cfg.max_size)};
  if (bufferSize != 0) opts.push_back(fastcdc::WithBufferSize(bufferSize));
  auto chunker = fastcdc::NewChunker(ctx, opts);
  if (!chunker) return chunker.error();
  if (base::Error err = (*chunker)->Split(reader, fn)) return err;
  // Reached only when the stream was split without error, so an error from fn or the reader skips
  // the final step.
  return (*chunker)->Finalize(fn);
}

namespace {

// format::Reader ends with a 0-byte read; the chunker wants base::kEOF.
class ReaderAdapter final : public fastcdc::Reader {
 public:
  explicit ReaderAdapter(format::Reader& r) : r_(r) {}
  fastcdc::ReadResult Read(std::span<uint8_t> p) override {
    auto n = r_.Read(p);
    if (!n) return {0, n.error()};
    // An empty p is exempt: a count of 0 is then the natural answer and does not signal the end.
    if (*n == 0 && !p.empty()) return {0, base::kEOF};
    return {*n, {}};
  }

 private:
  format::Reader& r_;
};

}  // namespace

base::Error Split(const base::Context& ctx, format::Reader& reader,
                  const Config& cfg, uint32_t bufferSize,
                  const fastcdc::ChunkFn& fn) {
  ReaderAdapter adapter(reader);
  return Split(ctx, adapter, cfg, bufferSize, fn);
}

}  // namespace reduvoduvi::cdc
