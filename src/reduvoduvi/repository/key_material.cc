/*
 * Decides which keys are in force from three sources: an explicit object-ID key, configured
 * material and the built-in values. CryptoMaterial settles the object-ID key first through
 * ObjectIDKeyInForce, then takes or fills in the chunk key, and finally derives a missing path key
 * from that chunk key. The functions keep no state, so equal inputs give equal material.
 */
#include "reduvoduvi/repository/key_material.h"

#include <algorithm>
#include <string>

#include "base/crypto.h"

namespace reduvoduvi::repository {

constexpr base::Sentinel kErrObjectIDKeyMismatch{
    "reduvoduvi repository: object-ID key differs from the key material's",
    base::Category::kInvalidArgument};

namespace {

std::vector<uint8_t> Bytes(std::string_view s) {
  return std::vector<uint8_t>(s.begin(), s.end());
}

std::vector<uint8_t> Filled(uint8_t b) { return std::vector<uint8_t>(32, b); }

}  // namespace

base::Result<std::vector<uint8_t>> ObjectIDKeyInForce(
    std::span<const uint8_t> object_id_key, const crypto::Material& configured,
    bool use_built_in_object_id_key) {
  // Material counts as configured here only with both keys. One with a chunk key alone is not
  // compared with the explicit key and cannot supply one.
  bool has_configured =
      !configured.chunk_key.empty() && !configured.object_id_key.empty();
  if (!object_id_key.empty()) {
    if (has_configured &&
        !std::ranges::equal(object_id_key, configured.object_id_key)) {
      return base::Fail(kErrObjectIDKeyMismatch);
    }
    return std::vector<uint8_t>(object_id_key.begin(), object_id_key.end());
  }
  if (has_configured) return configured.object_id_key;
  if (use_built_in_object_id_key) {
    return Bytes(kBuiltInKeys.default_object_id_key);
  }
  return base::Fail(metadata::kErrNoObjectIDKey);
}

base::Result<crypto::Material> CryptoMaterial(
    const crypto::Material& configured, std::span<const uint8_t> object_id_key,
    bool use_built_in_object_id_key) {
  base::Result<std::vector<uint8_t>> key =
      ObjectIDKeyInForce(object_id_key, configured, use_built_in_object_id_key);
  if (!key) return base::Fail(key.error());
  crypto::Material m;
  if (!configured.chunk_key.empty()) {
    // Takes over the nonce, key ID and path key too; the object-ID key is replaced below by the
    // one in force.
    m = configured;
  } else {
    m.chunk_key = Filled(kBuiltInKeys.filler_chunk_key_byte);
    m.chunk_nonce = Filled(kBuiltInKeys.filler_chunk_nonce_byte);
    m.key_id = 1;
  }
  m.object_id_key = std::move(*key);
  // Must come after the chunk key is set, because the derived path key is a hash over it.
  if (m.path_key.empty()) m.path_key = PathEncryptionKey(m);
  return m;
}

base::Result<crypto::Material> CryptoMaterial(const Options& options) {
  return CryptoMaterial(options.crypto_material, options.object_id_key,
                        options.use_built_in_object_id_key);
}

bool IsFillerMaterial(const crypto::Material& material) {
  return material.chunk_key == Filled(kBuiltInKeys.filler_chunk_key_byte);
}

std::vector<uint8_t> PathEncryptionKey(const crypto::Material& material) {
  if (!material.path_key.empty()) return material.path_key;
  // The label and chunk key are joined without a separator: with the 32-byte filler key, 9 + 32 =
  // 41 bytes are hashed into a 32-byte key.
  std::string input(kBuiltInKeys.path_key_label);
  input.append(material.chunk_key.begin(), material.chunk_key.end());
  base::Sha256Digest d = base::Sha256(input);
  return std::vector<uint8_t>(d.begin(), d.end());
}

crypto::PathEncryptionOptions PathEncryptionOptionsFor(
    std::string_view mode, std::string_view repo_id,
    std::string_view revision_id, const crypto::Material& material) {
  crypto::PathEncryptionOptions out;
  if (mode != crypto::kPathEncryptionIndexV1) {
    out.mode = std::string(crypto::kPathEncryptionNone);
    return out;
  }
  out.mode = std::string(crypto::kPathEncryptionIndexV1);
  // Derives the key on demand, so material that did not pass through CryptoMaterial works as well.
  out.key = PathEncryptionKey(material);
  out.repo_id = std::string(repo_id);
  out.revision_id = std::string(revision_id);
  out.key_id = material.key_id;
  return out;
}

}  // namespace reduvoduvi::repository
