/*
 * Runs real LevelDB stores in a scratch directory through both environments and checks what each
 * leaves on disk. A test builds a store with MakeStore, whose writer closes on return and so frees
 * the lock, and then opens readers or writers on the same directory. Comparing the directory's
 * bytes before and after shows that readers change nothing. The other tests cover lock conflicts
 * within one process, opens without a store, and file modes.
 */
#include "zodoriduvi/hotv2/kvenv.h"

#include <sys/stat.h>

#include <memory>
#include <string>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "leveldb/db.h"
#include "leveldb/write_batch.h"
#include "zodoriduvi/hotv2/testing.h"

namespace zodoriduvi::hotv2 {
namespace {

using ::testing::HasSubstr;
using testutil::DirBytes;
using testutil::ScratchDir;

// Members are destroyed in reverse order, so a Db that merely goes out of scope also drops the
// database before the logger and environment it uses.
struct Db {
  std::unique_ptr<leveldb::Env> env;
  std::unique_ptr<leveldb::Logger> logger;
  std::unique_ptr<leveldb::DB> db;
  // The DB goes before the environment it runs on.
  void Close() {
    db.reset();
    logger.reset();
    env.reset();
  }
};

leveldb::Status OpenWritable(const std::string& dir, Db* out) {
  // Expects a fresh Db: assigning env here would destroy the environment under a database still
  // open in it.
  out->env = NewWritableEnv();
  leveldb::Options o;
  o.env = out->env.get();
  o.create_if_missing = true;
  leveldb::DB* db = nullptr;
  leveldb::Status s = leveldb::DB::Open(o, dir, &db);
  out->db.reset(db);
  return s;
}

// create_if_missing keeps its default of false, so opening where no store exists fails. On failure
// db stays null and out->db is empty.
leveldb::Status OpenReadOnly(const std::string& dir, Db* out) {
  out->env = NewReadOnlyEnv(dir);
  out->logger = NewNullLogger();
  leveldb::Options o;
  o.env = out->env.get();
  o.info_log = out->logger.get();
  leveldb::DB* db = nullptr;
  leveldb::Status s = leveldb::DB::Open(o, dir, &db);
  out->db.reset(db);
  return s;
}

std::string Get(leveldb::DB* db, const std::string& key) {
  std::string v;
  leveldb::Status s = db->Get(leveldb::ReadOptions(), key, &v);
  // A failure is returned as text in angle brackets, so one string comparison checks both value
  // and status, and a mismatch prints the reason.
  return s.ok() ? v : "<" + s.ToString() + ">";
}

class KvEnvTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tmp_ = std::make_unique<ScratchDir>();
    // Only the path is chosen; the directory itself is left for the writer to create.
    dir_ = tmp_->path() + "/store";
  }
  // A store with `n` keys left in its write-ahead log (never compacted, as
  // LevelDB leaves a small store) and, with `flush`, more in table files.
  void MakeStore(int n, bool big = false) {
    Db w;
    ASSERT_TRUE(OpenWritable(dir_, &w).ok());
    for (int i = 0; i < n; ++i) {
      // The index is appended to each value, so a read that returned another key's value would be
      // noticed.
      std::string value = big ? std::string(64 * 1024, 'v') : "v";
      ASSERT_TRUE(w.db->Put(leveldb::WriteOptions(), "k" + std::to_string(i),
                            value + std::to_string(i))
                      .ok());
    }
  }

  std::unique_ptr<ScratchDir> tmp_;
  std::string dir_;
};

// The values alone are 100 × 65,536 = 6,553,600 bytes, above the 4,194,304 of the write buffer, so
// at least one flush to a table happens.
TEST_F(KvEnvTest, ReadOnlyOpensRecoverInMemoryAndLeaveTheDirectoryAlone) {
  // 100 values of 64 KiB overflow the 4 MiB write buffer, so the store has
  // table files, a log with the tail, and an old MANIFEST to replace.
  MakeStore(100, /*big=*/true);
  const auto before = DirBytes(dir_);
  ASSERT_TRUE(before.contains("LOCK"));
  ASSERT_TRUE(before.contains("CURRENT"));
  int tables = 0;
  for (const auto& [name, bytes] : before) tables += name.ends_with(".ldb");
  // Without a table file the test would exercise log replay only.
  ASSERT_GT(tables, 0);

  Db a, b;
  ASSERT_TRUE(OpenReadOnly(dir_, &a).ok());
  ASSERT_TRUE(OpenReadOnly(dir_, &b).ok()) << "two shared opens, one process";
  EXPECT_EQ(Get(a.db.get(), "k7"), std::string(64 * 1024, 'v') + "7");
  EXPECT_EQ(Get(b.db.get(), "k99"), std::string(64 * 1024, 'v') + "99");
  int count = 0;
  std::unique_ptr<leveldb::Iterator> it(
      a.db->NewIterator(leveldb::ReadOptions()));
  for (it->SeekToFirst(); it->Valid(); it->Next()) ++count;
  EXPECT_TRUE(it->status().ok());
  EXPECT_EQ(count, 100);
  // LevelDB requires iterators to be deleted before their database, so this comes ahead of
  // a.Close().
  it.reset();

  // Writes through a read-only handle land in memory only.
  ASSERT_TRUE(a.db->Put(leveldb::WriteOptions(), "mem", "x").ok());
  EXPECT_EQ(Get(a.db.get(), "mem"), "x");
  // Each reader has its own environment and so its own memory layer; b cannot see what a wrote.
  EXPECT_THAT(Get(b.db.get(), "mem"), HasSubstr("NotFound"));
  a.Close();
  b.Close();
  // Compared after both closes, so that work done while closing is covered as well.
  EXPECT_EQ(DirBytes(dir_), before);

  // The store is intact for the next writer.
  Db w;
  ASSERT_TRUE(OpenWritable(dir_, &w).ok());
  EXPECT_EQ(Get(w.db.get(), "k42"), std::string(64 * 1024, 'v') + "42");
  EXPECT_THAT(Get(w.db.get(), "mem"), HasSubstr("NotFound"));
}

TEST_F(KvEnvTest, WriterAndReadersExcludeEachOtherInOneProcess) {
  MakeStore(3);
  {
    // The inner scope ends the writer and its exclusive lock before the roles are swapped below.
    Db w;
    ASSERT_TRUE(OpenWritable(dir_, &w).ok());
    Db r;
    leveldb::Status s = OpenReadOnly(dir_, &r);
    EXPECT_FALSE(s.ok());
    EXPECT_THAT(s.ToString(),
                HasSubstr("lock " + dir_ + "/LOCK: resource temporarily"));
    Db w2;
    EXPECT_FALSE(OpenWritable(dir_, &w2).ok()) << "a second writer";
  }
  Db r;
  ASSERT_TRUE(OpenReadOnly(dir_, &r).ok());
  Db w;
  leveldb::Status s = OpenWritable(dir_, &w);
  EXPECT_FALSE(s.ok());
  EXPECT_THAT(s.ToString(), HasSubstr("lock"));
}

TEST_F(KvEnvTest, ReadOnlyOpenNeedsAStoreAndCreatesNothing) {
  // The directory exists but is empty, so the open gets past CreateDir and fails for want of a
  // store.
  ASSERT_EQ(::mkdir(dir_.c_str(), 0700), 0);
  Db r;
  leveldb::Status s = OpenReadOnly(dir_, &r);
  EXPECT_FALSE(s.ok());
  EXPECT_TRUE(DirBytes(dir_).empty()) << "no LOCK, LOG or CURRENT left";

  Db missing;
  EXPECT_FALSE(OpenReadOnly(tmp_->path() + "/absent", &missing).ok());
  struct stat st;
  EXPECT_NE(::stat((tmp_->path() + "/absent").c_str(), &st), 0);
}

TEST_F(KvEnvTest, WriterFilesAreOwnerOnly) {
  MakeStore(2);
  struct stat st;
  ASSERT_EQ(::stat(dir_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  for (const auto& [name, bytes] : DirBytes(dir_)) {
    ASSERT_EQ(::stat((dir_ + "/" + name).c_str(), &st), 0);
    // The mask picks the group and other bits, all of which must be clear; owner bits are not
    // checked.
    EXPECT_EQ(st.st_mode & 0077, 0u) << name;
  }
}

}  // namespace
}  // namespace zodoriduvi::hotv2
