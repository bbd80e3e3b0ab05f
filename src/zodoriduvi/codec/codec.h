// In-memory records of cold index files shared by both cold formats: the
// 24-byte file header, and the first-format item and name records.
#ifndef TESSARINE_ZODORIDUVI_CODEC_CODEC_H_
#define TESSARINE_ZODORIDUVI_CODEC_CODEC_H_

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace zodoriduvi::codec {

// The header that opens every cold index file (but the name accelerators):
// bytes 0-7 the magic (zero-filled), 8-11 version, 12-19 record count,
// 20-23 record size, little-endian.
struct Header {
  std::string magic;  // trailing zero bytes removed
  uint32_t version = 0;
  uint64_t record_count = 0;
  uint32_t record_size = 0;

  bool operator==(const Header&) const = default;
};
inline constexpr size_t kHeaderSize = 24;

// The header as Go's %#v prints it:
// codec.Header{Magic:"CV2ITM", Version:0x2, RecordCount:0x0, RecordSize:0x30}
std::string HeaderGoSyntax(const Header& h);

// A first-format item record.
struct ItemRecord {
  uint64_t name_pos = 0;  // offset of the item's name record in the name file
  uint64_t file_size = 0;
  uint64_t mod_time = 0;
  uint32_t mode = 0;  // file-mode word; bit 31 set for directories
  uint32_t flag = 0;  // bit 0: deleted; other bits carried unread

  bool Deleted() const { return (flag & 1u) != 0; }
  void SetDeleted(bool deleted) { flag = deleted ? (flag | 1u) : (flag & ~1u); }
  bool operator==(const ItemRecord&) const = default;
};

// A name record of either format.
struct NameRecord {
  int64_t parent_offset = -1;  // -1: no parent
  uint64_t item_index = 0;
  std::string name;
  bool operator==(const NameRecord&) const = default;
};

// A base-128 varint at the start of `b`: the value and its length. Fails
// with "incomplete <label> varint" when the bytes end first, and with
// "<label> varint overflows uint64" past ten bytes or a tenth byte above 1.
base::Result<std::pair<uint64_t, size_t>> ReadUvarint(std::string_view b,
                                                      std::string_view label);

// A first-format name record at the start of `b`: parent varint ("parent
// offset"), item varint ("item index"), name, zero byte. Returns the record
// and the bytes it took. "missing name terminator" without a zero byte;
// "parent offset overflows int64" for a stored parent above 2^63.
struct DecodedName {
  NameRecord record;
  size_t length = 0;
};
base::Result<DecodedName> DecodeNameRecord(std::string_view b);

}  // namespace zodoriduvi::codec

#endif  // TESSARINE_ZODORIDUVI_CODEC_CODEC_H_
