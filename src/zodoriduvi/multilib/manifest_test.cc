/*
 * Checks the manifest code from rule checking to storage on a real file system. The validation
 * cases run on entries in memory, while the file cases work in a temporary directory of their own,
 * writing through WriteManifestCommitted and reading back with ReadManifest or as raw bytes. A
 * commit is judged by three things together: the committed flag, the error, and what is left in
 * the directory. The last test first counts the steps of a successful commit through a FaultEnv,
 * then repeats the commit with a fault at each of those steps, restoring the old manifest between
 * rounds.
 */
#include "zodoriduvi/multilib/manifest.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "base/fault_env.h"
#include "base/files.h"
#include "base/oserror.h"

namespace zodoriduvi::multilib {
namespace {

// The defaults pass the id, generation and directory checks, so a case has to spoil just the field
// it is about. An empty scope is the exception: version 1 accepts it, version 2 refuses it.
LibraryManifestEntry Entry(std::string id, std::string scope = "",
                           std::optional<bool> enabled = std::nullopt) {
  LibraryManifestEntry e;
  e.library_id = std::move(id);
  e.generation = 1;
  e.cold_dir = "c";
  e.hot_dir = "h";
  e.scope = std::move(scope);
  e.enabled = enabled;
  return e;
}

// Sorted because readdir promises no order. A directory that cannot be opened gives an empty list,
// so comparing with an expected file name fails in that case too.
std::vector<std::string> DirNames(const std::string& dir) {
  std::vector<std::string> out;
  DIR* d = ::opendir(dir.c_str());
  if (!d) return out;
  while (dirent* e = ::readdir(d)) {
    std::string n = e->d_name;
    if (n != "." && n != "..") out.push_back(n);
  }
  ::closedir(d);
  std::sort(out.begin(), out.end());
  return out;
}

TEST(ManifestTest, ValidationReportsTheFirstFailureInOrder) {
  // Disabled entries here have neither directories nor a scope. The cases show that they pass
  // without them, yet their ids still count as duplicates.
  auto disabled = [](std::string id) {
    LibraryManifestEntry e = Entry(std::move(id), "", false);
    e.cold_dir = e.hot_dir = "";
    return e;
  };
  // Shares its id with the entry before it in the case below, so the expected message also pins
  // the order: a missing generation is reported ahead of a duplicate id.
  LibraryManifestEntry no_gen = Entry("a", "s");
  no_gen.generation = 0;
  LibraryManifestEntry no_cold = Entry("b", "s");
  // A blank directory counts as missing, just like the empty one in no_hot.
  no_cold.cold_dir = " ";
  LibraryManifestEntry no_hot = Entry("b", "s");
  no_hot.hot_dir = "";
  // Ids are compared as written, so "a" and " a" may stand together, though an id of blanks is
  // missing. Scopes are compared trimmed: " photos " collides with "photos". In version 1 an empty
  // scope falls back to the trimmed id, which is why "a" and " a " collide there. A disabled entry
  // may repeat the scope of an enabled one.
  struct Case {
    int64_t version;
    std::vector<LibraryManifestEntry> entries;
    std::string want;  // "" for valid
  } cases[] = {
      {0, {}, "unsupported manifest version 0"},
      {3, {}, "unsupported manifest version 3"},
      {2, {}, ""},
      {2, {Entry("  ", "s")}, "libraries[0]: missing library id"},
      {2, {Entry("a", "x"), no_gen}, "libraries[1]: missing generation"},
      {2, {Entry("a", "x"), disabled("a")}, "duplicate library id \"a\""},
      {2, {Entry("a", "x"), Entry(" a", "y")}, ""},
      {2, {Entry("a", "x"), no_cold}, "libraries[1]: missing coldDir"},
      {2, {no_hot}, "libraries[0]: missing hotDir"},
      {2, {disabled("a"), Entry("b", "x"), disabled("c")}, ""},
      {1, {Entry("a"), Entry(" a ")}, "duplicate library scope \"a\""},
      {2, {Entry("a")}, "libraries[0]: invalid scope: missing scope"},
      {2,
       {Entry("a", "..")},
       "libraries[0]: invalid scope: reserved scope \"..\""},
      {2,
       {Entry("a", ".")},
       "libraries[0]: invalid scope: reserved scope \".\""},
      {2,
       {Entry("a", "a/b")},
       "libraries[0]: invalid scope: scope must not contain slash"},
      {2,
       {Entry("a", " photos "), Entry("b", "photos")},
       "duplicate library scope \"photos\""},
      {2, {Entry("a", "x"), Entry("b", "x", false)}, ""},
  };
  for (const Case& c : cases) {
    base::Error err = ValidateManifest(c.version, c.entries);
    EXPECT_EQ(err ? err.Message() : "", c.want);
    if (err) {
      EXPECT_EQ(base::CategoryOf(err), base::Category::kInvalidArgument);
    }
  }
}

TEST(ManifestTest, WrittenFileIsExactAndAtomic) {
  auto tmp = base::TempDir::Create();
  ASSERT_TRUE(tmp);
  // Neither store nor lib exists yet, so the write has to create both levels.
  const std::string dir = tmp->path() + "/store/lib";
  const std::string path = dir + "/library_manifest.json";
  LibraryManifestEntry a = Entry("a", "photos", true);
  a.cold_format = "cold-v2-file";
  a.hot_format = "hot-v2";
  a.display_name = "My <Photos>";
  a.root_path = "/srv/photos";
  LibraryManifestEntry b = Entry("b", "docs");
  CommitResult r = WriteManifestCommitted(path, 2, {a, b});
  EXPECT_TRUE(r.committed);
  ASSERT_FALSE(r.error) << r.error.Message();
  auto text = base::ReadFile(path);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text,
            "{\n"
            "  \"version\": 2,\n"
            "  \"libraries\": [\n"
            "    {\n"
            "      \"libraryId\": \"a\",\n"
            "      \"generation\": 1,\n"
            "      \"coldDir\": \"c\",\n"
            "      \"hotDir\": \"h\",\n"
            "      \"coldFormat\": \"cold-v2-file\",\n"
            "      \"hotFormat\": \"hot-v2\",\n"
            "      \"scope\": \"photos\",\n"
            "      \"displayName\": \"My \\u003cPhotos\\u003e\",\n"
            "      \"rootPath\": \"/srv/photos\",\n"
            "      \"enabled\": true\n"
            "    },\n"
            "    {\n"
            "      \"libraryId\": \"b\",\n"
            "      \"generation\": 1,\n"
            "      \"coldDir\": \"c\",\n"
            "      \"hotDir\": \"h\",\n"
            "      \"scope\": \"docs\"\n"
            "    }\n"
            "  ]\n"
            "}\n");
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The mask 07777 takes in the setuid, setgid and sticky bits, so none of these may be set
  // either.
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u & ~::umask(::umask(0)));
  // The manifest must be alone here: a temporary file left by the commit would show up as a second
  // name.
  EXPECT_EQ(DirNames(dir), (std::vector<std::string>{"library_manifest.json"}));

  auto back = ReadManifest(path);
  ASSERT_TRUE(back) << back.error().Message();
  EXPECT_EQ(back->version, 2);
  EXPECT_EQ(back->libraries, (std::vector<LibraryManifestEntry>{a, b}));

  // An invalid manifest touches nothing.
  r = WriteManifestCommitted(path, 2, {Entry("a")});
  EXPECT_FALSE(r.committed);
  EXPECT_EQ(r.error.Message(), "libraries[0]: invalid scope: missing scope");
  // Compares the bytes again, since a rejected write must leave the previous manifest as it was.
  auto same = base::ReadFile(path);
  ASSERT_TRUE(same);
  EXPECT_EQ(*same, *text);
}

TEST(ManifestTest, FailedRenameLeavesNoTemporaryFile) {
  auto tmp = base::TempDir::Create();
  ASSERT_TRUE(tmp);
  // A directory in the manifest's place: the rename over it fails.
  const std::string path = tmp->path() + "/library_manifest.json";
  // Creating the child also creates a directory at the manifest path itself, and a regular file
  // cannot be renamed over a directory.
  ASSERT_FALSE(base::MkdirAll(path + "/inside", 0755));
  CommitResult r = WriteManifestCommitted(path, 2, {Entry("a", "s")});
  EXPECT_FALSE(r.committed);
  ASSERT_TRUE(r.error);
  // The one name expected is the blocking directory, so the temporary file must have been removed
  // after the failed rename.
  EXPECT_EQ(DirNames(tmp->path()),
            (std::vector<std::string>{"library_manifest.json"}));
}

TEST(ManifestTest, ReadingIsLenientInLayoutStrictInRules) {
  auto tmp = base::TempDir::Create();
  ASSERT_TRUE(tmp);
  const std::string path = tmp->path() + "/m.json";
  // Unknown keys are skipped and a null library list reads as empty. A missing version reads as 0,
  // which the version rule then refuses.
  struct Case {
    std::string text;
    std::string want_error;
    size_t want_entries;
  } cases[] = {
      {R"({"version":1,"libraries":null})", "", 0},
      {R"({"version":2,"extra":[1],"libraries":[{"libraryId":"a",)"
       R"("generation":4,"coldDir":"c","hotDir":"h","scope":"s","x":true}]})",
       "", 1},
      {R"({"libraries":[]})", "unsupported manifest version 0", 0},
  };
  for (const Case& c : cases) {
    ASSERT_FALSE(base::WriteFile(path, c.text));
    auto m = ReadManifest(path);
    EXPECT_EQ(m ? "" : m.error().Message(), c.want_error) << c.text;
    if (m) {
      EXPECT_EQ(m->libraries.size(), c.want_entries);
    }
  }
  ASSERT_FALSE(base::WriteFile(path, "[1]"));
  auto bad = ReadManifest(path);
  ASSERT_FALSE(bad);
  // Only the start of the message is pinned, leaving its remaining detail free to change.
  EXPECT_TRUE(bad.error().Message().starts_with("json: cannot unmarshal"))
      << bad.error().Message();

  auto missing = ReadManifest(tmp->path() + "/none.json");
  ASSERT_FALSE(missing);
  EXPECT_EQ(base::CategoryOf(missing.error()), base::Category::kNotFound);
}

TEST(ManifestTest, DerivedValuesAndPaths) {
  // The blank scope makes EffectiveScope fall back to the id, trimmed from " lib " to "lib". With
  // enabled unset, the entry counts as enabled.
  LibraryManifestEntry e = Entry(" lib ", "  ");
  EXPECT_TRUE(e.IsEnabled());
  EXPECT_EQ(e.EffectiveScope(), "lib");
  EXPECT_EQ(e.EffectiveDisplayName(), "lib");
  e.display_name = " Shown ";
  EXPECT_EQ(e.EffectiveDisplayName(), "Shown");
  e.enabled = false;
  EXPECT_FALSE(e.IsEnabled());

  const std::string m = "/store/lib/library_manifest.json";
  // Relative paths are taken from the directory holding the manifest, not from the working
  // directory.
  EXPECT_EQ(ResolveManifestPath(m, "generations/3/cold.v2.file"),
            "/store/lib/generations/3/cold.v2.file");
  // An absolute path ignores the manifest's place but is still cleaned: "." and the doubled slash
  // go, and "c/.." cancels out, leaving /a/b/d.
  EXPECT_EQ(ResolveManifestPath(m, "/a/./b//c/../d"), "/a/b/d");
  // The leading blank is kept as part of the name, unlike in ids and scopes, where it is trimmed.
  EXPECT_EQ(ResolveManifestPath(m, " x"), "/store/lib/ x");
}

}  // namespace
}  // namespace zodoriduvi::multilib

namespace zodoriduvi::multilib {
namespace {

// Every step of the commit failed once, and killed once before a power cut:
// the manifest is always the old file or the new one, a plain failure
// leaves no temporary file, and committed is true exactly when the rename
// happened.
TEST(ManifestTest, EveryStepFailedOrKilled) {
  auto tmp = base::TempDir::Create();
  ASSERT_TRUE(tmp);
  const std::string dir = tmp->path() + "/lib";
  const std::string path = dir + "/library_manifest.json";
  ASSERT_FALSE(WriteManifestCommitted(path, 2, {Entry("old", "s")}).error);
  auto old_text = base::ReadFile(path);
  ASSERT_TRUE(old_text);
  const std::vector<LibraryManifestEntry> next = {Entry("new", "s")};
  auto new_text = EncodeManifest(2, next);
  ASSERT_TRUE(new_text);

  int64_t steps = 0;
  {
    // A run without faults counts the operations of one commit, which bounds the loop below. The
    // old manifest is then put back through the plain overload.
    base::FaultEnv env(base::DefaultEnv());
    CommitResult r = WriteManifestCommitted(env, path, 2, next);
    ASSERT_TRUE(r.committed);
    ASSERT_FALSE(r.error);
    steps = env.OpCount(base::FaultOp::kAny);
    ASSERT_FALSE(WriteManifestCommitted(path, 2, {Entry("old", "s")}).error);
  }
  // Guards against a loop with nothing to do: if the commit bypassed env, the count would be 0 and
  // the test would pass without trying a fault.
  ASSERT_GT(steps, 4);
  for (int64_t n = 1; n <= steps; ++n) {
    for (auto action : {base::FaultAction::kFail, base::FaultAction::kCrash}) {
      SCOPED_TRACE("step " + std::to_string(n) +
                   (action == base::FaultAction::kFail ? " fail" : " crash"));
      base::FaultEnv env(base::DefaultEnv());
      // Operations are numbered from 1 and kAny counts each kind, so n walks through the whole
      // commit.
      env.InjectFault(base::FaultOp::kAny, static_cast<int>(n), action);
      CommitResult r = WriteManifestCommitted(env, path, 2, next);
      // An error is expected at each step, including those after the rename, so error and
      // committed can both be set. The file contents must follow committed, not the error.
      EXPECT_TRUE(r.error);
      auto now = base::ReadFile(path);
      ASSERT_TRUE(now);
      EXPECT_EQ(*now, r.committed ? *new_text : *old_text);
      if (action == base::FaultAction::kFail) {
        EXPECT_EQ(DirNames(dir),
                  (std::vector<std::string>{"library_manifest.json"}));
      } else {
        env.PowerCut();
        auto after = base::ReadFile(path);
        ASSERT_TRUE(after);
        // After a power cut either version is allowed, whatever committed said, but a missing,
        // torn or mixed file is not.
        EXPECT_TRUE(*after == *old_text || *after == *new_text);
      }
      // Back to the old manifest, no leftovers, for the next round.
      for (const std::string& name : DirNames(dir)) {
        // A crashed commit cannot clean up after itself, so its temporary file may still be here
        // and would break the directory check of a later round.
        if (name != "library_manifest.json") {
          ASSERT_EQ(::unlink((dir + "/" + name).c_str()), 0);
        }
      }
      ASSERT_FALSE(WriteManifestCommitted(path, 2, {Entry("old", "s")}).error);
    }
  }
}

}  // namespace
}  // namespace zodoriduvi::multilib
