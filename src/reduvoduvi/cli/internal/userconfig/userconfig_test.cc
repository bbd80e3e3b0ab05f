/*
 * Exercises the configuration code against real files in a temporary directory: name and directory
 * rules, the order of validation errors, the exact bytes and modes written, and credentials. Two
 * tests aim at the storage guarantees, one with many processes updating at once and one with a
 * fault injected at each step of a save. An error object converts to true, so EXPECT_FALSE around
 * a call means that it succeeded.
 */
#include "reduvoduvi/cli/internal/userconfig/userconfig.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <optional>

#include "base/fault_env_for_testing.h"
#include "base/files.h"

namespace reduvoduvi::cli::internal::userconfig {
namespace {

class UserConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto d = base::TempDir::Create();
    ASSERT_TRUE(d);
    dir_.emplace(std::move(*d));
  }
  // This subdirectory does not exist at the start, so the code under test has to create it unless
  // a test does so first.
  std::string Dir() const { return dir_->path() + "/conf"; }
  std::optional<base::TempDir> dir_;
};

mode_t Mode(const std::string& p) {
  // lstat reports on the path itself and does not follow a symbolic link. The mask keeps the
  // set-id and sticky bits, so a stray one would fail the comparison.
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

TEST(NameTest, Rule) {
  // The lists probe both sides of the length limit, 64 and 65 characters.
  for (const std::string& n :
       std::vector<std::string>{"a", std::string(64, 'x'), "0a.b_c-d"}) {
    EXPECT_TRUE(ValidName(n)) << n;
  }
  for (const std::string& n : std::vector<std::string>{
           "", ".a", "-a", "a/b", "a b", std::string(65, 'x')}) {
    EXPECT_FALSE(ValidName(n)) << n;
  }
}

TEST(DirTest, Choice) {
  const char* vars[] = {"REDUVODUVI_CONFIG_DIR", "XDG_CONFIG_HOME", "HOME",
                        "REDUVODUVI_STATE_DIR", "XDG_STATE_HOME"};
  std::map<std::string, std::string> saved;
  // Cleared so that the environment of whoever runs the test cannot decide the result, and put
  // back at the end.
  for (const char* v : vars) {
    if (const char* s = ::getenv(v)) saved[v] = s;
    ::unsetenv(v);
  }
  ::setenv("HOME", "/home/u", 1);
  EXPECT_EQ(*DefaultDir(), "/home/u/.config/quillora/reduvoduvi");
  EXPECT_EQ(*DefaultStateDir(), "/home/u/.local/state/quillora/reduvoduvi");
  ::setenv("XDG_CONFIG_HOME", "rel", 1);
  // A relative XDG value stays relative, unlike the program's own variable, which is made
  // absolute.
  EXPECT_EQ(*DefaultDir(), "rel/quillora/reduvoduvi");
  ::setenv("REDUVODUVI_CONFIG_DIR", "/c", 1);
  EXPECT_EQ(*DefaultDir(), "/c");
  EXPECT_EQ(*ResolveDir("/given"), "/given");
  ::setenv("REDUVODUVI_CONFIG_DIR", "", 1);
  ::unsetenv("XDG_CONFIG_HOME");
  ::unsetenv("HOME");
  // The program's own variable is set but empty at this point, which counts as unset, so the
  // choice falls through to the missing HOME.
  EXPECT_EQ(DefaultDir().error().Message(), "$HOME is not defined");
  for (const char* v : vars) ::unsetenv(v);
  for (const auto& [k, v] : saved) ::setenv(k.c_str(), v.c_str(), 1);
}

TEST_F(UserConfigTest, ValidationOrder) {
  // Each case below copies this valid configuration and breaks one thing, so the message can come
  // from that check alone.
  Config c = *New();
  EXPECT_FALSE(Validate(c));
  Config bad = c;
  bad.schema_version = 2;
  EXPECT_EQ(Validate(bad).Message(), "unsupported config schema version 2");
  bad = c;
  bad.writer_id.clear();
  EXPECT_EQ(Validate(bad).Message(), "writerID is required");
  bad = c;
  bad.repositories.reset();
  EXPECT_EQ(Validate(bad).Message(), "repositories and sources are required");
  bad = c;
  (*bad.repositories)["-x"] = {"t", "", {}};
  EXPECT_EQ(Validate(bad).Message(), "invalid repository name \"-x\"");
  bad = c;
  (*bad.repositories)["r"] = {"", "", {}};
  EXPECT_EQ(Validate(bad).Message(), "repository \"r\" target is required");
  bad = c;
  (*bad.sources)["s"] = {"/p", "s", "", ""};
  EXPECT_EQ(Validate(bad).Message(),
            "source \"s\" path, sourceID, and repository are required");
  bad = c;
  // The configuration has no sources, so the lookup fails; the schedule is only checked for being
  // non-empty.
  bad.plans["p"] = {"s", "* * * * *", true};
  EXPECT_EQ(Validate(bad).Message(),
            "plan \"p\" references unknown source \"s\"");
}

TEST_F(UserConfigTest, LoadAndSave) {
  // Created with a wider mode on purpose: the later check for 0700 shows that saving tightens an
  // existing directory.
  ASSERT_FALSE(base::MkdirAll(Dir(), 0755));
  ASSERT_FALSE(base::WriteFile(
      Path(Dir()), "{\"schemaVersion\":1,\"writerID\":\"w\",\"sources\":{}}"));
  EXPECT_EQ(Load(Dir()).error().Message(),
            "repositories and sources are required");
  ASSERT_FALSE(base::WriteFile(Path(Dir()), "{\"schemaVersion\":1,"));
  EXPECT_TRUE(Load(Dir()).error().Message().starts_with("decode config: "));
  // A null "plans" and an unknown member both load. The save below writes neither, so members the
  // code does not know are lost on the next save.
  ASSERT_FALSE(base::WriteFile(
      Path(Dir()),
      "{\"schemaVersion\":1,\"writerID\":\"w\",\"repositories\":{},"
      "\"sources\":{},\"plans\":null,\"extra\":1}"));
  auto c = Load(Dir());
  ASSERT_TRUE(c);
  EXPECT_TRUE(c->plans.empty());
  ASSERT_FALSE(Save(Dir(), *c));
  EXPECT_EQ(*base::ReadFile(Path(Dir())),
            "{\n  \"schemaVersion\": 1,\n  \"writerID\": \"w\",\n  "
            "\"repositories\": {},\n  \"sources\": {}\n}\n");
  EXPECT_EQ(Mode(Dir()), 0700u);
  EXPECT_EQ(Mode(Path(Dir())), 0600u);
  // No temporary file stays behind.
  for (const auto& e : std::filesystem::directory_iterator(Dir())) {
    EXPECT_FALSE(e.path().filename().string().ends_with(".tmp"));
  }
  // An invalid configuration writes nothing.
  Config bad = *c;
  bad.writer_id.clear();
  EXPECT_TRUE(Save(Dir(), bad));
  // The file still holds the earlier writer identity, so the refused save did not touch it.
  EXPECT_EQ(Load(Dir())->writer_id, "w");
}

// Twenty processes each add one repository at the same moment; the lock
// around load, change and save keeps every one of them.
TEST_F(UserConfigTest, ConcurrentUpdatesLoseNothing) {
  // The file must exist beforehand, because the children call Update with create_missing set to
  // false.
  ASSERT_TRUE(Init(Dir()));
  constexpr int kWriters = 20;
  std::vector<pid_t> pids;
  for (int i = 0; i < kWriters; ++i) {
    // Each child opens the lock file itself and so competes for the lock with the others. It
    // leaves through _exit, which skips destructors and exit handlers, so it cannot delete the
    // temporary directory under its siblings.
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      base::Error err = Update(Dir(), false, [i](Config& c) -> base::Error {
        (*c.repositories)["r" + std::to_string(i)] = {
            "/srv/r" + std::to_string(i), "", {}};
        return {};
      });
      ::_exit(err ? 1 : 0);
    }
    pids.push_back(pid);
  }
  for (pid_t pid : pids) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  auto c = Load(Dir());
  ASSERT_TRUE(c);
  // An update that read the file before another's save and wrote after it would drop an entry and
  // leave fewer than 20.
  EXPECT_EQ(c->repositories->size(), static_cast<size_t>(kWriters));
}

// Saves a changed configuration over a durable one with a crash or a
// failure at every step, then cuts the power: the file loads as the old
// configuration or the new one, and no temporary file is left.
TEST_F(UserConfigTest, SaveSurvivesACrashAtEveryStep) {
  auto old_config = Init(Dir());
  ASSERT_TRUE(old_config);
  Config new_config = *old_config;
  (*new_config.repositories)["nas"] = {"/srv/nas", "", {}};
  const int64_t steps = base::testing::AtEveryStep(
      base::DefaultEnv(),
      [&](base::Env* env) {
        // The old configuration goes in through the default environment and only the second save
        // uses `env`, so the injected fault falls on the replacement.
        if (base::Error err = Save(Dir(), *old_config)) return err;
        return Save(Dir(), new_config, env);
      },
      [&](const base::Error& err) {
        EXPECT_TRUE(base::Is(err, base::kErrInjected)) << err.Message();
        auto got = Load(Dir());
        ASSERT_TRUE(got) << got.error().Message();
        EXPECT_EQ(got->writer_id, old_config->writer_id);
        // Both outcomes are allowed because a fault in the directory sync comes after the rename,
        // when the new file may already be in place.
        EXPECT_TRUE(*got->repositories == *old_config->repositories ||
                    *got->repositories == *new_config.repositories);
        std::vector<std::string> names;
        for (const auto& e : std::filesystem::directory_iterator(Dir())) {
          names.push_back(e.path().filename());
        }
        std::sort(names.begin(), names.end());
        // The lock file is expected to remain, since nothing removes it after use.
        EXPECT_EQ(names, (std::vector<std::string>{"config.json",
                                                   "config.json.lock"}));
      });
  EXPECT_GE(steps, 6);  // create, write, sync, close, rename, directory sync
}

TEST_F(UserConfigTest, Credentials) {
  auto p =
      SaveCredential(Dir(), "nas", "REDUVODUVI_WEBDAV_PASSWORD", "s3cret\n");
  ASSERT_TRUE(p);
  EXPECT_EQ(*p, Dir() + "/credentials/nas/REDUVODUVI_WEBDAV_PASSWORD");
  // The trailing newline must survive, as a credential is stored byte for byte.
  EXPECT_EQ(*base::ReadFile(*p), "s3cret\n");
  EXPECT_EQ(Mode(*p), 0600u);
  EXPECT_EQ(Mode(Dir() + "/credentials"), 0700u);
  EXPECT_EQ(Mode(Dir() + "/credentials/nas"), 0700u);
  // The first call fails on the repository and the second on the name, so both components are
  // shown to be checked.
  EXPECT_EQ(SaveCredential(Dir(), "../x", "N", "v").error().Message(),
            "invalid credential path component");
  EXPECT_EQ(SaveCredential(Dir(), "nas", "a/b", "v").error().Message(),
            "invalid credential path component");
}

}  // namespace
}  // namespace reduvoduvi::cli::internal::userconfig
