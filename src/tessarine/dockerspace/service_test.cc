// Plans, jobs, composites and publication over a fake daemon whose
// containers' directories are real temporary trees.
#include "tessarine/dockerspace/service.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include "base/encoding.h"
#include "base/paths.h"
#include "tessarine/dockerspace/fake_engine_test.h"
#include "tessarine/dockerspace/service_fixture_test.h"
#include "zodoriduvi/clistore/routines.h"
#include "zodoriduvi/spacesnapshot/treefile.h"

namespace tessarine::dockerspace {
namespace {

using testing::FakeEngine;
using testing::ServiceFixture;

// The paths of a snapshot in the store, in walk order.
std::vector<std::string> SnapshotPaths(const base::Context& ctx,
                                       const ss::Store& store,
                                       const std::string& name) {
  std::vector<std::string> paths;
  auto reader = ss::NewReader(store, ctx, name, 0);
  EXPECT_TRUE(reader);
  if (!reader) return paths;
  // An Error converts to true when it holds a failure, so EXPECT_FALSE asks for success. The
  // callback returns an empty Error to let the walk go on.
  EXPECT_FALSE(WalkSnapshot(
      ctx, **reader, "",
      [&](const ss::Node& n) {
        paths.push_back(n.path);
        return base::Error();
      },
      nullptr));
  base::IgnoreError((*reader)->Close());
  return paths;
}

// The order of the steps matters: the later ones replace "deep" by a link and /srv/other by a new
// directory, so the plans that need the original tree are made before them.
TEST_F(ServiceFixture, PlansGroupSelectAndSign) {
  auto all = svc->MakeScopePlan(ctx, Selection{});
  ASSERT_TRUE(all) << all.error().Message();
  EXPECT_EQ(all->title, "全部容器");
  // The 13 is the length of the "docker-scope-" prefix; 32 more characters follow it.
  EXPECT_EQ(all->id.size(), 13u + 32u);
  EXPECT_TRUE(all->id.starts_with("docker-scope-"));
  // 2 writable + 2 log directories are default; mounts are candidates only.
  EXPECT_EQ(all->directories.size(), 4u);
  const Directory* data = ByPath(all->candidates, root + "/srv/data");
  ASSERT_NE(data, nullptr);
  EXPECT_FALSE(data->is_default);
  // Both containers bind /srv/data, so it appears as one candidate with two owners and not as two
  // candidates.
  EXPECT_EQ(data->owners.size(), 2u);
  const Directory* other = ByPath(all->candidates, root + "/srv/other");
  ASSERT_NE(other, nullptr);

  // The same two mounts in opposite order must give the same ID and signature: a selection counts
  // as a set, so the order in which a caller lists the mounts can't split one view into two.
  Selection s1;
  s1.mount_ids = {data->id, other->id};
  Selection s2;
  s2.mount_ids = {other->id, data->id};
  auto p1 = svc->MakeScopePlan(ctx, s1);
  auto p2 = svc->MakeScopePlan(ctx, s2);
  ASSERT_TRUE(p1 && p2);
  EXPECT_EQ(p1->id, p2->id);
  EXPECT_EQ(p1->signature, p2->signature);
  // The 4 default directories plus the 2 selected mounts.
  EXPECT_EQ(p1->directories.size(), 6u);

  struct Bad {
    Selection sel;
    std::string code, message;
  };
  Selection unknown;
  unknown.mount_ids = {"000000000000000000000000"};
  Selection both;
  both.directory_id = data->id;
  both.mount_ids = {data->id};
  Selection rel_only;
  rel_only.relative_path_id = "ZGVlcA";
  Selection bad_rel;
  bad_rel.directory_id = data->id;
  bad_rel.relative_path_id = "Li4";  // ".."
  Selection missing_rel;
  missing_rel.directory_id = data->id;
  // The encoding is well formed and the name stays inside the directory, but nothing with that
  // name exists. That is reported as a changed scope and not as a usage error, unlike the ".."
  // case above.
  missing_rel.relative_path_id = base::Base64RawURLEncode("nope");
  Selection other_container;
  // The ID is a real one, but only beta mounts /srv/other. Within alpha's scope it counts as
  // undiscovered and gets the same message as an unknown ID.
  other_container.container_id = std::string(64, 'a');
  other_container.directory_id = other->id;
  Selection gone;
  // The fake daemon has containers "a" and "b" only, so this ID is of valid length but names no
  // container.
  gone.container_id = std::string(64, 'e');
  const Bad bad[] = {
      {unknown, "usage", "只能选择此范围中已发现的目录"},
      {both, "usage", "单目录分析不能同时选择其他挂载目录"},
      {rel_only, "usage", "子目录必须属于已发现的目录"},
      {bad_rel, "usage", "无效子目录标识"},
      {missing_rel, "scope_changed", "子目录已变化或不可访问"},
      {other_container, "usage", "只能选择此范围中已发现的目录"},
      {gone, "not_found", "容器已不存在，请重新选择"},
  };
  // Both the code and the message are compared, because several cases share the code "usage" and
  // differ in the message alone.
  for (const Bad& b : bad) {
    auto p = svc->MakeScopePlan(ctx, b.sel);
    ASSERT_FALSE(p) << b.message;
    EXPECT_EQ(CodeOf(p.error()), b.code);
    EXPECT_EQ(p.error().Message(), b.message);
  }

  // A subdirectory plan keeps the directory ID and records its base.
  Selection sub;
  sub.directory_id = data->id;
  sub.relative_path_id = base::Base64RawURLEncode("deep");
  auto sp = svc->MakeScopePlan(ctx, sub);
  ASSERT_TRUE(sp) << sp.error().Message();
  ASSERT_EQ(sp->directories.size(), 1u);
  EXPECT_EQ(sp->directories[0].id, data->id);
  EXPECT_EQ(sp->directories[0].path, root + "/srv/data/deep");
  EXPECT_EQ(sp->directories[0].base_path, root + "/srv/data");
  EXPECT_EQ(sp->title, root + "/srv/data/deep");
  Selection self;
  self.directory_id = data->id;
  // "." names the directory itself, so the plan's path and its base path coincide instead of one
  // lying below the other.
  self.relative_path_id = base::Base64RawURLEncode(".");
  auto selfp = svc->MakeScopePlan(ctx, self);
  ASSERT_TRUE(selfp);
  EXPECT_EQ(selfp->directories[0].base_path, selfp->directories[0].path);
  // A subdirectory that became a link is refused.
  Sh("mv " + root + "/srv/data/deep " + root + "/srv/deep2 && ln -s " + root +
     "/srv/deep2 " + root + "/srv/data/deep");
  auto linked = svc->MakeScopePlan(ctx, sub);
  ASSERT_FALSE(linked);
  EXPECT_EQ(linked.error().Message(), "子目录已变化或不可访问");

  // A container-only plan: a mount of another container over the same
  // directory adds that owner; nested selected directories give one root.
  Selection ca;
  ca.container_id = std::string(64, 'a');
  ca.mount_ids = {data->id};
  auto cap = svc->MakeScopePlan(ctx, ca);
  ASSERT_TRUE(cap) << cap.error().Message();
  EXPECT_EQ(cap->title, "alpha");
  const Directory* cd = ByPath(cap->directories, root + "/srv/data");
  ASSERT_NE(cd, nullptr);
  // The plan is for alpha alone, yet beta still counts as an owner, since its bind shows the same
  // host directory.
  EXPECT_EQ(cd->owners.size(), 2u);

  // A replaced mount directory changes the signature of a plan holding its
  // container, but not the plan's ID.
  Selection cb;
  cb.container_id = std::string(64, 'b');
  auto before = svc->MakeScopePlan(ctx, cb);
  ASSERT_TRUE(before);
  // Renaming the old directory instead of deleting it keeps its inode in use, so the new directory
  // at the same path can't be given the same inode number. With a delete, the file system could
  // reuse the number and the two signatures might agree.
  Sh("mv " + root + "/srv/other " + root + "/srv/other.old && mkdir " + root +
     "/srv/other");
  auto after = svc->MakeScopePlan(ctx, cb);
  ASSERT_TRUE(after);
  EXPECT_EQ(after->id, before->id);
  EXPECT_NE(after->signature, before->signature);
}

// A plan's signature changes exactly when a container, a mount or a
// directory identity of its scope changes (its ID never does), and a job
// started with a stale signature or generation is refused.
TEST_F(ServiceFixture, SignaturesFollowTheScopeAndStaleGuardsRefuse) {
  Selection sa;
  sa.container_id = std::string(64, 'a');
  // Returns the plan's ID and signature as a pair. A failed plan is recorded as a test failure and
  // gives two empty strings, so the caller can go on comparing.
  auto sign = [&](const Selection& sel) {
    auto p = svc->MakeScopePlan(ctx, sel);
    EXPECT_TRUE(p) << p.error().Message();
    return p ? std::make_pair(p->id, p->signature)
             : std::pair<std::string, std::string>();
  };
  const auto whole0 = sign(Selection{});
  const auto alpha0 = sign(sa);
  // A reference into the fake daemon, so an edit here is what the next plan sees without building
  // another service. The saved copy lets most cases undo their change with one assignment.
  auto& cs = engine->containers;
  const std::vector<Inspect> saved = cs;
  struct Case {
    std::string name;
    std::function<void()> change, undo;
    // What the case should do to the signature of the whole daemon's plan and to that of the plan
    // for alpha alone. A change that touches only another container must leave alpha's signature
    // as it was.
    bool whole_changes, alpha_changes;
  } cases[] = {
      {"a container added",
       [&] {
         // The directory stays on disk after the undo, but no container refers to it any more, so
         // the signatures must still return to their first values.
         Sh("mkdir -p " + root + "/c/upper");
         cs.push_back(FakeEngine::Make('c', "gamma", root + "/c/upper", ""));
       },
       [&] { cs = saved; }, true, false},
      {"a mount added to alpha",
       [&] {
         cs[0].mounts.push_back(FakeEngine::Bind(root + "/srv/other", "/o"));
       },
       [&] { cs = saved; }, true, true},
      {"alpha's log driver changed",
       [&] { cs[0].host_config.log_config.type = "none"; }, [&] { cs = saved; },
       true, true},
      {"alpha's writable layer replaced by a new directory",
       [&] {
         // The path stays the same and only the directory behind it changes, so a signature built
         // from paths alone would miss this case.
         Sh("mv " + root + "/a/upper " + root + "/a/upper.old && mkdir " +
            root + "/a/upper");
       },
       [&] {
         // rmdir works because the replacement is empty. Moving the old directory back restores
         // its inode too; a freshly made one would leave the signature changed for the cases that
         // follow.
         Sh("rmdir " + root + "/a/upper && mv " + root + "/a/upper.old " +
            root + "/a/upper");
       },
       true, true},
      {"a mount of beta only", [&] { cs[1].mounts.pop_back(); },
       [&] { cs = saved; }, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.change();
    const auto whole = sign(Selection{});
    const auto alpha = sign(sa);
    // Undone before the comparisons, since the values needed are already taken and the next case
    // has to start from the original scope.
    c.undo();
    EXPECT_EQ(whole.first, whole0.first);
    EXPECT_EQ(alpha.first, alpha0.first);
    // Comparing the inequality with the expected flag tests both directions: a signature that
    // should change and doesn't fails, and so does one that changes without cause.
    EXPECT_EQ(whole.second != whole0.second, c.whole_changes);
    EXPECT_EQ(alpha.second != alpha0.second, c.alpha_changes);
  }
  // After the last undo both the ID and the signature must match the first ones, which shows that
  // the cases left nothing behind.
  EXPECT_EQ(sign(Selection{}), whole0);

  Job job = Analyze(sa);
  ASSERT_EQ(job.state, "succeeded") << job.error;
  auto store = svc->OpenStore(false);
  ASSERT_TRUE(store);
  auto plan = svc->MakeScopePlan(ctx, sa);
  ASSERT_TRUE(plan);
  auto pub = svc->Published(*store, *plan);
  ASSERT_TRUE(pub);
  // The extra mount exists just long enough to sign it. This gives a genuine signature of a scope
  // that no longer holds, instead of an invented string.
  cs[0].mounts.push_back(FakeEngine::Bind(root + "/srv/other", "/o"));
  const std::string changed = sign(sa).second;
  cs = saved;
  struct Stale {
    std::string name, signature;
    uint64_t generation;
    std::string message;
  } stale[] = {
      {"signature of a scope since changed", changed, pub->generation,
       "分析范围已变化，请检查更新后重新选择"},
      {"no generation while one is published", plan->signature, 0,
       "分析结果已更新或已删除，请重新读取"},
      {"an older generation", plan->signature, pub->generation - 1,
       "分析结果已更新或已删除，请重新读取"},
      {"a generation never published", plan->signature, pub->generation + 1,
       "分析结果已更新或已删除，请重新读取"},
  };
  for (const Stale& c : stale) {
    SCOPED_TRACE(c.name);
    auto id =
        svc->StartPlan(ctx, sa, c.signature, c.generation, {}, std::nullopt);
    ASSERT_FALSE(id);
    EXPECT_EQ(CodeOf(id.error()), "scope_changed");
    EXPECT_EQ(id.error().Message(), c.message);
    // The job from the earlier analysis is still the only one listed, so a refused start leaves no
    // entry behind.
    EXPECT_EQ(svc->Jobs().size(), 1u);
  }
  // None of the refused starts may have moved the published generation.
  EXPECT_EQ(svc->Published(*store, *plan)->generation, pub->generation);
}

TEST_F(ServiceFixture, CoversDirectoryStopsAtMounts) {
  EXPECT_TRUE(CoversDirectory("/a", "/a"));
  EXPECT_TRUE(CoversDirectory(root, root + "/a/upper"));
  // An empty parent covers nothing; it is not taken as the root directory.
  EXPECT_FALSE(CoversDirectory("", "/a"));
  // The names share the prefix "/a", but "ab" is a sibling and not a child. A plain prefix test
  // without the separator would accept it.
  EXPECT_FALSE(CoversDirectory(root + "/a", root + "/ab"));
  // /proc is a mount point below /: a scan of / does not reach into it.
  EXPECT_FALSE(CoversDirectory("/", "/proc/self"));
}

TEST_F(ServiceFixture, JobScansComposesAndPublishes) {
  Selection none;
  // An empty signature is not a way to skip the check, even for a scope that has never been
  // analysed.
  auto empty_sig = svc->StartPlan(ctx, none, "", 0, {}, std::nullopt);
  ASSERT_FALSE(empty_sig);
  EXPECT_EQ(empty_sig.error().Message(),
            "分析范围已变化，请检查更新后重新选择");
  auto plan = svc->MakeScopePlan(ctx, none);
  ASSERT_TRUE(plan);
  // The signature is current but nothing is published, so a start that expects generation 3 is
  // refused, just as one that expects 0 is once a view exists.
  auto wrong_gen =
      svc->StartPlan(ctx, none, plan->signature, 3, {}, std::nullopt);
  ASSERT_FALSE(wrong_gen);
  EXPECT_EQ(wrong_gen.error().Message(), "分析结果已更新或已删除，请重新读取");

  Job job = Analyze(none);
  ASSERT_EQ(job.state, "succeeded") << job.error;
  EXPECT_EQ(job.scanned_directories.size(), 4u);
  EXPECT_TRUE(job.container_id.empty());
  auto store = svc->OpenStore(false);
  ASSERT_TRUE(store);
  // The plan was made before the job ran. It still finds the result, because the analysis changes
  // neither the scope nor the plan's ID.
  auto pub = svc->Published(*store, *plan);
  ASSERT_TRUE(pub) << pub.error().Message();
  EXPECT_EQ(pub->name, CompositeName(*plan));
  auto binding = svc->ReadBinding(*pub);
  ASSERT_TRUE(binding);
  EXPECT_TRUE(binding->catalog_required);
  // One comparison per container and one reference per directory: alpha and beta, with a writable
  // layer and a log directory each, give 2 and 4.
  ASSERT_EQ(binding->comparisons.size(), 2u);
  EXPECT_EQ(binding->comparisons[0].name, "alpha");
  EXPECT_EQ(binding->references.size(), 4u);

  auto reader = ss::NewReader(*store, ctx, pub->name, 0);
  ASSERT_TRUE(reader);
  const Directory* upper = ByPath(plan->directories, root + "/a/upper");
  ASSERT_NE(upper, nullptr);
  // Inside the composite, a container's own directory lies at container ID, then directory ID. The
  // paths of the directory's own snapshot follow below that, so f1 is at this branch plus "/f1".
  const std::string branch = std::string(64, 'a') + "/" + upper->id;
  ss::Query q;
  q.dir = branch;
  auto node = (*reader)->Detail(q);
  ASSERT_TRUE(node) << node.error().Message();
  // The hard link is charged once.
  q.dir = branch + "/f1.link";
  auto link = (*reader)->Detail(q);
  ASSERT_TRUE(link);
  q.dir = branch + "/f1";
  auto f1 = (*reader)->Detail(q);
  ASSERT_TRUE(f1);
  // Both names report the full allocation of the shared inode, but their attributed bytes together
  // equal it once. If f1 takes 20480 bytes on disk, the two attributed values add up to 20480 and
  // not to 40960.
  EXPECT_EQ(link->attributed_bytes + f1->attributed_bytes, f1->allocated_bytes);
  // Display names.
  ss::Node n;
  // Only the path is filled in, so the display text has to come from the path and the plan: a
  // container ID becomes the container's name, a directory branch becomes its host path and kind,
  // and "shared" becomes a fixed label.
  n.path = std::string(64, 'a');
  EXPECT_EQ(AnalysisDisplay(*plan, n).display_path, "alpha");
  n.path = branch;
  ss::Node shown = AnalysisDisplay(*plan, n);
  EXPECT_EQ(shown.display_path, root + "/a/upper");
  EXPECT_EQ(shown.display_name, "写入层目录");
  n.path = "shared";
  EXPECT_EQ(AnalysisDisplay(*plan, n).display_path, "共享数据");
  base::IgnoreError((*reader)->Close());

  // The log directory holds the log file and its rotations.
  const Directory* logs = ByPath(plan->directories, root + "/a/logs");
  ASSERT_NE(logs, nullptr);
  auto lm = svc->DirectoryManifest(*store, *plan, *logs);
  ASSERT_TRUE(lm);
  EXPECT_TRUE(lm->complete);
  // The binding is read as raw text from the generation directory of this one log directory, so
  // the check covers the JSON as it is stored and not a parsed form of it. At most 1 MiB is read.
  auto binding_file = zodoriduvi::clistore::ReadFilePrefix(
      base::PathJoin({svc->root(), lm->id, "generations",
                      std::to_string(lm->generation), kDockerBinding}),
      1 << 20);
  ASSERT_TRUE(binding_file);
  EXPECT_THAT(*binding_file, ::testing::HasSubstr("\"status\":\"measured\""));

  // The views file of a whole-daemon plan holds an empty object.
  auto views = zodoriduvi::clistore::ReadFilePrefix(
      base::PathJoin({svc->root(), kViewsDir, plan->id + ".json"}), 1 << 20);
  ASSERT_TRUE(views);
  EXPECT_EQ(*views, "{}\n");

  // Execution plan after the analysis: everything reusable.
  auto exec = svc->InspectPlan(ctx, none);
  ASSERT_TRUE(exec);
  EXPECT_FALSE(exec->would_scan);
  EXPECT_EQ(exec->expected_generation, pub->generation);
  EXPECT_EQ(exec->reused.size(), 4u);
  EXPECT_TRUE(exec->result_ready);
  // The text form is checked because an unknown estimate has to appear as an explicit null; a
  // field left out would look the same in the struct.
  std::string text = *base::MarshalJson(*exec);
  EXPECT_THAT(text, ::testing::HasSubstr("\"durationEstimateMillis\":null"));

  // State lists the containers with their last published view.
  auto state = svc->State(ctx);
  ASSERT_TRUE(state);
  ASSERT_EQ(state->containers.size(), 2u);
  ASSERT_TRUE(state->containers[0].last_snapshot.has_value());
}

TEST_F(ServiceFixture, SharedDirectoryOnceAndOwnersCountedEach) {
  auto all = svc->MakeScopePlan(ctx, Selection{});
  ASSERT_TRUE(all);
  Selection sel;
  // The plan now has five directories: the four defaults and /srv/data, which both containers
  // mount.
  sel.mount_ids = {ByPath(all->candidates, root + "/srv/data")->id};
  Job job = Analyze(sel);
  ASSERT_EQ(job.state, "succeeded") << job.error;
  auto plan = svc->MakeScopePlan(ctx, sel);
  auto store = svc->OpenStore(false);
  auto pub = svc->Published(*store, *plan);
  ASSERT_TRUE(pub) << pub.error().Message();
  auto b = svc->ReadBinding(*pub);
  ASSERT_TRUE(b);
  auto reader = ss::NewReader(*store, ctx, pub->name, 0);
  ASSERT_TRUE(reader);
  ss::Query q;
  // A selected mount lies under "shared" and its directory ID, not under one of its owners, so its
  // bytes have a single place in the tree.
  q.dir = "shared/" + sel.mount_ids[0];
  auto shared = (*reader)->Detail(q);
  ASSERT_TRUE(shared) << shared.error().Message();
  base::IgnoreError((*reader)->Close());
  // Both containers are charged the full shared directory on top of their own layers and logs,
  // hence "at least" and not "equal". Adding up the containers would therefore count /srv/data
  // twice.
  for (const Comparison& c : b->comparisons) {
    EXPECT_GE(c.associated_bytes, shared->attributed_bytes) << c.name;
    EXPECT_TRUE(c.complete);
  }
  // The shared directory is in the total once.
  uint64_t sum = 0;
  // Summing the root of each directory's own snapshot counts the shared one a single time. The
  // composite's root must equal that sum, although the comparisons above charge the directory to
  // two containers.
  for (const Directory& d : plan->directories) {
    auto m = svc->DirectoryManifest(*store, *plan, d);
    ASSERT_TRUE(m);
    sum += m->root_node.attributed_bytes;
  }
  EXPECT_EQ(pub->root_node.attributed_bytes, sum);
}

// A composite remembers only the paths it can be asked about; what it
// writes equals what one remembering every path writes, for each kind of
// selection, with a mount nested in a shared one (the region changes inside
// an input) scanned again after the one around it (its newer snapshot
// replaces that part of the outer one), and log files as inputs.
TEST_F(ServiceFixture, CompositesEqualThoseRememberingEveryPath) {
  // Adds a third container whose mount, /srv/data/deep, lies inside the /srv/data that alpha and
  // beta mount. The extra files put content above, at and below the nested mount point.
  Sh("mkdir -p " + root + "/c/upper " + root + "/c/logs " + root +
     "/srv/data/deep/inner/more");
  Write("srv/data/deep/inner/x", "xyz");
  Write("srv/data/deep/inner/more/y", std::string(7000, 'y'));
  Write("srv/data/top", "t");
  Write("c/upper/u", "u");
  Write("c/logs/c-json.log", "c");
  Inspect c = FakeEngine::Make('c', "gamma", root + "/c/upper",
                               root + "/c/logs/c-json.log");
  c.mounts = {FakeEngine::Bind(root + "/srv/data/deep", "/deep")};
  engine->containers.push_back(c);
  svc = NewService();
  Job first = Analyze(Selection{});
  ASSERT_EQ(first.state, "succeeded") << first.error;
  auto all = svc->MakeScopePlan(ctx, Selection{});
  ASSERT_TRUE(all);
  const Directory* data = ByPath(all->candidates, root + "/srv/data");
  const Directory* deep = ByPath(all->candidates, root + "/srv/data/deep");
  ASSERT_TRUE(data && deep);
  Selection mount_data, container_a, container_c, dir_data, dir_deep;
  mount_data.mount_ids = {data->id};
  container_a.container_id = std::string(64, 'a');
  container_c.container_id = std::string(64, 'c');
  dir_data.directory_id = data->id;
  dir_deep.directory_id = deep->id;
  // Each from its published view's generation: the first analysis
  // published some of them already.
  auto analyze = [&](const Selection& sel) {
    // Stays 0 when the scope has no published view. Passing 0 while one exists would be refused as
    // stale, so the current generation has to be looked up for each selection.
    uint64_t generation = 0;
    auto plan = svc->MakeScopePlan(ctx, sel);
    auto store = svc->OpenStore(false);
    if (plan && store) {
      if (auto pub = svc->Published(*store, *plan)) {
        generation = pub->generation;
      }
    }
    return Analyze(sel, generation);
  };
  // The directory around the nested mount is analysed before the nested one, and the narrower
  // selections below come last.
  for (const Selection& sel :
       {mount_data, container_a, container_c, dir_data, dir_deep}) {
    Job job = analyze(sel);
    ASSERT_EQ(job.state, "succeeded") << job.error;
  }
  Selection deep_mount;
  deep_mount.mount_ids = {deep->id};
  Job again = analyze(deep_mount);
  ASSERT_EQ(again.state, "succeeded") << again.error;
  // A subdirectory two levels down, newer still: its first node's parents
  // in a view are nodes that other inputs wrote.
  Selection inner;
  inner.directory_id = data->id;
  inner.relative_path_id = base::Base64RawURLEncode("deep/inner");
  Job third = analyze(inner);
  ASSERT_EQ(third.state, "succeeded") << third.error;

  Service::Options o;
  o.engine = engine;
  o.capacity_root = root + "/cap";
  o.ctx = ctx;
  // This service is the yardstick. It uses the same engine and capacity root as the fixture's, so
  // both compose from the same stored snapshots and differ in this option alone.
  o.remember_every_path = true;
  Service every(std::move(o));
  auto store = svc->OpenStore(false);
  ASSERT_TRUE(store);
  // Turns a snapshot into one text line per node, so a mismatch shows the node and the value that
  // differ. The generation is given explicitly, to read the build just made and no other.
  auto dump = [&](const ss::Manifest& m) {
    std::vector<std::string> out;
    auto reader = ss::NewReader(*store, ctx, m.name, m.generation);
    EXPECT_TRUE(reader);
    if (!reader) return out;
    base::Error err = WalkSnapshot(
        ctx, **reader, "",
        [&](const ss::Node& n) {
          out.push_back(n.path + (n.directory ? "/ " : " ") +
                        std::to_string(n.logical_bytes) + " " +
                        std::to_string(n.allocated_bytes) + " " +
                        std::to_string(n.attributed_bytes) + " " +
                        std::to_string(n.own_allocated_bytes) + " " +
                        std::to_string(n.files) + " " +
                        std::to_string(n.directories) + " " +
                        std::to_string(n.inode) + " " + std::to_string(n.mode) +
                        (n.complete ? " c" : " i"));
          return base::Error();
        },
        nullptr);
    EXPECT_FALSE(err) << err.Message();
    base::IgnoreError((*reader)->Close());
    return out;
  };
  const std::vector<std::pair<std::string, Selection>> cases = {
      {"all", Selection{}},         {"mount data", mount_data},
      {"mount deep", deep_mount},   {"container a", container_a},
      {"container c", container_c}, {"directory data", dir_data},
      {"directory deep", dir_deep}, {"subdirectory", inner},
  };
  // Both services compose directly, with no job started in between, so a difference can't come
  // from a new scan.
  for (const auto& [name, sel] : cases) {
    auto plan = svc->MakeScopePlan(ctx, sel);
    ASSERT_TRUE(plan) << name << ": " << plan.error().Message();
    // Each read before the next build, which may retire the generation.
    auto want = every.Compose(ctx, *store, nullptr, *plan);
    ASSERT_TRUE(want) << name << ": " << want.error().Message();
    std::vector<std::string> want_nodes = dump(*want);
    auto want_binding = every.ReadBinding(*want);
    ASSERT_TRUE(want_binding) << name;
    auto got = svc->Compose(ctx, *store, nullptr, *plan);
    ASSERT_TRUE(got) << name << ": " << got.error().Message();
    // Two empty results would be equal as well; asking for more than three nodes keeps the
    // comparison from passing on nothing.
    EXPECT_GT(want_nodes.size(), 3u) << name;
    EXPECT_EQ(dump(*got), want_nodes) << name;
    EXPECT_EQ(got->root_node.attributed_bytes, want->root_node.attributed_bytes)
        << name;
    auto got_binding = svc->ReadBinding(*got);
    ASSERT_TRUE(got_binding) << name;
    // Fatal on purpose: the loop below uses one index for both lists, so their lengths must agree
    // first.
    ASSERT_EQ(got_binding->comparisons.size(), want_binding->comparisons.size())
        << name;
    for (size_t i = 0; i < got_binding->comparisons.size(); ++i) {
      EXPECT_EQ(got_binding->comparisons[i].associated_bytes,
                want_binding->comparisons[i].associated_bytes)
          << name << " " << got_binding->comparisons[i].name;
    }
  }
}

// The composite's direct walk of a tree file visits what the query walk
// visits, in the same order with the same values, below any directory and
// with subtrees skipped.
TEST_F(ServiceFixture, TreeFileWalkMatchesSnapshotWalk) {
  Job job = Analyze(Selection{});
  ASSERT_EQ(job.state, "succeeded") << job.error;
  auto plan = svc->MakeScopePlan(ctx, Selection{});
  auto store = svc->OpenStore(false);
  ASSERT_TRUE(plan && store);
  // The values compared between the two walks. Unlike the dump of the composites, this covers
  // device, hard link count and modification time.
  auto line = [](const ss::Node& n) {
    return n.path + (n.directory ? "/ " : " ") +
           std::to_string(n.logical_bytes) + " " +
           std::to_string(n.allocated_bytes) + " " +
           std::to_string(n.own_allocated_bytes) + " " +
           std::to_string(n.device) + ":" + std::to_string(n.inode) + " " +
           std::to_string(n.hard_links) + " " + std::to_string(n.modified) +
           " " + std::to_string(n.mode) + (n.complete ? " c" : " i");
  };
  // Counts the nodes compared, so that the test can't succeed by walking empty trees.
  int walked = 0;
  for (const Directory& d : plan->directories) {
    if (d.status != "ready") continue;
    auto m = svc->DirectoryManifest(*store, *plan, d);
    ASSERT_TRUE(m) << d.path;
    auto reader = ss::NewReader(*store, ctx, m->name, m->generation);
    ASSERT_TRUE(reader);
    auto tree = ss::OpenTreeFile(
        store->GenerationDir(m->name, m->generation) + "/tree.db", true);
    ASSERT_TRUE(tree);
    // Walks from the root and from "sub". Just alpha's writable layer has a "sub"; for the other
    // directories the two walks have to agree on the outcome for a start that doesn't exist.
    for (const std::string& from : {std::string(), std::string("sub")}) {
      for (bool skipping : {false, true}) {
        // Returning true leaves out the path. The only match is the second name of the hard-linked
        // file, so one tree has something to skip and the others check that an unused filter
        // changes nothing.
        auto skip = [&](const std::string& p) {
          return skipping && p.ends_with("f1.link");
        };
        std::vector<std::string> want, got;
        base::Error werr = WalkSnapshot(
            ctx, **reader, from,
            [&](const ss::Node& n) {
              want.push_back(line(n));
              return base::Error();
            },
            skip);
        base::Error gerr = WalkTreeFile(
            ctx, **tree, from,
            [&](const ss::Node& n) {
              got.push_back(line(n));
              return base::Error();
            },
            skip);
        // Only whether the walks fail is compared, not the text, as the two readers may word the
        // same failure differently.
        EXPECT_EQ(static_cast<bool>(werr), static_cast<bool>(gerr)) << from;
        EXPECT_EQ(got, want) << d.path << " from " << from;
        // A failed walk adds nothing, so the final count rests on walks that did succeed.
        if (!werr) walked += static_cast<int>(want.size());
      }
    }
    base::IgnoreError((*tree)->Close());
    base::IgnoreError((*reader)->Close());
  }
  EXPECT_GT(walked, 10);
}

// The walk reads runs of sibling ids in batches: it visits what one look-up
// per child visits, whatever the ids of a directory's entries are: one run
// longer than a batch, runs broken by another directory's entries, ids out
// of name order, a directory of one entry.
TEST(TreeFileWalkTest, EveryIdLayout) {
  char tmpl[] = "/tmp/dockerspace-walk-XXXXXX";
  const std::string root = ::mkdtemp(tmpl);
  {
    auto db = ss::OpenTreeFile(root + "/tree.db", false);
    ASSERT_TRUE(db) << db.error().Message();
    // Paths in the order their ids are drawn.
    std::vector<std::pair<std::string, bool>> puts = {{"", true},
                                                      {"run", true}};
    // For example, 7 becomes "007". This holds for numbers up to 999; a longer one would make the
    // subtraction wrap around, and the string constructor would throw.
    auto num = [](int i) {  // three digits, so name order is number order
      std::string s = std::to_string(i);
      return std::string(3 - s.size(), '0') + s;
    };
    // These 150 files are put one after the other with nothing in between, which gives the long
    // unbroken run.
    for (int i = 0; i < 150; ++i) puts.push_back({"run/f" + num(i), false});
    puts.push_back({"mix", true});
    puts.push_back({"other", true});
    // Every fifth round puts an entry of "other" right after one of "mix". So m000 stands alone,
    // then come runs of five such as m001 to m005, and the last run is m076 to m079. Every seventh
    // entry from m003 on is a directory, so the walk also has to descend in the middle of a run.
    for (int i = 0; i < 80; ++i) {
      puts.push_back({"mix/m" + num(i), i % 7 == 3});
      if (i % 5 == 0) puts.push_back({"other/o" + num(i), false});
    }
    // Both directories are put before their entries, as are the other directories in this list.
    for (const char* p : {"rev", "one"}) puts.push_back({p, true});
    // z, y and x are put in this order, so their ids run against the order of their names. The
    // entry below m003 is put long after its parent, far from the parent's siblings.
    for (const char* p :
         {"rev/z", "rev/y", "rev/x", "one/only", "mix/m003/in"}) {
      puts.push_back({p, false});
    }
    ASSERT_FALSE((*db)->Update([&](ss::bs::Tx& tx) -> base::Error {
      if (base::Error err = ss::InitializeCompact(tx)) return err;
      uint64_t inode = 1;
      for (const auto& [path, dir] : puts) {
        ss::Node n;
        n.path = path;
        n.directory = dir;
        // The counter is raised before the size is computed from it. The first file, run/f000, is
        // the third put: it gets inode 3 and, with the counter at 4, 12 logical bytes. Sizes of
        // files thus differ from one another, and a swapped pair shows up in the comparison.
        n.inode = inode++;
        n.logical_bytes = dir ? 0 : inode * 3;
        n.allocated_bytes = dir ? 0 : 4096;
        n.hard_links = 1;
        n.complete = true;
        if (base::Error err = ss::PutNodeCompact(tx, n)) return err;
      }
      return {};
    }));
    auto line = [](const ss::Node& n) {
      return n.path + (n.directory ? "/ " : " ") +
             std::to_string(n.logical_bytes) + " " + std::to_string(n.inode) +
             (n.complete ? " c" : " i");
    };
    // One look-up per child, in the `children` bucket's order.
    std::vector<std::string> want;
    ASSERT_FALSE((*db)->View([&](ss::bs::Tx& tx) -> base::Error {
      // A std::function and not a plain lambda, because the body calls itself by name. It lists a
      // node before its entries, the order the walk under test has to reproduce.
      std::function<base::Error(const std::string&)> walk =
          [&](const std::string& id) -> base::Error {
        auto n = ss::GetReferencedNode(tx, id);
        if (!n) return n.error();
        want.push_back(line(*n));
        if (!n->directory) return {};
        std::vector<std::string> ids;
        // A key in this bucket begins with the parent's 8-byte id and the value is the child's id.
        // Seek lands on the first key not below that id, and the loop stops at the first key with
        // another prefix, which belongs to another parent.
        ss::bs::Cursor c = tx.GetBucket(ss::kChildren)->NewCursor();
        for (bool ok = c.Seek(id); ok && c.key().compare(0, 8, id) == 0;
             ok = c.Next()) {
          ids.push_back(c.value());
        }
        // The ids are collected first and visited afterwards, so the scan of one directory's keys
        // is finished before the recursion opens cursors of its own.
        for (const std::string& child : ids) {
          if (base::Error err = walk(child)) return err;
        }
        return {};
      };
      // The empty path is the root, so the expected list begins with the root itself.
      auto top = ss::CompactRef(tx, "");
      if (!top) return top.error();
      return walk(*top);
    }));
    // Checks the yardstick before using it: the look-ups must reach as many nodes as were put, 257
    // with the root. Without this, both walks could miss the same nodes and still agree.
    ASSERT_EQ(want.size(), puts.size());
    std::vector<std::string> got;
    base::Error err = WalkTreeFile(
        base::Context(), **db, "",
        [&](const ss::Node& n) {
          got.push_back(line(n));
          return base::Error();
        },
        nullptr);
    EXPECT_FALSE(err) << err.Message();
    EXPECT_EQ(got, want);
    base::IgnoreError((*db)->Close());
  }
  ASSERT_EQ(0, ::system(("rm -rf " + root).c_str()));
}

TEST_F(ServiceFixture, FinishCancelAndLocks) {
  EXPECT_EQ(CodeOf(svc->Cancel("nope")), "not_found");
  // The reason is checked before the job: the ID is unknown in both calls, but a bad reason is
  // what gets reported first.
  EXPECT_EQ(svc->Finish("nope", "later").Message(), "无效的完成原因");
  EXPECT_EQ(svc->Finish("nope", "user_finished").Message(), "任务已不存在");
  // The signature here is made up as well, so the message shows that the negative duration is
  // refused before the scope is compared.
  auto neg = svc->StartPlanWithFinishAfter(ctx, Selection{}, "x", 0,
                                           std::chrono::nanoseconds(-1));
  ASSERT_FALSE(neg);
  EXPECT_EQ(neg.error().Message(), "自动完成时间无效");

  // A first publication, then a job cancelled during its scan: the first
  // result stays readable.
  Job first = Analyze(Selection{});
  ASSERT_EQ(first.state, "succeeded") << first.error;
  auto plan = svc->MakeScopePlan(ctx, Selection{});
  auto store = svc->OpenStore(false);
  auto pub = svc->Published(*store, *plan);
  ASSERT_TRUE(pub);
  // Atomic because the callback may run on another thread than the test, which is waiting for the
  // job meanwhile. The exchange lets the first progress report act and turns later ones into
  // no-ops.
  std::atomic<bool> cancelled{false};
  on_progress = [&](zodoriduvi::scancontrol::Progress) {
    if (cancelled.exchange(true)) return;
    for (const Job& j : svc->Jobs()) {
      if (j.state == "running") {
        // Cancelling from inside a progress report guarantees that the scan is under way. Cancel
        // succeeds, and a Finish right after it is told that the job has ended, so an early finish
        // can't turn a cancelled job into a published one.
        EXPECT_FALSE(svc->Cancel(j.id));
        EXPECT_EQ(svc->Finish(j.id, "user_finished").Message(), "任务已结束");
      }
    }
  };
  // The third argument forces a new scan. Without it the directories just measured could be
  // reused, and there would be no scan left to cancel.
  Job second = Analyze(Selection{}, pub->generation, true);
  EXPECT_EQ(second.state, "canceled");
  EXPECT_EQ(second.error_code, "canceled");
  auto still = svc->Published(*store, *plan);
  ASSERT_TRUE(still);
  // The generation has not moved, so the cancelled job published nothing, and opening the snapshot
  // below shows that its data is still there.
  EXPECT_EQ(still->generation, pub->generation);
  auto reader = ss::NewReader(*store, ctx, still->name, 0);
  ASSERT_TRUE(reader) << reader.error().Message();
  base::IgnoreError((*reader)->Close());

  // An early finish publishes what was observed and ends succeeded.
  cancelled = false;
  on_progress = [&](zodoriduvi::scancontrol::Progress) {
    if (cancelled.exchange(true)) return;
    for (const Job& j : svc->Jobs()) {
      if (j.state == "running") {
        EXPECT_FALSE(svc->Finish(j.id, "user_finished"));
        // A second finish request is accepted without an error, but the reason stored by the first
        // one stays, as the check on the finished job shows.
        EXPECT_FALSE(svc->Finish(j.id, "time_limit"));  // first reason kept
      }
    }
  };
  // The earlier generation still fits, because the cancelled job in between didn't replace it.
  Job early = Analyze(Selection{}, pub->generation, true);
  EXPECT_EQ(early.state, "succeeded") << early.error;
  EXPECT_EQ(early.finish_reason, "user_finished");
  EXPECT_TRUE(early.finish_requested_at.has_value());
  // The callback refers to a local variable of this test, while the member lives on into TearDown.
  // Clearing it also leaves the rest of the test without a hook.
  on_progress = nullptr;

  // Two services of one store (two processes) never run at once.
  auto pub2 = svc->Published(*store, *plan);
  ASSERT_TRUE(pub2);
  // Holding the lock file directly plays the part of the other process, with no need for a second
  // job that happens to be running at the right moment.
  auto lock = zodoriduvi::clistore::LockFile(
      ctx, base::PathJoin({svc->root(), kAnalysisLock}), {});
  ASSERT_TRUE(lock);
  auto other = NewService();
  // Signature and generation are both current, so the lock is the one remaining reason to refuse.
  auto busy = other->StartPlan(ctx, Selection{}, plan->signature,
                               pub2->generation, {}, std::nullopt);
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error().Message(), "分析任务已锁定");
  base::IgnoreError(lock->Close());

  // Closing refuses new jobs.
  svc->Close();
  // The same arguments as before, but now the lock has been given back, so the refusal can only
  // come from the closed service.
  auto closed = svc->StartPlan(ctx, Selection{}, plan->signature,
                               pub2->generation, {}, std::nullopt);
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().Message(), "服务正在退出");
}

TEST_F(ServiceFixture, PublicationLockAndForbiddenScans) {
  auto plan = svc->MakeScopePlan(ctx, Selection{});
  ASSERT_TRUE(plan);
  // Opened with true because no job has run yet. The tests that open the store with false do so
  // after a job has written to it.
  auto store = svc->OpenStore(true);
  ASSERT_TRUE(store);
  {
    auto held = zodoriduvi::clistore::LockFile(
        ctx, base::PathJoin({svc->root(), kCatalogLock}), {});
    ASSERT_TRUE(held);
    base::Error err = svc->PublishViews(ctx, *store, nullptr, *plan, "");
    // The error is matched by identity through base::Is, so wrapping it on the way up doesn't
    // break the check.
    EXPECT_TRUE(base::Is(err, zodoriduvi::clistore::kErrIndexLocked));
  }
  // Nothing has been measured yet, so there is nothing to reuse. The job has to fail and ask for a
  // decision instead of scanning anyway.
  svc->set_forbid_source_scan(true);
  Job job = Analyze(Selection{});
  EXPECT_EQ(job.state, "failed");
  EXPECT_EQ(job.error_code, "decision_required");
  EXPECT_EQ(job.error,
            "source coverage changed; this request forbids physical scanning");
  // A job that fails this way must not leave a partial view behind as a published one.
  auto none = svc->Published(*store, *plan);
  EXPECT_FALSE(none);
}

TEST_F(ServiceFixture, ScanNeverFollowsAReplacedDirectory) {
  // The container swaps a directory for a link to /etc while the scan runs.
  std::atomic<bool> swapped{false};
  // The swap happens at the first progress report, wherever the scan is by then. It may come
  // before or after "sub" was read, so the checks below hold for either order; the next test fixes
  // the moment.
  on_progress = [&](zodoriduvi::scancontrol::Progress) {
    if (swapped.exchange(true)) return;
    std::string sub = root + "/a/upper/sub";
    std::string cmd = "rm -rf " + sub + " && ln -s /etc " + sub;
    EXPECT_EQ(0, ::system(cmd.c_str()));
  };
  Selection sel;
  sel.container_id = std::string(64, 'a');
  auto plan = svc->MakeScopePlan(ctx, sel);
  ASSERT_TRUE(plan);
  // Started by hand and not through Analyze, since the plan made before the swap is needed later
  // to find the directory's snapshot.
  auto id = svc->StartPlan(ctx, sel, plan->signature, 0, {}, std::nullopt);
  ASSERT_TRUE(id);
  Job job = Wait(*id);
  // If no progress was reported, the swap never happened and the rest would prove nothing.
  ASSERT_TRUE(swapped);
  auto store = svc->OpenStore(false);
  const Directory* upper = ByPath(plan->directories, root + "/a/upper");
  ASSERT_NE(upper, nullptr);
  auto m = svc->DirectoryManifest(*store, *plan, *upper);
  // The state of the job is not checked. What counts is that the directory has a snapshot to look
  // into.
  ASSERT_TRUE(m) << job.error;
  auto reader = ss::NewReader(*store, ctx, m->name, 0);
  ASSERT_TRUE(reader);
  bool outside = false;
  base::Error err = WalkSnapshot(
      ctx, **reader, "",
      [&](const ss::Node& n) {
        // Names of files commonly found in /etc. None of the fixture's files contains them, so a
        // match means that the scan went through the link.
        if (n.path.find("passwd") != std::string::npos ||
            n.path.find("hostname") != std::string::npos) {
          outside = true;
        }
        return base::Error();
      },
      nullptr);
  EXPECT_FALSE(err);
  EXPECT_FALSE(outside);
  base::IgnoreError((*reader)->Close());
}

TEST_F(ServiceFixture, DirectorySwappedAfterItWasListedIsNotFollowed) {
  // The race the confined reader exists for: "sub" has been listed and
  // examined as a directory (its record is on its way to the store) when
  // the container swaps it for a link to a directory outside the plan. The
  // scan must open neither the link's target nor anything else outside.
  Sh("mkdir -p " + root + "/outside/inner && echo secret > " + root +
     "/outside/canary && echo secret > " + root + "/outside/inner/canary2");
  Selection sel;
  sel.container_id = std::string(64, 'a');
  auto plan = svc->MakeScopePlan(ctx, sel);
  ASSERT_TRUE(plan);
  const Directory* upper = ByPath(plan->directories, root + "/a/upper");
  ASSERT_NE(upper, nullptr);
  auto store = svc->OpenStore(true);
  ASSERT_TRUE(store);
  const std::string sub = root + "/a/upper/sub";
  bool swapped = false;
  std::vector<std::string> recorded;
  // The hook receives the scan's options and returns them changed. It wraps the observer, which
  // lets the test act at the moment a record is passed on. The previous observer is captured by
  // value, because the local variable is gone when the wrapper runs.
  Service::ScanHook hook = [&](zodoriduvi::disk::SpaceOptions o) {
    auto down = o.observe;
    o.observe = [&, down](const zodoriduvi::disk::SpaceRecord& r) {
      recorded.push_back(r.path);
      // At this point "sub" has been recorded as a directory but its entries have not been read.
      // Swapping it here hits the gap between examining a name and opening it.
      if (!swapped && r.directory && r.path.ends_with("sub")) {
        swapped = true;
        Sh("rm -rf " + sub + " && ln -s " + root + "/outside " + sub);
      }
      // The record still goes on to the original observer after the swap, so the store receives
      // "sub" as the directory it was when it was examined.
      return down(r);
    };
    return o;
  };
  // Scans the one directory without a job, as this is where a hook can be handed in.
  auto m = svc->ScanDirectory(ctx, *store, hook, *plan, *upper);
  ASSERT_TRUE(swapped);
  // A directory that vanishes under the scan doesn't fail it; the rest of the tree is still
  // measured and stored.
  ASSERT_TRUE(m) << m.error().Message();
  // Nothing below the swapped name was recorded: not the directory's old
  // file (the walk had not opened it yet) and nothing from outside.
  for (const std::string& p : recorded) {
    EXPECT_EQ(p.find("canary"), std::string::npos) << p;
    EXPECT_EQ(p.find("inner"), std::string::npos) << p;
    EXPECT_FALSE(p.ends_with("sub/f2")) << p;
  }
  std::vector<std::string> paths = SnapshotPaths(ctx, *store, m->name);
  // The name itself stays in the snapshot, since it was recorded before the swap; just its content
  // is missing.
  EXPECT_THAT(paths, ::testing::Contains("sub"));
  EXPECT_THAT(paths, ::testing::Not(::testing::Contains("sub/f2")));
  for (const std::string& p : paths) {
    EXPECT_FALSE(p.starts_with("sub/")) << p;
  }
}

TEST_F(ServiceFixture, DirectoryScanLeavesOutAStoreInItsTree) {
  // The Docker store is the capacity root with "-docker" appended: below
  // the scanned directory, deeper in it, or beside it. Its files (the
  // build's own scratch among them) are never measured, and everything
  // else is.
  const std::string data = root + "/srv/data";
  for (const std::string& capacity :
       {root + "/cap", data + "/cap", data + "/deep/cap"}) {
    SCOPED_TRACE(capacity);
    // The store's place is fixed by the capacity root, so each case needs a service of its own,
    // and with it a plan and a directory taken from that service.
    auto s = NewService(capacity);
    auto all = s->MakeScopePlan(ctx, Selection{});
    ASSERT_TRUE(all) << all.error().Message();
    const Directory* candidate = ByPath(all->candidates, data);
    ASSERT_NE(candidate, nullptr);
    Selection sel;
    sel.directory_id = candidate->id;
    auto plan = s->MakeScopePlan(ctx, sel);
    ASSERT_TRUE(plan) << plan.error().Message();
    const Directory* dir = ByPath(plan->directories, data);
    ASSERT_NE(dir, nullptr);
    auto store = s->OpenStore(true);
    ASSERT_TRUE(store) << store.error().Message();
    auto m = s->ScanDirectory(ctx, *store, nullptr, *plan, *dir);
    ASSERT_TRUE(m) << m.error().Message();
    // The match is exact: the root, "deep" and "deep/big", and no entry for the store's own
    // directory either. With the capacity root at data + "/cap", the name that must be missing is
    // "cap-docker".
    EXPECT_THAT(SnapshotPaths(ctx, *store, m->name),
                ::testing::UnorderedElementsAre("", "deep", "deep/big"));
    // The service is dropped before its store is deleted. The deletion matters for the next case:
    // a leftover "cap-docker" would no longer be that service's store and would turn up as an
    // ordinary directory.
    s.reset();
    Sh("rm -rf " + capacity + "-docker");
  }
}

TEST(StoreErrorTest, MapsThroughWrapping) {
  struct Case {
    // The known errors are wrapped in an extra message first, so a comparison with the outermost
    // error alone would not recognise them.
    base::Error in;
    std::string code, message;
  } cases[] = {
      {base::Wrap("read", ss::kErrEntryNotFound), "not_found",
       "未找到此快照条目"},
      {base::Wrap("q", ss::kErrInvalidRequest), "usage", "无效快照查询"},
      {base::Wrap("b", ss::kErrChanged), "scope_changed", "快照版本已变化"},
      {base::Wrap("l", zodoriduvi::clistore::kErrIndexLocked), "busy",
       "分析任务已锁定"},
  };
  for (const Case& c : cases) {
    base::Error out = StoreError(c.in);
    EXPECT_EQ(CodeOf(out), c.code);
    EXPECT_EQ(out.Message(), c.message);
  }
  base::Error other = base::NewError("other");
  // An error without a mapping comes back unchanged, and success stays success, so a caller can
  // pass any result through.
  EXPECT_EQ(StoreError(other), other);
  EXPECT_FALSE(StoreError(base::Error()));
}

TEST(ReferenceObservationTest, EarliestAndLatest) {
  ss::Manifest m;
  m.scan_started_at = base::Time::NowUTC();
  // Without references the manifest's own start time is kept.
  EXPECT_TRUE(
      ReferenceObservation({}, m).scan_started_at.Equal(m.scan_started_at));
  DirectoryReference a, b;
  a.observed_at = base::Time::NowUTC();
  b.observed_at = a.observed_at.Add(std::chrono::seconds(5));
  // The later reference is passed first, so taking the first and last elements would give the
  // wrong answer. The start must be a's time, the end b's, 5 seconds later, and since the two
  // differ the result is marked as mixed.
  ss::Manifest out = ReferenceObservation({b, a}, m);
  EXPECT_TRUE(out.scan_started_at.Equal(a.observed_at));
  EXPECT_TRUE(out.full_scan_finished_at.Equal(b.observed_at));
  EXPECT_TRUE(out.mixed_observation_times);
}

}  // namespace
}  // namespace tessarine::dockerspace
