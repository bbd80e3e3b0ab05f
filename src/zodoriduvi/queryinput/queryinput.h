// The one-box query parser: one line typed into a search box becomes the
// mode, query and extension filter of a search request.
//
//   "report"      -> contains "report"
//   "photo*"      -> prefix "photo"
//   "*2024"       -> regex "2024$"
//   "a*b"         -> regex "^a.*b$"
//   "*.Mp4", ".JPG" -> extension ".mp4", ".jpg"
//   "Report.PDF"  -> contains "Report" with extension ".pdf"
//
// The query keeps the typed case; extensions are lower-cased. It cannot
// fail.
#ifndef TESSARINE_ZODORIDUVI_QUERYINPUT_QUERYINPUT_H_
#define TESSARINE_ZODORIDUVI_QUERYINPUT_QUERYINPUT_H_

#include <string>
#include <string_view>
#include <utility>

namespace zodoriduvi::queryinput {

struct NormalQuery {
  std::string mode;  // "contains", "prefix", "regex" or "extension"
  std::string query;
  std::string extension;  // empty: no filter
  bool operator==(const NormalQuery&) const = default;
};

NormalQuery ParseNormal(std::string_view text);

// (stem, extension): ".tar.gz", ".tar.bz2", ".tar.xz", ".tar.zst" first
// (ASCII case ignored), then the last dot unless it is the first or last
// byte.
std::pair<std::string, std::string> SplitSearchFilename(std::string_view text);

// Blanks trimmed, lower-cased, a "." in front when missing ("" stays "").
std::string NormalizeSearchExtension(std::string_view text);

}  // namespace zodoriduvi::queryinput

#endif  // TESSARINE_ZODORIDUVI_QUERYINPUT_QUERYINPUT_H_
