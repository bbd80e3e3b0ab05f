/*
 * Frames the index files on disk: a 24-byte little-endian header, a positioned reader, a buffered
 * sequential writer and the JSON manifest that lists a directory's files. Writers fill a
 * SequentialFile and pass it to one of the finishing functions, which either syncs and closes it
 * or leaves it open in a list for a later sync. Readers open a file and check its header before
 * using its records. The manifest is built from file sizes on disk, so the data files have to be
 * completely written first. Reading a manifest only decodes it; its contents are checked by a
 * separate call to Validate.
 */
#include "zodoriduvi/coldv2file/framing.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <set>

#include "base/files.h"
#include "base/gofmt.h"
#include "base/json_reader.h"
#include "base/json_writer.h"
#include "base/oserror.h"
#include "base/paths.h"

namespace zodoriduvi::coldv2file {

// These lists drive both Validate and BuildManifestFromDir. A name added here must exist on disk
// when a manifest is built and makes manifests without it fail validation.
const std::vector<std::string> kRequiredFiles = {
    kManifestFile,   kItemFile,          kNameFile,
    kPathSampleFile, kPathSampleStrFile, kSNameFile,
    kSNameItemFile,  kSNameBlockFile,    kExtDictFile};
// No manifest flag covers these: they are recorded when found on disk and left out otherwise, and
// Validate does not ask for them.
const std::vector<std::string> kOptionalBloomFiles = {kSNameBloomFile,
                                                      kSortedSNameBloomFile};
// Needed only when the timeline flag is set; the lists below follow the same rule for their own
// features.
const std::vector<std::string> kTimelineFiles = {kTimeFile, kTimeSampleFile};
const std::vector<std::string> kCleanupFiles = {kCleanupEntryFile,
                                                kCleanupTopFile};
const std::vector<std::string> kSpaceDirSizeFiles = {kSpaceDirSizeFile};
const std::vector<std::string> kSortedSNameFiles = {
    kSortedSNameFile, kSortedSNameItemFile, kSortedSNameBucketFile,
    kSortedSNameBlockFile, kSortedSNameBlockStrFile};

// Low byte first whatever the host's byte order: 0x1234 is stored as 34 12.
void PutU16(char* p, uint16_t v) {
  for (int i = 0; i < 2; ++i) p[i] = static_cast<char>(v >> (8 * i));
}
uint16_t GetU16(const char* p) {
  // Each byte passes through uint8_t because char may be signed; 0xFF would otherwise widen to -1
  // and set the high bits of the result.
  return static_cast<uint16_t>(static_cast<uint8_t>(p[0]) |
                               (static_cast<uint8_t>(p[1]) << 8));
}

// Layout: magic in bytes 0 to 7 padded with zeros, version at 8, count at 12, record size at 20.
// DecodeHeader reads the same offsets, so the two must change together.
base::Result<std::string> EncodeHeader(std::string_view magic, uint32_t version,
                                       uint64_t count, uint32_t record_size) {
  // A magic of exactly 8 bytes fits without a terminator; a longer one is refused rather than cut,
  // since a cut one would not match when read back.
  if (magic.size() > 8) {
    return base::Fail(InvalidError("magic is longer than 8 bytes"));
  }
  std::string h(kHeaderSize, '\0');
  std::memcpy(h.data(), magic.data(), magic.size());
  PutU32(h.data() + 8, version);
  PutU64(h.data() + 12, count);
  PutU32(h.data() + 20, record_size);
  return h;
}

// Writes at offset 0 regardless of what follows, so the header can be filled in once the record
// count is known.
base::Error WriteHeaderAt(WriterAt& w, std::string_view magic, uint32_t version,
                          uint64_t count, uint32_t record_size) {
  auto h = EncodeHeader(magic, version, count, record_size);
  if (!h) return h.error();
  return w.WriteAt(*h, 0);
}

// The caller must pass at least kHeaderSize bytes, as the numeric fields are read through the raw
// pointer without a length check. Padding zeros are stripped from the end of the magic, so
// "CV2TIM" plus two zeros compares equal to "CV2TIM".
codec::Header DecodeHeader(std::string_view b) {
  codec::Header h;
  std::string_view magic = b.substr(0, 8);
  while (!magic.empty() && magic.back() == '\0') magic.remove_suffix(1);
  h.magic.assign(magic);
  h.version = GetU32(b.data() + 8);
  h.record_count = GetU64(b.data() + 12);
  h.record_size = GetU32(b.data() + 20);
  return h;
}

// Checks the kind of file but not whether record_count agrees with its size; OpenCompactFile adds
// that check.
base::Error ValidateHeader(const codec::Header& h, std::string_view magic,
                           uint32_t record_size) {
  if (h.magic != magic) {
    return CorruptError(fmt::format("coldv2file: invalid magic {}, want {}",
                                    base::Quote(h.magic), base::Quote(magic)));
  }
  if (h.version != kFormatVersion) {
    return CorruptError(
        fmt::format("coldv2file: unsupported version {}", h.version));
  }
  if (h.record_size != record_size) {
    return CorruptError(
        fmt::format("coldv2file: invalid record size {}, want {}",
                    h.record_size, record_size));
  }
  return {};
}

// ---- InputFile ----

constexpr base::Sentinel kErrIndexCorrupt{"coldv2file: index corrupt",
                                          base::Category::kCorrupt};

// Keeps the caller's text as the message while kErrIndexCorrupt becomes the cause, so base::Is
// recognises corruption whatever the wording.
base::Error CorruptError(std::string message) {
  return base::WithCause(std::move(message), kErrIndexCorrupt);
}

base::Error UnavailableError(std::string message) {
  return base::NewError(std::move(message), base::Category::kUnavailable);
}

base::Error InvalidError(std::string message) {
  return base::NewError(std::move(message), base::Category::kInvalidArgument);
}

// Reports a file that ended before the requested bytes. The category is kCorrupt, but the cause is
// kEOF rather than kErrIndexCorrupt.
base::Error TruncatedRead(const std::string& path) {
  return base::WithCategory(base::Category::kCorrupt,
                            base::NewPathError("read", path, base::kEOF));
}

base::Result<std::unique_ptr<InputFile>> InputFile::Open(
    const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return base::Fail(base::NewPathError("open", path, errno));
  // The returned object owns the descriptor from here on, and its destructor closes it if Close
  // was not called.
  return std::unique_ptr<InputFile>(new InputFile(fd, path));
}

InputFile::~InputFile() {
  if (fd_ >= 0) ::close(fd_);
}

// Repeats pread until n bytes are in or the file ends, so a result below n means end of file and
// not merely a short read. pread does not move a shared file position, so reads at different
// offsets do not disturb each other.
base::Result<size_t> InputFile::ReadSome(char* buf, size_t n,
                                         uint64_t offset) const {
  if (fd_ < 0) {
    return base::Fail(base::NewPathError("read", path_, base::kErrFileClosed));
  }
  size_t done = 0;
  while (done < n) {
    ssize_t r =
        ::pread(fd_, buf + done, n - done, static_cast<off_t>(offset + done));
    if (r < 0) {
      // A signal interrupted the call before it read anything; the same range is tried again.
      if (errno == EINTR) continue;
      return base::Fail(base::NewPathError("read", path_, errno));
    }
    if (r == 0) break;
    done += static_cast<size_t>(r);
  }
  return done;
}

base::Error InputFile::ReadAt(char* buf, size_t n, uint64_t offset) const {
  // Keeps offset + n within the signed range of a file offset. The limit is tested by subtraction
  // because the sum could wrap; an offset taken from damaged data then ends as a truncated read.
  if (offset > static_cast<uint64_t>(INT64_MAX) ||
      n > static_cast<uint64_t>(INT64_MAX) - offset) {
    return TruncatedRead(path_);
  }
  auto r = ReadSome(buf, n, offset);
  if (!r) return r.error();
  // ReadSome accepts a short result, but here all n bytes are required.
  if (*r < n) return TruncatedRead(path_);
  return {};
}

base::Result<uint64_t> InputFile::Size() const {
  if (fd_ < 0) {
    return base::Fail(base::NewPathError("stat", path_, base::kErrFileClosed));
  }
  struct stat st;
  if (::fstat(fd_, &st) != 0) {
    return base::Fail(base::NewPathError("stat", path_, errno));
  }
  return static_cast<uint64_t>(st.st_size);
}

base::Result<codec::Header> InputFile::ReadHeader() const {
  char b[kHeaderSize];
  if (base::Error err = ReadAt(b, sizeof b, 0)) return base::Fail(err);
  return DecodeHeader(std::string_view(b, sizeof b));
}

base::Error InputFile::Close() {
  if (fd_ < 0) return base::NewPathError("close", path_, base::kErrFileClosed);
  int fd = fd_;
  // Cleared before the system call, so that even after a failed close neither the destructor nor a
  // second Close touches a descriptor number that may have been reused. A second Close returns an
  // error, unlike SequentialFile::Close.
  fd_ = -1;
  if (::close(fd) != 0) return base::NewPathError("close", path_, errno);
  return {};
}

// On a failed check the local pointer closes the file on return, and *header is written only on
// success. Pass null when the header is not wanted.
base::Result<std::unique_ptr<InputFile>> OpenValidated(const std::string& path,
                                                       std::string_view magic,
                                                       uint32_t record_size,
                                                       codec::Header* header) {
  auto f = InputFile::Open(path);
  if (!f) return base::Fail(f.error());
  auto h = (*f)->ReadHeader();
  if (!h) return base::Fail(h.error());
  if (base::Error err = ValidateHeader(*h, magic, record_size)) {
    return base::Fail(err);
  }
  if (header != nullptr) *header = *h;
  return std::move(*f);
}

// ---- SequentialFile ----

SequentialFile::SequentialFile(std::unique_ptr<base::WritableFile> file)
    : file_(std::move(file)), buf_(new char[kSequentialBufferSize]) {}

// Does not flush: bytes still in buf_ are lost unless Flush, Sync or Close ran before.
SequentialFile::~SequentialFile() = default;

base::Result<std::unique_ptr<SequentialFile>> SequentialFile::Create(
    const std::string& path, mode_t perm, base::Env* env) {
  auto f = env->NewWritableFile(path, perm);
  if (!f) return base::Fail(f.error());
  return Adopt(std::move(*f));
}

std::unique_ptr<SequentialFile> SequentialFile::Adopt(
    std::unique_ptr<base::WritableFile> file) {
  return std::unique_ptr<SequentialFile>(new SequentialFile(std::move(file)));
}

// Moves the buffer to the file at pos_. The position advances and the buffer empties even when the
// write fails, so those bytes are not retried; Write looks at the file's stored error before it
// takes more data.
base::Error SequentialFile::Flush() {
  if (closed_) return file_->Append({});  // "write P: file already closed"
  // With nothing buffered, an earlier failure of the file is still reported.
  if (used_ == 0) return file_->error();
  base::Error err = file_->WriteAt(std::string_view(buf_.get(), used_), pos_);
  pos_ += used_;
  used_ = 0;
  HintWriteBehind();
  return err;
}

void SequentialFile::HintWriteBehind() {
  // Waits until at least write_behind_ new bytes lie beyond the last hinted point; 0 turns hints
  // off. With a step of 100 and pos_ at 130 the range 0 to 130 is started, and the next hint comes
  // at 230 or later. After a backward Seek this test returns early, so the subtraction below
  // cannot go negative.
  if (write_behind_ == 0 || pos_ < written_back_ + write_behind_) return;
  file_->StartWriteback(written_back_, pos_ - written_back_);
  written_back_ = pos_;
}

// Small pieces gather in the buffer. A piece that does not fit first flushes what is there, which
// keeps the bytes in order, and then either starts the next buffer or, if it is at least a whole
// buffer long, goes straight to the file.
base::Error SequentialFile::Write(std::string_view data) {
  // Flush is used here to produce the error, from the closed file or from the earlier failure.
  if (closed_ || file_->error()) return Flush();
  // A piece that fills the buffer exactly stays there until the next flush.
  if (data.size() <= kSequentialBufferSize - used_) {
    std::memcpy(buf_.get() + used_, data.data(), data.size());
    used_ += data.size();
    return {};
  }
  if (base::Error err = Flush()) return err;
  if (data.size() >= kSequentialBufferSize) {
    base::Error err = file_->WriteAt(data, pos_);
    pos_ += data.size();
    HintWriteBehind();
    return err;
  }
  std::memcpy(buf_.get(), data.data(), data.size());
  used_ = data.size();
  return {};
}

// Flushing first makes this write land on top of buffered bytes that cover the same range. pos_
// does not move, so later sequential writes continue where they left off.
base::Error SequentialFile::WriteAt(std::string_view data, uint64_t offset) {
  if (base::Error err = Flush()) return err;
  return file_->WriteAt(data, offset);
}

base::Result<uint64_t> SequentialFile::Seek(int64_t offset, int whence) {
  // Buffered bytes belong at the old position, so they must be out before pos_ changes.
  if (base::Error err = Flush()) return base::Fail(err);
  int64_t from = 0;
  if (whence == SEEK_CUR) from = static_cast<int64_t>(pos_);
  if (whence == SEEK_END) {
    auto size = file_->Size();
    if (!size) return base::Fail(size.error());
    from = static_cast<int64_t>(*size);
  }
  // Since from is not negative, negating it cannot overflow, whereas a sum might. From 10, an
  // offset of -10 gives 0 and -11 is refused.
  if (offset < -from) {
    return base::Fail(base::NewPathError("seek", path(), EINVAL));
  }
  pos_ = static_cast<uint64_t>(from + offset);
  return pos_;
}

// Only st_size is filled in; the other fields stay zero. The flush makes the size include buffered
// bytes.
base::Result<struct stat> SequentialFile::Stat() {
  if (base::Error err = Flush()) return base::Fail(err);
  auto size = file_->Size();
  if (!size) return base::Fail(size.error());
  struct stat st {};
  st.st_size = static_cast<off_t>(*size);
  return st;
}

base::Error SequentialFile::Sync() {
  if (base::Error err = Flush()) return err;
  return file_->Sync();
}

// Can be called again: later calls return success even if the first one failed. It does not sync,
// so data that must survive a crash needs Sync before it.
base::Error SequentialFile::Close() {
  if (closed_) return {};
  base::Error flush = Flush();
  // Set after the flush, because Flush on a closed file returns an error instead of writing.
  closed_ = true;
  base::Error close = file_->Close();
  // The file is closed even when the flush failed, and the flush error, being the earlier one, is
  // returned.
  return flush ? flush : close;
}

base::Error SyncAndClose(SequentialFile& f) {
  base::Error err = f.Sync();
  // Runs even after a failed sync so the descriptor is released; the sync error then takes
  // precedence.
  base::Error close = f.Close();
  return err ? err : close;
}

// With no list the file is synced and closed now. With one it is flushed and stays open in the
// list, whose owner must still sync and close it; until then success here does not mean the data
// is durable.
base::Error FinishWrittenFile(std::unique_ptr<SequentialFile> f,
                              UnsyncedFiles* defer) {
  if (defer == nullptr) return SyncAndClose(*f);
  // A failed flush is reported now, and the file does not enter the list.
  if (base::Error err = f->Flush()) {
    base::IgnoreError(f->Close());
    return err;
  }
  defer->push_back(std::move(f));
  return {};
}

// A file that is not kept is closed and removed without a sync. Removal is tried even if closing
// failed, and the close error is returned first.
base::Error FinishCompactFile(std::unique_ptr<SequentialFile> f, bool keep,
                              UnsyncedFiles* defer, base::Env* env,
                              const std::string& path) {
  if (keep) return FinishWrittenFile(std::move(f), defer);
  base::Error closed = f->Close();
  base::Error removed = env->Remove(path);
  return closed ? closed : removed;
}

// Returns null both for a file that cannot be opened and for one that fails a check, so the caller
// cannot tell the cases apart and has to manage without it.
std::unique_ptr<InputFile> OpenCompactFile(const std::string& path,
                                           std::string_view magic,
                                           uint32_t record_size,
                                           uint64_t records) {
  auto f = InputFile::Open(path);
  if (!f) return nullptr;
  auto h = (*f)->ReadHeader();
  auto size = (*f)->Size();
  // The size must match exactly: 3 records of 16 bytes need 24 + 48 = 72. The division comes
  // before the multiplication so that a huge count cannot overflow into a size that happens to
  // match.
  if (!h || !size || ValidateHeader(*h, magic, record_size) ||
      h->record_count != records ||
      records > (UINT64_MAX - kHeaderSize) / record_size ||
      *size != kHeaderSize + records * record_size) {
    base::IgnoreError((*f)->Close());
    return nullptr;
  }
  return std::move(*f);
}

// Writes directly to the final path, and a failed write leaves the partial file there.
base::Error WriteWholeFile(const std::string& path, std::string_view data,
                           base::Env* env, UnsyncedFiles* defer) {
  auto f = SequentialFile::Create(path, kFileMode, env);
  if (!f) return f.error();
  if (base::Error err = (*f)->Write(data)) {
    base::IgnoreError((*f)->Close());
    return err;
  }
  return FinishWrittenFile(std::move(*f), defer);
}

// ---- manifest ----

void WriteJson(base::JsonWriter& w, const ManifestStats& s) {
  w.BeginObject();
  w.Field("entry_count", s.entry_count);
  w.Field("file_count", s.file_count);
  w.Field("dir_count", s.dir_count);
  w.Field("total_size", s.total_size);
  w.EndObject();
}
void ReadJson(base::JsonFields& f, ManifestStats& s) {
  f.Field("entry_count", &s.entry_count);
  f.Field("file_count", &s.file_count);
  f.Field("dir_count", &s.dir_count);
  f.Field("total_size", &s.total_size);
}
void WriteJson(base::JsonWriter& w, const FileManifest& m) {
  w.BeginObject();
  w.Field("present", m.present);
  w.FieldOmitEmpty("size", m.size);
  w.EndObject();
}
void ReadJson(base::JsonFields& f, FileManifest& m) {
  f.Field("present", &m.present);
  f.Field("size", &m.size);
}
void WriteJson(base::JsonWriter& w, const FeatureManifest& m) {
  w.BeginObject();
  w.Field("present", m.present);
  w.EndObject();
}
void ReadJson(base::JsonFields& f, FeatureManifest& m) {
  f.Field("present", &m.present);
}
void WriteJson(base::JsonWriter& w, const NameBaseStamp& s) {
  // These keys are capitalised, unlike those of the other sections; the reader below must use the
  // same spelling.
  w.BeginObject();
  w.Field("Size", s.size);
  w.Field("ModTime", s.mod_time);
  w.EndObject();
}
void ReadJson(base::JsonFields& f, NameBaseStamp& s) {
  f.Field("Size", &s.size);
  f.Field("ModTime", &s.mod_time);
}
void WriteJson(base::JsonWriter& w, const AcceleratorManifest& m) {
  w.BeginObject();
  w.Field("present", m.present);
  w.FieldOmitEmpty("base_digest", m.base_digest);
  w.FieldOmitEmpty("base_files", m.base_files);
  w.EndObject();
}
void ReadJson(base::JsonFields& f, AcceleratorManifest& m) {
  f.Field("present", &m.present);
  f.Field("base_digest", &m.base_digest);
  f.Field("base_files", &m.base_files);
}
// A new section has to be added here, in ReadJson, in BuildManifestFromDir and in
// ManifestOptionsFromExisting, or it is lost when a manifest is rewritten.
void WriteJson(base::JsonWriter& w, const Manifest& m) {
  w.BeginObject();
  w.Field("format", m.format);
  w.Field("version", m.version);
  w.Field("stats", m.stats);
  w.Field("files", m.files);
  w.Field("sorted_sname", m.sorted_sname);
  w.Field("timeline", m.timeline);
  w.Field("cleanup", m.cleanup);
  w.Field("space_dir_size", m.space_dir_size);
  w.Field("name_filter", m.name_filter);
  w.Field("name_postings", m.name_postings);
  w.EndObject();
}
void ReadJson(base::JsonFields& f, Manifest& m) {
  f.Field("format", &m.format);
  f.Field("version", &m.version);
  f.Field("stats", &m.stats);
  f.Field("files", &m.files);
  f.Field("sorted_sname", &m.sorted_sname);
  f.Field("timeline", &m.timeline);
  f.Field("cleanup", &m.cleanup);
  f.Field("space_dir_size", &m.space_dir_size);
  f.Field("name_filter", &m.name_filter);
  f.Field("name_postings", &m.name_postings);
}

namespace {

// Looks only at the manifest's entries, not at the disk. An entry whose present flag is false
// counts as missing.
base::Error CheckFiles(const Manifest& m, const std::vector<std::string>& names,
                       std::string_view what) {
  for (const std::string& name : names) {
    auto it = m.files.find(name);
    if (it == m.files.end() || !it->second.present) {
      return CorruptError(
          fmt::format("coldv2file: missing {} {}", what, base::Quote(name)));
    }
  }
  return {};
}

// A manifest is a few kilobytes; this only keeps a damaged one from
// exhausting memory.
constexpr uint64_t kMaxManifestBytes = 64 << 20;

}  // namespace

// Format and version are checked first, since the file lists apply only to this version. Optional
// features are checked only when flagged present, and recorded sizes are not compared with the
// disk.
base::Error Manifest::Validate() const {
  if (format != kFormatName) {
    return CorruptError(
        fmt::format("coldv2file: invalid format {}", base::Quote(format)));
  }
  if (version != kFormatVersion) {
    return CorruptError(
        fmt::format("coldv2file: unsupported version {}", version));
  }
  if (base::Error e = CheckFiles(*this, kRequiredFiles, "required file")) {
    return e;
  }
  if (timeline.present) {
    if (base::Error e = CheckFiles(*this, kTimelineFiles, "timeline file")) {
      return e;
    }
  }
  if (sorted_sname.present) {
    if (base::Error e =
            CheckFiles(*this, kSortedSNameFiles, "sorted sname file")) {
      return e;
    }
  }
  if (cleanup.present) {
    if (base::Error e = CheckFiles(*this, kCleanupFiles, "cleanup file")) {
      return e;
    }
  }
  if (space_dir_size.present) {
    if (base::Error e =
            CheckFiles(*this, kSpaceDirSizeFiles, "space dir-size file")) {
      return e;
    }
  }
  return {};
}

base::Result<std::string> EncodeManifest(const Manifest& m) {
  auto out = base::MarshalJson(m, base::kJsonIndented);
  if (!out) return out;
  out->push_back('\n');
  return out;
}

// Succeeds for well-formed JSON even if the format or version is wrong; Validate checks those.
base::Result<Manifest> DecodeManifest(std::string_view data) {
  Manifest m;
  if (base::Error err = base::DecodeJson(data, &m)) return base::Fail(err);
  return m;
}

base::Result<Manifest> ReadManifest(const std::string& dir) {
  // The cap is 67,108,864 bytes.
  auto data = base::ReadFileCapped(base::PathAppend(dir, kManifestFile),
                                   kMaxManifestBytes);
  if (!data) return base::Fail(data.error());
  return DecodeManifest(*data);
}

base::Error WriteManifest(const std::string& dir, const Manifest& m,
                          base::Env* env) {
  auto data = EncodeManifest(m);
  // An encoding failure returns before the directory is touched, so an existing manifest stays as
  // it was.
  if (!data) return data.error();
  return base::WriteFileAtomic(*env, base::PathAppend(dir, kManifestFile),
                               *data, kFileMode);
}

// Takes only the statistics and feature sections from options; format, version and the file list
// are set here, and options.files is ignored. Sizes come from stat, so bytes still in a writer's
// buffer would not be counted: flush the files first.
base::Result<Manifest> BuildManifestFromDir(const std::string& dir,
                                            const Manifest& options) {
  Manifest m;
  m.format = std::string(kFormatName);
  m.version = kFormatVersion;
  m.stats = options.stats;
  m.sorted_sname = options.sorted_sname;
  m.timeline = options.timeline;
  m.cleanup = options.cleanup;
  m.space_dir_size = options.space_dir_size;
  m.name_filter = options.name_filter;
  m.name_postings = options.name_postings;

  std::vector<std::string> names = kRequiredFiles;
  auto add = [&](const std::vector<std::string>& list) {
    names.insert(names.end(), list.begin(), list.end());
  };
  if (m.name_filter.present) names.push_back(kNameFilterFile);
  if (m.name_postings.present) {
    names.push_back(kNameDictFile);
    names.push_back(kNamePostingsFile);
  }
  if (m.timeline.present) add(kTimelineFiles);
  if (m.sorted_sname.present) add(kSortedSNameFiles);
  if (m.cleanup.present) add(kCleanupFiles);
  if (m.space_dir_size.present) add(kSpaceDirSizeFiles);
  for (const std::string& name : kOptionalBloomFiles) {
    struct stat st;
    // A bloom file that is absent is simply not listed, whereas a missing file from the other
    // lists fails the build below.
    if (::stat(base::PathAppend(dir, name).c_str(), &st) == 0)
      names.push_back(name);
  }
  for (const std::string& name : names) {
    if (m.files.contains(name)) continue;
    // The manifest cannot state its own size, as writing the number would change the file, and it
    // may not exist yet. It is listed as present with size 0 and skips the stat.
    if (name == kManifestFile) {
      m.files[name] = FileManifest{true, 0};
      continue;
    }
    const std::string path = base::PathAppend(dir, name);
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) {
      return base::Fail(base::NewPathError("stat", path, errno));
    }
    m.files[name] = FileManifest{true, static_cast<uint64_t>(st.st_size)};
  }
  return m;
}

// If the manifest cannot be read, the error is dropped and the result has no features set. The
// file list is not carried over because BuildManifestFromDir takes it afresh from the disk.
Manifest ManifestOptionsFromExisting(const std::string& dir) {
  Manifest out;
  auto m = ReadManifest(dir);
  if (!m) return out;
  out.stats = m->stats;
  out.sorted_sname = m->sorted_sname;
  out.timeline = m->timeline;
  out.cleanup = m->cleanup;
  out.space_dir_size = m->space_dir_size;
  out.name_filter = m->name_filter;
  out.name_postings = m->name_postings;
  return out;
}

}  // namespace zodoriduvi::coldv2file
