/*
 * Runs the local directory source against a real tree in a temporary directory and checks what it
 * reads and what it refuses. The fixture keeps the source's root one level below the temporary
 * directory, so a test can place files outside the root and still have them removed at the end.
 * Most tests build nodes on disk, call Stat, Open or a listing, and compare the error kind or the
 * reported facts with the system's own. The swap test goes through CaptureFileStream and uses the
 * before-open hook to change a node between its stat and its open. Tests that need privileges or
 * attribute support skip, or check less, where these are lacking.
 */
#include "reduvoduvi/capture/local_source.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "base/files.h"
#include "base/oserror.h"
#include "reduvoduvi/capture/capture.h"

namespace reduvoduvi::capture {
namespace {

namespace fs = std::filesystem;

// Files that must lie outside the source go in tmp_ beside root_; TearDown removes tmp_ and so
// both.
class LocalSourceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto d = base::MkdirTemp("", "local-source-*");
    ASSERT_TRUE(d.has_value());
    tmp_ = *d;
    root_ = tmp_ + "/root";
    fs::create_directories(root_);
  }
  void TearDown() override { base::IgnoreError(base::RemoveAll(tmp_)); }

  // Missing parents are created first. A rel starting with "../" lands beside the root:
  // "../outside/secret" becomes tmp_/outside/secret. The temporary stream is closed at the end of
  // its statement, so the content is on disk when the call returns.
  void Write(const std::string& rel, const std::string& content) {
    fs::path p = fs::path(root_) / rel;
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << content;
  }

  // Sets a user attribute, or reports that the file system has none.
  bool SetXattr(const std::string& rel, const std::string& name,
                const std::string& value) {
    std::string p = root_ + "/" + rel;
    // lsetxattr sets the attribute on a link itself rather than on its target.
    if (::lsetxattr(p.c_str(), name.c_str(), value.data(), value.size(), 0) ==
        0) {
      return true;
    }
    // These two errors mean that the file system or the user's rights do not allow the attribute,
    // so the caller can skip; any other error marks the test as failed.
    if (errno == ENOTSUP || errno == EPERM) return false;
    ADD_FAILURE() << "setxattr " << name << ": " << std::strerror(errno);
    return false;
  }

  std::string tmp_, root_;
};

TEST_F(LocalSourceTest, RefusesPathsOutsideTheTree) {
  Write("a", "x");
  Write("dir/file", "y");
  // This link stays inside the root, and paths through it must be refused all the same: the rule
  // is no links at all, not merely no escape.
  fs::create_directory_symlink("dir", root_ + "/link");
  Write("../outside/secret", "s");
  fs::create_directory_symlink(tmp_ + "/outside", root_ + "/out");
  LocalFileSource src(root_);
  // The list mixes names that are malformed as text, such as "a//b" or "a/../b" (which would
  // resolve to an existing or valid place), with well-formed names that meet a link on the way or
  // at the end.
  for (std::string_view p :
       {"", ".", "/etc", "a/", "./a", "a//b", "a/../b", "a\\b", "..",
        "link/file", "link", "out/secret", "out"}) {
    auto got = src.Stat({}, p);
    ASSERT_FALSE(got.has_value()) << p;
    EXPECT_TRUE(base::Is(got.error(), kErrInvalidPath))
        << p << ": " << got.error().Message();
    auto opened = src.Open({}, p);
    ASSERT_FALSE(opened.has_value()) << p;
    EXPECT_TRUE(base::Is(opened.error(), kErrInvalidPath)) << p;
  }
  // A well-formed path whose parent does not exist must stay distinct from a refused one, so that
  // callers can tell a vanished file from a bad name.
  auto missing = src.Stat({}, "missing/file");
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(base::Is(missing.error(), kErrNotExist));
  EXPECT_TRUE(base::Is(src.Open({}, "missing").error(), kErrNotExist));
  EXPECT_TRUE(
      base::Is(src.ListDirEntries(
                   {}, "out", [](const FileInfo&) { return base::Error(); }),
               kErrInvalidPath));
}

// The root itself may not be a link, even one that leads to a good directory. A root that does not
// exist and a missing directory below a good root both give kErrNotExist.
TEST_F(LocalSourceTest, RootChecks) {
  fs::create_directory_symlink(root_, tmp_ + "/rootlink");
  auto noop = [](const FileInfo&) { return base::Error(); };
  EXPECT_TRUE(base::Is(
      LocalFileSource(tmp_ + "/rootlink").ListDirEntries({}, ".", noop),
      kErrInvalidPath));
  EXPECT_TRUE(
      base::Is(LocalFileSource(tmp_ + "/nope").ListDirEntries({}, ".", noop),
               kErrNotExist));
  EXPECT_TRUE(base::Is(LocalFileSource(root_).ListDirEntries({}, "nope", noop),
                       kErrNotExist));
}

TEST_F(LocalSourceTest, OpenOnlyRegularFiles) {
  fs::create_directories(root_ + "/d");
  // A plain read-only open of a FIFO waits for a writer, and there is none here, so a source that
  // opened it that way would hang this test.
  ASSERT_EQ(::mkfifo((root_ + "/fifo").c_str(), 0600), 0);
  LocalFileSource src(root_);
  EXPECT_TRUE(base::Is(src.Open({}, "d").error(), kErrInvalidPath));
  EXPECT_TRUE(base::Is(src.Open({}, "fifo").error(), kErrInvalidPath));
  Write("f", "content");
  auto r = src.Open({}, "f");
  ASSERT_TRUE(r.has_value());
  auto all = format::ReadAll(**r);
  ASSERT_TRUE(all.has_value());
  EXPECT_EQ(std::string(all->begin(), all->end()), "content");
  EXPECT_TRUE((*r)->Close().ok());
}

// The stat sees a regular file, then the hook replaces it before the open. The capture must end in
// read_error with no bytes taken, whether the new node is a link out of the root or a FIFO.
TEST_F(LocalSourceTest, SwapAfterListingReadsNothingOutside) {
  Write("../outside/secret", "secret bytes");
  ASSERT_EQ(::mkfifo((tmp_ + "/fifo").c_str(), 0600), 0);
  struct Case {
    std::string name;
    std::function<void(const std::string&)> swap;
  };
  const std::vector<Case> cases = {
      {"symlink to outside",
       [&](const std::string& p) {
         fs::remove(p);
         fs::create_symlink(tmp_ + "/outside/secret", p);
       }},
      {"fifo",
       [&](const std::string& p) {
         fs::remove(p);
         // A failed ASSERT here returns from the lambda alone, not from the test.
         ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0);
       }},
  };
  for (const Case& c : cases) {
    Write("f", "original");
    LocalFileSource src(root_);
    src.SetBeforeOpenHookForTesting(
        [&](std::string_view rel) { c.swap(root_ + "/" + std::string(rel)); });
    CapturedFile got = CaptureFileStream({}, src, "f", nullptr, {});
    EXPECT_EQ(got.status, "read_error") << c.name;
    EXPECT_TRUE(base::Is(got.err, kErrInvalidPath)) << c.name;
    EXPECT_EQ(got.captured_size, 0u) << c.name;
    // The next round's Write must find no node here: writing through the leftover link would
    // change the outside file, and opening a leftover FIFO for writing would block.
    fs::remove(root_ + "/f");
  }
}

TEST_F(LocalSourceTest, ListingEntries) {
  Write("b", "bb");
  Write("d/e/x", "xyz");
  Write("d/a\\b", "q");
  fs::create_symlink("target/x", root_ + "/d/link");
  ASSERT_EQ(::link((root_ + "/b").c_str(), (root_ + "/hard").c_str()), 0);
  LocalFileSource src(root_);

  auto [top, err] = src.ListDir({}, ".");
  ASSERT_TRUE(err.ok()) << err.Message();
  std::map<std::string, FileInfo> by;
  for (const FileInfo& f : top) by[f.path] = f;
  ASSERT_TRUE(by.count("b") && by.count("hard") && by.count("d"));
  // Two hard links to one inode share a file_id, which is how a caller can recognize them as one
  // file.
  EXPECT_EQ(by["b"].file_id, by["hard"].file_id);
  EXPECT_EQ(by["b"].nlink, 2u);
  EXPECT_EQ(by["b"].node_kind, "regular");
  EXPECT_EQ(by["b"].size, 2);
  EXPECT_TRUE(by["d"].is_dir);
  EXPECT_EQ(by["d"].node_kind, "directory");
  struct stat st;
  ASSERT_EQ(::stat((root_ + "/b").c_str(), &st), 0);
  EXPECT_EQ(by["b"].file_id,
            std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino));
  EXPECT_EQ(by["b"].mode, st.st_mode);
  // Seconds and nanoseconds are joined into one count of nanoseconds: 2 s and 5 ns give
  // 2000000005.
  EXPECT_EQ(by["b"].change_time,
            int64_t{st.st_ctim.tv_sec} * 1000000000 + st.st_ctim.tv_nsec);

  auto [sub, err2] = src.ListDir({}, "d");
  ASSERT_TRUE(err2.ok());
  std::map<std::string, FileInfo> sd;
  for (const FileInfo& f : sub) sd[f.path] = f;
  ASSERT_TRUE(sd.count("d/a\\b"));
  // A name with a backslash is not a valid path here, yet the listing goes on: the entry is
  // delivered with its error and without a node kind, instead of failing the whole directory.
  EXPECT_TRUE(base::Is(sd["d/a\\b"].entry_error, kErrInvalidPath));
  EXPECT_EQ(sd["d/a\\b"].node_kind, "");
  ASSERT_TRUE(sd.count("d/link"));
  const FileInfo& l = sd["d/link"];
  EXPECT_TRUE(l.is_symlink);
  EXPECT_FALSE(l.is_dir);
  // The size of a link is the length of its target text, and "target/x" has 8 bytes.
  EXPECT_EQ(l.size, 8);
  EXPECT_EQ(l.link_target, "target/x");
  EXPECT_EQ(l.node_kind, "symlink");

  auto [deep, err3] = src.ListDir({}, "d/e");
  ASSERT_TRUE(err3.ok());
  ASSERT_EQ(deep.size(), 1u);
  EXPECT_EQ(deep[0].path, "d/e/x");
}

TEST_F(LocalSourceTest, DeviceNodes) {
  // Creating a device node needs a privilege that ordinary users lack, hence the skip.
  if (::mknod((root_ + "/tty").c_str(), S_IFCHR | 0600, makedev(4, 64)) != 0) {
    GTEST_SKIP() << "mknod: " << std::strerror(errno);
  }
  auto got = LocalFileSource(root_).Stat({}, "tty");
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->node_kind, "char_device");
  EXPECT_EQ(got->rdev_major, 4u);
  EXPECT_EQ(got->rdev_minor, 64u);
  // 300 and 70000 do not fit in 8 bits, so this fails if the split takes just the low byte of
  // either number.
  EXPECT_EQ(DevMajor(makedev(300, 70000)), 300u);
  EXPECT_EQ(DevMinor(makedev(300, 70000)), 70000u);
}

TEST_F(LocalSourceTest, ExtendedAttributes) {
  Write("f", "x");
  if (!SetXattr("f", "user.b", "2") || !SetXattr("f", "user.a", "")) {
    GTEST_SKIP() << "no user attributes here";
  }
  // Setting trusted attributes needs privilege, so the expected lists below depend on this flag.
  // The second name lacks the dot after "overlay", which lets the prefix filter be told apart from
  // a looser match.
  bool trusted = SetXattr("f", "trusted.overlay.opaque", "y") &&
                 SetXattr("f", "trusted.overlayx", "z");
  LocalFileSource off(root_);
  // Attributes are read on request; the default options leave them out.
  EXPECT_TRUE(off.Stat({}, "f")->xattrs.empty());

  auto all = off.WithOptions({.read_xattrs = true});
  auto got = all->Stat({}, "f");
  ASSERT_TRUE(got.has_value());
  std::vector<std::string> names;
  for (const Xattr& x : got->xattrs) names.push_back(x.name);
  std::vector<std::string> want = {"user.a", "user.b"};
  if (trusted) {
    want = {"trusted.overlay.opaque", "trusted.overlayx", "user.a", "user.b"};
  }
  EXPECT_EQ(names, want);
  // user.a is at index 2 when the two trusted names sort before it, else at 0. Its empty value
  // must not make the attribute disappear.
  EXPECT_TRUE(got->xattrs[trusted ? 2 : 0].value.empty());

  // An empty prefix must match nothing. Taken literally it would match every name, and user.a
  // would come through as well.
  auto named = off.WithOptions({.read_xattrs = true,
                                .xattr_allow_names = {"user.b"},
                                .xattr_allow_prefixes = {""}});
  ASSERT_EQ(named->Stat({}, "f")->xattrs.size(), 1u);
  EXPECT_EQ(named->Stat({}, "f")->xattrs[0].name, "user.b");
  if (trusted) {
    auto prefixed = off.WithOptions(
        {.read_xattrs = true, .xattr_allow_prefixes = {"trusted.overlay."}});
    auto p = prefixed->Stat({}, "f");
    ASSERT_EQ(p->xattrs.size(), 1u);
    EXPECT_EQ(p->xattrs[0].name, "trusted.overlay.opaque");
  }
  // A symbolic link's own attributes are read, never its target's.
  fs::create_symlink("f", root_ + "/l");
  // WithOptions returns the interface type; the cast reaches ListDir of LocalFileSource.
  auto [entries, err] = static_cast<LocalFileSource&>(*all).ListDir({}, ".");
  ASSERT_TRUE(err.ok());
  for (const FileInfo& e : entries) {
    if (e.path == "l") {
      EXPECT_TRUE(e.xattrs.empty());
    }
    if (e.path == "f") {
      EXPECT_EQ(e.xattrs.size(), want.size());
    }
  }
  // By descriptor.
  int fd = ::open((root_ + "/f").c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  auto byfd = DescriptorXattrs(fd);
  ::close(fd);
  ASSERT_TRUE(byfd.has_value());
  // DescriptorXattrs takes no options, so no allow-list applies and the full set is expected.
  EXPECT_EQ(byfd->size(), want.size());
}

// The scope is cancelled before the calls, so Stat, Open and the listing must check it themselves,
// although the file exists and would be readable.
TEST_F(LocalSourceTest, CancelledScope) {
  Write("f", "x");
  base::CancelScope scope{base::Context()};
  scope.Cancel();
  LocalFileSource src(root_);
  EXPECT_TRUE(base::Is(src.Stat(scope.ctx(), "f").error(), base::kErrCanceled));
  EXPECT_TRUE(base::Is(src.Open(scope.ctx(), "f").error(), base::kErrCanceled));
  EXPECT_TRUE(base::Is(
      src.ListDirEntries(scope.ctx(), ".",
                         [](const FileInfo&) { return base::Error(); }),
      base::kErrCanceled));
}

}  // namespace
}  // namespace reduvoduvi::capture
