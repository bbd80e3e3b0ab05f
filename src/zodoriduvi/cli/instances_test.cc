/*
 * Checks instance discovery, the refusals and guards of owner targets, and how a web session is
 * prepared from its settings. The plain tests are tables: a row's command line or error goes
 * through one function, and its classified code is compared. Tests that depend on the environment
 * use a fixture that points the discovery variables at a temporary directory and puts the old
 * values back afterwards. A second fixture builds on it with a private HOME and cleared
 * configuration variables, and places its disks, sockets and configuration paths under the same
 * directory.
 */
#include "zodoriduvi/cli/instances.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <optional>

#include "base/files.h"
#include "zodoriduvi/cli/fake_disks_test.h"
#include "zodoriduvi/cli/fake_instance_test.h"
#include "zodoriduvi/cli/search_workspace.h"
#include "zodoriduvi/cli/web_config.h"
#include "zodoriduvi/clistore/routines.h"

namespace zodoriduvi::cli {
namespace {

// The parse result is checked with EXPECT because ASSERT macros work only in functions returning
// void. After a parse failure the test therefore goes on with a partly filled request.
Request Parsed(std::vector<std::string> args) {
  Request r;
  base::Error err = Parse(args, &r);
  EXPECT_FALSE(err) << err.Message();
  return r;
}

TEST(InstancesTest, EndpointSpellingsNormalise) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"unix:///run/a.sock", "unix:/run/a.sock"},
      {"unix:/run//x/../a.sock/", "unix:/run/a.sock"},
      {"unix://run/a.sock", "unix:run/a.sock"},
      {"http://127.0.0.1:9//", "http://127.0.0.1:9//"},
  };
  for (const Case& c : cases) EXPECT_EQ(NormalizeEndpoint(c.in), c.out) << c.in;
}

// Several rows break two rules at once, and the expected code shows which is checked first. A
// bogus --source with --refresh gives "usage", so the source value is judged before the refresh;
// --refresh with --fresh gives "read_only_target", so the refresh is judged before the freshness.
TEST(InstancesTest, OwnerRefusalsInOrder) {
  struct Case {
    std::vector<std::string> args;
    const char* code;  // "" passes
  } cases[] = {
      {{"space", "top", "--max-temp-bytes", "1MiB", "--scope", "filesystem"},
       "unsupported"},
      {{"space", "top", "--scope", "filesystem", "--source", "scan"},
       "unsupported"},
      {{"query", "x", "--expected-policy", "p", "--refresh"}, "unsupported"},
      {{"query", "x", "--source", "bogus", "--refresh"}, "usage"},
      {{"space", "summary", "--source", "scan"}, "freshness_unavailable"},
      {{"query", "x", "--refresh", "--fresh"}, "read_only_target"},
      {{"query", "x", "--fresh", "--path", "/"}, "freshness_unavailable"},
      {{"query", "x", "--verify-exists"}, "unsupported"},
      {{"analyze", "--limit", "3"}, "unsupported"},
      {{"space", "top", "--source", "index"}, ""},
      {{"query", "x", "--source", "auto"}, ""},
  };
  for (const Case& c : cases) {
    base::Error e = ValidateOwnerOperation(Parsed(c.args));
    // Classify is called only for a real error; a success becomes "", which is how the passing
    // rows are written.
    EXPECT_EQ(e ? Classify(e).code : "", c.code)
        << c.args[0] << " " << c.args[1];
  }
}

// The rows run from selection to guards: no choice, an unknown name, too many libraries, then a
// valid choice with a root or generation that does not fit. Both "-1" and a value above
// 18446744073709551615, the largest 64-bit number, must be reported as not being an integer.
TEST(InstancesTest, LibrarySelectionAndGuards) {
  readprotocol::Info info;
  readprotocol::Descriptor a;
  a.library_id = "lib1";
  a.name = "photos";
  a.root_instance_id = "root1";
  a.generation = 7;
  // The copy keeps root "root1" and generation 7, so only the id and the name tell the two
  // libraries apart.
  readprotocol::Descriptor b = a;
  b.library_id = "lib2";
  b.name = "docs";
  // Two authorized libraries are needed for the bare "ls" row: it must be refused as ambiguous
  // instead of picking one.
  info.indexes = {a, b};
  struct Case {
    std::vector<std::string> args;
    const char* code;
    const char* message;
  } cases[] = {
      {{"ls"}, "conflict", "select one library"},
      {{"ls", "--library", "x"}, "not_found", "no authorized matching library"},
      {{"ls", "--library", "lib1", "--library", "lib2"},
       "unsupported",
       "owner queries require one authorized library"},
      {{"query", "x", "--all-libraries"},
       "unsupported",
       "owner queries require one authorized library"},
      {{"ls", "--library", "photos", "--expected-root", "r2"},
       "root_changed",
       "root instance changed"},
      {{"ls", "--library", "photos", "--expected-generation", "-1"},
       "usage",
       "expected-generation must be an integer"},
      {{"ls", "--library", "photos", "--expected-generation",
        "99999999999999999999"},
       "usage",
       "expected-generation must be an integer"},
      {{"ls", "--library", "photos", "--expected-generation", "8"},
       "conflict",
       "generation changed"},
      {{"ls", "--library", "lib1", "--expected-generation", "7",
        "--expected-root", "root1"},
       "",
       ""},
  };
  for (const Case& c : cases) {
    base::Result<readprotocol::Descriptor> d =
        OwnerSelection(Parsed(c.args), info);
    // An empty code marks the row that must succeed. The continue skips the checks below, which
    // read an error that a successful result does not hold.
    if (c.code[0] == '\0') {
      ASSERT_TRUE(d) << d.error().Message();
      EXPECT_EQ(d->library_id, "lib1");
      continue;
    }
    ASSERT_FALSE(d);
    Error e = Classify(d.error());
    EXPECT_EQ(e.code, c.code);
    EXPECT_EQ(e.message, c.message);
  }
}

// An instance is listed by its name, or by its id when the name is empty. The default target is
// appended only if it is not listed already, so "quillora:gone" adds a third entry and
// "quillora:home" adds none.
TEST(InstancesTest, OwnerTargetsOfAWorkspace) {
  EffectiveConfig c;
  c.config.default_target = "quillora:gone";
  c.config.instances = std::vector<Instance>{{"id-1", "home", "unix:/a", ""},
                                             {"id-2", "", "unix:/b", ""}};
  EXPECT_THAT(OwnerTargets(c),
              ::testing::ElementsAre("quillora:home", "quillora:id-2",
                                     "quillora:gone"));
  c.config.default_target = "quillora:home";
  EXPECT_THAT(OwnerTargets(c),
              ::testing::ElementsAre("quillora:home", "quillora:id-2"));
}

// Discovery with a private reference directory.
class DiscoveryTest : public ::testing::Test {
 protected:
  // The directory must exist before the Save calls, which use its path. The socket variable is set
  // to empty so that a value from the developer's own session does not add a candidate.
  void SetUp() override {
    auto dir = base::TempDir::Create("", "cli-inst-*");
    ASSERT_TRUE(dir);
    dir_.emplace(std::move(*dir));
    Save("VEVEZUZA_INSTANCE_DIR", dir_->path());
    Save("XDG_RUNTIME_DIR", dir_->path() + "/runtime");
    Save("QUILLORA_RUNTIME_SOCKET_API", "");
  }
  // A variable that was not set before is removed again rather than left empty, since a reader can
  // tell the two apart.
  void TearDown() override {
    for (const auto& [k, v] : saved_) {
      if (v) {
        ::setenv(k.c_str(), v->c_str(), 1);
      } else {
        ::unsetenv(k.c_str());
      }
    }
  }
  // Call this once per variable: a second call would remember the test's own value as the
  // original, and TearDown would restore that. To change a variable again later, tests use setenv
  // directly.
  void Save(const std::string& name, const std::string& value) {
    const char* old = std::getenv(name.c_str());
    saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
    ::setenv(name.c_str(), value.c_str(), 1);
  }
  // Mode 0600 matters, because discovery ignores reference files that group or others may write.
  // The endpoint is pasted into the JSON unescaped, so it must not contain quotes or backslashes.
  void Ref(const std::string& name, const std::string& endpoint) {
    ASSERT_TRUE(tess::peers::WriteFile(
        dir_->path() + "/" + name,
        R"({"schemaVersion":1,"endpoint":")" + endpoint + R"("})", 0600));
  }
  std::optional<base::TempDir> dir_;
  // A nullopt value records that the variable was not set at all.
  std::map<std::string, std::optional<std::string>> saved_;
};

TEST_F(DiscoveryTest, OrderAndDeduplication) {
  Ref("b.instance.json", "unix:/run/b.sock");
  Ref("a.instance.json", "unix:///run//a.sock");
  Ref("c.instance.txt", "unix:/run/c.sock");  // wrong suffix
  ::setenv("QUILLORA_RUNTIME_SOCKET_API", "/run/env.sock", 1);
  EffectiveConfig c;
  c.config.instances =
      std::vector<Instance>{{"id-1", "home", "unix:/run/a.sock", "/t.json"}};
  std::vector<Instance> found = InstanceCandidates(Request{}, c);
  ASSERT_GE(found.size(), 3u);
  EXPECT_EQ(found[0].id, "id-1");  // the configured spelling wins
  EXPECT_EQ(found[0].token_file, "/t.json");
  EXPECT_EQ(found[1].endpoint, "unix:/run/env.sock");
  EXPECT_EQ(found[2].endpoint, "unix:/run/b.sock");
  for (const Instance& i : found) EXPECT_NE(i.endpoint, "unix:/run/c.sock");

  // --endpoint: exactly that candidate, taken unchanged.
  Request r = Parsed({"instance", "list", "--endpoint", "unix:///x//y",
                      "--token-file", "/tok"});
  // The configuration still holds its instance, yet one candidate comes back: --endpoint replaces
  // discovery instead of adding to it.
  found = InstanceCandidates(r, c);
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].endpoint, "unix:///x//y");
  EXPECT_EQ(found[0].token_file, "/tok");
}

// An error without a command code, like the last row, becomes "internal" and shares exit code 10
// with "confirmation_required", so the exit code alone does not tell those two apart.
TEST(WebSessionTest, FailuresMapOntoTheExitCodes) {
  struct Case {
    base::Error err;
    const char* code;
    int exit;
  } cases[] = {
      {CommandError("usage", "u"), "usage", 2},
      {CommandError("conflict", "c"), "conflict", 6},
      {CommandError("partial", "p"), "partial", 11},
      {CommandError("confirmation_required", "x"), "confirmation_required", 10},
      {base::NewError("plain"), "internal", 10},
  };
  for (const Case& c : cases) {
    WebFailureAnswer a = WebFailure(c.err);
    EXPECT_EQ(a.code, c.code);
    EXPECT_EQ(a.exit_code, c.exit) << c.code;
  }
}

class WebSessionPrepareTest : public DiscoveryTest {
 protected:
  // The base SetUp has to run first, because HOME is pointed at the directory it creates.
  void SetUp() override {
    DiscoveryTest::SetUp();
    Save("HOME", dir_->path());
    for (const char* v : {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "VEVEZUZA_CONFIG",
                          "VEVEZUZA_INDEX_STORE", "VEVEZUZA_SNAPSHOT_STORE"}) {
      // Save records the old value for TearDown; the variable is then removed, so that the
      // defaults below HOME apply instead of an empty setting.
      Save(v, "");
      ::unsetenv(v);
    }
  }
  // Success gives "", so comparing with an expected message also fails when a session is prepared
  // that should have been refused.
  std::string Message(const WebSessionSettings& s) {
    base::Result<WebSession> w = PrepareWebSession(base::Context(), s);
    return w ? "" : Classify(w.error()).message;
  }
};

TEST_F(WebSessionPrepareTest, SettingsResolveLikeTheCommandLine) {
  // Empty settings must resolve to the local target, with the configuration path derived from the
  // private HOME.
  base::Result<WebSession> w = PrepareWebSession(base::Context(), {});
  ASSERT_TRUE(w) << w.error().Message();
  EXPECT_EQ(w->target, "local");
  EXPECT_EQ(w->max_search_jobs, 2);
  EXPECT_EQ(w->config_path, dir_->path() + "/.config/vevezuza-cli/config.json");
  ASSERT_TRUE(w->space);
  EXPECT_FALSE(w->space->has_source());
  EXPECT_TRUE(w->workspace.locations);

  EXPECT_EQ(Message({.scan_memory = "8MiB"}),
            "--scan-memory requires at least 16MiB");
  EXPECT_EQ(Message({.owner_token_file = "/t"}),
            "owner connection settings require --target quillora:INSTANCE");
  EXPECT_EQ(Message({.expected_scope = "s"}), "expected-scope requires --disk");
  EXPECT_EQ(Message({.path = dir_->path(), .disk = "x"}),
            "choose exactly one source: disk or path");
  // Nothing has been attached under the fresh HOME, so a well-formed owner target is still
  // refused.
  EXPECT_EQ(Message({.target = "quillora:home"}),
            "instance not attached; use instance attach");
}

// A disk whose search root lies below its accounting root (as on an overlay
// system disk): the space session measures the accounting root, the search
// workspace binds to the search root.
TEST_F(WebSessionPrepareTest, SelectedDiskRootsTheWorkspaceAtItsSearchRoot) {
  const std::string root = dir_->path() + "/disk";
  const std::string search = root + "/upper";
  // Creates the accounting root and the search root below it in one call. A base::Error is true on
  // failure, hence ASSERT_FALSE.
  ASSERT_FALSE(base::MkdirAll(search, 0755));
  disk::Disk d;
  d.id = "disk-0123456789abcdef0123";
  d.name = "data";
  d.device = "/dev/data";
  d.fs_type = "ext4";
  d.root = root;
  d.search_root = search;
  d.display_root = "/";
  d.scope = "mounted_filesystem";
  d.scope_token = std::string(64, 'b');
  // The identity is taken from the real directory, so the fake disk's record agrees with what is
  // on the file system.
  base::Result<std::string> identity = clistore::FileIdentity(root);
  ASSERT_TRUE(identity);
  d.root_identity = *identity;
  FakeDisks fake({d});

  base::Result<WebSession> w =
      PrepareWebSession(base::Context(), {.disk = "data"});
  ASSERT_TRUE(w) << w.error().Message();
  EXPECT_EQ(w->space->base().root, root);
  EXPECT_EQ(w->space->SearchSource(),
            (std::pair<std::string, std::string>{search, d.id}));
  EXPECT_EQ(w->space->selected_name(), d.id + "-capacity");
  base::Result<std::vector<searchapp::Location>> locations =
      w->workspace.locations(base::Context());
  ASSERT_TRUE(locations) << locations.error().Message();
  ASSERT_EQ(locations->size(), 1u);
  EXPECT_EQ((*locations)[0].id, "disk:" + d.id);
  EXPECT_EQ((*locations)[0].root, search);
  EXPECT_EQ((*locations)[0].space_root, root);

  // The expected scope is checked against the disk's scope token: the disk
  // selection's conflict, with its recovery details.
  base::Result<WebSession> changed = PrepareWebSession(
      base::Context(),
      {.disk = "data", .expected_scope = std::string(64, 'c')});
  ASSERT_FALSE(changed);
  WebFailureAnswer a = WebFailure(changed.error());
  EXPECT_EQ(a.code, "conflict");
  EXPECT_EQ(a.exit_code, 6);
  EXPECT_EQ(a.message,
            "disk \"data\" changed: --expected-scope no longer matches; "
            "rediscover and verify the intended disk before replanning");
  // Guards the dereference below; the details must name the disk so that a caller can find it
  // again.
  ASSERT_TRUE(a.details.has_value());
  EXPECT_NE(a.details->find(d.id), std::string::npos) << *a.details;
}

TEST_F(WebSessionPrepareTest, OwnerTargetIsProbedAndReadOnly) {
  testing::FakeInstance fake(dir_->path() + "/i.sock");
  WebSessionSettings s;
  s.target = "quillora:x";
  s.owner_endpoint = fake.endpoint();
  base::Result<WebSession> w = PrepareWebSession(base::Context(), s);
  ASSERT_TRUE(w) << w.error().Message();
  // Counted before the second preparation below, so it shows that preparing one session sends the
  // instance exactly one request.
  EXPECT_EQ(fake.requests(), 1u);
  EXPECT_EQ(w->target, "quillora:x");
  EXPECT_TRUE(w->space->options().read_only);
  // The other settings have just been accepted, so the refusal can come only from the added path.
  s.path = dir_->path();
  EXPECT_EQ(Message(s),
            "owner search sessions cannot select local roots or snapshots");
}

}  // namespace
}  // namespace zodoriduvi::cli
