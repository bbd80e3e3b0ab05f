/*
 * Checks storing and loading of warning objects against a local store in a temporary directory.
 * One sample object is stored and then reached through full, bare and deliberately wrong
 * references, while object counts show what was really written.
 */
#include "reduvoduvi/publish/warnings.h"

#include <gtest/gtest.h>

#include "reduvoduvi/publish/test_store.h"

namespace reduvoduvi::publish {
namespace {

using testing_support::TempStore;

// Returns equal content on every call, so tests can store it twice or compare a loaded object with
// a new copy.
format::RevisionWarningObject Sample() {
  format::RevisionWarningObject o{1, "repo", "src", "rev", 5, {}};
  o.warnings.push_back({"a/file", 1, 1, "file changed during read", 5});
  return o;
}

TEST(RevisionWarningTest, StoreIsIdempotentAndLoadsByFullOrBareRef) {
  TempStore ts;
  auto first = StoreRevisionWarningObject(ts.ctx, *ts.store, ts.key, Sample());
  ASSERT_TRUE(first.has_value()) << first.error().Message();
  auto second = StoreRevisionWarningObject(ts.ctx, *ts.store, ts.key, Sample());
  ASSERT_TRUE(second.has_value());
  // Equal content under the same key gives the same reference, so the second store adds no object.
  EXPECT_EQ(first->ref, second->ref);
  EXPECT_EQ(first->ref.kind, "revision-warning");
  EXPECT_EQ(ts.Count("revision-warning"), 1u);

  auto full = LoadRevisionWarningObject(ts.ctx, *ts.store, first->ref);
  ASSERT_TRUE(full.has_value());
  EXPECT_EQ(*full, Sample());

  // Only the kind and id are set; zero hash and size make loading search the listing.
  ObjectRef bare{"revision-warning", first->ref.id, {}, 0};
  auto by_id = LoadRevisionWarningObject(ts.ctx, *ts.store, bare);
  ASSERT_TRUE(by_id.has_value()) << by_id.error().Message();
  EXPECT_EQ(*by_id, Sample());
}

TEST(RevisionWarningTest, InvalidObjectIsNotStored) {
  TempStore ts;
  auto o = Sample();
  o.warnings[0].kind = 9;
  EXPECT_FALSE(
      StoreRevisionWarningObject(ts.ctx, *ts.store, ts.key, o).has_value());
  o = Sample();
  o.warnings[0].path = "bad\xff";  // encodes, but not back to the same bytes
  EXPECT_FALSE(
      StoreRevisionWarningObject(ts.ctx, *ts.store, ts.key, o).has_value());
  // Neither refused object may leave anything behind.
  EXPECT_EQ(ts.Count("revision-warning"), 0u);
}

TEST(RevisionWarningTest, ResolveErrors) {
  TempStore ts;
  auto stored = StoreRevisionWarningObject(ts.ctx, *ts.store, ts.key, Sample());
  ASSERT_TRUE(stored.has_value());

  ObjectRef wrong_kind = stored->ref;
  // The other fields still point to a stored object, so the kind alone causes the refusal.
  wrong_kind.kind = "revision";
  auto r = LoadRevisionWarningObject(ts.ctx, *ts.store, wrong_kind);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(base::Is(r.error(), blobstore::kErrInvalidObject));
  EXPECT_EQ(r.error().Message(),
            "blobstore: invalid object: expected revision warning object, got "
            "\"revision\"");

  ObjectRef missing{"revision-warning", {}, {}, 0};
  // One object with another id is stored, so the listing is searched and has no match.
  missing.id.bytes[0] = 0xab;
  auto m = LoadRevisionWarningObject(ts.ctx, *ts.store, missing);
  ASSERT_FALSE(m.has_value());
  EXPECT_TRUE(base::Is(m.error(), blobstore::kErrObjectNotFound));
  EXPECT_EQ(m.error().Message(),
            "blobstore: object not found: revision-warning/" +
                format::Hex(missing.id));

  // A zero hash with a size is used as it is, and fails the read check.
  ObjectRef zero_hash = stored->ref;
  // The size stays nonzero, so this does not count as a bare id and no listing fills in the hash.
  // The error is corruption, not absence, because the object does exist.
  zero_hash.hash = {};
  auto z = ResolveRevisionWarningRef(ts.ctx, *ts.store, zero_hash);
  ASSERT_TRUE(z.has_value());
  EXPECT_EQ(*z, zero_hash);
  auto zl = LoadRevisionWarningObject(ts.ctx, *ts.store, zero_hash);
  ASSERT_FALSE(zl.has_value());
  EXPECT_TRUE(base::Is(zl.error(), blobstore::kErrCorruptObject));
}

}  // namespace
}  // namespace reduvoduvi::publish
