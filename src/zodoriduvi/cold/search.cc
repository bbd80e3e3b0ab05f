// Name searches over the stem index: materialised lists, streaming sources
// and path-ordered sources, each following the planner's choice.
#include <fmt/format.h>

#include <algorithm>
#include <functional>

#include "base/regex.h"
#include "base/strings.h"
#include "zodoriduvi/cold/internal.h"
#include "zodoriduvi/cold/snapshot.h"

namespace zodoriduvi::cold {

using internal::Corrupt;

namespace {

using StemTest = std::function<bool(std::string_view)>;
using CandidateTestFn = std::function<bool(const SNameCandidate&)>;

// Caps the sum instead of wrapping: UINT64_MAX - 1 plus 5 gives UINT64_MAX. A wrapped record stop
// would be a small number and would end a scan early without any error.
uint64_t SaturatingAdd(uint64_t a, uint64_t b) {
  return a > UINT64_MAX - b ? UINT64_MAX : a + b;
}

// A limit of 0 or less is never reached, so it means unlimited.
bool LimitReached(int limit, size_t n) {
  return limit > 0 && n >= static_cast<size_t>(limit);
}

// Sorting comes before the cut, so the limit keeps the lowest item indices among the candidates
// gathered, not the first ones found.
void SortByItem(std::vector<SNameCandidate>* c, int limit) {
  std::stable_sort(c->begin(), c->end(),
                   [](const SNameCandidate& a, const SNameCandidate& b) {
                     return a.item_index < b.item_index;
                   });
  if (limit > 0 && c->size() > static_cast<size_t>(limit)) {
    c->resize(static_cast<size_t>(limit));
  }
}

// Overwrites the counters, so it must run before the scan that adds to them. A bloom plan starts
// blocks_scanned at 0 and the scan counts each block; a direct plan gets the full block count
// here, because its scan walks buckets and counts no blocks.
void WriteTrace(SNameQueryTrace* t, const SNamePlan& plan, size_t blocks) {
  if (t == nullptr) return;
  t->plan = plan.kind;
  t->total_blocks = static_cast<int64_t>(blocks);
  t->bloom_selected_blocks = plan.bloom_selected_blocks;
  t->extension_pruned_blocks = plan.extension_pruned_blocks;
  t->blocks_scanned =
      plan.kind == kPlanDirect ? static_cast<int64_t>(blocks) : 0;
  t->buckets_scanned = plan.kind == kPlanPrefixBucket ? 1 : 0;
  t->text_records_scanned = 0;
}

bool InScope(std::string_view path, std::string_view dir) {
  // A blank scope has to be caught first: as a directory, blanks would be an exact name and match
  // almost nothing.
  return IsWholeLibraryScope(dir) || IsInDirRange(path, dir);
}

base::Result<base::Regexp> CompileNameRegex(std::string_view q) {
  return base::Regexp::Compile("(?i)" + std::string(q));
}

// Stands in for an empty query or a plan without candidates, so the caller gets a working source
// that ends at once rather than an error.
class EmptySource final : public SNameCandidateSource {
 public:
  base::Result<bool> Next(SNameCandidate*) override { return false; }
};

}  // namespace

// The scans, with access to the snapshot's tables.
class SNameSearch {
 public:
  // A byte span of the stem text with the record ids that go with it. The record count has become
  // an exclusive stop, and block_scan tells the stream to count the span in blocks_scanned.
  struct Range {
    uint64_t start = 0;
    uint64_t end = 0;
    uint64_t record = 0;
    uint64_t record_stop = 0;
    bool block_scan = false;
  };

  // The candidate test of one stem record.
  static base::Result<std::optional<SNameCandidate>> Candidate(
      const Snapshot& s, uint64_t record, std::string_view stem,
      const SNameQueryOptions& o, const std::string& want) {
    const SNameIndex& x = s.sname_;
    // Both ids come from stored tables, so they are checked before they index anything; a bad one
    // is reported as corruption and not skipped.
    if (record >= x.items.size()) {
      return base::Fail(
          Corrupt(fmt::format("sname record id {} out of range", record)));
    }
    const SNameItem& it = x.items[record];
    if (it.ext_id >= x.extensions.size()) {
      return base::Fail(
          Corrupt(fmt::format("sname ext id {} out of range", it.ext_id)));
    }
    const std::string& ext = x.extensions[it.ext_id];
    // The extension is compared before the path is fetched, which spares the path lookup for
    // records the filter rejects anyway.
    if (!want.empty() && want != ext) return std::nullopt;
    auto path = s.Path(it.item_index);
    if (!path) return base::Fail(path.error());
    if (!Visible(s, it.item_index, *path, o)) return std::nullopt;
    // The parts are derived again from the item's current path, its trailing slash telling a
    // directory. If they no longer agree with the stem text and extension table, the record is
    // dropped without an error.
    auto [pstem, pext] = SNamePartsForPath(*path, path->ends_with('/'));
    if (pstem != stem || pext != ext) return std::nullopt;  // stale record
    return SNameCandidate{record, it.item_index, std::move(*path),
                          std::string(stem), ext};
  }

  // Scope, cursor and the deleted marks.
  static bool Visible(const Snapshot& s, uint64_t item, const std::string& path,
                      const SNameQueryOptions& o) {
    if (!InScope(path, o.dir)) return false;
    // The cursor is strict: a path equal to after_path belongs to what the caller has already had.
    if (!o.after_path.empty() && PathCompare(path, o.after_path) <= 0) {
      return false;
    }
    return !s.Hidden(item, path);
  }

  // Reads one bucket's or block's range; stops at Limit candidates.
  static base::Error ScanRange(const Snapshot& s, const SNameRange& r,
                               const char* range_error, const StemTest& test,
                               const SNameQueryOptions& o,
                               const std::string& want,
                               std::vector<SNameCandidate>* out) {
    if (r.record_count == 0) return {};
    const std::string& text = s.sname_.text;
    // Offsets are checked against the text before any read. An end equal to the text size is
    // allowed, since the end is exclusive.
    if (r.start_offset > r.end_offset || r.end_offset > text.size()) {
      return Corrupt(range_error);
    }
    uint64_t off = r.start_offset;
    uint64_t rec = r.record_start;
    const uint64_t stop = SaturatingAdd(r.record_start, r.record_count);
    size_t held = 0;
    // Two bounds run side by side, bytes and record ids; whichever is used up first ends the
    // range.
    while (off < r.end_offset && rec < stop) {
      const size_t nul = text.find('\0', off);
      // Each stem ends with a NUL inside its own range. A terminator found only at or past the end
      // would let a stem run into the next range, so it counts as corruption.
      if (nul == std::string::npos || nul >= r.end_offset) {
        return Corrupt("unterminated sname record");
      }
      if (o.trace) ++o.trace->text_records_scanned;
      std::string_view stem(text.data() + off, nul - off);
      off = nul + 1;
      // The id advances for every stem, matching or not, because it is the stem's position in the
      // items table. Skipping the step for a mismatch would pair later stems with the wrong items.
      const uint64_t record = rec++;
      if (!test(stem)) continue;
      auto c = Candidate(s, record, stem, o, want);
      if (!c) return c.error();
      if (!c->has_value()) continue;
      out->push_back(std::move(**c));
      // The limit here counts this range alone; candidates that earlier ranges put into out are
      // not included.
      if (LimitReached(o.limit, ++held)) break;
    }
    return {};
  }

  static base::Result<std::vector<SNameCandidate>> ScanPlan(
      const Snapshot& s, const SNamePlan& plan, bool prefix,
      const StemTest& test, const SNameQueryOptions& o) {
    const SNameIndex& x = s.sname_;
    const std::string want = NormalizeSNameExtension(o.extension);
    std::vector<SNameCandidate> out;
    if (plan.kind == kPlanNoCandidates) return out;
    if (prefix) {
      // A bucket number beyond the table gives an empty answer, not an error.
      if (plan.bucket >= x.buckets.size()) return out;
      if (base::Error e =
              ScanRange(s, x.buckets[plan.bucket], "invalid sname bucket range",
                        test, o, want, &out)) {
        return base::Fail(e);
      }
    } else if (plan.kind == kPlanBloom) {
      // Blocks are read in plan order and reading stops once the total reaches the limit. The last
      // block may overshoot: with limit 3, two held and three more found make five, which
      // SortByItem cuts to three.
      for (int64_t i : plan.blocks) {
        if (i < 0 || static_cast<uint64_t>(i) >= x.blocks.size()) continue;
        if (o.trace) ++o.trace->blocks_scanned;
        if (base::Error e =
                ScanRange(s, x.blocks[static_cast<size_t>(i)],
                          "invalid sname block range", test, o, want, &out)) {
          return base::Fail(e);
        }
        if (LimitReached(o.limit, out.size())) break;
      }
    } else {
      // Every bucket is visited even under a limit, each giving at most limit candidates. With
      // three buckets and limit 2, up to six are gathered, and the two with the lowest item index
      // remain.
      for (const SNameRange& b : x.buckets) {
        std::vector<SNameCandidate> part;
        if (base::Error e = ScanRange(s, b, "invalid sname bucket range", test,
                                      o, want, &part)) {
          return base::Fail(e);
        }
        for (auto& c : part) out.push_back(std::move(c));
      }
    }
    SortByItem(&out, o.limit);
    return out;
  }

  // The extension pass over every stem item record (reads no stem text).
  // Yields the next candidate from *record on, or nullopt at the end.
  static base::Result<std::optional<SNameCandidate>> NextByExtension(
      const Snapshot& s, uint64_t* record, const SNameQueryOptions& o,
      const std::string& want) {
    const SNameIndex& x = s.sname_;
    while (*record < x.items.size()) {
      // The position moves on before any check, so the next call resumes after this record whether
      // it was returned, skipped or failed.
      const uint64_t r = (*record)++;
      const SNameItem& it = x.items[r];
      if (it.ext_id >= x.extensions.size()) {
        return base::Fail(
            Corrupt(fmt::format("sname ext id {} out of range", it.ext_id)));
      }
      const std::string& ext = x.extensions[it.ext_id];
      if (!want.empty() && want != ext) continue;
      auto path = s.Path(it.item_index);
      if (!path) return base::Fail(path.error());
      if (!Visible(s, it.item_index, *path, o)) continue;
      auto [pstem, pext] = SNamePartsForPath(*path, path->ends_with('/'));
      // Only the extension can be compared here, as this pass has no stem text; the stem handed
      // back is taken from the path.
      if (pext != ext) continue;
      return SNameCandidate{r, it.item_index, std::move(*path),
                            std::move(pstem), ext};
    }
    return std::nullopt;
  }

  // Yields candidates one at a time in range order, keeping its place between calls. It holds a
  // plain pointer to the snapshot, which must outlive it, and its copied options still point at
  // the caller's trace.
  class StreamSource final : public SNameCandidateSource {
   public:
    StreamSource(const Snapshot* s, SNameQueryOptions o, StemTest match,
                 CandidateTestFn candidate_match, std::vector<Range> ranges)
        : s_(s),
          o_(std::move(o)),
          match_(std::move(match)),
          candidate_match_(std::move(candidate_match)),
          want_(NormalizeSNameExtension(o_.extension)),
          ranges_(std::move(ranges)) {}

    base::Result<bool> Next(SNameCandidate* out) override {
      if (LimitReached(o_.limit, emitted_)) return false;
      const std::string& text = s_->sname_.text;
      while (range_i_ < ranges_.size()) {
        const Range& r = ranges_[range_i_];
        // Checks and loads a range once on entry; later calls resume at offset_. A range that
        // fails the check leaves started_ false, so calling again reports the same error.
        if (!started_) {
          if (r.start > r.end || r.end > text.size()) {
            return base::Fail(Corrupt("invalid sname stream range"));
          }
          if (r.block_scan && o_.trace) ++o_.trace->blocks_scanned;
          offset_ = r.start;
          record_ = r.record;
          started_ = true;
        }
        while (offset_ < r.end && record_ < r.record_stop) {
          const size_t nul = text.find('\0', offset_);
          if (nul == std::string::npos || nul >= r.end) {
            return base::Fail(Corrupt("unterminated sname record"));
          }
          if (o_.trace) ++o_.trace->text_records_scanned;
          std::string_view stem(text.data() + offset_, nul - offset_);
          offset_ = nul + 1;
          const uint64_t record = record_++;
          // An empty match_ lets every stem through; the regex source relies on this and decides
          // on the whole candidate instead.
          if (match_ && !match_(stem)) continue;
          auto c = Candidate(*s_, record, stem, o_, want_);
          if (!c) return base::Fail(c.error());
          if (!c->has_value()) continue;
          // Runs after the visibility and stale-record tests and before the count, so a rejected
          // candidate uses up none of the limit.
          if (candidate_match_ && !candidate_match_(**c)) continue;
          ++emitted_;
          *out = std::move(**c);
          return true;
        }
        ++range_i_;
        started_ = false;
      }
      return false;
    }

   private:
    const Snapshot* s_;
    // Must stay declared before want_: members are initialised in declaration order, and want_
    // reads the extension from here.
    SNameQueryOptions o_;
    StemTest match_;
    CandidateTestFn candidate_match_;
    std::string want_;
    std::vector<Range> ranges_;
    size_t range_i_ = 0;
    bool started_ = false;
    uint64_t offset_ = 0;
    uint64_t record_ = 0;
    size_t emitted_ = 0;
  };

  // Streams the extension pass. The filter comes in through want, already normalised; the
  // extension field of the options is not consulted.
  class ExtensionSource final : public SNameCandidateSource {
   public:
    ExtensionSource(const Snapshot* s, SNameQueryOptions o, std::string want)
        : s_(s), o_(std::move(o)), want_(std::move(want)) {}
    base::Result<bool> Next(SNameCandidate* out) override {
      if (LimitReached(o_.limit, emitted_)) return false;
      auto c = NextByExtension(*s_, &record_, o_, want_);
      if (!c) return base::Fail(c.error());
      if (!c->has_value()) return false;
      ++emitted_;
      *out = std::move(**c);
      return true;
    }

   private:
    const Snapshot* s_;
    SNameQueryOptions o_;
    std::string want_;
    uint64_t record_ = 0;
    size_t emitted_ = 0;
  };

  // The ranges a streaming source walks for a plan.
  static std::vector<Range> PlanRanges(const Snapshot& s, const SNamePlan& p,
                                       bool prefix) {
    const SNameIndex& x = s.sname_;
    std::vector<Range> out;
    // Turns a record count into a stop, capped so that a damaged count cannot wrap round below its
    // start.
    auto add = [&](const SNameRange& r, bool block) {
      out.push_back({r.start_offset, r.end_offset, r.record_start,
                     SaturatingAdd(r.record_start, r.record_count), block});
    };
    if (prefix) {
      if (p.bucket < x.buckets.size()) add(x.buckets[p.bucket], false);
    } else if (p.kind == kPlanBloom) {
      for (int64_t i : p.blocks) {
        // The sign is tested before the cast, since a negative id would become a huge unsigned
        // one. Ids outside the table are skipped.
        if (i < 0 || static_cast<uint64_t>(i) >= x.blocks.size()) continue;
        add(x.blocks[static_cast<size_t>(i)], true);
      }
    } else {
      for (const SNameRange& b : x.buckets) add(b, false);
    }
    return out;
  }

  static base::Result<SNameCandidateSourcePtr> Stream(
      const Snapshot& s, SNameQueryKind kind, std::string_view q,
      const SNameQueryOptions& o, StemTest match,
      CandidateTestFn candidate_match) {
    const SNamePlan plan = s.PlanSNameQuery(kind, q, o);
    // Written before the source exists, because Next adds to these counters and a later write
    // would reset them.
    WriteTrace(o.trace, plan, s.sname_.blocks.size());
    if (plan.kind == kPlanNoCandidates) {
      return SNameCandidateSourcePtr(new EmptySource());
    }
    return SNameCandidateSourcePtr(
        new StreamSource(&s, o, std::move(match), std::move(candidate_match),
                         PlanRanges(s, plan, kind == SNameQueryKind::kPrefix)));
  }

  // Hands out a list that is already chosen and sorted, so Next can no longer fail and the
  // snapshot is not needed any more.
  class PathOrderedSource final : public SNameCandidateSource {
   public:
    PathOrderedSource(std::vector<SNameCandidate> c, int limit,
                      SNamePathSourceStats stats)
        : candidates_(std::move(c)), limit_(limit), stats_(stats) {}
    base::Result<bool> Next(SNameCandidate* out) override {
      if (pos_ >= candidates_.size() || LimitReached(limit_, emitted_)) {
        return false;
      }
      ++emitted_;
      ++stats_.candidates_emitted;
      *out = candidates_[pos_++];
      return true;
    }
    // The pointer leads into this source: it is valid only while the source lives, and
    // candidates_emitted keeps growing with each Next.
    const SNamePathSourceStats* PathStats() const override { return &stats_; }

   private:
    std::vector<SNameCandidate> candidates_;
    int limit_;
    size_t pos_ = 0;
    size_t emitted_ = 0;
    SNamePathSourceStats stats_;
  };

  // The item index breaks ties between equal paths, so the result does not depend on the order in
  // which std::sort meets them.
  static bool PathLess(const SNameCandidate& a, const SNameCandidate& b) {
    const int c = PathCompare(a.path, b.path);
    if (c != 0) return c < 0;
    return a.item_index < b.item_index;
  }

  // Drains `build` (given the options with no limit and no cursor) and keeps
  // the Limit least candidates after the cursor in path order.
  static base::Result<SNameCandidateSourcePtr> PathOrdered(
      const SNameQueryOptions& o,
      const std::function<base::Result<SNameCandidateSourcePtr>(
          const SNameQueryOptions&)>& build) {
    // The inner source yields in record order, so a limit there could stop before the least paths
    // were seen. Its cursor is cleared too and applied in the loop below, which lets items_scanned
    // count the candidates at or before it.
    SNameQueryOptions inner = o;
    inner.limit = 0;
    inner.after_path.clear();
    auto src = build(inner);
    if (!src) return base::Fail(src.error());
    SNamePathSourceStats stats;
    std::vector<SNameCandidate> held;
    SNameCandidate c;
    while (true) {
      auto more = (*src)->Next(&c);
      if (!more) return base::Fail(more.error());
      if (!*more) break;
      ++stats.items_scanned;
      if (!o.after_path.empty() && PathCompare(c.path, o.after_path) <= 0) {
        continue;
      }
      ++stats.candidates_matched;
      // At most limit candidates are held. With limit 2 and arrivals "/c", "/a", "/b", the first
      // two are kept, then "/b" replaces "/c", the greatest held, and the answer is "/a", "/b".
      // Each arrival after that costs one pass over the held list.
      if (o.limit <= 0 || held.size() < static_cast<size_t>(o.limit)) {
        held.push_back(std::move(c));
      } else {
        size_t greatest = 0;
        for (size_t i = 1; i < held.size(); ++i) {
          if (PathLess(held[greatest], held[i])) greatest = i;
        }
        if (PathLess(c, held[greatest])) held[greatest] = std::move(c);
      }
      stats.candidates_retained_max = std::max<int64_t>(
          stats.candidates_retained_max, static_cast<int64_t>(held.size()));
    }
    // The held list is in no particular order after replacements, so it is sorted once at the end.
    std::sort(held.begin(), held.end(), PathLess);
    return SNameCandidateSourcePtr(
        new PathOrderedSource(std::move(held), o.limit, stats));
  }
};

// ---- materialised ----

base::Result<std::vector<SNameCandidate>> Snapshot::PrefixCandidates(
    std::string_view query, const SNameQueryOptions& o) const {
  const std::string lower = base::ToLower(query);
  // An empty prefix would match every stem; it gives an empty list instead, and the trace is left
  // untouched.
  if (lower.empty()) return std::vector<SNameCandidate>();
  const SNamePlan plan = PlanSNameQuery(SNameQueryKind::kPrefix, query, o);
  WriteTrace(o.trace, plan, sname_.blocks.size());
  return SNameSearch::ScanPlan(
      *this, plan, true,
      [&](std::string_view stem) { return stem.starts_with(lower); }, o);
}

base::Result<std::vector<SNameCandidate>> Snapshot::ContainsCandidates(
    std::string_view query, const SNameQueryOptions& o) const {
  const std::string lower = base::ToLower(query);
  if (lower.empty()) return std::vector<SNameCandidate>();
  const SNamePlan plan = PlanSNameQuery(SNameQueryKind::kContains, query, o);
  WriteTrace(o.trace, plan, sname_.blocks.size());
  // The test borrows lower by reference, which is enough because the scan finishes before this
  // call returns.
  return SNameSearch::ScanPlan(
      *this, plan, false,
      [&](std::string_view stem) {
        return stem.find(lower) != std::string_view::npos;
      },
      o);
}

base::Result<std::vector<SNameCandidate>> Snapshot::RegexCandidates(
    std::string_view query, const SNameQueryOptions& o) const {
  // A pattern that does not compile fails before planning, so the trace stays unwritten. An empty
  // pattern is not turned away here.
  auto re = CompileNameRegex(query);
  if (!re) return base::Fail(re.error());
  const SNamePlan plan = PlanSNameQuery(SNameQueryKind::kRegex, query, o);
  WriteTrace(o.trace, plan, sname_.blocks.size());
  return SNameSearch::ScanPlan(
      *this, plan, false,
      [&](std::string_view stem) { return re->MatchString(stem); }, o);
}

base::Result<std::vector<SNameCandidate>> Snapshot::ExtensionCandidates(
    std::string_view extension, const SNameQueryOptions& o) const {
  // Only the planner gets this copy, so that it sees the extension asked for; the pass itself
  // takes the filter from want.
  SNameQueryOptions eo = o;
  eo.extension = std::string(extension);
  const SNamePlan plan =
      PlanSNameQuery(SNameQueryKind::kExtension, extension, eo);
  WriteTrace(o.trace, plan, sname_.blocks.size());
  const std::string want = NormalizeSNameExtension(extension);
  std::vector<SNameCandidate> out;
  uint64_t record = 0;
  // Collecting stops at the limit in record order, so the sort below orders these candidates but
  // does not look for lower item indices further on.
  while (!LimitReached(o.limit, out.size())) {
    auto c = SNameSearch::NextByExtension(*this, &record, o, want);
    if (!c) return base::Fail(c.error());
    if (!c->has_value()) break;
    out.push_back(std::move(**c));
  }
  SortByItem(&out, o.limit);
  return out;
}

// ---- streaming ----

base::Result<SNameCandidateSourcePtr> Snapshot::NewPrefixCandidateSource(
    std::string_view query, const SNameQueryOptions& o) const {
  // The lowered text is copied into the test, because the source goes on using it after this call
  // has returned.
  std::string lower = base::ToLower(query);
  if (lower.empty()) return SNameCandidateSourcePtr(new EmptySource());
  return SNameSearch::Stream(
      *this, SNameQueryKind::kPrefix, query, o,
      [lower](std::string_view stem) { return stem.starts_with(lower); }, {});
}

base::Result<SNameCandidateSourcePtr> Snapshot::NewContainsCandidateSource(
    std::string_view query, const SNameQueryOptions& o) const {
  std::string lower = base::ToLower(query);
  if (lower.empty()) return SNameCandidateSourcePtr(new EmptySource());
  return SNameSearch::Stream(*this, SNameQueryKind::kContains, query, o,
                             [lower](std::string_view stem) {
                               return stem.find(lower) !=
                                      std::string_view::npos;
                             },
                             {});
}

base::Result<SNameCandidateSourcePtr> Snapshot::NewRegexCandidateSource(
    std::string_view query, const SNameQueryOptions& o) const {
  auto re = CompileNameRegex(query);
  if (!re) return base::Fail(re.error());
  // The stem alone, or the stem followed by its extension.
  return SNameSearch::Stream(*this, SNameQueryKind::kRegex, query, o, {},
                             [re = std::move(*re)](const SNameCandidate& c) {
                               // The stem text leaves out the extension, so both forms are tried:
                               // "^notes$" finds notes.txt by its stem, "txt$" by the joined name.
                               return re.MatchString(c.stem) ||
                                      re.MatchString(c.stem + c.extension);
                             });
}

base::Result<SNameCandidateSourcePtr> Snapshot::NewExtensionCandidateSource(
    std::string_view extension, const SNameQueryOptions& o) const {
  SNameQueryOptions eo = o;
  eo.extension = std::string(extension);
  const SNamePlan plan =
      PlanSNameQuery(SNameQueryKind::kExtension, extension, eo);
  WriteTrace(o.trace, plan, sname_.blocks.size());
  // Passes the caller's options for scope, cursor and limit, with the filter given separately.
  return SNameCandidateSourcePtr(new SNameSearch::ExtensionSource(
      this, o, NormalizeSNameExtension(extension)));
}

// ---- path-ordered ----

base::Result<SNameCandidateSourcePtr>
Snapshot::PathOrderedPrefixCandidateSource(std::string_view query,
                                           const SNameQueryOptions& o) const {
  // The builder runs inside this call, so borrowing the query is enough; the finished source no
  // longer refers to it.
  return SNameSearch::PathOrdered(o, [&](const SNameQueryOptions& inner) {
    return NewPrefixCandidateSource(query, inner);
  });
}

base::Result<SNameCandidateSourcePtr>
Snapshot::PathOrderedContainsCandidateSource(std::string_view query,
                                             const SNameQueryOptions& o) const {
  return SNameSearch::PathOrdered(o, [&](const SNameQueryOptions& inner) {
    return NewContainsCandidateSource(query, inner);
  });
}

base::Result<SNameCandidateSourcePtr> Snapshot::PathOrderedRegexCandidateSource(
    std::string_view query, const SNameQueryOptions& o) const {
  return SNameSearch::PathOrdered(o, [&](const SNameQueryOptions& inner) {
    // A pattern that does not compile comes back as the error of this call, before anything is
    // drained.
    return NewRegexCandidateSource(query, inner);
  });
}

base::Result<SNameCandidateSourcePtr>
Snapshot::PathOrderedExtensionCandidateSource(
    std::string_view extension, const SNameQueryOptions& o) const {
  return SNameSearch::PathOrdered(o, [&](const SNameQueryOptions& inner) {
    // The extension argument decides the filter; one set in the options has no effect on which
    // records match.
    return NewExtensionCandidateSource(extension, inner);
  });
}

}  // namespace zodoriduvi::cold
