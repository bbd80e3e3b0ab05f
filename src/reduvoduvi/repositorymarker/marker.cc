/*
 * Keeps a repository's identity, its ID and object-ID key, as two JSON copies, a main one and a
 * recovery one. WriteIdentity stores both through the blob store; ReadIdentity fetches both,
 * compares them and writes back a missing one. The path-based functions read the copies straight
 * from disk, to tell whether a directory is a repository root. DecodeIdentity and EncodeIdentity
 * both run ValidateIdentity, so an invalid record is neither accepted nor written by them;
 * DecodeIdentityJson leaves that check out.
 */
#include "reduvoduvi/repositorymarker/marker.h"

#include <array>

#include "base/crypto.h"
#include "base/encoding.h"
#include "base/files.h"
#include "base/json_reader.h"
#include "base/json_writer.h"
#include "base/paths.h"
#include "base/strings.h"
#include "reduvoduvi/format/reader.h"

namespace reduvoduvi::repositorymarker {

// The names must match those in WriteJson, or a written identity no longer reads back.
void ReadJson(base::JsonFields& f, Identity& id) {
  f.Field("formatVersion", &id.format_version);
  f.Field("kind", &id.kind);
  f.Field("repoID", &id.repo_id);
  f.Field("objectIDKey", &id.object_id_key);
  f.Field("createdAtUnixNano", &id.created_at_unix_nano);
}

void WriteJson(base::JsonWriter& w, const Identity& id) {
  w.BeginObject();
  w.Field("formatVersion", id.format_version);
  w.Field("kind", id.kind);
  w.Field("repoID", id.repo_id);
  w.Field("objectIDKey", id.object_id_key);
  w.Field("createdAtUnixNano", id.created_at_unix_nano);
  w.EndObject();
}

std::array<std::string, 2> IdentityPaths(const std::string& root) {
  return {base::PathJoin({root, ".reduvoduvi", "identity.json"}),
          base::PathJoin({root, ".reduvoduvi-recovery", "identity.json"})};
}

// The version is checked first, so a file of another format is reported as such and not by some
// field it lacks. Blank means empty after trimming, but the values themselves are kept untrimmed.
base::Error ValidateIdentity(const Identity& id) {
  if (id.format_version != 1)
    return base::NewError("unsupported repository identity format version " +
                          std::to_string(id.format_version) + " (supported 1)");
  if (id.kind != kIdentityKind)
    return base::NewError("invalid repository identity kind");
  if (base::TrimSpace(id.repo_id).empty())
    return base::NewError("repository identity repo id is required");
  if (base::TrimSpace(id.object_id_key).empty())
    return base::NewError("repository identity object id key is required");
  return {};
}

base::Result<Identity> DecodeIdentityJson(std::string_view data) {
  Identity id;
  if (auto err = base::DecodeJson(data, &id)) return base::Fail(err);
  return id;
}

base::Result<Identity> DecodeIdentity(std::string_view data) {
  Identity id;
  if (auto err = base::DecodeJson(data, &id))
    return base::Fail(base::Wrap("read repository identity", err));
  if (auto err = ValidateIdentity(id)) return base::Fail(err);
  return id;
}

base::Result<Identity> ReadIdentityFile(const std::string& path) {
  auto data = base::ReadFile(path);
  if (!data) return base::Fail(data.error());
  return DecodeIdentity(*data);
}

// The first valid copy settles it. Only a missing file moves on to the next path; a damaged main
// copy is an error even when the recovery copy is good.
base::Result<bool> IsRepositoryRoot(const std::string& root) {
  for (const auto& path : IdentityPaths(root)) {
    auto id = ReadIdentityFile(path);
    if (id) return true;
    if (base::IsNotExist(id.error())) continue;
    return base::Fail(id.error());
  }
  return false;
}

base::Result<std::string> EncodeIdentity(const Identity& id) {
  if (auto err = ValidateIdentity(id)) return base::Fail(err);
  auto text = base::MarshalJson(id, base::kJsonIndented);
  if (!text) return base::Fail(text.error());
  *text += '\n';
  return text;
}

// 32 random bytes, which become 43 characters of text.
base::Result<std::string> NewObjectIDKey() {
  auto raw = base::RandomBytes(32);
  if (!raw) return base::Fail(raw.error());
  return base::Base64RawURLEncode(*raw);
}

namespace {

base::Error PutCopy(const base::Context& ctx, blobstore::NamedBlobStore& store,
                    std::string_view name, std::string_view text) {
  // The reader only borrows `text`, and each put gets a new one that starts at the first byte.
  format::BytesReader r(std::span<const uint8_t>(
      reinterpret_cast<const uint8_t*>(text.data()), text.size()));
  return store.PutNamed(ctx, name, r);
}

// The copy under `name`: nullopt when it does not exist.
base::Result<std::optional<Identity>> GetCopy(const base::Context& ctx,
                                              blobstore::NamedBlobStore& store,
                                              std::string_view name) {
  auto rc = store.GetNamed(ctx, name);
  if (!rc) {
    // Only not-found counts as a missing copy. Were other failures treated alike, ReadIdentity
    // would try to rewrite a copy that may well exist.
    if (base::Is(rc.error(), blobstore::kErrObjectNotFound))
      return std::optional<Identity>();
    return base::Fail(rc.error());
  }
  auto bytes = format::ReadAll(**rc);
  (void)(*rc)->Close();
  if (!bytes) return base::Fail(bytes.error());
  auto id = DecodeIdentity(std::string_view(
      reinterpret_cast<const char*>(bytes->data()), bytes->size()));
  if (!id) return base::Fail(id.error());
  return std::optional<Identity>(std::move(*id));
}

}  // namespace

base::Error WriteIdentity(const base::Context& ctx,
                          blobstore::NamedBlobStore& store,
                          const Identity& id) {
  auto text = EncodeIdentity(id);
  if (!text) return text.error();
  // If the second put fails, the main copy stays, and a later ReadIdentity adds the recovery copy.
  if (auto err = PutCopy(ctx, store, kIdentityName, *text)) return err;
  return PutCopy(ctx, store, kRecoveryIdentityName, *text);
}

base::Result<Identity> ReadIdentity(const base::Context& ctx,
                                    blobstore::NamedBlobStore& store) {
  auto main = GetCopy(ctx, store, kIdentityName);
  if (!main) return base::Fail(main.error());
  auto recovery = GetCopy(ctx, store, kRecoveryIdentityName);
  if (!recovery) return base::Fail(recovery.error());
  if (!*main && !*recovery) return base::Fail(blobstore::kErrObjectNotFound);
  if (*main && *recovery) {
    // The creation time is not compared: copies that differ only there pass, and the main one is
    // returned.
    if ((*main)->repo_id != (*recovery)->repo_id ||
        (*main)->object_id_key != (*recovery)->object_id_key)
      return base::Fail(base::NewError("repository identity copies disagree"));
    return **main;
  }
  const Identity& found = *main ? **main : **recovery;
  auto text = EncodeIdentity(found);
  if (!text) return base::Fail(text.error());
  // Writes under the name that was missing: with only the recovery copy found, the main name. A
  // failed write fails the whole read, although an identity was found.
  if (auto err = PutCopy(ctx, store,
                         *main ? kRecoveryIdentityName : kIdentityName, *text))
    return base::Fail(err);
  return found;
}

}  // namespace reduvoduvi::repositorymarker
