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

// A runtime opened on the command's repository, with the identity it read.
// The runtime owns the store: closing the runtime closes it. On an error
// the store is already closed.
struct OpenedRuntime {
  std::shared_ptr<application::Runtime> runtime;
  application::Identity identity;
};
// Target of the common options, its store, then the runtime (expected
// identity of a named repository checked, encryption unlocked with the
// target's REDUVODUVI_REPOSITORY_PASSWORD).
base::Result<OpenedRuntime> OpenRuntimeForCommon(
    const base::Context& ctx, std::string_view writer_client_id,
    const CommonFlags& common);
base::Result<OpenedRuntime> OpenRuntimeTarget(const base::Context& ctx,
                                              std::string_view expected_repo_id,
                                              std::string_view writer_client_id,
                                              const RepositoryTarget& target);
// The same store with the close operation the runtime calls.
application::RepositoryStore RuntimeStore(RepositoryStore store);

}  // namespace reduvoduvi::cli

#endif  // TESSARINE_REDUVODUVI_CLI_TARGETS_H_
