/*
 * Exercises metadata in memory from writing to reading back: entries pass through the stream
 * writer or BuildMetaBlock, the resulting objects land in MemStore, and a reader opened on the
 * root resolves them from that same store. GenerateTree supplies ordered input for the larger
 * runs, while HandIndex goes around the writer to put blocks of both path orders under one index.
 * Other tests call the entry-key, logical-record, TLV and external-extent functions directly. Many
 * compare error messages word for word, so rewording an error breaks them.
 */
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

// Every build names its object-ID key; tests use a fixed one.
BuildOptions TestOptions() {
  BuildOptions o;
  // Without a key here, and without use_built_in_object_id_key, building fails with
  // kErrNoObjectIDKey.
  o.object_id_key.assign(32, 0x5a);
  return o;
}

using format::kErrInvalidCanonical;

std::vector<uint8_t> Bytes(std::string_view s) { return {s.begin(), s.end()}; }

// Objects kept in memory; doubles as the sink and the resolver.
class MemStore final : public MetadataObjectSink, public ObjectResolver {
 public:
  // Storing an ID again replaces its bytes but still appends to kinds, so kinds is the sequence of
  // puts and can be longer than objects.
  base::Error PutMetadataObject(const MetadataObject& o) override {
    std::lock_guard<std::mutex> lk(mu);
    objects[o.id].assign(o.body.begin(), o.body.end());
    kinds.push_back(o.kind);
    return {};
  }
  base::Result<std::vector<uint8_t>> ResolveObject(
      const base::Context&, const ObjectID& id) override {
    // The lock is needed because one test looks entries up from four threads on the same store.
    std::lock_guard<std::mutex> lk(mu);
    // Counted before the search, so a request for an absent object counts too. Tests compare
    // differences of this counter to see how many objects a call read.
    ++resolves;
    auto it = objects.find(id);
    if (it == objects.end()) return base::Fail(base::NewError("not stored"));
    // The result is a copy, so a test can alter or restore the stored bytes without touching what
    // an earlier call received.
    return it->second;
  }
  std::mutex mu;
  std::map<ObjectID, std::vector<uint8_t>> objects;
  std::vector<MetadataObjectKind> kinds;
  std::atomic<int> resolves{0};
};

// Builds an extent whose chunk ID and chunk hash both vary with chunk but in different bytes, so a
// mix-up of the two fields shows in comparisons.
InlineExtentV1 Ext(uint64_t off, uint64_t len, uint8_t chunk) {
  InlineExtentV1 e;
  e.file_offset = off;
  e.plain_length = len;
  e.data_chunk_id.bytes[0] = chunk;
  e.data_chunk_hash.bytes[1] = chunk;
  // The position in the chunk wraps at 100000, and the package fields are derived from the same
  // position so that they agree with it. For off = 170000 the position is 70000, which is package
  // 1 at offset 4464.
  e.chunk_plain_offset = off % 100000;
  e.chunk_cipher_offset = off % 100000;
  e.dare_package_index = static_cast<uint32_t>((off % 100000) / 65536);
  e.dare_package_offset = static_cast<uint32_t>((off % 100000) % 65536);
  return e;
}

Entry Make(std::string path, ItemKind kind) {
  Entry e;
  e.path = std::move(path);
  e.kind = kind;
  e.mode = kind == format::kItemDir ? 0755 : 0644;
  e.uid = 1000;
  e.gid = 100;
  e.mtime = 1700000000123456789;
  return e;
}

// Appends n adjoining extents of 1000 bytes and sets the size to match, expecting an entry without
// extents. Chunk numbers repeat after seven, so larger files refer to the same chunk many times.
void AddExtents(Entry& e, size_t n) {
  for (size_t i = 0; i < n; ++i)
    e.extents.push_back(Ext(i * 1000, 1000, static_cast<uint8_t>(i % 7)));
  e.size = n * 1000;
  // An entry without extents keeps its default hash. The cast wraps for large n: 8193 stores 1.
  if (n) e.content_hash.bytes[5] = static_cast<uint8_t>(n);
}

// A generated tree in path order v1.
std::vector<Entry> GenerateTree(size_t dirs, size_t files_per_dir) {
  std::vector<Entry> all;
  // The fixed seed makes the same arguments yield the same tree on each run, so a failure can be
  // reproduced.
  std::mt19937 rng(7);
  auto add_dir_contents = [&](const std::string& dir, size_t d) {
    auto join = [&](const std::string& n) {
      // The root is the empty string, and its children must not get a leading slash, because
      // absolute paths are refused as not canonical.
      return dir.empty() ? n : dir + "/" + n;
    };
    for (size_t f = 0; f < files_per_dir; ++f) {
      Entry e =
          Make(join("file-" + std::to_string(f) + std::string(rng() % 20, 'n')),
               format::kItemFile);
      // The counts straddle the default limit of 64: 64 extents stay inline and 65 go to external
      // objects. Adding d shifts the choice between directories; f = 3 with d = 1 gives index 4,
      // hence 65 extents.
      size_t kinds[] = {0, 1, 3, 64, 65};
      AddExtents(e, kinds[(f + d) % 5]);
      if (f % 9 == 0)
        e.extra_tlvs.push_back(
            *NewHardlinkIdentityTLV("2049:" + std::to_string(f)));
      if (f % 11 == 0) {
        // The names are given in descending order and one value is empty. The encoder sorts by
        // name, so the order here does not matter.
        std::vector<Xattr> xs = {{"user.b", Bytes("1")}, {"user.a", Bytes("")}};
        // Inserted at the front because type 3 belongs before the hard-link type 5; file 0 of each
        // directory gets both.
        e.extra_tlvs.insert(e.extra_tlvs.begin(), *NewXattrBlockTLV(xs));
      }
      all.push_back(std::move(e));
    }
    Entry l = Make(join("link"), format::kItemSymlink);
    l.extra_tlvs.push_back(
        {format::kExtraSymlinkTarget, Bytes("../target " + std::to_string(d))});
    all.push_back(std::move(l));
    Entry fifo = Make(join("pipe"), format::kItemSpecial);
    fifo.extra_tlvs.push_back(
        *NewSpecialPolicyTLV("fifo", "restore", d % 2 == 0));
    all.push_back(std::move(fifo));
    Entry dev = Make(join("sda"), format::kItemSpecial);
    // A device entry carries two TLVs, the node numbers and the policy. Using d as the minor
    // number makes the node value differ between directories.
    dev.extra_tlvs.push_back(*NewDeviceNodeTLV(2, 8, static_cast<uint32_t>(d)));
    dev.extra_tlvs.push_back(
        *NewSpecialPolicyTLV("block_device", "skip_unsafe", false));
    all.push_back(std::move(dev));
    Entry gone = Make(join("vanished"), format::kItemFile);
    gone.backup_state = 2;
    gone.warning_kind = 2;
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
    // Passing d + 1 shifts the extent counts, so a directory and its sub directory do not hold the
    // same pattern.
    add_dir_contents("d" + std::to_string(d) + "/sub", d + 1);
  }
  Entry big = Make("d0/big", format::kItemFile);
  // With 4096 extents to a page this makes two full pages and a third holding one extent, which
  // the range checks of the round trip cross.
  AddExtents(big, 8193);
  all.push_back(std::move(big));
  all.push_back(Make("d0/empty dir", format::kItemDir));
  // The loops above add all directories before any of their contents, and big and the empty
  // directory come last. The writer refuses entries out of order, so the whole list is sorted with
  // the comparison of path order v1.
  std::sort(all.begin(), all.end(), [](const Entry& a, const Entry& b) {
    return CompareEntryKeysV1(a.path, a.kind, b.path, b.kind) < 0;
  });
  return all;
}

// The writer and the reader must use equal values. The corruption test changes only revision_id
// and expects the index not to open.
crypto::PathEncryptionOptions Sealing() {
  crypto::PathEncryptionOptions p;
  p.mode = "path-index-v1";
  p.key.assign(32, 0x42);
  p.repo_id = "repo-1";
  p.revision_id = "rev-1";
  return p;
}

// Lookup returns TLVs in type order, so expected entries are sorted the same way before comparing.
// The sort is not stable, which does no harm while no generated entry repeats a type.
std::vector<ExtraTLVV1> SortedTLVs(std::vector<ExtraTLVV1> v) {
  std::sort(v.begin(), v.end(),
            [](auto& a, auto& b) { return a.type < b.type; });
  return v;
}

// One parameter set: sealed turns on path encryption for both writer and reader, and fixed selects
// blocks of 97 entries instead of content-defined cuts.
struct RoundTripCase {
  const char* name;
  bool sealed;
  bool fixed;
};

class RoundTrip : public ::testing::TestWithParam<RoundTripCase> {};

TEST_P(RoundTrip, EveryEntryExtentAndListing) {
  const RoundTripCase tc = GetParam();
  std::vector<Entry> tree = GenerateTree(120, 25);
  // Guards the size the later checks depend on. Each call of add_dir_contents with 25 files adds
  // 33 entries, so the tree has 33 + 120 * (2 + 66) + 2 = 8195.
  ASSERT_GT(tree.size(), 8000u);
  MemStore store;
  BuildOptions opts = TestOptions();
  if (tc.sealed) opts.path_encryption = Sealing();
  if (tc.fixed) {
    // With 8195 entries this plans 85 blocks, well above the 10 blocks required below and the 40
    // allowed in the cache.
    opts.planner = std::make_shared<FixedBlockPlanner>(97);
  } else {
    auto p = std::make_shared<CDCBlockPlanner>();
    p->cdc_config = {"quillora-fastcdc-v1", 8 << 10, 32 << 10, 128 << 10};
    opts.planner = p;
  }
  auto w = NewMetadataStreamWriterWithSink(&store, opts);
  ASSERT_TRUE(w) << w.error().Message();
  // An Error is true on failure, so ASSERT_FALSE is the success check here, while a Result such as
  // the one from Finish is true on success.
  for (const Entry& e : tree) ASSERT_FALSE((*w)->Append(e)) << e.path;
  auto built = (*w)->Finish();
  ASSERT_TRUE(built) << built.error().Message();
  EXPECT_GT(built->root.meta_block_count, 10u);
  // The index goes out last because it holds the IDs of the blocks, which have to exist first.
  EXPECT_EQ(store.kinds.back(), kObjectMetablockIndex);
  EXPECT_EQ(built->root.meta_block_index_chunks,
            std::vector<ObjectID>{built->index_id});

  ReaderOptions ropts;
  if (tc.sealed) ropts.path_encryption = Sealing();
  ropts.block_cache_bytes = 256 << 10;  // small: exercises eviction
  auto r = NewReaderWithOptions(base::Context(), built->root, &store, ropts);
  ASSERT_TRUE(r) << r.error().Message();
  // The lists point into tree, so tree must not be resized or reordered after this point.
  std::map<std::string, std::vector<const Entry*>> children;
  for (const Entry& e : tree) {
    auto got = (*r)->Lookup(base::Context(), e.path);
    ASSERT_TRUE(got) << e.path << ": " << got.error().Message();
    Entry want = e;
    want.extra_tlvs = SortedTLVs(want.extra_tlvs);
    ASSERT_EQ(got->entry, want) << e.path;
    // The extents must come back in full for external entries too, where they are read through the
    // index and its pages.
    ASSERT_EQ(got->extents, e.extents);
    // Since tree is sorted, each list fills in path order v1, which is the order ListDir has to
    // return. Top-level entries collect under the empty path.
    children[std::string(ParentPath(e.path))].push_back(&e);
  }
  // The lookups above visited all blocks, so a small count left in the cache shows that eviction
  // took place.
  EXPECT_LE((*r)->CachedBlocks(), 40u);
  // The absent paths sit close to existing ones: "notes" followed by two blanks differs from
  // stored names only in its blanks, and "d0/big/x" lies below a file.
  for (std::string_view absent :
       {"nope", "d0/nope", "d1/sub/zz", "notes  ", "d0/big/x"}) {
    auto got = (*r)->Lookup(base::Context(), absent);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), kErrMetadataNotFound) << absent;
  }
  // Listings of every directory: the children in path order v1.
  for (const Entry& e : tree) {
    if (e.kind != format::kItemDir) continue;
    auto listed = (*r)->ListDir(base::Context(), e.path);
    ASSERT_TRUE(listed) << e.path << ": " << listed.error().Message();
    // For a directory without children, such as "d0/empty dir", this creates an empty list, and
    // the listing must succeed with no entries instead of reporting not found.
    const auto& want = children[e.path];
    ASSERT_EQ(listed->size(), want.size()) << e.path;
    for (size_t i = 0; i < want.size(); ++i) {
      EXPECT_EQ((*listed)[i].path, want[i]->path);
      EXPECT_EQ((*listed)[i].kind, want[i]->kind);
    }
  }
  auto root = (*r)->ListDir(base::Context(), "");
  ASSERT_TRUE(root);
  ASSERT_EQ(root->size(), children[""].size());
  auto dev = std::find_if(root->begin(), root->end(),
                          [](auto& d) { return d.name == "sda"; });
  ASSERT_NE(dev, root->end());
  EXPECT_EQ(dev->device_major, 8u);
  EXPECT_EQ(dev->special_kind, "block_device");
  auto link = std::find_if(root->begin(), root->end(),
                           [](auto& d) { return d.name == "link"; });
  EXPECT_EQ(link->symlink_target, "../target 0");
  // Listing a file gives the same error as listing a missing path.
  auto file = (*r)->ListDir(base::Context(), "d0/big");
  ASSERT_FALSE(file);
  EXPECT_EQ(file.error(), kErrMetadataNotFound);

  // Ranges of the 8193-extent file resolve through its pages.
  auto range =
      (*r)->ExtentsForRange(base::Context(), "d0/big", 4096 * 1000 - 1, 2);
  ASSERT_TRUE(range);
  ASSERT_EQ(range->size(), 2u);
  // Two bytes from 4095999 on take the last byte of extent 4095 and the first of extent 4096.
  // These lie in the first and the second page, so the result has to be joined across the page
  // boundary.
  EXPECT_EQ((*range)[0].file_offset, 4095u * 1000);
  EXPECT_EQ((*range)[1].file_offset, 4096u * 1000);
  auto at = (*r)->ExtentAt(base::Context(), "d0/big", 8192 * 1000 + 999);
  ASSERT_TRUE(at);
  EXPECT_EQ(at->offset_in_extent, 999u);
  // The last extent covers 8192000 up to but not including 8193000, so the lookup above hits its
  // last byte and this one is just past the end.
  EXPECT_FALSE((*r)->ExtentAt(base::Context(), "d0/big", 8193 * 1000));
}

INSTANTIATE_TEST_SUITE_P(
    Trees, RoundTrip,
    ::testing::Values(RoundTripCase{"cdc_plain", false, false},
                      RoundTripCase{"cdc_sealed", true, false},
                      RoundTripCase{"fixed_plain", false, true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Writer, OrderDuplicatesClosedAndFixedCuts) {
  MemStore store;
  BuildOptions opts = TestOptions();
  opts.planner = std::make_shared<FixedBlockPlanner>(3);
  auto w = NewMetadataStreamWriterWithSink(&store, opts);
  ASSERT_TRUE(w);
  ASSERT_FALSE((*w)->Append(Make("b", format::kItemFile)));
  ASSERT_FALSE((*w)->Append(
      Make("a", format::kItemDir)));  // a directory after its sibling file
  ASSERT_FALSE((*w)->Append(Make("a/x", format::kItemFile)));
  EXPECT_EQ(store.kinds.size(), 1u);  // the third Append cut a block
  // A path takes one position whatever its kind, so the directory a/x collides with the file a/x
  // and is reported as a duplicate, not as out of order.
  base::Error dup = (*w)->Append(Make("a/x", format::kItemDir));
  EXPECT_TRUE(base::Is(dup, kErrMetadataStreamDuplicateEntry));
  EXPECT_EQ(dup.Message(), "metadata stream: duplicate entry: \"a/x\"");
  // The entries directly in the root come before the contents of a, so after a/x the position of c
  // has already passed.
  base::Error ooo = (*w)->Append(Make("c", format::kItemFile));
  EXPECT_EQ(ooo.Message(),
            "metadata stream: entry out of order: \"c\" after \"a/x\"");
  EXPECT_TRUE(base::Is((*w)->Append(Make("/abs", format::kItemFile)),
                       kErrInvalidCanonical));
  // Refused entries leave the last accepted key at a/x, so a/y still fits and becomes the only
  // entry of the second block.
  ASSERT_FALSE((*w)->Append(Make("a/y", format::kItemFile)));  // still accepted
  auto built = (*w)->Finish();
  ASSERT_TRUE(built);
  EXPECT_EQ(built->root.meta_block_count, 2u);
  EXPECT_EQ((*w)->Append(Make("z", format::kItemFile)),
            kErrMetadataStreamClosed);
  EXPECT_FALSE((*w)->Finish());
}

// A planner the stream writer does not know.
struct OtherPlanner final : BlockPlanner {
  base::Result<std::vector<BlockRange>> PlanBlocks(
      std::span<const Entry>) const override {
    return std::vector<BlockRange>{};
  }
};

TEST(Writer, ConstructionRefusals) {
  MemStore store;
  // The options lack a key as well, so this also fixes the order of the checks: the sink is tested
  // before the key.
  EXPECT_EQ(NewMetadataStreamWriterWithSink(nullptr, {}).error().Message(),
            "reduvoduvi format: invalid section: nil metadata object sink");
  // No key and no explicit choice of the built-in one: refused everywhere a
  // build derives object IDs, never a silent fallback.
  EXPECT_EQ(NewMetadataStreamWriterWithSink(&store, {}).error(),
            kErrNoObjectIDKey);
  // The missing key is refused even though there are no extents to store.
  EXPECT_EQ(StoreExternalExtentObjectsV1({}, store, 4, BuildOptions{}).error(),
            kErrNoObjectIDKey);
  BuildOptions o = TestOptions();
  o.path_order = "bytes";
  EXPECT_EQ(NewMetadataStreamWriterWithSink(&store, o).error().Message(),
            "reduvoduvi format: unsupported version: unsupported metadata path "
            "order \"bytes\"");
  // An empty path order is accepted by the stream writer, which leaves the planner as the only
  // reason for the next refusal.
  o.path_order.clear();
  o.planner = std::make_shared<OtherPlanner>();
  auto other = NewMetadataStreamWriterWithSink(&store, o);
  ASSERT_FALSE(other);
  EXPECT_TRUE(base::Is(other.error(), format::kErrUnsupportedVersion));
  // The message ends in the full type name, so renaming OtherPlanner or moving it to another
  // namespace changes the expected text.
  EXPECT_EQ(other.error().Message(),
            "reduvoduvi format: unsupported version: streaming metadata writer "
            "does not support planner "
            "reduvoduvi::metadata::(anonymous namespace)::OtherPlanner");
}

TEST(Writer, EmptyRevisionAndDefaultKey) {
  MemStore store;
  BuildOptions builtin;
  builtin.use_built_in_object_id_key = true;
  auto w = NewMetadataStreamWriterWithSink(&store, builtin);
  ASSERT_TRUE(w);
  auto built = (*w)->Finish();
  ASSERT_TRUE(built);
  // With no entries there are no blocks, but an index is still encoded and stored, and the reader
  // opens it.
  EXPECT_EQ(built->root.meta_block_count, 0u);
  EXPECT_EQ(built->index_bytes.size(), 56u);
  // The result reports the key actually used, here the built-in one the options asked for.
  EXPECT_EQ(
      std::string(built->object_id_key.begin(), built->object_id_key.end()),
      kDefaultObjectIDKey);
  auto r = NewReaderWithOptions(base::Context(), built->root, &store, {});
  ASSERT_TRUE(r);
  // The root exists without an entry of its own, so its listing is empty, while any other absent
  // directory is not found.
  auto root = (*r)->ListDir(base::Context(), "");
  ASSERT_TRUE(root);
  EXPECT_TRUE(root->empty());
  EXPECT_EQ((*r)->ListDir(base::Context(), "a").error(), kErrMetadataNotFound);
}

TEST(Writer, DroppedWithoutFinishJoinsAndFailedChunkerDoesNotBlock) {
  MemStore store;
  {
    auto w = NewMetadataStreamWriterWithSink(&store, TestOptions());
    ASSERT_TRUE(w);
    // Starting at 100000 keeps the numbers six digits long, so byte order equals counting order;
    // f10 would otherwise sort before f9 and be refused.
    for (int i = 0; i < 2000; ++i) {
      ASSERT_FALSE((*w)->Append(
          Make("f" + std::to_string(100000 + i), format::kItemFile)));
    }
  }  // destroyed: the chunking thread ends and is joined
  BuildOptions bad = TestOptions();
  auto p = std::make_shared<CDCBlockPlanner>();
  p->cdc_config = {"other-cdc", 1, 2, 3};  // the chunker refuses this
  bad.planner = p;
  auto w = NewMetadataStreamWriterWithSink(&store, bad);
  ASSERT_TRUE(w);
  base::Error err;
  // The chunker's refusal does not show at construction. It comes back from some later Append, so
  // the loop feeds entries until one fails and gives up after 5000.
  for (int i = 0; i < 5000 && !err; ++i) {
    err =
        (*w)->Append(Make("f" + std::to_string(100000 + i), format::kItemFile));
  }
  EXPECT_TRUE(err);  // the chunker's error, not a hang
  EXPECT_FALSE((*w)->Finish());
}

TEST(Writer, BlocksIndependentOfInterleaving) {
  std::vector<Entry> tree = GenerateTree(20, 10);
  std::vector<std::vector<ObjectID>> runs;
  // The same tree is written three times: without pauses, with a yield every 50 entries, and with
  // a short sleep every 200. Thread timing must not move a block boundary.
  for (int run = 0; run < 3; ++run) {
    MemStore store;
    BuildOptions opts = TestOptions();
    auto p = std::make_shared<CDCBlockPlanner>();
    p->cdc_config = {"quillora-fastcdc-v1", 2 << 10, 8 << 10, 32 << 10};
    opts.planner = p;
    auto w = NewMetadataStreamWriterWithSink(&store, opts);
    ASSERT_TRUE(w);
    for (size_t i = 0; i < tree.size(); ++i) {
      ASSERT_FALSE((*w)->Append(tree[i]));
      if (run == 1 && i % 50 == 0) std::this_thread::yield();
      if (run == 2 && i % 200 == 0)
        std::this_thread::sleep_for(std::chrono::microseconds(300));
    }
    auto built = (*w)->Finish();
    ASSERT_TRUE(built);
    std::vector<ObjectID> ids;
    for (const BuiltMetaBlock& b : built->blocks) ids.push_back(b.id);
    runs.push_back(ids);
    // Planning the whole list at once has to cut at the same places as the streaming writer, which
    // is checked by comparing the entry count of each block.
    std::vector<BlockRange> plan = *p->PlanBlocks(tree);
    ASSERT_EQ(plan.size(), built->blocks.size());
    for (size_t i = 0; i < plan.size(); ++i) {
      EXPECT_EQ(plan[i].end - plan[i].start, built->blocks[i].item_count);
    }
  }
  // An object ID is derived from the object's bytes, so equal lists mean equal blocks in the same
  // order.
  EXPECT_EQ(runs[0], runs[1]);
  EXPECT_EQ(runs[0], runs[2]);
}

TEST(Builder, ExternalExtentsAndHugeReferenceCounts) {
  MemStore store;
  BuildOptions opts = TestOptions();
  Entry e = Make("f", format::kItemFile);
  for (size_t i = 0; i < 70000; ++i) {
    // 70000 exceeds 65536, so three bytes of the counter are needed to keep the chunk IDs
    // distinct; with two, extent 65536 would repeat the ID of extent 0.
    InlineExtentV1 x = Ext(i * 10, 10, 0);
    x.data_chunk_id.bytes[0] = static_cast<uint8_t>(i);
    x.data_chunk_id.bytes[1] = static_cast<uint8_t>(i >> 8);
    x.data_chunk_id.bytes[2] = static_cast<uint8_t>(i >> 16);
    e.extents.push_back(x);
  }
  e.size = 700000;
  auto b = BuildMetaBlock(std::span<const Entry>(&e, 1), store, false, opts);
  ASSERT_TRUE(b) << b.error().Message();
  EXPECT_EQ(b->data_chunk_refs.size(), 70000u);
  // 70000 extents fill 17 pages of 4096 and leave 368 for the last one.
  EXPECT_EQ(b->external_count, 19);  // 18 pages and the index
  // Over 65535 references: an empty summary the decoder accepts.
  auto mb = format::DecodeMetaBlockV1(store.objects[b->block.id]);
  ASSERT_TRUE(mb);
  auto refs = format::DecodeRefSummarySectionV1(mb->ref_summary);
  ASSERT_TRUE(refs);
  EXPECT_TRUE(refs->lists[0].empty());

  Entry bad = Make("g", format::kItemFile);
  // The second extent starts at 5, inside the first, which ends at 10. The 64 added below bring
  // the count to 66, above the inline limit, so the page encoder gets to see the overlap.
  bad.extents = {Ext(0, 10, 1), Ext(5, 10, 1)};
  for (int i = 0; i < 64; ++i) bad.extents.push_back(Ext(100 + i * 10, 10, 1));
  auto overlap =
      BuildMetaBlock(std::span<const Entry>(&bad, 1), store, false, opts);
  ASSERT_FALSE(overlap);
  EXPECT_EQ(
      overlap.error().Message(),
      "reduvoduvi format: invalid canonical value: external extent page order");
}

TEST(EntryKeys, OrderAndCanonicalPaths) {
  struct {
    const char* path;
    const char* err;
  } paths[] = {
      {"docs/a.txt", nullptr},          {"a b/\xc3\xbc", nullptr},
      {"", "invalid metadata path"},    {"/docs", "invalid metadata path"},
      {"docs\\a", "backslash path"},    {".", "relative path"},
      {"..", "relative path"},          {"../a", "relative path"},
      {"a/..", "relative path"},        {"a/../..", "relative path"},
      {"a//b", "non-canonical path"},   {"a/", "non-canonical path"},
      {"./a", "non-canonical path"},    {"a/./b", "non-canonical path"},
      {"a/../b", "non-canonical path"}, {" notes ", nullptr},
  };
  // A null err marks a path that must be accepted; the others must fail with exactly that reason
  // after the common prefix.
  for (const auto& tc : paths) {
    auto r = CanonicalPath(tc.path);
    if (!tc.err) {
      EXPECT_TRUE(r) << tc.path;
    } else {
      ASSERT_FALSE(r) << tc.path;
      EXPECT_EQ(
          r.error().Message(),
          std::string("reduvoduvi format: invalid canonical value: ") + tc.err);
    }
  }
  std::vector<EntryKey> keys = {{"c/d", 2, 1}, {"a/y/z", 1, 2}, {"c", 2, 0},
                                {"a/y", 2, 1}, {"b", 1, 0},     {"a", 2, 0},
                                {"a/x", 1, 1}};
  // Within a directory the files come first, then its subdirectories, and only then the contents
  // of each subdirectory in turn. So b precedes a and c, and a/y/z follows a/y but precedes c/d.
  auto sorted = SortEntryKeysV1(keys);
  ASSERT_TRUE(sorted);
  std::vector<std::string> got;
  for (auto& k : *sorted) got.push_back(k.path);
  EXPECT_EQ(got, (std::vector<std::string>{"b", "a", "c", "a/x", "a/y", "a/y/z",
                                           "c/d"}));
  // The start key of directory a's children.
  EXPECT_GT(CompareEntryKeysV1("a/", 1, "a", 2), 0);
  EXPECT_GT(CompareEntryKeysV1("a/", 1, "c", 2), 0);
  EXPECT_LT(CompareEntryKeysV1("a/", 1, "a/0", 1), 0);
  EXPECT_LT(CompareEntryKeysV1("a/", 1, "a/x", 2), 0);
  // Kind decides order between different paths but not identity: the same path as file and as
  // directory compares equal, which makes it a duplicate.
  EXPECT_EQ(CompareEntryKeysV1("a", 1, "a", 2), 0);
  // Untrimmed names are distinct positions.
  EXPECT_NE(CompareEntryKeysV1("notes", 1, "notes ", 1), 0);
  EXPECT_NE(CompareEntryKeysV1(" x", 1, "x", 1), 0);
  EXPECT_EQ(NewEntryKey("x", 5).error().Message(),
            "reduvoduvi format: invalid canonical value: entry key kind 5");
  EXPECT_TRUE(ValidateEntryKeyV1({"a/b/c", 1, 1}));
  keys.push_back({"b", 1, 0});
  EXPECT_EQ(SortEntryKeysV1(keys).error().Message(),
            "reduvoduvi format: invalid canonical value: duplicate path \"b\"");
}

TEST(LogicalRecord, LayoutAndExtraOrder) {
  Entry d = Make("docs", format::kItemDir);
  auto rec = EncodeCanonicalLogicalRecord(d);
  ASSERT_TRUE(rec);
  // The record has 122 bytes apart from the path, and docs adds 4.
  EXPECT_EQ(rec->size(), 122u + 4);
  EXPECT_EQ(std::string(rec->begin(), rec->begin() + 4), "MLR1");
  Entry f = Make("a/b", format::kItemFile);
  // The same three TLVs in another order must give the same record. Two share type 3, so sorting
  // by type is not enough and their values b and a have to decide.
  f.extra_tlvs = {{3, Bytes("b")}, {2, Bytes("z")}, {3, Bytes("a")}};
  Entry g = f;
  g.extra_tlvs = {{2, Bytes("z")}, {3, Bytes("a")}, {3, Bytes("b")}};
  EXPECT_EQ(*EncodeCanonicalLogicalRecord(f), *EncodeCanonicalLogicalRecord(g));
  // These extents differ only in their offsets, and the record must not reflect that.
  f.extents = {Ext(0, 5, 1)};
  g.extents = {Ext(77, 5, 1)};
  EXPECT_EQ(*EncodeCanonicalLogicalRecord(f), *EncodeCanonicalLogicalRecord(g));
  Entry bad = Make("/x", 0);
  EXPECT_EQ(
      EncodeCanonicalLogicalRecord(bad).error().Message(),
      "reduvoduvi format: invalid canonical value: invalid metadata path");
  auto [name, ok] = DirectChildOf("a/b", "a");
  EXPECT_TRUE(ok);
  EXPECT_EQ(name, "b");
  // Comparing prefixes alone would take ab/c for a child of a; the match has to end at a slash.
  EXPECT_FALSE(DirectChildOf("ab/c", "a").second);
  EXPECT_FALSE(DirectChildOf("a/b", "").second);
  // A top-level path has the root as its parent, and its hash is all zero.
  EXPECT_TRUE(ParentPathHash128("docs").IsZero());
  EXPECT_EQ(ParentPathHash128("a/b/c"), PathHash128("a/b"));
}

TEST(ExtraValues, Examples) {
  // The layout is the kind, three reserved zero bytes, then major and minor in four little-endian
  // bytes each.
  EXPECT_EQ(*EncodeDeviceNodeV1(2, 8, 1),
            (std::vector<uint8_t>{2, 0, 0, 0, 8, 0, 0, 0, 1, 0, 0, 0}));
  auto sp = *EncodeSpecialPolicyV1("fifo", "restore", true);
  // Eight leading bytes, then the 4 of fifo and the 7 of restore, make 19. The two text lengths
  // stand at bytes 4 and 6, little-endian.
  EXPECT_EQ(sp.size(), 19u);
  EXPECT_EQ(std::vector<uint8_t>(sp.begin(), sp.begin() + 8),
            (std::vector<uint8_t>{1, 0, 0, 0, 4, 0, 7, 0}));
  EXPECT_EQ(*EncodeXattrBlockV1({}), (std::vector<uint8_t>{0, 0, 0, 0}));
  std::vector<Xattr> xs = {{"b", {1}}, {"a", {2}}};
  auto xb = *EncodeXattrBlockV1(xs);
  // Encoding sorts by name, so a comes first although b was given first.
  EXPECT_EQ((*DecodeXattrBlockV1(xb))[0].name, "a");
  std::vector<Xattr> dup = {{"a", {}}, {"a", {}}};
  EXPECT_EQ(EncodeXattrBlockV1(dup).error().Message(),
            "reduvoduvi format: invalid canonical value: duplicate xattr name");
  // The decoder must use up the whole value, so even one extra zero byte is an error.
  xb.push_back(0);
  EXPECT_EQ(DecodeXattrBlockV1(xb).error().Message(),
            "reduvoduvi format: invalid section: trailing xattr data");
  // The node is exactly 12 bytes. 11 count as truncated and 13 as a wrong size; the last two have
  // the right length but a nonzero reserved byte and kind 3, beyond the valid 1 and 2.
  struct {
    std::vector<uint8_t> v;
    const char* err;
  } devs[] = {
      {std::vector<uint8_t>(11), "reduvoduvi format: truncated input"},
      {std::vector<uint8_t>(13),
       "reduvoduvi format: invalid section: device node size"},
      {{1, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
       "reduvoduvi format: invalid padding: device node reserved"},
      {{3, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
       "reduvoduvi format: invalid canonical value: device node kind"},
  };
  for (const auto& tc : devs)
    EXPECT_EQ(DecodeDeviceNodeV1(tc.v).error().Message(), tc.err);
  std::vector<ExtraTLVV1> none;
  EXPECT_FALSE(HardlinkIdentityFromTLVs(none).found);
  // A TLV that exists but cannot be decoded reports found together with an error, so callers can
  // tell a bad value from an absent one. An empty identity is such a value.
  std::vector<ExtraTLVV1> empty_id = {{5, {}}};
  auto h = HardlinkIdentityFromTLVs(empty_id);
  EXPECT_TRUE(h.found);
  EXPECT_TRUE(h.err);
  EXPECT_EQ(
      RequiredSymlinkTargetFromTLVs(none).error().Message(),
      "reduvoduvi format: invalid canonical value: missing symlink target");
}

TEST(Reader, CorruptBlocksAndConcurrentLookups) {
  MemStore store;
  BuildOptions opts = TestOptions();
  // Four entries to a block put a to d in the first block and e to h in the second.
  opts.planner = std::make_shared<FixedBlockPlanner>(4);
  auto w = NewMetadataStreamWriterWithSink(&store, opts);
  for (const char* p : {"a", "b", "c", "d", "e", "f", "g", "h"}) {
    ASSERT_FALSE((*w)->Append(Make(p, format::kItemFile)));
  }
  auto built = (*w)->Finish();
  ASSERT_TRUE(built);
  auto r = NewReaderWithOptions(base::Context(), built->root, &store, {});
  ASSERT_TRUE(r);
  std::vector<std::thread> ts;
  std::atomic<int> ok{0};
  for (int t = 0; t < 4; ++t) {
    ts.emplace_back([&] {
      if ((*r)->Lookup(base::Context(), "g")) ++ok;
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(ok, 4);
  // The four threads all asked for g, so only the second block was read and it is cached once.
  EXPECT_EQ((*r)->CachedBlocks(), 1u);
  // Wrong revision: the index does not open.
  BuildOptions sealed = TestOptions();
  sealed.path_encryption = Sealing();
  MemStore s2;
  auto w2 = NewMetadataStreamWriterWithSink(&s2, sealed);
  ASSERT_FALSE((*w2)->Append(Make("a", format::kItemFile)));
  auto b2 = (*w2)->Finish();
  ReaderOptions wrong;
  wrong.path_encryption = Sealing();
  wrong.path_encryption.revision_id = "rev-2";
  EXPECT_FALSE(NewReaderWithOptions(base::Context(), b2->root, &s2, wrong));
  // A block whose bytes changed fails to decode; the failure is not cached.
  ObjectID block_id = built->blocks[0].id;
  std::vector<uint8_t> good = store.objects[block_id];
  store.objects[block_id][216 + 110] ^= 0xff;  // a reserved item byte
  auto r2 = NewReaderWithOptions(base::Context(), built->root, &store, {});
  EXPECT_FALSE((*r2)->Lookup(base::Context(), "a"));
  store.objects[block_id] = good;
  EXPECT_TRUE((*r2)->Lookup(base::Context(), "a"));
  // A path that is not canonical is refused as such and does not come back as not found.
  auto lp = (*r2)->Lookup(base::Context(), "/a");
  EXPECT_TRUE(base::Is(lp.error(), kErrInvalidCanonical));
}

// A revision assembled by hand from byte-ordered and path-order blocks.
struct HandIndex {
  MemStore store;
  std::vector<format::MetaBlockDescV1> descs;
  // The entries must already be in the order the flag names. A failed assertion returns only from
  // Add, so the calling test goes on with that block absent from descs.
  void Add(std::vector<Entry> es, bool path_order) {
    BuildOptions o = TestOptions();
    o.path_order = path_order ? std::string(kPathOrderFSWalkV1) : "bytes";
    auto b = BuildMetaBlock(es, store, false, o);
    ASSERT_TRUE(b) << b.error().Message();
    format::MetaBlockDescV1 d;
    d.first_path = b->desc.first_path;
    d.last_path = b->desc.last_path;
    d.block_id = format::As<format::MetaBlockID>(b->desc.id);
    d.item_count = b->desc.item_count;
    // The flags record the kinds of the first and last entry, which path order needs for
    // comparing; zero marks a byte-ordered block.
    d.flags = path_order ? format::MetaBlockDescPathOrderFlags(
                               b->desc.first_kind, b->desc.last_kind)
                         : 0;
    descs.push_back(d);
  }
  // Encodes the descriptors added so far, so every Add has to come first. The index is stored
  // under the ID put into the root, and the reader resolves from this object's store, which must
  // outlive it.
  std::unique_ptr<Reader> Open() {
    auto bytes = *format::EncodeMetaBlockIndexInEntryOrder(descs);
    format::MetadataRoot root;
    root.meta_block_index_id = ObjectIDForBytes({}, bytes);
    store.objects[root.meta_block_index_id] = bytes;
    return std::move(*NewReaderWithOptions(base::Context(), root, &store, {}));
  }
};

// Takes the full path of each listed entry, not its last component.
std::vector<std::string> Names(const std::vector<DirEntry>& ds) {
  std::vector<std::string> out;
  for (auto& d : ds) out.push_back(d.path);
  return out;
}

TEST(Listing, ByteOrderSkipsSubtrees) {
  HandIndex h;
  // In byte order a!b falls between a and a/x, because the exclamation mark sorts before the
  // slash. The children of a are therefore not adjacent to a itself.
  h.Add({Make("a", 2), Make("a!b", 1), Make("a/x", 1), Make("a/y", 2),
         Make("a/y/1", 1)},
        false);
  // The contents of a/y continue from the first block into this one, so listing a/y must join both
  // and listing a must skip them in both.
  h.Add({Make("a/y/2", 1), Make("a/y/3", 1), Make("b", 1), Make("c", 1)},
        false);
  auto r = h.Open();
  EXPECT_EQ(Names(*r->ListDir(base::Context(), "")),
            (std::vector<std::string>{"a", "a!b", "b", "c"}));
  EXPECT_EQ(Names(*r->ListDir(base::Context(), "a")),
            (std::vector<std::string>{"a/x", "a/y"}));
  EXPECT_EQ(Names(*r->ListDir(base::Context(), "a/y")),
            (std::vector<std::string>{"a/y/1", "a/y/2", "a/y/3"}));
  EXPECT_EQ(r->ListDir(base::Context(), "b").error(), kErrMetadataNotFound);
  EXPECT_EQ(r->ListDir(base::Context(), "zz").error(), kErrMetadataNotFound);
  // No block here is in path order, so the listing limited to those blocks succeeds with nothing
  // in it.
  EXPECT_EQ(Names(*r->ListDirPathOrderV1(base::Context(), "")),
            std::vector<std::string>{});
}

TEST(Listing, MixedIndexMergesInPathOrder) {
  HandIndex h;
  Entry lex_c = Make("c", 1);
  // The two versions of c differ in size, 1 in the byte-ordered block and 2 in the other, which
  // shows later which one was used.
  lex_c.size = 1;
  h.Add({Make("a", 2), Make("b", 1), lex_c}, false);
  Entry po_c = Make("c", 1);
  po_c.size = 2;
  h.Add({Make("b0", 1), po_c, Make("a", 2), Make("a/x", 1)}, true);
  auto r = h.Open();
  auto root = r->ListDir(base::Context(), "");
  ASSERT_TRUE(root) << root.error().Message();
  // Both blocks hold a and c, yet each appears once. The merged order is that of path order v1:
  // the files b, b0 and c, then the directory a.
  EXPECT_EQ(Names(*root), (std::vector<std::string>{"b", "b0", "c", "a"}));
  EXPECT_EQ((*root)[2].size, 2u);  // the path-order block wins
  // A byte-ordered block answers a lookup first.
  EXPECT_EQ(r->Lookup(base::Context(), "c")->item.size, 1u);
  EXPECT_EQ(Names(*r->ListDir(base::Context(), "a")),
            (std::vector<std::string>{"a/x"}));
  EXPECT_EQ(r->ListDir(base::Context(), "q").error(), kErrMetadataNotFound);
}

TEST(Listing, SpecialFieldsMissingTargetAndCancellation) {
  HandIndex h;
  Entry fifo = Make("p", 4);
  fifo.extra_tlvs = {*NewSpecialPolicyTLV("fifo", "restore", true)};
  // The symlink s has no target TLV, and that fails the whole listing; it is not left out or shown
  // without a target.
  h.Add({fifo, Make("s", 3)}, true);
  auto r = h.Open();
  auto l = r->ListDir(base::Context(), "");
  ASSERT_FALSE(l);
  EXPECT_EQ(
      l.error().Message(),
      "reduvoduvi format: invalid canonical value: missing symlink target");
  HandIndex h2;
  h2.Add({fifo}, true);
  auto r2 = h2.Open();
  auto ok = r2->ListDir(base::Context(), "");
  ASSERT_TRUE(ok);
  EXPECT_EQ((*ok)[0].special_kind, "fifo");
  EXPECT_EQ((*ok)[0].policy, "restore");
  EXPECT_TRUE((*ok)[0].critical);
  // Without a device TLV the numbers stay zero.
  EXPECT_EQ((*ok)[0].device_major, 0u);
  base::CancelScope scope{base::Context()};
  scope.Cancel();
  // The same listing succeeded just before, so the canceled context alone causes the error.
  EXPECT_EQ(r2->ListDir(scope.ctx(), "").error(), base::kErrCanceled);
}

// Makes n adjoining extents of 10 bytes that use only three different chunks, so extent i covers
// 10i up to 10i + 10.
std::vector<InlineExtentV1> ExtentRun(size_t n) {
  std::vector<InlineExtentV1> v;
  for (size_t i = 0; i < n; ++i)
    v.push_back(Ext(i * 10, 10, static_cast<uint8_t>(i % 3)));
  return v;
}

TEST(ExternalExtents, PagesIndexAndRanges) {
  MemStore store;
  BuildOptions opts = TestOptions();
  auto one = StoreExternalExtentObjectsV1(ExtentRun(65), store, 0, opts);
  ASSERT_TRUE(one);
  EXPECT_EQ(one->object_ids.size(), 2u);
  // One extent more than a page holds: two pages and the index give three objects, and the second
  // page starts at ordinal 4096 with a single extent.
  auto two = StoreExternalExtentObjectsV1(ExtentRun(4097), store, 0, opts);
  ASSERT_TRUE(two);
  ASSERT_EQ(two->object_ids.size(), 3u);
  auto idx = DecodeExternalExtentIndexV1(store.objects[two->index_id]);
  ASSERT_TRUE(idx);
  EXPECT_EQ(idx->total, 4097u);
  EXPECT_EQ(idx->pages[1].first_extent_ordinal, 4096u);
  EXPECT_EQ(idx->pages[1].extent_count, 1u);
  auto graph = ResolveExternalExtentObjectGraphV1(
      base::Context(),
      [&](const base::Context& c, const ObjectID& id) {
        return store.ResolveObject(c, id);
      },
      two->index_id);
  ASSERT_TRUE(graph);
  // The graph names the index first and then the pages in order.
  EXPECT_EQ(graph->object_ids,
            (std::vector<ObjectID>{two->index_id, two->object_ids[0],
                                   two->object_ids[1]}));
  // One chunk ID for each extent, although ExtentRun uses only three different chunks: repeats are
  // kept.
  EXPECT_EQ(graph->chunk_ids.size(), 4097u);

  format::ExtentRecordV1 rec{
      format::kExtentRecordExternal,
      {},
      format::ExternalExtentRecordV1{4097, two->index_id}};
  int before = store.resolves;
  EXPECT_TRUE(
      ResolveExtentsForRange(base::Context(), store, rec, 5, 0)->empty());
  EXPECT_EQ(store.resolves - before, 1);  // the index is still read and checked
  auto r = *ResolveExtentsForRange(base::Context(), store, rec, 15,
                                   5);  // ends where #2 starts
  // The range is 15 up to but not including 20. Extent 1 covers 10 to 20, and extent 2 starts
  // exactly at the excluded end, so only one is returned.
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].file_offset, 10u);
  // Offset plus length would overflow 64 bits, so the range has to run to the end of the file. It
  // starts inside extent 4095 and takes in extent 4096 from the second page.
  auto tail =
      *ResolveExtentsForRange(base::Context(), store, rec, 40955, UINT64_MAX);
  EXPECT_EQ(tail.size(), 2u);
  // The count in the record must equal the total in the index, which is 4097.
  rec.external->extent_count = 4096;
  EXPECT_EQ(ResolveExtentsForRange(base::Context(), store, rec, 0, 1)
                .error()
                .Message(),
            "reduvoduvi format: invalid count: external extent index count");

  std::vector<InlineExtentV1> zero = ExtentRun(3);
  zero[1].plain_length = 0;
  EXPECT_EQ(
      StoreExternalExtentObjectsV1(zero, store, 0, opts).error().Message(),
      "reduvoduvi format: invalid canonical value: external extent page range");
  auto page = store.objects[two->object_ids[1]];
  ExternalExtentPageDescV1 d = idx->pages[1];
  // The page holds one extent and must not be accepted for a descriptor that promises two.
  d.extent_count = 2;
  EXPECT_EQ(DecodeExternalExtentPageV1(page, d).error().Message(),
            "reduvoduvi format: invalid count: external extent page count");
  auto bad = page;
  bad[25] = 1;
  EXPECT_EQ(
      DecodeExternalExtentPageV1(bad, idx->pages[1]).error().Message(),
      "reduvoduvi format: invalid padding: external extent page reserved");
}

// An index claiming 2^32 - 1 extents whose one page holds a single extent:
// the graph holds what the page holds, and nothing is sized by the claim.
TEST(ExternalExtents, GraphIsSizedByPagesNotByTheIndexTotal) {
  // Ordinal 2^32 - 2 plus one extent equals the claimed total, so the index and its page agree and
  // the graph must resolve.
  auto page = EncodeExternalExtentPageV1(0, 0xfffffffeu, {{Ext(0, 10, 7)}});
  ASSERT_TRUE(page);
  ObjectID page_id;
  // The lambda below tells the objects apart by comparing with the all-zero index ID, so the page
  // needs another one.
  page_id.bytes[0] = 1;
  ExternalExtentPageDescV1 d{0, 10, 0xfffffffeu, 1, page_id};
  auto index = EncodeExternalExtentIndexV1(0xffffffffu, {{d}});
  ASSERT_TRUE(index);
  ASSERT_EQ(index->size(), 96u);
  const ObjectID index_id;
  auto graph = ResolveExternalExtentObjectGraphV1(
      base::Context(),
      [&](const base::Context&,
          const ObjectID& id) -> base::Result<std::vector<uint8_t>> {
        return id == index_id ? *index : *page;
      },
      index_id);
  ASSERT_TRUE(graph) << graph.error().Message();
  ASSERT_EQ(graph->chunk_ids.size(), 1u);
  // Capacity is checked besides the size, because reserving space for the claimed total would not
  // show in the size.
  EXPECT_LE(graph->chunk_ids.capacity(), 16u);
  EXPECT_EQ(graph->object_ids, (std::vector<ObjectID>{index_id, page_id}));
}

TEST(ExternalExtents, EveryTruncationFailsAndFlipsNeverCrash) {
  MemStore store;
  auto st =
      *StoreExternalExtentObjectsV1(ExtentRun(9), store, 4, TestOptions());
  auto index = store.objects[st.index_id];
  auto idx = *DecodeExternalExtentIndexV1(index);
  auto page = store.objects[st.object_ids[0]];
  // The loop stops before the full length: each shorter prefix has to fail, while the whole object
  // is valid.
  for (size_t n = 0; n < index.size(); ++n) {
    EXPECT_FALSE(
        DecodeExternalExtentIndexV1(std::span<const uint8_t>(index.data(), n)))
        << n;
  }
  for (size_t n = 0; n < page.size(); ++n) {
    EXPECT_FALSE(DecodeExternalExtentPageV1(
        std::span<const uint8_t>(page.data(), n), idx.pages[0]));
  }
  // Flipping the top bit of each byte in turn may still leave an object that decodes, so the
  // results are ignored and only a crash would fail the test.
  for (size_t i = 0; i < index.size(); ++i) {
    auto b = index;
    b[i] ^= 0x80;
    (void)DecodeExternalExtentIndexV1(b);
  }
  for (size_t i = 0; i < page.size(); ++i) {
    auto b = page;
    b[i] ^= 0x80;
    (void)DecodeExternalExtentPageV1(b, idx.pages[0]);
  }
  std::vector<Xattr> xs = {{"user.a", Bytes("v")}, {"user.b", {}}};
  auto xb = *EncodeXattrBlockV1(xs);
  auto sp = *EncodeSpecialPolicyV1("socket", "skip_unsafe", false);
  for (size_t n = 0; n < xb.size(); ++n) {
    EXPECT_FALSE(DecodeXattrBlockV1(std::span<const uint8_t>(xb.data(), n)));
  }
  for (size_t n = 0; n < sp.size(); ++n) {
    EXPECT_FALSE(DecodeSpecialPolicyV1(std::span<const uint8_t>(sp.data(), n)));
  }
}

TEST(Builder, OptionsDefaultsAndReferences) {
  MemStore store;
  BuildOptions opts = TestOptions();
  opts.external_extent_threshold = -5;  // means 64
  std::vector<Entry> es(3);
  es[0] = Make("a", format::kItemFile);
  es[0].extents = ExtentRun(64);
  es[1] = Make("b", format::kItemFile);
  es[1].extents = ExtentRun(65);
  es[2] = Make("c", format::kItemFile);
  es[2].extents = {Ext(0, 10, 0)};  // a chunk "a" already uses
  auto b = BuildMetaBlock(es, store, true, opts);
  ASSERT_TRUE(b);
  // The extents of all three entries use chunks 0, 1 and 2 only, and references are listed once
  // for each distinct chunk.
  EXPECT_EQ(b->data_chunk_refs.size(), 3u);
  // Entry a has exactly 64 extents and stays inline; b has 65 and gives one page and one index.
  EXPECT_EQ(b->external_count, 2);
  // The two external objects of b are stored first and the block that refers to them last.
  EXPECT_EQ(store.kinds, (std::vector<MetadataObjectKind>{3, 3, 1}));
  // The sizes are equal because these options set no path encryption.
  EXPECT_EQ(b->desc.plain_size, b->desc.stored_size);
  // BuildMetaBlock takes an unset path order as byte order.
  EXPECT_FALSE(b->desc.path_order);
  auto mb = *format::DecodeMetaBlockV1(b->block.bytes);
  EXPECT_EQ(mb.restart_interval, 32);
  // Offset 128 is the second item, entry b, the one with external extents.
  auto items = *format::DecodeMetaItemRecordV1(
      std::span<const uint8_t>(mb.item_section).subspan(128, 128));
  EXPECT_EQ(items.extent_kind, format::kExtentKindExternal);
  auto refs = *format::DecodeRefSummarySectionV1(mb.ref_summary);
  // The first list holds the three data chunks, the second the page and the index.
  EXPECT_EQ(refs.lists[0].size(), 3u);
  EXPECT_EQ(refs.lists[1].size(), 2u);
  EXPECT_EQ(BuildMetaBlock({}, store, false, opts).error().Message(),
            "reduvoduvi format: invalid count: empty metadata block");
}

}  // namespace
}  // namespace reduvoduvi::metadata
