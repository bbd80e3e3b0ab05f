#include "base/fault_env.h"

#include <gtest/gtest.h>

#include <functional>

#include "base/files.h"
#include "base/oserror.h"

namespace base {
namespace {

// A FaultEnv over memory with the directory /d already durable.
class FaultEnvTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(mem_->Mkdir("/d")); }

  // Writes a file through the fault env; `sync` decides what is durable.
  void Write(const std::string& path, std::string_view data, bool sync) {
    auto f = env_.NewWritableFile(path);
    ASSERT_TRUE(f) << f.error().Message();
    ASSERT_FALSE((*f)->Append(data));
    if (sync) {
      ASSERT_FALSE((*f)->Sync());
    }
    ASSERT_FALSE((*f)->Close());
  }
  std::string Get(const std::string& path) {
    Result<std::string> r = ReadFile(*mem_, path);
    return r ? *r : "<missing>";
  }
  std::vector<std::string> Names(const std::string& dir = "/d") {
    std::vector<std::string> out;
    std::vector<DirEntry> ents = mem_->ListDir(dir).value();
    for (const DirEntry& e : ents) out.push_back(e.name);
    return out;
  }

  std::unique_ptr<Env> mem_ = NewMemEnv();
  FaultEnv env_{mem_.get()};
};

TEST_F(FaultEnvTest, PowerCutKeepsOnlyWhatWasSynced) {
  Write("/d/synced", "abc", true);
  Write("/d/unsynced", "abc", false);
  ASSERT_FALSE(env_.SyncDir("/d"));
  {
    auto f = env_.NewWritableFile("/d/tail");
    ASSERT_FALSE((*f)->Append("keep"));
    ASSERT_FALSE((*f)->Sync());
    ASSERT_FALSE((*f)->Append("lose"));
    ASSERT_FALSE((*f)->Close());
  }
  ASSERT_FALSE(env_.SyncDir("/d"));
  Write("/d/new", "x", true);  // data synced, but its name never was
  env_.PowerCut();
  EXPECT_EQ(Get("/d/synced"), "abc");
  EXPECT_EQ(Get("/d/unsynced"), "");
  EXPECT_EQ(Get("/d/tail"), "keep");
  EXPECT_EQ(Names(), (std::vector<std::string>{"synced", "tail", "unsynced"}));
}

TEST_F(FaultEnvTest, PowerCutUndoesUnsyncedDirectoryChanges) {
  Write("/d/old", "old", true);
  Write("/d/gone", "bytes", true);
  ASSERT_FALSE(env_.SyncDir("/d"));
  Write("/d/tmp", "new", true);
  ASSERT_FALSE(env_.Rename("/d/tmp", "/d/old"));
  ASSERT_FALSE(env_.Remove("/d/gone"));
  ASSERT_FALSE(env_.Link("/d/old", "/d/hard"));
  ASSERT_FALSE(env_.Mkdir("/d/sub"));
  EXPECT_EQ(Get("/d/old"), "new");
  env_.PowerCut();
  // Newest first: the link, the remove, the rename (the replaced file comes
  // back) and the create are all undone.
  EXPECT_EQ(Names(), (std::vector<std::string>{"gone", "old"}));
  EXPECT_EQ(Get("/d/old"), "old");
  EXPECT_EQ(Get("/d/gone"), "bytes");
}

TEST_F(FaultEnvTest, DirectorySyncMakesRenameDurableButNotUnsyncedData) {
  Write("/d/old", "old", true);
  ASSERT_FALSE(env_.SyncDir("/d"));
  Write("/d/tmp", "new", /*sync=*/false);  // the bug atomic writes must avoid
  ASSERT_FALSE(env_.Rename("/d/tmp", "/d/old"));
  ASSERT_FALSE(env_.SyncDir("/d"));
  env_.PowerCut();
  EXPECT_EQ(Get("/d/old"), "");  // the name survived, the bytes did not
}

TEST_F(FaultEnvTest, FailedStepIsStickyAndNamedInjected) {
  env_.InjectFault(FaultOp::kWrite, 2, FaultAction::kFail);
  auto f = env_.NewWritableFile("/d/f");
  ASSERT_TRUE(f);
  ASSERT_FALSE((*f)->Append("1"));
  Error e = (*f)->Append("2");
  EXPECT_EQ(e.Message(), "write /d/f: injected fault");
  EXPECT_TRUE(Is(e, kErrInjected));
  EXPECT_EQ(CategoryOf(e), Category::kIO);
  // Never retried: the next steps report the first failure.
  EXPECT_EQ((*f)->Append("3"), e);
  EXPECT_EQ((*f)->Sync(), e);
  EXPECT_EQ((*f)->Close(), e);
  EXPECT_EQ(env_.OpCount(FaultOp::kWrite), 2);
  EXPECT_EQ(env_.OpCount(FaultOp::kCreate), 1);
}

TEST_F(FaultEnvTest, DroppedStepsReportSuccessAndLoseTheirEffect) {
  env_.InjectFault(FaultOp::kSync, 1, FaultAction::kDrop);
  Write("/d/f", "data", true);
  ASSERT_FALSE(env_.SyncDir("/d"));
  env_.InjectFault(FaultOp::kWrite, 1, FaultAction::kDrop);
  {
    auto f = env_.NewWritableFile("/d/hole");
    ASSERT_FALSE((*f)->Append("ab"));
    ASSERT_FALSE((*f)->Append("cd"));
    ASSERT_FALSE((*f)->Close());
  }
  EXPECT_EQ(Get("/d/hole"), std::string("\0\0cd", 4));
  env_.InjectFault(FaultOp::kSyncDir, 1, FaultAction::kDrop);
  ASSERT_FALSE(env_.SyncDir("/d"));
  env_.PowerCut();
  EXPECT_EQ(Get("/d/f"), "");              // the lying sync kept nothing
  EXPECT_EQ(Get("/d/hole"), "<missing>");  // the lying directory sync
}

// SyncFile makes a file durable by its path, as the file's own Sync would:
// also one closed unsynced, or written on by another writer since. A
// dropped one keeps nothing; a failed one is counted and reported.
TEST_F(FaultEnvTest, SyncFileByPath) {
  Write("/d/late", "abc", false);
  Write("/d/lied", "abc", false);
  Write("/d/failed", "abc", false);
  ASSERT_FALSE(env_.SyncDir("/d"));
  ASSERT_FALSE(env_.SyncFile("/d/late"));
  env_.InjectFault(FaultOp::kSyncFile, 1, FaultAction::kDrop);
  ASSERT_FALSE(env_.SyncFile("/d/lied"));
  env_.InjectFault(FaultOp::kSyncFile, 1, FaultAction::kFail);
  Error e = env_.SyncFile("/d/failed");
  EXPECT_TRUE(Is(e, kErrInjected));
  EXPECT_EQ(e.Message(), "sync /d/failed: injected fault");
  EXPECT_EQ(env_.OpCount(FaultOp::kSyncFile), 3);
  EXPECT_TRUE(IsNotExist(env_.SyncFile("/d/none")));
  env_.PowerCut();
  EXPECT_EQ(Get("/d/late"), "abc");
  EXPECT_EQ(Get("/d/lied"), "");
  EXPECT_EQ(Get("/d/failed"), "");
}

TEST_F(FaultEnvTest, CrashStopsEverythingUntilPowerCut) {
  auto f = env_.NewWritableFile("/d/f");
  ASSERT_TRUE(f);
  env_.InjectFault(FaultOp::kAny, 2, FaultAction::kCrash);
  ASSERT_FALSE((*f)->Append("1"));
  EXPECT_TRUE(Is((*f)->Sync(), kErrInjected));
  EXPECT_TRUE(env_.crashed());
  EXPECT_TRUE(Is(env_.Mkdir("/d/x"), kErrInjected));
  EXPECT_TRUE(Is(env_.Stat("/d/f").error(), kErrInjected));
  env_.PowerCut();
  EXPECT_FALSE(env_.crashed());
  EXPECT_EQ(Names(), std::vector<std::string>{});
  // A file of the dead process stays dead.
  EXPECT_TRUE(Is((*f)->Append("2"), kErrInjected));
  EXPECT_FALSE(env_.Mkdir("/d/x"));
}

// Publishes v2 over a durable v1 with a crash (or a failure) at every step,
// then cuts the power: the file holds v1 or v2, whole, and no temporary file
// survives. Once the publish reported success, only v2 may be found.
TEST_F(FaultEnvTest, WriteFileAtomicAtEveryStep) {
  const std::string big(100000, 'n');
  ASSERT_FALSE(WriteFileAtomic(env_, "/d/state", "v1"));
  const int64_t base = env_.OpCount(FaultOp::kAny);
  ASSERT_FALSE(WriteFileAtomic(env_, "/d/state", big));
  const int64_t steps = env_.OpCount(FaultOp::kAny) - base;
  ASSERT_GE(steps, 6);  // create, write, sync, close, rename, sync dir
  for (FaultAction action : {FaultAction::kCrash, FaultAction::kFail}) {
    for (int64_t i = 1; i <= steps + 1; ++i) {
      SCOPED_TRACE(testing::Message()
                   << "action " << static_cast<int>(action) << " step " << i);
      ASSERT_FALSE(WriteFileAtomic(env_, "/d/state", "v1"));
      env_.InjectFault(FaultOp::kAny, static_cast<int>(i), action);
      Error err = WriteFileAtomic(env_, "/d/state", big);
      EXPECT_EQ(static_cast<bool>(err), i <= steps);
      if (action == FaultAction::kFail) {
        // No power cut: a failure before the rename leaves v1.
        std::string now = Get("/d/state");
        EXPECT_TRUE(now == "v1" || now == big);
        EXPECT_EQ(Names(), std::vector<std::string>{"state"});
      }
      env_.PowerCut();
      std::string got = Get("/d/state");
      EXPECT_TRUE(got == "v1" || (got == big)) << got.size();
      if (!err) {
        EXPECT_EQ(got, big);
      }
      EXPECT_EQ(Names(), std::vector<std::string>{"state"});
    }
  }
}

}  // namespace
}  // namespace base
