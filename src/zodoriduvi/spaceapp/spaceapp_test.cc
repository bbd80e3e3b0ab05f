/*
 * Checks how a session settles on a source, a snapshot name and a store, and how Builder turns a
 * request into build options that can be validated again before publication. The tests work on
 * real temporary directories and, where a stored snapshot matters, run the real scan through
 * BuildSnapshot. Disks come from an injected discovery list whose scope tokens the tests choose,
 * so a remount is played out by swapping the list. Expected failures are matched by error
 * identity, code or exact message.
 */
#include "zodoriduvi/spaceapp/spaceapp.h"

#include <sys/mount.h>
#include <sys/stat.h>

#include <atomic>
#include <fstream>
#include <string>
#include <vector>

#include "base/crypto.h"
#include "base/encoding.h"
#include "gtest/gtest.h"
#include "zodoriduvi/clistore/routines.h"
#include "zodoriduvi/spacesnapshot/testing_test.h"

namespace zodoriduvi::spaceapp {
namespace {

namespace sp = spacesnapshot;
using sp::testing::TempDir;

void WriteFile(const std::string& path, const std::string& data) {
  // The temporary stream closes at the end of this statement, so the bytes are in the file before
  // the caller goes on.
  std::ofstream(path) << data;
}

std::string Hex12(const std::string& s) {
  // Six digest bytes give the 12 hex digits that end a default directory snapshot name.
  base::Sha256Digest d = base::Sha256(s);
  return base::HexEncode(std::span<const uint8_t>(d.data(), 6));
}

// A disk of the given id whose accounting root is `root`.
Disk FakeDisk(const std::string& id, const std::string& root, bool system,
              const std::string& token) {
  Disk d;
  d.id = id;
  d.name = id;
  d.system = system;
  d.root = root;
  d.search_root = root;
  d.display_root = root;
  // Taken from the real directory, so `root` should exist before the call; otherwise the identity
  // is left empty.
  d.root_identity = clistore::FileIdentity(root).value_or("");
  d.scope_token = token;
  d.scope = "mounted_filesystem";
  return d;
}

// Injected discovery over a fixed list, counting its calls.
struct FakeDisks {
  std::vector<Disk> disks;
  // Shared by pointer because builder() copies it into the closure: copies of the Builder, such as
  // the one a session holds, still add to the count the test reads.
  std::shared_ptr<std::atomic<int>> calls =
      std::make_shared<std::atomic<int>>();
  Builder builder() const {
    Builder b;
    // The list is copied when builder() is called, so changing `disks` afterwards does not affect
    // a Builder already handed out.
    auto list = disks;
    auto n = calls;
    b.discover = [list, n](const base::Context&) {
      ++*n;
      return base::Result<std::vector<Disk>>(list);
    };
    return b;
  }
};

// Publishes a snapshot of `dir` under `name` with the real scan.
void BuildSnapshot(const std::string& store_root, const std::string& name,
                   const Builder& b, const std::string& dir,
                   const std::string& disk = "",
                   const std::string& scope = "") {
  base::Result<sp::Store> store = sp::Open(store_root, true, 2);
  // A failed ASSERT returns from this helper only; the calling test carries on and fails at its
  // own checks.
  ASSERT_TRUE(store) << store.error().Message();
  BuildInput in;
  in.name = name;
  in.path = dir;
  in.disk = disk;
  in.expected_scope = scope;
  // A floor of one byte keeps the build from depending on how much free space the test machine
  // has.
  in.control.min_free_bytes = 1;
  base::Result<sp::BuildOptions> o = b.Prepare(base::Context(), in);
  ASSERT_TRUE(o) << o.error().Message();
  base::Result<sp::Manifest> m = sp::Build(*store, base::Context(), *o);
  ASSERT_TRUE(m) << m.error().Message();
}

struct Fixture {
  // Has to stay the first member: the paths below are initialised from it in declaration order.
  // Only the data directory is created here; the store and index stay bare paths until something
  // opens them.
  TempDir tmp;
  std::string data = tmp.Join("data");
  std::string store = tmp.Join("store");
  std::string index = tmp.Join("index");
  Fixture() {
    ::mkdir(data.c_str(), 0755);
    WriteFile(data + "/a.txt", std::string(5000, 'a'));
  }
  SessionOptions Options() const {
    SessionOptions o;
    o.store_root = store;
    o.index_store = index;
    return o;
  }
};

TEST(SessionTest, DirectorySourceGetsStableDefaultName) {
  Fixture f;
  SessionOptions o = f.Options();
  // The trailing "/./" has to be cleaned away before the name is derived, as the expected hash is
  // taken over the plain path.
  o.path = f.data + "/./";
  base::Result<Session> s = Session::New(base::Context(), o);
  ASSERT_TRUE(s) << s.error().Message();
  std::string want = "capacity-" + Hex12(f.data);
  EXPECT_EQ(s->selected_name(), want);
  EXPECT_TRUE(s->has_source());
  EXPECT_EQ(s->base().name, "capacity");
  EXPECT_EQ(s->base().root, f.data);
  EXPECT_EQ(sp::MemberString(s->base().disk, "scope"), "directory");
  // A directory source has a path but no disk id, hence the empty second half.
  EXPECT_EQ(s->SearchSource(), std::make_pair(f.data, std::string()));
  base::Result<std::vector<Disk>> disks = s->Disks(base::Context());
  ASSERT_TRUE(disks);
  ASSERT_EQ(disks->size(), 1u);
  EXPECT_EQ((*disks)[0].root, f.data);
  EXPECT_TRUE((*disks)[0].backing_accessible);

  // A second start with the same options has to arrive at the same name, or it would not find what
  // the first one built.
  base::Result<Session> again = Session::New(base::Context(), o);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->selected_name(), want);
}

// Disk sources take their name from the disk id, not from a path hash: "disk-0123" gives
// "disk-0123-capacity".
TEST(SessionTest, DiskSourcesNameAfterTheDisk) {
  Fixture f;
  FakeDisks fd;
  fd.disks = {FakeDisk("system", "/", true, std::string(64, 'a')),
              FakeDisk("disk-0123", f.data, false, std::string(64, 'b'))};
  struct Case {
    std::string selector, want;
  } cases[] = {{"system", "system-capacity"},
               {"disk-0123", "disk-0123-capacity"}};
  for (const Case& c : cases) {
    SessionOptions o = f.Options();
    o.disk = c.selector;
    o.builder = fd.builder();
    base::Result<Session> s = Session::New(base::Context(), o);
    ASSERT_TRUE(s) << s.error().Message();
    EXPECT_EQ(s->selected_name(), c.want);
  }
  SessionOptions o = f.Options();
  o.disk = "disk-0123";
  o.builder = fd.builder();
  base::Result<Session> s = Session::New(base::Context(), o);
  ASSERT_TRUE(s);
  // For a disk the pair carries the id beside the root, unlike the directory case where the id is
  // empty.
  EXPECT_EQ(s->SearchSource(),
            std::make_pair(f.data, std::string("disk-0123")));
}

TEST(SessionTest, ReusesTheOneMatchingSnapshotAndRefusesTwo) {
  Fixture f;
  Builder b;
  // The name "mine" differs from the hashed default, so seeing it selected below proves the
  // snapshot was matched by its source.
  BuildSnapshot(f.store, "mine", b, f.data);
  SessionOptions o = f.Options();
  o.path = f.data;
  base::Result<Session> s = Session::New(base::Context(), o);
  ASSERT_TRUE(s) << s.error().Message();
  EXPECT_EQ(s->selected_name(), "mine");

  // With two snapshots of one directory there is no single match, and the session has to ask
  // instead of picking one.
  BuildSnapshot(f.store, "other", b, f.data);
  s = Session::New(base::Context(), o);
  ASSERT_FALSE(s);
  EXPECT_EQ(base::ErrorCode(s.error()), "usage");
  EXPECT_EQ(s.error().Message(),
            "multiple snapshots match this source; specify --snapshot");

  // A name given explicitly decides.
  o.name = "other";
  s = Session::New(base::Context(), o);
  ASSERT_TRUE(s) << s.error().Message();
  EXPECT_EQ(s->selected_name(), "other");
}

TEST(SessionTest, NameOfAnotherRootIsChanged) {
  Fixture f;
  std::string elsewhere = f.tmp.Join("elsewhere");
  ::mkdir(elsewhere.c_str(), 0755);
  // The name is now held by a snapshot of a different directory. Using it for f.data would mix two
  // sources under one name, so both ways of asking for it, as a new name and as an existing
  // snapshot, must fail.
  BuildSnapshot(f.store, "taken", Builder{}, elsewhere);
  SessionOptions o = f.Options();
  o.path = f.data;
  o.name = "taken";
  base::Result<Session> s = Session::New(base::Context(), o);
  ASSERT_FALSE(s);
  EXPECT_TRUE(base::Is(s.error(), sp::kErrChanged)) << s.error().Message();

  // An existing snapshot of another root beside a path source.
  o.name = "";
  o.snapshot = "taken";
  s = Session::New(base::Context(), o);
  ASSERT_FALSE(s);
  EXPECT_TRUE(base::Is(s.error(), sp::kErrChanged));
}

TEST(SessionTest, SessionRefusals) {
  Fixture f;
  struct Case {
    SessionOptions o;
    std::string code, message;
  };
  SessionOptions ro = f.Options();
  ro.read_only = true;
  ro.snapshot = "x";
  SessionOptions both = f.Options();
  both.path = f.data;
  both.disk = "system";
  SessionOptions file = f.Options();
  file.path = f.data + "/a.txt";
  // Error codes and messages are compared exactly because callers see both. The last case points
  // at a regular file, which exists but cannot be a scan root.
  for (const Case& c : std::vector<Case>{
           {ro, "read_only_target",
            "owner search sessions cannot select local roots or snapshots"},
           {both, "usage", "choose exactly one source: disk or path"},
           {file, "usage", "snapshot path must be a directory"}}) {
    base::Result<Session> s = Session::New(base::Context(), c.o);
    ASSERT_FALSE(s) << c.message;
    EXPECT_EQ(base::ErrorCode(s.error()), c.code);
    EXPECT_EQ(s.error().Message(), c.message);
  }
  // These options name no source and break none of the rules above, so it is the cancelled context
  // that causes the refusal.
  base::CancelScope cancelled{base::Context()};
  cancelled.Cancel();
  EXPECT_FALSE(Session::New(cancelled.ctx(), f.Options()));
}

TEST(SessionTest, ReadOnlySessionHasNoDisksNoSourceNoBuilds) {
  Fixture f;
  SessionOptions o = f.Options();
  o.read_only = true;
  base::Result<Session> s = Session::New(base::Context(), o);
  ASSERT_TRUE(s);
  EXPECT_FALSE(s->has_source());
  EXPECT_EQ(s->SearchSource(), std::make_pair(std::string(), std::string()));
  base::Result<std::vector<Disk>> disks = s->Disks(base::Context());
  // Disks succeeds with an empty list here, so a caller can show "no disks" without treating it as
  // a failure; PrepareBuild is the call that reports the read-only state.
  ASSERT_TRUE(disks);
  EXPECT_TRUE(disks->empty());
  base::Result<sp::BuildOptions> b =
      s->PrepareBuild(base::Context(), "x", "d", "t");
  ASSERT_FALSE(b);
  EXPECT_EQ(base::ErrorCode(b.error()), "read_only_target");
  EXPECT_EQ(b.error().Message(), "capacity operations require a local session");
}

TEST(SessionTest, StoreInsideOrAroundTheIndexStoreIsRefused) {
  Fixture f;
  // Covers both directions of nesting: the store below the index, then the index below the store.
  // None of these directories exists yet, so the check has to work on paths alone.
  for (auto [store, index] : {std::pair{f.index + "/snap", f.index},
                              std::pair{f.store, f.store + "/idx"}}) {
    SessionOptions o = f.Options();
    o.store_root = store;
    o.index_store = index;
    o.path = f.data;
    base::Result<Session> s = Session::New(base::Context(), o);
    ASSERT_FALSE(s) << store;
    EXPECT_TRUE(base::Is(s.error(), sp::kErrInvalidRequest));
  }
}

TEST(PrepareBuildTest, DiskSessionRefusesOtherDiskOrStaleScopeBeforeDiscovery) {
  Fixture f;
  FakeDisks fd;
  std::string token(64, 'c');
  fd.disks = {FakeDisk("disk-1", f.data, false, token)};
  SessionOptions o = f.Options();
  o.disk = "disk-1";
  o.builder = fd.builder();
  base::Result<Session> s = Session::New(base::Context(), o);
  ASSERT_TRUE(s) << s.error().Message();
  // Creating the session already ran discovery, so the count is taken afterwards and only later
  // calls show up in the comparison.
  int before = *fd.calls;
  // The first pair names another disk; the second leaves the id out but gives a scope of 'd's
  // where the session holds 'c's. Either mismatch alone is enough for a refusal.
  for (auto [id, scope] : {std::pair<std::string, std::string>{"disk-2", ""},
                           {"", std::string(64, 'd')}}) {
    base::Result<sp::BuildOptions> b =
        s->PrepareBuild(base::Context(), "n", id, scope);
    ASSERT_FALSE(b);
    EXPECT_TRUE(base::Is(b.error(), sp::kErrChanged));
  }
  EXPECT_EQ(*fd.calls, before);

  base::Result<sp::BuildOptions> b =
      s->PrepareBuild(base::Context(), "n", "disk-1", token);
  ASSERT_TRUE(b) << b.error().Message();
  EXPECT_EQ(b->name, "n");
  EXPECT_EQ(b->root, f.data);
  EXPECT_EQ(sp::MemberString(b->disk, "id"), "disk-1");
  ASSERT_TRUE(b->validate);
  // Nothing has changed since preparation, so the publication check returns no error.
  EXPECT_FALSE(b->validate());
}

TEST(PrepareBuildTest, DiskRemountedSinceStartIsChanged) {
  Fixture f;
  FakeDisks fd;
  fd.disks = {FakeDisk("disk-1", f.data, false, std::string(64, 'c'))};
  SessionOptions o = f.Options();
  o.disk = "disk-1";
  o.builder = fd.builder();
  base::Result<Session> s = Session::New(base::Context(), o);
  ASSERT_TRUE(s);
  // The same id now carries another scope token.
  FakeDisks later;
  // Id and directory are the same as before; just the token moved from 'c's to 'e's. A match on
  // the id alone would miss the change.
  later.disks = {FakeDisk("disk-1", f.data, false, std::string(64, 'e'))};
  // Prepare with a stale builder: the identity check refuses.
  BuildInput in;
  in.disk = "disk-1";
  in.expected_scope = std::string(64, 'c');
  base::Result<sp::BuildOptions> b =
      later.builder().Prepare(base::Context(), in);
  ASSERT_FALSE(b);
  EXPECT_TRUE(base::Is(b.error(), disk::kErrIdentityOrMountChanged));
  // Options prepared earlier fail their publication check.
  base::Result<sp::BuildOptions> early =
      s->PrepareBuild(base::Context(), "n", "", "");
  // Succeeds because the session still uses the first list, and an empty id and scope fall back to
  // the session's own disk.
  ASSERT_TRUE(early);
  // The disk record kept in the early options still holds the old token, so checking it against
  // the later list must fail even though preparing it had succeeded.
  Builder swapped = later.builder();
  EXPECT_TRUE(base::Is(
      swapped.ValidateDisk(base::Context(), *DiskFromJson(early->disk)),
      disk::kErrIdentityOrMountChanged));
}

TEST(PrepareBuildTest, SessionWithoutSourceNeedsDiskAndScope) {
  Fixture f;
  FakeDisks fd;
  std::string token(64, 'c');
  fd.disks = {FakeDisk("disk-1", f.data, false, token)};
  SessionOptions o = f.Options();
  o.builder = fd.builder();
  base::Result<Session> s = Session::New(base::Context(), o);
  ASSERT_TRUE(s);
  EXPECT_FALSE(s->has_source());
  EXPECT_EQ(s->Disks(base::Context())->size(), 1u);
  // Without a source in the session, an id alone or a scope alone is not enough. Both are needed
  // to tie the build to the disk the user actually looked at.
  for (auto [id, scope] :
       {std::pair<std::string, std::string>{"disk-1", ""}, {"", token}}) {
    base::Result<sp::BuildOptions> b =
        s->PrepareBuild(base::Context(), "n", id, scope);
    ASSERT_FALSE(b);
    EXPECT_EQ(b.error().Message(),
              "select a discovered disk ID and expectedScope before analysis");
  }
  base::Result<sp::BuildOptions> b =
      s->PrepareBuild(base::Context(), "n", "disk-1", token);
  ASSERT_TRUE(b) << b.error().Message();
  // The right id with the wrong scope gets past the argument check and fails against discovery, so
  // the error is the disk identity one and not sp::kErrChanged as in a disk session.
  b = s->PrepareBuild(base::Context(), "n", "disk-1", std::string(64, 'f'));
  ASSERT_FALSE(b);
  EXPECT_TRUE(base::Is(b.error(), disk::kErrIdentityOrMountChanged));
}

TEST(PrepareBuildTest, ExistingSnapshotRebuildsItsSource) {
  Fixture f;
  BuildSnapshot(f.store, "dirsnap", Builder{}, f.data);
  SessionOptions o = f.Options();
  o.snapshot = "dirsnap";
  base::Result<Session> s = Session::New(base::Context(), o);
  ASSERT_TRUE(s) << s.error().Message();
  EXPECT_EQ(s->selected_name(), "dirsnap");
  // No disk or scope is passed: the root has to come from what the stored snapshot recorded.
  base::Result<sp::BuildOptions> b =
      s->PrepareBuild(base::Context(), "dirsnap", "", "");
  ASSERT_TRUE(b) << b.error().Message();
  EXPECT_EQ(b->root, f.data);
  EXPECT_EQ(sp::MemberString(b->disk, "scope"), "directory");

  // A snapshot of a disk rebuilds by the disk's id and scope token.
  FakeDisks fd;
  std::string token(64, 'c');
  fd.disks = {FakeDisk("disk-9", f.data, false, token)};
  // The directory is empty because the disk id and token select the source.
  BuildSnapshot(f.store, "disksnap", fd.builder(), "", "disk-9", token);
  o.snapshot = "disksnap";
  o.builder = fd.builder();
  s = Session::New(base::Context(), o);
  ASSERT_TRUE(s) << s.error().Message();
  int before = *fd.calls;
  b = s->PrepareBuild(base::Context(), "disksnap", "", "");
  ASSERT_TRUE(b) << b.error().Message();
  EXPECT_EQ(sp::MemberString(b->disk, "id"), "disk-9");
  // The disk has to be discovered again for a rebuild, since the stored record could describe a
  // mount that is gone.
  EXPECT_GT(*fd.calls, before);
  // A build under a name that holds another source's snapshot is refused.
  b = s->PrepareBuild(base::Context(), "dirsnap", "", "");
  // Both snapshots cover f.data, so an equal root does not make them the same source: one is a
  // directory, the other a disk.
  ASSERT_FALSE(b);
  EXPECT_TRUE(base::Is(b.error(), sp::kErrChanged));
}

TEST(BuilderTest, DirectoryExcludesNestedMountsInTableOrder) {
  TempDir tmp;
  std::string root = tmp.Join("root");
  std::string b = root + "/b";
  std::string a = root + "/a";
  ASSERT_EQ(::mkdir(root.c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(b.c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(a.c_str(), 0755), 0);
  // The root itself is a mount point too; it is not excluded.
  if (::mount("tmpfs", root.c_str(), "tmpfs", 0, "size=1m") != 0) {
    GTEST_SKIP() << "cannot mount tmpfs here: " << errno;
  }
  // The tmpfs just mounted over root hides the two directories made earlier, so they are made
  // again inside it.
  ASSERT_EQ(::mkdir(b.c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(a.c_str(), 0755), 0);
  // b is mounted before a, which makes table order differ from alphabetical order; a sorted result
  // would fail the comparison below.
  ASSERT_EQ(::mount("tmpfs", b.c_str(), "tmpfs", 0, "size=1m"), 0);
  ASSERT_EQ(::mount("tmpfs", a.c_str(), "tmpfs", 0, "size=1m"), 0);
  BuildInput in;
  in.path = root;
  base::Result<sp::BuildOptions> o = Builder{}.Prepare(base::Context(), in);
  ::umount2(a.c_str(), MNT_DETACH);
  ::umount2(b.c_str(), MNT_DETACH);
  ::umount2(root.c_str(), MNT_DETACH);
  // The result is checked after the unmounts because a failed ASSERT returns at once and would
  // leave the mounts in place.
  ASSERT_TRUE(o) << o.error().Message();
  base::Result<Disk> d = DiskFromJson(o->disk);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->excluded_mounts, (std::vector<std::string>{b, a}));
  EXPECT_EQ(d->scope, "directory");
  // A directory source has no disk identity, so a rebuild of it cannot be tied to an id or token.
  EXPECT_TRUE(d->id.empty());
  EXPECT_TRUE(d->scope_token.empty());
}

TEST(BuilderTest, DirectoryIdentityChecks) {
  Fixture f;
  BuildInput in;
  in.path = f.data;
  in.expected_root = "not-this";
  base::Result<sp::BuildOptions> o = Builder{}.Prepare(base::Context(), in);
  ASSERT_FALSE(o);
  EXPECT_TRUE(base::Is(o.error(), clistore::kErrRootIdentityChanged));

  // An empty expected_root means no particular identity is demanded; validate still compares with
  // the one seen during Prepare.
  in.expected_root = "";
  o = Builder{}.Prepare(base::Context(), in);
  ASSERT_TRUE(o);
  EXPECT_FALSE(o->validate());
  // The directory replaced by another one of the same name (both exist at
  // once, so the new one cannot reuse the old inode).
  std::string fresh = f.tmp.Join("fresh");
  ASSERT_EQ(::mkdir(fresh.c_str(), 0755), 0);
  // The path stays the same while the directory behind it changes, which a check on the path alone
  // would not notice.
  ASSERT_EQ(::rename(f.data.c_str(), f.tmp.Join("old").c_str()), 0);
  ASSERT_EQ(::rename(fresh.c_str(), f.data.c_str()), 0);
  EXPECT_TRUE(base::Is(o->validate(), clistore::kErrRootIdentityChanged));
}

TEST(BuilderTest, DiskChecks) {
  Fixture f;
  FakeDisks fd;
  Disk hidden = FakeDisk("disk-h", f.data, false, std::string(64, 'a'));
  hidden.backing_accessible = false;
  fd.disks = {hidden, FakeDisk("disk-1", f.data, false, std::string(64, 'b'))};
  Builder b = fd.builder();
  BuildInput in;
  in.disk = "disk-h";
  // A disk that is listed but whose backing is not accessible is refused as unsupported, not as
  // changed.
  EXPECT_TRUE(base::Is(b.Prepare(base::Context(), in).error(),
                       disk::kErrDiscoveryUnsupported));
  in.disk = "disk-1";
  in.expected_root = "other";
  EXPECT_TRUE(base::Is(b.Prepare(base::Context(), in).error(),
                       disk::kErrIdentityOrMountChanged));
  // Cleared so that the root check passes and the scope check is the one reached.
  in.expected_root = "";
  in.expected_scope = std::string(64, 'z');
  // When set, this hook supplies the error for a scope mismatch. It receives the wanted scope,
  // here 64 'z's, so the first two characters give "scope zz".
  b.scope_error = [](std::string_view want, const Disk&) {
    return base::Coded("scope_changed",
                       "scope " + std::string(want.substr(0, 2)));
  };
  base::Result<sp::BuildOptions> o = b.Prepare(base::Context(), in);
  ASSERT_FALSE(o);
  EXPECT_EQ(o.error().Message(), "scope zz");
}

}  // namespace
}  // namespace zodoriduvi::spaceapp
