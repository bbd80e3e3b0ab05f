// The config command and the legacy profile, on real directories.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <optional>
#include <sstream>

#include "base/files.h"
#include "base/json_reader.h"
#include "reduvoduvi/cli/errors.h"
#include "reduvoduvi/cli/handlers.h"
#include "reduvoduvi/cli/invocation.h"
#include "reduvoduvi/cli/profile.h"

namespace reduvoduvi::cli {
namespace {

using Words = std::vector<std::string>;

// Gives each test a temporary directory of its own. The config directory below it is only named,
// not created, so tests can check whether a command creates it.
class ConfigCommandTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto d = base::TempDir::Create();
    ASSERT_TRUE(d);
    dir_.emplace(std::move(*d));
    config_ = dir_->path() + "/config";
  }
  // The directory flag goes on the end because the first word must remain the subcommand. With
  // `preflight` set, the command runs under a context that asks for checks only.
  base::Result<CommandResult> Config(Words words, bool preflight = false) {
    words.push_back("--config-dir");
    words.push_back(config_);
    std::ostringstream diag;
    base::Context ctx = base::Context();
    if (preflight) ctx = WithPreflight(ctx);
    return ExecuteConfig(ctx, words, diag);
  }
  base::JsonValue Json(const base::Result<CommandResult>& r) {
    EXPECT_TRUE(r) << (r ? "" : r.error().Message());
    auto v = base::ParseJson(r->json);
    return v ? *v : base::JsonValue();
  }
  std::optional<base::TempDir> dir_;
  std::string config_;
};

TEST_F(ConfigCommandTest, InitShowValidate) {
  // Preflight has to come first: once the real init has run, a directory made by preflight could
  // no longer be noticed.
  auto pre = Config({"init"}, /*preflight=*/true);
  EXPECT_EQ(pre->json, "{\"prepared\":true}");
  struct stat st;
  EXPECT_NE(::stat(config_.c_str(), &st), 0);  // nothing created

  auto v = Json(Config({"init"}));
  const std::string writer = v.Find("writerID")->text();
  // "client-" takes 7 characters, which leaves 24 for the part that follows.
  EXPECT_EQ(writer.size(), 31u);
  EXPECT_TRUE(writer.starts_with("client-"));
  EXPECT_EQ(v.Find("path")->text(), config_ + "/config.json");
  ASSERT_EQ(::stat((config_ + "/config.json").c_str(), &st), 0);
  // The mask drops the file type bits, leaving the permissions: owner only, for the file here and
  // the directory below.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(config_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  auto before = base::ReadFile(config_ + "/config.json");
  // The file is indented and ends in a newline, while show prints the same fields in compact form.
  EXPECT_EQ(*before,
            "{\n  \"schemaVersion\": 1,\n  \"writerID\": \"" + writer +
                "\",\n  \"repositories\": {},\n  \"sources\": {}\n}\n");

  // A repeated init must keep the writer ID.
  EXPECT_EQ(Json(Config({"init"})).Find("writerID")->text(), writer);
  EXPECT_EQ(Config({"show"})->json,
            "{\"schemaVersion\":1,\"writerID\":\"" + writer +
                "\",\"repositories\":{},\"sources\":{}}");
  EXPECT_EQ(Json(Config({"validate"})).Find("valid")->boolean(), true);
}

TEST_F(ConfigCommandTest, Failures) {
  // Nothing has been initialized yet, so the missing file itself is the failure.
  auto r = Config({"validate"});
  ASSERT_FALSE(r);
  EXPECT_EQ(ClassifyError(r.error()).code, "invalid_config");
  EXPECT_EQ(r.error().Message(), "validate config: open " + config_ +
                                     "/config.json: no such file or directory");
  // These calls return an error value, which is true on failure; ASSERT_FALSE therefore means they
  // succeeded.
  ASSERT_FALSE(base::MkdirAll(config_, 0755));
  ASSERT_FALSE(base::WriteFile(
      config_ + "/config.json",
      "{\"schemaVersion\":1,\"writerID\":\"w\",\"repositories\":{},"
      "\"sources\":{\"s\":{\"path\":\"/p\",\"sourceID\":\"s\","
      "\"repository\":\"gone\"}}}"));
  EXPECT_EQ(Config({"show"}).error().Message(),
            "load config: source \"s\" references unknown repository \"gone\"");
  // Init does not overwrite a configuration it cannot load; it reports the same cause under its
  // own prefix.
  EXPECT_EQ(Config({"init"}).error().Message(),
            "initialize config: source \"s\" references unknown repository "
            "\"gone\"");
  std::ostringstream diag;
  EXPECT_EQ(ExecuteConfig({}, Words{}, diag).error().Message(),
            "config subcommand is required");
  // Called without the helper, so no directory flag is given. Stray arguments are refused before
  // any directory is resolved, which keeps the user's own configuration out of the test.
  EXPECT_EQ(ExecuteConfig({}, Words{"show", "x", "y"}, diag).error().Message(),
            "unexpected arguments: [x y]");
  EXPECT_EQ(Config({"migrate"}).error().Message(),
            "--from-state-dir is required");
}

TEST_F(ConfigCommandTest, Migrate) {
  const std::string legacy = dir_->path() + "/legacy";
  ProfileSource photos{"photos", "/home/me/photos", "laptop"};
  repositorymarker::Identity id;
  id.repo_id = "main";
  // Set so that the checks below can show that neither the key nor its field name reaches the
  // stored profile.
  id.object_id_key = "secret-key";
  ASSERT_FALSE(UpdateProfile(legacy, "local:///srv/backups/main", photos, id));
  auto stored = base::ReadFile(legacy + "/profile.json");
  EXPECT_EQ(stored->find("secret-key"), std::string::npos);
  EXPECT_EQ(stored->find("objectIDKey"), std::string::npos);

  // Migrate does not create a configuration, so it fails until init has run.
  auto r = Config({"migrate", "--from-state-dir", legacy});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Message().starts_with("load config: open "));
  ASSERT_TRUE(Config({"init"}));
  auto v = Json(Config({"migrate", "--from-state-dir", legacy}));
  EXPECT_EQ(v.Find("repository")->text(), "main");
  EXPECT_EQ(v.Find("importedSources")->text(), "1");
  EXPECT_TRUE(v.Find("legacyPreserved")->boolean());
  // The second run finds the source unchanged and skips it, which is a success with a count of 0.
  v = Json(Config({"migrate", "--from-state-dir", legacy}));
  EXPECT_EQ(v.Find("importedSources")->text(), "0");
  // Byte for byte the same, which backs the "legacyPreserved" value in the result.
  EXPECT_EQ(*base::ReadFile(legacy + "/profile.json"), *stored);

  // Keeps the repository ID but moves the target, so the name "main" now stands for two different
  // repositories.
  ASSERT_FALSE(UpdateProfile(legacy, "local:///elsewhere", std::nullopt, id));
  r = Config({"migrate", "--from-state-dir", legacy});
  EXPECT_EQ(r.error().Message(),
            "repository profile \"main\" already exists with different "
            "identity");
  EXPECT_EQ(ClassifyError(r.error()).code, "invalid_config");
}

TEST_F(ConfigCommandTest, Profiles) {
  const std::string state = dir_->path() + "/state";
  // A state directory without a profile reads as an empty profile, not as an error.
  auto empty = ReadProfile(state);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->sources.empty());
  repositorymarker::Identity id;
  id.repo_id = "r";
  ProfileSource a{"a", "/a", "w"};
  Profile p;
  // The same ID twice, which WriteProfile stores as given. The update below must then replace both
  // entries, not just the first, and must not add a third.
  p.sources = {a, a};
  ASSERT_FALSE(WriteProfile(state, p));
  ProfileSource a2{"a", "/a2", "w2"};
  ASSERT_FALSE(UpdateProfile(state, "t", a2, id));
  auto got = ReadProfile(state);
  ASSERT_EQ(got->sources.size(), 2u);
  EXPECT_EQ(got->sources[0], a2);
  EXPECT_EQ(got->sources[1], a2);
  // An ID not yet listed is added, so the count goes from 2 to 3.
  ASSERT_FALSE(UpdateProfile(state, "t2", ProfileSource{"b", "/b", ""}, id));
  EXPECT_EQ(ReadProfile(state)->sources.size(), 3u);
  // Any version the reader does not know must be refused, even when the rest of the file is empty.
  ASSERT_FALSE(
      base::WriteFile(state + "/profile.json", "{\"schemaVersion\":2}"));
  auto bad = ReadProfile(state);
  EXPECT_EQ(bad.error().Message(), "unsupported profile schema version 2");
  EXPECT_EQ(ClassifyError(bad.error()).code, "invalid_config");
}

}  // namespace
}  // namespace reduvoduvi::cli
