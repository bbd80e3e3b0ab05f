// Composite views: the directory snapshots covering a plan's roots combined
// into one capacity snapshot with one branch per container, "shared/" for
// directories several containers use and "unavailable/" for directories
// without a current owner, plus per-container associated bytes that count
// each inode once per owner.
#include <algorithm>
#include <set>
#include <system_error>
#include <thread>
#include <unordered_set>

#include "base/crypto.h"
#include "base/fileinfo.h"
#include "base/paths.h"
#include "tessarine/dockerspace/scoped.h"
#include "tessarine/dockerspace/service.h"
#include "zodoriduvi/clistore/routines.h"
#include "zodoriduvi/spacesnapshot/build.h"
#include "zodoriduvi/spacesnapshot/seed.h"
#include "zodoriduvi/spacesnapshot/treefile.h"

namespace tessarine::dockerspace {

namespace bs = internal::bucketstore;
namespace cs = zodoriduvi::clistore;
namespace sc = zodoriduvi::scancontrol;

namespace {

constexpr uint32_t kModeDir = 2147483648u;

bool PrefixDir(std::string_view dir, std::string_view path) {
  return Within(dir, path);
}

std::string Label(const Plan& plan, const Directory& d,
                  const std::vector<std::string>& owners) {
  if (!plan.selection.directory_id.empty()) return "";
  if (!plan.selection.container_id.empty()) return d.id;
  if (owners.size() == 1) return owners[0] + "/" + d.id;
  if (owners.size() >= 2) return "shared/" + d.id;
  return "unavailable/" + d.id;
}

std::string JoinRel(const std::string& a, const std::string& b) {
  if (a.empty()) return b;
  if (b.empty()) return a;
  return a + "/" + b;
}

std::string ParentOf(const std::string& p) {
  size_t slash = p.rfind('/');
  return slash == std::string::npos ? "" : p.substr(0, slash);
}

// Owners of a directory that is not ready or a coverage gap: the plan's
// containers, in plan order, among its owners.
std::vector<std::string> ListedOwners(const Plan& plan, const Directory& d) {
  std::vector<std::string> out;
  for (const Container& c : plan.containers) {
    for (const Owner& o : d.owners) {
      if (o.container_id == c.id) {
        out.push_back(c.id);
        break;
      }
    }
  }
  return out;
}

// Whether `path` lies strictly below `dir` (snapshot paths, "" the root).
bool Below(std::string_view dir, std::string_view path) {
  if (dir.empty()) return !path.empty();
  return path.size() > dir.size() && path.compare(0, dir.size(), dir) == 0 &&
         path[dir.size()] == '/';
}

bool IsGracefulReason(const std::string& r) {
  return r == "user_finished" || r == "time_limit";
}

}  // namespace

std::pair<std::vector<std::string>, Directory> Region(
    const std::string& host_path, const Plan& plan) {
  std::set<std::string> members;
  for (const Container& c : plan.containers) members.insert(c.id);
  std::set<std::string> owners;
  Directory best;
  bool have = false;
  for (const Directory& d : plan.directories) {
    if (d.status != "ready" || !PrefixDir(d.path, host_path)) continue;
    if (!have || d.path.size() > best.path.size()) {
      best = d;
      have = true;
    }
    for (const Owner& o : d.owners) {
      if (members.count(o.container_id)) owners.insert(o.container_id);
    }
  }
  return {std::vector<std::string>(owners.begin(), owners.end()), best};
}

std::string DirectoryLabel(const Directory& d) {
  if (d.is_default) {
    for (const Owner& o : d.owners) {
      if (o.kind == "writable") return "写入层目录";
      if (o.kind == "logs") return "日志目录";
    }
  }
  return base::PathBase(d.path);
}

ss::Node AnalysisDisplay(const Plan& plan, ss::Node node) {
  const bool one_dir =
      !plan.selection.directory_id.empty() && plan.directories.size() == 1;
  if (node.path.empty()) {
    node.display_path = plan.title;
    if (one_dir) node.display_name = DirectoryLabel(plan.directories[0]);
    return node;
  }
  if (node.path == "containers") {
    node.display_path = "全部容器";
    return node;
  }
  if (node.path == "shared") {
    node.display_path = "共享数据";
    return node;
  }
  for (const Container& c : plan.containers) {
    if (node.path == c.id) {
      node.display_path = c.name;
      return node;
    }
  }
  for (const Directory& d : plan.directories) {
    std::vector<std::string> owners = Region(d.path, plan).first;
    if (d.status != "ready") {
      for (const std::string& o : ListedOwners(plan, d)) owners.push_back(o);
    }
    std::string label = Label(plan, d, owners);
    if (label.empty()) continue;
    if (node.path != label && !node.path.starts_with(label + "/")) continue;
    std::string rest = node.path.substr(label.size());
    if (!rest.empty() && rest[0] == '/') rest.erase(0, 1);
    if (d.path.empty()) {
      node.display_path = d.label + "（不可用）";
    } else if (d.file) {
      node.display_path = d.path;
    } else {
      node.display_path = base::PathJoin({d.path, rest});
    }
    if (node.path == label) node.display_name = DirectoryLabel(d);
    return node;
  }
  if (one_dir) {
    const Directory& d = plan.directories[0];
    node.display_path = d.file ? d.path : base::PathJoin({d.path, node.path});
  }
  return node;
}

namespace {

// Writes the binding into the build's staging directory: the file is
// synced, and its rename is made durable with the manifest's, which the
// build writes into the same directory, and syncs it after, before the
// directory becomes a generation.
base::Error WriteBinding(const std::string& path, const Analysis& a) {
  base::Result<std::string> data = base::MarshalJson(a);
  if (!data) return data.error();
  data->push_back('\n');
  return cs::AtomicWrite(path, *data, *base::DefaultEnv(), false);
}

// Up to how many input nodes a view's walk records without staging the
// tree file's buckets (BuildOptions::few_records).
constexpr uint64_t kFewRecords = 1000;

// How many children of one directory are read ahead of their visit (and
// so held, on each level of the walk, while the walk is below them).
constexpr size_t kChildBatch = 64;

bool ConsecutiveIds(const std::vector<std::string>& ids, size_t from,
                    size_t to) {
  for (size_t i = from; i + 1 < to; ++i) {
    if (ids[i].size() != 8 || ids[i + 1].size() != 8 ||
        ss::ReadBE64(ids[i + 1]) != ss::ReadBE64(ids[i]) + 1) {
      return false;
    }
  }
  return true;
}

// The nodes of ids[from, to), in that order. A directory scan numbers the
// entries of one directory one after another in name order, so a batch of
// siblings is usually one run of ids: a pass of `c`, a cursor over `nodes`
// kept from batch to batch of one directory, then reads it instead of one
// look-up per node. Any other batch, or an id the run does not hold, is
// looked up alone.
base::Error ReadChildren(bs::Tx& tx, bs::Cursor& c,
                         const std::vector<std::string>& ids, size_t from,
                         size_t to, std::vector<ss::Node>* out) {
  out->clear();
  if (to - from > 1 && ConsecutiveIds(ids, from, to)) {
    bool ok = c.Valid() && c.key() == ids[from];
    if (!ok) ok = c.Seek(ids[from]);
    for (size_t i = from; i < to; ++i) {
      if (ok && c.key() == ids[i]) {
        auto n = ss::DecodeNodesValue(c.value());
        if (!n) return n.error();
        out->push_back(std::move(*n));
        ok = c.Next();
        continue;
      }
      if (c.error()) return c.error();
      auto n = ss::GetReferencedNode(tx, ids[i]);
      if (!n) return n.error();
      out->push_back(std::move(*n));
    }
    if (c.error()) return c.error();
    return {};
  }
  for (size_t i = from; i < to; ++i) {
    auto n = ss::GetReferencedNode(tx, ids[i]);
    if (!n) return n.error();
    out->push_back(std::move(*n));
  }
  return {};
}

}  // namespace

// Each directory's children in name order, straight from the `children`
// and `nodes` buckets. A composite walks the same inputs once per view, so
// it skips the query pages, which decorate every node for display.
base::Error WalkTreeFile(
    const base::Context& ctx, bs::DB& db, const std::string& dir,
    const std::function<base::Error(const ss::Node&)>& visit,
    const std::function<bool(const std::string&)>& skip) {
  return db.View([&](bs::Tx& tx) -> base::Error {
    auto top = ss::GetNodeCompact(tx, dir);
    if (!top) return top.error();
    auto top_id = ss::CompactRef(tx, dir);
    if (!top_id) return top_id.error();
    bs::Bucket* children = tx.GetBucket(ss::kChildren);
    bs::Bucket* nodes = tx.GetBucket(ss::kNodes);
    if (children == nullptr || nodes == nullptr) {
      return tx.error() ? tx.error() : ss::kErrCorrupt;
    }
    std::function<base::Error(const ss::Node&, const std::string&)> walk =
        [&](const ss::Node& node, const std::string& id) -> base::Error {
      if (skip && skip(node.path)) return {};
      if (base::Error err = visit(node)) return err;
      if (!node.directory) return {};
      if (base::Error err = ctx.Err()) return err;
      std::vector<std::string> ids;
      bs::Cursor c = children->NewCursor();
      for (bool ok = c.Seek(id); ok && c.key().compare(0, id.size(), id) == 0;
           ok = c.Next()) {
        ids.push_back(c.value());
      }
      if (c.error()) return c.error();
      std::vector<ss::Node> batch;
      bs::Cursor read = nodes->NewCursor();
      for (size_t from = 0; from < ids.size(); from += kChildBatch) {
        const size_t to = std::min(ids.size(), from + kChildBatch);
        if (base::Error err = ReadChildren(tx, read, ids, from, to, &batch)) {
          return err;
        }
        for (size_t i = from; i < to; ++i) {
          if (base::Error err = walk(batch[i - from], ids[i])) return err;
        }
      }
      return {};
    };
    return walk(*top, *top_id);
  });
}

base::Result<Service::Inputs> Service::ComposeInputsCoverage(
    const base::Context& ctx, const ss::Store& store, bool gaps_allowed,
    const Plan& plan, const Discovery* known, ReaderCache* readers) {
  ReaderCache local;
  ReaderCache& cache = readers != nullptr ? *readers : local;
  Inputs out;
  for (const Directory& root : plan.roots) {
    auto ref = ResolveDirectory(ctx, store, plan, root, known, &cache);
    base::Result<std::pair<ss::Reader*, ss::Node>> opened =
        ref ? OpenReference(ctx, store, *ref, cache)
            : base::Result<std::pair<ss::Reader*, ss::Node>>(
                  base::Fail(ref.error()));
    if (!opened) {
      if (!gaps_allowed) return base::Fail(opened.error());
      out.gaps.push_back(root);
      continue;
    }
    out.inputs.push_back(
        CachedDirectory{root, opened->first->manifest(), *ref});
  }
  std::vector<Directory> candidates = plan.directories;
  std::set<std::string> seen_roots;
  auto views = base::ReadDir(base::PathJoin({root_, kViewsDir}));
  if (views) {
    for (const base::DirEntry& e : *views) {
      auto data = cs::ReadFilePrefix(base::PathJoin({root_, kViewsDir, e.name}),
                                     SIZE_MAX);
      if (!data) continue;
      Selection sel;
      if (base::DecodeJson(*data, &sel) || sel.relative_path_id.empty())
        continue;
      auto other = PlanFrom(ctx, sel, known);
      if (!other) continue;
      for (const Directory& r : other->roots) {
        if (seen_roots.count(r.path)) continue;
        bool covered = std::any_of(plan.roots.begin(), plan.roots.end(),
                                   [&](const Directory& pr) {
                                     return CoversDirectory(pr.path, r.path);
                                   });
        if (!covered) continue;
        seen_roots.insert(r.path);
        candidates.push_back(r);
      }
    }
  }
  for (const Directory& c : candidates) {
    if (c.status != "ready") continue;
    auto m = DirectoryManifest(store, plan, c);
    if (!m) continue;
    bool same = false;
    bool older_cover = false;
    for (const CachedDirectory& in : out.inputs) {
      if (in.directory.path == c.path) same = true;
      if (CoversDirectory(in.directory.path, c.path) &&
          in.manifest.updated_at.Before(m->updated_at)) {
        older_cover = true;
      }
    }
    if (same || !older_cover) continue;
    DirectoryReference r;
    r.directory_id = c.id;
    r.path = c.path;
    r.identity = c.identity;
    r.daemon_id = plan.daemon_id;
    r.source_path = c.path;
    r.source_identity = c.identity;
    r.target_file = c.file;
    r.source_file = c.file;
    r.snapshot_name = m->name;
    r.snapshot_id = m->id;
    r.generation = m->generation;
    r.observed_at = m->full_scan_finished_at;
    r.complete = m->complete;
    out.inputs.push_back(CachedDirectory{c, *m, r});
  }
  auto kept = RetainPublishedOverrides(ctx, store, std::move(out.inputs), plan);
  if (!kept) return base::Fail(kept.error());
  out.inputs = std::move(*kept);
  std::stable_sort(out.inputs.begin(), out.inputs.end(),
                   [](const CachedDirectory& a, const CachedDirectory& b) {
                     return a.directory.path.size() < b.directory.path.size();
                   });
  return out;
}

base::Result<std::vector<CachedDirectory>> Service::RetainPublishedOverrides(
    const base::Context& ctx, const ss::Store& store,
    std::vector<CachedDirectory> inputs, const Plan& plan) {
  auto cat = Catalog();
  if (!cat) return base::Fail(cat.error());
  std::map<std::string, DirectoryReference> overrides;
  for (const auto& [id, view] : *cat) {
    if (view.deleted) continue;
    auto binding = ReadBinding(view.snapshot);
    if (!binding) return base::Fail(binding.error());
    for (const DirectoryReference& r : binding->references) {
      if (r.daemon_id != plan.daemon_id) continue;
      bool newer = false;
      for (const CachedDirectory& in : inputs) {
        if (in.directory.path != r.path &&
            CoversDirectory(in.directory.path, r.path) &&
            r.observed_at.After(in.reference.observed_at)) {
          newer = true;
        }
      }
      if (!newer) continue;
      auto it = overrides.find(r.path);
      if (it == overrides.end() ||
          r.observed_at.After(it->second.observed_at)) {
        overrides[r.path] = r;
      }
    }
  }
  for (const auto& [path, r] : overrides) {
    bool stale = false;
    for (const CachedDirectory& in : inputs) {
      if (CoversDirectory(in.directory.path, path) &&
          !r.observed_at.After(in.reference.observed_at)) {
        stale = true;
      }
    }
    if (stale) continue;
    auto reader = OpenReference(ctx, store, r);
    if (!reader) return base::Fail(reader.error());
    ss::Manifest m = (*reader)->manifest();
    base::IgnoreError((*reader)->Close());
    std::erase_if(inputs, [&](const CachedDirectory& in) {
      return in.directory.path == path;
    });
    Directory d;
    d.id = r.directory_id;
    d.path = r.path;
    d.identity = r.identity;
    d.file = r.target_file;
    inputs.push_back(CachedDirectory{d, m, r});
  }
  std::stable_sort(
      inputs.begin(), inputs.end(),
      [](const CachedDirectory& a, const CachedDirectory& b) {
        const std::string& pa = a.directory.path;
        const std::string& pb = b.directory.path;
        if (pa.size() != pb.size()) return pa.size() < pb.size();
        if (pa != pb) return pa < pb;
        return a.reference.observed_at.After(b.reference.observed_at);
      });
  std::vector<CachedDirectory> kept;
  for (CachedDirectory& in : inputs) {
    bool shadowed = false;
    for (const CachedDirectory& k : kept) {
      if (CoversDirectory(k.directory.path, in.directory.path) &&
          !k.reference.observed_at.Before(in.reference.observed_at)) {
        shadowed = true;
        break;
      }
    }
    if (!shadowed) kept.push_back(std::move(in));
  }
  return kept;
}

base::Result<ss::Manifest> Service::Compose(const base::Context& ctx,
                                            const ss::Store& store,
                                            const ProgressFn& progress,
                                            const Plan& plan,
                                            const Discovery* known,
                                            ReaderCache* readers) {
  auto in = ComposeInputsCoverage(ctx, store, false, plan, known, readers);
  if (!in) return base::Fail(in.error());
  return ComposeInputsIndexCoverage(ctx, store, in->inputs, "", plan, {},
                                    progress, known);
}

base::Result<ss::Manifest> Service::ComposeInputsIndexCoverage(
    const base::Context& ctx, const ss::Store& store,
    const std::vector<CachedDirectory>& inputs,
    const std::string& finish_reason, const Plan& plan,
    const std::vector<Directory>& gaps, const ProgressFn& progress,
    const Discovery* known) {
  auto cat = Catalog();
  if (!cat) return base::Fail(cat.error());
  return BuildComposite(ctx, store, inputs, finish_reason, plan, gaps, progress,
                        *cat, known);
}

namespace {

// The state of one composite scan.
class CompositeScan {
 public:
  CompositeScan(const Plan& plan, const std::vector<CachedDirectory>& inputs,
                const std::vector<Directory>& gaps, std::string finish_reason,
                const Service::ProgressFn& progress, uint64_t memory_bytes,
                const ss::Store& store, bool remember_every_path,
                const ComposedSeed* seed, ComposedSeed* capture,
                ss::SeedDelta* delta, const std::vector<ComposedSeed>* walks,
                bool renumbered)
      : plan_(plan),
        inputs_(inputs),
        gaps_(gaps),
        finish_reason_(std::move(finish_reason)),
        progress_(progress),
        memory_bytes_(memory_bytes),
        store_(store),
        remember_every_path_(remember_every_path),
        seed_(seed),
        capture_(capture),
        delta_(delta),
        walks_(walks),
        renumbered_(renumbered) {}

  ~CompositeScan() { JoinCharges(); }

  base::Error Run(const base::Context& ctx, const ss::ScanSettings& s,
                  base::JsonValue* result_json);
  // A renumbered build's scan leaves its one input's charges counting on a
  // thread, so that they overlap the copy of the tree file, and the binding
  // unwritten: this joins the thread, adds up the charges and writes the
  // binding. kErrSeedMismatch when the charges counted another number of
  // nodes than the scan result gave (from the input's root totals).
  base::Error FinishCharges();
  // What the copy of a renumbered build's one input puts around it: the
  // records before and after it, and where its root goes.
  ss::CopyLabels Labels() const {
    ss::CopyLabels l;
    for (const ss::ScanRecord& r : before_) {
      if (r.path != copy_label_) l.before.push_back(r);
    }
    l.label = copy_label_;
    l.after = capture_->tail;
    return l;
  }

 private:
  // Emits `path` and its missing ancestors as directories. Only the paths
  // that can be asked here are remembered (see asked_), so the memory does
  // not grow with the number of nodes.
  base::Error EmitDir(const std::string& path) {
    if (emitted_.count(path)) return {};
    if (!path.empty()) {
      if (base::Error err = EmitDir(ParentOf(path))) return err;
    }
    emitted_.insert(path);
    ss::ScanRecord r;
    r.path = path;
    r.directory = true;
    r.mode = kModeDir;
    r.complete = true;
    return Emit(r);
  }
  base::Error Marker(const std::string& path) {
    ss::ScanRecord r;
    r.path = path;
    r.directory = true;
    r.mode = kModeDir;
    r.complete = false;
    return Emit(r);
  }
  // Every record goes through here: it is counted into the capture and, in
  // a seeded build, kept from the recorder (the copy of the seed holds the
  // records before the tail already; ApplySeed applies the tail).
  base::Error Emit(const ss::ScanRecord& r) {
    if (in_tail_) {
      capture_->tail.push_back(r);
    } else {
      HashRecord(r);
      ++capture_->count;
      if (asked_.count(r.path)) capture_->asked[r.path] = r;
      if (renumbered_) before_.push_back(r);
    }
    if (seed_ != nullptr || renumbered_) return {};
    return sink_(r);
  }
  void HashRecord(const ss::ScanRecord& r) {
    std::string& b = hash_buf_;
    b.clear();
    auto put = [&b](uint64_t v) {
      b.append(reinterpret_cast<const char*>(&v), sizeof(v));
    };
    put(r.path.size());
    b.append(r.path);
    put(r.logical_bytes);
    put(r.allocated_bytes);
    put(r.attributed_bytes);
    put(r.device);
    put(r.inode);
    put(r.hard_links);
    put(static_cast<uint64_t>(r.modified));
    put(r.mode);
    put(r.files);
    put(r.directories);
    put(static_cast<uint64_t>(r.latest_modified));
    put((r.directory ? 1u : 0u) | (r.complete ? 2u : 0u) |
        (r.directory_finished ? 4u : 0u) | (r.hardlink_owner ? 8u : 0u));
    hasher_.Update(b);
  }
  // Ends the part before the tail; in a seeded build, checks it against
  // the seed's.
  base::Error StartTail() {
    in_tail_ = true;
    if (walked_ != nullptr) {
      // The records before the tail are the earlier walk's, hashed then.
      capture_->digest = walked_->digest;
      capture_->count = walked_->count;
    } else {
      if (renumbered_) {
        // The input's records are copied, not hashed: the digest names the
        // copy instead (a record's first eight bytes, its path's length,
        // are never all ones).
        const CachedDirectory& in = inputs_[0];
        hasher_.Update(std::string(8, '\xff') + "copy" + in.manifest.id + '\0' +
                       std::to_string(in.manifest.generation) + '\0' +
                       copy_label_);
      }
      base::Sha256Digest d = hasher_.Finish();
      capture_->digest.assign(reinterpret_cast<const char*>(d.data()),
                              d.size());
    }
    if (seed_ == nullptr) return {};
    if (capture_->digest != seed_->digest || capture_->count != seed_->count) {
      return ss::kErrSeedMismatch;
    }
    return {};
  }
  // The difference of the tails, for ApplySeed.
  void MakeDelta() {
    delta_->seed_tail = seed_->tail;
    delta_->tail = capture_->tail;
    std::map<std::string, ss::ScanRecord> shared;
    auto named = [&shared](const std::vector<ss::ScanRecord>& tail,
                           const std::map<std::string, ss::ScanRecord>& asked) {
      for (const ss::ScanRecord& r : tail) {
        std::string p = r.path;
        for (;;) {
          auto it = asked.find(p);
          if (it != asked.end()) shared.emplace(p, it->second);
          if (p.empty()) break;
          p = ParentOf(p);
        }
      }
    };
    named(seed_->tail, seed_->asked);
    named(capture_->tail, capture_->asked);
    for (auto& [p, r] : shared) delta_->shared.push_back(std::move(r));
  }
  uint32_t NumberOf(const std::string& owner) {
    const uint32_t n = owners_->OwnerIndex(owner);
    if (n == owner_names_.size()) owner_names_.push_back(owner);
    return n;
  }
  // Adds each owner's charged bytes to its comparison.
  base::Error ChargeTotals() {
    std::vector<uint64_t> totals;
    if (walked_ != nullptr) {
      totals = walked_->owner_totals;
    } else {
      auto t = owners_->Totals();
      if (!t) return t.error();
      totals = std::move(*t);
    }
    for (size_t n = 0; n < totals.size() && n < owner_names_.size(); ++n) {
      if (Comparison* c = ComparisonOf(owner_names_[n])) {
        c->associated_bytes += totals[n];
      }
    }
    if (!capture_->walk_key.empty()) capture_->owner_totals = totals;
    return {};
  }
  Comparison* ComparisonOf(const std::string& id) {
    for (Comparison& c : comparisons_) {
      if (c.id == id) return &c;
    }
    return nullptr;
  }
  base::Error NotReady(const Directory& d) {
    complete_ = false;
    ++error_count_;
    std::vector<std::string> owners = ListedOwners(plan_, d);
    for (const std::string& o : owners) {
      if (Comparison* c = ComparisonOf(o)) c->complete = false;
    }
    std::string label = Label(plan_, d, owners);
    if (base::Error err = EmitDir(label)) return err;
    return Marker(label);
  }
  // Where an input's nodes go. When no ready plan directory lies below the
  // input's directory, every node of the input has the region of that
  // directory, so its owners, label and comparisons are worked out once.
  struct InputRegion {
    bool constant = false;
    std::vector<std::string> owners;
    std::vector<Comparison*> comparisons;  // one per owner, may be null
    std::vector<uint32_t> owner_numbers;   // one per owner, for owners_
    Directory dir;
    std::string label;
  };
  // The key of the walk of the inputs: everything the records before the
  // tail, the owners' charges and their completeness follow from. The
  // seed key names the inputs (snapshot generations, which never change),
  // where their nodes go and the records before the walk; with every
  // region constant, the owners of each input are its only other fact,
  // given here as the numbers the walk charges them under (the totals are
  // kept by number, and numbers map back to this plan's owners). Empty
  // when the walk cannot be keyed so: a region that varies node by node,
  // or every path remembered.
  std::string WalkKey(const std::vector<InputRegion>& regions) const {
    if (remember_every_path_) return "";
    std::string key = capture_->key;
    key += '\3';
    for (size_t i = 0; i < inputs_.size(); ++i) {
      const CachedDirectory& in = inputs_[i];
      if (!regions[i].constant) return "";
      key += in.manifest.id + '\0' + (in.reference.complete ? "c" : "i") +
             regions[i].dir.path + '\0' + regions[i].dir.id + '\0';
      for (uint32_t n : regions[i].owner_numbers) {
        key += ',' + std::to_string(n);
      }
      key += '\0';
    }
    return key;
  }
  // An earlier walk of this publication with the same key, when this
  // build is seeded. Each path this build can be asked either was asked
  // there too (the earlier walk kept its record) or lies outside every
  // input's label: the walk writes only a label's ancestors (asked by both,
  // as the labels are part of the key), the label and paths below it, so
  // such a path was not written by the walk.
  const ComposedSeed* EarlierWalk(
      const std::string& key, const std::vector<InputRegion>& regions) const {
    if (seed_ == nullptr || walks_ == nullptr || key.empty()) return nullptr;
    auto outside = [&regions](const std::string& p) {
      return std::none_of(regions.begin(), regions.end(),
                          [&p](const InputRegion& r) {
                            return p == r.label || Below(r.label, p);
                          });
    };
    for (auto it = walks_->rbegin(); it != walks_->rend(); ++it) {
      if (it->walk_key != key) continue;
      if (std::all_of(asked_.begin(), asked_.end(), [&](const std::string& p) {
            return it->walk_asked.count(p) > 0 || outside(p);
          })) {
        return &*it;
      }
    }
    return nullptr;
  }
  // Leaves the state the earlier walk left: the records of the asked
  // paths, which of them were written, and the completeness of the
  // owners' comparisons.
  void TakeWalk(const ComposedSeed& w) {
    for (const auto& [path, r] : w.walk_records) {
      if (!asked_.count(path)) continue;
      capture_->asked[path] = r;
      emitted_.insert(path);
    }
    owner_incomplete_ = w.owner_incomplete;
    for (size_t n = 0; n < owner_incomplete_.size() && n < owner_names_.size();
         ++n) {
      if (!owner_incomplete_[n]) continue;
      if (Comparison* c = ComparisonOf(owner_names_[n])) c->complete = false;
    }
    visited_ = w.walk_visited;
  }
  // Keeps what the walk left for later views (see TakeWalk).
  void KeepWalk() {
    if (capture_->walk_key.empty()) return;
    capture_->walk_asked = std::set<std::string>(asked_.begin(), asked_.end());
    capture_->walk_records = capture_->asked;
    capture_->walk_visited = visited_;
    capture_->owner_incomplete = owner_incomplete_;
  }
  bool ConstantRegion(const CachedDirectory& in) const;
  InputRegion RegionOf(const CachedDirectory& in);
  base::Error Visit(const base::Context& ctx, const CachedDirectory& in,
                    const InputRegion& region, const ss::Node& node);
  // What Visit counts for every node of the tree file, without writing
  // them: the build copies the tree file itself (RenumberedCopy).
  base::Error ChargeInput(const base::Context& ctx, bs::DB& db,
                          const InputRegion& region);
  // Pins the input's generation with a reader (which checks it) and opens
  // its tree file directly, read-only.
  base::Error OpenInput(const base::Context& ctx, const CachedDirectory& in,
                        std::unique_ptr<ss::Reader>* reader,
                        std::unique_ptr<bs::DB>* tree);
  // Opens the input's tree file and starts ChargeInput on it on charger_.
  base::Error StartCharges(const base::Context& ctx, const CachedDirectory& in,
                           InputRegion region);
  void Charged(const InputRegion& region, const ss::Node& node);
  // The view's record of a node of an input, at `path`.
  static void RecordOf(const ss::Node& node, std::string path,
                       ss::ScanRecord* out);
  // The path in the view of the node at `node_path` of `in` (`host` on the
  // host), whose region has the directory `dir` and the label `label`.
  static base::Result<std::string> ViewPath(
      const CachedDirectory& in, const Directory& dir, const std::string& label,
      const std::string& node_path, const std::string& host, bool directory);
  // Adds `path` and its ancestors to the paths EmitDir may be asked for.
  void Ask(std::string path);
  // Works out, before the walk, every path EmitDir can be asked for other
  // than a parent the walk has just visited: the root, the containers, the
  // labels of the regions and of the directories that are not ready, and
  // the ancestors of each input's first node.
  void CollectAsked();

  const Plan& plan_;
  const std::vector<CachedDirectory>& inputs_;
  const std::vector<Directory>& gaps_;
  std::string finish_reason_;
  const Service::ProgressFn& progress_;
  uint64_t memory_bytes_;
  const ss::Store& store_;
  const bool remember_every_path_;
  const ComposedSeed* seed_;  // null: a fresh build
  ComposedSeed* capture_;
  ss::SeedDelta* delta_;
  // Earlier composites of this publication, whose walks may be this one's.
  const std::vector<ComposedSeed>* walks_;
  // The build copies the one input's tree file (see Renumberable): the
  // scan only counts.
  const bool renumbered_;
  // A renumbered build's charge pass (see FinishCharges): while it runs,
  // it alone touches owners_, comparisons_, owner_incomplete_ and visited_.
  void JoinCharges() {
    if (charger_.joinable()) charger_.join();
  }
  std::thread charger_;
  std::unique_ptr<ss::Reader> charge_reader_;
  std::unique_ptr<bs::DB> charge_tree_;
  InputRegion charge_region_;
  base::Error charge_err_;
  // A renumbered build: its input and region, counted after the scan (the
  // tail's directories touch the comparisons too), the records emitted
  // before the tail, the input root's place and its record there.
  const CachedDirectory* copy_input_ = nullptr;
  InputRegion copy_region_;
  std::vector<ss::ScanRecord> before_;
  std::string copy_label_;
  ss::ScanRecord root_record_;
  uint64_t expected_nodes_ = 0;
  Analysis pending_;
  std::string binding_path_;
  // The earlier walk taken instead of walking (TakeWalk), or null.
  const ComposedSeed* walked_ = nullptr;
  // By owner number: an incomplete node was charged to that owner.
  std::vector<bool> owner_incomplete_;
  bool in_tail_ = false;
  base::Sha256Hasher hasher_;
  std::string hash_buf_;
  ss::ScanRecord record_;
  std::function<base::Error(const ss::ScanRecord&)> sink_;
  // The paths emitted so far among asked_: EmitDir's answer to "was it
  // written already". A node's path is asked only as the parent of a node
  // below it; when that parent is the node the walk visited just above it
  // (open_), it was written then, so only the other paths need keeping:
  // the region roots, the walks' first nodes and their ancestors.
  std::unordered_set<std::string> emitted_;
  std::unordered_set<std::string> asked_;
  // The directories of the current walk from its first node down to the
  // node last visited: their paths in the snapshot and in the view.
  struct OpenDir {
    std::string node_path;
    std::string view_path;
  };
  std::vector<OpenDir> open_;
  std::vector<Comparison> comparisons_;
  std::unique_ptr<OwnerInodes> owners_;
  std::vector<std::string> owner_names_;  // by owners_'s numbers
  bool complete_ = true;
  uint64_t error_count_ = 0;
  uint64_t visited_ = 0;
};

bool CompositeScan::ConstantRegion(const CachedDirectory& in) const {
  const std::string& p = in.directory.path;
  return in.directory.file ||
         std::none_of(plan_.directories.begin(), plan_.directories.end(),
                      [&](const Directory& d) {
                        return d.status == "ready" && d.path != p &&
                               Within(p, d.path);
                      });
}

CompositeScan::InputRegion CompositeScan::RegionOf(const CachedDirectory& in) {
  InputRegion out;
  const std::string& p = in.directory.path;
  out.constant = ConstantRegion(in);
  if (!out.constant) return out;
  auto [owners, dir] = Region(p, plan_);
  out.label = Label(plan_, dir, owners);
  for (const std::string& o : owners) {
    out.comparisons.push_back(ComparisonOf(o));
    out.owner_numbers.push_back(NumberOf(o));
  }
  out.owners = std::move(owners);
  out.dir = std::move(dir);
  return out;
}

base::Result<std::string> CompositeScan::ViewPath(
    const CachedDirectory& in, const Directory& dir, const std::string& label,
    const std::string& node_path, const std::string& host, bool directory) {
  if (dir.path.empty() && dir.id.empty()) {
    return base::Fail(Fail(kCodeScopeChanged, "缓存条目超出已选择目录"));
  }
  std::string rel;
  if (in.directory.file && !directory) {
    rel = base::PathBase(dir.path);
  } else if (dir.path == in.manifest.root) {
    rel = node_path;  // the snapshot's paths are relative to its root
  } else {
    auto r = base::PathRel(dir.path, host);
    if (!r) return base::Fail(r.error());
    rel = *r == "." ? "" : *r;
  }
  return JoinRel(label, rel);
}

void CompositeScan::Ask(std::string path) {
  while (asked_.insert(path).second && !path.empty()) path = ParentOf(path);
}

void CompositeScan::CollectAsked() {
  Ask("");
  for (const Container& c : plan_.containers) Ask(c.id);
  for (const Directory& d : plan_.directories) {
    if (d.status == "ready") {
      auto [owners, dir] = Region(d.path, plan_);
      Ask(Label(plan_, dir, owners));
    } else {
      Ask(Label(plan_, d, ListedOwners(plan_, d)));
    }
  }
  for (const Directory& g : gaps_) Ask(Label(plan_, g, ListedOwners(plan_, g)));
  for (const CachedDirectory& in : inputs_) {
    const std::string& top = in.reference.relative_path;
    const std::string host = in.directory.file
                                 ? in.directory.path
                                 : base::PathJoin({in.manifest.root, top});
    auto [owners, dir] =
        Region(ConstantRegion(in) ? in.directory.path : host, plan_);
    const std::string label = Label(plan_, dir, owners);
    for (bool directory : {true, false}) {
      auto vpath = ViewPath(in, dir, label, top, host, directory);
      if (vpath) Ask(std::move(*vpath));
    }
  }
}

base::Error CompositeScan::Visit(const base::Context&,
                                 const CachedDirectory& in,
                                 const InputRegion& region,
                                 const ss::Node& node) {
  InputRegion own;
  std::string host;
  if (in.directory.file) {
    host = in.directory.path;
  } else if (!region.constant || region.dir.path != in.manifest.root) {
    host = base::PathJoin({in.manifest.root, node.path});
  }
  if (!region.constant) {
    auto [owners, dir] = Region(host, plan_);
    own.label = Label(plan_, dir, owners);
    for (const std::string& o : owners) {
      own.comparisons.push_back(ComparisonOf(o));
      own.owner_numbers.push_back(NumberOf(o));
    }
    own.owners = std::move(owners);
    own.dir = std::move(dir);
  }
  const InputRegion& at = region.constant ? region : own;
  auto placed = ViewPath(in, at.dir, at.label, node.path, host, node.directory);
  if (!placed) return placed.error();
  std::string& vpath = *placed;
  // The directories of the walk above this node stay open; the rest are
  // done.
  while (!open_.empty() && !Below(open_.back().node_path, node.path)) {
    open_.pop_back();
  }
  if (!vpath.empty()) {
    const size_t slash = vpath.rfind('/');
    const std::string_view parent =
        slash == std::string::npos ? std::string_view()
                                   : std::string_view(vpath).substr(0, slash);
    // A parent the walk visited was written then.
    if (remember_every_path_ || open_.empty() ||
        open_.back().view_path != parent) {
      if (base::Error err = EmitDir(std::string(parent))) return err;
    }
  }
  if (remember_every_path_ || asked_.count(vpath)) emitted_.insert(vpath);
  if (node.directory) open_.push_back(OpenDir{node.path, vpath});
  ss::ScanRecord& r = record_;
  RecordOf(node, std::move(vpath), &r);
  // Each owner's associated bytes count an inode once: the owner-inode set
  // charges them, and ChargeTotals adds them up after the walk.
  if (base::Error err = owners_->Charge(at.owner_numbers, node.device,
                                        node.inode, r.allocated_bytes)) {
    return err;
  }
  Charged(at, node);
  return Emit(r);
}

void CompositeScan::RecordOf(const ss::Node& node, std::string path,
                             ss::ScanRecord* out) {
  ss::ScanRecord& r = *out;
  r = ss::ScanRecord();
  r.path = std::move(path);
  r.directory = node.directory;
  if (node.directory) {
    r.allocated_bytes = node.own_allocated_bytes;
  } else {
    r.logical_bytes = node.logical_bytes;
    r.allocated_bytes = node.allocated_bytes;
  }
  r.attributed_bytes = r.allocated_bytes;
  r.device = node.device;
  r.inode = node.inode;
  r.hard_links = node.hard_links;
  r.modified = node.modified;
  r.mode = node.mode;
  r.complete = node.complete;
}

void CompositeScan::Charged(const InputRegion& at, const ss::Node& node) {
  if (!node.complete) {
    for (Comparison* c : at.comparisons) {
      if (c != nullptr) c->complete = false;
    }
    for (uint32_t n : at.owner_numbers) {
      if (n >= owner_incomplete_.size()) owner_incomplete_.resize(n + 1);
      owner_incomplete_[n] = true;
    }
  }
  ++visited_;
  // A renumbered build counts on its own thread: the progress goes
  // without it.
  if (progress_ && !renumbered_ && visited_ % 1000 == 0) {
    sc::Progress p;
    p.stage = "finalizing";
    p.root = plan_.title;
    p.entries_read = visited_;
    progress_(p);
  }
}

base::Error CompositeScan::ChargeInput(const base::Context& ctx, bs::DB& db,
                                       const InputRegion& region) {
  return db.View([&](bs::Tx& tx) -> base::Error {
    bs::Bucket* nodes = tx.GetBucket(ss::kNodes);
    if (nodes == nullptr) return tx.error() ? tx.error() : ss::kErrCorrupt;
    // Every node has the region's owners: its occurrences are gathered and
    // charged at once (OwnerInodes::ChargeEach), unless they would take
    // more memory than the owner-inode set may (an occurrence, and half
    // of one more for the sort).
    std::vector<OwnerInodes::Inode> gathered;
    const bool gather =
        expected_nodes_ * (sizeof(OwnerInodes::Inode) * 3 / 2) <=
        OwnerInodeLimit(memory_bytes_) * 512;
    if (gather) gathered.reserve(expected_nodes_);
    // Every node once, in id order: read from the table's pages, without
    // a statement step and a copy per row.
    base::Error read = nodes->EachRow(
        [&](std::string_view, std::string_view value) -> base::Error {
          auto node = ss::DecodeNodesValue(value);
          if (!node) return node.error();
          const uint64_t allocated = node->directory ? node->own_allocated_bytes
                                                     : node->allocated_bytes;
          if (gather) {
            gathered.push_back({node->device, node->inode, allocated});
          } else if (base::Error err =
                         owners_->Charge(region.owner_numbers, node->device,
                                         node->inode, allocated)) {
            return err;
          }
          if (node->path.empty()) RecordOf(*node, region.label, &root_record_);
          Charged(region, *node);
          if (visited_ % 4096 == 0) {
            if (base::Error err = ctx.Err()) return err;
          }
          return base::Error();
        });
    if (read || !gather) return read;
    return owners_->ChargeEach(region.owner_numbers, &gathered);
  });
}

base::Error CompositeScan::OpenInput(const base::Context& ctx,
                                     const CachedDirectory& in,
                                     std::unique_ptr<ss::Reader>* reader,
                                     std::unique_ptr<bs::DB>* tree) {
  auto r = ss::NewReader(store_, ctx, in.manifest.name, in.manifest.generation);
  if (!r) return r.error();
  auto t = ss::OpenTreeFile(
      store_.GenerationDir(in.manifest.name, in.manifest.generation) +
          "/tree.db",
      true);
  if (!t) {
    base::IgnoreError((*r)->Close());
    return t.error();
  }
  *reader = std::move(*r);
  *tree = std::move(*t);
  return {};
}

base::Error CompositeScan::StartCharges(const base::Context& ctx,
                                        const CachedDirectory& in,
                                        InputRegion region) {
  // Every node but the root is counted once in the root's totals.
  expected_nodes_ =
      in.manifest.root_node.files + in.manifest.root_node.directories + 1;
  if (base::Error err = OpenInput(ctx, in, &charge_reader_, &charge_tree_)) {
    return err;
  }
  charge_region_ = std::move(region);
  auto count = [this, ctx] {
    charge_err_ = ChargeInput(ctx, *charge_tree_, charge_region_);
    base::IgnoreError(charge_tree_->Close());
    base::IgnoreError(charge_reader_->Close());
  };
  try {
    charger_ = std::thread(count);
  } catch (const std::system_error&) {
    count();  // no thread to be had: counted here, without the overlap
  }
  return {};
}

base::Error CompositeScan::FinishCharges() {
  JoinCharges();
  if (charge_err_) return charge_err_;
  if (visited_ != expected_nodes_) return ss::kErrSeedMismatch;
  // The input root's record, as the walk would have left it for the
  // capture; the walk then kept for later views of the same inputs.
  if (asked_.count(copy_label_)) capture_->asked[copy_label_] = root_record_;
  if (base::Error err = ChargeTotals()) return err;
  KeepWalk();
  capture_->copied = true;
  pending_.comparisons = comparisons_;
  owners_->Close();
  return WriteBinding(binding_path_, pending_);
}

base::Error CompositeScan::Run(const base::Context& ctx,
                               const ss::ScanSettings& s,
                               base::JsonValue* result_json) {
  sink_ = s.observe;
  zodoriduvi::disk::SpaceResult result;
  result.root = "/";
  result.complete = true;
  result.accounting_scope = "directory_union";
  result.started_at = base::Time::NowUTC();
  for (const Container& c : plan_.containers) {
    comparisons_.push_back(Comparison{c.id, c.name, 0, false, 0, true});
  }
  auto finish = [&](base::Error err) {
    base::Result<std::string> text = base::MarshalJson(result);
    auto v = text ? base::ParseJson(*text)
                  : base::Result<base::JsonValue>(base::JsonValue::Object());
    *result_json = v ? *v : base::JsonValue::Object();
    return err;
  };
  CollectAsked();
  if (base::Error err = EmitDir("")) return finish(err);
  if (plan_.selection.container_id.empty() &&
      plan_.selection.directory_id.empty()) {
    for (const Container& c : plan_.containers) {
      if (base::Error err = EmitDir(c.id)) return finish(err);
    }
  }
  owners_ = std::make_unique<OwnerInodes>(
      OwnerInodeLimit(memory_bytes_),
      base::PathJoin({s.temp_dir, "associated-inodes.db"}));
  // With every region constant, the regions are worked out before the walk
  // (numbering the owners in input order, as the walk does), and the walk
  // can be keyed: an earlier walk of the same key is taken instead.
  std::vector<InputRegion> regions;
  const bool constant = std::all_of(
      inputs_.begin(), inputs_.end(),
      [this](const CachedDirectory& in) { return ConstantRegion(in); });
  if (constant) {
    for (const CachedDirectory& in : inputs_) regions.push_back(RegionOf(in));
    capture_->walk_key = WalkKey(regions);
    walked_ = EarlierWalk(capture_->walk_key, regions);
    if (walked_ != nullptr) TakeWalk(*walked_);
  }
  // A copied seed's digest names no records: a walk could not match it.
  if (seed_ != nullptr && seed_->copied && walked_ == nullptr) {
    return finish(ss::kErrSeedMismatch);
  }
  for (size_t i = 0; i < inputs_.size(); ++i) {
    const CachedDirectory& in = inputs_[i];
    if (!in.reference.complete) {
      complete_ = false;
      ++error_count_;
    }
    if (walked_ != nullptr) continue;
    // Newer snapshots of directories nested in this input replace its
    // content below them.
    std::vector<std::string> newer;
    for (const CachedDirectory& other : inputs_) {
      if (other.directory.path == in.directory.path) continue;
      if (!CoversDirectory(in.directory.path, other.directory.path)) continue;
      if (other.manifest.updated_at.After(in.manifest.updated_at)) {
        newer.push_back(other.directory.path);
      }
    }
    if (renumbered_) {
      // The walk's first node is the input's root, at the region's label:
      // its ancestors are written before it, as Visit writes them.
      copy_input_ = &in;
      expected_nodes_ =
          in.manifest.root_node.files + in.manifest.root_node.directories + 1;
      copy_region_ = constant ? regions[i] : RegionOf(in);
      copy_label_ = copy_region_.label;
      if (!copy_label_.empty()) {
        if (base::Error err = EmitDir(ParentOf(copy_label_))) {
          return finish(err);
        }
      }
      if (asked_.count(copy_label_)) emitted_.insert(copy_label_);
      continue;
    }
    std::unique_ptr<ss::Reader> reader;
    std::unique_ptr<bs::DB> tree;
    if (base::Error err = OpenInput(ctx, in, &reader, &tree)) {
      return finish(err);
    }
    const std::string root = in.manifest.root;
    auto skip = [&newer, &root](const std::string& p) {
      if (newer.empty()) return false;
      std::string host = base::PathJoin({root, p});
      for (const std::string& n : newer) {
        if (Within(n, host)) return true;
      }
      return false;
    };
    const InputRegion region = constant ? regions[i] : RegionOf(in);
    open_.clear();
    base::Error err = WalkTreeFile(
        ctx, *tree, in.reference.relative_path,
        [&](const ss::Node& node) { return Visit(ctx, in, region, node); },
        skip);
    base::IgnoreError(tree->Close());
    base::IgnoreError(reader->Close());
    if (err) return finish(err);
  }
  // A renumbered build's walk is still counting, and no later view takes
  // it (such a view is kept as no seed).
  if (!renumbered_) KeepWalk();
  if (base::Error err = StartTail()) return finish(err);
  for (const Directory& d : plan_.directories) {
    if (d.status == "ready") continue;
    if (base::Error err = NotReady(d)) return finish(err);
  }
  for (const Directory& g : gaps_) {
    if (result.unavailable_ranges.size() < 10) {
      zodoriduvi::disk::ScanIssue issue;
      issue.path = g.path;
      issue.code = "not_observed";
      issue.message = "analysis finished before this root was observed";
      result.unavailable_ranges.push_back(issue);
    }
    if (base::Error err = NotReady(g)) return finish(err);
  }
  const bool graceful = IsGracefulReason(finish_reason_);
  if (graceful) {
    complete_ = false;
    for (Comparison& c : comparisons_) c.complete = false;
  }
  result.complete = complete_;
  result.error_count = error_count_;
  result.progress.entries_read = renumbered_ ? expected_nodes_ : visited_;
  if (!complete_) {
    result.stop_reason = graceful ? finish_reason_ : "unreadable_ranges";
    if (base::Error err = Marker("")) return finish(err);
  }
  result.finished_at = base::Time::NowUTC();
  Analysis a;
  a.catalog_required = true;
  a.plan = plan_;
  for (const CachedDirectory& in : inputs_)
    a.references.push_back(in.reference);
  a.coverage_gaps = gaps_;
  if (renumbered_) {
    pending_ = std::move(a);
    binding_path_ = base::PathJoin({s.temp_dir, kAnalysisBinding});
    if (copy_input_ == nullptr) return finish(ss::kErrSeedMismatch);
    return finish(StartCharges(ctx, *copy_input_, std::move(copy_region_)));
  }
  if (base::Error err = ChargeTotals()) return finish(err);
  a.comparisons = comparisons_;
  owners_->Close();
  if (base::Error err =
          WriteBinding(base::PathJoin({s.temp_dir, kAnalysisBinding}), a)) {
    return finish(err);
  }
  if (seed_ != nullptr) MakeDelta();
  if (graceful) {
    return finish(sc::NewStopError(
        finish_reason_, "Docker analysis finished early: " + finish_reason_));
  }
  return finish({});
}

// What decides a composite's records before its tail: the inputs, where
// their nodes go, and whether the containers are listed first.
std::string SeedKey(const Plan& plan,
                    const std::vector<CachedDirectory>& inputs,
                    const std::vector<Directory>& gaps,
                    const std::string& finish_reason) {
  std::string key =
      plan.selection.container_id.empty() && plan.selection.directory_id.empty()
          ? "all"
          : "one";
  key += '\0';
  if (key[0] == 'a') {
    for (const Container& c : plan.containers) key += c.id + '\0';
  }
  key += finish_reason + '\0' + std::to_string(gaps.size()) + '\0';
  for (const CachedDirectory& in : inputs) {
    auto [owners, dir] = Region(in.directory.path, plan);
    key += in.manifest.name + '\0' + std::to_string(in.manifest.generation) +
           '\0' + in.reference.relative_path + '\0' + in.directory.path +
           (in.directory.file ? "\1" : "\2") + Label(plan, dir, owners) + '\0';
    for (const Directory& d : plan.directories) {
      if (d.status == "ready" && Within(in.directory.path, d.path)) {
        key += d.path + '\0';
      }
    }
  }
  return key;
}

// The paths a composite's tail names: the labels of the directories that
// are not ready and of the gaps, with their ancestors.
std::set<std::string> TailPaths(const Plan& plan,
                                const std::vector<Directory>& gaps) {
  std::set<std::string> out{""};
  auto add = [&out](std::string p) {
    while (out.insert(p).second && !p.empty()) p = ParentOf(p);
  };
  for (const Directory& d : plan.directories) {
    if (d.status != "ready") add(Label(plan, d, ListedOwners(plan, d)));
  }
  for (const Directory& g : gaps) add(Label(plan, g, ListedOwners(plan, g)));
  return out;
}

// The latest composite of this publication with the same key whose tree
// keeps every rank when its tail is replaced by this plan's.
const ComposedSeed* PickSeed(const std::vector<ComposedSeed>& seeds,
                             const std::string& key, const Plan& plan,
                             const std::vector<Directory>& gaps) {
  const std::set<std::string> named = TailPaths(plan, gaps);
  for (auto it = seeds.rbegin(); it != seeds.rend(); ++it) {
    if (it->key != key) continue;
    ss::SeedPaths paths;
    std::set<std::string> removed;
    for (const ss::ScanRecord& r : it->tail) {
      std::string p = r.path;
      while (removed.insert(p).second && !p.empty()) p = ParentOf(p);
    }
    for (const std::string& p : removed) {
      if (!it->asked.count(p)) paths.removed.push_back(p);
    }
    for (const std::string& p : named) {
      if (!it->asked.count(p)) paths.added.push_back(p);
    }
    auto db = ss::OpenTreeFile(it->tree, true);
    if (!db) continue;
    base::Result<bool> kept = ss::RanksKept(**db, paths);
    base::IgnoreError((*db)->Close());
    if (kept && *kept) return &*it;
  }
  return nullptr;
}

// Whether the composite's walk writes exactly the nodes of its one input's
// tree file, in a walk of that tree, each at its own path below one label:
// a view of one complete snapshot of a directory, with no ready directory
// nested in it. Its build then copies that tree file with the ids
// renumbered and the paths labeled (RenumberedCopy) instead of recording
// and finalizing the walk; the directories the scan writes before and
// after the walk (the root, the containers, the label's ancestors, the
// directories that are not ready, the gaps) go into the copy as written.
bool Renumberable(const Plan& plan, const std::vector<CachedDirectory>& inputs,
                  const std::string& finish_reason) {
  if (!finish_reason.empty() || inputs.size() != 1) return false;
  const CachedDirectory& in = inputs[0];
  if (in.directory.file || !in.reference.relative_path.empty() ||
      !in.reference.complete) {
    return false;
  }
  for (const Directory& d : plan.directories) {
    if (d.status == "ready" && d.path != in.directory.path &&
        Within(in.directory.path, d.path)) {
      return false;
    }
  }
  auto [owners, dir] = Region(in.directory.path, plan);
  if (dir.path.empty() && dir.id.empty()) return false;
  return dir.path == in.manifest.root;
}

}  // namespace

base::Result<ss::Manifest> Service::BuildComposite(
    const base::Context& ctx, const ss::Store& store,
    const std::vector<CachedDirectory>& inputs,
    const std::string& finish_reason, const Plan& plan,
    const std::vector<Directory>& gaps, const ProgressFn& progress,
    const ViewCatalog& catalog, const Discovery* known) {
  const std::string name = CompositeName(plan);
  uint64_t expected = 0;
  if (auto cur = store.Current(name)) expected = cur->generation;
  uint64_t floor = 0;
  auto it = catalog.find(plan.id);
  if (it != catalog.end()) floor = it->second.snapshot.generation;
  auto recheck = [this, &ctx, &plan, known]() -> base::Error {
    auto again = PlanFrom(ctx, plan.selection, known);
    if (!again) return again.error();
    if (again->signature != plan.signature) {
      return Fail(kCodeScopeChanged, "目录范围已变化");
    }
    return {};
  };
  ss::BuildOptions bo;
  bo.name = name;
  bo.root = "/";
  bo.expected_generation = expected;
  bo.generation_floor = floor;
  bo.control = opts_.control;
  bo.control.progress = progress;
  bo.validate = recheck;
  bo.before_publish = recheck;
  const uint64_t memory = opts_.control.memory_bytes;
  ComposedSeed capture;
  capture.key = SeedKey(plan, inputs, gaps, finish_reason);
  const ComposedSeed* seed =
      seeds_ != nullptr ? PickSeed(*seeds_, capture.key, plan, gaps) : nullptr;
  ss::SeedDelta delta;
  uint64_t walked_nodes = 0;
  for (const CachedDirectory& in : inputs) {
    walked_nodes +=
        in.manifest.root_node.files + in.manifest.root_node.directories + 1;
  }
  auto build = [&](const ComposedSeed* from,
                   bool renumbered) -> base::Result<ss::Manifest> {
    capture = ComposedSeed{capture.key};
    delta = ss::SeedDelta();
    ss::BuildOptions o = bo;
    // A copy records nothing, and a view whose inputs hold a few nodes
    // records a few records (its directories besides them).
    o.few_records = renumbered || walked_nodes <= kFewRecords;
    // Kept past the scan: a renumbered build finishes its charges after the
    // copy (FinishCharges).
    std::unique_ptr<CompositeScan> scan;
    o.scan = [&, from, renumbered](
                 const base::Context& sctx, const base::JsonValue&,
                 const ss::ScanSettings& s, base::JsonValue* result) {
      scan = std::make_unique<CompositeScan>(
          plan, inputs, gaps, finish_reason, progress, memory, store,
          opts_.remember_every_path, from, &capture, &delta, seeds_,
          renumbered);
      return scan->Run(sctx, s, result);
    };
    if (renumbered) {
      const ss::Manifest& in = inputs[0].manifest;
      o.after_scan = [this, &store, &in, &scan](const base::Context& actx,
                                                bs::DB& db) -> base::Error {
        // The reader pins the input's generation while it is copied.
        auto reader = ss::NewReader(store, actx, in.name, in.generation);
        if (!reader) return reader.error();
        auto tree = ss::OpenTreeFile(
            store.GenerationDir(in.name, in.generation) + "/tree.db", true);
        if (!tree) {
          base::IgnoreError((*reader)->Close());
          return tree.error();
        }
        base::Error err =
            scan != nullptr
                ? ss::RenumberedCopy(actx, **tree, db, scan->Labels(), copies_)
                : ss::kErrSeedMismatch;
        base::IgnoreError((*tree)->Close());
        base::IgnoreError((*reader)->Close());
        base::Error charged =
            scan != nullptr ? scan->FinishCharges() : ss::kErrSeedMismatch;
        return err ? err : charged;
      };
    } else if (from != nullptr) {
      o.seed_tree = from->tree;
      o.after_scan = [&delta](const base::Context& actx, bs::DB& db) {
        return ss::ApplySeed(actx, db, delta);
      };
    }
    return ss::Build(store, ctx, std::move(o));
  };
  // A build that failed on a seed or a copy that does not apply kept its
  // tree file as a draft: nothing to inspect there.
  auto drop_draft = [&store, &name] {
    if (auto st = store.Status(name); st && !st->last_job.draft.empty()) {
      base::IgnoreError(cs::RemoveTree(
          base::PathJoin({store.Dir(name), st->last_job.draft})));
    }
  };
  // A seed that applies is copied as a file, with only the tails changed;
  // without one, a view of one input copies that input's tree file; the
  // walk is left for the rest. Each refusal leaves the next way.
  const bool copyable = opts_.seeded_views && !opts_.remember_every_path &&
                        Renumberable(plan, inputs, finish_reason);
  base::Result<ss::Manifest> m = base::Fail(ss::kErrSeedMismatch);
  auto refused = [&m] {
    return !m && base::Is(m.error(), ss::kErrSeedMismatch);
  };
  if (seed != nullptr) {
    m = build(seed, false);
    if (refused()) drop_draft();
  }
  if (refused() && copyable) {
    m = build(nullptr, true);
    if (refused()) drop_draft();
  }
  if (refused()) m = build(nullptr, false);
  if (m && seeds_ != nullptr) {
    capture.tree = store.GenerationDir(name, m->generation) + "/tree.db";
    seeds_->push_back(std::move(capture));
  }
  return m;
}

}  // namespace tessarine::dockerspace
