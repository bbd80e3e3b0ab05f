// External sort: records gathered in memory up to the run size, each full
// batch sorted and written as a run file into a private temporary
// directory, the runs then merged through a min-heap into one ordered
// stream. Fixed-size families (directory sizes, cleanup, timeline) hold
// 16-byte records (item index, value); stem runs hold a byte text and an
// item index.
//
// Run files: u64 record count, then the records. A run's descriptor
// (path, count) is the only way it is found again.
#ifndef TESSARINE_ZODORIDUVI_COLDV2FILE_EXTSORT_H_
#define TESSARINE_ZODORIDUVI_COLDV2FILE_EXTSORT_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "zodoriduvi/coldv2file/framing.h"

namespace zodoriduvi::coldv2file {

inline constexpr uint64_t kDefaultRunSize = 65536;
inline uint64_t EffectiveRunSize(uint64_t n) {
  return n == 0 ? kDefaultRunSize : n;
}

// ---- fixed-size families ----

struct FixedRecord {
  uint64_t item_index = 0;
  uint64_t value = 0;
  bool operator==(const FixedRecord&) const = default;
};

struct FixedRun {
  std::string path;
  uint64_t count = 0;
};

// What tells one fixed-size family from another.
struct FixedFamily {
  // Strict weak order of the records (first to last).
  bool (*less)(const FixedRecord&, const FixedRecord&);
  // The run file name of run number n.
  std::string (*run_name)(uint64_t n);
  // Names the family in "coldv2file: <what> run count %d, want %d".
  const char* what;
};

// Directory sizes: item index ascending.
extern const FixedFamily kSpaceDirSizeFamily;
// Cleanup: size descending, then item index ascending ("entry" and "top"
// runs are numbered apart).
extern const FixedFamily kCleanupEntryFamily;
extern const FixedFamily kCleanupTopFamily;
// Timeline: modification time descending, then item index ascending.
extern const FixedFamily kTimelineFamily;

// Gathers records and writes a sorted run each time the batch reaches the
// run size. Memory: one batch.
class FixedRunWriter {
 public:
  FixedRunWriter(std::string dir, const FixedFamily& family, uint64_t run_size);
  base::Error Add(const FixedRecord& r);
  // Writes the pending batch as one run; nothing when it is empty.
  base::Error Flush();
  const std::vector<FixedRun>& runs() const { return runs_; }
  uint64_t total() const;

 private:
  std::string dir_;
  const FixedFamily& family_;
  uint64_t limit_;
  std::vector<FixedRecord> chunk_;
  std::vector<FixedRun> runs_;
};

// The k-way merge of fixed-size runs, one record per run held.
class FixedRunMerger {
 public:
  // Opens every run; a count that differs from its descriptor fails with
  // the family's message, closing what was opened.
  static base::Result<std::unique_ptr<FixedRunMerger>> Open(
      const std::vector<FixedRun>& runs, const FixedFamily& family);
  ~FixedRunMerger();
  base::Result<bool> Next(FixedRecord* out);
  base::Error Close();

  struct Reader;

 private:
  explicit FixedRunMerger(const FixedFamily& family);
  void Push(size_t reader);
  const FixedFamily& family_;
  std::vector<std::unique_ptr<Reader>> readers_;
  std::vector<size_t> heap_;  // reader indexes ordered by their head record
  size_t min_child_ = 0;      // see AfterFirstAdvanced
};

// Writes a final file: the header (magic, version 2, the sum of the run
// counts, record size 16), then every merged record as 16 bytes. The file
// is synced when complete.
base::Error WriteFixedFinalFile(const std::string& path, std::string_view magic,
                                const std::vector<FixedRun>& runs,
                                const FixedFamily& family,
                                base::Env* env = base::DefaultEnv(),
                                UnsyncedFiles* defer = nullptr);

// ---- stem runs ----

struct SortedSNameRecord {
  std::string stem;  // any bytes
  uint64_t item_index = 0;
};
struct SortedSNameExternalSortRun {
  std::string path;
  uint64_t count = 0;
};

// Text ascending by unsigned bytes (a proper prefix first), then item index.
bool LessSortedSNameRecord(const SortedSNameRecord& a,
                           const SortedSNameRecord& b);

// Appends one stem run record (u32 length, u64 item index, text) to *out;
// "coldv2file: sorted sname stem too large: %d bytes" past 2^32-1 bytes.
base::Error AppendSortedSNameRunRecord(std::string* out, std::string_view text,
                                       uint64_t item_index);

using SortedSNameAddFn =
    std::function<base::Error(std::string_view text, uint64_t item_index)>;

// Gathers (text, item) records and writes each batch of `run_size` (0:
// 65536) sorted as a run "sname-run-%06d.bin" into an existing `dir`.
class SortedSNameRunWriter {
 public:
  SortedSNameRunWriter(std::string dir, uint64_t run_size);
  // "coldv2file: sorted sname stem too large: %d bytes" past 2^32-1 bytes.
  base::Error Add(std::string_view text, uint64_t item);
  // Writes the pending batch as one run; nothing when it is empty.
  base::Error Flush();
  const std::vector<SortedSNameExternalSortRun>& runs() const { return runs_; }

 private:
  std::string dir_;
  uint64_t limit_;
  std::vector<SortedSNameRecord> batch_;
  std::vector<SortedSNameExternalSortRun> runs_;
  std::string rec_;
};

// Creates `dir` (private) if missing, calls `producer` once with an add
// operation, and writes runs of `run_size` records ("sname-run-%06d.bin").
base::Result<std::vector<SortedSNameExternalSortRun>>
WriteSortedSNameExternalSortRunsFromSource(
    const std::string& dir, uint64_t run_size,
    const std::function<base::Error(const SortedSNameAddFn&)>& producer);

class SortedSNameRunReader {
 public:
  // "coldv2file: sorted sname run %s count %d, want %d" on a count mismatch.
  // A record whose stored length runs past the end of the file fails with
  // kErrIndexCorrupt before anything is allocated for it.
  static base::Result<std::unique_ptr<SortedSNameRunReader>> Open(
      const std::string& path, uint64_t expected);
  // The next record (text valid until the next call), or false at the end.
  base::Result<bool> Next(std::string* text, uint64_t* item_index);
  base::Error Close();

 private:
  SortedSNameRunReader(std::unique_ptr<InputFile> f, uint64_t remaining,
                       uint64_t size)
      : file_(std::move(f)), remaining_(remaining), size_(size) {}
  base::Error Fill(char* dst, size_t n);
  std::unique_ptr<InputFile> file_;
  uint64_t remaining_;
  uint64_t size_;  // of the file, taken at open
  uint64_t offset_ = 8;
  std::string buf_;
  size_t pos_ = 0;
};

// An ordered stream of item indexes.
class SortedItemIndexSource {
 public:
  virtual ~SortedItemIndexSource() = default;
  virtual base::Error Close() = 0;
  virtual base::Result<bool> Next(uint64_t* item_index) = 0;
};

class MergedSortedRunSource {
 public:
  static base::Result<std::unique_ptr<MergedSortedRunSource>> Open(
      const std::vector<SortedSNameExternalSortRun>& runs);
  base::Result<bool> Next(std::string* text, uint64_t* item_index);
  base::Error Close();

 private:
  struct Head {
    std::string text;
    uint64_t item_index;
  };
  std::vector<std::unique_ptr<SortedSNameRunReader>> readers_;
  std::vector<Head> heads_;   // by reader
  std::vector<size_t> heap_;  // reader indexes, the least head first
  size_t min_child_ = 0;      // see AfterFirstAdvanced
  // Text by unsigned bytes, then item index.
  bool HeadLess(size_t a, size_t b) const {
    const int c = heads_[a].text.compare(heads_[b].text);
    return c != 0 ? c < 0 : heads_[a].item_index < heads_[b].item_index;
  }
};

// Merges all runs, calling `fn` per record in order; the first error of
// `fn` ends it and is returned.
base::Error MergeSortedSNameExternalSortRuns(
    const std::vector<SortedSNameExternalSortRun>& runs,
    const std::function<base::Error(std::string_view, uint64_t)>& fn);

// The merged stream as item indexes (texts dropped).
class MergedSortedRunItemIndexSource final : public SortedItemIndexSource {
 public:
  explicit MergedSortedRunItemIndexSource(
      std::unique_ptr<MergedSortedRunSource> src)
      : src_(std::move(src)) {}
  base::Error Close() override { return src_->Close(); }
  base::Result<bool> Next(uint64_t* item_index) override {
    return src_->Next(&text_, item_index);
  }

 private:
  std::unique_ptr<MergedSortedRunSource> src_;
  std::string text_;
};

}  // namespace zodoriduvi::coldv2file

#endif  // TESSARINE_ZODORIDUVI_COLDV2FILE_EXTSORT_H_
