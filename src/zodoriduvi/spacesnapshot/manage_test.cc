/*
 * Checks storage details, deletion, collection and status of a snapshot called "home" against real
 * files in a temporary directory. Most tests publish generations with Build, read Details for a
 * revision, and pass that revision to Delete or DeleteGeneration, which refuse when the stored
 * state has moved on. Drafts, strays and half-done work are imitated by editing the snapshot's
 * directory directly. Interruption is tested in two ways: a fault env that fails from a chosen
 * step onwards, and a forked child that is killed while parked in a test hook. A retry needs
 * details read after the interruption.
 */
#include <dirent.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "base/fault_env.h"
#include "base/oserror.h"
#include "gtest/gtest.h"
#include "zodoriduvi/spacesnapshot/build.h"
#include "zodoriduvi/spacesnapshot/planned.h"
#include "zodoriduvi/spacesnapshot/reader.h"
#include "zodoriduvi/spacesnapshot/scan_testing_test.h"
#include "zodoriduvi/spacesnapshot/store.h"
#include "zodoriduvi/spacesnapshot/testing_test.h"

namespace zodoriduvi::spacesnapshot {
namespace {

using testing::TempDir;
using testing::WalkScan;

// Replaces an existing file. The stream is flushed and closed when it goes out of scope, so the
// data is visible to the next call; a failed write is not reported here.
void WriteFile(const std::string& path, const std::string& data) {
  std::ofstream f(path, std::ios::binary);
  f << data;
}
// Uses lstat, so a symbolic link counts as present even when its target is gone. Any lstat error
// counts as absent.
bool Exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}
// A directory that cannot be opened gives an empty set, so a comparison with expected names fails
// instead of crashing.
std::set<std::string> Entries(const std::string& dir) {
  std::set<std::string> out;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return out;
  while (dirent* e = ::readdir(d)) {
    std::string n = e->d_name;
    if (n != "." && n != "..") out.insert(n);
  }
  ::closedir(d);
  return out;
}
// What a completed whole deletion leaves in the snapshot's directory: the two lock files stay,
// everything else goes.
const std::set<std::string> kLocksOnly = {"life.lock", "writer.lock"};

// Gives each test its own source tree, holding one 5000-byte file, and its own store. dir_ is the
// directory of "home" inside that store, which the tests edit by hand.
class ManageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    src_ = tmp_.Join("src");
    ASSERT_EQ(::mkdir(src_.c_str(), 0755), 0);
    ASSERT_EQ(::mkdir((src_ + "/d").c_str(), 0755), 0);
    WriteFile(src_ + "/d/f", std::string(5000, 'x'));
    auto s = Open(tmp_.Join("store"), true, 2);
    ASSERT_TRUE(s.has_value());
    store_ = *s;
    dir_ = store_.Dir("home");
  }
  BuildOptions Options() {
    BuildOptions o;
    o.name = "home";
    o.root = src_;
    o.scan = WalkScan;
    o.control.min_free_bytes = 1;
    return o;
  }
  // Each successful build publishes the next number, so BuildN(3) on a fresh store leaves
  // generations 1, 2 and 3 with 3 current. A failed ASSERT here returns from this helper only; the
  // calling test goes on.
  void BuildN(int n) {
    for (int i = 0; i < n; ++i) {
      auto m = Build(store_, base::Context(), Options());
      ASSERT_TRUE(m.has_value()) << m.error().Message();
    }
  }
  // Uses EXPECT because ASSERT cannot be used in a function that returns a value. On failure the
  // test continues with whatever Details left in d.
  StorageDetails Details() {
    StorageDetails d;
    base::Error err = store_.Details(base::Context(), "home", &d);
    EXPECT_FALSE(err) << err.Message();
    return d;
  }
  // Declared first, so it is destroyed last, after store_.
  TempDir tmp_;
  std::string src_, dir_;
  Store store_;
};

TEST_F(ManageTest, DetailsOfOneGenerationAndLocksChangeNothing) {
  BuildN(1);
  StorageDetails d = Details();
  ASSERT_EQ(d.versions.size(), 1u);
  EXPECT_TRUE(d.versions[0].current);
  EXPECT_EQ(d.versions[0].generation, 1u);
  EXPECT_FALSE(d.versions[0].updated_at.IsZero());
  EXPECT_EQ(d.generation_count, 1u);
  // With a single generation and no staging entries, the total must come from the current
  // generation and the other files alone.
  EXPECT_EQ(d.history_allocated_bytes, 0u);
  EXPECT_EQ(d.draft_allocated_bytes, 0u);
  EXPECT_GT(d.current_allocated_bytes, 0u);
  EXPECT_EQ(d.current_allocated_bytes, d.versions[0].allocated_bytes);
  EXPECT_EQ(d.allocated_bytes,
            d.current_allocated_bytes + d.other_allocated_bytes);
  EXPECT_TRUE(d.allocation_available);
  EXPECT_FALSE(d.deleting);
  EXPECT_EQ(d.directory, dir_);
  // The revision is 64 lowercase hex digits. Delete rejects any other length as an invalid
  // request, as a later test shows.
  EXPECT_EQ(d.revision.size(), 64u);
  EXPECT_EQ(d.revision.find_first_not_of("0123456789abcdef"),
            std::string::npos);
  EXPECT_EQ(d.snapshot.generation, 1u);

  // Opening and locking the lock files changes neither sums nor revision.
  for (const char* lock : {"/writer.lock", "/life.lock"}) {
    int fd = ::open((dir_ + lock).c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    // A shared lock is enough here, and closing the descriptor drops it before the next call.
    ASSERT_EQ(::flock(fd, LOCK_SH), 0);
    ::close(fd);
  }
  // This reader stays open until Close below, so the second Details call also proves that reading
  // details works beside a reader.
  auto reader = NewReader(store_, base::Context(), "home", 0);
  ASSERT_TRUE(reader.has_value());
  StorageDetails again = Details();
  EXPECT_EQ(again.revision, d.revision);
  EXPECT_EQ(again.allocated_bytes, d.allocated_bytes);

  // An open reader: details pass, deletions and collection are locked out.
  StorageDetails out;
  // The revision was just shown to be unchanged, so these refusals come from the reader's lock and
  // not from outdated details.
  EXPECT_TRUE(base::Is(store_.Delete(base::Context(), "home", d.revision, &out),
                       clistore::kErrIndexLocked));
  EXPECT_TRUE(base::Is(
      store_.DeleteGeneration(base::Context(), "home", 1, d.revision, &out),
      clistore::kErrIndexLocked));
  auto gc = store_.GC(base::Context(), "home");
  ASSERT_FALSE(gc.has_value());
  EXPECT_TRUE(base::Is(gc.error(), clistore::kErrIndexLocked));
  EXPECT_TRUE((*reader)->Close().ok());
  // The refused calls must not have removed the published state.
  EXPECT_TRUE(Exists(dir_ + "/current.json"));
}

TEST_F(ManageTest, HistoryAndDraftsAreSplitAndDeleteRemovesAll) {
  BuildN(2);
  // Leftovers of unfinished work: a staging directory with a 9000-byte file and a publish file of
  // 2 bytes.
  ASSERT_EQ(::mkdir((dir_ + "/staging-abc").c_str(), 0700), 0);
  WriteFile(dir_ + "/staging-abc/tree.db", std::string(9000, 'y'));
  WriteFile(dir_ + "/generations/.publish-1", "{}");
  StorageDetails d = Details();
  ASSERT_EQ(d.versions.size(), 2u);
  // Versions are listed newest first, so index 0 is generation 2 and index 1 is generation 1.
  EXPECT_EQ(d.versions[0].generation, 2u);
  EXPECT_TRUE(d.versions[0].current);
  EXPECT_EQ(d.versions[1].generation, 1u);
  EXPECT_FALSE(d.versions[1].current);
  EXPECT_EQ(d.history_allocated_bytes, d.versions[1].allocated_bytes);
  EXPECT_GT(d.draft_allocated_bytes, 0u);
  // The four parts must add up to the total exactly, with no byte counted twice or left out.
  EXPECT_EQ(d.allocated_bytes,
            d.current_allocated_bytes + d.history_allocated_bytes +
                d.draft_allocated_bytes + d.other_allocated_bytes);
  // 9000 bytes of staging data plus the 2 bytes of "{}" give 9002; the generations themselves come
  // on top, hence a lower bound.
  EXPECT_GE(d.logical_bytes, 9002u);

  StorageDetails out;
  base::Error err = store_.Delete(base::Context(), "home", d.revision, &out);
  ASSERT_FALSE(err) << err.Message();
  // After success, out describes what was deleted. PurgeExpired depends on this when it looks
  // through the deleted versions for the highest number.
  EXPECT_EQ(out.revision, d.revision);
  EXPECT_EQ(Entries(dir_), kLocksOnly);
  // The directory still exists with its lock files, yet a deleted snapshot must read as not
  // existing.
  err = store_.Details(base::Context(), "home", &out);
  EXPECT_TRUE(base::IsNotExist(err)) << err.Message();
  // A new build starts again from generation 1.
  BuildN(1);
  // Numbering restarts because no generation directory is left. PurgeExpired avoids this by
  // leaving an empty one behind as a floor.
  EXPECT_EQ(store_.Current("home")->generation, 1u);
}

TEST_F(ManageTest, AnyChangeBetweenDetailsAndDeletionIsRefused) {
  BuildN(2);
  StorageDetails d = Details();
  // Revisions of the wrong length are usage errors before any lock.
  StorageDetails out;
  // One below, one above and far below the accepted length of 64.
  for (size_t len : {63u, 65u, 0u}) {
    base::Error err =
        store_.Delete(base::Context(), "home", std::string(len, 'a'), &out);
    EXPECT_TRUE(base::Is(err, kErrInvalidRequest)) << len;
  }
  // Generation 0 is refused as a bad request even though the revision is current.
  EXPECT_TRUE(base::Is(
      store_.DeleteGeneration(base::Context(), "home", 0, d.revision, &out),
      kErrInvalidRequest));
  // The right length but another value: this is reported as a change, not as a bad request.
  base::Error err =
      store_.Delete(base::Context(), "home", std::string(64, '0'), &out);
  EXPECT_TRUE(base::Is(err, kErrChanged));
  EXPECT_EQ(err.Message(),
            "capacity snapshot generation or scope changed: snapshot storage "
            "changed; reopen details before deleting");

  // One way to alter the store between reading details and deleting; what labels the failure
  // message.
  struct Change {
    std::string what;
    std::function<void()> make;
  };
  // The rows touch a file, a directory and the set of generations in turn, so the revision must
  // cover all three kinds of change.
  const std::vector<Change> changes = {
      {"rewritten last-job.json",
       [&] { WriteFile(dir_ + "/last-job.json", "{\"id\":\"x\"}\n"); }},
      {"new staging directory",
       [&] { ASSERT_EQ(::mkdir((dir_ + "/staging-q").c_str(), 0700), 0); }},
      {"published build", [&] { BuildN(1); }},
  };
  // The changes pile up from row to row, so each row reads its own details first. Generation 1
  // survives the loop because every deletion is refused.
  for (const Change& c : changes) {
    StorageDetails before = Details();
    c.make();
    err = store_.DeleteGeneration(base::Context(), "home", 1, before.revision,
                                  &out);
    EXPECT_TRUE(base::Is(err, kErrChanged)) << c.what;
    // A refusal fills out with the state as it is now, so its revision must differ from the
    // outdated one.
    EXPECT_NE(out.revision, before.revision) << c.what;
  }
  // The fresh details of the refusal are good for the deletion.
  StorageDetails fresh = Details();
  err = store_.Delete(base::Context(), "home", fresh.revision, &out);
  EXPECT_FALSE(err) << err.Message();
  EXPECT_EQ(Entries(dir_), kLocksOnly);
}

TEST_F(ManageTest, StrayEntriesAreRefused) {
  BuildN(1);
  // An unknown file at the top level does not stop Details, which counts it under the other bytes.
  // Only the deletion refuses it.
  WriteFile(dir_ + "/notes.txt", "hello");
  StorageDetails d = Details();
  EXPECT_GT(d.other_allocated_bytes, 0u);
  StorageDetails out;
  base::Error err = store_.Delete(base::Context(), "home", d.revision, &out);
  EXPECT_TRUE(base::Is(err, kErrCorrupt));
  EXPECT_EQ(err.Message(),
            "capacity snapshot corrupt: unexpected file in snapshot storage");
  // The refusal has to come before the first removal, so the snapshot is still published.
  EXPECT_TRUE(Exists(dir_ + "/current.json"));
  // Taken away so that the refusals below can only come from the entries under generations.
  ASSERT_EQ(::unlink((dir_ + "/notes.txt").c_str()), 0);

  // An entry placed under generations; dir selects a directory instead of a plain file.
  struct Stray {
    std::string name;
    bool dir;
  };
  // A generation entry must be a directory named by a positive decimal number without leading
  // zeros. The rows break this by a file, leading zeros, zero itself and an unknown suffix.
  for (const Stray& s : std::vector<Stray>{
           {"7.json", false}, {"007", true}, {"0", true}, {"1.old", true}}) {
    std::string p = dir_ + "/generations/" + s.name;
    if (s.dir) {
      ASSERT_EQ(::mkdir(p.c_str(), 0700), 0);
    } else {
      WriteFile(p, "{}");
    }
    // Unlike the stray file above, a bad generation entry already stops Details.
    err = store_.Details(base::Context(), "home", &out);
    EXPECT_TRUE(base::Is(err, kErrCorrupt)) << s.name;
    EXPECT_EQ(err.Message(),
              "capacity snapshot corrupt: unexpected generation entry")
        << s.name;
    // d was read before this stray existed, yet the error is kErrCorrupt and not kErrChanged: a
    // bad entry is reported ahead of an outdated revision.
    EXPECT_TRUE(base::Is(
        store_.Delete(base::Context(), "home", d.revision, &out), kErrCorrupt))
        << s.name;
    EXPECT_TRUE(base::Is(
        store_.DeleteGeneration(base::Context(), "home", 1, d.revision, &out),
        kErrCorrupt))
        << s.name;
    auto gc = store_.GC(base::Context(), "home");
    EXPECT_FALSE(gc.has_value()) << s.name;
    // Each row must be judged alone, so its stray goes before the next one is made.
    base::IgnoreError(clistore::RemoveTree(p));
  }
  // None of the refused deletions or collections touched generation 1.
  EXPECT_TRUE(Exists(dir_ + "/generations/1/tree.db"));
}

TEST_F(ManageTest, DeleteGenerationRules) {
  BuildN(3);
  // Without its manifest generation 1 is still listed, but its update time is unknown and stays
  // zero. It is at index 2, since the order is 3, 2, 1.
  ASSERT_EQ(::unlink((dir_ + "/generations/1/manifest.json").c_str()), 0);
  StorageDetails d = Details();
  ASSERT_EQ(d.versions.size(), 3u);
  EXPECT_TRUE(d.versions[2].updated_at.IsZero());
  StorageDetails out;
  base::Error err =
      store_.DeleteGeneration(base::Context(), "home", 3, d.revision, &out);
  EXPECT_EQ(err.Message(),
            "capacity snapshot generation or scope changed: current "
            "generation cannot be deleted separately; delete the whole "
            "snapshot explicitly");
  // A number that was never built gives not-exist, which differs from the refusal for the current
  // generation.
  err = store_.DeleteGeneration(base::Context(), "home", 9, d.revision, &out);
  EXPECT_TRUE(base::IsNotExist(err)) << err.Message();
  // The same revision still works after two refused calls, so a refusal leaves the stored state as
  // it was.
  err = store_.DeleteGeneration(base::Context(), "home", 2, d.revision, &out);
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(Entries(dir_ + "/generations"), (std::set<std::string>{"1", "3"}));
  // A generation without its manifest cannot be proven ours.
  err = store_.DeleteGeneration(base::Context(), "home", 1, Details().revision,
                                &out);
  // The revision was read anew because removing generation 2 outdated d. The error therefore comes
  // from the missing manifest.
  EXPECT_TRUE(base::IsNotExist(err)) << err.Message();
}

TEST_F(ManageTest, InterruptedWholeDeletionIsPendingAndFinishes) {
  auto pending = store_.PendingDeletions();
  ASSERT_TRUE(pending.has_value());
  EXPECT_TRUE(pending->empty());
  // A plain file in the store's root must not disturb the search for pending deletions.
  WriteFile(store_.root + "/stray.txt", "x");
  BuildN(2);
  // Stop after the tombstone: current.json is gone, deleting.json stays.
  ASSERT_EQ(::rename((dir_ + "/current.json").c_str(),
                     (dir_ + "/deleting.json").c_str()),
            0);
  pending = store_.PendingDeletions();
  ASSERT_TRUE(pending.has_value());
  // The tombstone deleting.json is what makes the snapshot show up as pending.
  ASSERT_EQ(pending->size(), 1u);
  EXPECT_EQ((*pending)[0].name, "home");
  StorageDetails d = Details();
  EXPECT_TRUE(d.deleting);
  // During deletion no version is marked current, though the bytes of the formerly current
  // generation are still counted as current ones.
  for (const GenerationDetails& v : d.versions) EXPECT_FALSE(v.current);
  EXPECT_GT(d.current_allocated_bytes, 0u);
  StorageDetails out;
  base::Error err =
      store_.DeleteGeneration(base::Context(), "home", 1, d.revision, &out);
  EXPECT_EQ(err.Message(),
            "capacity snapshot generation or scope changed: finish "
            "whole-snapshot cleanup first");
  EXPECT_FALSE(store_.Current("home").has_value());
  // Delete accepts the revision of the half-deleted state and carries on from the tombstone.
  err = store_.Delete(base::Context(), "home", d.revision, &out);
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(Entries(dir_), kLocksOnly);
  EXPECT_TRUE(store_.PendingDeletions()->empty());
}

// A deletion dies at every durable step (the fault env turns that step and
// all later ones into failures, then a power cut undoes what was not
// synced); a retry with fresh details always finishes it.
TEST_F(ManageTest, DeletionsDieAtEveryStepAndARetryFinishes) {
  // One kind of deletion to interrupt; the generation picks between Delete and DeleteGeneration.
  struct Case {
    std::string what;
    uint64_t generation;  // 0: the whole snapshot
  };
  for (const Case& c : {Case{"whole", 0}, Case{"generation", 1}}) {
    // The crash moves one step later each round: n = 1 fails the first step, n = 2 the second, and
    // so on. The loop ends with the first round in which the deletion finishes before reaching
    // step n.
    for (int n = 1;; ++n) {
      SCOPED_TRACE(c.what + " step " + std::to_string(n));
      // Every round starts from an empty directory, so BuildN(2) gives generations 1 and 2 again.
      base::IgnoreError(clistore::RemoveTree(dir_));
      BuildN(2);
      base::FaultEnv fe(base::DefaultEnv());
      fe.InjectFault(base::FaultOp::kAny, n, base::FaultAction::kCrash);
      // Only this copy runs on the fault env. Builds, details and the retry use store_, so they
      // neither count as steps nor fail.
      Store s = store_;
      s.env = &fe;
      StorageDetails d = Details();
      StorageDetails out;
      base::Error err =
          c.generation == 0
              ? s.Delete(base::Context(), "home", d.revision, &out)
              : s.DeleteGeneration(base::Context(), "home", c.generation,
                                   d.revision, &out);
      // Read before the power cut, so it tells whether the deletion itself reached the injected
      // fault.
      bool crashed = fe.crashed();
      fe.PowerCut();
      if (!crashed) {
        ASSERT_FALSE(err) << err.Message();
        break;
      }
      ASSERT_TRUE(err);
      // Stops the test if a deletion still crashes at step 20, so the loop cannot run forever.
      ASSERT_LT(n, 20);
      // The interrupted deletion may have changed files, so the retry must start from new details.
      d = Details();
      err = c.generation == 0
                ? store_.Delete(base::Context(), "home", d.revision, &out)
                : store_.DeleteGeneration(base::Context(), "home", c.generation,
                                          d.revision, &out);
      ASSERT_FALSE(err) << err.Message();
      if (c.generation == 0) {
        EXPECT_EQ(Entries(dir_), kLocksOnly);
      } else {
        EXPECT_EQ(Entries(dir_ + "/generations"), std::set<std::string>{"2"});
        EXPECT_EQ(store_.Current("home")->generation, 2u);
      }
    }
  }
}

// The same, with the process killed (SIGKILL) at the steps between the
// removals, where no fault env step separates them.
TEST_F(ManageTest, DeletionKilledBetweenRemovalsFinishesOnRetry) {
  for (std::string step :
       {"tombstone", "removed generations", "removed last-job.json",
        "untombstoned", "marked", "moved", "removed"}) {
    SCOPED_TRACE(step);
    // The last three step names belong to DeleteGeneration, the others to Delete.
    bool whole = step != "marked" && step != "moved" && step != "removed";
    base::IgnoreError(clistore::RemoveTree(dir_));
    BuildN(2);
    StorageDetails d = Details();
    int p[2];
    ASSERT_EQ(::pipe(p), 0);
    pid_t pid = ::fork();
    if (pid == 0) {
      Store s = store_;
      // At the chosen step the child sends one byte and then sleeps, so it is still in the middle
      // of the deletion when the parent kills it.
      s.test_step = [&](std::string_view at) {
        if (at != step) return;
        char ch = 'x';
        if (::write(p[1], &ch, 1) != 1) _exit(3);
        for (;;) ::pause();
      };
      StorageDetails out;
      base::Error err =
          whole ? s.Delete(base::Context(), "home", d.revision, &out)
                : s.DeleteGeneration(base::Context(), "home", 1, d.revision,
                                     &out);
      // _exit skips destructors and exit handlers, so the child cannot remove the temporary
      // directory it shares with the parent.
      _exit(err ? 1 : 0);
    }
    char ch;
    // Blocks until the child reports that it stands at the step; killing it earlier would test
    // some other point.
    ASSERT_EQ(::read(p[0], &ch, 1), 1);
    ::kill(pid, SIGKILL);
    // Waiting for the child makes sure it is gone, with its files closed, before the parent looks
    // at the store.
    int status = 0;
    ::waitpid(pid, &status, 0);
    ::close(p[0]);
    ::close(p[1]);
    // Up to the last step of a whole deletion the tombstone is still there, so the snapshot must
    // be listed as pending.
    if (whole && step != "untombstoned") {
      EXPECT_EQ(store_.PendingDeletions()->size(), 1u);
    }
    StorageDetails out;
    base::Error err = store_.Details(base::Context(), "home", &out);
    // With the tombstone gone the deletion is complete. There is nothing to retry, and Details
    // says not-exist.
    if (step == "untombstoned") {
      EXPECT_TRUE(base::IsNotExist(err));
      EXPECT_EQ(Entries(dir_), kLocksOnly);
      continue;
    }
    ASSERT_FALSE(err) << err.Message();
    err = whole ? store_.Delete(base::Context(), "home", out.revision, &out)
                : store_.DeleteGeneration(base::Context(), "home", 1,
                                          out.revision, &out);
    ASSERT_FALSE(err) << err.Message();
    if (whole) {
      EXPECT_EQ(Entries(dir_), kLocksOnly);
    } else {
      EXPECT_EQ(Entries(dir_ + "/generations"), std::set<std::string>{"2"});
    }
  }
}

TEST_F(ManageTest, StatusReportsAnInterruptedWriter) {
  // A valid name without a snapshot is not-exist, while a malformed name is an invalid request.
  auto st = store_.Status("home");
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(base::IsNotExist(st.error()));
  EXPECT_TRUE(base::Is(store_.Status("-bad").error(), kErrInvalidRequest));

  // A first build that failed: zero manifest, the failed job.
  BuildOptions o = Options();
  o.scan = [](const base::Context&, const base::JsonValue&, const ScanSettings&,
              base::JsonValue*) { return base::NewError("boom"); };
  ASSERT_FALSE(Build(store_, base::Context(), o).has_value());
  st = store_.Status("home");
  ASSERT_TRUE(st.has_value());
  // Nothing was published, so the manifest stays at generation 0 while the job still records the
  // failure.
  EXPECT_EQ(st->snapshot.generation, 0u);
  EXPECT_EQ(st->last_job.state, "failed");
  auto text = base::MarshalJson(*st);
  ASSERT_TRUE(text.has_value());
  // rfind with position 0 matches only at the start, so this pins lastJob as the first key.
  EXPECT_EQ(text->rfind("{\"lastJob\":{", 0), 0u) << *text;

  // A build stopped dead while running.
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  pid_t pid = ::fork();
  if (pid == 0) {
    BuildOptions k = Options();
    // Parks the build at "scanned" in the same way as the killed deletions above.
    k.test_step = [&](std::string_view at) {
      if (at != "scanned") return;
      char ch = 'x';
      if (::write(p[1], &ch, 1) != 1) _exit(3);
      for (;;) ::pause();
    };
    _exit(Build(store_, base::Context(), k) ? 0 : 1);
  }
  char ch;
  ASSERT_EQ(::read(p[0], &ch, 1), 1);
  // Asked while the child is alive, so the job must count as running.
  st = store_.Status("home");
  ASSERT_TRUE(st.has_value());
  EXPECT_EQ(st->last_job.state, "running");
  ::kill(pid, SIGKILL);
  int status = 0;
  ::waitpid(pid, &status, 0);
  ::close(p[0]);
  ::close(p[1]);
  st = store_.Status("home");
  ASSERT_TRUE(st.has_value());
  // Same file, but the builder is dead: Status now reports an interruption.
  EXPECT_EQ(st->last_job.state, "interrupted");
  EXPECT_EQ(st->last_job.error, kInterruptedError);
  Job on_disk;
  ASSERT_FALSE(ReadJSON(dir_ + "/last-job.json", &on_disk));
  // The job file still says running, so the interrupted state is worked out when Status is read
  // and is not written back.
  EXPECT_EQ(on_disk.state, "running");
}

TEST_F(ManageTest, CollectionRemovesWhatIsNotCurrentNorTheDraft) {
  BuildN(3);
  WriteFile(dir_ + "/generations/.publish-x", "{}");
  ASSERT_EQ(::mkdir((dir_ + "/staging-old").c_str(), 0700), 0);
  ASSERT_EQ(::mkdir((dir_ + "/staging-keep").c_str(), 0700), 0);
  // A plain file with a staging name is not collected; only staging directories are.
  WriteFile(dir_ + "/staging-file", "x");
  Job job;
  job.state = "failed";
  // The draft named by the last job is protected, even though that job failed.
  job.draft = "staging-keep";
  ASSERT_FALSE(clistore::AtomicJSON(dir_ + "/last-job.json", job));
  auto removed = store_.GC(base::Context(), "home");
  ASSERT_TRUE(removed.has_value()) << removed.error().Message();
  // Entries of generations come first, then staging directories. Generation 3 is missing because
  // it is current.
  EXPECT_EQ(*removed,
            (std::vector<std::string>{".publish-x", "1", "2", "staging-old"}));
  EXPECT_EQ(Entries(dir_ + "/generations"), std::set<std::string>{"3"});
  EXPECT_TRUE(Exists(dir_ + "/staging-keep"));
  EXPECT_TRUE(Exists(dir_ + "/staging-file"));
  // A second run finds nothing left to remove, and that is a success with an empty list.
  removed = store_.GC(base::Context(), "home");
  ASSERT_TRUE(removed.has_value());
  EXPECT_TRUE(removed->empty());

  // A .deleting form of the current generation is corrupt.
  ASSERT_EQ(::mkdir((dir_ + "/generations/3.deleting").c_str(), 0700), 0);
  removed = store_.GC(base::Context(), "home");
  ASSERT_FALSE(removed.has_value());
  // Collection refuses this contradiction instead of treating the current generation as rubbish.
  EXPECT_TRUE(base::Is(removed.error(), kErrCorrupt));
  ASSERT_EQ(::rmdir((dir_ + "/generations/3.deleting").c_str()), 0);

  // A build running: locked.
  auto lock = store_.Acquire(base::Context(), "home", {});
  ASSERT_TRUE(lock.has_value());
  removed = store_.GC(base::Context(), "home");
  ASSERT_FALSE(removed.has_value());
  // Holding the lock from Acquire stands in for a running build.
  EXPECT_TRUE(base::Is(removed.error(), clistore::kErrIndexLocked));
  EXPECT_TRUE(lock->Close().ok());
}

TEST_F(ManageTest, RemovalNeverFollowsLinks) {
  BuildN(2);
  std::string outside = tmp_.Join("outside");
  ASSERT_EQ(::mkdir(outside.c_str(), 0755), 0);
  WriteFile(outside + "/keep", "x");
  // One link lies in a generation and one in a staging directory, so both removal paths meet a
  // link that leads out of the store.
  ASSERT_EQ(::symlink(outside.c_str(), (dir_ + "/generations/1/link").c_str()),
            0);
  ASSERT_EQ(::mkdir((dir_ + "/staging-z").c_str(), 0700), 0);
  ASSERT_EQ(::symlink(outside.c_str(), (dir_ + "/staging-z/l").c_str()), 0);
  StorageDetails out;
  // A false error means success: both deletions must go through despite the links, each with newly
  // read details.
  ASSERT_FALSE(store_.DeleteGeneration(base::Context(), "home", 1,
                                       Details().revision, &out));
  ASSERT_FALSE(
      store_.Delete(base::Context(), "home", Details().revision, &out));
  // The links themselves are removed, but the file behind them has to survive.
  EXPECT_TRUE(Exists(outside + "/keep"));
}

}  // namespace
}  // namespace zodoriduvi::spacesnapshot
