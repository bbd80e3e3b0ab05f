// Container discovery: what the Engine reports turned into Container
// records with their space sources (writable layer, log file, mounts), each
// with a host path, a status, a device+inode identity and a signature that
// changes whenever the container's configuration or a source's identity
// changes. Also the subsystem's digest (SHA-256 of compact JSON) behind
// every identity and generated name, and the lexical containment test.
//
// Discovery keeps no state; every call asks the daemon and the file system
// afresh and may run on several tasks at once.
#ifndef TESSARINE_TESSARINE_DOCKERSPACE_DISCOVERY_H_
#define TESSARINE_TESSARINE_DOCKERSPACE_DISCOVERY_H_

#include <sys/stat.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/gotime.h"
#include "base/json_reader.h"
#include "base/json_writer.h"
#include "tessarine/dockerspace/engine.h"
#include "zodoriduvi/spacesnapshot/records.h"

namespace tessarine::dockerspace {

// Summary of a container's last published view (filled by State).
struct SnapshotSummary {
  uint64_t generation = 0;
  uint64_t bytes = 0;  // decimal string
  base::Time observed_at;
  bool complete = false;
};
void WriteJson(base::JsonWriter& w, const SnapshotSummary& s);
void ReadJson(base::JsonFields& f, SnapshotSummary& s);

struct Source {
  std::optional<zodoriduvi::spacesnapshot::Node> node;
  std::string snapshot_path;
  std::string identity;
  std::string id;
  std::string kind;  // "writable", "logs", "mount" ("directory" in scans)
  std::string label;
  std::string host_path;
  std::string status;  // "ready", "excluded", "unsupported", "unavailable"
  std::string reason;
  // Null when absent (the directory scan's own source record).
  std::optional<std::vector<std::string>> aliases;
  std::optional<std::vector<std::string>> shared_with;
};
void WriteJson(base::JsonWriter& w, const Source& s);
void ReadJson(base::JsonFields& f, Source& s);

struct Container {
  std::optional<SnapshotSummary> last_snapshot;
  std::string id;
  std::string name;
  std::string state;
  std::string daemon_id;
  std::string signature;
  std::string image_id;
  std::string driver;
  std::vector<Source> sources;
};
void WriteJson(base::JsonWriter& w, const Container& c);
void ReadJson(base::JsonFields& f, Container& c);

struct Owner {
  std::string container_id;
  std::string name;
  std::string kind;
  std::string destination;
  bool operator==(const Owner&) const = default;
};
void WriteJson(base::JsonWriter& w, const Owner& o);
void ReadJson(base::JsonFields& f, Owner& o);

// SHA-256 of the compact JSON of `value` (HTML-safe escaping, declared
// field order), as 64 lowercase hex digits.
template <typename T>
std::string Digest(const T& value);
std::string DigestJSON(std::string_view compact_json);
// The identity of a path from its lstat: Digest([device, inode]).
std::string PathIdentity(uint64_t device, uint64_t inode);
// The identity of a path examined without following a final link; empty
// when it cannot be examined.
std::string LstatIdentity(const std::string& path);

// Whether path equals base or lies below it ("/" boundary, one trailing "/"
// of base ignored).
bool Within(std::string_view base, std::string_view path);

// Every container with its sources, ordered by name, and the daemon facts.
// A container that vanishes between the list and its inspection makes the
// discovery start over once from the list before failing.
struct Discovery {
  Info info;
  std::vector<Container> containers;
};
base::Result<Discovery> Discover(const base::Context& ctx, Engine& engine);

// The container with exactly this ID; with a non-empty expected signature
// that differs, scope_changed together with the current record.
struct Selected {
  Info info;
  Container container;
  base::Error err;  // scope_changed with the records above, else nil
};
base::Result<Selected> Select(const base::Context& ctx, Engine& engine,
                              const std::string& container_id,
                              const std::string& expected_signature);

// One container's record, given every inspected container for the sharing
// test.
Container Describe(const std::vector<Inspect>& all, const Info& info,
                   const Inspect& c);

// The aufs writable layer of a container, resolved inside the Docker root
// directory without leaving it.
base::Result<std::string> AufsWritableLayer(const std::string& docker_root,
                                            const std::string& container_id);

// ---- implementation ----
template <typename T>
std::string Digest(const T& value) {
  base::Result<std::string> json = base::MarshalJson(value);
  return DigestJSON(json ? *json : std::string());
}

}  // namespace tessarine::dockerspace

#endif  // TESSARINE_TESSARINE_DOCKERSPACE_DISCOVERY_H_
