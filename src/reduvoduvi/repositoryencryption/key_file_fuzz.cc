// Key file copies from outside: decoding, normalizing and validating must
// fail cleanly; a record that validates encodes and decodes back to itself.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/json_reader.h"
#include "reduvoduvi/repositoryencryption/repositoryencryption.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace reduvoduvi::repositoryencryption;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  Metadata m;
  if (base::DecodeJson(text, &m)) return 0;
  (void)ValidatePathMode(m.path_encryption_mode);
  Normalize(&m);
  if (Validate(m)) return 0;
  auto encoded = EncodeMetadata(m);
  if (!encoded) std::abort();
  Metadata back;
  if (base::DecodeJson(*encoded, &back)) std::abort();
  Normalize(&back);
  if (!(back == m)) std::abort();
  return 0;
}
