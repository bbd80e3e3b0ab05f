// Revision source grouping: a flat list of revisions becomes one group per
// source, newest source first, each with its newest revision, its revision
// count, a copy of that revision's source description and a confidence
// that the group really is one source.
#ifndef TESSARINE_REDUVODUVI_APPLICATION_SOURCES_H_
#define TESSARINE_REDUVODUVI_APPLICATION_SOURCES_H_

#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "reduvoduvi/application/runtime.h"
#include "reduvoduvi/format/revision.h"
#include "reduvoduvi/publish/revision_names.h"

namespace reduvoduvi::application {

using RevisionSourceConfidence = std::string;  // "high" or "low"

struct RevisionSourceGroup {
  std::string source_id;  // empty for revisions that carry none
  publish::ScannedRevision latest_revision;
  std::optional<format::SourceDescriptor> descriptor;
  std::optional<format::RevisionSummary> summary;
  RevisionSourceConfidence confidence;
  int64_t revision_count = 0;
  bool unidentified = false;
};

// The input is left as it was.
std::vector<RevisionSourceGroup> GroupRevisionSources(
    const std::vector<publish::ScannedRevision>& revisions);

// Lists every live revision in pages of 500 and groups them. A cursor seen
// twice: "source discovery cursor did not advance".
base::Result<std::vector<RevisionSourceGroup>> DiscoverRevisionSources(
    const base::Context& ctx, const RevisionPageReader& reader);

// The grouping over a Runtime's whole repository.
inline base::Result<std::vector<RevisionSourceGroup>> ListRevisionSources(
    const base::Context& ctx, const Runtime& runtime) {
  return DiscoverRevisionSources(ctx, runtime);
}

}  // namespace reduvoduvi::application

#endif  // TESSARINE_REDUVODUVI_APPLICATION_SOURCES_H_
