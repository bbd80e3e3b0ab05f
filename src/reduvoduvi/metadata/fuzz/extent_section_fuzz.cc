// Fuzz target: arbitrary bytes must decode or fail cleanly, never crash.
#include <cstddef>
#include <cstdint>
#include <span>

#include "reduvoduvi/format/extent_section.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> in(data, size);
  auto s = reduvoduvi::format::DecodeExtentSectionV1(in);
  if (!s) return 0;
  for (uint32_t i = 0; i < s->ItemCount() && i < 256; ++i)
    (void)s->LookupInlineExtent(i, i * 4096u);
  return 0;
}
