/*
 * Sorts more records than it holds in memory at once: writers collect a limited batch, sort it and
 * write it as a run file led by its record count, and mergers read the runs back as one ordered
 * stream. One set of types handles 16-byte records whose order and run names come from a
 * FixedFamily, the other stems of varying length. Each merger keeps one decoded head per reader
 * and a heap of reader indexes: a step hands out the front head, reads that run's next record and
 * repairs the heap. A writer needs a last Flush() for its partial batch, and merging relies on
 * each run being in order already.
 */
#include "zodoriduvi/coldv2file/extsort.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>

#include "base/files.h"
#include "base/oserror.h"
#include "base/paths.h"

namespace zodoriduvi::coldv2file {

namespace {

bool LessItemIndex(const FixedRecord& a, const FixedRecord& b) {
  return a.item_index < b.item_index;
}
bool LessValueDesc(const FixedRecord& a, const FixedRecord& b) {
  // Larger values come first; equal values fall back to the lower item index, so (7, 10) precedes
  // (9, 10), written as (item, value).
  if (a.value != b.value) return a.value > b.value;
  return a.item_index < b.item_index;
}
// Runs a generic algorithm with the family's order as a comparator the
// compiler sees through: the families' orders are these two functions, and
// a sort or heap calling them through the pointer spent most of its time
// in the calls (a build of a million entries sorts four million records).
// Both orders are total on a family's records, so the result is the one
// the pointer gives.
template <typename F>
decltype(auto) WithOrder(bool (*less)(const FixedRecord&, const FixedRecord&),
                         F&& fn) {
  if (less == LessValueDesc) {
    return fn([](const FixedRecord& a, const FixedRecord& b) {
      return LessValueDesc(a, b);
    });
  }
  if (less == LessItemIndex) {
    return fn([](const FixedRecord& a, const FixedRecord& b) {
      return LessItemIndex(a, b);
    });
  }
  // A family with some other order still works, through the plain pointer.
  return fn(less);
}
// Restores a heap of run indexes (the least head first under `less`)
// after the first run's head moved on (`more`) or its run ended: an ended
// run leaves the heap, then one sift-down, which stops as soon as the new
// head is no greater than both children's, as it often is while a run
// goes on where it is. `min_child` keeps which of the first's two children
// holds the lesser head (0 when not known): they stay as they are while the
// first run stays the least, so such a step costs one comparison (values
// and names repeat, and their records come from one run after another).
template <typename Less>
void AfterFirstAdvanced(std::vector<size_t>& heap, bool more, size_t* min_child,
                        Less less) {
  if (more && heap.size() > 1) {
    if (*min_child == 0) {
      *min_child = heap.size() > 2 && less(heap[2], heap[1]) ? 2 : 1;
    }
    // Neither child is less than the new head, so the heap is still valid and *min_child stays
    // usable for the next step.
    if (!less(heap[*min_child], heap[0])) return;
  }
  *min_child = 0;
  if (!more) {
    // The last run takes the front place and is sifted down below. With a single run this copies
    // it onto itself, and the pop leaves the heap empty.
    heap.front() = heap.back();
    heap.pop_back();
  }
  const size_t n = heap.size();
  if (n == 0) return;
  // Children move up into the hole left by x, which is written once at the end. With heads 4, 5, 3
  // after the front run advanced, 3 moves up and 4 takes its place, giving 3, 5, 4.
  const size_t x = heap[0];
  size_t i = 0;
  for (;;) {
    size_t c = 2 * i + 1;
    if (c >= n) break;
    if (c + 1 < n && less(heap[c + 1], heap[c])) ++c;
    if (!less(heap[c], x)) break;
    heap[i] = heap[c];
    i = c;
  }
  heap[i] = x;
}

std::string DirSizeRunName(uint64_t n) {
  return fmt::format("space-dirsize-run-{:06d}.bin", n);
}
std::string CleanupEntryRunName(uint64_t n) {
  return fmt::format("cleanup-entry-run-{:06d}.bin", n);
}
std::string CleanupTopRunName(uint64_t n) {
  return fmt::format("cleanup-top-run-{:06d}.bin", n);
}
std::string TimelineRunName(uint64_t n) {
  return fmt::format("timeline-run-{:06d}.bin", n);
}

constexpr size_t kRunReadBuffer = 16384;

// Reads exactly n bytes from a stream position: "EOF" when nothing was
// there, "unexpected EOF" when only part was.
base::Error ReadFullAt(const InputFile& f, std::string* buf, size_t* pos,
                       uint64_t* offset, char* dst, size_t n) {
  size_t got = 0;
  while (got < n) {
    // *offset is the file position just after the buffered bytes, so the next unread byte lies at
    // *offset - (buf->size() - *pos). Refilling only when the buffer is used up keeps that true.
    if (*pos == buf->size()) {
      buf->resize(kRunReadBuffer);
      auto r = f.ReadSome(buf->data(), buf->size(), *offset);
      if (!r) return r.error();
      buf->resize(*r);
      *pos = 0;
      *offset += *r;
      if (*r == 0) return got == 0 ? base::kEOF : base::kErrUnexpectedEOF;
    }
    // A record may straddle two fills: with 12 bytes wanted and 5 buffered, 5 are copied now and 7
    // after the next read.
    size_t take = std::min(n - got, buf->size() - *pos);
    std::memcpy(dst + got, buf->data() + *pos, take);
    *pos += take;
    got += take;
  }
  return {};
}

}  // namespace

const FixedFamily kSpaceDirSizeFamily{LessItemIndex, DirSizeRunName,
                                      "space dir-size"};
// The two cleanup families share one order and differ in their run names, so their runs can lie in
// the same directory.
const FixedFamily kCleanupEntryFamily{LessValueDesc, CleanupEntryRunName,
                                      "cleanup"};
const FixedFamily kCleanupTopFamily{LessValueDesc, CleanupTopRunName,
                                    "cleanup"};
const FixedFamily kTimelineFamily{LessValueDesc, TimelineRunName, "timeline"};

// ---- fixed-size runs ----

FixedRunWriter::FixedRunWriter(std::string dir, const FixedFamily& family,
                               uint64_t run_size)
    : dir_(std::move(dir)),
      family_(family),
      limit_(EffectiveRunSize(run_size)) {}

uint64_t FixedRunWriter::total() const {
  uint64_t n = 0;
  // Counts flushed runs only; records still in chunk_ are not included.
  for (const FixedRun& r : runs_) n += r.count;
  return n;
}

base::Error FixedRunWriter::Add(const FixedRecord& r) {
  if (chunk_.capacity() == 0) {
    // Reserves once, for at most 65536 records, so a very large run size doesn't claim its whole
    // memory up front.
    chunk_.reserve(static_cast<size_t>(std::min<uint64_t>(limit_, 65536)));
  }
  chunk_.push_back(r);
  if (chunk_.size() >= limit_) return Flush();
  return {};
}

base::Error FixedRunWriter::Flush() {
  // An empty batch writes no file, so calling Flush() at the end does no harm when Add() has just
  // flushed.
  if (chunk_.empty()) return {};
  WithOrder(family_.less, [this](auto less) {
    std::sort(chunk_.begin(), chunk_.end(), less);
  });
  // The name depends only on the family and the run number, so two writers of one family need
  // separate directories.
  const std::string path =
      base::PathAppend(dir_, family_.run_name(runs_.size()));
  auto f = SequentialFile::Create(path);
  if (!f) return f.error();
  char rec[16];
  PutU64(rec, chunk_.size());
  base::Error err = (*f)->Write(std::string_view(rec, 8));
  for (size_t i = 0; !err && i < chunk_.size(); ++i) {
    PutU64(rec, chunk_[i].item_index);
    PutU64(rec + 8, chunk_[i].value);
    err = (*f)->Write(std::string_view(rec, 16));
  }
  // The file is closed even after a failed write, and both errors are reported.
  err = base::Join({err, (*f)->Close()});
  if (err) return err;
  // Listed only once the file is closed without error, so a failed run never appears in runs_; its
  // records stay in chunk_.
  runs_.push_back({path, chunk_.size()});
  chunk_.clear();
  return {};
}

struct FixedRunMerger::Reader {
  std::unique_ptr<InputFile> file;
  uint64_t remaining = 0;
  // Starts past the 8-byte record count, which Open() reads separately.
  uint64_t offset = 8;
  std::string buf;
  size_t pos = 0;
  FixedRecord head;

  base::Result<bool> Next() {
    if (remaining == 0) return false;
    // A record whole in the buffer is decoded in place (the merges spend
    // much of their time here).
    if (buf.size() - pos >= 16) {
      const char* p = buf.data() + pos;
      head = {GetU64(p), GetU64(p + 8)};
      pos += 16;
      --remaining;
      return true;
    }
    char rec[16];
    // Reached when the buffer is empty or ends inside a record. Any end of file is an error here,
    // since remaining says that another record is due.
    if (base::Error e = ReadFullAt(*file, &buf, &pos, &offset, rec, 16)) {
      return base::Fail(e);
    }
    head = {GetU64(rec), GetU64(rec + 8)};
    --remaining;
    return true;
  }
};

FixedRunMerger::FixedRunMerger(const FixedFamily& family) : family_(family) {}
FixedRunMerger::~FixedRunMerger() = default;

base::Result<std::unique_ptr<FixedRunMerger>> FixedRunMerger::Open(
    const std::vector<FixedRun>& runs, const FixedFamily& family) {
  std::unique_ptr<FixedRunMerger> m(new FixedRunMerger(family));
  auto fail =
      [&](base::Error e) -> base::Result<std::unique_ptr<FixedRunMerger>> {
    base::IgnoreError(m->Close());
    return base::Fail(std::move(e));
  };
  for (const FixedRun& run : runs) {
    auto f = InputFile::Open(run.path);
    if (!f) return fail(f.error());
    auto r = std::make_unique<Reader>();
    r->file = std::move(*f);
    char cnt[8];
    if (base::Error e = r->file->ReadAt(cnt, 8, 0)) {
      base::IgnoreError(r->file->Close());
      return fail(e);
    }
    const uint64_t stored = GetU64(cnt);
    // The caller's run list and the file must agree, otherwise a stale or incomplete run would
    // change the number of records merged.
    if (stored != run.count) {
      base::IgnoreError(r->file->Close());
      return fail(
          CorruptError(fmt::format("coldv2file: {} run count {}, want {}",
                                   family.what, stored, run.count)));
    }
    r->remaining = stored;
    // From here on m owns the reader, so fail() closes its file; the error paths above must close
    // it themselves.
    m->readers_.push_back(std::move(r));
    auto more = m->readers_.back()->Next();
    if (!more) return fail(more.error());
    // An empty run stays in readers_ but never enters the heap, so the heap's indexes keep
    // matching readers_.
    if (*more) m->heap_.push_back(m->readers_.size() - 1);
  }
  WithOrder(m->family_.less, [&m](auto less) {
    auto cmp = [&m, less](size_t a, size_t b) {
      // The arguments are swapped because std::make_heap puts the greatest element in front. The
      // resulting layout is the one AfterFirstAdvanced() expects with the unswapped order.
      return less(m->readers_[b]->head, m->readers_[a]->head);
    };
    std::make_heap(m->heap_.begin(), m->heap_.end(), cmp);
  });
  return m;
}

base::Result<bool> FixedRunMerger::Next(FixedRecord* out) {
  if (heap_.empty()) return false;
  return WithOrder(family_.less, [&](auto less) -> base::Result<bool> {
    const size_t idx = heap_.front();
    // Copied before Next() overwrites the head with the run's following record.
    const FixedRecord rec = readers_[idx]->head;
    auto more = readers_[idx]->Next();
    if (!more) {
      // The record just copied is not handed out when reading ahead fails. Later calls return
      // false as at a normal end, so the caller must stop at the error.
      heap_.clear();
      return base::Fail(more.error());
    }
    *out = rec;
    AfterFirstAdvanced(heap_, *more, &min_child_,
                       [this, less](size_t a, size_t b) {
                         return less(readers_[a]->head, readers_[b]->head);
                       });
    return true;
  });
}

base::Error FixedRunMerger::Close() {
  base::Error first;
  for (auto& r : readers_) {
    if (r->file == nullptr) continue;
    base::Error e = r->file->Close();
    if (!first) first = e;
    // Dropping the file makes a second Close() skip it.
    r->file.reset();
  }
  heap_.clear();
  return first;
}

base::Error WriteFixedFinalFile(const std::string& path, std::string_view magic,
                                const std::vector<FixedRun>& runs,
                                const FixedFamily& family, base::Env* env,
                                UnsyncedFiles* defer) {
  uint64_t count = 0;
  // The header needs the count before any record is merged. It comes from the run list, and the
  // merger checks each figure against its run file.
  for (const FixedRun& r : runs) count += r.count;
  auto f = SequentialFile::Create(path, kFileMode, env);
  if (!f) return f.error();
  SequentialFile& file = **f;
  file.WriteBehind(kWriteBehindBytes);
  base::Error err = WriteHeaderAt(file, magic, kFormatVersion, count, 16);
  if (!err) {
    // Records start at kHeaderSize, the base from which readers compute the offset of record i as
    // kHeaderSize + i * 16.
    auto pos = file.Seek(kHeaderSize, SEEK_SET);
    if (!pos) err = pos.error();
  }
  if (!err) {
    auto merger = FixedRunMerger::Open(runs, family);
    if (!merger) {
      err = merger.error();
    } else {
      // The records go out in blocks of kSequentialBufferSize bytes: one
      // write call per block instead of one per record.
      std::string block(kSequentialBufferSize, '\0');
      size_t used = 0;
      FixedRecord r;
      while (!err) {
        auto more = (*merger)->Next(&r);
        if (!more) {
          err = more.error();
          break;
        }
        if (!*more) break;
        PutU64(block.data() + used, r.item_index);
        PutU64(block.data() + used + 8, r.value);
        used += 16;
        // The test is for equality, so kSequentialBufferSize must be a multiple of 16; otherwise
        // used would step over the end of the block.
        if (used == block.size()) {
          err = file.Write(block);
          used = 0;
        }
      }
      // Writes the last, partly filled block. With no records at all, the file holds just its
      // header with a count of 0.
      if (!err && used > 0) {
        err = file.Write(std::string_view(block.data(), used));
      }
      base::IgnoreError((*merger)->Close());
    }
  }
  if (!err) return FinishWrittenFile(std::move(*f), defer);
  return base::Join({err, file.Close()});
}

// ---- stem runs ----

bool LessSortedSNameRecord(const SortedSNameRecord& a,
                           const SortedSNameRecord& b) {
  int c = a.stem.compare(b.stem);  // char_traits<char> compares as unsigned
  if (c != 0) return c < 0;
  // The index breaks ties between equal stems, so the order doesn't depend on which run a record
  // came from.
  return a.item_index < b.item_index;
}

base::Error AppendSortedSNameRunRecord(std::string* out, std::string_view text,
                                       uint64_t item_index) {
  if (text.size() > UINT32_MAX) {
    return InvalidError(fmt::format(
        "coldv2file: sorted sname stem too large: {} bytes", text.size()));
  }
  // A record is a 4-byte length, an 8-byte item index and then the stem's bytes, so "abc" takes 15
  // bytes. SortedSNameRunReader::Next() decodes the same layout.
  char pre[12];
  PutU32(pre, static_cast<uint32_t>(text.size()));
  PutU64(pre + 4, item_index);
  out->append(pre, 12);
  out->append(text);
  return {};
}

SortedSNameRunWriter::SortedSNameRunWriter(std::string dir, uint64_t run_size)
    : dir_(std::move(dir)), limit_(EffectiveRunSize(run_size)) {}

base::Error SortedSNameRunWriter::Add(std::string_view text, uint64_t item) {
  // Refused before it enters the batch, since one oversized stem would otherwise make the whole
  // Flush() fail later.
  if (text.size() > UINT32_MAX) {
    return InvalidError(fmt::format(
        "coldv2file: sorted sname stem too large: {} bytes", text.size()));
  }
  batch_.push_back({std::string(text), item});
  if (batch_.size() >= limit_) return Flush();
  return {};
}

base::Error SortedSNameRunWriter::Flush() {
  if (batch_.empty()) return {};
  std::sort(batch_.begin(), batch_.end(), LessSortedSNameRecord);
  const std::string path =
      base::PathAppend(dir_, fmt::format("sname-run-{:06d}.bin", runs_.size()));
  auto f = SequentialFile::Create(path);
  if (!f) return f.error();
  char cnt[8];
  PutU64(cnt, batch_.size());
  base::Error err = (*f)->Write(std::string_view(cnt, 8));
  for (size_t i = 0; !err && i < batch_.size(); ++i) {
    rec_.clear();
    err =
        AppendSortedSNameRunRecord(&rec_, batch_[i].stem, batch_[i].item_index);
    if (!err) err = (*f)->Write(rec_);
  }
  if (!err) err = (*f)->Flush();
  // A run that did not reach its file whole is an error like any other.
  if (base::Error close_err = (*f)->Close(); !err) err = close_err;
  if (err) return err;
  // As with the fixed runs, a run is listed and its batch dropped only after the file was written
  // and closed without error.
  runs_.push_back({path, batch_.size()});
  batch_.clear();
  return {};
}

base::Result<std::vector<SortedSNameExternalSortRun>>
WriteSortedSNameExternalSortRunsFromSource(
    const std::string& dir, uint64_t run_size,
    const std::function<base::Error(const SortedSNameAddFn&)>& producer) {
  if (base::Error e = base::MkdirAll(dir, kDirMode)) return base::Fail(e);
  SortedSNameRunWriter w(dir, run_size);
  // The callback refers to the local writer, so the producer must not keep it beyond its own call.
  SortedSNameAddFn add = [&](std::string_view text, uint64_t item) {
    return w.Add(text, item);
  };
  if (base::Error e = producer(add)) return base::Fail(e);
  // Writes the records left over since the last full batch.
  if (base::Error e = w.Flush()) return base::Fail(e);
  return w.runs();
}

base::Result<std::unique_ptr<SortedSNameRunReader>> SortedSNameRunReader::Open(
    const std::string& path, uint64_t expected) {
  auto f = InputFile::Open(path);
  if (!f) return base::Fail(f.error());
  char cnt[8];
  if (base::Error e = (*f)->ReadAt(cnt, 8, 0)) {
    base::IgnoreError((*f)->Close());
    return base::Fail(e);
  }
  const uint64_t stored = GetU64(cnt);
  if (stored != expected) {
    base::IgnoreError((*f)->Close());
    return base::Fail(CorruptError(
        fmt::format("coldv2file: sorted sname run {} count {}, want {}", path,
                    stored, expected)));
  }
  // Next() checks each stored length against this size before it allocates.
  auto size = (*f)->Size();
  if (!size) {
    base::IgnoreError((*f)->Close());
    return base::Fail(size.error());
  }
  return std::unique_ptr<SortedSNameRunReader>(
      new SortedSNameRunReader(std::move(*f), stored, *size));
}

base::Error SortedSNameRunReader::Fill(char* dst, size_t n) {
  return ReadFullAt(*file_, &buf_, &pos_, &offset_, dst, n);
}

base::Result<bool> SortedSNameRunReader::Next(std::string* text,
                                              uint64_t* item_index) {
  if (remaining_ == 0) return false;
  // A record whole in the buffer is taken from it in place; the merges that
  // read runs spend much of their time here.
  if (buf_.size() - pos_ >= 12) {
    const char* p = buf_.data() + pos_;
    const uint32_t len = GetU32(p);
    // pos_ moves only when the stem is buffered too. If it isn't, the slower path below reads the
    // prefix again from the same place.
    if (buf_.size() - pos_ - 12 >= len) {
      text->assign(p + 12, len);
      *item_index = GetU64(p + 4);
      pos_ += 12 + static_cast<size_t>(len);
      --remaining_;
      return true;
    }
  }
  char pre[12];
  if (base::Error e = Fill(pre, 12)) return base::Fail(e);
  const uint32_t len = GetU32(pre);
  // The length comes from the file: never size a buffer past what is left.
  const uint64_t at = offset_ - (buf_.size() - pos_);
  // The position at is where the stem begins. In a 100-byte file read to its end with 20 bytes
  // still buffered, it is 80, so a length up to 20 passes. The min keeps the unsigned subtraction
  // from wrapping.
  if (len > size_ - std::min(at, size_)) {
    return base::Fail(base::WithCause(
        fmt::format("{}: sorted sname run {} record of {} bytes at offset {} "
                    "past the end ({} bytes)",
                    kErrIndexCorrupt.Message(), file_->path(), len, at, size_),
        kErrIndexCorrupt));
  }
  text->resize(len);
  if (len > 0) {
    if (base::Error e = Fill(text->data(), len)) {
      // The prefix was already read, so even an end of file before the first stem byte means that
      // the record is cut short.
      return base::Fail(e == base::kEOF ? base::kErrUnexpectedEOF : e);
    }
  }
  *item_index = GetU64(pre + 4);
  --remaining_;
  return true;
}

base::Error SortedSNameRunReader::Close() {
  if (file_ == nullptr) return {};
  base::Error e = file_->Close();
  file_.reset();
  return e;
}

base::Result<std::unique_ptr<MergedSortedRunSource>>
MergedSortedRunSource::Open(
    const std::vector<SortedSNameExternalSortRun>& runs) {
  auto m = std::make_unique<MergedSortedRunSource>();
  for (const auto& run : runs) {
    auto r = SortedSNameRunReader::Open(run.path, run.count);
    if (!r) {
      base::IgnoreError(m->Close());
      return base::Fail(r.error());
    }
    m->readers_.push_back(std::move(*r));
    // heads_ grows in step with readers_, so one index serves both. The reference is used only
    // before the next run is added, as growth may move the heads.
    Head& h = m->heads_.emplace_back();
    auto more = m->readers_.back()->Next(&h.text, &h.item_index);
    if (!more) {
      base::IgnoreError(m->Close());
      return base::Fail(more.error());
    }
    if (*more) m->heap_.push_back(m->readers_.size() - 1);
  }
  // std's heaps put the greatest first: "greater" makes the least first.
  std::make_heap(m->heap_.begin(), m->heap_.end(),
                 [&m](size_t a, size_t b) { return m->HeadLess(b, a); });
  return m;
}

base::Result<bool> MergedSortedRunSource::Next(std::string* text,
                                               uint64_t* item_index) {
  if (heap_.empty()) return false;
  const size_t idx = heap_.front();
  Head& h = heads_[idx];
  // Hands the stem over without copying it; the caller's old string becomes the buffer for this
  // run's next stem. If that read fails, *text has already changed and must not be used.
  std::swap(*text, h.text);
  *item_index = h.item_index;
  auto more = readers_[idx]->Next(&h.text, &h.item_index);
  if (!more) {
    heap_.clear();
    return base::Fail(more.error());
  }
  AfterFirstAdvanced(heap_, *more, &min_child_,
                     [this](size_t a, size_t b) { return HeadLess(a, b); });
  return true;
}

base::Error MergedSortedRunSource::Close() {
  base::Error first;
  for (auto& r : readers_) {
    // Every reader is closed even after one fails, and the first error is the one returned.
    base::Error e = r->Close();
    if (!first) first = e;
  }
  heap_.clear();
  return first;
}

base::Error MergeSortedSNameExternalSortRuns(
    const std::vector<SortedSNameExternalSortRun>& runs,
    const std::function<base::Error(std::string_view, uint64_t)>& fn) {
  auto m = MergedSortedRunSource::Open(runs);
  if (!m) return m.error();
  std::string text;
  uint64_t item = 0;
  base::Error err;
  while (true) {
    auto more = (*m)->Next(&text, &item);
    if (!more) {
      err = more.error();
      break;
    }
    if (!*more) break;
    // The view passed to fn points into text, which the next step overwrites, so fn must copy what
    // it wants to keep. An error from fn ends the merge and is returned once the runs are closed.
    if (base::Error e = fn(text, item)) {
      err = e;
      break;
    }
  }
  base::IgnoreError((*m)->Close());
  return err;
}

}  // namespace zodoriduvi::coldv2file
