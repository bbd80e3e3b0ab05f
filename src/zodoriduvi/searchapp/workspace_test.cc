// Sessions, binding, planning and workspace operations over real index
// stores and real trees, with injected disk discovery and an attached
// instance served by the scripted HTTP server on a unix socket.
#include "zodoriduvi/searchapp/workspace.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>

#include "base/encoding.h"
#include "base/files.h"
#include "base/json_writer.h"
#include "base/oserror.h"
#include "base/paths.h"
#include "peers/peers.h"
#include "zodoriduvi/clistore/routines.h"
#include "zodoriduvi/cursor.h"
#include "zodoriduvi/searchapp/session.h"

namespace zodoriduvi::searchapp {
namespace {

std::string CodeOf(const base::Error& err) { return base::ErrorCode(err); }

// The digest has to reflect where one part ends and the next begins. {"a","b"}, {"ab"} and
// {"a","","b"} therefore give different values, while the same parts give the same value again.
// Requests carry this string back as expected_scope, so if two part lists collided, a request
// could bind to storage the caller had not seen.
TEST(LocationScopeTest, PartsStayApart) {
  const std::string ab = LocationScope({"a", "b"});
  EXPECT_EQ(ab.size(), 64u);
  EXPECT_NE(ab, LocationScope({"ab"}));
  EXPECT_NE(ab, LocationScope({"a", "", "b"}));
  EXPECT_EQ(ab, LocationScope({"a", "b"}));
}

// Each test gets its own temporary tree under data_ and a store path beside it. The helpers create
// files, register and build libraries, open a session, and turn a listed location into a request.
class WorkspaceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto t = base::TempDir::Create("", "ws-*");
    ASSERT_TRUE(t);
    tmp_ = std::make_unique<base::TempDir>(std::move(*t));
    // Canonicalise before deriving the other paths. Tests compare data_ directly with the root
    // that a location reports, and a symbolic link in the temporary path would make the two
    // spellings differ.
    dir_ = *clistore::Canonical(tmp_->path());
    data_ = dir_ + "/data";
    store_path_ = dir_ + "/store";
    File("media/song.mp3", 4);
    // The sizes of clip.mp4 (6) and report.pdf (3) are repeated in the items of
    // ItemDirectoryAndVerify, so change them in both places.
    File("media/deep/clip.mp4", 6);
    File("docs/report.pdf", 3);
    File("docs/notes.txt", 2);
    File("top.txt", 1);
  }
  // Writes a file of size bytes below data_, creating its parent directories first. The base calls
  // return an error that is true on failure, hence ASSERT_FALSE. A failed ASSERT leaves only this
  // helper, not the test that called it.
  void File(const std::string& rel, size_t size) {
    const std::string p = data_ + "/" + rel;
    ASSERT_FALSE(base::MkdirAll(base::PathDir(p)));
    ASSERT_FALSE(base::WriteFile(p, std::string(size, 'x')));
  }
  // Opens the store on first use, not in SetUp. This lets PathSessionListsRootAndLibrariesInside
  // and PlanningTable begin with no index store on disk; calling it earlier in those tests would
  // remove the case they check.
  clistore::Store& Store() {
    if (!store_) {
      auto s = clistore::Store::Open(store_path_, true, 2);
      EXPECT_TRUE(s) << s.error().Message();
      store_ = std::make_unique<clistore::Store>(*s);
    }
    return *store_;
  }
  // Registers data_/rel as a library and builds it if asked. With build false the library is known
  // to the store but has no ready index, which is how the tests get partial coverage. The nested
  // case of PlanningTable passes an empty rel to register the data root itself.
  clistore::Library Register(const std::string& rel, const std::string& name,
                             bool build) {
    auto lib = Store().Register(bg_, base::PathJoin({data_, rel}), name);
    EXPECT_TRUE(lib) << lib.error().Message();
    if (build) {
      clistore::BuildResult r;
      base::Error err = Store().Build(bg_, *lib, {}, &r);
      EXPECT_FALSE(err) << err.Message();
    }
    return *lib;
  }
  // Giving a root and no disks or owners makes a session whose own location has the id "path". The
  // session uses the same store path as Store(), so libraries registered through the fixture show
  // up in it.
  Workspace PathSession() {
    return NewSession({.index_store = store_path_, .root = data_});
  }
  // Lists the locations afresh, so the scope returned is the one valid at the time of the call. An
  // unknown id records a failure and returns an empty Location, because a function with a return
  // value can't use ASSERT.
  Location Find(const Workspace& ws, const std::string& id) {
    auto locs = ws.locations(bg_);
    EXPECT_TRUE(locs) << locs.error().Message();
    for (const Location& l : *locs) {
      if (l.id == id) return l;
    }
    ADD_FAILURE() << "no location " << id;
    return {};
  }
  // Builds the request of a client that has listed the locations first: it copies the id and the
  // observed scope, both of which Bind demands. dir is relative to the root of the location.
  Request On(const Location& l, std::string dir = "") {
    return Request{
        .location_id = l.id, .expected_scope = l.scope, .dir = std::move(dir)};
  }
  // Keeps the listing order, so comparisons against the result check the order of locations as
  // well as their presence.
  static std::vector<std::string> Ids(const std::vector<Location>& v) {
    std::vector<std::string> out;
    for (const auto& l : v) out.push_back(l.id);
    return out;
  }

  base::Context bg_;
  std::unique_ptr<base::TempDir> tmp_;
  std::string dir_, data_, store_path_;
  // Members are destroyed in reverse order of declaration, so the store goes before tmp_. Keep it
  // below tmp_ so that the store is released before the directory holding its files.
  std::unique_ptr<clistore::Store> store_;
};

// One Workspace object is used throughout, which shows that listing reads the store at the time of
// the call: a library registered after the session was created appears in the next listing.
TEST_F(WorkspaceTest, PathSessionListsRootAndLibrariesInside) {
  // No index store on disk yet: listing and binding still work.
  Workspace ws = PathSession();
  auto locs = ws.locations(bg_);
  ASSERT_TRUE(locs) << locs.error().Message();
  EXPECT_EQ(Ids(*locs), (std::vector<std::string>{"path"}));
  const Location path = (*locs)[0];
  EXPECT_EQ(path.name, "data");
  EXPECT_EQ(path.root, data_);
  // The expected scope is rebuilt from the root path and the root's identity, so a root with
  // another identity at the same path would give another scope.
  EXPECT_EQ(path.scope, LocationScope({data_, path.root_identity}));
  auto plan = PlanRequest(ws, bg_, On(path));
  ASSERT_TRUE(plan) << plan.error().Message();
  EXPECT_EQ(plan->coverage, "none");

  clistore::Library media = Register("media", "media", false);
  // This library is rooted at dir_, the parent of data_. Its root is not inside the session root,
  // so the listing below must leave it out even though it overlaps the data.
  auto outside = Store().Register(bg_, dir_, "everything");
  ASSERT_TRUE(outside);
  locs = ws.locations(bg_);
  ASSERT_TRUE(locs);
  EXPECT_EQ(Ids(*locs),
            (std::vector<std::string>{"path", "library:" + media.id}));
  // A library's scope comes from its registered id, path and identity. That is why ResolveGuards
  // can replace the directory on disk and still present a matching scope.
  EXPECT_EQ((*locs)[1].scope,
            LocationScope({media.id, media.path, media.root_identity}));
}

// The table covers requests that Bind refuses before a directory is opened or compared. The later
// steps change the tree on disk, so they run after the table, and the replaced library root comes
// last because it breaks the library for whatever follows.
TEST_F(WorkspaceTest, ResolveGuards) {
  clistore::Library media = Register("media", "media", true);
  clistore::Library docs = Register("docs", "docs", true);
  Workspace ws = PathSession();
  const Location lib = Find(ws, "library:" + media.id);

  struct Case {
    Request req;
    std::string code, message;
  };
  // Most variants start from the valid On(lib) and change one field, so a failure has one cause.
  Request other_lib = On(lib);
  other_lib.library_ids = std::vector<std::string>{docs.id};
  Request empty_ids = On(lib);
  // A list that is present but empty differs from no list. Without a list, Bind takes the
  // location's own library, as checked further down; an empty list is a usage error.
  empty_ids.library_ids = std::vector<std::string>{};
  Request stale = On(lib);
  // The value has the length of a real scope but not its content, so the case tests the comparison
  // and not a missing field.
  stale.expected_scope = std::string(64, '0');
  // The scope "x" is there to get past the check for an empty expected_scope, which the first
  // table case covers, so that the lookup of the id is what fails.
  Request missing{.location_id = "library:nope", .expected_scope = "x"};
  Request bad_dir_id = On(lib);
  bad_dir_id.dir_id = "***";
  const Case cases[] = {
      {Request{.location_id = lib.id}, "usage",
       "select a discovered location and expectedScope"},
      {empty_ids, "usage", "select at least one index"},
      {bad_dir_id, "usage", "invalid exact directory ID"},
      {On(lib, "../x"), "usage", "directory cannot escape its root"},
      {other_lib, "usage", "library is outside selected scope"},
      {stale, "scope_changed",
       "location scope changed; rediscover and verify intended storage"},
      {missing, "not_found",
       "location not found; rediscover and choose explicitly"},
  };
  for (const Case& c : cases) {
    auto b = Bind(ws, bg_, c.req);
    ASSERT_FALSE(b) << c.message;
    EXPECT_EQ(CodeOf(b.error()), c.code) << c.message;
    EXPECT_EQ(b.error().Message(), c.message);
  }
  auto nf = Bind(ws, bg_, missing);
  ASSERT_FALSE(nf);
  auto details = base::ErrorDetails(nf.error());
  // Detail values are JSON text held in strings, so this is the JSON literal false. The HTTP layer
  // writes such values out unquoted.
  EXPECT_EQ(details.at("autoRetry"), "false");
  EXPECT_NE(details.at("candidates").find("library:" + media.id),
            std::string::npos);

  // Naming no library binds exactly the location's one.
  auto b = Bind(ws, bg_, On(lib));
  ASSERT_TRUE(b) << b.error().Message();
  ASSERT_EQ((*b)->libraries.size(), 1u);
  EXPECT_EQ((*b)->libraries[0].id, media.id);

  // A dirID wins over dir; the plan still shows dir as received.
  ASSERT_FALSE(base::MkdirAll(data_ + "/media/a/b"));
  Request by_id = On(lib);
  // The text "a/b" encodes to "YS9i". The request leaves dir empty, so the bound directory can
  // come from the decoded id alone, while the plan below still reports the empty dir it was given.
  by_id.dir_id = base::Base64RawURLEncode(std::string_view("a/b"));
  auto bound = Bind(ws, bg_, by_id);
  ASSERT_TRUE(bound) << bound.error().Message();
  EXPECT_EQ((*bound)->dir, "a/b");
  auto plan = PlanRequest(ws, bg_, by_id);
  ASSERT_TRUE(plan);
  EXPECT_EQ(plan->directory, "");

  // A directory through a symbolic link is refused.
  ASSERT_EQ(
      ::symlink((data_ + "/docs").c_str(), (data_ + "/media/link").c_str()), 0);
  // The link lives inside the library and points at data_/docs, which exists. The refusal is
  // therefore about passing through a link and not about a missing target.
  auto linked = Bind(ws, bg_, On(lib, "link"));
  ASSERT_FALSE(linked);
  EXPECT_EQ(linked.error(), clistore::kErrRootIdentityChanged);

  // The library root replaced by another directory: same scope, but the
  // root check catches it.
  ASSERT_EQ(::rename((data_ + "/media").c_str(), (dir_ + "/old").c_str()), 0);
  // The old directory was renamed, not removed, so its inode stays in use and the new directory
  // must get a different one. Deleting it instead could let the file system hand out the same
  // number again, and the test would become unreliable.
  ASSERT_FALSE(base::MkdirAll(data_ + "/media"));
  auto replaced = Bind(ws, bg_, On(lib));
  ASSERT_FALSE(replaced);
  EXPECT_TRUE(base::Is(replaced.error(), clistore::kErrRootIdentityChanged))
      << replaced.error().Message();
}

// The steps share one store and build on each other: no store, one ready library beside an unbuilt
// one, both ready, then a library that contains the others. Moving a Register or Build call
// changes the coverage that later steps expect.
TEST_F(WorkspaceTest, PlanningTable) {
  Workspace ws = PathSession();
  const Location path = Find(ws, "path");
  // No store: nothing indexed.
  auto none = PlanRequest(ws, bg_, On(path));
  ASSERT_TRUE(none);
  EXPECT_EQ(none->source, "scan");
  EXPECT_TRUE(none->will_scan);
  EXPECT_TRUE(none->indexes.empty());
  EXPECT_EQ(none->actions, (std::vector<std::string>{"scan", "build"}));
  // A source named in the request is kept even when nothing can serve it. The plan still reports
  // coverage "none", so the caller can see that the index it asked for is not there.
  Request index_source = On(path);
  index_source.source = "index";
  auto kept = PlanRequest(ws, bg_, index_source);
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->source, "index");
  EXPECT_EQ(kept->coverage, "none");

  clistore::Library media = Register("media", "media", true);
  clistore::Library docs = Register("docs", "docs", false);
  // One ready index that does not cover the root, one unbuilt: partial.
  auto partial = PlanRequest(ws, bg_, On(path));
  ASSERT_TRUE(partial) << partial.error().Message();
  EXPECT_EQ(partial->coverage, "partial");
  EXPECT_EQ(partial->source, "decision");
  // With partial coverage the plan offers the choices instead of taking one: use what is indexed,
  // scan, or build. Compare the empty store above, where query_index is not on offer.
  EXPECT_EQ(partial->actions,
            (std::vector<std::string>{"query_index", "scan", "build"}));
  ASSERT_EQ(partial->indexes.size(), 2u);
  // One ready index that covers the directory: covered.
  auto covered = PlanRequest(ws, bg_, On(path, "media/deep"));
  ASSERT_TRUE(covered) << covered.error().Message();
  EXPECT_EQ(covered->coverage, "covered");
  EXPECT_EQ(covered->source, "index");
  EXPECT_FALSE(covered->indexes[0].built_at.empty());
  ASSERT_TRUE(covered->policy);

  // Side by side, both ready: at the root neither covers (partial); below
  // one of them the binding keeps only that one (covered).
  clistore::BuildResult r;
  ASSERT_FALSE(Store().Build(bg_, docs, {}, &r));
  auto side = PlanRequest(ws, bg_, On(path));
  ASSERT_TRUE(side);
  EXPECT_EQ(side->coverage, "partial");
  EXPECT_EQ(side->indexes.size(), 2u);
  auto below = PlanRequest(ws, bg_, On(path, "media"));
  ASSERT_TRUE(below);
  EXPECT_EQ(below->coverage, "covered");
  EXPECT_EQ(below->indexes.size(), 1u);
  // Nested roots: ambiguous, even where only one covers.
  Register("", "all", true);
  auto nested = PlanRequest(ws, bg_, On(path, "docs"));
  ASSERT_TRUE(nested);
  EXPECT_EQ(nested->coverage, "ambiguous");
  EXPECT_EQ(nested->source, "decision");

  // source is the value sent in the request. A non-empty err marks a case that must be refused
  // with that exact text and the code "usage"; the two flags are then not looked at.
  struct Case {
    std::string intent, source;
    bool will_scan, writes_index;
    std::string err;
  };
  // These run while the nested library exists, so auto would end in a decision; naming a source
  // avoids that. Refresh reads the tree even with source "index", because it makes a new index
  // from the files. Delete writes the index, and will_scan follows the source given. The last row
  // shows that an empty intent is accepted, as the complaint is about the source.
  const Case cases[] = {
      {"delete", "index", false, true, ""},
      {"delete", "scan", true, true, ""},
      {"refresh", "index", true, true, ""},
      {"search", "index", false, false, ""},
      {"move", "index", false, false,
       "intent must be search, build, refresh or delete"},
      {"", "fast", false, false, "source must be auto, index or scan"},
  };
  for (const Case& c : cases) {
    Request req = On(path, "media");
    req.intent = c.intent;
    req.source = c.source;
    auto p = PlanRequest(ws, bg_, req);
    if (!c.err.empty()) {
      ASSERT_FALSE(p) << c.intent;
      EXPECT_EQ(p.error().Message(), c.err);
      EXPECT_EQ(CodeOf(p.error()), "usage");
      continue;
    }
    ASSERT_TRUE(p) << c.intent << ": " << p.error().Message();
    EXPECT_EQ(p->will_scan, c.will_scan) << c.intent << c.source;
    EXPECT_EQ(p->writes_index, c.writes_index) << c.intent;
    EXPECT_FALSE(p->writes_snapshot);
  }
}

// The query goes to the library's own location, where the built index covers the root, so planning
// settles on the index. The later steps check result fields, then limits and generation pins, and
// last the errors that come out of planning and parsing.
TEST_F(WorkspaceTest, QueryPagesPinsAndLimits) {
  clistore::Library media = Register("media", "media", true);
  Workspace ws = PathSession();
  const Location lib = Find(ws, "library:" + media.id);
  Request req = On(lib);
  req.mode = "contains";
  req.query = "i";  // clip.mp4
  QueryResult res;
  base::Error err = Query(ws, bg_, req, &res);
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(res.generations.at(media.id), 1u);
  // A local index reports its freshness as "unknown"; the attached instance in
  // DiskSessionsAndOwners passes on the "fresh" it was told.
  EXPECT_EQ(res.freshness, "unknown");
  EXPECT_TRUE(res.complete);
  ASSERT_EQ(res.items.size(), 1u);
  EXPECT_EQ(res.items[0].name, "clip.mp4");

  // The bound directory is applied relative to the library's root.
  Request deep = req;
  deep.dir = "deep";
  deep.mode = "extension";
  deep.query.clear();
  // The directory deep holds clip.mp4 alone, while song.mp3 sits at the library root. An empty
  // result proves that the directory limits the search; if it were dropped, song.mp3 would match.
  deep.extension = ".mp3";
  ASSERT_FALSE(Query(ws, bg_, deep, &res));
  EXPECT_TRUE(res.items.empty());

  // stale is checked first and compares the error with the page cursor sentinel. Otherwise an
  // empty code means that the query must succeed, and a non-empty one names the expected code and
  // text.
  struct Case {
    int64_t limit;
    std::string cursor;
    std::map<std::string, uint64_t> gens;
    std::string code, message;
    bool stale = false;
  };
  // A limit of 200 passes and 201 does not, while 0 stands for the default. The index is at
  // generation 1, so a pin of 2 is stale. A correct pin for media does not help when a library
  // outside the plan is pinned too: the pinned set has to match the planned one.
  const Case cases[] = {
      {201, "", {}, "usage", "limit must be 1..200"},
      {-1, "", {}, "usage", "limit must be 1..200"},
      {200, "", {}, "", ""},
      {0, "c", {}, "usage", "cursor requires pinned generations"},
      {0, "", {{media.id, 2}}, "", "", true},
      {0, "", {{media.id, 1}, {"other", 1}}, "", "", true},
      {0, "", {{media.id, 1}}, "", ""},
  };
  for (const Case& c : cases) {
    Request q = req;
    q.limit = c.limit;
    q.cursor = c.cursor;
    q.generations = c.gens;
    base::Error e = Query(ws, bg_, q, &res);
    if (c.stale) {
      EXPECT_EQ(e, kErrStalePageCursor) << e.Message();
    } else if (c.code.empty()) {
      EXPECT_FALSE(e) << e.Message();
    } else {
      EXPECT_EQ(CodeOf(e), c.code);
      EXPECT_EQ(e.Message(), c.message);
    }
  }

  // A rebuild after the plan was shown: the old pin is stale.
  clistore::BuildResult r;
  // This makes generation 2, so a pin of 1, accepted in the last table row, must now be refused.
  ASSERT_FALSE(Store().Build(bg_, media, {}, &r));
  Request pinned = req;
  pinned.generations = {{media.id, 1}};
  EXPECT_EQ(Query(ws, bg_, pinned, &res), kErrStalePageCursor);

  // A partial plan needs a decision; the error still carries the plan.
  const Location path = Find(ws, "path");
  Request broad = On(path);
  broad.mode = "contains";
  broad.query = "x";
  err = Query(ws, bg_, broad, &res);
  EXPECT_EQ(CodeOf(err), "decision_required");
  EXPECT_EQ(res.plan.coverage, "partial");
  Request parse_err = req;
  // "(" is an incomplete regular expression. The failure to parse it has to surface as a usage
  // error, not as an internal one.
  parse_err.mode = "regex";
  parse_err.query = "(";
  EXPECT_EQ(CodeOf(Query(ws, bg_, parse_err, &res)), "usage");
}

// An index rebuilt between planning and opening its view: the plan shows
// generation 1, the view opens generation 2, and the page is refused even
// though the request pinned nothing; the error still carries the plan. The
// same plan made again reads the new generation.
TEST_F(WorkspaceTest, RebuildBetweenPlanAndPageIsStale) {
  clistore::Library media = Register("media", "media", true);
  Workspace ws = PathSession();
  Request req = On(Find(ws, "library:" + media.id));
  req.mode = "contains";
  req.query = "clip";
  // Binding and planning are called separately here to open a gap in which the index can be
  // rebuilt. Query gives a test no place to step in between the two.
  auto bound = Bind(ws, bg_, req);
  ASSERT_TRUE(bound) << bound.error().Message();
  auto plan = PlanBinding(ws, bg_, req, **bound);
  ASSERT_TRUE(plan) << plan.error().Message();
  ASSERT_EQ(plan->source, "index");
  ASSERT_EQ(plan->indexes.size(), 1u);
  EXPECT_EQ(plan->indexes[0].generation, 1u);

  clistore::BuildResult r;
  ASSERT_FALSE(Store().Build(bg_, media, {}, &r));
  ASSERT_EQ(r.generation, 2u);

  QueryResult res;
  base::Error err = QueryPlanned(ws, bg_, req, **bound, *plan, &res);
  EXPECT_TRUE(base::Is(err, kErrStalePageCursor)) << err.Message();
  EXPECT_EQ(res.plan.indexes[0].generation, 1u);
  // Being refused is not enough: no rows of generation 2 may reach a caller who was shown
  // generation 1.
  EXPECT_TRUE(res.items.empty());

  // The same binding is used again. The rebuild made the plan out of date but not the binding, so
  // planning again is enough to recover.
  auto again = PlanBinding(ws, bg_, req, **bound);
  ASSERT_TRUE(again);
  err = QueryPlanned(ws, bg_, req, **bound, *again, &res);
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(res.generations.at(media.id), 2u);
  ASSERT_EQ(res.items.size(), 1u);
  EXPECT_EQ(res.items[0].name, "clip.mp4");
}

// Follows one index through its life: plan, build, refresh, details, delete. Each writing step
// must bring back something observed earlier, namely the policy id, the generation or the
// revision, and the refusals show what happens without it.
TEST_F(WorkspaceTest, BuildRefreshDeleteAndDetails) {
  Workspace ws = PathSession();
  const Location path = Find(ws, "path");
  Request build = On(path, "docs");
  build.intent = "build";
  build.name = "docs";
  clistore::BuildResult res;
  base::Error err = Build(ws, bg_, build, nullptr, &res);
  EXPECT_EQ(
      err.Message(),
      "build requires expectedPolicy from an explicit build/refresh plan");
  auto plan = PlanRequest(ws, bg_, build);
  ASSERT_TRUE(plan) << plan.error().Message();
  ASSERT_TRUE(plan->policy);
  // The policy id ties the build to the rules shown in the plan. A caller has to plan first and
  // copy the id back, as the refusal above shows.
  build.expected_policy = plan->policy->id();
  std::vector<std::string> seen;
  err = Build(
      ws, bg_, build,
      [&](const scancontrol::Progress& p) {
        seen.push_back(p.current_directory);
      },
      &res);
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(res.generation, 1u);
  EXPECT_FALSE(seen.empty());
  const std::string id = res.library.id;

  // A refresh of the built index needs its pin.
  const Location lib = Find(ws, "library:" + id);
  Request refresh = On(lib);
  refresh.intent = "refresh";
  refresh.library_ids = std::vector<std::string>{id};
  auto rplan = PlanRequest(ws, bg_, refresh);
  ASSERT_TRUE(rplan) << rplan.error().Message();
  refresh.expected_policy = rplan->policy->id();
  // The policy is right but no generation is pinned, so replacing the existing index is a
  // conflict. With the pin {id: 1} the same request passes and produces generation 2.
  err = Build(ws, bg_, refresh, nullptr, &res);
  EXPECT_EQ(CodeOf(err), "conflict");
  EXPECT_EQ(err.Message(), "existing index requires its expected generation");
  refresh.generations = {{id, 1}};
  err = Build(ws, bg_, refresh, nullptr, &res);
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(res.generation, 2u);

  // Two libraries for a refresh.
  clistore::Library media = Register("media", "media", false);
  Request two = On(path);
  two.intent = "refresh";
  // The policy "x" is not a real id; it only has to be non-empty. The expected message shows that
  // the number of selected indexes is checked before the policy is compared.
  two.expected_policy = "x";
  two.library_ids = std::vector<std::string>{id, media.id};
  EXPECT_EQ(Build(ws, bg_, two, nullptr, &res).Message(),
            "refresh requires one index");

  // Details, then a guarded deletion.
  auto details = IndexDetails(ws, bg_, On(lib));
  ASSERT_TRUE(details) << details.error().Message();
  Request del = On(lib);
  del.intent = "delete";
  del.confirm_delete = true;
  // A prefix of the observed revision must not pass. The rest of the request is in order, so the
  // message can come only from the shortened revision.
  del.expected_revision = details->revision.substr(0, 63);
  EXPECT_EQ(DeleteIndex(ws, bg_, del).Message(),
            "confirmDelete and the observed revision are required");
  del.expected_revision = details->revision;
  EXPECT_EQ(DeleteIndex(ws, bg_, del).Message(),
            "expected generation required");
  // The pin is 2 because the refresh above replaced generation 1. Confirmation, revision and
  // generation are all needed before the index goes.
  del.generations = {{id, 2}};
  err = DeleteIndex(ws, bg_, del);
  ASSERT_FALSE(err) << err.Message();
  auto libs = Store().Libraries(bg_);
  ASSERT_TRUE(libs);
  // The one library left is media, registered for the refresh check, so the deletion took out just
  // the docs index.
  EXPECT_EQ(libs->size(), 1u);
}

TEST_F(WorkspaceTest, ItemDirectoryAndVerify) {
  clistore::Library media = Register("media", "media", true);
  Workspace ws = PathSession();
  const Location lib = Find(ws, "library:" + media.id);
  struct stat st;
  ASSERT_EQ(::stat((data_ + "/media/deep/clip.mp4").c_str(), &st), 0);
  // Items from an index carry a path that starts with the library id, followed by the path inside
  // the library. Size and modification time are taken from the real file, so the item describes it
  // as it stands.
  service::Item clip{.library_id = media.id,
                     .kind = "cold",
                     .path = "/" + media.id + "/deep/clip.mp4",
                     .size = 6,
                     .mod_time = static_cast<uint64_t>(st.st_mtim.tv_sec)};
  service::Item deep_dir{.library_id = media.id,
                         .path = "/" + media.id + "/deep/",
                         .is_dir = true};
  service::Item top{.library_id = media.id,
                    .path = "/" + media.id + "/song.mp3"};
  // A file maps to its parent directory, while a directory item, marked by is_dir and a trailing
  // slash, maps to itself. Both therefore give "deep". A file at the library root gives the empty
  // directory.
  EXPECT_EQ(*ItemDirectory(ws, bg_, On(lib), clip), "deep");
  EXPECT_EQ(*ItemDirectory(ws, bg_, On(lib), deep_dir), "deep");
  EXPECT_EQ(*ItemDirectory(ws, bg_, On(lib), top), "");
  service::Item stranger = clip;
  stranger.library_id = "other";
  auto nd = ItemDirectory(ws, bg_, On(lib), stranger);
  ASSERT_FALSE(nd);
  EXPECT_EQ(nd.error().Message(), "candidate library not selected");

  auto v = VerifyItem(ws, bg_, On(lib), clip);
  ASSERT_TRUE(v) << v.error().Message();
  EXPECT_EQ(*v, "exists");
  // The directory has to exist, or binding would fail first. With it in place, the refusal is
  // about clip.mp4 lying in deep and not below sub.
  ASSERT_FALSE(base::MkdirAll(data_ + "/media/sub"));
  auto outside = VerifyItem(ws, bg_, On(lib, "sub"), clip);
  ASSERT_FALSE(outside);
  EXPECT_EQ(outside.error().Message(),
            "candidate is outside selected directory");
  auto unselected = VerifyItem(ws, bg_, On(lib), stranger);
  ASSERT_FALSE(unselected);
  EXPECT_EQ(CodeOf(unselected.error()), "not_found");

  // A scan item is mapped first: outside the bound directory it fails.
  const Location path = Find(ws, "path");
  // A scan item has no library id, and its path starts at the root of the location. It lacks a
  // modification time here, which does not matter yet, because the next check fails before the
  // file is compared; the time is filled in further down.
  service::Item scan{.kind = "scan", .path = "/docs/report.pdf", .size = 3};
  auto mapped = VerifyItem(ws, bg_, On(path, "media"), scan);
  ASSERT_FALSE(mapped);
  EXPECT_EQ(mapped.error().Message(),
            "candidate directory outside selected scope");
  ASSERT_EQ(::stat((data_ + "/docs/report.pdf").c_str(), &st), 0);
  scan.mod_time = static_cast<uint64_t>(st.st_mtim.tv_sec);
  auto live = VerifyItem(ws, bg_, On(path), scan);
  ASSERT_TRUE(live) << live.error().Message();
  EXPECT_EQ(*live, "exists");
}

TEST_F(WorkspaceTest, ScanEmitsEveryMatchAndHonoursIgnoreRules) {
  // The rule is written before the session starts scanning. Without it, docs itself and
  // docs/notes.txt would match the query "s" too, so the single result below depends on the rule
  // being read.
  ASSERT_FALSE(base::WriteFile(data_ + "/.vevezuzaignore", "docs/\n"));
  Workspace ws = PathSession();
  const Location path = Find(ws, "path");
  Request req = On(path);
  req.mode = "contains";
  req.query = "s";  // song.mp3; docs/ and what it holds are ignored
  std::vector<std::string> emitted;
  analysis::Result res;
  base::Error err = ScanRequest(
      ws, bg_, req, std::nullopt,
      [&](const service::Item& item) {
        emitted.push_back(item.path);
        // An empty error tells the scan to go on. Matches are handed to this callback one at a
        // time, and res.items stays empty.
        return base::Error();
      },
      &res);
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(emitted, (std::vector<std::string>{"/media/song.mp3"}));
  EXPECT_LE(res.top_files.size(), 1u);
  EXPECT_LE(res.top_directories.size(), 1u);
  EXPECT_TRUE(res.items.empty());
  EXPECT_GE(res.coverage.exclusion_count, 1u);

  // Starting a scan inside an excluded directory is an error, not an empty result, so the caller
  // learns why nothing could be found.
  Request excluded = On(path, "docs");
  excluded.mode = "contains";
  excluded.query = "o";
  err = ScanRequest(ws, bg_, excluded, std::nullopt, nullptr, &res);
  EXPECT_EQ(err.Message(), "directory is excluded by search rules");
}

// Presents the fixture's data tree as one disk with the id "d1". The disk functions are injected,
// so the tests do not depend on the mounts of the machine they run on.
class FakeDiskTest : public WorkspaceTest {
 protected:
  // The lambdas copy root and store by value because the session calls them long after this
  // function has returned. With present false, discovery succeeds with an empty list, which stands
  // for a disk that has been unplugged.
  DiskFunctions Disks(bool present) {
    DiskFunctions d;
    const std::string root = data_;
    const std::string store = store_path_;
    d.discover = [present, root](
                     const base::Context&) -> base::Result<std::vector<Disk>> {
      if (!present) return std::vector<Disk>{};
      return std::vector<Disk>{Disk{.id = "d1",
                                    .name = "Data",
                                    .root = root,
                                    .search_root = root,
                                    .root_identity = "unix:1:1",
                                    .scope_token = "mount-scope"}};
    };
    d.select = [](const std::vector<Disk>& disks,
                  std::string_view sel) -> base::Result<Disk> {
      for (const Disk& disk : disks) {
        if (disk.id == sel) return disk;
      }
      return base::Fail(disk::kErrDiscoveryUnsupported);
    };
    // Treats data_/docs as if another file system were mounted there. This exclusion is why the
    // disk session further down does not list the docs library and why binding the disk at docs is
    // refused.
    d.new_profile = [](const std::string& index_store,
                       const Disk& disk) -> base::Result<DiskProfile> {
      DiskProfile p{.disk_id = disk.id,
                    .mount_scope = disk.scope_token,
                    .root = disk.search_root,
                    .root_identity = disk.root_identity,
                    .excluded_mounts = {disk.search_root + "/docs"},
                    .excluded_stores = {index_store, index_store + ".disks"}};
      // The token covers the disk id, the root and the excluded mount, so a profile with another
      // exclusion gets another token.
      p.token = LocationScope({p.disk_id, p.root, p.excluded_mounts[0]});
      return p;
    };
    return d;
  }
};

TEST_F(FakeDiskTest, DiskSessionsAndOwners) {
  clistore::Library media = Register("media", "media", true);
  clistore::Library docs = Register("docs", "docs", true);

  std::string sock = dir_ + "/q.sock";
  tess::peers::ScriptedHttpServer server(
      [](const tess::peers::HttpRequest& r) {
        tess::peers::HttpResponse resp;
        // The server gives two answers: the instance description for a target ending in /info, and
        // the same query page for other requests. Both name instance "inst", root "root1" and
        // generation 5; keep them in step, because the client side pins what the description
        // reported.
        if (r.target.ends_with("/info")) {
          resp.body =
              R"({"schemaVersion":1,"instanceId":"inst","pid":7,"indexes":[)"
              R"({"libraryId":"R1","name":"remote","resourceId":"res",)"
              R"("ownerDeviceId":"dev","rootInstanceId":"root1",)"
              R"("generation":5,"freshness":"fresh","querySupported":true}]})";
        } else {
          resp.body =
              R"({"schemaVersion":1,"instanceId":"inst","index":{)"
              R"("libraryId":"R1","rootInstanceId":"root1","generation":5},)"
              R"("items":[{"path":"/R1/a.txt","name":"a.txt"}],)"
              R"("nextCursor":"n2","complete":false})";
        }
        return resp;
      },
      {.unix_path = sock});
  // Connecting also fetches the description, so the connection already knows the instance's
  // indexes. The target "quillora:gone" stands for an instance that can't be reached. The socket
  // path is captured by value because sessions keep a copy of this function.
  auto connect =
      [sock](const base::Context& ctx,
             const std::string& target) -> base::Result<OwnerConnection> {
    if (target != "quillora:home") {
      return base::Fail(NewError("instance_unavailable", "gone"));
    }
    auto c = instanceclient::Client::New(sock, "");
    if (!c) return base::Fail(c.error());
    OwnerConnection conn{std::shared_ptr<instanceclient::Client>(std::move(*c)),
                         {}};
    if (base::Error err = conn.client->Info(ctx, &conn.info)) {
      return base::Fail(err);
    }
    return conn;
  };

  // Local default: disks, libraries, then reachable owners.
  Workspace ws =
      NewSession({.index_store = store_path_,
                  .owner_targets = {"quillora:gone", "quillora:home"},
                  .disks = Disks(true),
                  .connect_owner = connect});
  auto locs = ws.locations(bg_);
  ASSERT_TRUE(locs) << locs.error().Message();
  // The unreachable "quillora:gone" is left out without failing the listing, since it is one of
  // several sources here. The session named down below has it as default target, and there the
  // listing fails.
  EXPECT_EQ(Ids(*locs), (std::vector<std::string>{
                            "disk:d1", "library:" + media.id,
                            "library:" + docs.id, "quillora:home:R1"}));
  const Location owner = (*locs)[3];
  EXPECT_TRUE(owner.read_only);
  // The scope is made from the instance, the root instance and the library id. The generation is
  // not part of it, so a rebuild on the owner's side leaves the location's scope as it was.
  EXPECT_EQ(owner.scope, LocationScope({"inst", "root1", "R1"}));

  // The owner location: indexed reads only.
  Request q = On(owner);
  q.mode = "contains";
  q.query = "a";
  QueryResult res;
  base::Error err = Query(ws, bg_, q, &res);
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(res.generations.at("R1"), 5u);
  EXPECT_EQ(res.freshness, "fresh");
  EXPECT_FALSE(res.complete);
  EXPECT_EQ(res.next_cursor, "n2");
  // The request pinned nothing, yet the generation from the plan, 5, is sent along. The instance
  // can thus refuse a page from a newer index.
  EXPECT_NE(server.requests().back().body.find(R"("expectedGeneration":5)"),
            std::string::npos);
  Request build = On(owner);
  build.intent = "build";
  auto refused = PlanRequest(ws, bg_, build);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), "owner data permits indexed reads only");
  EXPECT_EQ(CodeOf(refused.error()), "read_only_target");
  analysis::Result scan;
  EXPECT_EQ(
      ScanRequest(ws, bg_, On(owner), std::nullopt, nullptr, &scan).Message(),
      "Quillora permits indexed reads only");

  // An instance as default target: only its indexes; unreachable fails.
  Workspace only = NewSession({.index_store = store_path_,
                               .default_target = "quillora:home",
                               .owner_targets = {"quillora:home"},
                               .connect_owner = connect});
  locs = only.locations(bg_);
  ASSERT_TRUE(locs);
  EXPECT_EQ(Ids(*locs), (std::vector<std::string>{"quillora:home:R1"}));
  Workspace down = NewSession({.index_store = store_path_,
                               .default_target = "quillora:gone",
                               .owner_targets = {"quillora:gone"},
                               .connect_owner = connect});
  // An unreachable default target is an error, so that a caller can tell it from an instance that
  // has no indexes.
  EXPECT_FALSE(down.locations(bg_));

  // A disk session lists its disk and only the libraries it does not
  // exclude; a vanished disk lists nothing, without error.
  Workspace disk = NewSession({.index_store = store_path_,
                               .root = data_,
                               .selected_disk = "d1",
                               .disks = Disks(true)});
  locs = disk.locations(bg_);
  ASSERT_TRUE(locs);
  EXPECT_EQ(Ids(*locs),
            (std::vector<std::string>{"disk:d1", "library:" + media.id}));
  Workspace gone = NewSession({.index_store = store_path_,
                               .root = data_,
                               .selected_disk = "d1",
                               .disks = Disks(false)});
  locs = gone.locations(bg_);
  ASSERT_TRUE(locs);
  EXPECT_TRUE(locs->empty());

  // The disk location: an excluded directory is refused; a never-indexed
  // disk binds the ordinary store's overlapping libraries for a search.
  const Location d1 = Find(ws, "disk:d1");
  auto excluded = Bind(ws, bg_, On(d1, "docs"));
  ASSERT_FALSE(excluded);
  EXPECT_EQ(CodeOf(excluded.error()), "usage");
  auto bound = Bind(ws, bg_, On(d1));
  ASSERT_TRUE(bound) << bound.error().Message();
  // Both libraries are bound here, docs included, although the disk session above does not list
  // docs. The count would drop to 1 if the listing rule were applied to this binding.
  EXPECT_EQ((*bound)->libraries.size(), 2u);
  EXPECT_EQ((*bound)->root, data_);
  // A vanished disk: not found, candidates listed, no instance contacted.
  const size_t before = server.requests().size();
  Workspace vanished = NewSession({.index_store = store_path_,
                                   .owner_targets = {"quillora:home"},
                                   .disks = Disks(false),
                                   .connect_owner = connect});
  auto nf = Bind(vanished, bg_, On(d1));
  ASSERT_FALSE(nf);
  EXPECT_EQ(CodeOf(nf.error()), "not_found");
  EXPECT_EQ(server.requests().size(), before);
}

}  // namespace
}  // namespace zodoriduvi::searchapp
