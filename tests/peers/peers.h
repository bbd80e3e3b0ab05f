// Real servers for tests, started on loopback with their own configuration
// in temporary directories and stopped when their owner goes away:
//   - OpenSSH's sshd with the internal SFTP server,
//   - Apache with mod_dav/mod_dav_fs over HTTP and HTTPS (test CA),
//   - a TCP relay that can reset or close its connections on command,
//   - a scripted HTTP server for answers a real server will not give.
// Every Start() returns nullptr and a reason when the peer cannot start;
// BinaryMissing() tells a test whether it may skip (never in CI).
#ifndef TESSARINE_TESTS_PEERS_PEERS_H_
#define TESSARINE_TESTS_PEERS_PEERS_H_

#include <sys/types.h>

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tess::peers {

// True when CI=true (or any non-empty value but "false") is set.
bool InCI();
// True when `path` is not an executable file; a test may then skip unless
// InCI().
bool BinaryMissing(const std::string& path);

// A fresh directory (mode 0755), removed with everything in it.
class TempDir {
 public:
  explicit TempDir(const std::string& prefix = "tess-peer");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// A port that was free on 127.0.0.1 a moment ago.
int FreeLoopbackPort();
// Runs argv to completion; stdout and stderr are appended to *output.
int RunCommand(const std::vector<std::string>& argv,
               std::string* output = nullptr);
// Writes a file (mode `mode`); false on failure.
bool WriteFile(const std::string& path, const std::string& data,
               int mode = 0644);
std::string ReadFile(const std::string& path);

// A child process whose output goes to a log file; stopped (SIGTERM, then
// SIGKILL) and reaped by the destructor.
class Process {
 public:
  Process() = default;
  ~Process();
  bool Start(const std::vector<std::string>& argv, const std::string& log_path);
  void Stop();
  bool Running();
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
};

// Waits until something accepts TCP connections on 127.0.0.1:port.
bool WaitForPort(int port, int timeout_ms);

// ---- sshd -------------------------------------------------------------

class SshdPeer {
 public:
  static constexpr const char* kBinary = "/usr/sbin/sshd";
  // The login user (created on first use, without a home) and its password.
  static constexpr const char* kUser = "tesssftp";

  static std::unique_ptr<SshdPeer> Start(std::string* why);
  ~SshdPeer();

  int port() const { return port_; }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
  const std::string& user() const { return user_; }
  const std::string& password() const { return password_; }
  // The client's private key file (OpenSSH format, no passphrase).
  const std::string& client_key_path() const { return client_key_; }
  // A known_hosts line for this server ("[127.0.0.1]:port type base64").
  std::string KnownHostsLine() const;
  // The host key as "type base64".
  const std::string& host_public_key() const { return host_pub_; }
  // A fresh directory owned by the login user, for one repository.
  std::string NewRepoDir();
  const std::string& dir() const { return dir_.path(); }

 private:
  SshdPeer() = default;
  TempDir dir_{"tess-sshd"};
  Process proc_;
  int port_ = 0;
  int repo_count_ = 0;
  std::string user_, password_, client_key_, host_pub_;
};

// ---- Apache WebDAV -------------------------------------------------------

struct TestCA {
  std::string ca_cert;      // PEM file of the CA
  std::string server_cert;  // PEM file, for IP:127.0.0.1 and DNS:localhost
  std::string server_key;
};
// Makes a CA and a server certificate with openssl in `dir`.
bool MakeTestCA(const std::string& dir, TestCA* out, std::string* why);

class ApachePeer {
 public:
  static constexpr const char* kBinary = "/usr/sbin/apache2";
  static constexpr const char* kAuthUser = "davuser";

  static std::unique_ptr<ApachePeer> Start(std::string* why);
  ~ApachePeer();

  int http_port() const { return http_port_; }
  int https_port() const { return https_port_; }
  const TestCA& ca() const { return ca_; }
  // The directory served at "/" (DAV enabled everywhere; "/private" needs
  // basic authentication with kAuthUser / auth_password()).
  const std::string& docroot() const { return docroot_; }
  const std::string& auth_password() const { return auth_password_; }
  // Over https, "/downgrade<rest>" answers 307 with a Location of
  // "<rest>" on the plain http port.
  // A fresh, unique path below "/" (and "/private/" when `auth`), e.g.
  // "/repo3"; nothing is created on the server.
  std::string NewRepoPath(bool auth = false);

 private:
  ApachePeer() = default;
  TempDir dir_{"tess-apache"};
  Process proc_;
  int http_port_ = 0, https_port_ = 0, repo_count_ = 0;
  TestCA ca_;
  std::string docroot_, auth_password_;
};

// ---- TCP relay ----------------------------------------------------------

// Forwards every connection accepted on 127.0.0.1:port() to a target port.
// ResetAll() aborts every live connection with a TCP reset; CloseAll()
// closes them in order. New connections keep working either way.
class TcpRelay {
 public:
  explicit TcpRelay(int target_port);
  ~TcpRelay();
  int port() const { return port_; }
  void ResetAll();
  void CloseAll();
  // Connections accepted so far.
  int accepted() const { return accepted_.load(); }

 private:
  struct Conn;
  void AcceptLoop();
  void Pump(std::shared_ptr<Conn> c);
  void Drop(bool reset);

  int target_port_;
  int listen_fd_ = -1;
  int port_ = 0;
  int wake_[2] = {-1, -1};
  std::atomic<bool> stop_{false};
  std::atomic<int> accepted_{0};
  std::mutex mu_;
  std::vector<std::shared_ptr<Conn>> conns_;
  std::vector<std::thread> threads_;
  std::thread acceptor_;
};

// ---- scripted HTTP server --------------------------------------------------

struct HttpRequest {
  std::string method;
  std::string target;  // as sent: path and query, percent-encoded
  std::map<std::string, std::string> headers;  // names lower-cased
  std::string body;
  std::string Header(const std::string& lower_name) const {
    auto it = headers.find(lower_name);
    return it == headers.end() ? std::string() : it->second;
  }
};

struct HttpResponse {
  int status = 200;
  std::string reason;  // empty: the usual phrase
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

// Where and how a scripted server listens: loopback TCP by default, or a
// unix socket; plain HTTP, or HTTPS with a test CA's server certificate.
struct ScriptedHttpOptions {
  std::string unix_path;        // listen on this socket instead of TCP
  const TestCA* tls = nullptr;  // serve HTTPS (the CA must outlive it)
};

// Answers every request (one per connection) with handler(request) and
// records the requests in order.
class ScriptedHttpServer {
 public:
  using Handler = std::function<HttpResponse(const HttpRequest&)>;
  explicit ScriptedHttpServer(Handler handler,
                              ScriptedHttpOptions options = {});
  ~ScriptedHttpServer();
  int port() const { return port_; }
  // The TCP URL (https with TLS); meaningless for a unix socket.
  std::string url(const std::string& path = "") const {
    return std::string(ssl_ctx_ ? "https" : "http") +
           "://127.0.0.1:" + std::to_string(port_) + path;
  }
  std::vector<HttpRequest> requests();
  void SetHandler(Handler h);

 private:
  void Loop();
  void Serve(int fd);
  void* ssl_ctx_ = nullptr;  // SSL_CTX when serving HTTPS
  std::string unix_path_;
  int listen_fd_ = -1;
  int port_ = 0;
  int wake_[2] = {-1, -1};
  std::mutex mu_;
  Handler handler_;
  std::vector<HttpRequest> requests_;
  std::thread thread_;
};

}  // namespace tess::peers

#endif  // TESSARINE_TESTS_PEERS_PEERS_H_
