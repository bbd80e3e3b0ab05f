/*
 * Carries out the operations of one opened repository by turning each request into options for the
 * repository, publish, gc and restore code, with keys and client ID filled in from a single
 * Config. OpenRuntime leads from a store to a Runtime: it reads the identity, uses it to work out
 * the encryption settings, and passes the resulting Config to Runtime::New. From then on store_
 * owns the store, and repo_ reads through a plain pointer to it. Operations on the store answer
 * kErrNotOpen when there is none, and file and directory reads go through OpenRevision.
 * DeleteRevision merely stores a record; deleting objects is left to FinalizeGC.
 */
#include "reduvoduvi/application/runtime.h"

#include "base/gofmt.h"
#include "base/json_writer.h"
#include "base/strings.h"
#include "reduvoduvi/application/errors.h"
#include "reduvoduvi/capture/local_source.h"
#include "reduvoduvi/features/features.h"
#include "reduvoduvi/gc/revision_delete.h"
#include "reduvoduvi/publish/lease.h"
#include "reduvoduvi/repo/id.h"
#include "reduvoduvi/repository/backup.h"
#include "reduvoduvi/repository/lease_renewal.h"
#include "reduvoduvi/repository/read_errors.h"
#include "reduvoduvi/repositoryencryption/repositoryencryption.h"

namespace reduvoduvi::application {
namespace {

base::Error AppError(std::string_view text) {
  return base::NewError("reduvoduvi application: " + std::string(text));
}

// Keeps the sentinel as the cause, so base::Is still matches it after the detail has been added to
// the text.
base::Error Wrapf(const base::Error& sentinel, const std::string& rest) {
  return base::WithCause(sentinel.Message() + ": " + rest, sentinel);
}

const base::Error kErrNotOpen = AppError("runtime is not open");
constexpr base::Sentinel kErrFileTooLargeForWholeRead{
    "reduvoduvi application: file too large for a whole read; read it in "
    "ranges",
    base::Category::kInvalidArgument};

// Chunk reads that one opened revision runs at once.
constexpr int kChunkReadsAtOnce = 8;

// Shifts no time zone: system_clock already counts from the Unix epoch, and the cast just sets the
// tick to nanoseconds. The implicit conversion back to Time compiles only where the clock's own
// tick is at least that fine.
Time Utc(Time t) { return std::chrono::time_point_cast<Duration>(t); }

}  // namespace

std::string RevisionState::Json() const {
  std::string out;
  base::JsonWriter w(&out);
  w.BeginObject();
  w.Field("revisionID", revision_id);
  w.Field("sourceID", source_id);
  w.Field("state", state);
  w.Field("deletedAt", deleted_at.FormatRFC3339Nano());
  w.Field("deletedByClientID", deleted_by_client_id);
  w.Field("deleteReason", delete_reason);
  w.EndObject();
  return out;
}

// Refuses an incomplete setup before anything is built, so a Runtime made here has a store, a repo
// ID and an object ID key.
base::Result<std::shared_ptr<Runtime>> Runtime::New(RepositoryStore store,
                                                    Config config) {
  if (!store.store) return base::Fail(AppError("store is required"));
  if (config.repo_id.empty()) {
    return base::Fail(AppError("repo id is required"));
  }
  if (config.object_id_key.empty()) {
    return base::Fail(AppError("object id key is required"));
  }
  // The constructor is private, which std::make_shared could not reach.
  std::shared_ptr<Runtime> rt(new Runtime());
  rt->store_ = std::move(store);
  rt->cfg_ = std::move(config);
  // Both arguments have been moved from by now, so the values come from the members. The raw
  // pointer stays valid because store_ holds the shared pointer for as long as repo_ exists.
  rt->repo_.store = rt->store_.store.get();
  rt->repo_.reader_opt.object_id_key = rt->cfg_.object_id_key;
  rt->repo_.reader_opt.crypto_material = rt->cfg_.crypto_material;
  rt->repo_.reader_opt.path_encryption_mode = rt->cfg_.path_encryption_mode;
  // Chunk reads of one opened revision may run side by side: a restore
  // writes several files at once, and the browser serves four downloads.
  // Their memory is bounded by those callers' windows.
  rt->repo_.reader_opt.range_budget.max_concurrency = kChunkReadsAtOnce;
  return rt;
}

Time Runtime::Now() const {
  return Utc(cfg_.now ? cfg_.now() : std::chrono::system_clock::now());
}

// Works without a Runtime, so it checks the repository and its store itself. The source ID falls
// back from the request to the Config, and the run fails if both are empty. Identity, keys and
// path encryption come from the Config alone, so a request cannot write under another repository's
// settings.
base::Result<repository::Result> RunBackup(const base::Context& ctx,
                                           const repository::Repository* repo,
                                           const Config& config,
                                           const BackupRequest& request) {
  if (repo == nullptr || repo->store == nullptr) {
    return base::Fail(AppError("repository is required"));
  }
  if (!request.file_source && request.source_dir.empty()) {
    return base::Fail(AppError("source dir is required"));
  }
  std::string source_id =
      request.source_id.empty() ? config.source_id : request.source_id;
  if (source_id.empty()) return base::Fail(AppError("source id is required"));
  std::vector<features::Preset> presets = request.feature_presets;
  // Docker raw mode has two effects: its preset joins the feature expansion here, and the flag
  // itself is passed on in the options below.
  if (request.docker_raw) presets.emplace_back(features::kPresetDockerRaw);
  std::vector<features::Feature> feats = features::Expand(
      features::FromStrings(request.enabled_features), presets);
  repository::Options o;
  o.lease_created = request.lease_created;
  o.repo_id = config.repo_id;
  o.source_id = source_id;
  o.writer_client_id = config.writer_client_id;
  o.object_id_key = config.object_id_key;
  o.crypto_material = config.crypto_material;
  o.path_encryption_mode = config.path_encryption_mode;
  // The clock is sampled once and handed over as a fixed instant. Without a configured clock the
  // option keeps its default.
  if (config.now) o.now = Utc(config.now());
  o.fail_point = request.fail_point;
  o.workspace_dirs = config.workspace_dirs;
  o.exclude_paths = request.exclude_paths;
  o.progress = request.progress;
  o.docker_raw_mode = request.docker_raw;
  o.enabled_features = std::move(feats);
  o.source_descriptor = request.source_descriptor;
  std::shared_ptr<capture::DirectoryFileSource> source = request.file_source;
  // A supplied file source takes precedence; source_dir is used only when there is none.
  if (!source) {
    source = std::make_shared<capture::LocalFileSource>(request.source_dir);
  }
  std::vector<std::string> roots =
      request.roots ? *request.roots : std::vector<std::string>{};
  return repository::BackupSourceRoots(ctx, repo->store, source, roots, o);
}

// Looks for live leases first, so a locked repository is reported before the backup run starts.
// Another writer can still appear between this look and the run's own lease; losing that election
// is turned into the same kErrRepositoryLocked, so callers have one error to test for.
base::Result<repository::Result> Runtime::Backup(
    const base::Context& ctx, const BackupRequest& request) const {
  if (!store_.store) return base::Fail(kErrNotOpen);
  int64_t now = publish::UnixNano(Now());
  auto leases = publish::ListBackupLeases(ctx, *store_.store);
  if (!leases) return base::Fail(leases.error());
  for (const auto& l : *leases) {
    // A lease ending exactly now has expired: with now at 1000, an expiry of 1000 lets the backup
    // go on and 1001 blocks it. The client ID is not compared, so a live lease left by this same
    // client blocks too.
    if (l.expires_at_unix_nano > now) {
      return base::Fail(
          Wrapf(kErrRepositoryLocked,
                "active writer " + base::Quote(l.writer_client_id)));
    }
  }
  auto r = RunBackup(ctx, &repo_, cfg_, request);
  // Other backup errors pass through unchanged.
  if (!r && base::Is(r.error(), repository::kErrLeaseLost)) {
    return base::Fail(
        Wrapf(kErrRepositoryLocked, "another writer won lease election"));
  }
  return r;
}

base::Result<publish::RevisionListPage> Runtime::ListRevisionPage(
    const base::Context& ctx, const RevisionListRequest& request) const {
  if (!store_.store) return base::Fail(kErrNotOpen);
  publish::RevisionListOptions o;
  o.source_id = request.source_id;
  o.limit = request.limit;
  o.cursor = request.cursor;
  o.include_deleted = request.include_deleted;
  return repo_.ListRevisionPage(ctx, o);
}

base::Result<std::vector<publish::ScannedRevision>> Runtime::ListRevisions(
    const base::Context& ctx) const {
  // The empty request means no limit, no source filter and no deleted revisions, so one page holds
  // the whole list and its cursor can be dropped.
  auto page = ListRevisionPage(ctx, {});
  if (!page) return base::Fail(page.error());
  return std::move(page->revisions);
}

base::Result<std::unique_ptr<repository::RevisionView>> Runtime::OpenRevision(
    const base::Context& ctx, std::string_view revision_id) const {
  if (!store_.store) return base::Fail(kErrNotOpen);
  return repo_.OpenRevision(ctx, revision_id);
}

// Opens the revision anew for each call and drops the view on return. A caller with many reads of
// one revision can hold the view from OpenRevision instead.
base::Result<std::vector<metadata::DirEntry>> Runtime::ListDir(
    const base::Context& ctx, std::string_view revision_id,
    std::string_view path) const {
  auto view = OpenRevision(ctx, revision_id);
  if (!view) return base::Fail(view.error());
  return (*view)->ListDir(ctx, path);
}

base::Result<std::vector<uint8_t>> Runtime::ReadFileRange(
    const base::Context& ctx, std::string_view revision_id,
    std::string_view path, uint64_t offset, uint64_t length) const {
  auto view = OpenRevision(ctx, revision_id);
  if (!view) return base::Fail(view.error());
  return (*view)->OpenFileRange(ctx, path, offset, length);
}

base::Result<std::vector<uint8_t>> Runtime::ReadFile(
    const base::Context& ctx, std::string_view revision_id,
    std::string_view path) const {
  auto view = OpenRevision(ctx, revision_id);
  if (!view) return base::Fail(view.error());
  auto l = (*view)->Lookup(ctx, path);
  if (!l) return base::Fail(l.error());
  // The size comes from the file's entry, so an oversized file is refused before its content is
  // read. The limit itself is allowed: 67,108,864 bytes pass, one more does not.
  if (l->entry.size > kMaxReadFileBytes) {
    return base::Fail(kErrFileTooLargeForWholeRead);
  }
  return (*view)->OpenFileRange(ctx, path, 0, l->entry.size);
}

base::Result<check::Result> Runtime::Check(const base::Context& ctx) const {
  if (!store_.store) return base::Fail(kErrNotOpen);
  return repo_.Check(ctx);
}

// Deleting twice is harmless: an existing record is returned as it stands, with its first time,
// client and reason, and the new request's reason is ignored. Otherwise the revision must exist,
// and a record naming it is stored.
base::Result<RevisionState> Runtime::DeleteRevision(
    const base::Context& ctx, const DeleteRevisionRequest& request) const {
  if (!store_.store) return base::Fail(kErrNotOpen);
  if (request.revision_id.empty()) {
    return base::Fail(AppError("revision id is required"));
  }
  auto records = gc::ListRevisionDeleteRecords(ctx, *store_.store);
  if (!records) return base::Fail(records.error());
  gc::RevisionDeletedIndex index;
  for (const auto& r : *records) index.Add(r);
  // Shared by both outcomes, so a repeated deletion answers in the same form as the first. The
  // state field keeps its default, "deleted".
  auto state = [](const gc::RevisionDeleteRecord& r) {
    RevisionState s;
    s.revision_id = r.revision_id;
    s.source_id = r.source_id;
    s.deleted_at = base::Time::UnixNano(r.deleted_at_unix_nano).UTC();
    s.deleted_by_client_id = r.deleted_by_client_id;
    s.delete_reason = r.reason;
    return s;
  };
  // This comes before the revision lookup, so a recorded deletion can be answered without finding
  // the revision itself.
  auto [held, found] = index.Get(request.revision_id);
  if (found) return state(held);
  auto rev = publish::GetRevisionByID(ctx, *store_.store, request.revision_id);
  if (!rev) return base::Fail(rev.error());
  // Three outcomes are kept apart: a failed lookup returned above, a successful lookup with no
  // match ends here, and a match continues.
  if (!*rev) {
    return base::Fail(
        Wrapf(repository::kErrRevisionNotFound, request.revision_id));
  }
  gc::RevisionDeleteRecord rec;
  // Repo and source IDs are taken from the revision's own record, so the deletion names what was
  // actually published.
  rec.repo_id = (*rev)->record.repo_id;
  rec.source_id = (*rev)->record.source_id;
  rec.revision_id = request.revision_id;
  rec.deleted_at_unix_nano = publish::UnixNano(Now());
  rec.deleted_by_client_id = cfg_.writer_client_id;
  rec.reason = request.reason.empty() ? "manual" : request.reason;
  auto stored = gc::StoreRevisionDeleteRecord(ctx, *store_.store,
                                              cfg_.object_id_key, rec);
  if (!stored) return base::Fail(stored.error());
  rec.format_version = 1;
  return state(rec);
}

base::Result<gc::PlanReport> Runtime::PlanGC(
    const base::Context& ctx, const PlanGCRequest& request) const {
  if (!store_.store) return base::Fail(kErrNotOpen);
  // The epoch serves as "not given", so it cannot be requested as a real time.
  Time now = request.now == Time{} ? Now() : request.now;
  gc::FinalizeOptions f;
  f.now = now;
  f.tombstone_grace = request.tombstone_grace;
  f.delete_budget = request.max_objects;
  f.byte_budget = request.max_bytes;
  // The deadline counts from the same instant as the plan, so a supplied time moves both. A zero
  // or negative duration sets no deadline.
  if (request.max_duration > Duration::zero()) {
    f.deadline = now + request.max_duration;
  }
  f.owner_client_id = cfg_.writer_client_id;
  f.object_id_key = cfg_.object_id_key;
  f.allow_unsafe_backend_finalize = request.allow_unsafe_backend_finalize;
  // FinalizeGC sets this too, so planning and finalizing treat deleted revisions alike.
  f.exclude_deleted_revisions = true;
  f.path_key = cfg_.crypto_material.path_key;
  gc::PlanOptions p;
  p.duration_budget = request.max_duration;
  p.finalize = std::move(f);
  return gc::PlanStoredTombstones(ctx, *store_.store, p);
}

base::Result<gc::MarkResult> Runtime::MarkGC(
    const base::Context& ctx, const MarkGCRequest& request) const {
  if (!store_.store) return base::Fail(kErrNotOpen);
  Time now = request.now == Time{} ? Now() : request.now;
  // The run ID is made from the same instant that the marking uses, so a supplied time governs
  // both. Making an ID can fail, and then nothing is marked.
  auto run_id = repo::NewID("gcmark", publish::UnixNano(now));
  if (!run_id) return base::Fail(run_id.error());
  gc::MarkGCOptions o;
  o.now = now;
  o.tombstone_grace = request.tombstone_grace;
  o.marker_run_id = *run_id;
  o.deleted_revision_ids = request.deleted_revision_ids;
  o.include_orphan_chunks = request.include_orphan_chunks;
  o.dry_run = request.dry_run;
  o.max_objects = request.max_objects;
  o.max_bytes = request.max_bytes;
  o.path_key = cfg_.crypto_material.path_key;
  return gc::MarkGC(ctx, *store_.store, o);
}

// Returns result and error side by side, since a run that stops early may already have something
// to report.
FinalizeGCOutcome Runtime::FinalizeGC(const base::Context& ctx,
                                      const FinalizeGCRequest& request) const {
  if (!store_.store) return {{}, kErrNotOpen};
  gc::FinalizeOptions f;
  if (request.max_duration > Duration::zero()) {
    f.deadline = Now() + request.max_duration;
  }
  // Zero or a negative number becomes 100, while 250 stays 250. The byte budget is passed on as
  // given.
  f.delete_budget = request.max_objects <= 0 ? 100 : request.max_objects;
  f.byte_budget = request.max_bytes;
  f.barrier_ttl = std::chrono::seconds(60);
  f.owner_client_id = cfg_.writer_client_id;
  f.object_id_key = cfg_.object_id_key;
  f.allow_unsafe_backend_finalize = request.allow_unsafe_backend_finalize;
  f.exclude_deleted_revisions = true;
  f.path_key = cfg_.crypto_material.path_key;
  FinalizeGCOutcome out;
  // The dry run branches off before the check for delete support, so it also works on a store that
  // cannot delete.
  if (request.dry_run) {
    out.result.dry_run = true;
    auto r = gc::DryRunFinalizeStoredTombstones(ctx, *store_.store, f);
    if (!r) {
      out.error = r.error();
    } else {
      out.result.dry_run_report = std::move(*r);
    }
    return out;
  }
  if (dynamic_cast<blobstore::ObjectDeleter*>(store_.store.get()) == nullptr) {
    return {{},
            Wrapf(kErrUnsupported, "repository store cannot delete objects")};
  }
  // The result is filled through a pointer, so whatever was recorded before a failure is returned
  // beside the error.
  out.error = gc::FinalizeStoredTombstones(ctx, *store_.store, f,
                                           &out.result.finalize_result);
  return out;
}

// One template serves restore and export, whose requests share these field names. A field read
// here must exist in both request types, or one of the two calls stops compiling.
template <typename Req>
restore::Options Runtime::RestoreOptions(const Req& request) const {
  restore::Options o;
  o.enable_restore_pin = request.enable_restore_pin;
  o.purpose = request.restore_pin_purpose;
  o.restore_ownership = request.restore_ownership;
  o.confirm_unsafe_features = request.confirm_unsafe_features;
  o.restore_device_nodes = request.restore_device_nodes;
  o.progress = request.progress;
  // An absent list leaves the restore options' default; a present but empty list replaces it with
  // an empty one.
  if (request.enabled_features) {
    o.enabled_features = features::FromStrings(*request.enabled_features);
  }
  o.writer_client_id = cfg_.writer_client_id;
  o.object_id_key = cfg_.object_id_key;
  o.path_encryption_key = cfg_.crypto_material.path_key;
  // The callback captures this Runtime, so the options must not outlive it. It is set only for a
  // configured clock.
  if (cfg_.now) o.now = [this] { return Now(); };
  return o;
}

restore::Outcome Runtime::Restore(const base::Context& ctx,
                                  const RestoreRequest& request) const {
  if (!store_.store) return {{}, kErrNotOpen};
  // An empty path is accepted only together with the directory flag, where it stands for the
  // revision's root.
  if (request.revision_id.empty() || !request.writer ||
      (request.path.empty() && !request.directory)) {
    return {{},
            AppError("restore requires revision id, writer, and file path "
                     "unless restoring a directory root")};
  }
  auto view = OpenRevision(ctx, request.revision_id);
  if (!view) return {{}, view.error()};
  restore::Options o = RestoreOptions(request);
  // Preparation runs with the same view and options before the writer is used, so its failure ends
  // the call with nothing written. Its result is dropped and only its error matters.
  if (request.prepare_data) {
    restore::Outcome prep =
        request.directory
            ? restore::PrepareDirData(ctx, **view, request.path, o)
            : restore::PrepareFileData(ctx, **view, request.path, o);
    if (prep.error) return {{}, prep.error};
  }
  if (request.directory) {
    return restore::RestoreDir(ctx, store_.store.get(), **view, request.writer,
                               request.path, o);
  }
  return restore::RestoreFile(ctx, store_.store.get(), **view, request.writer,
                              request.path, o);
}

// Takes no path, since it covers the whole revision; apart from that it shares its option handling
// with Restore.
restore::Outcome Runtime::Export(const base::Context& ctx,
                                 const ExportRequest& request) const {
  if (!store_.store) return {{}, kErrNotOpen};
  if (request.revision_id.empty() || !request.writer) {
    return {{}, AppError("export requires revision id and writer")};
  }
  auto view = OpenRevision(ctx, request.revision_id);
  if (!view) return {{}, view.error()};
  return restore::ExportRevision(ctx, store_.store.get(), **view,
                                 request.writer, RestoreOptions(request));
}

// The destructor does not run the close callback, so the owner must call this. A store without a
// callback counts as closed successfully.
base::Error Runtime::Close() const {
  if (store_.close) return store_.close();
  return {};
}

// Decides between "plain" and "unlocked". A store without named objects, or one with no marker, is
// plain; a marker that exists but cannot be loaded is an error, because treating it as plain would
// use the wrong keys.
base::Result<EncryptionConfig> RepositoryEncryptionConfig(
    const base::Context& ctx, blobstore::BlobStore* store,
    const PasswordFunc& password, const Identity& identity) {
  EncryptionConfig plain{"none", "plain", {}};
  auto* named = dynamic_cast<blobstore::NamedBlobStore*>(store);
  if (named == nullptr) return plain;
  auto marker = repositoryencryption::Load(ctx, *named);
  if (!marker) {
    if (base::Is(marker.error(), blobstore::kErrObjectNotFound)) return plain;
    return base::Fail(marker.error());
  }
  // Checked before the password is requested, so nobody is asked to unlock a marker that belongs
  // to another repository.
  if (marker->record.repo_id != identity.repo_id) {
    return base::Fail(NewPreparationError(
        "integrity", "repository encryption identity mismatch"));
  }
  std::string secret;
  // Without a password function the secret stays empty and Unlock decides the outcome.
  if (password) {
    auto p = password();
    if (!p) return base::Fail(p.error());
    secret = std::move(*p);
  }
  auto master = repositoryencryption::Unlock(secret, marker->record);
  if (!master) return base::Fail(master.error());
  auto material =
      repositoryencryption::Material(*master, identity.object_id_key);
  if (!material) return base::Fail(material.error());
  std::string mode = marker->record.path_encryption_mode;
  // A mode of nothing but blanks becomes "none"; any other value is kept exactly as stored.
  if (base::TrimSpace(mode).empty()) mode = "none";
  return EncryptionConfig{mode, "unlocked", std::move(*material)};
}

OpenRuntimeResult OpenRuntime(const base::Context& ctx, RepositoryStore store,
                              std::string_view expected_repo_id,
                              std::string_view writer_client_id,
                              const PasswordFunc& password) {
  OpenRuntimeResult out;
  // Every error exit goes through here, so the store is closed even when the context had ended
  // before any read. A failure to close is ignored in favour of the first error.
  auto fail = [&](base::Error err) {
    if (store.close) base::IgnoreError(store.close());
    out.error = std::move(err);
    return out;
  };
  if (ctx.Done()) return fail(ctx.Err());
  auto id = ReadRepositoryIdentity(ctx, store.store.get());
  if (!id) return fail(id.error());
  // Set before the remaining checks, so a caller can still show which repository was found when
  // one of them fails.
  out.identity = *id;
  // An empty expected ID skips the comparison and accepts whichever repository the store holds.
  if (!expected_repo_id.empty() && expected_repo_id != id->repo_id) {
    return fail(NewPreparationError(
        "invalid_config",
        "repository profile expected repo ID " + base::Quote(expected_repo_id) +
            " but target contains " + base::Quote(id->repo_id)));
  }
  auto enc = RepositoryEncryptionConfig(ctx, store.store.get(), password, *id);
  if (!enc) return fail(enc.error());
  Config cfg;
  cfg.repo_id = id->repo_id;
  cfg.writer_client_id = std::string(writer_client_id);
  // An encrypted repository keys its objects with the key that unlocking
  // derives, never with the identity's readable text.
  if (enc->state == "unlocked") {
    // The key is read before the material is moved into the Config below; the other order would
    // read from a moved-from object.
    cfg.object_id_key = enc->material.object_id_key;
  } else {
    cfg.object_id_key.assign(id->object_id_key.begin(),
                             id->object_id_key.end());
  }
  cfg.crypto_material = std::move(enc->material);
  cfg.path_encryption_mode = enc->path_encryption_mode;
  // A copy goes to Runtime::New so that the original keeps its close callback; moving the original
  // would leave the failure path below with nothing to call.
  RepositoryStore kept = store;
  auto rt = Runtime::New(std::move(kept), std::move(cfg));
  if (!rt) return fail(rt.error());
  out.runtime = std::move(*rt);
  return out;
}

}  // namespace reduvoduvi::application
