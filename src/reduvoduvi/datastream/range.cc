#include "reduvoduvi/datastream/range.h"

#include <algorithm>
#include <limits>

#include "reduvoduvi/format/errors.h"

namespace reduvoduvi::datastream {

base::Result<std::vector<uint8_t>> ReadAtRange(const base::Context& ctx,
                                               metadata::Reader& reader,
                                               ChunkRangeResolver& resolver,
                                               std::string_view path,
                                               uint64_t offset,
                                               uint64_t length) {
  ExtentLookup lookup = [&reader](const base::Context& c, std::string_view p,
                                  uint64_t off, uint64_t len) {
    return reader.ExtentsForRange(c, p, off, len);
  };
  return ReadAtRange(ctx, lookup, resolver, path, offset, length);
}

base::Result<std::vector<uint8_t>> ReadAtRange(const base::Context& ctx,
                                               const ExtentLookup& lookup,
                                               ChunkRangeResolver& resolver,
                                               std::string_view path,
                                               uint64_t offset,
                                               uint64_t length) {
  if (length == 0) return std::vector<uint8_t>{};
  if (offset > std::numeric_limits<uint64_t>::max() - length) {
    return base::Fail(
        format::WithDetail(format::kErrInvalidSection, "file range overflow"));
  }
  auto extents = lookup(ctx, path, offset, length);
  if (!extents) return base::Fail(extents.error());
  std::vector<uint8_t> out;
  out.reserve(length);
  uint64_t p = offset;
  const uint64_t e = offset + length;
  while (p < e) {
    const format::InlineExtentV1* hit = nullptr;
    for (const auto& x : *extents) {
      // p - file_offset < plain_length: no overflow on extents near the
      // top of the 64-bit range.
      if (x.file_offset <= p && p - x.file_offset < x.plain_length) {
        hit = &x;
        break;
      }
    }
    if (hit == nullptr) {
      return base::Fail(format::WithDetail(format::kErrInvalidSection,
                                           "missing file extent"));
    }
    const uint64_t i = p - hit->file_offset;
    const uint64_t n = std::min(hit->plain_length - i, e - p);
    if (hit->chunk_plain_offset > std::numeric_limits<uint64_t>::max() - i) {
      return base::Fail(format::WithDetail(format::kErrInvalidSection,
                                           "file range overflow"));
    }
    auto piece =
        resolver.ReadDataChunkAt(ctx, hit->data_chunk_id, hit->data_chunk_hash,
                                 hit->chunk_plain_offset + i, n);
    if (!piece) return base::Fail(piece.error());
    if (piece->size() != n) {
      return base::Fail(format::WithDetail(format::kErrInvalidSection,
                                           "chunk range short read"));
    }
    out.insert(out.end(), piece->begin(), piece->end());
    p += n;
  }
  return out;
}

BudgetedRangeResolver::BudgetedRangeResolver(ChunkRangeResolver* base,
                                             RangeBudgetOptions options)
    : base_(base),
      sem_(options.max_concurrency < 1 ? 1 : options.max_concurrency),
      budget_(options.max_in_flight_bytes == 0 ? iobudget::kUnlimited
                                               : options.max_in_flight_bytes) {}

base::Result<std::vector<uint8_t>> BudgetedRangeResolver::ReadDataChunkAt(
    const base::Context& ctx, const format::ChunkID& id,
    const format::Hash32& hash, uint64_t offset, uint64_t length) {
  // Bytes before the slot: a read waiting for a slot already holds its
  // share of the byte budget.
  if (base::Error err = budget_.Acquire(ctx, length)) return base::Fail(err);
  if (base::Error err = sem_.Acquire(ctx)) {
    budget_.Release(length);
    return base::Fail(err);
  }
  auto got = base_->ReadDataChunkAt(ctx, id, hash, offset, length);
  sem_.Release();
  budget_.Release(length);
  return got;
}

}  // namespace reduvoduvi::datastream
