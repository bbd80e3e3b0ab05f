// A private Docker Engine for the tests: dockerd with its own data root,
// exec root, socket and pidfile under a directory the caller owns, no
// networking of its own (no bridge, no iptables, no masquerading), and an
// image "bb:1" imported from a tar of the static busybox with the applet
// links a test asks for. Nothing outside the directory is touched; Stop
// ends the daemon and unmounts what it left mounted there.
//
// Header-only and free of the package's own code, so the unit tests and the
// end-to-end tests of the binary share it.
#ifndef TESSARINE_TESSARINE_DOCKERSPACE_PRIVATE_DAEMON_TEST_H_
#define TESSARINE_TESSARINE_DOCKERSPACE_PRIVATE_DAEMON_TEST_H_

#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace tessarine::dockerspace::testing {

// Runs `cmd` through the shell: its standard output and error together.
inline std::string Shell(const std::string& cmd, int* status = nullptr) {
  std::string out;
  FILE* p = ::popen((cmd + " 2>&1").c_str(), "r");
  if (p == nullptr) return out;
  char buf[4096];
  size_t n;
  while ((n = ::fread(buf, 1, sizeof(buf), p)) > 0) out.append(buf, n);
  const int rc = ::pclose(p);
  if (status) *status = rc;
  return out;
}

inline bool HaveDocker() {
  return !Shell("command -v dockerd").empty() &&
         !Shell("command -v docker").empty();
}

class PrivateDaemon {
 public:
  PrivateDaemon() = default;
  PrivateDaemon(const PrivateDaemon&) = delete;
  PrivateDaemon& operator=(const PrivateDaemon&) = delete;
  ~PrivateDaemon() { Stop(); }

  // Starts the daemon under `dir` (created when missing), waits until it
  // answers and imports "bb:1" with `applets` linked to busybox. An empty
  // text on success, otherwise what went wrong.
  std::string Start(const std::string& dir,
                    const std::vector<std::string>& applets) {
    dir_ = dir;
    for (const char* d : {"", "/root", "/exec", "/img", "/img/bin"}) {
      ::mkdir((dir_ + d).c_str(), 0755);
    }
    socket_ = dir_ + "/docker.sock";
    const std::string cmd =
        "dockerd --bridge=none --iptables=false --ip6tables=false "
        "--ip-masq=false --data-root " +
        dir_ + "/root --exec-root " + dir_ + "/exec -H unix://" + socket_ +
        " --pidfile " + Pidfile() + " > " + dir_ + "/dockerd.log 2>&1 &";
    if (::system(cmd.c_str()) != 0) return "cannot start dockerd";
    started_ = true;
    bool up = false;
    for (int i = 0; i < 300 && !up; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      int rc = 0;
      Shell(Docker() + " info", &rc);
      up = rc == 0;
    }
    if (!up) return "dockerd did not start:\n" + Log();
    std::string links;
    for (const std::string& a : applets) links += " " + a;
    const std::string img = dir_ + "/img";
    int rc = 0;
    std::string out = Shell("cp /bin/busybox " + img + "/bin/busybox && cd " +
                                img + "/bin && for a in" + links +
                                "; do ln -s busybox $a; done && tar -C " + img +
                                " -cf " + dir_ + "/img.tar . && " + Docker() +
                                " import " + dir_ + "/img.tar bb:1",
                            &rc);
    if (rc != 0) return "image import failed: " + out;
    return "";
  }

  // Ends the daemon (SIGTERM, then up to 20 s for its pidfile to go) and
  // unmounts the container file systems it left behind.
  void Stop() {
    if (!started_) return;
    started_ = false;
    std::ifstream pidf(Pidfile());
    int pid = 0;
    if (pidf >> pid && pid > 0) {
      ::kill(pid, SIGTERM);
      for (int i = 0; i < 200; ++i) {
        if (::access(Pidfile().c_str(), F_OK) != 0) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
    }
    Shell("umount -R " + dir_ + "/root/overlay2/*/merged 2>/dev/null");
  }

  // `docker run --network none ARGS`: empty on success, else the failure.
  std::string RunContainer(const std::string& args) const {
    int rc = 0;
    std::string out = Shell(Docker() + " run --network none " + args, &rc);
    return rc == 0 ? "" : "docker run " + args + ": " + out;
  }

  std::string Docker() const { return "docker -H unix://" + socket_; }
  const std::string& socket() const { return socket_; }
  const std::string& dir() const { return dir_; }
  std::string Log() const {
    std::ifstream f(dir_ + "/dockerd.log");
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
  }

 private:
  std::string Pidfile() const { return dir_ + "/docker.pid"; }

  std::string dir_;
  std::string socket_;
  bool started_ = false;
};

}  // namespace tessarine::dockerspace::testing

#endif  // TESSARINE_TESSARINE_DOCKERSPACE_PRIVATE_DAEMON_TEST_H_
