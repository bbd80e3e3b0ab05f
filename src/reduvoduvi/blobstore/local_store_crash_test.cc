// Crash tests of the local store's publish protocol: every put is killed
// (or fails) at every step, the power is cut, and then an object stored
// before is intact and the object being put is either whole or absent.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>

#include <filesystem>

#include "base/encoding.h"
#include "base/fault_env.h"
#include "base/files.h"
#include "base/gotime.h"
#include "base/oserror.h"
#include "reduvoduvi/blobstore/local_store.h"
#include "reduvoduvi/format/reader.h"

namespace reduvoduvi::blobstore {
namespace {

namespace fs = std::filesystem;

std::vector<uint8_t> TestBytes(std::string_view s) {
  return {s.begin(), s.end()};
}

int RefuseLinks(const char*, const char*) {
  errno = EPERM;
  return -1;
}

std::vector<std::string> TempsBelow(const std::string& d) {
  std::vector<std::string> out;
  for (auto& e : fs::recursive_directory_iterator(d)) {
    if (e.path().filename().string().starts_with(".tmp-")) {
      out.push_back(e.path().string());
    }
  }
  return out;
}

enum class Put { kStreamed, kTrusted, kNamed };

class LocalStoreCrashTest : public testing::Test {
 protected:
  void SetUp() override {
    auto t = base::TempDir::Create("", "localcrash-*");
    ASSERT_TRUE(t);
    tmp_.emplace(std::move(*t));
  }
  ObjectRef Ref(std::string_view data) {
    return *NewObjectRef("data", std::string_view("k"), TestBytes(data));
  }
  // A fresh store under its own root holding one durable object and one
  // durable named file.
  std::string Fresh() {
    const std::string root = tmp_->path() + "/r" + std::to_string(++n_);
    LocalStore plain(root);
    EXPECT_FALSE(PutBytes(ctx_, plain, Ref("old"), TestBytes("old")));
    format::BytesReader r(TestBytes("old named"));
    EXPECT_FALSE(plain.PutNamed(ctx_, "keys/old", r));
    return root;
  }
  base::Error Do(LocalStore& s, Put how) {
    switch (how) {
      case Put::kStreamed:
        return PutBytes(ctx_, s, Ref("new object"), TestBytes("new object"));
      case Put::kTrusted:
        return s.PutTrustedBytes(ctx_, Ref("new object"),
                                 TestBytes("new object"));
      case Put::kNamed: {
        format::BytesReader r(TestBytes("new named"));
        return s.PutNamed(ctx_, "keys/new", r);
      }
    }
    return {};
  }
  // What a reader finds after the power came back: the old things whole,
  // the new thing whole or absent (and present when the put succeeded).
  void Check(const std::string& root, Put how, const base::Error& put_err) {
    LocalStore s(root);
    EXPECT_FALSE(s.Verify(ctx_, Ref("old")));
    EXPECT_EQ(Named(s, "keys/old"), "old named");
    bool present = false;
    if (how == Put::kNamed) {
      std::string got = Named(s, "keys/new");
      present = got != "<missing>";
      if (present) {
        EXPECT_EQ(got, "new named");
      }
    } else {
      base::Error v = s.Verify(ctx_, Ref("new object"));
      present = !base::Is(v, kErrObjectNotFound);
      if (present) {
        EXPECT_FALSE(v) << v.Message();
      }
    }
    if (!put_err) {
      EXPECT_TRUE(present);
    }
  }
  std::string Named(LocalStore& s, std::string_view name) {
    auto r = s.GetNamed(ctx_, name);
    if (!r) return "<missing>";
    auto data = format::ReadAll(**r);
    base::IgnoreError((*r)->Close());
    return data ? std::string(base::AsChars(*data)) : "<unreadable>";
  }

  base::Context ctx_;
  std::optional<base::TempDir> tmp_;
  int n_ = 0;
};

TEST_F(LocalStoreCrashTest, PutKilledAtEveryStep) {
  for (bool links : {true, false}) {
    for (Put how : {Put::kStreamed, Put::kTrusted, Put::kNamed}) {
      base::FaultEnv counter(base::DefaultEnv());
      {
        LocalStore s(Fresh(), &counter);
        if (!links) s.SetLinkFuncForTest(&RefuseLinks);
        ASSERT_FALSE(Do(s, how));
      }
      const int64_t steps = counter.OpCount(base::FaultOp::kAny);
      for (int64_t i = 1; i <= steps + 1; ++i) {
        SCOPED_TRACE(testing::Message()
                     << "links " << links << " put " << static_cast<int>(how)
                     << " step " << i << " of " << steps);
        const std::string root = Fresh();
        base::FaultEnv env(base::DefaultEnv());
        env.InjectFault(base::FaultOp::kAny, static_cast<int>(i),
                        base::FaultAction::kCrash);
        LocalStore s(root, &env);
        if (!links) s.SetLinkFuncForTest(&RefuseLinks);
        base::Error err = Do(s, how);
        // (A kill at the last steps, the cleanup of the temporary file,
        // may leave the put successful.)
        if (i > steps) {
          EXPECT_FALSE(err);
        }
        env.PowerCut();
        Check(root, how, err);
        EXPECT_EQ(TempsBelow(root), std::vector<std::string>{});
      }
    }
  }
}

// A failure of any step but the removal of the linked temporary file is
// reported, the directory sync after publishing included; no failed put
// leaves a temporary file behind.
TEST_F(LocalStoreCrashTest, EveryFailedStepIsReported) {
  using base::FaultOp;
  for (FaultOp op :
       {FaultOp::kMkdir, FaultOp::kSyncDir, FaultOp::kCreate, FaultOp::kWrite,
        FaultOp::kSync, FaultOp::kClose, FaultOp::kLink, FaultOp::kRemove}) {
    base::FaultEnv counter(base::DefaultEnv());
    {
      LocalStore s(Fresh(), &counter);
      ASSERT_FALSE(Do(s, Put::kStreamed));
    }
    for (int64_t n = 1; n <= counter.OpCount(op); ++n) {
      SCOPED_TRACE(testing::Message()
                   << "op " << static_cast<int>(op) << " n " << n);
      const std::string root = Fresh();
      base::FaultEnv env(base::DefaultEnv());
      env.InjectFault(op, static_cast<int>(n), base::FaultAction::kFail);
      LocalStore s(root, &env);
      base::Error err = Do(s, Put::kStreamed);
      if (op == FaultOp::kRemove) {
        EXPECT_FALSE(err);  // the object is stored; the leftover is swept
      } else {
        EXPECT_TRUE(base::Is(err, base::kErrInjected)) << err.Message();
        EXPECT_EQ(TempsBelow(root), std::vector<std::string>{});
      }
      Check(root, Put::kStreamed, err);
    }
  }
}

// A put batch (three new objects and one already stored) killed at every
// step of its puts and its commit, then the power cut: the object stored
// before is intact, each object of the batch is whole or absent, all are
// there once Commit returned, and no temporary file is left.
TEST_F(LocalStoreCrashTest, BatchKilledAtEveryStep) {
  const std::vector<std::string> objects = {"batch one", "batch two", "old",
                                            "batch three"};
  auto run = [&](LocalStore& s) -> base::Error {
    std::unique_ptr<PutBatch> b = s.NewPutBatch();
    for (const std::string& o : objects) {
      auto r = b->PutTrustedBytesWithResult(ctx_, Ref(o), TestBytes(o));
      if (!r) return r.error();
    }
    return b->Commit(ctx_);
  };
  base::FaultEnv counter(base::DefaultEnv());
  {
    LocalStore s(Fresh(), &counter);
    ASSERT_FALSE(run(s));
  }
  const int64_t steps = counter.OpCount(base::FaultOp::kAny);
  for (int64_t i = 1; i <= steps + 1; ++i) {
    SCOPED_TRACE(testing::Message() << "step " << i << " of " << steps);
    const std::string root = Fresh();
    base::FaultEnv env(base::DefaultEnv());
    env.InjectFault(base::FaultOp::kAny, static_cast<int>(i),
                    base::FaultAction::kCrash);
    base::Error err;
    {
      LocalStore s(root, &env);
      err = run(s);
    }
    if (i > steps) {
      EXPECT_FALSE(err);
    }
    env.PowerCut();
    LocalStore s(root);
    EXPECT_FALSE(s.Verify(ctx_, Ref("old")));
    for (const std::string& o : objects) {
      base::Error v = s.Verify(ctx_, Ref(o));
      if (!err || !base::Is(v, kErrObjectNotFound)) {
        EXPECT_FALSE(v) << o << ": " << v.Message();
      }
    }
    EXPECT_EQ(TempsBelow(root), std::vector<std::string>{});
  }
}

TEST_F(LocalStoreCrashTest, OpeningForWritingSweepsOldTemporaryFiles) {
  const std::string root = Fresh();
  const std::string obj_dir =
      fs::path(*ObjectPath(root, Ref("old"))).parent_path().string();
  const std::string old_obj = obj_dir + "/.tmp-1";
  const std::string old_key = root + "/keys/.tmp-2";
  const std::string young = root + "/keys/.tmp-3";
  const std::string other = root + "/keys/.tmpx";
  for (const std::string& p : {old_obj, old_key, young, other}) {
    ASSERT_FALSE(base::WriteFile(p, "partial"));
  }
  const int64_t day = LocalStore::kStaleTempAgeNs;
  const int64_t now = base::Time::Now().UnixNanos();
  for (const std::string& p : {old_obj, old_key, other}) {
    struct timeval tv[2];
    tv[0].tv_sec = tv[1].tv_sec = (now - day) / 1000000000 - 1;
    tv[0].tv_usec = tv[1].tv_usec = 0;
    ASSERT_EQ(::utimes(p.c_str(), tv), 0);
  }
  auto store = OpenLocalStoreForWriting(root);
  ASSERT_TRUE(store) << store.error().Message();
  EXPECT_EQ(TempsBelow(root), std::vector<std::string>{young});
  EXPECT_TRUE(fs::exists(other));
  EXPECT_FALSE((*store)->Verify(ctx_, Ref("old")));
  // Nothing left to sweep; a root that does not exist yet is no error.
  EXPECT_EQ((*store)->RemoveStaleTemps(now).value(), 0);
  EXPECT_EQ(LocalStore(root + "/none").RemoveStaleTemps(now).value(), 0);
}

}  // namespace
}  // namespace reduvoduvi::blobstore
