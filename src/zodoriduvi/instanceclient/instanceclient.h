// The client of another local instance's read-only search API: endpoint
// acceptance (a unix socket, or loopback HTTP/HTTPS), the optional
// credential file, the information and query requests, bounded and checked
// answers, and coded errors.
#ifndef TESSARINE_ZODORIDUVI_INSTANCECLIENT_INSTANCECLIENT_H_
#define TESSARINE_ZODORIDUVI_INSTANCECLIENT_INSTANCECLIENT_H_

#include <string>
#include <string_view>

#include "base/error.h"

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

}  // namespace zodoriduvi::instanceclient

#endif  // TESSARINE_ZODORIDUVI_INSTANCECLIENT_INSTANCECLIENT_H_
