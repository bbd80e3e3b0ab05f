// A stored object of a range-reading store as the random-access source of
// a DecryptReaderAt: each ReadAt is one ranged read of the store.
#ifndef TESSARINE_REDUVODUVI_CRYPTO_OBJECT_READER_H_
#define TESSARINE_REDUVODUVI_CRYPTO_OBJECT_READER_H_

#include <memory>

#include "extras/sio/sio.h"
#include "reduvoduvi/blobstore/blobstore.h"

namespace reduvoduvi::crypto {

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

// The store must outlive the reader.
inline std::shared_ptr<sio::ReaderAt> NewStoreObjectReaderAt(
    const base::Context& ctx, blobstore::RangeReader& store,
    const blobstore::ObjectRef& ref) {
  return std::make_shared<StoreObjectReaderAt>(
      blobstore::NewObjectReaderAt(ctx, store, ref));
}

}  // namespace reduvoduvi::crypto

#endif  // TESSARINE_REDUVODUVI_CRYPTO_OBJECT_READER_H_
