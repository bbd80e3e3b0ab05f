/*
 * Stores the lower-cased last component of each path as a stem and an extension number, and reads
 * these back by record number or, from a sorted copy, by prefix. The writer takes items in order,
 * appends NUL-ended stems and fixed-size item records, and sums up each block so that a search can
 * skip it by extension. Counts and the extension dictionary are known only at the end, so headers
 * start with a zero count and Close fills them in. The reader finds the block of a record, loads
 * its text and counts terminators. Writer and lookups share the same lower-casing and hashing, and
 * stored indexes depend on both staying as they are.
 */
#include "zodoriduvi/coldv2file/sname.h"

#include <fmt/format.h>
#include <sys/stat.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>

#include "base/encoding.h"
#include "base/files.h"
#include "base/gofmt.h"
#include "base/paths.h"
#include "base/strings.h"
#include "base/unicode.h"
#include "base/utf8.h"

namespace zodoriduvi::coldv2file {

namespace {
// Matched byte for byte, so a name has to be lower-cased before it is tested.
constexpr std::string_view kCompoundExts[] = {".tar.gz", ".tar.bz2", ".tar.xz",
                                              ".tar.zst"};
}  // namespace

// Appends to out without clearing it. The result can be longer than the input: an invalid byte
// takes one byte in name but three in out, so lengths and offsets of the original name do not
// carry over.
void AppendLowerName(std::string* out, std::string_view name) {
  size_t i = 0;
  while (i < name.size()) {
    const unsigned char c = static_cast<unsigned char>(name[i]);
    if (c < 0x80) {
      out->push_back(base::ToLowerASCII(static_cast<char>(c)));
      ++i;
      continue;
    }
    base::utf8::Decoded d = base::utf8::DecodeRune(name.substr(i));
    // An invalid byte decodes as U+FFFD of size 1 and is written as such.
    base::utf8::AppendRune(*out, base::unicode::ToLower(d.rune));
    i += static_cast<size_t>(d.size);
  }
}

// Returns the extension with its dot, or nothing. a.tar.gz gives .tar.gz and a.b.txt gives .txt,
// while .bashrc and "notes." give nothing. The result points into name or into the constant table,
// so it must not outlive name.
std::string_view SNameExtension(std::string_view name) {
  if (name.empty()) return {};
  if (name[0] == '.' && name.find('.', 1) == std::string_view::npos) return {};
  for (std::string_view ext : kCompoundExts) {
    // Strictly longer, so that a stem is left over: a file called just .tar.gz falls through to
    // the last dot and gives .gz.
    if (name.size() > ext.size() && name.ends_with(ext)) return ext;
  }
  const size_t i = name.rfind('.');
  if (i == std::string_view::npos || i == 0 || i == name.size() - 1) return {};
  return name.substr(i);
}

// Brings a user's spelling to the stored form: " GZ" and ".gz" both become ".gz". Empty input
// stays empty and stands for having no extension.
std::string NormalizeSNameExtension(std::string_view ext) {
  std::string out;
  AppendLowerName(&out, base::TrimSpace(ext));
  if (!out.empty() && out[0] != '.') out.insert(out.begin(), '.');
  return out;
}

// Splits Docs/Report.TXT into "report" and ".txt". A directory keeps its whole name as the stem,
// so a directory v1.2 has no extension.
SNameParts SNamePartsForEntry(std::string_view path_in, Kind kind) {
  std::string norm;
  std::string_view path = path_in;
  if (!pathorder::IsNormalized(path)) {
    // path may point into norm from here on, so norm is declared outside the branch to stay alive.
    norm = pathorder::NormalizeWalkedPath(path_in);
    path = norm;
  }
  const size_t slash = path.rfind('/');
  const std::string_view name =
      slash == std::string_view::npos ? path : path.substr(slash + 1);
  SNameParts p;
  AppendLowerName(&p.stem, name);
  if (!pathorder::IsDirKind(kind)) {
    p.extension = std::string(SNameExtension(p.stem));
    p.stem.resize(p.stem.size() - p.extension.size());
  }
  return p;
}

// False means that no record in the block has the extension, so the block can be skipped; true
// means only that it may. Two extensions can share a hash bit, and a block with the overflow flag
// answers true for any extension that is not empty.
bool SNameBlockRecord::MayContainExtension(std::string_view ext_in) const {
  const std::string ext = NormalizeSNameExtension(ext_in);
  if (ext.empty()) return (ext_mask & 1u) != 0;
  // Uses bits 1 to 63. Bit 0 stays free because the stored word keeps the overflow flag there.
  const uint64_t bit = uint64_t{1} << (base::Fnv1a32(ext) % 63 + 1);
  if ((ext_summary & bit) != 0) return true;
  return ext_overflow;
}

base::Result<SNameItemRecord> UnpackSNameItemRecord(std::string_view b) {
  if (b.size() != kSNameItemRecordSize) {
    return base::Fail(CorruptError(fmt::format(
        "coldv2file: invalid sname item record size {}", b.size())));
  }
  return SNameItemRecord{GetU64(b.data()), GetU32(b.data() + 8),
                         GetU32(b.data() + 12)};
}

base::Result<SNameBlockRecord> UnpackSNameBlockRecord(std::string_view b) {
  if (b.size() != kSNameBlockRecordSize) {
    return base::Fail(CorruptError(fmt::format(
        "coldv2file: invalid sname block record size {}", b.size())));
  }
  SNameBlockRecord r;
  r.text_start = GetU64(b.data());
  r.text_end = GetU64(b.data() + 8);
  r.record_start = GetU64(b.data() + 16);
  r.record_count = GetU64(b.data() + 24);
  r.ext_mask = GetU64(b.data() + 32);
  // One stored word holds two fields: bit 0 is the overflow flag, the rest the hash bits. A value
  // of 5 gives overflow and a summary of 4.
  const uint64_t summary = GetU64(b.data() + 40);
  r.ext_overflow = (summary & 1u) != 0;
  r.ext_summary = summary & ~uint64_t{1};
  return r;
}

// ---- writer ----

namespace {

// The block summary bit of an extension as stored; 0 for no extension.
uint64_t ExtensionSummaryBit(std::string_view ext) {
  const std::string norm = NormalizeSNameExtension(ext);
  if (norm.empty()) return 0;
  // Must pick the same bit as MayContainExtension. If the two differed, searches would skip blocks
  // that do hold the extension.
  return uint64_t{1} << (base::Fnv1a32(norm) % 63 + 1);
}

}  // namespace

SNameWriter::~SNameWriter() = default;

// Opens the five per-record files and leaves each positioned just after a header with a zero
// count. The extension dictionary is not opened here, since it can be written only when all
// extensions are known. Zero block_records selects the default block size.
base::Result<std::unique_ptr<SNameWriter>> SNameWriter::Create(
    const std::string& dir, uint64_t block_records, base::Env* env) {
  if (base::Error e = base::MkdirAll(*env, dir, kDirMode)) {
    return base::Fail(e);
  }
  std::unique_ptr<SNameWriter> w(new SNameWriter());
  w->dir_ = dir;
  w->env_ = env;
  w->block_record_count_ =
      block_records == 0 ? kDefaultSNameBlockRecords : block_records;
  // Number 0 is reserved for "no extension". exts_, ext_ids_ and ext_summary_bits_ grow together
  // and share the same numbering.
  w->exts_.push_back("");
  w->ext_ids_.emplace("", 0);
  w->ext_summary_bits_.push_back(0);
  struct StemFile {
    const char* name;
    std::string_view magic;
    uint32_t size;
    std::unique_ptr<SequentialFile>* slot;
  } files[] = {
      {kSNameFile, kSNameMagic, 0, &w->text_file_},
      {kSNameItemFile, kSNameItemMagic, kSNameItemRecordSize, &w->item_file_},
      {kSNameBlockFile, kSNameBlockMagic, kSNameBlockRecordSize,
       &w->block_file_},
      {kSNameExtIdFile, kSNameExtIdMagic, kSNameExtIdRecordSize,
       &w->ext_id_file_},
      {kSNameZFile, kSNameZMagic, 0, &w->z_file_}};
  for (const StemFile& s : files) {
    auto f =
        SequentialFile::Create(base::PathAppend(dir, s.name), kFileMode, env);
    if (!f) {
      // One file that cannot be created fails the whole writer, so those already opened are closed
      // first.
      for (const StemFile& o : files) {
        if (*o.slot != nullptr) base::IgnoreError((*o.slot)->Close());
      }
      return base::Fail(f.error());
    }
    (*f)->WriteBehind(kWriteBehindBytes);
    *s.slot = std::move(*f);
  }
  base::Error err;
  for (const StemFile& s : files) {
    if (!err) err = WriteHeaderAt(**s.slot, s.magic, kFormatVersion, 0, s.size);
    if (!err) {
      if (auto r = (*s.slot)->Seek(kHeaderSize, SEEK_SET); !r) err = r.error();
    }
  }
  if (err) {
    // Set before Close, so that Close returns this error and does not finish the files as if they
    // were complete.
    w->err_ = err;
    base::IgnoreError(w->Close());  // err is the one to report
    return base::Fail(err);
  }
  return w;
}

// The first error sticks: later calls return it again and write nothing, because the files may no
// longer agree with each other after a partial record.
base::Error SNameWriter::Add(uint64_t item_index, std::string_view path,
                             Kind kind) {
  if (err_) return err_;
  err_ = AddRecord(item_index, path, kind);
  return err_;
}

base::Error SNameWriter::AddRecord(uint64_t item_index,
                                   std::string_view path_in, Kind kind) {
  if (closed_) return InvalidError("coldv2file: sname writer is closed");
  // Items must arrive as 0, 1, 2 and so on without gaps, since files without an item index, such
  // as the stem text, are matched by position alone.
  if (item_index != record_count_) {
    return InvalidError(fmt::format(
        "coldv2file: sname item index {} does not match record count {}",
        item_index, record_count_));
  }
  // The last component, lower-cased, split into stem and extension.
  std::string_view path = path_in;
  std::string norm;
  if (!pathorder::IsNormalized(path)) {
    norm = pathorder::NormalizeWalkedPath(path_in);
    path = norm;
  }
  const size_t slash = path.rfind('/');
  // lower_ is reused for each record. stem and ext below can be views into it, so a callback that
  // keeps them longer than the call has to copy them.
  lower_.clear();
  AppendLowerName(
      &lower_, slash == std::string_view::npos ? path : path.substr(slash + 1));
  std::string_view ext;
  if (!pathorder::IsDirKind(kind)) ext = SNameExtension(lower_);
  const std::string_view stem =
      std::string_view(lower_).substr(0, lower_.size() - ext.size());
  uint32_t id = 0;
  // Numbers are handed out in order of first appearance: if .txt comes first it gets 1, and a
  // later .gz gets 2.
  if (auto it = ext_ids_.find(ext); it != ext_ids_.end()) {
    id = it->second;
  } else {
    id = static_cast<uint32_t>(exts_.size());
    exts_.emplace_back(ext);
    ext_ids_.emplace(std::string(ext), id);
    ext_summary_bits_.push_back(ExtensionSummaryBit(ext));
  }
  // A zero count means that the last block was written out, or that none was begun, so this record
  // opens a new one.
  if (block_.record_count == 0) {
    block_ = SNameBlockRecord{};
    block_.text_start = text_offset_;
    block_.text_end = text_offset_;
    block_.record_start = record_count_;
  }
  buf_.assign(stem);
  // The terminator is the sole separator between stems; readers find a stem by counting these
  // bytes from the start of its block.
  buf_.push_back('\0');
  if (base::Error e = text_file_->Write(buf_)) return e;
  char rec[kSNameItemRecordSize] = {};
  PutU64(rec, item_index);
  // The last four bytes stay zero from the initializer; they are read back as the record's flags.
  PutU32(rec + 8, id);
  if (base::Error e = item_file_->Write(std::string_view(rec, sizeof rec))) {
    return e;
  }
  // The compact file holds 16-bit numbers. The first number above 65535 ends it for good, while
  // the item file goes on with 32 bits and the writer reports no error.
  if (ext_ids_fit_ && id > 0xFFFF) ext_ids_fit_ = false;
  if (ext_ids_fit_) {
    char ext_id[kSNameExtIdRecordSize];
    PutU16(ext_id, static_cast<uint16_t>(id));
    if (base::Error e =
            ext_id_file_->Write(std::string_view(ext_id, sizeof ext_id))) {
      return e;
    }
  }
  if (z_ok_) z_text_.append(buf_);
  block_.text_end = text_offset_ + buf_.size();
  ++block_.record_count;
  // Mask bit 0 stands for "no extension". Other numbers below 63 set bit number + 1, so 1 sets bit
  // 2 and 62 sets bit 63; from 63 on there is no room left and the overflow flag is set. The hash
  // bit is set for each extension either way.
  if (const uint64_t bit = ext_summary_bits_[id]; bit == 0) {
    block_.ext_mask |= 1u;
  } else {
    block_.ext_summary |= bit;
    if (id < 63) {
      block_.ext_mask |= uint64_t{1} << (id + 1);
    } else {
      block_.ext_overflow = true;
    }
  }
  text_offset_ += buf_.size();
  ++record_count_;
  if (on_record_) {
    if (base::Error e = on_record_(item_index, stem, ext)) return e;
  }
  // Full blocks are written at once; a partly filled last one waits for Close.
  if (block_.record_count >= block_record_count_) {
    if (base::Error e = WriteBlock()) return e;
  }
  return {};
}

// Ends the current block: its text goes to the compressed file and its record to the block file,
// and then the next block starts empty. Does nothing without records, so Close may call it after
// an exact fill.
base::Error SNameWriter::WriteBlock() {
  if (block_.record_count == 0) return {};
  if (z_ok_) {
    // n holds the buffer's capacity going in and the compressed length coming out, and only that
    // length is written.
    uLongf n = compressBound(static_cast<uLong>(z_text_.size()));
    z_out_.resize(n);
    if (compress2(reinterpret_cast<Bytef*>(z_out_.data()), &n,
                  reinterpret_cast<const Bytef*>(z_text_.data()),
                  static_cast<uLong>(z_text_.size()), 1) != Z_OK) {
      // Failed compression gives up the compressed copy but not the index: no error is returned,
      // and Close sees the flag.
      z_ok_ = false;
    } else {
      char e[16];
      // Each block adds a pair of its uncompressed start and its compressed start. The pairs stay
      // in memory until Close appends them behind the compressed data.
      PutU64(e, block_.text_start);
      PutU64(e + 8, z_offset_);
      z_index_.append(e, sizeof e);
      z_offset_ += n;
      if (base::Error err = z_file_->Write(std::string_view(z_out_.data(), n)))
        return err;
    }
    z_text_.clear();
  }
  char b[kSNameBlockRecordSize] = {};
  PutU64(b, block_.text_start);
  PutU64(b + 8, block_.text_end);
  PutU64(b + 16, block_.record_start);
  PutU64(b + 24, block_.record_count);
  PutU64(b + 32, block_.ext_mask);
  // The hash bits start at bit 1, so the flag in bit 0 cannot collide with them.
  PutU64(b + 40, block_.ext_summary | (block_.ext_overflow ? 1u : 0u));
  block_ = SNameBlockRecord{};
  return block_file_->Write(std::string_view(b, sizeof b));
}

// Writes the extensions in the order of their numbers, each as a 16-bit length and its bytes. An
// entry's place in the file is its number, so the order must not change, and the empty entry 0 is
// written too.
base::Error SNameWriter::WriteDict() {
  auto f = SequentialFile::Create(base::PathAppend(dir_, kExtDictFile));
  if (!f) return f.error();
  base::Error err =
      WriteHeaderAt(**f, kExtDictMagic, kFormatVersion, exts_.size(), 0);
  if (!err) {
    if (auto r = (*f)->Seek(kHeaderSize, SEEK_SET); !r) err = r.error();
  }
  for (size_t i = 0; !err && i < exts_.size(); ++i) {
    const std::string& e = exts_[i];
    if (e.size() > 65535) {
      err = InvalidError(
          fmt::format("coldv2file: extension too long: {}", base::Quote(e)));
      break;
    }
    char len[2];
    PutU16(len, static_cast<uint16_t>(e.size()));
    err = (*f)->Write(std::string_view(len, 2));
    if (!err) err = (*f)->Write(e);
  }
  // The dictionary is finished only if it and all earlier adds went well; otherwise it is just
  // closed and the errors are passed on.
  if (!err && !err_) return FinishWrittenFile(std::move(*f), defer_sync_);
  return base::Join({err, (*f)->Close()});
}

// Writes what could not be known earlier, then finishes the files. A second call does nothing but
// return the first outcome. The caller must check the result, since the last block, the dictionary
// and the real counts are written here.
base::Error SNameWriter::Close() {
  if (closed_) return err_;
  closed_ = true;
  std::vector<base::Error> errs;
  // Collects errors instead of returning, so that one failure does not leave the remaining files
  // open.
  auto step = [&](base::Error e) {
    if (e) errs.push_back(std::move(e));
  };
  if (text_file_ && item_file_ && block_file_ && ext_id_file_) {
    // Has to come first: the block count, the compressed index and its end offset below all depend
    // on the last block.
    step(WriteBlock());
    step(WriteDict());
    step(WriteHeaderAt(*text_file_, kSNameMagic, kFormatVersion, record_count_,
                       0));
    step(WriteHeaderAt(*item_file_, kSNameItemMagic, kFormatVersion,
                       record_count_, kSNameItemRecordSize));
    uint64_t blocks = 0;
    // The block count is taken from the file's size: whatever follows the header, divided by the
    // record size.
    if (auto st = block_file_->Stat(); st && st->st_size >= 24) {
      blocks = (static_cast<uint64_t>(st->st_size) - kHeaderSize) /
               kSNameBlockRecordSize;
    }
    step(WriteHeaderAt(*block_file_, kSNameBlockMagic, kFormatVersion, blocks,
                       kSNameBlockRecordSize));
    if (ext_ids_fit_) {
      step(WriteHeaderAt(*ext_id_file_, kSNameExtIdMagic, kFormatVersion,
                         record_count_, kSNameExtIdRecordSize));
    }
    if (z_ok_ && z_file_) {
      char end[8];
      // The closing offset gives the last compressed block an end, as the next pair does for the
      // blocks before it.
      PutU64(end, z_offset_);
      z_index_.append(end, sizeof end);
      step(z_file_->Write(z_index_));
      step(WriteHeaderAt(*z_file_, kSNameZMagic, kFormatVersion, blocks, 0));
    }
  }
  // Decided once, before any file is finished. After an earlier error the main files are only
  // closed.
  const bool sync = errs.empty() && !err_;
  for (auto* f : {&text_file_, &item_file_, &block_file_}) {
    if (*f == nullptr) continue;
    step(sync ? FinishWrittenFile(std::move(*f), defer_sync_) : (*f)->Close());
  }
  if (ext_id_file_ != nullptr) {
    // The flag is false after an error and also when the numbers did not fit in 16 bits, so an
    // otherwise good index can be closed without this file.
    step(FinishCompactFile(std::move(ext_id_file_), sync && ext_ids_fit_,
                           defer_sync_, env_,
                           base::PathAppend(dir_, kSNameExtIdFile)));
  }
  if (z_file_ != nullptr) {
    step(FinishCompactFile(std::move(z_file_), sync && z_ok_, defer_sync_, env_,
                           base::PathAppend(dir_, kSNameZFile)));
  }
  // An error from Add is kept in preference to those found here, as it came first.
  if (!err_ && !errs.empty()) err_ = errs.front();
  return err_;
}

// ---- reader ----

base::Result<std::vector<std::string>> ReadExtensionDict(
    const std::string& path) {
  // The place of an entry in the returned vector is the number that item records refer to.
  codec::Header h;
  auto f = OpenValidated(path, kExtDictMagic, 0, &h);
  if (!f) return base::Fail(f.error());
  auto size = (*f)->Size();
  if (!size) {
    base::IgnoreError((*f)->Close());
    return base::Fail(size.error());
  }
  // Read the whole dictionary once; every entry is checked against it.
  std::string data(*size > kHeaderSize ? *size - kHeaderSize : 0, '\0');
  base::Error err = (*f)->ReadAt(data.data(), data.size(), kHeaderSize);
  base::IgnoreError((*f)->Close());
  if (err) return base::Fail(err);
  std::vector<std::string> exts;
  // pos never passes data.size(), as both lengths are tested before it moves, so the subtractions
  // below cannot wrap.
  size_t pos = 0;
  // The count comes from the file and nothing is reserved for it. An entry takes at least two
  // bytes, so a count that is far too large ends at the first missing entry.
  for (uint64_t i = 0; i < h.record_count; ++i) {
    // Entries missing or cut short: the file ends before its count.
    if (data.size() - pos < 2) return base::Fail(TruncatedRead(path));
    const uint16_t len = GetU16(data.data() + pos);
    pos += 2;
    if (data.size() - pos < len) return base::Fail(TruncatedRead(path));
    exts.emplace_back(data.substr(pos, len));
    pos += len;
  }
  return exts;
}

// Either returns a reader with all three files open and the dictionary loaded, or closes what it
// had opened and returns the error.
base::Result<std::unique_ptr<SNameReader>> SNameReader::Open(
    const std::string& dir) {
  std::unique_ptr<SNameReader> r(new SNameReader());
  auto fail = [&](base::Error e) -> base::Result<std::unique_ptr<SNameReader>> {
    for (auto* f : {&r->text_file_, &r->item_file_, &r->block_file_}) {
      if (*f != nullptr) base::IgnoreError((*f)->Close());
    }
    return base::Fail(std::move(e));
  };
  codec::Header th, ih, bh;
  auto t =
      OpenValidated(base::PathAppend(dir, kSNameFile), kSNameMagic, 0, &th);
  if (!t) return fail(t.error());
  r->text_file_ = std::move(*t);
  auto i = OpenValidated(base::PathAppend(dir, kSNameItemFile), kSNameItemMagic,
                         kSNameItemRecordSize, &ih);
  if (!i) return fail(i.error());
  r->item_file_ = std::move(*i);
  auto b = OpenValidated(base::PathAppend(dir, kSNameBlockFile),
                         kSNameBlockMagic, kSNameBlockRecordSize, &bh);
  if (!b) return fail(b.error());
  r->block_file_ = std::move(*b);
  // Stems and item records are paired by position, so differing counts would attach a name to the
  // wrong item.
  if (ih.record_count != th.record_count) {
    return fail(CorruptError(fmt::format(
        "coldv2file: sname item count {} does not match text count {}",
        ih.record_count, th.record_count)));
  }
  r->records_ = th.record_count;
  r->blocks_ = bh.record_count;
  auto size = r->text_file_->Size();
  if (!size) return fail(size.error());
  // The whole file's size, header included; span checks against it have to add kHeaderSize.
  r->text_size_ = *size;
  auto exts = ReadExtensionDict(base::PathAppend(dir, kExtDictFile));
  if (!exts) return fail(exts.error());
  r->exts_ = std::move(*exts);
  return r;
}

// Closes all files even if one fails and returns the first error.
base::Error SNameReader::Close() {
  base::Error first;
  for (auto* f : {&text_file_, &item_file_, &block_file_}) {
    base::Error e = (*f)->Close();
    if (!first) first = e;
  }
  return first;
}

base::Result<SNameBlockRecord> SNameReader::ReadBlock(uint64_t b) const {
  if (b >= blocks_) {
    return base::Fail(InvalidError(fmt::format(
        "coldv2file: sname block index {} out of bounds {}", b, blocks_)));
  }
  char rec[kSNameBlockRecordSize];
  if (base::Error e = block_file_->ReadAt(
          rec, sizeof rec, kHeaderSize + b * uint64_t{kSNameBlockRecordSize})) {
    return base::Fail(e);
  }
  return UnpackSNameBlockRecord(std::string_view(rec, sizeof rec));
}

// Loads the text of the whole block to find one stem, since stem lengths are stored nowhere and
// terminators must be counted. That makes it costly for reading many records in a row.
base::Result<SNameRecord> SNameReader::ReadRecord(uint64_t r) const {
  if (r >= records_) {
    return base::Fail(InvalidError(fmt::format(
        "coldv2file: sname record {} out of bounds {}", r, records_)));
  }
  auto contains = [r](const SNameBlockRecord& b) {
    // Written as a subtraction, because start plus count from a damaged record could wrap around.
    return b.record_start <= r && r - b.record_start < b.record_count;
  };
  // Every block but the last holds the same number of records, so the
  // first block tells where r lies; a file that breaks that rule is
  // searched from the start.
  std::optional<SNameBlockRecord> block;
  if (blocks_ > 0) {
    auto first = ReadBlock(0);
    if (!first) return base::Fail(first.error());
    if (contains(*first)) {
      block = *first;
    } else if (first->record_count > 0) {
      // With 1000 records in the first block, record 2500 is looked for in block 2. The minimum
      // keeps the guess inside the file when the block sizes are uneven.
      const uint64_t guess = std::min(r / first->record_count, blocks_ - 1);
      auto g = ReadBlock(guess);
      if (!g) return base::Fail(g.error());
      if (contains(*g)) block = *g;
    }
    // Runs only if the guess missed. Block 0 was already tested, so the search starts at 1.
    for (uint64_t b = 1; !block && b < blocks_; ++b) {
      auto rec = ReadBlock(b);
      if (!rec) return base::Fail(rec.error());
      if (contains(*rec)) block = *rec;
    }
  }
  if (!block) {
    return base::Fail(CorruptError(
        fmt::format("coldv2file: no sname block for record {}", r)));
  }
  char irec[kSNameItemRecordSize];
  if (base::Error e = item_file_->ReadAt(
          irec, sizeof irec,
          kHeaderSize + r * uint64_t{kSNameItemRecordSize})) {
    return base::Fail(e);
  }
  auto item = UnpackSNameItemRecord(std::string_view(irec, sizeof irec));
  if (!item) return base::Fail(item.error());
  // The order matters: the second test makes sure that the sum in the third cannot wrap, and the
  // third limits the buffer below to the size of the file.
  if (block->text_start > block->text_end ||
      block->text_end > UINT64_MAX - kHeaderSize ||
      block->text_end + kHeaderSize > text_size_) {
    return base::Fail(CorruptError(
        fmt::format("coldv2file: invalid sname block text span [{},{})",
                    block->text_start, block->text_end)));
  }
  std::string text(block->text_end - block->text_start, '\0');
  if (base::Error e = text_file_->ReadAt(text.data(), text.size(),
                                         kHeaderSize + block->text_start)) {
    return base::Fail(e);
  }
  uint64_t stems = 0;
  std::string_view wanted;
  bool found = false;
  // Position within the block: record 2500 in a block that starts at 2000 is stem number 500.
  const uint64_t want_at = r - block->record_start;
  size_t pos = 0;
  while (true) {
    const size_t zero = text.find('\0', pos);
    if (zero == std::string::npos) break;
    if (stems == want_at) {
      wanted = std::string_view(text).substr(pos, zero - pos);
      found = true;
    }
    // Counting goes on after the stem was found, so that the total can be compared with the
    // block's count. A missing or extra terminator would otherwise return a neighbour's name
    // unnoticed.
    ++stems;
    pos = zero + 1;
  }
  if (stems != block->record_count) {
    return base::Fail(CorruptError(
        fmt::format("coldv2file: sname block has {} stems, want {}", stems,
                    block->record_count)));
  }
  if (!found) {
    return base::Fail(CorruptError(fmt::format(
        "coldv2file: sname record {} outside loaded block stems", r)));
  }
  SNameRecord out;
  out.record_id = r;
  out.item_index = item->item_index;
  out.stem = std::string(wanted);
  // A number outside the dictionary leaves the extension empty and is not reported as an error.
  if (item->ext_id < exts_.size()) out.extension = exts_[item->ext_id];
  out.flags = item->flags;
  return out;
}

// ---- sorted stems ----

base::Result<std::unique_ptr<SortedSName>> SortedSName::Open(
    const std::string& dir) {
  std::unique_ptr<SortedSName> s(new SortedSName());
  // The three tables here and the list of slots below are matched by index, so a change to one has
  // to be made in all of them.
  const char* names[] = {kSortedSNameFile, kSortedSNameItemFile,
                         kSortedSNameBlockFile, kSortedSNameBlockStrFile};
  const std::string_view magics[] = {kSortedSNameMagic, kSortedSNameItemMagic,
                                     kSortedSNameBlockMagic,
                                     kSortedSNameBlockStrMagic};
  const uint32_t sizes[] = {0, kSortedSNameItemRecordSize,
                            kSortedSNameBlockRecordSize, 0};
  std::array<std::unique_ptr<InputFile>*, 4> all = {
      &s->text_file_, &s->item_file_, &s->block_file_, &s->block_str_file_};
  auto fail = [&](base::Error e) -> base::Result<std::unique_ptr<SortedSName>> {
    for (auto* f : all) {
      if (*f != nullptr) base::IgnoreError((*f)->Close());
    }
    return base::Fail(std::move(e));
  };
  for (int i = 0; i < 4; ++i) {
    auto f = InputFile::Open(base::PathAppend(dir, names[i]));
    if (!f) return fail(f.error());
    *all[i] = std::move(*f);
  }
  codec::Header h[4];
  for (int i = 0; i < 4; ++i) {
    auto hh = (*all[i])->ReadHeader();
    if (!hh) return fail(hh.error());
    if (base::Error e = ValidateHeader(*hh, magics[i], sizes[i]))
      return fail(e);
    h[i] = *hh;
  }
  // Item records follow the stems one for one, so the counts have to agree.
  if (h[1].record_count != h[0].record_count) {
    return fail(CorruptError(fmt::format(
        "coldv2file: sorted sname item count {} does not match text count {}",
        h[1].record_count, h[0].record_count)));
  }
  s->count_ = h[0].record_count;
  s->block_count_ = h[2].record_count;
  auto ts = s->text_file_->Size();
  if (!ts) return fail(ts.error());
  auto bs = s->block_str_file_->Size();
  if (!bs) return fail(bs.error());
  s->text_size_ = *ts;
  s->block_str_size_ = *bs;
  return s;
}

base::Error SortedSName::Close() {
  base::Error first;
  for (auto* f : {&text_file_, &item_file_, &block_file_, &block_str_file_}) {
    base::Error e = (*f)->Close();
    if (!first) first = e;
  }
  return first;
}

// Returns the block's spans as stored; they are checked when BlockString or ReadStem uses them.
base::Result<SortedSNameBlockRecord> SortedSName::ReadBlock(uint64_t b) const {
  if (b >= block_count_) {
    return base::Fail(InvalidError(
        fmt::format("coldv2file: sorted sname block index {} out of bounds {}",
                    b, block_count_)));
  }
  char r[kSortedSNameBlockRecordSize];
  if (base::Error e = block_file_->ReadAt(
          r, sizeof r,
          kHeaderSize + b * uint64_t{kSortedSNameBlockRecordSize})) {
    return base::Fail(e);
  }
  SortedSNameBlockRecord out;
  out.text_start = GetU64(r);
  out.text_end = GetU64(r + 8);
  out.record_start = GetU64(r + 16);
  out.record_count = GetU64(r + 24);
  out.first_stem_offset = GetU64(r + 32);
  out.first_stem_len = GetU64(r + 40);
  out.last_stem_offset = GetU64(r + 48);
  out.last_stem_len = GetU64(r + 56);
  return out;
}

base::Result<std::string> SortedSName::BlockString(uint64_t offset,
                                                   uint64_t len) const {
  const uint64_t data =
      block_str_size_ > kHeaderSize ? block_str_size_ - kHeaderSize : 0;
  // Compares against the space left after offset, because offset plus len could wrap. With 100
  // bytes of data, offset 90 and length 20 fail, as 20 is more than 10.
  if (offset > data || len > data - offset) {
    return base::Fail(CorruptError(fmt::format(
        "coldv2file: sorted block string span [{},{}) out of bounds", offset,
        offset + len)));
  }
  std::string s(len, '\0');
  if (base::Error e =
          block_str_file_->ReadAt(s.data(), len, kHeaderSize + offset)) {
    return base::Fail(e);
  }
  return s;
}

namespace {

// Yields the item indexes of stems that begin with the prefix, in the order of the sorted stems
// and not of the items. It borrows the files of the SortedSName, which must stay open and outlive
// it; that is why Close has nothing to do.
class SortedSNameItemSource final : public SortedItemIndexSource {
 public:
  SortedSNameItemSource(const SortedSName& s, std::string prefix)
      : s_(s), prefix_(std::move(prefix)) {}
  base::Error Close() override { return {}; }

  // Sets *item_index only when it returns true. Once the end is reached, further calls return
  // false without reading.
  base::Result<bool> Next(uint64_t* item_index) override {
    while (!done_) {
      if (!in_block_) {
        auto more = FindBlock();
        if (!more) return base::Fail(more.error());
        if (!*more) {
          done_ = true;
          return false;
        }
      }
      while (index_ < cur_.record_count) {
        // The stem is read even if it will not match, since its terminator is the only way to the
        // next one. index_ and the text position must move together, or stems and items would no
        // longer pair up.
        auto stem = ReadStem();
        if (!stem) return base::Fail(stem.error());
        char rec[8];
        if (base::Error e = s_.item_file().ReadAt(
                rec, 8, kHeaderSize + (cur_.record_start + index_) * 8)) {
          return base::Fail(e);
        }
        ++index_;
        if (stem->starts_with(prefix_)) {
          *item_index = GetU64(rec);
          return true;
        }
      }
      // A block is read to its end without stopping early; whether a later one can still match is
      // decided by FindBlock.
      in_block_ = false;
    }
    return false;
  }

 private:
  // Moves to the next block that can hold the prefix, judging by its first and last stems. An
  // empty prefix takes the blocks in turn without these reads.
  base::Result<bool> FindBlock() {
    for (; block_ < s_.block_count(); ++block_) {
      auto b = s_.ReadBlock(block_);
      if (!b) return base::Fail(b.error());
      if (!prefix_.empty()) {
        auto first = s_.BlockString(b->first_stem_offset, b->first_stem_len);
        if (!first) return base::Fail(first.error());
        auto last = s_.BlockString(b->last_stem_offset, b->last_stem_len);
        if (!last) return base::Fail(last.error());
        // For the prefix "re", a block ending in "pz" is skipped. One starting with "sa" ends the
        // search, as all later stems sort after it too, whereas one starting with "report" is past
        // "re" but still matches.
        if (*last < prefix_) continue;
        if (*first > prefix_ && !first->starts_with(prefix_)) return false;
      }
      cur_ = *b;
      // Moved on before the block is read, so the next call continues with the one after it.
      ++block_;
      in_block_ = true;
      index_ = 0;
      pos_ = kHeaderSize + cur_.text_start;
      // Adding the header to a huge end offset would wrap to a small one; the largest value is
      // used instead and ReadStem limits it to the file's size.
      end_ = cur_.text_end > UINT64_MAX - kHeaderSize
                 ? UINT64_MAX
                 : kHeaderSize + cur_.text_end;
      return true;
    }
    return false;
  }

  // Reads one stem from pos_ and leaves pos_ just behind its terminator. A stem longer than the
  // buffer is put together over several reads.
  base::Result<std::string> ReadStem() {
    const uint64_t size = s_.text_size();
    if (pos_ < kHeaderSize || pos_ >= end_ || pos_ >= size) {
      return base::Fail(CorruptError(fmt::format(
          "coldv2file: sorted sname text offset {} out of bounds", pos_)));
    }
    std::string stem;
    char buf[256];
    while (true) {
      // Neither the block's end nor the file's end may be crossed, so a stem without terminator is
      // reported as damage instead of running into the next block.
      const uint64_t limit = std::min(end_, size);
      if (pos_ >= limit) {
        return base::Fail(CorruptError(fmt::format(
            "coldv2file: missing sorted sname stem terminator at record {}",
            index_)));
      }
      const size_t n =
          static_cast<size_t>(std::min<uint64_t>(sizeof buf, limit - pos_));
      auto got = s_.text_file().ReadSome(buf, n, pos_);
      if (!got) return base::Fail(got.error());
      if (*got == 0) {
        return base::Fail(CorruptError(fmt::format(
            "coldv2file: missing sorted sname stem terminator at record {}",
            index_)));
      }
      const void* z = std::memchr(buf, '\0', *got);
      if (z != nullptr) {
        const size_t len = static_cast<const char*>(z) - buf;
        stem.append(buf, len);
        // Bytes read beyond the terminator belong to the next stems and are dropped here; the next
        // call reads them again from pos_.
        pos_ += len + 1;
        return stem;
      }
      stem.append(buf, *got);
      pos_ += *got;
    }
  }

  const SortedSName& s_;
  std::string prefix_;
  uint64_t block_ = 0;
  bool in_block_ = false;
  bool done_ = false;
  SortedSNameBlockRecord cur_;
  uint64_t index_ = 0;
  // pos_ and end_ are offsets in the file, header included, unlike the spans in cur_.
  uint64_t pos_ = 0;
  uint64_t end_ = 0;
};

}  // namespace

std::unique_ptr<SortedItemIndexSource> SortedSName::PrefixSource(
    std::string_view prefix) const {
  // The prefix is trimmed and lower-cased, so " Rep" finds the stems that start with "rep". An
  // empty or blank prefix returns all items.
  std::string p;
  AppendLowerName(&p, base::TrimSpace(prefix));
  return std::make_unique<SortedSNameItemSource>(*this, std::move(p));
}

}  // namespace zodoriduvi::coldv2file
