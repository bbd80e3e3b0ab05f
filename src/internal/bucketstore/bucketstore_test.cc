#include "internal/bucketstore/bucketstore.h"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "base/fault_env_for_testing.h"
#include "base/files.h"
#include "gtest/gtest.h"
#include "internal/bucketstore/treeload.h"

namespace internal::bucketstore {
namespace {

// Moves the page that holds SQLite's lock byte to `offset`, in SQLite
// (through its test control) and in our own page arithmetic alike, until
// the returned guard ends.
auto MoveLockBytePage(uint64_t offset) {
  int old = sqlite3_test_control(SQLITE_TESTCTRL_PENDING_BYTE,
                                 static_cast<unsigned int>(offset));
  uint64_t old_ours = LockByteOffset();
  SetLockByteOffsetForTest(offset);
  return base::ScopeExit([old, old_ours] {
    sqlite3_test_control(SQLITE_TESTCTRL_PENDING_BYTE, old);
    SetLockByteOffsetForTest(old_ours);
  });
}

class BucketStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/bucketstore-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    path_ = dir_ + "/tree.db";
  }
  void TearDown() override {
    std::string cmd = "rm -rf '" + dir_ + "'";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
  }
  std::unique_ptr<DB> OpenWritable() {
    auto db = DB::Open(path_, Options{.no_sync = true});
    EXPECT_TRUE(db.has_value()) << db.error().Message();
    return db ? std::move(*db) : nullptr;
  }
  void ExpectNewStoreSurvivesACrashAtEveryStep(bool sync_created);
  std::unique_ptr<DB> OpenReadOnly() {
    auto db = DB::Open(path_, Options{.read_only = true});
    EXPECT_TRUE(db.has_value()) << db.error().Message();
    return db ? std::move(*db) : nullptr;
  }
  std::set<std::string> DirEntries() {
    std::set<std::string> out;
    DIR* d = opendir(dir_.c_str());
    while (dirent* e = readdir(d)) {
      std::string n = e->d_name;
      if (n != "." && n != "..") out.insert(n);
    }
    closedir(d);
    return out;
  }
  // Descriptors this process still holds of removed files in dir_ (the
  // scratch files' blocks are freed once the last is closed).
  size_t RemovedStillOpen() {
    size_t n = 0;
    DIR* d = opendir("/proc/self/fd");
    while (dirent* e = readdir(d)) {
      char target[4096];
      std::string link = std::string("/proc/self/fd/") + e->d_name;
      ssize_t len = readlink(link.c_str(), target, sizeof target - 1);
      if (len <= 0) continue;
      std::string t(target, static_cast<size_t>(len));
      if (t.starts_with(dir_ + "/") && t.ends_with(" (deleted)")) ++n;
    }
    closedir(d);
    return n;
  }
  std::string dir_;
  std::string path_;
};

std::vector<std::string> Walk(Cursor& c, bool reverse) {
  std::vector<std::string> keys;
  for (bool ok = reverse ? c.Last() : c.First(); ok;
       ok = reverse ? c.Prev() : c.Next()) {
    keys.push_back(c.key());
  }
  EXPECT_TRUE(c.error().ok()) << c.error().Message();
  return keys;
}

TEST_F(BucketStoreTest, BucketsKeepUnsignedByteOrderAndSurviveReopen) {
  auto db = OpenWritable();
  ASSERT_TRUE(db);
  // Bytes above 0x7f must sort after ASCII, a prefix before its extensions,
  // and NUL bytes inside keys must count.
  std::vector<std::string> keys = {std::string("\xff", 1),  "a",
                                   std::string("a\0", 2),   "ab",
                                   std::string("\x80z", 2), "B"};
  ASSERT_TRUE(db->Update([&](Tx& tx) -> base::Error {
                  auto b = tx.CreateBucket("names with \"quotes\"");
                  if (!b) return b.error();
                  for (const auto& k : keys) {
                    if (auto err = (*b)->Put(k, "v" + k)) return err;
                  }
                  return {};
                }).ok());
  ASSERT_TRUE(db->Close().ok());
  auto ro = OpenReadOnly();
  ASSERT_TRUE(ro);
  ASSERT_TRUE(ro->View([&](Tx& tx) -> base::Error {
                  Bucket* b = tx.GetBucket("names with \"quotes\"");
                  EXPECT_NE(b, nullptr);
                  if (b == nullptr) return {};
                  Cursor c = b->NewCursor();
                  std::vector<std::string> want = {"B",
                                                   "a",
                                                   std::string("a\0", 2),
                                                   "ab",
                                                   std::string("\x80z", 2),
                                                   std::string("\xff", 1)};
                  EXPECT_EQ(Walk(c, false), want);
                  std::vector<std::string> rev(want.rbegin(), want.rend());
                  EXPECT_EQ(Walk(c, true), rev);
                  auto v = b->Get("ab");
                  EXPECT_TRUE(v.has_value() && *v == std::string("vab"));
                  auto missing = b->Get("zz");
                  EXPECT_TRUE(missing.has_value() && !missing->has_value());
                  return {};
                }).ok());
}

TEST_F(BucketStoreTest, CursorCases) {
  auto db = OpenWritable();
  ASSERT_TRUE(db);
  ASSERT_TRUE(db->Update([&](Tx& tx) -> base::Error {
                  auto b = tx.CreateBucket("b");
                  if (!b) return b.error();
                  for (std::string k : {"b", "d", "f"}) {
                    if (auto err = (*b)->Put(k, k)) return err;
                  }
                  auto e = tx.CreateBucket("empty");
                  return e ? base::Error() : e.error();
                }).ok());
  struct Case {
    std::string name;
    std::function<bool(Cursor&)> op;
    bool valid;
    std::string key;
  };
  std::vector<Case> cases = {
      {"seek exact", [](Cursor& c) { return c.Seek("d"); }, true, "d"},
      {"seek between", [](Cursor& c) { return c.Seek("c"); }, true, "d"},
      {"seek before all", [](Cursor& c) { return c.Seek("a"); }, true, "b"},
      {"seek past end", [](Cursor& c) { return c.Seek("g"); }, false, ""},
      {"seek then prev", [](Cursor& c) { return c.Seek("e") && c.Prev(); },
       true, "d"},
      {"first then prev", [](Cursor& c) { return c.First() && c.Prev(); },
       false, ""},
      {"last then next", [](Cursor& c) { return c.Last() && c.Next(); }, false,
       ""},
      {"next prev next",
       [](Cursor& c) { return c.First() && c.Next() && c.Prev() && c.Next(); },
       true, "d"},
  };
  ASSERT_TRUE(db->View([&](Tx& tx) -> base::Error {
                  Bucket* b = tx.GetBucket("b");
                  for (const auto& tc : cases) {
                    Cursor c = b->NewCursor();
                    EXPECT_EQ(tc.op(c), tc.valid) << tc.name;
                    EXPECT_EQ(c.Valid(), tc.valid) << tc.name;
                    if (tc.valid) {
                      EXPECT_EQ(c.key(), tc.key) << tc.name;
                    }
                  }
                  Cursor e = tx.GetBucket("empty")->NewCursor();
                  EXPECT_FALSE(e.First());
                  EXPECT_FALSE(e.Last());
                  EXPECT_FALSE(e.Seek("a"));
                  EXPECT_EQ(tx.GetBucket("missing"), nullptr);
                  EXPECT_TRUE(tx.error().ok());
                  return {};
                }).ok());
}

TEST_F(BucketStoreTest, CursorContinuesAfterWritesToItsBucket) {
  auto db = OpenWritable();
  ASSERT_TRUE(db);
  ASSERT_TRUE(
      db->Update([&](Tx& tx) -> base::Error {
          auto b = tx.CreateBucket("b");
          if (!b) return b.error();
          for (std::string k : {"a", "b", "c", "d"}) {
            if (auto err = (*b)->Put(k, k)) return err;
          }
          Cursor c = (*b)->NewCursor();
          std::vector<std::string> seen;
          for (bool ok = c.First(); ok; ok = c.Next()) {
            seen.push_back(c.key());
            // Deleting the current key and adding one behind the
            // cursor must not derail the walk.
            if (c.key() == "b") {
              EXPECT_TRUE((*b)->Delete("b").ok());
              EXPECT_TRUE((*b)->Put("bb", "x").ok());
              EXPECT_TRUE((*b)->Put("0", "x").ok());
            }
          }
          EXPECT_EQ(seen, (std::vector<std::string>{"a", "b", "bb", "c", "d"}));
          return {};
        }).ok());
}

TEST_F(BucketStoreTest, SequencesAndRollback) {
  auto db = OpenWritable();
  ASSERT_TRUE(db);
  ASSERT_TRUE(db->Update([&](Tx& tx) -> base::Error {
                  auto b = tx.CreateBucket("nodes");
                  if (!b) return b.error();
                  EXPECT_EQ((*b)->NextSequence().value_or(0), 1u);
                  EXPECT_EQ((*b)->NextSequence().value_or(0), 2u);
                  return (*b)->Put("k", "v1");
                }).ok());
  // A failed transaction changes nothing: not the entries, not the
  // sequence, not the bucket list.
  base::Error failure = base::NewError("stop");
  base::Error err = db->Update([&](Tx& tx) -> base::Error {
    Bucket* b = tx.GetBucket("nodes");
    EXPECT_EQ(b->NextSequence().value_or(0), 3u);
    EXPECT_TRUE(b->Put("k", "v2").ok());
    EXPECT_TRUE(b->Put("k2", "v2").ok());
    EXPECT_TRUE(tx.CreateBucket("other").has_value());
    EXPECT_TRUE(tx.DeleteBucket("nodes").ok());
    return failure;
  });
  EXPECT_EQ(err, failure);
  ASSERT_TRUE(db->Update([&](Tx& tx) -> base::Error {
                  Bucket* b = tx.GetBucket("nodes");
                  EXPECT_NE(b, nullptr);
                  EXPECT_EQ(b->Sequence(), 2u);
                  EXPECT_EQ(*b->Get("k").value(), "v1");
                  EXPECT_FALSE(b->Get("k2").value().has_value());
                  EXPECT_EQ(tx.GetBucket("other"), nullptr);
                  EXPECT_EQ(b->NextSequence().value_or(0), 3u);
                  return {};
                }).ok());
  // Deleting a bucket drops its sequence with it.
  ASSERT_TRUE(db->Update([&](Tx& tx) -> base::Error {
                  if (auto e = tx.DeleteBucket("nodes")) return e;
                  auto b = tx.CreateBucket("nodes");
                  if (!b) return b.error();
                  EXPECT_EQ((*b)->Sequence(), 0u);
                  EXPECT_EQ((*b)->NextSequence().value_or(0), 1u);
                  return {};
                }).ok());
  // Statements kept across transactions follow the tables: a recreated
  // bucket starts empty, and one whose creation was rolled back can be made
  // and used again.
  ASSERT_TRUE(db->Update([&](Tx& tx) -> base::Error {
                  Bucket* b = tx.GetBucket("nodes");
                  EXPECT_FALSE(b->Get("k").value().has_value());
                  if (auto e = b->Put("k3", "v3")) return e;
                  auto o = tx.CreateBucket("other");
                  if (!o) return o.error();
                  return (*o)->Put("x", "y");
                }).ok());
  ASSERT_TRUE(db->View([&](Tx& tx) -> base::Error {
                  EXPECT_EQ(*tx.GetBucket("nodes")->Get("k3").value(), "v3");
                  EXPECT_EQ(*tx.GetBucket("other")->Get("x").value(), "y");
                  return {};
                }).ok());
}

TEST_F(BucketStoreTest, BucketAndTransactionErrors) {
  auto db = OpenWritable();
  ASSERT_TRUE(db);
  ASSERT_TRUE(
      db->Update([&](Tx& tx) -> base::Error {
          EXPECT_TRUE(tx.CreateBucket("a").has_value());
          EXPECT_TRUE(base::Is(tx.CreateBucket("a").error(), kErrBucketExists));
          EXPECT_TRUE(tx.CreateBucketIfNotExists("a").has_value());
          EXPECT_TRUE(
              base::Is(tx.CreateBucket("").error(), kErrBucketNameRequired));
          EXPECT_TRUE(base::Is(tx.DeleteBucket("zz"), kErrBucketNotFound));
          EXPECT_TRUE(
              base::Is(tx.GetBucket("a")->Put("", "v"), kErrKeyRequired));
          // An empty value is a value, not an absence.
          EXPECT_TRUE(tx.GetBucket("a")->Put("k", "").ok());
          auto v = tx.GetBucket("a")->Get("k");
          EXPECT_TRUE(v.has_value() && v->has_value() && v->value().empty());
          auto names = tx.BucketNames();
          EXPECT_EQ(names.value_or(std::vector<std::string>{}),
                    std::vector<std::string>{"a"});
          return {};
        }).ok());
  // One transaction at a time on a writable file.
  auto tx = db->Begin(true);
  ASSERT_TRUE(tx.has_value());
  EXPECT_TRUE(base::Is(db->Begin(false).error(), kErrTxBusy));
  ASSERT_TRUE((*tx)->Commit().ok());
  EXPECT_TRUE(base::Is((*tx)->Commit(), kErrTxClosed));
  auto rtx = db->Begin(false);
  ASSERT_TRUE(rtx.has_value());
  EXPECT_TRUE(base::Is((*rtx)->CreateBucket("b").error(), kErrTxNotWritable));
  EXPECT_TRUE(
      base::Is((*rtx)->GetBucket("a")->Put("x", "y"), kErrTxNotWritable));
  EXPECT_TRUE((*rtx)->Rollback().ok());
  ASSERT_TRUE(db->Close().ok());
  EXPECT_TRUE(db->Close().ok());
  EXPECT_TRUE(base::Is(db->Begin(false).error(), kErrDatabaseNotOpen));

  auto ro = OpenReadOnly();
  ASSERT_TRUE(ro);
  EXPECT_TRUE(base::Is(ro->Begin(true).error(), kErrDatabaseReadOnly));
}

// A bucket listed in the catalogue whose table is gone (a damaged file):
// every read and write of it reports that its statement does not compile,
// in the words of that failure, and changes nothing.
TEST_F(BucketStoreTest, BucketWithoutItsTableFailsEveryUse) {
  auto db = OpenWritable();
  ASSERT_TRUE(db);
  ASSERT_TRUE(db->Update([](Tx& tx) -> base::Error {
                  auto a = tx.CreateBucket("a");
                  if (!a) return a.error();
                  return (*a)->Put("k", "v");
                }).ok());
  ASSERT_TRUE(db->Close().ok());
  sqlite3* raw = nullptr;
  ASSERT_EQ(sqlite3_open(path_.c_str(), &raw), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(raw, "DROP TABLE \"b_61\"", nullptr, nullptr, nullptr),
            SQLITE_OK);
  sqlite3_close(raw);

  const std::string want = "bucketstore: prepare: no such table: b_61";
  auto expect_fails = [&](const base::Error& e, const char* what) {
    EXPECT_EQ(e ? e.Message() : "no error", want) << what;
  };
  // Each case in a transaction of its own, on a bucket opened in it: the
  // first use of the bucket is the one that must fail.
  using Use = std::function<base::Error(Bucket*)>;
  const std::vector<std::pair<const char*, Use>> writes = {
      {"get",
       [](Bucket* b) {
         auto r = b->Get("k");
         return r ? base::Error() : r.error();
       }},
      {"put", [](Bucket* b) { return b->Put("k", "w"); }},
      {"delete", [](Bucket* b) { return b->Delete("k"); }},
      {"put if absent",
       [](Bucket* b) {
         auto r = b->PutIfAbsent("n", "w");
         return r ? base::Error() : r.error();
       }},
      {"put many",
       [](Bucket* b) {
         return b->PutMany(std::vector<KeyValue>(40, KeyValue{"k", "w"}));
       }},
      {"cursor",
       [](Bucket* b) {
         Cursor c = b->NewCursor();
         EXPECT_FALSE(c.First());
         return c.error();
       }},
  };
  db = OpenWritable();
  ASSERT_TRUE(db);
  for (const auto& [what, use] : writes) {
    base::Error got;
    EXPECT_TRUE(db->Update([&](Tx& tx) -> base::Error {
      Bucket* b = tx.GetBucket("a");
      got = b != nullptr ? use(b) : tx.error();
      return got;
    })) << what;
    expect_fails(got, what);
  }
  ASSERT_TRUE(db->Close().ok());
  // A read transaction of a file with nothing staged reads the table's
  // pages directly; it too reports the missing table's compile failure.
  auto ro = OpenReadOnly();
  ASSERT_TRUE(ro);
  base::Error got;
  EXPECT_TRUE(ro->View([&](Tx& tx) -> base::Error {
    Bucket* b = tx.GetBucket("a");
    got = b != nullptr ? b->EachRow([](std::string_view, std::string_view) {
      return base::Error();
    })
                       : tx.error();
    return got;
  }));
  expect_fails(got, "each row");
}

TEST_F(BucketStoreTest, LargeKeysAndValues) {
  auto db = OpenWritable();
  ASSERT_TRUE(db);
  // 64 KiB keys that differ only in their last byte, and a 1 MiB value.
  std::string base_key(64 << 10, 'k');
  std::string k1 = base_key + "1", k2 = base_key + "2";
  std::string big(1 << 20, 'v');
  ASSERT_TRUE(db->Update([&](Tx& tx) -> base::Error {
                  auto b = tx.CreateBucket("paths");
                  if (!b) return b.error();
                  if (auto e = (*b)->Put(k2, "two")) return e;
                  if (auto e = (*b)->Put(k1, big)) return e;
                  return (*b)->Put(base_key, "prefix");
                }).ok());
  ASSERT_TRUE(db->Close().ok());
  auto ro = OpenReadOnly();
  ASSERT_TRUE(ro);
  ASSERT_TRUE(ro->View([&](Tx& tx) -> base::Error {
                  Cursor c = tx.GetBucket("paths")->NewCursor();
                  EXPECT_TRUE(c.Seek(base_key + "0"));
                  EXPECT_EQ(c.key(), k1);
                  EXPECT_EQ(c.value(), big);
                  EXPECT_TRUE(c.Prev());
                  EXPECT_EQ(c.key(), base_key);
                  EXPECT_EQ(Walk(c, false),
                            (std::vector<std::string>{base_key, k1, k2}));
                  return {};
                }).ok());
}

TEST_F(BucketStoreTest, FileModeAndNothingBesideTheFile) {
  umask(022);
  auto db = OpenWritable();
  ASSERT_TRUE(db);
  ASSERT_TRUE(db->Update([&](Tx& tx) -> base::Error {
                  auto b = tx.CreateBucket("b");
                  if (!b) return b.error();
                  return (*b)->Put("k", "v");
                }).ok());
  // Mid-transaction and after: no journal, WAL or lock file.
  auto tx = db->Begin(true);
  ASSERT_TRUE(tx.has_value());
  ASSERT_TRUE((*tx)->GetBucket("b")->Put("k2", "v").ok());
  EXPECT_EQ(DirEntries(), std::set<std::string>{"tree.db"});
  ASSERT_TRUE((*tx)->GetBucket("b")->Put("k3", "v").ok());
  ASSERT_TRUE((*tx)->Commit().ok());
  EXPECT_EQ(DirEntries(), std::set<std::string>{"tree.db"});
  ASSERT_TRUE(db->Sync().ok());
  ASSERT_TRUE(db->Close().ok());
  struct stat st;
  ASSERT_EQ(stat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  auto ro = OpenReadOnly();
  ASSERT_TRUE(ro);
  // Two read transactions open at once on one file, each with its own
  // connection.
  auto t1 = ro->Begin(false);
  auto t2 = ro->Begin(false);
  ASSERT_TRUE(t1.has_value() && t2.has_value());
  EXPECT_TRUE((*t1)->GetBucket("b")->Get("k").value().has_value());
  EXPECT_TRUE((*t2)->GetBucket("b")->Get("k2").value().has_value());
  EXPECT_TRUE((*t2)->GetBucket("b")->Get("k3").value().has_value());
  EXPECT_TRUE((*t1)->Rollback().ok());
  EXPECT_TRUE((*t2)->Rollback().ok());
  EXPECT_EQ(DirEntries(), std::set<std::string>{"tree.db"});
  ASSERT_TRUE(ro->Close().ok());
  ASSERT_EQ(stat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // A read-only open never creates the file.
  std::string missing = dir_ + "/none.db";
  auto none = DB::Open(missing, Options{.read_only = true});
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(base::CategoryOf(none.error()), base::Category::kNotFound);
}

TEST_F(BucketStoreTest, NotAStoreFailsAtOpen) {
  FILE* f = fopen(path_.c_str(), "w");
  ASSERT_NE(f, nullptr);
  fputs("this is not a database file, not at all, really not.............", f);
  fclose(f);
  auto ro = DB::Open(path_, Options{.read_only = true});
  EXPECT_FALSE(ro.has_value());
}

// Runs `fn` in a child process and gives its pid; the child signals
// readiness by writing one byte to the pipe and then sleeps until killed.
pid_t HoldInChild(const std::string& path, bool read_only, int ready_fd) {
  pid_t pid = fork();
  if (pid == 0) {
    auto db = DB::Open(path, Options{.read_only = read_only});
    char c = db ? 'y' : 'n';
    if (write(ready_fd, &c, 1) != 1) _exit(2);
    for (;;) pause();
  }
  return pid;
}

TEST_F(BucketStoreTest, FileLockAcrossProcesses) {
  {
    auto db = OpenWritable();
    ASSERT_TRUE(db);
    ASSERT_TRUE(db->Close().ok());
  }
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  char c = 0;
  // A writer in another process holds the file: a second writable open
  // fails after about 1 s, and so does a reader.
  pid_t writer = HoldInChild(path_, false, p[1]);
  ASSERT_EQ(read(p[0], &c, 1), 1);
  ASSERT_EQ(c, 'y');
  auto start = std::chrono::steady_clock::now();
  auto second = DB::Open(path_, Options{});
  auto waited = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(second.has_value());
  EXPECT_TRUE(base::Is(second.error(), kErrTimeout));
  EXPECT_GE(waited, std::chrono::milliseconds(950));
  auto reader =
      DB::Open(path_, Options{.read_only = true,
                              .lock_timeout = std::chrono::milliseconds(100)});
  EXPECT_TRUE(base::Is(reader.error(), kErrTimeout));
  kill(writer, SIGKILL);
  waitpid(writer, nullptr, 0);

  // Readers in two processes at once; a writer is refused while they read.
  pid_t r1 = HoldInChild(path_, true, p[1]);
  ASSERT_EQ(read(p[0], &c, 1), 1);
  EXPECT_EQ(c, 'y');
  auto here = DB::Open(path_, Options{.read_only = true});
  EXPECT_TRUE(here.has_value());
  auto w =
      DB::Open(path_, Options{.lock_timeout = std::chrono::milliseconds(100)});
  EXPECT_TRUE(base::Is(w.error(), kErrTimeout));
  kill(r1, SIGKILL);
  waitpid(r1, nullptr, 0);
  close(p[0]);
  close(p[1]);
}

// A new store written and synced with a crash or a failure at each of the
// store's own durable steps (create, close, directory sync, file sync; or,
// when the open leaves the directory sync to its caller, the caller's
// directory sync last), then a power cut: a writable open works again, and
// the bucket is there with all its keys or not at all; after a clean run
// and a power cut it is there.
TEST_F(BucketStoreTest, NewStoreSurvivesACrashAtEveryStep) {
  for (bool sync_created : {true, false}) {
    SCOPED_TRACE(sync_created);
    ExpectNewStoreSurvivesACrashAtEveryStep(sync_created);
  }
}

void BucketStoreTest::ExpectNewStoreSurvivesACrashAtEveryStep(
    bool sync_created) {
  auto write = [&](base::Env* env) -> base::Error {
    ::unlink(path_.c_str());
    auto db = DB::Open(
        path_,
        Options{.no_sync = true, .env = env, .sync_created = sync_created});
    if (!db) return db.error();
    base::Error err = (*db)->Update([&](Tx& tx) -> base::Error {
      auto b = tx.CreateBucket("b");
      if (!b) return b.error();
      for (int i = 0; i < 100; ++i) {
        if (base::Error e = (*b)->Put("k" + std::to_string(i), "v")) return e;
      }
      return {};
    });
    if (!err) err = (*db)->Sync();
    base::Error close = (*db)->Close();
    if (!err) err = close;
    if (!err && !sync_created) err = env->SyncDir(dir_);
    return err;
  };
  // Opens the store for writing (after a crash, as the next writer would)
  // and counts the keys of the bucket.
  auto keys = [&]() -> size_t {
    auto db = OpenWritable();
    if (!db) return 999;
    size_t n = 0;
    EXPECT_FALSE(db->View([&](Tx& tx) -> base::Error {
      Bucket* b = tx.GetBucket("b");
      if (b == nullptr) return {};
      Cursor c = b->NewCursor();
      for (bool ok = c.First(); ok; ok = c.Next()) ++n;
      return c.error();
    }));
    EXPECT_FALSE(db->Close());
    return n;
  };
  {
    base::FaultEnv env(base::DefaultEnv());
    ASSERT_FALSE(write(&env));
    // The open's own directory sync, or the caller's alone.
    EXPECT_EQ(env.OpCount(base::FaultOp::kSyncDir), 1);
    env.PowerCut();
    EXPECT_EQ(keys(), 100u);
  }
  const int64_t steps = base::testing::AtEveryStep(
      base::DefaultEnv(), write, [&](const base::Error& err) {
        EXPECT_TRUE(base::Is(err, base::kErrInjected)) << err.Message();
        const size_t got = keys();
        EXPECT_TRUE(got == 0 || got == 100) << got;
      });
  EXPECT_EQ(steps, 4);  // create, close, directory sync, file sync
}

using Rows = std::vector<std::pair<std::string, std::string>>;
std::string RowKey(uint32_t i, size_t size = 8);
std::string RowValue(uint32_t i, size_t size);
struct SqliteView {
  std::string integrity;
  Rows rows;
};
SqliteView ReadWithSqlite(const std::string& path, const std::string& bucket);

// The rows UnstageReading hands over for `bucket`, appended to *rows in the
// order they came.
base::Error UnstageRows(DB& db, std::string_view bucket, Rows* rows) {
  return db.UnstageReading(bucket,
                           [rows](std::string_view k, std::string_view v) {
                             rows->emplace_back(k, v);
                             return base::Error();
                           });
}

// Every entry of every bucket, in order, with the sequences.
std::vector<std::string> Dump(DB& db) {
  std::vector<std::string> out;
  EXPECT_TRUE(db.View([&](Tx& tx) -> base::Error {
                  auto names = tx.BucketNames();
                  if (!names) return names.error();
                  for (const auto& n : *names) {
                    Bucket* b = tx.GetBucket(n);
                    out.push_back(n + " seq " + std::to_string(b->Sequence()));
                    Cursor c = b->NewCursor();
                    for (bool ok = c.First(); ok; ok = c.Next()) {
                      out.push_back(c.key() + "=" + c.value());
                    }
                    if (c.error()) return c.error();
                  }
                  return {};
                }).ok());
  return out;
}

// Staged buckets end with exactly the entries that direct writes leave:
// the same transactions (puts out of key order, replacements, deletes, a
// rolled back transaction, a bucket that was not empty and so stays
// direct) run once directly and once staged, with "a" staged through a
// scratch file or in place.
TEST_F(BucketStoreTest, StagedWritesLeaveTheSameBuckets) {
  // Direct writes; staged "a" and "b"; or staged, "a" alone unstaged half
  // way and written directly from then on; and both staged ones again
  // with "a" in place.
  // "a" as pages too: its keys come out of order, with deletes, so its
  // log goes through SQLite at Unstage. Unstaged alone beside "b" in
  // place, its pages are read back and go through SQLite as well.
  enum Mode {
    kDirect,
    kStaged,
    kOneUnstaged,
    kInPlace,
    kInPlaceUnstaged,
    kPaged,
    kPagedUnstaged,
    kPagedBesideInPlaceUnstaged
  };
  auto run = [&](Mode mode) -> std::vector<std::string> {
    bool stage = mode != kDirect;
    bool in_place = mode == kInPlace || mode == kInPlaceUnstaged;
    bool b_in_place = mode == kPagedBesideInPlaceUnstaged;
    bool paged = mode == kPaged || mode == kPagedUnstaged || b_in_place;
    bool unstage_a = mode == kOneUnstaged || mode == kInPlaceUnstaged ||
                     mode == kPagedUnstaged || b_in_place;
    ::unlink(path_.c_str());
    auto db = OpenWritable();
    EXPECT_TRUE(db);
    EXPECT_TRUE(db->Update([](Tx& tx) -> base::Error {
                    for (const char* n : {"a", "b", "full", "empty"}) {
                      if (auto b = tx.CreateBucket(n); !b) return b.error();
                    }
                    return tx.GetBucket("full")->Put("old", "1");
                  }).ok());
    if (stage) {
      std::vector<std::string_view> place;
      if (in_place) place = {"a", "full"};
      if (b_in_place) place = {"b"};
      std::vector<std::string_view> pages;
      if (paged) pages = {"a"};
      auto staged = db->Stage({"a", "b", "full", "missing"}, place, pages);
      EXPECT_TRUE(staged.has_value());
      EXPECT_EQ(*staged, (std::vector<std::string>{"a", "b"}));
      // An in-place bucket has no scratch file; a paged one two others.
      EXPECT_EQ(DirEntries().count("tree.db.stage-61"),
                in_place || paged ? 0u : 1u);
      EXPECT_EQ(DirEntries().count("tree.db.pages-61"), paged ? 1u : 0u);
      EXPECT_EQ(DirEntries().count("tree.db.log-61"), paged ? 1u : 0u);
    }
    for (int t = 0; t < 50; ++t) {
      if (unstage_a && t == 25) {
        EXPECT_TRUE(db->Unstage("a").ok());
        EXPECT_TRUE(db->Unstage("missing").ok());
        EXPECT_FALSE(DirEntries().count("tree.db.stage-61"));
        EXPECT_FALSE(DirEntries().count("tree.db.pages-61"));
        EXPECT_FALSE(DirEntries().count("tree.db.log-61"));
        EXPECT_EQ(DirEntries().count("tree.db.stage-62"), b_in_place ? 0u : 1u);
        EXPECT_TRUE(db->View([](Tx& tx) -> base::Error {
                        EXPECT_TRUE(tx.GetBucket("a")->Get("k1").has_value());
                        EXPECT_FALSE(tx.GetBucket("b")->Get("k1").has_value());
                        return {};
                      }).ok());
      }
      base::Error err = db->Update([&](Tx& tx) -> base::Error {
        Bucket* a = tx.GetBucket("a");
        Bucket* b = tx.GetBucket("b");
        for (int i = 0; i < 100; ++i) {
          int k = (t * 7919 + i * 104729) % 3000;
          std::string key = "k" + std::to_string(k);
          if (auto e = a->Put(key, std::string(k % 50, 'x') + key)) return e;
          if (i % 9 == 0) {
            if (auto e = a->Delete("k" + std::to_string(k / 2))) return e;
          }
          if (auto e = b->Put(std::string(1, char(i)) + key, "")) return e;
        }
        if (t % 3 == 0) {
          // A bulk put of more pairs than the largest statement takes (and
          // a rest for each smaller one), keys out of order and repeated.
          std::vector<std::string> keys, values;
          for (int i = 0; i < 700; ++i) {
            keys.push_back("m" + std::to_string((t * 31 + i * 17) % 250));
            values.push_back(keys.back() + "!" + std::to_string(i));
          }
          std::vector<KeyValue> pairs;
          for (int i = 0; i < 700; ++i) pairs.push_back({keys[i], values[i]});
          if (auto e = a->PutMany(pairs)) return e;
        }
        if (auto s = a->NextSequence(); !s) return s.error();
        // Some transactions touch staged buckets alone (while staged they
        // never take SQLite's connection): their sequences still count.
        if (t % 4 == 1) {
          if (auto s = b->NextSequence(); !s) return s.error();
          return t % 5 == 4 ? base::NewError("rolled back") : base::Error();
        }
        if (t % 4 == 3) {
          auto again = tx.CreateBucket("b");
          EXPECT_FALSE(again.has_value());
          if (!again) {
            EXPECT_TRUE(base::Is(again.error(), kErrBucketExists));
          }
          EXPECT_EQ(tx.GetBucket("nowhere"), nullptr);
        }
        if (auto e = tx.GetBucket("full")->Put("t" + std::to_string(t), "v")) {
          return e;
        }
        // Every fifth transaction fails and must leave nothing.
        return t % 5 == 4 ? base::NewError("rolled back") : base::Error();
      });
      EXPECT_EQ(err.ok(), t % 5 != 4);
    }
    if (stage) {
      // Staged buckets refuse reads, walks and drops until unstaged.
      EXPECT_TRUE(db->View([&](Tx& tx) -> base::Error {
                      if (unstage_a) return {};
                      Bucket* a = tx.GetBucket("a");
                      auto got = a->Get("k1");
                      EXPECT_FALSE(got.has_value());
                      if (!got) {
                        EXPECT_TRUE(base::Is(got.error(), kErrBucketStaged));
                      }
                      Cursor c = a->NewCursor();
                      EXPECT_FALSE(c.First());
                      EXPECT_TRUE(base::Is(c.error(), kErrBucketStaged));
                      return {};
                    }).ok());
      EXPECT_TRUE(
          base::Is(db->Update([](Tx& tx) { return tx.DeleteBucket("b"); }),
                   kErrBucketStaged));
      EXPECT_EQ(DirEntries().count("tree.db.stage-61"),
                mode == kStaged ? 1u : 0u);
      EXPECT_TRUE(db->Unstage().ok());
    }
    EXPECT_EQ(DirEntries(), std::set<std::string>{"tree.db"});
    std::vector<std::string> out = Dump(*db);
    EXPECT_TRUE(db->Close().ok());
    EXPECT_EQ(RemovedStillOpen(), 0u);
    auto ro = OpenReadOnly();
    EXPECT_EQ(Dump(*ro), out);
    return out;
  };
  std::vector<std::string> direct = run(kDirect);
  EXPECT_GT(direct.size(), 2000u);
  EXPECT_EQ(run(kStaged), direct);
  EXPECT_EQ(run(kOneUnstaged), direct);
  EXPECT_EQ(run(kInPlace), direct);
  EXPECT_EQ(run(kInPlaceUnstaged), direct);
  EXPECT_EQ(run(kPaged), direct);
  EXPECT_EQ(run(kPagedUnstaged), direct);
  EXPECT_EQ(run(kPagedBesideInPlaceUnstaged), direct);
}

// A bucket staged in place keeps a window of writes back and applies them
// in key order: written as a walk writes paths (each directory's files in
// order, then each subdirectory's entry, its tree, and its entry again),
// with deletes or without, and far more than the window holds, it ends
// with exactly what direct writes leave, whether Unstage or Close ends the
// staging. So does a bucket staged as pages through the same window (the
// rewrites and new keys that come later than the window allows go to its
// log, hundreds of late new keys among them), and UnstageReading hands
// over its rows as its table then holds them. So do keys in other orders.
TEST_F(BucketStoreTest, InPlaceWindowLeavesWhatDirectWritesLeave) {
  // One transaction per directory: its files, then its subdirectories,
  // each written before and after its own tree.
  std::vector<std::vector<std::pair<std::string, std::string>>> txs;
  std::string big(3000, 'v');
  bool deletes = true;
  bool late = false;
  std::function<void(const std::string&, int)> walk =
      [&](const std::string& dir, int depth) {
        txs.emplace_back();
        for (int f = 0; f < 12; ++f) {
          std::string k = dir + "/f" + std::to_string(f);
          txs.back().push_back({k, big + k});
        }
        if (depth == 3) return;
        for (int d = 0; d < 5; ++d) {
          std::string sub = dir + "/d" + std::to_string(d);
          txs.back().push_back({sub, "entered" + big});
          walk(sub, depth + 1);
          txs.emplace_back();
          txs.back().push_back({sub, "finished" + big});
          // New keys that sort before the directory's files, written
          // long after them: hundreds come later than the window allows.
          for (int i = 0; late && depth == 0 && i < 100; ++i) {
            std::string k =
                dir + "/a" + std::to_string(d) + "_" + std::to_string(i);
            txs.back().push_back({k, "late" + k});
          }
          if (!deletes) continue;
          // A delete of a key written long before, and one never written.
          txs.back().push_back({dir + "/f" + std::to_string(d), ""});
          txs.back().push_back({sub + "/none", ""});
        }
      };
  enum Mode { kDirect, kUnstaged, kClosed, kPaged, kPagedReading };
  auto run = [&](Mode mode) -> std::vector<std::string> {
    ::unlink(path_.c_str());
    auto db = OpenWritable();
    EXPECT_TRUE(db->Update([](Tx& tx) -> base::Error {
                    auto b = tx.CreateBucket("p");
                    return b ? base::Error() : b.error();
                  }).ok());
    if (mode != kDirect) {
      auto staged = mode == kPaged || mode == kPagedReading
                        ? db->Stage({"p"}, {"p"}, {"p"})
                        : db->Stage({"p"}, {"p"});
      EXPECT_EQ(staged.value_or(std::vector<std::string>{}),
                std::vector<std::string>{"p"});
    }
    size_t bytes = 0;
    for (const auto& ops : txs) {
      EXPECT_TRUE(db->Update([&](Tx& tx) -> base::Error {
                      Bucket* p = tx.GetBucket("p");
                      for (const auto& [k, v] : ops) {
                        bytes += k.size() + v.size();
                        if (auto e = v.empty() ? p->Delete(k) : p->Put(k, v)) {
                          return e;
                        }
                      }
                      return {};
                    }).ok());
    }
    EXPECT_GT(bytes, 2 * kInPlaceWindowBytes);
    if (mode == kUnstaged || mode == kPaged) {
      EXPECT_TRUE(db->Unstage().ok());
    }
    Rows read;
    if (mode == kPagedReading) {
      EXPECT_TRUE(UnstageRows(*db, "p", &read).ok());
    }
    if (mode == kClosed) {
      EXPECT_TRUE(db->Close().ok());
      db = OpenWritable();
    }
    std::vector<std::string> out = Dump(*db);
    EXPECT_TRUE(db->Close().ok());
    if (mode == kPaged || mode == kPagedReading) {
      SqliteView v = ReadWithSqlite(path_, "p");
      EXPECT_EQ(v.integrity, "ok");
      if (mode == kPagedReading) {
        EXPECT_TRUE(read == v.rows);
      }
    }
    return out;
  };
  // Keys in orders the walk does not give, through many windows: a
  // stretch in reverse, two runs whose keys interleave, keys sharing a
  // long prefix (one of them the prefix itself) in scrambled order, and
  // rewrites and deletes of keys put several windows before.
  auto orders = [&] {
    std::string mid(900, 'm');
    auto num = [](int i) {
      char b[16];
      snprintf(b, sizeof b, "%05d", i);
      return std::string(b);
    };
    txs.emplace_back();
    for (int i = 2999; i >= 0; --i) {
      if (i % 40 == 0) txs.emplace_back();
      txs.back().push_back({"r/" + num(i), mid + num(i)});
    }
    for (int i = 0; i < 3000; ++i) {
      if (i % 40 == 0) txs.emplace_back();
      // 0, 2, 4 ... beside 1, 3, 5 ..., three of one run then three of the
      // other.
      int k = (i / 6) * 6 + (i % 6 < 3 ? 2 * (i % 3) : 2 * (i % 3) + 1);
      txs.back().push_back({"s/" + num(k), mid + num(k)});
    }
    std::string prefix = "t/" + std::string(300, 'p');
    txs.emplace_back();
    for (int i = 0; i < 2000; ++i) {
      if (i % 40 == 0) txs.emplace_back();
      int k = (i * 7919) % 2000;
      std::string key = k == 0 ? prefix : prefix + num(k).substr(k % 5);
      txs.back().push_back({key, mid + std::to_string(k)});
    }
    txs.emplace_back();
    for (int i = 0; i < 3000; i += 37) {
      txs.back().push_back({"r/" + num(i), "again" + num(i)});
      txs.back().push_back({"s/" + num(i + 1), ""});
    }
    txs.back().push_back({prefix, ""});
  };
  for (int variant : {0, 1, 2, 3}) {
    SCOPED_TRACE(variant == 0   ? "deletes"
                 : variant == 1 ? "no deletes"
                 : variant == 2 ? "late new keys"
                                : "other orders");
    deletes = variant == 0;
    late = variant == 2;
    txs.clear();
    if (variant == 3) {
      orders();
    } else {
      walk("", 0);
    }
    std::vector<std::string> direct = run(kDirect);
    EXPECT_GT(direct.size(), 1000u);
    EXPECT_EQ(run(kUnstaged), direct);
    EXPECT_EQ(run(kClosed), direct);
    EXPECT_EQ(run(kPaged), direct);
    EXPECT_EQ(run(kPagedReading), direct);
  }
}

// The page size in a file's header (bytes 16-17, big-endian; 1 for 64 KiB).
int HeaderPageSize(const std::string& path) {
  FILE* f = fopen(path.c_str(), "rb");
  if (f == nullptr) return -1;
  unsigned char h[18] = {};
  size_t n = fread(h, 1, sizeof h, f);
  fclose(f);
  if (n != sizeof h) return -1;
  int v = h[16] << 8 | h[17];
  return v == 1 ? 65536 : v;
}

// A new file's first buckets, laid out as pages, leave the very bytes that
// creating them through SQLite in one transaction leaves, at every page
// size and for names of any bytes; a list too large for that is still
// created, and an existing file is left as it is.
TEST_F(BucketStoreTest, NewFileBucketsAreWhatCreatingThemLeaves) {
  std::vector<std::string> many;
  for (int i = 0; i < 40; ++i) many.push_back("bucket-" + std::to_string(i));
  struct Case {
    int page;
    std::vector<std::string> names;
    bool as_pages;  // else too large for that, made through SQLite
  };
  const std::vector<std::string> usual = {"nodes", "children", "b", "a",
                                          std::string("\0\xff z", 4)};
  for (const Case& c :
       {Case{512, usual, false}, Case{512, {"a"}, true},
        Case{4096, usual, true}, Case{16384, usual, true},
        Case{65536, usual, true}, Case{4096, {"only"}, true},
        Case{512, many, false}, Case{4096, {std::string(300, 'x')}, true}}) {
    SCOPED_TRACE(std::to_string(c.page) + " " + c.names[0]);
    std::string made = dir_ + "/made.db";
    ::unlink(made.c_str());
    ::unlink(path_.c_str());
    {
      auto db = DB::Open(made, Options{.no_sync = true, .page_bytes = c.page});
      ASSERT_TRUE(db.has_value()) << db.error().Message();
      ASSERT_FALSE((*db)->Update([&](Tx& tx) -> base::Error {
        for (const std::string& n : c.names) {
          if (auto b = tx.CreateBucket(n); !b) return b.error();
        }
        return {};
      }));
      ASSERT_FALSE((*db)->Close());
    }
    uint64_t told = 0;
    uint64_t first = 0;
    {
      auto db = DB::Open(path_, Options{.no_sync = true,
                                        .page_bytes = c.page,
                                        .new_file_buckets = c.names,
                                        .on_write = [&](uint64_t n) {
                                          if (told == 0) first = n;
                                          told += n;
                                        }});
      ASSERT_TRUE(db.has_value()) << db.error().Message();
      ASSERT_FALSE((*db)->Close());
    }
    base::Result<std::string> made_bytes = base::ReadFile(made);
    ASSERT_TRUE(made_bytes.has_value()) << made_bytes.error().Message();
    const std::string& want = *made_bytes;
    base::Result<std::string> laid = base::ReadFile(path_);
    ASSERT_TRUE(laid.has_value()) << laid.error().Message();
    EXPECT_EQ(*laid == want, true);
    EXPECT_GE(told, want.size());
    // Pages are written whole in one write; SQLite writes page by page.
    EXPECT_EQ(first == want.size(), c.as_pages);
    // Usable as made: puts, sequences, drops and a new bucket beside them.
    auto db = DB::Open(path_, Options{.no_sync = true,
                                      .page_bytes = c.page,
                                      .new_file_buckets = {"never"}});
    ASSERT_TRUE(db.has_value()) << db.error().Message();
    ASSERT_FALSE((*db)->Update([&](Tx& tx) -> base::Error {
      auto names = tx.BucketNames();
      if (!names) return names.error();
      std::set<std::string> got(names->begin(), names->end());
      EXPECT_EQ(got, std::set<std::string>(c.names.begin(), c.names.end()));
      Bucket* b = tx.GetBucket(c.names[0]);
      if (b == nullptr) return tx.error();
      EXPECT_EQ(b->Sequence(), 0u);
      if (auto e = b->Put("k", "v")) return e;
      if (auto s = b->NextSequence(); !s) return s.error();
      if (c.names.size() > 1) {
        if (auto e = tx.DeleteBucket(c.names[1])) return e;
      }
      if (auto n = tx.CreateBucket("new"); !n) return n.error();
      return {};
    }));
    ASSERT_FALSE((*db)->Close());
    EXPECT_EQ(ReadWithSqlite(path_, c.names[0]).integrity, "ok");
  }
}

// A new file takes Options::page_bytes; a file made before keeps its own
// whatever a later writer asks for, and staged buckets of either copy in
// with the same content (the staging files take the option's size).
TEST_F(BucketStoreTest, PageSizeIsSetOnlyWhenTheFileIsMade) {
  struct Case {
    int made_with, reopened_with, want;
  };
  for (Case c :
       {Case{0, 0, 4096}, Case{16384, 0, 16384}, Case{16384, 4096, 16384},
        Case{0, 32768, 4096}, Case{65536, 65536, 65536}}) {
    SCOPED_TRACE(std::to_string(c.made_with) + " then " +
                 std::to_string(c.reopened_with));
    ::unlink(path_.c_str());
    {
      auto db =
          DB::Open(path_, Options{.no_sync = true, .page_bytes = c.made_with});
      ASSERT_TRUE(db.has_value()) << db.error().Message();
      ASSERT_TRUE((*db)
                      ->Update([](Tx& tx) -> base::Error {
                        for (const char* n : {"kept", "staged"}) {
                          if (auto b = tx.CreateBucket(n); !b) {
                            return b.error();
                          }
                        }
                        return tx.GetBucket("kept")->Put("k", "v");
                      })
                      .ok());
    }
    auto db = DB::Open(path_,
                       Options{.no_sync = true, .page_bytes = c.reopened_with});
    ASSERT_TRUE(db.has_value()) << db.error().Message();
    auto staged = (*db)->Stage({"staged"});
    ASSERT_TRUE(staged.has_value());
    ASSERT_EQ(staged->size(), 1u);
    ASSERT_TRUE((*db)
                    ->Update([&](Tx& tx) -> base::Error {
                      Bucket* b = tx.GetBucket("staged");
                      for (int i = 0; i < 3000; ++i) {
                        // Rows larger than a small page's share, out of
                        // order.
                        int key = i * 7919 % 3000;
                        std::string k = std::to_string(key);
                        std::string v(300 + key % 7, static_cast<char>(key));
                        if (auto e = b->Put(k, v)) return e;
                      }
                      return {};
                    })
                    .ok());
    ASSERT_TRUE((*db)->Unstage().ok());
    ASSERT_TRUE((*db)->Close().ok());
    EXPECT_EQ(HeaderPageSize(path_), c.want);
    auto ro = OpenReadOnly();
    ASSERT_TRUE(ro);
    EXPECT_TRUE(ro->View([](Tx& tx) -> base::Error {
                    Bucket* b = tx.GetBucket("staged");
                    EXPECT_NE(b, nullptr);
                    if (b == nullptr) return {};
                    Cursor cur = b->NewCursor();
                    int n = 0;
                    for (bool ok = cur.First(); ok; ok = cur.Next()) {
                      int key = std::stoi(cur.key());
                      EXPECT_EQ(
                          cur.value(),
                          std::string(300 + key % 7, static_cast<char>(key)));
                      ++n;
                    }
                    EXPECT_EQ(n, 3000);
                    auto kept = tx.GetBucket("kept")->Get("k");
                    EXPECT_TRUE(kept.has_value() && *kept == "v");
                    return {};
                  }).ok());
  }
}

// PutMany leaves what the same Puts in the same order leave: a later pair
// replaces an earlier one with an equal key, whole statements and the rest
// alike; a missing key stores nothing of the call.
TEST_F(BucketStoreTest, PutManyEqualsPutsInOrder) {
  auto db = OpenWritable();
  ASSERT_TRUE(db);
  std::vector<std::string> keys, values;
  for (int i = 0; i < 700; ++i) {
    int k = (i * 7919) % 400;
    keys.push_back(std::string(k % 3 == 0 ? 3000 : 1, 'k') + std::to_string(k));
    values.push_back(
        i % 5 == 0 ? "" : std::string(i % 40, 'v') + "#" + std::to_string(i));
  }
  std::vector<KeyValue> pairs;
  for (size_t i = 0; i < keys.size(); ++i)
    pairs.push_back({keys[i], values[i]});
  ASSERT_TRUE(db->Update([&](Tx& tx) -> base::Error {
                  auto one = tx.CreateBucket("one");
                  auto many = tx.CreateBucket("many");
                  if (!one || !many) return base::NewError("create");
                  for (const KeyValue& kv : pairs) {
                    if (auto e = (*one)->Put(kv.key, kv.value)) return e;
                  }
                  // A key read before the bulk put reads its new value
                  // after it.
                  if (auto e = (*many)->Put(keys[5], "old")) return e;
                  EXPECT_EQ((*many)->Get(keys[5]).value(), "old");
                  if (auto e = (*many)->PutMany(pairs)) return e;
                  EXPECT_EQ((*many)->Get(keys[5]).value(), values[405]);
                  std::vector<KeyValue> bad = {{"x", "1"}, {"", "2"}};
                  EXPECT_TRUE(base::Is((*many)->PutMany(bad), kErrKeyRequired));
                  EXPECT_FALSE((*many)->Get("x").value().has_value());
                  return {};
                }).ok());
  std::vector<std::string> one, many;
  ASSERT_TRUE(db->View([&](Tx& tx) -> base::Error {
                  for (auto [name, out] :
                       {std::pair{"one", &one}, std::pair{"many", &many}}) {
                    Cursor c = tx.GetBucket(name)->NewCursor();
                    for (bool ok = c.First(); ok; ok = c.Next()) {
                      out->push_back(c.key() + "=" + c.value());
                    }
                  }
                  return {};
                }).ok());
  EXPECT_EQ(one.size(), 400u);
  EXPECT_EQ(many, one);
}

// PutJoined and PutRewrittenLaterJoined leave the rows Put leaves with the
// parts joined (empty parts among them), staged in pages or not; the
// rewritten rows are put again in full, as a directory's second report is.
TEST_F(BucketStoreTest, PutJoinedLeavesTheJoinedValue) {
  for (bool staged : {false, true}) {
    SCOPED_TRACE(staged ? "staged" : "in place");
    ::unlink(path_.c_str());
    auto db = OpenWritable();
    ASSERT_TRUE(db);
    ASSERT_TRUE(db->Update([](Tx& tx) -> base::Error {
                    for (const char* n : {"one", "parts", "later"}) {
                      if (auto b = tx.CreateBucket(n); !b) return b.error();
                    }
                    return {};
                  }).ok());
    if (staged) {
      ASSERT_TRUE(db->Stage({"parts", "later"}, {}, {"parts", "later"},
                            {"parts", "later"})
                      .has_value());
    }
    auto value = [](int i) {
      return std::make_tuple(std::string(i % 7, 'a'), std::string(),
                             std::string(i % 3000, 'c') + std::to_string(i));
    };
    ASSERT_TRUE(
        db->Update([&](Tx& tx) -> base::Error {
            for (int i = 0; i < 600; ++i) {
              auto [a, b, c] = value(i);
              std::string k = "k" + std::to_string(1000 + i);
              if (auto e = tx.GetBucket("one")->Put(k, a + b + c)) {
                return e;
              }
              if (auto e = tx.GetBucket("parts")->PutJoined(k, {a, b, c})) {
                return e;
              }
              // Written first with the value reversed, then again.
              if (auto e = tx.GetBucket("later")->PutRewrittenLaterJoined(
                      k, {c, b, a})) {
                return e;
              }
              if (auto e = tx.GetBucket("later")->PutJoined(k, {a, b, c})) {
                return e;
              }
            }
            EXPECT_TRUE(base::Is(tx.GetBucket("parts")->PutJoined("", {"x"}),
                                 kErrKeyRequired));
            return {};
          }).ok());
    if (staged) {
      ASSERT_TRUE(db->Unstage().ok());
    }
    std::map<std::string, std::vector<std::string>> rows;
    ASSERT_TRUE(db->View([&](Tx& tx) -> base::Error {
                    for (const char* name : {"one", "parts", "later"}) {
                      Cursor c = tx.GetBucket(name)->NewCursor();
                      for (bool ok = c.First(); ok; ok = c.Next()) {
                        rows[name].push_back(c.key() + "=" + c.value());
                      }
                    }
                    return {};
                  }).ok());
    EXPECT_EQ(rows["one"].size(), 600u);
    EXPECT_EQ(rows["parts"], rows["one"]);
    EXPECT_EQ(rows["later"], rows["one"]);
    ASSERT_TRUE(db->Close().ok());
    EXPECT_EQ(ReadWithSqlite(path_, "later").integrity, "ok");
  }
}

// PutIfAbsent stores a new key only, tells which, and is refused where the
// bucket's content is not known (staged) or the key is missing.
TEST_F(BucketStoreTest, PutIfAbsentStoresOnlyNewKeys) {
  auto db = OpenWritable();
  ASSERT_TRUE(db);
  ASSERT_TRUE(db->Update([](Tx& tx) -> base::Error {
                  auto b = tx.CreateBucket("b");
                  if (!b) return b.error();
                  if (auto e = (*b)->Put("old", "1")) return e;
                  auto staged = tx.CreateBucket("staged");
                  return staged ? base::Error() : staged.error();
                }).ok());
  ASSERT_TRUE(db->Stage({"staged"}).has_value());
  ASSERT_TRUE(db->Update([](Tx& tx) -> base::Error {
                  Bucket* b = tx.GetBucket("b");
                  EXPECT_EQ(b->PutIfAbsent("new", "2").value_or(false), true);
                  EXPECT_EQ(b->PutIfAbsent("new", "3").value_or(true), false);
                  EXPECT_EQ(b->PutIfAbsent("old", "4").value_or(true), false);
                  // Once read (and remembered), still present.
                  EXPECT_EQ(b->Get("old").value(), "1");
                  EXPECT_EQ(b->PutIfAbsent("old", "5").value_or(true), false);
                  EXPECT_TRUE(base::Is(b->PutIfAbsent("", "x").error(),
                                       kErrKeyRequired));
                  EXPECT_TRUE(base::Is(
                      tx.GetBucket("staged")->PutIfAbsent("k", "v").error(),
                      kErrBucketStaged));
                  return {};
                }).ok());
  ASSERT_TRUE(db->Unstage().ok());
  EXPECT_EQ(Dump(*db), (std::vector<std::string>{"b seq 0", "new=2", "old=1",
                                                 "staged seq 0"}));
}

// Closing without Unstage drops the staged writes and every scratch file,
// and a paged bucket's pages never become part of the file.
TEST_F(BucketStoreTest, CloseWhileStagedRemovesScratchFiles) {
  auto db = OpenWritable();
  ASSERT_TRUE(db);
  ASSERT_TRUE(db->Update([](Tx& tx) -> base::Error {
                  auto b = tx.CreateBucket("a");
                  return b ? base::Error() : b.error();
                }).ok());
  ASSERT_TRUE(db->Update([](Tx& tx) -> base::Error {
                  auto b = tx.CreateBucket("p");
                  return b ? base::Error() : b.error();
                }).ok());
  ASSERT_TRUE(db->Stage({"a", "p"}, {}, {"p"}).has_value());
  ASSERT_TRUE(
      db->Update([](Tx& tx) -> base::Error {
          for (uint32_t i = 0; i < 3000; ++i) {
            if (auto e = tx.GetBucket("p")->Put(RowKey(i), RowValue(i, 200))) {
              return e;
            }
          }
          return tx.GetBucket("a")->Put("k", "v");
        }).ok());
  EXPECT_EQ(DirEntries().size(), 4u);
  ASSERT_TRUE(db->Close().ok());
  EXPECT_EQ(DirEntries(), std::set<std::string>{"tree.db"});
  EXPECT_EQ(RemovedStillOpen(), 0u);
  auto ro = OpenReadOnly();
  EXPECT_EQ(Dump(*ro), (std::vector<std::string>{"a seq 0", "p seq 0"}));
  ro.reset();
  SqliteView view = ReadWithSqlite(path_, "p");
  EXPECT_EQ(view.integrity, "ok");
  EXPECT_TRUE(view.rows.empty());
}

// Sets the sorted stagers' final merge to read `read` bytes a run at a
// time (0: the bounds of a build), for its scope.
class MergeReads {
 public:
  explicit MergeReads(size_t read)
      : was_(read != 0 ? SetSortMergeReadForTest(read, read)
                       : SetSortMergeReadForTest(kSortMergeReadTotal,
                                                 kSortMergeReadFloor)) {}
  ~MergeReads() { SetSortMergeReadForTest(was_.first, was_.second); }
  MergeReads(const MergeReads&) = delete;
  MergeReads& operator=(const MergeReads&) = delete;

 private:
  std::pair<size_t, size_t> was_;
};

// A sorted bucket takes its keys in any order, rewrites and deletes among
// them, and leaves what direct writes would: read by UnstageReading after
// the copy, or put in through SQLite when it is unstaged alone. Its runs
// file has no name from the start, so neither a build that goes on nor
// one closed without Unstage leaves anything beside the file.
TEST_F(BucketStoreTest, SortedStagingTakesKeysInAnyOrder) {
  std::pair<size_t, size_t> bounds = SetSortBytesForTest(2048, 8192);
  base::ScopeExit restore(
      [&] { SetSortBytesForTest(bounds.first, bounds.second); });
  enum class End { kReading, kAlone, kClose };
  // The final merge reads the runs file with a large tree's buffers (a few
  // KiB each, shared), or with buffers smaller than a row, so that a row
  // comes together over several reads.
  const std::pair<End, size_t> ends[] = {{End::kReading, 0},
                                         {End::kAlone, 0},
                                         {End::kClose, 0},
                                         {End::kReading, 64},
                                         {End::kAlone, 64}};
  for (const auto& [end, read] : ends) {
    SCOPED_TRACE(static_cast<int>(end) + 10 * read);
    MergeReads merge_reads(read);
    ::unlink(path_.c_str());
    auto db = OpenWritable();
    ASSERT_TRUE(db);
    ASSERT_TRUE(db->Update([](Tx& tx) -> base::Error {
                    for (const char* n : {"s", "other"}) {
                      if (auto b = tx.CreateBucket(n); !b) return b.error();
                    }
                    return {};
                  }).ok());
    auto staged = db->Stage({"s"}, {}, {}, {}, {"s"});
    ASSERT_TRUE(staged.has_value());
    ASSERT_EQ(staged->size(), 1u);
    std::map<std::string, std::string> want;
    // Keys in a scattered order (a multiplicative walk of 0..2999), each
    // tenth rewritten later with a longer value, each seventh deleted
    // after, some put again after their delete.
    for (uint32_t t = 0; t < 6; ++t) {
      ASSERT_TRUE(db->Update([&](Tx& tx) -> base::Error {
                      Bucket* s = tx.GetBucket("s");
                      for (uint32_t j = 0; j < 500; ++j) {
                        uint32_t i = ((t * 500 + j) * 1237) % 3000;
                        std::string v = RowValue(i, i % 50);
                        if (auto e = s->Put(RowKey(i), v)) return e;
                        want[RowKey(i)] = v;
                        if (t >= 2 && j % 10 == 0) {
                          uint32_t k = (j * 7919) % 3000;
                          std::string w = RowValue(k + 1, 120);
                          if (auto e = s->Put(RowKey(k), w)) return e;
                          want[RowKey(k)] = w;
                        }
                        if (t >= 3 && j % 7 == 0) {
                          uint32_t k = (j * 104729) % 3000;
                          if (auto e = s->Delete(RowKey(k))) return e;
                          want.erase(RowKey(k));
                          if (j % 14 == 0) {
                            if (auto e = s->Put(RowKey(k), "again")) return e;
                            want[RowKey(k)] = "again";
                          }
                        }
                      }
                      return tx.GetBucket("other")->Put(RowKey(t), "o");
                    }).ok());
      EXPECT_EQ(DirEntries(), std::set<std::string>{"tree.db"});
    }
    Rows rows;
    if (end == End::kReading) {
      ASSERT_TRUE(UnstageRows(*db, "s", &rows).ok());
      EXPECT_EQ(rows, Rows(want.begin(), want.end()));
    } else if (end == End::kAlone) {
      ASSERT_TRUE(db->Unstage("s").ok());
      ASSERT_TRUE(db->Unstage().ok());
    }
    ASSERT_TRUE(db->Close().ok());
    EXPECT_EQ(DirEntries(), std::set<std::string>{"tree.db"});
    EXPECT_EQ(RemovedStillOpen(), 0u);
    SqliteView view = ReadWithSqlite(path_, "s");
    EXPECT_EQ(view.integrity, "ok");
    if (end == End::kClose) {
      EXPECT_TRUE(view.rows.empty());
    } else {
      EXPECT_EQ(view.rows, Rows(want.begin(), want.end()));
    }
  }
}

// The runs' merge orders keys byte by byte as unsigned values, a shorter
// key before the longer ones it starts, wherever the keys first differ
// (within a word of eight bytes or in the bytes after the last whole
// one), and hands over the latest put of a key that several runs hold.
TEST_F(BucketStoreTest, SortedStagingMergesKeysByTheirBytes) {
  std::pair<size_t, size_t> bounds = SetSortBytesForTest(2048, 8192);
  base::ScopeExit restore(
      [&] { SetSortBytesForTest(bounds.first, bounds.second); });
  auto db = OpenWritable();
  ASSERT_TRUE(db);
  ASSERT_TRUE(db->Update([](Tx& tx) -> base::Error {
                  auto b = tx.CreateBucket("s");
                  return b ? base::Error() : b.error();
                }).ok());
  ASSERT_TRUE(db->Stage({"s"}, {}, {}, {}, {"s"}).has_value());
  // Every prefix of a few bases followed by one byte, or by two that
  // order the key one way and the other (0x01 0xfe, 0xfe 0x01, ...): keys
  // that start one another and differ first at every offset, within a
  // word or after the last whole one. Put in a scattered order, each three
  // times in rounds far apart (so in different runs), the last round's
  // value kept.
  const std::string bases[] = {std::string(31, '\x80'),
                               std::string(20, 'a') + std::string(11, '\xff'),
                               std::string(9, '\0') + std::string(22, 'z')};
  const std::string tails[] = {
      {'\x01', '\xfe'}, {'\xfe', '\x01'}, {'\x7f', '\xff'}, {'\xff', '\x7f'},
      {'\0', '\x80'},   {'\x80', '\0'},   {'\x80'},         {'\xff'}};
  std::set<std::string> distinct;
  for (const std::string& base : bases) {
    for (size_t n = 0; n < base.size(); ++n) {
      for (const std::string& t : tails) distinct.insert(base.substr(0, n) + t);
    }
  }
  std::vector<std::string> keys(distinct.begin(), distinct.end());
  std::map<std::string, std::string> want;
  for (int round = 0; round < 3; ++round) {
    ASSERT_TRUE(db->Update([&](Tx& tx) -> base::Error {
                    Bucket* b = tx.GetBucket("s");
                    for (size_t j = 0; j < keys.size(); ++j) {
                      const std::string& k = keys[(j * 37) % keys.size()];
                      std::string v = std::to_string(round) + k;
                      if (auto e = b->Put(k, v)) return e;
                      want[k] = v;
                    }
                    return {};
                  }).ok());
  }
  Rows rows;
  ASSERT_TRUE(UnstageRows(*db, "s", &rows).ok());
  EXPECT_EQ(rows, Rows(want.begin(), want.end()));
  ASSERT_TRUE(db->Close().ok());
  EXPECT_EQ(ReadWithSqlite(path_, "s").rows, Rows(want.begin(), want.end()));
}

// A sorted bucket whose rows are all of one size is counted as it stops
// and laid out in a range planned from the count while a direct bucket's
// late keys go in through SQLite beside it: both tables read as direct
// writes leave them, here with the lock byte's page moved into the planned
// range. Rows of mixed sizes, and a bucket below the count's bound, are
// laid out as before, with the same rows. A windowed bucket with pages of
// its own is copied, its few late keys put in through SQLite once its
// pages and root are in; with many late keys it is laid out anew, its late
// keys merged in, after the planned range while that is being filled.
TEST_F(BucketStoreTest, CountedSortedRowsGoInBesideTheLogs) {
  auto restore_lock = MoveLockBytePage(512 * 300);
  std::pair<size_t, size_t> bounds = SetSortBytesForTest(2048, 8192);
  const size_t count_bytes = SetSortCountBytesForTest(0);
  base::ScopeExit restore([&] {
    SetSortBytesForTest(bounds.first, bounds.second);
    SetSortCountBytesForTest(count_bytes);
  });
  struct Case {
    const char* name;
    size_t count_bytes;
    bool mixed;           // the sorted rows' values of several sizes
    bool windowed;        // "d" windowed, in pages of its own, not direct
    uint32_t late_bytes;  // of its late keys' values
  };
  for (const Case& c :
       {Case{"counted", 0, false, false, 4},
        Case{"mixed sizes", 0, true, false, 4},
        Case{"below the bound", size_t{1} << 40, false, false, 4},
        Case{"copied beside counted", 0, false, true, 1000},
        Case{"merged beside counted", 0, false, true, 6000},
        Case{"merged, mixed sizes", 0, true, true, 6000}}) {
    SCOPED_TRACE(c.name);
    SetSortCountBytesForTest(c.count_bytes);
    ::unlink(path_.c_str());
    auto opened = DB::Open(path_, Options{.no_sync = true, .page_bytes = 512});
    ASSERT_TRUE(opened.has_value()) << opened.error().Message();
    std::unique_ptr<DB> db = std::move(*opened);
    ASSERT_TRUE(db->Update([](Tx& tx) -> base::Error {
                    for (const char* n : {"d", "s", "other"}) {
                      if (auto b = tx.CreateBucket(n); !b) return b.error();
                    }
                    return {};
                  }).ok());
    using Names = std::vector<std::string_view>;
    ASSERT_TRUE(db->Stage({"d", "s"}, c.windowed ? Names{"d"} : Names{}, {"d"},
                          c.windowed ? Names{} : Names{"d"}, {"s"})
                    .has_value());
    std::map<std::string, std::string> want_d, want_s;
    // "d" takes its keys in order, and from the second transaction on
    // keys among those before (its log); "s" 3,000 keys in a scattered
    // order, enough pages for its range to cross the lock byte's.
    for (uint32_t t = 0; t < 6; ++t) {
      ASSERT_TRUE(db->Update([&](Tx& tx) -> base::Error {
                      Bucket* d = tx.GetBucket("d");
                      Bucket* s = tx.GetBucket("s");
                      for (uint32_t j = 0; j < 500; ++j) {
                        const uint32_t i = t * 500 + j;
                        // Windowed, "d" outgrows its window: its late keys
                        // go to its log.
                        std::string v = RowValue(i, c.windowed ? 1000 : 20);
                        if (auto e = d->Put(RowKey(i), v)) return e;
                        want_d[RowKey(i)] = v;
                        if (t > 0 && j % 5 == 0) {
                          std::string late = RowKey((j * 7) % (t * 500), 9);
                          std::string lv = RowValue(i, c.late_bytes);
                          if (auto e = d->Put(late, lv)) return e;
                          want_d[late] = lv;
                        }
                        std::string k = RowKey((i * 1237) % 3000, 24);
                        std::string w = RowValue(i, c.mixed ? 8 + i % 3 : 8);
                        if (auto e = s->Put(k, w)) return e;
                        want_s[k] = w;
                      }
                      return tx.GetBucket("other")->Put(RowKey(t), "o");
                    }).ok());
    }
    Rows read;
    ASSERT_TRUE(UnstageRows(*db, "d", &read).ok());
    EXPECT_EQ(read, Rows(want_d.begin(), want_d.end()));
    auto free_pages = db->FreePages();
    ASSERT_TRUE(free_pages.has_value());
    EXPECT_EQ(*free_pages, 0u);
    ASSERT_TRUE(db->Close().ok());
    for (const auto& [bucket, want] :
         {std::pair{"d", &want_d}, std::pair{"s", &want_s}}) {
      SqliteView view = ReadWithSqlite(path_, bucket);
      EXPECT_EQ(view.integrity, "ok") << bucket;
      EXPECT_EQ(view.rows, Rows(want->begin(), want->end())) << bucket;
    }
    EXPECT_EQ(DirEntries(), std::set<std::string>{"tree.db"});
  }
}

// A copy of the staged buckets that fails after writing pages into the
// file leaves it sound, as a failed build's draft is read back: the
// planned layout of a counted sorted bucket fails, or the copy of a paged
// one, beside a direct bucket's log going in through SQLite after their
// ranges (or, not counted, before the log); or the range planned is a page
// short (the layout refuses to write past it) or two long. Every table
// laid out or copied whole reads so (a paged bucket's log goes in only
// where it would have before the failure: a direct one's beside the
// planned layouts), the others read empty, the pages written for them are
// free (integrity_check names any other), and SQLite reuses them.
// Whether SQLite's integrity check found nothing but pages that no table
// and no free list holds (`integrity` its rows joined): space left unused,
// nothing read wrong.
bool OnlyUnusedPages(std::string_view integrity) {
  constexpr std::string_view kHead = "*** in database main ***\n";
  if (!integrity.starts_with(kHead)) return false;
  integrity.remove_prefix(kHead.size());
  if (integrity.empty()) return false;
  while (!integrity.empty()) {
    if (!integrity.starts_with("Page ")) return false;
    integrity.remove_prefix(5);
    const size_t digits =
        std::min(integrity.find_first_not_of("0123456789"), integrity.size());
    integrity.remove_prefix(digits);
    constexpr std::string_view kUnused = " is never used";
    if (digits == 0 || !integrity.starts_with(kUnused)) return false;
    integrity.remove_prefix(kUnused.size());
    if (integrity.starts_with('\n')) integrity.remove_prefix(1);
  }
  return true;
}

TEST_F(BucketStoreTest, AFailedCopyLeavesASoundFile) {
  auto restore_lock = MoveLockBytePage(512 * 300);
  std::pair<size_t, size_t> bounds = SetSortBytesForTest(2048, 8192);
  const size_t count_bytes = SetSortCountBytesForTest(0);
  base::ScopeExit restore([&] {
    SetSortBytesForTest(bounds.first, bounds.second);
    SetSortCountBytesForTest(count_bytes);
    SetStagedFaultForTest(nullptr);
    SetPlannedPagesSkewForTest(0);
  });
  struct Case {
    const char* name;
    bool counted;
    const char* fails;  // the bucket whose layout or copy fails
    uint64_t row;
    int64_t skew;
    const char* error;  // in Unstage's failure
    // The free list's pages fail to be written too (a full disk): they
    // stay unlisted, the tables kept still read.
    bool free_list_fails = false;
    // "d" is read beside the copy (UnstageReading), its log going in last.
    bool reading = false;
    // "w" outgrows its window with many late keys: laid out anew, merged.
    bool merged = false;
  };
  for (const Case& c : {
           Case{"nothing fails", true, nullptr, 0, 0, nullptr},
           Case{"planned layout", true, "s", 700, 0, "fault"},
           Case{"copy beside a planned layout", true, "p", kFaultCopied, 0,
                "fault"},
           Case{"planned range a page short", true, nullptr, 0, -1,
                "past their planned range"},
           Case{"planned range two pages long", true, nullptr, 0, 2,
                "differ from their count"},
           Case{"layout", false, "s", 700, 0, "fault"},
           Case{"copy", false, "p", kFaultCopied, 0, "fault"},
           Case{"copy, then its free list", false, "p", kFaultCopied, 0,
                "fault", true},
           Case{"planned layout, then its free list", true, "s", 700, 0,
                "fault", true},
           Case{"copy, a table read beside it", false, "p", kFaultCopied, 0,
                "fault", false, true},
           Case{"merged layout", true, "w", kFaultCopied, 0, "fault", false,
                false, true},
           Case{"copy beside a merged layout", false, "p", kFaultCopied, 0,
                "fault", false, false, true},
       }) {
    SCOPED_TRACE(c.name);
    SetSortCountBytesForTest(c.counted ? 0 : size_t{1} << 40);
    SetPlannedPagesSkewForTest(c.skew);
    SetStagedFaultForTest(
        [&c](std::string_view bucket, uint64_t row) -> base::Error {
          if (c.free_list_fails && row == kFaultFreeList) {
            return base::NewError("no space");
          }
          if (c.fails == nullptr || bucket != c.fails || row != c.row) {
            return {};
          }
          return base::NewError("fault");
        });
    ::unlink(path_.c_str());
    auto opened = DB::Open(path_, Options{.no_sync = true, .page_bytes = 512});
    ASSERT_TRUE(opened.has_value()) << opened.error().Message();
    std::unique_ptr<DB> db = std::move(*opened);
    ASSERT_TRUE(db->Update([](Tx& tx) -> base::Error {
                    for (const char* n : {"d", "s", "p", "r", "w", "other"}) {
                      if (auto b = tx.CreateBucket(n); !b) return b.error();
                    }
                    return {};
                  }).ok());
    // "d": pages written into the file, with a log of late keys; "s":
    // sorted, 3,000 keys in a scattered order, its range across the lock
    // byte's page; "p": pages copied at Unstage, a delete in its log;
    // "r": a scratch file's table, rebuilt at Unstage; "w": windowed
    // pages of its own.
    ASSERT_TRUE(db->Stage({"d", "s", "p", "r", "w"}, {"w"}, {"d", "p", "w"},
                          {"d"}, {"s"})
                    .has_value());
    const char* names[] = {"d", "s", "p", "r", "w", "other"};
    std::map<std::string, std::string> want[6];
    enum { kD, kS, kP, kR, kW, kOther };
    for (uint32_t t = 0; t < 6; ++t) {
      ASSERT_TRUE(db->Update([&](Tx& tx) -> base::Error {
                      for (uint32_t j = 0; j < 500; ++j) {
                        const uint32_t i = t * 500 + j;
                        std::string v = RowValue(i, 20);
                        for (const char* n : {"d", "p", "r"}) {
                          if (auto e = tx.GetBucket(n)->Put(RowKey(i), v)) {
                            return e;
                          }
                        }
                        want[kD][RowKey(i)] = want[kP][RowKey(i)] = v;
                        want[kR][RowKey(i)] = v;
                        if (t > 0 && j % 5 == 0) {
                          std::string late = RowKey((j * 7) % (t * 500), 9);
                          if (auto e = tx.GetBucket("d")->Put(late, "late")) {
                            return e;
                          }
                          want[kD][late] = "late";
                        }
                        if (c.merged) {
                          // Its values outgrow the window; the late ones
                          // make its log an eighth of it and more.
                          std::string wv = RowValue(i, 1000);
                          Bucket* w = tx.GetBucket("w");
                          if (auto e = w->Put(RowKey(i), wv)) return e;
                          want[kW][RowKey(i)] = wv;
                          if (t > 0 && j % 5 == 0) {
                            std::string late = RowKey((j * 7) % (t * 500), 9);
                            wv = RowValue(i, 6000);
                            if (auto e = w->Put(late, wv)) return e;
                            want[kW][late] = wv;
                          }
                        }
                        std::string k = RowKey((i * 1237) % 3000, 24);
                        if (auto e =
                                tx.GetBucket("s")->Put(k, RowValue(i, 8))) {
                          return e;
                        }
                        want[kS][k] = RowValue(i, 8);
                      }
                      if (t > 0) {
                        if (auto e = tx.GetBucket("p")->Delete(RowKey(t))) {
                          return e;
                        }
                        want[kP].erase(RowKey(t));
                      }
                      want[kOther][RowKey(t)] = "o";
                      return tx.GetBucket("other")->Put(RowKey(t), "o");
                    }).ok());
    }
    Rows read;
    base::Error err = c.reading ? UnstageRows(*db, "d", &read) : db->Unstage();
    if (c.error == nullptr) {
      ASSERT_FALSE(err) << err.Message();
    } else {
      ASSERT_TRUE(err);
      EXPECT_NE(err.Message().find(c.error), std::string::npos)
          << err.Message();
      // The staged table that failed ("s" where its range was off) reads
      // empty; those kept, with their logs of late keys ("d") and deletes
      // ("p") on top.
      const std::string_view failed = c.fails != nullptr ? c.fails : "s";
      for (int b = kD; b <= kW; ++b) {
        if (names[b] == failed) want[b].clear();
      }
    }
    if (c.reading) {
      EXPECT_EQ(read, Rows(want[kD].begin(), want[kD].end()));
    }
    // SQLite takes the free pages for its own writes.
    auto free_before = db->FreePages();
    ASSERT_TRUE(free_before.has_value());
    ASSERT_TRUE(db->Update([&](Tx& tx) -> base::Error {
                    for (uint32_t i = 10; i < 400; ++i) {
                      if (auto e = tx.GetBucket("other")->Put(RowKey(i), "x")) {
                        return e;
                      }
                      want[kOther][RowKey(i)] = "x";
                    }
                    return {};
                  }).ok());
    auto free_after = db->FreePages();
    ASSERT_TRUE(free_after.has_value());
    if (*free_before != 0) {
      EXPECT_LT(*free_after, *free_before);
    }
    ASSERT_TRUE(db->Close().ok());
    for (int b = kD; b <= kOther; ++b) {
      SqliteView view = ReadWithSqlite(path_, names[b]);
      if (c.free_list_fails) {
        EXPECT_TRUE(OnlyUnusedPages(view.integrity)) << view.integrity;
      } else {
        EXPECT_EQ(view.integrity, "ok") << names[b];
      }
      EXPECT_EQ(view.rows, Rows(want[b].begin(), want[b].end())) << names[b];
    }
    EXPECT_EQ(DirEntries(), std::set<std::string>{"tree.db"});
  }
}

// Unstage where no thread can be had any more (the process's user at its
// limit) does on the caller's thread what threads do beside it, and leaves
// every table as the writes left it; Stage then fails, and leaves the file
// to direct writes. Run in a child process whose user the limit binds
// (root's is not bound).
TEST_F(BucketStoreTest, UnstageWithoutThreadsLeavesTheSameTables) {
  std::pair<size_t, size_t> bounds = SetSortBytesForTest(2048, 8192);
  const size_t count_bytes = SetSortCountBytesForTest(0);
  base::ScopeExit restore([&] {
    SetSortBytesForTest(bounds.first, bounds.second);
    SetSortCountBytesForTest(count_bytes);
  });
  ASSERT_EQ(::chmod(dir_.c_str(), 0777), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    auto run = [&]() -> int {
      if (::setgroups(0, nullptr) != 0 || ::setresgid(65534, 65534, 65534) ||
          ::setresuid(65534, 65534, 65534) != 0) {
        return 10;
      }
      auto opened =
          DB::Open(path_, Options{.no_sync = true, .page_bytes = 512});
      if (!opened) return 11;
      std::unique_ptr<DB> db = std::move(*opened);
      const char* names[] = {"d", "s", "p", "r"};
      if (db->Update([&](Tx& tx) -> base::Error {
            for (const char* n : names) {
              if (auto b = tx.CreateBucket(n); !b) return b.error();
            }
            return {};
          })) {
        return 12;
      }
      // "d": pages in the file with a log of late keys; "s": sorted and
      // counted; "p": pages copied, with a log of deletes; "r": rebuilt.
      if (!db->Stage({"d", "s", "p", "r"}, {}, {"d", "p"}, {"d"}, {"s"})) {
        return 13;
      }
      std::map<std::string, std::string> want[4];
      for (uint32_t t = 0; t < 4; ++t) {
        if (db->Update([&](Tx& tx) -> base::Error {
              for (uint32_t j = 0; j < 500; ++j) {
                const uint32_t i = t * 500 + j;
                const std::string v = RowValue(i, 20);
                for (int b : {0, 2, 3}) {
                  if (auto e = tx.GetBucket(names[b])->Put(RowKey(i), v)) {
                    return e;
                  }
                  want[b][RowKey(i)] = v;
                }
                if (t > 0 && j % 5 == 0) {
                  const std::string late = RowKey((j * 7) % (t * 500), 9);
                  if (auto e = tx.GetBucket("d")->Put(late, "late")) return e;
                  want[0][late] = "late";
                }
                const std::string k = RowKey((i * 1237) % 2000, 24);
                if (auto e = tx.GetBucket("s")->Put(k, RowValue(i, 8))) {
                  return e;
                }
                want[1][k] = RowValue(i, 8);
              }
              if (t > 0) {
                if (auto e = tx.GetBucket("p")->Delete(RowKey(t))) return e;
                want[2].erase(RowKey(t));
              }
              return {};
            })) {
          return 14;
        }
      }
      const rlimit none{0, 0};
      if (::setrlimit(RLIMIT_NPROC, &none) != 0) return 15;
      std::thread probe;
      try {
        probe = std::thread([] {});
        probe.join();
        return 16;  // the limit does not bind
      } catch (const std::system_error&) {
      }
      if (db->Unstage()) return 17;
      // Staging itself fails without a thread, and leaves the file to
      // direct writes.
      if (db->Update([](Tx& tx) -> base::Error {
            auto b = tx.CreateBucket("e");
            return b ? base::Error() : b.error();
          })) {
        return 40;
      }
      if (db->Stage({"e"}, {}, {"e"})) return 41;
      if (db->Update([](Tx& tx) { return tx.GetBucket("e")->Put("k", "v"); })) {
        return 42;
      }
      if (db->Close()) return 18;
      if (ReadWithSqlite(path_, "e").rows != Rows{{"k", "v"}}) return 43;
      for (int b = 0; b < 4; ++b) {
        SqliteView view = ReadWithSqlite(path_, names[b]);
        if (view.integrity != "ok") return 20 + b;
        if (view.rows != Rows(want[b].begin(), want[b].end())) return 30 + b;
      }
      return 0;
    };
    ::_exit(run());
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << "signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

// Every write into the file and its staging files is told: the total is
// at least what the file and the scratch file hold.
TEST_F(BucketStoreTest, WritesAreToldToTheMeter) {
  std::atomic<uint64_t> told{0};
  Options o{.no_sync = true};
  o.on_write = [&](uint64_t n) { told += n; };
  auto db = DB::Open(path_, o);
  ASSERT_TRUE(db.has_value()) << db.error().Message();
  ASSERT_TRUE((*db)
                  ->Update([](Tx& tx) -> base::Error {
                    for (const char* n : {"direct", "staged"}) {
                      if (auto b = tx.CreateBucket(n); !b) return b.error();
                    }
                    return {};
                  })
                  .ok());
  ASSERT_TRUE((*db)->Stage({"staged"}).has_value());
  ASSERT_TRUE((*db)
                  ->Update([](Tx& tx) -> base::Error {
                    for (int i = 0; i < 2000; ++i) {
                      std::string k = std::to_string(i) + std::string(200, 'k');
                      if (auto e = tx.GetBucket("direct")->Put(k, k)) return e;
                      if (auto e = tx.GetBucket("staged")->Put(k, k)) return e;
                    }
                    return {};
                  })
                  .ok());
  ASSERT_TRUE((*db)->Unstage().ok());
  ASSERT_TRUE((*db)->Close().ok());
  struct stat st;
  ASSERT_EQ(stat(path_.c_str(), &st), 0);
  // The file's own writes, and the scratch file's (at least the 2000
  // staged entries of over 400 bytes each).
  EXPECT_GE(told.load(), static_cast<uint64_t>(st.st_size) + 2000u * 400);
}

// ---- Bulk loading ----

// The key of row i: big-endian, so numeric order is byte order.
std::string RowKey(uint32_t i, size_t size) {
  std::string k(std::max<size_t>(size, 4), 'k');
  for (int b = 0; b < 4; ++b) k[b] = static_cast<char>(i >> (24 - 8 * b));
  return k;
}

std::string RowValue(uint32_t i, size_t size) {
  std::string v(size, '\0');
  for (size_t j = 0; j < size; ++j) v[j] = static_cast<char>(i * 31 + j);
  return v;
}

// SQLite's own verdict on the file and its view of one bucket's table
// (SqliteView).

SqliteView ReadWithSqlite(const std::string& path, const std::string& bucket) {
  SqliteView out;
  sqlite3* db = nullptr;
  EXPECT_EQ(sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr),
            SQLITE_OK);
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(db, "PRAGMA integrity_check", -1, &st, nullptr);
  while (sqlite3_step(st) == SQLITE_ROW) {
    out.integrity += reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
  }
  sqlite3_finalize(st);
  std::string hex;
  for (unsigned char c : bucket) {
    hex += "0123456789abcdef"[c >> 4];
    hex += "0123456789abcdef"[c & 15];
  }
  std::string sql = "SELECT k, v FROM \"b_" + hex + "\" ORDER BY k";
  EXPECT_EQ(sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr), SQLITE_OK);
  while (sqlite3_step(st) == SQLITE_ROW) {
    auto col = [&](int i) {
      return std::string(static_cast<const char*>(sqlite3_column_blob(st, i)),
                         sqlite3_column_bytes(st, i));
    };
    out.rows.emplace_back(col(0), col(1));
  }
  sqlite3_finalize(st);
  sqlite3_close(db);
  return out;
}

// The table's depth, read from the file along its left-most pages.
int TreeDepth(const std::string& path, const std::string& bucket) {
  sqlite3* db = nullptr;
  sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
  std::string hex;
  for (unsigned char c : bucket) {
    hex += "0123456789abcdef"[c >> 4];
    hex += "0123456789abcdef"[c & 15];
  }
  sqlite3_stmt* st = nullptr;
  std::string sql =
      "SELECT rootpage, (SELECT page_size FROM pragma_page_size) FROM "
      "sqlite_schema WHERE name='b_" +
      hex + "'";
  sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr);
  EXPECT_EQ(sqlite3_step(st), SQLITE_ROW);
  uint32_t page = static_cast<uint32_t>(sqlite3_column_int64(st, 0));
  uint32_t size = static_cast<uint32_t>(sqlite3_column_int64(st, 1));
  sqlite3_finalize(st);
  sqlite3_close(db);
  int fd = ::open(path.c_str(), O_RDONLY);
  std::vector<uint8_t> buf(size);
  int depth = 1;
  for (;;) {
    EXPECT_EQ(::pread(fd, buf.data(), size, off_t{page - 1} * size),
              static_cast<ssize_t>(size));
    if (buf[0] != 0x02) break;
    ++depth;
    uint32_t cell = (uint32_t{buf[12]} << 8) | buf[13];
    page = (uint32_t{buf[cell]} << 24) | (uint32_t{buf[cell + 1]} << 16) |
           (uint32_t{buf[cell + 2]} << 8) | buf[cell + 3];
  }
  ::close(fd);
  return depth;
}

// Creates a store with a small bucket before and after `bucket` (so the
// table sits among others' pages) and bulk loads `rows` into it.
base::Error LoadRows(const std::string& path, int page_bytes,
                     const std::string& bucket, const Rows& rows) {
  auto db = DB::Open(path, Options{.no_sync = true, .page_bytes = page_bytes});
  if (!db) return db.error();
  base::Error err = (*db)->Update([&](Tx& tx) -> base::Error {
    for (std::string name : {std::string("aa"), bucket, std::string("zz")}) {
      auto b = tx.CreateBucket(name);
      if (!b) return b.error();
      if (name == bucket) continue;
      for (int i = 0; i < 50; ++i) {
        if (auto e = (*b)->Put(RowKey(i), RowValue(i, 100))) return e;
      }
    }
    return {};
  });
  if (err) return err;
  auto loader = (*db)->Load(bucket);
  if (!loader) return loader.error();
  for (const auto& [k, v] : rows) {
    if (auto e = (*loader)->Add(k, v)) return e;
  }
  if (auto e = (*loader)->Finish()) return e;
  loader->reset();
  return (*db)->Close();
}

TEST_F(BucketStoreTest, BulkLoadedTablesReadAndWriteAsSQLiteOnes) {
  constexpr uint32_t kPage = 16384;
  // The format's local payload limits for 16 KiB pages: up to kMaxLocal
  // bytes stay on the page; a longer payload keeps kMinLocal or more.
  constexpr uint32_t kMaxLocal = (kPage - 12) * 64 / 255 - 23;
  auto sized = [](uint32_t n, size_t key, size_t value) {
    Rows r;
    for (uint32_t i = 0; i < n; ++i) {
      r.emplace_back(RowKey(i, key), RowValue(i, value));
    }
    return r;
  };
  // Values whose records end around the limits: at, below and above the
  // largest local payload, and where the spilled part just fills, or just
  // overfills, whole overflow pages.
  auto around_limits = [&] {
    Rows r;
    uint32_t i = 0;
    for (uint32_t base :
         {kMaxLocal, kMaxLocal + (kPage - 4), kMaxLocal + 2 * (kPage - 4)}) {
      for (uint32_t p = base - 6; p <= base + 6; ++p) {
        // Key of 8 bytes and a header of 4 bytes (5 once the value's
        // serial type takes three bytes).
        size_t header = p - 12 >= 8186 ? 5 : 4;
        r.emplace_back(RowKey(i, 8), RowValue(i, p - 8 - header));
        ++i;
      }
    }
    return r;
  };
  auto huge = [] {
    Rows r;
    for (uint32_t i = 0; i < 40; ++i) {
      r.emplace_back(RowKey(i, i % 3 == 0 ? 65536 : 8 + i * 997),
                     RowValue(i, i % 2 == 0 ? 65536 : i * 31));
    }
    return r;
  };
  auto with_empty_key = [&] {
    Rows r = sized(300, 8, 40);
    r.insert(r.begin(), {"", "empty key"});
    r.emplace_back(std::string(9, '\xff'), "");
    return r;
  };
  // Keys and values on both sides of 58 bytes, where a serial type takes
  // a second byte, and records on both sides of 128 bytes, where the
  // payload size does.
  auto around_one_byte_types = [] {
    Rows r;
    for (uint32_t i = 0; i < 3000; ++i) {
      r.emplace_back(RowKey(i, 50 + i % 16), RowValue(i, 50 + (i / 16) % 16));
    }
    return r;
  };
  struct Case {
    const char* name;
    int page;
    Rows rows;
    int depth;
  };
  // 89 rows of an 8-byte key and a 168-byte value are 182-byte cells with
  // their 2-byte pointers: 89 x 184 bytes fill a leaf's 16376 exactly.
  std::vector<Case> cases = {
      {"no rows", 16384, {}, 1},
      {"one row", 16384, sized(1, 8, 10), 1},
      {"one full leaf", 16384, sized(89, 8, 168), 1},
      {"one full leaf and one row", 16384, sized(90, 8, 168), 2},
      {"two levels", 16384, sized(20000, 8, 40), 2},
      {"three levels", 1024, sized(5000, 12, 20), 3},
      {"keys of 0 and 9 bytes", 16384, with_empty_key(), 1},
      {"keys and values around 58 bytes", 16384, around_one_byte_types(), 2},
      {"payloads around the local limits", 16384, around_limits(), 3},
      {"64 KiB keys and values", 16384, huge(), 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = dir_ + "/" + std::to_string(&c - cases.data()) + ".db";
    base::Error err = LoadRows(path, c.page, "bulk", c.rows);
    ASSERT_TRUE(err.ok()) << err.Message();
    SqliteView view = ReadWithSqlite(path, "bulk");
    EXPECT_EQ(view.integrity, "ok");
    EXPECT_TRUE(view.rows == c.rows);
    EXPECT_EQ(TreeDepth(path, "bulk"), c.depth);
    // Through this package: a walk, every key's seek and get, then an
    // insert and a delete by SQLite.
    auto db = DB::Open(path, Options{.no_sync = true});
    ASSERT_TRUE(db.has_value()) << db.error().Message();
    ASSERT_TRUE((*db)
                    ->View([&](Tx& tx) -> base::Error {
                      Bucket* b = tx.GetBucket("bulk");
                      if (b == nullptr) return kErrBucketNotFound;
                      Cursor cur = b->NewCursor();
                      size_t i = 0;
                      for (bool ok = cur.First(); ok; ok = cur.Next(), ++i) {
                        EXPECT_LT(i, c.rows.size());
                        if (i >= c.rows.size()) break;
                        EXPECT_EQ(cur.key(), c.rows[i].first);
                        EXPECT_EQ(cur.value(), c.rows[i].second);
                      }
                      EXPECT_EQ(i, c.rows.size());
                      for (size_t j = 0; j < c.rows.size(); j += 7) {
                        const auto& [k, v] = c.rows[j];
                        if (k.empty()) continue;
                        EXPECT_TRUE(cur.Seek(k));
                        EXPECT_EQ(cur.key(), k);
                        auto got = b->Get(k);
                        EXPECT_TRUE(got.has_value() && *got == v);
                        // Just below the key: the seek lands on it.
                        std::string below = k;
                        below.pop_back();
                        if (!below.empty() && j > 0 &&
                            c.rows[j - 1].first < below) {
                          EXPECT_TRUE(cur.Seek(below));
                          EXPECT_EQ(cur.key(), k);
                        }
                      }
                      return {};
                    })
                    .ok());
    Rows after = c.rows;
    ASSERT_TRUE((*db)
                    ->Update([&](Tx& tx) -> base::Error {
                      Bucket* b = tx.GetBucket("bulk");
                      if (auto e = b->Put("\x01inserted", "new")) return e;
                      if (!after.empty()) {
                        if (auto e = b->Delete(after[after.size() / 2].first))
                          return e;
                        after.erase(after.begin() + after.size() / 2);
                      }
                      return {};
                    })
                    .ok());
    ASSERT_TRUE((*db)->Close().ok());
    after.emplace_back("\x01inserted", "new");
    std::sort(after.begin(), after.end());
    view = ReadWithSqlite(path, "bulk");
    EXPECT_EQ(view.integrity, "ok");
    EXPECT_TRUE(view.rows == after);
  }
}

// Every row count up to a few hundred, on small pages with rows of varied
// sizes (some spilling): each ends the tree's right edge differently.
TEST_F(BucketStoreTest, BulkLoadEndsEveryRightEdgeSoundly) {
  for (uint32_t n = 0; n <= 420; n += (n < 150 ? 1 : 9)) {
    SCOPED_TRACE(n);
    Rows rows;
    for (uint32_t i = 0; i < n; ++i) {
      rows.emplace_back(RowKey(i, 4 + (i * 7) % 40),
                        RowValue(i, (i % 13 == 0) ? 700 : (i * 11) % 90));
    }
    std::string path = dir_ + "/edge.db";
    ::unlink(path.c_str());
    base::Error err = LoadRows(path, 512, "edge", rows);
    ASSERT_TRUE(err.ok()) << err.Message();
    SqliteView view = ReadWithSqlite(path, "edge");
    ASSERT_EQ(view.integrity, "ok");
    ASSERT_TRUE(view.rows == rows);
  }
}

// The rows a walk of the pages hands over, in order (stopping at the
// walk's failure).
base::Result<Rows> WalkRows(DB& db, const std::string& bucket,
                            std::string_view from = {}) {
  Rows rows;
  base::Error err = db.View([&](Tx& tx) -> base::Error {
    Bucket* b = tx.GetBucket(bucket);
    if (b == nullptr) return kErrBucketNotFound;
    return b->Walk(
        [&](std::string_view k, std::string_view v) -> base::Error {
          rows.emplace_back(k, v);
          return {};
        },
        from);
  });
  if (err) return base::Fail(err);
  return rows;
}

// A walk of the table's pages reads what SQLite reads: tables that SQLite
// filled in random order (its own splits, interior rows, overflow chains,
// an empty value), bulk-loaded ones, and an empty one.
TEST_F(BucketStoreTest, WalkReadsTheRowsSQLiteReads) {
  auto db = OpenWritable();
  ASSERT_TRUE(db);
  Rows written;
  for (uint32_t i = 0; i < 6000; ++i) {
    // Every key once, shuffled (5761 is prime to 6000).
    uint32_t j = static_cast<uint32_t>(uint64_t{i} * 5761 % 6000);
    size_t key = j % 97 == 0 ? 9000 : 4 + j % 300;
    size_t value = j % 89 == 0 ? 40000 : j % 7 == 0 ? 0 : j % 120;
    written.emplace_back(RowKey(j, key), RowValue(j, value));
  }
  ASSERT_TRUE(db->Update([&](Tx& tx) -> base::Error {
                  auto b = tx.CreateBucket("sqlite");
                  if (!b) return b.error();
                  for (const auto& [k, v] : written) {
                    if (auto e = (*b)->Put(k, v)) return e;
                  }
                  auto empty = tx.CreateBucket("empty");
                  return empty ? base::Error() : empty.error();
                }).ok());
  std::sort(written.begin(), written.end());
  ASSERT_TRUE(db->Close().ok());
  Rows loaded;
  for (uint32_t i = 0; i < 20000; ++i) {
    loaded.emplace_back(RowKey(i, 24), RowValue(i, 8));
  }
  std::string load_path = dir_ + "/walk-load.db";
  ASSERT_TRUE(LoadRows(load_path, 4096, "bulk", loaded).ok());

  db = OpenWritable();
  ASSERT_TRUE(db);
  auto got = WalkRows(*db, "sqlite");
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_TRUE(*got == written);
  got = WalkRows(*db, "empty");
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_TRUE(got->empty());
  auto other = DB::Open(load_path, Options{.no_sync = true});
  ASSERT_TRUE(other.has_value());
  got = WalkRows(**other, "bulk");
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_TRUE(*got == loaded);

  // From a key on: the rows not below it, whether the key is a row's (a
  // leaf's, an interior one's, a spilled one), lies between two rows or
  // outside them all; a read through a cursor (in a write transaction)
  // gives the same rows.
  auto from_on = [](const Rows& all, const std::string& from) {
    Rows want;
    for (const auto& r : all) {
      if (r.first >= from) want.push_back(r);
    }
    return want;
  };
  for (const auto& [name, all, d] :
       {std::tuple<std::string, const Rows*, DB*>{"sqlite", &written, db.get()},
        {"bulk", &loaded, other->get()}}) {
    std::vector<std::string> froms = {std::string(1, '\0'),
                                      std::string(300, '\xff')};
    for (size_t i = 0; i < all->size(); i += all->size() / 37) {
      froms.push_back((*all)[i].first);
      froms.push_back((*all)[i].first + '\0');
    }
    for (const std::string& from : froms) {
      SCOPED_TRACE(name + " from a key of " + std::to_string(from.size()));
      Rows want = from_on(*all, from);
      got = WalkRows(*d, name, from);
      ASSERT_TRUE(got.has_value()) << got.error().Message();
      EXPECT_TRUE(*got == want);
    }
    Rows cursor;
    const std::string& from = froms[froms.size() / 2];
    ASSERT_TRUE(d->Update([&](Tx& tx) -> base::Error {
                   return tx.GetBucket(name)->EachRow(
                       [&](std::string_view k, std::string_view v) {
                         cursor.emplace_back(k, v);
                         return base::Error();
                       },
                       from);
                 }).ok());
    EXPECT_TRUE(cursor == from_on(*all, from));
  }
  ASSERT_TRUE((*other)->Close().ok());

  // The visitor's failure ends the walk at once.
  int seen = 0;
  base::Error err = db->View([&](Tx& tx) -> base::Error {
    return tx.GetBucket("sqlite")->Walk(
        [&](std::string_view, std::string_view) -> base::Error {
          return ++seen == 10 ? kErrTxClosed : base::Error();
        });
  });
  EXPECT_TRUE(base::Is(err, kErrTxClosed));
  EXPECT_EQ(seen, 10);
  // Not in a write transaction (its changes are not in the file yet), nor
  // on a staged bucket: the caller reads through a cursor there.
  err = db->Update([&](Tx& tx) -> base::Error {
    if (auto e = tx.GetBucket("sqlite")->Put("\x01new", "row")) return e;
    return tx.GetBucket("sqlite")->Walk(
        [](std::string_view, std::string_view) { return base::Error(); });
  });
  EXPECT_TRUE(base::Is(err, kErrWalkUnsupported));
  ASSERT_TRUE(db->Stage({"empty"}).has_value());
  err = db->View([&](Tx& tx) -> base::Error {
    Bucket* b = tx.GetBucket("sqlite");
    if (b == nullptr) return kErrBucketNotFound;
    return b->Walk(
        [](std::string_view, std::string_view) { return base::Error(); });
  });
  EXPECT_TRUE(base::Is(err, kErrWalkUnsupported));
  ASSERT_TRUE(db->Unstage().ok());
}

// Pages are written behind the builder: a failed write still fails the
// load, whether it shows at a later page or only at Finish.
TEST_F(BucketStoreTest, BulkLoadReportsAFailedPageWrite) {
  std::string path = dir_ + "/readonly.db";
  int fd = ::open(path.c_str(), O_CREAT | O_RDWR, 0600);
  ASSERT_GE(fd, 0);
  ::close(fd);
  for (uint32_t rows : {10u, 20000u}) {
    SCOPED_TRACE(rows);
    fd = ::open(path.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    TreeBuilder tree(fd, 4096, 4096, 2, 1, nullptr);
    base::Error err;
    for (uint32_t i = 0; i < rows && err.ok(); ++i) {
      err = tree.Add(RowKey(i), RowValue(i, 40));
    }
    if (err.ok()) err = tree.Finish();
    EXPECT_FALSE(err.ok());
    // Nothing goes on after a failure.
    EXPECT_FALSE(tree.Add(RowKey(rows + 1), "x").ok());
    ::close(fd);
  }
}

// A row is refused unless its key sorts above the previous row's: an equal
// key, a prefix of it and a lower one, after every count of rows across
// the first leaves, so the previous row was laid out on the open leaf as a
// small row, was the first of a fresh leaf or went up as a divider; and
// after rows too large for their page.
TEST_F(BucketStoreTest, BulkLoadRefusesARowNotAboveThePreviousOne) {
  const std::string path = dir_ + "/order.db";
  for (size_t value : {40u, 5000u}) {
    for (uint32_t rows = 1; rows <= (value < 100 ? 200u : 4u); ++rows) {
      const std::string last = RowKey(rows - 1, 8);
      for (const std::string& bad :
           {last, last.substr(0, 7), rows > 1 ? RowKey(rows - 2, 8) : ""}) {
        if (bad.empty()) continue;
        SCOPED_TRACE(::testing::Message()
                     << value << " " << rows << " " << bad.size());
        int fd = ::open(path.c_str(), O_CREAT | O_TRUNC | O_RDWR, 0600);
        ASSERT_GE(fd, 0);
        TreeBuilder tree(fd, 4096, 4096, 2, 1, nullptr);
        for (uint32_t i = 0; i < rows; ++i) {
          ASSERT_TRUE(tree.Add(RowKey(i, 8), RowValue(i, value)).ok()) << i;
        }
        EXPECT_FALSE(tree.Add(bad, "x").ok());
        EXPECT_FALSE(tree.Add(RowKey(rows, 8), "x").ok());
        ::close(fd);
      }
    }
  }
}

TEST_F(BucketStoreTest, BulkLoadRefusalsAndAbandonedLoads) {
  auto db = OpenWritable();
  ASSERT_TRUE(db);
  ASSERT_TRUE(db->Update([](Tx& tx) -> base::Error {
                  for (const char* n : {"empty", "full"}) {
                    if (auto b = tx.CreateBucket(n); !b) return b.error();
                  }
                  return tx.GetBucket("full")->Put("k", "v");
                }).ok());
  EXPECT_TRUE(base::Is(db->Load("full").error(), kErrBucketNotEmpty));
  EXPECT_TRUE(base::Is(db->Load("missing").error(), kErrBucketNotFound));
  {
    auto tx = db->Begin(true);
    ASSERT_TRUE(tx.has_value());
    EXPECT_TRUE(base::Is(db->Load("empty").error(), kErrTxBusy));
  }
  {
    // While loading, the file has no SQLite connection to begin with.
    auto loader = db->Load("empty");
    ASSERT_TRUE(loader.has_value()) << loader.error().Message();
    EXPECT_TRUE(base::Is(db->Begin(false).error(), kErrTxBusy));
    // Rows out of order fail the load, and every later call.
    ASSERT_TRUE((*loader)->Add("b", std::string(5000, 'x')).ok());
    EXPECT_FALSE((*loader)->Add("a", "x").ok());
    EXPECT_FALSE((*loader)->Add("c", "x").ok());
    EXPECT_FALSE((*loader)->Finish().ok());
  }
  {
    // Abandoned after many pages: nothing of it is in the bucket.
    auto loader = db->Load("empty");
    ASSERT_TRUE(loader.has_value()) << loader.error().Message();
    for (uint32_t i = 0; i < 5000; ++i) {
      ASSERT_TRUE((*loader)->Add(RowKey(i), RowValue(i, 100)).ok());
    }
  }
  ASSERT_TRUE(db->Update([](Tx& tx) -> base::Error {
                  Cursor c = tx.GetBucket("empty")->NewCursor();
                  EXPECT_FALSE(c.First());
                  return tx.GetBucket("empty")->Put("after", "abandon");
                }).ok());
  // A dropped bucket's pages go to the free list, which a load would not
  // reuse: the writer is told how many there are.
  auto before = db->FreePages();
  ASSERT_TRUE(before.has_value()) << before.error().Message();
  ASSERT_TRUE(db->Update([](Tx& tx) -> base::Error {
                  auto b = tx.CreateBucket("dropped");
                  if (!b) return b.error();
                  for (uint32_t i = 0; i < 500; ++i) {
                    if (auto e = (*b)->Put(RowKey(i), RowValue(i, 300))) {
                      return e;
                    }
                  }
                  return {};
                }).ok());
  ASSERT_TRUE(
      db->Update([](Tx& tx) { return tx.DeleteBucket("dropped"); }).ok());
  auto after = db->FreePages();
  ASSERT_TRUE(after.has_value());
  EXPECT_GE(*after, *before + 30);
  ASSERT_TRUE(db->Close().ok());
  SqliteView view = ReadWithSqlite(path_, "empty");
  EXPECT_EQ(view.integrity, "ok");
  EXPECT_TRUE(view.rows == Rows({{"after", "abandon"}}));
}

// The pages a builder numbers for small rows of fixed sizes are the ones
// PagesFor plans: every row count up to a few leaves, so both sides of each
// full leaf, then counts across the next levels (four on 512-byte pages by
// about 1,400 rows, six by the largest count).
TEST_F(BucketStoreTest, PagesForPlansTheBuildersPages) {
  struct Case {
    uint32_t page, key, value;
  };
  const Case cases[] = {
      {512, 24, 8}, {512, 8, 8}, {1024, 17, 8}, {16384, 24, 8}, {4096, 57, 57}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.page) + "/" + std::to_string(c.key) + "/" +
                 std::to_string(c.value));
    std::vector<uint64_t> counts;
    for (uint64_t n = 0; n <= 2000; n += n < 300 ? 1 : 29) counts.push_back(n);
    if (c.page == 512 && c.key == 24) counts.push_back(123457);
    for (uint64_t n : counts) {
      // Only the numbering counts here: the pages go nowhere.
      int fd = ::open("/dev/null", O_WRONLY);
      ASSERT_GE(fd, 0);
      TreeBuilder tree(fd, c.page, c.page, 2, 1, nullptr);
      base::Error err;
      for (uint32_t i = 0; i < n && err.ok(); ++i) {
        err = tree.Add(RowKey(i, c.key), RowValue(i, c.value));
      }
      if (err.ok()) err = tree.Finish();
      ::close(fd);
      ASSERT_TRUE(err.ok()) << n << ": " << err.Message();
      std::optional<uint64_t> planned =
          TreeBuilder::PagesFor(n, c.key, c.value, c.page);
      ASSERT_TRUE(planned.has_value());
      ASSERT_EQ(*planned, tree.last_page() - 1u) << n;
    }
  }
  // Rows kept partly off their leaf, or with longer size fields, are not
  // planned.
  EXPECT_FALSE(TreeBuilder::PagesFor(10, 58, 8, 16384).has_value());
  EXPECT_FALSE(TreeBuilder::PagesFor(10, 8, 58, 16384).has_value());
}

// Feeds each loader its rows and finishes it, each on a thread of its
// own; gives each one's first failure.
std::vector<base::Error> FeedOnThreads(
    std::vector<std::unique_ptr<Loader>>& loaders,
    const std::vector<Rows>& rows) {
  std::vector<base::Error> errs(loaders.size());
  std::vector<std::thread> threads;
  for (size_t i = 0; i < loaders.size(); ++i) {
    threads.emplace_back([&, i] {
      Loader& l = *loaders[i];
      for (const auto& [k, v] : rows[i]) {
        if ((errs[i] = l.Add(k, v))) return;
      }
      errs[i] = l.Finish();
    });
  }
  for (std::thread& t : threads) t.join();
  return errs;
}

// Buckets loaded side by side, each on a thread of its own into its range:
// the file reads as if they had been loaded one after another, here with
// the lock byte's page moved to fall inside one range, and SQLite writes
// into it after.
TEST_F(BucketStoreTest, LoadAllFillsEachBucketFromItsOwnThread) {
  constexpr uint64_t kOffset = 512 * 300;
  auto restore = MoveLockBytePage(kOffset);
  auto opened = DB::Open(path_, Options{.no_sync = true, .page_bytes = 512});
  ASSERT_TRUE(opened.has_value()) << opened.error().Message();
  std::unique_ptr<DB> db = std::move(*opened);
  const std::vector<std::string> names = {"a", "b", "c", "d"};
  // Rows per bucket: none, one, and enough for the second range to
  // cross the lock byte's page (about 15 rows a page).
  const std::vector<uint32_t> counts = {0, 1, 6000, 2500};
  const std::vector<uint32_t> key_sizes = {24, 8, 24, 17};
  ASSERT_TRUE(db->Update([&](Tx& tx) -> base::Error {
                  for (const std::string& n : names) {
                    if (auto b = tx.CreateBucket(n); !b) return b.error();
                  }
                  auto other = tx.CreateBucket("other");
                  if (!other) return other.error();
                  return (*other)->Put("k", "v");
                }).ok());
  std::vector<Rows> want(names.size());
  std::vector<LoadPlan> plans;
  for (size_t i = 0; i < names.size(); ++i) {
    for (uint32_t r = 0; r < counts[i]; ++r) {
      want[i].emplace_back(RowKey(r, key_sizes[i]), RowValue(r + 7 * i, 8));
    }
    plans.push_back({names[i], counts[i], key_sizes[i], 8});
  }
  auto loaders = db->LoadAll(plans);
  ASSERT_TRUE(loaders.has_value()) << loaders.error().Message();
  EXPECT_TRUE(base::Is(db->Begin(false).error(), kErrTxBusy));
  for (const base::Error& e : FeedOnThreads(*loaders, want)) {
    EXPECT_TRUE(e.ok()) << e.Message();
  }
  loaders->clear();
  ASSERT_TRUE(db->Update([](Tx& tx) -> base::Error {
                  return tx.GetBucket("c")->Put("\x01late", "row");
                }).ok());
  ASSERT_TRUE(db->Close().ok());
  struct stat st;
  ASSERT_EQ(::stat(path_.c_str(), &st), 0);
  EXPECT_GT(st.st_size, static_cast<off_t>(kOffset));
  want[2].emplace_back("\x01late", "row");  // after keys of 0x00...
  for (size_t i = 0; i < names.size(); ++i) {
    SqliteView v = ReadWithSqlite(path_, names[i]);
    EXPECT_EQ(v.integrity, "ok") << names[i];
    EXPECT_TRUE(v.rows == want[i]) << names[i];
  }
}

// A group whose rows do not fill its ranges, or that is given up, fails
// and gives the file its connection back; plans it cannot size are
// refused before anything is written.
TEST_F(BucketStoreTest, LoadAllRefusalsAndFailures) {
  auto db = OpenWritable();
  ASSERT_TRUE(db);
  ASSERT_TRUE(db->Update([](Tx& tx) -> base::Error {
                  for (const char* n : {"a", "b", "full"}) {
                    if (auto b = tx.CreateBucket(n); !b) return b.error();
                  }
                  return tx.GetBucket("full")->Put("k", "v");
                }).ok());
  EXPECT_TRUE(base::Is(
      db->LoadAll(std::vector<LoadPlan>{{"a", 1, 8, 8}, {"full", 1, 8, 8}})
          .error(),
      kErrBucketNotEmpty));
  EXPECT_EQ(base::CategoryOf(
                db->LoadAll(std::vector<LoadPlan>{{"a", 1, 8, 100}}).error()),
            base::Category::kInvalidArgument);
  ASSERT_TRUE(db->Close().ok());
  struct Case {
    const char* name;
    uint32_t given;  // rows added to "a", planned for 20000
    bool finish;
  };
  const Case cases[] = {{"fewer rows than planned", 100, true},
                        {"more rows than planned", 30000, true},
                        {"given up", 20000, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh file each: a failed group leaves its file unusable.
    path_ = dir_ + "/" + std::to_string(&c - cases) + ".db";
    db = OpenWritable();
    ASSERT_TRUE(db);
    ASSERT_TRUE(db->Update([](Tx& tx) -> base::Error {
                    for (const char* n : {"a", "b"}) {
                      if (auto b = tx.CreateBucket(n); !b) return b.error();
                    }
                    return {};
                  }).ok());
    auto loaders =
        db->LoadAll(std::vector<LoadPlan>{{"a", 20000, 8, 8}, {"b", 5, 8, 8}});
    ASSERT_TRUE(loaders.has_value()) << loaders.error().Message();
    for (uint32_t i = 0; i < 5; ++i) {
      ASSERT_TRUE((*loaders)[1]->Add(RowKey(i), RowValue(i, 8)).ok());
    }
    EXPECT_TRUE((*loaders)[1]->Finish().ok());
    base::Error err;
    for (uint32_t i = 0; i < c.given && err.ok(); ++i) {
      err = (*loaders)[0]->Add(RowKey(i), RowValue(i, 8));
    }
    if (c.finish) {
      ASSERT_TRUE(err.ok()) << err.Message();
      EXPECT_FALSE((*loaders)[0]->Finish().ok());
    }
    loaders->clear();
    // The connection is back: a transaction begins.
    EXPECT_TRUE(db->View([](Tx&) { return base::Error(); }).ok());
    ASSERT_TRUE(db->Close().ok());
  }
}

// Buckets of rows of many sizes loaded side by side, each on a thread of
// its own, their pages interleaved: the file reads as if they had been
// loaded one after another (every page in it used), with rows long enough
// to spill to overflow pages, a floor of each table's bytes that is exact,
// well below or none, the lock byte's page among the numbers, and SQLite
// writing into the file after. A floor above the rows leaves part of a run
// unnumbered: its Finish fails, and the file gets its connection back.
TEST_F(BucketStoreTest, LoadInterleavedFillsBucketsSideBySide) {
  auto restore = MoveLockBytePage(512 * 300);
  auto opened = DB::Open(path_, Options{.no_sync = true, .page_bytes = 512});
  ASSERT_TRUE(opened.has_value()) << opened.error().Message();
  std::unique_ptr<DB> db = std::move(*opened);
  const std::vector<std::string> names = {"a", "b", "c", "d"};
  const std::vector<uint32_t> counts = {3000, 2500, 1, 0};
  ASSERT_TRUE(db->Update([&](Tx& tx) -> base::Error {
                  for (const std::string& n : names) {
                    if (auto b = tx.CreateBucket(n); !b) return b.error();
                  }
                  return {};
                }).ok());
  std::vector<Rows> want(names.size());
  std::vector<uint64_t> bytes(names.size(), 0);
  for (size_t i = 0; i < names.size(); ++i) {
    for (uint32_t r = 0; r < counts[i]; ++r) {
      // Values of 1 to 700 bytes: some spill past a 512-byte page.
      want[i].emplace_back(RowKey(r, 8 + r % 40),
                           RowValue(r, 1 + (r * 37 + i) % 700));
      bytes[i] += want[i].back().first.size() + want[i].back().second.size();
    }
  }
  const std::vector<DB::InterleavePlan> plans = {
      {"a", bytes[0]}, {"b", bytes[1] / 2}, {"c", 0}, {"d", 0}};
  auto loaders = db->LoadInterleaved(plans);
  ASSERT_TRUE(loaders.has_value()) << loaders.error().Message();
  EXPECT_TRUE(base::Is(db->Begin(false).error(), kErrTxBusy));
  for (const base::Error& e : FeedOnThreads(*loaders, want)) {
    EXPECT_TRUE(e.ok()) << e.Message();
  }
  loaders->clear();
  ASSERT_TRUE(db->Update([](Tx& tx) -> base::Error {
                  return tx.GetBucket("d")->Put("late", "row");
                }).ok());
  ASSERT_TRUE(db->Close().ok());
  struct stat st;
  ASSERT_EQ(::stat(path_.c_str(), &st), 0);
  EXPECT_GT(st.st_size, 512 * 300);
  want[3].emplace_back("late", "row");
  for (size_t i = 0; i < names.size(); ++i) {
    SqliteView v = ReadWithSqlite(path_, names[i]);
    EXPECT_EQ(v.integrity, "ok") << names[i];
    EXPECT_TRUE(v.rows == want[i]) << names[i];
  }

  path_ = dir_ + "/floor.db";
  db = OpenWritable();
  ASSERT_TRUE(db);
  ASSERT_TRUE(db->Update([](Tx& tx) -> base::Error {
                  auto b = tx.CreateBucket("a");
                  return b ? base::Error() : b.error();
                }).ok());
  loaders = db->LoadInterleaved(
      std::vector<DB::InterleavePlan>{{"a", uint64_t{1} << 30}});
  ASSERT_TRUE(loaders.has_value()) << loaders.error().Message();
  base::Error err;
  for (uint32_t r = 0; r < 2000 && err.ok(); ++r) {
    err = (*loaders)[0]->Add(RowKey(r), RowValue(r, 100));
  }
  ASSERT_TRUE(err.ok()) << err.Message();
  EXPECT_FALSE((*loaders)[0]->Finish().ok());
  loaders->clear();
  EXPECT_TRUE(db->View([](Tx&) { return base::Error(); }).ok());
  ASSERT_TRUE(db->Close().ok());
}

// ---- Paged staging ----

// One row operation of a paged staging case.
struct Op {
  bool put;
  std::string key;
  std::string value;
};

// How RunPaged stages "p" and "q".
enum class Staging {
  kNone,    // written directly
  kPaged,   // both as scratch pages, copied in at Unstage
  kDirect,  // both as pages written straight into the file
  kMixed,   // "p" straight into the file, "q" as scratch pages
  kSorted,  // "p" and "s" sorted, "q" as scratch pages
};

// Runs the ops on bucket "p" of a fresh store of 512-byte pages, staged as
// `staging` says, in transactions of 500, beside a bucket staged through
// SQLite; the second transaction also puts rows into a bucket that is not
// staged, so SQLite takes the file (and grows it) among the staged pages;
// then SQLite writes into the file. Gives every entry, and SQLite's verdict
// on the file and its free pages after each step.
std::vector<std::string> RunPaged(const std::string& path,
                                  const std::vector<Op>& ops, Staging staging,
                                  std::vector<std::string>* integrity) {
  ::unlink(path.c_str());
  auto opened = DB::Open(path, Options{.no_sync = true, .page_bytes = 512});
  EXPECT_TRUE(opened.has_value());
  if (!opened) return {};
  std::unique_ptr<DB> db = std::move(*opened);
  EXPECT_TRUE(db->Update([](Tx& tx) -> base::Error {
                  for (const char* n : {"before", "p", "q", "s"}) {
                    auto b = tx.CreateBucket(n);
                    if (!b) return b.error();
                  }
                  return tx.GetBucket("before")->Put("k", "v");
                }).ok());
  if (staging != Staging::kNone) {
    // Two paged buckets, "q" first: copied, their pages go to consecutive
    // ranges while the rows of "s", staged in a scratch file of SQLite's,
    // are laid out as pages after them; written straight into the file,
    // their pages interleave.
    std::vector<std::string_view> direct, sorted;
    if (staging == Staging::kDirect) direct = {"p", "q"};
    if (staging == Staging::kMixed) direct = {"p"};
    if (staging == Staging::kSorted) sorted = {"p", "s"};
    auto staged = db->Stage({"q", "p", "s"}, {}, {"p", "q"}, direct, sorted);
    EXPECT_TRUE(staged.has_value());
  }
  for (size_t at = 0; at < ops.size(); at += 500) {
    EXPECT_TRUE(
        db->Update([&](Tx& tx) -> base::Error {
            Bucket* p = tx.GetBucket("p");
            Bucket* q = tx.GetBucket("q");
            Bucket* s = tx.GetBucket("s");
            if (at == 500) {
              Bucket* before = tx.GetBucket("before");
              for (uint32_t i = 0; i < 300; ++i) {
                if (auto e = before->Put(RowKey(i), RowValue(i, 40))) return e;
              }
            }
            for (size_t i = at; i < std::min(ops.size(), at + 500); ++i) {
              const Op& op = ops[i];
              base::Error e =
                  op.put ? p->Put(op.key, op.value) : p->Delete(op.key);
              if (e) return e;
              if (i % 2 == 0) {
                e = op.put ? q->Put(op.key, op.value) : q->Delete(op.key);
                if (e) return e;
              }
              if (i % 3 == 0) {
                // "s" takes the ops from the end backwards: its keys come
                // out of order, with the same deletes, rewrites and rows
                // that spill.
                const Op& r = ops[ops.size() - 1 - i];
                e = r.put ? s->Put(r.key, r.value) : s->Delete(r.key);
                if (e) return e;
              }
            }
            return {};
          }).ok());
  }
  EXPECT_TRUE(db->Unstage().ok());
  auto free_pages = db->FreePages();
  EXPECT_TRUE(free_pages.has_value());
  EXPECT_EQ(free_pages.value_or(1), 0u);
  EXPECT_TRUE(db->Close().ok());
  integrity->push_back(ReadWithSqlite(path, "p").integrity);
  // SQLite writes into the file afterwards, among the loaded pages.
  opened = DB::Open(path, Options{.no_sync = true});
  EXPECT_TRUE(opened.has_value());
  if (!opened) return {};
  db = std::move(*opened);
  EXPECT_TRUE(db->Update([](Tx& tx) -> base::Error {
                  Bucket* p = tx.GetBucket("p");
                  for (uint32_t i = 0; i < 4000; i += 7) {
                    if (auto e = p->Put(RowKey(i, 9), RowValue(i, 40))) {
                      return e;
                    }
                    if (auto e = p->Delete(RowKey(i + 3))) return e;
                  }
                  return {};
                }).ok());
  std::vector<std::string> out = Dump(*db);
  EXPECT_TRUE(db->Close().ok());
  integrity->push_back(ReadWithSqlite(path, "p").integrity);
  return out;
}

// A paged bucket ends with exactly the rows of direct writes, as a table
// that SQLite reads, checks and writes: rows in key order (some spilling
// to overflow pages), rewrites of the same size (applied to the pages as
// they are copied), and the cases that go through SQLite instead (a key
// out of order, a delete, a rewrite of another size or of a spilled row).
TEST_F(BucketStoreTest, PagedStagingLeavesTheRowsOfDirectWrites) {
  auto in_order = [](uint32_t n) {
    std::vector<Op> ops;
    for (uint32_t i = 0; i < n; ++i) {
      ops.push_back({true, RowKey(i), RowValue(i, i % 97 == 5 ? 900 : i % 60)});
    }
    return ops;
  };
  struct Case {
    const char* name;
    std::vector<Op> ops;
  };
  std::vector<Case> cases;
  cases.push_back({"empty", {}});
  cases.push_back({"one row", in_order(1)});
  cases.push_back({"in order", in_order(4000)});
  {
    std::vector<Op> ops = in_order(4000);
    for (uint32_t i = 0; i < 4000; i += 13) {
      if (i % 97 == 5) continue;
      ops.push_back({true, RowKey(i), RowValue(i + 1, i % 60)});
    }
    // Rewritten twice: the last value counts.
    ops.push_back({true, RowKey(26), RowValue(7, 26 % 60)});
    cases.push_back({"rewrites of the same size", ops});
  }
  {
    // Every row of a stretch across many pages, in reverse: each cell of
    // its pages has a patch, the first and last of the stretch mid-page.
    std::vector<Op> ops = in_order(4000);
    for (uint32_t i = 2999; i >= 1001; --i) {
      if (i % 97 == 5) continue;
      ops.push_back({true, RowKey(i), RowValue(i + 2, i % 60)});
    }
    cases.push_back({"rewrites of every row of a stretch", ops});
  }
  {
    std::vector<Op> ops = in_order(4000);
    ops.insert(ops.begin() + 2000, {true, RowKey(30), RowValue(9, 60)});
    cases.push_back({"rewrite of another size", ops});
  }
  {
    std::vector<Op> ops = in_order(4000);
    ops.push_back({true, RowKey(5), RowValue(3, 900)});
    cases.push_back({"rewrite of a spilled row", ops});
  }
  {
    std::vector<Op> ops = in_order(4000);
    ops.insert(ops.begin() + 3000, {true, RowKey(20, 9), "new"});
    cases.push_back({"key out of order", ops});
  }
  {
    std::vector<Op> ops = in_order(4000);
    ops.insert(ops.begin() + 3000, {false, RowKey(20), ""});
    // A delete of a key not yet put deletes nothing; the later put stays.
    ops.insert(ops.begin() + 3001, {false, RowKey(3500), ""});
    cases.push_back({"deletes", ops});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> direct_checks;
    std::vector<std::string> direct =
        RunPaged(path_, c.ops, Staging::kNone, &direct_checks);
    // Sorted twice: in one chunk, and in chunks of a few rows whose runs
    // spill to the runs file every few chunks.
    for (auto [staging, chunk] : {std::pair{Staging::kPaged, size_t{0}},
                                  {Staging::kDirect, 0},
                                  {Staging::kMixed, 0},
                                  {Staging::kSorted, 0},
                                  {Staging::kSorted, 1024}}) {
      SCOPED_TRACE(static_cast<int>(staging) * 10000 + chunk);
      std::pair<size_t, size_t> bounds =
          chunk != 0 ? SetSortBytesForTest(chunk, 4 * chunk)
                     : SetSortBytesForTest(kSortChunkBytes, kSortRunBytes);
      base::ScopeExit restore(
          [&] { SetSortBytesForTest(bounds.first, bounds.second); });
      std::vector<std::string> checks;
      std::vector<std::string> staged =
          RunPaged(path_, c.ops, staging, &checks);
      EXPECT_EQ(checks, (std::vector<std::string>{"ok", "ok"}));
      EXPECT_EQ(staged, direct);
      EXPECT_EQ(DirEntries(), std::set<std::string>{"tree.db"});
      EXPECT_EQ(RemovedStillOpen(), 0u);
    }
  }
}

// ---- Held pages ----

// One operation of a held-pages case on bucket "p": 'P' a put, 'R' a put
// whose row is put again later (PutRewrittenLater), 'D' a delete.
struct HeldOp {
  char kind;
  std::string key;
  std::string value;
};

// How RunHeld ends: Unstage, or a Close without it (a cancelled build).
enum class HeldEnd { kUnstage, kClose };

struct HeldRun {
  std::vector<std::string> rows;  // after Unstage
  std::string integrity;
  uint64_t written = 0;  // bytes told to the meter while staged
  base::Error err;       // the first failure of a commit or of Unstage
};

// Runs the ops on "p" of a fresh store of 512-byte pages, in transactions
// of 40: staged as pages written straight into the file, holding at most
// `hold` bytes of them, or (hold 0) not staged.
HeldRun RunHeld(const std::string& path, const std::vector<HeldOp>& ops,
                size_t hold, HeldEnd end = HeldEnd::kUnstage) {
  HeldRun out;
  ::unlink(path.c_str());
  std::atomic<uint64_t> written{0};
  auto opened =
      DB::Open(path, Options{.no_sync = true,
                             .page_bytes = 512,
                             .on_write = [&](uint64_t n) { written += n; }});
  EXPECT_TRUE(opened.has_value());
  if (!opened) return out;
  std::unique_ptr<DB> db = std::move(*opened);
  EXPECT_TRUE(db->Update([](Tx& tx) -> base::Error {
                  auto b = tx.CreateBucket("p");
                  return b ? base::Error() : b.error();
                }).ok());
  size_t was = SetHoldPageBytesForTest(hold);
  if (hold != 0) {
    EXPECT_TRUE(db->Stage({"p"}, {}, {"p"}, {"p"}).has_value());
  }
  SetHoldPageBytesForTest(was);
  written = 0;
  for (size_t at = 0; at < ops.size() && !out.err; at += 40) {
    out.err = db->Update([&](Tx& tx) -> base::Error {
      Bucket* p = tx.GetBucket("p");
      for (size_t i = at; i < std::min(ops.size(), at + 40); ++i) {
        const HeldOp& op = ops[i];
        base::Error e = op.kind == 'D' ? p->Delete(op.key)
                        : op.kind == 'R'
                            ? p->PutRewrittenLater(op.key, op.value)
                            : p->Put(op.key, op.value);
        if (e) return e;
      }
      return {};
    });
  }
  if (end == HeldEnd::kUnstage) {
    base::Error e = db->Unstage();
    if (!out.err) out.err = e;
  }
  out.written = written;
  EXPECT_TRUE(db->Close().ok());
  if (out.err || end == HeldEnd::kClose) return out;
  out.integrity = ReadWithSqlite(path, "p").integrity;
  auto ro = DB::Open(path, Options{.read_only = true});
  EXPECT_TRUE(ro.has_value());
  if (ro) {
    out.rows = Dump(**ro);
  }
  return out;
}

// A walk's rows: each directory put first with PutRewrittenLater, then
// its files and subdirectories, then put again with its totals (a value
// of the same size). `fanout` subdirectories `depth` levels down; values
// of `value` bytes.
std::vector<HeldOp> WalkOps(int depth, int fanout, size_t value) {
  std::vector<HeldOp> ops;
  uint32_t next = 0;
  std::function<void(int)> dir = [&](int level) {
    const uint32_t id = next++;
    ops.push_back({'R', RowKey(id), RowValue(id, value)});
    for (int f = 0; f < 4; ++f) {
      const uint32_t file = next++;
      ops.push_back({'P', RowKey(file), RowValue(file, value)});
    }
    if (level < depth) {
      for (int s = 0; s < fanout; ++s) dir(level + 1);
    }
    ops.push_back({'P', RowKey(id), RowValue(id + 7, value)});
  };
  dir(0);
  return ops;
}

// A bucket whose pages are held for their rows' rewrites ends with the
// rows of direct writes, as a table SQLite reads and checks, whether the
// rewrites reach their pages in memory (before or after the page is
// sealed), reach them too late (the page forced out by the bound) or never
// come, and when a rewrite cannot be taken in place (another size, a
// delete, a row that spills to overflow pages).
TEST_F(BucketStoreTest, HeldPagesTakeTheirRowsRewrites) {
  struct Case {
    const char* name;
    std::vector<HeldOp> ops;
  };
  std::vector<Case> cases;
  cases.push_back({"a walk", WalkOps(3, 5, 60)});
  {
    // Directories without entries: the rewrite comes before the page
    // with the row is sealed.
    std::vector<HeldOp> ops;
    for (uint32_t i = 0; i < 300; ++i) {
      ops.push_back({'R', RowKey(i), RowValue(i, 50)});
      ops.push_back({'P', RowKey(i), RowValue(i + 1, 50)});
    }
    cases.push_back({"rewritten at once", ops});
  }
  {
    std::vector<HeldOp> ops = WalkOps(2, 4, 60);
    ops.erase(ops.end() - 1);  // the top directory's rewrite
    ops.erase(ops.begin() + 30);
    cases.push_back({"rewrites that never come", ops});
  }
  {
    std::vector<HeldOp> ops = WalkOps(2, 4, 60);
    for (HeldOp& op : ops) {
      if (op.kind == 'P' && op.key == RowKey(0)) op.value = RowValue(0, 20);
      if (op.kind == 'P' && op.key == RowKey(5)) op.value = RowValue(5, 70);
    }
    // Another size, before its page is sealed: the first row's second
    // report comes at once.
    ops.insert(ops.begin() + 1, {'P', RowKey(0), RowValue(3, 61)});
    cases.push_back({"rewrites of another size", ops});
  }
  {
    std::vector<HeldOp> ops = WalkOps(2, 4, 60);
    // Rewritten twice, deleted, deleted and put again, the last soon
    // after the first put (the page not sealed yet) and late.
    ops.push_back({'P', RowKey(5), RowValue(9, 60)});
    ops.insert(ops.begin() + 2, {'D', RowKey(0), ""});
    ops.insert(ops.begin() + 40, {'D', RowKey(5), ""});
    ops.insert(ops.begin() + 41, {'P', RowKey(5), RowValue(2, 60)});
    cases.push_back({"rewritten twice and deleted", ops});
  }
  {
    // Rows that spill to overflow pages: their rewrites go to the log.
    std::vector<HeldOp> ops = WalkOps(2, 3, 60);
    for (HeldOp& op : ops) {
      if (op.key == RowKey(0) || op.key == RowKey(5)) {
        op.value = RowValue(op.value[0], 900);
      }
    }
    cases.push_back({"rows that spill", ops});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HeldRun direct = RunHeld(path_, c.ops, 0);
    ASSERT_FALSE(direct.err) << direct.err.Message();
    EXPECT_GT(direct.rows.size(), 20u);
    // Held with room for every page, for two pages (most forced out) and
    // for one.
    for (size_t hold : {kHoldPageBytes, size_t{1024}, size_t{1}}) {
      SCOPED_TRACE(hold);
      HeldRun staged = RunHeld(path_, c.ops, hold);
      ASSERT_FALSE(staged.err) << staged.err.Message();
      EXPECT_EQ(staged.integrity, "ok");
      EXPECT_EQ(staged.rows, direct.rows);
      EXPECT_EQ(DirEntries(), std::set<std::string>{"tree.db"});
      EXPECT_EQ(RemovedStillOpen(), 0u);
    }
  }
}

// Held pages are written once: a walk whose directories are rewritten on
// their held pages writes less than the same walk told nothing (its
// rewrites logged and put through SQLite at Unstage), or held with too
// little room. A cancelled build (Close without Unstage) and one whose
// page writes fail (the file may not grow) leave only the file.
TEST_F(BucketStoreTest, HeldPagesAreWrittenOnceAndLeaveNothingOnFailure) {
  const std::vector<HeldOp> walk = WalkOps(3, 6, 60);
  std::vector<HeldOp> told_nothing = walk;
  for (HeldOp& op : told_nothing) {
    if (op.kind == 'R') op.kind = 'P';
  }
  HeldRun held = RunHeld(path_, walk, kHoldPageBytes);
  HeldRun plain = RunHeld(path_, told_nothing, kHoldPageBytes);
  HeldRun cramped = RunHeld(path_, walk, 1);
  ASSERT_FALSE(held.err || plain.err || cramped.err);
  EXPECT_EQ(held.rows, plain.rows);
  EXPECT_EQ(held.rows, cramped.rows);
  // The rewrites alone, as logged, are more than 259 * 70 bytes.
  EXPECT_LT(held.written + 259 * 70, plain.written);
  EXPECT_LT(held.written, cramped.written);

  HeldRun cancelled = RunHeld(path_, walk, kHoldPageBytes, HeldEnd::kClose);
  EXPECT_FALSE(cancelled.err);
  EXPECT_EQ(DirEntries(), std::set<std::string>{"tree.db"});
  EXPECT_EQ(RemovedStillOpen(), 0u);

  // The file may not grow past 64 KiB: a page write fails (EFBIG).
  struct rlimit old {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
  auto old_handler = ::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = old;
  small.rlim_cur = 64 << 10;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  HeldRun failed = RunHeld(path_, walk, kHoldPageBytes);
  ::setrlimit(RLIMIT_FSIZE, &old);
  ::signal(SIGXFSZ, old_handler);
  EXPECT_TRUE(failed.err);
  EXPECT_EQ(DirEntries(), std::set<std::string>{"tree.db"});
  EXPECT_EQ(RemovedStillOpen(), 0u);
}

// A paged bucket whose log of rewrites is written out in several flushes
// (about 800 KiB) keeps each row's last value: the patches that the
// stager gathers as it logs point into the log past those flushes, as its
// read at Unstage would find them; a delete at the log's end sends it all
// through SQLite instead.
TEST_F(BucketStoreTest, PagedStagingPatchesFromALogOfSeveralFlushes) {
  for (bool direct : {false, true}) {
    for (bool delete_last : {false, true}) {
      SCOPED_TRACE(std::string(direct ? "direct" : "scratch pages") +
                   (delete_last ? ", delete last" : ""));
      ::unlink(path_.c_str());
      auto opened = DB::Open(path_, Options{.no_sync = true});
      ASSERT_TRUE(opened.has_value());
      std::unique_ptr<DB> db = std::move(*opened);
      ASSERT_TRUE(db->Update([](Tx& tx) -> base::Error {
                      auto b = tx.CreateBucket("p");
                      return b ? base::Error() : b.error();
                    }).ok());
      std::vector<std::string_view> direct_buckets;
      if (direct) direct_buckets = {"p"};
      ASSERT_TRUE(db->Stage({"p"}, {}, {"p"}, direct_buckets).has_value());
      std::map<std::string, std::string> want;
      auto put = [&](uint32_t from, uint32_t round) {
        return db->Update([&](Tx& tx) -> base::Error {
          Bucket* b = tx.GetBucket("p");
          for (uint32_t i = from; i < from + 500; ++i) {
            std::string v = RowValue(i + round, 40 + i % 20);
            if (auto e = b->Put(RowKey(i), v)) return e;
            want[RowKey(i)] = v;
          }
          return {};
        });
      };
      for (uint32_t round = 0; round <= 3; ++round) {
        for (uint32_t from = 0; from < 4000; from += 500) {
          ASSERT_TRUE(put(from, round).ok());
        }
      }
      if (delete_last) {
        ASSERT_TRUE(db->Update([](Tx& tx) {
                        return tx.GetBucket("p")->Delete(RowKey(1234));
                      }).ok());
        want.erase(RowKey(1234));
      }
      ASSERT_TRUE(db->Unstage().ok());
      std::map<std::string, std::string> got;
      ASSERT_TRUE(db->View([&](Tx& tx) {
                      return tx.GetBucket("p")->EachRow(
                          [&](std::string_view k, std::string_view v) {
                            got.emplace(k, v);
                            return base::Error();
                          });
                    }).ok());
      EXPECT_EQ(got, want);
      ASSERT_TRUE(db->Close().ok());
      EXPECT_EQ(ReadWithSqlite(path_, "p").integrity, "ok");
    }
  }
}

// UnstageReading hands over the rows of the bucket it is asked for, read
// on a thread of its own beside the copy from the table's pages (a bucket
// staged in place, or not staged) or from its scratch pages, the puts of
// its log merged in (one staged as pages: late keys before, between and
// after its rows, rewrites of its rows and of late keys; the same for
// pages written straight into the file, whose log then waits for the
// reader), or after the copy on the caller's thread (one staged in a scratch
// file, or as pages with a delete in its log): either way the rows a cursor
// reads, then `done` once on the same thread (never after a failed read), and
// every staged bucket is copied in whole, even when the read fails or finds no
// bucket.
TEST_F(BucketStoreTest, UnstageReadingReadsBesideTheCopy) {
  struct Case {
    const char* name;
    const char* bucket;
    bool beside;
    int fail_at;          // the row whose visit fails (0: none)
    bool direct = false;  // the paged buckets written straight into the file
  };
  const Case cases[] = {
      {"in place", "in", true, 0},
      {"not staged", "plain", true, 0},
      {"scratch", "scr", false, 0},
      {"pages", "pg", true, 0},
      {"pages and late puts", "pgl", true, 0},
      {"pages and a delete", "pgd", false, 0},
      {"missing", "nowhere", false, 0},
      {"visit fails", "in", true, 100},
      {"visit of pages fails", "pgl", true, 100},
      {"direct pages", "pg", true, 0, true},
      {"direct pages and late puts", "pgl", true, 0, true},
      {"direct pages and a delete", "pgd", false, 0, true},
      {"scratch beside direct pages", "scr", false, 0, true},
      {"visit of direct pages fails", "pgl", true, 100, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ::unlink(path_.c_str());
    auto db = OpenWritable();
    ASSERT_TRUE(db);
    std::map<std::string, Rows> want;
    ASSERT_TRUE(
        db->Update([&](Tx& tx) -> base::Error {
            for (const char* n : {"in", "scr", "pg", "pgl", "pgd", "plain"}) {
              if (auto b = tx.CreateBucket(n); !b) return b.error();
            }
            for (uint32_t i = 0; i < 500; ++i) {
              want["plain"].emplace_back(RowKey(i), RowValue(i, 40));
              if (auto e =
                      tx.GetBucket("plain")->Put(RowKey(i), RowValue(i, 40)))
                return e;
            }
            return {};
          }).ok());
    // Pages go straight into the file only beside no bucket staged in
    // place: "in" is then written directly.
    auto staged = c.direct
                      ? db->Stage({"scr", "pg", "pgl", "pgd"}, {},
                                  {"pg", "pgl", "pgd"}, {"pg", "pgl", "pgd"})
                      : db->Stage({"in", "scr", "pg", "pgl", "pgd"}, {"in"},
                                  {"pg", "pgl", "pgd"});
    ASSERT_TRUE(staged.has_value());
    ASSERT_EQ(staged->size(), c.direct ? 4u : 5u);
    // The paged buckets with a log, as direct writes leave them.
    std::map<std::string, std::map<std::string, std::string>> logged;
    auto put = [&](Tx& tx, const char* n, std::string k, std::string v) {
      logged[n][k] = v;
      return tx.GetBucket(n)->Put(k, v);
    };
    for (uint32_t t = 0; t < 20; ++t) {
      ASSERT_TRUE(
          db->Update([&](Tx& tx) -> base::Error {
              for (uint32_t j = 0; j < 200; ++j) {
                uint32_t i = t * 200 + j;
                for (const char* n : {"in", "pg", "pgl", "pgd"}) {
                  if (std::string_view(n) == "in" ||
                      std::string_view(n) == "pg") {
                    if (auto e = tx.GetBucket(n)->Put(RowKey(i),
                                                      RowValue(i, i % 300)))
                      return e;
                    continue;
                  }
                  if (auto e = put(tx, n, RowKey(i), RowValue(i, i % 300)))
                    return e;
                }
                if (i == 0) {
                  // Before every row the pages hold.
                  if (auto e = put(tx, "pgl", std::string(2, '\0'), "first"))
                    return e;
                }
                if (i % 50 == 49) {
                  // A late key between two rows, a rewrite of a
                  // row (of the same size, or of another), and of
                  // a late key.
                  if (auto e =
                          put(tx, "pgl", RowKey(i - 30, 9), RowValue(i, 10)))
                    return e;
                  uint32_t r = i - 40;
                  if (auto e = put(tx, "pgl", RowKey(r),
                                   RowValue(i, i % 100 == 49 ? r % 300 : 7)))
                    return e;
                  if (i % 500 == 499) {
                    if (auto e = put(tx, "pgl", RowKey(i - 80, 9), "again"))
                      return e;
                  }
                }
                if (i == 2000) {
                  logged["pgd"].erase(RowKey(100));
                  if (auto e = tx.GetBucket("pgd")->Delete(RowKey(100)))
                    return e;
                }
                // Out of key order.
                uint32_t r = (i * 7919) % 4000;
                if (auto e =
                        tx.GetBucket("scr")->Put(RowKey(r), RowValue(r, 20)))
                  return e;
              }
              return {};
            }).ok());
    }
    // After every row (into the pages), then a late key before it.
    ASSERT_TRUE(db->Update([&](Tx& tx) -> base::Error {
                    if (auto e = put(tx, "pgl", RowKey(3999, 9), "last")) {
                      return e;
                    }
                    return put(tx, "pgl", RowKey(3998, 9), "after");
                  }).ok());
    for (uint32_t i = 0; i < 4000; ++i) {
      want["in"].emplace_back(RowKey(i), RowValue(i, i % 300));
      want["pg"].emplace_back(RowKey(i), RowValue(i, i % 300));
      want["scr"].emplace_back(RowKey(i), RowValue(i, 20));
    }
    for (const auto& [name, rows] : logged) {
      want[name] = Rows(rows.begin(), rows.end());
    }
    Rows got;
    std::set<std::thread::id> threads;
    // The rows seen, and the thread, each time `done` ran.
    std::vector<std::pair<size_t, std::thread::id>> dones;
    base::Error err = db->UnstageReading(
        c.bucket,
        [&](std::string_view k, std::string_view v) -> base::Error {
          threads.insert(std::this_thread::get_id());
          got.emplace_back(k, v);
          if (static_cast<int>(got.size()) == c.fail_at) {
            return base::NewError("visit failed");
          }
          return {};
        },
        [&] { dones.emplace_back(got.size(), std::this_thread::get_id()); });
    if (c.fail_at != 0) {
      EXPECT_EQ(err.Message(), "visit failed");
      EXPECT_EQ(got.size(), static_cast<size_t>(c.fail_at));
      EXPECT_TRUE(dones.empty());
    } else if (want.count(c.bucket) == 0) {
      EXPECT_TRUE(base::Is(err, kErrBucketNotFound)) << err.Message();
      EXPECT_TRUE(got.empty());
      EXPECT_TRUE(dones.empty());
    } else {
      EXPECT_TRUE(err.ok()) << err.Message();
      EXPECT_TRUE(got == want[c.bucket]);
      ASSERT_EQ(threads.size(), 1u);
      EXPECT_EQ(*threads.begin() != std::this_thread::get_id(), c.beside);
      // Once, after the last row, on the thread that read the rows.
      ASSERT_EQ(dones.size(), 1u);
      EXPECT_EQ(dones[0].first, got.size());
      EXPECT_EQ(dones[0].second, *threads.begin());
    }
    EXPECT_EQ(DirEntries(), std::set<std::string>{"tree.db"});
    ASSERT_TRUE(db->Close().ok());
    for (const auto& [name, rows] : want) {
      SqliteView v = ReadWithSqlite(path_, name);
      EXPECT_EQ(v.integrity, "ok") << name;
      EXPECT_TRUE(v.rows == rows) << name;
    }
  }
}

// Pages written straight into the file make way for SQLite whenever it
// takes the file while they are staged: transactions that write a bucket
// that is not staged, one bucket unstaged alone (its log of late keys put
// through SQLite) while the other goes on taking pages, and then
// transactions that write it through SQLite beside the staged one. Every
// table reads as written, and no page is free or lost. Closed without
// Unstage instead, nothing is left beside the file (which a failed build
// throws away).
TEST_F(BucketStoreTest, DirectPagesMakeWayForSQLite) {
  for (bool unstage : {true, false}) {
    SCOPED_TRACE(unstage);
    ::unlink(path_.c_str());
    auto opened = DB::Open(path_, Options{.no_sync = true, .page_bytes = 512});
    ASSERT_TRUE(opened.has_value());
    std::unique_ptr<DB> db = std::move(*opened);
    ASSERT_TRUE(db->Update([](Tx& tx) -> base::Error {
                    for (const char* n : {"p", "q", "plain"}) {
                      if (auto b = tx.CreateBucket(n); !b) return b.error();
                    }
                    return {};
                  }).ok());
    auto staged = db->Stage({"p", "q"}, {}, {"p", "q"}, {"p", "q"});
    ASSERT_TRUE(staged.has_value());
    ASSERT_EQ(staged->size(), 2u);
    std::map<std::string, std::map<std::string, std::string>> want;
    auto batch = [&](uint32_t from, uint32_t to) {
      return db->Update([&](Tx& tx) -> base::Error {
        auto put = [&](const char* n, std::string k, std::string v) {
          want[n][k] = v;
          return tx.GetBucket(n)->Put(k, v);
        };
        for (uint32_t i = from; i < to; ++i) {
          if (auto e = put("p", RowKey(i), RowValue(i, i % 90))) return e;
          if (auto e = put("q", RowKey(i), RowValue(i, 30))) return e;
          if (i % 50 == 0) {
            if (auto e = put("p", RowKey(i / 2, 9), "late")) return e;
          }
          if (i % 10 == 0) {
            if (auto e = put("plain", RowKey(i), RowValue(i, 60))) return e;
          }
        }
        return {};
      });
    };
    for (uint32_t at = 0; at < 1500; at += 250) {
      ASSERT_TRUE(batch(at, at + 250).ok());
    }
    if (!unstage) {
      ASSERT_TRUE(db->Close().ok());
      EXPECT_EQ(DirEntries(), std::set<std::string>{"tree.db"});
      continue;
    }
    ASSERT_TRUE(db->Unstage("p").ok());
    for (uint32_t at = 1500; at < 3000; at += 250) {
      ASSERT_TRUE(batch(at, at + 250).ok());
    }
    ASSERT_TRUE(db->Unstage().ok());
    auto free_pages = db->FreePages();
    ASSERT_TRUE(free_pages.has_value());
    EXPECT_EQ(*free_pages, 0u);
    ASSERT_TRUE(db->Close().ok());
    EXPECT_EQ(DirEntries(), std::set<std::string>{"tree.db"});
    for (const auto& [name, rows] : want) {
      SqliteView v = ReadWithSqlite(path_, name);
      EXPECT_EQ(v.integrity, "ok") << name;
      EXPECT_TRUE(v.rows == Rows(rows.begin(), rows.end())) << name;
    }
  }
}

// The pages copied in skip the page that holds the lock byte: here moved
// (in SQLite too, through its test control) to a few hundred pages in, so
// that small files cross it, before, at and after the file's last page.
TEST_F(BucketStoreTest, PagedStagingSkipsTheLockBytePage) {
  constexpr uint64_t kOffset = 512 * 300;
  auto restore = MoveLockBytePage(kOffset);
  for (uint32_t n : {10u, 800u, 1500u, 4000u}) {
    SCOPED_TRACE(n);
    std::vector<Op> ops;
    for (uint32_t i = 0; i < n; ++i) {
      ops.push_back({true, RowKey(i), RowValue(i, i % 7 == 0 ? 700 : 80)});
    }
    std::vector<std::string> direct_checks;
    std::vector<std::string> direct =
        RunPaged(path_, ops, Staging::kNone, &direct_checks);
    for (Staging staging : {Staging::kPaged, Staging::kDirect}) {
      SCOPED_TRACE(static_cast<int>(staging));
      std::vector<std::string> checks;
      std::vector<std::string> staged = RunPaged(path_, ops, staging, &checks);
      EXPECT_EQ(checks, (std::vector<std::string>{"ok", "ok"}));
      EXPECT_EQ(staged, direct);
      struct stat st;
      ASSERT_EQ(::stat(path_.c_str(), &st), 0);
      if (n >= 1500) {
        EXPECT_GT(st.st_size, static_cast<off_t>(kOffset));
      }
    }
  }
}

}  // namespace
}  // namespace internal::bucketstore
