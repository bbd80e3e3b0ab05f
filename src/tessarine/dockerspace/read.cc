// Reading published analyses back and browsing their snapshots. Nothing
// here scans; writes happen only where a step hands over to publication
// (deriving a member view, migrating a legacy record, materialising a file
// reference), which takes its own locks.
#include <algorithm>

#include "base/encoding.h"
#include "base/json_writer.h"
#include "base/paths.h"
#include "tessarine/dockerspace/service.h"
#include "zodoriduvi/spacesnapshot/planned.h"
#include "zodoriduvi/storageplan/plan.h"

namespace tessarine::dockerspace {

// The alternative held by the variant picks the JSON form: monostate becomes null, and the rest go
// to the writer's Value, so a new alternative needs a Value that accepts it.
void WriteJson(base::JsonWriter& w, const ViewAnswer& v) {
  std::visit(
      [&](const auto& x) {
        if constexpr (std::is_same_v<std::decay_t<decltype(x)>,
                                     std::monostate>) {
          w.Null();
        } else {
          w.Value(x);
        }
      },
      v.value);
}

namespace {

// A query's path joined below the view's path inside the snapshot.
std::string JoinDir(const std::string& cache_path, const std::string& dir) {
  std::string joined = base::PathJoin({cache_path, dir});
  // The root is spelled as an empty string here, so a join that collapses to "." is mapped to it.
  // With cache_path "srv/app" and dir "logs" the result is "srv/app/logs".
  return joined == "." ? std::string() : joined;
}

// Paths relative to the view and display names from the plan. `strict`
// (the web API) leaves a node outside the view as it is.
ss::Node Rewrite(const Analysis& a, ss::Node n, bool strict) {
  // An empty cache_path means the view starts at the snapshot root, so paths are already relative
  // and just the display step below applies.
  if (!a.cache_path.empty()) {
    if (strict) {
      std::string cp = a.cache_path;
      if (cp.ends_with('/')) cp.pop_back();
      // The slash makes the match stop at a component boundary: for "srv/app", "srv/app/x" goes
      // on, while "srv/app2/x" returns unchanged and also skips AnalysisDisplay.
      if (n.path != cp && !n.path.starts_with(cp + "/")) return n;
    }
    if (n.path.starts_with(a.cache_path)) {
      // "srv/app/x" is cut to "/x" and then to "x"; the view's own root ends up with an empty
      // path.
      n.path.erase(0, a.cache_path.size());
    }
    if (n.path.starts_with('/')) n.path.erase(0, 1);
    // The id is the encoded path, so it has to be recomputed once the path has been shortened.
    n.path_id = base::Base64RawURLEncode(n.path);
  }
  return AnalysisDisplay(a.plan, std::move(n));
}

void RewriteTree(const Analysis& a, ss::TreeNode& t, bool strict) {
  t.node = Rewrite(a, std::move(t.node), strict);
  for (ss::TreeNode& c : t.children) RewriteTree(a, c, strict);
}

// Both the listed directory and its entries are rewritten, so the paths in one page share the same
// base.
void RewritePage(const Analysis& a, ss::Page& p, bool strict) {
  p.directory = Rewrite(a, std::move(p.directory), strict);
  for (ss::Node& n : p.items) n = Rewrite(a, std::move(n), strict);
}

// Copies names from a.plan by container id, so the plan that should supply them must already be in
// place. A comparison with no matching container keeps the name it had.
void NameComparisons(Analysis& a) {
  for (Comparison& c : a.comparisons) {
    for (const Container& k : a.plan.containers) {
      if (k.id == c.id) c.name = k.name;
    }
  }
}

// True when neither a container nor a directory narrows the selection; exclusive figures are
// filled in for such selections alone.
bool AllContainers(const Selection& s) {
  return s.container_id.empty() && s.directory_id.empty();
}

// The node at `dir` of a snapshot generation, read through a reader that
// is closed again; the reader's manifest beside it.
struct NodeAt {
  ss::Node node;
  ss::Manifest manifest;
};

// Takes the open result itself, so callers can pass NewReader or OpenReference directly and a
// failed open comes back as its own error.
base::Result<NodeAt> ReadNodeAt(base::Result<std::unique_ptr<ss::Reader>> r,
                                const std::string& dir) {
  if (!r) return base::Fail(r.error());
  ss::Query q;
  q.dir = dir;
  auto node = (*r)->Detail(q);
  // Node and manifest are taken out before Close, and the node error is looked at after it, so the
  // reader is closed on failure too.
  NodeAt out{node ? std::move(*node) : ss::Node{}, (*r)->manifest()};
  base::IgnoreError((*r)->Close());
  if (!node) return base::Fail(node.error());
  return out;
}

// Exclusive bytes of each comparison: the attributed bytes of the
// container's branch. `strict` stops at the first branch that cannot be
// read; otherwise such a comparison keeps no exclusive figure.
base::Error FillExclusive(const ss::Reader& reader,
                          std::vector<Comparison>& comparisons, bool strict) {
  for (Comparison& c : comparisons) {
    ss::Query q;
    // A container's id doubles as the path of its branch in the snapshot.
    q.dir = c.id;
    auto node = reader.Detail(q);
    if (!node) {
      // Comparisons handled before the failing one keep the figures already written to them.
      if (strict) return node.error();
      continue;
    }
    c.exclusive_bytes = node->attributed_bytes;
    c.exclusive_available = true;
    // Completeness can be lost here but not regained: an incomplete branch clears it, and a
    // complete one leaves an earlier false alone.
    c.complete = c.complete && node->complete;
  }
  return {};
}

}  // namespace

// Has three outcomes: an error, a reference, or an empty optional when several published inputs
// make up the directory, which callers answer with ReadCompositeRange. The plan must hold at least
// one directory, since the first is read unchecked; callers test for exactly one.
base::Result<std::optional<DirectoryReference>>
Service::SingleDirectoryReference(const base::Context& ctx,
                                  const ss::Store& store, const Plan& plan) {
  auto inputs = PublishedDirectoryInputs(ctx, store, plan);
  if (inputs && inputs->size() > 1) {
    return std::optional<DirectoryReference>();
  }
  if (inputs && inputs->size() == 1) {
    return std::optional<DirectoryReference>((*inputs)[0].reference);
  }
  // Reached when no inputs are published and also when looking them up failed; that failure is
  // dropped and the direct resolution decides the result.
  auto ref = ResolveDirectory(ctx, store, plan, plan.directories[0]);
  if (!ref) return base::Fail(ref.error());
  return std::optional<DirectoryReference>(std::move(*ref));
}

// Serves a directory selection out of the published view of the whole directory: plan that wider
// view, find the narrower path inside it, and present the node there as the root of the result.
base::Error Service::ReadCompositeRange(const base::Context& ctx,
                                        const ss::Store& store,
                                        const Plan& plan, Analysis* out) {
  // Just the directory id is carried over, so any container in the original selection no longer
  // narrows the plan.
  Selection whole;
  whole.directory_id = plan.selection.directory_id;
  auto wider = MakeScopePlan(ctx, whole);
  if (!wider) return wider.error();
  const base::Error missing =
      Fail(kCodeNotFound,
           "composite directory metadata is missing; explicitly analyze with "
           "ensure to publish it");
  // A plan without a directory has no composite to read a range of.
  if (wider->directories.empty() || plan.directories.empty()) return missing;
  auto pub = Published(store, *wider);
  // Whatever made the lookup fail, the caller gets the advice to analyze explicitly.
  if (!pub) return missing;
  auto bound = ReadBinding(*pub);
  if (!bound) return bound.error();
  auto rel =
      base::PathRel(wider->directories[0].path, plan.directories[0].path);
  // With the wider path "/data", "/data/app" gives "app" and passes, while "/srv" gives "../srv"
  // and is refused because the range no longer lies inside the published directory.
  if (!rel || *rel == ".." || rel->starts_with("../")) {
    return Fail(kCodeScopeChanged, "directory range changed");
  }
  std::string cache = *rel == "." ? std::string() : *rel;
  auto at =
      ReadNodeAt(ss::NewReader(store, ctx, pub->name, pub->generation), cache);
  if (!at) return StoreError(at.error());
  ss::Node& node = at->node;
  // The node becomes the root of this result, so its path and id are emptied together and the
  // planned directory path is shown instead.
  node.path.clear();
  node.path_id.clear();
  node.display_path = plan.directories[0].path;
  *out = std::move(*bound);
  // These assignments must follow the move into *out, which brings in the wider view's plan and
  // comparisons. The comparisons were made for that wider view and are dropped.
  out->plan = plan;
  out->cache_path = cache;
  out->comparisons.clear();
  out->snapshot.root_node = node;
  // Completeness is that of the selected node, so a gap elsewhere in the wider snapshot is not
  // what decides it.
  out->snapshot.complete = node.complete;
  return {};
}

// Fills exclusive bytes strictly: one unreadable branch fails the call, whereas GetAnalysis
// tolerates it. Narrower selections return at once without opening the store.
base::Error Service::ReadComparisons(const base::Context& ctx, Analysis& a) {
  if (!AllContainers(a.plan.selection)) return {};
  auto store = OpenStore(false);
  if (!store) return StoreError(store.error());
  auto reader =
      ss::NewReader(*store, ctx, a.snapshot.name, a.snapshot.generation);
  if (!reader) return StoreError(reader.error());
  base::Error err = FillExclusive(**reader, a.comparisons, true);
  base::IgnoreError((*reader)->Close());
  return err ? StoreError(err) : base::Error();
}

// Tries sources in order: the published view, a view derived for a lone container, then a
// referenced directory or a range of a composite. Steps that publish something restart the loop,
// so the result is read back the normal way.
base::Error Service::GetAnalysis(const base::Context& ctx,
                                 const Selection& selection, Analysis* out) {
  // Restarts after a materialised file reference or a migrated legacy
  // record; each restart follows a publication, so two rounds suffice and
  // a few more guard against a view that keeps moving.
  for (int round = 0; round < 4; ++round) {
    // Plan, store and publication are looked up afresh in each round; that is how a restart sees
    // what the previous round published.
    auto plan = MakeScopePlan(ctx, selection);
    if (!plan) return plan.error();
    auto store = OpenStore(false);
    if (!store) {
      // Only a store that is not there yet means "not analysed"; a store
      // that cannot be read says why.
      if (base::IsNotExist(store.error())) {
        return Fail(kCodeNotFound, "尚未分析此范围");
      }
      return StoreError(store.error());
    }
    auto pub = Published(*store, *plan);
    if (!pub) {
      auto cat = Catalog();
      if (!cat) return cat.error();
      auto it = cat->find(plan->id);
      // The deletion mark is checked before any fallback; otherwise a deleted view would come back
      // through derivation or a reference.
      if (it != cat->end() && it->second.deleted) {
        return Fail(kCodeNotFound, "此范围快照已删除");
      }
      // If derivation fails, pub carries its error instead of the lookup's. The directory branch
      // is skipped because directory_id is empty, and the error is returned below.
      if (!selection.container_id.empty() && selection.directory_id.empty()) {
        pub = DeriveMember(ctx, *store, *plan);
      }
      if (!pub && !selection.directory_id.empty() &&
          plan->directories.size() == 1) {
        auto ref = SingleDirectoryReference(ctx, *store, *plan);
        if (!ref) return ref.error();
        if (!*ref) return ReadCompositeRange(ctx, *store, *plan, out);
        auto at = ReadNodeAt(OpenReference(ctx, *store, **ref),
                             (*ref)->relative_path);
        if (!at) return at.error();
        // A directory can be served in place from the referenced snapshot, with cache_path marking
        // where the view begins. A file falls through and is published as a view of its own first.
        if (at->node.directory) {
          Analysis a;
          a.plan = *plan;
          a.snapshot = at->manifest;
          a.snapshot.root_node = at->node;
          a.snapshot.complete = at->node.complete;
          a.references = {**ref};
          a.cache_path = (*ref)->relative_path;
          *out = std::move(a);
          return {};
        }
        CachedDirectory cd{plan->directories[0], at->manifest, **ref};
        if (base::Error err =
                MaterializeReferenceRange(ctx, *store, {cd}, *plan)) {
          return err;
        }
        continue;
      }
      if (!pub) return StoreError(pub.error());
    }
    auto bound = ReadBinding(*pub);
    if (!bound) return bound.error();
    // The stored binding must have been made for the same signature as today's plan; otherwise its
    // figures would describe a different scope.
    if (bound->plan.signature != plan->signature) {
      return Fail(kCodeScopeChanged, "目录范围已变化");
    }
    // A record with no catalog requirement, references or coverage gaps, although the plan has
    // roots, is treated as legacy and migrated before use.
    if (!bound->catalog_required && bound->references.empty() &&
        bound->coverage_gaps.empty() && !plan->roots.empty()) {
      if (base::Error err = MigrateLegacy(ctx, *store, *plan)) {
        return StoreError(err);
      }
      auto again = Published(*store, *plan);
      if (!again) return again.error();
      // An unchanged generation means the binding already read still applies, so just a changed
      // one costs another round.
      if (again->generation != pub->generation) continue;
    }
    Analysis a = std::move(*bound);
    // The signatures match, so the current plan can replace the stored one. NameComparisons has to
    // run after this to pick up the current container names.
    a.plan = *plan;
    a.snapshot = ReferenceObservation(a.references, *pub);
    NameComparisons(a);
    *out = a;
    if (AllContainers(selection)) {
      auto reader = ss::NewReader(*store, ctx, pub->name, pub->generation);
      if (!reader) return reader.error();
      // Unreadable branches are tolerated here: those comparisons go out without an exclusive
      // figure and the analysis still succeeds.
      base::IgnoreError(FillExclusive(**reader, out->comparisons, false));
      base::IgnoreError((*reader)->Close());
    }
    return {};
  }
  // Reached when all four rounds ended in a restart.
  return Fail(kCodeScopeChanged, "目录范围已变化");
}

// With a saved name the selection is ignored and *current stays false. Otherwise the selection is
// planned and *current turns true before the store is opened, so it can be true even when an error
// is returned. Unlike GetAnalysis, this does not itself derive, materialise or migrate.
base::Error Service::ReadAnalysis(const base::Context& ctx,
                                  const Selection& selection,
                                  const std::string& saved_name, Analysis* out,
                                  bool* current) {
  *current = false;
  if (!saved_name.empty()) {
    auto cat = Catalog();
    if (!cat) return cat.error();
    for (const auto& [id, view] : *cat) {
      if (view.deleted || view.snapshot.name != saved_name) continue;
      // A saved view keeps its stored plan; no signature is compared with the present state.
      auto bound = ReadBinding(view.snapshot);
      if (!bound) return bound.error();
      *out = std::move(*bound);
      return ReadComparisons(ctx, *out);
    }
    return Fail(kCodeNotFound, "saved Docker view not found");
  }
  auto plan = MakeScopePlan(ctx, selection);
  if (!plan) return plan.error();
  *current = true;
  auto store = OpenStore(false);
  if (!store) return StoreError(store.error());
  auto pub = Published(*store, *plan);
  if (!pub) {
    auto cat = Catalog();
    if (!cat) return cat.error();
    auto it = cat->find(plan->id);
    if (it != cat->end() && it->second.deleted) {
      return Fail(kCodeNotFound,
                  "selected view was deleted; explicitly analyze to recreate "
                  "it");
    }
    if (!selection.directory_id.empty() && plan->directories.size() == 1) {
      auto ref = SingleDirectoryReference(ctx, *store, *plan);
      // When no reference can be resolved, the error of the original lookup is reported rather
      // than that of the resolution.
      if (!ref) return StoreError(pub.error());
      if (!*ref) return ReadCompositeRange(ctx, *store, *plan, out);
      auto at =
          ReadNodeAt(OpenReference(ctx, *store, **ref), (*ref)->relative_path);
      if (!at) return StoreError(at.error());
      // Files and directories are handled alike here; ReadView later builds a one-entry page when
      // the root is a file.
      ss::Node& node = at->node;
      node.path.clear();
      node.path_id.clear();
      node.display_path = plan->directories[0].path;
      ss::Manifest m = std::move(at->manifest);
      m.root_node = node;
      m.complete = node.complete;
      Analysis a;
      a.plan = *plan;
      // The manifest passed in already carries the replaced root and completeness, so the
      // observation is built on the selected range.
      a.snapshot = ReferenceObservation({**ref}, m);
      a.references = {**ref};
      a.cache_path = (*ref)->relative_path;
      *out = std::move(a);
      return {};
    }
    return StoreError(pub.error());
  }
  auto bound = ReadBinding(*pub);
  if (!bound) return bound.error();
  *out = std::move(*bound);
  if (out->plan.signature != plan->signature) {
    return Fail(kCodeScopeChanged, "snapshot bindings changed");
  }
  out->plan = *plan;
  NameComparisons(*out);
  return ReadComparisons(ctx, *out);
}

base::Result<std::vector<SavedView>> Service::SavedViews() {
  auto cat = Catalog();
  if (!cat) return base::Fail(cat.error());
  std::vector<SavedView> out;
  for (const auto& [id, view] : *cat) {
    if (view.deleted) continue;
    auto bound = ReadBinding(view.snapshot);
    if (!bound) {
      // An expired temporary snapshot just drops out of the list; any other unreadable binding
      // fails the whole call.
      if (ss::IsStorageReason(
              bound.error(),
              zodoriduvi::storageplan::kReasonTemporaryExpired)) {
        continue;
      }
      return base::Fail(bound.error());
    }
    out.push_back(SavedView{view.selection, view.signature, bound->snapshot,
                            bound->plan.title});
  }
  // The catalog is walked by view id, so the list is put in snapshot name order before it is
  // returned.
  std::sort(out.begin(), out.end(), [](const SavedView& a, const SavedView& b) {
    return a.snapshot.name < b.snapshot.name;
  });
  return out;
}

// Rereads the analysis on each call and answers only if the caller still refers to the same
// generation. Paths are rewritten in strict mode.
base::Error Service::View(const base::Context& ctx, const Selection& selection,
                          ss::Query q, const std::string& op,
                          const std::vector<std::string>* expected_ids,
                          ViewAnswer* out) {
  Analysis a;
  if (base::Error err = GetAnalysis(ctx, selection, &a)) return err;
  // Zero counts as a mismatch, so a caller must first have obtained a generation from an analysis;
  // ReadView, by contrast, takes zero as no check.
  if (q.expected_generation == 0 ||
      q.expected_generation != a.snapshot.generation) {
    return Fail(kCodeScopeChanged, "分析结果已更新，请检查更新");
  }
  if (expected_ids != nullptr && !expected_ids->empty() &&
      (*expected_ids)[0] != a.snapshot.id) {
    return Fail(kCodeScopeChanged, "目录快照来源已更新，请重新读取");
  }
  q.dir = JoinDir(a.cache_path, q.dir);
  auto store = OpenStore(false);
  if (!store) return store.error();
  auto reader =
      ss::NewReader(*store, ctx, a.snapshot.name, a.snapshot.generation);
  if (!reader) return reader.error();
  // Errors are collected here rather than returned from the branches, so that the Close below runs
  // on each path.
  base::Error err;
  if (op.empty() || op == "list") {
    auto page = (*reader)->List(ctx, q);
    if (page) {
      RewritePage(a, *page, true);
      out->value = std::move(*page);
    } else {
      err = page.error();
    }
  } else if (op == "tree") {
    auto tree = (*reader)->Tree(ctx, q, 3, 200);
    if (tree) {
      RewriteTree(a, tree->root, true);
      out->value = std::move(*tree);
    } else {
      err = tree.error();
    }
  } else if (op == "detail") {
    auto node = (*reader)->Detail(q);
    if (node) {
      out->value = Rewrite(a, std::move(*node), true);
    } else {
      err = node.error();
    }
  } else {
    err = Fail(kCodeUsage, "无效目录查询");
  }
  base::IgnoreError((*reader)->Close());
  return err;
}

// Works on an analysis the caller already holds instead of looking one up. Generation zero and an
// empty expected_id each switch off their check.
base::Error Service::ReadView(const base::Context& ctx, const Analysis& a,
                              ss::Query q, const std::string& op,
                              const std::string& expected_id, ViewAnswer* out) {
  if (q.expected_generation != 0 &&
      q.expected_generation != a.snapshot.generation) {
    return Fail(kCodeScopeChanged, "snapshot generation changed");
  }
  if (!expected_id.empty() && expected_id != a.snapshot.id) {
    return Fail(kCodeScopeChanged, "snapshot identity changed");
  }
  // Accepts an empty path or a clean relative one. "a/../b" fails because cleaning turns it into
  // "b"; "../x" is already clean and so needs its own test. This must precede the join, where
  // "../x" under "srv/app" would become "srv/x".
  if (!q.dir.empty() &&
      (q.dir.starts_with('/') || q.dir == ".." || q.dir.starts_with("../") ||
       base::PathClean(q.dir) != q.dir ||
       q.dir.find('\\') != std::string::npos)) {
    return Fail(kCodeUsage, "node is outside the selected view");
  }
  q.dir = JoinDir(a.cache_path, q.dir);
  // The generation is pinned even when the caller gave none, so the query names the same one the
  // reader is opened on.
  q.expected_generation = a.snapshot.generation;
  auto store = OpenStore(false);
  if (!store) return StoreError(store.error());
  auto reader =
      ss::NewReader(*store, ctx, a.snapshot.name, a.snapshot.generation);
  if (!reader) return StoreError(reader.error());
  base::Error err;
  if (op == "detail" || op == "summary") {
    auto node = (*reader)->Detail(q);
    if (node) {
      out->value = Rewrite(a, std::move(*node), false);
    } else {
      err = StoreError(node.error());
    }
  } else if (op == "tree") {
    auto tree = (*reader)->Tree(ctx, q, 3, 200);
    if (tree) {
      RewriteTree(a, tree->root, false);
      out->value = std::move(*tree);
    } else {
      err = StoreError(tree.error());
    }
  } else {
    // The node is read first because the answer depends on its kind: a directory is listed through
    // the reader, a file has its page built by hand.
    auto node = (*reader)->Detail(q);
    if (!node) {
      err = StoreError(node.error());
    } else if (node->directory) {
      if (op == "top" || op == "ls") {
        auto page =
            op == "top" ? (*reader)->Top(ctx, q) : (*reader)->List(ctx, q);
        if (page) {
          // The page reports the analysis's snapshot, which can differ from the manifest the
          // reader holds, for example in its root node.
          page->snapshot = a.snapshot;
          RewritePage(a, *page, false);
          out->value = std::move(*page);
        } else {
          err = StoreError(page.error());
        }
      } else {
        err = Fail(kCodeUsage, "unsupported query operation");
      }
    } else if (!q.cursor.empty()) {
      // A file's page is complete in itself and hands out no cursor, so one supplied here cannot
      // continue it.
      err = Fail(kCodeUsage, "a file view has no continuation");
    } else {
      ss::Page page;
      page.directory = *node;
      // The file stands as both the page's directory and its single entry; a query for directories
      // alone gets the same page with no entries.
      if (q.kind != "directories") page.items.push_back(*node);
      page.metric = q.metric;
      page.freshness = "snapshot";
      page.snapshot = a.snapshot;
      RewritePage(a, page, false);
      out->value = std::move(page);
    }
  }
  base::IgnoreError((*reader)->Close());
  return err;
}

}  // namespace tessarine::dockerspace
