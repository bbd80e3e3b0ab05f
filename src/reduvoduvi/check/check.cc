/*
 * Turns faults in a repository into a list of findings. CheckRepository runs one Walk per opened
 * revision; the walk recurses through directories, checks a file's extents when the revision
 * offers lookups, and then reads its data. Failures leave by two routes: a fault in the object at
 * hand is classified and appended to the shared findings, while the end of the context is returned
 * up through File and Dir and drops the partial result. That is why the context is tested again
 * after a failed open, listing or read, before a finding is recorded.
 */
#include "reduvoduvi/check/check.h"

#include <algorithm>
#include <limits>

#include "base/json_writer.h"
#include "base/strings.h"
#include "reduvoduvi/blobstore/blobstore.h"
#include "reduvoduvi/crypto/crypto.h"
#include "reduvoduvi/format/errors.h"

namespace reduvoduvi::check {

constexpr base::Sentinel kErrNilReader{"reduvoduvi check: nil reader",
                                       base::Category::kInvalidArgument};

namespace {

// Leaves object_id at its default; CheckRepository fills it in afterwards for manifests that fail
// to open.
Finding ClassifyPathError(std::string_view revision_id,
                          std::string_view object_kind, std::string_view path,
                          const base::Error& err) {
  Finding f;
  f.kind = ClassifyKind(err);
  f.revision_id = std::string(revision_id);
  f.object_kind = std::string(object_kind);
  f.path = std::string(path);
  f.message = err.Message();
  f.err = err;
  return f;
}

// State for one revision. It holds references, so the revision and the findings vector must
// outlive it; the vector is shared by the walks of all revisions and keeps their order.
struct Walk {
  const base::Context& ctx;
  Revision& rev;
  LookupRevision* lookup;  // null: no invariant checks
  uint64_t piece;
  std::vector<Finding>& out;

  const std::string& RevisionID() const { return rev.Record().revision_id; }

  // Reports through out and returns nothing, so a broken layout does not keep File from reading
  // the data as well.
  void Invariants(const metadata::DirEntry& e) {
    if (lookup == nullptr) return;
    auto got = lookup->Lookup(ctx, e.path);
    if (!got) {
      out.push_back(
          ClassifyPathError(RevisionID(), "metablock", e.path, got.error()));
      return;
    }
    // The extents beside the entry win; the entry's own list is used when they are empty.
    const auto& extents =
        got->extents.empty() ? got->entry.extents : got->extents;
    // Size and state are taken from the lookup, not from the listed entry e, so the two sources
    // may disagree. File goes by the listed values.
    const uint64_t size = got->entry.size;
    const unsigned state = got->entry.backup_state;
    std::string message;
    // States 0 and 1 are the ones whose data gets read; a file in another state must have neither
    // size nor extents.
    if (state != 0 && state != 1) {
      if (size != 0 || !extents.empty()) {
        message = "unrestorable file state " + std::to_string(state) +
                  " has size " + std::to_string(size) + " and " +
                  std::to_string(extents.size()) +
                  " extents; want size 0 and no extents";
      }
    } else {
      message = ValidateRestorableExtents(size, extents);
    }
    if (message.empty()) return;
    Finding f;
    f.kind = std::string(kFindingInvariant);
    f.revision_id = RevisionID();
    f.path = e.path;
    f.message = std::move(message);
    out.push_back(std::move(f));
  }

  // The invariants run before the state test, so files whose data is skipped still have their
  // layout checked.
  base::Error File(const metadata::DirEntry& e) {
    Invariants(e);
    if (e.backup_state != 0 && e.backup_state != 1) return {};
    for (uint64_t off = 0; off < e.size;) {
      if (base::Error err = ctx.Err()) return err;
      // The last piece is cut to what remains: with 1 MiB pieces, a file of 2.5 MiB is read as 1,
      // 1 and 0.5 MiB. An empty file is not read at all.
      const uint64_t n = std::min(piece, e.size - off);
      auto got = rev.OpenFileRange(ctx, e.path, off, n);
      if (!got) {
        // A read that failed because the scope ended is no finding.
        if (base::Error err = ctx.Err()) return err;
        out.push_back(
            ClassifyPathError(RevisionID(), "data", e.path, got.error()));
        // Success here means "go on with the next entry"; the rest of this file stays unread after
        // its first failure.
        return {};
      }
      off += n;
    }
    return {};
  }

  // Visits entries depth first in listing order, with "" as the root. A listing that fails costs
  // its own subtree, and the caller carries on with the next sibling. An error comes back only
  // when the context has ended.
  base::Error Dir(std::string_view dir) {
    if (base::Error err = ctx.Err()) return err;
    auto entries = rev.ListDir(ctx, dir);
    if (!entries) {
      if (base::Error err = ctx.Err()) return err;
      out.push_back(
          ClassifyPathError(RevisionID(), "metablock", "", entries.error()));
      return {};
    }
    for (const auto& e : *entries) {
      if (base::Error err = ctx.Err()) return err;
      base::Error err;
      if (e.kind == format::kItemFile) {
        err = File(e);
      } else if (e.kind == format::kItemDir) {
        err = Dir(e.path);
      }
      if (err) return err;
    }
    return {};
  }
};

}  // namespace

// Known error values are tried before the message text, and "missing" before "corrupt" in both
// rounds.
FindingKind ClassifyKind(const base::Error& err) {
  if (base::Is(err, blobstore::kErrObjectNotFound)) {
    return std::string(kFindingMissing);
  }
  for (const base::Error& e : std::initializer_list<base::Error>{
           blobstore::kErrCorruptObject, crypto::kErrAuthenticationFailed,
           crypto::kErrPlaintextHashMismatch, format::kErrInvalidCanonical,
           format::kErrInvalidSection, format::kErrInvalidCount}) {
    if (base::Is(err, e)) return std::string(kFindingCorrupt);
  }
  // Fallback for errors that wrap none of the values above. Because the order decides, "invalid:
  // not found" is missing, not corrupt.
  const std::string text = base::ToLower(err.Message());
  if (text.find("not found") != std::string::npos ||
      text.find("missing") != std::string::npos) {
    return std::string(kFindingMissing);
  }
  for (std::string_view word :
       {"corrupt", "invalid", "mismatch", "authentication"}) {
    if (text.find(word) != std::string::npos) {
      return std::string(kFindingCorrupt);
    }
  }
  return std::string(kFindingError);
}

std::string ValidateRestorableExtents(
    uint64_t size, std::span<const format::InlineExtentV1> extents) {
  // The end of the extents seen so far, and so the offset at which the next one must start. For
  // extents (0, 10) and (20, 10) it is 10 when the second is reached, which reports a gap.
  // Zero-length extents pass if they start there.
  uint64_t covered = 0;
  for (size_t i = 0; i < extents.size(); ++i) {
    const auto& x = extents[i];
    if (x.file_offset != covered) {
      return "extent " + std::to_string(i) + " starts at offset " +
             std::to_string(x.file_offset) + "; want " +
             std::to_string(covered) + " for continuous coverage of size " +
             std::to_string(size);
    }
    // Tested by subtraction because the unsigned sum would wrap: with 10 covered, a length of the
    // 64-bit maximum exceeds maximum - 10.
    if (x.plain_length > std::numeric_limits<uint64_t>::max() - covered) {
      return "extent " + std::to_string(i) +
             " length overflows file coverage at offset " +
             std::to_string(covered);
    }
    covered += x.plain_length;
  }
  // The loop proves continuity only; this catches a total that is too short or too long, including
  // an empty list for a non-empty file.
  if (covered != size) {
    return "extents cover " + std::to_string(covered) +
           " bytes; want continuous coverage of size " + std::to_string(size);
  }
  return "";
}

base::Result<Result> CheckRepository(const base::Context& ctx, Reader* reader,
                                     const Options& options) {
  if (reader == nullptr) return base::Fail(kErrNilReader);
  auto revisions = reader->ListRevisions(ctx);
  if (!revisions) return base::Fail(revisions.error());
  // Must not be zero: File would then advance by 0 bytes and loop forever.
  const uint64_t piece = options.read_chunk_size == 0 ? kDefaultReadChunkSize
                                                      : options.read_chunk_size;
  Result result;
  // Counted from the listing, so revisions that fail to open are included.
  result.revisions_scanned = int64_t(revisions->size());
  for (const auto& scanned : *revisions) {
    if (base::Error err = ctx.Err()) return base::Fail(err);
    const auto& rec = scanned.record;
    auto rev = reader->OpenRevision(ctx, rec.revision_id);
    if (!rev) {
      if (base::Error err = ctx.Err()) return base::Fail(err);
      Finding f =
          ClassifyPathError(rec.revision_id, "manifest", "", rev.error());
      f.object_id = rec.manifest_id;
      result.findings.push_back(std::move(f));
      continue;
    }
    // The cast gives null for a revision that does not implement LookupRevision, which turns the
    // invariant checks off. The revision itself is owned by rev and freed at the end of this pass.
    Walk walk{ctx, **rev, dynamic_cast<LookupRevision*>(rev->get()), piece,
              result.findings};
    if (base::Error err = walk.Dir("")) return base::Fail(err);
  }
  return result;
}

std::string Result::JSON() const {
  auto text = base::MarshalJsonWith([this](base::JsonWriter& w) {
    w.BeginObject();
    w.Key("revisionsScanned");
    w.Int(revisions_scanned);
    w.Key("findings");
    if (findings.empty()) {
      w.Null();
    } else {
      w.BeginArray();
      for (const Finding& f : findings) {
        w.BeginObject();
        w.Key("kind");
        w.String(f.kind);
        if (!f.revision_id.empty()) {
          w.Key("revisionID");
          w.String(f.revision_id);
        }
        if (!f.object_kind.empty()) {
          w.Key("objectKind");
          w.String(f.object_kind);
        }
        // Written even when the id is all zeros, as an array of numbers, unlike the text fields
        // around it that are left out when empty.
        w.Key("objectID");
        w.BeginArray();
        for (uint8_t b : f.object_id.bytes) w.Uint(b);
        w.EndArray();
        if (!f.path.empty()) {
          w.Key("path");
          w.String(f.path);
        }
        w.Key("message");
        w.String(f.message);
        w.EndObject();
      }
      w.EndArray();
    }
    w.EndObject();
  });
  return text ? *text : std::string();
}

}  // namespace reduvoduvi::check
