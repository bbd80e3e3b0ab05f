// Incremental runs on real trees: the run loads the quick index of the
// source's latest revision, takes unchanged files over without reading
// them, captures changed ones, and writes the next index.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/xattr.h>

#include <filesystem>
#include <fstream>

#include "base/files.h"
#include "reduvoduvi/blobstore/local_store.h"
#include "reduvoduvi/capture/local_source.h"
#include "reduvoduvi/repository/backup.h"
#include "reduvoduvi/repository/quick_index.h"
#include "reduvoduvi/repository/reader.h"
#include "reduvoduvi/workspace/workspace.h"

namespace reduvoduvi::repository {
namespace {

namespace fs = std::filesystem;

// One temporary directory per test holds the source tree (src), the repository (repo) and the
// workspace (ws). Successive calls of Run share all three, so a later run sees the revisions and
// the index left by the earlier ones.
class IncrementalRunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto d = base::MkdirTemp("", "incremental-run-*");
    ASSERT_TRUE(d.has_value());
    tmp_ = *d;
    src_ = tmp_ + "/src";
    ws_ = tmp_ + "/ws";
    fs::create_directories(src_);
    store_ = blobstore::NewLocalStore(tmp_ + "/repo");
    // The same repository and source IDs appear in Opts() and in the tests' QuickIndexCachePath
    // calls; the three places have to agree.
    ASSERT_TRUE(workspace::Create(ws_, "repo-1", "src-1").has_value());
  }
  void TearDown() override { base::IgnoreError(base::RemoveAll(tmp_)); }

  // Truncates and rewrites an existing file in place, so a second Write to the same name keeps the
  // inode. Directories in `rel` must already exist.
  void Write(const std::string& rel, const std::string& content) {
    std::ofstream(src_ + "/" + rel, std::ios::binary) << content;
  }
  Options Opts(std::string ws = "") {
    Options o;
    o.repo_id = "repo-1";
    o.source_id = "src-1";
    o.writer_client_id = "client-1";
    o.object_id_key = {'k', 'e', 'y'};
    o.workspace_dirs = {ws.empty() ? ws_ : ws};
    return o;
  }
  // Each run gets a new LocalFileSource, so no source object carries facts from one run to the
  // next; only the store and the workspace do.
  base::Result<Result> Run(const Options& o) {
    return BackupSourceRoots({}, store_.get(),
                             std::make_shared<capture::LocalFileSource>(src_),
                             {}, o);
  }
  size_t Count(std::string_view kind) {
    // A failed listing counts as 0, the same as a kind with no objects.
    auto l = store_->List({}, kind);
    return l ? l->size() : 0;
  }
  // The content of `path` in the source's latest revision, read back.
  std::string ReadBack(const std::string& path) {
    // Opens the newest revision, looks the path up to learn its size and then reads the whole
    // range. For a reused file this shows that the entry taken over still leads to the stored
    // bytes.
    Repository repo;
    repo.store = store_.get();
    repo.reader_opt.object_id_key = {'k', 'e', 'y'};
    auto latest = repo.LatestRevisionForSource({}, "repo-1", "src-1");
    EXPECT_TRUE(latest.has_value() && latest->has_value());
    auto view = repo.OpenRevision({}, (*latest)->record.revision_id);
    EXPECT_TRUE(view.has_value()) << view.error().Message();
    auto look = (*view)->Lookup({}, path);
    EXPECT_TRUE(look.has_value());
    auto bytes = (*view)->OpenFileRange({}, path, 0, look->entry.size);
    EXPECT_TRUE(bytes.has_value());
    return bytes ? std::string(bytes->begin(), bytes->end()) : "";
  }
  std::string tmp_, src_, ws_;
  std::shared_ptr<blobstore::LocalStore> store_;
};

TEST_F(IncrementalRunTest, NothingChangedReusesEveryFile) {
  Write("a", std::string(70000, 'a'));
  Write("b", "bee");
  fs::create_directories(src_ + "/d");
  Write("d/c", std::string(5000, 'c'));
  auto first = Run(Opts());
  ASSERT_TRUE(first.has_value()) << first.error().Message();
  const Instrumentation& i1 = first->instrumentation;
  // With no earlier revision there is no index to try, so the first run reports neither a hit nor
  // a fallback reason.
  EXPECT_FALSE(i1.quick_index_hit);
  EXPECT_EQ(i1.quick_index_fallback_reason, "");
  EXPECT_EQ(i1.reused_files, 0);
  EXPECT_TRUE(fs::exists(QuickIndexCachePath(ws_, "repo-1", "src-1")));

  // The count before the second run; finding it unchanged afterwards shows that reuse stored no
  // new data object.
  const size_t data = Count("data");
  auto second = Run(Opts());
  ASSERT_TRUE(second.has_value()) << second.error().Message();
  const Instrumentation& i2 = second->instrumentation;
  EXPECT_TRUE(i2.quick_index_hit);
  EXPECT_TRUE(i2.ordered_merge_used);
  EXPECT_EQ(i2.fallback_reason, "");
  EXPECT_EQ(i2.reused_files, 3);
  // The three files a, b and d/c. The directory d adds nothing here, nor to file_count below.
  EXPECT_EQ(i2.stat_count, 3);
  EXPECT_EQ(Count("data"), data);
  // A run that reused the index names the index's revision as its parent; compare the corrupt case
  // in FallbackReasons, which expects no parent.
  EXPECT_EQ(second->revision.record.parent_revision_ids,
            std::vector<std::string>{first->revision.record.revision_id});
  EXPECT_EQ(second->revision.record.summary->file_count, 3u);
  EXPECT_EQ(ReadBack("a"), std::string(70000, 'a'));
  EXPECT_EQ(ReadBack("d/c"), std::string(5000, 'c'));

  // A third run reuses again: the second run wrote a complete index.
  auto third = Run(Opts());
  ASSERT_TRUE(third.has_value());
  EXPECT_EQ(third->instrumentation.reused_files, 3);
  Repository repo;
  repo.store = store_.get();
  repo.reader_opt.object_id_key = {'k', 'e', 'y'};
  // Checks the repository after three runs, when later revisions rely on data objects stored by
  // the first.
  auto check = repo.Check({});
  ASSERT_TRUE(check.has_value());
  EXPECT_TRUE(check->OK()) << check->JSON();
}

TEST_F(IncrementalRunTest, ChangedFilesAreCapturedAgain) {
  // `same` is never touched and serves as the control; the other two each change in one way that
  // leaves size and content length alone.
  Write("same", "unchanged");
  Write("rewritten", "0123456789");
  Write("attr", "attributes");
  ASSERT_TRUE(Run(Opts()).has_value());

  // Same size, modification time put back: only the change time tells.
  struct stat before {};
  ASSERT_EQ(::stat((src_ + "/rewritten").c_str(), &before), 0);
  Write("rewritten", "abcdefghij");
  // Both contents are 10 bytes long and the old times are put back, but utimensat cannot set the
  // change time: the write and the call itself both move it to the current time.
  timespec times[2] = {before.st_atim, before.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, (src_ + "/rewritten").c_str(), times, 0), 0);
  Options o = Opts();
  // Where the file system refuses the attribute, `attr` stays as it was, which is why the expected
  // counts below depend on this flag.
  bool xattrs = ::setxattr((src_ + "/attr").c_str(), "user.k", "v", 1, 0) == 0;
  if (xattrs) o.enabled_features = {"xattr"};
  auto second = Run(o);
  ASSERT_TRUE(second.has_value()) << second.error().Message();
  // With the attribute set only `same` is reused (1); without it `attr` is unchanged as well (2).
  // `rewritten` is captured again in both cases.
  EXPECT_EQ(second->instrumentation.reused_files, xattrs ? 1 : 2);
  EXPECT_EQ(ReadBack("rewritten"), "abcdefghij");

  if (!xattrs) GTEST_SKIP() << "no user xattrs on this file system";
  // The value changes: captured again; nothing else changed: reused.
  ASSERT_TRUE(Run(o).has_value());
  // The run just before recorded the value "v". Replacing it with another one-byte value leaves
  // `same` and `rewritten` as the two reused files.
  ASSERT_EQ(::setxattr((src_ + "/attr").c_str(), "user.k", "w", 1, 0), 0);
  auto fourth = Run(o);
  ASSERT_TRUE(fourth.has_value());
  EXPECT_EQ(fourth->instrumentation.reused_files, 2);
}

// The steps share one store and build on each other: each needs the revisions, and some the index
// file, that earlier steps left behind.
TEST_F(IncrementalRunTest, FallbackReasons) {
  Write("f", "content");
  // No workspace: nothing written, and the next run finds nothing.
  Options none = Opts();
  none.workspace_dirs.clear();
  // This run only makes a latest revision exist. Without one, the next run would report an empty
  // reason instead of "not-found".
  ASSERT_TRUE(Run(none).has_value());
  auto without = Run(none);
  ASSERT_TRUE(without.has_value());
  EXPECT_EQ(without->instrumentation.quick_index_fallback_reason, "not-found");
  EXPECT_FALSE(fs::exists(QuickIndexCachePath(ws_, "repo-1", "src-1")));

  // The index belongs to an older revision: identity mismatch.
  ASSERT_TRUE(Run(Opts()).has_value());
  const std::string path = QuickIndexCachePath(ws_, "repo-1", "src-1");
  const std::string saved = tmp_ + "/saved-index";
  // Keeps the index of this revision aside. The next run adds a newer revision and replaces the
  // index, then the copy is put back, so an intact file names a revision that is no longer the
  // latest.
  fs::copy_file(path, saved);
  ASSERT_TRUE(Run(Opts()).has_value());
  fs::copy_file(saved, path, fs::copy_options::overwrite_existing);
  auto stale = Run(Opts());
  ASSERT_TRUE(stale.has_value());
  EXPECT_EQ(stale->instrumentation.quick_index_fallback_reason,
            "identity-mismatch");
  // `f` itself did not change; a rejected index rules out reuse for the whole run.
  EXPECT_EQ(stale->instrumentation.reused_files, 0);

  // Another workspace: not found.
  const std::string other = tmp_ + "/ws2";
  // The second workspace belongs to the same repository and source, so the index file is all that
  // it lacks.
  ASSERT_TRUE(workspace::Create(other, "repo-1", "src-1").has_value());
  auto elsewhere = Run(Opts(other));
  ASSERT_TRUE(elsewhere.has_value());
  EXPECT_EQ(elsewhere->instrumentation.quick_index_fallback_reason,
            "not-found");

  // Another object-ID key: its fingerprint differs.
  Options key = Opts(other);
  // The run just before left ws2 an index for the newest revision, so the revision and manifest
  // match and the key alone makes the difference.
  key.object_id_key = {'o', 't', 'h', 'e', 'r'};
  auto rekeyed = Run(key);
  ASSERT_TRUE(rekeyed.has_value());
  EXPECT_EQ(rekeyed->instrumentation.quick_index_fallback_reason,
            "identity-mismatch");

  // A damaged file: corrupt, and every file is captured, never reused.
  ASSERT_TRUE(Run(Opts()).has_value());
  {
    // The run above renewed the index in the first workspace. Opening with both in and out keeps
    // the content, so just the byte at offset 10 is overwritten.
    std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(10);
    f.put('#');
  }
  auto damaged = Run(Opts());
  ASSERT_TRUE(damaged.has_value());
  EXPECT_EQ(damaged->instrumentation.quick_index_fallback_reason, "corrupt");
  // The general fallback reason carries the same word as the index's own.
  EXPECT_EQ(damaged->instrumentation.fallback_reason, "corrupt");
  EXPECT_EQ(damaged->instrumentation.reused_files, 0);
  EXPECT_FALSE(damaged->instrumentation.quick_index_hit);
  EXPECT_TRUE(damaged->revision.record.parent_revision_ids.empty());
}

TEST_F(IncrementalRunTest, NamesThatAreNotUTF8AreCapturedEveryTime) {
  Write("a", "first");
  // Four bytes that form one valid UTF-8 character, so this name is reusable; the byte 0xff can
  // never occur in UTF-8. That leaves `a` and this file as the two reused below.
  Write("\xF0\x9F\x98\x80", "smile");
  Write("\xff", "not utf-8");
  ASSERT_TRUE(Run(Opts()).has_value());
  auto second = Run(Opts());
  ASSERT_TRUE(second.has_value()) << second.error().Message();
  EXPECT_TRUE(second->instrumentation.quick_index_hit);
  EXPECT_EQ(second->instrumentation.reused_files, 2);
  // The file is not reused, yet it is stored and can be looked up under its raw byte name.
  EXPECT_EQ(ReadBack("\xff"), "not utf-8");
}

}  // namespace
}  // namespace reduvoduvi::repository
