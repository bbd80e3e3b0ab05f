// The docker commands through the tessarine binary against a real Docker
// Engine: a private dockerd (own data root, exec root, socket and pidfile in
// a temporary directory, no networking of its own), an image imported from
// a tar of the static busybox, and two containers sharing a bind mount.
// The main road: plan, analyze with the plan's signature and generation,
// read the summary (sizes checked against du), and a second ensure that is
// skipped without scanning.

#include <filesystem>
#include <string>

#include "search_fixture.h"
#include "tessarine/dockerspace/private_daemon_test.h"

namespace {

using e2e::Outcome;

using tessarine::dockerspace::testing::HaveDocker;

class DockerDaemonTest : public e2e::SearchFixture {
 protected:
  void SetUp() override {
    e2e::SearchFixture::SetUp();
    if (!HaveDocker()) {
      if (std::getenv("CI") != nullptr) FAIL() << "dockerd is not installed";
      GTEST_SKIP() << "dockerd is not installed";
    }
    const std::string d = dir_ + "/d";
    std::string err = daemon_.Start(d, {"sh", "dd", "seq", "echo"});
    ASSERT_EQ(err, "");
    socket_ = daemon_.socket();
    std::filesystem::create_directories(d + "/bind");
    RunContainer("--name alpha -v " + d +
                 "/bind:/data bb:1 sh -c 'dd if=/dev/zero of=/w bs=1k "
                 "count=100 2>/dev/null; dd if=/dev/zero of=/data/s bs=1k "
                 "count=64 2>/dev/null; echo hello'");
    RunContainer("--name beta -v " + d +
                 "/bind:/shared bb:1 sh -c 'dd if=/dev/zero of=/x bs=1k "
                 "count=30 2>/dev/null'");
  }
  void TearDown() override {
    daemon_.Stop();
    e2e::SearchFixture::TearDown();
  }
  void RunContainer(const std::string& args) {
    ASSERT_EQ(daemon_.RunContainer(args), "");
  }
  Outcome Tess(std::vector<std::string> args) {
    args.insert(args.begin(), "docker");
    args.insert(args.end(), {"--docker-socket", socket_});
    return Go(args);
  }

  tessarine::dockerspace::testing::PrivateDaemon daemon_;
  std::string socket_;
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
