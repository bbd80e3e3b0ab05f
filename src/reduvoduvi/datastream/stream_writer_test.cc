/*
 * Runs the stream writer over in-memory files and checks what reaches its two callbacks. A fake
 * source supplies contents, open failures and growth; a recorder builds the config and keeps the
 * uploaded chunks by ID and the file records in arrival order. From these a file can be put
 * together again out of its extents and compared with its source. The tests feed files in ordinal
 * order and then call Close, because the tail of the stream becomes a chunk, and its files get
 * their records, when the segment ends. The last test calls the extent arithmetic directly,
 * without a writer.
 */
#include "reduvoduvi/datastream/stream_writer.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <mutex>

#include "reduvoduvi/cdc/cdc.h"

namespace reduvoduvi::datastream {
namespace {

// The maps script what a capture sees. std::less<> lets them be searched with a string_view path
// without building a string first.
class MemSource : public capture::FileSource {
 public:
  std::map<std::string, std::string, std::less<>> files;
  // A path listed here still passes Stat if it is in files, so the failure comes at open, when a
  // size has already been reported.
  std::map<std::string, base::Error, std::less<>> open_errs;
  // Content that appears after the first stat (the file grows).
  std::map<std::string, std::string, std::less<>> grow_to;

  base::Result<capture::FileInfo> Stat(const base::Context&,
                                       std::string_view path) override {
    auto it = files.find(path);
    if (it == files.end()) return base::Fail(capture::kErrNotExist);
    capture::FileInfo fi;
    fi.path = std::string(path);
    fi.size = static_cast<int64_t>(it->second.size());
    fi.mod_time = 1;
    // fi.size was taken above, so the caller gets the old size while the next Open serves the new
    // content. Erasing the entry makes the growth happen once; a later Stat reports the grown
    // size.
    auto g = grow_to.find(path);
    if (g != grow_to.end()) {
      it->second = g->second;
      grow_to.erase(g);
    }
    return fi;
  }
  base::Result<std::unique_ptr<format::ReadCloser>> Open(
      const base::Context&, std::string_view path) override {
    auto e = open_errs.find(path);
    if (e != open_errs.end()) return base::Fail(e->second);
    auto it = files.find(path);
    if (it == files.end()) return base::Fail(capture::kErrNotExist);
    // The reader owns a copy, so a later change to the map entry does not reach a read in
    // progress.
    std::vector<uint8_t> data(it->second.begin(), it->second.end());
    return std::unique_ptr<format::ReadCloser>(
        new format::BytesReader(std::move(data)));
  }
};

// Both callbacks capture this, so a Recorder must outlive its writer; the tests declare it first.
// The mutex covers chunks and order, which are filled on the splitter task. records needs no lock
// because the extent sink runs on the caller's task.
struct Recorder {
  std::mutex mu;
  std::map<format::ChunkID, std::vector<uint8_t>> chunks;
  std::vector<DataChunk> order;
  std::vector<FileExtentRecord> records;
  // Set before the run to make uploads fail; such a chunk is not recorded.
  base::Error upload_err;

  StreamWriterConfig Config(uint64_t threshold) {
    StreamWriterConfig cfg;
    cfg.data.object_id_key = {'k'};
    cfg.data.large_file_cdc_threshold_bytes = threshold;
    cfg.upload = [this](const base::Context&, const DataChunk& c) {
      std::lock_guard lock(mu);
      if (upload_err) return upload_err;
      // This copies the bytes and leaves the chunk to the writer. Two chunks of equal content
      // share one entry here, while order keeps both, so order is the one to use for counts and
      // offsets.
      chunks[c.chunk_id] = c.bytes;
      order.push_back(c);
      return base::Error();
    };
    cfg.extent_sink = [this](const base::Context&, const FileExtentRecord& r) {
      records.push_back(r);
      return base::Error();
    };
    return cfg;
  }

  // The file's bytes as its extents say.
  std::string Rebuild(const FileExtentRecord& r) {
    std::string out;
    for (const format::InlineExtentV1& x : r.extents) {
      // at() throws if an extent names a chunk that was not uploaded, so a record that runs ahead
      // of its chunks fails the test.
      const std::vector<uint8_t>& c = chunks.at(x.data_chunk_id);
      // Packages span 64 KiB of plain bytes: chunk offset 65535 lies in package 0 and 65536 in
      // package 1.
      EXPECT_EQ(x.dare_package_index, x.chunk_plain_offset >> 16);
      // Extents must follow one another without gap or overlap, so the next one starts at the
      // number of bytes gathered so far.
      EXPECT_EQ(x.file_offset, out.size());
      out.append(c.begin() + static_cast<ptrdiff_t>(x.chunk_plain_offset),
                 c.begin() + static_cast<ptrdiff_t>(x.chunk_plain_offset +
                                                    x.plain_length));
    }
    return out;
  }
};

// Repeatable noise from a xorshift generator: the same seed gives the same bytes in each run.
// Adding 1 keeps seed 0 from starting in the all-zero state, which shifts and xors cannot leave.
std::string Random(size_t n, uint32_t seed) {
  uint64_t x = 0x9E3779B97F4A7C15ull * (seed + 1);
  std::string s(n, '\0');
  for (size_t i = 0; i < n; i += 8) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    // The last step copies what is left: for n = 10 the loop writes 8 bytes and then 2.
    std::memcpy(s.data() + i, &x, std::min<size_t>(8, n - i));
  }
  return s;
}

// The stream is 10 + 0 + 20 bytes, so one chunk of 30 holds everything and c starts at chunk
// offset 10. The empty b still gets a record in its place, but without extents.
TEST(StreamWriterTest, SmallFilesShareOneChunk) {
  MemSource src;
  src.files = {
      {"a", std::string(10, 'a')}, {"b", ""}, {"c", std::string(20, 'c')}};
  Recorder rec;
  Timing timing;
  SegmentationStats seg;
  StreamWriterConfig cfg = rec.Config(16777216);
  cfg.data.timing = &timing;
  cfg.data.segmentation = &seg;
  auto w = NewStreamWriter(cfg);
  ASSERT_TRUE(w.has_value());
  for (uint64_t i = 0; i < 3; ++i) {
    ASSERT_TRUE((*w)->CaptureFile({}, i, std::string(1, 'a' + i), &src).ok());
  }
  EXPECT_TRUE(rec.records.empty());  // no chunk is finished yet
  ASSERT_TRUE((*w)->Close({}).ok());
  ASSERT_EQ(rec.order.size(), 1u);
  EXPECT_EQ(rec.order[0].plain_size, 30u);
  ASSERT_EQ(rec.records.size(), 3u);
  for (uint64_t i = 0; i < 3; ++i) EXPECT_EQ(rec.records[i].ordinal, i);
  const FileExtentRecord& c = rec.records[2];
  ASSERT_EQ(c.extents.size(), 1u);
  EXPECT_EQ(c.extents[0].file_offset, 0u);
  EXPECT_EQ(c.extents[0].chunk_plain_offset, 10u);
  EXPECT_EQ(c.extents[0].plain_length, 20u);
  EXPECT_EQ(c.size, 20u);
  EXPECT_EQ(c.content_hash, format::HashBytes(std::string(20, 'c')));
  EXPECT_TRUE(rec.records[1].extents.empty());
  EXPECT_EQ(rec.Rebuild(rec.records[0]), std::string(10, 'a'));
  // No file reaches the 16 MiB threshold, so no segment is ended early and the three files count
  // as continuous.
  EXPECT_EQ(seg.continuous_files, 3u);
  EXPECT_EQ(seg.continuous_bytes, 30u);
  EXPECT_EQ(seg.forced_flushes, 0u);
  EXPECT_GT(timing.split_wall_nanos, 0);
  // Chunk IDs are keyed: HMAC of the plain hash.
  EXPECT_EQ(rec.order[0].chunk_id,
            format::As<format::ChunkID>(format::ObjectIDFromPlainHash(
                std::string_view("k"), rec.order[0].hash)));
  EXPECT_TRUE(rec.order[0].bytes.size() == 30);
}

// The size is tested both at stat and after reading. At threshold 100, b with its 100 bytes
// already counts as large and is cut off on both sides: two forced flushes. At 150 it looks small
// at first and joins a's segment at offset 10; once 160 bytes are read, the segment ends behind
// it: one flush.
TEST(StreamWriterTest, LargeFilesStandAlone) {
  struct Case {
    std::string name;
    uint64_t threshold;
    std::string grow;  // content b grows to after its first stat
    uint64_t forced, reset_files;
    bool b_alone_at_start;
  };
  const std::vector<Case> cases = {
      {"exactly the threshold", 100, "", 2, 1, true},
      {"grew past it while read", 150, std::string(160, 'B'), 1, 1, false},
      {"threshold off", 0, "", 0, 0, false},
  };
  for (const Case& tc : cases) {
    MemSource src;
    src.files = {{"a", std::string(10, 'a')},
                 {"b", std::string(100, 'b')},
                 {"c", std::string(5, 'c')}};
    if (!tc.grow.empty()) src.grow_to["b"] = tc.grow;
    Recorder rec;
    SegmentationStats seg;
    StreamWriterConfig cfg = rec.Config(tc.threshold);
    cfg.data.segmentation = &seg;
    // In the second case b gains 60 bytes while being read, well within this allowance, so its
    // whole new content is expected back.
    cfg.data.capture.max_growth_bytes = 1000;
    auto w = NewStreamWriter(cfg);
    ASSERT_TRUE(w.has_value());
    ASSERT_TRUE((*w)->CaptureFile({}, 0, "a", &src).ok());
    ASSERT_TRUE((*w)->CaptureFile({}, 1, "b", &src).ok());
    ASSERT_TRUE((*w)->CaptureFile({}, 2, "c", &src).ok());
    ASSERT_TRUE((*w)->Close({}).ok());
    EXPECT_EQ(seg.forced_flushes, tc.forced) << tc.name;
    EXPECT_EQ(seg.reset_files, tc.reset_files) << tc.name;
    ASSERT_EQ(rec.records.size(), 3u);
    const FileExtentRecord& b = rec.records[1];
    ASSERT_EQ(b.extents.size(), 1u) << tc.name;
    // Offset 0 means b opened a chunk; otherwise it sits at offset 10, behind the bytes of a.
    EXPECT_EQ(b.extents[0].chunk_plain_offset == 0, tc.b_alone_at_start)
        << tc.name;
    for (const FileExtentRecord& r : rec.records) {
      // For the grown b this compares with the 160 new bytes, since Stat has replaced the map
      // entry by now.
      EXPECT_EQ(rec.Rebuild(r), src.files[r.path]) << tc.name << " " << r.path;
    }
    // Nothing follows a reset file in its last chunk.
    if (tc.reset_files > 0) {
      EXPECT_EQ(rec.records[2].extents[0].chunk_plain_offset, 0u) << tc.name;
    }
  }
}

TEST(StreamWriterTest, ContentDefinedChunksOverManyFiles) {
  MemSource src;
  Recorder rec;
  StreamWriterConfig cfg = rec.Config(16777216);
  // Seven files run against a limit of three in place of the default 128; order and content must
  // not depend on it.
  cfg.max_pending_files = 3;
  auto w = NewStreamWriter(cfg);
  ASSERT_TRUE(w.has_value());
  // The sizes cover an empty file, tiny ones, both sides of the 64 KiB package edge, and 17 MiB,
  // which is above the large-file threshold and too big for a single 16 MiB chunk.
  std::vector<size_t> sizes = {3 << 20, 1, 65536, 0, 65537, 17 << 20, 2};
  for (size_t i = 0; i < sizes.size(); ++i) {
    std::string name = "f" + std::to_string(i);
    src.files[name] = Random(sizes[i], static_cast<uint32_t>(i));
    ASSERT_TRUE((*w)->CaptureFile({}, i, name, &src).ok());
  }
  ASSERT_TRUE((*w)->Close({}).ok());
  ASSERT_EQ(rec.records.size(), sizes.size());
  for (size_t i = 0; i < sizes.size(); ++i) {
    EXPECT_EQ(rec.records[i].ordinal, i);
    EXPECT_EQ(rec.Rebuild(rec.records[i]), src.files[rec.records[i].path]);
  }
  // The chunks must tile the stream in upload order: an offset equals the sum of the sizes before
  // it, also where a large file starts a new segment.
  uint64_t pos = 0;
  for (const DataChunk& c : rec.order) {
    EXPECT_EQ(c.offset, pos);
    EXPECT_LE(c.plain_size, 16u << 20);
    pos += c.plain_size;
  }
}

// Chunk bytes from a buffer pool, taken by the upload (moved out, given
// back later), and file reads of 1 MiB instead of 128 KiB: the same chunks
// and records as the plain writer.
TEST(StreamWriterTest, PooledBuffersAndReadSizeKeepTheChunks) {
  MemSource src;
  std::vector<size_t> sizes = {3 << 20, 1, 65536, 0, 65537, 5 << 20, 2};
  for (size_t i = 0; i < sizes.size(); ++i) {
    src.files["f" + std::to_string(i)] =
        Random(sizes[i], static_cast<uint32_t>(i + 7));
  }
  // Runs the same files with and without a pool. The 4 MiB threshold makes the 5 MiB file stand
  // alone while the 3 MiB one stays among its neighbours. The writer lives inside this lambda, so
  // the pool outlives it.
  auto run = [&](Recorder& rec, iobudget::BufferPool* pool) {
    StreamWriterConfig cfg = rec.Config(4 << 20);
    if (pool != nullptr) {
      cfg.buffers = pool;
      cfg.copy_buffer_size = 1 << 20;
      cfg.upload = [&rec, pool](const base::Context&, DataChunk& c) {
        DataChunk taken = std::move(c);
        EXPECT_TRUE(c.bytes.empty());
        {
          std::lock_guard lock(rec.mu);
          // The bytes must be copied before Give hands the buffer back, because the pool may then
          // lend it out again.
          rec.chunks[taken.chunk_id] = taken.bytes;
          rec.order.push_back(taken);
        }
        pool->Give(std::move(taken.bytes));
        return base::Error();
      };
    }
    auto w = NewStreamWriter(cfg);
    ASSERT_TRUE(w.has_value());
    for (size_t i = 0; i < sizes.size(); ++i) {
      ASSERT_TRUE((*w)->CaptureFile({}, i, "f" + std::to_string(i), &src).ok());
    }
    ASSERT_TRUE((*w)->Close({}).ok());
  };
  Recorder plain, pooled;
  iobudget::BufferPool pool(uint64_t{64} << 20);
  run(plain, nullptr);
  run(pooled, &pool);
  EXPECT_EQ(pooled.order, plain.order);
  ASSERT_EQ(pooled.records.size(), plain.records.size());
  for (size_t i = 0; i < plain.records.size(); ++i) {
    EXPECT_EQ(pooled.records[i].extents, plain.records[i].extents) << i;
    EXPECT_EQ(pooled.Rebuild(pooled.records[i]),
              src.files[plain.records[i].path]);
  }
  // Several chunks are needed for the comparison to mean much.
  EXPECT_GT(plain.order.size(), 2u);
  // Shows that buffers really came back to the pool.
  EXPECT_GT(pool.KeptBytes(), 0u);
}

// A file that cannot be opened does not stop the run: CaptureFile still returns success and the
// failure goes into the file's record. It adds nothing to the stream, so c follows directly on the
// four bytes of a, although Stat had reported two bytes for bad.
TEST(StreamWriterTest, FailedCaptureKeepsOffsets) {
  MemSource src;
  src.files = {{"a", "aaaa"}, {"bad", "xx"}, {"c", "cccccc"}};
  src.open_errs["bad"] = base::NewError("io failure");
  Recorder rec;
  auto w = NewStreamWriter(rec.Config(16777216));
  ASSERT_TRUE(w.has_value());
  ASSERT_TRUE((*w)->CaptureFile({}, 0, "a", &src).ok());
  ASSERT_TRUE((*w)->CaptureFile({}, 1, "bad", &src).ok());
  ASSERT_TRUE((*w)->CaptureFile({}, 2, "c", &src).ok());
  ASSERT_TRUE((*w)->Close({}).ok());
  ASSERT_EQ(rec.records.size(), 3u);
  const FileExtentRecord& bad = rec.records[1];
  EXPECT_EQ(bad.backup_state, 4);
  EXPECT_EQ(bad.warning_kind, 6);
  EXPECT_EQ(bad.status, "read_error");
  EXPECT_EQ(bad.size, 0u);
  EXPECT_TRUE(bad.extents.empty());
  EXPECT_EQ(rec.Rebuild(rec.records[2]), "cccccc");
  EXPECT_EQ(rec.records[2].extents[0].chunk_plain_offset, 4u);
}

// File reading runs ahead of the chunker through staging buffers, small
// files sharing one: the chunks must be exactly those of the whole stream
// cut in one go, whatever the reads and the staging did.
TEST(StreamWriterTest, StagedReadingCutsTheStreamAsOneWhole) {
  MemSource src;
  std::string stream;
  std::vector<std::string> names;
  for (size_t i = 0; i < 120; ++i) {
    // Files 7, 47 and 87 are a little over 3 MiB; the others are spread below 256 KiB. File 0 is
    // empty, and file 34 has 269246 - 262144 = 7102 bytes.
    const size_t size = i % 40 == 7 ? (3 << 20) + i : (i * 7919) % (256 << 10);
    names.push_back("f" + std::to_string(i));
    src.files[names.back()] = Random(size, static_cast<uint32_t>(i + 100));
    stream += src.files[names.back()];
  }
  for (int copy : {128 << 10, 1 << 20}) {
    SCOPED_TRACE(copy);
    Recorder rec;
    // Threshold 0 keeps large files from ending segments. A forced cut would make the chunks
    // differ from those of a single pass.
    StreamWriterConfig cfg = rec.Config(0);
    cfg.copy_buffer_size = copy;
    auto w = NewStreamWriter(cfg);
    ASSERT_TRUE(w.has_value());
    for (size_t i = 0; i < names.size(); ++i) {
      ASSERT_TRUE((*w)->CaptureFile({}, i, names[i], &src).ok());
    }
    ASSERT_TRUE((*w)->Close({}).ok());

    std::vector<DataChunk> whole;
    fastcdc::BytesReader r(
        std::span<const uint8_t>(
            reinterpret_cast<const uint8_t*>(stream.data()), stream.size()),
        4099);
    // Must be the key that Config sets, since chunk IDs depend on it.
    const std::vector<uint8_t> key = {'k'};
    // An Error tests true on failure, hence ASSERT_FALSE for success.
    ASSERT_FALSE(
        cdc::Split(base::Context(), r, cdc::FileDataConfig(), 0,
                   [&](int64_t off, int64_t, std::span<const uint8_t> bytes) {
                     whole.push_back(MakeDataChunk(key, bytes, uint64_t(off)));
                     return base::Error();
                   }));
    ASSERT_GT(whole.size(), 3u);
    ASSERT_EQ(rec.order.size(), whole.size());
    for (size_t i = 0; i < whole.size(); ++i) {
      EXPECT_EQ(rec.order[i].offset, whole[i].offset) << i;
      EXPECT_EQ(rec.order[i].chunk_id, whole[i].chunk_id) << i;
    }
    ASSERT_EQ(rec.records.size(), names.size());
    for (const FileExtentRecord& f : rec.records) {
      EXPECT_EQ(rec.Rebuild(f), src.files[f.path]) << f.path;
    }
  }
}

// Capturing a succeeds because four bytes do not finish a chunk. Flush ends the segment and waits
// for its upload, so the error shows there, and later calls return the same one. No record is
// delivered, as no chunk holding the file was stored.
TEST(StreamWriterTest, UploadFailureIsSticky) {
  MemSource src;
  src.files = {{"a", "aaaa"}, {"b", "bbbb"}};
  Recorder rec;
  rec.upload_err = base::NewError("store down");
  auto w = NewStreamWriter(rec.Config(0));
  ASSERT_TRUE(w.has_value());
  ASSERT_TRUE((*w)->CaptureFile({}, 0, "a", &src).ok());
  EXPECT_EQ((*w)->Flush({}), rec.upload_err);
  EXPECT_EQ((*w)->CaptureFile({}, 1, "b", &src), rec.upload_err);
  EXPECT_EQ((*w)->Flush({}), rec.upload_err);
  EXPECT_EQ((*w)->Close({}), rec.upload_err);
  EXPECT_EQ((*w)->Close({}), rec.upload_err);
  EXPECT_TRUE(rec.records.empty());
}

TEST(StreamWriterTest, ClosedAndMissingKey) {
  MemSource src;
  src.files = {{"a", "a"}};
  Recorder rec;
  auto w = NewStreamWriter(rec.Config(0));
  ASSERT_TRUE(w.has_value());
  ASSERT_TRUE((*w)->CaptureFile({}, 0, "a", &src).ok());
  EXPECT_TRUE((*w)->Close({}).ok());
  EXPECT_TRUE((*w)->Close({}).ok());
  EXPECT_EQ((*w)->CaptureFile({}, 1, "a", &src), kErrClosed);
  // The nil source is reported even though the writer is closed, so that check comes before the
  // closed one.
  EXPECT_EQ((*w)->CaptureFile({}, 1, "a", nullptr), kErrNilSource);

  StreamWriterConfig none;
  auto missing = NewStreamWriter(none);
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(base::Is(missing.error(), metadata::kErrNoObjectIDKey));
  none.data.use_built_in_object_id_key = true;
  // The explicit choice of the built-in key is enough to create a writer, even with no callbacks
  // set.
  EXPECT_TRUE(NewStreamWriter(none).has_value());
}

// Close under a cancelled context must return the cancellation. The writer is then destroyed
// without a successful Close, so its destructor has to cope with a segment that was not finished
// normally.
TEST(StreamWriterTest, CancelledWaitKeepsTheSegment) {
  MemSource src;
  src.files = {{"a", "aaaa"}};
  Recorder rec;
  auto w = NewStreamWriter(rec.Config(0));
  ASSERT_TRUE(w.has_value());
  ASSERT_TRUE((*w)->CaptureFile({}, 0, "a", &src).ok());
  base::CancelScope scope{base::Context()};
  scope.Cancel();
  base::Error e = (*w)->Close(scope.ctx());
  EXPECT_TRUE(base::Is(e, base::kErrCanceled));
}

TEST(StreamWriterTest, ExtentPackages) {
  // The chunk covers stream bytes 1000 up to 201000, so stream offsets and chunk offsets differ by
  // 1000.
  DataChunk c;
  c.offset = 1000;
  c.plain_size = 200000;
  auto at = [&](uint64_t plain_offset) {
    return ExtentsForSpan({c}, 1000 + plain_offset, 10)[0];
  };
  EXPECT_EQ(at(65536).dare_package_index, 1u);
  EXPECT_EQ(at(65536).dare_package_offset, 0u);
  EXPECT_EQ(at(65535).dare_package_index, 0u);
  EXPECT_EQ(at(65535).dare_package_offset, 65535u);
  EXPECT_EQ(at(65535).chunk_cipher_offset, 65535u);
  EXPECT_TRUE(ExtentsForSpan({c}, 1000, 0).empty());
  DataChunk d = c;
  d.offset = 200000 + 1000;
  // The span runs from 200990 to 201010 and crosses the chunk edge at 201000: ten bytes come from
  // c, and ten from the start of d at file offset 10.
  auto two = ExtentsForSpan({c, d}, 200990, 20);
  ASSERT_EQ(two.size(), 2u);
  EXPECT_EQ(two[0].plain_length, 10u);
  EXPECT_EQ(two[1].file_offset, 10u);
  EXPECT_EQ(two[1].chunk_plain_offset, 0u);
}

}  // namespace
}  // namespace reduvoduvi::datastream
