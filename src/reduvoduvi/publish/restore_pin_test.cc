/*
 * Checks restore pins through their public functions: the exact bytes a new pin is stored as, the
 * versions that renewal and release write, the choice of the latest version, and the decoding
 * rules. Times are mostly fixed nanosecond values, so expiries and ties can be checked to the
 * nanosecond. Versions flow from call to call: the pin returned by create goes into renew, and
 * that result into release. Tests that need a store build their own TempStore, so counts and
 * listings start from nothing.
 */
#include "reduvoduvi/publish/restore_pin.h"

#include <gtest/gtest.h>

#include "base/fault_env.h"
#include "reduvoduvi/format/errors.h"
#include "reduvoduvi/publish/test_store.h"

namespace reduvoduvi::publish {
namespace {

using testing_support::TempStore;
using testing_support::Text;

// Unix nanoseconds; the value appears literally in the expected pin id and JSON below.
constexpr int64_t kT0 = 1700000000000000000;
constexpr int64_t kHour = 3600000000000;
constexpr char kRequired[] =
    "reduvoduvi format: invalid canonical value: restore pin required fields";

// A create request at kT0. ttl and object_refs keep their defaults, so a test that uses it
// unchanged gets the one-hour lifetime and a null ObjectRefs.
CreateRestorePinInput Input(const TempStore& ts) {
  CreateRestorePinInput in;
  in.now = FromUnixNano(kT0);
  in.repo_id = "repo-1";
  in.source_id = "src-1";
  in.revision_id = "rev-1";
  in.manifest_id.bytes[0] = 7;
  in.writer_client_id = "client-a";
  in.purpose = "restore";
  in.object_id_key = ts.key;
  return in;
}

TEST(RestorePinTest, CreateStoresTheExactRecordAndLoadsBack) {
  TempStore ts;
  CreateRestorePinInput in = Input(ts);
  PinVersion v = CreateRestorePin(ts.ctx, *ts.store, in);
  ASSERT_FALSE(v.error) << v.error.Message();
  const RestorePin& p = v.pin;
  EXPECT_TRUE(p.pin_id.starts_with("rpin-1700000000000000000-"));
  // The random part cannot be predicted, so just its length is checked.
  EXPECT_EQ(p.pin_id.size(),
            std::string("rpin-1700000000000000000-").size() + 32);
  EXPECT_EQ(p.expires_at_unix_nano, kT0 + kHour);  // zero TTL: one hour
  EXPECT_EQ(v.ref.kind, "restore-pin");

  auto bytes = blobstore::GetBytes(ts.ctx, *ts.store, v.ref);
  ASSERT_TRUE(bytes);
  std::string manifest = "[7";
  // Starts at 1 because the 7 is already there: 31 zeros make 32 numbers.
  for (int i = 1; i < 32; ++i) manifest += ",0";
  manifest += "]";
  // Compares the whole text, so a change in field order, spacing or the way null is written fails
  // here even if the record would still decode. The expiry is kT0 plus 3600 seconds.
  EXPECT_EQ(Text(*bytes),
            "{\"FormatVersion\":1,\"PinID\":\"" + p.pin_id +
                "\",\"RepoID\":\"repo-1\",\"SourceID\":\"src-1\","
                "\"RevisionID\":\"rev-1\",\"RootRevisionIDs\":[\"rev-1\"],"
                "\"ManifestID\":" +
                manifest +
                ",\"WriterClientID\":\"client-a\",\"Purpose\":\"restore\","
                "\"CreatedAtUnixNano\":1700000000000000000,"
                "\"UpdatedAtUnixNano\":1700000000000000000,"
                "\"ExpiresAtUnixNano\":1700003600000000000,"
                "\"ObjectRefs\":null,\"State\":\"active\"}");
  auto loaded = LoadRestorePin(ts.ctx, *ts.store, v.ref);
  ASSERT_TRUE(loaded) << loaded.error().Message();
  EXPECT_EQ(*loaded, p);

  // With refs and a lifetime of its own; the zero time means now.
  in.now = Time{};
  in.ttl = std::chrono::minutes(5);
  in.object_refs = {v.ref};
  // Taken before the create call, which makes it a lower bound for the creation time.
  const int64_t before = UnixNano(std::chrono::system_clock::now());
  PinVersion w = CreateRestorePin(ts.ctx, *ts.store, in);
  ASSERT_FALSE(w.error);
  EXPECT_GE(w.pin.created_at_unix_nano, before);
  // Five minutes are 300 * 10^9 nanoseconds, counted from the creation time the pin itself
  // reports.
  EXPECT_EQ(w.pin.expires_at_unix_nano,
            w.pin.created_at_unix_nano + 300000000000);
  ASSERT_TRUE(w.pin.object_refs);
  EXPECT_EQ(*w.pin.object_refs, std::vector<ObjectRef>{v.ref});
  EXPECT_EQ(*LoadRestorePin(ts.ctx, *ts.store, w.ref), w.pin);
}

TEST(RestorePinTest, AFailedStoreReturnsThePinAndWritesNothing) {
  TempStore ts;
  base::FaultEnv env(base::DefaultEnv());
  env.InjectFault(base::FaultOp::kAny, 1, base::FaultAction::kFail);
  blobstore::LocalStore failing(ts.dir->path() + "/repo", &env);
  PinVersion v = CreateRestorePin(ts.ctx, failing, Input(ts));
  EXPECT_TRUE(v.error);
  // The pin is built before the write is tried, so its id is set although storing failed.
  EXPECT_TRUE(v.pin.pin_id.starts_with("rpin-"));
  EXPECT_EQ(v.ref, ObjectRef{});
  EXPECT_EQ(ts.Count("restore-pin"), 0u);
}

TEST(RestorePinTest, RenewReleaseAndTheLatestVersion) {
  TempStore ts;
  PinVersion created = CreateRestorePin(ts.ctx, *ts.store, Input(ts));
  ASSERT_FALSE(created.error);
  // Serves for both the renewal and the release, so that the two versions tie on their update
  // time.
  const Time t1 = FromUnixNano(kT0 + 10);
  PinVersion renewed =
      RenewRestorePin(ts.ctx, *ts.store, t1, Duration(0), created.pin, ts.key);
  ASSERT_FALSE(renewed.error);
  EXPECT_EQ(renewed.pin.updated_at_unix_nano, kT0 + 10);
  EXPECT_EQ(renewed.pin.expires_at_unix_nano, kT0 + 10 + kHour);
  // Released at the same instant as the renewal: the release wins by rank.
  PinVersion released =
      ReleaseRestorePin(ts.ctx, *ts.store, t1, renewed.pin, ts.key);
  ASSERT_FALSE(released.error);
  EXPECT_EQ(released.pin.state, "released");
  EXPECT_EQ(released.pin.expires_at_unix_nano, kT0 + 10);

  auto all = ListRestorePinRecords(ts.ctx, *ts.store);
  ASSERT_TRUE(all);
  // Creation, renewal and release each left a version of their own.
  EXPECT_EQ(all->size(), 3u);
  auto latest = ListRestorePins(ts.ctx, *ts.store);
  ASSERT_TRUE(latest);
  ASSERT_EQ(latest->size(), 1u);
  EXPECT_EQ((*latest)[0], released.pin);
  // The older active version has not expired, but the release hides it.
  auto active =
      ListActiveRestorePins(ts.ctx, *ts.store, FromUnixNano(kT0 + 11));
  ASSERT_TRUE(active);
  EXPECT_TRUE(active->empty());

  // Renewing a released pin makes it active again.
  PinVersion again =
      RenewRestorePin(ts.ctx, *ts.store, FromUnixNano(kT0 + 20),
                      std::chrono::seconds(1), released.pin, ts.key);
  ASSERT_FALSE(again.error);
  // One second is 10^9 nanoseconds. The update at kT0 + 20 is later than the release at kT0 + 10,
  // so this version is now the latest.
  const int64_t expiry = kT0 + 20 + 1000000000;
  // The expiry is exclusive: one nanosecond before it the pin is listed, at the expiry itself it
  // is not. The listing and Active must agree at both points.
  for (auto [at, want] :
       {std::pair{expiry - 1, size_t{1}}, {expiry, size_t{0}}}) {
    auto a = ListActiveRestorePins(ts.ctx, *ts.store, FromUnixNano(at));
    ASSERT_TRUE(a);
    EXPECT_EQ(a->size(), want) << at;
    EXPECT_EQ(again.pin.Active(FromUnixNano(at)), want == 1) << at;
  }
}

TEST(RestorePinTest, ReductionTiesKeepTheFirstMet) {
  // The purpose serves as a label that tells which of several tied versions survived.
  auto pin = [](std::string id, int64_t updated, std::string state,
                std::string purpose) {
    RestorePin p;
    p.pin_id = std::move(id);
    p.revision_id = "r";
    p.updated_at_unix_nano = updated;
    p.state = std::move(state);
    p.purpose = std::move(purpose);
    return p;
  };
  // The input is already sorted by pin id, then update time. For "a" all three tie on time 1;
  // "first" and "second" also tie on rank 1, so the earlier one stays, and "third" has rank 0. For
  // "b" time 2 beats time 1, although released ranks 2 and "other" ranks 0.
  auto out = ReduceRestorePins(
      {pin("a", 1, "active", "first"), pin("a", 1, "active", "second"),
       pin("a", 1, "other", "third"), pin("b", 1, "released", "b1"),
       pin("b", 2, "other", "b2")});
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].purpose, "first");
  EXPECT_EQ(out[1].purpose, "b2");  // later update wins whatever its state
}

TEST(RestorePinTest, DecodingRulesAndBadVersionsFailTheListing) {
  // The second case needs keys to match regardless of letter case and an unknown key to be
  // ignored. The last gives one number where ManifestID needs 32.
  struct Case {
    const char* json;
    const char* error;  // null: decodes
  } cases[] = {
      {R"({"FormatVersion":1,"PinID":"p","RevisionID":"r"})", nullptr},
      {R"({"formatversion":1,"pinid":"p","revisionid":"r","Extra":1})",
       nullptr},
      {R"({"FormatVersion":2,"PinID":"p","RevisionID":"r"})", kRequired},
      {R"({"FormatVersion":1,"PinID":"p","RevisionID":""})", kRequired},
      {R"({"FormatVersion":1,"RevisionID":"r"})", kRequired},
      {R"({"FormatVersion":1,"PinID":"p","RevisionID":"r","ManifestID":[1]})",
       "reduvoduvi format: invalid canonical value: ManifestID: id must be 32 "
       "numbers from 0 to 255"},
  };
  for (const Case& c : cases) {
    std::string_view j(c.json);
    auto p = DecodeRestorePin(std::span<const uint8_t>(
        reinterpret_cast<const uint8_t*>(j.data()), j.size()));
    if (c.error == nullptr) {
      ASSERT_TRUE(p) << c.json << ": " << p.error().Message();
      // Without RootRevisionIDs the pinned revision is the root.
      EXPECT_EQ(p->root_revision_ids, std::vector<std::string>{"r"});
    } else {
      ASSERT_FALSE(p) << c.json;
      EXPECT_EQ(p.error().Message(), c.error) << c.json;
      EXPECT_TRUE(base::Is(p.error(), format::kErrInvalidCanonical)) << c.json;
    }
  }

  TempStore ts;
  auto empty = ListActiveRestorePins(ts.ctx, *ts.store, FromUnixNano(kT0));
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
  // The only stored record has format version 2; the listing must report its decode error, not
  // skip it.
  ts.PutRaw("restore-pin",
            R"({"FormatVersion":2,"PinID":"p","RevisionID":"r"})");
  auto listed = ListRestorePins(ts.ctx, *ts.store);
  ASSERT_FALSE(listed);
  EXPECT_EQ(listed.error().Message(), kRequired);
}

}  // namespace
}  // namespace reduvoduvi::publish
