// Test support: real repositories written by the real backup run, for the
// collector's tests and its test driver. Header-only; tests alone.
#ifndef TESSARINE_REDUVODUVI_GC_REPO_FOR_TESTING_H_
#define TESSARINE_REDUVODUVI_GC_REPO_FOR_TESTING_H_

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/files.h"
#include "reduvoduvi/blobstore/local_store.h"
#include "reduvoduvi/capture/local_source.h"
#include "reduvoduvi/gc/revision_delete.h"
#include "reduvoduvi/repository/backup.h"
#include "reduvoduvi/repository/reader.h"

namespace reduvoduvi::gc::testing_support {

inline const std::vector<uint8_t>& TestKey() {
  static const std::vector<uint8_t> k = {'g', 'c', '-', 'k', 'e', 'y'};
  return k;
}

// Content that does not repeat, so every file cuts into its own chunks.
inline std::string Pattern(size_t n, uint32_t seed) {
  uint64_t x = 0x9E3779B97F4A7C15ull * (seed + 1);
  std::string s(n, '\0');
  for (size_t i = 0; i < n; i += 8) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    std::memcpy(s.data() + i, &x, std::min<size_t>(8, n - i));
  }
  return s;
}

inline repository::Options BackupOptions() {
  repository::Options o;
  o.repo_id = "repo-gc";
  o.source_id = "src-gc";
  o.writer_client_id = "client-gc";
  o.object_id_key = TestKey();
  o.lease_ttl = std::chrono::seconds(30);
  return o;
}

// Backs up `dir` (a source tree) into `store`; the revision id.
inline base::Result<std::string> BackUp(
    blobstore::BlobStore* store, const std::string& dir,
    repository::Options o = BackupOptions()) {
  auto r = repository::BackupSourceRoots(
      {}, store, std::make_shared<capture::LocalFileSource>(dir), {}, o);
  if (!r) return base::Fail(r.error());
  return r->revision.record.revision_id;
}

inline base::Error StoreDeletion(blobstore::BlobStore& store,
                                 const std::string& revision_id,
                                 std::string source_id = "src-gc") {
  RevisionDeleteRecord d;
  d.format_version = 1;
  d.repo_id = "repo-gc";
  d.source_id = std::move(source_id);
  d.revision_id = revision_id;
  d.deleted_at_unix_nano = 1;
  d.deleted_by_client_id = "client-gc";
  auto st = StoreRevisionDeleteRecord({}, store, TestKey(), d);
  return st ? base::Error() : st.error();
}

// The check over every live revision: every byte of every file is read
// and verified against its content hash.
inline base::Result<check::Result> CheckRepository(
    blobstore::IterableBlobStore& store) {
  repository::Repository repo;
  repo.store = &store;
  repo.reader_opt.object_id_key = TestKey();
  return repo.Check({});
}

inline void WriteFile(const std::string& path, const std::string& content) {
  std::filesystem::create_directories(
      std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << content;
}

}  // namespace reduvoduvi::gc::testing_support

#endif  // TESSARINE_REDUVODUVI_GC_REPO_FOR_TESTING_H_
