#include "reduvoduvi/redundancy/redundancy.h"

#include <gtest/gtest.h>

#include "base/files.h"
#include "reduvoduvi/blobstore/local_store.h"

namespace reduvoduvi::redundancy {
namespace {

std::vector<uint8_t> B(std::string_view s) { return {s.begin(), s.end()}; }
std::string Str(const std::vector<uint8_t>& b) { return {b.begin(), b.end()}; }

ObjectRef Ref(std::string_view kind, std::string_view data) {
  return *blobstore::NewObjectRef(kind, std::string_view("key"), B(data));
}

// A valid set over the given data blocks; the parity is computed.
RepairSet MakeSet(std::vector<std::string> blocks, uint64_t block_size,
                  std::vector<uint8_t>* parity_out = nullptr) {
  RepairSet s;
  s.Version = 1;
  s.SetID = "set-1";
  s.Algorithm = kAlgorithmSingleParityXorV1;
  s.DataBlockSize = block_size;
  std::map<int64_t, std::vector<uint8_t>> data;
  for (size_t i = 0; i < blocks.size(); ++i) {
    ObjectRef r = Ref("data", blocks[i]);
    s.ProtectedObjects.push_back({r, "rev", "dir/file" + std::to_string(i)});
    s.DataBlocks.push_back({static_cast<int64_t>(i), static_cast<int64_t>(i), r, r.Hash, r.Size});
    data[static_cast<int64_t>(i)] = B(blocks[i]);
  }
  s.ParityBlocks.push_back({0, {}, {}, block_size, {0}});
  auto parity = ComputeParity(s, data);
  EXPECT_TRUE(parity.has_value());
  ObjectRef pr = *blobstore::NewObjectRef("data", std::string_view("key"), *parity);
  s.ParityBlocks[0].Ref = pr;
  s.ParityBlocks[0].Hash = pr.Hash;
  if (parity_out) *parity_out = *parity;
  return s;
}

TEST(RedundancyTest, ParityExamples) {
  std::vector<uint8_t> parity;
  RepairSet s = MakeSet({"abc", "de"}, 3, &parity);
  EXPECT_EQ(parity, (std::vector<uint8_t>{0x05, 0x07, 0x63}));
  auto got = ReconstructSingleParityBlock(parity, {{0, B("abc")}}, s, s.DataBlocks[1]);
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_EQ(Str(*got), "de");
  got = ReconstructSingleParityBlock(parity, {{1, B("de")}}, s, s.DataBlocks[0]);
  EXPECT_EQ(Str(*got), "abc");

  s = MakeSet({"hello"}, 8, &parity);
  EXPECT_EQ(parity, (std::vector<uint8_t>{'h', 'e', 'l', 'l', 'o', 0, 0, 0}));
  got = ReconstructSingleParityBlock(parity, {}, s, s.DataBlocks[0]);
  EXPECT_EQ(Str(*got), "hello");
}

TEST(RedundancyTest, ReconstructFailures) {
  std::vector<uint8_t> parity;
  RepairSet s = MakeSet({"aaaa", "bbbb", "cccc"}, 4, &parity);
  const DataBlock& missing = s.DataBlocks[0];
  DataBlock outsider = missing;
  outsider.Index = 9;
  DataBlock oversized = missing;
  oversized.Size = 5;
  std::vector<uint8_t> short_parity(parity.begin(), parity.end() - 1);
  struct Case {
    const char* name;
    std::span<const uint8_t> parity;
    std::map<int64_t, std::vector<uint8_t>> verified;
    const DataBlock* missing;
    const base::Error* fixed;
    std::string text;
  } cases[] = {
      {"parity one byte short, before any block", short_parity, {}, &missing,
       &kErrShardUnavailable, "reduvoduvi redundancy: shard unavailable: parity block size mismatch"},
      {"two blocks lacking: the first is named", parity, {}, &missing, &kErrShardUnavailable,
       "reduvoduvi redundancy: shard unavailable: verified data block 1 unavailable"},
      {"wrong bytes", parity, {{1, B("bbbX")}, {2, B("cccc")}}, &missing, &kErrShardUnavailable,
       "reduvoduvi redundancy: shard unavailable: data block 1 hash mismatch"},
      {"wrong size", parity, {{1, B("bbbbb")}, {2, B("cccc")}}, &missing, &kErrShardUnavailable,
       "reduvoduvi redundancy: shard unavailable: data block 1 hash mismatch"},
      {"not in set, supply errors first", parity, {{1, B("bbbb")}}, &outsider,
       &kErrShardUnavailable,
       "reduvoduvi redundancy: shard unavailable: verified data block 0 unavailable"},
      {"not in set", parity, {{0, B("aaaa")}, {1, B("bbbb")}, {2, B("cccc")}}, &outsider,
       &kErrInvalidRepairConfig,
       "reduvoduvi redundancy: invalid config: missing data block 9 not in set"},
      {"missing record larger than a block", parity, {{1, B("bbbb")}, {2, B("cccc")}},
       &oversized, &kErrInvalidRepairConfig,
       "reduvoduvi redundancy: invalid config: missing data block 0 larger than block size"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = ReconstructSingleParityBlock(c.parity, c.verified, s, *c.missing);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().Message(), c.text);
    EXPECT_TRUE(base::Is(got.error(), *c.fixed));
  }
  // Damaged parity: the rebuilt bytes do not hash to the record.
  std::vector<uint8_t> bad = parity;
  bad[0] ^= 1;
  auto got = ReconstructSingleParityBlock(bad, {{1, B("bbbb")}, {2, B("cccc")}}, s, missing);
  EXPECT_EQ(got.error().Message(),
            "reduvoduvi redundancy: shard unavailable: reconstructed block hash mismatch");
}

TEST(RedundancyTest, SetValidation) {
  struct Case {
    const char* name;
    std::function<void(RepairSet&)> change;
    std::string want;  // "" = valid
  } cases[] = {
      {"valid", [](auto&) {}, ""},
      {"version", [](auto& s) { s.Version = 2; }, "reduvoduvi redundancy: invalid config"},
      {"no id", [](auto& s) { s.SetID = ""; }, "reduvoduvi redundancy: invalid config"},
      {"algorithm", [](auto& s) { s.Algorithm = "xor"; }, "reduvoduvi redundancy: invalid config"},
      {"two parity blocks", [](auto& s) { s.ParityBlocks.push_back(s.ParityBlocks[0]); },
       "reduvoduvi redundancy: invalid config"},
      {"no parity", [](auto& s) { s.ParityBlocks.clear(); }, "reduvoduvi redundancy: invalid config"},
      {"index", [](auto& s) { s.DataBlocks[1].Index = 0; }, "reduvoduvi redundancy: invalid config"},
      {"protected index", [](auto& s) { s.DataBlocks[1].ProtectedObjectIndex = 2; },
       "reduvoduvi redundancy: invalid config"},
      {"block one byte too big", [](auto& s) { s.DataBlocks[0].Size = 5; },
       "reduvoduvi redundancy: invalid config"},
      {"block ref mismatch", [](auto& s) { s.DataBlocks[0].Hash.bytes[0] ^= 1; },
       "reduvoduvi redundancy: invalid config: data block ref mismatch"},
      {"parity size", [](auto& s) { s.ParityBlocks[0].Size = 3; },
       "reduvoduvi redundancy: invalid config"},
      {"parity ref mismatch", [](auto& s) { s.ParityBlocks[0].Ref.Size = 3; },
       "reduvoduvi redundancy: invalid config: parity block ref mismatch"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RepairSet s = MakeSet({"abcd", "ef"}, 4);  // block 0 has exactly the block size
    c.change(s);
    EXPECT_EQ(s.Validate().ok() ? "" : s.Validate().Message(), c.want);
  }
}

TEST(RedundancyTest, InventoryValidationAndEncoding) {
  RepairInventory inv{1, "repo", "src", "", -7, {}};
  EXPECT_EQ(Str(*inv.CanonicalJSON()),
            R"({"version":1,"repoID":"repo","sourceID":"src","createdAtUnixNano":-7,"repairSets":[]})");

  RepairSet s = MakeSet({"x<&>"}, 4);
  s.ProtectedObjects[0].RevisionID = "";
  s.ParityBlocks[0].CoversDataBlockIndexes.clear();
  inv.RevisionID = "rev";
  inv.RepairSets = {s};
  const auto& d = s.DataBlocks[0];
  const auto& p = s.ParityBlocks[0];
  auto ref = [](const ObjectRef& r) {
    return R"({"kind":")" + r.Kind + R"(","id":")" + format::Hex(r.ID) + R"(","hash":")" +
           format::Hex(r.Hash) + R"(","size":)" + std::to_string(r.Size) + "}";
  };
  std::string want =
      R"({"version":1,"repoID":"repo","sourceID":"src","revisionID":"rev","createdAtUnixNano":-7,)"
      R"("repairSets":[{"version":1,"setID":"set-1","algorithm":"single-parity-xor-v1",)"
      R"("dataBlockSize":4,"protectedObjects":[{"ref":)" + ref(d.Ref) +
      R"(,"path":"dir/file0"}],"dataBlocks":[{"index":0,"protectedObjectIndex":0,"ref":)" +
      ref(d.Ref) + R"(,"hash":")" + format::Hex(d.Hash) + R"(","size":4}],"parityBlocks":[{"index":0,"ref":)" +
      ref(p.Ref) + R"(,"hash":")" + format::Hex(p.Hash) + R"(","size":4,"coversDataBlockIndexes":null}]}]})";
  EXPECT_EQ(Str(*inv.CanonicalJSON()), want);

  OmitProtectedPaths(inv);
  EXPECT_EQ(Str(*inv.CanonicalJSON()).find("dir/file0"), std::string::npos);

  // A second set protecting the same object.
  RepairSet again = s;
  again.SetID = "set-2";
  inv.RepairSets = {s, again};
  EXPECT_EQ(inv.Validate().Message(),
            "reduvoduvi redundancy: invalid config: duplicate protected object data:" +
                format::Hex(s.ProtectedObjects[0].Ref.ID));
  inv.RepairSets = {s, s};
  EXPECT_EQ(inv.Validate().Message(),
            "reduvoduvi redundancy: invalid config: duplicate repair set \"set-1\"");
  inv.RepairSets = {s};
  inv.RepairSets[0].ProtectedObjects[0].RevisionID = "other";
  EXPECT_EQ(inv.Validate().Message(),
            "reduvoduvi redundancy: invalid config: protected object revision mismatch");
  EXPECT_FALSE(inv.CanonicalJSON().has_value());
  inv.RevisionID = "";  // an empty inventory revision matches any
  EXPECT_FALSE(inv.Validate());
  inv.SourceID = "";
  EXPECT_EQ(inv.Validate(), kErrInvalidRepairConfig);
}

TEST(RedundancyTest, StorageLayout) {
  RepairSet s = MakeSet({"ab", "cd"}, 2);
  auto layout = s.StorageLayout();
  ASSERT_EQ(layout.size(), 3u);
  EXPECT_EQ(layout[0].Role, "data");
  EXPECT_EQ(layout[1].Index, 1);
  EXPECT_EQ(layout[2].Role, "parity");
  EXPECT_EQ(layout[2].Ref, s.ParityBlocks[0].Ref);
}

// A lost object of a local repository is rebuilt from its set.
TEST(RedundancyTest, RebuildLostObjectInLocalStore) {
  auto dir = base::TempDir::Create();
  ASSERT_TRUE(dir.has_value());
  blobstore::LocalStore store(dir->path());
  base::Context ctx;
  std::vector<std::string> blocks = {"first chunk bytes", "second", "third block!!"};
  std::vector<uint8_t> parity;
  RepairSet s = MakeSet(blocks, 32, &parity);
  for (size_t i = 0; i < blocks.size(); ++i)
    ASSERT_FALSE(blobstore::PutBytes(ctx, store, s.DataBlocks[i].Ref, B(blocks[i])));
  ASSERT_FALSE(blobstore::PutBytes(ctx, store, s.ParityBlocks[0].Ref, parity));

  const DataBlock& lost = s.DataBlocks[1];
  ASSERT_FALSE(store.Delete(ctx, lost.Ref));
  std::map<int64_t, std::vector<uint8_t>> have;
  for (const auto& d : s.DataBlocks) {
    auto bytes = blobstore::GetBytes(ctx, store, d.Ref);
    if (bytes) have[d.Index] = *bytes;
  }
  EXPECT_EQ(have.size(), 2u);
  auto par = blobstore::GetBytes(ctx, store, s.ParityBlocks[0].Ref);
  ASSERT_TRUE(par.has_value());
  auto rebuilt = ReconstructSingleParityBlock(*par, have, s, lost);
  ASSERT_TRUE(rebuilt.has_value()) << rebuilt.error().Message();
  ASSERT_FALSE(blobstore::PutBytes(ctx, store, lost.Ref, *rebuilt));
  EXPECT_FALSE(blobstore::Verify(ctx, store, lost.Ref));
  EXPECT_EQ(Str(*blobstore::GetBytes(ctx, store, lost.Ref)), "second");
}

}  // namespace
}  // namespace reduvoduvi::redundancy
