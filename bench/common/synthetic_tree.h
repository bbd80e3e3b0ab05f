// The synthetic library tree the cold-index benchmarks build from: 40 x 40
// x 30 directories holding 20 files each (1,009,640 entries), generated on
// demand from a fixed vocabulary so names repeat as they do in real
// libraries. The same tree in every benchmark keeps their figures
// comparable.
#ifndef TESSARINE_BENCH_COMMON_SYNTHETIC_TREE_H_
#define TESSARINE_BENCH_COMMON_SYNTHETIC_TREE_H_

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/error.h"
#include "walker/walk.h"

namespace bench {

inline const char* const kWords[] = {
    "src",      "lib",          "include",  "docs",      "test",
    "tests",    "build",        "assets",   "images",    "photos",
    "music",    "video",        "backup",   "config",    "data",
    "cache",    "node_modules", "vendor",   "pkg",       "cmd",
    "internal", "util",         "common",   "core",      "api",
    "web",      "static",       "public",   "private",   "share",
    "local",    "index",        "main",     "README",    "LICENSE",
    "Makefile", "setup",        "package",  "report",    "invoice",
    "holiday",  "IMG_2041",     "IMG_2042", "DSC_0001",  "notes",
    "draft",    "final",        "old",      "new",       "archive",
    "2023",     "2024",         "january",  "february",  "march",
    "april",    "summer",       "winter",   "family",    "project",
    "module",   "component",    "service",  "handler",   "model",
    "view",     "controller",   "schema",   "migration", "fixture",
    "template", "style",        "script",   "font",      "icon",
    "logo",     "banner",       "thumb",    "preview",   "raw"};
inline const char* const kExts[] = {".txt",    ".md",  ".jpg",  ".JPG", ".png",
                                    ".c",      ".h",   ".cc",   ".go",  ".js",
                                    ".json",   ".py",  ".pdf",  ".mp3", ".flac",
                                    ".tar.gz", ".zip", ".html", ".css", ""};
inline constexpr int kWordCount = sizeof(kWords) / sizeof(kWords[0]);
inline constexpr int kExtCount = sizeof(kExts) / sizeof(kExts[0]);

class SyntheticSource final : public walker::DirectorySource {
 public:
  // With `rare_names`, one file in every 5000 carries a rare name, so that
  // selective tokens exist.
  explicit SyntheticSource(bool rare_names = false) : rare_names_(rare_names) {}

  base::Error ListDirEntries(const base::Context&, std::string_view dir,
                             walker::EntryFn fn) override {
    int depth = dir.empty() ? 0 : 1;
    uint32_t h = 2166136261u;
    for (char c : dir) {
      if (c == '/') ++depth;
      h = (h ^ static_cast<uint8_t>(c)) * 16777619u;
    }
    // TESS_SYNTHETIC_SCALE=k makes the top level k times as wide (k
    // million entries), to see how a cost grows with size.
    static const int kScale = [] {
      const char* e = std::getenv("TESS_SYNTHETIC_SCALE");
      const int k = e != nullptr ? std::atoi(e) : 1;
      return k > 0 ? k : 1;
    }();
    const int kFanout[] = {40 * kScale, 40, 30};
    info_.mod_time = 1700000000 + h % 100000;
    if (depth < 3) {
      for (int i = 0; i < kFanout[depth]; ++i) {
        info_.path.assign(dir);
        if (!dir.empty()) info_.path.push_back('/');
        info_.path.append(kWords[(h + i) % kWordCount]);
        if (i >= kWordCount) info_.path.append("-" + std::to_string(i));
        info_.kind = pathorder::kKindDir;
        info_.size = 4096;
        info_.mode = 0x80000000u | 0755;
        if (base::Error e = fn(info_)) return e;
      }
      return {};
    }
    for (int i = 0; i < 20; ++i) {
      info_.path.assign(dir);
      info_.path.push_back('/');
      if (rare_names_ && (h + i) % 5000 == 0) {
        info_.path.append("quarterly-summary-" + std::to_string(h % 97));
      } else {
        info_.path.append(kWords[(h + i * 7) % kWordCount]);
      }
      info_.path.append(kExts[(h / 7 + i) % kExtCount]);
      info_.kind = pathorder::kKindFile;
      info_.size = (h ^ (i * 2654435761u)) % 5000000;
      info_.mode = 0644;
      if (base::Error e = fn(info_)) return e;
    }
    return {};
  }

 private:
  bool rare_names_;
  walker::FileInfo info_;
};

}  // namespace bench

#endif  // TESSARINE_BENCH_COMMON_SYNTHETIC_TREE_H_
