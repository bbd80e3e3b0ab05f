/*
 * Turns a "HOST:PORT" text into a bound, listening TCP socket and records the address the kernel
 * reports for it. The text is split and its port checked before anything is resolved, then one
 * resolved address goes through socket, bind and listen in that order. The descriptor has a single
 * owner: it moves between Listener objects, is handed out by Release, or is closed by the
 * destructor, with -1 meaning none is held.
 */
#include "internal/httpserve/listener.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "base/errno_text.h"

namespace internal::httpserve {

bool SplitHostPort(std::string_view address, std::string* host,
                   std::string* port) {
  // The last colon separates the port: "[::1]:80" gives host "::1" and port "80". An unbracketed
  // "::1:80" is refused, because its host part "::1" still holds colons. The outputs are written
  // only on success, and the port's digits are left for Listen to check.
  size_t colon = address.rfind(':');
  if (colon == std::string_view::npos) return false;
  std::string_view h = address.substr(0, colon);
  std::string_view p = address.substr(colon + 1);
  if (!h.empty() && h.front() == '[') {
    if (h.back() != ']') return false;
    h = h.substr(1, h.size() - 2);
    if (h.find_first_of("[]") != std::string_view::npos) return false;
  } else if (h.find_first_of(":[]") != std::string_view::npos) {
    return false;
  }
  if (p.find_first_of("[]") != std::string_view::npos) return false;
  *host = std::string(h);
  *port = std::string(p);
  return true;
}

Listener::Listener(Listener&& o) noexcept
    : fd_(std::exchange(o.fd_, -1)),
      addr_(std::move(o.addr_)),
      ip_(std::move(o.ip_)),
      port_(o.port_),
      ipv6_(o.ipv6_) {}

Listener& Listener::operator=(Listener&& o) noexcept {
  if (this != &o) {
    // The descriptor held so far is closed before it is overwritten, or it would leak; the
    // self-assignment test keeps this from closing the one being kept.
    Close();
    fd_ = std::exchange(o.fd_, -1);
    addr_ = std::move(o.addr_);
    ip_ = std::move(o.ip_);
    port_ = o.port_;
    ipv6_ = o.ipv6_;
  }
  return *this;
}

Listener::~Listener() { Close(); }

void Listener::Close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

int Listener::Release() { return std::exchange(fd_, -1); }

namespace {

base::Error ListenError(std::string_view address, std::string_view op,
                        int errno_value) {
  return base::NewError("listen tcp " + std::string(address) + ": " +
                        std::string(op) + ": " + base::ErrnoText(errno_value));
}

}  // namespace

base::Result<Listener> Listener::Listen(std::string_view address) {
  std::string host, port;
  if (!SplitHostPort(address, &host, &port)) {
    return base::Fail(base::NewError("listen tcp " + std::string(address) +
                                     ": missing port in address"));
  }
  // The order matters: std::stoi runs only on one to five digits, so it can neither throw nor
  // overflow. "65536" passes the length test and fails on its value.
  if (port.empty() ||
      port.find_first_not_of("0123456789") != std::string::npos ||
      port.size() > 5 || std::stoi(port) > 65535) {
    return base::Fail(base::NewError("listen tcp " + std::string(address) +
                                     ": invalid port \"" + port + "\""));
  }
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  // With no host name, AI_PASSIVE yields the wildcard address, here the IPv6 one.
  hints.ai_family = host.empty() ? AF_INET6 : AF_UNSPEC;
  addrinfo* res = nullptr;
  int rc = ::getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(),
                         &hints, &res);
  if (rc != 0) {
    return base::Fail(base::NewError("listen tcp " + std::string(address) +
                                     ": lookup " + host + ": " +
                                     ::gai_strerror(rc)));
  }
  // IPv4 first for names that resolve to both families, as a plain
  // "localhost" should mean 127.0.0.1.
  const addrinfo* pick = res;
  for (const addrinfo* a = res; a != nullptr; a = a->ai_next) {
    if (a->ai_family == AF_INET) {
      pick = a;
      break;
    }
  }
  // From here l owns the descriptor, so each early return closes it.
  Listener l;
  l.fd_ = ::socket(pick->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (l.fd_ < 0) {
    // Saved first, since freeaddrinfo may change errno.
    int e = errno;
    ::freeaddrinfo(res);
    return base::Fail(ListenError(address, "socket", e));
  }
  int one = 1;
  ::setsockopt(l.fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  // Set explicitly because the system default can differ, and before bind, after which it can't be
  // changed.
  if (pick->ai_family == AF_INET6 && host.empty()) {
    int zero = 0;  // both families on a bare ":PORT"
    ::setsockopt(l.fd_, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof(zero));
  }
  // The address points into res, which therefore is freed only after bind.
  if (::bind(l.fd_, pick->ai_addr, pick->ai_addrlen) != 0) {
    int e = errno;
    ::freeaddrinfo(res);
    return base::Fail(ListenError(address, "bind", e));
  }
  ::freeaddrinfo(res);
  if (::listen(l.fd_, 1024) != 0) {
    return base::Fail(ListenError(address, "listen", errno));
  }
  sockaddr_storage ss{};
  socklen_t len = sizeof(ss);
  if (::getsockname(l.fd_, reinterpret_cast<sockaddr*>(&ss), &len) != 0) {
    return base::Fail(ListenError(address, "getsockname", errno));
  }
  char buf[INET6_ADDRSTRLEN] = {};
  if (ss.ss_family == AF_INET) {
    auto* sin = reinterpret_cast<sockaddr_in*>(&ss);
    ::inet_ntop(AF_INET, &sin->sin_addr, buf, sizeof(buf));
    l.port_ = ntohs(sin->sin_port);
    l.ip_ = buf;
    l.addr_ = l.ip_ + ":" + std::to_string(l.port_);
  } else {
    auto* sin6 = reinterpret_cast<sockaddr_in6*>(&ss);
    ::inet_ntop(AF_INET6, &sin6->sin6_addr, buf, sizeof(buf));
    l.port_ = ntohs(sin6->sin6_port);
    l.ip_ = buf;
    l.ipv6_ = true;
    l.addr_ = "[" + l.ip_ + "]:" + std::to_string(l.port_);
  }
  return l;
}

}  // namespace internal::httpserve
