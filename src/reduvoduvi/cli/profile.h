// The legacy per-state-directory profile, profile.json: the target, the
// repository identity and the sources an older command line kept. The
// object-ID key of the repository is never stored in it: the key is the
// repository's HMAC secret and has no business in a state file.
#ifndef TESSARINE_REDUVODUVI_CLI_PROFILE_H_
#define TESSARINE_REDUVODUVI_CLI_PROFILE_H_

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "reduvoduvi/repositorymarker/marker.h"

namespace base {
class JsonFields;
class JsonWriter;
}  // namespace base

namespace reduvoduvi::cli {

struct ProfileSource {
  std::string id;
  std::string path;
  std::string writer_id;  // "writerID"
  bool operator==(const ProfileSource&) const = default;
};

struct Profile {
  int64_t schema_version = 1;
  std::string target;   // omitted when empty
  std::string repo_id;  // "repoID", omitted when empty
  // Read from older files only; never written.
  std::string object_id_key;
  std::vector<ProfileSource> sources;  // omitted when empty
};

void WriteJson(base::JsonWriter& w, const ProfileSource& s);
void WriteJson(base::JsonWriter& w, const Profile& p);
void ReadJson(base::JsonFields& f, ProfileSource& s);
void ReadJson(base::JsonFields& f, Profile& p);

// An empty profile when profile.json is missing; "invalid_config" for an
// undecodable file or another schema version.
base::Result<Profile> ReadProfile(std::string_view state_dir);
base::Error WriteProfile(std::string_view state_dir, const Profile& p);
base::Error UpdateProfile(std::string_view state_dir, std::string_view target,
                          const std::optional<ProfileSource>& source,
                          const repositorymarker::Identity& identity);

}  // namespace reduvoduvi::cli

#endif  // TESSARINE_REDUVODUVI_CLI_PROFILE_H_
