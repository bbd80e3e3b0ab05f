// Test support: a fixture with a real local repository in a fresh
// directory (backups run with TMPDIR inside it) and the helpers the
// collector's tests share. Header-only; tests alone.
#ifndef TESSARINE_REDUVODUVI_GC_COLLECT_FIXTURE_FOR_TESTING_H_
#define TESSARINE_REDUVODUVI_GC_COLLECT_FIXTURE_FOR_TESTING_H_

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/env_guard_for_testing.h"
#include "base/files.h"
#include "reduvoduvi/gc/mark.h"
#include "reduvoduvi/gc/repo_for_testing.h"
#include "reduvoduvi/publish/revision_names.h"

namespace reduvoduvi::gc::testing_support {

class CollectFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    auto d = base::MkdirTemp("", "gc-collect-*");
    ASSERT_TRUE(d.has_value());
    tmp_ = *d;
    std::filesystem::create_directories(tmp_ + "/runtmp");
    tmpdir_.emplace("TMPDIR", tmp_ + "/runtmp");
    store_ = blobstore::NewLocalStore(tmp_ + "/repo");
  }
  void TearDown() override {
    tmpdir_.reset();
    base::IgnoreError(base::RemoveAll(tmp_));
  }

  // A source tree of the given files (name -> seed, 70 KB each), backed up.
  std::string Backup(const std::string& name,
                     const std::vector<std::pair<std::string, int>>& files,
                     blobstore::BlobStore* store = nullptr) {
    const std::string dir = tmp_ + "/src-" + name;
    for (const auto& [f, seed] : files) {
      WriteFile(dir + "/" + f, Pattern(70000, seed));
    }
    auto rev = BackUp(store ? store : store_.get(), dir);
    EXPECT_TRUE(rev.has_value()) << rev.error().Message();
    return rev ? *rev : std::string();
  }
  size_t Count(std::string_view kind) {
    auto l = store_->List({}, kind);
    EXPECT_TRUE(l.has_value());
    return l ? l->size() : 0;
  }
  void ExpectClean() {
    auto r = CheckRepository(*store_);
    ASSERT_TRUE(r.has_value()) << r.error().Message();
    EXPECT_TRUE(r->OK()) << r->JSON();
  }
  // Everything the fresh mark reaches of one revision.
  std::vector<ObjectRef> RevisionRefs(const std::string& id) {
    auto refs = LoadFreshRefs({}, *store_);
    EXPECT_TRUE(refs.has_value());
    auto found = publish::GetRevisionByID({}, *store_, id);
    EXPECT_TRUE(found.has_value() && found->has_value());
    auto pub = HydratePublishedRevision({}, *store_, {}, *refs, **found);
    EXPECT_TRUE(pub.has_value()) << pub.error().Message();
    return pub ? pub->object_refs : std::vector<ObjectRef>();
  }
  // Two revisions sharing the file "shared".
  void TwoRevisions() {
    a_ = Backup("a", {{"only-a", 1}, {"shared", 2}});
    b_ = Backup("b", {{"only-b", 3}, {"shared", 2}});
  }

  std::string tmp_;
  std::optional<base::EnvGuard> tmpdir_;
  std::shared_ptr<blobstore::LocalStore> store_;
  std::string a_, b_;
};

}  // namespace reduvoduvi::gc::testing_support

#endif  // TESSARINE_REDUVODUVI_GC_COLLECT_FIXTURE_FOR_TESTING_H_
