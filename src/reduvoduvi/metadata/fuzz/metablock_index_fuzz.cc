// Fuzz target: arbitrary bytes must decode or fail cleanly, never crash.
#include <cstddef>
#include <cstdint>
#include <span>

#include "reduvoduvi/format/metablock_index.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> in(data, size);
  auto idx = reduvoduvi::format::DecodeMetaBlockIndexV1(in);
  if (!idx) return 0;
  (void)idx->QueryPath("a/b");
  (void)idx->QueryPrefix("a/");
  return 0;
}
