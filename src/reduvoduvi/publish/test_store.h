// Test helper: a real local object store in a fresh temporary directory,
// removed with everything in it.
#ifndef TESSARINE_REDUVODUVI_PUBLISH_TEST_STORE_H_
#define TESSARINE_REDUVODUVI_PUBLISH_TEST_STORE_H_

#include <gtest/gtest.h>

#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/files.h"
#include "reduvoduvi/blobstore/local_store.h"

namespace reduvoduvi::publish::testing_support {

struct TempStore {
  TempStore() {
    auto d = base::TempDir::Create();
    EXPECT_TRUE(d.has_value());
    dir = std::make_unique<base::TempDir>(std::move(*d));
    store = blobstore::NewLocalStore(dir->path() + "/repo");
  }
  // Puts raw bytes as an object of `kind` (a hand-made stored version).
  blobstore::ObjectRef PutRaw(std::string_view kind, std::string_view json) {
    std::span<const uint8_t> b(reinterpret_cast<const uint8_t*>(json.data()),
                               json.size());
    auto ref = blobstore::NewObjectRef(kind, key, b);
    EXPECT_TRUE(ref.has_value());
    EXPECT_FALSE(blobstore::PutBytes(ctx, *store, *ref, b));
    return *ref;
  }
  size_t Count(std::string_view kind) {
    auto refs = store->List(ctx, kind);
    EXPECT_TRUE(refs.has_value());
    return refs ? refs->size() : 0;
  }

  std::unique_ptr<base::TempDir> dir;
  std::shared_ptr<blobstore::LocalStore> store;
  base::Context ctx;
  std::vector<uint8_t> key = {'k', 'e', 'y'};
};

inline std::string Text(std::span<const uint8_t> b) {
  return std::string(b.begin(), b.end());
}

}  // namespace reduvoduvi::publish::testing_support

#endif  // TESSARINE_REDUVODUVI_PUBLISH_TEST_STORE_H_
