// Fixtures of the disk-usage scan tests: scratch trees, shell oracles and a
// scan that keeps its records.
#ifndef TESSARINE_ZODORIDUVI_DISK_SCAN_TESTING_H_
#define TESSARINE_ZODORIDUVI_DISK_SCAN_TESTING_H_

#include <dirent.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "zodoriduvi/disk/scan.h"

namespace zodoriduvi::disk::testing {

// A fresh directory (mode 0755, so other users can reach it), removed at
// the end with everything in it.
class TempTree {
 public:
  explicit TempTree(const std::string& parent = "") {
    std::string base = parent.empty()
                           ? std::filesystem::temp_directory_path().string()
                           : parent;
    std::string tmpl = base + "/scan-test-XXXXXX";
    path_ = mkdtemp(tmpl.data());
    chmod(path_.c_str(), 0755);
  }
  ~TempTree() {
    // Unreadable fixtures must be readable again to be removed.
    std::string cmd = "chmod -R u+rwx '" + path_ +
                      "' 2>/dev/null; rm -rf --one-file-system '" + path_ + "'";
    if (std::system(cmd.c_str()) != 0) {
      std::fprintf(stderr, "cannot remove %s\n", path_.c_str());
    }
  }
  TempTree(const TempTree&) = delete;
  TempTree& operator=(const TempTree&) = delete;

  const std::string& path() const { return path_; }
  std::string operator/(const std::string& rel) const {
    return path_ + "/" + rel;
  }
  void Dir(const std::string& rel) const {
    std::filesystem::create_directories(path_ + "/" + rel);
  }
  void File(const std::string& rel, size_t size, char fill = 'x') const {
    std::filesystem::create_directories(
        std::filesystem::path(path_ + "/" + rel).parent_path());
    std::ofstream(path_ + "/" + rel, std::ios::binary)
        << std::string(size, fill);
  }

 private:
  std::string path_;
};

// The output of a shell command (its exit status must be 0).
inline std::string Sh(const std::string& cmd) {
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  if (p == nullptr) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  if (pclose(p) != 0) out = "<failed: " + cmd + ">";
  return out;
}
inline uint64_t ShNumber(const std::string& cmd) {
  return std::stoull(Sh(cmd));
}

// Entries named "vevezuza-disk-space-*" in `dir`: leftover workspaces.
inline std::vector<std::string> Workspaces(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    std::string name = e.path().filename().string();
    if (name.rfind("vevezuza-disk-space-", 0) == 0) out.push_back(name);
  }
  return out;
}

// Whether a scan's workspace in `dir` holds its hard-link ledger's database.
inline bool LedgerOnDisk(const std::string& dir) {
  for (const std::string& ws : Workspaces(dir)) {
    if (std::filesystem::exists(std::filesystem::path(dir) / ws / "ledger")) {
      return true;
    }
  }
  return false;
}

// A directory scan that keeps every record.
struct Scanned {
  DirectorySpaceResult result;
  base::Error err;
  std::vector<SpaceRecord> records;
  const SpaceRecord* Find(const std::string& path, bool finished) const {
    for (const SpaceRecord& r : records) {
      if (r.path == path && r.directory_finished == finished) return &r;
    }
    return nullptr;
  }
};
inline Scanned ScanDir(SpaceOptions o) {
  Scanned s;
  auto user = o.observe;
  o.observe = [&](const SpaceRecord& r) {
    s.records.push_back(r);
    return user ? user(r) : base::Error();
  };
  s.err = ScanDirectorySpace(base::Context(), std::move(o), &s.result);
  return s;
}

}  // namespace zodoriduvi::disk::testing

#endif  // TESSARINE_ZODORIDUVI_DISK_SCAN_TESTING_H_
