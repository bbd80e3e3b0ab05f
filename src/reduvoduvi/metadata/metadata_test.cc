#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <random>
#include <set>
#include <thread>

#include "reduvoduvi/format/errors.h"
#include "reduvoduvi/metadata/block_builder.h"
#include "reduvoduvi/metadata/entry.h"
#include "reduvoduvi/metadata/entry_key.h"
#include "reduvoduvi/metadata/external_extents.h"
#include "reduvoduvi/metadata/extra_values.h"
#include "reduvoduvi/metadata/reader.h"
#include "reduvoduvi/metadata/stream_writer.h"

namespace reduvoduvi::metadata {
namespace {

using format::kErrInvalidCanonical;

std::vector<uint8_t> Bytes(std::string_view s) { return {s.begin(), s.end()}; }

// Objects kept in memory; doubles as the sink and the resolver.
class MemStore final : public MetadataObjectSink, public ObjectResolver {
 public:
  base::Error PutMetadataObject(const MetadataObject& o) override {
    std::lock_guard<std::mutex> lk(mu);
    objects[o.ID].assign(o.Body.begin(), o.Body.end());
    kinds.push_back(o.Kind);
    return {};
  }
  base::Result<std::vector<uint8_t>> ResolveObject(const base::Context&,
                                                   const ObjectID& id) override {
    std::lock_guard<std::mutex> lk(mu);
    ++resolves;
    auto it = objects.find(id);
    if (it == objects.end()) return base::Fail(base::NewError("not stored"));
    return it->second;
  }
  std::mutex mu;
  std::map<ObjectID, std::vector<uint8_t>> objects;
  std::vector<MetadataObjectKind> kinds;
  std::atomic<int> resolves{0};
};

InlineExtentV1 Ext(uint64_t off, uint64_t len, uint8_t chunk) {
  InlineExtentV1 e;
  e.FileOffset = off;
  e.PlainLength = len;
  e.DataChunkID.bytes[0] = chunk;
  e.DataChunkHash.bytes[1] = chunk;
  e.ChunkPlainOffset = off % 100000;
  e.ChunkCipherOffset = off % 100000;
  e.DAREPackageIndex = static_cast<uint32_t>((off % 100000) / 65536);
  e.DAREPackageOffset = static_cast<uint32_t>((off % 100000) % 65536);
  return e;
}

Entry Make(std::string path, ItemKind kind) {
  Entry e;
  e.Path = std::move(path);
  e.Kind = kind;
  e.Mode = kind == format::kItemDir ? 0755 : 0644;
  e.UID = 1000;
  e.GID = 100;
  e.Mtime = 1700000000123456789;
  return e;
}

void AddExtents(Entry& e, size_t n) {
  for (size_t i = 0; i < n; ++i) e.Extents.push_back(Ext(i * 1000, 1000, static_cast<uint8_t>(i % 7)));
  e.Size = n * 1000;
  if (n) e.ContentHash.bytes[5] = static_cast<uint8_t>(n);
}

// A generated tree in path order v1.
std::vector<Entry> GenerateTree(size_t dirs, size_t files_per_dir) {
  std::vector<Entry> all;
  std::mt19937 rng(7);
  auto add_dir_contents = [&](const std::string& dir, size_t d) {
    auto join = [&](const std::string& n) { return dir.empty() ? n : dir + "/" + n; };
    for (size_t f = 0; f < files_per_dir; ++f) {
      Entry e = Make(join("file-" + std::to_string(f) + std::string(rng() % 20, 'n')), format::kItemFile);
      size_t kinds[] = {0, 1, 3, 64, 65};
      AddExtents(e, kinds[(f + d) % 5]);
      if (f % 9 == 0) e.ExtraTLVs.push_back(*NewHardlinkIdentityTLV("2049:" + std::to_string(f)));
      if (f % 11 == 0) {
        std::vector<Xattr> xs = {{"user.b", Bytes("1")}, {"user.a", Bytes("")}};
        e.ExtraTLVs.insert(e.ExtraTLVs.begin(), *NewXattrBlockTLV(xs));
      }
      all.push_back(std::move(e));
    }
    Entry l = Make(join("link"), format::kItemSymlink);
    l.ExtraTLVs.push_back({format::kExtraSymlinkTarget, Bytes("../target " + std::to_string(d))});
    all.push_back(std::move(l));
    Entry fifo = Make(join("pipe"), format::kItemSpecial);
    fifo.ExtraTLVs.push_back(*NewSpecialPolicyTLV("fifo", "restore", d % 2 == 0));
    all.push_back(std::move(fifo));
    Entry dev = Make(join("sda"), format::kItemSpecial);
    dev.ExtraTLVs.push_back(*NewDeviceNodeTLV(2, 8, static_cast<uint32_t>(d)));
    dev.ExtraTLVs.push_back(*NewSpecialPolicyTLV("block_device", "skip_unsafe", false));
    all.push_back(std::move(dev));
    Entry gone = Make(join("vanished"), format::kItemFile);
    gone.BackupState = 2;
    gone.WarningKind = 2;
    all.push_back(std::move(gone));
    // Blanks at the ends of names are names too.
    all.push_back(Make(join("notes"), format::kItemFile));
    all.push_back(Make(join("notes "), format::kItemFile));
    all.push_back(Make(join(" x"), format::kItemFile));
    all.push_back(Make(join("x"), format::kItemFile));
  };
  add_dir_contents("", 0);
  for (size_t d = 0; d < dirs; ++d) {
    all.push_back(Make("d" + std::to_string(d), format::kItemDir));
    all.push_back(Make("d" + std::to_string(d) + "/sub", format::kItemDir));
  }
  for (size_t d = 0; d < dirs; ++d) {
    add_dir_contents("d" + std::to_string(d), d);
    add_dir_contents("d" + std::to_string(d) + "/sub", d + 1);
  }
  Entry big = Make("d0/big", format::kItemFile);
  AddExtents(big, 8193);
  all.push_back(std::move(big));
  all.push_back(Make("d0/empty dir", format::kItemDir));
  std::sort(all.begin(), all.end(), [](const Entry& a, const Entry& b) {
    return CompareEntryKeysV1(a.Path, a.Kind, b.Path, b.Kind) < 0;
  });
  return all;
}

crypto::PathEncryptionOptions Sealing() {
  crypto::PathEncryptionOptions p;
  p.Mode = "path-index-v1";
  p.Key.assign(32, 0x42);
  p.RepoID = "repo-1";
  p.RevisionID = "rev-1";
  return p;
}

std::vector<ExtraTLVV1> SortedTLVs(std::vector<ExtraTLVV1> v) {
  std::sort(v.begin(), v.end(), [](auto& a, auto& b) { return a.Type < b.Type; });
  return v;
}

struct RoundTripCase {
  const char* name;
  bool sealed;
  bool fixed;
};

class RoundTrip : public ::testing::TestWithParam<RoundTripCase> {};

TEST_P(RoundTrip, EveryEntryExtentAndListing) {
  const RoundTripCase tc = GetParam();
  std::vector<Entry> tree = GenerateTree(120, 25);
  ASSERT_GT(tree.size(), 8000u);
  MemStore store;
  BuildOptions opts;
  if (tc.sealed) opts.PathEncryption = Sealing();
  if (tc.fixed) {
    opts.Planner = std::make_shared<FixedBlockPlanner>(97);
  } else {
    auto p = std::make_shared<CDCBlockPlanner>();
    p->Config = {"quillora-fastcdc-v1", 8 << 10, 32 << 10, 128 << 10};
    opts.Planner = p;
  }
  auto w = NewMetadataStreamWriterWithSink(&store, opts);
  ASSERT_TRUE(w) << w.error().Message();
  for (const Entry& e : tree) ASSERT_FALSE((*w)->Append(e)) << e.Path;
  auto built = (*w)->Finish();
  ASSERT_TRUE(built) << built.error().Message();
  EXPECT_GT(built->Root.MetaBlockCount, 10u);
  EXPECT_EQ(store.kinds.back(), kObjectMetablockIndex);
  EXPECT_EQ(built->Root.MetaBlockIndexChunks, std::vector<ObjectID>{built->IndexID});

  ReaderOptions ropts;
  if (tc.sealed) ropts.PathEncryption = Sealing();
  ropts.BlockCacheBytes = 256 << 10;  // small: exercises eviction
  auto r = NewReaderWithOptions(base::Context(), built->Root, &store, ropts);
  ASSERT_TRUE(r) << r.error().Message();
  std::map<std::string, std::vector<const Entry*>> children;
  for (const Entry& e : tree) {
    auto got = (*r)->Lookup(base::Context(), e.Path);
    ASSERT_TRUE(got) << e.Path << ": " << got.error().Message();
    Entry want = e;
    want.ExtraTLVs = SortedTLVs(want.ExtraTLVs);
    ASSERT_EQ(got->entry, want) << e.Path;
    ASSERT_EQ(got->Extents, e.Extents);
    children[std::string(ParentPath(e.Path))].push_back(&e);
  }
  EXPECT_LE((*r)->CachedBlocks(), 40u);
  for (std::string_view absent : {"nope", "d0/nope", "d1/sub/zz", "notes  ", "d0/big/x"}) {
    auto got = (*r)->Lookup(base::Context(), absent);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), kErrMetadataNotFound) << absent;
  }
  // Listings of every directory: the children in path order v1.
  for (const Entry& e : tree) {
    if (e.Kind != format::kItemDir) continue;
    auto listed = (*r)->ListDir(base::Context(), e.Path);
    ASSERT_TRUE(listed) << e.Path << ": " << listed.error().Message();
    const auto& want = children[e.Path];
    ASSERT_EQ(listed->size(), want.size()) << e.Path;
    for (size_t i = 0; i < want.size(); ++i) {
      EXPECT_EQ((*listed)[i].Path, want[i]->Path);
      EXPECT_EQ((*listed)[i].Kind, want[i]->Kind);
    }
  }
  auto root = (*r)->ListDir(base::Context(), "");
  ASSERT_TRUE(root);
  ASSERT_EQ(root->size(), children[""].size());
  auto dev = std::find_if(root->begin(), root->end(), [](auto& d) { return d.Name == "sda"; });
  ASSERT_NE(dev, root->end());
  EXPECT_EQ(dev->DeviceMajor, 8u);
  EXPECT_EQ(dev->SpecialKind, "block_device");
  auto link = std::find_if(root->begin(), root->end(), [](auto& d) { return d.Name == "link"; });
  EXPECT_EQ(link->SymlinkTarget, "../target 0");
  auto file = (*r)->ListDir(base::Context(), "d0/big");
  ASSERT_FALSE(file);
  EXPECT_EQ(file.error(), kErrMetadataNotFound);

  // Ranges of the 8193-extent file resolve through its pages.
  auto range = (*r)->ExtentsForRange(base::Context(), "d0/big", 4096 * 1000 - 1, 2);
  ASSERT_TRUE(range);
  ASSERT_EQ(range->size(), 2u);
  EXPECT_EQ((*range)[0].FileOffset, 4095u * 1000);
  EXPECT_EQ((*range)[1].FileOffset, 4096u * 1000);
  auto at = (*r)->ExtentAt(base::Context(), "d0/big", 8192 * 1000 + 999);
  ASSERT_TRUE(at);
  EXPECT_EQ(at->OffsetInExtent, 999u);
  EXPECT_FALSE((*r)->ExtentAt(base::Context(), "d0/big", 8193 * 1000));
}

INSTANTIATE_TEST_SUITE_P(Trees, RoundTrip,
                         ::testing::Values(RoundTripCase{"cdc_plain", false, false},
                                           RoundTripCase{"cdc_sealed", true, false},
                                           RoundTripCase{"fixed_plain", false, true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace reduvoduvi::metadata
