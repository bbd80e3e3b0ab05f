// Test-only helpers shared by the hotv2 tests: a scratch directory, a
// directory's bytes, raw LevelDB access behind a store's back and draining a
// record stream. Not part of the library; only tess_test lists it.
#ifndef TESSARINE_ZODORIDUVI_HOTV2_TESTING_H_
#define TESSARINE_ZODORIDUVI_HOTV2_TESTING_H_

#include <dirent.h>
#include <ftw.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "leveldb/db.h"
#include "zodoriduvi/hotv2/hotv2.h"
#include "zodoriduvi/hotv2/kvenv.h"

namespace zodoriduvi::hotv2::testutil {

// A temporary directory removed with its contents at the end of the test.
class ScratchDir {
 public:
  ScratchDir() {
    char tmpl[] = "/tmp/hotv2-test-XXXXXX";
    path_ = ::mkdtemp(tmpl);
  }
  ~ScratchDir() {
    ::nftw(
        path_.c_str(),
        [](const char* p, const struct stat*, int, struct FTW*) {
          return ::remove(p);
        },
        16, FTW_DEPTH | FTW_PHYS);
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Every file of a directory (not recursive) with its mode and bytes, so a
// test can show that an open left the directory exactly as it was.
inline std::map<std::string, std::string> DirBytes(const std::string& dir) {
  std::map<std::string, std::string> out;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return out;
  while (dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    std::string path = dir + "/" + name;
    struct stat st;
    ::lstat(path.c_str(), &st);
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    out[name] = std::to_string(st.st_mode) + ":" + ss.str();
  }
  ::closedir(d);
  return out;
}

// Raw access to a store that no Store holds open: the bytes as stored.
class Raw {
 public:
  explicit Raw(const std::string& dir, bool writable = false) {
    env_ = writable ? NewWritableEnv() : NewReadOnlyEnv(dir);
    logger_ = NewNullLogger();
    leveldb::Options o;
    o.env = env_.get();
    o.info_log = logger_.get();
    leveldb::DB* db = nullptr;
    status_ = leveldb::DB::Open(o, dir, &db);
    db_.reset(db);
  }
  // The DB goes before the environment it runs on.
  ~Raw() { db_.reset(); }
  bool ok() const { return status_.ok(); }
  void Put(const std::string& k, const std::string& v) {
    ASSERT_TRUE(db_->Put(leveldb::WriteOptions(), k, v).ok());
  }
  std::map<std::string, std::string> All() {
    std::map<std::string, std::string> out;
    std::unique_ptr<leveldb::Iterator> it(
        db_->NewIterator(leveldb::ReadOptions()));
    for (it->SeekToFirst(); it->Valid(); it->Next()) {
      out[it->key().ToString()] = it->value().ToString();
    }
    return out;
  }

 private:
  std::unique_ptr<leveldb::Env> env_;
  std::unique_ptr<leveldb::Logger> logger_;
  std::unique_ptr<leveldb::DB> db_;
  leveldb::Status status_;
};

// Reads a stream to its end (closing it) and returns the paths, or the
// first error as "error: ...", and a failed close as "close: ...".
inline std::vector<std::string> Drain(base::Result<RecordSourcePtr> source) {
  if (!source) return {"error: " + source.error().Message()};
  std::vector<std::string> out;
  Record rec;
  while (true) {
    auto got = (*source)->Next(rec);
    if (!got) {
      out.push_back("error: " + got.error().Message());
      break;
    }
    if (!*got) break;
    out.push_back(rec.path);
  }
  if (base::Error err = (*source)->Close()) {
    out.push_back("close: " + err.Message());
  }
  return out;
}

}  // namespace zodoriduvi::hotv2::testutil

#endif  // TESSARINE_ZODORIDUVI_HOTV2_TESTING_H_
