// Test support: object stores on the real sshd and Apache WebDAV peers,
// each in a fresh repository directory, for the tests that run the same
// cases on both. A peer is started once per test binary and stopped at exit.
#ifndef TESSARINE_REDUVODUVI_BLOBSTORE_PEER_STORES_FOR_TESTING_H_
#define TESSARINE_REDUVODUVI_BLOBSTORE_PEER_STORES_FOR_TESTING_H_

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "peers/peers.h"
#include "reduvoduvi/blobstore/sftp/sftp_store.h"
#include "reduvoduvi/blobstore/webdav/webdav_store.h"

namespace reduvoduvi::blobstore::peertest {

template <typename Peer>
class PeerEnv {
 public:
  static Peer* Get() {
    static PeerEnv env;  // destroyed at exit, which stops the peer
    return env.peer_.get();
  }
  static const std::string& Why() { return Get(), why_; }

 private:
  PeerEnv() { peer_ = Peer::Start(&why_); }
  std::unique_ptr<Peer> peer_;
  static inline std::string why_;
};

inline std::shared_ptr<IterableBlobStore> WebDAVStore() {
  auto* peer = PeerEnv<tess::peers::ApachePeer>::Get();
  if (peer == nullptr) return nullptr;
  auto s = webdav::NewStoreWithOptions(
      "http://127.0.0.1:" + std::to_string(peer->http_port()) +
          peer->NewRepoPath(),
      {});
  EXPECT_TRUE(s.has_value()) << s.error().Message();
  return s ? *s : nullptr;
}

inline std::shared_ptr<IterableBlobStore> SftpStore(std::string_view tag) {
  auto* peer = PeerEnv<tess::peers::SshdPeer>::Get();
  if (peer == nullptr) return nullptr;
  std::string known = peer->dir() + "/known_hosts-" + std::string(tag);
  tess::peers::WriteFile(known, peer->KnownHostsLine() + "\n");
  auto config = std::make_shared<sftp::ClientConfig>();
  config->user = peer->user();
  config->private_key_path = peer->client_key_path();
  config->host_key_callback = sftp::KnownHostsCallback(known);
  auto s =
      sftp::NewStore({.address = peer->address(),
                      .root = peer->NewRepoDir(),
                      .ssh_config = config,
                      .timeout = std::chrono::seconds(5),
                      .retry = {.max_attempts = 3,
                                .backoff = std::chrono::milliseconds(1),
                                .max_backoff = std::chrono::milliseconds(4)}});
  EXPECT_TRUE(s.has_value()) << s.error().Message();
  return s ? *s : nullptr;
}

struct PeerCase {
  const char* name;
  const char* binary;
  std::function<std::shared_ptr<IterableBlobStore>()> make;
  std::function<std::string()> why;
};

// The WebDAV and SFTP cases; `tag` names the calling binary's SFTP
// known-hosts file.
inline auto PeerCases(std::string tag) {
  return ::testing::Values(
      PeerCase{"webdav", tess::peers::ApachePeer::kBinary, WebDAVStore,
               [] { return PeerEnv<tess::peers::ApachePeer>::Why(); }},
      PeerCase{"sftp", tess::peers::SshdPeer::kBinary,
               [tag] { return SftpStore(tag); },
               [] { return PeerEnv<tess::peers::SshdPeer>::Why(); }});
}

inline std::string PeerCaseName(const ::testing::TestParamInfo<PeerCase>& i) {
  return i.param.name;
}

// A test run once on each peer (INSTANTIATE_TEST_SUITE_P(Peers, T,
// PeerCases("tag"), PeerCaseName)): the body starts with a store in a fresh
// repository, or does not run. A peer that cannot start skips the test
// only when its binary is missing outside CI; otherwise the test fails.
class PeerStoreTest : public ::testing::TestWithParam<PeerCase> {
 protected:
  void SetUp() override {
    const PeerCase& pc = GetParam();
    store_ = pc.make();
    if (store_ != nullptr) return;
    if (tess::peers::BinaryMissing(pc.binary) && !tess::peers::InCI()) {
      GTEST_SKIP() << pc.why();
    }
    FAIL() << pc.name << ": " << pc.why();
  }

  std::shared_ptr<IterableBlobStore> store_;
};

}  // namespace reduvoduvi::blobstore::peertest

#endif  // TESSARINE_REDUVODUVI_BLOBSTORE_PEER_STORES_FOR_TESTING_H_
