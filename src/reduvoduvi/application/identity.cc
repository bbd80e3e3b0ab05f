/*
 * Loads, compares, repairs and creates the two marker copies that identify a repository, and
 * blocks a source directory that overlaps a local repository root. Reading and ensuring share one
 * path: the store is checked for named markers, both copies are loaded, and the copies found must
 * agree. Ensuring then either fills in a missing copy from the first one found or, when there is
 * none, settles a repository ID and key and writes both copies. Markers are validated on the way
 * in and on the way out.
 */
#include "reduvoduvi/application/identity.h"

#include "base/strings.h"
#include "reduvoduvi/format/reader.h"

namespace reduvoduvi::application {
namespace {

// Loading and writing both follow this order, so the copy under the first name is the one returned
// when both exist.
const char* const kMarkerNames[] = {repositorymarker::kIdentityName,
                                    repositorymarker::kRecoveryIdentityName};

// The 14 kinds, probed in this order.
const std::string_view kProbeKinds[] = {"data",
                                        "metablock",
                                        "metablock-index",
                                        "external-extent",
                                        "manifest",
                                        "revision",
                                        "revision-warning",
                                        "revision-delete",
                                        "repair-inventory",
                                        "prepare",
                                        "lease",
                                        "restore-pin",
                                        "delete-barrier",
                                        "tombstone"};

base::Error AppError(std::string text) {
  return base::NewError("reduvoduvi application: " + text);
}
// Puts the cause's text into the message and keeps the cause itself, so callers can still match it
// with base::Is.
base::Error AppWrap(std::string_view what, const base::Error& cause) {
  return base::WithCause(
      "reduvoduvi application: " + std::string(what) + ": " + cause.Message(),
      cause);
}

// The null test comes first so that a forgotten store and a store of the wrong type give different
// messages. The result is the caller's own object seen through another interface; ownership does
// not change.
base::Result<blobstore::NamedBlobStore*> Named(blobstore::BlobStore* store) {
  if (store == nullptr) {
    return base::Fail(AppError("repository store is required"));
  }
  auto* named = dynamic_cast<blobstore::NamedBlobStore*>(store);
  if (named == nullptr) {
    return base::Fail(
        AppError("repository store does not support named markers"));
  }
  return named;
}

// Compares the repository ID and the key only, so copies that differ just in creation time still
// agree. A list of one agrees with itself.
base::Error Agree(const std::vector<Identity>& ids) {
  for (size_t i = 1; i < ids.size(); ++i) {
    if (ids[i].repo_id != ids[0].repo_id ||
        ids[i].object_id_key != ids[0].object_id_key) {
      return AppError("repository identity mismatch");
    }
  }
  return {};
}

// Validates before encoding, so an invalid identity is refused before anything reaches the store.
// The reader only views the encoded text, which therefore has to live until PutNamed returns.
base::Error WriteCopy(const base::Context& ctx,
                      blobstore::NamedBlobStore& store, std::string_view name,
                      const Identity& id) {
  if (auto err = repositorymarker::ValidateIdentity(id)) return err;
  auto text = repositorymarker::EncodeIdentity(id);
  if (!text) return text.error();
  format::BytesReader r(std::span<const uint8_t>(
      reinterpret_cast<const uint8_t*>(text->data()), text->size()));
  return store.PutNamed(ctx, name, r);
}

}  // namespace

base::Result<LoadedIdentities> LoadRepositoryIdentities(
    const base::Context& ctx, blobstore::NamedBlobStore& store) {
  LoadedIdentities out;
  for (const char* name : kMarkerNames) {
    auto rc = store.GetNamed(ctx, name);
    if (!rc) {
      // Only "not found" counts as missing. If another read failure did too,
      // EnsureRepositoryIdentity would write over a copy that may well exist.
      if (base::Is(rc.error(), blobstore::kErrObjectNotFound)) {
        out.missing.emplace_back(name);
        continue;
      }
      return base::Fail(rc.error());
    }
    auto bytes = format::ReadAll(**rc);
    // Closed before either error is looked at, so a failed read still closes the stream; the read
    // error is then reported ahead of the close error.
    base::Error close_err = (*rc)->Close();
    if (!bytes) return base::Fail(bytes.error());
    if (close_err) return base::Fail(close_err);
    auto id = repositorymarker::DecodeIdentityJson(std::string_view(
        reinterpret_cast<const char*>(bytes->data()), bytes->size()));
    if (!id) return base::Fail(AppWrap("read repository identity", id.error()));
    if (auto err = repositorymarker::ValidateIdentity(*id)) {
      return base::Fail(err);
    }
    out.identities.push_back(std::move(*id));
  }
  return out;
}

base::Result<Identity> ReadRepositoryIdentity(const base::Context& ctx,
                                              blobstore::BlobStore* store) {
  auto named = Named(store);
  if (!named) return base::Fail(named.error());
  auto loaded = LoadRepositoryIdentities(ctx, **named);
  if (!loaded) return base::Fail(loaded.error());
  if (loaded->identities.empty()) {
    return base::Fail(blobstore::kErrObjectNotFound);
  }
  if (auto err = Agree(loaded->identities)) return base::Fail(err);
  return loaded->identities.front();
}

// Stops at the first kind that has an object, so only a repository with none of them costs all 14
// listings. A listing that fails is an error, not a "no".
base::Result<bool> RepositoryHasObjects(const base::Context& ctx,
                                        blobstore::ObjectLister& store) {
  for (std::string_view kind : kProbeKinds) {
    auto refs = store.List(ctx, kind);
    if (!refs) return base::Fail(refs.error());
    if (!refs->empty()) return true;
  }
  return false;
}

base::Result<Identity> EnsureRepositoryIdentity(
    const base::Context& ctx, blobstore::BlobStore* store,
    const EnsureIdentityOptions& options) {
  auto named = Named(store);
  if (!named) return base::Fail(named.error());
  auto loaded = LoadRepositoryIdentities(ctx, **named);
  if (!loaded) return base::Fail(loaded.error());
  if (!loaded->identities.empty()) {
    if (auto err = Agree(loaded->identities)) return base::Fail(err);
    const Identity& first = loaded->identities.front();
    // An empty configured key means the caller has no expectation, and the marker's key is taken
    // as it is.
    if (!options.object_id_key.empty() &&
        options.object_id_key != first.object_id_key) {
      return base::Fail(
          AppError("configured object id key differs from repository "
                   "identity"));
    }
    // The missing copy receives the whole identity, creation time included. When both copies are
    // present the list is empty and nothing is written.
    for (const std::string& name : loaded->missing) {
      if (auto err = WriteCopy(ctx, **named, name, first)) {
        return base::Fail(AppWrap("repair repository identity", err));
      }
    }
    return first;
  }
  // Reached only when neither copy exists. An ID made of blanks counts as empty.
  std::string repo_id(base::TrimSpace(options.repo_id));
  if (repo_id.empty()) {
    return base::Fail(AppError("repo id is required for an empty repository"));
  }
  std::string key(base::TrimSpace(options.object_id_key));
  // A configured key is used directly; the probing below serves only to decide where a key may
  // come from when none was given.
  if (key.empty()) {
    auto* lister = dynamic_cast<blobstore::ObjectLister*>(store);
    bool has_objects = false;
    if (lister != nullptr) {
      auto has = RepositoryHasObjects(ctx, *lister);
      if (!has) return base::Fail(has.error());
      has_objects = *has;
    }
    // A repository that already holds objects never gets a generated key: the caller has to supply
    // the adoption key.
    if (has_objects) {
      key = std::string(base::TrimSpace(options.adopt_object_id_key));
      if (key.empty()) {
        return base::Fail(AppError(
            "object id key is required to adopt a markerless repository"));
      }
    } else {
      // An optional capability: a store without it goes straight on to key generation. With it, a
      // root that has entries but no listed objects is refused, so no marker is written into an
      // unrelated directory.
      if (auto* probe = dynamic_cast<RepositoryRootHasEntries*>(store)) {
        auto entries = probe->RootHasEntries(ctx);
        if (!entries) return base::Fail(entries.error());
        if (*entries) {
          return base::Fail(
              AppError("selected directory is not an empty directory or "
                       "existing backup repository"));
        }
      }
      auto gen = options.generate_object_id_key
                     ? options.generate_object_id_key()
                     : repositorymarker::NewObjectIDKey();
      if (!gen)
        return base::Fail(AppWrap("generate object id key", gen.error()));
      key = std::move(*gen);
    }
  }
  auto now = options.now ? options.now() : std::chrono::system_clock::now();
  Identity id;
  id.format_version = 1;
  id.kind = repositorymarker::kIdentityKind;
  id.repo_id = repo_id;
  id.object_id_key = key;
  id.created_at_unix_nano =
      std::chrono::duration_cast<std::chrono::nanoseconds>(
          now.time_since_epoch())
          .count();
  // Both copies get the same value, so they agree at the next load. If the second write fails, the
  // call reports an error but the first copy stays, and the next call repairs the other from it.
  for (const char* name : kMarkerNames) {
    if (auto err = WriteCopy(ctx, **named, name, id)) {
      return base::Fail(AppWrap("write repository identity", err));
    }
  }
  return id;
}

// A failed comparison is returned as an error, so a source never passes as disjoint by default.
// Any relation other than disjoint becomes a report that allows reading, forbids writing and names
// the source directory as the conflict.
base::Error RequireDisjointSource(const std::string& repository_root,
                                  const std::string& source_dir,
                                  const std::string& repo_id) {
  auto rel = layoutguard::CompareLocalRoots(repository_root, source_dir);
  if (rel.err) return rel.err;
  if (rel.relation == layoutguard::kRelationDisjoint) return {};
  layoutguard::Report report;
  report.layout_status = layoutguard::kStatusUnsafe;
  report.relation = rel.relation;
  report.verification = layoutguard::kScopeLocalComplete;
  report.read_allowed = true;
  report.write_allowed = false;
  report.root = repository_root;
  report.repository_id = repo_id;
  report.conflicts.push_back({source_dir, "", rel.relation});
  return layoutguard::Blocked(report);
}

}  // namespace reduvoduvi::application
