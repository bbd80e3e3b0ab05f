/*
 * Tests the store that keeps a repository in a local directory. The conformance suite runs on it
 * twice, with hard links available and with link calls refused; the fixture tests then pin what is
 * particular to this store, such as paths, modes, error texts, batches and remembered hashes.
 * Their usual course is to put an object through the store, look at or damage its file directly at
 * the place ObjectPath gives, and check what the store then reports. Each fixture test has a
 * scratch directory of its own, so file counts start from zero.
 */
#include "reduvoduvi/blobstore/local_store.h"

#include <fcntl.h>
#include <ftw.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <thread>

#include "reduvoduvi/blobstore/conformance_test_suite.h"
#include "reduvoduvi/internal/platformfs/platformfs.h"

namespace reduvoduvi::blobstore {
namespace {

namespace fs = std::filesystem;
using conformance::BlobStoreConformanceTest;
using conformance::TestBytes;

// A fresh directory, removed with everything in it.
class ScratchDir {
 public:
  ScratchDir() {
    std::string tmpl =
        (fs::temp_directory_path() / "localstore-XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data());
  }
  ~ScratchDir() {
    std::error_code ec;
    // The error_code overload reports a failed removal through ec; the other one would throw out
    // of a destructor and end the program.
    fs::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Writes behind the store's back, so a test can plant a wrong object, a stray name or a leftover
// temporary file. Missing parent directories are made and an existing file is truncated. The
// stream is closed before the function returns, so the store can read the bytes at once.
void WriteRaw(const std::string& path, std::span<const uint8_t> data) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc)
      .write(reinterpret_cast<const char*>(data.data()),
             static_cast<std::streamsize>(data.size()));
}

conformance::ConformanceStore MakeLocal() {
  auto dir = std::make_shared<ScratchDir>();
  auto store = NewLocalStore(dir->path() + "/repo");
  conformance::ConformanceStore fx;
  fx.store = store;
  // Without this reference the scratch directory would be removed as soon as the function returns,
  // while the store still points into it.
  fx.keepalive = dir;
  fx.plant = [store](const ObjectRef& ref, std::span<const uint8_t> data) {
    WriteRaw(*ObjectPath(store->root(), ref), data);
    return base::Error();
  };
  return fx;
}

// Fails the way link(2) does on a file system without hard links: -1 with errno EPERM.
int RefuseLinks(const char*, const char*) {
  errno = EPERM;
  return -1;
}

conformance::ConformanceStore MakeLocalWithoutHardLinks() {
  auto fx = MakeLocal();
  dynamic_cast<LocalStore*>(fx.store.get())->SetLinkFuncForTest(&RefuseLinks);
  return fx;
}

// The same cases must pass on both ways of giving an object its final name. The last argument
// turns the parameter's name into the test name's suffix, where gtest takes only letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(
    Local, BlobStoreConformanceTest,
    testing::Values(conformance::ConformanceParam{"hardlinks", MakeLocal},
                    conformance::ConformanceParam{"renames",
                                                  MakeLocalWithoutHardLinks}),
    [](const auto& info) { return info.param.name; });

class LocalStoreTest : public testing::Test {
 protected:
  void SetUp() override { store_ = NewLocalStore(dir_.path()); }
  ObjectRef Ref(std::string_view kind, std::string_view data) {
    return *NewObjectRef(kind, std::string_view("k"), TestBytes(data));
  }
  // Lists everything but directories, relative to d. Sorted because directory iteration has no
  // fixed order and tests compare whole lists. Dot files count too, so a temporary file left by a
  // failed put shows up.
  std::vector<std::string> FilesBelow(const std::string& d) {
    std::vector<std::string> out;
    for (auto& e : fs::recursive_directory_iterator(d))
      if (!e.is_directory()) out.push_back(fs::relative(e.path(), d).string());
    std::sort(out.begin(), out.end());
    return out;
  }

  base::Context ctx_;
  // Declared before store_ and so destroyed after it: the directory still exists when the fixture
  // lets go of the store.
  ScratchDir dir_;
  std::shared_ptr<LocalStore> store_;
};

// The umask is pinned so that the modes have one right answer: directories get 0777 without 022,
// which is 0755, while the object file is 0600 and closed to group and others.
TEST_F(LocalStoreTest, PutLaysOutOneFileWithPrivateMode) {
  ::umask(022);
  ObjectRef ref = Ref("data", "payload");
  // Fixing the first two ID bytes makes both directory levels predictable: 0xAB and 0xCD give
  // ab/cd. The file name still holds the whole ID, these digits included.
  ref.id.bytes[0] = 0xAB;
  ref.id.bytes[1] = 0xCD;
  ASSERT_FALSE(PutBytes(ctx_, *store_, ref, TestBytes("payload")));
  std::string hex = format::Hex(ref.id);
  EXPECT_EQ(FilesBelow(dir_.path()),
            std::vector<std::string>{"objects/data/ab/cd/" + hex});
  EXPECT_TRUE(hex.starts_with("abcd"));
  struct stat st;
  ASSERT_EQ(::stat((dir_.path() + "/objects/data/ab/cd/" + hex).c_str(), &st),
            0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((dir_.path() + "/objects/data/ab").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
}

TEST_F(LocalStoreTest, ConflictNamesThePathAndFailedPutsLeaveNothing) {
  ObjectRef ref = Ref("manifest", "good");
  std::string path = *ObjectPath(store_->root(), ref);
  WriteRaw(path, TestBytes("evil"));
  auto err = PutBytes(ctx_, *store_, ref, TestBytes("good"));
  EXPECT_EQ(err.Message(), "blobstore: object conflict: " + path);
  EXPECT_EQ(*internal::platformfs::ReadWholeFile(path), TestBytes("evil"));

  ObjectRef other = Ref("manifest", "abcd");
  // "abcX" has the 4 bytes that the reference expects and so gets as far as the hash check; "abc"
  // has 3 and fails on size.
  err = PutBytes(ctx_, *store_, other, TestBytes("abcX"));
  EXPECT_EQ(err.Message(), "blobstore: corrupt object: hash mismatch");
  err = PutBytes(ctx_, *store_, other, TestBytes("abc"));
  EXPECT_EQ(err.Message(), "blobstore: corrupt object: size mismatch");
  EXPECT_EQ(FilesBelow(dir_.path()).size(), 1u);  // only the planted file

  ObjectRef trusted = Ref("revision", "xyz");
  // A trusted put still compares sizes, here 4 bytes against 3, and does so before making a
  // directory: objects/revision must not exist afterwards.
  err = store_->PutTrustedBytes(ctx_, trusted, TestBytes("xyzw"));
  EXPECT_EQ(err.Message(), "blobstore: corrupt object: size mismatch");
  EXPECT_FALSE(fs::exists(dir_.path() + "/objects/revision"));
}

// A batch names its objects only at Commit; equal bytes already stored
// are existing at once, other bytes a conflict; a batch dropped without
// Commit leaves nothing; a failed commit keeps failing.
TEST_F(LocalStoreTest, PutBatchNamesObjectsAtCommit) {
  ObjectRef old = Ref("data", "old");
  ASSERT_FALSE(PutBytes(ctx_, *store_, old, TestBytes("old")));
  ObjectRef planted = Ref("metablock", "good");
  WriteRaw(*ObjectPath(store_->root(), planted), TestBytes("evil"));
  ObjectRef a = Ref("data", "aaa"), b = Ref("metablock", "bbb");
  {
    // The inner scope ends the batch's life without a Commit, so the checks after it see what its
    // destructor leaves behind.
    std::unique_ptr<PutBatch> batch = store_->NewPutBatch();
    auto r = batch->PutTrustedBytesWithResult(ctx_, a, TestBytes("aaa"));
    ASSERT_TRUE(r.has_value());
    EXPECT_TRUE(r->written);
    r = batch->PutTrustedBytesWithResult(ctx_, old, TestBytes("old"));
    ASSERT_TRUE(r.has_value());
    EXPECT_TRUE(r->existing);
    r = batch->PutTrustedBytesWithResult(ctx_, planted, TestBytes("good"));
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(base::Is(r.error(), kErrObjectConflict));
    EXPECT_FALSE(*store_->Exists(ctx_, a));
    // Dropped without Commit: neither the object nor its temporary file.
  }
  EXPECT_FALSE(*store_->Exists(ctx_, a));
  for (const std::string& f : FilesBelow(dir_.path())) {
    EXPECT_FALSE(fs::path(f).filename().string().starts_with(".tmp-")) << f;
  }
  std::unique_ptr<PutBatch> batch = store_->NewPutBatch();
  ASSERT_TRUE(
      batch->PutTrustedBytesWithResult(ctx_, a, TestBytes("aaa")).has_value());
  ASSERT_TRUE(
      batch->PutTrustedBytesWithResult(ctx_, b, TestBytes("bbb")).has_value());
  EXPECT_FALSE(*store_->Exists(ctx_, b));
  ASSERT_FALSE(batch->Commit(ctx_));
  EXPECT_FALSE(store_->Verify(ctx_, a));
  EXPECT_FALSE(store_->Verify(ctx_, b));
  EXPECT_FALSE(batch->Commit(ctx_));  // nothing new: nothing to do
  // An object that another writer named meanwhile with other bytes fails
  // the commit, and the batch stays failed.
  ObjectRef c = Ref("data", "ccc");
  ASSERT_TRUE(
      batch->PutTrustedBytesWithResult(ctx_, c, TestBytes("ccc")).has_value());
  // This has to come between the batch accepting c and the Commit. Planted earlier, the file would
  // already fail the put, as with `planted` above.
  WriteRaw(*ObjectPath(store_->root(), c), TestBytes("xxx"));
  EXPECT_TRUE(base::Is(batch->Commit(ctx_), kErrObjectConflict));
  EXPECT_TRUE(base::Is(batch->Commit(ctx_), kErrObjectConflict));
  // b is stored with these very bytes, so a working batch would report it as existing; the error
  // can only stem from the failed commit.
  auto again = batch->PutTrustedBytesWithResult(ctx_, b, TestBytes("bbb"));
  ASSERT_FALSE(again.has_value());
  EXPECT_TRUE(base::Is(again.error(), kErrObjectConflict));
}

TEST_F(LocalStoreTest, TruncatedObjectIsCorrupt) {
  ObjectRef ref = Ref("metablock", "0123456789");
  ASSERT_FALSE(PutBytes(ctx_, *store_, ref, TestBytes("0123456789")));
  std::string path = *ObjectPath(store_->root(), ref);
  // Cuts the stored file from 10 bytes to 4. Get and Verify must notice from the size, while the
  // range read asks for 5 bytes at offset 2 and gets the two that are left, "23".
  ASSERT_EQ(::truncate(path.c_str(), 4), 0);
  auto got = store_->Get(ctx_, ref);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Message(),
            "blobstore: corrupt object: size got 4 want 10");
  EXPECT_EQ(store_->Verify(ctx_, ref).Message(),
            "blobstore: corrupt object: size got 4 want 10");
  // Ranges are not verified: a short file simply ends early.
  auto rc = store_->GetRange(ctx_, ref, 2, 5);
  ASSERT_TRUE(rc.has_value());
  EXPECT_EQ(*format::ReadAll(**rc), TestBytes("23"));
}

TEST_F(LocalStoreTest, ListSkipsStrayNames) {
  ObjectRef ref = Ref("lease", "x");
  ASSERT_FALSE(PutBytes(ctx_, *store_, ref, TestBytes("x")));
  std::string hex = format::Hex(ref.id);
  std::string kind_dir = dir_.path() + "/objects/lease";
  std::string upper = hex;
  // Capitals in the first two places give a name of the right length that still is no object name,
  // which needs lowercase digits. The other two strays fail on length as well.
  upper[0] = 'A';
  upper[1] = 'B';
  WriteRaw(kind_dir + "/ab/cd/" + upper, TestBytes("u"));
  WriteRaw(kind_dir + "/ab/cd/.tmp-123", TestBytes("t"));
  WriteRaw(kind_dir + "/ab/cd/notes.txt", TestBytes("n"));
  auto listed = store_->List(ctx_, "lease");
  ASSERT_TRUE(listed.has_value());
  EXPECT_EQ(*listed, std::vector<ObjectRef>{ref});
}

TEST_F(LocalStoreTest, DescribeGivesWhatListGives) {
  std::vector<ObjectRef> refs;
  for (int i = 0; i < 40; ++i) {
    // Sizes run from 0 to 39 * 331 = 12909 bytes, so an empty object is among those listed.
    std::string data(static_cast<size_t>(i * 331), static_cast<char>('a' + i));
    refs.push_back(Ref("data", data));
    ASSERT_FALSE(PutBytes(ctx_, *store_, refs.back(), TestBytes(data)));
  }
  // Longer than one read buffer.
  std::string big(3 * 1024 * 1024 + 17, 'z');
  // Marks every 4093rd byte with the low byte of its offset: 0, 253, 250 and so on. Buffers hashed
  // in the wrong order then give another hash, which a plain run of z would hide.
  for (size_t i = 0; i < big.size(); i += 4093) big[i] = static_cast<char>(i);
  refs.push_back(Ref("data", big));
  ASSERT_FALSE(PutBytes(ctx_, *store_, refs.back(), TestBytes(big)));
  std::vector<ObjectRef> sorted = refs;
  // List answers in ID order, not in the order of the puts.
  std::sort(sorted.begin(), sorted.end(),
            [](const ObjectRef& a, const ObjectRef& b) { return a.id < b.id; });
  auto listed = store_->List(ctx_, "data");
  ASSERT_TRUE(listed.has_value()) << listed.error().Message();
  EXPECT_EQ(*listed, sorted);

  ObjectRef absent = Ref("data", "never stored");
  ObjectRef dir = Ref("data", "a directory");
  fs::create_directories(*ObjectPath(store_->root(), dir));
  // Answers must match ids by position. The first and third are stored; absent has no file and dir
  // has a directory where its file would be, and both give nullopt instead of failing the call.
  std::vector<ObjectID> ids = {refs[3].id, absent.id, refs.back().id, dir.id};
  auto got = store_->Describe(ctx_, "data", ids);
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  ASSERT_EQ(got->size(), 4u);
  EXPECT_EQ((*got)[0], refs[3]);
  EXPECT_EQ((*got)[1], std::nullopt);
  EXPECT_EQ((*got)[2], refs.back());
  EXPECT_EQ((*got)[3], std::nullopt);
  // The same ID under another kind is another object.
  auto other = store_->Describe(ctx_, "metablock", ids);
  ASSERT_TRUE(other.has_value());
  EXPECT_EQ(*other, std::vector<std::optional<ObjectRef>>(4));
  auto bad = store_->Describe(ctx_, "nonsense", ids);
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(base::Is(bad.error(), kErrInvalidObject));
}

// A hash is kept only for files that have not changed since; an object
// written in place afterwards (a damaged repository) is hashed again.
TEST_F(LocalStoreTest, ObjectChangedAfterListingIsHashedAgain) {
  ObjectRef ref = Ref("metablock", "original bytes");
  ASSERT_FALSE(PutBytes(ctx_, *store_, ref, TestBytes("original bytes")));
  // Only a file whose change time is settled may be remembered.
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  // This listing lets the store remember the hash that the write below makes stale. Without it the
  // second listing would be hashing the file for the first time and would prove nothing.
  auto first = store_->List(ctx_, "metablock");
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(*first, std::vector<ObjectRef>{ref});
  std::string path = *ObjectPath(store_->root(), ref);
  int fd = ::open(path.c_str(), O_WRONLY);
  ASSERT_GE(fd, 0);
  // Offset 3 turns "original bytes" into "oriXinal bytes". The length stays 14, so the size cannot
  // show the change.
  ASSERT_EQ(::pwrite(fd, "X", 1, 3), 1);
  ::close(fd);
  ObjectRef changed = ref;
  // A listing describes the file as it now is: the ID belongs to the name and stays, the hash
  // follows the bytes.
  changed.hash = format::HashBytes(TestBytes("oriXinal bytes"));
  auto second = store_->List(ctx_, "metablock");
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(*second, std::vector<ObjectRef>{changed});
  auto described = store_->Describe(ctx_, "metablock", {&ref.id, 1});
  ASSERT_TRUE(described.has_value());
  EXPECT_EQ((*described)[0], changed);
  // Reads still check the bytes against the reference.
  EXPECT_TRUE(base::Is(store_->Get(ctx_, ref).error(), kErrCorruptObject));
}

TEST_F(LocalStoreTest, ListFailsOnAnUnreadableObject) {
  ObjectRef ref = Ref("lease", "x");
  ASSERT_FALSE(PutBytes(ctx_, *store_, ref, TestBytes("x")));
  ObjectRef dangling = Ref("lease", "y");
  std::string path = *ObjectPath(store_->root(), dangling);
  fs::create_directories(fs::path(path).parent_path());
  // A link to nothing has a proper object name but cannot be opened. The listing must fail and
  // name the ID, because leaving the object out would make a damaged repository look merely
  // smaller.
  fs::create_symlink(dir_.path() + "/nowhere", path);
  auto listed = store_->List(ctx_, "lease");
  ASSERT_FALSE(listed.has_value());
  EXPECT_NE(listed.error().Message().find(format::Hex(dangling.id)),
            std::string::npos)
      << listed.error().Message();
}

TEST_F(LocalStoreTest, ListNamedIsRelativeToRootAndHidesTemporaryFiles) {
  format::BytesReader r(TestBytes("v"));
  ASSERT_FALSE(store_->PutNamed(ctx_, "revisions/src/rev-1", r));
  WriteRaw(dir_.path() + "/revisions/src/.tmp-99", TestBytes("t"));
  // Names come back counted from the root, prefix included, so the one returned here serves
  // unchanged as the prefix of the next call.
  auto page = store_->ListNamed(ctx_, "revisions", {});
  ASSERT_TRUE(page.has_value());
  EXPECT_EQ(page->names, std::vector<std::string>{"revisions/src/rev-1"});
  // A prefix that names a file lists that file.
  page = store_->ListNamed(ctx_, "revisions/src/rev-1", {});
  EXPECT_EQ(page->names, std::vector<std::string>{"revisions/src/rev-1"});
  struct stat st;
  ASSERT_EQ(::stat((dir_.path() + "/revisions/src/rev-1").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  format::BytesReader other(TestBytes("w"));
  EXPECT_EQ(
      store_->PutNamed(ctx_, "revisions/src/rev-1", other).Message(),
      "blobstore: object conflict: " + dir_.path() + "/revisions/src/rev-1");
}

// Six processes put the same 256 KiB object, each through its own LocalStore, so no state in
// memory can decide between them. One must report it written and five existing, with a single file
// left and no temporary ones.
TEST_F(LocalStoreTest, ConcurrentPutsAcrossProcesses) {
  std::string data(256 * 1024, 'p');
  ObjectRef ref = Ref("data", data);
  constexpr int kProcs = 6;
  std::vector<pid_t> kids;
  for (int i = 0; i < kProcs; ++i) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    // The child must leave through _exit. Falling out of the test body would destroy its copy of
    // the fixture too, and with it remove the directory the others still use.
    if (pid == 0) {
      LocalStore s(dir_.path());
      format::BytesReader r(TestBytes(data));
      auto res = s.PutWithResult(base::Context(), ref, r);
      // Exit code: 10 written, 11 existing, 1 failure.
      ::_exit(!res ? 1 : res->written ? 10 : 11);
    }
    kids.push_back(pid);
  }
  int written = 0, existing = 0;
  for (pid_t pid : kids) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    // A child that failed exits with 1 and adds to neither count, so the sums below fall short.
    written += WEXITSTATUS(status) == 10;
    existing += WEXITSTATUS(status) == 11;
  }
  EXPECT_EQ(written, 1);
  EXPECT_EQ(existing, kProcs - 1);
  EXPECT_EQ(FilesBelow(dir_.path()).size(), 1u);
  EXPECT_FALSE(store_->Verify(ctx_, ref));
}

TEST_F(LocalStoreTest, CapabilitiesAreFull) {
  auto caps = store_->Capabilities();
  BackendCapabilities want = FullCapabilities();
  EXPECT_EQ(caps, want);
  // Spelled out besides the comparison, so that a change to FullCapabilities cannot silently carry
  // these flags along.
  EXPECT_TRUE(caps.safe_overwrite && caps.safe_mkcol && caps.reliable_list);
  EXPECT_FALSE(caps.weak_listing || caps.unsafe_finalize);
}

// fsync itself accepts a regular file, so the refusal has to come from a check in SyncDir.
TEST(SyncDirTest, RefusesRegularFile) {
  ScratchDir d;
  std::string f = d.path() + "/file";
  WriteRaw(f, TestBytes("x"));
  auto err = internal::platformfs::SyncDir(f);
  EXPECT_EQ(err.Message(), "reduvoduvi: directory sync requires a directory");
  EXPECT_FALSE(internal::platformfs::SyncDir(d.path()));
}

}  // namespace
}  // namespace reduvoduvi::blobstore
