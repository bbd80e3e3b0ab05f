// The repository identity markers as the backup services handle them: read
// both copies (they must agree), repair a missing copy from the other,
// create the marker of a new repository or adopt a markerless one, and
// refuse a backup source that overlaps a local repository root.
#ifndef TESSARINE_REDUVODUVI_APPLICATION_IDENTITY_H_
#define TESSARINE_REDUVODUVI_APPLICATION_IDENTITY_H_

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "reduvoduvi/blobstore/blobstore.h"
#include "reduvoduvi/layoutguard/layoutguard.h"
#include "reduvoduvi/repositorymarker/marker.h"

namespace reduvoduvi::application {

using Identity = repositorymarker::Identity;

struct EnsureIdentityOptions {
  std::string repo_id;        // for a new marker; required only then
  std::string object_id_key;  // compared with a marker, or used for a new one
  std::string adopt_object_id_key;  // adopts a markerless repository
  std::function<std::chrono::system_clock::time_point()> now;  // absent: clock
  std::function<base::Result<std::string>()> generate_object_id_key;
};

// Optional store capability: whether the store's root holds any entry.
class RepositoryRootHasEntries {
 public:
  virtual ~RepositoryRootHasEntries() = default;
  virtual base::Result<bool> RootHasEntries(const base::Context& ctx) = 0;
};

// One comparison of a target with a configured repository, filled and read
// by the command line's layout checks.
struct LayoutComparison {
  std::string root;
  std::string repository_id;
  layoutguard::Relation relation;
  bool comparable = false;
};

// Reads, never writes. No copy at all: blobstore::kErrObjectNotFound itself.
base::Result<Identity> ReadRepositoryIdentity(const base::Context& ctx,
                                              blobstore::BlobStore* store);
// The identity the repository has after the call.
base::Result<Identity> EnsureRepositoryIdentity(
    const base::Context& ctx, blobstore::BlobStore* store,
    const EnsureIdentityOptions& options);
// Nil when the two local paths are disjoint; else an UnsafeLayoutError or
// the comparison's own error.
base::Error RequireDisjointSource(const std::string& repository_root,
                                  const std::string& source_dir,
                                  const std::string& repo_id);

// Exposed for tests.
struct LoadedIdentities {
  std::vector<Identity> identities;  // in marker order
  std::vector<std::string> missing;  // marker names, in order
};
base::Result<LoadedIdentities> LoadRepositoryIdentities(
    const base::Context& ctx, blobstore::NamedBlobStore& store);
base::Result<bool> RepositoryHasObjects(const base::Context& ctx,
                                        blobstore::ObjectLister& store);

}  // namespace reduvoduvi::application

#endif  // TESSARINE_REDUVODUVI_APPLICATION_IDENTITY_H_
