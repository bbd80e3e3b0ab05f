// The one entry point for content-defined chunking: checks the algorithm
// identifier, turns the repository's chunking settings into chunker options
// and runs one fresh chunker over one reader.
#ifndef TESSARINE_REDUVODUVI_CDC_CDC_H_
#define TESSARINE_REDUVODUVI_CDC_CDC_H_

#include <cstdint>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "extras/fastcdc/fastcdc.h"
#include "reduvoduvi/format/reader.h"

namespace reduvoduvi::cdc {

// The identifiers a manifest records for the file-data chunker.
inline constexpr std::string_view kAlgorithm = "quillora-fastcdc-v1";
inline constexpr std::string_view kGearTableVersion =
    "dorwick-fastcdc-20230701";
inline constexpr std::string_view kNormalization =
    "maskS-log2avg-plus1-maskL-log2avg-minus1";

struct Config {
  std::string algorithm;  // empty or kAlgorithm
  uint32_t min_size = 0;
  uint32_t avg_size = 0;
  uint32_t max_size = 0;
};

// The settings of the two callers.
inline Config FileDataConfig() {
  return {std::string(kAlgorithm), 1u << 20, 4u << 20, 16u << 20};
}
inline Config MetadataConfig() {
  return {std::string(kAlgorithm), 128u << 10, 512u << 10, 2u << 20};
}

// Cuts everything `reader` yields into chunks and hands each to fn, in
// stream order, on the calling thread. The sizes of cfg always apply (zero
// sizes fail construction; callers fill in their defaults). buffer_size 0
// means the chunker's default (twice MaxSize). Errors of the chunker, the
// reader and fn are returned unchanged.
base::Error Split(const base::Context& ctx, format::Reader& reader,
                  const Config& cfg, uint32_t bufferSize,
                  const fastcdc::ChunkFn& fn);
// The same over the chunker's own reader contract.
base::Error Split(const base::Context& ctx, fastcdc::Reader& reader,
                  const Config& cfg, uint32_t bufferSize,
                  const fastcdc::ChunkFn& fn);

}  // namespace reduvoduvi::cdc

#endif  // TESSARINE_REDUVODUVI_CDC_CDC_H_
