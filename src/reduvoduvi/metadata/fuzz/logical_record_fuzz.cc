// Fuzz target: arbitrary bytes must decode or fail cleanly, never crash.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "reduvoduvi/metadata/entry.h"
using namespace reduvoduvi::metadata;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> in(data, size);
  // An entry built from the input: the record is refused or has exactly
  // its announced size.
  if (size < 4) return 0;
  Entry e;
  e.kind = data[0] % 5;
  size_t plen = data[1] % (size - 3);
  e.path.assign(reinterpret_cast<const char*>(data + 4),
                std::min(plen, size - 4));
  for (size_t i = 0; i < data[2] % 8; ++i)
    e.extents.push_back(InlineExtentV1{i, i + 1});
  for (size_t i = 0; i < data[3] % 8; ++i)
    e.extra_tlvs.push_back({static_cast<uint16_t>(data[3] - i), {data[0]}});
  auto r = EncodeCanonicalLogicalRecord(e);
  if (r && r->size() != CanonicalLogicalRecordSize(e)) __builtin_trap();
  return 0;
}
