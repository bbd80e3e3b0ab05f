// Fills a plain repository made by `tessarine backup repo init` with N
// revisions of one small file each (a real data chunk, metadata, manifest,
// revision record and revision names), written through the fixture writer
// instead of N backup runs, so that `tessarine backup revision list` can be
// timed as a whole process over many revisions. Untimed set-up only.
//
//   revisions_driver REPO_DIR N [SOURCE_ID]
#include <chrono>
#include <cstdio>
#include <string>

#include "reduvoduvi/blobstore/local_store.h"
#include "reduvoduvi/repository/test_repo.h"
#include "reduvoduvi/repositorymarker/marker.h"

int main(int argc, char** argv) {
  using namespace reduvoduvi;
  if (argc < 3) {
    std::fprintf(stderr, "usage: revisions_driver REPO_DIR N [SOURCE_ID]\n");
    return 2;
  }
  const std::string root = argv[1];
  const long n = std::atol(argv[2]);
  auto id = repositorymarker::ReadIdentityFile(
      repositorymarker::IdentityPaths(root)[0]);
  if (!id) {
    std::fprintf(stderr, "%s\n", id.error().Message().c_str());
    return 1;
  }
  auto store = blobstore::NewLocalStore(root);
  repository::testing::FixtureOptions o;
  o.repo_id = id->repo_id;
  o.source_id = argc > 3 ? argv[3] : "tree";
  o.object_id_key.assign(id->object_id_key.begin(), id->object_id_key.end());
  const auto t0 = std::chrono::steady_clock::now();
  for (long i = 0; i < n; ++i) {
    o.created_at_unix_nano = 1700000000000000000 + i * 1000000000;
    auto rev = repository::testing::WriteFixtureRevision(
        {}, *store, o,
        {{"f", format::kItemFile, "revision " + std::to_string(i)}});
    if (!rev) {
      std::fprintf(stderr, "revision %ld: %s\n", i,
                   rev.error().Message().c_str());
      return 1;
    }
  }
  std::printf(
      "wrote %ld revisions in %.1f s\n", n,
      std::chrono::duration<double>(std::chrono::steady_clock::now() - t0)
          .count());
  return 0;
}
