// Loading the stem index and planning name queries over it.
#include <fmt/format.h>

#include <algorithm>

#include "base/files.h"
#include "base/gofmt.h"
#include "base/oserror.h"
#include "base/paths.h"
#include "base/strings.h"
#include "zodoriduvi/cold/internal.h"
#include "zodoriduvi/cold/snapshot.h"

namespace zodoriduvi::cold {

using internal::Corrupt;
using internal::Le16;
using internal::Le32;
using internal::Le64;

namespace {

// LoadSNameIndex accepts exactly this many buckets, so the bucket body is 8 * 32 = 256 bytes.
constexpr uint32_t kBucketCount = 8;
constexpr uint32_t kBucketRecordSize = 32;
// A block record is a 32-byte range, then the 8-byte extension mask at offset 32 and the 8-byte
// summary at offset 40.
constexpr uint32_t kBlockRecordSize = 48;
constexpr uint32_t kItemRecordBytes = 12;

// Shared by bucket and block records, which both start with four little-endian 64-bit values.
// Nothing is bounds-checked here: the caller must already know that at + 32 lies within b.
SNameRange ReadRange(std::string_view b, size_t at) {
  return {Le64(b, at), Le64(b, at + 8), Le64(b, at + 16), Le64(b, at + 24)};
}

}  // namespace

// Fills sname_ file by file and stops at the first error, leaving the index partly filled;
// OpenSnapshot then drops the whole snapshot. The cross-checks between files come after the files
// they compare have been read.
base::Error Snapshot::LoadSNameIndex() {
  SNameIndex& x = sname_;
  // Stem text: headered or header-less.
  {
    auto data = base::ReadFile(base::PathAppend(dir_, kSNameFile));
    if (!data) return data.error();
    // The explicit length of 8 keeps the two trailing NULs in the view; built from the bare
    // literal it would end at the first NUL and never equal an 8-byte field.
    static constexpr std::string_view kMagicField{"FSSNM2\0\0", 8};
    // A file too short for a header, or with another first field, is not an error here. It is
    // taken as header-less stem text.
    if (data->size() >= codec::kHeaderSize &&
        std::string_view(*data).substr(0, 8) == kMagicField) {
      const codec::Header h = internal::ParseHeader(*data);
      if (h.version != kFileVersion) {
        return Corrupt(fmt::format("invalid sname version {}", h.version));
      }
      // This count comes straight from the header and is tested only later, against the number of
      // stem item records.
      x.record_count = h.record_count;
      x.text = data->substr(codec::kHeaderSize);
    } else {
      x.text = std::move(*data);
      // Empty text is accepted and means zero records. Otherwise the last byte must be NUL, since
      // the count below relies on one terminator per record.
      if (!x.text.empty() && x.text.back() != '\0') {
        return Corrupt("sname text record missing terminator");
      }
      // "a\0b\0" holds two terminators and so gives two records.
      x.record_count =
          static_cast<uint64_t>(std::count(x.text.begin(), x.text.end(), '\0'));
    }
  }
  // Buckets.
  {
    auto f =
        internal::ReadHeaderedFile(base::PathAppend(dir_, kSNameBucketFile));
    if (!f) return f.error();
    const codec::Header& h = f->header;
    if (h.magic != kSNameBucketMagic || h.version != kFileVersion ||
        h.record_size != kBucketRecordSize) {
      return Corrupt("invalid sname bucket header");
    }
    if (h.record_count != kBucketCount) {
      return Corrupt(fmt::format("sname bucket count = {}, want {}",
                                 h.record_count, kBucketCount));
    }
    std::string_view body = f->body();
    if (body.size() != kBucketCount * kBucketRecordSize) {
      return Corrupt("invalid sname bucket body size");
    }
    for (uint32_t i = 0; i < kBucketCount; ++i) {
      // Bucket i must end up at index i, so the records are appended in file order to a vector
      // that starts empty.
      x.buckets.push_back(ReadRange(body, i * kBucketRecordSize));
    }
  }
  // Extension table and stem item records.
  {
    auto f = internal::ReadHeaderedFile(base::PathAppend(dir_, kSNameItemFile));
    if (!f) return f.error();
    const codec::Header& h = f->header;
    if (h.magic != kSNameItemMagic || h.version != kFileVersion) {
      return Corrupt("invalid sname item header");
    }
    std::string_view b = f->body();
    // The body opens with two 32-bit counts, extensions and items, followed by the length-prefixed
    // extensions and then the 12-byte item records.
    if (b.size() < 8) return Corrupt("sname item index too small");
    const uint32_t ext_count = Le32(b, 0);
    const uint32_t n = Le32(b, 4);
    size_t at = 8;
    for (uint32_t e = 0; e < ext_count; ++e) {
      // The cursor never passes b.size(), so this subtraction cannot wrap around. Comparing the
      // remainder also avoids adding an unchecked length to the cursor.
      if (b.size() - at < 2) return Corrupt("truncated sname extension length");
      const uint16_t len = Le16(b, at);
      at += 2;
      if (b.size() - at < len) return Corrupt("truncated sname extension");
      x.extensions.emplace_back(b.substr(at, len));
      at += len;
    }
    // The reservation is capped by what the remaining bytes can hold: with 24 bytes left, even a
    // count of four billion reserves room for only 2 items.
    x.items.reserve(std::min<uint64_t>(n, (b.size() - at) / kItemRecordBytes));
    for (uint32_t i = 0; i < n; ++i) {
      if (b.size() - at < kItemRecordBytes) {
        return Corrupt("truncated sname item record");
      }
      x.items.push_back({Le64(b, at), Le32(b, at + 8)});
      at += kItemRecordBytes;
    }
    if (at != b.size()) return Corrupt("sname item index has trailing data");
    // The count in the body drove the loop; the header must agree with it.
    if (n != h.record_count) {
      return Corrupt(fmt::format("sname item count {} does not match header {}",
                                 n, h.record_count));
    }
  }
  // Blocks.
  {
    auto f =
        internal::ReadHeaderedFile(base::PathAppend(dir_, kSNameBlockFile));
    if (!f) return f.error();
    const codec::Header& h = f->header;
    if (h.magic != kSNameBlockMagic || h.version != kFileVersion ||
        h.record_size != kBlockRecordSize) {
      return Corrupt("invalid sname block header");
    }
    std::string_view b = f->body();
    // Checked before the resize, so the record count cannot ask for more blocks than the file
    // holds.
    if (!internal::FitsRecords(b.size(), h.record_count, kBlockRecordSize)) {
      return Corrupt("invalid sname block body size");
    }
    x.blocks.resize(h.record_count);
    for (uint64_t i = 0; i < h.record_count; ++i) {
      const size_t at = i * kBlockRecordSize;
      SNameBlock& blk = x.blocks[i];
      // Assigns only the range part of the block; the extension fields are set separately below.
      static_cast<SNameRange&>(blk) = ReadRange(b, at);
      blk.ext_mask = Le64(b, at + 32);
      const uint64_t summary = Le64(b, at + 40);
      // Any non-zero summary marks an overflow, while the lowest bit is left out of the stored
      // summary. A value of 5 gives overflow with summary 4, and a value of 1 gives overflow with
      // summary 0.
      blk.ext_overflow = summary != 0;
      blk.ext_summary = summary & ~uint64_t{1};
    }
  }
  if (x.record_count != x.items.size()) {
    return Corrupt(
        fmt::format("sname record count {} does not match item metadata "
                    "count {}",
                    x.record_count, x.items.size()));
  }
  // An extension's id is its position in the table. Names are compared after normalising, so
  // ".txt" followed by ".TXT" is refused as a duplicate.
  for (uint32_t e = 0; e < x.extensions.size(); ++e) {
    const std::string norm = NormalizeSNameExtension(x.extensions[e]);
    auto [it, added] = x.extension_id.emplace(norm, e);
    if (!added) {
      return Corrupt(fmt::format("duplicate sname extension {} ids {} and {}",
                                 base::Quote(norm), it->second, e));
    }
  }
  // Trigram filters (optional).
  {
    const std::string path = base::PathAppend(dir_, kSNameBloomFile);
    auto f = internal::ReadHeaderedFile(path);
    if (!f) {
      // Only a missing file is tolerated. The filters then stay unset and LiteralPlan returns its
      // base plan; other read errors still fail the load.
      if (base::Is(f.error(), base::kErrNotExist)) return {};
      return f.error();
    }
    const codec::Header& h = f->header;
    if (h.magic != kSNameBloomMagic || h.version != kFileVersion ||
        h.record_size != kBloomBytes) {
      return Corrupt("invalid sname bloom header");
    }
    std::string_view b = f->body();
    if (b.size() < 16) {
      return Corrupt("invalid sname bloom parameter header size");
    }
    const uint32_t block_size = Le32(b, 0);
    const uint32_t bloom_bytes = Le32(b, 4);
    const uint32_t hash_count = Le32(b, 8);
    const uint32_t count = Le32(b, 12);
    // The filter parameters must match the constants built into this program, because lookups have
    // no other way to interpret the bits.
    if (block_size != kBloomBlockSize) {
      return Corrupt(
          fmt::format("invalid sname bloom block size {}", block_size));
    }
    if (bloom_bytes != kBloomBytes) {
      return Corrupt(
          fmt::format("invalid sname bloom bloom bytes {}", bloom_bytes));
    }
    if (hash_count != kBloomHashCount) {
      return Corrupt(
          fmt::format("invalid sname bloom hash count {}", hash_count));
    }
    if (count != h.record_count) {
      return Corrupt(fmt::format("invalid sname bloom block count {}, want {}",
                                 count, h.record_count));
    }
    b.remove_prefix(16);
    if (!internal::FitsRecords(b.size(), count, kBloomBytes)) {
      return Corrupt("invalid sname bloom body size");
    }
    std::vector<std::string> filters;
    filters.reserve(count);
    for (uint32_t i = 0; i < count; ++i) {
      filters.emplace_back(b.substr(size_t{i} * kBloomBytes, kBloomBytes));
    }
    // Filter i describes block i, so the two counts have to be equal.
    if (filters.size() != x.blocks.size()) {
      return Corrupt(fmt::format(
          "sname bloom block count {} does not match block index count {}",
          filters.size(), x.blocks.size()));
    }
    // Set only after the checks above, so a filled optional means a complete set of filters.
    x.bloom = std::move(filters);
  }
  return {};
}

// Applies the same normalising as the loader, so "TXT" finds the entry stored for ".txt".
std::optional<uint32_t> Snapshot::SNameExtensionID(
    std::string_view extension) const {
  const std::string norm = NormalizeSNameExtension(extension);
  if (auto it = sname_.extension_id.find(norm);
      it != sname_.extension_id.end()) {
    return it->second;
  }
  return std::nullopt;
}

namespace {

// Narrows a query to the blocks whose filters may hold the literal. The base plan carries the
// extension choice and is returned unchanged when there are no filters or the literal gives no
// trigrams.
SNamePlan LiteralPlan(const SNameIndex& x, std::string_view literal,
                      SNamePlan base) {
  if (!x.bloom.has_value()) return base;
  const std::vector<std::string> trigrams = SNameTrigrams(literal);
  if (trigrams.empty()) return base;
  std::vector<int64_t> valid = SelectSNameBlocks(*x.bloom, trigrams);
  // Only indexes of real blocks, once each, ascending.
  std::erase_if(valid, [&](int64_t i) {
    return i < 0 || static_cast<uint64_t>(i) >= x.blocks.size();
  });
  // unique drops only neighbouring repeats, so the sort must come first.
  std::sort(valid.begin(), valid.end());
  valid.erase(std::unique(valid.begin(), valid.end()), valid.end());
  std::vector<int64_t> kept = valid;
  int64_t pruned = 0;
  if (base.extension_known) {
    std::tie(kept, pruned) =
        FilterSNameBlocksByExtension(x.blocks, valid, base.extension_id);
  }
  SNamePlan plan = base;
  // Counts the blocks before the extension removes some. With 5 selected and 3 pruned, 2 remain in
  // the list.
  plan.bloom_selected_blocks = static_cast<int64_t>(valid.size());
  plan.extension_pruned_blocks = pruned;
  // Reading everything wins once more than half of the blocks remain. Of 10 blocks, 5 kept gives
  // 10 < 10, so the list is used; 6 kept gives 10 < 12, so the plan is direct and its list stays
  // empty. Under a bloom plan an empty list means that no block matches.
  if (x.blocks.size() < 2 * kept.size()) {
    plan.kind = kPlanDirect;
  } else {
    plan.kind = kPlanBloom;
    plan.blocks = std::move(kept);
  }
  return plan;
}

}  // namespace

// Chooses how a query will be answered without reading any stem text. Cases that find no better
// plan return the default one.
SNamePlan Snapshot::PlanSNameQuery(SNameQueryKind kind, std::string_view q,
                                   const SNameQueryOptions& options) const {
  SNamePlan plan;
  // Returns before the extension option is looked up, so an unknown extension still gets this plan
  // and not the no-candidates one.
  if (kind == SNameQueryKind::kExtension) {
    plan.kind = kPlanExtensionMetadata;
    return plan;
  }
  // An extension that normalises to nothing means no filter. One that is absent from the table
  // rules out every item, whatever the query text.
  if (!NormalizeSNameExtension(options.extension).empty()) {
    std::optional<uint32_t> id = SNameExtensionID(options.extension);
    if (!id) {
      plan.kind = kPlanNoCandidates;
      return plan;
    }
    plan.extension_id = *id;
    plan.extension_known = true;
  }
  switch (kind) {
    case SNameQueryKind::kPrefix: {
      const std::string lower = base::ToLower(q);
      // An empty prefix has no first character to pick a bucket by.
      if (lower.empty()) return plan;
      plan.kind = kPlanPrefixBucket;
      plan.bucket = SNameBucket(lower);
      return plan;
    }
    case SNameQueryKind::kContains:
      return LiteralPlan(sname_, base::ToLower(q), plan);
    case SNameQueryKind::kRegex: {
      // Without a literal that each match must contain, the filters cannot exclude a block.
      std::optional<std::string> literal = SNameRegexStableLiteral(q);
      if (!literal) return plan;
      return LiteralPlan(sname_, base::ToLower(*literal), plan);
    }
    default:
      return plan;
  }
}

}  // namespace zodoriduvi::cold
