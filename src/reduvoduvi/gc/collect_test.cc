// Mark, finalize, dry run and plan on repositories written by the real
// backup run.
#include <gtest/gtest.h>

#include <algorithm>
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

namespace reduvoduvi::gc {
namespace {

namespace fs = std::filesystem;
using blobstore::testing_support::FaultRule;
using blobstore::testing_support::FaultStore;
using blobstore::testing_support::ParseFaultRules;
using namespace testing_support;

// Passes the label as bytes to StoreTombstoneRecord, in the place where the lease, prepare and pin
// calls take TestKey(). The span borrows the constant's characters and copies nothing.
std::span<const uint8_t> Label() {
  return {reinterpret_cast<const uint8_t*>(kTombstoneIDLabel.data()),
          kTombstoneIDLabel.size()};
}

class CollectTest : public CollectFixture {};

TEST_F(CollectTest, FreshMarkHoldsEveryRevisionAndFailsOnAMissingChunk) {
  TwoRevisions();
  // An error value tests true when it is set, so ASSERT_FALSE around such a call means that it
  // succeeded. Calls that return a value or an error are checked with ASSERT_TRUE instead.
  ASSERT_FALSE(StoreDeletion(*store_, a_));
  auto fresh = BuildFreshMarkWithOptions({}, *store_,
                                         std::chrono::system_clock::now(), {});
  ASSERT_TRUE(fresh.has_value()) << fresh.error().Message();
  // Deleted or not, both revisions' objects are live.
  for (const std::string& id : {a_, b_}) {
    for (const ObjectRef& r : RevisionRefs(id)) {
      EXPECT_TRUE(fresh->mark.Has(r)) << r.kind;
    }
  }
  auto data = store_->List({}, "data");
  ASSERT_TRUE(data.has_value());
  // The two backups wrote all the chunks in this store, so the fresh mark has to cover the
  // complete data listing.
  for (const ObjectRef& r : *data) EXPECT_TRUE(fresh->mark.Has(r));

  // The live mark leaves the deleted revision's own chunks out.
  auto live = BuildLiveMarkExcludingDeleted(
      {}, *store_, std::chrono::system_clock::now(), {});
  ASSERT_TRUE(live.has_value());
  size_t outside = 0;
  // Only a lower bound is checked, because the chunk of "shared" stays marked through b_ and just
  // the chunks particular to a_ fall outside.
  for (const ObjectRef& r : *data) outside += live->mark.Has(r) ? 0 : 1;
  EXPECT_GT(outside, 0u);

  // One missing chunk of a live revision fails the whole mark.
  std::vector<ObjectRef> b_refs = RevisionRefs(b_);
  // The loop ends on the last data reference of b_, and the error text below must name exactly
  // that id.
  ObjectRef chunk;
  for (const ObjectRef& r : b_refs) {
    if (r.kind == "data") chunk = r;
  }
  ASSERT_FALSE(store_->Delete({}, chunk));
  auto broken = BuildFreshMarkWithOptions({}, *store_,
                                          std::chrono::system_clock::now(), {});
  ASSERT_FALSE(broken.has_value());
  EXPECT_TRUE(base::Is(broken.error(), blobstore::kErrObjectNotFound));
  EXPECT_EQ(broken.error().Message(),
            "blobstore: object not found: data chunk " + format::Hex(chunk.id));
}

TEST_F(CollectTest, FreshMarkOfAnEmptyRepositoryHoldsPreparesAndPins) {
  ObjectRef held;
  held.kind = "data";
  // No object with this id is ever stored. The mark still succeeds, so a reference held by a
  // prepare record counts without a check that its object exists, unlike a chunk of a revision.
  held.id.bytes[0] = 9;
  auto prep = publish::NewPrepareRecord(std::chrono::system_clock::now(), "r",
                                        "s", "c", std::vector<ObjectRef>{held});
  ASSERT_TRUE(prep.has_value());
  ASSERT_TRUE(publish::StorePrepareRecord({}, *store_, TestKey(), *prep));
  auto fresh = BuildFreshMarkWithOptions({}, *store_,
                                         std::chrono::system_clock::now(), {});
  ASSERT_TRUE(fresh.has_value());
  EXPECT_EQ(fresh->mark.size(), 1u);
  EXPECT_TRUE(fresh->mark.Has(held));
  EXPECT_TRUE(fresh->leases.empty());
}

TEST_F(CollectTest, MarkTombstonesADeletedRevisionOnce) {
  TwoRevisions();
  ASSERT_FALSE(StoreDeletion(*store_, a_));
  MarkGCOptions o;
  o.now = std::chrono::system_clock::now();
  // Ids without a matching deletion record, known or unknown, add no candidates and do not fail
  // the call.
  o.deleted_revision_ids = {a_, b_, "rev-unknown"};  // b_ is not deleted

  o.dry_run = true;
  auto dry = MarkGC({}, *store_, o);
  ASSERT_TRUE(dry.has_value()) << dry.error().Message();
  EXPECT_TRUE(dry->tombstoned.empty());
  EXPECT_EQ(Count("tombstone"), 0u);

  o.dry_run = false;
  auto m = MarkGC({}, *store_, o);
  ASSERT_TRUE(m.has_value()) << m.error().Message();
  // The dry run has to reach the same decisions as the real run and differ only in storing no
  // tombstones.
  EXPECT_EQ(m->candidates, dry->candidates);
  EXPECT_EQ(m->skipped, dry->skipped);
  EXPECT_EQ(m->tombstoned.size(), m->candidates.size());
  EXPECT_EQ(Count("tombstone"), m->candidates.size());
  // The record, the manifest, metadata and the chunks of "only-a"; the
  // chunk of "shared" is live through b_ and skipped.
  std::set<std::string> kinds;
  for (const ObjectRef& r : m->candidates) kinds.insert(r.kind);
  EXPECT_TRUE(kinds.count("revision") && kinds.count("manifest") &&
              kinds.count("data") && kinds.count("metablock"));
  // Checks the result independently of the skip list: nothing b_ reaches may be a candidate, or a
  // later finalize could damage a live revision.
  std::vector<ObjectRef> b_refs = RevisionRefs(b_);
  for (const ObjectRef& r : m->candidates) {
    EXPECT_EQ(std::count(b_refs.begin(), b_refs.end(), r), 0) << r.kind;
  }
  EXPECT_FALSE(m->skipped.empty());
  for (const TombstoneRecord& t : m->tombstoned) {
    EXPECT_EQ(t.reason, "deleted-revision");
    // No grace is set, so each tombstone is due at the moment it is marked.
    EXPECT_EQ(t.not_before_unix_nano, t.marked_at_unix_nano);
  }

  // A second run tombstones nothing again.
  auto again = MarkGC({}, *store_, o);
  ASSERT_TRUE(again.has_value());
  // Objects that already have a tombstone are not offered as candidates again, which keeps the
  // stored count at the first run's number.
  EXPECT_TRUE(again->candidates.empty());
  EXPECT_EQ(Count("tombstone"), m->candidates.size());
}

TEST_F(CollectTest, MarkBudgetsRunIDAndMismatchedDeletions) {
  TwoRevisions();
  // A deletion record naming another source does not match.
  ASSERT_FALSE(StoreDeletion(*store_, b_, "other-source"));
  ASSERT_FALSE(StoreDeletion(*store_, a_));
  MarkGCOptions o;
  // The fixed time, one second after the epoch, makes the run id at the end predictable.
  o.now = publish::FromUnixNano(1000000000);
  o.deleted_revision_ids = {b_};
  o.dry_run = true;
  auto none = MarkGC({}, *store_, o);
  ASSERT_TRUE(none.has_value()) << none.error().Message();
  EXPECT_TRUE(none->candidates.empty());

  o.deleted_revision_ids = {a_};
  // The object budget limits the candidates, so a revision with several collectable objects yields
  // just one here.
  o.max_objects = 1;
  auto one = MarkGC({}, *store_, o);
  ASSERT_TRUE(one.has_value());
  EXPECT_EQ(one->candidates.size(), 1u);

  // A byte budget below the first candidate skips it; a later one fits.
  o.max_objects = 0;
  // A budget of zero means no limit, so only the bytes count now. The backed-up files hold 70000
  // bytes each, and their chunks do not fit into 2000, while smaller metadata objects do.
  o.max_bytes = 2000;
  auto small = MarkGC({}, *store_, o);
  ASSERT_TRUE(small.has_value());
  ASSERT_FALSE(small->candidates.empty());
  for (const ObjectRef& r : small->candidates) EXPECT_NE(r.kind, "data");

  o.max_bytes = 0;
  o.dry_run = false;
  auto real = MarkGC({}, *store_, o);
  ASSERT_TRUE(real.has_value());
  ASSERT_FALSE(real->tombstoned.empty());
  // With no run id given, one is built from the run's time: "mark-" followed by 1000000000.
  EXPECT_EQ(real->tombstoned[0].marker_run_id, "mark-1000000000");
}

TEST_F(CollectTest, OrphanSearchWaitsForLeasesAndFindsUnreferencedChunks) {
  TwoRevisions();
  // An orphan: a stored chunk no revision names.
  auto ref =
      blobstore::NewObjectRef("data", TestKey(), std::span<const uint8_t>());
  ASSERT_TRUE(ref.has_value());
  // The payload is empty, so this also shows that an object of zero bytes is found and marked like
  // any other.
  ASSERT_FALSE(blobstore::PutBytes({}, *store_, *ref, {}));
  MarkGCOptions o;
  o.now = std::chrono::system_clock::now();
  o.include_orphan_chunks = true;
  o.tombstone_grace = std::chrono::hours(1);

  // An unexpired lease: no orphan search, no error.
  auto lease =
      publish::NewBackupLease(o.now, "prepare-x", "c", std::chrono::minutes(5));
  ASSERT_TRUE(lease.has_value());
  ASSERT_TRUE(publish::StoreBackupLease({}, *store_, TestKey(), *lease));
  // A running backup may already have stored chunks that no revision names yet, so while a lease
  // is in force an unreferenced chunk cannot be told from an orphan.
  auto held = MarkGC({}, *store_, o);
  ASSERT_TRUE(held.has_value()) << held.error().Message();
  EXPECT_TRUE(held->candidates.empty());

  // The lease lasts five minutes from the old time, so moving ten minutes on puts it out of force.
  // Expiry is judged by the time in the options, and the test need not wait.
  o.now += std::chrono::minutes(10);
  auto m = MarkGC({}, *store_, o);
  ASSERT_TRUE(m.has_value()) << m.error().Message();
  ASSERT_EQ(m->candidates.size(), 1u);
  EXPECT_EQ(m->candidates[0], *ref);
  EXPECT_EQ(m->tombstoned[0].reason, "orphan-chunk");
  EXPECT_EQ(m->tombstoned[0].not_before_unix_nano,
            publish::UnixNano(o.now + std::chrono::hours(1)));
}

// Every stored control record, as "kind/id/hash": the collector deletes
// none and rewrites none (a rewrite would change its id or hash).
std::set<std::string> ControlRecords(blobstore::IterableBlobStore& store) {
  // The set keeps its strings sorted, which std::includes in Kept requires of both ranges.
  std::set<std::string> out;
  for (std::string_view kind :
       {"lease", "prepare", "restore-pin", "delete-barrier", "revision-delete",
        "tombstone"}) {
    auto l = store.List({}, kind);
    EXPECT_TRUE(l.has_value()) << kind;
    // A failed listing is recorded as a test failure, and the remaining kinds are still collected.
    if (!l) continue;
    for (const ObjectRef& r : *l) {
      out.insert(std::string(kind) + "/" + format::Hex(r.id) + "/" +
                 format::Hex(r.hash));
    }
  }
  return out;
}

// Whether every element of `before` is still in `after`.
bool Kept(const std::set<std::string>& before,
          const std::set<std::string>& after) {
  // An empty `before` counts as kept, so the test first asserts that its snapshot holds at least
  // one record.
  return std::includes(after.begin(), after.end(), before.begin(),
                       before.end());
}

TEST_F(CollectTest, DeleteMarkFinalizeThenAgainWithOrphansAndFreshMark) {
  TwoRevisions();
  const size_t revisions_before = Count("revision");
  ASSERT_FALSE(StoreDeletion(*store_, a_));
  const std::set<std::string> records_before = ControlRecords(*store_);
  ASSERT_FALSE(records_before.empty());
  MarkGCOptions mo;
  mo.deleted_revision_ids = {a_};
  auto m = MarkGC({}, *store_, mo);
  ASSERT_TRUE(m.has_value()) << m.error().Message();

  FinalizeOptions fo;
  fo.delete_budget = 1000;
  // Needed for anything to be deleted here: the fresh mark also holds the objects of deleted
  // revisions, so without this option the record and chunks of a_ would still count as live.
  fo.exclude_deleted_revisions = true;
  FinalizeResult r;
  ASSERT_FALSE(FinalizeStoredTombstones({}, *store_, fo, &r));
  EXPECT_TRUE(r.released);
  EXPECT_FALSE(r.partial);
  EXPECT_EQ(r.deleted.size(), m->candidates.size());
  // Collecting the revision removed its stored record object.
  EXPECT_EQ(Count("revision"), revisions_before - 1);
  ExpectClean();
  const std::set<std::string> records_after = ControlRecords(*store_);
  EXPECT_TRUE(Kept(records_before, records_after));
  EXPECT_GT(records_after.size(), records_before.size());  // tombstones

  // The half-collected revision is still listed through its names; an
  // orphan mark and a finalize with the fresh mark must not trip over it.
  mo.include_orphan_chunks = true;
  auto m2 = MarkGC({}, *store_, mo);
  ASSERT_TRUE(m2.has_value()) << m2.error().Message();
  fo.exclude_deleted_revisions = false;
  FinalizeResult r2;
  ASSERT_FALSE(FinalizeStoredTombstones({}, *store_, fo, &r2));
  // Gone objects are listed again, without bytes.
  EXPECT_EQ(r2.deleted.size(), r.deleted.size());
  // Tombstones outlive the objects they name, so the second run walks the same list. Each object
  // is already gone, which leaves the count unchanged and the byte total at zero.
  EXPECT_EQ(r2.deleted_bytes, 0u);
  ExpectClean();
  EXPECT_TRUE(Kept(records_after, ControlRecords(*store_)));
}

// Tombstones for hand-made orphan objects, due at `not_before`.
std::vector<ObjectRef> Orphans(blobstore::IterableBlobStore& store, int n,
                               int64_t not_before, bool keep_objects,
                               int seed) {
  std::vector<ObjectRef> out;
  // Size and pattern both vary with i, so the objects differ within a call, and the seed separates
  // one call from another. For seed 1 and i = 2 the object has 102 bytes made from pattern seed
  // 1102.
  for (int i = 0; i < n; ++i) {
    std::string bytes = Pattern(100 + i, 1000 + seed * 100 + i);
    std::span<const uint8_t> b(reinterpret_cast<const uint8_t*>(bytes.data()),
                               bytes.size());
    auto ref = blobstore::NewObjectRef("data", TestKey(), b);
    EXPECT_TRUE(ref.has_value());
    // Without the object, the tombstone looks like one whose target an earlier run has already
    // removed.
    if (keep_objects) {
      EXPECT_FALSE(blobstore::PutBytes({}, store, *ref, b));
    }
    TombstoneRecord t{*ref, "orphan-chunk", 0, not_before, "test"};
    EXPECT_TRUE(StoreTombstoneRecord({}, store, Label(), t).has_value());
    out.push_back(*ref);
  }
  return out;
}

TEST_F(CollectTest, FinalizeBudgetsAndGoneObjects) {
  const Time now = std::chrono::system_clock::now();
  // Three tombstones whose objects are already gone, due first.
  Orphans(*store_, 3, 1, false, 0);
  // Due time 2 against 1 places these after the gone objects, which is why the real ones appear at
  // positions 3 and 4 of the deleted list below.
  auto real = Orphans(*store_, 3, 2, true, 1);
  // A byte budget of zero means no limit, while an object budget of zero allows no deletes. With
  // 250 bytes, 100 + 101 = 201 fits, but adding 102 gives 303, so two objects go and the byte
  // budget stops the run.
  struct Case {
    int64_t budget;
    uint64_t bytes;
    size_t want_deleted_real;
    std::string stop;
  } cases[] = {
      {2, 0, 2, "object-budget"},
      {0, 0, 0, ""},
      {10, 250, 2, "byte-budget"},  // sizes 100, 101 and 102
      {10, 0, 3, ""},
  };
  for (const Case& c : cases) {
    // Dry run first: the same decisions, nothing deleted.
    FinalizeOptions fo;
    fo.now = now;
    fo.delete_budget = c.budget;
    fo.byte_budget = c.bytes;
    auto dry = DryRunFinalizeStoredTombstones({}, *store_, fo);
    ASSERT_TRUE(dry.has_value());
    // The three gone objects are listed in addition to the real ones, so a budget of 2 gives 3 + 2
    // = 5 entries. Below a budget of 1 not even the gone ones are listed.
    EXPECT_EQ(dry->would_delete.size(),
              c.budget < 1 ? 0 : 3 + c.want_deleted_real)
        << c.budget;
    EXPECT_EQ(dry->blocked.empty(), c.stop.empty());
    if (!c.stop.empty()) {
      EXPECT_EQ(dry->blocked[0].reason, c.stop);
    }
    if (c.want_deleted_real == 3) continue;  // keep the objects for later
    // Three real objects remain because the dry run deletes nothing; the real run further down
    // relies on that.
    EXPECT_EQ(Count("data"), 3u);
  }
  FinalizeOptions fo;
  fo.now = now;
  fo.delete_budget = 2;
  FinalizeResult r;
  ASSERT_FALSE(FinalizeStoredTombstones({}, *store_, fo, &r));
  // The gone ones do not use up the budget: two real objects go.
  EXPECT_EQ(r.deleted.size(), 5u);
  // Positions 0 to 2 are the gone objects and add no bytes. The total comes from the two real
  // ones, 100 + 101 = 201.
  EXPECT_EQ(r.deleted_bytes, r.deleted[3].size + r.deleted[4].size);
  EXPECT_TRUE(r.partial);
  EXPECT_EQ(r.stop_reason, "object-budget");
  EXPECT_EQ(Count("data"), 1u);
  EXPECT_TRUE(r.released);

  fo.delete_budget = 0;
  FinalizeResult zero;
  const size_t barriers = Count("delete-barrier");
  ASSERT_FALSE(FinalizeStoredTombstones({}, *store_, fo, &zero));
  EXPECT_TRUE(zero.deleted.empty());
  EXPECT_FALSE(zero.partial);
  EXPECT_TRUE(zero.released);
  // Even with nothing to delete, the run stores its barrier and then the released version, which
  // makes two more records.
  EXPECT_EQ(Count("delete-barrier"), barriers + 2);
}

TEST_F(CollectTest, GraceAndLeaseExpiryAtExactlyNow) {
  const Time now = std::chrono::system_clock::now();
  const int64_t n = publish::UnixNano(now);
  // The two tombstones lie on either side of the boundary: one due at n may go, one due at n + 1
  // must wait.
  auto due = Orphans(*store_, 1, n, true, 0);
  auto later = Orphans(*store_, 1, n + 1, true, 1);
  FinalizeOptions fo;
  fo.now = now;
  fo.delete_budget = 10;

  // A lease expiring one nanosecond after now holds the run back.
  publish::BackupLease lease;
  lease.lease_id = "lease-1";
  lease.prepare_id = "prepare-1";
  lease.expires_at_unix_nano = n + 1;
  ASSERT_TRUE(publish::StoreBackupLease({}, *store_, TestKey(), lease));
  auto dry = DryRunFinalizeStoredTombstones({}, *store_, fo);
  ASSERT_TRUE(dry.has_value());
  ASSERT_EQ(dry->blocked.size(), 1u);
  EXPECT_EQ(dry->blocked[0].reason, "active-lease");
  // A lease in force ends the run before any tombstone is judged, so neither list has entries.
  EXPECT_TRUE(dry->would_delete.empty() && dry->skipped.empty());
  FinalizeResult held;
  ASSERT_FALSE(FinalizeStoredTombstones({}, *store_, fo, &held));
  EXPECT_TRUE(held.deleted.empty());
  EXPECT_EQ(held.stop_reason, "active-lease");
  // Being held back is no error and not a partial run, since no deletes had begun. The stop reason
  // alone tells the caller why nothing happened.
  EXPECT_FALSE(held.partial);
  EXPECT_TRUE(held.released);

  // Expiring exactly at now: no longer in force.
  lease.heartbeat_unix_nano = 1;
  // Reuses lease-1 with a raised heartbeat, so this version takes the place of the one expiring at
  // n + 1.
  lease.expires_at_unix_nano = n;
  ASSERT_TRUE(publish::StoreBackupLease({}, *store_, TestKey(), lease));
  auto plan = PlanStoredTombstones(
      {}, *store_, PlanOptions{.now = now, .delete_budget = 10});
  ASSERT_TRUE(plan.has_value());
  EXPECT_TRUE(plan->can_finalize);
  ASSERT_TRUE(plan->would_finalize.has_value());
  EXPECT_EQ(*plan->would_finalize, due);
  ASSERT_TRUE(plan->skipped_finalize.has_value());
  EXPECT_EQ((*plan->skipped_finalize)[0].reason, "grace");
  // With nothing blocking, the reasons are absent altogether, not an empty list, so test for a
  // value before reading them.
  EXPECT_FALSE(plan->blocked_reasons.has_value());

  FinalizeResult r;
  ASSERT_FALSE(FinalizeStoredTombstones({}, *store_, fo, &r));
  // Finalize must agree with the plan made just before: the same object goes and the same one
  // waits.
  EXPECT_EQ(r.deleted, due);
  EXPECT_EQ(r.skipped, later);
}

TEST_F(CollectTest, BarrierAndUnsafeBackendBlock) {
  // The local name fs hides the namespace alias fs inside this test.
  FaultStore fs(store_, {});
  blobstore::BackendCapabilities caps = blobstore::FullCapabilities();
  caps.unsafe_finalize = true;
  fs.capabilities = caps;
  Orphans(fs, 3, 1, true, 0);
  const Time now = std::chrono::system_clock::now();
  auto b = CreateDeleteBarrier({}, fs, now, std::chrono::minutes(1), "other",
                               TestKey());
  ASSERT_TRUE(b.has_value());

  FinalizeOptions fo;
  fo.now = now;
  fo.delete_budget = 10;
  FinalizeResult r;
  const size_t barriers = Count("delete-barrier");
  base::Error err = FinalizeStoredTombstones({}, fs, fo, &r);
  EXPECT_TRUE(base::Is(err, kErrDeleteBarrierActive));
  // When another owner's barrier is in force, finalize gives up before storing one of its own, so
  // the count does not move.
  EXPECT_EQ(Count("delete-barrier"), barriers);

  PlanOptions po;
  po.now = now;
  // This budget is set in the nested finalize options; the separate po.delete_budget is used
  // further down.
  po.finalize.delete_budget = 10;
  auto plan = PlanStoredTombstones({}, fs, po);
  ASSERT_TRUE(plan.has_value());
  // The plan gathers all the reasons that apply, while finalize returns just the first. That is
  // why the unsafe backend shows up as an error only after the barrier is released.
  EXPECT_EQ(*plan->blocked_reasons,
            (std::vector<std::string>{"active-barrier", "unsafe-backend"}));
  EXPECT_FALSE(plan->can_mark);
  EXPECT_FALSE(plan->can_finalize);
  EXPECT_FALSE(plan->would_finalize.has_value());
  EXPECT_TRUE(plan->backend_capabilities.unsafe_finalize);

  ASSERT_TRUE(ReleaseDeleteBarrier({}, fs, b->barrier, now, TestKey()));
  err = FinalizeStoredTombstones({}, fs, fo, &r);
  EXPECT_TRUE(base::Is(err, kErrBackendUnsafe));
  fo.allow_unsafe_backend_finalize = true;
  ASSERT_FALSE(FinalizeStoredTombstones({}, fs, fo, &r));
  EXPECT_EQ(r.deleted.size(), 3u);

  // Plan: more deletable objects than the budget; a negative budget.
  Orphans(fs, 3, 1, true, 1);
  po.allow_unsafe_backend_finalize = true;
  // The plan's own budget of 2 takes precedence over the 10 still set in po.finalize, which would
  // have been enough for the six tombstones stored by now.
  po.delete_budget = 2;
  auto over = PlanStoredTombstones({}, fs, po);
  ASSERT_TRUE(over.has_value());
  EXPECT_EQ(*over->blocked_reasons, std::vector<std::string>{"object-budget"});
  // Going over the object budget blocks finalizing only; marking deletes nothing and stays
  // allowed.
  EXPECT_TRUE(over->can_mark);
  EXPECT_FALSE(over->can_finalize);
  // A negative budget plans no deletes, so the list is absent and there is nothing to exceed.
  // Finalizing stays allowed, and both budgets are reported back as given.
  po.delete_budget = -1;
  po.duration_budget = std::chrono::seconds(5);
  auto neg = PlanStoredTombstones({}, fs, po);
  ASSERT_TRUE(neg.has_value());
  EXPECT_FALSE(neg->would_finalize.has_value());
  EXPECT_EQ(neg->delete_budget, -1);
  EXPECT_EQ(neg->duration_budget, std::chrono::seconds(5));
  EXPECT_TRUE(neg->can_finalize);
}

TEST_F(CollectTest, DeleteErrorAndCancelledWaitReleaseTheBarrier) {
  // The rule makes the third delete of a data object fail, after two have gone through.
  FaultStore fs(store_, *ParseFaultRules("fail:delete:data:3"));
  auto refs = Orphans(fs, 4, 1, true, 0);
  FinalizeOptions fo;
  fo.delete_budget = 10;
  FinalizeResult r;
  base::Error err = FinalizeStoredTombstones({}, fs, fo, &r);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "finalize delete data/" + format::Hex(refs[2].id) +
                               ": blobstore test: injected fault");
  EXPECT_TRUE(base::Is(err, blobstore::testing_support::kErrInjectedFault));
  // The result is filled in even when finalize returns an error, so the caller can still learn
  // which two objects are gone.
  EXPECT_EQ(r.deleted.size(), 2u);
  EXPECT_TRUE(r.released);
  auto active =
      HasActiveDeleteBarrier({}, fs, std::chrono::system_clock::now());
  ASSERT_TRUE(active.has_value());
  EXPECT_FALSE(*active);

  base::CancelScope scope(base::Context{});
  // The wait is far longer than the 100 ms before the cancel, so the call can return early only by
  // noticing the cancellation while it waits.
  fo.barrier_wait = std::chrono::seconds(30);
  std::thread canceller([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    scope.Cancel();
  });
  err = FinalizeStoredTombstones(scope.ctx(), fs, fo, &r);
  // Joined before any assertion can leave the test: destroying a thread that is still joinable
  // ends the process, and the thread also refers to the local scope.
  canceller.join();
  EXPECT_TRUE(base::Is(err, base::kErrCanceled));
  // The release has to go through although the caller's context is already cancelled, otherwise
  // the barrier would keep blocking others until it expired.
  EXPECT_TRUE(r.released);
  active = HasActiveDeleteBarrier({}, fs, std::chrono::system_clock::now());
  EXPECT_FALSE(*active);
}

TEST_F(CollectTest, FinalizeRenewsItsBarrierAndStopsWhenItIsLost) {
  // Each read of a tombstoned object takes 300 ms; five take longer than
  // the barrier's 1 s lifetime.
  FaultStore slow(store_, *ParseFaultRules("delay:get:data:1:300"));
  // Five reads of 300 ms add up to 1500 ms against a lifetime of 1000 ms, so the last deletes are
  // covered only if the barrier has been renewed in between.
  Orphans(slow, 5, 1, true, 0);
  FinalizeOptions fo;
  fo.delete_budget = 10;
  fo.barrier_ttl = std::chrono::seconds(1);
  std::atomic<bool> seen_inactive{false};
  slow.before_op = [&](std::string_view op,
                       std::string_view kind) -> base::Error {
    if (op == "delete" && kind == "data") {
      // Asks store_ directly, so the check runs neither the delay rule nor this hook again.
      auto a =
          HasActiveDeleteBarrier({}, *store_, std::chrono::system_clock::now());
      if (!a || !*a) seen_inactive = true;
    }
    return {};
  };
  FinalizeResult r;
  ASSERT_FALSE(FinalizeStoredTombstones({}, slow, fo, &r));
  slow.before_op = nullptr;
  EXPECT_EQ(r.deleted.size(), 5u);
  EXPECT_FALSE(r.partial);
  EXPECT_FALSE(seen_inactive);
  // The four are one creation, at least two renewals and one release.
  EXPECT_GE(Count("delete-barrier"), 4u);  // stored, renewed, released
  auto active =
      HasActiveDeleteBarrier({}, *store_, std::chrono::system_clock::now());
  EXPECT_FALSE(*active);

  // A renewal that cannot be stored stops the deletes. Renewals come from
  // the keeper's own thread; the release, from the caller's, still lands.
  FaultStore lossy(store_, *ParseFaultRules("delay:get:data:1:300"));
  // The hook tells a renewal from the first store and the release by the calling thread, as all
  // three put the same kind of record.
  const std::thread::id caller = std::this_thread::get_id();
  lossy.before_op = [&](std::string_view op,
                        std::string_view kind) -> base::Error {
    if (op == "put" && kind == "delete-barrier" &&
        std::this_thread::get_id() != caller) {
      return blobstore::testing_support::kErrInjectedFault;
    }
    return {};
  };
  // These eight come on top of the five earlier tombstones, whose objects are gone, so a complete
  // run would list 5 + 8 = 13. At 300 ms a read, the eight take 2400 ms, well past the one-second
  // lifetime.
  Orphans(lossy, 8, 1, true, 1);
  FinalizeResult lost;
  ASSERT_FALSE(FinalizeStoredTombstones({}, lossy, fo, &lost));
  EXPECT_TRUE(lost.partial);
  EXPECT_EQ(lost.stop_reason, "barrier-lost");
  EXPECT_LT(lost.deleted.size(), 13u);
  EXPECT_TRUE(lost.released);
}

TEST_F(CollectTest, ALeaseStoredDuringFinalizeStopsTheNextBatch) {
  FaultStore fs(store_, {});
  Orphans(fs, 20, 1, true, 0);
  int deletes = 0;
  fs.before_op = [&](std::string_view op, std::string_view) -> base::Error {
    // The order of the test matters: the counter rises only for deletes, and the lease is stored
    // once, just before the third delete goes through.
    if (op != "delete" || ++deletes != 3) return {};
    auto lease =
        publish::NewBackupLease(std::chrono::system_clock::now(), "prepare-x",
                                "c", std::chrono::minutes(5));
    EXPECT_TRUE(publish::StoreBackupLease({}, *store_, TestKey(), *lease));
    return {};
  };
  FinalizeOptions fo;
  fo.delete_budget = 100;
  FinalizeResult r;
  ASSERT_FALSE(FinalizeStoredTombstones({}, fs, fo, &r));
  // Leases are looked at between batches, so the batch already under way is completed and the run
  // stops before the next one.
  EXPECT_EQ(r.deleted.size(), size_t(kLeaseCheckBatch));
  EXPECT_TRUE(r.partial);
  EXPECT_EQ(r.stop_reason, "active-lease");
}

TEST_F(CollectTest, APinnedDeletedRevisionStaysUntilItsPinEnds) {
  TwoRevisions();
  ASSERT_FALSE(StoreDeletion(*store_, a_));
  publish::CreateRestorePinInput in;
  in.ttl = std::chrono::minutes(5);
  in.repo_id = "repo-gc";
  in.source_id = "src-gc";
  in.revision_id = a_;
  in.object_id_key = TestKey();
  publish::PinVersion pin = publish::CreateRestorePin({}, *store_, in);
  ASSERT_FALSE(pin.error);

  MarkGCOptions mo;
  mo.deleted_revision_ids = {a_};
  auto m = MarkGC({}, *store_, mo);
  ASSERT_TRUE(m.has_value()) << m.error().Message();
  // The pin keeps all of a_ out of the candidates although its deletion record matches.
  EXPECT_TRUE(m->candidates.empty());
  // Tombstoned before the pin, or by a mark that did not see it: finalize
  // still keeps the pinned revision.
  for (const ObjectRef& r : RevisionRefs(a_)) {
    // Both times are zero, so these tombstones are due at once and only the pin can hold the
    // objects back.
    TombstoneRecord t{r, "deleted-revision", 0, 0, "x"};
    ASSERT_TRUE(StoreTombstoneRecord({}, *store_, Label(), t).has_value());
  }
  FinalizeOptions fo;
  fo.delete_budget = 1000;
  // The deleted revision is left out of the live mark on purpose, so that the pin alone has to
  // protect it.
  fo.exclude_deleted_revisions = true;
  FinalizeResult r;
  ASSERT_FALSE(FinalizeStoredTombstones({}, *store_, fo, &r));
  EXPECT_TRUE(r.deleted.empty());
  repository::Repository repo;
  repo.store = store_.get();
  repo.reader_opt.object_id_key = TestKey();
  // A deleted revision opens only on request here, and reading back the whole of "only-a" proves
  // that its chunk and the metadata leading to it are intact.
  auto view = repo.OpenRevisionWithOptions({}, a_, {.allow_deleted = true});
  ASSERT_TRUE(view.has_value()) << view.error().Message();
  auto bytes = (*view)->OpenFileRange({}, "only-a", 0, 70000);
  ASSERT_TRUE(bytes.has_value());
  EXPECT_EQ(std::string(bytes->begin(), bytes->end()), Pattern(70000, 1));

  // Released: the objects go, and the live revision is untouched.
  publish::PinVersion released = publish::ReleaseRestorePin(
      {}, *store_, std::chrono::system_clock::now(), pin.pin, TestKey());
  ASSERT_FALSE(released.error);
  // The same options and the same tombstones now lead to deletes, so the release of the pin is
  // what made the difference.
  ASSERT_FALSE(FinalizeStoredTombstones({}, *store_, fo, &r));
  EXPECT_FALSE(r.deleted.empty());
  std::vector<ObjectRef> b_refs = RevisionRefs(b_);
  // The chunk of "shared" was tombstoned along with the rest of a_, yet it must survive because b_
  // still uses it.
  for (const ObjectRef& d : r.deleted) {
    EXPECT_EQ(std::count(b_refs.begin(), b_refs.end(), d), 0);
  }
  ExpectClean();
}

}  // namespace
}  // namespace reduvoduvi::gc
