/*
 * Runs the repository check against a temporary repository, first empty, then with one intact
 * revision, then with three revisions damaged in different ways. The fixture writes revisions
 * whose bytes are derived from their creation time, and the tests damage stored objects directly
 * on disk through their paths. Damage has to follow the writes and precede Check, since the
 * findings are compared with the ids that the writes returned.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>

#include "reduvoduvi/repository/reader.h"
#include "reduvoduvi/repository/test_repo.h"

namespace reduvoduvi::repository {
namespace {

using testing::FixtureFile;
using testing::FixtureOptions;
using testing::FixtureRevision;
using testing::TempRepo;

// Inverts the lowest bit of one byte in place, so the file keeps its length. A failed assertion
// leaves only this helper, and the calling test goes on.
void FlipByte(const std::string& path, uint64_t at) {
  std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
  ASSERT_TRUE(f.is_open()) << path;
  f.seekg(at);
  char b = 0;
  f.read(&b, 1);
  b ^= 1;
  // The read moved the shared position on by one, and a file stream needs a seek between reading
  // and writing.
  f.seekp(at);
  f.write(&b, 1);
}

// Repeatable filler bytes: the arithmetic wraps at 32 bits and the top byte of each state is kept.
// Seed 0 starts x at 1, the first step gives 1015568748, and the first byte is 60.
std::string Content(size_t n, uint32_t seed) {
  std::string s(n, 0);
  uint32_t x = seed * 2654435761u + 1;
  for (auto& c : s) {
    x = x * 1664525u + 1013904223u;
    c = char(x >> 24);
  }
  return s;
}

class RepositoryCheckTest : public ::testing::Test {
 protected:
  // d/a.bin fills chunks 0 to 2 of the revision, d/b.bin chunk 3.
  FixtureRevision Write(std::string source, int64_t at) {
    FixtureOptions o;
    o.source_id = source;
    o.created_at_unix_nano = at;
    o.chunk_size = 50000;
    // Times of 1000, 2000 and 3000 give seeds 1000/1001, 2000/2001 and 3000/3001, so no two files
    // are filled from the same seed and damage to one revision's chunk stays its own.
    const uint32_t seed = uint32_t(at);
    auto rev = testing::WriteFixtureRevision(
        repo_.ctx, *repo_.store, o,
        {{"d", format::kItemDir},
         {"d/a.bin", format::kItemFile, Content(150000, seed)},
         {"d/b.bin", format::kItemFile, Content(50000, seed + 1)},
         {"gone", format::kItemFile, "", 2}});
    EXPECT_TRUE(rev) << rev.error().Message();
    return rev ? *rev : FixtureRevision{};
  }
  Repository Repo() {
    ReaderOptions o;
    // Write leaves the key at its default too; the two must agree for chunk ids to match their
    // plaintext hashes.
    o.object_id_key = FixtureOptions().object_id_key;
    return Repository{repo_.store.get(), o};
  }
  TempRepo repo_;
};

TEST_F(RepositoryCheckTest, EmptyAndHealthy) {
  auto got = Repo().Check(repo_.ctx);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->JSON(), R"({"revisionsScanned":0,"findings":null})");
  Write("a", 1000);
  // 40000 does not divide the chunk size of 50000, so reads of that length cross chunks: bytes
  // 40000 to 79999 touch chunks 0 and 1.
  got = Repo().Check(repo_.ctx, {.read_chunk_size = 40000});
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_TRUE(got->OK()) << got->JSON();
  EXPECT_EQ(got->revisions_scanned, 1);
  EXPECT_EQ(Repository{}.Check(repo_.ctx).error().Message(),
            "reduvoduvi repository: nil store");
}

TEST_F(RepositoryCheckTest, DamageBecomesFindings) {
  FixtureRevision flipped = Write("a", 1000);
  FixtureRevision lost = Write("b", 2000);
  FixtureRevision headless = Write("c", 3000);
  // Write returns an empty revision on failure, so this stops the test before data_refs[1] is
  // used.
  ASSERT_EQ(flipped.data_refs.size(), 4u);
  // Skips the 128 header bytes and hits the encrypted part, so the header still decodes and the
  // fault shows up as failed authentication.
  FlipByte(repo_.PathOf(flipped.data_refs[1]), 128 + 100);
  ASSERT_EQ(std::remove(repo_.PathOf(lost.data_refs[1]).c_str()), 0);
  ASSERT_EQ(std::remove(repo_.PathOf(headless.published.manifest_ref).c_str()),
            0);

  auto got = Repo().Check(repo_.ctx);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->revisions_scanned, 3);
  ASSERT_EQ(got->findings.size(), 3u) << got->JSON();
  struct Want {
    const char *kind, *object_kind, *path;
    std::string revision_id;
  };
  // Findings are expected from the newest revision to the oldest: 3000, 2000, 1000.
  const Want want[] = {
      {"missing", "manifest", "", headless.revision_id},
      {"missing", "data", "d/a.bin", lost.revision_id},
      {"corrupt", "data", "d/a.bin", flipped.revision_id},
  };
  for (size_t i = 0; i < 3; ++i) {
    const check::Finding& f = got->findings[i];
    SCOPED_TRACE(f.message);
    EXPECT_EQ(f.kind, want[i].kind);
    EXPECT_EQ(f.object_kind, want[i].object_kind);
    EXPECT_EQ(f.path, want[i].path);
    EXPECT_EQ(f.revision_id, want[i].revision_id);
    EXPECT_TRUE(f.err);
  }
  // The finding for a lost manifest carries the object's id, while the one for a lost data chunk
  // leaves it zero and is located by path.
  EXPECT_EQ(got->findings[0].object_id, headless.published.record.manifest_id);
  EXPECT_TRUE(got->findings[1].object_id.IsZero());
  EXPECT_TRUE(base::Is(got->findings[2].err, crypto::kErrAuthenticationFailed));
}

}  // namespace
}  // namespace reduvoduvi::repository
