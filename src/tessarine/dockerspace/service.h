// The Docker analysis service: the one long-lived record through which the
// docker commands and the /api/docker-space/ API reach the Docker capacity
// store (the capacity snapshot store's root with "-docker" appended).
//
// Its operations: plans (Plan), directory scans into per-directory
// snapshots (ScanDirectory), references to published directory snapshots
// and execution plans (ResolveDirectory, InspectPlan), composite views
// (Compose...), their publication into the view catalogue with rollback
// (PublishViews, DeriveMember, ...), and background analysis jobs
// (StartPlanWithFinishAfter, Jobs, Cancel, Finish, State).
//
// Locks, in this order wherever several are held: the store's
// "analysis.lock" (file, exclusive, never waits; a running job holds it),
// catalog_mu_, the store's "reference-views.lock" (file, exclusive, never
// waits), mu_ (the job table). Close cancels every job and waits for the
// workers.
#ifndef TESSARINE_TESSARINE_DOCKERSPACE_SERVICE_H_
#define TESSARINE_TESSARINE_DOCKERSPACE_SERVICE_H_

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/gotime.h"
#include "base/json_reader.h"
#include "base/json_writer.h"
#include "tessarine/dockerspace/discovery.h"
#include "tessarine/dockerspace/engine.h"
#include "tessarine/dockerspace/plan.h"
#include "zodoriduvi/disk/scan.h"
#include "zodoriduvi/scancontrol/scancontrol.h"
#include "zodoriduvi/spacesnapshot/finalize.h"
#include "zodoriduvi/spacesnapshot/reader.h"
#include "zodoriduvi/spacesnapshot/records.h"
#include "zodoriduvi/spacesnapshot/seed.h"
#include "zodoriduvi/spacesnapshot/store.h"
#include "zodoriduvi/storageplan/plan.h"

namespace tessarine::dockerspace {

namespace ss = zodoriduvi::spacesnapshot;

inline constexpr std::string_view kCatalogFile = "reference-views.json";
inline constexpr std::string_view kCatalogLock = "reference-views.lock";
inline constexpr std::string_view kAnalysisLock = "analysis.lock";
inline constexpr std::string_view kViewsDir = "views";
inline constexpr std::string_view kAnalysisBinding = "analysis-binding.json";
inline constexpr std::string_view kDockerBinding = "docker-binding.json";

// ---- records of the store ----

// A plan directory covered by a directory snapshot.
struct DirectoryReference {
  std::string directory_id;
  std::string path;
  std::string identity;
  std::string daemon_id;
  std::string source_path;
  std::string source_identity;
  bool target_file = false;
  bool source_file = false;
  std::string snapshot_name;
  std::string snapshot_id;
  uint64_t generation = 0;
  std::string relative_path;
  base::Time observed_at;
  bool complete = false;
};
void WriteJson(base::JsonWriter& w, const DirectoryReference& r);
void ReadJson(base::JsonFields& f, DirectoryReference& r);

struct Comparison {
  std::string id;
  std::string name;
  uint64_t exclusive_bytes = 0;
  bool exclusive_available = false;
  uint64_t associated_bytes = 0;
  bool complete = false;
};
void WriteJson(base::JsonWriter& w, const Comparison& c);
void ReadJson(base::JsonFields& f, Comparison& c);

// The binding of a composite generation ("analysis-binding.json").
struct Analysis {
  bool catalog_required = false;
  Plan plan;
  ss::Manifest snapshot;
  std::vector<Comparison> comparisons;
  std::vector<DirectoryReference> references;
  std::vector<Directory> coverage_gaps;
  std::string cache_path;  // not stored
};
void WriteJson(base::JsonWriter& w, const Analysis& a);
void ReadJson(base::JsonFields& f, Analysis& a);

struct PublishedView {
  Selection selection;
  std::string signature;
  ss::Manifest snapshot;
  bool deleted = false;
};
void WriteJson(base::JsonWriter& w, const PublishedView& v);
void ReadJson(base::JsonFields& f, PublishedView& v);

using ViewCatalog = std::map<std::string, PublishedView>;

struct SavedView {
  Selection selection;
  std::string signature;
  ss::Manifest snapshot;
  std::string title;
};
void WriteJson(base::JsonWriter& w, const SavedView& v);

// The binding record of a directory snapshot ("docker-binding.json").
struct ScanBinding {
  Container container;
  ss::Manifest snapshot;
  std::optional<int64_t> docker_size_rw;
  std::optional<int64_t> image_reference_bytes;
};
void WriteJson(base::JsonWriter& w, const ScanBinding& b);
void ReadJson(base::JsonFields& f, ScanBinding& b);

// What an analysis of a selection would do.
struct ExecutionPlan {
  Plan plan;
  std::vector<DirectoryReference> reused;
  std::vector<Directory> missing;
  std::vector<Directory> unavailable;
  bool would_scan = false;
  bool result_ready = false;
  uint64_t expected_generation = 0;
  std::optional<ss::Manifest> snapshot;
};
void WriteJson(base::JsonWriter& w, const ExecutionPlan& e);

// One input of a composite.
struct CachedDirectory {
  Directory directory;
  ss::Manifest manifest;
  DirectoryReference reference;
};

// What a composite built during a publication leaves for the later ones:
// its record stream split where the markers of the directories that are
// not ready begin. The part before (the walk of the inputs) is the same
// for every view of the same inputs under the same labels, such as the
// member views of containers sharing a mount, so a later view with the
// same part is built from a copy of this view's tree file plus the
// difference of the tails (a seeded build, spacesnapshot/seed.h).
struct ComposedSeed {
  std::string key;     // the inputs and their labels: views that may match
  std::string tree;    // the published tree file
  std::string digest;  // of the records before the tail
  uint64_t count = 0;  // records before the tail
  // The last record before the tail of each path the view's scan can be
  // asked about (every path a tail names, with their ancestors).
  std::map<std::string, ss::ScanRecord> asked;
  std::vector<ss::ScanRecord> tail;
  // What the walk of the inputs left, for a later seeded view whose walk is
  // the same one (walk_key equal, see CompositeScan::WalkKey): that view
  // takes these instead of walking. Empty walk_key: the walk is not kept.
  std::string walk_key;
  std::set<std::string> walk_asked;  // the paths the walk could be asked
  std::map<std::string, ss::ScanRecord> walk_records;  // asked, after it
  uint64_t walk_visited = 0;
  std::vector<uint64_t> owner_totals;  // by owner number
  std::vector<bool> owner_incomplete;  // by owner number
  // Built as a copy of its one input (ss::RenumberedCopy): its digest names
  // that copy, not records, so only a view that takes its walk matches it.
  bool copied = false;
};

// One analysis job.
struct Job {
  std::string id;
  std::string scope_id;
  std::string title;
  std::vector<std::string> reused_directories;
  std::vector<std::string> scanned_directories;
  std::string container_id;
  std::string state;  // "running", "succeeded", "failed", "canceled"
  std::string error_code;
  std::string error;
  zodoriduvi::scancontrol::Progress progress;
  base::Time started_at;
  base::Time finished_at;
  std::optional<base::Time> finish_requested_at;
  std::string finish_reason;
  // Things the job could not do that did not fail it ("warnings", omitted
  // when empty).
  std::vector<std::string> warnings;
  // Not serialised.
  std::function<void()> cancel;
  std::shared_ptr<zodoriduvi::scancontrol::FinishSignal> finish;
  bool cancel_requested = false;
};
void WriteJson(base::JsonWriter& w, const Job& j);

// The answer of a view query: one node, a page of a directory's children
// (or of the largest entries below it) or a tree map.
struct ViewAnswer {
  std::variant<std::monostate, ss::Node, ss::Page, ss::Tree> value;
};
void WriteJson(base::JsonWriter& w, const ViewAnswer& v);

// An inventory of the whole Docker store and of an unfinished release.
struct StorageUsage {
  std::string directory;
  std::string pending_release;  // "pendingReleaseDirectory", omitted when empty
  bool present = false;
  uint64_t logical_bytes = 0;    // decimal string
  uint64_t allocated_bytes = 0;  // decimal string
  bool allocation_available = false;
  uint64_t files = 0;
  uint64_t directories = 0;
  uint64_t metadata_sets = 0;
  std::string revision;
  base::Time observed_at;
};
void WriteJson(base::JsonWriter& w, const StorageUsage& u);

// The scope snapshot name the management operations expect.
inline std::string ScopeSnapshotName(const Plan& p) { return CompositeName(p); }

// Maps snapshot-store failures onto package errors: not found ->
// not_found, invalid request -> usage, generation changed ->
// scope_changed, index locked -> busy; anything else unchanged.
base::Error StoreError(const base::Error& err);

// Snapshot name of a directory of a plan's daemon.
std::string DirectorySnapshotName(const std::string& daemon_id,
                                  const std::string& path,
                                  const std::string& identity);

// Whether some root of a lies within some root of b, or the reverse.
bool PlansOverlap(const Plan& a, const Plan& b);

// Owner container IDs (sorted) of a host path and the deepest ready plan
// directory containing it (empty when none).
std::pair<std::vector<std::string>, Directory> Region(
    const std::string& host_path, const Plan& plan);
// Display names of a composite node.
ss::Node AnalysisDisplay(const Plan& plan, ss::Node node);
std::string DirectoryLabel(const Directory& d);

// Member plans of a whole-daemon plan.
base::Result<std::vector<Plan>> MemberPlans(
    const std::vector<Container>& containers, const Plan& plan,
    const Info& info);
// The manifest with observation times from the references.
ss::Manifest ReferenceObservation(const std::vector<DirectoryReference>& refs,
                                  ss::Manifest m);

// Walks a published snapshot depth first from `dir`; `skip` (optional)
// passes over a node and its subtree.
base::Error WalkSnapshot(
    const base::Context& ctx, const ss::Reader& reader, const std::string& dir,
    const std::function<base::Error(const ss::Node&)>& visit,
    const std::function<bool(const std::string&)>& skip);

// The walk of WalkSnapshot (the same nodes, values and order) read
// straight from a generation's tree file, opened read-only, in one read
// transaction; the caller pins the generation with a reader.
base::Error WalkTreeFile(
    const base::Context& ctx, internal::bucketstore::DB& db,
    const std::string& dir,
    const std::function<base::Error(const ss::Node&)>& visit,
    const std::function<bool(const std::string&)>& skip);

// Opens a reference's snapshot at its generation, re-validated.
base::Result<std::unique_ptr<ss::Reader>> OpenReference(
    const base::Context& ctx, const ss::Store& store,
    const DirectoryReference& ref);

// Readers of snapshot generations, each opened once however often it is
// asked for and closed with the cache. A generation never changes, so
// what one reader answers holds for the cache's lifetime; a snapshot that
// moves on is asked for at its new generation and so opened afresh.
class ReaderCache {
 public:
  ReaderCache() = default;
  ~ReaderCache();
  ReaderCache(const ReaderCache&) = delete;
  ReaderCache& operator=(const ReaderCache&) = delete;

  base::Result<ss::Reader*> Open(const base::Context& ctx,
                                 const ss::Store& store,
                                 const std::string& name, uint64_t generation);

 private:
  std::map<std::pair<std::string, uint64_t>, std::unique_ptr<ss::Reader>>
      readers_;
};

// OpenReference through a cache: the reader stays the cache's; with it the
// node the reference names.
base::Result<std::pair<ss::Reader*, ss::Node>> OpenReference(
    const base::Context& ctx, const ss::Store& store,
    const DirectoryReference& ref, ReaderCache& readers);

class Service {
 public:
  struct Options {
    std::shared_ptr<Engine> engine;
    // The capacity snapshot store root; the Docker store is this, cleaned,
    // with "-docker" appended.
    std::string capacity_root;
    zodoriduvi::scancontrol::Options control;
    std::optional<zodoriduvi::storageplan::Plan> storage_plan;
    bool include_writable = true;
    bool forbid_source_scan = false;
    base::Context ctx;  // parent of every job's scope
    // Test seam: called at named steps of a publication ("compose" before
    // each composite, with the plan about to be composed; "save_catalog"
    // with the publication's own plan); an error it returns fails the
    // publication at that step.
    std::function<base::Error(std::string_view step, const Plan& plan)>
        publish_step;
    // Test seam: a composite remembers every path it writes (memory growing
    // with its nodes) instead of only the paths it can be asked about, so
    // a test can compare the two.
    bool remember_every_path = false;
    // Test seam: false builds every composite of a publication afresh
    // instead of seeding the later ones from an earlier one's tree file.
    bool seeded_views = true;
    // Test seam: false makes every directory snapshot's finalize work out
    // the directories' totals and the hard-link owners from their entries
    // instead of keeping the scan's.
    bool keep_scan_totals = true;
  };
  explicit Service(Options opts);
  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  const std::string& root() const { return root_; }
  Engine& engine() { return *opts_.engine; }
  void set_forbid_source_scan(bool v) { opts_.forbid_source_scan = v; }

  // Cancels every job and waits for the workers; no job starts afterwards.
  void Close();

  // ---- plans and references ----
  //
  // Operations that take `known` build every plan they need from that
  // discovery instead of asking the Engine again (a job discovers once and
  // hands its discovery down); with nullptr they discover afresh. Plans
  // built either way examine the directories anew, so a replaced directory
  // still changes the signature.
  base::Result<Plan> MakeScopePlan(const base::Context& ctx,
                                   const Selection& selection);
  // `readers`, when given, keeps the snapshot readers it opens for the
  // caller's next resolutions.
  base::Result<DirectoryReference> ResolveDirectory(
      const base::Context& ctx, const ss::Store& store, const Plan& plan,
      const Directory& dir, const Discovery* known = nullptr,
      ReaderCache* readers = nullptr);
  // `known`: a discovery the caller made moments before (within the same
  // command), answered instead of asking the Engine again.
  base::Result<ExecutionPlan> InspectPlan(const base::Context& ctx,
                                          const Selection& selection,
                                          const Discovery* known = nullptr);
  bool PlanMetadataReady(const ss::Store& store, const Plan& plan);

  // ---- scans ----
  using ScanHook = std::function<zodoriduvi::disk::SpaceOptions(
      zodoriduvi::disk::SpaceOptions)>;
  // The plan check before the scan uses `known`; the one right before the
  // snapshot is published always asks the Engine.
  base::Result<ss::Manifest> ScanDirectory(
      const base::Context& ctx, const ss::Store& store, const ScanHook& hook,
      const Plan& plan, const Directory& dir, const Discovery* known = nullptr);
  base::Result<ss::Manifest> DirectoryManifest(const ss::Store& store,
                                               const Plan& plan,
                                               const Directory& dir);

  // ---- catalogue ----
  base::Result<ViewCatalog> Catalog() const;
  base::Error SaveCatalog(const ViewCatalog& c) const;
  base::Result<ss::Manifest> Published(const ss::Store& store,
                                       const Plan& plan);
  base::Result<Analysis> ReadBinding(const ss::Manifest& m);

  // ---- composites and publication ----
  using ProgressFn = std::function<void(zodoriduvi::scancontrol::Progress)>;
  struct Inputs {
    std::vector<CachedDirectory> inputs;
    std::vector<Directory> gaps;
  };
  // With `known`, the scope re-checks of a composite build compare against
  // that discovery; the publication then re-checks every plan against the
  // Engine once before it saves the catalogue.
  base::Result<ss::Manifest> Compose(const base::Context& ctx,
                                     const ss::Store& store,
                                     const ProgressFn& progress,
                                     const Plan& plan,
                                     const Discovery* known = nullptr,
                                     ReaderCache* readers = nullptr);
  // `readers`: as for ResolveDirectory; a publication passes one cache to
  // all its plans, which mostly resolve the same directories.
  base::Result<Inputs> ComposeInputsCoverage(const base::Context& ctx,
                                             const ss::Store& store,
                                             bool gaps_allowed,
                                             const Plan& plan,
                                             const Discovery* known = nullptr,
                                             ReaderCache* readers = nullptr);
  base::Result<ss::Manifest> ComposeInputsIndexCoverage(
      const base::Context& ctx, const ss::Store& store,
      const std::vector<CachedDirectory>& inputs,
      const std::string& finish_reason, const Plan& plan,
      const std::vector<Directory>& gaps, const ProgressFn& progress,
      const Discovery* known = nullptr);
  base::Result<std::vector<CachedDirectory>> RetainPublishedOverrides(
      const base::Context& ctx, const ss::Store& store,
      std::vector<CachedDirectory> inputs, const Plan& plan);
  // Views files that could not be written after the catalogue was saved
  // (they only help later publications find overlapping views) are
  // reported in *warnings, when given, instead of failing the publication.
  base::Error PublishViews(const base::Context& ctx, const ss::Store& store,
                           const ProgressFn& progress, const Plan& plan,
                           const std::string& finish_reason,
                           std::vector<std::string>* warnings = nullptr);
  base::Result<ss::Manifest> DeriveMember(const base::Context& ctx,
                                          const ss::Store& store,
                                          const Plan& plan);
  base::Error MigrateLegacy(const base::Context& ctx, const ss::Store& store,
                            const Plan& plan);
  base::Error MaterializeReferenceRange(
      const base::Context& ctx, const ss::Store& store,
      const std::vector<CachedDirectory>& inputs, const Plan& plan);
  base::Result<std::vector<CachedDirectory>> PublishedDirectoryInputs(
      const base::Context& ctx, const ss::Store& store, const Plan& plan);
  base::Result<std::vector<CachedDirectory>> InputsFromReferences(
      const base::Context& ctx, const ss::Store& store,
      const std::vector<DirectoryReference>& refs, const Plan& plan);

  // ---- jobs ----
  base::Result<std::string> StartPlanWithFinishAfter(
      const base::Context& ctx, const Selection& selection,
      const std::string& expected_signature, uint64_t expected_generation,
      std::chrono::nanoseconds finish_after,
      std::optional<bool> force_refresh = std::nullopt);
  // `known` as for InspectPlan: the plan checked against the expected
  // signature and the job's reference lookups use it.
  base::Result<std::string> StartPlan(const base::Context& ctx,
                                      const Selection& selection,
                                      const std::string& expected_signature,
                                      uint64_t expected_generation,
                                      std::chrono::nanoseconds finish_after,
                                      std::optional<bool> force_refresh,
                                      const Discovery* known = nullptr);
  std::vector<Job> Jobs() const;
  // Waits until the job has ended (or is unknown), at most `timeout`;
  // gives whether it has. A caller that waits for a job wakes as soon as
  // it ends instead of at its next poll.
  bool WaitJob(const std::string& job_id,
               std::chrono::nanoseconds timeout) const;
  base::Error Cancel(const std::string& job_id);
  base::Error Finish(const std::string& job_id, const std::string& reason);
  struct StateResult {
    Info info;
    std::vector<Container> containers;
  };
  base::Result<StateResult> State(const base::Context& ctx);
  // The daemon and its containers as the Engine gives them now.
  base::Result<Discovery> DiscoverNow(const base::Context& ctx);

  // ---- reading analyses and views (read.cc) ----

  // The freshest published analysis of the current scope (web API). The
  // record may come back filled beside an error of its last step.
  base::Error GetAnalysis(const base::Context& ctx, const Selection& selection,
                          Analysis* out);
  // The analysis of the current scope, or of the saved view whose
  // snapshot is `saved_name`; *current is false for a saved view and when
  // planning fails.
  base::Error ReadAnalysis(const base::Context& ctx, const Selection& selection,
                           const std::string& saved_name, Analysis* out,
                           bool* current);
  // The saved views, sorted by snapshot name.
  base::Result<std::vector<SavedView>> SavedViews();
  // A directory selection answered from the composite of its whole
  // directory.
  base::Error ReadCompositeRange(const base::Context& ctx,
                                 const ss::Store& store, const Plan& plan,
                                 Analysis* out);
  // The reference that answers a plan of one directory without a view of
  // its own: the one published input covering it, else the best resolved
  // reference; none when several published inputs cover it (the composite
  // of its whole directory answers then).
  base::Result<std::optional<DirectoryReference>> SingleDirectoryReference(
      const base::Context& ctx, const ss::Store& store, const Plan& plan);
  // Exclusive bytes of every comparison of an all-containers analysis.
  base::Error ReadComparisons(const base::Context& ctx, Analysis& a);
  // A view query for the web API: `op` "" or "list", "tree", "detail";
  // `expected_ids` null when the snapshot ID is not tested.
  base::Error View(const base::Context& ctx, const Selection& selection,
                   ss::Query q, const std::string& op,
                   const std::vector<std::string>* expected_ids,
                   ViewAnswer* out);
  // A view query of the docker space commands: "detail", "summary",
  // "tree", "top", "ls".
  base::Error ReadView(const base::Context& ctx, const Analysis& a, ss::Query q,
                       const std::string& op, const std::string& expected_id,
                       ViewAnswer* out);

  // ---- snapshot management and storage release (manage.cc) ----

  base::Error ManageSnapshot(const base::Context& ctx,
                             const Selection& selection,
                             const std::string& name,
                             const std::string& expected_revision,
                             std::optional<uint64_t> generation, bool remove,
                             ss::StorageDetails* out);
  base::Error ManageSavedSnapshot(const base::Context& ctx,
                                  const std::string& name,
                                  const std::string& expected_revision,
                                  std::optional<uint64_t> generation,
                                  bool remove, ss::StorageDetails* out);
  base::Error ManageSnapshotPlan(const base::Context& ctx,
                                 const std::string& name,
                                 const std::string& expected_revision,
                                 std::optional<uint64_t> generation,
                                 bool remove, const Plan& plan,
                                 ss::StorageDetails* out);
  // *out holds the usage as far as it was taken also beside an error.
  base::Error StorageStatus(const base::Context& ctx, StorageUsage* out);
  // Releases the whole store; *out is the usage before the release (or
  // the status that refused it).
  base::Error ReleaseStorage(const base::Context& ctx,
                             const std::string& expected_revision,
                             StorageUsage* out);

  // Opens the Docker store with the storage plan (create: made when
  // missing and bound to the plan).
  base::Result<ss::Store> OpenStore(bool create) const;
  const std::optional<zodoriduvi::storageplan::Plan>& storage_plan() const {
    return opts_.storage_plan;
  }
  void set_control(zodoriduvi::scancontrol::Options c) {
    opts_.control = std::move(c);
  }

 private:
  struct Worker;
  void RunWorker(std::shared_ptr<Worker> w);
  base::Result<ss::Manifest> BuildComposite(
      const base::Context& ctx, const ss::Store& store,
      const std::vector<CachedDirectory>& inputs,
      const std::string& finish_reason, const Plan& plan,
      const std::vector<Directory>& gaps, const ProgressFn& progress,
      const ViewCatalog& catalog, const Discovery* known);
  // The plan of a selection over `known`, or over a fresh discovery.
  base::Result<Plan> PlanFrom(const base::Context& ctx,
                              const Selection& selection,
                              const Discovery* known);
  base::Error PublishLocked(const base::Context& ctx, const ss::Store& store,
                            const ProgressFn& progress, const Plan& plan,
                            const std::string& finish_reason,
                            std::vector<std::string>* warnings);
  bool AnyRunning();

  Options opts_;
  std::string root_;
  mutable std::mutex mu_;
  // Notified (under nothing) after a job leaves "running"; waited on with
  // mu_.
  mutable std::condition_variable job_ended_;
  std::mutex catalog_mu_;
  std::map<std::string, std::shared_ptr<Job>> jobs_;
  bool closed_ = false;
  // The composites built so far by the publication in progress (under
  // catalog_mu_); null outside one.
  std::vector<ComposedSeed>* seeds_ = nullptr;
  // What the copies of the publication in progress keep of their sources
  // (under catalog_mu_); null outside one.
  ss::CopyCache* copies_ = nullptr;
  std::vector<std::thread> workers_;
  base::CancelScope service_scope_;
};

}  // namespace tessarine::dockerspace

#endif  // TESSARINE_TESSARINE_DOCKERSPACE_SERVICE_H_
