// Name searches, extension scans and the timeline over the hot store.
#include <algorithm>
#include <functional>
#include <set>
#include <unordered_set>

#include "base/gofmt.h"
#include "base/regex.h"
#include "zodoriduvi/hot/internal.h"

namespace zodoriduvi::hot {

using internal::InScope;
using internal::KvError;
using internal::S;
using internal::V;

namespace {

using PointerTest = std::function<bool(const NamePointer&)>;

// The family of a name search: the buckets it reads and its pointer test.
// An empty query gives no family (an empty answer).
struct Family {
  // Bucket numbers for ScanNameBucket, read in this order.
  std::vector<uint32_t> buckets;
  // Judges a decoded name key alone, so that a pointer can be rejected without fetching its
  // record.
  PointerTest test;
};

// Has to list each bucket that BucketForStem can return; a stem filed under a number missing here
// would be lost to the contains and regex searches.
std::vector<uint32_t> AllBuckets() { return {0, 1, 2, 3, 4, 5, 6, 7}; }

// Reads the one bucket of the query itself, which relies on a stem that begins with the query
// having the query's bucket. " Rep " is normalised to "rep" first, the form in which stems are
// stored. The lambda holds its own copy of q, since the family outlives this call.
std::optional<Family> PrefixFamily(std::string_view query) {
  std::string q = NormalizeStem(query);
  if (q.empty()) return std::nullopt;
  return Family{{BucketForStem(q)},
                [q](const NamePointer& p) { return p.stem.starts_with(q); }};
}

// A match may begin anywhere in the stem, so the query's bucket says nothing about where matches
// lie and each bucket has to be read.
std::optional<Family> ContainsFamily(std::string_view query) {
  std::string q = NormalizeStem(query);
  if (q.empty()) return std::nullopt;
  return Family{AllBuckets(), [q](const NamePointer& p) {
                  return p.stem.find(q) != std::string::npos;
                }};
}

// The pattern is not normalised like the other queries: lowering its case would change its
// meaning, for example \S into \s, so "(?i)" does the folding instead. An empty pattern is legal
// and matches everything. One that does not compile fails here, before the store is read.
base::Result<Family> RegexFamily(std::string_view query) {
  auto re = base::Regexp::Compile("(?i)" + std::string(query));
  if (!re) return base::Fail(re.error());
  return Family{AllBuckets(), [re = std::move(*re)](const NamePointer& p) {
                  // "^report$" finds report.txt by the stem alone, while "txt$" needs the stem
                  // with its extension.
                  return re.MatchString(p.stem) ||
                         re.MatchString(p.stem + p.extension);
                }};
}

// An empty want means no filter. want has to be normalised already, because the comparison is
// exact.
bool ExtensionPasses(std::string_view want, std::string_view ext) {
  return want.empty() || want == ext;
}

// Cursor: the path's key is greater than the cursor's (an empty cursor key
// lets everything pass).
bool AfterCursor(std::string_view key, const std::string& cursor_key) {
  // string_view compares bytes as unsigned, as LevelDB's default comparator does, so this test
  // agrees with the order of the stored keys.
  return cursor_key.empty() || key > std::string_view(cursor_key);
}

std::string CursorKey(std::string_view after_path) {
  return after_path.empty() ? std::string() : PathKey(after_path);
}

// Puts records in path-key order and keeps the first limit of them; zero or less keeps them all.
// The sort must come before the cut: with limit 2, records arriving as /c, /a, /b have to leave as
// /a, /b.
void SortAndCut(std::vector<Metadata>* records, int limit) {
  std::vector<std::pair<std::string, Metadata>> keyed;
  keyed.reserve(records->size());
  for (Metadata& m : *records) {
    // The key is built once for each record, not in every comparison, and before the move takes
    // the path out of m.
    std::string k = PathKey(m.path);
    keyed.emplace_back(std::move(k), std::move(m));
  }
  std::stable_sort(
      keyed.begin(), keyed.end(),
      [](const auto& a, const auto& b) { return a.first < b.first; });
  records->clear();
  for (auto& [k, m] : keyed) {
    if (limit > 0 && records->size() >= static_cast<size_t>(limit)) break;
    records->push_back(std::move(m));
  }
}

base::Error ErrClosed() {
  return base::NewError("hot store is closed", base::Category::kUnavailable);
}

// Stands in where there is nothing to search, so that callers get a source they can read and close
// like the others.
class EmptySearchSource final : public SearchSource {
 public:
  base::Error Close() override { return {}; }
  base::Result<bool> Next(Metadata*) override { return false; }
  SearchSourceStats Stats() const override { return {}; }
};

}  // namespace

// ---- pages ----

namespace {

// Collects the matches of all the family's buckets, then sorts and cuts. Pointers arrive in
// name-key order, bucket by bucket, so the least path keys are unknown until the last bucket is
// read; the limit therefore shortens the answer but not the work.
base::Result<std::vector<Metadata>> NamePage(const Store& store,
                                             const Family& f,
                                             const SearchOptions& o) {
  const std::string want = NormalizeExtension(o.extension);
  const std::string cursor = CursorKey(o.after_path);
  std::unordered_set<std::string> taken;
  std::vector<Metadata> out;
  for (uint32_t b : f.buckets) {
    auto pointers = store.ScanNameBucket(b);
    if (!pointers) return base::Fail(pointers.error());
    for (const NamePointer& p : *pointers) {
      // These tests need just the pointer and run before Get, so a record is fetched only for a
      // pointer that passes them.
      if (!ExtensionPasses(want, p.extension) || !f.test(p) ||
          !InScope(p.path, o.dir) || !AfterCursor(PathKey(p.path), cursor) ||
          taken.contains(p.path)) {
        continue;
      }
      auto rec = store.Get(p.path);
      if (!rec) return base::Fail(rec.error());
      // A tombstone keeps its name key, so the record itself has to tell whether the path is live.
      if (!rec->has_value() || (*rec)->deleted ||
          !InScope((*rec)->path, o.dir)) {
        continue;
      }
      // A path is marked once its record is accepted, so a second name key of the same path cannot
      // add it twice.
      taken.insert(p.path);
      out.push_back(std::move(**rec));
    }
  }
  SortAndCut(&out, o.limit);
  return out;
}

}  // namespace

base::Result<std::vector<Metadata>> Store::PrefixPage(
    std::string_view query, const SearchOptions& o) const {
  std::optional<Family> f = PrefixFamily(query);
  // A query that is blank after normalising is an empty page, not an error.
  if (!f) return std::vector<Metadata>();
  return NamePage(*this, *f, o);
}

base::Result<std::vector<Metadata>> Store::ContainsPage(
    std::string_view query, const SearchOptions& o) const {
  std::optional<Family> f = ContainsFamily(query);
  if (!f) return std::vector<Metadata>();
  return NamePage(*this, *f, o);
}

base::Result<std::vector<Metadata>> Store::RegexPage(
    std::string_view query, const SearchOptions& o) const {
  auto f = RegexFamily(query);
  if (!f) return base::Fail(f.error());
  return NamePage(*this, *f, o);
}

// Name keys are ordered by bucket and stem, which is no help in finding an extension, so this
// decodes every record under the path prefix. One record that does not decode fails the whole
// page.
base::Result<std::vector<Metadata>> Store::ExtensionPage(
    const SearchOptions& o) const {
  if (!impl_ || !impl_->db) return base::Fail(ErrClosed());
  const std::string want = NormalizeExtension(o.extension);
  const std::string cursor = CursorKey(o.after_path);
  std::vector<Metadata> out;
  // The range ends at the prefix with its last byte raised by one: "h:p:" gives "h:p;".
  base::Error err = internal::ScanRange(
      impl_->db.get(), internal::kPathPrefix,
      internal::PrefixSuccessor(internal::kPathPrefix),
      [&](std::string_view, std::string_view value) -> base::Result<bool> {
        auto m = DecodeMetadata(value);
        if (!m) return base::Fail(m.error());
        // Exact equality, unlike ExtensionPasses: an empty want selects records that have no
        // extension, directories among them.
        if (!m->deleted && m->extension == want && InScope(m->path, o.dir) &&
            AfterCursor(PathKey(m->path), cursor)) {
          out.push_back(std::move(*m));
        }
        return true;
      });
  if (err) return base::Fail(err);
  SortAndCut(&out, o.limit);
  return out;
}

base::Result<std::vector<Metadata>> Store::Prefix(
    std::string_view query, std::string_view extension) const {
  // The values fill SearchOptions by position: extension, limit, after_path, dir. The last two are
  // both strings, so swapping those fields in the struct would still compile here.
  return PrefixPage(query, {std::string(extension), 0, "", ""});
}
base::Result<std::vector<Metadata>> Store::Contains(
    std::string_view query, std::string_view extension) const {
  return ContainsPage(query, {std::string(extension), 0, "", ""});
}
base::Result<std::vector<Metadata>> Store::Regex(
    std::string_view query, std::string_view extension) const {
  return RegexPage(query, {std::string(extension), 0, "", ""});
}
base::Result<std::vector<Metadata>> Store::Extension(
    std::string_view extension) const {
  return ExtensionPage({std::string(extension), 0, "", ""});
}

// ---- sources ----

namespace {

// A name-bucket source: the paths were chosen when it was built.
class FrontierSource final : public SearchSource {
 public:
  // Takes paths already filtered and sorted by path key, along with the counts of the scan that
  // chose them.
  FrontierSource(const Store* store, std::vector<std::string> paths,
                 SearchOptions o, SearchSourceStats stats)
      : store_(store),
        paths_(std::move(paths)),
        o_(std::move(o)),
        want_(NormalizeExtension(o_.extension)),
        cursor_(CursorKey(o_.after_path)),
        stats_(std::move(stats)) {}

  base::Error Close() override {
    released_ = true;
    return {};
  }

  // Fetches one record for each path at the moment it is needed, so a change made since the source
  // was built is seen. A path that no longer qualifies is skipped and not replaced by another.
  // Once the source has ended, failed or been closed, later calls answer false.
  base::Result<bool> Next(Metadata* out) override {
    if (released_) return false;
    if (o_.limit > 0 && emitted_ >= static_cast<size_t>(o_.limit)) {
      released_ = true;
      return false;
    }
    while (next_ < paths_.size()) {
      const std::string& path = paths_[next_++];
      if (!AfterCursor(PathKey(path), cursor_)) continue;
      // Set before the fetch, so it names the last path tried, even if that record is then skipped
      // or fails to load.
      stats_.last_path = path;
      auto rec = store_->Get(path);
      ++stats_.metadata_fetched;
      if (!rec) {
        released_ = true;
        return base::Fail(rec.error());
      }
      // The pointer passed these tests when the source was built; they are repeated because the
      // record may have changed since.
      if (!rec->has_value() || (*rec)->deleted ||
          !InScope((*rec)->path, o_.dir) ||
          !ExtensionPasses(want_, (*rec)->extension)) {
        continue;
      }
      ++emitted_;
      ++stats_.metadata_emitted;
      *out = std::move(**rec);
      return true;
    }
    released_ = true;
    return false;
  }

  SearchSourceStats Stats() const override { return stats_; }

 private:
  // Not owned: the store has to outlive the source.
  const Store* store_;
  std::vector<std::string> paths_;
  // Declared before want_ and cursor_, whose initialisers read it; members are initialised in
  // declaration order.
  SearchOptions o_;
  std::string want_;
  std::string cursor_;
  SearchSourceStats stats_;
  // Index of the next path to try. It runs ahead of emitted_ when paths are skipped.
  size_t next_ = 0;
  size_t emitted_ = 0;
  bool released_ = false;
};

// The bounded set of chosen paths: with a positive limit, a heap whose root
// holds the greatest key.
class PathKeyFrontier {
 public:
  explicit PathKeyFrontier(int limit) : limit_(limit) {}
  // Keeps the limit_ least keys seen so far. With limit 2 and keys c, a, b: c and a fill the heap
  // with c at the root; b is less than c, so it takes c's place. A following d is not below the
  // new root b and is dropped. Without a limit, items are just appended and no heap is kept.
  void Retain(std::string path, std::string key) {
    auto less = [](const Item& a, const Item& b) { return a.key < b.key; };
    if (limit_ <= 0) {
      items_.push_back({std::move(path), std::move(key)});
      return;
    }
    if (items_.size() < static_cast<size_t>(limit_)) {
      items_.push_back({std::move(path), std::move(key)});
      std::push_heap(items_.begin(), items_.end(), less);
      return;
    }
    if (key >= items_.front().key) return;
    // pop_heap moves the greatest item to the back, where it is overwritten; push_heap then
    // restores the heap. The three heap calls must share one comparison.
    std::pop_heap(items_.begin(), items_.end(), less);
    items_.back() = {std::move(path), std::move(key)};
    std::push_heap(items_.begin(), items_.end(), less);
  }
  size_t Size() const { return items_.size(); }
  // A heap is ordered only at its root, so the items are sorted here, on a copy that leaves the
  // frontier as it was.
  std::vector<std::string> SortedPaths() const {
    std::vector<Item> sorted = items_;
    std::sort(sorted.begin(), sorted.end(),
              [](const Item& a, const Item& b) { return a.key < b.key; });
    std::vector<std::string> out;
    for (Item& i : sorted) out.push_back(std::move(i.path));
    return out;
  }

 private:
  struct Item {
    std::string path;
    std::string key;
  };
  int limit_;
  std::vector<Item> items_;
};

// Does the whole name scan up front, so a malformed name key fails here and not in Next. With a
// positive limit the frontier stays within it, but the set of seen paths grows with the number of
// matches.
base::Result<SearchSourcePtr> NewFrontierSource(const Store& store,
                                                const Family& f,
                                                const SearchOptions& o) {
  PathKeyFrontier frontier(o.limit);
  const std::string want = NormalizeExtension(o.extension);
  const std::string cursor = CursorKey(o.after_path);
  SearchSourceStats st;
  std::unordered_set<std::string> seen;
  for (uint32_t b : f.buckets) {
    auto pointers = store.ScanNameBucket(b);
    if (!pointers) return base::Fail(pointers.error());
    ++st.name_buckets_scanned;
    st.name_pointers_scanned += static_cast<int64_t>(pointers->size());
    for (const NamePointer& p : *pointers) {
      if (!ExtensionPasses(want, p.extension) || !f.test(p) ||
          !InScope(p.path, o.dir) || seen.contains(p.path)) {
        continue;
      }
      std::string key = PathKey(p.path);
      // The cursor has to be applied before Retain. With limit 2, cursor /b and paths /a, /b, /c,
      // the frontier would otherwise keep /a and /b and lose /c, the one that is wanted.
      if (!AfterCursor(key, cursor)) continue;
      // Remembers paths that the frontier drops too, so a repeated pointer is not counted as a
      // second candidate.
      seen.insert(p.path);
      frontier.Retain(p.path, std::move(key));
      ++st.candidates_matched;
      st.candidates_retained_max = std::max<int64_t>(
          st.candidates_retained_max, static_cast<int64_t>(frontier.Size()));
    }
  }
  return SearchSourcePtr(
      new FrontierSource(&store, frontier.SortedPaths(), o, std::move(st)));
}

// The extension source: a scan of the path keys from the cursor on.
class PathScanSource final : public SearchSource {
 public:
  // The iterator shows the store as it was at this moment; later writes do not appear in it.
  PathScanSource(leveldb::DB* db, SearchOptions o)
      : o_(std::move(o)),
        want_(NormalizeExtension(o_.extension)),
        cursor_(CursorKey(o_.after_path)),
        end_(std::string(internal::kPathPrefix) + "\xff"),
        it_(db->NewIterator(leveldb::ReadOptions())) {
    // Starts at the cursor's own key and not after it. If that key is present, Next reads and
    // counts it, and AfterCursor then rejects it.
    it_->Seek(
        S(cursor_.empty() ? std::string(internal::kPathPrefix) : cursor_));
  }

  // Frees the iterator, which must happen before the database is closed. The counters stay, so
  // Stats still works afterwards.
  base::Error Close() override {
    it_.reset();
    released_ = true;
    return {};
  }

  base::Result<bool> Next(Metadata* out) override {
    // Has to come first, since it_ is null after Close.
    if (released_) return false;
    if (o_.limit > 0 && emitted_ >= static_cast<size_t>(o_.limit)) {
      base::IgnoreError(Close());
      return false;
    }
    for (; it_->Valid() && V(it_->key()) < end_; it_->Next()) {
      ++keys_read_;
      auto m = DecodeMetadata(V(it_->value()));
      if (!m) {
        base::IgnoreError(Close());
        return base::Fail(m.error());
      }
      // Recorded for skipped records too, so it can lie beyond the last record handed out.
      last_path_ = m->path;
      if (m->deleted || !InScope(m->path, o_.dir) ||
          !AfterCursor(PathKey(m->path), cursor_) ||
          !ExtensionPasses(want_, m->extension)) {
        continue;
      }
      // Returning bypasses the loop's own step, so the iterator is advanced here; otherwise the
      // next call would hand out the same record again.
      it_->Next();
      ++emitted_;
      *out = std::move(*m);
      return true;
    }
    // An iterator stops being valid both at the end and on a read failure, and its status tells
    // which. It is copied before Close destroys the iterator.
    leveldb::Status s = it_->status();
    base::IgnoreError(Close());
    if (!s.ok()) return base::Fail(KvError(s));
    return false;
  }

  SearchSourceStats Stats() const override {
    SearchSourceStats st;
    st.path_keys_scanned = keys_read_;
    st.metadata_emitted = static_cast<int64_t>(emitted_);
    st.last_path = last_path_;
    return st;
  }

 private:
  SearchOptions o_;
  std::string want_;
  std::string cursor_;
  std::string end_;
  std::unique_ptr<leveldb::Iterator> it_;
  bool released_ = false;
  size_t emitted_ = 0;
  int64_t keys_read_ = 0;
  std::string last_path_;
};

}  // namespace

base::Result<SearchSourcePtr> Store::PrefixSource(
    std::string_view query, const SearchOptions& o) const {
  std::optional<Family> f = PrefixFamily(query);
  if (!f) return SearchSourcePtr(new EmptySearchSource());
  return NewFrontierSource(*this, *f, o);
}

base::Result<SearchSourcePtr> Store::ContainsSource(
    std::string_view query, const SearchOptions& o) const {
  std::optional<Family> f = ContainsFamily(query);
  if (!f) return SearchSourcePtr(new EmptySearchSource());
  return NewFrontierSource(*this, *f, o);
}

base::Result<SearchSourcePtr> Store::RegexSource(std::string_view query,
                                                 const SearchOptions& o) const {
  auto f = RegexFamily(query);
  if (!f) return base::Fail(f.error());
  return NewFrontierSource(*this, *f, o);
}

base::Result<SearchSourcePtr> Store::ExtensionSource(
    const SearchOptions& o) const {
  // A closed store gives an empty source here, whereas ExtensionPage reports an error.
  if (!impl_ || !impl_->db) return SearchSourcePtr(new EmptySearchSource());
  return SearchSourcePtr(new PathScanSource(impl_->db.get(), o));
}

// ---- timeline ----

namespace {

base::Error UnsupportedCategory(std::string_view category) {
  return base::NewError(
      "unsupported hot timeline category " + base::Quote(category),
      base::Category::kInvalidArgument);
}

// The time keys of "modtime", newest first; keys of one time come out in
// the path order of their paths, so that the order handed out and the
// cursor's order agree.
class TimeKeyReader {
 public:
  explicit TimeKeyReader(leveldb::DB* db)
      : begin_("h:t:modtime:"),
        end_(begin_ + "\xff"),
        it_(db->NewIterator(leveldb::ReadOptions())) {
    it_->Seek(S(begin_));
  }

  void Release() { it_.reset(); }

  // The next entry, nullopt at the end; a key that does not decode fails.
  base::Result<std::optional<DecodedTimeKey>> Next() {
    // Entries are served from a group of equal times; a group that is still empty after Fill means
    // the keys have run out.
    if (pos_ >= group_.size()) {
      if (base::Error e = Fill()) return base::Fail(e);
      if (pos_ >= group_.size()) return std::optional<DecodedTimeKey>();
    }
    return std::optional<DecodedTimeKey>(std::move(group_[pos_++]));
  }

 private:
  // Loads the run of keys that share one time and sorts it. Raw key order puts "/a/c" before "/b",
  // but path order wants "/b" first, so the run has to be complete before its first entry can go
  // out. Memory grows with the largest number of keys at one time.
  base::Error Fill() {
    group_.clear();
    pos_ = 0;
    if (!it_) return {};
    while (it_->Valid() && V(it_->key()) < end_) {
      std::optional<DecodedTimeKey> d = DecodeTimeKey(V(it_->key()));
      if (!d) {
        return base::NewError(
            "invalid hot time key " + base::Quote(V(it_->key())),
            base::Category::kCorrupt);
      }
      // The first key of the next time stays under the iterator, unconsumed, and opens the next
      // group.
      if (!group_.empty() && d->time != group_.front().time) break;
      group_.push_back(std::move(*d));
      it_->Next();
    }
    if (!it_->status().ok()) return KvError(it_->status());
    std::stable_sort(group_.begin(), group_.end(),
                     [](const DecodedTimeKey& a, const DecodedTimeKey& b) {
                       return cold::PathCompare(a.path, b.path) < 0;
                     });
    return {};
  }

  std::string begin_;
  std::string end_;
  std::unique_ptr<leveldb::Iterator> it_;
  std::vector<DecodedTimeKey> group_;
  size_t pos_ = 0;
};

// Steps shared by both timelines for one key: the live record of the key's
// path when it passes the window and the cursor, else nullopt.
base::Result<std::optional<Metadata>> TimelineRecord(const Store& store,
                                                     const DecodedTimeKey& k,
                                                     const TimelineOptions& o) {
  auto rec = store.Get(k.path);
  if (!rec) return base::Fail(rec.error());
  if (!rec->has_value()) return std::optional<Metadata>();
  const Metadata& m = **rec;
  // A key whose time differs from the record's is stale. This also drops a record whose time
  // changed after the iterator was opened, because its new key is not in the iterator's view.
  if (m.deleted || m.mod_time != k.time) return std::optional<Metadata>();
  // Both bounds are exclusive: after 100 and before 200 let 101 to 199 through.
  if ((o.before != 0 && m.mod_time >= o.before) ||
      (o.after != 0 && m.mod_time <= o.after)) {
    return std::optional<Metadata>();
  }
  // Time runs downwards, so a later time lies before the cursor; at equal time the path decides.
  // With the cursor (150, "/b"), "/b" itself is dropped and "/a/c" at 150 passes. The comparison
  // has to be the one Fill sorts by, or pages would repeat or lose entries.
  if (o.after_mod_time != 0) {
    if (m.mod_time > o.after_mod_time) return std::optional<Metadata>();
    if (m.mod_time == o.after_mod_time &&
        cold::PathCompare(m.path, o.after_path) <= 0) {
      return std::optional<Metadata>();
    }
  }
  return rec;
}

// Joins the reader's keys with the store's current records. It ends for good at the limit, at the
// last key, on a failure or on Close, and each of these releases the iterator.
class TimelineStream final : public TimelineSource {
 public:
  TimelineStream(const Store* store, leveldb::DB* db, TimelineOptions o)
      : store_(store), o_(std::move(o)), reader_(db) {}

  base::Error Close() override {
    released_ = true;
    reader_.Release();
    return {};
  }

  base::Result<bool> Next(Metadata* out) override {
    if (released_) return false;
    if (o_.limit > 0 && emitted_ >= static_cast<size_t>(o_.limit)) {
      base::IgnoreError(Close());
      return false;
    }
    while (true) {
      auto k = reader_.Next();
      if (!k) {
        base::IgnoreError(Close());
        return base::Fail(k.error());
      }
      if (!k->has_value()) {
        base::IgnoreError(Close());
        return false;
      }
      // A path already handed out is not fetched again. It is added only when its record goes out,
      // so a stale key met first does not hide the valid one that follows.
      if (seen_.contains((*k)->path)) continue;
      auto rec = TimelineRecord(*store_, **k, o_);
      if (!rec) {
        base::IgnoreError(Close());
        return base::Fail(rec.error());
      }
      if (!rec->has_value()) continue;
      seen_.insert((*k)->path);
      ++emitted_;
      *out = std::move(**rec);
      return true;
    }
  }

 private:
  const Store* store_;
  TimelineOptions o_;
  TimeKeyReader reader_;
  std::unordered_set<std::string> seen_;
  bool released_ = false;
  size_t emitted_ = 0;
};

}  // namespace

base::Result<std::vector<Metadata>> Store::Timeline(
    std::string_view category, const TimelineOptions& o) const {
  if (category != internal::kModTime) {
    return base::Fail(UnsupportedCategory(category));
  }
  if (!impl_ || !impl_->db) return base::Fail(ErrClosed());
  TimelineOptions all = o;
  // The limit is taken out of the stream's options and applied by the loop below, which stops
  // without asking for one record more.
  all.limit = 0;
  TimelineStream stream(this, impl_->db.get(), all);
  std::vector<Metadata> out;
  Metadata m;
  while (o.limit <= 0 || out.size() < static_cast<size_t>(o.limit)) {
    auto more = stream.Next(&m);
    if (!more) return base::Fail(more.error());
    if (!*more) break;
    // m is left moved-from, which is fine because Next assigns a whole record before it answers
    // true.
    out.push_back(std::move(m));
  }
  base::IgnoreError(stream.Close());
  return out;
}

base::Result<TimelineSourcePtr> Store::TimelineSource(
    std::string_view category, const TimelineOptions& o) const {
  if (!category.empty() && category != internal::kModTime) {
    return base::Fail(UnsupportedCategory(category));
  }
  if (!impl_ || !impl_->db) return base::Fail(ErrClosed());
  // The stream applies the limit itself and keeps raw pointers to this store and its database, so
  // it has to be finished before the store is closed.
  return TimelineSourcePtr(new TimelineStream(this, impl_->db.get(), o));
}

}  // namespace zodoriduvi::hot
