// Fuzz target: arbitrary bytes must decode or fail cleanly, never crash.
#include <cstddef>
#include <cstdint>
#include <span>

#include "reduvoduvi/metadata/external_extents.h"
using namespace reduvoduvi::metadata;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> in(data, size);
  // The first byte picks the object: an extent index, or a page checked
  // against a descriptor read from the input itself.
  if (size == 0) return 0;
  if (data[0] & 1) {
    (void)DecodeExternalExtentIndexV1(in.subspan(1));
    return 0;
  }
  auto idx = DecodeExternalExtentIndexV1(in.subspan(1));
  ExternalExtentPageDescV1 d;
  if (idx && !idx->pages.empty())
    d = idx->pages[0];
  else
    d.extent_count = 1;
  (void)DecodeExternalExtentPageV1(in.subspan(1), d);
  return 0;
}
