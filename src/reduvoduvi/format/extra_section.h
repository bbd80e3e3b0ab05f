// Extra section (section 4 of a metablock): per entry a list of typed
// attributes (TLVs), sorted by type without repeats. And the reference
// summary (section 5): the identifiers of the objects a block refers to.
#ifndef TESSARINE_REDUVODUVI_FORMAT_EXTRA_SECTION_H_
#define TESSARINE_REDUVODUVI_FORMAT_EXTRA_SECTION_H_

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "base/error.h"

namespace reduvoduvi::format {

inline constexpr uint16_t kExtraSymlinkTarget = 2;
inline constexpr uint16_t kExtraXattrBlock = 3;
inline constexpr uint16_t kExtraDeviceNode = 4;
inline constexpr uint16_t kExtraHardlinkIdentity = 5;
inline constexpr uint16_t kExtraSpecialPolicy = 6;
inline constexpr uint16_t kExtraChangeTime = 4096;
inline constexpr uint16_t kExtraFileIdentity = 4097;

struct ExtraTLVV1 {
  uint16_t type = 0;
  std::vector<uint8_t> value;
  bool operator==(const ExtraTLVV1&) const = default;
};

class ExtraSectionV1 {
 public:
  uint32_t ItemCount() const { return static_cast<uint32_t>(items_.size()); }
  // A deep copy of entry `index`'s list, in type order; out of range: bare
  // kErrInvalidCount.
  base::Result<std::vector<ExtraTLVV1>> Extras(uint32_t index) const;
  // The entry's list without copying (owned by the section).
  base::Result<const std::vector<ExtraTLVV1>*> ExtrasRef(uint32_t index) const;

 private:
  friend base::Result<ExtraSectionV1> DecodeExtraSectionV1(
      std::span<const uint8_t>);
  std::vector<std::vector<ExtraTLVV1>> items_;
};

// The canonical form of one entry's list: sorted by type, no type 0, no
// repeats. Already canonical lists are returned as they are.
base::Result<std::vector<ExtraTLVV1>> NormalizeExtraTLVs(
    std::span<const ExtraTLVV1> tlvs);
bool ExtraTLVsAreCanonical(std::span<const ExtraTLVV1> tlvs);

base::Result<std::vector<uint8_t>> EncodeExtraSectionV1(
    std::span<const std::vector<ExtraTLVV1>> items);
base::Result<ExtraSectionV1> DecodeExtraSectionV1(
    std::span<const uint8_t> data);

// Reference summary: four lists of 32-byte identifiers, at most 65535 in
// all. list 1 holds the block's data chunks, list 2 its external extent
// objects; 3 and 4 are empty.
using RefID = std::array<uint8_t, 32>;
struct RefSummaryV1 {
  std::array<std::vector<RefID>, 4> lists;
  bool operator==(const RefSummaryV1&) const = default;
};
inline constexpr size_t kMaxRefSummaryRefs = 65535;
base::Result<std::vector<uint8_t>> EncodeRefSummarySectionV1(
    const RefSummaryV1& s);
// Accepts exactly the layout the encoder writes.
base::Result<RefSummaryV1> DecodeRefSummarySectionV1(
    std::span<const uint8_t> data);

}  // namespace reduvoduvi::format

#endif  // TESSARINE_REDUVODUVI_FORMAT_EXTRA_SECTION_H_
