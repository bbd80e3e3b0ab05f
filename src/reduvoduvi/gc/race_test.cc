// Backup runs racing a slow finalize, on a real repository.
#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <set>
#include <thread>

#include "reduvoduvi/blobstore/fault_store_for_testing.h"
#include "reduvoduvi/format/errors.h"
#include "reduvoduvi/gc/collect_fixture_for_testing.h"
#include "reduvoduvi/gc/finalize.h"
#include "reduvoduvi/gc/mark.h"
#include "reduvoduvi/gc/plan.h"
#include "reduvoduvi/gc/repo_for_testing.h"
#include "reduvoduvi/publish/lease.h"
#include "reduvoduvi/publish/restore_pin.h"
#include "reduvoduvi/repository/lease_renewal.h"

namespace reduvoduvi::gc {
namespace {

namespace fs = std::filesystem;
using blobstore::testing_support::FaultRule;
using blobstore::testing_support::FaultStore;
using blobstore::testing_support::ParseFaultRules;
using namespace testing_support;

class RaceTest : public CollectFixture {};

// A slow finalize deletes the chunks of a collected revision while a backup
// of the same content cuts the very same chunks again. Whatever the
// interleaving, every published revision must stay complete.
TEST_F(RaceTest, BackupRacingFinalizeNeverLosesAChunk) {
  std::mt19937 rng(28);
  const std::string dir = tmp_ + "/src-race";
  for (int f = 0; f < 3; ++f) {
    WriteFile(dir + "/f" + std::to_string(f), Pattern(30000, 50 + f));
  }
  FaultStore slow(store_, *ParseFaultRules("delay:delete:*:1:3"));
  int refused = 0, held = 0, collected = 0;
  // Each round collects the revision the previous round published.
  std::optional<std::string> old;
  for (int round = 0; round < 50; ++round) {
    if (!old) {
      auto made = BackUp(store_.get(), dir);
      ASSERT_TRUE(made.has_value()) << made.error().Message();
      old = *made;
    }
    ASSERT_FALSE(StoreDeletion(*store_, *old));
    MarkGCOptions mo;
    mo.deleted_revision_ids = {*old};
    ASSERT_TRUE(MarkGC({}, *store_, mo).has_value());

    const int delay_ms = std::uniform_int_distribution<int>(0, 40)(rng);
    const int finalize_delay_ms =
        std::uniform_int_distribution<int>(0, 40)(rng);
    std::optional<base::Result<std::string>> fresh;
    std::thread backup([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
      repository::Options o = BackupOptions();
      o.lease_ttl = std::chrono::seconds(1);
      fresh = BackUp(&slow, dir, o);
    });
    FinalizeOptions fo;
    fo.delete_budget = 1000;
    fo.exclude_deleted_revisions = true;
    fo.barrier_ttl = std::chrono::seconds(1);
    FinalizeResult r;
    std::this_thread::sleep_for(std::chrono::milliseconds(finalize_delay_ms));
    base::Error ferr = FinalizeStoredTombstones({}, slow, fo, &r);
    backup.join();
    ASSERT_FALSE(ferr) << ferr.Message();
    if (r.stop_reason == "active-lease") ++held;
    if (!r.deleted.empty()) ++collected;
    old.reset();
    if (*fresh) old = **fresh;
    if (!*fresh) {
      // Refused under the barrier, or (on a loaded machine) its lease
      // lapsed: either way it published nothing.
      ASSERT_TRUE(base::Is(fresh->error(), kErrDeleteBarrierActive) ||
                  base::Is(fresh->error(), repository::kErrLeaseLost))
          << fresh->error().Message();
      ++refused;
      // A run refused after it stored its lease leaves the lease in force
      // until it runs out; the next round's first backup would lose to it.
      for (;;) {
        auto leases = publish::ListBackupLeases({}, *store_);
        ASSERT_TRUE(leases.has_value());
        const int64_t now = publish::UnixNano(std::chrono::system_clock::now());
        if (std::none_of(leases->begin(), leases->end(),
                         [&](const publish::BackupLease& l) {
                           return l.expires_at_unix_nano > now;
                         })) {
          break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
    }
    auto check = CheckRepository(*store_);
    ASSERT_TRUE(check.has_value()) << check.error().Message();
    ASSERT_TRUE(check->OK()) << "round " << round << ": " << check->JSON();
  }
  // Which outcomes occur depends on the machine's load; any mix is fine
  // as long as every round checked clean.
  RecordProperty("refused", refused);
  RecordProperty("held", held);
  RecordProperty("collected", collected);
}

}  // namespace
}  // namespace reduvoduvi::gc
