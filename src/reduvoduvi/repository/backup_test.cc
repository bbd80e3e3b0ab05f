/*
 * Runs whole backups of a source tree built in a temporary directory into a local store, then
 * reads the repository back through the published manifest and compares contents, entries, leases
 * and prepare records with what the source held. The fixture gives each test its own source, store
 * and TMPDIR, and runs within one test share that store, so what an earlier run left is still
 * there for a later one. Tests without the fixture check roots, verify modes, lease renewal and
 * entry building directly. The concurrency and renewal tests fix the order of events with latches,
 * explicit clock values and a delayed store.
 */
#include "reduvoduvi/repository/backup.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <latch>
#include <map>
#include <thread>

#include "base/files.h"
#include "extras/sio/sio.h"
#include "reduvoduvi/blobstore/fault_store_for_testing.h"
#include "reduvoduvi/blobstore/local_store.h"
#include "reduvoduvi/capture/local_source.h"
#include "reduvoduvi/crypto/crypto.h"
#include "reduvoduvi/format/chunk_header.h"
#include "reduvoduvi/format/errors.h"
#include "reduvoduvi/gc/barrier.h"
#include "reduvoduvi/metadata/extra_values.h"
#include "reduvoduvi/metadata/reader.h"
#include "reduvoduvi/publish/lease.h"
#include "reduvoduvi/repository/entries.h"
#include "reduvoduvi/repository/key_material.h"
#include "reduvoduvi/repository/lease_renewal.h"
#include "reduvoduvi/repository/read_back_for_testing.h"
#include "reduvoduvi/repository/source_selection.h"

namespace reduvoduvi::repository {
namespace {

namespace fs = std::filesystem;
using blobstore::ObjectRef;

std::vector<uint8_t> B(std::string_view s) { return {s.begin(), s.end()}; }

// Makes n reproducible pseudo-random bytes with a xorshift generator, so a test can rebuild the
// expected content from size and seed instead of keeping it. The seed is raised by one because
// xorshift never leaves a zero state: seed 0 would otherwise give only zero bytes.
std::string Pattern(size_t n, uint32_t seed) {
  uint64_t x = 0x9E3779B97F4A7C15ull * (seed + 1);
  std::string s(n, '\0');
  for (size_t i = 0; i < n; i += 8) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    // The last step copies only what remains: for n = 65537 the final i is 65536 and one byte of x
    // is used.
    std::memcpy(s.data() + i, &x, std::min<size_t>(8, n - i));
  }
  return s;
}

using testing_support::ReadBack;

// Holds the source, the repository and the run's temporary files under one directory, so that a
// single removal cleans up and leftovers can be counted.
class BackupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Made before TMPDIR is redirected, so the test directory itself does not end up in the
    // directory that RunFilesLeft counts.
    auto d = base::MkdirTemp("", "backup-run-*");
    ASSERT_TRUE(d.has_value());
    tmp_ = *d;
    src_ = tmp_ + "/src";
    fs::create_directories(src_);
    fs::create_directories(tmp_ + "/runtmp");
    const char* old = std::getenv("TMPDIR");
    // Copied into a string at once, since the pointer from getenv may not survive the setenv that
    // follows.
    if (old) old_tmpdir_ = old;
    ::setenv("TMPDIR", (tmp_ + "/runtmp").c_str(), 1);
    store_ = blobstore::NewLocalStore(tmp_ + "/repo");
  }
  void TearDown() override {
    // An empty optional means TMPDIR was not set at all, which is restored by unsetting it and not
    // by setting it to an empty value.
    if (old_tmpdir_) {
      ::setenv("TMPDIR", old_tmpdir_->c_str(), 1);
    } else {
      ::unsetenv("TMPDIR");
    }
    base::IgnoreError(base::RemoveAll(tmp_));
  }
  void Write(const std::string& rel, const std::string& content) {
    fs::path p = fs::path(src_) / rel;
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << content;
  }
  // Baseline options for the tests. The object-ID key here has to match the B("object-key") with
  // which tests store foreign leases and barriers in the same repository.
  Options Opts() {
    Options o;
    o.repo_id = "repo-1";
    o.source_id = "src-1";
    o.writer_client_id = "client-1";
    o.object_id_key = B("object-key");
    o.retain_result_object_refs = true;
    return o;
  }
  // Backs up src_ into store_ through a fresh source object; no roots means the whole tree.
  // Repeated calls add to the same repository, which tests comparing object counts must allow for.
  base::Result<Result> Run(const Options& o,
                           std::vector<std::string> roots = {}) {
    return BackupSourceRoots({}, store_.get(),
                             std::make_shared<capture::LocalFileSource>(src_),
                             roots, o);
  }
  // A failed listing is reported as a test failure and then counted as 0, so the expectation at
  // the call site still runs.
  size_t Count(std::string_view kind) {
    auto l = store_->List({}, kind);
    EXPECT_TRUE(l.has_value());
    return l ? l->size() : 0;
  }
  // Counts what a run left in its private TMPDIR. Only direct children count, so a leftover
  // directory is 1 however much it holds.
  size_t RunFilesLeft() {
    size_t n = 0;
    for (const auto& e : fs::directory_iterator(tmp_ + "/runtmp")) {
      (void)e;
      ++n;
    }
    return n;
  }
  std::string tmp_, src_;
  std::optional<std::string> old_tmpdir_;
  std::shared_ptr<blobstore::LocalStore> store_;
};

TEST(CanonicalRootsTest, Table) {
  using V = std::vector<std::string>;
  struct Case {
    V in, want;
    std::string err;
  };
  // Nesting and duplication are treated differently: "a/x" is dropped silently because "a" covers
  // it, while naming "a" twice is an error. "b", "a/x", "a" therefore becomes "a", "b".
  const std::vector<Case> cases = {
      {{}, {"."}, ""},
      {{""}, {"."}, ""},
      {{"a", ".", "b"}, {"."}, ""},
      {{"b", "a/x", "a"}, {"a", "b"}, ""},
      {{"a", "a"},
       {},
       "reduvoduvi format: invalid canonical value: duplicate path \"a\""},
      {{"/etc"}, {}, "reduvoduvi format: invalid canonical value"},
  };
  for (const Case& c : cases) {
    auto got = CanonicalStreamingRoots(c.in);
    if (c.err.empty()) {
      ASSERT_TRUE(got.has_value());
      EXPECT_EQ(*got, c.want);
    } else {
      ASSERT_FALSE(got.has_value());
      // Only the start of the message is compared, because the "/etc" case leaves the detail after
      // the sentinel's text open.
      EXPECT_TRUE(got.error().Message().starts_with(c.err))
          << got.error().Message();
      EXPECT_TRUE(base::Is(got.error(), format::kErrInvalidCanonical));
    }
  }
}

TEST(PutVerifyModeTest, Table) {
  // Text that matches no mode, the empty string included, falls back to 2 and is not an error; "4"
  // shows that a digit outside the known ones is treated like any other word.
  const std::vector<std::pair<std::string, uint8_t>> cases = {
      {"  Strict ", 1}, {"safe", 1},   {"1", 1}, {"TRUSTED", 2},
      {"4", 2},         {"other", 2},  {"", 2},  {"Off", 3},
      {"none", 3},      {"unsafe", 3}, {"3", 3},
  };
  for (const auto& [text, want] : cases) {
    EXPECT_EQ(ParsePutVerifyMode(text), want) << text;
  }
}

// Builds one tree with files, links, special nodes, extended attributes and a closed directory,
// backs it up once and checks each through the reader. The files map is both the recipe for the
// tree and the expected content.
TEST_F(BackupTest, RoundTripOfEveryKindOfNode) {
  std::map<std::string, std::string> files;
  // The empty file, a single byte, both sides of 64 KiB and one byte over 1 MiB, so that an
  // off-by-one at these boundaries shows up as wrong content.
  for (size_t n : {size_t{0}, size_t{1}, size_t{65535}, size_t{65536},
                   size_t{65537}, size_t{(1 << 20) + 1}}) {
    // Using the size as seed gives each file a different byte stream, so equal content occurs only
    // where the test sets it up, in dup/.
    files["sizes/f" + std::to_string(n)] = Pattern(n, static_cast<uint32_t>(n));
  }
  files["dup/a"] = files["dup/b"] = Pattern(3000, 7);
  // Names that differ only in a leading or trailing blank, hold control characters or are not
  // valid UTF-8. Each file contains its own name, so if two names were merged or altered the
  // content check would tell which.
  for (std::string name : {" x", "x ", "x", "b\t", "b\x01", "\xff\xfe"}) {
    files["hostile/" + name] = name;
  }
  for (const auto& [p, c] : files) Write(p, c);
  fs::create_symlink("../sizes/f1", src_ + "/dup/link");
  // The hard link is made after dup/a is written and is then added to the map, so it is expected
  // to read back as a full file of its own.
  ASSERT_EQ(::link((src_ + "/dup/a").c_str(), (src_ + "/dup/hard").c_str()), 0);
  files["dup/hard"] = files["dup/a"];
  // The first mkfifo fails while special/ does not exist; the comma expression then creates the
  // directory and tries again. The mode check further down expects 0640, so the umask must leave
  // those bits alone, as 022 does.
  ASSERT_EQ(::mkfifo((src_ + "/special/fifo").c_str(), 0640) == 0 ||
                (fs::create_directories(src_ + "/special"),
                 ::mkfifo((src_ + "/special/fifo").c_str(), 0640) == 0),
            true);
  // Creating device nodes can need privileges the test does not have. A failure is no test
  // failure: it only switches off the device checks below.
  bool have_dev = ::mknod((src_ + "/special/null").c_str(), S_IFCHR | 0600,
                          makedev(1, 3)) == 0 &&
                  ::mknod((src_ + "/special/whiteout").c_str(), S_IFCHR | 0000,
                          makedev(0, 0)) == 0;
  // Not every file system takes user attributes, so the xattr checks run only if this call
  // succeeds. The attribute belongs to the inode and is therefore visible through dup/hard as
  // well.
  bool have_xattr =
      ::lsetxattr((src_ + "/dup/a").c_str(), "user.note", "hi", 2, 0) == 0;
  fs::create_directories(src_ + "/empty");
  // Without permission bits an ordinary user cannot list this directory, yet the run is still
  // expected to succeed. Root is not held back by the mode and sees a plain empty directory.
  fs::permissions(src_ + "/empty", fs::perms::none);

  Options o = Opts();
  o.enabled_features = {"xattr", "hardlink", "special.fifo"};
  std::vector<ProgressEvent> events;
  std::mutex mu;
  // The lock lets the callback be called from more than one thread; events keeps the order in
  // which the calls got the lock.
  o.progress = [&](const base::Context&, const ProgressEvent& e) {
    std::lock_guard lock(mu);
    events.push_back(e);
  };
  auto r = Run(o);
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  EXPECT_EQ(RunFilesLeft(), 0u);

  auto material = CryptoMaterial(o);
  ASSERT_TRUE(material.has_value());
  ReadBack rb(*store_, *material);
  ASSERT_TRUE(
      rb.Open(r->revision.manifest, r->revision.record.revision_id, "").ok());
  for (const auto& [p, c] : files) {
    auto got = rb.Content(p);
    ASSERT_TRUE(got.has_value()) << p << ": " << got.error().Message();
    EXPECT_EQ(*got, c) << p;
  }
  auto link = rb.reader().Lookup({}, "dup/link");
  ASSERT_TRUE(link.has_value());
  EXPECT_EQ(link->entry.kind, 3);
  EXPECT_EQ(metadata::SymlinkTargetFromTLVs(link->entry.extra_tlvs).value,
            "../sizes/f1");
  auto hard = rb.reader().Lookup({}, "dup/hard");
  ASSERT_TRUE(hard.has_value());
  EXPECT_TRUE(metadata::HardlinkIdentityFromTLVs(hard->entry.extra_tlvs).found);
  auto fifo = rb.reader().Lookup({}, "special/fifo");
  ASSERT_TRUE(fifo.has_value());
  EXPECT_EQ(fifo->entry.kind, 4);
  EXPECT_EQ(fifo->entry.mode, 0640u);
  EXPECT_EQ(
      metadata::SpecialPolicyFromTLVs(fifo->entry.extra_tlvs).value.policy,
      "restore");
  // Two character devices with opposite outcomes: the 1:3 device is recorded but marked as not to
  // be restored, while the 0:0 whiteout is marked for restore and critical. The whiteout is also
  // what must bring special.char into unsafe_features.
  if (have_dev) {
    auto null = rb.reader().Lookup({}, "special/null");
    ASSERT_TRUE(null.has_value());
    EXPECT_EQ(
        metadata::SpecialPolicyFromTLVs(null->entry.extra_tlvs).value.policy,
        "skip_unsafe");
    auto wh = rb.reader().Lookup({}, "special/whiteout");
    ASSERT_TRUE(wh.has_value());
    auto pol = metadata::SpecialPolicyFromTLVs(wh->entry.extra_tlvs).value;
    EXPECT_EQ(pol.policy, "restore");
    EXPECT_TRUE(pol.critical);
    EXPECT_EQ(metadata::DeviceNodeFromTLVs(wh->entry.extra_tlvs).value.kind, 1);
    EXPECT_TRUE(features::Contains(r->unsafe_features, "special.char"));
  }
  if (have_xattr) {
    auto a = rb.reader().Lookup({}, "dup/a");
    ASSERT_TRUE(a.has_value());
    auto x = metadata::XattrBlockFromTLVs(a->entry.extra_tlvs);
    ASSERT_TRUE(x.found);
    ASSERT_EQ(x.value.size(), 1u);
    EXPECT_EQ(x.value[0].name, "user.note");
    EXPECT_TRUE(features::Contains(r->used_features, "xattr"));
  }
  EXPECT_TRUE(features::Contains(r->used_features, "hardlink"));
  EXPECT_TRUE(features::Contains(r->used_features, "special.fifo"));
  // This feature was not among those the options asked for, so the run has to add it by itself.
  EXPECT_TRUE(features::Contains(r->enabled_features, "mountBoundary"));

  // Identical content is stored once.
  auto da = rb.reader().Lookup({}, "dup/a");
  auto db = rb.reader().Lookup({}, "dup/b");
  ASSERT_TRUE(da.has_value() && db.has_value());
  EXPECT_EQ(da->entry.content_hash, db->entry.content_hash);

  const format::RevisionRecord& rec = r->revision.record;
  // The summary counts regular files by path: 6 sizes, 2 duplicates, 6 hostile names and the hard
  // link make 15. The symlink, the special nodes and the directories are not in that number.
  EXPECT_EQ(rec.summary->file_count, files.size());
  EXPECT_EQ(r->instrumentation.cdc_segmentation_policy, "hybrid");
  // Progress: "capturing" events in walk order, the first at 0 completed.
  std::vector<std::string> captured;
  for (const ProgressEvent& e : events) {
    if (e.phase == "capturing") captured.push_back(e.current_path);
  }
  ASSERT_FALSE(captured.empty());
  EXPECT_EQ(events.front().phase, "preparing");
  EXPECT_EQ(events.back().phase, "completed");
  // Stops at the first capturing event, since the later ones may report files already completed.
  for (const ProgressEvent& e : events) {
    if (e.phase == "capturing") {
      EXPECT_EQ(e.completed_files, 0u);
      break;
    }
  }
  // The completed prepare record and the released lease are the results.
  auto prep = publish::LoadPrepareRecord({}, *store_, r->prepare_ref);
  ASSERT_TRUE(prep.has_value());
  EXPECT_EQ(prep->state, "completed");
  auto lease = publish::LoadBackupLease({}, *store_, r->lease_ref);
  ASSERT_TRUE(lease.has_value());
  // The lease is inactive right after the run because it was released, without waiting for its
  // lifetime to pass.
  EXPECT_FALSE(lease->Active(std::chrono::system_clock::now()));
  auto leases = publish::ListBackupLeases({}, *store_);
  ASSERT_TRUE(leases.has_value());
  // Releasing stores a further object, as nothing is overwritten, but the listing still has to
  // yield one lease: the version that lease_ref names.
  ASSERT_EQ(leases->size(), 1u);
  EXPECT_EQ((*leases)[0], *lease);
  // Gives the owner access again so that TearDown can remove the tree.
  fs::permissions(src_ + "/empty", fs::perms::owner_all);
}

// Exercises the paths that small trees miss: a directory too big for the walk's buffer and files
// big enough for the separate large-file chunking, followed by a small file to show that the run
// carries on correctly after them.
TEST_F(BackupTest, LargeDirectoryAndLargeFiles) {
  // 70,000 entries spill the walk's directory buffer (65,536) to run files
  // (links: cheap to record, so the test stays quick).
  fs::create_directories(src_ + "/many");
  for (int i = 0; i < 70000; ++i) {
    ASSERT_EQ(::symlink("t", (src_ + "/many/" + std::to_string(i)).c_str()), 0);
  }
  std::map<std::string, std::string> files = {
      {"big/16m", Pattern(16 << 20, 16)},
      {"big/40m", Pattern(40 << 20, 40)},
      {"big/tail", "after the large files"},
  };
  for (const auto& [p, c] : files) Write(p, c);
  Options o = Opts();
  auto r = Run(o);
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  // With 70,000 entries the buffer overflows by 4,464, so run files were really written here and
  // their removal is what this checks.
  EXPECT_EQ(RunFilesLeft(), 0u);
  // The 70,000 links do not count as files; only the three under big/ do.
  EXPECT_EQ(r->revision.record.summary->file_count, 3u);
  // The 16 MiB and the 40 MiB file are counted and the short tail is not, so 16 MiB exactly is
  // already large enough.
  EXPECT_EQ(r->instrumentation.cdc_reset_files, 2u);
  auto material = CryptoMaterial(o);
  ReadBack rb(*store_, *material);
  ASSERT_TRUE(
      rb.Open(r->revision.manifest, r->revision.record.revision_id, "").ok());
  for (const auto& [p, c] : files) {
    auto got = rb.Content(p);
    ASSERT_TRUE(got.has_value()) << p << ": " << got.error().Message();
    // Compared as a bool so that a mismatch does not print up to 40 MiB of content.
    EXPECT_TRUE(*got == c) << p;
  }
  auto listed = rb.reader().ListDir({}, "many");
  ASSERT_TRUE(listed.has_value());
  EXPECT_EQ(listed->size(), 70000u);
}

TEST_F(BackupTest, EncryptedRepositoryKeysEveryObjectWithTheMaterialKey) {
  Write("secret/plans.txt", Pattern(100000, 1));
  Write("b", "bb");
  crypto::Material m;
  // Each key gets its own byte value, so an ID derived from the wrong one cannot match by
  // accident.
  m.chunk_key = std::vector<uint8_t>(32, 0x11);
  m.chunk_nonce = std::vector<uint8_t>(32, 0x22);
  m.object_id_key = std::vector<uint8_t>(32, 0x33);
  m.key_id = 1;
  Options o = Opts();
  // The material brings its own object-ID key, so the separate option is left empty; a differing
  // value there is refused, as the end of this test shows.
  o.object_id_key.clear();
  o.crypto_material = m;
  o.path_encryption_mode = "path-index-v1";
  auto r = Run(o);
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  EXPECT_EQ(r->revision.manifest.encryption_config.path_encryption_mode,
            "path-index-v1");
  for (const char* kind : {"metablock", "metablock-index", "manifest", "lease",
                           "prepare", "revision"}) {
    auto refs = store_->List({}, kind);
    ASSERT_TRUE(refs.has_value());
    ASSERT_FALSE(refs->empty()) << kind;
    for (const ObjectRef& ref : *refs) {
      // Recomputes the ID from the object's hash and the material's key, which proves for each
      // stored object of these kinds that no other key was used.
      EXPECT_EQ(ref.id,
                format::ObjectIDFromPlainHash(m.object_id_key, ref.hash))
          << kind;
    }
  }
  // No metadata object shows a path in clear.
  for (const char* kind : {"metablock", "metablock-index"}) {
    auto listed = store_->List({}, kind);
    ASSERT_TRUE(listed.has_value());
    for (const ObjectRef& ref : *listed) {
      auto bytes = blobstore::GetBytes({}, *store_, ref);
      ASSERT_TRUE(bytes.has_value());
      std::string s(bytes->begin(), bytes->end());
      EXPECT_EQ(s.find("plans.txt"), std::string::npos);
    }
  }
  auto material = CryptoMaterial(o);
  ASSERT_TRUE(material.has_value());
  ReadBack rb(*store_, *material);
  ASSERT_TRUE(rb.Open(r->revision.manifest, r->revision.record.revision_id,
                      "path-index-v1")
                  .ok());
  auto got = rb.Content("secret/plans.txt");
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_EQ(*got, Pattern(100000, 1));
  // Chunk IDs are keyed with the same key.
  auto look = rb.reader().Lookup({}, "secret/plans.txt");
  ASSERT_TRUE(look.has_value());
  // The 100,000 bytes must form a single extent, because the next check takes the hash of the
  // whole file as the hash of its only chunk.
  ASSERT_EQ(look->entry.extents.size(), 1u);
  EXPECT_EQ(format::As<format::ObjectID>(look->entry.extents[0].data_chunk_id),
            format::ObjectIDFromPlainHash(
                m.object_id_key, format::HashBytes(Pattern(100000, 1))));

  // The identity's own key text next to the material is refused.
  Options wrong = o;
  // Everything else in the options stays as in the run that succeeded, so the refusal can only
  // come from the two keys differing.
  wrong.object_id_key = B("identity-key-text");
  auto refused = Run(wrong);
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(base::Is(refused.error(), kErrObjectIDKeyMismatch));
}

// Each case must fail before the run stores its lease. All cases share one repository, so a lease
// left by any of them would also show in the counts that follow.
TEST_F(BackupTest, RefusedBeforeAnythingIsStored) {
  Write("a/x", "x");
  Write("f", "f");
  Options nokey = Opts();
  nokey.object_id_key.clear();
  struct Case {
    std::string name;
    Options opts;
    std::vector<std::string> roots;
    std::string want;
  };
  Options excl = Opts();
  excl.exclude_paths = {"a"};
  Options all = Opts();
  // Workspace directories are given as absolute paths; naming the source itself excludes the whole
  // tree and leaves no root to walk.
  all.workspace_dirs = {src_};
  const std::vector<Case> cases = {
      {"duplicate roots",
       Opts(),
       {"a", "a"},
       "reduvoduvi format: invalid canonical value: duplicate path \"a\""},
      {"root is a file",
       Opts(),
       {"f"},
       "reduvoduvi format: invalid canonical value: streaming root \"f\" is "
       "not a directory"},
      {"no key", nokey, {}, "metadata: no object-ID key configured"},
      {"excluded root",
       excl,
       {"a"},
       "reduvoduvi repository: nothing to back up: every root is excluded"},
      {"workspace is the source",
       all,
       {},
       "reduvoduvi repository: nothing to back up: every root is excluded"},
      {"missing root", Opts(), {"nope"}, "capture: not exist"},
  };
  for (const Case& c : cases) {
    auto r = Run(c.opts, c.roots);
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error().Message(), c.want) << c.name;
    EXPECT_EQ(Count("lease"), 0u) << c.name;
  }

  // Created only after the table, because the barrier stays in force for five minutes in the
  // shared repository and the cases above are to fail for their own reasons.
  auto barrier =
      gc::CreateDeleteBarrier({}, *store_, std::chrono::system_clock::now(),
                              std::chrono::minutes(5), "gc", B("object-key"));
  ASSERT_TRUE(barrier.has_value());
  auto r = Run(Opts());
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(base::Is(r.error(), gc::kErrDeleteBarrierActive));
  EXPECT_EQ(r.error().Message(), "reduvoduvi gc: delete barrier active");
  EXPECT_EQ(Count("lease"), 0u);
}

TEST_F(BackupTest, SelectedAndExcludedRoots) {
  Write("a/x", "ax");
  Write("a/y/z", "ayz");
  Write("b/x", "bx");
  Write("c/x", "cx");
  Options o = Opts();
  o.exclude_paths = {"a/y"};
  // The roots are passed out of order on purpose; the run puts them into path order itself.
  auto r = Run(o, {"b", "a"});
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  auto material = CryptoMaterial(o);
  ReadBack rb(*store_, *material);
  ASSERT_TRUE(
      rb.Open(r->revision.manifest, r->revision.record.revision_id, "").ok());
  EXPECT_TRUE(rb.Content("a/x").has_value());
  EXPECT_TRUE(rb.Content("b/x").has_value());
  EXPECT_FALSE(rb.reader().Lookup({}, "c/x").has_value());
  // An excluded directory leaves no entry at all, not even an empty one, and c/x is absent because
  // its root was not selected. That leaves a/x and b/x for the count of 2.
  EXPECT_FALSE(rb.reader().Lookup({}, "a/y").has_value());
  EXPECT_FALSE(rb.reader().Lookup({}, "a/y/z").has_value());
  EXPECT_EQ(r->revision.record.summary->file_count, 2u);
}

TEST_F(BackupTest, NestedRepositoryMarkers) {
  Write("data/f", "f");
  // A valid repository identity: the directory is skipped with all it has.
  Write("nested/.reduvoduvi/identity.json",
        "{\"formatVersion\":1,\"kind\":\"quillora.reduvoduvi.repository\","
        "\"repoID\":\"r\",\"objectIDKey\":\"k\"}");
  Write("nested/file", "n");
  // Hostile markers are no repository: a FIFO, a link, an oversized file.
  fs::create_directories(src_ + "/fifo/.reduvoduvi");
  ASSERT_EQ(::mkfifo((src_ + "/fifo/.reduvoduvi/identity.json").c_str(), 0600),
            0);
  Write("fifo/file", "ff");
  fs::create_directories(src_ + "/link/.reduvoduvi");
  fs::create_symlink("/etc/passwd", src_ + "/link/.reduvoduvi/identity.json");
  Write("link/file", "lf");
  Write("big/.reduvoduvi/identity.json", std::string(70000, ' '));
  Write("big/file", "bf");
  // With no writer on the FIFO, a plain blocking open for reading would hang, so this call also
  // shows that the check returns without waiting.
  EXPECT_FALSE(IsNestedRepositoryRoot(src_ + "/fifo"));
  EXPECT_FALSE(IsNestedRepositoryRoot(src_ + "/link"));
  EXPECT_FALSE(IsNestedRepositoryRoot(src_ + "/big"));
  auto r = Run(Opts());
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  // data/f, fifo/file, link/file, big/file and the oversized marker;
  // nothing of "nested".
  EXPECT_EQ(r->revision.record.summary->file_count, 5u);
}

TEST_F(BackupTest, FailPoints) {
  Write("a", "aaa");
  Options o = Opts();
  o.fail_point = "after-manifest";
  auto r = Run(o);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "reduvoduvi repository: injected failure");
  // The failure falls between two writes: the manifest is already stored and stays, while no
  // prepare record refers to it yet.
  EXPECT_EQ(Count("manifest"), 1u);
  EXPECT_EQ(Count("prepare"), 0u);
  EXPECT_EQ(Count("revision"), 0u);

  o.fail_point = "after-prepare";
  r = Run(o);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(base::Is(r.error(), kErrInjectedFailure));
  auto preps = publish::ListPrepareRecords({}, *store_);
  ASSERT_TRUE(preps.has_value());
  // The first run stopped before its prepare record, so the only one in the repository belongs to
  // the second run.
  ASSERT_EQ(preps->size(), 1u);
  const publish::PrepareRecord& p = (*preps)[0];
  // Still active and not completed, since the run failed after storing it; it lists what the run
  // stored so that the objects stay referenced.
  EXPECT_EQ(p.state, "active");
  ASSERT_TRUE(p.object_refs.has_value());
  EXPECT_EQ(p.object_refs->back().kind, "manifest");
  // Data objects are kept out of this list, so code that reads it must not expect to find the
  // chunks there.
  for (const ObjectRef& ref : *p.object_refs) EXPECT_NE(ref.kind, "data");
  EXPECT_EQ(Count("revision"), 0u);
}

TEST_F(BackupTest, LosesToAnEarlierLeaseInForce) {
  Write("a", "aaa");
  auto now = std::chrono::system_clock::now();
  // Another writer's lease, created earlier and in force.
  auto other = publish::NewBackupLease(now - std::chrono::seconds(5), "prep-x",
                                       "other", std::chrono::minutes(10));
  ASSERT_TRUE(other.has_value());
  // Stored directly and not through a run, so nothing renews or releases it. Five seconds old with
  // a lifetime of ten minutes, it is both earlier and in force when the run holds its election.
  ASSERT_TRUE(publish::StoreBackupLease({}, *store_, B("object-key"), *other)
                  .has_value());
  auto r = Run(Opts());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(),
            "reduvoduvi publish: another active backup lease won");
  EXPECT_EQ(Count("revision"), 0u);
  auto leases = publish::ListBackupLeases({}, *store_);
  ASSERT_TRUE(leases.has_value());
  ASSERT_EQ(leases->size(), 2u);
  for (const publish::BackupLease& l : *leases) {
    // The loser must release its own lease, or it would stand in the way of later writers until it
    // ran out; the foreign lease is left untouched.
    if (l.lease_id != other->lease_id) {
      EXPECT_FALSE(l.Active(std::chrono::system_clock::now()));
    }
  }

  // A lease that already ran out does not take part.
  auto store2 = blobstore::NewLocalStore(tmp_ + "/repo2");
  // Created two hours ago for ten minutes, so it ran out 110 minutes ago. It goes into a second
  // repository because the first still holds the winning lease.
  auto stale = publish::NewBackupLease(now - std::chrono::hours(2), "prep-y",
                                       "other", std::chrono::minutes(10));
  ASSERT_TRUE(publish::StoreBackupLease({}, *store2, B("object-key"), *stale)
                  .has_value());
  auto ok = BackupSourceRoots({}, store2.get(),
                              std::make_shared<capture::LocalFileSource>(src_),
                              {}, Opts());
  EXPECT_TRUE(ok.has_value()) << ok.error().Message();
}

TEST_F(BackupTest, EntryKeepsTheCaptureStatOverALaterRewrite) {
  Write("a", "first");
  Write("b", "bbbbb");
  struct stat before;
  ASSERT_EQ(::stat((src_ + "/a").c_str(), &before), 0);
  Options o = Opts();
  // While "b" is captured, "a" (captured, its record still pending) is
  // rewritten with the same size.
  o.progress = [&](const base::Context&, const ProgressEvent& e) {
    // The pause puts the rewrite well past the kernel's timestamp granularity; without it the new
    // change time could equal the old one and the test would show nothing.
    if (e.phase == "capturing" && e.current_path == "b") {
      ::usleep(20000);
      std::ofstream(src_ + "/a", std::ios::binary) << "other";
    }
  };
  auto r = Run(o);
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  struct stat after;
  ASSERT_EQ(::stat((src_ + "/a").c_str(), &after), 0);
  // Confirms that the rewrite really moved the change time, without which the comparison with the
  // captured value would pass for the wrong reason.
  ASSERT_NE(after.st_ctim.tv_nsec + after.st_ctim.tv_sec * 1000000000ll,
            before.st_ctim.tv_nsec + before.st_ctim.tv_sec * 1000000000ll);
  auto material = CryptoMaterial(o);
  ReadBack rb(*store_, *material);
  ASSERT_TRUE(
      rb.Open(r->revision.manifest, r->revision.record.revision_id, "").ok());
  auto a = rb.reader().Lookup({}, "a");
  ASSERT_TRUE(a.has_value());
  int64_t ctime = 0;
  for (const format::ExtraTLVV1& t : a->entry.extra_tlvs) {
    // The value is read as eight bytes in host order and holds nanoseconds since the epoch, the
    // same unit into which the stat fields are converted below.
    if (t.type == kTLVChangeTime) std::memcpy(&ctime, t.value.data(), 8);
  }
  EXPECT_EQ(ctime,
            before.st_ctim.tv_sec * 1000000000ll + before.st_ctim.tv_nsec);
  // Content and stat have to belong together: the old change time goes with the old bytes,
  // although the file now holds "other".
  EXPECT_EQ(*rb.Content("a"), "first");
}

TEST_F(BackupTest, ExactlyOneOfConcurrentRunsPublishes) {
  Write("a", "aaa");
  Write("d/b", "bbb");
  for (int n : {2, 4}) {
    auto store = blobstore::NewLocalStore(tmp_ + "/repo-" + std::to_string(n));
    // A latch works once, so both are made anew for each n and count one arrival per run.
    std::latch all_claimed(n);
    // A round: every run has lost or reached publishing before the winner
    // publishes (and releases its lease, which would open the next round).
    std::latch all_decided(n);
    std::vector<base::Error> errs(n);
    std::vector<std::thread> runs;
    for (int i = 0; i < n; ++i) {
      // The index is captured by value because the loop goes on changing it. Each thread writes
      // only its own slot of errs, and the slots are read after the joins, so no lock is needed.
      runs.emplace_back([&, i] {
        Options o = Opts();
        o.writer_client_id = "client-" + std::to_string(i);
        // Every lease is stored before any run goes on to its election.
        o.lease_created = [&](const ObjectRef&) {
          all_claimed.arrive_and_wait();
          return base::Error();
        };
        o.progress = [&](const base::Context&, const ProgressEvent& e) {
          // A run lowers this latch once: here when it is about to publish, or below when it has
          // failed. With n = 4, one arrival here and three failures add up to 4 and let the winner
          // go on.
          if (e.phase == "publishing") all_decided.arrive_and_wait();
        };
        auto r = BackupSourceRoots(
            {}, store.get(), std::make_shared<capture::LocalFileSource>(src_),
            {}, o);
        if (!r) {
          errs[i] = r.error();
          // Counts down without waiting, as a loser has nothing left to do; leaving this out would
          // block the winner for good.
          all_decided.count_down();
        }
      });
    }
    for (std::thread& t : runs) t.join();
    int won = 0;
    for (const base::Error& e : errs) {
      if (!e) {
        ++won;
      } else {
        EXPECT_TRUE(base::Is(e, kErrAnotherLeaseWon)) << e.Message();
      }
    }
    EXPECT_EQ(won, 1) << n;
    auto revisions = store->List({}, "revision");
    ASSERT_TRUE(revisions.has_value());
    EXPECT_EQ(revisions->size(), 1u);
    auto leases = publish::ListBackupLeases({}, *store);
    ASSERT_TRUE(leases.has_value());
    ASSERT_EQ(leases->size(), static_cast<size_t>(n));
    for (const publish::BackupLease& l : *leases) {
      // Winner and losers alike must have given up their leases by the time they return.
      EXPECT_FALSE(l.Active(std::chrono::system_clock::now())) << l.lease_id;
    }
  }
}

TEST(LeaseRenewalTest, Intervals) {
  using namespace std::chrono;
  const std::vector<std::tuple<Duration, Duration, Duration>> cases = {
      {minutes(15), Duration(0), seconds(120)},
      {seconds(60), Duration(0), seconds(30)},
      {seconds(120), Duration(0), seconds(60)},
      {nanoseconds(1), Duration(0), seconds(1)},
      {minutes(15), seconds(5), seconds(5)},
  };
  // With no interval given, it is half the lifetime, kept between 1 and 120 seconds: 60 s gives 30
  // s, 15 minutes would give 450 s and is cut to 120 s, and 1 ns is raised to 1 s. An explicit
  // interval is used as it is. The table lists the lifetime first, the function takes it second.
  for (const auto& [ttl, renew, want] : cases) {
    EXPECT_EQ(RenewalInterval(renew, ttl), want);
  }
}

TEST(LeaseRenewalTest, LapsedLeaseCannotRenewAndHeartbeatsNeverGoBack) {
  auto d = base::MkdirTemp("", "lease-*");
  ASSERT_TRUE(d.has_value());
  auto store = blobstore::NewLocalStore(*d);
  auto now = std::chrono::system_clock::now();
  auto lease =
      publish::NewBackupLease(now, "prep", "me", std::chrono::seconds(2));
  ASSERT_TRUE(lease.has_value());
  auto stored = publish::StoreBackupLease({}, *store, B("k"), *lease);
  ASSERT_TRUE(stored.has_value());
  // The renewal interval of one hour keeps the session's own renewals out of the test, so the
  // lease changes only through the RenewNow calls with their chosen clock values.
  auto s =
      LeaseRenewalSession::Start({}, *store, B("k"), std::chrono::seconds(2),
                                 std::chrono::hours(1), *lease, stored->ref);
  // A clock that went back still moves the heartbeat forward.
  auto back = s->RenewNow({}, now - std::chrono::seconds(1));
  ASSERT_TRUE(back.has_value()) << back.error().Message();
  // The given clock lies a second before the last heartbeat, so the new one is the old plus 1 ns,
  // which keeps successive versions of the lease in order.
  EXPECT_EQ(back->first.heartbeat_unix_nano, lease->heartbeat_unix_nano + 1);
  auto late = s->RenewNow({}, now + std::chrono::seconds(10));
  ASSERT_FALSE(late.has_value());
  EXPECT_TRUE(base::Is(late.error(), kErrLeaseLost));
  // By this clock value the lease would be within its two seconds again, yet the session refuses:
  // once lost, a lease stays lost.
  auto again = s->RenewNow({}, now);
  ASSERT_FALSE(again.has_value());
  EXPECT_TRUE(base::Is(again.error(), kErrLeaseLost));
  s->Stop();
  base::IgnoreError(base::RemoveAll(*d));
}

// A renewal whose store lands after the previous version ran out must
// not count: a collector may have judged the lease expired in between.
TEST(LeaseRenewalTest, RenewalLandingAfterExpiryLosesTheLease) {
  auto d = base::MkdirTemp("", "lease-*");
  ASSERT_TRUE(d.has_value());
  auto local = blobstore::NewLocalStore(*d);
  // Only the session writes through the slowed store. The first version goes straight into the
  // local one, so the delay falls on the renewal, where it has to outlast the 200 ms lifetime.
  blobstore::testing_support::FaultStore slow(
      local,
      *blobstore::testing_support::ParseFaultRules("delay:put:lease:1:400"));
  auto now = std::chrono::system_clock::now();
  const auto ttl = std::chrono::milliseconds(200);
  auto lease = publish::NewBackupLease(now, "prep", "me", ttl);
  ASSERT_TRUE(lease.has_value());
  auto stored = publish::StoreBackupLease({}, *local, B("k"), *lease);
  ASSERT_TRUE(stored.has_value());
  auto s = LeaseRenewalSession::Start(
      {}, slow, B("k"), ttl, std::chrono::hours(1), *lease, stored->ref);
  // The clock passed in is still within the lifetime, so the renewal is allowed to begin; it is
  // the time at which the store finishes that has to make it fail.
  auto late = s->RenewNow({}, now);
  ASSERT_FALSE(late.has_value());
  EXPECT_TRUE(base::Is(late.error(), kErrLeaseLost)) << late.error().Message();
  s->Stop();
  base::IgnoreError(base::RemoveAll(*d));
}

TEST(EntriesTest, Builders) {
  capture::FileInfo dir;
  dir.path = "d";
  dir.is_dir = true;
  // Only the file type bits are set. Directories then get 0755 and symlinks 0777 as a default,
  // while the FIFO further down keeps a mode of 0.
  dir.mode = 040000;
  EXPECT_EQ(EntryForDirectory(dir).mode, 0755u);
  capture::FileInfo link;
  link.path = "l";
  link.mode = 0120000;
  link.link_target = "t";
  EXPECT_EQ(EntryForSymlink(link).mode, 0777u);
  capture::FileInfo fifo;
  fifo.path = "p";
  fifo.node_kind = "fifo";
  fifo.mode = 010000;
  auto se = EntryForSpecial(false, fifo);
  ASSERT_TRUE(se.has_value());
  EXPECT_EQ(se->entry.mode, 0u);

  capture::FileInfo denied;
  denied.path = "x";
  // The bare sentinel gives state 3, but the same error wrapped in context gives 4, so wrapping it
  // on the way here changes what is recorded.
  denied.entry_error = capture::kErrPermissionDenied;
  EXPECT_EQ(EntryForWalkError(denied).backup_state, 3);
  EXPECT_EQ(EntryForWalkError(denied).warning_kind, 5);
  denied.entry_error = base::Wrap("x", capture::kErrPermissionDenied);
  EXPECT_EQ(EntryForWalkError(denied).backup_state, 4);
  denied.is_dir = true;
  EXPECT_EQ(EntryForWalkError(denied).kind, 2);

  capture::FileInfo n;
  n.path = "f";
  n.change_time = 5;
  n.file_id = "1:2";
  n.nlink = 2;
  n.xattrs = {{"user.a", {}}, {"user.a", {}}};  // duplicate: no block
  // The given 0x1000 is replaced and not doubled, and 5 moves from before it to the end, so
  // callers cannot rely on their own order being kept. The unrelated type 2 stays.
  auto tlvs = PutStatTLVs({{2, {1}}, {5, {9}}, {0x1000, {9}}}, n);
  std::vector<uint16_t> types;
  for (const auto& t : tlvs) types.push_back(t.type);
  EXPECT_EQ(types, (std::vector<uint16_t>{2, 0x1000, 0x1001, 5}));
  n.nlink = 1;
  n.change_time.reset();
  n.file_id.clear();
  // With one link, no change time and no file ID there is nothing to record, and no empty
  // placeholder is added.
  EXPECT_TRUE(PutStatTLVs({}, n).empty());

  auto bad = MetadataObjectBlobKind(4);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Message(),
            "reduvoduvi format: invalid section: metadata object kind 4");
  // No policy at all falls back to not restoring. The critical marker only sets the flag and is
  // never taken as the policy, even when it comes first.
  EXPECT_EQ(PrimaryDisposition({}).first, "skip_unsafe");
  EXPECT_EQ(PrimaryDisposition({"critical_if_missing", "restore"}),
            (std::pair<std::string, bool>{"restore", true}));
}

}  // namespace
}  // namespace reduvoduvi::repository
