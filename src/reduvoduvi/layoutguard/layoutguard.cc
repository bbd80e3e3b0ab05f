#include "reduvoduvi/layoutguard/layoutguard.h"

#include <sys/stat.h>

#include <cerrno>

#include "base/gofmt.h"
#include "base/json_writer.h"
#include "base/oserror.h"
#include "base/paths.h"
#include "base/strings.h"
#include "base/url.h"
#include "reduvoduvi/internal/platformfs/platformfs.h"
#include "reduvoduvi/repositorymarker/marker.h"

namespace reduvoduvi::layoutguard {
namespace {

namespace marker = repositorymarker;

Report Shape(Status status, Relation relation, bool write, std::string root) {
  Report r;
  r.layout_status = std::move(status);
  r.relation = std::move(relation);
  r.verification = kScopeLocalComplete;
  r.read_allowed = true;
  r.write_allowed = write;
  r.root = std::move(root);
  return r;
}

Report Unknown(std::string root) {
  return Shape(kStatusUnknown, kRelationUnknown, false, std::move(root));
}

bool SameFile(const std::string& a, const std::string& b) {
  if (a == b) return true;
  struct stat sa, sb;
  if (::stat(a.c_str(), &sa) != 0 || ::stat(b.c_str(), &sb) != 0) return false;
  return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

// A contains B: B lies strictly below A (lexically, on canonical paths).
bool Contains(const std::string& a, const std::string& b) {
  auto rel = base::PathRel(a, b);
  if (!rel) return false;
  return *rel != "." && *rel != ".." && !base::PathIsAbs(*rel) &&
         !rel->starts_with("../");
}

struct MarkerFound {
  bool found = false;
  marker::Identity id;
};

// Both copies of a directory's marker: missing copies are skipped; copies
// that exist must read, validate and agree.
base::Result<MarkerFound> ReadRepositoryIdentity(const std::string& dir) {
  MarkerFound out;
  for (const auto& path : marker::IdentityPaths(dir)) {
    auto id = marker::ReadIdentityFile(path);
    if (!id) {
      if (base::IsNotExist(id.error())) continue;
      return base::Fail(base::WithCause("inspect repository marker " +
                                            base::Quote(path) + ": " +
                                            id.error().Message(),
                                        id.error()));
    }
    if (!out.found) {
      out.found = true;
      out.id = *id;
    } else if (out.id.repo_id != id->repo_id ||
               out.id.object_id_key != id->object_id_key) {
      return base::Fail(base::NewError(
          "repository identity copies disagree at " + base::Quote(dir)));
    }
  }
  return out;
}

// The first element of a marker copy's path inside its directory.
std::string_view FirstElement(std::string_view path) {
  return path.substr(0, path.find('/'));
}

bool EqualFoldASCII(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) {
      return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
    };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// Whether a listing names the directory of either marker copy (in any
// ASCII case, for file systems that ignore case). Without such a name
// neither copy can exist, so there is nothing to open.
bool MayHoldMarker(const std::vector<internal::platformfs::Entry>& entries) {
  const std::string_view names[] = {
      FirstElement(marker::kIdentityName),
      FirstElement(marker::kRecoveryIdentityName)};
  for (const auto& e : entries) {
    for (std::string_view n : names) {
      if (EqualFoldASCII(e.name, n)) return true;
    }
  }
  return false;
}

// Walks every directory below `dir` (symbolic links not followed); a
// directory with a marker is reported and not descended into. `entries` is
// the listing of `dir`. Each subdirectory is listed first and its markers
// are read only when the listing names a marker directory: a repository's
// thousands of object directories then cost one listing each instead of a
// listing and two failed opens. A subdirectory that cannot be listed is
// inspected as before (its markers read, then the listing's error), so
// every outcome and message stays the same.
base::Error WalkNested(const std::string& dir,
                       const std::vector<internal::platformfs::Entry>& entries,
                       std::vector<Conflict>* out) {
  for (const auto& e : entries) {
    if (!e.is_dir) continue;
    std::string sub = dir == "/" ? "/" + e.name : dir + "/" + e.name;
    auto listed = internal::platformfs::ReadDirSorted(sub);
    if (!listed || MayHoldMarker(*listed)) {
      auto m = ReadRepositoryIdentity(sub);
      if (!m) return m.error();
      if (m->found) {
        out->push_back({sub, m->id.repo_id, kRelationAncestor});
        continue;
      }
    }
    if (!listed) return listed.error();
    if (auto err = WalkNested(sub, *listed, out)) return err;
  }
  return {};
}

base::Error WalkNested(const std::string& dir, std::vector<Conflict>* out) {
  auto entries = internal::platformfs::ReadDirSorted(dir);
  if (!entries) return entries.error();
  return WalkNested(dir, *entries, out);
}

}  // namespace

constexpr base::Sentinel kErrUnsafeRepositoryLayout{
    "reduvoduvi: unsafe repository layout"};

std::string UnsafeLayoutError::Message() const {
  return kErrUnsafeRepositoryLayout.Message() + ": " + report_.relation;
}

base::Error Blocked(const Report& report) {
  return base::Error(std::make_shared<UnsafeLayoutError>(report));
}

std::map<std::string, std::string> Report::ErrorDetails() const {
  std::map<std::string, std::string> d = {
      {"layoutStatus", layout_status},
      {"relation", relation},
      {"verificationScope", verification},
      {"readAllowed", read_allowed ? "true" : "false"},
      {"writeAllowed", write_allowed ? "true" : "false"},
  };
  if (!repository_id.empty()) d["repositoryID"] = repository_id;
  if (!conflicts.empty())
    d["conflictingRepositoryID"] = conflicts.front().repository_id;
  return d;
}

void WriteJson(base::JsonWriter& w, const Conflict& c) {
  w.BeginObject();
  w.Field("path", c.path);
  w.Field("repositoryID", c.repository_id);
  w.Field("relation", c.relation);
  w.EndObject();
}

void WriteJson(base::JsonWriter& w, const Report& r) {
  w.BeginObject();
  w.Field("layoutStatus", r.layout_status);
  w.Field("relation", r.relation);
  w.Field("verificationScope", r.verification);
  w.Field("readAllowed", r.read_allowed);
  w.Field("writeAllowed", r.write_allowed);
  w.Field("root", r.root);
  if (!r.repository_id.empty()) w.Field("repositoryID", r.repository_id);
  if (!r.conflicts.empty()) {
    w.Key("conflicts");
    w.BeginArray();
    for (const auto& c : r.conflicts) WriteJson(w, c);
    w.EndArray();
  }
  w.EndObject();
}

InspectResult InspectLocal(const std::string& root) {
  auto canon = base::CanonicalPath(root);
  if (!canon) return {Unknown(root), canon.error()};
  const std::string& r = *canon;
  Report rep = Shape(kStatusSafe, kRelationDisjoint, true, r);

  auto own = ReadRepositoryIdentity(r);
  if (!own) return {Unknown(r), own.error()};
  if (own->found) rep.repository_id = own->id.repo_id;

  // Upward: the nearest enclosing repository.
  std::string dir = r;
  while (dir != "/") {
    dir = base::PathDir(dir);
    auto m = ReadRepositoryIdentity(dir);
    if (!m) return {Unknown(r), m.error()};
    if (m->found) {
      rep.conflicts.push_back({dir, m->id.repo_id, kRelationDescendant});
      break;
    }
  }

  // Downward: repositories nested below the root.
  struct stat st;
  if (::stat(r.c_str(), &st) != 0) {
    if (errno != ENOENT)
      return {Unknown(r), base::NewPathError("stat", r, errno)};
  } else if (S_ISDIR(st.st_mode)) {
    if (auto err = WalkNested(r, &rep.conflicts)) return {Unknown(r), err};
  }

  if (!rep.conflicts.empty()) {
    rep.layout_status = kStatusUnsafe;
    rep.relation = rep.conflicts.front().relation;
    rep.write_allowed = false;
  }
  return {rep, {}};
}

RelationResult CompareLocalRoots(const std::string& lhs,
                                 const std::string& rhs) {
  auto a = base::CanonicalPath(lhs);
  if (!a) return {kRelationUnknown, false, a.error()};
  auto b = base::CanonicalPath(rhs);
  if (!b) return {kRelationUnknown, false, b.error()};
  if (SameFile(*a, *b)) return {kRelationSame, true, {}};
  if (Contains(*a, *b)) return {kRelationAncestor, true, {}};
  if (Contains(*b, *a)) return {kRelationDescendant, true, {}};
  return {kRelationDisjoint, true, {}};
}

base::Result<RemoteRoot> ParseRemoteRoot(std::string_view target) {
  auto u = base::ParseURL(target);
  if (!u) return base::Fail(u.error());
  const auto invalid = [] {
    return base::Fail(base::NewError("invalid remote repository target"));
  };
  if (u->has_query || u->has_fragment || u->host.empty() || u->path.empty() ||
      u->path[0] != '/')
    return invalid();
  RemoteRoot out;
  out.scheme = u->scheme;
  std::string default_port;
  if (u->scheme == "sftp") {
    if (!u->has_user || u->user.empty())
      return base::Fail(base::NewError("SFTP target requires user"));
    if (u->has_password)
      return base::Fail(base::NewError("password is forbidden in SFTP target"));
    default_port = "22";
    out.authority = u->user + "@";
  } else if (u->scheme == "webdav+http" || u->scheme == "webdav+https") {
    if (u->has_user)
      return base::Fail(
          base::NewError("credentials are forbidden in WebDAV target"));
    default_port = u->scheme == "webdav+http" ? "80" : "443";
  } else {
    std::string as_written(target.substr(0, target.find(':')));
    return base::Fail(
        base::NewError("unsupported remote repository target scheme " +
                       base::Quote(as_written)));
  }
  std::string host = base::ToLowerASCII(u->host);
  if (host.find(':') != std::string::npos) host = "[" + host + "]";
  out.authority += host + ":" + (u->port.empty() ? default_port : u->port);
  out.path = base::PathClean(u->path);
  return out;
}

RelationResult CompareRemoteRoots(std::string_view lhs, std::string_view rhs) {
  auto a = ParseRemoteRoot(lhs);
  if (!a) return {kRelationUnknown, false, a.error()};
  auto b = ParseRemoteRoot(rhs);
  if (!b) return {kRelationUnknown, false, b.error()};
  if (a->scheme != b->scheme || a->authority != b->authority)
    return {kRelationUnknown, false, {}};
  auto contains = [](const std::string& x, const std::string& y) {
    return x == "/" ? y != "/" : y.starts_with(x + "/");
  };
  if (a->path == b->path) return {kRelationSame, true, {}};
  if (contains(a->path, b->path)) return {kRelationAncestor, true, {}};
  if (contains(b->path, a->path)) return {kRelationDescendant, true, {}};
  return {kRelationDisjoint, true, {}};
}

}  // namespace reduvoduvi::layoutguard
