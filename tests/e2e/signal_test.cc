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

TEST_F(SignalTest, InterruptedBuildLeavesNothingBehind) {
  // Enough entries that the walk outlasts the signal by far.
  for (int d = 0; d < 40; ++d) {
    std::string dir = tree_ + "/d" + std::to_string(d);
    std::filesystem::create_directories(dir);
    for (int f = 0; f < 500; ++f) {
      int fd = ::open((dir + "/f" + std::to_string(f)).c_str(),
                      O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
      ASSERT_GE(fd, 0);
      ::close(fd);
    }
  }
  std::string home = "HOME=" + home_;
  std::string bin = e2e::Bin();
  pid_t pid = ::fork();
  if (pid == 0) {
    int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 1);
    ::dup2(null, 2);
    std::vector<char*> argv = {bin.data(),
                               const_cast<char*>("index"),
                               const_cast<char*>("build"),
                               const_cast<char*>("--path"),
                               tree_.data(),
                               nullptr};
    std::vector<char*> envp = {home.data(), nullptr};
    ::execve(bin.c_str(), argv.data(), envp.data());
    ::_exit(127);
  }
  ASSERT_GT(pid, 0);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!Running(Store()) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_TRUE(Running(Store())) << "the build never started";
  ASSERT_EQ(::kill(pid, SIGINT), 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(2));
  ::kill(pid, SIGINT);  // absorbed while the first one winds down
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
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
