/*
 * Pins down the tombstone JSON, the errors for bad object references, the two sort orders, and the
 * behavior of the stored and in-memory collections. Small builders make references that differ in
 * chosen bytes, so a test can vary kind, ID, hash or size separately. The store tests write real
 * records to a temporary store and list them back, then add a malformed one to show that it fails
 * the listing. The last test covers the step from a mark to new tombstones, including the limits
 * of the grace period.
 */
#include "reduvoduvi/gc/tombstone.h"

#include <gtest/gtest.h>

#include <limits>

#include "reduvoduvi/format/errors.h"
#include "reduvoduvi/publish/test_store.h"

namespace reduvoduvi::gc {
namespace {

using publish::testing_support::TempStore;
using publish::testing_support::Text;

// The last ID byte is set to 1 so that the ID is not all zero even when id0 is 0; decoding refuses
// an all-zero ID.
ObjectRef Ref(std::string kind, uint8_t id0, uint8_t hash0 = 0,
              uint64_t size = 0) {
  ObjectRef r;
  r.kind = std::move(kind);
  r.id.bytes[0] = id0;
  r.id.bytes[31] = 1;
  r.hash.bytes[0] = hash0;
  r.size = size;
  return r;
}

// Reason and mark time are fixed, so records from here differ only in reference, due time and run,
// the parts the ordering and replacement tests look at.
TombstoneRecord Tomb(ObjectRef ref, int64_t not_before, std::string run = "r") {
  return TombstoneRecord{std::move(ref), "orphan-chunk", 1, not_before,
                         std::move(run)};
}

// The view points into a constant with static lifetime, so the returned span stays valid for any
// caller.
std::span<const uint8_t> Label() {
  return {reinterpret_cast<const uint8_t*>(kTombstoneIDLabel.data()),
          kTombstoneIDLabel.size()};
}

TEST(TombstoneTest, LabelIsThirtyOneLowercaseCharacters) {
  ASSERT_EQ(kTombstoneIDLabel.size(), 31u);
  for (char c : kTombstoneIDLabel) {
    EXPECT_TRUE((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')
        << c;
  }
}

TEST(TombstoneTest, EncodesFieldsInOrderAndRoundTrips) {
  // A negative time and the largest int64 test both signs and the full width. 9223372036854775807
  // has no exact double, so a number path through floating point would change it.
  TombstoneRecord t{Ref("data", 7, 9, 42), "deleted-revision", -5,
                    std::numeric_limits<int64_t>::max(), "mark-1"};
  auto bytes = EncodeTombstoneRecord(t);
  ASSERT_TRUE(bytes.has_value());
  const std::string s = Text(*bytes);
  // Position 0 pins the start of the text, and the next check pins the part after the hash. The
  // long number arrays in between are covered by the round trip below.
  EXPECT_EQ(s.find("{\"ObjectRef\":{\"Kind\":\"data\",\"ID\":[7,0,"), 0u) << s;
  EXPECT_NE(s.find("],\"Size\":42},\"Reason\":\"deleted-revision\","
                   "\"MarkedAtUnixNano\":-5,\"NotBeforeUnixNano\":"
                   "9223372036854775807,\"MarkerRunID\":\"mark-1\"}"),
            std::string::npos)
      << s;
  auto back = DecodeTombstoneRecord(*bytes);
  ASSERT_TRUE(back.has_value()) << back.error().Message();
  EXPECT_EQ(*back, t);
}

TEST(TombstoneTest, DecodeRefusesMissingOrBadObjectRefs) {
  const std::string id = "[1" + std::string(31 * 2, ' ') + "]";
  // Each full-length ID is one leading number followed by 31 zeros, 32 in total, so that only the
  // leading value decides the outcome.
  std::string ones = "[1";
  for (int i = 1; i < 32; ++i) ones += ",0";
  ones += "]";
  std::string zeros = "[0";
  for (int i = 1; i < 32; ++i) zeros += ",0";
  zeros += "]";
  std::string short_id = "[1,2,3]";
  // 256 is one more than a byte can hold; the length is right, so the range check alone must
  // refuse it.
  std::string big = "[256";
  for (int i = 1; i < 32; ++i) big += ",0";
  big += "]";
  struct Case {
    std::string json;
    std::string want;  // empty: decodes
  } cases[] = {
      {"{\"ObjectRef\":{\"Kind\":\"\",\"ID\":" + ones + "}}",
       "reduvoduvi format: invalid canonical value: tombstone record missing "
       "object ref"},
      {"{\"ObjectRef\":{\"Kind\":\"data\",\"ID\":" + zeros + "}}",
       "reduvoduvi format: invalid canonical value: tombstone record missing "
       "object ref"},
      {"{\"Reason\":\"x\"}",
       "reduvoduvi format: invalid canonical value: tombstone record missing "
       "object ref"},
      {"{\"ObjectRef\":{\"Kind\":\"chunk\",\"ID\":" + ones + "}}",
       "blobstore: invalid object: object kind \"chunk\""},
      {"{\"ObjectRef\":{\"Kind\":\"data\",\"ID\":" + short_id + "}}",
       "reduvoduvi format: invalid canonical value: ID: id must be 32 numbers "
       "from 0 to 255"},
      {"{\"ObjectRef\":{\"Kind\":\"data\",\"ID\":" + big + "}}",
       "reduvoduvi format: invalid canonical value: ID: id must be 32 numbers "
       "from 0 to 255"},
      // A zero hash and size 0 are fine.
      {"{\"ObjectRef\":{\"Kind\":\"data\",\"ID\":" + ones +
           ",\"Hash\":" + zeros + ",\"Size\":0}}",
       ""},
  };
  // The messages also show which check answers first: an empty kind gives the missing-ref error,
  // while "chunk" with a usable ID gets as far as the kind check.
  for (const Case& c : cases) {
    std::span<const uint8_t> b(reinterpret_cast<const uint8_t*>(c.json.data()),
                               c.json.size());
    auto got = DecodeTombstoneRecord(b);
    if (c.want.empty()) {
      EXPECT_TRUE(got.has_value()) << c.json;
      continue;
    }
    ASSERT_FALSE(got.has_value()) << c.json;
    EXPECT_EQ(got.error().Message(), c.want) << c.json;
  }
}

TEST(TombstoneTest, OrderIsNotBeforeThenKeyText) {
  // "metablock:" sorts after "metablock-index:" in key text although
  // "metablock" < "metablock-index" as kinds.
  std::vector<TombstoneRecord> v = {
      Tomb(Ref("metablock", 1), 5), Tomb(Ref("metablock-index", 9), 5),
      Tomb(Ref("data", 3), 5), Tomb(Ref("data", 2), 5),
      Tomb(Ref("revision", 1), 4)};
  // The revision record leads because its due time 4 is below 5, although its kind sorts last. The
  // other four tie at 5 and fall back to the key text.
  std::stable_sort(v.begin(), v.end(), TombstoneLess);
  std::vector<std::string> keys;
  for (const auto& t : v) {
    keys.push_back(t.object_ref.kind + "/" +
                   std::to_string(t.object_ref.id.bytes[0]));
  }
  EXPECT_EQ(keys,
            (std::vector<std::string>{"revision/1", "data/2", "data/3",
                                      "metablock-index/9", "metablock/1"}));
  // Object order compares the kinds themselves.
  std::vector<ObjectRef> refs = {Ref("metablock-index", 1), Ref("metablock", 9),
                                 Ref("data", 4)};
  // The "metablock" reference has ID 9 and "metablock-index" has ID 1, so the expected result also
  // shows that the kind decides before the ID.
  SortObjectRefs(refs);
  EXPECT_EQ(refs[0].kind, "data");
  EXPECT_EQ(refs[1].kind, "metablock");
  EXPECT_EQ(refs[2].kind, "metablock-index");
}

TEST(TombstoneTest, StorePutKeepsOneRecordPerKindAndID) {
  TombstoneStore empty;
  EXPECT_TRUE(empty.List().empty());

  TombstoneStore s;
  s.Put(Tomb(Ref("data", 1, 1, 10), 5, "first"));
  // Same kind and id, other hash and size: the same key, replaced.
  s.Put(Tomb(Ref("data", 1, 2, 20), 3, "second"));
  s.Put(Tomb(Ref("manifest", 1), 4));
  auto l = s.List();
  ASSERT_EQ(l.size(), 2u);
  // The replacement is due at 3 and precedes the manifest at 4. Had the first record with due time
  // 5 survived, the manifest would lead.
  EXPECT_EQ(l[0].marker_run_id, "second");
  EXPECT_EQ(l[0].object_ref.size, 20u);
  EXPECT_EQ(l[1].object_ref.kind, "manifest");
}

TEST(TombstoneTest, StoreListAndLoadInTombstoneOrder) {
  TempStore ts;
  auto none = ListTombstoneRecords(ts.ctx, *ts.store);
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());

  // Two tombstones of one object: both listed, the earlier first; put into
  // a store in that order, the later one is held.
  auto a = StoreTombstoneRecord(ts.ctx, *ts.store, Label(),
                                Tomb(Ref("data", 1), 20, "late"));
  auto b = StoreTombstoneRecord(ts.ctx, *ts.store, Label(),
                                Tomb(Ref("data", 1), 10, "early"));
  ASSERT_TRUE(a.has_value() && b.has_value());
  // The id is keyed with the label, not with any repository key.
  auto want = blobstore::NewObjectRef("tombstone", Label(), a->bytes);
  ASSERT_TRUE(want.has_value());
  EXPECT_EQ(a->ref, *want);
  auto loaded = LoadTombstoneRecord(ts.ctx, *ts.store, a->ref);
  ASSERT_TRUE(loaded.has_value());
  EXPECT_EQ(loaded->marker_run_id, "late");

  auto all = ListTombstoneRecords(ts.ctx, *ts.store);
  ASSERT_TRUE(all.has_value());
  ASSERT_EQ(all->size(), 2u);
  EXPECT_EQ((*all)[0].marker_run_id, "early");
  TombstoneStore held;
  // The listing yields due time 10 and then 20, both under one key, so the second Put overwrites
  // "early" with "late".
  for (const auto& t : *all) held.Put(t);
  ASSERT_EQ(held.List().size(), 1u);
  EXPECT_EQ(held.List()[0].marker_run_id, "late");

  // One bad stored version fails the whole listing.
  ts.PutRaw("tombstone", "{\"ObjectRef\":null}");
  auto bad = ListTombstoneRecords(ts.ctx, *ts.store);
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(base::Is(bad.error(), format::kErrInvalidCanonical));
}

TEST(TombstoneTest, UnmarkedTombstonesWhatTheMarkLacks) {
  MarkSet mark;
  // Only the first reference below matches this one in kind, ID, hash and size; the other two must
  // get tombstones.
  mark.Add(Ref("data", 1, 1, 10));
  const std::vector<ObjectRef> refs = {
      Ref("data", 1, 1, 10),  // live
      Ref("data", 1, 2, 10),  // same id, other hash: not live
      Ref("data", 2)};
  TombstoneStore s;
  const Time now = publish::FromUnixNano(1000);
  auto got = TombstoneUnmarked(&s, refs, mark, now, Duration(0), "run");
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].object_ref, refs[1]);
  EXPECT_EQ(got[0].reason, "unmarked");
  EXPECT_EQ(got[0].marked_at_unix_nano, 1000);
  EXPECT_EQ(got[0].not_before_unix_nano, 1000);  // grace 0
  // The two new records have different IDs and so different keys, which is why the store holds
  // both.
  EXPECT_EQ(s.size(), 2u);

  // A grace at the limit saturates instead of wrapping into the past.
  auto huge =
      TombstoneUnmarked(nullptr, refs, MarkSet(), now,
                        Duration(std::numeric_limits<int64_t>::max()), "run");
  // 1000 plus the largest int64 does not fit, so the due time must stop at the maximum.
  EXPECT_EQ(huge[0].not_before_unix_nano, std::numeric_limits<int64_t>::max());

  TombstoneStore untouched;
  // With no references there is nothing to add, and the store that was passed in must stay empty.
  EXPECT_TRUE(
      TombstoneUnmarked(&untouched, {}, mark, now, Duration(5), "r").empty());
  EXPECT_EQ(untouched.size(), 0u);
}

}  // namespace
}  // namespace reduvoduvi::gc
