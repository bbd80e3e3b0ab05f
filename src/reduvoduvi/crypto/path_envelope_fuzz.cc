// Path metadata envelopes from outside must fail cleanly; anything sealed
// opens to the same bytes.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "reduvoduvi/crypto/path_encryption.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace reduvoduvi::crypto;
  static const std::vector<uint8_t> key(32, 0x5c);
  std::span<const uint8_t> in(data, size);
  auto opened =
      DecryptPathMetadataBlock(in, key, "repo", "rev", kScopeMetablock);
  // An opened plaintext is exactly 44 bytes shorter than its envelope; adding on this side avoids
  // unsigned underflow for inputs below 44 bytes.
  if (opened && opened->size() + kPathEnvelopeOverhead != size) std::abort();
  auto sealed =
      EncryptPathMetadataBlock(in, key, "repo", "rev", kScopeMetablockIndex);
  // With a 32-byte key and a fixed label, no input may fail to seal, the empty one included.
  if (!sealed) std::abort();
  auto back = DecryptPathMetadataBlock(*sealed, key, "repo", "rev",
                                       kScopeMetablockIndex);
  if (!back || *back != std::vector<uint8_t>(in.begin(), in.end()))
    std::abort();
  return 0;
}
