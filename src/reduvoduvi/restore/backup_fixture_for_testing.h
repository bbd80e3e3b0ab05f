// Test support: a source tree and a repository written by the real backup
// run, opened through the real revision reader. Header-only; tests only.
#ifndef TESSARINE_REDUVODUVI_RESTORE_BACKUP_FIXTURE_FOR_TESTING_H_
#define TESSARINE_REDUVODUVI_RESTORE_BACKUP_FIXTURE_FOR_TESTING_H_

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/files.h"
#include "reduvoduvi/blobstore/local_store.h"
#include "reduvoduvi/capture/local_source.h"
#include "reduvoduvi/repository/backup.h"
#include "reduvoduvi/repository/reader.h"

namespace reduvoduvi::restore::testing {

// A literal loses its terminating zero here: "object-key" gives 10 bytes.
inline std::vector<uint8_t> Bytes(std::string_view s) {
  return std::vector<uint8_t>(s.begin(), s.end());
}

// Deterministic content of `n` bytes.
inline std::string Pattern(size_t n, uint32_t seed) {
  // An xorshift generator stuck at zero would stay there, so the +1 keeps seed 0 from producing
  // only zero bytes.
  uint64_t x = 0x9E3779B97F4A7C15ull * (seed + 1);
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    s[i] = static_cast<char>(x);
  }
  return s;
}

// A failed read gives a marker text, so a test's comparison fails with a readable difference and
// no error handling of its own.
inline std::string ReadText(const std::string& path) {
  auto r = base::ReadFile(path);
  return r ? *r : std::string("<unreadable>");
}

// A test writes files under src, calls Backup, then opens the revision by its ID. The source and
// the repository are siblings under tmp, so a run never captures its own repository.
struct BackupFixture {
  BackupFixture() {
    auto d = base::MkdirTemp("", "restore-fixture-*");
    tmp = d ? *d : std::string("/nonexistent");
    src = tmp + "/src";
    std::filesystem::create_directories(src);
    // Everything the tests create must be reachable by a dropped uid.
    ::chmod(tmp.c_str(), 0755);
    store = blobstore::NewLocalStore(tmp + "/repo");
  }
  // Runs before the members are destroyed, so the files are removed while store still exists.
  ~BackupFixture() { base::IgnoreError(base::RemoveAll(tmp)); }

  void Write(const std::string& rel, const std::string& content,
             mode_t mode = 0644) {
    // `rel` must be relative: joining an absolute path would drop src.
    std::filesystem::path p = std::filesystem::path(src) / rel;
    std::filesystem::create_directories(p.parent_path());
    // The temporary stream closes at the end of this statement, so the content is written before
    // the mode is set. Setting it afterwards also avoids the umask and lets a test ask for a
    // read-only file.
    std::ofstream(p, std::ios::binary) << content;
    ::chmod(p.c_str(), mode);
  }

  repository::Options RunOptions(std::string source_id = "src-1") const {
    repository::Options o;
    o.repo_id = repo_id;
    o.source_id = std::move(source_id);
    o.writer_client_id = "client-1";
    o.object_id_key = key;
    // "special.socket" and "special.block" are not in this list; a test that needs them adds them
    // and passes the options to Backup.
    o.enabled_features = {"xattr", "hardlink", "special.fifo", "special.char",
                          "ownership"};
    return o;
  }
  base::Result<repository::Result> Backup(std::string source_id = "src-1") {
    return Backup(RunOptions(std::move(source_id)));
  }
  // Each run builds a new source over src, so files written since the last one are there for it to
  // find.
  base::Result<repository::Result> Backup(const repository::Options& o) {
    return repository::BackupSourceRoots(
        {}, store.get(), std::make_shared<capture::LocalFileSource>(src), {},
        o);
  }
  // Holds a plain pointer to the store, so the result must not outlive the fixture. The key has to
  // be the one RunOptions gives the writer.
  repository::Repository Repo() const {
    repository::Repository r;
    r.store = store.get();
    r.reader_opt.object_id_key = key;
    return r;
  }
  base::Result<std::unique_ptr<repository::RevisionView>> Open(
      const std::string& revision_id) const {
    return Repo().OpenRevision({}, revision_id);
  }

  std::string tmp, src;
  std::string repo_id = "repo-1";
  std::vector<uint8_t> key = Bytes("object-key");
  std::shared_ptr<blobstore::LocalStore> store;
};

}  // namespace reduvoduvi::restore::testing

#endif  // TESSARINE_REDUVODUVI_RESTORE_BACKUP_FIXTURE_FOR_TESTING_H_
