// The search contract helpers: directory cleaning, request parsing, the
// covering library, local pages over real index stores, and candidate
// verification against a real tree.
#include "zodoriduvi/searchapp/contract.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <memory>

#include "base/files.h"
#include "base/json_writer.h"
#include "zodoriduvi/clistore/query.h"
#include "zodoriduvi/clistore/routines.h"

namespace zodoriduvi::searchapp {
namespace {

// Guards the number and the order of the outer members, so adding one to Contract means putting it
// in sorted position and raising the count here.
TEST(ContractTest, FixedDocumentInKeyOrder) {
  base::JsonValue doc = Contract();
  ASSERT_EQ(doc.kind(), base::JsonValue::Kind::kObject);
  std::vector<std::string> keys;
  for (const auto& m : doc.members()) keys.push_back(m.name);
  EXPECT_EQ(keys.size(), 25u);
  EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end()));
  EXPECT_EQ(doc.Find("maxResultBytesPerTask")->text(), "2097152");
  // Counts the request members; it has to follow the fields that ReadJson for Request accepts.
  EXPECT_EQ(doc.Find("requestFields")->elements().size(), 18u);
  EXPECT_EQ(doc.Find("endpoints")->Find("results")->text(),
            "GET /api/search/results?job=ID&offset=N");
  EXPECT_EQ(doc.Find("engine")->text(), "shared zodoriduvi/service");
}

TEST(RelativeDirTest, Table) {
  struct Case {
    // An empty err means the call must succeed and give want; otherwise only the message is
    // compared.
    std::string in, want, err;
  };
  // "a/../b" would clean to the harmless "b" and is still refused, which fixes that ".." is looked
  // for before cleaning.
  const Case cases[] = {
      {"", "", ""},
      {".", "", ""},
      {"a//b/", "a/b", ""},
      {"./a/b", "a/b", ""},
      {"./", ".", ""},
      {"a/./b", "a/b", ""},
      {"a/../b", "", "directory cannot escape its root"},
      {"../a", "", "directory cannot escape its root"},
      {"/a", "", "directory must be a relative slash-separated path"},
      {"a\\b", "", "directory must be a relative slash-separated path"},
  };
  for (const Case& c : cases) {
    base::Result<std::string> got = RelativeDir(c.in);
    if (c.err.empty()) {
      ASSERT_TRUE(got) << c.in << ": " << got.error().Message();
      EXPECT_EQ(*got, c.want) << c.in;
    } else {
      ASSERT_FALSE(got) << c.in;
      EXPECT_EQ(got.error().Message(), c.err) << c.in;
    }
  }
}

TEST(ParseTest, Table) {
  struct Case {
    std::string mode, query, ext, dir;
    // The want fields are read only in rows where err is empty.
    std::string want_mode, want_query, want_ext, want_dir, err;
  };
  // The rows with an empty mode go through normal parsing: "*.PDF" also shows the extension being
  // lower-cased, and "photo*" losing its star. " rep " shows that an accepted query is not
  // trimmed.
  const Case cases[] = {
      {"CONTAINS", " rep ", "", "a//b", "contains", " rep ", "", "a/b", ""},
      {"", "*.pdf", "", "", "extension", "", ".pdf", "", ""},
      {"", "*.PDF", "", "", "extension", "", ".pdf", "", ""},
      {"", "photo*", "", "", "prefix", "photo", "", "", ""},
      {"normal", "x", ".pdf", "", "", "", "", "",
       "normal mode parses extensions from QUERY; use an explicit mode with "
       "--extension"},
      {"", "", "", "", "", "", "", "", "QUERY is required"},
      {"contains", "   ", "", "", "", "", "", "", "QUERY is required"},
      {"extension", "", ".txt", "", "extension", "", ".txt", "", ""},
      {"extension", "", "", "", "", "", "", "", "--extension is required"},
      {"regex", "^a.*b$", "", "", "regex", "^a.*b$", "", "", ""},
      {"regex", "a", ".x", "", "", "", "", "",
       "regex mode does not accept --extension"},
      {"fuzzy", "a", "", "", "", "", "", "", "unknown search mode"},
      {"contains", "a", "", "../x", "", "", "", "",
       "directory cannot escape its root"},
  };
  for (const Case& c : cases) {
    // The limit 7 and the cursor "cur" have no meaning of their own; they only show that both pass
    // through untouched.
    auto got = Parse(c.mode, c.query, c.ext, c.dir, 7, "cur");
    if (c.err.empty()) {
      ASSERT_TRUE(got) << c.mode << "/" << c.query << ": "
                       << got.error().Message();
      EXPECT_EQ(got->mode, c.want_mode) << c.query;
      EXPECT_EQ(got->query, c.want_query) << c.query;
      EXPECT_EQ(got->extension, c.want_ext) << c.query;
      EXPECT_EQ(got->dir, c.want_dir) << c.query;
      EXPECT_EQ(got->limit, 7);
      EXPECT_EQ(got->cursor, "cur");
      // Parse leaves the scope for its caller to fill.
      EXPECT_EQ(got->scope, "");
    } else {
      ASSERT_FALSE(got) << c.mode << "/" << c.query;
      EXPECT_EQ(got.error().Message(), c.err) << c.mode << "/" << c.query;
    }
  }
  // A compile failure keeps the expression engine's own text.
  auto bad = Parse("regex", "(", "", "", 0, "");
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().Message().find("missing closing )"), std::string::npos)
      << bad.error().Message();
}

TEST(CoveringTest, NestedRootsConflictInsideAndResolveOutside) {
  clistore::Library outer{.id = "o", .path = "/srv"};
  clistore::Library inner{.id = "i", .path = "/srv/media"};
  // "/srvx" begins with the same characters as "/srv" but is no child of it, so a plain string
  // prefix test in Covering would report a conflict for "/srvx/a/b".
  clistore::Library side{.id = "s", .path = "/srvx"};
  std::vector<clistore::Library> libs = {outer, inner, side};
  // Both /srv and /srv/media cover this path; the nearer root does not win.
  auto deep = Covering(libs, "/srv/media/x");
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error(), clistore::kErrLibraryConflict);
  // Only the outer root covers "/srv", so nested libraries conflict just inside the inner one. The
  // root itself comes back as an empty relative path.
  auto top = Covering(libs, "/srv");
  ASSERT_TRUE(top);
  EXPECT_EQ(top->first.id, "o");
  EXPECT_EQ(top->second, "");
  auto sub = Covering(libs, "/srvx/a/b");
  ASSERT_TRUE(sub);
  EXPECT_EQ(sub->first.id, "s");
  EXPECT_EQ(sub->second, "a/b");
  auto none = Covering(libs, "/other");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), clistore::kErrNotIndexed);
}

// Gives each test a fresh index store in its own temporary directory, with Built adding indexed
// libraries next to it.
class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto t = base::TempDir::Create("", "searchapp-*");
    ASSERT_TRUE(t);
    tmp_ = std::make_unique<base::TempDir>(std::move(*t));
    // The canonical form is kept so that paths built from it do not run through a symbolic link in
    // the temporary directory's own path.
    dir_ = *clistore::Canonical(tmp_->path());
    auto s = clistore::Store::Open(dir_ + "/store", true, 2);
    ASSERT_TRUE(s) << s.error().Message();
    store_ = std::make_unique<clistore::Store>(*s);
  }
  // Creates, registers and builds a library with two .txt files, one at the top and one in a
  // subdirectory. The item counts in the test below, 2 for one library and 4 for two, rest on
  // this.
  clistore::Library Built(const std::string& name) {
    const std::string src = dir_ + "/" + name;
    EXPECT_FALSE(base::MkdirAll(src + "/sub"));
    EXPECT_FALSE(base::WriteFile(src + "/a.txt", "aaa"));
    EXPECT_FALSE(base::WriteFile(src + "/sub/c.txt", "cc"));
    auto lib = store_->Register(bg_, src, name);
    // EXPECT and not ASSERT, because ASSERT macros return without a value and cannot be used in a
    // function that returns one.
    EXPECT_TRUE(lib) << lib.error().Message();
    clistore::BuildResult r;
    base::Error err = store_->Build(bg_, *lib, {}, &r);
    EXPECT_FALSE(err) << err.Message();
    return *lib;
  }
  base::Context bg_;
  // Declared before store_, so it is destroyed after it and the directory object outlives the open
  // store.
  std::unique_ptr<base::TempDir> tmp_;
  std::string dir_;
  std::unique_ptr<clistore::Store> store_;
};

TEST_F(StoreTest, LocalPageCoverageOfOneAndOfTwoLibraries) {
  clistore::Library a = Built("alpha");
  clistore::Library b = Built("beta");
  // A limit of 10 is above the 4 possible matches, so one page holds them all.
  auto req = Parse("extension", "", ".txt", "", 10, "");
  ASSERT_TRUE(req);

  auto one = store_->OpenQuery(bg_, {a}, {});
  ASSERT_TRUE(one) << one.error().Message();
  Page page;
  ASSERT_FALSE(LocalPage(bg_, **one, store_->root(), *req, &page));
  EXPECT_EQ(page.coverage, (*one)->descriptors()[0].coverage);
  EXPECT_EQ(page.items.size(), 2u);
  EXPECT_EQ(page.resolved_index_store, store_->root());
  EXPECT_EQ(page.libraries.size(), 1u);
  ASSERT_FALSE((*one)->Close());

  auto two = store_->OpenQuery(bg_, {a, b}, {});
  ASSERT_TRUE(two) << two.error().Message();
  // Reuses the page of the first search on purpose: the coverage must fall back to the defaults
  // and not keep the single library's.
  ASSERT_FALSE(LocalPage(bg_, **two, store_->root(), *req, &page));
  EXPECT_EQ(page.coverage.status, "unknown");
  EXPECT_EQ(page.coverage.scope, "search");
  EXPECT_TRUE(page.coverage.filtered);
  EXPECT_EQ(page.items.size(), 4u);
  auto json = base::MarshalJson(page);
  ASSERT_TRUE(json);
  // Matches exact text, so both the member order and the absence of spaces are fixed here.
  EXPECT_NE(json->find(R"("view":"index","freshness":"unknown",)"
                       R"("complete":true)"),
            std::string::npos);

  // A failing search still gives the page frame with the error.
  service::SearchRequest bad = *req;
  bad.cursor = "not-a-cursor";
  base::Error err = LocalPage(bg_, **two, store_->root(), bad, &page);
  EXPECT_TRUE(err);
  // The page held four items from the search before; the failing call must have cleared them while
  // still listing both libraries.
  EXPECT_TRUE(page.items.empty());
  EXPECT_EQ(page.libraries.size(), 2u);
  ASSERT_FALSE((*two)->Close());
}

// Sets up a plain directory tree and a Library value pointing at it; Verify needs no index store.
class VerifyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto t = base::TempDir::Create("", "verify-*");
    ASSERT_TRUE(t);
    tmp_ = std::make_unique<base::TempDir>(std::move(*t));
    lib_.id = "L";
    // Verify compares the parent directory with its resolved form, so a link in the root path
    // would turn each expected "exists" into "changed".
    lib_.path = *clistore::Canonical(tmp_->path());
    ASSERT_FALSE(base::MkdirAll(lib_.path + "/d/e"));
    ASSERT_FALSE(base::WriteFile(lib_.path + "/d/f.txt", "12345"));
  }
  // Takes size and time from the disk at the moment of the call, so the item matches until the
  // test alters the tree. A directory's path gets a trailing slash, which Verify strips, and size
  // 0, which Verify does not compare.
  service::Item ItemOf(const std::string& rel, bool dir) {
    struct stat st;
    EXPECT_EQ(::lstat((lib_.path + "/" + rel).c_str(), &st), 0);
    return service::Item{.library_id = "L",
                         .path = "/L/" + rel + (dir ? "/" : ""),
                         .is_dir = dir,
                         .size = dir ? 0 : static_cast<uint64_t>(st.st_size),
                         .mod_time = static_cast<uint64_t>(st.st_mtim.tv_sec)};
  }
  void SetMtime(const std::string& rel, time_t sec) {
    // utimes takes the access time first and the modification time second; both are set to the
    // same second.
    struct timeval tv[2] = {{sec, 0}, {sec, 0}};
    ASSERT_EQ(::utimes((lib_.path + "/" + rel).c_str(), tv), 0);
  }
  std::unique_ptr<base::TempDir> tmp_;
  clistore::Library lib_;
};

// The steps share one tree and each builds on the changes before it, so their order matters.
TEST_F(VerifyTest, States) {
  service::Item file = ItemOf("d/f.txt", false);
  service::Item dir = ItemOf("d/e", true);
  EXPECT_EQ(Verify(lib_, file), "exists");
  EXPECT_EQ(Verify(lib_, dir), "exists");

  service::Item scan = file;  // a scan item: no library prefix
  scan.library_id.clear();
  scan.path = "/d/f.txt";
  EXPECT_EQ(Verify(lib_, scan), "exists");

  service::Item escaping = file;
  escaping.path = "/L/../x";
  // Without its prefix the path is "../x", which RelativeDir refuses before the disk is touched.
  EXPECT_EQ(Verify(lib_, escaping), "unavailable");

  // Grown by one byte.
  ASSERT_FALSE(base::WriteFile(lib_.path + "/d/f.txt", "123456"));
  // Puts the old time back so that only the size differs, 6 bytes against 5, and the size check
  // alone must find it.
  SetMtime("d/f.txt", static_cast<time_t>(file.mod_time));
  EXPECT_EQ(Verify(lib_, file), "changed");

  // A directory whose time changed.
  SetMtime("d/e", static_cast<time_t>(dir.mod_time) - 100);
  EXPECT_EQ(Verify(lib_, dir), "changed");

  // Kind differs: the item says file, the entry is a directory.
  service::Item as_file = dir;
  as_file.is_dir = false;
  EXPECT_EQ(Verify(lib_, as_file), "changed");

  // Replaced by a symbolic link.
  ASSERT_EQ(::unlink((lib_.path + "/d/f.txt").c_str()), 0);
  // The parent d still resolves and only the entry is gone, which is what separates "missing" from
  // "unavailable".
  EXPECT_EQ(Verify(lib_, file), "missing");
  // The new link points at the directory e, but Verify must judge the link itself and not its
  // target.
  ASSERT_EQ(::symlink("e", (lib_.path + "/d/f.txt").c_str()), 0);
  EXPECT_EQ(Verify(lib_, file), "changed");

  // The parent directory became a symbolic link to an equal tree.
  ASSERT_FALSE(base::MkdirAll(lib_.path + "/real"));
  ASSERT_FALSE(base::WriteFile(lib_.path + "/real/g", "x"));
  service::Item g = ItemOf("real/g", false);
  // The item was taken from real/g, so type, size and time all match when it is reached through p.
  // Only the check of the resolved parent can notice the link.
  g.path = "/L/p/g";
  ASSERT_EQ(::symlink("real", (lib_.path + "/p").c_str()), 0);
  EXPECT_EQ(Verify(lib_, g), "changed");
}

}  // namespace
}  // namespace zodoriduvi::searchapp
