// The repository identity marker: a small JSON record that marks a
// directory as a backup repository root and carries the repository ID and
// the object-ID key. Kept twice under the root, ".reduvoduvi/identity.json"
// and the recovery copy ".reduvoduvi-recovery/identity.json"; a copy that
// goes missing is written again from the other.
//
// File form: indented JSON (two spaces, "<>&" escaped as \u003c etc.),
// members in declared order, one final newline. Reading is lenient:
// undeclared members are ignored and missing ones stay empty (and then fail
// validation).
#ifndef TESSARINE_REDUVODUVI_REPOSITORYMARKER_MARKER_H_
#define TESSARINE_REDUVODUVI_REPOSITORYMARKER_MARKER_H_

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "reduvoduvi/blobstore/blobstore.h"

namespace reduvoduvi::repositorymarker {

inline constexpr char kIdentityKind[] = "quillora.reduvoduvi.repository";
inline constexpr char kIdentityName[] = ".reduvoduvi/identity.json";
inline constexpr char kRecoveryIdentityName[] =
    ".reduvoduvi-recovery/identity.json";

struct Identity {
  int64_t format_version = 0;  // "formatVersion", must be 1
  std::string kind;            // "kind", exactly kIdentityKind
  std::string repo_id;         // "repoID", not blank
  std::string
      object_id_key;  // "objectIDKey", not blank; its bytes are the HMAC key
  int64_t created_at_unix_nano = 0;  // "createdAtUnixNano", not checked
  bool operator==(const Identity&) const = default;
};

// Main copy first.
std::array<std::string, 2> IdentityPaths(const std::string& root);

// Reads, decodes ("read repository identity: %w") and validates one copy. A
// read error is returned unchanged (base::IsNotExist tells a missing file).
base::Result<Identity> ReadIdentityFile(const std::string& path);

// "unsupported repository identity format version %d (supported 1)",
// "invalid repository identity kind", "repository identity repo id is
// required", "repository identity object id key is required".
base::Error ValidateIdentity(const Identity& id);

// True when either copy reads and validates (main copy tried first); false
// without error when neither exists; false with the error of the first copy
// that exists but cannot be trusted.
base::Result<bool> IsRepositoryRoot(const std::string& root);

// The file form of a marker (validated first).
base::Result<std::string> EncodeIdentity(const Identity& id);
// Decodes a marker's bytes (lenient JSON) without validating it; the
// decoder's error is returned unchanged.
base::Result<Identity> DecodeIdentityJson(std::string_view data);
// Decodes a marker's bytes (lenient JSON) and validates it.
base::Result<Identity> DecodeIdentity(std::string_view data);

// A new object-ID key: 32 random bytes as unpadded base64url (43 chars).
base::Result<std::string> NewObjectIDKey();

// Writes both copies through a store's named objects, main copy first.
// Write-once: an existing copy with other bytes fails with
// blobstore::kErrObjectConflict; identical bytes succeed unchanged.
base::Error WriteIdentity(const base::Context& ctx,
                          blobstore::NamedBlobStore& store, const Identity& id);

// Reads both copies through a store. Copies that exist must validate and
// agree on RepoID and ObjectIDKey ("repository identity copies disagree");
// a missing copy is rewritten from the other. Neither copy:
// blobstore::kErrObjectNotFound.
base::Result<Identity> ReadIdentity(const base::Context& ctx,
                                    blobstore::NamedBlobStore& store);

}  // namespace reduvoduvi::repositorymarker

#endif  // TESSARINE_REDUVODUVI_REPOSITORYMARKER_MARKER_H_
