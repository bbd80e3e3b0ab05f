/*
 * Gathers facts about a path from statfs, the mount table, sysfs and cgroup files, and guards the
 * directories that the program names in shared places. Probe is the centre: it checks privacy
 * first, then climbs to the nearest existing directory, measures that, and matches it to a mount.
 * DataCandidatesOf runs Probe on discovered disks and drops those that share a file system. The
 * root directories for proc, cgroup and sysfs are process-wide state behind one mutex, and the
 * parsed mount table is cached behind another. PrivateDir and CheckPrivate share one walk and
 * differ in whether a missing component is created or ends it.
 */
#include "zodoriduvi/storageplan/probes.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <mutex>

#include "base/crypto.h"
#include "base/encoding.h"
#include "base/files.h"
#include "base/gofmt.h"
#include "base/json_writer.h"
#include "base/paths.h"
#include "base/strconv.h"
#include "base/strings.h"
#include "zodoriduvi/clistore/routines.h"
#include "zodoriduvi/disk/discovery.h"

namespace zodoriduvi::storageplan {

namespace {

std::mutex roots_mu;
// Takes no lock itself; CurrentRoots and SetRoots hold roots_mu around the call. The object is
// never deleted, so no destructor runs on it at exit.
Roots& RootsRef() {
  static Roots* roots = new Roots();
  return *roots;
}

bool IsMemoryFs(std::string_view type) {
  return type == "tmpfs" || type == "ramfs";
}

// A mount source names a block device only when it is one plain component.
bool PlainDeviceName(std::string_view name) {
  // "." and ".." are made only of characters allowed below, so they need their own test; joined to
  // the sysfs directory they would name that directory or its parent. A slash is not allowed, so
  // "mapper/vg-root" is refused too.
  if (name.empty() || name == "." || name == "..") return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
           (c >= '0' && c <= '9') || c == '.' || c == '_' || c == ':' ||
           c == '-';
  });
}

// A file that cannot be read counts as "no". Trimming matters because sysfs values end in a
// newline.
bool HoldsOne(const std::string& path) {
  base::Result<std::string> v = base::ReadFile(path);
  return v && base::TrimSpace(*v) == "1";
}

}  // namespace

bool IsRemovable(const disk::Disk& d) {
  if (base::PathBase(d.root).find("usb") != std::string::npos) return true;
  std::string_view dev = d.device;
  if (!dev.starts_with("/dev/")) return false;
  dev.remove_prefix(5);
  if (!PlainDeviceName(dev)) return false;
  // Entries in /sys/class/block are symbolic links, so the link must be resolved before its parent
  // means anything. For a partition such as sdb1 the real directory lies inside that of the disk
  // sdb, and only the disk has a "removable" file; hence the second lookup one level up.
  base::Result<std::string> dir = base::EvalSymlinks(
      base::PathJoin({CurrentRoots().sys_block, std::string(dev)}));
  if (!dir) return false;
  return HoldsOne(*dir + "/removable") ||
         HoldsOne(base::PathDir(*dir) + "/removable");
}

namespace {

base::Error NotPrivate(const std::string& dir) {
  return base::NewError("storage path " + base::Quote(dir) +
                            " is not a private directory of this user",
                        base::Category::kInvalidArgument);
}

// Index of the first program-named component of `parts`; parts.size() when
// none. *shared_parent is set when that component is ".tessarine", the
// per-disk directory that holds one private "uid-<uid>" per user.
size_t FirstNamed(const std::vector<std::string>& parts, bool* shared_parent) {
  // For uid 1000, "/data/.tessarine/uid-1000/snapshots" gives index 1 with *shared_parent set, and
  // "/tmp/tessarine-1000/x" gives index 1 without it. A ".tessarine" that is not followed by this
  // user's own directory does not count, and the search goes on below it.
  std::string uid = UidText();
  *shared_parent = false;
  for (size_t i = 0; i < parts.size(); ++i) {
    const std::string& c = parts[i];
    if (c == "tessarine-" + uid || c == ".tessarine-" + uid ||
        c == ".tessarine-" + uid + "-scratch") {
      return i;
    }
    if (c == ".tessarine" && i + 1 < parts.size() &&
        parts[i + 1] == "uid-" + uid) {
      *shared_parent = true;
      return i;
    }
  }
  return parts.size();
}

// Drops the empty pieces that the leading slash leaves, so "/" gives an empty list. Prefix turns
// the first n parts back into an absolute path, and gives "/" for n = 0.
std::vector<std::string> Components(const std::string& abs) {
  std::vector<std::string> parts;
  for (std::string_view p : base::Split(abs, "/")) {
    if (!p.empty()) parts.emplace_back(p);
  }
  return parts;
}

std::string Prefix(const std::vector<std::string>& parts, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += "/" + parts[i];
  return out.empty() ? "/" : out;
}

// lstat check of one component; ENOENT reported through *missing.
base::Error CheckComponent(const std::string& dir, bool shared_parent,
                           bool* missing) {
  *missing = false;
  struct stat st;
  // lstat does not follow links, so a symbolic link fails the directory test below even when its
  // target would pass.
  if (::lstat(dir.c_str(), &st) != 0) {
    if (errno == ENOENT) {
      *missing = true;
      return {};
    }
    return base::NewPathError("lstat", dir, errno);
  }
  // Root may own only the shared ".tessarine" level. The mask 022 covers write permission for
  // group and others: 0755 passes, 0775 does not, and read permission is not looked at.
  bool owner_ok = st.st_uid == ::geteuid() || (shared_parent && st.st_uid == 0);
  if (!S_ISDIR(st.st_mode) || !owner_ok || (st.st_mode & 022) != 0) {
    return NotPrivate(dir);
  }
  return {};
}

// Checks the path from its first program-named component downwards, top first, so a directory is
// accepted before anything inside it is looked at or made. With create unset, the first missing
// component ends the walk with success, since nothing can exist below it. Without a named
// component `first` equals parts.size(): the loop does not run, and with create set the whole path
// is made by MkdirAll.
base::Error WalkPrivate(std::string_view path, bool create) {
  base::Result<std::string> abs = base::PathAbs(path);
  if (!abs) return abs.error();
  std::vector<std::string> parts = Components(*abs);
  bool shared_parent = false;
  size_t first = FirstNamed(parts, &shared_parent);
  if (create) {
    std::string above = Prefix(parts, first);
    if (base::Error err = base::MkdirAll(above, 0700)) return err;
  }
  for (size_t i = first; i < parts.size(); ++i) {
    std::string dir = Prefix(parts, i + 1);
    bool missing = false;
    // The root-owner exception holds for ".tessarine" alone; "uid-<uid>" right below it must
    // belong to this user.
    bool shared = shared_parent && i == first;
    if (base::Error err = CheckComponent(dir, shared, &missing)) return err;
    if (!missing) continue;
    if (!create) return {};
    // EEXIST is no failure here, because another process may have created the directory after the
    // check above. Its owner and mode are then judged by the second check.
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
      return base::NewPathError("mkdir", dir, errno);
    }
    // Whoever made it, it must pass now.
    if (base::Error err = CheckComponent(dir, shared, &missing)) return err;
    // The directory vanished again between mkdir and the check. Going on would try to create the
    // next component inside a missing parent.
    if (missing) return base::NewPathError("mkdir", dir, ENOENT);
  }
  return {};
}

// The parsed mount table, read again only when the kernel reports a change:
// a scan's storage check probes at every free-space check, and the table
// changes rarely. The kernel flags a change on an open mountinfo file with
// POLLPRI | POLLERR until the file is read again.
struct MountCache {
  std::mutex mu;
  std::string path;
  int fd = -1;
  std::shared_ptr<const std::vector<disk::Mount>> mounts;
};

MountCache& Cache() {
  static MountCache* cache = new MountCache();
  return *cache;
}

base::Result<std::string> ReadAllFrom(int fd, const std::string& path) {
  // The descriptor is reused, so after an earlier read its offset stands at the end; without the
  // rewind the next read would return nothing.
  if (::lseek(fd, 0, SEEK_SET) < 0) {
    return base::Fail(base::NewPathError("seek", path, errno));
  }
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Fail(base::NewPathError("read", path, errno));
    }
    if (n == 0) return out;
    out.append(buf, static_cast<size_t>(n));
  }
}

base::Result<std::shared_ptr<const std::vector<disk::Mount>>> MountTable(
    const std::string& path) {
  MountCache& c = Cache();
  // Held through polling, reading and parsing, so callers that arrive together wait and then share
  // one parsed table.
  std::lock_guard<std::mutex> lock(c.mu);
  // Another path, as after SetRoots, or a descriptor closed by a failure, starts from scratch. The
  // old table is dropped with the old descriptor, so a table from one root is not returned for
  // another.
  if (c.path != path || c.fd < 0) {
    if (c.fd >= 0) ::close(c.fd);
    c.fd = -1;
    c.mounts.reset();
    c.path = path;
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return base::Fail(base::NewPathError("open", path, errno));
    c.fd = fd;
  }
  if (c.mounts) {
    // The file is always readable (POLLIN); only POLLPRI | POLLERR tell of a
    // change since the last poll.
    struct pollfd p = {c.fd, POLLPRI, 0};
    // A timeout of 0 makes this a check without waiting. POLLERR is reported without being asked
    // for, which is why only POLLPRI is requested. If poll itself fails, the code falls through
    // and reads the file again.
    if (::poll(&p, 1, 0) >= 0 && (p.revents & (POLLPRI | POLLERR)) == 0) {
      return c.mounts;
    }
  }
  base::Result<std::string> text = ReadAllFrom(c.fd, path);
  if (!text) {
    ::close(c.fd);
    // After a failed read, the next call opens the file anew instead of reusing this descriptor.
    c.fd = -1;
    c.mounts.reset();
    return base::Fail(text.error());
  }
  base::Result<std::vector<disk::Mount>> parsed = disk::ParseMountInfo(*text);
  if (!parsed) {
    // The old table must go as well: the poll may already have reported this change, and a later
    // one that reports nothing would then return outdated mounts. Without a table the next call
    // reads again.
    c.mounts.reset();
    return base::Fail(parsed.error());
  }
  c.mounts =
      std::make_shared<const std::vector<disk::Mount>>(std::move(*parsed));
  return c.mounts;
}

}  // namespace

const Roots& CurrentRoots() {
  std::lock_guard<std::mutex> lock(roots_mu);
  return RootsRef();
}

Roots SetRoots(Roots roots) {
  std::lock_guard<std::mutex> lock(roots_mu);
  // The old roots are copied out before being replaced, so a test can pass them back to restore
  // the previous state.
  Roots old = RootsRef();
  RootsRef() = std::move(roots);
  return old;
}

void WriteJson(base::JsonWriter& w, const Candidate& c) {
  w.BeginObject();
  w.Field("path", c.path);
  w.Field("mountPath", c.mount_path);
  w.Field("filesystemIdentity", c.identity);
  w.Field("filesystem", c.filesystem);
  // Byte counts are written as quoted decimals, which keeps values above 2^53 exact for readers
  // that hold numbers as doubles. ReadJson must take the same two fields through Quoted and use
  // the same keys.
  w.Field("totalBytes", base::JsonQuoted(c.total_bytes));
  w.Field("availableBytes", base::JsonQuoted(c.available_bytes));
  w.Field("system", c.system);
  w.Field("local", c.local);
  w.Field("persistent", c.persistent);
  w.Field("writable", c.writable);
  w.Field("removable", c.removable);
  w.Field("temporary", c.temporary);
  w.FieldOmitEmpty("rejectedReason", c.rejected_reason);
  w.EndObject();
}

void ReadJson(base::JsonFields& f, Candidate& c) {
  f.Field("path", &c.path);
  f.Field("mountPath", &c.mount_path);
  f.Field("filesystemIdentity", &c.identity);
  f.Field("filesystem", &c.filesystem);
  f.Quoted("totalBytes", &c.total_bytes);
  f.Quoted("availableBytes", &c.available_bytes);
  f.Field("system", &c.system);
  f.Field("local", &c.local);
  f.Field("persistent", &c.persistent);
  f.Field("writable", &c.writable);
  f.Field("removable", &c.removable);
  f.Field("temporary", &c.temporary);
  f.Field("rejectedReason", &c.rejected_reason);
}

base::Result<FilesystemFacts> Filesystem(const std::string& dir) {
  base::Result<disk::Statfs> st = disk::StatfsAt(dir);
  if (!st) return base::Fail(st.error());
  FilesystemFacts f;
  f.total_bytes = st->capacity.total_bytes;
  f.available_bytes = st->capacity.available_bytes;
  f.identity = st->fsid;
  f.read_only = st->read_only;
  return f;
}

// Climbs from the canonical path until stat succeeds, so that a location not created yet can still
// be measured. With only "/data" present, "/data/.tessarine/uid-1000/snapshots" takes three steps
// up and gives "/data". A file in place of a directory is an error, not a reason to climb on.
base::Result<std::string> NearestDirectory(std::string_view path) {
  base::Result<std::string> canonical = clistore::Canonical(path);
  if (!canonical) return canonical;
  std::string dir = *canonical;
  for (;;) {
    struct stat st;
    if (::stat(dir.c_str(), &st) == 0) {
      if (!S_ISDIR(st.st_mode)) return base::Fail(kErrNotDirectory);
      return dir;
    }
    base::Error err = base::NewPathError("stat", dir, errno);
    // Only a missing entry allows a step up. After a denied access, for example, a directory
    // higher up might lie on another file system and give the wrong facts.
    if (errno != ENOENT) return base::Fail(err);
    std::string parent = base::PathDir(dir);
    // At the root the parent is the directory itself, so without this test the loop would not end.
    if (parent == dir) return base::Fail(err);
    dir = parent;
  }
}

base::Error Probe(std::string_view path, Candidate* out) {
  Candidate& c = *out;
  // Resets the caller's object first, so nothing from an earlier probe survives. The three flags
  // start as true and are narrowed below; an early return leaves them so, and the caller must look
  // at the error first.
  c = Candidate{};
  c.path = std::string(path);
  c.local = c.persistent = c.writable = true;
  if (base::Error err = CheckPrivate(path)) return err;
  base::Result<std::string> canonical = clistore::Canonical(path);
  if (!canonical) return canonical.error();
  c.path = *canonical;
  base::Result<std::string> dir = NearestDirectory(c.path);
  if (!dir) return dir.error();
  base::Result<FilesystemFacts> fs = Filesystem(*dir);
  if (!fs) return fs.error();
  c.total_bytes = fs->total_bytes;
  c.available_bytes = fs->available_bytes;
  c.identity = fs->identity;
  base::Result<std::shared_ptr<const std::vector<disk::Mount>>> mounts =
      MountTable(CurrentRoots().proc + "/self/mountinfo");
  if (!mounts) return mounts.error();
  // Tested on the nearest existing directory, because the path itself may not exist yet. Creating
  // an entry there takes both write and search permission, and a read-only mount rules it out.
  c.writable = !fs->read_only && ::access(dir->c_str(), W_OK | X_OK) == 0;
  // The longest mount point that contains the directory; among stacked
  // mounts at the same point the last one in the table is the one visible.
  const disk::Mount* best = nullptr;
  // For "/data/x" both "/" and "/data" match, and the longer one wins. Mount points of equal
  // length that contain the same directory are the same path, so ">=" lets the later of two
  // stacked mounts replace the earlier; ">" would keep the hidden one.
  for (const disk::Mount& m : **mounts) {
    if (!disk::Within(m.path, *dir)) continue;
    if (best == nullptr || m.path.size() >= best->path.size()) best = &m;
  }
  // Not an error: the candidate is returned with its sizes and a rejection, while its mount path
  // and file system type stay empty.
  if (best == nullptr) {
    c.rejected_reason = std::string(kRejectMountIdentityUnavailable);
    return {};
  }
  c.mount_path = best->path;
  c.filesystem = best->fs_type;
  c.system = best->path == "/";
  c.persistent = !IsMemoryFs(best->fs_type);
  // The prefix test also covers types such as "fuse.sshfs" and "fuseblk", so every FUSE mount
  // counts as not local.
  c.local = !(best->fs_type == "nfs" || best->fs_type == "nfs4" ||
              best->fs_type == "cifs" || best->fs_type.starts_with("fuse"));
  return {};
}

std::vector<Candidate> DataCandidates(const base::Context& ctx) {
  base::Result<std::vector<disk::Disk>> disks = disk::Discover(ctx);
  // A failed discovery looks the same to the caller as a machine without data disks.
  if (!disks) return {};
  return DataCandidatesOf(*disks);
}

std::vector<Candidate> DataCandidatesOf(const std::vector<disk::Disk>& disks) {
  std::vector<Candidate> out;
  static constexpr std::string_view kSuitable[] = {
      "xfs", "zfs", "ext2", "ext3", "ext4", "f2fs", "btrfs"};
  for (const disk::Disk& d : disks) {
    if (d.system || d.scope == disk::kScopeMountedSubtree ||
        d.fs_type == "aufs" || d.fs_type == "overlay") {
      continue;
    }
    Candidate c;
    std::string path =
        base::PathJoin({d.root, ".tessarine", "uid-" + UidText(), "snapshots"});
    // A disk whose probe fails, for instance because its directory is not private, is left out
    // altogether and not listed as rejected.
    if (Probe(path, &c)) continue;
    // Disks are matched by file system identity, so one file system mounted at two places gives
    // one candidate, the first in discovery order. Two entries would offer the same free space
    // twice.
    if (std::any_of(out.begin(), out.end(), [&](const Candidate& o) {
          return o.identity == c.identity;
        })) {
      continue;
    }
    // An unsuitable type is kept with a reason instead of being dropped, so that a plan can still
    // show it.
    if (std::find(std::begin(kSuitable), std::end(kSuitable), d.fs_type) ==
        std::end(kSuitable)) {
      c.rejected_reason = std::string(kRejectUnsuitableFilesystem);
    }
    c.removable = IsRemovable(d);
    out.push_back(std::move(c));
  }
  return out;
}

// Starts from MemAvailable and only ever lowers it. With 8 GiB available, a group limit of 2 GiB
// and 1.5 GiB in use, the result is 512 MiB. If meminfo cannot be read or has no such line, the
// result is 0, which the groups cannot raise.
uint64_t MemoryAvailable() {
  const Roots roots = CurrentRoots();
  base::Result<std::string> meminfo = base::ReadFile(roots.proc + "/meminfo");
  if (!meminfo) return 0;
  uint64_t available = 0;
  for (std::string_view line : base::Split(*meminfo, "\n")) {
    std::vector<std::string_view> f = base::Fields(line);
    if (f.size() < 2 || f[0] != "MemAvailable:") continue;
    base::Result<uint64_t> kib = base::ParseUint(f[1], 10, 64);
    // meminfo counts in KiB. A value that would overflow when multiplied by 1024 counts as 0, like
    // one that does not parse.
    available = kib && *kib <= UINT64_MAX / 1024 ? *kib * 1024 : 0;
  }
  // The headroom of the process's own control group and of every group
  // above it, so that a container's limit counts, not only the root's.
  base::Result<std::string> groups =
      base::ReadFile(roots.proc + "/self/cgroup");
  std::vector<std::string> dirs;
  const std::string top = base::PathClean(roots.cgroup);
  if (groups) {
    for (std::string_view line : base::Split(*groups, "\n")) {
      // "0::" marks the unified hierarchy; lines of other hierarchies are skipped. Cutting three
      // characters keeps the slash, so "0::/a/b" gives the directories a/b, a and the top, in that
      // order.
      if (!line.starts_with("0::/")) continue;
      std::string dir =
          base::PathClean(top + "/" + std::string(line.substr(3)));
      // The test keeps a path with ".." parts from leading outside the hierarchy, and the break
      // stops at the top before the parent step would leave it.
      while (base::PathWithin(top, dir)) {
        dirs.push_back(dir);
        if (dir == top) break;
        dir = base::PathDir(dir);
      }
    }
  }
  // Without a usable group line, the limit at the top directory still counts.
  if (dirs.empty()) dirs.push_back(top);
  for (const std::string& dir : dirs) {
    base::Result<std::string> max = base::ReadFile(dir + "/memory.max");
    base::Result<std::string> cur = base::ReadFile(dir + "/memory.current");
    if (!max || !cur) continue;
    base::Result<uint64_t> limit =
        base::ParseUint(base::TrimSpace(*max), 10, 64);
    // A group without a limit holds the word "max", which does not parse as a number, so it is
    // passed over.
    if (!limit) continue;
    base::Result<uint64_t> used =
        base::ParseUint(base::TrimSpace(*cur), 10, 64);
    uint64_t u = used ? *used : 0;
    // Usage can reach or pass the limit; the comparison keeps the unsigned subtraction from
    // wrapping to a huge headroom.
    uint64_t headroom = u >= *limit ? 0 : *limit - u;
    available = std::min(available, headroom);
  }
  return available;
}

bool Existing(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  // Only a missing directory counts as empty. One that cannot be opened for another reason is
  // reported as holding something, so the caller does not take it for unused.
  if (d == nullptr) return errno != ENOENT;
  base::ScopeExit close([d] { ::closedir(d); });
  for (;;) {
    // readdir returns null both at the end and on failure, and only errno tells them apart, so it
    // must be cleared before each call. A failure again counts as "something is there".
    errno = 0;
    struct dirent* e = ::readdir(d);
    if (e == nullptr) return errno != 0;
    std::string_view name = e->d_name;
    if (name != "." && name != "..") return true;
  }
}

std::string Key(std::string_view text) {
  return base::HexEncode(base::Sha256(text)).substr(0, 24);
}

std::string UidText() { return std::to_string(::getuid()); }

base::Error CheckPrivate(std::string_view path) {
  return WalkPrivate(path, false);
}

base::Error PrivateDir(std::string_view path) {
  return WalkPrivate(path, true);
}

// Finds only where the first value ends and leaves its syntax to the decoder: brackets are counted
// without matching their kinds, and an unclosed value is returned as it stands. A file longer than
// the limit is cut, so data beyond 64 KiB is not examined.
base::Result<std::string> ReadMetadataValue(const std::string& path) {
  base::Result<std::string> data =
      clistore::ReadFilePrefix(path, kMaxMetadataBytes);
  if (!data) return data;
  // Find where the first value ends; whatever follows but white space is a
  // second value or trailing data.
  const std::string& s = *data;
  auto space = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
  };
  size_t i = 0;
  while (i < s.size() && space(s[i])) ++i;
  size_t start = i;
  // `depth` counts open brackets outside strings. In {"a":"}"} the brace inside the string is
  // ignored, and the value ends at the last character.
  int depth = 0;
  bool in_string = false;
  for (; i < s.size(); ++i) {
    char c = s[i];
    if (in_string) {
      if (c == '\\') {
        // Skips the escaped character, so \" does not end the string. After a backslash at the
        // very end this moves `i` past the text, which the min below corrects.
        ++i;
      } else if (c == '"') {
        in_string = false;
        if (depth == 0) {
          ++i;
          break;
        }
      }
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '{' || c == '[') {
      ++depth;
    } else if (c == '}' || c == ']') {
      // Ends the value when the outermost bracket closes; "<=" also stops at a closing bracket
      // that was never opened.
      if (--depth <= 0) {
        ++i;
        break;
      }
    } else if (depth == 0 && (space(c) || c == '{' || c == '[')) {
      // A bare number or word has no closing mark, so white space ends it: in "12 34" the value is
      // "12", and the "34" is then found as trailing data.
      break;
    }
  }
  size_t end = std::min(i, s.size());
  for (size_t j = end; j < s.size(); ++j) {
    if (!space(s[j])) return base::Fail(kErrInvalidMetadata);
  }
  return s.substr(start, end - start);
}

}  // namespace zodoriduvi::storageplan
