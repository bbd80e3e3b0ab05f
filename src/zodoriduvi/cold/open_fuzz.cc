// Damaged first-format cold files: the first input byte picks a file of a
// small generated snapshot, the rest replaces it; opening, listing, counting,
// the timeline, cleanup views and every name search must fail cleanly or
// succeed, never read out of bounds or loop.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/files.h"
#include "zodoriduvi/cold/fixture_test.h"
#include "zodoriduvi/cold/snapshot.h"

namespace {

namespace cold = zodoriduvi::cold;

struct Baseline {
  std::string root;
  std::string dir;
  std::vector<std::pair<std::string, std::string>> files;
};

const Baseline& Base() {
  static Baseline* b = [] {
    auto* out = new Baseline;
    auto tmp = base::MkdirTemp("", "cold-fuzz-*");
    out->root = *tmp;
    out->dir = *tmp + "/cold";
    std::atexit([] { (void)base::RemoveAll(Base().root); });
    std::vector<cold::testing::FixtureItem> items =
        cold::testing::SampleItems();
    items.push_back({"/docs/gone/", 0, 7, true});
    items.push_back({"/docs/gone/x.txt", 3, 7});
    cold::testing::FixtureOptions opt;
    opt.block_records = 3;
    for (auto& [name, data] : cold::testing::FixtureFiles(items, opt)) {
      out->files.emplace_back(name, data);
    }
    (void)base::MkdirAll(out->dir);
    // TESS_FUZZ_SEED_DIR=dir writes one seed per file (the file unchanged),
    // which is how fuzz_corpus was made.
    if (const char* seeds = std::getenv("TESS_FUZZ_SEED_DIR")) {
      for (size_t i = 0; i < out->files.size(); ++i) {
        (void)base::WriteFile(
            std::string(seeds) + "/" + out->files[i].first,
            std::string(1, static_cast<char>(i)) + out->files[i].second);
      }
    }
    return out;
  }();
  return *b;
}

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
  const Baseline& b = Base();
  if (size == 0) return 0;
  const size_t pick = data[0] % b.files.size();
  for (size_t i = 0; i < b.files.size(); ++i) {
    std::string_view content = b.files[i].second;
    if (i == pick)
      content = {reinterpret_cast<const char*>(data) + 1, size - 1};
    (void)base::WriteFile(b.dir + "/" + b.files[i].first, content);
  }
  auto s = cold::OpenSnapshot(b.dir, "lib", 1);
  if (!s) return 0;
  const cold::Snapshot& snap = **s;
  (void)snap.ListDir("/");
  for (uint64_t i = 0; i < snap.Count() && i < 64; ++i) {
    auto p = snap.Path(i);
    if (p) (void)snap.ListDir(*p);
  }
  (void)snap.Stats();
  (void)snap.CleanupView("/", {});
  (void)snap.TimelineCandidates("", {});
  cold::SNameQueryTrace trace;
  cold::SNameQueryOptions o;
  o.trace = &trace;
  (void)snap.PrefixCandidates("re", o);
  (void)snap.ContainsCandidates("ocs", o);
  (void)snap.RegexCandidates("t.*", o);
  (void)snap.ExtensionCandidates(".txt", o);
  Drain(snap.NewPrefixCandidateSource("n", o));
  Drain(snap.NewContainsCandidateSource("ep", o));
  Drain(snap.NewRegexCandidateSource("txt$", o));
  Drain(snap.NewExtensionCandidateSource("", o));
  o.limit = 2;
  Drain(snap.PathOrderedContainsCandidateSource("e", o));
  return 0;
}
