// Crash tests of the key file: writing it, from nothing or its missing
// copy, is killed at every step of the local store underneath and the power
// is cut; a copy that was there stays whole and opens, a new copy is whole
// or absent, and a later Ensure repairs what is missing. The key is made
// once (New runs Argon2id) and the master key text unlocks, so that no step
// pays for an Argon2id run.
#include <gtest/gtest.h>

#include <string>
#include <vector>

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

// Creation from nothing: after a cut at any step the repository holds no
// key file (and is created afresh), or a whole main copy with the recovery
// copy whole or absent. A key file is never half there.
TEST(KeyFileCrashTest, CreationKilledAtEveryStep) {
  base::Context ctx;
  auto tmp = base::TempDir::Create("", "keycrash-*");
  ASSERT_TRUE(tmp);
  auto key = New("repo-2", "pw", "path-index-v1", kNow);
  ASSERT_TRUE(key);
  int n = 0;
  auto empty = [&] {
    const std::string root = tmp->path() + "/c" + std::to_string(++n);
    EXPECT_FALSE(base::MkdirAll(root));
    return root;
  };

  base::FaultEnv counter(base::DefaultEnv());
  {
    blobstore::LocalStore s(empty(), &counter);
    ASSERT_FALSE(Create(ctx, s, key->record));
  }
  const int64_t steps = counter.OpCount(base::FaultOp::kAny);
  ASSERT_GE(steps, 10);
  int absent = 0, main_only = 0, whole = 0;
  for (auto action : {base::FaultAction::kCrash, base::FaultAction::kFail}) {
    for (int64_t i = 1; i <= steps + 1; ++i) {
      SCOPED_TRACE(testing::Message() << "action " << static_cast<int>(action)
                                      << " step " << i << " of " << steps);
      const std::string root = empty();
      base::FaultEnv env(base::DefaultEnv());
      env.InjectFault(base::FaultOp::kAny, static_cast<int>(i), action);
      base::Error created;
      {
        blobstore::LocalStore s(root, &env);
        created = Create(ctx, s, key->record);
      }
      env.PowerCut();

      blobstore::LocalStore after(root);
      auto loaded = Load(ctx, after);
      if (!loaded) {
        ASSERT_TRUE(base::Is(loaded.error(), blobstore::kErrObjectNotFound))
            << loaded.error().Message();
        EXPECT_TRUE(created);
        ++absent;
        ASSERT_FALSE(Create(ctx, after, key->record));
      } else {
        EXPECT_EQ(loaded->record, key->record);
        EXPECT_TRUE(loaded->missing.empty() ||
                    loaded->missing ==
                        std::vector<std::string>{std::string(kRecoveryName)});
        if (!created) {
          EXPECT_TRUE(loaded->missing.empty());
        }
        ++(loaded->missing.empty() ? whole : main_only);
        auto repaired =
            Ensure(ctx, after, "repo-2", key->master_key_text, "", kNow);
        ASSERT_TRUE(repaired) << repaired.error().Message();
        EXPECT_EQ(repaired->master_key_text, key->master_key_text);
      }
      auto both = Load(ctx, after);
      ASSERT_TRUE(both);
      EXPECT_TRUE(both->missing.empty());
      EXPECT_EQ(both->record, key->record);
    }
  }
  // Every outcome was met: the cut came before, between and after the two
  // copies.
  EXPECT_GT(absent, 0);
  EXPECT_GT(main_only, 0);
  EXPECT_GT(whole, 0);
}

}  // namespace
}  // namespace reduvoduvi::repositoryencryption
