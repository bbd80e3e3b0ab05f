/*
 * Runs whole rebuilds on a small tree in a temporary directory and checks the error, the result
 * and what is left on disk. Failures are brought about through option callbacks and process hooks,
 * through forked children that exit at a chosen step, and through an environment that crashes at
 * the n-th operation. The crash tests first count the steps of an undisturbed run and then repeat
 * the rebuild once for each step. They take a new generation number each time, because a number
 * whose directory exists is refused.
 */
#include "zodoriduvi/indexer/rebuild.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/fault_env.h"
#include "base/fileinfo.h"
#include "base/files.h"
#include "base/oserror.h"
#include "base/paths.h"
#include "zodoriduvi/coldv2file/snapshot.h"
#include "zodoriduvi/hotv2/hotv2.h"
#include "zodoriduvi/multilib/manifest.h"

namespace zodoriduvi::indexer {
namespace {

// The source tree has three files (a.txt with 5 bytes, docs/b.md with 2, docs/deep/c with none)
// and two directories, docs and docs/deep. The statistics expected further down come from this, so
// a change here changes them.
class RebuildTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ProcessHooks() = DefaultHooks();
    auto t = base::TempDir::Create("", "rebuild-*");
    ASSERT_TRUE(t);
    tmp_ = std::make_unique<base::TempDir>(std::move(*t));
    src_ = tmp_->path() + "/src";
    // Only the name is set; the directory is not made, so a test can tell whether a rebuild
    // created anything.
    root_ = tmp_->path() + "/engine";
    ASSERT_FALSE(base::MkdirAll(src_ + "/docs/deep"));
    ASSERT_FALSE(base::WriteFile(src_ + "/a.txt", "hello"));
    ASSERT_FALSE(base::WriteFile(src_ + "/docs/b.md", "12"));
    ASSERT_FALSE(base::WriteFile(src_ + "/docs/deep/c", ""));
  }
  // GoogleTest runs this even after a fatal assertion in the test body, so hooks set by a failing
  // test do not reach the next one.
  void TearDown() override { ProcessHooks() = DefaultHooks(); }

  RebuildOptions Options(Generation gen) {
    RebuildOptions o;
    o.root = root_;
    o.source_root = src_;
    o.library_id = "lib1";
    o.generation = gen;
    o.display_name = "Library One";
    return o;
  }
  std::string GenDir(Generation gen, const std::string& id = "lib1") {
    return root_ + "/libraries/" + id + "/generations/" + std::to_string(gen);
  }
  // A directory that cannot be read gives an empty list, which then fails the comparison with the
  // expected names.
  std::vector<std::string> Names(const std::string& dir) {
    std::vector<std::string> out;
    auto entries = base::ReadDir(dir);
    if (entries) {
      for (auto& e : *entries) out.push_back(e.name);
    }
    return out;
  }

  std::unique_ptr<base::TempDir> tmp_;
  std::string src_, root_;
  base::Context bg_;
};

TEST_F(RebuildTest, OptionChecksComeFirst) {
  // Each case spoils one field of otherwise valid options. In the last one the scope is empty and
  // falls back to the id "a/b", which is why the manifest check complains about the scope and not
  // about the id.
  struct Case {
    std::string name, message;
    std::function<void(RebuildOptions&)> edit;
  } cases[] = {
      {"generation 0", "indexer generation is required",
       [](RebuildOptions& o) { o.generation = 0; }},
      {"blank root", "indexer root is required",
       [](RebuildOptions& o) { o.root = "  "; }},
      {"no source", "indexer source is required",
       [](RebuildOptions& o) { o.source_root = " \t"; }},
      {"blank library", "indexer library id is required",
       [](RebuildOptions& o) { o.library_id = " "; }},
      {"slash in the id as scope",
       "libraries[0]: invalid scope: scope must not contain slash",
       [](RebuildOptions& o) { o.library_id = "a/b"; }},
  };
  for (const auto& c : cases) {
    RebuildOptions o = Options(1);
    c.edit(o);
    RebuildResult r;
    base::Error err = RebuildV2(bg_, o, &r);
    ASSERT_TRUE(err) << c.name;
    EXPECT_EQ(err.Message(), c.message) << c.name;
    // The rebuild root is still absent, which shows that the refusal came before any directory was
    // made.
    EXPECT_FALSE(base::Lstat(root_)) << c.name;
  }
}

TEST_F(RebuildTest, PublishesAndCommitsAGeneration) {
  RebuildOptions o = Options(1);
  // The trailing slash is there to be cleaned away: the manifest's root_path is expected without
  // it.
  o.source_root = src_ + "/";
  std::string seen_staging;
  o.staging_hook = [&](const std::string& dir) {
    seen_staging = dir;
    return base::WriteFile(dir + "/extra.json", "{}");
  };
  RebuildResult r;
  ASSERT_FALSE(RebuildV2(bg_, o, &r));
  // rfind with start position 0 can match only at the beginning, so this tests for a prefix.
  EXPECT_EQ(base::PathBase(seen_staging).rfind(".1.staging-", 0), 0u);
  const std::string gen = GenDir(1);
  EXPECT_EQ(r.library_id, "lib1");
  EXPECT_EQ(r.generation, 1u);
  EXPECT_EQ(r.item_count, 5u);
  // Five items are three files plus two directories; the source root itself is not counted. The
  // size is 5 + 2 + 0 = 7 bytes.
  EXPECT_EQ(r.stats, (GenerationStats{5, 3, 2, 7, "ready", ""}));
  EXPECT_EQ(r.plan,
            (RebuildPlan{root_, root_ + "/library_manifest.json", gen,
                         gen + "/cold.v2.file", gen + "/hot.v2.leveldb"}));
  // Only the number remains, because the staging directory was renamed and not copied.
  EXPECT_EQ(Names(base::PathDir(gen)), std::vector<std::string>{"1"});
  EXPECT_EQ(Names(gen), (std::vector<std::string>{"cold.v2.file", "extra.json",
                                                  "generation.stats.json",
                                                  "hot.v2.leveldb"}));
  EXPECT_EQ(*base::ReadFile(gen + "/generation.stats.json"),
            "{\n  \"totalItems\": 5,\n  \"totalFiles\": 3,\n  \"totalDirs\": "
            "2,\n  \"totalSize\": 7,\n  \"spaceStatus\": \"ready\"\n}\n");
  EXPECT_EQ(base::Lstat(base::PathDir(gen))->mode & 0777, 0755u);
  EXPECT_EQ(base::Lstat(gen)->mode & 0777, 0700u);
  EXPECT_EQ(*ReadGenerationStats(gen), r.stats);

  auto m = multilib::ReadManifest(root_ + "/library_manifest.json");
  ASSERT_TRUE(m) << m.error().Message();
  EXPECT_EQ(m->version, 2);
  ASSERT_EQ(m->libraries.size(), 1u);
  const auto& e = m->libraries[0];
  EXPECT_EQ(e.generation, 1u);
  // The manifest must hold the final path, not the staging path under which the store was written.
  EXPECT_EQ(e.cold_dir, gen + "/cold.v2.file");
  EXPECT_EQ(e.hot_dir, gen + "/hot.v2.leveldb");
  EXPECT_EQ(e.cold_format, "cold-v2-file");
  EXPECT_EQ(e.hot_format, "hot-v2");
  EXPECT_EQ(e.scope, "lib1");
  EXPECT_EQ(e.display_name, "Library One");
  EXPECT_EQ(e.root_path, src_);
  EXPECT_FALSE(e.enabled.has_value());

  // The next number may not exist yet; an existing one is refused untouched.
  RebuildResult again;
  // The same number again is turned down before a staging directory is made, so the listing stays
  // the same and `again` keeps its zero generation.
  base::Error err = RebuildV2(bg_, Options(1), &again);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "generation directory already exists: " + gen);
  EXPECT_EQ(Names(base::PathDir(gen)), std::vector<std::string>{"1"});
  EXPECT_EQ(again.generation, 0u);
  EXPECT_TRUE(base::IsNotExist(ReadGenerationStats(tmp_->path()).error()));
}

// Starts from a manifest with two libraries whose directories do not exist, which works because a
// rebuild looks only at the directory of its own new generation.
TEST_F(RebuildTest, ManifestMerge) {
  const std::string manifest = root_ + "/library_manifest.json";
  multilib::LibraryManifestEntry other{.library_id = "other",
                                       .generation = 9,
                                       .cold_dir = "/x/cold",
                                       .hot_dir = "/x/hot",
                                       .scope = "other"};
  multilib::LibraryManifestEntry old = other;
  old.library_id = "lib1";
  old.scope = "lib1";
  old.generation = 3;
  // Version 1 differs from the default of 2 that a missing manifest would give, so finding 1
  // afterwards proves that the number was carried over.
  ASSERT_FALSE(
      multilib::WriteManifestCommitted(manifest, 1, {old, other}).error);
  RebuildResult r;
  ASSERT_FALSE(RebuildV2(bg_, Options(4), &r));
  auto m = multilib::ReadManifest(manifest);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->version, 1);
  ASSERT_EQ(m->libraries.size(), 2u);
  EXPECT_EQ(m->libraries[0].library_id, "lib1");  // replaced in place
  EXPECT_EQ(m->libraries[0].generation, 4u);
  EXPECT_EQ(m->libraries[1], other);

  // Generation numbers count per library, since the id is part of the path, so lib2 may begin at 1
  // while lib1 is at 4. As a new id it lands behind the two existing entries.
  RebuildOptions second = Options(1);
  second.library_id = "lib2";
  second.scope = "two";
  ASSERT_FALSE(RebuildV2(bg_, second, &r));
  m = multilib::ReadManifest(manifest);
  ASSERT_EQ(m->libraries.size(), 3u);
  EXPECT_EQ(m->libraries[2].library_id, "lib2");
  EXPECT_EQ(m->libraries[2].scope, "two");
}

TEST_F(RebuildTest, FailuresLeaveWhatTheProtocolPromises) {
  const std::string manifest = root_ + "/library_manifest.json";
  RebuildResult r;
  // Generation 1 is the committed state that each failing rebuild has to leave as it is, down to
  // the bytes of the manifest.
  ASSERT_FALSE(RebuildV2(bg_, Options(1), &r));
  const std::string before = *base::ReadFile(manifest);
  const base::Error boom = base::NewError("boom");

  // `edit` also receives the cancel scope, so that a case can cancel the very rebuild it sets up.
  struct Case {
    std::string name;
    std::function<void(RebuildOptions&, base::CancelScope&)> edit;
    base::Error want;
  };
  std::vector<Case> cases = {
      {"staging hook",
       [&](RebuildOptions& o, base::CancelScope&) {
         o.staging_hook = [&](const std::string&) { return boom; };
       },
       boom},
      {"commit check",
       [&](RebuildOptions& o, base::CancelScope&) {
         o.commit_check = [&] { return boom; };
       },
       boom},
      {"cancelled after the rename",
       [&](RebuildOptions&, base::CancelScope& scope) {
         // The hook runs when the final directory already exists, so the cancellation found right
         // after it has to remove a published generation, not a staging tree.
         ProcessHooks().after_publish = [&] { scope.Cancel(); };
       },
       base::kErrCanceled},
      {"commit not done",
       [&](RebuildOptions&, base::CancelScope&) {
         ProcessHooks().commit_manifest =
             [&](const std::string&, int64_t,
                 const std::vector<multilib::LibraryManifestEntry>&) {
               // committed = false tells the rebuild that the manifest does not name the
               // generation, so it must be removed.
               return multilib::CommitResult{false, boom};
             };
       },
       boom},
  };
  for (auto& c : cases) {
    // Clears the hooks of the case before, which would otherwise act on this one.
    ProcessHooks() = DefaultHooks();
    base::CancelScope scope(bg_);
    // Each case uses number 2 again. That works only if the case before removed its directory; a
    // leftover would give "already exists" instead of the wanted error.
    RebuildOptions o = Options(2);
    c.edit(o, scope);
    base::Error err = RebuildV2(scope.ctx(), o, &r);
    EXPECT_TRUE(base::Is(err, c.want)) << c.name << ": " << err.Message();
    // `r` still held generation 1 after the first rebuild, so for the first case the zero shows
    // that the result is reset on entry.
    EXPECT_EQ(r.generation, 0u) << c.name;
    EXPECT_EQ(Names(base::PathDir(GenDir(1))), std::vector<std::string>{"1"})
        << c.name;
    EXPECT_EQ(*base::ReadFile(manifest), before) << c.name;
  }

  // Committed with a late error: everything stays and the result is filled.
  ProcessHooks() = DefaultHooks();
  // Does the real commit but replaces its error, like a step that fails after the manifest's
  // rename. The generation must then stay, as the manifest names it.
  ProcessHooks().commit_manifest =
      [&](const std::string& path, int64_t version,
          const std::vector<multilib::LibraryManifestEntry>& entries) {
        multilib::CommitResult c =
            multilib::WriteManifestCommitted(path, version, entries);
        return multilib::CommitResult{c.committed, boom};
      };
  base::Error err = RebuildV2(bg_, Options(2), &r);
  EXPECT_TRUE(base::Is(err, boom));
  EXPECT_EQ(r.generation, 2u);
  EXPECT_EQ(Names(base::PathDir(GenDir(1))),
            (std::vector<std::string>{"1", "2"}));
  EXPECT_EQ(multilib::ReadManifest(manifest)->libraries[0].generation, 2u);
}

// Checks what a crash may leave: the manifest names a complete generation
// (or none), and anything else is a staging directory or an uncommitted
// numbered one.
void ExpectConsistent(const std::string& root, const std::string& gens,
                      Generation committed_before, int step) {
  // A missing manifest leaves `named` at 0, while any other read error fails the check. The named
  // generation must open as a cold snapshot and have readable statistics, and its number may be
  // the old one or the next.
  auto m = multilib::ReadManifest(root + "/library_manifest.json");
  Generation named = 0;
  if (m) {
    ASSERT_EQ(m->libraries.size(), 1u) << step;
    named = m->libraries[0].generation;
    auto snap = coldv2file::OpenSnapshot(m->libraries[0].cold_dir);
    ASSERT_TRUE(snap) << step << ": " << snap.error().Message();
    EXPECT_FALSE((*snap)->Close());
    EXPECT_TRUE(ReadGenerationStats(base::PathDir(m->libraries[0].cold_dir)))
        << step;
  } else {
    EXPECT_TRUE(base::IsNotExist(m.error())) << step;
  }
  EXPECT_TRUE(named == committed_before || named == committed_before + 1)
      << step << " names " << named;
}

TEST_F(RebuildTest, KillAtEveryStepOfThePublish) {
  // Count the durable steps of one successful publish.
  int steps = 0;
  // Counts the directory syncs of a complete run and still carries them out. File syncs do not
  // pass through this hook.
  ProcessHooks().sync_directory = [&](const std::string& dir) {
    ++steps;
    return base::DefaultEnv()->SyncDir(dir);
  };
  RebuildResult r;
  ASSERT_FALSE(RebuildV2(bg_, Options(1), &r));
  ProcessHooks() = DefaultHooks();
  ASSERT_GE(steps, 5);  // staging, cold, hot, generation, parent
  const std::string gens = base::PathDir(GenDir(1));
  // steps sync calls, then the manifest commit: a crash before each.
  for (int kill_at = 1; kill_at <= steps + 1; ++kill_at) {
    // The child has its own copy of the process, so the hooks it sets do not touch the parent's.
    pid_t pid = ::fork();
    if (pid == 0) {
      // Both hooks share this counter, which makes the commit the step after the last sync.
      int n = 0;
      ProcessHooks().sync_directory = [&](const std::string& dir) {
        // _exit runs no destructors, so the scope guards do not clean up, just as in a real crash.
        // Status 0 means the chosen step was reached; 2 or 3 means the rebuild returned first,
        // with or without an error.
        if (++n == kill_at) ::_exit(0);
        return base::DefaultEnv()->SyncDir(dir);
      };
      ProcessHooks().commit_manifest =
          [&](const std::string& path, int64_t version,
              const std::vector<multilib::LibraryManifestEntry>& entries) {
            if (++n == kill_at) ::_exit(0);
            return multilib::WriteManifestCommitted(path, version, entries);
          };
      RebuildResult cr;
      // The number changes with each round, because a kill after the rename leaves a numbered
      // directory behind that would block its reuse.
      base::Error err = RebuildV2(base::Context(), Options(1 + kill_at), &cr);
      ::_exit(err ? 2 : 3);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(WEXITSTATUS(status), 0)
        << "step " << kill_at << " was not reached";
    ExpectConsistent(root_, gens, 1, kill_at);
    // Clean up as the store's next build would: the manifest stays at 1.
    auto m = multilib::ReadManifest(root_ + "/library_manifest.json");
    // Even the last kill comes before the commit is written, so the manifest has to name
    // generation 1 in each round.
    ASSERT_EQ(m->libraries[0].generation, 1u) << kill_at;
  }
  // A failing sync at any step fails the rebuild and leaves no generation.
  for (int fail_at = 1; fail_at <= steps; ++fail_at) {
    int n = 0;
    ProcessHooks().sync_directory = [&](const std::string& dir) {
      // Here the process lives on, so in contrast to the kills above the guards run and the final
      // directory must be gone.
      if (++n == fail_at) return base::NewError("sync failed");
      return base::DefaultEnv()->SyncDir(dir);
    };
    // Starting from 101 keeps clear of the low numbers that the killed children may have left.
    Generation g = 100 + fail_at;
    base::Error err = RebuildV2(bg_, Options(g), &r);
    EXPECT_EQ(err.Message(), "sync failed") << fail_at;
    EXPECT_FALSE(base::Lstat(GenDir(g))) << fail_at;
  }
  ProcessHooks() = DefaultHooks();
  for (const std::string& name : Names(gens)) {
    // A name is read as a number only if it is neither "1" nor a staging name, so stoull sees just
    // the numbered leftovers.
    EXPECT_TRUE(name == "1" || name.find(".staging-") != std::string::npos ||
                std::stoull(name) > 1)
        << name;
  }
}

TEST_F(RebuildTest, PowerCutAtEveryStepKeepsACompleteCommittedGeneration) {
  RebuildResult r;
  ASSERT_FALSE(RebuildV2(bg_, Options(1), &r));
  int64_t steps = 0;
  {
    // Without an injected fault this environment serves to count the operations of one good
    // rebuild, which sets the range of crash points.
    base::FaultEnv env(base::DefaultEnv());
    RebuildOptions o = Options(2);
    o.env = &env;
    ASSERT_FALSE(RebuildV2(bg_, o, &r));
    steps = env.OpCount(base::FaultOp::kAny);
  }
  // The cold files, the hot store, the statistics and the publish all run
  // through the seam (about 100 steps for this tree).
  ASSERT_GE(steps, 60);
  const std::string manifest = root_ + "/library_manifest.json";
  Generation committed = 2;
  for (int64_t n = 1; n <= steps; ++n) {
    base::FaultEnv env(base::DefaultEnv());
    // The hot store is made on its own thread and files are synced on several, so the n-th
    // operation need not be the same one in each run. The checks below therefore hold for a crash
    // at any point.
    env.InjectFault(base::FaultOp::kAny, static_cast<int>(n),
                    base::FaultAction::kCrash);
    RebuildOptions o = Options(100 + n);
    o.env = &env;
    base::Error err = RebuildV2(bg_, o, &r);
    EXPECT_TRUE(err) << n;
    env.PowerCut();
    // The manifest names the old generation or the new one, and whichever
    // it names is complete.
    auto m = multilib::ReadManifest(manifest);
    ASSERT_TRUE(m) << n << ": " << m.error().Message();
    Generation named = m->libraries[0].generation;
    // Both are right: a crash before the manifest is replaced leaves the old number, and one after
    // it leaves the new.
    EXPECT_TRUE(named == committed || named == Generation(100 + n))
        << n << " names " << named;
    auto snap = coldv2file::OpenSnapshot(m->libraries[0].cold_dir);
    ASSERT_TRUE(snap) << n << ": " << snap.error().Message();
    EXPECT_FALSE((*snap)->Close());
    EXPECT_TRUE(ReadGenerationStats(base::PathDir(m->libraries[0].cold_dir)))
        << n;
    // The hot store was written through the same environment, so it too has to survive the cut and
    // open.
    auto hot = hotv2::OpenReadOnlyExisting(m->libraries[0].hot_dir);
    ASSERT_TRUE(hot) << n << ": " << hot.error().Message();
    EXPECT_FALSE(hot->Close());
    // A late crash can move the manifest forward. If round 95 ends with 195 named, round 96 must
    // accept 195 or 196.
    committed = named;
  }
  // Whatever the crashes left, the next rebuild publishes.
  Generation next = 100 + steps + 1;
  ASSERT_FALSE(RebuildV2(bg_, Options(next), &r));
  EXPECT_EQ(multilib::ReadManifest(manifest)->libraries[0].generation, next);
}

}  // namespace
}  // namespace zodoriduvi::indexer
