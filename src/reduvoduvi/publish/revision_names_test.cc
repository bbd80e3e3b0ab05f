/*
 * Exercises publishing, paging and lookup by id against real local stores in temporary
 * directories. The same data is read along two paths: through the readable names, and through the
 * fallback that decodes each revision object, reached by publishing through a wrapper without
 * names. Small builders supply inputs and records, and a paging helper follows cursors until they
 * run out. A second wrapper refuses chosen named puts to interrupt a publication. Tests share no
 * stores; within a test, the order of publications matters, because the first one through a named
 * store creates the namespace marker.
 */
#include "reduvoduvi/publish/revision_names.h"

#include <gtest/gtest.h>

#include <set>

#include "reduvoduvi/format/errors.h"
#include "reduvoduvi/publish/test_store.h"

namespace reduvoduvi::publish {
namespace {

using testing_support::TempStore;
using testing_support::Text;

// The same repository seen through a store that offers no named objects.
class NoNamesStore final : public blobstore::IterableBlobStore {
 public:
  // Borrows the store, so the TempStore behind it must outlive this wrapper. Both see the same
  // objects; what is missing here is the NamedBlobStore interface, so publishing through it writes
  // no marker and no names.
  explicit NoNamesStore(blobstore::LocalStore& s) : s_(s) {}
  base::Result<bool> Exists(const base::Context& ctx,
                            const ObjectRef& ref) override {
    return s_.Exists(ctx, ref);
  }
  base::Result<std::unique_ptr<format::ReadCloser>> Get(
      const base::Context& ctx, const ObjectRef& ref) override {
    return s_.Get(ctx, ref);
  }
  base::Error Put(const base::Context& ctx, const ObjectRef& ref,
                  format::Reader& data) override {
    return s_.Put(ctx, ref, data);
  }
  base::Result<std::vector<ObjectRef>> List(const base::Context& ctx,
                                            std::string_view kind) override {
    return s_.List(ctx, kind);
  }

 private:
  blobstore::LocalStore& s_;
};

// Treats a record as deleted when its id is in `ids`. The metadata values are distinctive so that
// a test can check they are copied into the listed revision.
class DeletedSet final : public RevisionDeleteLookup {
 public:
  std::set<std::string> ids;
  std::optional<RevisionDeleteMetadata> LookupRevisionDelete(
      const format::RevisionRecord& r) const override {
    if (!ids.contains(r.revision_id)) return std::nullopt;
    return RevisionDeleteMetadata{99, "deleter", "manual"};
  }
};

// Builds an input that publishes without further setup. The manifest is referenced but not stored.
// An empty `id` asks PublishRevision to generate one.
PublishRevisionInput Input(std::string id, int64_t created,
                           std::string source = "src") {
  PublishRevisionInput in;
  in.manifest.revision_id = std::move(id);
  in.manifest_ref = {"manifest", {}, {}, 10};
  // A nonzero id byte lets a test tell a copied manifest id from a default, all-zero one.
  in.manifest_ref.id.bytes[0] = 7;
  in.created_at = FromUnixNano(created);
  in.repo_id = "repo";
  in.source_id = std::move(source);
  in.writer_client_id = "client";
  in.object_id_key = {'k'};
  return in;
}

// Fills just what the key and name functions need. The slash in the source shows whether the
// by-source directory segment is escaped.
format::RevisionRecord Record(std::string id, int64_t created) {
  format::RevisionRecord r;
  r.revision_id = std::move(id);
  r.created_at_unix_nano = created;
  r.source_id = "a/b";
  return r;
}

// Pins the exact text of keys and names. Names already stored in a repository are found by
// recomputing them, so a change in this text would hide existing revisions.
TEST(RevisionNamesTest, EscapingAndOrderKeys) {
  struct Case {
    std::string in, want;
  } esc[] = {
      {"rev-1_a~$&+:=@Z9", "rev-1_a~$&+:=@Z9"},
      {"a/b", "a%2Fb"},
      {"a.b", "a%2Eb"},
      {"a b%", "a%20b%25"},
      {"\xc3\xa9", "%C3%A9"},
      {"..", "%2E%2E"},
  };
  // Escaping works byte by byte, which is why the two-byte UTF-8 character becomes two escapes. A
  // dot is escaped too, so an id of ".." cannot act as a parent directory, and the percent sign is
  // escaped so that an id containing "%2F" cannot collide with one containing a slash.
  for (const Case& c : esc) {
    EXPECT_EQ(EscapeRevisionPathSegment(c.in), c.want) << c.in;
  }
  struct KeyCase {
    int64_t created;
    std::string want;
  } keys[] = {
      {0, "9223372036854775807-r%2E1"},
      {9223372036854775807, "0000000000000000000-r%2E1"},
      {9223372036854775807 - 42, "0000000000000000042-r%2E1"},
      {1, "9223372036854775806-r%2E1"},
      {-5, "9223372036854775807-r%2E1"},  // saturated, never negative
  };
  // MaxInt64 has 19 digits, so padding to 19 makes byte order agree with numeric order. A creation
  // time of MaxInt64 - 42 leaves 42, padded with 17 zeros. For -5 the difference would not fit in
  // int64, so the number stays at the maximum, the same as for time 0, and just the id separates
  // the two.
  for (const KeyCase& k : keys) {
    EXPECT_EQ(RevisionOrderKey(Record("r.1", k.created)), k.want) << k.created;
  }
  // Slashes in the id and source must not add path levels: each value stays one segment, and the
  // by-source and by-time names end in the same order key.
  format::RevisionRecord r = Record("x/y", 0);
  EXPECT_EQ(RevisionByIDName("x/y"), "revisions/by-id/x%2Fy.json");
  EXPECT_EQ(RevisionBySourceName(r),
            "revisions/by-source/a%2Fb/9223372036854775807-x%2Fy.json");
  EXPECT_EQ(RevisionByTimeName(r),
            "revisions/by-time/9223372036854775807-x%2Fy.json");
}

TEST(RevisionNamesTest, PublishWritesObjectAndNames) {
  TempStore ts;
  State state;
  // With no id given, the generated one starts with the creation time, here "rev-1000-", followed
  // by a suffix the test does not pin.
  PublishRevisionInput in = Input("", 1000);
  in.parent_revision_ids = {"rev-0"};
  ObjectRef extra{"data", {}, {}, 3};
  auto pub = PublishRevision(ts.ctx, *ts.store, state, {extra}, in);
  ASSERT_TRUE(pub.has_value()) << pub.error().Message();
  EXPECT_TRUE(pub->record.revision_id.starts_with("rev-1000-"));
  EXPECT_EQ(pub->manifest.revision_id, pub->record.revision_id);
  EXPECT_EQ(pub->record.source_consistency_mode, "best-effort-live");
  EXPECT_EQ(pub->record.manifest_id, in.manifest_ref.id);
  ASSERT_EQ(pub->object_refs.size(), 3u);
  EXPECT_EQ(pub->object_refs[0], pub->record_ref);
  EXPECT_EQ(pub->object_refs[1], in.manifest_ref);
  EXPECT_EQ(pub->object_refs[2], extra);
  EXPECT_EQ(state.PublishedRevisions().size(), 1u);

  // The three names hold full copies of the record, not pointers to it, so their bytes are
  // compared with those of the stored object.
  auto stored = blobstore::GetBytes(ts.ctx, *ts.store, pub->record_ref);
  ASSERT_TRUE(stored.has_value());
  for (const std::string& name :
       {RevisionByIDName(pub->record.revision_id),
        RevisionBySourceName(pub->record), RevisionByTimeName(pub->record)}) {
    auto rc = ts.store->GetNamed(ts.ctx, name);
    ASSERT_TRUE(rc.has_value()) << name;
    auto b = format::ReadAll(**rc);
    // An error converts to true when it is set, so ASSERT_FALSE means that closing succeeded.
    ASSERT_FALSE((*rc)->Close());
    ASSERT_TRUE(b.has_value());
    EXPECT_EQ(*b, *stored) << name;
  }
  auto marker = ts.store->GetNamed(ts.ctx, "revisions/format-v1.json");
  ASSERT_TRUE(marker.has_value());
  auto mb = format::ReadAll(**marker);
  ASSERT_FALSE((*marker)->Close());
  ASSERT_TRUE(mb.has_value());
  EXPECT_EQ(Text(*mb),
            "{\"formatVersion\":1,\"kind\":\"reduvoduvi.revisionNamespace\"}");
  // The marker's length is pinned along with its text, because a later publication writes the
  // marker again, and a named put with different bytes is refused as a conflict.
  EXPECT_EQ(mb->size(), 57u);

  // Publishing the same bytes again succeeds; the names-path lookup hands
  // back the stored object's own reference.
  PublishRevisionInput same = in;
  // The generated id is passed back explicitly so that the record encodes to the same bytes and
  // its names match those already stored. The extra reference is dropped below, which does not
  // matter because it is not part of the record.
  same.manifest.revision_id = pub->record.revision_id;
  same.parent_revision_ids = {"rev-0"};
  ASSERT_TRUE(PublishRevision(ts.ctx, *ts.store, state, {}, same).has_value());
  auto got = GetRevisionByID(ts.ctx, *ts.store, pub->record.revision_id);
  ASSERT_TRUE(got.has_value());
  ASSERT_TRUE(got->has_value());
  // The record comes back through its name, while the reference must be that of the stored object,
  // including its id. Visibility stays empty because a lookup by id does not apply deletions.
  EXPECT_EQ((*got)->record, pub->record);
  EXPECT_EQ((*got)->record_ref, pub->record_ref);
  EXPECT_EQ((*got)->visibility, "");
}

// Publishes revisions a, b, c (b and c share a creation time).
void PublishThree(TempStore& ts, blobstore::BlobStore& via) {
  // Publishes "c" before "b", so a listing that returned insertion order would fail. `via` must
  // write into the store of `ts` for later reads to see the data. A failed assertion returns from
  // this helper alone, not from the calling test.
  State state;
  for (auto [id, t] : {std::pair{"a", 10}, {"c", 20}, {"b", 20}}) {
    ASSERT_TRUE(
        PublishRevision(ts.ctx, via, state, {}, Input(id, t)).has_value());
  }
}

// Collects the ids of consecutive pages. The options are taken by value, so the cursor moved here
// does not leak into the caller's next query. The round limit turns a stuck cursor into a wrong
// list instead of a hang.
std::vector<std::string> PageThrough(TempStore& ts,
                                     blobstore::IterableBlobStore& store,
                                     RevisionListOptions o) {
  std::vector<std::string> ids;
  for (int guard = 0; guard < 10; ++guard) {
    auto page = ListRevisionPage(ts.ctx, store, o);
    EXPECT_TRUE(page.has_value()) << page.error().Message();
    // Fatal assertions need a function returning void, so the failure is recorded above and the
    // loop must stop here, before the missing page is used.
    if (!page) break;
    for (const auto& r : page->revisions) ids.push_back(r.record.revision_id);
    if (page->next_cursor.empty()) break;
    o.cursor = page->next_cursor;
  }
  return ids;
}

TEST(RevisionNamesTest, BothPathsListNewestFirstAndPageEachOnce) {
  TempStore named;
  PublishThree(named, *named.store);
  TempStore plain;
  NoNamesStore no_names(*plain.store);
  // Publishing through the wrapper leaves three revision objects and no namespace marker, which is
  // what later sends the reads of this store to the fallback.
  PublishThree(plain, no_names);
  EXPECT_EQ(plain.Count("revision"), 3u);
  // The local store has names but no marker here: the fallback serves it.
  for (auto* ts : {&named, &plain}) {
    // Limit 0 means no limit. Limit 1 cuts between "b" and "c", which share time 20, so a cursor
    // holding the time alone would skip or repeat one. Limit 3 is an exact fit and 4 exceeds the
    // number of revisions.
    for (int64_t limit : {0, 1, 2, 3, 4}) {
      RevisionListOptions o;
      o.limit = limit;
      EXPECT_EQ(PageThrough(*ts, *ts->store, o),
                (std::vector<std::string>{"b", "c", "a"}))
          << "limit " << limit << (ts == &named ? " names" : " fallback");
      // Each revision has this source, so the filtered query must give the same list. The cursor
      // in `o` is still empty because paging worked on a copy.
      o.source_id = "src";
      EXPECT_EQ(PageThrough(*ts, *ts->store, o),
                (std::vector<std::string>{"b", "c", "a"}));
    }
  }
  RevisionListOptions all3;
  // When the limit equals what is left, the cursor must be empty, so a reader is not sent to fetch
  // an empty page.
  all3.limit = 3;
  auto page = ListRevisionPage(plain.ctx, no_names, all3);
  ASSERT_TRUE(page.has_value());
  EXPECT_EQ(page->revisions.size(), 3u);
  EXPECT_EQ(page->next_cursor, "");
}

TEST(RevisionNamesTest, DeletedRevisionsAreSkippedWithoutLosingAny) {
  TempStore ts;
  State state;
  for (auto [id, t] :
       {std::pair{"r1", 40}, {"r2", 30}, {"r3", 20}, {"r4", 10}}) {
    ASSERT_TRUE(PublishRevision(ts.ctx, *ts.store, state, {}, Input(id, t))
                    .has_value());
  }
  DeletedSet deleted;
  // The deleted revision is the newest. With limit 2 the page must read on past it and return r2
  // and r3; counting it towards the limit would give a short page.
  deleted.ids = {"r1"};
  RevisionListOptions o;
  o.limit = 2;
  o.deleted_lookup = &deleted;
  auto first = ListRevisionPage(ts.ctx, *ts.store, o);
  ASSERT_TRUE(first.has_value());
  ASSERT_EQ(first->revisions.size(), 2u);
  EXPECT_EQ(first->revisions[0].record.revision_id, "r2");
  EXPECT_EQ(first->revisions[1].record.revision_id, "r3");
  EXPECT_EQ(first->revisions[0].visibility, "active");
  // The cursor has to resume right after r3. Starting later would lose r4, and starting earlier
  // would repeat r3.
  o.cursor = first->next_cursor;
  auto second = ListRevisionPage(ts.ctx, *ts.store, o);
  ASSERT_TRUE(second.has_value());
  ASSERT_EQ(second->revisions.size(), 1u);
  EXPECT_EQ(second->revisions[0].record.revision_id, "r4");
  EXPECT_EQ(second->next_cursor, "");

  // Including deleted revisions still needs the lookup, which is what marks r1 as deleted and
  // supplies the metadata. With no limit, the four come in one page, r1 first.
  RevisionListOptions inc;
  inc.include_deleted = true;
  inc.deleted_lookup = &deleted;
  auto all = ListRevisionPage(ts.ctx, *ts.store, inc);
  ASSERT_TRUE(all.has_value());
  ASSERT_EQ(all->revisions.size(), 4u);
  EXPECT_EQ(all->revisions[0].visibility, "deleted");
  EXPECT_EQ(all->revisions[0].deleted_by_client_id, "deleter");
  EXPECT_EQ(all->revisions[0].delete_reason, "manual");
  EXPECT_EQ(all->revisions[0].deleted_at_unix_nano, 99);
}

TEST(RevisionNamesTest, MissingByTimeNameHidesARevision) {
  TempStore ts;
  State state;
  // This publication creates the marker, so the reads below go through the names. It also provides
  // the one revision that must stay visible.
  ASSERT_TRUE(PublishRevision(ts.ctx, *ts.store, state, {}, Input("r1", 5))
                  .has_value());
  // An interrupted publication: by-id and by-source written, by-time not.
  format::RevisionRecord half;
  // The record is filled in by hand so that it encodes canonically. Only its names are written,
  // with no revision object.
  half.format_version = 1;
  half.repo_id = "repo";
  half.source_id = "src";
  half.revision_id = "r2";
  half.created_at_unix_nano = 6;
  half.source_consistency_mode = "best-effort-live";
  auto bytes = half.CanonicalJSON();
  ASSERT_TRUE(bytes.has_value());
  for (const std::string& name :
       {RevisionByIDName("r2"), RevisionBySourceName(half)}) {
    // Each put consumes its reader, so every name gets a new one over the same bytes.
    format::BytesReader r(*bytes);
    ASSERT_FALSE(ts.store->PutNamed(ts.ctx, name, r));
  }
  RevisionListOptions o;
  // Filtering by source is the interesting case: the by-source name of r2 exists, so the listing
  // must also require the by-time name before returning it. Lookup by id follows the same rule
  // further down.
  o.source_id = "src";
  auto page = ListRevisionPage(ts.ctx, *ts.store, o);
  ASSERT_TRUE(page.has_value());
  ASSERT_EQ(page->revisions.size(), 1u);
  EXPECT_EQ(page->revisions[0].record.revision_id, "r1");
  auto got = GetRevisionByID(ts.ctx, *ts.store, "r2");
  ASSERT_TRUE(got.has_value());
  EXPECT_FALSE(got->has_value());
}

TEST(RevisionNamesTest, NotFoundAndDuplicates) {
  TempStore named;
  PublishThree(named, *named.store);
  // An unknown id is an empty result, not an error, both here through the names and below through
  // the fallback.
  auto none = GetRevisionByID(named.ctx, *named.store, "zzz");
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->has_value());

  TempStore plain;
  NoNamesStore no_names(*plain.store);
  PublishThree(plain, no_names);
  auto none2 = GetRevisionByID(plain.ctx, no_names, "zzz");
  ASSERT_TRUE(none2.has_value());
  EXPECT_FALSE(none2->has_value());
  auto found = GetRevisionByID(plain.ctx, no_names, "c");
  ASSERT_TRUE(found.has_value());
  ASSERT_TRUE(found->has_value());
  EXPECT_EQ((*found)->record.created_at_unix_nano, 20);

  // A second object claiming id "a" with another creation time.
  State state;
  // Time 99 instead of 10 gives different record bytes and so a second object. Without names
  // nothing collides while publishing, and the repeated id shows up when the objects are scanned.
  ASSERT_TRUE(PublishRevision(plain.ctx, no_names, state, {}, Input("a", 99))
                  .has_value());
  auto dup = ListRevisionPage(plain.ctx, no_names, {});
  ASSERT_FALSE(dup.has_value());
  EXPECT_TRUE(base::Is(dup.error(), format::kErrInvalidCanonical));
  EXPECT_EQ(dup.error().Message(),
            "reduvoduvi format: invalid canonical value: duplicate revision id "
            "\"a\"");
}

TEST(RevisionNamesTest, NonCanonicalNamedRecordFailsTheListing) {
  TempStore ts;
  PublishThree(ts, *ts.store);
  // Valid JSON, but not a complete revision record, so strict decoding must refuse it.
  std::string junk = "{\"revisionID\":\"x\"}";
  format::BytesReader r(std::span<const uint8_t>(
      reinterpret_cast<const uint8_t*>(junk.data()), junk.size()));
  // A key number of zero sorts before the three real names, so the listing meets this entry first.
  // One unreadable record fails the whole page; skipping it would silently hide a revision.
  ASSERT_FALSE(ts.store->PutNamed(
      ts.ctx, "revisions/by-time/0000000000000000000-x.json", r));
  auto page = ListRevisionPage(ts.ctx, *ts.store, {});
  ASSERT_FALSE(page.has_value());
  EXPECT_TRUE(base::Is(page.error(), format::kErrInvalidCanonical));
}

}  // namespace
}  // namespace reduvoduvi::publish

namespace reduvoduvi::publish {
namespace {

// The local store with its named puts refused for names containing `fail`.
class FailingNamesStore final : public blobstore::IterableBlobStore,
                                public blobstore::NamedBlobStore {
 public:
  // Borrows the store and keeps its own copy of the text to match. Unlike the wrapper without
  // names, this one is also a NamedBlobStore, so publishing through it attempts the names.
  FailingNamesStore(blobstore::LocalStore& s, std::string fail)
      : s_(s), fail_(std::move(fail)) {}
  base::Result<bool> Exists(const base::Context& ctx,
                            const ObjectRef& ref) override {
    return s_.Exists(ctx, ref);
  }
  base::Result<std::unique_ptr<format::ReadCloser>> Get(
      const base::Context& ctx, const ObjectRef& ref) override {
    return s_.Get(ctx, ref);
  }
  // Object puts are passed through, so a revision object can be stored even though its publication
  // then fails on a name.
  base::Error Put(const base::Context& ctx, const ObjectRef& ref,
                  format::Reader& data) override {
    return s_.Put(ctx, ref, data);
  }
  base::Result<std::vector<ObjectRef>> List(const base::Context& ctx,
                                            std::string_view kind) override {
    return s_.List(ctx, kind);
  }
  base::Result<bool> ExistsNamed(const base::Context& ctx,
                                 std::string_view name) override {
    return s_.ExistsNamed(ctx, name);
  }
  base::Result<std::unique_ptr<format::ReadCloser>> GetNamed(
      const base::Context& ctx, std::string_view name) override {
    return s_.GetNamed(ctx, name);
  }
  base::Result<blobstore::NamedListPage> ListNamed(
      const base::Context& ctx, std::string_view prefix,
      const blobstore::NamedListOptions& o) override {
    return s_.ListNamed(ctx, prefix, o);
  }
  base::Error PutNamed(const base::Context& ctx, std::string_view name,
                       format::Reader& data) override {
    // Refuses before the wrapped store is touched, so a refused name leaves nothing behind.
    if (name.find(fail_) != std::string_view::npos) {
      return base::NewError("injected put failure");
    }
    return s_.PutNamed(ctx, name, data);
  }

 private:
  blobstore::LocalStore& s_;
  std::string fail_;
};

TEST(RevisionNamesFailureTest, InterruptedNamesLeaveTheRevisionInvisible) {
  TempStore ts;
  State state;
  // A first complete publication sets up the marker and a baseline of one visible revision.
  ASSERT_TRUE(PublishRevision(ts.ctx, *ts.store, state, {}, Input("r1", 1))
                  .has_value());
  for (const char* step : {"by-id", "by-source", "by-time"}) {
    FailingNamesStore failing(*ts.store, step);
    // A new id in each round keeps it independent of revisions completed in earlier rounds.
    std::string id = std::string("r-") + step;
    auto pub = PublishRevision(ts.ctx, failing, state, {}, Input(id, 2));
    ASSERT_FALSE(pub.has_value()) << step;
    // The store's error must reach the caller with its message unchanged, and the failed revision
    // must not enter the in-memory state.
    EXPECT_EQ(pub.error().Message(), "injected put failure");
    EXPECT_FALSE(state.revisions.contains(id)) << step;
    auto got = GetRevisionByID(ts.ctx, *ts.store, id);
    ASSERT_TRUE(got.has_value());
    EXPECT_FALSE(got->has_value()) << step;
    auto page = ListRevisionPage(ts.ctx, *ts.store, {});
    ASSERT_TRUE(page.has_value());
    // The state holds successful publications only, so its size is the expected listing size: 1, 2
    // and 3 after the failures, and 2, 3 and 4 after the reruns.
    EXPECT_EQ(page->revisions.size(), state.revisions.size()) << step;
    // A rerun through the working store completes the names.
    ASSERT_TRUE(
        PublishRevision(ts.ctx, *ts.store, state, {}, Input(id, 2)).has_value())
        << step;
    // The rerun used the same id and time, so any name already written held identical bytes and
    // did not conflict.
    auto again = GetRevisionByID(ts.ctx, *ts.store, id);
    ASSERT_TRUE(again.has_value());
    EXPECT_TRUE(again->has_value()) << step;
    auto all = ListRevisionPage(ts.ctx, *ts.store, {});
    ASSERT_TRUE(all.has_value());
    EXPECT_EQ(all->revisions.size(), state.revisions.size()) << step;
  }
}

TEST(RevisionNamesFailureTest, DifferentBytesUnderAnExistingNameConflict) {
  TempStore ts;
  State state;
  ASSERT_TRUE(PublishRevision(ts.ctx, *ts.store, state, {}, Input("r1", 1))
                  .has_value());
  PublishRevisionInput other = Input("r1", 1);
  // The id, source and time are unchanged, so the names are the same, while the writer id changes
  // the record's bytes. Object references depend on content, so the conflict comes from a name
  // that already holds other bytes.
  other.writer_client_id = "someone-else";
  auto pub = PublishRevision(ts.ctx, *ts.store, state, {}, other);
  ASSERT_FALSE(pub.has_value());
  EXPECT_TRUE(base::Is(pub.error(), blobstore::kErrObjectConflict));
  // The failed attempt must not replace the earlier entry for the same id.
  EXPECT_EQ(state.revisions.at("r1").record.writer_client_id, "client");
}

}  // namespace
}  // namespace reduvoduvi::publish
