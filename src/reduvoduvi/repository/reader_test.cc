/*
 * Opens, lists and reads revisions from a temporary on-disk store and compares the results with
 * content that can be generated again. Tests write revisions through the fixture, then open them
 * through the Repository facade with the key and material they were written with. Failures are
 * provoked by removing stored files, flipping a bit in a cached object, or publishing a record and
 * manifest that disagree. The store notes the kinds listed and the ranges read; draining those
 * notes before a step shows what work that step did. Where several revisions share a store, their
 * creation times are shifted apart.
 */
#include "reduvoduvi/repository/reader.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <thread>

#include "reduvoduvi/gc/revision_delete.h"
#include "reduvoduvi/repository/test_repo.h"

namespace reduvoduvi::repository {
namespace {

using testing::FixtureFile;
using testing::FixtureOptions;
using testing::FixtureRevision;
using testing::TempRepo;
using testing::WriteFixtureRevision;

// Deterministic content, so a test can rebuild the expected bytes from size and seed. With seed
// 'a', index 0 gives 'a' and index 1 gives 'a' + 7 = 'h'. The i / 251 term shifts the cycle of 61,
// so the data repeats only after 251 * 61 = 15311 bytes. The chunk size of 100000 is no multiple
// of that, so swapped chunks or shifted offsets show up as a mismatch.
std::string Pattern(size_t n, char seed) {
  std::string s(n, 0);
  for (size_t i = 0; i < n; ++i) s[i] = char(seed + (i * 7 + i / 251) % 61);
  return s;
}

// Goes from char to uint8_t so that expected strings compare directly with what the view returns,
// including values above 127.
std::vector<uint8_t> Bytes(std::string_view s) { return {s.begin(), s.end()}; }

// Sizes are picked around chunks of 100000 bytes: a.txt and top.bin need more than one, b.txt is
// shorter than one, and one file is empty. The trailing 2 on gone.txt is its backup state, which
// CheckFileRange refuses.
std::vector<FixtureFile> Tree() {
  return {
      {"docs", format::kItemDir},
      {"docs/a.txt", format::kItemFile, Pattern(150000, 'a')},
      {"docs/b.txt", format::kItemFile, Pattern(70000, 'b')},
      {"docs/empty", format::kItemFile, ""},
      {"gone.txt", format::kItemFile, "", 2},
      {"top.bin", format::kItemFile, Pattern(300000, 'c')},
  };
}

// Reader options that match how a fixture was written; another key would fail the object id
// checks. The path encryption mode isn't passed on, since opening takes it from the manifest.
ReaderOptions OptionsFor(const FixtureOptions& o) {
  ReaderOptions r;
  r.object_id_key = o.object_id_key;
  r.crypto_material = o.material;
  return r;
}

// GoogleTest makes a new fixture object for each test, so tests don't see each other's stores.
class ReaderTest : public ::testing::Test {
 protected:
  // Returns a value, so it can't use ASSERT macros. A failed write is recorded and an empty
  // revision returned, and the test goes on from there.
  FixtureRevision Write(const FixtureOptions& o,
                        std::vector<FixtureFile> files = Tree()) {
    auto rev = WriteFixtureRevision(repo_.ctx, *repo_.store, o, files);
    EXPECT_TRUE(rev) << rev.error().Message();
    return rev ? *rev : FixtureRevision{};
  }
  Repository Facade(ReaderOptions opts) {
    return Repository{repo_.store.get(), std::move(opts)};
  }
  // Gives nullptr after a recorded failure, which is why callers assert on the view before they
  // use it.
  std::unique_ptr<RevisionView> Open(const FixtureOptions& o,
                                     const std::string& id) {
    auto v = Facade(OptionsFor(o)).OpenRevision(repo_.ctx, id);
    EXPECT_TRUE(v) << v.error().Message();
    return v ? std::move(*v) : nullptr;
  }

  TempRepo repo_;
  FixtureOptions opts_;
};

TEST_F(ReaderTest, ReadsEveryFileWholeAndInRanges) {
  FixtureRevision rev = Write(opts_);
  auto view = Open(opts_, rev.revision_id);
  ASSERT_TRUE(view);
  EXPECT_EQ(view->Record().revision_id, rev.revision_id);
  EXPECT_EQ(view->RecordRef(), rev.published.record_ref);
  EXPECT_EQ(view->ManifestRef(), rev.published.manifest_ref);
  for (const FixtureFile& f : Tree()) {
    // Directories and states above 1 can't be read as files. The empty file stays in: its length
    // is 0, so the read succeeds without reaching a chunk.
    if (f.kind != format::kItemFile || f.backup_state > 1) continue;
    SCOPED_TRACE(f.path);
    auto look = view->Lookup(repo_.ctx, f.path);
    ASSERT_TRUE(look) << look.error().Message();
    // The length comes from the metadata entry, so a wrong recorded size fails the comparison just
    // as wrong bytes would.
    auto got = view->OpenFileRange(repo_.ctx, f.path, 0, look->entry.size);
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(*got, Bytes(f.content));
  }
  // A range across the chunk cut inside top.bin (chunks of 100000 bytes).
  const std::string top = Pattern(300000, 'c');
  // Bytes 1000 to 251000 cross the cuts at 100000 and 200000, so the result is joined from three
  // chunks.
  auto got = view->OpenFileRange(repo_.ctx, "top.bin", 1000, 250000);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(*got, Bytes(top.substr(1000, 250000)));

  auto dir = view->ListDir(repo_.ctx, "docs");
  ASSERT_TRUE(dir) << dir.error().Message();
  // Three files lie under docs; gone.txt and top.bin are at the root and must not appear. Entries
  // carry their full path, not just the last name.
  ASSERT_EQ(dir->size(), 3u);
  EXPECT_EQ((*dir)[0].path, "docs/a.txt");
}

// A range read into a caller's buffer gives what OpenFileRange gives, and
// refuses what it refuses.
TEST_F(ReaderTest, ReadFileRangeIntoABuffer) {
  FixtureRevision rev = Write(opts_);
  auto view = Open(opts_, rev.revision_id);
  ASSERT_TRUE(view);
  struct Case {
    const char* path;
    uint64_t offset, length;
  };
  // docs/b.txt has 70000 bytes: offset 69999 is its last byte and 70000 the first one outside. The
  // remaining rows are a directory, a file in state 2 and a missing path.
  const Case cases[] = {
      {"top.bin", 1000, 250000},  // across a chunk cut
      {"docs/b.txt", 0, 70000},  {"docs/b.txt", 69999, 1},
      {"docs/b.txt", 70000, 1},  {"docs", 0, 1},
      {"gone.txt", 0, 1},        {"no/such/file", 0, 1},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(::testing::Message()
                 << tc.path << " " << tc.offset << "+" << tc.length);
    auto want = view->OpenFileRange(repo_.ctx, tc.path, tc.offset, tc.length);
    std::vector<uint8_t> buf(tc.length);
    auto got = view->ReadFileRange(repo_.ctx, tc.path, tc.offset, buf);
    // OpenFileRange serves as the reference: both must succeed or both must fail. The error texts
    // can be compared because both methods return what CheckFileRange gave them.
    ASSERT_EQ(got.has_value(), want.has_value());
    if (want) {
      EXPECT_EQ(*got, tc.length);
      EXPECT_EQ(buf, *want);
    } else {
      EXPECT_EQ(got.error().Message(), want.error().Message());
    }
  }
}

TEST_F(ReaderTest, OpenFileRangeRefusals) {
  FixtureRevision rev = Write(opts_);
  auto view = Open(opts_, rev.revision_id);
  ASSERT_TRUE(view);
  const uint64_t size = 70000;  // docs/b.txt
  struct Case {
    const char* path;
    uint64_t offset, length;
    const char* want;  // "" = success with `length` bytes
  };
  // The first four rows ask for zero bytes and succeed despite a missing path, a directory and
  // offsets at or past the end. The row with 1 << 63 is one more than the largest int64_t, so the
  // length check refuses it before the size is compared.
  const Case cases[] = {
      {"no/such/file", 0, 0, ""},
      {"docs", 3, 0, ""},
      {"docs/b.txt", size, 0, ""},
      {"docs/b.txt", size + 1, 0, ""},
      {"docs/b.txt", size - 1, 1, ""},
      {"docs/b.txt", size, 1,
       "reduvoduvi repository: file unavailable: file range outside size"},
      {"docs/b.txt", 0, size + 1,
       "reduvoduvi repository: file unavailable: file range outside size"},
      {"docs/b.txt", 0, uint64_t(1) << 63,
       "reduvoduvi repository: file unavailable: requested range too large"},
      {"docs", 0, 1,
       "reduvoduvi repository: file unavailable: docs is not a file"},
      {"gone.txt", 0, 1,
       "reduvoduvi repository: file unavailable: gone.txt state 2"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(::testing::Message()
                 << tc.path << " " << tc.offset << "+" << tc.length);
    // Drains the ranges noted so far, so that the check after a refusal sees just this call's
    // reads.
    repo_.store->TakeRanges();
    auto got = view->OpenFileRange(repo_.ctx, tc.path, tc.offset, tc.length);
    if (*tc.want == 0) {
      ASSERT_TRUE(got) << got.error().Message();
      EXPECT_EQ(got->size(), tc.length);
      continue;
    }
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Message(), tc.want);
    EXPECT_TRUE(base::Is(got.error(), kErrFileUnavailable));
    EXPECT_TRUE(repo_.store->TakeRanges().empty()) << "no chunk read";
  }
  // Kept out of the table because the lookup's own error is passed through for a missing path, and
  // the table expects kErrFileUnavailable for its refusals.
  auto missing = view->OpenFileRange(repo_.ctx, "no/such/file", 0, 1);
  EXPECT_FALSE(missing);
}

TEST_F(ReaderTest, DeletionVisibility) {
  FixtureRevision rev = Write(opts_);
  FixtureOptions other_source = opts_;
  // The second revision belongs to source "other", so the two deletion records below can be told
  // apart by source.
  other_source.source_id = "other";
  other_source.created_at_unix_nano += 10;
  FixtureRevision rev2 = Write(other_source);

  // An ASSERT inside the lambda leaves the lambda alone; the test itself would run on after a
  // failed store.
  auto del = [&](const std::string& id, const std::string& source) {
    gc::RevisionDeleteRecord r;
    r.repo_id = "repo";
    r.source_id = source;
    r.revision_id = id;
    r.deleted_at_unix_nano = 5;
    r.deleted_by_client_id = "tester";
    r.reason = "test";
    ASSERT_TRUE(gc::StoreRevisionDeleteRecord(repo_.ctx, *repo_.store,
                                              opts_.object_id_key, r));
  };
  // The first record names the right source and deletes its revision. The second has the right id
  // but a wrong source, so rev2 has to stay visible.
  del(rev.revision_id, "src");
  del(rev2.revision_id, "not-its-source");

  Repository repo = Facade(OptionsFor(opts_));
  auto opened = repo.OpenRevision(repo_.ctx, rev.revision_id);
  ASSERT_FALSE(opened);
  EXPECT_TRUE(base::Is(opened.error(), kErrRevisionDeleted));
  EXPECT_EQ(opened.error().Message(),
            "reduvoduvi repository: revision deleted: " + rev.revision_id);
  // The same id opens once deleted revisions are allowed: the deletion record hides a revision
  // without removing its objects.
  EXPECT_TRUE(repo.OpenRevisionWithOptions(repo_.ctx, rev.revision_id,
                                           {.allow_deleted = true}));
  // A record of another source does not delete the revision.
  EXPECT_TRUE(repo.OpenRevision(repo_.ctx, rev2.revision_id));

  auto list = repo.ListRevisions(repo_.ctx);
  ASSERT_TRUE(list) << list.error().Message();
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0].record.revision_id, rev2.revision_id);

  // The caller's own lookup is replaced by the repository's records.
  struct NothingDeleted final : publish::RevisionDeleteLookup {
    std::optional<publish::RevisionDeleteMetadata> LookupRevisionDelete(
        const format::RevisionRecord&) const override {
      return std::nullopt;
    }
  } nothing;
  publish::RevisionListOptions lo;
  lo.deleted_lookup = &nothing;
  auto page = repo.ListRevisionPage(repo_.ctx, lo);
  ASSERT_TRUE(page);
  EXPECT_EQ(page->revisions.size(), 1u);
  // Deleted revisions come back when asked for, marked with the details of their deletion record.
  lo.include_deleted = true;
  page = repo.ListRevisionPage(repo_.ctx, lo);
  ASSERT_TRUE(page);
  ASSERT_EQ(page->revisions.size(), 2u);
  // The loop picks the deleted row by id, so the test doesn't depend on the order of the page.
  for (const auto& r : page->revisions) {
    if (r.record.revision_id != rev.revision_id) continue;
    EXPECT_EQ(r.visibility, publish::kVisibilityDeleted);
    EXPECT_EQ(r.deleted_by_client_id, "tester");
    EXPECT_EQ(r.delete_reason, "test");
  }

  auto unknown = repo.OpenRevision(repo_.ctx, "rev-unknown");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().Message(),
            "reduvoduvi repository: revision not found: rev-unknown");
}

TEST_F(ReaderTest, LatestRevisionForSource) {
  Repository repo = Facade(OptionsFor(opts_));
  auto none = repo.LatestRevisionForSource(repo_.ctx, "repo", "src");
  ASSERT_TRUE(none);
  // No revision for a source is a success with an empty optional, not an error.
  EXPECT_FALSE(none->has_value());

  FixtureRevision older = Write(opts_);
  auto found = repo.LatestRevisionForSource(repo_.ctx, "repo", "src");
  ASSERT_TRUE(found && found->has_value());
  EXPECT_EQ((*found)->record.revision_id, older.revision_id);

  // Same source id "src" but another repository and a later time, so this revision becomes the
  // newest of the source. The older one of "repo" still exists, yet the answer must be empty.
  FixtureOptions foreign = opts_;
  foreign.repo_id = "another-repo";
  foreign.created_at_unix_nano += 1000;
  Write(foreign, {{"f", format::kItemFile, "x"}});
  // The newest revision of the source belongs to another repository.
  found = repo.LatestRevisionForSource(repo_.ctx, "repo", "src");
  ASSERT_TRUE(found);
  EXPECT_FALSE(found->has_value());
  // A default Repository has a null store, and the facade refuses it before the reader or the
  // arguments come into play.
  EXPECT_TRUE(Repository{}
                  .LatestRevisionForSource(repo_.ctx, "r", "s")
                  .error()
                  .Message() == "reduvoduvi repository: nil store");
}

TEST_F(ReaderTest, WarningsObject) {
  FixtureRevision plain = Write(opts_);
  // Drains the listings made while writing, so the loop below sees just those of the open. A
  // revision without warnings must not cause its warning kind to be listed.
  repo_.store->TakeLists();
  ASSERT_TRUE(Open(opts_, plain.revision_id));
  for (const auto& kind : repo_.store->TakeLists()) {
    EXPECT_NE(kind, blobstore::kKindRevisionWarning);
  }

  FixtureOptions warned = opts_;
  warned.created_at_unix_nano += 5;
  warned.warnings = {{"docs/a.txt", 1, 1, "file changed", 9}};
  FixtureRevision rev = Write(warned);
  // Opens while the warnings object is present, so the failure below can be put down to its
  // removal.
  ASSERT_TRUE(Open(opts_, rev.revision_id));

  // With the object's file gone the whole open fails, though the manifest and the files are
  // untouched: a warnings object named by the record is required.
  ASSERT_EQ(std::remove(repo_.PathOf(rev.warning_ref).c_str()), 0);
  auto got = Facade(OptionsFor(opts_)).OpenRevision(repo_.ctx, rev.revision_id);
  ASSERT_FALSE(got);
  EXPECT_TRUE(base::Is(got.error(), blobstore::kErrObjectNotFound));
  EXPECT_EQ(got.error().Message(),
            "blobstore: object not found: revision-warning/" +
                format::Hex(rev.warning_ref.id));
}

TEST_F(ReaderTest, ManifestChecks) {
  FixtureRevision rev = Write(opts_);
  // A manifest naming another source, published under a record of "src".
  format::Manifest m = rev.published.manifest;
  m.source_id = "elsewhere";
  m.revision_id = "rev-1-0123456789abcdef0123456789abcdef";
  auto mb = m.CanonicalJSON();
  ASSERT_TRUE(mb);
  // The ref is made with the repository's real key, so the altered manifest passes the id check.
  // The refusal can then come only from comparing its fields with the record.
  auto mref = blobstore::NewObjectRef("manifest", opts_.object_id_key, *mb);
  ASSERT_TRUE(mref);
  ASSERT_FALSE(blobstore::PutBytes(repo_.ctx, *repo_.store, *mref, *mb));
  // The record says source "src" while the manifest it points to says "elsewhere".
  publish::State state;
  publish::PublishRevisionInput in;
  in.manifest = m;
  in.manifest_ref = *mref;
  in.created_at = publish::FromUnixNano(1);
  in.repo_id = "repo";
  in.source_id = "src";
  in.writer_client_id = "w";
  in.object_id_key = opts_.object_id_key;
  auto pub = publish::PublishRevision(repo_.ctx, *repo_.store, state, {}, in);
  ASSERT_TRUE(pub) << pub.error().Message();
  Repository repo = Facade(OptionsFor(opts_));
  auto got = repo.OpenRevision(repo_.ctx, pub->record.revision_id);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(),
            "reduvoduvi repository: object graph corrupt: manifest does not "
            "match revision record");

  // Another key: the manifest's id does not verify.
  ReaderOptions other = OptionsFor(opts_);
  // The stored bytes are intact, but their id computed under this key differs from the one in the
  // record.
  other.object_id_key = {'o', 't', 'h', 'e', 'r'};
  got = Facade(other).OpenRevision(repo_.ctx, rev.revision_id);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(),
            "reduvoduvi repository: object graph corrupt: object id mismatch "
            "for " +
                format::Hex(rev.published.record.manifest_id));

  // No key at all is refused unless the built-in one is asked for.
  ReaderOptions keyless = OptionsFor(opts_);
  // The refusal comes from settling the key, before any object is verified; an empty key would
  // otherwise make VerifyObjectID pass everything.
  keyless.object_id_key.clear();
  got = Facade(keyless).OpenRevision(repo_.ctx, rev.revision_id);
  ASSERT_FALSE(got);
  EXPECT_TRUE(base::Is(got.error(), metadata::kErrNoObjectIDKey));

  // Done last, because the checks above still need this manifest in the store. The missing object
  // must be reported with the manifest's own sentinel.
  ASSERT_EQ(std::remove(repo_.PathOf(rev.published.manifest_ref).c_str()), 0);
  got = repo.OpenRevision(repo_.ctx, rev.revision_id);
  ASSERT_FALSE(got);
  EXPECT_TRUE(base::Is(got.error(), kErrManifestNotFound));
  EXPECT_EQ(got.error().Message(),
            "reduvoduvi repository: manifest not found: " +
                format::Hex(rev.published.record.manifest_id));
}

// The revision is written under the default key given out in full, and read by options that hold
// no key and just ask for the built-in one. Both sides must arrive at the same key for the open to
// verify.
TEST_F(ReaderTest, BuiltInKeyOnRequest) {
  FixtureOptions builtin = opts_;
  builtin.object_id_key.assign(metadata::kDefaultObjectIDKey.begin(),
                               metadata::kDefaultObjectIDKey.end());
  FixtureRevision rev = Write(builtin);
  ReaderOptions o;
  o.use_built_in_object_id_key = true;
  auto view = Facade(o).OpenRevision(repo_.ctx, rev.revision_id);
  ASSERT_TRUE(view) << view.error().Message();
  auto got = (*view)->OpenFileRange(repo_.ctx, "docs/b.txt", 0, 70000);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(*got, Bytes(Pattern(70000, 'b')));
}

// A metadata cache over a map keyed by kind and id, with a mutex because the interface has to
// accept concurrent calls. Hits are returned as copies, so a later change to the map doesn't touch
// bytes already handed out.
class MapCache final : public MetadataCache {
 public:
  std::optional<std::vector<uint8_t>> GetMetadataObject(
      const base::Context&, std::string_view kind,
      const format::ObjectID& id) override {
    std::lock_guard<std::mutex> lk(mu);
    ++gets;
    auto it = objects.find({std::string(kind), id});
    if (it == objects.end()) return std::nullopt;
    return it->second;
  }
  void PutMetadataObject(const base::Context&, std::string_view kind,
                         const format::ObjectID& id,
                         std::span<const uint8_t> bytes) override {
    std::lock_guard<std::mutex> lk(mu);
    objects[{std::string(kind), id}].assign(bytes.begin(), bytes.end());
  }
  std::mutex mu;
  std::map<std::pair<std::string, format::ObjectID>, std::vector<uint8_t>>
      objects;
  int gets = 0;
};

TEST_F(ReaderTest, MetadataCache) {
  FixtureRevision rev = Write(opts_);
  auto cache = std::make_shared<MapCache>();
  ReaderOptions o = OptionsFor(opts_);
  o.metadata_cache = cache;
  {
    // This first view fills the cache; the lookup makes it resolve the metadata needed for
    // top.bin.
    auto view = Facade(o).OpenRevision(repo_.ctx, rev.revision_id);
    ASSERT_TRUE(view) << view.error().Message();
    ASSERT_TRUE((*view)->Lookup(repo_.ctx, "top.bin"));
  }
  EXPECT_FALSE(cache->objects.empty());

  // A metablock gone from the store: only a cache that holds it, verified,
  // can serve it.
  blobstore::ObjectRef block;
  // Takes the last metablock of the revision. The checks below rely on the lookup of top.bin
  // needing this block.
  for (const auto& r : rev.metadata_refs) {
    if (r.kind == blobstore::kKindMetablock) block = r;
  }
  ASSERT_EQ(std::remove(repo_.PathOf(block).c_str()), 0);
  // A new open lists the store again, and the block is no longer in that listing. The resolver has
  // no ref for it and serves it from the cache after checking its id.
  auto view = Facade(o).OpenRevision(repo_.ctx, rev.revision_id);
  ASSERT_TRUE(view);
  EXPECT_TRUE((*view)->Lookup(repo_.ctx, "top.bin"));

  // The same open without a cache: it succeeds, as opening doesn't need the block, and the lookup
  // then fails for want of it.
  auto uncached = Open(opts_, rev.revision_id);
  ASSERT_TRUE(uncached);
  auto got = uncached->Lookup(repo_.ctx, "top.bin");
  ASSERT_FALSE(got);
  EXPECT_EQ(
      got.error().Message(),
      "blobstore: object not found: metadata object " + format::Hex(block.id));

  // A damaged cached copy is refused, not served.
  for (auto& [k, bytes] : cache->objects) {
    // One flipped bit is enough: there is no ref and thus no hash to compare, but the keyed id no
    // longer matches.
    if (k.second == block.id) bytes[bytes.size() / 2] ^= 1;
  }
  view = Facade(o).OpenRevision(repo_.ctx, rev.revision_id);
  ASSERT_TRUE(view);
  // The store can't replace the block here, so the damage surfaces as a corrupt graph and not as a
  // missing object.
  got = (*view)->Lookup(repo_.ctx, "top.bin");
  ASSERT_FALSE(got);
  EXPECT_TRUE(base::Is(got.error(), kErrObjectGraphCorrupt))
      << got.error().Message();
}

TEST_F(ReaderTest, FillerMaterialAndPathEncryption) {
  struct Case {
    const char* name;
    bool configured;
    const char* mode;
  };
  // Pairs default and configured chunk material with several path modes. The unknown mode "rot13"
  // is expected to be recorded in the manifest as an empty mode, and its revision must still be
  // readable.
  const Case cases[] = {
      {"filler, plain paths", false, ""},
      {"filler, sealed paths", false, "path-index-v1"},
      {"configured, sealed paths", true, "path-index-v1"},
      {"configured, unknown mode", true, "rot13"},
  };
  int64_t t = opts_.created_at_unix_nano;
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    FixtureOptions o = opts_;
    // The cases share one store, so each revision gets its own creation time.
    o.created_at_unix_nano = ++t;
    o.path_encryption_mode = tc.mode;
    if (tc.configured) {
      // Another key too: the same chunk ids under other material would
      // conflict with the filler-encrypted objects already stored.
      o.object_id_key.push_back('2');
      o.material.chunk_key.assign(32, 1);
      o.material.chunk_nonce.assign(32, 2);
      o.material.key_id = 3;
    }
    FixtureRevision rev = Write(o);
    EXPECT_EQ(rev.published.manifest.encryption_config.path_encryption_mode,
              std::string(tc.mode) == "path-index-v1" ? "path-index-v1" : "");
    auto view = Open(o, rev.revision_id);
    ASSERT_TRUE(view);
    // Bytes 10 to 140010 of a.txt cross the chunk cut at 100000, so more than one chunk has to be
    // decrypted under the case's material.
    auto got = view->OpenFileRange(repo_.ctx, "docs/a.txt", 10, 140000);
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(*got, Bytes(Pattern(150000, 'a').substr(10, 140000)));
  }
}

TEST_F(ReaderTest, ConcurrentReadsShareTheBudget) {
  FixtureRevision rev = Write(opts_);
  ReaderOptions o = OptionsFor(opts_);
  // Eight readers of 60000 bytes meet a limit of two at a time and 200000 bytes in flight, so some
  // have to wait. The test shows that they all finish with the right bytes, not how many ran
  // together.
  o.range_budget = {.max_concurrency = 2, .max_in_flight_bytes = 200000};
  auto view = Facade(o).OpenRevision(repo_.ctx, rev.revision_id);
  ASSERT_TRUE(view);
  const std::string top = Pattern(300000, 'c');
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&, i] {
      // Offsets run from 0 to 210000 in steps of 30000, so neighbouring ranges overlap and the
      // last ends at 270000, inside the 300000 bytes. Some cross a chunk cut, such as 90000 to
      // 150000.
      const uint64_t off = uint64_t(i) * 30000;
      auto got = (*view)->OpenFileRange(repo_.ctx, "top.bin", off, 60000);
      if (got && *got == Bytes(top.substr(off, 60000))) ++ok;
    });
  }
  // Joining comes before the count is read and before the view and strings that the threads refer
  // to go out of scope.
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), 8);
}

}  // namespace
}  // namespace reduvoduvi::repository
