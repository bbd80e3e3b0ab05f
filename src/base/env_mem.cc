// The in-memory Env. Names are cleaned paths; a file is a shared node, so
// hard links, renames of open files and removes of open files behave as on
// POSIX (an open file keeps its node). Errors carry the same errno values
// and texts as the POSIX Env. One mutex guards everything.
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <map>
#include <mutex>
#include <set>

#include "base/env.h"
#include "base/oserror.h"
#include "base/paths.h"

namespace base {
namespace {

// Wall-clock nanoseconds since the Unix epoch, the same scale that the POSIX Env builds from
// st_mtim, so age checks on mtime_ns work alike on both.
int64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// One file's contents, apart from its names. Map slots and open handles hold it by shared_ptr, so
// it lives until the last name and the last handle are gone. Its fields are read and written under
// MemState::mu as well, though the lock lives outside the node.
struct Node {
  std::string data;
  // Open sets this when it creates the node; truncating an existing file leaves it alone, as
  // O_TRUNC does.
  uint32_t perm = 0644;
  int64_t mtime_ns = 0;
};

// Shared by the Env and each file it opens, so a handle that outlives its MemEnv still has a valid
// mutex to lock. Two rules hold between the containers: a path is in files or in dirs but not
// both, and a name is added only when its parent is in dirs.
struct MemState {
  std::mutex mu;
  std::map<std::string, std::shared_ptr<Node>> files;  // guarded by mu
  // The two seeds give the parent check somewhere to start: Mkdir wants the parent present, so
  // with an empty set no directory could be made.
  std::set<std::string> dirs{"/", "."};                // guarded by mu
};

class MemWritableFile final : public WritableFile {
 public:
  MemWritableFile(std::shared_ptr<MemState> s, std::shared_ptr<Node> n,
                  std::string path)
      : WritableFile(std::move(path)), s_(std::move(s)), n_(std::move(n)) {}

 protected:
  // Takes no lock itself, because DoWriteAt locks mu and std::mutex is not recursive. Dropping the
  // result loses nothing, since DoWriteAt here has no failing return. pos_ belongs to this handle
  // and is not covered by mu.
  Error DoAppend(std::string_view data) override {
    IgnoreError(DoWriteAt(data, pos_));
    pos_ += data.size();
    return {};
  }
  Error DoWriteAt(std::string_view data, uint64_t offset) override {
    std::lock_guard<std::mutex> l(s_->mu);
    std::string& d = n_->data;
    // Growth fills with zero bytes, which is how a hole appears. With 11 bytes stored, writing 1
    // byte at offset 14 resizes to 15 and leaves bytes 11 to 13 zero. A write inside the existing
    // data keeps the size.
    if (d.size() < offset + data.size()) d.resize(offset + data.size(), '\0');
    std::copy(data.begin(), data.end(), d.begin() + offset);
    n_->mtime_ns = NowNs();
    return {};
  }
  // Moves the position without touching the data; a gap comes into being when the next append
  // lands beyond the end.
  Error DoSeek(uint64_t offset) override {
    pos_ = offset;
    return {};
  }
  Result<uint64_t> DoSize() override {
    std::lock_guard<std::mutex> l(s_->mu);
    return static_cast<uint64_t>(n_->data.size());
  }
  // The node is the storage, so there is nothing to flush, and closing leaves the contents in
  // place for other names and handles.
  Error DoSync() override { return {}; }
  Error DoClose() override { return {}; }

 private:
  std::shared_ptr<MemState> s_;
  std::shared_ptr<Node> n_;
  uint64_t pos_ = 0;
};

// Reads the live node, not a snapshot: a write or truncation through another handle shows up in
// the next ReadAt.
class MemRandomAccessFile final : public RandomAccessFile {
 public:
  MemRandomAccessFile(std::shared_ptr<MemState> s, std::shared_ptr<Node> n,
                      std::string path)
      : RandomAccessFile(std::move(path)), s_(std::move(s)), n_(std::move(n)) {}
  Result<size_t> ReadAt(uint64_t offset, void* buf, size_t n) const override {
    std::lock_guard<std::mutex> l(s_->mu);
    const std::string& d = n_->data;
    // Must come before the subtraction below, which is unsigned and would wrap for an offset past
    // the end. At 15 bytes, a read of 8 at offset 12 gives min(8, 3) = 3.
    if (offset >= d.size()) return size_t{0};
    size_t k = std::min<uint64_t>(n, d.size() - offset);
    std::copy_n(d.data() + offset, k, static_cast<char*>(buf));
    return k;
  }
  Result<uint64_t> Size() const override {
    std::lock_guard<std::mutex> l(s_->mu);
    return static_cast<uint64_t>(n_->data.size());
  }

 private:
  std::shared_ptr<MemState> s_;
  std::shared_ptr<Node> n_;
};

// Each public method takes mu once, either itself or through Open or Move, so no method may call
// another locking one while it holds the lock. Lookups use the cleaned path, while errors carry
// the path as the caller spelled it.
class MemEnv final : public Env {
 public:
  Result<std::unique_ptr<WritableFile>> NewWritableFile(
      const std::string& path, uint32_t perm) override {
    return Open(path, perm, /*exclusive=*/false);
  }
  Result<std::unique_ptr<WritableFile>> NewExclusiveFile(
      const std::string& path, uint32_t perm) override {
    return Open(path, perm, /*exclusive=*/true);
  }

  Result<std::unique_ptr<RandomAccessFile>> NewRandomAccessFile(
      const std::string& path) override {
    std::lock_guard<std::mutex> l(s_->mu);
    const std::string p = PathClean(path);
    auto it = s_->files.find(p);
    if (it == s_->files.end()) {
      // A name absent from files may still be a directory, and the two cases get different errno
      // values.
      return Fail(NewPathError("open", path, DirFor(p) ? EISDIR : ENOENT));
    }
    return std::unique_ptr<RandomAccessFile>(
        std::make_unique<MemRandomAccessFile>(s_, it->second, path));
  }

  Error Rename(const std::string& from, const std::string& to) override {
    return Move(from, to, /*replace=*/true);
  }
  Error RenameNoReplace(const std::string& from,
                        const std::string& to) override {
    return Move(from, to, /*replace=*/false);
  }

  Error Link(const std::string& from, const std::string& to) override {
    std::lock_guard<std::mutex> l(s_->mu);
    const std::string f = PathClean(from), t = PathClean(to);
    auto it = s_->files.find(f);
    if (it == s_->files.end()) return NewLinkError("link", from, to, ENOENT);
    if (Exists(t)) return NewLinkError("link", from, to, EEXIST);
    if (!DirFor(PathDir(t))) return NewLinkError("link", from, to, ENOENT);
    // Copies the pointer, not the data: both names now share one node, and a write through either
    // is seen through the other.
    s_->files[t] = it->second;
    return {};
  }

  Error Remove(const std::string& path) override {
    std::lock_guard<std::mutex> l(s_->mu);
    const std::string p = PathClean(path);
    // Drops the name alone. The node stays alive while another link or an open handle refers to
    // it.
    if (s_->files.erase(p) > 0) return {};
    return NewPathError("remove", path, DirFor(p) ? EISDIR : ENOENT);
  }

  // The mode is ignored; Stat reports 0755 for each directory.
  Error Mkdir(const std::string& path, uint32_t) override {
    std::lock_guard<std::mutex> l(s_->mu);
    const std::string p = PathClean(path);
    if (Exists(p)) return NewPathError("mkdir", path, EEXIST);
    if (!DirFor(PathDir(p))) return NewPathError("mkdir", path, ENOENT);
    s_->dirs.insert(p);
    return {};
  }

  Error RemoveDir(const std::string& path) override {
    std::lock_guard<std::mutex> l(s_->mu);
    const std::string p = PathClean(path);
    if (!DirFor(p)) {
      return NewPathError("remove", path, Exists(p) ? ENOTDIR : ENOENT);
    }
    // Refusing here keeps the rule that each entry's parent exists; otherwise the children would
    // stay in the maps with no directory above them.
    if (!Children(p).empty()) return NewPathError("remove", path, ENOTEMPTY);
    s_->dirs.erase(p);
    return {};
  }

  // Nothing needs flushing, but the lookup stays so that syncing a missing directory fails as it
  // does on disk.
  Error SyncDir(const std::string& dir) override {
    std::lock_guard<std::mutex> l(s_->mu);
    if (!DirFor(PathClean(dir))) return NewPathError("open", dir, ENOENT);
    return {};
  }

  Error SyncFile(const std::string& path) override {
    std::lock_guard<std::mutex> l(s_->mu);
    const std::string p = PathClean(path);
    if (s_->files.find(p) == s_->files.end() && !DirFor(p)) {
      return NewPathError("open", path, ENOENT);
    }
    return {};
  }

  Result<std::vector<DirEntry>> ListDir(const std::string& dir) override {
    std::lock_guard<std::mutex> l(s_->mu);
    const std::string p = PathClean(dir);
    if (!DirFor(p)) {
      return Fail(NewPathError("open", dir, Exists(p) ? ENOTDIR : ENOENT));
    }
    return Children(p);
  }

  Result<FileStat> Stat(const std::string& path) override {
    std::lock_guard<std::mutex> l(s_->mu);
    const std::string p = PathClean(path);
    FileStat st;
    if (auto it = s_->files.find(p); it != s_->files.end()) {
      st.size = it->second->data.size();
      st.mode = it->second->perm;
      st.mtime_ns = it->second->mtime_ns;
      return st;
    }
    if (DirFor(p)) {
      st.mode = kModeDir | 0755;
      return st;
    }
    return Fail(NewPathError("stat", path, ENOENT));
  }

 private:
  // REQUIRES: s_->mu held.
  bool DirFor(const std::string& p) const { return s_->dirs.contains(p); }
  bool Exists(const std::string& p) const {
    return DirFor(p) || s_->files.contains(p);
  }
  // Direct children of dir, found by scanning both containers in full, so the cost grows with the
  // whole Env. The p != dir test keeps a directory out of its own listing even if PathDir gives
  // the path back unchanged.
  std::vector<DirEntry> Children(const std::string& dir) const {
    std::vector<DirEntry> out;
    auto child = [&](const std::string& p) -> bool {
      return p != dir && PathDir(p) == dir;
    };
    for (const auto& [p, n] : s_->files) {
      if (child(p)) out.push_back(DirEntry{PathBase(p), 0});
    }
    for (const std::string& p : s_->dirs) {
      if (child(p)) out.push_back(DirEntry{PathBase(p), kModeDir});
    }
    // Files and directories were gathered in two passes, so a sort is needed to merge them into
    // one order by name.
    std::sort(out.begin(), out.end(), [](const DirEntry& a, const DirEntry& b) {
      return a.name < b.name;
    });
    return out;
  }

  Result<std::unique_ptr<WritableFile>> Open(const std::string& path,
                                             uint32_t perm, bool exclusive) {
    std::lock_guard<std::mutex> l(s_->mu);
    const std::string p = PathClean(path);
    if (DirFor(p)) return Fail(NewPathError("open", path, EISDIR));
    if (!DirFor(PathDir(p))) return Fail(NewPathError("open", path, ENOENT));
    // operator[] inserts an empty slot for a new name. The parent and directory checks come first
    // so that a refused open leaves no null node behind; after this line an empty slot is filled
    // at once.
    std::shared_ptr<Node>& n = s_->files[p];
    if (n && exclusive) return Fail(NewPathError("open", path, EEXIST));
    if (!n) {
      n = std::make_shared<Node>();
      // Imitates a umask of 022 for plain creation: 0666 becomes 0644. Exclusive creation keeps
      // perm exactly, matching the fchmod in the POSIX Env.
      n->perm = exclusive ? perm : perm & ~0022u;
    }
    n->data.clear();  // O_TRUNC keeps the node: links see it too
    n->mtime_ns = NowNs();
    return std::unique_ptr<WritableFile>(
        std::make_unique<MemWritableFile>(s_, n, path));
  }

  Error Move(const std::string& from, const std::string& to, bool replace) {
    std::lock_guard<std::mutex> l(s_->mu);
    const std::string f = PathClean(from), t = PathClean(to);
    auto it = s_->files.find(f);
    if (it == s_->files.end()) return NewLinkError("rename", from, to, ENOENT);
    if (!DirFor(PathDir(t))) return NewLinkError("rename", from, to, ENOENT);
    if (DirFor(t)) return NewLinkError("rename", from, to, EISDIR);
    if (!replace && s_->files.contains(t)) {
      return NewLinkError("rename", from, to, EEXIST);
    }
    // Holds the node before the erase, which invalidates it and drops the map's reference. This
    // also makes a rename onto the same name work: the slot goes and comes back with the same
    // node. Handles on a replaced target keep the old node.
    std::shared_ptr<Node> n = it->second;
    s_->files.erase(it);
    s_->files[t] = std::move(n);
    return {};
  }

  std::shared_ptr<MemState> s_ = std::make_shared<MemState>();
};

}  // namespace

std::unique_ptr<Env> NewMemEnv() { return std::make_unique<MemEnv>(); }

}  // namespace base
