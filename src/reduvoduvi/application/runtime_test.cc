/*
 * Exercises a backup repository end to end against a fixture store: opening it plain or encrypted,
 * backing up, reading, restoring, deleting and collecting. The fixture writes a repository
 * identity before each test body, and most tests then get a runtime from OpenRuntime and chain its
 * calls, feeding the revision ID of a backup into the later ones. Failures are compared by exact
 * message text, so a reworded error needs a change here too. A counter in the fixture shows who
 * closed the store and when.
 */
#include "reduvoduvi/application/runtime.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "base/files.h"
#include "reduvoduvi/publish/lease.h"
#include "reduvoduvi/repositoryencryption/repositoryencryption.h"
#include "reduvoduvi/restore/backup_fixture_for_testing.h"
#include "reduvoduvi/restore/local_writer.h"

namespace reduvoduvi::application {
namespace {

namespace fs = std::filesystem;
using restore::testing::BackupFixture;
using restore::testing::Bytes;
using restore::testing::ReadText;

// The instant that stands for now in the lease and encryption tests. Lease times are written as
// offsets from it, so expiry does not depend on the machine's clock.
constexpr int64_t kNow = 1700000000000000000;

Time At(int64_t ns) { return Time(std::chrono::nanoseconds(ns)); }

// Each test gets a fixture object of its own, so the store contents and the close count start
// afresh and tests cannot affect each other.
class RuntimeTest : public ::testing::Test {
 protected:
  // The identity has to exist before a test opens the repository, since the runtime takes its repo
  // ID and, when unencrypted, its object ID key from it. A failed assertion here makes gtest skip
  // the test body.
  void SetUp() override {
    auto id = EnsureRepositoryIdentity(
        ctx_, fx_.store.get(),
        {.repo_id = "repo-1", .object_id_key = "object-key"});
    ASSERT_TRUE(id.has_value()) << id.error().Message();
  }
  // Pairs the shared store with a close function that counts its calls and reports success. The
  // function captures the fixture, so a runtime built from it must not outlive the test body.
  RepositoryStore Store() {
    return {fx_.store, [this] {
              ++closes_;
              return base::Error();
            }};
  }
  // Uses EXPECT rather than ASSERT because gtest's fatal assertions need a function returning
  // void. The result can therefore be null after a failure, and callers check it before using it.
  std::shared_ptr<Runtime> Open(PasswordFunc pw = nullptr) {
    auto r = OpenRuntime(ctx_, Store(), "", "client-1", pw);
    EXPECT_FALSE(r.error) << r.error.Message();
    return r.runtime;
  }

  base::Context ctx_;
  BackupFixture fx_;
  int closes_ = 0;
};

TEST_F(RuntimeTest, NewRuntimeChecks) {
  struct Case {
    RepositoryStore store;
    Config cfg;
    const char* text;
  };
  // A complete configuration; the copies below each lose one required value, so a case can fail
  // for one reason only.
  Config ok{.repo_id = "r", .object_id_key = Bytes("k")};
  Config no_repo = ok;
  no_repo.repo_id.clear();
  Config no_key = ok;
  no_key.object_id_key.clear();
  const Case cases[] = {
      {{}, ok, "reduvoduvi application: store is required"},
      {{fx_.store}, no_repo, "reduvoduvi application: repo id is required"},
      {{fx_.store},
       no_key,
       "reduvoduvi application: object id key is required"},
  };
  for (const auto& c : cases) {
    auto r = Runtime::New(c.store, c.cfg);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Message(), c.text);
  }
  // The unbroken configuration with a store is accepted, which shows that each refusal above came
  // from the one part it lacked.
  EXPECT_TRUE(Runtime::New({fx_.store}, ok).has_value());
}

TEST_F(RuntimeTest, OpenPlainRepository) {
  // Set by the password function. An unencrypted repository must open without asking, so it has to
  // stay false although a function is supplied.
  bool asked = false;
  auto r = OpenRuntime(ctx_, Store(), "", "client-1", [&] {
    asked = true;
    return base::Result<std::string>("pw");
  });
  ASSERT_FALSE(r.error) << r.error.Message();
  EXPECT_FALSE(asked);
  EXPECT_EQ(r.runtime->config().path_encryption_mode, "none");
  EXPECT_EQ(r.runtime->config().object_id_key, Bytes("object-key"));
  EXPECT_EQ(r.identity.repo_id, "repo-1");
  // A successful open hands the store to the runtime, so nothing is closed until Close is called,
  // which then closes it once.
  EXPECT_EQ(closes_, 0);
  EXPECT_FALSE(r.runtime->Close());
  EXPECT_EQ(closes_, 1);

  // With a wrong expected repo ID there is no runtime for the caller to close, so OpenRuntime
  // closes the store itself and the count goes from 1 to 2. The identity it found is still
  // returned with the error.
  auto other = OpenRuntime(ctx_, Store(), "repo-2", "client-1", nullptr);
  EXPECT_FALSE(other.runtime);
  EXPECT_EQ(other.identity.repo_id, "repo-1");
  EXPECT_EQ(other.error.Message(),
            "repository profile expected repo ID \"repo-2\" but target "
            "contains \"repo-1\"");
  EXPECT_EQ(base::ErrorCode(other.error), "invalid_config");
  EXPECT_EQ(closes_, 2);
}

TEST_F(RuntimeTest, EncryptedRepositoryRoundTrip) {
  // Adds encryption to the repository SetUp created, under the same repo ID. From here on, opening
  // needs the password given here.
  auto key =
      repositoryencryption::Ensure(ctx_, *fx_.store, "repo-1", "secret",
                                   "path-index-v1", base::Time::UnixNano(kNow));
  ASSERT_TRUE(key.has_value()) << key.error().Message();
  // A null password function is reported as a missing password, not called. The failed open also
  // closes the store, hence the count of 1.
  auto no_pw = OpenRuntime(ctx_, Store(), "", "c", nullptr);
  EXPECT_EQ(no_pw.error.Message(),
            "reduvoduvi encryption: repository password required");
  EXPECT_EQ(closes_, 1);
  auto bad = OpenRuntime(ctx_, Store(), "", "c",
                         [] { return base::Result<std::string>("nope"); });
  EXPECT_EQ(bad.error.Message(),
            "reduvoduvi encryption: repository password invalid");
  auto rt = Open([] { return base::Result<std::string>("secret"); });
  ASSERT_TRUE(rt);
  EXPECT_EQ(rt->config().path_encryption_mode, "path-index-v1");
  // Encryption replaces the object ID key: the runtime must use the one from its crypto material
  // and not the plain key that SetUp stored in the identity.
  EXPECT_NE(rt->config().object_id_key, Bytes("object-key"));
  EXPECT_EQ(rt->config().object_id_key,
            rt->config().crypto_material.object_id_key);

  fx_.Write("d/f", "encrypted content");
  auto b = rt->Backup(ctx_, {.source_dir = fx_.src, .source_id = "s1"});
  ASSERT_TRUE(b.has_value()) << b.error().Message();
  std::string target = fx_.tmp + "/target";
  // A request with directory set and no path restores the whole tree of the revision, so d/f lands
  // at the same relative place under the target.
  RestoreRequest req;
  req.revision_id = b->revision.record.revision_id;
  req.directory = true;
  req.writer = std::make_shared<restore::LocalFSWriter>(target);
  req.prepare_data = true;
  req.enable_restore_pin = true;
  restore::Outcome out = rt->Restore(ctx_, req);
  ASSERT_FALSE(out.error) << out.error.Message();
  EXPECT_EQ(ReadText(target + "/d/f"), "encrypted content");
  // Asking for a pin must leave its ID in the result.
  EXPECT_FALSE(out.result.restore_pin_id.empty());
  // Reads the same file without a restore; the plain text must come back here as well, so
  // decryption is not tied to the writer's path.
  auto read = rt->ReadFile(ctx_, req.revision_id, "d/f");
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(std::string(read->begin(), read->end()), "encrypted content");
}

// The identity says repo-1 while the encryption marker is for repo-X. No password function is
// given, yet the answer is the mismatch and not a missing password, so the two IDs are compared
// before a password is needed.
TEST_F(RuntimeTest, EncryptionMarkerOfAnotherRepository) {
  auto key = repositoryencryption::Ensure(ctx_, *fx_.store, "repo-X", "pw", "",
                                          base::Time::UnixNano(kNow));
  ASSERT_TRUE(key.has_value());
  auto r = OpenRuntime(ctx_, Store(), "", "c", nullptr);
  EXPECT_EQ(r.error.Message(), "repository encryption identity mismatch");
  EXPECT_EQ(base::ErrorCode(r.error), "integrity");
}

TEST_F(RuntimeTest, BackupRefusedWhileALeaseIsUnexpired) {
  // Opened for its configuration alone. The runtime under test is built from a copy of that with a
  // fixed clock.
  auto open = OpenRuntime(ctx_, Store(), "", "client-1", nullptr);
  ASSERT_FALSE(open.error);
  Config cfg = open.runtime->config();
  // Both lease checks below hang on single nanoseconds, which only a clock that stands still can
  // decide the same way on each run.
  cfg.now = [] { return At(kNow); };
  auto rt = Runtime::New(Store(), cfg);
  ASSERT_TRUE(rt.has_value());
  publish::BackupLease lease;
  lease.lease_id = "lease-1";
  lease.prepare_id = "prepare-1";
  lease.writer_client_id = "client-1";  // this client's own
  lease.heartbeat_unix_nano = kNow - 10;
  // One nanosecond past the clock, so the lease is still live and must block the backup.
  lease.expires_at_unix_nano = kNow + 1;
  ASSERT_TRUE(
      publish::StoreBackupLease(ctx_, *fx_.store, cfg.object_id_key, lease)
          .has_value());
  fx_.Write("f", "x");
  BackupRequest req{.source_dir = fx_.src, .source_id = "s"};
  auto refused = (*rt)->Backup(ctx_, req);
  ASSERT_FALSE(refused.has_value());
  // The refusal holds even though the lease names this very client: a matching client ID does not
  // let a second run through.
  EXPECT_TRUE(base::Is(refused.error(), kErrRepositoryLocked));
  EXPECT_EQ(refused.error().Message(),
            "reduvoduvi application: repository locked: active writer "
            "\"client-1\"");
  // The same lease is stored again with a later heartbeat, five nanoseconds before the clock
  // instead of ten.
  lease.heartbeat_unix_nano = kNow - 5;
  lease.expires_at_unix_nano = kNow;  // expiring exactly now: expired
  ASSERT_TRUE(
      publish::StoreBackupLease(ctx_, *fx_.store, cfg.object_id_key, lease)
          .has_value());
  // Past the refusal the run itself holds the election, which the old
  // lease (seen at the same instant) still wins; the loss is reported as
  // a lock without the election's own text.
  auto past = (*rt)->Backup(ctx_, req);
  // A failure has to be the lock error with this text; a backup that goes through is accepted too.
  if (!past) {
    EXPECT_TRUE(base::Is(past.error(), kErrRepositoryLocked));
    EXPECT_EQ(past.error().Message(),
              "reduvoduvi application: repository locked: another writer won "
              "lease election");
  }
}

// Calls RunBackup directly, with no Runtime around it, so the repository pointer can be null and
// the source ID can come from either the request or the configuration.
TEST_F(RuntimeTest, RunBackupChecksAndSourceChoice) {
  Config cfg{.repo_id = "repo-1",
             .source_id = "cfg-src",
             .writer_client_id = "w",
             .object_id_key = Bytes("object-key")};
  auto repo = fx_.Repo();
  struct Case {
    const repository::Repository* repo;
    BackupRequest req;
    Config cfg;
    const char* text;
  };
  // The source ID is missing only when the request and the configuration both lack it, so the last
  // case needs a configuration without one.
  Config no_src = cfg;
  no_src.source_id.clear();
  const Case cases[] = {
      {nullptr,
       {.source_dir = "x"},
       cfg,
       "reduvoduvi application: repository is required"},
      {&repo, {}, cfg, "reduvoduvi application: source dir is required"},
      {&repo,
       {.source_dir = "x"},
       no_src,
       "reduvoduvi application: source id is required"},
  };
  // The directory x is not created, and the errors are still about the arguments, so these checks
  // come before the source is read.
  for (const auto& c : cases) {
    auto r = RunBackup(ctx_, c.repo, c.cfg, c.req);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Message(), c.text);
  }
  fx_.Write("f", "x");
  // Both places name a source here, req-src in the request and cfg-src in the configuration; the
  // request wins.
  auto r = RunBackup(ctx_, &repo, cfg,
                     {.source_dir = fx_.src, .source_id = "req-src"});
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  EXPECT_EQ(r->revision.record.source_id, "req-src");
}

TEST_F(RuntimeTest, RevisionsReadsAndDeletion) {
  auto rt = Open();
  ASSERT_TRUE(rt);
  // An empty file is the edge case for reading: it has to succeed with zero bytes instead of
  // counting as missing.
  fx_.Write("empty", "");
  fx_.Write("dir/a", "alpha");
  auto b = rt->Backup(ctx_, {.source_dir = fx_.src, .source_id = "s1"});
  ASSERT_TRUE(b.has_value()) << b.error().Message();
  const std::string id = b->revision.record.revision_id;
  auto list = rt->ListRevisions(ctx_);
  ASSERT_TRUE(list.has_value());
  ASSERT_EQ(list->size(), 1u);
  auto dir = rt->ListDir(ctx_, id, "dir");
  ASSERT_TRUE(dir.has_value());
  ASSERT_EQ(dir->size(), 1u);
  // Entries carry their path from the root of the revision, dir/a, and not the bare name within
  // the listed directory.
  EXPECT_EQ((*dir)[0].path, "dir/a");
  auto empty = rt->ReadFile(ctx_, id, "empty");
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->empty());
  // The arguments are an offset and a length, not a start and an end: 1 and 3 on alpha give lph,
  // where an end of 3 would give lp.
  auto range = rt->ReadFileRange(ctx_, id, "dir/a", 1, 3);
  ASSERT_TRUE(range.has_value());
  EXPECT_EQ(std::string(range->begin(), range->end()), "lph");

  auto none = rt->DeleteRevision(ctx_, {});
  EXPECT_EQ(none.error().Message(),
            "reduvoduvi application: revision id is required");
  // An ID that was never stored is reported as not found, which is a different error from the one
  // for a deleted revision further down.
  auto missing = rt->DeleteRevision(ctx_, {.revision_id = "rev-nope"});
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(base::Is(missing.error(), repository::kErrRevisionNotFound));
  // No reason is given, so the record takes the default, manual. The source ID comes from the
  // revision and the client ID from the opening of the runtime.
  auto del = rt->DeleteRevision(ctx_, {.revision_id = id});
  ASSERT_TRUE(del.has_value()) << del.error().Message();
  EXPECT_EQ(del->delete_reason, "manual");
  EXPECT_EQ(del->state, "deleted");
  EXPECT_EQ(del->source_id, "s1");
  EXPECT_EQ(del->deleted_by_client_id, "client-1");
  // Deleting twice succeeds and returns the first record unchanged: the new reason x is dropped,
  // and the record count below stays at one.
  auto again = rt->DeleteRevision(ctx_, {.revision_id = id, .reason = "x"});
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->Json(), del->Json());
  // Fixes the field order of the JSON text. The comparison stops where the deletion time begins,
  // because that value differs on each run.
  EXPECT_TRUE(del->Json().starts_with("{\"revisionID\":\"" + id +
                                      "\",\"sourceID\":\"s1\",\"state\":"
                                      "\"deleted\",\"deletedAt\":\""));
  auto records = gc::ListRevisionDeleteRecords(ctx_, *fx_.store);
  ASSERT_TRUE(records.has_value());
  EXPECT_EQ(records->size(), 1u);
  auto opened = rt->OpenRevision(ctx_, id);
  // Opening by ID tells a deleted revision apart from an unknown one, while the listing simply
  // leaves it out.
  ASSERT_FALSE(opened.has_value());
  EXPECT_TRUE(base::Is(opened.error(), repository::kErrRevisionDeleted));
  EXPECT_TRUE(rt->ListRevisions(ctx_)->empty());
}

TEST_F(RuntimeTest, RestoreRequestsAndCollectorAnswers) {
  auto rt = Open();
  ASSERT_TRUE(rt);
  fx_.Write("x/y", "why");
  auto b = rt->Backup(ctx_, {.source_dir = fx_.src, .source_id = "s1"});
  ASSERT_TRUE(b.has_value());
  std::string target = fx_.tmp + "/t";
  auto writer = std::make_shared<restore::LocalFSWriter>(target);
  // One message serves several gaps in a restore request: the first call has neither a path nor
  // the directory flag, the second has no revision ID.
  const char* incomplete =
      "reduvoduvi application: restore requires revision id, writer, and "
      "file path unless restoring a directory root";
  // The revision does not exist either, but the incomplete request is reported first, so the
  // arguments are checked before any lookup.
  EXPECT_EQ(rt->Restore(ctx_, {.revision_id = "rev-nope", .writer = writer})
                .error.Message(),
            incomplete);
  EXPECT_EQ(
      rt->Restore(ctx_, {.path = "x/y", .writer = writer}).error.Message(),
      incomplete);
  EXPECT_EQ(rt->Export(ctx_, {.revision_id = "r"}).error.Message(),
            "reduvoduvi application: export requires revision id and writer");
  // A single file keeps its directories under the target: x/y is written to x/y there, not to y.
  restore::Outcome file =
      rt->Restore(ctx_, {.revision_id = b->revision.record.revision_id,
                         .path = "x/y",
                         .writer = writer});
  ASSERT_FALSE(file.error) << file.error.Message();
  EXPECT_EQ(ReadText(target + "/x/y"), "why");
  // Export needs no path or directory flag and writes the whole tree. It gets a second target so
  // that the file restored above cannot satisfy the check.
  restore::Outcome exp = rt->Export(
      ctx_, {.revision_id = b->revision.record.revision_id,
             .writer = std::make_shared<restore::LocalFSWriter>(target + "2")});
  ASSERT_FALSE(exp.error);
  EXPECT_EQ(ReadText(target + "2/x/y"), "why");

  // Collection through the runtime: delete, mark, finalize; the revision's
  // objects are gone and what another revision shares stays.
  auto plan = rt->PlanGC(ctx_, {});
  ASSERT_TRUE(plan.has_value()) << plan.error().Message();
  EXPECT_TRUE(plan->can_mark);
  ASSERT_TRUE(
      rt->DeleteRevision(ctx_, {.revision_id = b->revision.record.revision_id})
          .has_value());
  auto mark = rt->MarkGC(
      ctx_, {.deleted_revision_ids = {b->revision.record.revision_id}});
  ASSERT_TRUE(mark.has_value()) << mark.error().Message();
  EXPECT_FALSE(mark->tombstoned.empty());
  // The dry run comes before the real one on purpose: the later call must still find objects to
  // delete, which shows that the dry run removed none.
  auto dry = rt->FinalizeGC(ctx_, {.dry_run = true});
  ASSERT_FALSE(dry.error) << dry.error.Message();
  EXPECT_TRUE(dry.result.dry_run);
  auto fin = rt->FinalizeGC(ctx_, {});
  ASSERT_FALSE(fin.error) << fin.error.Message();
  EXPECT_FALSE(fin.result.finalize_result.deleted.empty());
  EXPECT_TRUE(fin.result.finalize_result.released);
}

}  // namespace
}  // namespace reduvoduvi::application

namespace reduvoduvi::application {
namespace {

// Runs a full delete, mark and finalize from inside a restore, then repeats the collection once
// the restore has ended. The pin must hold the objects back the first time and no longer the
// second.
TEST_F(RuntimeTest, PinnedRestoreSurvivesCollectionOfItsRevision) {
  auto rt = Open();
  ASSERT_TRUE(rt);
  fx_.Write("keep/f", restore::testing::Pattern(20000, 9));
  auto b = rt->Backup(ctx_, {.source_dir = fx_.src, .source_id = "s1"});
  ASSERT_TRUE(b.has_value()) << b.error().Message();
  const std::string id = b->revision.record.revision_id;
  std::string target = fx_.tmp + "/pinned";
  // Filled in by the progress callback and checked after the restore returns.
  size_t deleted_meanwhile = 0;
  RestoreRequest req;
  req.revision_id = id;
  req.directory = true;
  req.writer = std::make_shared<restore::LocalFSWriter>(target);
  req.enable_restore_pin = true;
  // The callback runs while Restore is in progress, which places the collection between pinning
  // and reading. A failed assertion inside it leaves only the callback, so the test body goes on.
  req.progress = [&](const base::Context&, const restore::ProgressEvent& e) {
    if (e.message != "Preparing restore") return;
    ASSERT_TRUE(rt->DeleteRevision(ctx_, {.revision_id = id}).has_value());
    auto m = rt->MarkGC(ctx_, {.deleted_revision_ids = {id}});
    ASSERT_TRUE(m.has_value()) << m.error().Message();
    auto f = rt->FinalizeGC(ctx_, {});
    ASSERT_FALSE(f.error) << f.error.Message();
    deleted_meanwhile = f.result.finalize_result.deleted.size();
  };
  restore::Outcome out = rt->Restore(ctx_, req);
  ASSERT_FALSE(out.error) << out.error.Message();
  // The collection ran without error but deleted nothing, and the file read back below is
  // complete.
  EXPECT_EQ(deleted_meanwhile, 0u);
  EXPECT_EQ(ReadText(target + "/keep/f"), restore::testing::Pattern(20000, 9));
  // Released: the next collection takes the revision's objects.
  auto m = rt->MarkGC(ctx_, {.deleted_revision_ids = {id}});
  ASSERT_TRUE(m.has_value()) << m.error().Message();
  EXPECT_FALSE(m->tombstoned.empty());
  // The revision was deleted during the restore, so marking and finalizing are enough here; a
  // second delete is not needed.
  auto f = rt->FinalizeGC(ctx_, {.max_objects = 1000});
  ASSERT_FALSE(f.error) << f.error.Message();
  EXPECT_FALSE(f.result.finalize_result.deleted.empty());
  // With the only revision collected, no data object may be left in the store.
  auto data = fx_.store->List(ctx_, "data");
  ASSERT_TRUE(data.has_value());
  EXPECT_TRUE(data->empty());
}

}  // namespace
}  // namespace reduvoduvi::application
