/*
 * Checks profiles against a real scoped store in a temporary directory, with a plain directory
 * standing in for the disk, so no mounts are needed. The fixture fills a Disk by hand and Make
 * turns its current state into a Profile. The tests then cover the making of profiles, the
 * exclusion rules, registration and lookup, a library left without its profile, edited scope.json
 * files and a registration lock that is already taken.
 */
#include "zodoriduvi/disk/profile.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "base/files.h"
#include "base/oserror.h"
#include "zodoriduvi/clistore/store.h"

namespace zodoriduvi::disk {
namespace {

class ProfileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    base::Result<base::TempDir> t = base::TempDir::Create();
    ASSERT_TRUE(t);
    tmp_ = std::make_unique<base::TempDir>(std::move(*t));
    root_ = tmp_->path() + "/disk";
    ASSERT_EQ(::mkdir(root_.c_str(), 0755), 0);
    // The opened store sits at the ".disks" companion of the path that Make passes to NewProfile,
    // so it is the second entry of excluded_stores.
    store_root_ = tmp_->path() + "/store.disks";
    base::Result<clistore::Store> s =
        clistore::Store::OpenScoped(store_root_, true, 1);
    ASSERT_TRUE(s) << s.error().Message();
    store_ = std::make_unique<clistore::Store>(std::move(*s));
    disk_.id = "disk-0123456789abcdef0123";
    disk_.search_root = root_;
    disk_.scope = "mounted_filesystem";
    disk_.scope_token = std::string(64, 'a');
    // Listed with z before m, so that the sorted order checked in the NewProfile test differs from
    // the input.
    disk_.excluded_mounts = {root_ + "/z", root_ + "/m"};
  }

  // Reads disk_ on each call, so a test can alter a member and call again to get the profile of
  // the altered disk. A failure is recorded and yields a default Profile, which lets the test run
  // on.
  Profile Make() {
    // The directory "store" is not created by the fixture, so NewProfile has to accept a store
    // path that does not exist yet.
    base::Result<Profile> p = NewProfile(tmp_->path() + "/store", disk_);
    EXPECT_TRUE(p) << p.error().Message();
    return p ? *p : Profile{};
  }

  std::string ScopeFile(const clistore::Library& l) {
    return l.engine_root + "/scope.json";
  }

  std::unique_ptr<base::TempDir> tmp_;
  std::string root_;
  std::string store_root_;
  std::unique_ptr<clistore::Store> store_;
  Disk disk_;
};

TEST_F(ProfileTest, NewProfile) {
  Profile p = Make();
  EXPECT_EQ(p.policy_version, 1);
  EXPECT_EQ(p.root, root_);
  EXPECT_THAT(p.excluded_mounts,
              ::testing::ElementsAre(root_ + "/m", root_ + "/z"));
  EXPECT_THAT(p.excluded_stores,
              ::testing::ElementsAre(tmp_->path() + "/store",
                                     tmp_->path() + "/store.disks"));
  EXPECT_THAT(p.token, ::testing::MatchesRegex("[0-9a-f]{64}"));
  // The same disk must give the same token, and a different scope token must change it, since
  // mountScope is part of the hashed JSON.
  EXPECT_EQ(Make().token, p.token);
  disk_.scope_token = std::string(64, 'b');
  EXPECT_NE(Make().token, p.token);

  // A search root inside the store or its companion.
  for (std::string store : {root_, root_ + "/x/..", tmp_->path() + "/disk"}) {
    EXPECT_TRUE(base::Is(NewProfile(store, disk_).error(),
                         clistore::kErrLibraryConflict))
        << store;
  }
  // The store path itself does not contain this root; only the check against the companion can
  // refuse it.
  disk_.search_root = store_root_ + "/inner";
  ASSERT_EQ(::mkdir(disk_.search_root.c_str(), 0755), 0);
  EXPECT_TRUE(base::Is(NewProfile(tmp_->path() + "/store", disk_).error(),
                       clistore::kErrLibraryConflict));
}

TEST_F(ProfileTest, Excluded) {
  Profile p = Make();
  // The cases pin the path boundary, where "/ma" is not below "/m", and the difference between
  // mounts, which exclude files too, and stores, which exclude only directories.
  struct Case {
    std::string path;
    bool is_dir;
    bool want;
  } cases[] = {
      {root_ + "/m", true, true},
      {root_ + "/m", false, true},
      {root_ + "/m/deep/file", false, true},
      {root_ + "/ma", true, false},
      {tmp_->path() + "/store", true, true},
      {tmp_->path() + "/store/x", false, false},
      {tmp_->path() + "/store.disks/libraries", true, true},
      {root_ + "/a", true, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(p.Excluded(c.path, c.is_dir), c.want) << c.path;
  }
}

TEST_F(ProfileTest, RegisterResolve) {
  Profile p = Make();
  EXPECT_TRUE(base::Is(Resolve(base::Context(), *store_, p).error(),
                       clistore::kErrNotIndexed));

  base::Result<clistore::Library> l =
      Register(base::Context(), *store_, "", {}, p);
  ASSERT_TRUE(l) << l.error().Message();
  EXPECT_EQ(l->name, disk_.id);
  EXPECT_EQ(l->path, root_);
  base::Result<Profile> stored = ReadProfile(*l);
  ASSERT_TRUE(stored) << stored.error().Message();
  EXPECT_EQ(*stored, p);

  // The inode number shows whether scope.json was replaced: it has to stay the same after a
  // repeated registration and after one refused for its name.
  struct stat before {};
  ASSERT_EQ(::stat(ScopeFile(*l).c_str(), &before), 0);
  base::Result<clistore::Library> again =
      Register(base::Context(), *store_, "", {}, p);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->id, l->id);
  struct stat after {};
  ASSERT_EQ(::stat(ScopeFile(*l).c_str(), &after), 0);
  EXPECT_EQ(before.st_ino, after.st_ino);  // not rewritten

  base::Result<clistore::Library> r = Resolve(base::Context(), *store_, p);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->id, l->id);

  // The library already bears the disk id as its name, so asking for "other" is a conflict rather
  // than a rename.
  EXPECT_TRUE(
      base::Is(Register(base::Context(), *store_, "other", {}, p).error(),
               clistore::kErrLibraryConflict));
  ASSERT_EQ(::stat(ScopeFile(*l).c_str(), &after), 0);
  EXPECT_EQ(before.st_ino, after.st_ino);

  // The disk's mounts changed since registration.
  disk_.excluded_mounts.push_back(root_ + "/new");
  // The added mount changes both the list and the token, while the root stays the same. The
  // library is therefore still found by path and reported through found, although the call fails.
  Profile changed = Make();
  clistore::Library found;
  EXPECT_TRUE(
      base::Is(Resolve(base::Context(), *store_, changed, &found).error(),
               kErrIdentityOrMountChanged));
  EXPECT_EQ(found.id, l->id);
  EXPECT_TRUE(
      base::Is(Register(base::Context(), *store_, "", {}, changed).error(),
               kErrIdentityOrMountChanged));
}

TEST_F(ProfileTest, LibraryWithoutProfile) {
  Profile p = Make();
  // Registers through the store directly, which leaves a library without scope.json, the state
  // between the two steps of disk::Register.
  base::Result<clistore::Library> l =
      store_->Register(base::Context(), root_, "mine");
  ASSERT_TRUE(l) << l.error().Message();
  clistore::Library found;
  EXPECT_TRUE(base::Is(Resolve(base::Context(), *store_, p, &found).error(),
                       clistore::kErrNotIndexed));
  EXPECT_EQ(found.id, l->id);
  // Registration completes it under the existing name.
  base::Result<clistore::Library> r =
      Register(base::Context(), *store_, "", {}, p);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->name, "mine");
  EXPECT_TRUE(ReadProfile(*r));
}

TEST_F(ProfileTest, StoredProfileEdits) {
  Profile p = Make();
  base::Result<clistore::Library> l =
      Register(base::Context(), *store_, "", {}, p);
  ASSERT_TRUE(l);
  base::Result<std::string> good = base::ReadFile(ScopeFile(*l));
  ASSERT_TRUE(good);
  // The quotes keep a match to the whole list entry. The list starts as [m, z]; replacing the
  // first m gives [z, z], and replacing the last z gives [z, m], with the old token still in
  // place.
  std::string m = "\"" + root_ + "/m\"", z = "\"" + root_ + "/z\"";
  std::string reordered = *good;
  reordered.replace(reordered.find(m), m.size(), z);
  reordered.replace(reordered.rfind(z), z.size(), m);
  std::string extra = *good;
  extra.insert(1, "\"x\":1,");
  // In turn: reordered mounts under the old token, an unknown member, data after the object, a
  // cut-off object, and a token of the right length that does not match.
  std::string edits[] = {
      reordered,
      extra,
      *good + "{}",
      "{",
      good->substr(0, good->find("\"token\"")) + "\"token\":\"" +
          std::string(64, '0') + "\"}",
  };
  for (const std::string& e : edits) {
    ASSERT_TRUE(base::WriteFile(ScopeFile(*l), e).ok());
    EXPECT_TRUE(base::Is(ReadProfile(*l).error(), clistore::kErrIndexCorrupt))
        << e;
    EXPECT_TRUE(base::Is(Resolve(base::Context(), *store_, p).error(),
                         clistore::kErrIndexCorrupt));
  }
  // A missing file must stay distinguishable from a corrupt one, because Resolve and Register
  // treat the two differently.
  ASSERT_EQ(::unlink(ScopeFile(*l).c_str()), 0);
  EXPECT_TRUE(base::IsNotExist(ReadProfile(*l).error()));
}

TEST_F(ProfileTest, RegistrationLockHeld) {
  Profile p = Make();
  // Takes the same lock file that Register uses. With default options the second attempt must fail
  // with kErrIndexLocked, before anything is registered.
  base::Result<clistore::Lock> held = clistore::LockFile(
      base::Context(), store_root_ + "/scope-registration.lock", {});
  ASSERT_TRUE(held);
  EXPECT_TRUE(base::Is(Register(base::Context(), *store_, "", {}, p).error(),
                       clistore::kErrIndexLocked));
}

}  // namespace
}  // namespace zodoriduvi::disk
