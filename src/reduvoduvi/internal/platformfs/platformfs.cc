/*
 * Implements durable directory steps, no-replace publishing and whole-file comparison on top of a
 * base::Env. Most functions forward to the env and shape the error that comes back. The
 * comparisons and the whole-file read do their own looping: a reported size gives a quick answer
 * or a first buffer size, but the end of a file is taken from a read that returns 0 bytes. That
 * keeps the results right when a file changes length between the size query and the reads.
 */
#include "reduvoduvi/internal/platformfs/platformfs.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/oserror.h"

namespace reduvoduvi::internal::platformfs {
namespace {

constexpr size_t kCompareBlock = 32 * 1024;

// Reads the next block of `f` at `*off` into `buf`; a short block only at
// the end.
base::Result<size_t> NextBlock(const base::RandomAccessFile& f, uint64_t* off,
                               std::vector<uint8_t>& buf) {
  auto n = f.ReadAt(*off, buf.data(), buf.size());
  if (n) *off += *n;
  return n;
}

}  // namespace

// Splits at the last slash without cleaning: "a/b/" gives "a/b", "a//b" gives "a/", and an empty
// path gives ".".
std::string ParentDir(const std::string& p) {
  size_t slash = p.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return p.substr(0, slash);
}

// The extern declaration in the header gives this constant external linkage; a constexpr variable
// at namespace scope would otherwise be private to its source file.
constexpr base::Sentinel kErrSyncNotDirectory{
    "reduvoduvi: directory sync requires a directory"};

base::Error SyncDir(const std::string& path, base::Env* env) {
  auto st = env->Stat(path);
  if (!st) {
    // The open of the directory is what fails for callers, as it always has.
    if (auto* pe = base::As<base::PathError>(st.error())) {
      return base::NewPathError("open", path, pe->err());
    }
    return st.error();
  }
  if (!st->IsDir()) return kErrSyncNotDirectory;
  return env->SyncDir(path);
}

base::Error MkdirAllDurable(const std::string& dir, mode_t perm,
                            base::Env* env) {
  return base::MkdirAll(*env, dir, perm, /*durable=*/true);
}

base::Result<base::TempWritable> CreateTempFile(const std::string& dir,
                                                base::Env* env) {
  return base::CreateTempFile(*env, dir, std::string(kTempPrefix) + "*", 0600);
}

base::Error Link(const std::string& from, const std::string& to, LinkFunc fn,
                 base::Env* env) {
  if (!fn) return env->Link(from, to);
  if (fn(from.c_str(), to.c_str()) == 0) return {};
  // errno belongs to the call just made; no other call may come between fn and this line.
  return base::NewLinkError("link", from, to, errno);
}

// EEXIST is not in the set, so a target that already exists is not mistaken for a file system
// without hard links.
bool LinkRefused(const base::Error& err) {
  int e = base::ErrnoOf(err);
  return e == EACCES || e == EPERM || e == EOPNOTSUPP;
}

base::Error RenameNoReplace(const std::string& from, const std::string& to,
                            base::Env* env) {
  return env->RenameNoReplace(from, to);
}

base::Result<bool> SameContent(const std::string& a, const std::string& b,
                               base::Env* env) {
  auto fa = env->NewRandomAccessFile(a);
  if (!fa) return base::Fail(fa.error());
  auto fb = env->NewRandomAccessFile(b);
  if (!fb) return base::Fail(fb.error());
  auto sa = (*fa)->Size();
  if (!sa) return base::Fail(sa.error());
  auto sb = (*fb)->Size();
  if (!sb) return base::Fail(sb.error());
  // Unequal sizes settle the answer without reading any content.
  if (*sa != *sb) return false;
  std::vector<uint8_t> ba(kCompareBlock), bb(kCompareBlock);
  uint64_t oa = 0, ob = 0;
  for (;;) {
    auto na = NextBlock(**fa, &oa, ba);
    if (!na) return base::Fail(na.error());
    auto nb = NextBlock(**fb, &ob, bb);
    if (!nb) return base::Fail(nb.error());
    // The counts are compared first, so memcmp covers bytes that both reads filled. Two equal 40
    // KiB files give 32768, then 8192, then 0 on both sides, and the 0 ends the loop as equal.
    if (*na != *nb || std::memcmp(ba.data(), bb.data(), *na) != 0) return false;
    if (*na == 0) return true;
  }
}

base::Result<bool> FileEquals(const std::string& path,
                              std::span<const uint8_t> data, base::Env* env) {
  auto f = env->NewRandomAccessFile(path);
  if (!f) return base::Fail(f.error());
  auto size = (*f)->Size();
  if (!size) return base::Fail(size.error());
  if (*size != data.size()) return false;
  std::vector<uint8_t> buf(kCompareBlock);
  uint64_t off = 0;
  for (;;) {
    // NextBlock advances off, so the start of this block is saved for indexing into data.
    const uint64_t at = off;
    auto n = NextBlock(**f, &off, buf);
    if (!n) return base::Fail(n.error());
    // A file that shrank after the size query ends early, with at below data.size(), and is
    // reported as different.
    if (*n == 0) return at == data.size();
    // The bound is tested before memcmp so that a file that has grown cannot cause a read past the
    // end of data.
    if (at + *n > data.size() ||
        std::memcmp(buf.data(), data.data() + at, *n) != 0) {
      return false;
    }
  }
}

base::Result<std::vector<uint8_t>> ReadWholeFile(const std::string& path,
                                                 base::Env* env) {
  auto f = env->NewRandomAccessFile(path);
  if (!f) return base::Fail(f.error());
  auto size = (*f)->Size();
  if (!size) return base::Fail(size.error());
  // Sized from the stat, but read to the end: the file may grow meanwhile.
  std::vector<uint8_t> out(*size > 0 ? static_cast<size_t>(*size) + 1 : 4096);
  size_t len = 0;
  for (;;) {
    // A full buffer must grow before the next read, because a request for 0 bytes would return 0
    // and look like the end of the file.
    if (len == out.size()) out.resize(out.size() * 2);
    auto n = (*f)->ReadAt(len, out.data() + len, out.size() - len);
    if (!n) return base::Fail(n.error());
    if (*n == 0) break;
    len += *n;
  }
  // Cuts off the unused tail, so the result holds exactly the bytes read.
  out.resize(len);
  return out;
}

base::Result<std::vector<Entry>> ReadDirSorted(const std::string& path,
                                               base::Env* env) {
  auto entries = env->ListDir(path);
  if (!entries) return base::Fail(entries.error());
  std::vector<Entry> out;
  out.reserve(entries->size());
  // Entries keep the order ListDir gives them. One that is neither a directory nor a regular file
  // has both flags false.
  for (const base::DirEntry& e : *entries) {
    out.push_back(Entry{e.name, base::FileModeIsDir(e.type),
                        base::FileModeIsRegular(e.type)});
  }
  return out;
}

}  // namespace reduvoduvi::internal::platformfs
