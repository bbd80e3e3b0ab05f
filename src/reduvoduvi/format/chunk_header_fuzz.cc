// Any bytes either fail to decode or decode to a header that encodes back
// to exactly those bytes.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "reduvoduvi/format/chunk_header.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto h = reduvoduvi::format::DecodeDataChunkHeaderV1({data, size});
  if (!h) return 0;
  auto again = h->Encode();
  if (size != again.size() || std::memcmp(again.data(), data, size) != 0)
    std::abort();
  return 0;
}
