// The quick index reader on arbitrary bytes: it must refuse or accept
// without crashing, and whatever it accepts must encode and read back to
// the same records.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "reduvoduvi/repository/quick_index.h"

using reduvoduvi::repository::DecodeQuickRevisionIndex;
using reduvoduvi::repository::EncodeQuickRevisionIndex;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto idx = DecodeQuickRevisionIndex(text);
  if (!idx) return 0;
  std::string again;
  base::Error err = EncodeQuickRevisionIndex(
      *idx, idx->checksum, [&](std::string_view piece) -> base::Error {
        again += piece;
        return {};
      });
  if (err) std::abort();
  auto back = DecodeQuickRevisionIndex(again);
  if (!back || back->path_records != idx->path_records ||
      back->data_chunks != idx->data_chunks ||
      back->data_refs != idx->data_refs ||
      back->EntryCount() != idx->EntryCount()) {
    std::abort();
  }
  return 0;
}
