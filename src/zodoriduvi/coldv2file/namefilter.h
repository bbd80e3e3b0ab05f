// The name accelerators' shared binding to their base files, and the name
// filter.
//
// An accelerator (sname.filter.bin, sname.names.bin, sname.postings.bin)
// opens with a 64-byte header of its own: an 8-byte magic, the stem record
// count, a parameter, the SHA-256 base digest of sname.bin, sname.item.bin
// and ext.dict.bin, the normalisation stamp and a CRC-32 of the 60 bytes
// before it. The manifest records the digest and the base files' sizes and
// modification times; an accelerator whose base changed, whose stamp differs
// or whose bytes are damaged is left out, never an error: every search still
// returns every match without it.
//
// The filter holds, per group of 64 stem records, which byte values and which
// trigram hashes occur in their names (stem + extension), so that a scan can
// skip groups that cannot hold the query's token.
#ifndef TESSARINE_ZODORIDUVI_COLDV2FILE_NAMEFILTER_H_
#define TESSARINE_ZODORIDUVI_COLDV2FILE_NAMEFILTER_H_

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "zodoriduvi/coldv2file/framing.h"
#include "zodoriduvi/coldv2file/namematch.h"
#include "zodoriduvi/coldv2file/sname.h"

namespace zodoriduvi::coldv2file {

inline constexpr size_t kAcceleratorHeaderSize = 64;
inline constexpr std::string_view kNameFilterMagic = "NFILT001";
inline constexpr std::string_view kNameDictMagic = "NDICT001";
inline constexpr std::string_view kNamePostingsMagic = "NPOST001";
inline constexpr uint64_t kFilterGroupRecords = 64;
inline constexpr size_t kFilterGroupSize = 292;
inline constexpr size_t kFilterWindowGroups = 64;

// The 64 header bytes. `digest` is hexadecimal; its decoded bytes (at most
// 32) fill bytes 24..55.
std::string AcceleratorHeader(uint64_t count, uint64_t parameter,
                              std::string_view digest, std::string_view magic);
// Tests the header of an open accelerator file; the parameter field.
base::Result<uint64_t> ReadAcceleratorHeader(const InputFile& file,
                                             uint64_t count,
                                             std::string_view digest,
                                             std::string_view magic);
// SHA-256 over name, u64 size and content of each base file, in hex.
base::Result<std::string> NameBaseDigest(const std::string& dir);
base::Result<std::map<std::string, NameBaseStamp>> NameBaseStamps(
    const std::string& dir);
base::Error ValidateNameBase(const std::string& dir,
                             const AcceleratorManifest& entry);
// CRC-32 of `number` (u64 little-endian) followed by `bytes`.
uint32_t FilterChecksum(std::string_view bytes, uint64_t number);
// Calls visit(bit) for the three bloom bits of every trigram of `text`,
// stopping at the first false answer; false when stopped.
template <typename Visit>
bool GramBits(std::string_view text, Visit&& visit) {
  for (size_t i = 0; i + 2 < text.size(); ++i) {
    const uint32_t gram = uint32_t{static_cast<uint8_t>(text[i])} << 16 |
                          uint32_t{static_cast<uint8_t>(text[i + 1])} << 8 |
                          uint32_t{static_cast<uint8_t>(text[i + 2])};
    for (uint32_t j = 0; j < 3; ++j) {
      uint32_t h = ((j + 1) * 0x9E3779B9u) ^ gram;
      h *= 0x85EBCA6Bu;
      if (!visit((h ^ (h >> 16)) & 0x7FFu)) return false;
    }
  }
  return true;
}

// Writes sname.filter.bin (through a temporary file and a rename) and
// records it in the manifest.
base::Error BuildNameFilter(const base::Context& ctx, const std::string& dir,
                            base::Env* env = base::DefaultEnv());
// The file alone, synced, for builds that write the manifest once at the
// end. An empty *digest is computed (NameBaseDigest) and left there;
// otherwise it is taken as the base files' digest.
base::Error WriteNameFilterFile(const base::Context& ctx,
                                const std::string& dir, std::string* digest,
                                base::Env* env);
// Writes sname.filter.bin from the stem records handed to it in record
// order: each group goes to a temporary file in the directory as soon as
// it is full, so a build can feed it as the walk writes the stem files and
// finish it once their digest is known. A writer destroyed before Finish
// went well removes its temporary file.
class NameFilterWriter {
 public:
  static base::Result<std::unique_ptr<NameFilterWriter>> Create(
      const std::string& dir, base::Env* env);
  ~NameFilterWriter();
  NameFilterWriter(const NameFilterWriter&) = delete;
  NameFilterWriter& operator=(const NameFilterWriter&) = delete;
  // The next record's stem and extension (as the stem files hold them).
  // The first error sticks.
  base::Error Add(std::string_view stem, std::string_view ext);
  uint64_t added() const { return added_; }
  // The last group, the header (`records` stem records, bound to
  // `digest`), a sync and the rename into place.
  base::Error Finish(const base::Context& ctx, uint64_t records,
                     std::string_view digest);

 private:
  NameFilterWriter() = default;
  base::Error Emit();
  base::Env* env_ = nullptr;
  std::string dir_;
  std::string tmp_path_;
  std::unique_ptr<SequentialFile> file_;
  char group_[kFilterGroupSize] = {};
  uint64_t group_no_ = 0;
  uint64_t added_ = 0;
  std::string name_;
  base::Error err_;
  bool done_ = false;
};

// Rewrites the manifest with `accelerator` present, bound to `digest` and
// to the base files as they are now.
base::Error RecordNameAccelerator(const std::string& dir,
                                  AcceleratorManifest Manifest::*accelerator,
                                  const std::string& digest, base::Env* env);

class NameFilterReader {
 public:
  // Tests the filter against its manifest entry and the stem record count.
  static base::Result<std::unique_ptr<NameFilterReader>> Open(
      const std::string& dir, const AcceleratorManifest& entry,
      uint64_t records);
  base::Error Close();
  uint64_t groups() const { return groups_; }
  const InputFile& file() const { return *file_; }

 private:
  NameFilterReader() = default;
  std::unique_ptr<InputFile> file_;
  uint64_t groups_ = 0;
};

// One query's view of the filter: windows of up to 64 groups, the last
// answer remembered. Belongs to one query and one thread.
class FilterWindow {
 public:
  FilterWindow(const NameFilterReader* reader, std::string token,
               SearchPlan plan, SearchMetrics* metrics)
      : reader_(reader),
        token_(std::move(token)),
        plan_(std::move(plan)),
        metrics_(metrics) {}
  bool MayGroup(uint64_t group);
  bool MayBlock(const SNameBlockRecord& block);
  // A window of the same filter and token with nothing read yet, counting
  // into `metrics` (for another thread of the same query).
  std::unique_ptr<FilterWindow> Fresh(SearchMetrics* metrics) const {
    return std::make_unique<FilterWindow>(reader_, token_, plan_, metrics);
  }
  // Drops the buffer.
  void Reset() {
    data_ = std::string();
    start_ = end_ = 0;
  }

 private:
  bool CheckGroup(uint64_t group);
  const NameFilterReader* reader_;
  std::string token_;
  SearchPlan plan_;
  SearchMetrics* metrics_;
  std::string data_;
  uint64_t start_ = 0, end_ = 0;
  uint64_t last_group_ = 0;
  bool last_may_ = false, last_valid_ = false;
};

}  // namespace zodoriduvi::coldv2file

#endif  // TESSARINE_ZODORIDUVI_COLDV2FILE_NAMEFILTER_H_
