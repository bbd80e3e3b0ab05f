// Fuzz target: the resolvers of external extents over arbitrary objects
// must resolve or fail cleanly, never crash and never size anything by a
// count the bytes do not back.
//
// Input: one flags byte, the index object's length (2 bytes, little-endian),
// the index object, then the bytes served for every other object ID (the
// pages).
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "base/context.h"
#include "reduvoduvi/metadata/external_extents.h"
using namespace reduvoduvi::metadata;

namespace {

class Objects final : public ObjectResolver {
 public:
  Objects(std::span<const uint8_t> index, std::span<const uint8_t> pages)
      : index_(index.begin(), index.end()),
        pages_(pages.begin(), pages.end()) {}
  base::Result<std::vector<uint8_t>> ResolveObject(
      const base::Context&, const ObjectID& id) override {
    return id == ObjectID() ? index_ : pages_;
  }

 private:
  std::vector<uint8_t> index_;
  std::vector<uint8_t> pages_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3) return 0;
  const uint8_t flags = data[0];
  std::span<const uint8_t> rest(data + 3, size - 3);
  const size_t index_len =
      std::min<size_t>(data[1] | data[2] << 8, rest.size());
  Objects objects(rest.first(index_len), rest.subspan(index_len));
  const base::Context ctx;
  base::IgnoreError(ResolveExternalExtentObjectGraphV1(
      ctx,
      [&](const base::Context& c, const ObjectID& id) {
        return objects.ResolveObject(c, id);
      },
      ObjectID()));
  // The record's count is the index's own when the index decodes, so the
  // range lookup goes on to the pages.
  auto idx = DecodeExternalExtentIndexV1(rest.first(index_len));
  reduvoduvi::format::ExtentRecordV1 rec;
  rec.kind = reduvoduvi::format::kExtentRecordExternal;
  rec.external =
      reduvoduvi::format::ExternalExtentRecordV1{idx ? idx->total : 0, {}};
  const uint64_t offset = (flags & 1) ? 0 : 15;
  const uint64_t length = (flags & 2) ? UINT64_MAX : 20;
  base::IgnoreError(ResolveExtentsForRange(ctx, objects, rec, offset, length));
  return 0;
}
