/*
 * Turns a client request into a checked binding and runs plans, indexed queries, temporary scans,
 * builds, deletions and item checks against it. Query passes through Bind, PlanBinding and
 * QueryPlanned in that order, and QueryPlanned compares the plan's generations with those of the
 * view it opens, because the plan may be older. Scans, builds, deletions and item checks skip
 * planning and test the binding themselves. BoundRequest keeps the binding open until the
 * operation returns. Item paths are relative to a library or to the scanned root, while request
 * directories are relative to the location's root, so several steps convert between the two.
 */
#include "zodoriduvi/searchapp/workspace.h"

#include <algorithm>
#include <chrono>

#include "base/encoding.h"
#include "base/json_writer.h"
#include "base/paths.h"
#include "zodoriduvi/clistore/query.h"
#include "zodoriduvi/clistore/routines.h"
#include "zodoriduvi/coldv2file/candcache.h"
#include "zodoriduvi/cursor.h"
#include "zodoriduvi/indexer/fs_source.h"
#include "zodoriduvi/instanceclient/instanceclient.h"
#include "zodoriduvi/searchapp/contract.h"

namespace zodoriduvi::searchapp {

void WriteJson(base::JsonWriter& w, const Index& i) {
  w.BeginObject();
  w.Field("id", i.id);
  w.Field("name", i.name);
  w.Field("root", i.root);
  w.Field("generation", i.generation);
  w.Field("builtAt", i.built_at);
  w.Field("coverage", i.coverage);
  w.Field("ready", i.ready);
  w.Field("readOnly", i.read_only);
  w.Field("freshness", i.freshness);
  w.EndObject();
}

void WriteJson(base::JsonWriter& w, const Plan& p) {
  w.BeginObject();
  w.Field("schemaVersion", p.schema_version);
  w.Field("location", p.location);
  w.Field("directory", p.directory);
  w.Field("source", p.source);
  w.Field("coverage", p.coverage);
  w.Field("indexes", p.indexes);
  w.Field("willScan", p.will_scan);
  w.Field("writesIndex", p.writes_index);
  w.Field("writesSnapshot", p.writes_snapshot);
  w.Field("buildAllowed", p.build_allowed);
  w.Field("scanAllowed", p.scan_allowed);
  if (p.policy) w.Field("policy", *p.policy);
  w.Field("indexStore", p.index_store);
  w.Field("actions", p.actions);
  w.EndObject();
}

void WriteJson(base::JsonWriter& w, const QueryResult& r) {
  w.BeginObject();
  w.Field("plan", r.plan);
  w.Field("items", r.items);
  w.Field("nextCursor", r.next_cursor);
  w.Field("generations", r.generations);
  w.Field("complete", r.complete);
  w.Field("freshness", r.freshness);
  w.EndObject();
}

namespace {

base::Error Usage(std::string message) {
  return NewError("usage", std::move(message));
}

// The item's path inside its library (or below the scanned root).
std::string InnerPath(const service::Item& item) {
  std::string_view p = item.path;
  if (!item.library_id.empty()) {
    // Both slashes belong to the prefix, so library "a1" does not match a path under "/a10/". With
    // library "a1", "/a1/src/x.cc" becomes "src/x.cc"; a path without the prefix loses just one
    // leading slash.
    const std::string prefix = "/" + item.library_id + "/";
    if (p.starts_with(prefix)) p.remove_prefix(prefix.size());
  }
  if (p.starts_with("/")) p.remove_prefix(1);
  return std::string(p);
}

// The pointer refers into b.libraries, so it is valid only while the binding lives and its list is
// unchanged. Null means that the id is not among the selected libraries.
const clistore::Library* FindLibrary(const Binding& b, const std::string& id) {
  for (const clistore::Library& l : b.libraries) {
    if (l.id == id) return &l;
  }
  return nullptr;
}

std::string TargetDir(const Binding& b) {
  return base::PathJoin({b.root, b.dir});
}

}  // namespace

base::Result<BoundRequest> Bind(const Workspace& ws, const base::Context& ctx,
                                const Request& request) {
  if (request.location_id.empty() || request.expected_scope.empty()) {
    return base::Fail(Usage("select a discovered location and expectedScope"));
  }
  // An absent list and an empty one differ: absent means that the caller made no index selection,
  // while a list that is present but empty is refused before anything is resolved.
  if (request.library_ids && request.library_ids->empty()) {
    return base::Fail(Usage("select at least one index"));
  }
  Request bound = request;
  // An encoded directory ID takes precedence over the plain dir. The decoded bytes still pass
  // through RelativeDir below, so both forms obey the same path rules.
  if (!request.dir_id.empty()) {
    base::Result<std::string> dir = base::Base64RawURLDecode(request.dir_id);
    if (!dir) return base::Fail(Usage("invalid exact directory ID"));
    bound.dir = *dir;
  }
  base::Result<std::string> clean = RelativeDir(bound.dir);
  if (!clean) return base::Fail(Usage(clean.error().Message()));
  bound.dir = *clean;
  base::Result<Binding> b = ws.resolve(ctx, bound);
  if (!b) return base::Fail(b.error());
  // Ownership is taken before the id and scope are compared, so that a mismatch also runs the
  // binding's close when this function returns.
  BoundRequest held(std::move(*b));
  if (held->location.id != request.location_id ||
      held->location.scope != request.expected_scope) {
    return base::Fail(
        NewError("scope_changed",
                 "location changed; rediscover and verify intended scope"));
  }
  return held;
}

base::Result<Plan> PlanBinding(const Workspace& ws, const base::Context& ctx,
                               const Request& request, const Binding& b) {
  Plan p;
  p.location = b.location;
  p.directory = request.dir;
  p.source = request.source.empty() ? "auto" : request.source;
  p.coverage = "none";
  p.build_allowed = !b.location.read_only;
  p.scan_allowed = !b.location.read_only;
  // A binding with its own store root overrides the workspace's index store; an opened local store
  // replaces both further down.
  p.index_store = b.store_root.empty() ? ws.index_store : b.store_root;
  if (p.source != "auto" && p.source != "index" && p.source != "scan") {
    return base::Fail(Usage("source must be auto, index or scan"));
  }
  // An instance's index is described from the descriptor already in the binding, with no store to
  // inspect. Its coverage ends up as "covered" or "none", because there is one index and it is
  // either ready or not.
  if (b.owner) {
    if (!request.intent.empty() && request.intent != "search") {
      return base::Fail(NewError("read_only_target",
                                 "owner data permits indexed reads only"));
    }
    const readprotocol::Descriptor& d = b.owner_index;
    Index idx{.id = d.library_id,
              .name = d.name,
              .root = b.location.root,
              .generation = d.generation,
              .built_at = d.built_at,
              .ready = d.query_supported && d.generation > 0,
              .read_only = true,
              .freshness = d.freshness};
    idx.coverage.status = "unknown";
    idx.coverage.scope = "search";
    idx.coverage.filtered = true;
    if (idx.ready) p.coverage = "covered";
    p.indexes.push_back(std::move(idx));
  } else if (b.store) {
    std::vector<clistore::Library> ready;
    // Every library is listed in the plan, built or not, but only those with a generation above 0
    // count towards coverage. One failed inspection fails the whole plan.
    for (const clistore::Library& lib : b.libraries) {
      base::Result<clistore::Descriptor> d = b.store->Inspect(ctx, lib);
      if (!d) return base::Fail(d.error());
      Index idx{.id = lib.id,
                .name = lib.name,
                .root = lib.path,
                .generation = d->generation,
                .coverage = d->coverage,
                .ready = d->generation > 0,
                .freshness = d->freshness};
      if (d->built_at) idx.built_at = d->built_at->FormatRFC3339();
      if (d->generation > 0) {
        // One built index is enough for "partial"; the checks after the loop may still raise this
        // to "covered" or turn it into "ambiguous".
        p.coverage = "partial";
        ready.push_back(lib);
      }
      p.indexes.push_back(std::move(idx));
    }
    std::vector<std::string> roots;
    for (const clistore::Library& lib : ready) {
      // The trailing slash makes the sort place nested roots directly after their parent. Plain
      // "/a", "/a-b", "/a/b" would put "/a-b" between parent and child, whereas with slashes the
      // order is "/a-b/", "/a/", "/a/b/", so comparing neighbours is enough.
      roots.push_back(base::PathClean(lib.path) + "/");
    }
    std::sort(roots.begin(), roots.end());
    bool nested = false;
    for (size_t i = 1; i < roots.size(); ++i) {
      if (clistore::Contains(roots[i - 1], roots[i])) nested = true;
    }
    auto covering = Covering(ready, TargetDir(b));
    // "covered" needs exactly one built index as well as a covering one. With two separate built
    // indexes the result stays "partial" even if one of them covers the target, and an automatic
    // source then becomes a decision for the caller.
    if (covering && ready.size() == 1) {
      p.coverage = "covered";
    } else if (nested ||
               (!covering &&
                base::Is(covering.error(), clistore::kErrLibraryConflict))) {
      p.coverage = "ambiguous";
    }
    p.index_store = b.store->root();
  }
  // Only "auto" is resolved here; an explicit "index" or "scan" is kept whatever the coverage.
  // "partial" and "ambiguous" both become "decision", which QueryPlanned refuses to run.
  if (p.source == "auto") {
    if (p.coverage == "covered") {
      p.source = "index";
    } else if (p.coverage == "none") {
      p.source = "scan";
    } else {
      p.source = "decision";
    }
  }
  // This also catches an automatic choice: a read-only location whose index is not ready has
  // coverage "none", which was just resolved to "scan".
  if (b.location.read_only && p.source == "scan") {
    return base::Fail(
        NewError("read_only_target", "Quillora permits indexed reads only"));
  }
  p.will_scan = p.source == "scan";
  // A build or refresh walks the directory whatever the source says, so will_scan is set again
  // here after being derived from the source.
  if (request.intent == "build" || request.intent == "refresh") {
    p.will_scan = true;
    p.writes_index = true;
  } else if (request.intent == "delete") {
    p.writes_index = true;
  } else if (!request.intent.empty() && request.intent != "search") {
    return base::Fail(Usage("intent must be search, build, refresh or delete"));
  }
  if (p.coverage != "none") p.actions.push_back("query_index");
  if (p.scan_allowed) {
    p.actions.push_back("scan");
    p.actions.push_back("build");
  }
  p.policy = b.policy;
  return p;
}

base::Result<Plan> PlanRequest(const Workspace& ws, const base::Context& ctx,
                               const Request& request) {
  base::Result<BoundRequest> b = Bind(ws, ctx, request);
  if (!b) return base::Fail(b.error());
  return PlanBinding(ws, ctx, request, **b);
}

Workspace WithCandidateCache(
    const Workspace& ws,
    std::shared_ptr<coldv2file::CandidateCacheScope> scope) {
  // The copy leaves the caller's workspace without the scope, so other requests that use it are
  // unaffected.
  Workspace out = ws;
  out.candidate_cache = std::move(scope);
  return out;
}

base::Error Query(const Workspace& ws, const base::Context& ctx,
                  const Request& request, QueryResult* result) {
  *result = QueryResult();
  base::Result<BoundRequest> held = Bind(ws, ctx, request);
  if (!held) return held.error();
  // The binding refers to the object in held, which must stay alive through QueryPlanned because
  // the store or the instance connection is used there.
  Binding& b = **held;
  base::Result<Plan> plan = PlanBinding(ws, ctx, request, b);
  if (!plan) return plan.error();
  return QueryPlanned(ws, ctx, request, b, *plan, result);
}

base::Error QueryPlanned(const Workspace& ws, const base::Context& ctx,
                         const Request& request, const Binding& b,
                         const Plan& planned, QueryResult* result) {
  *result = QueryResult();
  const Plan* plan = &planned;
  // The plan is stored before the checks, so a caller that gets "decision_required" or "conflict"
  // can still read the coverage and the indexes to choose from.
  result->plan = planned;
  if (!request.intent.empty() && request.intent != "search") {
    return Usage("query requires search intent");
  }
  // Tested before the source, so an explicit "index" does not get past overlapping indexes; the
  // caller has to narrow the selection.
  if (plan->coverage == "ambiguous") {
    return NewError("conflict", "overlapping indexes; select one explicitly");
  }
  if (plan->source != "index") {
    return NewError("decision_required",
                    "explicitly choose indexed search or a temporary scan");
  }
  // A cursor continues an earlier page, and without pins there would be no way to tell whether the
  // indexes behind that page have since been rebuilt.
  if (!request.cursor.empty() && request.generations.empty()) {
    return Usage("cursor requires pinned generations");
  }
  // The pins must match the plan's indexes one for one. If the plan has a at 3 and b at 5, then
  // {a:3} fails on the count, {a:3, b:4} on the generation, and {a:3, c:5} on the missing id.
  if (!request.generations.empty()) {
    if (request.generations.size() != plan->indexes.size()) {
      return kErrStalePageCursor;
    }
    for (const Index& idx : plan->indexes) {
      auto it = request.generations.find(idx.id);
      if (it == request.generations.end() || it->second != idx.generation) {
        return kErrStalePageCursor;
      }
    }
  }
  // Zero means unset and becomes 100. Negative values and values above 200 are refused, not
  // clamped.
  int64_t limit = request.limit == 0 ? 100 : request.limit;
  if (limit < 1 || limit > 200) return Usage("limit must be 1..200");
  base::Result<service::SearchRequest> search =
      Parse(request.mode, request.query, request.extension, b.dir, limit,
            request.cursor);
  if (!search) return Usage(search.error().Message());

  if (b.owner) {
    const readprotocol::Descriptor& d = b.owner_index;
    readprotocol::Request rq;
    rq.operation = "query";
    rq.resource_id = d.resource_id;
    rq.owner_device_id = d.owner_device_id;
    rq.path = b.dir;
    // The expected values come from the binding and not from the request, so the query names the
    // instance, root, library and generation that the binding was made with.
    rq.expected_instance_id = b.owner_info.instance_id;
    rq.expected_root_instance_id = d.root_instance_id;
    rq.expected_library_id = d.library_id;
    rq.expected_generation = d.generation;
    rq.search = *search;
    readprotocol::Response resp;
    base::Error err = b.owner->Query(ctx, rq, &resp);
    // Freshness and the generation are recorded before the error is returned, so a failed query
    // still reports which index it was aimed at.
    result->freshness = d.freshness;
    result->generations[d.library_id] = d.generation;
    if (err) return err;
    result->items = std::move(resp.items);
    result->next_cursor = std::move(resp.next_cursor);
    result->complete = resp.complete;
    return {};
  }
  if (!b.store || b.libraries.empty()) return clistore::kErrNotIndexed;

  base::Result<std::unique_ptr<clistore::QueryView>> view =
      b.store->OpenQuery(ctx, b.libraries, clistore::LockOptions{});
  if (!view) return view.error();
  // Declared after the view, so it runs before the view is destroyed, on the stale returns below
  // as well as on success.
  base::ScopeExit close_view([&] { base::IgnoreError((*view)->Close()); });
  for (const clistore::Descriptor& d : (*view)->descriptors()) {
    for (const Index& idx : plan->indexes) {
      // The index may have been rebuilt between planning and opening the view. If the plan shows
      // generation 7 and the view holds 8, the page is refused, since the plan returned with it
      // would describe other data.
      if (idx.id == d.library.id && idx.generation != d.generation) {
        return kErrStalePageCursor;
      }
    }
    auto pin = request.generations.find(d.library.id);
    if (pin != request.generations.end() && pin->second != d.generation) {
      return kErrStalePageCursor;
    }
    result->generations[d.library.id] = d.generation;
  }
  if (ws.candidate_cache && (*view)->service() != nullptr) {
    std::string ns = b.store->root();
    // The NUL keeps the two parts apart: joined directly, "/ab" with "c" and "/a" with "bc" would
    // give the same namespace.
    ns.push_back('\0');
    ns += b.location.scope;
    (*view)->service()->ConfigureSearch("", ws.candidate_cache, ns);
  }
  if (b.libraries.size() == 1) {
    const clistore::Library& lib = b.libraries[0];
    search->scope = lib.id;
    // The directory is rebased from the location's root to the library's. With root "/home/u", dir
    // "src/lib" and a library at "/home/u/src", the target "/home/u/src/lib" gives "lib"; a target
    // equal to the library root gives ".", which becomes the empty string.
    base::Result<std::string> rel = base::PathRel(lib.path, TargetDir(b));
    if (rel && *rel != ".." && !rel->starts_with("../")) {
      search->dir = *rel == "." ? "" : *rel;
    }
  } else {
    search->dir.clear();
  }
  Page page;
  base::Error err = LocalPage(ctx, **view, b.store->root(), *search, &page);
  // The page is copied out before the error is checked, so whatever LocalPage filled in reaches
  // the caller even when it fails.
  result->items = std::move(page.items);
  result->next_cursor = std::move(page.next_cursor);
  if (err) return err;
  // Exclusion runs after the page was cut, so a page may hold fewer items than the limit, or none,
  // while next_cursor is still set. A short page therefore does not mean the end of the results.
  // Items whose library is not in the binding are dropped too.
  if (b.exclude) {
    std::vector<service::Item> kept;
    for (service::Item& item : result->items) {
      const clistore::Library* lib = FindLibrary(b, item.library_id);
      if (lib == nullptr) continue;
      if (b.exclude(base::PathJoin({lib->path, InnerPath(item)}))) continue;
      kept.push_back(std::move(item));
    }
    result->items = std::move(kept);
  }
  // Validation comes last, so a location that changed during the read is still reported. The items
  // stay in the result, and callers must look at the error first.
  if (b.validate) return b.validate();
  return {};
}

base::Error ScanRequest(const Workspace& ws, const base::Context& ctx,
                        const Request& request,
                        std::optional<scancontrol::Options> control,
                        std::function<base::Error(const service::Item&)> emit,
                        analysis::Result* result) {
  *result = analysis::Result();
  base::Result<BoundRequest> held = Bind(ws, ctx, request);
  if (!held) return held.error();
  Binding& b = **held;
  if (b.location.read_only) {
    return NewError("read_only_target", "Quillora permits indexed reads only");
  }
  base::Result<service::SearchRequest> search =
      Parse(request.mode, request.query, request.extension, b.dir, 100, "");
  if (!search) return Usage(search.error().Message());
  if (!b.policy) return Usage("scan requires a resolved search policy");
  std::shared_ptr<searchpolicy::Policy> policy = b.policy;
  // The policy is asked with a path relative to its own root, which need not be the scan's root.
  // The root itself comes out as "." and is passed as the empty string.
  base::Result<std::string> rel = base::PathRel(policy->root(), TargetDir(b));
  if (rel && policy->Explain(*rel == "." ? "" : *rel, true).excluded) {
    return Usage("directory is excluded by search rules");
  }
  analysis::Options o;
  o.control = std::move(control);
  o.root = b.root;
  o.dir = b.dir;
  o.query = *search;
  o.emit = std::move(emit);
  o.limit = 1;
  auto exclude = b.exclude;
  const std::string root = b.root;
  // The callbacks hold copies and a shared policy, not references to the binding, so they do not
  // depend on this frame's locals. Entries are filtered twice: by the location's exclude and by
  // the policy's rules.
  o.source_factory = [exclude, policy,
                      root](indexer::FilesystemSourceOptions so)
      -> base::Result<std::unique_ptr<walker::DirectorySource>> {
    so.exclude = exclude;
    so.exclude_entry = [policy](const std::string& path, bool is_dir) {
      return policy->Exclude(path, is_dir);
    };
    auto src = indexer::NewFilesystemSource(root, std::move(so));
    if (!src) return base::Fail(src.error());
    return std::unique_ptr<walker::DirectorySource>(std::move(*src));
  };
  auto validate = b.validate;
  // The policy is validated before the location, and the location's check is optional; a binding
  // without one passes on the policy alone.
  o.validate_source = [policy, validate]() -> base::Error {
    if (base::Error err = policy->Validate()) return err;
    return validate ? validate() : base::Error();
  };
  base::Error err = analysis::Scan(ctx, o, result);
  // Coverage is read after the scan and also on failure. An incomplete scan overrides the policy's
  // own status, so partial results are not presented as full.
  result->coverage = policy->coverage();
  if (!result->complete) result->coverage.status = "partial";
  return err;
}

base::Error Build(const Workspace& ws, const base::Context& ctx,
                  const Request& request,
                  std::function<void(const scancontrol::Progress&)> progress,
                  clistore::BuildResult* result) {
  *result = clistore::BuildResult();
  base::Result<BoundRequest> held = Bind(ws, ctx, request);
  if (!held) return held.error();
  Binding& b = **held;
  if (b.location.read_only) {
    return NewError("read_only_target",
                    "Quillora indices are owned by Quillora");
  }
  if (request.expected_policy.empty()) {
    return Usage(
        "build requires expectedPolicy from an explicit build/refresh plan");
  }
  const std::string target = TargetDir(b);
  base::Result<std::string> canonical = clistore::Canonical(target);
  if (!canonical) return canonical.error();
  // A target reached through a symbolic link has a different canonical path and is refused, so the
  // index is registered under the path that was bound. If "/data/link" points to "/data/real", the
  // caller has to select the latter.
  if (*canonical != target) return clistore::kErrRootIdentityChanged;
  if (b.exclude && b.exclude(target)) {
    return Usage("scope excludes selected directory");
  }
  // A binding without a store gets one here, and true asks for it to be created. This comes after
  // the policy, path and exclusion checks, so a request they refuse creates no store.
  std::optional<clistore::Store> store = b.store;
  if (!store) {
    if (!b.open_store) {
      return NewError("unsupported", "index creation unavailable");
    }
    base::Result<clistore::Store> opened = b.open_store(true);
    if (!opened) return opened.error();
    store = *opened;
  }
  clistore::Library lib;
  // The presence of library_ids decides between refresh and new index. A refresh builds the
  // library's own root, not the request's directory, hence the test that this root lies inside the
  // location.
  if (request.library_ids) {
    if (b.libraries.size() != 1) return Usage("refresh requires one index");
    lib = b.libraries[0];
    if (!clistore::Contains(b.root, lib.path)) {
      return Usage("cannot refresh an index outside selected scope");
    }
  } else {
    base::Result<clistore::Library> made =
        b.register_library
            ? b.register_library(ctx, *store, target, request.name)
            : store->Register(ctx, target, request.name);
    if (!made) return made.error();
    lib = *made;
  }
  base::Result<clistore::Descriptor> state = store->Inspect(ctx, lib);
  if (!state) return state.error();
  // Applies to both branches: a library that already has a generation needs a matching pin, even
  // when it came from registration. At generation 0 there is nothing to replace and no pin is
  // asked for.
  if (state->generation > 0) {
    auto pin = request.generations.find(lib.id);
    if (pin == request.generations.end() || pin->second != state->generation) {
      return NewError("conflict",
                      "existing index requires its expected generation");
    }
  }
  const auto started = std::chrono::steady_clock::now();
  uint64_t total = 0;
  auto exclude = b.exclude;
  clistore::BuildOptions opts;
  opts.no_ignore = request.no_ignore;
  opts.expected_policy = request.expected_policy;
  // The identity and generation seen above are handed to the store as expectations, because the
  // library can change between Inspect and Build.
  opts.expectations.root_identity = lib.root_identity;
  opts.expectations.generation = state->generation;
  opts.validate_source = b.validate;
  // Captures by reference, including lib, total, progress and ctx, so neither the factory nor the
  // source it returns may be used after Build returns. The policy must likewise outlive the
  // source.
  opts.source_factory = [&](searchpolicy::Policy& policy)
      -> base::Result<std::unique_ptr<walker::DirectorySource>> {
    indexer::FilesystemSourceOptions so;
    so.exclude_internal = true;
    so.temp_dir = lib.engine_root;
    so.exclude = exclude;
    so.exclude_entry = [&policy](const std::string& path, bool is_dir) {
      return policy.Exclude(path, is_dir);
    };
    so.on_directory_batch = [&](const std::string& dir,
                                int64_t count) -> base::Error {
      // The callback gets a count per batch while progress reports a running sum: batches of 40
      // and 25 report 40, then 65. A negative count adds nothing, as the cast would otherwise turn
      // it into a huge number.
      total += static_cast<uint64_t>(std::max<int64_t>(count, 0));
      if (progress) {
        scancontrol::Progress p;
        p.stage = "preparing_directory";
        p.current_directory = dir;
        p.entries_read = total;
        p.elapsed_millis =
            std::chrono::duration_cast<std::chrono::milliseconds>(
                std::chrono::steady_clock::now() - started)
                .count();
        progress(p);
      }
      // Returning the context's error lets a cancelled request stop the walk between batches,
      // whether or not progress is being reported.
      return ctx.Err();
    };
    auto src = indexer::NewFilesystemSource(lib.path, std::move(so));
    if (!src) return base::Fail(src.error());
    return std::unique_ptr<walker::DirectorySource>(std::move(*src));
  };
  return store->Build(ctx, lib, opts, result);
}

base::Result<std::string> ItemDirectory(const Workspace& ws,
                                        const base::Context& ctx,
                                        const Request& request,
                                        const service::Item& item) {
  base::Result<BoundRequest> held = Bind(ws, ctx, request);
  if (!held) return base::Fail(held.error());
  Binding& b = **held;
  if (b.location.read_only) {
    return base::Fail(
        NewError("unsupported", "owner roots cannot be mapped to local disks"));
  }
  std::string base_dir = b.root;
  // Scan items are relative to the location's root and carry no library to look up; other items
  // are relative to the root of their library.
  if (item.kind != "scan") {
    const clistore::Library* lib = FindLibrary(b, item.library_id);
    if (lib == nullptr) {
      return base::Fail(Usage("candidate library not selected"));
    }
    base_dir = lib->path;
  }
  const std::string inner_path = InnerPath(item);
  std::string_view inner = inner_path;
  while (inner.starts_with("/")) inner.remove_prefix(1);
  while (inner.ends_with("/")) inner.remove_suffix(1);
  base::Result<std::string> rel = RelativeDir(inner);
  if (!rel) return base::Fail(rel.error());
  std::string dir = base::PathJoin({base_dir, *rel});
  // A file yields its parent directory. With root "/home/u", library "a1" at "/home/u/src" and
  // file "/a1/lib/x.cc", the directory is "/home/u/src/lib" and the result is "src/lib".
  if (!item.is_dir) dir = base::PathDir(dir);
  // The library may reach beyond the requested directory, so the result is tested against the
  // target and not just against the library's root.
  if (!base::PathWithin(TargetDir(b), dir)) {
    return base::Fail(Usage("candidate directory outside selected scope"));
  }
  base::Result<std::string> out = base::PathRel(b.root, dir);
  if (!out) return base::Fail(out.error());
  return *out == "." ? std::string() : *out;
}

base::Result<std::string> VerifyItem(const Workspace& ws,
                                     const base::Context& ctx,
                                     const Request& request,
                                     const service::Item& item) {
  base::Result<BoundRequest> held = Bind(ws, ctx, request);
  if (!held) return base::Fail(held.error());
  Binding& b = **held;
  if (b.location.read_only) {
    return base::Fail(NewError(
        "unsupported", "owner protocol has no live verification capability"));
  }
  if (item.kind == "scan") {
    // Called for its checks alone: it refuses an item outside the selected directory, and the
    // directory it returns is not used. It binds the request a second time while this binding is
    // still held.
    base::Result<std::string> dir = ItemDirectory(ws, ctx, request, item);
    if (!dir) return base::Fail(dir.error());
    clistore::Library root;
    root.path = b.root;
    return Verify(root, item);
  }
  const clistore::Library* lib = FindLibrary(b, item.library_id);
  if (lib == nullptr) {
    return base::Fail(NewError("not_found", "candidate library not selected"));
  }
  // The root's identity is checked before the item, because another directory now standing at the
  // same path could hold a file of the same name and give a misleading answer.
  if (base::Error err = clistore::ValidateRoot(lib->path, lib->root_identity)) {
    return base::Fail(err);
  }
  const std::string full = base::PathJoin({lib->path, InnerPath(item)});
  if (!base::PathWithin(TargetDir(b), full)) {
    return base::Fail(Usage("candidate is outside selected directory"));
  }
  return Verify(*lib, item);
}

base::Result<clistore::StorageDetails> IndexDetails(const Workspace& ws,
                                                    const base::Context& ctx,
                                                    const Request& request) {
  base::Result<BoundRequest> held = Bind(ws, ctx, request);
  if (!held) return base::Fail(held.error());
  Binding& b = **held;
  if (b.location.read_only) {
    return base::Fail(
        NewError("read_only_target",
                 "owner metadata is read-only and occupancy is not exported"));
  }
  if (!b.store || b.libraries.size() != 1) {
    return base::Fail(Usage("select one local index"));
  }
  // A selected library may start above the location's root; its details would then describe data
  // outside the chosen scope.
  if (!clistore::Contains(b.root, b.libraries[0].path)) {
    return base::Fail(
        Usage("index extends outside selected root; use its library location"));
  }
  return b.store->Details(ctx, b.libraries[0]);
}

base::Error DeleteIndex(const Workspace& ws, const base::Context& ctx,
                        const Request& request) {
  base::Result<BoundRequest> held = Bind(ws, ctx, request);
  if (!held) return held.error();
  Binding& b = **held;
  if (b.location.read_only) {
    return NewError("read_only_target",
                    "Quillora indices are owned by Quillora");
  }
  // Confirmation alone is not enough: the caller must also send back the 64-character revision it
  // observed. The length is tested here, and the value goes to the store with the removal.
  if (!request.confirm_delete || request.expected_revision.size() != 64) {
    return Usage("confirmDelete and the observed revision are required");
  }
  if (!b.store || b.libraries.size() != 1) return Usage("select one index");
  const clistore::Library& lib = b.libraries[0];
  if (!clistore::Contains(b.root, lib.path)) {
    return Usage("index extends outside selected root");
  }
  // Unlike Build, deletion asks for a pin even for an index that was never built; such an index
  // needs an explicit entry of 0.
  auto pin = request.generations.find(lib.id);
  if (pin == request.generations.end()) {
    return Usage("expected generation required");
  }
  clistore::Expectations e;
  e.revision = request.expected_revision;
  e.generation = pin->second;
  return b.store->Remove(ctx, lib, true, clistore::LockOptions{}, {e});
}

}  // namespace zodoriduvi::searchapp
