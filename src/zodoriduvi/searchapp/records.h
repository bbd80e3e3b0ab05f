// The records that the search workspace's parts share: the Workspace, the
// Location it lists, the JSON Request that names a location and a search,
// the Binding a request resolves to, and the coded Error of every
// workspace operation.
#ifndef TESSARINE_ZODORIDUVI_SEARCHAPP_RECORDS_H_
#define TESSARINE_ZODORIDUVI_SEARCHAPP_RECORDS_H_

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "zodoriduvi/clistore/store.h"
#include "zodoriduvi/readprotocol/readprotocol.h"
#include "zodoriduvi/searchpolicy/searchpolicy.h"

namespace base {
class JsonWriter;
class JsonFields;
}  // namespace base

namespace zodoriduvi::coldv2file {
class CandidateCacheScope;
}  // namespace zodoriduvi::coldv2file

namespace zodoriduvi::instanceclient {
class Client;
}  // namespace zodoriduvi::instanceclient

namespace zodoriduvi::searchapp {

// One place a user may search, as listed to clients.
struct Location {
  std::string root_identity;  // "rootIdentity", left out when empty
  std::string mount_scope;    // "mountScope", left out when empty
  std::string id;             // "id": what requests name
  std::string name;           // "name"
  std::string root;           // "root": where searches start
  std::string scope;          // "scope": 64 lower-case hex
  std::string target;         // "target": "local" or the owner target
  bool read_only = false;     // "readOnly": owner locations
  std::string disk_id;        // "diskID", left out when empty
  std::string space_root;     // "spaceRoot", left out when empty
  bool operator==(const Location&) const = default;
};
void WriteJson(base::JsonWriter& w, const Location& l);
void ReadJson(base::JsonFields& f, Location& l);

// The coded error of the search application: a snake_case code ("usage",
// "scope_changed", "read_only_target", "conflict", "decision_required",
// "unsupported", "not_found", ...), the message (its whole text) and
// optional details (member name -> raw JSON value).
class WorkspaceError final : public base::ErrorRep {
 public:
  WorkspaceError(std::string code, std::string message,
                 std::map<std::string, std::string> details)
      : code_(std::move(code)),
        message_(std::move(message)),
        details_(std::move(details)) {}
  std::string Message() const override { return message_; }
  std::string_view Code() const override { return code_; }
  const std::map<std::string, std::string>* Details() const override {
    return details_.empty() ? nullptr : &details_;
  }
  const std::string& code() const { return code_; }
  const std::string& message() const { return message_; }
  const std::map<std::string, std::string>& details() const { return details_; }

 private:
  std::string code_;
  std::string message_;
  std::map<std::string, std::string> details_;
};
base::Error NewError(std::string code, std::string message,
                     std::map<std::string, std::string> details = {});
// {"code","message"[,"details"]}: details left out when there are none.
void WriteJson(base::JsonWriter& w, const WorkspaceError& e);

// The JSON request of the search API and the workspace commands. Every
// member but locationID and expectedScope is left out when empty.
struct Request {
  std::string dir_id;          // "dirID": base64url (no padding) of the
                               // exact directory; replaces dir
  std::string intent;          // "", "search", "build", "refresh", "delete"
  std::string location_id;     // "locationID": required
  std::string expected_scope;  // "expectedScope": required
  std::string dir;             // "dir": relative, slash-separated
  // "libraryIDs": absent selects by location; present must not be empty.
  std::optional<std::vector<std::string>> library_ids;
  std::string source;  // "", "auto", "index", "scan"
  std::string mode;
  std::string query;
  std::string extension;
  int64_t limit = 0;  // 1..200, 0 meaning 100
  std::string cursor;
  std::map<std::string, uint64_t> generations;  // library id -> generation
  std::string expected_policy;                  // "expectedPolicy"
  std::string name;
  bool no_ignore = false;         // "noIgnore"
  bool confirm_delete = false;    // "confirmDelete"
  std::string expected_revision;  // "expectedRevision": 64 characters
  bool operator==(const Request&) const = default;
};
void WriteJson(base::JsonWriter& w, const Request& r);
void ReadJson(base::JsonFields& f, Request& r);

// What a request resolves to, for one operation. In memory only.
struct Binding {
  std::string store_root;                // the index store chosen; may be empty
  Location location;                     // as resolved now
  std::optional<clistore::Store> store;  // absent: no store open
  std::vector<clistore::Library> libraries;  // in selection order
  std::string root;  // absolute root; empty for an owner location
  std::string dir;   // the cleaned request directory, "" for the root
  // The policy in force; absent for an owner location. Shared because a
  // scan records its exclusions in it.
  std::shared_ptr<searchpolicy::Policy> policy;
  // Re-checks that the location is still what was resolved.
  std::function<base::Error()> validate;
  // Whether the location's scope leaves out an absolute path.
  std::function<bool(const std::string&)> exclude;
  // Opens the binding's index store, creating it when asked.
  std::function<base::Result<clistore::Store>(bool create)> open_store;
  // Registers a new library; absent: the store's own Register.
  std::function<base::Result<clistore::Library>(
      const base::Context&, const clistore::Store&, const std::string& path,
      const std::string& name)>
      register_library;
  // Owner locations only.
  std::shared_ptr<instanceclient::Client> owner;
  readprotocol::Info owner_info;
  readprotocol::Descriptor owner_index;
  // Releases what the binding holds (the client's connections).
  std::function<void()> close;
};

// The search workspace: its settings and two closures. It holds no mutable
// state; one copy may be shared by many threads.
struct Workspace {
  std::function<base::Result<std::vector<Location>>(const base::Context&)>
      locations;
  std::function<base::Result<Binding>(const base::Context&, const Request&)>
      resolve;
  std::string index_store;
  std::shared_ptr<coldv2file::CandidateCacheScope> candidate_cache;
};

}  // namespace zodoriduvi::searchapp

#endif  // TESSARINE_ZODORIDUVI_SEARCHAPP_RECORDS_H_
