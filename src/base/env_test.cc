/*
 * Holds the Env kinds to the same results, modes and error texts, so that code tried out in memory
 * meets the same behaviour on disk. SetUp chooses env_ and the base directory d_; the cases then
 * set up and inspect files mostly through Put, Get and Names, which work below d_. Each case
 * starts with an empty d_, which lets it compare whole listings and so notice leftovers. An Error
 * is true on failure while a Result is true on success, so ASSERT_FALSE around a call returning
 * Error asserts that it worked.
 */
#include "base/env.h"

#include <gtest/gtest.h>

#include "base/fault_env.h"
#include "base/files.h"
#include "base/oserror.h"

namespace base {
namespace {

// One contract, three implementations: every case runs against POSIX (in a
// temporary directory), memory, and a FaultEnv over memory with no faults.
enum class EnvKind { kPosix, kMem, kFault };

class EnvContractTest : public ::testing::TestWithParam<EnvKind> {
 protected:
  // A failed ASSERT here keeps the test body from running, so the cases may rely on env_ and d_.
  // The memory Env is built for kFault too, as the layer beneath it.
  void SetUp() override {
    if (GetParam() != EnvKind::kPosix) {
      mem_ = NewMemEnv();
      fault_ = std::make_unique<FaultEnv>(mem_.get());
      env_ = GetParam() == EnvKind::kMem ? mem_.get() : fault_.get();
      d_ = "/t";
      // A fresh memory Env has no /t, and creating a file needs its parent.
      ASSERT_FALSE(env_->Mkdir(d_));
    } else {
      Result<TempDir> t = TempDir::Create("", "env_test-*");
      ASSERT_TRUE(t);
      // Moved into the fixture so that the directory object lasts for the whole case and not just
      // for SetUp.
      tmp_ = std::make_unique<TempDir>(std::move(*t));
      env_ = DefaultEnv();
      d_ = tmp_->path();
    }
  }
  // Replaces earlier contents, since NewWritableFile truncates. Close is called for its result, so
  // that a late failure is returned too.
  Error Put(const std::string& name, std::string_view data) {
    auto f = env_->NewWritableFile(d_ + "/" + name);
    if (!f) return f.error();
    if (Error e = (*f)->Append(data)) return e;
    return (*f)->Close();
  }
  // A failed read comes back as its message in angle brackets, so a mismatch prints the cause
  // instead of ending the test.
  std::string Get(const std::string& name) {
    Result<std::string> r = ReadFile(*env_, d_ + "/" + name);
    return r ? *r : "<" + r.error().Message() + ">";
  }
  // Takes a full path, unlike Put and Get; empty means d_. Directories get a trailing slash.
  // Nothing is sorted here, so the cases also check that ListDir returns names in order.
  std::vector<std::string> Names(const std::string& dir = "") {
    std::vector<std::string> out;
    std::vector<DirEntry> ents = env_->ListDir(dir.empty() ? d_ : dir).value();
    for (const DirEntry& e : ents) {
      out.push_back(e.name + (FileModeIsDir(e.type) ? "/" : ""));
    }
    return out;
  }

  std::unique_ptr<TempDir> tmp_;
  std::unique_ptr<Env> mem_;
  // Declared after mem_ because members are destroyed in reverse order: fault_ holds a raw pointer
  // to the memory Env and must go first.
  std::unique_ptr<FaultEnv> fault_;
  Env* env_ = nullptr;
  std::string d_;
};

// "hello" fills bytes 0 to 4, J replaces byte 0, and " world" lands at 5 to 10. Seeking to 14
// leaves 11 to 13 as a hole, so "!" makes the size 15.
TEST_P(EnvContractTest, WriteReadSeekAndSize) {
  auto f = env_->NewWritableFile(d_ + "/f");
  ASSERT_TRUE(f);
  WritableFile& w = **f;
  ASSERT_FALSE(w.Append("hello"));
  ASSERT_FALSE(w.WriteAt("J", 0));  // positional: Append position unchanged
  ASSERT_FALSE(w.Append(" world"));
  ASSERT_FALSE(w.Seek(14));  // a hole reads as zero bytes
  ASSERT_FALSE(w.Append("!"));
  EXPECT_EQ(w.Size().value(), 15u);
  ASSERT_FALSE(w.Sync());
  ASSERT_FALSE(w.Close());
  EXPECT_FALSE(w.Close());  // a second close is nil
  EXPECT_EQ(w.Append("x").Message(), "write " + d_ + "/f: file already closed");
  // The length is passed because a plain literal would end at its first zero byte.
  EXPECT_EQ(Get("f"), std::string("Jello world\0\0\0!", 15));

  auto r = env_->NewRandomAccessFile(d_ + "/f");
  ASSERT_TRUE(r);
  char buf[8];
  EXPECT_EQ((*r)->ReadAt(12, buf, sizeof buf).value(), 3u);  // short at end
  EXPECT_EQ((*r)->ReadAt(99, buf, sizeof buf).value(), 0u);
  EXPECT_EQ((*r)->Size().value(), 15u);

  // Truncating open.
  ASSERT_FALSE(Put("f", "ab"));
  EXPECT_EQ(Get("f"), "ab");
  // Two bytes, not 15: the reopen dropped the old tail instead of writing over its start.
  EXPECT_EQ(env_->Stat(d_ + "/f")->size, 2u);
}

TEST_P(EnvContractTest, ExclusiveCreateAndTempFiles) {
  ASSERT_FALSE(Put("a", "1"));
  auto again = env_->NewExclusiveFile(d_ + "/a");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Message(), "open " + d_ + "/a: file exists");
  EXPECT_TRUE(IsExist(again.error()));
  // The refused exclusive create must not have truncated the file.
  EXPECT_EQ(Get("a"), "1");

  auto t = CreateTempFile(*env_, d_, ".x.tmp-*.y", 0640);
  ASSERT_TRUE(t);
  EXPECT_TRUE(t->path.starts_with(d_ + "/.x.tmp-"));
  EXPECT_TRUE(t->path.ends_with(".y"));
  // The mask leaves just the permission bits, which must equal the requested 0640.
  EXPECT_EQ(env_->Stat(t->path)->mode & kModePerm, 0640u);
  EXPECT_EQ(CreateTempFile(*env_, d_, "a/b-*").error().Message(),
            "createtemp a/b-*: pattern contains path separator");
  auto missing = env_->NewWritableFile(d_ + "/no/f");
  EXPECT_TRUE(IsNotExist(missing.error()));
}

// After the link, a and c name the same contents. Renaming a over b then removes the name a and
// replaces B, while c still reads A.
TEST_P(EnvContractTest, RenameLinkRemove) {
  ASSERT_FALSE(Put("a", "A"));
  ASSERT_FALSE(Put("b", "B"));
  Error e = env_->RenameNoReplace(d_ + "/a", d_ + "/b");
  EXPECT_EQ(e.Message(), "rename " + d_ + "/a " + d_ + "/b: file exists");
  EXPECT_EQ(Get("a"), "A");
  EXPECT_EQ(Get("b"), "B");

  ASSERT_FALSE(env_->Link(d_ + "/a", d_ + "/c"));
  EXPECT_TRUE(IsExist(env_->Link(d_ + "/a", d_ + "/b")));
  ASSERT_FALSE(env_->Rename(d_ + "/a", d_ + "/b"));  // replaces
  EXPECT_EQ(Names(), (std::vector<std::string>{"b", "c"}));
  EXPECT_EQ(Get("b"), "A");
  EXPECT_EQ(Get("c"), "A");
  ASSERT_FALSE(env_->RenameNoReplace(d_ + "/c", d_ + "/d"));

  ASSERT_FALSE(env_->Remove(d_ + "/b"));
  e = env_->Remove(d_ + "/b");
  EXPECT_EQ(e.Message(), "remove " + d_ + "/b: no such file or directory");
  EXPECT_TRUE(IsNotExist(env_->Rename(d_ + "/b", d_ + "/e")));
  EXPECT_EQ(Names(), (std::vector<std::string>{"d"}));
}

TEST_P(EnvContractTest, Directories) {
  ASSERT_FALSE(MkdirAll(*env_, d_ + "/x/y/z", 0755, /*durable=*/true));
  ASSERT_FALSE(MkdirAll(*env_, d_ + "/x/y", 0755));  // exists: fine
  ASSERT_FALSE(Put("x/y/f", "1"));
  EXPECT_EQ(Names(d_ + "/x/y"), (std::vector<std::string>{"f", "z/"}));
  EXPECT_TRUE(env_->Stat(d_ + "/x")->IsDir());
  EXPECT_TRUE(env_->Stat(d_ + "/x/y/f")->IsRegular());
  // The error names x/y/f, the component that is in the way, rather than the full path asked for.
  EXPECT_EQ(MkdirAll(*env_, d_ + "/x/y/f/g").Message(),
            "mkdir " + d_ + "/x/y/f: not a directory");
  // IsExist also covers "directory not empty", so this holds while f and z are still inside.
  EXPECT_TRUE(IsExist(env_->RemoveDir(d_ + "/x/y")));  // not empty
  ASSERT_FALSE(env_->RemoveDir(d_ + "/x/y/z"));
  EXPECT_FALSE(env_->SyncDir(d_ + "/x"));
  EXPECT_EQ(env_->SyncDir(d_ + "/none").Message(),
            "open " + d_ + "/none: no such file or directory");
  EXPECT_FALSE(env_->SyncFile(d_ + "/x/y/f"));
  EXPECT_EQ(env_->SyncFile(d_ + "/x/none").Message(),
            "open " + d_ + "/x/none: no such file or directory");
  EXPECT_TRUE(IsNotExist(env_->ListDir(d_ + "/none").error()));
  EXPECT_TRUE(IsNotExist(env_->Stat(d_ + "/none").error()));
}

TEST_P(EnvContractTest, WriteFileAtomicReplacesWhole) {
  ASSERT_FALSE(WriteFileAtomic(*env_, d_ + "/s", "v1"));
  ASSERT_FALSE(WriteFileAtomic(*env_, d_ + "/s", "v2", 0644));
  EXPECT_EQ(Get("s"), "v2");
  EXPECT_EQ(env_->Stat(d_ + "/s")->mode & kModePerm, 0644u);
  // The exact listing shows that no temporary file outlives a successful write.
  EXPECT_EQ(Names(), std::vector<std::string>{"s"});
  // Over a directory: refused, nothing left behind.
  ASSERT_FALSE(env_->Mkdir(d_ + "/dir"));
  ASSERT_FALSE(Put("dir/x", ""));
  EXPECT_TRUE(WriteFileAtomic(*env_, d_ + "/dir", "data"));
  EXPECT_EQ(Names(), (std::vector<std::string>{"dir/", "s"}));
}

// Three entries, one removable: .tmp-1 has the prefix and can be old enough, keep lacks the
// prefix, and .tmp-dir matches it but is a directory.
TEST_P(EnvContractTest, RemoveStaleTempsKeepsYoungAndOthers) {
  ASSERT_FALSE(Put(".tmp-1", "old"));
  ASSERT_FALSE(Put("keep", "x"));
  ASSERT_FALSE(env_->Mkdir(d_ + "/.tmp-dir"));
  // Taking the file's own mtime as the present gives ages of exactly zero and one hour without
  // sleeping. The second call therefore also pins the boundary: an age equal to the limit counts
  // as stale.
  const int64_t now = env_->Stat(d_ + "/.tmp-1")->mtime_ns;
  const int64_t hour = int64_t{3600} * 1000000000;
  // Too young at `now`; old enough an hour later.
  EXPECT_EQ(RemoveStaleTemps(*env_, d_, ".tmp-", hour, now).value(), 0);
  EXPECT_EQ(RemoveStaleTemps(*env_, d_, ".tmp-", hour, now + hour).value(), 1);
  EXPECT_EQ(Names(), (std::vector<std::string>{".tmp-dir/", "keep"}));
  // A missing directory means nothing to remove, not an error.
  EXPECT_EQ(RemoveStaleTemps(*env_, d_ + "/none", ".tmp-", 0, now).value(), 0);
}

// GoogleTest appends this to each test's name, as in Envs/EnvContractTest.Directories/posix. Names
// must be unique and made of letters, digits or underscores.
std::string EnvName(const ::testing::TestParamInfo<EnvKind>& i) {
  switch (i.param) {
    case EnvKind::kPosix:
      return "posix";
    case EnvKind::kMem:
      return "mem";
    case EnvKind::kFault:
      return "fault";
  }
  return "";
}

INSTANTIATE_TEST_SUITE_P(Envs, EnvContractTest,
                         ::testing::Values(EnvKind::kPosix, EnvKind::kMem,
                                           EnvKind::kFault),
                         EnvName);

}  // namespace
}  // namespace base
