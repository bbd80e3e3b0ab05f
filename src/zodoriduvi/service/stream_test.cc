// The search stream against the paged search it replaces: for every index,
// request and page size, the stream's pages are the pages Search gives when
// each is asked for with the cursor of the one before.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/files.h"
#include "zodoriduvi/coldv2file/itemrange.h"
#include "zodoriduvi/multilib/testlib_test.h"
#include "zodoriduvi/service/service.h"

namespace zodoriduvi::service {
namespace {

using multilib::LibraryManifestEntry;
using multilib::testing::BuildLibrary;
using multilib::testing::TreeSource;

// Odd names (a line feed, quotes, bytes that are not UTF-8, blanks), a file
// and a directory that differ by a trailing name, nested directories.
void OddTree(TreeSource& t) {
  t.File("a.txt", 1, 10);
  t.File("line\nfeed a.txt", 2, 11);
  t.File("quote\"a'.txt", 3, 12);
  t.File("raw\xff\xfe a.bin", 4, 13);
  t.File(" lead a", 5, 14);
  t.File("trail a ", 6, 15);
  t.Dir("adir", 20);
  t.File("adir/a1.txt", 7, 16);
  t.File("adir/a2.log", 8, 17);
  t.Dir("adir/asub", 21);
  t.File("adir/asub/deep a.txt", 9, 18);
  t.File("adir.txt", 10, 19);
  t.Dir("b", 22);
  t.File("b/cold-a.txt", 11, 20);
  t.File("b/gone-a.txt", 12, 21);
  t.File("b/turns-dir-a", 13, 22);
  t.Dir("b/x", 23);
  t.File("b/x/under-a.txt", 14, 23);
  t.Dir("c", 24);
  t.File("c/zz-a.txt", 15, 24);
}

// 999 matches of "zz" under a/, one under b/ and one under c/: with pages
// of 1000, the directory a is one short of a page, the extension .dat a
// page exactly, the whole library one over.
void BigTree(TreeSource& t) {
  char name[32];
  for (int i = 0; i < 999; ++i) {
    snprintf(name, sizeof(name), "a/zz%04d.dat", i);
    t.File(name, static_cast<uint64_t>(i), 100);
  }
  t.File("b/zz-b.dat", 1, 100);
  t.File("c/zz-c.log", 1, 100);
}

// Hot changes over OddTree: new files, a changed file, deletions of a file
// and of a subtree, and a file that became a directory (so a cold file and
// a hot directory share a path).
const std::vector<hotmutation::Mutation>& OddMutations() {
  static const std::vector<hotmutation::Mutation> m = {
      {"upsert", "hot a.txt", false, 30, 40, 0644},
      {"upsert", "adir/a1.txt", false, 31, 41, 0644},
      {"upsert", "adir/hot-a.md", false, 32, 42, 0644},
      {"delete-exact", "b/gone-a.txt"},
      {"delete-subtree", "b/x"},
      {"upsert", "b/turns-dir-a", true, 0, 43, 0755},
      {"upsert", "b/turns-dir-a/inside a.txt", false, 33, 44, 0644},
      {"upsert", "zz hot a\nline.txt", false, 34, 45, 0644},
  };
  return m;
}

struct Library {
  std::string id;
  std::string scope;
  void (*fill)(TreeSource&);
  bool hot = false;
};

struct Fixture {
  std::string name;
  std::vector<Library> libraries;
  uint64_t block_records = 0;  // stem records per block; 0: the default
};

std::string Describe(const std::vector<Item>& items) {
  std::string out;
  for (const Item& it : items) out += it.id + " " + it.path + "\n";
  return out;
}

class SearchStreamTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto t = base::TempDir::Create();
    ASSERT_TRUE(t);
    tmp_.emplace(std::move(*t));
  }

  // A manifest service over the fixture's libraries, hot changes applied.
  std::unique_ptr<Service> Open(const Fixture& f) {
    std::vector<LibraryManifestEntry> entries;
    const std::string root = tmp_->path() + "/" + f.name;
    for (const Library& l : f.libraries) {
      TreeSource tree;
      l.fill(tree);
      entries.push_back(
          BuildLibrary(root, l.id, l.scope, tree, 1, f.block_records));
    }
    const std::string manifest = root + "/library_manifest.json";
    EXPECT_FALSE(multilib::WriteManifestCommitted(manifest, 2, entries).error);
    auto s = Service::OpenManifest({manifest, {}, ""});
    EXPECT_TRUE(s) << s.error().Message();
    if (!s) return nullptr;
    for (const Library& l : f.libraries) {
      if (!l.hot) continue;
      auto applied = (*s)->ApplyHotMutations(l.id, OddMutations());
      EXPECT_TRUE(applied) << applied.error().Message();
    }
    return std::move(*s);
  }

  std::optional<base::TempDir> tmp_;
  base::Context ctx_;
};

std::vector<SearchResponse> Paged(Service& svc, const base::Context& ctx,
                                  SearchRequest req, ItemFields fields) {
  std::vector<SearchResponse> pages;
  for (int guard = 0; guard < 10000; ++guard) {
    auto r = svc.Search(ctx, req, fields);
    EXPECT_TRUE(r) << r.error().Message();
    if (!r) break;
    pages.push_back(*r);
    if (r->next_cursor.empty()) break;
    req.cursor = r->next_cursor;
  }
  return pages;
}

std::vector<SearchResponse> Streamed(Service& svc, const base::Context& ctx,
                                     const SearchRequest& req,
                                     ItemFields fields) {
  std::vector<SearchResponse> pages;
  auto stream = svc.OpenSearchStream(ctx, req, fields);
  EXPECT_TRUE(stream) << stream.error().Message();
  if (!stream) return pages;
  // One response read into again and again, as a reader of every page
  // does: each page must replace every field of the last page's items.
  SearchResponse page;
  for (int guard = 0; guard < 10000; ++guard) {
    auto more = (*stream)->Next(ctx, &page);
    EXPECT_TRUE(more) << more.error().Message();
    if (!more || !*more) break;
    pages.push_back(page);
  }
  return pages;
}

TEST_F(SearchStreamTest, StreamPagesAreThePagedSearch) {
  const Fixture fixtures[] = {
      {"odd", {{"id-odd", "odd", OddTree}}},
      {"odd-hot", {{"id-odd", "odd", OddTree, true}}},
      {"big", {{"id-big", "big", BigTree}}},
      {"several",
       {{"id-1", "one", OddTree, true},
        {"id-2", "two", BigTree},
        {"id-3", "three", OddTree}}},
  };
  struct Query {
    std::string mode, text, extension, dir;
  };
  const Query queries[] = {
      {"contains", "a", "", ""},   {"contains", "zz", "", ""},
      {"contains", "zz", "", "a"}, {"extension", "", ".dat", ""},
      {"prefix", "a", "", ""},     {"regex", "^.*$", "", ""},
      {"regex", "\\n", "", ""},    {"contains", "a", ".txt", "b"},
  };
  size_t nonempty = 0;
  for (const Fixture& f : fixtures) {
    std::unique_ptr<Service> svc = Open(f);
    ASSERT_NE(svc, nullptr) << f.name;
    std::vector<std::string> scopes = {""};
    for (const Library& l : f.libraries) scopes.push_back(l.scope);
    for (const Query& q : queries) {
      for (const std::string& scope : scopes) {
        for (int64_t limit : {1, 2, 3, 999, 1000}) {
          // A page of one item puts a page end after every item; keep those
          // to the small trees.
          if (limit < 999 && f.name != "odd" && f.name != "odd-hot" &&
              q.text != "a") {
            continue;
          }
          for (ItemFields fields : {ItemFields::kAll, ItemFields::kPaths}) {
            SearchRequest req{q.mode, q.text, q.extension, scope,
                              q.dir,  limit,  ""};
            const std::string what =
                f.name + " " + q.mode + " " + q.text + " " + q.extension +
                " dir=" + q.dir + " scope=" + scope +
                " limit=" + std::to_string(limit) +
                (fields == ItemFields::kAll ? " all" : " paths");
            const std::vector<SearchResponse> want =
                Paged(*svc, ctx_, req, fields);
            const std::vector<SearchResponse> got =
                Streamed(*svc, ctx_, req, fields);
            ASSERT_EQ(got.size(), want.size()) << what;
            for (size_t i = 0; i < want.size(); ++i) {
              ASSERT_EQ(got[i].items, want[i].items)
                  << what << " page " << i << "\nwant:\n"
                  << Describe(want[i].items) << "got:\n"
                  << Describe(got[i].items);
              ASSERT_EQ(got[i].next_cursor, want[i].next_cursor)
                  << what << " page " << i;
            }
            if (!want.empty() && !want[0].items.empty()) ++nonempty;
            // Resumed from the second page's cursor, the stream is the rest
            // of the pages.
            if (want.size() > 2) {
              req.cursor = want[0].next_cursor;
              const std::vector<SearchResponse> rest =
                  Streamed(*svc, ctx_, req, fields);
              ASSERT_EQ(rest.size(), want.size() - 1) << what;
              for (size_t i = 0; i < rest.size(); ++i) {
                ASSERT_EQ(rest[i].items, want[i + 1].items) << what;
                ASSERT_EQ(rest[i].next_cursor, want[i + 1].next_cursor) << what;
              }
            }
          }
        }
      }
    }
    EXPECT_FALSE(svc->Close());
  }
  // The table is not vacuous.
  EXPECT_GT(nonempty, 100u);
}

// The cold scans spread over threads in stretches of one or two 3-record
// blocks give the pages that one thread gives, from the start and resumed,
// over hot changes and several libraries.
TEST_F(SearchStreamTest, ThreadedColdScansGiveTheSamePages) {
  struct Parallelism {
    explicit Parallelism(coldv2file::OrderedScanParallelism p) {
      coldv2file::SetOrderedScanParallelism(p);
    }
    ~Parallelism() {
      coldv2file::SetOrderedScanParallelism(
          coldv2file::DefaultOrderedScanParallelism());
    }
  };
  const Fixture f = {"several-small-blocks",
                     {{"id-1", "one", OddTree, true},
                      {"id-2", "two", BigTree},
                      {"id-3", "three", OddTree}},
                     3};
  std::unique_ptr<Service> svc = Open(f);
  ASSERT_NE(svc, nullptr);
  const SearchRequest requests[] = {
      {"contains", "a", "", "", "", 2},
      {"contains", "zz", "", "", "", 1000},
      {"contains", "zz", "", "two", "a", 100},
      {"regex", "\\n|\"|raw.*a", "", "", "", 1},
      {"contains", "a", ".txt", "one", "b", 3},
  };
  size_t items = 0;
  for (SearchRequest req : requests) {
    const std::string what = req.query + " scope=" + req.scope +
                             " dir=" + req.dir +
                             " limit=" + std::to_string(req.limit);
    std::vector<SearchResponse> one;
    {
      Parallelism p({1, 0, 1});
      one = Streamed(*svc, ctx_, req, ItemFields::kAll);
    }
    for (const SearchResponse& page : one) items += page.items.size();
    for (uint64_t chunk : {1, 2}) {
      Parallelism p({3, 0, chunk});
      const std::vector<SearchResponse> many =
          Streamed(*svc, ctx_, req, ItemFields::kAll);
      ASSERT_EQ(many.size(), one.size()) << what;
      for (size_t i = 0; i < one.size(); ++i) {
        ASSERT_EQ(many[i].items, one[i].items)
            << what << " page " << i << "\nwant:\n"
            << Describe(one[i].items) << "got:\n"
            << Describe(many[i].items);
        ASSERT_EQ(many[i].next_cursor, one[i].next_cursor) << what;
      }
      if (one.size() > 2) {
        SearchRequest rest = req;
        rest.cursor = one[0].next_cursor;
        const std::vector<SearchResponse> resumed =
            Streamed(*svc, ctx_, rest, ItemFields::kAll);
        ASSERT_EQ(resumed.size(), one.size() - 1) << what;
        for (size_t i = 0; i < resumed.size(); ++i) {
          ASSERT_EQ(resumed[i].items, one[i + 1].items) << what;
        }
      }
    }
  }
  EXPECT_GT(items, 1000u);  // not vacuous
  EXPECT_FALSE(svc->Close());
}

TEST_F(SearchStreamTest, PageCountsAroundTheLargestPage) {
  std::unique_ptr<Service> svc = Open({"big", {{"id-big", "big", BigTree}}});
  ASSERT_NE(svc, nullptr);
  struct Case {
    SearchRequest req;
    std::vector<size_t> pages;
  } cases[] = {
      {{"contains", "zz", "", "big", "a", kMaxLimit}, {999}},
      {{"extension", "", ".dat", "big", "", kMaxLimit}, {1000}},
      {{"contains", "zz", "", "big", "", kMaxLimit}, {1000, 1}},
  };
  for (const Case& c : cases) {
    std::vector<size_t> sizes;
    for (const SearchResponse& p :
         Streamed(*svc, ctx_, c.req, ItemFields::kAll))
      sizes.push_back(p.items.size());
    EXPECT_EQ(sizes, c.pages) << c.req.mode << " " << c.req.dir;
  }
  EXPECT_FALSE(svc->Close());
}

TEST_F(SearchStreamTest, RequestErrorsAreSearchsAndAClosedServiceStops) {
  std::unique_ptr<Service> svc = Open({"odd", {{"id-odd", "odd", OddTree}}});
  ASSERT_NE(svc, nullptr);
  const SearchRequest bad[] = {
      {"normal", "x"},
      {"contains", " "},
      {"contains", "a", "", "", "", 0, "!!"},
      {"contains", "a", "", "nothing"},
  };
  for (const SearchRequest& req : bad) {
    auto paged = svc->Search(ctx_, req);
    auto stream = svc->OpenSearchStream(ctx_, req);
    ASSERT_FALSE(paged);
    ASSERT_FALSE(stream);
    EXPECT_EQ(stream.error().Message(), paged.error().Message());
  }
  auto stream = svc->OpenSearchStream(ctx_, {"contains", "a", "", "", "", 1});
  ASSERT_TRUE(stream) << stream.error().Message();
  SearchResponse page;
  auto first = (*stream)->Next(ctx_, &page);
  ASSERT_TRUE(first && *first);
  EXPECT_FALSE(svc->Close());
  auto after = (*stream)->Next(ctx_, &page);
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error().Message(), "zodoriduvi service: closed");
}

}  // namespace
}  // namespace zodoriduvi::service
