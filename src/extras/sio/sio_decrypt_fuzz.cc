// Feeds arbitrary bytes to the DARE stream readers (every version and suite
// setting) and checks round trips of arbitrary plaintext. The first input
// byte picks the mode; the rest is the stream or the plaintext.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "extras/sio/sio.h"

namespace {

sio::Config ConfigFor(uint8_t mode) {
  sio::Config c;
  c.key.resize(32);
  for (int i = 0; i < 32; ++i) c.key[i] = uint8_t(i);
  std::array<uint8_t, 12> nonce{};
  for (int i = 0; i < 12; ++i) nonce[i] = uint8_t(0x40 + i);
  c.nonce = nonce;
  switch (mode & 3) {
    case 0:
      c.min_version = c.max_version = sio::kVersion20;
      c.cipher_suites = {sio::kChaCha20Poly1305};
      break;
    case 1:
      c.min_version = c.max_version = sio::kVersion20;
      c.cipher_suites = {sio::kAES256GCM, sio::kChaCha20Poly1305};
      break;
    case 2:
      c.min_version = c.max_version = sio::kVersion10;
      c.cipher_suites = {sio::kChaCha20Poly1305};
      break;
    default:
      c.cipher_suites = {sio::kChaCha20Poly1305, sio::kAES256GCM};
      break;
  }
  return c;
}

void Read(sio::ReaderAt& r, int64_t off, size_t len) {
  std::vector<uint8_t> buf(len);
  sio::IoResult res = r.ReadAt(buf, off);
  if (res.n > len) std::abort();
  if (res.n < len && !res.err) std::abort();  // short reads carry an error
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  uint8_t mode = data[0];
  sio::Config c = ConfigFor(mode);
  std::span<const uint8_t> rest(data + 1, size - 1);

  if (mode & 0x80) {
    // Round trip: write in pieces of a size the input chooses.
    size_t piece = size_t(rest[0]) * 97 + 1;
    std::vector<uint8_t> out;
    sio::VectorWriter w(&out);
    auto enc = sio::EncryptWriter(&w, c);
    if (!enc) std::abort();
    for (size_t i = 0; i < rest.size(); i += piece) {
      auto p = rest.subspan(i, std::min(piece, rest.size() - i));
      if ((*enc)->Write(p).err) std::abort();
    }
    if ((*enc)->Close()) std::abort();
    if ((mode & 3) != 2 &&
        out.size() != *sio::EncryptedStreamSize(rest.size())) {
      std::abort();
    }
    auto dec =
        sio::DecryptReaderAt(std::make_shared<sio::BytesReaderAt>(out), c);
    if (!dec) std::abort();
    std::vector<uint8_t> back(rest.size());
    sio::IoResult r = (*dec)->ReadAt(back, 0);
    if (r.err || std::memcmp(back.data(), rest.data(), rest.size()) != 0) {
      std::abort();
    }
    return 0;
  }

  auto dec =
      sio::DecryptReaderAt(std::make_shared<sio::BytesReaderAt>(rest), c);
  if (!dec) return 0;
  Read(**dec, 0, std::min<size_t>(rest.size() + 1, 3 * 65536));
  Read(**dec, 0, 0);
  for (int64_t off :
       {int64_t(1), int64_t(65535), int64_t(65536), int64_t(65537),
        int64_t(2) * 65536, int64_t(mode) * 1000}) {
    Read(**dec, off, 100);
  }
  return 0;
}
