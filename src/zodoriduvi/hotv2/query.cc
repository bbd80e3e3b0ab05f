// Queries of the hot store: streams of path records in key order, point
// tests and the timeline.
#include <algorithm>
#include <functional>
#include <utility>
#include <vector>

#include "base/regex.h"
#include "base/strings.h"
#include "leveldb/iterator.h"
#include "leveldb/options.h"
#include "zodoriduvi/hotv2/hotv2.h"
#include "zodoriduvi/hotv2/store_internal.h"

namespace zodoriduvi::hotv2 {
namespace {

// Borrows the bytes without copying, so the viewed string must outlive the slice.
leveldb::Slice ToSlice(std::string_view s) { return {s.data(), s.size()}; }

// Zero and negative limits both mean the default, so there is no way to ask for an unlimited
// stream.
int64_t EffectiveLimit(int64_t limit) {
  return limit <= 0 ? kDefaultLimit : limit;
}

// A stream that yields nothing.
class EmptySource final : public RecordSource {
 public:
  // As in the other sources, false is the normal end of the stream and an error is a separate
  // outcome; out holds a record only after true.
  base::Result<bool> Next(Record&) override { return false; }
  base::Error Close() override { return {}; }
};

// Serves records already in memory, in the order given.
class ListSource final : public RecordSource {
 public:
  explicit ListSource(std::vector<Record> records)
      : records_(std::move(records)) {}
  base::Result<bool> Next(Record& out) override {
    if (next_ >= records_.size()) return false;
    // Each record is moved out, so the list can be read only once.
    out = std::move(records_[next_++]);
    return true;
  }
  base::Error Close() override { return {}; }

 private:
  std::vector<Record> records_;
  size_t next_ = 0;
};

// The records with keys in [start, end) and above `after` (when set). The
// iterator is created at the first Next, so it sees the store as it is then.
class KeyRangeSource final : public RecordSource {
 public:
  KeyRangeSource(std::shared_ptr<Handle> handle, std::string start,
                 std::string end, std::optional<std::string> after)
      : handle_(std::move(handle)),
        start_(std::move(start)),
        end_(std::move(end)),
        after_(std::move(after)) {}
  // Lets a caller drop the source early; Close does nothing the second time.
  ~KeyRangeSource() override { (void)Close(); }

  base::Result<bool> Next(Record& out) override {
    if (closed_) return false;
    if (!it_) {
      it_.reset(handle_->db->NewIterator(leveldb::ReadOptions()));
      std::string_view target = start_;
      // Seeks to the later of the two lower bounds, so a continuation does not read again what
      // came before it.
      if (after_ && *after_ > start_) target = *after_;
      it_->Seek(ToSlice(target));
    } else if (advance_) {
      // The iterator moves on only when the next record is wanted, not right after one is
      // returned.
      it_->Next();
    }
    // Reset before reading, so only a returned record causes a step. After a decode error the
    // iterator stays put, and another call meets the same record and fails again; after the end it
    // keeps returning false.
    advance_ = false;
    const leveldb::Slice end = ToSlice(end_);
    for (; it_->Valid(); it_->Next()) {
      leveldb::Slice key = it_->key();
      if (key.compare(end) >= 0) break;
      // The seek lands on the continuation key itself if it is still stored; that record was
      // delivered earlier, so it is passed over.
      if (after_ && key.compare(ToSlice(*after_)) <= 0) continue;
      leveldb::Slice value = it_->value();
      if (base::Error err = DecodeMutationRecord(
              std::string_view(value.data(), value.size()), &out)) {
        return base::Fail(err);
      }
      // The key slice is valid only until the iterator moves, so its bytes are copied into the
      // record.
      out.path_key.assign(key.data(), key.size());
      advance_ = true;
      return true;
    }
    // An iterator also turns invalid on a read error, so the status must be checked before the end
    // is reported; otherwise a failed scan would look like a short store.
    if (!it_->status().ok()) return base::Fail(KvError(it_->status()));
    return false;
  }

  base::Error Close() override {
    if (closed_) return {};
    closed_ = true;
    base::Error err;
    if (it_) {
      if (!it_->status().ok()) err = KvError(it_->status());
      it_.reset();
    }
    // Released after the iterator: this may be the last reference to the handle, and LevelDB needs
    // its iterators gone before the database closes.
    handle_.reset();
    return err;
  }

 private:
  std::shared_ptr<Handle> handle_;
  std::string start_, end_;
  std::optional<std::string> after_;
  std::unique_ptr<leveldb::Iterator> it_;
  // True when the iterator still stands on the record returned last.
  bool advance_ = false;
  bool closed_ = false;
};

// Key ranges read one after the other; the ranges are in key order, so the
// chain is too.
class ChainSource final : public RecordSource {
 public:
  // Takes over the parts and does not sort them; the order of the output is the order in which
  // they are passed.
  explicit ChainSource(std::vector<RecordSourcePtr> parts)
      : parts_(std::move(parts)) {}
  ~ChainSource() override { (void)Close(); }

  base::Result<bool> Next(Record& out) override {
    while (current_ < parts_.size()) {
      auto got = parts_[current_]->Next(out);
      // A failing part stays current, so calling again asks that part again and does not skip to
      // the next range.
      if (!got) return got;
      if (*got) return true;
      // A finished part is closed at once, which frees its iterator before the next range is
      // opened. An error from that close ends the call, though current_ has already moved on.
      base::Error err = parts_[current_]->Close();
      ++current_;
      if (err) return base::Fail(err);
    }
    return false;
  }

  base::Error Close() override {
    base::Error first;
    // Closes all the parts, even after one fails, and reports the first error. Parts that Next has
    // already closed are closed again, so a part must accept repeated calls.
    for (auto& part : parts_) {
      base::Error err = part->Close();
      if (err && !first) first = err;
    }
    return first;
  }

 private:
  std::vector<RecordSourcePtr> parts_;
  size_t current_ = 0;
};

// Passes the records that `test` accepts, at most `limit` of them.
class FilterSource final : public RecordSource {
 public:
  FilterSource(RecordSourcePtr inner, std::function<bool(const Record&)> test,
               int64_t limit)
      : inner_(std::move(inner)), test_(std::move(test)), limit_(limit) {}
  ~FilterSource() override { (void)Close(); }

  base::Result<bool> Next(Record& out) override {
    // Tested before the inner source is asked, so nothing more is read once the limit is reached.
    if (count_ >= limit_) return false;
    while (true) {
      auto got = inner_->Next(out);
      // Passes on both an error and the end unchanged. Rejected records do not count towards the
      // limit, so one call may read many of them.
      if (!got || !*got) return got;
      if (test_(out)) {
        ++count_;
        return true;
      }
    }
  }
  base::Error Close() override { return inner_->Close(); }

 private:
  RecordSourcePtr inner_;
  std::function<bool(const Record&)> test_;
  int64_t limit_;
  int64_t count_ = 0;
};

// The first byte string above every string that starts with `prefix`: the
// prefix with its last byte below 0xFF raised by one and the rest dropped.
// Empty (no bound) when every byte is 0xFF.
std::string PrefixSuccessor(std::string prefix) {
  // For example "a/" becomes "a0", as '0' follows '/' in byte order, and "ab\xFF" becomes "ac":
  // the 0xFF cannot be raised, so it is dropped and the byte before it is raised.
  while (!prefix.empty()) {
    unsigned char last = static_cast<unsigned char>(prefix.back());
    if (last != 0xFF) {
      prefix.back() = static_cast<char>(last + 1);
      return prefix;
    }
    prefix.pop_back();
  }
  return prefix;
}

// The key right after exactly `key`: [key, key+"\0") holds only key.
std::string Successor(std::string key) {
  key.push_back('\0');
  return key;
}

// A scope or listing directory: an exact stored path (never trimmed, so
// "x " is not "x"); "" is the root.
std::string ExactDir(std::string_view dir) {
  return pathorder::NormalizeWalkedPath(dir, pathorder::kKindDir);
}

}  // namespace

RecordSourcePtr NewListSource(std::vector<Record> records) {
  return std::make_unique<ListSource>(std::move(records));
}

namespace {

// The key after which a continuation resumes; nullopt to start at the top.
base::Result<std::optional<std::string>> ContinuationKey(
    leveldb::DB* db, std::string_view after_path) {
  // The resume path is an exact stored path: " b" and "b " are not "b".
  std::string p = pathorder::NormalizeWalkedPath(after_path);
  // An empty path means no continuation.
  if (p.empty()) return std::optional<std::string>();
  std::string dir_key = PathKey(p, pathorder::kKindDir);
  // A trailing slash states that the path was a directory, so no lookup is needed.
  if (after_path.ends_with('/')) return std::optional<std::string>(dir_key);
  std::string file_key = PathKey(p, pathorder::kKindFile);
  // Without the slash the kind is unknown, so the store is asked which key exists, the file's
  // first. If both do, the file's is used.
  auto got = GetKey(db, file_key);
  if (!got) return base::Fail(got.error());
  if (got->has_value()) return std::optional<std::string>(file_key);
  got = GetKey(db, dir_key);
  if (!got) return base::Fail(got.error());
  if (got->has_value()) return std::optional<std::string>(dir_key);
  // Neither key is stored, for example because the record has gone since the last page. The key
  // still marks a position, since a seek needs no exact match.
  return std::optional<std::string>(file_key);
}

}  // namespace

// Streams the whole path range in key order, tombstones included; callers that want live entries
// filter on the record kind. The source holds its own reference to the handle, so it can outlive
// this call.
base::Result<RecordSourcePtr> Store::PathSource(
    std::string_view after_path) const {
  if (!s_) return base::Fail(ErrStoreClosed());
  // Decided before the handle is used, so a store known to be empty is not read at all.
  if (s_->verified_empty) return RecordSourcePtr(new EmptySource());
  auto after = ContinuationKey(s_->handle->db.get(), after_path);
  if (!after) return base::Fail(after.error());
  return RecordSourcePtr(
      new KeyRangeSource(s_->handle, std::string(kPathPrefix),
                         std::string(kPathRangeEnd), std::move(*after)));
}

base::Result<std::vector<Record>> Store::ScanAllRecords() const {
  auto source = PathSource("");
  if (!source) return base::Fail(source.error());
  std::vector<Record> records;
  Record rec;
  while (true) {
    auto got = (*source)->Next(rec);
    if (!got) {
      (void)(*source)->Close();
      return base::Fail(got.error());
    }
    if (!*got) break;
    // rec is moved from here and filled again by the next call.
    records.push_back(std::move(rec));
  }
  // A close error discards the list, so the caller gets either a complete scan or an error.
  if (base::Error err = (*source)->Close()) return base::Fail(err);
  return records;
}

base::Result<std::optional<Record>> Store::RecordForPath(
    std::string_view path, pathorder::Kind kind) const {
  if (!s_) return base::Fail(ErrStoreClosed());
  // Rejected before a key is built from the kind.
  if (kind > kMaxPathKind) {
    return base::Fail(
        base::NewError("hotv2: invalid path kind " + std::to_string(kind),
                       base::Category::kInvalidArgument));
  }
  std::string p = pathorder::NormalizeWalkedPath(path, kind);
  // The root has no record of its own, so an empty path is answered as absent and not as an error.
  if (p.empty() || s_->verified_empty) return std::optional<Record>();
  std::string key = PathKey(p, kind);
  auto got = GetKey(s_->handle->db.get(), key);
  if (!got) return base::Fail(got.error());
  if (!got->has_value()) return std::optional<Record>();
  Record rec;
  if (base::Error err = DecodeMutationRecord(**got, &rec)) {
    return base::Fail(err);
  }
  // The decoder sees only the stored value, so the key has to be added here, as KeyRangeSource
  // does for streams.
  rec.path_key = std::move(key);
  return std::optional<Record>(std::move(rec));
}

// Looks under the file key only; a record stored under the directory key of the same path is not
// considered.
base::Result<bool> Store::HasExactTombstone(std::string_view path) const {
  auto rec = RecordForPath(path, pathorder::kKindFile);
  if (!rec) return base::Fail(rec.error());
  return rec->has_value() && (*rec)->kind == kMutationExactTombstone;
}

// Costs one point read per path component at most and stops at the nearest tombstone. Ancestors
// are looked up as directories, and so is the path itself.
base::Result<bool> Store::HasCoveringSubtreeTombstone(
    std::string_view path) const {
  if (!s_) return base::Fail(ErrStoreClosed());
  if (s_->verified_empty) return false;
  // The path itself, then each ancestor up to the first component. An
  // absolute path keeps its leading "/", so that its ancestors' keys are the
  // ones its tombstones were stored under.
  std::string p = pathorder::NormalizeWalkedPath(path, pathorder::kKindDir);
  // "/a/b/c" is tried as "/a/b/c", "/a/b" and "/a"; "a/b" as "a/b" and "a". Neither the root nor a
  // bare "/" is looked up.
  while (!p.empty() && p != "/") {
    auto rec = RecordForPath(p, pathorder::kKindDir);
    if (!rec) return base::Fail(rec.error());
    if (rec->has_value() && (*rec)->kind == kMutationSubtreeTombstone) {
      return true;
    }
    size_t slash = p.rfind('/');
    // No slash means that p was a first component. A slash at position 0 means the same for an
    // absolute path, and cutting there would leave an empty string.
    if (slash == std::string::npos || slash == 0) break;
    p.resize(slash);
  }
  return false;
}

// Reads the path range from the continuation on and keeps the direct children, so the work depends
// on the records passed over as well as on those returned.
base::Result<RecordSourcePtr> Store::ListDirSource(
    std::string_view dir, const ListDirOptions& options) const {
  auto base_source = PathSource(options.after_path);
  if (!base_source) return base_source;
  std::string d = ExactDir(dir);
  return RecordSourcePtr(new FilterSource(
      std::move(*base_source),
      [d](const Record& r) {
        return r.kind == kMutationUpsert &&
               pathorder::IsDirectChild(r.path, r.entry.kind, d,
                                        pathorder::kKindDir);
      },
      EffectiveLimit(options.limit)));
}

// The common base of the name searches: picks the key ranges for the scope, then keeps live
// entries that match the scope, the extension and the caller's test, up to the limit. Nothing is
// read from the ranges until the first Next.
base::Result<RecordSourcePtr> Store::NameSource(
    const SearchOptions& options,
    std::function<bool(const NameParts&)> test) const {
  if (!s_) return base::Fail(ErrStoreClosed());
  if (s_->verified_empty) return RecordSourcePtr(new EmptySource());
  std::string d = ExactDir(options.dir);
  const bool scoped = !d.empty();

  RecordSourcePtr base_source;
  // Without a scope the whole path range is read, starting after the continuation.
  if (d.empty()) {
    auto plain = PathSource(options.after_path);
    if (!plain) return plain;
    base_source = std::move(*plain);
  } else {
    // The directory's own two keys, then its descendants: three key ranges
    // in key order, each starting after the continuation.
    auto after = ContinuationKey(s_->handle->db.get(), options.after_path);
    if (!after) return base::Fail(after.error());
    std::string file_key = PathKey(d, pathorder::kKindFile);
    std::string dir_key = PathKey(d, pathorder::kKindDir);
    std::string below =
        pathorder::DescendantsPrefix(d, pathorder::kKindDir, kPathPrefix);
    std::vector<std::pair<std::string, std::string>> ranges;
    ranges.emplace_back(file_key, Successor(file_key));
    ranges.emplace_back(dir_key, Successor(dir_key));
    ranges.emplace_back(below, PrefixSuccessor(below));
    std::vector<RecordSourcePtr> parts;
    for (auto& [start, end] : ranges) {
      // A continuation past a range pushes its start to or beyond its end, and the range is then
      // dropped. With the directory's own key as continuation, the file key's range goes, the
      // directory's range opens but skips that key, and the descendants are read in full.
      if (*after && **after > start) start = **after;
      if (start >= end) continue;
      parts.push_back(std::make_unique<KeyRangeSource>(
          s_->handle, std::move(start), std::move(end), *after));
    }
    base_source = std::make_unique<ChainSource>(std::move(parts));
  }

  // Empty means no extension filter.
  std::string ext = NormalizeExtension(options.extension);
  return RecordSourcePtr(new FilterSource(
      std::move(base_source),
      [scoped, d, ext, test = std::move(test)](const Record& r) {
        // Tombstones lie in the same key range as live entries and must not show up as search
        // results.
        if (r.kind != kMutationUpsert) return false;
        // The ranges limit what is read; this test on the decoded path decides what counts as
        // inside the scope.
        if (scoped && !pathorder::IsInSubtree(r.path, r.entry.kind, d,
                                              pathorder::kKindDir)) {
          return false;
        }
        NameParts parts = NamePartsOf(r.path, r.entry.kind);
        if (!ext.empty() && parts.extension != ext) return false;
        return test(parts);
      },
      EffectiveLimit(options.limit)));
}

// Matches the start of the stem, and a token that normalizes to nothing matches every name in
// scope. The token is captured by value, since the source is read after this call has returned.
base::Result<RecordSourcePtr> Store::PrefixSource(
    std::string_view token, const SearchOptions& options) const {
  std::string t = NormalizeSearchToken(token);
  return NameSource(options,
                    [t](const NameParts& p) { return p.stem.starts_with(t); });
}

base::Result<RecordSourcePtr> Store::ContainsSource(
    std::string_view token, const SearchOptions& options) const {
  std::string t = NormalizeSearchToken(token);
  return NameSource(options, [t](const NameParts& p) {
    // Stem and extension are joined before the search, so a token may run across the point where
    // they meet.
    return (p.stem + p.extension).find(t) != std::string::npos;
  });
}

base::Result<RecordSourcePtr> Store::ExtensionSource(
    std::string_view extension, const SearchOptions& options) const {
  std::string e = NormalizeExtension(extension);
  // An empty extension selects names that have none here, whereas in options.extension it turns
  // the filter off. When both are given, a name must satisfy both.
  return NameSource(options,
                    [e](const NameParts& p) { return p.extension == e; });
}

base::Result<RecordSourcePtr> Store::RegexSource(
    std::string_view pattern, const SearchOptions& options) const {
  // Checked ahead of the pattern, so a closed store is reported as closed even when the pattern is
  // also bad. A bad pattern in turn is an error even on an empty store.
  if (!s_) return base::Fail(ErrStoreClosed());
  auto re = base::Regexp::Compile("(?i)" + std::string(pattern));
  if (!re) return base::Fail(re.error());
  return NameSource(options, [re = std::move(*re)](const NameParts& p) {
    // The stem is tried alone as well, so a pattern anchored at the end can match a name without
    // spelling out its extension.
    return re.MatchString(p.stem) || re.MatchString(p.stem + p.extension);
  });
}

// Unlike the other queries this one does its reading here: keys are in path order, so the newest
// entries are known only after the whole range has been scanned. Everything that passes the
// filters is held in memory until the sort.
base::Result<RecordSourcePtr> Store::TimelineSource(
    const TimelineOptions& options) const {
  if (!s_) return base::Fail(ErrStoreClosed());
  if (s_->verified_empty) return RecordSourcePtr(new EmptySource());
  std::string d = ExactDir(options.dir);
  const bool scoped = !d.empty();
  std::string after_path = pathorder::NormalizeWalkedPath(options.after_path);

  KeyRangeSource source(s_->handle, std::string(kPathPrefix),
                        std::string(kPathRangeEnd), std::nullopt);
  std::vector<Record> kept;
  Record rec;
  while (true) {
    auto got = source.Next(rec);
    if (!got) {
      (void)source.Close();
      return base::Fail(got.error());
    }
    if (!*got) break;
    if (rec.kind != kMutationUpsert) continue;
    if (scoped && !pathorder::IsInSubtree(rec.path, rec.entry.kind, d,
                                          pathorder::kKindDir)) {
      continue;
    }
    const uint64_t t = rec.entry.mod_time;
    // Both bounds are exclusive and zero turns one off: with after 100 and before 200, times 101
    // to 199 are kept.
    if (options.before != 0 && t >= options.before) continue;
    if (options.after != 0 && t <= options.after) continue;
    if (options.after_mod_time != 0) {
      // The order is newest first, so a continuation at time 150 drops 151 and later as already
      // shown, keeps 149 and earlier, and splits entries at exactly 150 by path.
      if (t > options.after_mod_time) continue;
      if (t == options.after_mod_time &&
          pathorder::Compare(rec.path, rec.entry.kind, after_path,
                             rec.entry.kind) <= 0) {
        continue;
      }
    }
    kept.push_back(std::move(rec));
  }
  if (base::Error err = source.Close()) return base::Fail(err);

  // Equal times fall back to path order, the same order the continuation test above relies on;
  // changing one without the other would repeat or lose entries between pages.
  std::sort(kept.begin(), kept.end(), [](const Record& a, const Record& b) {
    if (a.entry.mod_time != b.entry.mod_time) {
      return a.entry.mod_time > b.entry.mod_time;
    }
    return pathorder::Compare(a.path, a.entry.kind, b.path, b.entry.kind) < 0;
  });
  const auto limit = static_cast<uint64_t>(EffectiveLimit(options.limit));
  // Cut only after sorting; stopping the scan at the limit would keep the first paths and not the
  // newest entries.
  if (kept.size() > limit) kept.resize(limit);
  return NewListSource(std::move(kept));
}

}  // namespace zodoriduvi::hotv2
