// Damaged query files: the first input byte picks the name filter, the
// dictionary, the posting file, the timeline or a cleanup list of a small
// built index; the rest becomes that file's body behind a header that passes
// its checks (the next 8 bytes give the header's parameter or count), so the
// records themselves are what is fuzzed. Every plan of a name search, the
// timeline and both cleanup lists must then answer or fail cleanly, never
// read out of bounds, loop or allocate without bound.
#include <fmt/format.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "base/files.h"
#include "base/paths.h"
#include "zodoriduvi/coldv2file/cleanup.h"
#include "zodoriduvi/coldv2file/generation.h"
#include "zodoriduvi/coldv2file/namefilter.h"
#include "zodoriduvi/coldv2file/plans.h"
#include "zodoriduvi/coldv2file/timeline.h"

namespace {

namespace cv = zodoriduvi::coldv2file;

// A fixed tree of 5 directories with 30 files each, 155 entries in all, so a given input meets the
// same index in each process.
class TreeSource final : public walker::DirectorySource {
 public:
  base::Error ListDirEntries(const base::Context&, std::string_view dir,
                             walker::EntryFn fn) override {
    walker::FileInfo fi;
    if (dir.empty()) {
      for (int i = 0; i < 5; ++i) {
        fi = {fmt::format("d{}", i), 1, 4096, 10u + i, 0x800001ed, 0, {}, {}};
        if (base::Error e = fn(fi)) return e;
      }
      return {};
    }
    // The tree is two levels deep, so a path with a slash has nothing below it.
    if (dir.find('/') != std::string_view::npos) return {};
    for (int i = 0; i < 30; ++i) {
      // Every third file is "other", the rest "same": 3 gives other3.txt and 4 gives same4.txt,
      // both used below as resume points. Sizes repeat after 7 files and times after 5, so many
      // entries tie on them.
      fi = {fmt::format("{}/{}{}.txt", dir, i % 3 ? "same" : "other", i),
            0,
            static_cast<uint64_t>(i % 7),
            static_cast<uint64_t>(i % 5),
            0644,
            0,
            {},
            {}};
      if (base::Error e = fn(fi)) return e;
    }
    return {};
  }
};

// What a forged header needs to match the built index: the digest its accelerators are bound to
// and the number of name records.
struct Base {
  std::string dir;
  std::string digest;
  uint64_t records = 0;
};

// Built on first use and shared by all later inputs in the process. A failed setup aborts, since
// no input could be judged without the index.
const Base& Built() {
  static Base* b = [] {
    auto* out = new Base;
    auto tmp = base::MkdirTemp("", "search-fuzz-*");
    if (!tmp) std::abort();
    out->dir = *tmp + "/cold.v2.file";
    TreeSource src;
    cv::SnapshotBuildOptions opts = cv::DefaultGenerationOptions();
    opts.accelerators->postings_auto = false;
    if (cv::BuildColdGeneration(base::Context(), out->dir, src, "", opts)) {
      std::abort();
    }
    auto m = cv::ReadManifest(out->dir);
    if (!m) std::abort();
    out->digest = m->name_filter.base_digest;
    auto s = cv::OpenSnapshot(out->dir);
    if (!s) std::abort();
    out->records = (*s)->sname().RecordCount();
    base::IgnoreError((*s)->Close());
    // The atexit handler is a plain function pointer and cannot capture, so the path has to live
    // in a static.
    static const std::string tmp_dir = *tmp;
    std::atexit([] { base::IgnoreError(base::RemoveAll(tmp_dir)); });
    return out;
  }();
  return *b;
}

// The position is the file's number in the input's first byte and must stay in step with the
// switch below: 0 to 2 carry an accelerator header, 3 to 5 the common one. Each of these files
// must exist after the build, or the run aborts when it reads the original.
const char* const kFiles[] = {cv::kNameFilterFile,   cv::kNameDictFile,
                              cv::kNamePostingsFile, cv::kTimeFile,
                              cv::kCleanupEntryFile, cv::kCleanupTopFile};

// SEARCH_FUZZ_SEEDS=<dir>: writes one seed per file from the built index.
void WriteSeeds(const char* dir) {
  // A seed mirrors the input layout: one byte for the file number, 8 bytes taken from the real
  // header, then the body without its header. The fuzzer thus starts from bodies that parse.
  const Base& b = Built();
  for (size_t i = 0; i < 6; ++i) {
    auto bytes = base::ReadFile(base::PathAppend(b.dir, kFiles[i]));
    if (!bytes) std::abort();
    const size_t header = i < 3 ? cv::kAcceleratorHeaderSize : cv::kHeaderSize;
    std::string seed(1, static_cast<char>(i));
    seed.append(bytes->substr(i < 3 ? 16 : 12, 8));
    seed.append(bytes->substr(header));
    if (base::WriteFile(std::string(dir) + "/real-" + kFiles[i], seed, 0644))
      std::abort();
  }
}

// A source that could not be opened is an accepted result. The cap of 1000 is well above the 155
// real entries, so a damaged file that keeps yielding entries still ends the run.
void Drain(base::Result<std::unique_ptr<cv::SNameCandidateSource>> src) {
  if (!src) return;
  cv::SNameCandidate c;
  for (int i = 0; i < 1000; ++i) {
    auto more = (*src)->Next(&c);
    if (!more || !*more) break;
  }
  base::IgnoreError((*src)->Close());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The static initializer runs once per process, so seeds are written before the first input and
  // not again.
  static const bool seeded = [] {
    if (const char* d = std::getenv("SEARCH_FUZZ_SEEDS")) WriteSeeds(d);
    return true;
  }();
  (void)seeded;
  // One byte for the file number and 8 for the parameter; exactly 9 bytes is valid and gives an
  // empty body.
  if (size < 9) return 0;
  const Base& b = Built();
  // Any byte value selects a file: 2 and 200 both give the posting file, as 200 % 6 is 2.
  const size_t which = data[0] % 6;
  const uint64_t param = cv::GetU64(reinterpret_cast<const char*>(data + 1));
  const std::string body(reinterpret_cast<const char*>(data + 9), size - 9);
  const std::string path = base::PathAppend(b.dir, kFiles[which]);
  // The original is kept so that it can be put back at the end; otherwise the next input would
  // meet two changed files and could not be replayed alone.
  auto saved = base::ReadFile(path);
  if (!saved) std::abort();
  std::string bytes;
  switch (which) {
    case 0:
      // The input's parameter is not used here or for the posting file; those headers get the
      // constants 64 and 0.
      bytes =
          cv::AcceleratorHeader(b.records, 64, b.digest, cv::kNameFilterMagic);
      break;
    case 1:
      bytes =
          cv::AcceleratorHeader(b.records, param, b.digest, cv::kNameDictMagic);
      break;
    case 2:
      bytes =
          cv::AcceleratorHeader(b.records, 0, b.digest, cv::kNamePostingsMagic);
      break;
    default: {
      const std::string_view magic = which == 3   ? cv::kTimeMagic
                                     : which == 4 ? cv::kCleanupEntryMagic
                                                  : cv::kCleanupTopMagic;
      // The count is kept below 1000 but need not agree with the body's length, so short and
      // overlong bodies are both tried.
      auto h = cv::EncodeHeader(magic, cv::kFormatVersion, param % 1000, 16);
      if (!h) std::abort();
      bytes = *h;
    }
  }
  bytes += body;
  // Writing the file keeps the base files' stamps, so the accelerators
  // still pass their binding test.
  if (base::WriteFile(path, bytes, 0600)) std::abort();
  {
    // The inner block ends the snapshot's life before the original file is written back. Failing
    // to open is a valid outcome.
    auto s = cv::OpenSnapshot(b.dir);
    if (s) {
      for (const char* plan : {"", "scan", "filter", "bloom", "postings"}) {
        // Between them the tokens match many names or none: no file is called other1.txt, because
        // 1 is not a multiple of 3.
        for (const char* token : {"same", "same.txt", "o", "other1.txt"}) {
          cv::SNameQuery q;
          q.contains = token;
          q.plan = plan;
          Drain(cv::SearchSName(s->get(), q));
          // The same query again, now limited to one directory and resumed after an existing
          // entry, so the seeking paths run over the damaged data too.
          q.dir = "d2";
          q.after_path = "d2/same4.txt";
          Drain(cv::SearchSName(s->get(), q));
        }
      }
      cv::TimelineQueryOptions t;
      t.after_mod_time = 3;
      t.after_path = "d1/same2.txt";
      for (auto* opts : {&t}) {
        auto src = cv::OpenTimelineSource(s->get(), *opts);
        if (src) {
          cv::TimelineItem it;
          for (int i = 0; i < 1000; ++i) {
            auto more = (*src)->Next(&it);
            if (!more || !*more) break;
          }
          base::IgnoreError((*src)->Close());
        }
      }
      for (bool top : {false, true}) {
        cv::CleanupQueryOptions c;
        // Both pairs of resume fields are set, so one options object serves the entry list and the
        // top-file list.
        c.after_entry_size = c.after_top_file_size = 3;
        c.after_entry_path = c.after_top_file_path = "d3/other3.txt";
        auto src = top ? cv::OpenCleanupTopFileSource(s->get(), "d3", c)
                       : cv::OpenCleanupEntrySource(s->get(), "", c);
        if (src) {
          cv::CleanupItem it;
          for (int i = 0; i < 1000; ++i) {
            auto more = (*src)->Next(&it);
            if (!more || !*more) break;
          }
          base::IgnoreError((*src)->Close());
        }
      }
      base::IgnoreError((*s)->Close());
    }
  }
  if (base::WriteFile(path, *saved, 0600)) std::abort();
  return 0;
}
