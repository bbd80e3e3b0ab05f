// Disk and mount discovery: the mount table of this process turned into a
// list of disks, one per mounted file system, with a stable id, the
// directories it is counted, searched and shown from, the mounts nested
// below it, a scope token that changes whenever those mounts change, and its
// capacity. A root overlay is presented as the system disk whose searchable
// content is the overlay's writable layer, shown under "/".
//
// Everything here is stateless: each call reads the mount table and the
// file systems afresh and may run on any thread.
#ifndef TESSARINE_ZODORIDUVI_DISK_DISCOVERY_H_
#define TESSARINE_ZODORIDUVI_DISK_DISCOVERY_H_

#include <sys/stat.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace base {
class JsonWriter;
}

namespace zodoriduvi::disk {

// Fixed errors of discovery; callers test for them through wrapping.
inline constexpr base::Sentinel kErrDiscoveryUnsupported{
    "disk discovery unsupported", base::Category::kUnavailable};
inline constexpr base::Sentinel kErrIdentityOrMountChanged{
    "disk identity or mount scope changed", base::Category::kInvalidArgument};
inline constexpr base::Sentinel kErrSelectionAmbiguous{
    "disk selection ambiguous", base::Category::kInvalidArgument};
// A mount-table line that does not have the kernel's shape; the whole parse
// fails with it.
inline constexpr base::Sentinel kErrInvalidMountInfo{"invalid mountinfo",
                                                     base::Category::kCorrupt};
// A backslash in a mount-table field without three bytes after it.
inline constexpr base::Sentinel kErrInvalidMountEscape{
    "invalid mount escape", base::Category::kCorrupt};

// One line of the mount table. Per-mount options and optional fields are
// not kept.
struct Mount {
  std::string id;       // mount id (field 1)
  std::string parent;   // parent mount id (field 2)
  std::string device;   // "major:minor" (field 3)
  std::string root;     // directory of the file system mounted (unescaped)
  std::string path;     // mount point (unescaped, absolute)
  std::string fs_type;  // first field after "-"
  std::string source;   // second field after "-" (unescaped)
  std::string options;  // per-superblock options, as written
};

struct Capacity {
  uint64_t total_bytes = 0;
  uint64_t used_bytes = 0;
  uint64_t available_bytes = 0;
  double used_percent = 0;
};
void WriteJson(base::JsonWriter& w, const Capacity& c);

inline constexpr std::string_view kScopeMountedFilesystem =
    "mounted_filesystem";
inline constexpr std::string_view kScopeMountedSubtree = "mounted_subtree";
inline constexpr std::string_view kScopeSystemWritableFiles =
    "system_writable_files";
inline constexpr std::string_view kScopeOverlayBackingUnavailable =
    "overlay_visible_backing_unavailable";

struct Disk {
  std::string id;  // "disk-" + 20 lowercase hex digits
  std::string name;
  bool system = false;
  std::string device;        // mount source of the primary mount
  std::string fs_type;       // "filesystem"
  std::string root;          // "accountingRoot"
  std::string search_root;   // directory searched and scanned
  std::string display_root;  // path under which search_root is shown
  std::string root_identity;
  std::string scope_token;  // 64 lowercase hex digits
  std::string scope;
  bool overlay = false;
  bool backing_accessible = true;
  std::vector<std::string> mounts;  // sorted
  // Only for an overlay system disk whose writable layer was found.
  std::optional<std::vector<std::string>> visible_mounts;
  std::vector<std::string> excluded_mounts;  // sorted
  Capacity capacity;

  // The path under which a user sees `p`: paths inside the search root are
  // shown below the display root, unless the shown path would name another
  // mounted file system.
  std::string Display(std::string_view p) const;
};
void WriteJson(base::JsonWriter& w, const Disk& d);
// The members of a disk's JSON object, into the object open in `w`, for
// records that extend it.
void WriteDiskMembers(base::JsonWriter& w, const Disk& d);

// Whether the 27 pseudo file-system types (never disks, relative mount roots
// allowed) include `fs_type`.
bool IsPseudoFilesystem(std::string_view fs_type);

// Undoes the mount table's octal escapes ("\040" is a blank).
base::Result<std::string> UnescapeMountField(std::string_view field);

// Parses text in the format of /proc/self/mountinfo; the result keeps the
// table's order.
base::Result<std::vector<Mount>> ParseMountInfo(std::string_view text);

// Reads and parses /proc/self/mountinfo.
base::Result<std::vector<Mount>> Mounts();

// "{[w0 w1]}": the file-system id words as signed decimals.
std::string FsidText(int32_t w0, int32_t w1);

// What statfs says about the file system holding a path. Block counts are in
// f_frsize, the unit the kernel counts them in.
struct Statfs {
  Capacity capacity;
  std::string fsid;  // FsidText
  bool read_only = false;
};
base::Result<Statfs> StatfsAt(const std::string& path);

// Capacity from block counts: total t·b, used (t−f)·b, available a·b, and
// the used share of used + available (0 when both are 0).
Capacity CapacityFromBlocks(uint64_t block_size, uint64_t total, uint64_t free,
                            uint64_t available);

// The facts Observe reads from the file systems; tests replace them to
// present overlay roots and missing backings.
struct Probes {
  // Capacity and fsid text of the file system at a path.
  std::function<base::Result<Statfs>(const std::string&)> statfs;
  // File identity (clistore::FileIdentity) of a directory.
  std::function<base::Result<std::string>(const std::string&)> identity;
  // Whether a path is a directory, links followed.
  std::function<bool(const std::string&)> is_dir;
};
Probes SystemProbes();

// Mounts() then Observe().
base::Result<std::vector<Disk>> Discover(const base::Context& ctx);
base::Result<std::vector<Disk>> Discover(const base::Context& ctx,
                                         const Probes& probes);

// Groups mounts into disks, system disks first, then by accounting root.
base::Result<std::vector<Disk>> Observe(const base::Context& ctx,
                                        const std::vector<Mount>& mounts,
                                        const Probes& probes = SystemProbes());

// Lowercase hexadecimal SHA-256 of `text`.
std::string Token(std::string_view text);
// The token over the disk's identity and every mount at or below its root.
std::string ScopeToken(const std::vector<Mount>& mounts, const Disk& disk);

// Lexical containment: `path` equals `root` or lies below it.
bool Within(std::string_view root, std::string_view path);

// Device, inode, link count and allocated bytes (512-byte blocks) of an
// entry's stat data; a negative block count gives kErrDiscoveryUnsupported.
struct Allocation {
  uint64_t device = 0;
  uint64_t inode = 0;
  uint64_t links = 0;
  uint64_t allocated_bytes = 0;
};
base::Result<Allocation> AllocationOf(const struct stat& st);

// The disk a user's selector names: its id, "system", its name, accounting
// root or display root (a selector beginning with "/" is cleaned first).
// None gives a "does not exist" error; several give kErrSelectionAmbiguous.
base::Result<Disk> Select(const std::vector<Disk>& disks,
                          std::string_view selector);

// Discovers afresh and checks that the disk is still there with the same
// scope token and root identity; kErrIdentityOrMountChanged otherwise.
base::Error Validate(const base::Context& ctx, const Disk& disk);
base::Error Validate(const base::Context& ctx, const Disk& disk,
                     const Probes& probes);

}  // namespace zodoriduvi::disk

#endif  // TESSARINE_ZODORIDUVI_DISK_DISCOVERY_H_
