/*
 * Seals blocks of path metadata with AES-256-GCM into self-describing envelopes and opens them
 * again. Each call derives its own key from the 32-byte path key and the repository, revision and
 * scope, and binds the same three strings as associated data, so a block opens only in the place
 * it was sealed for. PathEncryptionOptions chooses between this and passing blocks through
 * unchanged; its four block methods differ just in direction and scope.
 */
#include "reduvoduvi/crypto/path_encryption.h"

#include <openssl/crypto.h>

#include <cstring>

#include "base/crypto.h"
#include "base/encoding.h"
#include "base/gofmt.h"
#include "extras/sio/aead.h"
#include "extras/sio/sio.h"
#include "reduvoduvi/format/errors.h"

namespace reduvoduvi::crypto {

constexpr base::Sentinel kErrPathKeySize{
    "metadata: path encryption key must be 32 bytes"};
constexpr base::Sentinel kErrPathBlockTooShort{
    "metadata: encrypted path block too short"};
constexpr base::Sentinel kErrPathBlockMagic{
    "metadata: invalid encrypted path block magic"};
constexpr base::Sentinel kErrPathBlockSize{
    "metadata: encrypted path block size mismatch"};
// Stands both for a failed tag check and for an envelope too short to hold a tag.
constexpr base::Sentinel kErrMessageAuthentication{
    "cipher: message authentication failed"};

namespace {

// Fixed for the life of every repository.
constexpr std::string_view kPathIndexLabel = "tessarine path index seal v1";
static_assert(kPathIndexLabel.size() == 28);

// 8 + 8 + 12 bytes; the sealed data starts here. That the label above also has 28 characters is
// unrelated, as the label is not stored.
constexpr size_t kPrefix = 28;  // magic, length, nonce

// The NUL bytes mark where one string ends: "ab" and "c" give different data from "a" and "bc",
// which would be equal if simply joined.
std::string AssociatedData(std::string_view repoID, std::string_view revisionID,
                           std::string_view scope) {
  std::string ad;
  ad.reserve(repoID.size() + revisionID.size() + scope.size() + 2);
  ad.append(repoID).push_back('\0');
  ad.append(revisionID).push_back('\0');
  ad.append(scope);
  return ad;
}

base::Result<std::unique_ptr<sio::Aead>> PathMetadataAEAD(
    std::span<const uint8_t> key, std::string_view repoID,
    std::string_view revisionID, std::string_view scope) {
  base::HmacSha256Hasher h(base::AsChars(key));
  h.Update(kPathIndexLabel);
  // The explicit length is needed: a string_view made from "\0" alone would be empty and add no
  // separator.
  h.Update(std::string_view("\0", 1));
  h.Update(repoID);
  h.Update(std::string_view("\0", 1));
  h.Update(revisionID);
  h.Update(std::string_view("\0", 1));
  h.Update(scope);
  auto derived = h.Finish();
  // HMAC-SHA256 yields 32 bytes, the key size of AES-256.
  auto aead = sio::Aead::New(sio::kAES256GCM, derived);
  // Runs before the result is looked at, so the derived key is wiped from this buffer when New
  // fails too.
  OPENSSL_cleanse(derived.data(), derived.size());
  return aead;
}

void PutU64BE(uint8_t* p, uint64_t v) {
  // The most significant byte comes first: 258 is stored as six zero bytes, then 1 and 2.
  for (int i = 0; i < 8; ++i) p[i] = uint8_t(v >> (56 - 8 * i));
}
uint64_t GetU64BE(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = (v << 8) | p[i];
  return v;
}

}  // namespace

// The nonce is drawn anew for each call, so unlike data chunks the same block sealed twice gives
// different envelopes.
base::Result<std::vector<uint8_t>> EncryptPathMetadataBlock(
    std::span<const uint8_t> plain, std::span<const uint8_t> key,
    std::string_view repoID, std::string_view revisionID,
    std::string_view scope) {
  if (key.size() != 32) return base::Fail(kErrPathKeySize);
  auto aead = PathMetadataAEAD(key, repoID, revisionID, scope);
  if (!aead) return base::Fail(aead.error());
  std::vector<uint8_t> out(kPrefix + plain.size() + sio::kAeadTagSize);
  std::memcpy(out.data(), kPathEnvelopeMagic, 8);
  PutU64BE(out.data() + 8, plain.size());
  // Bytes 16 to 27 hold the nonce. It has to be filled in before Seal, which reads it from the
  // output buffer.
  if (base::Error err = base::RandomBytes(std::span(out).subspan(16, 12))) {
    return base::Fail(err);
  }
  std::string ad = AssociatedData(repoID, revisionID, scope);
  if (base::Error err = (*aead)->Seal(
          std::span<const uint8_t, 12>(out.data() + 16, 12),
          std::span(reinterpret_cast<const uint8_t*>(ad.data()), ad.size()),
          plain, std::span(out).subspan(kPrefix))) {
    return base::Fail(err);
  }
  return out;
}

base::Result<std::vector<uint8_t>> DecryptPathMetadataBlock(
    std::span<const uint8_t> envelope, std::span<const uint8_t> key,
    std::string_view repoID, std::string_view revisionID,
    std::string_view scope) {
  // The length is tested first because the magic, nonce and length field are read from fixed
  // offsets below.
  if (envelope.size() < kPrefix) return base::Fail(kErrPathBlockTooShort);
  if (std::memcmp(envelope.data(), kPathEnvelopeMagic, 8) != 0) {
    return base::Fail(kErrPathBlockMagic);
  }
  if (key.size() != 32) return base::Fail(kErrPathKeySize);
  auto sealed = envelope.subspan(kPrefix);
  // Without this test the subtraction that sizes plain would wrap around to a huge value.
  if (sealed.size() < sio::kAeadTagSize) {
    return base::Fail(kErrMessageAuthentication);
  }
  auto aead = PathMetadataAEAD(key, repoID, revisionID, scope);
  if (!aead) return base::Fail(aead.error());
  std::string ad = AssociatedData(repoID, revisionID, scope);
  std::vector<uint8_t> plain(sealed.size() - sio::kAeadTagSize);
  if (!(*aead)->Open(
          std::span<const uint8_t, 12>(envelope.data() + 16, 12),
          std::span(reinterpret_cast<const uint8_t*>(ad.data()), ad.size()),
          sealed, plain)) {
    return base::Fail(kErrMessageAuthentication);
  }
  // 64-bit comparison: a length field of any value is only compared.
  if (GetU64BE(envelope.data() + 8) != uint64_t(plain.size())) {
    OPENSSL_cleanse(plain.data(), plain.size());
    return base::Fail(kErrPathBlockSize);
  }
  return plain;
}

// An empty mode means the same as none, and key and IDs are then not looked at. With encryption
// on, both IDs must be present because they enter the key derivation.
base::Error PathEncryptionOptions::Validate() const {
  if (mode.empty() || mode == kPathEncryptionNone) return {};
  if (mode == kPathEncryptionIndexV1) {
    if (key.size() != 32) return kErrPathKeySize;
    if (repo_id.empty() || revision_id.empty()) {
      return format::WithDetail(format::kErrInvalidCanonical,
                                "path encryption scope");
    }
    return {};
  }
  return format::WithDetail(
      format::kErrInvalidCanonical,
      "unknown path encryption mode " + base::Quote(mode));
}

namespace {

using Op = base::Result<std::vector<uint8_t>> (*)(std::span<const uint8_t>,
                                                  std::span<const uint8_t>,
                                                  std::string_view,
                                                  std::string_view,
                                                  std::string_view);

// Encrypting and decrypting share one signature, so the checks stand here once for both. When
// encryption is off the caller still gets its own copy of the block, not a view of b.
base::Result<std::vector<uint8_t>> Apply(const PathEncryptionOptions& o, Op op,
                                         std::span<const uint8_t> b,
                                         std::string_view scope) {
  if (!o.Enabled()) return std::vector<uint8_t>(b.begin(), b.end());
  if (base::Error err = o.Validate()) return base::Fail(err);
  return op(b, o.key, o.repo_id, o.revision_id, scope);
}

}  // namespace

base::Result<std::vector<uint8_t>> PathEncryptionOptions::EncryptMetaBlock(
    std::span<const uint8_t> b) const {
  return Apply(*this, EncryptPathMetadataBlock, b, kScopeMetablock);
}
base::Result<std::vector<uint8_t>> PathEncryptionOptions::DecryptMetaBlock(
    std::span<const uint8_t> b) const {
  return Apply(*this, DecryptPathMetadataBlock, b, kScopeMetablock);
}
// The index has its own scope, which enters the key and the associated data; it must be opened
// with DecryptMetaBlockIndex, which passes the same scope.
base::Result<std::vector<uint8_t>> PathEncryptionOptions::EncryptMetaBlockIndex(
    std::span<const uint8_t> b) const {
  return Apply(*this, EncryptPathMetadataBlock, b, kScopeMetablockIndex);
}
base::Result<std::vector<uint8_t>> PathEncryptionOptions::DecryptMetaBlockIndex(
    std::span<const uint8_t> b) const {
  return Apply(*this, DecryptPathMetadataBlock, b, kScopeMetablockIndex);
}

}  // namespace reduvoduvi::crypto
