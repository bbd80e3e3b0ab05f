// `tessarine serve`: its options, offline help, preparation and run.
//
// The run parses and prepares the options, opens the listener, reads (or
// rotates) the web token, builds the web server, announces the entry URLs,
// serves until the command's context ends (signals, --timeout) and reports
// that it stopped.
#ifndef TESSARINE_TESSARINE_CLI_SERVE_H_
#define TESSARINE_TESSARINE_CLI_SERVE_H_

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "internal/command/descriptor.h"
#include "reduvoduvi/application/browser.h"
#include "reduvoduvi/cli/web.h"
#include "tessarine/httpserve/server.h"
#include "tessarine/webauth/webauth.h"
#include "zodoriduvi/cli/web_config.h"

namespace tessarine::dockerspace {
class Engine;
}

namespace tessarine::cli {

// The parsed command line: every option's value (its default when not
// given), which options were given, and JSON mode.
struct ServeRequest {
  std::map<std::string, std::string> values;
  std::map<std::string, bool> present;
  bool json = false;

  bool flag(const std::string& name) const;
};

internal::command::Descriptor ServeDescriptor();

// Parses the words after "serve". On failure *out holds what was parsed so
// far and the error's text is the usage message.
base::Error ParseServe(std::span<const std::string> args, ServeRequest* out);

// The offline help: the descriptor as a success envelope in JSON mode,
// otherwise the usage, summary and option lines. Returns the exit code.
int ServeHelp(std::ostream& out, const ServeRequest& r);

// The settings the search tree receives to prepare its web session.
using WebSessionSettings = zodoriduvi::cli::WebSessionSettings;

// What the search tree hands the server: the search and space APIs, the
// capacity session's facts, and where its configuration file is.
struct WebSession {
  std::string config_path;     // absolute; the web token state lives beside it
  bool read_only = false;      // an owner target: no host work from the web
  std::string snapshot;        // the selected capacity snapshot
  std::string snapshot_store;  // the capacity snapshot store root
  // The storage plan as its JSON object, and its one-line summary
  // ("path (source, mode); ready=...; reserve=N bytes; reason").
  std::optional<std::string> storage_json;
  std::string storage_line;
  httpserve::SpaceSession space;
  httpserve::Api search;
  httpserve::Api space_api;
  // Makes the space API once the web token is known: the server hands
  // every authenticated request to it with that token as its bearer token.
  // Replaces `space_api` when set.
  std::function<base::Result<httpserve::Api>(const base::Context& ctx,
                                             const std::string& token)>
      make_space_api;
  httpserve::Api docker_space;
  httpserve::DockerSelect docker_select;
  // Makes the Docker space API of a local session over the Docker Engine
  // that the run opens: the analysis service (its store beside the
  // capacity snapshot store) and its handler. Replaces `docker_space`.
  std::function<base::Result<httpserve::Api>(
      const base::Context& ctx,
      std::shared_ptr<tessarine::dockerspace::Engine> engine)>
      make_docker_api;
};

// A preparation failure: the code, message, details (raw JSON) and exit
// code to report.
struct ServeFailure {
  std::string code;
  std::string message;
  int exit_code = 0;
  std::optional<std::string> details;
};

// The web session preparation. The default is the search tree's own
// (zodoriduvi::cli::PrepareWebSession), with the search and space APIs
// mounted over its workspace and space session: an owner target gets the
// search API of the attached instance and the space API's read-only
// refusal. A failure is answered as the search tree's WebFailure gives it.
using PrepareWebSessionFn = std::function<base::Result<WebSession>(
    const base::Context& ctx, const WebSessionSettings& settings)>;
base::Result<WebSession> PrepareWebSessionDefault(
    const base::Context& ctx, const WebSessionSettings& settings);

// The backup tree's web session: none when serve runs without a backup
// repository. The default is the backup tree's own preparation.
using PrepareBackupFn = std::function<
    base::Result<std::optional<reduvoduvi::application::BrowserSession>>(
        const base::Context& ctx, const reduvoduvi::cli::WebConfig& config)>;
base::Result<std::optional<reduvoduvi::application::BrowserSession>>
PrepareBackupSessionDefault(const base::Context& ctx,
                            const reduvoduvi::cli::WebConfig& config);

// The server's view of a backup browser session: the browsing handler
// (16 request and 4 download slots) answering through the server's
// streaming writer, the session's facts for the capabilities, and the
// store's close.
std::shared_ptr<httpserve::BackupSession> MountBackup(
    const reduvoduvi::application::BrowserSession& session);

// Entry tickets' container lookup over a Docker Engine: the container with
// exactly this full ID, refused when a non-empty expected signature
// differs.
httpserve::DockerSelect DockerSelectFor(
    std::shared_ptr<tessarine::dockerspace::Engine> engine);

struct PreparedServe {
  httpserve::Options options;
  WebSession session;
  std::shared_ptr<webauth::Authority> auth;
  std::string file_token;  // the token file's token, or empty

  // Closes what preparation opened (the search and space APIs, the backup
  // store) when no server takes them over: a validation, an early return.
  void CloseUnserved();
};

// Turns the parsed options into the server's inputs. A bad listen address
// or token file is reported before any configuration or store is opened.
base::Result<PreparedServe> PrepareServe(
    const base::Context& ctx, const ServeRequest& r,
    const PrepareWebSessionFn& prepare, ServeFailure* failure,
    const PrepareBackupFn& prepare_backup = PrepareBackupSessionDefault);

// The entry URL and the LAN URLs for a listener address ("127.0.0.1:8080",
// "[::]:8080") given the candidate interface addresses.
struct EntryURLs {
  std::string url;
  std::vector<std::string> lan;
};
EntryURLs EntryURLsForIPs(std::string_view listen_addr,
                          std::span<const std::string> candidates,
                          std::string_view page, std::string_view token);
// The same with the addresses of the interfaces that are up and not
// loopback as candidates (only for an unspecified listener address).
EntryURLs ServeEntryURLs(std::string_view listen_addr, std::string_view page,
                         std::string_view token);

struct ServeHooks {
  PrepareWebSessionFn prepare = PrepareWebSessionDefault;
  PrepareBackupFn prepare_backup = PrepareBackupSessionDefault;
};

// The whole run. `args` are the words after "serve"; `force_json` is set by
// the agent interface.
int RunServe(const base::Context& ctx, std::span<const std::string> args,
             std::ostream& out, std::ostream& err, bool force_json,
             const ServeHooks& hooks = {});

}  // namespace tessarine::cli

#endif  // TESSARINE_TESSARINE_CLI_SERVE_H_
