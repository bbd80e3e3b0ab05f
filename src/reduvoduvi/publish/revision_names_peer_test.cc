// Revision names and paging on the remote stores, against real sshd and
// Apache WebDAV peers: their ListNamed must page exactly like the local
// store's, or revisions are skipped or listed twice.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <set>

#include "peers/peers.h"
#include "reduvoduvi/blobstore/peer_stores_for_testing.h"
#include "reduvoduvi/publish/revision_names.h"

namespace reduvoduvi::publish {
namespace {

// Reports a record as deleted exactly when its id is in `ids`, with fixed metadata.
// RevisionListOptions does not own the lookup, so it must outlive each listing that uses it.
class DeletedSet final : public RevisionDeleteLookup {
 public:
  std::set<std::string> ids;
  std::optional<RevisionDeleteMetadata> LookupRevisionDelete(
      const format::RevisionRecord& r) const override {
    if (!ids.contains(r.revision_id)) return std::nullopt;
    return RevisionDeleteMetadata{1, "c", "manual"};
  }
};

class RevisionNamesPeerTest : public blobstore::peertest::PeerStoreTest {};

TEST_P(RevisionNamesPeerTest, PagesNewestFirstSkippingDeleted) {
  auto store = store_;
  base::Context ctx;
  State state;
  // "r.2" and "r/3" share a creation time: escaped ids decide ("r%2E2" <
  // "r%2F3").
  for (auto [id, t] :
       {std::pair{"r1", 40}, {"r/3", 30}, {"r.2", 30}, {"r4", 10}}) {
    PublishRevisionInput in;
    in.manifest.revision_id = id;
    // No manifest object is stored in this test; the reference alone is enough to publish.
    in.manifest_ref = {"manifest", {}, {}, 1};
    in.created_at = FromUnixNano(t);
    in.repo_id = "repo";
    in.source_id = "src/one";
    in.writer_client_id = "client";
    in.object_id_key = {'k'};
    auto pub = PublishRevision(ctx, *store, state, {}, in);
    ASSERT_TRUE(pub.has_value()) << pub.error().Message();
  }
  DeletedSet deleted;
  // The newest revision is the deleted one, so each listing meets it before any visible revision.
  deleted.ids = {"r1"};
  for (std::string source : {"", "src/one"}) {
    for (int64_t limit : {0, 1, 2}) {
      RevisionListOptions o;
      o.limit = limit;
      o.source_id = source;
      o.deleted_lookup = &deleted;
      std::vector<std::string> ids;
      // Ten rounds are more than three visible revisions need. A cursor that failed to advance
      // would end in a wrong id list, not an endless loop.
      for (int guard = 0; guard < 10; ++guard) {
        auto page = ListRevisionPage(ctx, *store, o);
        ASSERT_TRUE(page.has_value()) << page.error().Message();
        for (const auto& r : page->revisions) {
          ids.push_back(r.record.revision_id);
        }
        if (page->next_cursor.empty()) break;
        o.cursor = page->next_cursor;
      }
      // Creation times 40, 30 and 10 give key numbers ending in 767, 777 and 797, so ascending
      // names run newest first. The two revisions at 30 share a number, and a cut between them at
      // limit 1 must neither lose nor repeat one.
      EXPECT_EQ(ids, (std::vector<std::string>{"r.2", "r/3", "r4"}))
          << GetParam().name << " source=" << source << " limit=" << limit;
    }
  }
  // The slash in the id must be escaped the same way when writing and when looking up. The
  // reference found must equal the one publishing returned.
  auto got = GetRevisionByID(ctx, *store, "r/3");
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  ASSERT_TRUE(got->has_value());
  EXPECT_EQ((*got)->record_ref, state.revisions["r/3"].record_ref);
  auto none = GetRevisionByID(ctx, *store, "nope");
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->has_value());
}

INSTANTIATE_TEST_SUITE_P(Peers, RevisionNamesPeerTest,
                         blobstore::peertest::PeerCases("publish"),
                         blobstore::peertest::PeerCaseName);

}  // namespace
}  // namespace reduvoduvi::publish
