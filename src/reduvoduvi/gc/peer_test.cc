// Mark and finalize on the real sshd and Apache WebDAV peers: a deleted
// revision and an orphan chunk are collected over the network, the
// revision that shares chunks with the deleted one still checks clean, and
// the barrier is released so the next backup runs.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "base/files.h"
#include "peers/peers.h"
#include "reduvoduvi/blobstore/peer_stores_for_testing.h"
#include "reduvoduvi/gc/finalize.h"
#include "reduvoduvi/gc/mark.h"
#include "reduvoduvi/gc/repo_for_testing.h"

namespace reduvoduvi::gc {
namespace {

using namespace testing_support;

// The remote stores answer "unsafe for finalize" until probed.
base::Result<blobstore::BackendCapabilities> Probe(
    blobstore::IterableBlobStore* store) {
  if (auto* s = dynamic_cast<blobstore::sftp::Store*>(store)) {
    return s->ProbeCapabilities({});
  }
  if (auto* w = dynamic_cast<blobstore::webdav::Store*>(store)) {
    return w->ProbeCapabilities({});
  }
  return base::Fail(base::NewError("not a peer store"));
}

size_t Count(blobstore::IterableBlobStore& store, const std::string& kind) {
  auto l = store.List({}, kind);
  EXPECT_TRUE(l.has_value()) << kind << ": " << l.error().Message();
  return l ? l->size() : 0;
}

class CollectPeerTest : public blobstore::peertest::PeerStoreTest {};

TEST_P(CollectPeerTest, MarkAndFinalizeCollectADeletedRevision) {
  auto store = store_;
  auto caps = Probe(store.get());
  ASSERT_TRUE(caps.has_value()) << caps.error().Message();
  ASSERT_FALSE(caps->unsafe_finalize);

  auto dir = base::MkdirTemp("", "gc-peer-*");
  ASSERT_TRUE(dir.has_value());
  base::ScopeExit cleanup([&] { base::IgnoreError(base::RemoveAll(*dir)); });
  const std::string src_a = *dir + "/src-a", src_b = *dir + "/src-b";
  WriteFile(src_a + "/only-a", Pattern(90000, 1));
  WriteFile(src_a + "/dir/shared", Pattern(40000, 2));
  WriteFile(src_b + "/only-b", Pattern(90000, 3));
  WriteFile(src_b + "/dir/shared", Pattern(40000, 2));
  auto a = BackUp(store.get(), src_a);
  ASSERT_TRUE(a.has_value()) << a.error().Message();
  auto b = BackUp(store.get(), src_b);
  ASSERT_TRUE(b.has_value()) << b.error().Message();
  const std::string orphan_bytes = Pattern(5000, 4);
  std::span<const uint8_t> orphan_span(
      reinterpret_cast<const uint8_t*>(orphan_bytes.data()),
      orphan_bytes.size());
  auto orphan = blobstore::NewObjectRef("data", TestKey(), orphan_span);
  ASSERT_TRUE(orphan.has_value());
  ASSERT_FALSE(blobstore::PutBytes({}, *store, *orphan, orphan_span));
  const size_t data = Count(*store, "data");
  const size_t revisions = Count(*store, "revision");
  ASSERT_EQ(revisions, 2u);
  ASSERT_FALSE(StoreDeletion(*store, *a));

  MarkGCOptions mo;
  mo.deleted_revision_ids = {*a};
  mo.include_orphan_chunks = true;
  auto m = MarkGC({}, *store, mo);
  ASSERT_TRUE(m.has_value()) << m.error().Message();
  ASSERT_GT(m->tombstoned.size(), 3u);
  EXPECT_EQ(Count(*store, "tombstone"), m->tombstoned.size());

  FinalizeOptions fo;
  fo.delete_budget = 1000;
  fo.exclude_deleted_revisions = true;
  fo.object_id_key = TestKey();
  fo.owner_client_id = "gc-peer-test";
  FinalizeResult r;
  ASSERT_FALSE(FinalizeStoredTombstones({}, *store, fo, &r));
  EXPECT_FALSE(r.partial) << r.stop_reason;
  EXPECT_TRUE(r.released);
  EXPECT_EQ(r.deleted.size(), m->tombstoned.size());
  auto gone = store->Exists({}, *orphan);
  ASSERT_TRUE(gone.has_value());
  EXPECT_FALSE(*gone);
  // The deleted revision's record object and its own chunk went; the chunk
  // it shares with the kept revision stayed.
  EXPECT_EQ(Count(*store, "revision"), revisions - 1);
  const size_t data_after = Count(*store, "data");
  EXPECT_LT(data_after, data - 1);
  EXPECT_GT(data_after, 0u);
  auto check = CheckRepository(*store);
  ASSERT_TRUE(check.has_value()) << check.error().Message();
  EXPECT_TRUE(check->OK()) << check->JSON();
  EXPECT_EQ(check->revisions_scanned, 1);

  // The barrier was released: the next backup runs at once and checks clean.
  auto again = BackUp(store.get(), src_a);
  ASSERT_TRUE(again.has_value()) << again.error().Message();
  check = CheckRepository(*store);
  ASSERT_TRUE(check.has_value());
  EXPECT_TRUE(check->OK()) << check->JSON();
  EXPECT_EQ(check->revisions_scanned, 2);
}

INSTANTIATE_TEST_SUITE_P(Peers, CollectPeerTest,
                         blobstore::peertest::PeerCases("gc"),
                         blobstore::peertest::PeerCaseName);

}  // namespace
}  // namespace reduvoduvi::gc
