// Directory references (reuse of published directory snapshots) and
// execution plans.
#include <iterator>
#include <optional>
#include <set>
#include <string_view>
#include <tuple>

#include "base/paths.h"
#include "tessarine/dockerspace/service.h"

namespace tessarine::dockerspace {

namespace {

// The reference's own fields agree with each other and stay inside its
// source directory.
base::Error CheckShape(const DirectoryReference& ref) {
  // An empty relative path means the target is the source itself. Otherwise source /data with
  // relative path app/logs must give path /data/app/logs. The PathClean comparison refuses forms
  // such as a//b or a/../b, but ../b is already clean, so a leading parent step needs its own
  // tests.
  const std::string& rel = ref.relative_path;
  if (ref.generation == 0 ||
      ref.snapshot_name != DirectorySnapshotName(ref.daemon_id, ref.source_path,
                                                 ref.source_identity) ||
      rel.starts_with("/") || rel.find('\\') != std::string::npos ||
      (!rel.empty() && base::PathClean(rel) != rel) || rel == ".." ||
      rel.starts_with("../") ||
      base::PathJoin({ref.source_path, rel}) != ref.path) {
    return Fail(kCodeScopeChanged, "目录引用已失效或越界");
  }
  return {};
}

// The reference's node in a reader of its generation, once the snapshot
// is still the one and the node the same directory the reference names.
base::Result<ss::Node> CheckReader(const ss::Reader& reader,
                                   const DirectoryReference& ref) {
  const ss::Manifest& m = reader.manifest();
  // A file source's snapshot is rooted at the file's parent, matching the root ScanDirectory
  // builds with: /srv/app.log gives /srv.
  const std::string want_root =
      ref.source_file ? base::PathDir(ref.source_path) : ref.source_path;
  if (m.id != ref.snapshot_id || m.root != want_root) {
    return base::Fail(Fail(kCodeScopeChanged, "目录快照身份已变化"));
  }
  ss::Query q;
  q.dir = ref.relative_path;
  auto node = reader.Detail(q);
  if (!node) return base::Fail(node.error());
  // When SourceScanner measures a file, EmitRoot writes the root record without device or inode,
  // so there is no identity to compare here. The source identity still counts through the snapshot
  // name CheckShape recomputes.
  if (!ref.source_file) {
    // The two flags are opposites, so equal values mean the kind has changed: a directory node
    // fits only a target that is not a file.
    if (node->directory == ref.target_file ||
        PathIdentity(node->device, node->inode) != ref.identity) {
      return base::Fail(Fail(kCodeScopeChanged, "快照未覆盖当前目录身份"));
    }
  }
  return node;
}

}  // namespace

ReaderCache::~ReaderCache() {
  for (auto& [key, reader] : readers_) base::IgnoreError(reader->Close());
}

// Returned pointers are borrowed and stay valid until the cache is destroyed, which closes the
// readers. The key holds no store, so one cache must serve a single store. A failed open is not
// remembered, and a later call tries again.
base::Result<ss::Reader*> ReaderCache::Open(const base::Context& ctx,
                                            const ss::Store& store,
                                            const std::string& name,
                                            uint64_t generation) {
  auto key = std::make_pair(name, generation);
  auto it = readers_.find(key);
  if (it != readers_.end()) return it->second.get();
  auto reader = ss::NewReader(store, ctx, name, generation);
  if (!reader) return base::Fail(reader.error());
  // Taken before the move below empties the local owner; the pointed-to reader itself does not
  // move.
  ss::Reader* r = reader->get();
  readers_.emplace(std::move(key), std::move(*reader));
  return r;
}

// The caller owns the reader returned. One that fails CheckReader is closed here before the error
// goes back.
base::Result<std::unique_ptr<ss::Reader>> OpenReference(
    const base::Context& ctx, const ss::Store& store,
    const DirectoryReference& ref) {
  if (base::Error err = CheckShape(ref)) return base::Fail(err);
  auto reader = ss::NewReader(store, ctx, ref.snapshot_name, ref.generation);
  if (!reader) return base::Fail(reader.error());
  if (auto node = CheckReader(**reader, ref); !node) {
    base::IgnoreError((*reader)->Close());
    return base::Fail(node.error());
  }
  return std::move(*reader);
}

base::Result<std::pair<ss::Reader*, ss::Node>> OpenReference(
    const base::Context& ctx, const ss::Store& store,
    const DirectoryReference& ref, ReaderCache& readers) {
  if (base::Error err = CheckShape(ref)) return base::Fail(err);
  auto reader = readers.Open(ctx, store, ref.snapshot_name, ref.generation);
  if (!reader) return base::Fail(reader.error());
  auto node = CheckReader(**reader, ref);
  // The reader stays open in the cache after a mismatch, since other references may share its
  // generation.
  if (!node) return base::Fail(node.error());
  return std::make_pair(*reader, std::move(*node));
}

// Tries each ready candidate whose snapshot could hold the directory and returns the reference
// with the latest full scan. Candidates that fail a check are passed over, so the not-found error
// also covers snapshots that exist but could not be used.
base::Result<DirectoryReference> Service::ResolveDirectory(
    const base::Context& ctx, const ss::Store& store, const Plan& plan,
    const Directory& dir, const Discovery* known, ReaderCache* readers) {
  ReaderCache local;
  ReaderCache& cache = readers != nullptr ? *readers : local;
  // The whole daemon's candidates, only what the comparison below reads (a
  // plan's ids and signature cost a publication of many views more than
  // the rest of each resolution).
  std::optional<Discovery> found;
  if (known == nullptr) {
    auto d = Discover(ctx, *opts_.engine);
    if (!d) return base::Fail(d.error());
    found = std::move(*d);
    known = &*found;
  }
  // The directory goes first so that its own snapshot wins a tie on scan time.
  std::vector<Directory> candidates{dir};
  std::vector<Directory> all = CandidateDirectories(known->containers);
  candidates.insert(candidates.end(), std::make_move_iterator(all.begin()),
                    std::make_move_iterator(all.end()));
  std::optional<DirectoryReference> chosen;
  // A candidate the same as one before it (the directory itself, listed
  // again among the daemon's) would resolve to the same reference.
  std::set<std::tuple<std::string_view, std::string_view, bool>> seen;
  // The set holds views into these strings, so the vector must not change during the loop.
  for (const Directory& c : candidates) {
    if (c.status != "ready") continue;
    if (c.file && c.path != dir.path) continue;
    // Placed after the status test, so an entry that is not ready cannot hide a ready duplicate.
    if (!seen.emplace(c.path, c.identity, c.file).second) continue;
    if (!CoversDirectory(c.path, dir.path)) continue;
    auto m = DirectoryManifest(store, plan, c);
    if (!m) continue;
    auto rel = base::PathRel(c.path, dir.path);
    if (!rel) continue;
    DirectoryReference r;
    r.directory_id = dir.id;
    r.path = dir.path;
    r.identity = dir.identity;
    r.target_file = dir.file;
    r.daemon_id = plan.daemon_id;
    r.source_path = c.path;
    r.source_identity = c.identity;
    r.source_file = c.file;
    r.snapshot_name = m->name;
    r.snapshot_id = m->id;
    r.generation = m->generation;
    // Candidate /data for /data/app gives app; equal paths give a dot, stored as empty, which the
    // completeness test below reads as the snapshot's root.
    r.relative_path = *rel == "." ? "" : *rel;
    r.observed_at = m->full_scan_finished_at;
    r.complete = m->complete;
    auto opened = OpenReference(ctx, store, r, cache);
    if (!opened) continue;
    const ss::Node& node = opened->second;
    // An incomplete node below the root is dropped, while an incomplete root is kept with its flag
    // false, which InspectPlan counts as missing.
    if (!r.relative_path.empty() && !node.complete) continue;
    r.complete = node.complete && m->complete;
    // Only scan time decides, not completeness. The comparison is strict, so equal times keep the
    // earlier candidate.
    if (!chosen || r.observed_at.After(chosen->observed_at)) chosen = r;
  }
  if (!chosen) return base::Fail(Fail(kCodeNotFound, "尚无覆盖此目录的快照"));
  return *chosen;
}

base::Result<ExecutionPlan> Service::InspectPlan(const base::Context& ctx,
                                                 const Selection& selection,
                                                 const Discovery* known) {
  // One discovery answers the plan and every resolution below.
  auto disc = known != nullptr ? base::Result<Discovery>(*known)
                               : Discover(ctx, *opts_.engine);
  if (!disc) return base::Fail(disc.error());
  auto plan = MakePlan(disc->containers, disc->info, selection);
  if (!plan) return base::Fail(plan.error());
  ExecutionPlan e;
  e.plan = *plan;
  auto store = OpenStore(false);
  // Without a store nothing can be reused: all roots are reported missing and the directories are
  // not sorted further.
  if (!store) {
    e.missing = plan->roots;
    e.would_scan = !e.missing.empty();
    return e;
  }
  if (auto pub = Published(*store, *plan)) {
    e.snapshot = *pub;
    e.expected_generation = pub->generation;
    e.result_ready = PlanMetadataReady(*store, *plan);
  }
  // Roots come first because the next loop drops directories that lie under a missing root.
  for (const Directory& r : plan->roots) {
    auto ref = ResolveDirectory(ctx, *store, *plan, r, &*disc);
    if (!ref || !ref->complete) e.missing.push_back(r);
  }
  for (const Directory& d : plan->directories) {
    if (d.status != "ready") {
      e.unavailable.push_back(d);
      continue;
    }
    auto ref = ResolveDirectory(ctx, *store, *plan, d, &*disc);
    if (ref && ref->complete) {
      e.reused.push_back(*ref);
      continue;
    }
    // With /data already missing, an unresolved /data/app is not listed again. Directories added
    // here cover later ones too, but earlier entries are not revisited, so the result depends on
    // the order of the plan.
    bool covered = false;
    for (const Directory& m : e.missing) {
      if (m.path == d.path || CoversDirectory(m.path, d.path)) {
        covered = true;
        break;
      }
    }
    if (!covered) e.missing.push_back(d);
  }
  e.would_scan = !e.missing.empty();
  return e;
}

bool Service::PlanMetadataReady(const ss::Store& store, const Plan& plan) {
  // A plan is ready when its published binding can be read, carries the same signature, and holds
  // at least one reference unless the plan has no roots.
  auto ready = [&](const Plan& p) {
    auto pub = Published(store, p);
    if (!pub) return false;
    auto binding = ReadBinding(*pub);
    if (!binding) return false;
    if (binding->plan.signature != p.signature) return false;
    return p.roots.empty() || !binding->references.empty();
  };
  if (!ready(plan)) return false;
  auto cat = Catalog();
  if (!cat) return false;
  // With neither a container nor a directory selected, every member plan must be ready as well.
  if (plan.selection.container_id.empty() &&
      plan.selection.directory_id.empty()) {
    Info info;
    info.id = plan.daemon_id;
    auto members = MemberPlans(plan.containers, plan, info);
    if (!members) return false;
    for (const Plan& m : *members) {
      auto it = cat->find(m.id);
      // Members marked deleted in the catalog are not required; one absent from the catalog still
      // is.
      if (it != cat->end() && it->second.deleted) continue;
      if (!ready(m)) return false;
    }
  }
  return true;
}

}  // namespace tessarine::dockerspace
