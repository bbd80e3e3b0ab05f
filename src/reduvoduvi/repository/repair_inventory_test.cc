/*
 * Tests that a run's repair sets end up as one object bound to its revision, and that a refused
 * inventory leaves nothing in the store. A helper builds small sets that pass validation, which
 * the tests then use as they are, repeat or break. Both tests go through the revision-level entry
 * point and list the inventory kind to see what was really stored.
 */
#include "reduvoduvi/repository/repair_inventory.h"

#include <gtest/gtest.h>

#include "reduvoduvi/repository/test_repo.h"

namespace reduvoduvi::repository {
namespace {

std::vector<uint8_t> B(std::string_view s) { return {s.begin(), s.end()}; }

// A valid set over two stored objects whose protected objects name
// `revision_id`.
redundancy::RepairSet Set(std::string id, std::string revision_id) {
  redundancy::RepairSet s;
  s.version = 1;
  s.set_id = std::move(id);
  s.algorithm = redundancy::kAlgorithmSingleParityXorV1;
  s.data_block_size = 4;
  std::map<int64_t, std::vector<uint8_t>> data;
  const char* blocks[] = {"abcd", "ef"};
  for (int i = 0; i < 2; ++i) {
    // The set id is part of each block's content, so sets with different ids refer to different
    // data objects.
    auto r = blobstore::NewObjectRef("data", std::string_view("k"),
                                     B(blocks[i] + s.set_id));
    s.protected_objects.push_back({*r, revision_id, ""});
    s.data_blocks.push_back({i, i, *r, r->hash, r->size});
  }
  // Replaces the 4 set above, because the id lengthens the blocks: for "s1" they are "abcds1" and
  // "efs1", 6 and 4 bytes, so the block size becomes 6 and the parity block is made that long.
  s.data_block_size = std::max(s.data_blocks[0].size, s.data_blocks[1].size);
  auto p = blobstore::NewObjectRef("data", std::string_view("k"),
                                   std::vector<uint8_t>(s.data_block_size, 1));
  // The parity bytes are filler, not the XOR of the data; the set holds only refs, hashes and
  // sizes, and that is what Validate gets to see.
  s.parity_blocks.push_back({0, *p, p->hash, p->size, {0, 1}});
  EXPECT_FALSE(s.Validate());
  return s;
}

TEST(RepairInventoryTest, StoredOnlyWithSetsAndBoundToTheRevision) {
  testing::TempRepo repo;
  Options o;
  o.repo_id = "repo";
  o.source_id = "src";
  o.object_id_key = B("key");
  auto none =
      StoreRepairInventoryForRevision(repo.ctx, *repo.store, "rev-1", 10, o);
  ASSERT_TRUE(none) << none.error().Message();
  EXPECT_FALSE(none->has_value());
  auto listed = repo.store->List(repo.ctx, blobstore::kKindRepairInventory);
  ASSERT_TRUE(listed);
  EXPECT_TRUE(listed->empty());

  // One set carries an older revision id and one carries none, so stamping has to both replace and
  // fill in.
  o.repair_sets = {Set("s1", "rev-old"), Set("s2", "")};
  auto first =
      StoreRepairInventoryForRevision(repo.ctx, *repo.store, "rev-1", 10, o);
  ASSERT_TRUE(first && first->has_value()) << first.error().Message();
  auto second =
      StoreRepairInventoryForRevision(repo.ctx, *repo.store, "rev-2", 20, o);
  ASSERT_TRUE(second && second->has_value());
  // The two runs differ only in revision id and start time, so unequal ids show that these reach
  // the encoded bytes.
  EXPECT_NE((*first)->id, (*second)->id);
  // The caller's sets keep their own revision ids.
  EXPECT_EQ(o.repair_sets[0].protected_objects[0].revision_id, "rev-old");

  redundancy::RepairInventory want = RepairInventoryForRevision(o, "rev-1", 10);
  EXPECT_EQ(want.version, 1);
  EXPECT_EQ(want.created_at_unix_nano, 10);
  for (const auto& s : want.repair_sets) {
    for (const auto& p : s.protected_objects) EXPECT_EQ(p.revision_id, "rev-1");
  }
  auto stored = blobstore::GetBytes(repo.ctx, *repo.store, **first);
  ASSERT_TRUE(stored);
  EXPECT_EQ(*stored, *want.CanonicalJSON());
  EXPECT_EQ((*first)->kind, blobstore::kKindRepairInventory);
  EXPECT_EQ((*first)->id, metadata::ObjectIDForBytes(B("key"), *stored));
}

TEST(RepairInventoryTest, RefusedBeforeAnythingIsStored) {
  testing::TempRepo repo;
  Options o;
  o.repo_id = "repo";
  o.source_id = "src";
  o.object_id_key = B("key");
  struct Case {
    const char* name;
    std::vector<redundancy::RepairSet> sets;
    bool keyless;
  };
  redundancy::RepairSet broken = Set("s3", "");
  // Taken from a valid set, so the missing parity is the only reason for refusal.
  broken.parity_blocks.clear();
  const Case cases[] = {
      {"repeated set id", {Set("s1", ""), Set("s1", "")}, false},
      {"invalid set", {broken}, false},
      {"no object-ID key", {Set("s1", "")}, true},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Options c = o;
    c.repair_sets = tc.sets;
    // This case fails at the key lookup; the other two have a key and must be refused later, but
    // still before the put.
    if (tc.keyless) c.object_id_key.clear();
    auto got =
        StoreRepairInventoryForRevision(repo.ctx, *repo.store, "rev", 1, c);
    EXPECT_FALSE(got);
    // The cases share one repository, so an object left by an earlier case would show up here too.
    auto listed = repo.store->List(repo.ctx, blobstore::kKindRepairInventory);
    ASSERT_TRUE(listed);
    EXPECT_TRUE(listed->empty());
  }
}

}  // namespace
}  // namespace reduvoduvi::repository
