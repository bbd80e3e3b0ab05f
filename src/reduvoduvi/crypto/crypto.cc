/*
 * Encrypts a data chunk into a stored object, a plain header followed by encrypted packages, and
 * reads ranges of its plaintext back. Key and nonce are derived from the key material and the
 * chunk ID, so the reader rebuilds them from the header's chunk ID. Writing sends header and
 * ciphertext through one hashing writer, so the stored hash covers the whole object. Reading
 * checks the header first, then shifts offsets past it so that the decrypting layer sees
 * ciphertext from offset zero.
 */
#include "reduvoduvi/crypto/crypto.h"

#include <openssl/crypto.h>

#include <cstring>
#include <string>
#include <string_view>

#include "base/crypto.h"
#include "base/encoding.h"
#include "base/oserror.h"
#include "reduvoduvi/format/errors.h"

namespace reduvoduvi::crypto {

constexpr base::Sentinel kErrInvalidMaterial{
    "reduvoduvi crypto: invalid material"};
constexpr base::Sentinel kErrInvalidDataChunkHeader{
    "reduvoduvi crypto: invalid data chunk header"};
constexpr base::Sentinel kErrAuthenticationFailed{
    "reduvoduvi crypto: authentication failed"};
constexpr base::Sentinel kErrPlaintextHashMismatch{
    "reduvoduvi crypto: plaintext hash mismatch"};

namespace {

// Fixed for the life of every repository: stored chunks can only be read
// with the labels that wrote them.
constexpr std::string_view kPackageKeyLabel = "tessarine chunk key v1";
constexpr std::string_view kPackageNonceLabel = "tessarine chunk nonce v1";
// Stops the build if an edit changes a label's length; a change of the same length would pass, so
// the labels still need care.
static_assert(kPackageKeyLabel.size() == 22);
static_assert(kPackageNonceLabel.size() == 24);

constexpr uint64_t kHeaderSize = format::kDataChunkHeaderSize;

base::Error Detail(const base::Error& kind, std::string_view detail) {
  return format::WithDetail(kind, detail);
}

// HMAC-SHA256 keyed with key over label, one zero byte, data.
base::Sha256Digest Hmac32(std::span<const uint8_t> key, std::string_view label,
                          std::span<const uint8_t> data) {
  base::HmacSha256Hasher h(base::AsChars(key));
  h.Update(label);
  // The zero byte separates label from data, so "ab" with "c" and "a" with "bc" hash differently.
  // The explicit length is needed, since a view built from the bare literal would be empty.
  h.Update(std::string_view("\0", 1));
  h.Update(data);
  return h.Finish();
}

// The same material and chunk ID give the same key and nonce, so one chunk ID must stand for one
// plaintext under given material. The result holds the raw key, and the caller must wipe it after
// use.
sio::Config DareConfig(const Material& m, const format::ChunkID& id) {
  sio::Config c;
  // Equal bounds and a single suite leave nothing to negotiate, so streams of another version or
  // cipher are refused.
  c.min_version = sio::kVersion20;
  c.max_version = sio::kVersion20;
  c.cipher_suites = {sio::kChaCha20Poly1305};
  auto key = Hmac32(m.chunk_key, kPackageKeyLabel, id.bytes);
  c.key.assign(key.begin(), key.end());
  OPENSSL_cleanse(key.data(), key.size());
  auto nonce = Hmac32(m.chunk_nonce, kPackageNonceLabel, id.bytes);
  std::array<uint8_t, 12> n;
  // The nonce takes the first 12 of the 32 derived bytes, while the key uses all 32.
  std::memcpy(n.data(), nonce.data(), 12);
  c.nonce = n;
  return c;
}

// Overwrites the key bytes in a way the compiler may not drop, as it could with a plain memset.
void Wipe(sio::Config& c) { OPENSSL_cleanse(c.key.data(), c.key.size()); }

// Rounds up without adding to plain first, which could overflow. Zero bytes need 0 packages,
// exactly one package size needs 1, and one byte more needs 2.
uint64_t PackageCount(uint64_t plain) {
  return plain / kPackagePlainSize + (plain % kPackagePlainSize != 0 ? 1 : 0);
}

// Passes every byte to the destination and into the BLAKE3 hasher; counts
// what the destination took.
class TeeWriter final : public sio::Writer {
 public:
  explicit TeeWriter(sio::Writer& w) : w_(w) {}
  sio::IoResult Write(std::span<const uint8_t> p) override {
    sio::IoResult r = w_.Write(p);
    // A short write hashes just the accepted prefix, and the clamp keeps first() in range if the
    // destination reports more than it was given.
    size_t n = std::min(r.n, p.size());
    hasher_.Update(p.first(n));
    return r;
  }
  format::Hasher hasher_;

 private:
  sio::Writer& w_;
};

class CountingWriter final : public sio::Writer {
 public:
  explicit CountingWriter(sio::Writer& w) : w_(w) {}
  sio::IoResult Write(std::span<const uint8_t> p) override {
    sio::IoResult r = w_.Write(p);
    n_ += r.n;
    return r;
  }
  uint64_t n_ = 0;

 private:
  sio::Writer& w_;
};

// Offsets count from the first ciphertext byte.
class PayloadReaderAt final : public sio::ReaderAt {
 public:
  explicit PayloadReaderAt(std::shared_ptr<sio::ReaderAt> object)
      : object_(std::move(object)) {}
  sio::IoResult ReadAt(std::span<uint8_t> p, int64_t off) override {
    // The upper bound keeps the addition below from overflowing int64_t.
    if (off < 0 || off > INT64_MAX - int64_t(kHeaderSize)) {
      return {0, Detail(kErrInvalidDataChunkHeader, "negative offset")};
    }
    return object_->ReadAt(p, off + int64_t(kHeaderSize));
  }

 private:
  std::shared_ptr<sio::ReaderAt> object_;
};

// The same over an object that lies in memory, so packages open in place.
class ContiguousPayloadReaderAt final : public sio::ContiguousReaderAt {
 public:
  // mem must point into the same object that payload_ takes over, as that ownership keeps the raw
  // pointer valid.
  ContiguousPayloadReaderAt(std::shared_ptr<sio::ReaderAt> object,
                            const sio::ContiguousReaderAt* mem)
      : payload_(std::move(object)), mem_(mem) {}
  sio::IoResult ReadAt(std::span<uint8_t> p, int64_t off) override {
    return payload_.ReadAt(p, off);
  }
  std::span<const uint8_t> Contents() const override {
    auto all = mem_->Contents();
    // An object shorter than its header yields an empty span, because subspan past the end would
    // be undefined.
    return all.size() < kHeaderSize ? std::span<const uint8_t>()
                                    : all.subspan(kHeaderSize);
  }

 private:
  PayloadReaderAt payload_;
  const sio::ContiguousReaderAt* mem_;
};

}  // namespace

base::Error Material::Validate() const {
  if (chunk_key.empty() || chunk_nonce.empty() || object_id_key.empty()) {
    return Detail(kErrInvalidMaterial, "empty key material");
  }
  return {};
}

// Writes the header before any ciphertext, so sizes and plaintext hash are worked out in advance.
// A failure can come after bytes have reached w, and the caller must then discard what was
// written.
base::Result<EncryptedDataChunk> EncryptDataChunkWithChunkIDTo(
    sio::Writer& w, std::span<const uint8_t> plaintext,
    const Material& material, const format::ChunkID& chunkID) {
  if (base::Error err = material.Validate()) return base::Fail(err);
  format::Hash32 plain_hash = format::HashBytes(plaintext);
  auto cipher_size = sio::EncryptedStreamSize(plaintext.size());
  if (!cipher_size) return base::Fail(cipher_size.error());

  format::DataChunkHeaderV1 h;
  h.flags = 1;
  h.plain_size = plaintext.size();
  h.cipher_size = *cipher_size;
  h.package_plain_size = kPackagePlainSize;
  h.package_cipher_size = kPackageCipherSize;
  h.package_count = uint32_t(PackageCount(plaintext.size()));
  h.encryption_mode = 1;
  h.redundancy_mode = 0;
  h.compression_mode = 0;
  h.header_material_mode = 1;
  h.header_material_ref = material.key_id;
  h.chunk_id = chunkID;
  h.plaintext_content_hash = plain_hash;
  auto header = h.Encode();

  TeeWriter tee(w);
  // Goes to tee directly, so the header enters the stored hash but not the ciphertext count.
  sio::IoResult hw = tee.Write(header);
  if (hw.err) return base::Fail(hw.err);
  // A short write without an error still counts as a failure.
  if (hw.n != header.size()) return base::Fail(base::kErrShortWrite);

  sio::Config config = DareConfig(material, chunkID);
  CountingWriter counter(tee);
  auto enc = sio::EncryptWriter(&counter, config);
  Wipe(config);
  if (!enc) return base::Fail(enc.error());
  sio::IoResult r = (*enc)->Write(plaintext);
  if (r.err) {
    (void)(*enc)->Close();
    return base::Fail(r.err);
  }
  // Close seals and writes what is still buffered, so the count below is complete only after it.
  if (base::Error err = (*enc)->Close()) return base::Fail(err);
  // The header already promised this size, and readers refuse one that does not follow from the
  // plaintext size.
  if (counter.n_ != *cipher_size) {
    return base::Fail(Detail(kErrInvalidDataChunkHeader,
                             "cipher size got " + std::to_string(counter.n_) +
                                 " want " + std::to_string(*cipher_size)));
  }
  EncryptedDataChunk out;
  out.stored_hash = tee.hasher_.Sum();
  out.stored_size = kHeaderSize + counter.n_;
  return out;
}

// Accepts just the modes and package sizes that the encryption above writes. Package count and
// cipher size are recomputed from plain_size, so a header whose sizes disagree is refused before
// any decryption.
base::Error ValidateDataChunkHeader(const format::DataChunkHeaderV1& h) {
  if (h.encryption_mode != 1) {
    return Detail(kErrInvalidDataChunkHeader, "encryption mode");
  }
  if (h.flags != 1)
    return Detail(kErrInvalidDataChunkHeader, "cipher suite flag");
  if (h.package_plain_size != kPackagePlainSize ||
      h.package_cipher_size != kPackageCipherSize) {
    return Detail(kErrInvalidDataChunkHeader, "package size");
  }
  if (uint32_t(PackageCount(h.plain_size)) != h.package_count) {
    return Detail(kErrInvalidDataChunkHeader, "package count");
  }
  auto cipher_size = sio::EncryptedStreamSize(h.plain_size);
  if (!cipher_size) return cipher_size.error();
  if (h.cipher_size != *cipher_size) {
    return Detail(kErrInvalidDataChunkHeader, "cipher size");
  }
  if (h.compression_mode != 0 || h.redundancy_mode != 0) {
    return Detail(kErrInvalidDataChunkHeader, "unsupported mode");
  }
  if (h.header_material_mode != 1) {
    return Detail(kErrInvalidDataChunkHeader, "header material mode");
  }
  return {};
}

base::Result<std::unique_ptr<DecryptReaderAt>> NewDecryptReaderAt(
    std::shared_ptr<sio::ReaderAt> object,
    const format::DataChunkHeaderV1& header, const Material& material) {
  if (base::Error err = material.Validate()) return base::Fail(err);
  if (base::Error err = ValidateDataChunkHeader(header)) return base::Fail(err);
  sio::Config config = DareConfig(material, header.chunk_id);
  std::shared_ptr<sio::ReaderAt> payload;
  // The cast must come before object is moved. The pointer stays valid because the new payload
  // keeps the object alive.
  if (auto* mem = dynamic_cast<const sio::ContiguousReaderAt*>(object.get())) {
    payload =
        std::make_shared<ContiguousPayloadReaderAt>(std::move(object), mem);
  } else {
    payload = std::make_shared<PayloadReaderAt>(std::move(object));
  }
  auto plain = sio::DecryptReaderAt(std::move(payload), config);
  Wipe(config);
  if (!plain) return base::Fail(plain.error());
  return std::unique_ptr<DecryptReaderAt>(
      new DecryptReaderAt(header, std::move(*plain)));
}

sio::IoResult DecryptReaderAt::ReadAt(std::span<uint8_t> p, int64_t off) {
  if (off < 0)
    return {0, Detail(kErrInvalidDataChunkHeader, "negative offset")};
  // A range past the end gives zero bytes and end of file, not the part that exists: with 100
  // plaintext bytes, 10 bytes at 90 are read but 11 are refused. Testing the offset first keeps
  // the subtraction from wrapping.
  if (uint64_t(off) > header_.plain_size ||
      p.size() > header_.plain_size - uint64_t(off)) {
    return {0, base::kEOF};
  }
  sio::IoResult r = plain_->ReadAt(p, off);
  if (!r.err) return r;
  // Errors of the decrypting layer become authentication failures, while others, such as a failed
  // read of the object, pass through unchanged so callers can tell them apart.
  if (base::As<sio::Error>(r.err) != nullptr) {
    return {r.n, Detail(kErrAuthenticationFailed, r.err.Message())};
  }
  return r;
}

}  // namespace reduvoduvi::crypto
