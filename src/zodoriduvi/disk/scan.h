// The disk-usage scan: where the space of one file system goes, measured in
// the path order, with hard-linked files charged once.
//
// ScanSpace walks the tree below a root on one disk, adds up logical,
// allocated and attributed bytes per directory, keeps the largest files and
// directories, records unreadable ranges and exclusions, reports progress
// and budgets through a scan controller, and hands one SpaceRecord per
// observed entry to the caller. It never follows symbolic links, counts
// links, devices, sockets and pipes as files, and stays on one file system
// by leaving out the mount points the disk record lists.
//
// Hard-link ownership: the first path of an inode met in the walk owns its
// blocks; later paths are aliases charged nothing. Identities of inodes
// with more than one link are held in memory up to 1,024 of them and beyond
// that on disk, in a LevelDB ledger inside the scan's private workspace, so
// memory stays bounded whatever the tree (and a tree with few hard links
// makes no ledger on disk at all).
//
// A scan runs entirely on the calling task. Its workspace (ledger and spill
// files) never outlives the call, whatever the outcome.
#ifndef TESSARINE_ZODORIDUVI_DISK_SCAN_H_
#define TESSARINE_ZODORIDUVI_DISK_SCAN_H_

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/fileinfo.h"
#include "zodoriduvi/disk/discovery.h"
#include "zodoriduvi/disk/results.h"
#include "zodoriduvi/scancontrol/scancontrol.h"

namespace zodoriduvi::disk {

// One observed entry. Three kinds reach a record callback: the start record
// of a directory (its own facts, totals 0, complete false), the record of a
// non-directory (complete true), and the finished record of a directory
// whose walk ended (directory_finished true, totals filled).
struct SpaceRecord {
  std::string path;  // relative to the scan root, "/"-separated; "" the root
  bool directory = false;
  // File: its size. Finished directory: the sizes of all non-directories
  // below it. Otherwise 0.
  uint64_t logical_bytes = 0;
  uint64_t allocated_bytes = 0;  // the entry's own (512-byte blocks x 512)
  // File: its allocated bytes when this path owns the inode, else 0.
  // Finished directory: its own plus everything below it. Otherwise 0.
  uint64_t attributed_bytes = 0;
  uint64_t device = 0;
  uint64_t inode = 0;
  uint64_t hard_links = 0;
  int64_t modified = 0;  // Unix nanoseconds
  uint32_t mode = 0;     // the base::FileMode word
  // File: true. Finished directory: nothing in it was unreadable.
  bool complete = false;
  uint64_t files = 0;           // finished directory: non-directories below
  uint64_t directories = 0;     // finished directory: directories below
  int64_t latest_modified = 0;  // finished directory: latest below or own
  bool directory_finished = false;
  // A file with more than one link whose path is the inode's first.
  bool hardlink_owner = false;
  bool operator==(const SpaceRecord&) const = default;
};

// The record of one entry from its metadata (links not followed by the
// caller's choice): own allocated bytes are also its attributed bytes.
// kErrDiscoveryUnsupported when the metadata carries no allocation facts.
base::Result<SpaceRecord> RecordInfo(std::string path,
                                     const base::FileInfo& info);

struct SpaceOptions {
  // Budgets, progress, finish signal. control.memory_bytes sizes a private
  // memory scope when the context carries none.
  scancontrol::Options control;
  // The directory to scan; empty: the disk's accounting root. Must lie
  // within the accounting root.
  std::string root;
  // Where the scan makes its workspace; empty: the system's temporary
  // directory.
  std::string temp_dir;
  // Length of each top list: below 1 means 100, above 1000 means 1000.
  int limit = 0;
  // 0: no limit; otherwise only directories at most this many components
  // below the root enter the top-directories list.
  int depth = 0;
  // Only files directly in the root enter the top-files list.
  bool direct_only = false;
  // Run before the scan and after a successful walk; an error ends it.
  std::function<base::Error()> validate;
  // The record callback: called on the scanning task, one copy at a time,
  // in walk order (a directory's start record, its entries, its
  // subdirectories' sequences, its finished record). An error ends the
  // scan at once; directories still open then get no finished record.
  std::function<base::Error(const SpaceRecord&)> observe;
  // An absolute path left out with everything below it.
  std::string exclude_path;
  // The directory whose regular files count as the scan's temporary bytes
  // and whose file system must keep the free-space reserve; empty: the
  // scan's own workspace.
  std::string resource_root;
  // The caller's exclusion test on absolute paths.
  std::function<bool(const std::string&)> exclude;
  // Opens the scan root (an open directory descriptor the scan closes)
  // instead of opening its path; a confined reader checks the root's
  // identity here. Below the root every directory is opened relative to its
  // parent and every entry examined without following symbolic links.
  std::function<base::Result<int>(const std::string& path)> open_directory;
};

// Scans the disk below options.root. The result describes what was
// observed also when the scan fails or stops early (with the stop's
// reason). The context may carry a memory budget scope.
base::Error ScanSpace(const base::Context& ctx, const Disk& disk,
                      SpaceOptions options, SpaceResult* result);

// Scans the plain directory options.root, with the mounts below it left
// out; the result carries no disk.
base::Error ScanDirectorySpace(const base::Context& ctx, SpaceOptions options,
                               DirectorySpaceResult* result);

// The mount points strictly below `dir`, in mount-table order, duplicates
// kept.
base::Result<std::vector<std::string>> DirectoryMountExclusions(
    const std::string& dir);
// The same over a given mount table.
std::vector<std::string> DirectoryMountExclusions(
    const std::string& dir, const std::vector<Mount>& mounts);

}  // namespace zodoriduvi::disk

#endif  // TESSARINE_ZODORIDUVI_DISK_SCAN_H_
