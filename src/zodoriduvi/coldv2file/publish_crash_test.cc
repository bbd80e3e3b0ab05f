// Crash tests of the cold index's publish steps: a name accelerator is
// written beside a published index and the manifest replaced to name it.
// Killed at any step and followed by a power cut, the index still opens,
// and whatever the manifest names is whole.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/fault_env.h"
#include "base/files.h"
#include "zodoriduvi/coldv2file/namefilter.h"
#include "zodoriduvi/coldv2file/postings.h"
#include "zodoriduvi/coldv2file/searchfixture_test.h"

namespace zodoriduvi::coldv2file {
namespace {

using testing::BuildFlags;
using testing::BuildTree;
using testing::TreeSource;

// Each run works on its own copy of one index built once per test, so a run that is cut short
// cannot spoil the starting point of the next. The tests see the outcome through OpenSnapshot and
// the manifest, not through the builder's state.
class PublishCrashTest : public testing::TempDirTest {
 public:
  void SetUp() override {
    TempDirTest::SetUp();
    TreeSource tree;
    for (int i = 0; i < 70; ++i) tree.File(fmt::format("f{:02d}.dat", i));
    BuildFlags flags;
    flags.filter = false;
    flags.postings = false;
    BuildTree(dir_, tree, flags);
  }
  // A fresh copy of the published index without accelerators.
  std::string Copy(int n) {
    // The caller must pass a new n each time, because the number alone tells the copies apart.
    // Copying uses the file helpers without an Env, so none of its operations are counted or made
    // to fail by a FaultEnv.
    const std::string to = tmp_->path() + "/copy" + std::to_string(n);
    EXPECT_FALSE(base::MkdirAll(to, 0700));
    std::vector<base::DirEntry> ents = base::ReadDir(dir_).value();
    for (const base::DirEntry& e : ents) {
      EXPECT_FALSE(base::WriteFile(to + "/" + e.name,
                                   base::ReadFile(dir_ + "/" + e.name).value(),
                                   0600));
    }
    EXPECT_FALSE(base::SyncDir(to));
    return to;
  }
  // A leading dot marks a leftover temporary file; the test wants this list empty after each run.
  std::vector<std::string> Temps(const std::string& dir) {
    std::vector<std::string> out;
    std::vector<base::DirEntry> ents = base::ReadDir(dir).value();
    for (const base::DirEntry& e : ents) {
      if (e.name.starts_with(".")) out.push_back(e.name);
    }
    return out;
  }
};

// One accelerator's build and the check that what the manifest names of it
// is whole.
struct Accelerator {
  const char* name;
  // Takes the Env so that the same build can first be counted and then be made to fail.
  base::Error (*build)(const base::Context&, const std::string&, base::Env*);
  // Opens the accelerator with the manifest's own entry and the record count of the name stems, so
  // a file that does not fit the manifest gives an error here.
  base::Error (*check)(const std::string& dir, const Snapshot& s);
  bool (*named)(const Manifest& m);
};

const Accelerator kAccelerators[] = {
    {"filter", &BuildNameFilter,
     [](const std::string& dir, const Snapshot& s) {
       auto r = NameFilterReader::Open(dir, s.manifest().name_filter,
                                       s.sname().RecordCount());
       return r ? (*r)->Close() : r.error();
     },
     [](const Manifest& m) { return m.name_filter.present; }},
    {"postings", &BuildNamePostings,
     [](const std::string& dir, const Snapshot& s) {
       auto r = NamePostingsReader::Open(dir, s.manifest().name_postings,
                                         s.sname().RecordCount());
       return r ? (*r)->Close() : r.error();
     },
     [](const Manifest& m) { return m.name_postings.present; }},
};

TEST_F(PublishCrashTest, AcceleratorsAtEveryStep) {
  base::Context ctx;
  int n = 1;
  for (const Accelerator& acc : kAccelerators) {
    // A first build without faults counts the file operations, which sets how many steps the loop
    // below must break.
    base::FaultEnv counter(base::DefaultEnv());
    ASSERT_FALSE(acc.build(ctx, Copy(n++), &counter));
    const int64_t steps = counter.OpCount(base::FaultOp::kAny);
    // Guards against an empty test: with hardly any counted operations the loop would pass without
    // breaking much.
    ASSERT_GE(steps, 8);
    for (auto action : {base::FaultAction::kCrash, base::FaultAction::kFail}) {
      // The extra round puts the fault past the last operation. With 12 steps, rounds 1 to 12 must
      // return an error and round 13 must succeed.
      for (int64_t i = 1; i <= steps + 1; ++i) {
        SCOPED_TRACE(::testing::Message()
                     << acc.name << " action " << static_cast<int>(action)
                     << " step " << i);
        const std::string dir = Copy(n++);
        base::FaultEnv env(base::DefaultEnv());
        env.InjectFault(base::FaultOp::kAny, static_cast<int>(i), action);
        base::Error err = acc.build(ctx, dir, &env);
        EXPECT_EQ(static_cast<bool>(err), i <= steps);
        env.PowerCut();

        auto s = OpenSnapshot(dir);
        ASSERT_TRUE(s) << s.error().Message();
        const Manifest& m = (*s)->manifest();
        if (!err) {
          EXPECT_TRUE(acc.named(m));
        }
        // Not tied to success: a build that returned an error may already have replaced the
        // manifest, and then the file it names must still be whole.
        if (acc.named(m)) {
          base::Error bad = acc.check(dir, **s);
          EXPECT_FALSE(bad) << bad.Message();
        }
        EXPECT_EQ(Temps(dir), std::vector<std::string>{});
      }
    }
  }
}

}  // namespace
}  // namespace zodoriduvi::coldv2file
