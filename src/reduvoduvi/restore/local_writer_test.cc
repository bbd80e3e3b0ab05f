#include "reduvoduvi/restore/local_writer.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <filesystem>

#include "base/files.h"
#include "base/oserror.h"
#include "reduvoduvi/restore/backup_fixture_for_testing.h"

namespace reduvoduvi::restore {
namespace {

namespace fs = std::filesystem;
using testing::Bytes;
using testing::ReadText;

class LocalWriterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto d = base::MkdirTemp("", "local-writer-*");
    ASSERT_TRUE(d.has_value());
    tmp_ = *d;
    root_ = tmp_ + "/root";
    fs::create_directories(root_);
    fs::create_directories(tmp_ + "/outside");
    w_ = std::make_unique<LocalFSWriter>(root_);
  }
  void TearDown() override { base::IgnoreError(base::RemoveAll(tmp_)); }

  uint32_t ModeOf(const std::string& rel) {
    struct stat st;
    if (::lstat((root_ + "/" + rel).c_str(), &st) != 0) return 0xffffffff;
    return st.st_mode & 07777;
  }
  bool Exists(const std::string& p) {
    struct stat st;
    return ::lstat(p.c_str(), &st) == 0;
  }
  size_t Entries(const std::string& dir) {
    size_t n = 0;
    for (auto& e : fs::directory_iterator(dir)) {
      (void)e;
      ++n;
    }
    return n;
  }

  base::Context ctx_;
  std::string tmp_, root_;
  std::unique_ptr<LocalFSWriter> w_;
};

TEST_F(LocalWriterTest, RefusesNonCanonicalPathsBeforeTouchingAnything) {
  for (const char* p :
       {"/etc/x", "../x", "a/../b", "a//b", "a/", "a\\b", ".", "./a"}) {
    EXPECT_TRUE(
        base::Is(w_->WriteFile(ctx_, p, Bytes("x"), 0644), kErrInvalidPath))
        << p;
    EXPECT_TRUE(base::Is(w_->MkdirAll(ctx_, p, 0755), kErrInvalidPath)) << p;
    EXPECT_TRUE(base::Is(w_->CreateFIFO(ctx_, p, 0644), kErrInvalidPath)) << p;
  }
  EXPECT_EQ(Entries(root_), 0u);
  // The root: MkdirAll succeeds and creates nothing, the rest refuse.
  EXPECT_FALSE(w_->MkdirAll(ctx_, "", 0700));
  EXPECT_EQ(ModeOf(""), 0755u);
  EXPECT_TRUE(
      base::Is(w_->WriteFile(ctx_, "", Bytes("x"), 0), kErrInvalidPath));
  EXPECT_TRUE(base::Is(w_->Chmod(ctx_, "", 0), kErrInvalidPath));
  EXPECT_TRUE(base::Is(w_->CreateSymlink(ctx_, "l", ""), kErrInvalidPath));
  EXPECT_TRUE(
      base::Is(w_->SetXattr(ctx_, "", "user.a", Bytes("v")), kErrInvalidPath));
}

TEST_F(LocalWriterTest, CancelledScopeTouchesNothing) {
  base::CancelScope s(ctx_);
  s.Cancel();
  EXPECT_TRUE(
      base::Is(w_->WriteFile(s.ctx(), "f", Bytes("x"), 0), base::kErrCanceled));
  EXPECT_TRUE(base::Is(w_->MkdirAll(s.ctx(), "d", 0), base::kErrCanceled));
  EXPECT_EQ(Entries(root_), 0u);
}

TEST_F(LocalWriterTest, SymlinkOnTheWayRefusesAndNothingLeavesTheRoot) {
  fs::create_directory_symlink(tmp_ + "/outside", root_ + "/d");
  EXPECT_TRUE(
      base::Is(w_->WriteFile(ctx_, "d/f", Bytes("x"), 0644), kErrInvalidPath));
  EXPECT_TRUE(base::Is(w_->MkdirAll(ctx_, "d/e", 0755), kErrInvalidPath));
  EXPECT_TRUE(base::Is(w_->CreateSymlink(ctx_, "d/l", "x"), kErrInvalidPath));
  EXPECT_TRUE(base::Is(w_->Chmod(ctx_, "d", 0700), kErrInvalidPath));
  EXPECT_TRUE(base::Is(w_->Lchown(ctx_, "d", 0, 0), kErrInvalidPath));
  auto ex = w_->OpenExistingRegularFile(ctx_, "d");
  ASSERT_FALSE(ex.has_value());
  EXPECT_TRUE(base::Is(ex.error(), kErrInvalidPath));
  EXPECT_EQ(Entries(tmp_ + "/outside"), 0u);
}

TEST_F(LocalWriterTest, DirectorySwappedForLinkAfterResolutionStaysInside) {
  ASSERT_FALSE(w_->MkdirAll(ctx_, "d", 0755));
  w_->SetBeforeEffectHookForTesting([&](std::string_view rel) {
    if (rel != "d/f") return;
    fs::rename(root_ + "/d", root_ + "/moved");
    fs::create_directory_symlink(tmp_ + "/outside", root_ + "/d");
  });
  EXPECT_FALSE(w_->WriteFile(ctx_, "d/f", Bytes("data"), 0644));
  EXPECT_EQ(Entries(tmp_ + "/outside"), 0u);
  EXPECT_EQ(ReadText(root_ + "/moved/f"), "data");
  // The next operation sees the link and refuses.
  w_->SetBeforeEffectHookForTesting(nullptr);
  EXPECT_TRUE(
      base::Is(w_->WriteFile(ctx_, "d/g", Bytes("x"), 0644), kErrInvalidPath));
}

// The directory descriptors kept between operations never outlive a swap:
// a directory (or one of its parents) replaced by a link to outside the
// root between two operations in it refuses the next one, whatever it is.
TEST_F(LocalWriterTest, CachedDirectorySwappedForLinkRefusesTheNextEffect) {
  for (const char* swapped : {"a/b", "a"}) {
    SCOPED_TRACE(swapped);
    fs::remove_all(root_);
    fs::remove_all(tmp_ + "/outside");
    fs::create_directories(root_);
    // Outside holds the same shape, so a stale walk would find its way.
    fs::create_directories(tmp_ + "/outside/b");
    auto w = std::make_unique<LocalFSWriter>(root_);
    ASSERT_FALSE(w->WriteFile(ctx_, "a/b/f1", Bytes("one"), 0644));
    ASSERT_FALSE(w->WriteFile(ctx_, "a/b/f2", Bytes("two"), 0644));
    ASSERT_FALSE(w->WriteFile(ctx_, "top", Bytes("top"), 0644));
    fs::rename(root_ + "/" + swapped, root_ + "/moved");
    fs::create_directory_symlink(
        std::string(swapped) == "a" ? tmp_ + "/outside" : tmp_ + "/outside/b",
        root_ + "/" + swapped);
    EXPECT_TRUE(base::Is(w->WriteFile(ctx_, "a/b/f3", Bytes("x"), 0644),
                         kErrInvalidPath));
    EXPECT_TRUE(base::Is(w->MkdirAll(ctx_, "a/b/e", 0755), kErrInvalidPath));
    EXPECT_TRUE(
        base::Is(w->CreateSymlink(ctx_, "a/b/l", "x"), kErrInvalidPath));
    EXPECT_TRUE(
        base::Is(w->CreateHardlink(ctx_, "a/b/h", "top"), kErrInvalidPath));
    EXPECT_TRUE(
        base::Is(w->CreateHardlink(ctx_, "h", "a/b/f1"), kErrInvalidPath));
    EXPECT_TRUE(base::Is(w->Chmod(ctx_, "a/b/f1", 0600), kErrInvalidPath));
    EXPECT_TRUE(base::Is(w->Lchown(ctx_, "a/b/f1", 0, 0), kErrInvalidPath));
    EXPECT_TRUE(base::Is(w->SetXattr(ctx_, "a/b/f1", "user.a", Bytes("v")),
                         kErrInvalidPath));
    EXPECT_TRUE(base::Is(w->CreateFIFO(ctx_, "a/b/p", 0644), kErrInvalidPath));
    auto ex = w->OpenExistingRegularFile(ctx_, "a/b/f1");
    ASSERT_FALSE(ex.has_value());
    EXPECT_TRUE(base::Is(ex.error(), kErrInvalidPath));
    EXPECT_EQ(Entries(tmp_ + "/outside/b"), 0u);
    EXPECT_FALSE(Exists(root_ + "/h"));
  }
}

// A directory removed and made again between two operations is the one the
// next operation writes into.
TEST_F(LocalWriterTest, DirectoryMadeAgainIsTheOneWrittenTo) {
  ASSERT_FALSE(w_->WriteFile(ctx_, "d/f1", Bytes("one"), 0644));
  fs::remove_all(root_ + "/d");
  fs::create_directories(root_ + "/d");
  ASSERT_FALSE(w_->WriteFile(ctx_, "d/f2", Bytes("two"), 0644));
  EXPECT_EQ(ReadText(root_ + "/d/f2"), "two");
  EXPECT_FALSE(Exists(root_ + "/d/f1"));
  // Gone altogether: made again by the next write.
  fs::remove_all(root_ + "/d");
  ASSERT_FALSE(w_->WriteFile(ctx_, "d/f3", Bytes("three"), 0644));
  EXPECT_EQ(ReadText(root_ + "/d/f3"), "three");
}

// However many directories a restore goes through, the writer keeps a
// bounded number of them open, and an evicted one is found again.
TEST_F(LocalWriterTest, OpenDirectoriesStayBounded) {
  auto open_fds = [] {
    size_t n = 0;
    for (auto& e : fs::directory_iterator("/proc/self/fd")) {
      (void)e;
      ++n;
    }
    return n;
  };
  auto w = w_->WithSyncPolicy("fast");  // syncs do not matter here
  const size_t before = open_fds();
  for (int i = 0; i < 300; ++i) {
    std::string d = "d" + std::to_string(i) + "/e";
    ASSERT_FALSE(w->WriteFile(ctx_, d + "/f", Bytes("x"), 0644)) << d;
  }
  EXPECT_LE(open_fds(), before + 70);
  ASSERT_FALSE(w->WriteFile(ctx_, "d0/e/g", Bytes("again"), 0644));
  EXPECT_EQ(ReadText(root_ + "/d0/e/g"), "again");
  EXPECT_EQ(Entries(root_), 300u);
}

TEST_F(LocalWriterTest, SwappedInFifoNeverBlocks) {
  ASSERT_FALSE(w_->WriteFile(ctx_, "f", Bytes("abc"), 0644));
  w_->SetBeforeEffectHookForTesting([&](std::string_view) {
    fs::remove(root_ + "/f");
    ASSERT_EQ(::mkfifo((root_ + "/f").c_str(), 0644), 0);
  });
  auto ex = w_->OpenExistingRegularFile(ctx_, "f");
  ASSERT_TRUE(ex.has_value()) << ex.error().Message();
  EXPECT_FALSE(ex->found);
}

TEST_F(LocalWriterTest, WriteFileConflictsReplacesAndModes) {
  ASSERT_FALSE(w_->MkdirAll(ctx_, "a/b", 0));
  EXPECT_EQ(ModeOf("a/b"), 0755u);
  EXPECT_TRUE(
      base::Is(w_->WriteFile(ctx_, "a/b", Bytes("x"), 0), kErrTargetConflict));
  ASSERT_FALSE(w_->WriteFile(ctx_, "a/f", Bytes("old"), 0));
  EXPECT_EQ(ModeOf("a/f"), 0644u);
  ASSERT_FALSE(w_->WriteFile(ctx_, "a/f", Bytes("new!"), 0100600));
  EXPECT_EQ(ReadText(root_ + "/a/f"), "new!");
  EXPECT_EQ(ModeOf("a/f"), 0600u);
  // Parents of a nested file appear with 0755.
  ASSERT_FALSE(w_->WriteFile(ctx_, "x/y/z", Bytes(""), 0640));
  EXPECT_EQ(ModeOf("x/y"), 0755u);
  EXPECT_EQ(ModeOf("x/y/z"), 0640u);
  // A failing fill leaves the old file and no temporary file.
  base::Error boom = base::NewError("boom");
  EXPECT_TRUE(base::Is(w_->WriteFileStream(ctx_, "a/f", 0644,
                                           [&](ByteSink& s) {
                                             EXPECT_FALSE(
                                                 s.Write(Bytes("partial")));
                                             return boom;
                                           }),
                       boom));
  EXPECT_EQ(ReadText(root_ + "/a/f"), "new!");
  EXPECT_EQ(Entries(root_ + "/a"), 2u);  // b and f
  // A link at the final name refuses.
  fs::create_symlink(tmp_ + "/outside/t", root_ + "/a/l");
  EXPECT_TRUE(
      base::Is(w_->WriteFile(ctx_, "a/l", Bytes("x"), 0), kErrInvalidPath));
  EXPECT_FALSE(Exists(tmp_ + "/outside/t"));
}

TEST_F(LocalWriterTest, ModesOfNodesAndChmod) {
  ASSERT_FALSE(w_->WriteFile(ctx_, "f", Bytes("x"), 0));
  ASSERT_FALSE(w_->Chmod(ctx_, "f", 0));
  EXPECT_EQ(ModeOf("f"), 0u);
  ASSERT_FALSE(w_->Chmod(ctx_, "f", 0100751));
  EXPECT_EQ(ModeOf("f"), 0751u);
  ASSERT_FALSE(w_->CreateFIFO(ctx_, "p", 0));
  EXPECT_EQ(ModeOf("p"), 0u);
  ASSERT_FALSE(w_->CreateFIFO(ctx_, "q", 010640));
  EXPECT_EQ(ModeOf("q"), 0640u);
  EXPECT_TRUE(base::Is(w_->CreateFIFO(ctx_, "q", 0644), kErrTargetConflict));
  if (::geteuid() == 0) {
    ASSERT_FALSE(w_->CreateDeviceNode(ctx_, "dev/wh", 0, 0, 0, true));
    struct stat st;
    ASSERT_EQ(::lstat((root_ + "/dev/wh").c_str(), &st), 0);
    EXPECT_TRUE(S_ISCHR(st.st_mode));
    EXPECT_EQ(st.st_rdev, makedev(0, 0));
    EXPECT_EQ(st.st_mode & 07777, 0u);
    ASSERT_FALSE(w_->Lchown(ctx_, "f", 65534, 65534));
    ASSERT_EQ(::lstat((root_ + "/f").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 65534u);
  }
}

TEST_F(LocalWriterTest, LinksAndXattrs) {
  ASSERT_FALSE(w_->WriteFile(ctx_, "f", Bytes("x"), 0644));
  EXPECT_TRUE(
      base::Is(w_->CreateSymlink(ctx_, "f", "target"), kErrTargetConflict));
  ASSERT_FALSE(w_->CreateSymlink(ctx_, "d/up", "../../outside"));
  EXPECT_EQ(fs::read_symlink(root_ + "/d/up"), "../../outside");
  EXPECT_TRUE(base::Is(w_->CreateHardlink(ctx_, "h", "d/up"), kErrInvalidPath));
  ASSERT_FALSE(w_->CreateHardlink(ctx_, "e/h", "f"));
  struct stat a, b;
  ASSERT_EQ(::stat((root_ + "/f").c_str(), &a), 0);
  ASSERT_EQ(::stat((root_ + "/e/h").c_str(), &b), 0);
  EXPECT_EQ(a.st_ino, b.st_ino);
  EXPECT_TRUE(
      base::Is(w_->CreateHardlink(ctx_, "e/h", "f"), kErrTargetConflict));
  base::Error err = w_->CreateHardlink(ctx_, "n", "missing");
  ASSERT_TRUE(err);
  EXPECT_TRUE(base::IsNotExist(err)) << err.Message();
  // Extended attributes on the entry itself; links refuse.
  base::Error xerr = w_->SetXattr(ctx_, "f", "user.note", Bytes("hi"));
  if (!xerr) {
    char buf[8] = {};
    EXPECT_EQ(::getxattr((root_ + "/f").c_str(), "user.note", buf, sizeof buf),
              2);
    EXPECT_EQ(std::string(buf, 2), "hi");
  } else {
    EXPECT_TRUE(base::IsUnsupported(xerr)) << xerr.Message();
  }
  EXPECT_TRUE(base::Is(w_->SetXattr(ctx_, "d/up", "user.a", Bytes("v")),
                       kErrInvalidPath));
}

TEST_F(LocalWriterTest, OpenExistingRegularFile) {
  ASSERT_FALSE(w_->WriteFile(ctx_, "f", Bytes("hello"), 0640));
  ASSERT_FALSE(w_->MkdirAll(ctx_, "d", 0755));
  ASSERT_FALSE(w_->CreateFIFO(ctx_, "p", 0644));
  ASSERT_FALSE(w_->CreateSymlink(ctx_, "l", "f"));
  auto f = w_->OpenExistingRegularFile(ctx_, "f");
  ASSERT_TRUE(f.has_value());
  ASSERT_TRUE(f->found);
  EXPECT_EQ(f->info.size, 5u);
  EXPECT_EQ(f->info.mode, 0640u);
  auto all = format::ReadAll(*f->file);
  ASSERT_TRUE(all.has_value());
  EXPECT_EQ(std::string(all->begin(), all->end()), "hello");
  EXPECT_FALSE(f->file->Close());
  for (const char* p : {"missing", "d", "p", "nodir/x"}) {
    auto r = w_->OpenExistingRegularFile(ctx_, p);
    ASSERT_TRUE(r.has_value()) << p << ": " << r.error().Message();
    EXPECT_FALSE(r->found) << p;
  }
  auto l = w_->OpenExistingRegularFile(ctx_, "l");
  ASSERT_FALSE(l.has_value());
  EXPECT_TRUE(base::Is(l.error(), kErrInvalidPath));
}

TEST_F(LocalWriterTest, SyncPolicy) {
  int file_syncs = 0, dir_syncs = 0;
  w_->SetSyncHooksForTesting(
      [&](int) {
        ++file_syncs;
        return base::Error();
      },
      [&](int) {
        ++dir_syncs;
        return base::Error();
      });
  auto fast = w_->WithSyncPolicy("fast");
  auto* fw = dynamic_cast<LocalFSWriter*>(fast.get());
  ASSERT_NE(fw, nullptr);
  EXPECT_EQ(w_->sync_policy(), "");
  ASSERT_FALSE(fw->WriteFile(ctx_, "a/f", Bytes("x"), 0));
  ASSERT_FALSE(fw->MkdirAll(ctx_, "b", 0));
  ASSERT_FALSE(fw->CreateSymlink(ctx_, "l", "a"));
  EXPECT_EQ(file_syncs + dir_syncs, 0);
  ASSERT_FALSE(w_->WriteFile(ctx_, "a/g", Bytes("x"), 0));
  EXPECT_EQ(file_syncs, 1);
  EXPECT_EQ(dir_syncs, 1);
  ASSERT_FALSE(w_->MkdirAll(ctx_, "c", 0));
  ASSERT_FALSE(w_->CreateHardlink(ctx_, "h", "a/g"));
  EXPECT_EQ(dir_syncs, 3);
  // A failing directory sync is reported; the file is in place.
  base::Error boom = base::NewError("sync boom");
  w_->SetSyncHooksForTesting(nullptr, [&](int) { return boom; });
  EXPECT_TRUE(base::Is(w_->WriteFile(ctx_, "a/h", Bytes("y"), 0), boom));
  EXPECT_EQ(ReadText(root_ + "/a/h"), "y");
}

// The batched writer leaves the syncs of new entries to Flush, which syncs
// each touched file system once; a file that replaces another is synced
// before its rename all the same.
TEST_F(LocalWriterTest, BatchedSyncWaitsForFlush) {
  int file_syncs = 0, dir_syncs = 0, fs_syncs = 0;
  w_->SetSyncHooksForTesting(
      [&](int) {
        ++file_syncs;
        return base::Error();
      },
      [&](int) {
        ++dir_syncs;
        return base::Error();
      },
      [&](int fd) {
        ++fs_syncs;
        return ::syncfs(fd) == 0 ? base::Error() : base::NewError("syncfs");
      });
  auto bw = w_->WithBatchedSync();
  auto* b = dynamic_cast<LocalFSWriter*>(bw.get());
  ASSERT_NE(b, nullptr);
  ASSERT_FALSE(b->WriteFile(ctx_, "a/f", Bytes("x"), 0));
  ASSERT_FALSE(b->WriteFile(ctx_, "b/g", Bytes("y"), 0));
  ASSERT_FALSE(b->MkdirAll(ctx_, "c", 0));
  ASSERT_FALSE(b->CreateSymlink(ctx_, "c/l", "../a/f"));
  ASSERT_FALSE(b->CreateHardlink(ctx_, "c/h", "a/f"));
  EXPECT_EQ(file_syncs + dir_syncs + fs_syncs, 0);
  ASSERT_FALSE(b->Flush(ctx_));
  EXPECT_EQ(fs_syncs, 1);
  ASSERT_FALSE(b->Flush(ctx_));  // nothing new
  EXPECT_EQ(fs_syncs, 1);
  // Only directory changes since the last flush: still one sync.
  ASSERT_FALSE(b->MkdirAll(ctx_, "e", 0));
  ASSERT_FALSE(b->Flush(ctx_));
  EXPECT_EQ(fs_syncs, 2);
  // Replacing an existing file syncs its new content before the rename.
  ASSERT_FALSE(b->WriteFile(ctx_, "a/f", Bytes("new"), 0));
  EXPECT_EQ(file_syncs, 1);
  EXPECT_EQ(dir_syncs, 0);
  EXPECT_EQ(ReadText(root_ + "/a/f"), "new");
  // A flush failure is the caller's error.
  base::Error boom = base::NewError("flush boom");
  b->SetSyncHooksForTesting(nullptr, nullptr, [&](int) { return boom; });
  ASSERT_FALSE(b->WriteFile(ctx_, "a/k", Bytes("z"), 0));
  EXPECT_TRUE(base::Is(b->Flush(ctx_), boom));
  // The real syncfs, and "fast" syncs nothing at all.
  b->SetSyncHooksForTesting(nullptr, nullptr, nullptr);
  ASSERT_FALSE(b->WriteFile(ctx_, "a/m", Bytes("z"), 0));
  EXPECT_FALSE(b->Flush(ctx_));
  int any = 0;
  auto count = [&](int) {
    ++any;
    return base::Error();
  };
  w_->SetSyncHooksForTesting(count, count, count);
  auto fast = dynamic_cast<LocalFSWriter*>(w_->WithSyncPolicy("fast").get())
                  ->WithBatchedSync();
  auto* f = dynamic_cast<LocalFSWriter*>(fast.get());
  ASSERT_FALSE(f->WriteFile(ctx_, "a/f", Bytes("fast"), 0));
  ASSERT_FALSE(f->Flush(ctx_));
  EXPECT_EQ(any, 0);
}

}  // namespace
}  // namespace reduvoduvi::restore
