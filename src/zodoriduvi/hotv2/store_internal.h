// Internal to the hotv2 package: the state behind a Store, shared by the
// open/write code and the queries.
#ifndef TESSARINE_ZODORIDUVI_HOTV2_STORE_INTERNAL_H_
#define TESSARINE_ZODORIDUVI_HOTV2_STORE_INTERNAL_H_

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/error.h"
#include "leveldb/db.h"
#include "leveldb/env.h"
#include "zodoriduvi/hotv2/hotv2.h"

namespace zodoriduvi::hotv2 {

// One open LevelDB handle with what it runs on. Members are destroyed in
// reverse order: the DB first, then its logger and environment. Streams
// keep the handle alive through a shared_ptr, so an iterator never outlives
// its DB even when a caller closes the store first.
struct Handle {
  std::unique_ptr<leveldb::Env> env;
  std::unique_ptr<leveldb::Logger> logger;
  std::unique_ptr<leveldb::DB> db;
};

struct Store::State {
  std::shared_ptr<Handle> handle;
  Stats stats;
  bool read_only = false;
  bool borrowed = false;
  bool verified_empty = false;
  // Run once by Close, after the state has been detached from the Store.
  std::function<base::Error()> release;
};

// LevelDB's status text; its corruption status keeps category corrupt.
inline base::Error KvError(const leveldb::Status& s) {
  return base::NewError(s.ToString(), s.IsCorruption()
                                          ? base::Category::kCorrupt
                                          : base::Category::kIO);
}

// Reads one key: nullopt when missing, the LevelDB error otherwise.
base::Result<std::optional<std::string>> GetKey(leveldb::DB* db,
                                                std::string_view key);

// The stored statistics; zeros when the record is missing.
base::Result<Stats> ReadStats(leveldb::DB* db);

base::Error ErrStoreClosed();

}  // namespace zodoriduvi::hotv2

#endif  // TESSARINE_ZODORIDUVI_HOTV2_STORE_INTERNAL_H_
