/*
 * Runs the store against real directories under /tmp, from the name and path rules through
 * creation and marker checks to locks, manifests, expiry, listing and layout. The StoreTest
 * fixture opens a fresh store with a single build slot for each test, and its Publish helper
 * writes just a current.json, so the reading side is tested without running a build. Tests then
 * change the files on disk between calls, and the same Store value must notice, since manifests
 * and the storage binding are read from the files each time.
 */
#include "zodoriduvi/spacesnapshot/store.h"

#include <sys/stat.h>

#include <atomic>
#include <fstream>
#include <string>
#include <thread>

#include "base/crypto.h"
#include "base/encoding.h"
#include "base/oserror.h"
#include "gtest/gtest.h"
#include "zodoriduvi/spacesnapshot/reader.h"
#include "zodoriduvi/spacesnapshot/testing_test.h"
#include "zodoriduvi/storageplan/observe.h"
#include "zodoriduvi/storageplan/probes.h"

namespace zodoriduvi::spacesnapshot {
namespace {

using testing::TempDir;

// An existing file is truncated. The stream closes when the function returns, so the next
// statement already sees the data.
void WriteFile(const std::string& path, const std::string& data) {
  std::ofstream f(path, std::ios::binary);
  f << data;
}

// Uses lstat, so a dangling symbolic link counts as present; a failure of any kind reads as
// absent.
bool Exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

// The edges are the length, where 64 characters pass and 65 fail, and the first character, which
// may be a letter or digit but not one of the punctuation marks accepted later in a name.
TEST(SnapshotNameTest, Table) {
  struct Case {
    std::string name;
    bool ok;
  };
  const Case cases[] = {
      {std::string(64, 'a'), true},
      {std::string(65, 'a'), false},
      {"a.-_1", true},
      {"9", true},
      {"-a", false},
      {".a", false},
      {"_a", false},
      {"", false},
      {"a/b", false},
      {"a b", false},
      {"a\nb", false},
      {"é", false},
  };
  for (const Case& c : cases) {
    base::Error err = ValidateName(c.name);
    EXPECT_EQ(err.ok(), c.ok) << c.name;
    if (!c.ok) {
      EXPECT_EQ(err.Message(),
                "invalid capacity snapshot request: --name/--snapshot must be "
                "a portable identifier");
      EXPECT_TRUE(base::Is(err, kErrInvalidRequest));
    }
  }
  base::Sha256Digest d = base::Sha256("abc");
  EXPECT_EQ(SnapshotID("abc"), base::HexEncode(d).substr(0, 24));
  // The literal pins the on-disk directory name: 12 digest bytes give 24 hex digits. If the
  // derivation changed, snapshots already stored would sit under directories that lookups no
  // longer find.
  EXPECT_EQ(SnapshotID("abc"), "ba7816bf8f01cfea414140de");
}

// Paths are judged as written, so "a/.." passes although it would clean to nothing, and "..a" is
// an ordinary name. The NUL case needs its explicit length 3; without it the string would end at
// "a" and be valid.
TEST(ScopePathTest, Table) {
  const std::pair<std::string, bool> cases[] = {
      {"", true},      {"a/..", true},
      {"..a", true},   {"a/b", true},
      {"/a", false},   {"..", false},
      {"../a", false}, {std::string("a\0b", 3), false},
  };
  for (const auto& [p, want] : cases) EXPECT_EQ(IsScopePath(p), want) << p;
}

TEST(StoreOpenTest, CreatesOnlyInEmptyDirectories) {
  TempDir dir;
  std::string root = dir.Join("store");
  auto created = Open(root, true, 3);
  ASSERT_TRUE(created.has_value()) << created.error().Message();
  EXPECT_EQ(created->max_builds, 3);
  std::ifstream f(root + "/.vevezuza-capacity-store.json");
  std::string marker((std::istreambuf_iterator<char>(f)), {});
  // Compared byte for byte, including key order and the final newline.
  EXPECT_EQ(marker,
            "{\"format\":\"vevezuza-capacity\",\"version\":1,\"maxBuilds\":3}"
            "\n");
  struct stat st;
  ASSERT_EQ(::stat(root.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // A later open keeps the marker's slot count.
  auto again = Open(root, false, 7);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->max_builds, 3);
  // Slot counts outside 1..64 are refused before anything is touched.
  std::string fresh = dir.Join("never");
  EXPECT_TRUE(base::Is(Open(fresh, true, 0).error(), kErrInvalidRequest));
  EXPECT_TRUE(base::Is(Open(fresh, true, 65).error(), kErrInvalidRequest));
  EXPECT_FALSE(Exists(fresh));

  // A directory holding a foreign file is never adopted.
  std::string foreign = dir.Join("foreign");
  ASSERT_EQ(::mkdir(foreign.c_str(), 0700), 0);
  WriteFile(foreign + "/notes.txt", "x");
  EXPECT_TRUE(base::Is(Open(foreign, true, 1).error(), clistore::kErrNotStore));
  // The creation lock is taken before the directory's contents are judged, so a refusal leaves
  // initialize.lock behind but no marker. That is why a directory with only this file must still
  // be accepted below.
  EXPECT_TRUE(Exists(foreign + "/initialize.lock"));
  EXPECT_FALSE(Exists(foreign + "/.vevezuza-capacity-store.json"));
  // One that holds only initialize.lock is.
  std::string locked = dir.Join("locked");
  ASSERT_EQ(::mkdir(locked.c_str(), 0700), 0);
  WriteFile(locked + "/initialize.lock", "");
  EXPECT_TRUE(Open(locked, true, 1).has_value());
  // Without create, a missing marker is the file system's not-exist.
  EXPECT_TRUE(base::IsNotExist(Open(foreign, false, 1).error()));
}

// Two kinds of refusal are kept apart: an undeclared key or a second JSON value fails in decoding
// and is corrupt, while a marker that decodes but has another format or a slot count above 64 is
// not a store.
TEST(StoreOpenTest, StrictMarker) {
  TempDir dir;
  const std::pair<std::string, base::Error> cases[] = {
      {"{\"format\":\"vevezuza-capacity\",\"version\":1,\"maxBuilds\":2,"
       "\"x\":1}",
       kErrCorrupt},
      {"{\"format\":\"vevezuza-capacity\",\"version\":1,\"maxBuilds\":2} {}",
       kErrCorrupt},
      {"{\"format\":\"other\",\"version\":1,\"maxBuilds\":2}",
       clistore::kErrNotStore},
      {"{\"format\":\"vevezuza-capacity\",\"version\":1,\"maxBuilds\":65}",
       clistore::kErrNotStore},
  };
  int i = 0;
  for (const auto& [text, want] : cases) {
    std::string root = dir.Join("s" + std::to_string(i++));
    ASSERT_EQ(::mkdir(root.c_str(), 0700), 0);
    WriteFile(root + "/.vevezuza-capacity-store.json", text);
    auto s = Open(root, false, 1);
    ASSERT_FALSE(s.has_value()) << text;
    EXPECT_TRUE(base::Is(s.error(), want))
        << text << ": " << s.error().Message();
  }
}

class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // One slot means that a single held build lock is enough to block builds of every other
    // snapshot.
    auto s = Open(dir_.Join("store"), true, 1);
    ASSERT_TRUE(s.has_value());
    store_ = *s;
  }
  // Writes a valid current.json for `name`.
  void Publish(const std::string& name, uint64_t generation,
               const std::string& excluded = "") {
    // The excluded store must equal this store's root for the manifest to validate; passing
    // another path through `excluded` makes one that reads as corrupt. No generation directory or
    // tree is written, so what is published here can be listed but has no data behind it.
    Manifest m;
    m.schema_version = 1;
    m.id = SnapshotID(name);
    m.name = name;
    m.generation = generation;
    m.root = "/src";
    m.complete = true;
    m.coverage = "observed";
    m.excluded_store = excluded.empty() ? store_.root : excluded;
    // EEXIST is accepted so that a snapshot directory which already exists can be published into.
    // errno is looked at only after mkdir has failed.
    ASSERT_EQ(::mkdir(store_.Dir(name).c_str(), 0700) == 0 || errno == EEXIST,
              true);
    ASSERT_TRUE(
        clistore::AtomicJSON(store_.Dir(name) + "/current.json", m).ok());
  }
  TempDir dir_;
  Store store_;
};

TEST_F(StoreTest, WriterAndSlotLocks) {
  base::Context ctx;
  auto first = store_.Acquire(ctx, "one", {});
  ASSERT_TRUE(first.has_value()) << first.error().Message();
  EXPECT_TRUE(Exists(store_.Dir("one") + "/generations"));
  EXPECT_TRUE(Exists(store_.Dir("one") + "/life.lock"));
  // The same snapshot fails at its writer lock; another one finds no slot.
  EXPECT_TRUE(base::Is(store_.Acquire(ctx, "one", {}).error(),
                       clistore::kErrIndexLocked));
  EXPECT_TRUE(base::Is(store_.Acquire(ctx, "two", {}).error(),
                       clistore::kErrIndexLocked));
  // ... and holds nothing afterwards: its writer lock is free.
  auto w = clistore::LockFile(ctx, store_.Dir("two") + "/writer.lock", {});
  ASSERT_TRUE(w.has_value());
  // Released before the timed attempt, which would otherwise stop at this writer lock instead of
  // waiting for the slot.
  ASSERT_TRUE(w->Close().ok());
  auto start = std::chrono::steady_clock::now();
  auto timed = store_.Acquire(
      ctx, "two", {.wait = true, .timeout = std::chrono::milliseconds(100)});
  EXPECT_TRUE(base::Is(timed.error(), clistore::kErrIndexLocked));
  // Only a lower bound is checked, because a loaded machine may return later. The slot stays held
  // by `first` throughout, so the wait must run its full 100 ms.
  EXPECT_GE(std::chrono::steady_clock::now() - start,
            std::chrono::milliseconds(100));
  ASSERT_TRUE(first->Close().ok());
  auto second = store_.Acquire(ctx, "two", {});
  EXPECT_TRUE(second.has_value());
  // `second` now holds the only slot, so this error rather than "locked" shows that the name is
  // checked before the slot.
  EXPECT_TRUE(base::Is(store_.Acquire(ctx, "bad/name", {}).error(),
                       kErrInvalidRequest));
}

TEST_F(StoreTest, CurrentChecksTheManifest) {
  Publish("home", 2);
  auto m = store_.Current("home");
  ASSERT_TRUE(m.has_value()) << m.error().Message();
  EXPECT_EQ(m->generation, 2u);
  EXPECT_TRUE(base::IsNotExist(store_.Current("other").error()));
  // A store reached under another path reads its snapshots as corrupt.
  Publish("moved", 1, "/elsewhere");
  EXPECT_TRUE(base::Is(store_.CurrentUnchecked("moved").error(), kErrCorrupt));
  // A binding file without a plan reader fails the lifetime check.
  WriteFile(store_.root + "/.tessarine-storage-policy.json", "{}");
  EXPECT_FALSE(store_.Current("home").has_value());
  base::Error lifetime;
  // With the out parameter the manifest still comes back and the lifetime failure is reported
  // beside it; without it, as above, the failure replaces the manifest.
  EXPECT_TRUE(store_.Current("home", &lifetime).has_value());
  EXPECT_FALSE(lifetime.ok());
}

TEST_F(StoreTest, TemporaryStoresExpireTogether) {
  Publish("home", 1);
  auto fs = storageplan::Filesystem(store_.root);
  ASSERT_TRUE(fs.has_value()) << fs.error().Message();
  // Rewrites the binding with a chosen file system identity and an expiry relative to now, so each
  // case varies one condition. At a clock of 1000 seconds, 60 gives 1060 and -1 gives 999, which
  // is already past.
  auto bind = [&](std::string identity, int64_t expires_in) {
    storageplan::Binding b;
    b.plan.path = store_.root;
    b.plan.mode = "temporary";
    b.plan.identity = identity;
    b.plan.lifetime_seconds = 60;
    b.base_path = store_.root;
    b.lock_path = store_.root + "/fs.lock";
    b.expires_at =
        base::Time::Unix(base::Time::Now().UnixSeconds() + expires_in).UTC();
    ASSERT_TRUE(
        clistore::AtomicJSON(store_.root + "/.tessarine-storage-policy.json", b)
            .ok());
  };
  bind(fs->identity, 60);
  EXPECT_TRUE(store_.Current("home").has_value());
  bind(fs->identity, -1);
  auto expired = store_.Current("home");
  ASSERT_FALSE(expired.has_value());
  EXPECT_TRUE(IsStorageReason(expired.error(), "temporary_expired"));
  EXPECT_EQ(expired.error().Message(), kExpiredMessage);
  // Nor is a reader opened, of the current generation or of another.
  WriteFile(store_.Dir("home") + "/life.lock", "");
  // Generation 7 was never published, yet it must answer with the expiry and not with a missing
  // file.
  for (uint64_t g : {0, 1, 7}) {
    auto reader = NewReader(store_, base::Context(), "home", g);
    ASSERT_FALSE(reader.has_value()) << g;
    EXPECT_TRUE(IsStorageReason(reader.error(), "temporary_expired"))
        << g << reader.error().Message();
  }
  // Expired snapshots are not listed; the unchecked read still works.
  EXPECT_TRUE(store_.List().value_or(std::vector<Manifest>{1}).empty());
  EXPECT_TRUE(store_.CurrentUnchecked("home").has_value());
  // Another file system under the store: the destination changed.
  bind("fs:elsewhere", 60);
  // The expiry lies 60 seconds ahead here, so the mismatched identity alone causes the error.
  EXPECT_TRUE(
      IsStorageReason(store_.Current("home").error(), "storage_changed"));
}

TEST_F(StoreTest, ListAndResolve) {
  auto empty = store_.List();
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->empty());
  EXPECT_EQ(store_.Resolve("").error().Message(),
            "invalid capacity snapshot request: specify --snapshot; 0 "
            "snapshots exist");
  Publish("home", 1);
  // Names of 23 and 25 hex digits miss the identifier length by one on either side and must be
  // passed over, not reported as corrupt.
  ASSERT_EQ(::mkdir((store_.root + "/" + std::string(23, 'a')).c_str(), 0700),
            0);
  ASSERT_EQ(::mkdir((store_.root + "/" + std::string(25, 'a')).c_str(), 0700),
            0);
  // Leaves a snapshot directory without current.json, the state of a first build that has not
  // published.
  ASSERT_TRUE(store_.Acquire(base::Context(), "building", {}).has_value());
  auto one = store_.List();
  ASSERT_TRUE(one.has_value()) << one.error().Message();
  ASSERT_EQ(one->size(), 1u);
  EXPECT_EQ(store_.Resolve("").value_or(""), "home");
  // A name that is given comes back without a check that such a snapshot exists.
  EXPECT_EQ(store_.Resolve("x").value_or(""), "x");
  Publish("work", 1);
  EXPECT_EQ(store_.List().value_or(std::vector<Manifest>{}).size(), 2u);
  EXPECT_TRUE(base::Is(store_.Resolve("").error(), kErrInvalidRequest));
  // A current.json whose id is not its directory's fails the listing.
  std::string wrong = store_.root + "/" + std::string(24, 'b');
  ASSERT_EQ(::mkdir(wrong.c_str(), 0700), 0);
  // Moves a valid manifest under a foreign identifier. "home" is still intact, but one misplaced
  // manifest fails the whole listing instead of being skipped.
  ASSERT_EQ(::rename((store_.Dir("work") + "/current.json").c_str(),
                     (wrong + "/current.json").c_str()),
            0);
  EXPECT_TRUE(base::Is(store_.List().error(), kErrCorrupt));
}

// A snapshot deleted while the store is listed (its current.json renamed
// away and back) is either listed whole or left out; the listing never
// fails on it.
TEST_F(StoreTest, ListingRacesDeletion) {
  Publish("home", 1);
  Publish("work", 1);
  std::string current = store_.Dir("work") + "/current.json";
  std::string gone = store_.Dir("work") + "/deleting.json";
  std::atomic<bool> stop{false};
  std::thread flip([&] {
    while (!stop.load()) {
      ::rename(current.c_str(), gone.c_str());
      ::rename(gone.c_str(), current.c_str());
    }
  });
  // Failures are collected here and not asserted inside the loop: an early return would destroy a
  // thread that is still joinable, which terminates the process.
  std::string failure;
  // Many passes are needed to land between finding the directory and reading its manifest. "home"
  // is never renamed, so an empty list is always wrong.
  for (int i = 0; i < 3000 && failure.empty(); ++i) {
    auto list = store_.List();
    if (!list)
      failure = list.error().Message();
    else if (list->empty())
      failure = "home not listed";
  }
  stop = true;
  flip.join();
  EXPECT_EQ(failure, "");
}

TEST_F(StoreTest, ValidateLayout) {
  // Shares the root's text as a prefix ("store" and "storex") without being inside it, so a plain
  // prefix comparison would wrongly refuse it.
  std::string sibling = store_.root + "x";
  ASSERT_EQ(::mkdir(sibling.c_str(), 0700), 0);
  EXPECT_TRUE(store_.ValidateLayout("").ok());
  EXPECT_TRUE(store_.ValidateLayout(sibling).ok());
  // Covers the same directory, one inside the store and the parent that contains it. The inner one
  // is never created, so the refusal cannot depend on its existence.
  for (std::string bad : {store_.root, store_.root + "/idx", dir_.path()}) {
    base::Error err = store_.ValidateLayout(bad);
    EXPECT_EQ(err.Message(),
              "invalid capacity snapshot request: snapshot store must be "
              "separate from index-store")
        << bad;
  }
}

}  // namespace
}  // namespace zodoriduvi::spacesnapshot
