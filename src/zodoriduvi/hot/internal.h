// What the store and its queries share: the open LevelDB handle and key
// range helpers.
#ifndef TESSARINE_ZODORIDUVI_HOT_INTERNAL_H_
#define TESSARINE_ZODORIDUVI_HOT_INTERNAL_H_

#include <leveldb/db.h>

#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "zodoriduvi/hot/hot.h"

namespace zodoriduvi::hot {

struct Store::Impl {
  std::unique_ptr<leveldb::DB> db;
};

namespace internal {

inline constexpr std::string_view kPathPrefix = "h:p:";
inline constexpr std::string_view kNamePrefix = "h:n:";
inline constexpr std::string_view kTimePrefix = "h:t:";
inline constexpr std::string_view kModTime = "modtime";

// LevelDB's status text; its corruption keeps the category corrupt.
base::Error KvError(const leveldb::Status& s);

inline leveldb::Slice S(std::string_view v) {
  return leveldb::Slice(v.data(), v.size());
}
inline std::string_view V(const leveldb::Slice& s) {
  return std::string_view(s.data(), s.size());
}

// The first key after every key that begins with prefix: the prefix cut
// after its last byte that is not 0xFF, that byte raised by one; empty (no
// bound) when every byte is 0xFF.
std::string PrefixSuccessor(std::string_view prefix);

// Every (key, value) in [begin, end) (no bound for an empty end), in key
// order; fn answers false to stop. The iterator is released on every way
// out; its failure is returned.
template <typename Fn>
base::Error ScanRange(leveldb::DB* db, std::string_view begin,
                      std::string_view end, Fn&& fn) {
  std::unique_ptr<leveldb::Iterator> it(
      db->NewIterator(leveldb::ReadOptions()));
  for (it->Seek(S(begin)); it->Valid(); it->Next()) {
    if (!end.empty() && V(it->key()) >= end) break;
    base::Result<bool> more = fn(V(it->key()), V(it->value()));
    if (!more) return more.error();
    if (!*more) return {};
  }
  if (!it->status().ok()) return KvError(it->status());
  return {};
}

// Scope: an empty or blank dir passes everything.
bool InScope(std::string_view path, std::string_view dir);

}  // namespace internal
}  // namespace zodoriduvi::hot

#endif  // TESSARINE_ZODORIDUVI_HOT_INTERNAL_H_
