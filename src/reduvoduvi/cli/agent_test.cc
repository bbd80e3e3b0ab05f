/*
 * Tests the path of an agent request from raw JSON or shell words through normalisation to the
 * written response, and the manifest with its catalog form. Refusals are compared by exact message
 * and often by error class, so changing the wording breaks these tests. Some commands are answered
 * by handlers set with SetHandler, which the fixture resets after each test. The Agent helper
 * supplies the interaction that makes validation run a preflight.
 */
#include "reduvoduvi/cli/agent.h"

#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <sstream>

#include "base/files.h"
#include "internal/command/output.h"
#include "reduvoduvi/cli/catalog.h"
#include "reduvoduvi/cli/errors.h"
#include "reduvoduvi/cli/invocation.h"

namespace reduvoduvi::cli {
namespace {

namespace cmd = ::internal::command;
using Words = std::vector<std::string>;
using Options = std::map<std::string, base::JsonValue>;

base::JsonValue S(std::string s) { return base::JsonValue::String(s); }
base::JsonValue B(bool b) { return base::JsonValue::Bool(b); }

// Gives each test a temporary directory for request files. Handlers are set outside the fixture,
// so TearDown has to reset them or they could answer commands in a later test.
class AgentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto d = base::TempDir::Create();
    ASSERT_TRUE(d);
    dir_.emplace(std::move(*d));
  }
  void TearDown() override { ResetHandlers(); }
  // Returns the full path of the written file. WriteFile returns an error value, so EXPECT_FALSE
  // means that the write succeeded.
  std::string File(const std::string& name, const std::string& data) {
    std::string p = dir_->path() + "/" + name;
    EXPECT_FALSE(base::WriteFile(p, data));
    return p;
  }
  // Optional because the directory is created in SetUp, where a failure can be asserted.
  std::optional<base::TempDir> dir_;
};

std::string Message(const base::Error& e) { return e.Message(); }

TEST_F(AgentTest, ReadRequestRefusals) {
  // An empty stream for the standard input parameter; the file cases do not read it.
  std::istringstream none;
  struct Case {
    std::string data;
    std::string message;
  };
  // The first entry has no options member and still gets as far as the version check, so leaving
  // options out is not a decoding error. The last entry is one byte over the limit of 1048576, the
  // smallest size that must be refused.
  const std::vector<Case> cases = {
      {"{\"schemaVersion\":2,\"command\":\"reduvoduvi version\"}",
       "unsupported agent request schema version 2"},
      {"{\"schemaVersion\":1,\"command\":\"x\",\"argv\":[]}",
       "decode agent request: json: unknown field \"argv\""},
      {"{\"schemaVersion\":1,\"command\":\"x\"} {}",
       "decode agent request: request must contain exactly one JSON object"},
      {std::string(1048577, ' '),
       "decode agent request: request exceeds 1048576 bytes"},
  };
  for (const Case& c : cases) {
    auto r = ReadAgentRequest(File("r.json", c.data), none);
    ASSERT_FALSE(r);
    EXPECT_EQ(Message(r.error()), c.message);
    EXPECT_EQ(ClassifyError(r.error()).code, "usage");
  }
  // A file that cannot be opened is a configuration error, unlike the content errors above, and
  // the system's reason stays in the message.
  auto missing = ReadAgentRequest(dir_->path() + "/none.json", none);
  ASSERT_FALSE(missing);
  EXPECT_EQ(ClassifyError(missing.error()).code, "invalid_config");
  EXPECT_EQ(Message(missing.error()),
            "open agent request: open " + dir_->path() +
                "/none.json: no such file or directory");
  EXPECT_EQ(Message(ReadAgentRequest("", none).error()),
            "--request is required");
  // The path "-" selects the stream argument, so this request is read without a file.
  std::istringstream in(
      "{\"schemaVersion\":1,\"command\":\"reduvoduvi repo list\","
      "\"options\":{\"target\":\"/srv/b\"}}");
  auto ok = ReadAgentRequest("-", in);
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->command, "reduvoduvi repo list");
  EXPECT_EQ(ok->options.at("target").text(), "/srv/b");
}

TEST_F(AgentTest, Normalize) {
  // quiet is false and leaves no flag, while non-interactive and no-progress are added though the
  // request does not name them. target comes before json because the leaf's order is used and not
  // the map's.
  auto norm = NormalizeAgentRequest(
      1, "reduvoduvi repo list",
      {{"target", S("/srv/b")}, {"json", B(true)}, {"quiet", B(false)}});
  ASSERT_TRUE(norm);
  EXPECT_EQ(norm->argv, (Words{"repo", "list", "--target", "/srv/b", "--json",
                               "--non-interactive", "--no-progress"}));
  EXPECT_EQ(norm->safety, "read");
  // Asking for non-interactive explicitly must not put it in the argv twice.
  norm = NormalizeAgentRequest(1, "reduvoduvi repo list",
                               {{"non-interactive", B(true)}});
  EXPECT_EQ(norm->argv,
            (Words{"repo", "list", "--non-interactive", "--no-progress"}));
  struct Case {
    std::string command;
    Options options;
    std::string message;
  };
  // The entries follow the order of the checks: root word, leaf, recursion, declared options,
  // value type and value syntax. "reduvoduvi agent execute" is a real leaf, so it gets past the
  // lookup and meets the recursion refusal.
  const std::vector<Case> cases = {
      {"repo list",
       {},
       "agent command must be a documented reduvoduvi leaf command"},
      {"reduvoduvi",
       {},
       "agent command must be a documented reduvoduvi leaf command"},
      {"reduvoduvi repo",
       {},
       "agent command \"reduvoduvi repo\" is not a documented leaf command"},
      {"reduvoduvi agent execute",
       {},
       "agent requests cannot recursively invoke agent commands"},
      {"reduvoduvi repo list",
       {{"help", B(true)}},
       "option \"help\" is not declared for reduvoduvi repo list"},
      {"reduvoduvi repo list",
       {{"target", base::JsonValue::Number("5")}},
       "option \"target\" must be a string"},
      {"reduvoduvi repo list",
       {{"json", S("true")}},
       "option \"json\" must be boolean"},
      {"reduvoduvi repo list",
       {{"timeout", S("soon")}},
       "--timeout requires duration: time: invalid duration \"soon\""},
      {"reduvoduvi gc plan",
       {{"max-objects", S("0x10")}},
       "--max-objects requires integer: strconv.ParseInt: parsing \"0x10\": "
       "invalid syntax"},
  };
  for (const Case& c : cases) {
    auto r = NormalizeAgentRequest(1, c.command, c.options);
    ASSERT_FALSE(r) << c.command;
    EXPECT_EQ(Message(r.error()), c.message);
    EXPECT_EQ(ClassifyError(r.error()).code, "usage");
  }
}

TEST_F(AgentTest, RequestFromArgs) {
  // The words before the first flag become the command, with the root put in front.
  auto r = RequestFromArgs(Words{"repo", "list", "--target", "/srv/b"});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->command, "reduvoduvi repo list");
  ASSERT_EQ(r->options.size(), 1u);
  EXPECT_EQ(r->options.at("target"), S("/srv/b"));
  // Three ways to select no usable command: stopping at a group, choosing the agent tree and
  // giving no words.
  for (const Words& w :
       {Words{"repo", "--json"}, Words{"agent", "manifest"}, Words{}}) {
    auto bad = RequestFromArgs(w);
    ASSERT_FALSE(bad);
    EXPECT_EQ(Message(bad.error()),
              "agent request must select a documented non-agent backup "
              "command");
  }
  // list is a leaf, so the selection succeeds and x is refused later, as an argument left over by
  // the flag parser.
  EXPECT_EQ(Message(RequestFromArgs(Words{"repo", "list", "x"}).error()),
            "unexpected positional arguments");
  // An unknown flag keeps the flag parser's own wording, with a single dash.
  EXPECT_EQ(Message(RequestFromArgs(Words{"repo", "list", "--bogus"}).error()),
            "flag provided but not defined: -bogus");
}

// What one call leaves behind: the exit code and both streams as text.
struct Run_ {
  int exit;
  std::string out, err;
};

// Calls the shell entry with an interaction on the context. The interaction gets the whole line,
// such as agent validate backup repo list, while RunAgentArgs gets the words after backup.
Run_ Agent(const Words& argv, bool validate) {
  std::ostringstream out, err;
  Words full = {"agent", validate ? "validate" : "execute", "backup"};
  full.insert(full.end(), argv.begin(), argv.end());
  base::Context ctx = cmd::WithInteraction(base::Context(), full, {}, out, err);
  int code = RunAgentArgs(ctx, argv, validate, /*json=*/true, out, err,
                          "tessarine", "tessarine backup", "v0.2.0", "/x");
  return {code, out.str(), err.str()};
}

TEST_F(AgentTest, RunAgentArgs) {
  // Registered under the first command word, so it answers repo list. Its two results differ, so
  // the output shows which mode reached the handler.
  SetHandler("repo",
             [](const base::Context& ctx, std::span<const std::string>,
                std::ostream&) -> base::Result<CommandResult> {
               if (PreflightOnly(ctx))
                 return CommandResult::Object({{"prepared", "true"}});
               return CommandResult::Object({{"repositories", "[]"}});
             });
  // Execution is answered under the name of the real command, with the handler's ordinary result.
  Run_ r = Agent({"repo", "list", "--target", "/srv/b"}, /*validate=*/false);
  EXPECT_EQ(r.exit, 0);
  EXPECT_EQ(r.out,
            "{\"schemaVersion\":1,\"command\":\"tessarine backup repo list\","
            "\"status\":\"succeeded\",\"result\":{\"repositories\":[]}}\n");
  // Validation is answered as the agent command. The handler's prepared member does not appear,
  // because a preflight that succeeds just lets the validation answer through. The members of
  // result come out sorted by name, as they are kept in a std::map.
  r = Agent({"repo", "list", "--target", "/srv/b"}, /*validate=*/true);
  EXPECT_EQ(r.exit, 0);
  EXPECT_EQ(r.out,
            "{\"schemaVersion\":1,\"command\":\"tessarine agent validate\","
            "\"status\":\"succeeded\",\"result\":{\"effects\":{"
            "\"writesConfig\":false,\"writesIndex\":false,"
            "\"writesRepository\":false,\"writesSnapshot\":false,"
            "\"writesSourceFiles\":false,\"writesState\":false},"
            "\"normalizedArgs\":[\"tessarine\",\"backup\",\"repo\",\"list\","
            "\"--target\",\"/srv/b\",\"--non-interactive\",\"--no-progress\"],"
            "\"preflightEffects\":{\"writesConfig\":false,"
            "\"writesRepository\":false,\"writesSourceFiles\":false,"
            "\"writesState\":false},\"revalidatedOnExecute\":true,\"safety\":"
            "\"read\",\"valid\":true,\"validation\":{\"level\":"
            "\"configuration-preflight\",\"checks\":[\"syntax and declared "
            "option types\",\"required and conflicting arguments\","
            "\"configuration and named profiles\"],\"executionRechecks\":true,"
            "\"guaranteesExecution\":false}}}\n");
  // The walk stops at the repo group, so there is no normalised argv and the response falls back
  // to the agent name, with exit code 2 for the usage error.
  r = Agent({"repo", "--json"}, /*validate=*/false);
  EXPECT_EQ(r.exit, 2);
  EXPECT_NE(r.out.find("\"command\":\"tessarine agent execute\""),
            std::string::npos);

  // A failed doctor readiness check refuses validation with its details.
  SetHandler(
      "doctor",
      [](const base::Context&, std::span<const std::string>,
         std::ostream&) -> base::Result<CommandResult> {
        // The call itself succeeds; the failure sits in ok and checks, where ProcessAgentRequest
        // has to look for it.
        return CommandResult::Json(
            "{\"ok\":false,\"checks\":[{\"id\":\"config\",\"status\":"
            "\"passed\","
            "\"message\":\"ok\"},{\"id\":\"repository\",\"status\":\"failed\","
            "\"message\":\"unreachable\"}]}");
      });
  // invalid_config exits with 3, where the usage error above gave 2.
  r = Agent({"doctor"}, /*validate=*/true);
  EXPECT_EQ(r.exit, 3);
  EXPECT_NE(r.out.find("\"code\":\"invalid_config\",\"message\":\"doctor "
                       "preflight reported failed readiness checks; inspect "
                       "error.details\""),
            std::string::npos)
      << r.out;
  // The passed config check is left out, and the failed one is keyed by its id.
  EXPECT_NE(r.out.find("\"details\":{\"repository\":\"unreachable\"}"),
            std::string::npos)
      << r.out;
}

TEST_F(AgentTest, ManifestAndCatalog) {
  CommandResult m = Manifest("tessarine", "tessarine backup", "v", "x");
  auto v = base::ParseJson(m.json);
  ASSERT_TRUE(v);
  // Nine members here and eight in the catalog's metadata below, which carries commands
  // separately. A new manifest member changes both numbers.
  EXPECT_EQ(v->members().size(), 9u);
  EXPECT_EQ(v->Find("commands")->elements().size(), 49u);
  EXPECT_EQ(v->Find("repositoryBrowser")->Find("sourceQuery")->text(),
            "tessarine backup repo sources");
  // text() also gives the digits of a JSON number, so the bare 50 is compared as a string.
  EXPECT_EQ(v->Find("repositoryBrowser")->Find("pageSize")->text(), "50");
  EXPECT_EQ(v->Find("errorCodes")->elements().front().text(), "authentication");
  EXPECT_EQ(v->Find("validation")->Find("level")->text(), "structure");
  cmd::Catalog c = Catalog("tessarine", "tessarine backup", "v", "x");
  EXPECT_EQ(c.commands->size(), 49u);
  EXPECT_FALSE(c.unified);
  EXPECT_EQ(c.metadata.size(), 8u);
  EXPECT_FALSE(c.metadata.contains("commands"));

  // Under the shell the manifest lists unified descriptors.
  std::ostringstream out, err;
  // The interaction switches the form, not the names: Manifest above had the same two command
  // names and reported the structure level.
  base::Context ctx = cmd::WithInteraction(
      WithInvocation(base::Context(),
                     {"tessarine", "tessarine backup", "", ""}),
      Words{"backup", "agent", "manifest"}, {}, out, err);
  auto shell = base::ParseJson(AgentManifest(ctx).json);
  ASSERT_TRUE(shell);
  EXPECT_EQ(shell->Find("validation")->Find("level")->text(), "per-command");
  const base::JsonValue& first = shell->Find("commands")->elements()[0];
  EXPECT_NE(first.Find("positional"), nullptr);  // the unified form
}

TEST_F(AgentTest, AgentGroupThroughRun) {
  // Written as the user types it under the shell. It runs because ExecuteAgent first rewrites the
  // command to "reduvoduvi version".
  std::string req =
      File("r.json",
           "{\"schemaVersion\":1,\"command\":\"tessarine backup version\"}");
  std::ostringstream out, err;
  // The response is named after the agent command and holds the version result, whereas
  // RunAgentArgs names the command it executed.
  int code = cli::Run({}, Words{"agent", "execute", "--request", req, "--json"},
                      out, err, "tessarine", "tessarine backup", "v1", "x");
  EXPECT_EQ(code, 0);
  EXPECT_EQ(out.str(),
            "{\"schemaVersion\":1,\"command\":\"tessarine backup agent "
            "execute\",\"status\":\"succeeded\",\"result\":{\"schemaVersion\":"
            "1,\"version\":\"v1\"}}\n");
  std::ostringstream o2, e2;
  // --request is missing as well, but the stray word is reported first, because arguments are
  // checked before the request is read.
  code = cli::Run({}, Words{"agent", "execute", "x"}, o2, e2, "", "", "", "");
  EXPECT_EQ(code, 2);
  EXPECT_TRUE(e2.str().starts_with("unexpected arguments: [x]\n"));
}

}  // namespace
}  // namespace reduvoduvi::cli
