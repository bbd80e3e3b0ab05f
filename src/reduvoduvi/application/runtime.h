// Runtime: one opened backup repository together with the settings of the
// client that opened it, and the one door through which the command line
// and the revision browser use it. OpenRuntime reads both identity copies,
// checks the expected repository and unlocks the encryption; NewRuntime
// takes a prepared Config. Each operation translates a request into calls
// of the revision reader, the backup run, the control records and the
// restore engine; the Runtime itself holds no lock and no mutable state.
#ifndef TESSARINE_REDUVODUVI_APPLICATION_RUNTIME_H_
#define TESSARINE_REDUVODUVI_APPLICATION_RUNTIME_H_

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/gotime.h"
#include "reduvoduvi/application/errors.h"
#include "reduvoduvi/application/identity.h"
#include "reduvoduvi/blobstore/blobstore.h"
#include "reduvoduvi/capture/file_info.h"
#include "reduvoduvi/crypto/crypto.h"
#include "reduvoduvi/format/revision.h"
#include "reduvoduvi/gc/finalize.h"
#include "reduvoduvi/gc/mark.h"
#include "reduvoduvi/gc/plan.h"
#include "reduvoduvi/metadata/reader.h"
#include "reduvoduvi/publish/revision_names.h"
#include "reduvoduvi/repository/options.h"
#include "reduvoduvi/repository/reader.h"
#include "reduvoduvi/restore/engine.h"
#include "reduvoduvi/restore/restore.h"

namespace reduvoduvi::application {

using Time = std::chrono::system_clock::time_point;
using Duration = std::chrono::nanoseconds;
using Clock = std::function<Time()>;
// The repository password, asked only of a repository with an encryption
// marker that belongs to it.
using PasswordFunc = std::function<base::Result<std::string>()>;

// The opened store a Runtime owns, with its optional close operation.
struct RepositoryStore {
  std::shared_ptr<blobstore::IterableBlobStore> store;
  std::function<base::Error()> close;  // absent: nothing to close
};

struct Config {
  std::string repo_id;  // required
  std::string source_id;
  std::string writer_client_id;
  // The key of keyed object IDs; required. For an encrypted repository the
  // key that unlocking derives (crypto_material.object_id_key).
  std::vector<uint8_t> object_id_key;
  crypto::Material crypto_material;  // empty for an unencrypted repository
  std::string path_encryption_mode;
  std::vector<std::string> workspace_dirs;
  Clock now;  // absent: the system clock
};

struct BackupRequest {
  std::function<base::Error(const blobstore::ObjectRef&)> lease_created;
  std::shared_ptr<capture::DirectoryFileSource> file_source;  // or source_dir
  std::string source_dir;
  std::string source_id;                          // empty: the Config's
  std::optional<std::vector<std::string>> roots;  // present: only these
  std::vector<std::string> exclude_paths;
  bool docker_raw = false;
  std::vector<std::string> enabled_features;
  std::vector<std::string> feature_presets;
  std::optional<format::SourceDescriptor> source_descriptor;
  repository::ProgressObserver progress;
  std::string fail_point;
};

struct RestoreRequest {
  std::string revision_id;
  std::string path;
  bool directory = false;
  std::shared_ptr<restore::FileWriter> writer;
  bool prepare_data = false;
  bool enable_restore_pin = false;
  std::string restore_pin_purpose;
  bool restore_ownership = false;
  std::optional<std::vector<std::string>> enabled_features;
  bool confirm_unsafe_features = false;
  bool restore_device_nodes = false;
  restore::ProgressObserver progress;
};

struct ExportRequest {
  std::string revision_id;
  std::shared_ptr<restore::FileWriter> writer;
  bool enable_restore_pin = false;
  std::string restore_pin_purpose;
  bool restore_ownership = false;
  std::optional<std::vector<std::string>> enabled_features;
  bool confirm_unsafe_features = false;
  bool restore_device_nodes = false;
  restore::ProgressObserver progress;
};

struct RevisionListRequest {
  int64_t limit = 0;  // 0 or less: no limit
  std::string cursor;
  std::string source_id;  // empty: all sources
  bool include_deleted = false;
};

struct DeleteRevisionRequest {
  std::string revision_id;
  std::string reason;  // empty: "manual"
};

// The answer of a deletion. JSON keys: revisionID, sourceID, state,
// deletedAt (RFC 3339 with up to nine fraction digits), deletedByClientID,
// deleteReason.
struct RevisionState {
  std::string revision_id;
  std::string source_id;
  std::string state = "deleted";
  base::Time deleted_at;  // UTC
  std::string deleted_by_client_id;
  std::string delete_reason;
  std::string Json() const;
};

struct PlanGCRequest {
  Time now{};  // the epoch: the Runtime's clock
  Duration tombstone_grace{0};
  int64_t max_objects = 0;
  uint64_t max_bytes = 0;
  Duration max_duration{0};
  bool allow_unsafe_backend_finalize = false;
};

struct MarkGCRequest {
  bool dry_run = false;
  Time now{};
  Duration tombstone_grace{0};
  std::vector<std::string> deleted_revision_ids;
  bool include_orphan_chunks = false;
  int64_t max_objects = 0;
  uint64_t max_bytes = 0;
};

struct FinalizeGCRequest {
  bool dry_run = false;
  bool allow_unsafe_backend_finalize = false;
  int64_t max_objects = 0;  // 0 or less: 100
  uint64_t max_bytes = 0;
  Duration max_duration{0};
};

struct FinalizeGCResult {
  bool dry_run = false;
  gc::FinalizeDryRunReport dry_run_report;  // for a dry run
  gc::FinalizeResult finalize_result;       // otherwise
};
// The collector's answer also beside its error.
struct [[nodiscard]] FinalizeGCOutcome {
  FinalizeGCResult result;
  base::Error error;
};

// The one-operation listing interface the source grouping reads through.
class RevisionPageReader {
 public:
  virtual ~RevisionPageReader() = default;
  virtual base::Result<publish::RevisionListPage> ListRevisionPage(
      const base::Context& ctx, const RevisionListRequest& request) const = 0;
};

class Runtime final : public RevisionPageReader {
 public:
  // "reduvoduvi application: store is required" / "repo id is required" /
  // "object id key is required".
  static base::Result<std::shared_ptr<Runtime>> New(RepositoryStore store,
                                                    Config config);
  ~Runtime() override = default;

  const Config& config() const { return cfg_; }
  blobstore::IterableBlobStore* Store() const { return store_.store.get(); }
  const repository::Repository& repository() const { return repo_; }
  Time Now() const;

  base::Result<repository::Result> Backup(const base::Context& ctx,
                                          const BackupRequest& request) const;
  base::Result<publish::RevisionListPage> ListRevisionPage(
      const base::Context& ctx,
      const RevisionListRequest& request) const override;
  base::Result<std::vector<publish::ScannedRevision>> ListRevisions(
      const base::Context& ctx) const;
  base::Result<std::unique_ptr<repository::RevisionView>> OpenRevision(
      const base::Context& ctx, std::string_view revision_id) const;
  base::Result<std::vector<metadata::DirEntry>> ListDir(
      const base::Context& ctx, std::string_view revision_id,
      std::string_view path) const;
  base::Result<std::vector<uint8_t>> ReadFileRange(const base::Context& ctx,
                                                   std::string_view revision_id,
                                                   std::string_view path,
                                                   uint64_t offset,
                                                   uint64_t length) const;
  // Refuses a file above kMaxReadFileBytes: whole-file reads are for small
  // files; larger ones are read in windows with ReadFileRange.
  base::Result<std::vector<uint8_t>> ReadFile(const base::Context& ctx,
                                              std::string_view revision_id,
                                              std::string_view path) const;
  base::Result<check::Result> Check(const base::Context& ctx) const;
  base::Result<RevisionState> DeleteRevision(
      const base::Context& ctx, const DeleteRevisionRequest& request) const;
  base::Result<gc::PlanReport> PlanGC(const base::Context& ctx,
                                      const PlanGCRequest& request) const;
  base::Result<gc::MarkResult> MarkGC(const base::Context& ctx,
                                      const MarkGCRequest& request) const;
  FinalizeGCOutcome FinalizeGC(const base::Context& ctx,
                               const FinalizeGCRequest& request) const;
  restore::Outcome Restore(const base::Context& ctx,
                           const RestoreRequest& request) const;
  restore::Outcome Export(const base::Context& ctx,
                          const ExportRequest& request) const;
  base::Error Close() const;

  static constexpr uint64_t kMaxReadFileBytes = 64u << 20;

 private:
  Runtime() = default;
  template <typename Req>
  restore::Options RestoreOptions(const Req& request) const;

  RepositoryStore store_;
  repository::Repository repo_;
  Config cfg_;
};

struct OpenRuntimeResult {
  std::shared_ptr<Runtime> runtime;  // absent on error
  Identity identity;  // also with the errors after the identity was read
  base::Error error;
};
// Closes the store (when it can be closed) whenever it returns an error.
OpenRuntimeResult OpenRuntime(const base::Context& ctx, RepositoryStore store,
                              std::string_view expected_repo_id,
                              std::string_view writer_client_id,
                              const PasswordFunc& password);

struct EncryptionConfig {
  std::string path_encryption_mode;  // "none" or the marker's
  std::string state;                 // "plain" or "unlocked"
  crypto::Material material;         // empty for "plain"
};
base::Result<EncryptionConfig> RepositoryEncryptionConfig(
    const base::Context& ctx, blobstore::BlobStore* store,
    const PasswordFunc& password, const Identity& identity);

// One backup run of `request` with the Config's settings.
base::Result<repository::Result> RunBackup(const base::Context& ctx,
                                           const repository::Repository* repo,
                                           const Config& config,
                                           const BackupRequest& request);

}  // namespace reduvoduvi::application

#endif  // TESSARINE_REDUVODUVI_APPLICATION_RUNTIME_H_
