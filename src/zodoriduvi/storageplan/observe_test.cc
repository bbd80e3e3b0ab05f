/*
 * Exercises the storage plan code against real directories, with fake proc, cgroup and
 * block-device trees where the machine's own state would matter. The fixture gives each test a
 * temporary directory, redirects the user configuration there and restores the probe roots
 * afterwards. The early tests cover metadata reading and the probes, the middle ones the choice
 * made by Observe, and the later ones Bind, expiry, Current, error details and Usage. Several
 * tests write the JSON files by hand and compare exact bytes or messages, so a change in field
 * order or wording shows up here.
 */
#include "zodoriduvi/storageplan/observe.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "base/env_guard_for_testing.h"
#include "base/files.h"
#include "base/json_writer.h"
#include "base/oserror.h"
#include "zodoriduvi/clistore/routines.h"
#include "zodoriduvi/disk/discovery.h"
#include "zodoriduvi/storageplan/probes.h"

namespace zodoriduvi::storageplan {
namespace {

using ::testing::HasSubstr;

// A failed ASSERT returns from this helper but not from the calling test, so the path in the
// message tells which write failed.
void Write(const std::string& path, const std::string& data) {
  ASSERT_TRUE(base::WriteFile(path, data).ok()) << path;
}

// Tests share no files: paths are built from dir_, and the changes to the environment and probe
// roots are undone in TearDown.
class StorageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    base::Result<base::TempDir> t = base::TempDir::Create();
    ASSERT_TRUE(t);
    tmp_ = std::make_unique<base::TempDir>(std::move(*t));
    base::Result<std::string> c = clistore::Canonical(tmp_->path());
    ASSERT_TRUE(c);
    // Observe makes its paths canonical, so the tests need a canonical base for their string
    // comparisons.
    dir_ = *c;
    // Bind creates the lock directory under the user configuration directory; this keeps it inside
    // the temporary tree.
    xdg_.emplace("XDG_CONFIG_HOME", dir_ + "/xdg");
    // SetRoots hands back the previous roots, which TearDown puts in place again.
    old_roots_ = SetRoots(Roots{});
  }
  void TearDown() override {
    xdg_.reset();
    SetRoots(old_roots_);
  }

  // A ready plan for a store under the temporary directory.
  Plan StorePlan(const std::string& store, std::string mode = "persistent") {
    // The empty config path keeps location files out of the result, and the "flag" source keeps a
    // persistent request from searching for data disks. A reserve of one byte makes the outcome
    // nearly independent of free space.
    PlanRequest r;
    r.path = store;
    r.source = "flag";
    r.mode = mode;
    r.reserve_bytes = 1;
    Plan p = Observe(base::Context(), "", false, r);
    EXPECT_TRUE(p.ready) << p.reason;
    return p;
  }

  std::unique_ptr<base::TempDir> tmp_;
  std::string dir_;
  std::optional<base::EnvGuard> xdg_;
  Roots old_roots_;
};

TEST_F(StorageTest, ReadMetadata) {
  Location loc;
  std::string p = dir_ + "/m.json";
  // Observe and Bind rely on this not-found error to tell an unrecorded location from a damaged
  // one.
  EXPECT_TRUE(base::IsNotExist(ReadMetadata(p, &loc)));
  Write(p, "{\"schemaVersion\":1,\"path\":\"/x\"}\n");
  EXPECT_TRUE(ReadMetadata(p, &loc).ok());
  EXPECT_EQ(loc.path, "/x");
  // A second JSON value after the first makes the whole file invalid.
  Write(p, "{\"schemaVersion\":1} {}");
  EXPECT_TRUE(base::Is(ReadMetadata(p, &loc), kErrInvalidMetadata));
  Write(p, "{\"schemaVersion\":1,\"extra\":true}");
  // Unknown fields are errors, so a file with additional fields is refused rather than half
  // understood.
  base::Error err = ReadMetadata(p, &loc);
  ASSERT_TRUE(err);
  EXPECT_THAT(err.Message(), HasSubstr("unknown field"));
  // A brace inside a string must not be taken for the end of the object. The file also lacks
  // schemaVersion and still reads, which is why callers zero the version first and check it
  // themselves.
  Write(p, "{\"path\":\"a}b\"}");
  EXPECT_TRUE(ReadMetadata(p, &loc).ok());
  EXPECT_EQ(loc.path, "a}b");
}

// The expected value is the smallest of the system's available memory and the room left in the
// process's memory groups.
TEST_F(StorageTest, MemoryAvailable) {
  std::string proc = dir_ + "/proc", cg = dir_ + "/cg";
  ASSERT_TRUE(base::MkdirAll(proc + "/self").ok());
  ASSERT_TRUE(base::MkdirAll(cg + "/user.slice/app").ok());
  // All three probe roots now point into the temporary tree.
  SetRoots(Roots{proc, cg, dir_ + "/block"});
  EXPECT_EQ(MemoryAvailable(), 0u);  // no meminfo
  Write(proc + "/meminfo",
        "MemTotal: 99 kB\nMemAvailable:    1000 kB\nMemFree: 5 kB\n");
  // 1000 kB is 1,024,000 bytes, taken from MemAvailable; neither MemTotal nor MemFree matters.
  EXPECT_EQ(MemoryAvailable(), 1000u * 1024);
  // The root's own files, no group of the process named.
  Write(cg + "/memory.max", "max\n");
  Write(cg + "/memory.current", "10\n");
  // "max" means no limit, so the system figure stands.
  EXPECT_EQ(MemoryAvailable(), 1000u * 1024);
  Write(cg + "/memory.max", "5000\n");
  // 5000 - 10 leaves 4990 bytes, less than the system's 1,024,000.
  EXPECT_EQ(MemoryAvailable(), 4990u);
  Write(cg + "/memory.current", "6000\n");
  // Usage above the limit gives zero; an unsigned 5000 - 6000 would wrap to a huge amount.
  EXPECT_EQ(MemoryAvailable(), 0u);
  // The process's own group and those above it count, the smallest wins.
  Write(cg + "/memory.max", "max\n");
  Write(proc + "/self/cgroup", "0::/user.slice/app\n");
  Write(cg + "/user.slice/memory.max", "900000\n");
  Write(cg + "/user.slice/memory.current", "100000\n");
  Write(cg + "/user.slice/app/memory.max", "max\n");
  Write(cg + "/user.slice/app/memory.current", "1\n");
  // The parent group leaves 900000 - 100000 = 800000 bytes, and its child sets no limit of its
  // own.
  EXPECT_EQ(MemoryAvailable(), 800000u);
  Write(cg + "/user.slice/app/memory.max", "300000\n");
  Write(cg + "/user.slice/app/memory.current", "250000\n");
  // The child now leaves 300000 - 250000 = 50000 bytes, below the parent's 800000.
  EXPECT_EQ(MemoryAvailable(), 50000u);
}

TEST_F(StorageTest, Removable) {
  // /sys/class/block/<name> links into the device tree; a partition's
  // "removable" lives in its parent disk's directory.
  std::string block = dir_ + "/block", devices = dir_ + "/devices";
  ASSERT_TRUE(base::MkdirAll(devices + "/sdz/sdz1", 0755).ok());
  ASSERT_TRUE(base::MkdirAll(devices + "/sdy", 0755).ok());
  ASSERT_TRUE(base::MkdirAll(block, 0755).ok());
  // The flag is written for the disk sdz; its partition sdz1 has none and must find it one level
  // up.
  Write(devices + "/sdz/removable", "1\n");
  Write(devices + "/sdy/removable", "0\n");
  Write(dir_ + "/removable", "1\n");  // reachable only through ".."
  ASSERT_EQ(
      ::symlink((devices + "/sdz/sdz1").c_str(), (block + "/sdz1").c_str()), 0);
  ASSERT_EQ(::symlink((devices + "/sdy").c_str(), (block + "/sdy").c_str()), 0);
  // Only the block root is faked; the other two are real system paths.
  SetRoots(Roots{"/proc", "/sys/fs/cgroup", block});
  // A root under /media is enough even though sdy reports 0. The two device names with ".." must
  // give false although following them would reach a flag of 1. A network export and an unknown
  // device have no entry to read.
  struct Case {
    std::string root, device;
    bool want;
  } cases[] = {
      {"/mnt/data", "/dev/sdz1", true},
      {"/mnt/data", "/dev/sdy", false},
      {"/media/usb-stick", "/dev/sdy", true},
      {"/mnt/data", "/dev/..", false},
      {"/mnt/data", "/dev/../block/sdz1", false},
      {"/mnt/data", "server:/export", false},
      {"/mnt/data", "/dev/missing", false},
  };
  for (const Case& k : cases) {
    disk::Disk d;
    d.root = k.root;
    d.device = k.device;
    EXPECT_EQ(IsRemovable(d), k.want) << k.root << " " << k.device;
  }
}

TEST_F(StorageTest, DataCandidatesOf) {
  // The directories are really created, because candidates are told apart by the identity of the
  // file system they lie on.
  auto make = [&](std::string name, std::string fs, std::string scope,
                  bool system) {
    disk::Disk d;
    d.root = dir_ + "/" + name;
    EXPECT_TRUE(base::MkdirAll(d.root, 0755).ok());
    d.fs_type = fs;
    d.scope = scope;
    d.system = system;
    d.device = "/dev/none";
    return d;
  };
  // All on one file system: only the first suitable disk is a candidate,
  // the others repeat its identity; skipped kinds never count.
  std::vector<disk::Disk> disks = {
      make("sys", "ext4", "mounted_filesystem", true),
      make("sub", "ext4", "mounted_subtree", false),
      make("ov", "overlay", "mounted_filesystem", false),
      make("ntfs", "ntfs", "mounted_filesystem", false),
      make("data", "ext4", "mounted_filesystem", false),
  };
  std::vector<Candidate> c = DataCandidatesOf(disks);
  // The system disk, the subtree mount and the overlay are skipped. The ntfs disk comes first
  // among the rest and takes the shared identity, so "data" is dropped as a repeat, even though
  // ntfs itself is rejected.
  ASSERT_EQ(c.size(), 1u);
  EXPECT_EQ(c[0].path,
            dir_ + "/ntfs/.tessarine/uid-" + UidText() + "/snapshots");
  EXPECT_EQ(c[0].rejected_reason,
            "filesystem_not_suitable_for_automatic_storage");
  // Index 3 is the ntfs disk. Without it, "data" is the first to claim the identity and is
  // accepted.
  disks.erase(disks.begin() + 3);
  c = DataCandidatesOf(disks);
  ASSERT_EQ(c.size(), 1u);
  EXPECT_EQ(c[0].path,
            dir_ + "/data/.tessarine/uid-" + UidText() + "/snapshots");
  EXPECT_TRUE(c[0].rejected_reason.empty());
}

TEST_F(StorageTest, ExistingAndNearest) {
  std::string d = dir_ + "/d";
  ASSERT_EQ(::mkdir(d.c_str(), 0700), 0);
  // An empty directory holds nothing to preserve and does not count as an existing store.
  EXPECT_FALSE(Existing(d));
  EXPECT_FALSE(Existing(dir_ + "/missing"));
  Write(d + "/x", "1");
  EXPECT_TRUE(Existing(d));
  EXPECT_TRUE(Existing(d + "/x"));  // cannot be listed

  // The three missing levels are climbed until the directory d is found.
  base::Result<std::string> n = NearestDirectory(d + "/a/b/c");
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, d);
  // A file in the way is an error; the search does not climb past it to the parent.
  EXPECT_TRUE(base::Is(NearestDirectory(d + "/x").error(), kErrNotDirectory));
  EXPECT_EQ(NearestDirectory(d + "/x").error().Message(),
            "storage path is not a directory");

  Candidate c;
  // The candidate keeps the requested path, while identity and writability come from the nearest
  // existing directory.
  ASSERT_TRUE(Probe(d + "/a/b", &c).ok());
  EXPECT_EQ(c.path, d + "/a/b");
  base::Result<disk::Statfs> fs = disk::StatfsAt(d);
  ASSERT_TRUE(fs);
  EXPECT_EQ(c.identity, fs->fsid);
  EXPECT_FALSE(c.mount_path.empty());
  EXPECT_TRUE(c.writable);
  Candidate f;
  // The path is filled in even when the probe fails.
  EXPECT_TRUE(base::Is(Probe(d + "/x", &f), kErrNotDirectory));
  EXPECT_EQ(f.path, d + "/x");

  Candidate root;
  ASSERT_TRUE(Probe("/", &root).ok());
  EXPECT_TRUE(root.system);
  EXPECT_EQ(root.mount_path, "/");
}

// Shared places the program names must be this user's private
// directories: a link, a group- or world-writable directory or one owned by
// another user is refused, for probes and for the temporary candidate.
TEST_F(StorageTest, SharedPathsMustBePrivate) {
  // Observe builds the same name below TMPDIR, so the cases prepare exactly the directory it will
  // probe.
  std::string uid = UidText();
  std::string named = dir_ + "/tessarine-" + uid;
  std::string target = dir_ + "/elsewhere";
  ASSERT_EQ(::mkdir(target.c_str(), 0700), 0);
  std::string want =
      "storage path \"" + named + "\" is not a private directory of this user";
  // The uid case changes the owner with chown, which on Linux needs the privilege to give files
  // away.
  struct Case {
    std::string name;
    std::function<void()> make;
  } cases[] = {
      {"link", [&] { ASSERT_EQ(::symlink(target.c_str(), named.c_str()), 0); }},
      {"mode 0777",
       [&] {
         ASSERT_EQ(::mkdir(named.c_str(), 0700), 0);
         // The mode is set by chmod because mkdir's mode is reduced by the umask.
         ASSERT_EQ(::chmod(named.c_str(), 0777), 0);
       }},
      {"uid 65534",
       [&] {
         ASSERT_EQ(::mkdir(named.c_str(), 0700), 0);
         ASSERT_EQ(::chown(named.c_str(), 65534, 65534), 0);
       }},
  };
  ::setenv("TMPDIR", dir_.c_str(), 1);
  for (const Case& k : cases) {
    // Removes what the previous case made, so each starts without the directory.
    ASSERT_TRUE(clistore::RemoveTree(named).ok());
    k.make();
    Candidate c;
    base::Error err = Probe(named + "/snapshots", &c);
    ASSERT_TRUE(err) << k.name;
    EXPECT_EQ(err.Message(), want) << k.name;
    EXPECT_EQ(PrivateDir(named + "/snapshots").Message(), want) << k.name;

    // With no source given, Observe treats the request as default and appends the temporary
    // candidate last, hence back() below.
    PlanRequest r;
    r.path = dir_ + "/store";
    r.mode = "temporary";
    Plan p = Observe(base::Context(), "", false, r);
    ASSERT_TRUE(p.candidates);
    EXPECT_EQ(p.candidates->back().rejected_reason, want) << k.name;
    EXPECT_TRUE(p.candidates->back().temporary);
    EXPECT_FALSE(p.ready);
    // When no candidate can be used, the rejection text itself becomes the reason code.
    EXPECT_EQ(p.reason_code, want);
  }
  // Made by this user: created 0700 one component at a time and accepted.
  ASSERT_TRUE(clistore::RemoveTree(named).ok());
  ASSERT_TRUE(PrivateDir(named + "/snapshots").ok());
  struct stat st;
  ASSERT_EQ(::stat((named + "/snapshots").c_str(), &st), 0);
  // The mode of the created directory must be exactly 0700, with nothing for group or others.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  Candidate c;
  EXPECT_TRUE(Probe(named + "/snapshots", &c).ok());

  // The temporary candidate, taken for a temporary analysis of the default
  // store; its results expire after an hour.
  PlanRequest r;
  r.path = dir_ + "/store";
  r.mode = "temporary";
  // A config path is passed on purpose: the empty binding_file below shows that a temporary plan
  // still records no location.
  Plan p = Observe(base::Context(), dir_ + "/config.json", false, r);
  EXPECT_TRUE(p.ready) << p.reason;
  EXPECT_EQ(p.path, named + "/snapshots");
  EXPECT_EQ(p.reason_code, "temporary_requested");
  EXPECT_EQ(p.source, "auto");
  EXPECT_EQ(p.lifetime_seconds, 3600);
  EXPECT_FALSE(p.persistent);
  EXPECT_TRUE(p.binding_file.empty());
  ASSERT_TRUE(p.candidates);
  EXPECT_TRUE(p.candidates->back().temporary);
  ::unsetenv("TMPDIR");
}

TEST_F(StorageTest, ObserveLocationFiles) {
  std::string config = dir_ + "/config.json";
  std::string store = dir_ + "/store";
  PlanRequest r;
  r.path = store;
  // A one-byte reserve keeps lack of space from deciding these cases.
  r.reserve_bytes = 1;
  // Nothing recorded: the default location (a big enough /tmp assumed).
  Plan p = Observe(base::Context(), config, false, r);
  EXPECT_EQ(p.binding_file, config + ".capacity-storage.json");
  EXPECT_EQ(p.default_path, store);
  EXPECT_EQ(p.config_path, config);

  // The recorded identity has to be the real one of this file system, or the plan would be refused
  // as changed.
  base::Result<disk::Statfs> fs = disk::StatfsAt(dir_);
  ASSERT_TRUE(fs);
  std::string other = dir_ + "/moved";
  ASSERT_EQ(::mkdir(other.c_str(), 0700), 0);
  Write(config + ".capacity-storage.json",
        "{\"schemaVersion\":1,\"defaultPath\":\"" + store + "\",\"path\":\"" +
            other + "\",\"filesystemIdentity\":\"" + fs->fsid + "\"}\n");
  Plan bound = Observe(base::Context(), config, false, r);
  EXPECT_TRUE(bound.ready) << bound.reason;
  EXPECT_EQ(bound.path, other);
  EXPECT_EQ(bound.reason_code, "bound_location");
  EXPECT_EQ(bound.source, "auto");
  // path follows the record while default_path still holds the location the caller asked for.
  EXPECT_EQ(bound.default_path, store);

  // Bound to another file system: refused, never moved.
  Write(config + ".capacity-storage.json",
        "{\"schemaVersion\":1,\"defaultPath\":\"\",\"path\":\"" + other +
            "\",\"filesystemIdentity\":\"{[1 2]}\"}");
  Plan changed = Observe(base::Context(), config, false, r);
  // The recorded path exists and is usable; the differing identity alone causes the refusal.
  EXPECT_FALSE(changed.ready);
  EXPECT_EQ(changed.reason_code, "storage_changed");

  // One entry per rule: an unknown field, a relative path, an empty identity and a version other
  // than 1.
  std::string bad[] = {
      "{\"schemaVersion\":1,\"path\":\"" + other +
          "\",\"filesystemIdentity\":\"x\",\"more\":1}",
      "{\"schemaVersion\":1,\"path\":\"rel\",\"filesystemIdentity\":\"x\"}",
      "{\"schemaVersion\":1,\"path\":\"" + other +
          "\",\"filesystemIdentity\":\"\"}",
      "{\"schemaVersion\":2,\"path\":\"" + other +
          "\",\"filesystemIdentity\":\"x\"}",
  };
  for (const std::string& b : bad) {
    Write(config + ".capacity-storage.json", b);
    Plan q = Observe(base::Context(), config, false, r);
    EXPECT_FALSE(q.ready) << b;
    EXPECT_EQ(q.reason_code, "storage_binding_invalid") << b;
    EXPECT_EQ(q.reason,
              "storage location metadata is invalid; inspect it before "
              "selecting another location");
    // Observe returns on a bad record before it probes, so no candidates were collected.
    EXPECT_FALSE(q.candidates) << b;
  }
  // Another source reads its own keyed file; the default one is ignored.
  r.source = "flag";
  // The default file still holds the last bad content from the loop. The plan is unaffected
  // because the "flag" source reads a file named after the key of its path.
  Plan flag = Observe(base::Context(), config, false, r);
  EXPECT_EQ(flag.binding_file,
            config + ".capacity-storage-" + Key(store) + ".json");
  EXPECT_EQ(flag.reason_code, "explicit_location");
}

TEST_F(StorageTest, ObserveExistingAndFailedProbe) {
  std::string store = dir_ + "/store";
  ASSERT_EQ(::mkdir(store.c_str(), 0700), 0);
  PlanRequest r;
  r.path = store;
  r.reserve_bytes = 1;
  // The store directory exists but is empty, so it is not reported as an existing store.
  EXPECT_NE(Observe(base::Context(), "", false, r).reason_code,
            "existing_store");
  ASSERT_EQ(::mkdir((store + "-docker").c_str(), 0700), 0);
  // Data in the "-docker" sibling alone is enough to make the store count as existing.
  Write(store + "-docker/x", "1");
  Plan p = Observe(base::Context(), "", false, r);
  EXPECT_EQ(p.reason_code, "existing_store");
  EXPECT_TRUE(p.ready);

  // A requested location whose probe fails keeps the error as its
  // rejection and, with no data disk to take over, as the plan's code.
  Write(dir_ + "/file", "x");
  PlanRequest f;
  f.path = dir_ + "/file";
  // The "flag" source keeps data disks out of the candidates, so nothing can replace the failed
  // location.
  f.source = "flag";
  Plan q = Observe(base::Context(), "", false, f);
  EXPECT_FALSE(q.ready);
  ASSERT_TRUE(q.candidates);
  // The requested location is the first candidate, before those found by searching.
  EXPECT_EQ((*q.candidates)[0].rejected_reason,
            "storage path is not a directory");
  EXPECT_EQ(q.reason_code, "storage path is not a directory");
  EXPECT_EQ(q.reason,
            "storage is not safe for a new analysis: storage path is not a "
            "directory");

  base::CancelScope scope{base::Context()};
  scope.Cancel();
  Plan c = Observe(scope.ctx(), "", true, r);
  EXPECT_EQ(c.reason_code, "canceled");
  EXPECT_EQ(c.reason, "context canceled");
  ASSERT_TRUE(c.candidates);
  // list_all is true, yet cancellation skips the disk search and leaves just the requested
  // location.
  EXPECT_EQ(c.candidates->size(), 1u);
}

TEST_F(StorageTest, BindAndRead) {
  std::string store = dir_ + "/store";
  ASSERT_EQ(::mkdir(store.c_str(), 0700), 0);
  Write(store + "/.vevezuza-capacity-store.json", "{}");
  Plan p = StorePlan(store);
  // The cfg directory does not exist yet, so Bind has to create it before recording the location.
  p.binding_file = dir_ + "/cfg/config.json.capacity-storage.json";
  ASSERT_TRUE(Bind(store, p).ok());
  base::Result<std::string> text =
      base::ReadFile(store + "/.tessarine-storage-policy.json");
  ASSERT_TRUE(text);
  std::string lock =
      dir_ + "/xdg/vevezuza-cli/storage-locks/" + Key(p.identity) + ".lock";
  // Builds the plan Bind is expected to store: store_base is filled in and the candidates are
  // dropped.
  Plan bound = p;
  bound.store_base = store;
  bound.candidates.reset();
  base::Result<std::string> plan_json = base::MarshalJson(bound);
  ASSERT_TRUE(plan_json);
  // Compares the complete file, including field order and the final newline. The year-1 expiry is
  // the zero time, written because a persistent plan has no lifetime.
  EXPECT_EQ(*text, "{\"schemaVersion\":1,\"plan\":" + *plan_json +
                       ",\"basePath\":\"" + store + "\",\"lockPath\":\"" +
                       lock + "\",\"expiresAt\":\"0001-01-01T00:00:00Z\"}\n");
  EXPECT_THAT(*plan_json, HasSubstr("\"candidates\":null"));
  base::Result<std::string> loc = base::ReadFile(p.binding_file);
  ASSERT_TRUE(loc);
  // The location file names the default path, the chosen path and the identity, which Observe
  // reads back on the next request.
  EXPECT_EQ(*loc, "{\"schemaVersion\":1,\"defaultPath\":\"" + store +
                      "\",\"path\":\"" + store +
                      "\",\"filesystemIdentity\":\"" + p.identity + "\"}\n");
  base::Result<Binding> b = ReadBinding(store);
  ASSERT_TRUE(b) << b.error().Message();
  EXPECT_EQ(b->plan.path, store);

  // Another file system or mode: "storage_changed", code "conflict".
  for (auto change : {+[](Plan& q) { q.identity = "{[1 1]}"; },
                      +[](Plan& q) { q.mode = "temporary"; }}) {
    // The unary plus turns both lambdas into plain function pointers, giving the loop's list a
    // single element type. The identity change fails in Require, while the mode change can get as
    // far as the comparison with the existing binding.
    Plan q = p;
    change(q);
    base::Error err = Bind(store, q);
    ASSERT_TRUE(err);
    const StorageError* se = base::As<StorageError>(err);
    ASSERT_NE(se, nullptr) << err.Message();
    EXPECT_EQ(base::ErrorCode(err),
              se->reason() == "storage_changed" ? "conflict" : "partial");
  }
  Plan other_mode = p;
  other_mode.mode = "temporary";
  base::Error err = Bind(store, other_mode);
  // This text comes from that comparison in Bind, which shows that Require accepted the changed
  // mode.
  EXPECT_EQ(err.Message(),
            "existing storage is bound to another filesystem or lifetime "
            "mode; select a separate store");
  EXPECT_EQ(base::ErrorCode(err), "conflict");

  // Invalid bindings.
  std::string good = *text;
  std::string edits[] = {"\"lockPath\":\"rel\"",
                         "\"path\":\"" + dir_ + "/elsewhere\""};
  std::string from[] = {"\"lockPath\":\"" + lock + "\"",
                        "\"path\":\"" + store + "\""};
  // The first edit breaks the rule that lockPath is absolute, the second the rule that plan.path
  // equals the directory read. The opening quote in the search text keeps it from matching
  // basePath.
  for (int i = 0; i < 2; ++i) {
    std::string bad = good;
    bad.replace(bad.find(from[i]), from[i].size(), edits[i]);
    Write(store + "/.tessarine-storage-policy.json", bad);
    EXPECT_TRUE(base::Is(ReadBinding(store).error(), kErrInvalidBinding))
        << edits[i];
    EXPECT_EQ(ReadBinding(store).error().Message(),
              "invalid capacity storage binding");
  }
  // A missing binding has to stay distinguishable from an invalid one, since Observe skips the
  // former and refuses on the latter.
  EXPECT_TRUE(base::IsNotExist(ReadBinding(dir_ + "/none").error()));
}

TEST_F(StorageTest, TemporaryExpiry) {
  // Temporary storage is budgeted: the store's usage is measured, so it
  // carries the snapshot store's marker.
  std::string store = dir_ + "/tstore";
  ASSERT_EQ(::mkdir(store.c_str(), 0700), 0);
  Write(store + "/.vevezuza-capacity-store.json", "{}");
  Plan p = StorePlan(store, "temporary");
  ASSERT_EQ(p.lifetime_seconds, 3600);
  ASSERT_TRUE(Bind(store, p).ok());
  base::Result<Binding> first = ReadBinding(store);
  ASSERT_TRUE(first);
  base::Time now = base::Time::NowUTC();
  // The lifetime is 3600 s and now is read after Bind, so the margin of 10 s allows for a slow
  // run.
  EXPECT_TRUE(first->expires_at.After(now.Add(std::chrono::seconds(3590))));
  ASSERT_TRUE(Bind(store, p).ok());
  base::Result<Binding> second = ReadBinding(store);
  ASSERT_TRUE(second);
  // Binding again while the expiry is still ahead must not extend it.
  EXPECT_TRUE(second->expires_at.Equal(first->expires_at));

  // An expiry that has passed is not kept: a rebind starts a new lifetime.
  Binding expired = *second;
  expired.expires_at = now.Add(-std::chrono::seconds(10));
  // Written directly, because Bind itself would not store an expiry in the past.
  ASSERT_TRUE(
      clistore::AtomicJSON(store + "/.tessarine-storage-policy.json", expired)
          .ok());
  ASSERT_TRUE(Bind(store, p).ok());
  base::Result<Binding> rebound = ReadBinding(store);
  ASSERT_TRUE(rebound);
  EXPECT_TRUE(rebound->expires_at.After(now.Add(std::chrono::seconds(3590))));

  // Puts the expired binding back, so that the renewal below starts from the same state as the
  // rebind did.
  ASSERT_TRUE(
      clistore::AtomicJSON(store + "/.tessarine-storage-policy.json", expired)
          .ok());
  ASSERT_TRUE(RenewTemporary(store).ok());
  base::Result<Binding> renewed = ReadBinding(store);
  ASSERT_TRUE(renewed);
  EXPECT_TRUE(renewed->expires_at.After(now.Add(std::chrono::seconds(3590))));

  // A persistent binding is left alone.
  std::string pstore = dir_ + "/pstore";
  ASSERT_EQ(::mkdir(pstore.c_str(), 0700), 0);
  Write(pstore + "/.vevezuza-capacity-store.json", "{}");
  ASSERT_TRUE(Bind(pstore, StorePlan(pstore)).ok());
  struct stat before;
  ASSERT_EQ(
      ::stat((pstore + "/.tessarine-storage-policy.json").c_str(), &before), 0);
  ASSERT_TRUE(RenewTemporary(pstore).ok());
  struct stat after;
  ASSERT_EQ(
      ::stat((pstore + "/.tessarine-storage-policy.json").c_str(), &after), 0);
  // An unchanged inode number shows that the file was not replaced by a new one.
  EXPECT_EQ(before.st_ino, after.st_ino);
}

TEST_F(StorageTest, CurrentLeavesFinalPlansAlone) {
  std::string store = dir_ + "/store";
  // The store directory is not created: a plan can be ready as soon as its nearest existing parent
  // qualifies.
  Plan ready = StorePlan(store);
  struct Case {
    std::string code;
    uint64_t reserve;
  } cases[] = {
      {"invalid_mode", 1},
      {"storage_lifetime_conflict", 1},
      {"storage_binding_invalid", 1},
      // Refused by resolution before its budgets were computed.
      {"storage_changed", 0},
  };
  for (const Case& k : cases) {
    Plan p = ready;
    p.ready = false;
    p.reason_code = k.code;
    p.reason = "kept";
    // The zero reserve of the last case makes Current return early. The identity still matches, so
    // without that return the plan would be checked again and could become ready.
    p.reserve_bytes = k.reserve;
    Plan now = Current(p);
    EXPECT_FALSE(now.ready) << k.code;
    EXPECT_EQ(now.reason_code, k.code);
    EXPECT_EQ(now.reason, "kept");
  }
  // A plan refused for space that now has room is bound again.
  Plan p = ready;
  p.ready = false;
  // This code is recoverable and the reserve is one byte, so re-evaluation now succeeds.
  p.reason_code = "insufficient_space";
  Plan now = Current(p);
  EXPECT_TRUE(now.ready) << now.reason;
  EXPECT_EQ(now.reason_code, "bound_location");
  // A plan that was already ready keeps its original reason instead of becoming "bound_location".
  EXPECT_EQ(Current(ready).reason_code, ready.reason_code);
}

TEST_F(StorageTest, ErrorDetails) {
  Plan p;
  p.path = "/s";
  p.mode = "persistent";
  p.scan_started = true;
  // The error is built from a plan made by hand; no storage is probed.
  base::Error err = NewStorageError(p, "insufficient_space", "full");
  EXPECT_EQ(err.Message(), "full");
  EXPECT_EQ(base::ErrorCode(err), "partial");
  // A reason other than "storage_changed" maps to "partial", here one that differs from the case
  // above.
  EXPECT_EQ(base::ErrorCode(NewStorageError(p, "temporary_expired", "x")),
            "partial");
  EXPECT_EQ(base::ErrorCode(NewStorageError(p, "storage_changed", "x")),
            "conflict");
  std::map<std::string, std::string> d = base::ErrorDetails(err);
  base::Result<std::string> plan_json = base::MarshalJson(p);
  ASSERT_TRUE(plan_json);
  // Values are JSON text, so strings keep their inner quotes while booleans appear bare. The map
  // is compared whole, so an added detail has to be listed here too.
  std::map<std::string, std::string> want = {
      {"storage", *plan_json},
      {"reason", "\"insufficient_space\""},
      {"scanStarted", "true"},
      {"previousPublishedResultsPreserved", "true"},
      {"autoRetry", "false"},
      {"retryPolicy",
       "\"preserve_source_and_expected_guards_change_only_storage_location\""},
      {"autoLowerReserve", "false"},
      {"autoDelete", "false"},
      {"autoTemporary", "false"},
  };
  EXPECT_EQ(d, want);
}

TEST_F(StorageTest, Usage) {
  Plan p;
  p.path = dir_ + "/s";
  // Starts at 7 to show that Usage resets the count instead of adding to it.
  uint64_t n = 7;
  ASSERT_TRUE(Usage(base::Context(), p, &n).ok());
  EXPECT_EQ(n, 0u);
  ASSERT_EQ(::mkdir(p.path.c_str(), 0700), 0);
  ASSERT_TRUE(Usage(base::Context(), p, &n).ok());
  EXPECT_EQ(n, 0u);
  Write(p.path + "/f", "x");
  // The directory now has content but no marker, so it is refused rather than measured.
  EXPECT_TRUE(base::Is(Usage(base::Context(), p, &n), clistore::kErrNotStore));
  EXPECT_EQ(Usage(base::Context(), p, &n).Message(),
            "not an vevezuza-cli store");

  Write(p.path + "/.vevezuza-capacity-store.json", "{}");
  // A sparse file counts its size; a small written file its blocks.
  int fd = ::open((p.path + "/sparse").c_str(), O_CREAT | O_WRONLY, 0600);
  ASSERT_GE(fd, 0);
  // 10 << 20 is 10,485,760 bytes of size with no data written.
  ASSERT_EQ(::ftruncate(fd, 10 << 20), 0);
  ::close(fd);
  // Neither the link nor the directory it points to may add to the sum.
  ASSERT_EQ(::symlink("/etc", (p.path + "/link").c_str()), 0);
  uint64_t want = 0;
  // The empty name stands for the store directory itself, which counts with its allocation.
  for (const char* name : {"", "/f", "/.vevezuza-capacity-store.json"}) {
    struct stat st;
    ASSERT_EQ(::lstat((p.path + name).c_str(), &st), 0);
    uint64_t alloc = static_cast<uint64_t>(st.st_blocks) * 512;
    // Repeats the counting rule independently: allocation for the directory, the larger of
    // allocation and size for files.
    want += S_ISDIR(st.st_mode) ? alloc : std::max<uint64_t>(alloc, st.st_size);
  }
  want += 10 << 20;
  ASSERT_TRUE(Usage(base::Context(), p, &n).ok());
  EXPECT_EQ(n, want);

  // The scratch root counts with its own marker.
  ASSERT_EQ(::mkdir((p.path + "-scratch").c_str(), 0700), 0);
  // Content in the scratch directory without a marker fails the call, although the main store is
  // valid.
  Write(p.path + "-scratch/x", "1");
  EXPECT_TRUE(base::Is(Usage(base::Context(), p, &n), clistore::kErrNotStore));
  Write(p.path + "-scratch/.tessarine-capacity-scratch.json", "{}");
  ASSERT_TRUE(Usage(base::Context(), p, &n).ok());
  // The scratch files hold 1 and 2 bytes, so the total has to grow whatever the file system
  // allocates.
  EXPECT_GT(n, want);
}

}  // namespace
}  // namespace zodoriduvi::storageplan
