// The key material a backup run, the revision reader and the quick index
// agree on: which material encrypts data chunks and keys object IDs, the
// path key derived from it, and the path encryption settings handed to
// the metadata writer and reader.
#ifndef TESSARINE_REDUVODUVI_REPOSITORY_KEY_MATERIAL_H_
#define TESSARINE_REDUVODUVI_REPOSITORY_KEY_MATERIAL_H_

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "reduvoduvi/crypto/crypto.h"
#include "reduvoduvi/crypto/path_encryption.h"
#include "reduvoduvi/metadata/entry.h"
#include "reduvoduvi/repository/options.h"

namespace reduvoduvi::repository {

// The built-in values, each a named setting with a default of our own. A
// repository without a password still stores data chunks in the encrypted
// chunk format under the filler material, which every copy of the program
// knows: such a repository is not encrypted, and nothing calls it so
// (IsFillerMaterial).
struct BuiltInKeySettings {
  // Used only on explicit request (Options::use_built_in_object_id_key).
  std::string_view default_object_id_key = metadata::kDefaultObjectIDKey;
  uint8_t filler_chunk_key_byte = 0x74;    // 't' x 32
  uint8_t filler_chunk_nonce_byte = 0x6e;  // 'n' x 32
  std::string_view path_key_label = "tess-path";
};
inline constexpr BuiltInKeySettings kBuiltInKeys{};
static_assert(kBuiltInKeys.default_object_id_key.size() == 27);
static_assert(kBuiltInKeys.path_key_label.size() == 9);
static_assert(kBuiltInKeys.filler_chunk_key_byte !=
              kBuiltInKeys.filler_chunk_nonce_byte);

// "reduvoduvi repository: object-ID key differs from the key material's":
// chunk IDs and object IDs would be keyed differently.
extern const base::Sentinel kErrObjectIDKeyMismatch;

// The object-ID key in force: object_id_key when given (it must equal a
// configured material's own key when that has one), else the configured
// material's key, else the built-in default when asked for explicitly.
// Otherwise metadata::kErrNoObjectIDKey.
base::Result<std::vector<uint8_t>> ObjectIDKeyInForce(
    std::span<const uint8_t> object_id_key, const crypto::Material& configured,
    bool use_built_in_object_id_key);

// The material in force. Configured material (non-empty chunk key) is used
// as given, with the object-ID key in force and, when it has none, the
// derived path key. Without it: the filler material (key id 1).
base::Result<crypto::Material> CryptoMaterial(
    const crypto::Material& configured, std::span<const uint8_t> object_id_key,
    bool use_built_in_object_id_key);
base::Result<crypto::Material> CryptoMaterial(const Options& options);

// True for the filler material: its chunk key is the built-in one.
bool IsFillerMaterial(const crypto::Material& material);

// The material's path key, or SHA-256(label || chunk key) when it has none.
std::vector<uint8_t> PathEncryptionKey(const crypto::Material& material);

// "path-index-v1": sealed paths under the derived path key; any other mode
// (the empty one included): "none" with nothing else set.
crypto::PathEncryptionOptions PathEncryptionOptionsFor(
    std::string_view mode, std::string_view repo_id,
    std::string_view revision_id, const crypto::Material& material);

}  // namespace reduvoduvi::repository

#endif  // TESSARINE_REDUVODUVI_REPOSITORY_KEY_MATERIAL_H_
