// Byte ranges of a revision's files: ReadAtRange maps a file range onto
// the chunk ranges of the file's extents and reads each piece through a
// chunk range resolver; BudgetedRangeResolver bounds the chunk reads of one
// opened revision in number and in bytes.
#ifndef TESSARINE_REDUVODUVI_DATASTREAM_RANGE_H_
#define TESSARINE_REDUVODUVI_DATASTREAM_RANGE_H_

#include <cstdint>
#include <functional>
#include <span>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "reduvoduvi/format/extent_section.h"
#include "reduvoduvi/format/ids.h"
#include "reduvoduvi/iobudget/iobudget.h"
#include "reduvoduvi/metadata/reader.h"

namespace reduvoduvi::datastream {

// Reads plain bytes [offset, offset+length) of the data chunk `id`, whose
// whole plain content hashes to `hash`. Must be safe for concurrent calls.
class ChunkRangeResolver {
 public:
  virtual ~ChunkRangeResolver() = default;
  virtual base::Result<std::vector<uint8_t>> ReadDataChunkAt(
      const base::Context& ctx, const format::ChunkID& id,
      const format::Hash32& hash, uint64_t offset, uint64_t length) = 0;
  // The same bytes read into `out` (out.size() of them from `offset`),
  // for callers that reuse one buffer: gives the count the resolver read,
  // and any count but out.size() is a short (or long) read. This default
  // reads through ReadDataChunkAt and copies what fits; a resolver that can
  // fill `out` directly overrides it.
  virtual base::Result<size_t> ReadDataChunkInto(const base::Context& ctx,
                                                 const format::ChunkID& id,
                                                 const format::Hash32& hash,
                                                 uint64_t offset,
                                                 std::span<uint8_t> out);
};

// The extents of `path` overlapping [offset, offset+length): what
// metadata::Reader::ExtentsForRange answers.
using ExtentLookup =
    std::function<base::Result<std::vector<format::InlineExtentV1>>(
        const base::Context& ctx, std::string_view path, uint64_t offset,
        uint64_t length)>;

// Exactly `length` bytes of the file at `path` from `offset`, read piece by
// piece in file order. Range faults wrap format::kErrInvalidSection ("file
// range overflow", "missing file extent", "chunk range short read"); errors
// of the lookup and the resolver pass unchanged.
base::Result<std::vector<uint8_t>> ReadAtRange(const base::Context& ctx,
                                               metadata::Reader& reader,
                                               ChunkRangeResolver& resolver,
                                               std::string_view path,
                                               uint64_t offset,
                                               uint64_t length);
base::Result<std::vector<uint8_t>> ReadAtRange(const base::Context& ctx,
                                               const ExtentLookup& lookup,
                                               ChunkRangeResolver& resolver,
                                               std::string_view path,
                                               uint64_t offset,
                                               uint64_t length);

// The same range read into `out` (its size is the length): nil when all of
// it was read, else the error, with `out` holding an unspecified part.
base::Error ReadAtRangeInto(const base::Context& ctx, metadata::Reader& reader,
                            ChunkRangeResolver& resolver, std::string_view path,
                            uint64_t offset, std::span<uint8_t> out);
base::Error ReadAtRangeInto(const base::Context& ctx,
                            const ExtentLookup& lookup,
                            ChunkRangeResolver& resolver, std::string_view path,
                            uint64_t offset, std::span<uint8_t> out);

struct RangeBudgetOptions {
  int max_concurrency = 0;           // below 1: one read at a time
  uint64_t max_in_flight_bytes = 0;  // 0: no byte limit
};

// Takes the requested bytes, then one slot, for every chunk read, and
// gives both back when the read ends.
class BudgetedRangeResolver final : public ChunkRangeResolver {
 public:
  // `base` must outlive this resolver.
  BudgetedRangeResolver(ChunkRangeResolver* base, RangeBudgetOptions options);

  base::Result<std::vector<uint8_t>> ReadDataChunkAt(const base::Context& ctx,
                                                     const format::ChunkID& id,
                                                     const format::Hash32& hash,
                                                     uint64_t offset,
                                                     uint64_t length) override;
  base::Result<size_t> ReadDataChunkInto(const base::Context& ctx,
                                         const format::ChunkID& id,
                                         const format::Hash32& hash,
                                         uint64_t offset,
                                         std::span<uint8_t> out) override;

 private:
  // Runs read() holding `length` bytes of the budget and then a slot.
  template <typename Read>
  auto Budgeted(const base::Context& ctx, uint64_t length, Read read)
      -> decltype(read());

  ChunkRangeResolver* base_;
  iobudget::Semaphore sem_;
  iobudget::ByteBudget budget_;
};

}  // namespace reduvoduvi::datastream

#endif  // TESSARINE_REDUVODUVI_DATASTREAM_RANGE_H_
