// Revisions listed, opened and read on the remote stores, against real
// sshd and Apache WebDAV peers: the chunk reads are ranged reads of those
// stores, and the listings their object listings.
#include <gtest/gtest.h>

#include <functional>
#include <memory>

#include "peers/peers.h"
#include "reduvoduvi/blobstore/peer_stores_for_testing.h"
#include "reduvoduvi/repository/reader.h"
#include "reduvoduvi/repository/test_repo.h"

namespace reduvoduvi::repository {
namespace {

class ReaderPeerTest : public blobstore::peertest::PeerStoreTest {};

TEST_P(ReaderPeerTest, ListsOpensAndReadsRanges) {
  auto store = store_;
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

INSTANTIATE_TEST_SUITE_P(Peers, ReaderPeerTest,
                         blobstore::peertest::PeerCases("reader"),
                         blobstore::peertest::PeerCaseName);

}  // namespace
}  // namespace reduvoduvi::repository
