// The disk's floor for a restore: writes files of the same names, sizes
// and directories as a source tree into a target directory, the way a
// restore writes them, with nothing else to do (no repository to read, no
// decryption: the content comes from one buffer of random bytes). Prints
// one JSON line: seconds, MB/s and files/s.
//
//   write_floor SRC_TREE TARGET_DIR MODE [THREADS]
//
// MODE says how each file reaches the disk, always through a temporary
// name in its directory and a rename:
//   file   fsync of the file before the rename and of its directory after
//          (every file durable on its own);
//   batch  no per-file sync; syncfs once per 1024 files or 256 MiB and at
//          the end (what the restore engine does under "safe");
//   none   no sync at all (the files may still be in the page cache when
//          the program ends).
// THREADS (default 1) files are written at once, each by one thread.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;

enum class Mode { kFile, kBatch, kNone };

struct File {
  std::string rel;
  uint64_t size;
  mode_t mode;
};

constexpr size_t kBuffer = 1 << 20;
constexpr uint64_t kBatchFiles = 1024;
constexpr uint64_t kBatchBytes = 256ull << 20;

[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "write_floor: %s: %s\n", what.c_str(),
               std::strerror(errno));
  std::exit(1);
}

void SyncFs(int fd) {
  if (::syncfs(fd) != 0) Die("syncfs");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4 && argc != 5) {
    std::fprintf(stderr,
                 "usage: write_floor SRC_TREE TARGET_DIR file|batch|none "
                 "[THREADS]\n");
    return 2;
  }
  const fs::path src = argv[1], dst = argv[2];
  const std::string m = argv[3];
  Mode mode;
  if (m == "file") {
    mode = Mode::kFile;
  } else if (m == "batch") {
    mode = Mode::kBatch;
  } else if (m == "none") {
    mode = Mode::kNone;
  } else {
    std::fprintf(stderr, "write_floor: unknown mode %s\n", m.c_str());
    return 2;
  }
  const unsigned threads = argc == 5 ? std::max(1, std::atoi(argv[4])) : 1;

  // The tree's shape first (not timed): directories and files in walk
  // order.
  std::vector<std::string> dirs;
  std::vector<File> files;
  uint64_t bytes = 0;
  for (auto it = fs::recursive_directory_iterator(src);
       it != fs::recursive_directory_iterator(); ++it) {
    std::string rel = fs::relative(it->path(), src).string();
    if (it->is_symlink()) continue;
    if (it->is_directory()) {
      dirs.push_back(rel);
    } else if (it->is_regular_file()) {
      struct stat st;
      if (::lstat(it->path().c_str(), &st) != 0) Die("lstat");
      files.push_back({rel, uint64_t(st.st_size), st.st_mode & 07777});
      bytes += uint64_t(st.st_size);
    }
  }
  std::vector<char> data(kBuffer);
  std::mt19937_64 rng(1);
  for (size_t i = 0; i < data.size(); i += 8) {
    uint64_t v = rng();
    std::memcpy(&data[i], &v, 8);
  }

  auto start = std::chrono::steady_clock::now();
  fs::create_directories(dst);
  for (const auto& d : dirs) {
    if (::mkdir((dst / d).c_str(), 0755) != 0 && errno != EEXIST) Die("mkdir");
  }
  int root = ::open(dst.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (root < 0) Die("open target");
  std::atomic<size_t> next{0};
  std::mutex batch_mu;
  uint64_t batch_files = 0, batch_bytes = 0;
  auto work = [&](unsigned id) {
    for (;;) {
      size_t i = next.fetch_add(1);
      if (i >= files.size()) return;
      const File& f = files[i];
      const fs::path final_path = dst / f.rel;
      const std::string dir = final_path.parent_path().string();
      const std::string tmp =
          dir + "/.restore-tmp-" + std::to_string(id) + "-" + std::to_string(i);
      int fd =
          ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
      if (fd < 0) Die("open " + tmp);
      for (uint64_t left = f.size; left > 0;) {
        size_t n = size_t(std::min<uint64_t>(left, kBuffer));
        ssize_t w = ::write(fd, data.data(), n);
        if (w <= 0) Die("write");
        left -= uint64_t(w);
      }
      if (::fchmod(fd, f.mode) != 0) Die("fchmod");
      if (mode == Mode::kFile && ::fsync(fd) != 0) Die("fsync");
      if (::rename(tmp.c_str(), final_path.c_str()) != 0) Die("rename");
      ::close(fd);
      if (mode == Mode::kFile) {
        int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (dfd < 0 || ::fsync(dfd) != 0) Die("fsync dir");
        ::close(dfd);
      }
      if (mode == Mode::kBatch) {
        std::lock_guard<std::mutex> l(batch_mu);
        ++batch_files;
        batch_bytes += f.size;
        if (batch_files >= kBatchFiles || batch_bytes >= kBatchBytes) {
          batch_files = batch_bytes = 0;
          SyncFs(root);
        }
      }
    }
  };
  std::vector<std::thread> ts;
  for (unsigned i = 0; i < threads; ++i) ts.emplace_back(work, i);
  for (auto& t : ts) t.join();
  if (mode == Mode::kBatch) SyncFs(root);
  ::close(root);
  double secs =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start)
          .count();
  std::printf(
      "{\"measure\":\"writeFloor\",\"mode\":\"%s\",\"threads\":%u,"
      "\"files\":%zu,\"bytes\":%llu,\"seconds\":%.3f,\"mbPerSecond\":%.1f,"
      "\"filesPerSecond\":%.0f}\n",
      m.c_str(), threads, files.size(), static_cast<unsigned long long>(bytes),
      secs, double(bytes) / 1e6 / secs, double(files.size()) / secs);
  return 0;
}
