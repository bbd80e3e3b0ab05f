/*
 * Passes file writes through one gate: the public WritableFile methods check for a closed or
 * failed file, call the implementation's Do method and record the first error. The helpers after
 * them reach files only through the Env interface, so they do not depend on which implementation
 * they get. WriteFileAtomic builds on CreateTempFile, and its order of write, sync, close, rename
 * and directory sync is what keeps the target whole after a crash.
 */
#include "base/env.h"

#include <cerrno>

#include "base/crypto.h"
#include "base/fileinfo.h"
#include "base/oserror.h"
#include "base/paths.h"

namespace base {

// ---- WritableFile: the sticky error lives here, once for every Env ----

Error WritableFile::Check() const {
  // Closed is tested first, so after Close even a failed file reports the closed error, not its
  // earlier one.
  if (closed_) return NewPathError("write", path_, kErrFileClosed);
  return err_;
}

Error WritableFile::Stick(Error e) {
  if (e && !err_) err_ = e;
  return e;
}

Error WritableFile::Append(std::string_view data) {
  if (Error e = Check()) return e;
  return Stick(DoAppend(data));
}

Error WritableFile::WriteAt(std::string_view data, uint64_t offset) {
  if (Error e = Check()) return e;
  return Stick(DoWriteAt(data, offset));
}

Error WritableFile::Seek(uint64_t offset) {
  if (Error e = Check()) return e;
  return Stick(DoSeek(offset));
}

Result<uint64_t> WritableFile::Size() {
  if (Error e = Check()) return Fail(e);
  Result<uint64_t> r = DoSize();
  if (!r) IgnoreError(Stick(r.error()));
  return r;
}

Error WritableFile::Sync() {
  if (Error e = Check()) return e;
  return Stick(DoSync());
}

void WritableFile::StartWriteback(uint64_t offset, uint64_t len) {
  if (closed_ || err_ || len == 0) return;
  DoStartWriteback(offset, len);
}

Error WritableFile::Close() {
  if (closed_) return {};
  // Set before DoClose, so a failing close is not run a second time.
  closed_ = true;
  Error e = DoClose();
  // DoClose has already run, even for a failed file, because the file must be released; the
  // earlier error still takes precedence.
  if (err_) return err_;
  err_ = e;
  return e;
}

// ---- helpers ----

Result<std::string> ReadFile(Env& env, const std::string& path) {
  Result<std::unique_ptr<RandomAccessFile>> f = env.NewRandomAccessFile(path);
  if (!f) return Fail(f.error());
  std::string out;
  char buf[65536];
  for (uint64_t off = 0;;) {
    Result<size_t> n = (*f)->ReadAt(off, buf, sizeof buf);
    if (!n) return Fail(n.error());
    if (*n == 0) return out;
    out.append(buf, *n);
    off += *n;
  }
}

Result<TempWritable> CreateTempFile(Env& env, const std::string& dir,
                                    std::string_view pattern, uint32_t perm) {
  if (pattern.find('/') != std::string_view::npos) {
    return Fail(NewPathError("createtemp", std::string(pattern),
                             NewError("pattern contains path separator")));
  }
  std::string_view prefix = pattern, suffix;
  // The last '*' splits the pattern: "log*.txt" gives "log" and ".txt". Without one the suffix
  // stays empty and the number goes at the end.
  if (size_t star = pattern.rfind('*'); star != std::string_view::npos) {
    prefix = pattern.substr(0, star);
    suffix = pattern.substr(star + 1);
  }
  std::string head = dir.empty() ? TempDirPath() : dir;
  if (head.back() != '/') head.push_back('/');
  head.append(prefix);
  for (int i = 0; i < 10000; ++i) {
    std::string name = head + std::to_string(RandomUint32());
    name.append(suffix);
    Result<std::unique_ptr<WritableFile>> f = env.NewExclusiveFile(name, perm);
    if (f) return TempWritable{std::move(*f), std::move(name)};
    // Only a taken name leads to another try; other failures return at once.
    if (!IsExist(f.error())) return Fail(f.error());
  }
  return Fail(
      NewPathError("createtemp", head + "*" + std::string(suffix), kErrExist));
}

Error WriteFileAtomic(Env& env, const std::string& path, std::string_view data,
                      uint32_t perm) {
  const std::string dir = PathDir(path);
  Result<TempWritable> tmp =
      CreateTempFile(env, dir, "." + PathBase(path) + ".tmp-*", perm);
  if (!tmp) return tmp.error();
  ScopeExit remove_tmp([&] { IgnoreError(env.Remove(tmp->path)); });
  WritableFile& f = *tmp->file;
  Error err = f.Append(data);
  // The data must be durable before the rename, or a power cut could leave the final name on a
  // file without its content.
  if (!err) err = f.Sync();
  Error close_err = f.Close();
  if (err) return err;
  if (close_err) return close_err;
  if (Error e = env.Rename(tmp->path, path)) return e;
  // The temporary name is gone after the rename, so nothing is left to remove even if SyncDir
  // fails.
  remove_tmp.Dismiss();
  return env.SyncDir(dir);
}

Error MkdirAll(Env& env, const std::string& dir, uint32_t perm, bool durable) {
  Result<FileStat> st = env.Stat(dir);
  if (st) {
    if (st->IsDir()) return {};
    return NewPathError("mkdir", dir, ENOTDIR);
  }
  const std::string parent = PathDir(dir);
  // Parents are made first: a/b/c recurses down to a, then creates a, a/b and a/b/c on the way
  // back.
  if (parent != dir && parent != "." && parent != "/") {
    if (Error e = MkdirAll(env, parent, perm, durable)) return e;
  }
  if (Error e = env.Mkdir(dir, perm)) {
    // Someone else may have made it meanwhile.
    Result<FileStat> again = env.Stat(dir);
    if (again && again->IsDir()) return {};
    return e;
  }
  return durable ? env.SyncDir(parent) : Error();
}

Result<int> RemoveStaleTemps(Env& env, const std::string& dir,
                             std::string_view prefix, int64_t min_age_ns,
                             int64_t now_ns) {
  Result<std::vector<DirEntry>> entries = env.ListDir(dir);
  if (!entries) {
    if (IsNotExist(entries.error())) return 0;
    return Fail(entries.error());
  }
  int removed = 0;
  for (const DirEntry& e : *entries) {
    // The listed type is checked because Stat follows links and would report a link to a regular
    // file as regular.
    if (!e.name.starts_with(prefix) || !FileModeIsRegular(e.type)) continue;
    const std::string path = dir + "/" + e.name;
    Result<FileStat> st = env.Stat(path);
    if (!st) {
      if (IsNotExist(st.error())) continue;  // its writer finished meanwhile
      return Fail(st.error());
    }
    // A file exactly min_age_ns old is removed. One dated after now_ns has a negative age and
    // stays, provided min_age_ns is not negative.
    if (now_ns - st->mtime_ns < min_age_ns) continue;
    if (Error err = env.Remove(path)) {
      if (IsNotExist(err)) continue;
      return Fail(err);
    }
    ++removed;
  }
  return removed;
}

}  // namespace base
