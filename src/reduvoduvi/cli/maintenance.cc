// `backup check`, `backup scrub plan|run` and `backup gc plan|mark|finalize`.
#include "reduvoduvi/cli/maintenance.h"

#include <string>
#include <vector>

#include "base/gofmt.h"
#include "base/gotime.h"
#include "base/json_writer.h"
#include "base/strings.h"
#include "reduvoduvi/application/errors.h"
#include "reduvoduvi/cli/confirm.h"
#include "reduvoduvi/cli/errors.h"
#include "reduvoduvi/cli/flags.h"
#include "reduvoduvi/cli/invocation.h"
#include "reduvoduvi/cli/layout.h"
#include "reduvoduvi/cli/targets.h"
#include "reduvoduvi/publish/control_record.h"

namespace reduvoduvi::cli {

namespace {

// Formats words for usage errors: {"a", "b"} gives "[a b]" and an empty list gives "[]".
std::string ListV(std::span<const std::string> words) {
  return "[" + base::Join(words, " ") + "]";
}

// Closes the runtime's store on every way out of a handler.
struct RuntimeCloser {
  std::shared_ptr<application::Runtime> rt;
  // Runs after the handler's return value is built, so a failed close cannot change the outcome
  // and its error is dropped.
  ~RuntimeCloser() {
    if (rt) base::IgnoreError(rt->Close());
  }
};

// ---- JSON of the collector's records, written with their field names as
// keys; an empty list is null, as a list that was never filled.

void WriteRefs(base::JsonWriter& w, const std::vector<publish::ObjectRef>& r) {
  if (r.empty()) {
    w.Null();
    return;
  }
  w.BeginArray();
  for (const auto& ref : r) publish::WriteObjectRef(w, ref);
  w.EndArray();
}

void WriteItems(base::JsonWriter& w,
                const std::vector<gc::FinalizeDryRunItem>& items) {
  if (items.empty()) {
    w.Null();
    return;
  }
  w.BeginArray();
  for (const auto& it : items) {
    w.BeginObject();
    w.Key("ObjectRef");
    publish::WriteObjectRef(w, it.object_ref);
    w.Field("Reason", it.reason);
    w.EndObject();
  }
  w.EndArray();
}

void WriteTime(base::JsonWriter& w, gc::Time t) {
  // A default gc::Time is written as the default base::Time instead of being converted, which
  // would turn an unset deadline into a real instant.
  if (t == gc::Time{}) {
    w.Time(base::Time());
    return;
  }
  w.Time(base::Time::UnixNano(publish::UnixNano(t)));
}

void WriteCapabilities(base::JsonWriter& w,
                       const blobstore::BackendCapabilities& c) {
  w.BeginObject();
  w.Field("Put", c.put);
  w.Field("Get", c.get);
  w.Field("GetRange", c.get_range);
  w.Field("Exists", c.exists);
  w.Field("List", c.list);
  w.Field("Delete", c.delete_objects);
  w.Field("ReliableList", c.reliable_list);
  w.Field("WeakListing", c.weak_listing);
  w.Field("SafeOverwrite", c.safe_overwrite);
  w.Field("SafeDelete", c.safe_delete);
  w.Field("SafeMKCOL", c.safe_mkcol);
  w.Field("UnsafeFinalize", c.unsafe_finalize);
  w.EndObject();
}

void WritePlanReport(base::JsonWriter& w, const gc::PlanReport& r) {
  w.BeginObject();
  w.Field("CanMark", r.can_mark);
  w.Field("CanFinalize", r.can_finalize);
  w.Field("BlockedReasons", r.blocked_reasons);
  w.Key("WouldFinalize");
  // An absent list and an empty one both end up as null, because WriteRefs sees an empty vector in
  // either case.
  WriteRefs(w, r.would_finalize.value_or(std::vector<publish::ObjectRef>{}));
  w.Key("SkippedFinalize");
  WriteItems(
      w, r.skipped_finalize.value_or(std::vector<gc::FinalizeDryRunItem>{}));
  w.Key("BackendCapabilities");
  WriteCapabilities(w, r.backend_capabilities);
  // Durations go out as bare counts with no unit, unlike the deadline, which is written as a time.
  w.Field("TombstoneGrace", r.tombstone_grace.count());
  w.Field("DeleteBudget", r.delete_budget);
  w.Field("ByteBudget", r.byte_budget);
  w.Field("DurationBudget", r.duration_budget.count());
  w.Key("Deadline");
  WriteTime(w, r.deadline);
  w.Field("AllowUnsafeBackendFinalize", r.allow_unsafe_backend_finalize);
  w.EndObject();
}

// Serializes one mark run, dry or not; the dryRun flag is added beside it by ExecuteGC, as the
// record itself does not carry it.
void WriteMarkResult(base::JsonWriter& w, const gc::MarkResult& r) {
  w.BeginObject();
  w.Key("Candidates");
  WriteRefs(w, r.candidates);
  w.Key("Tombstoned");
  if (r.tombstoned.empty()) {
    w.Null();
  } else {
    w.BeginArray();
    for (const auto& t : r.tombstoned) {
      w.BeginObject();
      w.Key("ObjectRef");
      publish::WriteObjectRef(w, t.object_ref);
      w.Field("Reason", t.reason);
      w.Field("MarkedAtUnixNano", t.marked_at_unix_nano);
      w.Field("NotBeforeUnixNano", t.not_before_unix_nano);
      w.Field("MarkerRunID", t.marker_run_id);
      w.EndObject();
    }
    w.EndArray();
  }
  w.Key("Skipped");
  WriteRefs(w, r.skipped);
  w.EndObject();
}

// Writes the dry-run report and the finalize result in both modes, so the set of keys does not
// depend on DryRun. Lists with nothing in them are null in both halves.
void WriteFinalize(base::JsonWriter& w,
                   const application::FinalizeGCResult& r) {
  w.BeginObject();
  w.Field("DryRun", r.dry_run);
  w.Key("DryRunReport");
  w.BeginObject();
  w.Key("WouldDelete");
  WriteRefs(w, r.dry_run_report.would_delete);
  w.Key("Skipped");
  WriteItems(w, r.dry_run_report.skipped);
  w.Key("Blocked");
  if (r.dry_run_report.blocked.empty()) {
    w.Null();
  } else {
    w.BeginArray();
    for (const auto& b : r.dry_run_report.blocked) {
      w.BeginObject();
      w.Field("Reason", b.reason);
      w.EndObject();
    }
    w.EndArray();
  }
  w.EndObject();
  const gc::FinalizeResult& f = r.finalize_result;
  w.Key("FinalizeResult");
  w.BeginObject();
  w.Key("Deleted");
  WriteRefs(w, f.deleted);
  w.Field("DeletedBytes", f.deleted_bytes);
  w.Key("Skipped");
  WriteRefs(w, f.skipped);
  w.Field("Partial", f.partial);
  w.Field("StopReason", f.stop_reason);
  w.Key("Barrier");
  w.BeginObject();
  w.Field("FormatVersion", static_cast<uint64_t>(f.barrier.format_version));
  w.Field("BarrierID", f.barrier.barrier_id);
  w.Field("OwnerClientID", f.barrier.owner_client_id);
  w.Field("CreatedAtUnixNano", f.barrier.created_at_unix_nano);
  w.Field("UpdatedAtUnixNano", f.barrier.updated_at_unix_nano);
  w.Field("ExpiresAtUnixNano", f.barrier.expires_at_unix_nano);
  w.Field("State", f.barrier.state);
  w.EndObject();
  w.Field("Released", f.released);
  w.EndObject();
  w.EndObject();
}

base::Result<std::string> Marshal(
    const std::function<void(base::JsonWriter&)>& fn) {
  return base::MarshalJsonWith(fn);
}

// Builds the token that ties a finalize to its plan. With 3 finalizable objects, a limit of 100
// objects and 0 for bytes, the second field is "3:100:0". A change in any of these numbers or in
// the repository gives different fields, so plan and finalize have to be called with the same
// limits.
std::string FinalizeToken(const std::string& repo_id, size_t count,
                          int64_t max_objects, uint64_t max_bytes) {
  std::vector<std::string> fields = {
      repo_id, std::to_string(count) + ":" + std::to_string(max_objects) + ":" +
                   std::to_string(max_bytes)};
  return ConfirmationToken(kTokenGCFinalize, fields);
}

// Holds the flags of all three gc subcommands, which share one parser. Each branch reads just the
// fields it needs: revision and include_orphans matter to mark alone, and plan ignores confirm and
// dry_run.
struct GCOptions {
  std::string writer_id;
  std::string revision;
  std::string confirm;
  std::chrono::nanoseconds grace{0};
  std::chrono::nanoseconds max_duration{0};
  int64_t max_objects = 0;
  uint64_t max_bytes = 0;
  bool dry_run = false;
  bool include_orphans = false;
  bool allow_unsafe = false;
};

// Shared by plan and finalize, so that equal flags lead to equal requests. The grace period
// reaches a finalize only through this plan request, as FinalizeGCRequest is not given one.
application::PlanGCRequest PlanRequest(const GCOptions& o) {
  application::PlanGCRequest r;
  r.tombstone_grace = o.grace;
  r.max_objects = o.max_objects;
  r.max_bytes = o.max_bytes;
  r.max_duration = o.max_duration;
  r.allow_unsafe_backend_finalize = o.allow_unsafe;
  return r;
}

}  // namespace

// Parses, resolves the repository, opens the runtime and then checks. Findings make the command
// fail, so a caller can rely on the error alone.
base::Result<CommandResult> ExecuteCheck(const base::Context& ctx,
                                         std::span<const std::string> words,
                                         std::ostream&) {
  FlagParser p("check");
  CommonFlags common;
  AddCommonFlags(p, &common);
  if (base::Error err = p.Parse(words)) return base::Fail(err);
  if (!p.Args().empty()) {
    return base::Fail(
        UsageError("unexpected positional arguments: " + ListV(p.Args())));
  }
  if (base::Error err = ResolveCommonRepository(common)) {
    return base::Fail(err);
  }
  auto opened = OpenRuntimeForCommon(ctx, "reduvoduvi-cli-check", common);
  if (opened.error) return base::Fail(opened.error);
  // Placed after the error test, so it guards an opened runtime on each later return, the
  // preflight one included.
  RuntimeCloser closer{opened.runtime};
  // A preflight run stops here on purpose: the flags are parsed and the repository has been
  // opened, but the check itself is not started.
  if (PreflightOnly(ctx)) return PreparedResult();
  auto result = opened.runtime->Check(ctx);
  if (!result) return base::Fail(result.error());
  // Check succeeds as a call even when it finds damage, so the findings have to be turned into an
  // error here.
  if (!result->OK()) {
    return base::Fail(IntegrityError("repository check found " +
                                     std::to_string(result->findings.size()) +
                                     " integrity issue(s)"));
  }
  return CommandResult::Object({{"repoID", JsonText(opened.identity.repo_id)},
                                {"check", result->JSON()}});
}

// Runs the same Check as ExecuteCheck but reports findings as the health "warning" instead of
// failing, which leaves the details in the JSON for the caller.
base::Result<CommandResult> ExecuteScrub(const base::Context& ctx,
                                         std::span<const std::string> words,
                                         std::ostream&) {
  // The subcommand is tested before words[0] is read again and before subspan(1), which need at
  // least one word.
  if (words.empty() || (words[0] != "plan" && words[0] != "run")) {
    return base::Fail(UsageError("scrub plan or scrub run is required"));
  }
  const std::string sub = words[0];
  FlagParser p("scrub " + sub);
  CommonFlags common;
  AddCommonFlags(p, &common);
  std::string mode;
  p.BindString(&mode, "mode");
  if (base::Error err = p.Parse(words.subspan(1))) return base::Fail(err);
  if (!p.Args().empty()) {
    return base::Fail(
        UsageError("unexpected positional arguments: " + ListV(p.Args())));
  }
  if (base::Error err = ResolveCommonRepository(common)) {
    return base::Fail(err);
  }
  // Repair ends in an error either way. The layout is checked first, so an unsafe repository is
  // reported as such and not as unsupported. No runtime is opened on this path.
  if (mode == "repair") {
    if (base::Error err = RequireSafeCommonMutation(common)) {
      return base::Fail(err);
    }
    return base::Fail(base::WithCause(
        application::kErrUnsupported.Message() +
            ": scrub repair requires a configured redundancy repair set",
        application::kErrUnsupported));
  }
  auto opened = OpenRuntimeForCommon(ctx, "reduvoduvi-cli-scrub", common);
  if (opened.error) return base::Fail(opened.error);
  RuntimeCloser closer{opened.runtime};
  if (PreflightOnly(ctx)) return PreparedResult();
  auto result = opened.runtime->Check(ctx);
  if (!result) return base::Fail(result.error());
  return CommandResult::Object(
      {{"repoID", JsonText(opened.identity.repo_id)},
       {"mode", JsonText(mode)},
       {"dryRun", sub == "plan" ? "true" : "false"},
       {"health", JsonText(result->OK() ? "healthy" : "warning")},
       {"check", result->JSON()}});
}

// Handles the three stages of collection: plan reports what could be finalized, mark writes
// tombstones and finalize deletes. An executing mark or finalize must present a token from an
// earlier plan or dry run and pass the layout check before the collector is called. Plan and the
// dry runs need neither and hand out the token.
base::Result<CommandResult> ExecuteGC(const base::Context& ctx,
                                      std::span<const std::string> words,
                                      std::ostream&) {
  if (words.empty() ||
      (words[0] != "plan" && words[0] != "mark" && words[0] != "finalize")) {
    return base::Fail(
        UsageError("gc plan, gc mark, or gc finalize is required"));
  }
  const std::string sub = words[0];
  FlagParser p("gc " + sub);
  CommonFlags common;
  AddCommonFlags(p, &common);
  GCOptions o;
  p.BindString(&o.writer_id, "writer-id");
  p.BindString(&o.revision, "revision");
  p.BindString(&o.confirm, "confirm");
  p.BindDuration(&o.grace, "grace");
  p.BindDuration(&o.max_duration, "max-duration");
  p.BindInt(&o.max_objects, "max-objects");
  p.BindUint64(&o.max_bytes, "max-bytes");
  p.BindBool(&o.dry_run, "dry-run");
  p.BindBool(&o.include_orphans, "include-orphans");
  p.BindBool(&o.allow_unsafe, "allow-unsafe-backend-finalize");
  if (base::Error err = p.Parse(words.subspan(1))) return base::Fail(err);
  if (!p.Args().empty()) {
    return base::Fail(
        UsageError("unexpected positional arguments: " + ListV(p.Args())));
  }
  if (base::Error err = ResolveCommonRepository(common)) {
    return base::Fail(err);
  }
  // The writer id comes from the command line here, while check and scrub open the runtime under
  // fixed names.
  auto opened = OpenRuntimeForCommon(ctx, o.writer_id, common);
  if (opened.error) return base::Fail(opened.error);
  RuntimeCloser closer{opened.runtime};
  const application::Runtime& rt = *opened.runtime;
  // A reference into opened, which lives until the handler returns, so it stays valid in all
  // branches below.
  const std::string& repo_id = opened.identity.repo_id;
  if (PreflightOnly(ctx)) {
    // Preflight requires a token for an executing run but does not compare it, since the finalize
    // token depends on a plan that is not computed here. Plan and dry runs pass with nothing
    // further to check.
    if ((sub == "mark" || sub == "finalize") && !o.dry_run) {
      if (o.confirm.empty()) {
        return base::Fail(ConfirmationError(
            "GC execution requires --confirm from the matching "
            "--dry-run/plan; execution rechecks the token"));
      }
      if (base::Error err = RequireSafeCommonMutation(common)) {
        return base::Fail(err);
      }
    }
    return PreparedResult();
  }

  if (sub == "plan") {
    auto report = rt.PlanGC(ctx, PlanRequest(o));
    if (!report) return base::Fail(report.error());
    // An absent list counts as 0, the same rule as in the finalize branch; the two counts must be
    // taken alike or the tokens would never match.
    const size_t count =
        report->would_finalize ? report->would_finalize->size() : 0;
    auto json =
        Marshal([&](base::JsonWriter& w) { WritePlanReport(w, *report); });
    if (!json) return base::Fail(json.error());
    // The token is the one finalize asks for, not the mark token, so a plan leads straight to a
    // finalize with the same limits.
    return CommandResult::Object(
        {{"repoID", JsonText(repo_id)},
         {"report", *json},
         {"confirmToken", JsonText(FinalizeToken(repo_id, count, o.max_objects,
                                                 o.max_bytes))}});
  }

  if (sub == "mark") {
    // Holds one revision or none. Without the flag the joined field is empty, and the token then
    // covers a mark that names no revision.
    std::vector<std::string> revisions;
    if (!o.revision.empty()) revisions.push_back(o.revision);
    const std::vector<std::string> fields = {repo_id,
                                             base::Join(revisions, ",")};
    // Computed from the repository id and the revision before the collector runs, so a dry run and
    // its execution reach the same token whatever the mark finds. A token given for one revision
    // does not fit another.
    const std::string token = ConfirmationToken(kTokenGCMark, fields);
    // Both tests come before MarkGC, so a wrong token or an unsafe layout is refused before
    // anything is marked. A dry run skips them and passes the flag on in the request.
    if (!o.dry_run) {
      if (o.confirm != token) {
        return base::Fail(ConfirmationError(
            "gc mark requires the matching dry-run confirmation token"));
      }
      if (base::Error err = RequireSafeCommonMutation(common)) {
        return base::Fail(err);
      }
    }
    application::MarkGCRequest req;
    req.dry_run = o.dry_run;
    req.tombstone_grace = o.grace;
    req.deleted_revision_ids = revisions;
    req.include_orphan_chunks = o.include_orphans;
    req.max_objects = o.max_objects;
    req.max_bytes = o.max_bytes;
    auto mark = rt.MarkGC(ctx, req);
    if (!mark) return base::Fail(mark.error());
    auto json =
        Marshal([&](base::JsonWriter& w) { WriteMarkResult(w, *mark); });
    if (!json) return base::Fail(json.error());
    return CommandResult::Object({{"repoID", JsonText(repo_id)},
                                  {"dryRun", o.dry_run ? "true" : "false"},
                                  {"mark", *json},
                                  {"confirmToken", JsonText(token)}});
  }

  if (sub == "finalize") {
    application::FinalizeGCRequest req;
    req.allow_unsafe_backend_finalize = o.allow_unsafe;
    req.max_objects = o.max_objects;
    req.max_bytes = o.max_bytes;
    req.max_duration = o.max_duration;
    if (o.dry_run) {
      req.dry_run = true;
      application::FinalizeGCOutcome out = rt.FinalizeGC(ctx, req);
      if (out.error) return base::Fail(out.error);
      auto json =
          Marshal([&](base::JsonWriter& w) { WriteFinalize(w, out.result); });
      if (!json) return base::Fail(json.error());
      // Takes its count from would_delete, while the execution below counts would_finalize of a
      // new plan. The token is accepted when both numbers and the limits agree.
      const std::string token =
          FinalizeToken(repo_id, out.result.dry_run_report.would_delete.size(),
                        o.max_objects, o.max_bytes);
      return CommandResult::Object({{"repoID", JsonText(repo_id)},
                                    {"dryRun", "true"},
                                    {"finalize", *json},
                                    {"confirmToken", JsonText(token)}});
    }
    // The token must name the plan as it stands now: one more finalizable
    // object, or other budgets, and the reviewed plan no longer holds.
    auto report = rt.PlanGC(ctx, PlanRequest(o));
    if (!report) return base::Fail(report.error());
    const size_t count =
        report->would_finalize ? report->would_finalize->size() : 0;
    // If the plan counted 3 objects and there are 4 now, "3:100:0" has become "4:100:0" and the
    // old token is refused. The user then has to look at a new plan.
    if (o.confirm !=
        FinalizeToken(repo_id, count, o.max_objects, o.max_bytes)) {
      return base::Fail(ConfirmationError(
          "gc finalize requires the matching plan confirmation token"));
    }
    // Comes after the token test and right before the deletion, so the layout is judged as late as
    // possible.
    if (base::Error err = RequireSafeCommonMutation(common)) {
      return base::Fail(err);
    }
    application::FinalizeGCOutcome out = rt.FinalizeGC(ctx, req);
    if (out.error) return base::Fail(out.error);
    auto json =
        Marshal([&](base::JsonWriter& w) { WriteFinalize(w, out.result); });
    if (!json) return base::Fail(json.error());
    // No token is returned here, since the plan it would confirm has just been carried out.
    return CommandResult::Object({{"repoID", JsonText(repo_id)},
                                  {"dryRun", "false"},
                                  {"finalize", *json}});
  }
  // The test at the top admits only the three names handled above, so this is reached only if a
  // name is added there without a branch of its own.
  return base::Fail(UsageError("unknown gc subcommand " + base::Quote(sub)));
}

}  // namespace reduvoduvi::cli
