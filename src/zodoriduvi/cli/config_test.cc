/*
 * Checks how the effective configuration is put together from defaults, a JSON file, environment
 * variables and options, and how it is written to disk. The fixture moves HOME to a fresh
 * directory, so default paths can be predicted. Tests parse arguments into a Request, hand it to
 * ReadConfigSources, and compare values along with the label that says where each store came from.
 * The init tests pass that result on to InitConfig and look at what remains on disk after success,
 * an injected fault or a full file system. The environment is shared by the whole process, so
 * these tests cannot run on parallel threads.
 */
#include "zodoriduvi/cli/config.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <optional>

#include "base/fault_env.h"
#include "base/fileinfo.h"
#include "base/files.h"
#include "base/json_writer.h"
#include "base/paths.h"
#include "zodoriduvi/cli/catalog.h"
#include "zodoriduvi/cli/contract.h"
#include "zodoriduvi/cli/fake_planner_test.h"

namespace zodoriduvi::cli {
namespace {

// Each test runs with HOME in a fresh directory and none of the variables
// that steer resolution.
class ConfigTest : public ::testing::Test {
 protected:
  // HOME is set last, because the loop before it clears HOME along with the other variables.
  void SetUp() override {
    auto dir = base::TempDir::Create("", "cli-config-*");
    ASSERT_TRUE(dir);
    home_.emplace(std::move(*dir));
    for (const char* v :
         {"HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "VEVEZUZA_CONFIG",
          "VEVEZUZA_INDEX_STORE", "VEVEZUZA_SNAPSHOT_STORE"}) {
      const char* old = std::getenv(v);
      // The value is copied into a string because the pointer from getenv may stop being valid
      // once the variable is unset. A variable that had no value gets no entry, so TearDown leaves
      // it unset.
      if (old != nullptr) saved_[v] = old;
      ::unsetenv(v);
    }
    ::setenv("HOME", home().c_str(), 1);
  }
  // Clears the variables before restoring, so a value set by a test body goes away even if the
  // variable was unset before the test. The list must match the one in SetUp: a name missing here
  // would leak into the next test.
  void TearDown() override {
    for (const char* v :
         {"HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "VEVEZUZA_CONFIG",
          "VEVEZUZA_INDEX_STORE", "VEVEZUZA_SNAPSHOT_STORE"}) {
      ::unsetenv(v);
    }
    for (const auto& [k, v] : saved_) ::setenv(k.c_str(), v.c_str(), 1);
  }

  const std::string& home() const { return home_->path(); }
  // The default location, which holds only while VEVEZUZA_CONFIG, XDG_CONFIG_HOME and --config are
  // not in play.
  std::string ConfigFile() const {
    return home() + "/.config/vevezuza-cli/config.json";
  }
  // An error value tests true when it holds a failure, so ASSERT_FALSE means the step worked. A
  // fatal failure here returns from this helper only, and the calling test goes on.
  void WriteConfig(const std::string& text) {
    ASSERT_FALSE(base::MkdirAll(base::PathDir(ConfigFile())));
    ASSERT_FALSE(base::WriteFile(ConfigFile(), text));
  }
  // Uses EXPECT because ASSERT needs a function returning void. A parse failure is recorded and
  // the partly filled request is still returned.
  static Request Args(std::vector<std::string> args) {
    Request r;
    base::Error err = Parse(args, &r);
    EXPECT_FALSE(err) << err.Message();
    return r;
  }
  // On a marshalling failure the error text takes the place of the JSON, so the comparison in the
  // test fails and shows the reason.
  static std::string Json(const EffectiveConfig& c) {
    auto s = base::MarshalJson(c);
    return s ? *s : s.error().Message();
  }

  // Optional because the directory is made in SetUp, where a failure can still be asserted. home()
  // dereferences it, so it may be called only after that.
  std::optional<base::TempDir> home_;
  std::map<std::string, std::string> saved_;
};

TEST_F(ConfigTest, DefaultsWithoutFileOrEnvironment) {
  auto c = ReadConfigSources(true, Args({"config", "show"}));
  ASSERT_TRUE(c) << c.error().Message();
  const std::string data = home() + "/.local/share/vevezuza-cli";
  // Comparing the whole text pins the order of the keys as well as the values. Both build limits
  // default to 2, and no planner is installed here, so the snapshot store keeps its default path.
  EXPECT_EQ(Json(*c),
            "{\"schemaVersion\":1,\"indexStore\":\"" + data +
                "/indexes\",\"snapshotStore\":\"" + data +
                "/snapshots\",\"maxSnapshotBuilds\":2,\"defaultTarget\":"
                "\"local\",\"maxConcurrentBuilds\":2,\"instances\":[],"
                "\"configPath\":\"" +
                ConfigFile() +
                "\",\"indexStoreSource\":\"default\",\"snapshotStoreSource\":"
                "\"default\"}");
}

TEST_F(ConfigTest, FileValuesResolveAgainstItsDirectory) {
  // The file leaves out snapshotStore and maxSnapshotBuilds, so the test also shows defaults
  // filling gaps beside values from the file.
  WriteConfig(
      "{\"schemaVersion\":1,\"indexStore\":\"idx\",\"defaultTarget\":"
      "\"quillora:home\",\"maxConcurrentBuilds\":2,\"instances\":[{\"id\":"
      "\"i1\",\"endpoint\":\"unix:/s\",\"tokenFile\":\"tok.json\"},{\"id\":"
      "\"i2\",\"endpoint\":\"unix:/s\",\"tokenFile\":\"/abs/tok.json\"}]}\n");
  ScopedPlanner planner;  // not asked: the target is an instance
  auto c = ReadConfigSources(true, Args({"config", "show"}));
  ASSERT_TRUE(c) << c.error().Message();
  const std::string dir = base::PathDir(ConfigFile());
  EXPECT_EQ(c->config.index_store, dir + "/idx");
  EXPECT_EQ(c->index_store_source, "config");
  EXPECT_EQ(c->config.snapshot_store,
            home() + "/.local/share/vevezuza-cli/snapshots");
  EXPECT_EQ(c->snapshot_store_source, "default");
  EXPECT_EQ(c->config.max_snapshot_builds, 2);
  EXPECT_FALSE(c->storage_plan);
  EXPECT_TRUE(planner.planner().calls().empty());
  ASSERT_TRUE(c->config.instances);
  // A relative token file is joined to the directory of the configuration, while an absolute one
  // is kept unchanged.
  EXPECT_EQ((*c->config.instances)[0].token_file, dir + "/tok.json");
  EXPECT_EQ((*c->config.instances)[1].token_file, "/abs/tok.json");
}

TEST_F(ConfigTest, InvalidFilesAreRefused) {
  const std::string p = ConfigFile();
  // Each text breaks one rule. Failures while decoding a value (unknown field, cut-off text, empty
  // file) carry the file path in front; the checks on the decoded content do not. The limits are
  // probed just outside the range: 0 and 65 for maxConcurrentBuilds, 65 for maxSnapshotBuilds.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"{\"schemaVersion\":1,\"indexStore\":\"i\",\"defaultTarget\":\"local\","
       "\"maxConcurrentBuilds\":2,\"extra\":1}",
       p + ": json: unknown field \"extra\""},
      {"{\"schemaVersion\":1,\"indexStore\":\"i\",\"defaultTarget\":\"local\","
       "\"maxConcurrentBuilds\":2}{}",
       "configuration must be a single JSON object"},
      {"{\"schemaVersion\":1,\"indexStore\":\"i\",\"defaultTarget\":\"local\","
       "\"maxConcurrentBuilds\":0}",
       "invalid configuration schema or required fields"},
      {"{\"schemaVersion\":1,\"indexStore\":\"i\",\"defaultTarget\":\"local\","
       "\"maxConcurrentBuilds\":65}",
       "invalid configuration schema or required fields"},
      {"{\"schemaVersion\":2,\"indexStore\":\"i\",\"defaultTarget\":\"local\","
       "\"maxConcurrentBuilds\":2}",
       "invalid configuration schema or required fields"},
      {"{\"schemaVersion\":1,\"indexStore\":\"i\",\"defaultTarget\":\"local\","
       "\"maxConcurrentBuilds\":2,\"maxSnapshotBuilds\":65}",
       "maxSnapshotBuilds must be 1..64"},
      {"{\"schemaVersion\":1,\"indexStore\":\"i\",\"defaultTarget\":\"remote\","
       "\"maxConcurrentBuilds\":2}",
       "target must be local or quillora:<instance>"},
      {"{\"schemaVersion\":1,", p + ": unexpected EOF"},
      {"", p + ": EOF"},
  };
  for (const auto& [text, message] : cases) {
    WriteConfig(text);
    auto c = ReadConfigSources(true, Args({"config", "show"}));
    ASSERT_FALSE(c) << text;
    const Error* e = FindError(c.error());
    // Fatal, because the next two checks dereference the record.
    ASSERT_NE(e, nullptr) << text;
    EXPECT_EQ(e->code, "invalid_config") << text;
    EXPECT_EQ(e->message, message) << text;
  }
  // An explicit 0 for maxSnapshotBuilds is read as unset and becomes 2, whereas 0 for
  // maxConcurrentBuilds is refused above. White space after the object is accepted, unlike a
  // second object.
  WriteConfig(
      "{\"schemaVersion\":1,\"indexStore\":\"i\",\"defaultTarget\":\"local\","
      "\"maxConcurrentBuilds\":2,\"maxSnapshotBuilds\":0}  \n");
  auto c = ReadConfigSources(true, Args({"config", "show"}));
  ASSERT_TRUE(c) << c.error().Message();
  EXPECT_EQ(c->config.max_snapshot_builds, 2);
}

TEST_F(ConfigTest, EnvironmentAndOptionsOverride) {
  // This variable stays set for the rest of the test, so the steps below depend on their order:
  // each later read sees it too.
  ASSERT_EQ(::setenv("VEVEZUZA_INDEX_STORE", "rel/store", 1), 0);
  auto c = ReadConfigSources(true, Args({"config", "show"}));
  ASSERT_TRUE(c);
  // A relative path from the environment resolves against the working directory, not against the
  // directory of the configuration as paths in the file do.
  auto cwd = base::PathAbs("rel/store");
  ASSERT_TRUE(cwd);
  EXPECT_EQ(c->config.index_store, *cwd);
  EXPECT_EQ(c->index_store_source, "env");

  // The variable is still set, so this shows the option winning over the environment.
  c = ReadConfigSources(true,
                        Args({"config", "show", "--index-store", "/flag"}));
  ASSERT_TRUE(c);
  EXPECT_EQ(c->config.index_store, "/flag");
  EXPECT_EQ(c->index_store_source, "flag");

  // Without overrides only the file and the defaults count.
  c = ReadConfigSources(false,
                        Args({"config", "show", "--index-store", "/flag"}));
  ASSERT_TRUE(c);
  EXPECT_EQ(c->index_store_source, "default");

  // A blank option is an error; it does not fall back to the value in the environment.
  c = ReadConfigSources(true, Args({"config", "show", "--index-store", " "}));
  ASSERT_FALSE(c);
  EXPECT_EQ(FindError(c.error())->code, "invalid_config");
  EXPECT_EQ(c.error().Message(), "empty index-store");
  // A lone tab counts as empty, so blank means white space of any length and not just a
  // zero-length string.
  ASSERT_EQ(::setenv("VEVEZUZA_SNAPSHOT_STORE", "\t", 1), 0);
  c = ReadConfigSources(true, Args({"config", "show"}));
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().Message(), "empty snapshot-store");
  // Left in place, the blank value would make the reads below fail with the same message.
  ASSERT_EQ(::unsetenv("VEVEZUZA_SNAPSHOT_STORE"), 0);

  // The prefix is enough at this stage: an empty instance name after the colon passes.
  // VEVEZUZA_INDEX_STORE is still set and does not clash with a quillora target.
  c = ReadConfigSources(true,
                        Args({"config", "show", "--target", "quillora:"}));
  ASSERT_TRUE(c) << c.error().Message();
  EXPECT_EQ(c->config.default_target, "quillora:");

  c = ReadConfigSources(true, Args({"config", "show", "--target", "qui"}));
  ASSERT_FALSE(c);
  EXPECT_EQ(FindError(c.error())->code, "invalid_config");

  // The same store given as an option does clash with a quillora target. The code is usage and not
  // invalid_config, since the arguments contradict each other.
  c = ReadConfigSources(true, Args({"config", "show", "--target",
                                    "quillora:home", "--index-store", "/x"}));
  ASSERT_FALSE(c);
  EXPECT_EQ(FindError(c.error())->code, "usage");
  EXPECT_EQ(c.error().Message(), "--index-store applies only to local target");

  ASSERT_EQ(::setenv("VEVEZUZA_CONFIG", "elsewhere.json", 1), 0);
  c = ReadConfigSources(true, Args({"config", "show"}));
  ASSERT_TRUE(c);
  EXPECT_EQ(c->config_path, *base::PathAbs("elsewhere.json"));
  // VEVEZUZA_CONFIG still names another file, so the option wins here as well.
  c = ReadConfigSources(true, Args({"config", "show", "--config", "/c.json"}));
  ASSERT_TRUE(c);
  EXPECT_EQ(c->config_path, "/c.json");

  // The relative directory is refused even though --config already names the file, so an explicit
  // path does not bypass this check.
  ASSERT_EQ(::setenv("XDG_CONFIG_HOME", "relative", 1), 0);
  c = ReadConfigSources(true, Args({"config", "show", "--config", "/c.json"}));
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().Message(), "path in $XDG_CONFIG_HOME is relative");
}

TEST_F(ConfigTest, LocalTargetAsksThePlanner) {
  // Puts a recording planner in place for this scope; its answer is the proposed path with
  // "-planned" added.
  ScopedPlanner planner;
  auto c =
      ReadConfigSources(true, Args({"storage", "plan", "--storage-mode",
                                    "temporary", "--min-free-space", "1KiB"}));
  ASSERT_TRUE(c) << c.error().Message();
  auto calls = planner.planner().calls();
  ASSERT_EQ(calls.size(), 1u);
  // The storage plan command asks for the full list, while config show, further down, does not.
  EXPECT_TRUE(calls[0].list_all);
  EXPECT_EQ(calls[0].config_path, ConfigFile());
  // The planner is offered the default path with the source "default". Its answer then replaces
  // the store, and the source becomes "auto". The size 1KiB arrives as 1024 bytes.
  EXPECT_EQ(calls[0].request.store_path,
            home() + "/.local/share/vevezuza-cli/snapshots");
  EXPECT_EQ(calls[0].request.source, "default");
  EXPECT_EQ(calls[0].request.mode, "temporary");
  EXPECT_EQ(calls[0].request.min_free_bytes, 1024u);
  ASSERT_TRUE(c->storage_plan);
  EXPECT_EQ(c->config.snapshot_store,
            home() + "/.local/share/vevezuza-cli/snapshots-planned");
  EXPECT_EQ(c->snapshot_store_source, "auto");

  c = ReadConfigSources(true, Args({"config", "show"}));
  ASSERT_TRUE(c);
  // The planner keeps earlier calls, so the newest one is at the back.
  EXPECT_FALSE(planner.planner().calls().back().list_all);

  // Built by hand without Parse, so the bad size is caught by ReadConfigSources itself.
  Request bad;
  bad.values["min-free-space"] = {"lots"};
  c = ReadConfigSources(true, bad);
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().Message(), "invalid positive --min-free-space size");

  // Not observing: the planner is not asked and the default store stays.
  const size_t asked = planner.planner().calls().size();
  // The third argument turns observing off. The count was taken just before, so an equal count
  // shows that no new call was made.
  c = ReadConfigSources(true, Args({"config", "show"}), false);
  ASSERT_TRUE(c) << c.error().Message();
  EXPECT_EQ(planner.planner().calls().size(), asked);
  EXPECT_FALSE(c->storage_plan);
  EXPECT_EQ(c->config.snapshot_store,
            home() + "/.local/share/vevezuza-cli/snapshots");
  EXPECT_EQ(c->snapshot_store_source, "default");
}

TEST_F(ConfigTest, InitWritesOnceWithPrivateModes) {
  auto c = ReadConfigSources(true, Args({"config", "init"}));
  ASSERT_TRUE(c);
  // The option is applied by InitConfig itself, since the request that built the input did not
  // carry it.
  auto done =
      InitConfig(*c, Args({"config", "init", "--max-concurrent-builds", "7"}));
  ASSERT_TRUE(done) << done.error().Message();
  EXPECT_EQ(done->config.max_concurrent_builds, 7);
  auto text = base::ReadFile(ConfigFile());
  ASSERT_TRUE(text);
  // The snapshot store is missing because its source is "default", yet the index store is written
  // although it is a default too. The file ends with a newline.
  EXPECT_EQ(*text, "{\"schemaVersion\":1,\"indexStore\":\"" + home() +
                       "/.local/share/vevezuza-cli/indexes\","
                       "\"maxSnapshotBuilds\":2,\"defaultTarget\":\"local\","
                       "\"maxConcurrentBuilds\":7,\"instances\":[]}\n");
  struct stat st;
  ASSERT_EQ(::stat(ConfigFile().c_str(), &st), 0);
  // The mask drops the file type bits. The file is for its owner only, and so are both directories
  // created on the way, including .config.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(base::PathDir(ConfigFile()).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat((home() + "/.config").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // The same input is used again, so the refusal comes from the file on disk. The old text must
  // survive byte for byte, and the single directory entry shows that no temporary file stayed.
  auto again = InitConfig(*c, Args({"config", "init"}));
  ASSERT_FALSE(again);
  EXPECT_EQ(FindError(again.error())->code, "conflict");
  EXPECT_EQ(again.error().Message(), "configuration already exists");
  EXPECT_EQ(*base::ReadFile(ConfigFile()), *text);
  auto entries = base::ReadDir(base::PathDir(ConfigFile()));
  ASSERT_TRUE(entries);
  EXPECT_EQ(entries->size(), 1u);
}

// A failure at any step of the write leaves no configuration and no
// temporary file, and the next attempt succeeds.
TEST_F(ConfigTest, InitFailureLeavesNothingBehind) {
  auto c = ReadConfigSources(true, Args({"config", "init"}));
  ASSERT_TRUE(c);
  const std::string dir = base::PathDir(ConfigFile());
  for (base::FaultOp op :
       {base::FaultOp::kCreate, base::FaultOp::kWrite, base::FaultOp::kSync,
        base::FaultOp::kClose, base::FaultOp::kRename}) {
    // A new environment for each step keeps one fault from affecting the next. It is passed to
    // this InitConfig call alone, so the ReadDir check below runs without faults.
    base::FaultEnv env(base::DefaultEnv());
    env.InjectFault(op, 1, base::FaultAction::kFail);
    auto r = InitConfig(*c, Args({"config", "init"}), env);
    ASSERT_FALSE(r) << static_cast<int>(op);
    // The injected error must stay reachable in the chain, so InitConfig may wrap it but not
    // replace it.
    EXPECT_TRUE(base::Is(r.error(), base::kErrInjected)) << r.error().Message();
    // The directory itself has to exist after each failure, even for kCreate; only its content
    // must be gone. The first entry is read in the failure message only, when the list is not
    // empty.
    auto entries = base::ReadDir(dir);
    ASSERT_TRUE(entries);
    EXPECT_TRUE(entries->empty())
        << static_cast<int>(op) << " left " << (*entries)[0].name;
  }
  auto ok = InitConfig(*c, Args({"config", "init"}));
  ASSERT_TRUE(ok) << ok.error().Message();
  EXPECT_TRUE(base::ReadFile(ConfigFile()));
}

// A real full file system: the write fails, nothing is published, and once
// space is freed the next attempt succeeds.
TEST_F(ConfigTest, InitOnFullFileSystem) {
  const std::string mnt = home() + "/full";
  ASSERT_FALSE(base::MkdirAll(mnt));
  ASSERT_EQ(::mount("tmpfs", mnt.c_str(), "tmpfs", 0, "size=64k"), 0)
      << "mounting a tmpfs needs root";
  // The destructor also runs when an ASSERT leaves the test early. MNT_DETACH lets the unmount
  // succeed while a file is still open, and it happens before the fixture drops the home
  // directory.
  struct Unmount {
    std::string path;
    ~Unmount() { ::umount2(path.c_str(), MNT_DETACH); }
  } unmount{mnt};
  const std::string dir = mnt + "/cfg";
  // Made before the space runs out, so the later failure comes from writing the file and not from
  // creating its directory.
  ASSERT_FALSE(base::MkdirAll(dir));
  // Fill every data block.
  std::string block(4096, 'x');
  std::string filler = mnt + "/filler";
  FILE* f = std::fopen(filler.c_str(), "w");
  ASSERT_NE(f, nullptr);
  // Flushing after each block pushes the data out of the stdio buffer, so lack of space shows up
  // here. With 64 KiB and blocks of 4096 bytes the loop stops after at most 16 full blocks.
  while (std::fwrite(block.data(), 1, block.size(), f) == block.size() &&
         std::fflush(f) == 0) {
  }
  std::fclose(f);

  auto c = ReadConfigSources(
      true, Args({"config", "init", "--config", dir + "/config.json"}));
  ASSERT_TRUE(c);
  // No --config is needed here, because the target path is already part of the configuration read
  // above.
  auto r = InitConfig(*c, Args({"config", "init"}));
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().Message(),
              testing::HasSubstr("no space left on device"));
  auto entries = base::ReadDir(dir);
  ASSERT_TRUE(entries);
  EXPECT_TRUE(entries->empty());

  // The filler was closed earlier, so removing its name really frees the blocks; an open file
  // would keep them.
  ASSERT_EQ(::unlink(filler.c_str()), 0);
  auto ok = InitConfig(*c, Args({"config", "init"}));
  ASSERT_TRUE(ok) << ok.error().Message();
  EXPECT_TRUE(base::ReadFile(dir + "/config.json"));
}

TEST_F(ConfigTest, PersistedConfigLeavesDerivedStoresOut) {
  EffectiveConfig c;
  c.config.snapshot_store = "/s";
  // Only a store chosen by the file, the environment or an option is persisted. A default or
  // planned one is left empty, so a later read works it out again and does not take it for a
  // choice.
  for (const auto& [source, kept] :
       std::vector<std::pair<std::string, bool>>{{"default", false},
                                                 {"auto", false},
                                                 {"config", true},
                                                 {"env", true},
                                                 {"flag", true}}) {
    c.snapshot_store_source = source;
    EXPECT_EQ(PersistedConfig(c).snapshot_store.empty(), !kept) << source;
  }
}

}  // namespace
}  // namespace zodoriduvi::cli
