// The web session that `serve` borrows: its settings resolved exactly as a
// search command would resolve them (memory budget, configuration file and
// environment, storage plan, owner target, disk or path source), and the
// mapping of a preparation failure onto the tree's error contract.
#ifndef TESSARINE_ZODORIDUVI_CLI_WEB_CONFIG_H_
#define TESSARINE_ZODORIDUVI_CLI_WEB_CONFIG_H_

#include <memory>
#include <optional>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "zodoriduvi/cli/storage.h"
#include "zodoriduvi/searchapp/records.h"
#include "zodoriduvi/spaceapp/spaceapp.h"

namespace zodoriduvi::cli {

// The serve options that matter here; "" means "not given". min-free-space
// is passed only when given on the command line; scan-memory carries the
// shell's default when not given.
struct WebSessionSettings {
  std::string config;
  std::string index_store;
  std::string snapshot_store;
  std::string storage_mode;
  std::string target;
  std::string path;
  std::string disk;
  std::string snapshot;
  std::string name;
  std::string expected_scope;
  std::string owner_endpoint;
  std::string owner_token_file;
  std::string min_free_space;
  std::string scan_memory;
};

// What the web server's search and space handlers share for the life of
// the process. Nothing in it changes after PrepareWebSession returns.
struct WebSession {
  searchapp::Workspace workspace;
  std::shared_ptr<const spaceapp::Session> space;
  int max_search_jobs = 2;  // the configuration's maxConcurrentBuilds
  std::string target;       // "local" or "quillora:<instance>"
  std::string config_path;  // the web login state lives beside it
  // For the shell's start-up lines: the storage plan of the local target
  // (absent for an owner target) and the snapshot store in use.
  std::shared_ptr<const StoragePlan> storage_plan;
  std::string snapshot_store;
};

// Prepares the session once, before the listener opens. With scan-memory
// it sets the process-wide capacity memory budget.
base::Result<WebSession> PrepareWebSession(const base::Context& ctx,
                                           const WebSessionSettings& settings);

// A failure as the tree's commands answer it.
struct WebFailureAnswer {
  std::string code;
  std::string message;
  std::optional<std::string> details;  // raw JSON
  int exit_code = 10;
};
WebFailureAnswer WebFailure(const base::Error& err);

}  // namespace zodoriduvi::cli

#endif  // TESSARINE_ZODORIDUVI_CLI_WEB_CONFIG_H_
