/*
 * Checks the serve command from its words to its prepared inputs, without ever opening a listener.
 * Parsing, help and entry URL tests call their functions directly and compare exact texts, so
 * rewording a message or a default means changing the tables here. The preparation tests run
 * ParseServe and then PrepareServe with the default web session preparation, against a
 * configuration path in a temporary directory. They pin down the error code, message and exit code
 * of each refusal, as well as the token state that a successful preparation leaves.
 */
#include "tessarine/cli/serve.h"

#include <sys/stat.h>

#include <sstream>

#include "base/files.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace tessarine::cli {
namespace {

using ::testing::HasSubstr;

// Each case is parsed into a new request, so no value leaks from one to the next. The pairs
// matter: an empty --backup-source-id is accepted where an empty --path is not, and
// --rotate-web-token=false doesn't conflict with a token file.
TEST(ParseServe, Errors) {
  struct Case {
    std::vector<std::string> args;
    std::string message;  // "" = accepted
  } cases[] = {
      {{"--json=yes"},
       "invalid boolean value \"yes\" for -json: boolean must be true or "
       "false"},
      {{"--backup-source-id="}, ""},
      {{"--path="}, "--path cannot be empty"},
      {{"--page", "Space"}, "--page must be backup|search|space|docker-space"},
      {{"--storage-mode", "cache"},
       "--storage-mode must be persistent|temporary"},
      {{"--timeout", "0s"}, "--timeout requires a positive duration"},
      {{"--timeout", "-1m"}, "--timeout requires a positive duration"},
      {{"--timeout", "soon"}, "--timeout requires a positive duration"},
      {{"--timeout", "90s"}, ""},
      {{"--rotate-web-token", "--token-file", "/t"},
       "--rotate-web-token conflicts with --token-file"},
      {{"--rotate-web-token=false", "--token-file", "/t"}, ""},
      {{"positional"},
       "serve accepts flags only; select backup with --backup-target or "
       "--backup-repository"},
      {{"--nope"}, "flag provided but not defined: -nope"},
      {{"--listen"}, "flag needs an argument: -listen"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.args[0]);
    ServeRequest r;
    base::Error err = ParseServe(tc.args, &r);
    // An Error is true when it holds a failure, so an accepted case yields the empty string that
    // the table uses for success.
    EXPECT_EQ(err ? err.Message() : "", tc.message);
  }
  // The memory budget's lower bound is inclusive: 15MiB is refused and 16MiB passes. Here just the
  // outcome is checked, not the wording.
  ServeRequest r;
  ASSERT_TRUE(ParseServe({{"--scan-memory", "15MiB"}}, &r));
  EXPECT_TRUE(ParseServe({{"--scan-memory", "16MiB"}}, &r).ok());
  EXPECT_TRUE(ParseServe({{"--min-free-space", "nope"}}, &r));
}

TEST(ParseServe, ValuesDefaultsAndModes) {
  for (const char* j : {"--json", "--json=true", "-json"}) {
    ServeRequest r;
    ASSERT_TRUE(ParseServe({{j}}, &r).ok());
    EXPECT_TRUE(r.json) << j;
  }
  ServeRequest r;
  // Mixes a value given as a separate word with the short, single-dash form of help.
  ASSERT_TRUE(ParseServe({{"--page", "search", "-h"}}, &r).ok());
  EXPECT_TRUE(r.flag("help"));
  EXPECT_EQ(r.values["listen"], "127.0.0.1:0");
  EXPECT_EQ(r.values["scan-memory"], "128MiB");
  EXPECT_EQ(r.values["page"], "search");
  EXPECT_TRUE(r.present["page"]);
  // An option left at its default has a value but no entry in `present`, which is how a default is
  // told from the same value given explicitly.
  EXPECT_FALSE(r.present.count("listen"));
}

TEST(ServeHelp, ListsEveryOptionWithDefaults) {
  ServeRequest r;
  std::ostringstream out;
  EXPECT_EQ(ServeHelp(out, r), 0);
  std::string text = out.str();
  EXPECT_EQ(text.substr(0, text.find('\n')),
            "Usage: tessarine serve [OPTIONS]");
  EXPECT_THAT(text,
              HasSubstr("\n  --scan-memory            Process-wide capacity "
                        "buffer budget; at least 16MiB. Shared across jobs, "
                        "with bounded spill/queues; not an RSS hard limit. "
                        "(default 128MiB)\n"));
  // Adding or removing an option changes this count.
  EXPECT_EQ(ServeDescriptor().options->size(), 30u);
  r.json = true;
  std::ostringstream js;
  EXPECT_EQ(ServeHelp(js, r), 0);
  EXPECT_THAT(js.str(), HasSubstr("\"command\":\"tessarine help\""));
  EXPECT_THAT(js.str(), HasSubstr("\"level\":\"target-preflight\""));
}

TEST(EntryURLs, ForListenerForms) {
  // The token contains +, / and =, which must reach the query as %2B, %2F and %3D; a bare + would
  // be read back as a space.
  const std::string tok = "a+b/c=d-0123456789012345678";
  const std::string q = "?token=a%2Bb%2Fc%3Dd-0123456789012345678";
  // Ten candidates in no useful order: private, public, link-local and loopback addresses, one
  // duplicate, and an IPv4 address in IPv6-mapped form.
  std::vector<std::string> cands = {
      "203.0.113.9", "192.168.1.5", "fe80::1",     "10.0.0.2",
      "2001:db8::5", "fd00::1",     "192.168.1.5", "::ffff:10.0.0.3",
      "127.0.0.1",   "169.254.1.1"};
  // A loopback listener can't be reached from the LAN, so the candidates are ignored.
  EntryURLs lo = EntryURLsForIPs("127.0.0.1:8080", cands, "space", tok);
  EXPECT_EQ(lo.url, "http://127.0.0.1:8080/space.html" + q);
  EXPECT_TRUE(lo.lan.empty());

  // A listener on one specific address needs no candidates: its own URL is the single LAN URL.
  EntryURLs one = EntryURLsForIPs("192.168.1.5:80", {}, "search", tok);
  EXPECT_EQ(one.url, "http://192.168.1.5:80/search.html" + q);
  EXPECT_EQ(one.lan, std::vector<std::string>{one.url});

  EntryURLs v4 = EntryURLsForIPs("0.0.0.0:8080", cands, "space", tok);
  EXPECT_EQ(v4.url, "http://localhost:8080/space.html" + q);
  EXPECT_EQ(v4.lan, (std::vector<std::string>{
                        "http://10.0.0.2:8080/space.html" + q,
                        "http://10.0.0.3:8080/space.html" + q,
                        "http://192.168.1.5:8080/space.html" + q,
                        "http://203.0.113.9:8080/space.html" + q}));

  // The IPv6 wildcard gives six LAN URLs, with the two IPv6 ones last. The unique local fd00::1
  // precedes the global address, each in the brackets a URL requires, and fe80::1 is left out.
  EntryURLs both = EntryURLsForIPs("[::]:8080", cands, "space", tok);
  ASSERT_EQ(both.lan.size(), 6u);
  EXPECT_EQ(both.lan[4], "http://[fd00::1]:8080/space.html" + q);
  EXPECT_EQ(both.lan[5], "http://[2001:db8::5]:8080/space.html" + q);
}

class PrepareTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto d = base::TempDir::Create();
    ASSERT_TRUE(d.has_value());
    dir_ = std::make_unique<base::TempDir>(std::move(*d));
  }
  // Prepares with `args`; the failure when it fails.
  ServeFailure Prepare(std::vector<std::string> args,
                       PreparedServe* out = nullptr) {
    // Keeps the tests off the user's own configuration. It is appended last, so callers pass just
    // the options under test.
    args.push_back("--config");
    args.push_back(dir_->path() + "/conf/config.json");
    ServeRequest r;
    EXPECT_TRUE(ParseServe(args, &r).ok());
    ServeFailure f;
    auto p = PrepareServe(base::Context(), r, PrepareWebSessionDefault, &f);
    // On failure `out` stays untouched and the returned ServeFailure is filled in; on success that
    // failure keeps its empty code and zero exit code.
    if (p && out != nullptr) *out = std::move(*p);
    return f;
  }
  std::string TokenFile(std::string_view content, mode_t mode = 0600) {
    std::string p = dir_->path() + "/token";
    EXPECT_TRUE(base::WriteFile(p, content, 0600).ok());
    // The mode given at creation is subject to the umask, so chmod sets the exact bits the
    // permission check will see.
    EXPECT_EQ(::chmod(p.c_str(), mode), 0);
    return p;
  }
  std::unique_ptr<base::TempDir> dir_;
};

// The size limit applies to the raw file: 4096 characters plus one newline, 4097 bytes, pass,
// while a second newline makes 4098 and fails even though it is only whitespace. Bad content is a
// usage error with exit code 2; bad permissions are a configuration error with exit code 3.
TEST_F(PrepareTest, TokenFileRules) {
  const std::string full(4096, 't');
  struct Case {
    const char* name;
    std::string content;
    mode_t mode;
    std::string code, message;
    int exit;
  } cases[] = {
      {"4096 characters and a newline", full + "\n", 0600, "", "", 0},
      {"4098 bytes", full + "\n\n", 0600, "usage",
       "web token file exceeds its limit", 2},
      {"too short", "short\n", 0600, "usage",
       "web token file must contain 24..4096 non-whitespace characters", 2},
      {"inner blank", std::string(20, 'a') + " " + std::string(20, 'a'), 0600,
       "usage",
       "web token file must contain 24..4096 non-whitespace characters", 2},
      {"readable by others", std::string(30, 'a'), 0644, "invalid_config",
       "web token file permissions must not allow group or others, got 0644",
       3},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    PreparedServe p;
    ServeFailure f =
        Prepare({"--token-file", TokenFile(tc.content, tc.mode)}, &p);
    EXPECT_EQ(f.code, tc.code);
    EXPECT_EQ(f.message, tc.message);
    EXPECT_EQ(f.exit_code, tc.exit);
    if (tc.code.empty()) {
      // Only the first case succeeds, so the expected token is always `full`, without the file's
      // trailing newline.
      EXPECT_EQ(p.file_token, full);
      EXPECT_TRUE(p.auth->explicit_mode());
    }
  }
  ServeFailure missing = Prepare({"--token-file", dir_->path() + "/none"});
  EXPECT_EQ(missing.code, "invalid_config");
  EXPECT_EQ(missing.message, "read web token file: open " + dir_->path() +
                                 "/none: no such file or directory");
  EXPECT_EQ(missing.exit_code, 3);
}

// A listen address needs its colon, but the host may be empty: ":8080" passes and "8080" doesn't.
// Without a token file the token is automatic, and its state file sits beside the configuration
// file.
TEST_F(PrepareTest, ListenAndAutomaticTokenState) {
  EXPECT_EQ(Prepare({"--listen", "8080"}).message,
            "--listen requires HOST:PORT");
  EXPECT_EQ(Prepare({"--listen", "8080"}).exit_code, 2);
  PreparedServe p;
  EXPECT_EQ(Prepare({"--listen", ":8080"}, &p).code, "");
  EXPECT_FALSE(p.auth->explicit_mode());
  EXPECT_EQ(p.auth->state_path(),
            dir_->path() + "/conf/tessarine-web-auth.json");
  EXPECT_FALSE(p.session.read_only);
  // An owner target is probed before anything listens: one that is not
  // attached is refused with the search tree's answer.
  ServeFailure owner = Prepare({"--target", "quillora:home"});
  EXPECT_EQ(owner.code, "not_found");
  EXPECT_EQ(owner.message, "instance not attached; use instance attach");
  EXPECT_EQ(owner.exit_code, 4);
}

}  // namespace
}  // namespace tessarine::cli
