#include "reduvoduvi/blobstore/remote.h"

#include <algorithm>

namespace reduvoduvi::blobstore {

BackendCapabilities UnprobedRemoteCapabilities() {
  BackendCapabilities c = FullCapabilities();
  c.safe_overwrite = false;
  return c;
}

std::unique_ptr<ReadCloser> MemoryReader(std::vector<uint8_t> data) {
  return std::make_unique<format::BytesReader>(std::move(data));
}

std::string SanitizeServerText(std::string_view text) {
  std::string out(text);
  for (auto& c : out) {
    unsigned char u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f) c = '?';
  }
  return out;
}

std::chrono::nanoseconds RetryBackoff(std::chrono::nanoseconds first,
                                      std::chrono::nanoseconds max,
                                      int attempt) {
  if (first <= std::chrono::nanoseconds::zero())
    return std::chrono::nanoseconds::zero();
  auto wait = first;
  for (int i = 1; i < attempt; ++i) {
    wait *= 2;
    if (max > std::chrono::nanoseconds::zero() && wait > max) {
      wait = max;
      break;
    }
  }
  return wait;
}

bool ProbeRangeRead(const base::Context& ctx, RangeReader& store,
                    const ObjectRef& ref, std::span<const uint8_t> bytes) {
  auto rc = store.GetRange(ctx, ref, 1, 4);
  if (!rc) return false;
  auto all = format::ReadAll(**rc);
  bool closed = !(*rc)->Close();
  return all && closed && all->size() == 4 &&
         std::equal(all->begin(), all->end(), bytes.begin() + 1);
}

}  // namespace reduvoduvi::blobstore
