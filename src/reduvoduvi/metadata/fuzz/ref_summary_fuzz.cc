// Fuzz target: arbitrary bytes must decode or fail cleanly, never crash.
#include <cstddef>
#include <cstdint>
#include <span>

#include "reduvoduvi/format/extra_section.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> in(data, size);
  (void)reduvoduvi::format::DecodeRefSummarySectionV1(in);
  return 0;
}
