/*
 * Follows leases and prepare records from creation through storing, loading, listing and
 * reduction. Tests that need storage build their own temporary store, so counts and listings see
 * just what that test put there. Reduction rules are checked on hand-made versions passed straight
 * to the reducers, while raw JSON placed in the store reaches the decoding errors that the normal
 * writers would not produce. Some tests compare the exact stored text, which fixes key order, null
 * lists and escaping.
 */
#include "reduvoduvi/publish/lease.h"

#include <gtest/gtest.h>

#include "reduvoduvi/format/errors.h"
#include "reduvoduvi/publish/test_store.h"

namespace reduvoduvi::publish {
namespace {

using testing_support::TempStore;
using testing_support::Text;

// The whole message is compared, prefix included, so rewording either the shared error or its
// detail breaks the tests that use this.
constexpr char kRequiredLease[] =
    "reduvoduvi format: invalid canonical value: backup lease required fields";
constexpr char kRequiredPrepare[] =
    "reduvoduvi format: invalid canonical value: prepare record required "
    "fields";

// Takes heartbeat before expiry, the reverse of the field order in BackupLease: Lease("a", 2, 10)
// has heartbeat 2 and expiry 10. The other fields are fixed, so leases built here differ only by
// the arguments.
BackupLease Lease(std::string id, int64_t heartbeat, int64_t expires) {
  return BackupLease{std::move(id), "prepare-x", "client", 1,
                     expires,       heartbeat};
}

TEST(BackupLeaseTest, NewLeaseStoresAndLoadsBack) {
  TempStore ts;
  // A fixed instant makes everything predictable but the random end of the id, which the expected
  // JSON below takes from the lease itself.
  Time now = FromUnixNano(1700000000000000000);
  auto lease =
      NewBackupLease(now, "prepare-1", "client-a", std::chrono::minutes(15));
  ASSERT_TRUE(lease.has_value());
  EXPECT_TRUE(lease->lease_id.starts_with("lease-1700000000000000000-"));
  EXPECT_EQ(lease->lease_id.size(),
            std::string("lease-1700000000000000000-").size() + 32);
  EXPECT_EQ(lease->heartbeat_unix_nano, lease->created_at_unix_nano);
  // 15 minutes are 900 seconds, or 900000000000 ns.
  EXPECT_EQ(lease->expires_at_unix_nano, 1700000000000000000 + 900000000000);

  auto stored = StoreBackupLease(ts.ctx, *ts.store, ts.key, *lease);
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(stored->ref.kind, "lease");
  EXPECT_EQ(Text(stored->bytes),
            "{\"LeaseID\":\"" + lease->lease_id +
                "\",\"PrepareID\":\"prepare-1\",\"WriterClientID\":"
                "\"client-a\",\"CreatedAtUnixNano\":1700000000000000000,"
                "\"ExpiresAtUnixNano\":1700000900000000000,"
                "\"HeartbeatUnixNano\":1700000000000000000}");
  auto loaded = LoadBackupLease(ts.ctx, *ts.store, stored->ref);
  ASSERT_TRUE(loaded.has_value());
  EXPECT_EQ(*loaded, *lease);

  // A heartbeat at the same instant with the same lifetime is the same
  // object; a later one is a new object that wins the reduction.
  BackupLease again = *lease;
  again.Heartbeat(now, std::chrono::minutes(15));
  auto same = StoreBackupLease(ts.ctx, *ts.store, ts.key, again);
  ASSERT_TRUE(same.has_value());
  EXPECT_EQ(same->ref, stored->ref);
  // Still one object: heartbeat and expiry were set to the values they already had, so the bytes
  // did not change.
  EXPECT_EQ(ts.Count("lease"), 1u);
  // One second later both times differ, so the store now holds two versions. The full listing
  // returns both and the reduced one returns the later.
  again.Heartbeat(now + std::chrono::seconds(1), std::chrono::minutes(15));
  ASSERT_TRUE(StoreBackupLease(ts.ctx, *ts.store, ts.key, again).has_value());
  auto all = ListBackupLeaseRecords(ts.ctx, *ts.store);
  ASSERT_TRUE(all.has_value());
  EXPECT_EQ(all->size(), 2u);
  auto latest = ListBackupLeases(ts.ctx, *ts.store);
  ASSERT_TRUE(latest.has_value());
  ASSERT_EQ(latest->size(), 1u);
  EXPECT_EQ((*latest)[0], again);
}

TEST(BackupLeaseTest, ActiveIsStrictlyBeforeExpiry) {
  BackupLease l = Lease("lease-a", 0, 100);
  EXPECT_TRUE(l.Active(FromUnixNano(99)));
  EXPECT_FALSE(l.Active(FromUnixNano(100)));
  EXPECT_FALSE(l.Active(FromUnixNano(101)));
  // The start is 1 ns below the int64 maximum, so adding an hour would overflow; the expiry has to
  // stop at the maximum.
  l.Heartbeat(FromUnixNano(std::numeric_limits<int64_t>::max() - 1),
              std::chrono::hours(1));
  EXPECT_EQ(l.expires_at_unix_nano, std::numeric_limits<int64_t>::max());
}

// The reducer does not sort, so the inputs are written with equal ids side by side. In the first
// case the winner has the earlier expiry, 10 against 50, which shows that heartbeat is compared
// first. The two expiry cases cover both orders, because the listing's sort does not look at
// expiry.
TEST(BackupLeaseTest, ReductionRulesAndTies) {
  struct Case {
    const char* name;
    std::vector<BackupLease> sorted;
    std::vector<BackupLease> want;
  } cases[] = {
      {"greater heartbeat wins",
       {Lease("a", 1, 50), Lease("a", 2, 10)},
       {Lease("a", 2, 10)}},
      {"equal heartbeat: later expiry wins",
       {Lease("a", 1, 10), Lease("a", 1, 50)},
       {Lease("a", 1, 50)}},
      {"equal heartbeat: earlier expiry loses",
       {Lease("a", 1, 50), Lease("a", 1, 10)},
       {Lease("a", 1, 50)}},
      {"full tie keeps the first met",
       {Lease("a", 1, 10),
        [] {
          BackupLease l = Lease("a", 1, 10);
          // This field plays no part in the reduction, so it marks which of the two tied leases
          // survived without breaking the tie.
          l.writer_client_id = "second";
          return l;
        }()},
       {Lease("a", 1, 10)}},
      {"one per id, sorted",
       {Lease("a", 1, 10), Lease("b", 1, 10)},
       {Lease("a", 1, 10), Lease("b", 1, 10)}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ReduceBackupLeases(c.sorted), c.want) << c.name;
  }
}

TEST(BackupLeaseTest, DecodingIsLenientButRequiresIds) {
  // Keys in lower case, an unknown key holding an array, and no client id or creation and expiry
  // times: all of this must be accepted as long as both ids are there.
  std::string_view lenient =
      "{\"leaseid\":\"l\",\"prepareid\":\"p\",\"extra\":[1],"
      "\"heartbeatunixnano\":5}";
  auto lower = DecodeBackupLease(std::span<const uint8_t>(
      reinterpret_cast<const uint8_t*>(lenient.data()), lenient.size()));
  ASSERT_TRUE(lower.has_value()) << lower.error().Message();
  EXPECT_EQ(lower->lease_id, "l");
  EXPECT_EQ(lower->heartbeat_unix_nano, 5);

  TempStore ts;
  // A good lease sits next to the bad one, so the failed listing below shows that a bad record is
  // not passed over in favour of the rest.
  ASSERT_TRUE(StoreBackupLease(ts.ctx, *ts.store, ts.key, Lease("ok", 1, 2))
                  .has_value());
  auto bad = ts.PutRaw("lease", "{\"LeaseID\":\"lease-x\"}");
  auto loaded = LoadBackupLease(ts.ctx, *ts.store, bad);
  ASSERT_FALSE(loaded.has_value());
  EXPECT_EQ(loaded.error().Message(), kRequiredLease);
  EXPECT_TRUE(base::Is(loaded.error(), format::kErrInvalidCanonical));
  auto listed = ListBackupLeases(ts.ctx, *ts.store);
  ASSERT_FALSE(listed.has_value());
  EXPECT_EQ(listed.error().Message(), kRequiredLease);

  // A fresh store makes the cut-off JSON the only possible cause of the failure; in `ts` the
  // record without PrepareID would already fail the listing.
  TempStore ts2;
  ts2.PutRaw("lease", "{\"LeaseID\":");
  EXPECT_FALSE(ListBackupLeases(ts2.ctx, *ts2.store).has_value());
}

// Having no objects of a kind is a success with an empty list, not an error.
TEST(BackupLeaseTest, EmptyRepositoryListsNothing) {
  TempStore ts;
  auto l = ListBackupLeases(ts.ctx, *ts.store);
  ASSERT_TRUE(l.has_value());
  EXPECT_TRUE(l->empty());
  auto p = ListPrepareRecords(ts.ctx, *ts.store);
  ASSERT_TRUE(p.has_value());
  EXPECT_TRUE(p->empty());
}

// Fields not set here keep the PrepareRecord defaults, so the version is 1 and the object list is
// absent.
PrepareRecord Prep(std::string id, int64_t expires, std::string state) {
  PrepareRecord p;
  p.prepare_id = std::move(id);
  p.expires_at_unix_nano = expires;
  p.state = std::move(state);
  return p;
}

TEST(PrepareRecordTest, NewRecordStoresNullRefsAndRoundTrips) {
  TempStore ts;
  Time now = FromUnixNano(1000);
  // The empty list must stay absent, which the stored text below shows as "ObjectRefs":null.
  auto p = NewPrepareRecord(now, "repo", "src", "client", {});
  ASSERT_TRUE(p.has_value());
  EXPECT_TRUE(p->prepare_id.starts_with("prepare-1000-"));
  EXPECT_EQ(p->expires_at_unix_nano, 1000 + kPrepareLifetimeNanos);
  EXPECT_FALSE(p->object_refs.has_value());
  auto stored = StorePrepareRecord(ts.ctx, *ts.store, ts.key, *p);
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(Text(stored->bytes),
            "{\"FormatVersion\":1,\"PrepareID\":\"" + p->prepare_id +
                "\",\"RepoID\":\"repo\",\"SourceID\":\"src\","
                "\"WriterClientID\":\"client\",\"CreatedAtUnixNano\":1000,"
                "\"ExpiresAtUnixNano\":86400000001000,\"ObjectRefs\":null,"
                "\"State\":\"active\"}");

  // The id and the hash get different non-zero bytes at different positions, so the round trip
  // would show it if the two were swapped or a byte were lost.
  ObjectRef ref{"manifest", {}, {}, 42};
  ref.id.bytes[3] = 9;
  ref.hash.bytes[4] = 250;
  std::vector<ObjectRef> refs = {ref};
  auto with = NewPrepareRecord(now, "repo", "src<&>", "client", refs);
  ASSERT_TRUE(with.has_value());
  auto s2 = StorePrepareRecord(ts.ctx, *ts.store, ts.key, *with);
  ASSERT_TRUE(s2.has_value());
  // The doubled backslashes make this look for the literal escapes of <, & and > in the stored
  // text. The comparison after loading shows that they are read back as the plain characters.
  EXPECT_NE(Text(s2->bytes).find("\"src\\u003c\\u0026\\u003e\""),
            std::string::npos);
  auto back = LoadPrepareRecord(ts.ctx, *ts.store, s2->ref);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, *with);
}

TEST(PrepareRecordTest, ActiveNeedsStateAndTime) {
  EXPECT_TRUE(Prep("p", 10, "active").Active(FromUnixNano(9)));
  EXPECT_FALSE(Prep("p", 10, "active").Active(FromUnixNano(10)));
  EXPECT_FALSE(Prep("p", 10, "completed").Active(FromUnixNano(9)));
  // The state is matched with its case, so a capital letter is enough to make the record inactive.
  EXPECT_FALSE(Prep("p", 10, "Active").Active(FromUnixNano(9)));
}

// The first two cases hold the same versions in both orders, so at equal expiry the rank decides
// and not the position. The last case has the higher rank lose to a later expiry.
TEST(PrepareRecordTest, ReductionRulesAndTies) {
  struct Case {
    const char* name;
    std::vector<PrepareRecord> sorted;
    std::string want_state;
    int64_t want_expires;
  } cases[] = {
      {"completed beats active on equal expiry",
       {Prep("p", 5, "active"), Prep("p", 5, "completed")},
       "completed",
       5},
      {"completed met first stays",
       {Prep("p", 5, "completed"), Prep("p", 5, "active")},
       "completed",
       5},
      {"active beats abandoned",
       {Prep("p", 5, "active"), Prep("p", 5, "abandoned")},
       "active",
       5},
      {"abandoned beats unknown",
       {Prep("p", 5, "weird"), Prep("p", 5, "abandoned")},
       "abandoned",
       5},
      {"later expiry wins whatever its state",
       {Prep("p", 5, "completed"), Prep("p", 6, "abandoned")},
       "abandoned",
       6},
  };
  for (const Case& c : cases) {
    auto got = ReducePrepareRecords(c.sorted);
    ASSERT_EQ(got.size(), 1u) << c.name;
    EXPECT_EQ(got[0].state, c.want_state) << c.name;
    EXPECT_EQ(got[0].expires_at_unix_nano, c.want_expires) << c.name;
  }
}

TEST(PrepareRecordTest, ListingReducesStoredVersions) {
  TempStore ts;
  auto p = NewPrepareRecord(FromUnixNano(1), "r", "s", "c", {});
  ASSERT_TRUE(p.has_value());
  ASSERT_TRUE(StorePrepareRecord(ts.ctx, *ts.store, ts.key, *p).has_value());
  // Only the state differs, which makes a second object with the same id and expiry. The two tie
  // in the listing's sort and may come in either order, so the result rests on the state rank.
  PrepareRecord done = *p;
  done.state = "completed";
  ASSERT_TRUE(StorePrepareRecord(ts.ctx, *ts.store, ts.key, done).has_value());
  auto all = ListPrepareRecordRecords(ts.ctx, *ts.store);
  ASSERT_TRUE(all.has_value());
  EXPECT_EQ(all->size(), 2u);
  auto latest = ListPrepareRecords(ts.ctx, *ts.store);
  ASSERT_TRUE(latest.has_value());
  ASSERT_EQ(latest->size(), 1u);
  EXPECT_EQ((*latest)[0].state, "completed");
}

TEST(PrepareRecordTest, RequiredFieldsAndBadIdsFailTheListing) {
  // An unsupported version, a missing version, which reads as 0, and a missing id; the three share
  // one message.
  const char* bad[] = {
      "{\"FormatVersion\":2,\"PrepareID\":\"p\"}",
      "{\"PrepareID\":\"p\"}",
      "{\"FormatVersion\":1}",
  };
  for (const char* b : bad) {
    TempStore ts;
    ts.PutRaw("prepare", b);
    auto l = ListPrepareRecords(ts.ctx, *ts.store);
    ASSERT_FALSE(l.has_value()) << b;
    EXPECT_EQ(l.error().Message(), kRequiredPrepare) << b;
  }
  TempStore ts;
  // Version and id are in order here, so the failure has to come from the reference, whose ID
  // holds just three numbers.
  ts.PutRaw("prepare",
            "{\"FormatVersion\":1,\"PrepareID\":\"p\",\"ObjectRefs\":[{"
            "\"Kind\":\"data\",\"ID\":[1,2,3],\"Hash\":null,\"Size\":1}]}");
  auto l = ListPrepareRecords(ts.ctx, *ts.store);
  ASSERT_FALSE(l.has_value());
  EXPECT_TRUE(base::Is(l.error(), format::kErrInvalidCanonical));
}

}  // namespace
}  // namespace reduvoduvi::publish

namespace reduvoduvi::publish {
namespace {

TEST(BackupLeaseTest, EscapesHtmlSeparatorsAndInvalidUtf8) {
  BackupLease l{"l", "p", "a<b>&\xe2\x80\xa8\xff", 0, 0, 0};
  auto bytes = EncodeBackupLease(l);
  ASSERT_TRUE(bytes.has_value());
  EXPECT_NE(testing_support::Text(*bytes).find(
                "\"WriterClientID\":\"a\\u003cb\\u003e\\u0026\\u2028\\ufffd\""),
            std::string::npos)
      << testing_support::Text(*bytes);
}

}  // namespace
}  // namespace reduvoduvi::publish
