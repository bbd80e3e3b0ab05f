// Fuzz target: arbitrary bytes must decode or fail cleanly, never crash.
#include <cstddef>
#include <cstdint>
#include <span>

#include "reduvoduvi/format/path_section.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> in(data, size);
  auto p = reduvoduvi::format::DecodePathSectionV1(in);
  if (!p) return 0;
  for (uint32_t i = 0; i < p->PathCount() && i < 256; ++i) (void)p->Path(i);
  (void)p->Paths();
  return 0;
}
