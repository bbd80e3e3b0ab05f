// The generation build writes its derived files side by side and the
// manifest once; what it leaves must be, file for file and byte for byte,
// what the step-by-step build (walk, manifest, accelerators, timeline,
// cleanup, each rewriting the manifest) leaves.
#include "zodoriduvi/coldv2file/generation.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "base/fault_env.h"
#include "base/files.h"
#include "zodoriduvi/coldv2file/cleanup.h"
#include "zodoriduvi/coldv2file/searchfixture_test.h"
#include "zodoriduvi/coldv2file/timeline.h"

namespace zodoriduvi::coldv2file {
namespace {

using testing::TreeSource;

std::vector<std::string> Names(const std::string& dir) {
  std::vector<std::string> out;
  auto ents = base::ReadDir(dir);
  if (ents) {
    for (const base::DirEntry& e : *ents) out.push_back(e.name);
  }
  std::sort(out.begin(), out.end());
  return out;
}

// The manifest with the base files' modification times left out: they are
// the times the two builds wrote their stem files at.
std::string ManifestWithoutTimes(const std::string& dir) {
  auto m = ReadManifest(dir);
  EXPECT_TRUE(m) << dir;
  if (!m) return "";
  for (AcceleratorManifest* a : {&m->name_filter, &m->name_postings}) {
    for (auto& [name, stamp] : a->base_files) stamp.mod_time = 0;
  }
  return EncodeManifest(*m).value();
}

// The step-by-step build, as the indexer ran it before.
base::Error StepByStep(const std::string& dir, TreeSource& tree,
                       const SnapshotBuildOptions& options) {
  base::Context ctx;
  if (base::Error e = BuildSnapshotFromWalk(ctx, dir, tree, "", options)) {
    return e;
  }
  if (base::Error e = BuildTimelineIndex(dir, 0)) return e;
  return BuildCleanupIndexes(dir, 0);
}

// Names from a small vocabulary repeat (postings pay off); numbered names
// do not.
void Repeated(TreeSource& t) {
  const char* words[] = {"Report", "notes", "IMG_0001", "photo", "Ärger"};
  const char* exts[] = {".txt", ".JPG", ".tar.gz", "", ".md"};
  for (int d = 0; d < 150; ++d) {
    for (int f = 0; f < 40; ++f) {
      t.File("lib" + std::to_string(d % 7) + "/d" + std::to_string(d) + "/" +
                 words[f % 5] + std::to_string(f / 5) + exts[(f + d) % 5],
             static_cast<uint64_t>(f * 37 + d), 1000 + (f * d) % 97);
    }
  }
}
void Distinct(TreeSource& t) {
  for (int i = 0; i < 5000; ++i) {
    t.File("top/n" + std::to_string(i / 100) + "/file-" + std::to_string(i) +
               ".bin",
           static_cast<uint64_t>(i), 5000 - i % 13);
  }
}
void Mixed(TreeSource& t) {
  t.File("a.txt", 5);
  t.File(".hidden", 1);
  t.File("UPPER.TXT", 9, 3000);
  t.Dir("empty");
  t.File("deep/er/still/x.tar.gz", 100);
  t.File("bad\x01name/inside", 4);  // left out with everything below it
  t.File(
      "ok/bad\x01"
      "file",
      4);
  t.File("ok/fine", 4);
}

TEST(GenerationTest, SameFilesAsTheStepByStepBuild) {
  struct Case {
    std::string name;
    std::function<void(TreeSource&)> fill;
    std::optional<SearchBuildOptions> accelerators;
  };
  const SearchBuildOptions all{true, true, true};
  const std::vector<Case> cases = {
      {"empty", [](TreeSource&) {}, all},
      {"mixed names", Mixed, all},
      {"repeated names", Repeated, all},
      {"distinct names, postings left out", Distinct, all},
      {"postings always", Distinct, SearchBuildOptions{false, true, false}},
      {"filter only", Repeated, SearchBuildOptions{true, false, false}},
      {"no accelerators", Mixed, std::nullopt},
  };
  auto tmp = base::TempDir::Create();
  ASSERT_TRUE(tmp);
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SnapshotBuildOptions options = DefaultGenerationOptions();
    options.accelerators = c.accelerators;
    TreeSource tree;
    c.fill(tree);
    const std::string old_dir = tmp->path() + "/old" + std::to_string(n);
    const std::string new_dir = tmp->path() + "/new" + std::to_string(n++);
    ASSERT_FALSE(StepByStep(old_dir, tree, options));
    BuildReport report;
    ASSERT_FALSE(BuildColdGeneration(base::Context(), new_dir, tree, "",
                                     options, &report));
    const std::vector<std::string> names = Names(old_dir);
    ASSERT_EQ(Names(new_dir), names);
    for (const std::string& name : names) {
      if (name == kManifestFile) continue;
      EXPECT_EQ(base::ReadFile(new_dir + "/" + name).value(),
                base::ReadFile(old_dir + "/" + name).value())
          << name;
    }
    EXPECT_EQ(ManifestWithoutTimes(new_dir), ManifestWithoutTimes(old_dir));
    // The accelerators bind to the new build's own stem files.
    auto s = OpenSnapshot(new_dir);
    ASSERT_TRUE(s);
    EXPECT_EQ((*s)->AcceleratorDiagnostics(), std::vector<std::string>{});
    EXPECT_EQ(report.stats, (*s)->Stats());
  }
}

// The walk's files are synced beside the derived files rather than before
// them, but still before the manifest: a power cut right after the build
// keeps every file byte for byte, and the index opens.
TEST(GenerationTest, PowerCutAfterTheBuildKeepsEveryFile) {
  auto tmp = base::TempDir::Create();
  ASSERT_TRUE(tmp);
  TreeSource tree;
  Repeated(tree);
  const std::string dir = tmp->path() + "/gen";
  ASSERT_FALSE(base::MkdirAll(dir, 0700));
  ASSERT_FALSE(base::SyncDir(tmp->path()));
  base::FaultEnv env(base::DefaultEnv());
  SnapshotBuildOptions o = DefaultGenerationOptions();
  o.env = &env;
  ASSERT_FALSE(BuildColdGeneration(base::Context(), dir, tree, "", o));
  std::map<std::string, std::string> built;
  for (const std::string& name : Names(dir)) {
    built[name] = base::ReadFile(dir + "/" + name).value();
  }
  ASSERT_GE(built.size(), 10u);
  env.PowerCut();
  ASSERT_EQ(Names(dir).size(), built.size());
  for (const auto& [name, bytes] : built) {
    base::Result<std::string> kept = base::ReadFile(dir + "/" + name);
    ASSERT_TRUE(kept) << name;
    EXPECT_TRUE(*kept == bytes) << name << ": " << kept->size() << " of "
                                << bytes.size() << " bytes kept";
  }
  auto s = OpenSnapshot(dir);
  ASSERT_TRUE(s) << s.error().Message();
  EXPECT_EQ((*s)->Stats().entry_count, 6000u + 150u + 7u);
}

// A failure at any file-system step, whichever thread meets it, fails the
// build once every thread has ended and leaves no index file behind (what
// was there before stays); a cancelled build ends with the context's error.
TEST(GenerationTest, FailureAtAnyStepLeavesNothing) {
  auto tmp = base::TempDir::Create();
  ASSERT_TRUE(tmp);
  TreeSource tree;
  Repeated(tree);
  const SnapshotBuildOptions defaults = DefaultGenerationOptions();
  auto make_dir = [&](const std::string& name) {
    const std::string dir = tmp->path() + "/" + name;
    EXPECT_FALSE(base::MkdirAll(dir, 0700));
    EXPECT_FALSE(base::WriteFile(dir + "/keep.txt", "x"));
    return dir;
  };
  int64_t steps = 0;
  {
    base::FaultEnv counter(base::DefaultEnv());
    SnapshotBuildOptions o = defaults;
    o.env = &counter;
    ASSERT_FALSE(
        BuildColdGeneration(base::Context(), make_dir("count"), tree, "", o));
    steps = counter.OpCount(base::FaultOp::kAny);
  }
  ASSERT_GE(steps, 20);
  for (int64_t i = 1; i <= steps; ++i) {
    SCOPED_TRACE(i);
    const std::string dir = make_dir("f" + std::to_string(i));
    base::FaultEnv env(base::DefaultEnv());
    env.InjectFault(base::FaultOp::kAny, static_cast<int>(i),
                    base::FaultAction::kFail);
    SnapshotBuildOptions o = defaults;
    o.env = &env;
    base::Error err = BuildColdGeneration(base::Context(), dir, tree, "", o);
    EXPECT_TRUE(base::Is(err, base::kErrInjected)) << err.Message();
    EXPECT_EQ(Names(dir), std::vector<std::string>{"keep.txt"});
  }
  base::CancelScope scope((base::Context()));
  scope.Cancel();
  const std::string dir = tmp->path() + "/cancelled";
  base::Error err = BuildColdGeneration(scope.ctx(), dir, tree, "", defaults);
  EXPECT_EQ(err, scope.ctx().Err());
  EXPECT_EQ(Names(dir), std::vector<std::string>{});
}

}  // namespace
}  // namespace zodoriduvi::coldv2file
