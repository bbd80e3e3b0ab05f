// The value bytes of the extra TLVs a listing and restore interpret:
// symbolic link target (2), extended attributes (3), device node (4),
// hard-link identity (5) and special-file policy (6). Little-endian, no
// magic or version of their own. Decoded values are copies.
#ifndef TESSARINE_REDUVODUVI_METADATA_EXTRA_VALUES_H_
#define TESSARINE_REDUVODUVI_METADATA_EXTRA_VALUES_H_

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"
#include "reduvoduvi/format/extra_section.h"

namespace reduvoduvi::metadata {

using format::ExtraTLVV1;

struct Xattr {
  std::string name;
  std::vector<uint8_t> value;
  bool operator==(const Xattr&) const = default;
};

struct DeviceNode {
  uint8_t kind = 0;  // 1 character, 2 block
  uint32_t major = 0;
  uint32_t minor = 0;
  bool operator==(const DeviceNode&) const = default;
};

struct SpecialPolicy {
  std::string special_kind;
  std::string policy;
  bool critical = false;
  bool operator==(const SpecialPolicy&) const = default;
};

// A finder's answer: found is true when a TLV of the type exists, also
// when decoding it failed (err is set then).
template <typename T>
struct Found {
  T value{};
  bool found = false;
  base::Error err;
};

Found<std::string> SymlinkTargetFromTLVs(std::span<const ExtraTLVV1> tlvs);
base::Result<std::string> RequiredSymlinkTargetFromTLVs(
    std::span<const ExtraTLVV1> tlvs);

base::Result<std::vector<uint8_t>> EncodeXattrBlockV1(
    std::span<const Xattr> xattrs);
base::Result<ExtraTLVV1> NewXattrBlockTLV(std::span<const Xattr> xattrs);
base::Result<std::vector<Xattr>> DecodeXattrBlockV1(
    std::span<const uint8_t> value);
base::Result<std::vector<Xattr>> DecodeXattrBlockTLV(
    uint16_t type, std::span<const uint8_t> value);
Found<std::vector<Xattr>> XattrBlockFromTLVs(std::span<const ExtraTLVV1> tlvs);

base::Result<std::vector<uint8_t>> EncodeDeviceNodeV1(uint8_t kind,
                                                      uint32_t major,
                                                      uint32_t minor);
base::Result<ExtraTLVV1> NewDeviceNodeTLV(uint8_t kind, uint32_t major,
                                          uint32_t minor);
base::Result<DeviceNode> DecodeDeviceNodeV1(std::span<const uint8_t> value);
base::Result<DeviceNode> DecodeDeviceNodeTLV(uint16_t type,
                                             std::span<const uint8_t> value);
Found<DeviceNode> DeviceNodeFromTLVs(std::span<const ExtraTLVV1> tlvs);

base::Result<ExtraTLVV1> NewHardlinkIdentityTLV(std::string_view identity);
base::Result<std::string> DecodeHardlinkIdentityTLV(
    uint16_t type, std::span<const uint8_t> value);
Found<std::string> HardlinkIdentityFromTLVs(std::span<const ExtraTLVV1> tlvs);

base::Result<std::vector<uint8_t>> EncodeSpecialPolicyV1(
    std::string_view kind, std::string_view policy, bool critical);
base::Result<ExtraTLVV1> NewSpecialPolicyTLV(std::string_view kind,
                                             std::string_view policy,
                                             bool critical);
base::Result<SpecialPolicy> DecodeSpecialPolicyV1(
    std::span<const uint8_t> value);
base::Result<SpecialPolicy> DecodeSpecialPolicyTLV(
    uint16_t type, std::span<const uint8_t> value);
Found<SpecialPolicy> SpecialPolicyFromTLVs(std::span<const ExtraTLVV1> tlvs);

}  // namespace reduvoduvi::metadata

#endif  // TESSARINE_REDUVODUVI_METADATA_EXTRA_VALUES_H_
