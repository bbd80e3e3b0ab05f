// `backup pair connect`: turns a one-time pairing code into a named
// repository profile with its credentials stored as private files.
#include "reduvoduvi/cli/pair_command.h"

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "base/files.h"
#include "base/gofmt.h"
#include "base/json_writer.h"
#include "base/paths.h"
#include "base/strings.h"
#include "base/url.h"
#include "reduvoduvi/application/identity.h"
#include "reduvoduvi/cli/errors.h"
#include "reduvoduvi/cli/flags.h"
#include "reduvoduvi/cli/internal/userconfig/userconfig.h"
#include "reduvoduvi/cli/invocation.h"
#include "reduvoduvi/cli/targets.h"
#include "reduvoduvi/cli/tree.h"
#include "reduvoduvi/pairing/pairing.h"

namespace reduvoduvi::cli {

namespace {

namespace uc = internal::userconfig;

// Removes the credential files a failed pairing stored, and their profile
// folder when nothing else is left in it: no profile refers to them.
void RemoveStored(const std::vector<std::string>& paths) {
  for (const std::string& p : paths) {
    // The error_code overload keeps a failed removal from throwing, so the error that caused the
    // clean-up still reaches the user.
    std::error_code ec;
    std::filesystem::remove(p, ec);
  }
  if (!paths.empty()) {
    std::error_code ec;
    // remove() deletes a directory only when it is empty; with other files in it the call fails,
    // the code is ignored and the folder stays.
    std::filesystem::remove(std::filesystem::path(paths[0]).parent_path(), ec);
  }
}

// The URL as passed, with the default endpoint path when it names none.
std::string ExchangeURL(const std::string& raw, const std::string& path) {
  // A URL that names an endpoint of its own is used unchanged; only an empty path or a bare "/"
  // gets the default.
  if (!path.empty() && path != "/") return raw;
  // Relies on "://" being present. ExecutePair calls this only after the URL has parsed with a
  // host and an http or https scheme.
  const size_t authority = raw.find("://") + 3;
  size_t end = raw.find_first_of("/?#", authority);
  if (end == std::string::npos) end = raw.size();
  size_t rest = end;
  if (rest < raw.size() && raw[rest] == '/') ++rest;
  return raw.substr(0, end) + std::string(pairing::kDefaultExchangePath) +
         raw.substr(rest);
}

}  // namespace

// Works from cheap to costly: arguments and local config first, then the one-time exchange, then a
// look into the granted store, and only then the writes. A refusal before the first SaveCredential
// therefore leaves no credential file to remove.
base::Result<CommandResult> ExecutePair(const base::Context& ctx,
                                        std::span<const std::string> words,
                                        std::ostream&) {
  if (words.empty() || words[0] != "connect") {
    return base::Fail(UsageError("pair connect is required"));
  }
  FlagParser p("pair connect");
  std::string url_text, code, server_id, fingerprint, name, config_dir;
  bool allow_http = false, json = false, non_interactive = false,
       no_progress = false;
  p.BindString(&url_text, "url");
  p.BindString(&code, "code");
  p.BindString(&server_id, "server-id");
  p.BindString(&fingerprint, "tls-fingerprint");
  p.BindString(&name, "name");
  p.BindString(&config_dir, "config-dir");
  p.BindBool(&allow_http, "allow-insecure-http");
  AddOutputFlags(p, &json, &non_interactive, &no_progress);
  if (base::Error err = p.Parse(words.subspan(1))) return base::Fail(err);
  if (!p.Args().empty() || url_text.empty() || code.empty() ||
      server_id.empty() || !uc::ValidName(name)) {
    return base::Fail(UsageError(
        "--url, --code, --server-id, and a portable --name are required"));
  }
  auto url = base::ParseURL(url_text);
  if (!url || url->host.empty()) {
    return base::Fail(InvalidConfigError("invalid pairing URL"));
  }
  const std::string scheme = base::ToLowerASCII(url->scheme);
  if (scheme != "https" && !(scheme == "http" && allow_http)) {
    return base::Fail(
        InvalidConfigError("pairing URL must use HTTPS; --allow-insecure-http "
                           "is required for trusted local HTTP"));
  }
  const std::string exchange_url = ExchangeURL(url_text, url->path);
  // Built before the config is read and before the code is sent, so a fingerprint that cannot be
  // used ends the command while the code is still unspent.
  auto client = pairing::PairingHTTPClient(fingerprint);
  if (!client) {
    return base::Fail(InvalidConfigError(
        "TLS fingerprint: " + client.error().Message(), client.error()));
  }
  // Filled in by LoadUserConfig; the credential files and the config update below both go to this
  // directory.
  std::string dir;
  base::Result<uc::Config> cfg = LoadUserConfig(config_dir, &dir);
  if (!cfg) return base::Fail(cfg.error());
  // Checked before the exchange so that a taken name does not cost the user the one-time code.
  if (cfg->repositories->contains(name)) {
    return base::Fail(InvalidConfigError(
        "repository profile " + base::Quote(name) + " already exists"));
  }
  if (PreflightOnly(ctx)) {
    // Object takes values that are already JSON text: the bare true is a boolean, while strings
    // have to pass through JsonText.
    return CommandResult::Object({{"prepared", "true"}});
  }

  pairing::ExchangeRequest request;
  request.code = code;
  request.client_id = cfg->writer_id;
  auto body = base::MarshalJson(request);
  if (!body) {
    return base::Fail(InvalidConfigError(
        "create pairing request: " + body.error().Message(), body.error()));
  }
  auto answer = pairing::Post(ctx, *client, exchange_url, *body,
                              pairing::kMaxAnswerBytes);
  if (!answer) {
    return base::Fail(InvalidConfigError(
        "pairing exchange failed: " + answer.error().Message(),
        answer.error()));
  }
  // Only 200 is accepted; another success status such as 204 is a rejection too, and its body is
  // not decoded.
  if (answer->status != 200) {
    return base::Fail(
        InvalidConfigError("pairing exchange was rejected with HTTP " +
                           std::to_string(answer->status)));
  }
  auto response = pairing::DecodeExchangeResponse(answer->body);
  if (!response) {
    return base::Fail(InvalidConfigError(
        "decode pairing response: " + response.error().Message(),
        response.error()));
  }
  // A reference into `response`, which must stay alive and unchanged until the function returns.
  const pairing::Access& access = response->access;
  // The server ID in the answer must equal the one the user passed with --server-id, which ties
  // the answer to the invitation. The repo ID must not be empty because the store's own ID is
  // compared with it below.
  if (response->schema_version != 1 || access.server_id != server_id ||
      access.target.empty() || access.repo_id.empty()) {
    return base::Fail(InvalidConfigError(
        "pairing response identity or schema does not match the invitation"));
  }
  auto target = ParseRepositoryTarget(access.target);
  if (!target) return base::Fail(target.error());
  // The granted store is opened with the granted credentials alone: a
  // credential of this machine's environment must not stand in for one the
  // server did not grant, or the pairing would check the wrong access.
  for (const std::string& n : StoredCredentialNames()) {
    auto it = access.credentials.find(n);
    target->credentials[n] =
        it == access.credentials.end() ? std::string() : it->second;
  }
  auto store = OpenRepositoryStore(ctx, *target);
  if (!store) return base::Fail(store.error());
  auto identity = application::ReadRepositoryIdentity(ctx, store->get());
  // Closed before the result is looked at, so the store is closed whether or not the identity
  // could be read.
  CloseRepositoryStore(*store);
  if (!identity) return base::Fail(identity.error());
  if (identity->repo_id != access.repo_id) {
    return base::Fail(InvalidConfigError(
        "paired target contains repo ID " + base::Quote(identity->repo_id) +
        ", expected " + base::Quote(access.repo_id)));
  }
  // Runs over the whole answer before the first file is written, so an unsupported name among
  // supported ones leaves nothing half stored.
  const auto& allowed = StoredCredentialNames();
  for (const auto& [n, v] : access.credentials) {
    if (std::find(allowed.begin(), allowed.end(), n) == allowed.end()) {
      return base::Fail(InvalidConfigError(
          "pairing response contains unsupported credential " +
          base::Quote(n)));
    }
  }
  // `stored` lists the files to undo on failure; `refs` maps each credential name to its file and
  // goes into the profile, which thus holds paths and not the secrets.
  std::vector<std::string> stored;
  std::map<std::string, std::string> refs;
  for (const auto& [n, v] : access.credentials) {
    auto path = uc::SaveCredential(dir, name, n, v);
    if (!path) {
      // If the second of three credentials fails, `stored` holds just the first path, and that
      // file is removed.
      RemoveStored(stored);
      return base::Fail(InvalidConfigError("store paired credential " +
                                               base::Quote(n) + ": " +
                                               path.error().Message(),
                                           path.error()));
    }
    stored.push_back(*path);
    refs[n] = *path;
  }
  // The profile is written after its credential files, so a saved profile does not point at files
  // still to be created.
  base::Error err =
      uc::Update(dir, /*create_missing=*/false, [&](uc::Config& c) {
        // The name is tested again on the config handed to this callback, which is a different
        // object from the `cfg` read before the exchange.
        if (c.repositories->contains(name)) {
          return base::NewError("repository profile " + base::Quote(name) +
                                " already exists");
        }
        (*c.repositories)[name] =
            uc::Repository{target->display, identity->repo_id, refs};
        return base::Error();
      });
  if (err) {
    RemoveStored(stored);
    return base::Fail(
        InvalidConfigError("save paired repository: " + err.Message(), err));
  }
  return CommandResult::Object(
      {{"name", JsonText(name)},
       {"serverID", JsonText(access.server_id)},
       {"repoID", JsonText(identity->repo_id)},
       {"target", JsonText(target->display)},
       {"credentialProvider", JsonText("secure-file")}});
}

}  // namespace reduvoduvi::cli
