// A temporary home with a small source tree, and the tessarine binary run
// as `tessarine backup ...` in it, for the backup command tests.
#ifndef TESSARINE_TESTS_E2E_BACKUP_E2E_FIXTURE_H_
#define TESSARINE_TESTS_E2E_BACKUP_E2E_FIXTURE_H_

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "base/json_reader.h"
#include "run_binary.h"

namespace e2e {

namespace fs = std::filesystem;
using Words = std::vector<std::string>;

// Parent directories are made on demand and old content is replaced. The stream is a temporary, so
// the data is flushed and the file closed before the mode is set.
inline void WriteFile(const std::string& path, const std::string& data,
                      fs::perms mode = fs::perms::owner_read |
                                       fs::perms::owner_write |
                                       fs::perms::group_read) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << data;
  // Setting the mode explicitly overrides what the umask left, so the default is exactly 0640 on
  // every machine.
  fs::permissions(path, mode);
}

inline std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Every entry below `root`: relative path to its mode bits, type and
// content (or link target).
inline std::map<std::string, std::string> Describe(const std::string& root) {
  std::map<std::string, std::string> out;
  // The iterator does not follow links to directories, so a link shows up as one entry and nothing
  // behind it is listed.
  for (auto it = fs::recursive_directory_iterator(root);
       it != fs::recursive_directory_iterator(); ++it) {
    const fs::path& p = it->path();
    const std::string rel = fs::relative(p, root).string();
    // lstat describes the link itself; stat would report its target, and the link branch below
    // would not be reached.
    struct stat st {};
    ::lstat(p.c_str(), &st);
    // The mask keeps the permission, setuid, setgid and sticky bits, printed in decimal: a.txt
    // with mode 0640 becomes "416 file alpha\n".
    std::string d = std::to_string(st.st_mode & 07777) + " ";
    if (S_ISLNK(st.st_mode)) {
      d += "link " + fs::read_symlink(p).string();
    } else if (S_ISDIR(st.st_mode)) {
      d += "dir";
    } else {
      d += "file " + ReadAll(p.string());
    }
    out[rel] = d;
  }
  return out;
}

class BackupFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/backup-cmd-e2e-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    home_ = tmpl;
    repo_ = home_ + "/repo";
    src_ = home_ + "/src";
    state_ = home_ + "/state";
    WriteFile(src_ + "/a.txt", "alpha\n");
    WriteFile(src_ + "/empty", "");
    // A file of 200000 bytes with mode 0740, so both its size and its mode differ from those of
    // its neighbours.
    WriteFile(src_ + "/docs/b.md", std::string(200000, 'b'),
              fs::perms::owner_all | fs::perms::group_read);
    // The explicit length matters: the literal starts with a NUL, and without the 3 the string
    // would be empty.
    WriteFile(src_ + "/docs/deep/c.bin", std::string("\0\1\2", 3));
    // The target is relative to the link's own directory, so it resolves to docs/b.md inside the
    // source tree.
    fs::create_symlink("docs/b.md", src_ + "/link");
    fs::create_directories(src_ + "/emptydir");
  }
  void TearDown() override { fs::remove_all(home_); }

  // HOME is assigned and so beats a value from the caller, while emplace adds the other variables
  // only where the caller did not set them.
  Outcome Go(Words args, std::map<std::string, std::string> env = {}) {
    args.insert(args.begin(), "backup");
    env["HOME"] = home_;
    env.emplace("REDUVODUVI_CONFIG_DIR", "");
    env.emplace("REDUVODUVI_STATE_DIR", "");
    env.emplace("REDUVODUVI_REPOSITORY_PASSWORD", "");
    return RunBinary(args, env);
  }
  std::string Target() const { return "local://" + repo_; }

  // The result member of a successful --json answer.
  static base::JsonValue Result(const Outcome& o) {
    auto v = base::ParseJson(o.out);
    EXPECT_TRUE(v.has_value()) << o.out << o.err;
    // EXPECT does not stop the test, so a default value is returned here instead of reading an
    // empty optional.
    if (!v) return {};
    const base::JsonValue* s = v->Find("status");
    EXPECT_TRUE(s != nullptr && s->text() == "succeeded") << o.out << o.err;
    const base::JsonValue* r = v->Find("result");
    return r == nullptr ? base::JsonValue() : *r;
  }
  // The result member as compact JSON.
  static std::string ResultText(const Outcome& o) {
    const size_t at = o.out.find(",\"result\":");
    if (at == std::string::npos || !o.out.ends_with("}\n")) return o.out;
    // The marker is 10 characters long and the closing "}\n" is 2, hence the 12. This relies on
    // result being the last member; otherwise the whole output is returned above.
    return o.out.substr(at + 10, o.out.size() - at - 12);
  }
  static std::string Text(const base::JsonValue& v, std::string_view name) {
    const base::JsonValue* m = v.Find(name);
    return m == nullptr ? "<missing>" : m->text();
  }
  static std::string ErrorCode(const Outcome& o) {
    auto v = base::ParseJson(o.out);
    if (!v || v->Find("error") == nullptr) return "<none>";
    return Text(*v->Find("error"), "code");
  }
  static std::string ErrorMessage(const Outcome& o) {
    auto v = base::ParseJson(o.out);
    if (!v || v->Find("error") == nullptr) return "<none>";
    return Text(*v->Find("error"), "message");
  }

  // One failing command as --json: exit code, error code and message ("*"
  // accepts any message).
  struct Failure {
    Words args;
    int exit;
    std::string code, message;
  };
  void ExpectFailures(const std::vector<Failure>& cases,
                      std::map<std::string, std::string> env = {}) {
    for (const Failure& c : cases) {
      Words args = c.args;
      // ErrorCode and ErrorMessage parse standard output as JSON, so the flag is added to a copy
      // of each case's words.
      args.push_back("--json");
      Outcome f = Go(args, env);
      const std::string what = ::testing::PrintToString(c.args);
      EXPECT_EQ(f.exit, c.exit) << what << f.out << f.err;
      EXPECT_EQ(ErrorCode(f), c.code) << what << f.out;
      if (c.message != "*") {
        EXPECT_EQ(ErrorMessage(f), c.message) << what << f.out;
      }
    }
  }

  void Init() {
    Outcome o = Go({"repo", "init", "--target", repo_, "--repo-id", "r1"});
    ASSERT_EQ(o.exit, 0) << o.err;
  }
  Words RunArgs(Words extra = {}) const {
    Words args = {"run",    "--target",    repo_,  "--source",
                  src_,     "--source-id", "docs", "--writer-id",
                  "host-a", "--state-dir", state_, "--json"};
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
  }
  std::string Backup(std::map<std::string, std::string> env = {}) {
    Outcome o = Go(RunArgs(), env);
    EXPECT_EQ(o.exit, 0) << o.out << o.err;
    // The ID is "<missing>" when the answer has no such member, not an empty string.
    return Text(Result(o), "revisionID");
  }

  std::string home_, repo_, src_, state_;
};

}  // namespace e2e

#endif  // TESSARINE_TESTS_E2E_BACKUP_E2E_FIXTURE_H_
