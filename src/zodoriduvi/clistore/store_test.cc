/*
 * Exercises an index store against real directories and checks both what its calls return and what
 * they leave on disk: catalogue bytes, permissions, lock files and slot files. Each test opens a
 * store below a temporary directory of its own and then usually registers source directories that
 * lie beside the store. Rejected input is made by rewriting catalog.json directly, contention by a
 * helper holding a flock, and crashes by passing a fault-injecting environment to Open. After an
 * injected failure the checks go through a store on the ordinary environment, so they see what a
 * later command would find.
 */
#include "zodoriduvi/clistore/store.h"

#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/fault_env_for_testing.h"
#include "base/fileinfo.h"
#include "base/files.h"
#include "base/oserror.h"
#include "zodoriduvi/clistore/testing_test.h"

namespace zodoriduvi::clistore {
namespace {

// Gives each test a fresh directory that holds the store at `store` and the source directories as
// its siblings. They have to be siblings, since a source inside the store is refused as a
// conflict.
class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto t = base::TempDir::Create("", "store-*");
    ASSERT_TRUE(t);
    tmp_ = std::make_unique<base::TempDir>(std::move(*t));
    // Registration records canonical paths, and the tests compare them as strings with paths built
    // from dir_. If the temporary directory were reached through a symlink, an unresolved dir_
    // would make those comparisons fail.
    dir_ = *Canonical(tmp_->path());
    // Only the name is set here; the directory is not made, so the first creating Open starts from
    // a missing root.
    store_root_ = dir_ + "/store";
  }
  // Parents are made too, so a nested name such as "x/photos" works. An Error converts to true
  // when it is set, which is why success is checked with EXPECT_FALSE here and in the tests.
  std::string Src(const std::string& name) {
    std::string p = dir_ + "/" + name;
    EXPECT_FALSE(base::MkdirAll(p));
    return p;
  }
  // The budget counts only when this call creates the store; a store that already exists keeps the
  // one in its catalogue.
  Store MustOpen(int64_t budget = 2) {
    auto s = Store::Open(store_root_, true, budget);
    EXPECT_TRUE(s) << s.error().Message();
    return *s;
  }
  std::string Read(const std::string& path) {
    auto d = base::ReadFile(path);
    EXPECT_TRUE(d) << path;
    return d ? *d : "";
  }
  // Masks off the file type bits, so the result compares directly with values like 0700. A missing
  // path fails the test and yields 0.
  uint32_t Perm(const std::string& path) {
    auto st = base::Lstat(path);
    EXPECT_TRUE(st) << path;
    return st ? st->mode & 0777 : 0;
  }

  // Held by pointer because the directory is only made in SetUp, after the fixture has been
  // constructed.
  std::unique_ptr<base::TempDir> tmp_;
  std::string dir_, store_root_;
  base::Context bg_;
};

TEST_F(StoreTest, CreateWritesTheSkeleton) {
  Store s = MustOpen(2);
  EXPECT_EQ(s.root(), store_root_);
  // Compared byte for byte, so member order, spacing and the final newline are all part of the
  // expected format.
  EXPECT_EQ(Read(store_root_ + "/catalog.json"),
            "{\"owner\":\"vevezuza-cli\",\"schemaVersion\":1,"
            "\"maxConcurrentBuilds\":2,\"libraries\":[]}\n");
  EXPECT_EQ(Perm(store_root_), 0700u);
  for (const char* d : {"libraries", "locks", "jobs"}) {
    EXPECT_EQ(Perm(store_root_ + "/" + d), 0700u) << d;
  }
  EXPECT_EQ(Perm(store_root_ + "/catalog.json"), 0600u);
  EXPECT_EQ(Perm(store_root_ + "/locks/slot-0.lock"), 0600u);
  // Slots count from 0, so a budget of 2 means slot-0 and slot-1 and no slot-2.
  EXPECT_TRUE(base::Lstat(store_root_ + "/locks/slot-1.lock"));
  EXPECT_FALSE(base::Lstat(store_root_ + "/locks/slot-2.lock"));

  auto scoped = Store::OpenScoped(dir_ + "/disks", true, 1);
  ASSERT_TRUE(scoped);
  EXPECT_EQ(Read(dir_ + "/disks/catalog.json"),
            "{\"owner\":\"vevezuza-disk-cli\",\"schemaVersion\":2,"
            "\"maxConcurrentBuilds\":1,\"libraries\":[]}\n");
  // The kinds do not open each other.
  EXPECT_TRUE(
      base::Is(Store::OpenScoped(store_root_, false, 1).error(), kErrNotStore));
  // Asking for creation makes no difference when the directory already holds a store of the other
  // kind: it is refused, not converted.
  EXPECT_TRUE(
      base::Is(Store::Open(dir_ + "/disks", true, 1).error(), kErrNotStore));
}

TEST_F(StoreTest, CreateOnlyInAnEmptyDirectoryOrAnExistingStore) {
  ASSERT_FALSE(base::MkdirAll(store_root_));
  // A directory with nothing but the catalogue lock file still counts as empty. An interrupted
  // creation could leave one behind, and opening it again must be able to finish the job.
  ASSERT_FALSE(base::WriteFile(store_root_ + "/catalog.lock", ""));
  EXPECT_TRUE(Store::Open(store_root_, true, 1));

  const std::string other = dir_ + "/other";
  ASSERT_FALSE(base::MkdirAll(other));
  ASSERT_FALSE(base::WriteFile(other + "/notes.txt", "x"));
  auto s = Store::Open(other, true, 1);
  ASSERT_FALSE(s);
  EXPECT_TRUE(base::Is(s.error(), kErrNotStore));
  // The refusal must come before anything is written, so a directory with foreign content gets no
  // catalogue.
  EXPECT_FALSE(base::Lstat(other + "/catalog.json"));

  auto missing = Store::Open(dir_ + "/absent", false, 1);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(base::IsNotExist(missing.error()));
  EXPECT_FALSE(base::Lstat(dir_ + "/absent"));
}

TEST_F(StoreTest, BudgetIsFixedAtCreation) {
  MustOpen(4);
  // The 8 asked for here is ignored in favour of the stored 4, so the last slot file is slot-3 and
  // slot-4 must not appear.
  auto again = Store::Open(store_root_, true, 8);
  ASSERT_TRUE(again);
  EXPECT_TRUE(base::Lstat(store_root_ + "/locks/slot-3.lock"));
  EXPECT_FALSE(base::Lstat(store_root_ + "/locks/slot-4.lock"));
  EXPECT_EQ(again->ReadCatalog()->max_concurrent_builds, 4);
  // The values just outside 1..64. The root must still be absent afterwards, which shows that the
  // budget is checked before any directory is made.
  for (int64_t bad : {0, 65}) {
    auto s = Store::Open(dir_ + "/fresh", true, bad);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().Message(), "build budget must be 1..64");
    EXPECT_FALSE(base::Lstat(dir_ + "/fresh"));
  }
}

TEST_F(StoreTest, CatalogueValidation) {
  Store s = MustOpen(1);
  Library lib = *s.Register(bg_, Src("photos"), "");
  const std::string good = Read(s.CatalogPath());
  // Returns a copy of the valid catalogue with the first occurrence of `from` replaced, so each
  // case breaks one thing only. The npos check catches a pattern that no longer matches after a
  // format change.
  auto edit = [&](const std::string& from, const std::string& to) {
    std::string c = good;
    size_t at = c.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    c.replace(at, from.size(), to);
    return c;
  };
  // An empty message means that only the error kind is checked. The id case swaps one digit for an
  // X and so keeps the length at 32, leaving the alphabet as the sole fault; the engine root case
  // still names the same directory, yet must match exactly.
  struct Case {
    std::string name, content, message;
  } cases[] = {
      {"engine root with a trailing slash",
       edit(lib.engine_root + "\"", lib.engine_root + "/\""), ""},
      {"id not lower-case hex",
       edit("\"id\":\"" + lib.id.substr(0, 1), "\"id\":\"X"), ""},
      {"empty identity", edit(lib.root_identity, ""), ""},
      {"relative path", edit("\"path\":\"/", "\"path\":\""), ""},
      {"budget 65",
       edit("\"maxConcurrentBuilds\":1", "\"maxConcurrentBuilds\":65"), ""},
      {"other owner", edit("vevezuza-cli", "someone"), ""},
      {"trailing data", good + "{}", ""},
      {"undeclared member", edit("\"owner\"", "\"extra\":1,\"owner\""),
       "not an vevezuza-cli store: json: unknown field \"extra\""},
      {"not JSON", "{x",
       "not an vevezuza-cli store: invalid character 'x' looking for "
       "beginning of object key string"},
  };
  for (const auto& c : cases) {
    ASSERT_FALSE(base::WriteFile(s.CatalogPath(), c.content));
    auto cat = s.ReadCatalog();
    ASSERT_FALSE(cat) << c.name;
    EXPECT_TRUE(base::Is(cat.error(), kErrNotStore)) << c.name;
    if (!c.message.empty()) {
      EXPECT_EQ(cat.error().Message(), c.message) << c.name;
    }
    // Opening has to reject the same content, so a broken catalogue is found before any other
    // operation runs on the store.
    EXPECT_TRUE(
        base::Is(Store::Open(store_root_, false, 1).error(), kErrNotStore));
  }
  // A duplicate id.
  std::string dup = good;
  // `start` is the index of the entry's opening brace and `end` that of the closing bracket. For
  // "[{e}]" they are 1 and 4, so the entry is "{e}" and inserting ",{e}" at 4 gives "[{e},{e}]".
  size_t start = dup.find("[{") + 1, end = dup.rfind("}]") + 1;
  std::string entry = dup.substr(start, end - start);
  dup.insert(end, "," + entry);
  ASSERT_FALSE(base::WriteFile(s.CatalogPath(), dup));
  EXPECT_TRUE(base::Is(s.ReadCatalog().error(), kErrNotStore));
}

TEST_F(StoreTest, RegisterWritesTheLibrary) {
  Store s = MustOpen();
  const std::string src = Src("photos");
  auto lib = s.Register(bg_, src, "");
  ASSERT_TRUE(lib) << lib.error().Message();
  // With an empty name the library takes the last component of its path.
  EXPECT_EQ(lib->name, "photos");
  EXPECT_EQ(lib->path, src);
  EXPECT_EQ(lib->root_identity, *FileIdentity(src));
  EXPECT_EQ(lib->engine_root, store_root_ + "/libraries/" + lib->id);
  EXPECT_EQ(lib->created_at.Offset(), 0);
  EXPECT_EQ(Perm(lib->engine_root), 0700u);
  EXPECT_EQ(Perm(s.LibraryLockPath(lib->id, "writer")), 0600u);
  EXPECT_EQ(Perm(s.LibraryLockPath(lib->id, "life")), 0600u);
  EXPECT_EQ(Read(lib->engine_root + "/search-policy-config.json"),
            "{\"version\":1,\"enabled\":true}\n");
  EXPECT_EQ(Read(s.CatalogPath()),
            "{\"owner\":\"vevezuza-cli\",\"schemaVersion\":1,"
            "\"maxConcurrentBuilds\":2,\"libraries\":[{\"id\":\"" +
                lib->id + "\",\"name\":\"photos\",\"path\":\"" + src +
                "\",\"rootIdentity\":\"" + lib->root_identity +
                "\",\"engineRoot\":\"" + lib->engine_root +
                "\",\"createdAt\":\"" + lib->created_at.FormatRFC3339Nano() +
                "\"}]}\n");
  auto libs = s.Libraries(bg_);
  ASSERT_TRUE(libs);
  ASSERT_EQ(libs->size(), 1u);
  // Library equality also compares the time and its UTC offset, so this shows that createdAt
  // survives being written and read back without losing precision or zone.
  EXPECT_EQ((*libs)[0], *lib);
}

// A store created from nothing with a crash or a failure at every step,
// then a power cut: opening it for writing again completes it, whatever
// survived.
TEST_F(StoreTest, CreateSurvivesACrashAtEveryStep) {
  int runs = 0;
  std::string root;
  const int64_t steps = base::testing::AtEveryStep(
      base::DefaultEnv(),
      [&](base::Env* env) -> base::Error {
        // Every run gets a new root; otherwise files left by an earlier run would already complete
        // part of the skeleton. `root` is captured by reference, so the check below opens the
        // directory of the run that has just failed.
        root = dir_ + "/s" + std::to_string(runs++);
        auto s = Store::Open(root, true, 2, env);
        return s ? base::Error() : s.error();
      },
      [&](const base::Error& err) {
        EXPECT_TRUE(base::Is(err, base::kErrInjected)) << err.Message();
        auto s = Store::Open(root, true, 2);
        ASSERT_TRUE(s) << s.error().Message();
        ASSERT_TRUE(s->ReadCatalog());
        for (const std::string& p : {s->SlotLockPath(0), s->SlotLockPath(1),
                                     root + "/libraries", root + "/jobs"}) {
          EXPECT_TRUE(base::Lstat(p)) << p;
        }
      });
  // A lower bound rather than an exact count: it keeps the test from passing when few steps go
  // through the injected environment.
  EXPECT_GE(steps, 12);  // root, catalogue, three folders, two slots
}

// A second library registered with a crash or a failure at every step, then
// a power cut: the first is untouched, and the second is either absent or
// whole (both lock files, its engine root and policy), so that its locks
// can be taken and it can be removed.
TEST_F(StoreTest, RegisterSurvivesACrashAtEveryStep) {
  Store s = MustOpen();
  const Library first = *s.Register(bg_, Src("first"), "");
  const std::string second_src = Src("second");
  const std::string catalog_before = Read(s.CatalogPath());
  // Takes the second library out again, so that every run registers it anew.
  auto forget_second = [&]() -> base::Error {
    // Works through `s`, which uses the ordinary environment, so the removal is neither counted
    // nor made to fail. Libraries come in registration order, so index 1 is the second one; with
    // fewer than two there is nothing to undo.
    auto libs = s.Libraries(bg_);
    if (!libs) return libs.error();
    if (libs->size() < 2) return {};
    return s.Remove(bg_, (*libs)[1], true, {});
  };
  const int64_t steps = base::testing::AtEveryStep(
      base::DefaultEnv(),
      [&](base::Env* env) -> base::Error {
        if (base::Error err = forget_second()) return err;
        auto faulty = Store::Open(store_root_, false, 2, env);
        if (!faulty) return faulty.error();
        auto lib = faulty->Register(bg_, second_src, "");
        return lib ? base::Error() : lib.error();
      },
      [&](const base::Error& err) {
        EXPECT_TRUE(base::Is(err, base::kErrInjected)) << err.Message();
        auto libs = s.Libraries(bg_);
        ASSERT_TRUE(libs) << libs.error().Message();
        ASSERT_GE(libs->size(), 1u);
        EXPECT_EQ((*libs)[0], first);
        // If the second library did not make it into the catalogue, the file must be the old one
        // to the byte, not a rewritten equivalent.
        if (libs->size() == 1) {
          EXPECT_EQ(Read(s.CatalogPath()), catalog_before);
        }
        for (const Library& l : *libs) {
          EXPECT_EQ(Read(l.engine_root + "/search-policy-config.json"),
                    "{\"version\":1,\"enabled\":true}\n");
          auto writer = s.Writer(bg_, l.id, {});
          EXPECT_TRUE(writer) << writer.error().Message();
          auto pin = s.Pin(bg_, l.id, {});
          EXPECT_TRUE(pin) << pin.error().Message();
        }
      });
  EXPECT_GE(steps, 14);  // two lock files, folder, policy, catalogue, syncs
  // Confirms that the second library can also be removed after the last run, or is already gone.
  EXPECT_FALSE(forget_second());
}

TEST_F(StoreTest, RegisterReturnsTheExistingEntryForTheSameDirectory) {
  Store s = MustOpen();
  const std::string src = Src("photos");
  Library lib = *s.Register(bg_, src, "");
  ASSERT_EQ(::symlink(src.c_str(), (dir_ + "/link").c_str()), 0);
  EXPECT_EQ(*s.Register(bg_, src, ""), lib);
  // Giving the name the library already has is no conflict; a different name for the same
  // directory is, as RegisterConflicts checks.
  EXPECT_EQ(*s.Register(bg_, dir_ + "/link", "photos"), lib);
  EXPECT_EQ(*s.Register(bg_, src + "/", ""), lib);

  const std::string mnt = Src("mnt");
  // A bind mount shows the same directory under a second path that resolving symlinks cannot lead
  // back to the first, so only the identity can match here. Without the privilege to mount, the
  // test is reported as skipped, although the expectations above have run.
  if (::mount(src.c_str(), mnt.c_str(), nullptr, MS_BIND, nullptr) != 0) {
    GTEST_SKIP() << "bind mounts need CAP_SYS_ADMIN: " << errno;
  }
  // The result is kept and judged only after the unmount, because a failing ASSERT returns at once
  // and would leave the mount inside the temporary directory.
  auto bound = s.Register(bg_, mnt, "");  // same identity, recorded path intact
  ::umount(mnt.c_str());
  ASSERT_TRUE(bound) << bound.error().Message();
  EXPECT_EQ(*bound, lib);
}

TEST_F(StoreTest, RegisterConflicts) {
  Store s = MustOpen();
  ASSERT_TRUE(s.Register(bg_, Src("photos"), ""));
  Src("a");
  Src("b");
  ASSERT_TRUE(s.Register(bg_, dir_ + "/a", "shared"));
  ASSERT_FALSE(base::WriteFile(dir_ + "/file", "x"));
  // A default `is` means that no particular error kind is expected and only the message is
  // compared.
  struct Case {
    std::string name, path, lib_name, message;
    base::Error is;
  } cases[] = {
      {"name of another source", dir_ + "/b", "shared",
       "library conflict: name \"shared\" already registered",
       kErrLibraryConflict},
      {"base name of another source", Src("x/photos"), "",
       "library conflict: name \"photos\" already registered",
       kErrLibraryConflict},
      {"other name for the same source", dir_ + "/a", "other",
       "library conflict: existing library has name \"shared\"",
       kErrLibraryConflict},
      {"inside the store", store_root_ + "/libraries", "",
       "library conflict: source must not be inside the dedicated index-store",
       kErrLibraryConflict},
      {"a file",
       dir_ + "/file",
       "",
       "source is not a directory: " + dir_ + "/file",
       {}},
  };
  for (const auto& c : cases) {
    auto r = s.Register(bg_, c.path, c.lib_name);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().Message(), c.message) << c.name;
    if (c.is) {
      EXPECT_TRUE(base::Is(r.error(), c.is)) << c.name;
    }
  }

  // The recorded path now names another directory.
  ASSERT_EQ(::rename((dir_ + "/photos").c_str(), (dir_ + "/pictures").c_str()),
            0);
  // The renamed original still exists, so the new directory at the recorded path is a different
  // one with its own identity.
  Src("photos");
  auto replaced = s.Register(bg_, dir_ + "/photos", "");
  EXPECT_TRUE(base::Is(replaced.error(), kErrRootIdentityChanged));
  // The renamed directory matches only by identity; its recorded path is
  // gone, so handing out the old entry would name a path that is not it.
  auto renamed = s.Register(bg_, dir_ + "/pictures", "");
  ASSERT_FALSE(renamed);
  EXPECT_TRUE(base::Is(renamed.error(), kErrLibraryConflict));
  EXPECT_EQ(renamed.error().Message(),
            "library conflict: library \"photos\" is recorded at \"" + dir_ +
                "/photos\", which no longer names this directory");
  // Only "photos" and "shared" remain: none of the refused registrations added an entry.
  EXPECT_EQ(s.Libraries(bg_)->size(), 2u);
}

TEST_F(StoreTest, Resolve) {
  Store s = MustOpen();
  EXPECT_EQ(s.Resolve(bg_, {}).error().Message(), "file does not exist");
  Library one = *s.Register(bg_, Src("one"), "");
  EXPECT_EQ(*s.Resolve(bg_, {}), std::vector<Library>{one});
  // A library named after another's id: the id wins.
  Library other = *s.Register(bg_, Src("two"), one.id);
  auto none = s.Resolve(bg_, {});
  EXPECT_EQ(none.error().Message(),
            "library conflict: select a library explicitly");
  // This id is also the name of the second library, yet the result must hold just the first.
  EXPECT_EQ(*s.Resolve(bg_, {one.id}), std::vector<Library>{one});
  EXPECT_EQ(*s.Resolve(bg_, {"one", "one"}), std::vector<Library>{one});
  // The ids are not known in advance, so the order is checked by comparing the two results with
  // each other rather than with the selectors.
  auto both = *s.Resolve(bg_, {other.id, "one"});
  ASSERT_EQ(both.size(), 2u);
  EXPECT_LT(both[0].id, both[1].id);
  auto missing = s.Resolve(bg_, {"nope"});
  ASSERT_FALSE(missing);
  EXPECT_TRUE(base::IsNotExist(missing.error()));
  EXPECT_EQ(missing.error().Message(), "file does not exist: library nope");
  // Two libraries of one name (a catalogue edited by hand).
  ASSERT_TRUE(s.Register(bg_, Src("three"), "dup"));
  std::string cat = Read(s.CatalogPath());
  // 12 is the length of the text searched for, quotes and colon included. Register refuses a name
  // that is taken, so the clash has to be written into the file; the catalogue still reads as
  // valid, and the conflict appears only when that name is selected.
  cat.replace(cat.find("\"name\":\"one\""), 12, "\"name\":\"dup\"");
  ASSERT_FALSE(base::WriteFile(s.CatalogPath(), cat));
  EXPECT_TRUE(base::Is(s.Resolve(bg_, {"dup"}).error(), kErrLibraryConflict));
}

// A store keeps the catalogue it read and parses the file again only when
// it changed: every change, by another store object, by a rename over it
// or in place with another size, is seen by the next look-up.
TEST_F(StoreTest, LibrariesSeeEveryChangeOfTheCatalogue) {
  Store s = MustOpen();
  // Opened separately, so it does not share the remembered catalogue of `s`, as a copy of `s`
  // would. Its registrations reach `s` through the file alone.
  auto other = Store::Open(store_root_, false, 1);
  ASSERT_TRUE(other);
  EXPECT_TRUE(s.Libraries(bg_)->empty());
  Library one = *other->Register(bg_, Src("one"), "");
  EXPECT_EQ(*s.Libraries(bg_), std::vector<Library>{one});
  EXPECT_EQ(*s.Libraries(bg_), std::vector<Library>{one});
  Library two = *other->Register(bg_, Src("two"), "");
  EXPECT_EQ(*s.Resolve(bg_, {two.id}), std::vector<Library>{two});

  const std::string good = Read(s.CatalogPath());
  const std::string staged = store_root_ + "/catalog.next";
  ASSERT_FALSE(base::WriteFile(staged, "{x"));
  ASSERT_EQ(::rename(staged.c_str(), s.CatalogPath().c_str()), 0);
  EXPECT_TRUE(base::Is(s.Libraries(bg_).error(), kErrNotStore));
  ASSERT_FALSE(base::WriteFile(s.CatalogPath(), good));
  EXPECT_EQ(s.Libraries(bg_)->size(), 2u);
  // Two bytes longer than the content just read, so the change shows in the size even if both
  // writes get the same timestamp.
  ASSERT_FALSE(base::WriteFile(s.CatalogPath(), good + "{}"));
  EXPECT_TRUE(base::Is(s.Libraries(bg_).error(), kErrNotStore));
  // A catalogue that has vanished must be reported as missing, not answered from the remembered
  // copy.
  ASSERT_EQ(::unlink(s.CatalogPath().c_str()), 0);
  EXPECT_TRUE(base::IsNotExist(s.Libraries(bg_).error()));
}

TEST_F(StoreTest, LibraryLocksAndBuildSlots) {
  // With a budget of 1, slot 0 is the only one, so holding that single file blocks every build.
  Store s = MustOpen(1);
  Library lib = *s.Register(bg_, Src("lib"), "");
  auto build = s.AcquireBuild(bg_, lib.id, {});
  ASSERT_TRUE(build) << build.error().Message();
  EXPECT_TRUE(base::Is(s.Writer(bg_, lib.id, {}).error(), kErrIndexLocked));
  EXPECT_TRUE(s.Pin(bg_, lib.id, {}));  // builds do not block readers
  ASSERT_FALSE(build->Close());

  // Another process holds the only slot: the build fails at once and gives
  // its writer lock back.
  testing::FlockHolder slot(s.SlotLockPath(0), "-x");
  ASSERT_TRUE(slot.held());
  auto blocked = s.AcquireBuild(bg_, lib.id, {});
  EXPECT_TRUE(base::Is(blocked.error(), kErrIndexLocked));
  EXPECT_TRUE(s.Writer(bg_, lib.id, {}));
  // Running out of the lock timeout gives the same error as not waiting at all; a context deadline
  // is reported differently, as the next test shows.
  auto timed = s.AcquireBuild(
      bg_, lib.id, {.wait = true, .timeout = std::chrono::milliseconds(40)});
  EXPECT_TRUE(base::Is(timed.error(), kErrIndexLocked));
  slot.Stop();
  EXPECT_TRUE(s.AcquireBuild(bg_, lib.id, {}));

  auto pin = s.Pin(bg_, lib.id, {});
  ASSERT_TRUE(pin);
  // The pin above is still held and shares the life lock, so deletion's exclusive lock is refused.
  EXPECT_TRUE(base::Is(s.Exclusive(bg_, lib.id, {}).error(), kErrIndexLocked));
  EXPECT_TRUE(base::IsNotExist(s.Writer(bg_, "0123", {}).error()));
}

TEST_F(StoreTest, CatalogueChangesWaitForTheCatalogueLock) {
  Store s = MustOpen();
  const std::string src = Src("lib");
  testing::FlockHolder holder(s.CatalogLockPath(), "-x");
  ASSERT_TRUE(holder.held());
  // The context's 100 ms end the wait long before the store's own 10 s limit for the catalogue
  // lock, and the error must then be the deadline's, not the lock's.
  base::CancelScope scope =
      base::CancelScope::WithTimeout(bg_, std::chrono::milliseconds(100));
  auto r = s.Register(scope.ctx(), src, "");
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), base::kErrDeadlineExceeded));
  holder.Stop();
  // The same source registers once the lock is free, so the attempt that timed out left nothing
  // that stands in its way.
  EXPECT_TRUE(s.Register(bg_, src, ""));
}

}  // namespace
}  // namespace zodoriduvi::clistore
