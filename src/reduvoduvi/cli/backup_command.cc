#include "reduvoduvi/cli/backup_command.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "base/gofmt.h"
#include "base/json_writer.h"
#include "base/oserror.h"
#include "base/paths.h"
#include "base/strings.h"
#include "base/unique_fd.h"
#include "reduvoduvi/application/identity.h"
#include "reduvoduvi/application/runtime.h"
#include "reduvoduvi/cli/errors.h"
#include "reduvoduvi/cli/flags.h"
#include "reduvoduvi/cli/internal/userconfig/userconfig.h"
#include "reduvoduvi/cli/invocation.h"
#include "reduvoduvi/cli/layout.h"
#include "reduvoduvi/cli/profile.h"
#include "reduvoduvi/cli/targets.h"
#include "reduvoduvi/repository/backup.h"
#include "reduvoduvi/workspace/workspace.h"

namespace reduvoduvi::cli {

namespace {

namespace uc = internal::userconfig;

std::string ListV(std::span<const std::string> words) {
  return "[" + base::Join(words, " ") + "]";
}

// Step 14: the source must open for reading and be a directory; the open
// and stat errors keep their identity (missing: not_found, unreadable:
// permission_denied).
base::Error CheckSourceDirectory(const std::string& dir) {
  base::UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return base::NewPathError("open", dir, errno);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0)
    return base::NewPathError("stat", dir, errno);
  if (!S_ISDIR(st.st_mode)) return UsageError("--source must be a directory");
  return {};
}

}  // namespace

CommandResult BackupRunResult::ToResult() const {
  if (prepared) return CommandResult::Object({{"prepared", "true"}});
  auto json = base::MarshalJsonWith([&](base::JsonWriter& w) {
    w.BeginObject();
    w.Field("changedFiles", changed_files);
    w.Field("chunkCount", chunk_count);
    w.Field("directorySyncPolicy", "required");
    w.Field("quickIndexHit", quick_index_hit);
    w.Field("repoID", repo_id);
    w.Field("reusedFiles", reused_files);
    w.Field("revisionID", revision_id);
    w.Field("sourceID", source_id);
    if (!warnings.empty()) w.Field("warnings", warnings);
    w.EndObject();
  });
  return CommandResult::Json(json ? *json : "{}");
}

base::Result<BackupRunResult> RunBackupCommand(
    const base::Context& ctx, std::span<const std::string> words,
    std::ostream& diag) {
  // 1-2. The command word and the options.
  if (words.empty() || words[0] != "run") {
    return base::Fail(UsageError("backup run is required"));
  }
  FlagParser p("backup run");
  CommonFlags common;
  AddCommonFlags(p, &common);
  std::string source, source_id, writer_id, name;
  p.BindString(&source, "source");
  p.BindString(&source_id, "source-id");
  p.BindString(&writer_id, "writer-id");
  p.BindString(&name, "name");
  if (base::Error err = p.Parse(words.subspan(1))) return base::Fail(err);
  if (!p.Args().empty()) {
    return base::Fail(
        UsageError("unexpected positional arguments: " + ListV(p.Args())));
  }

  std::string state_dir = common.state_dir;
  if (!name.empty()) {
    // 4-6. The named source supplies the whole selection.
    base::Result<uc::Config> c = LoadUserConfig(common.config_dir);
    if (!c) return base::Fail(c.error());
    auto src = c->sources->find(name);
    if (src == c->sources->end()) {
      return base::Fail(
          NotFoundError("source profile " + base::Quote(name) + " not found"));
    }
    auto repo = c->repositories->find(src->second.repository);
    if (repo == c->repositories->end()) {
      return base::Fail(
          InvalidConfigError("source profile " + base::Quote(name) +
                             " references missing repository " +
                             base::Quote(src->second.repository)));
    }
    if (!common.target.empty() || !common.repository_name.empty() ||
        !source.empty() || !source_id.empty() || !writer_id.empty()) {
      return base::Fail(
          UsageError("--name cannot be combined with --target, --repository, "
                     "--source, --source-id, or --writer-id"));
    }
    // Options given with empty values count as not given. The target is
    // the named repository's, so the layout check compares it with the
    // other configured repositories.
    common.target_supplied = false;
    common.repository_supplied = true;
    common.target = repo->second.target;
    common.repository_name = src->second.repository;
    common.secret_refs = repo->second.secret_refs;
    common.expected_repo_id = repo->second.repo_id;
    source = src->second.path;
    source_id = src->second.source_id;
    writer_id =
        src->second.writer_id.empty() ? c->writer_id : src->second.writer_id;
    if (state_dir.empty()) {
      auto sd = uc::ResolveStateDir("");
      if (!sd) {
        return base::Fail(InvalidConfigError(
            "resolve state directory: " + sd.error().Message(), sd.error()));
      }
      state_dir = base::PathJoin({*sd, "sources", name});
    }
  } else if (base::Error err = ResolveCommonRepository(common)) {
    // 7.
    return base::Fail(err);
  }

  // 8. Required values.
  if (source.empty()) return base::Fail(UsageError("--source is required"));
  if (source_id.empty()) {
    return base::Fail(UsageError("--source-id is required"));
  }
  if (writer_id.empty()) {
    return base::Fail(UsageError("--writer-id is required"));
  }

  // 9-10. Target and layout.
  auto target = TargetFromCommon(common);
  if (!target) return base::Fail(target.error());
  if (target->kind == "local") {
    if (base::Error err = RejectNestedPaths(source, target->path)) {
      return base::Fail(err);
    }
  }
  // A regular file is no repository root; it is refused as a source below,
  // with the usage error, instead of failing the marker lookup inside it.
  struct stat source_st {};
  const bool plain_file =
      ::stat(source.c_str(), &source_st) == 0 && !S_ISDIR(source_st.st_mode);
  if (!plain_file) {
    if (base::Error err = RejectRepositorySourceRoot(source)) {
      return base::Fail(err);
    }
  }
  // The layout check lists every directory of a local repository. It runs
  // beside steps 11 to 15, which only read (the store's identity and key
  // file, the source directory) and derive the key, and it still decides
  // first: a refusal is returned before any of their errors, and nothing
  // is created before it passed.
  base::Error layout_err;
  std::thread layout_check(
      [&] { layout_err = RequireSafeCommonMutation(common); });
  base::ScopeExit join_layout([&] {
    if (layout_check.joinable()) layout_check.join();
  });
  auto after_layout = [&](base::Error err) -> base::Error {
    if (layout_check.joinable()) layout_check.join();
    if (layout_err) return layout_err;
    return err;
  };

  // 11. The store; closed on every way out unless the runtime owns it.
  auto opened = OpenRepositoryStore(ctx, *target);
  if (!opened) return base::Fail(after_layout(opened.error()));
  RepositoryStore store = *opened;
  std::shared_ptr<application::Runtime> runtime;
  struct Closer {
    RepositoryStore* store;
    std::shared_ptr<application::Runtime>* runtime;
    ~Closer() {
      if (*runtime) {
        base::IgnoreError((*runtime)->Close());
      } else {
        CloseRepositoryStore(*store);
      }
    }
  } closer{&store, &runtime};

  // 12-13. Identity.
  auto identity = application::ReadRepositoryIdentity(ctx, store.get());
  if (!identity) return base::Fail(after_layout(identity.error()));
  if (!common.expected_repo_id.empty() &&
      common.expected_repo_id != identity->repo_id) {
    return base::Fail(after_layout(InvalidConfigError(
        "source profile " + base::Quote(name) + " expected repo ID " +
        base::Quote(common.expected_repo_id) + " but target contains " +
        base::Quote(identity->repo_id))));
  }

  // 14. The source directory.
  if (base::Error err = CheckSourceDirectory(source)) {
    return base::Fail(after_layout(err));
  }

  // 15. Encryption.
  auto enc = RepositoryEncryptionConfigFor(ctx, store, *identity, *target);
  if (!enc) return base::Fail(after_layout(enc.error()));
  if (base::Error err = after_layout({})) return base::Fail(err);

  // 16. A validation run stops before anything is created.
  if (PreflightOnly(ctx)) {
    BackupRunResult r;
    r.prepared = true;
    return r;
  }

  // 17. The workspace. The run takes a relative workspace directory as
  // relative to the source root, so a relative --state-dir (relative to the
  // working directory, where the workspace is created) is made absolute:
  // otherwise the run never finds its quick index and captures every file
  // again on every run.
  if (!state_dir.empty()) {
    auto abs = base::PathAbs(state_dir);
    if (!abs) return base::Fail(abs.error());
    state_dir = *abs;
  }
  if (!state_dir.empty()) {
    auto is_root = workspace::IsWorkspaceRoot(state_dir);
    if (!is_root) return base::Fail(is_root.error());
    if (!*is_root) {
      auto created = workspace::Create(state_dir, identity->repo_id, source_id);
      if (!created) return base::Fail(created.error());
    }
  }

  // 18. The runtime.
  application::Config cfg;
  cfg.repo_id = identity->repo_id;
  cfg.source_id = source_id;
  cfg.writer_client_id = writer_id;
  // An encrypted repository keys its objects with the key that unlocking
  // derives, as every reader of it does.
  if (enc->state == "unlocked") {
    cfg.object_id_key = enc->material.object_id_key;
  } else {
    cfg.object_id_key.assign(identity->object_id_key.begin(),
                             identity->object_id_key.end());
  }
  cfg.crypto_material = std::move(enc->material);
  cfg.path_encryption_mode = enc->path_encryption_mode;
  if (!state_dir.empty()) cfg.workspace_dirs.push_back(state_dir);
  if (target->kind == "local") {
    auto abs = base::PathAbs(target->path);
    if (!abs) return base::Fail(abs.error());
    cfg.workspace_dirs.push_back(*abs);
  }
  auto rt = application::Runtime::New(RuntimeStore(store), std::move(cfg));
  if (!rt) return base::Fail(rt.error());
  runtime = *rt;

  // 19. The run.
  const bool quiet = common.no_progress;
  auto lines = std::make_shared<std::mutex>();
  application::BackupRequest request;
  request.source_dir = source;
  request.progress = [quiet, lines, &diag](const base::Context&,
                                           const repository::ProgressEvent& e) {
    if (quiet || e.message.empty()) return;
    std::lock_guard<std::mutex> lock(*lines);
    diag << e.message << '\n';
    diag.flush();
  };
  auto run = runtime->Backup(ctx, request);
  if (!run) {
    // A state directory that holds the source leaves nothing to back up:
    // that is a mistake in the command, not a fault of the repository.
    if (base::Is(run.error(), repository::kErrNothingToBackUp)) {
      return base::Fail(UsageError(run.error().Message(), run.error()));
    }
    return base::Fail(run.error());
  }

  BackupRunResult r;
  r.repo_id = identity->repo_id;
  r.source_id = source_id;
  r.revision_id = run->revision.record.revision_id;
  r.changed_files = run->revision.record.changed_file_count;
  r.reused_files = run->instrumentation.reused_files;
  r.chunk_count = static_cast<int64_t>(run->data.chunks.size());
  r.quick_index_hit = run->instrumentation.quick_index_hit;

  // 20. The revision is published: a failing legacy profile update can no
  // longer make the run a failure; it becomes a warning.
  if (!state_dir.empty()) {
    base::Error err =
        UpdateProfile(state_dir, target->display,
                      ProfileSource{source_id, source, writer_id}, *identity);
    if (err) {
      std::string w = "update legacy profile: " + err.Message();
      diag << "warning: " << w << '\n';
      diag.flush();
      r.warnings.push_back(std::move(w));
    }
  }
  return r;
}

base::Result<CommandResult> ExecuteBackup(const base::Context& ctx,
                                          std::span<const std::string> words,
                                          std::ostream& diag) {
  auto r = RunBackupCommand(ctx, words, diag);
  if (!r) return base::Fail(r.error());
  return r->ToResult();
}

}  // namespace reduvoduvi::cli
