#include "reduvoduvi/workspace/workspace.h"

#include <unistd.h>

#include <chrono>
#include <climits>

#include "base/files.h"
#include "base/json_reader.h"
#include "base/json_writer.h"
#include "base/oserror.h"
#include "reduvoduvi/sourcepolicy/sourcepolicy.h"

namespace reduvoduvi::workspace {

void ReadJson(base::JsonFields& f, Marker& m) {
  f.Field("formatVersion", &m.format_version);
  f.Field("kind", &m.kind);
  f.Field("repoID", &m.repo_id);
  f.Field("sourceID", &m.source_id);
  f.Field("createdAtUnixNano", &m.created_at_unix_nano);
}

namespace {

base::Result<std::string> Absolute(std::string_view p) {
  if (!p.empty() && p.front() == '/') return sourcepolicy::CleanPath(p);
  char buf[PATH_MAX];
  if (::getcwd(buf, sizeof buf) == nullptr) {
    return base::Fail(base::NewSyscallError("getwd", errno));
  }
  return sourcepolicy::CleanPath(std::string(buf) + "/" + std::string(p));
}

// The relative form of an absolute path inside root, or nullopt outside.
std::optional<std::string> RelativeIfInside(const std::string& root,
                                            const std::string& abs) {
  if (abs == root) return ".";
  if (root == "/") return abs.substr(1);
  if (abs.size() > root.size() && abs.compare(0, root.size(), root) == 0 &&
      abs[root.size()] == '/') {
    return abs.substr(root.size() + 1);
  }
  return std::nullopt;
}

}  // namespace

std::string EncodeMarker(const Marker& m) {
  std::string out;
  base::JsonWriter w(&out, base::kJsonIndented);
  w.BeginObject();
  w.Field("formatVersion", m.format_version);
  w.Field("kind", m.kind);
  w.Field("repoID", m.repo_id);
  w.Field("sourceID", m.source_id);
  w.Field("createdAtUnixNano", m.created_at_unix_nano);
  w.EndObject();
  out.push_back('\n');
  return out;
}

base::Result<Marker> Create(const std::string& dir, std::string_view repo_id,
                            std::string_view source_id, base::Env* env) {
  for (const std::string& d :
       {dir, dir + "/cache", dir + "/cache/quick-index"}) {
    if (base::Error e = base::MkdirAll(*env, d, 0700)) return base::Fail(e);
  }
  Marker m;
  m.format_version = 1;
  m.kind = std::string(kMarkerKind);
  m.repo_id = std::string(repo_id);
  m.source_id = std::string(source_id);
  m.created_at_unix_nano =
      std::chrono::duration_cast<std::chrono::nanoseconds>(
          std::chrono::system_clock::now().time_since_epoch())
          .count();
  if (base::Error e = base::WriteFileAtomic(
          *env, dir + "/" + std::string(kMarkerName), EncodeMarker(m), 0600)) {
    return base::Fail(e);
  }
  return m;
}

base::Result<bool> IsWorkspaceRoot(const std::string& dir) {
  base::Result<std::string> data =
      base::ReadFileCapped(dir + "/" + std::string(kMarkerName), 1 << 20);
  if (!data) {
    if (base::IsNotExist(data.error())) return false;
    return base::Fail(data.error());
  }
  Marker m;
  if (base::Error e = base::DecodeJson(*data, &m)) return base::Fail(e);
  return m.kind == kMarkerKind;
}

base::Result<BackupPathFilter> BackupPathFilter::New(
    std::string_view source_root, const std::vector<std::string>& excluded) {
  std::string root;
  if (!source_root.empty()) {
    base::Result<std::string> abs = Absolute(source_root);
    if (!abs) return base::Fail(abs.error());
    root = *abs;
  }
  BackupPathFilter f;
  for (const std::string& x : excluded) {
    if (x.empty()) continue;
    if (x.front() != '/') {
      f.rel_.push_back(sourcepolicy::CleanPath(x));
      continue;
    }
    if (root.empty()) continue;
    base::Result<std::string> abs = Absolute(x);
    if (!abs) return base::Fail(abs.error());
    std::optional<std::string> r = RelativeIfInside(root, *abs);
    if (r) f.rel_.push_back(sourcepolicy::CleanPath(*r));
  }
  return f;
}

namespace {

// A relative path that CleanPath returns unchanged: no empty, "." or ".."
// element and no leading or trailing "/". A walk's paths are all of this
// form, so they need no cleaning copy.
bool IsCleanRelative(std::string_view p) {
  if (p.empty()) return false;
  size_t i = 0;
  while (i <= p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    std::string_view part = p.substr(i, j - i);
    if (part.empty() || part == "." || part == "..") return false;
    i = j + 1;
  }
  return true;
}

}  // namespace

bool BackupPathFilter::Keeps(std::string_view candidate) const {
  if (rel_.empty()) return true;
  std::string cleaned;
  std::string_view clean = candidate;
  if (!IsCleanRelative(candidate)) {
    cleaned = sourcepolicy::CleanPath(candidate);
    clean = cleaned;
  }
  for (const std::string& r : rel_) {
    if (r == "." || r == clean ||
        (clean.size() > r.size() && clean.compare(0, r.size(), r) == 0 &&
         clean[r.size()] == '/')) {
      return false;
    }
  }
  return true;
}

base::Result<std::vector<std::string>> FilterBackupPaths(
    std::string_view source_root, const std::vector<std::string>& candidates,
    const std::vector<std::string>& excluded) {
  base::Result<BackupPathFilter> filter =
      BackupPathFilter::New(source_root, excluded);
  if (!filter) return base::Fail(filter.error());
  std::vector<std::string> out;
  for (const std::string& c : candidates) {
    if (filter->Keeps(c)) out.push_back(sourcepolicy::CleanPath(c));
  }
  return out;
}

}  // namespace reduvoduvi::workspace
