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
  uint64_t FileCount = 0;
  uint64_t FolderCount = 0;
  uint64_t LogicalBytes = 0;
  uint64_t DataReferencedBytes = 0;
  uint64_t UploadedDataBytes = 0;
  uint64_t UploadedDataChunks = 0;
  uint64_t DeletedDuringBackupCount = 0;
  uint64_t ReadErrorCount = 0;
  bool operator==(const RevisionSummary&) const = default;
};

struct SourceDescriptor {
  uint16_t SchemaVersion = 0;
  std::string SourceKind;
  std::string DisplayName;
  std::vector<std::string> Roots;
  std::vector<std::string> Capabilities;
  // namespace -> key -> value
  std::map<std::string, std::map<std::string, std::string>> Private;
  bool operator==(const SourceDescriptor&) const = default;

  // Validates, then encodes the descriptor alone.
  base::Result<std::vector<uint8_t>> CanonicalJSON() const;
  // "source descriptor required fields" (schema 1, non-blank kind) or
  // "source descriptor private namespace is empty".
  base::Error Validate() const;
};

struct RevisionRecord {
  uint16_t FormatVersion = 0;
  std::string RepoID;
  std::string SourceID;
  std::string RevisionID;
  std::vector<std::string> ParentRevisionIDs;
  int64_t CreatedAtUnixNano = 0;
  ObjectID ManifestID;
  format::SourceConsistencyMode SourceConsistencyMode;
  uint64_t ChangedFileCount = 0;
  uint64_t DeletedDuringBackupCount = 0;
  uint64_t ReadErrorCount = 0;
  std::vector<std::string> EnabledFeatures;
  std::vector<std::string> UsedFeatures;
  std::vector<std::string> SkippedFeatures;
  std::vector<std::string> UnsafeFeatures;
  std::optional<RevisionSummary> Summary;
  ObjectID WarningObjectID;  // all zeros: no warning object
  std::string WriterClientID;
  std::optional<format::SourceDescriptor> SourceDescriptor;
  bool operator==(const RevisionRecord&) const = default;

  // Encodes what it is given (descriptor included) without validating.
  base::Result<std::vector<uint8_t>> CanonicalJSON() const;
};

// Capabilities normalisation: trim Unicode white space, drop empty entries,
// de-duplicate, sort by bytes.
std::vector<std::string> NormalizeCapabilities(std::span<const std::string> caps);

// Errors: decoder messages behind kErrInvalidCanonical; strict hex errors;
// the descriptor's validation messages; "revision record required fields";
// "revision record is not canonical".
base::Result<RevisionRecord> DecodeRevisionRecordCanonicalJSON(
    std::span<const uint8_t> data);

}  // namespace reduvoduvi::format

#endif  // TESSARINE_REDUVODUVI_FORMAT_REVISION_H_
