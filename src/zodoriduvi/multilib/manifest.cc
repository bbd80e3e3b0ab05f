/*
 * Reads, checks and rewrites the JSON manifest that lists the libraries. Reading decodes into a
 * wire record and validates before a Manifest is handed out; writing validates first, encodes the
 * text, and puts it in place through a temporary file and a rename. Both directions share
 * ValidateManifest, so what it rejects is neither loaded nor written. The order of steps in
 * WriteManifestCommitted is what keeps the previous file intact until a complete new one can
 * replace it.
 */
#include "zodoriduvi/multilib/manifest.h"

#include <set>

#include "base/env.h"
#include "base/files.h"
#include "base/gofmt.h"
#include "base/json_reader.h"
#include "base/json_writer.h"
#include "base/oserror.h"
#include "base/paths.h"
#include "base/strings.h"

namespace zodoriduvi::multilib {

bool LibraryManifestEntry::IsEnabled() const { return enabled.value_or(true); }

// " docs " gives "docs"; a scope of blanks only falls back to the id, so library "l1" gets the
// scope "l1". The result can still be empty if the id is blank too.
std::string LibraryManifestEntry::EffectiveScope() const {
  std::string_view s = base::TrimSpace(scope);
  if (s.empty()) s = base::TrimSpace(library_id);
  return std::string(s);
}

std::string LibraryManifestEntry::EffectiveDisplayName() const {
  std::string_view d = base::TrimSpace(display_name);
  if (d.empty()) return EffectiveScope();
  return std::string(d);
}

void WriteJson(base::JsonWriter& w, const LibraryManifestEntry& e) {
  w.BeginObject();
  w.Field("libraryId", e.library_id);
  w.Field("generation", e.generation);
  w.Field("coldDir", e.cold_dir);
  w.Field("hotDir", e.hot_dir);
  w.FieldOmitEmpty("coldFormat", e.cold_format);
  w.FieldOmitEmpty("hotFormat", e.hot_format);
  w.FieldOmitEmpty("scope", e.scope);
  w.FieldOmitEmpty("displayName", e.display_name);
  w.FieldOmitEmpty("rootPath", e.root_path);
  // An unset flag is left out rather than written as true, so a rewrite keeps the difference
  // between "not set" and an explicit value.
  if (e.enabled) w.Field("enabled", *e.enabled);
  w.EndObject();
}

void ReadJson(base::JsonFields& f, LibraryManifestEntry& e) {
  f.Field("libraryId", &e.library_id);
  f.Field("generation", &e.generation);
  f.Field("coldDir", &e.cold_dir);
  f.Field("hotDir", &e.hot_dir);
  f.Field("coldFormat", &e.cold_format);
  f.Field("hotFormat", &e.hot_format);
  f.Field("scope", &e.scope);
  f.Field("displayName", &e.display_name);
  f.Field("rootPath", &e.root_path);
  f.Field("enabled", &e.enabled);
}

namespace {

base::Error Invalid(std::string text) {
  return base::NewError(std::move(text), base::Category::kInvalidArgument);
}

// Names the failing entry by its position, because the id itself may be what is missing.
std::string At(size_t i) { return "libraries[" + std::to_string(i) + "]: "; }

// The file's record; a missing or null "libraries" stays empty.
struct WireManifest {
  // Starts at 0, which ValidateManifest rejects, so a record that leaves the version unset does
  // not pass as valid.
  int64_t version = 0;
  std::optional<std::vector<LibraryManifestEntry>> libraries;
};

void ReadJson(base::JsonFields& f, WireManifest& m) {
  f.Field("version", &m.version);
  f.Field("libraries", &m.libraries);
}

}  // namespace

base::Error ValidateLibraryScope(std::string_view scope_in) {
  // Trims for itself, so callers may pass the raw member. Spaces inside the scope are kept.
  std::string_view scope = base::TrimSpace(scope_in);
  if (scope.empty()) return Invalid("missing scope");
  if (scope == "." || scope == "..") {
    return Invalid("reserved scope " + base::Quote(scope));
  }
  // A scope forms one component of a scoped path such as "/music/photos". With a slash inside, the
  // end of the scope could no longer be told from the path after it.
  if (scope.find('/') != std::string_view::npos) {
    return Invalid("scope must not contain slash");
  }
  return {};
}

base::Error ValidateManifest(int64_t version,
                             const std::vector<LibraryManifestEntry>& entries) {
  if (version != 1 && version != 2) {
    return Invalid("unsupported manifest version " + std::to_string(version));
  }
  std::set<std::string> ids;
  std::set<std::string> scopes;
  for (size_t i = 0; i < entries.size(); ++i) {
    const LibraryManifestEntry& e = entries[i];
    if (base::TrimSpace(e.library_id).empty()) {
      return Invalid(At(i) + "missing library id");
    }
    if (e.generation == 0) return Invalid(At(i) + "missing generation");
    // Ids are compared untrimmed, so "l1" and " l1" count as two libraries.
    if (!ids.insert(e.library_id).second) {
      return Invalid("duplicate library id " + base::Quote(e.library_id));
    }
    // Has to follow the id and generation checks, which hold for disabled entries too. From here
    // on a disabled entry may lack directories or share its scope with another library.
    if (!e.IsEnabled()) continue;
    if (base::TrimSpace(e.cold_dir).empty()) {
      return Invalid(At(i) + "missing coldDir");
    }
    if (base::TrimSpace(e.hot_dir).empty()) {
      return Invalid(At(i) + "missing hotDir");
    }
    // With an empty scope, library "l1" passes in version 1 as scope "l1", but in version 2 fails
    // with "libraries[0]: invalid scope: missing scope" if it comes first.
    const std::string scope = version == 2
                                  ? std::string(base::TrimSpace(e.scope))
                                  : e.EffectiveScope();
    if (base::Error err = ValidateLibraryScope(scope)) {
      return base::WithCategory(
          base::Category::kInvalidArgument,
          base::WithCause(At(i) + "invalid scope: " + err.Message(), err));
    }
    // Compares the effective scopes, so in version 1 an entry with scope "l2" collides with an
    // unscoped library whose id is "l2".
    if (!scopes.insert(scope).second) {
      return Invalid("duplicate library scope " + base::Quote(scope));
    }
  }
  return {};
}

base::Result<Manifest> ReadManifest(const std::string& path) {
  auto data = base::ReadFile(path);
  if (!data) return base::Fail(data.error());
  WireManifest wire;
  if (base::Error e = base::DecodeJson(*data, &wire)) return base::Fail(e);
  Manifest m;
  m.version = wire.version;
  // Without a list the manifest has no libraries, which is valid.
  if (wire.libraries) m.libraries = std::move(*wire.libraries);
  if (base::Error e = ValidateManifest(m.version, m.libraries)) {
    return base::Fail(e);
  }
  return m;
}

// Does no validation of its own; WriteManifestCommitted validates before calling it.
base::Result<std::string> EncodeManifest(
    int64_t version, const std::vector<LibraryManifestEntry>& entries) {
  auto text = base::MarshalJsonWith(
      [&](base::JsonWriter& w) {
        w.BeginObject();
        w.Field("version", version);
        // An empty list is written as null, as the reader accepts.
        if (entries.empty()) {
          w.Field("libraries",
                  std::optional<std::vector<LibraryManifestEntry>>());
        } else {
          w.Field("libraries", entries);
        }
        w.EndObject();
      },
      base::kJsonIndented);
  if (!text) return text;
  text->push_back('\n');
  return text;
}

CommitResult WriteManifestCommitted(
    const std::string& path, int64_t version,
    const std::vector<LibraryManifestEntry>& entries) {
  return WriteManifestCommitted(*base::DefaultEnv(), path, version, entries);
}

CommitResult WriteManifestCommitted(
    base::Env& env, const std::string& path, int64_t version,
    const std::vector<LibraryManifestEntry>& entries) {
  // Checked before anything touches the disk, so an invalid list creates neither a directory nor a
  // temporary file.
  if (base::Error e = ValidateManifest(version, entries)) return {false, e};
  const std::string dir = base::PathDir(path);
  // Both spellings mean the current directory, which needs no creating.
  if (dir != "" && dir != ".") {
    if (base::Error e = base::MkdirAll(env, dir, 0755, true)) return {false, e};
  }
  auto text = EncodeManifest(version, entries);
  if (!text) return {false, text.error()};
  // Created in the target's own directory, because a rename replaces a file in one step only
  // within a single file system.
  auto tmp = base::CreateTempFile(env, dir, ".library_manifest-*", 0644);
  if (!tmp) return {false, tmp.error()};
  // The temporary name goes on every exit path; after the rename it names
  // nothing and the removal fails harmlessly.
  base::ScopeExit remove_tmp([&] {
    base::IgnoreError(tmp->file->Close());
    base::IgnoreError(env.Remove(tmp->path));
  });
  if (base::Error e = tmp->file->Append(*text)) return {false, e};
  // The content must reach the disk before the rename. Otherwise a crash could leave the final
  // name pointing at an empty or partial file.
  if (base::Error e = tmp->file->Sync()) return {false, e};
  // Closed here rather than left to the guard, which ignores errors: a failure to close must stop
  // the commit while the old file is still in place.
  if (base::Error e = tmp->file->Close()) return {false, e};
  if (base::Error e = env.Rename(tmp->path, path)) return {false, e};
  // The guard stays armed up to this point so that a failed write, sync, close or rename also
  // removes the temporary file.
  remove_tmp.Dismiss();
  // The new manifest is already visible, so committed is true even if this sync fails. The error
  // then says only that the rename might not survive a crash. Callers have to look at both fields.
  return {true, env.SyncDir(dir.empty() ? "." : dir)};
}

// For a manifest at "/srv/idx/library_manifest.json", "cold/l1" gives "/srv/idx/cold/l1" and
// "/data//l1/" gives "/data/l1". Only a slash as the very first byte makes a path absolute, so one
// with a leading space counts as relative.
std::string ResolveManifestPath(std::string_view manifest_path,
                                std::string_view dir) {
  if (!dir.empty() && dir.front() == '/') return base::PathClean(dir);
  return base::PathJoin({base::PathDir(manifest_path), dir});
}

}  // namespace zodoriduvi::multilib
