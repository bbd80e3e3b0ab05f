/*
 * Exercises disk plans and a disk-scoped `agent validate` against a fake disk whose root is a
 * temporary directory. The fixture writes one small file, fills in a configuration and describes
 * the disk; Make then puts `plan --disk data` before each test's words, parses them and calls
 * MakePlan. The first test covers plans that come back blocked or are refused outright, the second
 * covers ready plans and sends one planned request back through AgentCommand. No test builds an
 * index, which is why an index-only search is blocked and a search with no named source scans.
 */
#include "zodoriduvi/cli/agent.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "base/files.h"
#include "base/json_writer.h"
#include "zodoriduvi/cli/disk_commands.h"
#include "zodoriduvi/cli/fake_disks_test.h"
#include "zodoriduvi/clistore/routines.h"

namespace zodoriduvi::cli {
namespace {

// Disk plans and disk-scoped agent requests over a stand-in disk: a
// temporary directory with the index store inside it.
class DiskPlanTest : public ::testing::Test {
 protected:
  void SetUp() override {
    base::Result<base::TempDir> t = base::TempDir::Create();
    ASSERT_TRUE(t);
    tmp_ = std::make_unique<base::TempDir>(std::move(*t));
    base::Result<std::string> c = clistore::Canonical(tmp_->path());
    ASSERT_TRUE(c);
    // Each path below starts from the canonical directory, so the disk root, the index store and
    // the snapshot store agree on one spelling.
    data_ = *c + "/data";
    // A base::Error is true when something failed, so ASSERT_FALSE asserts success here, the
    // reverse of a base::Result.
    ASSERT_FALSE(base::MkdirAll(data_ + "/docs", 0755));
    ASSERT_FALSE(base::WriteFile(data_ + "/docs/a.txt", "a", 0644));
    c_.command_name = "tessarine";
    c_.config.default_target = "local";
    c_.config.index_store = data_ + "/idx";
    c_.config.snapshot_store = *c + "/snapshots";
    c_.config.max_concurrent_builds = 1;
    c_.config_path = *c + "/config.json";
    disk::Disk d;
    d.id = "disk-data";
    d.name = "data";
    d.device = "/dev/data";
    d.fs_type = "ext4";
    d.root = d.search_root = d.display_root = data_;
    d.scope = "mounted_filesystem";
    d.scope_token = std::string(64, 'a');
    base::Result<std::string> identity = clistore::FileIdentity(data_);
    if (identity) d.root_identity = *identity;
    fake_ = std::make_unique<FakeDisks>(std::vector<disk::Disk>{d});
  }

  // A parse failure is only recorded, because ASSERT macros cannot be used in a function that
  // returns a value; the test goes on with the request as Parse left it.
  static Request Parsed(std::vector<std::string> args) {
    Request r;
    base::Error err = Parse(args, &r);
    EXPECT_FALSE(err) << err.Message();
    return r;
  }
  base::Result<Plan> Make(std::vector<std::string> args) {
    std::vector<std::string> words = {"plan", "--disk", "data"};
    words.insert(words.end(), args.begin(), args.end());
    return MakePlan(base::Context(), Parsed(words), c_);
  }
  // A marshalling failure gives an empty string, so a search for an expected member in it fails
  // the test.
  static std::string Json(const Plan& p) {
    base::Result<std::string> j = base::MarshalJson(p);
    return j ? *j : "";
  }

  // Declared first and therefore destroyed last: the directory outlives the fake disk that points
  // into it.
  std::unique_ptr<base::TempDir> tmp_;
  std::string data_;
  EffectiveConfig c_;
  // No call receives this object; it is a member so that it stays alive after SetUp, while the
  // test body runs.
  std::unique_ptr<FakeDisks> fake_;
};

TEST_F(DiskPlanTest, BlockedAndRefusedDiskPlans) {
  // No disk index and an explicit index source: blocked, with the build
  // that would unblock it.
  base::Result<Plan> p =
      Make({"--intent", "search", "--query", "a", "--source", "index"});
  ASSERT_TRUE(p) << p.error().Message();
  EXPECT_FALSE(p->executable);
  EXPECT_EQ(p->blocked_reason, "not_indexed");
  EXPECT_EQ(p->reason, "explicit_index");
  EXPECT_FALSE(p->request);
  ASSERT_EQ(p->next_actions.size(), 1u);
  const std::vector<std::string>& argv = p->next_actions[0].argv;
  ASSERT_GE(argv.size(), 4u);
  EXPECT_EQ(argv[0], "index");
  EXPECT_EQ(argv[1], "build");
  EXPECT_EQ(argv[2], "--disk");
  EXPECT_EQ(p->next_actions[0].effects.at("writesIndex"), true);
  // A blocked plan carries an empty estimate instead of the `unknown` a Plan starts with, and the
  // key is written all the same.
  EXPECT_NE(Json(*p).find("\"durationEstimate\":\"\""), std::string::npos);

  struct Case {
    std::vector<std::string> args;
    const char* message;
  } cases[] = {
      {{"--intent", "cleanup"}, "cleanup planning requires --goal"},
      {{"--intent", "tidy"}, "intent must be search, space or cleanup"},
  };
  for (const Case& c : cases) {
    // A refused plan is an error with a message, unlike a blocked one, which is a valid Plan with
    // executable false.
    base::Result<Plan> refused = Make(c.args);
    ASSERT_FALSE(refused);
    EXPECT_EQ(Classify(refused.error()).message, c.message);
  }
}

TEST_F(DiskPlanTest, ReadyDiskRequestsCarryTheBinding) {
  base::Result<Plan> p = Make({"--intent", "space"});
  ASSERT_TRUE(p) << p.error().Message();
  EXPECT_TRUE(p->executable);
  EXPECT_EQ(p->source, "scan");
  EXPECT_EQ(p->required_capability, "disk-space-analysis");
  ASSERT_TRUE(p->request);
  // Refers into p, so it must not be read once p is assigned the next plan.
  const std::vector<std::string>& argv = p->request->argv;
  EXPECT_EQ(std::vector<std::string>(argv.begin(), argv.begin() + 4),
            (std::vector<std::string>{"space", "summary", "--source", "scan"}));
  EXPECT_NE(std::find(argv.begin(), argv.end(), "--snapshot-store"),
            argv.end());
  EXPECT_NE(std::find(argv.begin(), argv.end(), "--expected-scope"),
            argv.end());
  EXPECT_EQ(p->request->effects.at("temporaryDiskPossible"), true);

  // A search that scans offers the disk index build as a second action.
  p = Make({"--intent", "search", "--query", "a"});
  ASSERT_TRUE(p) << p.error().Message();
  EXPECT_EQ(p->source, "scan");
  EXPECT_EQ(p->required_capability, "temporary-space-analysis");
  ASSERT_EQ(p->next_actions.size(), 2u);
  EXPECT_EQ(p->next_actions[1].argv[0], "index");

  // The same request as an agent would send it: scansSource follows the
  // disk's chosen source.
  std::vector<std::string> inner = p->request->argv;
  auto request = std::make_shared<internal::command::AgentRequest>();
  request->schema_version = 1;
  request->argv = inner;
  // The plan chose a scan, yet this request declares scansSource false, so validation must stop
  // with decision_required.
  request->effects = {{"scansSource", false}};
  Request outer = Parsed({"agent", "validate", "--request", "r.json"});
  // The request is attached directly; r.json only satisfies the parser and is never created.
  outer.agent_input = request;
  std::ostringstream out, err;
  base::Result<CommandResult> answer =
      AgentCommand(base::Context(), out, err, outer, c_);
  ASSERT_FALSE(answer);
  EXPECT_EQ(Classify(answer.error()).code, "decision_required");
}

}  // namespace
}  // namespace zodoriduvi::cli
