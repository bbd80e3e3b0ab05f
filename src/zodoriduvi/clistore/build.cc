// Index builds: one generation of one library under its writer lock and a
// build slot, recorded in the library's job file.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <limits>
#include <string>
#include <thread>

#include "base/context.h"
#include "base/fileinfo.h"
#include "base/files.h"
#include "base/json_reader.h"
#include "base/json_writer.h"
#include "base/oserror.h"
#include "base/paths.h"
#include "base/strconv.h"
#include "zodoriduvi/clistore/engine_names.h"
#include "zodoriduvi/clistore/store.h"
#include "zodoriduvi/indexer/fs_source.h"

namespace zodoriduvi::clistore {

namespace {

// Stands in when the caller leaves memory_budget_entries at zero.
constexpr int64_t kDefaultBudgetEntries = 4096;

// Both errors are attached as causes, so a caller can test for the conflict or for what led to it.
base::Error ConflictWrapping(const base::Error& cause) {
  return base::WithCauses(
      kErrLibraryConflict.Message() + ": " + cause.Message(),
      {kErrLibraryConflict, cause});
}

// The expected policy id for `library_id`: the text itself, or the one
// member of a JSON object from library id to policy id.
base::Result<std::string> ExpectedPolicyID(const std::string& expected,
                                           const std::string& library_id) {
  // Plain text, the empty string included, is returned unchanged; Build takes an empty result as
  // no expectation.
  if (expected.empty() || expected[0] != '{') return expected;
  std::map<std::string, std::string> ids;
  if (base::Error err = base::DecodeJson(expected, &ids)) {
    return base::Fail(kErrLibraryConflict);
  }
  auto it = ids.find(library_id);
  // For library "a", {"a":"p1"} gives "p1", while {"a":"p1","b":"p2"} is a conflict. An empty
  // policy id is refused too, since it would otherwise pass for no expectation.
  if (ids.size() != 1 || it == ids.end() || it->second.empty()) {
    return base::Fail(kErrLibraryConflict);
  }
  return it->second;
}

}  // namespace

void WriteJson(base::JsonWriter& w, const BuildResult& r) {
  w.BeginObject();
  w.Field("coverage", r.coverage);
  w.Field("library", r.library);
  w.Field("generation", r.generation);
  w.Field("publicationCommitted", r.publication_committed);
  w.Field("stats", r.stats);
  w.Field("coldDir", r.cold_dir);
  w.Field("hotDir", r.hot_dir);
  w.Field("startedAt", r.started_at);
  w.Field("finishedAt", r.finished_at);
  w.EndObject();
}

// Looks the library up again by id and compares the whole record, so a caller holding an outdated
// copy gets a conflict.
base::Error Store::CheckRecord(const base::Context& ctx,
                               const Library& library) const {
  base::Result<std::vector<Library>> found = Resolve(ctx, {library.id});
  if (!found) return found.error();
  if (!((*found)[0] == library)) return kErrLibraryConflict;
  return {};
}

// Expectations left unset are skipped. A root identity is checked twice, against the record and
// then against the directory itself. With generation 7 expected and 8 found, the answer is a
// conflict.
base::Error Store::CheckExpectations(const base::Context& ctx,
                                     const Library& library,
                                     const Expectations& expectations) const {
  if (base::Error err = CheckRecord(ctx, library)) return err;
  if (!expectations.root_identity.empty()) {
    if (expectations.root_identity != library.root_identity) {
      return kErrRootIdentityChanged;
    }
    if (base::Error err = ValidateRoot(library.path, library.root_identity)) {
      return err;
    }
  }
  if (expectations.generation) {
    base::Result<Descriptor> d = Inspect(ctx, library);
    if (!d) return d.error();
    if (d->generation != *expectations.generation) return kErrLibraryConflict;
  }
  return {};
}

// Works in two phases. Until the job record is started, a failure returns at once and leaves the
// result blank. After that, errors are collected in rebuild_err instead, so that the result is
// filled in and a final job record is attempted whether the build succeeded or not.
base::Error Store::Build(const base::Context& ctx, const Library& library,
                         const BuildOptions& options,
                         BuildResult* result) const {
  *result = BuildResult{};
  if (ctx.Done()) return ctx.Err();
  // A managed store does not accept a build that names no source or factory, or that brings no
  // validator.
  if (managed_ && ((options.source == nullptr && !options.source_factory) ||
                   !options.validate_source)) {
    return base::WithCause(kErrLibraryConflict.Message() +
                               ": scoped build requires source and validator",
                           kErrLibraryConflict);
  }
  if (options.validate_source) {
    // A first check before waiting for the lock; commit_check repeats it just before publication.
    if (base::Error err = options.validate_source()) return err;
  }
  base::Result<BuildLock> build_lock =
      AcquireBuild(ctx, library.id, options.lock_options);
  if (!build_lock) return build_lock.error();
  base::ScopeExit release([&] { base::IgnoreError(build_lock->Close()); });
  // The record may have changed while this call waited for the lock, so it is compared only once
  // the lock is held.
  if (base::Error err = CheckRecord(ctx, library)) return err;
  if (base::Error err = CheckExpectations(ctx, library, options.expectations)) {
    return err;
  }

  base::Result<searchpolicy::Policy> policy = CurrentPolicy(ctx, library);
  if (!policy) return policy.error();
  // Per-build overrides start from the library's current policy. When both are given, no_ignore is
  // applied last and wins, leaving the policy disabled.
  if (options.ignore_file || options.no_ignore) {
    searchpolicy::Config config = policy->config();
    config.version = 1;
    if (options.ignore_file) {
      config.require_file = true;
      config.enabled = true;
      config.ignore_file = *options.ignore_file;
    }
    if (options.no_ignore) config.enabled = false;
    policy = searchpolicy::Load(library.path, policy->stores(), config);
    if (!policy) return policy.error();
  }
  base::Result<std::string> expected =
      ExpectedPolicyID(options.expected_policy, library.id);
  if (!expected) return expected.error();
  // The comparison uses the policy after the overrides, so the caller must expect the id that
  // results from the options it passes.
  if (!expected->empty() && *expected != policy->id()) {
    return kErrLibraryConflict;
  }

  // Held open for the whole build: the root cannot be unmounted under it.
  int root_fd =
      ::open(library.path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (root_fd < 0) return base::NewPathError("open", library.path, errno);
  base::ScopeExit close_root([root_fd] { ::close(root_fd); });
  // Checked after the open, so the identity is confirmed while the descriptor already holds the
  // root.
  if (base::Error err = ValidateRoot(library.path, library.root_identity)) {
    return err;
  }
  base::Result<multilib::LibraryManifestEntry> entry = Entry(library);
  // A missing manifest entry is accepted, as for a library not built before; other read failures
  // count as a corrupt index.
  if (!entry && !base::IsNotExist(entry.error())) {
    return base::WithCauses(
        kErrIndexCorrupt.Message() + ": " + entry.error().Message(),
        {kErrIndexCorrupt, entry.error()});
  }

  // Numbering follows the directories on disk, so a number once used is
  // never reused, and stale staging directories go first.
  const std::string generations = GenerationsDir(library);
  // With generations 3 and 5 on disk the next is 6; with no directories, or no generations
  // directory at all, it is 1.
  uint64_t max_generation = 0;
  base::Result<std::vector<base::DirEntry>> listed = base::ReadDir(generations);
  if (!listed && !base::IsNotExist(listed.error())) return listed.error();
  if (listed) {
    for (const base::DirEntry& e : *listed) {
      if (IsStagingName(e.name)) {
        if (base::Error err = RemoveTree(generations + "/" + e.name)) {
          return err;
        }
        continue;
      }
      if (std::optional<uint64_t> n = GenerationNumber(e.name)) {
        max_generation = std::max(max_generation, *n);
      }
    }
  }
  // Adding one to the largest value would wrap to 0, which further down means that nothing was
  // published.
  if (max_generation == std::numeric_limits<uint64_t>::max()) {
    return base::WithCause(kErrIndexCorrupt.Message() + ": generation overflow",
                           kErrIndexCorrupt);
  }
  const uint64_t generation = max_generation + 1;

  Job job;
  job.library_id = library.id;
  job.generation = generation;
  job.state = "running";
  job.pid = ::getpid();
  job.started_at = base::Time::NowUTC();
  // The running record is written beside the build: its two syncs need
  // nothing of the walk. It is durable before the generation is published
  // (the staging hook waits for it, and fails the build with its error),
  // and it is joined before the final record replaces it.
  base::Error job_start_err;
  // The thread gets its own copy of the job, so the later edits to job do not race with it. It
  // writes job_start_err, which must not be read before the join.
  std::thread job_writer([this, &job_start_err, &library, started = job] {
    job_start_err = AtomicJSON(JobPath(library.id), started, *env_);
  });
  // Destroying a joinable std::thread terminates the program, so this covers leaving the scope by
  // an exception. It is declared after the thread and therefore runs first.
  base::ScopeExit join_job_writer([&] {
    if (job_writer.joinable()) job_writer.join();
  });
  // Can be called repeatedly: the first call joins, and later ones return the same stored error.
  auto job_started = [&]() -> base::Error {
    if (job_writer.joinable()) job_writer.join();
    return job_start_err;
  };

  std::unique_ptr<walker::DirectorySource> owned;
  walker::DirectorySource* source = options.source;
  base::Error rebuild_err;
  // The factory takes precedence over options.source and receives the settled policy, overrides
  // included. `owned` keeps the new source alive until the build ends.
  if (options.source_factory) {
    base::Result<std::unique_ptr<walker::DirectorySource>> made =
        options.source_factory(*policy);
    if (made) {
      owned = std::move(*made);
      source = owned.get();
    } else {
      rebuild_err = made.error();
    }
  }
  // Falls back to walking the library's directory when no source has been supplied.
  if (!rebuild_err && source == nullptr) {
    indexer::FilesystemSourceOptions fs;
    fs.temp_dir = library.engine_root;
    fs.exclude_internal = true;
    if (policy->HasEntryFilters()) {
      // The filter borrows the policy, which is declared before `owned` and so outlives the source
      // that calls it.
      searchpolicy::Policy* p = &*policy;
      fs.exclude_entry = [p](const std::string& path, bool is_dir) {
        return p->Exclude(path, is_dir);
      };
    }
    base::Result<std::unique_ptr<walker::FsSource>> made =
        indexer::NewFilesystemSource(library.path, std::move(fs));
    if (made) {
      owned = std::move(*made);
      source = owned.get();
    } else {
      rebuild_err = made.error();
    }
  }

  indexer::RebuildResult rebuilt;
  if (!rebuild_err && source != nullptr) {
    indexer::RebuildOptions ro;
    ro.root = library.engine_root;
    ro.source_root = library.path;
    ro.source = source;
    ro.library_id = library.id;
    ro.scope = library.id;
    ro.display_name = library.name;
    ro.generation = generation;
    ro.memory_budget_entries = options.memory_budget_entries == 0
                                   ? kDefaultBudgetEntries
                                   : options.memory_budget_entries;
    const searchpolicy::Policy* settled = &*policy;
    ro.env = env_;
    base::Env* env = env_;
    // Runs on the staging directory: it waits for the running record, then stores the policy
    // there, so a published generation carries the policy it was built with.
    ro.staging_hook = [&, settled, env](const std::string& staging) {
      if (base::Error err = job_started()) return err;
      // The rebuild syncs the whole staging tree before it publishes it:
      // the file and its rename need no sync of their own.
      base::Result<std::string> data = base::MarshalJson(*settled);
      if (!data) return data.error();
      data->push_back('\n');
      return StagedWrite(staging + "/cli-search-policy.json", *data, *env);
    };
    // The walk can take long, so the root, the policy and the caller's source are validated again
    // before the commit. A policy that no longer validates is reported as a conflict with its
    // cause.
    ro.commit_check = [&]() -> base::Error {
      if (base::Error err = ValidateRoot(library.path, library.root_identity)) {
        return err;
      }
      if (base::Error err = settled->Validate()) return ConflictWrapping(err);
      if (options.validate_source) return options.validate_source();
      return {};
    };
    rebuild_err = indexer::RebuildV2(ctx, ro, &rebuilt);
  }
  // A running record that failed to be written failed the staging hook
  // too, when the build came that far.
  if (base::Error start_err = job_started(); !rebuild_err) {
    // The condition above joins the writer in either case; its error is taken over only when the
    // rebuild reported none, so the earlier failure is kept.
    rebuild_err = std::move(start_err);
  }

  result->finished_at = base::Time::NowUTC();
  result->coverage = policy->coverage();
  result->library = library;
  result->generation = generation;
  // Generations start at 1, so a nonzero number marks a publication. The flag does not depend on
  // rebuild_err, so an error can be returned alongside a committed generation.
  result->publication_committed = rebuilt.generation != 0;
  result->stats = rebuilt.stats;
  result->cold_dir = rebuilt.plan.cold_dir;
  result->hot_dir = rebuilt.plan.hot_dir;
  result->started_at = job.started_at;

  job.finished_at = result->finished_at;
  job.publication_committed = result->publication_committed;
  if (!rebuild_err) {
    job.state = "succeeded";
  } else {
    // A passed deadline is recorded as "canceled" as well, not as "failed".
    job.state = base::Is(rebuild_err, base::kErrCanceled) ||
                        base::Is(rebuild_err, base::kErrDeadlineExceeded)
                    ? "canceled"
                    : "failed";
    job.error = rebuild_err.Message();
  }
  // Replaces the running record at the same path. If this write fails, its error is returned even
  // when the generation was published, so callers should read publication_committed to tell the
  // two apart.
  base::Error job_err = AtomicJSON(JobPath(library.id), job, *env_);
  return base::Join({rebuild_err, job_err});
}

}  // namespace zodoriduvi::clistore
