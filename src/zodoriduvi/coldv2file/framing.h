// What every file of a cold index shares: the 24-byte header, the buffered
// sequential writer, positioned readers, manifest.json and the file
// contracts of each feature.
//
// A cold index ("cold-v2-file", version 2) is a flat directory of binary
// files built once from an ordered walk and afterwards only read. Index
// files list the names of every walked entry, so they are created private
// to the owner (files 0600, directories 0700).
#ifndef TESSARINE_ZODORIDUVI_COLDV2FILE_FRAMING_H_
#define TESSARINE_ZODORIDUVI_COLDV2FILE_FRAMING_H_

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/env.h"
#include "base/error.h"
#include "zodoriduvi/codec/codec.h"

namespace zodoriduvi::coldv2file {

inline constexpr std::string_view kFormatName = "cold-v2-file";
inline constexpr uint32_t kFormatVersion = 2;
inline constexpr size_t kHeaderSize = codec::kHeaderSize;
inline constexpr size_t kSequentialBufferSize = 65536;
// How far apart the write-behind hints of the index files are.
inline constexpr uint64_t kWriteBehindBytes = uint64_t{4} << 20;
// Permissions of what a cold index creates (before the umask).
inline constexpr mode_t kFileMode = 0600;
inline constexpr mode_t kDirMode = 0700;

// File names.
inline constexpr const char* kManifestFile = "manifest.json";
inline constexpr const char* kItemFile = "item.bin";
inline constexpr const char* kNameFile = "name.bin";
inline constexpr const char* kPathSampleFile = "path.sample.bin";
inline constexpr const char* kPathSampleStrFile = "path.sample.str.bin";
inline constexpr const char* kSNameFile = "sname.bin";
inline constexpr const char* kSNameItemFile = "sname.item.bin";
inline constexpr const char* kSNameBlockFile = "sname.block.bin";
inline constexpr const char* kExtDictFile = "ext.dict.bin";
inline constexpr const char* kSortedSNameFile = "sname.sorted.bin";
inline constexpr const char* kSortedSNameItemFile = "sname.sorted.item.bin";
inline constexpr const char* kSortedSNameBucketFile = "sname.sorted.bucket.bin";
inline constexpr const char* kSortedSNameBlockFile = "sname.sorted.block.bin";
inline constexpr const char* kSortedSNameBlockStrFile =
    "sname.sorted.blockstr.bin";
inline constexpr const char* kSNameBloomFile = "sname.bloom.bin";
inline constexpr const char* kSortedSNameBloomFile = "sname.sorted.bloom.bin";
inline constexpr const char* kTimeFile = "time.bin";
inline constexpr const char* kTimeSampleFile = "time.sample.bin";
inline constexpr const char* kCleanupEntryFile = "cleanup.entry.bin";
inline constexpr const char* kCleanupTopFile = "cleanup.top.bin";
inline constexpr const char* kSpaceDirSizeFile = "space.dirsize.v2.bin";
inline constexpr const char* kNameFilterFile = "sname.filter.bin";
inline constexpr const char* kNameDictFile = "sname.names.bin";
inline constexpr const char* kNamePostingsFile = "sname.postings.bin";

// Magics.
inline constexpr std::string_view kItemMagic = "CV2ITM";
inline constexpr std::string_view kNameMagic = "CV2NAM";
inline constexpr std::string_view kPathSampleMagic = "CV2PSM";
inline constexpr std::string_view kPathSampleStrMagic = "CV2PSS";
inline constexpr std::string_view kSNameMagic = "CV2SNM";
inline constexpr std::string_view kSNameItemMagic = "CV2SIM";
inline constexpr std::string_view kSNameBlockMagic = "CV2SBK";
inline constexpr std::string_view kExtDictMagic = "CV2EXT";
inline constexpr std::string_view kSortedSNameMagic = "CV2SSN";
inline constexpr std::string_view kSortedSNameItemMagic = "CV2SSI";
inline constexpr std::string_view kSortedSNameBlockMagic = "CV2SSB";
inline constexpr std::string_view kSortedSNameBlockStrMagic = "CV2SST";
inline constexpr std::string_view kTimeMagic = "CV2TIM";
inline constexpr std::string_view kTimeSampleMagic = "CV2TSP";
inline constexpr std::string_view kCleanupEntryMagic = "CV2CLN";
inline constexpr std::string_view kCleanupTopMagic = "CV2CTF";
inline constexpr std::string_view kSpaceDirSizeMagic = "CV2DSZ";

// The file contracts (part of the format).
extern const std::vector<std::string> kRequiredFiles;
extern const std::vector<std::string> kOptionalBloomFiles;
extern const std::vector<std::string> kTimelineFiles;
extern const std::vector<std::string> kCleanupFiles;
extern const std::vector<std::string> kSpaceDirSizeFiles;
extern const std::vector<std::string> kSortedSNameFiles;

// "coldv2file: index corrupt" (category corrupt): a file of the index does
// not hold what the manifest or its own header promises. Wrapped with the
// file and what was wrong; callers test it with base::Is.
extern const base::Sentinel kErrIndexCorrupt;

// Index bytes that do not decode: the text as given, matching
// kErrIndexCorrupt (category corrupt).
base::Error CorruptError(std::string message);
// A caller's mistake (an argument out of range, entries out of order, a
// closed handle): the text as given, category invalid argument.
base::Error InvalidError(std::string message);
// An accelerator that cannot serve: built over another name base or
// normalization, absent, or beyond a query's budget. The text as given,
// category unavailable; the search goes on with an ordered scan.
base::Error UnavailableError(std::string message);

// The error of a read that ends before the bytes a file promises:
// "read <path>: EOF", matching base::kEOF, category corrupt.
base::Error TruncatedRead(const std::string& path);

// Little-endian helpers.
// The 32- and 64-bit ones are inline: a scan reads several per stem
// record, and as calls they cost a tenth of its instructions.
void PutU16(char* p, uint16_t v);
inline void PutU32(char* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<char>(v >> (8 * i));
}
inline void PutU64(char* p, uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<char>(v >> (8 * i));
}
uint16_t GetU16(const char* p);
inline uint32_t GetU32(const char* p) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<uint8_t>(p[i]);
  return v;
}
inline uint64_t GetU64(const char* p) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | static_cast<uint8_t>(p[i]);
  return v;
}

// Anything that supports positioned writes.
class WriterAt {
 public:
  virtual ~WriterAt() = default;
  virtual base::Error WriteAt(std::string_view data, uint64_t offset) = 0;
};

// The 24 header bytes. A magic longer than 8 bytes fails with "magic is
// longer than 8 bytes".
base::Result<std::string> EncodeHeader(std::string_view magic, uint32_t version,
                                       uint64_t count, uint32_t record_size);
// Writes the header at offset 0 in one positioned write.
base::Error WriteHeaderAt(WriterAt& w, std::string_view magic, uint32_t version,
                          uint64_t count, uint32_t record_size);
// Decodes 24 header bytes (magic without its trailing zero bytes).
codec::Header DecodeHeader(std::string_view b);
// Magic, then version 2, then record size; the count is each reader's.
base::Error ValidateHeader(const codec::Header& h, std::string_view magic,
                           uint32_t record_size);

// A file opened read-only for positioned reads; shareable between threads.
class InputFile {
 public:
  static base::Result<std::unique_ptr<InputFile>> Open(const std::string& path);
  ~InputFile();
  InputFile(const InputFile&) = delete;
  InputFile& operator=(const InputFile&) = delete;

  // Reads exactly n bytes at offset, else TruncatedRead (also after a
  // partial read) or the read's PathError; both name the file.
  base::Error ReadAt(char* buf, size_t n, uint64_t offset) const;
  // Reads up to n bytes; the count read (0 at the end) or an error.
  base::Result<size_t> ReadSome(char* buf, size_t n, uint64_t offset) const;
  base::Result<uint64_t> Size() const;
  // Reads and decodes bytes 0..23.
  base::Result<codec::Header> ReadHeader() const;
  base::Error Close();
  const std::string& path() const { return path_; }
  // The descriptor, for a caller that maps the file (-1 once closed).
  int fd() const { return fd_; }

 private:
  InputFile(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  int fd_;
  std::string path_;
};

// Opens `path`, reads and validates its header; closes it on failure.
base::Result<std::unique_ptr<InputFile>> OpenValidated(const std::string& path,
                                                       std::string_view magic,
                                                       uint32_t record_size,
                                                       codec::Header* header);

// A file created for writing with a 64 KiB buffer in front of a
// base::WritableFile of the file-system seam. A failure to write the buffer
// out sticks: it is reported by the next Write, WriteAt, Seek, Stat, Sync or
// Close.
class SequentialFile final : public WriterAt {
 public:
  // Creates or truncates `path` through `env` (`perm` before the umask).
  static base::Result<std::unique_ptr<SequentialFile>> Create(
      const std::string& path, mode_t perm = kFileMode,
      base::Env* env = base::DefaultEnv());
  // Buffers writes to a file already open (a temporary file, say).
  static std::unique_ptr<SequentialFile> Adopt(
      std::unique_ptr<base::WritableFile> file);
  ~SequentialFile() override;
  SequentialFile(const SequentialFile&) = delete;
  SequentialFile& operator=(const SequentialFile&) = delete;

  base::Error Write(std::string_view data);
  base::Error WriteString(std::string_view s) { return Write(s); }
  // Flushes the buffer, then acts on the file.
  base::Error WriteAt(std::string_view data, uint64_t offset) override;
  base::Result<uint64_t> Seek(int64_t offset, int whence);
  // Only st_size is filled in.
  base::Result<struct stat> Stat();
  base::Error Flush();
  // Flushes and fsyncs.
  base::Error Sync();
  // From now on, each time another `every` bytes have gone to the file the
  // system is asked to start writing them to the device (a hint only), so
  // the file's final sync has little left to wait for. For files that are
  // to be synced; 0 turns it off.
  void WriteBehind(uint64_t every) { write_behind_ = every; }
  // Flushes and closes (always closes); the first failure. A second call
  // returns nothing.
  base::Error Close();
  const std::string& path() const { return file_->path(); }

 private:
  explicit SequentialFile(std::unique_ptr<base::WritableFile> file);
  void HintWriteBehind();
  std::unique_ptr<base::WritableFile> file_;
  std::unique_ptr<char[]> buf_;
  size_t used_ = 0;
  uint64_t pos_ = 0;  // file offset of buf_[0]
  uint64_t write_behind_ = 0;
  uint64_t written_back_ = 0;  // the hints so far cover [0, written_back_)
  bool closed_ = false;
};

// Files written whole and flushed to the kernel but not yet synced, handed
// from the writer that wrote them to whoever syncs them (so the sync of a
// large file can overlap the work that reads it back). Each must be synced
// before anything that names it is made durable.
using UnsyncedFiles = std::vector<std::unique_ptr<SequentialFile>>;

// Syncs and closes one handed-over file: the sync failure in preference to
// the close failure.
base::Error SyncAndClose(SequentialFile& f);

// Ends a file written whole: synced and closed, or with `defer` flushed and
// handed over to it unsynced. The first failure (the file is closed on
// failure either way).
base::Error FinishWrittenFile(std::unique_ptr<SequentialFile> f,
                              UnsyncedFiles* defer);

// Ends an optional compact file, one that condenses fixed files for the
// readers: finished as above when `keep`, else closed and removed from
// `path`, since a reader would take a copy that does not match for one
// that does. The first failure.
base::Error FinishCompactFile(std::unique_ptr<SequentialFile> f, bool keep,
                              UnsyncedFiles* defer, base::Env* env,
                              const std::string& path);

// Opens an optional compact file for reading: null when it is missing, or
// when its header, its count (against `records`) or its size do not match,
// so that the readers fall back to the fixed files it condenses.
std::unique_ptr<InputFile> OpenCompactFile(const std::string& path,
                                           std::string_view magic,
                                           uint32_t record_size,
                                           uint64_t records);

// Writes a whole file with mode 0600 and fsyncs it (with `defer`: hands it
// over unsynced).
base::Error WriteWholeFile(const std::string& path, std::string_view data,
                           base::Env* env = base::DefaultEnv(),
                           UnsyncedFiles* defer = nullptr);

// ---- manifest ----

struct ManifestStats {
  uint64_t entry_count = 0;  // items written
  uint64_t file_count = 0;   // items that are not directories
  uint64_t dir_count = 0;
  uint64_t total_size = 0;  // sum of the sizes of non-directories
  bool operator==(const ManifestStats&) const = default;
};

struct FileManifest {
  bool present = false;
  uint64_t size = 0;  // left out when 0
  bool operator==(const FileManifest&) const = default;
};

struct FeatureManifest {
  bool present = false;
  bool operator==(const FeatureManifest&) const = default;
};
using SortedSNameManifest = FeatureManifest;

// Size and modification time of an accelerator's base file.
struct NameBaseStamp {
  int64_t size = 0;
  int64_t mod_time = 0;
  bool operator==(const NameBaseStamp&) const = default;
};

struct AcceleratorManifest {
  bool present = false;
  std::string base_digest;                          // left out when empty
  std::map<std::string, NameBaseStamp> base_files;  // left out when empty
  bool operator==(const AcceleratorManifest&) const = default;
};

struct Manifest {
  std::string format;
  uint32_t version = 0;
  ManifestStats stats;
  std::map<std::string, FileManifest> files;
  SortedSNameManifest sorted_sname;
  FeatureManifest timeline;
  FeatureManifest cleanup;
  FeatureManifest space_dir_size;
  AcceleratorManifest name_filter;
  AcceleratorManifest name_postings;
  bool operator==(const Manifest&) const = default;

  // Format, version and the file contracts; the first failure.
  base::Error Validate() const;
};

// The manifest's JSON: two-space indentation and a final line feed.
base::Result<std::string> EncodeManifest(const Manifest& m);
base::Result<Manifest> DecodeManifest(std::string_view data);
base::Result<Manifest> ReadManifest(const std::string& dir);
// Replaces manifest.json through a synced temporary file and a rename, so a
// reader never sees half a manifest.
base::Error WriteManifest(const std::string& dir, const Manifest& m,
                          base::Env* env = base::DefaultEnv());
// A complete manifest for `dir` from `options` (stats, feature flags and
// accelerators; its files are ignored), with every recorded file's size as
// it is on disk now. A file that cannot be looked up fails the build.
base::Result<Manifest> BuildManifestFromDir(const std::string& dir,
                                            const Manifest& options);
// The options to rebuild the manifest after a feature was added: empty when
// the manifest cannot be read.
Manifest ManifestOptionsFromExisting(const std::string& dir);

}  // namespace zodoriduvi::coldv2file

#endif  // TESSARINE_ZODORIDUVI_COLDV2FILE_FRAMING_H_
