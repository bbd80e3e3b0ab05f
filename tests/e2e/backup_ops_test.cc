// The maintenance and operations commands of the backup tree through the
// tessarine binary: check and scrub on healthy and damaged repositories,
// collection with its confirmation tokens, doctor, plans, and pairing over
// pinned HTTPS against a TLS server of our own. Repositories are written by
// the real backup run through the library; the commands under test run as
// a user runs them.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "base/json_reader.h"
#include "peers/peers.h"
#include "reduvoduvi/application/identity.h"
#include "reduvoduvi/application/runtime.h"
#include "reduvoduvi/blobstore/local_store.h"
#include "reduvoduvi/blobstore/webdav/webdav_store.h"
#include "reduvoduvi/cli/internal/userconfig/userconfig.h"
#include "reduvoduvi/gc/barrier.h"
#include "run_binary.h"

namespace {

namespace fs = std::filesystem;
namespace app = reduvoduvi::application;
namespace uc = reduvoduvi::cli::internal::userconfig;
using e2e::Outcome;
using Words = std::vector<std::string>;

// A file that does not exist reads as an empty string. The pairing tests depend on this: they poll
// for a port file that is not there yet and read a request log that may not have been created.
std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Replaces the whole file. The stream is closed at the end of the statement, so a process started
// afterwards sees the complete content.
void Spit(const std::string& path, const std::string& data) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << data;
}

// A member of the "result" object of a JSON envelope, as JSON text.
base::JsonValue Result(const std::string& envelope) {
  auto v = base::ParseJson(envelope);
  // An answer that is not JSON and one without a result both give a default value, on which
  // further lookups find nothing to compare.
  if (!v || v->Find("result") == nullptr) return {};
  return *v->Find("result");
}

// Takes a pointer so that what Find returns can be passed straight in. An absent member reads as
// "<missing>", which keeps it apart from a member that holds an empty string.
std::string Text(const base::JsonValue* v) {
  return v == nullptr ? std::string("<missing>") : v->text();
}

// Each test gets its own temporary home. InitRepo, Open and Backup reach the repository at repo_
// through the library, and Go then runs the binary on the same path, so the two sides share state
// only through the files on disk.
class OpsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/backup-ops-e2e-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    home_ = tmpl;
    repo_ = home_ + "/repo";
    src_ = home_ + "/src";
    cfg_ = home_ + "/cfg";
    state_ = home_ + "/state";
    // Only the source directory is created here. The repository, configuration and state paths are
    // merely named, and the steps that need them bring them into being.
    fs::create_directories(src_);
  }
  void TearDown() override { fs::remove_all(home_); }

  // All the defaults are added with emplace, so a value passed by a test wins, HOME included.
  Outcome Go(Words args, std::map<std::string, std::string> env = {}) {
    args.insert(args.begin(), "backup");
    env.emplace("HOME", home_);
    env.emplace("REDUVODUVI_CONFIG_DIR", "");
    env.emplace("REDUVODUVI_STATE_DIR", "");
    return e2e::RunBinary(args, env);
  }

  // The default ID appears again in the expected JSON of several tests and in the profile
  // InitConfig writes, so it must be changed in all of these places together.
  void InitRepo(const std::string& repo_id = "repo-e2e") {
    auto store = reduvoduvi::blobstore::NewLocalStore(repo_);
    auto id = app::EnsureRepositoryIdentity(
        {}, store.get(), {.repo_id = repo_id, .object_id_key = "e2e-key"});
    ASSERT_TRUE(id.has_value()) << id.error().Message();
  }
  // A failure to open is recorded but does not end the test, so the returned pointer can be null.
  std::shared_ptr<app::Runtime> Open() {
    auto store = reduvoduvi::blobstore::NewLocalStore(repo_);
    auto r = app::OpenRuntime({}, {store, nullptr}, "", "e2e-writer", nullptr);
    EXPECT_FALSE(r.error) << r.error.Message();
    return r.runtime;
  }
  // Returns an empty string when the repository cannot be opened or the backup fails; callers
  // assert that the ID is not empty before they build on it.
  std::string Backup(const std::string& source_id = "docs") {
    auto rt = Open();
    if (!rt) return "";
    auto b = rt->Backup({}, {.source_dir = src_, .source_id = source_id});
    EXPECT_TRUE(b.has_value()) << b.error().Message();
    return b ? b->revision.record.revision_id : "";
  }
  // Writes a source "docs" that points at the repository profile "nas", which in turn names repo_.
  // A command given only the source can therefore find its repository. The config init command has
  // to come first, since the update works on the configuration it leaves in cfg_.
  void InitConfig() {
    ASSERT_EQ(Go({"config", "init", "--config-dir", cfg_}).exit, 0);
    // The callback edits the configuration in place and returns an empty error to accept the
    // change. ASSERT_FALSE then passes because the returned error is empty.
    ASSERT_FALSE(uc::Update(cfg_, false, [&](uc::Config& c) {
      (*c.repositories)["nas"] = {"local://" + repo_, "repo-e2e", {}};
      (*c.sources)["docs"] = {src_, "docs", "", "nas"};
      return base::Error();
    }));
  }

  std::string home_, repo_, src_, cfg_, state_;
};

// The same repository is examined before and after its data is damaged. On the damaged one, check
// turns findings into a failing exit code, while scrub run succeeds and carries them in its
// result.
TEST_F(OpsTest, CheckAndScrubOnHealthyAndDamagedRepositories) {
  InitRepo();
  Spit(src_ + "/a.txt", std::string(5000, 'a'));
  Spit(src_ + "/d/b.txt", "bee");
  ASSERT_FALSE(Backup().empty());

  Outcome o = Go({"check", "--target", repo_, "--json"});
  EXPECT_EQ(o.exit, 0) << o.err;
  // The whole output is compared, so the member order, the final newline and the null for an empty
  // list of findings are all fixed by this test.
  EXPECT_EQ(o.out,
            "{\"schemaVersion\":1,\"command\":\"tessarine backup check\","
            "\"status\":\"succeeded\",\"result\":{\"check\":{"
            "\"revisionsScanned\":1,\"findings\":null},\"repoID\":\"repo-e2e\""
            "}}\n");
  EXPECT_EQ(o.err, "");
  o = Go({"scrub", "plan", "--target", repo_, "--mode", "quick", "--json"});
  EXPECT_EQ(o.exit, 0);
  EXPECT_EQ(o.out,
            "{\"schemaVersion\":1,\"command\":\"tessarine backup scrub plan\","
            "\"status\":\"succeeded\",\"result\":{\"check\":{"
            "\"revisionsScanned\":1,\"findings\":null},\"dryRun\":true,"
            "\"health\":\"healthy\",\"mode\":\"quick\",\"repoID\":"
            "\"repo-e2e\"}}\n");

  // Damage every stored data chunk in place (same size, other bytes).
  int damaged = 0;
  for (const auto& e : fs::recursive_directory_iterator(repo_)) {
    const std::string p = e.path().string();
    // Data chunks are recognised by a data directory in the path and a file name of exactly 64
    // characters; other files of the repository stay as they are.
    if (e.is_regular_file() && p.find("/data/") != std::string::npos &&
        e.path().filename().string().size() == 64) {
      std::string bytes = Slurp(p);
      // XOR with a value other than zero changes each byte, so no byte of the chunk survives while
      // the length stays the same. A comparison of sizes alone could not notice the damage.
      for (char& c : bytes) c = static_cast<char>(c ^ 0x5a);
      ::chmod(p.c_str(), 0644);
      // The file is rewritten under its own name, which needs the owner's write permission granted
      // by the chmod just before.
      Spit(p, bytes);
      ++damaged;
    }
  }
  // If the filter above matched nothing, the repository would still be intact and the failures
  // expected below would have no cause.
  ASSERT_GT(damaged, 0);

  // Without --json the error goes to standard error and standard output stays empty; with it, as
  // in the next run, the error is part of the JSON on standard output.
  o = Go({"check", "--target", repo_});
  EXPECT_EQ(o.exit, 7);
  EXPECT_EQ(o.out, "");
  EXPECT_TRUE(
      o.err.starts_with("tessarine backup check: integrity: "
                        "repository check found "))
      << o.err;
  o = Go({"check", "--target", repo_, "--json"});
  EXPECT_EQ(o.exit, 7);
  EXPECT_NE(o.out.find("\"status\":\"failed\",\"error\":{\"code\":"
                       "\"integrity\",\"message\":\"repository check found "),
            std::string::npos)
      << o.out;

  // No mode is given, so this also pins the default, metadata-and-data. Unlike check on the same
  // damage, the command exits with 0 and reports the health as "warning".
  o = Go({"scrub", "run", "--target", repo_, "--json"});
  EXPECT_EQ(o.exit, 0) << o.err;
  base::JsonValue r = Result(o.out);
  EXPECT_EQ(Text(r.Find("health")), "warning");
  EXPECT_EQ(Text(r.Find("mode")), "metadata-and-data");
  ASSERT_NE(r.Find("check"), nullptr);
  const base::JsonValue* findings = r.Find("check")->Find("findings");
  ASSERT_NE(findings, nullptr);
  ASSERT_EQ(findings->kind(), base::JsonValue::Kind::kArray);
  ASSERT_FALSE(findings->elements().empty());
  EXPECT_EQ(Text(findings->elements()[0].Find("objectKind")), "data");

  // The mode "repair" is refused with the code "unsupported" and exit code 3, which differs from
  // the usage error below, where scrub is given no subcommand and exits with 2.
  o = Go({"scrub", "run", "--target", repo_, "--mode", "repair", "--json"});
  EXPECT_EQ(o.exit, 3);
  EXPECT_NE(o.out.find("\"code\":\"unsupported\",\"message\":\"operation is "
                       "unsupported by this repository\""),
            std::string::npos)
      << o.out;
  o = Go({"scrub", "--target", repo_});
  EXPECT_EQ(o.exit, 2);
}

// Walks one collection from start to end: delete a revision, mark what it leaves behind, plan,
// finalize, then check the repository. Each confirmed step needs the token printed by an earlier
// step that changed nothing, and the refusals are tried in between, while the token is still
// current.
TEST_F(OpsTest, CollectionIsGuardedByTokens) {
  InitRepo();
  // Only the first revision holds this file, so deleting that revision leaves data for the
  // collection to remove. keep.txt is in both revisions and has to survive.
  Spit(src_ + "/old.bin", std::string(300000, 'o'));
  Spit(src_ + "/keep.txt", "keep");
  const std::string first = Backup();
  fs::remove(src_ + "/old.bin");
  Spit(src_ + "/new.txt", "new");
  const std::string second = Backup();
  ASSERT_FALSE(first.empty());
  ASSERT_FALSE(second.empty());
  {
    // The block limits the life of this runtime handle, so it is released before the binary opens
    // the same repository.
    auto rt = Open();
    ASSERT_TRUE(rt->DeleteRevision({}, {.revision_id = first}).has_value());
  }
  const Words t = {"--target", repo_, "--json"};
  // Appends the target and --json after the words of the command, so the calls below show only
  // what differs between them.
  auto go = [&](Words args) {
    args.insert(args.end(), t.begin(), t.end());
    return Go(args);
  };

  // The dry run lists candidates but tombstones nothing, and yields the token that the real mark
  // has to present.
  Outcome o = go({"gc", "mark", "--revision", first, "--dry-run"});
  ASSERT_EQ(o.exit, 0) << o.out << o.err;
  base::JsonValue r = Result(o.out);
  const std::string mark_token = Text(r.Find("confirmToken"));
  EXPECT_EQ(mark_token.size(), 24u);
  EXPECT_EQ(r.Find("dryRun")->boolean(), true);
  EXPECT_TRUE(r.Find("mark")->Find("Tombstoned")->is_null());
  EXPECT_FALSE(r.Find("mark")->Find("Candidates")->is_null());

  // The same command without a token is blocked with exit code 8. The comparison stops after
  // "retryable", so the rest of the error object is left open.
  o = go({"gc", "mark", "--revision", first, "--grace", "0s"});
  EXPECT_EQ(o.exit, 8);
  EXPECT_TRUE(o.out.starts_with(
      "{\"schemaVersion\":1,\"command\":\"tessarine backup gc mark\","
      "\"status\":\"blocked\",\"error\":{\"code\":"
      "\"confirmation_required\",\"message\":\"gc mark requires the "
      "matching dry-run confirmation token\",\"retryable\":false,"))
      << o.out;
  // The token was issued for a list with one revision; leaving --revision out changes the list,
  // and the token no longer matches.
  o = go({"gc", "mark", "--grace", "0s", "--confirm", mark_token});
  EXPECT_EQ(o.exit, 8) << "a token binds the revision list";

  // The dry run was made without --grace, yet its token is accepted here together with --grace 0s.
  // The revision list is bound to the token, but the grace period is not.
  o = go({"gc", "mark", "--revision", first, "--grace", "0s", "--confirm",
          mark_token});
  ASSERT_EQ(o.exit, 0) << o.out << o.err;
  r = Result(o.out);
  EXPECT_EQ(Text(r.Find("confirmToken")), mark_token);
  ASSERT_FALSE(r.Find("mark")->Find("Tombstoned")->is_null());

  // With a grace period of zero the tombstones written a moment ago already count as finalizable;
  // the test could not wait for a longer one.
  o = go({"gc", "plan", "--grace", "0s"});
  ASSERT_EQ(o.exit, 0) << o.err;
  r = Result(o.out);
  const std::string plan_token = Text(r.Find("confirmToken"));
  const base::JsonValue* would = r.Find("report")->Find("WouldFinalize");
  ASSERT_EQ(would->kind(), base::JsonValue::Kind::kArray);
  // The count is copied out because the pointer leads into r, which is assigned again below. The
  // dry run and the real finalize must both arrive at this same number.
  const size_t finalizable = would->elements().size();
  EXPECT_GT(finalizable, 0u);
  EXPECT_EQ(Text(r.Find("report")->Find("TombstoneGrace")), "0");
  EXPECT_EQ(Text(r.Find("report")->Find("DurationBudget")), "1800000000000");

  o = go({"gc", "finalize", "--dry-run"});
  ASSERT_EQ(o.exit, 0) << o.err;
  r = Result(o.out);
  // Plan and finalize --dry-run are two ways to the same plan, so they must hand out the same
  // token, although only the plan was given --grace.
  EXPECT_EQ(Text(r.Find("confirmToken")), plan_token);
  EXPECT_EQ(r.Find("finalize")
                ->Find("DryRunReport")
                ->Find("WouldDelete")
                ->elements()
                .size(),
            finalizable);

  // This refusal must leave the tombstoned objects alone: the finalize right after it still
  // expects to delete the full count.
  o = go({"gc", "finalize", "--confirm", plan_token, "--max-objects", "50"});
  EXPECT_EQ(o.exit, 8) << "a token binds the budgets";
  o = go({"gc", "finalize", "--confirm", plan_token});
  ASSERT_EQ(o.exit, 0) << o.out << o.err;
  r = Result(o.out);
  EXPECT_FALSE(r.Find("dryRun")->boolean());
  // A finished run deletes exactly what the plan announced and gives its delete barrier back,
  // leaving it in the state "released".
  const base::JsonValue* fin = r.Find("finalize")->Find("FinalizeResult");
  EXPECT_EQ(fin->Find("Deleted")->elements().size(), finalizable);
  EXPECT_TRUE(fin->Find("Released")->boolean());
  EXPECT_EQ(Text(fin->Find("Barrier")->Find("State")), "released");

  o = Go({"check", "--target", repo_});
  EXPECT_EQ(o.exit, 0) << o.err;
  // Without --json the command prints just the result, indented and without the envelope. One
  // revision is scanned, because the first was deleted and the second remains with its data
  // readable.
  EXPECT_EQ(o.out,
            "{\n  \"check\": {\n    \"revisionsScanned\": 1,\n    "
            "\"findings\": null\n  },\n  \"repoID\": \"repo-e2e\"\n}\n");

  // Once the plan has changed, the old token confirms nothing.
  {
    auto rt = Open();
    ASSERT_TRUE(rt->DeleteRevision({}, {.revision_id = second}).has_value());
  }
  o = go({"gc", "mark", "--revision", second, "--dry-run"});
  ASSERT_EQ(o.exit, 0);
  // The argument is evaluated before the call, so the token comes from the dry run just above even
  // though o then receives the output of the new run.
  o = go({"gc", "mark", "--revision", second, "--grace", "0s", "--confirm",
          Text(Result(o.out).Find("confirmToken"))});
  ASSERT_EQ(o.exit, 0) << o.out;
  // This token was accepted by the finalize above. Marking the second revision gave the plan other
  // contents, so the same string is now refused.
  o = go({"gc", "finalize", "--confirm", plan_token});
  EXPECT_EQ(o.exit, 8);
  EXPECT_NE(o.out.find("gc finalize requires the matching plan confirmation "
                       "token"),
            std::string::npos);
}

// Shows that a matching token is not enough: a barrier stored by another holder stops the finalize
// as well.
TEST_F(OpsTest, FinalizeRefusedByAStoredBarrier) {
  InitRepo();
  Spit(src_ + "/f", "x");
  ASSERT_FALSE(Backup().empty());
  {
    auto rt = Open();
    // The barrier is kept in the repository, so it outlasts this block and is met by the binary.
    // Ten minutes is long enough for it to stay active through the two commands that follow.
    auto b = reduvoduvi::gc::CreateDeleteBarrier(
        {}, *rt->Store(), std::chrono::system_clock::now(),
        std::chrono::minutes(10), "another-collector",
        rt->config().object_id_key);
    ASSERT_TRUE(b.has_value()) << b.error().Message();
  }
  // Planning still works under a foreign barrier and still issues a token; the report says through
  // CanFinalize and CanMark that neither step is possible now.
  Outcome o = Go({"gc", "plan", "--target", repo_, "--json"});
  ASSERT_EQ(o.exit, 0) << o.err;
  base::JsonValue r = Result(o.out);
  EXPECT_FALSE(r.Find("report")->Find("CanFinalize")->boolean());
  EXPECT_FALSE(r.Find("report")->Find("CanMark")->boolean());
  const std::string token = Text(r.Find("confirmToken"));
  o = Go({"gc", "finalize", "--target", repo_, "--confirm", token});
  // The token is the right one, so the refusal is exit code 10 with a message about the barrier,
  // not the exit code 8 of a confirmation that does not match.
  EXPECT_EQ(o.exit, 10);
  EXPECT_NE(o.err.find("reduvoduvi gc: delete barrier active"),
            std::string::npos)
      << o.err;
}

// Doctor is run on a sound setup, a broken source, an invalid target and a nested repository. The
// number of checks depends on the flags: four for a target, one more for a source and one more for
// --deep. The indices used below follow from that order.
TEST_F(OpsTest, Doctor) {
  InitRepo();
  InitConfig();
  ::chmod((cfg_ + "/config.json").c_str(), 0600);
  // The first check passes only because the file was set to 0600 just above. The text ends in a
  // comma because it is joined to the remaining checks in the comparison below.
  const std::string all_pass =
      "{\"id\":\"config-permissions\",\"status\":\"passed\",\"message\":"
      "\"configuration file permissions are secure\"},";
  Outcome o = Go({"doctor", "--target", repo_, "--config-dir", cfg_, "--json"});
  EXPECT_EQ(o.exit, 0) << o.err;
  base::JsonValue r = Result(o.out);
  ASSERT_EQ(r.Find("checks")->elements().size(), 4u) << o.out;
  EXPECT_TRUE(r.Find("ok")->boolean()) << o.out;
  // A target given directly belongs to no profile, so the repository name is empty; the run with
  // --source reports "nas" instead.
  EXPECT_EQ(Text(r.Find("repository")), "");
  EXPECT_EQ(Text(r.Find("layoutStatus")), "safe");
  EXPECT_NE(o.out.find("\"checks\":[" + all_pass +
                       "{\"id\":\"credentials-and-target\",\"status\":"
                       "\"passed\",\"message\":\"target syntax and credential "
                       "providers are valid\"},{\"id\":\"repository-layout\","
                       "\"status\":\"passed\",\"message\":\"repository layout "
                       "permits writes\"},{\"id\":\"repository-identity\","
                       "\"status\":\"passed\",\"message\":\"repository is "
                       "reachable and identity matches\"}]"),
            std::string::npos)
      << o.out;

  // The source adds its check at index 1 and --deep adds the integrity check at the end: 4 + 1 + 1
  // = 6.
  o = Go(
      {"doctor", "--source", "docs", "--deep", "--config-dir", cfg_, "--json"});
  EXPECT_EQ(o.exit, 0) << o.err;
  r = Result(o.out);
  const auto& checks = r.Find("checks")->elements();
  ASSERT_EQ(checks.size(), 6u) << o.out;
  EXPECT_EQ(Text(checks[1].Find("id")), "source-readable");
  EXPECT_EQ(Text(checks[5].Find("id")), "repository-integrity");
  EXPECT_EQ(Text(checks[5].Find("status")), "passed");
  EXPECT_EQ(Text(r.Find("repository")), "nas");

  // Failed checks never fail the command.
  ::chmod((cfg_ + "/config.json").c_str(), 0644);
  // With the source gone and the configuration readable by others, the checks at index 0 and 1
  // both fail, each with its own message, and the command still exits with 0.
  fs::remove_all(src_);
  o = Go({"doctor", "--source", "docs", "--config-dir", cfg_, "--json"});
  EXPECT_EQ(o.exit, 0);
  r = Result(o.out);
  EXPECT_FALSE(r.Find("ok")->boolean());
  EXPECT_EQ(Text(r.Find("checks")->elements()[0].Find("message")),
            "configuration file permissions are unsafe: config file must be "
            "regular and inaccessible to group/other users");
  EXPECT_EQ(Text(r.Find("checks")->elements()[1].Find("message")),
            "source directory is unavailable: open " + src_ +
                ": no such file or directory");
  // The source check shifts the later ones by one, so index 3 is the layout check here and not the
  // identity check it was for a plain target. It passes because the repository itself was not
  // touched.
  EXPECT_EQ(Text(r.Find("checks")->elements()[3].Find("status")), "passed");

  // The scheme is not one that doctor accepts. The later checks are not dropped: each stays in the
  // list and says why it could not be made, which gives 4 + 1 = 5 entries.
  o = Go({"doctor", "--target", "ftp://nas/x", "--deep", "--config-dir", cfg_,
          "--json"});
  EXPECT_EQ(o.exit, 0);
  r = Result(o.out);
  const auto& bad = r.Find("checks")->elements();
  ASSERT_EQ(bad.size(), 5u);
  EXPECT_EQ(Text(bad[2].Find("message")),
            "repository layout is unsafe or could not be inspected: target "
            "validation failed");
  EXPECT_EQ(Text(bad[3].Find("message")),
            "repository identity was not checked: target validation failed");
  EXPECT_EQ(Text(bad[4].Find("message")),
            "repository integrity check failed: repository is not ready for "
            "an integrity check");
  EXPECT_EQ(Text(r.Find("layoutStatus")), "unknown");
  EXPECT_EQ(Text(r.Find("verificationScope")), "transport-bounded");
  // With the layout unknown, reading is reported as allowed and writing as not allowed.
  EXPECT_TRUE(r.Find("readAllowed")->boolean());
  EXPECT_FALSE(r.Find("writeAllowed")->boolean());

  // A repository nested inside another: layout conflicts and a remedy.
  fs::create_directories(repo_ + "/inner");
  {
    // The outer directory already holds the repository made by InitRepo, so this second identity
    // puts one repository inside the other.
    auto store = reduvoduvi::blobstore::NewLocalStore(repo_ + "/inner");
    ASSERT_TRUE(app::EnsureRepositoryIdentity(
                    {}, store.get(), {.repo_id = "inner", .object_id_key = "k"})
                    .has_value());
  }
  o = Go(
      {"doctor", "--target", repo_ + "/inner", "--config-dir", cfg_, "--json"});
  EXPECT_EQ(o.exit, 0);
  r = Result(o.out);
  EXPECT_EQ(Text(r.Find("layoutStatus")), "unsafe");
  EXPECT_NE(r.Find("layoutConflicts"), nullptr) << o.out;
  EXPECT_EQ(Text(r.Find("remediation")->Find("action")), "move-repository");

  // A source name missing from the configuration does end the command, with exit code 4. An empty
  // --target counts as no target at all and is a usage error.
  o = Go({"doctor", "--source", "ghost", "--config-dir", cfg_});
  EXPECT_EQ(o.exit, 4);
  o = Go({"doctor", "--config-dir", cfg_, "--target", ""});
  EXPECT_EQ(o.exit, 2);
  EXPECT_TRUE(o.err.starts_with(
      "tessarine backup doctor: usage: --repository or --source is required"))
      << o.err;
}

// Follows one plan through its life: the schedule rendered for systemd and for cron, a run refused
// while the lock is held, and a history cut to its limit.
TEST_F(OpsTest, PlansRenderLockAndKeepHistory) {
  InitRepo();
  InitConfig();
  // In cron order this is minute 0, hour 3, any day of the month, any month, weekday 1. The timer
  // below must therefore read Monday at 03:00:00.
  Outcome o = Go({"plan", "add", "--name", "nightly", "--source", "docs",
                  "--schedule", "0 3 * * 1", "--config-dir", cfg_, "--json"});
  ASSERT_EQ(o.exit, 0) << o.err;
  o = Go({"plan", "schedule", "--name", "nightly", "--format", "systemd",
          "--config-dir", cfg_, "--json"});
  ASSERT_EQ(o.exit, 0) << o.err;
  base::JsonValue r = Result(o.out);
  const std::string timer =
      Text(r.Find("files")->Find("reduvoduvi-plan-nightly.timer"));
  EXPECT_NE(timer.find("\nOnCalendar=Mon *-*-* 03:00:00\n"), std::string::npos)
      << timer;
  const std::string service =
      Text(r.Find("files")->Find("reduvoduvi-plan-nightly.service"));
  // Each argument is quoted on its own, and the configuration directory is passed along so that
  // the unit loads the same plan when systemd starts it.
  EXPECT_NE(service.find("ExecStart=\"" + e2e::Bin() +
                         "\" \"backup\" \"plan\" \"run\" \"--name\" "
                         "\"nightly\" \"--config-dir\" \"" +
                         cfg_ + "\""),
            std::string::npos)
      << service;
  std::string out;
  // On a developer's machine without systemd-analyze this step is left out. In CI it runs
  // regardless, so a missing tool shows up as a failure there.
  if (!tess::peers::BinaryMissing("/usr/bin/systemd-analyze") ||
      tess::peers::InCI()) {
    EXPECT_EQ(tess::peers::RunCommand({"/usr/bin/systemd-analyze", "calendar",
                                       "Mon *-*-* 03:00:00"},
                                      &out),
              0)
        << out;
  }
  // Neither --format nor --json is given, so this yields the cron form in indented JSON, hence the
  // space after the colon in the key. The blank in the binary's path puts the shell quoting to the
  // test.
  o = Go({"plan", "schedule", "--name", "nightly", "--config-dir", cfg_,
          "--binary", "/opt/x y/tessarine"});
  ASSERT_EQ(o.exit, 0) << o.err;
  const std::string cron_key = "\"reduvoduvi-plan-nightly.cron\": \"";
  size_t at = o.out.find(cron_key);
  ASSERT_NE(at, std::string::npos) << o.out;
  std::string line = o.out.substr(at + cron_key.size());
  // The cron line sits inside a JSON string, where its newline is written as a backslash and an n.
  // The cut is made before that pair and the closing quote.
  line = line.substr(0, line.find("\\n\""));
  EXPECT_EQ(line,
            "0 3 * * 1 '/opt/x y/tessarine' 'backup' 'plan' 'run' "
            "'--name' 'nightly' '--config-dir' '" +
                cfg_ + "' '--non-interactive' '--json' '--no-progress'");
  // The schedule "0 3 * * 1 " takes up 10 characters, and what follows is the command. With -n the
  // shell only parses it, so the quoting is checked without running anything.
  EXPECT_EQ(
      tess::peers::RunCommand({"/bin/sh", "-n", "-c", line.substr(10)}, &out),
      0)
      << out;

  // A run in progress elsewhere holds the lock: this one is refused.
  fs::create_directories(state_ + "/plans/nightly/run.lock");
  // The lock is an flock on a file inside the run.lock directory. O_CLOEXEC keeps the descriptor
  // out of the child process, so closing it here is enough to free the lock for the later run.
  int fd = ::open((state_ + "/plans/nightly/run.lock/lock").c_str(),
                  O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::flock(fd, LOCK_EX), 0);
  o = Go({"plan", "run", "--name", "nightly", "--config-dir", cfg_,
          "--state-dir", state_, "--json"});
  EXPECT_EQ(o.exit, 6);
  EXPECT_NE(o.out.find("\"status\":\"blocked\",\"error\":{\"code\":"
                       "\"conflict\",\"message\":\"plan \\\"nightly\\\" is "
                       "already running\""),
            std::string::npos)
      << o.out;
  ::close(fd);
  // A refused run is not recorded: no history file exists at this point, which also means the one
  // written below replaces nothing.
  EXPECT_FALSE(fs::exists(state_ + "/plans/nightly/history.json"));

  // 100 records on file; one more run keeps the latest hundred.
  std::string history = "[";
  // The records carry their number in the error field, "0" to "99", so it can be seen later which
  // of them was dropped.
  for (int i = 0; i < 100; ++i) {
    if (i > 0) history += ",";
    history +=
        "{\"startedAt\":\"2026-01-01T00:00:00Z\",\"finishedAt\":"
        "\"2026-01-01T00:00:01Z\",\"status\":\"failed\",\"error\":\"" +
        std::to_string(i) + "\"}";
  }
  Spit(state_ + "/plans/nightly/history.json", history + "]");
  o = Go({"plan", "run", "--name", "nightly", "--config-dir", cfg_,
          "--state-dir", state_, "--json"});
  // The exit code is saved because o is used again for the history. The test does not ask whether
  // the run succeeds, only that the new record agrees with its exit code.
  const int run_exit = o.exit;
  o = Go({"plan", "history", "--name", "nightly", "--config-dir", cfg_,
          "--state-dir", state_, "--json"});
  ASSERT_EQ(o.exit, 0) << o.err;
  r = Result(o.out);
  const auto& runs = r.Find("runs")->elements();
  ASSERT_EQ(runs.size(), 100u);
  // With 101 records and a limit of 100 the oldest, "0", is gone. "1" is now the first, and the
  // new run is the last at index 99.
  EXPECT_EQ(Text(runs[0].Find("error")), "1");
  EXPECT_EQ(Text(runs[99].Find("status")),
            run_exit == 0 ? "succeeded" : "failed");
}

// Whether process `pid` holds an flock, read from /proc/locks without
// touching the lock itself (taking it, even briefly, would refuse the run).
bool HoldsFlock(pid_t pid) {
  std::ifstream in("/proc/locks");
  std::string line;
  // The blanks on both sides make the number match as a whole field, so looking for 42 does not
  // find 1421.
  const std::string needle = " " + std::to_string(pid) + " ";
  while (std::getline(in, line)) {
    if (line.find("FLOCK") != std::string::npos &&
        line.find(needle) != std::string::npos) {
      return true;
    }
  }
  return false;
}

// A plan run killed with SIGKILL while it holds its lock leaves the lock
// directory behind; the next run of the plan takes the lock over and runs.
TEST_F(OpsTest, PlanRunKilledMidwayDoesNotBlockTheNext) {
  InitRepo();
  InitConfig();
  // The 300 files have sizes from 4096 to 4395 bytes, so no two have the same content. They give
  // the run enough work for the polling below to catch it with the lock held.
  for (int i = 0; i < 300; ++i) {
    Spit(src_ + "/d" + std::to_string(i % 10) + "/f" + std::to_string(i),
         std::string(4096 + i, static_cast<char>('a' + i % 26)));
  }
  ASSERT_EQ(Go({"plan", "add", "--name", "p", "--source", "docs", "--schedule",
                "* * * * *", "--config-dir", cfg_})
                .exit,
            0);
  const Words run = {e2e::Bin(),    "backup", "plan",         "run",
                     "--name",      "p",      "--config-dir", cfg_,
                     "--state-dir", state_};
  bool killed_holding = false;
  // A run can finish before a poll sees its lock, so it is started up to five times until one is
  // caught.
  for (int attempt = 0; attempt < 5 && !killed_holding; ++attempt) {
    tess::peers::Process proc;
    ASSERT_TRUE(proc.Start(run, home_ + "/killed.log"));
    // At most 20000 polls with a pause of 500 microseconds, about ten seconds of waiting, and
    // fewer when the process ends by itself.
    for (int i = 0; i < 20000 && proc.Running(); ++i) {
      if (HoldsFlock(proc.pid())) {
        ::kill(proc.pid(), SIGKILL);
        killed_holding = true;
        break;
      }
      ::usleep(500);
    }
    // Reached on both paths, after a kill and after a run that ended or outlasted the polling, so
    // one attempt is closed before the next begins.
    proc.Stop();
  }
  // Without this the rest would pass without having tested anything, since no lock would have been
  // left by a killed process.
  ASSERT_TRUE(killed_holding) << "no run was caught holding its lock";
  // SIGKILL gives the process no chance to clean up, so the directory stays, while the kernel
  // drops the flock when the process ends. A run that took the mere directory for a held lock
  // would be blocked from then on.
  EXPECT_TRUE(fs::is_directory(state_ + "/plans/p/run.lock"));
  Outcome o = Go({"plan", "run", "--name", "p", "--config-dir", cfg_,
                  "--state-dir", state_, "--json"});
  EXPECT_EQ(o.exit, 0) << o.out << o.err;
  base::JsonValue r = Result(o.out);
  EXPECT_EQ(Text(r.Find("source")), "docs");
  ASSERT_NE(r.Find("backup"), nullptr);
  EXPECT_FALSE(Text(r.Find("backup")->Find("revisionID")).empty());
  o = Go({"plan", "history", "--name", "p", "--config-dir", cfg_, "--state-dir",
          state_, "--json"});
  r = Result(o.out);
  ASSERT_FALSE(r.Find("runs")->elements().empty());
  // The last record is the run just made. Nothing is assumed about whether the killed attempts
  // left records of their own before it.
  EXPECT_EQ(Text(r.Find("runs")->elements().back().Find("status")),
            "succeeded");
}

// ---- pairing ---------------------------------------------------------------

class PairingServer {
 public:
  // Starts the Python pairing server and waits until it has a port. With a null tls no certificate
  // is passed, and the tests then talk to it over plain HTTP.
  PairingServer(const std::string& dir, const tess::peers::TestCA* tls,
                const std::string& answer, int status = 200)
      : dir_(dir) {
    // The answer is handed over as a file, which lets a test replace it while the server keeps
    // running.
    Spit(dir_ + "/answer.json", answer);
    Words argv = {"/usr/bin/python3",
                  std::string(std::getenv("TESS_SOURCE_DIR")) +
                      "/tests/peers/pairing_server.py",
                  "--port-file",
                  dir_ + "/port",
                  "--log",
                  dir_ + "/log",
                  "--answer",
                  dir_ + "/answer.json",
                  "--status",
                  std::to_string(status)};
    if (tls != nullptr) {
      argv.insert(argv.end(),
                  {"--cert", tls->server_cert, "--key", tls->server_key});
    }
    proc_.Start(argv, dir_ + "/server.log");
    // The server chooses its port and writes it to a file. The wait is at most 500 pauses of 10
    // milliseconds, about five seconds; after that port() stays 0, which the tests assert against.
    for (int i = 0; i < 500 && port_ == 0; ++i) {
      std::string p = Slurp(dir_ + "/port");
      if (!p.empty()) port_ = std::stoi(p);
      if (port_ == 0) ::usleep(10000);
    }
  }
  int port() const { return port_; }
  std::string Log() const { return Slurp(dir_ + "/log"); }

 private:
  std::string dir_;
  tess::peers::Process proc_;
  int port_ = 0;
};

// Returns the part after the equals sign with the line end removed, or an empty string when
// openssl printed none.
std::string Fingerprint(const std::string& cert) {
  std::string out;
  tess::peers::RunCommand({"/usr/bin/openssl", "x509", "-noout", "-fingerprint",
                           "-sha256", "-in", cert},
                          &out);
  // "sha256 Fingerprint=AB:CD:..."
  size_t eq = out.find('=');
  std::string f = eq == std::string::npos ? "" : out.substr(eq + 1);
  while (!f.empty() && (f.back() == '\n' || f.back() == '\r')) f.pop_back();
  return f;
}

TEST_F(OpsTest, PairingOverPinnedHttps) {
  // Where python3 is missing the test is skipped, except in CI, where it goes on and fails instead
  // of silently not running.
  if (tess::peers::BinaryMissing("/usr/bin/python3") && !tess::peers::InCI()) {
    GTEST_SKIP() << "python3 is missing";
  }
  InitRepo("repo-e2e");
  ASSERT_EQ(Go({"config", "init", "--config-dir", cfg_}).exit, 0);
  tess::peers::TestCA ca;
  std::string why;
  fs::create_directories(home_ + "/ca");
  ASSERT_TRUE(tess::peers::MakeTestCA(home_ + "/ca", &ca, &why)) << why;
  const std::string pin = Fingerprint(ca.server_cert);
  // A SHA-256 digest has 32 bytes: 64 hexadecimal digits and 31 colons between the pairs make 95
  // characters.
  ASSERT_EQ(pin.size(), 95u) << pin;
  // What the server grants: where the repository is, which IDs to expect there, and a password to
  // be stored locally.
  const std::string answer =
      "{\"schemaVersion\":1,\"access\":{\"target\":\"" + repo_ +
      "\",\"repoID\":\"repo-e2e\",\"serverID\":\"nas-1\",\"credentials\":{"
      "\"REDUVODUVI_REPOSITORY_PASSWORD\":\"s3cret\"}}}";
  fs::create_directories(home_ + "/srv");
  PairingServer server(home_ + "/srv", &ca, answer);
  ASSERT_GT(server.port(), 0);
  const std::string url = "https://127.0.0.1:" + std::to_string(server.port());
  auto pair = [&](const std::string& name, const std::string& fp,
                  const std::string& u) {
    return Go({"pair", "connect", "--url", u, "--code", "123-456",
               "--server-id", "nas-1", "--tls-fingerprint", fp, "--name", name,
               "--config-dir", cfg_, "--json"});
  };

  // A pin that names another certificate: the handshake fails and no
  // request, so no code, reaches the server.
  std::string wrong = pin;
  // One digit is swapped for another, "A" to "B" or anything else to "A". The pin keeps its valid
  // form, and only the comparison with the certificate can reject it.
  wrong[0] = wrong[0] == 'A' ? 'B' : 'A';
  Outcome o = pair("nas", wrong, url);
  EXPECT_EQ(o.exit, 3);
  EXPECT_NE(o.out.find("pairing exchange failed: Post \\\"" + url +
                       "/api/pairings/exchange\\\": server TLS fingerprint "
                       "does not match"),
            std::string::npos)
      << o.out;
  // An empty log shows that the server handled no request, which the error message alone would not
  // prove.
  EXPECT_EQ(server.Log(), "");

  // Plain HTTP is refused before any connection.
  o = pair("nas", pin,
           "http://127.0.0.1:" + std::to_string(server.port()) + "/x");
  EXPECT_EQ(o.exit, 3);
  EXPECT_NE(o.out.find("pairing URL must use HTTPS; --allow-insecure-http is "
                       "required for trusted local HTTP"),
            std::string::npos);
  EXPECT_EQ(server.Log(), "");

  // The pin in colon form, upper case, as openssl prints it.
  o = pair("nas", pin, url);
  ASSERT_EQ(o.exit, 0) << o.out << o.err;
  EXPECT_EQ(o.out,
            "{\"schemaVersion\":1,\"command\":\"tessarine backup pair "
            "connect\",\"status\":\"succeeded\",\"result\":{"
            "\"credentialProvider\":\"secure-file\",\"name\":\"nas\","
            "\"repoID\":\"repo-e2e\",\"serverID\":\"nas-1\",\"target\":"
            "\"local://" +
                repo_ + "\"}}\n");
  // The granted password must not be echoed in the command's output; the result names only the
  // kind of provider that keeps it.
  EXPECT_EQ(o.out.find("s3cret"), std::string::npos);
  const std::string log = server.Log();
  EXPECT_NE(log.find("\"path\": \"/api/pairings/exchange\""), std::string::npos)
      << log;
  // The log holds the request body as a string within JSON, so the quotes around the code appear
  // with backslashes.
  EXPECT_NE(log.find("\\\"code\\\":\\\"123-456\\\""), std::string::npos) << log;
  const std::string cred =
      cfg_ + "/credentials/nas/REDUVODUVI_REPOSITORY_PASSWORD";
  EXPECT_EQ(Slurp(cred), "s3cret");
  struct stat st;
  ASSERT_EQ(::stat(cred.c_str(), &st), 0);
  // The credential file is readable and writable by its owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const std::string config = Slurp(cfg_ + "/config.json");
  EXPECT_EQ(config.find("s3cret"), std::string::npos);
  // The configuration refers to the credential by the path of its file, and the line above makes
  // sure the value itself is not in there.
  EXPECT_NE(config.find(cred), std::string::npos);

  // Pairing again under the same name is refused, so an existing profile is not overwritten by a
  // second exchange.
  o = pair("nas", pin, url);
  EXPECT_EQ(o.exit, 3);
  EXPECT_NE(o.out.find("repository profile \\\"nas\\\" already exists"),
            std::string::npos);
}

// Storing a grant takes several steps, and this test makes one of them fail after the exchange to
// see that the others are undone.
TEST_F(OpsTest, FailedPairingLeavesNoCredentials) {
  if (tess::peers::BinaryMissing("/usr/bin/python3") && !tess::peers::InCI()) {
    GTEST_SKIP() << "python3 is missing";
  }
  InitRepo("repo-e2e");
  ASSERT_EQ(Go({"config", "init", "--config-dir", cfg_}).exit, 0);
  fs::create_directories(home_ + "/srv");
  const std::string answer =
      "{\"schemaVersion\":1,\"access\":{\"target\":\"" + repo_ +
      "\",\"repoID\":\"repo-e2e\",\"serverID\":\"nas-1\",\"credentials\":{"
      "\"REDUVODUVI_REPOSITORY_PASSWORD\":\"a\","
      "\"REDUVODUVI_WEBDAV_PASSWORD\":\"b\"}}}";
  // The server runs without TLS, so the command below needs --allow-insecure-http and no
  // fingerprint.
  PairingServer server(home_ + "/srv", nullptr, answer);
  ASSERT_GT(server.port(), 0);
  // The second credential cannot be stored: a directory stands in its way.
  fs::create_directories(cfg_ +
                         "/credentials/nas/REDUVODUVI_WEBDAV_PASSWORD/x");
  Outcome o = Go({"pair", "connect", "--url",
                  "http://127.0.0.1:" + std::to_string(server.port()), "--code",
                  "c", "--server-id", "nas-1", "--name", "nas",
                  "--allow-insecure-http", "--config-dir", cfg_, "--json"});
  EXPECT_EQ(o.exit, 3);
  EXPECT_NE(o.out.find("store paired credential "
                       "\\\"REDUVODUVI_WEBDAV_PASSWORD\\\": "),
            std::string::npos)
      << o.out;
  // The repository password could be stored, as nothing stood in its way, yet it must not be left
  // behind once the other credential fails. The profile must be absent from the configuration as
  // well.
  EXPECT_FALSE(
      fs::exists(cfg_ + "/credentials/nas/REDUVODUVI_REPOSITORY_PASSWORD"));
  EXPECT_EQ(Slurp(cfg_ + "/config.json").find("\"nas\""), std::string::npos);
  // The server did receive a request, so the failure came after the exchange and not from a
  // connection that was never made.
  EXPECT_NE(server.Log(), "");
}

// The granted store is opened with the granted credentials alone: this
// machine's own WebDAV login in the environment does not stand in for a
// login the server did not hand out.
TEST_F(OpsTest, PairingUsesOnlyGrantedCredentials) {
  if ((tess::peers::BinaryMissing("/usr/bin/python3") ||
       tess::peers::BinaryMissing(tess::peers::ApachePeer::kBinary)) &&
      !tess::peers::InCI()) {
    GTEST_SKIP() << "python3 or apache2 is missing";
  }
  std::string why;
  auto dav = tess::peers::ApachePeer::Start(&why);
  ASSERT_NE(dav, nullptr) << why;
  const std::string path = dav->NewRepoPath(/*auth=*/true);
  const std::string base =
      "http://127.0.0.1:" + std::to_string(dav->http_port()) + path;
  {
    // The repository is created with the correct login beforehand. Whether pairing can open it
    // later then depends only on the credentials in use.
    reduvoduvi::blobstore::webdav::Options o;
    o.username = tess::peers::ApachePeer::kAuthUser;
    o.password = dav->auth_password();
    o.allow_insecure_http = true;
    auto store = reduvoduvi::blobstore::webdav::NewStoreWithOptions(base, o);
    ASSERT_TRUE(store.has_value()) << store.error().Message();
    auto id = app::EnsureRepositoryIdentity(
        {}, store->get(), {.repo_id = "dav-repo", .object_id_key = "k"});
    ASSERT_TRUE(id.has_value()) << id.error().Message();
  }
  ASSERT_EQ(Go({"config", "init", "--config-dir", cfg_}).exit, 0);
  const std::string target = "webdav+" + base;
  // Takes the members of the credentials object as text; an empty string yields an object with no
  // credentials at all.
  auto answer = [&](const std::string& credentials) {
    return "{\"schemaVersion\":1,\"access\":{\"target\":\"" + target +
           "\",\"repoID\":\"dav-repo\",\"serverID\":\"nas-1\","
           "\"credentials\":{" +
           credentials + "}}}";
  };
  fs::create_directories(home_ + "/srv");
  PairingServer server(home_ + "/srv", nullptr, answer(""));
  ASSERT_GT(server.port(), 0);
  // This login would open the store, so the first attempt would succeed if the command fell back
  // on it. Both attempts get the same environment, which leaves the server's answer as the only
  // difference between them.
  const std::map<std::string, std::string> env = {
      {"REDUVODUVI_WEBDAV_INSECURE", "1"},
      {"REDUVODUVI_WEBDAV_USERNAME", tess::peers::ApachePeer::kAuthUser},
      {"REDUVODUVI_WEBDAV_PASSWORD", dav->auth_password()}};
  auto pair = [&] {
    return Go({"pair", "connect", "--url",
               "http://127.0.0.1:" + std::to_string(server.port()), "--code",
               "c", "--server-id", "nas-1", "--name", "dav",
               "--allow-insecure-http", "--config-dir", cfg_, "--json"},
              env);
  };
  Outcome o = pair();
  // The grant holds no login, so opening the store has to fail, and no profile may be written.
  EXPECT_NE(o.exit, 0) << o.out;
  EXPECT_EQ(Slurp(cfg_ + "/config.json").find("\"dav\""), std::string::npos);

  // The server is still running and returns the new text for the next request. This time the grant
  // carries the user name and password that the store requires.
  Spit(home_ + "/srv/answer.json",
       answer("\"REDUVODUVI_WEBDAV_USERNAME\":\"" +
              std::string(tess::peers::ApachePeer::kAuthUser) +
              "\",\"REDUVODUVI_WEBDAV_PASSWORD\":\"" + dav->auth_password() +
              "\""));
  o = pair();
  ASSERT_EQ(o.exit, 0) << o.out;
  // The password taken from the grant is what gets stored for the new profile, and it stays out of
  // the printed result.
  EXPECT_EQ(Slurp(cfg_ + "/credentials/dav/REDUVODUVI_WEBDAV_PASSWORD"),
            dav->auth_password());
  EXPECT_EQ(o.out.find(dav->auth_password()), std::string::npos);
}

}  // namespace
