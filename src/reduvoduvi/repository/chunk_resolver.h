// The chunk range resolvers of an opened revision. The encrypted resolver
// reads a plaintext range straight from the stored chunk object: its
// 128-byte header, then only the DARE packages that cover the range, after
// checking the header against the chunk id, the expected plaintext hash and
// the object-ID key. The repairing resolver tries it first and, when the
// direct read fails, rebuilds the whole chunk object from a single-parity
// repair set and serves the range from the rebuilt bytes.
#ifndef TESSARINE_REDUVODUVI_REPOSITORY_CHUNK_RESOLVER_H_
#define TESSARINE_REDUVODUVI_REPOSITORY_CHUNK_RESOLVER_H_

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "extras/sio/sio.h"
#include "reduvoduvi/blobstore/blobstore.h"
#include "reduvoduvi/crypto/crypto.h"
#include "reduvoduvi/datastream/range.h"
#include "reduvoduvi/format/chunk_header.h"
#include "reduvoduvi/redundancy/redundancy.h"
#include "reduvoduvi/repository/read_errors.h"

namespace reduvoduvi::repository {

// The header's chunk id must be `chunk_id`; its plaintext hash must be
// `plain_hash` unless that is all zero; and with a key, the keyed id of the
// plaintext hash must be `chunk_id`. kErrObjectGraphCorrupt otherwise.
base::Error ValidateDataChunkHeader(std::span<const uint8_t> object_id_key,
                                    const format::ChunkID& chunk_id,
                                    const format::Hash32& plain_hash,
                                    const format::DataChunkHeaderV1& header);

class EncryptedChunkRangeResolver final
    : public datastream::ChunkRangeResolver {
 public:
  // `store` must outlive the resolver.
  EncryptedChunkRangeResolver(blobstore::RangeReader* store,
                              crypto::Material material,
                              std::vector<uint8_t> object_id_key);

  base::Result<std::vector<uint8_t>> ReadDataChunkAt(
      const base::Context& ctx, const format::ChunkID& chunk_id,
      const format::Hash32& plain_hash, uint64_t offset,
      uint64_t length) override;
  // Decrypts straight into `out`: no buffer of its own for the plaintext.
  base::Result<size_t> ReadDataChunkInto(const base::Context& ctx,
                                         const format::ChunkID& chunk_id,
                                         const format::Hash32& plain_hash,
                                         uint64_t offset,
                                         std::span<uint8_t> out) override;

 private:
  // The header checked for the range, and the object as the decrypting
  // reader's source.
  base::Result<std::shared_ptr<sio::ReaderAt>> OpenForRange(
      const base::Context& ctx, const format::DataChunkHeaderV1& header,
      const format::ChunkID& chunk_id, const format::Hash32& plain_hash,
      uint64_t offset, uint64_t length);

  blobstore::RangeReader* store_;
  const crypto::Material material_;
  const std::vector<uint8_t> object_id_key_;
};

class RepairingChunkRangeResolver final
    : public datastream::ChunkRangeResolver {
 public:
  // `store` must outlive the resolver; the sets are copied.
  RepairingChunkRangeResolver(
      std::unique_ptr<datastream::ChunkRangeResolver> base,
      blobstore::BlobStore* store, crypto::Material material,
      std::vector<uint8_t> object_id_key,
      std::vector<redundancy::RepairSet> repair_sets);

  base::Result<std::vector<uint8_t>> ReadDataChunkAt(
      const base::Context& ctx, const format::ChunkID& chunk_id,
      const format::Hash32& plain_hash, uint64_t offset,
      uint64_t length) override;
  base::Result<size_t> ReadDataChunkInto(const base::Context& ctx,
                                         const format::ChunkID& chunk_id,
                                         const format::Hash32& plain_hash,
                                         uint64_t offset,
                                         std::span<uint8_t> out) override;

  // The whole stored chunk object rebuilt from the first set that holds
  // it; kErrNoRepairSet (bare) when none does.
  base::Result<std::vector<uint8_t>> ReconstructObject(
      const base::Context& ctx, const format::ChunkID& chunk_id);

 private:
  // A rebuilt chunk object checked for the range, as the decrypting
  // reader's source; no object when no repair set holds the chunk.
  struct Rebuilt {
    std::shared_ptr<sio::ReaderAt> object;
    format::DataChunkHeaderV1 header;
  };
  base::Result<Rebuilt> RebuiltForRange(const base::Context& ctx,
                                        const format::ChunkID& chunk_id,
                                        const format::Hash32& plain_hash,
                                        uint64_t offset, uint64_t length);

  std::unique_ptr<datastream::ChunkRangeResolver> base_;
  blobstore::BlobStore* store_;
  const crypto::Material material_;
  const std::vector<uint8_t> object_id_key_;
  const std::vector<redundancy::RepairSet> repair_sets_;
};

}  // namespace reduvoduvi::repository

#endif  // TESSARINE_REDUVODUVI_REPOSITORY_CHUNK_RESOLVER_H_
