// Scope plans: which host directories one analysis covers.
//
// A plan is built from a Selection (all containers, one container, chosen
// mount directories, one directory or a subdirectory of one) over a fresh
// discovery. It groups every container's sources by host directory (data
// mounted into several containers becomes one directory with several
// owners), takes the selected directories and reduces them to the roots a
// scan must walk. Its ID names the scope independently of the daemon's
// current state; its signature changes whenever the containers or
// directories of the scope change.
#ifndef TESSARINE_TESSARINE_DOCKERSPACE_PLAN_H_
#define TESSARINE_TESSARINE_DOCKERSPACE_PLAN_H_

#include <string>
#include <vector>

#include "base/error.h"
#include "base/json_reader.h"
#include "base/json_writer.h"
#include "tessarine/dockerspace/discovery.h"
#include "tessarine/dockerspace/engine.h"

namespace tessarine::dockerspace {

struct Selection {
  std::string container_id;            // "containerId"
  std::string directory_id;            // "directoryId"
  std::vector<std::string> mount_ids;  // "mountIds"
  std::string relative_path_id;        // "relativePathID"
  bool empty() const {
    return container_id.empty() && directory_id.empty() && mount_ids.empty() &&
           relative_path_id.empty();
  }
};
void WriteJson(base::JsonWriter& w, const Selection& s);
void ReadJson(base::JsonFields& f, Selection& s);

struct Directory {
  std::string id;
  std::string path;
  std::string identity;
  std::string label;
  std::string status;
  std::string reason;
  bool is_default = false;  // "default"
  std::vector<Owner> owners;
  std::string base_path;
  std::string base_identity;
  bool file = false;
};
void WriteJson(base::JsonWriter& w, const Directory& d);
void ReadJson(base::JsonFields& f, Directory& d);

struct Plan {
  std::string id;
  std::string signature;
  std::string daemon_id;
  std::string title;
  Selection selection;
  std::vector<Container> containers;
  std::vector<Directory> candidates;
  std::vector<Directory> directories;
  std::vector<Directory> roots;
};
void WriteJson(base::JsonWriter& w, const Plan& p);
void ReadJson(base::JsonFields& f, Plan& p);

// The plan of a selection over already discovered containers.
base::Result<Plan> MakePlan(const std::vector<Container>& containers,
                            const Info& info, Selection selection);

// The candidates of the whole daemon's plan (MakePlan with no selection)
// in the same order, each directory examined anew as a plan examines it,
// with path, identity, label, status and kind, but without the ids, owners
// and signature that only a plan needs: what a resolution compares.
std::vector<Directory> CandidateDirectories(
    const std::vector<Container>& containers);

// Whether a scan rooted at `root` reaches `path`: path lies within root and
// no other mount point below root lies between them.
bool CoversDirectory(const std::string& root, const std::string& path);

// The plan's composite snapshot name: ID, "-", first 12 of the signature.
std::string CompositeName(const Plan& p);

}  // namespace tessarine::dockerspace

#endif  // TESSARINE_TESSARINE_DOCKERSPACE_PLAN_H_
