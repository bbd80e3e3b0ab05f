// The pairing exchange: a one-time code sent to a storage server's pairing
// endpoint over HTTPS, answered with the access to one repository (target,
// repo ID, the server's identity and the repository's credentials). Here
// are the exchange records and the HTTP client that can pin the server's
// certificate by its SHA-256 fingerprint; the command that stores the
// answer lives with the backup command tree.
#ifndef TESSARINE_REDUVODUVI_PAIRING_PAIRING_H_
#define TESSARINE_REDUVODUVI_PAIRING_PAIRING_H_

#include <array>
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"

namespace base {
class JsonFields;
class JsonWriter;
}  // namespace base

namespace reduvoduvi::pairing {

inline constexpr std::string_view kDefaultExchangePath =
    "/api/pairings/exchange";
inline constexpr size_t kMaxAnswerBytes = 1 << 20;
inline constexpr size_t kMaxRefusalBytes = 64 << 10;

// {"schemaVersion":1,"code":...,"clientID":...}
struct ExchangeRequest {
  int64_t schema_version = 1;
  std::string code;
  std::string client_id;
};
void WriteJson(base::JsonWriter& w, const ExchangeRequest& r);

struct Access {
  std::string target;
  std::string repo_id;    // "repoID"
  std::string server_id;  // "serverID"
  std::map<std::string, std::string> credentials;
};
struct ExchangeResponse {
  int64_t schema_version = 0;
  Access access;
};
void ReadJson(base::JsonFields& f, Access& a);
void ReadJson(base::JsonFields& f, ExchangeResponse& r);

// One JSON value; a key that neither record declares is refused.
base::Result<ExchangeResponse> DecodeExchangeResponse(std::string_view body);

using Fingerprint = std::array<uint8_t, 32>;
// Surrounding white space removed, lower-cased, a leading "sha256:" and
// every ":" dropped, then 64 hex digits; else "must be sha256:<64
// hexadecimal characters>".
base::Result<Fingerprint> ParseFingerprint(std::string_view text);

// With a pin the server's first certificate must hash to it and the usual
// chain and host-name checks are not made; without one the system's trusted
// certificates decide. TLS 1.2 or later; 30 s for the whole exchange.
struct HttpClient {
  std::optional<Fingerprint> pin;
  std::chrono::milliseconds timeout{30000};
};
base::Result<HttpClient> PairingHTTPClient(std::string_view fingerprint);

struct HttpAnswer {
  long status = 0;
  std::string body;  // at most the cap given to Post
};
// POSTs `body` as application/json. A failure to connect, to complete the
// TLS handshake (a pin mismatch: "server TLS fingerprint does not match";
// no certificate: "server did not provide a certificate") or to receive the
// answer is an error. Only the first `cap` bytes of the answer are kept;
// the transfer stops there.
base::Result<HttpAnswer> Post(const base::Context& ctx,
                              const HttpClient& client, const std::string& url,
                              std::string_view body, size_t cap);

}  // namespace reduvoduvi::pairing

#endif  // TESSARINE_REDUVODUVI_PAIRING_PAIRING_H_
