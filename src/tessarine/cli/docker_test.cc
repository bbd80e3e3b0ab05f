// The Docker command catalogue, parsing and next actions.
#include "tessarine/cli/docker.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/json_reader.h"
#include "internal/command/descriptor.h"

namespace tessarine::cli {
namespace {

namespace cmd = internal::command;
using Words = std::vector<std::string>;

// Gives back a pointer into `all`, so it stays good only while that vector lives and is not
// resized. The first match wins, and a missing name gives nullptr.
const cmd::Descriptor* Find(const std::vector<cmd::Descriptor>& all,
                            std::string_view name) {
  for (const cmd::Descriptor& d : all) {
    if (d.name == name) return &d;
  }
  return nullptr;
}

TEST(DockerCatalogTest, CommandsOptionsAndSchemas) {
  // Held in a local because the pointers from Find refer to its elements.
  std::vector<cmd::Descriptor> all = DockerCommands();
  ASSERT_EQ(all.size(), 15u);
  EXPECT_EQ(all.front().name, "docker capabilities");
  EXPECT_EQ(all.back().name, "docker snapshot delete");
  // The number is how many options a command declares, so adding or dropping an option means
  // changing its row here.
  const std::vector<std::pair<std::string, size_t>> counts = {
      {"docker capabilities", 9},     {"docker containers", 9},
      {"docker storage status", 9},   {"docker snapshot list", 9},
      {"docker directories", 14},     {"docker plan", 14},
      {"docker space summary", 23},   {"docker space top", 23},
      {"docker analyze", 21},         {"docker storage release", 11},
      {"docker snapshot status", 15}, {"docker snapshot delete", 18},
  };
  for (const auto& [name, n] : counts) {
    const cmd::Descriptor* d = Find(all, name);
    // Stops the test on a missing name, since the checks below dereference `d`.
    ASSERT_NE(d, nullptr) << name;
    EXPECT_EQ(cmd::OptionsOf(*d).size(), n) << name;
    EXPECT_EQ(d->path, "tessarine " + name);
    EXPECT_EQ(d->domain, "docker");
    EXPECT_EQ(d->notes.size(), 5u);
    // Release and delete count as writes although they do not scan; "docker analyze" alone has
    // both flags set.
    const bool write = name == "docker analyze" ||
                       name == "docker storage release" ||
                       name == "docker snapshot delete";
    EXPECT_EQ(d->writes_snapshot, write) << name;
    EXPECT_EQ(cmd::Describe(*d).safety, write ? "write" : "read") << name;
    // at() throws on an absent key, so read commands must also carry "scansSource" with an
    // explicit false.
    EXPECT_EQ(d->effects.at("scansSource"), name == "docker analyze");
  }
  // The kinds differ between two sibling commands: top starts from "files" and offers no "all",
  // while ls defaults to "all".
  for (const cmd::Option& o : cmd::OptionsOf(*Find(all, "docker space top"))) {
    if (o.name != "kind") continue;
    EXPECT_EQ(o.default_text, "files");
    EXPECT_EQ(o.choices, (Words{"files", "directories"}));
  }
  for (const cmd::Option& o : cmd::OptionsOf(*Find(all, "docker space ls"))) {
    if (o.name == "kind") {
      EXPECT_EQ(o.default_text, "all");
    }
  }
  // Independent records on every call.
  std::vector<cmd::Descriptor> again = DockerCommands();
  (*again[0].options)[0].name = "changed";
  // The line above renamed an option in one returned list. A table shared between calls would show
  // "changed" here instead of the real first option.
  EXPECT_EQ((*DockerCommands()[0].options)[0].name, "storage-mode");
  EXPECT_EQ(DockerResultSchema("docker snapshot delete"),
            "{\"properties\":{\"deleted\":{\"type\":\"boolean\"},"
            "\"scanStarted\":{\"type\":\"boolean\"},\"sourceFilesDeleted\":{"
            "\"const\":false}},\"type\":\"object\"}");
  // A name without a schema of its own still yields a valid object schema, holding just the
  // scanStarted property.
  EXPECT_EQ(DockerResultSchema("docker other"),
            "{\"properties\":{\"scanStarted\":{\"type\":\"boolean\"}},"
            "\"type\":\"object\"}");
}

TEST(DockerParseTest, Errors) {
  // Sixty-four characters, the length the storage release message demands of a revision; "abc" in
  // the table fails that check.
  const std::string sig(64, 'a');
  struct Case {
    Words argv;
    std::string error;  // empty: parses
  };
  // Neighbouring rows fix the limits. For --limit, 0 and 1001 fail while 1000 parses. A generation
  // of 0 depends on the command: it parses alone and satisfies analyze, but with --cursor it
  // counts as not supplied, and delete rejects --generation 0. An explicit --json=false does not
  // conflict with --jsonl, so that conflict looks at the value and not at the mere presence of the
  // flag.
  const std::vector<Case> cases = {
      {{"docker"}, "unknown command docker"},
      {{"docker", "plan", "extra"}, "unknown command docker"},
      {{"docker", "--json", "containers"}, "unexpected arguments"},
      {{"docker", "containers", "--json"}, ""},
      {{"docker", "space", "ls", "--limit", "0"}, "invalid --limit"},
      {{"docker", "space", "ls", "--limit", "1001"}, "invalid --limit"},
      {{"docker", "space", "ls", "--limit", "x"}, "invalid --limit"},
      {{"docker", "space", "ls", "--limit", "1000"}, ""},
      {{"docker", "space", "ls", "--expected-generation", "0"}, ""},
      {{"docker", "space", "ls", "--cursor", "c", "--expected-generation", "0"},
       "--cursor requires --expected-generation"},
      {{"docker", "space", "ls", "--snapshot", "v", "--container", "c"},
       "--snapshot conflicts with --container"},
      {{"docker", "plan", "--mount", "m1", "--directory", "d"},
       "--mount conflicts with --directory"},
      {{"docker", "plan", "--relative", "r"},
       "--relative requires --directory"},
      {{"docker", "space", "ls", "--sort", "Size"},
       "--sort must be size|name|count|time"},
      {{"docker", "space", "top", "--kind", "all"},
       "--kind must be files|directories"},
      {{"docker", "space", "top", "--kind="},
       "invalid value \"\" for flag -kind: --kind cannot be empty"},
      {{"docker", "containers", "--json=false", "--jsonl"}, ""},
      {{"docker", "containers", "--json", "--jsonl"},
       "--json conflicts with --jsonl"},
      {{"docker", "containers", "--json=1"},
       "invalid boolean value \"1\" for -json: boolean must be true or false"},
      {{"docker", "containers", "--timeout", "0s"},
       "--timeout requires a positive duration"},
      {{"docker", "containers", "--timeout", "-1s"},
       "--timeout requires a positive duration"},
      {{"docker", "containers", "--bogus"},
       "flag provided but not defined: -bogus"},
      {{"docker", "analyze", "--expected-generation", "0"},
       "analysis requires --expected-signature and --expected-generation "
       "from docker plan"},
      {{"docker", "analyze", "--expected-generation", "0",
        "--expected-signature", sig},
       ""},
      {{"docker", "snapshot", "delete", "--expected-revision", sig},
       "deletion requires --confirm-delete and --expected-revision from "
       "snapshot status"},
      {{"docker", "snapshot", "delete", "--expected-revision", sig,
        "--confirm-delete", "--generation", "0"},
       "invalid --generation"},
      {{"docker", "storage", "release"},
       "storage release requires --confirm-release"},
      {{"docker", "storage", "release", "--confirm-release",
        "--expected-revision", "abc"},
       "storage release --expected-revision must be a 64-character revision "
       "from docker storage status"},
      {{"docker", "space", "top", "--storage-mode", "tmp"},
       "--storage-mode must be persistent|temporary"},
  };
  for (const Case& c : cases) {
    auto r = ParseDocker(c.argv);
    const std::string what = ::testing::PrintToString(c.argv);
    if (c.error.empty()) {
      // The streamed message is evaluated only when the check fails, so error() is not called on a
      // successful parse.
      EXPECT_TRUE(r) << what << ": " << r.error().Message();
    } else {
      // A case that parses unexpectedly has no error to read, so the assertion ends the whole test
      // here, skipping the remaining rows.
      ASSERT_FALSE(r) << what;
      EXPECT_EQ(r.error().Message(), c.error) << what;
    }
  }
}

TEST(DockerParseTest, ValuesDefaultsAndMounts) {
  auto r = ParseDocker(
      Words{"docker", "space", "top", "--mount", "m1", "--mount=m2", "--json"});
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->name, "docker space top");
  // Both spellings, "--mount m1" and "--mount=m2", add to the list in the order typed, whereas
  // value() keeps just the last one.
  EXPECT_EQ(r->mounts, (Words{"m1", "m2"}));
  EXPECT_EQ(r->value("mount"), "m2");
  EXPECT_EQ(r->value("kind"), "files");
  EXPECT_EQ(r->value("limit"), "50");
  // value() answers "50" from the default, so given() is the way to tell a typed option from a
  // defaulted one.
  EXPECT_FALSE(r->given("limit"));
  EXPECT_TRUE(r->given("json"));
  // A bare boolean flag is stored as the text "true".
  EXPECT_EQ(r->value("json"), "true");
  EXPECT_EQ(r->value("generation"), "");  // not declared here
}

// One request and one plan are taken through three states, each changing a single field: no roots
// leads to capabilities, a root leads to analyze, and a ready result leads to the summary.
TEST(DockerNextActionsTest, AnalyzeSummaryAndCapabilities) {
  auto r = ParseDocker(Words{"docker", "plan", "--container", "web",
                             "--docker-socket", "/run/d.sock"});
  ASSERT_TRUE(r);
  zodoriduvi::cli::CapacityOptions cap;
  cap.snapshot_store = "/s";
  cap.index_store = "/i";
  dockerspace::ExecutionPlan e;
  e.plan.signature = std::string(64, 'b');
  // Differs from the "web" typed in the request, which shows that the suggested command uses the
  // container id held in the plan.
  e.plan.selection.container_id = "c1";
  e.plan.selection.mount_ids = {"m1"};
  e.expected_generation = 3;
  e.would_scan = true;
  // No roots: the capabilities of the daemon.
  auto a = DockerNextActions(*r, e, cap);
  ASSERT_EQ(a.size(), 1u);
  // The socket comes from the parsed request and the store from `cap`; the index store is left out
  // of this suggestion.
  EXPECT_EQ(a[0].argv, (Words{"docker", "capabilities", "--docker-socket",
                              "/run/d.sock", "--snapshot-store", "/s"}));
  // One default-constructed root is enough to switch the suggestion.
  e.plan.roots.resize(1);
  a = DockerNextActions(*r, e, cap);
  // Signature and generation are copied from the plan into the guards that analyze insists on, so
  // the suggested command can be run as it stands.
  EXPECT_EQ(
      a[0].argv,
      (Words{"docker", "analyze", "--container", "c1", "--mount", "m1",
             "--snapshot-store", "/s", "--index-store", "/i", "--docker-socket",
             "/run/d.sock", "--expected-signature", e.plan.signature,
             "--expected-generation", "3", "--mode", "ensure"}));
  EXPECT_TRUE(a[0].effects.at("scansSource"));
  EXPECT_TRUE(a[0].effects.at("writesSnapshot"));
  // would_scan stays true, so this also shows that a ready result takes precedence over a pending
  // scan.
  e.result_ready = true;
  a = DockerNextActions(*r, e, cap);
  // Index 2 is the last word of "docker space summary".
  EXPECT_EQ(a[0].argv[2], "summary");
  EXPECT_FALSE(a[0].effects.at("writesSnapshot"));
  EXPECT_FALSE(a[0].effects.at("scansSource"));
}

}  // namespace
}  // namespace tessarine::cli
