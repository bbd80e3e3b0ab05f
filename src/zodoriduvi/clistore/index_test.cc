// Builds, descriptors, details, maintenance and query views of the index
// store, on real trees with real hot stores and locks held by other
// processes.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/fileinfo.h"
#include "base/files.h"
#include "base/json_reader.h"
#include "base/json_writer.h"
#include "base/oserror.h"
#include "walker/fs_source.h"
#include "zodoriduvi/clistore/query.h"
#include "zodoriduvi/clistore/store.h"
#include "zodoriduvi/clistore/testing_test.h"
#include "zodoriduvi/indexer/rebuild.h"
#include "zodoriduvi/multilib/manifest.h"

namespace zodoriduvi::clistore {
namespace {

// Drives one store through builds, reads, maintenance and removal, and checks the files left on
// disk as well as the returned values. SetUp gives each test its own temporary directory, a store
// and one registered library, lib_; most steps then start from MustBuild. The after_publish hook
// lets a test act in the middle of a build, before its result is committed. Hooks belong to the
// whole process, so they are reset before and after each test. Locks are held through FlockHolder
// where a test needs another holder.
class IndexTest : public ::testing::Test {
 protected:
  void SetUp() override {
    indexer::ProcessHooks() = indexer::DefaultHooks();
    auto t = base::TempDir::Create("", "index-*");
    ASSERT_TRUE(t);
    tmp_ = std::make_unique<base::TempDir>(std::move(*t));
    // Expected paths are compared as text, so the directory is taken in its canonical form, as the
    // store's own roots are.
    dir_ = *Canonical(tmp_->path());
    auto s = Store::Open(dir_ + "/store", true, 2);
    ASSERT_TRUE(s) << s.error().Message();
    store_ = std::make_unique<Store>(*s);
    // Registers through store_, so the store must be open first.
    lib_ = MakeLibrary("photos");
  }
  void TearDown() override {
    indexer::ProcessHooks() = indexer::DefaultHooks();
  }

  // The tree has three files and one subdirectory, and the counts in the tests rest on it: two
  // files end in .txt, one of them inside sub, and one ends in .log.
  Library MakeLibrary(const std::string& name) {
    const std::string src = dir_ + "/" + name;
    EXPECT_FALSE(base::MkdirAll(src + "/sub"));
    EXPECT_FALSE(base::WriteFile(src + "/a.txt", "aaa"));
    EXPECT_FALSE(base::WriteFile(src + "/b.log", "b"));
    EXPECT_FALSE(base::WriteFile(src + "/sub/c.txt", "cc"));
    // A base::Error is true when it holds a failure, hence EXPECT_FALSE around the file helpers,
    // while a Result such as this one is true on success.
    auto lib = store_->Register(bg_, src, "");
    EXPECT_TRUE(lib) << lib.error().Message();
    return *lib;
  }
  // A failed build is recorded as a test failure, but the result is still returned and the test
  // goes on.
  BuildResult MustBuild(const Library& lib, BuildOptions opts = {}) {
    BuildResult r;
    base::Error err = store_->Build(bg_, lib, opts, &r);
    EXPECT_FALSE(err) << err.Message();
    return r;
  }
  std::string Gens(const Library& lib) { return store_->GenerationsDir(lib); }
  // Gives the names in the byte order of ReadDir, so "10" would come before "2". A directory that
  // cannot be read gives an empty list, the same as an empty one.
  std::vector<std::string> Names(const std::string& dir) {
    std::vector<std::string> out;
    if (auto e = base::ReadDir(dir)) {
      for (auto& x : *e) out.push_back(x.name);
    }
    return out;
  }
  // Reads the file itself and not a descriptor, so the state is the stored one, without the
  // "interrupted" that Describe may put in its place.
  Job ReadJob(const Library& lib) {
    Job j;
    auto d = base::ReadFile(store_->JobPath(lib.id));
    EXPECT_TRUE(d);
    EXPECT_FALSE(base::DecodeJson(*d, &j));
    return j;
  }
  // Paths are relative to their library and keep the order of the search result.
  std::vector<std::string> SearchPaths(QueryView& view,
                                       const std::string& ext) {
    service::SearchRequest req;
    req.mode = "extension";
    req.extension = ext;
    auto r = view.service()->Search(bg_, req);
    EXPECT_TRUE(r) << r.error().Message();
    std::vector<std::string> out;
    if (r) {
      for (auto& i : r->items) out.push_back(i.path);
    }
    return out;
  }

  // Declared first and so destroyed last: the store is gone before its directory is removed.
  std::unique_ptr<base::TempDir> tmp_;
  std::string dir_;
  std::unique_ptr<Store> store_;
  Library lib_;
  base::Context bg_;
};

TEST_F(IndexTest, FirstBuildRecordsTheJobAndPublishesGeneration1) {
  std::string running;
  // The build overwrites the running record when it ends, so it has to be captured from inside the
  // build.
  indexer::ProcessHooks().after_publish = [&] {
    running = *base::ReadFile(store_->JobPath(lib_.id));
  };
  BuildResult r = MustBuild(lib_);
  // Compares the complete text: the unfinished job carries the zero time, has no "error" key and
  // ends with a line break.
  EXPECT_EQ(running, "{\"libraryId\":\"" + lib_.id +
                         "\",\"generation\":1,\"state\":\"running\",\"pid\":" +
                         std::to_string(::getpid()) + ",\"startedAt\":\"" +
                         r.started_at.FormatRFC3339Nano() +
                         "\",\"finishedAt\":\"0001-01-01T00:00:00Z\","
                         "\"publicationCommitted\":false}\n");
  EXPECT_EQ(r.generation, 1u);
  EXPECT_TRUE(r.publication_committed);
  EXPECT_EQ(r.library, lib_);
  EXPECT_EQ(r.stats.total_files, 3u);
  // Only sub is counted; the root of the library is not.
  EXPECT_EQ(r.stats.total_dirs, 1u);
  EXPECT_EQ(r.cold_dir, Gens(lib_) + "/1/cold.v2.file");
  Job job = ReadJob(lib_);
  EXPECT_EQ(job.state, "succeeded");
  EXPECT_TRUE(job.publication_committed);
  EXPECT_TRUE(job.finished_at.Equal(r.finished_at));
  EXPECT_EQ(job.error, "");

  auto d = store_->Describe(bg_, lib_);
  ASSERT_TRUE(d) << d.error().Message();
  EXPECT_EQ(d->build_state, "ready");
  EXPECT_EQ(d->generation, 1u);
  EXPECT_EQ(d->generation_dir, Gens(lib_) + "/1");
  ASSERT_TRUE(d->built_at);
  EXPECT_TRUE(d->built_at->Equal(r.finished_at));
  EXPECT_EQ(d->coverage, r.coverage);
  EXPECT_EQ(d->coverage.status, "declared");
  auto snapshot = Store::SnapshotPolicy(*d);
  ASSERT_TRUE(snapshot);
  auto current = store_->CurrentPolicy(bg_, lib_);
  ASSERT_TRUE(current);
  // Nothing in the tree changed since the build, so loading the rules again gives the identifier
  // stored in the snapshot.
  EXPECT_EQ(current->id(), snapshot->id());
  EXPECT_EQ(current->stores(), (std::vector<std::string>{
                                   store_->root(), store_->root() + ".disks"}));
}

TEST_F(IndexTest, IgnoreRulesShapeTheIndexAndItsCoverage) {
  ASSERT_FALSE(
      base::WriteFile(lib_.path + "/.vevezuzaignore", "*.log\nsub/\n"));
  ASSERT_FALSE(base::MkdirAll(lib_.path + "/.stfolder"));
  BuildResult r = MustBuild(lib_);
  // The two exclusions are b.log and the directory sub as a whole; c.txt below it is not counted
  // separately. The .stfolder directory shows up neither here nor among the items.
  EXPECT_EQ(r.coverage.exclusion_count, 2u);
  EXPECT_EQ(r.stats.total_items, 2u);  // a.txt and the ignore file
  auto view = store_->OpenQuery(bg_, {lib_}, {});
  ASSERT_TRUE(view) << view.error().Message();
  EXPECT_EQ(SearchPaths(**view, "txt"), std::vector<std::string>{"a.txt"});
  EXPECT_TRUE(SearchPaths(**view, "log").empty());
  ASSERT_FALSE((*view)->Close());

  // IgnoreFile and NoIgnore together: no rules, the path kept.
  const std::string other = dir_ + "/rules";
  // If these rules were applied, a.txt and sub/c.txt would be excluded, so an exclusion count of 0
  // shows that no_ignore wins.
  ASSERT_FALSE(base::WriteFile(other, "*.txt\n"));
  BuildOptions opts;
  opts.ignore_file = other;
  opts.no_ignore = true;
  BuildResult r2 = MustBuild(lib_, opts);
  EXPECT_EQ(r2.coverage.exclusion_count, 0u);
  auto d = store_->Inspect(bg_, lib_);
  auto snap = Store::SnapshotPolicy(*d);
  ASSERT_TRUE(snap);
  // The snapshot records both options as given: rules switched off, but the path of the rule file
  // kept for later builds.
  EXPECT_FALSE(snap->config().enabled);
  EXPECT_EQ(snap->config().ignore_file, other);
  EXPECT_EQ(snap->config().version, 1);
}

// The next number is one above the highest number found in the directory, whatever the manifest
// says.
TEST_F(IndexTest, NumberingFollowsTheDirectoriesOnDisk) {
  const std::string gens = Gens(lib_);
  ASSERT_FALSE(base::MkdirAll(gens + "/1"));
  ASSERT_FALSE(base::MkdirAll(gens + "/3"));
  ASSERT_FALSE(base::MkdirAll(gens + "/.3.staging-x/cold.v2.file"));
  // A plain file with a number for its name takes that number too. The highest here is 7, so the
  // build gets 8, while "notes" is ignored.
  ASSERT_FALSE(base::WriteFile(gens + "/7", ""));
  ASSERT_FALSE(base::MkdirAll(gens + "/notes"));
  BuildResult r = MustBuild(lib_);
  EXPECT_EQ(r.generation, 8u);
  // The old staging directory is gone after the build, but the numbered leftovers and the
  // unrelated directory stay.
  EXPECT_EQ(Names(gens),
            (std::vector<std::string>{"1", "3", "7", "8", "notes"}));

  // This is 2^64 - 1, the largest number a generation can have; adding one would wrap to 0, so the
  // build must refuse.
  ASSERT_FALSE(base::MkdirAll(gens + "/18446744073709551615"));
  BuildResult over;
  base::Error err = store_->Build(bg_, lib_, {}, &over);
  EXPECT_TRUE(base::Is(err, kErrIndexCorrupt));
  EXPECT_EQ(err.Message(), "index corrupt: generation overflow");
  EXPECT_EQ(ReadJob(lib_).generation, 8u);  // no job was started
}

TEST_F(IndexTest, ExpectationsAndExpectedPolicy) {
  struct Case {
    std::string name;
    std::function<void(BuildOptions&)> edit;
    base::Error want;  // nil: the build succeeds
  };
  // Taken before the first build. It still matches in the later cases because nothing in them
  // changes the rules.
  std::string policy_id = store_->CurrentPolicy(bg_, lib_)->id();
  // The cases share one library and run in order: the first one builds generation 1, which is the
  // current one that the second case then contradicts. An expected policy may be a bare identifier
  // or a JSON object from library id to identifier, and an object that does not name this library
  // is a conflict.
  std::vector<Case> cases = {
      {"generation 0 before any build",
       [](BuildOptions& o) { o.expectations.generation = 0; },
       {}},
      {"generation 2 when 1 is current",
       [](BuildOptions& o) { o.expectations.generation = 2; },
       kErrLibraryConflict},
      {"other root identity",
       [](BuildOptions& o) { o.expectations.root_identity = "unix:1:2"; },
       kErrRootIdentityChanged},
      {"policy object naming another library",
       [](BuildOptions& o) { o.expected_policy = "{\"other\":\"x\"}"; },
       kErrLibraryConflict},
      {"empty policy object", [](BuildOptions& o) { o.expected_policy = "{}"; },
       kErrLibraryConflict},
      {"malformed policy object",
       [](BuildOptions& o) { o.expected_policy = "{nope"; },
       kErrLibraryConflict},
      {"other policy id",
       [](BuildOptions& o) { o.expected_policy = std::string(64, 'a'); },
       kErrLibraryConflict},
      {"matching policy id",
       [&](BuildOptions& o) { o.expected_policy = policy_id; },
       {}},
      {"matching policy object",
       [&](BuildOptions& o) {
         o.expected_policy = "{\"" + lib_.id + "\":\"" + policy_id + "\"}";
       },
       {}},
      {"stale library record", [](BuildOptions&) {}, kErrLibraryConflict},
  };
  for (auto& c : cases) {
    BuildOptions o;
    c.edit(o);
    Library lib = lib_;
    // The caller's copy no longer equals the registered record, which is enough to refuse the
    // build although the id is right.
    if (c.name == "stale library record") lib.name = "renamed";
    BuildResult r;
    base::Error err = store_->Build(bg_, lib, o, &r);
    if (!c.want) {
      EXPECT_FALSE(err) << c.name << ": " << err.Message();
    } else {
      EXPECT_TRUE(base::Is(err, c.want)) << c.name << ": " << err.Message();
    }
  }
}

// A source that cancels its build as soon as the walk starts.
class CancellingSource : public walker::DirectorySource {
 public:
  CancellingSource(std::unique_ptr<walker::FsSource> inner,
                   std::function<void()> cancel)
      : inner_(std::move(inner)), cancel_(std::move(cancel)) {}
  base::Error ListDirEntries(const base::Context& ctx, std::string_view dir,
                             walker::EntryFn fn) override {
    // Cancels before passing the call on, so the inner listing starts with a context that is
    // already cancelled.
    cancel_();
    return inner_->ListDirEntries(ctx, dir, fn);
  }

 private:
  std::unique_ptr<walker::FsSource> inner_;
  std::function<void()> cancel_;
};

TEST_F(IndexTest, CancelledDuringTheWalk) {
  // Gives the cancelled build a generation 1 and a manifest that it must leave as they are.
  MustBuild(lib_);
  const std::string manifest = lib_.engine_root + "/library_manifest.json";
  const std::string before = *base::ReadFile(manifest);
  base::CancelScope scope(bg_);
  BuildOptions o;
  // The factory is called by the build, which takes over the source; scope outlives the build, so
  // the captured reference stays valid.
  o.source_factory = [&](searchpolicy::Policy&)
      -> base::Result<std::unique_ptr<walker::DirectorySource>> {
    auto fs = walker::FsSource::Open(lib_.path);
    if (!fs) return base::Fail(fs.error());
    return std::unique_ptr<walker::DirectorySource>(
        new CancellingSource(std::move(*fs), [&] { scope.Cancel(); }));
  };
  BuildResult r;
  // The build must get the scope's context. With bg_ the cancellation would not reach it.
  base::Error err = store_->Build(scope.ctx(), lib_, o, &r);
  EXPECT_TRUE(base::Is(err, base::kErrCanceled)) << err.Message();
  // Cancellation has its own state, apart from "failed", and the record is still written although
  // the context is already cancelled.
  EXPECT_EQ(ReadJob(lib_).state, "canceled");
  EXPECT_EQ(ReadJob(lib_).error, err.Message());
  EXPECT_EQ(Names(Gens(lib_)), std::vector<std::string>{"1"});
  EXPECT_EQ(*base::ReadFile(manifest), before);
  EXPECT_EQ(r.library, lib_);
  // The result still reports the number the build had taken and its times, but no cold directory,
  // since nothing was published.
  EXPECT_EQ(r.generation, 2u);
  EXPECT_FALSE(r.publication_committed);
  EXPECT_FALSE(r.started_at.IsZero());
  EXPECT_FALSE(r.finished_at.IsZero());
  EXPECT_EQ(r.cold_dir, "");
}

// Changes the library from the hook, when the new generation is in place but not yet committed.
// The build must notice, take its directory away again and leave generation 1 current.
TEST_F(IndexTest, CommitChecksGuardThePublication) {
  MustBuild(lib_);
  struct Case {
    std::string name;
    std::function<void()> change;
    base::Error want;
  } cases[] = {
      {"ignore file edited during the build",
       [&] {
         ASSERT_FALSE(base::WriteFile(lib_.path + "/.vevezuzaignore", "x\n"));
       },
       searchpolicy::kErrPolicyChanged},
      {"root replaced during the build",
       [&] {
         // Moving the root away and making a new directory keeps the path but changes the identity
         // of what it names, which a check of the path alone would miss.
         ASSERT_EQ(::rename(lib_.path.c_str(), (lib_.path + ".old").c_str()),
                   0);
         ASSERT_FALSE(base::MkdirAll(lib_.path));
       },
       kErrRootIdentityChanged},
  };
  for (auto& c : cases) {
    indexer::ProcessHooks().after_publish = c.change;
    BuildResult r;
    base::Error err = store_->Build(bg_, lib_, {}, &r);
    EXPECT_TRUE(base::Is(err, c.want)) << c.name << ": " << err.Message();
    EXPECT_FALSE(r.publication_committed) << c.name;
    // Generation 2 had already been published when the hook ran, so its absence shows that a
    // refused commit is rolled back.
    EXPECT_EQ(Names(Gens(lib_)), std::vector<std::string>{"1"}) << c.name;
    EXPECT_EQ(ReadJob(lib_).state, "failed") << c.name;
    EXPECT_EQ(store_->Inspect(bg_, lib_)->generation, 1u) << c.name;
  }
  // The policy's own re-validation is a conflict wrapping its cause.
  indexer::ProcessHooks() = indexer::DefaultHooks();
}

TEST_F(IndexTest, LocksAndScopedStores) {
  {
    // Building and reading the details both need the writer lock, so each one reports a locked
    // index while it is held elsewhere.
    testing::FlockHolder writer(store_->LibraryLockPath(lib_.id, "writer"),
                                "-x");
    ASSERT_TRUE(writer.held());
    BuildResult r;
    EXPECT_TRUE(base::Is(store_->Build(bg_, lib_, {}, &r), kErrIndexLocked));
    EXPECT_TRUE(base::Is(store_->Details(bg_, lib_).error(), kErrIndexLocked));
  }
  auto scoped = Store::OpenScoped(dir_ + "/store.disks", true, 1);
  ASSERT_TRUE(scoped);
  auto disk = scoped->Register(bg_, lib_.path, "");
  ASSERT_TRUE(disk);
  // The lock is held on purpose: a build that tried it first would report a locked index and not
  // the missing source and validator.
  testing::FlockHolder writer(scoped->LibraryLockPath(disk->id, "writer"),
                              "-x");
  ASSERT_TRUE(writer.held());
  BuildResult r;
  base::Error err = scoped->Build(bg_, *disk, {}, &r);  // before any lock
  EXPECT_EQ(err.Message(),
            "library conflict: scoped build requires source and validator");
  // Loading the policy takes no writer lock, so it works while another process holds it.
  auto policy = scoped->CurrentPolicy(bg_, *disk);
  ASSERT_TRUE(policy);
  // The scoped store lists the pair in the same order as the ordinary one, with the plain root
  // first and its own root second.
  EXPECT_EQ(policy->stores(),
            (std::vector<std::string>{store_->root(), scoped->root()}));
}

TEST_F(IndexTest, DescriptorStates) {
  auto fresh = store_->Describe(bg_, lib_);
  ASSERT_TRUE(fresh);
  // The whole text is compared, so a new field, another order or an empty list in place of null
  // breaks this test. There is no "job" or "builtAt" key yet.
  EXPECT_EQ(base::MarshalJson(*fresh).value(),
            "{\"coverage\":{\"status\":\"\",\"scope\":\"\",\"filtered\":false,"
            "\"exclusions\":null,\"exclusionCount\":0,\"exclusionsTruncated\":"
            "false},\"library\":" +
                base::MarshalJson(lib_).value() +
                ",\"generation\":0,\"coldDir\":\"\",\"hotDir\":\"\","
                "\"generationDir\":\"\",\"manifestPath\":\"" +
                lib_.engine_root +
                "/library_manifest.json\",\"stats\":{\"totalItems\":0,"
                "\"totalFiles\":0,\"totalDirs\":0,\"totalSize\":0},"
                "\"buildState\":\"not_indexed\",\"freshness\":\"unknown\","
                "\"freshnessReason\":\"no_continuous_change_tracking\","
                "\"view\":\"index\",\"writable\":true}");

  MustBuild(lib_);
  // A build that died: its job stays "running".
  Job crashed = ReadJob(lib_);
  crashed.state = "running";
  // The manifest stays at generation 1 while the job claims 2, as after a build that died before
  // its commit.
  crashed.generation = 2;
  ASSERT_FALSE(AtomicJSON(store_->JobPath(lib_.id), crashed));
  // No one holds the writer lock, so Describe can take it and concludes that the build is dead,
  // while Inspect does not try and repeats the stored state.
  EXPECT_EQ(store_->Describe(bg_, lib_)->job->state, "interrupted");
  EXPECT_EQ(store_->Inspect(bg_, lib_)->job->state, "running");
  // The copied record still says it was committed and has a finish time, but its generation 2 is
  // not the manifest's 1, so no build time is shown.
  EXPECT_FALSE(store_->Describe(bg_, lib_)->built_at);
  {
    testing::FlockHolder writer(store_->LibraryLockPath(lib_.id, "writer"),
                                "-x");
    ASSERT_TRUE(writer.held());
    // With the lock held elsewhere, the same stored record has to be taken for a live build.
    EXPECT_EQ(store_->Describe(bg_, lib_)->job->state, "running");
  }

  // A tampered policy snapshot is refused.
  auto d = store_->Inspect(bg_, lib_);
  const std::string snap = d->generation_dir + "/cli-search-policy.json";
  const std::string snap_bytes = *base::ReadFile(snap);
  std::string tampered = snap_bytes;
  // Rules added without recomputing the identifier.
  tampered.replace(tampered.find("\"contents\":\"\""), 13,
                   "\"contents\":\"*\"");
  ASSERT_FALSE(base::WriteFile(snap, tampered));
  auto refused = store_->Inspect(bg_, lib_);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(base::Is(refused.error(), kErrIndexCorrupt));
  EXPECT_EQ(refused.error().Message(),
            "index corrupt: invalid search policy snapshot");
  // The good snapshot is put back, so the next steps start from a sound index.
  ASSERT_FALSE(base::WriteFile(snap, snap_bytes));

  // No policy snapshot: coverage unknown.
  ASSERT_FALSE(base::RemoveAll(d->generation_dir + "/cli-search-policy.json"));
  d = store_->Inspect(bg_, lib_);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->coverage.status, "unknown");
  EXPECT_EQ(d->coverage.scope, "search");
  EXPECT_TRUE(d->coverage.filtered);
  EXPECT_EQ(d->coverage.exclusions, std::vector<searchpolicy::Decision>{});

  // A manifest whose root path differs by a trailing slash.
  auto m = multilib::ReadManifest(d->manifest_path);
  // The root is compared as text, so even this spelling of the same directory is refused.
  m->libraries[0].root_path += "/";
  ASSERT_FALSE(multilib::WriteManifestCommitted(d->manifest_path, m->version,
                                                m->libraries)
                   .error);
  auto corrupt = store_->Describe(bg_, lib_);
  EXPECT_TRUE(base::Is(corrupt.error(), kErrIndexCorrupt));
  BuildResult r;
  EXPECT_TRUE(base::Is(store_->Build(bg_, lib_, {}, &r), kErrIndexCorrupt));
  // Two entries refuse the build too.
  m->libraries[0].root_path = lib_.path;
  auto second = m->libraries[0];
  second.library_id = "other";
  second.scope = "other";
  ASSERT_FALSE(multilib::WriteManifestCommitted(d->manifest_path, m->version,
                                                {m->libraries[0], second})
                   .error);
  EXPECT_TRUE(base::Is(store_->Build(bg_, lib_, {}, &r), kErrIndexCorrupt));
}

TEST_F(IndexTest, CurrentPolicyFollowsTheCommittedSnapshot) {
  const std::string config = lib_.engine_root + "/search-policy-config.json";
  // Without a committed generation the config file decides, so switching the rules off here takes
  // effect.
  ASSERT_FALSE(base::WriteFile(config, "{\"version\":1,\"enabled\":false}"));
  EXPECT_FALSE(store_->CurrentPolicy(bg_, lib_)->config().enabled);
  // The first value is complete and valid; only the text after it makes the file corrupt.
  ASSERT_FALSE(base::WriteFile(config, "{\"version\":1} x"));
  EXPECT_TRUE(
      base::Is(store_->CurrentPolicy(bg_, lib_).error(), kErrIndexCorrupt));
  // The padding pushes the closing brace beyond the first MiB, so the bytes that are read hold an
  // unfinished value.
  ASSERT_FALSE(base::WriteFile(config, "{\"version\":1,\"enabled\":true," +
                                           std::string(1 << 20, ' ') + "}"));
  EXPECT_TRUE(
      base::Is(store_->CurrentPolicy(bg_, lib_).error(), kErrIndexCorrupt));
  ASSERT_FALSE(base::WriteFile(config, "{\"version\":1,\"enabled\":true}"));
  MustBuild(lib_);
  // After the build the committed snapshot decides, so this edit has no effect and the rules stay
  // enabled.
  ASSERT_FALSE(base::WriteFile(config, "{\"version\":1,\"enabled\":false}"));
  EXPECT_TRUE(store_->CurrentPolicy(bg_, lib_)->config().enabled);
}

TEST_F(IndexTest, DetailsRevision) {
  MustBuild(lib_);
  auto a = store_->Details(bg_, lib_);
  auto b = store_->Details(bg_, lib_);
  ASSERT_TRUE(a) << a.error().Message();
  ASSERT_TRUE(b);
  // The time of observation differs between the two calls but is not part of the revision, so an
  // unchanged tree gives the same value.
  EXPECT_EQ(a->revision, b->revision);
  // A SHA-256 digest is 32 bytes, written as two hex digits each.
  EXPECT_EQ(a->revision.size(), 64u);
  EXPECT_EQ(a->directory, lib_.engine_root);
  EXPECT_TRUE(a->allocation_available);
  EXPECT_GT(a->logical_bytes, 0u);
  // A link is hashed as a link and adds nothing to the logical bytes.
  ASSERT_EQ(::symlink((lib_.path + "/a.txt").c_str(),
                      (lib_.engine_root + "/link").c_str()),
            0);
  auto c = store_->Details(bg_, lib_);
  EXPECT_NE(c->revision, a->revision);
  EXPECT_EQ(c->logical_bytes, a->logical_bytes);
  // Touching any file changes it.
  ASSERT_FALSE(base::WriteFile(
      c->index.generation_dir + "/generation.stats.json",
      *base::ReadFile(c->index.generation_dir + "/generation.stats.json")));
  // Leaves the size and content alone and sets the modification time to one second after the
  // epoch, which is part of the hashed record.
  struct timespec times[2] = {{0, UTIME_NOW}, {1, 0}};
  ASSERT_EQ(
      ::utimensat(AT_FDCWD,
                  (lib_.engine_root + "/search-policy-config.json").c_str(),
                  times, 0),
      0);
  EXPECT_NE(store_->Details(bg_, lib_)->revision, c->revision);
  std::string json = base::MarshalJson(*c).value();
  EXPECT_NE(json.find("\"logicalBytes\":\"" + std::to_string(c->logical_bytes) +
                      "\""),
            std::string::npos);
}

TEST_F(IndexTest, MaintainGenerations) {
  const std::string gens = Gens(lib_);
  // Empty directories stand in for old generations and push the build to number 4.
  ASSERT_FALSE(base::MkdirAll(gens + "/2"));
  ASSERT_FALSE(base::MkdirAll(gens + "/3"));
  EXPECT_EQ(MustBuild(lib_).generation, 4u);
  ASSERT_FALSE(base::MkdirAll(gens + "/.5.staging-x"));
  ASSERT_FALSE(base::WriteFile(gens + "/5", ""));
  std::vector<std::string> removed;
  ASSERT_FALSE(store_->Maintain(bg_, lib_, "cleanup-staging", {}, &removed));
  // Only the staging directory goes; generations 2 and 3 are left for "gc".
  EXPECT_EQ(removed, std::vector<std::string>{".5.staging-x"});
  ASSERT_FALSE(base::MkdirAll(gens + "/.5.staging-y"));
  ASSERT_FALSE(store_->Maintain(bg_, lib_, "gc", {}, &removed));
  // The list holds what this call removed and nothing from the call before. The current generation
  // 4 stays, and so does "5", which is a file and not a directory.
  EXPECT_EQ(removed, (std::vector<std::string>{".5.staging-y", "2", "3"}));
  EXPECT_EQ(Names(gens), (std::vector<std::string>{"4", "5"}));

  Library fresh = MakeLibrary("fresh");
  ASSERT_FALSE(store_->Maintain(bg_, fresh, "gc", {}, &removed));
  EXPECT_TRUE(removed.empty());  // no generations directory
  // This library has no manifest and so no current generation to keep, which makes both
  // directories leftovers.
  ASSERT_FALSE(base::MkdirAll(Gens(fresh) + "/1"));
  ASSERT_FALSE(base::MkdirAll(Gens(fresh) + "/9"));
  ASSERT_FALSE(store_->Maintain(bg_, fresh, "gc", {}, &removed));
  EXPECT_EQ(removed, (std::vector<std::string>{"1", "9"}));

  testing::FlockHolder writer(store_->LibraryLockPath(lib_.id, "writer"), "-x");
  ASSERT_TRUE(writer.held());
  // The lock is held here, so a conflict and not a locked index shows that the action's name is
  // checked first.
  EXPECT_TRUE(base::Is(store_->Maintain(bg_, lib_, "vacuum", {}, &removed),
                       kErrLibraryConflict));  // before any lock
  EXPECT_TRUE(base::Is(store_->Maintain(bg_, lib_, "gc", {}, &removed),
                       kErrIndexLocked));
}

TEST_F(IndexTest, RemoveKeepsOrDeletesTheIndex) {
  MustBuild(lib_);
  // With false the library leaves the catalogue, but its index, job record and lock file stay on
  // disk.
  ASSERT_FALSE(store_->Remove(bg_, lib_, false, {}));
  EXPECT_TRUE(base::Lstat(lib_.engine_root));
  EXPECT_TRUE(base::Lstat(store_->JobPath(lib_.id)));
  EXPECT_TRUE(base::Lstat(store_->LibraryLockPath(lib_.id, "life")));
  EXPECT_TRUE(store_->Libraries(bg_)->empty());
  auto again = store_->Register(bg_, lib_.path, "");
  ASSERT_TRUE(again);
  // Registering the same path again gives a new id, so the kept index is not taken up by the new
  // registration.
  EXPECT_NE(again->id, lib_.id);

  MustBuild(*again);
  auto details = store_->Details(bg_, *again);
  ASSERT_TRUE(details);
  // A revision that cannot match stands for a caller whose details are out of date; the removal
  // must refuse before it deletes anything.
  Expectations stale{.revision = std::string(64, '0')};
  EXPECT_TRUE(base::Is(store_->Remove(bg_, *again, true, {}, {stale}),
                       kErrLibraryConflict));
  // A pin held by a query elsewhere: nothing changes.
  {
    // A shared lock is what a query holds. Removal needs the life lock exclusively and fails,
    // while Details can pin alongside it and confirms that the tree is unchanged.
    testing::FlockHolder pin(store_->LibraryLockPath(again->id, "life"), "-s");
    ASSERT_TRUE(pin.held());
    EXPECT_TRUE(
        base::Is(store_->Remove(bg_, *again, true, {}), kErrIndexLocked));
    EXPECT_EQ(store_->Details(bg_, *again)->revision, details->revision);
  }
  // The revision taken before the refused attempts is still accepted, which also shows that they
  // changed nothing.
  Expectations fresh{.revision = details->revision};
  ASSERT_FALSE(store_->Remove(bg_, *again, true, {}, {fresh}));
  EXPECT_FALSE(base::Lstat(again->engine_root));
  EXPECT_TRUE(store_->Libraries(bg_)->empty());
}

TEST_F(IndexTest, AFailedIndexDeletionLeavesTheLibraryRegistered) {
  MustBuild(lib_);
  // The library's source is mounted inside the engine root. A mount point cannot be removed, so
  // the deletion fails, and one that went on into the mount would reach the source files.
  const std::string busy = lib_.engine_root + "/busy";
  ASSERT_FALSE(base::MkdirAll(busy));
  if (::mount(lib_.path.c_str(), busy.c_str(), nullptr, MS_BIND, nullptr) !=
      0) {
    GTEST_SKIP() << "bind mounts need CAP_SYS_ADMIN: " << errno;
  }
  base::Error err = store_->Remove(bg_, lib_, true, {});
  ::umount(busy.c_str());
  ASSERT_TRUE(err);
  // The library must stay registered after the failure, since otherwise the removal could not be
  // repeated to clear the rest.
  EXPECT_EQ(store_->Libraries(bg_)->size(), 1u);
  ASSERT_FALSE(store_->Remove(bg_, lib_, true, {}));  // repeated
  EXPECT_TRUE(store_->Libraries(bg_)->empty());
  EXPECT_FALSE(base::Lstat(lib_.engine_root));
  EXPECT_TRUE(base::Lstat(lib_.path + "/a.txt"));  // the source is untouched
}

TEST_F(IndexTest, OutOfSpaceBuildLeavesNothingBehind) {
  // The engine root on a tmpfs too small for the generation.
  const std::string saved =
      *base::ReadFile(lib_.engine_root + "/search-policy-config.json");
  if (::mount("tmpfs", lib_.engine_root.c_str(), "tmpfs", 0, "size=64k") != 0) {
    GTEST_SKIP() << "mounting a tmpfs needs CAP_SYS_ADMIN: " << errno;
  }
  // Unmounts when the test leaves its scope, also after a failed assertion, and so before the
  // temporary directory is removed.
  struct Unmount {
    std::string path;
    ~Unmount() { ::umount2(path.c_str(), MNT_DETACH); }
  } unmount{lib_.engine_root};
  // A new tmpfs root has mode 1777 by default, so it is narrowed to its owner.
  ASSERT_EQ(::chmod(lib_.engine_root.c_str(), 0700), 0);
  ASSERT_FALSE(
      base::WriteFile(lib_.engine_root + "/search-policy-config.json", saved));
  // Three hundred entries with long names make the generation too large for the 64 KiB file
  // system.
  for (int i = 0; i < 300; ++i) {
    ASSERT_FALSE(base::WriteFile(
        lib_.path + "/file-with-a-long-name-" + std::to_string(i) + ".txt",
        "x"));
  }
  BuildResult r;
  base::Error err = store_->Build(bg_, lib_, {}, &r);
  ASSERT_TRUE(err);
  EXPECT_NE(err.Message().find("no space left on device"), std::string::npos)
      << err.Message();
  // The job record lies under the store's own jobs directory, outside the full file system, so the
  // failure can still be recorded.
  Job job = ReadJob(lib_);
  EXPECT_EQ(job.state, "failed");
  EXPECT_FALSE(job.publication_committed);
  EXPECT_EQ(Names(Gens(lib_)), std::vector<std::string>{});  // no staging left
  EXPECT_FALSE(base::Lstat(lib_.engine_root + "/library_manifest.json"));
  EXPECT_EQ(store_->Describe(bg_, lib_)->build_state, "not_indexed");
}

// The running record is written while the tree is walked; one that cannot
// be written still fails the build before anything is published, and a
// record written is the running one until the build ends.
TEST_F(IndexTest, ARunningRecordThatFailsStopsThePublication) {
  const std::string jobs = store_->root() + "/jobs";
  // With a plain file where the directory should be, writing a job record fails with "not a
  // directory".
  ASSERT_EQ(::rename(jobs.c_str(), (jobs + ".kept").c_str()), 0);
  ASSERT_FALSE(base::WriteFile(jobs, "not a directory"));
  BuildResult r;
  base::Error err = store_->Build(bg_, lib_, {}, &r);
  ASSERT_TRUE(err);
  EXPECT_NE(err.Message().find("not a directory"), std::string::npos)
      << err.Message();
  EXPECT_FALSE(r.publication_committed);
  EXPECT_EQ(Names(Gens(lib_)), std::vector<std::string>{});  // no staging left
  EXPECT_FALSE(base::Lstat(lib_.engine_root + "/library_manifest.json"));

  // Puts the original directory back, so the second build runs in the same store without the
  // fault.
  ASSERT_EQ(::unlink(jobs.c_str()), 0);
  ASSERT_EQ(::rename((jobs + ".kept").c_str(), jobs.c_str()), 0);
  std::string running;
  indexer::ProcessHooks().after_publish = [&] {
    running = ReadJob(lib_).state;
  };
  BuildResult ok = MustBuild(lib_);
  EXPECT_EQ(running, "running");
  EXPECT_EQ(ok.generation, 1u);  // nothing of the failed build was left
  EXPECT_EQ(ReadJob(lib_).state, "succeeded");
}

// Descriptors read before the pins serve the view while their files are
// unchanged; a rebuild, a job rewritten or a library removed in between is
// seen under the pin.
TEST_F(IndexTest, QueryViewsTakeKnownDescriptors) {
  MustBuild(lib_);
  auto known = store_->InspectListedKnown(bg_, lib_);
  ASSERT_TRUE(known) << known.error().Message();
  EXPECT_EQ(known->files.size(), 4u);  // manifest, stats, policy, job
  EXPECT_TRUE(StillKnown(*known));
  auto same = store_->Inspect(bg_, lib_);
  ASSERT_TRUE(same);
  // Reading with or without the catalogue look-up must give the same descriptor, here compared
  // through its JSON form.
  EXPECT_EQ(*base::MarshalJson(known->descriptor), *base::MarshalJson(*same));

  // A known descriptor that no longer matches its files is not taken: the
  // marker below would show if it were.
  std::vector<KnownDescriptor> marked = {*known};
  marked[0].descriptor.freshness = "marked";
  auto view = store_->OpenQuery(bg_, {lib_}, {}, &marked);
  ASSERT_TRUE(view) << view.error().Message();
  // The files are unchanged, so the view takes the descriptor it was given, mark included, and
  // does not read it again.
  EXPECT_EQ((*view)->descriptors()[0].freshness, "marked");
  ASSERT_FALSE((*view)->Close());

  struct Case {
    const char* name;
    std::function<void()> change;
    uint64_t generation;
  };
  // The path is spelled out here and must match the one that JobPath gives.
  const std::string job = store_->root() + "/jobs/" + lib_.id + ".json";
  // The second case does not build, so it expects the generation 2 that the first one left.
  const std::vector<Case> cases = {
      {"rebuilt", [&] { MustBuild(lib_); }, 2},
      {"job rewritten",
       [&] {
         auto bytes = base::ReadFile(job);
         ASSERT_TRUE(bytes);
         // The bytes are the same, but the rename puts a new file in place. Its identity differs,
         // so the descriptor must be read again.
         ASSERT_FALSE(base::WriteFile(job + ".tmp", *bytes));
         ASSERT_EQ(::rename((job + ".tmp").c_str(), job.c_str()), 0);
       },
       2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto before = store_->InspectListedKnown(bg_, lib_);
    ASSERT_TRUE(before);
    std::vector<KnownDescriptor> k = {*before};
    k[0].descriptor.freshness = "marked";
    c.change();
    EXPECT_FALSE(StillKnown(k[0]));
    auto v = store_->OpenQuery(bg_, {lib_}, {}, &k);
    ASSERT_TRUE(v) << v.error().Message();
    // "unknown" is the value read from the store; the mark would still be here if the outdated
    // descriptor had been used.
    EXPECT_EQ((*v)->descriptors()[0].freshness, "unknown");
    EXPECT_EQ((*v)->descriptors()[0].generation, c.generation);
    ASSERT_FALSE((*v)->Close());
  }

  // Removed between the read and the pin: the catalogue look-up under the
  // pin fails as it does without a known descriptor.
  auto last = store_->InspectListedKnown(bg_, lib_);
  ASSERT_TRUE(last);
  std::vector<KnownDescriptor> k = {*last};
  ASSERT_FALSE(store_->Remove(bg_, lib_, true, {}));
  auto gone = store_->OpenQuery(bg_, {lib_}, {}, &k);
  ASSERT_FALSE(gone);
  auto plain = store_->OpenQuery(bg_, {lib_}, {});
  ASSERT_FALSE(plain);
  // A known descriptor must not change how a removed library is refused, so both errors have to
  // read the same.
  EXPECT_EQ(gone.error().Message(), plain.error().Message());
}

TEST_F(IndexTest, QueryViews) {
  Library other = MakeLibrary("music");
  MustBuild(lib_);
  MustBuild(other);
  std::vector<Library> given = {lib_, other};
  // Puts the larger id first, so the order checked below can come only from the view sorting by
  // id.
  if (given[0].id < given[1].id) std::swap(given[0], given[1]);
  auto view = store_->OpenQuery(bg_, given, {});
  ASSERT_TRUE(view) << view.error().Message();
  ASSERT_EQ((*view)->descriptors().size(), 2u);
  EXPECT_EQ((*view)->descriptors()[0].library, given[1]);
  EXPECT_EQ((*view)->descriptors()[1].library, given[0]);
  // Two .txt files in each of the two libraries.
  EXPECT_EQ(SearchPaths(**view, "txt").size(), 4u);
  // Pinned: removal and maintenance wait; builds go on.
  EXPECT_TRUE(base::Is(store_->Remove(bg_, lib_, true, {}), kErrIndexLocked));
  EXPECT_EQ(MustBuild(lib_).generation, 2u);
  // The view keeps answering from the generation it opened, although the manifest now points to
  // the next one.
  EXPECT_EQ(SearchPaths(**view, "txt").size(), 4u);
  ASSERT_FALSE((*view)->Close());
  // Closing twice is allowed. The service is gone afterwards, but the descriptors can still be
  // read.
  ASSERT_FALSE((*view)->Close());
  EXPECT_EQ((*view)->service(), nullptr);
  EXPECT_EQ((*view)->descriptors().size(), 2u);

  auto none = store_->OpenQuery(bg_, {}, {});
  EXPECT_EQ(none.error().Message(), "library conflict: no selected libraries");

  // All or nothing: a library without a generation fails the whole view
  // and leaves no pin on the others.
  Library unbuilt = MakeLibrary("unbuilt");
  // The library without a generation stands between two good ones, so the failure must also undo
  // pins already taken.
  auto partial = store_->OpenQuery(bg_, {lib_, unbuilt, other}, {});
  ASSERT_FALSE(partial);
  EXPECT_TRUE(base::Is(partial.error(), kErrNotIndexed));
  EXPECT_EQ(partial.error().Message(),
            "not indexed: library unbuilt has no generation");
  // An exclusive lock can be had only when no pin is left, so this shows that the failed view
  // released its own.
  EXPECT_TRUE(store_->Exclusive(bg_, lib_.id, {}));
  EXPECT_TRUE(store_->Exclusive(bg_, other.id, {}));

  testing::FlockHolder maintenance(store_->LibraryLockPath(other.id, "life"),
                                   "-x");
  ASSERT_TRUE(maintenance.held());
  auto locked = store_->OpenQuery(bg_, {lib_, other}, {});
  EXPECT_TRUE(base::Is(locked.error(), kErrIndexLocked));
  EXPECT_TRUE(store_->Exclusive(bg_, lib_.id, {}));

  // A damaged generation: the service cannot open it.
  maintenance.Stop();
  auto d = store_->Inspect(bg_, lib_);
  // Inspect does not look into the cold directory and would still call this index ready, so the
  // damage shows only when the view opens its service.
  ASSERT_FALSE(base::RemoveAll(d->cold_dir + "/manifest.json"));
  auto damaged = store_->OpenQuery(bg_, {lib_}, {});
  EXPECT_TRUE(base::Is(damaged.error(), kErrIndexCorrupt));

  // A library removed after the caller read the catalogue: its lock files
  // stay, the pin is taken, and the look-up under the pin refuses it.
  ASSERT_FALSE(store_->Remove(bg_, other, true, {}));
  auto removed = store_->OpenQuery(bg_, {other}, {});
  ASSERT_FALSE(removed);
  EXPECT_TRUE(base::Is(removed.error(), base::kErrNotExist));
  EXPECT_EQ(removed.error().Message(),
            base::kErrNotExist.Message() + ": library " + other.id);
  // Taking the lock exclusively from outside proves that the refused query left no pin behind.
  testing::FlockHolder unpinned(store_->LibraryLockPath(other.id, "life"),
                                "-x");
  EXPECT_TRUE(unpinned.held());
}

}  // namespace
}  // namespace zodoriduvi::clistore
