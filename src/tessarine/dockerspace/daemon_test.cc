// The Docker space analysis against a real Docker Engine: a private dockerd
// (own data root, exec root, socket and pidfile under a temporary directory,
// no networking of its own), an image imported from a tar of the static
// busybox, and containers that write into their writable layers, logs,
// bind mounts and volumes. Results are checked against du.
//
// One daemon serves every test of this binary; it is started before the
// first test and stopped after the last.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "base/paths.h"
#include "tessarine/dockerspace/engine.h"
#include "tessarine/dockerspace/private_daemon_test.h"
#include "tessarine/dockerspace/service.h"
#include "zodoriduvi/clistore/routines.h"

namespace tessarine::dockerspace {
namespace {

using testing::Shell;

// du's allocated bytes of the paths together (each inode once).
uint64_t Du(const std::vector<std::string>& paths) {
  // A single du call covers all the paths so that an inode reachable through two of them is
  // counted once; adding up separate calls would count it twice. -B1 reports allocated blocks in
  // bytes, and -c puts the grand total on the last line, which tail keeps.
  std::string cmd = "du -s -c -B1";
  for (const auto& p : paths) cmd += " '" + p + "'";
  std::string out = Shell(cmd + " | tail -1");
  // stoull stops at the tab after the number, so the word "total" needs no trimming. Output that
  // does not begin with a number throws and fails the test.
  return std::stoull(out);
}

class Daemon : public ::testing::Environment {
 public:
  static Daemon* Get() { return instance_; }

  // A failed start is stored as text instead of asserted here, so each DaemonTest reports the
  // cause from its own SetUp. instance_ is set before Start so that error() can be reached even
  // then.
  void SetUp() override {
    instance_ = this;
    error_ = Start();
    ready_ = error_.empty();
  }

  // Starts the daemon and makes the fixture; the failure text otherwise.
  std::string Start() {
    // mkdtemp writes the final name into this buffer, so it has to be a writable array. dir_ is
    // set before the daemon starts, which lets TearDown clean up after a partial start.
    char tmpl[] = "/tmp/dockerspace-daemon-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    // The container scripts below depend on these names. ls is there partly to be deleted:
    // removing a file of the image leaves a whiteout in alpha's writable layer.
    if (std::string err =
            daemon_.Start(dir_, {"sh", "ls", "echo", "dd", "mkdir", "ln", "cat",
                                 "sleep", "mkfifo", "rm", "seq"});
        !err.empty()) {
      return err;
    }
    const std::string bind = dir_ + "/bind1";
    ::mkdir(bind.c_str(), 0755);
    // alpha gathers the awkward cases. Its 120 log lines are at least 11 bytes each, over 1320
    // bytes even as raw text, so the 1k limit forces log rotation. The hard link must not double
    // the 200k file, the symlink to /etc must not be followed, and the fifo must not block a scan.
    // The bind mount and the volume receive data outside the writable layer.
    std::string err = daemon_.RunContainer(
        "--name alpha --log-opt max-size=1k --log-opt max-file=3 -v " + bind +
        ":/data -v vol1:/vol bb:1 sh -c '"
        "for i in $(seq 1 120); do echo log line $i; done; "
        "dd if=/dev/zero of=/big bs=1k count=200 2>/dev/null; ln /big "
        "/big.link; "
        "rm /bin/ls; ln -s /etc /elink; mkfifo /fifo; mkdir -p /deep/a/b; "
        "echo hello > /deep/a/b/f; "
        "dd if=/dev/zero of=/data/shared bs=1k count=64 2>/dev/null; "
        "dd if=/dev/zero of=/vol/v bs=1k count=40 2>/dev/null'");
    if (err.empty())
      err = daemon_.RunContainer(
          "--name beta -v " + bind +
          ":/shared -v vol1:/v2 bb:1 sh -c '"
          "dd if=/dev/zero of=/w bs=1k count=30 2>/dev/null; echo hi'");
    if (err.empty()) {
      // gamma covers sources that have nothing on disk to measure: no log files and a memory
      // mount.
      err = daemon_.RunContainer(
          "--name gamma --log-driver none --tmpfs /run bb:1 sh -c 'echo "
          "quiet'");
    }
    return err;
  }

  void TearDown() override {
    // An empty dir_ means there is nothing to remove, and it must not reach the rm command. The
    // daemon is stopped first because its data root and socket live in the tree being deleted.
    if (dir_.empty()) return;
    daemon_.Stop();
    Shell("rm -rf " + dir_);
  }

  bool ready() const { return ready_; }
  const std::string& error() const { return error_; }
  const std::string& dir() const { return dir_; }
  const std::string& socket() const { return daemon_.socket(); }

 private:
  static inline Daemon* instance_ = nullptr;
  std::string dir_;
  testing::PrivateDaemon daemon_;
  bool ready_ = false;
  std::string error_;
};

// Registration happens during static initialisation, but SetUp runs only once the tests are
// started. GoogleTest takes ownership of the object and deletes it.
const auto* const kEnv = ::testing::AddGlobalTestEnvironment(new Daemon);

class DaemonTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure in SetUp keeps the test body from running, so the bodies can rely on a live
    // daemon and a non-null instance.
    ASSERT_TRUE(Daemon::Get() && Daemon::Get()->ready())
        << (Daemon::Get() ? Daemon::Get()->error() : "no daemon fixture");
    engine = std::make_shared<LocalEngine>(Daemon::Get()->socket());
  }
  // Each test passes its own cap, which gives it an empty store. That is why the first StartPlan
  // in a test can expect generation 0.
  std::unique_ptr<Service> NewService(const std::string& cap) {
    Service::Options o;
    o.engine = engine;
    o.capacity_root = Daemon::Get()->dir() + "/" + cap;
    o.ctx = ctx;
    return std::make_unique<Service>(std::move(o));
  }
  // Waits for a job to leave "running".
  Job Wait(Service& s, const std::string& id) {
    // 1200 rounds of 50 ms give a job about 60 seconds. A job not yet listed is treated like a
    // running one.
    for (int i = 0; i < 1200; ++i) {
      for (const Job& j : s.Jobs()) {
        if (j.id == id && j.state != "running") return j;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ADD_FAILURE() << "job did not end";
    return Job{};
  }
  // The result points into cs, so the vector has to outlive it.
  const Container* Find(const std::vector<Container>& cs,
                        const std::string& name) {
    for (const Container& c : cs) {
      if (c.name == name) return &c;
    }
    return nullptr;
  }
  base::Context ctx;
  std::shared_ptr<LocalEngine> engine;
};

TEST_F(DaemonTest, DiscoverDescribesSources) {
  auto d = Discover(ctx, *engine);
  ASSERT_TRUE(d) << d.error().Message();
  ASSERT_EQ(d->containers.size(), 3u);
  EXPECT_EQ(d->containers[0].name, "alpha");
  EXPECT_EQ(d->containers[1].name, "beta");
  EXPECT_EQ(d->containers[2].name, "gamma");
  const Container& alpha = d->containers[0];
  EXPECT_EQ(alpha.driver, "overlay2");
  EXPECT_EQ(alpha.state, "exited");
  // The indexes follow the order in which Describe adds sources: writable layer, logs, then mounts
  // sorted by destination, so /data comes before /vol.
  ASSERT_EQ(alpha.sources.size(), 4u);
  EXPECT_EQ(alpha.sources[0].kind, "writable");
  EXPECT_EQ(alpha.sources[0].status, "ready");
  EXPECT_FALSE(alpha.sources[0].identity.empty());
  EXPECT_EQ(alpha.sources[1].kind, "logs");
  EXPECT_EQ(alpha.sources[1].status, "ready");
  EXPECT_EQ(alpha.sources[2].label, "/data");
  EXPECT_THAT(*alpha.sources[2].shared_with, ::testing::ElementsAre("beta"));
  EXPECT_EQ(alpha.sources[3].label, "/vol");
  EXPECT_EQ(alpha.sources[3].status, "ready");
  const Container& gamma = d->containers[2];
  ASSERT_EQ(gamma.sources.size(), 3u);
  EXPECT_EQ(gamma.sources[1].status, "excluded");
  EXPECT_EQ(gamma.sources[1].reason, "未启用磁盘日志");
  EXPECT_EQ(gamma.sources[2].label, "/run");
  EXPECT_EQ(gamma.sources[2].reason, "内存挂载，不计入磁盘数据");

  // An empty expected signature skips the comparison.
  auto sel = Select(ctx, *engine, alpha.id, "");
  ASSERT_TRUE(sel);
  EXPECT_FALSE(sel->err);
  // A mismatch still yields a successful Result: err carries the code, and the container comes
  // back with its current signature so that a caller can select again.
  auto stale = Select(ctx, *engine, alpha.id, std::string(64, '0'));
  ASSERT_TRUE(stale);
  EXPECT_EQ(CodeOf(stale->err), "scope_changed");
  EXPECT_EQ(stale->container.signature, alpha.signature);
}

TEST_F(DaemonTest, AnalysisAgreesWithDu) {
  auto svc = NewService("cap-all");
  auto plan = svc->MakeScopePlan(ctx, Selection{});
  ASSERT_TRUE(plan) << plan.error().Message();
  EXPECT_EQ(plan->title, "全部容器");
  // Writable layers and log directories of three containers; gamma has
  // no log directory.
  EXPECT_EQ(plan->directories.size(), 5u);

  // Unlike Select, StartPlan does not take an empty signature as "no check"; it refuses it as a
  // changed scope.
  auto stale = svc->StartPlan(ctx, Selection{}, "", 0, {}, std::nullopt);
  ASSERT_FALSE(stale);
  EXPECT_EQ(CodeOf(stale.error()), "scope_changed");

  auto exec = svc->InspectPlan(ctx, Selection{});
  ASSERT_TRUE(exec);
  EXPECT_TRUE(exec->would_scan);
  EXPECT_EQ(exec->expected_generation, 0u);

  auto id =
      svc->StartPlan(ctx, Selection{}, plan->signature, 0, {}, std::nullopt);
  ASSERT_TRUE(id) << id.error().Message();
  Job job = Wait(*svc, *id);
  ASSERT_EQ(job.state, "succeeded") << job.error_code << ": " << job.error;

  auto store = svc->OpenStore(false);
  ASSERT_TRUE(store);
  auto pub = svc->Published(*store, *plan);
  ASSERT_TRUE(pub) << pub.error().Message();
  EXPECT_TRUE(pub->complete);
  auto binding = svc->ReadBinding(*pub);
  ASSERT_TRUE(binding);
  ASSERT_EQ(binding->comparisons.size(), 3u);

  auto reader = ss::NewReader(*store, ctx, pub->name, 0);
  ASSERT_TRUE(reader);
  uint64_t sum = 0;
  for (const Directory& d : plan->directories) {
    // No mounts are selected, so each directory has one owner and its node lies under that
    // container's id.
    ASSERT_EQ(d.owners.size(), 1u);
    ss::Query q;
    q.dir = d.owners[0].container_id + "/" + d.id;
    auto node = (*reader)->Detail(q);
    ASSERT_TRUE(node) << q.dir;
    EXPECT_EQ(node->attributed_bytes, Du({d.path})) << d.path;
    sum += node->attributed_bytes;
  }
  // The root equals the plain sum because these layers and log directories have no inodes in
  // common.
  EXPECT_EQ((*reader)->manifest().root_node.attributed_bytes, sum);
  base::IgnoreError((*reader)->Close());

  // The member view of alpha (its default directories) is published with
  // the whole-daemon view.
  auto d = Discover(ctx, *engine);
  ASSERT_TRUE(d);
  const Container* alpha = Find(d->containers, "alpha");
  ASSERT_NE(alpha, nullptr);
  Selection sel;
  sel.container_id = alpha->id;
  auto alone = svc->MakeScopePlan(ctx, sel);
  ASSERT_TRUE(alone);
  auto member = svc->Published(*store, *alone);
  ASSERT_TRUE(member) << member.error().Message();
  auto mb = svc->ReadBinding(*member);
  ASSERT_TRUE(mb);
  ASSERT_EQ(mb->comparisons.size(), 1u);
  std::vector<std::string> paths;
  for (const Directory& dd : alone->directories) paths.push_back(dd.path);
  // By default a container contributes its writable layer and its logs; alpha's bind mount and
  // volume have to be selected explicitly.
  ASSERT_EQ(paths.size(), 2u);
  EXPECT_EQ(mb->comparisons[0].associated_bytes, Du(paths));
  EXPECT_TRUE(mb->comparisons[0].complete);

  // A second start must expect the published generation.
  auto guarded =
      svc->StartPlan(ctx, Selection{}, plan->signature, 0, {}, std::nullopt);
  ASSERT_FALSE(guarded);
  EXPECT_EQ(guarded.error().Message(), "分析结果已更新或已删除，请重新读取");

  // A lock held by another holder of the store refuses at once.
  {
    // The block ends before the re-analysis below, which needs this lock. The generation passed
    // here is the current one, so the lock is the only ground for refusal.
    auto held = zodoriduvi::clistore::LockFile(
        ctx, base::PathJoin({svc->root(), kAnalysisLock}), {});
    ASSERT_TRUE(held);
    auto busy = svc->StartPlan(ctx, Selection{}, plan->signature,
                               pub->generation, {}, std::nullopt);
    ASSERT_FALSE(busy);
    EXPECT_EQ(CodeOf(busy.error()), "busy");
    EXPECT_EQ(busy.error().Message(), "分析任务已锁定");
  }

  // Re-analysis reuses the complete directory snapshots.
  auto again = svc->StartPlan(ctx, Selection{}, plan->signature,
                              pub->generation, {}, false);
  ASSERT_TRUE(again) << again.error().Message();
  Job second = Wait(*svc, *again);
  ASSERT_EQ(second.state, "succeeded") << second.error;
  EXPECT_EQ(second.reused_directories.size(), plan->roots.size());
  EXPECT_TRUE(second.scanned_directories.empty());
  auto repub = svc->Published(*store, *plan);
  ASSERT_TRUE(repub);
  // Reusing every directory still publishes a new result, so the generation moves on.
  EXPECT_GT(repub->generation, pub->generation);
}

TEST_F(DaemonTest, SharedMountCountedOnce) {
  auto svc = NewService("cap-shared");
  auto all = svc->MakeScopePlan(ctx, Selection{});
  ASSERT_TRUE(all);
  Selection sel;
  std::string shared_path = Daemon::Get()->dir() + "/bind1";
  for (const Directory& c : all->candidates) {
    if (c.path == shared_path) sel.mount_ids.push_back(c.id);
  }
  // alpha and beta both mount bind1, yet it has to appear as a single candidate.
  ASSERT_EQ(sel.mount_ids.size(), 1u);
  auto plan = svc->MakeScopePlan(ctx, sel);
  ASSERT_TRUE(plan);
  auto id = svc->StartPlan(ctx, sel, plan->signature, 0, {}, std::nullopt);
  ASSERT_TRUE(id) << id.error().Message();
  Job job = Wait(*svc, *id);
  ASSERT_EQ(job.state, "succeeded") << job.error;
  auto store = svc->OpenStore(false);
  ASSERT_TRUE(store);
  auto pub = svc->Published(*store, *plan);
  ASSERT_TRUE(pub) << pub.error().Message();
  auto reader = ss::NewReader(*store, ctx, pub->name, 0);
  ASSERT_TRUE(reader);
  const Directory* shared = nullptr;
  for (const Directory& d : plan->directories) {
    if (d.path == shared_path) shared = &d;
  }
  ASSERT_NE(shared, nullptr);
  ss::Query q;
  // A directory with several owners is stored under "shared/" instead of under one container's id.
  q.dir = "shared/" + shared->id;
  auto node = (*reader)->Detail(q);
  ASSERT_TRUE(node) << node.error().Message();
  EXPECT_EQ(node->attributed_bytes, Du({shared_path}));
  base::IgnoreError((*reader)->Close());
  auto b = svc->ReadBinding(*pub);
  ASSERT_TRUE(b);
  uint64_t shared_bytes = Du({shared_path});
  // Each container is compared with du over all directories it owns, the shared one in full. The
  // comparisons can therefore add up to more than the root total. The break keeps a path from
  // being listed twice for one container.
  for (const Comparison& c : b->comparisons) {
    std::vector<std::string> paths;
    for (const Directory& d : plan->directories) {
      for (const Owner& o : d.owners) {
        if (o.container_id == c.id) {
          paths.push_back(d.path);
          break;
        }
      }
    }
    EXPECT_EQ(c.associated_bytes, Du(paths)) << c.name;
    if (c.name != "gamma") {
      EXPECT_GE(c.associated_bytes, shared_bytes) << c.name;
    }
  }

  // alpha's member view with the shared mount, published alongside.
  auto d = Discover(ctx, *engine);
  ASSERT_TRUE(d);
  const Container* alpha = Find(d->containers, "alpha");
  ASSERT_NE(alpha, nullptr);
  Selection msel;
  msel.container_id = alpha->id;
  msel.mount_ids = sel.mount_ids;
  auto mplan = svc->MakeScopePlan(ctx, msel);
  ASSERT_TRUE(mplan);
  auto member = svc->Published(*store, *mplan);
  ASSERT_TRUE(member) << member.error().Message();
  auto mb = svc->ReadBinding(*member);
  ASSERT_TRUE(mb);
  std::vector<std::string> mpaths;
  for (const Directory& dd : mplan->directories) mpaths.push_back(dd.path);
  // Writable layer, logs and the selected bind mount; vol1 was not selected.
  ASSERT_EQ(mpaths.size(), 3u);
  EXPECT_EQ(mb->comparisons[0].associated_bytes, Du(mpaths));
}

}  // namespace
}  // namespace tessarine::dockerspace
