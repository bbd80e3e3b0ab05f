/*
 * Backs up small source trees through a fixture, opens the resulting revision and runs the restore
 * engine's entry points on it, then compares what reached the target with what was written to the
 * source. Most tests go through EngineTest, whose Opts() collects progress events in events_, so
 * that order and counts can be checked next to the files. Hooks on the local writer and a
 * forwarding store let tests observe or disturb a run while it is going on: delays, failing syncs,
 * cancellation, refused pin writes. Several tests run the engine more than once on the same
 * target_ and events_, and clear them where leftovers would blur the next check. One test runs
 * this same binary again under another uid, because root is not held back by directory
 * permissions.
 */
#include "reduvoduvi/restore/engine.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <set>
#include <thread>

#include "base/files.h"
#include "reduvoduvi/publish/restore_pin.h"
#include "reduvoduvi/restore/backup_fixture_for_testing.h"
#include "reduvoduvi/restore/local_writer.h"
#include "reduvoduvi/restore/pin_session.h"

namespace reduvoduvi::restore {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::BackupFixture;
using testing::Pattern;
using testing::ReadText;

// An lstat result that starts out zeroed. The link itself is described and not what it points to,
// so a symlink cannot pass for its target when types or inodes are compared.
struct Stat {
  struct stat st {};
  bool ok = false;
};
Stat L(const std::string& p) {
  Stat s;
  s.ok = ::lstat(p.c_str(), &s.st) == 0;
  return s;
}

// Joins message and path with one blank. Events about the whole run have an empty path when the
// root is restored, so their text ends in a blank, as in "Restore completed ".
std::vector<std::string> Messages(const std::vector<ProgressEvent>& ev) {
  std::vector<std::string> out;
  for (const auto& e : ev) out.push_back(e.message + " " + e.current_path);
  return out;
}

// A local store seen through the plain store interfaces only (so a pin
// session walks listings, not single-object descriptions). It records the
// objects read through it, and refuses restore-pin writes from the Nth one
// on (0: never).
class ForwardingStore final : public blobstore::IterableBlobStore,
                              public blobstore::RangeReader {
 public:
  // The base store is borrowed and has to outlive this object.
  explicit ForwardingStore(blobstore::LocalStore* base) : base_(base) {}
  base::Result<bool> Exists(const base::Context& ctx,
                            const blobstore::ObjectRef& ref) override {
    return base_->Exists(ctx, ref);
  }
  base::Result<std::unique_ptr<blobstore::ReadCloser>> Get(
      const base::Context& ctx, const blobstore::ObjectRef& ref) override {
    // Recorded before forwarding, so a read that then fails still counts as an object the caller
    // needed.
    Record(ref);
    return base_->Get(ctx, ref);
  }
  base::Error Put(const base::Context& ctx, const blobstore::ObjectRef& ref,
                  blobstore::Reader& data) override {
    if (ref.kind == blobstore::kKindRestorePin) {
      // Numbers start at 1, so a fail_at of 0 matches no write. The comparison is for equality:
      // with fail_at 2 the second pin write is refused and the third goes through to the base
      // store.
      int n = ++pin_puts;
      if (n == fail_at) return base::NewError("pin store refused");
    }
    return base_->Put(ctx, ref, data);
  }
  base::Result<std::vector<blobstore::ObjectRef>> List(
      const base::Context& ctx, std::string_view kind) override {
    return base_->List(ctx, kind);
  }
  base::Result<std::unique_ptr<blobstore::ReadCloser>> GetRange(
      const base::Context& ctx, const blobstore::ObjectRef& ref,
      uint64_t offset, uint64_t length) override {
    // Offset and length are dropped: many ranged reads of one object leave a single entry in the
    // set.
    Record(ref);
    return base_->GetRange(ctx, ref, offset, length);
  }
  // Hands over the recorded reads and leaves the set empty in one step under the lock, so a caller
  // can discard what earlier phases read and then look at the next phase alone.
  std::set<std::pair<std::string, format::ObjectID>> TakeReads() {
    std::lock_guard lock(mu_);
    return std::exchange(reads_, {});
  }
  // Atomic because a progress callback polls it while the pin's renewal writes from another
  // thread.
  std::atomic<int> pin_puts{0};
  // Not synchronized, so it has to be set before a run starts using the store.
  int fail_at = 0;

 private:
  void Record(const blobstore::ObjectRef& ref) {
    std::lock_guard lock(mu_);
    reads_.insert({ref.kind, ref.id});
  }
  blobstore::LocalStore* base_;
  std::mutex mu_;
  std::set<std::pair<std::string, format::ObjectID>> reads_;
};

class EngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    target_ = fx_.tmp + "/target";
    fs::create_directories(target_);
  }
  // Gives a fresh writer on every call, so hooks set on one writer do not reach a later run, while
  // the target directory is shared between them.
  std::shared_ptr<FileWriter> Writer() {
    return std::make_shared<LocalFSWriter>(target_);
  }
  // Uses EXPECT and a null return because gtest's ASSERT macros need a function returning void.
  // Callers therefore have to check the pointer before they use it.
  std::unique_ptr<repository::RevisionView> BackupAndOpen() {
    auto r = fx_.Backup();
    EXPECT_TRUE(r.has_value()) << r.error().Message();
    if (!r) return nullptr;
    // Kept as a member so that a test can pass the id on to a child process, which cannot be
    // handed the open view.
    revision_ = r->revision.record.revision_id;
    auto v = fx_.Open(revision_);
    EXPECT_TRUE(v.has_value()) << v.error().Message();
    return v ? std::move(*v) : nullptr;
  }
  Options Opts() {
    Options o;
    // Appends without a lock, which relies on progress events arriving one at a time even when
    // several files are written in parallel. The callback captures the fixture, so the options
    // must not outlive the test.
    o.progress = [this](const base::Context&, const ProgressEvent& e) {
      events_.push_back(e);
    };
    return o;
  }
  std::string T(const std::string& rel) { return target_ + "/" + rel; }

  base::Context ctx_;
  BackupFixture fx_;
  std::string target_, revision_;
  std::vector<ProgressEvent> events_;
};

TEST_F(EngineTest, WholeRevisionRoundTrip) {
  const bool root = ::geteuid() == 0;
  fx_.Write("a/small.txt", "hello", 0640);
  fx_.Write("a/empty", "", 0600);
  fx_.Write("a/b/big.bin", Pattern(70000, 1), 0755);
  fx_.Write("twin", Pattern(5000, 2));
  // Both names share one inode in the source. The restore has to link them again instead of
  // writing two copies, which the inode comparison below shows.
  ASSERT_EQ(::link((fx_.src + "/twin").c_str(), (fx_.src + "/a/twin2").c_str()),
            0);
  fs::create_symlink("../twin", fx_.src + "/a/link");
  fs::create_directories(fx_.src + "/emptydir");
  ASSERT_EQ(::mkfifo((fx_.src + "/a/fifo").c_str(), 0620), 0);
  // mkfifo applies the umask, for example 0620 under umask 022 becomes 0600, so the mode is set
  // again explicitly before the backup records it.
  ASSERT_EQ(::chmod((fx_.src + "/a/fifo").c_str(), 0620), 0);
  // File systems may refuse user attributes. The result is remembered, and the attribute is looked
  // for in the target only if the source could hold it.
  bool xattr = ::lsetxattr((fx_.src + "/a/small.txt").c_str(), "user.note",
                           "hi", 2, 0) == 0;
  // Creating a device node needs root, so for other users the tree has one entry less and the
  // expected file count drops from 8 to 7.
  if (root) {
    ASSERT_EQ(::mknod((fx_.src + "/wh").c_str(), S_IFCHR | 0000, makedev(0, 0)),
              0);
  }
  auto view = BackupAndOpen();
  ASSERT_TRUE(view);
  Options o = Opts();
  o.chunk_size = 4096;  // many ranged reads per file
  Outcome out = ExportRevision(ctx_, fx_.store.get(), *view, Writer(), o);
  ASSERT_FALSE(out.error) << out.error.Message();
  EXPECT_EQ(out.result.Status(), "completed");
  EXPECT_EQ(ReadText(T("a/small.txt")), "hello");
  EXPECT_EQ(ReadText(T("a/empty")), "");
  EXPECT_EQ(ReadText(T("a/b/big.bin")), Pattern(70000, 1));
  EXPECT_EQ(L(T("a/small.txt")).st.st_mode & 07777, 0640u);
  EXPECT_EQ(L(T("a/b/big.bin")).st.st_mode & 07777, 0755u);
  EXPECT_EQ(L(T("twin")).st.st_ino, L(T("a/twin2")).st.st_ino);
  EXPECT_EQ(fs::read_symlink(T("a/link")), "../twin");
  EXPECT_TRUE(S_ISFIFO(L(T("a/fifo")).st.st_mode));
  EXPECT_EQ(L(T("a/fifo")).st.st_mode & 07777, 0620u);
  EXPECT_TRUE(fs::is_directory(T("emptydir")));
  if (xattr) {
    char buf[4] = {};
    // getxattr returns the length of the value, which is 2 for "hi".
    EXPECT_EQ(::getxattr(T("a/small.txt").c_str(), "user.note", buf, 4), 2);
  }
  if (root) {
    Stat wh = L(T("wh"));
    EXPECT_TRUE(S_ISCHR(wh.st.st_mode));
    EXPECT_EQ(wh.st.st_rdev, makedev(0, 0));
  }
  // Content counted once for the hard-link pair.
  uint64_t bytes = 5 + 70000 + 5000;
  EXPECT_EQ(out.result.restored_bytes, bytes);
  uint64_t files = 7 + (root ? 1 : 0);  // 5 files, link, fifo, device
  EXPECT_EQ(out.result.restored_files, files);
  auto msgs = Messages(events_);
  ASSERT_FALSE(msgs.empty());
  // The trailing blank comes from Messages(): an export names no path in its first and last event.
  EXPECT_EQ(msgs.front(), "Preparing export ");
  EXPECT_EQ(msgs.back(), "Export completed ");
  int links = 0;
  for (const auto& m : msgs) links += m.starts_with("Restored hardlink");
  // Of the two hard-linked names one is written as a file and the other reported as a link. Which
  // one comes first is left open here.
  EXPECT_EQ(links, 1);
  // A store was passed, but without enable_restore_pin it is not used to make a pin, so the id
  // stays empty.
  EXPECT_TRUE(out.result.restore_pin_id.empty());
}

// Under the "safe" policy the local writer syncs whole batches: no entry is
// counted or reported as restored before the sync that covers it, and a
// failed sync fails the run with nothing reported.
TEST_F(EngineTest, EntriesAreReportedOnlyAfterTheirSync) {
  for (int i = 0; i < 5; ++i) {
    fx_.Write("d/f" + std::to_string(i), Pattern(1000 + i, i));
  }
  fx_.Write("top", "t");
  fs::create_symlink("top", fx_.src + "/d/l");
  auto view = BackupAndOpen();
  ASSERT_TRUE(view);
  // Counts events that begin with "Restored ", blank included, so that the preparing and completed
  // events of the run are left out.
  auto restored = [this] {
    int n = 0;
    for (const auto& e : events_) n += e.message.starts_with("Restored ");
    return n;
  };
  // restored_at_sync starts at -1, so that a sync that never ran cannot be taken for one that ran
  // with zero entries reported.
  int per_entry_syncs = 0, fs_syncs = 0, restored_at_sync = -1;
  auto w = std::make_shared<LocalFSWriter>(target_);
  auto count = [&](int) {
    ++per_entry_syncs;
    return base::Error();
  };
  // Takes the number of reported entries before it syncs. Anything above 0 would mean that an
  // entry was announced before its data was known to be on disk.
  w->SetSyncHooksForTesting(count, count, [&](int fd) {
    ++fs_syncs;
    restored_at_sync = restored();
    return ::syncfs(fd) == 0 ? base::Error() : base::NewError("syncfs");
  });
  Outcome out = RestoreDir(ctx_, fx_.store.get(), *view, w, "", Opts());
  ASSERT_FALSE(out.error) << out.error.Message();
  EXPECT_EQ(per_entry_syncs, 0);
  EXPECT_EQ(fs_syncs, 1);
  EXPECT_EQ(restored_at_sync, 0);
  EXPECT_EQ(restored(), 7);
  EXPECT_EQ(out.result.restored_files, 7u);
  // The files d/f0 to d/f4 hold 1000 to 1004 bytes, which is 5000 + (0+1+2+3+4) = 5010, and "top"
  // adds 1. The symlink counts as a file but adds no bytes.
  EXPECT_EQ(out.result.restored_bytes, 5u * 1000 + 10 + 1);
  EXPECT_EQ(Messages(events_).back(), "Restore completed ");

  // The sync fails: the files are on disk, but none is reported restored.
  fs::remove_all(target_);
  // Events of the earlier run would otherwise be counted in restored() below.
  events_.clear();
  base::Error boom = base::NewError("sync boom");
  w->SetSyncHooksForTesting(count, count, [&](int) { return boom; });
  out = RestoreDir(ctx_, fx_.store.get(), *view, w, "", Opts());
  EXPECT_TRUE(base::Is(out.error, boom));
  EXPECT_EQ(out.result.restored_files, 0u);
  EXPECT_EQ(out.result.restored_bytes, 0u);
  EXPECT_EQ(restored(), 0);
  // The preparing event is also the last one: a run that ends with an error sends no completed
  // event.
  EXPECT_EQ(Messages(events_).back(), "Preparing restore ");
  EXPECT_EQ(ReadText(T("d/f0")), Pattern(1000, 0));

  // "fast": no batch, no sync, each entry reported as it is written.
  fs::remove_all(target_);
  events_.clear();
  fs_syncs = 0;
  Options o = Opts();
  // The hook that fails with "sync boom" is still installed on this writer. As the previous run
  // showed that its error ends a run, finishing without error means that no such sync was made.
  o.sync_policy = "fast";
  o.progress = [&](const base::Context&, const ProgressEvent& e) {
    events_.push_back(e);
    // Reads the file from inside the callback, which shows that its content is in place under the
    // final name by the time the entry is reported.
    if (e.current_path == "d/f0") {
      EXPECT_EQ(ReadText(T("d/f0")), Pattern(1000, 0));
    }
  };
  out = RestoreDir(ctx_, fx_.store.get(), *view, w, "", o);
  ASSERT_FALSE(out.error) << out.error.Message();
  EXPECT_EQ(fs_syncs, 0);
  EXPECT_EQ(restored(), 7);
}

// Several files are written at once (four writer threads here); the
// content, the hard links, the counts, the warnings and the events, in
// their order, are those of a walk that writes one file at a time, whether
// files are many and small, larger than a window, hard-linked or nested.
TEST_F(EngineTest, ParallelWritesKeepContentAndOrder) {
  const bool root = ::geteuid() == 0;
  std::vector<std::string> files;
  for (int i = 0; i < 30; ++i) {
    std::string p = "d" + std::to_string(i % 3) + "/f" + std::to_string(i);
    // Sizes run from 10000 to 12813 bytes and each file has its own pattern seed, so content that
    // ended up in the wrong file would show as a mismatch.
    fx_.Write(p, Pattern(10000 + 97 * i, i));
    files.push_back(p);
  }
  fx_.Write("d1/big", Pattern(600000, 99));
  fx_.Write("d1/sub/inner", Pattern(9000, 7));
  fx_.Write("d2/suid", "s", 04755);
  ASSERT_EQ(::chmod((fx_.src + "/d2/suid").c_str(), 04755), 0);
  ASSERT_EQ(::mkfifo((fx_.src + "/d0/pipe").c_str(), 0600), 0);
  fs::create_symlink("f1", fx_.src + "/d1/link");
  ASSERT_EQ(
      ::link((fx_.src + "/d1/big").c_str(), (fx_.src + "/d2/twin").c_str()), 0);
  auto view = BackupAndOpen();
  ASSERT_TRUE(view);
  struct Run {
    unsigned parallel;
    std::string policy;
  };
  std::vector<std::string> first_events;
  Result first;
  // The first run, with four threads, sets the reference. The single-threaded run and the "fast"
  // run have to give the same events in the same order, so neither thread timing nor sync batching
  // may leak into the report.
  for (const Run& r : {Run{4, ""}, Run{1, ""}, Run{4, "fast"}}) {
    SCOPED_TRACE(std::to_string(r.parallel) + " " + r.policy);
    fs::remove_all(target_);
    events_.clear();
    Options o = Opts();
    o.chunk_size = 4096;
    o.parallel_files = r.parallel;
    o.sync_policy = r.policy;
    Outcome out = RestoreDir(ctx_, fx_.store.get(), *view, Writer(), "", o);
    ASSERT_FALSE(out.error) << out.error.Message();
    for (int i = 0; i < 30; ++i) {
      EXPECT_EQ(ReadText(T(files[i])), Pattern(10000 + 97 * i, i)) << files[i];
    }
    EXPECT_EQ(ReadText(T("d1/big")), Pattern(600000, 99));
    EXPECT_EQ(ReadText(T("d1/sub/inner")), Pattern(9000, 7));
    EXPECT_EQ(L(T("d1/big")).st.st_ino, L(T("d2/twin")).st.st_ino);
    EXPECT_TRUE(S_ISFIFO(L(T("d0/pipe")).st.st_mode));
    // Empty only in the first round, because a run sends at least its preparing event. The
    // reference run is checked against fixed numbers and the later ones against it.
    if (first_events.empty()) {
      first_events = Messages(events_);
      first = out.result;
      // 30 numbered files, "big", "inner" and "suid" make 33; the FIFO, the symlink and the hard
      // link "twin" bring it to 36.
      EXPECT_EQ(out.result.restored_files, 36u);
      // As root without ownership restore, "suid" loses its set-ID bit with a warning. For another
      // user no warning is expected.
      EXPECT_EQ(out.result.warnings.size(), root ? 1u : 0u);
      continue;
    }
    EXPECT_EQ(Messages(events_), first_events);
    EXPECT_EQ(out.result.restored_files, first.restored_files);
    EXPECT_EQ(out.result.restored_bytes, first.restored_bytes);
    EXPECT_EQ(out.result.Status(), first.Status());
    // An ASSERT, since the loop below indexes both lists by the length of the first.
    ASSERT_EQ(out.result.warnings.size(), first.warnings.size());
    for (size_t i = 0; i < first.warnings.size(); ++i) {
      EXPECT_EQ(out.result.warnings[i].path, first.warnings[i].path);
    }
  }
}

// Later members of a hard-link group link to the first one while another
// thread is still writing it: each waits until the first is in place.
TEST_F(EngineTest, LinksWaitForTheirTargetOnAnotherThread) {
  fx_.Write("a/big", Pattern(300000, 3));
  fx_.Write("a/small", "s");
  fs::create_directories(fx_.src + "/b");
  ASSERT_EQ(::link((fx_.src + "/a/big").c_str(), (fx_.src + "/b/t1").c_str()),
            0);
  ASSERT_EQ(::link((fx_.src + "/a/big").c_str(), (fx_.src + "/b/t2").c_str()),
            0);
  auto view = BackupAndOpen();
  ASSERT_TRUE(view);
  auto w = std::make_shared<LocalFSWriter>(target_);
  std::mutex mu;
  std::vector<std::string> seen;  // what each link found at its target
  w->SetBeforeEffectHookForTesting([&](std::string_view rel) {
    // Holds back the group's first member long enough for other threads to reach b/t1 and b/t2
    // while it is unfinished.
    if (rel == "a/big") std::this_thread::sleep_for(100ms);
    // The hook may run more than once for a path. Checking that the link does not exist yet keeps
    // the observation to the moment before it is made.
    if (rel.starts_with("b/t") && !fs::exists(T(std::string(rel)))) {
      // The hook runs on the writer threads, so two links can get here at once.
      std::lock_guard<std::mutex> l(mu);
      seen.push_back(ReadText(T("a/big")) == Pattern(300000, 3) ? "whole"
                                                                : "missing");
    }
  });
  Options o = Opts();
  o.chunk_size = 4096;
  o.parallel_files = 4;
  // No store is needed, because it would only serve the pin session and this run has no pin.
  Outcome out = RestoreDir(ctx_, nullptr, *view, w, "", o);
  ASSERT_FALSE(out.error) << out.error.Message();
  EXPECT_EQ(seen, (std::vector<std::string>{"whole", "whole"}));
  EXPECT_EQ(L(T("b/t1")).st.st_ino, L(T("a/big")).st.st_ino);
  EXPECT_EQ(L(T("b/t2")).st.st_ino, L(T("a/big")).st.st_ino);
  EXPECT_EQ(out.result.restored_bytes, 300000u + 1);
  // a/small can be finished while a/big still sleeps, yet the events keep the order of the walk.
  EXPECT_EQ(Messages(events_),
            (std::vector<std::string>{
                "Preparing restore ", "Restored file a/big",
                "Restored file a/small", "Restored hardlink b/t1",
                "Restored hardlink b/t2", "Restore completed "}));
}

// One file fails part way through its content among many written at once
// (the file system refuses to grow a file past 1 MiB): the run reports
// that write's error, as a walk of one file at a time does, the other
// writers stop, and nothing partial is left: no temporary file, no file
// of the wrong length under its final name, and the pin is released.
TEST_F(EngineTest, FailingFileAmongManyLeavesNothingPartial) {
  for (int i = 0; i < 40; ++i) {
    fx_.Write("d" + std::to_string(i % 4) + "/f" + std::to_string(i),
              Pattern(20000 + i, i));
  }
  // 3 MiB, three times the limit set below, so the write fails after part of the content has gone
  // out. The backup has to be made before the limit is lowered, as it writes to the same file
  // system from this process.
  fx_.Write("d2/bad", Pattern(3 << 20, 77));
  auto view = BackupAndOpen();
  ASSERT_TRUE(view);
  struct rlimit old_limit;
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old_limit), 0);
  auto old_signal = ::signal(SIGXFSZ, SIG_IGN);  // EFBIG instead
  // Only the soft limit is lowered. The hard limit stays, so the old value can be put back without
  // privileges.
  struct rlimit limit = old_limit;
  limit.rlim_cur = 1 << 20;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limit), 0);
  // The limit and the signal setting belong to the whole process. Restoring them on scope exit
  // also covers an ASSERT that returns early, which would otherwise leave later tests with the 1
  // MiB limit.
  base::ScopeExit restore_limit([&] {
    ::setrlimit(RLIMIT_FSIZE, &old_limit);
    ::signal(SIGXFSZ, old_signal);
  });
  for (unsigned parallel : {1u, 4u}) {
    SCOPED_TRACE(parallel);
    fs::remove_all(target_);
    Options o = Opts();
    o.chunk_size = 4096;
    o.parallel_files = parallel;
    o.enable_restore_pin = true;
    o.object_id_key = fx_.key;
    Outcome out = RestoreDir(ctx_, fx_.store.get(), *view, Writer(), "", o);
    ASSERT_TRUE(out.error);
    // The other writers are stopped when one fails. Their cancellation must not replace the write
    // error that caused it.
    EXPECT_FALSE(base::Is(out.error, base::kErrCanceled))
        << out.error.Message();
    // The path in the error is a temporary name in the destination's own directory: content goes
    // there first and gets its final name afterwards, so a failed write never shows up as d2/bad.
    EXPECT_TRUE(
        out.error.Message().starts_with("write " + T("d2/.restore-tmp-")))
        << out.error.Message();
    EXPECT_TRUE(out.error.Message().ends_with(": file too large"))
        << out.error.Message();
    EXPECT_FALSE(fs::exists(T("d2/bad")));
    for (auto& e : fs::recursive_directory_iterator(target_)) {
      std::string name = e.path().filename();
      EXPECT_FALSE(name.starts_with(".restore-tmp-")) << e.path();
      // Files that were finished before the failure may stay, but have to be whole. "bad" has no
      // number in its name and its absence was checked above.
      if (!e.is_regular_file() || name == "bad") continue;
      // The number in the name is also the pattern seed: "f17" must hold 20017 bytes of pattern
      // 17.
      int i = std::stoi(name.substr(1));
      EXPECT_EQ(ReadText(e.path()), Pattern(20000 + i, i)) << e.path();
    }
    auto pins = publish::ListRestorePins(ctx_, *fx_.store);
    ASSERT_TRUE(pins.has_value());
    // Goes over the whole list, since the second round also finds the pin of the first: both runs
    // use one store, and released pins stay listed.
    for (const auto& p : *pins) EXPECT_EQ(p.state, "released");
  }
}

// A directory's recorded mode is applied only once every file below it is
// written: each file write finds its directories still open to the owner.
TEST_F(EngineTest, DirectoryModesWaitForEveryFileInside) {
  for (int i = 0; i < 12; ++i) {
    fx_.Write("ro/f" + std::to_string(i), Pattern(30000, i));
    fx_.Write("ro/sub/g" + std::to_string(i), Pattern(30000, 50 + i));
  }
  ASSERT_EQ(::chmod((fx_.src + "/ro/sub").c_str(), 0500), 0);
  ASSERT_EQ(::chmod((fx_.src + "/ro").c_str(), 0555), 0);
  auto view = BackupAndOpen();
  ASSERT_TRUE(view);
  auto w = std::make_shared<LocalFSWriter>(target_);
  // Atomic because the hook is called from several writer threads.
  std::atomic<int> writes{0}, closed{0};
  w->SetBeforeEffectHookForTesting([&](std::string_view rel) {
    // Looks at entries inside "ro" and leaves out ro/sub itself, since setting that directory's
    // own mode is not a write into it.
    if (!rel.starts_with("ro/") || rel == "ro/sub") return;
    ++writes;
    // Gives a directory mode applied too early by another thread time to become visible before the
    // check.
    std::this_thread::sleep_for(2ms);
    // The owner needs read, write and search permission on the directory while entries are made in
    // it. A file below ro/sub depends on both levels, so both are checked. Looking at the mode
    // bits makes the test work for root too, whose writes would succeed in a closed directory.
    if ((L(T("ro")).st.st_mode & 0700) != 0700 ||
        (rel.starts_with("ro/sub/") &&
         (L(T("ro/sub")).st.st_mode & 0700) != 0700)) {
      ++closed;
    }
  });
  Options o = Opts();
  o.chunk_size = 4096;
  o.parallel_files = 4;
  Outcome out = RestoreDir(ctx_, nullptr, *view, w, "", o);
  ASSERT_FALSE(out.error) << out.error.Message();
  EXPECT_GE(writes.load(), 24);  // each file's write, then its mode
  EXPECT_EQ(closed.load(), 0);
  EXPECT_EQ(L(T("ro")).st.st_mode & 07777, 0555u);
  EXPECT_EQ(L(T("ro/sub")).st.st_mode & 07777, 0500u);
  EXPECT_EQ(ReadText(T("ro/sub/g11")), Pattern(30000, 61));
}

// Cancelling the caller's scope while files are being written stops every
// writer thread: the run ends with the cancellation, its pin is released,
// and no temporary or partial file is left.
TEST_F(EngineTest, CancelStopsEveryWriter) {
  for (int i = 0; i < 40; ++i) {
    fx_.Write("d/f" + std::to_string(i), Pattern(40000, i));
  }
  auto view = BackupAndOpen();
  ASSERT_TRUE(view);
  // A scope below the fixture's context: cancelling it ends the run, while ctx_ stays usable for
  // listing the pins afterwards.
  base::CancelScope scope(ctx_);
  auto w = std::make_shared<LocalFSWriter>(target_);
  std::atomic<int> started{0};
  w->SetBeforeEffectHookForTesting([&](std::string_view) {
    // The counter is atomic and compared for equality, so just one thread cancels, at the sixth
    // call, when writers are already busy.
    if (++started == 6) scope.Cancel();
    std::this_thread::sleep_for(1ms);
  });
  Options o = Opts();
  o.chunk_size = 4096;
  o.parallel_files = 4;
  o.enable_restore_pin = true;
  o.object_id_key = fx_.key;
  Outcome out = RestoreDir(scope.ctx(), fx_.store.get(), *view, w, "", o);
  EXPECT_TRUE(base::Is(out.error, base::kErrCanceled)) << out.error.Message();
  // There are 40 files and the hook runs at least once for each one written, so fewer than 40
  // calls mean that the run stopped before the end.
  EXPECT_LT(started.load(), 40);
  for (auto& e : fs::recursive_directory_iterator(target_)) {
    std::string name = e.path().filename();
    EXPECT_FALSE(name.starts_with(".restore-tmp-")) << e.path();
    // Whatever did get its final name has to be complete. The seed is again read from the name.
    if (!e.is_regular_file()) continue;
    int i = std::stoi(name.substr(1));
    EXPECT_EQ(ReadText(e.path()), Pattern(40000, i)) << e.path();
  }
  auto pins = publish::ListRestorePins(ctx_, *fx_.store);
  ASSERT_TRUE(pins.has_value());
  ASSERT_EQ(pins->size(), 1u);
  EXPECT_EQ((*pins)[0].state, "released");
}

// A read that fails ends the run with that read's error, and nothing
// hangs, whichever files are being written at the time.
TEST_F(EngineTest, DamagedContentEndsTheRun) {
  for (int i = 0; i < 8; ++i) {
    fx_.Write("d/f" + std::to_string(i), Pattern(20000, i));
  }
  auto view = BackupAndOpen();
  ASSERT_TRUE(view);
  // Damage every data object: whichever file comes first fails.
  for (auto& e :
       fs::recursive_directory_iterator(fx_.tmp + "/repo/objects/data")) {
    // The view was opened before this, and the metadata objects are left alone, so it is reading
    // the content that fails and not finding the entries.
    if (e.is_regular_file()) fs::resize_file(e.path(), 40);
  }
  Options o = Opts();
  o.chunk_size = 4096;
  Outcome out = RestoreDir(ctx_, fx_.store.get(), *view, Writer(), "", o);
  ASSERT_TRUE(out.error);
  EXPECT_EQ(out.result.restored_files, 0u);
  EXPECT_FALSE(fs::exists(T("d/f0")));
}

TEST_F(EngineTest, FileAndSubtreeAndWrongKinds) {
  fx_.Write("d/x/f", "one");
  fx_.Write("d/g", "two");
  fx_.Write("other", "three");
  auto view = BackupAndOpen();
  ASSERT_TRUE(view);
  // The missing parents d and d/x are made on the way, although just the one file was asked for.
  Outcome f = RestoreFile(ctx_, nullptr, *view, Writer(), "d/x/f", Opts());
  ASSERT_FALSE(f.error) << f.error.Message();
  EXPECT_EQ(ReadText(T("d/x/f")), "one");
  EXPECT_EQ(Messages(events_),
            (std::vector<std::string>{"Preparing restore d/x/f",
                                      "Restored file d/x/f",
                                      "Restore completed d/x/f"}));
  // Entries keep their path from the revision's root: restoring "d" puts "g" at d/g in the target
  // and not at its top.
  Outcome d = RestoreDir(ctx_, nullptr, *view, Writer(), "d", Options{});
  ASSERT_FALSE(d.error);
  EXPECT_EQ(ReadText(T("d/g")), "two");
  EXPECT_FALSE(fs::exists(T("other")));
  struct Case {
    bool dir;
    const char* path;
    const char* text;
  };
  const Case cases[] = {
      {true, "other",
       "reduvoduvi restore: target conflict: other is not a "
       "directory"},
      {false, "d", "reduvoduvi restore: target conflict: d is not a file"},
  };
  for (const auto& c : cases) {
    // An entry that exists but has the wrong kind is a target conflict. A path that is not in the
    // revision, tested below, gives the metadata's not-found error instead.
    Outcome o = c.dir ? RestoreDir(ctx_, nullptr, *view, Writer(), c.path, {})
                      : RestoreFile(ctx_, nullptr, *view, Writer(), c.path, {});
    EXPECT_TRUE(base::Is(o.error, kErrTargetConflict));
    EXPECT_EQ(o.error.Message(), c.text);
  }
  Outcome missing = RestoreFile(ctx_, nullptr, *view, Writer(), "nope", {});
  EXPECT_TRUE(base::Is(missing.error, metadata::kErrMetadataNotFound));
}

TEST_F(EngineTest, SkipUnchanged) {
  fx_.Write("f", "same");
  fx_.Write("g", "other", 0600);
  auto view = BackupAndOpen();
  ASSERT_TRUE(view);
  Outcome first = ExportRevision(ctx_, nullptr, *view, Writer(), {});
  ASSERT_FALSE(first.error);
  Options o;
  o.skip_existing_unchanged = true;
  ::chmod(T("g").c_str(), 0644);  // only the permission bits differ
  Outcome again = ExportRevision(ctx_, nullptr, *view, Writer(), o);
  ASSERT_FALSE(again.error);
  // "f" matches and is left alone. The content of "g" matches too, but its mode is 0644 instead of
  // the recorded 0600, which is enough to restore it again.
  EXPECT_EQ(again.result.unchanged_files, 1u);
  EXPECT_EQ(again.result.restored_files, 1u);
  // Leaving an unchanged file in place is not a warning, so the status is still "completed".
  EXPECT_EQ(again.result.Status(), "completed");
  EXPECT_EQ(L(T("g")).st.st_mode & 07777, 0600u);
  o.restore_ownership = true;  // ownership in effect: never unchanged
  Outcome owned = ExportRevision(ctx_, nullptr, *view, Writer(), o);
  EXPECT_EQ(owned.result.unchanged_files, 0u);
}

TEST_F(EngineTest, SetIDBitsNeedOwnershipAsRoot) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  fx_.Write("suid", "x", 04755);
  ASSERT_EQ(::chmod((fx_.src + "/suid").c_str(), 04755), 0);
  auto view = BackupAndOpen();
  ASSERT_TRUE(view);
  Outcome out = ExportRevision(ctx_, nullptr, *view, Writer(), {});
  ASSERT_FALSE(out.error);
  // Without ownership restore the new file belongs to root. Keeping the set-ID bit would turn it
  // into a program that runs as root whoever owned it in the source, so the bit is dropped and
  // 04755 becomes 0755.
  EXPECT_EQ(L(T("suid")).st.st_mode & 07777, 0755u);
  EXPECT_EQ(out.result.Status(), "completed_with_warnings");
  ASSERT_EQ(out.result.warnings.size(), 1u);
  // "degraded" means that the entry was restored with something left out, unlike "skipped", where
  // it is not created.
  EXPECT_EQ(out.result.warnings[0].action, "degraded");
  Options o;
  o.restore_ownership = true;
  Outcome owned = ExportRevision(ctx_, nullptr, *view, Writer(), o);
  ASSERT_FALSE(owned.error);
  EXPECT_EQ(L(T("suid")).st.st_mode & 07777, 04755u);
  EXPECT_EQ(owned.result.Status(), "completed");
}

TEST_F(EngineTest, FeaturesOffSkipAndDegrade) {
  fx_.Write("f", "x");
  bool xattr = ::lsetxattr((fx_.src + "/f").c_str(), "user.k", "v", 1, 0) == 0;
  ASSERT_EQ(::mkfifo((fx_.src + "/p").c_str(), 0644), 0);
  auto view = BackupAndOpen();
  ASSERT_TRUE(view);
  Options o;
  // An explicitly empty list turns these features off. That differs from leaving the option unset,
  // where the other tests get their FIFOs and attributes back.
  o.enabled_features = std::vector<std::string>{};
  Outcome out = ExportRevision(ctx_, nullptr, *view, Writer(), o);
  ASSERT_FALSE(out.error);
  // Only the FIFO counts as skipped. "f" is restored with its content and merely loses the
  // attribute.
  EXPECT_EQ(out.result.skipped_files, 1u);
  EXPECT_FALSE(fs::exists(T("p")));
  bool saw_fifo = false, saw_xattr = false;
  for (const auto& w : out.result.warnings) {
    if (w.path == "p") {
      saw_fifo = true;
      EXPECT_EQ(w.feature, "special.fifo");
      EXPECT_EQ(w.action, "skipped");
      EXPECT_TRUE(base::Is(w.err, kErrTargetConflict));
    }
    if (w.path == "f") {
      saw_xattr = true;
      EXPECT_EQ(w.feature, "xattr");
      EXPECT_EQ(w.action, "degraded");
    }
  }
  EXPECT_TRUE(saw_fifo);
  // The warning is expected exactly when the source file system accepted the attribute.
  EXPECT_EQ(saw_xattr, xattr);
}

// A writer with no optional interface: buffered content, links skipped.
class BareWriter final : public FileWriter {
 public:
  base::Error MkdirAll(const base::Context&, std::string_view path,
                       uint32_t) override {
    dirs.emplace_back(path);
    return {};
  }
  base::Error WriteFile(const base::Context&, std::string_view path,
                        std::span<const uint8_t> data, uint32_t) override {
    // Receives the whole content in one call and replaces an earlier entry of the same path, so a
    // file sent in pieces would end up as its last piece.
    files[std::string(path)] = std::string(data.begin(), data.end());
    return {};
  }
  std::vector<std::string> dirs;
  std::map<std::string, std::string> files;
};

TEST_F(EngineTest, BareWriterBuffersAndSkipsWhatItCannotDo) {
  fx_.Write("d/f", Pattern(3000, 4));
  fs::create_symlink("f", fx_.src + "/d/l");
  auto view = BackupAndOpen();
  ASSERT_TRUE(view);
  auto w = std::make_shared<BareWriter>();
  Options o;
  // 3000 bytes at 1000 per chunk take several reads, which have to be joined before the single
  // WriteFile call.
  o.chunk_size = 1000;
  Outcome out = ExportRevision(ctx_, nullptr, *view, w, o);
  ASSERT_FALSE(out.error);
  // Only "d" is created. The revision's root is not passed to the writer as a directory.
  EXPECT_EQ(w->dirs, std::vector<std::string>{"d"});
  EXPECT_EQ(w->files["d/f"], Pattern(3000, 4));
  EXPECT_EQ(out.result.skipped_files, 1u);
  EXPECT_EQ(out.result.Status(), "completed_with_warnings");
}

TEST_F(EngineTest, PinnedRunStoresAndReleasesItsPin) {
  fx_.Write("f", Pattern(10000, 5));
  auto view = BackupAndOpen();
  ASSERT_TRUE(view);
  Options o = Opts();
  o.enable_restore_pin = true;
  o.object_id_key = fx_.key;
  o.writer_client_id = "restorer";
  o.purpose = "restore";
  auto refs = RestorePinObjectRefs(ctx_, fx_.store.get(), *view, fx_.key, {});
  ASSERT_TRUE(refs.has_value()) << refs.error().Message();
  // The revision record, the manifest and the metadata index come first in this order, followed by
  // at least one more object.
  ASSERT_GE(refs->size(), 4u);
  EXPECT_EQ((*refs)[0], view->RecordRef());
  EXPECT_EQ((*refs)[1], view->ManifestRef());
  EXPECT_EQ((*refs)[2].kind, "metablock-index");
  Outcome out = RestoreDir(ctx_, fx_.store.get(), *view, Writer(), "", o);
  ASSERT_FALSE(out.error) << out.error.Message();
  EXPECT_TRUE(out.result.restore_pin_id.starts_with("rpin-"));
  auto pins = publish::ListRestorePins(ctx_, *fx_.store);
  ASSERT_TRUE(pins.has_value());
  ASSERT_EQ(pins->size(), 1u);
  EXPECT_EQ((*pins)[0].pin_id, out.result.restore_pin_id);
  EXPECT_EQ((*pins)[0].state, "released");
  EXPECT_EQ((*pins)[0].writer_client_id, "restorer");
  // The stored pin holds the same references in the same order as a separate collection over this
  // view.
  EXPECT_EQ(*(*pins)[0].object_refs, *refs);
  // A wrong key fails the start on the first object read.
  Options bad = o;
  bad.object_id_key = testing::Bytes("wrong-key");
  Outcome b = RestoreDir(ctx_, fx_.store.get(), *view, Writer(), "", bad);
  EXPECT_TRUE(base::Is(b.error, kErrRestorePin));
  EXPECT_NE(b.error.Message().find("object id mismatch for"), std::string::npos)
      << b.error.Message();
  // Objects are checked against the key while the pin's list is collected. This fails before a pin
  // is stored, so there is no id to report.
  EXPECT_TRUE(b.result.restore_pin_id.empty());
}

// The pin is collected from the objects the revision names (each described
// by the local store) rather than from listings of every object; it must
// hold exactly what the listing walk gives, and cover every object the
// restore then reads.
TEST_F(EngineTest, PinCoversEveryObjectTheRestoreReads) {
  fx_.Write("big", Pattern(3 << 20, 1));
  fx_.Write("copy-of-big", Pattern(3 << 20, 1));
  for (int i = 0; i < 40; ++i) {
    fx_.Write("d" + std::to_string(i % 4) + "/f" + std::to_string(i),
              Pattern(100 + 997 * i, 10 + i));
  }
  fx_.Write("empty", "");
  auto r = fx_.Backup();
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  // The view reads through this wrapper, so every object fetched for the restore is recorded. The
  // run itself gets the plain local store, which it uses for the pin.
  ForwardingStore recording(fx_.store.get());
  repository::Repository repo;
  repo.store = &recording;
  repo.reader_opt.object_id_key = fx_.key;
  auto view = repo.OpenRevision(ctx_, r->revision.record.revision_id);
  ASSERT_TRUE(view.has_value()) << view.error().Message();

  // The same function is given two stores: the local one can describe single objects, the wrapper
  // hides that and forces the walk over listings.
  auto described =
      RestorePinObjectRefs(ctx_, fx_.store.get(), **view, fx_.key, {});
  ASSERT_TRUE(described.has_value()) << described.error().Message();
  auto listed = RestorePinObjectRefs(ctx_, &recording, **view, fx_.key, {});
  ASSERT_TRUE(listed.has_value()) << listed.error().Message();
  EXPECT_EQ(*described, *listed);

  Options o = Opts();
  o.enable_restore_pin = true;
  o.object_id_key = fx_.key;
  // Discards the reads made by opening the view and collecting references, so that what is
  // recorded from here on comes from the run.
  recording.TakeReads();
  Outcome out = RestoreDir(ctx_, fx_.store.get(), **view, Writer(), "", o);
  ASSERT_FALSE(out.error) << out.error.Message();
  EXPECT_EQ(ReadText(T("copy-of-big")), Pattern(3 << 20, 1));
  auto pins = publish::ListRestorePins(ctx_, *fx_.store);
  ASSERT_TRUE(pins.has_value());
  ASSERT_EQ(pins->size(), 1u);
  const std::vector<blobstore::ObjectRef>& pinned = *(*pins)[0].object_refs;
  EXPECT_EQ(pinned, *listed);
  std::set<std::pair<std::string, format::ObjectID>> in_pin;
  for (const auto& ref : pinned) in_pin.insert({ref.kind, ref.id});
  int data_reads = 0;
  for (const auto& [kind, id] : recording.TakeReads()) {
    // A pin does not list pin objects, so these are not looked up in it.
    if (kind == blobstore::kKindRestorePin) continue;
    data_reads += kind == blobstore::kKindData;
    EXPECT_TRUE(in_pin.count({kind, id})) << kind << " " << format::Hex(id);
  }
  // Without any data read the loop above would prove nothing about content.
  EXPECT_GT(data_reads, 0);
}

// Damage below the revision fails (or passes) the pin's collection exactly
// as the listing walk does, with the same message.
TEST(PinObjectsTest, DamagedObjectsAreRefusedAsBefore) {
  enum Damage { kRemove, kFlipByte, kTruncate };
  // One kind of damage to one object, with the error it should cause. The truncated data chunk is
  // the case that passes: collection notices a data chunk that is gone but not one whose content
  // was cut, while metadata objects are read and verified.
  struct Case {
    std::string name;
    std::string_view kind;
    Damage damage;
    std::string want;  // part of the error; empty: collected
  } cases[] = {
      {"missing data chunk", blobstore::kKindData, kRemove, "data chunk "},
      {"truncated data chunk", blobstore::kKindData, kTruncate, ""},
      {"missing block", blobstore::kKindMetablock, kRemove, "metadata block "},
      {"rewritten block", blobstore::kKindMetablock, kFlipByte,
       "object id mismatch for "},
      {"missing index", blobstore::kKindMetablockIndex, kRemove,
       "metadata index "},
      {"truncated index", blobstore::kKindMetablockIndex, kTruncate,
       "metadata index hash/size mismatch"},
  };
  base::Context ctx;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new backup for each case, so that damage does not carry over to the next.
    BackupFixture fx;
    for (int i = 0; i < 6; ++i) {
      fx.Write("f" + std::to_string(i), Pattern(5000 + i, 30 + i));
    }
    auto r = fx.Backup();
    ASSERT_TRUE(r.has_value()) << r.error().Message();
    // Opened while everything is intact, so that the failure comes from the collection and not
    // from opening the revision.
    auto view = fx.Open(r->revision.record.revision_id);
    ASSERT_TRUE(view.has_value()) << view.error().Message();
    auto objects = fx.store->List(ctx, c.kind);
    ASSERT_TRUE(objects.has_value() && !objects->empty());
    const std::string path =
        *blobstore::ObjectPath(fx.store->root(), objects->back());
    if (c.damage == kRemove) {
      ASSERT_EQ(::unlink(path.c_str()), 0);
    } else if (c.damage == kTruncate) {
      ASSERT_EQ(::truncate(path.c_str(), 64), 0);
    } else {
      std::string bytes = ReadText(path);
      // Changes one bit and keeps the length, so a size comparison cannot find it and the
      // recomputed object id has to.
      bytes[bytes.size() / 2] ^= 1;
      ASSERT_FALSE(base::WriteFile(path, bytes));
    }
    ForwardingStore listing(fx.store.get());
    auto described = RestorePinObjectRefs(ctx, fx.store.get(), **view, fx.key,
                                          std::span<const uint8_t>());
    auto listed = RestorePinObjectRefs(ctx, &listing, **view, fx.key,
                                       std::span<const uint8_t>());
    if (c.want.empty()) {
      ASSERT_TRUE(described.has_value()) << described.error().Message();
      ASSERT_TRUE(listed.has_value()) << listed.error().Message();
      EXPECT_EQ(*described, *listed);
      continue;
    }
    ASSERT_FALSE(described.has_value());
    ASSERT_FALSE(listed.has_value());
    EXPECT_TRUE(base::Is(described.error(), kErrRestorePin));
    // The two ways of collecting must agree on the wording as well, not just on refusing.
    EXPECT_EQ(described.error().Message(), listed.error().Message());
    EXPECT_NE(described.error().Message().find(c.want), std::string::npos)
        << described.error().Message();
  }
}

TEST_F(EngineTest, FailedRenewalFailsTheRunAndStillReleases) {
  fx_.Write("f", "content");
  auto view = BackupAndOpen();
  ASSERT_TRUE(view);
  ForwardingStore store(fx_.store.get());
  store.fail_at = 2;  // creation passes, the first renewal fails
  Options o;
  o.enable_restore_pin = true;
  o.object_id_key = fx_.key;
  // Far longer than the test takes, so the pin does not expire by itself and the failed renewal is
  // the reason the run ends.
  o.pin_ttl = 10s;
  o.renew_interval = 20ms;
  o.progress = [&](const base::Context&, const ProgressEvent& e) {
    if (e.phase == "preparing") {
      // Keeps the run in its preparing phase until the renewal has been tried, as restoring one
      // small file could finish sooner. The wait is bounded at 200 times 5 ms, one second, so that
      // a renewal that never comes fails the test instead of hanging it.
      for (int i = 0; i < 200 && store.pin_puts < 2; ++i) {
        std::this_thread::sleep_for(5ms);
      }
    }
  };
  Outcome out = RestoreDir(ctx_, &store, *view, Writer(), "", o);
  ASSERT_TRUE(out.error);
  EXPECT_TRUE(base::Is(out.error, kErrRestorePin));
  EXPECT_EQ(out.error.Message(),
            "reduvoduvi restore: restore pin renewal failed: pin store "
            "refused");
  auto pins = publish::ListRestorePins(ctx_, *fx_.store);
  ASSERT_TRUE(pins.has_value());
  ASSERT_EQ(pins->size(), 1u);
  // The release is a later pin write than the refused second one, so the store accepts it.
  EXPECT_EQ((*pins)[0].state, "released");
}

TEST_F(EngineTest, CancelledRunStopsAndReleases) {
  fx_.Write("a", "1");
  fx_.Write("b", "2");
  auto view = BackupAndOpen();
  ASSERT_TRUE(view);
  base::CancelScope scope(ctx_);
  Options o;
  o.enable_restore_pin = true;
  o.object_id_key = fx_.key;
  o.progress = [&](const base::Context&, const ProgressEvent& e) {
    // Cancels from inside the report of the first file, so the run stops before "b" is counted and
    // restored_files stays at 1.
    if (e.message == "Restored file") scope.Cancel();
  };
  Outcome out =
      RestoreDir(scope.ctx(), fx_.store.get(), *view, Writer(), "", o);
  EXPECT_TRUE(base::Is(out.error, base::kErrCanceled));
  EXPECT_EQ(out.result.restored_files, 1u);
  // Listed with ctx_, since the context of the scope is cancelled by now.
  auto pins = publish::ListRestorePins(ctx_, *fx_.store);
  ASSERT_TRUE(pins.has_value());
  ASSERT_EQ(pins->size(), 1u);
  EXPECT_EQ((*pins)[0].state, "released");
}

TEST_F(EngineTest, Preparation) {
  fx_.Write("d/f", Pattern(2500, 6));
  fx_.Write("d/e", "");
  fs::create_symlink("f", fx_.src + "/d/l");
  ASSERT_EQ(::mkfifo((fx_.src + "/d/p").c_str(), 0644), 0);
  auto view = BackupAndOpen();
  ASSERT_TRUE(view);
  Options o = Opts();
  o.chunk_size = 1000;
  Outcome out = PrepareDirData(ctx_, *view, "d", o);
  ASSERT_FALSE(out.error);
  // "e" and "f" are counted, the empty file with 0 bytes. The symlink and the FIFO have no content
  // to fetch and are passed over without a warning.
  EXPECT_EQ(out.result.restored_files, 2u);
  EXPECT_EQ(out.result.restored_bytes, 2500u);
  EXPECT_TRUE(out.result.warnings.empty());
  EXPECT_EQ(Messages(events_),
            (std::vector<std::string>{
                "Preparing restore data d", "Downloaded restore data d/e",
                "Downloaded restore data d/f", "Restore data verified d",
                "Restore data prepared d"}));
  EXPECT_EQ(PrepareFileData(ctx_, *view, "d", {}).error.Message(),
            "reduvoduvi restore: target conflict: d is not a file");
  EXPECT_EQ(PrepareDirData(ctx_, *view, "d/f", {}).error.Message(),
            "reduvoduvi restore: target conflict: d/f is not a directory");
  // Preparation takes no writer, and nothing may show up in the target.
  EXPECT_FALSE(fs::exists(T("d")));
}

// Runs as uid 65534 in a child process (see ReadOnlyDirectoryAsNobody).
TEST(EngineChild, RestoreAsNobody) {
  const char* repo = std::getenv("RESTORE31_CHILD_REPO");
  // Skips itself in a normal run of the test binary. The parent test sets the variable.
  if (repo == nullptr) GTEST_SKIP() << "child process only";
  auto store = blobstore::NewLocalStore(repo);
  // The child has no fixture, so it builds store, key and view again from the environment. The key
  // has to be the one used for the backup, or the object ids would not match.
  repository::Repository r;
  r.store = store.get();
  r.reader_opt.object_id_key = testing::Bytes("object-key");
  auto view = r.OpenRevision({}, std::getenv("RESTORE31_CHILD_REVISION"));
  ASSERT_TRUE(view.has_value()) << view.error().Message();
  auto w =
      std::make_shared<LocalFSWriter>(std::getenv("RESTORE31_CHILD_TARGET"));
  Outcome out = ExportRevision({}, nullptr, **view, w, {});
  ASSERT_FALSE(out.error) << out.error.Message();
  EXPECT_EQ(out.result.Status(), "completed");
  EXPECT_EQ(out.result.restored_files, 2u);
}

TEST_F(EngineTest, ReadOnlyDirectoryAsNobody) {
  // Only root can hand files to another uid and start a process under it. The child is needed
  // because root may write into a 0555 directory, so the order of writes and modes would not
  // matter.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to drop privileges";
  if (::access("/usr/bin/setpriv", X_OK) != 0) GTEST_SKIP() << "no setpriv";
  fx_.Write("ro/a", "A");
  fx_.Write("ro/sub/b", "B");
  ASSERT_EQ(::chmod((fx_.src + "/ro/sub").c_str(), 0555), 0);
  ASSERT_EQ(::chmod((fx_.src + "/ro").c_str(), 0555), 0);
  auto view = BackupAndOpen();
  ASSERT_TRUE(view);
  // The child has to create entries directly in the target.
  ASSERT_EQ(::chown(target_.c_str(), 65534, 65534), 0);
  // The store writes owner-only files; the child reads as its own owner.
  for (const auto& e : fs::recursive_directory_iterator(fx_.store->root())) {
    ASSERT_EQ(::lchown(e.path().c_str(), 65534, 65534), 0);
  }
  // The recursive walk yields what lies below the root but not the root itself.
  ASSERT_EQ(::chown(fx_.store->root().c_str(), 65534, 65534), 0);
  // The variables go to setpriv and on to the test it starts. The parent's pid is spelled out
  // because /proc/self would name the process that looks it up, not this test binary. Output goes
  // to a log that is printed if the child fails.
  std::string cmd = "RESTORE31_CHILD_REPO=" + fx_.store->root() +
                    " RESTORE31_CHILD_REVISION=" + revision_ +
                    " RESTORE31_CHILD_TARGET=" + target_ +
                    " setpriv --reuid=65534 --regid=65534 --clear-groups "
                    "/proc/" +
                    std::to_string(::getpid()) +
                    "/exe --gtest_filter=EngineChild.RestoreAsNobody >" +
                    fx_.tmp + "/child.log 2>&1";
  int rc = std::system(cmd.c_str());
  // A skipped child exits with 0 as well, so the checks below look at the restored files
  // themselves.
  EXPECT_EQ(rc, 0) << ReadText(fx_.tmp + "/child.log");
  EXPECT_EQ(ReadText(T("ro/sub/b")), "B");
  EXPECT_EQ(L(T("ro")).st.st_mode & 07777, 0555u);
  EXPECT_EQ(L(T("ro/sub")).st.st_mode & 07777, 0555u);
  // The owner shows that the file was written by the child and not by this root process.
  EXPECT_EQ(L(T("ro/a")).st.st_uid, 65534u);
}

}  // namespace
}  // namespace reduvoduvi::restore
