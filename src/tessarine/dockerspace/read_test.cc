// Reading analyses and views back, snapshot management, storage status and
// release, and the /api/docker-space/ handler, over a fake daemon whose
// containers' directories are real temporary trees.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include "base/encoding.h"
#include "base/json_reader.h"
#include "base/paths.h"
#include "tessarine/dockerspace/api.h"
#include "tessarine/dockerspace/fake_engine_test.h"
#include "tessarine/dockerspace/service.h"
#include "zodoriduvi/clistore/routines.h"

namespace tessarine::dockerspace {
namespace {

using testing::FakeEngine;
namespace hs = internal::httpserve;

// Base of the tests here: a temporary tree with two fake containers, a service whose capacity root
// lies in that tree, and helpers to analyse and to call the handler. In the checks a base::Error
// is true when it holds an error, so ASSERT_FALSE around a service call means the call succeeded;
// a base::Result is true on success instead.
class ReadFixture : public ::testing::Test {
 protected:
  // The directories are made before any Write, and the containers are put in the engine before the
  // service is built. mkdtemp fills in the X's in place, so the template has to be a writable
  // array and not a string literal.
  void SetUp() override {
    char tmpl[] = "/tmp/dockerspace-read-XXXXXX";
    root = ::mkdtemp(tmpl);
    engine = std::make_shared<FakeEngine>();
    Sh("mkdir -p " + root + "/a/upper/sub " + root + "/a/logs " + root +
       "/b/upper " + root + "/b/logs " + root + "/srv/data/deep");
    Write("a/upper/f1", std::string(20000, 'x'));
    Write("a/upper/sub/f2", "hello");
    Write("a/logs/a-json.log", std::string(3000, 'l'));
    Write("b/upper/w", std::string(9000, 'w'));
    Write("b/logs/b-json.log", "log");
    Write("srv/data/deep/big", std::string(50000, 'd'));
    Inspect a = FakeEngine::Make('a', "alpha", root + "/a/upper",
                                 root + "/a/logs/a-json.log");
    // The bind makes root/srv/data a directory of alpha's plan; the directory range test later
    // finds it among the candidates by this path.
    a.mounts = {FakeEngine::Bind(root + "/srv/data", "/data")};
    Inspect b = FakeEngine::Make('b', "beta", root + "/b/upper",
                                 root + "/b/logs/b-json.log");
    engine->containers = {a, b};
    svc = NewService();
  }
  // The fixture drops its reference to the service before the tree that holds the store is
  // deleted.
  void TearDown() override {
    svc.reset();
    Sh("rm -rf " + root);
  }
  // Builds another service on the same engine and capacity root. It sees the same store on disk
  // but shares no memory with the earlier service, which is how tests act out a restart or go on
  // after a release has closed the first one.
  std::shared_ptr<Service> NewService() {
    Service::Options o;
    o.engine = engine;
    o.capacity_root = root + "/cap";
    o.ctx = ctx;
    return std::make_shared<Service>(std::move(o));
  }
  // The assertion ends only this helper, not the calling test, which runs on with the failure
  // recorded. The command goes through the shell unquoted, so paths given to it must hold no
  // spaces or shell characters.
  void Sh(const std::string& cmd) {
    ASSERT_EQ(0, ::system(cmd.c_str())) << cmd;
  }
  // The path is relative to root and its parent directory must exist already, since the stream
  // creates a file but no directories.
  void Write(const std::string& rel, const std::string& data) {
    std::ofstream(root + "/" + rel) << data;
  }
  // Polls the job list until the job leaves "running": 1200 rounds of 25 ms, so about 30 seconds.
  // An ID that is not in the list is waited for just like a running job. On timeout the test is
  // marked failed and a default Job comes back.
  Job Wait(const std::string& id) {
    for (int i = 0; i < 1200; ++i) {
      for (const Job& j : svc->Jobs()) {
        if (j.id == id && j.state != "running") return j;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    ADD_FAILURE() << "job did not end";
    return Job{};
  }
  // Plans the selection, then starts a job with that plan's signature and waits for its end. The
  // generation is the one the caller expects to replace: 0 when the range has no snapshot yet,
  // then 1, 2 and so on for repeated runs. Any failed step returns a default Job, so callers check
  // for the state "succeeded".
  Job Analyze(const Selection& sel, uint64_t generation = 0) {
    auto plan = svc->MakeScopePlan(ctx, sel);
    EXPECT_TRUE(plan) << plan.error().Message();
    if (!plan) return Job{};
    auto id =
        svc->StartPlan(ctx, sel, plan->signature, generation, {}, std::nullopt);
    EXPECT_TRUE(id) << id.error().Message();
    if (!id) return Job{};
    return Wait(*id);
  }
  // Fills a request by hand and passes it straight to the handler, with no socket, so a test must
  // set handler first. The target is cut at the first '?': "/api/docker-space/view?generation=1"
  // gives the path "/api/docker-space/view" and the raw query "generation=1". Escapes such as %21
  // are left for the handler to decode.
  hs::Response Call(const std::string& method, const std::string& target,
                    const std::string& body = "") {
    hs::Request r;
    r.ctx = ctx;
    r.method = method;
    r.target = target;
    size_t q = target.find('?');
    r.path = target.substr(0, q);
    if (q != std::string::npos) r.raw_query = target.substr(q + 1);
    r.body = body;
    hs::Response w;
    handler(w, r);
    return w;
  }
  base::Context ctx;
  std::string root;
  std::shared_ptr<FakeEngine> engine;
  std::shared_ptr<Service> svc;
  hs::Handler handler;
};

// Walks from an empty store through one analysis, then reads it back on two roads: GetAnalysis
// with View, and ReadAnalysis with ReadView. The two differ in their messages and in how they
// treat an expected generation of 0.
TEST_F(ReadFixture, AnalysisViewsAndSavedViews) {
  Analysis a;
  // Nothing analysed yet: only a missing store means "not analysed".
  base::Error err = svc->GetAnalysis(ctx, Selection{}, &a);
  ASSERT_TRUE(err);
  EXPECT_EQ(CodeOf(err), "not_found");
  EXPECT_EQ(err.Message(), "尚未分析此范围");
  // Set to true beforehand, so the check after the failed read shows that the call did not turn it
  // to false.
  bool current = true;
  err = svc->ReadAnalysis(ctx, Selection{}, "", &a, &current);
  EXPECT_EQ(err.Message(), "未找到此快照条目");
  EXPECT_TRUE(current);
  auto none = svc->SavedViews();
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());

  ASSERT_EQ(Analyze(Selection{}).state, "succeeded");
  ASSERT_FALSE(svc->GetAnalysis(ctx, Selection{}, &a));
  // Two comparisons, as many as the fixture has containers.
  ASSERT_EQ(a.comparisons.size(), 2u);
  for (const Comparison& c : a.comparisons) {
    EXPECT_TRUE(c.exclusive_available) << c.id;
    EXPECT_FALSE(c.name.empty());
  }
  const uint64_t gen = a.snapshot.generation;

  // The web view: generation and snapshot ID guards, operations.
  ss::Query q;
  // The query still has its default expected generation here, which does not match the stored one,
  // so View refuses it although no snapshot ID is given.
  ViewAnswer v;
  err = svc->View(ctx, Selection{}, q, "", nullptr, &v);
  EXPECT_EQ(err.Message(), "分析结果已更新，请检查更新");
  q.expected_generation = gen;
  // A null pointer means that no snapshot ID is checked. A list holding one empty string is an ID
  // that was given and does not match, so it is refused even though the generation is now right.
  std::vector<std::string> empty_id{""};
  err = svc->View(ctx, Selection{}, q, "", &empty_id, &v);
  EXPECT_EQ(err.Message(), "目录快照来源已更新，请重新读取");
  ASSERT_FALSE(svc->View(ctx, Selection{}, q, "list", nullptr, &v));
  ASSERT_TRUE(std::holds_alternative<ss::Page>(v.value));
  EXPECT_FALSE(std::get<ss::Page>(v.value).items.empty());
  ASSERT_FALSE(svc->View(ctx, Selection{}, q, "tree", nullptr, &v));
  ASSERT_TRUE(std::holds_alternative<ss::Tree>(v.value));
  err = svc->View(ctx, Selection{}, q, "bogus", nullptr, &v);
  EXPECT_EQ(err.Message(), "无效目录查询");

  // The command view: saved view by name, guards and the file page.
  auto saved = svc->SavedViews();
  ASSERT_TRUE(saved) << saved.error().Message();
  ASSERT_FALSE(saved->empty());
  // Strictly less: the list is sorted by name and holds no name twice.
  for (size_t i = 1; i < saved->size(); ++i) {
    EXPECT_LT((*saved)[i - 1].snapshot.name, (*saved)[i].snapshot.name);
  }
  Analysis sv;
  ASSERT_FALSE(
      svc->ReadAnalysis(ctx, Selection{}, a.snapshot.name, &sv, &current));
  // A view read by its saved name is reported as not current, even though it is the same
  // generation that the unnamed read would give.
  EXPECT_FALSE(current);
  EXPECT_EQ(sv.snapshot.generation, gen);
  err = svc->ReadAnalysis(ctx, Selection{}, "nope", &sv, &current);
  EXPECT_EQ(err.Message(), "saved Docker view not found");
  ss::Query rq;
  // One past the stored generation, so it cannot match.
  rq.expected_generation = gen + 1;
  err = svc->ReadView(ctx, a, rq, "summary", "", &v);
  EXPECT_EQ(err.Message(), "snapshot generation changed");
  // For ReadView 0 switches the generation check off, which leaves the wrong snapshot ID as the
  // reason for the next refusal.
  rq.expected_generation = 0;
  err = svc->ReadView(ctx, a, rq, "summary", "other", &v);
  EXPECT_EQ(err.Message(), "snapshot identity changed");
  // Each entry breaks one path rule: absolute, a parent step alone or in front, an empty
  // component, a trailing slash, a "." component, a backslash. All must be refused with the same
  // message, before the directory is looked up by a name that could leave the view.
  for (std::string bad : {"/x", "..", "../x", "a//b", "a/", "a/./b", "a\\b"}) {
    rq.dir = bad;
    err = svc->ReadView(ctx, a, rq, "ls", "", &v);
    EXPECT_EQ(err.Message(), "node is outside the selected view") << bad;
  }
  rq.dir = "";
  // A matching snapshot ID passes the guard, and "summary" answers a single node where "ls" and
  // "top" answer a page.
  ASSERT_FALSE(svc->ReadView(ctx, a, rq, "summary", a.snapshot.id, &v));
  ASSERT_TRUE(std::holds_alternative<ss::Node>(v.value));
  err = svc->ReadView(ctx, a, rq, "sideways", "", &v);
  EXPECT_EQ(err.Message(), "unsupported query operation");
  // Restricting the kind to files makes sure the first item is a file, which the next step needs
  // as its directory argument.
  rq.kind = "files";
  ASSERT_FALSE(svc->ReadView(ctx, a, rq, "top", "", &v));
  // This refers into v, and the next ReadView overwrites v. The path is therefore copied into
  // rq.dir before that call, and top must not be used after it.
  const ss::Page& top = std::get<ss::Page>(v.value);
  ASSERT_FALSE(top.items.empty());
  EXPECT_EQ(top.snapshot.id, a.snapshot.id);
  // A file node answers a one-item page; a cursor on it is refused.
  rq.dir = top.items[0].path;
  rq.kind = "all";
  ASSERT_FALSE(svc->ReadView(ctx, a, rq, "top", "", &v));
  const ss::Page& file = std::get<ss::Page>(v.value);
  EXPECT_EQ(file.freshness, "snapshot");
  EXPECT_EQ(file.items.size(), 1u);
  rq.cursor = "c";
  err = svc->ReadView(ctx, a, rq, "ls", "", &v);
  EXPECT_EQ(err.Message(), "a file view has no continuation");
}

// Only the full range and the whole data directory are analysed. The range below it, "deep", has
// no snapshot of its own and must be cut out of the directory's snapshot when it is read.
TEST_F(ReadFixture, DirectoryRangeReadsFromTheWholeDirectory) {
  ASSERT_EQ(Analyze(Selection{}).state, "succeeded");
  auto all = svc->MakeScopePlan(ctx, Selection{});
  ASSERT_TRUE(all);
  std::string data_id;
  // The directory's ID is not known in advance, so it is looked up by the path that the fixture
  // bound into alpha.
  for (const Directory& d : all->candidates) {
    if (d.path == root + "/srv/data") data_id = d.id;
  }
  ASSERT_FALSE(data_id.empty());
  Selection whole;
  whole.directory_id = data_id;
  ASSERT_EQ(Analyze(whole).state, "succeeded");
  Selection sub = whole;
  // The ID of a relative path is its unpadded URL-safe base64: "deep" becomes "ZGVlcA".
  sub.relative_path_id = base::Base64RawURLEncode("deep");
  Analysis a;
  // Starts false, so the later check proves that the read set it.
  bool current = false;
  base::Error err = svc->ReadAnalysis(ctx, sub, "", &a, &current);
  ASSERT_FALSE(err) << err.Message();
  EXPECT_TRUE(current);
  // The cut-out range gets a root of its own: its path is empty while the display path still names
  // the real directory. Its 50000 bytes are those of the one file "big" that SetUp wrote there.
  EXPECT_EQ(a.snapshot.root_node.path, "");
  EXPECT_EQ(a.snapshot.root_node.display_path, root + "/srv/data/deep");
  EXPECT_EQ(a.snapshot.root_node.logical_bytes, 50000u);
  ss::Query q;
  ViewAnswer v;
  ASSERT_FALSE(svc->ReadView(ctx, a, q, "ls", "", &v));
  const ss::Page& page = std::get<ss::Page>(v.value);
  ASSERT_EQ(page.items.size(), 1u);
  // Item paths are relative to the new root, "big" and not "deep/big", and the path IDs have to
  // follow: "big" encodes to "Ymln". An ID left over from the whole directory would not fit the
  // path next to it.
  EXPECT_EQ(page.items[0].path, "big");
  EXPECT_EQ(page.items[0].path_id, base::Base64RawURLEncode("big"));
  EXPECT_EQ(page.directory.path, "");
  EXPECT_EQ(page.directory.path_id, "");
}

// Two analyses leave one current and one old generation. ManageSnapshot without confirmation only
// fills in the details; with confirmation it deletes one generation if a number is given, or the
// whole snapshot for nullopt, provided the revision still matches.
TEST_F(ReadFixture, ManageDetailsAndDeletion) {
  ASSERT_EQ(Analyze(Selection{}).state, "succeeded");
  ASSERT_EQ(Analyze(Selection{}, 1).state, "succeeded");
  auto plan = svc->MakeScopePlan(ctx, Selection{});
  ASSERT_TRUE(plan);
  const std::string name = ScopeSnapshotName(*plan);
  ss::StorageDetails d;
  // Another plan's scope name is refused before the store is opened.
  Selection one;
  one.container_id = std::string(64, 'a');
  base::Error err =
      svc->ManageSnapshot(ctx, one, name, "", std::nullopt, false, &d);
  EXPECT_EQ(CodeOf(err), "scope_changed");
  ASSERT_FALSE(
      svc->ManageSnapshot(ctx, Selection{}, name, "", std::nullopt, false, &d));
  ASSERT_EQ(d.versions.size(), 2u);
  const std::string revision = d.revision;
  // A stale revision changes nothing.
  err = svc->ManageSnapshot(ctx, Selection{}, name, std::string(64, '0'),
                            std::nullopt, true, &d);
  EXPECT_TRUE(base::Is(err, ss::kErrChanged));
  // One old generation: the catalogue stays as it was.
  uint64_t old_gen = 0;
  // With two versions of which one is current, this finds the single old generation.
  for (const ss::GenerationDetails& g : d.versions) {
    if (!g.current) old_gen = g.generation;
  }
  ASSERT_FALSE(
      svc->ManageSnapshot(ctx, Selection{}, name, revision, old_gen, true, &d));
  auto cat = svc->Catalog();
  ASSERT_TRUE(cat);
  // The catalogue is keyed by plan ID, not by snapshot name.
  EXPECT_FALSE(cat->at(plan->id).deleted);
  // The whole snapshot: tombstone, views file gone, reads say deleted.
  ASSERT_FALSE(
      svc->ManageSnapshot(ctx, Selection{}, name, "", std::nullopt, false, &d));
  // The revision comes from the unconfirmed call just above, made after the old generation was
  // deleted, and not from the one saved earlier.
  ASSERT_FALSE(svc->ManageSnapshot(ctx, Selection{}, name, d.revision,
                                   std::nullopt, true, &d));
  cat = svc->Catalog();
  ASSERT_TRUE(cat);
  // The entry stays in the catalogue with a mark instead of being erased; at() would throw if it
  // were gone. That mark is what lets the reads below say "deleted" and not "never analysed".
  EXPECT_TRUE(cat->at(plan->id).deleted);
  struct stat st;
  EXPECT_NE(
      0,
      ::lstat(
          base::PathJoin({svc->root(), kViewsDir, plan->id + ".json"}).c_str(),
          &st));
  Analysis a;
  err = svc->GetAnalysis(ctx, Selection{}, &a);
  EXPECT_EQ(err.Message(), "此范围快照已删除");
  bool current = false;
  err = svc->ReadAnalysis(ctx, Selection{}, "", &a, &current);
  EXPECT_EQ(err.Message(),
            "selected view was deleted; explicitly analyze to recreate it");
  // A deleted saved view is still found by name, and then gone.
  err = svc->ManageSavedSnapshot(ctx, name, "", std::nullopt, false, &d);
  EXPECT_TRUE(err);
  err = svc->ManageSavedSnapshot(ctx, "missing", "", std::nullopt, false, &d);
  EXPECT_EQ(err.Message(), "saved Docker view not found");
}

TEST_F(ReadFixture, StorageStatusAndRelease) {
  StorageUsage u;
  ASSERT_FALSE(svc->StorageStatus(ctx, &u));
  EXPECT_FALSE(u.present);
  EXPECT_TRUE(u.pending_release.empty());
  EXPECT_EQ(u.files, 0u);
  // A store that does not exist still has a revision of full length, and the same one on each
  // call, so there is something to compare against later.
  EXPECT_EQ(u.revision.size(), 64u);
  StorageUsage again;
  ASSERT_FALSE(svc->StorageStatus(ctx, &again));
  EXPECT_EQ(again.revision, u.revision);

  ASSERT_EQ(Analyze(Selection{}).state, "succeeded");
  ASSERT_FALSE(svc->StorageStatus(ctx, &u));
  EXPECT_TRUE(u.present);
  EXPECT_GT(u.files, 0u);
  EXPECT_GT(u.metadata_sets, 0u);
  // Lock files taken and released leave the revision alone; a changed
  // file changes it.
  {
    // The inner block lets the lock go before the status is read again.
    auto l = zodoriduvi::clistore::LockFile(
        ctx, base::PathJoin({svc->root(), "analysis.lock"}), {});
    ASSERT_TRUE(l);
  }
  ASSERT_FALSE(svc->StorageStatus(ctx, &again));
  EXPECT_EQ(again.revision, u.revision);
  // A 24-hex directory one level deeper does not count.
  Sh("mkdir -p " + svc->root() + "/views/0123456789abcdef01234567");
  ASSERT_FALSE(svc->StorageStatus(ctx, &again));
  EXPECT_EQ(again.metadata_sets, u.metadata_sets);
  // From here on u holds a stale revision and again the current one; the release guards below use
  // both.
  EXPECT_NE(again.revision, u.revision);

  // Guards: revision length, a changed store, a held analysis lock.
  StorageUsage r;
  // One character short of the 64 a revision has, so it is refused as an invalid request. The
  // stale but well-formed revision after it is refused as changed instead.
  base::Error err = svc->ReleaseStorage(ctx, std::string(63, 'a'), &r);
  EXPECT_TRUE(base::Is(err, ss::kErrInvalidRequest));
  err = svc->ReleaseStorage(ctx, u.revision, &r);
  EXPECT_TRUE(base::Is(err, ss::kErrChanged));
  {
    // The revision is the current one this time, so the held lock is the only reason to refuse.
    // The lock object has to live until the release call has returned.
    auto l = zodoriduvi::clistore::LockFile(
        ctx, base::PathJoin({svc->root(), "analysis.lock"}), {});
    ASSERT_TRUE(l);
    err = svc->ReleaseStorage(ctx, again.revision, &r);
    EXPECT_TRUE(base::Is(err, zodoriduvi::clistore::kErrIndexLocked));
  }
  // The three refused releases must have left the store in place.
  ASSERT_TRUE(svc->StorageStatus(ctx, &u).ok());
  EXPECT_TRUE(u.present);
  ASSERT_FALSE(svc->ReleaseStorage(ctx, again.revision, &r));
  // The answer describes the store that was released: it was present and had the revision passed
  // in. That it is gone shows only in the next status.
  EXPECT_TRUE(r.present);
  EXPECT_EQ(r.revision, again.revision);
  ASSERT_FALSE(svc->StorageStatus(ctx, &u));
  EXPECT_FALSE(u.present);
  // The service is closed for good.
  auto plan = svc->MakeScopePlan(ctx, Selection{});
  // Making a plan still works after the release; it is starting a job that is refused.
  ASSERT_TRUE(plan);
  auto id =
      svc->StartPlan(ctx, Selection{}, plan->signature, 0, {}, std::nullopt);
  ASSERT_FALSE(id);
  EXPECT_EQ(CodeOf(id.error()), "unavailable");

  // A leftover pending directory alone is reported and removed.
  struct stat st2;
  auto fresh = NewService();
  // Passing true creates the store, which the mv then renames to the pending name, as if a release
  // had stopped right after its rename.
  auto store = fresh->OpenStore(true);
  ASSERT_TRUE(store);
  Sh("mv " + fresh->root() + " " + fresh->root() + ".releasing");
  ASSERT_FALSE(fresh->StorageStatus(ctx, &u));
  EXPECT_TRUE(u.present);
  EXPECT_EQ(u.pending_release, fresh->root() + ".releasing");
  // With nothing but the pending directory left, an empty revision is accepted.
  ASSERT_FALSE(fresh->ReleaseStorage(ctx, "", &r));
  EXPECT_NE(0, ::lstat((fresh->root() + ".releasing").c_str(), &st2));
  // A symbolic link as the store root is no store.
  Sh("mkdir -p " + root + "/elsewhere && ln -s " + root + "/elsewhere " +
     fresh->root());
  // The link points to a real directory, so a check that followed it would find nothing wrong. The
  // status has to look at the link itself.
  err = fresh->StorageStatus(ctx, &u);
  EXPECT_TRUE(base::Is(err, zodoriduvi::clistore::kErrNotStore));
}

// A caller may hand in the revision of the very record that receives the
// answer; the guard must still hold.
TEST_F(ReadFixture, RevisionGuardsHoldWhenTheAnswerIsTheGuard) {
  // Takes details and a storage status first, then runs more analyses so that the revisions held
  // in them go stale, and passes each record as both guard and answer.
  ASSERT_EQ(Analyze(Selection{}).state, "succeeded");
  ASSERT_EQ(Analyze(Selection{}, 1).state, "succeeded");
  auto plan = svc->MakeScopePlan(ctx, Selection{});
  ASSERT_TRUE(plan);
  const std::string name = ScopeSnapshotName(*plan);
  ss::StorageDetails d;
  ASSERT_FALSE(
      svc->ManageSnapshot(ctx, Selection{}, name, "", std::nullopt, false, &d));
  uint64_t old_gen = 0;
  for (const ss::GenerationDetails& g : d.versions) {
    if (!g.current) old_gen = g.generation;
  }
  StorageUsage u;
  ASSERT_FALSE(svc->StorageStatus(ctx, &u));
  // The store moves on: both revisions are stale now.
  ASSERT_EQ(Analyze(Selection{}, 2).state, "succeeded");
  // d supplies the expected revision and also receives the answer. If the call cleared or refilled
  // d before comparing, it would compare the new revision with itself and delete the old
  // generation.
  base::Error err = svc->ManageSnapshot(ctx, Selection{}, name, d.revision,
                                        old_gen, true, &d);
  EXPECT_TRUE(base::Is(err, ss::kErrChanged)) << err.Message();
  ASSERT_FALSE(
      svc->ManageSnapshot(ctx, Selection{}, name, "", std::nullopt, false, &d));
  ss::StorageDetails stale = d;
  ASSERT_EQ(Analyze(Selection{}, 3).state, "succeeded");
  // Puts back the details taken before the latest analysis, so the revision inside d is stale
  // again. This time the whole snapshot is at stake, which is why the catalogue is checked
  // afterwards.
  d = stale;
  err = svc->ManageSnapshot(ctx, Selection{}, name, d.revision, std::nullopt,
                            true, &d);
  EXPECT_TRUE(base::Is(err, ss::kErrChanged)) << err.Message();
  auto cat = svc->Catalog();
  ASSERT_TRUE(cat);
  EXPECT_FALSE(cat->at(plan->id).deleted);
  // The same overlap for the storage record: u was filled before the last two analyses and is both
  // guard and answer.
  err = svc->ReleaseStorage(ctx, u.revision, &u);
  EXPECT_TRUE(base::Is(err, ss::kErrChanged)) << err.Message();
  ASSERT_FALSE(svc->StorageStatus(ctx, &u));
  EXPECT_TRUE(u.present);
}

// Deletion and release meet links planted where directories were: a link
// is removed as a link, its target outside the store stays untouched, and
// whatever a failed step leaves behind is what the next status reports.
class PlantedLinkFixture : public ReadFixture {
 protected:
  // The base runs first because it sets root. The outside tree lies below root but not in the
  // store, so the base teardown still removes it while no store deletion should reach it.
  void SetUp() override {
    ReadFixture::SetUp();
    outside = root + "/outside";
    Sh("mkdir -p " + outside + "/keep && echo precious > " + outside +
       "/keep/file && echo also > " + outside + "/top");
  }
  // Unmounts before the base deletes the tree, since rm cannot remove a mount point. The reverse
  // sort puts nested mounts ahead of the ones that hold them, and -r makes xargs do nothing when
  // there are none. The pipeline's status is that of xargs, so a grep without matches does not
  // count as a failure.
  void TearDown() override {
    // A test that stopped half way may leave its tmpfs mounted below root.
    const std::string cmd = "awk '{print $2}' /proc/self/mounts | grep '^" +
                            root + "/' | sort -r | xargs -r umount -l";
    if (::system(cmd.c_str()) != 0) ADD_FAILURE() << cmd;
    ReadFixture::TearDown();
  }
  // Checks the content of the nested file, that the top file exists, and that "keep" is still a
  // real directory. The last lstat fills st, so the mode tested is that of "keep". Extra files are
  // not noticed.
  void ExpectOutsideIntact() {
    std::ifstream f(outside + "/keep/file");
    std::string text;
    std::getline(f, text);
    EXPECT_EQ(text, "precious");
    struct stat st;
    EXPECT_EQ(0, ::lstat((outside + "/top").c_str(), &st));
    EXPECT_EQ(0, ::lstat((outside + "/keep").c_str(), &st));
    EXPECT_TRUE(S_ISDIR(st.st_mode));
  }
  // Uses lstat, so a link whose target is gone still counts as existing.
  bool Exists(const std::string& p) {
    struct stat st;
    return ::lstat(p.c_str(), &st) == 0;
  }
  std::string outside;
};

// Three analyses give generations 1 to 3, the last one current, so there are two old ones to
// tamper with in different ways.
TEST_F(PlantedLinkFixture, GenerationDeletionRemovesLinksNotTargets) {
  ASSERT_EQ(Analyze(Selection{}).state, "succeeded");
  ASSERT_EQ(Analyze(Selection{}, 1).state, "succeeded");
  ASSERT_EQ(Analyze(Selection{}, 2).state, "succeeded");
  auto plan = svc->MakeScopePlan(ctx, Selection{});
  ASSERT_TRUE(plan);
  const std::string name = ScopeSnapshotName(*plan);
  // Opened without creating, only to learn the paths of the generation directories.
  auto store = svc->OpenStore(false);
  ASSERT_TRUE(store);
  ss::StorageDetails d;
  ASSERT_FALSE(
      svc->ManageSnapshot(ctx, Selection{}, name, "", std::nullopt, false, &d));
  std::vector<uint64_t> old;
  for (const ss::GenerationDetails& g : d.versions) {
    if (!g.current) old.push_back(g.generation);
  }
  ASSERT_EQ(old.size(), 2u);

  // A directory inside an old generation swapped for a link to the outside.
  const std::string gen = store->GenerationDir(name, old[0]);
  // After this command "inner" is a link in the old generation that points to the outside tree.
  Sh("mkdir -p " + gen + "/inner && echo x > " + gen + "/inner/f && rm -rf " +
     gen + "/inner && ln -s " + outside + " " + gen + "/inner");
  ASSERT_FALSE(
      svc->ManageSnapshot(ctx, Selection{}, name, "", std::nullopt, false, &d));
  // The details are read again after the link is planted, so that the guard sees the store as it
  // now is and the deletion itself is tested.
  base::Error del =
      svc->ManageSnapshot(ctx, Selection{}, name, d.revision, old[0], true, &d);
  ASSERT_FALSE(del) << del.Message();
  EXPECT_FALSE(Exists(gen));
  // The temporary name used while deleting must not be left behind either.
  EXPECT_FALSE(Exists(gen + ".deleting"));
  ExpectOutsideIntact();

  // The other old generation itself swapped for a link: refused as not
  // the store's own, nothing removed on either side of the link.
  const std::string gen2 = store->GenerationDir(name, old[1]);
  // The real generation is moved out of the store, not deleted, so that the manifest check below
  // can show it was left alone.
  Sh("mv " + gen2 + " " + root + "/moved-gen && ln -s " + outside + " " + gen2);
  ASSERT_FALSE(
      svc->ManageSnapshot(ctx, Selection{}, name, "", std::nullopt, false, &d));
  base::Error err =
      svc->ManageSnapshot(ctx, Selection{}, name, d.revision, old[1], true, &d);
  EXPECT_TRUE(err);
  ExpectOutsideIntact();
  EXPECT_TRUE(Exists(root + "/moved-gen/manifest.json"));
  // The current view still reads.
  Analysis a;
  EXPECT_FALSE(svc->GetAnalysis(ctx, Selection{}, &a));
  // Neither the deletion nor the refused one touched generation 3, the current one.
  EXPECT_EQ(a.snapshot.generation, 3u);
}

TEST_F(PlantedLinkFixture, ReleaseRemovesLinksNotTargets) {
  ASSERT_EQ(Analyze(Selection{}).state, "succeeded");
  // The views directory swapped for a link, and a link planted inside a
  // snapshot directory's generations.
  const std::string store_root = svc->root();
  Sh("rm -rf " + store_root + "/views && ln -s " + outside + " " + store_root +
     "/views");
  StorageUsage u;
  ASSERT_FALSE(svc->StorageStatus(ctx, &u));
  EXPECT_TRUE(u.present);
  // The status walks the link as a link: the outside files are not
  // counted (the two outside files would add 2 to files).
  StorageUsage before = u;
  // If the status followed the link, this new file would change the count and the revision.
  Sh("echo more > " + outside + "/keep/other");
  ASSERT_FALSE(svc->StorageStatus(ctx, &u));
  EXPECT_EQ(u.files, before.files);
  EXPECT_EQ(u.revision, before.revision);
  StorageUsage r;
  // The revision stayed valid although the link's target changed, and the release must drop the
  // link without emptying the target.
  ASSERT_FALSE(svc->ReleaseStorage(ctx, u.revision, &r));
  EXPECT_FALSE(Exists(store_root));
  EXPECT_FALSE(Exists(store_root + ".releasing"));
  ExpectOutsideIntact();
  EXPECT_TRUE(Exists(outside + "/keep/other"));
  ASSERT_FALSE(svc->StorageStatus(ctx, &u));
  EXPECT_FALSE(u.present);
}

// Makes a release fail in the middle, looks at what it leaves behind, and lets a second service
// finish it.
TEST_F(PlantedLinkFixture, InterruptedReleaseIsReportedAndFinished) {
  ASSERT_EQ(Analyze(Selection{}).state, "succeeded");
  // A mount inside the store stops the removal half way: the removal never
  // crosses into another file system.
  const std::string store_root = svc->root();
  const std::string mnt = store_root + "/views/mnt";
  Sh("mkdir -p " + mnt);
  // Mounting needs privileges that the test may not have, so a refusal skips the test and is no
  // failure. The teardown still runs after a skip.
  if (::system(("mount -t tmpfs -o size=1m tmpfs " + mnt + " 2>/dev/null")
                   .c_str()) != 0) {
    GTEST_SKIP() << "cannot mount a tmpfs here";
  }
  Sh("echo inside > " + mnt + "/file");
  StorageUsage u;
  ASSERT_FALSE(svc->StorageStatus(ctx, &u));
  StorageUsage r;
  // The release first renames the store to its pending name and then deletes. The rename carries
  // the mount along, and the deletion fails when it comes to it, which gives the state checked
  // below.
  base::Error err = svc->ReleaseStorage(ctx, u.revision, &r);
  EXPECT_TRUE(err);
  // Half-deleted: the store sits under its pending name, and a status
  // (of a new service, as after a restart) says so.
  const std::string pending = store_root + ".releasing";
  EXPECT_FALSE(Exists(store_root));
  ASSERT_TRUE(Exists(pending));
  EXPECT_TRUE(Exists(pending + "/views/mnt/file"));
  auto fresh = NewService();
  StorageUsage after;
  ASSERT_FALSE(fresh->StorageStatus(ctx, &after));
  EXPECT_TRUE(after.present);
  EXPECT_EQ(after.pending_release, pending);
  // Once the mount is gone a release finishes the removal.
  Sh("umount " + pending + "/views/mnt");
  // Read again after the unmount so that the release gets the revision of the pending directory as
  // it is now.
  ASSERT_FALSE(fresh->StorageStatus(ctx, &after));
  ASSERT_FALSE(fresh->ReleaseStorage(ctx, after.revision, &r));
  EXPECT_FALSE(Exists(pending));
  ASSERT_FALSE(fresh->StorageStatus(ctx, &after));
  EXPECT_FALSE(after.present);
  ExpectOutsideIntact();
}

// Goes through the handler only: first methods, paths and malformed input, then one complete pass
// from plan to deletion, in which each answer supplies the values of the next request.
TEST_F(ReadFixture, APIRoutesAndErrors) {
  handler = NewAPIHandler(engine, svc);
  hs::Response w = Call("GET", "/api/docker-space/jobs");
  EXPECT_EQ(w.status, 200);
  // An empty job list is written as an empty array with a newline, not as null.
  EXPECT_EQ(w.body, "[]\n");
  EXPECT_EQ(w.header.Get("Content-Type"), "application/json");
  w = Call("PUT", "/api/docker-space/state");
  EXPECT_EQ(w.status, 405);
  EXPECT_EQ(w.header.Get("Allow"), "GET");
  // A 405 on jobs, a path that takes both GET and POST, carries no Allow header, unlike the one on
  // state.
  w = Call("PUT", "/api/docker-space/jobs");
  EXPECT_EQ(w.status, 405);
  EXPECT_EQ(w.header.Get("Allow"), "");
  // The trailing slash makes this a different path, and the answer is the plain text 404, not a
  // JSON error.
  w = Call("GET", "/api/docker-space/jobs/");
  EXPECT_EQ(w.status, 404);
  EXPECT_EQ(w.body, "404 page not found\n");

  const std::string bad_job =
      R"({"error":{"code":"usage","message":"无效任务请求"}})"
      "\n";
  // An unknown field, a second document after the first, and a body of more than 9000 bytes must
  // all give the same usage error.
  for (std::string body :
       {std::string(R"({"bogus":1})"), std::string("{} {}"),
        "{\"signature\":\"" + std::string(9000, 'x') + "\"}"}) {
    w = Call("POST", "/api/docker-space/jobs", body);
    EXPECT_EQ(w.status, 400);
    EXPECT_EQ(w.body, bad_job);
  }
  // The limit is what fits in signed 64-bit nanoseconds, at most 9223372036854775807. 9223372037
  // seconds would be 9223372037000000000 and overflow; one second less fits. The second request
  // therefore passes this check and fails later on its signature, with 409.
  w = Call("POST", "/api/docker-space/jobs",
           R"({"signature":"x","finishAfterSeconds":9223372037})");
  EXPECT_EQ(w.status, 400);
  EXPECT_NE(w.body.find("自动完成时间无效"), std::string::npos);
  w = Call("POST", "/api/docker-space/jobs",
           R"({"signature":"x","finishAfterSeconds":9223372036})");
  EXPECT_EQ(w.status, 409);
  EXPECT_NE(w.body.find("scope_changed"), std::string::npos);

  w = Call("GET", "/api/docker-space/view");
  EXPECT_EQ(w.status, 400);
  EXPECT_NE(w.body.find("需要快照版本"), std::string::npos);
  // The escapes decode to "!!", which is not in the URL-safe base64 alphabet, so the path ID is
  // refused.
  w = Call("GET", "/api/docker-space/view?generation=1&pathID=%21%21");
  EXPECT_EQ(w.status, 400);

  const std::string rev(64, 'a');
  // Zero, a negative number, a quoted number and a fraction: a generation has to be a positive
  // JSON integer. Name, confirmation and revision length are all in order, so the refusal comes
  // from the generation.
  for (std::string g : {"0", "-1", "\"5\"", "1.5"}) {
    w = Call("POST", "/api/docker-space/snapshot",
             R"({"name":"n","confirmDelete":true,"expectedRevision":")" + rev +
                 R"(","generation":)" + g + "}");
    EXPECT_EQ(w.status, 400) << g;
    EXPECT_NE(w.body.find("无效快照版本"), std::string::npos) << g;
  }
  // The revision has the right length, which leaves the missing confirmation as the reason to
  // refuse.
  w = Call("POST", "/api/docker-space/snapshot",
           R"({"name":"n","confirmDelete":false,"expectedRevision":")" + rev +
               "\"}");
  EXPECT_EQ(w.status, 400);
  EXPECT_NE(w.body.find("需要明确确认和最新快照详情"), std::string::npos);

  // The whole road: plan, job, analysis, views, details, deletion.
  w = Call("GET", "/api/docker-space/plan");
  ASSERT_EQ(w.status, 200) << w.body;
  Plan plan;
  ASSERT_FALSE(base::DecodeJson(w.body, &plan));
  w = Call(
      "POST", "/api/docker-space/jobs",
      R"({"signature":")" + plan.signature + R"(","expectedGeneration":0})");
  ASSERT_EQ(w.status, 202) << w.body;
  // The answer puts the 24-character job ID right after a fixed opening of 10 characters. Changing
  // the shape of that body breaks this cut, and Wait would then time out.
  std::string id = w.body.substr(10, 24);
  EXPECT_EQ(Wait(id).state, "succeeded");
  w = Call("GET", "/api/docker-space/analysis");
  ASSERT_EQ(w.status, 200) << w.body;
  Analysis a;
  ASSERT_FALSE(base::DecodeJson(w.body, &a));
  const std::string gen = std::to_string(a.snapshot.generation);
  // The generation is right but no snapshot ID is given. Over HTTP both are needed, and the next
  // request shows the reverse case, a right ID with a wrong generation.
  w = Call("GET", "/api/docker-space/view?generation=" + gen);
  EXPECT_EQ(w.status, 409);
  EXPECT_NE(w.body.find("目录快照来源已更新，请重新读取"), std::string::npos);
  w = Call("GET",
           "/api/docker-space/view?generation=0&snapshot=" + a.snapshot.id);
  EXPECT_NE(w.body.find("分析结果已更新，请检查更新"), std::string::npos);
  for (std::string op : {"", "tree", "detail"}) {
    w = Call("GET", "/api/docker-space/view?op=" + op + "&generation=" + gen +
                        "&snapshot=" + a.snapshot.id);
    EXPECT_EQ(w.status, 200) << op << w.body;
  }
  w = Call("GET", "/api/docker-space/snapshot?name=" + a.snapshot.name);
  ASSERT_EQ(w.status, 200) << w.body;
  auto doc = base::ParseJson(w.body);
  ASSERT_TRUE(doc);
  std::string revision;
  // Picks the revision out of the details, since the deletion below is accepted only with the
  // current one.
  for (const auto& m : doc->members()) {
    if (m.name == "revision") revision = m.value.text();
  }
  ASSERT_EQ(revision.size(), 64u);
  w = Call("POST", "/api/docker-space/snapshot",
           R"({"name":")" + a.snapshot.name +
               R"(","confirmDelete":true,"expectedRevision":")" + revision +
               "\"}");
  EXPECT_EQ(w.status, 200) << w.body;
  // The answer says outright that source files were not deleted; only the snapshot was.
  EXPECT_EQ(w.body, "{\"deleted\":true,\"sourceFilesDeleted\":false}\n");
  w = Call("GET", "/api/docker-space/analysis");
  EXPECT_EQ(w.status, 404);
  EXPECT_NE(w.body.find("此范围快照已删除"), std::string::npos);
  w = Call("POST", "/api/docker-space/cancel?job=nope");
  EXPECT_EQ(w.status, 404);
  // The container is still found after its snapshot is gone, under the ID of 64 times 'a' that the
  // fake engine gave it.
  w = Call("GET", "/api/docker-space/container?id=" + std::string(64, 'a'));
  EXPECT_EQ(w.status, 200) << w.body;
}

// Without a service the job routes do not exist, while state still answers from the engine alone.
TEST_F(ReadFixture, APIWithoutServiceAndUnreachableDaemon) {
  handler = NewAPIHandler(engine, nullptr);
  EXPECT_EQ(Call("GET", "/api/docker-space/jobs").status, 404);
  hs::Response w = Call("GET", "/api/docker-space/state");
  ASSERT_EQ(w.status, 200);
  EXPECT_NE(w.body.find("\"available\":true"), std::string::npos);
  EXPECT_NE(w.body.find("\"daemonId\":\"daemon-1\""), std::string::npos);

  // A package error outside the status table answers 500 with its code.
  struct Failing final : Engine {
    // This error differs in code and text from those of the other calls. Both answers below carry
    // "decide", which shows that they report the failure of this call.
    base::Result<Info> GetInfo(const base::Context&) override {
      return base::Fail(Fail(kCodeDecisionRequired, "decide"));
    }
    base::Result<std::vector<Inspect>> List(const base::Context&) override {
      return base::Fail(Fail(kCodeUnavailable, "无法连接 Docker"));
    }
    base::Result<Inspect> GetInspect(const base::Context&, const std::string&,
                                     bool) override {
      return base::Fail(Fail(kCodeUnavailable, "无法连接 Docker"));
    }
    // Succeeds with no size, so this call adds no error of its own.
    base::Result<std::optional<int64_t>> ImageSize(
        const base::Context&, const std::string&) override {
      return std::optional<int64_t>();
    }
  };
  auto failing = std::make_shared<Failing>();
  Service::Options o;
  o.engine = failing;
  o.capacity_root = root + "/cap";
  handler = NewAPIHandler(failing, std::make_shared<Service>(std::move(o)));
  // An engine failure is not an HTTP error for state: it answers 200 with available false and the
  // reason. The same failure on plan becomes a 500.
  w = Call("GET", "/api/docker-space/state");
  EXPECT_EQ(w.status, 200);
  EXPECT_EQ(w.body,
            "{\"available\":false,\"containers\":[],\"reason\":\"decide\","
            "\"scanStarted\":false}\n");
  w = Call("GET", "/api/docker-space/plan");
  EXPECT_EQ(w.status, 500);
  EXPECT_EQ(w.body,
            "{\"error\":{\"code\":\"decision_required\",\"message\":"
            "\"decide\"}}\n");
}

}  // namespace
}  // namespace tessarine::dockerspace

namespace tessarine::dockerspace {
namespace {

// A views file that cannot be written after the catalogue is saved does
// not fail the publication; the job reports it.
TEST_F(ReadFixture, UnwritableViewsFileIsAWarning) {
  // The analysis covers everything, but the obstacle is planted for the range of alpha alone,
  // because the full run also publishes the views of its member ranges.
  Selection one;
  one.container_id = std::string(64, 'a');
  auto member = svc->MakeScopePlan(ctx, one);
  ASSERT_TRUE(member);
  // Creates the store first, so that the obstacle goes into an existing one.
  ASSERT_TRUE(svc->OpenStore(true));
  // A directory sits where the views file belongs, and a file cannot take the place of a
  // directory.
  Sh("mkdir -p " + svc->root() + "/views/" + member->id + ".json");
  Job job = Analyze(Selection{});
  ASSERT_EQ(job.state, "succeeded") << job.error;
  // Exactly one warning: only the blocked views file is reported.
  ASSERT_EQ(job.warnings.size(), 1u);
  EXPECT_TRUE(job.warnings[0].starts_with("views file not written: "))
      << job.warnings[0];
  Analysis a;
  // Alpha's range is still readable, because its catalogue entry was saved even though its views
  // file was not.
  EXPECT_FALSE(svc->GetAnalysis(ctx, one, &a));
}

}  // namespace
}  // namespace tessarine::dockerspace

namespace tessarine::dockerspace {
namespace {

// Only a missing store reads as "not analysed"; a store that cannot be
// opened says why.
TEST_F(ReadFixture, OnlyAMissingStoreIsNotAnalysed) {
  // A plain file takes the place of the store directory. The path exists, so this is a store that
  // cannot be opened and not a missing one.
  Sh("mkdir -p " + root + " && touch " + svc->root());
  Analysis a;
  base::Error err = svc->GetAnalysis(ctx, Selection{}, &a);
  ASSERT_TRUE(err);
  EXPECT_NE(err.Message(), "尚未分析此范围");
  EXPECT_NE(CodeOf(err), "not_found");
}

// A composite range whose plan has no directory answers not_found instead
// of reading past an empty list.
TEST_F(ReadFixture, CompositeRangeWithoutDirectory) {
  auto all = svc->MakeScopePlan(ctx, Selection{});
  ASSERT_TRUE(all);
  auto store = svc->OpenStore(true);
  ASSERT_TRUE(store);
  // Built by hand: the selection names a real directory ID but the plan's own directory list stays
  // empty, so code that took its first entry unchecked would read out of bounds.
  Plan plan;
  plan.selection.directory_id = all->directories[0].id;
  Analysis a;
  base::Error err = svc->ReadCompositeRange(ctx, *store, plan, &a);
  ASSERT_TRUE(err);
  EXPECT_EQ(CodeOf(err), "not_found");
  EXPECT_EQ(err.Message(),
            "composite directory metadata is missing; explicitly analyze with "
            "ensure to publish it");
}

}  // namespace
}  // namespace tessarine::dockerspace
