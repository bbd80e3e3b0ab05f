// Repository targets: the --target text or the named repository of
// --repository turned into one parsed record, and the blob store it denotes
// opened with the credentials that belong to it. Parsing and opening send
// nothing over the network; remote stores connect at their first operation.
#ifndef TESSARINE_REDUVODUVI_CLI_TARGETS_H_
#define TESSARINE_REDUVODUVI_CLI_TARGETS_H_

#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "reduvoduvi/application/runtime.h"
#include "reduvoduvi/blobstore/blobstore.h"
#include "reduvoduvi/cli/flags.h"
#include "reduvoduvi/cli/internal/userconfig/userconfig.h"

namespace reduvoduvi::cli {

struct RepositoryTarget {
  std::string kind;     // "local", "sftp" or "webdav"
  std::string display;  // as reported and compared
  std::string path;     // local: absolute, lexically clean
  std::string url;      // webdav: https:// or http://
  std::string user;     // sftp
  std::string address;  // sftp: host:port, IPv6 in brackets
  std::string root;     // sftp: absolute path on the server, as decoded
  // Values of the stored credential files of a named repository.
  std::map<std::string, std::string> credentials;
};

base::Result<RepositoryTarget> ParseRepositoryTarget(std::string_view text);
base::Result<RepositoryTarget> LocalRepositoryTarget(std::string_view path);

// The user configuration directory that --config-dir names (the default
// one when empty) read; a failure of either step is invalid_config
// "load config: ...". `dir`, when given, receives the directory for a later
// save.
base::Result<internal::userconfig::Config> LoadUserConfig(
    std::string_view config_dir, std::string* dir = nullptr);

// With --repository: the named repository's target, expected identity and
// credential references, from the user configuration.
base::Error ResolveCommonRepository(CommonFlags& common);
// The command's target with its stored credentials read.
base::Result<RepositoryTarget> TargetFromCommon(const CommonFlags& common);
// The target's stored credential of that name, else the environment's.
base::Result<std::string> TargetCredential(std::string_view name,
                                           const RepositoryTarget& target);

// The opened store; the caller owns it and closes it with
// CloseRepositoryStore on every path where no runtime took it over.
using RepositoryStore = std::shared_ptr<blobstore::IterableBlobStore>;
base::Result<RepositoryStore> OpenRepositoryStore(
    const base::Context& ctx, const RepositoryTarget& target);
void CloseRepositoryStore(const RepositoryStore& store);

// The store in the form the runtime owns: with its close operation when the
// store has one.
application::RepositoryStore RuntimeStore(const RepositoryStore& store);

// The repository password callback of a target: its stored credential, else
// the environment's. Called only for an encrypted repository.
application::PasswordFunc TargetPassword(const RepositoryTarget& target);

// A runtime opened on the command's target under `writer_client_id`: the
// expected repository of a named profile checked and the encryption
// unlocked. The runtime owns the store; on error the store is closed.
struct OpenedRuntime {
  std::shared_ptr<application::Runtime> runtime;
  application::Identity identity;
  base::Error error;
};
OpenedRuntime OpenRuntimeForCommon(const base::Context& ctx,
                                   std::string_view writer_client_id,
                                   const CommonFlags& common);
OpenedRuntime OpenRuntimeTarget(const base::Context& ctx,
                                std::string_view expected_repo_id,
                                std::string_view writer_client_id,
                                const RepositoryTarget& target);

// The encryption state of an opened store with the target's password.
base::Result<application::EncryptionConfig> RepositoryEncryptionConfigFor(
    const base::Context& ctx, const RepositoryStore& store,
    const application::Identity& identity, const RepositoryTarget& target);

}  // namespace reduvoduvi::cli

#endif  // TESSARINE_REDUVODUVI_CLI_TARGETS_H_
