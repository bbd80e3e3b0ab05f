#include "zodoriduvi/coldv2file/namefilter.h"

#include <fmt/format.h>
#include <sys/stat.h>
#include <sys/time.h>

#include "base/crypto.h"
#include "base/encoding.h"
#include "base/files.h"
#include "zodoriduvi/coldv2file/postings.h"
#include "zodoriduvi/coldv2file/searchfixture_test.h"

namespace zodoriduvi::coldv2file {
namespace {

using testing::BuildFlags;
using testing::BuildTree;
using testing::OpenTree;
using testing::Reference;
using testing::Search;
using testing::TreeSource;

class AcceleratorTest : public testing::TempDirTest {
 public:
  std::string Read(const std::string& name) {
    auto d = base::ReadFile(dir_ + "/" + name);
    EXPECT_TRUE(d) << name;
    return d ? *d : std::string();
  }
  void Write(const std::string& name, const std::string& data) {
    ASSERT_FALSE(base::WriteFile(dir_ + "/" + name, data, 0600));
  }
  // Touches a file's modification time, content unchanged.
  void Touch(const std::string& name) {
    struct timeval tv[2] = {{1000000, 0}, {1000000, 0}};
    ASSERT_EQ(::utimes((dir_ + "/" + name).c_str(), tv), 0);
  }
};

TEST(GramBitsTest, ThreeBitsPerTrigram) {
  std::vector<uint32_t> bits;
  EXPECT_TRUE(GramBits("abcd", [&](uint32_t b) {
    bits.push_back(b);
    return true;
  }));
  ASSERT_EQ(bits.size(), 6u);
  for (uint32_t b : bits) EXPECT_LT(b, 2048u);
  // The first trigram's bits by the hash itself.
  const uint32_t gram = ('a' << 16) | ('b' << 8) | 'c';
  for (uint32_t j = 0; j < 3; ++j) {
    uint32_t h = ((j + 1) * 0x9E3779B9u) ^ gram;
    h *= 0x85EBCA6Bu;
    EXPECT_EQ(bits[j], (h ^ (h >> 16)) & 0x7FF);
  }
  int calls = 0;
  EXPECT_FALSE(GramBits("abcd", [&](uint32_t) { return ++calls < 2; }));
  EXPECT_EQ(calls, 2);
  EXPECT_TRUE(GramBits("ab", [](uint32_t) { return false; }));
}

TEST_F(AcceleratorTest, FileLayouts) {
  TreeSource tree;
  // 65 items: two filter groups and two posting groups; "same.txt" thrice.
  for (int i = 0; i < 62; ++i) tree.File(fmt::format("f{:02d}.dat", i));
  tree.File("x/same.txt");  // with x/: 65 items
  tree.File("y.TXT");
  BuildTree(dir_, tree);
  auto s = OpenTree(dir_);
  ASSERT_TRUE(s);
  ASSERT_EQ(s->sname().RecordCount(), 65u);
  const Manifest& m = s->manifest();
  ASSERT_TRUE(m.name_filter.present);
  ASSERT_TRUE(m.name_postings.present);
  auto digest = NameBaseDigest(dir_);
  ASSERT_TRUE(digest);
  EXPECT_EQ(m.name_filter.base_digest, *digest);
  EXPECT_EQ(m.name_postings.base_digest, *digest);
  EXPECT_EQ(m.name_filter.base_files.size(), 3u);

  // The digest by hand: name, u64 size, content of each base file.
  std::string fed;
  for (const char* f : {"sname.bin", "sname.item.bin", "ext.dict.bin"}) {
    const std::string data = Read(f);
    char n[8];
    PutU64(n, data.size());
    fed += f + std::string(n, 8) + data;
  }
  const auto sha = base::Sha256(fed);
  EXPECT_EQ(*digest, base::HexEncode(std::span<const uint8_t>(sha)));
  EXPECT_EQ(NormalizationStamp(), 0x8CC6FD66u);

  const std::string filter = Read("sname.filter.bin");
  ASSERT_EQ(filter.size(), 64u + 2 * 292u);
  EXPECT_EQ(filter.substr(0, 8), "NFILT001");
  EXPECT_EQ(GetU64(filter.data() + 8), 65u);
  EXPECT_EQ(GetU64(filter.data() + 16), 64u);
  EXPECT_EQ(base::HexEncode(filter.substr(24, 32)), *digest);
  EXPECT_EQ(GetU32(filter.data() + 56), 0x8CC6FD66u);
  EXPECT_EQ(GetU32(filter.data() + 60),
            base::Crc32(std::string_view(filter).substr(0, 60)));
  for (uint64_t g = 0; g < 2; ++g) {
    const std::string_view group =
        std::string_view(filter).substr(64 + 292 * g, 292);
    EXPECT_EQ(GetU32(group.data() + 288),
              FilterChecksum(group.substr(0, 288), g));
  }
  // The second group covers record 64 alone, the last in path order:
  // "same.txt" has an 's' and no 'f'.
  const char* g1 = filter.data() + 64 + 292;
  EXPECT_NE(g1['s' >> 3] & (1 << ('s' & 7)), 0);
  EXPECT_EQ(g1['f' >> 3] & (1 << ('f' & 7)), 0);

  const std::string post = Read("sname.postings.bin");
  ASSERT_EQ(post.size(), 64u + 2 * 516u);
  EXPECT_EQ(post.substr(0, 8), "NPOST001");
  EXPECT_EQ(GetU64(post.data() + 16), 0u);
  // The last group holds one item index and 63 zero slots.
  const char* p1 = post.data() + 64 + 516;
  for (int slot = 1; slot < 64; ++slot) EXPECT_EQ(GetU64(p1 + 8 * slot), 0u);
  EXPECT_EQ(GetU32(p1 + 512), FilterChecksum(std::string_view(p1, 512), 1));

  const std::string dict = Read("sname.names.bin");
  EXPECT_EQ(dict.substr(0, 8), "NDICT001");
  const uint64_t names = GetU64(dict.data() + 16);
  EXPECT_EQ(names, 65u);  // every name differs here
  // The first entry: the smallest key. Stems "f00".."f61" sort first.
  EXPECT_EQ(GetU32(dict.data() + 64), 3u);      // "f00"
  EXPECT_EQ(GetU32(dict.data() + 64 + 4), 4u);  // ".dat"
  EXPECT_EQ(GetU64(dict.data() + 64 + 8), 0u);
  EXPECT_EQ(GetU64(dict.data() + 64 + 16), 1u);
  EXPECT_EQ(dict.substr(64 + 24, 7), "f00.dat");
}

TEST_F(AcceleratorTest, EmptyIndex) {
  TreeSource tree;
  BuildTree(dir_, tree);
  EXPECT_EQ(Read("sname.filter.bin").size(), 64u);
  EXPECT_EQ(Read("sname.names.bin").size(), 64u);
  EXPECT_EQ(Read("sname.postings.bin").size(), 64u);
  auto s = OpenTree(dir_);
  ASSERT_TRUE(s);
  EXPECT_TRUE(s->AcceleratorDiagnostics().empty());
  SNameQuery q;
  q.contains = "abc";
  q.plan = "postings";
  EXPECT_TRUE(Search(*s, q).empty());
}

TEST_F(AcceleratorTest, PostingsShareNamesAcrossCase) {
  TreeSource tree;
  tree.File("a/a.txt");
  tree.File("b/a.TXT");
  tree.File("c/a.txt.bak");
  BuildTree(dir_, tree);
  const std::string dict = Read("sname.names.bin");
  // a/, b/, c/, a.txt twice, a.txt.bak: names "a"(dir) "a\0.txt"
  // "a.txt\0.bak" "b" "c".
  EXPECT_EQ(GetU64(dict.data() + 16), 5u);
  auto s = OpenTree(dir_);
  SNameQuery q;
  q.contains = "a.txt";
  q.plan = "postings";
  SearchMetrics m;
  q.metrics = &m;
  EXPECT_EQ(Search(*s, q),
            (std::vector<std::string>{"a/a.txt", "b/a.TXT", "c/a.txt.bak"}));
  EXPECT_EQ(m.plan, "postings");
}

TEST_F(AcceleratorTest, PostingsAutoSamplesNames) {
  struct Case {
    bool repeated;
    bool want;
  };
  for (auto [repeated, want] : {Case{false, false}, Case{true, true}}) {
    TreeSource tree;
    for (int i = 0; i < 300; ++i) {
      tree.File(repeated ? fmt::format("d{:03d}/index.html", i)
                         : fmt::format("file{:03d}", i));
    }
    const std::string dir = dir_ + (repeated ? "r" : "u");
    base::Context ctx;
    SnapshotBuildOptions opts;
    ASSERT_FALSE(BuildSnapshotFromWalk(ctx, dir, tree, "", opts));
    auto useful = NamePostingsUseful(ctx, dir);
    ASSERT_TRUE(useful);
    EXPECT_EQ(*useful, want);
    SearchBuildOptions acc;
    acc.postings = acc.postings_auto = true;
    ASSERT_FALSE(BuildRequestedNameAccelerators(ctx, dir, acc));
    auto m = ReadManifest(dir);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->name_postings.present, want);
    EXPECT_FALSE(m->name_filter.present);
  }
}

TEST_F(AcceleratorTest, CompactsManyRuns) {
  // More than 32 runs of 4096 records force a merge pass.
  TreeSource tree;
  for (int i = 0; i < 33 * 4096 + 10; ++i) {
    tree.File(fmt::format("d{:03d}/n{:03d}", i / 1000, i % 1000));
  }
  BuildTree(dir_, tree, {.filter = false, .timeline = false, .cleanup = false});
  auto s = OpenTree(dir_);
  ASSERT_TRUE(s);
  EXPECT_TRUE(s->AcceleratorDiagnostics().empty());
  SNameQuery q;
  q.contains = "n999";
  q.plan = "postings";
  EXPECT_EQ(Search(*s, q).size(), 135u);
}

// A damaged or stale accelerator is left out with a diagnostic, and every
// search still returns every match.
TEST_F(AcceleratorTest, DamagedAcceleratorsAreLeftOut) {
  struct Case {
    const char* name;
    std::function<void(AcceleratorTest&)> damage;
    const char* diagnostic;  // nullptr: none, the damage shows in the search
    // What the filter's open says it is: an accelerator that cannot serve
    // (unavailable), damaged bytes (corrupt), a missing file (not found).
    base::Category category = base::Category::kNone;
  };
  const Case cases[] = {
      {"filter group checksum",
       [](AcceleratorTest& t) {
         std::string f = t.Read("sname.filter.bin");
         f[64 + 3] ^= 0x10;
         t.Write("sname.filter.bin", f);
       },
       nullptr},
      {"filter header checksum",
       [](AcceleratorTest& t) {
         std::string f = t.Read("sname.filter.bin");
         f[60] ^= 1;
         t.Write("sname.filter.bin", f);
       },
       "coldv2file: incompatible name accelerator",
       base::Category::kUnavailable},
      {"wrong base digest",
       [](AcceleratorTest& t) {
         auto m = ReadManifest(t.dir_);
         m->name_filter.base_digest = std::string(64, '0');
         m->name_postings.base_digest = std::string(64, '0');
         ASSERT_FALSE(WriteManifest(t.dir_, *m));
       },
       "coldv2file: incompatible name accelerator",
       base::Category::kUnavailable},
      {"stale stamp",
       [](AcceleratorTest& t) {
         std::string f = t.Read("sname.filter.bin");
         PutU32(f.data() + 56, 0x12345678);
         PutU32(f.data() + 60, base::Crc32(std::string_view(f).substr(0, 60)));
         t.Write("sname.filter.bin", f);
       },
       "coldv2file: accelerator normalization mismatch",
       base::Category::kUnavailable},
      {"touched base file", [](AcceleratorTest& t) { t.Touch("sname.bin"); },
       "coldv2file: accelerator base changed: sname.bin",
       base::Category::kUnavailable},
      {"short filter",
       [](AcceleratorTest& t) {
         std::string f = t.Read("sname.filter.bin");
         f.resize(f.size() - 1);
         t.Write("sname.filter.bin", f);
       },
       "coldv2file: invalid name filter length", base::Category::kCorrupt},
      {"missing filter",
       [](AcceleratorTest& t) {
         ASSERT_EQ(::unlink((t.dir_ + "/sname.filter.bin").c_str()), 0);
       },
       "open", base::Category::kNotFound},
      {"dictionary checksum",
       [](AcceleratorTest& t) {
         std::string d = t.Read("sname.names.bin");
         d[64 + 24] ^= 1;
         t.Write("sname.names.bin", d);
       },
       nullptr},
  };
  TreeSource tree;
  for (int i = 0; i < 300; ++i) {
    tree.File(fmt::format("d{:02d}/report-{}.txt", i % 40, i % 9));
  }
  SNameQuery q;
  q.contains = "report-3";
  const auto want = Reference(tree, q);
  ASSERT_FALSE(want.empty());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(base::RemoveAll(dir_));
    BuildTree(dir_, tree);
    c.damage(*this);
    auto s = OpenTree(dir_);
    ASSERT_TRUE(s);
    const auto diags = s->AcceleratorDiagnostics();
    if (c.diagnostic == nullptr) {
      EXPECT_TRUE(diags.empty());
    } else {
      ASSERT_FALSE(diags.empty());
      EXPECT_NE(diags[0].find(c.diagnostic), std::string::npos) << diags[0];
      auto m = ReadManifest(dir_);
      ASSERT_TRUE(m);
      auto filter = NameFilterReader::Open(dir_, m->name_filter,
                                           s->sname().RecordCount());
      ASSERT_FALSE(filter);
      EXPECT_EQ(base::CategoryOf(filter.error()), c.category)
          << filter.error().Message();
    }
    for (const char* plan : {"", "filter", "bitmap", "bloom", "postings"}) {
      SNameQuery p = q;
      p.plan = plan;
      SearchMetrics m;
      p.metrics = &m;
      EXPECT_EQ(Search(*s, p), want) << plan;
      if (std::string(c.name) == "filter group checksum" &&
          std::string(plan) == "filter") {
        EXPECT_EQ(m.reason, "filter checksum failed; conservative scan");
      }
      if (std::string(c.name) == "dictionary checksum" &&
          std::string(plan) == "postings") {
        EXPECT_EQ(m.reason,
                  "accelerator unavailable; ordered scan: coldv2file: "
                  "dictionary checksum mismatch");
      }
    }
  }
}

TEST_F(AcceleratorTest, PostingsFallBackBeyondTheStreamBudget) {
  TreeSource tree;
  for (int i = 0; i < 1030; ++i) tree.File(fmt::format("name{:04d}", i));
  BuildTree(dir_, tree);
  auto s = OpenTree(dir_);
  ASSERT_TRUE(s);
  SNameQuery q;
  q.contains = "name";
  q.plan = "postings";
  SearchMetrics m;
  q.metrics = &m;
  EXPECT_EQ(Search(*s, q).size(), 1030u);
  EXPECT_EQ(m.plan, "scan");
  EXPECT_EQ(m.reason,
            "accelerator unavailable; ordered scan: coldv2file: posting merge "
            "exceeds stream budget");
  {
    // The budget makes the postings unavailable to this query, nothing
    // worse.
    auto postings = NamePostingsReader::Open(
        dir_, ReadManifest(dir_)->name_postings, s->sname().RecordCount());
    ASSERT_TRUE(postings);
    SNameQuery all = q;
    all.metrics = nullptr;
    auto src = OpenPostingsSource(**postings, s->primary(),
                                  QueryPaths(s->primary()), nullptr, all, {});
    ASSERT_FALSE(src);
    EXPECT_EQ(base::CategoryOf(src.error()), base::Category::kUnavailable);
  }
  // Under the budget, or with a resume point past most names, postings run.
  q.contains = "name1";
  EXPECT_EQ(Search(*s, q).size(), 30u);
  EXPECT_EQ(m.plan, "postings");
  q.contains = "name";
  q.after_path = "name1020";
  EXPECT_EQ(Search(*s, q), Reference(tree, q));
  EXPECT_EQ(m.plan, "postings");
}

// The span {first position, count} of one name in the dictionary.
std::pair<uint64_t, uint64_t> PostingSpan(const std::string& dict,
                                          std::string_view stem,
                                          std::string_view ext) {
  for (size_t off = kAcceleratorHeaderSize; off + 24 <= dict.size();) {
    const uint32_t l1 = GetU32(dict.data() + off);
    const uint32_t l2 = GetU32(dict.data() + off + 4);
    const std::string_view name(dict.data() + off + 24, l1 + l2);
    if (name.substr(0, l1) == stem && name.substr(l1) == ext) {
      return {GetU64(dict.data() + off + 8), GetU64(dict.data() + off + 16)};
    }
    off += 24 + l1 + l2 + 4;
  }
  ADD_FAILURE() << "no name " << stem << ext;
  return {0, 0};
}

// A posting group that fails its checksum once the postings source has
// handed out results: the query goes on with the ordered scan after the
// last result, so it still returns every match once, in order, and the
// postings are left out of later queries with a diagnostic.
TEST_F(AcceleratorTest, DamagedPostingGroupMidQueryFinishesWithTheScan) {
  TreeSource tree;
  // 600 items named report.txt, one posting list over ten groups, beside
  // other matching names whose lists interleave with it in path order.
  for (int i = 0; i < 600; ++i) {
    const std::string d = fmt::format("g{}/d{:03d}", i / 200, i);
    tree.File(d + "/report.txt");
    tree.File(fmt::format("{}/report-{}.log", d, i % 3));
    tree.File(d + "/other.dat");
  }
  BuildTree(dir_, tree, {.filter = false, .timeline = false, .cleanup = false});
  const std::string pristine = Read(kNamePostingsFile);
  const auto [first, count] =
      PostingSpan(Read(kNameDictFile), "report", ".txt");
  ASSERT_EQ(count, 600u);
  // The group that starts at or after position first + k. Seeking to a
  // range start bisects the list and reads positions up to first + 300, so
  // k = 301 is first met after the source has opened.
  auto from = [&](uint64_t k) { return (first + k + 63) / 64; };
  struct Case {
    const char* name;
    uint64_t group;
    const char* dir;
    const char* after;
    int64_t limit;
    bool mid_query;  // else the damage is met while the source opens
  };
  const Case cases[] = {
      {"whole library", from(100), "", "", 0, true},
      {"first group read", first / 64, "", "", 0, false},
      {"directory scope", from(301), "g1", "", 0, true},
      {"cursor and a limit past the failure", from(301), "",
       "g0/d050/report.txt", 700, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string damaged = pristine;
    damaged[kAcceleratorHeaderSize + kPostingGroupSize * c.group + 512] ^= 1;
    Write(kNamePostingsFile, damaged);
    auto s = OpenTree(dir_);
    ASSERT_TRUE(s);
    ASSERT_TRUE(s->AcceleratorDiagnostics().empty());
    SNameQuery q;
    q.contains = "report";
    q.dir = c.dir;
    q.after_path = c.after;
    q.limit = c.limit;
    q.plan = "postings";
    SearchMetrics m;
    q.metrics = &m;
    const auto want = Reference(tree, q);
    ASSERT_GT(want.size(), 100u);
    const char* fallback = *c.dir || *c.after ? "range" : "scan";
    auto src = SearchSName(s.get(), q);
    ASSERT_TRUE(src);
    EXPECT_EQ(m.plan, c.mid_query ? "postings" : fallback);
    EXPECT_EQ(testing::Drain(**src), want);
    EXPECT_EQ(m.plan, fallback);
    EXPECT_EQ(m.reason,
              "accelerator unavailable; ordered scan: coldv2file: posting "
              "checksum mismatch");
    EXPECT_EQ(
        s->AcceleratorDiagnostics(),
        std::vector<std::string>{"coldv2file: posting checksum mismatch"});
    // Later queries leave the postings out.
    EXPECT_EQ(Search(*s, q), want);
    EXPECT_EQ(m.reason,
              "accelerator unavailable; ordered scan: postings index "
              "unavailable");
    EXPECT_EQ(s->AcceleratorDiagnostics().size(), 1u);
  }

  // Pages: the failure is met on a page that resumes after a cursor; no
  // result is lost or repeated across it.
  std::string damaged = pristine;
  damaged[kAcceleratorHeaderSize + kPostingGroupSize * from(301) + 512] ^= 1;
  Write(kNamePostingsFile, damaged);
  auto s = OpenTree(dir_);
  ASSERT_TRUE(s);
  SNameQuery q;
  q.contains = "report";
  q.plan = "postings";
  const auto want = Reference(tree, q);
  std::vector<std::string> got;
  std::vector<std::string> plans;
  std::string after;
  while (got.size() <= want.size()) {
    SNameQuery page = q;
    page.limit = 50;
    page.after_path = after;
    SearchMetrics m;
    page.metrics = &m;
    auto part = Search(*s, page);
    if (part.empty()) break;
    got.insert(got.end(), part.begin(), part.end());
    plans.push_back(m.plan);
    after = part.back();
  }
  EXPECT_EQ(got, want);
  EXPECT_EQ(plans.front(), "postings");
  EXPECT_EQ(plans.back(), "range");
  EXPECT_EQ(s->AcceleratorDiagnostics().size(), 1u);
}

TEST_F(AcceleratorTest, FilterSkipsGroupsWithoutTheToken) {
  TreeSource tree;
  for (int i = 0; i < 640; ++i) tree.File(fmt::format("plain{:03d}", i));
  tree.File("zzz-needle");
  BuildTree(dir_, tree);
  auto s = OpenTree(dir_);
  ASSERT_TRUE(s);
  struct Case {
    const char* plan;
    const char* token;
    bool skips;
  };
  // "q" occurs in no name: the bitmap excludes every group but the bloom
  // (no trigram) cannot; "needle" is excluded by both.
  for (auto [plan, token, skips] :
       {Case{"filter", "q", true}, Case{"bitmap", "q", true},
        Case{"bloom", "q", false}, Case{"bloom", "needle", true},
        Case{"scan", "needle", false}}) {
    SNameQuery q;
    q.contains = token;
    q.plan = plan;
    SearchMetrics m;
    q.metrics = &m;
    EXPECT_EQ(Search(*s, q), Reference(tree, q));
    EXPECT_EQ(m.records_scanned < 100, skips)
        << plan << " " << token << " scanned " << m.records_scanned;
  }
}

}  // namespace
}  // namespace zodoriduvi::coldv2file
