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
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/gotime.h"
#include "walker/walk.h"
#include "zodoriduvi/clistore/routines.h"
#include "zodoriduvi/indexer/rebuild.h"
#include "zodoriduvi/multilib/manifest.h"
#include "zodoriduvi/searchpolicy/searchpolicy.h"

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

// The job file of a library's last build (<store>/jobs/<id>.json).
struct Job {
  std::string library_id;   // "libraryId"
  uint64_t generation = 0;  // "generation"
  std::string state;        // "running", "succeeded", "failed", "canceled"
  int64_t pid = 0;          // "pid"
  base::Time started_at;    // "startedAt"
  base::Time finished_at;   // "finishedAt": the zero time while running
  bool publication_committed = false;  // "publicationCommitted"
  std::string error;                   // "error", left out when empty
};
void WriteJson(base::JsonWriter& w, const Job& j);
void ReadJson(base::JsonFields& f, Job& j);

// What a caller saw before asking for a change.
struct Expectations {
  std::string revision;       // the storage revision (removal only)
  std::string root_identity;  // empty: no check
  // Absent: no check; 0: the library has no committed generation.
  std::optional<uint64_t> generation;
};

struct BuildOptions {
  // An ignore file to require for this build.
  std::optional<std::string> ignore_file;
  // Build without ignore rules.
  bool no_ignore = false;
  // The policy id the caller planned with: an id, or a JSON object from
  // library id to policy id; empty: no check.
  std::string expected_policy;
  Expectations expectations;
  LockOptions lock_options;
  int64_t memory_budget_entries = 0;  // 0: 4096
  // Makes the source from the settled policy; replaces `source`.
  std::function<base::Result<std::unique_ptr<walker::DirectorySource>>(
      searchpolicy::Policy&)>
      source_factory;
  walker::DirectorySource* source = nullptr;
  // The caller's check that its source is still valid: before locking and
  // right before the commit.
  std::function<base::Error()> validate_source;
};

struct BuildResult {
  searchpolicy::Coverage coverage;
  Library library;
  uint64_t generation = 0;
  bool publication_committed = false;
  indexer::GenerationStats stats;
  std::string cold_dir;
  std::string hot_dir;
  base::Time started_at;
  base::Time finished_at;
};
void WriteJson(base::JsonWriter& w, const BuildResult& r);

// The state of one library index.
struct Descriptor {
  searchpolicy::Coverage coverage;
  Library library;
  uint64_t generation = 0;
  std::string cold_dir;
  std::string hot_dir;
  std::string generation_dir;
  std::string manifest_path;
  indexer::GenerationStats stats;
  std::string build_state = "not_indexed";  // or "ready"
  std::string freshness = "unknown";
  std::string freshness_reason = "no_continuous_change_tracking";
  std::string view = "index";
  bool writable = true;
  std::optional<Job> job;
  std::optional<base::Time> built_at;
};
void WriteJson(base::JsonWriter& w, const Descriptor& d);

// A descriptor together with the files it was read from, each with its
// identity taken before the read ("-" for a file that was missing), so
// that a later reader can tell whether reading them again could change it.
struct KnownDescriptor {
  Descriptor descriptor;
  std::vector<std::pair<std::string, std::string>> files;
};
// True when each file of `known` still has the identity noted when it was
// read.
bool StillKnown(const KnownDescriptor& known);

// What an index occupies on disk, with a revision that changes whenever
// its state or any of its files changes.
struct StorageDetails {
  Descriptor index;
  std::string directory;
  uint64_t logical_bytes = 0;    // written as a decimal string
  uint64_t allocated_bytes = 0;  // written as a decimal string
  bool allocation_available = true;
  std::string revision;
  base::Time observed_at;
};
void WriteJson(base::JsonWriter& w, const StorageDetails& d);

class QueryView;

class Store {
 public:
  // An ordinary store (owner "vevezuza-cli", schema 1). With `create`, a
  // missing or empty directory becomes a store with `max_concurrent_builds`
  // (1..64) build slots; an existing store keeps its own budget. Every
  // durable step of the store (its skeleton, registrations, job files, the
  // catalogue and the builds it runs) goes through `env`; the flock locks
  // and reads use the file system directly.
  static base::Result<Store> Open(std::string_view root, bool create,
                                  int64_t max_concurrent_builds,
                                  base::Env* env = base::DefaultEnv());
  // A scoped store of disk indexes (owner "vevezuza-disk-cli", schema 2):
  // its builds must bring their own source and validator.
  static base::Result<Store> OpenScoped(std::string_view root, bool create,
                                        int64_t max_concurrent_builds,
                                        base::Env* env = base::DefaultEnv());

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

  // Builds or refreshes the library's index under its writer lock and a
  // build slot. *result is filled once the rebuild ran, also on failure.
  base::Error Build(const base::Context& ctx, const Library& library,
                    const BuildOptions& options, BuildResult* result) const;

  // The library's committed manifest entry; the manifest's not-exist error
  // when it was never built, kErrIndexCorrupt when it does not belong.
  base::Result<multilib::LibraryManifestEntry> Entry(
      const Library& library) const;
  // The index's state; Descriptor probes the writer lock of a "running"
  // job (free: "interrupted"), Inspect does not.
  base::Result<Descriptor> Describe(const base::Context& ctx,
                                    const Library& library) const;
  base::Result<Descriptor> Inspect(const base::Context& ctx,
                                   const Library& library) const;
  // Inspect of a library the caller has just read from the catalogue: the
  // catalogue is not read once more to find it there.
  base::Result<Descriptor> InspectListed(const base::Context& ctx,
                                         const Library& library) const;
  // InspectListed that also notes the files read, for OpenQuery.
  base::Result<KnownDescriptor> InspectListedKnown(
      const base::Context& ctx, const Library& library) const;
  // Pin of a library the caller has just read from the catalogue, without
  // Pin's look-up there: the caller looks it up again under the pin (a
  // library removed before the pin keeps its lock files and fails there).
  base::Result<Lock> PinListed(const base::Context& ctx, const Library& library,
                               const LockOptions& options) const;
  // Storage details under the writer lock and a pin, never waited for.
  base::Result<StorageDetails> Details(const base::Context& ctx,
                                       const Library& library) const;
  // The policy the next build would use.
  base::Result<searchpolicy::Policy> CurrentPolicy(
      const base::Context& ctx, const Library& library) const;
  // The policy stored with the descriptor's generation.
  static base::Result<searchpolicy::Policy> SnapshotPolicy(
      const Descriptor& descriptor);

  // Takes the library out of the catalogue; with `delete_index` its engine
  // root goes first, so a failed deletion leaves it registered.
  base::Error Remove(const base::Context& ctx, const Library& library,
                     bool delete_index, const LockOptions& options,
                     const std::vector<Expectations>& expectations = {}) const;
  // "cleanup-staging" removes abandoned staging directories; "gc" also every
  // numbered generation but the committed one. *removed gets the removed
  // names in byte order, also those removed before a failure.
  base::Error Maintain(
      const base::Context& ctx, const Library& library, std::string_view action,
      const LockOptions& options, std::vector<std::string>* removed,
      const std::vector<Expectations>& expectations = {}) const;

  // A read-only search over the libraries' current generations, pinned
  // until the view is closed.
  // `known` holds descriptors the caller read before the pins: one whose
  // files are still the ones read is taken instead of being read again.
  base::Result<std::unique_ptr<QueryView>> OpenQuery(
      const base::Context& ctx, const std::vector<Library>& libraries,
      const LockOptions& options,
      const std::vector<KnownDescriptor>* known = nullptr) const;

  std::string GenerationsDir(const Library& library) const;

 private:
  base::Error CheckExpectations(const base::Context& ctx,
                                const Library& library,
                                const Expectations& expectations) const;
  base::Error CheckRecord(const base::Context& ctx,
                          const Library& library) const;
  base::Result<Descriptor> DescriptorOf(
      const base::Context& ctx, const Library& library, bool probe,
      bool listed = false,
      std::vector<std::pair<std::string, std::string>>* files = nullptr) const;
  base::Error StorageDetailsOf(const base::Context& ctx, const Library& library,
                               StorageDetails* out) const;
  base::Result<std::vector<std::string>> IndexStores() const;

  static base::Result<Store> OpenKind(std::string_view root, bool create,
                                      int64_t budget, bool managed,
                                      base::Env* env);
  // Creates each lock file that is missing (0600, empty) and makes their
  // names durable.
  base::Error CreateLockFiles(const std::vector<std::string>& paths) const;
  base::Error Create(int64_t budget) const;
  base::Result<Lock> LibraryLock(const base::Context& ctx,
                                 const std::string& id, std::string_view kind,
                                 bool shared, const LockOptions& options) const;

  // The catalogue as a command reads it again and again (at the opening,
  // to select libraries, under each pin): the file is parsed again only
  // when its version changed since the last read. Shared by the copies of
  // one store.
  struct CatalogMemo {
    std::mutex mu;
    std::optional<FileVersion> version;
    Catalog catalog;
  };
  // ReadCatalog, or the memo's catalogue while the file's version is the
  // one it was read at.
  base::Result<Catalog> CurrentCatalog() const;

  std::string root_;
  bool managed_ = false;
  base::Env* env_ = base::DefaultEnv();
  std::shared_ptr<CatalogMemo> catalog_memo_ = std::make_shared<CatalogMemo>();
};

// How long catalogue reads and changes wait for the catalogue lock.
inline constexpr std::chrono::seconds kCatalogLockWait{10};

}  // namespace zodoriduvi::clistore

#endif  // TESSARINE_ZODORIDUVI_CLISTORE_STORE_H_
