// The backup commands through the tessarine binary on real repositories:
// repo init, backup run, revision list, restore and a tree comparison; the
// incremental re-run; revision show/ls/cat/delete; the repo and source
// profile commands; refusals by a lease and a delete barrier.
#include <algorithm>

#include "backup_e2e_fixture.h"

namespace {

using e2e::Outcome;
using e2e::Words;
using BackupCommandsTest = e2e::BackupFixture;
using e2e::Describe;
using e2e::ReadAll;
using e2e::WriteFile;
namespace fs = std::filesystem;

TEST_F(BackupCommandsTest, MainRoad) {
  Outcome o =
      Go({"repo", "init", "--target", repo_, "--repo-id", "r1", "--json"});
  EXPECT_EQ(o.exit, 0);
  EXPECT_EQ(o.out,
            "{\"schemaVersion\":1,\"command\":\"tessarine backup repo init\","
            "\"status\":\"succeeded\",\"result\":{\"encryptionStatus\":"
            "\"plain\",\"formatVersion\":1,\"pathEncryptionMode\":\"none\","
            "\"repoID\":\"r1\",\"target\":\"" +
                Target() + "\"}}\n");

  // A first run: progress on stderr, the envelope on stdout.
  o = Go({"run", "--target", repo_, "--source", src_, "--source-id", "docs",
          "--writer-id", "host-a", "--state-dir", state_, "--json"});
  ASSERT_EQ(o.exit, 0) << o.err;
  EXPECT_NE(o.err.find("Publishing revision\n"), std::string::npos) << o.err;
  base::JsonValue r = Result(o);
  const std::string rev = Text(r, "revisionID");
  EXPECT_FALSE(rev.empty());
  EXPECT_EQ(Text(r, "repoID"), "r1");
  EXPECT_EQ(Text(r, "sourceID"), "docs");
  EXPECT_EQ(Text(r, "directorySyncPolicy"), "required");
  EXPECT_EQ(Text(r, "reusedFiles"), "0");
  EXPECT_FALSE(r.Find("quickIndexHit")->boolean());
  EXPECT_EQ(r.Find("warnings"), nullptr);
  EXPECT_TRUE(fs::exists(state_ + "/.quillora-reduvoduvi-workspace"));

  o = Go({"revision", "list", "--target", repo_, "--json"});
  ASSERT_EQ(o.exit, 0) << o.err;
  r = Result(o);
  ASSERT_EQ(r.Find("revisions")->elements().size(), 1u);
  const base::JsonValue& item = r.Find("revisions")->elements()[0];
  EXPECT_EQ(Text(item, "revisionID"), rev);
  EXPECT_EQ(Text(item, "visibility"), "active");
  EXPECT_EQ(Text(item, "writerClientID"), "host-a");
  EXPECT_EQ(item.Find("deletedAtUnixNano"), nullptr);

  const std::string out = home_ + "/out";
  o = Go({"restore", "--target", repo_, "--revision", rev, "--directory",
          "--target-dir", out, "--json", "--quiet"});
  ASSERT_EQ(o.exit, 0) << o.out << o.err;
  EXPECT_EQ(o.err, "");
  r = Result(o);
  EXPECT_EQ(Text(r, "status"), "completed");
  EXPECT_EQ(Text(r, "path"), "");
  EXPECT_EQ(Text(r, "targetDir"), out);
  EXPECT_EQ(Text(r, "restoredFiles"), "5");
  EXPECT_EQ(Describe(out), Describe(src_));

  // The incremental re-run reuses every unchanged file through the quick
  // index of the workspace.
  o = Go({"run", "--target", repo_, "--source", src_, "--source-id", "docs",
          "--writer-id", "host-a", "--state-dir", state_, "--json"});
  ASSERT_EQ(o.exit, 0) << o.err;
  r = Result(o);
  EXPECT_NE(Text(r, "revisionID"), rev);
  EXPECT_TRUE(r.Find("quickIndexHit")->boolean());
  EXPECT_EQ(Text(r, "reusedFiles"), "4");

  // Human forms: the summary and the revision table.
  WriteFile(src_ + "/a.txt", "alpha two\n");
  o = Go({"run", "--target", repo_, "--source", src_, "--source-id", "docs",
          "--writer-id", "host-a", "--state-dir", state_, "--no-progress"});
  ASSERT_EQ(o.exit, 0) << o.err;
  EXPECT_EQ(o.err, "");
  EXPECT_TRUE(
      o.out.starts_with("Backup completed\nRepository: r1\nSource: "
                        "docs\nRevision: "))
      << o.out;
  EXPECT_NE(o.out.find("  Reused: 3  Chunks: "), std::string::npos) << o.out;
  o = Go({"revision", "list", "--target", repo_});
  ASSERT_EQ(o.exit, 0);
  EXPECT_TRUE(o.out.starts_with("REVISION"));
  EXPECT_EQ(std::count(o.out.begin(), o.out.end(), '\n'), 4) << o.out;

  // The legacy profile records the run.
  const std::string profile = ReadAll(state_ + "/profile.json");
  EXPECT_NE(profile.find("\"repoID\": \"r1\""), std::string::npos) << profile;
}

// Relative --target, --source and --state-dir, as typed in a shell: the
// workspace is made in the working directory, and the re-run finds its
// quick index there and reuses every unchanged file.
TEST_F(BackupCommandsTest, RelativeStateDirReusesUnchangedFiles) {
  Init();
  const Words args = {"backup",      "run",    "--target",    "repo",
                      "--source",    "src",    "--source-id", "docs",
                      "--writer-id", "host-a", "--state-dir", "state",
                      "--json"};
  const std::map<std::string, std::string> env = {
      {"HOME", home_},
      {"REDUVODUVI_CONFIG_DIR", ""},
      {"REDUVODUVI_STATE_DIR", ""},
      {"REDUVODUVI_REPOSITORY_PASSWORD", ""}};
  const Words in_home = {"/usr/bin/env", "-C", home_};
  Outcome o = e2e::RunBinary(args, env, in_home);
  ASSERT_EQ(o.exit, 0) << o.out << o.err;
  EXPECT_FALSE(Result(o).Find("quickIndexHit")->boolean());
  EXPECT_TRUE(fs::exists(state_ + "/.quillora-reduvoduvi-workspace"));
  o = e2e::RunBinary(args, env, in_home);
  ASSERT_EQ(o.exit, 0) << o.out << o.err;
  base::JsonValue r = Result(o);
  EXPECT_TRUE(r.Find("quickIndexHit")->boolean());
  EXPECT_EQ(Text(r, "reusedFiles"), "4");
}

TEST_F(BackupCommandsTest, RestoreOneFileAndRefusals) {
  Init();
  const std::string rev = Backup();
  const std::string out = home_ + "/one";
  Outcome o = Go({"restore", "--target", repo_, "--revision", rev, "--path",
                  "docs/deep/c.bin", "--target-dir", out, "--json"});
  ASSERT_EQ(o.exit, 0) << o.out << o.err;
  EXPECT_EQ(Text(Result(o), "restoredFiles"), "1");
  EXPECT_EQ(ReadAll(out + "/docs/deep/c.bin"), std::string("\0\1\2", 3));

  ExpectFailures({
      {{"restore", "--target", repo_}, 2, "usage", "--revision is required"},
      {{"restore", "--revision", rev}, 2, "usage", "--target-dir is required"},
      {{"restore", "--revision", rev, "--target-dir", out},
       2,
       "usage",
       "--path is required unless --directory is specified"},
      {{"restore", "--target", repo_, "--revision", rev, "--directory",
        "--target-dir", out, "extra"},
       2,
       "usage",
       "unexpected positional arguments: [extra --json]"},
      {{"restore", "--target", repo_, "--revision", "nope", "--directory",
        "--target-dir", out},
       4,
       "not_found",
       "requested source or revision is unavailable"},
      // Never into the repository, inside it or around it.
      {{"restore", "--target", repo_, "--revision", rev, "--directory",
        "--target-dir", repo_},
       6,
       "unsafe_repository_layout",
       "repository layout is unsafe: same"},
      {{"restore", "--target", repo_, "--revision", rev, "--directory",
        "--target-dir", repo_ + "/inner"},
       6,
       "unsafe_repository_layout",
       "repository layout is unsafe: ancestor"},
      {{"restore", "--target", repo_, "--revision", rev, "--directory",
        "--target-dir", home_},
       6,
       "unsafe_repository_layout",
       "repository layout is unsafe: descendant"},
  });
  EXPECT_FALSE(fs::exists(repo_ + "/inner"));
}

TEST_F(BackupCommandsTest, BackupRunRefusals) {
  Init();
  WriteFile(home_ + "/plain-file", "x");
  ExpectFailures({
      {{"run", "--bogus"}, 2, "usage", "unknown option --bogus"},
      {{"other"}, 2, "usage", "unknown command backup other"},
      {{"run", "--target", repo_}, 2, "usage", "--source is required"},
      {{"run", "--target", repo_, "--source", src_},
       2,
       "usage",
       "--source-id is required"},
      {{"run", "--target", repo_, "--source", src_, "--source-id", "s"},
       2,
       "usage",
       "--writer-id is required"},
      {{"run", "--target", repo_, "--source", home_ + "/plain-file",
        "--source-id", "s", "--writer-id", "w"},
       2,
       "usage",
       "--source must be a directory"},
      {{"run", "--target", repo_, "--source", home_ + "/missing", "--source-id",
        "s", "--writer-id", "w"},
       4,
       "not_found",
       "requested object was not found"},
      {{"run", "--target", repo_, "--source", repo_, "--source-id", "s",
        "--writer-id", "w"},
       6,
       "unsafe_repository_layout",
       "repository layout is unsafe: same"},
      {{"run", "--target", home_ + "/nothing", "--source", src_, "--source-id",
        "s", "--writer-id", "w"},
       4,
       "not_found",
       "requested object was not found"},
      // A state directory that holds the source leaves nothing to back up.
      {{"run", "--target", repo_, "--source", src_, "--source-id", "s",
        "--writer-id", "w", "--state-dir", src_},
       2,
       "usage",
       "reduvoduvi repository: nothing to back up: every root is excluded"},
      {{"run", "--name", "x", "--source", src_}, 3, "invalid_config", "*"},
  });
  Outcome o = Go({"revision", "list", "--target", repo_, "--json"});
  EXPECT_EQ(Result(o).Find("revisions")->elements().size(), 0u) << o.out;
}

// The layout check runs beside the store's opening and the key's
// derivation, and its refusal still comes before their errors.
TEST_F(BackupCommandsTest, LayoutRefusalComesFirst) {
  Init();
  WriteFile(repo_ + "/objects/zz/deep/.reduvoduvi/identity.json",
            R"({"formatVersion":1,"kind":"quillora.reduvoduvi.repository",)"
            R"("repoID":"inner","objectIDKey":"key","createdAtUnixNano":1})");
  ExpectFailures({
      {{"run", "--target", repo_, "--source", home_ + "/missing", "--source-id",
        "s", "--writer-id", "w"},
       6,
       "unsafe_repository_layout",
       "repository layout is unsafe: ancestor"},
      {{"run", "--target", repo_, "--source", src_, "--source-id", "s",
        "--writer-id", "w"},
       6,
       "unsafe_repository_layout",
       "repository layout is unsafe: ancestor"},
  });
  Outcome o = Go({"revision", "list", "--target", repo_, "--json"});
  EXPECT_EQ(Result(o).Find("revisions")->elements().size(), 0u) << o.out;
}

TEST_F(BackupCommandsTest, RevisionCommands) {
  Init();
  const std::string rev = Backup();
  Outcome o =
      Go({"revision", "show", "--target", repo_, "--revision", rev, "--json"});
  ASSERT_EQ(o.exit, 0) << o.out;
  base::JsonValue r = Result(o);
  EXPECT_EQ(Text(r, "revisionID"), rev);
  EXPECT_EQ(Text(r, "sourceID"), "docs");
  EXPECT_EQ(r.Find("visibility"), nullptr);

  o = Go({"revision", "ls", "--target", repo_, "--revision", rev, "--path",
          "docs", "--json"});
  ASSERT_EQ(o.exit, 0) << o.out;
  r = Result(o);
  std::vector<std::string> names;
  for (const auto& e : r.Find("entries")->elements()) {
    names.push_back(Text(e, "Name"));
  }
  EXPECT_EQ(names, (std::vector<std::string>{"b.md", "deep"}));

  o = Go({"revision", "cat", "--target", repo_, "--revision", rev, "--path",
          "a.txt", "--offset", "2", "--json"});
  ASSERT_EQ(o.exit, 0) << o.out;
  EXPECT_EQ(o.out.substr(o.out.find("\"result\":")),
            "\"result\":{\"contentBase64\":\"YWxwaGEK\",\"offset\":2,\"path\":"
            "\"a.txt\",\"revisionID\":\"" +
                rev +
                "\",\"sha256\":\"b6a98d9ce9a2d9149288fa3df42d377c3e42737afdcdaf"
                "714e33c0a100b51060\",\"size\":6}}\n");
  o = Go({"revision", "cat", "--target", repo_, "--revision", rev, "--path",
          "empty", "--json"});
  EXPECT_NE(o.out.find("\"contentBase64\":\"\",\"offset\":0"),
            std::string::npos);
  EXPECT_NE(o.out.find("\"sha256\":\"e3b0c44298fc1c149afbf4c8996fb92427ae41e"
                       "4649b934ca495991b7852b855\",\"size\":0"),
            std::string::npos)
      << o.out;
  o = Go({"revision", "cat", "--target", repo_, "--revision", rev, "--path",
          "docs/b.md", "--offset", "10", "--length", "3", "--json"});
  EXPECT_NE(o.out.find("\"contentBase64\":\"YmJi\",\"offset\":10"),
            std::string::npos)
      << o.out;

  // Delete: dry run and token, refusal, confirmed delete, delete again.
  o = Go({"revision", "delete", "--target", repo_, "--revision", rev,
          "--dry-run", "--json"});
  ASSERT_EQ(o.exit, 0) << o.out;
  r = Result(o);
  const std::string token = Text(r, "confirmToken");
  EXPECT_EQ(token.size(), 24u);
  EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(Text(r, "action"), "revision-delete");
  EXPECT_TRUE(r.Find("wouldDelete")->boolean());
  // The token binds only the repository and the revision.
  o = Go({"revision", "delete", "--target", repo_, "--revision", rev,
          "--dry-run", "--reason", "other", "--writer-id", "x", "--json"});
  EXPECT_EQ(Text(Result(o), "confirmToken"), token);

  o = Go(
      {"revision", "delete", "--target", repo_, "--revision", rev, "--json"});
  EXPECT_EQ(o.exit, 8);
  EXPECT_NE(o.out.find("\"status\":\"blocked\""), std::string::npos);
  EXPECT_EQ(ErrorCode(o), "confirmation_required");
  EXPECT_EQ(ErrorMessage(o),
            "revision deletion requires --confirm from the matching --dry-run "
            "plan");
  o = Go({"revision", "delete", "--target", repo_, "--revision", rev,
          "--confirm", token, "--reason", "cleanup", "--json"});
  ASSERT_EQ(o.exit, 0) << o.out;
  r = Result(o);
  EXPECT_EQ(Text(r, "state"), "deleted");
  EXPECT_EQ(Text(r, "deleteReason"), "cleanup");
  EXPECT_EQ(Text(r, "deletedByClientID"), "reduvoduvi-cli");
  const std::string deleted_at = Text(r, "deletedAt");
  o = Go({"revision", "delete", "--target", repo_, "--revision", rev,
          "--confirm", token, "--json"});
  ASSERT_EQ(o.exit, 0) << o.out;
  EXPECT_EQ(Text(Result(o), "deletedAt"), deleted_at);
  EXPECT_EQ(Text(Result(o), "deleteReason"), "cleanup");

  o = Go({"revision", "list", "--target", repo_, "--json"});
  EXPECT_EQ(Result(o).Find("revisions")->elements().size(), 0u);
  o = Go(
      {"revision", "list", "--target", repo_, "--include-deleted", "--json"});
  r = Result(o);
  ASSERT_EQ(r.Find("revisions")->elements().size(), 1u);
  const base::JsonValue& item = r.Find("revisions")->elements()[0];
  EXPECT_EQ(Text(item, "visibility"), "deleted");
  EXPECT_EQ(Text(item, "deleteReason"), "cleanup");
  o = Go({"revision", "show", "--target", repo_, "--revision", rev, "--json"});
  EXPECT_EQ(o.exit, 4);
  EXPECT_EQ(ErrorCode(o), "not_found");
}

}  // namespace
