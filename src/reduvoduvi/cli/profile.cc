/*
 * Loads, checks, changes and saves the profile.json file of a state directory. UpdateProfile is a
 * read, change and write cycle: it goes through ReadProfile, so a corrupt file or an unsupported
 * schema version stops the update before anything is overwritten. WriteProfile marshals the whole
 * profile and replaces the file's content through the private-file helper of the user
 * configuration.
 */
#include "reduvoduvi/cli/profile.h"

#include "base/files.h"
#include "base/json_reader.h"
#include "base/json_writer.h"
#include "base/oserror.h"
#include "base/paths.h"
#include "reduvoduvi/cli/errors.h"
#include "reduvoduvi/cli/internal/userconfig/userconfig.h"

namespace reduvoduvi::cli {

void WriteJson(base::JsonWriter& w, const ProfileSource& s) {
  w.BeginObject();
  w.Field("id", s.id);
  w.Field("path", s.path);
  w.Field("writerID", s.writer_id);
  w.EndObject();
}

void WriteJson(base::JsonWriter& w, const Profile& p) {
  w.BeginObject();
  w.Field("schemaVersion", p.schema_version);
  w.FieldOmitEmpty("target", p.target);
  w.FieldOmitEmpty("repoID", p.repo_id);
  w.FieldOmitEmpty("sources", p.sources);
  w.EndObject();
}

void ReadJson(base::JsonFields& f, ProfileSource& s) {
  f.Field("id", &s.id);
  f.Field("path", &s.path);
  f.Field("writerID", &s.writer_id);
}

void ReadJson(base::JsonFields& f, Profile& p) {
  f.Field("schemaVersion", &p.schema_version);
  f.Field("target", &p.target);
  f.Field("repoID", &p.repo_id);
  f.Field("objectIDKey", &p.object_id_key);
  f.Field("sources", &p.sources);
}

base::Result<Profile> ReadProfile(std::string_view state_dir) {
  const std::string path = base::PathJoin({state_dir, "profile.json"});
  auto data = base::ReadFile(path);
  if (!data) {
    // A missing file is a normal first use: the default profile carries schema version 1 and no
    // sources.
    if (base::Is(data.error(), base::kErrNotExist)) return Profile{};
    return base::Fail(data.error());
  }
  Profile p;
  // Clears the default of 1, so that a file without schemaVersion fails the check below instead of
  // passing as version 1.
  p.schema_version = 0;
  if (base::Error err = base::DecodeJson(*data, &p)) {
    return base::Fail(
        InvalidConfigError("read profile: " + err.Message(), err));
  }
  if (p.schema_version != 1) {
    return base::Fail(InvalidConfigError("unsupported profile schema version " +
                                         std::to_string(p.schema_version)));
  }
  return p;
}

base::Error WriteProfile(std::string_view state_dir, const Profile& p) {
  const std::string dir(state_dir);
  if (base::Error err = base::MkdirAll(dir, 0700)) return err;
  auto data = base::MarshalJson(p, base::kJsonIndented);
  if (!data) return data.error();
  data->push_back('\n');
  return internal::userconfig::WritePrivateFile(
      base::PathJoin({dir, "profile.json"}), "profile", *data);
}

base::Error UpdateProfile(std::string_view state_dir, std::string_view target,
                          const std::optional<ProfileSource>& source,
                          const repositorymarker::Identity& identity) {
  auto p = ReadProfile(state_dir);
  if (!p) return p.error();
  p->schema_version = 1;
  p->target = std::string(target);
  p->repo_id = identity.repo_id;
  // Drops a key read from an older file, so it does not linger in memory with the new identity.
  p->object_id_key.clear();
  if (source) {
    // With stored sources a and b, a source with id b takes the place of the old b, while one with
    // id c is appended.
    bool replaced = false;
    for (ProfileSource& s : p->sources) {
      if (s.id == source->id) {
        s = *source;
        replaced = true;
      }
    }
    if (!replaced) p->sources.push_back(*source);
  }
  return WriteProfile(state_dir, *p);
}

}  // namespace reduvoduvi::cli
