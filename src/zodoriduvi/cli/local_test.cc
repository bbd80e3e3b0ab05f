/*
 * Tests the expectation guards (root, policy, generation) and the functions that turn option
 * values into lock settings, a limit and a search request. The larger tests run a table of option
 * maps: With packs the options into a Request, the function under test runs, and Outcome flattens
 * its result to "ok" or "code: message". Because errors pass through Classify first, the expected
 * strings pin both the classified code and the exact wording. The guard tests share two libraries
 * that SetUp prepares and that the cases do not change.
 */
#include "zodoriduvi/cli/local.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "zodoriduvi/cli/query.h"
#include "zodoriduvi/clistore/routines.h"

namespace zodoriduvi::cli {
namespace {

// Wraps each option value in a one-element list, the shape in which Request stores values.
// Positional arguments stay empty, so a test that needs a query sets r.args itself.
Request With(std::string command,
             std::map<std::string, std::string> values = {}) {
  Request r;
  r.command.name = std::move(command);
  for (auto& [k, v] : values) r.values[k] = {v};
  return r;
}

// The code and message of a failure, "ok" for none.
std::string Outcome(const base::Error& e) {
  // An Error converts to true when it holds a failure, so a default-constructed one reads as "ok".
  if (!e) return "ok";
  Error c = Classify(e);
  return c.code + ": " + c.message;
}

// Two libraries, "a" and "b", share one directory, so they have the same root identity, and both
// stand at generation 8. Their policies differ ("pa" and "pb"), so a policy case can tell which
// library was compared. Entry i of descs_ describes entry i of libs_, and the tests rely on that
// pairing.
class GuardsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X's in place, so the template must be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/cli-guards-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    for (const char* id : {"a", "b"}) {
      clistore::Library l;
      l.id = id;
      l.path = dir_;
      // The identity is read from the real directory, which gives the root cases a genuine value
      // to match.
      l.root_identity = *clistore::FileIdentity(dir_);
      libs_.push_back(l);
      clistore::Descriptor d;
      d.library = l;
      d.generation = 8;
      d.coverage.policy_id = std::string("p") + id;
      descs_.push_back(d);
    }
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::string dir_;
  std::vector<clistore::Library> libs_;
  std::vector<clistore::Descriptor> descs_;
};

// A plain value suits one selected library, while two need a JSON object keyed by library id. For
// two libraries at generation 8, {"a":8,"b":8} passes, {"a":8} gives "generation vector differs"
// for the absent "b", and {"a":8,"c":8} has the right size but a wrong id and gives "generation
// changed". A root is refused for two libraries even though both share it here. The sign in "+8"
// is also refused, so a generation must be written as bare digits.
TEST_F(GuardsTest, ExpectedLocal) {
  const std::vector<clistore::Library> one = {libs_[0]};
  const std::vector<clistore::Descriptor> one_d = {descs_[0]};
  struct Case {
    std::map<std::string, std::string> values;
    bool both;  // both libraries selected
    std::string want;
  };
  const std::string root = libs_[0].root_identity;
  const std::vector<Case> cases = {
      {{}, true, "ok"},
      {{{"expected-instance", "x"}},
       false,
       "usage: expected-instance applies to owner targets"},
      {{{"expected-root", root}}, false, "ok"},
      {{{"expected-root", root}},
       true,
       "usage: expected-root requires one library"},
      {{{"expected-root", "unix:1:1"}},
       false,
       "root_changed: root identity changed"},
      {{{"expected-policy", "pa"}}, false, "ok"},
      {{{"expected-policy", "pb"}}, false, "conflict: library conflict"},
      {{{"expected-policy", "pa"}},
       true,
       "usage: multiple libraries require a policy vector"},
      {{{"expected-policy", "{\"a\":\"pa\",\"b\":\"pb\"}"}}, true, "ok"},
      {{{"expected-policy", "{\"a\":\"pa\"}"}},
       true,
       "conflict: library conflict"},
      {{{"expected-policy", "{\"a\":1}"}},
       true,
       "usage: invalid policy vector"},
      {{{"expected-generation", "8"}}, false, "ok"},
      {{{"expected-generation", "7"}}, false, "conflict: generation changed"},
      {{{"expected-generation", "8"}},
       true,
       "usage: multiple libraries require a generation vector"},
      {{{"expected-generation", "+8"}},
       false,
       "usage: expected-generation must be an integer"},
      {{{"expected-generation", "{\"a\":8,\"b\":8}"}}, true, "ok"},
      {{{"expected-generation", "{\"a\":8,\"c\":8}"}},
       true,
       "conflict: generation changed"},
      {{{"expected-generation", "{\"a\":8}"}},
       true,
       "conflict: generation vector differs"},
      {{{"expected-generation", "{\"a\":-8}"}},
       true,
       "usage: invalid generation vector"},
  };
  for (const Case& c : cases) {
    Request r = With("index status", c.values);
    base::Error e =
        c.both ? ExpectedLocal(libs_, descs_, r) : ExpectedLocal(one, one_d, r);
    EXPECT_EQ(Outcome(e), c.want) << c.values.begin()->second;
  }
}

// No descriptor is passed in, so a generation is parsed and carried but not compared: 5 succeeds
// although the fixture's descriptors hold 8. A vector must name exactly the one library "a". The
// value 18446744073709551616 is 2^64, one past the largest uint64_t, and must fail instead of
// wrapping to 0.
TEST_F(GuardsTest, MutationExpectations) {
  struct Case {
    std::map<std::string, std::string> values;
    std::string want;
    // An absent value means no expectation was given, which differs from an explicit generation of
    // 0.
    std::optional<uint64_t> generation;
  };
  const std::vector<Case> cases = {
      {{}, "ok", std::nullopt},
      {{{"expected-generation", "5"}}, "ok", 5},
      {{{"expected-generation", "{\"a\":0}"}}, "ok", 0},
      {{{"expected-generation", "{\"b\":5}"}},
       "conflict: generation vector differs",
       std::nullopt},
      {{{"expected-generation", "{}"}},
       "usage: one-library generation expectation required",
       std::nullopt},
      {{{"expected-generation", "{\"a\":1.5}"}},
       "usage: one-library generation expectation required",
       std::nullopt},
      {{{"expected-generation", "18446744073709551616"}},
       "usage: generation must be an integer",
       std::nullopt},
      {{{"expected-instance", "x"}},
       "usage: expected-instance requires an owner target",
       std::nullopt},
  };
  for (const Case& c : cases) {
    base::Result<clistore::Expectations> e =
        MutationExpectations(With("index refresh", c.values), libs_[0]);
    EXPECT_EQ(Outcome(e ? base::Error() : e.error()), c.want);
    if (e) {
      EXPECT_EQ(e->generation, c.generation);
    }
  }
  // The root given by the caller comes back unchanged, so the store has the caller's value to
  // compare and not the library's own.
  base::Result<clistore::Expectations> e = MutationExpectations(
      With("index refresh", {{"expected-root", "unix:1:2"}}), libs_[0]);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->root_identity, "unix:1:2");
}

// Pins the defaults (no waiting, 30 seconds, limit 100) as well as given values. The timeouts
// compare as chrono durations, so the unit in which they are stored does not matter.
TEST(BuildersTest, LockOptionsAndLimit) {
  clistore::LockOptions o = LockOptionsOf(With("ls"));
  EXPECT_FALSE(o.wait);
  EXPECT_EQ(o.timeout, std::chrono::seconds(30));
  o = LockOptionsOf(
      With("ls", {{"wait-lock", "true"}, {"lock-timeout", "250ms"}}));
  EXPECT_TRUE(o.wait);
  EXPECT_EQ(o.timeout, std::chrono::milliseconds(250));
  EXPECT_EQ(Limit(With("ls")), 100);
  EXPECT_EQ(Limit(With("ls", {{"limit", "1000"}})), 1000);
}

// Covers options that exclude each other and the checks on a directory. In "a/../.." the first
// ".." returns to the root and the second climbs above it, so the path is refused.
TEST(BuildersTest, SearchRequestRules) {
  struct Case {
    std::map<std::string, std::string> values;
    std::string want;
  };
  const std::vector<Case> cases = {
      {{}, "ok"},
      {{{"all", "true"}, {"json", "true"}},
       "usage: --all requires streaming output; use --jsonl"},
      {{{"refresh", "true"}, {"cursor", "c"}},
       "usage: --refresh cannot combine with --fresh, cursor or all-libraries"},
      {{{"refresh", "true"}, {"all-libraries", "true"}},
       "usage: --refresh cannot combine with --fresh, cursor or all-libraries"},
      {{{"source", "live"}}, "usage: --source must be auto, index or scan"},
      {{{"fresh", "true"}, {"source", "index"}},
       "usage: --fresh requires a scan view"},
      {{{"refresh", "true"}, {"source", "scan"}},
       "usage: --refresh requires an index view"},
      {{{"mode", "prefix"}, {"extension", "pdf"}}, "ok"},
      {{{"extension", "pdf"}},
       "usage: normal mode parses extensions from QUERY; use an explicit "
       "mode with --extension"},
      {{{"dir", "/abs"}},
       "usage: directory must be a relative slash-separated path"},
      {{{"dir", "a/../.."}}, "usage: directory cannot escape its root"},
  };
  for (const Case& c : cases) {
    Request r = With("query", c.values);
    r.args = {"report"};
    base::Result<service::SearchRequest> req = SearchRequestOf(r);
    // The label printed on failure is the alphabetically first option name, since the map is
    // sorted; the case without options has no first entry to read.
    EXPECT_EQ(Outcome(req ? base::Error() : req.error()), c.want)
        << (c.values.empty() ? "" : c.values.begin()->first);
  }
  // "./docs/" must come out as "docs", without the leading "./" and the trailing slash.
  Request r = With("query", {{"dir", "./docs/"}, {"limit", "7"}});
  r.args = {"report.pdf"};
  base::Result<service::SearchRequest> req = SearchRequestOf(r);
  ASSERT_TRUE(req);
  EXPECT_EQ(req->dir, "docs");
  EXPECT_EQ(req->limit, 7);
  EXPECT_EQ(req->scope, "");
}

}  // namespace
}  // namespace zodoriduvi::cli
