// Targets, credentials and layout safety on real directories.
#include "reduvoduvi/cli/targets.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <optional>

#include "base/files.h"
#include "base/paths.h"
#include "reduvoduvi/cli/credentials.h"
#include "reduvoduvi/cli/errors.h"
#include "reduvoduvi/cli/internal/userconfig/userconfig.h"
#include "reduvoduvi/cli/layout.h"
#include "reduvoduvi/repositorymarker/marker.h"

namespace reduvoduvi::cli {
namespace {

namespace uc = internal::userconfig;

// Sets variables for one test and restores them afterwards.
class Env {
 public:
  ~Env() {
    for (const auto& [k, v] : saved_) {
      // An empty optional means the variable did not exist before the test, so it is removed.
      // Setting it to an empty string instead would leave a variable that was never there.
      if (v) {
        ::setenv(k.c_str(), v->c_str(), 1);
      } else {
        ::unsetenv(k.c_str());
      }
    }
  }
  void Set(const std::string& k, const std::string& v) {
    Save(k);
    ::setenv(k.c_str(), v.c_str(), 1);
  }
  void Unset(const std::string& k) {
    Save(k);
    ::unsetenv(k.c_str());
  }

 private:
  void Save(const std::string& k) {
    // Only the value seen first is kept. If a variable was "0" and the test sets "1" and then "2",
    // saving again on the second call would record "1" and restore the wrong value.
    if (saved_.contains(k)) return;
    const char* v = ::getenv(k.c_str());
    // getenv returns null for a missing variable and an empty string for an empty one; the
    // optional keeps the two apart for the destructor.
    saved_[k] = v ? std::optional<std::string>(v) : std::nullopt;
  }
  std::map<std::string, std::optional<std::string>> saved_;
};

// Gives each test a fresh directory and an environment with no credentials in it, so settings in
// the shell that runs the tests cannot change a result.
class TargetsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto d = base::TempDir::Create();
    ASSERT_TRUE(d);
    dir_.emplace(std::move(*d));
    for (const char* n :
         {"REDUVODUVI_REPOSITORY_PASSWORD", "REDUVODUVI_WEBDAV_PASSWORD",
          "REDUVODUVI_WEBDAV_USERNAME", "REDUVODUVI_SFTP_PASSWORD",
          "REDUVODUVI_WEBDAV_INSECURE", "REDUVODUVI_SFTP_KNOWN_HOSTS",
          "REDUVODUVI_SFTP_KEY_FILE"}) {
      // A credential can come from the plain variable, from _FILE or from _FD, and two at once are
      // an error, so the three forms are cleared together. Unset also saves the old value for
      // restoring.
      env_.Unset(n);
      env_.Unset(std::string(n) + "_FILE");
      env_.Unset(std::string(n) + "_FD");
    }
  }
  std::string File(const std::string& name, const std::string& data,
                   mode_t mode = 0600) {
    std::string p = dir_->path() + "/" + name;
    EXPECT_FALSE(base::WriteFile(p, data));
    // The mode is set after writing for two reasons: the umask cannot alter it, and a read-only
    // mode such as 0400 does not get in the way of the write.
    EXPECT_EQ(::chmod(p.c_str(), mode), 0);
    return p;
  }
  // Optional because the directory is created in SetUp, where a failure can be reported, and not
  // in the constructor.
  std::optional<base::TempDir> dir_;
  Env env_;
};

std::string Code(const base::Error& e) { return ClassifyError(e).code; }

TEST_F(TargetsTest, Grammar) {
  struct Case {
    std::string text;
    std::string kind, display, detail;  // detail: path, url or address
  };
  char cwd[4096];
  ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
  // The working directory is pasted unescaped into the expected displays, so the local cases hold
  // for a directory whose name needs no percent-encoding.
  const std::string w = cwd;
  const std::vector<Case> ok = {
      {"repo", "local", "local://" + w + "/repo", w + "/repo"},
      {"./repo/../repo/", "local", "local://" + w + "/repo", w + "/repo"},
      {"/srv/a b", "local", "local:///srv/a%20b", "/srv/a b"},
      {"local:///srv/repo", "local", "local:///srv/repo", "/srv/repo"},
      {"local:/srv/repo", "local", "local:///srv/repo", "/srv/repo"},
      {"my repo:1", "local", "local://" + w + "/my%20repo:1", ""},
      {" sftp://x@h/p", "local", "", ""},
      {"sftp://backup@NAS/srv/repo", "sftp", "sftp://backup@NAS:22/srv/repo",
       "NAS:22"},
      {"SFTP://backup@[fd00::1]:2222/srv/repo", "sftp",
       "sftp://backup@[fd00::1]:2222/srv/repo", "[fd00::1]:2222"},
      {"webdav+https://nas/dav/", "webdav", "webdav+https://nas/dav/",
       "https://nas/dav/"},
      {"webdav+https://nas/", "webdav", "webdav+https://nas/", "https://nas/"},
  };
  for (const Case& c : ok) {
    auto t = ParseRepositoryTarget(c.text);
    ASSERT_TRUE(t) << c.text << ": " << t.error().Message();
    EXPECT_EQ(t->kind, c.kind) << c.text;
    // An empty display or detail in the table means that the case does not check that field.
    if (!c.display.empty()) {
      EXPECT_EQ(t->display, c.display) << c.text;
    }
    if (c.kind == "local" && !c.detail.empty()) {
      EXPECT_EQ(t->path, c.detail);
    }
    if (c.kind == "webdav") {
      EXPECT_EQ(t->url, c.detail);
    }
    // The SFTP cases all use the same user and directory, so these two are compared with fixed
    // values and the table carries only the address.
    if (c.kind == "sftp") {
      EXPECT_EQ(t->address, c.detail);
      EXPECT_EQ(t->root, "/srv/repo");
      EXPECT_EQ(t->user, "backup");
    }
  }
  struct Bad {
    std::string text, code, message;
  };
  const std::vector<Bad> bad = {
      {"  ", "usage",
       "repository target is required; use --target ./A-repository or "
       "--repository NAME"},
      {"local://srv/repo", "invalid_config",
       "local target must use local:///absolute/path; for a relative "
       "directory use ./A-repository"},
      {"local:repo", "invalid_config",
       "local target must use local:///absolute/path; for a relative "
       "directory use ./A-repository"},
      {"sftp://h/srv", "invalid_config", "SFTP target requires a user"},
      {"sftp://u:pw@h/srv", "invalid_config",
       "SFTP password is forbidden in the target URI"},
      {"sftp://u@h", "invalid_config",
       "SFTP target requires host and absolute path"},
      {"webdav+https://h/p?x=1", "invalid_config",
       "repository target query and fragment are forbidden"},
      {"webdav+https://@h/p", "invalid_config",
       "WebDAV credentials are forbidden in the target URI"},
      {"webdav+https://h", "invalid_config",
       "WebDAV target requires host and path"},
      {"webdav+http://h/p", "invalid_config",
       "webdav+http requires REDUVODUVI_WEBDAV_INSECURE=1"},
      {"ftp://h/p", "invalid_config",
       "unsupported repository target scheme \"ftp\""},
      {std::string("/a\0b", 4), "invalid_config",
       "local target contains a NUL character"},
  };
  for (const Bad& b : bad) {
    auto t = ParseRepositoryTarget(b.text);
    ASSERT_FALSE(t) << b.text;
    EXPECT_EQ(t.error().Message(), b.message) << b.text;
    EXPECT_EQ(Code(t.error()), b.code) << b.text;
  }
  // Only the exact value 1 allows plain HTTP; "true" is refused like an unset variable.
  env_.Set("REDUVODUVI_WEBDAV_INSECURE", "true");
  EXPECT_FALSE(ParseRepositoryTarget("webdav+http://h/p"));
  env_.Set("REDUVODUVI_WEBDAV_INSECURE", "1");
  EXPECT_EQ(ParseRepositoryTarget("webdav+http://h/p")->url, "http://h/p");
}

// No message ever carries a password typed into a target.
TEST_F(TargetsTest, PasswordsNeverShown) {
  // Bad ports and a bad percent escape stop the parse early, where an error could easily quote the
  // whole text. The last two are well-formed and reach the rule that forbids passwords.
  for (std::string text :
       {"sftp://u:hunter2@h:bad/p", "webdav+https://u:hunter2@h:x/p",
        "webdav+https://u:hunter2@h/p%zz", "sftp://u:hunter2@h/p",
        "webdav+https://u:hunter2@h/p"}) {
    auto t = ParseRepositoryTarget(text);
    ASSERT_FALSE(t) << text;
    EXPECT_EQ(t.error().Message().find("hunter2"), std::string::npos)
        << t.error().Message();
  }
}

TEST_F(TargetsTest, CredentialProviders) {
  const std::string name = "REDUVODUVI_REPOSITORY_PASSWORD";
  // With no provider set the result is an empty value and not an error, so callers must treat
  // empty as "not given".
  EXPECT_EQ(*CredentialValue(name), "");
  env_.Set(name, "  direct  ");
  // A direct value is returned exactly as set, blanks included, since they may belong to the
  // password.
  EXPECT_EQ(*CredentialValue(name), "  direct  ");
  // A _FILE value of blanks alone counts as unset, so it does not clash with the direct value.
  env_.Set(name + "_FILE", "   ");
  EXPECT_EQ(*CredentialValue(name), "  direct  ");
  env_.Set(name + "_FILE", File("p", "x"));
  // With a real path in _FILE two providers are present, and the call refuses to pick one.
  auto both = CredentialValue(name);
  EXPECT_EQ(both.error().Message(),
            name + " must use exactly one of direct, _FILE, or _FD providers");
  env_.Unset(name);
  struct FileCase {
    std::string data;
    mode_t mode;
    std::string want;  // value, or "!" + message
  };
  // One line ending is removed and no more: "pw\r\n" gives "pw", but "pw\n\n" keeps one newline
  // and "pw \n" keeps its blank. One permission bit for group (0640) or others (0604) is enough to
  // refuse the file. The size limit is inclusive: 65536 bytes pass and 65537 fail.
  const std::vector<FileCase> cases = {
      {"pw\r\n", 0600, "pw"},
      {"pw\n\n", 0400, "pw\n"},
      {"pw \n", 0600, "pw "},
      {" a\nb", 0600, " a\nb"},
      {"x", 0640,
       "!" + name +
           " credential file must be regular with no group or "
           "other permissions"},
      {"x", 0604,
       "!" + name +
           " credential file must be regular with no group or "
           "other permissions"},
      {std::string(65536, 'a'), 0600, std::string(65536, 'a')},
      {std::string(65537, 'a'), 0600,
       "!" + name + " provider exceeds 65536 bytes"},
  };
  for (const FileCase& c : cases) {
    // The file is unlinked at the end of each pass. Otherwise the 0400 file of the second case
    // would block the next write when the test does not run as root.
    std::string p = File("cred", c.data, c.mode);
    // Unlike a direct value, the path is trimmed, so the blanks must not matter.
    env_.Set(name + "_FILE", " " + p + " ");
    auto v = CredentialValue(name);
    // A leading "!" marks an expected error message, which is compared without that character.
    if (c.want.starts_with("!")) {
      ASSERT_FALSE(v);
      EXPECT_EQ(v.error().Message(), c.want.substr(1));
      EXPECT_EQ(Code(v.error()), "invalid_config");
    } else {
      ASSERT_TRUE(v) << v.error().Message();
      EXPECT_EQ(*v, c.want);
    }
    ::unlink(p.c_str());
  }
  // A link to a private file passes; a directory and a pipe do not.
  std::string real = File("real", "v");
  std::string link = dir_->path() + "/link";
  ASSERT_EQ(::symlink(real.c_str(), link.c_str()), 0);
  // The permission check looks at the file behind the link, which is 0600, and not at the link
  // itself.
  EXPECT_EQ(*CredentialFileValue(name, link), "v");
  ASSERT_EQ(::mkdir((dir_->path() + "/d").c_str(), 0700), 0);
  EXPECT_FALSE(CredentialFileValue(name, dir_->path() + "/d"));
  // Nothing opens this pipe for writing, so an ordinary blocking open for reading would hang the
  // test; it has to be refused without waiting.
  ASSERT_EQ(::mkfifo((dir_->path() + "/fifo").c_str(), 0600), 0);
  EXPECT_FALSE(CredentialFileValue(name, dir_->path() + "/fifo"));
  EXPECT_EQ(CredentialFileValue(name, dir_->path() + "/none").error().Message(),
            "read " + name + " credential file: stat " + dir_->path() +
                "/none: no such file or directory");
  // _FILE must go first, or the cases below would fail for having two providers instead of for
  // their descriptor.
  env_.Unset(name + "_FILE");
  // 0, 1 and 2 are the standard streams and are refused even though they are normally open; a
  // negative number and a word are refused with the same message.
  for (std::string fd : {"0", "1", "2", "-4", "three"}) {
    env_.Set(name + "_FD", fd);
    EXPECT_EQ(CredentialValue(name).error().Message(),
              name + "_FD must name an open file descriptor >= 3")
        << fd;
  }
  // 987 passes the range check but is expected not to be open, so the error comes from the read
  // and has a different text.
  env_.Set(name + "_FD", "987");
  EXPECT_EQ(
      CredentialValue(name).error().Message(),
      "read " + name + " provider: read " + name + "_FD: bad file descriptor");
}

// A child started with the secret on descriptor 3 reads it once.
TEST_F(TargetsTest, DescriptorProvider) {
  // The first pipe carries the secret to the child, the second carries back what the child read. A
  // separate process lets descriptor 3 be replaced without disturbing the test runner.
  int secret[2], result[2];
  ASSERT_EQ(::pipe(secret), 0);
  ASSERT_EQ(::pipe(result), 0);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  // The child closes its copy of the write end, or it would wait for an end of input that never
  // comes. It leaves through _exit so that the fixture's destructors, which belong to the parent,
  // do not run twice.
  if (pid == 0) {
    ::dup2(secret[0], 3);
    ::close(secret[1]);
    ::setenv("REDUVODUVI_SFTP_PASSWORD_FD", " 3 ", 1);
    // The variable holds " 3 ", so the descriptor number is trimmed too.
    auto v = CredentialValue("REDUVODUVI_SFTP_PASSWORD");
    // A failure is sent back with "!" in front, so a failed test shows the child's message in the
    // comparison.
    std::string out = v ? *v : "!" + v.error().Message();
    (void)!::write(result[1], out.data(), out.size());
    ::_exit(0);
  }
  ::close(secret[0]);
  ::close(result[1]);
  // Nine characters and a newline; the child is expected to return the nine. Closing the write end
  // afterwards gives it the end of input.
  ASSERT_EQ(::write(secret[1], "fd-secret\n", 10), 10);
  ::close(secret[1]);
  std::string got;
  char buf[256];
  // Ends when the child has exited, because the parent has already closed its own copy of the
  // write end. Waiting for the child comes after this loop, once its output is drained.
  for (ssize_t n; (n = ::read(result[0], buf, sizeof buf)) > 0;) {
    got.append(buf, static_cast<size_t>(n));
  }
  ::close(result[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_EQ(got, "fd-secret");
}

TEST_F(TargetsTest, NamedRepositories) {
  const std::string conf = dir_->path() + "/conf";
  const std::string pw = File("pw", "stored");
  // "odd" carries a credential name that is not supported. Saving it is allowed; the refusal comes
  // later, when a target is built.
  ASSERT_FALSE(uc::Update(conf, true, [&](uc::Config& c) -> base::Error {
    (*c.repositories)["nas"] = {
        "webdav+https://nas/dav", "r1", {{"REDUVODUVI_WEBDAV_PASSWORD", pw}}};
    (*c.repositories)["odd"] = {"/srv/odd", "", {{"SOMETHING", pw}}};
    return {};
  }));
  CommonFlags common;
  common.config_dir = conf;
  common.repository_supplied = true;
  common.repository_name = "nas";
  ASSERT_FALSE(ResolveCommonRepository(common));
  // The repository id stored in the profile becomes the identity expected later.
  EXPECT_EQ(common.expected_repo_id, "r1");
  env_.Set("REDUVODUVI_WEBDAV_PASSWORD", "from-env");
  env_.Set("REDUVODUVI_WEBDAV_USERNAME", "me");
  auto t = TargetFromCommon(common);
  ASSERT_TRUE(t);
  // Stored credentials are chosen name by name. The password has a stored file, which beats the
  // environment; the username has none, so the environment supplies it.
  EXPECT_EQ(*TargetCredential("REDUVODUVI_WEBDAV_PASSWORD", *t), "stored");
  EXPECT_EQ(*TargetCredential("REDUVODUVI_WEBDAV_USERNAME", *t), "me");

  common.repository_name = "odd";
  // Resolving does not look at credential names, so this step passes and the next one reports the
  // unsupported name.
  ASSERT_FALSE(ResolveCommonRepository(common));
  EXPECT_EQ(TargetFromCommon(common).error().Message(),
            "repository profile contains unsupported credential \"SOMETHING\"");
  common.repository_name = "none";
  base::Error err = ResolveCommonRepository(common);
  EXPECT_EQ(err.Message(), "repository profile \"none\" not found");
  EXPECT_EQ(Code(err), "not_found");
  // The name is still "none", yet the error is about the two flags: the conflict is found before
  // the profile is looked up.
  common.target_supplied = true;
  err = ResolveCommonRepository(common);
  EXPECT_EQ(err.Message(), "--repository cannot be combined with --target");
  EXPECT_EQ(Code(err), "usage");
}

// Goes through the SFTP checks in the order they run, known hosts, then the presence of a login,
// then the key itself, mending one problem at a time so that the next one shows.
TEST_F(TargetsTest, OpeningStores) {
  auto sftp = *ParseRepositoryTarget("sftp://u@127.0.0.1:1/srv");
  EXPECT_EQ(OpenRepositoryStore({}, sftp).error().Message(),
            "REDUVODUVI_SFTP_KNOWN_HOSTS is required");
  env_.Set("REDUVODUVI_SFTP_KNOWN_HOSTS", dir_->path() + "/none");
  EXPECT_TRUE(OpenRepositoryStore({}, sftp).error().Message().starts_with(
      "load SFTP known hosts: "));
  // An empty known-hosts file loads without error; it only means that no host is known.
  env_.Set("REDUVODUVI_SFTP_KNOWN_HOSTS", File("known", ""));
  EXPECT_EQ(OpenRepositoryStore({}, sftp).error().Message(),
            "REDUVODUVI_SFTP_KEY_FILE or REDUVODUVI_SFTP_PASSWORD is required");
  env_.Set("REDUVODUVI_SFTP_KEY_FILE", File("key", "not a key"));
  EXPECT_TRUE(OpenRepositoryStore({}, sftp).error().Message().starts_with(
      "parse SFTP key file: "));
  // The bad key has to go, since it would still be parsed with a password present.
  env_.Unset("REDUVODUVI_SFTP_KEY_FILE");
  env_.Set("REDUVODUVI_SFTP_PASSWORD", "pw");
  // No server is needed at this address, because opening does not connect.
  auto store = OpenRepositoryStore({}, sftp);
  ASSERT_TRUE(store) << store.error().Message();
  CloseRepositoryStore(*store);
  auto local = OpenRepositoryStore({}, *ParseRepositoryTarget("/srv/x"));
  ASSERT_TRUE(local);
  // WebDAV opens without a username or password, and likewise without contact.
  auto dav = OpenRepositoryStore(
      {}, *ParseRepositoryTarget("webdav+https://127.0.0.1:1/dav"));
  ASSERT_TRUE(dav);
}

// Writes a valid identity marker to the main path, the recovery path or both. An ASSERT that fails
// here leaves only this helper; the calling test goes on.
void WriteMarker(const std::string& root, const std::string& repo_id,
                 bool main_copy = true, bool recovery = true) {
  repositorymarker::Identity id;
  id.format_version = 1;
  id.kind = repositorymarker::kIdentityKind;
  id.repo_id = repo_id;
  // The key is derived from the id, so markers for different ids also differ in their keys.
  id.object_id_key = "k-" + repo_id;
  auto data = repositorymarker::EncodeIdentity(id);
  ASSERT_TRUE(data);
  auto paths = repositorymarker::IdentityPaths(root);
  for (int i = 0; i < 2; ++i) {
    // Index 0 is the main copy and index 1 the recovery copy.
    if ((i == 0 && !main_copy) || (i == 1 && !recovery)) continue;
    ASSERT_FALSE(base::MkdirAll(base::PathDir(paths[i]), 0755));
    ASSERT_FALSE(base::WriteFile(paths[i], *data));
  }
}

TEST_F(TargetsTest, LayoutSafety) {
  const std::string repo = dir_->path() + "/repo";
  // Only the recovery copy exists, and that alone must be enough for the directory to count as a
  // repository.
  WriteMarker(repo, "r1", /*main_copy=*/false);
  auto probe = ProbeLocalRepository(repo);
  ASSERT_TRUE(probe);
  EXPECT_NE(probe->json.find("\"state\":\"existing\""), std::string::npos);
  const std::string split = dir_->path() + "/split";
  WriteMarker(split, "a");
  auto paths = repositorymarker::IdentityPaths(split);
  WriteMarker(dir_->path() + "/other", "b");
  // Puts the recovery copy of "b" beside the main copy of "a". Both files are valid alone; only
  // comparing them shows the damage, which is classed as an integrity error.
  ASSERT_FALSE(base::WriteFile(
      paths[1], *base::ReadFile(repositorymarker::IdentityPaths(dir_->path() +
                                                                "/other")[1])));
  auto disagree = ReadLocalIdentity(split);
  EXPECT_EQ(Code(disagree.error()), "integrity");

  // A directory that does not exist counts as empty, both for the probe and for the check before
  // use.
  EXPECT_NE(ProbeLocalRepository(dir_->path() + "/missing")
                ->json.find("\"state\":\"empty\""),
            std::string::npos);
  EXPECT_FALSE(InspectEmptyOrRepository(dir_->path() + "/missing"));
  // One ordinary file and no marker: the probe reports this as a state, while the check before use
  // turns it into an error.
  ASSERT_EQ(::mkdir((dir_->path() + "/full").c_str(), 0755), 0);
  File("full/f", "x");
  EXPECT_NE(ProbeLocalRepository(dir_->path() + "/full")
                ->json.find("non-repository-existing"),
            std::string::npos);
  EXPECT_EQ(InspectEmptyOrRepository(dir_->path() + "/full").Message(),
            "selected directory is not empty and has no repository marker");

  struct Nest {
    std::string source, relation;
  };
  // The relation says where the repository lies as seen from the source. A source of the parent
  // directory makes the repository a "descendant"; a source of repo/sub makes it an "ancestor".
  for (const Nest& n : {Nest{dir_->path(), "descendant"},
                        Nest{repo + "/sub", "ancestor"}, Nest{repo, "same"}}) {
    base::Error err = RejectNestedPaths(n.source, repo);
    ASSERT_TRUE(err) << n.source;
    EXPECT_EQ(Code(err), "unsafe_repository_layout");
    EXPECT_EQ(err.Message(), "repository layout is unsafe: " + n.relation);
    Classification c = ClassifyError(err);
    EXPECT_EQ(c.details.at("conflictingPath"), n.source);
    EXPECT_EQ(c.details.at("writeAllowed"), "false");
  }
  // Siblings under one parent do not overlap and pass.
  EXPECT_FALSE(RejectNestedPaths(dir_->path() + "/full", repo));
  // Here the source root itself carries a repository marker. There is no second path to compare,
  // so the details name no conflicting one.
  base::Error root = RejectRepositorySourceRoot(repo);
  EXPECT_EQ(root.Message(), "repository layout is unsafe: same");
  EXPECT_FALSE(ClassifyError(root).details.contains("conflictingPath"));

  std::map<std::string, uc::Repository> configured = {
      {"b", {dir_->path() + "/a/b", "rb", {}}},
      {"broken", {"ftp://x/y", "", {}}}};
  auto a = *ParseRepositoryTarget(dir_->path() + "/a");
  // The new target "/a" contains the configured "/a/b", so the relation is "ancestor" and the
  // details name repository rb.
  base::Error overlap = ValidateRepositoryProfileLayout(configured, a);
  EXPECT_EQ(overlap.Message(), "repository layout is unsafe: ancestor");
  EXPECT_EQ(ClassifyError(overlap).details.at("conflictingRepositoryID"), "rb");
  // "/c" overlaps nothing, so the check goes through the whole map, including the profile with an
  // unsupported scheme. That profile is passed over and does not fail the check.
  EXPECT_FALSE(ValidateRepositoryProfileLayout(
      configured, *ParseRepositoryTarget(dir_->path() + "/c")));
  std::map<std::string, uc::Repository> remote = {
      {"nas", {"webdav+https://nas/dav", "", {}}}};
  // A remote profile has no local path that could contain or lie inside the target, so it raises
  // no conflict.
  EXPECT_FALSE(ValidateRepositoryProfileLayout(remote, a));

  CommonFlags common;
  auto dav = *ParseRepositoryTarget("webdav+https://nas/dav");
  LayoutResult bounded = InspectCommonLayout(common, dav);
  // The layout behind a remote target cannot be inspected from here. The report says so in its
  // verification field and still allows writing.
  EXPECT_EQ(bounded.report.verification, "transport-bounded");
  EXPECT_TRUE(bounded.report.write_allowed);
}

}  // namespace
}  // namespace reduvoduvi::cli
