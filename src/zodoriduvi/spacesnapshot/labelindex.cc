/*
 * Builds the six metric indexes and the path ranks of a labeled copy by renumbering the source's
 * sorted rows, so the copied rows are not sorted again. The steps depend on order: Place fixes the
 * added paths and the rank shift, ReadRanks loads the source positions, the per-node checks run
 * during a walk of the copied nodes, Checked closes that walk and Copy writes. They share one
 * usable flag; a failed check clears it and Copy then returns a mismatch. The walk also sums a
 * checksum of the rows the nodes should have, which Copy compares with the rows it takes from the
 * source.
 */
#include "zodoriduvi/spacesnapshot/labelindex.h"

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "internal/membudget/membudget.h"
#include "zodoriduvi/spacesnapshot/records.h"
#include "zodoriduvi/spacesnapshot/seed.h"

namespace zodoriduvi::spacesnapshot {
namespace {

// The position here is the index number used throughout: it must match the order of
// Metrics::value, and the code takes numbers below 4 as keyed by parent and the rest as keyed by
// kind.
constexpr std::array<std::string_view, 6> kIndexes = {
    kChildSize, kChildLogical,  kChildCount,
    kChildTime, kTopAttributed, kTopLogical};

// Carries kErrSeedMismatch as the cause, so a caller can tell a source that does not fit from a
// read error or an exhausted memory budget.
base::Error Mismatch(std::string_view why) {
  return base::WithCause(
      kErrSeedMismatch.Message() + ": labeled index copy: " + std::string(why),
      kErrSeedMismatch);
}

// Each step can be undone (the multipliers are odd), so different inputs give different outputs.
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
  // The fields are chained rather than added, so the same numbers in other fields give another
  // sum. The complemented metric goes in as it stands in the key, which lets Copy hash a row
  // without decoding it.
  uint64_t h = Mix(index * 0x9e3779b97f4a7c15ull + prefix);
  h = Mix(h ^ complemented);
  h = Mix(h ^ rank);
  return Mix(h ^ id);
}

// A node record's prefix of its top-* rows and the metric of each of the
// six indexes (child-size, child-logical, child-count, child-time,
// top-attributed, top-logical), as a fresh build's finalize takes them.
struct Metrics {
  uint64_t kind = 0;
  std::array<uint64_t, 6> value{};
};
Metrics MetricsOf(const char* rec) {
  Metrics m;
  m.kind = (static_cast<uint8_t>(rec[100]) & 1) != 0 ? 'd' : 'f';
  const uint64_t attributed = ReadLE64(rec + 16);
  const uint64_t logical = ReadLE64(rec);
  // Adding 2^63 to the time makes unsigned order agree with signed order: -1 becomes 2^63 - 1,
  // just below the 2^63 that stands for 0.
  m.value = {attributed,
             logical,
             ReadLE64(rec + 32) + ReadLE64(rec + 40),
             ReadLE64(rec + 56) + (1ull << 63),
             attributed,
             logical};
  return m;
}

// An index row of an added node (or of the label): its key and value.
struct Extra {
  std::string key;
  std::string value;
  uint64_t parent = 0;  // child-* rows: the group
};

// Finish is reached only when fill succeeds; on an error the loader is dropped unfinished. Each
// fill here adds its keys in ascending order.
base::Error Load(bs::DB& dst, std::string_view name,
                 const std::function<base::Error(bs::Loader&)>& fill) {
  base::Result<std::unique_ptr<bs::Loader>> l = dst.Load(name);
  if (!l) return l.error();
  if (base::Error e = fill(**l)) return e;
  return (*l)->Finish();
}

}  // namespace

// The copy relies on the copied paths staying one unbroken run in path order, so that one
// constant, the number of added paths before the label, turns a source position into a new one.
// The lists may overlap; duplicates count once.
void LabeledIndexCopy::Place(std::string_view label,
                             const std::vector<ScanRecord>& before,
                             const std::vector<ScanRecord>& after,
                             uint32_t offset) {
  usable_ = !label.empty();
  label_ = std::string(label);
  offset_ = offset;
  added_.clear();
  for (const auto* list : {&before, &after}) {
    for (const ScanRecord& r : *list) added_.push_back(r.path);
  }
  std::sort(added_.begin(), added_.end());
  added_.erase(std::unique(added_.begin(), added_.end()), added_.end());
  shift_ = 0;
  for (const std::string& p : added_) {
    if (p < label_) {
      ++shift_;
      continue;
    }
    // At or below the label, or after it but before "label/": the copied
    // paths would not stay one run.
    if (p.size() >= label_.size() && p.compare(0, label_.size(), label_) == 0 &&
        (p.size() == label_.size() || p[label_.size()] <= '/')) {
      usable_ = false;
    }
  }
}

base::Error LabeledIndexCopy::ReadRanks(bs::Bucket* ranks, uint64_t sequence) {
  if (!usable_) return {};
  // Stays false until the whole bucket has been read, so a read error also leaves the copy
  // unusable.
  usable_ = false;
  sequence_ = sequence;
  position_ = 0;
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
    // A rank is the 1-based path position in the upper 32 bits with the lower half zero: position
    // 3 is 3 << 32. As 0 is never a valid position, a nonzero slot means the id was already seen.
    if (id == 0 || id > sequence || pos_[id] != 0 ||
        (rank & 0xffffffffull) != 0 || at == 0 || at >= (1ull << 31)) {
      sound = false;
      return base::Error();
    }
    pos_[id] = static_cast<uint32_t>(at);
    return base::Error();
  });
  if (err) return err;
  usable_ = sound;
  if (!usable_) pos_ = std::vector<uint32_t>();
  return {};
}

// Call once per copied node in path order: the n-th call must name the node whose stored position
// is n. This proves the stored ranks against the walk itself.
void LabeledIndexCopy::CheckRank(uint64_t source_id) {
  if (!usable_) return;
  ++position_;
  if (source_id == 0 || source_id > sequence_ || pos_[source_id] != position_) {
    usable_ = false;
  }
}

// Adds the rows one copied node should have, under its new ids, to the six sums. The parent read
// from the value must already be the new one. Needs the positions from ReadRanks and the shift
// from Place.
void LabeledIndexCopy::Expect(uint64_t new_id, uint64_t source_id,
                              std::string_view value) {
  if (!usable_) return;
  if (value.size() < kPathsValueSize || source_id == 0 ||
      source_id > sequence_) {
    usable_ = false;
    return;
  }
  // A value is the node record, the parent id in 8 big-endian bytes, then the path.
  const uint64_t parent = ReadBE64(value.substr(kNodeRecordSize));
  const uint64_t rank = (pos_[source_id] + shift_) << 32;
  const Metrics m = MetricsOf(value.data());
  for (uint64_t i = 0; i < 6; ++i) {
    expected_[i] +=
        RowSum(i, i < 4 ? parent : m.kind, ~m.value[i], rank, new_id);
  }
  ++expected_rows_;
}

void LabeledIndexCopy::Checked(uint32_t count) {
  if (!usable_) return;
  count_ = count;
  // A walk that checked fewer or more nodes than were copied proves nothing about the rest.
  if (position_ != count) usable_ = false;
}

base::Error LabeledIndexCopy::Copy(const base::Context& ctx, bs::DB& src,
                                   bs::DB& dst,
                                   const IndexCopy::Ids& ids) const {
  // The source list is indexed by 1..count_, the other two by source id 0..sequence_, so these
  // sizes keep the later lookups in bounds.
  if (!usable_ || count_ == 0 || ids.source.size() <= count_ ||
      ids.newid.size() != sequence_ + 1 || ids.dir.size() != sequence_ + 1) {
    return Mismatch("not applicable");
  }
  const std::vector<uint32_t>& source = ids.source;
  const std::vector<uint32_t>& newid = ids.newid;
  const std::vector<bool>& dir = ids.dir;
  // Copied nodes take one block of ids, the label first. With offset 2 and 5 copied nodes the
  // block is 3..7.
  const uint64_t first_copied = uint64_t{offset_} + 1;
  const uint64_t last_copied = uint64_t{offset_} + count_;

  // The added nodes and the label, from the copy: their ranks and rows.
  std::vector<std::pair<uint64_t, uint64_t>> added_ranks;  // id, rank
  std::array<std::vector<Extra>, 6> extras;
  base::Error err = dst.View([&](bs::Tx& tx) -> base::Error {
    bs::Bucket* nodes = tx.GetBucket(kNodes);
    if (nodes == nullptr) return tx.error() ? tx.error() : kErrCorrupt;
    // The new file must hold exactly the copied nodes plus one node per added path.
    const uint64_t sequence = nodes->Sequence();
    if (sequence < last_copied ||
        sequence - count_ != static_cast<uint64_t>(added_.size())) {
      return Mismatch("added nodes");
    }
    std::vector<std::string> seen;
    auto add = [&](uint64_t id, bool label) -> base::Error {
      char key[8];
      PutBE64(key, id);
      base::Result<std::optional<std::string>> got =
          nodes->Get(std::string_view(key, 8));
      if (!got) return got.error();
      if (!*got || (*got)->size() < kPathsValueSize) {
        return Mismatch("added node");
      }
      const std::string* v = &**got;
      const std::string_view path =
          std::string_view(*v).substr(kPathsValueSize);
      const uint64_t parent =
          ReadBE64(std::string_view(*v).substr(kNodeRecordSize, 8));
      uint64_t position = 0;
      // The label takes the first position of the copied run. It gets rows built here, but its
      // rank is left out of added_ranks because the path-ranks pass writes it with the copied
      // nodes.
      if (label) {
        if (path != label_) return Mismatch("label node");
        position = shift_ + 1;
      } else {
        auto at = std::lower_bound(added_.begin(), added_.end(), path);
        if (at == added_.end() || *at != path) return Mismatch("added path");
        const uint64_t j = static_cast<uint64_t>(at - added_.begin());
        // Added paths after the label move past the whole copied run. With shift_ 2 and count_ 5,
        // the added path at index 1 gets position 2, the label 3, and the one at index 2 gets
        // position 8.
        position = j < shift_ ? j + 1 : j + 1 + count_;
        seen.emplace_back(path);
        added_ranks.emplace_back(id, position << 32);
      }
      if (path.empty()) return {};  // the root: no entry of any directory
      // The groups of copied directories are filled from source rows alone, so an extra row
      // belonging to one would have no place in them.
      if (parent == 0 || (parent >= first_copied && parent <= last_copied)) {
        return Mismatch("added node below the label");
      }
      const uint64_t rank = position << 32;
      const Metrics m = MetricsOf(v->data());
      char value[8];
      PutBE64(value, id);
      for (size_t i = 0; i < 6; ++i) {
        Extra e;
        e.key.assign(i < 4 ? 24 : 17, '\0');
        char* k = e.key.data();
        if (i < 4) {
          PutBE64(k, parent);
          k += 8;
        } else {
          *k++ = static_cast<char>(m.kind);
        }
        // The complement makes ascending keys list the metric descending: 9 sorts before 5. Equal
        // metrics fall back to the rank, which is path order.
        PutBE64(k, ~m.value[i]);
        PutBE64(k + 8, rank);
        e.value.assign(value, 8);
        e.parent = parent;
        extras[i].push_back(std::move(e));
      }
      return {};
    };
    for (uint64_t id = 1; id <= sequence; ++id) {
      // Jumps over the copied nodes below the label. With the block 3..7, id 4 is set to 7 and the
      // loop goes on at 8. A block of one node has nothing to skip.
      if (id == first_copied + 1 && last_copied > first_copied) {
        id = last_copied;  // the copied nodes below the label
        continue;
      }
      if (base::Error e = add(id, id == first_copied)) return e;
    }
    std::sort(seen.begin(), seen.end());
    // The lookup above shows that each path was expected; this shows that none is missing or came
    // twice.
    if (seen != added_) return Mismatch("added paths");
    return {};
  });
  if (err) return err;
  for (auto& list : extras) {
    std::sort(list.begin(), list.end(),
              [](const Extra& a, const Extra& b) { return a.key < b.key; });
  }

  struct Row {
    uint64_t complemented;
    uint32_t position;
    uint32_t id;  // source id
  };
  // Pays for the buffered rows and for the two 32-bit arrays, first and end, at 8 bytes per source
  // id. The row limit in the loop below keeps the buffer within this sum.
  const uint64_t bytes = expected_rows_ * sizeof(Row) + (sequence_ + 1) * 8;
  internal::membudget::Scope scope = internal::membudget::FromContext(ctx);
  if (scope && !scope.Try(bytes)) return internal::membudget::kErrExhausted;
  base::ScopeExit release([&] {
    if (scope) scope.Release(bytes);
  });
  return src.View([&](bs::Tx& tx) -> base::Error {
    std::vector<Row> rows;
    std::vector<uint32_t> first, end;
    uint64_t steps = 0;
    auto step = [&]() -> base::Error {
      return ++steps % 4096 == 0 ? Checkpoint(ctx) : base::Error();
    };
    for (uint64_t i = 0; i < kIndexes.size(); ++i) {
      bs::Bucket* from = tx.GetBucket(kIndexes[i]);
      if (from == nullptr) return tx.error() ? tx.error() : Mismatch("bucket");
      const std::vector<Extra>& more = extras[i];
      uint64_t sum = 0;
      uint64_t written = 0;
      if (i < 4) {
        // Renumbering changes the order of the parents, so the rows are buffered and the groups
        // written out in new-id order. Within a group the order holds: the metric is unchanged and
        // every rank grows by the same shift.
        rows.clear();
        rows.reserve(expected_rows_);
        first.assign(sequence_ + 1, 0);
        end.assign(sequence_ + 1, 0);
        uint64_t group = 0;
        base::Error e = from->EachRow([&](std::string_view k,
                                          std::string_view v) {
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
            if (parent < group || first[parent] != end[parent]) {
              return Mismatch("row order");
            }
            group = parent;
            first[parent] = static_cast<uint32_t>(rows.size());
          }
          rows.push_back(Row{ReadBE64(k.substr(8)),
                             static_cast<uint32_t>(rank >> 32),
                             static_cast<uint32_t>(id)});
          end[parent] = static_cast<uint32_t>(rows.size());
          return step();
        });
        if (e) return e;
        e = Load(dst, kIndexes[i], [&](bs::Loader& l) -> base::Error {
          // The groups of the directories before the label, the copied
          // directories' and those of the directories after.
          size_t x = 0;
          for (; x < more.size() && more[x].parent < first_copied; ++x) {
            if (base::Error e = l.Add(more[x].key, more[x].value)) return e;
          }
          char key[24], value[8];
          for (uint32_t n = 1; n <= count_; ++n) {
            const uint32_t old = source[n];
            // A group under a node that is not a directory is skipped here and shows up as a
            // shortfall in the count after the load.
            if (!dir[old]) continue;
            const uint64_t parent = n + uint64_t{offset_};
            PutBE64(key, parent);
            for (uint32_t r = first[old]; r < end[old]; ++r) {
              const Row& row = rows[r];
              if (newid[row.id] == 0) return Mismatch("id");
              const uint64_t id = newid[row.id] + uint64_t{offset_};
              const uint64_t rank = (row.position + shift_) << 32;
              PutBE64(key + 8, row.complemented);
              PutBE64(key + 16, rank);
              PutBE64(value, id);
              sum += RowSum(i, parent, row.complemented, rank, id);
              ++written;
              if (base::Error e = l.Add(std::string_view(key, 24),
                                        std::string_view(value, 8))) {
                return e;
              }
              if (base::Error e = step()) return e;
            }
          }
          for (; x < more.size(); ++x) {
            if (base::Error e = l.Add(more[x].key, more[x].value)) return e;
          }
          return base::Error();
        });
        if (e) return e;
        // Rows whose parent was not visited as a copied directory were never written.
        if (written != rows.size()) return Mismatch("rows outside the walk");
      } else {
        // The kind and metric lead the key and stay as they are, and the ranks all shift alike, so
        // the source order still holds. The rows can be streamed and merged with the sorted
        // extras, with no buffer.
        base::Error e = Load(dst, kIndexes[i], [&](bs::Loader& l) {
          size_t x = 0;
          std::string key(17, '\0');
          char value[8];
          base::Error err = from->EachRow(
              [&](std::string_view k, std::string_view v) -> base::Error {
                if (k.size() != 17 || v.size() != 8) return Mismatch("row");
                const uint64_t old = ReadBE64(v);
                if (old == 0 || old > sequence_ || newid[old] == 0) {
                  return Mismatch("id");
                }
                const uint64_t source_rank = ReadBE64(k.substr(9));
                if ((source_rank & 0xffffffffull) != 0) return Mismatch("row");
                // With shift_ 2, position 4 becomes position 6.
                const uint64_t rank = source_rank + (shift_ << 32);
                const uint64_t id = newid[old] + uint64_t{offset_};
                key.assign(k.substr(0, 9));
                key.resize(17);
                PutBE64(key.data() + 9, rank);
                for (; x < more.size() && more[x].key < key; ++x) {
                  if (base::Error e = l.Add(more[x].key, more[x].value)) {
                    return e;
                  }
                }
                PutBE64(value, id);
                sum += RowSum(i, static_cast<uint8_t>(k[0]),
                              ReadBE64(k.substr(1)), rank, id);
                ++written;
                if (base::Error e = l.Add(key, std::string_view(value, 8))) {
                  return e;
                }
                return step();
              });
          if (err) return err;
          for (; x < more.size(); ++x) {
            if (base::Error e = l.Add(more[x].key, more[x].value)) return e;
          }
          return base::Error();
        });
        if (e) return e;
      }
      // The sums leave out the extra rows, which were built from the new nodes directly. The check
      // follows the load, so on this error dst may already hold index buckets.
      if (written != expected_rows_ || sum != expected_[i]) {
        return Mismatch("rows differ from the nodes");
      }
    }
    // Frees the buffers before the last pass, which needs only the ranks.
    rows = std::vector<Row>();
    first = std::vector<uint32_t>();
    end = std::vector<uint32_t>();
    std::sort(added_ranks.begin(), added_ranks.end());
    // Keys are node ids, so the order is added ids below the block, the block itself with the
    // label at n = 1, then the added ids above it.
    return Load(dst, kPathRanks, [&](bs::Loader& l) -> base::Error {
      char key[8], value[8];
      auto put = [&](uint64_t id, uint64_t rank) -> base::Error {
        PutBE64(key, id);
        PutBE64(value, rank);
        if (base::Error e =
                l.Add(std::string_view(key, 8), std::string_view(value, 8))) {
          return e;
        }
        return step();
      };
      size_t x = 0;
      for (; x < added_ranks.size() && added_ranks[x].first < first_copied;
           ++x) {
        if (base::Error e = put(added_ranks[x].first, added_ranks[x].second)) {
          return e;
        }
      }
      for (uint32_t n = 1; n <= count_; ++n) {
        if (base::Error e =
                put(n + uint64_t{offset_}, (pos_[source[n]] + shift_) << 32)) {
          return e;
        }
      }
      for (; x < added_ranks.size(); ++x) {
        if (base::Error e = put(added_ranks[x].first, added_ranks[x].second)) {
          return e;
        }
      }
      return base::Error();
    });
  });
}

}  // namespace zodoriduvi::spacesnapshot
