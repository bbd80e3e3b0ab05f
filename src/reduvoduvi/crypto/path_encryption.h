// Path metadata sealing. A revision's metablocks and metablock index name
// every path of the source; in mode "path-index-v1" each is stored sealed in
// an envelope with AES-256-GCM under a key derived from the repository's
// path key for exactly one repository, revision and scope:
//
//   "QXPENC01" | plain length u64 BE | nonce [12] | ciphertext | tag [16]
//
// The envelope is the whole stored object (its ID and hash are over the
// envelope); each seal draws a fresh random nonce. The length field is not
// authenticated by the cipher but checked against the opened plaintext.
#ifndef TESSARINE_REDUVODUVI_CRYPTO_PATH_ENCRYPTION_H_
#define TESSARINE_REDUVODUVI_CRYPTO_PATH_ENCRYPTION_H_

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace reduvoduvi::crypto {

inline constexpr std::string_view kPathEncryptionNone = "none";
inline constexpr std::string_view kPathEncryptionIndexV1 = "path-index-v1";
inline constexpr std::string_view kScopeMetablock = "metablock";
inline constexpr std::string_view kScopeMetablockIndex = "metablock-index";
inline constexpr char kPathEnvelopeMagic[] = "QXPENC01";  // 8 bytes stored
inline constexpr size_t kPathEnvelopeOverhead = 44;

extern const base::Sentinel
    kErrPathKeySize;  // "metadata: path encryption key must be 32 bytes"
extern const base::Sentinel
    kErrPathBlockTooShort;  // "metadata: encrypted path block too short"
extern const base::Sentinel
    kErrPathBlockMagic;  // "metadata: invalid encrypted path block magic"
extern const base::Sentinel
    kErrPathBlockSize;  // "metadata: encrypted path block size mismatch"
// The cipher's own failure: wrong key, repository, revision or scope, or
// any changed byte.
extern const base::Sentinel
    kErrMessageAuthentication;  // "cipher: message authentication failed"

base::Result<std::vector<uint8_t>> EncryptPathMetadataBlock(
    std::span<const uint8_t> plain, std::span<const uint8_t> key,
    std::string_view repoID, std::string_view revisionID,
    std::string_view scope);

base::Result<std::vector<uint8_t>> DecryptPathMetadataBlock(
    std::span<const uint8_t> envelope, std::span<const uint8_t> key,
    std::string_view repoID, std::string_view revisionID,
    std::string_view scope);

// How a revision's metadata is sealed; carried by the metadata writer's and
// reader's options, filled from the key material and the revision.
struct PathEncryptionOptions {
  std::string mode;          // "" or "none": no sealing; "path-index-v1"
  std::vector<uint8_t> key;  // the repository's path key, 32 bytes
  std::string repo_id;
  std::string revision_id;
  uint64_t key_id = 0;  // carried along; takes no part in sealing

  // "" and "none" are valid. "path-index-v1" needs a 32-byte key and both
  // IDs ("%w: path encryption scope" around the format's invalid-canonical
  // error). Any other mode: "%w: unknown path encryption mode %q".
  // The metadata writer and reader call it when they are built.
  base::Error Validate() const;

  // Seal or open with the scope "metablock" / "metablock-index". With mode
  // "" or "none" the bytes pass unchanged; any other mode is validated
  // first, so an unknown mode fails instead of passing data through.
  base::Result<std::vector<uint8_t>> EncryptMetaBlock(
      std::span<const uint8_t> b) const;
  base::Result<std::vector<uint8_t>> DecryptMetaBlock(
      std::span<const uint8_t> b) const;
  base::Result<std::vector<uint8_t>> EncryptMetaBlockIndex(
      std::span<const uint8_t> b) const;
  base::Result<std::vector<uint8_t>> DecryptMetaBlockIndex(
      std::span<const uint8_t> b) const;

  bool Enabled() const { return !mode.empty() && mode != kPathEncryptionNone; }
};

}  // namespace reduvoduvi::crypto

#endif  // TESSARINE_REDUVODUVI_CRYPTO_PATH_ENCRYPTION_H_
