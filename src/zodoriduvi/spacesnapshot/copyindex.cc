#include "zodoriduvi/spacesnapshot/copyindex.h"

#include <malloc.h>
#include <string.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

#include "internal/membudget/membudget.h"
#include "zodoriduvi/spacesnapshot/records.h"
#include "zodoriduvi/spacesnapshot/seed.h"

namespace zodoriduvi::spacesnapshot {
namespace {

constexpr std::array<std::string_view, 6> kIndexes = {
    kChildSize, kChildLogical,  kChildCount,
    kChildTime, kTopAttributed, kTopLogical};

base::Error Mismatch(std::string_view why) {
  return base::WithCause(
      kErrSeedMismatch.Message() + ": index copy: " + std::string(why),
      kErrSeedMismatch);
}

uint64_t Mix(uint64_t x) {
  x ^= x >> 30;
  x *= 0xbf58476d1ce4e5b9ull;
  x ^= x >> 27;
  x *= 0x94d049bb133111ebull;
  x ^= x >> 31;
  return x;
}

// The checksum of one index row; a bucket's checksum is the sum over its
// rows, so it does not depend on their order.
uint64_t RowSum(uint64_t index, uint64_t prefix, uint64_t complemented,
                uint64_t rank, uint64_t id) {
  uint64_t h = Mix(index * 0x9e3779b97f4a7c15ull + prefix);
  h = Mix(h ^ complemented);
  h = Mix(h ^ rank);
  return Mix(h ^ id);
}

// Fills one empty bucket of dst; the rows must come in increasing key
// order (the loader refuses any other).
base::Error Load(bs::DB& dst, std::string_view name,
                 const std::function<base::Error(bs::Loader&)>& fill) {
  base::Result<std::unique_ptr<bs::Loader>> l = dst.Load(name);
  if (!l) return l.error();
  if (base::Error e = fill(**l)) return e;
  return (*l)->Finish();
}

}  // namespace

base::Error IndexCopy::ReadRanks(bs::Bucket* ranks, uint64_t sequence) {
  usable_ = false;
  ranked_ = false;
  sequence_ = sequence;
  position_ = 0;
  misplaced_ = false;
  pos_.assign(sequence + 1, 0);
  bool sound = true;
  base::Error err = ranks->EachRow([&](std::string_view k, std::string_view v) {
    if (k.size() != 8 || v.size() != 8) {
      sound = false;
      return base::Error();
    }
    const uint64_t id = ReadBE64(k);
    const uint64_t rank = ReadBE64(v);
    const uint64_t at = rank >> 32;
    if (id == 0 || id > sequence || pos_[id] != 0 ||
        (rank & 0xffffffffull) != 0 || at == 0) {
      sound = false;
      return base::Error();
    }
    pos_[id] = static_cast<uint32_t>(at);
    return base::Error();
  });
  if (err) return err;
  usable_ = ranked_ = sound;
  if (!usable_) pos_ = HugeVector<uint32_t>();
  return {};
}

void IndexCopy::CheckRank(uint64_t source_id) {
  if (!ranked_ || misplaced_) return;
  ++position_;
  if (source_id == 0 || source_id > sequence_ || pos_[source_id] != position_) {
    misplaced_ = true;
  }
}

void IndexCopy::Expect(uint64_t new_id, uint64_t source_id,
                       std::string_view value) {
  if (!usable_) return;
  if (value.size() < kPathsValueSize || source_id == 0 ||
      source_id > sequence_) {
    usable_ = false;
    return;
  }
  const char* rec = value.data();
  const uint64_t parent = ReadBE64(value.substr(kNodeRecordSize));
  const uint64_t rank = static_cast<uint64_t>(pos_[source_id]) << 32;
  const uint64_t kind = (static_cast<uint8_t>(rec[100]) & 1) != 0 ? 'd' : 'f';
  const uint64_t attributed = ReadLE64(rec + 16);
  const uint64_t logical = ReadLE64(rec);
  const uint64_t metrics[4] = {attributed, logical,
                               ReadLE64(rec + 32) + ReadLE64(rec + 40),
                               ReadLE64(rec + 56) + (1ull << 63)};
  for (uint64_t i = 0; i < 4; ++i) {
    expected_[i] += RowSum(i, parent, ~metrics[i], rank, new_id);
  }
  expected_[4] += RowSum(4, kind, ~attributed, rank, new_id);
  expected_[5] += RowSum(5, kind, ~logical, rank, new_id);
  ++expected_rows_;
}

void IndexCopy::Checked(uint32_t count) {
  count_ = count;
  if (misplaced_ || position_ != count) usable_ = false;
}

void IndexCopy::Relabel(uint32_t offset, std::vector<uint64_t> extra_before,
                        std::vector<bool> redone) {
  offset_ = offset;
  extra_before_ = std::move(extra_before);
  redone_ = std::move(redone);
  redone_rows_ = 0;
  if (!redone_.empty() && redone_.size() != sequence_ + 1) usable_ = false;
  for (bool r : redone_) redone_rows_ += r ? 1 : 0;
  if (!std::is_sorted(extra_before_.begin(), extra_before_.end())) {
    usable_ = false;
  }
}

void IndexCopy::PlanRuns(
    const Ids& ids, uint32_t count,
    const std::function<std::pair<uint32_t, uint32_t>(uint32_t)>& entries) {
  parents_.clear();
  runs_.clear();
  if (!usable_ || ids.source.size() <= count ||
      ids.dir.size() != sequence_ + 1) {
    return;
  }
  // A run's read begins with a walk down the pages to its first row, which
  // costs about as much as copy_span_seek_rows rows read in order: the runs
  // are read so while together they cost less than the table's rows.
  const uint64_t seek = copy_span_seek_rows.load();
  uint64_t cost = 0;
  uint32_t last_end = 0;
  for (uint32_t n = 1; n <= count; ++n) {
    const uint32_t old = ids.source[n];
    if (old == 0 || old > sequence_ || !ids.dir[old]) continue;
    const auto [first, end] = entries(old);
    if (end <= first) continue;
    if (parents_.empty() || first != last_end) {
      runs_.push_back(static_cast<uint32_t>(parents_.size()));
      cost += seek;
      if (cost > expected_rows_) {
        parents_ = std::vector<Parent>();
        runs_ = std::vector<uint32_t>();
        return;
      }
    }
    parents_.push_back({n, old, end - first});
    last_end = end;
  }
}

uint64_t IndexCopy::Shifted(uint64_t position) const {
  // The copy's own paths with fewer source paths before them than this
  // one's position lie before it.
  return position + (std::lower_bound(extra_before_.begin(),
                                      extra_before_.end(), position) -
                     extra_before_.begin());
}

namespace {

// One child-* index's rows as read (grouped by the source parent) and
// where each parent's group lies: the rows come in parent order, so parent
// p's are rows first[p] up to first[p + 1].
struct GroupRow {
  uint64_t complemented;
  uint32_t position;
  uint32_t id;  // source id
};
struct Groups {
  HugeVector<GroupRow> rows;
  HugeVector<uint32_t> first;
};

// Ends the read of one run of a child-* index's parents.
constexpr base::Sentinel kRunRead{"index run read", base::Category::kNone};

// The child-* indexes, kIndexes' first: those read into groups.
constexpr size_t kGrouped = 4;

// Groups of this many bytes or more make the copy trim the heap first.
constexpr uint64_t kTrimAbove = uint64_t{32} << 20;

// Up to how many tables a copy fills at once: one worker a table (the six
// indexes, path-ranks and the inode rows beside them) where the cores are
// there. Each table costs about as much as the next, so four workers took
// two rounds of tables; the workers hold nothing but a connection and
// their loaders' pages, as the child-* groups are held by at most
// `holders` of them whatever their number.
unsigned CopyThreads() {
  return std::clamp(std::thread::hardware_concurrency(), 1u, 8u);
}

}  // namespace

base::Error IndexCopy::CopyTable(
    bs::Tx& tx, uint64_t i, const Ids& ids, bs::Loader& l, void* scratch,
    uint64_t* sum_out, uint64_t* written_out,
    const std::function<base::Error()>& step) const {
  const std::span<const uint32_t> source_ = ids.source;
  const std::span<const uint32_t> newid_ = ids.newid;
  const std::vector<bool>& dir_ = ids.dir;
  if (i == kIndexes.size()) {
    // path-ranks: each copied node's rank, by its new id.
    char key[8], value[8];
    for (uint32_t n = 1; n <= count_; ++n) {
      PutBE64(key, n + offset_);
      PutBE64(value, Shifted(pos_[source_[n]]) << 32);
      if (base::Error e =
              l.Add(std::string_view(key, 8), std::string_view(value, 8))) {
        return e;
      }
      if (base::Error e = step()) return e;
    }
    return {};
  }
  bs::Bucket* from = tx.GetBucket(kIndexes[i]);
  if (from == nullptr) return tx.error() ? tx.error() : Mismatch("bucket");
  uint64_t sum = 0;
  uint64_t written = 0;
  // A child-* index's row under the copy's node `parent` (its new id), the
  // source's child `child` at `position`: counted and summed over as the
  // source's nodes call for it, before any move, and written unless that
  // node is redone.
  auto put_child_row = [&](uint32_t parent, uint64_t complemented,
                           uint32_t position, uint64_t child) -> base::Error {
    const uint32_t id = newid_[child];
    if (id == 0) return Mismatch("id");
    sum += RowSum(i, parent + offset_, complemented,
                  static_cast<uint64_t>(position) << 32, id);
    ++written;
    if (!redone_.empty() && redone_[child]) return {};
    char key[24], value[8];
    PutBE64(key, parent + offset_);
    PutBE64(key + 8, complemented);
    PutBE64(key + 16, Shifted(position) << 32);
    PutBE64(value, id + offset_);
    return l.Add(std::string_view(key, 24), std::string_view(value, 8));
  };
  if (i < kGrouped && !parents_.empty()) {
    // Run by run, each read from its first parent's rows on: its parents'
    // rows one after another, each as many as its entries.
    for (size_t run = 0; run < runs_.size(); ++run) {
      const size_t end =
          run + 1 < runs_.size() ? runs_[run + 1] : parents_.size();
      size_t at = runs_[run];
      uint32_t left = parents_[at].rows;
      base::Error err = from->EachRow(
          [&](std::string_view k, std::string_view v) -> base::Error {
            if (k.size() != 24 || v.size() != 8) return Mismatch("row");
            const uint64_t rank = ReadBE64(k.substr(16));
            const uint64_t child = ReadBE64(v);
            if (ReadBE64(k) != parents_[at].source_id || child == 0 ||
                child > sequence_ || (rank & 0xffffffffull) != 0) {
              return Mismatch("row");
            }
            if (base::Error e =
                    put_child_row(parents_[at].new_id, ReadBE64(k.substr(8)),
                                  static_cast<uint32_t>(rank >> 32), child)) {
              return e;
            }
            if (base::Error e = step()) return e;
            if (--left == 0) {
              if (++at == end) return kRunRead;
              left = parents_[at].rows;
            }
            return {};
          },
          BE64(parents_[at].source_id));
      if (base::Is(err, kRunRead)) continue;
      // The table ended inside the run: rows are missing.
      return err ? err : Mismatch("rows missing");
    }
  } else if (i < kGrouped) {
    Groups& g = *static_cast<Groups*>(scratch);
    HugeVector<GroupRow>& rows = g.rows;
    HugeVector<uint32_t>& first = g.first;
    rows.clear();
    rows.reserve(expected_rows_);
    first.assign(sequence_ + 2, 0);
    uint64_t group = 0;  // the parent of the last row
    // Every parent after the last one seen up to `parent` starts (and the
    // ones without rows also end) where the next row goes.
    auto open = [&](uint64_t parent) {
      const uint32_t at = static_cast<uint32_t>(rows.size());
      for (uint64_t p = group + 1; p <= parent; ++p) first[p] = at;
    };
    base::Error err =
        from->EachRow([&](std::string_view k, std::string_view v) {
          if (k.size() != 24 || v.size() != 8) return Mismatch("row");
          const uint64_t parent = ReadBE64(k);
          const uint64_t rank = ReadBE64(k.substr(16));
          const uint64_t id = ReadBE64(v);
          if (parent == 0 || parent > sequence_ || id == 0 || id > sequence_ ||
              (rank & 0xffffffffull) != 0 || rows.size() >= expected_rows_) {
            return Mismatch("row");
          }
          if (parent != group) {
            // Rows come in key order: a parent's rows are one run.
            if (parent < group) return Mismatch("row order");
            open(parent);
            group = parent;
          }
          rows.push_back(GroupRow{ReadBE64(k.substr(8)),
                                  static_cast<uint32_t>(rank >> 32),
                                  static_cast<uint32_t>(id)});
          return step();
        });
    if (err) return err;
    open(sequence_ + 1);
    for (uint32_t n = 1; n <= count_; ++n) {
      const uint32_t old = source_[n];
      if (!dir_[old]) continue;
      for (uint32_t r = first[old]; r < first[old + 1]; ++r) {
        const GroupRow& row = rows[r];
        if (base::Error e =
                put_child_row(n, row.complemented, row.position, row.id)) {
          return e;
        }
        if (!redone_.empty() && redone_[row.id]) continue;
        if (base::Error e = step()) return e;
      }
    }
    // Rows below a parent the walk does not reach were not written; the
    // count tells.
    if (written != rows.size()) return Mismatch("rows outside the walk");
  } else {
    base::Error err = from->EachRow([&](std::string_view k,
                                        std::string_view v) -> base::Error {
      if (k.size() != 17 || v.size() != 8) return Mismatch("row");
      const uint64_t old = ReadBE64(v);
      if (old == 0 || old > sequence_ || newid_[old] == 0) {
        return Mismatch("id");
      }
      const uint64_t id = newid_[old];
      const uint64_t rank = ReadBE64(k.substr(9));
      sum += RowSum(i, static_cast<uint8_t>(k[0]), ReadBE64(k.substr(1)), rank,
                    id);
      ++written;
      if (!redone_.empty() && redone_[old]) return step();
      char key[17], value[8];
      memcpy(key, k.data(), 9);
      PutBE64(key + 9, Shifted(rank >> 32) << 32);
      PutBE64(value, id + offset_);
      if (base::Error e =
              l.Add(std::string_view(key, 17), std::string_view(value, 8))) {
        return e;
      }
      return step();
    });
    if (err) return err;
  }
  *sum_out = sum;
  *written_out = written;
  return {};
}

base::Error IndexCopy::Copy(const base::Context& ctx, bs::DB& src, bs::DB& dst,
                            const Ids& ids, Beside* beside) const {
  if (!usable_ || ids.source.size() <= count_ ||
      ids.newid.size() != sequence_ + 1 || ids.dir.size() != sequence_ + 1) {
    return Mismatch("not applicable");
  }
  // The six indexes, then path-ranks.
  constexpr size_t kTables = kIndexes.size() + 1;
  std::array<uint64_t, kTables> sums{}, written{};
  // Each table's rows against what the nodes called for.
  auto check = [&]() -> base::Error {
    for (size_t i = 0; i < kIndexes.size(); ++i) {
      if (written[i] != expected_rows_ || sums[i] != expected_[i]) {
        return Mismatch("rows differ from the nodes");
      }
    }
    return {};
  };
  // A child-* index's groups, held while it is written (none when it is
  // read run by run), and a loader's pages written behind.
  const uint64_t group_bytes =
      parents_.empty() ? expected_rows_ * sizeof(GroupRow) + (sequence_ + 2) * 4
                       : 0;
  constexpr uint64_t kLoaderBytes = 1 << 20;
  internal::membudget::Scope scope = internal::membudget::FromContext(ctx);
  // The tables side by side, each on the next free worker, each worker
  // holding one table's groups at a time: they are independent, and one
  // after another they were most of a copied view's wait for its indexes.
  // Only the child-* indexes need groups, and at most `holders` of them
  // are held at once: as many as fit in a third of the budget (the copy's
  // numbering, the rows and pages held beside it and the process's own
  // take the rest), the workers without one loading the other tables
  // meanwhile.
  // Fewer workers when even that does not fit; one table after another
  // below when not even two do.
  // Each worker reads in a transaction of its own: only a file open for
  // reading gives each its own connection.
  unsigned workers = src.read_only() ? CopyThreads() : 1;
  uint64_t reserved = 0;
  unsigned holders = 0;
  for (; workers >= 2; --workers) {
    holders = std::min<unsigned>(workers, kGrouped);
    uint64_t room = copy_group_room.load();
    if (room == 0 && scope) room = scope.GetStats().limit / 3;
    if (room != 0) {
      holders = static_cast<unsigned>(std::clamp<uint64_t>(
          room / std::max<uint64_t>(group_bytes, 1), 1, holders));
    }
    const uint64_t want =
        holders * group_bytes +
        (kTables + (beside != nullptr ? 1 : 0)) * kLoaderBytes;
    if (!scope || scope.Try(want)) {
      reserved = scope ? want : 0;
      break;
    }
  }
  if (workers >= 2) {
    base::ScopeExit release([&] {
      if (reserved != 0) scope.Release(reserved);
    });
    // The groups are the copy's largest allocation, made after the
    // nodes' windows and rows were freed: the heap hands those pages back
    // first, or the process's peak holds both.
    if (holders * group_bytes >= kTrimAbove) ::malloc_trim(0);
    std::vector<bs::LoadPlan> plans;
    for (size_t i = 0; i < kIndexes.size(); ++i) {
      plans.push_back({kIndexes[i], expected_rows_ - redone_rows_,
                       i < kGrouped ? 24u : 17u, 8});
    }
    plans.push_back({kPathRanks, count_, 8, 8});
    if (beside != nullptr) plans.push_back(beside->plan);
    base::Result<std::vector<std::unique_ptr<bs::Loader>>> loaders =
        dst.LoadAll(plans);
    if (!loaders) return loaders.error();
    // The order the workers take the tables in: the first child-* indexes
    // one per holder, then the tables without groups, then the rest of the
    // child-* indexes, which wait for a holder's groups.
    std::vector<size_t> order;
    for (size_t i = 0; i < holders; ++i) order.push_back(i);
    for (size_t i = kGrouped; i < loaders->size(); ++i) order.push_back(i);
    for (size_t i = holders; i < kGrouped; ++i) order.push_back(i);
    {
      std::vector<std::unique_ptr<bs::Loader>> taken(loaders->size());
      for (size_t at = 0; at < order.size(); ++at) {
        taken[at] = std::move((*loaders)[order[at]]);
      }
      *loaders = std::move(taken);
    }
    // The groups, each held by one worker at a time.
    std::mutex mu;
    std::condition_variable freed;
    std::vector<std::unique_ptr<Groups>> spare(holders);
    for (auto& g : spare) g = std::make_unique<Groups>();
    std::atomic<bool> failed{false};
    // A worker stops at its next step once any table failed.
    base::Error err = FillSideBySide(ctx, &*loaders, workers, &failed, [&] {
      auto steps = std::make_shared<uint64_t>(0);
      return [&, steps](size_t at, bs::Loader& l) -> base::Error {
        const size_t i = order[at];
        auto step = [&]() -> base::Error {
          if (++*steps % 4096 == 0 && failed) return kErrLoadGivenUp;
          return {};
        };
        if (i == kTables) {
          return src.View([&](bs::Tx& tx) {
            return beside->fill(
                tx,
                [&l](std::string_view k, std::string_view v) {
                  return l.Add(k, v);
                },
                step);
          });
        }
        std::unique_ptr<Groups> groups;
        if (i < kGrouped) {
          std::unique_lock<std::mutex> lock(mu);
          freed.wait(lock, [&] { return !spare.empty(); });
          groups = std::move(spare.back());
          spare.pop_back();
        }
        base::ScopeExit give_back([&] {
          if (!groups) return;
          {
            std::lock_guard<std::mutex> lock(mu);
            spare.push_back(std::move(groups));
          }
          freed.notify_one();
        });
        base::Error err = src.View([&](bs::Tx& tx) {
          return CopyTable(tx, i, ids, l, groups.get(), &sums[i], &written[i],
                           step);
        });
        // A table whose rows are not the ones the nodes call for would not
        // fill its planned range: it is not finished.
        if (!err && i < kIndexes.size() &&
            (written[i] != expected_rows_ || sums[i] != expected_[i])) {
          err = Mismatch("rows differ from the nodes");
        }
        return err;
      };
    });
    if (err) return err;
    if (beside != nullptr) beside->loaded = true;
    return check();
  }
  // One table after another, holding one child-* index's groups.
  if (scope && !scope.Try(group_bytes)) {
    return internal::membudget::kErrExhausted;
  }
  base::ScopeExit release([&] {
    if (scope) scope.Release(group_bytes);
  });
  return src.View([&](bs::Tx& tx) -> base::Error {
    Groups groups;
    uint64_t steps = 0;
    auto step = [&]() -> base::Error {
      return ++steps % 4096 == 0 ? Checkpoint(ctx) : base::Error();
    };
    for (size_t i = 0; i < kTables; ++i) {
      const std::string_view name =
          i < kIndexes.size() ? kIndexes[i] : kPathRanks;
      if (base::Error e = Load(dst, name, [&](bs::Loader& l) {
            return CopyTable(tx, i, ids, l, &groups, &sums[i], &written[i],
                             step);
          })) {
        return e;
      }
      if (i < kIndexes.size() &&
          (written[i] != expected_rows_ || sums[i] != expected_[i])) {
        return Mismatch("rows differ from the nodes");
      }
      if (i == kIndexes.size() - 1) groups = Groups();
    }
    return check();
  });
}

}  // namespace zodoriduvi::spacesnapshot
