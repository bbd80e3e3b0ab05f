// A small real tree, a private HOME and the index store under it, for the
// end-to-end tests of the search commands; JSON answers are read back with
// the program's own reader.
#ifndef TESSARINE_TESTS_E2E_SEARCH_FIXTURE_H_
#define TESSARINE_TESTS_E2E_SEARCH_FIXTURE_H_

#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <map>
#include <string>
#include <vector>

#include "base/json_reader.h"
#include "run_binary.h"

namespace e2e {

class SearchFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(Bin().empty()) << "TESSARINE_BIN is not set";
    char tmpl[] = "/tmp/search-e2e-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    home_ = dir_ + "/home";
    tree_ = dir_ + "/tree";
    std::filesystem::create_directories(home_);
    std::filesystem::create_directories(tree_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  Outcome Go(const std::vector<std::string>& args,
             std::map<std::string, std::string> env = {}) {
    env.emplace("HOME", home_);
    return RunBinary(args, env);
  }
  std::string Store() const {
    return home_ + "/.local/share/vevezuza-cli/indexes";
  }
  // A file of `size` zero bytes (or `text`) with the modification time
  // `mtime` (Unix seconds), its parents created.
  void File(const std::string& rel, size_t size, long mtime = 1700000000) {
    std::string p = tree_ + "/" + rel;
    std::filesystem::create_directories(std::filesystem::path(p).parent_path());
    std::ofstream(p, std::ios::binary) << std::string(size, '\0');
    struct timeval tv[2] = {{mtime, 0}, {mtime, 0}};
    ::utimes(p.c_str(), tv);
  }
  void Text(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
  }

  // The JSON of `text` (one envelope or line); a failed test when invalid.
  static base::JsonValue Json(const std::string& text) {
    base::Result<base::JsonValue> v = base::ParseJson(text);
    EXPECT_TRUE(v.has_value()) << text;
    return v ? *v : base::JsonValue();
  }
  // The member at `path` as text (a string's value, a number's digits, a
  // boolean's word, "null" for null, "" when absent).
  static std::string At(const base::JsonValue& v,
                        std::initializer_list<std::string_view> path) {
    const base::JsonValue* cur = &v;
    for (std::string_view p : path) {
      if (cur->kind() == base::JsonValue::Kind::kArray) {
        size_t i = std::stoul(std::string(p));
        if (i >= cur->elements().size()) return "";
        cur = &cur->elements()[i];
        continue;
      }
      cur = cur->kind() == base::JsonValue::Kind::kObject ? cur->Find(p)
                                                          : nullptr;
      if (cur == nullptr) return "";
    }
    switch (cur->kind()) {
      case base::JsonValue::Kind::kNull:
        return "null";
      case base::JsonValue::Kind::kBool:
        return cur->boolean() ? "true" : "false";
      case base::JsonValue::Kind::kString:
      case base::JsonValue::Kind::kNumber:
        return cur->text();
      default:
        return "<composite>";
    }
  }
  static size_t Count(const base::JsonValue& v,
                      std::initializer_list<std::string_view> path) {
    const base::JsonValue* cur = &v;
    for (std::string_view p : path) {
      cur = cur->Find(p);
      if (cur == nullptr) return 0;
    }
    return cur->kind() == base::JsonValue::Kind::kArray ? cur->elements().size()
                                                        : 0;
  }

  std::string dir_, home_, tree_;
};

// Holds an exclusive flock on `path` while alive, as another process would.
class HeldLock {
 public:
  explicit HeldLock(const std::string& path)
      : fd_(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600)) {
    EXPECT_GE(fd_, 0) << path;
    EXPECT_EQ(::flock(fd_, LOCK_EX | LOCK_NB), 0) << path;
  }
  ~HeldLock() {
    if (fd_ >= 0) ::close(fd_);
  }

 private:
  int fd_;
};

}  // namespace e2e

#endif  // TESSARINE_TESTS_E2E_SEARCH_FIXTURE_H_
