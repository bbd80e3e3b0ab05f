#include "reduvoduvi/cdc/cdc.h"

#include "base/gofmt.h"

namespace reduvoduvi::cdc {

base::Error Split(const base::Context& ctx, fastcdc::Reader& reader,
                  const Config& cfg, uint32_t bufferSize,
                  const fastcdc::ChunkFn& fn) {
  if (!cfg.Algorithm.empty() && cfg.Algorithm != kAlgorithm) {
    return base::NewError("cdc: unsupported algorithm " +
                          base::Quote(cfg.Algorithm));
  }
  std::vector<fastcdc::Option> opts = {
      fastcdc::WithChunksSize(cfg.MinSize, cfg.AvgSize, cfg.MaxSize)};
  if (bufferSize != 0) opts.push_back(fastcdc::WithBufferSize(bufferSize));
  auto chunker = fastcdc::NewChunker(ctx, opts);
  if (!chunker) return chunker.error();
  if (base::Error err = (*chunker)->Split(reader, fn)) return err;
  return (*chunker)->Finalize(fn);
}

}  // namespace reduvoduvi::cdc
