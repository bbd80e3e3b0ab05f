// Crash test of the hot store's LevelDB files through the file-system seam:
// a writer is killed at every step and the power cut; the store then opens
// and holds every write that was acknowledged as synced, and nothing that
// was never written.
#include <memory>
#include <string>

#include "base/fault_env.h"
#include "gtest/gtest.h"
#include "leveldb/db.h"
#include "zodoriduvi/hotv2/kvenv.h"
#include "zodoriduvi/hotv2/testing.h"

namespace zodoriduvi::hotv2 {
namespace {

constexpr int kKeys = 6;

// Opens (creating) the store in `dir` on `env` and writes k0.. with sync
// until a write fails; returns how many were acknowledged (-1: no open).
int WriteUntilKilled(const std::string& dir, base::Env* env) {
  auto kv_env = NewWritableEnv(env);
  auto logger = NewNullLogger();
  leveldb::Options o;
  o.env = kv_env.get();
  o.info_log = logger.get();
  o.create_if_missing = true;
  leveldb::DB* raw = nullptr;
  if (!leveldb::DB::Open(o, dir, &raw).ok()) return -1;
  std::unique_ptr<leveldb::DB> db(raw);
  leveldb::WriteOptions sync;
  sync.sync = true;
  int acked = 0;
  for (; acked < kKeys; ++acked) {
    const std::string k = "k" + std::to_string(acked);
    if (!db->Put(sync, k, "v" + k).ok()) break;
  }
  return acked;
}

TEST(KvEnvCrashTest, SyncedWritesSurviveAKillAtEveryStep) {
  testutil::ScratchDir tmp;
  base::FaultEnv counter(base::DefaultEnv());
  ASSERT_EQ(WriteUntilKilled(tmp.path() + "/count", &counter), kKeys);
  const int64_t steps = counter.OpCount(base::FaultOp::kAny);
  ASSERT_GE(steps, kKeys * 2);
  for (int64_t i = 1; i <= steps + 1; ++i) {
    SCOPED_TRACE(::testing::Message() << "step " << i << " of " << steps);
    const std::string dir = tmp.path() + "/s" + std::to_string(i);
    base::FaultEnv env(base::DefaultEnv());
    env.InjectFault(base::FaultOp::kAny, static_cast<int>(i),
                    base::FaultAction::kCrash);
    const int acked = WriteUntilKilled(dir, &env);  // the DB is closed here
    env.PowerCut();

    auto kv_env = NewWritableEnv();
    auto logger = NewNullLogger();
    leveldb::Options o;
    o.env = kv_env.get();
    o.info_log = logger.get();
    o.create_if_missing = true;
    leveldb::DB* raw = nullptr;
    leveldb::Status s = leveldb::DB::Open(o, dir, &raw);
    ASSERT_TRUE(s.ok()) << s.ToString();
    std::unique_ptr<leveldb::DB> db(raw);
    for (int k = 0; k < kKeys; ++k) {
      const std::string key = "k" + std::to_string(k);
      std::string v;
      leveldb::Status g = db->Get(leveldb::ReadOptions(), key, &v);
      if (k < acked) {
        EXPECT_TRUE(g.ok()) << key << ": " << g.ToString();
      }
      if (g.ok()) EXPECT_EQ(v, "v" + key);
    }
  }
}

}  // namespace
}  // namespace zodoriduvi::hotv2
