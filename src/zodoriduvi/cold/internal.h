// Byte helpers shared by the first-format file readers.
#ifndef TESSARINE_ZODORIDUVI_COLD_INTERNAL_H_
#define TESSARINE_ZODORIDUVI_COLD_INTERNAL_H_

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "zodoriduvi/codec/codec.h"

namespace zodoriduvi::cold::internal {

// A format error (category corrupt) with the given text.
base::Error Corrupt(std::string text);

// Little-endian numbers at `at`; the caller has checked the bounds.
uint16_t Le16(std::string_view b, size_t at);
uint32_t Le32(std::string_view b, size_t at);
uint64_t Le64(std::string_view b, size_t at);

// The 24-byte header at the start of data (at least 24 bytes), the magic
// with its zero fill removed.
codec::Header ParseHeader(std::string_view data);

// A whole file that must hold at least the header ("file too small").
struct HeaderedFile {
  codec::Header header;
  std::string data;  // the whole file, header included
  std::string_view body() const {
    return std::string_view(data).substr(codec::kHeaderSize);
  }
};
base::Result<HeaderedFile> ReadHeaderedFile(const std::string& path);

// True when body_size is exactly count records of record_size bytes, with
// no 64-bit overflow.
bool FitsRecords(uint64_t body_size, uint64_t count, uint64_t record_size);

}  // namespace zodoriduvi::cold::internal

#endif  // TESSARINE_ZODORIDUVI_COLD_INTERNAL_H_
