// Fuzz target: arbitrary bytes must decode or fail cleanly, never crash.
#include <cstddef>
#include <cstdint>
#include <span>

#include "reduvoduvi/format/extent_section.h"
#include "reduvoduvi/format/extra_section.h"
#include "reduvoduvi/format/metablock.h"
#include "reduvoduvi/format/path_section.h"
using namespace reduvoduvi::format;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> in(data, size);
  auto b = DecodeMetaBlockV1(in);
  if (!b) return 0;
  if (auto p = DecodePathSectionV1(b->path_section)) {
    for (uint32_t i = 0; i < p->PathCount() && i < 64; ++i) (void)p->Path(i);
  }
  (void)DecodeExtentSectionV1(b->extent_section);
  (void)DecodeExtraSectionV1(b->extra_section);
  (void)DecodeRefSummarySectionV1(b->ref_summary);
  // Items are fixed records of 128 bytes. The bound keeps subspan inside the section and leaves a
  // shorter tail undecoded: with 300 bytes, the records at 0 and 128 are decoded and the last 44
  // bytes are passed over.
  for (size_t off = 0; off + 128 <= b->item_section.size(); off += 128) {
    (void)DecodeMetaItemRecordV1(
        std::span<const uint8_t>(b->item_section).subspan(off, 128));
  }
  return 0;
}
