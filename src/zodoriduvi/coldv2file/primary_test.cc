#include "zodoriduvi/coldv2file/primary.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <random>

#include "base/files.h"
#include "zodoriduvi/coldv2file/itemrange.h"
#include "zodoriduvi/coldv2file/sname.h"

namespace zodoriduvi::coldv2file {
namespace {

using pathorder::kKindDir;
using pathorder::kKindFile;

struct Item {
  std::string path;
  Kind kind;
  uint64_t size = 0;
};

class PrimaryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto t = base::TempDir::Create();
    ASSERT_TRUE(t);
    tmp_.emplace(std::move(*t));
    dir_ = tmp_->path() + "/idx";
  }
  void Build(const std::vector<Item>& items, uint64_t stride = 0) {
    auto w = PrimaryWriter::Create(dir_, {stride, nullptr});
    ASSERT_TRUE(w);
    for (const Item& i : items) {
      auto r = (*w)->Add(i.path, i.kind, i.size, 100, 0644, 0);
      ASSERT_TRUE(r) << i.path << ": " << r.error().Message();
    }
    ASSERT_FALSE((*w)->Close());
  }
  // Items in the order the files keep them: by path.
  static void SortByPath(std::vector<Item>* items) {
    std::sort(items->begin(), items->end(), [](const Item& l, const Item& r) {
      return pathorder::Compare(l.path, l.kind, r.path, r.kind) < 0;
    });
  }
  // The built name file, open for a query reader, and its size.
  void OpenNames(std::unique_ptr<InputFile>* names, uint64_t* size) {
    auto f = InputFile::Open(dir_ + "/name.bin");
    ASSERT_TRUE(f);
    auto n = (*f)->Size();
    ASSERT_TRUE(n);
    *names = std::move(*f);
    *size = *n;
  }
  std::unique_ptr<PrimaryReader> Open() {
    auto r = PrimaryReader::Open(dir_);
    EXPECT_TRUE(r) << r.error().Message();
    return r ? std::move(*r) : nullptr;
  }
  void Patch(const std::string& name, uint64_t off, std::string_view bytes) {
    int fd = ::open((dir_ + "/" + name).c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::pwrite(fd, bytes.data(), bytes.size(), off),
              static_cast<ssize_t>(bytes.size()));
    ::close(fd);
  }
  std::optional<base::TempDir> tmp_;
  std::string dir_;
};

TEST_F(PrimaryTest, NameRecordBytes) {
  Build({{"a", kKindDir}, {"a/x", kKindFile, 7}});
  auto names = base::ReadFile(dir_ + "/name.bin");
  ASSERT_TRUE(names);
  EXPECT_EQ(names->substr(24), std::string("\x00\x00"
                                           "a\x00"
                                           "\x19\x01x\x00",
                                           8));
  EXPECT_EQ(DecodeHeader(*names), (codec::Header{"CV2NAM", 2, 2, 0}));
  auto items = base::ReadFile(dir_ + "/item.bin");
  ASSERT_EQ(items->size(), 24u + 2 * 48);
  EXPECT_EQ(DecodeHeader(*items), (codec::Header{"CV2ITM", 2, 2, 48}));
  // Item 1: name offset 28, size 7, time 100, mode 0644, kind 0.
  const char* r = items->data() + 24 + 48;
  EXPECT_EQ(GetU64(r), 28u);
  EXPECT_EQ(GetU64(r + 8), 7u);
  EXPECT_EQ(GetU64(r + 16), 100u);
  EXPECT_EQ(GetU32(r + 24), 0644u);
  EXPECT_EQ(r[28], 0);
}

TEST_F(PrimaryTest, OrderAndParents) {
  auto fill = [&]() {
    auto w = PrimaryWriter::Create(dir_);
    EXPECT_TRUE(w);
    for (auto [p, k] :
         std::vector<std::pair<std::string, Kind>>{{"f", kKindFile},
                                                   {"a", kKindDir},
                                                   {"b", kKindDir},
                                                   {"a/sub", kKindDir},
                                                   {"a/sub/z", kKindFile}}) {
      EXPECT_TRUE((*w)->Add(p, k, 0, 0, 0, 0)) << p;
    }
    return std::move(*w);
  };
  struct Case {
    std::string path;
    Kind kind;
    std::string err;
  } cases[] = {
      {"a/y", kKindFile,
       "coldv2file: primary path \"a/y\" is not after previous entry"},
      {"a/sub/z", kKindFile,
       "coldv2file: primary path \"a/sub/z\" is not after previous entry"},
      {"c/d", kKindFile, "coldv2file: parent directory \"c\" is not present"},
      {"", kKindFile, "coldv2file: primary path must not be empty"},
      {"x", 4, "coldv2file: invalid path kind"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto w = fill();
    auto r = w->Add(c.path, c.kind, 0, 0, 0, 0);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), c.err);
    EXPECT_EQ(base::CategoryOf(r.error()), base::Category::kInvalidArgument);
    // The first error sticks: a valid entry is refused with it, and Close
    // reports it (twice) instead of success.
    auto after = w->Add("b/y", kKindFile, 0, 0, 0, 0);
    ASSERT_FALSE(after);
    EXPECT_EQ(after.error(), r.error());
    EXPECT_EQ(w->Close(), r.error());
    EXPECT_EQ(w->Close(), r.error());
  }
  auto w = fill();
  ASSERT_TRUE(w->Add("b/y", kKindFile, 0, 0, 0, 0));
  ASSERT_FALSE(w->Close());
  ASSERT_FALSE(w->Close());
  EXPECT_EQ(w->Add("zz", kKindFile, 0, 0, 0, 0).error().Message(),
            "coldv2file: primary writer is closed");
}

TEST(EncodeNameRecordTest, RefusesWhatIsNotOneName) {
  EXPECT_EQ(*EncodeNameRecord(24, 1, "x"), std::string("\x19\x01x\x00", 4));
  struct Case {
    int64_t parent;
    std::string name;
    std::string err;
  } cases[] = {
      {-2, "x", "coldv2file: invalid parent offset -2"},
      {-1, "a/", "coldv2file: name must not have trailing slash"},
      {-1, "a/b", "coldv2file: name must be a single path component"},
      {-1, std::string("a\0b", 3), "coldv2file: name contains NUL byte"},
      {-1, "", "coldv2file: invalid name \"\""},
      {-1, ".", "coldv2file: invalid name \".\""},
      {-1, "..", "coldv2file: invalid name \"..\""},
  };
  for (const auto& c : cases) {
    auto r = EncodeNameRecord(c.parent, 0, c.name);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().Message(), c.err);
  }
}

TEST_F(PrimaryTest, ExactNamesWithBlanks) {
  // Blanks at either end are part of a walked name: three distinct items.
  Build({{" x", kKindFile},
         {"x", kKindFile},
         {"x ", kKindFile},
         {"d ", kKindDir},
         {"d / y ", kKindFile}});
  auto r = Open();
  ASSERT_EQ(r->Count(), 5u);
  std::vector<std::string> paths;
  for (uint64_t i = 0; i < r->Count(); ++i)
    paths.push_back(r->ReadPath(i)->path);
  EXPECT_EQ(paths, (std::vector<std::string>{" x", "x", "x ", "d ", "d / y "}));
  auto f = r->Find("x ", kKindFile);
  ASSERT_TRUE(f);
  EXPECT_EQ(*f, (std::pair<uint64_t, bool>{2, true}));
  EXPECT_FALSE(r->Find("d", kKindDir)->second);
}

TEST_F(PrimaryTest, SamplesSubtreeAndListing) {
  std::vector<Item> items = {{"d", kKindDir}, {"e", kKindDir}};
  for (int i = 0; i < 5; ++i)
    items.push_back({"d/f" + std::to_string(i), kKindFile, 1});
  Build(items, 2);
  auto r = Open();
  ASSERT_EQ(r->samples().size(), 4u);  // items 0, 2, 4, 6
  EXPECT_EQ(r->samples()[1].item_index, 2u);
  EXPECT_EQ(SearchPathSamples(r->samples(), ""),
            (std::pair<uint64_t, int64_t>{0, -1}));
  EXPECT_EQ(*r->SubtreeRange(""), (std::pair<uint64_t, uint64_t>{0, 7}));
  EXPECT_EQ(*r->SubtreeRange("d"), (std::pair<uint64_t, uint64_t>{2, 7}));
  EXPECT_EQ(*r->SubtreeRange("e"), (std::pair<uint64_t, uint64_t>{7, 7}));

  auto list = [&](ListDirOptions o) {
    std::vector<std::string> out;
    auto src = r->ListDirSource({"d", kKindDir}, o);
    EXPECT_TRUE(src);
    DirEntry e;
    while (true) {
      auto more = (*src)->Next(&e);
      EXPECT_TRUE(more);
      if (!more || !*more) break;
      out.push_back(e.entry.path);
    }
    return out;
  };
  EXPECT_EQ(list({"", 2}), (std::vector<std::string>{"d/f0", "d/f1"}));
  EXPECT_EQ(list({"d/f1", 0}),
            (std::vector<std::string>{"d/f2", "d/f3", "d/f4"}));
  // A cursor naming no item resumes where such a file would be.
  EXPECT_EQ(list({"d/f25", 0}), (std::vector<std::string>{"d/f3", "d/f4"}));
  auto root = r->ListDirSource({"", kKindDir}, {});
  DirEntry e;
  ASSERT_TRUE(*(*root)->Next(&e));
  EXPECT_EQ(e.entry.path, "d");
  EXPECT_EQ(e.entry.kind, kKindDir);
}

TEST_F(PrimaryTest, FourThousandNinetySevenItemsGiveTwoSamples) {
  std::vector<Item> items;
  for (int i = 0; i < 4097; ++i) {
    char n[16];
    snprintf(n, sizeof n, "f%05d", i);
    items.push_back({n, kKindFile});
  }
  Build(items);
  auto r = Open();
  ASSERT_EQ(r->samples().size(), 2u);
  EXPECT_EQ(r->samples()[1].item_index, 4096u);
  EXPECT_EQ(r->Find("f04000", kKindFile)->first, 4000u);
  // Every item comes back through the sequential iterator.
  PrimaryItemIterator it(*r);
  uint64_t idx = 0, n = 0;
  ItemRecord rec;
  while (*it.Next(&idx, &rec)) ++n;
  EXPECT_EQ(n, 4097u);
}

TEST_F(PrimaryTest, CorruptFilesAreRefused) {
  Build({{"a", kKindDir}, {"a/x", kKindFile}});
  {
    auto r = Open();
    EXPECT_EQ(r->ReadName(10).error().Message(),
              "coldv2file: name offset 10 out of bounds");
    EXPECT_EQ(r->ReadItem(2).error().Message(),
              "coldv2file: item index 2 out of bounds 2");
  }
  Patch("item.bin", 24 + 48 + 28, "\x04");
  Patch("item.bin", 24 + 48 + 29, "\xff\xff\xff");  // ignored bytes
  EXPECT_EQ(Open()->ReadItem(1).error().Message(),
            "coldv2file: invalid path kind");
  Patch("item.bin", 24 + 48 + 28, std::string("\0", 1));
  // The name "x" replaced by "/" and then by "."; both are corruption.
  Patch("name.bin", 30, "/");
  EXPECT_EQ(Open()->ReadPath(1).error().Message(),
            "coldv2file: name must be a single path component");
  Patch("name.bin", 30, ".");
  EXPECT_EQ(Open()->ReadPath(1).error().Message(),
            "coldv2file: corrupt name record at offset 28: invalid name \".\"");
  // A parent link pointing at itself is a cycle.
  Patch("name.bin", 30, "x");
  Patch("name.bin", 28, "\x1d");
  EXPECT_EQ(Open()->ReadPath(1).error().Message(),
            "coldv2file: parent chain cycle at item 1");
}

TEST_F(PrimaryTest, PathSampleFileChecks) {
  Build({{"a", kKindFile}});
  std::string bad = *EncodeHeader("CV2PSM", 2, 1, 24) + "123456";
  ASSERT_FALSE(base::WriteFile(dir_ + "/path.sample.bin", bad));
  EXPECT_EQ(
      PrimaryReader::Open(dir_).error().Message(),
      "coldv2file: path sample record data size 6 does not match count 1");
  ASSERT_FALSE(base::WriteFile(dir_ + "/path.sample.bin",
                               *EncodeHeader("CV2PSM", 3, 0, 24)));
  EXPECT_EQ(PrimaryReader::Open(dir_).error().Message(),
            "coldv2file: invalid path sample header codec.Header{Magic:"
            "\"CV2PSM\", Version:0x3, RecordCount:0x0, RecordSize:0x18}");
  std::string rec(24, '\0');
  PutU64(rec.data() + 8, 5);
  PutU32(rec.data() + 16, 3);
  ASSERT_FALSE(base::WriteFile(dir_ + "/path.sample.bin",
                               *EncodeHeader("CV2PSM", 2, 1, 24) + rec));
  EXPECT_EQ(PrimaryReader::Open(dir_).error().Message(),
            "coldv2file: path sample key span [5,8) outside key data size 2");
  EXPECT_EQ(UnpackPathSampleRecord("abc").error().Message(),
            "coldv2file: invalid path sample record size 3");
}

// Items that share a parent, or only a grandparent, or nothing, read in
// path order, backwards, jumping between subtrees and shuffled: every path
// is the reader's, whichever item came before.
TEST_F(PrimaryTest, QueryPathsOfNeighboursAndStrangers) {
  std::vector<Item> items = {
      {"a", kKindDir},       {"a/b", kKindDir}, {"a/b/c", kKindDir},
      {"a/b/d", kKindDir},   {"a/e", kKindDir}, {"top.txt", kKindFile},
      {"x", kKindDir},       {"x/y", kKindDir}, {"x/y/z", kKindDir},
      {"x/y/z/w", kKindDir}, {"x/b", kKindDir}, {"x/b/c", kKindDir}};
  for (const char* dir :
       {"a", "a/b", "a/b/c", "a/b/d", "a/e", "x/y", "x/y/z/w", "x/b/c"}) {
    for (int i = 0; i < 3; ++i) {
      items.push_back({fmt::format("{}/f{}", dir, i), kKindFile});
    }
  }
  SortByPath(&items);
  Build(items);
  auto r = Open();
  ASSERT_TRUE(r);
  std::unique_ptr<InputFile> names;
  uint64_t names_size = 0;
  ASSERT_NO_FATAL_FAILURE(OpenNames(&names, &names_size));
  const uint64_t n = items.size();
  std::vector<std::vector<uint64_t>> orders(4);
  for (uint64_t i = 0; i < n; ++i) {
    orders[0].push_back(i);
    orders[1].push_back(n - 1 - i);
    orders[2].push_back(i % 2 == 0 ? i / 2 : n - 1 - i / 2);
    orders[3].push_back(i);
  }
  std::mt19937 rng(7);
  std::shuffle(orders[3].begin(), orders[3].end(), rng);
  for (const std::vector<uint64_t>& order : orders) {
    QueryPaths paths(*r, names.get(), names_size);
    for (uint64_t i : order) {
      auto got = paths.Read(i);
      ASSERT_TRUE(got) << i << ": " << got.error().Message();
      auto want = r->ReadPath(i);
      ASSERT_TRUE(want);
      EXPECT_EQ(got->path, want->path) << i;
      EXPECT_EQ(got->kind, want->kind) << i;
    }
  }
}

// A query reads item records through a few blocks of its own; records that
// straddle two blocks read whole, and a record the file no longer holds is
// read alone, failing as the reader's own read does.
TEST_F(PrimaryTest, QueryPathsReadItemsThroughBlocks) {
  std::vector<Item> items = {{"d", kKindDir}};
  for (int i = 0; i < 3000; ++i) {
    items.push_back(
        {fmt::format("d/f{:05}", i), kKindFile, static_cast<uint64_t>(i)});
  }
  Build(items);
  auto r = Open();
  ASSERT_TRUE(r);
  std::unique_ptr<InputFile> names;
  uint64_t names_size = 0;
  ASSERT_NO_FATAL_FAILURE(OpenNames(&names, &names_size));
  QueryPaths paths(*r, names.get(), names_size);
  for (uint64_t i = 0; i < items.size(); ++i) {
    ItemRecord got;
    auto e = paths.Read(i, &got);
    ASSERT_TRUE(e) << i << ": " << e.error().Message();
    ItemRecord want;
    auto w = r->ReadPath(i, &want);
    ASSERT_TRUE(w);
    EXPECT_EQ(e->path, w->path);
    EXPECT_EQ(got.size, want.size) << i;
    EXPECT_EQ(got.name_offset, want.name_offset) << i;
  }
  // 24 + 3001 * 48 bytes: each block read once.
  EXPECT_EQ(paths.item_block_reads(),
            (24 + 3001 * 48 + kNameBlockSize - 1) / kNameBlockSize);
  auto past = paths.Read(items.size());
  ASSERT_FALSE(past);
  EXPECT_EQ(past.error().Message(),
            r->ReadItem(items.size()).error().Message());
  // Cut the last record in half: a fresh query fails on it as the reader
  // does, and still reads the records before it.
  ASSERT_EQ(
      ::truncate((dir_ + "/item.bin").c_str(), 24 + 48 * items.size() - 24), 0);
  QueryPaths cut(*r, names.get(), names_size);
  auto last = cut.Read(items.size() - 1);
  ASSERT_FALSE(last);
  EXPECT_EQ(last.error().Message(),
            r->ReadItem(items.size() - 1).error().Message());
  EXPECT_TRUE(cut.Read(items.size() - 2));
}

// A reader for paths alone takes them from the compact path records: the
// paths and kinds of the item records, whose size and times it leaves 0,
// in a twelfth of the block reads. Any reader takes them from there when
// its caller wants no item record.
TEST_F(PrimaryTest, QueryPathsFromTheCompactPathRecords) {
  std::vector<Item> items = {{"d", kKindDir}, {"d/e", kKindDir}};
  for (int i = 0; i < 3000; ++i) {
    items.push_back({fmt::format("d/e/f{:05}", i), kKindFile,
                     static_cast<uint64_t>(i + 1)});
  }
  items.push_back({"d/g", kKindDir});
  items.push_back({"d/g/h", kKindFile, 5});
  SortByPath(&items);
  Build(items);
  auto r = Open();
  ASSERT_TRUE(r);
  std::unique_ptr<InputFile> names;
  uint64_t names_size = 0;
  ASSERT_NO_FATAL_FAILURE(OpenNames(&names, &names_size));
  auto compact = InputFile::Open(dir_ + "/item.path.bin");
  ASSERT_TRUE(compact);
  QueryPaths light(*r, names.get(), names_size, kQueryNameBlocks,
                   kQueryItemBlocks, compact->get());
  light.set_paths_only(true);
  for (uint64_t i = 0; i < items.size(); ++i) {
    ItemRecord got;
    auto e = light.Read(i, &got);
    ASSERT_TRUE(e) << i << ": " << e.error().Message();
    ItemRecord want;
    auto w = r->ReadPath(i, &want);
    ASSERT_TRUE(w);
    EXPECT_EQ(e->path, w->path) << i;
    EXPECT_EQ(e->kind, w->kind) << i;
    EXPECT_EQ(got.name_offset, want.name_offset) << i;
    EXPECT_EQ(got.kind, want.kind) << i;
    EXPECT_EQ(got.size, 0u) << i;
  }
  const uint64_t n = items.size();
  EXPECT_EQ(light.item_block_reads(),
            (24 + n * 4 + kNameBlockSize - 1) / kNameBlockSize);
  // Past the end it fails as the reader's own read does.
  auto past = light.Read(n);
  ASSERT_FALSE(past);
  EXPECT_EQ(past.error().Message(), r->ReadItem(n).error().Message());
  // Without the paths-only request the item records serve, whole, when
  // the caller wants them.
  QueryPaths full = light.Fresh(kQueryNameBlocks, kQueryItemBlocks);
  full.set_paths_only(false);
  ItemRecord rec;
  auto last = full.Read(n - 1, &rec);
  ASSERT_TRUE(last);
  EXPECT_EQ(last->path, items.back().path);
  EXPECT_EQ(rec, *r->ReadItem(n - 1));
  EXPECT_EQ(rec.size, items.back().size);
  EXPECT_NE(rec.size, 0u);
  EXPECT_EQ(full.item_block_reads(), 1u);
  auto first = full.Read(0);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->path, "d");
  EXPECT_EQ(first->kind, kKindDir);
  EXPECT_EQ(full.item_block_reads(), 2u);
}

// A name query's match takes its path from the directory records and the
// parts it found: plain names never touch name.bin or the path records;
// names their lower-cased parts do not spell are read from their own
// record among the directories'. Paths match the primary reader's at every
// depth and in every order of reading.
TEST_F(PrimaryTest, MatchPathsFromTheDirectoryRecords) {
  std::vector<Item> items = {
      {"top.txt", kKindFile},
      {"Top.TXT", kKindFile},
      {"d", kKindDir},
      {"d/a.tar.gz", kKindFile},
      {"d/.hidden", kKindFile},
      {"d/e.dir", kKindDir},
      {"d/e.dir/f", kKindFile},
      {"d/e.dir/Deep", kKindDir},
      {"d/e.dir/Deep/x.py", kKindFile},
      {"d/e.dir/Deep/\xc3\x89t\xc3\xa9.py", kKindFile},
      {"d/e.dir/Deep/bad\xff.c", kKindFile},
      {"Up", kKindDir},
      {"Up/down", kKindDir},
      {"Up/down/README", kKindFile},
      {"Up/down/z", kKindFile},
  };
  SortByPath(&items);
  Build(items);
  auto r = Open();
  ASSERT_TRUE(r);
  std::unique_ptr<InputFile> names;
  uint64_t names_size = 0;
  ASSERT_NO_FATAL_FAILURE(OpenNames(&names, &names_size));
  auto dirs = InputFile::Open(dir_ + "/dir.name.bin");
  ASSERT_TRUE(dirs);
  auto parents = InputFile::Open(dir_ + "/item.parent.bin");
  ASSERT_TRUE(parents);
  auto dirs_size = (*dirs)->Size();
  ASSERT_TRUE(dirs_size);
  QueryPaths light(*r, names.get(), names_size);
  light.set_paths_only(true);
  light.set_parent_files(dirs->get(), *dirs_size, parents->get());
  auto check = [&](QueryPaths& paths, uint64_t i) {
    const SNameParts parts = SNamePartsForEntry(items[i].path, items[i].kind);
    ItemRecord rec;
    auto e = paths.ReadMatch(i, parts.stem, parts.extension, &rec);
    ASSERT_TRUE(e) << i << ": " << e.error().Message();
    EXPECT_EQ(e->path, items[i].path) << i;
    EXPECT_EQ(e->kind, items[i].kind) << i;
    EXPECT_EQ(rec.kind, items[i].kind) << i;
  };
  for (uint64_t i = 0; i < items.size(); ++i) check(light, i);
  for (uint64_t i = items.size(); i-- > 0;) check(light, i);
  EXPECT_EQ(light.block_reads(), 0u);
  EXPECT_EQ(light.item_block_reads(), 0u);
  EXPECT_EQ(light.parent_block_reads(), 2u);
  // Without them, or for a caller that wants whole records, name.bin
  // serves.
  QueryPaths plain(*r, names.get(), names_size);
  plain.set_paths_only(true);
  for (uint64_t i = 0; i < items.size(); ++i) check(plain, i);
  EXPECT_GT(plain.block_reads(), 0u);
  QueryPaths full = light.Fresh(kQueryNameBlocks, kQueryItemBlocks);
  full.set_paths_only(false);
  ItemRecord rec;
  ASSERT_TRUE(full.ReadMatch(items.size() - 1, "z", "", &rec));
  EXPECT_EQ(rec, *r->ReadItem(items.size() - 1));
  EXPECT_EQ(full.parent_block_reads(), 0u);
  // Names their parts do not spell, and directories, have records of
  // their own in dir.name.bin; plain files none.
  auto dir_names = base::ReadFile(dir_ + "/dir.name.bin");
  ASSERT_TRUE(dir_names);
  uint64_t own = 0;
  for (const Item& i : items) {
    const std::string_view name =
        std::string_view(i.path).substr(i.path.rfind('/') + 1);
    if (pathorder::IsDirKind(i.kind) ||
        SNamePartsForEntry(i.path, i.kind).stem +
                SNamePartsForEntry(i.path, i.kind).extension !=
            name) {
      ++own;
      EXPECT_NE(dir_names->find(std::string(name) + '\0'), std::string::npos)
          << i.path;
    }
  }
  EXPECT_EQ(dir_names->substr(0, 24), *EncodeHeader("CV2DNM", 2, own, 0));
  EXPECT_EQ(dir_names->find("x.py"), std::string::npos);
}

// A reader given damaged directory records fails with the file's name
// instead of building a wrong path.
TEST_F(PrimaryTest, MatchPathsFromDamagedDirectoryRecords) {
  Build({{"d", kKindDir}, {"d/f", kKindFile}});
  // The directory's name record: varints 0 and 0, then "d".
  Patch("dir.name.bin", 26, "/");
  auto r = Open();
  ASSERT_TRUE(r);
  std::unique_ptr<InputFile> names;
  uint64_t names_size = 0;
  ASSERT_NO_FATAL_FAILURE(OpenNames(&names, &names_size));
  auto dirs = InputFile::Open(dir_ + "/dir.name.bin");
  ASSERT_TRUE(dirs);
  auto parents = InputFile::Open(dir_ + "/item.parent.bin");
  ASSERT_TRUE(parents);
  QueryPaths light(*r, names.get(), names_size);
  light.set_paths_only(true);
  light.set_parent_files(dirs->get(), *(*dirs)->Size(), parents->get());
  auto e = light.ReadMatch(1, "f", "");
  ASSERT_FALSE(e);
  EXPECT_NE(e.error().Message().find("dir.name.bin"), std::string::npos)
      << e.error().Message();
}

// A file of five blocks and a bit, each byte telling its block and position.
TEST(NameBlockCacheTest, AssociativeWithLeastRecentlyUsedEviction) {
  auto tmp = base::TempDir::Create();
  ASSERT_TRUE(tmp);
  constexpr uint64_t kBlock = kNameBlockSize;
  std::string bytes(5 * kBlock + 100, '\0');
  for (size_t i = 0; i < bytes.size(); ++i) {
    bytes[i] = static_cast<char>('a' + i / kBlock + (i % 7));
  }
  const std::string path = tmp->path() + "/names";
  ASSERT_FALSE(base::WriteFile(path, bytes));
  auto file = InputFile::Open(path);
  ASSERT_TRUE(file);
  NameBlockCache cache(file->get(), bytes.size(), 2);
  auto at = [&](uint64_t off) {
    auto b = cache.Bytes(off);
    EXPECT_TRUE(b) << off;
    if (!b) return std::string();
    EXPECT_EQ(*b, std::string_view(bytes).substr(
                      off, (off / kBlock + 1) * kBlock - off));
    return std::string(b->substr(0, 1));
  };
  // Blocks 0 and 4 map to one slot of a cache indexed by block number
  // modulo its size; alternating between them reads each once.
  for (int i = 0; i < 4; ++i) {
    at(10);
    at(4 * kBlock + 3);
  }
  EXPECT_EQ(cache.reads(), 2u);
  // A third block evicts the least recently used (block 0).
  at(2 * kBlock);
  EXPECT_EQ(cache.reads(), 3u);
  at(4 * kBlock + 50);
  EXPECT_EQ(cache.reads(), 3u);
  at(20);
  EXPECT_EQ(cache.reads(), 4u);
  // The short last block; past the end is an error.
  EXPECT_EQ(cache.Bytes(5 * kBlock + 99)->size(), 1u);
  EXPECT_FALSE(cache.Bytes(bytes.size()));
  cache.Clear();
  at(20);
  EXPECT_EQ(cache.reads(), 6u);
}

}  // namespace
}  // namespace zodoriduvi::coldv2file
