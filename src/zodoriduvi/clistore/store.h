// The index store: one directory holding a user's search libraries with
// their published generations, build jobs and lock files.
//
//   <root>/catalog.json            the catalogue (owner, schema, budget,
//   libraries) <root>/catalog.lock            guards every catalogue change
//   <root>/libraries/<id>/         a library's engine root
//   <root>/locks/slot-<n>.lock     build slots 0..budget-1
//   <root>/locks/<id>-writer.lock  one build, maintenance or removal at a time
//   <root>/locks/<id>-life.lock    shared by readers, exclusive for deletion
//   <root>/jobs/<id>.json          the library's last build job
//
// Locks are taken in one order: a library's writer lock, then its life
// lock, then the catalogue lock; a build slot only after a writer lock. A
// Store holds no mutable state and may be shared between threads.
#ifndef TESSARINE_ZODORIDUVI_CLISTORE_STORE_H_
#define TESSARINE_ZODORIDUVI_CLISTORE_STORE_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/gotime.h"
#include "zodoriduvi/clistore/routines.h"

namespace base {
class JsonWriter;
class JsonFields;
}  // namespace base

namespace zodoriduvi::clistore {

inline constexpr int64_t kMaxBuildBudget = 64;
inline constexpr size_t kMaxCatalogBytes = 16 << 20;

// A catalogue entry, also passed by value to most store operations.
struct Library {
  std::string id;             // "id": 32 lower-case hex digits
  std::string name;           // "name": display name and selector
  std::string path;           // "path": canonical source directory
  std::string root_identity;  // "rootIdentity": FileIdentity at registration
  std::string engine_root;    // "engineRoot": <store>/libraries/<id>
  base::Time created_at;      // "createdAt": UTC
  bool operator==(const Library& o) const {
    return id == o.id && name == o.name && path == o.path &&
           root_identity == o.root_identity && engine_root == o.engine_root &&
           created_at.Equal(o.created_at) &&
           created_at.Offset() == o.created_at.Offset();
  }
};
void WriteJson(base::JsonWriter& w, const Library& l);
void ReadJson(base::JsonFields& f, Library& l);

struct Catalog {
  std::string owner;
  int64_t schema_version = 0;
  int64_t max_concurrent_builds = 0;
  std::vector<Library> libraries;
};
void WriteJson(base::JsonWriter& w, const Catalog& c);
void ReadJson(base::JsonFields& f, Catalog& c);

class Store {
 public:
  // An ordinary store (owner "vevezuza-cli", schema 1). With `create`, a
  // missing or empty directory becomes a store with `max_concurrent_builds`
  // (1..64) build slots; an existing store keeps its own budget.
  static base::Result<Store> Open(std::string_view root, bool create,
                                  int64_t max_concurrent_builds);
  // A scoped store of disk indexes (owner "vevezuza-disk-cli", schema 2):
  // its builds must bring their own source and validator.
  static base::Result<Store> OpenScoped(std::string_view root, bool create,
                                        int64_t max_concurrent_builds);

  const std::string& root() const { return root_; }
  bool managed() const { return managed_; }

  std::string CatalogPath() const { return root_ + "/catalog.json"; }
  std::string CatalogLockPath() const { return root_ + "/catalog.lock"; }
  // <root>/locks/<id>-<kind>.lock, kind "writer" or "life".
  std::string LibraryLockPath(std::string_view id, std::string_view kind) const;
  std::string SlotLockPath(int64_t n) const;
  std::string JobPath(std::string_view id) const;
  std::string Owner() const;
  int64_t SchemaVersion() const;

  // Reads and validates catalog.json without taking a lock. Anything wrong
  // with its content is kErrNotStore; a missing file is the open error.
  base::Result<Catalog> ReadCatalog() const;

  // The libraries in registration order, under the shared catalogue lock
  // (waited for up to 10 s).
  base::Result<std::vector<Library>> Libraries(const base::Context& ctx) const;
  // The libraries that the selectors name by id (which wins) or by name,
  // without duplicates, sorted by id. No selector: the only library.
  base::Result<std::vector<Library>> Resolve(
      const base::Context& ctx,
      const std::vector<std::string>& selectors) const;
  // Registers a source directory, or returns its existing registration.
  base::Result<Library> Register(const base::Context& ctx,
                                 std::string_view path,
                                 std::string_view name) const;

  // The library's writer lock (exclusive), life lock shared (a pin) and life
  // lock exclusive. The library must be in the catalogue.
  base::Result<Lock> Writer(const base::Context& ctx, const std::string& id,
                            const LockOptions& options) const;
  base::Result<Lock> Pin(const base::Context& ctx, const std::string& id,
                         const LockOptions& options) const;
  base::Result<Lock> Exclusive(const base::Context& ctx, const std::string& id,
                               const LockOptions& options) const;
  // The writer lock, then a free build slot (never waited for beyond the
  // options; the slot wait starts after the writer lock was taken).
  base::Result<BuildLock> AcquireBuild(const base::Context& ctx,
                                       const std::string& id,
                                       const LockOptions& options) const;

 private:
  static base::Result<Store> OpenKind(std::string_view root, bool create,
                                      int64_t budget, bool managed);
  base::Error Create(int64_t budget) const;
  base::Result<Lock> LibraryLock(const base::Context& ctx,
                                 const std::string& id, std::string_view kind,
                                 bool shared, const LockOptions& options) const;

  std::string root_;
  bool managed_ = false;
};

// How long catalogue reads and changes wait for the catalogue lock.
inline constexpr std::chrono::seconds kCatalogLockWait{10};

}  // namespace zodoriduvi::clistore

#endif  // TESSARINE_ZODORIDUVI_CLISTORE_STORE_H_
