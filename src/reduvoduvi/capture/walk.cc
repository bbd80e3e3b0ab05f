/*
 * Walks a directory tree in a fixed path order while limiting how many entries of a directory stay
 * in memory. Each listing fills a DirectoryBuffer, which keeps directories apart from all other
 * entries and, once over its budget, writes them as sorted runs of JSON lines to temporary files.
 * Reading the buffer back goes through the lists in memory, or through a merge of the runs if
 * there are any. The walk reports a directory's files, then its subdirectories, and then descends
 * into those that the callback did not skip. A buffer owns its run files and unlinks them when
 * closed or destroyed; those left by a dead process are removed when a walk with a budget starts.
 */
#include "reduvoduvi/capture/walk.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <queue>

#include "base/crypto.h"
#include "base/json_reader.h"
#include "base/json_writer.h"
#include "base/oserror.h"
#include "base/unique_fd.h"
#include "base/utf8.h"
#include "pathorder/pathorder.h"

namespace reduvoduvi::capture {

namespace {

// Sets the size of a read and the most that a writer holds back; it is no limit on a record, since
// longer lines are handled on both sides.
constexpr size_t kIoBuffer = 4096;
// A merge keeps one descriptor and one buffer open per run, so this bounds both.
constexpr size_t kMaxRunsMerged = 64;
// RemoveStaleRunFiles recognizes run files by this prefix and suffix and reads the process ID
// right after the prefix, so a change to the name in CreateRunFile must be made there too.
constexpr std::string_view kRunPrefix = "reduvoduvi-walk-run-";
constexpr std::string_view kRunSuffix = ".jsonl";

// ---- Run records.

struct DiskXattr {
  std::string name;
  // Null stands for an empty value; the decoder turns it back into an empty vector.
  std::optional<std::vector<uint8_t>> value;
  std::optional<std::vector<uint8_t>> name_raw;
};

// The keys must match those of EncodeRunRecord letter for letter, as the decoder runs with
// exact_keys.
void ReadJson(base::JsonFields& f, DiskXattr& x) {
  f.Field("Name", &x.name);
  f.Field("Value", &x.value);
  f.Field("NameRaw", &x.name_raw);
}

// The form of a FileInfo in a run file. A field added to FileInfo is lost on a spill unless it is
// added here, in ReadJson, in EncodeRunRecord and in DecodeRunRecord.
struct DiskFileInfo {
  std::string path;
  int64_t size = 0;
  int64_t mod_time = 0;
  int64_t change_time = 0;
  std::string file_id;
  std::string node_kind;
  uint32_t mode = 0, uid = 0, gid = 0, rdev_major = 0, rdev_minor = 0;
  uint64_t nlink = 0;
  std::optional<std::vector<DiskXattr>> xattrs;
  bool is_dir = false, is_symlink = false;
  std::string link_target;
  std::string entry_error;
  // Present when the matching text field is not valid UTF-8; these bytes then replace the text.
  std::optional<std::vector<uint8_t>> path_raw, file_id_raw, link_target_raw,
      entry_error_raw;
  // These tell a time that is unknown from a time of exactly 0, since both are written as 0.
  bool mod_time_unset = false, change_time_unset = false;
};

void ReadJson(base::JsonFields& f, DiskFileInfo& d) {
  f.Field("Path", &d.path);
  f.Field("Size", &d.size);
  f.Field("ModTimeUnixNano", &d.mod_time);
  f.Field("ChangeTimeUnixNano", &d.change_time);
  f.Field("FileID", &d.file_id);
  f.Field("NodeKind", &d.node_kind);
  f.Field("Mode", &d.mode);
  f.Field("UID", &d.uid);
  f.Field("GID", &d.gid);
  f.Field("RDevMajor", &d.rdev_major);
  f.Field("RDevMinor", &d.rdev_minor);
  f.Field("NLink", &d.nlink);
  f.Field("Xattrs", &d.xattrs);
  f.Field("IsDir", &d.is_dir);
  f.Field("IsSymlink", &d.is_symlink);
  f.Field("LinkTarget", &d.link_target);
  f.Field("EntryError", &d.entry_error);
  f.Field("PathRaw", &d.path_raw);
  f.Field("FileIDRaw", &d.file_id_raw);
  f.Field("LinkTargetRaw", &d.link_target_raw);
  f.Field("EntryErrorRaw", &d.entry_error_raw);
  f.Field("ModTimeUnset", &d.mod_time_unset);
  f.Field("ChangeTimeUnset", &d.change_time_unset);
}

std::span<const uint8_t> AsBytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// A Linux file name may hold any bytes but a JSON string holds Unicode text, so a bad name needs a
// second, exact copy. For a path of "a" followed by the byte 0xff, the record has PathRaw as well
// as Path; for plain "a" the extra key is left out.
void RawIfInvalid(base::JsonWriter& w, std::string_view key,
                  std::string_view s) {
  if (!base::utf8::ValidString(s)) {
    w.Key(key);
    w.Bytes(AsBytes(s));
  }
}

std::string Restore(const std::string& text,
                    const std::optional<std::vector<uint8_t>>& raw) {
  if (raw) return std::string(raw->begin(), raw->end());
  return text;
}

// An error crosses the file as its message alone. The three known errors are matched by their full
// text so that base::Is still recognizes them after a spill; any other text comes back as a plain
// error that has the message but not the identity.
base::Error RestoreEntryError(const std::string& text) {
  if (text.empty()) return {};
  for (const base::Error& e : std::initializer_list<base::Error>{
           kErrInvalidPath, kErrNotExist, kErrPermissionDenied}) {
    if (text == e.Message()) return e;
  }
  return base::NewError(text);
}

// ---- Run files.

std::string RandomDigits() {
  // Two 32-bit draws fill the high and the low half of one 64-bit number.
  uint64_t v = (uint64_t{base::RandomUint32()} << 32) | base::RandomUint32();
  return std::to_string(v);
}

// A new private run file, never an existing one.
base::Result<std::pair<base::UniqueFd, std::string>> CreateRunFile() {
  std::string dir = RunFileDir();
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string path = dir + "/" + std::string(kRunPrefix) +
                       std::to_string(::getpid()) + "-" + RandomDigits() +
                       std::string(kRunSuffix);
    // O_EXCL makes the open fail if the name exists in any form, even as a dangling link, so
    // nothing is overwritten or followed. Mode 0600 keeps the listed paths from other users.
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) return std::pair{base::UniqueFd(fd), path};
    // A name that is taken is worth another random draw; any other error, such as a missing
    // directory, would come again.
    if (errno != EEXIST) {
      return base::Fail(base::NewPathError("open", path, errno));
    }
  }
  return base::Fail(base::NewPathError("open", dir, EEXIST));
}

// Collects lines and writes them in larger pieces. Close does not flush, so a caller must call
// Flush first or lose the buffered tail.
class RunWriter {
 public:
  RunWriter(base::UniqueFd fd, std::string path)
      : fd_(std::move(fd)), path_(std::move(path)) {
    buf_.reserve(kIoBuffer);
  }
  base::Error Write(const FileInfo& info) {
    std::string line = EncodeRunRecord(info);
    line.push_back('\n');
    // Flushing before the line is added keeps the records in order and the buffer within its size:
    // with 4000 bytes held, a line of 200 sends out the 4000 and then starts the buffer anew.
    if (buf_.size() + line.size() > kIoBuffer) {
      if (base::Error e = Flush()) return e;
    }
    // The buffer is empty here, as any content plus a line this long exceeds the limit above, so
    // the direct write cannot overtake earlier records.
    if (line.size() >= kIoBuffer) return WriteAll(line);
    buf_.append(line);
    return {};
  }
  base::Error Flush() {
    base::Error e = WriteAll(buf_);
    buf_.clear();
    return e;
  }
  // Some file systems report a failed write only at close, so this result counts as much as that
  // of Write.
  base::Error Close() {
    if (fd_.Close() != 0) return base::NewPathError("close", path_, errno);
    return {};
  }

 private:
  base::Error WriteAll(std::string_view data) {
    // write may take just part of the data or be interrupted by a signal; the loop goes on with
    // what is left.
    while (!data.empty()) {
      ssize_t n = ::write(fd_.get(), data.data(), data.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return base::NewPathError("write", path_, errno);
      }
      data.remove_prefix(static_cast<size_t>(n));
    }
    return {};
  }
  base::UniqueFd fd_;
  std::string path_;
  std::string buf_;
};

// Reads a run one record at a time, so a merge holds a single decoded entry per run.
class RunReader {
 public:
  static base::Result<std::unique_ptr<RunReader>> Open(const std::string& p) {
    int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return base::Fail(base::NewPathError("open", p, errno));
    return std::unique_ptr<RunReader>(new RunReader(base::UniqueFd(fd), p));
  }
  // Reads the next record into current; false at the end of the file.
  base::Result<bool> Next() {
    // Gathers a record that spans several reads, so its length is not bound by the buffer.
    std::string line;
    for (;;) {
      size_t nl = std::string_view(buf_).find('\n', pos_);
      if (nl != std::string::npos) {
        line.append(buf_, pos_, nl - pos_);
        pos_ = nl + 1;
        break;
      }
      // No newline is left in the buffer: its tail moves to line before the next read overwrites
      // it.
      line.append(buf_, pos_, std::string::npos);
      buf_.resize(kIoBuffer);
      ssize_t n;
      do {
        n = ::read(fd_.get(), buf_.data(), buf_.size());
      } while (n < 0 && errno == EINTR);
      if (n < 0) return base::Fail(base::NewPathError("read", path_, errno));
      buf_.resize(static_cast<size_t>(n));
      pos_ = 0;
      // At the end of the file, nothing gathered means that the run is finished; a last line
      // without a newline is still decoded.
      if (n == 0) {
        if (line.empty()) return false;
        break;
      }
    }
    base::Result<FileInfo> info = DecodeRunRecord(line);
    if (!info) return base::Fail(info.error());
    current = std::move(*info);
    return true;
  }
  // The record read last. It is the sort key while the reader sits in the merge heap, and the next
  // call of Next replaces it.
  FileInfo current;

 private:
  RunReader(base::UniqueFd fd, std::string path)
      : fd_(std::move(fd)), path_(std::move(path)) {}
  base::UniqueFd fd_;
  std::string path_;
  std::string buf_;
  size_t pos_ = 0;
};

// The list must already be sorted by CompareEntries, since the merge relies on each run being in
// order.
base::Result<DirectoryRun> WriteDirectoryRun(const std::vector<FileInfo>& list,
                                             DirectoryRunKind kind) {
  auto created = CreateRunFile();
  if (!created) return base::Fail(created.error());
  std::string path = created->second;
  RunWriter w(std::move(created->first), path);
  base::Error err;
  for (const FileInfo& f : list) {
    if ((err = w.Write(f))) break;
  }
  if (!err) err = w.Flush();
  // The file is closed even after a failed write, but the first error is the one reported.
  base::Error close_err = w.Close();
  if (!err) err = close_err;
  // A failed run is unlinked here, so the caller gets either a complete file to own or none.
  if (err) {
    ::unlink(path.c_str());
    return base::Fail(err);
  }
  return DirectoryRun{kind, path};
}

// Merges the runs into fn in path order; never deletes a run file.
base::Error MergeDirectoryRuns(
    const base::Context& ctx, const std::vector<DirectoryRun>& runs,
    const std::function<base::Error(const FileInfo&)>& fn) {
  std::vector<std::unique_ptr<RunReader>> readers;
  for (const DirectoryRun& r : runs) {
    auto rd = RunReader::Open(r.path);
    if (!rd) return rd.error();
    auto ok = (*rd)->Next();
    if (!ok) return ok.error();
    // A run without records has no current entry to compare and stays out of the heap.
    if (*ok) readers.push_back(std::move(*rd));
  }
  // priority_queue keeps the largest element on top; the reversed comparison puts the entry that
  // comes first in path order there.
  auto greater = [](RunReader* a, RunReader* b) {
    return CompareEntries(a->current, b->current) > 0;
  };
  std::priority_queue<RunReader*, std::vector<RunReader*>, decltype(greater)>
      heap(greater);
  for (auto& r : readers) heap.push(r.get());
  while (!heap.empty()) {
    if (base::Error e = ctx.Err()) return e;
    RunReader* r = heap.top();
    // The reader leaves the heap before Next changes its key, as a key changed in place would
    // break the heap's order. With runs a, d and b, c, the first reader goes back in with d, so b
    // and c come out before it.
    heap.pop();
    // fn gets a reference into the reader that holds until Next, so it must copy what it wants to
    // keep.
    if (base::Error e = fn(r->current)) return e;
    auto more = r->Next();
    if (!more) return more.error();
    if (*more) heap.push(r);
  }
  return {};
}

// Leaves its input runs in place; CompactRuns unlinks them once the merged file is complete.
base::Result<DirectoryRun> MergeDirectoryRunsToFile(
    const base::Context& ctx, const std::vector<DirectoryRun>& runs,
    DirectoryRunKind kind) {
  auto created = CreateRunFile();
  if (!created) return base::Fail(created.error());
  std::string path = created->second;
  RunWriter w(std::move(created->first), path);
  base::Error err = MergeDirectoryRuns(ctx, runs, [&](const FileInfo& f) {
    if (base::Error e = ctx.Err()) return e;
    return w.Write(f);
  });
  if (!err) err = w.Flush();
  base::Error close_err = w.Close();
  if (!err) err = close_err;
  if (err) {
    ::unlink(path.c_str());
    return base::Fail(err);
  }
  return DirectoryRun{kind, path};
}

void SortEntries(std::vector<FileInfo>& v) {
  std::sort(v.begin(), v.end(), [](const FileInfo& a, const FileInfo& b) {
    return CompareEntries(a, b) < 0;
  });
}

}  // namespace

// Returns the record without its newline, which RunWriter adds. The record must stay on one line
// because RunReader splits at newlines; one inside a file name is held as an escape, as JSON
// demands.
std::string EncodeRunRecord(const FileInfo& info) {
  std::string out;
  base::JsonWriter w(&out);
  w.BeginObject();
  w.Field("Path", info.path);
  w.Field("Size", info.size);
  w.Field("ModTimeUnixNano", info.mod_time.value_or(0));
  w.Field("ChangeTimeUnixNano", info.change_time.value_or(0));
  w.Field("FileID", info.file_id);
  w.Field("NodeKind", info.node_kind);
  w.Field("Mode", info.mode);
  w.Field("UID", info.uid);
  w.Field("GID", info.gid);
  w.Field("RDevMajor", info.rdev_major);
  w.Field("RDevMinor", info.rdev_minor);
  w.Field("NLink", info.nlink);
  w.Key("Xattrs");
  if (info.xattrs.empty()) {
    w.Null();
  } else {
    w.BeginArray();
    for (const Xattr& x : info.xattrs) {
      w.BeginObject();
      w.Field("Name", x.name);
      w.Key("Value");
      if (x.value.empty()) {
        w.Null();
      } else {
        w.Bytes(x.value);
      }
      RawIfInvalid(w, "NameRaw", x.name);
      w.EndObject();
    }
    w.EndArray();
  }
  w.Field("IsDir", info.is_dir);
  w.Field("IsSymlink", info.is_symlink);
  w.Field("LinkTarget", info.link_target);
  // An empty text means no error, and RestoreEntryError reads it that way.
  std::string err = info.entry_error ? info.entry_error.Message() : "";
  w.Field("EntryError", err);
  RawIfInvalid(w, "PathRaw", info.path);
  RawIfInvalid(w, "FileIDRaw", info.file_id);
  RawIfInvalid(w, "LinkTargetRaw", info.link_target);
  RawIfInvalid(w, "EntryErrorRaw", err);
  // Written just for an unknown time; without the flag the decoder takes the 0 above as a real
  // time.
  if (!info.mod_time) w.Field("ModTimeUnset", true);
  if (!info.change_time) w.Field("ChangeTimeUnset", true);
  w.EndObject();
  return out;
}

// Reverses EncodeRunRecord, preferring raw bytes to text. A line that does not decode gives an
// error, which ends the merge instead of dropping the entry.
base::Result<FileInfo> DecodeRunRecord(std::string_view line) {
  DiskFileInfo d;
  base::JsonReadOptions opts{.strict = true, .exact_keys = true};
  if (base::Error e = base::DecodeJson(line, &d, opts)) return base::Fail(e);
  FileInfo f;
  f.path = Restore(d.path, d.path_raw);
  f.size = d.size;
  if (!d.mod_time_unset) f.mod_time = d.mod_time;
  if (!d.change_time_unset) f.change_time = d.change_time;
  f.file_id = Restore(d.file_id, d.file_id_raw);
  f.node_kind = d.node_kind;
  f.mode = d.mode;
  f.uid = d.uid;
  f.gid = d.gid;
  f.rdev_major = d.rdev_major;
  f.rdev_minor = d.rdev_minor;
  f.nlink = d.nlink;
  if (d.xattrs) {
    for (DiskXattr& x : *d.xattrs) {
      f.xattrs.push_back({Restore(x.name, x.name_raw),
                          x.value.value_or(std::vector<uint8_t>{})});
    }
  }
  f.is_dir = d.is_dir;
  f.is_symlink = d.is_symlink;
  f.link_target = Restore(d.link_target, d.link_target_raw);
  f.entry_error = RestoreEntryError(Restore(d.entry_error, d.entry_error_raw));
  return f;
}

// The order depends on the path and on whether the entry is a directory. Sorting in memory,
// writing runs and merging them all use this function; if one of them differed, a merge would
// deliver entries out of order.
int CompareEntries(const FileInfo& a, const FileInfo& b) {
  return pathorder::Compare(a.path, a.is_dir ? pathorder::kKindDir : 0, b.path,
                            b.is_dir ? pathorder::kKindDir : 0);
}

std::string RunFileDir() {
  const char* t = std::getenv("TMPDIR");
  // An empty TMPDIR counts as unset.
  if (t != nullptr && *t != '\0') return t;
  return "/tmp";
}

// Failure to open the directory or to remove a file is ignored: leftovers cost disk space but do
// not affect a walk.
void RemoveStaleRunFiles() {
  std::string dir = RunFileDir();
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return;
  base::ScopeExit close([&] { ::closedir(d); });
  int dfd = ::dirfd(d);
  while (struct dirent* de = ::readdir(d)) {
    std::string_view name(de->d_name);
    if (!name.starts_with(kRunPrefix) || !name.ends_with(kRunSuffix)) continue;
    // For "reduvoduvi-walk-run-812-5577.jsonl" the rest is "812-5577.jsonl", the dash is at 3 and
    // the process ID is 812.
    std::string_view rest = name.substr(kRunPrefix.size());
    size_t dash = rest.find('-');
    if (dash == std::string_view::npos || dash == 0) continue;
    long pid = 0;
    bool digits = true;
    for (char c : rest.substr(0, dash)) {
      if (c < '0' || c > '9' || pid > 1000000000) {
        digits = false;
        break;
      }
      pid = pid * 10 + (c - '0');
    }
    // kill treats 0 and negative numbers as process groups, so they must not reach the call below.
    if (!digits || pid <= 0) continue;
    // Signal 0 sends nothing and just tests whether the process exists. ESRCH alone proves that it
    // is gone: EPERM means that it runs under another user, and its file is then still in use.
    if (::kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH) continue;
    // Only our own user's files: unlinkat in a sticky /tmp refuses others'.
    ::unlinkat(dfd, de->d_name, 0);
  }
}

// ---- DirectoryBuffer.

DirectoryBuffer::DirectoryBuffer(std::string dir, DirectoryBufferOptions opts)
    : dir_(std::move(dir)), opts_(std::move(opts)) {}

// Removes the run files on every way out of a walk; a caller that wants to see removal errors must
// call Close itself.
DirectoryBuffer::~DirectoryBuffer() { base::IgnoreError(Close()); }

// Takes one entry of the listing and spills when the budget is exceeded. A budget of 0 or less
// means no limit, and then nothing is written to disk.
base::Error DirectoryBuffer::Add(const base::Context& ctx, FileInfo entry) {
  if (base::Error e = ctx.Err()) return e;
  // A directory that has an entry error is kept with the files: the walk reports it but does not
  // try to descend into it.
  if (entry.is_dir && !entry.entry_error) {
    dirs_.push_back(std::move(entry));
  } else {
    files_.push_back(std::move(entry));
  }
  int64_t budget = opts_.memory_budget_entries;
  // The hook runs at most once per buffer. The Add that first exceeds the budget returns the
  // hook's result without spilling, and the next one over the budget spills; with no hook set, the
  // first one spills at once.
  if (budget > 0 && Len() > budget && !hook_fired_) {
    hook_fired_ = true;
    if (opts_.spill_ready_hook) return opts_.spill_ready_hook(ctx, dir_, Len());
  }
  if (budget > 0 && Len() > budget) return Spill(ctx);
  return {};
}

// Sorts both lists and writes each that is not empty to a run of its own, so files and directories
// can be read back separately.
base::Error DirectoryBuffer::Spill(const base::Context& ctx) {
  if (base::Error e = ctx.Err()) return e;
  for (auto [list, kind] : {std::pair{&files_, DirectoryRunKind::kFiles},
                            std::pair{&dirs_, DirectoryRunKind::kDirs}}) {
    if (list->empty()) continue;
    SortEntries(*list);
    base::Result<DirectoryRun> run = WriteDirectoryRun(*list, kind);
    if (!run) return run.error();
    // The run is recorded before its list is emptied, and each kind is finished before the next.
    // If writing the directories fails, the files are already held by their run and the
    // directories are still in memory.
    runs_.push_back(std::move(*run));
    // Swapping with an empty vector gives the memory back, whereas clear would keep the capacity.
    std::vector<FileInfo>().swap(*list);
  }
  return {};
}

base::Error DirectoryBuffer::ForEachFile(const base::Context& ctx,
                                         const EntryFunc& fn) {
  return ForEach(ctx, DirectoryRunKind::kFiles, fn);
}

base::Error DirectoryBuffer::ForEachDir(const base::Context& ctx,
                                        const EntryFunc& fn) {
  return ForEach(ctx, DirectoryRunKind::kDirs, fn);
}

// Delivers the entries of one kind without consuming them, so the walk can go through the
// directories twice.
base::Error DirectoryBuffer::ForEach(const base::Context& ctx,
                                     DirectoryRunKind kind,
                                     const EntryFunc& fn) {
  // Without runs the order is whatever the sorter left in the list; this function does not sort.
  if (runs_.empty()) {
    for (const FileInfo& f :
         kind == DirectoryRunKind::kFiles ? files_ : dirs_) {
      if (base::Error e = ctx.Err()) return e;
      if (base::Error e = fn(f)) return e;
    }
    return {};
  }
  // What is still in memory becomes a run too, so the merge sees all entries. Spill sorts by
  // CompareEntries, so once a run exists, a sorter's different order in memory has no effect.
  if (base::Error e = Spill(ctx)) return e;
  if (base::Error e = CompactRuns(ctx, kind)) return e;
  std::vector<DirectoryRun> of_kind;
  for (const DirectoryRun& r : runs_) {
    if (r.kind == kind) of_kind.push_back(r);
  }
  return MergeDirectoryRuns(ctx, of_kind, fn);
}

// Merges runs of one kind in rounds until one merge can open them all. 130 runs form groups of 64,
// 64 and 2 and become 3 runs; 5000 become 79 and then 2.
base::Error DirectoryBuffer::CompactRuns(const base::Context& ctx,
                                         DirectoryRunKind kind) {
  std::vector<std::string> created;
  for (;;) {
    std::vector<DirectoryRun> of_kind, others;
    for (const DirectoryRun& r : runs_) {
      (r.kind == kind ? of_kind : others).push_back(r);
    }
    if (of_kind.size() <= kMaxRunsMerged) return {};
    std::vector<DirectoryRun> merged;
    for (size_t i = 0; i < of_kind.size(); i += kMaxRunsMerged) {
      std::vector<DirectoryRun> group(
          of_kind.begin() + static_cast<ptrdiff_t>(i),
          of_kind.begin() + static_cast<ptrdiff_t>(
                                std::min(i + kMaxRunsMerged, of_kind.size())));
      base::Result<DirectoryRun> run =
          MergeDirectoryRunsToFile(ctx, group, kind);
      if (!run) {
        // created also covers earlier rounds, so runs_ may name files unlinked here as well as
        // inputs already absorbed. The buffer no longer holds the whole directory after this, and
        // ForEach returns the error instead of delivering a partial list.
        for (const std::string& p : created) ::unlink(p.c_str());
        // The runs absorbed so far are gone: keep only what still exists.
        std::vector<DirectoryRun> keep;
        for (const DirectoryRun& r : runs_) {
          if (::access(r.path.c_str(), F_OK) == 0) keep.push_back(r);
        }
        runs_ = std::move(keep);
        return run.error();
      }
      created.push_back(run->path);
      // The inputs go only after their merged file is written and closed, so until then the
      // entries exist in at least one file.
      for (const DirectoryRun& g : group) ::unlink(g.path.c_str());
      merged.push_back(std::move(*run));
    }
    // The position of a run in runs_ does not matter: ForEach picks by kind and the merge restores
    // the order.
    others.insert(others.end(), merged.begin(), merged.end());
    runs_ = std::move(others);
  }
}

base::Error DirectoryBuffer::Close() {
  std::vector<base::Error> errs;
  for (const DirectoryRun& r : runs_) {
    // A file that is already gone is no error, and a failed removal does not stop the others.
    if (::unlink(r.path.c_str()) != 0 && errno != ENOENT) {
      errs.push_back(base::NewPathError("remove", r.path, errno));
    }
  }
  // Makes a second Close, such as the one in the destructor, do nothing.
  runs_.clear();
  return base::Join(std::move(errs));
}

// Sorts just the lists in memory; spilled runs were sorted when they were written.
base::Error DefaultSortDirectory(const base::Context& ctx, std::string_view,
                                 DirectoryBuffer& buffer) {
  if (base::Error e = ctx.Err()) return e;
  SortEntries(buffer.Files());
  SortEntries(buffer.Dirs());
  return {};
}

namespace {

base::Error WalkOrderedDir(const base::Context& ctx,
                           DirectoryFileSource& source, const std::string& dir,
                           const EntryCallback& callback,
                           const DirectoryBufferOptions& options,
                           DirectorySorter* sorter) {
  // The buffer lives until the recursion below returns, so a deep walk holds one buffer, with its
  // run files, per level.
  DirectoryBuffer buffer(dir, options);
  base::Error err = source.ListDirEntries(
      ctx, dir, [&](const FileInfo& f) { return buffer.Add(ctx, f); });
  if (err) return err;
  if (sorter != nullptr) {
    err = sorter->SortDirectory(ctx, dir, buffer);
  } else {
    err = DefaultSortDirectory(ctx, dir, buffer);
  }
  if (err) return err;
  // kErrSkipDirectory has no special meaning here: returned for a file, it ends the walk like any
  // other error.
  err = buffer.ForEachFile(ctx,
                           [&](const FileInfo& f) { return callback(ctx, f); });
  if (err) return err;
  std::vector<std::string> skipped;
  // All subdirectories are reported before any is entered. With directories d and e and a file
  // d/x, the callback sees d, e and then d/x.
  err = buffer.ForEachDir(ctx, [&](const FileInfo& f) -> base::Error {
    if (base::Error e = ctx.Err()) return e;
    base::Error e = callback(ctx, f);
    if (base::Is(e, kErrSkipDirectory)) {
      skipped.push_back(f.path);
      return {};
    }
    return e;
  });
  if (err) return err;
  // The paths arrive in the buffer's order, which can differ from plain string order;
  // binary_search needs the latter.
  std::sort(skipped.begin(), skipped.end());
  return buffer.ForEachDir(ctx, [&](const FileInfo& f) -> base::Error {
    if (base::Error e = ctx.Err()) return e;
    if (std::binary_search(skipped.begin(), skipped.end(), f.path)) return {};
    return WalkOrderedDir(ctx, source, f.path, callback, options, sorter);
  });
}

}  // namespace

base::Error WalkOrderedWithOptions(const base::Context& ctx,
                                   DirectoryFileSource& source,
                                   std::string_view root,
                                   const EntryCallback& callback,
                                   const DirectoryBufferOptions& options,
                                   DirectorySorter* sorter) {
  if (base::Error e = ctx.Err()) return e;
  // Run files arise only with a budget, so a walk without one does not scan the temporary
  // directory.
  if (options.memory_budget_entries > 0) RemoveStaleRunFiles();
  // An empty root means the top of the source, which listings know as ".".
  return WalkOrderedDir(ctx, source, root.empty() ? "." : std::string(root),
                        callback, options, sorter);
}

}  // namespace reduvoduvi::capture
