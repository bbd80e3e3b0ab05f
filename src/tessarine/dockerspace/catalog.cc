// Records of the Docker store, the view catalogue and analysis bindings.
#include <sys/stat.h>

#include "base/crypto.h"
#include "base/encoding.h"
#include "base/oserror.h"
#include "base/paths.h"
#include "tessarine/dockerspace/service.h"
#include "zodoriduvi/clistore/routines.h"

namespace tessarine::dockerspace {

namespace cs = zodoriduvi::clistore;

void WriteJson(base::JsonWriter& w, const DirectoryReference& r) {
  w.BeginObject();
  w.Field("directoryId", r.directory_id);
  w.Field("path", r.path);
  w.Field("identity", r.identity);
  w.Field("daemonId", r.daemon_id);
  w.Field("sourcePath", r.source_path);
  w.Field("sourceIdentity", r.source_identity);
  // The two file flags are written only when true, so a reference between two directories carries
  // neither key.
  if (r.target_file) w.Field("targetFile", true);
  if (r.source_file) w.Field("sourceFile", true);
  w.Field("snapshotName", r.snapshot_name);
  w.Field("snapshotId", r.snapshot_id);
  w.Field("generation", r.generation);
  w.Field("relativePath", r.relative_path);
  w.Field("observedAt", r.observed_at);
  w.Field("complete", r.complete);
  w.EndObject();
}

void ReadJson(base::JsonFields& f, DirectoryReference& r) {
  f.Field("directoryId", &r.directory_id);
  f.Field("path", &r.path);
  f.Field("identity", &r.identity);
  f.Field("daemonId", &r.daemon_id);
  f.Field("sourcePath", &r.source_path);
  f.Field("sourceIdentity", &r.source_identity);
  f.Field("targetFile", &r.target_file);
  f.Field("sourceFile", &r.source_file);
  f.Field("snapshotName", &r.snapshot_name);
  f.Field("snapshotId", &r.snapshot_id);
  f.Field("generation", &r.generation);
  f.Field("relativePath", &r.relative_path);
  f.Field("observedAt", &r.observed_at);
  f.Field("complete", &r.complete);
}

void WriteJson(base::JsonWriter& w, const Comparison& c) {
  w.BeginObject();
  w.Field("id", c.id);
  w.Field("name", c.name);
  // The byte counts go out as quoted numbers, since a JSON reader that keeps numbers as doubles
  // loses exactness above 2^53. ReadJson has to stay on Quoted for the same two keys.
  w.Field("exclusiveBytes", base::JsonQuoted(c.exclusive_bytes));
  w.Field("exclusiveAvailable", c.exclusive_available);
  w.Field("associatedBytes", base::JsonQuoted(c.associated_bytes));
  w.Field("complete", c.complete);
  w.EndObject();
}

void ReadJson(base::JsonFields& f, Comparison& c) {
  f.Field("id", &c.id);
  f.Field("name", &c.name);
  f.Quoted("exclusiveBytes", &c.exclusive_bytes);
  f.Field("exclusiveAvailable", &c.exclusive_available);
  f.Quoted("associatedBytes", &c.associated_bytes);
  f.Field("complete", &c.complete);
}

// The snapshot field carries nothing in a binding written by the composite scan, which leaves it
// at its default; ReadBinding fills it from the manifest. Dropping catalogRequired or references
// from the output would make Published accept a composite that has no catalogue entry.
void WriteJson(base::JsonWriter& w, const Analysis& a) {
  w.BeginObject();
  if (a.catalog_required) w.Field("catalogRequired", true);
  w.Field("plan", a.plan);
  w.Field("snapshot", a.snapshot);
  w.Field("comparisons", a.comparisons);
  w.FieldOmitEmpty("references", a.references);
  w.FieldOmitEmpty("coverageGaps", a.coverage_gaps);
  w.EndObject();
}

void ReadJson(base::JsonFields& f, Analysis& a) {
  f.Field("catalogRequired", &a.catalog_required);
  f.Field("plan", &a.plan);
  f.Field("snapshot", &a.snapshot);
  f.Field("comparisons", &a.comparisons);
  f.Field("references", &a.references);
  f.Field("coverageGaps", &a.coverage_gaps);
}

void WriteJson(base::JsonWriter& w, const PublishedView& v) {
  w.BeginObject();
  w.Field("selection", v.selection);
  w.Field("signature", v.signature);
  w.Field("snapshot", v.snapshot);
  // A deleted view keeps its entry with this flag: Published needs it to refuse the view, and
  // BuildComposite still takes its generation floor from the entry's snapshot.
  if (v.deleted) w.Field("deleted", true);
  w.EndObject();
}

void ReadJson(base::JsonFields& f, PublishedView& v) {
  f.Field("selection", &v.selection);
  f.Field("signature", &v.signature);
  f.Field("snapshot", &v.snapshot);
  f.Field("deleted", &v.deleted);
}

void WriteJson(base::JsonWriter& w, const SavedView& v) {
  w.BeginObject();
  w.Field("selection", v.selection);
  w.Field("signature", v.signature);
  w.Field("snapshot", v.snapshot);
  w.Field("title", v.title);
  w.EndObject();
}

namespace {
// Writes the key even without a value, so a client can tell an unknown size from an empty one: an
// unset value gives null, a zero gives a quoted 0.
void WriteOptionalQuoted(base::JsonWriter& w, std::string_view key,
                         const std::optional<int64_t>& v) {
  w.Key(key);
  if (v) {
    w.QuotedInt(*v);
  } else {
    w.Null();
  }
}
}  // namespace

void WriteJson(base::JsonWriter& w, const ScanBinding& b) {
  w.BeginObject();
  w.Field("container", b.container);
  w.Field("snapshot", b.snapshot);
  WriteOptionalQuoted(w, "dockerSizeRw", b.docker_size_rw);
  WriteOptionalQuoted(w, "imageReferenceBytes", b.image_reference_bytes);
  w.EndObject();
}

void ReadJson(base::JsonFields& f, ScanBinding& b) {
  f.Field("container", &b.container);
  f.Field("snapshot", &b.snapshot);
  f.Quoted("dockerSizeRw", &b.docker_size_rw);
  f.Quoted("imageReferenceBytes", &b.image_reference_bytes);
}

void WriteJson(base::JsonWriter& w, const ExecutionPlan& e) {
  w.BeginObject();
  w.Field("plan", e.plan);
  w.Field("reused", e.reused);
  w.Field("missing", e.missing);
  w.Field("unavailable", e.unavailable);
  w.Field("wouldScan", e.would_scan);
  w.Field("resultReady", e.result_ready);
  w.Field("expectedGeneration", e.expected_generation);
  if (e.snapshot) w.Field("snapshot", *e.snapshot);
  // The key is present in each plan but holds null, as no estimate is worked out here.
  w.Key("durationEstimateMillis");
  w.Null();
  w.EndObject();
}

void WriteJson(base::JsonWriter& w, const Job& j) {
  w.BeginObject();
  w.Field("id", j.id);
  w.FieldOmitEmpty("scopeId", j.scope_id);
  w.FieldOmitEmpty("title", j.title);
  w.FieldOmitEmpty("reusedDirectories", j.reused_directories);
  w.FieldOmitEmpty("scannedDirectories", j.scanned_directories);
  w.Field("containerId", j.container_id);
  w.Field("state", j.state);
  w.FieldOmitEmpty("errorCode", j.error_code);
  w.FieldOmitEmpty("error", j.error);
  w.Field("progress", j.progress);
  w.Field("startedAt", j.started_at);
  w.Field("finishedAt", j.finished_at);
  // The request time is optional and its key is left out until it is set, unlike finishedAt above,
  // which is written whatever its value.
  if (j.finish_requested_at)
    w.Field("finishRequestedAt", *j.finish_requested_at);
  w.FieldOmitEmpty("finishReason", j.finish_reason);
  w.FieldOmitEmpty("warnings", j.warnings);
  w.EndObject();
}

// Turns store errors into the service's coded errors. The first match wins, a null error stays
// null, and an error that matches nothing is returned unchanged, so callers can still inspect its
// errno or category.
base::Error StoreError(const base::Error& err) {
  if (!err) return err;
  // Absence can arrive in three forms: the store's own sentinel, a general category or a plain
  // ENOENT from the file system.
  if (base::Is(err, ss::kErrEntryNotFound) ||
      base::CategoryOf(err) == base::Category::kNotFound ||
      base::ErrnoOf(err) == ENOENT) {
    return Fail(kCodeNotFound, "未找到此快照条目");
  }
  if (base::Is(err, ss::kErrInvalidRequest)) {
    return Fail(kCodeUsage, "无效快照查询");
  }
  if (base::Is(err, ss::kErrChanged)) {
    return Fail(kCodeScopeChanged, "快照版本已变化");
  }
  if (base::Is(err, cs::kErrIndexLocked)) {
    return Fail(kCodeBusy, "分析任务已锁定");
  }
  return err;
}

// The name follows from its inputs alone, so a later run finds the earlier snapshot again. A
// directory replaced at the same path has another identity and so gets another name. Changing the
// inputs, their order or the cut at 40 characters would leave existing snapshots unfound.
std::string DirectorySnapshotName(const std::string& daemon_id,
                                  const std::string& path,
                                  const std::string& identity) {
  return "docker-directory-" +
         Digest(std::vector<std::string>{daemon_id, path, identity})
             .substr(0, 40);
}

bool PlansOverlap(const Plan& a, const Plan& b) {
  for (const Directory& x : a.roots) {
    for (const Directory& y : b.roots) {
      // Both directions are tested because either plan may hold the outer directory: /srv/data and
      // /srv/data/db overlap whichever side each is on. A plan without roots overlaps nothing.
      if (Within(x.path, y.path) || Within(y.path, x.path)) return true;
    }
  }
  return false;
}

// Gives a composite the time span of the snapshots it was made from instead of the time it was
// assembled. References observed at 10:00 and 10:05 yield a start of 10:00, a finish of 10:05 and
// the mixed flag; a single reference leaves the flag false.
ss::Manifest ReferenceObservation(const std::vector<DirectoryReference>& refs,
                                  ss::Manifest m) {
  if (refs.empty()) return m;
  base::Time earliest = refs[0].observed_at;
  base::Time latest = refs[0].observed_at;
  for (const DirectoryReference& r : refs) {
    if (r.observed_at.Before(earliest)) earliest = r.observed_at;
    if (r.observed_at.After(latest)) latest = r.observed_at;
  }
  m.scan_started_at = earliest;
  m.full_scan_finished_at = latest;
  m.mixed_observation_times = !earliest.Equal(latest);
  return m;
}

// Derives the per-container plans of a view over all containers; a selection of one container or
// one directory has none and yields an empty list. Three containers, two of them with mounts, give
// five plans. The first plan that cannot be made fails the whole call.
base::Result<std::vector<Plan>> MemberPlans(
    const std::vector<Container>& containers, const Plan& plan,
    const Info& info) {
  std::vector<Plan> out;
  if (!plan.selection.container_id.empty() ||
      !plan.selection.directory_id.empty()) {
    return out;
  }
  for (const Container& c : plan.containers) {
    Selection sel;
    sel.container_id = c.id;
    for (const Directory& d : plan.directories) {
      for (const Owner& o : d.owners) {
        if (o.container_id == c.id && o.kind == "mount") {
          sel.mount_ids.push_back(d.id);
          // A container may own the same directory through several mounts; its id is listed once.
          break;
        }
      }
    }
    auto p = MakePlan(containers, info, sel);
    if (!p) return base::Fail(p.error());
    out.push_back(std::move(*p));
    // The second plan covers the container without its mounts. With no mounts the first plan
    // already is that one, and adding it again would duplicate it.
    if (!sel.mount_ids.empty()) {
      Selection alone;
      alone.container_id = c.id;
      auto q = MakePlan(containers, info, alone);
      if (!q) return base::Fail(q.error());
      out.push_back(std::move(*q));
    }
  }
  return out;
}

base::Result<ViewCatalog> Service::Catalog() const {
  auto data =
      cs::ReadFilePrefix(base::PathJoin({root_, kCatalogFile}), SIZE_MAX);
  if (!data) {
    // No file yet means an empty catalogue. Other read errors and malformed JSON are returned, so
    // a damaged catalogue is not taken for an empty one and then overwritten.
    if (base::ErrnoOf(data.error()) == ENOENT ||
        base::CategoryOf(data.error()) == base::Category::kNotFound) {
      return ViewCatalog{};
    }
    return base::Fail(data.error());
  }
  std::optional<ViewCatalog> c;
  if (base::Error err = base::DecodeJson(*data, &c)) return base::Fail(err);
  return c ? *c : ViewCatalog{};
}

// Replaces the whole file, so the caller must pass the complete map: an entry left out is gone. No
// lock is taken here, and callers that load, change and save have to serialise those steps
// themselves.
base::Error Service::SaveCatalog(const ViewCatalog& c) const {
  return cs::AtomicJSON(base::PathJoin({root_, kCatalogFile}), c);
}

namespace {
// Each generation has its own binding: generation 7 keeps it under the snapshot id in
// generations/7.
std::string BindingPath(const std::string& root, const ss::Manifest& m) {
  return base::PathJoin({root, m.id, "generations",
                         std::to_string(m.generation), kAnalysisBinding});
}
}  // namespace

base::Result<Analysis> Service::ReadBinding(const ss::Manifest& m) {
  ss::Store store;
  store.root = root_;
  if (base::Error err = store.CheckLifetime()) return base::Fail(err);
  auto data = cs::ReadFilePrefix(BindingPath(root_, m), SIZE_MAX);
  if (!data) return base::Fail(StoreError(data.error()));
  Analysis a;
  if (base::Error err = base::DecodeJson(*data, &a)) return base::Fail(err);
  // The composite name is recomputed from the stored plan and compared with the manifest's, so a
  // binding that belongs to another view is refused rather than shown with the wrong figures.
  if (a.plan.id.empty() || a.plan.signature.size() != 64 ||
      CompositeName(a.plan) != m.name) {
    return base::Fail(Fail(kCodeScopeChanged,
                           "saved view binding does not match its snapshot"));
  }
  a.snapshot = ReferenceObservation(a.references, m);
  return a;
}

// A catalogue entry decides alone when there is one, and its manifest is returned even if the
// store holds a newer generation that was never entered. Without an entry, the store's current
// snapshot counts only if its binding does not depend on the catalogue.
base::Result<ss::Manifest> Service::Published(const ss::Store& store,
                                              const Plan& plan) {
  auto cat = Catalog();
  if (!cat) return base::Fail(cat.error());
  auto it = cat->find(plan.id);
  if (it != cat->end()) {
    const PublishedView& v = it->second;
    // Tested before the signature, so a deleted view is reported as deleted even when its
    // directories have changed since.
    if (v.deleted) {
      return base::Fail(
          Fail(kCodeNotFound, "此范围快照已删除，请主动开始分析"));
    }
    if (v.signature != plan.signature) {
      return base::Fail(Fail(kCodeScopeChanged, "目录配置已变化，请重新分析"));
    }
    if (v.snapshot.name != CompositeName(plan)) {
      return base::Fail(Fail(kCodeScopeChanged, "无效引用汇总"));
    }
    struct stat st;
    std::string binding = BindingPath(root_, v.snapshot);
    // Only the presence of the binding is checked here; its content is left to ReadBinding.
    if (::stat(binding.c_str(), &st) != 0) {
      return base::Fail(base::NewPathError("stat", binding, errno));
    }
    if (base::Error err = store.CheckLifetime()) return base::Fail(err);
    return v.snapshot;
  }
  auto current = store.Current(CompositeName(plan));
  if (!current) return base::Fail(current.error());
  auto binding = ReadBinding(*current);
  if (!binding) return base::Fail(binding.error());
  // The composite scan sets catalog_required in each binding it writes. A build that ended before
  // its catalogue entry was saved therefore stays unpublished instead of surfacing through the
  // store's current snapshot.
  if (binding->catalog_required || !binding->references.empty()) {
    return base::Fail(
        Fail(kCodeNotFound, "此范围尚未完成发布，请主动开始分析"));
  }
  return *current;
}

}  // namespace tessarine::dockerspace
