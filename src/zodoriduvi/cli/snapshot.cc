/*
 * Carries out the commands that build, refresh, inspect and read saved capacity snapshots.
 * SnapshotCommand turns away a target other than "local", then either builds, which may create the
 * store, or opens the existing store, resolves the snapshot name and hands over to ManageSnapshot
 * or ReadSaved. SnapshotPreflight goes through the same guards without building or refreshing; for
 * a build both use RequirePlan, SnapshotBuildOptions and CheckBuildOptions in that order, so they
 * refuse on the same grounds. Expected generation and root values are compared with the store's
 * manifests, and a mismatch ends in the shared Changed error. Answers leave as one JSON object,
 * assembled with Table or marshaled whole by Json.
 */
#include "zodoriduvi/cli/snapshot.h"

#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "base/json_writer.h"
#include "base/paths.h"
#include "base/strconv.h"
#include "zodoriduvi/cli/disk_selection.h"
#include "zodoriduvi/cli/disks.h"
#include "zodoriduvi/cli/local.h"
#include "zodoriduvi/cli/query.h"
#include "zodoriduvi/cli/scan_control.h"
#include "zodoriduvi/clistore/routines.h"
#include "zodoriduvi/spacesnapshot/planned.h"
#include "zodoriduvi/spacesnapshot/reader.h"
#include "zodoriduvi/storageplan/observe.h"

namespace zodoriduvi::cli {

namespace sp = ::zodoriduvi::spacesnapshot;

namespace {

// The configuration's storage plan as the planner recorded it; null when
// the configuration has none.
const storageplan::Plan* PlannerPlan(const EffectiveConfig& c) {
  if (!c.storage_plan) return nullptr;
  // The cast is unchecked: it relies on the planner having stored a storageplan::Plan in this
  // record. The pointer is borrowed from the configuration, so it must not be kept longer than
  // `c`.
  return static_cast<const storageplan::Plan*>(
      c.storage_plan->planner_record.get());
}

// Gives the store a plan of its own by value, so that an opened store does not hold a pointer into
// the caller's configuration.
std::optional<storageplan::Plan> PlanCopy(const EffectiveConfig& c) {
  if (const storageplan::Plan* p = PlannerPlan(c)) return *p;
  return std::nullopt;
}

base::Error Changed() { return sp::kErrChanged; }

// Closes the reader when the command returns; a closing error is not the
// command's.
struct ReaderCloser {
  // Borrowed, not owned. Declare the closer after the unique_ptr that owns the reader: locals are
  // destroyed in reverse order, so Close then runs while the reader still exists.
  sp::Reader* reader;
  ~ReaderCloser() {
    if (reader != nullptr) (void)reader->Close();
  }
};

// One JSON object written member by member; callers add the keys in
// ascending byte order.
class Table {
 public:
  Table() : w_(&out_) { w_.BeginObject(); }
  template <typename T>
  Table& Add(std::string_view key, const T& v) {
    w_.Field(key, v);
    return *this;
  }
  // Ends the object and moves the buffer out, so a table can be finished once and takes no further
  // Add afterwards.
  CommandResult Done() {
    w_.EndObject();
    return CommandResult::Json(std::move(out_));
  }

 private:
  // Declared before the writer because the writer's constructor is handed this string's address,
  // and members are built in declaration order.
  std::string out_;
  base::JsonWriter w_;
};

// Marshals a complete record as the answer. A value that cannot be marshaled becomes the command's
// error rather than half an object.
base::Result<CommandResult> Json(const auto& value) {
  base::Result<std::string> json = base::MarshalJson(value);
  if (!json) return base::Fail(json.error());
  return CommandResult::Marshaled(std::move(*json));
}

base::Result<std::unique_ptr<sp::Reader>> OpenReader(const base::Context& ctx,
                                                     const sp::Store& store,
                                                     const std::string& name,
                                                     const Request& r,
                                                     uint64_t generation) {
  // A draft is opened by name alone, so with --draft the expected generation plays no part in the
  // choice of reader.
  if (r.flag("draft")) return sp::NewDraftReader(store, ctx, name);
  return sp::NewReader(store, ctx, name, generation);
}

base::Result<CommandResult> ReadSaved(const base::Context& ctx,
                                      const sp::Store& store,
                                      const std::string& name,
                                      const Request& r) {
  const std::string& n = r.command.name;
  base::Result<sp::Query> q = SnapshotQuery(r);
  if (!q) return base::Fail(q.error());
  base::Result<std::unique_ptr<sp::Reader>> reader =
      OpenReader(ctx, store, name, r, q->expected_generation);
  if (!reader) return base::Fail(reader.error());
  ReaderCloser closer{reader->get()};
  const sp::Reader& rd = **reader;
  // Compared with the manifest of the reader just opened, not with a separate lookup, so the root
  // that is checked belongs to the same data that the queries below read.
  if (r.has("expected-root") &&
      r.value("expected-root") != rd.manifest().root_identity) {
    return base::Fail(Changed());
  }
  // Both commands look up the same single node and differ in the key it is stored under. The two
  // conditions stand on either side of "snapshot" to keep the keys ascending: "node" sorts before
  // it and "summary" after it.
  if (n == "space detail" || n == "space summary") {
    base::Result<sp::Node> node = rd.Detail(*q);
    if (!node) return base::Fail(node.error());
    Table t;
    t.Add("freshness", std::string_view("historical_observation"));
    if (n == "space detail") t.Add("node", *node);
    t.Add("snapshot", rd.manifest());
    if (n == "space summary") t.Add("summary", *node);
    t.Add("view", std::string_view("snapshot"));
    return t.Done();
  }
  if (n == "space top") {
    // A named kind gives one page with one cursor, returned as the store made it. Without a kind,
    // both lists are fetched and merged into one object below.
    if (r.has("kind")) {
      q->kind = r.value("kind");
      base::Result<sp::Page> page = rd.Top(ctx, *q);
      if (!page) return base::Fail(page.error());
      return Json(*page);
    }
    // Each list gets its own copy of the query, so the limit is passed on for files and for
    // directories separately: a limit of 10 asks for 10 of each, not 10 in total.
    sp::Query fq = *q;
    fq.kind = "files";
    base::Result<sp::Page> files = rd.Top(ctx, fq);
    if (!files) return base::Fail(files.error());
    sp::Query dq = *q;
    dq.kind = "directories";
    base::Result<sp::Page> dirs = rd.Top(ctx, dq);
    if (!dirs) return base::Fail(dirs.error());
    Table t;
    // Byte order puts "directoriesNextCursor" before "directory", since the two first differ at
    // "i" and "y". The directory and metric are taken from the files page; both pages were asked
    // with the same values, so either would serve.
    t.Add("directoriesNextCursor", dirs->next_cursor)
        .Add("directory", files->directory)
        .Add("filesNextCursor", files->next_cursor)
        .Add("freshness", std::string_view("historical_observation"))
        .Add("metric", files->metric)
        .Add("snapshot", rd.manifest())
        .Add("topDirectories", dirs->items)
        .Add("topFiles", files->items)
        .Add("view", std::string_view("snapshot"));
    return t.Done();
  }
  // The dirs command is the ordinary child listing narrowed to directories; `space ls` reaches the
  // same List call with the kind left as SnapshotQuery made it.
  if (n == "space dirs") q->kind = "directories";
  base::Result<sp::Page> page = rd.List(ctx, *q);
  if (!page) return base::Fail(page.error());
  return Json(*page);
}

// status, refresh and gc of one snapshot.
base::Result<CommandResult> ManageSnapshot(const base::Context& ctx,
                                           std::ostream& err,
                                           const sp::Store& store,
                                           const std::string& name,
                                           const Request& r) {
  const std::string& n = r.command.name;
  // Status is answered before the root and generation guards, which concern the refresh further
  // down.
  if (n == "space snapshot status") {
    base::Result<sp::SnapshotStatus> st = store.Status(name);
    if (!st) return base::Fail(st.error());
    return Json(*st);
  }
  if (n == "space snapshot gc") {
    base::Result<std::vector<std::string>> removed = store.GC(ctx, name);
    if (!removed) return base::Fail(removed.error());
    Table t;
    t.Add("removedArtifacts", *removed).Add("sourceFilesChanged", false);
    return t.Done();
  }
  // Checked against the current manifest before Refresh is called, so a mismatch ends the command
  // before a rescan is started.
  if (r.has("expected-root")) {
    base::Result<sp::Manifest> m = store.Current(name);
    if (!m) return base::Fail(m.error());
    if (m->root_identity != r.value("expected-root")) {
      return base::Fail(Changed());
    }
  }
  base::Result<uint64_t> gen = SnapshotGeneration(r);
  if (!gen) return base::Fail(gen.error());
  std::string dir = r.value("dir");
  // A node takes the place of --dir, the same precedence SnapshotQuery gives it. A path ID that
  // does not decode fails here instead of falling back to --dir.
  if (r.has("node")) {
    base::Result<std::string> decoded = sp::DecodePathID(r.value("node"));
    if (!decoded) return base::Fail(decoded.error());
    dir = std::move(*decoded);
  }
  // Name, root, disk, validation and scanner come from the snapshot.
  sp::BuildOptions opts;
  // Zero here means that no generation was asked for; SnapshotGeneration never returns it for a
  // value the user typed.
  opts.expected_generation = *gen;
  opts.locks = LockOptionsOf(r);
  opts.control = CapacityControl(err, r);
  base::Result<sp::Manifest> m = sp::Refresh(store, ctx, name, dir, opts);
  if (!m) return base::Fail(m.error());
  return Json(*m);
}

}  // namespace

base::Result<uint64_t> SnapshotGeneration(const Request& r) {
  if (!r.has("expected-generation")) return uint64_t{0};
  const std::string text = r.value("expected-generation");
  base::Result<uint64_t> v = base::ParseUint(text, 10, 64);
  // Zero is the internal mark for "no expectation", so a typed 0 has to be refused or the guard
  // would silently switch itself off. "7" gives 7, while "0" and "x7" both give the usage error.
  if (!v || *v == 0) {
    return base::Fail(CommandError(
        "usage", "expected-generation must be a positive integer"));
  }
  return *v;
}

base::Result<sp::Query> SnapshotQuery(const Request& r) {
  sp::Query q;
  q.dir = r.value("dir");
  q.view = r.value("view");
  q.metric = r.value("metric");
  q.sort = r.value("sort");
  q.limit = Limit(r);
  q.cursor = r.value("cursor");
  base::Result<uint64_t> gen = SnapshotGeneration(r);
  if (!gen) return base::Fail(gen.error());
  q.expected_generation = *gen;
  // The decoded ID is itself a path, so it replaces dir, and the view is fixed to storage along
  // with it. With --node and --view system together, the query therefore still carries "storage".
  if (r.has("node")) {
    base::Result<std::string> dir = sp::DecodePathID(r.value("node"));
    if (!dir) return base::Fail(dir.error());
    q.dir = std::move(*dir);
    q.view = "storage";
  }
  return q;
}

spaceapp::Builder SnapshotBuilder(const EffectiveConfig& c) {
  spaceapp::Builder b;
  // The hooks below capture the configuration by value, so the returned builder may outlive the
  // object it was made from.
  b.discover = CurrentDiskDiscovery();
  b.select = [c](const std::vector<disk::Disk>& disks,
                 std::string_view selector) {
    // SelectDisk takes a whole request, so a bare one is made up that holds the selector and
    // nothing else. Other options of the real command line cannot influence the choice this way.
    Request only;
    only.values["disk"] = {std::string(selector)};
    return SelectDisk(disks, only, c);
  };
  b.scope_error = [c](std::string_view expected, const disk::Disk& d) {
    return DiskGuardError("expected-scope", expected, d.scope_token, d, c);
  };
  return b;
}

base::Result<sp::BuildOptions> SnapshotBuildOptions(const base::Context& ctx,
                                                    std::ostream& err,
                                                    const Request& r,
                                                    const EffectiveConfig& c) {
  // Parsed first so that a malformed number is reported before Prepare goes through disk discovery
  // and selection.
  base::Result<uint64_t> gen = SnapshotGeneration(r);
  if (!gen) return base::Fail(gen.error());
  EffectiveConfig copy = c;
  spaceapp::Builder builder = SnapshotBuilder(copy);
  spaceapp::BuildInput in;
  in.name = r.value("name");
  in.path = r.value("path");
  in.disk = r.value("disk");
  in.expected_scope = r.value("expected-scope");
  in.expected_root = r.value("expected-root");
  in.expected_generation = *gen;
  in.locks = LockOptionsOf(r);
  in.control = CapacityControl(err, r);
  return builder.Prepare(ctx, in);
}

base::Result<sp::Store> OpenSnapshotStore(bool create,
                                          const EffectiveConfig& c) {
  base::Result<std::string> root = clistore::Canonical(c.config.snapshot_store);
  if (!root) return base::Fail(root.error());
  // The layout is checked on a throwaway store object that has just its root set. This happens
  // before OpenPlanned, so with `create` a snapshot store that clashes with the index store is
  // refused before anything is set up on disk.
  sp::Store probe;
  probe.root = *root;
  if (base::Error e = probe.ValidateLayout(c.config.index_store); e) {
    return base::Fail(e);
  }
  // An unset or negative limit falls back to two builds: 0 opens the store with 2, and 5 is passed
  // on as 5.
  int max_builds = static_cast<int>(c.config.max_snapshot_builds);
  return sp::OpenPlanned(c.config.snapshot_store, create,
                         max_builds <= 0 ? 2 : max_builds, PlanCopy(c));
}

namespace {

// The checks of a build's preflight on the options prepared for it.
base::Error CheckBuildOptions(const EffectiveConfig& c,
                              const sp::BuildOptions& opts) {
  if (base::Error e = sp::ValidateName(opts.name); e) return e;
  base::Result<std::string> store =
      clistore::Canonical(c.config.snapshot_store);
  if (!store) return store.error();
  // Refuses a source that is the store itself or lies below it: with the store at /data/snap, the
  // source /data/snap/a is rejected. The reverse is allowed, so a store at
  // /mnt/documents/.capacity may serve the source /mnt/documents.
  if (base::PathWithin(*store, opts.root)) {
    return CommandError("usage", "snapshot store cannot contain its source");
  }
  sp::Store probe;
  probe.root = *store;
  // OpenSnapshotStore makes this check too, but the preflight of a build returns without opening
  // the store, so it has to be made here as well.
  return probe.ValidateLayout(c.config.index_store);
}

// The storage plan's requirement of a build or a refresh.
base::Error RequirePlan(const base::Context& ctx, const Request& r,
                        const EffectiveConfig& c) {
  const std::string& n = r.command.name;
  // Only these two commands are held to the plan; list, status, gc and the reads pass, as does a
  // configuration that has no plan.
  if (n == "space snapshot build" || n == "space snapshot refresh") {
    if (const storageplan::Plan* plan = PlannerPlan(c)) {
      if (base::Error e = storageplan::Require(ctx, *plan); e) return e;
    }
  }
  return {};
}

}  // namespace

base::Error SnapshotPreflight(const base::Context& ctx, const Request& r,
                              const EffectiveConfig& c) {
  const std::string& n = r.command.name;
  if (c.config.default_target != "local") {
    return CommandError("read_only_target",
                        "capacity snapshots require a standalone local "
                        "target; owner indices remain read-only");
  }
  if (base::Error e = RequirePlan(ctx, r, c); e) return e;
  if (n == "space snapshot build") {
    // Preparing the options needs a stream for its scan control, and the preflight has none to
    // offer, so whatever is written there is dropped.
    std::ostringstream discard;
    base::Result<sp::BuildOptions> opts =
        SnapshotBuildOptions(ctx, discard, r, c);
    if (!opts) return opts.error();
    // The build branch stops here without opening the store: the store may not exist yet, and
    // opening it without `create` could then fail for a build that is allowed to create it.
    return CheckBuildOptions(c, *opts);
  }
  base::Result<sp::Store> store = OpenSnapshotStore(false, c);
  if (!store) return store.error();
  if (n == "space snapshot list") return {};
  base::Result<std::string> name = store->Resolve(r.value("snapshot"));
  if (!name) return name.error();
  if (n == "space snapshot status") return {};
  // A draft is tested by opening and closing it. Here a closing error does count, unlike with
  // ReaderCloser, because the test itself is the whole outcome.
  if (r.flag("draft")) {
    base::Result<std::unique_ptr<sp::Reader>> draft =
        sp::NewDraftReader(*store, ctx, *name);
    if (!draft) return draft.error();
    return (*draft)->Close();
  }
  base::Result<uint64_t> gen = SnapshotGeneration(r);
  if (!gen) return gen.error();
  if (n == "space snapshot refresh" || n == "space snapshot gc") {
    base::Result<sp::Manifest> m = store->Current(*name);
    if (!m) return m.error();
    // Both guards are optional. Generation 0 accepts whatever is current; an expected 4 against a
    // current 5 returns Changed, as does a different root identity.
    if ((*gen != 0 && *gen != m->generation) ||
        (r.has("expected-root") &&
         r.value("expected-root") != m->root_identity)) {
      return Changed();
    }
    return {};
  }
  // The remaining commands read content, so the check opens the very reader the command would
  // open, for the generation asked for, and closes it on return.
  base::Result<std::unique_ptr<sp::Reader>> reader =
      sp::NewReader(*store, ctx, *name, *gen);
  if (!reader) return reader.error();
  ReaderCloser closer{reader->get()};
  if (r.has("expected-root") &&
      r.value("expected-root") != (*reader)->manifest().root_identity) {
    return Changed();
  }
  return {};
}

base::Result<CommandResult> SnapshotCommand(const base::Context& ctx,
                                            std::ostream& out,
                                            std::ostream& err, const Request& r,
                                            const EffectiveConfig& c) {
  (void)out;
  const std::string& n = r.command.name;
  if (c.config.default_target != "local") {
    return base::Fail(CommandError(
        "read_only_target",
        "capacity snapshots require --target local; attached Quillora data "
        "is read-only"));
  }
  if (n == "space snapshot build") {
    // The preflight's checks, in its order, on the options the build then
    // takes (preparing them discovers the disks: once is enough).
    if (base::Error e = RequirePlan(ctx, r, c); e) return base::Fail(e);
    base::Result<sp::BuildOptions> opts = SnapshotBuildOptions(ctx, err, r, c);
    if (!opts) return base::Fail(opts.error());
    if (base::Error e = CheckBuildOptions(c, *opts); e) return base::Fail(e);
    // The one place that may create the store. It comes after the checks, so a refused build
    // leaves no new store behind.
    base::Result<sp::Store> store = OpenSnapshotStore(true, c);
    if (!store) return base::Fail(store.error());
    base::Result<sp::Manifest> m = sp::Build(*store, ctx, std::move(*opts));
    if (!m) return base::Fail(m.error());
    return Json(*m);
  }
  // From here on the store must already exist; neither a mistyped store path nor a refresh creates
  // one.
  base::Result<sp::Store> store = OpenSnapshotStore(false, c);
  if (!store) return base::Fail(store.error());
  if (n == "space snapshot list") {
    base::Result<std::vector<sp::Manifest>> all = store->List();
    if (!all) return base::Fail(all.error());
    Table t;
    t.Add("snapshotStore", store->root).Add("snapshots", *all);
    return t.Done();
  }
  base::Result<std::string> name = store->Resolve(r.value("snapshot"));
  if (!name) return base::Fail(name.error());
  if (n == "space snapshot status" || n == "space snapshot refresh" ||
      n == "space snapshot gc") {
    return ManageSnapshot(ctx, err, *store, *name, r);
  }
  // What is left are the reads, which ReadSaved tells apart by command name.
  return ReadSaved(ctx, *store, *name, r);
}

}  // namespace zodoriduvi::cli
