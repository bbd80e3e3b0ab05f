/*
 * Runs captures against an in-memory source and checks the resulting status, warning, size, hash
 * and extents. Scenarios are scripted through two hooks: on_stat runs before a stat is answered
 * and on_read after a chunk has been copied, so a test can alter or erase a node at an exact point
 * of the capture. The tests rely on a capture making its first stat before the read and its second
 * after it, so a hook acting on n == 2 simulates a change during the read. Stat, Open and Read
 * look the node up by path again, so an edit shows at once.
 */
#include "reduvoduvi/capture/capture.h"

#include <gtest/gtest.h>

#include <map>
#include <thread>

#include "base/oserror.h"

namespace reduvoduvi::capture {
namespace {

// An in-memory source whose files can change between and during reads.
class FakeSource : public FileSource {
 public:
  // info and content are independent, so a test can make the stat disagree with the bytes that a
  // read delivers.
  struct Node {
    FileInfo info;
    std::string content;
    // When set, Open returns it while Stat still succeeds: a file that can be seen but not read.
    base::Error open_err;
  };
  std::map<std::string, Node, std::less<>> nodes;
  // Counts the stats of all paths together, so a hook that tests for a given n needs a fresh
  // source for its capture.
  int stats = 0;
  // Called after each read of a file with the bytes read so far.
  std::function<void(FakeSource&, uint64_t)> on_read;
  // Called before the n-th stat (1-based).
  std::function<void(FakeSource&, int)> on_stat;

  void Put(const std::string& path, std::string content, int64_t mtime = 1) {
    Node n;
    n.info.path = path;
    // Taken before content is moved into the node below, since a moved-from string has no reliable
    // length.
    n.info.size = static_cast<int64_t>(content.size());
    n.info.mod_time = mtime;
    n.info.change_time = mtime;
    n.info.file_id = "1:2";
    n.content = std::move(content);
    nodes[path] = std::move(n);
  }

  base::Result<FileInfo> Stat(const base::Context&,
                              std::string_view path) override {
    ++stats;
    // Runs before the lookup, so an edit made by the hook is already part of the info this same
    // call returns.
    if (on_stat) on_stat(*this, stats);
    auto it = nodes.find(path);
    if (it == nodes.end()) return base::Fail(kErrNotExist);
    return it->second.info;
  }

  base::Result<std::unique_ptr<format::ReadCloser>> Open(
      const base::Context&, std::string_view path) override {
    auto it = nodes.find(path);
    if (it == nodes.end()) return base::Fail(kErrNotExist);
    if (it->second.open_err) return base::Fail(it->second.open_err);
    return std::unique_ptr<format::ReadCloser>(
        new Reader(*this, std::string(path)));
  }

 private:
  class Reader : public format::ReadCloser {
   public:
    Reader(FakeSource& s, std::string path) : s_(s), path_(std::move(path)) {}
    base::Result<size_t> Read(std::span<uint8_t> out) override {
      auto it = s_.nodes.find(path_);
      if (it == s_.nodes.end()) return base::Fail(kErrNotExist);
      const std::string& c = it->second.content;
      // The end of the content is a read of 0 bytes. The test is >= because a hook may shrink the
      // content below pos_.
      if (pos_ >= c.size()) return 0;
      // At most 7 bytes a read, so that even short files take several reads with a hook call
      // between them: 30 bytes arrive as 7, 7, 7, 7 and 2.
      size_t n = std::min<size_t>({out.size(), c.size() - pos_, 7});
      std::memcpy(out.data(), c.data() + pos_, n);
      pos_ += n;
      // Must stay the last use of the node: the hook may erase it, which leaves `it` and `c`
      // dangling. Only the local n is needed afterwards.
      if (s_.on_read) s_.on_read(s_, pos_);
      return n;
    }
    base::Error Close() override { return {}; }

   private:
    FakeSource& s_;
    std::string path_;
    size_t pos_ = 0;
  };
};

format::Hash32 H(std::string_view s) { return format::HashBytes(s); }

TEST(CaptureTest, NormalAndEmpty) {
  FakeSource src;
  src.Put("a", "hello world");
  src.Put("e", "");
  auto ledger = std::make_shared<Ledger>();
  StreamOptions opts{.ledger = ledger, .extent_start = 40};
  CapturedFile f = CaptureFileStream({}, src, "a", nullptr, opts);
  EXPECT_EQ(f.status, "normal");
  EXPECT_EQ(f.warning_kind, "");
  EXPECT_EQ(f.captured_size, 11u);
  EXPECT_EQ(f.captured_content_hash, H("hello world"));
  // The extent begins at the given extent_start, 40, and covers the 11 captured bytes. The empty
  // file below has no extent at all rather than one of length 0.
  EXPECT_EQ(f.captured_extents, (std::vector<CapturedExtent>{{40, 11}}));
  EXPECT_EQ(f.info.size, 11);

  CapturedFile e = CaptureFileStream({}, src, "e", nullptr, opts);
  EXPECT_EQ(e.status, "normal");
  // An opened but empty file has the hash of zero bytes, which differs from the all-zero value of
  // a file that was never opened.
  EXPECT_EQ(e.captured_content_hash, H(""));
  EXPECT_TRUE(e.captured_extents.empty());

  EXPECT_EQ(ledger->Records().size(), 2u);
  auto [rec, ok] = ledger->Get("a");
  ASSERT_TRUE(ok);
  EXPECT_EQ(rec.backup_state, 0);
  EXPECT_EQ(rec.bytes, 11u);
  EXPECT_FALSE(ledger->Get("zzz").second);
}

TEST(CaptureTest, FailuresBecomeStatuses) {
  FakeSource src;
  // Missing at the first stat.
  CapturedFile gone = CaptureFileStream({}, src, "x", nullptr, {});
  EXPECT_EQ(gone.status, "deleted_during_backup");
  EXPECT_EQ(gone.warning_kind, "file_deleted_during_read");
  // No stat succeeded, so there is no record to hand back; in the permission case below the stat
  // came first and info is filled.
  EXPECT_TRUE(gone.info.path.empty());
  EXPECT_TRUE(gone.captured_content_hash.IsZero());
  EXPECT_EQ(BackupStateOf(gone.status), 2);

  // Permission refused at open: the OS error counts too.
  src.Put("p", "secret");
  src.nodes["p"].open_err = base::NewPathError("open", "p", EACCES);
  CapturedFile denied = CaptureFileStream({}, src, "p", nullptr, {});
  EXPECT_EQ(denied.status, "permission_denied");
  EXPECT_EQ(denied.warning_kind, "permission_denied");
  EXPECT_EQ(denied.info.path, "p");
  EXPECT_EQ(BackupStateOf(denied.status), 3);

  // Deleted while read: the bytes so far are kept, Info is the first stat.
  src.Put("d", std::string(30, 'd'));
  // The second read brings pos to 14 and erases the node, so the third read fails with
  // kErrNotExist after exactly 14 bytes were hashed.
  src.on_read = [](FakeSource& s, uint64_t pos) {
    if (pos >= 14) s.nodes.erase("d");
  };
  CapturedFile mid = CaptureFileStream({}, src, "d", nullptr, {});
  EXPECT_EQ(mid.status, "deleted_during_backup");
  EXPECT_EQ(mid.captured_size, 14u);
  EXPECT_EQ(mid.captured_content_hash, H(std::string(14, 'd')));
  EXPECT_EQ(mid.captured_extents.size(), 1u);
  EXPECT_EQ(mid.info.size, 30);
  src.on_read = nullptr;

  // A cancelled scope: read_error with the scope's error.
  src.Put("c", "abc");
  base::CancelScope scope{base::Context()};
  // The fake source ignores its context, so the cancellation has to be noticed by the capture
  // itself.
  scope.Cancel();
  CapturedFile cancelled =
      CaptureFileStream(scope.ctx(), src, "c", nullptr, {});
  EXPECT_EQ(cancelled.status, "read_error");
  EXPECT_TRUE(base::Is(cancelled.err, base::kErrCanceled));
  EXPECT_EQ(cancelled.warning_kind, "read_error");
}

TEST(CaptureTest, ChangesDuringRead) {
  struct Case {
    std::string name;
    std::function<void(FileInfo&)> change;
    std::string want;
  };
  // One field is changed per case while size and content stay equal. A mode change alone is the
  // negative case: it is not among the fields that count as a change.
  const std::vector<Case> cases = {
      {"mtime", [](FileInfo& i) { i.mod_time = 99; }, "file_changed"},
      {"ctime", [](FileInfo& i) { i.change_time = 99; }, "file_changed"},
      {"file id", [](FileInfo& i) { i.file_id = "1:3"; }, "file_changed"},
      {"mode only", [](FileInfo& i) { i.mode = 0777; }, ""},
  };
  for (const Case& c : cases) {
    FakeSource src;
    src.Put("f", "0123456789");
    src.on_stat = [&](FakeSource& s, int n) {
      if (n == 2) c.change(s.nodes["f"].info);
    };
    CapturedFile f = CaptureFileStream({}, src, "f", nullptr, {});
    EXPECT_EQ(f.warning_kind, c.want) << c.name;
    EXPECT_EQ(f.status, c.want.empty() ? "normal" : "captured_with_warning")
        << c.name;
    // After a clean read info comes from the second stat: in the mtime case it holds 99, not the 1
    // that Put stored.
    EXPECT_EQ(f.info.mod_time, src.nodes["f"].info.mod_time) << c.name;
  }
}

TEST(CaptureTest, Caps) {
  struct Case {
    std::string name;
    std::string content;
    StreamOptions opts;
    std::function<void(FakeSource&, int)> on_stat;
    uint64_t want_size;
    std::string want_warning;
  };
  // Builds a hook that grows the file at the second stat, when the read is over, so the captured
  // size stays at the old 100 bytes. n is captured by value because the hook outlives this call.
  auto grow_to = [](size_t n) {
    return [n](FakeSource& s, int stat) {
      if (stat == 2) {
        s.nodes["f"].content.resize(n, 'g');
        s.nodes["f"].info.size = static_cast<int64_t>(n);
      }
    };
  };
  // Reaching a size cap counts as truncated even if the file ends exactly there. For growth, ratio
  // 1.5 of 100 bytes allows 150: growing to 150 is only a change, growing to 151 is a truncation.
  const std::vector<Case> cases = {
      {"max size 100 of 1000",
       std::string(1000, 'x'),
       {.max_captured_size = 100},
       nullptr,
       100,
       "file_changed_and_truncated"},
      {"max size 100 of exactly 100",
       std::string(100, 'x'),
       {.max_captured_size = 100},
       nullptr,
       100,
       "file_changed_and_truncated"},
      {"ratio 1.5, grew after read",
       std::string(100, 'x'),
       {.max_growth_ratio = 1.5},
       grow_to(151),
       100,
       "file_changed_and_truncated"},
      {"ratio 1.5, grew within",
       std::string(100, 'x'),
       {.max_growth_ratio = 1.5},
       grow_to(150),
       100,
       "file_changed"},
      {"deadline passed",
       "abc",
       {.max_duration = std::chrono::nanoseconds(1)},
       nullptr,
       0,
       "file_changed_and_truncated"},
  };
  for (const Case& c : cases) {
    FakeSource src;
    src.Put("f", c.content);
    src.on_stat = c.on_stat;
    CapturedFile f = CaptureFileStream(
        {}, src, "f",
        [&](const base::Context&, format::Reader& r) -> base::Error {
          // Sleeping 2 ms before the first read outlasts the 1 ns limit with certainty, so the
          // expected size of 0 does not depend on timing.
          if (c.opts.max_duration.count() > 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
          }
          std::vector<uint8_t> buf(64);
          for (;;) {
            auto n = r.Read(buf);
            if (!n) return n.error();
            if (*n == 0) return {};
          }
        },
        c.opts);
    EXPECT_EQ(f.captured_size, c.want_size) << c.name;
    EXPECT_EQ(f.warning_kind, c.want_warning) << c.name;
  }
}

TEST(CaptureTest, GrowthFromEmptyIsCappedAtTheAllowance) {
  FakeSource src;
  src.Put("f", "");
  // The file grows to 1000 bytes between the first stat and the read.
  src.on_stat = [](FakeSource& s, int n) {
    // Only the content grows here, so the first stat still says 0 and the cap becomes 0 + 10 = 10
    // bytes. The recorded size follows at the second stat.
    if (n == 1) s.nodes["f"].content = std::string(1000, 'g');
    if (n == 2) s.nodes["f"].info.size = 1000;
  };
  CapturedFile f =
      CaptureFileStream({}, src, "f", nullptr, {.max_growth_bytes = 10});
  EXPECT_EQ(f.captured_size, 10u);
  EXPECT_EQ(f.warning_kind, "file_changed_and_truncated");
}

TEST(CaptureTest, ByteCapIsTheSmallestAllowance) {
  EXPECT_EQ(MaxCaptureBytes(100, {}), 0u);
  EXPECT_EQ(MaxCaptureBytes(100, {.max_captured_size = 500}), 500u);
  // The smaller of 100 + 10 and 500 wins.
  EXPECT_EQ(
      MaxCaptureBytes(100, {.max_growth_bytes = 10, .max_captured_size = 500}),
      110u);
  EXPECT_EQ(MaxCaptureBytes(100, {.max_growth_ratio = 1.5}), 150u);
  // A ratio of an empty file allows 0 bytes, and 0 stands for no cap, so a ratio alone does not
  // bound a file first seen empty.
  EXPECT_EQ(MaxCaptureBytes(0, {.max_growth_ratio = 1.5}), 0u);
  // Saturates instead of wrapping to a tiny cap.
  EXPECT_EQ(MaxCaptureBytes(100, {.max_growth_bytes = UINT64_MAX}), UINT64_MAX);
  // The product lies far outside uint64_t, where a plain conversion from double would be
  // undefined.
  EXPECT_EQ(MaxCaptureBytes(INT64_MAX, {.max_growth_ratio = 1e300}),
            UINT64_MAX);
}

}  // namespace
}  // namespace reduvoduvi::capture
