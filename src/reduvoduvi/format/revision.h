// The revision record that publishes one backup revision, with its optional
// source descriptor. Stored as canonical JSON in an object of kind
// "revision". Feature lists are normalised on encoding and decoding.
#ifndef TESSARINE_REDUVODUVI_FORMAT_REVISION_H_
#define TESSARINE_REDUVODUVI_FORMAT_REVISION_H_

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"
#include "reduvoduvi/format/ids.h"

namespace reduvoduvi::format {

using SourceConsistencyMode = std::string;
inline constexpr char kSourceConsistencyBestEffortLive[] = "best-effort-live";

struct RevisionSummary {
  uint64_t file_count = 0;
  uint64_t folder_count = 0;
  uint64_t logical_bytes = 0;
  uint64_t data_referenced_bytes = 0;
  uint64_t uploaded_data_bytes = 0;
  uint64_t uploaded_data_chunks = 0;
  uint64_t deleted_during_backup_count = 0;
  uint64_t read_error_count = 0;
  bool operator==(const RevisionSummary&) const = default;
};

struct SourceDescriptor {
  uint16_t schema_version = 0;
  std::string source_kind;
  std::string display_name;
  std::vector<std::string> roots;
  std::vector<std::string> capabilities;
  // namespace -> key -> value
  std::map<std::string, std::map<std::string, std::string>> private_fields;
  bool operator==(const SourceDescriptor&) const = default;

  // Validates, then encodes the descriptor alone.
  base::Result<std::vector<uint8_t>> CanonicalJSON() const;
  // "source descriptor required fields" (schema 1, non-blank kind) or
  // "source descriptor private namespace is empty".
  base::Error Validate() const;
};

struct RevisionRecord {
  uint16_t format_version = 0;
  std::string repo_id;
  std::string source_id;
  std::string revision_id;
  std::vector<std::string> parent_revision_ids;
  int64_t created_at_unix_nano = 0;
  ObjectID manifest_id;
  format::SourceConsistencyMode source_consistency_mode;
  uint64_t changed_file_count = 0;
  uint64_t deleted_during_backup_count = 0;
  uint64_t read_error_count = 0;
  std::vector<std::string> enabled_features;
  std::vector<std::string> used_features;
  std::vector<std::string> skipped_features;
  std::vector<std::string> unsafe_features;
  std::optional<RevisionSummary> summary;
  ObjectID warning_object_id;  // all zeros: no warning object
  std::string writer_client_id;
  std::optional<format::SourceDescriptor> source_descriptor;
  bool operator==(const RevisionRecord&) const = default;

  // Encodes what it is given (descriptor included) without validating.
  base::Result<std::vector<uint8_t>> CanonicalJSON() const;
};

// Capabilities normalisation: trim Unicode white space, drop empty entries,
// de-duplicate, sort by bytes.
std::vector<std::string> NormalizeCapabilities(
    std::span<const std::string> caps);

// Errors: decoder messages behind kErrInvalidCanonical; strict hex errors;
// the descriptor's validation messages; "revision record required fields";
// "revision record is not canonical".
base::Result<RevisionRecord> DecodeRevisionRecordCanonicalJSON(
    std::span<const uint8_t> data);

}  // namespace reduvoduvi::format

#endif  // TESSARINE_REDUVODUVI_FORMAT_REVISION_H_
