// The main road of the backup commands on remote targets: a real sshd
// (SFTP) and a real Apache WebDAV server on loopback.
#include <memory>

#include "backup_e2e_fixture.h"
#include "peers/peers.h"

namespace {

using e2e::Outcome;
using e2e::Words;

// Holds the sequence that both transports share, so a test only builds its target and environment
// and then adds the refusal that is special to its protocol.
class BackupRemoteTest : public e2e::BackupFixture {
 protected:
  // Init, backup, list, restore of the whole revision, tree comparison and
  // an incremental re-run against `target` with `env`.
  void MainRoad(const std::string& target,
                const std::map<std::string, std::string>& env) {
    Outcome o = Go(
        {"repo", "init", "--target", target, "--repo-id", "remote", "--json"},
        env);
    ASSERT_EQ(o.exit, 0) << o.out << o.err;
    EXPECT_EQ(Text(Result(o), "target"), target);
    o = Go({"repo", "probe", "--target", target, "--json"}, env);
    ASSERT_EQ(o.exit, 0) << o.out;
    EXPECT_EQ(Text(Result(o), "state"), "existing");

    // Kept in a variable because the second run must repeat exactly these arguments to count as an
    // unchanged source.
    Words run = {"run",    "--target",    target, "--source",
                 src_,     "--source-id", "docs", "--writer-id",
                 "host-a", "--state-dir", state_, "--json"};
    o = Go(run, env);
    ASSERT_EQ(o.exit, 0) << o.out << o.err;
    const std::string rev = Text(Result(o), "revisionID");

    o = Go({"revision", "list", "--target", target, "--json"}, env);
    ASSERT_EQ(o.exit, 0) << o.out;
    // ASSERT, because the next check reads the first element.
    ASSERT_EQ(Result(o).Find("revisions")->elements().size(), 1u);
    EXPECT_EQ(Text(Result(o).Find("revisions")->elements()[0], "revisionID"),
              rev);

    const std::string out = home_ + "/out";
    o = Go({"restore", "--target", target, "--revision", rev, "--directory",
            "--target-dir", out, "--json", "--quiet"},
           env);
    ASSERT_EQ(o.exit, 0) << o.out << o.err;
    EXPECT_EQ(Text(Result(o), "status"), "completed");
    EXPECT_EQ(e2e::Describe(out), e2e::Describe(src_));

    o = Go(run, env);
    ASSERT_EQ(o.exit, 0) << o.out << o.err;
    // Nothing in the source has changed since the first run, so the quick index must hit and all
    // four files must be reused.
    EXPECT_TRUE(Result(o).Find("quickIndexHit")->boolean());
    EXPECT_EQ(Text(Result(o), "reusedFiles"), "4");
  }
};

template <typename Peer>
Peer* Started() {
  // Static, so each peer type is started at most once per process, and a failed start is not tried
  // again. The reason is kept too, so later callers can still report it.
  static std::string why;
  static std::unique_ptr<Peer> peer = Peer::Start(&why);
  if (peer == nullptr) {
    // In CI a server that does not start is a failure, which stays recorded although the caller
    // then skips; elsewhere the reason is only printed.
    if (tess::peers::InCI()) {
      ADD_FAILURE() << why;
    } else {
      std::cerr << "skipped: " << why << "\n";
    }
  }
  // The static pointer keeps ownership; callers must not delete the peer.
  return peer.get();
}

TEST_F(BackupRemoteTest, Sftp) {
  auto* peer = Started<tess::peers::SshdPeer>();
  if (peer == nullptr) GTEST_SKIP();
  const std::string known = home_ + "/known_hosts";
  e2e::WriteFile(known, peer->KnownHostsLine() + "\n");
  const std::string target =
      "sftp://" + peer->user() + "@" + peer->address() + peer->NewRepoDir();
  MainRoad(target, {{"REDUVODUVI_SFTP_KNOWN_HOSTS", known},
                    {"REDUVODUVI_SFTP_KEY_FILE", peer->client_key_path()}});
  // Without a known host key the server is refused.
  e2e::WriteFile(known, "");
  // The key file and target are those that just worked, so the emptied known-hosts file is the
  // only possible cause of the refusal.
  ExpectFailures(
      {{{"revision", "list", "--target", target}, 3, "authentication", "*"}},
      {{"REDUVODUVI_SFTP_KNOWN_HOSTS", known},
       {"REDUVODUVI_SFTP_KEY_FILE", peer->client_key_path()}});
}

TEST_F(BackupRemoteTest, WebDAV) {
  auto* peer = Started<tess::peers::ApachePeer>();
  if (peer == nullptr) GTEST_SKIP();
  const std::string target =
      "webdav+http://127.0.0.1:" + std::to_string(peer->http_port()) +
      peer->NewRepoPath(/*auth=*/true);
  const std::map<std::string, std::string> env = {
      {"REDUVODUVI_WEBDAV_INSECURE", "1"},
      {"REDUVODUVI_WEBDAV_USERNAME", tess::peers::ApachePeer::kAuthUser},
      {"REDUVODUVI_WEBDAV_PASSWORD", peer->auth_password()}};
  MainRoad(target, env);
  // No environment is passed here, so the plain-HTTP opt-in is missing along with the login, and
  // the opt-in is what gets reported.
  ExpectFailures({{{"revision", "list", "--target", target},
                   3,
                   "invalid_config",
                   "webdav+http requires REDUVODUVI_WEBDAV_INSECURE=1"}});
}

}  // namespace
