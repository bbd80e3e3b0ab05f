// Fuzz target: arbitrary bytes must decode or fail cleanly, never crash.
#include <cstddef>
#include <cstdint>
#include <span>

#include "reduvoduvi/format/extra_section.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> in(data, size);
  auto s = reduvoduvi::format::DecodeExtraSectionV1(in);
  if (!s) return 0;
  for (uint32_t i = 0; i < s->ItemCount() && i < 256; ++i) (void)s->Extras(i);
  return 0;
}
