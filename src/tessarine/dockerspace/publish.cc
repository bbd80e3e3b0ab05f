// View publication: a plan's composite and every view its new directory
// snapshots affect, recorded in the view catalogue, with rollback.
#include <malloc.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <set>

#include "base/fileinfo.h"
#include "base/oserror.h"
#include "base/paths.h"
#include "tessarine/dockerspace/service.h"
#include "zodoriduvi/clistore/routines.h"
#include "zodoriduvi/spacesnapshot/reader.h"
#include "zodoriduvi/storageplan/observe.h"

namespace tessarine::dockerspace {

namespace cs = zodoriduvi::clistore;

namespace {

// The file holds the selection of one view, from which PublishLocked can rebuild the plan even
// when the catalogue has no entry for it.
std::string ViewsFile(const std::string& root, const std::string& plan_id) {
  return base::PathJoin({root, kViewsDir, plan_id + ".json"});
}

// The finish reasons under which a partial result may be published. PublishViews turns every other
// reason into an empty one, which selects the ordinary composition.
bool Graceful(const std::string& r) {
  return r == "user_finished" || r == "time_limit";
}

// A store whose storage plan keeps one generation prunes the older ones
// after each build; the generations a publication replaced are held until
// its catalogue is saved, so they are pruned here.
void PruneReplaced(const base::Context& ctx, const ss::Store& store,
                   const std::vector<ss::Manifest>& built) {
  auto binding = zodoriduvi::storageplan::ReadBinding(store.root);
  // Applies only when the binding belongs to this very store and keeps one generation; otherwise
  // older generations are left alone.
  if (!binding || binding->plan.keep_generations != 1 ||
      binding->base_path != store.root) {
    return;
  }
  for (const ss::Manifest& m : built) {
    // The views are already published at this point, so a failed prune is not reported as a failed
    // publication.
    base::IgnoreError(store.GC(ctx, m.name).error());
  }
}

// Creates just the last path component, so the root must exist. A directory that is already there
// counts as success.
base::Error MakeViewsDir(const std::string& root) {
  std::string dir = base::PathJoin({root, kViewsDir});
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    return base::NewPathError("mkdir", dir, errno);
  }
  return {};
}

}  // namespace

base::Error Service::PublishViews(const base::Context& ctx,
                                  const ss::Store& store,
                                  const ProgressFn& progress, const Plan& plan,
                                  const std::string& finish_reason,
                                  std::vector<std::string>* warnings) {
  // The mutex orders threads sharing this service, the file lock other processes. DeriveMember and
  // MaterializeReferenceRange take the two in the same order, and both stay held until the
  // publication has ended.
  std::lock_guard<std::mutex> catalog_lock(catalog_mu_);
  auto file_lock = cs::LockFile(ctx, base::PathJoin({root_, kCatalogLock}), {});
  if (!file_lock) return file_lock.error();
  return PublishLocked(ctx, store, progress, plan,
                       Graceful(finish_reason) ? finish_reason : "", warnings);
}

// Expects the caller to hold both catalogue locks. It collects the affected views, composes each
// into the store, checks them all against a second discovery and then saves the catalogue. Until
// that save, a failure is undone by rollback; after it, problems become warnings at most.
base::Error Service::PublishLocked(const base::Context& ctx,
                                   const ss::Store& store,
                                   const ProgressFn& progress, const Plan& plan,
                                   const std::string& reason,
                                   std::vector<std::string>* warnings) {
  auto cat = Catalog();
  if (!cat) return cat.error();
  auto disc = Discover(ctx, *opts_.engine);
  if (!disc) return disc.error();
  auto members = MemberPlans(disc->containers, plan, disc->info);
  if (!members) return members.error();
  std::vector<Plan> list;
  // IDs already listed or being published, so that a view reached by several routes is composed
  // once.
  std::set<std::string> ids{plan.id};
  auto deleted = [&](const std::string& id) {
    auto it = cat->find(id);
    return it != cat->end() && it->second.deleted;
  };
  for (Plan& m : *members) {
    // A deleted view stays deleted when a related plan is published; only the plan asked for may
    // come back.
    if (deleted(m.id) && m.id != plan.id) continue;
    ids.insert(m.id);
    list.push_back(std::move(m));
  }
  // Rebuilds a saved selection against the current containers and lists it if it overlaps the plan
  // and already has a published result. Selections that can no longer be planned are passed over,
  // since they must not block this publication.
  auto consider = [&](const Selection& sel, bool check_deleted) {
    auto p = MakePlan(disc->containers, disc->info, sel);
    if (!p || ids.count(p->id) || !PlansOverlap(plan, *p)) return;
    if (check_deleted && deleted(p->id)) return;
    if (!Published(store, *p)) return;
    ids.insert(p->id);
    list.push_back(std::move(*p));
  };
  for (const auto& [id, view] : *cat) {
    if (view.deleted) continue;
    // The entry's own deleted flag was tested just above, so the lookup by ID is not repeated.
    consider(view.selection, false);
  }
  auto views = base::ReadDir(base::PathJoin({root_, kViewsDir}));
  // A missing directory is normal before the first publication. Any other error ends the call
  // while nothing has been written yet.
  if (!views && base::ErrnoOf(views.error()) != ENOENT) return views.error();
  if (views) {
    for (const base::DirEntry& e : *views) {
      auto data = cs::ReadFilePrefix(base::PathJoin({root_, kViewsDir, e.name}),
                                     SIZE_MAX);
      if (!data) continue;
      Selection sel;
      if (base::DecodeJson(*data, &sel)) continue;
      // These files carry no deleted flag, so the catalogue is asked; otherwise a leftover file
      // would revive a deleted view.
      consider(sel, true);
    }
  }
  // The requested plan follows the views gathered so far, so with seeding on it can start from
  // their trees. Derived directory views are appended after it.
  list.push_back(plan);

  // The plan's views file, remembered for the rollback.
  const std::string own_views = ViewsFile(root_, plan.id);
  std::optional<std::string> old_views;
  bool views_read_failed = false;
  if (auto old = cs::ReadFilePrefix(own_views, SIZE_MAX)) {
    old_views = *old;
  } else if (base::ErrnoOf(old.error()) != ENOENT) {
    // Kept apart from a missing file: rollback deletes the new file only if it knows there was
    // none before.
    views_read_failed = true;
  }
  if (base::Error err = MakeViewsDir(root_)) return err;
  if (base::Error err = cs::AtomicJSON(own_views, plan.selection)) return err;

  // For each composite name, the manifest that was current before, or nothing if there was none.
  // Rollback needs both cases to tell restoring from removing.
  std::vector<std::pair<std::string, std::optional<ss::Manifest>>> previous;
  std::vector<ss::Manifest> built;
  // A reader on each replaced generation until the publication ends: the
  // catalogue names that generation until it is saved, and a store that
  // keeps one generation would otherwise prune it as soon as the new one
  // is built, so a failed or killed publication would leave the catalogue
  // naming a generation that is gone.
  std::vector<std::unique_ptr<ss::Reader>> held;
  auto release_held = [&] {
    for (auto& r : held) base::IgnoreError(r->Close());
    held.clear();
  };
  // Undoes the publication and returns the error it was given. Current pointers go back first and
  // the new generations are removed afterwards, so no pointer is left on a tree just deleted. The
  // held readers are released last, once the old generations are current again. Failures while
  // undoing are ignored so that the original error reaches the caller.
  auto rollback = [&](base::Error err) {
    for (const auto& [name, m] : previous) {
      std::string current = base::PathJoin({store.Dir(name), "current.json"});
      if (m) {
        base::IgnoreError(cs::AtomicJSON(current, *m));
      } else {
        ::unlink(current.c_str());
      }
    }
    for (const ss::Manifest& m : built) {
      base::IgnoreError(cs::RemoveTree(base::PathJoin(
          {root_, m.id, "generations", std::to_string(m.generation)})));
    }
    if (old_views) {
      base::IgnoreError(cs::AtomicWrite(own_views, *old_views));
    } else if (!views_read_failed) {
      ::unlink(own_views.c_str());
    }
    release_held();
    return err;
  };
  // An optional hook before each stage; an error from it is treated like a failure of the stage
  // and rolls back.
  auto step = [&](std::string_view name, const Plan& p) -> base::Error {
    return opts_.publish_step ? opts_.publish_step(name, p) : base::Error();
  };

  // Later composites of the same inputs start from earlier ones' trees.
  std::vector<ComposedSeed> seeds;
  ss::CopyCache copies;
  // The members point at locals of this call, which is sound only while both catalogue locks are
  // held and the pointers are cleared before it returns.
  seeds_ = opts_.seeded_views ? &seeds : nullptr;
  copies_ = opts_.seeded_views ? &copies : nullptr;
  // The plans resolve mostly the same directories against the same
  // snapshot generations: each is opened once for the publication.
  ReaderCache readers;
  // Declared after the objects it guards, so it runs before they are destroyed, on every return
  // path including rollback.
  base::ScopeExit drop_seeds([this] {
    seeds_ = nullptr;
    copies_ = nullptr;
  });

  // Derived directory views.
  const size_t listed = list.size();
  for (size_t i = 0; i < listed; ++i) {
    // Copied because push_back below may reallocate the list and leave a reference into it
    // dangling.
    const std::vector<Directory> dirs = list[i].directories;
    for (const Directory& d : dirs) {
      if (d.status != "ready" || d.file || !d.base_path.empty()) continue;
      Selection sel;
      sel.directory_id = d.id;
      auto p = MakePlan(disc->containers, disc->info, sel);
      if (!p || ids.count(p->id) || deleted(p->id)) continue;
      auto in = ComposeInputsCoverage(ctx, store, !reason.empty(), *p, &*disc,
                                      &readers);
      if (!in) return rollback(in.error());
      // A directory served by a single snapshot needs no composite. One input without gaps makes 1
      // and is skipped; one input with one gap makes 2 and gets its own view.
      if (in->inputs.size() + in->gaps.size() > 1) {
        ids.insert(p->id);
        list.push_back(std::move(*p));
      }
    }
  }

  for (const Plan& p : list) {
    if (base::Error err = ctx.Err()) return rollback(err);
    if (base::Error err = step("compose", p)) return rollback(err);
    const std::string name = CompositeName(p);
    auto cur = store.CurrentUnchecked(name);
    if (cur) {
      // Recorded before anything is built under this name, so a failure during the build can
      // already be rolled back.
      previous.emplace_back(name, *cur);
      if (auto r = ss::NewReader(store, ctx, name, cur->generation)) {
        held.push_back(std::move(*r));
      }
    } else if (base::IsNotExist(cur.error())) {
      previous.emplace_back(name, std::nullopt);
    } else {
      // The former state is unknown, so it could not be restored later; stopping before the build
      // avoids that.
      return rollback(cur.error());
    }
    base::Result<ss::Manifest> m = base::Fail(base::Error());
    // After an early finish the inputs may have gaps, which are passed on with the reason. Without
    // a reason the regular composition resolves its own inputs.
    if (!reason.empty()) {
      auto in = ComposeInputsCoverage(ctx, store, true, p, &*disc, &readers);
      if (!in) return rollback(in.error());
      m = ComposeInputsIndexCoverage(ctx, store, in->inputs, reason, p,
                                     in->gaps, progress, &*disc);
    } else {
      m = Compose(ctx, store, progress, p, &*disc, &readers);
    }
    if (!m) {
      // Any other error means there is no usable composite and undoes the views built so far as
      // well.
      if (!zodoriduvi::scancontrol::IsGracefulStop(m.error())) {
        return rollback(m.error());
      }
      // An early finish publishes the partial composite; its manifest is
      // the current one now.
      auto now = store.CurrentUnchecked(name);
      if (!now) return rollback(m.error());
      m = *now;
    }
    // Goes into the rollback list and the catalogue copy in memory. The saved catalogue still
    // names the old generation until every view has passed the final check.
    built.push_back(*m);
    (*cat)[p.id] = PublishedView{p.selection, p.signature, *m, false};
    // A build's threads free what they allocated, but the allocator keeps
    // the freed pages inside its arenas; the next view's index buffer then
    // came on top of them, and the peak grew with the number of views.
    // Their whole free pages go back before the next build.
    ::malloc_trim(0);
  }
  if (base::Error err = ctx.Err()) return rollback(err);
  // The composites were checked against the discovery this publication
  // began with; the Engine is asked once more for all of them before the
  // catalogue makes them visible.
  auto fresh = Discover(ctx, *opts_.engine);
  if (!fresh) return rollback(fresh.error());
  for (const Plan& p : list) {
    auto again = MakePlan(fresh->containers, fresh->info, p.selection);
    if (!again) return rollback(again.error());
    // This also covers the requested plan, which the caller made before this call: a container
    // recreated or a directory replaced since then changes the signature and stops the
    // publication.
    if (again->signature != p.signature) {
      return rollback(Fail(kCodeScopeChanged, "目录范围已变化"));
    }
  }
  if (base::Error err = step("save_catalog", plan)) return rollback(err);
  if (base::Error err = SaveCatalog(*cat)) return rollback(err);
  // The saved catalogue names the new generations, so the old ones may go. The readers must be
  // closed before pruning, because they are what holds those generations.
  release_held();
  PruneReplaced(ctx, store, built);
  // Each file synced, their renames made durable by one sync of the
  // directory after the last. The plan's own file already holds these
  // bytes, written and synced with its directory above under the same
  // locks.
  bool renamed = false;
  for (const Plan& p : list) {
    if (p.id == plan.id) continue;
    base::Result<std::string> data = base::MarshalJson(p.selection);
    base::Error err = data ? base::Error() : data.error();
    if (!err) {
      data->push_back('\n');
      err = cs::AtomicWrite(ViewsFile(root_, p.id), *data, *base::DefaultEnv(),
                            false);
      renamed = renamed || !err;
    }
    // The view is already in the catalogue, so a missing selection file does not undo it. The
    // caller may pass null to ignore warnings.
    if (err && warnings != nullptr) {
      warnings->push_back("views file not written: " + err.Message());
    }
  }
  if (renamed) {
    base::Error err =
        base::DefaultEnv()->SyncDir(base::PathJoin({root_, kViewsDir}));
    if (err && warnings != nullptr) {
      warnings->push_back("views file not written: " + err.Message());
    }
  }
  return {};
}

// Finds a snapshot for every root of the plan among earlier references, then adds newer snapshots
// of directories below them. A single root without a usable reference fails the whole call, so a
// result never lacks a root silently.
base::Result<std::vector<CachedDirectory>> Service::InputsFromReferences(
    const base::Context& ctx, const ss::Store& store,
    const std::vector<DirectoryReference>& refs, const Plan& plan) {
  std::vector<CachedDirectory> inputs;
  for (const Directory& root : plan.roots) {
    std::optional<CachedDirectory> chosen;
    for (const DirectoryReference& r : refs) {
      if (r.daemon_id != plan.daemon_id) continue;
      // A reference to a single file serves that path only; a directory also serves what a scan of
      // it would have reached.
      if (r.source_file ? r.path != root.path
                        : !CoversDirectory(r.path, root.path)) {
        continue;
      }
      auto rel = base::PathRel(r.source_path, root.path);
      if (!rel) continue;
      // The copy is retargeted at the root, with the place inside the snapshot as a relative path:
      // source /data and root /data/app give app, and equal paths give an empty string.
      DirectoryReference c = r;
      c.directory_id = root.id;
      c.path = root.path;
      c.identity = root.identity;
      c.target_file = root.file;
      c.relative_path = *rel == "." ? "" : *rel;
      auto reader = OpenReference(ctx, store, c);
      if (!reader) continue;
      ss::Query q;
      q.dir = c.relative_path;
      auto node = (*reader)->Detail(q);
      ss::Manifest m = (*reader)->manifest();
      base::IgnoreError((*reader)->Close());
      if (!node) continue;
      // Part of a larger snapshot is accepted only if that part is complete. A reference to the
      // root itself may be partial, and its completeness is carried along.
      if (r.path != root.path && !node->complete) continue;
      c.complete = node->complete;
      // The latest observation wins; on a tie the earlier reference in the list stays.
      if (!chosen || c.observed_at.After(chosen->reference.observed_at)) {
        chosen = CachedDirectory{root, m, c};
      }
    }
    if (!chosen) {
      return base::Fail(Fail(kCodeNotFound, "此容器的目录尚未完整覆盖"));
    }
    inputs.push_back(std::move(*chosen));
  }
  std::map<std::string, DirectoryReference> latest;
  for (const DirectoryReference& r : refs) {
    auto it = latest.find(r.path);
    if (it == latest.end() || r.observed_at.After(it->second.observed_at)) {
      latest[r.path] = r;
    }
  }
  // A directory below an input that was observed later becomes an input of its own. With /data
  // seen at 10:00 and /data/app at 10:05, both are used.
  for (const auto& [path, r] : latest) {
    bool add = false;
    for (const CachedDirectory& in : inputs) {
      if (in.directory.path != path &&
          CoversDirectory(in.directory.path, path) &&
          r.observed_at.After(in.reference.observed_at)) {
        add = true;
      }
    }
    if (!add) continue;
    auto reader = OpenReference(ctx, store, r);
    // An error here, unlike above: skipping the newer snapshot would quietly leave the older
    // content in its place.
    if (!reader) return base::Fail(reader.error());
    ss::Manifest m = (*reader)->manifest();
    base::IgnoreError((*reader)->Close());
    Directory d;
    d.id = r.directory_id;
    d.path = r.path;
    d.identity = r.identity;
    d.file = r.source_file;
    inputs.push_back(CachedDirectory{d, m, r});
  }
  // Enclosing directories come before those inside them, so /data precedes /data/app.
  std::stable_sort(inputs.begin(), inputs.end(),
                   [](const CachedDirectory& a, const CachedDirectory& b) {
                     return a.directory.path.size() < b.directory.path.size();
                   });
  return inputs;
}

// Gathers the references recorded with the live views and hands them to InputsFromReferences.
// Views whose record cannot be read or decoded contribute nothing.
base::Result<std::vector<CachedDirectory>> Service::PublishedDirectoryInputs(
    const base::Context& ctx, const ss::Store& store, const Plan& plan) {
  auto cat = Catalog();
  if (!cat) return base::Fail(cat.error());
  std::vector<DirectoryReference> refs;
  for (const auto& [id, view] : *cat) {
    if (view.deleted) continue;
    auto data = cs::ReadFilePrefix(
        base::PathJoin({root_, view.snapshot.id, "generations",
                        std::to_string(view.snapshot.generation),
                        kAnalysisBinding}),
        SIZE_MAX);
    if (!data) continue;
    Analysis a;
    if (base::DecodeJson(*data, &a)) continue;
    // A plan not tied to one container takes references from all live views. Otherwise the view
    // must share a container with the same signature, so results from before a container changed
    // are not reused.
    bool use = plan.selection.container_id.empty();
    for (const Container& bc : a.plan.containers) {
      for (const Container& pc : plan.containers) {
        if (bc.id == pc.id && bc.signature == pc.signature) use = true;
      }
    }
    if (use) refs.insert(refs.end(), a.references.begin(), a.references.end());
  }
  return InputsFromReferences(ctx, store, refs, plan);
}

// DeriveMember calls this with catalog_mu_ held, so the order is catalog_mu_ before mu_; taking
// them the other way round could deadlock.
bool Service::AnyRunning() {
  std::lock_guard<std::mutex> lock(mu_);
  for (const auto& [id, job] : jobs_) {
    if (job->state == "running") return true;
  }
  return false;
}

// Composes a view from results already published, without scanning. Candidates are tried from
// newest to oldest, and the first one that covers every root of the plan supplies all the inputs.
base::Result<ss::Manifest> Service::DeriveMember(const base::Context& ctx,
                                                 const ss::Store& store,
                                                 const Plan& plan) {
  std::lock_guard<std::mutex> catalog_lock(catalog_mu_);
  auto file_lock = cs::LockFile(ctx, base::PathJoin({root_, kCatalogLock}), {});
  if (!file_lock) return base::Fail(file_lock.error());
  // Checked under the locks, so a second caller that waited finds what the first one built.
  if (auto pub = Published(store, plan)) return *pub;
  auto cat = Catalog();
  if (!cat) return base::Fail(cat.error());
  auto it = cat->find(plan.id);
  if (it != cat->end() && it->second.deleted) {
    return base::Fail(Fail(kCodeNotFound, "此范围快照已删除"));
  }
  if (AnyRunning()) {
    return base::Fail(Fail(kCodeNotFound, "分析尚未完成，请等待已有结果发布"));
  }
  std::vector<ss::Manifest> candidates;
  for (const auto& [id, view] : *cat) {
    // Only views spanning containers are of use here; those limited to one container or one
    // directory are skipped.
    if (view.deleted || !view.selection.container_id.empty() ||
        !view.selection.directory_id.empty()) {
      continue;
    }
    candidates.push_back(view.snapshot);
  }
  // The same mounts without the container restriction may have a published result the catalogue
  // loop did not add, so it is looked up by its own plan.
  Selection mounts_only;
  mounts_only.mount_ids = plan.selection.mount_ids;
  if (auto mp = MakeScopePlan(ctx, mounts_only)) {
    if (auto pub = Published(store, *mp)) candidates.push_back(*pub);
  }
  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const ss::Manifest& a, const ss::Manifest& b) {
                     return a.updated_at.After(b.updated_at);
                   });
  std::optional<std::vector<CachedDirectory>> inputs;
  for (const ss::Manifest& m : candidates) {
    auto data = cs::ReadFilePrefix(
        base::PathJoin({root_, m.id, "generations",
                        std::to_string(m.generation), kAnalysisBinding}),
        SIZE_MAX);
    if (!data) continue;
    Analysis a;
    if (base::DecodeJson(*data, &a)) continue;
    bool holds = false;
    for (const Container& bc : a.plan.containers) {
      for (const Container& pc : plan.containers) {
        if (bc.id == pc.id && bc.signature == pc.signature) holds = true;
      }
    }
    if (!holds) continue;
    std::vector<DirectoryReference> refs = a.references;
    // An analysis without recorded references has them resolved from its roots. Unresolvable roots
    // are left out, and InputsFromReferences then decides whether the rest suffices.
    if (refs.empty()) {
      for (const Directory& r : a.plan.roots) {
        if (auto ref = ResolveDirectory(ctx, store, a.plan, r))
          refs.push_back(*ref);
      }
    }
    if (auto in = InputsFromReferences(ctx, store, refs, plan)) {
      inputs = std::move(*in);
      break;
    }
  }
  if (!inputs) {
    return base::Fail(Fail(kCodeNotFound, "尚无覆盖此容器目录的已发布结果"));
  }
  auto m =
      BuildComposite(ctx, store, *inputs, "", plan, {}, nullptr, *cat, nullptr);
  if (!m) return base::Fail(m.error());
  (*cat)[plan.id] = PublishedView{plan.selection, plan.signature, *m, false};
  if (base::Error err = SaveCatalog(*cat)) return base::Fail(err);
  // The error converts to true on failure, so this branch runs when the directory exists. The view
  // is already in the catalogue, so a failed write here is ignored.
  if (!MakeViewsDir(root_)) {
    base::IgnoreError(
        cs::AtomicJSON(ViewsFile(root_, plan.id), plan.selection));
  }
  return *m;
}

// Composes a view from inputs the caller has already chosen and records it in the catalogue. An
// existing result counts as success and is not rebuilt, while a deleted view is refused.
base::Error Service::MaterializeReferenceRange(
    const base::Context& ctx, const ss::Store& store,
    const std::vector<CachedDirectory>& inputs, const Plan& plan) {
  std::lock_guard<std::mutex> catalog_lock(catalog_mu_);
  auto file_lock = cs::LockFile(ctx, base::PathJoin({root_, kCatalogLock}), {});
  if (!file_lock) return file_lock.error();
  auto cat = Catalog();
  if (!cat) return cat.error();
  auto it = cat->find(plan.id);
  if (it != cat->end() && it->second.deleted) {
    return Fail(kCodeNotFound, "此范围快照已删除");
  }
  if (Published(store, plan)) return {};
  auto m =
      BuildComposite(ctx, store, inputs, "", plan, {}, nullptr, *cat, nullptr);
  if (!m) return m.error();
  (*cat)[plan.id] = PublishedView{plan.selection, plan.signature, *m, false};
  return SaveCatalog(*cat);
}

// Publishes the plan unless a live catalogue entry already has its signature. Call it without the
// catalogue locks: PublishViews takes them itself, and catalog_mu_ is not recursive.
base::Error Service::MigrateLegacy(const base::Context& ctx,
                                   const ss::Store& store, const Plan& plan) {
  auto cat = Catalog();
  if (!cat) return cat.error();
  auto it = cat->find(plan.id);
  if (it != cat->end() && !it->second.deleted &&
      it->second.signature == plan.signature) {
    return {};
  }
  // Reports success without publishing while a job runs, so the caller cannot take success to mean
  // that the view now exists.
  if (AnyRunning()) return {};
  return PublishViews(ctx, store, nullptr, plan, "");
}

}  // namespace tessarine::dockerspace
