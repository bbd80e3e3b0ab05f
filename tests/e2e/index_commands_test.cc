// The index store commands through the tessarine binary: build, refresh,
// status, inspect, explain, library list and show, on a real small tree.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "search_fixture.h"

namespace {

using e2e::Outcome;

// Runs the command line as a child process against one small directory tree and one default index
// store, then checks exit codes, JSON answers and human text. Tests first write files through the
// fixture, then build, and later commands read the store that the build left behind. State
// therefore carries from step to step: the generation rises by one with a successful build or
// refresh, and later guards name that number. Commands without a selector depend on the store
// holding exactly one library, so the order of steps inside a test matters.
class IndexCommandsTest : public e2e::SearchFixture {
 protected:
  // Builds the tree quietly and returns the library id.
  std::string Build() {
    // This reports with EXPECT because gtest's ASSERT macros return without a value and so cannot
    // be used in a function that returns a string.
    Outcome o = Go({"index", "build", "--path", tree_, "--quiet", "--json"});
    EXPECT_EQ(o.exit, 0) << o.out << o.err;
    return At(Json(o.out), {"result", "build", "library", "id"});
  }
  // The first line of a human failure on stderr.
  static std::string FirstLine(const std::string& s) {
    // Without a newline, find gives npos and substr returns the whole string, so one-line output
    // works too.
    return s.substr(0, s.find('\n'));
  }
};

// Walks one library through generations 1, 2 and 3. The numbers expected further down count the
// successful builds before them, so a build added in between shifts them.
TEST_F(IndexCommandsTest, BuildStatusRefreshAndList) {
  File("a.txt", 5);
  File("sub/report.pdf", 1536);
  Outcome o = Go({"index", "build", "--path", tree_, "--json"});
  ASSERT_EQ(o.exit, 0) << o.err;
  // The whole of stderr is compared, so one more progress line would fail here.
  EXPECT_EQ(o.err, "Building tree; index store: " + Store() + "\n");
  base::JsonValue v = Json(o.out);
  EXPECT_EQ(At(v, {"command"}), "tessarine index build");
  EXPECT_EQ(At(v, {"status"}), "succeeded");
  EXPECT_EQ(At(v, {"result", "build", "generation"}), "1");
  EXPECT_EQ(At(v, {"result", "build", "publicationCommitted"}), "true");
  EXPECT_EQ(At(v, {"result", "build", "stats", "totalFiles"}), "2");
  // The sizes are summed: 5 + 1536 = 1541 bytes over the two files.
  EXPECT_EQ(At(v, {"result", "build", "stats", "totalSize"}), "1541");
  EXPECT_EQ(At(v, {"result", "build", "library", "path"}), tree_);
  EXPECT_EQ(At(v, {"result", "resolvedIndexStore"}), Store());
  EXPECT_EQ(At(v, {"result", "indexStoreSource"}), "default");
  const std::string id = At(v, {"result", "build", "library", "id"});
  ASSERT_EQ(id.size(), 32u);

  // The same directory again reuses the library: generation 2, one entry.
  o = Go({"index", "build", "--path", tree_ + "/", "--no-progress", "--json"});
  ASSERT_EQ(o.exit, 0) << o.err;
  // With --no-progress even the "Building" line seen in the first run is gone.
  EXPECT_EQ(o.err, "");
  v = Json(o.out);
  EXPECT_EQ(At(v, {"result", "build", "generation"}), "2");
  EXPECT_EQ(At(v, {"result", "build", "library", "id"}), id);

  // status, inspect and library show give one identical answer.
  std::string status;
  // All three commands run without a selector, which works while the store holds one library.
  for (auto words : std::vector<std::vector<std::string>>{
           {"index", "status"}, {"index", "inspect"}, {"library", "show"}}) {
    words.push_back("--json");
    o = Go(words);
    ASSERT_EQ(o.exit, 0) << o.err;
    v = Json(o.out);
    EXPECT_EQ(At(v, {"result", "index", "generation"}), "2");
    EXPECT_EQ(At(v, {"result", "index", "buildState"}), "ready");
    EXPECT_EQ(At(v, {"result", "index", "job", "state"}), "succeeded");
    // The text before "result" names the command and so differs between the three runs. Cutting
    // there leaves the part that must match byte for byte.
    std::string result = o.out.substr(o.out.find("\"result\""));
    // The first pass stores its own answer, so the comparison only says something from the second
    // pass on.
    if (status.empty()) status = result;
    EXPECT_EQ(result, status);
  }

  // Refresh of the only library; a guard that matches passes.
  o = Go({"index", "refresh", "--quiet", "--json", "--expected-generation",
          "{\"" + id + "\":2}"});
  ASSERT_EQ(o.exit, 0) << o.out;
  // The guard named generation 2, the one current before the refresh. The refresh then published
  // 3.
  EXPECT_EQ(At(Json(o.out), {"result", "build", "generation"}), "3");

  o = Go({"library", "list"});
  ASSERT_EQ(o.exit, 0) << o.err;
  // The ID column is as wide as an id plus two spaces: "ID" and 32 blanks make 34 characters, the
  // same as a 32-character id and its gap.
  EXPECT_EQ(o.out, "Index store: " + Store() + "\nID" + std::string(32, ' ') +
                       "NAME  PATH\n" + id + "  tree  " + tree_ + "\n");
}

// The order is deliberate: the first steps need a store that does not exist yet, the table needs
// exactly one library at generation 1, and the second library comes last because it breaks
// selection by default.
TEST_F(IndexCommandsTest, RefusalsAndGuards) {
  File("a.txt", 1);
  // Without a store: refresh answers not_indexed and creates nothing.
  Outcome o = Go({"index", "refresh"});
  EXPECT_EQ(o.exit, 4);
  EXPECT_EQ(FirstLine(o.err),
            "tessarine index refresh: not_indexed: no CLI index store; use "
            "index build --path ...");
  // A wrong expected root fails before the store is created.
  o = Go({"index", "build", "--path", tree_, "--expected-root", "unix:1:2"});
  EXPECT_EQ(o.exit, 6);
  EXPECT_EQ(FirstLine(o.err),
            "tessarine index build: root_changed: root identity changed");
  // This covers both commands above: neither the refused refresh nor the refused build may leave a
  // store behind.
  EXPECT_FALSE(std::filesystem::exists(Store()));
  // --library with no store creates an empty one and finds nothing.
  o = Go({"index", "build", "--library", "x", "--json"});
  EXPECT_EQ(o.exit, 4) << o.out;
  // The catalogue is written although the command fails with exit 4, unlike the root guard failure
  // before it.
  EXPECT_TRUE(std::filesystem::exists(Store() + "/catalog.json"));

  // The store made by the failed command is still empty, so this build becomes its one library, at
  // generation 1.
  const std::string id = Build();
  struct Case {
    std::vector<std::string> args;
    int exit;
    std::string code;
    std::string message;
  };
  // Malformed or incomplete arguments give exit 2, a guard or name that does not match gives 6,
  // and an unknown library gives 4. Status and refresh treat a generation vector differently: with
  // two members status answers a conflict, while refresh calls it a usage error. Their messages
  // for a non-number differ as well, and the text is compared exactly.
  const std::vector<Case> cases = {
      {{"index", "build"},
       2,
       "usage",
       "index build requires --path or --library"},
      {{"index", "build", "--path", tree_, "--library", "tree"},
       2,
       "usage",
       "index build accepts --path or --library, not both"},
      {{"index", "build", "--path", tree_, "--name", "other"},
       6,
       "conflict",
       "library conflict: existing library has name \"tree\""},
      {{"index", "status", "--expected-generation", "7"},
       6,
       "conflict",
       "generation changed"},
      {{"index", "status", "--expected-generation",
        "{\"" + id + "\":1,\"x\":1}"},
       6,
       "conflict",
       "generation vector differs"},
      {{"index", "status", "--expected-generation", "{"},
       2,
       "usage",
       "invalid generation vector"},
      {{"index", "status", "--expected-generation", "-1"},
       2,
       "usage",
       "expected-generation must be an integer"},
      {{"index", "status", "--expected-root", "unix:1:2"},
       6,
       "root_changed",
       "root identity changed"},
      {{"index", "status", "--expected-policy", "nope"},
       6,
       "conflict",
       "library conflict"},
      {{"index", "refresh", "--expected-generation", "{\"a\":1,\"b\":2}"},
       2,
       "usage",
       "one-library generation expectation required"},
      {{"index", "refresh", "--expected-generation", "{\"a\":1}"},
       6,
       "conflict",
       "generation vector differs"},
      {{"index", "refresh", "--expected-generation", "abc"},
       2,
       "usage",
       "generation must be an integer"},
      {{"index", "status", "--library", "nope"},
       4,
       "not_found",
       "file does not exist: library nope"},
  };
  // The build and refresh cases must all be refused without publishing, since the matching guard
  // after the loop still expects generation 1.
  for (const Case& c : cases) {
    std::vector<std::string> args = c.args;
    args.push_back("--json");
    o = Go(args);
    EXPECT_EQ(o.exit, c.exit) << c.message << "\n" << o.out << o.err;
    base::JsonValue v = Json(o.out);
    EXPECT_EQ(At(v, {"error", "code"}), c.code) << c.message;
    EXPECT_EQ(At(v, {"error", "message"}), c.message);
  }
  // The guards that match pass, the vector form and the plain form alike.
  o = Go({"index", "status", "--json", "--expected-generation",
          "{\"" + id + "\":1}", "--expected-root",
          At(Json(Go({"index", "status", "--json"}).out),
             {"result", "index", "library", "rootIdentity"})});
  // The root identity was read from a status answer just before, so this guard compares the
  // library with its own reported value.
  EXPECT_EQ(o.exit, 0) << o.out;

  // A second library makes the selection ambiguous.
  std::filesystem::create_directories(dir_ + "/two");
  o = Go({"index", "build", "--path", dir_ + "/two", "--quiet"});
  ASSERT_EQ(o.exit, 0) << o.err;
  o = Go({"index", "status", "--json"});
  // The same command without a selector passed while there was one library.
  EXPECT_EQ(o.exit, 6);
  EXPECT_EQ(At(Json(o.out), {"error", "message"}),
            "library conflict: select a library explicitly");
  // The name "two" comes from the last part of the built path, as no --name was given.
  o = Go({"index", "status", "--library", "two", "--json"});
  EXPECT_EQ(o.exit, 0) << o.out;
  EXPECT_EQ(At(Json(o.out), {"result", "index", "library", "name"}), "two");
}

// The lock stays held until the end of the test, so all three commands below run against it.
TEST_F(IndexCommandsTest, LockedLibraryAnswersIndexLocked) {
  File("a.txt", 1);
  const std::string id = Build();
  // Another process deleting the library holds its life lock exclusively.
  e2e::HeldLock held(Store() + "/locks/" + id + "-life.lock");
  Outcome o = Go({"index", "status", "--json"});
  EXPECT_EQ(o.exit, 5);
  base::JsonValue v = Json(o.out);
  EXPECT_EQ(At(v, {"status"}), "blocked");
  EXPECT_EQ(At(v, {"error", "code"}), "index_locked");
  EXPECT_EQ(At(v, {"error", "retryable"}), "true");
  // Waiting changes when the refusal comes, not what it is: the lock is never released, so the
  // 300ms limit ends the wait with the same exit 5.
  o = Go({"library", "show", "--wait-lock", "--lock-timeout", "300ms"});
  EXPECT_EQ(o.exit, 5);
  EXPECT_EQ(FirstLine(o.err),
            "tessarine library show: index_locked: index locked");
  // A build takes the writer lock, not the life lock, so it runs beside.
  o = Go({"index", "refresh", "--quiet", "--json"});
  EXPECT_EQ(o.exit, 0) << o.out;
}

// Checks which rule decides for a path, and whether the rules come from the build or from the
// files as they are now.
TEST_F(IndexCommandsTest, Explain) {
  File("keep/a.txt", 1);
  File("logs/x.log", 1);
  File(".stfolder/x", 1);
  Text(tree_ + "/.vevezuzaignore", "logs/\n");
  // The link must exist before the build. Its target is not excluded, so the reason "symlink"
  // comes from the link itself.
  std::filesystem::create_symlink(tree_ + "/keep", tree_ + "/link");
  Build();
  // The ignore file changes after the build: only --current sees it.
  Text(tree_ + "/.vevezuzaignore", "logs/\nkeep/\n");
  struct Case {
    std::vector<std::string> extra;
    std::string excluded;
    std::string reason;
  };
  // keep/a.txt appears with both answers: the built policy has no keep/ rule and admits it, while
  // --current reads the rewritten file and excludes it. The last case must reduce to keep/a.txt
  // before it is judged.
  const std::vector<Case> cases = {
      {{"--path", "keep/a.txt"}, "false", ""},
      {{"--path", tree_ + "/keep/a.txt", "--current"}, "true", "search_ignore"},
      {{"--path", "logs/x.log"}, "true", "search_ignore"},
      {{"--path", "link"}, "true", "symlink"},
      {{"--path", ".stfolder/x"}, "true", "internal_path"},
      {{"--path", "./keep/../keep/a.txt"}, "false", ""},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"index", "explain", "--json"};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    Outcome o = Go(args);
    ASSERT_EQ(o.exit, 0) << c.extra[1] << o.out;
    base::JsonValue v = Json(o.out);
    EXPECT_EQ(At(v, {"result", "decision", "excluded"}), c.excluded)
        << c.extra[1];
    EXPECT_EQ(At(v, {"result", "decision", "reason"}), c.reason) << c.extra[1];
    // The arguments tell whether --current was given: two words are just --path and its value,
    // three include the flag.
    EXPECT_EQ(At(v, {"result", "current"}),
              c.extra.size() > 2 ? "true" : "false");
    EXPECT_EQ(At(v, {"result", "policyId"}).size(), 64u);
  }
  // In "./a/../.." the first ".." cancels "a" and the second climbs above the library root, so the
  // relative form is refused like the absolute one.
  for (const std::string& path :
       std::vector<std::string>{"/outside", "./a/../.."}) {
    Outcome o = Go({"index", "explain", "--path", path});
    EXPECT_EQ(o.exit, 2) << path;
    EXPECT_EQ(FirstLine(o.err),
              "tessarine index explain: usage: path escapes library");
  }
  Outcome o = Go({"index", "explain"});
  EXPECT_EQ(o.exit, 2);
  EXPECT_EQ(FirstLine(o.err),
            "tessarine index explain: usage: explain requires path");
  o = Go({"index", "explain", "--path", "logs/x.log"});
  EXPECT_EQ(o.exit, 0);
  EXPECT_EQ(o.out,
            "Path: logs/x.log\nExcluded from search: true\nReason: "
            "search_ignore\nRule: logs/ (" +
                tree_ + "/.vevezuzaignore:1)\n");
}

}  // namespace
