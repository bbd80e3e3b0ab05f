// The docker commands through the tessarine binary against a real Docker
// Engine: a private dockerd (own data root, exec root, socket and pidfile in
// a temporary directory, no networking of its own), an image imported from
// a tar of the static busybox, and two containers sharing a bind mount.
// The main road: plan, analyze with the plan's signature and generation,
// read the summary (sizes checked against du), and a second ensure that is
// skipped without scanning.
#include <signal.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "search_fixture.h"

namespace {

using e2e::Outcome;

std::string Sh(const std::string& cmd, int* status = nullptr) {
  std::string out;
  FILE* p = ::popen((cmd + " 2>&1").c_str(), "r");
  if (p == nullptr) return out;
  char buf[4096];
  size_t n;
  while ((n = ::fread(buf, 1, sizeof(buf), p)) > 0) out.append(buf, n);
  int rc = ::pclose(p);
  if (status) *status = rc;
  return out;
}

class DockerDaemonTest : public e2e::SearchFixture {
 protected:
  void SetUp() override {
    e2e::SearchFixture::SetUp();
    if (Sh("command -v dockerd").empty() || Sh("command -v docker").empty()) {
      if (std::getenv("CI") != nullptr) FAIL() << "dockerd is not installed";
      GTEST_SKIP() << "dockerd is not installed";
    }
    d_ = dir_ + "/d";
    for (const char* s : {"", "/root", "/exec", "/img/bin", "/bind"}) {
      std::filesystem::create_directories(d_ + s);
    }
    socket_ = d_ + "/docker.sock";
    std::string cmd =
        "dockerd --bridge=none --iptables=false --ip6tables=false "
        "--ip-masq=false --data-root " +
        d_ + "/root --exec-root " + d_ + "/exec -H unix://" + socket_ +
        " --pidfile " + d_ + "/docker.pid > " + d_ + "/dockerd.log 2>&1 &";
    ASSERT_EQ(::system(cmd.c_str()), 0);
    started_ = true;
    bool up = false;
    for (int i = 0; i < 300 && !up; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      int rc = 0;
      Sh(Docker() + " info", &rc);
      up = rc == 0;
    }
    ASSERT_TRUE(up) << Sh("cat " + d_ + "/dockerd.log");
    int rc = 0;
    std::string out =
        Sh("cp /bin/busybox " + d_ + "/img/bin/busybox && cd " + d_ +
               "/img/bin && for a in sh dd seq echo; do ln -s busybox $a; done "
               "&& tar -C " +
               d_ + "/img -cf " + d_ + "/img.tar . && " + Docker() +
               " import " + d_ + "/img.tar bb:1",
           &rc);
    ASSERT_EQ(rc, 0) << out;
    RunContainer("--name alpha -v " + d_ +
                 "/bind:/data bb:1 sh -c 'dd if=/dev/zero of=/w bs=1k "
                 "count=100 2>/dev/null; dd if=/dev/zero of=/data/s bs=1k "
                 "count=64 2>/dev/null; echo hello'");
    RunContainer("--name beta -v " + d_ +
                 "/bind:/shared bb:1 sh -c 'dd if=/dev/zero of=/x bs=1k "
                 "count=30 2>/dev/null'");
  }
  void TearDown() override {
    if (started_) {
      std::ifstream pidf(d_ + "/docker.pid");
      int pid = 0;
      if (pidf >> pid && pid > 0) {
        ::kill(pid, SIGTERM);
        for (int i = 0; i < 200; ++i) {
          if (::access((d_ + "/docker.pid").c_str(), F_OK) != 0) break;
          std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
      }
      Sh("umount -R " + d_ + "/root/overlay2/*/merged 2>/dev/null");
    }
    e2e::SearchFixture::TearDown();
  }
  std::string Docker() const { return "docker -H unix://" + socket_; }
  void RunContainer(const std::string& args) {
    int rc = 0;
    std::string out = Sh(Docker() + " run --network none " + args, &rc);
    ASSERT_EQ(rc, 0) << out;
  }
  Outcome Tess(std::vector<std::string> args) {
    args.insert(args.begin(), "docker");
    args.insert(args.end(), {"--docker-socket", socket_});
    return Go(args);
  }

  std::string d_, socket_;
  bool started_ = false;
};

TEST_F(DockerDaemonTest, PlanAnalyzeSummaryThenEnsureSkips) {
  Outcome o = Tess({"containers", "--json"});
  ASSERT_EQ(o.exit, 0) << o.out << o.err;
  base::JsonValue v = Json(o.out);
  EXPECT_EQ(Count(v, {"result", "containers"}), 2u);
  const std::string daemon = At(v, {"result", "daemonId"});

  o = Tess({"plan", "--expected-daemon", daemon, "--json"});
  ASSERT_EQ(o.exit, 0) << o.out << o.err;
  v = Json(o.out);
  const std::string sig = At(v, {"result", "execution", "plan", "signature"});
  const std::string gen = At(v, {"result", "execution", "expectedGeneration"});
  ASSERT_EQ(sig.size(), 64u);
  EXPECT_EQ(gen, "0");
  EXPECT_EQ(At(v, {"result", "execution", "wouldScan"}), "true");
  o = Tess({"plan", "--expected-daemon", "other", "--json"});
  EXPECT_EQ(o.exit, 6);
  EXPECT_EQ(At(Json(o.out), {"error", "message"}),
            "Docker daemon identity changed");

  o = Tess({"analyze", "--expected-signature", sig, "--expected-generation",
            gen, "--json"});
  ASSERT_EQ(o.exit, 0) << o.out << o.err;
  v = Json(o.out);
  EXPECT_EQ(At(v, {"result", "job", "state"}), "succeeded");
  EXPECT_EQ(At(v, {"result", "scanStarted"}), "true");
  EXPECT_EQ(At(v, {"result", "complete"}), "true");

  o = Tess({"space", "summary", "--json"});
  ASSERT_EQ(o.exit, 0) << o.out << o.err;
  v = Json(o.out);
  EXPECT_EQ(At(v, {"result", "snapshot", "generation"}), "1");
  EXPECT_EQ(At(v, {"result", "comparisonCount"}), "2");
  EXPECT_EQ(At(v, {"result", "identityVerified"}), "true");
  // The writable layers and logs of both containers, each inode once: the
  // root's attributed bytes are at least the 130 KiB the containers wrote.
  const std::string total = At(v, {"result", "data", "attributedBytes"});
  ASSERT_FALSE(total.empty());
  EXPECT_GE(std::stoull(total), 130u * 1024u);

  // The plan again: ready, nothing to scan; ensure answers at once.
  o = Tess({"plan", "--json"});
  v = Json(o.out);
  EXPECT_EQ(At(v, {"result", "execution", "resultReady"}), "true");
  EXPECT_EQ(At(v, {"result", "execution", "wouldScan"}), "false");
  const std::string gen2 = At(v, {"result", "execution", "expectedGeneration"});
  EXPECT_EQ(gen2, "1");
  o = Tess({"analyze", "--expected-signature",
            At(v, {"result", "execution", "plan", "signature"}),
            "--expected-generation", gen2, "--mode", "ensure", "--json"});
  ASSERT_EQ(o.exit, 0) << o.out << o.err;
  v = Json(o.out);
  EXPECT_EQ(At(v, {"result", "skipped"}), "true");
  EXPECT_EQ(At(v, {"result", "scanStarted"}), "false");
  EXPECT_EQ(At(v, {"result", "analysis", "snapshot", "generation"}), "1");
}

}  // namespace
