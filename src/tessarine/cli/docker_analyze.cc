// Validation of Docker agent requests (effects and guards, without scanning
// or writing), the snapshot details lookup, the scan controls and the
// foreground run of `docker analyze`.
#include <chrono>

#include "base/json_writer.h"
#include "base/strconv.h"
#include "internal/command/output.h"
#include "tessarine/cli/docker.h"
#include "zodoriduvi/cli/catalog.h"
#include "zodoriduvi/storageplan/observe.h"

namespace tessarine::cli {

namespace cmd = internal::command;
namespace ds = tessarine::dockerspace;
namespace ss = zodoriduvi::spacesnapshot;

// Works out what a Docker request may do, checks its guards and runs docker analyze to its end.
// BaseEffects gives the widest effects by command name; Refine narrows them for an analysis once
// its plan is known. ValidateDocker applies both without starting a job. ExecuteDockerAnalysis
// inspects the plan again, checks signature, generation and permitted effects, sets the scan
// controls and only then starts the job. It polls the job record until the job ends, ctx fails or
// a line cannot be written; the last two cancel the job and close the service.
DockerEffects BaseEffects(std::string_view name) {
  const bool analyze = name == "docker analyze";
  const bool writes = analyze || name == "docker snapshot delete" ||
                      name == "docker storage release";
  return {{"writesConfig", false},      {"writesIndex", false},
          {"writesSourceFiles", false}, {"writesSnapshot", writes},
          {"scansSource", analyze},     {"materializesMetadata", analyze}};
}

namespace {

// Text that does not parse as a 64-bit decimal number becomes 0, so a caller cannot tell it from a
// typed 0.
uint64_t Uint(const DockerRequest& r, std::string_view option) {
  return base::ParseUint(r.value(option), 10, 64).value_or(0);
}

// The effects of an analysis refined by its plan.
void Refine(DockerEffects& e, const DockerRequest& r,
            const ds::ExecutionPlan& plan) {
  const bool refresh = r.value("mode") == "refresh";
  e["scansSource"] = plan.would_scan || refresh;
  // With mode ensure, a ready result and no scan needed, all three refined effects are false. If
  // the result is not ready but no scan is needed, scansSource is false while writesSnapshot stays
  // true. Mode refresh makes all three true whatever the plan says.
  e["writesSnapshot"] =
      !(r.value("mode") == "ensure" && plan.result_ready && !plan.would_scan);
  e["materializesMetadata"] = e["writesSnapshot"];
}

}  // namespace

base::Result<zodoriduvi::scancontrol::Options> DockerControl(
    const DockerRequest& r) {
  zodoriduvi::scancontrol::Options o;
  // Tested by presence, so without the option min_free_bytes keeps the value that Options starts
  // with.
  if (r.given("min-free-space")) {
    auto v =
        zodoriduvi::cli::ParseSize(r.value("min-free-space"), "min-free-space");
    if (!v) return base::Fail(v.error());
    o.min_free_bytes = *v;
  }
  // Parsed even when the user gave nothing, because the catalogue default of 128MiB then stands in
  // the request.
  auto mem = zodoriduvi::cli::ParseScanMemory(r.value("scan-memory"));
  if (!mem) return base::Fail(mem.error());
  o.memory_bytes = *mem;
  if (!r.value("max-temp-bytes").empty()) {
    auto v =
        zodoriduvi::cli::ParseSize(r.value("max-temp-bytes"), "max-temp-bytes");
    if (!v) return base::Fail(v.error());
    o.max_temporary_bytes = *v;
  }
  o.max_entries = Uint(r, "max-entries");
  return o;
}

base::Error DockerSnapshotDetails(const base::Context& ctx,
                                  ds::Service& service, const DockerRequest& r,
                                  ss::StorageDetails* out,
                                  bool* identity_verified) {
  *identity_verified = false;
  // A saved view is looked up by name alone, with no container selection, so identity_verified
  // stays false on this path.
  if (!r.value("snapshot").empty()) {
    return service.ManageSavedSnapshot(ctx, r.value("snapshot"), "",
                                       std::nullopt, false, out);
  }
  auto sel = SelectDocker(ctx, service, r);
  if (!sel) return sel.error();
  // The analysis is read just to learn the name of the published snapshot, which ManageSnapshot
  // needs. The flag turns true after all three steps have succeeded, so an error never leaves it
  // set.
  ds::Analysis a;
  bool current = false;
  if (base::Error err = service.ReadAnalysis(ctx, *sel, "", &a, &current)) {
    return err;
  }
  if (base::Error err = service.ManageSnapshot(ctx, *sel, a.snapshot.name, "",
                                               std::nullopt, false, out)) {
    return err;
  }
  *identity_verified = true;
  return {};
}

base::Error ValidateDocker(const base::Context& ctx, ds::Service& service,
                           const DockerRequest& r,
                           const zodoriduvi::cli::CapacityOptions& capacity,
                           DockerEffects* effects) {
  *effects = BaseEffects(r.name);
  // Commands are sorted out by how much they need: store-only commands return before any selection
  // is made, and what is left at the end needs a live selection. Effects are already filled in, so
  // each early return, including an error, still reports them.
  const std::string& n = r.name;
  if (n == "docker storage status" || n == "docker storage release") {
    ds::StorageUsage u;
    if (base::Error err = service.StorageStatus(ctx, &u)) return err;
    // The revision guard is optional here: an omitted option is empty and skips the comparison.
    if (n == "docker storage release" &&
        !r.value("expected-revision").empty() &&
        r.value("expected-revision") != u.revision) {
      return ds::Fail(ds::kCodeScopeChanged,
                      "Docker metadata storage revision changed");
    }
    return {};
  }
  if (n == "docker capabilities") return {};
  if (n == "docker snapshot list") {
    auto views = service.SavedViews();
    return views ? base::Error() : views.error();
  }
  if (n == "docker snapshot status" || n == "docker snapshot delete") {
    ss::StorageDetails d;
    bool verified = false;
    if (base::Error err =
            DockerSnapshotDetails(ctx, service, r, &d, &verified)) {
      return err;
    }
    if (n == "docker snapshot delete") {
      // Unlike the storage release guard, this comparison also runs when the option was left out.
      if (r.value("expected-revision") != d.revision) {
        return ds::Fail(ds::kCodeScopeChanged, "snapshot revision changed");
      }
      if (r.given("generation")) {
        const uint64_t g = Uint(r, "generation");
        // Only a generation that exists and is not current may be deleted alone. With generations
        // 3 and 4 stored and 4 current, 3 passes, while 4 and 9 are refused.
        bool historical = false;
        for (const ss::GenerationDetails& v : d.versions) {
          if (v.generation == g && !v.current) historical = true;
        }
        if (!historical) {
          return ds::Fail(ds::kCodeUsage,
                          "select an existing historical generation; current "
                          "generation requires whole-view deletion");
        }
      }
    }
    return {};
  }
  if (n.starts_with("docker space ")) {
    ds::Selection sel;
    // With a saved view named, sel stays default-constructed and SelectDocker is skipped, so the
    // view is found by the name passed to ReadAnalysis.
    if (r.value("snapshot").empty()) {
      auto s = SelectDocker(ctx, service, r);
      if (!s) return s.error();
      sel = *s;
    }
    ds::Analysis a;
    bool current = false;
    if (base::Error err =
            service.ReadAnalysis(ctx, sel, r.value("snapshot"), &a, &current)) {
      return err;
    }
    // Zero means no pin. Against published generation 7, an omitted option or 7 passes and 6
    // reports a changed scope.
    const uint64_t g = Uint(r, "expected-generation");
    if (g != 0 && g != a.snapshot.generation) {
      return ds::Fail(ds::kCodeScopeChanged, "snapshot generation changed");
    }
    if (!r.value("expected-snapshot").empty() &&
        r.value("expected-snapshot") != a.snapshot.id) {
      return ds::Fail(ds::kCodeScopeChanged, "snapshot identity changed");
    }
    return {};
  }
  auto sel = SelectDocker(ctx, service, r);
  if (!sel) return sel.error();
  // From here on each command stops as soon as its own needs are checked: containers needs the
  // selection, directories and plan need an inspectable plan, and only analyze goes on to its
  // controls and guards.
  if (n == "docker containers") return {};
  auto plan = service.InspectPlan(ctx, *sel);
  if (!plan) return plan.error();
  if (n != "docker analyze") return {};
  auto control = DockerControl(r);
  if (!control) return ds::Fail(ds::kCodeUsage, control.error().Message());
  // Zero is a real value here, not a missing pin: it has to equal the generation the plan expects.
  if (r.value("expected-signature") != plan->plan.signature ||
      Uint(r, "expected-generation") != plan->expected_generation) {
    return ds::Fail(ds::kCodeScopeChanged,
                    "analysis plan changed; inspect docker plan");
  }
  Refine(*effects, r, *plan);
  // The storage requirement applies just to a run that will write. A reusable result passes
  // without it, and a service without a storage plan skips it.
  if ((*effects)["writesSnapshot"] && service.storage_plan()) {
    if (base::Error err =
            zodoriduvi::storageplan::Require(ctx, *service.storage_plan())) {
      return err;
    }
  }
  (void)capacity;
  return {};
}

namespace {

// One "started" or "progress" line of --jsonl.
bool WriteJobLine(std::ostream& out, std::string_view type, const ds::Job& j) {
  base::Result<std::string> line =
      base::MarshalJsonWith([&](base::JsonWriter& w) {
        w.BeginObject();
        w.Field("schemaVersion", 1);
        w.Field("command", "tessarine docker analyze");
        w.Field("status", "running");
        w.Key("result");
        w.BeginObject();
        w.Field("job", j);
        w.Field("type", type);
        w.EndObject();
        w.EndObject();
      });
  if (!line) return false;
  out << *line << "\n";
  // Flushing lets a reader follow the job while it runs and brings a write failure to light now,
  // so the caller can cancel the job.
  out.flush();
  return static_cast<bool>(out);
}

ds::Job Record(ds::Service& svc, const std::string& id) {
  for (ds::Job& j : svc.Jobs()) {
    if (j.id == id) return j;
  }
  return ds::Job{};
}

}  // namespace

int ExecuteDockerAnalysis(const base::Context& ctx, ds::Service& svc,
                          std::span<const std::string> argv, std::ostream& out,
                          const std::map<std::string, bool>* effects,
                          const zodoriduvi::cli::CapacityOptions& capacity,
                          const DockerRequest& r,
                          const ds::Selection& selection,
                          const ds::Discovery* known) {
  (void)capacity;
  // Both this inspection and StartPlan below receive known, so they work from the same discovery
  // when the caller supplies one.
  auto plan = svc.InspectPlan(ctx, selection, known);
  if (!plan) return DockerError(ctx, argv, plan.error());
  const uint64_t expected = Uint(r, "expected-generation");
  if (r.value("expected-signature") != plan->plan.signature ||
      expected != plan->expected_generation) {
    return DockerFailure(ctx, argv, "scope_changed",
                         "analysis plan or published generation changed; read "
                         "docker plan again",
                         std::nullopt, 6);
  }
  DockerEffects derived = BaseEffects(r.name);
  Refine(derived, r, *plan);
  // A null map means no effects were declared, so nothing is refused. Otherwise a refusal needs an
  // effect that the plan requires and the request sets to false; names that the plan does not know
  // are ignored. Forbidding scansSource is therefore accepted when the plan can reuse everything.
  if (effects != nullptr) {
    for (const auto& [name, allowed] : *effects) {
      auto it = derived.find(name);
      if (it != derived.end() && it->second && !allowed) {
        return DockerFailure(ctx, argv, "decision_required",
                             "request forbids required effect: " + name,
                             "{\"effects\":" + ToJSON(derived) + "}", 6);
      }
    }
    // Getting here with scansSource false means the plan needs no scan. The ban is still handed to
    // the service, because the job starts later than this check.
    auto scans = effects->find("scansSource");
    if (scans != effects->end() && !scans->second) {
      svc.set_forbid_source_scan(true);
    }
  }
  auto control = DockerControl(r);
  if (!control) {
    return DockerFailure(ctx, argv, "usage", control.error().Message(),
                         std::nullopt, cmd::kExitUsage);
  }
  // Has to come before StartPlan, so that the limits are in place when the job begins.
  svc.set_control(*control);
  const bool jsonl = r.value("jsonl") == "true";
  if (r.value("mode") == "ensure" && plan->result_ready && !plan->would_scan) {
    ds::Analysis a;
    bool current = false;
    if (base::Error err = svc.ReadAnalysis(ctx, selection, "", &a, &current)) {
      return DockerError(ctx, argv, err);
    }
    // The analysis is read after the plan was inspected, and another run may have published in
    // between; a different generation is refused instead of being returned as the planned one.
    if (a.snapshot.generation != expected) {
      return DockerFailure(ctx, argv, "scope_changed", "snapshot changed",
                           std::nullopt, 6);
    }
    return DockerOutput(out, argv, r.name,
                        {{"analysis", ToJSON(a)},
                         {"scanStarted", "false"},
                         {"skipped", "true"},
                         {"reused", ToJSON(plan->reused)}});
  }
  auto id =
      svc.StartPlan(ctx, selection, plan->plan.signature, expected, {},
                    std::optional<bool>(r.value("mode") == "refresh"), known);
  if (!id) return DockerError(ctx, argv, id.error());
  const auto period = std::chrono::milliseconds(100);
  bool first = true;
  for (;;) {
    ds::Job job = Record(svc, *id);
    // Comes before the state test, so a job that ends at once still gets its started line.
    if (first && jsonl && !WriteJobLine(out, "started", job)) {
      base::IgnoreError(svc.Cancel(*id));
      svc.Close();
      return cmd::kExitIOError;
    }
    first = false;
    if (job.state != "running") {
      if (job.state == "succeeded") {
        ds::Analysis a;
        bool current = false;
        if (base::Error err =
                svc.ReadAnalysis(ctx, selection, "", &a, &current)) {
          return DockerError(ctx, argv, err,
                             DockerResult{{"job", ToJSON(job)}});
        }
        return DockerOutput(
            out, argv, r.name,
            {{"analysis", ToJSON(a)},
             {"job", ToJSON(job)},
             {"scanStarted",
              job.scanned_directories.empty() ? "false" : "true"},
             {"complete", a.snapshot.complete ? "true" : "false"}});
      }
      // Each end other than succeeded arrives here, cancellation included; io_error stands in when
      // the job recorded no code.
      base::Error failed = ds::Fail(
          job.error_code.empty() ? "io_error" : job.error_code, job.error);
      return DockerError(
          ctx, argv, failed,
          DockerResult{{"job", ToJSON(job)},
                       {"previousPublishedResultsPreserved", "true"}});
    }
    // Wakes as soon as the job ends; the period bounds how late a cancel
    // of ctx is seen.
    svc.WaitJob(*id, period);
    if (base::Error err = ctx.Err()) {
      base::IgnoreError(svc.Cancel(*id));
      svc.Close();
      // Read again after Close, so the details show the job after cancellation and not the record
      // from the top of the loop.
      ds::Job after = Record(svc, *id);
      return DockerError(
          ctx, argv, err,
          DockerResult{{"job", ToJSON(after)},
                       {"previousPublishedResultsPreserved", "true"}});
    }
    if (jsonl && !WriteJobLine(out, "progress", job)) {
      base::IgnoreError(svc.Cancel(*id));
      svc.Close();
      return cmd::kExitIOError;
    }
  }
}

}  // namespace tessarine::cli
