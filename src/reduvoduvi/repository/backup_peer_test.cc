// One backup run each into a repository on the real sshd and Apache WebDAV
// peers, read back object by object.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>

#include "base/files.h"
#include "peers/peers.h"
#include "reduvoduvi/blobstore/peer_stores_for_testing.h"
#include "reduvoduvi/capture/local_source.h"
#include "reduvoduvi/repository/backup.h"
#include "reduvoduvi/repository/read_back_for_testing.h"

namespace reduvoduvi::repository {
namespace {

// Parameterized over the peers: the base class supplies store_, and the suite instantiation below
// runs the body once for each case PeerCases yields.
class BackupPeerTest : public blobstore::peertest::PeerStoreTest {};

TEST_P(BackupPeerTest, RunPublishesAndReadsBack) {
  auto store = store_;
  auto dir = base::MkdirTemp("", "backup-peer-*");
  ASSERT_TRUE(dir.has_value());
  std::string src = *dir + "/src";
  std::filesystem::create_directories(src + "/d");
  std::string big(300000, '\0');
  // Multiplying by 7 fills the file with a pattern that repeats every 256 bytes: 7 is odd, so each
  // byte value turns up once per period, and i = 256 gives 1792, which is 0 again in the low byte.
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
  // The count is exact, so the peer's repository has to start empty; a revision left by an earlier
  // run would fail it.
  EXPECT_EQ(revisions->size(), 1u);
  auto material = CryptoMaterial(o);
  ASSERT_TRUE(material.has_value());
  testing_support::ReadBack rb(*store, *material);
  // The reader must be given the same path mode the run was written with.
  ASSERT_TRUE(rb.Open(r->revision.manifest, r->revision.record.revision_id,
                      "path-index-v1")
                  .ok());
  auto got = rb.Content("d/big");
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_EQ(*got, big);
  EXPECT_EQ(*rb.Content("small"), "small");
  base::IgnoreError(base::RemoveAll(*dir));
}

INSTANTIATE_TEST_SUITE_P(Peers, BackupPeerTest,
                         blobstore::peertest::PeerCases("backup"),
                         blobstore::peertest::PeerCaseName);

}  // namespace
}  // namespace reduvoduvi::repository
