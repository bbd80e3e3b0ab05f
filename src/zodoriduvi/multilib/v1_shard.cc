/*
 * Wraps the legacy cold snapshot, hot store and overlay in adapter classes and supplies the three
 * openers that create them. The cold and hot openers each return a shared adapter that owns its
 * reader. The overlay opener takes those adapters back, casts them to the concrete classes and
 * builds the overlay over their raw pointers. The overlay adapter keeps shared ownership of both,
 * so it can outlive the caller's own references. Queries are forwarded with their arguments
 * unchanged, and open errors are passed on as they come.
 */
#include "zodoriduvi/multilib/v1_shard.h"

#include "zodoriduvi/cold/snapshot.h"
#include "zodoriduvi/hot/hot.h"
#include "zodoriduvi/overlay/overlay.h"

namespace zodoriduvi::multilib {

namespace {

class V1Cold final : public FirstFormatCold {
 public:
  // Takes sole ownership. The pointer lent by snapshot() is valid only while this adapter lives,
  // so whoever keeps it must keep the adapter too.
  explicit V1Cold(std::unique_ptr<cold::Snapshot> s) : s_(std::move(s)) {}
  uint64_t ItemCount() const override { return s_->Count(); }
  const cold::Snapshot* snapshot() const { return s_.get(); }

 private:
  std::unique_ptr<cold::Snapshot> s_;
};

// The fields are matched by position, so the order here must follow the declaration of
// HotMetadata. Upsert does the reverse mapping and has to change together with this one.
HotMetadata FromHot(const hot::Metadata& m) {
  return {m.path, m.stem,     m.extension, m.is_dir,
          m.size, m.mod_time, m.mode,      m.deleted};
}

class V1Hot final : public FirstFormatHot {
 public:
  explicit V1Hot(std::unique_ptr<hot::Store> s) : s_(std::move(s)) {}
  base::Error Upsert(const HotMetadata& r) override {
    return s_->Upsert({r.path, r.stem, r.extension, r.is_dir, r.size,
                       r.mod_time, r.mode, r.deleted});
  }
  // Copies every record the store returns, with its deleted flag. Tombstones are not filtered out
  // here, so callers must look at the flag themselves.
  base::Result<std::vector<HotMetadata>> ScanAll() const override {
    auto all = s_->ScanAll();
    if (!all) return base::Fail(all.error());
    std::vector<HotMetadata> out;
    out.reserve(all->size());
    for (const hot::Metadata& m : *all) out.push_back(FromHot(m));
    return out;
  }
  // Closes the store but does not destroy it: store() still returns the same pointer afterwards,
  // until the adapter itself goes.
  base::Error Close() override { return s_->Close(); }
  const hot::Store* store() const { return s_.get(); }

 private:
  std::unique_ptr<hot::Store> s_;
};

// Keeps both stores alive for as long as the overlay is used.
class V1Overlay final : public FirstFormatOverlay {
 public:
  // `ov` must have been opened over the readers inside `c` and `h`; holding other adapters would
  // not keep its pointers valid.
  V1Overlay(std::shared_ptr<V1Cold> c, std::shared_ptr<V1Hot> h,
            overlay::Snapshot ov)
      : cold_(std::move(c)), hot_(std::move(h)), ov_(ov) {}

  base::Result<cold::CleanupView> CleanupView(
      std::string_view dir,
      const cold::CleanupQueryOptions& options) const override {
    return ov_.CleanupView(dir, options);
  }
  base::Result<std::vector<Candidate>> ContainsCandidates(
      std::string_view text,
      const cold::SNameQueryOptions& options) const override {
    return ov_.ContainsCandidates(text, options);
  }
  base::Result<std::vector<Candidate>> ExtensionCandidates(
      std::string_view extension,
      const cold::SNameQueryOptions& options) const override {
    return ov_.ExtensionCandidates(extension, options);
  }
  base::Result<std::vector<Candidate>> PrefixCandidates(
      std::string_view prefix,
      const cold::SNameQueryOptions& options) const override {
    return ov_.PrefixCandidates(prefix, options);
  }
  base::Result<std::vector<Candidate>> RegexCandidates(
      std::string_view pattern,
      const cold::SNameQueryOptions& options) const override {
    return ov_.RegexCandidates(pattern, options);
  }
  base::Result<std::vector<Candidate>> TimelineCandidates(
      std::string_view category,
      const cold::TimelineQueryOptions& options) const override {
    return ov_.TimelineCandidates(category, options);
  }
  base::Result<CandidateSourcePtr> ExtensionCandidateSource(
      std::string_view extension,
      const cold::SNameQueryOptions& options) const override {
    return Upcast(ov_.ExtensionCandidateSource(extension, options));
  }
  base::Result<CandidateSourcePtr> FilenameContainsCandidateSource(
      std::string_view text,
      const cold::SNameQueryOptions& options) const override {
    return Upcast(ov_.FilenameContainsCandidateSource(text, options));
  }
  base::Result<CandidateSourcePtr> PrefixCandidateSource(
      std::string_view prefix,
      const cold::SNameQueryOptions& options) const override {
    return Upcast(ov_.PrefixCandidateSource(prefix, options));
  }
  base::Result<CandidateSourcePtr> RegexCandidateSource(
      std::string_view pattern,
      const cold::SNameQueryOptions& options) const override {
    return Upcast(ov_.RegexCandidateSource(pattern, options));
  }
  base::Result<CandidateSourcePtr> TimelineCandidateSource(
      std::string_view category,
      const cold::TimelineQueryOptions& options) const override {
    // Returned without Upcast, unlike the four name sources above.
    return ov_.TimelineCandidateSource(category, options);
  }
  base::Result<std::vector<DirEntry>> ListDir(
      std::string_view dir) const override {
    return ov_.ListDir(dir);
  }

 private:
  // A Result of a specific source pointer is unwrapped and wrapped again as a Result of the base
  // pointer. Ownership moves to the new result; an error is carried over and no source is created.
  template <typename T>
  static base::Result<CandidateSourcePtr> Upcast(base::Result<T> r) {
    if (!r) return base::Fail(r.error());
    return CandidateSourcePtr(std::move(*r));
  }

  // Both owners are declared before ov_, so ov_ is destroyed first and its pointers stay valid to
  // the end.
  std::shared_ptr<V1Cold> cold_;
  std::shared_ptr<V1Hot> hot_;
  overlay::Snapshot ov_;
};

}  // namespace

// The lambdas capture nothing, so the returned openers share no state and each call opens its own
// reader.
FirstFormatOpeners LegacyFirstFormatOpeners() {
  FirstFormatOpeners o;
  o.open_cold =
      [](const std::string& dir, const LibraryID& library_id,
         Generation generation,
         bool skip_space) -> base::Result<std::shared_ptr<FirstFormatCold>> {
    auto s = cold::OpenSnapshot(dir, library_id, generation, skip_space);
    if (!s) return base::Fail(s.error());
    return std::shared_ptr<FirstFormatCold>(
        std::make_shared<V1Cold>(std::move(*s)));
  };
  o.open_hot = [](const std::string& dir)
      -> base::Result<std::shared_ptr<FirstFormatHot>> {
    auto s = hot::Store::Open(dir);
    if (!s) return base::Fail(s.error());
    return std::shared_ptr<FirstFormatHot>(
        std::make_shared<V1Hot>(std::move(*s)));
  };
  o.open_overlay = [](std::shared_ptr<FirstFormatCold> c,
                      std::shared_ptr<FirstFormatHot> h)
      -> base::Result<std::shared_ptr<FirstFormatOverlay>> {
    // The cast yields null both for a null argument and for an adapter of another class. The
    // overlay then receives nullptr for that side, and its Open decides whether this is an error.
    auto vc = std::dynamic_pointer_cast<V1Cold>(c);
    auto vh = std::dynamic_pointer_cast<V1Hot>(h);
    auto ov = overlay::Snapshot::Open(vc ? vc->snapshot() : nullptr,
                                      vh ? vh->store() : nullptr);
    if (!ov) return base::Fail(ov.error());
    // Moving the shared pointers does not move the adapters they point to, so the raw pointers
    // given to the overlay above stay correct.
    return std::shared_ptr<FirstFormatOverlay>(
        std::make_shared<V1Overlay>(std::move(vc), std::move(vh), *ov));
  };
  return o;
}

}  // namespace zodoriduvi::multilib
