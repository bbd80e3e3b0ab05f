/*
 * Exercises storing, loading and listing of revision delete records against a temporary store,
 * then the in-memory index that reduces them to one record per revision id. The stored form is
 * checked as exact JSON text, so a renamed, reordered or dropped field fails here. Refusals are
 * compared by full message. The index cases add two records in both orders, because the surviving
 * record must not depend on the order in which records are read.
 */
#include "reduvoduvi/gc/revision_delete.h"

#include <gtest/gtest.h>

#include "reduvoduvi/format/errors.h"
#include "reduvoduvi/publish/test_store.h"

namespace reduvoduvi::gc {
namespace {

using publish::testing_support::TempStore;
using publish::testing_support::Text;

// Storing and listing are both expected to give this exact text, prefix included.
constexpr char kRequired[] =
    "reduvoduvi format: invalid canonical value: revision delete record "
    "required fields";

// The initializer is positional, so the values must follow the field order of the struct. The
// leading 0 is the format version, which the store step is expected to turn into 1.
RevisionDeleteRecord Rec(std::string rev, int64_t at, std::string reason = "") {
  return RevisionDeleteRecord{
      0, "repo", "src", std::move(rev), at, "client", std::move(reason), ""};
}

TEST(RevisionDeleteTest, StoreWritesVersionOneAndLoadsBack) {
  TempStore ts;
  auto stored =
      StoreRevisionDeleteRecord(ts.ctx, *ts.store, ts.key, Rec("rev-1", 7));
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(Text(stored->bytes),
            "{\"FormatVersion\":1,\"RepoID\":\"repo\",\"SourceID\":\"src\","
            "\"RevisionID\":\"rev-1\",\"DeletedAtUnixNano\":7,"
            "\"DeletedByClientID\":\"client\",\"Reason\":\"\","
            "\"ObjectIDKeyHashHex\":\"\"}");
  auto loaded = LoadRevisionDeleteRecord(ts.ctx, *ts.store, stored->ref);
  ASSERT_TRUE(loaded.has_value());
  // Rec leaves the version at 0, so the expected value has to be raised to 1 before the
  // whole-record comparison.
  RevisionDeleteRecord want = Rec("rev-1", 7);
  want.format_version = 1;
  EXPECT_EQ(*loaded, want);
}

TEST(RevisionDeleteTest, InvalidRecordsAreRefused) {
  TempStore ts;
  RevisionDeleteRecord no_client = Rec("rev-1", 1);
  no_client.deleted_by_client_id.clear();
  auto s = StoreRevisionDeleteRecord(ts.ctx, *ts.store, ts.key, no_client);
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().Message(), kRequired);
  // A zero count shows that the refusal comes before anything is written.
  EXPECT_EQ(ts.Count("revision-delete"), 0u);

  // Raw JSON gets past the check made when storing. It names the repository, source, revision and
  // client but has no deletion time, and the listing must refuse it.
  ts.PutRaw("revision-delete",
            "{\"RepoID\":\"r\",\"SourceID\":\"s\",\"RevisionID\":\"v\","
            "\"DeletedByClientID\":\"c\"}");
  auto l = ListRevisionDeleteRecords(ts.ctx, *ts.store);
  ASSERT_FALSE(l.has_value());
  EXPECT_EQ(l.error().Message(), kRequired);
  EXPECT_TRUE(base::Is(l.error(), format::kErrInvalidCanonical));
}

TEST(RevisionDeleteTest, ListingIsInDeletionRecordOrder) {
  TempStore ts;
  auto empty = ListRevisionDeleteRecords(ts.ctx, *ts.store);
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->empty());
  // Stored as b1, a9, a2 and expected back as a2, a9, b1: the revision id decides first and the
  // time breaks ties, so "b" comes last although it has the earliest time.
  for (auto r : {Rec("b", 1), Rec("a", 9), Rec("a", 2)}) {
    ASSERT_TRUE(
        StoreRevisionDeleteRecord(ts.ctx, *ts.store, ts.key, r).has_value());
  }
  auto l = ListRevisionDeleteRecords(ts.ctx, *ts.store);
  ASSERT_TRUE(l.has_value());
  ASSERT_EQ(l->size(), 3u);
  EXPECT_EQ((*l)[0].revision_id + std::to_string((*l)[0].deleted_at_unix_nano),
            "a2");
  EXPECT_EQ((*l)[1].revision_id + std::to_string((*l)[1].deleted_at_unix_nano),
            "a9");
  EXPECT_EQ((*l)[2].revision_id, "b");
}

TEST(RevisionDeleteTest, IndexKeepsTheNewerRecordInAnyOrder) {
  // Takes the record by value, so each edit changes a fresh copy and the table entries stay
  // independent.
  auto with = [](RevisionDeleteRecord r, auto edit) {
    edit(r);
    return r;
  };
  // In the first case the losing reason "x" is greater than "a", which proves that time is
  // compared before reason. The other cases hold the time at 1 and vary one field each.
  struct Case {
    const char* name;
    RevisionDeleteRecord a, b, want;
  } cases[] = {
      {"later time wins", Rec("v", 1, "x"), Rec("v", 2, "a"), Rec("v", 2, "a")},
      {"equal time: greater reason wins", Rec("v", 1, "a"), Rec("v", 1, "b"),
       Rec("v", 1, "b")},
      {"equal time: greater repo wins",
       with(Rec("v", 1), [](auto& r) { r.repo_id = "z"; }), Rec("v", 1),
       with(Rec("v", 1), [](auto& r) { r.repo_id = "z"; })},
      {"equal time: greater key hash wins",
       with(Rec("v", 1), [](auto& r) { r.object_id_key_hash_hex = "01"; }),
       Rec("v", 1),
       with(Rec("v", 1), [](auto& r) { r.object_id_key_hash_hex = "01"; })},
  };
  for (const Case& c : cases) {
    RevisionDeletedIndex forward, backward;
    forward.Add(c.a);
    forward.Add(c.b);
    backward.Add(c.b);
    backward.Add(c.a);
    EXPECT_EQ(forward.Get("v").first, c.want) << c.name;
    EXPECT_EQ(backward.Get("v").first, c.want) << c.name;
  }
  RevisionDeletedIndex idx;
  idx.Add(Rec("v", 1));
  EXPECT_TRUE(idx.Contains("v"));
  EXPECT_FALSE(idx.Contains("w"));
  // A miss is told by the flag; the record that comes with it is a default one.
  auto [rec, found] = idx.Get("w");
  EXPECT_FALSE(found);
  EXPECT_EQ(rec, RevisionDeleteRecord{});
  // Another repository's record is still held under the revision id.
  RevisionDeleteRecord other = Rec("x", 1);
  other.repo_id = "other-repo";
  idx.Add(other);
  EXPECT_EQ(idx.Get("x").first.repo_id, "other-repo");
}

}  // namespace
}  // namespace reduvoduvi::gc
