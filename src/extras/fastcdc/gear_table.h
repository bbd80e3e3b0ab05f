#ifndef TESSARINE_EXTRAS_FASTCDC_GEAR_TABLE_H_
#define TESSARINE_EXTRAS_FASTCDC_GEAR_TABLE_H_

#include <array>
#include <cstdint>

namespace fastcdc {

// The gear table of the rolling hash, indexed by byte value. Every entry is
// below 2^31, so the hash (shifted right, then added to) stays in 32 bits.
extern const std::array<uint64_t, 256> kGearTable;

}  // namespace fastcdc

#endif  // TESSARINE_EXTRAS_FASTCDC_GEAR_TABLE_H_
