/*
 * Builds small libraries in a temporary directory, opens a service over them and checks the rows,
 * cursors, counts and error texts it answers. The fixture gives two scopes, docs and photos, the
 * same tree, so a request without a scope finds an entry in both libraries and a scoped one in a
 * single library. Expected values come from the sizes and times in Fill, so a change there moves
 * them in several tests. The last test swaps the fixture's service for one over a manifest file,
 * which is how it reaches hot mutations and a working reload.
 */
#include "zodoriduvi/service/service.h"

#include <gtest/gtest.h>

#include "base/files.h"
#include "zodoriduvi/multilib/testlib_test.h"

namespace zodoriduvi::service {
namespace {

using multilib::LibraryManifestEntry;
using multilib::testing::BuildLibrary;
using multilib::testing::TreeSource;
using V = std::vector<std::string>;

// The numbers are size, then modification time. The files add up to 10 + 30 + 5 = 45 bytes, and no
// two share a size or a time, so orderings by either are unambiguous within one library. Both
// directories have time 200, between report.pdf and photo.jpg, so a directory that slipped into a
// timeline would show.
void Fill(TreeSource& t) {
  t.File("report.pdf", 10, 100);
  t.Dir("a", 200);
  t.File("a/photo.jpg", 30, 300);
  t.Dir("a/sub", 200);
  t.File("a/sub/x.txt", 5, 400);
}

// Tests may close, reset or replace svc_; TearDown copes with each of these.
class ServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto t = base::TempDir::Create();
    ASSERT_TRUE(t);
    tmp_.emplace(std::move(*t));
    for (const char* scope : {"docs", "photos"}) {
      TreeSource tree;
      Fill(tree);
      entries_.push_back(
          BuildLibrary(tmp_->path(), std::string("id-") + scope, scope, tree));
    }
    // The entries stay in entries_ after the open because the manifest test writes them to a
    // manifest file later.
    auto s = Service::OpenImmutable(entries_);
    ASSERT_TRUE(s) << s.error().Message();
    svc_ = std::move(*s);
  }
  void TearDown() override {
    // svc_ is null when SetUp stopped at a failed assertion or a test reset it. A base::Error is
    // true when it holds a failure, so EXPECT_FALSE here means that the close succeeded.
    if (svc_) {
      EXPECT_FALSE(svc_->Close());
    }
  }

  // Declared first so that it is destroyed last: the service goes before the directory its
  // libraries lie in.
  std::optional<base::TempDir> tmp_;
  std::vector<LibraryManifestEntry> entries_;
  std::unique_ptr<Service> svc_;
  base::Context ctx_;
};

// The inputs take both ends of the rule: -5 counts as no limit given, 1000 is still allowed, and 7
// passes unchanged.
TEST_F(ServiceTest, LimitRule) {
  for (auto [in, want] : std::vector<std::pair<int64_t, int64_t>>{
           {0, 100}, {-5, 100}, {5000, 1000}, {1000, 1000}, {7, 7}}) {
    EXPECT_EQ(EffectiveLimit(in), want) << in;
  }
}

// Each request is filled by position: mode, query, extension, scope, dir, limit, cursor. The last
// two cases carry two faults at once, and the message shows which check runs first.
TEST_F(ServiceTest, BadRequestsAndTheirOrder) {
  struct Case {
    SearchRequest req;
    std::string want;
  } cases[] = {
      {{"normal", "x"},
       "bad request: mode: must be prefix, contains, regex, or extension"},
      {{"prefix", "  "}, "bad request: query: required for prefix search"},
      {{"contains", ""}, "bad request: query: required for contains search"},
      {{"regex", ""}, "bad request: query: required for regex search"},
      {{"extension", "x", " "},
       "bad request: extension: required for extension search"},
      // A bad cursor is reported before a bad mode, a bad scope too.
      {{"normal", "x", "", "", "", 0, "!!"},
       "bad page cursor: base64 decode: illegal base64 data at input byte 0"},
      {{"normal", "x", "", "nothing"},
       "bad library scope: \"nothing\": unknown scope"},
  };
  for (const Case& c : cases) {
    auto r = svc_->Search(ctx_, c.req);
    ASSERT_FALSE(r) << c.want;
    EXPECT_EQ(r.error().Message(), c.want);
  }
  auto mode = svc_->Search(ctx_, {"normal", "x"});
  ASSERT_FALSE(mode);
  const BadRequestError* bad = base::As<BadRequestError>(mode.error());
  ASSERT_NE(bad, nullptr);
  EXPECT_EQ(bad->field(), "mode");
  // Callers have to tell this error by its type, since the sentinel check does not match it.
  EXPECT_FALSE(base::Is(mode.error(), multilib::kErrBadRequest));

  auto list = svc_->ListDir(ctx_, {" "});
  ASSERT_FALSE(list);
  EXPECT_EQ(list.error().Message(), "bad request: dir: required for list");
  auto cleanup = svc_->Cleanup(ctx_, {""});
  ASSERT_FALSE(cleanup);
  EXPECT_EQ(cleanup.error().Message(),
            "bad request: dir: required for cleanup");
}

// With a limit of 1 the two matches need at least two calls, so the cursor has to carry the
// position. Only names are matched: /photos/a/sub/x.txt has an "o" in its scope alone and is not
// returned.
TEST_F(ServiceTest, SearchPagesItemsAndCursors) {
  // A mode in capitals with blanks works; a cursor of blanks is the start.
  SearchRequest req{" CONTAINS ", "o", "", "photos", "", 1, "   "};
  V paths;
  std::vector<Item> all;
  // The guard ends the loop if a cursor never runs out; the path comparison below then fails
  // instead of the test hanging.
  for (int guard = 0; guard < 20; ++guard) {
    auto r = svc_->Search(ctx_, req);
    ASSERT_TRUE(r) << r.error().Message();
    for (const Item& it : r->items) all.push_back(it);
    if (r->next_cursor.empty()) break;
    req.cursor = r->next_cursor;
  }
  for (const Item& it : all) paths.push_back(it.path);
  EXPECT_EQ(paths, (V{"/photos/report.pdf", "/photos/a/photo.jpg"}));
  ASSERT_FALSE(all.empty());
  const Item& first = all[0];
  EXPECT_EQ(first.id,
            GlobalItemID({"id-photos", 1, "cold", "report.pdf"}).String());
  EXPECT_EQ(first.library_id, "id-photos");
  EXPECT_EQ(first.generation, 1u);
  EXPECT_EQ(first.kind, "cold");
  EXPECT_EQ(first.name, "report.pdf");
  EXPECT_EQ(first.size, 10u);
  EXPECT_EQ(first.mod_time, 100u);

  auto dirs = svc_->Search(ctx_, {"prefix", "su", "", "docs"});
  ASSERT_TRUE(dirs);
  ASSERT_EQ(dirs->items.size(), 1u);
  EXPECT_EQ(dirs->items[0].path, "/docs/a/sub/");
  EXPECT_EQ(dirs->items[0].name, "sub/");
  EXPECT_TRUE(dirs->items[0].is_dir);

  auto none = svc_->Search(ctx_, {"prefix", "nothing-matches"});
  ASSERT_TRUE(none);
  auto json = base::MarshalJson(*none);
  ASSERT_TRUE(json);
  // An empty page still writes nextCursor, as an empty string, while its items become null.
  EXPECT_EQ(*json, "{\"items\":null,\"nextCursor\":\"\"}");

  EXPECT_EQ(ItemName("/", true), "");
  EXPECT_EQ(ItemName("/docs/report.pdf", false), "report.pdf");
}

// The path form carries the same pages (paths, kinds, sizes, times and
// cursors) with the id, generation, kind and name left empty.
TEST_F(ServiceTest, PathItemsAreTheFullItemsWithoutIdOrName) {
  // The first request pages through four matches one by one, two from each library.
  for (SearchRequest req : {SearchRequest{"contains", "o", "", "", "", 1},
                            SearchRequest{"prefix", "su", "", "docs"},
                            SearchRequest{"extension", "", "txt"}}) {
    for (int guard = 0; guard < 20; ++guard) {
      auto full = svc_->Search(ctx_, req);
      auto light = svc_->Search(ctx_, req, ItemFields::kPaths);
      ASSERT_TRUE(full && light);
      ASSERT_FALSE(full->items.empty());
      std::vector<Item> want = full->items;
      // Blanks exactly the fields kPaths leaves out, so the comparison below still covers library,
      // path, is_dir, size and time.
      for (Item& it : want) {
        it.id.clear();
        it.generation = 0;
        it.kind.clear();
        it.name.clear();
      }
      EXPECT_EQ(light->items, want) << req.mode << " " << req.query;
      EXPECT_EQ(light->next_cursor, full->next_cursor);
      if (full->next_cursor.empty()) break;
      // The full search's cursor drives both forms on the next round, so a cursor does not depend
      // on the item form.
      req.cursor = full->next_cursor;
    }
  }
}

TEST_F(ServiceTest, TimelineListDirAndCleanup) {
  // Newest first and files only: x.txt (400) leads, and report.pdf (100) is alone on the second
  // page. Had directories counted, the two with time 200 would have come before it.
  auto tl = svc_->Timeline(ctx_, {"", "", "docs", 2});
  ASSERT_TRUE(tl) << tl.error().Message();
  ASSERT_EQ(tl->items.size(), 2u);
  EXPECT_EQ(tl->items[0].path, "/docs/a/sub/x.txt");
  EXPECT_FALSE(tl->next_cursor.empty());
  auto tl2 = svc_->Timeline(ctx_, {"", "", "docs", 2, 0, 0, tl->next_cursor});
  ASSERT_TRUE(tl2);
  ASSERT_EQ(tl2->items.size(), 1u);
  EXPECT_EQ(tl2->items[0].path, "/docs/report.pdf");
  EXPECT_TRUE(tl2->next_cursor.empty());
  auto category = svc_->Timeline(ctx_, {"", "size"});
  ASSERT_FALSE(category);
  EXPECT_EQ(category.error().Message(), "unknown time category \"size\"");

  auto ls = svc_->ListDir(ctx_, {"/photos/a"});
  ASSERT_TRUE(ls);
  V names;
  for (const Item& it : ls->entries) names.push_back(it.name);
  // Direct children only; sub/x.txt is not listed.
  EXPECT_EQ(names, (V{"photo.jpg", "sub/"}));

  // The root belongs to no library, so its rows are virtual, one for each scope, and there are no
  // top files.
  auto root = svc_->Cleanup(ctx_, {"/"});
  ASSERT_TRUE(root) << root.error().Message();
  names.clear();
  for (const Item& it : root->entries) {
    names.push_back(it.name);
    EXPECT_EQ(it.kind, "virtual");
  }
  EXPECT_EQ(names, (V{"docs/", "photos/"}));
  EXPECT_TRUE(root->top_files.empty());
  EXPECT_TRUE(root->next_cursor.empty());

  // "a" names no scope: the directory a of every library.
  auto every = svc_->Cleanup(ctx_, {"a", 0, 0});
  ASSERT_TRUE(every) << every.error().Message();
  V paths;
  for (const Item& it : every->top_files) {
    paths.push_back(it.library_id + ":" + it.path);
  }
  // Largest first across both libraries, 30, 30, 5, 5, with docs ahead of photos on equal sizes.
  // Without a scope the paths carry no scope prefix, so the library id is needed to tell them
  // apart.
  EXPECT_EQ(paths, (V{"id-docs:a/photo.jpg", "id-photos:a/photo.jpg",
                      "id-docs:a/sub/x.txt", "id-photos:a/sub/x.txt"}));
  auto scoped = svc_->Cleanup(ctx_, {"/docs/a"});
  ASSERT_TRUE(scoped);
  ASSERT_EQ(scoped->top_files.size(), 2u);
  EXPECT_EQ(scoped->top_files[0].path, "/docs/a/photo.jpg");
}

TEST_F(ServiceTest, SummarizeSkipsTheDirectoryItself) {
  auto whole = svc_->Summarize(ctx_, "id-docs", "");
  ASSERT_FALSE(whole);  // the scope is "docs", not the library id
  auto docs = svc_->Summarize(ctx_, "docs", "");
  ASSERT_TRUE(docs) << docs.error().Message();
  EXPECT_EQ(*docs, (Summary{3, 2, 45}));
  auto a = svc_->Summarize(ctx_, "docs", "a");
  ASSERT_TRUE(a) << a.error().Message();
  // a/sub is the one directory counted, as a itself is left out: 30 + 5 = 35 bytes.
  EXPECT_EQ(*a, (Summary{2, 1, 35}));
  auto unscoped = svc_->Summarize(ctx_, "", "/a/");
  ASSERT_TRUE(unscoped) << unscoped.error().Message();
  // Twice the counts for a, once per library; the slashes around the name make no difference.
  EXPECT_EQ(*unscoped, (Summary{4, 2, 70}));

  base::CancelScope cancel(ctx_);
  cancel.Cancel();
  // Starts at non-zero values to prove that a failed call overwrites *partial, here with zeros
  // because nothing was read.
  Summary partial{9, 9, 9};
  auto cancelled = svc_->Summarize(cancel.ctx(), "docs", "", &partial);
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error().Message(), "context canceled");
  EXPECT_EQ(partial, Summary());
}

TEST_F(ServiceTest, StatusReloadAndClose) {
  auto st = svc_->Status(ctx_);
  ASSERT_TRUE(st);
  ASSERT_EQ(st->libraries.size(), 2u);
  EXPECT_EQ(st->libraries[0].scope, "docs");
  EXPECT_EQ(st->libraries[0].last_memory_gate_result, "");
  auto json = base::MarshalJson(st->libraries[0]);
  ASSERT_TRUE(json);
  EXPECT_EQ(json->find("lastMemoryGateResult"), std::string::npos);
  EXPECT_NE(json->find("\"hotV2Stats\":{\"mutations\":0,"), std::string::npos);

  base::Error reload = svc_->Reload();
  EXPECT_EQ(reload.Message(),
            "immutable service cannot reload; reopen pinned descriptors");
  // The refused reload leaves the service open and usable.
  EXPECT_TRUE(svc_->Search(ctx_, {"prefix", "a"}));

  EXPECT_FALSE(svc_->Close());
  EXPECT_FALSE(svc_->Close());
  auto closed = svc_->Search(ctx_, {"prefix", "a"});
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().Message(), "zodoriduvi service: closed");
  // Even an empty list of mutations is refused once the service is closed.
  auto hot = svc_->ApplyHotMutations("id-docs", {});
  ASSERT_FALSE(hot);
  EXPECT_EQ(hot.error().Message(), "zodoriduvi service: closed");
  svc_.reset();
}

TEST_F(ServiceTest, ManifestServiceReportsTheMemoryGateAndReloads) {
  // Gives up the immutable service before the same directories are opened through a manifest.
  // TearDown closes whichever service svc_ holds at the end.
  EXPECT_FALSE(svc_->Close());
  svc_.reset();
  const std::string manifest = tmp_->path() + "/library_manifest.json";
  ASSERT_FALSE(
      multilib::WriteManifestCommitted(manifest, 2, {entries_[0]}).error);
  const std::string gate = tmp_->path() + "/gate.txt";
  auto s = Service::OpenManifest({manifest, {1, 0, 0}, gate});
  ASSERT_TRUE(s) << s.error().Message();
  svc_ = std::move(*s);
  auto st = svc_->Status(ctx_);
  ASSERT_TRUE(st);
  // The gate file does not exist yet, which gives an empty result and not an error.
  EXPECT_EQ(st->libraries[0].last_memory_gate_result, "");

  ASSERT_FALSE(base::WriteFile(gate, "  ok: 12 MiB free\n"));
  auto applied = svc_->ApplyHotMutations(
      "id-docs", {{"upsert", "new.txt", false, 1, 1, 0644}});
  ASSERT_TRUE(applied) << applied.error().Message();
  st = svc_->Status(ctx_);
  ASSERT_TRUE(st);
  // The file was written after the service opened, so its text is not fixed at open; surrounding
  // blanks and the newline are trimmed.
  EXPECT_EQ(st->libraries[0].last_memory_gate_result, "ok: 12 MiB free");
  // Under the limits {1, 0, 0} the single upsert is enough to raise this flag.
  EXPECT_TRUE(st->libraries[0].hot_v2_needs_cold_rebuild);

  // The manifest grows from one library to two. id-docs is in both versions, so its hot store has
  // to pass from the old aggregator to the new one.
  ASSERT_FALSE(multilib::WriteManifestCommitted(manifest, 2, entries_).error);
  base::Error reloaded = svc_->Reload();
  EXPECT_FALSE(reloaded) << reloaded.Message();
  st = svc_->Status(ctx_);
  ASSERT_TRUE(st);
  EXPECT_EQ(st->libraries.size(), 2u);

  // A manifest that cannot be opened leaves the libraries the service had.
  LibraryManifestEntry broken = entries_[1];
  broken.cold_dir = tmp_->path() + "/missing";
  ASSERT_FALSE(
      multilib::WriteManifestCommitted(manifest, 2, {entries_[0], broken})
          .error);
  EXPECT_TRUE(svc_->Reload());
  st = svc_->Status(ctx_);
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_EQ(st->libraries.size(), 2u);
  // Searches photos because its new entry is the broken one: a match shows that the earlier,
  // working entry was opened again.
  EXPECT_TRUE(svc_->Search(ctx_, {"prefix", "rep", "", "photos"}));
}

}  // namespace
}  // namespace zodoriduvi::service
