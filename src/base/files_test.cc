/*
 * Exercises the file helpers against a real file system, with each test working in its own
 * temporary directory. The fixture creates that directory in SetUp, and its TempDir removes it
 * with whatever the test left inside. An Error converts to true when it holds a failure, so
 * EXPECT_FALSE around a call means the call succeeded, while a Result converts to true on success.
 * Exact messages are compared as well as outcomes, so rewording an error breaks these tests.
 */
#include "base/files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "base/fileinfo.h"
#include "base/oserror.h"

namespace base {
namespace {

// dir_ owns the directory and d_ is a copy of its path for building names. The unique_ptr is there
// because TempDir has no default constructor and can only be made once Create has succeeded.
class FilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Result<TempDir> t = TempDir::Create("", "files_test-*");
    ASSERT_TRUE(t);
    dir_ = std::make_unique<TempDir>(std::move(*t));
    d_ = dir_->path();
  }
  std::vector<std::string> Names() {
    std::vector<std::string> out;
    std::vector<DirEntry> ents = ReadDir(d_).value();
    for (const DirEntry& e : ents) out.push_back(e.name);
    return out;
  }
  std::unique_ptr<TempDir> dir_;
  std::string d_;
};

TEST_F(FilesTest, ReadWrite) {
  EXPECT_FALSE(WriteFile(d_ + "/a", "hello"));
  EXPECT_EQ(ReadFile(d_ + "/a").value(), "hello");
  // The shorter second write shows that the old content is truncated.
  EXPECT_FALSE(WriteFile(d_ + "/a", "x"));
  EXPECT_EQ(ReadFile(d_ + "/a").value(), "x");
  EXPECT_EQ(ReadFile(d_ + "/none").error().Message(),
            "open " + d_ + "/none: no such file or directory");
  // Opening a directory read-only succeeds, so the failure comes from read and the message says
  // so.
  EXPECT_EQ(ReadFile(d_).error().Message(), "read " + d_ + ": is a directory");
  EXPECT_EQ(WriteFile(d_ + "/no/x", "").Message(),
            "open " + d_ + "/no/x: no such file or directory");
  // Larger than the 65536-byte read buffer, so at least four reads must be joined.
  std::string big(200000, 'z');
  EXPECT_FALSE(WriteFile(d_ + "/big", big));
  EXPECT_EQ(ReadFile(d_ + "/big").value(), big);
}

TEST_F(FilesTest, ReadFileCapped) {
  ASSERT_FALSE(WriteFile(d_ + "/f", "12345"));
  // A file exactly at the cap passes: up to 6 bytes may be read, 5 arrive, and 5 is not over the
  // limit. With cap 4 the fifth byte is what reveals the excess.
  EXPECT_EQ(ReadFileCapped(d_ + "/f", 5).value(), "12345");
  EXPECT_EQ(ReadFileCapped(d_ + "/f", 100).value(), "12345");
  Result<std::string> r = ReadFileCapped(d_ + "/f", 4);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "read " + d_ + "/f: file larger than 4 bytes");
  EXPECT_TRUE(Is(r.error(), kErrFileTooLarge));
  EXPECT_EQ(ReadFileCapped(d_ + "/f", 0).error().Message(),
            "read " + d_ + "/f: file larger than 0 bytes");
  ASSERT_FALSE(WriteFile(d_ + "/e", ""));
  EXPECT_EQ(ReadFileCapped(d_ + "/e", 0).value(), "");
  // A device without a size still stops at the cap.
  EXPECT_TRUE(Is(ReadFileCapped("/dev/zero", 1000).error(), kErrFileTooLarge));
}

TEST_F(FilesTest, WriteFileAtomic) {
  // The umask belongs to the whole process; clearing it keeps it from influencing the modes
  // checked here, and the old value is put back afterwards.
  mode_t old = umask(0);
  const std::string p = d_ + "/state.json";
  ASSERT_FALSE(WriteFileAtomic(p, "v1"));
  EXPECT_EQ(ReadFile(p).value(), "v1");
  EXPECT_EQ(Stat(p)->mode, 0600u);
  ASSERT_FALSE(WriteFileAtomic(p, "v2", 0644));
  EXPECT_EQ(ReadFile(p).value(), "v2");
  EXPECT_EQ(Stat(p)->mode, 0644u);
  umask(old);
  // No other name may remain, so the temporary files of both writes are gone.
  EXPECT_EQ(Names(), std::vector<std::string>{"state.json"});

  // A failed replacement leaves the old file and no temporary behind.
  ASSERT_EQ(mkdir((d_ + "/dir").c_str(), 0755), 0);
  ASSERT_FALSE(WriteFile(d_ + "/dir/x", ""));
  // The target is a non-empty directory, which a rename cannot replace with a file, so the failure
  // comes after the temporary file was written.
  Error e = WriteFileAtomic(d_ + "/dir", "data");
  ASSERT_TRUE(e);
  EXPECT_TRUE(As<LinkError>(e));
  EXPECT_EQ(Names(), (std::vector<std::string>{"dir", "state.json"}));
  EXPECT_TRUE(IsNotExist(WriteFileAtomic(d_ + "/missing/x", "")));
}

TEST_F(FilesTest, PermissionDeniedAsUnprivilegedUser) {
  ASSERT_FALSE(WriteFile(d_ + "/secret", "s", 0600));
  // The directory starts as 0700. With 0755 the other user can enter it, so reading is refused by
  // the file's own 0600 mode, and creating "new" by the missing write permission on the directory.
  ASSERT_EQ(chmod(d_.c_str(), 0755), 0);
  int pipefd[2];
  ASSERT_EQ(pipe(pipefd), 0);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  // The child reports through the pipe and its exit code: 3 when the IDs could not be changed, 4
  // for an incomplete write. The group goes first, since giving up the user ID also gives up the
  // right to change groups. _exit skips the fixture's cleanup, which belongs to the parent.
  if (pid == 0) {
    // Drop to nobody, as setpriv would, so root's bypass does not apply.
    if (setgid(65534) != 0 || setuid(65534) != 0) _exit(3);
    std::string msg =
        ReadFile(d_ + "/secret").error().Message() + "\n" +
        (IsPermission(WriteFileAtomic(d_ + "/new", "x")) ? "perm" : "other");
    ssize_t n = write(pipefd[1], msg.data(), msg.size());
    _exit(n == static_cast<ssize_t>(msg.size()) ? 0 : 4);
  }
  // Until the parent closes its own write end, the read loop would never see end of file.
  close(pipefd[1]);
  std::string got;
  char buf[512];
  ssize_t n;
  while ((n = read(pipefd[0], buf, sizeof buf)) > 0) got.append(buf, n);
  close(pipefd[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(got, "open " + d_ + "/secret: permission denied\nperm");
}

TEST_F(FilesTest, MkdirAll) {
  mode_t old = umask(0);
  // The trailing slash must not produce an empty last element.
  EXPECT_FALSE(MkdirAll(d_ + "/a/b/c/"));
  EXPECT_EQ(Stat(d_ + "/a/b/c")->mode, kModeDir | 0755);
  EXPECT_FALSE(MkdirAll(d_ + "/a/b"));
  EXPECT_FALSE(MkdirPrivate(d_ + "/p/q"));
  EXPECT_EQ(Stat(d_ + "/p")->mode, kModeDir | 0700);
  EXPECT_EQ(Stat(d_ + "/p/q")->mode, kModeDir | 0700);
  umask(old);
  ASSERT_FALSE(WriteFile(d_ + "/f", ""));
  EXPECT_EQ(MkdirAll(d_ + "/f").Message(),
            "mkdir " + d_ + "/f: not a directory");
  // The recursion reaches the parent "f" first, so the error names it and not "f/g".
  EXPECT_EQ(MkdirAll(d_ + "/f/g").Message(),
            "mkdir " + d_ + "/f: not a directory");
}

TEST_F(FilesTest, RemoveAll) {
  ASSERT_FALSE(MkdirAll(d_ + "/t/u/v"));
  ASSERT_FALSE(WriteFile(d_ + "/t/u/v/f", "x"));
  ASSERT_FALSE(MkdirAll(d_ + "/keep"));
  ASSERT_FALSE(WriteFile(d_ + "/keep/k", "x"));
  // A link to a directory outside the tree: following it would delete keep/k, which is checked
  // below.
  ASSERT_EQ(symlink((d_ + "/keep").c_str(), (d_ + "/t/link").c_str()), 0);
  ASSERT_EQ(chmod((d_ + "/t/u").c_str(), 0500), 0);
  EXPECT_FALSE(RemoveAll(d_ + "/t"));
  EXPECT_TRUE(IsNotExist(Lstat(d_ + "/t").error()));
  // The link was removed, not followed.
  EXPECT_EQ(ReadFile(d_ + "/keep/k").value(), "x");
  EXPECT_FALSE(RemoveAll(d_ + "/t"));
  EXPECT_FALSE(RemoveAll(d_ + "/keep/k"));
  EXPECT_EQ(RemoveAll(d_ + "/.").Message(),
            "RemoveAll " + d_ + "/.: invalid argument");
}

TEST_F(FilesTest, TempNames) {
  Result<TempFile> f = CreateTemp(d_, "scan-*.d");
  ASSERT_TRUE(f);
  close(f->fd);
  std::string name = f->path.substr(d_.size() + 1);
  EXPECT_TRUE(name.starts_with("scan-") && name.ends_with(".d")) << name;
  // Drops the 5 characters of "scan-" and the 2 of ".d": "scan-123.d" has 10, which leaves the 3
  // digits "123".
  std::string num = name.substr(5, name.size() - 7);
  EXPECT_FALSE(num.empty());
  EXPECT_EQ(num.find_first_not_of("0123456789"), std::string::npos) << num;
  EXPECT_EQ(Stat(f->path)->mode, 0600u);

  // Covers a directory with a trailing slash, which must not be doubled, and a pattern without
  // '*'.
  Result<std::string> d = MkdirTemp(d_ + "/", ".publish-");
  ASSERT_TRUE(d);
  EXPECT_TRUE(d->starts_with(d_ + "/.publish-")) << *d;
  EXPECT_EQ(Stat(*d)->mode, kModeDir | 0700);

  EXPECT_EQ(MkdirTemp(d_, "a/b-*").error().Message(),
            "mkdirtemp a/b-*: pattern contains path separator");
  EXPECT_EQ(CreateTemp(d_, "a/b-*").error().Message(),
            "createtemp a/b-*: pattern contains path separator");
  EXPECT_TRUE(IsNotExist(CreateTemp(d_ + "/none", "x").error()));
}

// Returns an error on each path, normally after putting a file in the directory, so that the
// cleanup has to happen during an early return and on a non-empty directory.
Error UseAndFail(std::string* seen) {
  Result<TempDir> t = TempDir::Create();
  if (!t) return t.error();
  *seen = t->path();
  if (Error e = WriteFile(t->path() + "/x", "data")) return e;
  return NewError("failed later");
}

TEST_F(FilesTest, TempDirRemovedOnEveryPath) {
  std::string seen;
  EXPECT_TRUE(UseAndFail(&seen));
  ASSERT_FALSE(seen.empty());
  EXPECT_TRUE(IsNotExist(Lstat(seen).error()));

  Result<TempDir> a = TempDir::Create(d_);
  ASSERT_TRUE(a);
  std::string pa = a->path();
  TempDir moved = std::move(*a);
  // The moved-from object must be empty, or its destructor would delete the directory that moved
  // now owns.
  EXPECT_TRUE(a->path().empty());
  EXPECT_TRUE(Lstat(pa));
  {
    Result<TempDir> b = TempDir::Create(d_);
    std::string pb = b->path();
    moved = std::move(*b);  // the old directory goes now
    EXPECT_TRUE(IsNotExist(Lstat(pa).error()));
    EXPECT_EQ(moved.path(), pb);
  }
  // After Release nothing in moved refers to the directory; it lies inside d_, so the fixture
  // removes it at the end.
  std::string kept = moved.Release();
  EXPECT_TRUE(moved.path().empty());
  EXPECT_TRUE(Lstat(kept));
}

}  // namespace
}  // namespace base
