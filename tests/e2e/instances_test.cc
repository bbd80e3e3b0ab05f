// Attached instances through the tessarine binary: discovery, attach under
// the configuration lock, the read-only commands of an owner target and
// their guards, the owner manifest and the workspace commands.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "search_fixture.h"
#include "zodoriduvi/cli/fake_instance_test.h"

namespace {

using e2e::Outcome;
using zodoriduvi::cli::testing::FakeInstance;
using zodoriduvi::cli::testing::FakeInstanceOptions;

// Starts fake instances on Unix sockets in the test's directory and runs the command line against
// them, comparing its output with what the fakes report about themselves. Discovery draws on two
// sources that the tests write: the configuration file and a directory of reference files.
// Attaching records an instance in that configuration, and later commands without a selector go to
// it as the default target, so the attach has to come first. The fakes count and log their
// requests, which lets a test prove that a command was refused without any connection. The
// workspace tests also use a real local index.
class InstancesTest : public e2e::SearchFixture {
 protected:
  // The base set-up must run first because dir_ and home_ are used here. The configuration file is
  // only named, not created: tests that need earlier content write it themselves, and attach
  // creates it otherwise.
  void SetUp() override {
    SearchFixture::SetUp();
    refs_ = dir_ + "/refs";
    std::filesystem::create_directories(refs_);
    config_ = home_ + "/.config/vevezuza-cli/config.json";
  }
  // Both variables point below the test's directory, so discovery reads the reference files
  // written here and not those of the session running the tests. Tests use this instead of Go,
  // which would leave the variables out.
  Outcome Run(std::vector<std::string> args) {
    return Go(args, {{"VEVEZUZA_INSTANCE_DIR", refs_},
                     {"XDG_RUNTIME_DIR", dir_ + "/runtime"}});
  }
  void Reference(const std::string& name, const std::string& body,
                 mode_t mode = 0644) {
    // The mode is set after writing because the umask would cut it at creation: 0666 under a umask
    // of 022 would become 0644, and the case of a file writable by others would be lost.
    std::string p = refs_ + "/" + name;
    Text(p, body);
    ::chmod(p.c_str(), mode);
  }
  // Returns the raw bytes, so a test can check member order and the final newline. A missing file
  // reads as an empty string.
  std::string ReadConfig() {
    std::ifstream in(config_);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  // Attaches `fake` under `name` and makes it the default target.
  void Attach(FakeInstance& fake, const std::string& name) {
    // A failed ASSERT leaves this helper only, and the calling test runs on. The first failure
    // reported is then the one to look at.
    Outcome o = Run({"instance", "attach", "--endpoint", fake.endpoint(),
                     "--name", name, "--set-default", "--json"});
    ASSERT_EQ(o.exit, 0) << o.out << o.err;
  }
  // Builds the exact standard output of a successful command, final newline included. The result
  // is pasted in unchanged, so it must already be JSON with its members in the order the program
  // prints.
  std::string Envelope(const std::string& command, const std::string& result) {
    return "{\"schemaVersion\":1,\"command\":\"tessarine " + command +
           "\",\"status\":\"succeeded\",\"result\":" + result + "}\n";
  }
  // The directory of reference files and the path of the configuration file, both set in SetUp.
  std::string refs_, config_;
};

// The reference files are numbered so that their names sort in the order they are written. One
// configured entry and seven files lead to two instances: the first file merges with the
// configured entry, the second adds inst-b, and five are passed over.
TEST_F(InstancesTest, DiscoveryOrderLimitsAndTrust) {
  FakeInstance a(dir_ + "/a.sock", {.id = "inst-a"});
  FakeInstance b(dir_ + "/b.sock", {.id = "inst-b"});
  // A configured instance names a's socket as "unix://" with a doubled
  // slash; the reference file names it plainly: one candidate, the
  // configured one with its name and token file.
  Text(dir_ + "/token.json", R"({"authorization":"Bearer t"})");
  std::filesystem::create_directories(home_ + "/.config/vevezuza-cli");
  Text(config_,
       R"({"schemaVersion":1,"indexStore":"idx","defaultTarget":"local",)"
       R"("maxConcurrentBuilds":2,"instances":[{"id":"inst-a","name":"home",)"
       R"("endpoint":"unix://)" +
           dir_ + R"(//a.sock","tokenFile":")" + dir_ + R"(/token.json"}]})");
  Reference("1-a.instance.json", R"({"schemaVersion":1,"endpoint":"unix:)" +
                                     a.path() + R"(","pid":1})");
  // b's file carries members the record does not declare: still used.
  Reference("2-b.instance.json", R"({"schemaVersion":1,"endpoint":"unix:)" +
                                     b.path() +
                                     R"(","pid":2,"extra":{"x":[1,2]}})");
  // Passed over: one byte too long, schema 2, an HTTP endpoint, writable by
  // others, and one owned by another user.
  const std::string big = R"({"schemaVersion":1,"endpoint":"unix:/x1","p":")";
  // The filler is sized so that the file has 16385 bytes: the opening text, the p's and two
  // closing characters. It stays well-formed JSON, and the second file shows that an undeclared
  // member does no harm, so the length is what rules it out.
  Reference("3-big.instance.json",
            big + std::string(16385 - big.size() - 2, 'p') + "\"}");
  // Guards the arithmetic above: with a shorter file the case would no longer test the limit.
  ASSERT_EQ(std::filesystem::file_size(refs_ + "/3-big.instance.json"), 16385u);
  Reference("4-v2.instance.json",
            R"({"schemaVersion":2,"endpoint":"unix:/x2"})");
  Reference("5-http.instance.json",
            R"({"schemaVersion":1,"endpoint":"http://127.0.0.1:1"})");
  Reference("6-shared.instance.json",
            R"({"schemaVersion":1,"endpoint":"unix:/x3"})", 0666);
  Reference("7-other.instance.json",
            R"({"schemaVersion":1,"endpoint":"unix:/x4"})");
  // Giving a file to another user needs privilege, so the test stops here when it runs as an
  // ordinary user.
  ASSERT_EQ(::chown((refs_ + "/7-other.instance.json").c_str(), 65534, 65534),
            0);

  Outcome o = Run({"instance", "list", "--json"});
  ASSERT_EQ(o.exit, 0) << o.out << o.err;
  base::JsonValue v = Json(o.out);
  // The five rejected files leave no entry at all, not even one with an error.
  ASSERT_EQ(Count(v, {"result", "instances"}), 2u) << o.out;
  EXPECT_EQ(At(v, {"result", "writable"}), "false");
  // The configured instance comes before the one known only from a reference file.
  EXPECT_EQ(At(v, {"result", "instances", "0", "id"}), "inst-a");
  EXPECT_EQ(At(v, {"result", "instances", "0", "name"}), "home");
  EXPECT_EQ(At(v, {"result", "instances", "0", "tokenFile"}),
            dir_ + "/token.json");
  EXPECT_EQ(At(v, {"result", "instances", "1", "id"}), "inst-b");
  EXPECT_EQ(At(v, {"result", "instances", "1", "endpoint"}), b.endpoint());
  // The configured instance's credentials went with its requests.
  EXPECT_EQ(a.request_log().at(0).Header("authorization"), "Bearer t");
  EXPECT_EQ(a.request_log().at(0).Header("x-vevezuza-read-only"), "1");

  // --endpoint: that one candidate, nothing else consulted; exact answer.
  o = Run({"instance", "list", "--endpoint", b.endpoint(), "--json"});
  ASSERT_EQ(o.exit, 0) << o.err;
  // The entry has no name or token file, because b is not in the configuration.
  EXPECT_EQ(o.out, Envelope("instance list",
                            R"({"instances":[{"id":"inst-b","endpoint":")" +
                                b.endpoint() + R"(","info":)" + b.Info() +
                                R"(}],"writable":false})"));

  // A stopped instance is listed with its error and no info.
  o = Run({"instance", "list", "--endpoint", "unix:" + dir_ + "/gone.sock",
           "--json"});
  // An instance that cannot be reached does not fail the command: the exit stays 0 and the error
  // sits inside the entry.
  ASSERT_EQ(o.exit, 0) << o.err;
  v = Json(o.out);
  EXPECT_EQ(At(v, {"result", "instances", "0", "error", "code"}),
            "instance_unavailable");
  EXPECT_EQ(At(v, {"result", "instances", "0", "info"}), "");

  // 64 configured instances: no reference file is read.
  const size_t probes = b.requests();
  // The entries run from i0 to i63 and name sockets on which the test starts nothing. b is left
  // out on purpose, so a request to it could only come from its reference file, which is still in
  // place.
  std::string many;
  for (int i = 0; i < 64; ++i) {
    many += std::string(i ? "," : "") + R"({"id":"i)" + std::to_string(i) +
            R"(","endpoint":"unix:)" + dir_ + "/none" + std::to_string(i) +
            R"(.sock"})";
  }
  // Replaces the earlier configuration, so inst-a is no longer a configured instance either.
  Text(config_,
       R"({"schemaVersion":1,"indexStore":"idx","defaultTarget":"local",)"
       R"("maxConcurrentBuilds":2,"instances":[)" +
           many + "]}");
  o = Run({"instance", "list", "--json"});
  ASSERT_EQ(o.exit, 0) << o.err;
  v = Json(o.out);
  // All 64 are listed although none of them answers.
  EXPECT_EQ(Count(v, {"result", "instances"}), 64u);
  // b was asked nothing since the count was taken, so the full list kept its reference file out.
  EXPECT_EQ(b.requests(), probes);
}

// Follows one configuration file through a refused attach, a first entry, a replacement, a fresh
// file and a held lock. The steps build on the file that the previous one left.
TEST_F(InstancesTest, AttachKeepsTheRestOfTheFileAndHonoursTheLock) {
  FakeInstance a(dir_ + "/a.sock", {.id = "inst-a"});
  FakeInstance b(dir_ + "/b.sock", {.id = "inst-b"});
  Reference("a.instance.json",
            R"({"schemaVersion":1,"endpoint":"unix:)" + a.path() + R"("})");
  Reference("b.instance.json",
            R"({"schemaVersion":1,"endpoint":"unix:)" + b.path() + R"("})");
  // Two reachable instances and no selector: refused.
  Outcome o = Run({"instance", "attach", "--json"});
  EXPECT_EQ(o.exit, 6) << o.out;
  EXPECT_EQ(At(Json(o.out), {"error", "message"}),
            "select an instance explicitly");

  // The existing file keeps its relative index store and its form; only
  // instances (and defaultTarget with --set-default) change.
  std::filesystem::create_directories(home_ + "/.config/vevezuza-cli");
  // The values differ from a plain default on purpose, such as the relative store and the 3, so
  // that a rewrite which dropped or resolved them would show.
  Text(config_,
       R"({"schemaVersion":1,"indexStore":"rel/idx","defaultTarget":"local",)"
       R"("maxConcurrentBuilds":3})");
  o = Run({"instance", "attach", "--instance", "inst-b", "--name", "home",
           "--set-default", "--token-file", "tok.json", "--json"});
  ASSERT_EQ(o.exit, 0) << o.out << o.err;
  // A relative --token-file is stored as an absolute path, resolved against the directory the
  // command runs in. The test creates no tok.json, so attach records the path without needing the
  // file.
  const std::string tok =
      std::filesystem::current_path().string() + "/tok.json";
  EXPECT_EQ(o.out, Envelope("instance attach",
                            R"({"configPath":")" + config_ +
                                R"(","instance":{"id":"inst-b","name":"home",)"
                                R"("endpoint":")" +
                                b.endpoint() + R"(","tokenFile":")" + tok +
                                R"("},"writable":false})"));
  // Compared byte for byte: rel/idx is still relative, the 3 is kept, and instances is added at
  // the end. The default target is the prefix "quillora:" followed by the given name, not the
  // instance id.
  EXPECT_EQ(ReadConfig(),
            R"({"schemaVersion":1,"indexStore":"rel/idx","defaultTarget":)"
            R"("quillora:home","maxConcurrentBuilds":3,"instances":[{"id":)"
            R"("inst-b","name":"home","endpoint":")" +
                b.endpoint() + R"(","tokenFile":")" + tok + "\"}]}\n");

  // Attaching again under the same name replaces the entry, also with a
  // new instance id.
  o = Run({"instance", "attach", "--instance", "inst-a", "--name", "home",
           "--json"});
  ASSERT_EQ(o.exit, 0) << o.out << o.err;
  base::JsonValue cfg = Json(ReadConfig());
  // The name is the key: inst-a takes over the entry of inst-b because both were attached as
  // "home". A match by id would have left two entries.
  EXPECT_EQ(Count(cfg, {"instances"}), 1u);
  EXPECT_EQ(At(cfg, {"instances", "0", "id"}), "inst-a");

  // A file that does not exist yet is written whole.
  std::filesystem::remove(config_);
  o = Run({"instance", "attach", "--instance", "inst-a", "--json"});
  ASSERT_EQ(o.exit, 0) << o.out << o.err;
  cfg = Json(ReadConfig());
  // Without --name the instance id serves as the name, and without --set-default the default
  // target remains "local".
  EXPECT_EQ(At(cfg, {"instances", "0", "name"}), "inst-a");
  EXPECT_EQ(At(cfg, {"defaultTarget"}), "local");

  // Another process holds the configuration lock.
  e2e::HeldLock held(config_ + ".lock");
  // The lock is a separate file next to the configuration, with ".lock" added to its name. It is
  // held to the end of the test, so steps that must be able to attach belong above it.
  o = Run({"instance", "attach", "--instance", "inst-a", "--json"});
  EXPECT_EQ(o.exit, 5) << o.out;
  EXPECT_EQ(At(Json(o.out), {"error", "code"}), "index_locked");
  // Nobody releases the lock, so the wait runs out after 300ms and gives the same exit code as the
  // attempt without waiting.
  o = Run({"instance", "attach", "--instance", "inst-a", "--wait-lock",
           "--lock-timeout", "300ms", "--json"});
  EXPECT_EQ(o.exit, 5) << o.out;
}

// Goes from answers passed through, to local refusals, to a restarted instance. The restart comes
// last because the earlier expectations name inst-a.
TEST_F(InstancesTest, OwnerReadsAndGuards) {
  FakeInstance a(dir_ + "/a.sock", {.id = "inst-a", .query_supported = false});
  Attach(a, "home");
  // Taken once, before the restart, and pasted into the expected answers below.
  const std::string descriptor = a.Descriptor();

  Outcome o = Run({"library", "list", "--json"});
  ASSERT_EQ(o.exit, 0) << o.out << o.err;
  // The instance's own JSON is passed through as the result, without being reshaped.
  EXPECT_EQ(o.out, Envelope("library list", a.Info()));
  o = Run({"index", "status", "--library", "photos", "--json"});
  ASSERT_EQ(o.exit, 0) << o.out;
  EXPECT_EQ(o.out, Envelope("index status", descriptor));
  o = Run({"doctor", "--json"});
  ASSERT_EQ(o.exit, 0) << o.out;
  EXPECT_EQ(o.out, Envelope("doctor", R"({"healthy":false,"index":)" +
                                          descriptor + R"(,"instance":)" +
                                          a.Info() + R"(,"writable":false})"));

  o = Run({"query", "jpg", "--json"});
  ASSERT_EQ(o.exit, 0) << o.out;
  // Without --all one page is returned: just a.jpg, with the cursor "c2" for the next.
  EXPECT_EQ(
      o.out,
      Envelope("query", R"({"complete":true,"freshness":"cached",)"
                        R"("index":)" +
                            descriptor + R"(,"instanceId":"inst-a","items":[)" +
                            FakeInstance::Item("a.jpg", 10) +
                            R"(],"nextCursor":"c2","view":"index",)"
                            R"("writable":false})"));
  // The request carried every guard of the selected index.
  const std::string body = a.request_log().back().body;
  // The user gave none of these guards. They are taken from the selected index, so the instance
  // can refuse if its identity, root or generation has moved on. The log is read before the next
  // command, as that would add later requests.
  EXPECT_NE(body.find(R"("expectedInstanceId":"inst-a")"), std::string::npos);
  EXPECT_NE(body.find(R"("expectedRootInstanceId":"root1")"),
            std::string::npos);
  EXPECT_NE(body.find(R"("expectedGeneration":7)"), std::string::npos);

  // Every page as JSON lines, then the summary.
  o = Run({"query", "jpg", "--all", "--jsonl"});
  ASSERT_EQ(o.exit, 0) << o.err;
  // The cursor "c2" has been followed: a.jpg comes from the first page, b.jpg from the second, and
  // the summary counts 2 with an empty cursor. Each record is one line, so the expected text puts
  // a newline after each.
  EXPECT_EQ(o.out, R"({"item":)" + FakeInstance::Item("a.jpg", 10) +
                       R"(,"schemaVersion":1,"type":"item"})"
                       "\n"
                       R"({"item":)" +
                       FakeInstance::Item("b.jpg", 20) +
                       R"(,"schemaVersion":1,"type":"item"})"
                       "\n"
                       R"({"complete":true,"count":2,"index":)" +
                       descriptor +
                       R"(,"nextCursor":"","schemaVersion":1,"type":"summary",)"
                       R"("view":"index","writable":false})"
                       "\n");
  o = Run({"timeline", "--all"});
  ASSERT_EQ(o.exit, 0) << o.err;
  // The human form prints the view line and the header once, then the items of both pages. Columns
  // are separated by tabs and paths are quoted.
  EXPECT_EQ(o.out,
            "View: index; freshness: cached; target: quillora:home\n"
            "BYTES\tTYPE\tRESOURCE PATH\n10\tfile\t\"a.jpg\"\n"
            "20\tfile\t\"b.jpg\"\n");
  o = Run({"space", "top", "--source", "index", "--json"});
  ASSERT_EQ(o.exit, 0) << o.out;
  // Only this run of members is checked, in this order, and the rest of the answer is left open.
  // --source index is needed here, since the plain command is refused in the table below.
  EXPECT_NE(o.out.find(R"("view":"index","freshness":"cached",)"
                       R"("sizeMetric":"logicalBytes","coverage":{"status":)"
                       R"("unknown","scope":"search","filtered":true,)"),
            std::string::npos)
      << o.out;

  // Refusals before any connection.
  const size_t before = a.requests();
  // These ask an owner target for something it cannot give: a refresh (exit 3), data fresher than
  // its index (exit 11), or a search by local path (exit 3). The plain "space top" belongs here
  // because without --source index it does not settle for cached data.
  struct Case {
    std::vector<std::string> args;
    int exit;
    std::string code;
  } cases[] = {
      {{"query", "x", "--refresh"}, 3, "read_only_target"},
      {{"query", "x", "--fresh"}, 11, "freshness_unavailable"},
      {{"query", "x", "--source", "scan"}, 11, "freshness_unavailable"},
      {{"space", "top"}, 11, "freshness_unavailable"},
      {{"query", "x", "--path", "/"}, 3, "unsupported"},
      {{"index", "refresh"}, 3, "read_only_target"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = c.args;
    args.push_back("--json");
    o = Run(args);
    EXPECT_EQ(o.exit, c.exit) << c.args[0] << " " << o.out;
    EXPECT_EQ(At(Json(o.out), {"error", "code"}), c.code) << o.out;
  }
  // The count has not moved over the whole table, so the refusals were decided locally.
  EXPECT_EQ(a.requests(), before);

  // Restarted under a new id: refused until attached again.
  a.Restart("inst-a2");
  // The socket path is unchanged but now answers as inst-a2, while the configuration still holds
  // inst-a. The stored id is what exposes the change.
  o = Run({"query", "x", "--json"});
  EXPECT_EQ(o.exit, 6);
  EXPECT_EQ(At(Json(o.out), {"error", "message"}),
            "instance restarted or changed; attach again");
  // The same name replaces the stored entry, so the configuration now expects inst-a2.
  Attach(a, "home");
  o = Run({"query", "x", "--json"});
  EXPECT_EQ(o.exit, 0) << o.out;
  // An explicit --expected-instance is checked as well: the attached instance is current, but the
  // old id no longer fits.
  o = Run({"query", "x", "--expected-instance", "inst-a", "--json"});
  EXPECT_EQ(o.exit, 6) << o.out;
}

// The fake offers a single operation, query, and the manifest must shrink to match: commands that
// the target cannot serve disappear together with their options and examples.
TEST_F(InstancesTest, OwnerManifestListsWhatTheInstanceAnswers) {
  FakeInstance a(dir_ + "/a.sock", {.id = "inst-a", .operations = {"query"}});
  Attach(a, "home");
  Outcome o = Run({"capabilities", "--json"});
  ASSERT_EQ(o.exit, 0) << o.out << o.err;
  base::JsonValue v = Json(o.out);
  // This points into v, so v must not be reassigned or go out of scope before the last loop over
  // the commands.
  const base::JsonValue* commands = v.Find("result")->Find("commands");
  ASSERT_NE(commands, nullptr);
  // The shell's catalogue: the search rows come first, by name.
  std::vector<std::string> names;
  // Rows of other domains are skipped, so the list compared below holds the search commands alone.
  for (const base::JsonValue& c : commands->elements()) {
    if (At(c, {"domain"}) != "filesystem") continue;
    names.push_back(c.Find("name")->text());
  }
  // The comparison is exact, so it proves absence as well as order: index build, index refresh,
  // timeline and space top must not appear for this instance.
  EXPECT_EQ(names, (std::vector<std::string>{"help",
                                             "version",
                                             "capabilities",
                                             "config init",
                                             "config show",
                                             "library list",
                                             "library show",
                                             "index status",
                                             "index inspect",
                                             "query",
                                             "instance list",
                                             "instance attach",
                                             "doctor",
                                             "plan",
                                             "agent manifest",
                                             "agent validate",
                                             "agent execute",
                                             "storage plan",
                                             "workspace locations",
                                             "workspace plan",
                                             "workspace query"}));
  // A second pass over the same rows, now for their examples and options.
  for (const base::JsonValue& c : commands->elements()) {
    if (At(c, {"domain"}) != "filesystem") continue;
    const std::string name = c.Find("name")->text();
    const base::JsonValue* ex = c.Find("examples");
    if (name == "query") {
      EXPECT_EQ(At(c, {"usage"}), "tessarine query [QUERY] [options]");
      ASSERT_NE(ex, nullptr);
      // Joins the words with a space after each, which is why the expected text ends in a space.
      std::string argv;
      for (const base::JsonValue& w :
           ex->elements()[0].Find("argv")->elements())
        argv += w.text() + " ";
      EXPECT_EQ(argv,
                "query *.pdf --target quillora:home --library LIBRARY_ID "
                "--source index ");
      std::vector<std::string> options;
      for (const base::JsonValue& o : c.Find("options")->elements())
        options.push_back(At(o, {"name"}));
      // The first seven options are the command's own, and any after them are not compared. Taking
      // them requires that the row has at least seven.
      std::vector<std::string> own(options.begin(), options.begin() + 7);
      EXPECT_EQ(own,
                (std::vector<std::string>{"dir", "mode", "extension", "limit",
                                          "cursor", "all", "source"}));
      // Agrees with the refusal of "query --path" on an owner target in OwnerReadsAndGuards: an
      // option that would be refused is not advertised. The search covers all options, not just
      // the first seven.
      EXPECT_EQ(std::find(options.begin(), options.end(), "path"),
                options.end());
    } else if (name == "plan") {
      ASSERT_NE(ex, nullptr);
      // The number of examples is checked here, not their text.
      EXPECT_EQ(ex->elements().size(), 1u);
    } else {
      // No documented example survives; the framework's own help example
      // may stand in for none.
      ASSERT_NE(ex, nullptr);
      ASSERT_EQ(ex->elements().size(), 1u) << name;
      EXPECT_EQ(At(ex->elements()[0], {"description"}),
                "Inspect options before choosing parameters and targets");
    }
  }
  // A restarted instance gets no manifest.
  a.Restart("inst-x");
  // The configuration still names inst-a, so the changed id is refused with exit 6, as for a
  // query.
  o = Run({"agent", "manifest", "--json"});
  EXPECT_EQ(o.exit, 6) << o.out;
}

TEST_F(InstancesTest, WorkspaceRequests) {
  FakeInstance a(dir_ + "/a.sock", {.id = "inst-a"});
  Attach(a, "home");
  // The attached owner is the default target, so local has to be named here. The list still has to
  // include the owner's location.
  Outcome o = Run({"workspace", "locations", "--target", "local", "--json"});
  ASSERT_EQ(o.exit, 0) << o.out << o.err;
  base::JsonValue v = Json(o.out);
  EXPECT_EQ(At(v, {"result", "schemaVersion"}), "1");
  EXPECT_EQ(At(v, {"result", "capabilities", "schemaVersion"}), "1");
  // The owner may stand anywhere in the list, so the test looks for its target and assumes no
  // position.
  bool owner = false;
  for (const base::JsonValue& l :
       v.Find("result")->Find("locations")->elements())
    if (At(l, {"target"}) == "quillora:home") owner = true;
  EXPECT_TRUE(owner) << o.out;

  // All of these are usage errors with exit 2. The first also fixes the order of checks: the file
  // it names does not exist, yet the answer is about --library, so the flags are judged before the
  // file is opened. The last two show that an unknown member is refused and that a second JSON
  // value after the first is too.
  struct Case {
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {{"workspace", "query", "--library", "x", "--expected-root", "r",
        "--request", "@/nonexistent"},
       "workspace requests contain their guards; --library is not supported"},
      {{"workspace", "plan"}, "request JSON or @file is required"},
      {{"workspace", "plan", "--request", R"({"locationID":"x","bad":1})"},
       "invalid workspace JSON request"},
      {{"workspace", "plan", "--request", R"({"locationID":"x"} {})"},
       "one request JSON object required"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = c.args;
    args.push_back("--json");
    o = Run(args);
    EXPECT_EQ(o.exit, 2) << o.out;
    EXPECT_EQ(At(Json(o.out), {"error", "message"}), c.message) << o.out;
  }
  // A lone "@" counts as a file reference with an empty name, so it gives not_found and exit 4
  // instead of the "is required" message.
  o = Run({"workspace", "plan", "--request", "@", "--json"});
  EXPECT_EQ(o.exit, 4) << o.out;
  EXPECT_EQ(At(Json(o.out), {"error", "code"}), "not_found");
}

// The same bounded page as the web API, from a real index.
TEST_F(InstancesTest, WorkspaceQueryFromAnIndex) {
  // Two files, of which one matches the query "report", so that a single item proves the filter
  // worked.
  File("docs/report.pdf", 100);
  File("docs/notes.txt", 10);
  Outcome o = Run({"index", "build", "--path", tree_, "--quiet", "--json"});
  ASSERT_EQ(o.exit, 0) << o.out << o.err;
  // Kept because the answer's generations are keyed by library id.
  const std::string lib = At(Json(o.out), {"result", "build", "library", "id"});
  o = Run({"workspace", "locations", "--json"});
  ASSERT_EQ(o.exit, 0) << o.out << o.err;
  std::string id, scope;
  // The parsed value needs a name: the loop walks elements inside it, and a temporary could be
  // gone before the first step.
  const base::JsonValue listed = Json(o.out);
  for (const base::JsonValue& l :
       listed.Find("result")->Find("locations")->elements()) {
    // The root alone may not be enough to pick the location, so the id must also start with
    // "library:". rfind with position 0 tests just the prefix.
    if (At(l, {"root"}) == tree_ && At(l, {"id"}).rfind("library:", 0) == 0) {
      id = At(l, {"id"});
      scope = At(l, {"scope"});
    }
  }
  ASSERT_FALSE(id.empty()) << o.out;
  // The scope is sent back exactly as listed, which makes it a guard that matches. The last
  // request in this test sends "0" instead.
  const std::string request = R"({"locationID":")" + id +
                              R"(","expectedScope":")" + scope +
                              R"(","source":"index","query":"report"})";
  o = Run({"workspace", "plan", "--request", request, "--json"});
  ASSERT_EQ(o.exit, 0) << o.out << o.err;
  EXPECT_EQ(At(Json(o.out), {"result", "source"}), "index");
  // Blank lines after the object are accepted, unlike the second object refused in
  // WorkspaceRequests.
  Text(dir_ + "/req.json", request + "\n\n");
  o = Run(
      {"workspace", "query", "--request", "@" + dir_ + "/req.json", "--json"});
  ASSERT_EQ(o.exit, 0) << o.out << o.err;
  base::JsonValue v = Json(o.out);
  EXPECT_EQ(Count(v, {"result", "items"}), 1u);
  EXPECT_EQ(At(v, {"result", "items", "0", "name"}), "report.pdf");
  // The single match fits on one page, so there is no cursor to follow.
  EXPECT_EQ(At(v, {"result", "nextCursor"}), "");
  // The generation that answered is reported under the library's id. Its value is left open here.
  EXPECT_NE(At(v, {"result", "generations", lib}), "");
  // A stale scope guard is the workspace's own refusal.
  o = Run({"workspace", "query", "--request",
           R"({"locationID":")" + id + R"(","expectedScope":"0","query":"x"})",
           "--json"});
  EXPECT_NE(o.exit, 0) << o.out;
}

}  // namespace
