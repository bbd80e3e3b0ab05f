// Publication beyond the analysis job: views derived for readers
// (DeriveMember, MaterializeReferenceRange), the republication of legacy
// composites (MigrateLegacy), the rollback of a publication that fails or
// is cancelled midway, and how often a job asks the Engine.
#include <dirent.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <map>
#include <optional>
#include <set>

#include "base/encoding.h"
#include "base/paths.h"
#include "tessarine/dockerspace/scripted_engine_test.h"
#include "tessarine/dockerspace/service.h"
#include "tessarine/dockerspace/service_fixture_test.h"
#include "zodoriduvi/clistore/routines.h"
#include "zodoriduvi/spacesnapshot/treefile.h"
#include "zodoriduvi/storageplan/observe.h"
#include "zodoriduvi/storageplan/probes.h"

namespace tessarine::dockerspace {
namespace {

namespace cs = zodoriduvi::clistore;
using testing::ServiceFixture;

std::set<std::string> Names(const std::string& dir) {
  std::set<std::string> out;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (dirent* e = ::readdir(d)) {
      std::string n = e->d_name;
      if (n != "." && n != "..") out.insert(n);
    }
    ::closedir(d);
  }
  return out;
}

std::string FileOr(const std::string& path, const std::string& absent) {
  auto data = cs::ReadFilePrefix(path, 1 << 24);
  return data ? *data : absent;
}

class PublishFixture : public ServiceFixture {
 protected:
  // A whole-daemon analysis: publishes the member views of alpha and beta
  // and the whole-daemon view.
  void SetUp() override {
    ServiceFixture::SetUp();
    Job job = Analyze(Selection{});
    ASSERT_EQ(job.state, "succeeded") << job.error;
    auto s = svc->OpenStore(false);
    ASSERT_TRUE(s);
    store = *s;
    auto w = svc->MakeScopePlan(ctx, Selection{});
    ASSERT_TRUE(w);
    whole = *w;
    Selection sa;
    sa.container_id = std::string(64, 'a');
    auto a = svc->MakeScopePlan(ctx, sa);
    ASSERT_TRUE(a);
    alpha = *a;
  }

  // The store's views as readers find them: the catalogue, the views
  // files, and per composite snapshot its current.json and generations
  // (directory snapshots are measurements, not views, and a composite
  // directory with neither is invisible).
  std::map<std::string, std::string> Views() {
    std::map<std::string, std::string> out;
    const std::string r = svc->root();
    out["catalog"] = FileOr(base::PathJoin({r, kCatalogFile}), "<none>");
    for (const std::string& v : Names(base::PathJoin({r, kViewsDir}))) {
      out["views/" + v] = FileOr(base::PathJoin({r, kViewsDir, v}), "");
    }
    for (const std::string& d : Names(r)) {
      if (Names(base::PathJoin({r, d})).count("generations") == 0) continue;
      const std::string current =
          FileOr(base::PathJoin({r, d, "current.json"}), "");
      if (current.find("docker-directory-") != std::string::npos) continue;
      std::string list;
      for (const std::string& g :
           Names(base::PathJoin({r, d, "generations"}))) {
        list += g + " ";
      }
      if (current.empty() && list.empty()) continue;
      out[d + "/current.json"] = current;
      out[d + "/generations"] = list;
    }
    return out;
  }

  std::string BindingPath(const ss::Manifest& m) {
    return base::PathJoin({svc->root(), m.id, "generations",
                           std::to_string(m.generation), kAnalysisBinding});
  }
  // Rewrites a composite's binding as one written before the catalogue
  // existed: no catalogue flag, no references, no gaps.
  void MakeLegacy(const ss::Manifest& m) {
    auto a = svc->ReadBinding(m);
    ASSERT_TRUE(a) << a.error().Message();
    a->catalog_required = false;
    a->references.clear();
    a->coverage_gaps.clear();
    a->snapshot = ss::Manifest();
    ASSERT_FALSE(cs::AtomicJSON(BindingPath(m), *a));
  }
  // The directory a/upper alone, which the whole-daemon analysis scanned
  // but did not publish as a view of its own.
  void UpperPlan(const Directory** upper, std::optional<Plan>* plan) {
    *upper = ByPath(whole.directories, root + "/a/upper");
    ASSERT_NE(*upper, nullptr);
    Selection sd;
    sd.directory_id = (*upper)->id;
    auto p = svc->MakeScopePlan(ctx, sd);
    ASSERT_TRUE(p);
    *plan = *p;
  }
  void EditCatalog(const std::function<void(ViewCatalog&)>& edit) {
    auto cat = svc->Catalog();
    ASSERT_TRUE(cat);
    edit(*cat);
    ASSERT_FALSE(svc->SaveCatalog(*cat));
  }
  // The store as it was after SetUp, for the next case of a table.
  void Save() { Sh("cp -a " + svc->root() + " " + root + "/saved"); }
  void Restore() {
    Sh("rm -rf " + svc->root() + " && cp -a " + root + "/saved " + svc->root());
  }
  // Makes the store one whose storage plan keeps a single generation, as
  // on a small disk: every build prunes the older generations.
  void KeepOneGeneration() {
    auto fs = zodoriduvi::storageplan::Filesystem(store.root);
    ASSERT_TRUE(fs);
    zodoriduvi::storageplan::Binding b;
    b.plan.path = store.root;
    b.plan.mode = "persistent";
    b.plan.identity = fs->identity;
    b.plan.keep_generations = 1;
    b.base_path = store.root;
    b.lock_path = root + "/fs.lock";
    ASSERT_FALSE(
        cs::AtomicJSON(base::PathJoin({store.root, ss::kBindingFile}), b));
  }
  // A job of beta held inside its scan until the returned function is
  // called; that function waits for the job's end.
  std::function<void()> HoldRunningJob() {
    Selection sb;
    sb.container_id = std::string(64, 'b');
    auto plan = svc->MakeScopePlan(ctx, sb);
    EXPECT_TRUE(plan);
    auto pub = svc->Published(store, *plan);
    EXPECT_TRUE(pub);
    auto entered = std::make_shared<std::promise<void>>();
    auto release = std::make_shared<std::promise<void>>();
    std::shared_future<void> go = release->get_future().share();
    auto once = std::make_shared<std::atomic<bool>>(false);
    on_progress = [entered, go, once](zodoriduvi::scancontrol::Progress) {
      if (once->exchange(true)) return;
      entered->set_value();
      go.wait();
    };
    auto id =
        svc->StartPlan(ctx, sb, plan->signature, pub->generation, {}, true);
    EXPECT_TRUE(id) << id.error().Message();
    entered->get_future().wait();
    return [this, release, id] {
      release->set_value();
      Wait(*id);
      on_progress = nullptr;
    };
  }

  ss::Store store;
  Plan whole;
  Plan alpha;
};

// A publication leaves each view it published a views file naming its
// selection, its own plan's as well as the members' it added.
TEST_F(PublishFixture, PublishedViewsHaveTheirViewsFiles) {
  auto cat = svc->Catalog();
  ASSERT_TRUE(cat);
  ASSERT_TRUE(cat->count(whole.id));
  ASSERT_GT(cat->size(), 1u);
  for (const auto& [id, view] : *cat) {
    if (view.deleted) continue;
    SCOPED_TRACE(id);
    auto data = cs::ReadFilePrefix(
        base::PathJoin({svc->root(), kViewsDir, id + ".json"}), 1 << 20);
    ASSERT_TRUE(data);
    auto want = base::MarshalJson(view.selection);
    ASSERT_TRUE(want);
    EXPECT_EQ(*data, *want + "\n");
  }
}

TEST_F(PublishFixture, DeriveMember) {
  auto first = svc->Published(store, alpha);
  ASSERT_TRUE(first) << first.error().Message();
  const uint64_t alpha_bytes = first->root_node.attributed_bytes;
  const std::string views =
      base::PathJoin({svc->root(), kViewsDir, alpha.id + ".json"});
  Save();
  auto forget_alpha = [&](ViewCatalog& c) { c.erase(alpha.id); };
  struct Case {
    std::string name;
    std::function<void()> setup;
    std::string code, message;  // empty: derived
  } cases[] = {
      {"published view answers as it is", [] {}, "", ""},
      {"derived from the whole-daemon view",
       [&] {
         EditCatalog(forget_alpha);
         Sh("rm -f " + views);
       },
       "", ""},
      {"derived from a legacy whole-daemon binding",
       [&] {
         EditCatalog(forget_alpha);
         auto w = svc->Published(store, whole);
         ASSERT_TRUE(w);
         MakeLegacy(*w);
       },
       "", ""},
      {"deleted view",
       [&] {
         EditCatalog([&](ViewCatalog& c) { c[alpha.id].deleted = true; });
       },
       "not_found", "此范围快照已删除"},
      {"no published view covers the container",
       [&] {
         EditCatalog([&](ViewCatalog& c) {
           c.erase(alpha.id);
           c.erase(whole.id);
         });
       },
       "not_found", "尚无覆盖此容器目录的已发布结果"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Restore();
    c.setup();
    const std::string catalog = base::PathJoin({svc->root(), kCatalogFile});
    const std::string before = FileOr(catalog, "<none>");
    auto m = svc->DeriveMember(ctx, store, alpha);
    if (!c.code.empty()) {
      ASSERT_FALSE(m);
      EXPECT_EQ(CodeOf(m.error()), c.code);
      EXPECT_EQ(m.error().Message(), c.message);
      EXPECT_EQ(FileOr(catalog, "<none>"), before);  // nothing written
      continue;
    }
    ASSERT_TRUE(m) << m.error().Message();
    auto entry = svc->Catalog()->at(alpha.id);
    EXPECT_EQ(entry.signature, alpha.signature);
    EXPECT_FALSE(entry.deleted);
    EXPECT_EQ(entry.snapshot.generation, m->generation);
    auto pub = svc->Published(store, alpha);
    ASSERT_TRUE(pub) << pub.error().Message();
    EXPECT_EQ(pub->generation, m->generation);
    EXPECT_EQ(m->root_node.attributed_bytes, alpha_bytes);
    EXPECT_TRUE(cs::ReadFilePrefix(views, 1 << 20));
    auto b = svc->ReadBinding(*m);
    ASSERT_TRUE(b);
    EXPECT_TRUE(b->catalog_required);
    EXPECT_EQ(b->references.size(), alpha.roots.size());
  }

  // A held catalogue lock, and any running job, refuse a derivation.
  Restore();
  EditCatalog(forget_alpha);
  {
    auto held =
        cs::LockFile(ctx, base::PathJoin({svc->root(), kCatalogLock}), {});
    ASSERT_TRUE(held);
    auto m = svc->DeriveMember(ctx, store, alpha);
    ASSERT_FALSE(m);
    EXPECT_TRUE(base::Is(m.error(), cs::kErrIndexLocked));
  }
  auto done = HoldRunningJob();
  auto m = svc->DeriveMember(ctx, store, alpha);
  done();
  ASSERT_FALSE(m);
  EXPECT_EQ(CodeOf(m.error()), "not_found");
  EXPECT_EQ(m.error().Message(), "分析尚未完成，请等待已有结果发布");
}

TEST_F(PublishFixture, MigrateLegacy) {
  auto first = svc->Published(store, whole);
  ASSERT_TRUE(first);
  Save();
  struct Case {
    std::string name;
    std::function<void()> setup;
    bool republished;
  } cases[] = {
      {"current entry: nothing to do", [] {}, false},
      {"legacy composite without entry",
       [&] {
         MakeLegacy(*first);
         EditCatalog([&](ViewCatalog& c) { c.erase(whole.id); });
       },
       true},
      {"entry of another signature",
       [&] {
         EditCatalog([&](ViewCatalog& c) {
           c[whole.id].signature = std::string(64, '0');
         });
       },
       true},
      {"deleted entry is revived by its own plan",
       [&] {
         EditCatalog([&](ViewCatalog& c) { c[whole.id].deleted = true; });
       },
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Restore();
    c.setup();
    const std::string before =
        FileOr(base::PathJoin({svc->root(), kCatalogFile}), "<none>");
    ASSERT_FALSE(svc->MigrateLegacy(ctx, store, whole));
    if (!c.republished) {
      EXPECT_EQ(FileOr(base::PathJoin({svc->root(), kCatalogFile}), ""),
                before);
      continue;
    }
    auto entry = svc->Catalog()->at(whole.id);
    EXPECT_EQ(entry.signature, whole.signature);
    EXPECT_FALSE(entry.deleted);
    EXPECT_GT(entry.snapshot.generation, first->generation);
    auto pub = svc->Published(store, whole);
    ASSERT_TRUE(pub) << pub.error().Message();
    auto b = svc->ReadBinding(*pub);
    ASSERT_TRUE(b);
    EXPECT_TRUE(b->catalog_required);
    EXPECT_FALSE(b->references.empty());
    // The member views were published with it.
    EXPECT_TRUE(svc->Published(store, alpha));
  }

  // While a job runs a legacy composite stays as it is.
  Restore();
  MakeLegacy(*first);
  EditCatalog([&](ViewCatalog& c) { c.erase(whole.id); });
  const std::string before =
      FileOr(base::PathJoin({svc->root(), kCatalogFile}), "<none>");
  auto done = HoldRunningJob();
  base::Error err = svc->MigrateLegacy(ctx, store, whole);
  const std::string during =
      FileOr(base::PathJoin({svc->root(), kCatalogFile}), "<none>");
  done();
  EXPECT_FALSE(err);
  EXPECT_EQ(during, before);
}

TEST_F(PublishFixture, MaterializeReferenceRange) {
  const Directory* upper = nullptr;
  std::optional<Plan> pd;
  ASSERT_NO_FATAL_FAILURE(UpperPlan(&upper, &pd));
  auto in = svc->ComposeInputsCoverage(ctx, store, false, *pd);
  ASSERT_TRUE(in) << in.error().Message();
  ASSERT_EQ(in->inputs.size(), 1u);
  // Not published by the whole-daemon analysis: one input only.
  EXPECT_FALSE(svc->Published(store, *pd));

  {
    auto held =
        cs::LockFile(ctx, base::PathJoin({svc->root(), kCatalogLock}), {});
    ASSERT_TRUE(held);
    base::Error err =
        svc->MaterializeReferenceRange(ctx, store, in->inputs, *pd);
    EXPECT_TRUE(base::Is(err, cs::kErrIndexLocked));
    EXPECT_FALSE(svc->Published(store, *pd));
  }

  ASSERT_FALSE(svc->MaterializeReferenceRange(ctx, store, in->inputs, *pd));
  auto pub = svc->Published(store, *pd);
  ASSERT_TRUE(pub) << pub.error().Message();
  EXPECT_EQ(svc->Catalog()->at(pd->id).signature, pd->signature);
  auto m = svc->DirectoryManifest(store, *pd, *upper);
  ASSERT_TRUE(m);
  EXPECT_EQ(pub->root_node.attributed_bytes, m->root_node.attributed_bytes);
  // No views file: a reader's materialisation is no publication of its own.
  EXPECT_FALSE(cs::ReadFilePrefix(
      base::PathJoin({svc->root(), kViewsDir, pd->id + ".json"}), 1 << 20));

  // A published view is left as it is.
  ASSERT_FALSE(svc->MaterializeReferenceRange(ctx, store, in->inputs, *pd));
  EXPECT_EQ(svc->Published(store, *pd)->generation, pub->generation);

  // A deleted view is not brought back by a reader.
  EditCatalog([&](ViewCatalog& c) { c[pd->id].deleted = true; });
  base::Error err = svc->MaterializeReferenceRange(ctx, store, in->inputs, *pd);
  EXPECT_EQ(CodeOf(err), "not_found");
  EXPECT_EQ(err.Message(), "此范围快照已删除");
}

// A publication resolves its plans through one cache of readers: after
// the directory's snapshot moves on or goes away, a plan composed through
// that cache gets what a fresh resolution gets, not the generation it
// read before.
TEST_F(PublishFixture, SharedReadersFollowTheDirectorySnapshot) {
  const Directory* upper = nullptr;
  std::optional<Plan> pd;
  ASSERT_NO_FATAL_FAILURE(UpperPlan(&upper, &pd));
  auto summary = [&](ReaderCache* readers) {
    auto in =
        svc->ComposeInputsCoverage(ctx, store, false, *pd, nullptr, readers);
    if (!in) return "error: " + in.error().Message();
    std::string out;
    for (const CachedDirectory& c : in->inputs) {
      out += c.directory.path + " " + c.reference.snapshot_name + "@" +
             std::to_string(c.reference.generation) + " manifest@" +
             std::to_string(c.manifest.generation) + "\n";
    }
    return out;
  };
  auto dir_manifest = svc->DirectoryManifest(store, *pd, *upper);
  ASSERT_TRUE(dir_manifest);
  const std::string current =
      base::PathJoin({store.Dir(dir_manifest->name), "current.json"});
  ReaderCache readers;
  struct Step {
    const char* name;
    std::function<void()> change;
    std::string want_prefix;
  } steps[] = {
      {"first", [] {}, root + "/a/upper "},
      {"again", [] {}, root + "/a/upper "},
      {"rescanned",
       [&] {
         auto m = svc->ScanDirectory(ctx, store, nullptr, *pd, *upper);
         ASSERT_TRUE(m) << m.error().Message();
         ASSERT_GT(m->generation, dir_manifest->generation);
       },
       root + "/a/upper "},
      {"snapshot gone", [&] { Sh("rm " + current); }, "error: "},
  };
  std::string before;
  for (const Step& s : steps) {
    SCOPED_TRACE(s.name);
    s.change();
    const std::string fresh = summary(nullptr);
    EXPECT_THAT(fresh, ::testing::StartsWith(s.want_prefix));
    EXPECT_EQ(summary(&readers), fresh);
    if (std::string_view(s.name) == "rescanned") {
      EXPECT_NE(fresh, before);
    }
    before = fresh;
  }
}

// A publication that fails or is cancelled at any of its steps leaves
// every published view as it was, readable, with no generation or file of
// its own left behind; also on a store that keeps one generation, where a
// new composite would otherwise prune the one the catalogue still names.
TEST_F(PublishFixture, FailedPublicationRollsBack) {
  KeepOneGeneration();
  const Directory* data = ByPath(whole.candidates, root + "/srv/data");
  ASSERT_NE(data, nullptr);
  Selection mounts;
  mounts.mount_ids = {data->id};
  auto gen = [&](const Selection& sel) -> uint64_t {
    auto p = svc->MakeScopePlan(ctx, sel);
    auto pub = p ? svc->Published(store, *p)
                 : base::Result<ss::Manifest>(base::Fail(p.error()));
    return pub ? pub->generation : 0;
  };
  struct Case {
    std::string name;
    Selection sel;
    std::string step;
    int nth;
    bool cancel;
  } cases[] = {
      // alpha's and beta's views are built, the whole-daemon view fails.
      {"third composite fails", Selection{}, "compose", 3, false},
      {"catalogue not saved", Selection{}, "save_catalog", 1, false},
      {"cancelled while composing", Selection{}, "compose", 2, true},
      // A first publication: its views file did not exist before.
      {"new scope fails", mounts, "compose", 2, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto before = Views();
    int seen = 0;
    publish_step = [&](std::string_view step, const Plan&) -> base::Error {
      if (step != c.step || ++seen != c.nth) return {};
      if (!c.cancel) return base::NewError("injected failure");
      for (const Job& j : svc->Jobs()) {
        if (j.state == "running") {
          EXPECT_FALSE(svc->Cancel(j.id));
        }
      }
      return {};
    };
    Job job = Analyze(c.sel, gen(c.sel), false);
    publish_step = nullptr;
    ASSERT_EQ(seen, c.nth);
    if (c.cancel) {
      EXPECT_EQ(job.state, "canceled");
    } else {
      EXPECT_EQ(job.state, "failed");
      EXPECT_EQ(job.error, "injected failure");
    }
    EXPECT_EQ(Views(), before);
    // The views published before are whole and readable.
    for (const Plan* p : {&whole, &alpha}) {
      auto pub = svc->Published(store, *p);
      ASSERT_TRUE(pub) << pub.error().Message();
      EXPECT_TRUE(svc->ReadBinding(*pub));
      auto reader = ss::NewReader(store, ctx, pub->name, pub->generation);
      ASSERT_TRUE(reader) << reader.error().Message();
      base::IgnoreError((*reader)->Close());
    }
    Analysis a;
    EXPECT_FALSE(svc->GetAnalysis(ctx, alpha.selection, &a));
  }

  // The next publication succeeds and the store keeps one generation of
  // each view it rebuilt.
  Job job = Analyze(Selection{}, gen(Selection{}), false);
  ASSERT_EQ(job.state, "succeeded") << job.error;
  for (const Plan* p : {&whole, &alpha}) {
    auto pub = svc->Published(store, *p);
    ASSERT_TRUE(pub);
    EXPECT_EQ(Names(base::PathJoin({svc->root(), pub->id, "generations"})),
              std::set<std::string>{std::to_string(pub->generation)});
  }
}

// Answers the engine's /info as a Linux daemon with overlay2 storage.
void ServeInfo(testing::ScriptedEngine& server) {
  server.Set("/info",
             testing::Answer{200, R"({"ID":"d1","OSType":"linux",)"
                                  R"("DockerRootDir":"/var/lib/docker",)"
                                  R"("Driver":"overlay2"})"});
}

// Answers /info and a list of `n` stopped containers, "c0", "c1", ..., that
// each bind `source` at /data and have no layer or log of their own.
void ServeBindingContainers(testing::ScriptedEngine& server, int n,
                            const std::string& source) {
  ServeInfo(server);
  std::string list = "[";
  for (int i = 0; i < n; ++i) {
    const std::string id(64, static_cast<char>('a' + i));
    list += std::string(i ? "," : "") + R"({"Id":")" + id + "\"}";
    server.Set(
        "/containers/" + id + "/json",
        testing::Answer{
            200, R"({"Id":")" + id + R"(","Name":"/c)" + std::to_string(i) +
                     R"(","Image":"sha256:1","State":{"Status":"exited"},)"
                     R"("Mounts":[{"Type":"bind","Source":")" +
                     source +
                     R"(","Destination":"/data","RW":true}],)"
                     R"("GraphDriver":{"Name":"overlay2","Data":{}},)"
                     R"("LogPath":"","HostConfig":{"LogConfig":)"
                     R"({"Type":"none"}}})"});
  }
  server.Set("/containers/json?all=true", testing::Answer{200, list + "]"});
}

// A service on the scripted engine at `socket`, its capacity store under
// `root` + "/cap".
std::unique_ptr<Service> NewService(const std::string& socket,
                                    const std::string& root, bool seeded) {
  Service::Options o;
  o.engine = std::make_shared<LocalEngine>(socket);
  o.capacity_root = root + "/cap";
  o.seeded_views = seeded;
  return std::make_unique<Service>(std::move(o));
}

// The job `id` of `svc` as it ended, or as it stood after a minute.
Job WaitForJob(Service& svc, const std::string& id) {
  Job job;
  for (int i = 0; i < 2400 && job.state != "succeeded" && job.state != "failed";
       ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
    for (const Job& j : svc.Jobs()) {
      if (j.id == id) job = j;
    }
  }
  return job;
}

// A job asks the Engine for the plan at its start, before publishing each
// directory snapshot it scanned, and twice while it publishes (when the
// publication begins and before its catalogue is saved), however many
// views the publication composes.
TEST(EngineRequestsTest, OneDiscoveryPerStepNotPerView) {
  char tmpl[] = "/tmp/dockerspace-req-XXXXXX";
  const std::string root = ::mkdtemp(tmpl);
  {
    testing::ScriptedEngine server(root + "/engine.sock");
    ASSERT_TRUE(server.ok());
    constexpr int kContainers = 4;
    ASSERT_EQ(0, ::system(("mkdir -p " + root + "/shared/d && echo x > " +
                           root + "/shared/d/f")
                              .c_str()));
    ServeInfo(server);
    std::string list = "[";
    for (int i = 0; i < kContainers; ++i) {
      const std::string id(64, static_cast<char>('a' + i));
      const std::string dir = root + "/c" + std::to_string(i);
      ASSERT_EQ(0, ::system(("mkdir -p " + dir + "/upper " + dir +
                             "/logs && echo log > " + dir + "/logs/j.log")
                                .c_str()));
      list += std::string(i ? "," : "") + R"({"Id":")" + id + "\"}";
      server.Set(
          "/containers/" + id + "/json",
          testing::Answer{
              200,
              R"({"Id":")" + id + R"(","Name":"/c)" + std::to_string(i) +
                  R"(","Image":"sha256:1","State":{"Status":"exited"},)"
                  R"("Mounts":[{"Type":"bind","Source":")" +
                  root +
                  R"(/shared","Destination":"/data","RW":true}],)"
                  R"("GraphDriver":{"Name":"overlay2","Data":{"UpperDir":")" +
                  dir + R"(/upper"}},"LogPath":")" + dir +
                  R"(/logs/j.log","HostConfig":{"LogConfig":{"Type":"json-file"}}})"});
    }
    server.Set("/containers/json?all=true", testing::Answer{200, list + "]"});

    base::Context ctx;
    Service::Options o;
    o.engine = std::make_shared<LocalEngine>(server.path());
    o.capacity_root = root + "/cap";
    Service svc(std::move(o));
    auto all = svc.MakeScopePlan(ctx, Selection{});
    ASSERT_TRUE(all) << all.error().Message();
    Selection sel;
    for (const Directory& d : all->candidates) {
      if (d.path == root + "/shared") sel.mount_ids.push_back(d.id);
    }
    auto plan = svc.MakeScopePlan(ctx, sel);
    ASSERT_TRUE(plan);
    // Per container its writable layer and its log directory, plus the
    // shared mount.
    ASSERT_EQ(plan->roots.size(), 2u * kContainers + 1);
    const int per_discovery = 2 + kContainers;
    auto run = [&](uint64_t generation) {
      int before = server.RequestCount();
      auto id = svc.StartPlan(ctx, sel, plan->signature, generation, {}, false);
      EXPECT_TRUE(id) << id.error().Message();
      Job job = WaitForJob(svc, *id);
      EXPECT_EQ(job.state, "succeeded") << job.error;
      return std::make_pair(job, server.RequestCount() - before);
    };
    auto [first, first_requests] = run(0);
    EXPECT_EQ(first.scanned_directories.size(), plan->roots.size());
    EXPECT_EQ(first_requests,
              per_discovery * (1 + static_cast<int>(plan->roots.size()) + 2));
    auto store = svc.OpenStore(false);
    ASSERT_TRUE(store);
    auto pub = svc.Published(*store, *plan);
    ASSERT_TRUE(pub);
    // Every container's two member views and the plan's own view.
    EXPECT_EQ(svc.Catalog()->size(), 2u * kContainers + 1);

    auto [second, second_requests] = run(pub->generation);
    EXPECT_TRUE(second.scanned_directories.empty());
    EXPECT_EQ(second.reused_directories.size(), plan->roots.size());
    EXPECT_EQ(second_requests, per_discovery * 3);
  }
  ASSERT_EQ(0, ::system(("rm -rf " + root).c_str()));
}

// Every bucket's rows of a tree file, each node's observation time
// masked (a seeded view keeps its seed's).
std::map<std::string, std::map<std::string, std::string>> TreeRows(
    const std::string& path) {
  std::map<std::string, std::map<std::string, std::string>> out;
  auto db = ss::OpenTreeFile(path, true);
  EXPECT_TRUE(db) << path;
  if (!db) return out;
  EXPECT_FALSE((*db)->View([&](ss::bs::Tx& tx) -> base::Error {
    auto names = tx.BucketNames();
    if (!names) return names.error();
    for (const std::string& n : *names) {
      auto& rows = out[n];
      ss::bs::Bucket* b = tx.GetBucket(n);
      rows["(sequence)"] = std::to_string(b->Sequence());
      ss::bs::Cursor c = b->NewCursor();
      for (bool ok = c.First(); ok; ok = c.Next()) {
        std::string v = c.value();
        size_t at = n == ss::kNodes ? 0 : n == ss::kPaths ? 8 : v.size();
        if (at + 72 <= v.size()) v.replace(at + 64, 8, 8, '\0');
        rows[c.key()] = v;
      }
      if (c.error()) return c.error();
    }
    return {};
  }));
  base::IgnoreError((*db)->Close());
  return out;
}

// The published view's comparisons as "id bytes c|i" lines.
std::vector<std::string> ComparisonLines(Service& svc,
                                         const ss::Manifest& pub) {
  std::vector<std::string> out;
  auto b = svc.ReadBinding(pub);
  EXPECT_TRUE(b);
  if (!b) return out;
  for (const Comparison& c : b->comparisons) {
    out.push_back(c.id + " " + std::to_string(c.associated_bytes) +
                  (c.complete ? " c" : " i"));
  }
  return out;
}

// A directory snapshot keeps the directories' totals and the hard-link
// owners its scan worked out when every entry was handed on; otherwise its
// finalize works them out from the entries. Either way the directory's
// snapshot and the one-directory view, row for row, and its comparisons
// equal those of a build that always works them out, for names whose byte
// order is not the walk's, a deep chain, empty directories, symbolic links
// and hard links (in one directory and across two, the first link in walk
// order not the first in byte order), and, falling back, special files.
TEST(DirectoryTotalsTest, KeptTotalsEqualAddedUp) {
  struct Case {
    std::string name;
    std::string extra;  // shell commands run in the tree after the base
    bool kept;
  };
  const std::vector<Case> cases = {
      {"plain", "", true},
      {"hard link across directories", "ln a/x e3/link", true},
      {"hard link in one directory", "ln a/b/c a/b/c2", true},
      {"hard links whose byte order is not the walk's",
       "ln a-b/y 'a b/y2' && ln a-b/y a/b/y3", true},
      {"fifo", "mkfifo a/b/pipe", false},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    char tmpl[] = "/tmp/dockerspace-totals-XXXXXX";
    const std::string root = ::mkdtemp(tmpl);
    const std::string s = root + "/shared";
    std::string deep = "d0";
    for (int i = 1; i < 40; ++i) deep += "/d" + std::to_string(i);
    ASSERT_EQ(
        0, ::system(("mkdir -p " + s + " && cd " + s +
                     " && mkdir -p a/b a-b 'a b' e1/e2 e3 empty " + deep +
                     " && echo x > a/x && echo yy > a/b/c && echo z > "
                     "a-b/y && echo w > a.c && echo v > 'a!' && "
                     "head -c 9000 /dev/zero > " +
                     deep + "/big && ln -s a/x sym && ln -s nowhere " + deep +
                     "/dangling" + (tc.extra.empty() ? "" : " && " + tc.extra))
                        .c_str()));
    testing::ScriptedEngine server(root + "/engine.sock");
    ASSERT_TRUE(server.ok());
    ServeBindingContainers(server, 2, s);
    base::Context ctx;
    struct View {
      std::map<std::string, std::map<std::string, std::string>> rows;
      std::vector<std::string> comparisons;
      bool kept = false;
      std::string root_node;
      // The directory snapshot's node rows by path (its ids follow the
      // scan's order).
      std::map<std::string, std::string> nodes;
    };
    auto analyse = [&](const std::string& cap, bool keep) {
      View v;
      Service::Options o;
      o.engine = std::make_shared<LocalEngine>(server.path());
      o.capacity_root = root + "/" + cap;
      o.keep_scan_totals = keep;
      Service svc(std::move(o));
      auto all = svc.MakeScopePlan(ctx, Selection{});
      EXPECT_TRUE(all) << all.error().Message();
      if (!all) return v;
      Selection sel;
      for (const Directory& d : all->candidates) {
        if (d.path == s) sel.directory_id = d.id;
      }
      auto plan = svc.MakeScopePlan(ctx, sel);
      EXPECT_TRUE(plan);
      if (!plan) return v;
      auto id = svc.StartPlan(ctx, sel, plan->signature, 0, {}, std::nullopt);
      EXPECT_TRUE(id) << id.error().Message();
      if (!id) return v;
      Job job = WaitForJob(svc, *id);
      EXPECT_EQ(job.state, "succeeded") << job.error;
      auto store = svc.OpenStore(false);
      EXPECT_TRUE(store);
      if (!store) return v;
      auto in = svc.ComposeInputsCoverage(ctx, *store, false, *plan);
      EXPECT_TRUE(in) << in.error().Message();
      if (!in || in->inputs.size() != 1) return v;
      auto st = store->Status(in->inputs[0].manifest.name);
      EXPECT_TRUE(st && st->last_job.timings);
      v.kept = st && st->last_job.timings &&
               st->last_job.timings->reused_directory_summaries;
      EXPECT_EQ(v.kept, st && st->last_job.timings &&
                            st->last_job.timings->reused_hardlink_owners);
      const ss::Manifest& dm = in->inputs[0].manifest;
      auto drows =
          TreeRows(store->GenerationDir(dm.name, dm.generation) + "/tree.db");
      for (const auto& [path, row] : drows[std::string(ss::kPaths)]) {
        if (path == "(sequence)") continue;
        v.nodes[path] = drows[std::string(ss::kNodes)][row.substr(0, 8)];
      }
      auto pub = svc.Published(*store, *plan);
      EXPECT_TRUE(pub);
      if (!pub) return v;
      v.rows = TreeRows(store->GenerationDir(pub->name, pub->generation) +
                        "/tree.db");
      const ss::Node& n = pub->root_node;
      v.root_node = std::to_string(n.attributed_bytes) + " " +
                    std::to_string(n.logical_bytes) + " " +
                    std::to_string(n.files) + " " +
                    std::to_string(n.directories);
      v.comparisons = ComparisonLines(svc, *pub);
      svc.Close();
      return v;
    };
    const View kept = analyse("cap-kept", true);
    const View added = analyse("cap-added", false);
    EXPECT_EQ(kept.kept, tc.kept);
    EXPECT_FALSE(added.kept);
    EXPECT_EQ(kept.comparisons, added.comparisons);
    EXPECT_EQ(kept.root_node, added.root_node);
    EXPECT_FALSE(added.nodes.empty());
    EXPECT_EQ(kept.nodes, added.nodes);
    EXPECT_FALSE(added.rows.empty());
    EXPECT_EQ(kept.rows.size(), added.rows.size());
    for (const auto& [bucket, rows] : added.rows) {
      auto it = kept.rows.find(bucket);
      ASSERT_TRUE(it != kept.rows.end()) << bucket;
      EXPECT_EQ(it->second, rows) << bucket;
    }
    ASSERT_EQ(0, ::system(("rm -rf " + root).c_str()));
  }
}

// Containers sharing one mount, each without a readable writable layer:
// their member views differ only in that layer's not-ready marker, so all
// but a few are seeded from an earlier one. Every view equals, row for row,
// the same view built afresh.
TEST(SeededViewsTest, EqualFreshViews) {
  char tmpl[] = "/tmp/dockerspace-seed-XXXXXX";
  const std::string root = ::mkdtemp(tmpl);
  {
    testing::ScriptedEngine server(root + "/engine.sock");
    ASSERT_TRUE(server.ok());
    constexpr int kContainers = 6;
    ASSERT_EQ(0,
              ::system(("mkdir -p " + root + "/shared/d/e " + root +
                        "/shared/z && echo x > " + root +
                        "/shared/d/f && echo yy > " + root +
                        "/shared/d/e/g && ln " + root + "/shared/d/f " + root +
                        "/shared/z/link && head -c 9000 /dev/zero > " + root +
                        "/shared/z/big")
                           .c_str()));
    ServeBindingContainers(server, kContainers, root + "/shared");

    base::Context ctx;
    auto service = [&](bool seeded) {
      return NewService(server.path(), root, seeded);
    };
    auto seeded = service(true);
    auto all = seeded->MakeScopePlan(ctx, Selection{});
    ASSERT_TRUE(all) << all.error().Message();
    Selection sel;
    for (const Directory& d : all->candidates) {
      if (d.path == root + "/shared") sel.mount_ids.push_back(d.id);
    }
    auto plan = seeded->MakeScopePlan(ctx, sel);
    ASSERT_TRUE(plan);
    auto id = seeded->StartPlan(ctx, sel, plan->signature, 0, {}, std::nullopt);
    ASSERT_TRUE(id) << id.error().Message();
    Job job = WaitForJob(*seeded, *id);
    ASSERT_EQ(job.state, "succeeded") << job.error;
    auto store = seeded->OpenStore(false);
    ASSERT_TRUE(store);
    // The views as the seeded publication left them, and how many of them
    // were seeded (their finalize was the incremental one).
    std::map<std::string,
             std::map<std::string, std::map<std::string, std::string>>>
        got;
    int seeded_views = 0;
    // Each view's comparisons: the owners' charges, which a seeded view
    // may take from an earlier view's walk of the same inputs.
    auto comparisons = [](Service& svc, const ss::Manifest& m) {
      auto b = svc.ReadBinding(m);
      EXPECT_TRUE(b) << m.name;
      std::vector<std::string> out;
      if (!b) return out;
      for (const Comparison& c : b->comparisons) {
        out.push_back(
            c.id + " " + c.name + " " + std::to_string(c.associated_bytes) +
            " " + std::to_string(c.exclusive_bytes) +
            (c.exclusive_available ? " e" : " -") + (c.complete ? " c" : " i"));
      }
      return out;
    };
    std::map<std::string, std::vector<std::string>> got_comparisons;
    auto cat = seeded->Catalog();
    ASSERT_TRUE(cat);
    for (const auto& [pid, view] : *cat) {
      const ss::Manifest& m = view.snapshot;
      got[m.name] =
          TreeRows(store->GenerationDir(m.name, m.generation) + "/tree.db");
      got_comparisons[m.name] = comparisons(*seeded, m);
      auto st = store->Status(m.name);
      ASSERT_TRUE(st);
      if (st->last_job.timings && st->last_job.timings->incremental) {
        ++seeded_views;
      }
    }
    EXPECT_EQ(got.size(), 2u * kContainers + 1);
    // Every view of the shared directory is a copy of its snapshot or
    // seeded from such a view: the containers' views with it, and the view
    // of them all.
    EXPECT_GE(seeded_views, kContainers + 1);
    auto fresh = service(false);
    ASSERT_FALSE(fresh->PublishViews(ctx, *store, nullptr, *plan, ""));
    cat = fresh->Catalog();
    ASSERT_TRUE(cat);
    for (const auto& [pid, view] : *cat) {
      const ss::Manifest& m = view.snapshot;
      auto st = store->Status(m.name);
      ASSERT_TRUE(st);
      EXPECT_FALSE(st->last_job.timings && st->last_job.timings->incremental);
      auto want =
          TreeRows(store->GenerationDir(m.name, m.generation) + "/tree.db");
      ASSERT_TRUE(got.count(m.name)) << m.name;
      EXPECT_EQ(got_comparisons[m.name], comparisons(*fresh, m)) << m.name;
      EXPECT_EQ(got[m.name].size(), want.size()) << m.name;
      for (const auto& [bucket, rows] : want) {
        EXPECT_EQ(got[m.name][bucket], rows) << m.name << " " << bucket;
      }
    }
  }
  ASSERT_EQ(0, ::system(("rm -rf " + root).c_str()));
}

// One directory's view is a copy of that directory's snapshot with its ids
// renumbered; it equals, row for row, the view built afresh, for names
// whose byte order is not the walk's, hard links, a deep chain and empty
// directories. A directory snapshot the copy cannot map is built afresh.
TEST(RenumberedViewsTest, EqualFreshViews) {
  char tmpl[] = "/tmp/dockerspace-renumber-XXXXXX";
  const std::string root = ::mkdtemp(tmpl);
  {
    const std::string s = root + "/shared";
    std::string deep = s;
    for (int i = 0; i < 30; ++i) deep += "/d" + std::to_string(i);
    ASSERT_EQ(
        0, ::system(("mkdir -p " + s + "/a/b " + s + "/a-b " + s + "/'a b' " +
                     s + "/e1/e2 " + s + "/e3 " + deep + " && echo x > " + s +
                     "/a/x && echo yy > " + s + "/a/b/c && echo z > " + s +
                     "/a-b/y && echo w > " + s + "/a.c && echo v > " + s +
                     "/'a!' && ln " + s + "/a/x " + s +
                     "/e3/link && head -c 9000 /dev/zero > " + deep + "/big")
                        .c_str()));
    testing::ScriptedEngine server(root + "/engine.sock");
    ASSERT_TRUE(server.ok());
    ServeBindingContainers(server, 2, s);
    // A third container, with no mounts.
    const std::string bare(64, 'f');
    server.Set("/containers/" + bare + "/json",
               testing::Answer{
                   200, R"({"Id":")" + bare +
                            R"(","Name":"/bare","Image":"sha256:1",)"
                            R"("State":{"Status":"exited"},"Mounts":[],)"
                            R"("GraphDriver":{"Name":"overlay2","Data":{}},)"
                            R"("LogPath":"","HostConfig":{"LogConfig":)"
                            R"({"Type":"none"}}})"});
    server.Set("/containers/json?all=true",
               testing::Answer{200, R"([{"Id":")" + std::string(64, 'a') +
                                        R"("},{"Id":")" + std::string(64, 'b') +
                                        R"("},{"Id":")" + bare + R"("}])"});

    base::Context ctx;
    auto service = [&](bool seeded) {
      return NewService(server.path(), root, seeded);
    };
    auto svc = service(true);
    auto all = svc->MakeScopePlan(ctx, Selection{});
    ASSERT_TRUE(all) << all.error().Message();
    Selection sel;
    for (const Directory& d : all->candidates) {
      if (d.path == s) sel.directory_id = d.id;
    }
    ASSERT_FALSE(sel.directory_id.empty());
    auto plan = svc->MakeScopePlan(ctx, sel);
    ASSERT_TRUE(plan);
    auto id = svc->StartPlan(ctx, sel, plan->signature, 0, {}, std::nullopt);
    ASSERT_TRUE(id) << id.error().Message();
    Job job = WaitForJob(*svc, *id);
    ASSERT_EQ(job.state, "succeeded") << job.error;
    auto store = svc->OpenStore(false);
    ASSERT_TRUE(store);
    // The view as the last publication left it: its rows, its comparisons
    // and whether it was copied (the copy's finalize is the incremental
    // one).
    struct View {
      std::map<std::string, std::map<std::string, std::string>> rows;
      std::vector<std::string> comparisons;
      bool copied = false;
      uint64_t generation = 0;
    };
    auto view = [&](Service& from, const Plan& of) {
      View v;
      auto pub = from.Published(*store, of);
      EXPECT_TRUE(pub);
      if (!pub) return v;
      v.generation = pub->generation;
      v.rows = TreeRows(store->GenerationDir(pub->name, pub->generation) +
                        "/tree.db");
      v.comparisons = ComparisonLines(from, *pub);
      auto st = store->Status(pub->name);
      v.copied =
          st && st->last_job.timings && st->last_job.timings->incremental;
      return v;
    };
    auto expect_equal = [](const View& got, const View& want) {
      EXPECT_EQ(got.comparisons, want.comparisons);
      EXPECT_EQ(got.rows.size(), want.rows.size());
      for (const auto& [bucket, rows] : want.rows) {
        auto it = got.rows.find(bucket);
        ASSERT_TRUE(it != got.rows.end()) << bucket;
        EXPECT_EQ(it->second, rows) << bucket;
      }
    };
    const View copied = view(*svc, *plan);
    EXPECT_TRUE(copied.copied);
    EXPECT_EQ(copied.comparisons.size(), 3u);
    auto fresh = service(false);
    ASSERT_FALSE(fresh->PublishViews(ctx, *store, nullptr, *plan, ""));
    const View built = view(*fresh, *plan);
    EXPECT_FALSE(built.copied);
    EXPECT_GT(built.generation, copied.generation);
    expect_equal(copied, built);

    // The views of the containers sharing the directory, and of them all:
    // copies of its snapshot with their labels (or seeded from one), equal
    // to the views built afresh.
    {
      Selection msel;
      msel.mount_ids.push_back(sel.directory_id);
      auto mplan = svc->MakeScopePlan(ctx, msel);
      ASSERT_TRUE(mplan) << mplan.error().Message();
      ASSERT_FALSE(svc->PublishViews(ctx, *store, nullptr, *mplan, ""));
      std::map<std::string, View> views;
      int copies = 0;
      auto cat = svc->Catalog();
      ASSERT_TRUE(cat);
      for (const auto& [pid, pv] : *cat) {
        auto p = svc->MakeScopePlan(ctx, pv.selection);
        ASSERT_TRUE(p);
        View v = view(*svc, *p);
        copies += v.copied;
        views[pid] = std::move(v);
      }
      // The directory's, the two containers' with it and the one of all.
      EXPECT_GE(copies, 4);
      ASSERT_FALSE(fresh->PublishViews(ctx, *store, nullptr, *mplan, ""));
      cat = fresh->Catalog();
      ASSERT_TRUE(cat);
      EXPECT_EQ(cat->size(), views.size());
      for (const auto& [pid, pv] : *cat) {
        SCOPED_TRACE(pid);
        auto p = fresh->MakeScopePlan(ctx, pv.selection);
        ASSERT_TRUE(p);
        const View want = view(*fresh, *p);
        EXPECT_FALSE(want.copied);
        ASSERT_TRUE(views.count(pid));
        expect_equal(views[pid], want);
      }
    }

    // A directory snapshot with a bucket the copy does not know: the view
    // is built afresh, and equal all the same.
    auto in = svc->ComposeInputsCoverage(ctx, *store, false, *plan);
    ASSERT_TRUE(in) << in.error().Message();
    ASSERT_EQ(in->inputs.size(), 1u);
    const ss::Manifest& m = in->inputs[0].manifest;
    {
      auto db = ss::OpenTreeFile(
          store->GenerationDir(m.name, m.generation) + "/tree.db", false);
      ASSERT_TRUE(db);
      ASSERT_FALSE((*db)->Update([](ss::bs::Tx& tx) -> base::Error {
        auto b = tx.CreateBucket("extra");
        return b ? base::Error() : b.error();
      }));
      ASSERT_TRUE((*db)->Close().ok());
    }
    ASSERT_FALSE(svc->PublishViews(ctx, *store, nullptr, *plan, ""));
    const View fallback = view(*svc, *plan);
    EXPECT_FALSE(fallback.copied);
    EXPECT_GT(fallback.generation, built.generation);
    expect_equal(fallback, built);
  }
  ASSERT_EQ(0, ::system(("rm -rf " + root).c_str()));
}

}  // namespace
}  // namespace tessarine::dockerspace
