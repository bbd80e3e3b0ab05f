/*
 * Plans, builds and publishes one numbered generation. PlanRebuild settles what can be refused
 * from the options and the existing manifest before a directory is made. Its paths and merged
 * entry list then drive RebuildV2, which fills a hidden sibling directory, syncs it, renames it
 * and commits. Cleanup hangs on scope guards, so an early return undoes what exists at that point,
 * until the commit ends that duty. Directory syncs and the commit consult ProcessHooks(), which is
 * shared by the whole process, while making, renaming and removing directories goes through the
 * rebuild's Env.
 */
#include "zodoriduvi/indexer/rebuild.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/crypto.h"
#include "base/fileinfo.h"
#include "base/files.h"
#include "base/json_reader.h"
#include "base/json_writer.h"
#include "base/oserror.h"
#include "base/paths.h"
#include "base/strings.h"
#include "walker/fs_source.h"
#include "zodoriduvi/coldv2file/generation.h"
#include "zodoriduvi/hotv2/hotv2.h"
#include "zodoriduvi/indexer/fs_source.h"

namespace zodoriduvi::indexer {

void WriteJson(base::JsonWriter& w, const GenerationStats& s) {
  w.BeginObject();
  w.Field("totalItems", s.total_items);
  w.Field("totalFiles", s.total_files);
  w.Field("totalDirs", s.total_dirs);
  w.Field("totalSize", s.total_size);
  // With status "ready" and no error, five keys are written and "spaceError" is not among them.
  w.FieldOmitEmpty("spaceStatus", s.space_status);
  w.FieldOmitEmpty("spaceError", s.space_error);
  w.EndObject();
}

// The key names must match WriteJson's letter for letter. A key left out there keeps the empty
// string the struct started with, so a write followed by a read gives an equal value.
void ReadJson(base::JsonFields& f, GenerationStats& s) {
  f.Field("totalItems", &s.total_items);
  f.Field("totalFiles", &s.total_files);
  f.Field("totalDirs", &s.total_dirs);
  f.Field("totalSize", &s.total_size);
  f.Field("spaceStatus", &s.space_status);
  f.Field("spaceError", &s.space_error);
}

base::Error WriteGenerationStats(const std::string& dir,
                                 const GenerationStats& stats, base::Env& env) {
  base::Result<std::string> data =
      base::MarshalJson(stats, base::kJsonIndented);
  if (!data) return data.error();
  data->push_back('\n');
  base::Result<std::unique_ptr<base::WritableFile>> f =
      env.NewWritableFile(base::PathJoin({dir, kGenerationStatsFile}), 0644);
  if (!f) return f.error();
  if (base::Error err = (*f)->Append(*data)) return err;
  // Close's error is returned too, as a failed write can first show there. Nothing is synced here;
  // SyncGenerationTree flushes the file with the rest of the staging tree.
  return (*f)->Close();
}

base::Result<GenerationStats> ReadGenerationStats(const std::string& dir) {
  base::Result<std::string> data =
      base::ReadFile(base::PathJoin({dir, kGenerationStatsFile}));
  if (!data) return base::Fail(data.error());
  GenerationStats stats;
  if (base::Error err = base::DecodeJson(*data, &stats)) return base::Fail(err);
  return stats;
}

namespace {

// The hook is looked up on each call and takes over directory syncs alone; file syncs stay with
// `env` even when a hook is set.
base::Error SyncDirectory(base::Env& env, const std::string& dir) {
  const Hooks& hooks = ProcessHooks();
  return hooks.sync_directory ? hooks.sync_directory(dir) : env.SyncDir(dir);
}

// Removes a tree through `env`: after a simulated crash every step fails,
// so nothing is cleaned up, as after a real one.
base::Error RemoveTreeEnv(base::Env& env, const std::string& path) {
  base::Result<std::vector<base::DirEntry>> entries = env.ListDir(path);
  if (!entries) {
    // A missing tree counts as removed. The staging guard ends here after a successful rebuild,
    // because the rename has taken its directory away.
    if (base::IsNotExist(entries.error())) return {};
    return entries.error();
  }
  for (const base::DirEntry& e : *entries) {
    const std::string child = path + "/" + e.name;
    // Children go before their parent, since a directory that still has entries cannot be removed.
    // The first failure stops the removal and leaves the rest in place.
    base::Error err = base::FileModeIsDir(e.type) ? RemoveTreeEnv(env, child)
                                                  : env.Remove(child);
    if (err) return err;
  }
  return env.RemoveDir(path);
}

// Creates the staging directory "." + n + ".staging-<random>" (0700).
base::Result<std::string> MakeStaging(base::Env& env, const std::string& dir,
                                      Generation n) {
  // Mkdir itself is the test for a free name, so two callers cannot get the same directory. Only a
  // name collision is retried, with a new random number and at most 100 times; another error ends
  // the loop at once.
  for (int i = 0; i < 100; ++i) {
    std::string path = dir + "/." + std::to_string(n) + ".staging-" +
                       std::to_string(base::RandomUint32());
    // The rename keeps this mode, so the published generation directory is 0700 as well.
    base::Error err = env.Mkdir(path, 0700);
    if (!err) return path;
    if (!base::IsExist(err)) return base::Fail(err);
  }
  return base::Fail(base::NewPathError("mkdir", dir, base::kErrExist));
}

// One step of the staging tree's sync, in visit order.
struct SyncStep {
  std::string path;
  bool dir = false;
  base::Error list_err;  // a directory that could not be listed
  // Written by one thread only: the worker that claimed the file, or the calling thread for a
  // directory. It is read for the result after the workers are joined.
  base::Error err;
};

// The staging directory first, then each directory's entries in byte order
// of their names, depth first. False once a listing failed (nothing after
// it is visited).
bool ListSyncSteps(base::Env& env, const std::string& dir,
                   std::vector<SyncStep>* steps) {
  steps->push_back({dir, true, {}});
  const size_t self = steps->size() - 1;
  base::Result<std::vector<base::DirEntry>> entries = env.ListDir(dir);
  if (!entries) {
    (*steps)[self].list_err = entries.error();
    return false;
  }
  for (const base::DirEntry& e : *entries) {
    std::string p = dir + "/" + e.name;
    if (base::FileModeIsDir(e.type)) {
      // A false result climbs through all levels, so the directory that could not be listed is the
      // last step in the list.
      if (!ListSyncSteps(env, p, steps)) return false;
    } else {
      steps->push_back({std::move(p), false, {}});
    }
  }
  return true;
}

// Syncs the staging tree in the order above. The directories are synced
// here, in that order; the files, whose syncs each wait for the device
// (however little they have to write), are synced side by side on a few
// threads. The first failure in visit order is the one reported, and no
// directory after a failed one is synced.
base::Error SyncGenerationTree(base::Env& env, const std::string& dir) {
  std::vector<SyncStep> steps;
  // The bool is not needed here: a failed listing sits in the last step's list_err and is picked
  // up by the directory loop. Files listed before it are still synced.
  ListSyncSteps(env, dir, &steps);
  std::vector<size_t> files;
  for (size_t i = 0; i < steps.size(); ++i) {
    if (!steps[i].dir) files.push_back(i);
  }
  // Each fetch-and-increment hands one position to one worker, so no two threads write the same
  // step, and `steps` is not resized once they run. Workers stop on a position past the end: ten
  // files and eight workers leave the counter at 18.
  std::atomic<size_t> next{0};
  auto sync_files = [&] {
    for (size_t k = next++; k < files.size(); k = next++) {
      SyncStep& st = steps[files[k]];
      st.err = env.SyncFile(st.path);
    }
  };
  std::vector<std::thread> threads;
  // Three files get three threads, twenty get eight, and a tree without files gets none.
  const size_t n = std::min<size_t>(files.size(), 8);
  threads.reserve(n);
  for (size_t i = 0; i < n; ++i) threads.emplace_back(sync_files);
  for (SyncStep& st : steps) {
    if (!st.dir) continue;
    st.err = SyncDirectory(env, st.path);
    // The directory's own sync failure wins over its listing failure; either one ends the loop.
    if (!st.err) st.err = std::move(st.list_err);
    if (st.err) break;
  }
  // The workers use this function's locals by reference and write the err fields, so they must be
  // finished before the scan below and before any return.
  for (std::thread& t : threads) t.join();
  // The scan goes by position, not by time of completion: if the file at step 2 and the directory
  // at step 5 both fail, step 2's error is returned, whichever came first.
  for (SyncStep& st : steps) {
    if (st.err) return std::move(st.err);
  }
  return {};
}

// The paths of the new generation together with the full manifest content to commit: `entries`
// holds all libraries, not just the rebuilt one. Version 2 applies when there is no manifest yet;
// otherwise the existing number is kept.
struct Planned {
  RebuildPlan plan;
  int64_t version = 2;
  std::vector<multilib::LibraryManifestEntry> entries;
};

// Reads the current manifest but writes nothing, so a refusal here leaves the disk as it was. The
// required options are checked in a fixed order and the first missing one is reported.
base::Result<Planned> PlanRebuild(const RebuildOptions& o) {
  if (base::TrimSpace(o.root).empty()) {
    return base::Fail(base::NewError("indexer root is required",
                                     base::Category::kInvalidArgument));
  }
  if (o.source == nullptr && base::TrimSpace(o.source_root).empty()) {
    return base::Fail(base::NewError("indexer source is required",
                                     base::Category::kInvalidArgument));
  }
  if (base::TrimSpace(o.library_id).empty()) {
    return base::Fail(base::NewError("indexer library id is required",
                                     base::Category::kInvalidArgument));
  }
  if (o.generation == 0) {
    return base::Fail(base::NewError("indexer generation is required",
                                     base::Category::kInvalidArgument));
  }
  Planned p;
  p.plan.root = base::PathClean(o.root);
  p.plan.manifest_path =
      base::PathJoin({p.plan.root, multilib::kManifestFileName});
  // Root /r, library lib1 and generation 4 give /r/libraries/lib1/generations/4.
  p.plan.generation_dir =
      base::PathJoin({p.plan.root, "libraries", o.library_id, "generations",
                      std::to_string(o.generation)});
  p.plan.cold_dir = base::PathJoin({p.plan.generation_dir, "cold.v2.file"});
  p.plan.hot_dir = base::PathJoin({p.plan.generation_dir, "hot.v2.leveldb"});

  multilib::LibraryManifestEntry entry;
  entry.library_id = o.library_id;
  entry.generation = o.generation;
  // The entry names the final directories although the files are built under the staging name, so
  // it holds only once the rename is done.
  entry.cold_dir = p.plan.cold_dir;
  entry.hot_dir = p.plan.hot_dir;
  entry.cold_format = std::string(multilib::kColdFormatV2File);
  entry.hot_format = std::string(multilib::kHotFormatV2);
  entry.scope = o.scope.empty() ? o.library_id : o.scope;
  entry.display_name = o.display_name;
  entry.root_path = !o.root_path.empty()     ? o.root_path
                    : !o.source_root.empty() ? base::PathClean(o.source_root)
                                             : "";

  base::Result<multilib::Manifest> current =
      multilib::ReadManifest(p.plan.manifest_path);
  // Only a missing manifest means a fresh start. Any other read error must stop the rebuild,
  // because committing without the old entries would drop the other libraries.
  if (current) {
    p.version = current->version;
    p.entries = std::move(current->libraries);
  } else if (!base::IsNotExist(current.error())) {
    return base::Fail(current.error());
  }
  bool replaced = false;
  // Replacing in place keeps the order of the libraries; an unknown id is appended at the end.
  for (multilib::LibraryManifestEntry& e : p.entries) {
    if (e.library_id == o.library_id) {
      e = entry;
      replaced = true;
      break;
    }
  }
  if (!replaced) p.entries.push_back(entry);
  // The writer's own checks, before anything is created under R; the
  // commit itself runs them again.
  if (base::Error err = multilib::ValidateManifest(p.version, p.entries)) {
    return base::Fail(err);
  }
  // The encoded text is not used. Only its success matters here, so that an entry that cannot be
  // encoded fails before the walk.
  base::Result<std::string> encoded =
      multilib::EncodeManifest(p.version, p.entries);
  if (!encoded) return base::Fail(encoded.error());
  return p;
}

base::Error Cancelled(const base::Context& ctx) { return ctx.Err(); }

}  // namespace

// after_publish gets an empty function because RebuildV2 calls it without a test. The other two
// stay empty, which selects the environment's own steps.
Hooks DefaultHooks() {
  Hooks h;
  h.after_publish = [] {};
  return h;
}

// One object for the process, made on first use and handed out by reference without a lock, so it
// must not be changed while a rebuild runs.
Hooks& ProcessHooks() {
  static Hooks hooks = DefaultHooks();
  return hooks;
}

// Cleanup has three phases: up to the rename the staging guard removes the tree, from there to the
// commit the generation guard does, and after the commit nothing is removed.
base::Error RebuildV2(const base::Context& ctx, const RebuildOptions& o,
                      RebuildResult* result) {
  *result = RebuildResult{};
  if (base::Error err = Cancelled(ctx)) return err;
  base::Result<Planned> planned = PlanRebuild(o);
  if (!planned) return planned.error();
  const RebuildPlan& plan = planned->plan;

  // lstat does not follow links, so even a dangling symbolic link counts as a taken number.
  struct stat st;
  if (::lstat(plan.generation_dir.c_str(), &st) == 0) {
    return base::NewError(
        "generation directory already exists: " + plan.generation_dir,
        base::Category::kAlreadyExists);
  }
  // ENOENT also covers parents that do not exist yet, as with a library's first generation.
  if (errno != ENOENT) {
    return base::NewPathError("lstat", plan.generation_dir, errno);
  }

  base::Env& env = o.env != nullptr ? *o.env : *base::DefaultEnv();
  const std::string generations = base::PathDir(plan.generation_dir);
  if (base::Error err = base::MkdirAll(env, generations, 0755)) return err;
  base::Result<std::string> staging =
      MakeStaging(env, generations, o.generation);
  if (!staging) return staging.error();
  const std::string s = *staging;
  base::ScopeExit remove_staging(
      [&] { base::IgnoreError(RemoveTreeEnv(env, s)); });

  // Keeps a source made here alive until the function returns; a source passed in the options
  // stays the caller's.
  std::unique_ptr<walker::FsSource> own_source;
  walker::DirectorySource* source = o.source;
  if (source == nullptr) {
    base::Result<std::unique_ptr<walker::FsSource>> fs =
        NewFilesystemSource(o.source_root, {});
    if (!fs) return fs.error();
    own_source = std::move(*fs);
    source = own_source.get();
  }
  coldv2file::SnapshotBuildOptions build =
      coldv2file::DefaultGenerationOptions();
  build.walk.memory_budget_entries = o.memory_budget_entries;
  build.walk.preserve_paths = false;
  build.env = &env;
  build.accelerators =
      o.search ? *o.search : coldv2file::SearchBuildOptions{true, true, true};
  const std::string cold = s + "/cold.v2.file";
  // The empty hot store is made beside the cold build: its own syncs (a
  // fresh LevelDB writes and syncs two descriptors) need nothing of the
  // walk, and waiting for them after it would add them to every build.
  // Joined before anything else touches the staging directory (and before
  // a failed build removes it).
  base::Error hot_err;
  std::thread hot_maker([&] {
    base::Result<hotv2::Store> hot =
        hotv2::Open(s + "/hot.v2.leveldb", false, &env);
    hot_err = hot ? hot->Close() : hot.error();
  });
  // Guards run in reverse order, so this joins before remove_staging deletes the files. It matters
  // when the build throws, since destroying a joinable std::thread ends the process; after the
  // normal join it does nothing.
  base::ScopeExit join_hot([&] {
    if (hot_maker.joinable()) hot_maker.join();
  });
  base::Error cold_err =
      coldv2file::BuildColdGeneration(ctx, cold, *source, "", build);
  // Only after the join may hot_err be read. If both builds failed, the cold error is returned.
  hot_maker.join();
  if (cold_err) return cold_err;
  if (hot_err) return hot_err;
  GenerationStats stats;
  {
    // The counts are read back from the finished cold store, which also shows that it opens. It is
    // closed before the tree is synced and renamed.
    base::Result<std::unique_ptr<coldv2file::Snapshot>> snap =
        coldv2file::OpenSnapshot(cold);
    if (!snap) return snap.error();
    coldv2file::ManifestStats ms = (*snap)->Stats();
    stats.total_items = ms.entry_count;
    stats.total_files = ms.file_count;
    stats.total_dirs = ms.dir_count;
    stats.total_size = ms.total_size;
    if (base::Error err = (*snap)->Close()) return err;
  }
  stats.space_status = "ready";
  if (base::Error err = Cancelled(ctx)) return err;
  if (base::Error err = WriteGenerationStats(s, stats, env)) return err;
  if (o.staging_hook) {
    if (base::Error err = o.staging_hook(s)) return err;
  }
  if (base::Error err = Cancelled(ctx)) return err;
  // The contents must be flushed before the rename, or a crash could leave the final name on
  // incomplete files. The tree is listed afresh, so files added by the staging hook are included.
  if (base::Error err = SyncGenerationTree(env, s)) return err;
  if (base::Error err = env.Rename(s, plan.generation_dir)) return err;
  bool committed = false;
  // The staging path no longer exists, so this guard takes over. It reads `committed` when the
  // scope ends, not here.
  base::ScopeExit remove_generation([&] {
    if (!committed) {
      base::IgnoreError(RemoveTreeEnv(env, plan.generation_dir));
    }
  });
  Hooks& hooks = ProcessHooks();
  if (base::Error err = SyncDirectory(env, plan.generation_dir)) return err;
  // The parent holds the new name. Without this sync before the commit, a power cut could leave a
  // manifest that names a lost directory.
  if (base::Error err = SyncDirectory(env, generations)) return err;
  if (base::Error err = Cancelled(ctx)) return err;
  hooks.after_publish();
  if (base::Error err = Cancelled(ctx)) return err;
  if (o.commit_check) {
    if (base::Error err = o.commit_check()) return err;
  }
  // The last point where cancelling has an effect; once the commit starts, its outcome decides.
  if (base::Error err = Cancelled(ctx)) return err;
  multilib::CommitResult commit =
      hooks.commit_manifest
          ? hooks.commit_manifest(plan.manifest_path, planned->version,
                                  planned->entries)
          : multilib::WriteManifestCommitted(
                env, plan.manifest_path, planned->version, planned->entries);
  // An error without a commit returns here and the guard removes the generation. An error after a
  // commit must keep it, since the manifest already names it, so the result is filled and the
  // error returned at the end.
  if (commit.error && !commit.committed) return commit.error;
  committed = true;
  result->library_id = o.library_id;
  result->generation = o.generation;
  result->item_count = stats.total_items;
  result->stats = stats;
  result->plan = plan;
  return commit.error;
}

}  // namespace zodoriduvi::indexer
