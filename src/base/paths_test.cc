/*
 * Checks the lexical path functions on strings alone, and the link-following and globbing ones on
 * a real directory tree. The lexical tests run tables of inputs and expected outputs, and one
 * compares PathClean with a second implementation over thousands of short strings. PathsFsTest
 * gives each file-system test its own temporary root, already resolved, so results can be compared
 * with P() byte for byte. The link test depends on its order: the tree is built first, absolute
 * paths are checked, then the process changes directory for the relative cases and changes back.
 */
#include "base/paths.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "base/oserror.h"

namespace base {
namespace {

// Only an element that is exactly ".." goes up, so ".../a" and "..a/b" stay as they are. The
// expected column is cleaned too, which pins the header's rule that a clean path equals its own
// PathClean.
TEST(PathsTest, Clean) {
  const char* cases[][2] = {
      {"", "."},
      {"a//b/", "a/b"},
      {"./a/b", "a/b"},
      {"a/..", "."},
      {"a/../..", ".."},
      {"../../a", "../../a"},
      {"/../x", "/x"},
      {"//a", "/a"},
      {"/.", "/"},
      {"/..", "/"},
      {"a/./b/../c/", "a/c"},
      {"/a/b/../../..", "/"},
      {"/", "/"},
      {".", "."},
      {"..", ".."},
      {"a/b/c/../../../..", ".."},
      {"abc/def/../..", "."},
      {"/a/b/c/..", "/a/b"},
      {".../a", ".../a"},
      {"..a/b", "..a/b"},
  };
  for (auto& c : cases) {
    EXPECT_EQ(PathClean(c[0]), c[1]) << c[0];
    EXPECT_EQ(PathClean(c[1]), c[1]) << "clean is idempotent for " << c[1];
  }
}

// Every path of up to eight bytes of "a", "." and "/" cleans as the
// element-by-element rule says, whether it is clean already (returned as
// it is) or rewritten.
TEST(PathsTest, CleanAgreesWithTheElementRule) {
  // A plain model of cleaning: split at slashes, keep a stack of elements, join them again.
  // "a/../.." pushes "a", pops it, then pushes the second ".." because the stack is empty and the
  // path is relative, giving "..".
  auto rule = [](const std::string& p) {
    const bool rooted = !p.empty() && p[0] == '/';
    std::vector<std::string> elems;
    size_t start = 0;
    // Runs one step past the last byte so that a final element with no slash after it is handled
    // too.
    for (size_t i = 0; i <= p.size(); ++i) {
      if (i < p.size() && p[i] != '/') continue;
      const std::string e = p.substr(start, i - start);
      start = i + 1;
      if (e.empty() || e == ".") continue;
      if (e == "..") {
        // A ".." cancels a name but not an earlier "..", so "../.." keeps both. With nothing to
        // cancel it stays in a relative path and is dropped at the root.
        if (!elems.empty() && elems.back() != "..") {
          elems.pop_back();
        } else if (!rooted) {
          elems.push_back(e);
        }
        continue;
      }
      elems.push_back(e);
    }
    std::string out = rooted ? "/" : "";
    for (size_t i = 0; i < elems.size(); ++i) {
      if (i > 0) out += "/";
      out += elems[i];
    }
    // Only a relative path can end up empty here, since a rooted one has at least its "/".
    return out.empty() ? std::string(".") : out;
  };
  // Grown one length at a time: the strings in [from, to) have length len and each gives three of
  // length len + 1. With the empty string that makes 1 + 3 + ... + 3^8 = 9841 paths.
  std::vector<std::string> paths = {""};
  for (size_t len = 0, from = 0; len < 8; ++len) {
    // Taken before the inner loop, because push_back makes paths longer while it is being walked.
    const size_t to = paths.size();
    for (size_t i = from; i < to; ++i) {
      for (char c : {'a', '.', '/'}) paths.push_back(paths[i] + c);
    }
    from = to;
  }
  for (const std::string& p : paths) {
    ASSERT_EQ(PathClean(p), rule(p)) << p;
    // The empty string is where the two functions differ: PathClean gives "." and PathJoin gives
    // "".
    ASSERT_EQ(PathJoin({p}), p.empty() ? "" : rule(p)) << p;
  }
}

TEST(PathsTest, JoinBaseDirExt) {
  EXPECT_EQ(PathJoin({"a", "", "b"}), "a/b");
  EXPECT_EQ(PathJoin({"", ""}), "");
  EXPECT_EQ(PathJoin({}), "");
  // The root's own slash and the separator give "//../x", and the ".." has nothing above the root
  // to remove.
  EXPECT_EQ(PathJoin({"/", "..", "x"}), "/x");
  EXPECT_EQ(PathJoin({"a/", "/b"}), "a/b");
  EXPECT_EQ(PathJoin({"a", "../.."}), "..");
  EXPECT_EQ(PathJoin(std::vector<std::string>{"/x", "y"}), "/x/y");
  // PathAppend keeps what the caller wrote.
  const char* append[][3] = {{"", "x", "x"},
                             {"/", "x", "/x"},
                             {"a/", "x", "a/x"},
                             {"./d/../e", "x", "./d/../e/x"},
                             {"a", "", "a/"}};
  // The separator is added even before an empty name, so "a" and "" give "a/".
  for (auto& c : append) EXPECT_EQ(PathAppend(c[0], c[1]), c[2]) << c[0];

  const char* base[][2] = {{"", "."},   {"/", "/"}, {"//", "/"}, {"a/b/", "b"},
                           {"/a", "a"}, {"a", "a"}, {"a//", "a"}};
  for (auto& c : base) EXPECT_EQ(PathBase(c[0]), c[1]) << c[0];
  const char* dir[][2] = {{"", "."},       {"a", "."},      {"/a", "/"},
                          {"/", "/"},      {"a/b/", "a/b"}, {"a/b", "a"},
                          {"//a//b", "/a"}};
  // A trailing slash counts as having an empty last element here, so "a/b/" gives "a/b", while
  // PathBase of the same path gives "b".
  for (auto& c : dir) EXPECT_EQ(PathDir(c[0]), c[1]) << c[0];
  const char* ext[][2] = {{"a.tar.gz", ".gz"},
                          {".bashrc", ".bashrc"},
                          {"a.", "."},
                          {"a.b/c", ""},
                          {"", ""},
                          {"/x/y.txt", ".txt"}};
  for (auto& c : ext) EXPECT_EQ(PathExt(c[0]), c[1]) << c[0];
  EXPECT_TRUE(PathIsAbs("/a"));
  EXPECT_FALSE(PathIsAbs("a/b"));
  EXPECT_FALSE(PathIsAbs(""));
}

TEST(PathsTest, Rel) {
  const char* ok[][3] = {
      {"/a", "/a/b", "b"},
      {"/a/b", "/a", ".."},
      {"/a", "/ab", "../ab"},
      {"/a", "/a", "."},
      {"/a", "/a/..b", "..b"},
      {"a/b", "a/../c", "../../c"},
      {"", "a", "a"},
      {"/", "/a/b", "a/b"},
      {"/a/b/c", "/x", "../../../x"},
      {"..", "../a", "a"},
      {".", "..", ".."},
  };
  // Both sides are cleaned and compared by whole elements. For "a/b" and "a/../c" the target is
  // "c", which shares nothing with the base, so the answer climbs twice: "../../c".
  for (auto& c : ok) {
    Result<std::string> r = PathRel(c[0], c[1]);
    ASSERT_TRUE(r) << c[0] << " " << c[1] << ": " << r.error().Message();
    EXPECT_EQ(*r, c[2]) << c[0] << " " << c[1];
  }
  const char* bad[][3] = {
      {"a", "/b", "Rel: can't make /b relative to a"},
      {"/a", "b", "Rel: can't make b relative to /a"},
      {"../a", "b", "Rel: can't make b relative to ../a"},
  };
  // From "../a" the way back to "b" would need the name of the directory that ".." left, which the
  // text alone does not give.
  for (auto& c : bad) {
    Result<std::string> r = PathRel(c[0], c[1]);
    ASSERT_FALSE(r) << c[0];
    EXPECT_EQ(r.error().Message(), c[2]);
  }
  EXPECT_TRUE(PathWithin("/a", "/a/..b"));
  EXPECT_TRUE(PathWithin("/a", "/a"));
  EXPECT_TRUE(PathWithin("/a", "/a/b/c"));
  EXPECT_FALSE(PathWithin("/a", "/ab"));
  // The target is cleaned first: "/a/../b" is "/b", which is "../b" from "/a".
  EXPECT_FALSE(PathWithin("/a", "/a/../b"));
  EXPECT_FALSE(PathWithin("/a/b", "/a"));
  // PathRel fails for this mixed pair, and PathWithin turns the failure into false.
  EXPECT_FALSE(PathWithin("a", "/a"));
}

TEST(PathsTest, Match) {
  // When bad is set, match is not looked at. The malformed rows include patterns whose fault lies
  // after the point where the name has run out or already failed, such as "a[" with "a" and "*x["
  // with "abc": the error must still be reported, not a plain false.
  struct Case {
    const char* pattern;
    const char* name;
    bool match;
    bool bad;
  } cases[] = {
      {"*", ".bashrc", true, false},
      {"*", "a/b", false, false},
      {"a*", "abc", true, false},
      {"a*/b", "abc/b", true, false},
      {"a*b*c*d*e*/f", "axbxcxdxe/f", true, false},
      {"a*b*c*d*e*/f", "axbxcxdxexxx/fff", false, false},
      {"a*b?c*x", "abxbbxdbxebxczzx", true, false},
      {"ab[c]", "abc", true, false},
      {"ab[b-d]", "abc", true, false},
      {"ab[^c]", "abc", false, false},
      {"ab[^e-g]", "abc", true, false},
      {"a?b", "a☺b", true, false},
      {"a?b", "a/b", false, false},
      {"a\\*b", "a*b", true, false},
      {"a\\*b", "ab", false, false},
      {"[\\]a]", "]", true, false},
      {"*.txt", "a.txt", true, false},
      {"[", "a", false, true},
      {"[^", "a", false, true},
      {"[^bc", "a", false, true},
      {"a[", "a", false, true},
      {"a[", "ab", false, true},
      {"*x[", "abc", false, true},
      {"a\\", "a", false, true},
      {"[-]", "-", false, true},
      {"[x-]", "x", false, true},
      {"[]a]", "]", false, true},
      {"", "", true, false},
      {"", "a", false, false},
  };
  for (const Case& c : cases) {
    Result<bool> r = PathMatch(c.pattern, c.name);
    if (c.bad) {
      ASSERT_FALSE(r) << c.pattern;
      EXPECT_EQ(r.error(), kErrBadPattern);
      EXPECT_EQ(r.error().Message(), "syntax error in pattern");
    } else {
      ASSERT_TRUE(r) << c.pattern;
      EXPECT_EQ(*r, c.match) << c.pattern << " ~ " << c.name;
    }
  }
}

// Owns a temporary directory that is made before each test and removed after it. Paths given to
// P() and Touch() are relative to that directory.
class PathsFsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X's, so this must be a writable array.
    char tmpl[] = "/tmp/paths_test-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    // The temp dir itself may sit behind a link; compare resolved paths.
    char* real = realpath(tmpl, nullptr);
    // realpath allocated the buffer, so the name is copied out before it is freed.
    root_ = real;
    free(real);
  }
  void TearDown() override {
    std::string cmd = "rm -rf '" + root_ + "'";
    ASSERT_EQ(system(cmd.c_str()), 0);
  }
  std::string P(const std::string& rel) { return root_ + "/" + rel; }
  // The stream is a temporary, so the file is written and closed before Touch returns. The parent
  // directory must exist already.
  void Touch(const std::string& rel) { std::ofstream(P(rel)) << "x"; }
  std::string root_;
};

TEST_F(PathsFsTest, EvalSymlinksAndCanonical) {
  ASSERT_EQ(mkdir(P("d").c_str(), 0755), 0);
  ASSERT_EQ(mkdir(P("d/e").c_str(), 0755), 0);
  Touch("d/e/f");
  // A relative link target is read from the directory holding the link: "rel" leads to d/e under
  // the root, and "../e/f" in d/e leads to d/e/f. The target need not exist, which allows
  // "dangling".
  ASSERT_EQ(symlink("d/e", P("rel").c_str()), 0);
  ASSERT_EQ(symlink(P("d").c_str(), P("abs").c_str()), 0);
  ASSERT_EQ(symlink("../e/f", P("d/e/up").c_str()), 0);
  ASSERT_EQ(symlink("nowhere/x", P("dangling").c_str()), 0);

  EXPECT_EQ(EvalSymlinks(P("rel/f")).value(), P("d/e/f"));
  EXPECT_EQ(EvalSymlinks(P("abs/e/../e/f")).value(), P("d/e/f"));
  EXPECT_EQ(EvalSymlinks(P("d/e/up")).value(), P("d/e/f"));
  EXPECT_EQ(EvalSymlinks(P("./d//e/")).value(), P("d/e"));

  Result<std::string> missing = EvalSymlinks(P("d/missing/x"));
  ASSERT_FALSE(missing);
  // The error names the first component that is missing, not the whole path that was asked for.
  EXPECT_EQ(missing.error().Message(),
            "lstat " + P("d/missing") + ": no such file or directory");
  EXPECT_TRUE(IsNotExist(missing.error()));
  Result<std::string> notdir = EvalSymlinks(P("d/e/f/g"));
  ASSERT_FALSE(notdir);
  EXPECT_EQ(notdir.error().Message(), "not a directory");

  // The canonical path resolves what exists and keeps the missing tail,
  // following a dangling link to where the file would appear.
  EXPECT_EQ(CanonicalPath(P("rel/new/sub")).value(), P("d/e/new/sub"));
  EXPECT_EQ(CanonicalPath(P("abs/e/f")).value(), P("d/e/f"));
  EXPECT_EQ(CanonicalPath(P("dangling")).value(), P("nowhere/x"));
  // Here "f" exists but is a regular file, so "g" is not a tail that could be created later, and
  // the call fails.
  EXPECT_FALSE(CanonicalPath(P("d/e/f/g")));

  // Relative input gives a relative result.
  char cwd[4096];
  // The working directory belongs to the whole process. It is saved because TearDown deletes
  // root_, and later tests must not be left inside it.
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  ASSERT_EQ(chdir(root_.c_str()), 0);
  EXPECT_EQ(EvalSymlinks("rel/f").value(), "d/e/f");
  // After a link the kernel's ".." is the link target's parent, which
  // PathJoin's cleaning would lose and PathAppend keeps.
  struct stat st;
  // "rel" leads to d/e, so the kernel takes "rel/.." as d. There is no d/f, but d/e/f exists.
  EXPECT_EQ(stat(PathAppend("rel/..", "f").c_str(), &st), -1);
  EXPECT_EQ(stat(PathAppend("rel/..", "e/f").c_str(), &st), 0);
  EXPECT_EQ(PathJoin({"rel/..", "e/f"}), "e/f");
  // CanonicalPath makes its input absolute first, so unlike EvalSymlinks it gives an absolute
  // result here.
  EXPECT_EQ(CanonicalPath("rel/new").value(), P("d/e/new"));
  EXPECT_EQ(PathAbs("x/../y").value(), P("y"));
  EXPECT_EQ(PathAbs("/a/./b").value(), "/a/b");
  ASSERT_EQ(chdir(cwd), 0);
}

TEST_F(PathsFsTest, Glob) {
  ASSERT_EQ(mkdir(P("a").c_str(), 0755), 0);
  ASSERT_EQ(mkdir(P("b").c_str(), 0755), 0);
  Touch("a/x.txt");
  Touch("a/.h.txt");
  Touch("b/y.txt");
  Touch("b/z.log");
  auto g = PathGlob(P("*/*.txt"));
  ASSERT_TRUE(g);
  // The leading dot is matched by '*', and '.' sorts before 'x' bytewise, so the hidden file comes
  // first.
  EXPECT_EQ(*g, (std::vector<std::string>{P("a/.h.txt"), P("a/x.txt"),
                                          P("b/y.txt")}));
  EXPECT_EQ(PathGlob(P("a/x.txt")).value(),
            std::vector<std::string>{P("a/x.txt")});
  // A directory that is missing gives an empty list, while a malformed pattern is still an error.
  EXPECT_TRUE(PathGlob(P("nope/*")).value().empty());
  EXPECT_EQ(PathGlob(P("[")).error(), kErrBadPattern);
}

}  // namespace
}  // namespace base
