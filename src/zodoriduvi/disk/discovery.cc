/*
 * Finds the disks of a Linux system from its mount table. Discover reads and parses the table, and
 * Observe groups the mounts by device and file system type and turns each group into a Disk,
 * asking the Probes for identity, capacity and directory checks, so a caller can replace the
 * system calls. When "/" is an overlay, the disk holding its writable layer is presented as the
 * system disk, or a substitute is made if no system disk was found. Select picks one disk from
 * such a list, and Validate runs discovery again to see whether a Disk kept from earlier still
 * describes the same mounts.
 */
#include "zodoriduvi/disk/discovery.h"

#include <sys/statfs.h>
#include <sys/statvfs.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <map>

#include "base/crypto.h"
#include "base/encoding.h"
#include "base/files.h"
#include "base/gofmt.h"
#include "base/json_writer.h"
#include "base/oserror.h"
#include "base/paths.h"
#include "base/strconv.h"
#include "base/strings.h"
#include "zodoriduvi/clistore/routines.h"

namespace zodoriduvi::disk {

namespace {

// The stated size must match the list: too many names do not compile, and too few would leave
// empty entries, so that an empty type would count as pseudo. The lookup is linear and does not
// depend on the order.
constexpr std::array<std::string_view, 27> kPseudoFilesystems = {
    "bpf",
    "nfsd",
    "nsfs",
    "proc",
    "ramfs",
    "sysfs",
    "tmpfs",
    "autofs",
    "cgroup",
    "devpts",
    "mqueue",
    "pstore",
    "cgroup2",
    "debugfs",
    "fusectl",
    "tracefs",
    "configfs",
    "devtmpfs",
    "efivarfs",
    "squashfs",
    "hugetlbfs",
    "fuse.lxcfs",
    "rpc_pipefs",
    "securityfs",
    "binfmt_misc",
    "fuse.gvfsd-fuse",
    "fuse.gvfs-fuse-daemon"};

// Mounts that never become disks: pseudo file systems, overlays, and aufs
// anywhere but at "/".
bool LeftOut(const Mount& m) {
  if (IsPseudoFilesystem(m.fs_type)) return true;
  // An overlay at "/" is not lost by this: Observe looks it up separately from the groups.
  if (m.fs_type == "overlay") return true;
  return m.fs_type == "aufs" && m.path != "/";
}

void SortStrings(std::vector<std::string>& v) { std::sort(v.begin(), v.end()); }

}  // namespace

bool IsPseudoFilesystem(std::string_view fs_type) {
  return std::find(kPseudoFilesystems.begin(), kPseudoFilesystems.end(),
                   fs_type) != kPseudoFilesystems.end();
}

// The kernel writes blanks and backslashes in mount fields as a backslash and three octal digits:
// "a\040b" becomes "a b", since octal 040 is 32, the space.
base::Result<std::string> UnescapeMountField(std::string_view field) {
  std::string out;
  out.reserve(field.size());
  for (size_t i = 0; i < field.size(); ++i) {
    if (field[i] != '\\') {
      out.push_back(field[i]);
      continue;
    }
    // Three characters must follow the backslash. For "\04" at i = 0 the test is 3 >= 3, so the
    // cut-off escape is refused instead of read past the end.
    if (i + 3 >= field.size()) return base::Fail(kErrInvalidMountEscape);
    // Base 8 with an 8-bit limit, so values up to \377 pass and \400 fails.
    base::Result<uint64_t> v = base::ParseUint(field.substr(i + 1, 3), 8, 8);
    if (!v) return base::Fail(v.error());
    out.push_back(static_cast<char>(*v));
    // Skips the three digits; the loop's own increment steps over the backslash.
    i += 3;
  }
  return out;
}

// Each line has six fixed fields, then any number of optional ones, then a lone "-" and the type,
// source and super options. One malformed line fails the whole parse, so callers never work from a
// partial table.
base::Result<std::vector<Mount>> ParseMountInfo(std::string_view text) {
  std::vector<Mount> out;
  std::vector<std::string_view> lines = base::Split(text, "\n");
  for (size_t n = 0; n < lines.size(); ++n) {
    std::string_view line = lines[n];
    if (base::TrimSpace(line).empty()) continue;
    std::vector<std::string_view> f = base::Fields(line);
    // The value f.size() stands for "no separator found".
    size_t sep = f.size();
    for (size_t i = 0; i < f.size(); ++i) {
      if (f[i] == "-") {
        sep = i;
        break;
      }
    }
    // The shortest valid line has six fields, the dash and three more, ten in all. The test for a
    // missing separator must come before the subtraction, which would wrap around for sep ==
    // f.size().
    if (f.size() < 10 || sep == f.size() || sep < 6 || f.size() - sep - 1 < 3) {
      return base::Fail(kErrInvalidMountInfo);
    }
    base::Result<std::string> root = UnescapeMountField(f[3]);
    if (!root) return base::Fail(root.error());
    base::Result<std::string> path = UnescapeMountField(f[4]);
    if (!path) return base::Fail(path.error());
    base::Result<std::string> source = UnescapeMountField(f[sep + 2]);
    if (!source) return base::Fail(source.error());
    // The options kept are the super options after the dash, not the per-mount ones in f[5].
    // Observe depends on that, because an overlay's upperdir is listed there.
    Mount m{std::string(f[0]),  std::string(f[1]),      std::string(f[2]),
            std::move(*root),   std::move(*path),       std::string(f[sep + 1]),
            std::move(*source), std::string(f[sep + 3])};
    // Counts from 1 and includes blank lines, so the number matches the line in the table.
    std::string line_no = std::to_string(n + 1);
    if (!m.path.starts_with("/")) {
      return base::Fail(base::NewError(
          "mountinfo line " + line_no + ": nonabsolute mount point " +
              base::Quote(m.path) + " (" + m.fs_type + ")",
          base::Category::kCorrupt));
    }
    // Pseudo file systems are let through because some have roots that are not paths, such as the
    // net:[...] names of nsfs.
    if (!m.root.starts_with("/") && !IsPseudoFilesystem(m.fs_type)) {
      return base::Fail(base::NewError(
          "mountinfo line " + line_no + ": nonabsolute mount root " +
              base::Quote(m.root) + " (" + m.fs_type + ")",
          base::Category::kCorrupt));
    }
    out.push_back(std::move(m));
  }
  return out;
}

// Reads the table of this process's own mount namespace, so inside a container it shows the
// container's mounts.
base::Result<std::vector<Mount>> Mounts() {
  base::Result<std::string> text = base::ReadFile("/proc/self/mountinfo");
  if (!text) return base::Fail(text.error());
  return ParseMountInfo(*text);
}

// Signed words in a fixed layout, such as {[3 -7]}. The text goes into the disk id, so changing
// the layout changes ids.
std::string FsidText(int32_t w0, int32_t w1) {
  return "{[" + std::to_string(w0) + " " + std::to_string(w1) + "]}";
}

// Used space counts from all free blocks, available space only from those open to ordinary users,
// so the two may add up to less than the total. With 100 blocks, 20 free and 15 available, 80 are
// used and the percentage is 80 * 100 / 95, about 84.2. An empty file system gives 0 instead of a
// division by zero. `free` must not exceed `total`, as the subtraction is unsigned.
Capacity CapacityFromBlocks(uint64_t block_size, uint64_t total, uint64_t free,
                            uint64_t available) {
  Capacity c;
  c.total_bytes = total * block_size;
  c.used_bytes = (total - free) * block_size;
  c.available_bytes = available * block_size;
  double used = static_cast<double>(c.used_bytes);
  double sum = used + static_cast<double>(c.available_bytes);
  c.used_percent = sum == 0 ? 0 : used * 100 / sum;
  return c;
}

base::Result<Statfs> StatfsAt(const std::string& path) {
  struct statfs st;
  if (::statfs(path.c_str(), &st) != 0) {
    return base::Fail(base::NewPathError("statfs", path, errno));
  }
  Statfs out;
  out.capacity = CapacityFromBlocks(static_cast<uint64_t>(st.f_frsize),
                                    st.f_blocks, st.f_bfree, st.f_bavail);
  out.fsid = FsidText(st.f_fsid.__val[0], st.f_fsid.__val[1]);
  out.read_only = (st.f_flags & ST_RDONLY) != 0;
  return out;
}

Probes SystemProbes() {
  Probes p;
  p.statfs = StatfsAt;
  p.identity = [](const std::string& path) {
    return clistore::FileIdentity(path);
  };
  p.is_dir = [](const std::string& path) {
    struct stat st;
    // stat follows symbolic links, and any failure counts as "not a directory".
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
  };
  return p;
}

// 64 hex characters. Scope tokens use them all, while disk ids keep the first 20.
std::string Token(std::string_view text) {
  return base::HexEncode(base::Sha256(text));
}

bool Within(std::string_view root, std::string_view path) {
  return base::PathWithin(root, path);
}

// Fingerprint of a disk and of the mounts that shape it. It takes the whole table, pseudo file
// systems included, so even a tmpfs mounted below the root changes the token.
std::string ScopeToken(const std::vector<Mount>& mounts, const Disk& disk) {
  std::vector<std::string> parts = {disk.id, disk.root, disk.search_root,
                                    disk.scope};
  if (disk.visible_mounts) {
    for (const std::string& p : *disk.visible_mounts) {
      parts.push_back("display-mount:" + p);
    }
  }
  for (const Mount& m : mounts) {
    // An overlay system disk has its root at the backing mount, which need not contain "/", so the
    // mount at "/" is added explicitly.
    if (Within(disk.root, m.path) || (disk.system && m.path == "/")) {
      parts.push_back(m.id + ":" + m.device + ":" + m.root + ":" + m.path +
                      ":" + m.fs_type + ":" + m.options);
    }
  }
  // Sorting makes the token independent of the order of the mount table.
  SortStrings(parts);
  return Token(base::Join(parts, "\n"));
}

base::Result<std::vector<Disk>> Discover(const base::Context& ctx) {
  return Discover(ctx, SystemProbes());
}

base::Result<std::vector<Disk>> Discover(const base::Context& ctx,
                                         const Probes& probes) {
  base::Result<std::vector<Mount>> mounts = Mounts();
  if (!mounts) return base::Fail(mounts.error());
  return Observe(ctx, *mounts, probes);
}

// Works in three steps: group the mounts and find the group that holds an overlay root's writable
// layer, build one Disk per group, then add a substitute system disk if an overlay root has none.
// The groups hold pointers into `mounts`.
base::Result<std::vector<Disk>> Observe(const base::Context& ctx,
                                        const std::vector<Mount>& mounts,
                                        const Probes& probes) {
  const Mount* root_mount = nullptr;
  for (const Mount& m : mounts) {
    // No break, so the last entry wins: a later mount on "/" covers the earlier ones.
    if (m.path == "/") root_mount = &m;
  }

  // Groups in table order by device and type.
  std::vector<std::string> keys;
  std::map<std::string, std::vector<const Mount*>> groups;
  for (const Mount& m : mounts) {
    if (LeftOut(m)) continue;
    // Bind mounts of one device share a key such as 8:1:ext4 and so end up in one disk.
    std::string key = m.device + ":" + m.fs_type;
    auto [it, inserted] = groups.try_emplace(key);
    if (inserted) keys.push_back(key);
    it->second.push_back(&m);
  }

  bool overlay_root = root_mount != nullptr && root_mount->fs_type == "overlay";
  std::string upper;
  std::string backing_key;
  if (overlay_root) {
    for (std::string_view opt : base::Split(root_mount->options, ",")) {
      if (!opt.starts_with("upperdir=")) continue;
      base::Result<std::string> v =
          UnescapeMountField(opt.substr(std::string_view("upperdir=").size()));
      upper = v ? *v : std::string();
    }
    // The group of the longest mount point that contains the writable layer;
    // among equally long ones the first in the table.
    size_t best = 0;
    bool found = false;
    for (const std::string& key : keys) {
      for (const Mount* m : groups[key]) {
        if (!Within(m->path, upper)) continue;
        // The strict comparison keeps the first of equally long paths. For an upper directory
        // /var/lib/x/upper, a mount at /var/lib beats one at /var.
        if (!found || m->path.size() > best) {
          best = m->path.size();
          backing_key = key;
          found = true;
        }
      }
    }
  }

  // Holds the mounts left out of the groups as well, since a tmpfs or proc below a disk's root is
  // still not part of that disk.
  std::vector<std::string> all_points;
  for (const Mount& m : mounts) all_points.push_back(m.path);

  std::vector<Disk> disks;
  for (const std::string& key : keys) {
    if (ctx.Done()) return base::Fail(ctx.Err());
    std::vector<const Mount*> group = groups[key];
    // The first mount after sorting stands for the group. Mounts of the whole file system come
    // before mounts of a subtree, then shorter paths, then byte order: /data with root "/" goes
    // ahead of /mnt with root /sub.
    std::stable_sort(group.begin(), group.end(),
                     [](const Mount* a, const Mount* b) {
                       bool ar = a->root == "/", br = b->root == "/";
                       if (ar != br) return ar;
                       if (a->path.size() != b->path.size()) {
                         return a->path.size() < b->path.size();
                       }
                       return a->path < b->path;
                     });
    bool backing = !backing_key.empty() && key == backing_key;
    const Mount* primary = group.front();
    // The first mount may not contain the writable layer, so for the backing group the first one
    // that does is taken instead.
    if (backing) {
      for (const Mount* m : group) {
        if (Within(m->path, upper)) {
          primary = m;
          break;
        }
      }
    }
    base::Result<std::string> identity = probes.identity(primary->path);
    // A mount that cannot be probed, here or by statfs below, is skipped, so that it does not hide
    // the other disks.
    if (!identity) continue;
    base::Result<Statfs> fs = probes.statfs(primary->path);
    if (!fs) continue;

    Disk d;
    // Built from device, type, file system id and root identity, so the id stays the same from one
    // discovery to the next as long as these do.
    d.id =
        "disk-" + Token(key + ":" + fs->fsid + ":" + *identity).substr(0, 20);
    d.name = base::PathBase(primary->path);
    d.device = primary->source;
    d.fs_type = primary->fs_type;
    d.root = d.search_root = d.display_root = primary->path;
    d.root_identity = *identity;
    d.scope = std::string(primary->root == "/" ? kScopeMountedFilesystem
                                               : kScopeMountedSubtree);
    for (const Mount* m : group) {
      d.mounts.push_back(m->path);
      if (m->path == "/") d.system = true;
    }
    d.capacity = fs->capacity;
    // The root stays at the backing mount while searching is narrowed to the upper directory and
    // shown as "/". If that directory cannot be reached from here, the disk stays an ordinary one.
    if (backing && probes.is_dir(upper)) {
      d.system = true;
      d.overlay = true;
      d.search_root = upper;
      d.display_root = "/";
      d.scope = std::string(kScopeSystemWritableFiles);
      std::vector<std::string> visible;
      // In the merged view other mounts cover these paths; Display needs the list to know where a
      // shown path would lead to another file system.
      for (const std::string& p : all_points) {
        if (p != "/") visible.push_back(p);
      }
      SortStrings(visible);
      d.visible_mounts = std::move(visible);
      // The overlay at "/" was left out of the groups, so it has to be added by hand.
      d.mounts.push_back("/");
    }
    if (d.system) d.name = "System";
    for (const std::string& p : all_points) {
      if (p != d.root && Within(d.root, p)) d.excluded_mounts.push_back(p);
    }
    SortStrings(d.mounts);
    SortStrings(d.excluded_mounts);
    // Must come after the fields above, as the token covers the id, both roots, the scope and the
    // visible mounts.
    d.scope_token = ScopeToken(mounts, d);
    disks.push_back(std::move(d));
  }

  // No disk found so far is mounted at "/" or holds the writable layer, so the overlay itself is
  // reported, marked as having no accessible backing.
  if (overlay_root && std::none_of(disks.begin(), disks.end(),
                                   [](const Disk& d) { return d.system; })) {
    base::Result<Statfs> fs = probes.statfs("/");
    if (fs) {
      base::Result<std::string> identity = probes.identity("/");
      // Unlike in the loop above, a missing identity is tolerated here and left empty; only a
      // failing statfs drops this disk.
      std::string id_text = identity ? *identity : std::string();
      Disk d;
      d.id = "disk-" + Token(fs->fsid + ":" + id_text).substr(0, 20);
      d.name = "System";
      d.system = d.overlay = true;
      d.backing_accessible = false;
      d.device = root_mount->source;
      d.fs_type = "overlay";
      d.root = d.search_root = d.display_root = "/";
      d.root_identity = id_text;
      d.scope = std::string(kScopeOverlayBackingUnavailable);
      d.mounts = {"/"};
      for (const std::string& p : all_points) {
        if (p != "/") d.excluded_mounts.push_back(p);
      }
      SortStrings(d.excluded_mounts);
      d.capacity = fs->capacity;
      d.scope_token = ScopeToken(mounts, d);
      disks.push_back(std::move(d));
    }
  }

  std::stable_sort(disks.begin(), disks.end(),
                   [](const Disk& a, const Disk& b) {
                     // System disks come first, then the order follows the root path, whatever the
                     // table order was.
                     if (a.system != b.system) return a.system;
                     return a.root < b.root;
                   });
  return disks;
}

base::Result<Allocation> AllocationOf(const struct stat& st) {
  // Checked before the cast, which would turn a negative count into a huge one.
  if (st.st_blocks < 0) return base::Fail(kErrDiscoveryUnsupported);
  Allocation a;
  a.device = static_cast<uint64_t>(st.st_dev);
  a.inode = static_cast<uint64_t>(st.st_ino);
  a.links = static_cast<uint64_t>(st.st_nlink);
  // Linux counts st_blocks in units of 512 bytes whatever the file system's block size, so 8
  // blocks are 4096 bytes.
  a.allocated_bytes = static_cast<uint64_t>(st.st_blocks) * 512;
  return a;
}

base::Result<Disk> Select(const std::vector<Disk>& disks,
                          std::string_view selector) {
  if (selector.empty()) return base::Fail(base::kErrNotExist);
  std::string sel(selector);
  // Only paths are cleaned, so "/data/" finds the disk at /data while ids and names must match
  // exactly.
  if (sel.starts_with("/")) sel = base::PathClean(sel);
  const Disk* found = nullptr;
  int matches = 0;
  for (const Disk& d : disks) {
    // A disk counts once even if several of its fields match. Names are the last part of the mount
    // path, so /a/data and /b/data are both "data" and that selector is ambiguous.
    if (sel == d.id || (sel == "system" && d.system) || sel == d.name ||
        sel == d.root || sel == d.display_root) {
      if (found == nullptr) found = &d;
      ++matches;
    }
  }
  if (matches == 0) {
    return base::Fail(
        base::Wrap("disk " + base::Quote(selector), base::kErrNotExist));
  }
  if (matches > 1) return base::Fail(kErrSelectionAmbiguous);
  return *found;
}

base::Error Validate(const base::Context& ctx, const Disk& disk) {
  return Validate(ctx, disk, SystemProbes());
}

// Discovers again and looks the disk up by id. A disk that is gone and one whose mounts or root
// identity changed give the same error, while a failure of the discovery itself is passed on.
base::Error Validate(const base::Context& ctx, const Disk& disk,
                     const Probes& probes) {
  base::Result<std::vector<Disk>> fresh = Discover(ctx, probes);
  if (!fresh) return fresh.error();
  base::Result<Disk> now = Select(*fresh, disk.id);
  if (!now || now->scope_token != disk.scope_token ||
      now->root_identity != disk.root_identity) {
    return kErrIdentityOrMountChanged;
  }
  return {};
}

// Maps a real path to the one a user sees. With search root /data/upper and display root "/",
// /data/upper/etc/x is shown as /etc/x. Paths outside the search root come back unchanged.
std::string Disk::Display(std::string_view p) const {
  if (!Within(search_root, p)) return std::string(p);
  base::Result<std::string> rel = base::PathRel(search_root, p);
  if (!rel) return std::string(p);
  if (*rel == ".") return display_root;
  std::string shown = base::PathJoin({display_root, *rel});
  if (visible_mounts) {
    for (const std::string& m : *visible_mounts) {
      // At this shown path another mount hides the file, so showing it would point at the wrong
      // one; the real path is returned instead.
      if (Within(m, shown)) return std::string(p);
    }
  }
  return shown;
}

void WriteJson(base::JsonWriter& w, const Capacity& c) {
  w.BeginObject();
  w.Field("totalBytes", c.total_bytes);
  w.Field("usedBytes", c.used_bytes);
  w.Field("availableBytes", c.available_bytes);
  w.Field("usedPercent", c.used_percent);
  w.EndObject();
}

void WriteJson(base::JsonWriter& w, const Disk& d) {
  w.BeginObject();
  WriteDiskMembers(w, d);
  w.EndObject();
}

// Writes the members without opening or closing the object, so a caller can put them in an object
// with members of its own.
void WriteDiskMembers(base::JsonWriter& w, const Disk& d) {
  w.Field("id", d.id);
  w.Field("name", d.name);
  w.Field("system", d.system);
  w.Field("device", d.device);
  w.Field("filesystem", d.fs_type);
  w.Field("accountingRoot", d.root);
  w.Field("searchRoot", d.search_root);
  w.Field("displayRoot", d.display_root);
  w.Field("rootIdentity", d.root_identity);
  w.Field("scopeToken", d.scope_token);
  w.Field("scope", d.scope);
  w.Field("overlay", d.overlay);
  w.Field("backingAccessible", d.backing_accessible);
  w.Field("mounts", d.mounts);
  w.Field("visibleMounts", d.visible_mounts);
  w.Field("excludedMounts", d.excluded_mounts);
  w.Field("capacity", d.capacity);
}

}  // namespace zodoriduvi::disk
