// Any bytes either fail to decode or decode to a record whose canonical
// encoding is exactly those bytes.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "reduvoduvi/format/warning.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto r = reduvoduvi::format::DecodeRevisionWarningObjectCanonicalJSON(
      {data, size});
  if (!r) return 0;
  auto again = r->CanonicalJSON();
  if (!again || again->size() != size ||
      std::memcmp(again->data(), data, size) != 0)
    std::abort();
  return 0;
}
