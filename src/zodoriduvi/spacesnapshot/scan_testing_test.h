// A stand-in for the disk-usage scan in the package's tests.
#ifndef TESSARINE_ZODORIDUVI_SPACESNAPSHOT_SCAN_TESTING_TEST_H_
#define TESSARINE_ZODORIDUVI_SPACESNAPSHOT_SCAN_TESTING_TEST_H_

#include <dirent.h>
#include <sys/stat.h>

#include <functional>
#include <string>
#include <vector>

#include "zodoriduvi/scancontrol/scancontrol.h"
#include "zodoriduvi/spacesnapshot/build.h"

namespace zodoriduvi::spacesnapshot::testing {

// A stand-in for the disk-usage scan: walks the tree with lstat, reports
// every entry through a real scan controller (so finish requests and
// budgets stop it), and fills the scan result's members the store reads.
inline base::Error WalkScan(const base::Context& ctx, const base::JsonValue&,
                            const ScanSettings& s, base::JsonValue* result) {
  // Applies the limits in s.control: an error from its Visit ends the walk.
  scancontrol::Controller c(s.root, s.control);
  base::Time started = base::Time::NowUTC();
  uint64_t errors = 0;
  std::vector<base::JsonValue> ranges;
  // A std::function, since the lambda has to call itself for the entries of a directory.
  std::function<base::Error(const std::string&)> walk =
      [&](const std::string& rel) -> base::Error {
    std::string abs = rel.empty() ? s.root : s.root + "/" + rel;
    // Returning before any record is made leaves out this path and everything below it.
    if (abs == s.exclude_path) return {};
    struct stat st;
    // lstat records a symbolic link as itself and never follows it. An entry that vanished since
    // its directory was read is left out and not counted as an error.
    if (::lstat(abs.c_str(), &st) != 0) return {};
    if (base::Error err = ctx.Err()) return err;
    ScanRecord r;
    r.path = rel;
    r.directory = S_ISDIR(st.st_mode);
    r.logical_bytes = r.directory ? 0 : static_cast<uint64_t>(st.st_size);
    // st_blocks counts units of 512 bytes, whatever the file system's block size.
    r.allocated_bytes = static_cast<uint64_t>(st.st_blocks) * 512;
    // Each name of a hard-linked file carries the full bytes here; the walk does not share them
    // out.
    r.attributed_bytes = r.allocated_bytes;
    r.device = st.st_dev;
    r.inode = st.st_ino;
    r.hard_links = st.st_nlink;
    // Nanoseconds since the epoch: 2 s and 5 ns become 2000000005.
    r.modified = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 +
                 st.st_mtim.tv_nsec;
    // The permission bits, with the top bit marking a directory: mode 0755 gives 0x800001ed.
    r.mode = (st.st_mode & 0777) | (r.directory ? 0x80000000u : 0);
    r.complete = true;
    DIR* d = r.directory ? ::opendir(abs.c_str()) : nullptr;
    if (r.directory && d == nullptr) {
      // The directory is still recorded, but as incomplete, and its entries stay unknown.
      r.complete = false;
      ++errors;
      base::JsonValue issue = base::JsonValue::Object();
      SetMember(issue, "path", base::JsonValue::String(rel));
      SetMember(issue, "code", base::JsonValue::String("permission_denied"));
      // Only the list is capped: 12 unreadable directories give 10 ranges and an errorCount of 12.
      if (ranges.size() < 10) ranges.push_back(issue);
    }
    // The record is handed over before the controller can stop the walk, so a parent always comes
    // before its entries.
    base::Error err = s.observe(r);
    if (!err) err = c.Visit(abs, r.directory);
    if (err) {
      if (d) ::closedir(d);
      return err;
    }
    if (d == nullptr) return {};
    // The names are gathered and the directory closed before going down, so a deep tree does not
    // hold one descriptor per level.
    std::vector<std::string> names;
    while (dirent* e = ::readdir(d)) {
      std::string n = e->d_name;
      if (n != "." && n != "..") names.push_back(n);
    }
    ::closedir(d);
    for (const auto& n : names) {
      if (base::Error err = walk(rel.empty() ? n : rel + "/" + n)) return err;
    }
    return {};
  };
  base::Error err = walk("");
  // Validation runs only after a walk that was not stopped, and its failure makes the result
  // incomplete too.
  if (!err && s.validate) err = s.validate();
  bool complete = !err && errors == 0;
  std::string stop = scancontrol::Reason(err, complete);
  *result = base::JsonValue::Object();
  // The result is filled in after a failed walk as well, so a stopped scan still reports its
  // status and errors.
  SetMember(*result, "ownerIdentities", base::JsonValue::Bool(false));
  SetMember(*result, "directorySummaries", base::JsonValue::Bool(false));
  if (!stop.empty())
    SetMember(*result, "stopReason", base::JsonValue::String(stop));
  SetMember(*result, "rankingScope",
            base::JsonValue::String(complete ? "complete" : "observed_only"));
  base::JsonValue coverage = base::JsonValue::Object();
  SetMember(coverage, "status",
            base::JsonValue::String(complete ? "observed" : "partial"));
  SetMember(*result, "coverage", coverage);
  SetMember(*result, "root", base::JsonValue::String(s.root));
  SetMember(*result, "complete", base::JsonValue::Bool(complete));
  SetMember(*result, "unavailableRanges", base::JsonValue::Array(ranges));
  SetMember(*result, "errorCount", JsonUint(errors));
  SetMember(*result, "startedAt", JsonTime(started));
  SetMember(*result, "finishedAt", JsonTime(base::Time::NowUTC()));
  c.Finish(complete, err);
  return err;
}

}  // namespace zodoriduvi::spacesnapshot::testing

#endif  // TESSARINE_ZODORIDUVI_SPACESNAPSHOT_SCAN_TESTING_TEST_H_
