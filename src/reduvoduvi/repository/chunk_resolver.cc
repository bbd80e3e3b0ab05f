/*
 * Reads plaintext ranges out of encrypted data chunks held in a blob store. The plain resolver
 * fetches a chunk's header, checks it against the wanted id, hash and range, and then decrypts the
 * range through ranged store reads. The repairing resolver wraps another one and steps in when
 * that fails: it rebuilds the whole encrypted object from a repair set and puts it through the
 * same header checks and decryption. Rebuilt objects are neither written back nor cached here, so
 * each failing read repeats the work.
 */
#include "reduvoduvi/repository/chunk_resolver.h"

#include <limits>
#include <map>
#include <utility>

#include "base/oserror.h"
#include "extras/sio/sio.h"
#include "reduvoduvi/format/ids.h"

namespace reduvoduvi::repository {

namespace {

constexpr uint64_t kHeaderSize = format::kDataChunkHeaderSize;

// The detail goes into the text while the sentinel stays attached as the cause, so the error keeps
// its kind.
base::Error Corrupt(std::string_view detail) {
  return base::WithCause(
      kErrObjectGraphCorrupt.Message() + ": " + std::string(detail),
      kErrObjectGraphCorrupt);
}

base::Error Unavailable(std::string_view detail) {
  return base::WithCause(
      kErrFileUnavailable.Message() + ": " + std::string(detail),
      kErrFileUnavailable);
}

// One stored object of a range-reading store as the random-access source of
// the decrypting reader: each ReadAt is one ranged store read, cut at the
// object's size.
class StoreObjectReaderAt final : public sio::ReaderAt {
 public:
  explicit StoreObjectReaderAt(blobstore::ObjectReaderAt r)
      : r_(std::move(r)) {}
  sio::IoResult ReadAt(std::span<uint8_t> p, int64_t off) override {
    auto r = r_.ReadAt(p, off);
    return {r.n, std::move(r.err)};
  }

 private:
  blobstore::ObjectReaderAt r_;
};

// The 128 header bytes of the chunk object through one ranged read whose
// size is unknown and whose hash is not checked.
base::Result<format::DataChunkHeaderV1> ReadHeader(
    const base::Context& ctx, blobstore::RangeReader& store,
    const format::ChunkID& chunk_id) {
  blobstore::ObjectRef ref;
  ref.kind = std::string(blobstore::kKindData);
  ref.id = format::As<format::ObjectID>(chunk_id);
  // The object's length follows from cipher_size, which is inside the header being fetched, so no
  // real size can be given yet.
  ref.size = std::numeric_limits<uint64_t>::max();
  auto rc = store.GetRange(ctx, ref, 0, kHeaderSize);
  if (!rc) return base::Fail(rc.error());
  // Closes the stream on every way out, including failed and short reads. A close error is dropped
  // because the bytes already read decide the result.
  auto close = base::ScopeExit([&] { base::IgnoreError((*rc)->Close()); });
  std::vector<uint8_t> buf(kHeaderSize);
  size_t got = 0;
  // One Read may deliver fewer bytes than asked for, so reading goes on until the buffer is full
  // or a read returns zero.
  while (got < buf.size()) {
    auto n = (*rc)->Read(std::span<uint8_t>(buf).subspan(got));
    if (!n) return base::Fail(n.error());
    if (*n == 0) break;
    got += *n;
  }
  if (got < buf.size()) {
    // An object with no bytes gives a plain end of file; one that stops early, say after 50 of 128
    // bytes, gives an unexpected end.
    return base::Fail(got == 0 ? base::kEOF : base::kErrUnexpectedEOF);
  }
  return format::DecodeDataChunkHeaderV1(buf);
}

// Compares by subtraction because offset + length could wrap: offset 1 with length 2^64 - 1 would
// add up to 0 and pass. With plain_size 50000 and offset 49990, length 10 fits and 11 does not.
// The subtraction cannot underflow, as offset is tested first.
base::Error CheckRange(const format::DataChunkHeaderV1& h, uint64_t offset,
                       uint64_t length) {
  if (offset > h.plain_size || length > h.plain_size - offset) {
    return Unavailable("data chunk range outside size");
  }
  return {};
}

// out.size() plaintext bytes at `offset` through the decrypting reader,
// straight into `out`.
base::Error DecryptRangeInto(std::shared_ptr<sio::ReaderAt> object,
                             const format::DataChunkHeaderV1& header,
                             const crypto::Material& material, uint64_t offset,
                             std::span<uint8_t> out) {
  auto dec = crypto::NewDecryptReaderAt(std::move(object), header, material);
  if (!dec) return dec.error();
  const uint64_t length = out.size();
  // offset <= PlainSize, which the decrypting reader bounds by 2^48.
  sio::IoResult r = (*dec)->ReadAt(out, static_cast<int64_t>(offset));
  // A reader may report end of file along with the last bytes, so that counts as success when the
  // full length arrived. Any other error fails the read even if all bytes came.
  if (r.err && !(base::Is(r.err, base::kEOF) && r.n == length)) {
    if (base::Is(r.err, base::kEOF)) return base::kErrUnexpectedEOF;
    return r.err;
  }
  // Catches a short read that came without an error, so success means that `out` is completely
  // filled.
  if (r.n < length) return base::kErrUnexpectedEOF;
  return {};
}

// The same into a new buffer of `length` bytes.
base::Result<std::vector<uint8_t>> DecryptRange(
    std::shared_ptr<sio::ReaderAt> object,
    const format::DataChunkHeaderV1& header, const crypto::Material& material,
    uint64_t offset, uint64_t length) {
  std::vector<uint8_t> out(length);
  if (base::Error err =
          DecryptRangeInto(std::move(object), header, material, offset, out)) {
    return base::Fail(err);
  }
  return out;
}

}  // namespace

// Compares header fields only and reads no ciphertext. The id must match in every case; a zero
// plain_hash means the caller has no expected hash, and an empty key turns off the derivation of
// the id. The resolvers run this before decrypting, on stored and on rebuilt chunks alike.
base::Error ValidateDataChunkHeader(std::span<const uint8_t> object_id_key,
                                    const format::ChunkID& chunk_id,
                                    const format::Hash32& plain_hash,
                                    const format::DataChunkHeaderV1& header) {
  if (header.chunk_id != chunk_id) {
    return Corrupt("data chunk header id mismatch");
  }
  if (!plain_hash.IsZero() && header.plaintext_content_hash != plain_hash) {
    return Corrupt("data chunk plaintext hash mismatch");
  }
  if (!object_id_key.empty()) {
    // The id is a function of the key and the plaintext hash, so this ties the header's hash to
    // the requested chunk even when the caller gave no hash.
    format::ObjectID want = format::ObjectIDFromPlainHash(
        object_id_key, header.plaintext_content_hash);
    if (format::As<format::ChunkID>(want) != chunk_id) {
      return Corrupt("data chunk plaintext hash/id mismatch");
    }
  }
  return {};
}

// The store is borrowed and must outlive the resolver; the key material and the id key are held by
// the resolver itself.
EncryptedChunkRangeResolver::EncryptedChunkRangeResolver(
    blobstore::RangeReader* store, crypto::Material material,
    std::vector<uint8_t> object_id_key)
    : store_(store),
      material_(std::move(material)),
      object_id_key_(std::move(object_id_key)) {}

base::Result<std::vector<uint8_t>> EncryptedChunkRangeResolver::ReadDataChunkAt(
    const base::Context& ctx, const format::ChunkID& chunk_id,
    const format::Hash32& plain_hash, uint64_t offset, uint64_t length) {
  // An empty range succeeds without touching the store, so it says nothing about whether the chunk
  // exists.
  if (length == 0) return std::vector<uint8_t>{};
  // Refuses lengths beyond the signed 64-bit range before any store access.
  if (length > uint64_t(std::numeric_limits<int64_t>::max())) {
    return base::Fail(Unavailable("requested range too large"));
  }
  auto header = ReadHeader(ctx, *store_, chunk_id);
  if (!header) return base::Fail(header.error());
  auto view = OpenForRange(ctx, *header, chunk_id, plain_hash, offset, length);
  if (!view) return base::Fail(view.error());
  // The output buffer is allocated only now, when OpenForRange has shown that length fits within
  // the header's plain_size.
  return DecryptRange(std::move(*view), *header, material_, offset, length);
}

// Takes the same steps as ReadDataChunkAt but decrypts into the caller's memory. It either fills
// the whole span and returns its size or fails; after a failure the content of the span must not
// be used.
base::Result<size_t> EncryptedChunkRangeResolver::ReadDataChunkInto(
    const base::Context& ctx, const format::ChunkID& chunk_id,
    const format::Hash32& plain_hash, uint64_t offset, std::span<uint8_t> out) {
  if (out.empty()) return size_t{0};
  auto header = ReadHeader(ctx, *store_, chunk_id);
  if (!header) return base::Fail(header.error());
  auto view =
      OpenForRange(ctx, *header, chunk_id, plain_hash, offset, out.size());
  if (!view) return base::Fail(view.error());
  if (base::Error err =
          DecryptRangeInto(std::move(*view), *header, material_, offset, out)) {
    return base::Fail(err);
  }
  return out.size();
}

// Runs the checks that need only the header, then returns a reader over the entire stored object,
// header included. The range is only checked here, not read, so callers pass the same offset and
// length on to the decryption.
base::Result<std::shared_ptr<sio::ReaderAt>>
EncryptedChunkRangeResolver::OpenForRange(
    const base::Context& ctx, const format::DataChunkHeaderV1& header,
    const format::ChunkID& chunk_id, const format::Hash32& plain_hash,
    uint64_t offset, uint64_t length) {
  if (base::Error err = ValidateDataChunkHeader(object_id_key_, chunk_id,
                                                plain_hash, header)) {
    return base::Fail(err);
  }
  if (base::Error err = CheckRange(header, offset, length)) {
    return base::Fail(err);
  }
  blobstore::ObjectRef ref;
  ref.kind = std::string(blobstore::kKindData);
  ref.id = format::As<format::ObjectID>(chunk_id);
  // The header is input from the store, so its size is tested before the addition below could
  // wrap.
  if (header.cipher_size > std::numeric_limits<uint64_t>::max() - kHeaderSize) {
    return base::Fail(crypto::kErrInvalidDataChunkHeader);
  }
  // Now the true object size is known and bounds the ranged reads: a cipher_size of 1000 gives
  // 1128.
  ref.size = kHeaderSize + header.cipher_size;
  return std::shared_ptr<sio::ReaderAt>(std::make_shared<StoreObjectReaderAt>(
      blobstore::NewObjectReaderAt(ctx, *store_, ref)));
}

// Takes over the wrapped resolver but borrows the store. Material and id key are needed here as
// well, because rebuilt objects are checked and decrypted by this class and not by the wrapped
// one.
RepairingChunkRangeResolver::RepairingChunkRangeResolver(
    std::unique_ptr<datastream::ChunkRangeResolver> base,
    blobstore::BlobStore* store, crypto::Material material,
    std::vector<uint8_t> object_id_key,
    std::vector<redundancy::RepairSet> repair_sets)
    : base_(std::move(base)),
      store_(store),
      material_(std::move(material)),
      object_id_key_(std::move(object_id_key)),
      repair_sets_(std::move(repair_sets)) {}

namespace {

// Fetches a whole block and accepts it only if size and hash match the repair set. A damaged block
// used as input would yield a wrong rebuilt object.
base::Result<std::vector<uint8_t>> ReadVerifiedRepairBlock(
    const base::Context& ctx, blobstore::BlobStore& store, uint64_t size,
    const blobstore::ObjectRef& ref, const format::Hash32& hash) {
  auto got = blobstore::GetBytes(ctx, store, ref);
  if (!got) return base::Fail(got.error());
  // The cheap length comparison comes first, so a block of the wrong size is not hashed.
  if (got->size() != size) {
    return base::Fail(
        Corrupt("repair block size mismatch for " + format::Hex(ref.id)));
  }
  if (format::HashBytes(*got) != hash) {
    return base::Fail(
        Corrupt("repair block hash mismatch for " + format::Hex(ref.id)));
  }
  return got;
}

}  // namespace

// Finds the first repair set that lists the chunk and computes its object from the other data
// blocks and one parity block. With four data blocks and index 1 wanted, it reads 0, 2, 3 and the
// parity. One parity block can make up for one lost block, so a failure on any of these reads ends
// the rebuild. All blocks read are held in memory together.
base::Result<std::vector<uint8_t>>
RepairingChunkRangeResolver::ReconstructObject(
    const base::Context& ctx, const format::ChunkID& chunk_id) {
  const format::ObjectID id = format::As<format::ObjectID>(chunk_id);
  const redundancy::RepairSet* set = nullptr;
  const redundancy::DataBlock* missing = nullptr;
  for (const auto& s : repair_sets_) {
    // A broken set ends the rebuild even when a later one would cover the
    // chunk: sets are tried in their given order only.
    if (base::Error err = s.Validate()) return base::Fail(err);
    for (const auto& b : s.data_blocks) {
      // The kind is compared too, since a set's blocks carry a kind beside the id and only data
      // objects are wanted.
      if (b.ref.kind == blobstore::kKindData && b.ref.id == id) {
        missing = &b;
        break;
      }
    }
    if (missing != nullptr) {
      set = &s;
      break;
    }
  }
  // This exact error tells RebuiltForRange that no set covers the chunk, as opposed to a rebuild
  // that was tried and failed.
  if (set == nullptr) return base::Fail(kErrNoRepairSet);
  std::map<int64_t, std::vector<uint8_t>> kept;
  for (const auto& b : set->data_blocks) {
    // The wanted block is left out even if it still exists in the store, as it may be there but
    // damaged.
    if (b.index == missing->index) continue;
    auto got = ReadVerifiedRepairBlock(ctx, *store_, b.size, b.ref, b.hash);
    if (!got) return base::Fail(got.error());
    // Keyed by the block's index in the set, not by reading order, so the gap left by the wanted
    // block stays visible.
    kept[b.index] = std::move(*got);
  }
  const redundancy::ParityBlock& p = set->parity_blocks.front();
  auto parity = ReadVerifiedRepairBlock(ctx, *store_, p.size, p.ref, p.hash);
  if (!parity) return base::Fail(parity.error());
  auto rebuilt =
      redundancy::ReconstructSingleParityBlock(*parity, kept, *set, *missing);
  if (!rebuilt) return base::Fail(Corrupt(rebuilt.error().Message()));
  return rebuilt;
}

// Tries the wrapped resolver first and attempts a rebuild after any error from it, whatever the
// cause. If the rebuild itself fails, its error replaces the direct one.
base::Result<std::vector<uint8_t>> RepairingChunkRangeResolver::ReadDataChunkAt(
    const base::Context& ctx, const format::ChunkID& chunk_id,
    const format::Hash32& plain_hash, uint64_t offset, uint64_t length) {
  auto direct =
      base_->ReadDataChunkAt(ctx, chunk_id, plain_hash, offset, length);
  if (direct) return direct;
  auto rebuilt = RebuiltForRange(ctx, chunk_id, plain_hash, offset, length);
  if (!rebuilt) return base::Fail(rebuilt.error());
  // No object means that no repair set covers the chunk, so the caller gets the original error.
  if (!rebuilt->object) return direct;
  return DecryptRange(std::move(rebuilt->object), rebuilt->header, material_,
                      offset, length);
}

base::Result<size_t> RepairingChunkRangeResolver::ReadDataChunkInto(
    const base::Context& ctx, const format::ChunkID& chunk_id,
    const format::Hash32& plain_hash, uint64_t offset, std::span<uint8_t> out) {
  auto direct =
      base_->ReadDataChunkInto(ctx, chunk_id, plain_hash, offset, out);
  if (direct) return direct;
  auto rebuilt = RebuiltForRange(ctx, chunk_id, plain_hash, offset, out.size());
  if (!rebuilt) return base::Fail(rebuilt.error());
  if (!rebuilt->object) return direct;
  // The failed direct read may have left bytes in `out`; decryption covers the full span and so
  // overwrites them.
  if (base::Error err =
          DecryptRangeInto(std::move(rebuilt->object), rebuilt->header,
                           material_, offset, out)) {
    return base::Fail(err);
  }
  return out.size();
}

// Rebuilds the object and holds it to the same header and range checks as a stored one. A result
// with a null object means that no repair set applies and is not an error. The header is returned
// alongside because decryption needs it.
base::Result<RepairingChunkRangeResolver::Rebuilt>
RepairingChunkRangeResolver::RebuiltForRange(const base::Context& ctx,
                                             const format::ChunkID& chunk_id,
                                             const format::Hash32& plain_hash,
                                             uint64_t offset, uint64_t length) {
  auto object = ReconstructObject(ctx, chunk_id);
  if (!object) {
    if (object.error() == kErrNoRepairSet) return Rebuilt{};
    return base::Fail(object.error());
  }
  // Must precede the slice below, since taking the first 128 bytes of a shorter span is undefined.
  if (object->size() < kHeaderSize) return base::Fail(base::kErrUnexpectedEOF);
  auto header = format::DecodeDataChunkHeaderV1(
      std::span<const uint8_t>(*object).first(kHeaderSize));
  if (!header) return base::Fail(header.error());
  if (base::Error err = ValidateDataChunkHeader(object_id_key_, chunk_id,
                                                plain_hash, *header)) {
    return base::Fail(err);
  }
  // The overflow test stands first so that the sum is computed only when it cannot wrap. The whole
  // object is in hand, so its length must match exactly: cipher_size 1000 needs 1128 bytes.
  if (header->cipher_size >
          std::numeric_limits<uint64_t>::max() - kHeaderSize ||
      object->size() != kHeaderSize + header->cipher_size) {
    return base::Fail(Corrupt("data chunk object size mismatch"));
  }
  if (base::Error err = CheckRange(*header, offset, length)) {
    return base::Fail(err);
  }
  auto bytes = std::make_shared<std::vector<uint8_t>>(std::move(*object));
  // The rebuilt object in memory, owned by the decrypting reader.
  struct Owned final : sio::ContiguousReaderAt {
    // Declared before `r`, because members are initialized in declaration order and `r` is built
    // over this buffer. Sharing ownership keeps the bytes alive as long as the reader, after this
    // function has returned.
    std::shared_ptr<std::vector<uint8_t>> data;
    sio::BytesReaderAt r;
    explicit Owned(std::shared_ptr<std::vector<uint8_t>> d)
        : data(std::move(d)), r(*data) {}
    sio::IoResult ReadAt(std::span<uint8_t> p, int64_t off) override {
      return r.ReadAt(p, off);
    }
    std::span<const uint8_t> Contents() const override { return *data; }
  };
  return Rebuilt{std::make_shared<Owned>(bytes), *header};
}

}  // namespace reduvoduvi::repository
