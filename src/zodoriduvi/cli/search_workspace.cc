/*
 * Answers the workspace commands and builds the search session behind them. WorkspaceCommand
 * refuses guard options, creates a session from the configuration, and then lists locations or
 * decodes one JSON request and passes it to planning or querying. The session connects to owners
 * and opens stores later through callbacks, which work on shared copies of the configuration and
 * request, so they do not depend on the caller's objects staying alive.
 */
#include "zodoriduvi/cli/search_workspace.h"

#include <utility>

#include "base/json_reader.h"
#include "base/json_writer.h"
#include "internal/command/request.h"
#include "zodoriduvi/cli/disks.h"
#include "zodoriduvi/cli/instances.h"
#include "zodoriduvi/cli/lines.h"
#include "zodoriduvi/cli/local.h"
#include "zodoriduvi/clistore/routines.h"
#include "zodoriduvi/searchapp/contract.h"
#include "zodoriduvi/searchapp/session.h"
#include "zodoriduvi/searchapp/workspace.h"

namespace zodoriduvi::cli {

namespace {

// Global options whose guards a workspace request carries inside its JSON.
constexpr const char* kRefusedGuards[] = {
    "library",         "endpoint",
    "token-file",      "expected-generation",
    "expected-root",   "expected-instance",
    "expected-policy", "wait-lock",
    "lock-timeout"};

// The limit is 1048576 bytes: a request of exactly that size is accepted, one byte more is
// refused.
constexpr size_t kMaxWorkspaceRequest = size_t{1} << 20;

// Oversized and malformed requests share this message.
base::Error InvalidRequest() {
  return CommandError("usage", "invalid workspace JSON request");
}

// One strict request from the text of --request (or the file it names).
base::Result<searchapp::Request> ReadWorkspaceRequest(
    const std::string& value) {
  std::string data;
  if (!value.empty() && value[0] == '@') {
    // Reading one byte past the limit lets the size check below tell an oversized file from one
    // that just fits; a cut at the limit would hide the difference.
    base::Result<std::string> read =
        clistore::ReadFilePrefix(value.substr(1), kMaxWorkspaceRequest + 1);
    if (!read) return base::Fail(read.error());
    data = std::move(*read);
  } else {
    data = value.substr(0, kMaxWorkspaceRequest + 1);
  }
  if (data.size() > kMaxWorkspaceRequest) return base::Fail(InvalidRequest());
  searchapp::Request request;
  // Records that the object itself decoded. If an error still comes back afterwards, the fault
  // lies outside that object, and the caller is told that one object is required instead of that
  // the JSON is invalid.
  bool bound = false;
  base::Error err = internal::command::DecodeRequestBytes(
      data, [&](std::string_view json) -> base::Error {
        base::JsonReadOptions o;
        o.strict = true;
        if (base::Error e = base::DecodeJson(json, &request, o); e) return e;
        bound = true;
        return {};
      });
  if (err && bound) {
    return base::Fail(
        CommandError("usage", "one request JSON object required"));
  }
  if (err) return base::Fail(InvalidRequest());
  return request;
}

// Takes any type that can be written as JSON, so plans and query results share the same error
// path.
base::Result<CommandResult> Marshalled(const auto& value) {
  base::Result<std::string> json = base::MarshalJson(value);
  if (!json) return base::Fail(json.error());
  return CommandResult::Json(std::move(*json));
}

}  // namespace

// Lists the configured instances in order, by name or, when the name is empty, by id. A default
// target other than "local" is added at the end unless the same text is already listed: a single
// instance "home" with the default "quillora:lab" gives "quillora:home", "quillora:lab".
std::vector<std::string> OwnerTargets(const EffectiveConfig& c) {
  std::vector<std::string> targets;
  for (const Instance& i :
       c.config.instances.value_or(std::vector<Instance>{})) {
    targets.push_back("quillora:" + (i.name.empty() ? i.id : i.name));
  }
  const std::string& t = c.config.default_target;
  if (t != "local" &&
      std::find(targets.begin(), targets.end(), t) == targets.end()) {
    targets.push_back(t);
  }
  return targets;
}

searchapp::Workspace NewConfiguredSearchWorkspace(
    const std::string& root, const std::string& selected_disk,
    const EffectiveConfig& c, const Request& r) {
  searchapp::SessionOptions o;
  o.index_store = c.config.index_store;
  o.default_target = c.config.default_target;
  o.root = root;
  o.selected_disk = selected_disk;
  o.owner_targets = OwnerTargets(c);
  // The disks the listing, the snapshot builder and the space session see.
  o.disks.discover = CurrentDiskDiscovery();
  // Both callbacks share ownership of this copy, since they can run after this function has
  // returned.
  auto config = std::make_shared<const EffectiveConfig>(c);
  auto request = std::make_shared<const Request>(r);
  o.connect_owner = [config, request](const base::Context& ctx,
                                      const std::string& target)
      -> base::Result<searchapp::OwnerConnection> {
    // The shared configuration is const, so the target is changed in a private copy; connecting to
    // one owner does not affect the next connection.
    EffectiveConfig copy = *config;
    copy.config.default_target = target;
    base::Result<OwnerClient> owner = ConnectOwner(ctx, *request, copy);
    if (!owner) return base::Fail(owner.error());
    return searchapp::OwnerConnection{std::move(owner->client),
                                      std::move(owner->info)};
  };
  o.open_store = [config](const std::string& path, bool scoped,
                          bool create) -> base::Result<clistore::Store> {
    EffectiveConfig copy = *config;
    copy.config.index_store = path;
    // A scoped store is opened directly with the build limit. Other stores go through OpenStore,
    // which takes the path from the copied configuration.
    if (scoped) {
      return clistore::Store::OpenScoped(path, create,
                                         copy.config.max_concurrent_builds);
    }
    // The disk profile is dropped from the copy, so OpenStore works without it for the path
    // requested here.
    copy.disk_profile = nullptr;
    return OpenStore(create, copy);
  };
  return searchapp::NewSession(std::move(o));
}

base::Result<CommandResult> WorkspaceCommand(const base::Context& ctx,
                                             std::ostream& out,
                                             std::ostream& err,
                                             const Request& r,
                                             const EffectiveConfig& c) {
  (void)out;
  (void)err;
  // Refusing these options outright keeps a user from believing that a guard on the command line
  // applies to a request that carries its own.
  for (const char* guard : kRefusedGuards) {
    if (r.has(guard)) {
      return base::Fail(CommandError(
          "usage", std::string("workspace requests contain their guards; --") +
                       guard + " is not supported"));
    }
  }
  // The session gets an empty request, not r, so owner connections made through it do not pick up
  // options from this command line.
  searchapp::Workspace ws = NewConfiguredSearchWorkspace("", "", c, Request{});
  // Locations need no request, so this branch comes before the check for --request.
  if (r.command.name == "workspace locations") {
    base::Result<std::vector<searchapp::Location>> locations =
        ws.locations(ctx);
    if (!locations) return base::Fail(locations.error());
    base::Result<std::string> json = ObjectJson([&](base::JsonWriter& w) {
      w.Field("capabilities", searchapp::Contract());
      w.Field("locations", *locations);
      w.Field("schemaVersion", 1);
    });
    if (!json) return base::Fail(json.error());
    return CommandResult::Json(std::move(*json));
  }
  const std::string value = r.value("request");
  // A missing option and an empty value are treated alike.
  if (value.empty()) {
    return base::Fail(
        CommandError("usage", "request JSON or @file is required"));
  }
  base::Result<searchapp::Request> request = ReadWorkspaceRequest(value);
  if (!request) return base::Fail(request.error());
  if (r.command.name == "workspace plan") {
    base::Result<searchapp::Plan> plan =
        searchapp::PlanRequest(ws, ctx, *request);
    if (!plan) return base::Fail(plan.error());
    return Marshalled(*plan);
  }
  // Commands other than locations and plan reach this point and run as queries. The result is
  // returned only if the query succeeds.
  searchapp::QueryResult result;
  if (base::Error e = searchapp::Query(ws, ctx, *request, &result); e) {
    return base::Fail(e);
  }
  return Marshalled(result);
}

}  // namespace zodoriduvi::cli
