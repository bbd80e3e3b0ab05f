/*
 * Runs the disk preparation and the disk commands on real files in a temporary directory, while a
 * fake list of disks stands in for discovery. Each test starts from the fixture's directory tree
 * and configuration and builds a request with Req. It then either calls PrepareDisk to look at the
 * choice itself, or goes through Run to look at the JSON answer or the classified error. The fake
 * list can be replaced in mid-test, which is how a disk disappears or gains a mount. Steps within
 * a test build on each other: index generations count up from the first build, so adding or moving
 * a build changes the numbers expected after it.
 */
#include "zodoriduvi/cli/disk_commands.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "base/files.h"
#include "base/json_reader.h"
#include "base/paths.h"
#include "zodoriduvi/cli/fake_disks_test.h"
#include "zodoriduvi/clistore/routines.h"

namespace zodoriduvi::cli {
namespace {

// Two stand-in disks over temporary directories: "data" (with the index
// store inside it) and "sys", whose writable backing is not accessible.
class DiskCommandsTest : public ::testing::Test {
 protected:
  // The order matters: the paths must be known and the directories must exist before Disks() is
  // called, because Fake() reads the identity of each root from the file system. The index store
  // is only named here, not created, so a test that needs an index has to build one first.
  void SetUp() override {
    base::Result<base::TempDir> t = base::TempDir::Create();
    ASSERT_TRUE(t);
    tmp_ = std::make_unique<base::TempDir>(std::move(*t));
    // Tests compare paths as plain text, so the base directory is made canonical once and other
    // paths are derived from it. A temporary directory reached through a symlink would otherwise
    // differ from the paths in the answers.
    base::Result<std::string> c = clistore::Canonical(tmp_->path());
    ASSERT_TRUE(c);
    dir_ = *c;
    data_ = Dir("data");
    Dir("data/photos/2024");
    // The 9000 bytes are the lower limit that LiveAllocatedViews expects for the candidates' upper
    // bound, and they exceed its 1 KiB goal. Change the size and that test together.
    ASSERT_FALSE(base::WriteFile(data_ + "/photos/2024/p.jpg",
                                 std::string(9000, 'x'), 0644));
    ASSERT_FALSE(base::WriteFile(data_ + "/notes.txt", "n", 0644));
    // A link whose target lies inside the disk; the preparation table expects choosing it as the
    // directory to end in a conflict.
    ASSERT_EQ(::symlink("photos", (data_ + "/link").c_str()), 0);
    sys_ = Dir("sys");
    c_.command_name = "tessarine";
    c_.config.default_target = "local";
    c_.config.index_store = data_ + "/idx";
    c_.config.max_concurrent_builds = 1;
    c_.config_path = dir_ + "/config.json";
    fake_ = std::make_unique<FakeDisks>(Disks());
  }

  // Creates a directory and its missing parents below the temporary directory and returns the full
  // path. It uses EXPECT because the fatal ASSERT macros need a function that returns void, so a
  // failure is recorded but the path is still returned.
  std::string Dir(const std::string& rel) {
    std::string p = dir_ + "/" + rel;
    EXPECT_FALSE(base::MkdirAll(p, 0755));
    return p;
  }
  // Builds a disk whose root, search root and display root are the same directory, so paths in
  // answers can be checked against one prefix. The scope token is a fixed run of 64 'a' characters
  // that tests repeat literally; the root identity is real and stays empty if it cannot be read.
  static disk::Disk Fake(std::string id, std::string name, std::string root) {
    disk::Disk d;
    d.id = std::move(id);
    d.name = std::move(name);
    // Reads d.name, since the name parameter has already been moved from.
    d.device = "/dev/" + d.name;
    d.fs_type = "ext4";
    d.root = root;
    d.search_root = root;
    d.display_root = root;
    d.scope = "mounted_filesystem";
    d.scope_token = std::string(64, 'a');
    base::Result<std::string> id_text = clistore::FileIdentity(root);
    if (id_text) d.root_identity = *id_text;
    return d;
  }
  // Makes a new list on each call, so a test can alter its copy and pass it to the fake without
  // touching later calls. Positions matter: DataProfile and the changed-disk steps take element 0
  // as "data", and element 1 is "sys".
  std::vector<disk::Disk> Disks() {
    disk::Disk sys = Fake("disk-sys", "sys", sys_);
    sys.backing_accessible = false;
    return {Fake("disk-data", "data", data_), sys};
  }
  // Computes the expected profile independently of PrepareDisk. It starts from the configured
  // store, not from the one ending in ".disks", because the profile derives the second path from
  // the first.
  disk::Profile DataProfile() {
    base::Result<disk::Profile> p =
        disk::NewProfile(c_.config.index_store, Disks()[0]);
    EXPECT_TRUE(p);
    return p ? *p : disk::Profile();
  }

  // Fills the request directly instead of parsing a command line, so options reach the code under
  // test as given, even in combinations it must refuse. Each option gets exactly one value, and
  // switches are written as the text "true". An unknown command name fails the test and leaves the
  // command at its default.
  static Request Req(const std::string& command,
                     std::map<std::string, std::string> values,
                     std::vector<std::string> args = {}) {
    Request r;
    const CommandSpec* spec = FindCommand(command);
    EXPECT_NE(spec, nullptr) << command;
    if (spec != nullptr) r.command = *spec;
    for (auto& [k, v] : values) r.values[k] = {v};
    r.args = std::move(args);
    return r;
  }

  // Runs a disk command; the answer as JSON, or the error's code.
  struct Outcome {
    // Empty when the command succeeded, which is why tests compare it with "" before they read the
    // JSON.
    std::string code;
    std::string message;
    base::JsonValue json;
    const Error* record = nullptr;
    base::Error err;
  };
  // Progress and other stream output is dropped; only the returned result counts. An answer that
  // is not valid JSON fails the test here but leaves the code empty, as after a success.
  Outcome Run(const Request& r) {
    std::ostringstream out, err;
    base::Result<CommandResult> got =
        DiskCommand(base::Context(), out, err, r, c_);
    Outcome o;
    if (!got) {
      o.err = got.error();
      Error e = Classify(got.error());
      o.code = e.code;
      o.message = e.message;
      o.record = FindError(o.err);
      return o;
    }
    base::Result<base::JsonValue> v = base::ParseJson(got->json);
    EXPECT_TRUE(v) << got->json;
    if (v) o.json = std::move(*v);
    return o;
  }
  // Follows a path of member names and returns the value found as text, so the number 2 is
  // compared as "2". Inside an array the step is read as an index and must be numeric. An absent
  // member or an index past the end gives "<missing>", which lets a test assert that something is
  // not there.
  static std::string At(const base::JsonValue& v,
                        std::initializer_list<std::string> path) {
    const base::JsonValue* cur = &v;
    for (const std::string& p : path) {
      if (cur->kind() == base::JsonValue::Kind::kArray) {
        size_t i = std::stoul(p);
        if (i >= cur->elements().size()) return "<missing>";
        cur = &cur->elements()[i];
        continue;
      }
      cur = cur->Find(p);
      if (cur == nullptr) return "<missing>";
    }
    if (cur->kind() == base::JsonValue::Kind::kBool) {
      return cur->boolean() ? "true" : "false";
    }
    return cur->text();
  }

  // Owns the directory tree that the paths below point into. Members are destroyed in reverse
  // order, so fake_, declared last, goes before the directory does.
  std::unique_ptr<base::TempDir> tmp_;
  std::string dir_, data_, sys_;
  EffectiveConfig c_;
  std::unique_ptr<FakeDisks> fake_;
};

// No case builds an index, so each automatic choice must end in a scan; what differs is the
// reason. IndexBuildQueryAndChangedDisk covers the choice of an existing index.
TEST_F(DiskCommandsTest, PrepareGuardsAndChoices) {
  const disk::Profile profile = DataProfile();
  struct Case {
    std::string command;
    std::map<std::string, std::string> values;
    std::string code;  // "" for success
    // Left empty in a failing case to check the code alone.
    std::string message;
    std::string source;
    std::string reason;
  };
  const std::string excluded =
      "directory is excluded from this scope; select the mounted disk or use "
      "allocated analysis for index-store occupancy";
  // The first three cases pick the same disk by name, by mount root and by ID. A query without a
  // source looks for an index and reports that none matches, while space top asks for current
  // sizes and scans for that reason. Once the request settles the matter itself, with source=scan
  // or fresh=true, the reason must be empty.
  const std::vector<Case> cases = {
      {"space top",
       {{"disk", "data"}},
       "",
       "",
       "scan",
       "current_sizes_requested"},
      {"space top",
       {{"disk", data_}, {"metric", "logical"}},
       "",
       "",
       "scan",
       "current_sizes_requested"},
      {"query",
       {{"disk", "disk-data"}},
       "",
       "",
       "scan",
       "no_matching_disk_index"},
      {"space top", {{"disk", "data"}, {"source", "scan"}}, "", "", "scan", ""},
      // Either token names the disk's scope.
      {"space top",
       {{"disk", "data"}, {"expected-scope", profile.token}},
       "",
       "",
       "scan",
       "current_sizes_requested"},
      {"space top",
       {{"disk", "data"}, {"expected-scope", std::string(64, 'a')}},
       "",
       "",
       "scan",
       "current_sizes_requested"},
      {"space top",
       {{"disk", "data"}, {"expected-scope", "stale"}},
       "conflict",
       "disk \"data\" changed: --expected-scope no longer matches; "
       "rediscover and verify the intended disk before replanning"},
      {"space top",
       {{"disk", "data"}, {"expected-index-scope", std::string(64, 'a')}},
       "conflict",
       "disk \"data\" changed: --expected-index-scope no longer matches; "
       "rediscover and verify the intended disk before replanning"},
      {"space top",
       {{"disk", "data"}, {"expected-root", profile.root_identity}},
       "",
       "",
       "scan",
       "current_sizes_requested"},
      {"space top",
       {{"disk", "data"}, {"expected-root", "unix:1:2"}},
       "root_changed",
       "root identity changed"},
      // The index store is out of a search's reach, not of an allocated
      // analysis.
      {"query", {{"disk", "data"}, {"dir", "idx"}}, "usage", excluded},
      {"space top",
       {{"disk", "data"}, {"dir", "idx"}, {"metric", "logical"}},
       "usage",
       excluded},
      {"space top",
       {{"disk", "data"}, {"dir", "idx"}},
       "",
       "",
       "scan",
       "current_sizes_requested"},
      {"space top",
       {{"disk", "data"}, {"dir", "link"}},
       "conflict",
       "disk identity or mount scope changed"},
      {"space top", {{"disk", "data"}, {"dir", "../x"}}, "usage", ""},
      {"space top",
       {{"disk", "data"}, {"source", "both"}},
       "usage",
       "source must be auto, index or scan"},
      {"space top",
       {{"disk", "data"}, {"source", "index"}, {"fresh", "true"}},
       "usage",
       "fresh conflicts with index"},
      {"query", {{"disk", "data"}, {"fresh", "true"}}, "", "", "scan", ""},
      {"query",
       {{"disk", "data"}, {"source", "index"}},
       "not_indexed",
       "no CLI index store; use index build --path ..."},
      {"index status",
       {{"disk", "data"}},
       "not_indexed",
       "no CLI index store; use index build --path ..."},
      {"index build",
       {{"disk", "data"}},
       "",
       "",
       "scan",
       "current_sizes_requested"},
      {"query",
       {{"disk", "data"}, {"verify-exists", "true"}},
       "usage",
       "verify-exists applies to indexed candidates; scans observe current "
       "files"},
      {"space top",
       {{"disk", "data"}, {"cursor", "abc"}},
       "usage",
       "temporary scans do not accept cursors"},
      {"space top",
       {{"disk", "data"}, {"expected-generation", "1"}},
       "usage",
       "generation expectations apply to index"},
      {"index build",
       {{"disk", "data"}, {"expected-generation", "0"}},
       "",
       "",
       "scan",
       "current_sizes_requested"},
      {"space candidates", {{"disk", "data"}, {"goal", "lots"}}, "usage", ""},
      // Allocated analysis needs the writable backing; logical sizes do not.
      {"space summary",
       {{"disk", "sys"}},
       "unsupported",
       "system backing storage unavailable; allocated analysis requires "
       "access to the writable backing filesystem"},
      {"space summary",
       {{"disk", "sys"}, {"metric", "logical"}},
       "",
       "",
       "scan",
       "current_sizes_requested"},
      {"space top",
       {{"disk", "nothing"}},
       "not_found",
       "disk \"nothing\" not found; run tessarine disks to discover names, "
       "IDs and mount roots"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.command + " " + k.message);
    DiskChoice choice;
    base::Error err = PrepareDisk(base::Context(),
                                  Req(k.command, k.values, {"p"}), c_, &choice);
    // A successful case ends here; the code and message checks below apply to refusals.
    if (k.code.empty()) {
      ASSERT_FALSE(err) << err.Message();
      EXPECT_EQ(choice.source, k.source);
      EXPECT_EQ(choice.reason, k.reason);
      continue;
    }
    ASSERT_TRUE(err);
    Error e = Classify(err);
    EXPECT_EQ(e.code, k.code);
    if (!k.message.empty()) {
      EXPECT_EQ(e.message, k.message);
    }
  }
  // Preparation writes nothing: no disk index store appeared.
  EXPECT_FALSE(base::Lstat(data_ + "/idx.disks"));
}

// The request names a disk that exists and sets no target, so the refusal can only come from the
// configured default target. The call count of zero pins the order: the target is checked before
// the disks are looked up.
TEST_F(DiskCommandsTest, OwnerTargetIsRefusedBeforeDiscovery) {
  c_.config.default_target = "quillora:home";
  DiskChoice choice;
  base::Error err = PrepareDisk(
      base::Context(), Req("space top", {{"disk", "data"}}), c_, &choice);
  Error e = Classify(err);
  EXPECT_EQ(e.code, "unsupported");
  EXPECT_EQ(e.message,
            "disk selection requires local target; owner roots are not disk "
            "grants");
  EXPECT_EQ(fake_->calls(), 0);
}

// Checks that a follow-up request carries the caller's own index store. If it carried the disk
// index store instead, preparation would append ".disks" a second time and arrive at a different
// store and profile.
TEST_F(DiskCommandsTest, BindingWordsAndConfiguration) {
  DiskChoice choice;
  ASSERT_FALSE(PrepareDisk(base::Context(),
                           Req("space top", {{"disk", "data"}}), c_, &choice));
  const disk::Profile p = DataProfile();
  EXPECT_EQ(DiskBindingWords(choice, c_),
            (std::vector<std::string>{
                "--disk", "disk-data", "--expected-scope", std::string(64, 'a'),
                "--expected-index-scope", p.token, "--expected-root",
                p.root_identity, "--config", dir_ + "/config.json",
                "--index-store", data_ + "/idx", "--target", "local"}));
  EXPECT_EQ(choice.config.config.index_store, data_ + "/idx.disks");
  ASSERT_NE(choice.config.disk_profile, nullptr);
  EXPECT_EQ(*choice.config.disk_profile, p);
  EXPECT_EQ(c_.config.index_store, data_ + "/idx");  // caller's untouched
  // Both stores are excluded by path, although neither directory has been created at this point.
  // The configured store comes first.
  EXPECT_EQ(p.excluded_stores,
            (std::vector<std::string>{data_ + "/idx", data_ + "/idx.disks"}));

  EXPECT_FALSE(ValidateDiskChoice(base::Context(), choice));
  std::vector<disk::Disk> changed = Disks();
  // The scope token stays the same here, so the change must be noticed through the list of
  // excluded mounts.
  changed[0].excluded_mounts = {data_ + "/photos"};
  fake_->Set(changed);
  EXPECT_TRUE(base::Is(ValidateDiskChoice(base::Context(), choice),
                       disk::kErrIdentityOrMountChanged));
  // Only "sys" is left, so the chosen disk is gone; this gives the same error as a changed disk.
  fake_->Set({Disks()[1]});
  EXPECT_TRUE(base::Is(ValidateDiskChoice(base::Context(), choice),
                       disk::kErrIdentityOrMountChanged));
}

// One continuous story: two builds bring the library to generation 2, searches use it, then the
// disk changes and the same library no longer fits. Later steps rely on the earlier ones.
TEST_F(DiskCommandsTest, IndexBuildQueryAndChangedDisk) {
  Outcome o = Run(Req("index build", {{"disk", "data"}}));
  ASSERT_EQ(o.code, "") << o.message;
  EXPECT_EQ(At(o.json, {"resolvedIndexStore"}), data_ + "/idx.disks");
  EXPECT_EQ(At(o.json, {"disk", "id"}), "disk-data");
  EXPECT_EQ(At(o.json, {"profile", "root"}), data_);
  EXPECT_EQ(At(o.json, {"build", "generation"}), "1");
  const std::string lib = At(o.json, {"build", "library", "id"});
  std::vector<std::string> keys;
  for (const base::JsonMember& m : o.json.members()) keys.push_back(m.name);
  // The names are compared in the order they appear in the answer, so this also pins the
  // alphabetical order of the output.
  EXPECT_EQ(keys, (std::vector<std::string>{"build", "disk", "profile",
                                            "resolvedIndexStore"}));
  // The build left its temporary directory behind nowhere.
  // A second build replaces the same library's generation.
  o = Run(Req("index build", {{"disk", "data"}}));
  ASSERT_EQ(o.code, "") << o.message;
  EXPECT_EQ(At(o.json, {"build", "library", "id"}), lib);
  EXPECT_EQ(At(o.json, {"build", "generation"}), "2");

  // Searches now reuse it; the index store itself was not indexed.
  DiskChoice choice;
  ASSERT_FALSE(PrepareDisk(
      base::Context(), Req("query", {{"disk", "data"}}, {"p"}), c_, &choice));
  EXPECT_EQ(choice.source, "index");
  EXPECT_EQ(choice.reason, "reuse_matching_disk_index");
  EXPECT_EQ(choice.library.id, lib);
  // The second build ran with the disk index store already present below the disk root, so an
  // empty result shows that the walk left it out.
  o = Run(Req("query", {{"disk", "data"}, {"mode", "contains"}}, {"idx"}));
  ASSERT_EQ(o.code, "") << o.message;
  EXPECT_EQ(o.json.Find("items")->elements().size(), 0u);
  o = Run(Req("query", {{"disk", "data"}}, {"p.jpg"}));
  ASSERT_EQ(o.code, "") << o.message;
  ASSERT_EQ(o.json.Find("items")->elements().size(), 1u);
  const std::vector<base::JsonMember>& members = o.json.members();
  // Keeps size() - 2 below from wrapping around on a shorter answer. Unlike the build answer, a
  // query answer carries "disk" and "profile" as its last two members, not in alphabetical order.
  ASSERT_GE(members.size(), 2u);
  EXPECT_EQ(members[members.size() - 2].name, "disk");
  EXPECT_EQ(members.back().name, "profile");

  // A generation guard is checked before anything runs.
  o = Run(
      Req("query", {{"disk", "data"}, {"expected-generation", "1"}}, {"p"}));
  // Two builds have made the generation 2, so a request that expects 1 is refused.
  EXPECT_EQ(o.code, "conflict");
  EXPECT_EQ(o.message, "generation changed");

  // index status is a table: "disk" and "profile" in key order.
  o = Run(Req("index status", {{"disk", "data"}}));
  ASSERT_EQ(o.code, "") << o.message;
  keys.clear();
  for (const base::JsonMember& m : o.json.members()) keys.push_back(m.name);
  EXPECT_EQ(keys, (std::vector<std::string>{"disk", "index", "indexStoreSource",
                                            "profile", "resolvedIndexStore"}));
  EXPECT_EQ(At(o.json, {"index", "generation"}), "2");

  // A mount appears below the disk: its profile no longer matches.
  std::vector<disk::Disk> changed = Disks();
  changed[0].excluded_mounts = {data_ + "/photos"};
  changed[0].scope_token = std::string(64, 'b');
  fake_->Set(changed);
  // A build does not replace a library whose profile differs from the disk's present one; it
  // reports the conflict.
  o = Run(Req("index build", {{"disk", "data"}}));
  EXPECT_EQ(o.code, "conflict");
  EXPECT_EQ(o.message, "disk identity or mount scope changed");
  o = Run(Req("index status", {{"disk", "data"}}));
  EXPECT_EQ(o.message, "disk identity or mount scope changed");
  // An automatic search scans the disk as it is instead.
  choice = DiskChoice();
  ASSERT_FALSE(PrepareDisk(
      base::Context(), Req("query", {{"disk", "data"}}, {"p"}), c_, &choice));
  EXPECT_EQ(choice.source, "scan");
  EXPECT_EQ(choice.reason, "no_matching_disk_index");
  // The fallback to a scan belongs to the automatic choice. A request that insists on the index
  // gets the mismatch as an error.
  o = Run(Req("query", {{"disk", "data"}, {"source", "index"}}, {"p"}));
  EXPECT_EQ(o.message, "disk identity or mount scope changed");
}

// Covers a query that rebuilds the index before it searches. Refreshing needs an existing index:
// the first request fails with not_indexed and does not build one.
TEST_F(DiskCommandsTest, RefreshThenQuery) {
  Outcome o = Run(Req("query", {{"disk", "data"}, {"refresh", "true"}}, {"p"}));
  EXPECT_EQ(o.code, "not_indexed");
  ASSERT_EQ(Run(Req("index build", {{"disk", "data"}})).code, "");
  ASSERT_FALSE(base::WriteFile(data_ + "/fresh.bin", "f", 0644));
  // Before the refresh the new file is not in the index.
  o = Run(Req("query", {{"disk", "data"}}, {"fresh"}));
  ASSERT_EQ(o.code, "") << o.message;
  EXPECT_EQ(o.json.Find("items")->elements().size(), 0u);
  // A stale generation guard fails before the rebuild.
  o = Run(
      Req("query",
          {{"disk", "data"}, {"refresh", "true"}, {"expected-generation", "7"}},
          {"fresh"}));
  EXPECT_EQ(o.code, "conflict");
  // The expected generation describes the index before the rebuild: 1 is accepted here, although
  // the rebuild then moves the library to 2 and the new file is found.
  o = Run(
      Req("query",
          {{"disk", "data"}, {"refresh", "true"}, {"expected-generation", "1"}},
          {"fresh"}));
  ASSERT_EQ(o.code, "") << o.message;
  EXPECT_EQ(o.json.Find("items")->elements().size(), 1u);
  o = Run(Req("index status", {{"disk", "data"}}));
  // The build gave 1 and the accepted refresh gave 2. A rebuild by the refused request would have
  // made this 3.
  EXPECT_EQ(At(o.json, {"index", "generation"}), "2");
}

TEST_F(DiskCommandsTest, LiveAllocatedViews) {
  // space dirs: one drill-down request per top directory, then the parent.
  Outcome o = Run(Req("space dirs", {{"disk", "data"}, {"dir", "photos"}}));
  ASSERT_EQ(o.code, "") << o.message;
  EXPECT_EQ(At(o.json, {"view"}), "scan");
  EXPECT_EQ(At(o.json, {"freshness"}), "observed");
  EXPECT_EQ(At(o.json, {"sizeMetric"}), "allocatedBytes");
  EXPECT_EQ(At(o.json, {"root"}), data_ + "/photos");
  EXPECT_EQ(At(o.json, {"disk", "id"}), "disk-data");
  std::vector<std::string> dirs;
  for (const base::JsonValue& a : o.json.Find("nextActions")->elements()) {
    const auto& argv = a.Find("argv")->elements();
    // Four leading words, the last of them the directory, and the fourteen binding words that
    // begin with --disk at position 4: 4 + 14 = 18.
    ASSERT_EQ(argv.size(), 18u);
    EXPECT_EQ(a.Find("effects"), nullptr);
    EXPECT_EQ(argv[4].text(), "--disk");
    dirs.push_back(argv[3].text());
  }
  std::vector<std::string> want;
  for (const base::JsonValue& d : o.json.Find("topDirectories")->elements()) {
    // Directories are offered relative to the disk's search root, not to the directory being
    // viewed: "photos/2024", not "2024".
    base::Result<std::string> rel =
        base::PathRel(data_, d.Find("storagePath")->text());
    ASSERT_TRUE(rel);
    want.push_back(*rel);
  }
  // The view is of "photos", whose parent is the search root itself, written as ".". It comes
  // after the directories.
  want.push_back(".");
  EXPECT_EQ(dirs, want);
  // Makes sure that the comparison above did not pass with the parent entry alone.
  EXPECT_NE(std::find(dirs.begin(), dirs.end(), "photos/2024"), dirs.end());

  // space candidates: the goal against the top files' upper bounds.
  o = Run(Req("space candidates", {{"disk", "data"}, {"goal", "1KiB"}}));
  ASSERT_EQ(o.code, "") << o.message;
  EXPECT_EQ(At(o.json, {"goalBytes"}), "1024");
  EXPECT_EQ(At(o.json, {"goalCoveredByUpperBounds"}), "true");
  EXPECT_EQ(At(o.json, {"reviewRequired"}), "true");
  EXPECT_EQ(At(o.json, {"fileRolesClassified"}), "false");
  EXPECT_EQ(At(o.json, {"sourceFilesChanged"}), "false");
  // Only a lower limit is checked, because allocated size depends on the file system's block size;
  // with 4096-byte blocks, 9000 bytes take up 12288.
  const uint64_t upper = std::stoull(At(o.json, {"candidateUpperBoundBytes"}));
  EXPECT_GE(upper, 9000u);
  o = Run(Req("space candidates", {{"disk", "data"}, {"goal", "1TiB"}}));
  ASSERT_EQ(o.code, "") << o.message;
  // 1 TiB is 2 to the power of 40 bytes, far above what the small test files can cover, so the
  // goal is reported as not reached.
  EXPECT_EQ(At(o.json, {"goalBytes"}), "1099511627776");
  EXPECT_EQ(At(o.json, {"goalCoveredByUpperBounds"}), "false");

  // space top: the scan result itself, without a profile.
  o = Run(Req("space top", {{"disk", "data"}}));
  ASSERT_EQ(o.code, "") << o.message;
  EXPECT_EQ(At(o.json, {"root"}), data_);
  EXPECT_EQ(At(o.json, {"profile"}), "<missing>");
  EXPECT_EQ(At(o.json, {"complete"}), "true");
  // Logical sizes go through the ordinary scan, with disk and profile.
  o = Run(Req("space top", {{"disk", "data"}, {"metric", "logical"}}));
  ASSERT_EQ(o.code, "") << o.message;
  EXPECT_EQ(At(o.json, {"profile", "token"}), DataProfile().token);
  // The indexed form of space dirs does not exist.
  ASSERT_EQ(Run(Req("index build", {{"disk", "data"}})).code, "");
  o = Run(Req("space dirs",
              {{"disk", "data"}, {"source", "index"}, {"scope", "search"}}));
  EXPECT_EQ(o.code, "unsupported");
}

}  // namespace
}  // namespace zodoriduvi::cli
