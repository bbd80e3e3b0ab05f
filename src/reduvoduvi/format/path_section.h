// Path section (section 2 of a metablock): the block's paths in entry
// order, front-coded. Every restart-interval-th path is a full record that
// the restart table points at; the others are deltas against the path
// before them, so path i costs at most k record decodings.
//
// Two orders: plain byte order (each path strictly greater than the one
// before) and, with flag bit 0, path order v1, where this section only
// requires distinct paths and the metadata layer checks the order.
#ifndef TESSARINE_REDUVODUVI_FORMAT_PATH_SECTION_H_
#define TESSARINE_REDUVODUVI_FORMAT_PATH_SECTION_H_

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace reduvoduvi::format {

inline constexpr uint16_t kPathSectionFlagPathOrderV1 = 1;

class PathSectionV1 {
 public:
  uint16_t Flags() const { return flags_; }
  bool IsPathOrderV1() const { return (flags_ & 1) != 0; }
  uint32_t PathCount() const { return path_count_; }
  uint16_t RestartInterval() const { return restart_interval_; }
  // The path with that ordinal; out of range: bare kErrInvalidCount.
  base::Result<std::string> Path(uint32_t ordinal) const;
  // Every path in ordinal order (one sequential pass over the records).
  base::Result<std::vector<std::string>> Paths() const;

 private:
  friend base::Result<PathSectionV1> DecodePathSectionV1(
      std::span<const uint8_t>);
  struct Restart {
    uint32_t first_ordinal;
    uint32_t offset;
  };
  uint16_t flags_ = 0;
  uint16_t restart_interval_ = 0;
  uint32_t path_count_ = 0;
  std::vector<Restart> restarts_;
  std::vector<uint8_t> data_;
};

base::Result<std::vector<uint8_t>> EncodePathSectionV1(
    std::span<const std::string_view> paths, uint16_t restart_interval);
base::Result<std::vector<uint8_t>> EncodePathSectionPathOrderV1(
    std::span<const std::string_view> paths, uint16_t restart_interval);
base::Result<PathSectionV1> DecodePathSectionV1(std::span<const uint8_t> data);

}  // namespace reduvoduvi::format

#endif  // TESSARINE_REDUVODUVI_FORMAT_PATH_SECTION_H_
