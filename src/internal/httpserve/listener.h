// A listening TCP socket, opened before the server exists so the caller
// can announce its address first.
#ifndef TESSARINE_INTERNAL_HTTPSERVE_LISTENER_H_
#define TESSARINE_INTERNAL_HTTPSERVE_LISTENER_H_

#include <string>
#include <string_view>

#include "base/error.h"

namespace internal::httpserve {

class Listener {
 public:
  Listener() = default;
  Listener(Listener&& o) noexcept;
  Listener& operator=(Listener&& o) noexcept;
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;
  ~Listener();

  // Listens on "HOST:PORT" (host may be empty: every interface of both
  // families; an IPv6 host in brackets; port 0 lets the system choose).
  // Errors read like "listen tcp 127.0.0.1:80: bind: address already in
  // use".
  static base::Result<Listener> Listen(std::string_view address);

  // The bound address: "127.0.0.1:41234", "[::]:8080".
  const std::string& Addr() const { return addr_; }
  // The bound IP text without brackets ("::", "127.0.0.1") and port.
  const std::string& ip() const { return ip_; }
  int port() const { return port_; }
  bool ipv6() const { return ipv6_; }
  // Gives the descriptor to the server; the listener no longer owns it.
  int Release();
  int fd() const { return fd_; }
  void Close();

 private:
  int fd_ = -1;
  std::string addr_;
  std::string ip_;
  int port_ = 0;
  bool ipv6_ = false;
};

// Splits "HOST:PORT" as the listen option reads it: the host may be empty
// and an IPv6 host is in brackets ("[::1]:80"). False when it does not
// split.
bool SplitHostPort(std::string_view address, std::string* host,
                   std::string* port);

}  // namespace internal::httpserve

#endif  // TESSARINE_INTERNAL_HTTPSERVE_LISTENER_H_
