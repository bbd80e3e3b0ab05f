// The repository key file: one random 32-byte master key, wrapped under a
// key derived from the repository password (Argon2id, AES-256-GCM), with a
// verifier of the password and one of the master key. It lives in the
// repository as two named objects, the main copy and a recovery copy, and
// is never changed once written; a repository without it is unencrypted.
//
// Outside the file the master key travels only as its master key text
// (unpadded base64url, 43 characters); Material() turns that text into the
// repository's key material.
#ifndef TESSARINE_REDUVODUVI_REPOSITORYENCRYPTION_REPOSITORYENCRYPTION_H_
#define TESSARINE_REDUVODUVI_REPOSITORYENCRYPTION_REPOSITORYENCRYPTION_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/gotime.h"
#include "reduvoduvi/blobstore/blobstore.h"
#include "reduvoduvi/crypto/crypto.h"

namespace base {
class JsonWriter;
class JsonFields;
}  // namespace base

namespace reduvoduvi::repositoryencryption {

inline constexpr std::string_view kMainName = ".reduvoduvi/encryption.json";
inline constexpr std::string_view kRecoveryName =
    ".reduvoduvi-recovery/encryption.json";
inline constexpr std::string_view kKind = "quillora.reduvoduvi.encryption";
inline constexpr std::string_view kModeDareV2 = "dare-v2";
inline constexpr std::string_view kKDFArgon2id = "argon2id";
inline constexpr std::string_view kPathModeNone = "none";
inline constexpr std::string_view kPathModeIndexV1 = "path-index-v1";

// Argon2id parameters of the key-encryption key (fixed by the file format).
inline constexpr uint32_t kArgon2Passes = 1;
inline constexpr uint32_t kArgon2MemoryKiB = 65536;
inline constexpr uint32_t kArgon2Lanes = 4;

extern const base::Sentinel
    kErrInvalidMetadata;  // "...: invalid repository encryption metadata"
extern const base::Sentinel
    kErrUnsupportedMetadata;  // "...: unsupported repository encryption
                              // metadata"
extern const base::Sentinel
    kErrIncompleteMetadata;  // "...: repository encryption
                             // metadata is incomplete"
extern const base::Sentinel
    kErrPasswordRequired;  // "...: repository password required"
extern const base::Sentinel
    kErrPasswordInvalid;  // "...: repository password invalid"
extern const base::Sentinel kErrMarkerMismatch;  // "...: marker mismatch"
// Ensure was asked explicitly for another path mode than the file records;
// also matches blobstore::kErrObjectConflict.
extern const base::Sentinel
    kErrPathModeConflict;  // "...: path encryption mode conflict"

// The key file record. JSON members in this order; read leniently (unknown
// members ignored, names matched without regard to case).
struct Metadata {
  int64_t format_version = 0;   // "formatVersion": 1
  std::string kind;             // "kind"
  std::string repo_id;          // "repoID"
  std::string encryption_mode;  // "encryptionMode": "dare-v2"
  std::string
      content_encryption_mode;  // "contentEncryptionMode", omitted when empty
  std::string path_encryption_mode;  // "pathEncryptionMode", omitted when empty
  std::string kdf;                   // "kdf": "argon2id"
  std::string salt;                  // "salt": base64url of 16 bytes
  uint64_t key_id = 0;               // "keyID": 1
  std::string password_verifier;     // "passwordVerifier"
  std::string wrapped_master_key;   // "wrappedMasterKey": base64url of 60 bytes
  std::string master_key_verifier;  // "masterKeyVerifier"
  int64_t created_at_unix_nano = 0;  // "createdAtUnixNano"

  bool operator==(const Metadata&) const = default;
};
void WriteJson(base::JsonWriter& w, const Metadata& m);
void ReadJson(base::JsonFields& f, Metadata& m);

// The bytes of one copy: two-space indented JSON and one LF.
base::Result<std::string> EncodeMetadata(const Metadata& m);

// Accepts "", "none" and "path-index-v1" (surrounding white space ignored);
// else "reduvoduvi encryption: unsupported path encryption mode %q" with
// the text as given.
base::Error ValidatePathMode(std::string_view mode);
// Trims the modes; empty path mode -> "none"; an empty content mode takes
// the encryption mode and then the other way round. nullptr is left alone.
void Normalize(Metadata* m);
// Checks a normalized copy; `m` is not changed.
base::Error Validate(const Metadata& m);

struct KeyResult {
  std::string master_key_text;
  Metadata record;
};

// A new master key and its record; writes nothing.
base::Result<KeyResult> New(std::string_view repoID, std::string_view password,
                            std::string_view pathMode, base::Time now);

// Creates the key file (both copies) for a repository without one, or
// opens the existing one with the password and writes any missing copy.
// An existing file is never replaced. A non-blank pathMode that differs
// from the mode of an existing file fails with kErrPathModeConflict before
// anything is written; a blank one keeps the recorded mode.
base::Result<KeyResult> Ensure(const base::Context& ctx,
                               blobstore::NamedBlobStore& store,
                               std::string_view repoID,
                               std::string_view password,
                               std::string_view pathMode, base::Time now);

// Writes a new key file: the main copy, then the recovery copy. The puts
// are write-once, so a copy already there with other bytes fails with
// kErrObjectConflict and is left as it is. Ensure's creation path, after
// New.
base::Error Create(const base::Context& ctx, blobstore::NamedBlobStore& store,
                   const Metadata& record);

struct LoadResult {
  std::vector<std::string> missing;  // copy names not found, in order
  Metadata record;                   // the main copy when present
};
// Reads, normalizes and validates both copies. With neither present the
// store's not-found error is returned (both names are missing then). Two
// valid copies that differ: kErrMarkerMismatch.
base::Result<LoadResult> Load(const base::Context& ctx,
                              blobstore::NamedBlobStore& store);

// The master key text, from the repository password or from the master key
// text itself (tried first; it needs no Argon2id run).
base::Result<std::string> Unlock(std::string_view secret,
                                 const Metadata& record);

// The repository's key material from the master key text and the object-ID
// key text of the repository identity. The object-ID key of an encrypted
// repository is derived from both (HMAC under the master key), so the
// identity file, which anyone with storage access can read, does not let
// them compute the IDs of known plaintexts. key_id is always 1.
base::Result<crypto::Material> Material(std::string_view masterKeyText,
                                        std::string_view objectIDKeyText);

}  // namespace reduvoduvi::repositoryencryption

#endif  // TESSARINE_REDUVODUVI_REPOSITORYENCRYPTION_REPOSITORYENCRYPTION_H_
