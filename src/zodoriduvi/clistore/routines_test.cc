/*
 * Runs the store's file-system routines against real files in a temporary directory. The lock
 * tests take flock locks twice within one process, from a second thread and from a helper process,
 * and check who is refused and with which error. The write tests compare exact bytes, modes and
 * directory listings, then replay a write with a crash at one step after another. Result values
 * are true on success, while base::Error is true on failure, so ASSERT_FALSE around a call that
 * returns an Error means it succeeded.
 */
#include "zodoriduvi/clistore/routines.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "base/context.h"
#include "base/fault_env.h"
#include "base/fileinfo.h"
#include "base/files.h"
#include "base/oserror.h"
#include "zodoriduvi/clistore/testing_test.h"

namespace zodoriduvi::clistore {
namespace {

using std::chrono::milliseconds;

// Gives a test its own directory, with paths below it built by P.
class RoutinesTest : public ::testing::Test {
 protected:
  // The directory is kept in canonical form because tests compare Canonical's output with strings
  // built by P. If the temporary directory were reached through a link, the raw path would not
  // match.
  void SetUp() override {
    auto t = base::TempDir::Create("", "routines-*");
    ASSERT_TRUE(t);
    tmp_ = std::make_unique<base::TempDir>(std::move(*t));
    auto canon = Canonical(tmp_->path());
    ASSERT_TRUE(canon);
    dir_ = *canon;
  }
  std::string P(const std::string& rel) const { return dir_ + "/" + rel; }
  void Touch(const std::string& rel) {
    ASSERT_FALSE(base::WriteFile(P(rel), "x"));
  }

  std::unique_ptr<base::TempDir> tmp_;
  std::string dir_;
  // Never ended by a test; those that need cancellation derive a CancelScope from it.
  base::Context bg_;
};

// Walks one lock file through exclusive, shared and free again, so the order of the Close calls
// matters.
TEST_F(RoutinesTest, LocksConflictInOneProcessAndSharedHoldersCoexist) {
  const std::string path = P("a.lock");
  auto first = LockFile(bg_, path, {});
  ASSERT_TRUE(first);
  // flock belongs to the open file: a second open in this process conflicts.
  auto second = LockFile(bg_, path, {});
  ASSERT_FALSE(second);
  EXPECT_TRUE(base::Is(second.error(), kErrIndexLocked));
  EXPECT_EQ(second.error().Message(), "index locked");
  auto shared_blocked = ReadLockFile(bg_, path, {});
  EXPECT_TRUE(base::Is(shared_blocked.error(), kErrIndexLocked));
  ASSERT_FALSE(first->Close());
  ASSERT_FALSE(first->Close());  // a second Close does nothing

  auto r1 = ReadLockFile(bg_, path, {});
  auto r2 = ReadLockFile(bg_, path, {});
  ASSERT_TRUE(r1);
  ASSERT_TRUE(r2);
  // An exclusive request waits while any shared holder remains.
  ASSERT_FALSE(r1->Close());
  // r2 still holds the lock, so this request polls until its 50 ms are over and fails.
  auto ex = LockFile(bg_, path, {.wait = true, .timeout = milliseconds(50)});
  EXPECT_TRUE(base::Is(ex.error(), kErrIndexLocked));
  ASSERT_FALSE(r2->Close());
  // The Lock is a temporary here and is released at the end of the statement.
  EXPECT_TRUE(LockFile(bg_, path, {}));
  Lock absent;
  EXPECT_FALSE(absent.Close());
}

TEST_F(RoutinesTest, SharedLockNeedsItsFileExclusiveCreatesIt) {
  // With no umask the file mode is exactly what open asked for. Under a umask of 077 a wrong 0666
  // would also end up as 0600 and go unnoticed.
  mode_t old = ::umask(0);
  auto shared = ReadLockFile(bg_, P("missing.lock"), {});
  ASSERT_FALSE(shared);
  EXPECT_TRUE(base::IsNotExist(shared.error()));
  EXPECT_EQ(shared.error().Message(),
            "open " + P("missing.lock") + ": no such file or directory");
  // A refused shared request must not leave a lock file behind.
  EXPECT_FALSE(base::Lstat(P("missing.lock")));
  auto ex = LockFile(bg_, P("missing.lock"), {});
  ::umask(old);
  ASSERT_TRUE(ex);
  auto st = base::Lstat(P("missing.lock"));
  ASSERT_TRUE(st);
  EXPECT_EQ(st->mode & 0777, 0600u);
}

// Polling every 20 ms with a 50 ms limit puts the attempts at about 0, 20, 40 and 60 ms, and the
// last one gives up. The test checks just the lower bound, since a loaded machine can take longer.
TEST_F(RoutinesTest, TimeoutFailsAtTheFirstAttemptAtOrAfterIt) {
  const std::string path = P("t.lock");
  auto held = LockFile(bg_, path, {});
  ASSERT_TRUE(held);
  auto start = std::chrono::steady_clock::now();
  auto r = LockFile(bg_, path, {.wait = true, .timeout = milliseconds(50)});
  auto elapsed = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), kErrIndexLocked));
  EXPECT_GE(elapsed, milliseconds(50));
}

TEST_F(RoutinesTest, WaitWithoutTimeoutEndsAtReleaseOrCancellation) {
  const std::string path = P("w.lock");
  auto held = LockFile(bg_, path, {});
  ASSERT_TRUE(held);
  std::thread releaser([&] {
    std::this_thread::sleep_for(milliseconds(60));
    base::IgnoreError(held->Close());
  });
  // A zero timeout with `wait` set means no limit, so a release that went unseen would hang the
  // test here rather than fail it.
  auto got = LockFile(bg_, path, {.wait = true});
  releaser.join();
  ASSERT_TRUE(got) << got.error().Message();

  base::CancelScope scope(bg_);
  std::thread canceller([&] {
    std::this_thread::sleep_for(milliseconds(60));
    scope.Cancel();
  });
  // The lock in the way is now `got`, taken above by this same thread and held to the end of the
  // test. Nothing releases it, so the wait can end by cancellation alone.
  auto waited = ReadLockFile(scope.ctx(), path, {.wait = true});
  canceller.join();
  ASSERT_FALSE(waited);
  EXPECT_TRUE(base::Is(waited.error(), base::kErrCanceled));
}

TEST_F(RoutinesTest, EndedScopeFailsWithoutAttempting) {
  base::CancelScope scope(bg_);
  scope.Cancel();
  // Nobody holds this lock, so the ended scope is the sole reason to fail.
  auto r = LockFile(scope.ctx(), P("free.lock"), {.wait = true});
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), base::kErrCanceled));
  // The file was opened (and created) before the check; it is not locked.
  EXPECT_TRUE(LockFile(bg_, P("free.lock"), {}));
}

TEST_F(RoutinesTest, LockHeldByAnotherProcess) {
  const std::string path = P("other.lock");
  Touch("other.lock");
  {
    // The inner block ends the exclusive holder before a shared one starts on the same file.
    testing::FlockHolder holder(path, "-x");
    ASSERT_TRUE(holder.held());
    auto ex = LockFile(bg_, path, {});
    EXPECT_TRUE(base::Is(ex.error(), kErrIndexLocked));
    auto sh = ReadLockFile(bg_, path, {});
    EXPECT_TRUE(base::Is(sh.error(), kErrIndexLocked));
    holder.Stop();  // the process ends: its lock goes with it
    EXPECT_TRUE(LockFile(bg_, path, {}));
  }
  // A shared holder in another process admits further readers and keeps an exclusive request out.
  testing::FlockHolder reader(path, "-s");
  ASSERT_TRUE(reader.held());
  EXPECT_TRUE(ReadLockFile(bg_, path, {}));
  EXPECT_TRUE(base::Is(LockFile(bg_, path, {}).error(), kErrIndexLocked));
}

TEST_F(RoutinesTest, BuildLockClosesTheWriterWhenTheSlotFails) {
  auto writer = LockFile(bg_, P("writer.lock"), {});
  auto slot = LockFile(bg_, P("slot.lock"), {});
  ASSERT_TRUE(writer);
  ASSERT_TRUE(slot);
  BuildLock build{std::move(*writer), std::move(*slot)};
  // The slot's descriptor vanishes behind its back: its close fails.
  ASSERT_EQ(::close(build.slot.fd()), 0);
  // Close starts with the slot, so the failure comes before the writer's turn. The writer must be
  // released all the same, which the fresh LockFile below proves.
  base::Error err = build.Close();
  EXPECT_TRUE(err);
  EXPECT_FALSE(build.writer.held());
  EXPECT_TRUE(LockFile(bg_, P("writer.lock"), {}));
  BuildLock empty;
  EXPECT_FALSE(empty.Close());
}

TEST_F(RoutinesTest, Canonical) {
  ASSERT_FALSE(base::MkdirAll(P("b/real")));
  ASSERT_EQ(::symlink(P("b").c_str(), P("link").c_str()), 0);
  ASSERT_EQ(::symlink(P("nowhere").c_str(), P("dangling").c_str()), 0);
  Touch("file");
  // The first case exists nowhere on disk, so its result comes from cleaning the text alone:
  // "a/.." cancels out, and the double and the trailing slash go.
  struct Case {
    std::string in, want;
  } cases[] = {
      {"/no-such-root-x/a/../b//c/", "/no-such-root-x/b/c"},
      {P("link/new/file"), P("b/new/file")},
      {P("link/real"), P("b/real")},
      {P("link/./real/.."), P("b")},
      // A link to a missing target: the prefix that resolves, then the tail.
      {P("dangling/x"), P("dangling/x")},
  };
  for (const auto& c : cases) {
    auto got = Canonical(c.in);
    ASSERT_TRUE(got) << c.in << ": " << got.error().Message();
    EXPECT_EQ(*got, c.want) << c.in;
  }
  EXPECT_FALSE(Canonical(P("file/below")));  // not a directory
  // Permission denied is returned, not skipped over.
  ASSERT_FALSE(base::MkdirAll(P("private/inner")));
  ASSERT_EQ(::chmod(P("private").c_str(), 0700), 0);
  // Opening dir_ to 0755 lets another user get as far as "private", whose 0700 then stops the
  // lookup.
  ASSERT_EQ(::chmod(dir_.c_str(), 0755), 0);
  const std::string probe = P("private/inner/x");
  // The exit code tells the outcomes apart: 0 for a permission error, 1 for a path that resolved
  // after all, 2 for a different error.
  int code = testing::RunAsNobody([&] {
    auto r = Canonical(probe);
    if (r) return 1;
    return base::IsPermission(r.error()) ? 0 : 2;
  });
  EXPECT_EQ(code, 0);
}

// Besides the prefix traps, "/a/../b" is really "/b" and so outside, the root "/" already ends in
// its separator, and a relative path is not inside an absolute root.
TEST(Contains, Table) {
  struct Case {
    const char* root;
    const char* path;
    bool want;
  } cases[] = {
      {"/a", "/a", true},   {"/a", "/a/..b", true}, {"/a", "/a/b/c", true},
      {"/a", "/ab", false}, {"/a", "/", false},     {"/a", "/a/../b", false},
      {"/", "/x", true},    {"/a", "a", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Contains(c.root, c.path), c.want) << c.root << " " << c.path;
  }
}

TEST_F(RoutinesTest, FileIdentityAndValidateRoot) {
  ASSERT_FALSE(base::MkdirAll(P("root")));
  Touch("plain");
  auto id = FileIdentity(P("root"));
  ASSERT_TRUE(id);
  struct stat st;
  ASSERT_EQ(::stat(P("root").c_str(), &st), 0);
  EXPECT_EQ(*id, "unix:" + std::to_string(st.st_dev) + ":" +
                     std::to_string(st.st_ino));
  auto file = FileIdentity(P("plain"));
  ASSERT_FALSE(file);
  EXPECT_EQ(file.error().Message(), "source is not a directory: " + P("plain"));
  EXPECT_TRUE(base::IsNotExist(FileIdentity(P("gone")).error()));

  EXPECT_FALSE(ValidateRoot(P("root"), *id));
  // The old directory is renamed, not removed. While it exists its inode number stays taken, so
  // the new "root" is certain to have another identity; after a removal the number could be
  // reused.
  ASSERT_EQ(::rename(P("root").c_str(), P("old-root").c_str()), 0);
  ASSERT_FALSE(base::MkdirAll(P("root")));
  EXPECT_TRUE(base::Is(ValidateRoot(P("root"), *id), kErrRootIdentityChanged));
}

struct Rec {
  std::string name;
  int n = 0;
};
// Lets AtomicJSON serialize a Rec; the order of the Field calls is the order in the expected
// bytes.
void WriteJson(base::JsonWriter& w, const Rec& r) {
  w.BeginObject();
  w.Field("name", r.name);
  w.Field("n", r.n);
  w.EndObject();
}

TEST_F(RoutinesTest, AtomicJSONWritesOneCompactLine) {
  mode_t old = ::umask(0);
  // The error is kept and checked after the umask is restored, so a failed assertion cannot leave
  // the process with umask 0.
  base::Error err = AtomicJSON(P("state.json"), Rec{"<a&b>", 7});
  ::umask(old);
  ASSERT_FALSE(err);
  auto data = base::ReadFile(P("state.json"));
  ASSERT_TRUE(data);
  EXPECT_EQ(*data, "{\"name\":\"\\u003ca\\u0026b\\u003e\",\"n\":7}\n");
  auto st = base::Lstat(P("state.json"));
  EXPECT_EQ(st->mode & 0777, 0600u);
  ASSERT_FALSE(AtomicJSON(P("state.json"), Rec{"second", 1}));
  EXPECT_EQ(*base::ReadFile(P("state.json")),
            "{\"name\":\"second\",\"n\":1}\n");
  // One entry after two writes shows that the second replaced the first and no temporary file
  // stayed.
  auto names = base::ReadDir(dir_);
  ASSERT_TRUE(names);
  EXPECT_EQ(names->size(), 1u);
}

TEST_F(RoutinesTest, AtomicJSONOverADirectoryFailsAndLeavesNoTemporary) {
  ASSERT_FALSE(base::MkdirAll(P("target/inner")));
  // A file cannot be renamed over a directory, so the write gets as far as its rename and must
  // then clean up.
  base::Error err = AtomicJSON(P("target"), Rec{"x", 1});
  ASSERT_TRUE(err);
  // The temporary name ends in random characters, so only the start of the message is compared.
  EXPECT_EQ(err.Message().rfind("rename " + P(".publish-"), 0), 0u)
      << err.Message();
  auto names = base::ReadDir(dir_);
  ASSERT_TRUE(names);
  ASSERT_EQ(names->size(), 1u);
  EXPECT_EQ((*names)[0].name, "target");
  EXPECT_TRUE(base::IsNotExist(AtomicJSON(P("no/dir/x.json"), Rec{})));
}

TEST_F(RoutinesTest, AtomicJSONSurvivesACrashAtEveryStep) {
  const std::string path = P("state.json");
  const std::string old_bytes = "{\"name\":\"old\",\"n\":1}\n";
  const std::string new_bytes = "{\"name\":\"new\",\"n\":2}\n";
  ASSERT_FALSE(base::WriteFile(path, old_bytes));
  int64_t steps = 0;
  {
    // A run without faults counts the operations, and the loop below then crashes at each of them
    // in turn.
    base::FaultEnv env(base::DefaultEnv());
    ASSERT_FALSE(AtomicJSON(path, Rec{"new", 2}, env));
    steps = env.OpCount(base::FaultOp::kAny);
  }
  ASSERT_GE(steps, 5);  // create, write, sync, close, rename, directory sync
  for (int64_t n = 1; n <= steps; ++n) {
    // Puts the old content back directly, not through the fault environment, so that a round does
    // not depend on how the last one ended.
    ASSERT_FALSE(base::WriteFile(path, old_bytes));
    base::FaultEnv env(base::DefaultEnv());
    env.InjectFault(base::FaultOp::kAny, static_cast<int>(n),
                    base::FaultAction::kCrash);
    base::Error err = AtomicJSON(path, Rec{"new", 2}, env);
    EXPECT_TRUE(base::Is(err, base::kErrInjected)) << n;
    env.PowerCut();
    auto got = base::ReadFile(path);
    ASSERT_TRUE(got) << n;
    // Either content is right, depending on whether the rename took hold before the cut. An empty,
    // partial or mixed file is not.
    EXPECT_TRUE(*got == old_bytes || *got == new_bytes) << n << ": " << *got;
    auto names = base::ReadDir(dir_);
    ASSERT_TRUE(names);
    EXPECT_EQ(names->size(), 1u) << n << ": a temporary file survived";
  }
}

TEST_F(RoutinesTest, RemoveTreeRemovesLinksNotTheirTargets) {
  ASSERT_FALSE(base::MkdirAll(P("keep")));
  Touch("keep/data");
  ASSERT_FALSE(base::MkdirAll(P("tree/a/b")));
  Touch("tree/a/b/f");
  // A removal that followed this link would delete keep/data, which is checked below.
  ASSERT_EQ(::symlink(P("keep").c_str(), P("tree/a/link").c_str()), 0);
  ASSERT_FALSE(RemoveTree(P("tree")));
  EXPECT_FALSE(base::Lstat(P("tree")));
  EXPECT_TRUE(base::Lstat(P("keep/data")));
  EXPECT_FALSE(RemoveTree(P("tree")));  // already gone
  Touch("single");
  ASSERT_FALSE(RemoveTree(P("single")));
  EXPECT_FALSE(base::Lstat(P("single")));
}

// Three blocks make 3 * 512 = 1536 bytes. A negative count means unknown; converted to unsigned it
// would become a huge size.
TEST(MetadataAllocation, BlocksTimes512) {
  struct stat st {};
  st.st_blocks = 3;
  EXPECT_EQ(MetadataAllocation(st), 1536u);
  st.st_blocks = -1;
  EXPECT_EQ(MetadataAllocation(st), std::nullopt);
}

}  // namespace
}  // namespace zodoriduvi::clistore
