/*
 * Turns run options and results into their reported forms: phase names into fixed messages,
 * requested features into an expanded list, timing and count fields into JSON, and feature sets
 * into normalized lists. The functions share no state and change none of the objects they are
 * called on. ExpandedFeatures and FeatureUsage::Result both leave the final form of a list to the
 * features module, while Json writes each field by hand.
 */
#include "reduvoduvi/repository/options.h"

#include "base/json_writer.h"

namespace reduvoduvi::repository {

constexpr base::Sentinel kErrInjectedFailure{
    "reduvoduvi repository: injected failure"};

std::string_view PhaseMessage(std::string_view phase) {
  if (phase == kPhasePreparing) return "Preparing backup";
  if (phase == kPhaseScanning) return "Scanning files";
  if (phase == kPhaseCapturing) return "Backing up files";
  if (phase == kPhaseUploading) return "Uploading data";
  if (phase == kPhaseMetadata) return "Writing metadata";
  if (phase == kPhasePublishing) return "Publishing revision";
  if (phase == kPhaseFinalizing) return "Finalizing backup";
  if (phase == kPhaseCompleted) return "Completed";
  // The match is exact, so an unknown or differently cased phase gives an empty view rather than
  // an error.
  return {};
}

std::vector<features::Feature> Options::ExpandedFeatures() const {
  std::vector<features::Feature> list = enabled_features;
  // Added whatever the caller enabled. Repeats and empty names are left for Expand to drop:
  // {"xattr", "", "xattr"} becomes {"mountBoundary", "xattr"}.
  list.emplace_back(features::kMountBoundary);
  std::vector<features::Preset> presets;
  if (docker_raw_mode) presets.emplace_back(features::kPresetDockerRaw);
  return features::Expand(list, presets);
}

std::string Instrumentation::Json() const {
  std::string out;
  base::JsonWriter w(&out);
  w.BeginObject();
  // Keys and their order are fixed text that options_test.cc compares as a whole, so a new field
  // needs its line in the struct, here and in that test.
  w.Field("quickIndexHit", quick_index_hit);
  w.Field("quickIndexFallbackReason", quick_index_fallback_reason);
  w.Field("fallbackReason", fallback_reason);
  w.Field("orderedMergeUsed", ordered_merge_used);
  w.Field("statCount", stat_count);
  w.Field("metadataLookupCount", metadata_lookup_count);
  w.Field("reusedChunkHeaderReads", reused_chunk_header_reads);
  w.Field("reusedFiles", reused_files);
  w.Field("cdcSegmentationPolicy", cdc_segmentation_policy);
  w.Field("cdcLargeFileThresholdBytes", cdc_large_file_threshold_bytes);
  w.Field("cdcContinuousFiles", cdc_continuous_files);
  w.Field("cdcResetFiles", cdc_reset_files);
  w.Field("cdcContinuousBytes", cdc_continuous_bytes);
  w.Field("cdcResetBytes", cdc_reset_bytes);
  w.Field("cdcForcedFlushes", cdc_forced_flushes);
  w.Field("planNanos", plan_nanos);
  w.Field("dataPipelineNanos", data_pipeline_nanos);
  w.Field("dataCaptureWallNanos", data_capture_wall_nanos);
  w.Field("dataSplitWallNanos", data_split_wall_nanos);
  w.Field("dataMakeChunkNanos", data_make_chunk_nanos);
  w.Field("dataUploadPushNanos", data_upload_push_nanos);
  w.Field("encryptNanos", encrypt_nanos);
  w.Field("dataPutNanos", data_put_nanos);
  w.Field("metadataBuildNanos", metadata_build_nanos);
  w.Field("metadataPutNanos", metadata_put_nanos);
  w.Field("manifestPutNanos", manifest_put_nanos);
  w.Field("warningPutNanos", warning_put_nanos);
  w.Field("preparePutNanos", prepare_put_nanos);
  w.Field("leasePutNanos", lease_put_nanos);
  w.Field("verifyNanos", verify_nanos);
  w.Field("leaseRenewNanos", lease_renew_nanos);
  w.Field("publishNanos", publish_nanos);
  w.Field("finalizeStateNanos", finalize_state_nanos);
  w.Field("quickIndexNanos", quick_index_nanos);
  w.EndObject();
  return out;
}

namespace {
std::vector<features::Feature> FeaturesFromSet(
    const std::set<features::Feature>& s) {
  if (s.empty()) return {};
  // A std::set already yields sorted names without repeats; Normalize still has the last word on
  // the list.
  std::vector<features::Feature> v(s.begin(), s.end());
  return features::Normalize(v);
}
}  // namespace

FeatureUsage::Lists FeatureUsage::Result() const {
  return Lists{FeaturesFromSet(enabled), FeaturesFromSet(used),
               FeaturesFromSet(skipped), FeaturesFromSet(unsafe)};
}

}  // namespace reduvoduvi::repository
