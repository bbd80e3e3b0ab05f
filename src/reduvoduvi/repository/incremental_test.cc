/*
 * Checks the reuse test and the index loader without a full backup run. The first test starts from
 * a matching pair of entry and file facts, applies one change per case and compares the verdict of
 * EntryUnchanged. The second writes a small revision, builds and stores its index by hand, then
 * spoils the index or the store step by step and reads the loader's reason after each step. Those
 * steps must keep their order, since each works on the state left by the one before.
 */
#include "reduvoduvi/repository/incremental.h"

#include <gtest/gtest.h>

#include <cstdio>

#include "base/files.h"
#include "reduvoduvi/metadata/extra_values.h"
#include "reduvoduvi/repository/reader.h"
#include "reduvoduvi/repository/test_repo.h"

namespace reduvoduvi::repository {
namespace {

std::vector<uint8_t> B(std::string_view s) { return {s.begin(), s.end()}; }

// Low byte first. The cast to unsigned makes the shift well defined for negative values: -7
// becomes F9 followed by seven FF bytes.
std::vector<uint8_t> LE64(int64_t v) {
  std::vector<uint8_t> out(8);
  for (int i = 0; i < 8; ++i) out[size_t(i)] = uint8_t(uint64_t(v) >> (8 * i));
  return out;
}

// An entry as a run records a cleanly captured file, and the facts of the
// same file now.
std::pair<metadata::Entry, capture::FileInfo> Unchanged() {
  metadata::Entry e;
  e.path = "f";
  e.kind = format::kItemFile;
  e.size = 10;
  e.mtime = 1234567;
  e.mode = 0100644;
  e.uid = 1;
  e.gid = 2;
  // The change time has to stay first, because the cases below shorten extra_tlvs[0] and erase the
  // first element to spoil it. Its negative value also covers times before the epoch.
  e.extra_tlvs = {{kTLVChangeTime, LE64(-7)}, {kTLVFileIdentity, B("8:42")}};
  capture::FileInfo n;
  n.path = "f";
  n.size = 10;
  n.mod_time = 1234567;
  n.change_time = -7;
  n.file_id = "8:42";
  n.node_kind = std::string(capture::kNodeRegular);
  n.mode = 0100644;
  n.uid = 1;
  n.gid = 2;
  return {e, n};
}

TEST(IncrementalTest, EntryUnchanged) {
  using Change = std::function<void(metadata::Entry&, capture::FileInfo&)>;
  // `change` edits a fresh matching pair, `want` is the expected verdict, and `name` is printed
  // when the two disagree.
  struct Case {
    const char* name;
    Change change;
    bool want;
  };
  auto xattr = [](std::vector<metadata::Xattr> xs) {
    return *metadata::NewXattrBlockTLV(xs);
  };
  // For the mode cases, 0100644 and 0644 agree in their low 12 bits and still match. 0100600
  // differs in the read bits, and 0104644 in the setuid bit, which lies outside the nine rwx bits.
  const Case cases[] = {
      {"nothing", [](auto&, auto&) {}, true},
      {"empty node kind", [](auto&, auto& n) { n.node_kind.clear(); }, true},
      {"file type bits ignored", [](auto&, auto& n) { n.mode = 0644; }, true},
      {"mtime +1ns", [](auto&, auto& n) { *n.mod_time += 1; }, false},
      {"no mtime", [](auto&, auto& n) { n.mod_time.reset(); }, false},
      {"size", [](auto&, auto& n) { n.size = 11; }, false},
      {"negative size", [](auto&, auto& n) { n.size = -1; }, false},
      {"permission bits", [](auto&, auto& n) { n.mode = 0100600; }, false},
      {"setuid bit", [](auto&, auto& n) { n.mode = 0104644; }, false},
      {"owner", [](auto&, auto& n) { n.uid = 3; }, false},
      {"group", [](auto&, auto& n) { n.gid = 3; }, false},
      {"change time (same-size rewrite, mtime restored)",
       [](auto&, auto& n) { *n.change_time += 1; }, false},
      {"no change time on the node",
       [](auto&, auto& n) { n.change_time.reset(); }, false},
      {"change time TLV of 7 bytes",
       [](auto& e, auto&) { e.extra_tlvs[0].value.pop_back(); }, false},
      {"no change time TLV",
       [](auto& e, auto&) { e.extra_tlvs.erase(e.extra_tlvs.begin()); }, false},
      {"other inode", [](auto&, auto& n) { n.file_id = "8:43"; }, false},
      {"no file id", [](auto&, auto& n) { n.file_id.clear(); }, false},
      {"captured with a warning", [](auto& e, auto&) { e.backup_state = 1; },
       false},
      {"a directory entry", [](auto& e, auto&) { e.kind = format::kItemDir; },
       false},
      {"node is a directory", [](auto&, auto& n) { n.is_dir = true; }, false},
      {"node is a symlink",
       [](auto&, auto& n) { n.node_kind = std::string(capture::kNodeSymlink); },
       false},
      {"node is a fifo",
       [](auto&, auto& n) { n.node_kind = std::string(capture::kNodeFifo); },
       false},
      {"first attribute gained",
       [](auto&, auto& n) {
         // The entry has no attribute TLV at all here, which must count as having no attributes
         // and not as a match for whatever the file has.
         n.xattrs = {{"user.a", B("1")}};
       },
       false},
      {"attribute value changed",
       [&](auto& e, auto& n) {
         e.extra_tlvs.push_back(xattr({{"user.a", B("1")}}));
         n.xattrs = {{"user.a", B("2")}};
       },
       false},
      {"attribute dropped",
       [&](auto& e, auto&) {
         // The reverse: the entry records an attribute while the file facts list none.
         e.extra_tlvs.push_back(xattr({{"user.a", B("1")}}));
       },
       false},
      {"same attributes, other order",
       [&](auto& e, auto& n) {
         // Both sides are given with user.b before user.a, so a match must not require input
         // sorted by name.
         e.extra_tlvs.push_back(
             xattr({{"user.b", B("2")}, {"user.a", B("1")}}));
         n.xattrs = {{"user.b", B("2")}, {"user.a", B("1")}};
       },
       true},
  };
  for (const auto& tc : cases) {
    // Built anew for each case, so that one case's edit cannot leak into the next.
    auto [e, n] = Unchanged();
    tc.change(e, n);
    EXPECT_EQ(EntryUnchanged(e, n), tc.want) << tc.name;
  }
}

TEST(IncrementalTest, LoaderReasons) {
  testing::TempRepo repo;
  testing::FixtureOptions o;
  auto rev = testing::WriteFixtureRevision(
      repo.ctx, *repo.store, o,
      {{"a", format::kItemFile, "alpha"}, {"b", format::kItemFile, "beta"}});
  ASSERT_TRUE(rev) << rev.error().Message();
  Reader reader(repo.store.get(), {.object_id_key = o.object_id_key});
  auto latest = reader.LatestRevisionForSource(repo.ctx, "repo", "src");
  ASSERT_TRUE(latest && latest->has_value());
  // Refers into `latest`, which must outlive the `load` lambda below. Every load is judged against
  // this one revision.
  const publish::ScannedRevision& scanned = **latest;

  const std::string ws = repo.dir->path() + "/ws";
  // MkdirAll, WriteFile and StoreQuickRevisionIndex return an error that tests true on failure, so
  // ASSERT_FALSE here means success.
  ASSERT_FALSE(base::MkdirAll(ws));
  ASSERT_FALSE(base::WriteFile(
      ws + "/.quillora-reduvoduvi-workspace",
      R"({"formatVersion":1,"kind":"quillora.reduvoduvi.workspace"})"));
  QuickIndexLocation where{"", {ws}, {}};
  // The key is the only argument that varies; other differences come from changing the files on
  // disk between calls.
  auto load = [&](std::span<const uint8_t> key) {
    return LoadQuickRevisionIndexForRun(repo.ctx, *repo.store, where, "repo",
                                        "src", key, scanned);
  };
  // The workspace exists but holds no index yet. A location with no workspace gives the same
  // reason.
  EXPECT_EQ(load(o.object_id_key).reason, "not-found");
  EXPECT_EQ(
      LoadQuickRevisionIndexForRun(repo.ctx, *repo.store, QuickIndexLocation{},
                                   "repo", "src", o.object_id_key, scanned)
          .reason,
      "not-found");

  // The index a run would write for this revision.
  auto view = reader.OpenRevision(repo.ctx, rev->revision_id);
  ASSERT_TRUE(view) << view.error().Message();
  std::vector<QuickIndexPathRecord> records;
  std::vector<QuickIndexDataChunk> chunks;
  std::vector<QuickIndexObjectRef> refs;
  for (const char* path : {"a", "b"}) {
    auto e = (*view)->Lookup(repo.ctx, path);
    ASSERT_TRUE(e);
    // Records are made from entries read back out of the revision, not from the fixture's input.
    records.push_back(QuickPathRecord(e->entry));
  }
  for (const auto& r : rev->data_refs) {
    datastream::DataChunk c;
    c.id = r.id;
    c.chunk_id = format::As<format::ChunkID>(r.id);
    auto e = (*view)->Lookup(repo.ctx, "a");
    c.hash = e->entry.extents[0].data_chunk_hash;
    chunks.push_back(QuickDataChunk(c));
    refs.push_back(QuickDataRef(r));
  }
  // Repository, source, revision, key and manifest ref are the ones `load` checks against, so the
  // first load after storing succeeds.
  QuickRevisionIndex idx = BuildQuickRevisionIndexFromRecords(
      "repo", "src", rev->revision_id, o.object_id_key,
      rev->published.manifest_ref, records, chunks, refs);
  ASSERT_FALSE(StoreQuickRevisionIndex(repo.ctx, where, idx));

  QuickIndexLoad ok = load(o.object_id_key);
  EXPECT_EQ(ok.reason, "");
  ASSERT_TRUE(ok.index);
  EXPECT_EQ(ok.index->EntryCount(), 2u);
  // The file is untouched and still fits the revision and manifest; the key's fingerprint alone
  // differs.
  EXPECT_EQ(load(B("another key")).reason, "identity-mismatch");

  const std::string file = QuickIndexCachePath(ws, "repo", "src");
  auto text = base::ReadFile(file);
  ASSERT_TRUE(text);
  std::string damaged = *text;
  // Flips the lowest bit of the middle byte and keeps the length, so the loader has to notice
  // changed content, not a short file.
  damaged[damaged.size() / 2] ^= 1;
  ASSERT_FALSE(base::WriteFile(file, damaged));
  EXPECT_EQ(load(o.object_id_key).reason, "corrupt");

  // Storing again replaces the damaged file with a whole one that differs in its version, so the
  // reason is the version and no longer corruption.
  idx.format_version = 2;
  ASSERT_FALSE(StoreQuickRevisionIndex(repo.ctx, where, idx));
  EXPECT_EQ(load(o.object_id_key).reason, "version-mismatch");

  // The index on disk still has version 2, yet the missing manifest is what gets reported: the
  // manifest ref is resolved before the index file is judged.
  ASSERT_EQ(std::remove(repo.PathOf(rev->published.manifest_ref).c_str()), 0);
  EXPECT_EQ(load(o.object_id_key).reason, "manifest-ref-missing");
}

}  // namespace
}  // namespace reduvoduvi::repository
