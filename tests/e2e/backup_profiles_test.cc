// Repository and source profiles, encrypted repositories, and the refusals
// of a backup run by another writer: a stored lease, a stored delete
// barrier, and a second run started while the first holds its lease.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "backup_e2e_fixture.h"
#include "base/context.h"
#include "reduvoduvi/blobstore/local_store.h"
#include "reduvoduvi/cli/internal/userconfig/userconfig.h"
#include "reduvoduvi/gc/barrier.h"
#include "reduvoduvi/publish/lease.h"
#include "reduvoduvi/repositorymarker/marker.h"

namespace {

using e2e::Outcome;
using e2e::Words;
namespace fs = std::filesystem;

class BackupProfilesTest : public e2e::BackupFixture {
 protected:
  std::string ConfigDir() const {
    return home_ + "/.config/quillora/reduvoduvi";
  }
};

TEST_F(BackupProfilesTest, RepoInitProbeAndRefusals) {
  // A target nobody has set up yet is a normal answer for probe: it exits 0 with state "empty"
  // instead of failing with not_found.
  Outcome o = Go({"repo", "probe", "--target", repo_, "--json"});
  ASSERT_EQ(o.exit, 0) << o.out;
  // The whole result is compared as text, so an added field or a changed key order breaks this
  // check, not just a changed value.
  EXPECT_EQ(e2e::BackupFixture::ResultText(o),
            "{\"layoutStatus\":\"safe\",\"readAllowed\":true,\"relation\":"
            "\"disjoint\",\"state\":\"empty\",\"target\":\"" +
                Target() +
                "\",\"verificationScope\":\"local-complete\","
                "\"writeAllowed\":true}");
  Init();
  o = Go({"repo", "probe", "--target", repo_, "--json"});
  EXPECT_EQ(Text(Result(o), "state"), "existing");
  EXPECT_EQ(Text(Result(o), "repoID"), "r1");
  // Init again keeps the repository's own identity.
  o = Go({"repo", "init", "--target", repo_, "--repo-id", "other", "--json"});
  ASSERT_EQ(o.exit, 0) << o.out;
  EXPECT_EQ(Text(Result(o), "repoID"), "r1");
  o = Go({"repo", "show", "--target", repo_, "--json"});
  ASSERT_EQ(o.exit, 0) << o.out;
  EXPECT_EQ(ResultText(o),
            "{\"encryptionStatus\":\"plain\",\"formatVersion\":1,"
            "\"layoutStatus\":\"safe\",\"pathEncryptionMode\":\"none\","
            "\"readAllowed\":true,\"relation\":\"disjoint\",\"repoID\":\"r1\","
            "\"target\":\"" +
                Target() +
                "\",\"verificationScope\":\"local-complete\","
                "\"writeAllowed\":true}");

  // One file without a repository marker is enough to make the folder unusable: init refuses it as
  // invalid_config, while show on the same folder reports not_found.
  e2e::WriteFile(home_ + "/stray/file", "x");
  // An entry holds the arguments, exit code, error code and message. The last one shows that
  // --json is appended to the arguments: after the positional word "extra" it no longer counts as
  // an option and turns up in the message.
  ExpectFailures({
      {{"repo", "init", "--target", home_ + "/stray", "--repo-id", "r2"},
       3,
       "invalid_config",
       "selected directory is not empty and has no repository marker"},
      {{"repo", "init", "--target", home_ + "/new"},
       2,
       "usage",
       "--repo-id is required"},
      {{"repo", "init", "--target", home_ + "/new", "--repo-id", "r2",
        "--path-encryption", "path-index-v1"},
       2,
       "usage",
       "--path-encryption requires --encrypted"},
      {{"repo", "init", "--target", home_ + "/new", "--repo-id", "r2",
        "--encrypted"},
       3,
       "invalid_config",
       "REDUVODUVI_REPOSITORY_PASSWORD is required for --encrypted"},
      {{"repo", "init", "--target", repo_ + "/nested", "--repo-id", "r2"},
       6,
       "unsafe_repository_layout",
       "*"},
      {{"repo", "show", "--target", home_ + "/stray"},
       4,
       "not_found",
       "requested object was not found"},
      {{"repo", "init", "extra"},
       2,
       "usage",
       "unexpected arguments: extra --json"},
  });
  // Three of the refused inits above named this folder, for a missing ID, a missing --encrypted
  // and a missing password. All three must be refused before the target is created.
  EXPECT_FALSE(fs::exists(home_ + "/new"));
  // No store is opened for a layout inspection.
  o = Go({"repo", "layout", "inspect", "--target", home_ + "/none", "--json"});
  ASSERT_EQ(o.exit, 0) << o.out;
  EXPECT_EQ(Text(Result(o), "root"), home_ + "/none");
}

TEST_F(BackupProfilesTest, EncryptedRepository) {
  // Passed as environment to the commands that should unlock the repository. Leaving it out
  // further down is what produces the authentication failures.
  const std::map<std::string, std::string> pw = {
      {"REDUVODUVI_REPOSITORY_PASSWORD", "correct horse"}};
  Outcome o =
      Go({"repo", "init", "--target", repo_, "--repo-id", "r1", "--encrypted",
          "--path-encryption", "path-index-v1", "--json"},
         pw);
  ASSERT_EQ(o.exit, 0) << o.out;
  EXPECT_EQ(ResultText(o),
            "{\"encryptionStatus\":\"unlocked\",\"formatVersion\":1,"
            "\"pathEncryptionMode\":\"path-index-v1\",\"repoID\":\"r1\","
            "\"target\":\"" +
                Target() + "\"}");
  // Without --path-encryption the stored mode stands, and a lost key-file
  // copy comes back.
  const std::string copy = repo_ + "/.reduvoduvi-recovery/encryption.json";
  // Without this check, a copy that was never written would make the remove below a silent no-op,
  // and the test would no longer show that init brings a lost one back.
  ASSERT_TRUE(fs::exists(copy));
  fs::remove(copy);
  o = Go({"repo", "init", "--target", repo_, "--repo-id", "r1", "--encrypted",
          "--json"},
         pw);
  ASSERT_EQ(o.exit, 0) << o.out;
  EXPECT_EQ(Text(Result(o), "pathEncryptionMode"), "path-index-v1");
  EXPECT_TRUE(fs::exists(copy));

  const std::string rev = Backup(pw);
  const std::string out = home_ + "/out";
  o = Go({"restore", "--target", repo_, "--revision", rev, "--directory",
          "--target-dir", out, "--json"},
         pw);
  ASSERT_EQ(o.exit, 0) << o.out;
  // Compares the restored tree with the source, so the encrypted path index has to give back the
  // original names as well as the contents.
  EXPECT_EQ(e2e::Describe(out), e2e::Describe(src_));
  o = Go({"repo", "show", "--target", repo_, "--json"}, pw);
  EXPECT_EQ(Text(Result(o), "encryptionStatus"), "unlocked");

  // The password is correct here, so only the mode can be at fault. "none" is a known mode that
  // clashes with the stored path-index-v1 and gives conflict, while "bogus" is no mode at all and
  // ends as a usage error.
  ExpectFailures(
      {
          {{"repo", "init", "--target", repo_, "--repo-id", "r1", "--encrypted",
            "--path-encryption", "none"},
           6,
           "conflict",
           "*"},
          {{"repo", "init", "--target", repo_, "--repo-id", "r1", "--encrypted",
            "--path-encryption", "bogus"},
           2,
           "usage",
           "--path-encryption: reduvoduvi encryption: unsupported path "
           "encryption mode \"bogus\""},
      },
      pw);
  // With no password in the environment, both writing and listing stop with authentication. A
  // wrong password, tried next, gives the same exit code and error code.
  ExpectFailures({
      {RunArgs(), 3, "authentication",
       "repository credential or host identity was rejected"},
      {{"revision", "list", "--target", repo_}, 3, "authentication", "*"},
  });
  ExpectFailures(
      {{{"repo", "show", "--target", repo_}, 3, "authentication", "*"}},
      {{"REDUVODUVI_REPOSITORY_PASSWORD", "wrong"}});
}

TEST_F(BackupProfilesTest, EncryptingAPlainRepositoryIsRefused) {
  Init();
  // The refusal depends on stored objects, as its message says, so a backup has to come before the
  // attempt to encrypt.
  Backup();
  ExpectFailures(
      {{{"repo", "init", "--target", repo_, "--repo-id", "r1", "--encrypted"},
        6,
        "conflict",
        "repository already holds unencrypted objects"}},
      {{"REDUVODUVI_REPOSITORY_PASSWORD", "pw"}});
  // The refused init must not leave a key file behind, since the objects already stored are plain.
  EXPECT_FALSE(fs::exists(repo_ + "/.reduvoduvi/encryption.json"));
}

// Follows profiles through their life: a repository profile is added, a source is tied to it, runs
// go by the source's name, and both are removed again. The steps build on each other, and the
// expected revision count and the removal order depend on what ran before.
TEST_F(BackupProfilesTest, RepositoryAndSourceProfiles) {
  Init();
  ASSERT_EQ(Go({"config", "init"}).exit, 0);
  // No ID is passed to add; the "r1" in the answer comes from the repository itself, so Init has
  // to run first.
  Outcome o =
      Go({"repo", "add", "--name", "main", "--target", repo_, "--json"});
  ASSERT_EQ(o.exit, 0) << o.out;
  EXPECT_EQ(
      ResultText(o),
      "{\"name\":\"main\",\"repoID\":\"r1\",\"target\":\"" + Target() + "\"}");
  o = Go({"repo", "list", "--json"});
  // In the list, target stands before repoID, whereas the single-profile answers put repoID first.
  // The text comparison holds both orders in place.
  EXPECT_EQ(ResultText(o), "{\"repositories\":{\"main\":{\"target\":\"" +
                               Target() + "\",\"repoID\":\"r1\"}}}");
  o = Go({"repo", "test", "--name", "main", "--json"});
  EXPECT_EQ(ResultText(o),
            "{\"name\":\"main\",\"reachable\":true,\"repoID\":"
            "\"r1\",\"target\":\"" +
                Target() + "\"}");
  // Attach takes the profile's target and writes it down for a state directory, which ties the
  // named profile to commands that work with --state-dir.
  o = Go({"repo", "attach", "--repository", "main", "--state-dir", state_,
          "--json"});
  ASSERT_EQ(o.exit, 0) << o.out;
  EXPECT_EQ(Text(Result(o), "layoutStatus"), "safe");
  // The profile file is searched as text, with a space after the colon, unlike the compact JSON
  // that the commands print.
  EXPECT_NE(e2e::ReadAll(state_ + "/profile.json").find("\"repoID\": \"r1\""),
            std::string::npos);

  // This folder exists but is no repository. Adding it as "two" gives not_found, yet adding it as
  // "main" reports the taken name, so the name is checked before the target is looked up.
  e2e::WriteFile(home_ + "/other/x", "x");
  // An unknown repository profile has two outcomes with the same message: named directly in "repo
  // test" it is not_found with exit 4, but as the --repository of a new source it is
  // invalid_config with exit 3.
  ExpectFailures({
      {{"repo", "add", "--name", "main", "--target", home_ + "/other"},
       3,
       "invalid_config",
       "repository profile \"main\" already exists"},
      {{"repo", "add", "--name", "bad name", "--target", repo_},
       2,
       "usage",
       "--name must be a portable repository profile name"},
      {{"repo", "add", "--name", "two", "--target", home_ + "/other"},
       4,
       "not_found",
       "requested object was not found"},
      {{"repo", "add", "--name", "inner", "--target", repo_ + "/inner"},
       6,
       "unsafe_repository_layout",
       "*"},
      {{"repo", "test", "--name", "main", "--target", repo_},
       2,
       "usage",
       "--name cannot be combined with --target"},
      {{"repo", "test", "--name", "nope"},
       4,
       "not_found",
       "repository profile \"nope\" not found"},
      {{"repo", "test"},
       2,
       "usage",
       "--name must be a portable repository profile name"},
      {{"source", "add", "--name", "docs", "--repository", "nope",
        "--source-id", "docs", "--path", src_},
       3,
       "invalid_config",
       "repository profile \"nope\" not found"},
      {{"source", "add", "--name", "docs", "--repository", "main",
        "--source-id", "docs", "--path", repo_},
       6,
       "unsafe_repository_layout",
       "*"},
      {{"source", "add", "--name", "docs", "--repository", "main", "--path",
        src_},
       2,
       "usage",
       "--source-id is required"},
      {{"source", "show"}, 2, "usage", "--name is required"},
      {{"source", "show", "--name", "nope"},
       4,
       "not_found",
       "source profile \"nope\" not found"},
  });

  // The source takes the configuration's writer ID when none is given.
  o = Go({"source", "add", "--name", "docs", "--repository", "main",
          "--source-id", "docs", "--path", src_, "--json"});
  ASSERT_EQ(o.exit, 0) << o.out;
  base::JsonValue r = Result(o);
  EXPECT_EQ(Text(r, "path"), src_);
  // The ID is not known in advance, so it is only checked for presence here, then kept to compare
  // with the stored source and with the writer recorded in the revision.
  EXPECT_FALSE(Text(r, "writerID").empty());
  const std::string writer = Text(r, "writerID");
  o = Go({"source", "show", "--name", "docs", "--json"});
  EXPECT_EQ(ResultText(o), "{\"name\":\"docs\",\"path\":\"" + src_ +
                               "\",\"repository\":\"main\",\"sourceID\":"
                               "\"docs\",\"writerID\":\"" +
                               writer + "\"}");
  o = Go({"source", "list", "--json"});
  EXPECT_NE(ResultText(o).find("\"docs\":{"), std::string::npos) << o.out;

  // A run by name: the workspace is the source's folder below the state
  // directory; a selection option beside --name is refused.
  o = Go({"run", "--name", "docs", "--json"});
  ASSERT_EQ(o.exit, 0) << o.out << o.err;
  EXPECT_EQ(Text(Result(o), "sourceID"), "docs");
  // The run was given no state directory, so the workspace lands in the default place below the
  // home directory, in a folder named after the source.
  EXPECT_TRUE(fs::exists(home_ +
                         "/.local/state/quillora/reduvoduvi/sources/docs/"
                         ".quillora-reduvoduvi-workspace"))
      << o.err;
  o = Go({"revision", "list", "--repository", "main", "--json"});
  ASSERT_EQ(o.exit, 0) << o.out;
  // The listed revision must carry the source's writer ID, which shows that the run took it from
  // the profile, as no --writer-id was passed.
  EXPECT_EQ(Text(Result(o).Find("revisions")->elements()[0], "writerClientID"),
            writer);
  // An empty --target beside --name counts as not given, so this run goes ahead, while a --source
  // with a value is refused below. It also publishes the second revision that the count further
  // down expects.
  o = Go({"run", "--name", "docs", "--target", "", "--json"});
  EXPECT_EQ(o.exit, 0) << o.out;
  o = Go({"repo", "sources", "--repository", "main", "--json"});
  ASSERT_EQ(o.exit, 0) << o.out;
  r = Result(o);
  EXPECT_EQ(Text(r, "repoID"), "r1");
  EXPECT_EQ(Text(r, "nextCursor"), "");
  // Both runs belong to the source "docs", so they fold into one item with a revisionCount of 2
  // rather than two items.
  ASSERT_EQ(r.Find("items")->elements().size(), 1u);
  EXPECT_EQ(Text(r.Find("items")->elements()[0], "sourceID"), "docs");
  EXPECT_EQ(Text(r.Find("items")->elements()[0], "revisionCount"), "2");
  ExpectFailures({
      {{"run", "--name", "docs", "--source", src_},
       2,
       "usage",
       "--name cannot be combined with --target, --repository, --source, "
       "--source-id, or --writer-id"},
      {{"run", "--name", "nope"},
       4,
       "not_found",
       "source profile \"nope\" not found"},
      {{"repo", "remove", "--name", "main"},
       3,
       "invalid_config",
       "repository profile \"main\" is still referenced by source \"docs\""},
  });

  // The source goes first: while "docs" still refers to "main", removing the repository profile is
  // refused, as the last failure above shows.
  o = Go({"source", "remove", "--name", "docs", "--json"});
  EXPECT_EQ(ResultText(o), "{\"name\":\"docs\",\"removed\":true}");
  o = Go({"repo", "remove", "--name", "main", "--json"});
  EXPECT_EQ(ResultText(o),
            "{\"name\":\"main\",\"removed\":true,\"repositoryDataChanged\":"
            "false}");
  o = Go({"repo", "list", "--json"});
  EXPECT_EQ(ResultText(o), "{\"repositories\":{}}");
  // The repository itself is untouched.
  EXPECT_EQ(Go({"repo", "show", "--target", repo_}).exit, 0);
}

// With --state-dir, the source commands work on records kept in that state directory. These are
// found by --source-id instead of --name, know no "remove", and need an explicit --writer-id
// because no configuration supplies one.
TEST_F(BackupProfilesTest, LegacySources) {
  ExpectFailures({
      {{"source", "add", "--state-dir", state_, "--source-id", "s1", "--path",
        "rel/dir"},
       2,
       "usage",
       "--writer-id is required"},
      {{"source", "remove", "--state-dir", state_},
       2,
       "usage",
       "unknown source subcommand \"remove\""},
      {{"source", "show", "--state-dir", state_, "--source-id", "s9"},
       4,
       "not_found",
       "source \"s9\" not found"},
  });
  // The add without a writer ID must have stored nothing, so the list is an empty array and not an
  // error, even though no source was ever recorded.
  Outcome o = Go({"source", "list", "--state-dir", state_, "--json"});
  EXPECT_EQ(ResultText(o), "{\"sources\":[]}");
  o = Go({"source", "add", "--state-dir", state_, "--source-id", "s1", "--path",
          "rel/dir", "--writer-id", "w", "--json"});
  // The relative path comes back exactly as typed; it is not turned into an absolute one.
  EXPECT_EQ(ResultText(o),
            "{\"id\":\"s1\",\"path\":\"rel/dir\",\"writerID\":\"w\"}");
  // The second add uses the same ID with another path. It must fail rather than overwrite, and the
  // show that follows still finds "rel/dir".
  ExpectFailures({{{"source", "add", "--state-dir", state_, "--source-id", "s1",
                    "--path", "x", "--writer-id", "w"},
                   3,
                   "invalid_config",
                   "source \"s1\" already exists"}});
  o = Go(
      {"source", "show", "--state-dir", state_, "--source-id", "s1", "--json"});
  EXPECT_EQ(ResultText(o),
            "{\"id\":\"s1\",\"path\":\"rel/dir\",\"writerID\":\"w\"}");
  o = Go({"source", "list", "--state-dir", state_, "--json"});
  EXPECT_EQ(ResultText(o),
            "{\"sources\":[{\"id\":\"s1\",\"path\":"
            "\"rel/dir\",\"writerID\":\"w\"}]}");
}

// The repository's object-ID key, for records stored beside the binary.
std::vector<uint8_t> ObjectIDKey(const std::string& repo) {
  auto id = reduvoduvi::repositorymarker::ReadIdentityFile(
      reduvoduvi::repositorymarker::IdentityPaths(repo)[0]);
  // EXPECT is used because ASSERT macros return without a value and so do not compile in a
  // function that returns one. The early return below keeps an absent identity from being
  // dereferenced.
  EXPECT_TRUE(id.has_value());
  if (!id) return {};
  // The iterator pair copies the key into a new vector, so the result stays valid after the
  // identity read above is gone.
  return {id->object_id_key.begin(), id->object_id_key.end()};
}

TEST_F(BackupProfilesTest, StoredLeaseAndBarrierRefuseARun) {
  Init();
  // Opens the same folder that the binary uses, so records written from this process are met by
  // the next run. Init must come first, because the key is read from the repository's identity
  // file.
  reduvoduvi::blobstore::LocalStore store(repo_);
  const auto now = std::chrono::system_clock::now();
  const std::vector<uint8_t> key = ObjectIDKey(repo_);

  // The lease belongs to another client, and its hour is far longer than the test needs, so it
  // cannot run out before the refusals below are checked.
  auto lease = reduvoduvi::publish::NewBackupLease(now, "prepare-x", "other",
                                                   std::chrono::hours(1));
  ASSERT_TRUE(lease.has_value());
  auto stored = reduvoduvi::publish::StoreBackupLease(base::Context(), store,
                                                      key, *lease);
  ASSERT_TRUE(stored.has_value());
  ExpectFailures({{RunArgs(), 5, "repository_locked",
                   "repository is locked by an active writer"}});
  // Runs once more for the details that go with the refusal: the status is "blocked" and the error
  // is marked retryable, since the lock goes away when the lease ends.
  Outcome o = Go(RunArgs());
  EXPECT_NE(o.out.find("\"status\":\"blocked\""), std::string::npos);
  EXPECT_NE(o.out.find("\"retryable\":true"), std::string::npos);

  // Expired: the next run goes ahead.
  lease->heartbeat_unix_nano += 1;
  // The expiry moves from an hour ahead back to the heartbeat, so the lease lasts no time at all.
  // By the time the next run looks at it, that moment has passed.
  lease->expires_at_unix_nano = lease->heartbeat_unix_nano;
  ASSERT_TRUE(
      reduvoduvi::publish::StoreBackupLease(base::Context(), store, key, *lease)
          .has_value());
  Backup();

  // An active delete barrier of a running collector refuses the run too.
  auto barrier = reduvoduvi::gc::CreateDeleteBarrier(
      base::Context(), store, now, std::chrono::hours(1), "collector", key);
  ASSERT_TRUE(barrier.has_value());
  // A barrier is reported differently from a lease: exit 10 with "internal" here, against exit 5
  // with "repository_locked" above.
  ExpectFailures(
      {{RunArgs(), 10, "internal", "reduvoduvi gc: delete barrier active"}});
  o = Go({"revision", "list", "--target", repo_, "--json"});
  // Just the backup made between the two obstacles may appear; a refused run must not leave a
  // revision behind.
  EXPECT_EQ(Result(o).Find("revisions")->elements().size(), 1u);
}

TEST_F(BackupProfilesTest, ConcurrentRunsOneIsLocked) {
  Init();
  // Enough data that the first run is still busy when it is held.
  std::string big(16 << 20, '\0');
  // The start value must not be zero, because the shifts and XORs below would then yield zero
  // forever. A fixed value keeps the bytes the same in each test run.
  uint64_t x = 88172645463325252ull;
  for (char& c : big) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    // Keeps the low byte of the state. The resulting 16 MiB have no repeats worth speaking of, so
    // the first run cannot shorten its work by compressing or reusing them.
    c = static_cast<char>(x);
  }
  e2e::WriteFile(src_ + "/big.bin", big);
  // The first run is held (SIGSTOP) once it has stored its lease and said
  // so; the second then meets the lease.
  const std::string err_path = home_ + "/first.err";
  // The first run is started by hand because the test needs its process ID to stop it in the
  // middle, and its error output while it is still running.
  pid_t pid = ::fork();
  // The child leaves this block through execve or, if that fails, through _exit with 127. It must
  // never fall through into the parent's checks, and _exit also skips the exit handlers inherited
  // from the test process.
  if (pid == 0) {
    // Standard error goes to a file that the parent polls for the progress line; standard output
    // is dropped.
    int fd = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 1);
    ::dup2(fd, 2);
    Words args = RunArgs();
    // RunArgs starts at "run"; the command group in front of it has to be added here because the
    // binary is started directly.
    args.insert(args.begin(), "backup");
    // execve hands over just these entries, so nothing from the tester's own environment reaches
    // the run.
    std::vector<std::string> envs = {
        "HOME=" + home_, "REDUVODUVI_CONFIG_DIR=", "REDUVODUVI_STATE_DIR=",
        "PATH=/usr/bin:/bin"};
    std::string bin = e2e::Bin();
    // These are bare pointers into bin, args and envs, so those strings must stay alive and
    // unchanged until execve. Both arrays need a closing null pointer, which is how execve finds
    // their end.
    std::vector<char*> argv = {bin.data()};
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (auto& e : envs) envp.push_back(e.data());
    envp.push_back(nullptr);
    ::execve(bin.c_str(), argv.data(), envp.data());
    ::_exit(127);
  }
  // Must stand before any kill: a failed fork returns -1, and kill with -1 signals every process
  // that the user may signal.
  ASSERT_GT(pid, 0);
  // A loaded machine can take many seconds to start a sanitizer build and
  // unlock the repository; the wait ends as soon as the line appears.
  bool prepared = false;
  // 6000 rounds of 10 ms give at least a minute before the wait is given up.
  for (int i = 0; i < 6000 && !prepared; ++i) {
    if (e2e::ReadAll(err_path).find("Preparing backup") != std::string::npos) {
      ::kill(pid, SIGSTOP);
      // The process ID stays valid even if the run has just ended, because the child is not reaped
      // until waitpid below and its number cannot be reused before that.
      prepared = true;
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  // When the first run finished before it could be held, there is no
  // overlap to test; that it finished is checked below all the same.
  Outcome second = Go(RunArgs());
  ::kill(pid, SIGCONT);
  // The child must be resumed before this wait: a stopped process does not exit, and waitpid
  // without WUNTRACED would block on it for good.
  int status = 0;
  ::waitpid(pid, &status, 0);
  // Being stopped and meeting a rival must not harm the first run: it still has to end with 0. A
  // status of 127 would mean that the binary could not be started.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
      << e2e::ReadAll(err_path);
  // Checked only now because a failed ASSERT leaves the test at once; any earlier, it could leave
  // the child stopped or unreaped.
  ASSERT_TRUE(prepared) << e2e::ReadAll(err_path);
  EXPECT_EQ(second.exit, 5) << second.out;
  EXPECT_EQ(ErrorCode(second), "repository_locked");
}

}  // namespace

namespace {

class BackupValidationTest : public e2e::BackupFixture {
 protected:
  // `agent validate` of one command with its options as a JSON object.
  Outcome Validate(const std::string& command, const std::string& options) {
    // One file serves all requests and is overwritten by each call, so a request does not outlive
    // the next one.
    const std::string request = home_ + "/request.json";
    // The stream is a temporary that is destroyed at the end of this statement, which flushes and
    // closes the file before the command reads it. The options go in verbatim, so callers must
    // pass a complete JSON object.
    std::ofstream(request) << "{\"schemaVersion\":1,\"command\":\"tessarine "
                              "backup " +
                                  command + "\",\"options\":" + options + "}";
    return Go({"agent", "validate", "--request", request, "--json"});
  }
};

// Validates a command, then looks for the trace a real run would have left: the repository folder,
// the state directory, the restore target or a changed revision list.
TEST_F(BackupValidationTest, ValidationChangesNothing) {
  Outcome o = Validate("repo init",
                       "{\"target\":\"" + repo_ + "\",\"repo-id\":\"r1\"}");
  EXPECT_EQ(o.exit, 0) << o.out;
  EXPECT_FALSE(fs::exists(repo_));
  Init();
  const std::string run = "{\"target\":\"" + repo_ + "\",\"source\":\"" + src_ +
                          "\",\"source-id\":\"docs\",\"writer-id\":\"w\","
                          "\"state-dir\":\"" +
                          state_ + "\"}";
  o = Validate("run", run);
  EXPECT_EQ(o.exit, 0) << o.out;
  EXPECT_NE(o.out.find("\"valid\":true"), std::string::npos) << o.out;
  // Neither the state directory nor, as the list below shows, a revision may come from a validated
  // run.
  EXPECT_FALSE(fs::exists(state_));
  o = Go({"revision", "list", "--target", repo_, "--json"});
  EXPECT_EQ(Result(o).Find("revisions")->elements().size(), 0u);

  const std::string rev = Backup();
  const std::string out = home_ + "/out";
  o = Validate("restore", "{\"target\":\"" + repo_ + "\",\"revision\":\"" +
                              rev + "\",\"directory\":true,\"target-dir\":\"" +
                              out + "\"}");
  EXPECT_EQ(o.exit, 0) << o.out;
  EXPECT_FALSE(fs::exists(out));
  // An unknown revision gives exit 4, so validation looks into the repository and does not stop at
  // the form of the options.
  o = Validate("restore", "{\"target\":\"" + repo_ +
                              "\",\"revision\":\"nope\",\"directory\":true,"
                              "\"target-dir\":\"" +
                              out + "\"}");
  EXPECT_EQ(o.exit, 4) << o.out;
  o = Validate("revision delete",
               "{\"target\":\"" + repo_ + "\",\"revision\":\"" + rev + "\"}");
  EXPECT_EQ(o.exit, 8) << o.out;
  // The revision was made for source "docs", so "other" contradicts it. Finding that out means
  // reading the revision, not just the request.
  o = Validate("revision show", "{\"target\":\"" + repo_ +
                                    "\",\"revision\":\"" + rev +
                                    "\",\"source-id\":\"other\"}");
  EXPECT_EQ(o.exit, 2) << o.out;
  EXPECT_NE(o.out.find("--source-id does not match --revision"),
            std::string::npos)
      << o.out;
  o = Go({"revision", "list", "--target", repo_, "--json"});
  EXPECT_EQ(Result(o).Find("revisions")->elements().size(), 1u);
}

// The revision is published before the legacy profile is written: a
// profile that cannot be written turns into a warning, never a failure.
TEST_F(BackupValidationTest, ProfileFailureAfterPublishIsAWarning) {
  Init();
  // A folder sits where the profile file belongs, so writing the file fails whatever rights the
  // test runs with; taking away write permission would not stop root.
  fs::create_directories(state_ + "/profile.json");
  Outcome o = Go(RunArgs());
  ASSERT_EQ(o.exit, 0) << o.out << o.err;
  const base::JsonValue r = Result(o);
  // ASSERT, because the lines below dereference the list and read its first element.
  ASSERT_NE(r.Find("warnings"), nullptr) << o.out;
  ASSERT_EQ(r.Find("warnings")->elements().size(), 1u);
  EXPECT_TRUE(r.Find("warnings")
                  ->elements()[0]
                  .text()
                  .starts_with("update legacy profile: "))
      << o.out;
  // The same warning has to reach both readers: scripts through the JSON result and people through
  // standard error.
  EXPECT_NE(o.err.find("warning: update legacy profile: "), std::string::npos)
      << o.err;
  o = Go({"revision", "list", "--target", repo_, "--json"});
  EXPECT_EQ(Result(o).Find("revisions")->elements().size(), 1u);
}

// A whole-file cat holds the file in memory and in the answer; a larger
// file needs --length or a restore.
TEST_F(BackupValidationTest, CatOfALargeFileNeedsLength) {
  Init();
  {
    // The inner block closes the stream, so the file is complete on disk before the backup reads
    // it.
    std::ofstream f(src_ + "/large.bin", std::ios::binary);
    // Seeking past the end and writing one byte sets the size without writing the rest: 64 MiB is
    // 67108864, the byte lands at offset 67108874, and the file is 67108875 bytes long, 11 above
    // the limit.
    f.seekp((64 << 20) + 10);
    f.put('x');
  }
  const std::string rev = Backup();
  ExpectFailures({{{"revision", "cat", "--target", repo_, "--revision", rev,
                    "--path", "large.bin"},
                   2,
                   "usage",
                   "file is 67108875 bytes, more than a read without --length "
                   "returns (67108864 bytes); read it in parts with --offset "
                   "and --length, or restore it"}});
  // Reads the last two bytes, at offsets 67108873 and 67108874: a zero from the gap and the "x"
  // (0x78). The bytes 00 78 are "AHg=" in Base64.
  Outcome o =
      Go({"revision", "cat", "--target", repo_, "--revision", rev, "--path",
          "large.bin", "--offset", "67108873", "--length", "2", "--json"});
  EXPECT_NE(o.out.find("\"contentBase64\":\"AHg=\""), std::string::npos)
      << o.out;
}

}  // namespace

namespace {

using RepoRemoveTest = BackupValidationTest;

// Removing a profile deletes its stored credential files, and only those in
// the configuration's own credential folder.
TEST_F(RepoRemoveTest, RemoveDeletesStoredCredentials) {
  namespace uc = reduvoduvi::cli::internal::userconfig;
  Init();
  ASSERT_EQ(Go({"config", "init"}).exit, 0);
  ASSERT_EQ(Go({"repo", "add", "--name", "main", "--target", repo_}).exit, 0);
  const std::string dir = home_ + "/.config/quillora/reduvoduvi";
  // Writes the credential file from this process into the folder the binary uses as its
  // configuration, and returns the path that the profile will refer to.
  auto stored =
      uc::SaveCredential(dir, "main", "REDUVODUVI_REPOSITORY_PASSWORD", "pw");
  ASSERT_TRUE(stored.has_value());
  const std::string outside = home_ + "/keep-me";
  e2e::WriteFile(outside, "secret", fs::perms::owner_read);
  // Gives the profile two references, one to the stored file and one to a file outside the
  // credential folder. Update returns an error that is true on failure, hence ASSERT_FALSE; the
  // empty error returned by the callback means that it succeeded.
  ASSERT_FALSE(uc::Update(dir, false, [&](uc::Config& c) -> base::Error {
    (*c.repositories)["main"].secret_refs = {
        {"REDUVODUVI_REPOSITORY_PASSWORD", *stored},
        {"REDUVODUVI_WEBDAV_PASSWORD", outside}};
    return {};
  }));
  Outcome o = Go({"repo", "remove", "--name", "main", "--json"});
  ASSERT_EQ(o.exit, 0) << o.out;
  // Both files were referenced in the same way, so their location alone decides: the one in the
  // credential folder goes, the other stays.
  EXPECT_FALSE(fs::exists(*stored));
  EXPECT_TRUE(fs::exists(outside));
}

}  // namespace
