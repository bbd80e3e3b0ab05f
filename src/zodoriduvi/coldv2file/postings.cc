/*
 * Builds and reads an index from each distinct name to the items that bear it. Building walks the
 * name records, sorts (name, item) pairs in runs on disk, merges them, and writes a dictionary of
 * names, each with its span in a posting file of item numbers; the files are renamed into place
 * before the manifest names them. A query reads the whole dictionary, opens a stream over the span
 * of each matching name, and merges the streams by item number. If a posting read fails midway, an
 * ordered scan carries on after the last item delivered.
 */
#include "zodoriduvi/coldv2file/postings.h"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <queue>
#include <thread>
#include <unordered_set>
#include <utility>

#include "base/encoding.h"
#include "base/files.h"
#include "base/oserror.h"
#include "base/paths.h"
#include "zodoriduvi/coldv2file/namefilter.h"
#include "zodoriduvi/coldv2file/snapshot.h"

namespace zodoriduvi::coldv2file {

namespace {

// Closes a reader when the scope ends; read-only, so a close error loses
// nothing.
template <typename T>
auto CloseAtExit(T& r) {
  return base::ScopeExit([&r] { base::IgnoreError(r.Close()); });
}

// The zero byte keeps names apart that read alike when joined: a directory photos.old has the key
// "photos.old\0", a file photos.old the key "photos\0.old". FlushName splits a key at its first
// zero byte, so a stem must not contain one.
std::string NameKey(std::string_view stem, std::string_view ext) {
  std::string k;
  k.reserve(stem.size() + 1 + ext.size());
  k.append(stem);
  k.push_back('\0');
  k.append(ext);
  return k;
}

// The entry's number goes in first, so an entry that is intact but stands at another place in the
// dictionary fails too. Writer and reader must both count from 0 and feed the parts in the same
// order.
uint32_t EntryChecksum(uint64_t i, std::string_view head, std::string_view stem,
                       std::string_view ext) {
  char n[8];
  PutU64(n, i);
  uint32_t c = base::Crc32(std::string_view(n, 8));
  c = base::Crc32(head, c);
  c = base::Crc32(stem, c);
  c = base::Crc32(std::string_view("\0", 1), c);
  return base::Crc32(ext, c);
}

// Writes the dictionary and the posting file side by side.
class NamePostingsWriter {
 public:
  static base::Result<std::unique_ptr<NamePostingsWriter>> Create(
      const std::string& dir, uint64_t records, std::string digest,
      base::Env* env) {
    std::unique_ptr<NamePostingsWriter> w(new NamePostingsWriter());
    w->records_ = records;
    w->digest_ = std::move(digest);
    auto d =
        SequentialFile::Create(base::PathAppend(dir, kNameDictFile), 0666, env);
    if (!d) return base::Fail(d.error());
    w->dict_ = std::move(*d);
    w->dict_->WriteBehind(kWriteBehindBytes);
    auto p = SequentialFile::Create(base::PathAppend(dir, kNamePostingsFile),
                                    0666, env);
    if (!p) {
      // Close skips the file not yet created, so it can be used at this point as well.
      base::IgnoreError(w->Close());
      return base::Fail(p.error());
    }
    w->post_ = std::move(*p);
    w->post_->WriteBehind(kWriteBehindBytes);
    // The number of names is not known yet, so the header says 0 for now and Finish writes it
    // again. A dictionary left at 0 is refused by the query, since its spans do not add up to the
    // record count.
    base::Error e = w->dict_->Write(
        AcceleratorHeader(records, 0, w->digest_, kNameDictMagic));
    if (!e) {
      e = w->post_->Write(
          AcceleratorHeader(records, 0, w->digest_, kNamePostingsMagic));
    }
    if (e) {
      base::IgnoreError(w->Close());
      return base::Fail(e);
    }
    return w;
  }

  base::Error Add(std::string_view key, uint64_t item) {
    // FlushName has to run before key_, first_ and count_ are set anew, as it writes the entry of
    // the name just ended from them.
    if (!has_name_ || key != key_) {
      if (base::Error e = FlushName()) return e;
      key_.assign(key);
      has_name_ = true;
      first_ = pos_;
      count_ = 0;
    }
    // Items are stored without regard to names, 64 to a group, so a span may begin and end inside
    // a group. Position 130 lies in group 2 at slot 2, byte 16.
    PutU64(group_ + (pos_ % 64) * 8, item);
    ++pos_;
    ++count_;
    if (pos_ % 64 == 0) return FlushGroup();
    return {};
  }

  base::Error Finish() {
    // A walk that lost or repeated a record stops here, before the header gets its name count.
    if (pos_ != records_) {
      return CorruptError("coldv2file: posting count mismatch");
    }
    // The last name and a group that is not full are still in memory, since Add writes a name when
    // the next one comes and a group when it holds 64.
    if (base::Error e = FlushName()) return e;
    if (pos_ % 64 != 0) {
      if (base::Error e = FlushGroup()) return e;
    }
    // The buffered bytes go out first, then the header is written over at offset 0 with the true
    // count, and the syncs come after that so that they cover it.
    if (base::Error e = dict_->Flush()) return e;
    if (base::Error e = post_->Flush()) return e;
    if (base::Error e = dict_->WriteAt(
            AcceleratorHeader(records_, names_, digest_, kNameDictMagic), 0)) {
      return e;
    }
    // Both synced before they are renamed into place and named by the
    // manifest.
    if (base::Error e = dict_->Sync()) return e;
    if (base::Error e = post_->Sync()) return e;
    return Close();
  }

  base::Error Close() {
    // Closes both files even if the first close fails, and reports the first error.
    base::Error first;
    if (dict_) first = dict_->Close();
    if (post_) {
      base::Error e = post_->Close();
      if (!first) first = e;
    }
    return first;
  }

 private:
  NamePostingsWriter() = default;

  base::Error FlushGroup() {
    // pos_ already stands behind the last item, hence the - 1: after 64 items (64 - 1) / 64 gives
    // group 0, after 130 items 129 / 64 gives group 2. The number is part of the checksum, so a
    // group read from another place does not pass.
    PutU32(group_ + 512,
           FilterChecksum(std::string_view(group_, 512), (pos_ - 1) / 64));
    base::Error e = post_->Write(std::string_view(group_, kPostingGroupSize));
    // Clearing makes the unused slots of a last, partly filled group zero instead of items left
    // from the group before.
    std::memset(group_, 0, sizeof group_);
    return e;
  }

  base::Error FlushName() {
    // Nothing is pending before the first Add, so an index without records ends up with no
    // entries.
    if (!has_name_) return {};
    has_name_ = false;
    const size_t zero = key_.find('\0');
    if (zero == std::string::npos) {
      return CorruptError("coldv2file: invalid dictionary name");
    }
    const std::string_view stem = std::string_view(key_).substr(0, zero);
    const std::string_view ext = std::string_view(key_).substr(zero + 1);
    // An entry is a 24-byte head (stem length, extension length, first position, count), the stem,
    // the extension and a 4-byte checksum. The name "abc" with ".txt" takes 24 + 3 + 4 + 4 = 35
    // bytes.
    char head[24];
    PutU32(head, static_cast<uint32_t>(stem.size()));
    PutU32(head + 4, static_cast<uint32_t>(ext.size()));
    PutU64(head + 8, first_);
    PutU64(head + 16, count_);
    char sum[4];
    PutU32(sum, EntryChecksum(names_, std::string_view(head, 24), stem, ext));
    base::Error e = dict_->Write(std::string_view(head, 24));
    if (!e) e = dict_->Write(stem);
    if (!e) e = dict_->Write(ext);
    if (!e) e = dict_->Write(std::string_view(sum, 4));
    // Raised after the checksum was taken, so the first entry is number 0.
    ++names_;
    return e;
  }

  std::unique_ptr<SequentialFile> dict_, post_;
  char group_[kPostingGroupSize] = {};
  uint64_t pos_ = 0, names_ = 0;
  std::string key_;
  uint64_t first_ = 0, count_ = 0;
  bool has_name_ = false;
  uint64_t records_ = 0;
  std::string digest_;
};

}  // namespace

base::Result<bool> NamePostingsUseful(const base::Context& ctx,
                                      const std::string& dir) {
  auto sname = SNameReader::Open(dir);
  if (!sname) return base::Fail(sname.error());
  auto c1 = CloseAtExit(**sname);
  auto files = StemFiles::Open(dir);
  if (!files) return base::Fail(files.error());
  auto c2 = CloseAtExit(*files);
  BatchedNameReader reader(**sname, *files, "scan", nullptr);
  const uint64_t blocks = (*sname)->BlockCount();
  // Up to 32 blocks are sampled, spread evenly: with 100 blocks the second is 1 * 100 / 32 = 3 and
  // the last 31 * 100 / 32 = 96. With 32 blocks or fewer each is read once, and with none the loop
  // does not run, so nothing is divided by 0.
  const uint64_t n = std::min<uint64_t>(blocks, 32);
  std::unordered_set<std::string> keys;
  uint64_t samples = 0;
  for (uint64_t i = 0; i < n; ++i) {
    if (base::Error e = ctx.Err()) return base::Fail(e);
    auto block = (*sname)->ReadBlock(i * blocks / n);
    if (!block) return base::Fail(block.error());
    if (base::Error e = reader.LoadBlock(*block)) return base::Fail(e);
    // Starts in the middle of the block and takes at most 64 records. A block of 16 gives its last
    // 8, a block of one gives that one.
    const uint64_t s = block->record_start + block->record_count / 2;
    const uint64_t end =
        std::min(block->record_start + block->record_count, s + 64);
    for (uint64_t r = s; r < end; ++r) {
      uint64_t item = 0;
      std::string_view stem, ext;
      uint32_t flags = 0;
      if (base::Error e = reader.ReadRecord(r, &item, &stem, &ext, &flags)) {
        return base::Fail(e);
      }
      keys.insert(NameKey(stem, ext));
      ++samples;
    }
  }
  // Postings pay when fewer than three quarters of the sampled names are distinct. With 2048
  // samples 1535 names are few enough and 1536 are not; without samples the answer is no.
  return samples > 0 && keys.size() * 4 < samples * 3;
}

namespace {

// Hands each record of a merge to `fn` in order, asking the context before
// the first and every 256th after; the first error ends it.
template <typename Fn>
base::Error DrainMerged(const base::Context& ctx, MergedSortedRunSource& m,
                        Fn&& fn) {
  std::string text;
  uint64_t item = 0;
  for (uint64_t n = 0;; ++n) {
    if (n % 256 == 0) {
      if (base::Error e = ctx.Err()) return e;
    }
    // The text is one string filled anew for each record, so fn must copy what it wants to keep.
    auto more = m.Next(&text, &item);
    if (!more) return more.error();
    if (!*more) return {};
    if (base::Error e = fn(text, item)) return e;
  }
}

// Merges one group of runs into `path`: the total count, then the records.
base::Error MergeRunGroup(const base::Context& ctx, const std::string& path,
                          const std::vector<SortedSNameExternalSortRun>& group,
                          uint64_t total) {
  auto f = SequentialFile::Create(path, 0666);
  if (!f) return f.error();
  // The result has the form of a run itself, count first, so a later pass or the final merge can
  // read it like the others. The count is the sum taken from the inputs, as it has to be written
  // before they are merged.
  char cnt[8];
  PutU64(cnt, total);
  base::Error err = (*f)->Write(std::string_view(cnt, 8));
  auto m = err ? base::Result<std::unique_ptr<MergedSortedRunSource>>(
                     base::Fail(err))
               : MergedSortedRunSource::Open(group);
  if (!m) {
    base::IgnoreError((*f)->Close());
    return m.error();
  }
  std::string rec;
  err = DrainMerged(ctx, **m, [&](const std::string& text, uint64_t item) {
    rec.clear();
    base::Error e = AppendSortedSNameRunRecord(&rec, text, item);
    return e ? e : (*f)->Write(rec);
  });
  base::IgnoreError((*m)->Close());
  // Close can report a write that failed late, so its error counts, but the merge's own error
  // comes first as the likelier cause.
  base::Error close_err = (*f)->Close();
  if (err) return err;
  return close_err;
}

// Merge threads of one compaction pass: the groups are independent, and
// the build runs them while the walk's threads are done.
constexpr size_t kMaxCompactionThreads = 8;

}  // namespace

base::Result<std::vector<SortedSNameExternalSortRun>> CompactNameRuns(
    const base::Context& ctx, const std::string& dir,
    std::vector<SortedSNameExternalSortRun> runs) {
  // Merges until one final merge can open all that is left. If kMaxMergeRuns were 4, 9 runs would
  // form groups of 4, 4 and 1, and the 3 results would end the loop. A limit of 1 would never
  // shrink the list.
  for (int pass = 0; runs.size() > kMaxMergeRuns; ++pass) {
    const size_t groups = (runs.size() + kMaxMergeRuns - 1) / kMaxMergeRuns;
    std::vector<SortedSNameExternalSortRun> next(groups);
    std::vector<base::Error> errs(groups);
    std::atomic<size_t> claimed{0};
    std::atomic<bool> failed{false};
    // The threads share `runs`, which they only read, and take group numbers from `claimed`. A
    // number goes to one thread, so the slots next[i] and errs[i] need no lock. After a failure
    // the others finish the group they are in and start no further one.
    auto work = [&] {
      for (size_t i; (i = claimed.fetch_add(1)) < groups;) {
        if (failed.load()) return;
        if ((errs[i] = ctx.Err())) {
          failed = true;
          return;
        }
        const size_t g = i * kMaxMergeRuns;
        const std::vector<SortedSNameExternalSortRun> group(
            runs.begin() + g,
            runs.begin() + std::min(runs.size(), g + kMaxMergeRuns));
        uint64_t total = 0;
        for (const auto& r : group) total += r.count;
        // The pass is part of the name because the files of the pass before are still being read
        // as inputs; g alone would repeat.
        const std::string path =
            base::PathAppend(dir, fmt::format("merge-{}-{}.bin", pass, g));
        if ((errs[i] = MergeRunGroup(ctx, path, group, total))) {
          failed = true;
          return;
        }
        next[i] = {path, total};
        // The inputs go as soon as their merged file is complete, so the disk does not have to
        // hold a whole pass twice.
        for (const auto& r : group) ::unlink(r.path.c_str());
      }
    };
    std::vector<std::thread> threads;
    const size_t n = std::min(groups, kMaxCompactionThreads);
    // Starts at 1 because the calling thread does a share as well: three groups need two new
    // threads.
    for (size_t t = 1; t < n; ++t) threads.emplace_back(work);
    work();
    for (std::thread& t : threads) t.join();
    // The first group's failure, as a merge of one group after another
    // would have met it.
    for (base::Error& e : errs) {
      if (e) return base::Fail(std::move(e));
    }
    // Replaces the list after the joins, when no thread reads it any more.
    runs = std::move(next);
  }
  return runs;
}

base::Error WriteNamePostingsFiles(const base::Context& ctx,
                                   const std::string& dir,
                                   const NameDigestFn& digest_of,
                                   base::Env* env) {
  if (base::Error e = ctx.Err()) return e;
  auto sname = SNameReader::Open(dir);
  if (!sname) return sname.error();
  auto c1 = CloseAtExit(**sname);
  auto files = StemFiles::Open(dir);
  if (!files) return files.error();
  auto c2 = CloseAtExit(*files);
  // Lies inside dir, so that the later renames stay within one file system, and is removed with
  // the runs when this function returns, on errors too.
  auto tmp = base::TempDir::Create(dir, ".name-postings-*");
  if (!tmp) return tmp.error();
  std::string key;
  auto runs = WriteSortedSNameExternalSortRunsFromSource(
      tmp->path(), kPostingRunSize, [&](const SortedSNameAddFn& add) {
        return WalkNameRecords(
            ctx, **sname, *files,
            [&](uint64_t, uint64_t item, std::string_view stem,
                std::string_view ext, uint32_t) -> base::Error {
              key.assign(stem);
              key.push_back('\0');
              key.append(ext);
              return add(key, item);
            });
      });
  if (!runs) return runs.error();
  // The temporary directory and both readers are still open during this call; they are let go
  // after its result is known. The record count lets the writer notice a lost item.
  return FinishNamePostings(ctx, dir, tmp->path(), std::move(*runs),
                            (*sname)->RecordCount(), digest_of, env);
}

base::Error FinishNamePostings(const base::Context& ctx, const std::string& dir,
                               const std::string& tmp,
                               std::vector<SortedSNameExternalSortRun> runs,
                               uint64_t records, const NameDigestFn& digest_of,
                               base::Env* env) {
  auto compact = CompactNameRuns(ctx, tmp, std::move(runs));
  if (!compact) return compact.error();

  // Asked for only now: a build that works it out beside the runs has it
  // by then.
  base::Result<std::string> digest = digest_of();
  if (!digest) return digest.error();
  {
    auto w = NamePostingsWriter::Create(tmp, records, *digest, env);
    if (!w) return w.error();
    auto m = MergedSortedRunSource::Open(*compact);
    if (!m) {
      base::IgnoreError((*w)->Close());
      return m.error();
    }
    base::Error err =
        DrainMerged(ctx, **m, [&](const std::string& text, uint64_t item) {
          return (*w)->Add(text, item);
        });
    // Closed before the run files are unlinked and whatever the merge returned, as Finish needs no
    // more input.
    base::IgnoreError((*m)->Close());
    // The runs are read: removed now, their pages are dropped from the cache
    // while this thread would otherwise only wait for the syncs below.
    for (const SortedSNameExternalSortRun& r : *compact) {
      ::unlink(r.path.c_str());
    }
    // Skipped after a failed merge, so an incomplete dictionary keeps its count of 0.
    if (!err) err = (*w)->Finish();
    // After a good Finish the files are closed already, and after a failure err holds the error
    // that matters, so this result is dropped.
    base::IgnoreError((*w)->Close());
    if (err) return err;
  }
  if (base::Error e = ctx.Err()) return e;
  // Renames come last, after both files are synced and closed. The manifest is not touched here:
  // BuildNamePostings records the index only when both renames have succeeded.
  for (const char* name : {kNameDictFile, kNamePostingsFile}) {
    const std::string from = base::PathAppend(tmp, name);
    if (base::Error e = env->Rename(from, base::PathAppend(dir, name))) {
      // An error with an errno is wrapped again to name the operation and the source path; one
      // without is passed on as it is.
      const int no = base::ErrnoOf(e);
      return no != 0 ? base::NewPathError("rename", from, no) : e;
    }
  }
  return {};
}

base::Error BuildNamePostings(const base::Context& ctx, const std::string& dir,
                              base::Env* env) {
  std::string digest;
  // Keeps the digest that went into the file headers, so that the manifest entry gets the very
  // same one. The reader compares the two when it opens the files.
  auto digest_of = [&]() -> base::Result<std::string> {
    auto d = NameBaseDigest(dir);
    if (d) digest = *d;
    return d;
  };
  // The files must be in place before the manifest names them, so a failure here leaves the entry
  // unwritten.
  if (base::Error e = WriteNamePostingsFiles(ctx, dir, digest_of, env)) {
    return e;
  }
  return RecordNameAccelerator(dir, &Manifest::name_postings, digest, env);
}

base::Error BuildRequestedNameAccelerators(const base::Context& ctx,
                                           const std::string& dir,
                                           const SearchBuildOptions& options,
                                           base::Env* env) {
  if (options.filter) {
    if (base::Error e = BuildNameFilter(ctx, dir, env)) return e;
  }
  if (!options.postings) return {};
  // In automatic mode a tree with few repeated names gets no postings. That counts as success, and
  // queries use another plan.
  if (options.postings_auto) {
    auto useful = NamePostingsUseful(ctx, dir);
    if (!useful) return useful.error();
    if (!*useful) return {};
  }
  return BuildNamePostings(ctx, dir, env);
}

// ---- reader ----

base::Result<std::unique_ptr<NamePostingsReader>> NamePostingsReader::Open(
    const std::string& dir, const AcceleratorManifest& entry,
    uint64_t records) {
  if (base::Error e = ValidateNameBase(dir, entry)) return base::Fail(e);
  std::unique_ptr<NamePostingsReader> r(new NamePostingsReader());
  r->records_ = records;
  // From here on at least the dictionary may be open, so failures close what was opened before
  // they return.
  auto fail = [&](base::Error e) {
    base::IgnoreError(r->Close());
    return base::Fail(std::move(e));
  };
  auto d = InputFile::Open(base::PathAppend(dir, kNameDictFile));
  if (!d) return base::Fail(d.error());
  r->dict_ = std::move(*d);
  auto p = InputFile::Open(base::PathAppend(dir, kNamePostingsFile));
  if (!p) return fail(p.error());
  r->postings_ = std::move(*p);
  auto n = ReadAcceleratorHeader(*r->dict_, records, entry.base_digest,
                                 kNameDictMagic);
  if (!n) return fail(n.error());
  auto dsize = r->dict_->Size();
  if (!dsize) return fail(dsize.error());
  // A name has at least one posting, so there can be no more names than records.
  if (*n > records || *dsize < kAcceleratorHeaderSize) {
    return fail(CorruptError("coldv2file: invalid dictionary count"));
  }
  r->names_ = *n;
  r->dict_size_ = *dsize;
  auto pp = ReadAcceleratorHeader(*r->postings_, records, entry.base_digest,
                                  kNamePostingsMagic);
  if (!pp) return fail(pp.error());
  auto psize = r->postings_->Size();
  if (!psize) return fail(psize.error());
  // The size must fit to the byte: 130 records need (130 + 63) / 64 = 3 groups, 0 records none.
  // Contents are not read here; the group checksums are tested when a query reads them.
  if (*psize !=
      kAcceleratorHeaderSize + kPostingGroupSize * ((records + 63) / 64)) {
    return fail(CorruptError("coldv2file: invalid posting size"));
  }
  return r;
}

base::Error NamePostingsReader::Close() {
  base::Error first;
  if (dict_) first = dict_->Close();
  if (postings_) {
    base::Error e = postings_->Close();
    if (!first) first = e;
  }
  return first;
}

// ---- the postings source ----

namespace {

// Walks the span [start, end) of one name and holds one group at a time. Positions count through
// the whole posting file, not from the start of the span, so p / 64 is the group in the file. The
// stem and extension are copies, since the dictionary buffer is filled anew for the next entry.
class PostingStream {
 public:
  PostingStream(const NamePostingsReader& r, SearchMetrics* m, uint64_t start,
                uint64_t end, std::string stem, std::string ext)
      : reader_(r),
        metrics_(m),
        start_(start),
        end_(end),
        pos_(start),
        stem_(std::move(stem)),
        ext_(std::move(ext)) {}

  base::Result<uint64_t> ReadAt(uint64_t p) {
    if (p < start_ || p >= end_) {
      return base::Fail(
          CorruptError("coldv2file: posting position out of range"));
    }
    const uint64_t g = p / 64;
    if (!held_ || group_no_ != g) {
      // Cleared before the read, so that a failed or damaged group in the buffer is not taken for
      // a good one by the next call.
      held_ = false;
      if (base::Error e = reader_.postings().ReadAt(
              group_, kPostingGroupSize,
              kAcceleratorHeaderSize + kPostingGroupSize * g)) {
        return base::Fail(e);
      }
      if (GetU32(group_ + 512) !=
          FilterChecksum(std::string_view(group_, 512), g)) {
        return base::Fail(
            CorruptError("coldv2file: posting checksum mismatch"));
      }
      held_ = true;
      group_no_ = g;
      if (metrics_) {
        ++metrics_->posting_reads;
        metrics_->posting_bytes += kPostingGroupSize;
      }
    }
    const uint64_t v = GetU64(group_ + (p % 64) * 8);
    // The value is used as an index into the item records, so one past their end is refused even
    // under a good checksum.
    if (v >= reader_.records()) {
      return base::Fail(
          CorruptError(fmt::format("coldv2file: invalid posting item {}", v)));
    }
    return v;
  }

  base::Error Seek(uint64_t item) {
    // Finds the first posting that is not below `item`. With 3, 8 and 20, a search for 8 stops at
    // 8, for 9 at 20, and for 21 at the end, where Next gives nullopt. Once the range lies within
    // one group no further reads are needed.
    uint64_t lo = pos_, hi = end_;
    while (lo < hi) {
      const uint64_t mid = lo + (hi - lo) / 2;
      auto v = ReadAt(mid);
      if (!v) return v.error();
      if (*v < item) {
        lo = mid + 1;
      } else {
        hi = mid;
      }
    }
    pos_ = lo;
    return {};
  }

  // The next item index, nullopt at the end.
  base::Result<std::optional<uint64_t>> Next() {
    if (pos_ >= end_) return std::optional<uint64_t>{};
    auto v = ReadAt(pos_++);
    if (!v) return base::Fail(v.error());
    return std::optional<uint64_t>{*v};
  }

  const std::string& stem() const { return stem_; }
  const std::string& ext() const { return ext_; }

 private:
  const NamePostingsReader& reader_;
  SearchMetrics* metrics_;
  uint64_t start_, end_, pos_;
  std::string stem_, ext_;
  char group_[kPostingGroupSize];
  uint64_t group_no_ = 0;
  bool held_ = false;
};

struct HeapItem {
  uint64_t id;
  PostingStream* stream;
  // Used through std::greater, it turns the priority queue around, so the smallest item number is
  // on top.
  bool operator>(const HeapItem& o) const { return id > o.id; }
};

// The heap holds the next item of each stream that has one left, so taking the top again and again
// gives rising item numbers, the order the scan has too. The heap points into streams_, so it is
// emptied before they are. Once scan_ is set, all further items come from there.
class PostingsSearchSource final : public SNameCandidateSource {
 public:
  PostingsSearchSource(const PrimaryReader& primary, QueryPaths paths,
                       const SNameQuery& query, NameSearchBounds bounds,
                       std::vector<std::unique_ptr<PostingStream>> streams,
                       std::vector<HeapItem> heap, PostingsFallback fallback)
      : primary_(primary),
        paths_(std::move(paths)),
        query_(query),
        bounds_(std::move(bounds)),
        streams_(std::move(streams)),
        heap_(std::greater<HeapItem>(), std::move(heap)),
        fallback_(std::move(fallback)) {}

  base::Error Close() override {
    closed_ = true;
    heap_ = {};
    streams_.clear();
    // Takes scan_ out first, so a second Close finds nothing to close and succeeds.
    if (scan_) return std::exchange(scan_, nullptr)->Close();
    return {};
  }

  base::Result<bool> Next(SNameCandidate* out) override {
    // A limit of 0 or less means no limit. emitted_ counts items from postings and scan together,
    // so a switch in between does not start the count again.
    if (closed_ || (query_.limit > 0 && emitted_ >= query_.limit)) return false;
    if (scan_) return FromScan(out);
    SearchMetrics* m = query_.metrics;
    while (!heap_.empty()) {
      HeapItem top = heap_.top();
      heap_.pop();
      // The stream moves on before top.id is delivered. If 4 was delivered and 9 is on top when
      // this read fails, last_ is still 4, and the scan that follows finds 9.
      auto v = top.stream->Next();
      // `top.id` is not delivered yet: the scan after last_ finds it again
      // if it matches.
      if (!v) return SwitchToScan(v.error(), out);
      if (*v) heap_.push({**v, top.stream});
      const uint64_t id = top.id;
      // The item numbers are checked before a path is read, as that costs a lookup. MatchesPath
      // below settles what the number alone cannot.
      if (!bounds_.InRange(id)) continue;
      if (m) {
        ++m->records_scanned;
        ++m->paths_read;
      }
      ItemRecord rec;
      auto entry = paths_.Read(id, &rec);
      if (!entry) return base::Fail(entry.error());
      if (!bounds_.MatchesPath(entry->path, entry->kind)) continue;
      ++emitted_;
      last_ = id;
      out->record_id = id;
      out->item_index = id;
      out->entry = std::move(*entry);
      out->item = rec;
      out->stem = top.stream->stem();
      out->extension = top.stream->ext();
      return true;
    }
    return false;
  }

 private:
  // The posting file failed: finish the query with the ordered scan after
  // the last item delivered, so the caller sees every match once, in order.
  base::Result<bool> SwitchToScan(const base::Error& failure,
                                  SNameCandidate* out) {
    if (fallback_.damaged) fallback_.damaged(failure);
    // Without a resume function the query ends with the posting error. With one, an empty last_
    // means nothing was delivered yet.
    if (!fallback_.resume) return base::Fail(failure);
    heap_ = {};
    streams_.clear();
    auto scan = fallback_.resume(last_, failure);
    if (!scan) return base::Fail(scan.error());
    scan_ = std::move(*scan);
    return FromScan(out);
  }

  base::Result<bool> FromScan(SNameCandidate* out) {
    auto more = scan_->Next(out);
    if (more && *more) {
      ++emitted_;
      last_ = out->item_index;
    }
    return more;
  }

  const PrimaryReader& primary_;
  QueryPaths paths_;
  SNameQuery query_;
  NameSearchBounds bounds_;
  std::vector<std::unique_ptr<PostingStream>> streams_;
  std::priority_queue<HeapItem, std::vector<HeapItem>, std::greater<HeapItem>>
      heap_;
  PostingsFallback fallback_;
  std::unique_ptr<SNameCandidateSource> scan_;  // after a posting failure
  std::optional<uint64_t> last_;                // the last item delivered
  int64_t emitted_ = 0;
  bool closed_ = false;
};

// Sequential reads of the dictionary through a 64 KiB buffer, counted.
class DictionaryReader {
 public:
  DictionaryReader(const NamePostingsReader& r, SearchMetrics* m)
      : reader_(r), metrics_(m), off_(kAcceleratorHeaderSize) {}
  // Exactly n bytes, else the read's error (EOF at the end).
  base::Error Read(char* dst, size_t n) {
    while (n > 0) {
      // The buffer is refilled when used up, so a read may run across its end. If the file stops
      // in the middle of an entry the result is EOF, not a short read.
      if (pos_ == buf_.size()) {
        buf_.resize(1 << 16);
        auto got = reader_.dict().ReadSome(buf_.data(), buf_.size(), off_);
        if (metrics_) ++metrics_->dictionary_reads;
        if (!got) return got.error();
        if (metrics_) metrics_->dictionary_bytes += *got;
        buf_.resize(*got);
        pos_ = 0;
        off_ += *got;
        if (*got == 0) return base::kEOF;
      }
      const size_t take = std::min(n, buf_.size() - pos_);
      std::memcpy(dst, buf_.data() + pos_, take);
      pos_ += take;
      dst += take;
      n -= take;
    }
    return {};
  }

 private:
  const NamePostingsReader& reader_;
  SearchMetrics* metrics_;
  uint64_t off_;
  std::string buf_;
  size_t pos_ = 0;
};

}  // namespace

// Reads the dictionary to its end even when nothing can match, so its spans and checksums are
// tested before the first item is returned. Matching names become streams, each already moved to
// its first item.
base::Result<std::unique_ptr<SNameCandidateSource>> OpenPostingsSource(
    const NamePostingsReader& reader, const PrimaryReader& primary,
    QueryPaths paths, const base::Regexp* re, const SNameQuery& query,
    NameSearchBounds bounds, PostingsFallback fallback) {
  SearchMetrics* m = query.metrics;
  // Errors of the posting file go through here, so the fallback hears of them; errors of the
  // dictionary are returned directly.
  auto damaged = [&](base::Error e) {
    if (fallback.damaged) fallback.damaged(e);
    return base::Fail(std::move(e));
  };
  DictionaryReader dict(reader, m);
  const uint64_t records = reader.records();
  std::vector<std::unique_ptr<PostingStream>> streams;
  std::vector<HeapItem> heap;
  std::string name, scratch;
  uint64_t total = 0;
  for (uint64_t i = 0; i < reader.names(); ++i) {
    char head[24];
    if (base::Error e = dict.Read(head, sizeof head)) return base::Fail(e);
    // Two 32-bit lengths are added in 64 bits, so damaged values cannot wrap round to a small sum.
    // The limit is tested before memory is taken for the name.
    const uint64_t l1 = GetU32(head), l2 = GetU32(head + 4);
    if (l1 + l2 > kMaxDictionaryName) {
      return base::Fail(
          CorruptError("coldv2file: dictionary name exceeds query budget"));
    }
    name.resize(l1 + l2);
    if (base::Error e = dict.Read(name.data(), name.size()))
      return base::Fail(e);
    char sum[4];
    if (base::Error e = dict.Read(sum, 4)) return base::Fail(e);
    const std::string_view stem = std::string_view(name).substr(0, l1);
    const std::string_view ext = std::string_view(name).substr(l1);
    if (GetU32(sum) !=
        EntryChecksum(i, std::string_view(head, 24), stem, ext)) {
      return base::Fail(
          CorruptError("coldv2file: dictionary checksum mismatch"));
    }
    const uint64_t first = GetU64(head + 8), count = GetU64(head + 16);
    // The spans must join without gap or overlap: counts 3, 2 and 5 need the starts 0, 3 and 5.
    // total never exceeds records, so records - total cannot wrap, and no span runs past the
    // posting file.
    if (first != total || count < 1 || count > records - total) {
      return base::Fail(CorruptError("coldv2file: invalid posting span"));
    }
    if (m) ++m->name_checks;
    const bool match = MatchNameParts(re, stem, ext, query, &scratch);
    // Added before names without a match are passed over, since the next entry's start is compared
    // with it.
    total += count;
    if (!match) continue;
    // Each stream holds a whole group in memory, so their number is bounded. The error says
    // unavailable and not corrupt: the index is sound, but the query hits too many names.
    if (heap.size() >= kMaxPostingStreams) {
      return base::Fail(
          UnavailableError("coldv2file: posting merge exceeds stream budget"));
    }
    auto stream = std::make_unique<PostingStream>(
        reader, m, first, first + count, std::string(stem), std::string(ext));
    if (bounds.range_enabled) {
      // An empty range leaves the name without a stream but still reads on, so the checks of the
      // dictionary are completed.
      if (!bounds.ranges || bounds.ranges->empty()) continue;
      // Skips the items before the first range. Gaps between later ranges are left to InRange when
      // the items are read.
      if (base::Error e = stream->Seek(bounds.ranges->front().start)) {
        return damaged(e);
      }
    }
    auto v = stream->Next();
    if (!v) return damaged(v.error());
    if (*v) {
      // The pointer stays good as `streams` grows, because the vector moves the unique_ptr and not
      // the stream. A stream with nothing left is dropped here.
      heap.push_back({**v, stream.get()});
      streams.push_back(std::move(stream));
    }
  }
  if (total != records) {
    return base::Fail(CorruptError("coldv2file: incomplete dictionary"));
  }
  char extra;
  // One more byte is asked for and EOF is the wanted outcome; a read that succeeds means bytes
  // beyond the last entry.
  base::Error tail = dict.Read(&extra, 1);
  if (!tail) {
    return base::Fail(CorruptError("coldv2file: trailing dictionary bytes"));
  }
  if (!base::Is(tail, base::kEOF)) return base::Fail(tail);
  return std::unique_ptr<SNameCandidateSource>(new PostingsSearchSource(
      primary, std::move(paths), query, std::move(bounds), std::move(streams),
      std::move(heap), std::move(fallback)));
}

}  // namespace zodoriduvi::coldv2file
