#include "internal/bucketstore/bucketstore.h"

#include <dirent.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/fault_env_for_testing.h"
#include "gtest/gtest.h"

namespace internal::bucketstore {
namespace {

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
  // A writeback request runs beside a write transaction (the build asks
  // for one on a thread of its own) and leaves nothing beside the file.
  std::thread writeback([&] { db->StartWriteback(); });
  ASSERT_TRUE((*tx)->GetBucket("b")->Put("k3", "v").ok());
  writeback.join();
  ASSERT_TRUE((*tx)->Commit().ok());
  EXPECT_EQ(DirEntries(), std::set<std::string>{"tree.db"});
  ASSERT_TRUE(db->Sync().ok());
  ASSERT_TRUE(db->Close().ok());
  db->StartWriteback();  // after Close: nothing to do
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
  ro->StartWriteback();  // read-only: nothing to do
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
// store's own durable steps (create, close, directory sync, file sync),
// then a power cut: a writable open works again, and the bucket is there
// with all its keys or not at all; after a clean run and a power cut it is
// there.
TEST_F(BucketStoreTest, NewStoreSurvivesACrashAtEveryStep) {
  auto write = [&](base::Env* env) -> base::Error {
    ::unlink(path_.c_str());
    auto db = DB::Open(path_, Options{.no_sync = true, .env = env});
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
    return err ? err : close;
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
  enum Mode { kDirect, kStaged, kOneUnstaged, kInPlace, kInPlaceUnstaged };
  auto run = [&](Mode mode) -> std::vector<std::string> {
    bool stage = mode != kDirect;
    bool in_place = mode == kInPlace || mode == kInPlaceUnstaged;
    bool unstage_a = mode == kOneUnstaged || mode == kInPlaceUnstaged;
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
      auto staged = db->Stage({"a", "b", "full", "missing"}, place);
      EXPECT_TRUE(staged.has_value());
      EXPECT_EQ(*staged, (std::vector<std::string>{"a", "b"}));
      // An in-place bucket has no scratch file.
      EXPECT_EQ(DirEntries().count("tree.db.stage-61"), in_place ? 0u : 1u);
    }
    for (int t = 0; t < 50; ++t) {
      if (unstage_a && t == 25) {
        EXPECT_TRUE(db->Unstage("a").ok());
        EXPECT_TRUE(db->Unstage("missing").ok());
        EXPECT_FALSE(DirEntries().count("tree.db.stage-61"));
        EXPECT_TRUE(DirEntries().count("tree.db.stage-62"));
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

// Closing without Unstage drops the staged writes and every scratch file.
TEST_F(BucketStoreTest, CloseWhileStagedRemovesScratchFiles) {
  auto db = OpenWritable();
  ASSERT_TRUE(db);
  ASSERT_TRUE(db->Update([](Tx& tx) -> base::Error {
                  auto b = tx.CreateBucket("a");
                  return b ? base::Error() : b.error();
                }).ok());
  ASSERT_TRUE(db->Stage({"a"}).has_value());
  ASSERT_TRUE(db->Update([](Tx& tx) -> base::Error {
                  return tx.GetBucket("a")->Put("k", "v");
                }).ok());
  EXPECT_EQ(DirEntries().size(), 2u);
  ASSERT_TRUE(db->Close().ok());
  EXPECT_EQ(DirEntries(), std::set<std::string>{"tree.db"});
  auto ro = OpenReadOnly();
  EXPECT_EQ(Dump(*ro), (std::vector<std::string>{"a seq 0"}));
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

}  // namespace
}  // namespace internal::bucketstore
