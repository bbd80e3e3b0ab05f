// Fuzz target: arbitrary bytes must decode or fail cleanly, never crash.
#include <cstddef>
#include <cstdint>
#include <span>

#include "reduvoduvi/metadata/extra_values.h"
using namespace reduvoduvi::metadata;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> in(data, size);
  if (size == 0) return 0;
  auto v = in.subspan(1);
  // The first byte selects the decoder by its remainder, so a leading 0, 1, 2 or 3 reaches xattrs,
  // device nodes, policies or hard links in that order, and 7 reaches hard links again.
  switch (data[0] % 4) {
    case 0:
      (void)DecodeXattrBlockV1(v);
      break;
    case 1:
      (void)DecodeDeviceNodeV1(v);
      break;
    case 2:
      (void)DecodeSpecialPolicyV1(v);
      break;
    default:
      (void)DecodeHardlinkIdentityTLV(5, v);
      break;
  }
  return 0;
}
