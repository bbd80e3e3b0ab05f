/*
 * Writes stem files into a temporary directory, then checks them byte for byte, through the
 * lookups of `SNameReader` and through the batched scan of `WalkNameRecords`. The fixture's
 * `Build` turns a list of names into a closed file set, so readers are opened after it returns.
 * Damage cases overwrite one of those files and open again, expecting either an exact error text
 * or a fallback to another file. The stem-ordered files have no writer, so a helper lays them out
 * by hand before `SortedSName` searches them.
 */
#include "zodoriduvi/coldv2file/sname.h"

#include <gtest/gtest.h>

#include <tuple>

#include "base/encoding.h"
#include "base/files.h"
#include "base/oserror.h"
#include "zodoriduvi/coldv2file/itemrange.h"

namespace zodoriduvi::coldv2file {
namespace {

using pathorder::kKindDir;
using pathorder::kKindFile;

// A compound extension counts when a stem is left before it: `backup.tar.gz` gives `.tar.gz`, but
// a bare `.tar.gz` splits into `.tar` and `.gz`. A final dot stays in the stem, and a space at the
// end of a file name stays in the extension.
TEST(SNamePartsTest, Table) {
  struct Case {
    std::string name;
    Kind kind;
    std::string stem, ext;
  } cases[] = {
      {"Photo.JPG", kKindFile, "photo", ".jpg"},
      {"backup.tar.gz", kKindFile, "backup", ".tar.gz"},
      {".tar.gz", kKindFile, ".tar", ".gz"},
      {"notes.tar", kKindFile, "notes", ".tar"},
      {".bashrc", kKindFile, ".bashrc", ""},
      {".config.json", kKindFile, ".config", ".json"},
      {"README", kKindFile, "readme", ""},
      {"name.", kKindFile, "name.", ""},
      {"a..b", kKindFile, "a.", ".b"},
      {"...", kKindFile, "...", ""},
      {"Music.Old", kKindDir, "music.old", ""},
      {"Archive.tar.gz", kKindDir, "archive.tar.gz", ""},
      {"dir/ÄBC.Txt ", kKindFile, "äbc", ".txt "},
      {"x\xff.TXT", kKindFile, "x\xef\xbf\xbd", ".txt"},
  };
  for (const auto& c : cases) {
    SNameParts p = SNamePartsForEntry(c.name, c.kind);
    EXPECT_EQ(p.stem, c.stem) << c.name;
    EXPECT_EQ(p.extension, c.ext) << c.name;
  }
  // An extension given by a caller loses its outer spaces, unlike one cut from a file name, where
  // `.txt ` keeps its space.
  EXPECT_EQ(NormalizeSNameExtension(" .Jpg "), ".jpg");
  EXPECT_EQ(NormalizeSNameExtension("JPG"), ".jpg");
  EXPECT_EQ(NormalizeSNameExtension(""), "");
}

class SNameTest : public ::testing::Test {
 protected:
  // A fatal failure here makes the test framework skip the test body, so a running test can rely
  // on `dir_` being set.
  void SetUp() override {
    auto t = base::TempDir::Create();
    ASSERT_TRUE(t);
    tmp_.emplace(std::move(*t));
    dir_ = tmp_->path();
  }
  // The list position serves as the item index, which `Add` requires to match its record count; a
  // `block` of 0 takes the default of 4096. A `base::Error` tests true on failure, hence
  // `ASSERT_FALSE`, while a `base::Result` tests true on success. A failed assertion leaves this
  // helper but not the calling test. A second call in the same test replaces the earlier files.
  void Build(const std::vector<std::pair<std::string, Kind>>& items,
             uint64_t block = 0) {
    auto w = SNameWriter::Create(dir_, block);
    ASSERT_TRUE(w);
    for (size_t i = 0; i < items.size(); ++i) {
      ASSERT_FALSE((*w)->Add(i, items[i].first, items[i].second));
    }
    ASSERT_FALSE((*w)->Close());
  }
  std::optional<base::TempDir> tmp_;
  std::string dir_;
};

TEST_F(SNameTest, BlockSummaryAndFiles) {
  Build({{"a.jpg", kKindFile}, {"b", kKindFile}, {"C.TXT", kKindFile}});
  auto r = SNameReader::Open(dir_);
  ASSERT_TRUE(r) << r.error().Message();
  ASSERT_EQ((*r)->BlockCount(), 1u);
  auto b = (*r)->ReadBlock(0);
  ASSERT_TRUE(b);
  // Ids follow first appearance, with 0 kept for no extension: `b` sets bit 0, `.jpg` has id 1 and
  // sets bit 2, `.txt` has id 2 and sets bit 3. Bit 1 stays clear, because id+1 starts at 2.
  EXPECT_EQ(b->ext_mask, (1u << 0) | (1u << 2) | (1u << 3));
  // Two bits for three records: the record without an extension shows in `ext_mask` bit 0 and adds
  // nothing here.
  EXPECT_EQ(b->ext_summary, (uint64_t{1} << 12) | (uint64_t{1} << 43));
  EXPECT_FALSE(b->ext_overflow);
  // Text offsets leave out the header: three one-letter stems with their terminators take bytes 0
  // to 6.
  EXPECT_EQ(*b,
            (SNameBlockRecord{0, 6, 0, 3, b->ext_mask, false, b->ext_summary}));
  EXPECT_TRUE(b->MayContainExtension("JPG"));
  EXPECT_TRUE(b->MayContainExtension(" .txt"));
  EXPECT_TRUE(b->MayContainExtension(""));
  // The block record holds no dictionary to turn `.png` into an id, so it is ruled out by its hash
  // bit being absent from `ext_summary`.
  EXPECT_FALSE(b->MayContainExtension(".png"));
  auto rec = (*r)->ReadRecord(2);
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->stem, "c");
  EXPECT_EQ(rec->extension, ".txt");
  EXPECT_EQ(rec->item_index, 2u);
  EXPECT_EQ((*r)->extensions(), (std::vector<std::string>{"", ".jpg", ".txt"}));
  // The explicit length of 6 is needed, since the text holds NUL bytes that would otherwise end
  // the literal early.
  EXPECT_EQ(*base::ReadFile(dir_ + "/sname.bin"),
            *EncodeHeader("CV2SNM", 2, 3, 0) + std::string("a\0b\0c\0", 6));
  // An entry is a little-endian u16 length followed by the text, with the empty extension first: 2
  // + 6 + 6 = 14 bytes.
  EXPECT_EQ(*base::ReadFile(dir_ + "/ext.dict.bin"),
            *EncodeHeader("CV2EXT", 2, 3, 0) +
                std::string("\0\0\x04\0.jpg\x04\0.txt", 14));
  ASSERT_FALSE((*r)->Close());
}

TEST_F(SNameTest, BlocksOfFixedCountAndRecordLookup) {
  std::vector<std::pair<std::string, Kind>> items;
  for (int i = 0; i < 10; ++i)
    items.push_back({"n" + std::to_string(i), kKindDir});
  // Ten records in blocks of 3 give 3, 3, 3 and 1, so the last block is a partial one that `Close`
  // has to write.
  Build(items, 3);
  auto r = SNameReader::Open(dir_);
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)->BlockCount(), 4u);
  EXPECT_EQ((*r)->ReadBlock(3)->record_count, 1u);
  for (uint64_t i = 0; i < 10; ++i) {
    auto rec = (*r)->ReadRecord(i);
    ASSERT_TRUE(rec) << rec.error().Message();
    EXPECT_EQ(rec->stem, "n" + std::to_string(i));
  }
  EXPECT_EQ((*r)->ReadRecord(10).error().Message(),
            "coldv2file: sname record 10 out of bounds 10");
  EXPECT_EQ((*r)->ReadBlock(4).error().Message(),
            "coldv2file: sname block index 4 out of bounds 4");
  // The dictionary of a build without extensions holds the empty one only.
  EXPECT_EQ((*r)->extensions(), (std::vector<std::string>{""}));
}

// Exactly 4096 records must fill one block without leaving an empty second one; record 4097 opens
// a block of its own.
TEST_F(SNameTest, DefaultBlockSizeBoundary) {
  std::vector<std::pair<std::string, Kind>> items(4097, {"f", kKindFile});
  items.resize(4096);
  Build(items);
  EXPECT_EQ((*SNameReader::Open(dir_))->BlockCount(), 1u);
  items.push_back({"g", kKindFile});
  Build(items);
  auto r = SNameReader::Open(dir_);
  EXPECT_EQ((*r)->BlockCount(), 2u);
  EXPECT_EQ((*r)->ReadBlock(1)->record_count, 1u);
  EXPECT_EQ((*r)->ReadRecord(4096)->stem, "g");
}

// Ids 1 to 63 are given out and the mask has bits for ids up to 62, so the last one sets
// `ext_overflow`. An unknown extension is then still reported as possible, while the empty one is
// ruled out through bit 0.
TEST_F(SNameTest, ExtensionOverflow) {
  std::vector<std::pair<std::string, Kind>> items;
  for (int i = 1; i <= 63; ++i)
    items.push_back({"f.e" + std::to_string(i), kKindFile});
  Build(items, 4096);
  auto b = (*SNameReader::Open(dir_))->ReadBlock(0);
  EXPECT_TRUE(b->ext_overflow);
  EXPECT_TRUE(b->MayContainExtension(".nothere"));
  EXPECT_FALSE(b->MayContainExtension(""));
}

TEST_F(SNameTest, WriterAndOpenErrors) {
  {
    // The first error sticks: later records are refused with it and Close
    // reports it instead of success.
    auto bad = SNameWriter::Create(dir_);
    base::Error first = (*bad)->Add(5, "a", kKindFile);
    EXPECT_EQ(first.Message(),
              "coldv2file: sname item index 5 does not match record count 0");
    // Index 0 would be right for an empty writer, yet the stored error comes back.
    EXPECT_EQ((*bad)->Add(0, "a", kKindFile), first);
    EXPECT_EQ((*bad)->Close(), first);
    EXPECT_EQ((*bad)->Close(), first);
  }
  auto w = SNameWriter::Create(dir_);
  ASSERT_FALSE((*w)->Add(0, "a", kKindFile));
  ASSERT_FALSE((*w)->Close());
  EXPECT_EQ((*w)->Add(1, "b", kKindFile).Message(),
            "coldv2file: sname writer is closed");
  auto item = base::ReadFile(dir_ + "/sname.item.bin");
  // The record count is a u64 at byte 12 of the header. Raising it to 2 leaves the single record
  // as it was and makes the count disagree with the text file's.
  PutU64(item->data() + 12, 2);
  ASSERT_FALSE(base::WriteFile(dir_ + "/sname.item.bin", *item));
  EXPECT_EQ(SNameReader::Open(dir_).error().Message(),
            "coldv2file: sname item count 2 does not match text count 1");
  // The right count is put back so that the dictionary is the only thing wrong in the next open.
  PutU64(item->data() + 12, 1);
  ASSERT_FALSE(base::WriteFile(dir_ + "/sname.item.bin", *item));
  // The second entry announces 5 bytes but 2 follow, so the read runs into the end of the file.
  ASSERT_FALSE(base::WriteFile(
      dir_ + "/ext.dict.bin",
      *EncodeHeader("CV2EXT", 2, 2, 0) + std::string("\0\0\x05\0.a", 6)));
  EXPECT_EQ(SNameReader::Open(dir_).error().Message(),
            "read " + dir_ + "/ext.dict.bin: EOF");
}

// Every stem record as a batched scan reads it, and whether the compact
// extension ids served it.
using Visited =
    std::vector<std::tuple<uint64_t, uint64_t, std::string, std::string>>;
// Uses `EXPECT` throughout, because the fatal `ASSERT` forms cannot be used in a function that
// returns a value.
Visited ScanRecords(const std::string& dir, bool* compact) {
  auto sname = SNameReader::Open(dir);
  EXPECT_TRUE(sname);
  auto files = StemFiles::Open(dir);
  EXPECT_TRUE(files);
  *compact = files->ext_ids != nullptr;
  Visited v;
  EXPECT_FALSE(WalkNameRecords(
      base::Context(), **sname, *files,
      [&](uint64_t r, uint64_t item, std::string_view stem,
          std::string_view ext, uint32_t flags) {
        EXPECT_EQ(flags, 0u);
        // The views are copied into strings because the result outlives the walk and the open
        // files.
        v.emplace_back(r, item, std::string(stem), std::string(ext));
        return base::Error();
      }));
  EXPECT_FALSE(files->Close());
  EXPECT_FALSE((*sname)->Close());
  return v;
}

TEST_F(SNameTest, CompactExtensionIds) {
  // Seven records in blocks of 3 make the scan cross two block borders. The ids come out as 1, 0,
  // 0, 2, 1, 3, 2: the directory `Dir.d` has no extension, and `.TXT` and `.txt` share id 2.
  Build({{"a.jpg", kKindFile},
         {"Dir.d", kKindDir},
         {"b", kKindFile},
         {"c.TXT", kKindFile},
         {"d.jpg", kKindFile},
         {"e.tar.gz", kKindFile},
         {"f.txt", kKindFile}},
        3);
  const std::string path = dir_ + "/sname.extid.bin";
  const std::string ids("\x01\0\0\0\0\0\x02\0\x01\0\x03\0\x02\0", 14);
  EXPECT_EQ(*base::ReadFile(path), *EncodeHeader("CV2SXI", 2, 7, 2) + ids);
  const Visited want = {{0, 0, "a", ".jpg"}, {1, 1, "dir.d", ""},
                        {2, 2, "b", ""},     {3, 3, "c", ".txt"},
                        {4, 4, "d", ".jpg"}, {5, 5, "e", ".tar.gz"},
                        {6, 6, "f", ".txt"}};
  bool compact = false;
  EXPECT_EQ(ScanRecords(dir_, &compact), want);
  EXPECT_TRUE(compact);
  // A copy that does not match the stem files is passed over for
  // sname.item.bin, with the same records.
  struct Case {
    const char* what;
    std::string bytes;
  } cases[] = {
      {"other count", *EncodeHeader("CV2SXI", 2, 6, 2) + ids.substr(0, 12)},
      {"short", *EncodeHeader("CV2SXI", 2, 7, 2) + ids.substr(0, 12)},
      {"long", *EncodeHeader("CV2SXI", 2, 7, 2) + ids + std::string(2, '\0')},
      {"other magic", *EncodeHeader("CV2SXX", 2, 7, 2) + ids},
      {"other record size", *EncodeHeader("CV2SXI", 2, 7, 1) + ids},
      {"header only", ids.substr(0, 10)},
  };
  // The first case is consistent in itself, 6 ids for a count of 6, so it is refused only by
  // comparison with the 7 stem records. The next two keep the right count but have a wrong file
  // size.
  for (const Case& c : cases) {
    ASSERT_FALSE(base::WriteFile(path, c.bytes));
    EXPECT_EQ(ScanRecords(dir_, &compact), want) << c.what;
    EXPECT_FALSE(compact) << c.what;
  }
  ASSERT_FALSE(base::RemoveAll(path));
  EXPECT_EQ(ScanRecords(dir_, &compact), want);
  EXPECT_FALSE(compact);
}

TEST_F(SNameTest, CompactExtensionIdsLeftOutPastSixteenBits) {
  // Extension ids 1 to 65536: the last does not fit 16 bits.
  std::vector<std::pair<std::string, Kind>> items;
  for (int i = 1; i <= 65536; ++i) {
    items.push_back({"f.e" + std::to_string(i), kKindFile});
  }
  Build(items);
  EXPECT_TRUE(
      base::IsNotExist(base::ReadFile(dir_ + "/sname.extid.bin").error()));
  // Starts as true so that the check below proves the scan cleared it.
  bool compact = true;
  const Visited v = ScanRecords(dir_, &compact);
  EXPECT_FALSE(compact);
  ASSERT_EQ(v.size(), items.size());
  EXPECT_EQ(v.back(), (std::tuple<uint64_t, uint64_t, std::string, std::string>{
                          65535, 65535, "f", ".e65536"}));
  // One extension fewer fits.
  items.pop_back();
  // With 65535 as the highest id, the file left out by the build before is written again.
  Build(items);
  ScanRecords(dir_, &compact);
  EXPECT_TRUE(compact);
}

// Writes a sorted-stem file set by hand: blocks of `per` stems.
void WriteSorted(const std::string& dir,
                 std::vector<std::pair<std::string, uint64_t>> stems,
                 size_t per) {
  std::string text, items, blocks, strs;
  std::string btext;
  size_t nblocks = 0;
  for (size_t i = 0; i < stems.size(); i += per) {
    const size_t n = std::min(per, stems.size() - i);
    // The eight fields fill 64 bytes; the other 32 of the record stay zero.
    char b[96] = {};
    PutU64(b, text.size());
    for (size_t j = 0; j < n; ++j) {
      text += stems[i + j].first;
      text.push_back('\0');
    }
    PutU64(b + 8, text.size());
    PutU64(b + 16, i);
    PutU64(b + 24, n);
    PutU64(b + 32, strs.size());
    PutU64(b + 40, stems[i].first.size());
    // Block strings have no terminator, so they are found by offset and length. A block of one
    // stem stores it twice, as first and as last.
    strs += stems[i].first;
    PutU64(b + 48, strs.size());
    PutU64(b + 56, stems[i + n - 1].first.size());
    strs += stems[i + n - 1].first;
    blocks.append(b, 96);
    ++nblocks;
  }
  for (const auto& s : stems) {
    char r[8];
    PutU64(r, s.second);
    items.append(r, 8);
  }
  ASSERT_FALSE(
      base::WriteFile(dir + "/sname.sorted.bin",
                      *EncodeHeader("CV2SSN", 2, stems.size(), 0) + text));
  ASSERT_FALSE(
      base::WriteFile(dir + "/sname.sorted.item.bin",
                      *EncodeHeader("CV2SSI", 2, stems.size(), 8) + items));
  ASSERT_FALSE(
      base::WriteFile(dir + "/sname.sorted.block.bin",
                      *EncodeHeader("CV2SSB", 2, nblocks, 96) + blocks));
  ASSERT_FALSE(base::WriteFile(dir + "/sname.sorted.blockstr.bin",
                               *EncodeHeader("CV2SST", 2, 0, 0) + strs));
}

TEST_F(SNameTest, SortedPrefixSearch) {
  WriteSorted(dir_, {{"aa", 4}, {"ab", 1}, {"abc", 7}, {"ac", 2}, {"b", 0}}, 2);
  auto s = SortedSName::Open(dir_);
  ASSERT_TRUE(s) << s.error().Message();
  // The source is local to the lambda, so it is gone before the reader is closed. An error from
  // `Next` fails the test and ends the loop, as a plain false ends it without failure.
  auto collect = [&](std::string_view prefix) {
    std::vector<uint64_t> out;
    auto src = (*s)->PrefixSource(prefix);
    uint64_t item;
    while (true) {
      auto more = src->Next(&item);
      EXPECT_TRUE(more);
      if (!more || !*more) break;
      out.push_back(item);
    }
    return out;
  };
  // The two matches lie on either side of a block border: `ab` ends block 0 and `abc` begins block
  // 1.
  EXPECT_EQ(collect(" AB "), (std::vector<uint64_t>{1, 7}));
  // An empty prefix matches every stem, and the items come in stem order rather than by number.
  EXPECT_EQ(collect(""), (std::vector<uint64_t>{4, 1, 7, 2, 0}));
  EXPECT_EQ(collect("zz"), (std::vector<uint64_t>{}));
  EXPECT_EQ((*s)->ReadBlock(3).error().Message(),
            "coldv2file: sorted sname block index 3 out of bounds 3");
  ASSERT_FALSE((*s)->Close());
}

}  // namespace
}  // namespace zodoriduvi::coldv2file
