/*
 * Checks how delete barriers are created, released, resolved and read back. The store-backed tests
 * write records into a fresh temporary store and ask HasActiveDeleteBarrier about a chosen
 * instant, while the resolution test hands ready-made versions to ResolveDeleteBarriers and asks
 * each survivor whether it is active. Releasing adds a second stored version beside the first,
 * which is why the rules for ties between versions of one barrier matter. Instants are passed in
 * as nanosecond values, so no expectation depends on the clock.
 */
#include "reduvoduvi/gc/barrier.h"

#include <gtest/gtest.h>

#include "reduvoduvi/format/errors.h"
#include "reduvoduvi/publish/test_store.h"

namespace reduvoduvi::gc {
namespace {

using publish::FromUnixNano;
using publish::testing_support::TempStore;
using publish::testing_support::Text;

constexpr int64_t kNow = 1700000000000000000;

// The fixed id makes all versions compete as one barrier, leaving update time, state and expiry to
// decide the outcome.
DeleteBarrier Version(int64_t updated, std::string state, int64_t expires) {
  DeleteBarrier b;
  b.barrier_id = "barrier-1";
  b.updated_at_unix_nano = updated;
  b.expires_at_unix_nano = expires;
  b.state = std::move(state);
  return b;
}

TEST(DeleteBarrierTest, CreateStoresAndReleaseWins) {
  TempStore ts;
  auto none = HasActiveDeleteBarrier(ts.ctx, *ts.store, FromUnixNano(kNow));
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(*none);

  // A zero lifetime selects the default of 60 seconds, so the expiry below is 1700000000000000000
  // + 60000000000 = 1700000060000000000.
  auto created = CreateDeleteBarrier(ts.ctx, *ts.store, FromUnixNano(kNow),
                                     Duration::zero(), "gc-client", ts.key);
  ASSERT_TRUE(created.has_value());
  const DeleteBarrier& b = created->barrier;
  EXPECT_TRUE(b.barrier_id.starts_with("barrier-1700000000000000000-"));
  EXPECT_EQ(b.expires_at_unix_nano, kNow + 60000000000);
  auto bytes = blobstore::GetBytes(ts.ctx, *ts.store, created->ref);
  ASSERT_TRUE(bytes.has_value());
  // Compares the whole stored record as text, so a changed field name, field order or spacing
  // fails here even if the record would still parse.
  EXPECT_EQ(Text(*bytes),
            "{\"FormatVersion\":1,\"BarrierID\":\"" + b.barrier_id +
                "\",\"OwnerClientID\":\"gc-client\",\"CreatedAtUnixNano\":"
                "1700000000000000000,\"UpdatedAtUnixNano\":1700000000000000000,"
                "\"ExpiresAtUnixNano\":1700000060000000000,\"State\":"
                "\"active\"}");

  auto at = [&](int64_t t) {
    auto r = HasActiveDeleteBarrier(ts.ctx, *ts.store, FromUnixNano(t));
    EXPECT_TRUE(r.has_value());
    return r.value_or(false);
  };
  EXPECT_TRUE(at(kNow));
  // The expiry is exclusive: the barrier holds one nanosecond before it and is over at the instant
  // itself.
  EXPECT_TRUE(at(b.expires_at_unix_nano - 1));
  EXPECT_FALSE(at(b.expires_at_unix_nano));

  // Released at the creation instant: the tie goes to "released".
  auto released =
      ReleaseDeleteBarrier(ts.ctx, *ts.store, b, FromUnixNano(kNow), ts.key);
  ASSERT_TRUE(released.has_value());
  EXPECT_EQ(released->barrier.state, "released");
  EXPECT_EQ(released->barrier.created_at_unix_nano, kNow);
  // The release is stored as a new record and leaves the first one in place, so readers must
  // resolve the two versions.
  EXPECT_EQ(ts.Count("delete-barrier"), 2u);
  EXPECT_FALSE(at(kNow));
  // The single record still answers for itself.
  EXPECT_TRUE(b.Active(FromUnixNano(kNow)));
}

TEST(DeleteBarrierTest, NegativeLifetimeIsNeverInForce) {
  // Only a zero lifetime is replaced by the default. Minus one second is accepted as given and
  // puts the expiry before kNow, so the barrier is over from the start.
  TempStore ts;
  auto created = CreateDeleteBarrier(ts.ctx, *ts.store, FromUnixNano(kNow),
                                     std::chrono::seconds(-1), "c", ts.key);
  ASSERT_TRUE(created.has_value());
  auto r = HasActiveDeleteBarrier(ts.ctx, *ts.store, FromUnixNano(kNow));
  ASSERT_TRUE(r.has_value());
  EXPECT_FALSE(*r);
}

TEST(DeleteBarrierTest, ResolutionRules) {
  struct Case {
    const char* name;
    std::vector<DeleteBarrier> sorted;
    bool active_at_5;
  } cases[] = {
      {"later active version reactivates",
       {Version(1, "active", 100), Version(2, "released", 2),
        Version(3, "active", 100)},
       true},
      {"equal time: released beats active",
       {Version(1, "active", 100), Version(1, "released", 1)},
       false},
      {"equal time: released met first stays",
       {Version(1, "released", 1), Version(1, "active", 100)},
       false},
      {"unknown state never in force and loses ties",
       {Version(1, "paused", 100), Version(1, "active", 100)},
       true},
      {"unknown state alone", {Version(1, "paused", 100)}, false},
      {"expiry at now is over", {Version(1, "active", 5)}, false},
  };
  for (const Case& c : cases) {
    bool active = false;
    // Resolution returns a list, and one active survivor is enough to count as in force.
    for (const DeleteBarrier& b : ResolveDeleteBarriers(c.sorted)) {
      active = active || b.Active(FromUnixNano(5));
    }
    EXPECT_EQ(active, c.active_at_5) << c.name;
  }
}

TEST(DeleteBarrierTest, BadVersionFailsTheCheck) {
  const char* bad[] = {
      "{\"FormatVersion\":2,\"BarrierID\":\"barrier-x\",\"State\":\"active\"}",
      "{\"FormatVersion\":1,\"BarrierID\":\"\"}",
  };
  for (const char* json : bad) {
    // A fresh store for each case keeps one bad record from causing the failure expected of the
    // other. An unreadable version must be an error, because skipping it could hide a barrier that
    // is in force.
    TempStore ts;
    ts.PutRaw("delete-barrier", json);
    auto r = HasActiveDeleteBarrier(ts.ctx, *ts.store, FromUnixNano(kNow));
    ASSERT_FALSE(r.has_value()) << json;
    EXPECT_EQ(r.error().Message(),
              "reduvoduvi format: invalid canonical value: delete barrier");
    EXPECT_TRUE(base::Is(r.error(), format::kErrInvalidCanonical));
  }
}

TEST(DeleteBarrierTest, ErrorValueIsRecognisedThroughWrapping) {
  base::Error e = base::Wrap("finalize", kErrDeleteBarrierActive);
  EXPECT_TRUE(base::Is(e, kErrDeleteBarrierActive));
  EXPECT_EQ(kErrDeleteBarrierActive.Message(),
            "reduvoduvi gc: delete barrier active");
}

}  // namespace
}  // namespace reduvoduvi::gc
