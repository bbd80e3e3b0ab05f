// Writes the fuzz targets' seed corpora. Disabled: run it by hand, as one
// command line:
//   TESS_FUZZ_SEED_DIR=src/reduvoduvi/metadata/fuzz/corpus
//     reduvoduvi_metadata_test --gtest_also_run_disabled_tests
//     --gtest_filter='*WriteFuzzSeeds*'
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "reduvoduvi/format/metablock_index.h"
#include "reduvoduvi/format/path_section.h"
#include "reduvoduvi/metadata/block_builder.h"
#include "reduvoduvi/metadata/external_extents.h"
#include "reduvoduvi/metadata/extra_values.h"

namespace reduvoduvi::metadata {
namespace {

// Writes one seed as directory/target/name, creating the directories as needed and replacing a
// file of the same name. TESS_FUZZ_SEED_DIR must be set, because a path cannot be built from a
// null pointer; the test asserts this before its first call.
void Put(const std::string& target, const std::string& name,
         std::span<const uint8_t> b) {
  std::filesystem::path dir =
      std::filesystem::path(std::getenv("TESS_FUZZ_SEED_DIR")) / target;
  std::filesystem::create_directories(dir);
  std::ofstream(dir / name, std::ios::binary)
      .write(reinterpret_cast<const char*>(b.data()),
             static_cast<std::streamsize>(b.size()));
}

// Puts a selector byte before an encoded object, matching the fuzz targets that branch on data[0]
// and decode from data[1] on.
std::vector<uint8_t> Prefixed(uint8_t tag, std::span<const uint8_t> b) {
  std::vector<uint8_t> out{tag};
  out.insert(out.end(), b.begin(), b.end());
  return out;
}

// Keeps a copy of each object in the order the builder emits it. The test relies on that order:
// with one external entry, objs[0] is its page and objs[1] its index.
class Collect final : public MetadataObjectSink {
 public:
  base::Error PutMetadataObject(const MetadataObject& o) override {
    objs.push_back(
        {o.kind, std::vector<uint8_t>(o.body.begin(), o.body.end())});
    return {};
  }
  std::vector<std::pair<MetadataObjectKind, std::vector<uint8_t>>> objs;
};

TEST(FuzzSeeds, DISABLED_WriteFuzzSeeds) {
  ASSERT_NE(std::getenv("TESS_FUZZ_SEED_DIR"), nullptr);
  // The entries are filled in path order v1, not byte order: the files b and c precede their
  // sibling directory a, whose content a/dev comes last.
  std::vector<Entry> es(4);
  es[0].path = "b";
  es[0].kind = 1;
  es[0].size = 30;
  for (uint64_t i = 0; i < 3; ++i) {
    InlineExtentV1 x;
    x.file_offset = i * 10;
    x.plain_length = 10;
    x.data_chunk_id.bytes[0] = static_cast<uint8_t>(i);
    es[0].extents.push_back(x);
  }
  es[1].path = "c";
  es[1].kind = 3;
  es[1].extra_tlvs = {{2, {'t', 'o'}}};
  es[2].path = "a";
  es[2].kind = 2;
  es[3].path = "a/dev";
  es[3].kind = 4;
  es[3].extra_tlvs = {*NewDeviceNodeTLV(1, 4, 5),
                      *NewSpecialPolicyTLV("char_device", "restore", true)};
  BuildOptions opts;
  opts.use_built_in_object_id_key = true;
  opts.path_order = std::string(kPathOrderFSWalkV1);
  // Entry b has three extents, above this threshold of 2, so its extents go out as a page and an
  // index. The external_extents seeds below need both.
  opts.external_extent_threshold = 2;
  Collect sink;
  auto built = BuildMetaBlock(es, sink, true, opts);
  ASSERT_TRUE(built);
  Put("metablock", "block", built->block.bytes);
  auto empty = *format::EncodeMetaBlockV1({});
  Put("metablock", "empty", empty);
  auto mb = *format::DecodeMetaBlockV1(built->block.bytes);
  Put("item_record", "file",
      std::span<const uint8_t>(mb.item_section).subspan(0, 128));
  Put("path_section", "pathorder", mb.path_section);
  std::vector<std::string_view> ps = {"a", "a/b", "a/c"};
  Put("path_section", "bytes", *format::EncodePathSectionV1(ps, 2));
  Put("extent_section", "block", mb.extent_section);
  Put("extra_section", "block", mb.extra_section);
  Put("ref_summary", "block", mb.ref_summary);
  // The target tests the low bit of this prefix: 0 decodes a page and 1 decodes an index.
  Put("external_extents", "page", Prefixed(0, sink.objs[0].second));
  Put("external_extents", "index", Prefixed(1, sink.objs[1].second));
  // The graph target: flags, the index's length, the index, the page.
  auto graph_seed = [](uint8_t flags, std::span<const uint8_t> index,
                       std::span<const uint8_t> page) {
    // The length takes two little-endian bytes, as the graph target reads it: 96 bytes become 96,
    // 0.
    std::vector<uint8_t> out{flags, static_cast<uint8_t>(index.size()),
                             static_cast<uint8_t>(index.size() >> 8)};
    out.insert(out.end(), index.begin(), index.end());
    out.insert(out.end(), page.begin(), page.end());
    return out;
  };
  // Flags 3 set both low bits, so the target asks for offset 0 and length UINT64_MAX, which
  // reaches the page.
  Put("external_extents_graph", "one_page",
      graph_seed(3, sink.objs[1].second, sink.objs[0].second));
  // An index of 96 bytes that claims 2^32 - 1 extents.
  InlineExtentV1 one;
  one.file_offset = 10;
  one.plain_length = 10;
  // The page starts at ordinal 2^32 - 2 and holds one extent, so its end agrees with the total
  // claimed by the index below.
  auto huge_page = *EncodeExternalExtentPageV1(0, 0xfffffffeu, {{one}});
  ObjectID huge_page_id;
  // The graph target serves the index for the all-zero ID and the page bytes for other IDs, so the
  // page's ID must not be zero.
  huge_page_id.bytes[0] = 1;
  auto huge_index = *EncodeExternalExtentIndexV1(
      0xffffffffu, {{{10, 20, 0xfffffffeu, 1, huge_page_id}}});
  Put("external_extents_graph", "huge_total",
      graph_seed(0, huge_index, huge_page));
  format::MetaBlockDescV1 d;
  // From b to a/dev ascends only in path order, which the flags declare from the kinds of the
  // first and last entry. The second descriptor leaves its flags unset, which makes the index
  // mixed.
  d.first_path = "b";
  d.last_path = "a/dev";
  d.flags = format::MetaBlockDescPathOrderFlags(1, 4);
  format::MetaBlockDescV1 l;
  l.first_path = "c";
  l.last_path = "d/e";
  std::vector<format::MetaBlockDescV1> ds = {d, l};
  Put("metablock_index", "mixed",
      *format::EncodeMetaBlockIndexInEntryOrder(ds));
  std::vector<Xattr> xs = {{"user.a", {1}}, {"user.b", {}}};
  Put("extra_values", "xattr", Prefixed(0, *EncodeXattrBlockV1(xs)));
  Put("extra_values", "device", Prefixed(1, *EncodeDeviceNodeV1(2, 8, 1)));
  Put("extra_values", "fifo_policy",
      Prefixed(2, *EncodeSpecialPolicyV1("fifo", "restore", true)));
  Put("extra_values", "hardlink", std::vector<uint8_t>{3, '2', ':', '9'});
  Put("logical_record", "file",
      std::vector<uint8_t>{1, 5, 3, 2, 'd', 'o', 'c', 's', '/', 'x'});
  // Kind 2, and 3 % (7 - 3) = 3 path bytes, give the path "/ab", which is refused for its leading
  // slash.
  Put("logical_record", "bad", std::vector<uint8_t>{2, 3, 0, 0, '/', 'a', 'b'});
}

}  // namespace
}  // namespace reduvoduvi::metadata
