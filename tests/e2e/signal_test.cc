// SIGINT during a long index build: the command ends with the cancellation
// exit code, a second SIGINT does not cut its clean-up short, and neither a
// staging directory nor a new generation is left behind.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "search_fixture.h"

namespace {

class SignalTest : public e2e::SearchFixture {};

// Any job file of the store that says the build is running.
bool Running(const std::string& store) {
  std::error_code ec;
  for (const auto& e :
       std::filesystem::directory_iterator(store + "/jobs", ec)) {
    std::ifstream in(e.path());
    std::string s((std::istreambuf_iterator<char>(in)), {});
    if (s.find("\"state\":\"running\"") != std::string::npos) return true;
  }
  return false;
}

// Starts `index build` of `tree` with HOME=`home_dir`, output discarded.
pid_t StartBuild(const std::string& home_dir, const std::string& tree) {
  std::string home = "HOME=" + home_dir;
  std::string bin = e2e::Bin();
  std::string path = tree;
  pid_t pid = ::fork();
  if (pid == 0) {
    int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 1);
    ::dup2(null, 2);
    std::vector<char*> argv = {bin.data(),
                               const_cast<char*>("index"),
                               const_cast<char*>("build"),
                               const_cast<char*>("--path"),
                               path.data(),
                               nullptr};
    std::vector<char*> envp = {home.data(), nullptr};
    ::execve(bin.c_str(), argv.data(), envp.data());
    ::_exit(127);
  }
  return pid;
}

TEST_F(SignalTest, InterruptedBuildLeavesNothingBehind) {
  // The tree must be large enough that the walk outlasts the signal. On a
  // loaded machine a short build can end before this process looks (or
  // signals) again: then the tree doubles and the build starts over from
  // an empty store.
  int dirs = 0;
  int status = 0;
  bool interrupted = false;
  for (int attempt = 0; attempt < 4 && !interrupted; ++attempt) {
    for (const int want = 40 << attempt; dirs < want; ++dirs) {
      std::string dir = tree_ + "/d" + std::to_string(dirs);
      std::filesystem::create_directories(dir);
      for (int f = 0; f < 500; ++f) {
        int fd = ::open((dir + "/f" + std::to_string(f)).c_str(),
                        O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
        ASSERT_GE(fd, 0);
        ::close(fd);
      }
    }
    std::filesystem::remove_all(home_);
    std::filesystem::create_directories(home_);
    pid_t pid = StartBuild(home_, tree_);
    ASSERT_GT(pid, 0);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    bool exited = false;
    while (!Running(Store())) {
      ASSERT_LT(std::chrono::steady_clock::now(), deadline)
          << "the build never started";
      if (::waitpid(pid, &status, WNOHANG) == pid) {
        exited = true;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (exited) {
      ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
          << "the build failed before it was seen running";
      continue;
    }
    ASSERT_EQ(::kill(pid, SIGINT), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    ::kill(pid, SIGINT);  // absorbed while the first one winds down
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    interrupted = !(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  ASSERT_TRUE(interrupted) << "every build ended before its signal";
  ASSERT_TRUE(WIFEXITED(status)) << "killed by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 9);

  std::vector<std::string> left;
  for (const auto& e :
       std::filesystem::recursive_directory_iterator(Store() + "/libraries")) {
    std::string name = e.path().filename().string();
    if (name.find(".staging-") != std::string::npos ||
        (e.is_directory() &&
         e.path().parent_path().filename() == "generations")) {
      left.push_back(e.path().string());
    }
  }
  EXPECT_TRUE(left.empty()) << left.front();
  e2e::Outcome o = Go({"index", "status", "--json"});
  EXPECT_EQ(o.exit, 0) << o.out;
  base::JsonValue v = Json(o.out);
  EXPECT_EQ(At(v, {"result", "index", "buildState"}), "not_indexed");
  EXPECT_EQ(At(v, {"result", "index", "job", "state"}), "canceled");
}

}  // namespace
