// The repository check: opens every listed revision, walks its whole tree,
// reads every captured byte of every regular file in pieces, and reports
// each problem it meets as a finding instead of stopping. It knows nothing
// of stores: it works through the Reader and Revision interfaces, which the
// repository facade implements over its revision reader.
#ifndef TESSARINE_REDUVODUVI_CHECK_CHECK_H_
#define TESSARINE_REDUVODUVI_CHECK_CHECK_H_

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "reduvoduvi/format/extent_section.h"
#include "reduvoduvi/format/ids.h"
#include "reduvoduvi/format/manifest.h"
#include "reduvoduvi/format/revision.h"
#include "reduvoduvi/metadata/reader.h"
#include "reduvoduvi/publish/revision_names.h"

namespace reduvoduvi::check {

// "reduvoduvi check: nil reader"
extern const base::Sentinel kErrNilReader;

inline constexpr uint64_t kDefaultReadChunkSize = 1048576;

struct Options {
  uint64_t read_chunk_size = 0;  // 0: 1 MiB
};

using FindingKind = std::string;
inline constexpr std::string_view kFindingMissing = "missing";
inline constexpr std::string_view kFindingCorrupt = "corrupt";
inline constexpr std::string_view kFindingError = "error";
inline constexpr std::string_view kFindingInvariant = "invariant";

struct Finding {
  FindingKind kind;
  std::string revision_id;
  std::string
      object_kind;  // "manifest", "metablock", "data"; "" for invariants
  format::ObjectID object_id;  // the manifest id when opening failed
  std::string path;
  std::string message;
  base::Error err;  // not written
};

struct Result {
  int64_t revisions_scanned = 0;
  std::vector<Finding> findings;

  bool OK() const { return findings.empty(); }
  // {"revisionsScanned":N,"findings":[...]} with null for no findings.
  std::string JSON() const;
};

class Revision {
 public:
  virtual ~Revision() = default;
  virtual base::Result<std::vector<metadata::DirEntry>> ListDir(
      const base::Context& ctx, std::string_view path) = 0;
  virtual const format::Manifest& Manifest() const = 0;
  virtual base::Result<std::vector<uint8_t>> OpenFileRange(
      const base::Context& ctx, std::string_view path, uint64_t offset,
      uint64_t length) = 0;
  virtual const format::RevisionRecord& Record() const = 0;
};

// Offered by revisions whose files also get the invariant checks.
class LookupRevision {
 public:
  virtual ~LookupRevision() = default;
  virtual base::Result<metadata::LookupResult> Lookup(
      const base::Context& ctx, std::string_view path) = 0;
};

class Reader {
 public:
  virtual ~Reader() = default;
  virtual base::Result<std::vector<publish::ScannedRevision>> ListRevisions(
      const base::Context& ctx) = 0;
  virtual base::Result<std::unique_ptr<Revision>> OpenRevision(
      const base::Context& ctx, std::string_view revision_id) = 0;
};

// Only a missing reader, a failed listing, or the end of the scope (its
// own error, between revisions, files and pieces) end the check with an
// error; every other failure becomes a finding.
base::Result<Result> CheckRepository(const base::Context& ctx, Reader* reader,
                                     const Options& options = {});

// The extents must cover [0, size) in order without gap or overlap; the
// message of the first fault, or "".
std::string ValidateRestorableExtents(
    uint64_t size, std::span<const format::InlineExtentV1> extents);

FindingKind ClassifyKind(const base::Error& err);

}  // namespace reduvoduvi::check

#endif  // TESSARINE_REDUVODUVI_CHECK_CHECK_H_
