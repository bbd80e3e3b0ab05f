/*
 * Exercises the repair code on small sets built from plain strings, then damages one thing at a
 * time and compares the exact error text. MakeSet derives records and parity from the strings, so
 * expected bytes can be worked out by hand. The texts also pin the order of the checks, because an
 * input that breaks two rules must report the earlier one. The last test runs the full cycle
 * against a local store: put, delete, rebuild, put back.
 */
#include "reduvoduvi/redundancy/redundancy.h"

#include <gtest/gtest.h>

#include "base/files.h"
#include "reduvoduvi/blobstore/local_store.h"

namespace reduvoduvi::redundancy {
namespace {

std::vector<uint8_t> B(std::string_view s) { return {s.begin(), s.end()}; }
std::string Str(const std::vector<uint8_t>& b) { return {b.begin(), b.end()}; }

// The key is a fixed string, the same one MakeSet uses for the parity ref.
ObjectRef Ref(std::string_view kind, std::string_view data) {
  return *blobstore::NewObjectRef(kind, std::string_view("key"), B(data));
}

// A valid set over the given data blocks; the parity is computed.
RepairSet MakeSet(std::vector<std::string> blocks, uint64_t block_size,
                  std::vector<uint8_t>* parity_out = nullptr) {
  // Built in two steps: ComputeParity needs the data records, and the parity record needs the hash
  // of what ComputeParity returns.
  RepairSet s;
  s.version = 1;
  s.set_id = "set-1";
  s.algorithm = kAlgorithmSingleParityXorV1;
  s.data_block_size = block_size;
  std::map<int64_t, std::vector<uint8_t>> data;
  for (size_t i = 0; i < blocks.size(); ++i) {
    ObjectRef r = Ref("data", blocks[i]);
    s.protected_objects.push_back({r, "rev", "dir/file" + std::to_string(i)});
    // Hash and size are copied from the ref, as Validate demands. Block i belongs to protected
    // object i.
    s.data_blocks.push_back(
        {static_cast<int64_t>(i), static_cast<int64_t>(i), r, r.hash, r.size});
    data[static_cast<int64_t>(i)] = B(blocks[i]);
  }
  // Ref and hash are still empty at this point, which ComputeParity does not mind as it reads no
  // parity record. The covered list is {0} for any number of blocks.
  s.parity_blocks.push_back({0, {}, {}, block_size, {0}});
  auto parity = ComputeParity(s, data);
  EXPECT_TRUE(parity.has_value());
  // Parity is stored under the kind "data" like the blocks it protects, so the kind does not tell
  // them apart.
  ObjectRef pr =
      *blobstore::NewObjectRef("data", std::string_view("key"), *parity);
  // The record's size needs no update: the parity has exactly block_size bytes, so it already
  // equals pr.size.
  s.parity_blocks[0].ref = pr;
  s.parity_blocks[0].hash = pr.hash;
  if (parity_out) *parity_out = *parity;
  return s;
}

TEST(RedundancyTest, ParityExamples) {
  std::vector<uint8_t> parity;
  RepairSet s = MakeSet({"abc", "de"}, 3, &parity);
  // 'a' ^ 'd' is 0x61 ^ 0x64 = 0x05, 'b' ^ 'e' is 0x62 ^ 0x65 = 0x07, and 'c' = 0x63 meets the
  // padding of "de".
  EXPECT_EQ(parity, (std::vector<uint8_t>{0x05, 0x07, 0x63}));
  // Rebuilds the shorter block: 05 07 63 ^ 61 62 63 is 64 65 00, and cutting to the recorded 2
  // bytes gives "de".
  auto got = ReconstructSingleParityBlock(parity, {{0, B("abc")}}, s,
                                          s.data_blocks[1]);
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_EQ(Str(*got), "de");
  got =
      ReconstructSingleParityBlock(parity, {{1, B("de")}}, s, s.data_blocks[0]);
  EXPECT_EQ(Str(*got), "abc");

  // With a single block the parity is that block plus padding, so an empty map of survivors is
  // enough.
  s = MakeSet({"hello"}, 8, &parity);
  EXPECT_EQ(parity, (std::vector<uint8_t>{'h', 'e', 'l', 'l', 'o', 0, 0, 0}));
  got = ReconstructSingleParityBlock(parity, {}, s, s.data_blocks[0]);
  EXPECT_EQ(Str(*got), "hello");
}

// Fixes which check answers when inputs are bad. With block 0 missing and nothing supplied, block
// 1 is named, as block 0 is skipped; with the unknown index 9 nothing is skipped, so an absent
// block 0 is named.
TEST(RedundancyTest, ReconstructFailures) {
  std::vector<uint8_t> parity;
  RepairSet s = MakeSet({"aaaa", "bbbb", "cccc"}, 4, &parity);
  const DataBlock& missing = s.data_blocks[0];
  // Equal to block 0 except for an index outside the set's 0 to 2.
  DataBlock outsider = missing;
  outsider.index = 9;
  // One byte over the block size of 4, and refused before any survivor is looked at.
  DataBlock oversized = missing;
  oversized.size = 5;
  std::vector<uint8_t> short_parity(parity.begin(), parity.end() - 1);
  // The spans and pointers refer to the locals above, which must stay alive and unchanged while
  // the table is used.
  struct Case {
    const char* name;
    std::span<const uint8_t> parity;
    std::map<int64_t, std::vector<uint8_t>> verified;
    const DataBlock* missing;
    const base::Sentinel* fixed;
    std::string text;
  } cases[] = {
      {"parity one byte short, before any block",
       short_parity,
       {},
       &missing,
       &kErrShardUnavailable,
       "reduvoduvi redundancy: shard unavailable: parity block size mismatch"},
      {"two blocks lacking: the first is named",
       parity,
       {},
       &missing,
       &kErrShardUnavailable,
       "reduvoduvi redundancy: shard unavailable: verified data block 1 "
       "unavailable"},
      {"wrong bytes",
       parity,
       {{1, B("bbbX")}, {2, B("cccc")}},
       &missing,
       &kErrShardUnavailable,
       "reduvoduvi redundancy: shard unavailable: data block 1 hash mismatch"},
      {"wrong size",
       parity,
       {{1, B("bbbbb")}, {2, B("cccc")}},
       &missing,
       &kErrShardUnavailable,
       "reduvoduvi redundancy: shard unavailable: data block 1 hash mismatch"},
      {"not in set, supply errors first",
       parity,
       {{1, B("bbbb")}},
       &outsider,
       &kErrShardUnavailable,
       "reduvoduvi redundancy: shard unavailable: verified data block 0 "
       "unavailable"},
      {"not in set",
       parity,
       {{0, B("aaaa")}, {1, B("bbbb")}, {2, B("cccc")}},
       &outsider,
       &kErrInvalidRepairConfig,
       "reduvoduvi redundancy: invalid config: missing data block 9 not in "
       "set"},
      {"missing record larger than a block",
       parity,
       {{1, B("bbbb")}, {2, B("cccc")}},
       &oversized,
       &kErrInvalidRepairConfig,
       "reduvoduvi redundancy: invalid config: missing data block 0 larger "
       "than block size"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got =
        ReconstructSingleParityBlock(c.parity, c.verified, s, *c.missing);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().Message(), c.text);
    // The text alone would not show that the sentinel can still be found once a detail was added.
    EXPECT_TRUE(base::Is(got.error(), *c.fixed));
  }
  // Damaged parity: the rebuilt bytes do not hash to the record.
  std::vector<uint8_t> bad = parity;
  // One flipped bit keeps the parity's length right and the survivors intact, so only the final
  // hash can notice. The first byte comes out as 0x60 instead of 'a' = 0x61.
  bad[0] ^= 1;
  auto got = ReconstructSingleParityBlock(bad, {{1, B("bbbb")}, {2, B("cccc")}},
                                          s, missing);
  EXPECT_EQ(got.error().Message(),
            "reduvoduvi redundancy: shard unavailable: reconstructed block "
            "hash mismatch");
}

// Each case makes one change to a valid set. A parity size of 3 gives the bare error because it is
// compared with the block size first; a ref size of 3 passes that test and gives the mismatch
// detail.
TEST(RedundancyTest, SetValidation) {
  struct Case {
    const char* name;
    std::function<void(RepairSet&)> change;
    std::string want;  // "" = valid
  } cases[] = {
      {"valid", [](auto&) {}, ""},
      {"version", [](auto& s) { s.version = 2; },
       "reduvoduvi redundancy: invalid config"},
      {"no id", [](auto& s) { s.set_id = ""; },
       "reduvoduvi redundancy: invalid config"},
      {"algorithm", [](auto& s) { s.algorithm = "xor"; },
       "reduvoduvi redundancy: invalid config"},
      {"two parity blocks",
       [](auto& s) { s.parity_blocks.push_back(s.parity_blocks[0]); },
       "reduvoduvi redundancy: invalid config"},
      {"no parity", [](auto& s) { s.parity_blocks.clear(); },
       "reduvoduvi redundancy: invalid config"},
      {"index", [](auto& s) { s.data_blocks[1].index = 0; },
       "reduvoduvi redundancy: invalid config"},
      {"protected index",
       [](auto& s) { s.data_blocks[1].protected_object_index = 2; },
       "reduvoduvi redundancy: invalid config"},
      {"block one byte too big", [](auto& s) { s.data_blocks[0].size = 5; },
       "reduvoduvi redundancy: invalid config"},
      {"block ref mismatch",
       [](auto& s) { s.data_blocks[0].hash.bytes[0] ^= 1; },
       "reduvoduvi redundancy: invalid config: data block ref mismatch"},
      {"parity size", [](auto& s) { s.parity_blocks[0].size = 3; },
       "reduvoduvi redundancy: invalid config"},
      {"parity ref mismatch", [](auto& s) { s.parity_blocks[0].ref.size = 3; },
       "reduvoduvi redundancy: invalid config: parity block ref mismatch"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh set for each case, so changes do not add up. It has two protected objects, which
    // makes index 2 the first one out of range.
    RepairSet s =
        MakeSet({"abcd", "ef"}, 4);  // block 0 has exactly the block size
    c.change(s);
    EXPECT_EQ(s.Validate().ok() ? "" : s.Validate().Message(), c.want);
  }
}

// The steps build on each other: inv and s are edited and reused down to the end, so moving a step
// changes what later ones test.
TEST(RedundancyTest, InventoryValidationAndEncoding) {
  // The values follow the declared field order. The empty revision drops its key, the time may be
  // negative, and no repair sets gives [] and not null.
  RepairInventory inv{1, "repo", "src", "", -7, {}};
  EXPECT_EQ(
      Str(*inv.CanonicalJSON()),
      R"({"version":1,"repoID":"repo","sourceID":"src","createdAtUnixNano":-7,"repairSets":[]})");

  RepairSet s = MakeSet({"x<&>"}, 4);
  s.protected_objects[0].revision_id = "";
  // This empty list is expected as null, unlike the empty repairSets above.
  s.parity_blocks[0].covers_data_block_indexes.clear();
  inv.revision_id = "rev";
  inv.repair_sets = {s};
  const auto& d = s.data_blocks[0];
  const auto& p = s.parity_blocks[0];
  // Spells out the ref's JSON by hand, so a reordered key in the encoder makes the comparison
  // fail.
  auto ref = [](const ObjectRef& r) {
    return R"({"kind":")" + r.kind + R"(","id":")" + format::Hex(r.id) +
           R"(","hash":")" + format::Hex(r.hash) + R"(","size":)" +
           std::to_string(r.size) + "}";
  };
  std::string want =
      R"({"version":1,"repoID":"repo","sourceID":"src","revisionID":"rev","createdAtUnixNano":-7,)"
      R"("repairSets":[{"version":1,"setID":"set-1","algorithm":"single-parity-xor-v1",)"
      R"("dataBlockSize":4,"protectedObjects":[{"ref":)" +
      ref(d.ref) +
      R"(,"path":"dir/file0"}],"dataBlocks":[{"index":0,"protectedObjectIndex":0,"ref":)" +
      ref(d.ref) + R"(,"hash":")" + format::Hex(d.hash) +
      R"(","size":4}],"parityBlocks":[{"index":0,"ref":)" + ref(p.ref) +
      R"(,"hash":")" + format::Hex(p.hash) +
      R"(","size":4,"coversDataBlockIndexes":null}]}]})";
  EXPECT_EQ(Str(*inv.CanonicalJSON()), want);

  // Clears the paths in inv's own copy of the set; s keeps its path and is used again below.
  OmitProtectedPaths(inv);
  EXPECT_EQ(Str(*inv.CanonicalJSON()).find("dir/file0"), std::string::npos);

  // A second set protecting the same object.
  RepairSet again = s;
  // A new set id lets the check get past duplicate sets to the duplicate object.
  again.set_id = "set-2";
  inv.repair_sets = {s, again};
  EXPECT_EQ(inv.Validate().Message(),
            "reduvoduvi redundancy: invalid config: duplicate protected object "
            "data:" +
                format::Hex(s.protected_objects[0].ref.id));
  // Breaks both uniqueness rules at once; the set id is checked first, so that message is
  // expected.
  inv.repair_sets = {s, s};
  EXPECT_EQ(
      inv.Validate().Message(),
      "reduvoduvi redundancy: invalid config: duplicate repair set \"set-1\"");
  inv.repair_sets = {s};
  // The inventory still has revision "rev" from above, so two non-empty values now differ.
  inv.repair_sets[0].protected_objects[0].revision_id = "other";
  EXPECT_EQ(inv.Validate().Message(),
            "reduvoduvi redundancy: invalid config: protected object revision "
            "mismatch");
  EXPECT_FALSE(inv.CanonicalJSON().has_value());
  inv.revision_id = "";  // an empty inventory revision matches any
  // A base::Error converts to true when it holds an error, so EXPECT_FALSE asserts success here.
  EXPECT_FALSE(inv.Validate());
  inv.source_id = "";
  EXPECT_EQ(inv.Validate(), kErrInvalidRepairConfig);
}

// Expects data 0, data 1, then the parity, whose ref must be the one recorded in the set.
TEST(RedundancyTest, StorageLayout) {
  RepairSet s = MakeSet({"ab", "cd"}, 2);
  auto layout = s.StorageLayout();
  ASSERT_EQ(layout.size(), 3u);
  EXPECT_EQ(layout[0].role, "data");
  EXPECT_EQ(layout[1].index, 1);
  EXPECT_EQ(layout[2].role, "parity");
  EXPECT_EQ(layout[2].ref, s.parity_blocks[0].ref);
}

// A lost object of a local repository is rebuilt from its set.
TEST(RedundancyTest, RebuildLostObjectInLocalStore) {
  // Declared before the store that works inside it, so it is destroyed after the store.
  auto dir = base::TempDir::Create();
  ASSERT_TRUE(dir.has_value());
  blobstore::LocalStore store(dir->path());
  base::Context ctx;
  // Lengths 17, 6 and 13 in a block size of 32, so each block is padded for the parity.
  std::vector<std::string> blocks = {"first chunk bytes", "second",
                                     "third block!!"};
  std::vector<uint8_t> parity;
  RepairSet s = MakeSet(blocks, 32, &parity);
  for (size_t i = 0; i < blocks.size(); ++i)
    ASSERT_FALSE(
        blobstore::PutBytes(ctx, store, s.data_blocks[i].ref, B(blocks[i])));
  ASSERT_FALSE(blobstore::PutBytes(ctx, store, s.parity_blocks[0].ref, parity));

  const DataBlock& lost = s.data_blocks[1];
  ASSERT_FALSE(store.Delete(ctx, lost.ref));
  std::map<int64_t, std::vector<uint8_t>> have;
  // A failed read just leaves its index out of the map, so have ends up with blocks 0 and 2.
  for (const auto& d : s.data_blocks) {
    auto bytes = blobstore::GetBytes(ctx, store, d.ref);
    if (bytes) have[d.index] = *bytes;
  }
  EXPECT_EQ(have.size(), 2u);
  auto par = blobstore::GetBytes(ctx, store, s.parity_blocks[0].ref);
  ASSERT_TRUE(par.has_value());
  // Works on 32 bytes and returns the 6 that the lost block's record names.
  auto rebuilt = ReconstructSingleParityBlock(*par, have, s, lost);
  ASSERT_TRUE(rebuilt.has_value()) << rebuilt.error().Message();
  // The rebuilt bytes hash to the value in the old ref, so they go back under that same ref.
  ASSERT_FALSE(blobstore::PutBytes(ctx, store, lost.ref, *rebuilt));
  EXPECT_FALSE(blobstore::Verify(ctx, store, lost.ref));
  EXPECT_EQ(Str(*blobstore::GetBytes(ctx, store, lost.ref)), "second");
}

}  // namespace
}  // namespace reduvoduvi::redundancy
