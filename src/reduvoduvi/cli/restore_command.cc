// `backup restore`: a file, a directory or a whole revision into a local
// directory, under a restore pin.
#include <memory>
#include <mutex>

#include "base/json_writer.h"
#include "base/strings.h"
#include "reduvoduvi/application/runtime.h"
#include "reduvoduvi/cli/backup_handlers.h"
#include "reduvoduvi/cli/errors.h"
#include "reduvoduvi/cli/flags.h"
#include "reduvoduvi/cli/invocation.h"
#include "reduvoduvi/cli/layout.h"
#include "reduvoduvi/cli/targets.h"
#include "reduvoduvi/restore/local_writer.h"

namespace reduvoduvi::cli {

// Checks the flags, resolves the target and opens a runtime, then hands one request to
// Runtime::Restore. The local writer receives the files, the progress callback writes to diag, and
// the counts of the outcome become the JSON answer.
base::Result<CommandResult> ExecuteRestore(const base::Context& ctx,
                                           std::span<const std::string> words,
                                           std::ostream& diag) {
  FlagParser p("restore");
  CommonFlags common;
  AddCommonFlags(p, &common);
  std::string revision, path, target_dir;
  bool directory = false;
  p.BindString(&revision, "revision");
  p.BindString(&path, "path");
  p.BindString(&target_dir, "target-dir");
  p.BindBool(&directory, "directory");
  if (base::Error err = p.Parse(words)) return base::Fail(err);
  if (!p.Args().empty()) {
    return base::Fail(UsageError("unexpected positional arguments: [" +
                                 base::Join(p.Args(), " ") + "]"));
  }
  if (revision.empty()) {
    return base::Fail(UsageError("--revision is required"));
  }
  if (target_dir.empty()) {
    return base::Fail(UsageError("--target-dir is required"));
  }
  // A path may be left out only with --directory, where the empty path means the whole revision.
  if (!directory && path.empty()) {
    return base::Fail(
        UsageError("--path is required unless --directory is specified"));
  }
  if (base::Error err = ResolveCommonRepository(common)) {
    return base::Fail(err);
  }
  auto target = TargetFromCommon(common);
  if (!target) return base::Fail(target.error());
  // Restoring into the repository, or around it, would write restored
  // files among the repository's own objects.
  if (target->kind == "local") {
    if (base::Error err = RejectNestedPaths(target_dir, target->path)) {
      return base::Fail(err);
    }
  }
  OpenedRuntime opened = OpenRuntimeTarget(ctx, common.expected_repo_id,
                                           "reduvoduvi-cli-restore", *target);
  if (opened.error) return base::Fail(opened.error);
  std::shared_ptr<application::Runtime> runtime = opened.runtime;
  // Closes the runtime on every return below. Declared after the error check, because its
  // destructor dereferences the pointer.
  struct Closer {
    std::shared_ptr<application::Runtime> rt;
    ~Closer() { base::IgnoreError(rt->Close()); }
  } closer{runtime};

  // Opening the revision proves that it can be found and read. No writer exists yet at this point,
  // so preflight leaves the target directory alone.
  if (PreflightOnly(ctx)) {
    auto view = runtime->OpenRevision(ctx, revision);
    if (!view) return base::Fail(view.error());
    return CommandResult::Object({{"prepared", "true"}});
  }

  const bool quiet = common.no_progress;
  // A mutex cannot be copied, so the callback holds it through a shared pointer; copies of the
  // callback then still share one lock.
  auto lines = std::make_shared<std::mutex>();
  application::RestoreRequest request;
  request.revision_id = revision;
  request.path = path;
  request.directory = directory;
  request.writer = std::make_shared<restore::LocalFSWriter>(target_dir);
  request.enable_restore_pin = true;
  request.restore_pin_purpose = "reduvoduvi-cli restore";
  // The stream is captured by reference and must outlive every use of the request; the other
  // captures are held by value.
  request.progress = [quiet, lines, &diag](const base::Context&,
                                           const restore::ProgressEvent& e) {
    if (quiet || e.message.empty()) return;
    // Covers text, newline and flush together, so messages reported from several threads come out
    // as whole lines.
    std::lock_guard<std::mutex> lock(*lines);
    diag << e.message << '\n';
    diag.flush();
  };
  restore::Outcome out = runtime->Restore(ctx, request);
  if (out.error) return base::Fail(out.error);
  const restore::Result& r = out.result;
  // The path, revision and target directory are echoed as given on the command line, while the
  // repository ID comes from the opened repository. The counts are read only after the error check
  // above.
  auto json = base::MarshalJsonWith([&](base::JsonWriter& w) {
    w.BeginObject();
    w.Field("path", path);
    w.Field("repoID", opened.identity.repo_id);
    w.Field("restoredBytes", r.restored_bytes);
    w.Field("restoredFiles", r.restored_files);
    w.Field("revisionID", revision);
    w.Field("skippedFiles", r.skipped_files);
    w.Field("status", r.Status());
    w.Field("targetDir", target_dir);
    w.Field("unchangedFiles", r.unchanged_files);
    w.EndObject();
  });
  if (!json) return base::Fail(json.error());
  return CommandResult::Json(*json);
}

}  // namespace reduvoduvi::cli
