#include "zodoriduvi/spacesnapshot/copyindex.h"

#include <string.h>

#include <functional>
#include <memory>
#include <string>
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
    if (id == 0 || id > sequence || pos_[id] != 0 ||
        (rank & 0xffffffffull) != 0 || at == 0) {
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

void IndexCopy::CheckRank(uint64_t source_id) {
  if (!usable_) return;
  ++position_;
  if (source_id == 0 || source_id > sequence_ || pos_[source_id] != position_) {
    usable_ = false;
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
  if (position_ != count) usable_ = false;
}

base::Error IndexCopy::Copy(const base::Context& ctx, bs::DB& src, bs::DB& dst,
                            const Ids& ids) const {
  if (!usable_ || ids.source.size() <= count_ ||
      ids.newid.size() != sequence_ + 1 || ids.dir.size() != sequence_ + 1) {
    return Mismatch("not applicable");
  }
  const std::vector<uint32_t>& source_ = ids.source;
  const std::vector<uint32_t>& newid_ = ids.newid;
  const std::vector<bool>& dir_ = ids.dir;
  // One child-* index at a time: its rows as read (grouped by the source
  // parent) and where each parent's group lies.
  struct Row {
    uint64_t complemented;
    uint32_t position;
    uint32_t id;  // source id
  };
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
      uint64_t sum = 0;
      uint64_t written = 0;
      if (i < 4) {
        rows.clear();
        rows.reserve(expected_rows_);
        first.assign(sequence_ + 1, 0);
        end.assign(sequence_ + 1, 0);
        uint64_t group = 0;
        base::Error err = from->EachRow([&](std::string_view k,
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
        if (err) return err;
        err = Load(dst, kIndexes[i], [&](bs::Loader& l) -> base::Error {
          char key[24], value[8];
          for (uint32_t n = 1; n <= count_; ++n) {
            const uint32_t old = source_[n];
            if (!dir_[old]) continue;
            PutBE64(key, n);
            for (uint32_t r = first[old]; r < end[old]; ++r) {
              const Row& row = rows[r];
              const uint32_t id = newid_[row.id];
              if (id == 0) return Mismatch("id");
              const uint64_t rank = static_cast<uint64_t>(row.position) << 32;
              PutBE64(key + 8, row.complemented);
              PutBE64(key + 16, rank);
              PutBE64(value, id);
              sum += RowSum(i, n, row.complemented, rank, id);
              ++written;
              if (base::Error e = l.Add(std::string_view(key, 24),
                                        std::string_view(value, 8))) {
                return e;
              }
              if (base::Error e = step()) return e;
            }
          }
          return base::Error();
        });
        if (err) return err;
        // Rows below a parent the walk does not reach were not written;
        // the count tells.
        if (written != rows.size()) return Mismatch("rows outside the walk");
      } else {
        base::Error err = Load(dst, kIndexes[i], [&](bs::Loader& l) {
          return from->EachRow(
              [&](std::string_view k, std::string_view v) -> base::Error {
                if (k.size() != 17 || v.size() != 8) return Mismatch("row");
                const uint64_t old = ReadBE64(v);
                if (old == 0 || old > sequence_ || newid_[old] == 0) {
                  return Mismatch("id");
                }
                const uint64_t id = newid_[old];
                char value[8];
                PutBE64(value, id);
                sum += RowSum(i, static_cast<uint8_t>(k[0]),
                              ReadBE64(k.substr(1)), ReadBE64(k.substr(9)), id);
                ++written;
                if (base::Error e = l.Add(k, std::string_view(value, 8))) {
                  return e;
                }
                return step();
              });
        });
        if (err) return err;
      }
      if (written != expected_rows_ || sum != expected_[i]) {
        return Mismatch("rows differ from the nodes");
      }
    }
    rows = std::vector<Row>();
    first = std::vector<uint32_t>();
    end = std::vector<uint32_t>();
    return Load(dst, kPathRanks, [&](bs::Loader& l) -> base::Error {
      char key[8], value[8];
      for (uint32_t n = 1; n <= count_; ++n) {
        PutBE64(key, n);
        PutBE64(value, static_cast<uint64_t>(pos_[source_[n]]) << 32);
        if (base::Error e =
                l.Add(std::string_view(key, 8), std::string_view(value, 8))) {
          return e;
        }
        if (base::Error e = step()) return e;
      }
      return base::Error();
    });
  });
}

}  // namespace zodoriduvi::spacesnapshot
