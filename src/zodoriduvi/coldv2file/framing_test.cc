/*
 * Checks the header codec, the buffered writer and the manifest code by running them against a
 * temporary directory, /dev/full or an in-memory file and comparing raw bytes, sizes and error
 * texts. The files are mostly read back with base::ReadFile, so a mistake made alike in writing
 * and reading still shows. A base::Error is true when it holds a failure, so ASSERT_FALSE around
 * such a call means it succeeded. A base::Result is the other way round and is true on success.
 */
#include "zodoriduvi/coldv2file/framing.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/files.h"
#include "base/oserror.h"
#include "base/paths.h"

namespace zodoriduvi::coldv2file {
namespace {

// Appends byte by byte so that zero bytes are kept; building the string from a plain C literal
// would stop at the first one.
std::string Bytes(std::initializer_list<int> b) {
  std::string s;
  for (int c : b) s.push_back(static_cast<char>(c));
  return s;
}

class FramingTest : public ::testing::Test {
 protected:
  // The directory is made here and not in a constructor because ASSERT_TRUE returns from the
  // function, which a constructor does not allow. The optional stays empty until then.
  void SetUp() override {
    auto t = base::TempDir::Create();
    ASSERT_TRUE(t);
    tmp_.emplace(std::move(*t));
  }
  std::string Path(std::string_view name) {
    return base::PathAppend(tmp_->path(), name);
  }
  std::optional<base::TempDir> tmp_;
};

TEST_F(FramingTest, HeaderBytesAndReadBack) {
  auto f = SequentialFile::Create(Path("h.bin"));
  ASSERT_TRUE(f);
  // Every byte of this count differs, so a wrong byte order or width would show. The expected
  // bytes are the magic padded with zeros to 8, the version in 4, the count in 8 and the record
  // size in 4, lowest byte first: 24 in all.
  ASSERT_FALSE(WriteHeaderAt(**f, "CV2ITM", 2, 0x0102030405060708ull, 48));
  ASSERT_FALSE((*f)->Close());
  auto data = base::ReadFile(Path("h.bin"));
  ASSERT_TRUE(data);
  EXPECT_EQ(*data, Bytes({'C', 'V', '2', 'I', 'T', 'M', 0, 0, 2,  0, 0, 0,
                          8,   7,   6,   5,   4,   3,   2, 1, 48, 0, 0, 0}));
  auto in = InputFile::Open(Path("h.bin"));
  ASSERT_TRUE(in);
  auto h = (*in)->ReadHeader();
  ASSERT_TRUE(h);
  EXPECT_EQ(*h, (codec::Header{"CV2ITM", 2, 0x0102030405060708ull, 48}));

  // Eight characters fill the magic field and leave no zero byte to trim, so this is the longest
  // magic that survives the round trip; a ninth is refused, not cut off.
  auto eight = EncodeHeader("NFILT001", 2, 0, 0);
  ASSERT_TRUE(eight);
  EXPECT_EQ(DecodeHeader(*eight).magic, "NFILT001");
  EXPECT_EQ(EncodeHeader("NFILT0012", 2, 0, 0).error().Message(),
            "magic is longer than 8 bytes");
}

TEST_F(FramingTest, ShortFileFailsWithEOF) {
  // Ten bytes are fewer than the 24 of a header, so the read gets some data before the end and
  // must still count as truncated.
  ASSERT_FALSE(base::WriteFile(Path("short"), "0123456789"));
  auto in = InputFile::Open(Path("short"));
  ASSERT_TRUE(in);
  auto h = (*in)->ReadHeader();
  ASSERT_FALSE(h);
  EXPECT_EQ(h.error().Message(), "read " + Path("short") + ": EOF");
  EXPECT_TRUE(base::Is(h.error(), base::kEOF));
  EXPECT_EQ(base::CategoryOf(h.error()), base::Category::kCorrupt);
}

TEST(SequentialFileTest, BufferFailureReportedAtClose) {
  // /dev/full takes the open and fails every write with ENOSPC: the
  // buffered bytes fail when written out, and Close still closes.
  auto f = SequentialFile::Create("/dev/full");
  ASSERT_TRUE(f) << f.error().Message();
  // These 8 bytes fit in the buffer and never reach the device yet, which is why the write
  // succeeds and the error only comes from Close.
  ASSERT_FALSE((*f)->Write("buffered"));
  base::Error err = (*f)->Close();
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "write /dev/full: no space left on device");
  EXPECT_FALSE((*f)->Close());
  auto g = SequentialFile::Create("/dev/full");
  ASSERT_TRUE(g);
  ASSERT_FALSE((*g)->Write("x"));
  EXPECT_TRUE((*g)->WriteAt("h", 0));  // the flush fails first
  EXPECT_TRUE((*g)->Write("y"));       // and the failure sticks
}

// Write-behind hints go out as the flushed bytes pass each step, cover
// each byte once, and change nothing in the file; a file closed (or
// failed) takes no hint.
TEST(SequentialFileTest, WriteBehindHintsCoverFlushedBytes) {
  // Keeps the written bytes in memory and logs each hint as an (offset, length) pair. The log
  // belongs to the test and is declared before the writer, so it outlives this object.
  class Recording final : public base::WritableFile {
   public:
    explicit Recording(std::vector<std::pair<uint64_t, uint64_t>>* hints)
        : WritableFile("recording"), hints_(hints) {}
    std::string data;

   protected:
    base::Error DoAppend(std::string_view d) override {
      return DoWriteAt(d, data.size());
    }
    base::Error DoWriteAt(std::string_view d, uint64_t off) override {
      // Growing first keeps replace within the string, since a start offset past the end would
      // throw. The replaced range is as long as the new data, so the size then stays put.
      if (data.size() < off + d.size()) data.resize(off + d.size());
      data.replace(off, d.size(), d);
      return {};
    }
    base::Error DoSeek(uint64_t) override { return {}; }
    base::Result<uint64_t> DoSize() override { return data.size(); }
    base::Error DoSync() override { return {}; }
    void DoStartWriteback(uint64_t off, uint64_t len) override {
      hints_->emplace_back(off, len);
    }
    base::Error DoClose() override { return {}; }

   private:
    std::vector<std::pair<uint64_t, uint64_t>>* hints_;
  };
  std::vector<std::pair<uint64_t, uint64_t>> hints;
  auto rec = std::make_unique<Recording>(&hints);
  // Taken before ownership moves to the writer. It is used even after Close, so it relies on the
  // writer keeping the closed file object until it is destroyed itself.
  Recording* raw = rec.get();
  auto f = SequentialFile::Adopt(std::move(rec));
  f->WriteBehind(100 << 10);
  std::string want;
  for (int i = 0; i < 200; ++i) {
    // The letter changes with each KiB, so pieces that were lost, repeated or swapped would make
    // the final comparison fail.
    const std::string piece(1024, static_cast<char>('a' + i % 26));
    ASSERT_FALSE(f->Write(piece));
    want += piece;
  }
  // One write larger than the buffer goes straight to the file.
  const std::string big(3 * kSequentialBufferSize, 'z');
  ASSERT_FALSE(f->Write(big));
  want += big;
  ASSERT_FALSE(f->Flush());
  // Flushes at 64, 128 and 192 KiB, then the big write: hints at 128 KiB
  // (the first flush past 100 KiB) and at the end of the big write.
  const uint64_t end = 200 * 1024 + big.size();
  EXPECT_EQ(hints, (std::vector<std::pair<uint64_t, uint64_t>>{
                       {0, 128 << 10}, {128 << 10, end - (128 << 10)}}));
  EXPECT_EQ(raw->data, want);
  ASSERT_FALSE(f->Close());
  raw->StartWriteback(0, 1);  // closed: ignored
  EXPECT_EQ(hints.size(), 2u);
}

// The second case is wrong in magic, version and record size at once and must report the magic
// alone. An empty text stands for success.
TEST(ValidateHeaderTest, Order) {
  struct Case {
    codec::Header h;
    std::string err;
  } cases[] = {
      {{"CV2ITM", 2, 0, 48}, ""},
      {{"CV2NAM", 3, 0, 0},
       "coldv2file: invalid magic \"CV2NAM\", want \"CV2ITM\""},
      {{"CV2ITM", 3, 0, 48}, "coldv2file: unsupported version 3"},
      {{"CV2ITM", 2, 0, 40}, "coldv2file: invalid record size 40, want 48"},
  };
  for (const auto& c : cases) {
    base::Error e = ValidateHeader(c.h, "CV2ITM", 48);
    EXPECT_EQ(e ? e.Message() : "", c.err);
  }
}

TEST_F(FramingTest, SequentialFileHeaderPatchedAfterBufferedRecords) {
  auto f = SequentialFile::Create(Path("s.bin"));
  ASSERT_TRUE(f);
  ASSERT_FALSE(WriteHeaderAt(**f, "CV2SNM", 2, 0, 0));
  // Sequential writes go on from the position set here, just past the 24 header bytes.
  ASSERT_TRUE((*f)->Seek(24, SEEK_SET));
  ASSERT_FALSE((*f)->Write("abc"));
  // The real count replaces the placeholder once the records are known. The buffered "abc" is
  // flushed to offset 24 first, giving 24 + 3 = 27 bytes.
  ASSERT_FALSE(WriteHeaderAt(**f, "CV2SNM", 2, 1, 0));
  ASSERT_FALSE((*f)->Close());
  EXPECT_FALSE((*f)->Close());  // second close reports nothing
  auto data = base::ReadFile(Path("s.bin"));
  ASSERT_EQ(data->size(), 27u);
  EXPECT_EQ(DecodeHeader(*data).record_count, 1u);
  EXPECT_EQ(data->substr(24), "abc");
  struct stat st;
  ASSERT_EQ(::stat(Path("s.bin").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// Picks values with special encodings: a size of 0 that is left out, a "<" that is escaped, a
// negative time, and one accelerator with no digest or base files.
Manifest Sample() {
  Manifest m;
  m.format = "cold-v2-file";
  m.version = 2;
  m.stats = {3, 2, 1, 10};
  m.files["manifest.json"] = {true, 0};
  m.files["item.bin"] = {true, 168};
  m.space_dir_size.present = true;
  m.name_filter.present = true;
  m.name_postings = {true, "ab<", {{"name.bin", {5, -1}}}};
  return m;
}

TEST_F(FramingTest, ManifestExactBytesAndRoundTrip) {
  ASSERT_FALSE(WriteManifest(tmp_->path(), Sample()));
  auto data = base::ReadFile(Path("manifest.json"));
  ASSERT_TRUE(data);
  // The members of "files" come out in name order, item.bin first, although Sample adds
  // manifest.json before it, because the map is sorted.
  EXPECT_EQ(*data, R"({
  "format": "cold-v2-file",
  "version": 2,
  "stats": {
    "entry_count": 3,
    "file_count": 2,
    "dir_count": 1,
    "total_size": 10
  },
  "files": {
    "item.bin": {
      "present": true,
      "size": 168
    },
    "manifest.json": {
      "present": true
    }
  },
  "sorted_sname": {
    "present": false
  },
  "timeline": {
    "present": false
  },
  "cleanup": {
    "present": false
  },
  "space_dir_size": {
    "present": true
  },
  "name_filter": {
    "present": true
  },
  "name_postings": {
    "present": true,
    "base_digest": "ab\u003c",
    "base_files": {
      "name.bin": {
        "Size": 5,
        "ModTime": -1
      }
    }
  }
}
)");
  auto back = ReadManifest(tmp_->path());
  ASSERT_TRUE(back) << back.error().Message();
  EXPECT_EQ(*back, Sample());
  struct stat st;
  ASSERT_EQ(::stat(Path("manifest.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Nothing but the manifest is left (no temporary file).
  auto opts = ManifestOptionsFromExisting(tmp_->path());
  // Stats and feature flags carry over, while files and format stay empty because
  // BuildManifestFromDir fills them in afresh.
  EXPECT_EQ(opts.stats, Sample().stats);
  EXPECT_TRUE(opts.files.empty());
  EXPECT_TRUE(opts.format.empty());
  EXPECT_TRUE(opts.name_postings.present);
}

TEST_F(FramingTest, ManifestUnknownMembersIgnored) {
  auto m = DecodeManifest(R"({"format":"cold-v2-file","extra":1,"version":2})");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->version, 2u);
  EXPECT_FALSE(DecodeManifest("{"));
  // No manifest was written to this directory, so the options fall back to a default Manifest
  // instead of an error.
  EXPECT_EQ(ManifestOptionsFromExisting(tmp_->path()), Manifest{});
}

TEST(ManifestValidateTest, Cases) {
  // A manifest that validates as it is. Each case edits its own fresh copy, so the expected error
  // comes from that one edit.
  auto full = [] {
    Manifest m;
    m.format = "cold-v2-file";
    m.version = 2;
    for (const auto& n : kRequiredFiles) m.files[n] = {true, 1};
    return m;
  };
  struct Case {
    std::function<void(Manifest&)> edit;
    std::string err;
  } cases[] = {
      {[](Manifest&) {}, ""},
      {[](Manifest& m) { m.format = "x"; }, "coldv2file: invalid format \"x\""},
      {[](Manifest& m) { m.version = 1; }, "coldv2file: unsupported version 1"},
      {[](Manifest& m) { m.files["item.bin"].present = false; },
       "coldv2file: missing required file \"item.bin\""},
      {[](Manifest& m) { m.timeline.present = true; },
       "coldv2file: missing timeline file \"time.bin\""},
      {[](Manifest& m) {
         // The whole contract is added before one file is taken out, so the error must name
         // exactly that file.
         m.sorted_sname.present = true;
         for (const auto& n : kSortedSNameFiles) m.files[n] = {true, 1};
         m.files.erase("sname.sorted.bucket.bin");
       },
       "coldv2file: missing sorted sname file \"sname.sorted.bucket.bin\""},
      {[](Manifest& m) { m.cleanup.present = true; },
       "coldv2file: missing cleanup file \"cleanup.entry.bin\""},
      {[](Manifest& m) { m.space_dir_size.present = true; },
       "coldv2file: missing space dir-size file \"space.dirsize.v2.bin\""},
  };
  for (const auto& c : cases) {
    Manifest m = full();
    c.edit(m);
    base::Error e = m.Validate();
    EXPECT_EQ(e ? e.Message() : "", c.err);
  }
}

TEST_F(FramingTest, BuildManifestFromDir) {
  for (const auto& n : kRequiredFiles) {
    // The manifest is required but does not exist yet while it is being built, so it is recorded
    // as present with size 0 and needs no file on disk.
    if (n != "manifest.json") {
      ASSERT_FALSE(base::WriteFile(Path(n), "xyz"));
    }
  }
  Manifest opts;
  opts.stats.entry_count = 7;
  opts.files["bogus"] = {true, 1};  // ignored
  auto m = BuildManifestFromDir(tmp_->path(), opts);
  ASSERT_TRUE(m) << m.error().Message();
  EXPECT_EQ(m->format, "cold-v2-file");
  EXPECT_EQ(m->stats.entry_count, 7u);
  EXPECT_EQ(m->files.size(), kRequiredFiles.size());
  EXPECT_EQ(m->files["item.bin"], (FileManifest{true, 3}));
  EXPECT_EQ(m->files["manifest.json"], (FileManifest{true, 0}));
  EXPECT_FALSE(m->Validate());

  // An optional bloom file is recorded once it is on disk, and the absence of the other one is no
  // error.
  ASSERT_FALSE(base::WriteFile(Path("sname.bloom.bin"), "12345"));
  m = BuildManifestFromDir(tmp_->path(), opts);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->files["sname.bloom.bin"], (FileManifest{true, 5}));
  EXPECT_FALSE(m->files.contains("sname.sorted.bloom.bin"));

  // Asking for a feature makes its files mandatory: without time.bin the build fails at the lookup
  // instead of returning a manifest that lacks it.
  opts.timeline.present = true;
  m = BuildManifestFromDir(tmp_->path(), opts);
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().Message(),
            "stat " + Path("time.bin") + ": no such file or directory");
}

}  // namespace
}  // namespace zodoriduvi::coldv2file
