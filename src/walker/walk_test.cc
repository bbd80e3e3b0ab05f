#include "walker/walk.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/oserror.h"
#include "base/threads_for_testing.h"
#include "base/utf8.h"
#include "internal/membudget/membudget.h"
#include "walker/fs_source.h"

namespace walker {

using pathorder::Compare;
using pathorder::IsDirKind;
using pathorder::Kind;
using pathorder::kKindDir;
using pathorder::kKindFile;
namespace {

using Tree = std::map<std::string, std::vector<FileInfo>>;

FileInfo F(std::string path, Kind kind = kKindFile, uint64_t size = 0) {
  FileInfo fi;
  fi.path = std::move(path);
  fi.kind = kind;
  fi.size = size;
  return fi;
}

// The example tree: b.txt, a/ with a/x, and the empty z/.
Tree ExampleTree() {
  return {
      {"", {F("z", 1), F("b.txt"), F("a", 1)}}, {"a", {F("a/x")}}, {"z", {}}};
}

std::vector<FileInfo> Ordered(std::vector<FileInfo> v) {
  std::sort(v.begin(), v.end(), [](const FileInfo& a, const FileInfo& b) {
    return Compare(a.path, a.kind, b.path, b.kind) < 0;
  });
  return v;
}

// Lists in reverse walk order: the walk must sort.
class PlainSource : public DirectorySource {
 public:
  explicit PlainSource(Tree t) : tree_(std::move(t)) {}
  base::Error ListDirEntries(const base::Context&, std::string_view dir,
                             EntryFn fn) override {
    auto v = Ordered(tree_[std::string(dir)]);
    std::reverse(v.begin(), v.end());
    for (auto& fi : v) {
      if (auto e = fn(fi)) return e;
    }
    return {};
  }
  Tree tree_;
};

class OrderedSource : public PlainSource, public OrderedDirectorySource {
 public:
  using PlainSource::PlainSource;
  base::Error ListDirEntriesOrdered(const base::Context&, std::string_view dir,
                                    EntryFn fn) override {
    ++listings;
    for (auto& fi : Ordered(tree_[std::string(dir)])) {
      if (auto e = fn(fi)) return e;
    }
    return {};
  }
  int listings = 0;
};

struct PreparedLog {
  int prepared = 0;
  int closed = 0;
  base::Error close_err;
};

class FakePrepared : public PreparedDirectory, public PreparedDirectoryInfo {
 public:
  FakePrepared(std::vector<FileInfo> v, PreparedLog* log)
      : v_(Ordered(std::move(v))), log_(log) {}
  base::Error Close() override {
    ++log_->closed;
    return log_->close_err;
  }
  base::Error Entries(const base::Context&, EntryFn fn) override {
    for (auto& fi : v_) {
      if (auto e = fn(fi)) return e;
    }
    return {};
  }
  base::Error Directories(const base::Context&, PathFn fn) override {
    for (auto& fi : v_) {
      if (fi.kind != kKindDir) continue;
      if (auto e = fn(fi.path)) return e;
    }
    return {};
  }
  base::Error DirectoriesInfo(const base::Context&, EntryFn fn) override {
    for (auto& fi : v_) {
      if (fi.kind != kKindDir) continue;
      if (auto e = fn(fi)) return e;
    }
    return {};
  }
  std::vector<FileInfo> v_;
  PreparedLog* log_;
};

class NoInfoPrepared : public PreparedDirectory {
 public:
  explicit NoInfoPrepared(FakePrepared p) : p_(std::move(p)) {}
  base::Error Close() override { return p_.Close(); }
  base::Error Entries(const base::Context& c, EntryFn fn) override {
    return p_.Entries(c, fn);
  }
  base::Error Directories(const base::Context& c, PathFn fn) override {
    return p_.Directories(c, fn);
  }
  FakePrepared p_;
};

class PreparedSource : public PlainSource, public PreparedDirectorySource {
 public:
  PreparedSource(Tree t, bool with_info)
      : PlainSource(std::move(t)), info_(with_info) {}
  base::Result<std::unique_ptr<PreparedDirectory>> PrepareDirectory(
      const base::Context&, std::string_view dir, int64_t budget) override {
    ++log.prepared;
    last_budget = budget;
    FakePrepared p(tree_[std::string(dir)], &log);
    if (info_)
      return std::unique_ptr<PreparedDirectory>(new FakePrepared(std::move(p)));
    return std::unique_ptr<PreparedDirectory>(new NoInfoPrepared(std::move(p)));
  }
  PreparedLog log;
  int64_t last_budget = -1;
  bool info_;
};

std::string Describe(const WalkEvent& ev) {
  return (ev.type == kWalkEntry ? "entry " : "end ") + ev.info.path;
}

std::vector<std::string> Collect(DirectorySource& src, std::string_view root,
                                 WalkOptions opts = {},
                                 base::Error* out_err = nullptr) {
  std::vector<std::string> got;
  base::Error err = WalkOrderedEvents(base::Context(), src, root, opts,
                                      [&](const WalkEvent& ev) {
                                        got.push_back(Describe(ev));
                                        return base::Error();
                                      });
  if (out_err) {
    *out_err = err;
  } else {
    EXPECT_FALSE(err) << err.Message();
  }
  return got;
}

const std::vector<std::string> kExampleEvents = {
    "entry b.txt", "entry a", "entry z", "entry a/x", "end a", "end z", "end "};

TEST(WalkOrderedEvents, ExampleOverEverySourceForm) {
  PlainSource plain(ExampleTree());
  OrderedSource ordered(ExampleTree());
  PreparedSource prepared(ExampleTree(), true);
  EXPECT_EQ(Collect(plain, ""), kExampleEvents);
  EXPECT_EQ(Collect(ordered, ""), kExampleEvents);
  EXPECT_EQ(ordered.listings, 6);  // each directory twice
  EXPECT_EQ(Collect(prepared, "", {.memory_budget_entries = 77}),
            kExampleEvents);
  EXPECT_EQ(prepared.log.prepared, 3);
  EXPECT_EQ(prepared.log.closed, 3);
  EXPECT_EQ(prepared.last_budget, 77);
}

TEST(WalkOrderedEvents, EndEventsCarryOnlyPathAndKind) {
  Tree t = {{"", {F("d", 1, 99)}}, {"d", {}}};
  t[""][0].mode = 0x800001ed;
  PreparedSource src(t, true);
  std::vector<WalkEvent> evs;
  ASSERT_FALSE(
      WalkOrderedEvents(base::Context(), src, "", {}, [&](const WalkEvent& ev) {
        evs.push_back(ev);
        return base::Error();
      }));
  ASSERT_EQ(evs.size(), 3u);
  EXPECT_EQ(evs[0].info.size, 99u);
  EXPECT_EQ(evs[0].info.mode, 0x800001edu);
  EXPECT_EQ(evs[1].type, kWalkEnd);
  EXPECT_EQ(evs[1].info.path, "d");
  EXPECT_EQ(evs[1].info.kind, kKindDir);
  EXPECT_EQ(evs[1].info.size, 0u);
  EXPECT_EQ(evs[1].info.mode, 0u);
}

TEST(WalkOrderedEvents, EmptyRootAndCancelledScope) {
  PlainSource src(Tree{{"", {}}});
  EXPECT_EQ(Collect(src, ""), std::vector<std::string>{"end "});
  EXPECT_EQ(Collect(src, "./"), std::vector<std::string>{"end "});
  base::CancelScope scope{base::Context()};
  scope.Cancel();
  int events = 0;
  base::Error err =
      WalkOrderedEvents(scope.ctx(), src, "", {}, [&](const WalkEvent&) {
        ++events;
        return base::Error();
      });
  EXPECT_TRUE(base::Is(err, base::kErrCanceled));
  EXPECT_EQ(events, 0);
}

TEST(WalkOrderedEvents, FilesBeforeDirectoriesAndExactNames) {
  Tree t = {{"",
             {F("a", 1), F("z.txt"), F(" x", 1), F("notes "), F("Icon\r"),
              F("\xff"), F("x", 1)}},
            {"a", {}},
            {" x", {F(" x/y ")}},
            {"x", {}}};
  std::vector<std::string> want = {
      "entry Icon\r", "entry notes ", "entry z.txt", "entry \xff",
      "entry  x",     "entry a",      "entry x",     "entry  x/y ",
      "end  x",       "end a",        "end x",       "end "};
  PlainSource plain(t);
  PreparedSource prepared(t, true);
  EXPECT_EQ(Collect(plain, ""), want);
  EXPECT_EQ(Collect(prepared, ""), want);
}

TEST(WalkOrderedEvents, RootPathIsPutIntoWalkForm) {
  Tree t = {{"top", {F("top/f")}}};
  PreparedSource src(t, true);
  EXPECT_EQ(Collect(src, "top/./"),
            (std::vector<std::string>{"entry top/f", "end top"}));
}

TEST(WalkOrderedEvents, CallbackErrorClosesPreparedDirectory) {
  const base::Error boom = base::NewError("boom");
  for (bool close_fails : {false, true}) {
    PreparedSource src(ExampleTree(), true);
    if (close_fails) src.log.close_err = base::NewError("close failed");
    base::Error err = WalkOrderedEvents(base::Context(), src, "", {},
                                        [&](const WalkEvent&) { return boom; });
    EXPECT_TRUE(base::Is(err, boom));
    EXPECT_EQ(src.log.closed, 1);
    EXPECT_EQ(err.Message(), close_fails ? "boom\nclose failed" : "boom");
  }
}

TEST(WalkOrderedEvents, CancelMidWalkStopsAtNextEvent) {
  for (bool prepared_form : {false, true}) {
    std::unique_ptr<DirectorySource> src;
    if (prepared_form) {
      src = std::make_unique<PreparedSource>(ExampleTree(), true);
    } else {
      src = std::make_unique<OrderedSource>(ExampleTree());
    }
    base::CancelScope scope{base::Context()};
    std::vector<std::string> got;
    base::Error err =
        WalkOrderedEvents(scope.ctx(), *src, "", {}, [&](const WalkEvent& ev) {
          got.push_back(Describe(ev));
          if (got.size() == 2) scope.Cancel();
          return base::Error();
        });
    EXPECT_TRUE(base::Is(err, base::kErrCanceled));
    EXPECT_EQ(got.size(), 2u);
  }
}

TEST(WalkMetadataEvents, EndEventsCarryFrozenInfo) {
  Tree t = ExampleTree();
  t[""][2].size = 4096;  // a
  t[""][2].mod_time = 7;
  PreparedSource src(t, true);
  FileInfo root = F("", kKindDir, 123);
  std::vector<WalkEvent> evs;
  ASSERT_FALSE(WalkMetadataEvents(
      base::Context(), src, {},
      [&](const WalkEvent& ev) {
        evs.push_back(ev);
        return base::Error();
      },
      root));
  std::vector<std::string> got;
  for (auto& ev : evs) got.push_back(Describe(ev));
  EXPECT_EQ(got, kExampleEvents);
  EXPECT_EQ(evs[4].info.size, 4096u);  // end a
  EXPECT_EQ(evs[4].info.mod_time, 7u);
  EXPECT_EQ(evs[6].info.size, 123u);  // end of the root: as passed
}

// Entry paths reach the handler normalized, whether or not they are their
// directory's path joined with one plain name (which the walk takes as it
// is).
TEST(WalkMetadataEvents, EntryPathsAreNormalized) {
  struct Case {
    std::string dir;    // the walked directory, as its parent listed it
    std::string entry;  // an entry's path as the source gives it
  };
  const std::vector<Case> cases = {
      {"", "f"},        {"", "./f"},     {"", "a//f"},   {"", "a/./f"},
      {"", "a/../f"},   {"", "f/"},      {"d", "d/f"},   {"d", "d//f"},
      {"d", "d/./f"},   {"d", "d/."},    {"d", "d/.."},  {"d", "d/x/f"},
      {"d", "dd/f"},    {"d", "e/f"},    {"./d", "d/f"}, {"d/", "d/f"},
      {"d/e", "d/e/f"}, {"d/e", "d/e/"}, {"", ".."},     {"", "../f"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.dir + " | " + c.entry);
    std::string want_dir, want_entry;
    WalkPathInto(&want_dir, c.dir);
    WalkPathInto(&want_entry, c.entry);
    // The root lists the directory (itself when it is ""), and the
    // directory the entry.
    Tree t = {{want_dir, {F(c.entry)}}};
    if (!c.dir.empty()) t[""] = {F(c.dir, kKindDir)};
    std::vector<std::string> want = {want_dir, want_entry};
    if (c.dir.empty()) want = {want_entry};
    PreparedSource src(t, true);
    std::vector<std::string> paths;
    ASSERT_FALSE(WalkMetadataEvents(
        base::Context(), src, {},
        [&](const WalkEvent& ev) {
          if (ev.type == kWalkEntry) paths.push_back(ev.info.path);
          return base::Error();
        },
        F("", kKindDir)));
    EXPECT_EQ(paths, want);
  }
}

TEST(WalkMetadataEvents, FailsWithoutFrozenMetadata) {
  PreparedSource src(ExampleTree(), false);
  std::vector<std::string> got;
  base::Error err = WalkMetadataEvents(
      base::Context(), src, {},
      [&](const WalkEvent& ev) {
        got.push_back(Describe(ev));
        return base::Error();
      },
      F("", kKindDir));
  EXPECT_EQ(err.Message(), "capacity source did not freeze directory metadata");
  EXPECT_EQ(got,
            (std::vector<std::string>{"entry b.txt", "entry a", "entry z"}));
  EXPECT_EQ(src.log.closed, 1);
}

TEST(FileInfoJSON, Members) {
  FileInfo fi = F("a<b", kKindFile, 5);
  fi.mod_time = 9;
  fi.mode = 420;
  std::string out;
  AppendFileInfoJSON(&out, fi);
  EXPECT_EQ(
      out,
      R"({"Path":"a\u003cb","Kind":0,"Size":5,"ModTime":9,"Mode":420,"Flags":0})");
  fi.raw_path = "\x00\x01\xff";
  fi.raw_path.assign("\x00\x01\xff", 3);
  fi.allocation = AllocationInfo{1, 2, 3, 4096, -5};
  out.clear();
  AppendFileInfoJSON(&out, fi);
  EXPECT_EQ(
      out,
      R"({"Path":"a\u003cb","Kind":0,"Size":5,"ModTime":9,"Mode":420,"Flags":0,)"
      R"("rawPath":"AAH/","allocation":{"Device":1,"Inode":2,"HardLinks":3,"Bytes":4096,"Modified":-5}})");
}

// ---- the file-system source on a real tree ----

class TempTree {
 public:
  TempTree() {
    std::string tmpl =
        std::filesystem::temp_directory_path() / "walktest-XXXXXX";
    root_ = mkdtemp(tmpl.data());
  }
  ~TempTree() { std::filesystem::remove_all(root_); }
  void File(const std::string& rel, const std::string& data = "") {
    std::ofstream(root_ + "/" + rel) << data;
  }
  void Dir(const std::string& rel) { mkdir((root_ + "/" + rel).c_str(), 0755); }
  const std::string& root() const { return root_; }

 private:
  std::string root_;
};

// A path keeps its raw bytes exactly when it is not valid UTF-8, whether
// its directory or its name makes it so, wherever the bad byte falls.
TEST(FsSource, RawPathExactlyForInvalidUtf8) {
  TempTree t;
  const std::vector<std::string> dirs = {"caf\xc3\xa9", "cut\xc3",
                                         "plain-directory-name"};
  const std::vector<std::string> names = {"ok",
                                          "long-ascii-name-over-eight-bytes",
                                          "12345678\xff",
                                          "abcdefg\xc3",
                                          "abcdefgh\xc3\xa9-accent",
                                          "\xe2\x82\xac-euro-sign-name",
                                          "\xed\xa0\x80-surrogate"};
  for (const std::string& d : dirs) {
    t.Dir(d);
    for (const std::string& n : names) t.File(d + "/" + n);
  }
  auto src = FsSource::Open(t.root(), {.preserve_paths = true});
  ASSERT_TRUE(src.has_value());
  size_t raw = 0, seen = 0;
  ASSERT_FALSE(WalkOrderedEvents(
      base::Context(), **src, "", {}, [&](const WalkEvent& ev) {
        if (ev.type != kWalkEntry) return base::Error();
        ++seen;
        const bool valid = base::utf8::ValidString(ev.info.path);
        EXPECT_EQ(ev.info.raw_path.empty(), valid) << ev.info.path;
        if (!valid) {
          ++raw;
          EXPECT_EQ(ev.info.raw_path, ev.info.path);
        }
        return base::Error();
      }));
  EXPECT_EQ(seen, dirs.size() * (1 + names.size()));
  // "cut\xc3" and its entries, and three bad names in each other directory.
  EXPECT_EQ(raw, 1 + names.size() + 2 * 3);
}

TEST(FsSource, WalksRealTreeInPathOrderWithExactNames) {
  TempTree t;
  t.Dir("sub");
  t.Dir(" x");
  t.Dir(
      "a\x01"
      "b");
  t.Dir("empty");
  t.File("z.txt", "12345");
  t.File("notes ");
  t.File("Icon\r");
  t.File("bad\xff");
  t.File(" x/in");
  t.File("sub/f");
  t.File(
      "a\x01"
      "b/g");
  symlink("sub", (t.root() + "/link").c_str());
  auto src = FsSource::Open(t.root(), {.preserve_paths = true});
  ASSERT_TRUE(src.has_value());
  std::vector<std::string> got;
  std::string raw_of_bad;
  uint64_t z_size = 0;
  uint32_t link_mode = 0;
  ASSERT_FALSE(WalkOrderedEvents(
      base::Context(), **src, "", {}, [&](const WalkEvent& ev) {
        got.push_back(Describe(ev));
        if (ev.info.path == "bad\xff") raw_of_bad = ev.info.raw_path;
        if (ev.info.path == "z.txt") z_size = ev.info.size;
        if (ev.info.path == "link") link_mode = ev.info.mode;
        EXPECT_TRUE(ev.info.path == "bad\xff" || ev.info.raw_path.empty());
        return base::Error();
      }));
  std::vector<std::string> want = {"entry Icon\r",
                                   "entry bad\xff",
                                   "entry link",
                                   "entry notes ",
                                   "entry z.txt",
                                   "entry  x",
                                   "entry a\x01"
                                   "b",
                                   "entry empty",
                                   "entry sub",
                                   "entry  x/in",
                                   "end  x",
                                   "entry a\x01"
                                   "b/g",
                                   "end a\x01"
                                   "b",
                                   "end empty",
                                   "entry sub/f",
                                   "end sub",
                                   "end "};
  EXPECT_EQ(got, want);
  EXPECT_EQ(raw_of_bad, "bad\xff");
  EXPECT_EQ(z_size, 5u);
  EXPECT_NE(link_mode & 0x08000000u, 0u);  // reported as a link, not followed
}

TEST(FsSource, DirectoryChangedDuringWalkIsNotDescendedBlindly) {
  TempTree t;
  t.Dir("a");
  t.Dir("b");
  t.File("b/old");
  auto src = FsSource::Open(t.root());
  ASSERT_TRUE(src.has_value());
  std::vector<std::string> got;
  ASSERT_FALSE(WalkOrderedEvents(
      base::Context(), **src, "", {}, [&](const WalkEvent& ev) {
        got.push_back(Describe(ev));
        if (ev.type == kWalkEntry && ev.info.path == "a") {
          // After "b" was reported: move it away, put a link in its place and
          // add a directory the walk never saw.
          rename((t.root() + "/b").c_str(), (t.root() + "/c").c_str());
          symlink("c", (t.root() + "/b").c_str());
          mkdir((t.root() + "/d").c_str(), 0755);
        }
        return base::Error();
      }));
  EXPECT_EQ(got, (std::vector<std::string>{"entry a", "entry b", "end a",
                                           "end b", "end "}));
}

TEST(FsSource, UnreadableDirectory) {
  TempTree t;
  t.Dir("locked");
  t.File("locked/secret");
  chmod((t.root() + "/locked").c_str(), 0);
  // Run as an unprivileged user, as root reads everything.
  pid_t pid = fork();
  if (pid == 0) {
    chmod(t.root().c_str(), 0755);
    if (setgid(65534) != 0 || setuid(65534) != 0) _exit(3);
    auto strict = FsSource::Open(t.root());
    if (!strict) _exit(4);
    base::Error err =
        WalkOrderedEvents(base::Context(), **strict, "", {},
                          [](const WalkEvent&) { return base::Error(); });
    if (!base::Is(err, base::kErrPermission)) _exit(5);
    auto lenient = FsSource::Open(t.root(), {.skip_unreadable_dirs = true});
    int events = 0;
    err = WalkOrderedEvents(base::Context(), **lenient, "", {},
                            [&](const WalkEvent&) {
                              ++events;
                              return base::Error();
                            });
    _exit(err ? 6
              : (events == 3 ? 0 : 7));  // entry locked, end locked, end root
  }
  int status = 0;
  waitpid(pid, &status, 0);
  chmod((t.root() + "/locked").c_str(), 0755);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(FsSource, MetadataWalkWithAllocation) {
  TempTree t;
  t.Dir("d");
  t.File("d/f", std::string(10000, 'x'));
  auto src = FsSource::Open(t.root(), {.allocation = true});
  ASSERT_TRUE(src.has_value());
  FileInfo root = F("", kKindDir);
  std::vector<WalkEvent> evs;
  ASSERT_FALSE(WalkMetadataEvents(
      base::Context(), **src, {},
      [&](const WalkEvent& ev) {
        evs.push_back(ev);
        return base::Error();
      },
      root));
  ASSERT_EQ(evs.size(), 4u);  // entry d, entry d/f, end d, end root
  EXPECT_EQ(evs[1].info.path, "d/f");
  ASSERT_TRUE(evs[1].info.allocation.has_value());
  EXPECT_EQ(evs[1].info.allocation->hard_links, 1u);
  EXPECT_GE(evs[1].info.allocation->bytes, 8192u);
  EXPECT_EQ(evs[2].type, kWalkEnd);
  EXPECT_EQ(evs[2].info.path, "d");
  EXPECT_NE(evs[2].info.mode & 0x80000000u, 0u);  // frozen directory info
}

// A batch large enough for the stat workers: every entry gets its own
// metadata, and the hooks hear the entries in listing order, exclusions and
// metadata interleaved as one thread would give them.
TEST(FsSource, ParallelStatsKeepListingOrderAndOwnMetadata) {
  TempTree t;
  constexpr int kFiles = 700;  // more than one batch of 512
  for (int i = 0; i < kFiles; ++i) {
    t.File("f" + std::to_string(i), std::string(size_t(i), 'x'));
  }
  t.Dir("skipped");
  symlink("f1", (t.root() + "/link").c_str());
  // The order a single reader lists the directory in.
  std::vector<std::string> listed;
  DIR* d = ::opendir(t.root().c_str());
  ASSERT_NE(d, nullptr);
  while (dirent* e = ::readdir(d)) {
    std::string n = e->d_name;
    if (n != "." && n != "..") listed.push_back(n);
  }
  ::closedir(d);

  std::vector<std::string> heard;
  int info_calls = 0;
  FsSourceOptions o;
  o.include_special = false;
  o.exclude = [&](const std::string& path) {
    return path == t.root() + "/skipped" || path == t.root() + "/f7";
  };
  o.on_excluded = [&](std::string_view path, std::string_view reason) {
    heard.push_back(std::string(path) + " " + std::string(reason));
  };
  o.observe_info = [&](const std::string& path, const struct stat& st) {
    const std::string name = path.substr(t.root().size() + 1);
    EXPECT_EQ(st.st_size, std::stoi(name.substr(1))) << name;
    heard.push_back(name + " stat");
    return base::Error();
  };
  o.on_info = [&](std::chrono::nanoseconds) { ++info_calls; };
  auto src = FsSource::Open(t.root(), std::move(o));
  ASSERT_TRUE(src.has_value());
  uint64_t entries = 0;
  ASSERT_FALSE(WalkOrderedEvents(base::Context(), **src, "", {},
                                 [&](const WalkEvent& ev) {
                                   if (ev.type == kWalkEntry) ++entries;
                                   return base::Error();
                                 }));
  std::vector<std::string> want;
  for (const std::string& n : listed) {
    if (n == "skipped" || n == "f7") {
      want.push_back(n + " scope_policy");
    } else if (n == "link") {
      want.push_back(n + " symlink");
    } else {
      want.push_back(n + " stat");
    }
  }
  EXPECT_EQ(heard, want);
  EXPECT_EQ(entries, uint64_t(kFiles - 1));
  EXPECT_EQ(info_calls, kFiles - 1);
}

// Adds `n` top-level directories "d<i>", each holding "e/f": a wide tree
// whose listings the read-ahead threads take over.
void AddWideDirs(TempTree& t, int n) {
  for (int i = 0; i < n; ++i) {
    std::string d = "d" + std::to_string(i);
    t.Dir(d);
    t.Dir(d + "/e");
    t.File(d + "/e/f");
  }
}

// ---- trees deeper than a path can name ----

// Makes a chain of directories `names` below `root`, each holding the file
// "f" and the empty directory "side", one level at a time through
// descriptors: the full path may be far longer than the kernel accepts.
void MakeChain(const std::string& root, const std::vector<std::string>& names) {
  int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  for (const std::string& n : names) {
    ASSERT_EQ(::mkdirat(fd, n.c_str(), 0755), 0) << strerror(errno);
    int child = ::openat(fd, n.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ::close(fd);
    ASSERT_GE(child, 0);
    fd = child;
    int f = ::openat(fd, "f", O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(f, 0);
    ::close(f);
    ASSERT_EQ(::mkdirat(fd, "side", 0755), 0);
  }
  ::close(fd);
}

// Removes `name` below `parent_fd` through descriptors, however deep.
void RemoveAt(int parent_fd, const char* name) {
  int fd = ::openat(parent_fd, name,
                    O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    ::unlinkat(parent_fd, name, 0);
    return;
  }
  DIR* d = ::fdopendir(fd);
  std::vector<std::string> names;
  while (dirent* e = ::readdir(d)) {
    if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0)
      names.emplace_back(e->d_name);
  }
  for (const std::string& n : names) RemoveAt(fd, n.c_str());
  ::closedir(d);
  ::unlinkat(parent_fd, name, AT_REMOVEDIR);
}

struct ChainWalk {
  base::Error err;
  size_t events = 0;
  size_t longest = 0;
  std::string last_entry;
};

ChainWalk WalkChain(const std::string& root) {
  ChainWalk w;
  auto src = FsSource::Open(root);
  if (!src) {
    w.err = src.error();
    return w;
  }
  w.err = WalkOrderedEvents(
      base::Context(), **src, "", {}, [&](const WalkEvent& ev) {
        ++w.events;
        w.longest = std::max(w.longest, ev.info.path.size());
        if (ev.type == kWalkEntry) w.last_entry = ev.info.path;
        return base::Error();
      });
  return w;
}

TEST(FsSource, WalksTreesDeeperThanAPathCanName) {
  // 30 levels of 200-byte names: about 6000 bytes of path, beyond PATH_MAX.
  TempTree t;
  std::vector<std::string> names;
  std::string deepest;
  for (int i = 0; i < 30; ++i) {
    names.push_back(std::string(199, 'n') + static_cast<char>('a' + i % 26));
    deepest += (i ? "/" : "") + names.back();
  }
  MakeChain(t.root(), names);
  ChainWalk w = WalkChain(t.root());
  int root_fd = ::open(t.root().c_str(), O_RDONLY | O_DIRECTORY);
  RemoveAt(root_fd, names[0].c_str());
  ::close(root_fd);
  ASSERT_FALSE(w.err) << w.err.Message();
  // Per level: entries f, side, the next level, end of side, end of the
  // level; then the end of the root.
  EXPECT_EQ(w.events, 30u * 5 + 1);
  EXPECT_GT(w.longest, 4096u);
  EXPECT_EQ(w.last_entry, deepest + "/side");
}

TEST(FsSource, DeepTreeHoldsBoundedDescriptors) {
  // Deeper than the descriptors the process may open: the source keeps only
  // a bounded window of the current path open and reopens the rest by name.
  TempTree t;
  std::vector<std::string> names(200, "d");
  MakeChain(t.root(), names);
  rlimit old{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &old), 0);
  rlimit low = old;
  low.rlim_cur = 128;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
  ChainWalk w = WalkChain(t.root());
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &old), 0);
  int root_fd = ::open(t.root().c_str(), O_RDONLY | O_DIRECTORY);
  RemoveAt(root_fd, "d");
  ::close(root_fd);
  ASSERT_FALSE(w.err) << w.err.Message();
  EXPECT_EQ(w.events, 200u * 5 + 1);
}

TEST(FsSource, ListsNothingOutsideItsRoot) {
  TempTree t;
  t.Dir("in");
  t.File("in/f");
  auto src = FsSource::Open(t.root() + "/in");
  ASSERT_TRUE(src.has_value());
  for (const char* dir : {"..", "../in", "x/../.."}) {
    SCOPED_TRACE(dir);
    base::Error err =
        (*src)->ListDirEntries(base::Context(), dir, [](const FileInfo& fi) {
          ADD_FAILURE() << "listed " << fi.path;
          return base::Error();
        });
    EXPECT_TRUE(base::Is(err, base::kErrInvalid)) << err.Message();
  }
}

// ---- listings beyond the memory budget ----

// Everything an event carries, so two walks can be compared exactly.
std::string FullEvent(const WalkEvent& ev) {
  const FileInfo& i = ev.info;
  std::string out = Describe(ev) + " k" + std::to_string(i.kind) + " s" +
                    std::to_string(i.size) + " t" + std::to_string(i.mod_time) +
                    " m" + std::to_string(i.mode) + " r" + i.raw_path;
  if (i.allocation) {
    out += " a" + std::to_string(i.allocation->inode) + "/" +
           std::to_string(i.allocation->hard_links) + "/" +
           std::to_string(i.allocation->bytes) + "/" +
           std::to_string(i.allocation->modified);
  }
  return out;
}

// A root of a few thousand entries (files with hostile names, many
// subdirectories, some of them filled) and, outside it, an empty place for
// spill files.
class BigTree {
 public:
  BigTree() {
    for (int i = 0; i < 2500; ++i) {
      // Scrambled so no listing comes out sorted by chance.
      t_.File("f" + std::to_string((i * 7919) % 2500) + (i % 3 ? ".txt" : ""),
              std::string(i < 40 ? i % 5 : 0, 'x'));
    }
    for (std::string n : {" lead", "trail ", "\x01x", "bad\xff", "Icon\r"})
      t_.File(n);
    for (int i = 0; i < 500; ++i) {
      std::string d = "d" + std::to_string((i * 31) % 500);
      t_.Dir(d);
      if (i % 50 == 0) {
        t_.File(d + "/in");
        t_.Dir(d + "/sub");
        t_.File(d + "/sub/deep");
      }
    }
  }
  std::string root() const { return t_.root(); }
  std::string spill() const { return spill_.root(); }
  // What is in the spill place now (names of spill directories).
  std::vector<std::string> SpillDirs() const {
    std::vector<std::string> v;
    for (auto& e : std::filesystem::directory_iterator(spill())) {
      v.push_back(e.path().filename());
    }
    return v;
  }

 private:
  TempTree t_;
  TempTree spill_;
};

struct WalkRun {
  std::vector<std::string> events;
  base::Error err;
  bool saw_spill = false;  // a spill directory existed at the first event
};

// Walks with `opts` (its temp_dir set to the tree's spill place); `hook`
// sees each event and may fail it.
WalkRun WalkBig(const BigTree& t, FsSourceOptions opts, int64_t budget,
                bool metadata = false,
                const base::Context& ctx = base::Context(),
                std::function<base::Error(const WalkEvent&)> hook = nullptr) {
  opts.temp_dir = t.spill();
  auto src = FsSource::Open(t.root(), opts);
  EXPECT_TRUE(src.has_value());
  WalkRun run;
  auto fn = [&](const WalkEvent& ev) -> base::Error {
    run.events.push_back(FullEvent(ev));
    if (run.events.size() == 1) run.saw_spill = !t.SpillDirs().empty();
    return hook ? hook(ev) : base::Error();
  };
  WalkOptions wo{.memory_budget_entries = budget};
  if (metadata) {
    run.err = WalkMetadataEvents(ctx, **src, wo, fn, F("", kKindDir));
  } else {
    run.err = WalkOrderedEvents(ctx, **src, "", wo, fn);
  }
  return run;
}

TEST(FsSourceBudget, SmallBudgetsGiveTheInMemoryWalk) {
  BigTree t;
  for (bool metadata : {false, true}) {
    FsSourceOptions opts{.preserve_paths = true, .allocation = metadata};
    WalkRun whole = WalkBig(t, opts, int64_t{1} << 30, metadata);
    ASSERT_FALSE(whole.err) << whole.err.Message();
    EXPECT_FALSE(whole.saw_spill);
    ASSERT_GT(whole.events.size(), 3000u);
    // 1: every entry its own run; 7: the subdirectory queue spills too and
    // is read back in batches; 0: the default chunk of 4096 holds it all.
    for (int64_t budget : {1, 7, 100, 0}) {
      SCOPED_TRACE("budget " + std::to_string(budget));
      WalkRun small = WalkBig(t, opts, budget, metadata);
      ASSERT_FALSE(small.err) << small.err.Message();
      EXPECT_EQ(small.events, whole.events);
      EXPECT_EQ(small.saw_spill, budget != 0);
      EXPECT_TRUE(t.SpillDirs().empty());
    }
  }
}

// However small the subdirectory queues' pool, and so however many of
// them spill, the walk is the same.
TEST(FsSourceBudget, QueuePoolSizesGiveTheSameWalk) {
  BigTree t;
  for (bool metadata : {false, true}) {
    FsSourceOptions opts{.preserve_paths = true, .allocation = metadata};
    WalkRun whole = WalkBig(t, opts, 0, metadata);
    ASSERT_FALSE(whole.err) << whole.err.Message();
    for (uint64_t pool : {0, 1, 500, 5000}) {
      SCOPED_TRACE("pool " + std::to_string(pool));
      opts.queue_pool_bytes = pool;
      WalkRun small = WalkBig(t, opts, 0, metadata);
      ASSERT_FALSE(small.err) << small.err.Message();
      EXPECT_EQ(small.events, whole.events);
      EXPECT_TRUE(t.SpillDirs().empty());
    }
  }
}

TEST(FsSourceBudget, MemoryScopeSpillsAndIsGivenBack) {
  BigTree t;
  WalkRun whole = WalkBig(t, {}, 0);
  ASSERT_FALSE(whole.err);
  // Room for the listing's 512 KiB and a few hundred entries: the root
  // spills although its entry budget would hold it.
  internal::membudget::Pool pool((512 + 160) << 10);
  internal::membudget::Scope scope = pool.NewScope(0);
  WalkRun tight = WalkBig(t, {.memory = scope}, 0);
  ASSERT_FALSE(tight.err) << tight.err.Message();
  EXPECT_EQ(tight.events, whole.events);
  EXPECT_TRUE(tight.saw_spill);
  EXPECT_TRUE(t.SpillDirs().empty());
  auto st = scope.GetStats();
  EXPECT_EQ(st.used, 0u);
  EXPECT_GT(st.peak, 512u << 10);
  EXPECT_LE(st.peak, (512u + 160u) << 10);

  // Too small for the listing buffer itself: nothing can be listed.
  internal::membudget::Pool tiny(16 << 10);
  WalkRun none = WalkBig(t, {.memory = tiny.NewScope(0)}, 0);
  EXPECT_TRUE(base::Is(none.err, internal::membudget::kErrExhausted))
      << none.err.Message();
  EXPECT_TRUE(none.events.empty());
}

TEST(FsSourceBudget, SpillIsRemovedOnEveryWayOut) {
  BigTree t;
  const base::Error boom = base::NewError("boom");
  struct Case {
    const char* name;
    int stop_at;  // event number at which the walk is stopped
    bool cancel;  // by cancelling rather than by failing
    bool damage;  // truncate the subdirectory spill file first
  };
  for (const Case& c : std::vector<Case>{
           {"callback fails among root entries", 1000, false, false},
           {"callback fails inside a subdirectory", 3100, false, false},
           {"cancelled among root entries", 1000, true, false},
           {"damaged subdirectory spill", 3010, false, true}}) {
    SCOPED_TRACE(c.name);
    base::CancelScope scope{base::Context()};
    int n = 0;
    WalkRun run = WalkBig(
        t, {}, 7, false, scope.ctx(), [&](const WalkEvent&) -> base::Error {
          if (++n != c.stop_at) return {};
          if (c.cancel) {
            scope.Cancel();
            return {};
          }
          if (c.damage) {
            auto dirs = t.SpillDirs();
            if (dirs.size() != 1) return base::NewError("no spill directory");
            std::string f = t.spill() + "/" + dirs[0] + "/dirs.jsonl";
            std::error_code ec;
            auto size = std::filesystem::file_size(f, ec);
            if (ec) return base::NewError("no dirs.jsonl");
            std::filesystem::resize_file(f, size - 3);
            return {};
          }
          return boom;
        });
    if (c.cancel) {
      EXPECT_TRUE(base::Is(run.err, base::kErrCanceled)) << run.err.Message();
    } else if (c.damage) {
      EXPECT_NE(run.err.Message().find("is truncated or damaged"),
                std::string::npos)
          << run.err.Message();
    } else {
      EXPECT_TRUE(base::Is(run.err, boom)) << run.err.Message();
    }
    EXPECT_TRUE(run.saw_spill);
    EXPECT_TRUE(t.SpillDirs().empty());
  }

  // No place to spill: the error comes from preparing, nothing is left.
  auto src = FsSource::Open(t.root(), {.temp_dir = t.spill() + "/missing"});
  ASSERT_TRUE(src.has_value());
  base::Error err = WalkOrderedEvents(
      base::Context(), **src, "", {.memory_budget_entries = 7},
      [](const WalkEvent&) { return base::Error(); });
  EXPECT_TRUE(base::Is(err, base::kErrNotExist)) << err.Message();
  EXPECT_TRUE(t.SpillDirs().empty());
}

TEST(FsSourceBudget, PreparedDirectoryCallOrder) {
  TempTree t, spill;
  for (int i = 0; i < 20; ++i) t.Dir("d" + std::to_string(i));
  auto src = FsSource::Open(t.root(), {.temp_dir = spill.root()});
  ASSERT_TRUE(src.has_value());
  for (int64_t budget : {0, 3}) {
    SCOPED_TRACE("budget " + std::to_string(budget));
    auto pd = (*src)->PrepareDirectory(base::Context(), "", budget);
    ASSERT_TRUE(pd.has_value());
    auto none = [](std::string_view) { return base::Error(); };
    auto count = [](int* n) {
      return [n](const FileInfo&) {
        ++*n;
        return base::Error();
      };
    };
    EXPECT_EQ((*pd)->Directories(base::Context(), none).Message(),
              "indexer: prepared entries not consumed");
    int entries = 0;
    ASSERT_FALSE((*pd)->Entries(base::Context(), count(&entries)));
    EXPECT_EQ(entries, 20);
    EXPECT_EQ((*pd)->Entries(base::Context(), count(&entries)).Message(),
              "indexer: prepared entries already consumed");
    auto* info = dynamic_cast<PreparedDirectoryInfo*>(pd->get());
    ASSERT_NE(info, nullptr);
    for (int round = 0; round < 2; ++round) {  // may be repeated
      int dirs = 0;
      ASSERT_FALSE(info->DirectoriesInfo(base::Context(), count(&dirs)));
      EXPECT_EQ(dirs, 20);
    }
    EXPECT_FALSE((*pd)->Close());
    EXPECT_TRUE(std::filesystem::is_empty(spill.root()));
  }
}

// ---- listings read ahead on threads and handed to the walk ----

// Counts the entries of a /proc/self directory (threads, descriptors).
size_t CountProc(const char* dir) {
  size_t n = 0;
  for (auto& e : std::filesystem::directory_iterator(dir)) {
    (void)e;
    ++n;
  }
  return n;
}

struct HookedRun {
  std::vector<std::string> log;  // events and hook calls, in order
  std::string err;
  uint64_t handed_off = 0;
  uint64_t adopted = 0;
  size_t read_ahead_peak = 0;
  uint64_t taken_along = 0;
  uint64_t ready = 0;
};

// Walks `root` with every hook recording into one log; `threads` read-ahead
// threads (0: the walk reads alone, below 0: as many as the source picks).
// `on_event` may change the tree. Without `entry_hooks`, the filters and
// hooks that see each entry are left out and entries carry allocation
// facts, as in a disk-usage scan (listings handed over then come as ready
// records).
HookedRun HookedWalk(
    const std::string& root, int threads, bool metadata, FsSourceOptions o = {},
    std::function<base::Error(const WalkEvent&)> on_event = nullptr,
    const base::Context& ctx = base::Context(), bool entry_hooks = true,
    int64_t budget = 0) {
  HookedRun run;
  auto& log = run.log;
  o.read_ahead_threads = threads;
  o.exclude_path = root + "/ws";
  o.on_excluded = [&](std::string_view p, std::string_view why) {
    log.push_back("excluded " + std::string(p) + " " + std::string(why));
  };
  if (entry_hooks) {
    o.exclude = [&](const std::string& p) {
      return p.size() >= 5 && p.compare(p.size() - 5, 5, "/skip") == 0;
    };
    o.exclude_entry = [&](const std::string& p, bool is_dir) {
      log.push_back("filter " + p.substr(root.size()) + (is_dir ? " d" : " f"));
      return false;
    };
  }
  o.on_directory_batch = [&](const std::string& d, int64_t n) {
    log.push_back("batch " + d.substr(root.size()) + " " + std::to_string(n));
    return base::Error();
  };
  o.on_read_error = [&](const std::string& p, const base::Error& e) {
    log.push_back("read_error " + p.substr(root.size()) + " " + e.Message());
    return base::Error();
  };
  if (entry_hooks) {
    o.observe_info = [&](const std::string& p, const struct stat& st) {
      log.push_back("observe " + p.substr(root.size()) + " " +
                    std::to_string(st.st_ino) + " " +
                    std::to_string(st.st_size));
      return base::Error();
    };
  } else {
    o.allocation = true;
  }
  o.on_info = [&](std::chrono::nanoseconds d) {
    log.push_back(d.count() > 0 ? "info timed" : "info");
  };
  if (metadata && entry_hooks) {
    o.decorate_info = [&](const struct stat& st, FileInfo* fi) {
      log.push_back("decorate " + fi->path);
      fi->allocation =
          AllocationInfo{1, static_cast<uint64_t>(st.st_ino), 2, 3, 4};
      return base::Error();
    };
  }
  auto src = FsSource::Open(root, o);
  if (!src) {
    run.err = src.error().Message();
    return run;
  }
  auto fn = [&](const WalkEvent& ev) -> base::Error {
    log.push_back(FullEvent(ev));
    return on_event ? on_event(ev) : base::Error();
  };
  WalkOptions wo;
  wo.memory_budget_entries = budget;
  base::Error err =
      metadata ? WalkMetadataEvents(ctx, **src, wo, fn, F("", kKindDir))
               : WalkOrderedEvents(ctx, **src, "", wo, fn);
  run.err = err ? err.Message() : "";
  run.handed_off = (*src)->handed_off();
  run.adopted = (*src)->adopted();
  run.read_ahead_peak = (*src)->read_ahead_peak();
  run.taken_along = (*src)->taken_along();
  run.ready = (*src)->ready_taken();
  return run;
}

// An event handler that stops the read-ahead's settling once the walk is
// in its first subdirectory: that hand-off waited for every listing the
// threads could make, and the walk then takes the next ones along with
// the listing it asks for (see ReadAhead::Take). Also runs `then`.
std::function<base::Error(const WalkEvent&)> SettleOnce(
    std::function<base::Error(const WalkEvent&)> then) {
  return [then = std::move(then)](const WalkEvent& ev) {
    if (ev.info.path.find('/') != std::string::npos) {
      ReadAheadSettlesHook() = false;
    }
    return then ? then(ev) : base::Error();
  };
}

// The read-ahead finishes what it can before each listing in these tests,
// so hand-offs happen whatever the machine's load.
class FsSourceReadAhead : public ::testing::Test {
 protected:
  void SetUp() override { ReadAheadSettlesHook() = true; }
  void TearDown() override { ReadAheadSettlesHook() = false; }
};

TEST_F(FsSourceReadAhead, HandOffEqualsTheWalkReadingAlone) {
  struct Case {
    const char* name;
    std::function<void(TempTree&)> make;
    // Changes the tree while it is walked (on each event).
    std::function<void(const std::string& root, const WalkEvent&)> change;
    bool hands_off;
  };
  // b, listed ahead, is renamed away and a link to elsewhere put in its
  // place while the walk is in a/in.
  auto swappable_b = [](bool subdirs) {
    return [subdirs](TempTree& t) {
      t.Dir("a");
      t.Dir("a/in");
      t.Dir("b");
      t.File("b/old");
      if (subdirs) {
        t.Dir("b/deeper");
        t.File("b/deeper/z");
      }
      t.Dir("elsewhere");
      t.File("elsewhere/must-not-be-walked-as-b");
    };
  };
  auto swap_b = [](const std::string& root, const WalkEvent& ev) {
    if (ev.type == kWalkEntry && ev.info.path == "a/in") {
      rename((root + "/b").c_str(), (root + "/c").c_str());
      symlink("elsewhere", (root + "/b").c_str());
    }
  };
  const std::vector<Case> cases = {
      {"many small directories",
       [](TempTree& t) {
         for (int i = 0; i < 40; ++i) {
           std::string d = "d" + std::to_string((i * 7) % 40);
           t.Dir(d);
           t.Dir(d + "/skip");
           t.File(d + "/skip/never");
           t.Dir(d + "/inner");
           for (int j = 0; j < 4; ++j) {
             t.File(d + "/f" + std::to_string(j), std::string(j, 'x'));
             t.File(d + "/inner/g" + std::to_string(j));
           }
           symlink("f0", (t.root() + "/" + d + "/link").c_str());
         }
         t.Dir("ws");
         t.File("ws/scratch");
         t.File("top");
       },
       nullptr, true},
      {"a large directory whose metadata the threads share",
       [](TempTree& t) {
         t.Dir("big");
         for (int i = 0; i < 4200; ++i) {
           t.File("big/n" + std::to_string((i * 7919) % 4200));
         }
         t.Dir("big/sub");
         t.File("big/sub/x");
         t.Dir("small");
         t.File("small/y");
       },
       nullptr, true},
      // Read in several batches, and handed over in one piece.
      {"a directory of several batches",
       [](TempTree& t) {
         t.Dir("a");
         t.File("a/first");
         t.Dir("wide");
         for (int i = 0; i < 1300; ++i) {
           t.File("wide/w" + std::to_string((i * 7919) % 1300),
                  std::string(i % 3, 'x'));
         }
         t.Dir("wide/sub");
         t.File("wide/sub/x");
       },
       nullptr, true},
      // One large listing at a time: the other one, if the threads come to
      // it meanwhile, is the walk's. Long names make each directory large
      // in its parent's listing (over 128 KiB on ext4), so the threads take
      // them as soon as they are queued; the one below "skip" the walk
      // leaves out.
      {"large directories side by side and one left out",
       [](TempTree& t) {
         const std::string pad(40, 'p');
         for (const char* d : {"big1", "big2", "a/skip"}) {
           if (std::string(d) == "a/skip") t.Dir("a");
           t.Dir(d);
           for (int i = 0; i < 4200; ++i) {
             t.File(std::string(d) + "/n" + pad + std::to_string(i));
           }
           t.Dir(std::string(d) + "/sub");
           t.File(std::string(d) + "/sub/x");
         }
       },
       nullptr, true},
      {"a directory swapped for a link after it was listed", swappable_b(true),
       swap_b, true},
      {"a directory without subdirectories swapped for a link",
       swappable_b(false), swap_b, true},
      {"a directory removed while the walk is in another",
       [](TempTree& t) {
         t.Dir("a");
         t.Dir("a/in");
         t.Dir("b");
         t.Dir("b/gone");
         t.File("b/gone/f");
         t.Dir("c");
         t.File("c/f");
       },
       [](const std::string& root, const WalkEvent& ev) {
         if (ev.type == kWalkEntry && ev.info.path == "a/in") {
           std::filesystem::remove_all(root + "/b/gone");
         }
       },
       true},
      {"a directory changed after it was listed",
       [](TempTree& t) {
         t.Dir("a");
         t.Dir("a/in");
         t.Dir("b");
         t.File("b/old");
       },
       [](const std::string& root, const WalkEvent& ev) {
         if (ev.type == kWalkEntry && ev.info.path == "a/in") {
           std::ofstream(root + "/b/new") << "n";
           std::filesystem::remove(root + "/b/old");
         }
       },
       true},
  };
  // A tree changed by the walk is made anew for each run: its inode
  // numbers and times are then left out of the comparison.
  auto blur = [](std::vector<std::string> log) {
    for (std::string& line : log) {
      std::string out;
      for (size_t i = 0; i < line.size();) {
        size_t j = i;
        while (j < line.size() && line[j] >= '0' && line[j] <= '9') ++j;
        if (j - i >= 6) {
          out += 'N';
        } else {
          out.append(line, i, std::max<size_t>(j - i, 1));
        }
        i = std::max(j, i + 1);
      }
      line = std::move(out);
    }
    return log;
  };
  for (const Case& c : cases) {
    for (auto [metadata, entry_hooks] : {std::pair{false, true},
                                         {true, true},
                                         {false, false},
                                         {true, false}}) {
      SCOPED_TRACE(std::string(c.name) + (metadata ? " (metadata)" : "") +
                   (entry_hooks ? "" : " (no entry hooks)"));
      // Alone; 3 threads settling before every listing; 3 threads
      // settling once, the later listings taken along.
      HookedRun runs[3];
      std::optional<TempTree> kept;
      for (int run = 0; run < 3; ++run) {
        if (!kept || c.change) {
          kept.reset();
          kept.emplace();
          c.make(*kept);
        }
        const TempTree& t = *kept;
        std::function<base::Error(const WalkEvent&)> change;
        if (c.change) {
          change = [&](const WalkEvent& ev) {
            c.change(t.root(), ev);
            return base::Error();
          };
        }
        if (run == 2) change = SettleOnce(change);
        runs[run] = HookedWalk(t.root(), run == 0 ? 0 : 3, metadata, {}, change,
                               base::Context(), entry_hooks);
        ReadAheadSettlesHook() = true;
      }
      EXPECT_EQ(runs[0].err, "");
      for (int run : {1, 2}) {
        SCOPED_TRACE(run);
        EXPECT_EQ(runs[run].err, runs[0].err);
        if (c.change) {
          EXPECT_EQ(blur(runs[run].log), blur(runs[0].log));
        } else {
          EXPECT_EQ(runs[run].log, runs[0].log);
        }
        if (c.hands_off) {
          EXPECT_GT(runs[run].handed_off, 0u);
        }
        // An unchanged tree's handed-off directories are taken without
        // being opened, every one of them (each found as its parent's
        // listing saw it, at every depth).
        if (c.hands_off && !c.change) {
          EXPECT_GT(runs[run].adopted, 0u);
          EXPECT_EQ(runs[run].adopted, runs[run].handed_off);
        }
        // Without a hook that sees each entry, listings come as ready
        // records.
        if (c.hands_off && !entry_hooks) {
          EXPECT_GT(runs[run].ready, 0u);
        } else if (entry_hooks) {
          EXPECT_EQ(runs[run].ready, 0u);
        }
      }
      EXPECT_EQ(runs[0].handed_off, 0u);
      EXPECT_EQ(runs[1].taken_along, 0u);
      if (std::string(c.name) == "many small directories") {
        EXPECT_GT(runs[2].taken_along, 30u);
        EXPECT_EQ(runs[2].handed_off, runs[1].handed_off);
      }
    }
  }
}

// Listings handed over come in the order the read-ahead sorted them (the
// walk does not sort them again), and the read-ahead queues directories
// by their paths compared a word at a time: names that sort differently
// as bytes than as text, share long prefixes, or hold bytes below '/'
// must give the walk's order and leave no directory to the walk itself.
TEST_F(FsSourceReadAhead, HandedOrderEqualsTheSortedOne) {
  const std::vector<std::string> names = {"a",
                                          "a-b",
                                          "a.b",
                                          "a b",
                                          "a0",
                                          "A",
                                          "Z",
                                          "\xc3\xa9t\xc3\xa9",
                                          "\xff",
                                          "~",
                                          "longcommonprefix_1",
                                          "longcommonprefix_10",
                                          "longcommonprefix_2",
                                          ".stfolder",
                                          "longcommonprefix/",
                                          "eightchr",
                                          "eightch",
                                          "eightchr-",
                                          "eightchq~"};
  TempTree t;
  size_t dirs = 0;
  // Each name as a directory at two levels and as a file beside it (with a
  // suffix), so files and directories interleave by name; ".stfolder" (odd
  // index) is a directory under its own name.
  for (size_t i = 0; i < names.size(); ++i) {
    std::string n = names[i];
    if (n.back() == '/') n.pop_back();
    const std::string d = n + (i % 2 ? "" : "_d");
    t.Dir(d);
    t.File(n + (i % 2 ? "_f" : ""));
    ++dirs;
    for (size_t j = 0; j < names.size(); j += 3) {
      std::string m = names[j];
      if (m.back() == '/') m.pop_back();
      t.Dir(d + "/" + m + "_sub");
      t.File(d + "/" + m);
      t.File(d + "/" + m + "_sub0");
      ++dirs;
    }
  }
  for (bool internal : {false, true}) {
    SCOPED_TRACE(internal ? "internal folders left out" : "all kept");
    FsSourceOptions o;
    o.exclude_internal = internal;
    HookedRun alone = HookedWalk(t.root(), 0, false, o);
    HookedRun handed = HookedWalk(t.root(), 3, false, o);
    EXPECT_EQ(alone.err, "");
    EXPECT_EQ(handed.err, "");
    EXPECT_EQ(handed.log, alone.log);
    // Every directory but the root (and, left out, the internal one and
    // what it holds) was handed over.
    const size_t left_out = internal ? 1 + (names.size() + 2) / 3 : 0;
    EXPECT_EQ(handed.handed_off, dirs - left_out);
  }
}

// More directories than the listings ahead of the walk keep descriptors
// for (1,024): the threads wait for the walk to let go of some and go on,
// and every directory is still handed over and taken without being opened.
TEST_F(FsSourceReadAhead, MoreDirectoriesThanKeptDescriptors) {
  TempTree t;
  size_t dirs = 0;
  for (int i = 0; i < 30; ++i) {
    const std::string d = "d" + std::to_string(i);
    t.Dir(d);
    ++dirs;
    for (int j = 0; j < 50; ++j) {
      t.Dir(d + "/e" + std::to_string(j));
      t.File(d + "/e" + std::to_string(j) + "/f");
      ++dirs;
    }
  }
  for (bool metadata : {false, true}) {
    SCOPED_TRACE(metadata ? "metadata" : "ordered");
    HookedRun alone = HookedWalk(t.root(), 0, metadata);
    HookedRun handed = HookedWalk(t.root(), 3, metadata);
    EXPECT_EQ(alone.err, "");
    EXPECT_EQ(handed.err, "");
    EXPECT_EQ(handed.log, alone.log);
    EXPECT_EQ(handed.handed_off, dirs);
    EXPECT_EQ(handed.adopted, dirs);
  }
}

// A directory the walk reads itself past its first batch has its names and
// metadata read a region of batches ahead, the next region on another
// thread; what it hands on, batch by batch and with the same timed metadata
// calls, is what reading one batch at a time gives (a filter of the
// caller's, asked of every entry, keeps the walk to that).
TEST(FsSourceRegions, EqualReadingBatchByBatch) {
  constexpr size_t kRegion = FsSource::kAheadBatches * FsSource::kBatchEntries;
  TempTree t;
  // The root: a partial region after two full ones; "exact": one full
  // region that ends the directory, so the next one read is empty.
  const size_t root_entries = 2 * kRegion + 700;
  const size_t exact_entries = FsSource::kBatchEntries + kRegion;
  t.Dir("exact");
  t.Dir("exact/sub");
  for (size_t i = 1; i < exact_entries; ++i) {
    t.File("exact/f" + std::to_string(i), std::string(i % 7, 'x'));
  }
  for (size_t i = 2; i < root_entries; ++i) {  // beside exact and ws
    const std::string n = "e" + std::to_string(i);
    if (i % 1000 == 0) {
      t.Dir(n);
      t.File(n + "/in");
    } else if (i % 997 == 0) {
      ASSERT_EQ(symlink("exact", (t.root() + "/" + n).c_str()), 0);
    } else {
      t.File(n, std::string(i % 5, 'y'));
    }
  }
  t.Dir("ws");  // the walk's workspace: left out
  t.File("ws/w");
  for (int threads : {0, 3}) {
    for (bool metadata : {false, true}) {
      SCOPED_TRACE(std::to_string(threads) + " threads, " +
                   (metadata ? "metadata" : "ordered"));
      FsSourceOptions by_batch;
      by_batch.exclude = [](const std::string&) { return false; };
      HookedRun ref = HookedWalk(t.root(), threads, metadata, by_batch, nullptr,
                                 base::Context(), false);
      HookedRun run = HookedWalk(t.root(), threads, metadata, {}, nullptr,
                                 base::Context(), false);
      EXPECT_EQ(ref.err, "");
      EXPECT_EQ(run.err, "");
      EXPECT_EQ(run.log, ref.log);
      const auto count = [&](const std::string& line) {
        return std::count(run.log.begin(), run.log.end(), line);
      };
      EXPECT_EQ(count("batch  512"), static_cast<long>(root_entries / 512));
      EXPECT_EQ(count("batch /exact 512"),
                static_cast<long>(exact_entries / 512));
      EXPECT_GT(count("info timed"), static_cast<long>(root_entries / 17 - 2));
    }
  }
}

TEST(FsSourceReadAheadRacing, EqualsTheWalkReadingAlone) {
  // Threads and walk as they come, without the settling of the tests
  // above: whatever each thread got to, the walk reports the same.
  TempTree t;
  for (int i = 0; i < 50; ++i) {
    std::string d = "d" + std::to_string((i * 13) % 50);
    t.Dir(d);
    t.Dir(d + "/a");
    t.Dir(d + "/a/b");
    t.File(d + "/a/b/f");
    for (int j = 0; j < 3; ++j) t.File(d + "/f" + std::to_string(j));
  }
  for (bool metadata : {false, true}) {
    HookedRun alone = HookedWalk(t.root(), 0, metadata);
    ASSERT_EQ(alone.err, "");
    for (int round = 0; round < 4; ++round) {
      HookedRun ahead = HookedWalk(t.root(), 1 + round * 2, metadata);
      EXPECT_EQ(ahead.err, "");
      EXPECT_EQ(ahead.log, alone.log);
    }
  }
}

TEST(FsSourceReadAheadRacing, PassingListingsUnderWayEqualsTheWalkAlone) {
  // The walk leaves out every "skip" subtree while threads list in it, slowly
  // (as from a cold disk): it passes listings still under way, which their
  // threads then drop, and waits for those it comes to.
  TempTree t;
  for (int i = 0; i < 12; ++i) {
    const std::string d = "d" + std::to_string(i);
    for (const char* dir : {"", "/skip", "/z"}) t.Dir(d + dir);
    t.File(d + "/f");
    t.File(d + "/z/f");
    for (int j = 0; j < 4; ++j) {
      const std::string s = d + "/skip/s" + std::to_string(j);
      t.Dir(s);
      t.Dir(s + "/deeper");
      t.File(s + "/deeper/f");
    }
  }
  HookedRun alone = HookedWalk(t.root(), 0, true);
  ASSERT_EQ(alone.err, "");
  ReadAheadListingHook() = [] {
    std::this_thread::sleep_for(std::chrono::microseconds(300));
  };
  for (int threads : {2, 7}) {
    HookedRun ahead = HookedWalk(t.root(), threads, true);
    EXPECT_EQ(ahead.err, "");
    EXPECT_EQ(ahead.log, alone.log) << threads << " threads";
  }
  ReadAheadListingHook() = nullptr;
}

TEST_F(FsSourceReadAhead, LargeDirectoryIsListedAheadWhenTheWindowHoldsIt) {
  TempTree t;
  t.Dir("big");
  for (int i = 0; i < 4200; ++i) t.File("big/n" + std::to_string(i));
  for (const char* d : {"p", "q", "r"}) {
    t.Dir(d);
    t.File(std::string(d) + "/f");
  }
  HookedRun alone = HookedWalk(t.root(), 0, false);
  ASSERT_EQ(alone.err, "");
  // The root is read first; p, q and r are handed off, and "big" too
  // unless half the window (about 0.7 MiB of a 12 MiB pool) cannot hold it.
  struct Case {
    uint64_t pool;  // 0: no memory scope, the whole window
    uint64_t handed_off;
  };
  for (Case c : {Case{0, 4}, Case{12 << 20, 3}}) {
    SCOPED_TRACE(c.pool);
    std::optional<internal::membudget::Pool> pool;
    FsSourceOptions o;
    if (c.pool != 0) {
      pool.emplace(c.pool);
      o.memory = pool->NewScope(0);
    }
    HookedRun run = HookedWalk(t.root(), 3, false, o);
    ASSERT_EQ(run.err, "");
    EXPECT_EQ(run.log, alone.log);
    EXPECT_EQ(run.handed_off, c.handed_off);
    EXPECT_EQ(run.adopted, c.handed_off);
  }
}

// A ready listing larger than the budget goes to runs in walk order, read
// back one after another: files before directories across runs, names
// that sort differently as bytes than as text or as signed bytes,
// subdirectories queued as they pass, and nothing left in the temporary
// directory.
TEST_F(FsSourceReadAhead, ReadyListingAboveTheBudgetEqualsTheSortedOne) {
  TempTree t;
  t.Dir("big");
  for (int i = 0; i < 200; ++i) {
    const int k = (i * 37) % 200;
    // Names longer than a word: alike for a word or more, high bytes first
    // or later in one.
    const std::string name =
        "big/" + std::string(k % 5 == 0 ? "\xc3\xa9" : "") + "common-prefix-" +
        std::string(k % 7 == 0 ? "\xc3\xa9" : "") +
        std::string(k % 3 == 0 ? "B" : "a") + std::to_string(k);
    if (k % 9 == 0) {
      t.Dir(name);
      t.File(name + "/inside");
    } else {
      t.File(name, std::string(k % 4, 'x'));
    }
  }
  t.Dir("small");
  t.File("small/f");
  TempTree spill_tree;
  const std::string spill = spill_tree.root();
  uint64_t written = 0;
  FsSourceOptions o;
  o.temp_dir = spill;
  o.on_temporary_write = [&written](uint64_t n) { written += n; };
  // Read alone, "big" is sorted in chunks of `budget` entries, and eight
  // runs or more are merged; listed ahead, never.
  for (int64_t budget : {7, 25, 199}) {
    const bool merged_alone = 200 / budget >= 8;
    for (bool metadata : {false, true}) {
      SCOPED_TRACE(std::to_string(budget) + (metadata ? " metadata" : ""));
      written = 0;
      HookedRun alone = HookedWalk(t.root(), 0, metadata, o, nullptr,
                                   base::Context(), false, budget);
      ASSERT_EQ(alone.err, "");
      const uint64_t written_alone = written;
      written = 0;
      HookedRun ahead = HookedWalk(t.root(), 3, metadata, o, nullptr,
                                   base::Context(), false, budget);
      ASSERT_EQ(ahead.err, "");
      EXPECT_EQ(ahead.log, alone.log);
      EXPECT_GT(ahead.ready, 0u);
      // Each entry of "big" went to a run once, none merged into another.
      if (merged_alone) {
        EXPECT_LT(written, written_alone);
      } else {
        EXPECT_EQ(written, written_alone);
      }
      EXPECT_TRUE(std::filesystem::is_empty(spill));
    }
  }
}

TEST_F(FsSourceReadAhead, AnAdoptedDirectoryReplacedIsNotReadByName) {
  // "p" is taken from a read-ahead thread without being opened by the
  // walk; its large child is read by the walk, through the descriptor the
  // read-ahead kept of "p" (as the walk alone holds "p" open) or, when none
  // was kept, by opening "p" by name. Replaced meanwhile by another
  // directory of the same name, "p" is either the directory it was or
  // counts as gone: nothing of the newcomer is read as if it were p's.
  for (bool metadata : {false, true}) {
    SCOPED_TRACE(metadata ? "metadata" : "ordered");
    TempTree t;
    t.Dir("p");
    t.File("p/a");
    t.Dir("p/big");
    for (int i = 0; i < 4200; ++i) t.File("p/big/n" + std::to_string(i));
    const std::string root = t.root();
    // A window too small for "p/big" (see above): the walk reads it.
    internal::membudget::Pool pool(12 << 20);
    HookedRun run = HookedWalk(
        root, 3, metadata, {.memory = pool.NewScope(0)},
        [&](const WalkEvent& ev) -> base::Error {
          if (ev.type == kWalkEntry && ev.info.path == "p/a") {
            EXPECT_EQ(rename((root + "/p").c_str(), (root + "/old").c_str()),
                      0);
            t.Dir("p");
            t.Dir("p/big");
            t.File("p/big/intruder");
          }
          return base::Error();
        });
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(run.adopted, 1u);
    size_t old_entries = 0;
    for (const std::string& line : run.log) {
      EXPECT_EQ(line.find("intruder"), std::string::npos) << line;
      if (line.starts_with("filter /p/big/n")) ++old_entries;
    }
    EXPECT_TRUE(old_entries == 0 || old_entries == 4200) << old_entries;
  }
}

TEST_F(FsSourceReadAhead, UnreadableDirectoriesAsTheWalkAlone) {
  TempTree t;
  t.Dir("open");
  t.File("open/f");
  t.Dir("open/locked");
  t.File("open/locked/secret");
  t.Dir("z");
  t.File("z/f");
  chmod((t.root() + "/open/locked").c_str(), 0);
  chmod(t.root().c_str(), 0755);
  pid_t pid = fork();
  if (pid == 0) {
    if (setgid(65534) != 0 || setuid(65534) != 0) _exit(3);
    for (bool skip : {false, true}) {
      FsSourceOptions o;
      o.skip_unreadable_dirs = skip;
      HookedRun alone = HookedWalk(t.root(), 0, false, o);
      HookedRun ahead = HookedWalk(t.root(), 3, false, o);
      if (alone.log != ahead.log || alone.err != ahead.err) _exit(4);
      if (skip != alone.err.empty()) _exit(5);
      if (ahead.handed_off == 0) _exit(6);
    }
    _exit(0);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  chmod((t.root() + "/open/locked").c_str(), 0755);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST_F(FsSourceReadAhead, TreesDeeperThanAPathCanName) {
  TempTree t;
  std::vector<std::string> names;
  for (int i = 0; i < 30; ++i) {
    names.push_back(std::string(199, 'n') + static_cast<char>('a' + i % 26));
  }
  MakeChain(t.root(), names);
  HookedRun alone = HookedWalk(t.root(), 0, true);
  HookedRun ahead = HookedWalk(t.root(), 3, true);
  int root_fd = ::open(t.root().c_str(), O_RDONLY | O_DIRECTORY);
  RemoveAt(root_fd, names[0].c_str());
  ::close(root_fd);
  EXPECT_EQ(alone.err, "");
  EXPECT_EQ(ahead.err, "");
  EXPECT_EQ(ahead.log, alone.log);
  // The shallow levels are handed over; those past PATH_MAX are read by
  // the walk.
  EXPECT_GT(ahead.handed_off, 0u);
}

TEST_F(FsSourceReadAhead, CancelLeavesNoThreadAndNoDescriptor) {
  TempTree t;
  AddWideDirs(t, 60);
  // Large listings whose metadata the threads share when the walk stops.
  for (const char* d : {"d1/big", "d2/big"}) {
    t.Dir(d);
    for (int i = 0; i < 4200; ++i)
      t.File(std::string(d) + "/n" + std::to_string(i));
  }
  for (int stop_at : {3, 40, 150}) {
    SCOPED_TRACE(stop_at);
    const size_t threads = base::ThreadCount();
    const size_t fds = CountProc("/proc/self/fd");
    {
      base::CancelScope cancel{base::Context()};
      int events = 0;
      auto src = FsSource::Open(t.root(), {.read_ahead_threads = 4});
      ASSERT_TRUE(src.has_value());
      // Settling once, the walk holds listings taken along (and their
      // descriptors) when it stops.
      base::Error err = WalkOrderedEvents(cancel.ctx(), **src, "", {},
                                          SettleOnce([&](const WalkEvent&) {
                                            if (++events == stop_at)
                                              cancel.Cancel();
                                            return base::Error();
                                          }));
      EXPECT_TRUE(base::Is(err, base::kErrCanceled)) << err.Message();
      ReadAheadSettlesHook() = true;
    }
    EXPECT_EQ(base::ThreadCountDownTo(threads), threads);
    EXPECT_EQ(CountProc("/proc/self/fd"), fds);
  }
}

// The descriptors of directories the walk has left are closed by the
// read-ahead threads, or by the walk when they stop: a finished walk (also
// one with a metadata walk's frozen ends) leaves the source holding its
// root alone, and the same events as the walk reading alone.
TEST_F(FsSourceReadAhead, FinishedWalkLeavesNoDescriptorOfTheTree) {
  TempTree t;
  AddWideDirs(t, 200);
  for (int threads : {0, 4}) {
    SCOPED_TRACE(threads);
    const size_t fds = CountProc("/proc/self/fd");
    auto src = FsSource::Open(t.root(), {.read_ahead_threads = threads});
    ASSERT_TRUE(src.has_value());
    int events = 0;
    base::Error err = WalkOrderedEvents(base::Context(), **src, "", {},
                                        [&](const WalkEvent&) {
                                          ++events;
                                          return base::Error();
                                        });
    ASSERT_FALSE(err) << err.Message();
    EXPECT_EQ(events, 200 * 5 + 1);
    EXPECT_EQ(CountProc("/proc/self/fd"), fds + 1);  // the root's
  }
}

TEST_F(FsSourceReadAhead, MemoryScopeBoundsTheWindow) {
  TempTree t;
  for (int i = 0; i < 30; ++i) {
    std::string d = "d" + std::to_string(i);
    t.Dir(d);
    for (int j = 0; j < 20; ++j) t.File(d + "/f" + std::to_string(j));
  }
  HookedRun alone = HookedWalk(t.root(), 0, false);
  ASSERT_EQ(alone.err, "");
  struct Case {
    uint64_t pool;
    bool hands_off;
  };
  // 4 MiB: an eighth is below the 1 MiB least window, so no read-ahead;
  // 12 MiB: a window of about 1.4 MiB.
  for (Case c :
       {Case{4 << 20, false}, Case{12 << 20, true}, Case{256 << 20, true}}) {
    SCOPED_TRACE(c.pool);
    internal::membudget::Pool pool(c.pool);
    internal::membudget::Scope scope = pool.NewScope(0);
    HookedRun run = HookedWalk(t.root(), 3, false, {.memory = scope});
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(run.log, alone.log);
    EXPECT_EQ(run.handed_off > 0, c.hands_off);
    auto st = scope.GetStats();
    EXPECT_EQ(st.used, 0u);
    EXPECT_LE(st.peak, c.pool);
  }
}

// Listings beyond twice the least window: the threads fill it, stop, and
// are woken again as the walk drains it, to the end of the walk.
TEST_F(FsSourceReadAhead, AFullWindowDrainsAndRefills) {
  TempTree t;
  for (int i = 0; i < 80; ++i) {
    std::string d = "d" + std::to_string(i);
    t.Dir(d);
    for (int j = 0; j < 150; ++j) t.File(d + "/file-" + std::to_string(j));
  }
  HookedRun alone = HookedWalk(t.root(), 0, false);
  ASSERT_EQ(alone.err, "");
  for (bool settle : {true, false}) {
    SCOPED_TRACE(settle);
    ReadAheadSettlesHook() = settle;
    internal::membudget::Pool pool(12 << 20);  // a window of about 1.4 MiB
    HookedRun run =
        HookedWalk(t.root(), 3, false, {.memory = pool.NewScope(0)});
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(run.log, alone.log);
    if (settle) {
      EXPECT_GT(run.handed_off, 40u);
    }
  }
}

// Threads are added while the walk waits for listings that wait in the
// kernel (a cold cache; here a read-ahead thread sleeping before each
// listing), not on a warm tree; the walk reports the same either way.
TEST(FsSourceReadAheadThreads, GrowOnlyWhileListingsWait) {
  if (std::thread::hardware_concurrency() < 2) GTEST_SKIP() << "one core";
  TempTree t;
  AddWideDirs(t, 150);
  HookedRun alone = HookedWalk(t.root(), 0, true);
  ASSERT_EQ(alone.err, "");
  HookedRun warm = HookedWalk(t.root(), -1, true);
  EXPECT_EQ(warm.err, "");
  EXPECT_EQ(warm.log, alone.log);
  EXPECT_GT(warm.read_ahead_peak, 0u);
  ReadAheadListingHook() = [] {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  };
  HookedRun cold = HookedWalk(t.root(), -1, true);
  ReadAheadListingHook() = nullptr;
  EXPECT_EQ(cold.err, "");
  EXPECT_EQ(cold.log, alone.log);
  EXPECT_GT(cold.read_ahead_peak, warm.read_ahead_peak);
  EXPECT_LE(cold.read_ahead_peak, 15u);
}

}  // namespace
}  // namespace walker
