// Crash test of the key file: writing its missing copy is killed at every
// step of the local store underneath and the power is cut; the copy that
// was there stays whole and opens, the new copy is whole or absent, and a
// later Ensure repairs what is missing. (Creating both copies goes through
// the same puts, one after the other; the master key text unlocks here so
// that no step pays for an Argon2id run.)
#include <gtest/gtest.h>

#include "base/fault_env.h"
#include "base/files.h"
#include "reduvoduvi/blobstore/local_store.h"
#include "reduvoduvi/format/reader.h"
#include "reduvoduvi/repositoryencryption/repositoryencryption.h"

namespace reduvoduvi::repositoryencryption {
namespace {

const base::Time kNow = base::Time::Unix(1700000000);

TEST(KeyFileCrashTest, RepairKilledAtEveryStep) {
  base::Context ctx;
  auto tmp = base::TempDir::Create("", "keycrash-*");
  ASSERT_TRUE(tmp);
  auto key = New("repo-1", "pw", "", kNow);
  ASSERT_TRUE(key);
  auto text = EncodeMetadata(key->record);
  ASSERT_TRUE(text);
  int n = 0;
  // A repository whose key file has only its main copy, durably.
  auto fresh = [&] {
    const std::string root = tmp->path() + "/r" + std::to_string(++n);
    blobstore::LocalStore plain(root);
    format::BytesReader r(std::span<const uint8_t>(
        reinterpret_cast<const uint8_t*>(text->data()), text->size()));
    EXPECT_FALSE(plain.PutNamed(ctx, kMainName, r));
    return root;
  };

  base::FaultEnv counter(base::DefaultEnv());
  {
    blobstore::LocalStore s(fresh(), &counter);
    ASSERT_TRUE(Ensure(ctx, s, "repo-1", key->master_key_text, "", kNow));
  }
  const int64_t steps = counter.OpCount(base::FaultOp::kAny);
  ASSERT_GE(steps, 6);
  for (auto action : {base::FaultAction::kCrash, base::FaultAction::kFail}) {
    for (int64_t i = 1; i <= steps + 1; ++i) {
      SCOPED_TRACE(testing::Message() << "action " << static_cast<int>(action)
                                      << " step " << i << " of " << steps);
      const std::string root = fresh();
      base::FaultEnv env(base::DefaultEnv());
      env.InjectFault(base::FaultOp::kAny, static_cast<int>(i), action);
      bool repaired = false;
      {
        blobstore::LocalStore s(root, &env);
        repaired = static_cast<bool>(
            Ensure(ctx, s, "repo-1", key->master_key_text, "", kNow));
      }
      env.PowerCut();

      blobstore::LocalStore after(root);
      auto loaded = Load(ctx, after);
      ASSERT_TRUE(loaded) << loaded.error().Message();
      EXPECT_EQ(loaded->record, key->record);
      if (repaired) {
        EXPECT_TRUE(loaded->missing.empty());
      }
      ASSERT_TRUE(Ensure(ctx, after, "repo-1", key->master_key_text, "", kNow));
      auto both = Load(ctx, after);
      ASSERT_TRUE(both);
      EXPECT_TRUE(both->missing.empty());
    }
  }
}

}  // namespace
}  // namespace reduvoduvi::repositoryencryption
