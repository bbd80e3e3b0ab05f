// Test helpers of the index store: locks held by other processes through
// flock(1), and running a function as an unprivileged user.
#ifndef TESSARINE_ZODORIDUVI_CLISTORE_TESTING_TEST_H_
#define TESSARINE_ZODORIDUVI_CLISTORE_TESTING_TEST_H_

#include <grp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

extern char** environ;

namespace zodoriduvi::clistore::testing {

// Another process that holds `path` with flock(1) ("-x" or "-s") until it is
// stopped. The constructor returns once the lock is held.
class FlockHolder {
 public:
  FlockHolder(const std::string& path, const std::string& mode) {
    int out[2];
    if (::pipe(out) != 0) return;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_addclose(&fa, out[0]);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attr, 0);
    // -o: the command does not inherit the lock; the flock process alone
    // holds it, so stopping the group releases it.
    std::vector<std::string> args = {
        "/usr/bin/flock", mode, "-o", path, "-c", "echo held; exec sleep 120"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawn(&pid_, argv[0], &fa, &attr, argv.data(), environ) != 0) {
      pid_ = -1;
    }
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
    ::close(out[1]);
    char c;
    held_ = pid_ > 0 && ::read(out[0], &c, 1) == 1;
    ::close(out[0]);
  }
  ~FlockHolder() { Stop(); }
  bool held() const { return held_; }
  void Stop() {
    if (pid_ <= 0) return;
    ::kill(-pid_, SIGKILL);
    int status;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  bool held_ = false;
};

// Runs fn in a child process as uid/gid 65534 (nobody); returns fn's result
// as the child's exit code (255 when privileges could not be dropped).
inline int RunAsNobody(const std::function<int()>& fn) {
  pid_t pid = ::fork();
  if (pid == 0) {
    if (::setgroups(0, nullptr) != 0 || ::setresgid(65534, 65534, 65534) != 0 ||
        ::setresuid(65534, 65534, 65534) != 0) {
      ::_exit(255);
    }
    ::_exit(fn());
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 254;
}

}  // namespace zodoriduvi::clistore::testing

#endif  // TESSARINE_ZODORIDUVI_CLISTORE_TESTING_TEST_H_
