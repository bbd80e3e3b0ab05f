// Damaged first-format cold files: the first input byte picks a file of a
// small generated snapshot, the rest replaces it; opening, listing, counting,
// the timeline, cleanup views and every name search must fail cleanly or
// succeed, never read out of bounds or loop.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/file_set_fuzz_for_testing.h"
#include "base/files.h"
#include "zodoriduvi/cold/fixture_test.h"
#include "zodoriduvi/cold/snapshot.h"

namespace {

namespace cold = zodoriduvi::cold;

// The static reference runs the builder on the first call alone; later inputs reuse the same file
// set.
const base::fuzzing::FileSet& Base() {
  static const base::fuzzing::FileSet& b = base::fuzzing::MakeFileSet(
      "cold-fuzz-*", "cold", [](base::fuzzing::FileSet& set) {
        std::vector<cold::testing::FixtureItem> items =
            cold::testing::SampleItems();
        items.push_back({"/docs/gone/", 0, 7, true});
        items.push_back({"/docs/gone/x.txt", 3, 7});
        cold::testing::FixtureOptions opt;
        opt.block_records = 3;
        for (auto& [name, data] : cold::testing::FixtureFiles(items, opt)) {
          set.files.emplace_back(name, data);
        }
        base::IgnoreError(base::MkdirAll(set.dir));
      });
  return b;
}

// A source that failed to build, a failing Next and a plain end are equally good outcomes. The cap
// of 256 calls bounds the work even if damaged tables keep yielding candidates.
void Drain(base::Result<cold::SNameCandidateSourcePtr> src) {
  if (!src) return;
  cold::SNameCandidate c;
  for (int n = 0; n < 256; ++n) {
    auto more = (*src)->Next(&c);
    if (!more || !*more) return;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const base::fuzzing::FileSet& b = Base();
  if (!base::fuzzing::WriteFuzzedFiles(b, data, size)) return 0;
  auto s = cold::OpenSnapshot(b.dir, "lib", 1);
  if (!s) return 0;
  const cold::Snapshot& snap = **s;
  (void)snap.ListDir("/");
  // Count may be huge in a damaged file, so at most 64 indices are tried. An index whose path
  // cannot be read is passed over.
  for (uint64_t i = 0; i < snap.Count() && i < 64; ++i) {
    auto p = snap.Path(i);
    if (p) (void)snap.ListDir(*p);
  }
  (void)snap.Stats();
  (void)snap.CleanupView("/", {});
  (void)snap.TimelineCandidates("", {});
  // The options hold a pointer to this trace and the streaming sources write through it in Next,
  // so it must outlive them.
  cold::SNameQueryTrace trace;
  cold::SNameQueryOptions o;
  o.trace = &trace;
  (void)snap.PrefixCandidates("re", o);
  (void)snap.ContainsCandidates("ocs", o);
  (void)snap.RegexCandidates("t.*", o);
  (void)snap.ExtensionCandidates(".txt", o);
  // A streaming source reads stem text only in Next, so it has to be drained to reach that code.
  Drain(snap.NewPrefixCandidateSource("n", o));
  Drain(snap.NewContainsCandidateSource("ep", o));
  Drain(snap.NewRegexCandidateSource("txt$", o));
  Drain(snap.NewExtensionCandidateSource("", o));
  // With two places to fill, a third match reaches the replacement step of the path-ordered
  // search.
  o.limit = 2;
  Drain(snap.PathOrderedContainsCandidateSource("e", o));
  return 0;
}
