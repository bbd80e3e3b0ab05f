// A stored data chunk object from outside: header decoding, header checks
// and ranged decryption must refuse damage without reading out of bounds,
// whatever sizes the header claims.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "reduvoduvi/crypto/crypto.h"

namespace {

reduvoduvi::crypto::Material FixedMaterial() {
  reduvoduvi::crypto::Material m;
  m.chunk_key.assign(32, 0x11);
  m.chunk_nonce.assign(32, 0x22);
  m.path_key.assign(32, 0x33);
  m.object_id_key.assign(32, 0x44);
  m.key_id = 1;
  return m;
}

}  // namespace

// Refusing an input is a normal outcome; the process aborts only when a result contradicts the
// interface, such as success with a short count.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace reduvoduvi;
  std::span<const uint8_t> object(data, size);
  if (size < format::kDataChunkHeaderSize) {
    // An input shorter than the header must not decode.
    if (format::DecodeDataChunkHeaderV1(object)) std::abort();
    return 0;
  }
  auto h = format::DecodeDataChunkHeaderV1(
      object.first(format::kDataChunkHeaderSize));
  if (!h) return 0;
  static const crypto::Material m = FixedMaterial();
  auto r = crypto::NewDecryptReaderAt(
      std::make_shared<sio::BytesReaderAt>(object), *h, m);
  if (!r) return 0;
  const uint64_t plain = h->plain_size;
  auto read = [&](uint64_t off, uint64_t len) {
    // plain_size is a claim of the header and can far exceed the input, so the buffer is capped at
    // 2^18 = 262144 bytes.
    std::vector<uint8_t> buf(size_t(std::min<uint64_t>(len, 1 << 18)));
    sio::IoResult res =
        (*r)->ReadAt(buf, int64_t(std::min<uint64_t>(off, INT64_MAX)));
    if (res.n > buf.size()) std::abort();
    if (!res.err && res.n != buf.size()) std::abort();
  };
  read(0, plain);
  // For an empty chunk this asks for byte 0, which is already past the end.
  read(plain > 0 ? plain - 1 : 0, 1);
  read(plain, 0);
  read(plain / 2, 100);
  read(65536, 10);
  return 0;
}
