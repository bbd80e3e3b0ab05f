// What one backup run takes, returns and reports: Options, Result with its
// Instrumentation, the progress events handed to an observer, and the
// feature usage the run gathers.
#ifndef TESSARINE_REDUVODUVI_REPOSITORY_OPTIONS_H_
#define TESSARINE_REDUVODUVI_REPOSITORY_OPTIONS_H_

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "reduvoduvi/blobstore/blobstore.h"
#include "reduvoduvi/capture/capture.h"
#include "reduvoduvi/crypto/crypto.h"
#include "reduvoduvi/datastream/records.h"
#include "reduvoduvi/features/features.h"
#include "reduvoduvi/format/revision.h"
#include "reduvoduvi/metadata/stream_writer.h"
#include "reduvoduvi/publish/revision_names.h"
#include "reduvoduvi/redundancy/redundancy.h"
#include "reduvoduvi/sourcepolicy/sourcepolicy.h"

namespace reduvoduvi::repository {

using blobstore::ObjectRef;
using Time = std::chrono::system_clock::time_point;
using Duration = std::chrono::nanoseconds;

// "reduvoduvi repository: injected failure"
extern const base::Sentinel kErrInjectedFailure;

using FailPoint = std::string;
inline constexpr std::string_view kFailAfterManifest = "after-manifest";
inline constexpr std::string_view kFailAfterPrepare = "after-prepare";

inline constexpr Duration kDefaultLeaseTTL = std::chrono::minutes(15);
inline constexpr int64_t kWalkMemoryBudgetEntries = 65536;
inline constexpr uint64_t kDefaultCDCLargeFileThresholdBytes = 16777216;

using ProgressPhase = std::string;
inline constexpr std::string_view kPhasePreparing = "preparing";
inline constexpr std::string_view kPhaseScanning = "scanning";
inline constexpr std::string_view kPhaseCapturing = "capturing";
inline constexpr std::string_view kPhaseUploading = "uploading";
inline constexpr std::string_view kPhaseMetadata = "metadata";
inline constexpr std::string_view kPhasePublishing = "publishing";
inline constexpr std::string_view kPhaseFinalizing = "finalizing";
inline constexpr std::string_view kPhaseCompleted = "completed";
// The fixed message of a phase; "" for any other text.
std::string_view PhaseMessage(std::string_view phase);

struct ProgressEvent {
  ProgressPhase phase;
  std::string message;
  uint64_t scanned_files = 0;
  uint64_t completed_files = 0;
  uint64_t completed_bytes = 0;
  uint64_t uploaded_bytes = 0;
  uint64_t uploaded_chunks = 0;
  uint64_t read_errors = 0;
  uint64_t deleted_during_backup = 0;
  std::string current_path;  // only in "capturing" events
  bool operator==(const ProgressEvent&) const = default;
};

// Called with no lock held, possibly from two tasks at once.
using ProgressObserver =
    std::function<void(const base::Context&, const ProgressEvent&)>;

struct Options {
  std::function<base::Error(const ObjectRef&)> lease_created;
  std::string repo_id;
  std::string source_id;
  std::string writer_client_id;
  // The key of keyed object IDs. In an encrypted repository it is the key
  // that unlocking the key file derives (crypto_material.object_id_key).
  std::vector<uint8_t> object_id_key;
  // Empty object_id_key (and no key in crypto_material) is refused unless
  // this asks for the built-in default key explicitly: objects keyed with a
  // key every copy of the program knows are addressable by anyone.
  bool use_built_in_object_id_key = false;
  crypto::Material crypto_material;  // empty chunk key: the filler material
  std::string path_encryption_mode;  // "path-index-v1" or none
  datastream::UploadOptions upload;
  capture::StreamOptions capture;
  Duration lease_ttl{0};    // 0 or less: 15 minutes
  Duration lease_renew{0};  // 0 or less: from the lifetime
  std::optional<Time> now;  // unset: the clock, read once
  FailPoint fail_point;
  // Test seam: called with the fail point's name when the run reaches it,
  // before the run fails there (a kill test stops the process inside it).
  std::function<void(std::string_view)> fail_point_reached;
  std::vector<std::string> workspace_dirs;
  std::vector<std::string> exclude_paths;
  bool retain_data_chunk_bytes = false;
  bool retain_result_data_chunks = false;
  bool retain_result_object_refs = false;
  std::vector<redundancy::RepairSet> repair_sets;
  ProgressObserver progress;
  uint64_t cdc_large_file_threshold_bytes = 0;  // 0: 16 MiB
  bool docker_raw_mode = false;
  // The mount table of the path policy; nullopt: /proc/self/mountinfo.
  std::optional<std::vector<sourcepolicy::Mount>> docker_raw_mounts;
  std::vector<features::Feature> enabled_features;
  std::optional<format::SourceDescriptor> source_descriptor;

  // EnabledFeatures plus "mountBoundary", expanded with the "dockerRaw"
  // preset in raw mode, normalized.
  std::vector<features::Feature> ExpandedFeatures() const;
};

struct Instrumentation {
  bool quick_index_hit = false;
  std::string quick_index_fallback_reason;
  std::string fallback_reason;
  bool ordered_merge_used = false;
  int64_t stat_count = 0;
  int64_t metadata_lookup_count = 0;
  int64_t reused_chunk_header_reads = 0;
  int64_t reused_files = 0;
  std::string cdc_segmentation_policy;
  uint64_t cdc_large_file_threshold_bytes = 0;
  uint64_t cdc_continuous_files = 0;
  uint64_t cdc_reset_files = 0;
  uint64_t cdc_continuous_bytes = 0;
  uint64_t cdc_reset_bytes = 0;
  uint64_t cdc_forced_flushes = 0;
  int64_t plan_nanos = 0;
  int64_t data_pipeline_nanos = 0;
  int64_t data_capture_wall_nanos = 0;
  int64_t data_split_wall_nanos = 0;
  int64_t data_make_chunk_nanos = 0;
  int64_t data_upload_push_nanos = 0;
  int64_t encrypt_nanos = 0;
  int64_t data_put_nanos = 0;
  int64_t metadata_build_nanos = 0;
  int64_t metadata_put_nanos = 0;
  int64_t manifest_put_nanos = 0;
  int64_t warning_put_nanos = 0;
  int64_t prepare_put_nanos = 0;
  int64_t lease_put_nanos = 0;
  int64_t verify_nanos = 0;
  int64_t lease_renew_nanos = 0;
  int64_t publish_nanos = 0;
  int64_t finalize_state_nanos = 0;
  int64_t quick_index_nanos = 0;
  bool operator==(const Instrumentation&) const = default;

  // The JSON object with its fixed camelCase keys, in field order.
  std::string Json() const;
};

struct Result {
  publish::PublishedRevision revision;
  ObjectRef manifest_ref;
  ObjectRef repair_inventory_ref;
  ObjectRef prepare_ref;
  ObjectRef lease_ref;
  std::vector<ObjectRef> object_refs;
  datastream::Result data;
  metadata::BuiltMetadata metadata;
  std::shared_ptr<publish::State> revision_state;
  Instrumentation instrumentation;
  std::vector<features::Feature> enabled_features;
  std::vector<features::Feature> used_features;
  std::vector<features::Feature> skipped_features;
  std::vector<features::Feature> unsafe_features;
};

// The four feature sets of a run.
struct FeatureUsage {
  std::set<features::Feature> enabled;
  std::set<features::Feature> used;
  std::set<features::Feature> skipped;
  std::set<features::Feature> unsafe;

  struct Lists {
    std::vector<features::Feature> enabled, used, skipped, unsafe;
  };
  // Each set normalized; an empty set gives an empty list.
  Lists Result() const;
};

}  // namespace reduvoduvi::repository

#endif  // TESSARINE_REDUVODUVI_REPOSITORY_OPTIONS_H_
