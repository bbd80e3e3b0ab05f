// Runs the tessarine binary that TESSARINE_BIN names as a user would:
// arguments and environment in; exit code, stdout and stderr out.
#ifndef TESSARINE_TESTS_E2E_RUN_BINARY_H_
#define TESSARINE_TESTS_E2E_RUN_BINARY_H_

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

// Starts a program with a chosen argument list and environment, and collects what it prints and
// how it ends. RunBinary prepares the strings and pointer arrays before the fork, so the child
// only redirects its output and calls execve. The parent then reads both pipes to their end before
// it waits for the exit status.
extern char** environ;

namespace e2e {

struct Outcome {
  // Stays -1 when the pipes cannot be created, a value no finished child yields.
  int exit = -1;
  std::string out;
  std::string err;
};

inline std::string Bin() {
  const char* b = std::getenv("TESSARINE_BIN");
  return b == nullptr ? "" : b;
}

// Runs the binary with `args` and the environment of this process minus
// the variables that steer configuration, plus `env`.
inline Outcome RunBinary(const std::vector<std::string>& args,
                         const std::map<std::string, std::string>& env,
                         const std::vector<std::string>& prefix = {}) {
  // The trailing '=' makes the prefix comparison match whole names: "HOME=" drops HOME=/root but
  // keeps HOMEPAGE=x.
  static const char* const kCleared[] = {"HOME=",
                                         "XDG_CONFIG_HOME=",
                                         "XDG_DATA_HOME=",
                                         "VEVEZUZA_CONFIG=",
                                         "VEVEZUZA_INDEX_STORE=",
                                         "VEVEZUZA_SNAPSHOT_STORE="};
  std::vector<std::string> envs;
  for (char** e = environ; *e != nullptr; ++e) {
    bool cleared = false;
    for (const char* c : kCleared) {
      if (std::strncmp(*e, c, std::strlen(c)) == 0) cleared = true;
    }
    if (!cleared) envs.emplace_back(*e);
  }
  for (const auto& [k, v] : env) envs.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (std::string& e : envs) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> argv_s = prefix;
  argv_s.push_back(Bin());
  // With a prefix, its first word is the program executed and the tested binary becomes one of its
  // arguments.
  std::string bin = argv_s[0];
  argv_s.insert(argv_s.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);

  int out[2], err[2];
  if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) return {};
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(out[1], 1);
    ::dup2(err[1], 2);
    ::execve(bin.c_str(), argv.data(), envp.data());
    ::_exit(127);
  }
  ::close(out[1]);
  ::close(err[1]);
  Outcome o;
  // Both pipes are polled together, since a child blocked on a full stderr would never finish its
  // stdout.
  pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  int open_fds = 2;
  char buf[4096];
  while (open_fds > 0) {
    if (::poll(fds, 2, -1) < 0) break;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n <= 0) {
        ::close(fds[i].fd);
        // poll skips negative descriptors, so the other stream can go on alone.
        fds[i].fd = -1;
        --open_fds;
        continue;
      }
      (i == 0 ? o.out : o.err).append(buf, static_cast<size_t>(n));
    }
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  // Death by signal follows the shell convention: SIGKILL (9) gives 137.
  o.exit = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return o;
}

}  // namespace e2e

#endif  // TESSARINE_TESTS_E2E_RUN_BINARY_H_
