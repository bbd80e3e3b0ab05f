// The temporary scan as a whole process, for compare.sh: a contains search
// over a tree that counts matches, the way a user waits for it where no
// index exists. Also writes the synthetic one-million-entry tree to disk (empty
// files).
//
//   analysis_scan ROOT TOKEN     prints "matches=N files=N dirs=N"
//   analysis_scan --make-tree DIR
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "../common/synthetic_tree.h"
#include "base/context.h"
#include "zodoriduvi/analysis/analysis.h"

namespace {

int MakeTree(const std::string& dir) {
  bench::SyntheticSource source;
  ::mkdir(dir.c_str(), 0755);
  base::Context ctx;
  std::vector<std::string> pending = {""};
  while (!pending.empty()) {
    std::string d = pending.back();
    pending.pop_back();
    base::Error err = source.ListDirEntries(
        ctx, d, [&](const walker::FileInfo& info) -> base::Error {
          const std::string path = dir + "/" + info.path;
          if (info.kind == pathorder::kKindDir) {
            ::mkdir(path.c_str(), 0755);
            pending.push_back(info.path);
          } else {
            int fd = ::open(path.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
            if (fd >= 0) ::close(fd);
          }
          return {};
        });
    if (err) {
      std::fprintf(stderr, "%s\n", err.Message().c_str());
      return 1;
    }
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == "--make-tree")
    return MakeTree(argv[2]);
  if (argc != 3) {
    std::fprintf(stderr, "usage: analysis_scan ROOT TOKEN | --make-tree DIR\n");
    return 2;
  }
  zodoriduvi::analysis::Options o;
  o.root = argv[1];
  // The file system as it is, like find: internal folders and special
  // files included.
  o.filesystem_scope = true;
  zodoriduvi::service::SearchRequest q;
  q.mode = "contains";
  q.query = argv[2];
  o.query = q;
  uint64_t matches = 0;
  o.emit = [&](const zodoriduvi::service::Item&) {
    ++matches;
    return base::Error();
  };
  zodoriduvi::analysis::Result r;
  base::Error err = zodoriduvi::analysis::Scan(base::Context(), o, &r);
  if (err) {
    std::fprintf(stderr, "scan: %s\n", err.Message().c_str());
    return 1;
  }
  std::printf("matches=%llu files=%llu dirs=%llu unreadable=%llu\n",
              static_cast<unsigned long long>(matches),
              static_cast<unsigned long long>(r.summary.files),
              static_cast<unsigned long long>(r.summary.directories),
              static_cast<unsigned long long>(r.error_count));
  return 0;
}
