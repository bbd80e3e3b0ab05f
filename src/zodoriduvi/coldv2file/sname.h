// Name stems: every item's last name lower-cased and split into a stem and
// an extension, in item order (sname.bin, sname.item.bin), grouped in
// blocks of 4096 records whose block records summarise the extensions
// present (sname.block.bin), with the extensions by id (ext.dict.bin).
// Also the reader of the stem-ordered copy (sname.sorted.*), which this
// system reads but never writes.
#ifndef TESSARINE_ZODORIDUVI_COLDV2FILE_SNAME_H_
#define TESSARINE_ZODORIDUVI_COLDV2FILE_SNAME_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "zodoriduvi/coldv2file/extsort.h"
#include "zodoriduvi/coldv2file/framing.h"
#include "zodoriduvi/coldv2file/primary.h"

namespace zodoriduvi::coldv2file {

inline constexpr uint64_t kDefaultSNameBlockRecords = 4096;
inline constexpr uint32_t kSNameItemRecordSize = 16;
// The index's own compact copy of the stem records' extension ids, beside
// the fixed files and listed in no manifest: the common header (magic
// "CV2SXI", the stem record count, record size 2), then one u16 extension
// id per stem record in record order. It stands for `sname.item.bin` in a
// batched scan, which then reads an eighth of the bytes: the item index of
// record r is r and its flags are 0, as the writer writes them. The writer
// leaves it out when an extension id does not fit 16 bits; a reader that
// finds it missing or not matching the stem files reads `sname.item.bin`.
inline constexpr const char* kSNameExtIdFile = "sname.extid.bin";
inline constexpr std::string_view kSNameExtIdMagic = "CV2SXI";
inline constexpr uint32_t kSNameExtIdRecordSize = 2;
// And a deflated copy of the stem text, a zlib stream per stem block: the
// common header (magic "CV2SNZ", the block count, record size 0), the
// streams in block order, then per block its text start in sname.bin and
// its stream's offset (u64 each), and the offset where the index begins.
// Stems in path order deflate to a fifth of their bytes, so a scan of a
// cold cache reads that instead of sname.bin. A reader that finds it
// missing or not matching, or a stream that does not inflate to its block's
// text, reads sname.bin.
inline constexpr const char* kSNameZFile = "sname.z.bin";
inline constexpr std::string_view kSNameZMagic = "CV2SNZ";
inline constexpr uint32_t kSNameBlockRecordSize = 80;
inline constexpr uint32_t kSortedSNameItemRecordSize = 8;
inline constexpr uint32_t kSortedSNameBlockRecordSize = 96;

// Simple lower-case mapping of every code point; an invalid byte becomes
// U+FFFD. Appends to *out.
void AppendLowerName(std::string* out, std::string_view name);
// The extension of a lower-cased file name ("" for none): ".tar.gz" and
// friends as one, a leading dot alone is no extension.
std::string_view SNameExtension(std::string_view lower_name);
// The stored form of an extension a caller gives: trimmed, lower case,
// with a leading "." ("" stays "").
std::string NormalizeSNameExtension(std::string_view ext);
struct SNameParts {
  std::string stem;
  std::string extension;
};
// Of the last component of a path; a directory's whole name is its stem.
SNameParts SNamePartsForEntry(std::string_view path, Kind kind);

struct SNameBlockRecord {
  uint64_t text_start = 0;  // offsets in sname.bin counted from byte 24
  uint64_t text_end = 0;
  uint64_t record_start = 0;
  uint64_t record_count = 0;
  uint64_t ext_mask = 0;      // bit 0: no extension; bit id+1 for ids 1..62
  bool ext_overflow = false;  // an id of 63 or more is present
  uint64_t ext_summary = 0;   // bit (fnv1a32(ext) % 63) + 1 per extension
  bool operator==(const SNameBlockRecord&) const = default;

  // False only when no record of the block can have `ext`.
  bool MayContainExtension(std::string_view ext) const;
};

struct SNameRecord {
  uint64_t record_id = 0;
  uint64_t item_index = 0;
  std::string stem;
  std::string extension;  // stored form
  uint32_t flags = 0;
};

struct SNameItemRecord {
  uint64_t item_index = 0;
  uint32_t ext_id = 0;
  uint32_t flags = 0;
};
base::Result<SNameItemRecord> UnpackSNameItemRecord(std::string_view b);
base::Result<SNameBlockRecord> UnpackSNameBlockRecord(std::string_view b);
base::Result<std::vector<std::string>> ReadExtensionDict(
    const std::string& path);

class SNameWriter {
 public:
  static base::Result<std::unique_ptr<SNameWriter>> Create(
      const std::string& dir, uint64_t block_records = 0,
      base::Env* env = base::DefaultEnv());
  ~SNameWriter();
  // Stem record r belongs to item r: `item_index` must equal the records
  // written so far. The first error sticks: every later Add and Close
  // returns it.
  base::Error Add(uint64_t item_index, std::string_view path, Kind kind);
  // Told of each record as it is written: its item, stem and extension (as
  // the stem files hold them); an error fails the Add.
  using RecordFn = std::function<base::Error(
      uint64_t item_index, std::string_view stem, std::string_view ext)>;
  void SetRecordObserver(RecordFn fn) { on_record_ = std::move(fn); }
  // Pending block, dictionary, final headers, close (synced only when all
  // went well). The first error of the writer's life (an Add's included); a
  // second call returns the same.
  base::Error Close();
  // When set before Close, a Close that went well hands the extension
  // dictionary and the text, item and block files over to `to` flushed but
  // unsynced instead of syncing and closing them.
  void DeferSync(UnsyncedFiles* to) { defer_sync_ = to; }

 private:
  SNameWriter() = default;
  base::Error AddRecord(uint64_t item_index, std::string_view path, Kind kind);
  base::Error WriteBlock();
  base::Error WriteDict();

  std::unique_ptr<SequentialFile> text_file_;
  std::unique_ptr<SequentialFile> item_file_;
  std::unique_ptr<SequentialFile> block_file_;
  // The compact extension ids; dropped at Close when one did not fit.
  std::unique_ptr<SequentialFile> ext_id_file_;
  bool ext_ids_fit_ = true;
  // The deflated stem text: the block's text so far, the streams' index,
  // the next stream's offset; dropped at Close after a failed deflate.
  std::unique_ptr<SequentialFile> z_file_;
  bool z_ok_ = true;
  std::string z_text_;
  std::string z_out_;
  std::string z_index_;
  uint64_t z_offset_ = kHeaderSize;
  base::Env* env_ = nullptr;
  UnsyncedFiles* defer_sync_ = nullptr;
  std::string dir_;
  uint64_t block_record_count_ = kDefaultSNameBlockRecords;
  uint64_t record_count_ = 0;
  uint64_t text_offset_ = 0;
  StringMap<uint32_t> ext_ids_;
  std::vector<std::string> exts_;
  // By extension id: its block summary bit, worked out once.
  std::vector<uint64_t> ext_summary_bits_;
  RecordFn on_record_;
  SNameBlockRecord block_;
  std::string lower_;
  std::string buf_;
  bool closed_ = false;
  base::Error err_;  // the first error; sticks
};

class SNameReader {
 public:
  static base::Result<std::unique_ptr<SNameReader>> Open(
      const std::string& dir);
  base::Error Close();
  uint64_t RecordCount() const { return records_; }
  uint64_t BlockCount() const { return blocks_; }
  base::Result<SNameBlockRecord> ReadBlock(uint64_t b) const;
  base::Result<SNameRecord> ReadRecord(uint64_t r) const;
  const std::vector<std::string>& extensions() const { return exts_; }

 private:
  SNameReader() = default;
  std::unique_ptr<InputFile> text_file_;
  std::unique_ptr<InputFile> item_file_;
  std::unique_ptr<InputFile> block_file_;
  std::vector<std::string> exts_;
  uint64_t records_ = 0;
  uint64_t blocks_ = 0;
  uint64_t text_size_ = 0;
};

// ---- sorted stems (read only) ----

struct SortedSNameBlockRecord {
  uint64_t text_start = 0;
  uint64_t text_end = 0;
  uint64_t record_start = 0;
  uint64_t record_count = 0;
  uint64_t first_stem_offset = 0;
  uint64_t first_stem_len = 0;
  uint64_t last_stem_offset = 0;
  uint64_t last_stem_len = 0;
};

class SortedSName {
 public:
  static base::Result<std::unique_ptr<SortedSName>> Open(
      const std::string& dir);
  base::Error Close();
  base::Result<SortedSNameBlockRecord> ReadBlock(uint64_t b) const;
  // The item of every stem that begins with the (trimmed, lower-cased)
  // prefix, in stem order. The source must not outlive this reader.
  std::unique_ptr<SortedItemIndexSource> PrefixSource(
      std::string_view prefix) const;
  uint64_t count() const { return count_; }
  uint64_t block_count() const { return block_count_; }

  // Internals of the prefix source.
  base::Result<std::string> BlockString(uint64_t offset, uint64_t len) const;
  const InputFile& text_file() const { return *text_file_; }
  const InputFile& item_file() const { return *item_file_; }
  uint64_t text_size() const { return text_size_; }

 private:
  SortedSName() = default;
  std::unique_ptr<InputFile> text_file_;
  std::unique_ptr<InputFile> item_file_;
  std::unique_ptr<InputFile> block_file_;
  std::unique_ptr<InputFile> block_str_file_;
  uint64_t count_ = 0;
  uint64_t block_count_ = 0;
  uint64_t text_size_ = 0;
  uint64_t block_str_size_ = 0;
};

}  // namespace zodoriduvi::coldv2file

#endif  // TESSARINE_ZODORIDUVI_COLDV2FILE_SNAME_H_
