/*
 * Checks how an Aggregator opens libraries, lists and resolves their scopes, applies hot mutations
 * and closes. Tests that need real stores build small libraries under the fixture's root, adjust
 * the manifest entries they get back, and open them either straight from those entries or through
 * a manifest written to the same root. First-format behaviour runs instead against a fake hot
 * store that writes its calls to a log owned by the test, and path joining is compared with a
 * slower reference version. Error texts are compared in full, so rewording a message in the
 * library breaks a test here.
 */
#include "zodoriduvi/multilib/aggregator.h"

#include <gtest/gtest.h>

#include "zodoriduvi/cold/records.h"
#include "zodoriduvi/multilib/testlib_test.h"

namespace zodoriduvi::multilib {
namespace {

using testing::BuildLibrary;
using testing::TreeSource;
using V = std::vector<std::string>;

// Six entries, three files and three directories, which is the item count the status test expects.
// The children of a/b are added as z.txt, sub, c.txt on purpose out of order, so a listing that
// comes back as c.txt, z.txt, sub/ shows real sorting.
TreeSource SmallTree() {
  TreeSource t;
  t.File("top.txt", 5, 100);
  t.Dir("a", 100);
  t.Dir("a/b", 100);
  t.File("a/b/z.txt", 1, 100);
  t.Dir("a/b/sub", 100);
  t.File("a/b/c.txt", 2, 100);
  return t;
}

class AggregatorTest : public testing::LibTest {
 protected:
  // Builds the library on disk and returns its manifest entry. Directories are laid out as
  // root/id/generation, so the default generation is what puts the "1" into relative paths such as
  // "b/1/hot.v2.leveldb" in the tests below.
  LibraryManifestEntry Lib(const std::string& id, const std::string& scope,
                           Generation gen = 1) {
    TreeSource t = SmallTree();
    return BuildLibrary(root(), id, scope, t, gen);
  }
};

// Covers opening from entries that are already in memory, with no manifest directory to resolve
// paths against. The second argument of OpenReadEntries decides whether a hot store has to be
// empty.
TEST_F(AggregatorTest, PinnedOpensRefuseWhatTheyCannotServe) {
  LibraryManifestEntry a = Lib("a", "photos");
  LibraryManifestEntry b = Lib("b", "docs");

  LibraryManifestEntry relative = b;
  relative.hot_dir = "b/1/hot.v2.leveldb";
  auto r = Aggregator::OpenReadEntries({a, relative}, true);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(),
            "immutable descriptors require absolute paths");
  // A disabled entry is skipped before its directories are looked at.
  relative.enabled = false;
  auto skipped = Aggregator::OpenReadEntries({a, relative}, true);
  ASSERT_TRUE(skipped) << skipped.error().Message();
  EXPECT_EQ((*skipped)->shards().size(), 1u);
  // A base::Error converts to true when it holds a failure, so EXPECT_FALSE here means the close
  // succeeded. A base::Result works the other way round and is true on success.
  EXPECT_FALSE((*skipped)->Close());

  LibraryManifestEntry no_formats = b;
  // Two empty formats are refused here, while the manifest open further down accepts the same pair
  // as a first-format library.
  no_formats.cold_format = no_formats.hot_format = "";
  auto f = Aggregator::OpenReadEntries({no_formats}, true);
  ASSERT_FALSE(f);
  EXPECT_EQ(f.error().Message(),
            "library \"b\" has mismatched cold-v2-file formats cold=\"\" "
            "hot=\"\"");

  // A hot store holding a change is refused as an immutable view; the
  // first library's read-only views are released again, so its store can
  // be opened writable afterwards.
  {
    // Puts one record into b's hot store and closes it again before the aggregator opens the same
    // directory.
    auto hot = hotv2::OpenExisting(b.hot_dir);
    ASSERT_TRUE(hot);
    ASSERT_FALSE(hot->Upsert({"new.txt", pathorder::kKindFile, 1, 1, 0644}));
    ASSERT_FALSE(hot->Close());
  }
  auto nonempty = Aggregator::OpenReadEntries({a, b}, true);
  ASSERT_FALSE(nonempty);
  EXPECT_EQ(nonempty.error().Message(),
            "open hot-v2 store for library \"b\": hotv2: immutable view "
            "requires empty hot state");
  auto writable = hotv2::OpenExisting(a.hot_dir);
  EXPECT_TRUE(writable) << writable.error().Message();
  if (writable) {
    EXPECT_FALSE(writable->Close());
  }

  // Without the empty requirement the same library opens read-only.
  auto ro = Aggregator::OpenReadEntries({a, b}, false);
  ASSERT_TRUE(ro) << ro.error().Message();
  // The mutation targets "a", whose hot store is still empty, so the refusal comes from the
  // read-only view and not from b's stored change.
  auto refused =
      (*ro)->ApplyHotMutations("a", {{"upsert", "x", false, 1, 1, 0644}});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), "hotv2: read-only view");
  EXPECT_FALSE((*ro)->Close());
}

// Relative directories in a manifest are resolved against the directory holding the manifest, and
// the formats of each entry decide which readers open it.
TEST_F(AggregatorTest, ManifestOpenResolvesAndChecksFormats) {
  LibraryManifestEntry a = Lib("a", "photos");
  const std::string manifest = root() + "/library_manifest.json";
  LibraryManifestEntry rel = a;
  rel.cold_dir = "a/1/cold.v2.file";
  // The "./" segment has to disappear from the resolved path: the shard must report
  // root/a/1/hot.v2.leveldb.
  rel.hot_dir = "a/1/./hot.v2.leveldb";
  // This library has the same scope as "a" but is disabled, so it must neither get a shard nor
  // clash with the enabled one.
  LibraryManifestEntry off = Lib("b", "photos");
  off.enabled = false;
  ASSERT_FALSE(WriteManifestCommitted(manifest, 2, {rel, off}).error);
  auto agg = Aggregator::OpenManifest(manifest);
  ASSERT_TRUE(agg) << agg.error().Message();
  ASSERT_EQ((*agg)->shards().size(), 1u);
  EXPECT_EQ((*agg)->shards()[0]->hot_dir, root() + "/a/1/hot.v2.leveldb");
  EXPECT_FALSE((*agg)->Close());

  // The two half-filled pairs fail with different messages: a known cold format without its hot
  // format is a mismatch, while an empty cold format beside "hot-v2" is an unsupported pair.
  struct Case {
    std::string cold, hot, want;
  } cases[] = {
      {"cold-v2-file", "",
       "library \"a\" has mismatched cold-v2-file formats "
       "cold=\"cold-v2-file\" "
       "hot=\"\""},
      {"", "hot-v2",
       "library \"a\" has unsupported zodoriduvi formats cold=\"\" "
       "hot=\"hot-v2\"; supported v2 cold format is \"cold-v2-file\" with hot "
       "format \"hot-v2\""},
      // No formats: a first-format library, read by the legacy readers
      // (which refuse the index-file item.bin).
      {"", "", "open cold snapshot for library \"a\": invalid item header"},
  };
  // Each round overwrites the manifest with the entry that opened correctly above, so the formats
  // alone account for the failure.
  for (const Case& c : cases) {
    LibraryManifestEntry e = rel;
    e.cold_format = c.cold;
    e.hot_format = c.hot;
    ASSERT_FALSE(WriteManifestCommitted(manifest, 2, {e}).error);
    auto bad = Aggregator::OpenManifest(manifest);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().Message(), c.want);
  }
}

// A first-format hot store that records what happens to it.
class FakeHot : public FirstFormatHot {
 public:
  // The log is borrowed, not owned, and must outlive the fake, because Close still writes to it.
  FakeHot(std::vector<std::string>* log, std::string name, bool fail_close)
      : log_(log), name_(std::move(name)), fail_close_(fail_close) {}
  base::Error Upsert(const HotMetadata& r) override {
    if (r.path.empty()) return base::NewError("missing hot metadata path");
    // Appends without replacing an earlier record of the same path, so the size of records_ equals
    // the number of accepted upserts.
    records_.push_back(r);
    return {};
  }
  base::Result<std::vector<HotMetadata>> ScanAll() const override {
    return records_;
  }
  base::Error Close() override {
    // Logged before the failure is returned, so a close that fails still shows up in the log.
    log_->push_back("close " + name_);
    if (fail_close_) return base::NewError("close " + name_ + " failed");
    return {};
  }
  std::vector<HotMetadata> records_;

 private:
  std::vector<std::string>* log_;
  std::string name_;
  bool fail_close_;
};

// A failing shard must not stop the others from being closed, and the caller has to see both
// failures, one per line, in shard order.
TEST_F(AggregatorTest, CloseJoinsShardErrorsInOrder) {
  std::vector<std::string> log;
  std::vector<std::shared_ptr<Shard>> shards;
  for (const char* name : {"one", "two"}) {
    auto s = std::make_shared<Shard>();
    s->library_id = name;
    s->runtime = std::make_shared<ShardRuntime>();
    // Only the id and the hot store are filled in. Close has to cope with a shard that has no cold
    // side at all.
    s->runtime->hot = std::make_shared<FakeHot>(&log, name, true);
    shards.push_back(s);
  }
  AggregatorPtr agg = Aggregator::FromShards(shards);
  base::Error err = agg->Close();
  EXPECT_EQ(err.Message(), "close one failed\nclose two failed");
  EXPECT_EQ(log, (V{"close one", "close two"}));
}

// When the last opening step fails, the hot store opened before it must be closed, and an error
// from that close is added to the original one instead of hiding it.
TEST_F(AggregatorTest, FirstFormatOpenClosesTheHotStoreWhenTheOverlayFails) {
  std::vector<std::string> log;
  // ItemCount is the only override this type needs to be instantiated. It logs nothing, so the
  // expected log says nothing about the cold side's release.
  struct Cold : FirstFormatCold {
    uint64_t ItemCount() const override { return 7; }
  };
  FirstFormatOpeners openers;
  openers.open_cold =
      [&](const std::string& dir, const LibraryID&, Generation,
          bool skip_space) -> base::Result<std::shared_ptr<FirstFormatCold>> {
    log.push_back("cold " + dir + (skip_space ? " skip" : " space"));
    return std::make_shared<Cold>();
  };
  openers.open_hot = [&](const std::string& dir)
      -> base::Result<std::shared_ptr<FirstFormatHot>> {
    log.push_back("hot " + dir);
    return std::make_shared<FakeHot>(&log, "hot", true);
  };
  // Fails after both stores were opened, which is the point where the hot store would otherwise be
  // left open.
  openers.open_overlay = [&](std::shared_ptr<FirstFormatCold>,
                             std::shared_ptr<FirstFormatHot>)
      -> base::Result<std::shared_ptr<FirstFormatOverlay>> {
    return base::Fail(base::NewError("missing cold snapshot"));
  };
  SetFirstFormatOpeners(openers);
  // The formats are left unset, which sends OpenShard to the openers installed above.
  LibraryManifestEntry e;
  e.library_id = "old";
  e.generation = 2;
  e.cold_dir = "cold";
  e.hot_dir = "hot";
  auto shard = OpenShard("/m/library_manifest.json", e);
  // Done before the first ASSERT, which could leave the test early. The openers capture the local
  // log by reference and would dangle if they stayed installed.
  SetFirstFormatOpeners({});
  ASSERT_FALSE(shard);
  EXPECT_EQ(shard.error().Message(),
            "open overlay for library \"old\": missing cold snapshot\n"
            "close hot failed");
  // The relative directories were resolved against /m, the manifest's directory, and cold is
  // opened before hot.
  EXPECT_EQ(log, (V{"cold /m/cold space", "hot /m/hot", "close hot"}));
}

TEST_F(AggregatorTest, ScopesAndListings) {
  // A version 1 manifest lets a library go without a scope.
  const std::string manifest = root() + "/library_manifest.json";
  ASSERT_FALSE(
      WriteManifestCommitted(
          manifest, 1, {Lib("l1", "photos"), Lib("l2", "docs"), Lib("l3", "")})
          .error);
  auto opened = Aggregator::OpenManifest(manifest);
  ASSERT_TRUE(opened) << opened.error().Message();
  AggregatorPtr agg = *opened;
  open_.push_back(agg);
  // The root of a scoped aggregator holds no stored items. It is made up of one virtual directory
  // per library, sorted by path and not in manifest order; l3, having no scope, appears under its
  // id.
  auto root_list = agg->ListDir("/");
  ASSERT_TRUE(root_list);
  V paths;
  for (const DirEntry& e : *root_list) {
    paths.push_back(e.path);
    EXPECT_EQ(e.id.kind, "virtual");
    EXPECT_TRUE(e.is_dir);
    EXPECT_EQ(e.mode, 0x80000000u);
  }
  EXPECT_EQ(paths, (V{"/docs/", "/l3/", "/photos/"}));
  auto two = agg->ListDirLimit("", 2);
  ASSERT_TRUE(two);
  EXPECT_EQ(two->size(), 2u);

  // Leading and trailing slashes make no difference to which directory is listed. Files come
  // before directories in the result, so top.txt precedes a/.
  for (const char* dir : {"/docs", "/docs/", "docs"}) {
    auto list = agg->ListDir(dir);
    ASSERT_TRUE(list) << dir;
    paths.clear();
    for (const DirEntry& e : *list) paths.push_back(e.path);
    EXPECT_EQ(paths, (V{"/docs/top.txt", "/docs/a/"})) << dir;
  }
  auto deep = agg->ListDir("/docs/a/b");
  ASSERT_TRUE(deep);
  paths.clear();
  for (const DirEntry& e : *deep) {
    paths.push_back(e.path);
    EXPECT_EQ(e.id.library_id, "l2");
    EXPECT_EQ(e.is_dir, (e.mode & 0x80000000u) != 0);
  }
  EXPECT_EQ(paths, (V{"/docs/a/b/c.txt", "/docs/a/b/z.txt", "/docs/a/b/sub/"}));

  // A library without a scope is found by its id.
  auto by_id = agg->Scope("l3");
  ASSERT_TRUE(by_id);
  EXPECT_EQ((*by_id)->shards()[0]->library_id, "l3");
  auto trimmed = agg->Scope(" /docs/ ");
  ASSERT_TRUE(trimmed);
  EXPECT_EQ((*trimmed)->scope(), "docs");

  struct Case {
    std::string scope, want;
  } cases[] = {
      {"  ", "bad library scope: missing scope"},
      {"a/b", "bad library scope: \"a/b\": scope must not contain slash"},
      {"..", "bad library scope: \"..\": reserved scope \"..\""},
      {"nothing", "bad library scope: \"nothing\": unknown scope"},
  };
  // Every bad scope must match both error kinds and also expose the BadScopeError type, so callers
  // can test for it broadly or narrowly.
  for (const Case& c : cases) {
    auto bad = agg->Scope(c.scope);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().Message(), c.want);
    EXPECT_TRUE(base::Is(bad.error(), kErrBadLibraryScope));
    EXPECT_TRUE(base::Is(bad.error(), kErrBadRequest));
    EXPECT_NE(base::As<BadScopeError>(bad.error()), nullptr);
  }
  // The first path segment is taken as the scope, so an unknown one gives a scope error and not a
  // missing directory.
  auto missing = agg->ListDir("/nothing/x");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(),
            "bad library scope: \"nothing\": unknown scope");

  // An empty selection returns the very same aggregator object, not a copy.
  auto same = agg->Libraries({});
  ASSERT_TRUE(same);
  EXPECT_EQ(same->get(), agg.get());
  // Repeated ids are kept: l3, l1, l3 gives three shards, two of them for the same library.
  auto picked = agg->Libraries({"l3", "l1", "l3"});
  ASSERT_TRUE(picked);
  EXPECT_EQ((*picked)->shards().size(), 3u);
  auto unknown = agg->Libraries({"l1", "zz"});
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().Message(),
            "bad library scope: \"zz\": unknown library");

  EXPECT_EQ(ScopedPathOf("docs", "", false), "/docs/");
  EXPECT_EQ(ScopedPathOf("docs", "x/../y", false), "/docs/y");
  EXPECT_EQ(ScopedPathOf("docs", "x/", true), "/docs/x/");
}

// Clean scopes and paths are joined directly; the result is always what
// cleaning the join gives, whatever the inputs, one path at a time or a
// page's paths under one checked scope.
TEST(ScopedPathTest, DirectJoinEqualsTheCleanedJoin) {
  // The reference result: normalize the path, put it behind the scope, then normalize the whole.
  // For the root path the prefix is returned as it stands, so scope "a/../b" with path "" gives
  // "/a/../b/", while path "x" gives "/b/x".
  auto cleaned = [](std::string_view scope, std::string_view path,
                    bool is_dir) {
    const std::string p = cold::NormalizePath(path, is_dir);
    const std::string root = "/" + std::string(scope) + "/";
    if (p == "/") return root;
    return cold::NormalizePath(root + p.substr(1), is_dir);
  };
  // Ten scopes, seventeen paths and both directory flags give 340 combinations, with many unclean
  // inputs that must not take the direct join.
  const char* scopes[] = {"docs",   "a/b",   "",      ".",   "..",
                          "a/../b", "/docs", "docs/", " d ", "x\xff"};
  // One path is written as two adjacent literals because "\xffb" would be read as a single, longer
  // hex escape. "..x/y.." checks that names merely containing dots are not taken for parent
  // references.
  const char* paths[] = {"",
                         "x",
                         "x/y",
                         "x/",
                         "/x",
                         "x//y",
                         "x/./y",
                         "x/../y",
                         "..",
                         "../x",
                         ".",
                         " a /b ",
                         "a\nb",
                         "a\xff"
                         "b",
                         "a/b/c.txt",
                         "x/y/..",
                         "..x/y.."};
  for (const char* scope : scopes) {
    for (const char* path : paths) {
      for (bool is_dir : {false, true}) {
        EXPECT_EQ(ScopedPathOf(scope, path, is_dir),
                  cleaned(scope, path, is_dir))
            << scope << " | " << path << " | " << is_dir;
        // The page form, with the scope checked once, gives the same.
        std::string in_place = path;
        ScopePath(scope, ScopeIsClean(scope), &in_place, is_dir);
        EXPECT_EQ(in_place, cleaned(scope, path, is_dir))
            << scope << " | " << path << " | " << is_dir;
      }
    }
  }
}

TEST_F(AggregatorTest, StatusAndHotMutationsOfAWritableLibrary) {
  LibraryManifestEntry a = Lib("a", "photos");
  a.display_name = "Photos";
  a.root_path = "/srv/p";
  const std::string manifest = root() + "/library_manifest.json";
  ASSERT_FALSE(WriteManifestCommitted(manifest, 2, {a}).error);
  auto opened = Aggregator::OpenManifest(manifest);
  ASSERT_TRUE(opened) << opened.error().Message();
  AggregatorPtr agg = *opened;

  // No limits are given and nothing has changed yet, so no rebuild is asked for. The six items are
  // the entries of SmallTree.
  auto st = agg->RuntimeStatus({});
  ASSERT_EQ(st.size(), 1u);
  EXPECT_EQ(st[0].scope, "photos");
  EXPECT_EQ(st[0].display_name, "Photos");
  EXPECT_EQ(st[0].root_path, "/srv/p");
  EXPECT_EQ(st[0].cold_format, "cold-v2-file");
  EXPECT_EQ(st[0].hot_format, "hot-v2");
  EXPECT_EQ(st[0].item_count, 6u);
  EXPECT_TRUE(st[0].cold_v2_file_space_dir_size_present);
  EXPECT_FALSE(st[0].hot_v2_needs_cold_rebuild);

  // The third mutation has a bad kind: the first two stay applied.
  std::vector<hotmutation::Mutation> batch = {
      {"upsert", "/photos/a.jpg/", false, 10, 5, 0644},
      {"delete-exact", "top.txt", false, 0, 0, 0},
      {"rename", "x", false, 0, 0, 0},
  };
  auto bad = agg->ApplyHotMutations("a", batch);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "unsupported hot mutation kind \"rename\"");
  // An empty batch changes nothing and returns the current counts: one upsert and one exact
  // tombstone make two items, although the batch as a whole failed.
  auto stats = agg->ApplyHotMutations("a", {});
  ASSERT_TRUE(stats);
  EXPECT_EQ(stats->item_count, 2u);
  EXPECT_EQ(stats->upserts, 1u);
  EXPECT_EQ(stats->exact_tombstones, 1u);
  // The slashes around "/photos/a.jpg/" are gone in the stored key, but "photos/" remains even
  // though it equals the scope: mutation paths are local to the library.
  auto rec = agg->shards()[0]->runtime->hot_v2->RecordForPath(
      "photos/a.jpg", pathorder::kKindFile);
  ASSERT_TRUE(rec);
  EXPECT_TRUE(rec->has_value());

  // A limit reached exactly counts.
  st = agg->RuntimeStatus({2, 0, 0});
  EXPECT_TRUE(st[0].hot_v2_needs_cold_rebuild);
  EXPECT_EQ(st[0].hot_v2_stats.mutations, 2u);
  // Two mutations stay below a limit of three, and the zeros in the other two places do not
  // trigger a rebuild.
  st = agg->RuntimeStatus({3, 0, 0});
  EXPECT_FALSE(st[0].hot_v2_needs_cold_rebuild);

  auto root_upsert =
      agg->ApplyHotMutations("a", {{"upsert", "/", true, 0, 0, 0}});
  ASSERT_FALSE(root_upsert);
  EXPECT_EQ(root_upsert.error().Message(),
            "hotv2: root entry is not a hot mutation");
  auto not_open = agg->ApplyHotMutations("zz", {});
  ASSERT_FALSE(not_open);
  EXPECT_EQ(not_open.error().Message(), "library \"zz\" is not open");

  // First-format metadata: a deleted "docs/" is a subtree delete.
  auto muts = MutationsFromHotMetadata({{"docs/", "", "", false, 0, 0, 0, true},
                                        {"docs", "", "", false, 0, 0, 0, true},
                                        {"d", "", "", true, 0, 0, 0, true},
                                        {"f", "", "", false, 3, 0, 0, false}});
  // For a deleted record, either a trailing slash or the directory flag is enough to make it a
  // subtree delete; "docs" has neither and becomes an exact one.
  V kinds;
  for (const auto& m : muts) kinds.push_back(m.kind);
  EXPECT_EQ(kinds,
            (V{"delete-subtree", "delete-exact", "delete-subtree", "upsert"}));
  EXPECT_FALSE(agg->Close());
}

TEST_F(AggregatorTest, FirstFormatHotMutationsCountStoredRecords) {
  std::vector<std::string> log;
  FakeHot hot(&log, "hot", false);
  auto stats =
      ApplyHotV1Mutations(hot, {{"upsert", "a", false, 1, 1, 0},
                                {"delete-subtree", "d", false, 0, 0, 0}});
  ASSERT_TRUE(stats);
  // Only the first figure is set, to the two records the store now holds; the tombstone is not
  // counted separately as the hot-v2 statistics do.
  EXPECT_EQ(*stats, (hotmutation::Stats{2, 0, 0, 0, 0, 0, 0}));
  ASSERT_EQ(hot.records_.size(), 2u);
  EXPECT_TRUE(hot.records_[1].deleted);
  // The mutation itself did not carry the directory flag; the subtree kind alone turns the stored
  // record into a directory.
  EXPECT_TRUE(hot.records_[1].is_dir);
}

}  // namespace
}  // namespace zodoriduvi::multilib
