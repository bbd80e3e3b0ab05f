/*
 * Answers listings, name searches, timelines and cleanup queries from a cold snapshot with a hot
 * store laid over it. Each query reads the hot tombstones into a mask, drops the cold results that
 * the mask hides or that a live hot record replaces, adds the live hot records and puts the whole
 * in order. Materialised queries do this on complete lists, while streaming ones pull from a cold
 * side and a hot side that meet in one merge. The sides of a name stream work in pages and reopen
 * after the last path read, whereas timeline sides read one unlimited source each.
 */
#include "zodoriduvi/overlay/overlay.h"

#include <algorithm>
#include <functional>
#include <limits>
#include <map>
#include <unordered_map>
#include <unordered_set>

namespace zodoriduvi::overlay {

namespace {

// The bit of a cold item's mode that marks a directory. Hot records carry their own is_dir flag,
// so this is tested on cold items alone.
constexpr uint32_t kDirModeBit = 0x80000000u;

// The tombstones of the hot store.
struct HotMask {
  std::unordered_set<std::string> files;  // exact stored paths
  std::vector<std::string> dirs;          // normalised, with "/"
  // A file tombstone hides exactly the string it stores, a directory tombstone everything in its
  // range: with "/a/" in dirs, "/a/b/c.txt" is hidden. The directory test is a linear walk
  // repeated for each path asked about, so its cost grows with the number of deleted directories.
  bool Hidden(std::string_view path) const {
    // The set has the default hash, which takes no string_view, so the lookup needs a real string.
    if (files.contains(std::string(path))) return true;
    for (const std::string& d : dirs) {
      if (cold::IsInDirRange(path, d)) return true;
    }
    return false;
  }
};
using MaskPtr = std::shared_ptr<const HotMask>;

// Scans from "/" even when the query names a smaller directory, because a tombstone on a parent
// reaches down: a deleted "/a/" must also hide "/a/b/x" in a listing of "/a/b/". The mask comes
// back shared and const, so that both sides of a name stream can hold the same one and neither can
// change it.
base::Result<MaskPtr> BuildMask(const hot::Store& h) {
  auto all = h.ScanDirRange("/");
  if (!all) return base::Fail(all.error());
  auto mask = std::make_shared<HotMask>();
  for (const hot::Metadata& m : *all) {
    if (!m.deleted) continue;
    // Either sign makes a directory: a record without the flag but stored as "/a/" still covers
    // its subtree. Directory paths are normalised for the range test, while file paths stay as
    // stored because they are compared as whole strings.
    if (m.is_dir || m.path.ends_with('/')) {
      mask->dirs.push_back(cold::NormalizePath(m.path, true));
    } else {
      mask->files.insert(m.path);
    }
  }
  return MaskPtr(std::move(mask));
}

// Library id and generation are taken from the cold snapshot, which is why building a hot identity
// needs it.
GlobalItemID HotID(const cold::Snapshot& c, const std::string& path) {
  return {c.LibraryId(), c.GetGeneration(), kItemHot, path};
}

Candidate HotCandidate(const cold::Snapshot& c, const hot::Metadata& m) {
  return {HotID(c, m.path), m.path, m.stem,     m.extension,
          m.is_dir,         m.size, m.mod_time, m.mode};
}

// A cold candidate of an item; stem and extension as given.
base::Result<Candidate> ColdCandidate(const cold::Snapshot& c, uint64_t index,
                                      const std::string& path, std::string stem,
                                      std::string ext) {
  // A search hit supplies only the index, path and names. Identity, size, time and mode are read
  // from the snapshot by index, and if either read fails the caller ends its query with that
  // error.
  auto id = c.GlobalID(index);
  if (!id) return base::Fail(id.error());
  auto item = c.Item(index);
  if (!item) return base::Fail(item.error());
  return Candidate{std::move(*id),
                   path,
                   std::move(stem),
                   std::move(ext),
                   (item->mode & kDirModeBit) != 0,
                   item->file_size,
                   item->mod_time,
                   item->mode};
}

// The generation is not compared, so two ids that differ only there are equivalent in this order.
bool IdLess(const GlobalItemID& a, const GlobalItemID& b) {
  if (a.library_id != b.library_id) return a.library_id < b.library_id;
  if (a.kind != b.kind) return a.kind < b.kind;
  return a.local_id < b.local_id;
}

// Extension, limit and cursor come as separate arguments because the extension search puts its own
// extension in place of the one in o; only dir is read from o here.
hot::SearchOptions HotOptions(const cold::SNameQueryOptions& o,
                              std::string extension, int limit,
                              std::string after) {
  return {std::move(extension), limit, std::move(after), o.dir};
}

}  // namespace

// The id settles equal paths, so candidates from different stores that share a path still have a
// fixed order that does not depend on how they were gathered.
bool CandidatePathLess(const Candidate& a, const Candidate& b) {
  const int c = cold::PathCompare(a.path, b.path);
  if (c != 0) return c < 0;
  return IdLess(a.id, b.id);
}

bool TimelineCandidateLess(const Candidate& a, const Candidate& b) {
  if (a.mod_time != b.mod_time) return a.mod_time > b.mod_time;
  return CandidatePathLess(a, b);
}

zodoriduvi::Result ResultOf(const Candidate& c) {
  std::string_view p = c.path;
  // The trailing slash has to go first, or the search for the last "/" would stop at it and leave
  // an empty name.
  if (p.ends_with('/')) p.remove_suffix(1);
  std::string name;
  // The root "/" is empty by now and keeps an empty name, with no slash put back even though it
  // may be a directory.
  if (!p.empty()) {
    // For "/docs/sub" the last slash is at 5, so the name starts at 6. With no slash at all rfind
    // gives npos, and npos + 1 wraps to 0, which takes the whole string.
    name = std::string(p.substr(p.rfind('/') + 1));
    if (c.is_dir) name += '/';
  }
  return {c.id, c.path, std::move(name), c.is_dir, c.size, c.mod_time, 0};
}

// Checks the pointers only. Neither store is read here, so an error inside a store first appears
// when a query runs.
base::Result<Snapshot> Snapshot::Open(const cold::Snapshot* cold,
                                      const hot::Store* hot) {
  if (cold == nullptr) {
    return base::Fail(base::NewError("missing cold snapshot",
                                     base::Category::kInvalidArgument));
  }
  if (hot == nullptr) {
    return base::Fail(
        base::NewError("missing hot store", base::Category::kInvalidArgument));
  }
  return Snapshot(cold, hot);
}

// ---- listing ----

base::Result<std::vector<DirEntry>> Snapshot::ListDir(
    std::string_view dir) const {
  auto mask = BuildMask(*hot_);
  if (!mask) return base::Fail(mask.error());
  auto records = hot_->ScanDirRange(dir);
  if (!records) return base::Fail(records.error());
  std::unordered_set<std::string> noted;
  for (const hot::Metadata& m : *records) {
    // Live records that the mask hides are noted too, without effect: the mask hides the cold
    // entry of the same path as well.
    if (!m.deleted) noted.insert(m.path);
  }
  std::map<std::string, DirEntry> by_path;
  std::vector<DirEntry> out;
  for (const cold::DirEntry& e : cold_->ListDir(dir)) {
    if ((*mask)->Hidden(e.path) || noted.contains(e.path)) continue;
    auto id = cold_->GlobalID(e.index);
    if (!id) return base::Fail(id.error());
    out.push_back({std::move(*id), e.path, (e.item.mode & kDirModeBit) != 0,
                   e.item.file_size, e.item.mod_time, e.item.mode});
  }
  std::unordered_set<std::string> added;
  for (const hot::Metadata& m : *records) {
    // A live record still has to pass the mask, since "/a/x" may be live under a deleted "/a/".
    // The scan returned the whole range, so deeper records are dropped here. The insert stands
    // last so that only records about to be listed are entered, and a second record of a path is
    // skipped.
    if (m.deleted || (*mask)->Hidden(m.path) ||
        !cold::IsDirectChild(m.path, dir) || !added.insert(m.path).second) {
      continue;
    }
    out.push_back(
        {HotID(*cold_, m.path), m.path, m.is_dir, m.size, m.mod_time, m.mode});
  }
  // Cold entries were appended before hot ones, so this brings two runs into one path order;
  // should two paths compare equal, the stable sort leaves the cold one first.
  std::stable_sort(out.begin(), out.end(),
                   [](const DirEntry& a, const DirEntry& b) {
                     return cold::PathCompare(a.path, b.path) < 0;
                   });
  return out;
}

// ---- materialised name searches ----

namespace {

using ColdList = base::Result<std::vector<cold::SNameCandidate>>;
using HotList = base::Result<std::vector<hot::Metadata>>;

base::Result<std::vector<Candidate>> MergeCandidates(
    const cold::Snapshot& c, const hot::Store& h,
    const std::vector<cold::SNameCandidate>& cold_list,
    const std::vector<hot::Metadata>& hot_list,
    const cold::SNameQueryOptions& o) {
  auto mask = BuildMask(h);
  if (!mask) return base::Fail(mask.error());
  // One rule for both lists, applied whatever each store did with the options it was given. The
  // cursor is exclusive: a path equal to after_path is dropped.
  auto passes = [&](const std::string& path) {
    if ((*mask)->Hidden(path)) return false;
    if (!o.dir.empty() && !cold::IsInDirRange(path, o.dir)) return false;
    return o.after_path.empty() || cold::PathCompare(path, o.after_path) > 0;
  };
  // Maps each path to the hot record that stands for it. On duplicates emplace keeps the first.
  // The values point into hot_list, which must stay unchanged while the map is in use.
  std::unordered_map<std::string, const hot::Metadata*> noted;
  for (const hot::Metadata& m : hot_list) {
    if (!m.deleted && passes(m.path)) noted.emplace(m.path, &m);
  }
  std::vector<Candidate> out;
  for (const cold::SNameCandidate& sc : cold_list) {
    if (!passes(sc.path) || noted.contains(sc.path)) continue;
    auto cand = ColdCandidate(c, sc.item_index, sc.path, sc.stem, sc.extension);
    if (!cand) return base::Fail(cand.error());
    out.push_back(std::move(*cand));
  }
  for (const hot::Metadata& m : hot_list) {
    auto it = noted.find(m.path);
    // Comparing addresses lets through only the very record that was noted, so a duplicate of its
    // path adds nothing, and a record that failed the filter finds no entry.
    if (it == noted.end() || it->second != &m) continue;
    out.push_back(HotCandidate(c, m));
  }
  std::stable_sort(out.begin(), out.end(), CandidatePathLess);
  // A limit of zero or less means no cap. The cut must follow the sort to keep the first paths:
  // with limit 10, two lists of 10 may give 20 candidates here, of which the lowest 10 stay.
  if (o.limit > 0 && out.size() > static_cast<size_t>(o.limit)) {
    out.resize(static_cast<size_t>(o.limit));
  }
  return out;
}

// Both callbacks run before this returns, so callers may capture the query and options by
// reference. The hot query is skipped if the cold one fails, and the mask is read last, inside
// MergeCandidates.
base::Result<std::vector<Candidate>> Materialised(
    const cold::Snapshot& c, const hot::Store& h,
    const cold::SNameQueryOptions& o, const std::function<ColdList()>& cold_q,
    const std::function<HotList()>& hot_q) {
  auto cl = cold_q();
  if (!cl) return base::Fail(cl.error());
  auto hl = hot_q();
  if (!hl) return base::Fail(hl.error());
  return MergeCandidates(c, h, *cl, *hl, o);
}

}  // namespace

base::Result<std::vector<Candidate>> Snapshot::PrefixCandidates(
    std::string_view q, const cold::SNameQueryOptions& o) const {
  return Materialised(
      *cold_, *hot_, o, [&] { return cold_->PrefixCandidates(q, o); },
      [&] {
        return hot_->PrefixPage(
            q, HotOptions(o, o.extension, o.limit, o.after_path));
      });
}

base::Result<std::vector<Candidate>> Snapshot::ContainsCandidates(
    std::string_view q, const cold::SNameQueryOptions& o) const {
  return Materialised(
      *cold_, *hot_, o, [&] { return cold_->ContainsCandidates(q, o); },
      [&] {
        return hot_->ContainsPage(
            q, HotOptions(o, o.extension, o.limit, o.after_path));
      });
}

base::Result<std::vector<Candidate>> Snapshot::RegexCandidates(
    std::string_view q, const cold::SNameQueryOptions& o) const {
  return Materialised(
      *cold_, *hot_, o, [&] { return cold_->RegexCandidates(q, o); },
      [&] {
        return hot_->RegexPage(
            q, HotOptions(o, o.extension, o.limit, o.after_path));
      });
}

base::Result<std::vector<Candidate>> Snapshot::ExtensionCandidates(
    std::string_view ext, const cold::SNameQueryOptions& o) const {
  return Materialised(
      *cold_, *hot_, o, [&] { return cold_->ExtensionCandidates(ext, o); },
      [&] {
        // The hot store receives the wanted extension through its options, in place of
        // o.extension; the cold store receives it as an argument beside the untouched o.
        return hot_->ExtensionPage(
            HotOptions(o, std::string(ext), o.limit, o.after_path));
      });
}

// ---- streaming name searches ----

namespace {

// What a side needs to open its next page. During a stream only resume changes: it starts as the
// caller's cursor and then follows the paths read. A limit of 0 means pages without a cap.
struct PageRequest {
  std::string extension;
  int limit = 0;
  std::string resume;  // strictly after this path
  std::string dir;
  cold::SNameQueryTrace* trace = nullptr;
};
using ColdFactory = std::function<base::Result<cold::SNameCandidateSourcePtr>(
    const PageRequest&)>;
using HotFactory =
    std::function<base::Result<hot::SearchSourcePtr>(const PageRequest&)>;

// The cold side: path-ordered pages, each after the last path seen.
class ColdSide final : public CandidateSource {
 public:
  ColdSide(ColdFactory factory, const cold::Snapshot* c, const hot::Store* h,
           MaskPtr mask, PageRequest req)
      : factory_(std::move(factory)),
        cold_(c),
        hot_(h),
        mask_(std::move(mask)),
        req_(std::move(req)) {}

  // The counters are folded before the page is released, so Stats still answers after Close. A
  // second call finds no page and changes nothing.
  base::Error Close() override {
    FoldPage();
    page_.reset();
    closed_ = exhausted_ = true;
    return {};
  }

  // Loops until it has one visible candidate or knows that the side is finished. A page may end
  // because nothing more matches or because it reached its own limit, and only the second case
  // opens another page, starting after req_.resume.
  base::Result<bool> Next(Candidate* out) override {
    while (!closed_ && !exhausted_) {
      if (!page_) {
        // opened_ is still 0 for the first page, so a side served by a single page reports no
        // refills.
        if (opened_ > 0) ++refills_;
        auto page = factory_(req_);
        if (!page) return base::Fail(page.error());
        page_ = std::move(*page);
        ++opened_;
        folded_ = false;
      }
      cold::SNameCandidate c;
      auto more = page_->Next(&c);
      if (!more) {
        FoldPage();
        return base::Fail(more.error());
      }
      if (!*more) {
        // Taken before the page is released, because the refill test below needs the numbers and
        // PageStats gives zeros once page_ is empty.
        const cold::SNamePathSourceStats st = PageStats();
        FoldPage();
        page_.reset();
        // With limit 10, a page that emitted 10 of 25 matches was cut short and is followed by
        // another; 10 of 10 or 7 of 7 ends the side. A page that offers no counters reads as 0
        // emitted and ends it too.
        if (req_.limit > 0 && st.candidates_emitted >= req_.limit &&
            st.candidates_emitted < st.candidates_matched) {
          continue;  // refill after the last path seen
        }
        exhausted_ = true;
        return false;
      }
      // Moved before any filter, so that hidden and replaced candidates are passed for good. If it
      // followed only the visible ones, a page made up of hidden paths would be fetched again and
      // again.
      req_.resume = c.path;
      if (mask_->Hidden(c.path)) continue;
      auto rec = hot_->Get(c.path);
      if (!rec) return base::Fail(rec.error());
      // The record's stored path is tested against the mask just as the hot side tests it, so a
      // cold candidate does not give way to a record that the hot side would then hide.
      if (rec->has_value() && !(*rec)->deleted &&
          !mask_->Hidden((*rec)->path)) {
        continue;  // the hot record takes its place
      }
      auto cand =
          ColdCandidate(*cold_, c.item_index, c.path, c.stem, c.extension);
      if (!cand) return base::Fail(cand.error());
      *out = std::move(*cand);
      return true;
    }
    return false;
  }

  cold::SNamePathSourceStats Stats() const {
    cold::SNamePathSourceStats st = totals_;
    // A page that failed is folded but still held, and folded_ keeps it from being counted twice.
    if (page_ && !folded_) Add(&st, PageStats());
    return st;
  }
  int64_t RefillCount() const { return refills_; }

 private:
  cold::SNamePathSourceStats PageStats() const {
    const cold::SNamePathSourceStats* st = page_ ? page_->PathStats() : nullptr;
    return st ? *st : cold::SNamePathSourceStats{};
  }
  static void Add(cold::SNamePathSourceStats* t,
                  const cold::SNamePathSourceStats& p) {
    t->items_scanned += p.items_scanned;
    t->candidates_matched += p.candidates_matched;
    t->candidates_emitted += p.candidates_emitted;
    // A peak rather than a sum: pages that retained 10 and 7 give 10.
    t->candidates_retained_max =
        std::max(t->candidates_retained_max, p.candidates_retained_max);
  }
  // Works once per page, since Next clears the flag when it opens a new one. Both the error path
  // and a later Close may call it for the same page.
  void FoldPage() {
    if (!page_ || folded_) return;
    Add(&totals_, PageStats());
    folded_ = true;
  }

  ColdFactory factory_;
  const cold::Snapshot* cold_;
  const hot::Store* hot_;
  MaskPtr mask_;
  PageRequest req_;
  cold::SNameCandidateSourcePtr page_;
  int64_t opened_ = 0;
  int64_t refills_ = 0;
  bool exhausted_ = false;
  bool closed_ = false;
  bool folded_ = false;
  cold::SNamePathSourceStats totals_;
};

// The hot side: frontier or path-scan pages, each after the last path seen.
class HotSide final : public CandidateSource {
 public:
  HotSide(HotFactory factory, const cold::Snapshot* c, MaskPtr mask,
          PageRequest req)
      : factory_(std::move(factory)),
        cold_(c),
        mask_(std::move(mask)),
        req_(std::move(req)) {}

  // Unlike a cold page, a hot page has a Close of its own that can fail. Counters are taken first,
  // and the page is released whether or not closing it succeeded.
  base::Error Close() override {
    FoldPage();
    closed_ = exhausted_ = true;
    base::Error err;
    if (page_) err = page_->Close();
    page_.reset();
    return err;
  }

  // Needs no lookup in the other store, because a live hot record outside the mask takes its path
  // from the cold side. What remains is to skip tombstones and hidden records and to judge, when a
  // page ends, whether another is due.
  base::Result<bool> Next(Candidate* out) override {
    while (!closed_ && !exhausted_) {
      if (!page_) {
        if (opened_ > 0) ++refills_;
        auto page = factory_(req_);
        if (!page) return base::Fail(page.error());
        page_ = std::move(*page);
        ++opened_;
        folded_ = false;
      }
      hot::Metadata m;
      auto more = page_->Next(&m);
      if (!more) {
        FoldPage();
        return base::Fail(more.error());
      }
      if (*more) {
        req_.resume = m.path;
        if (m.deleted || mask_->Hidden(m.path)) continue;
        *out = HotCandidate(*cold_, m);
        return true;
      }
      // Copied while the page is open, as the choice below is made after it has been closed and
      // released.
      const hot::SearchSourceStats st = page_->Stats();
      // When the page reports a last path, that becomes the resume point in place of the last
      // record received; otherwise the latter stands.
      if (!st.last_path.empty()) req_.resume = st.last_path;
      FoldPage();
      // The page has already given its records, so a failure to close it does not fail the search.
      base::IgnoreError(page_->Close());
      page_.reset();
      // Chooses between a refill and the end. With limit 10 and 30 matches, 6 emitted leads to a
      // refill if at least 10 were retained and ends the side if fewer were. With 10 emitted, 30
      // matches lead to a refill and exactly 10 end the side.
      const int64_t e = st.metadata_emitted, m_count = st.candidates_matched;
      const int64_t r = st.candidates_retained_max, l = req_.limit;
      if (l <= 0) {
        exhausted_ = true;
      } else if (e < m_count && r >= l) {
        continue;
      } else if (e < l) {
        // A page below its limit without a full retained set counts as the last one. This is also
        // how an empty page ends the side.
        exhausted_ = true;
      } else if (m_count <= 0 || e < m_count) {
        // A full page that counted no matches cannot show whether more follow, so another is
        // opened; if that one is empty, 0 emitted is below the limit and the side ends.
        continue;
      } else {
        exhausted_ = true;
      }
      return false;
    }
    return false;
  }

  hot::SearchSourceStats Stats() const {
    hot::SearchSourceStats st = totals_;
    if (page_ && !folded_) Add(&st, page_->Stats());
    return st;
  }
  int64_t RefillCount() const { return refills_; }

 private:
  static void Add(hot::SearchSourceStats* t, const hot::SearchSourceStats& p) {
    t->path_keys_scanned += p.path_keys_scanned;
    t->name_buckets_scanned += p.name_buckets_scanned;
    t->name_pointers_scanned += p.name_pointers_scanned;
    t->candidates_matched += p.candidates_matched;
    t->metadata_fetched += p.metadata_fetched;
    t->metadata_emitted += p.metadata_emitted;
    t->candidates_retained_max =
        std::max(t->candidates_retained_max, p.candidates_retained_max);
    // Replaced, not combined: the latest page's value stands, even when it is empty.
    t->last_path = p.last_path;
  }
  void FoldPage() {
    if (!page_ || folded_) return;
    Add(&totals_, page_->Stats());
    folded_ = true;
  }

  HotFactory factory_;
  const cold::Snapshot* cold_;
  MaskPtr mask_;
  PageRequest req_;
  hot::SearchSourcePtr page_;
  int64_t opened_ = 0;
  int64_t refills_ = 0;
  bool exhausted_ = false;
  bool closed_ = false;
  bool folded_ = false;
  hot::SearchSourceStats totals_;
};

// Two sorted sides merged by `less`; the limit applies once, after merging.
template <typename Base, typename ColdT, typename HotT>
class MergedStream : public Base {
 public:
  // Only the heads of the two sides are compared, so both must deliver in the order of less.
  // close_at_end decides whether Close also sets closed_.
  MergedStream(std::unique_ptr<ColdT> c, std::unique_ptr<HotT> h, int limit,
               bool (*less)(const Candidate&, const Candidate&),
               bool close_at_end)
      : cold_(std::move(c)),
        hot_(std::move(h)),
        limit_(limit),
        less_(less),
        close_at_end_(close_at_end) {}

  // The hot side is closed whatever the cold side answers. Only its error is passed on, which
  // loses nothing with the cold sides used here, since their Close reports success.
  base::Error Close() override {
    closed_ = close_at_end_;
    base::IgnoreError(cold_->Close());
    return hot_->Close();
  }

  // Each side's head waits in its own slot until handed out, and clearing its loaded flag makes
  // the next call read that side alone. A side that has ended stays loaded but not present, so it
  // is not asked again.
  base::Result<bool> Next(Candidate* out) override {
    if (closed_ || done_) return false;
    if (limit_ > 0 && emitted_ >= limit_) return End();
    if (!cold_loaded_) {
      auto more = cold_->Next(&cold_c_);
      if (!more) return Fail(more.error());
      cold_present_ = *more;
      cold_loaded_ = true;
    }
    if (!hot_loaded_) {
      auto more = hot_->Next(&hot_c_);
      if (!more) return Fail(more.error());
      hot_present_ = *more;
      hot_loaded_ = true;
    }
    if (!cold_present_ && !hot_present_) return End();
    // Hot goes first only when strictly less, so a full tie goes to cold. Cold "/a", "/d" and hot
    // "/b" come out as "/a", "/b", "/d".
    if (hot_present_ && (!cold_present_ || less_(hot_c_, cold_c_))) {
      *out = std::move(hot_c_);
      hot_loaded_ = false;
    } else {
      *out = std::move(cold_c_);
      cold_loaded_ = false;
    }
    ++emitted_;
    // Closes along with the last permitted answer, so the sides are released even if the caller
    // never asks for the end.
    if (limit_ > 0 && emitted_ >= limit_) base::IgnoreError(EndClose());
    return true;
  }

 protected:
  std::unique_ptr<ColdT> cold_;
  std::unique_ptr<HotT> hot_;
  int64_t emitted_ = 0;

 private:
  // An error on either side ends the whole stream: it is returned once, and later calls answer
  // false. Errors from closing are dropped in favour of the first one.
  base::Result<bool> Fail(base::Error e) {
    base::IgnoreError(EndClose());
    return base::Fail(std::move(e));
  }
  base::Result<bool> End() {
    base::IgnoreError(EndClose());
    return false;
  }
  // Once the limit is reached or both sides end, nothing more is answered.
  base::Error EndClose() {
    // Set apart from closed_, which Close leaves false when close_at_end_ is off; then this flag
    // alone keeps the stream ended.
    done_ = true;
    return Close();
  }

  int limit_;
  bool (*less_)(const Candidate&, const Candidate&);
  bool close_at_end_;
  Candidate cold_c_, hot_c_;
  bool cold_loaded_ = false, cold_present_ = false;
  bool hot_loaded_ = false, hot_present_ = false;
  bool closed_ = false;
  bool done_ = false;
};

class FilenameStream final
    : public MergedStream<FilenameCandidateSource, ColdSide, HotSide> {
 public:
  using MergedStream::MergedStream;
  FilenameSourceStats Stats() const override {
    FilenameSourceStats st;
    st.cold = cold_->Stats();
    st.hot = hot_->Stats();
    // Counts what was handed out, which may be less than the sides have delivered, since each may
    // have a candidate waiting in the merge.
    st.candidates_emitted = emitted_;
    st.cold_refill_count = cold_->RefillCount();
    st.hot_refill_count = hot_->RefillCount();
    st.refill_count = st.cold_refill_count + st.hot_refill_count;
    return st;
  }
};

// Both sides share one mask and so agree on what is hidden. No page is opened yet, so an error
// from a page factory appears on the first Next, not here.
base::Result<std::unique_ptr<FilenameCandidateSource>> NewFilenameStream(
    const cold::Snapshot* c, const hot::Store* h,
    const cold::SNameQueryOptions& o, ColdFactory cold_page,
    HotFactory hot_page) {
  auto mask = BuildMask(*h);
  if (!mask) return base::Fail(mask.error());
  // Limits below 1 become 0, matching the merge, which also reads them as no cap. Each side gets
  // the full limit because it may have to supply the whole answer alone.
  PageRequest req{o.extension, o.limit < 1 ? 0 : o.limit, o.after_path, o.dir,
                  o.trace};
  auto cs = std::make_unique<ColdSide>(std::move(cold_page), c, h, *mask, req);
  auto hs = std::make_unique<HotSide>(std::move(hot_page), c, *mask, req);
  return std::unique_ptr<FilenameCandidateSource>(new FilenameStream(
      std::move(cs), std::move(hs), o.limit, CandidatePathLess, true));
}

// Built anew for each page: the cursor is the moving resume path, while the limit stays the
// caller's and is not reduced by what was already emitted.
cold::SNameQueryOptions ColdPageOptions(const PageRequest& r) {
  cold::SNameQueryOptions o;
  o.extension = r.extension;
  o.limit = r.limit;
  o.after_path = r.resume;
  o.dir = r.dir;
  o.trace = r.trace;
  return o;
}

hot::SearchOptions HotPageOptions(const PageRequest& r) {
  return {r.extension, r.limit, r.resume, r.dir};
}

}  // namespace

base::Result<std::unique_ptr<FilenameCandidateSource>>
Snapshot::PrefixCandidateSource(std::string_view query,
                                const cold::SNameQueryOptions& o) const {
  // The page factories run after this call has returned, so they own a copy of the query instead
  // of a view that may be gone by then. They capture the store pointers, not this, so the stream
  // does not depend on the Snapshot object staying alive.
  std::string q(query);
  return NewFilenameStream(
      cold_, hot_, o,
      [c = cold_, q](const PageRequest& r) {
        return c->PathOrderedPrefixCandidateSource(q, ColdPageOptions(r));
      },
      [h = hot_, q](const PageRequest& r) {
        return h->PrefixSource(q, HotPageOptions(r));
      });
}

base::Result<std::unique_ptr<FilenameCandidateSource>>
Snapshot::FilenameContainsCandidateSource(
    std::string_view query, const cold::SNameQueryOptions& o) const {
  std::string q(query);
  return NewFilenameStream(
      cold_, hot_, o,
      [c = cold_, q](const PageRequest& r) {
        return c->PathOrderedContainsCandidateSource(q, ColdPageOptions(r));
      },
      [h = hot_, q](const PageRequest& r) {
        return h->ContainsSource(q, HotPageOptions(r));
      });
}

base::Result<std::unique_ptr<FilenameCandidateSource>>
Snapshot::RegexCandidateSource(std::string_view query,
                               const cold::SNameQueryOptions& o) const {
  std::string q(query);
  return NewFilenameStream(
      cold_, hot_, o,
      [c = cold_, q](const PageRequest& r) {
        return c->PathOrderedRegexCandidateSource(q, ColdPageOptions(r));
      },
      [h = hot_, q](const PageRequest& r) {
        return h->RegexSource(q, HotPageOptions(r));
      });
}

base::Result<std::unique_ptr<FilenameCandidateSource>>
Snapshot::ExtensionCandidateSource(std::string_view extension,
                                   const cold::SNameQueryOptions& o) const {
  std::string ext(extension);
  return NewFilenameStream(
      cold_, hot_, o,
      [c = cold_, ext](const PageRequest& r) {
        return c->PathOrderedExtensionCandidateSource(ext, ColdPageOptions(r));
      },
      [h = hot_, ext](const PageRequest& r) {
        hot::SearchOptions ho = HotPageOptions(r);
        // The searched extension overrides the one in the caller's options, on refills as well as
        // on the first page.
        ho.extension = ext;
        return h->ExtensionSource(ho);
      });
}

// ---- timelines ----

base::Result<std::vector<Candidate>> Snapshot::TimelineCandidates(
    std::string_view category, const cold::TimelineQueryOptions& o) const {
  auto cl = cold_->TimelineCandidates(category, o);
  if (!cl) return base::Fail(cl.error());
  // The hot timeline is given no directory, so its records are held to o.dir below.
  auto hl = hot_->Timeline(
      category, {o.limit, o.before, o.after, o.after_mod_time, o.after_path});
  if (!hl) return base::Fail(hl.error());
  auto mask = BuildMask(*hot_);
  if (!mask) return base::Fail(mask.error());
  std::unordered_map<std::string, const hot::Metadata*> noted;
  for (const hot::Metadata& m : *hl) {
    if (m.deleted || (*mask)->Hidden(m.path)) continue;
    if (!o.dir.empty() && !cold::IsInDirRange(m.path, o.dir)) continue;
    noted.emplace(m.path, &m);
  }
  std::vector<Candidate> out;
  for (const cold::TimelineCandidate& tc : *cl) {
    if ((*mask)->Hidden(tc.path) || noted.contains(tc.path)) continue;
    // Cold timeline candidates have an empty stem and extension, while hot ones in the same list
    // carry theirs.
    auto cand = ColdCandidate(*cold_, tc.item_index, tc.path, "", "");
    if (!cand) return base::Fail(cand.error());
    out.push_back(std::move(*cand));
  }
  for (const hot::Metadata& m : *hl) {
    auto it = noted.find(m.path);
    if (it == noted.end() || it->second != &m) continue;
    out.push_back(HotCandidate(*cold_, m));
  }
  std::stable_sort(out.begin(), out.end(), TimelineCandidateLess);
  if (o.limit > 0 && out.size() > static_cast<size_t>(o.limit)) {
    out.resize(static_cast<size_t>(o.limit));
  }
  return out;
}

namespace {

// Has no pages and no refills: its source is opened without a limit, so skipped candidates cannot
// use up a quota.
class ColdTimelineSide final : public CandidateSource {
 public:
  ColdTimelineSide(std::unique_ptr<cold::TimelineCandidateSource> src,
                   const cold::Snapshot* c, const hot::Store* h, MaskPtr mask)
      : src_(std::move(src)), cold_(c), hot_(h), mask_(std::move(mask)) {}
  // The source is freed together with this object, so there is nothing to release here.
  base::Error Close() override { return {}; }
  base::Result<bool> Next(Candidate* out) override {
    cold::TimelineCandidate tc;
    while (true) {
      auto more = src_->Next(&tc);
      if (!more) return base::Fail(more.error());
      if (!*more) return false;
      if (mask_->Hidden(tc.path)) continue;
      auto rec = hot_->Get(tc.path);
      if (!rec) return base::Fail(rec.error());
      // A live record takes the path even when its own category or time keeps it out of this
      // timeline, so the replaced cold version does not show up in its stead.
      if (rec->has_value() && !(*rec)->deleted &&
          !mask_->Hidden((*rec)->path)) {
        continue;
      }
      auto cand = ColdCandidate(*cold_, tc.item_index, tc.path, "", "");
      if (!cand) return base::Fail(cand.error());
      *out = std::move(*cand);
      return true;
    }
  }

 private:
  std::unique_ptr<cold::TimelineCandidateSource> src_;
  const cold::Snapshot* cold_;
  const hot::Store* hot_;
  MaskPtr mask_;
};

class HotTimelineSide final : public CandidateSource {
 public:
  HotTimelineSide(hot::TimelineSourcePtr src, const cold::Snapshot* c,
                  MaskPtr mask, std::string dir)
      : src_(std::move(src)),
        cold_(c),
        mask_(std::move(mask)),
        dir_(std::move(dir)) {}
  base::Error Close() override { return src_->Close(); }
  base::Result<bool> Next(Candidate* out) override {
    hot::Metadata m;
    while (true) {
      auto more = src_->Next(&m);
      if (!more) return base::Fail(more.error());
      if (!*more) return false;
      if (m.deleted || mask_->Hidden(m.path)) continue;
      // The hot source was opened without a directory, so the restriction is applied here.
      if (!dir_.empty() && !cold::IsInDirRange(m.path, dir_)) continue;
      *out = HotCandidate(*cold_, m);
      return true;
    }
  }

 private:
  hot::TimelineSourcePtr src_;
  const cold::Snapshot* cold_;
  MaskPtr mask_;
  std::string dir_;
};

using TimelineStream =
    MergedStream<CandidateSource, ColdTimelineSide, HotTimelineSide>;

}  // namespace

base::Result<CandidateSourcePtr> Snapshot::TimelineCandidateSource(
    std::string_view category, const cold::TimelineQueryOptions& o) const {
  cold::TimelineQueryOptions all = o;
  // Both sources run unlimited and the merge alone counts. With limit 3 and the three newest cold
  // items hidden, a limited cold source would have nothing left to give.
  all.limit = 0;
  auto cs = cold_->NewTimelineCandidateSource(category, all);
  if (!cs) return base::Fail(cs.error());
  auto cmask = BuildMask(*hot_);
  if (!cmask) return base::Fail(cmask.error());
  auto hs = hot_->TimelineSource(
      category, {0, o.before, o.after, o.after_mod_time, o.after_path});
  if (!hs) return base::Fail(hs.error());
  // Unlike in a name stream, each side gets a mask of its own, read after its source was opened.
  auto hmask = BuildMask(*hot_);
  if (!hmask) {
    // The hot source is open but not yet held by a side, so it is closed by hand here; the earlier
    // returns have no open hot source.
    base::IgnoreError((*hs)->Close());
    return base::Fail(hmask.error());
  }
  auto cold_side =
      std::make_unique<ColdTimelineSide>(std::move(*cs), cold_, hot_, *cmask);
  auto hot_side =
      std::make_unique<HotTimelineSide>(std::move(*hs), cold_, *hmask, o.dir);
  // The timeline keeps no closed flag of its own: Close releases the hot
  // side, and a stream past its limit or its end stays ended.
  return CandidateSourcePtr(new TimelineStream(std::move(cold_side),
                                               std::move(hot_side), o.limit,
                                               TimelineCandidateLess, false));
}

// ---- cleanup ----

base::Result<cold::CleanupView> Snapshot::CleanupView(
    std::string_view dir, const cold::CleanupQueryOptions& o) const {
  auto mask = BuildMask(*hot_);
  if (!mask) return base::Fail(mask.error());
  auto records = hot_->ScanDirRange(dir);
  if (!records) return base::Fail(records.error());
  // Counts every record in the range, deleted and nested ones too, and is clamped so that the
  // conversion to int cannot overflow.
  const int n = static_cast<int>(
      std::min<size_t>(records->size(), std::numeric_limits<int>::max()));
  // The cold side is asked for n more of each, so that hot replacements and
  // tombstones cannot leave the answer short (saturating, for callers that
  // pass the largest int as "no cap").
  auto plus = [](int a, int b) {
    // Compares by subtraction because a + b could overflow before the test; this relies on b not
    // being negative. 10 and 3 give 13, while the largest int and 3 give the largest int.
    return a > std::numeric_limits<int>::max() - b
               ? std::numeric_limits<int>::max()
               : a + b;
  };
  cold::CleanupQueryOptions co = o;
  if (o.limit > 0) co.limit = plus(o.limit, n);
  // A limit of 0 stands for the default number of hints, so the default is what gets widened; a
  // negative limit is passed on unchanged.
  if (o.top_file_limit > 0) {
    co.top_file_limit = plus(o.top_file_limit, n);
  } else if (o.top_file_limit == 0) {
    co.top_file_limit = plus(n, cold::kDefaultTopFileLimit);
  }
  auto cv = cold_->CleanupView(dir, co);
  if (!cv) return base::Fail(cv.error());

  std::unordered_set<std::string> noted;
  std::vector<const hot::Metadata*> children;
  // Every visible live record in the range is noted, because a top-file hint may name a nested
  // file, but only direct children become entries. The pointers in children refer into records,
  // which must outlive them.
  for (const hot::Metadata& m : *records) {
    if (m.deleted || (*mask)->Hidden(m.path)) continue;
    if (!noted.insert(m.path).second) continue;
    if (cold::IsDirectChild(m.path, dir)) children.push_back(&m);
  }
  cold::CleanupView view;
  for (cold::CleanupEntry& e : cv->entries) {
    if ((*mask)->Hidden(e.path) || noted.contains(e.path)) continue;
    view.entries.push_back(std::move(e));
  }
  for (const hot::Metadata* m : children) {
    view.entries.push_back({HotID(*cold_, m->path), 0, m->path, m->is_dir,
                            m->size, m->mod_time, m->mode});
  }
  std::stable_sort(
      view.entries.begin(), view.entries.end(),
      [](const cold::CleanupEntry& a, const cold::CleanupEntry& b) {
        if (a.size != b.size) return a.size > b.size;
        return cold::PathCompare(a.path, b.path) < 0;
      });
  // Hot children were added without a cursor test, so the merged list is filtered here. This has
  // to come before the cut, so that the limit counts only entries past the cursor.
  std::erase_if(view.entries, [&](const cold::CleanupEntry& e) {
    return !cold::AfterCleanupCursor(e.size, e.path, o.after_entry_size,
                                     o.after_entry_path);
  });
  if (o.limit > 0 && view.entries.size() > static_cast<size_t>(o.limit)) {
    view.entries.resize(static_cast<size_t>(o.limit));
  }
  // Worked out from the caller's limit, not the widened one sent to the cold side. A negative
  // value means no cap. Hints keep the order in which the cold view gave them, and skipped ones do
  // not count towards the limit.
  const int want = cold::EffectiveTopFileLimit(o.top_file_limit);
  for (cold::CleanupHint& h : cv->top_files) {
    if (want >= 0 && view.top_files.size() >= static_cast<size_t>(want)) break;
    if ((*mask)->Hidden(h.path) || noted.contains(h.path)) continue;
    if (!cold::AfterCleanupCursor(h.size, h.path, o.after_top_file_size,
                                  o.after_top_file_path)) {
      continue;
    }
    view.top_files.push_back(std::move(h));
  }
  return view;
}

}  // namespace zodoriduvi::overlay
