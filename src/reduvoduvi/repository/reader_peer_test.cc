// Revisions listed, opened and read on the remote stores, against real
// sshd and Apache WebDAV peers: the chunk reads are ranged reads of those
// stores, and the listings their object listings.
#include <gtest/gtest.h>

#include <functional>
#include <memory>

#include "peers/peers.h"
#include "reduvoduvi/blobstore/sftp/sftp_store.h"
#include "reduvoduvi/blobstore/webdav/webdav_store.h"
#include "reduvoduvi/repository/reader.h"
#include "reduvoduvi/repository/test_repo.h"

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
  std::string known = peer->dir() + "/known_hosts-reader";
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

class ReaderPeerTest : public ::testing::TestWithParam<PeerCase> {};

TEST_P(ReaderPeerTest, ListsOpensAndReadsRanges) {
  const PeerCase& pc = GetParam();
  auto store = pc.make();
  if (store == nullptr) {
    if (tess::peers::BinaryMissing(pc.binary) && !tess::peers::InCI()) {
      GTEST_SKIP() << pc.why();
    }
    FAIL() << pc.name << ": " << pc.why();
  }
  base::Context ctx;
  std::string content(200000, 0);
  for (size_t i = 0; i < content.size(); ++i) content[i] = char(i * 31 / 7);
  testing::FixtureOptions o;
  o.chunk_size = 70000;
  auto rev = testing::WriteFixtureRevision(
      ctx, *store, o,
      {{"d", format::kItemDir}, {"d/f", format::kItemFile, content}});
  ASSERT_TRUE(rev) << rev.error().Message();

  Repository repo{store.get(), {.object_id_key = o.object_id_key}};
  auto list = repo.ListRevisions(ctx);
  ASSERT_TRUE(list) << list.error().Message();
  ASSERT_EQ(list->size(), 1u);
  auto view = repo.OpenRevision(ctx, rev->revision_id);
  ASSERT_TRUE(view) << view.error().Message();
  auto dir = (*view)->ListDir(ctx, "d");
  ASSERT_TRUE(dir) << dir.error().Message();
  ASSERT_EQ(dir->size(), 1u);
  // Across the chunk cut at 70000 and on a package boundary.
  for (auto [off, len] :
       {std::pair<uint64_t, uint64_t>{0, 200000}, {65536, 1}, {69000, 70000}}) {
    auto got = (*view)->OpenFileRange(ctx, "d/f", off, len);
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(std::string(got->begin(), got->end()), content.substr(off, len));
  }
  auto check = repo.Check(ctx);
  ASSERT_TRUE(check) << check.error().Message();
  EXPECT_TRUE(check->OK()) << check->JSON();
}

INSTANTIATE_TEST_SUITE_P(
    Peers, ReaderPeerTest,
    ::testing::Values(
        PeerCase{"webdav", tess::peers::ApachePeer::kBinary, WebDAVStore,
                 [] { return PeerEnv<tess::peers::ApachePeer>::Why(); }},
        PeerCase{"sftp", tess::peers::SshdPeer::kBinary, SftpStore,
                 [] { return PeerEnv<tess::peers::SshdPeer>::Why(); }}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace reduvoduvi::repository
