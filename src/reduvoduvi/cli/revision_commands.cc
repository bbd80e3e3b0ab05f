// `backup revision list|show|ls|cat|delete`.
#include <memory>
#include <vector>

#include "base/crypto.h"
#include "base/encoding.h"
#include "base/gofmt.h"
#include "base/json_writer.h"
#include "base/strings.h"
#include "reduvoduvi/application/runtime.h"
#include "reduvoduvi/cli/backup_handlers.h"
#include "reduvoduvi/cli/confirm.h"
#include "reduvoduvi/cli/errors.h"
#include "reduvoduvi/cli/flags.h"
#include "reduvoduvi/cli/invocation.h"
#include "reduvoduvi/cli/layout.h"
#include "reduvoduvi/cli/targets.h"

namespace reduvoduvi::cli {

namespace {

// A whole-file read holds the file in memory and in the answer; larger
// files are read in ranges or restored.
constexpr uint64_t kMaxWholeCatBytes = application::Runtime::kMaxReadFileBytes;

// One flag set for all revision subcommands. A length of 0 stands for "not given" and makes cat
// read the whole file.
struct RevisionFlags {
  CommonFlags common;
  std::string revision, path, source_id, writer_id, reason, confirm;
  bool include_deleted = false, dry_run = false;
  uint64_t offset = 0, length = 0;
};

// The summary of one revision, keys in byte order; a listed revision adds
// its visibility and, once deleted, the deletion.
void WriteSummary(base::JsonWriter& w, const format::RevisionRecord& r,
                  const publish::ScannedRevision* listed) {
  w.BeginObject();
  w.Field("changedFileCount", r.changed_file_count);
  w.Field("createdAtUnixNano", r.created_at_unix_nano);
  // A deletion time of 0 means the revision is not deleted; its three deletion fields are then
  // left out rather than written empty.
  if (listed != nullptr && listed->deleted_at_unix_nano != 0) {
    w.Field("deleteReason", listed->delete_reason);
    w.Field("deletedAtUnixNano", listed->deleted_at_unix_nano);
    w.Field("deletedByClientID", listed->deleted_by_client_id);
  }
  w.Field("parentRevisionIDs", r.parent_revision_ids);
  w.Field("repoID", r.repo_id);
  w.Field("revisionID", r.revision_id);
  w.Field("sourceID", r.source_id);
  if (listed != nullptr) {
    // An empty visibility is written as "active", so readers of a listing find a value for every
    // revision.
    w.Field("visibility", listed->visibility.empty()
                              ? std::string("active")
                              : std::string(listed->visibility));
  }
  w.Field("writerClientID", r.writer_client_id);
  w.EndObject();
}

// Runs the callback before returning, so callers may capture their locals by reference.
base::Result<CommandResult> Marshal(
    const std::function<void(base::JsonWriter&)>& fn) {
  auto json = base::MarshalJsonWith(fn);
  if (!json) return base::Fail(json.error());
  return CommandResult::Json(*json);
}

// Derives the confirmation from repository ID and revision, in that fixed order. The dry run and
// the deletion both call this, so the token of one revision does not confirm another, nor the same
// revision ID in a different repository.
std::string Token(const std::string& repo_id, const std::string& revision) {
  const std::string fields[] = {repo_id, revision};
  return ConfirmationToken(kTokenRevisionDelete, fields);
}

base::Error NeedsConfirm() {
  return ConfirmationError(
      "revision deletion requires --confirm from the matching --dry-run plan");
}

// The preflight counterpart of the subcommands: it makes their checks and reads metadata, but
// lists, returns and deletes nothing. A condition added to a subcommand below needs its match
// here, or preflight will approve what the real run refuses.
base::Result<CommandResult> Validate(const base::Context& ctx,
                                     const std::string& sub,
                                     const RevisionFlags& f,
                                     const application::Runtime& rt,
                                     const std::string& repo_id) {
  // A listing needs nothing beyond the opened repository, so it is ready before --revision is
  // asked for.
  if (sub == "list") return CommandResult::Object({{"prepared", "true"}});
  if (f.revision.empty()) {
    return base::Fail(UsageError("--revision is required"));
  }
  if (sub == "cat" && f.path.empty()) {
    return base::Fail(UsageError("--path is required"));
  }
  auto view = rt.OpenRevision(ctx, f.revision);
  if (!view) return base::Fail(view.error());
  // An empty path of ls is the revision root, which always exists.
  if (sub == "cat" || (sub == "ls" && !f.path.empty())) {
    auto l = (*view)->Lookup(ctx, f.path);
    if (!l) return base::Fail(l.error());
  }
  if (!f.source_id.empty() && f.source_id != (*view)->Record().source_id) {
    return base::Fail(UsageError("--source-id does not match --revision"));
  }
  // A deletion has to bring the right token even in preflight. A dry run is exempt, being the step
  // that hands the token out.
  if (sub == "delete" && !f.dry_run) {
    if (f.confirm != Token(repo_id, f.revision)) {
      return base::Fail(NeedsConfirm());
    }
    if (base::Error err = RequireSafeCommonMutation(f.common)) {
      return base::Fail(err);
    }
  }
  return CommandResult::Object({{"prepared", "true"}});
}

}  // namespace

// Checks the subcommand name and flags, opens one runtime and runs the subcommand on it. Names are
// filtered before the repository is opened, which is why the code after the cat branch can take
// delete for granted; a new subcommand must be added to that filter and get its own branch above
// the deletion.
base::Result<CommandResult> ExecuteRevision(const base::Context& ctx,
                                            std::span<const std::string> words,
                                            std::ostream&) {
  if (words.empty()) {
    return base::Fail(UsageError("revision subcommand is required"));
  }
  const std::string sub = words[0];
  FlagParser p("revision " + sub);
  RevisionFlags f;
  AddCommonFlags(p, &f.common);
  p.BindString(&f.revision, "revision");
  p.BindString(&f.path, "path");
  p.BindString(&f.source_id, "source-id");
  p.BindString(&f.writer_id, "writer-id");
  p.BindString(&f.reason, "reason");
  p.BindString(&f.confirm, "confirm");
  p.BindBool(&f.include_deleted, "include-deleted");
  p.BindBool(&f.dry_run, "dry-run");
  p.BindUint64(&f.offset, "offset");
  p.BindUint64(&f.length, "length");
  if (sub != "list" && sub != "show" && sub != "ls" && sub != "cat" &&
      sub != "delete") {
    return base::Fail(
        UsageError("unknown revision subcommand " + base::Quote(sub)));
  }
  if (base::Error err = p.Parse(words.subspan(1))) return base::Fail(err);
  if (!p.Args().empty()) {
    return base::Fail(UsageError("unexpected positional arguments: [" +
                                 base::Join(p.Args(), " ") + "]"));
  }
  if (base::Error err = ResolveCommonRepository(f.common)) {
    return base::Fail(err);
  }
  OpenedRuntime opened = OpenRuntimeForCommon(ctx, f.writer_id, f.common);
  if (opened.error) return base::Fail(opened.error);
  std::shared_ptr<application::Runtime> rt = opened.runtime;
  // Closes the runtime on every return below. Views and pages are declared in later, inner scopes,
  // so they are gone before the runtime is closed.
  struct Closer {
    std::shared_ptr<application::Runtime> rt;
    ~Closer() { base::IgnoreError(rt->Close()); }
  } closer{rt};
  const std::string repo_id = opened.identity.repo_id;

  // Placed after the opening because Validate looks up revisions through the runtime and needs the
  // real repository ID to compute the token.
  if (PreflightOnly(ctx)) return Validate(ctx, sub, f, *rt, repo_id);

  if (sub == "list") {
    application::RevisionListRequest req;
    req.source_id = f.source_id;
    req.include_deleted = f.include_deleted;
    auto page = rt->ListRevisionPage(ctx, req);
    if (!page) return base::Fail(page.error());
    return Marshal([&](base::JsonWriter& w) {
      w.BeginObject();
      w.Field("repoID", repo_id);
      w.Key("revisions");
      w.BeginArray();
      for (const publish::ScannedRevision& s : page->revisions) {
        // Passing the scanned entry adds visibility and deletion to the summary; show passes a
        // null pointer and gets the bare record.
        WriteSummary(w, s.record, &s);
      }
      w.EndArray();
      w.EndObject();
    });
  }

  if (f.revision.empty()) {
    return base::Fail(UsageError("--revision is required"));
  }

  if (sub == "show") {
    auto view = rt->OpenRevision(ctx, f.revision);
    if (!view) return base::Fail(view.error());
    // Refers into the view, which stays alive until the answer has been built.
    const format::RevisionRecord& r = (*view)->Record();
    return Marshal([&](base::JsonWriter& w) { WriteSummary(w, r, nullptr); });
  }

  if (sub == "ls") {
    // An empty path lists the root of the revision, so --path is optional here, unlike for cat.
    auto entries = rt->ListDir(ctx, f.revision, f.path);
    if (!entries) return base::Fail(entries.error());
    return Marshal([&](base::JsonWriter& w) {
      w.BeginObject();
      w.Key("entries");
      w.BeginArray();
      for (const metadata::DirEntry& e : *entries) {
        w.BeginObject();
        w.Field("Path", e.path);
        w.Field("Name", e.name);
        w.Field("Kind", e.kind);
        w.Field("BackupState", e.backup_state);
        w.Field("Size", e.size);
        w.Field("SymlinkTarget", e.symlink_target);
        w.Field("SpecialKind", e.special_kind);
        w.Field("Policy", e.policy);
        w.Field("Critical", e.critical);
        w.Field("DeviceMajor", e.device_major);
        w.Field("DeviceMinor", e.device_minor);
        w.EndObject();
      }
      w.EndArray();
      w.Field("path", f.path);
      w.Field("revisionID", f.revision);
      w.EndObject();
    });
  }

  if (sub == "cat") {
    if (f.path.empty()) return base::Fail(UsageError("--path is required"));
    std::vector<uint8_t> data;
    if (f.length == 0) {
      auto view = rt->OpenRevision(ctx, f.revision);
      if (!view) return base::Fail(view.error());
      auto l = (*view)->Lookup(ctx, f.path);
      if (!l) return base::Fail(l.error());
      // The size comes from the metadata, so a file that is too large is refused before any of its
      // content is read. A file of exactly kMaxWholeCatBytes is still returned.
      if (l->entry.size > kMaxWholeCatBytes) {
        return base::Fail(UsageError(
            "file is " + std::to_string(l->entry.size) +
            " bytes, more than a read without --length returns (" +
            std::to_string(kMaxWholeCatBytes) +
            " bytes); read it in parts with --offset and --length, or "
            "restore it"));
      }
      auto bytes = (*view)->OpenFileRange(ctx, f.path, 0, l->entry.size);
      if (!bytes) return base::Fail(bytes.error());
      data = std::move(*bytes);
    } else {
      auto bytes =
          rt->ReadFileRange(ctx, f.revision, f.path, f.offset, f.length);
      if (!bytes) return base::Fail(bytes.error());
      data = std::move(*bytes);
    }
    // Covers the bytes in this answer. For a range read it is the digest of the range, not of the
    // whole file.
    const base::Sha256Digest digest = base::Sha256(data);
    static constexpr char kHex[] = "0123456789abcdef";
    std::string hex;
    for (uint8_t b : digest) {
      // High half first: the byte 0xaf gives 10 and then 15, written as "af". Every byte yields
      // two digits, so leading zeros are kept.
      hex.push_back(kHex[b >> 4]);
      hex.push_back(kHex[b & 15]);
    }
    return Marshal([&](base::JsonWriter& w) {
      w.BeginObject();
      w.Field("contentBase64", base::Base64StdEncode(data));
      w.Field("offset", f.offset);
      w.Field("path", f.path);
      w.Field("revisionID", f.revision);
      w.Field("sha256", hex);
      // The number of bytes returned, before Base64 encoding.
      w.Field("size", static_cast<int64_t>(data.size()));
      w.EndObject();
    });
  }

  // delete
  const std::string token = Token(repo_id, f.revision);
  // The dry run ends before the token comparison and the mutation check: it changes nothing and
  // has to work without a token in order to supply one.
  if (f.dry_run) {
    return Marshal([&](base::JsonWriter& w) {
      w.BeginObject();
      w.Field("action", "revision-delete");
      w.Field("confirmToken", token);
      w.Field("repoID", repo_id);
      w.Field("revisionID", f.revision);
      w.Field("wouldDelete", true);
      w.EndObject();
    });
  }
  // No plan is stored between the two runs. The token is computed again from the opened repository
  // and --revision, and an absent --confirm fails like a wrong one.
  if (f.confirm != token) return base::Fail(NeedsConfirm());
  // Comes last before the deletion, so a missing confirmation is reported ahead of a target that
  // may not be changed.
  if (base::Error err = RequireSafeCommonMutation(f.common)) {
    return base::Fail(err);
  }
  application::DeleteRevisionRequest req;
  req.revision_id = f.revision;
  req.reason = f.reason;
  auto state = rt->DeleteRevision(ctx, req);
  if (!state) return base::Fail(state.error());
  return CommandResult::Json(state->Json());
}

}  // namespace reduvoduvi::cli
