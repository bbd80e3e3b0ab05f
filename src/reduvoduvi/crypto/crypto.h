// Data chunk encryption: a plaintext chunk becomes one stored "data" object,
// a 128-byte header followed by a DARE 2.0 stream sealed with
// ChaCha20-Poly1305 under a key and nonce derived from the repository's key
// material and the chunk's ChunkID; any plaintext range of a stored object
// can be decrypted on its own.
//
// Encryption is deterministic: the same plaintext in the same repository
// always gives the same stored bytes, so storing a chunk again matches the
// object already there. Nothing secret is stored: the header names the
// material only by its key identifier.
#ifndef TESSARINE_REDUVODUVI_CRYPTO_CRYPTO_H_
#define TESSARINE_REDUVODUVI_CRYPTO_CRYPTO_H_

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "base/error.h"
#include "extras/sio/sio.h"
#include "reduvoduvi/format/chunk_header.h"
#include "reduvoduvi/format/ids.h"

namespace reduvoduvi::crypto {

extern const base::Sentinel
    kErrInvalidMaterial;  // "reduvoduvi crypto: invalid material"
extern const base::Sentinel
    kErrInvalidDataChunkHeader;  // "... invalid data chunk header"
extern const base::Sentinel
    kErrAuthenticationFailed;  // "... authentication failed"
extern const base::Sentinel
    kErrPlaintextHashMismatch;  // "... plaintext hash mismatch"

// The key material of one repository (derived from the master key by the
// key file's Material()). Held in memory only.
struct Material {
  std::vector<uint8_t> chunk_key;    // secret behind each chunk's key
  std::vector<uint8_t> chunk_nonce;  // secret behind each chunk's nonce
  std::vector<uint8_t> path_key;     // path metadata sealing; not used here
  // The key of the repository's object IDs (ObjectIDFromPlainHash). For an
  // encrypted repository it is derived from the master key, so whoever
  // reads the storage cannot test whether a known plaintext is stored.
  std::vector<uint8_t> object_id_key;
  uint64_t key_id = 0;  // written into each chunk header

  // ChunkKey, ChunkNonce and ObjectIDKey must be non-empty:
  // "reduvoduvi crypto: invalid material: empty key material".
  base::Error Validate() const;
};

struct EncryptedDataChunk {
  format::Hash32 stored_hash;  // BLAKE3-256 of header and ciphertext
  uint64_t stored_size = 0;    // always 128 + CipherSize
};

// The header values this version writes for a plaintext of `plain_size`
// bytes (without ChunkID, hash and material reference).
inline constexpr uint32_t kPackagePlainSize = 65536;
inline constexpr uint32_t kPackageCipherSize = 65568;

// Writes the header and then the ciphertext of `plaintext` to w, and
// nothing else. chunkID is the caller's (the keyed ID of the plaintext's
// BLAKE3-256); it is not compared with the plaintext. On failure w may hold
// a partial object, which the caller discards.
base::Result<EncryptedDataChunk> EncryptDataChunkWithChunkIDTo(
    sio::Writer& w, std::span<const uint8_t> plaintext,
    const Material& material, const format::ChunkID& chunkID);

// Random access to the plaintext of one stored data chunk object. ReadAt
// returns exactly p.size() bytes or an error; a range that sticks out of
// the chunk is refused whole (0 and base::kEOF). Damage of any kind is
// kErrAuthenticationFailed. Concurrent ReadAt calls are allowed when the
// object reader allows them.
class DecryptReaderAt final : public sio::ReaderAt {
 public:
  sio::IoResult ReadAt(std::span<uint8_t> p, int64_t off) override;
  const format::DataChunkHeaderV1& header() const { return header_; }

 private:
  friend base::Result<std::unique_ptr<DecryptReaderAt>> NewDecryptReaderAt(
      std::shared_ptr<sio::ReaderAt> object,
      const format::DataChunkHeaderV1& header, const Material& material);
  DecryptReaderAt(format::DataChunkHeaderV1 h,
                  std::unique_ptr<sio::ReaderAt> plain)
      : header_(std::move(h)), plain_(std::move(plain)) {}
  format::DataChunkHeaderV1 header_;
  std::unique_ptr<sio::ReaderAt> plain_;
};

// `object` reads the complete stored object (header included); `header` is
// its decoded header, which is checked here before any key is derived. The
// caller checks ChunkID and plaintext hash against what it expects.
base::Result<std::unique_ptr<DecryptReaderAt>> NewDecryptReaderAt(
    std::shared_ptr<sio::ReaderAt> object,
    const format::DataChunkHeaderV1& header, const Material& material);

// The header checks of NewDecryptReaderAt, in their order.
base::Error ValidateDataChunkHeader(const format::DataChunkHeaderV1& header);

}  // namespace reduvoduvi::crypto

#endif  // TESSARINE_REDUVODUVI_CRYPTO_CRYPTO_H_
