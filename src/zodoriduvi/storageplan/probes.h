// Facts the storage plan decides from: which file system holds a path and
// how large and full it is, whether it is the system disk, local,
// persistent, writable or removable, which persistent data disks could take
// capacity data instead, how much memory is available, and whether a store
// already exists. Everything here reads the system and never writes, except
// PrivateDir, which creates the shared-place directories the program names.
#ifndef TESSARINE_ZODORIDUVI_STORAGEPLAN_PROBES_H_
#define TESSARINE_ZODORIDUVI_STORAGEPLAN_PROBES_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json_reader.h"
#include "base/oserror.h"
#include "zodoriduvi/disk/discovery.h"

namespace base {
class JsonWriter;
class JsonFields;
}  // namespace base

namespace zodoriduvi::storageplan {

// Where the probes read the machine; tests point them at fixtures.
struct Roots {
  std::string proc = "/proc";             // meminfo, self/cgroup, mountinfo
  std::string cgroup = "/sys/fs/cgroup";  // the unified hierarchy
  std::string sys_block = "/sys/class/block";
};
const Roots& CurrentRoots();
// Replaces the roots for the whole process (tests only); returns the old.
Roots SetRoots(Roots roots);

inline constexpr size_t kMaxMetadataBytes = 65536;

inline constexpr base::Sentinel kErrInvalidMetadata{"invalid storage metadata",
                                                    base::Category::kCorrupt};
inline constexpr base::Sentinel kErrNotDirectory{
    "storage path is not a directory", base::Category::kInvalidArgument};

inline constexpr std::string_view kRejectMountIdentityUnavailable =
    "mount_identity_unavailable";
inline constexpr std::string_view kRejectUnsuitableFilesystem =
    "filesystem_not_suitable_for_automatic_storage";

// One location that the plan considers.
struct Candidate {
  std::string path;
  std::string mount_path;
  std::string identity;    // "filesystemIdentity"
  std::string filesystem;  // type from the mount table
  uint64_t total_bytes = 0;
  uint64_t available_bytes = 0;
  bool system = false;
  bool local = false;
  bool persistent = false;
  bool writable = false;
  bool removable = false;
  bool temporary = false;
  std::string rejected_reason;  // omitted when empty

  bool operator==(const Candidate&) const = default;
};
void WriteJson(base::JsonWriter& w, const Candidate& c);
void ReadJson(base::JsonFields& f, Candidate& c);

struct FilesystemFacts {
  uint64_t total_bytes = 0;
  uint64_t available_bytes = 0;
  std::string identity;
  bool read_only = false;
};
// One statfs of `dir`; block counts in f_frsize.
base::Result<FilesystemFacts> Filesystem(const std::string& dir);

// The deepest existing directory at or above the canonical form of `path`.
base::Result<std::string> NearestDirectory(std::string_view path);

// The candidate of `path`. On error the candidate holds what was found
// before the failure.
base::Error Probe(std::string_view path, Candidate* out);

// Candidates on persistent data disks, possibly empty.
std::vector<Candidate> DataCandidates(const base::Context& ctx);
// The same over disks already discovered.
std::vector<Candidate> DataCandidatesOf(const std::vector<disk::Disk>& disks);

// Whether a data disk looks removable: "usb" in its root's base name, or a
// "removable" file holding 1 beside or above its block device's directory
// under /sys/class/block. The device name after "/dev/" is used only when it
// is one plain component (a mount source is free text).
bool IsRemovable(const disk::Disk& d);

// Bytes of memory available to the process: MemAvailable, lowered to the
// headroom (max minus current) of the process's control group and of every
// group above it.
uint64_t MemoryAvailable();

// Whether something is already stored in `dir`.
bool Existing(const std::string& dir);

// The first 12 bytes of SHA-256 of `text` as 24 lowercase hex digits.
std::string Key(std::string_view text);

// The real user id in decimal.
std::string UidText();

// Paths the program names in shared places ("tessarine-<uid>" in the
// temporary directory, the live-scan ".tessarine-<uid>" and its "-scratch"
// root, ".tessarine/uid-<uid>" on data disks) could be created first by
// another local user, who would then receive every name and size a scan
// records. From the first such component of `path` on, CheckPrivate accepts
// an existing component only when it is a real directory owned by the
// effective user and not writable by group or others (".tessarine" itself,
// shared by the users of a data disk, may also belong to root); else the
// error is "storage path %q is not a private directory of this user"
// naming that directory. A path without such a component passes.
base::Error CheckPrivate(std::string_view path);
// Creates `path` with mode 0700: its missing components above the first
// program-named one at once, then that one and each below it one at a time,
// each checked as CheckPrivate does.
base::Error PrivateDir(std::string_view path);

// Decodes one strict JSON value from the first 64 KiB of `path` into *out;
// a second value or trailing data is kErrInvalidMetadata. Open and decode
// errors come back unchanged.
template <typename T>
base::Error ReadMetadata(const std::string& path, T* out);

// The text of the first JSON value in the first 64 KiB of `path`; data
// after it (other than white space) is kErrInvalidMetadata.
base::Result<std::string> ReadMetadataValue(const std::string& path);

template <typename T>
base::Error ReadMetadata(const std::string& path, T* out) {
  base::Result<std::string> data = ReadMetadataValue(path);
  if (!data) return data.error();
  return base::DecodeJson(*data, out, base::JsonReadOptions{.strict = true});
}

}  // namespace zodoriduvi::storageplan

#endif  // TESSARINE_ZODORIDUVI_STORAGEPLAN_PROBES_H_
