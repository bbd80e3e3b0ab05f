/*
 * Builds cold indexes from small in-memory trees, and once from a real directory, then checks both
 * the raw bytes on disk and what an opened snapshot reads back. A tree goes from a source through
 * the ordered walk into dir_, where the tests read, damage or reopen the files. Several tests
 * share one fixture of six entries, so its walk order and sizes fix the expected offsets, item
 * indexes and totals. Failure tests compare the exact error and what is left in the directory. A
 * base::Error is true when it holds a failure, so ASSERT_FALSE around a build means that the build
 * succeeded.
 */
#include "zodoriduvi/coldv2file/snapshot.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>
#include <zlib.h>

#include <atomic>
#include <map>
#include <thread>

#include "base/encoding.h"
#include "base/files.h"
#include "base/oserror.h"
#include "walker/fs_source.h"

namespace zodoriduvi::coldv2file {
namespace {

using pathorder::kKindDir;
using pathorder::kKindFile;
using walker::FileInfo;

// An in-memory tree. Listings come in insertion order; the plain walk sorts
// them, the ordered form hands them over as they are.
class MemSource : public walker::DirectorySource {
 public:
  // The 4096 is the directory's own size. Listings show it when the index has no directory totals,
  // and it differs from every total the fixture gives.
  void Dir(const std::string& path, uint64_t mtime = 2000) {
    Put({path, kKindDir, 4096, mtime, 0x80000000u | 0755, 0, {}, {}});
    children_[path];
  }
  void File(const std::string& path, uint64_t size, uint64_t mtime = 1000) {
    Put({path, kKindFile, size, mtime, 0644, 0, {}, {}});
  }
  // A directory with no listing counts as empty, not as an error, which is how a source with no
  // entries at all still walks. An error from `fn` ends the listing at once and is passed on.
  base::Error ListDirEntries(const base::Context& ctx, std::string_view dir,
                             walker::EntryFn fn) override {
    // The hook runs before the context check, so a hook that cancels the context makes this same
    // listing fail.
    if (on_list) on_list(dir);
    if (base::Error e = ctx.Err()) return e;
    auto it = children_.find(std::string(dir));
    if (it == children_.end()) return {};
    for (const FileInfo& fi : it->second) {
      if (base::Error e = fn(fi)) return e;
    }
    return {};
  }
  // An entry listed in `dir` whatever its path says.
  void Raw(const std::string& dir, const std::string& path) {
    // File would put "d/c/x" under "d/c", which no walk from the root reaches unless that
    // directory is listed itself. Here the entry comes up while `dir` is listed, with a path that
    // disagrees with it.
    children_[dir].push_back({path, kKindFile, 1, 0, 0644, 0, {}, {}});
  }
  std::function<void(std::string_view)> on_list;

 private:
  void Put(FileInfo fi) {
    const size_t slash = fi.path.rfind('/');
    // A path without a slash belongs to the root, whose key is the empty string.
    children_[slash == std::string::npos ? "" : fi.path.substr(0, slash)]
        .push_back(std::move(fi));
  }
  // Listings by directory path. The vector keeps insertion order, which the tests of wrongly
  // ordered input depend on.
  std::map<std::string, std::vector<FileInfo>> children_;
};

// Offers the ordered interface without sorting anything, so the test that fills it must insert
// entries in path order, or break that order on purpose to reach the writers' own checks.
class OrderedMemSource : public MemSource,
                         public walker::OrderedDirectorySource {
 public:
  base::Error ListDirEntriesOrdered(const base::Context& ctx,
                                    std::string_view dir,
                                    walker::EntryFn fn) override {
    return ListDirEntries(ctx, dir, fn);
  }
};

// Insertion order differs from walk order, which is b.txt, a, z, a/x.JPG, a/sub, a/sub/y: in a
// directory the files come before the subdirectories. Those places are the item indexes 0 to 5
// used throughout. The totals are 15 for a (10 + 5), 0 for z and 5 for a/sub.
void Fixture(MemSource& s) {
  s.File("b.txt", 3);
  s.Dir("a");
  s.Dir("z");
  s.File("a/x.JPG", 10);
  s.Dir("a/sub");
  s.File("a/sub/y", 5);
}

// A set `dir_sizes`, even with default values, is what makes the walk write the directory-size
// file; left unset, no such file and no run directory is made.
SnapshotBuildOptions WithSizes() {
  SnapshotBuildOptions o;
  o.dir_sizes = SpaceDirSizeBuildOptions{};
  return o;
}

// Sorted because readdir promises no order. A directory that cannot be opened gives an empty list,
// so an empty result does not tell a missing directory from an empty one.
std::vector<std::string> ListNames(const std::string& dir) {
  std::vector<std::string> out;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return out;
  while (dirent* e = ::readdir(d)) {
    std::string n = e->d_name;
    if (n != "." && n != "..") out.push_back(n);
  }
  ::closedir(d);
  std::sort(out.begin(), out.end());
  return out;
}

class SnapshotTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto t = base::TempDir::Create();
    ASSERT_TRUE(t);
    tmp_.emplace(std::move(*t));
    // Neither of these two levels exists yet, so a build has to create them itself.
    dir_ = tmp_->path() + "/gen/cold.v2.file";
  }
  std::string Read(const std::string& name) {
    auto d = base::ReadFile(dir_ + "/" + name);
    EXPECT_TRUE(d) << name;
    return d ? *d : std::string();
  }
  // Drains a listing into pairs of path and size. Next reports an error, an entry or the end, and
  // the loop stops on the first and the last; the source is closed before the caller can close the
  // snapshot it reads from.
  std::vector<std::pair<std::string, uint64_t>> List(const Snapshot& s,
                                                     const std::string& d) {
    std::vector<std::pair<std::string, uint64_t>> out;
    auto src = s.ListDirSource({d, kKindDir}, {});
    EXPECT_TRUE(src);
    DirEntry e;
    while (true) {
      auto more = (*src)->Next(&e);
      EXPECT_TRUE(more) << more.error().Message();
      if (!more || !*more) break;
      out.emplace_back(e.entry.path, e.item.size);
    }
    EXPECT_FALSE((*src)->Close());
    return out;
  }
  base::Context ctx_;
  std::optional<base::TempDir> tmp_;
  std::string dir_;
};

// Pins the format of the files: a change to any writer that alters these bytes also alters what
// existing readers must accept.
TEST_F(SnapshotTest, FixtureFilesByteByByte) {
  MemSource src;
  Fixture(src);
  BuildReport report;
  ASSERT_FALSE(
      BuildSnapshotFromWalk(ctx_, dir_, src, "", WithSizes(), &report));
  // Six entries, three files and three directories; 18 is 3 + 10 + 5, as the 4096 of each
  // directory is not added.
  EXPECT_EQ(report.stats, (ManifestStats{6, 3, 3, 18}));
  EXPECT_TRUE(report.exclusions.empty());

  // Items in path order: b.txt, a, z, a/x.JPG, a/sub, a/sub/y.
  EXPECT_EQ(Read("name.bin"),
            *EncodeHeader("CV2NAM", 2, 6, 0) + std::string("\x00\x00"
                                                           "b.txt\x00"
                                                           "\x00\x01"
                                                           "a\x00"
                                                           "\x00\x02"
                                                           "z\x00"
                                                           "\x21\x03"
                                                           "x.JPG\x00"
                                                           "\x21\x04"
                                                           "sub\x00"
                                                           "\x31\x05"
                                                           "y\x00",
                                                           34));
  // A 24-byte header, then one record of 48 bytes for each item, so item i starts at 24 + 48 * i.
  const std::string items = Read("item.bin");
  ASSERT_EQ(items.size(), 24u + 6 * 48);
  EXPECT_EQ(DecodeHeader(items), (codec::Header{"CV2ITM", 2, 6, 48}));
  std::string want_a(48, '\0');
  // The offset of a's record in name.bin: 24 header bytes plus the 8 bytes of b.txt's record (two
  // leading bytes, five characters and a NUL). Children of a refer to it as this offset plus one,
  // 33 or 0x21; entries at the top level hold 0 there.
  PutU64(want_a.data(), 32);
  PutU64(want_a.data() + 8, 4096);
  PutU64(want_a.data() + 16, 2000);
  PutU32(want_a.data() + 24, 0x80000000u | 0755);
  want_a[28] = 1;
  EXPECT_EQ(items.substr(24 + 48, 48), want_a);
  // Stems lose their extension, so b.txt gives "b", while a name without one is kept whole. The
  // record size of 0 in the header goes with records of varying length.
  EXPECT_EQ(Read("sname.bin"), *EncodeHeader("CV2SNM", 2, 6, 0) +
                                   std::string("b\0a\0z\0x\0sub\0y\0", 14));
  // Each extension follows a two-byte length. The empty one takes id 0, then ids follow first
  // appearance: .txt is 1 and .jpg is 2, folded to lower case from "x.JPG".
  EXPECT_EQ(Read("ext.dict.bin"),
            *EncodeHeader("CV2EXT", 2, 3, 0) +
                std::string("\0\0\x04\0.txt\x04\0.jpg", 14));
  const std::string sitems = Read("sname.item.bin");
  ASSERT_EQ(sitems.size(), 24u + 6 * 16);
  // Record 3 is the stem of a/x.JPG: the item index comes first, the extension id 8 bytes in.
  EXPECT_EQ(GetU64(sitems.data() + 24 + 3 * 16), 3u);
  EXPECT_EQ(GetU32(sitems.data() + 24 + 3 * 16 + 8), 2u);  // .jpg
  EXPECT_EQ(DecodeHeader(Read("sname.block.bin")),
            (codec::Header{"CV2SBK", 2, 1, 80}));
  // Pairs of item index and total, in index order: a is item 1, z is 2 and a/sub is 4. The empty z
  // still gets a record, with 0.
  std::string sizes = *EncodeHeader("CV2DSZ", 2, 3, 16);
  for (auto [i, v] :
       std::vector<std::pair<uint64_t, uint64_t>>{{1, 15}, {2, 0}, {4, 5}}) {
    char r[16];
    PutU64(r, i);
    PutU64(r + 8, v);
    sizes.append(r, 16);
  }
  EXPECT_EQ(Read("space.dirsize.v2.bin"), sizes);
  // Six items yield a single sample, taken at the first item, b.txt.
  const std::string psm = Read("path.sample.bin");
  EXPECT_EQ(DecodeHeader(psm), (codec::Header{"CV2PSM", 2, 1, 24}));
  EXPECT_EQ(Read("path.sample.str.bin"),
            *EncodeHeader("CV2PSS", 2, 1, 0) + "1b.txt");

  auto m = ReadManifest(dir_);
  ASSERT_TRUE(m);
  EXPECT_TRUE(m->space_dir_size.present);
  EXPECT_FALSE(m->timeline.present);
  EXPECT_EQ(m->stats, report.stats);
  for (const auto& [name, fm] : m->files) {
    // The manifest's own size is not compared, just as OpenSnapshot leaves it out of its size
    // check.
    if (name == "manifest.json") continue;
    EXPECT_EQ(fm.size, Read(name).size()) << name;
  }
  EXPECT_EQ(Read("manifest.json").back(), '\n');

  // The compact extension ids are the index's own: no manifest lists them.
  EXPECT_FALSE(m->files.contains("sname.extid.bin"));
  // The expected ids are taken from the stem records read above and narrowed to 16 bits, so the
  // two files have to agree record by record.
  std::string ext_ids = *EncodeHeader("CV2SXI", 2, 6, 2);
  for (int r = 0; r < 6; ++r) {
    char id[2];
    PutU16(id, static_cast<uint16_t>(GetU32(sitems.data() + 24 + r * 16 + 8)));
    ext_ids.append(id, 2);
  }
  EXPECT_EQ(Read("sname.extid.bin"), ext_ids);
  // So are the compact path records: each item's name offset and kind.
  EXPECT_FALSE(m->files.contains("item.path.bin"));
  std::string item_paths = *EncodeHeader("CV2IPR", 2, 6, 4);
  for (int i = 0; i < 6; ++i) {
    const char* rec = items.data() + 24 + i * 48;
    char ref[4];
    // The kind sits in the low two bits and the name offset above them: for a, 32 << 2 | 1 is 129.
    PutU32(ref, static_cast<uint32_t>(GetU64(rec) << 2 | rec[28]));
    item_paths.append(ref, 4);
  }
  EXPECT_EQ(Read("item.path.bin"), item_paths);
  // And the directory records with the odd names' (x.JPG), and each item's
  // reference to its parent's record there, or to its own when not plain.
  EXPECT_FALSE(m->files.contains("dir.name.bin"));
  EXPECT_FALSE(m->files.contains("item.parent.bin"));
  // The first byte of a record is its parent's offset in this file plus one, or 0 at the top
  // level. Here a starts at 24, so x.JPG and sub carry 25 (0x19). The records start at 24, 28, 32
  // and 40.
  EXPECT_EQ(Read("dir.name.bin"),
            *EncodeHeader("CV2DNM", 2, 4, 0) + std::string("\x00\x01"
                                                           "a\x00"
                                                           "\x00\x02"
                                                           "z\x00"
                                                           "\x19\x03"
                                                           "x.JPG\x00"
                                                           "\x19\x04"
                                                           "sub\x00",
                                                           22));
  std::string parents = *EncodeHeader("CV2IPA", 2, 6, 4);
  // Above the low three bits stands a record offset in dir.name.bin plus one, with 0 for the root.
  // Bit 4 marks a reference to the parent: a/sub holds 25 for a at 24, and a/sub/y holds 41 for
  // sub at 40. Without that bit the reference is to the item's own record, as for x.JPG at 32,
  // which gives 33.
  for (uint32_t v : {0u << 3 | 4 | kKindFile, 0u << 3 | 4 | kKindDir,
                     0u << 3 | 4 | kKindDir, 33u << 3 | kKindFile,
                     25u << 3 | 4 | kKindDir, 41u << 3 | 4 | kKindFile}) {
    char ref[4];
    PutU32(ref, v);
    parents.append(ref, 4);
  }
  EXPECT_EQ(Read("item.parent.bin"), parents);
  // And the deflated stem text: one stream for the one block, its index.
  EXPECT_FALSE(m->files.contains("sname.z.bin"));
  const std::string z = Read("sname.z.bin");
  EXPECT_EQ(DecodeHeader(z), (codec::Header{"CV2SNZ", 2, 1, 0}));
  ASSERT_GT(z.size(), 24u + 16 + 8);
  // The last 8 bytes say where the index starts. With one block the index is a single 16-byte
  // entry, so it lies 24 bytes before the end of the file.
  const uint64_t index = GetU64(z.data() + z.size() - 8);
  ASSERT_EQ(index, z.size() - 16 - 8);
  EXPECT_EQ(GetU64(z.data() + index), 0u);       // the block's text start
  EXPECT_EQ(GetU64(z.data() + index + 8), 24u);  // its stream
  // Exactly as long as the stem text. uncompress fails when the output does not fit and sets `n`
  // to the length it wrote, so neither a longer nor a shorter text can pass.
  std::string inflated(14, 'x');
  uLongf n = inflated.size();
  ASSERT_EQ(
      uncompress(reinterpret_cast<Bytef*>(inflated.data()), &n,
                 reinterpret_cast<const Bytef*>(z.data() + 24), index - 24),
      Z_OK);
  EXPECT_EQ(inflated.substr(0, n), std::string("b\0a\0z\0x\0sub\0y\0", 14));

  // Private files and directory; no run directory left.
  EXPECT_EQ(ListNames(dir_),
            (std::vector<std::string>{
                "dir.name.bin", "ext.dict.bin", "item.bin", "item.parent.bin",
                "item.path.bin", "manifest.json", "name.bin", "path.sample.bin",
                "path.sample.str.bin", "sname.bin", "sname.block.bin",
                "sname.extid.bin", "sname.item.bin", "sname.z.bin",
                "space.dirsize.v2.bin"}));
  struct stat st;
  ASSERT_EQ(::stat(dir_.c_str(), &st), 0);
  // The mask drops the file type bits that st_mode also carries.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  for (const std::string& n : ListNames(dir_)) {
    ASSERT_EQ(::stat((dir_ + "/" + n).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u) << n;
  }
}

TEST_F(SnapshotTest, OpenAndListWithSizes) {
  MemSource src;
  Fixture(src);
  ASSERT_FALSE(BuildSnapshotFromWalk(ctx_, dir_, src, "", WithSizes()));
  auto s = OpenSnapshot(dir_);
  ASSERT_TRUE(s) << s.error().Message();
  EXPECT_TRUE((*s)->SpaceDirSizePresent());
  EXPECT_EQ((*s)->Stats().entry_count, 6u);
  // Accelerators that were not asked for are absent, not damaged, and so leave no diagnostic.
  EXPECT_TRUE((*s)->AcceleratorDiagnostics().empty());
  using L = std::vector<std::pair<std::string, uint64_t>>;
  // Directories show their totals, 15 and 0, in place of their own 4096; files keep their item
  // sizes.
  EXPECT_EQ(List(**s, ""), (L{{"b.txt", 3}, {"a", 15}, {"z", 0}}));
  EXPECT_EQ(List(**s, "a"), (L{{"a/x.JPG", 10}, {"a/sub", 5}}));
  EXPECT_EQ(List(**s, "z"), L{});
  EXPECT_EQ((*s)->sname().ReadRecord(3)->extension, ".jpg");
  ASSERT_FALSE((*s)->Close());
  // The first Close sets a flag, and a later one returns before it touches the readers.
  EXPECT_FALSE((*s)->Close());
}

// One snapshot serves four threads with no lock around it. The workers count mismatches in an
// atomic, and the main thread checks the count after joining them.
TEST_F(SnapshotTest, SharedByThreads) {
  MemSource src;
  Fixture(src);
  ASSERT_FALSE(BuildSnapshotFromWalk(ctx_, dir_, src, "", WithSizes()));
  auto s = OpenSnapshot(dir_);
  ASSERT_TRUE(s);
  std::vector<std::thread> threads;
  std::atomic<int> bad{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 50; ++i) {
        auto p = (*s)->primary().ReadPath(5);
        // Items 5 and 3 are a/sub/y and a/x.JPG in the fixture's walk order. Find returns the
        // index together with whether the entry was found.
        if (!p || p->path != "a/sub/y") ++bad;
        auto f = (*s)->primary().Find("a/x.JPG", kKindFile);
        if (!f || !f->second || f->first != 3) ++bad;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(bad.load(), 0);
}

TEST_F(SnapshotTest, WithoutDirSizesListsItemSizes) {
  MemSource src;
  Fixture(src);
  SnapshotBuildOptions o;
  // Asks for postings only if a sample finds them worthwhile, so the accelerator step runs
  // whichever way it decides.
  o.accelerators = SearchBuildOptions{false, false, true};
  ASSERT_FALSE(BuildSnapshotFromWalk(ctx_, dir_, src, "", o));
  // Without this check, the loop below would pass on a directory that holds nothing.
  EXPECT_FALSE(ListNames(dir_).empty());
  for (const auto& n : ListNames(dir_)) EXPECT_NE(n, "space.dirsize.v2.bin");
  auto s = OpenSnapshot(dir_);
  ASSERT_TRUE(s);
  EXPECT_FALSE((*s)->SpaceDirSizePresent());
  // With no size reader, ListDirSource hands back the primary source unwrapped, so a shows its own
  // 4096 instead of 15.
  EXPECT_EQ(List(**s, "")[1], (std::pair<std::string, uint64_t>{"a", 4096}));
}

TEST_F(SnapshotTest, EmptySource) {
  MemSource src;
  ASSERT_FALSE(BuildSnapshotFromWalk(ctx_, dir_, src, "", WithSizes()));
  // Even with no entries the dictionary holds the empty extension, written as a two-byte length of
  // 0; the size and sample files are bare headers.
  EXPECT_EQ(Read("ext.dict.bin"),
            *EncodeHeader("CV2EXT", 2, 1, 0) + std::string(2, '\0'));
  EXPECT_EQ(Read("space.dirsize.v2.bin"), *EncodeHeader("CV2DSZ", 2, 0, 16));
  EXPECT_EQ(Read("path.sample.bin"), *EncodeHeader("CV2PSM", 2, 0, 24));
  auto s = OpenSnapshot(dir_);
  ASSERT_TRUE(s) << s.error().Message();
  EXPECT_EQ((*s)->Stats(), ManifestStats{});
  EXPECT_TRUE(List(**s, "").empty());
}

TEST_F(SnapshotTest, NamesHoldingByteOneAreLeftOut) {
  // By key, "a\x01b/f" sorts before "a/f" although the walk gives "a/f"
  // first: such names (and their subtrees) cannot be indexed.
  MemSource src;
  src.Dir("a");
  // The literal is split because a hex escape takes in every hex digit after it: "\x01b" in one
  // piece would be the single byte 0x1b.
  src.Dir(
      "a\x01"
      "b");
  src.File("a/f", 1);
  src.File(
      "a\x01"
      "b/f",
      2);
  src.File(
      "a\x01"
      "b/g",
      2);
  src.File("c\x01", 4);
  BuildReport report;
  ASSERT_FALSE(
      BuildSnapshotFromWalk(ctx_, dir_, src, "", WithSizes(), &report));
  // Counted are c\x01, a\x01b and the two files below the latter. Listed are just the first two,
  // since an entry whose parent path already holds the byte is counted but not listed.
  EXPECT_EQ(report.excluded_entries, 4u);
  ASSERT_EQ(report.exclusions.size(), 2u);
  // The file comes first because files precede subdirectories in the walk.
  EXPECT_EQ(report.exclusions[0].path, "c\x01");
  EXPECT_EQ(report.exclusions[1].path,
            "a\x01"
            "b");
  EXPECT_EQ(report.exclusions[1].reason, kExclusionKeyOrder);
  // What remains is a and a/f, with the one byte of a/f as the total.
  EXPECT_EQ(report.stats, (ManifestStats{2, 1, 1, 1}));
  auto s = OpenSnapshot(dir_);
  ASSERT_TRUE(s);
  using L = std::vector<std::pair<std::string, uint64_t>>;
  EXPECT_EQ(List(**s, ""), (L{{"a", 1}}));
}

TEST_F(SnapshotTest, FailedBuildsPublishNothing) {
  struct Case {
    std::string name;
    std::function<void(OrderedMemSource&)> fill;
    std::string err;
  } cases[] = {
      {"out of order",
       [](OrderedMemSource& s) {
         s.Dir("d");
         s.File("d/b", 1);
         s.File("d/a", 1);
       },
       "coldv2file: primary path \"d/a\" is not after previous entry"},
      {"missing parent",
       [](OrderedMemSource& s) {
         s.Dir("d");
         s.Raw("d", "d/c/x");
       },
       "coldv2file: parent directory \"d/c\" is not present"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A failed build removes the names that were not there when it began. Files left from an
    // earlier case would count as already present and would stay, so each case starts without the
    // directory.
    ASSERT_FALSE(base::RemoveAll(dir_));
    OrderedMemSource src;
    c.fill(src);
    base::Error err = BuildSnapshotFromWalk(ctx_, dir_, src, "", WithSizes());
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Message(), c.err);
    // Nothing of the failed build stays: no index file, no run directory.
    EXPECT_EQ(ListNames(dir_), std::vector<std::string>{});
    // With no manifest in the directory there is nothing to open.
    EXPECT_FALSE(OpenSnapshot(dir_));
  }
}

// The item and stem records are written on two threads, the stem writer
// behind the primary writer; a failure still reports the one an entry by
// entry build meets first (for one entry, its item record before its stem
// record), and every stem record before a failed item is still written.
TEST_F(SnapshotTest, WriterFailureFirstInWalkOrder) {
  // No item reaches this index, so that side does not fail; as the largest value it also makes the
  // comparison below treat the other side as the earlier failure.
  constexpr uint64_t kNone = ~uint64_t{0};
  struct Case {
    std::string name;
    uint64_t item_fails, stem_fails;
    std::string err;
  } cases[] = {
      {"item alone", 1500, kNone, "item 1500"},
      {"stem alone", kNone, 2500, "stem 2500"},
      {"item before stem", 100, 2500, "item 100"},
      // The primary writer may well reach the item first.
      {"stem before item", 2400, 100, "stem 100"},
      {"stem before item in one batch", 1500, 1400, "stem 1400"},
      {"same entry", 1500, 1500, "item 1500"},
      {"item first of a batch", 1024, 1023, "stem 1023"},
  };
  OrderedMemSource src;
  // At 1024 events a batch, the files fill two batches and part of a third, which is pushed when
  // the walk ends. Items 1023 and 1024 thus fall on either side of a batch border. Starting at
  // 100000 keeps every number six digits long, so insertion order is also path order, which the
  // unsorted source needs.
  for (int i = 0; i < 3000; ++i) {
    std::string name = std::to_string(100000 + i);
    src.File("f" + name, 1);
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(base::RemoveAll(dir_));
    // Filled on the stem writer's thread and read here without a lock, which works because
    // WriteWalkFiles joins both writers before it returns.
    std::vector<uint64_t> stems;
    Manifest features;
    // Called directly, without the wrapper that removes created files, so partial files can stay
    // behind until the next case clears the directory.
    base::Error err = WriteWalkFiles(
        ctx_, dir_, src, "", WithSizes(), nullptr, &features,
        [&](uint64_t item, std::string_view, std::string_view) -> base::Error {
          if (item == c.stem_fails) {
            return base::NewError("stem " + std::to_string(item));
          }
          stems.push_back(item);
          return {};
        },
        nullptr,
        [&](uint64_t item, Kind, uint64_t, uint64_t) -> base::Error {
          if (item == c.item_fails) {
            return base::NewError("item " + std::to_string(item));
          }
          return {};
        });
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Message(), c.err);
    // When an item fails, its batch is cut just before it and still handed to the stem writer. For
    // item 1500 that leaves 476 events of the second batch, so stems 0 to 1499 are expected.
    if (c.item_fails < c.stem_fails) {
      // Every stem record before the failed item, in item order.
      ASSERT_EQ(stems.size(), c.item_fails);
      for (uint64_t i = 0; i < stems.size(); ++i) ASSERT_EQ(stems[i], i);
    }
  }
}

TEST_F(SnapshotTest, CancelledHalfWay) {
  MemSource src;
  Fixture(src);
  base::CancelScope scope(ctx_);
  // The root has been listed by then, so the cancellation arrives with the walk under way.
  src.on_list = [&](std::string_view d) {
    if (d == "a") scope.Cancel();
  };
  // What was in the directory before the build is not the build's to remove.
  ASSERT_FALSE(base::MkdirAll(dir_, 0700));
  // The name is not one a build writes, so the clean-up after the failure does not touch it.
  ASSERT_FALSE(base::WriteFile(dir_ + "/keep.txt", "x"));
  base::Error err =
      BuildSnapshotFromWalk(scope.ctx(), dir_, src, "", WithSizes());
  ASSERT_TRUE(err);
  EXPECT_EQ(err, scope.ctx().Err());
  EXPECT_EQ(ListNames(dir_), std::vector<std::string>{"keep.txt"});
  EXPECT_TRUE(base::IsNotExist(OpenSnapshot(dir_).error()));
}

// Damage that keeps a file's length passes the size check, so a reader has to notice the bad
// header. A changed length is caught earlier, against the manifest: name.bin is recorded with 58
// bytes, a 24-byte header and 34 bytes of records.
TEST_F(SnapshotTest, OpenRefusesDamage) {
  // With `remanifest`, the manifest is rebuilt after the damage (its sizes
  // match), so the file's own reader must find it.
  struct Case {
    std::string file;
    std::function<void(std::string&)> damage;
    bool remanifest;
    std::string err;  // "$" stands for the index directory
  } cases[] = {
      {"item.bin", [](std::string& d) { d[0] = 'X'; }, false,
       "coldv2file: invalid magic \"XV2ITM\", want \"CV2ITM\""},
      {"sname.bin", [](std::string& d) { d[8] = 3; }, false,
       "coldv2file: unsupported version 3"},
      {"space.dirsize.v2.bin", [](std::string& d) { d[20] = 8; }, false,
       "coldv2file: invalid record size 8, want 16"},
      {"manifest.json",
       [](std::string& d) {
         // The replacement is as long as the original and the text stays valid, so validation of
         // the format name is what refuses it.
         d.replace(d.find("cold-v2-file"), 12, "cold-v3-file");
       },
       false, "coldv2file: invalid format \"cold-v3-file\""},
      // Truncated or grown files disagree with the manifest.
      {"name.bin", [](std::string& d) { d.resize(10); }, false,
       "coldv2file: index corrupt: \"name.bin\" is 10 bytes, manifest "
       "records 58"},
      {"sname.block.bin", [](std::string& d) { d.push_back('\0'); }, false,
       "coldv2file: index corrupt: \"sname.block.bin\" is 105 bytes, "
       "manifest records 104"},
      // Short files the manifest agrees with: the read error names the file.
      {"name.bin", [](std::string& d) { d.resize(10); }, true,
       "read $/name.bin: EOF"},
      {"ext.dict.bin", [](std::string& d) { d.resize(d.size() - 1); }, true,
       "read $/ext.dict.bin: EOF"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    ASSERT_FALSE(base::RemoveAll(dir_));
    MemSource src;
    Fixture(src);
    ASSERT_FALSE(BuildSnapshotFromWalk(ctx_, dir_, src, "", WithSizes()));
    std::string data = Read(c.file);
    c.damage(data);
    ASSERT_FALSE(base::WriteFile(dir_ + "/" + c.file, data));
    if (c.remanifest) {
      // The new manifest records the damaged length, 10 for name.bin, so the size check agrees and
      // the failure moves to the reader that runs out of bytes.
      auto m = BuildManifestFromDir(dir_, ManifestOptionsFromExisting(dir_));
      ASSERT_TRUE(m);
      ASSERT_FALSE(WriteManifest(dir_, *m));
    }
    auto s = OpenSnapshot(dir_);
    ASSERT_FALSE(s);
    std::string want = c.err;
    // The directory is a temporary one known only at run time; the mark stands at position 5,
    // right after "read ".
    if (want.starts_with("read $")) want.replace(5, 1, dir_);
    EXPECT_EQ(s.error().Message(), want);
    // Damage is told apart by category (and, past the reads, by sentinel),
    // never by text.
    EXPECT_EQ(base::CategoryOf(s.error()), base::Category::kCorrupt);
    EXPECT_EQ(base::Is(s.error(), kErrIndexCorrupt), !c.remanifest);
  }
  // A data file gone from the directory.
  ASSERT_FALSE(base::RemoveAll(dir_ + "/sname.item.bin"));
  auto gone = OpenSnapshot(dir_);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().Message(),
            "coldv2file: index corrupt: stat " + dir_ +
                "/sname.item.bin: no such file or directory");
  EXPECT_TRUE(base::Is(gone.error(), kErrIndexCorrupt));
  ASSERT_FALSE(base::RemoveAll(dir_ + "/manifest.json"));
  // An absent manifest means that there is no index, which callers can tell apart from a corrupt
  // one.
  EXPECT_TRUE(base::IsNotExist(OpenSnapshot(dir_).error()));
}

// A file cut short while the index is open: the query's error names it.
TEST_F(SnapshotTest, ReadErrorsNameTheirFile) {
  MemSource src;
  Fixture(src);
  ASSERT_FALSE(BuildSnapshotFromWalk(ctx_, dir_, src, "", WithSizes()));
  auto s = OpenSnapshot(dir_);
  ASSERT_TRUE(s) << s.error().Message();
  // Leaves the header and 6 bytes of item 0. Item 2 would start at 24 + 2 * 48 = 120, past the new
  // end, and the size check made at opening is long over.
  ASSERT_EQ(::truncate((dir_ + "/item.bin").c_str(), 30), 0);
  auto item = (*s)->primary().ReadItem(2);
  ASSERT_FALSE(item);
  EXPECT_EQ(item.error().Message(), "read " + dir_ + "/item.bin: EOF");
  EXPECT_TRUE(base::Is(item.error(), base::kEOF));
  EXPECT_FALSE((*s)->Close());
}

TEST_F(SnapshotTest, RealTreeWithBlankNames) {
  const std::string root = tmp_->path() + "/lib";
  // The trailing blank makes "docs " a directory of its own beside "docs"; trimming a name
  // anywhere on the way would merge the two or lose a file.
  ASSERT_FALSE(base::MkdirAll(root + "/docs /sub"));
  ASSERT_FALSE(base::WriteFile(root + "/docs /sub/ a.txt", "12345"));
  ASSERT_FALSE(base::WriteFile(root + "/docs /b ", "123"));
  ASSERT_FALSE(base::MkdirAll(root + "/docs"));
  ASSERT_FALSE(base::WriteFile(root + "/docs/keep", "1"));
  auto fs = walker::FsSource::Open(root);
  ASSERT_TRUE(fs);
  base::Error err = BuildSnapshotFromWalk(ctx_, dir_, **fs, "", WithSizes());
  ASSERT_FALSE(err) << err.Message();
  auto s = OpenSnapshot(dir_);
  ASSERT_TRUE(s);
  using L = std::vector<std::pair<std::string, uint64_t>>;
  // The total of 8 for "docs " is 5 from the file in sub plus 3 from "b ", with none of the 1 byte
  // below "docs".
  EXPECT_EQ(List(**s, ""), (L{{"docs", 1}, {"docs ", 8}}));
  EXPECT_EQ(List(**s, "docs "), (L{{"docs /b ", 3}, {"docs /sub", 5}}));
  EXPECT_EQ(List(**s, "docs /sub"), (L{{"docs /sub/ a.txt", 5}}));
  auto f = (*s)->primary().Find("docs /sub/ a.txt", kKindFile);
  ASSERT_TRUE(f);
  EXPECT_TRUE(f->second);
  // The leading blank survives in the stem too; just the extension is cut off.
  EXPECT_EQ((*s)->sname().ReadRecord(f->first)->stem, " a");
}

TEST(NormalizationStampTest, Value) {
  // Spells the rule string out again, so changing it in the library alone fails here: a new stamp
  // no longer matches accelerators built under the old rules.
  EXPECT_EQ(NormalizationStamp(), base::Crc32("lower:utf8:compound-v1:15.0.0"));
}

}  // namespace
}  // namespace zodoriduvi::coldv2file
