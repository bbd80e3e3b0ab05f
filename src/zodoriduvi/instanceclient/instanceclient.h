// The client of another local instance's read-only search API: endpoint
// acceptance (a unix socket, or loopback HTTP/HTTPS), the optional
// credential file, the information and query requests, bounded and checked
// answers, and coded errors.
//
// A unix-socket endpoint is checked before anything is sent: the process
// listening on it must run as this user or as root (SO_PEERCRED), so the
// credentials never reach a socket that another user planted.
#ifndef TESSARINE_ZODORIDUVI_INSTANCECLIENT_INSTANCECLIENT_H_
#define TESSARINE_ZODORIDUVI_INSTANCECLIENT_INSTANCECLIENT_H_

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "zodoriduvi/readprotocol/readprotocol.h"

namespace base {
class JsonFields;
}  // namespace base

namespace zodoriduvi::instanceclient {

// The client's coded error: a snake_case code of the command framework
// ("invalid_config", "instance_unavailable", "unsupported", "conflict",
// "authentication", "permission_denied", "not_found", "not_indexed", or a
// code the instance returned) and a message, which is its whole text.
// Callers recognise it by its type (base::As<ClientError>) and report code
// and message unchanged; Code() gives the code too, so the generic coded
// error classification agrees.
class ClientError final : public base::ErrorRep {
 public:
  ClientError(std::string code, std::string message)
      : code_(std::move(code)), message_(std::move(message)) {}
  std::string Message() const override { return message_; }
  std::string_view Code() const override { return code_; }
  const std::string& code() const { return code_; }
  const std::string& message() const { return message_; }

 private:
  std::string code_;
  std::string message_;
};
base::Error NewClientError(std::string code, std::string message);

// Answers are read up to this many bytes; one more is refused.
inline constexpr size_t kMaxResponseBytes = 16 << 20;
inline constexpr size_t kMaxCredentialBytes = 1 << 20;

// Settings that only tests change.
struct ClientOptions {
  std::chrono::milliseconds connect_timeout{5000};
  std::chrono::milliseconds request_timeout{10000};
  // A PEM file of extra trusted certificate authorities for https
  // endpoints; empty: the system's.
  std::string ca_file;
};

struct Credentials {
  std::string authorization;  // "authorization": the Authorization header
  std::string cookie;         // "cookie": the Cookie header
};
void ReadJson(base::JsonFields& f, Credentials& c);

// One connection target, never changed after New. Thread-safe: every
// request uses its own transfer.
class Client {
 public:
  // Validates the endpoint and reads the credential file (when not empty).
  // invalid_config errors, or the platform's error when the credential
  // file cannot be opened.
  static base::Result<std::unique_ptr<Client>> New(
      std::string_view endpoint, const std::string& credential_file,
      ClientOptions options = {});

  // GET of the information; the record is filled also with an error, but
  // callers use it only without one.
  base::Error Info(const base::Context& ctx, readprotocol::Info* info) const;
  // POST of one read request with its guards checked in the answer.
  base::Error Query(const base::Context& ctx,
                    const readprotocol::Request& request,
                    readprotocol::Response* response) const;
  // Drops idle connections; the client stays usable. Nothing is pooled, so
  // there is nothing to drop.
  void Close() const {}

  // The base URL requests are appended to.
  const std::string& endpoint() const { return endpoint_; }
  // The socket path of a unix endpoint; empty for HTTP.
  const std::string& socket_path() const { return socket_path_; }

 private:
  Client() = default;
  template <typename T>
  base::Error Do(const base::Context& ctx, const char* method, const char* path,
                 const std::string* body, T* result) const;
  base::Error Send(const base::Context& ctx, const char* method,
                   const char* path, const std::string* body, long* status,
                   std::string* answer) const;

  std::string endpoint_;
  std::string socket_path_;
  Credentials credentials_;
  ClientOptions options_;
};

}  // namespace zodoriduvi::instanceclient

#endif  // TESSARINE_ZODORIDUVI_INSTANCECLIENT_INSTANCECLIENT_H_
