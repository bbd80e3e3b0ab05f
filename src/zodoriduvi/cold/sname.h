// The first-format stem index: name rules (stem, extension, bucket), the
// index in memory, trigram filters and the query planner that picks what a
// name query reads: one bucket, a list of blocks, everything, the extension
// table alone, or nothing.
#ifndef TESSARINE_ZODORIDUVI_COLD_SNAME_H_
#define TESSARINE_ZODORIDUVI_COLD_SNAME_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace zodoriduvi::cold {

// ---- name rules ----

// The extension of a lower-cased name: none for "" and for ".x" alone;
// ".tar.gz", ".tar.bz2", ".tar.xz", ".tar.zst" when longer than the suffix;
// else from the last "." when that is neither first nor last.
std::string SNameExtension(std::string_view lower_name);
// (stem, extension) of a result path: the lower-cased last name, split by
// SNameExtension unless a directory. Without a flag, a trailing "/" makes
// the path a directory.
std::pair<std::string, std::string> SNamePartsForPath(
    std::string_view path, std::optional<bool> is_dir = std::nullopt);
// White space trimmed, lower case, "." put in front ("" stays "").
std::string NormalizeSNameExtension(std::string_view text);
// 0..7: the low 3 bits of the 32-bit FNV-1a of the first character of the
// lower-cased stem in UTF-8 (an invalid sequence counts as U+FFFD); 0 for an
// empty stem.
uint32_t SNameBucket(std::string_view stem);

// ---- trigram filters ----

inline constexpr uint32_t kBloomBlockSize = 4096;
inline constexpr uint32_t kBloomBytes = 256;
inline constexpr uint32_t kBloomHashCount = 3;
inline constexpr uint32_t kBloomBits = kBloomBytes * 8;

// Every run of 3 bytes of every NUL-separated piece of text.
std::vector<std::string> SNameTrigrams(std::string_view text);
// The bit numbers of a trigram: FNV-1a 64 of (seed, t0, t1, t2) mod 2048,
// seeds 0, 1, 2.
std::vector<uint32_t> TrigramBits(std::string_view trigram);

// ---- the index in memory ----

struct SNameRange {
  uint64_t start_offset = 0;  // in the stem text
  uint64_t end_offset = 0;    // exclusive
  uint64_t record_start = 0;
  uint64_t record_count = 0;
};

struct SNameBlock : SNameRange {
  uint64_t ext_mask = 0;      // bit e: extension id e (< 64) occurs
  bool ext_overflow = false;  // an extension id of 64 or more occurs
  uint64_t ext_summary = 0;   // bit e mod 63 + 1 for such ids (bit 0 clear)
};

struct SNameItem {
  uint64_t item_index = 0;
  uint32_t ext_id = 0;
};

struct SNameIndex {
  std::string text;                 // the stem records, NUL-ended
  uint64_t record_count = 0;        // stem records
  std::vector<SNameRange> buckets;  // 8
  std::vector<std::string> extensions;
  std::unordered_map<std::string, uint32_t> extension_id;  // normalised
  std::vector<SNameItem> items;
  std::vector<SNameBlock> blocks;
  // The trigram filters of sname.bloom.bin, one per block; absent without
  // the file.
  std::optional<std::vector<std::string>> bloom;
};

// The blocks whose filters may hold every trigram, ascending. A block
// without a valid filter, or an empty trigram list, admits.
std::vector<int64_t> SelectSNameBlocks(
    const std::vector<std::string>& filters,
    const std::vector<std::string>& trigrams);
bool BlockMayContain(const std::vector<std::string>& filters, int64_t block,
                     const std::vector<std::string>& trigrams);

// ---- planning ----

enum class SNameQueryKind { kPrefix, kContains, kRegex, kExtension };

struct SNamePlan {
  std::string kind = "direct";  // SNameQueryPlan text
  uint32_t bucket = 0;          // under "prefix-bucket"
  std::vector<int64_t> blocks;  // under "bloom", ascending
  int64_t bloom_selected_blocks = 0;
  int64_t extension_pruned_blocks = 0;
  uint32_t extension_id = 0;
  bool extension_known = false;
};

// The longest literal that every match of a regular expression must hold
// (the first among equally long ones), lower-cased; nullopt when the
// expression gives none. A small parser of its own reads literals,
// concatenations, groups, one-or-more repetitions and alternations; any
// other construct gives no literal there, and anything it cannot read gives
// none at all. A character whose case-insensitive matches include another
// lower-case character (non-ASCII, and "s" with U+017F) ends a literal, so a
// literal is sound against lower-case stems matched case-insensitively.
std::optional<std::string> SNameRegexStableLiteral(std::string_view expr);

// Keeps the blocks that may hold extension id `ext` by their summaries;
// returns (kept, pruned).
std::pair<std::vector<int64_t>, int64_t> FilterSNameBlocksByExtension(
    const std::vector<SNameBlock>& blocks, const std::vector<int64_t>& valid,
    uint32_t ext);

}  // namespace zodoriduvi::cold

#endif  // TESSARINE_ZODORIDUVI_COLD_SNAME_H_
