// `backup doctor`: whether everything a backup of a configured repository
// needs is in order. Each readiness question is one check that passes or
// fails with a one-line message; a failed check never fails the command.
#include "reduvoduvi/cli/doctor.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "base/gofmt.h"
#include "base/json_writer.h"
#include "base/oserror.h"
#include "base/strings.h"
#include "base/unique_fd.h"
#include "reduvoduvi/application/identity.h"
#include "reduvoduvi/cli/errors.h"
#include "reduvoduvi/cli/flags.h"
#include "reduvoduvi/cli/internal/userconfig/userconfig.h"
#include "reduvoduvi/cli/invocation.h"
#include "reduvoduvi/cli/layout.h"
#include "reduvoduvi/cli/targets.h"
#include "reduvoduvi/layoutguard/layoutguard.h"

namespace reduvoduvi::cli {

namespace {

namespace uc = internal::userconfig;

// One line of the report. The id is the stable key, and the message holds either the success text
// or a fixed phrase followed by the reason.
struct DoctorCheck {
  std::string id;
  bool passed = false;
  std::string message;
};

DoctorCheck Passed(std::string id, std::string message) {
  return {std::move(id), true, std::move(message)};
}
// Joins the phrase and the reason with a colon, as in "source directory is unavailable: source
// path is not a directory".
DoctorCheck Failed(std::string id, std::string_view phrase,
                   std::string_view why) {
  return {std::move(id), false, std::string(phrase) + ": " + std::string(why)};
}

// The error text of a file-system call as the platform reports it
// ("stat /x: no such file or directory").
std::string OsText(std::string_view op, const std::string& path, int err) {
  return base::NewPathError(std::string(op), path, err).Message();
}

// Returns an empty string when the file is in order, otherwise the reason. Any group or other bit
// is enough to fail: mode 0644 leaves 044 under the mask. A failed stat is reported as a reason
// too, not as an error of the command.
std::string ConfigPermissionProblem(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return OsText("stat", path, errno);
  if (!S_ISREG(st.st_mode) || (st.st_mode & 077) != 0) {
    return "config file must be regular and inaccessible to group/other users";
  }
  return "";
}

// Opening for reading is itself the test of read permission, and fstat then looks at the object
// that was opened. Only the directory itself is tried, not the entries below it. An empty string
// means no problem.
std::string SourceProblem(const std::string& path) {
  base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return OsText("open", path, errno);
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return OsText("stat", path, errno);
  if (!S_ISDIR(st.st_mode)) return "source path is not a directory";
  return "";
}

// The report in force when the target itself is invalid.
layoutguard::Report UnknownReport() {
  layoutguard::Report r;
  r.layout_status = layoutguard::kStatusUnknown;
  r.relation = layoutguard::kRelationUnknown;
  r.verification = layoutguard::kScopeTransportBounded;
  r.read_allowed = true;
  r.write_allowed = false;
  return r;
}

}  // namespace

// Works in two phases. Bad flags, an unreadable configuration, an unknown source or a missing or
// contradictory repository choice return an error, because there is then no clear repository to
// report on. Problems with permissions, source, target, layout, identity and integrity become
// entries in the check list, and the command still succeeds with "ok" set to false.
base::Result<CommandResult> ExecuteDoctor(const base::Context& ctx,
                                          std::span<const std::string> words,
                                          std::ostream&) {
  FlagParser p("doctor");
  CommonFlags common;
  AddCommonFlags(p, &common);
  std::string source;
  bool deep = false;
  p.BindString(&source, "source");
  p.BindBool(&deep, "deep");
  if (base::Error err = p.Parse(words)) return base::Fail(err);
  if (!p.Args().empty()) {
    return base::Fail(UsageError("unexpected arguments: [" +
                                 base::Join(p.Args(), " ") + "]"));
  }
  auto dir = uc::ResolveDir(common.config_dir);
  // A failure to resolve the directory is carried into the same result as a failure to load, so
  // one branch below reports both as invalid_config.
  base::Result<uc::Config> cfg =
      dir ? uc::Load(*dir) : base::Result<uc::Config>(base::Fail(dir.error()));
  if (!cfg) {
    return base::Fail(InvalidConfigError(
        "load config: " + cfg.error().Message(), cfg.error()));
  }
  std::vector<DoctorCheck> checks;
  // The empty string means success here and for the source check below.
  if (std::string why = ConfigPermissionProblem(uc::Path(*dir)); why.empty()) {
    checks.push_back(Passed("config-permissions",
                            "configuration file permissions are secure"));
  } else {
    checks.push_back(Failed("config-permissions",
                            "configuration file permissions are unsafe", why));
  }

  // Keeps the name as typed, because the source profile may fill in repository_name below and the
  // later ownership test must tell the two cases apart.
  const std::string given_repository = common.repository_name;
  const uc::Source* named_source = nullptr;
  if (!source.empty()) {
    auto it = cfg->sources->find(source);
    if (it == cfg->sources->end()) {
      return base::Fail(NotFoundError("source profile " + base::Quote(source) +
                                      " not found"));
    }
    // Points into the map held by cfg, so that map must stay unchanged while named_source is in
    // use.
    named_source = &it->second;
    // An explicit --repository wins over the profile's repository; whether the two agree is tested
    // further down.
    if (common.repository_name.empty()) {
      common.repository_name = named_source->repository;
      common.repository_supplied = !common.repository_name.empty();
    }
  }
  // A bare --target is enough to pass this test, although the message names only the other two
  // options.
  if (common.repository_name.empty() && common.target.empty()) {
    return base::Fail(UsageError("--repository or --source is required"));
  }
  // Must follow the step that takes the repository name from the source, so that --source alone is
  // resolved in the same way as --repository.
  if (base::Error err = ResolveCommonRepository(common)) {
    return base::Fail(err);
  }
  if (named_source != nullptr) {
    // With --repository a and a source that belongs to b, the command stops here with
    // invalid_config. Without --repository the typed name is empty and the test is skipped.
    if (!given_repository.empty() &&
        given_repository != named_source->repository) {
      return base::Fail(InvalidConfigError(
          "source " + base::Quote(source) + " belongs to repository " +
          base::Quote(named_source->repository) + ", not " +
          base::Quote(given_repository)));
    }
    if (std::string why = SourceProblem(named_source->path); why.empty()) {
      checks.push_back(
          Passed("source-readable", "source directory is readable"));
    } else {
      checks.push_back(
          Failed("source-readable", "source directory is unavailable", why));
    }
  }

  // A failed target does not end the run. The layout and identity steps each test it again and
  // record a failed check, so their ids stay in the list: four checks without --source and --deep,
  // six with both when the deep step runs.
  auto target = TargetFromCommon(common);
  if (target) {
    checks.push_back(
        Passed("credentials-and-target",
               "target syntax and credential providers are valid"));
  } else {
    checks.push_back(Failed("credentials-and-target",
                            "target or credential provider is invalid",
                            target.error().Message()));
  }

  // Gives the layout fields of the result a value even when no inspection takes place.
  layoutguard::Report report = UnknownReport();
  const char* kLayoutPhrase =
      "repository layout is unsafe or could not be inspected";
  if (!target) {
    checks.push_back(
        Failed("repository-layout", kLayoutPhrase, "target validation failed"));
  } else {
    LayoutResult layout = InspectCommonLayout(common, *target);
    // Taken before the error is looked at, so the result shows what the inspection returned even
    // when the check fails.
    report = layout.report;
    if (layout.err) {
      checks.push_back(
          Failed("repository-layout", kLayoutPhrase, layout.err.Message()));
    } else if (report.layout_status == layoutguard::kStatusUnsafe) {
      checks.push_back(Failed("repository-layout", kLayoutPhrase,
                              layoutguard::Blocked(report).Message()));
    } else {
      checks.push_back(
          Passed("repository-layout", "repository layout permits writes"));
    }
  }

  // Set only when the identity was read and does not contradict the expected one; the deep check
  // depends on it.
  bool identity_ok = false;
  if (!target) {
    checks.push_back(Failed("repository-identity",
                            "repository identity was not checked",
                            "target validation failed"));
  } else {
    const char* kPhrase = "repository is unavailable or identity changed";
    auto store = OpenRepositoryStore(ctx, *target);
    if (!store) {
      checks.push_back(
          Failed("repository-identity", kPhrase, store.error().Message()));
    } else {
      auto id = application::ReadRepositoryIdentity(ctx, store->get());
      // Closed before the result is examined, so the store is released whether or not the identity
      // could be read.
      CloseRepositoryStore(*store);
      if (!id) {
        checks.push_back(
            Failed("repository-identity", kPhrase, id.error().Message()));
      } else if (!common.expected_repo_id.empty() &&
                 common.expected_repo_id != id->repo_id) {
        // Reached only when an expected id is known. With none configured, any identity that can
        // be read passes.
        checks.push_back(
            Failed("repository-identity", kPhrase,
                   "repository identity does not match configured profile"));
      } else {
        identity_ok = true;
        checks.push_back(
            Passed("repository-identity",
                   "repository is reachable and identity matches"));
      }
    }
  }

  // A preflight-only context skips the integrity step and adds no entry for it, while the "deep"
  // field of the result still repeats the flag.
  if (deep && !PreflightOnly(ctx)) {
    const char* kPhrase = "repository integrity check failed";
    if (!identity_ok) {
      // A requested integrity check that cannot run is listed as failed rather than left out,
      // which also keeps "ok" false.
      checks.push_back(
          Failed("repository-integrity", kPhrase,
                 "repository is not ready for an integrity check"));
    } else {
      // Opens the repository anew from the common flags; the store used for the identity check is
      // already closed.
      auto opened = OpenRuntimeForCommon(ctx, "reduvoduvi-cli-doctor", common);
      if (opened.error) {
        checks.push_back(
            Failed("repository-integrity", kPhrase, opened.error.Message()));
      } else {
        auto result = opened.runtime->Check(ctx);
        // Closing comes before the verdict, so every outcome releases the runtime, and a close
        // error does not alter the check.
        base::IgnoreError(opened.runtime->Close());
        if (!result) {
          checks.push_back(Failed("repository-integrity", kPhrase,
                                  result.error().Message()));
        } else if (!result->OK()) {
          // The check itself ran to its end but reported findings, unlike the branch above, where
          // the call failed.
          checks.push_back(Failed("repository-integrity", kPhrase,
                                  "integrity findings were reported"));
        } else {
          checks.push_back(Passed("repository-integrity",
                                  "repository integrity check passed"));
        }
      }
    }
  }

  // Computed while the list is being written, so the callback must have run before the result map
  // below reads it. One failed check makes it false for good.
  bool ok = true;
  auto list = base::MarshalJsonWith([&](base::JsonWriter& w) {
    w.BeginArray();
    for (const DoctorCheck& c : checks) {
      ok = ok && c.passed;
      w.BeginObject();
      w.Field("id", c.id);
      w.Field("status", c.passed ? "passed" : "failed");
      w.Field("message", c.message);
      w.EndObject();
    }
    w.EndArray();
  });
  if (!list) return base::Fail(list.error());
  // The values are raw JSON text, not plain strings: text goes through JsonText, booleans are
  // spelled out and the check list is already encoded. A plain string put in directly would break
  // the output.
  std::map<std::string, std::string> m = {
      {"ok", ok ? "true" : "false"},
      {"repository", JsonText(common.repository_name)},
      {"source", JsonText(source)},
      {"deep", deep ? "true" : "false"},
      {"checks", *list},
      {"layoutStatus", JsonText(report.layout_status)},
      {"relation", JsonText(report.relation)},
      {"verificationScope", JsonText(report.verification)},
      {"readAllowed", report.read_allowed ? "true" : "false"},
      {"writeAllowed", report.write_allowed ? "true" : "false"},
  };
  // The key is present only when there are conflicts; consumers must not expect an empty array.
  if (!report.conflicts.empty()) {
    auto conflicts = base::MarshalJsonWith([&](base::JsonWriter& w) {
      w.BeginArray();
      for (const auto& c : report.conflicts) {
        w.BeginObject();
        w.Field("path", c.path);
        w.Field("repositoryID", c.repository_id);
        w.Field("relation", c.relation);
        w.EndObject();
      }
      w.EndArray();
    });
    if (!conflicts) return base::Fail(conflicts.error());
    m["layoutConflicts"] = *conflicts;
  }
  if (report.layout_status == layoutguard::kStatusUnsafe) {
    // Already encoded JSON, so quotes inside it need escaping by hand. It appears only for an
    // unsafe layout, not for an unknown one.
    m["remediation"] =
        "{\"action\":\"move-repository\",\"automatic\":false,\"message\":"
        "\"move one repository outside the other, then rerun repo layout "
        "inspect and doctor --deep\"}";
  }
  return CommandResult::Object(m);
}

}  // namespace reduvoduvi::cli
