// The SFTP store's view of a server: a narrow file-system interface, its
// implementation over libssh, the SSH client settings and the host-key
// checks.
//
// libssh sessions are not safe for concurrent use, so every request on one
// connection runs under that connection's lock; several threads may share a
// connection and simply take turns.
#ifndef TESSARINE_REDUVODUVI_BLOBSTORE_SFTP_SSH_CLIENT_H_
#define TESSARINE_REDUVODUVI_BLOBSTORE_SFTP_SSH_CLIENT_H_

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "reduvoduvi/blobstore/remote.h"

namespace reduvoduvi::blobstore::sftp {

// A server's host key as the handshake presented it.
struct HostKey {
  std::string type;    // "ssh-ed25519", "ecdsa-sha2-nistp256", "ssh-rsa", ...
  std::string base64;  // the public key blob, base64 as in known_hosts
};

// Decides whether `key` may be accepted for the server at `address`
// ("host:port" as dialled). Nil accepts; an error refuses the connection.
using HostKeyCheck =
    std::function<base::Error(std::string_view address, const HostKey& key)>;

// Accepts exactly the keys that an OpenSSH known_hosts file lists for the
// address: plain and hashed ("|1|salt|hash") host patterns, "[host]:port" for
// ports other than 22, "*"/"?" wildcards and "!" negation; a key marked
// "@revoked" is refused, "@cert-authority" lines are ignored. The file is read
// at every check. An unknown host and a changed key are both refused.
HostKeyCheck KnownHostsCallback(std::string known_hosts_path);

// Host-key algorithms in the order the command line offers them.
std::vector<std::string> DefaultHostKeyAlgorithms();

struct ClientConfig {
  std::string user;
  // Public-key authentication when set: an OpenSSH or PEM private key file.
  std::string private_key_path;
  std::string private_key_passphrase;
  // Password authentication when non-empty (tried after the key).
  std::string password;
  // Required: a connection whose host key this refuses is never used.
  HostKeyCheck host_key_callback;
  // Empty: DefaultHostKeyAlgorithms().
  std::vector<std::string> host_key_algorithms;
};

struct DirEntry {
  std::string name;
  bool is_dir = false;
};

struct FileInfo {
  uint64_t size = 0;
  bool is_dir = false;
};

// An open remote file. Not shared between threads.
class RemoteFile {
 public:
  virtual ~RemoteFile() = default;
  virtual base::Error Close() = 0;
  // The whole file from the current position to its end. `size_hint` (the
  // size the caller expects; 0 when unknown) sizes the buffer once.
  virtual base::Result<std::vector<uint8_t>> ReadAll(size_t size_hint) = 0;
  // Up to out.size() bytes at `offset`; fewer only at the end of the file.
  virtual base::Result<size_t> ReadAt(std::span<uint8_t> out,
                                      uint64_t offset) = 0;
  virtual base::Error Write(std::span<const uint8_t> data) = 0;
};

// The store's only view of the server. Errors: an SFTP status error
// (SftpStatusError; "no such file" matches base::kErrNotExist) or a lost
// connection, whose chain holds base::kErrNetClosing.
class SftpClient {
 public:
  virtual ~SftpClient() = default;
  virtual base::Error Close() = 0;
  // Opens for writing, creating the file; fails when it already exists.
  virtual base::Result<std::unique_ptr<RemoteFile>> Create(
      const std::string& path) = 0;
  virtual base::Error Mkdir(const std::string& path) = 0;
  virtual base::Result<std::unique_ptr<RemoteFile>> Open(
      const std::string& path) = 0;
  virtual base::Result<std::vector<DirEntry>> ReadDir(
      const std::string& path) = 0;
  virtual base::Error Remove(const std::string& path) = 0;
  // The plain SFTP rename, which fails when `to` exists.
  virtual base::Error Rename(const std::string& from,
                             const std::string& to) = 0;
  virtual base::Result<FileInfo> Stat(const std::string& path) = 0;
};

// An SFTP status answer of the server.
class SftpStatusError final : public base::ErrorRep {
 public:
  SftpStatusError(std::string op, std::string path, int code)
      : op_(std::move(op)), path_(std::move(path)), code_(code) {}
  std::string Message() const override;
  bool Matches(const base::Error& target) const override;
  int code() const { return code_; }

 private:
  std::string op_, path_;
  int code_;
};

// Opens TCP (within `timeout`, zero: no limit of its own; given up when the
// scope ends), runs the SSH handshake with the host-key check and the
// authentication of `config`, and starts an SFTP session.
base::Result<std::shared_ptr<SftpClient>> DialSftp(
    const base::Context& ctx, const std::string& address,
    const ClientConfig& config, std::chrono::nanoseconds timeout);

// `text` with every control character (and DEL) replaced by "?", for
// server-controlled text inside error messages; shared with the other
// remote stores.
using blobstore::SanitizeServerText;

}  // namespace reduvoduvi::blobstore::sftp

#endif  // TESSARINE_REDUVODUVI_BLOBSTORE_SFTP_SSH_CLIENT_H_
