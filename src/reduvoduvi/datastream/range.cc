/*
 * Reads a byte range of a file by splitting it at extent boundaries and fetching each part from
 * the data chunk that holds it. The overloads taking a metadata reader wrap it in a lookup
 * callback and forward; those taking a lookup share one walk and differ in the callback, which
 * appends to a new vector or fills the caller's buffer in place. The budgeted resolver sits in
 * front of another resolver and makes a chunk read wait for bytes and a slot. It holds them for
 * that one read, so a range of several pieces gives them back in between.
 */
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
  // Capturing the reader by reference is enough, as the lookup is not kept beyond this call.
  ExtentLookup lookup = [&reader](const base::Context& c, std::string_view p,
                                  uint64_t off, uint64_t len) {
    return reader.ExtentsForRange(c, p, off, len);
  };
  return ReadAtRange(ctx, lookup, resolver, path, offset, length);
}

namespace {

// Maps [offset, offset+length) onto the chunk ranges of the file's extents
// and hands each piece to `piece` (extent, offset in the chunk, length,
// offset of the piece in the range), in file order. Range faults and the
// lookup's errors end the walk, and so does the first error of `piece`.
template <typename PieceFn>
base::Error ForEachPiece(const base::Context& ctx, const ExtentLookup& lookup,
                         std::string_view path, uint64_t offset,
                         uint64_t length, PieceFn&& piece) {
  // Comes before the overflow check and the lookup, so an empty read succeeds at any offset, even
  // past the end of the file.
  if (length == 0) return {};
  // Tests offset + length without wrapping: at offset max - 10 a length of 10 passes and 11 fails.
  if (offset > std::numeric_limits<uint64_t>::max() - length) {
    return format::WithDetail(format::kErrInvalidSection,
                              "file range overflow");
  }
  auto extents = lookup(ctx, path, offset, length);
  if (!extents) return extents.error();
  uint64_t p = offset;
  const uint64_t e = offset + length;
  // A pass finds the extent that covers p, reads up to the nearer of that extent's end and the
  // range's end, and advances. The list is searched from its start, so it need not be sorted, and
  // where extents overlap the first match wins. p lies inside the extent and below e, so n is at
  // least 1 and the loop ends.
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
    // A gap between extents and a read beyond the last one both end here: nothing is zero-filled
    // and the range is not cut at the end of the file. Pieces before the gap have been read by
    // then.
    if (hit == nullptr) {
      return format::WithDetail(format::kErrInvalidSection,
                                "missing file extent");
    }
    const uint64_t i = p - hit->file_offset;
    // With extents of 100 bytes, the range [90, 210) gives min(10, 120) = 10, then min(100, 110) =
    // 100, then min(100, 10) = 10.
    const uint64_t n = std::min(hit->plain_length - i, e - p);
    // The check at the top bounds file offsets alone; the chunk offset comes from the extent and
    // needs its own.
    if (hit->chunk_plain_offset > std::numeric_limits<uint64_t>::max() - i) {
      return format::WithDetail(format::kErrInvalidSection,
                                "file range overflow");
    }
    if (base::Error err =
            piece(*hit, hit->chunk_plain_offset + i, n, p - offset)) {
      return err;
    }
    p += n;
  }
  return {};
}

// Serves pieces that are too long as well, since both callers test for an unequal count.
base::Error ShortPiece() {
  return format::WithDetail(format::kErrInvalidSection,
                            "chunk range short read");
}

}  // namespace

base::Result<std::vector<uint8_t>> ReadAtRange(const base::Context& ctx,
                                               const ExtentLookup& lookup,
                                               ChunkRangeResolver& resolver,
                                               std::string_view path,
                                               uint64_t offset,
                                               uint64_t length) {
  std::vector<uint8_t> out;
  if (length == 0) return out;
  base::Error err = ForEachPiece(
      ctx, lookup, path, offset, length,
      [&](const format::InlineExtentV1& x, uint64_t chunk_offset, uint64_t n,
          uint64_t) -> base::Error {
        // Waits for the first piece, so a huge length whose start has no extent fails before it
        // allocates.
        if (out.capacity() == 0) out.reserve(length);
        auto got = resolver.ReadDataChunkAt(ctx, x.data_chunk_id,
                                            x.data_chunk_hash, chunk_offset, n);
        if (!got) return got.error();
        // Must precede the insert: pieces are placed by appending, so a wrong count would shift
        // the ones after it.
        if (got->size() != n) return ShortPiece();
        out.insert(out.end(), got->begin(), got->end());
        return {};
      });
  if (err) return base::Fail(err);
  return out;
}

base::Error ReadAtRangeInto(const base::Context& ctx, metadata::Reader& reader,
                            ChunkRangeResolver& resolver, std::string_view path,
                            uint64_t offset, std::span<uint8_t> out) {
  ExtentLookup lookup = [&reader](const base::Context& c, std::string_view p,
                                  uint64_t off, uint64_t len) {
    return reader.ExtentsForRange(c, p, off, len);
  };
  return ReadAtRangeInto(ctx, lookup, resolver, path, offset, out);
}

base::Error ReadAtRangeInto(const base::Context& ctx,
                            const ExtentLookup& lookup,
                            ChunkRangeResolver& resolver, std::string_view path,
                            uint64_t offset, std::span<uint8_t> out) {
  return ForEachPiece(
      ctx, lookup, path, offset, out.size(),
      [&](const format::InlineExtentV1& x, uint64_t chunk_offset, uint64_t n,
          uint64_t at) -> base::Error {
        // The pieces cover the range without gap or overlap, so at + n never exceeds out.size().
        auto got =
            resolver.ReadDataChunkInto(ctx, x.data_chunk_id, x.data_chunk_hash,
                                       chunk_offset, out.subspan(at, n));
        if (!got) return got.error();
        if (*got != n) return ShortPiece();
        return {};
      });
}

base::Result<size_t> ChunkRangeResolver::ReadDataChunkInto(
    const base::Context& ctx, const format::ChunkID& id,
    const format::Hash32& hash, uint64_t offset, std::span<uint8_t> out) {
  auto got = ReadDataChunkAt(ctx, id, hash, offset, out.size());
  if (!got) return base::Fail(got.error());
  // Bounded by the smaller size: if 21 bytes arrive for a buffer of 20, 20 are copied and 21 is
  // returned.
  std::copy_n(got->begin(), std::min(got->size(), out.size()), out.begin());
  // The resolver's own count: another length than asked is the caller's
  // fault to report, as with ReadDataChunkAt.
  return got->size();
}

BudgetedRangeResolver::BudgetedRangeResolver(ChunkRangeResolver* base,
                                             RangeBudgetOptions options)
    : base_(base),
      sem_(options.max_concurrency < 1 ? 1 : options.max_concurrency),
      budget_(options.max_in_flight_bytes == 0 ? iobudget::kUnlimited
                                               : options.max_in_flight_bytes) {}

// Both read methods pass through here; the result has the type of read(), so a failed Acquire
// comes back in the same form as a failed read.
template <typename Read>
auto BudgetedRangeResolver::Budgeted(const base::Context& ctx, uint64_t length,
                                     Read read) -> decltype(read()) {
  // Bytes before the slot: a read waiting for a slot already holds its
  // share of the byte budget.
  if (base::Error err = budget_.Acquire(ctx, length)) return base::Fail(err);
  // When the wait for a slot fails, the bytes already taken must go back, or the budget would
  // shrink for good.
  if (base::Error err = sem_.Acquire(ctx)) {
    budget_.Release(length);
    return base::Fail(err);
  }
  // Held in a local so that both releases run before the return, for an error result too.
  auto got = read();
  sem_.Release();
  budget_.Release(length);
  return got;
}

base::Result<std::vector<uint8_t>> BudgetedRangeResolver::ReadDataChunkAt(
    const base::Context& ctx, const format::ChunkID& id,
    const format::Hash32& hash, uint64_t offset, uint64_t length) {
  return Budgeted(ctx, length, [&] {
    return base_->ReadDataChunkAt(ctx, id, hash, offset, length);
  });
}

base::Result<size_t> BudgetedRangeResolver::ReadDataChunkInto(
    const base::Context& ctx, const format::ChunkID& id,
    const format::Hash32& hash, uint64_t offset, std::span<uint8_t> out) {
  // Calls the base's own buffer method instead of the inherited default, so a base that fills the
  // buffer directly still does so.
  return Budgeted(ctx, out.size(), [&] {
    return base_->ReadDataChunkInto(ctx, id, hash, offset, out);
  });
}

}  // namespace reduvoduvi::datastream
