// One backup run each into a repository on the real sshd and Apache WebDAV
// peers, read back object by object.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>

#include "base/files.h"
#include "peers/peers.h"
#include "reduvoduvi/blobstore/sftp/sftp_store.h"
#include "reduvoduvi/blobstore/webdav/webdav_store.h"
#include "reduvoduvi/capture/local_source.h"
#include "reduvoduvi/repository/backup.h"
#include "reduvoduvi/repository/read_back_for_testing.h"

namespace reduvoduvi::repository {
namespace {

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

std::shared_ptr<blobstore::IterableBlobStore> WebDAVStore() {
  auto* peer = PeerEnv<tess::peers::ApachePeer>::Get();
  if (peer == nullptr) return nullptr;
  auto s = blobstore::webdav::NewStoreWithOptions(
      "http://127.0.0.1:" + std::to_string(peer->http_port()) +
          peer->NewRepoPath(),
      {});
  EXPECT_TRUE(s.has_value()) << s.error().Message();
  return s ? *s : nullptr;
}

std::shared_ptr<blobstore::IterableBlobStore> SftpStore() {
  auto* peer = PeerEnv<tess::peers::SshdPeer>::Get();
  if (peer == nullptr) return nullptr;
  std::string known = peer->dir() + "/known_hosts-backup";
  tess::peers::WriteFile(known, peer->KnownHostsLine() + "\n");
  auto config = std::make_shared<blobstore::sftp::ClientConfig>();
  config->user = peer->user();
  config->private_key_path = peer->client_key_path();
  config->host_key_callback = blobstore::sftp::KnownHostsCallback(known);
  auto s = blobstore::sftp::NewStore(
      {.address = peer->address(),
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
  std::function<std::shared_ptr<blobstore::IterableBlobStore>()> make;
  std::function<std::string()> why;
};

class BackupPeerTest : public testing::TestWithParam<PeerCase> {};

TEST_P(BackupPeerTest, RunPublishesAndReadsBack) {
  const PeerCase& pc = GetParam();
  auto store = pc.make();
  if (store == nullptr) {
    if (tess::peers::BinaryMissing(pc.binary) && !tess::peers::InCI()) {
      GTEST_SKIP() << pc.why();
    }
    FAIL() << pc.name << ": " << pc.why();
  }
  auto dir = base::MkdirTemp("", "backup-peer-*");
  ASSERT_TRUE(dir.has_value());
  std::string src = *dir + "/src";
  std::filesystem::create_directories(src + "/d");
  std::string big(300000, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7);
  std::ofstream(src + "/d/big", std::ios::binary) << big;
  std::ofstream(src + "/small") << "small";
  Options o;
  o.repo_id = "repo";
  o.source_id = "src";
  o.writer_client_id = "client";
  o.object_id_key = {'k', 'e', 'y'};
  o.path_encryption_mode = "path-index-v1";
  auto r = BackupSourceRoots(
      {}, store.get(), std::make_shared<capture::LocalFileSource>(src), {}, o);
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  auto revisions = store->List({}, "revision");
  ASSERT_TRUE(revisions.has_value());
  EXPECT_EQ(revisions->size(), 1u);
  auto material = CryptoMaterial(o);
  ASSERT_TRUE(material.has_value());
  testing_support::ReadBack rb(*store, *material);
  ASSERT_TRUE(rb.Open(r->revision.manifest, r->revision.record.revision_id,
                      "path-index-v1")
                  .ok());
  auto got = rb.Content("d/big");
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_EQ(*got, big);
  EXPECT_EQ(*rb.Content("small"), "small");
  base::IgnoreError(base::RemoveAll(*dir));
}

INSTANTIATE_TEST_SUITE_P(
    Peers, BackupPeerTest,
    testing::Values(
        PeerCase{"webdav", "apache2", WebDAVStore,
                 [] { return PeerEnv<tess::peers::ApachePeer>::Why(); }},
        PeerCase{"sftp", "sshd", SftpStore,
                 [] { return PeerEnv<tess::peers::SshdPeer>::Why(); }}),
    [](const testing::TestParamInfo<PeerCase>& i) { return i.param.name; });

}  // namespace
}  // namespace reduvoduvi::repository
