/*
 * Checks the mode word against fixed numbers, then the file calls against a real temporary
 * directory, and last the environment lookups. The first two tests share their numbers: one turns
 * them into text, the other derives them from st_mode, so together they pin both the bit layout
 * and its printed form. The later tests compare whole error messages, so changing the wording
 * breaks them.
 */
#include "base/fileinfo.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "base/env_guard_for_testing.h"
#include "base/files.h"
#include "base/oserror.h"

namespace base {
namespace {

// The row for 0 shows the '-' that stands in when no high bit is set; the last row sets all of
// bits 31 to 19 and so prints every letter in order.
TEST(FileInfoTest, ModeText) {
  struct Case {
    FileMode m;
    const char* text;
  } cases[] = {
      {420, "-rw-r--r--"},
      {2147484141u, "drwxr-xr-x"},
      {134218239, "Lrwxrwxrwx"},
      {69206416, "Dcrw--w----"},
      {67109296, "Drw-rw----"},
      {8389101, "urwxr-xr-x"},
      {2148532735u, "dtrwxrwxrwx"},
      {2151678461u, "dgrwxrwxr-x"},
      {33554852, "prw-r--r--"},
      {16777709, "Srwxr-xr-x"},
      {0, "----------"},
      {0xFFF80000u | 0777, "dalTLDpSugct?rwxrwxrwx"},
  };
  for (const Case& c : cases) EXPECT_EQ(FileModeString(c.m), c.text) << c.m;
}

TEST(FileInfoTest, ModeFromStat) {
  EXPECT_EQ(FileModeFromStat(S_IFREG | 0644), 420u);
  EXPECT_EQ(FileModeFromStat(S_IFDIR | 0755), 2147484141u);
  EXPECT_EQ(FileModeFromStat(S_IFLNK | 0777), 134218239u);
  EXPECT_EQ(FileModeFromStat(S_IFCHR | 0620), 69206416u);
  EXPECT_EQ(FileModeFromStat(S_IFBLK | 0660), 67109296u);
  EXPECT_EQ(FileModeFromStat(S_IFREG | S_ISUID | 0755), 8389101u);
  EXPECT_EQ(FileModeFromStat(S_IFDIR | S_ISVTX | 0777), 2148532735u);
  EXPECT_EQ(FileModeFromStat(S_IFDIR | S_ISGID | 0775), 2151678461u);
  EXPECT_EQ(FileModeFromStat(S_IFIFO | 0644), 33554852u);
  EXPECT_EQ(FileModeFromStat(S_IFSOCK | 0755), 16777709u);
  // Ties the literal in the header to the named bits. Setuid, setgid and sticky are left out, so
  // they never make a file count as irregular.
  EXPECT_EQ(kModeType, kModeDir | kModeSymlink | kModeNamedPipe | kModeSocket |
                           kModeDevice | kModeCharDevice | kModeIrregular);
}

TEST(FileInfoTest, StatAndReadDir) {
  Result<TempDir> td = TempDir::Create();
  ASSERT_TRUE(td);
  const std::string d = td->path();
  ASSERT_FALSE(WriteFile(d + "/b", "12345"));
  ASSERT_FALSE(WriteFile(d + "/\xc3\xa9", ""));
  ASSERT_FALSE(WriteFile(d + "/A", ""));
  ASSERT_EQ(mkdir((d + "/sub").c_str(), 0755), 0);
  // The target is relative to the directory of the link, so it resolves to the file b beside it
  // whatever the working directory is.
  ASSERT_EQ(symlink("b", (d + "/link").c_str()), 0);
  ASSERT_EQ(mkfifo((d + "/fifo").c_str(), 0644), 0);

  Result<FileInfo> fi = Stat(d + "/link");
  ASSERT_TRUE(fi);
  EXPECT_EQ(fi->name, "link");
  // Five is the length of b's content; the link's own size would be 1, the length of its target
  // text.
  EXPECT_EQ(fi->size, 5);
  EXPECT_TRUE(FileModeIsRegular(fi->mode));
  Result<FileInfo> li = Lstat(d + "/link");
  EXPECT_EQ(li->mode & kModeType, kModeSymlink);
  EXPECT_TRUE(SameFile(*fi, *Stat(d + "/b")));
  EXPECT_FALSE(SameFile(*fi, *li));

  Result<FileInfo> missing = Stat(d + "/nope");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(),
            "stat " + d + "/nope: no such file or directory");
  EXPECT_TRUE(IsNotExist(missing.error()));
  // b is a regular file, so going through it gives ENOTDIR, unlike the missing name above.
  EXPECT_EQ(Lstat(d + "/b/x").error().Message(),
            "lstat " + d + "/b/x: not a directory");

  Result<std::vector<DirEntry>> ents = ReadDir(d);
  ASSERT_TRUE(ents);
  std::vector<std::string> names;
  for (const DirEntry& e : *ents) names.push_back(e.name);
  // Byte order puts "A" (0x41) before "b" (0x62) and the UTF-8 name, starting with 0xc3, last. The
  // indexes below rely on this order.
  EXPECT_EQ(names, (std::vector<std::string>{"A", "b", "fifo", "link", "sub",
                                             "\xc3\xa9"}));
  EXPECT_EQ((*ents)[2].type, kModeNamedPipe);
  EXPECT_EQ((*ents)[3].type, kModeSymlink);
  EXPECT_EQ((*ents)[4].type, kModeDir);
  EXPECT_EQ((*ents)[1].type, 0u);
  EXPECT_EQ(ReadDir(d + "/b").error().Message(),
            "open " + d + "/b: not a directory");
}

TEST(FileInfoTest, Locations) {
  EnvGuard a("TMPDIR"), b("HOME"), c("XDG_CONFIG_HOME");
  unsetenv("TMPDIR");
  EXPECT_EQ(TempDirPath(), "/tmp");
  setenv("TMPDIR", "/var/x", 1);
  EXPECT_EQ(TempDirPath(), "/var/x");

  unsetenv("HOME");
  unsetenv("XDG_CONFIG_HOME");
  EXPECT_EQ(UserHomeDir().error().Message(), "$HOME is not defined");
  EXPECT_EQ(UserConfigDir().error().Message(),
            "neither $XDG_CONFIG_HOME nor $HOME are defined");
  setenv("HOME", "/home/u", 1);
  EXPECT_EQ(UserHomeDir().value(), "/home/u");
  EXPECT_EQ(UserConfigDir().value(), "/home/u/.config");
  setenv("XDG_CONFIG_HOME", "rel", 1);
  // HOME is still set here, so the error shows that a relative value does not fall back to it.
  EXPECT_EQ(UserConfigDir().error().Message(),
            "path in $XDG_CONFIG_HOME is relative");
  setenv("XDG_CONFIG_HOME", "/cfg", 1);
  EXPECT_EQ(UserConfigDir().value(), "/cfg");
}

}  // namespace
}  // namespace base
