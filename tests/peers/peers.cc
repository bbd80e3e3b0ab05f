/*
 * Provides the live endpoints that client tests talk to on one machine: a real sshd for SFTP, a
 * real Apache for WebDAV over HTTP and HTTPS, a TCP relay that can cut connections on demand, and
 * an HTTP server whose answers come from a callback. The sshd and Apache factories write keys and
 * configuration into a temporary directory, launch the server as a child process and hand it over
 * once its port accepts connections; on failure they return null and put the reason in why. The
 * relay and the scripted server run on threads instead, woken for shutdown through a pipe, with a
 * mutex guarding what those threads share with the caller.
 */
#include "peers/peers.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/strings.h"
#include "base/url.h"

namespace tess::peers {
namespace fs = std::filesystem;

// Unset, empty and exactly "false" count as not in CI; any other value counts as CI, so CI=0 gives
// true.
bool InCI() {
  const char* ci = std::getenv("CI");
  return ci != nullptr && *ci != '\0' && std::string(ci) != "false";
}

bool BinaryMissing(const std::string& path) {
  return ::access(path.c_str(), X_OK) != 0;
}

// mkdtemp replaces the XXXXXX in place and creates the directory with mode 0700. Widening it to
// 0755 lets servers running under another account, such as www-data, reach the files inside. If
// creation fails the path stays empty.
TempDir::TempDir(const std::string& prefix) {
  std::string tmpl =
      (fs::temp_directory_path() / (prefix + "-XXXXXX")).string();
  char* p = ::mkdtemp(tmpl.data());
  path_ = p ? p : "";
  if (p) ::chmod(p, 0755);
}

// The empty-path check skips removal when creation failed, and the error_code overload keeps a
// failed removal from throwing out of the destructor.
TempDir::~TempDir() {
  std::error_code ec;
  if (!path_.empty()) fs::remove_all(path_, ec);
}

// Binding to port 0 makes the kernel pick an unused port, which getsockname then reads back. The
// socket is closed again so that the server under test can bind the number itself. Returns 0 if
// the bind fails.
int FreeLoopbackPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return 0;
  }
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

// Runs argv[0] without a shell or PATH search, so it must be a path to the program. Standard
// output and standard error are both appended to output, which may be null. An exit code of 3
// returns 3, a failed exec returns 127, and death by a signal returns -1.
int RunCommand(const std::vector<std::string>& argv, std::string* output) {
  int pipefd[2];
  // With O_CLOEXEC the original pipe ends vanish at exec, while the copies dup2 makes on 1 and 2
  // survive. The parent must still close its own write end, or the read loop would never see end
  // of file.
  if (::pipe2(pipefd, O_CLOEXEC) != 0) return -1;
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(pipefd[1], 1);
    ::dup2(pipefd[1], 2);
    int devnull = ::open("/dev/null", O_RDONLY);
    ::dup2(devnull, 0);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execv(args[0], args.data());
    ::_exit(127);
  }
  ::close(pipefd[1]);
  char buf[4096];
  ssize_t n;
  // Reading to end of file comes before waitpid because a child that fills the pipe would
  // otherwise block on its write while the parent waits for it to exit.
  while ((n = ::read(pipefd[0], buf, sizeof buf)) > 0) {
    if (output) output->append(buf, static_cast<size_t>(n));
  }
  ::close(pipefd[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Returns true only if the whole string went out in one write. The mode is applied again with
// fchmod because open masks it with the umask and ignores it for an existing file: under umask
// 077, 0644 would otherwise become 0600.
bool WriteFile(const std::string& path, const std::string& data, int mode) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return false;
  bool ok = ::write(fd, data.data(), data.size()) ==
            static_cast<ssize_t>(data.size());
  ::fchmod(fd, mode);
  ::close(fd);
  return ok;
}

// A file that cannot be opened reads as an empty string, so callers can put a log into an error
// message without checking that it exists.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

Process::~Process() { Stop(); }

// True means only that the fork worked. If exec fails, the child exits with 127 and a later
// Running() reports it as gone. Output is appended to log_path.
bool Process::Start(const std::vector<std::string>& argv,
                    const std::string& log_path) {
  pid_ = ::fork();
  if (pid_ < 0) return false;
  if (pid_ == 0) {
    int log = ::open(log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    ::dup2(log, 1);
    ::dup2(log, 2);
    // The child reads from /dev/null and gets its own process group, so a terminal interrupt aimed
    // at the test run does not hit it directly; Stop() is what ends it.
    int devnull = ::open("/dev/null", O_RDONLY);
    ::dup2(devnull, 0);
    ::setpgid(0, 0);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execv(args[0], args.data());
    ::_exit(127);
  }
  return true;
}

// Also reaps the child if it has exited. Clearing pid_ at that point keeps Stop() from signalling
// a number the system may have given to another process.
bool Process::Running() {
  if (pid_ <= 0) return false;
  int status;
  if (::waitpid(pid_, &status, WNOHANG) == pid_) {
    pid_ = -1;
    return false;
  }
  return true;
}

// Asks with SIGTERM, polls 100 times at 20 ms, about two seconds, then uses SIGKILL and waits.
// pid_ is -1 afterwards, so calling it again, as the destructors do, has no effect.
void Process::Stop() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  for (int i = 0; i < 100; ++i) {
    int status;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      return;
    }
    ::usleep(20000);
  }
  ::kill(pid_, SIGKILL);
  int status;
  ::waitpid(pid_, &status, 0);
  pid_ = -1;
}

// Tries a real connection about every 20 ms, so the server sees one client that connects and
// leaves at once. A timeout of zero returns false without trying.
bool WaitForPort(int port, int timeout_ms) {
  auto deadline =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  // A new socket is made for each attempt, since the state of a socket after a failed connect is
  // not portable.
  while (std::chrono::steady_clock::now() < deadline) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    if (ok) return true;
    ::usleep(20000);
  }
  return false;
}

// ---- sshd -------------------------------------------------------------

namespace {

[[maybe_unused]] std::string Trim(std::string s) {
  while (!s.empty() &&
         (s.back() == '\n' || s.back() == '\r' || s.back() == ' '))
    s.pop_back();
  return s;
}

// "type base64" of an OpenSSH public key line.
std::string KeyTypeAndBlob(const std::string& line) {
  // Drops the comment field: "ssh-ed25519 AAAA tess-test" becomes "ssh-ed25519 AAAA".
  std::istringstream in(line);
  std::string type, blob;
  in >> type >> blob;
  return type + " " + blob;
}

// Creates the account if it is missing and sets its password on every call, so a user left from an
// earlier run works too. Changing accounts needs root rights.
bool EnsureSftpUser(const std::string& password, std::string* why) {
  if (::getpwnam(SshdPeer::kUser) == nullptr) {
    std::string out;
    // The second lookup accepts a useradd that failed because another process created the same
    // user in the meantime.
    if (RunCommand(
            {"/usr/sbin/useradd", "--system", "--no-create-home", "--home-dir",
             "/nonexistent", "--shell", "/usr/sbin/nologin", SshdPeer::kUser},
            &out) != 0 &&
        ::getpwnam(SshdPeer::kUser) == nullptr) {
      *why = "useradd failed: " + out;
      return false;
    }
  }
  // chpasswd reads "user:password" from stdin.
  std::string tmp = fs::temp_directory_path() /
                    ("tess-chpasswd-" + std::to_string(::getpid()));
  // RunCommand ties standard input to /dev/null, so the password goes through a file that the
  // shell redirects into chpasswd. The process id in the name separates parallel test processes,
  // mode 0600 limits readers, and the file is removed whatever the result.
  WriteFile(tmp, std::string(SshdPeer::kUser) + ":" + password + "\n", 0600);
  std::string out;
  int rc =
      RunCommand({"/bin/sh", "-c", "/usr/sbin/chpasswd < '" + tmp + "'"}, &out);
  ::unlink(tmp.c_str());
  if (rc != 0) {
    *why = "chpasswd failed: " + out;
    return false;
  }
  return true;
}

}  // namespace

// The order matters: the account and keys must exist before the configuration naming them is used,
// and the port is chosen just before it is written there. Each early return destroys p, which
// stops the child if one was started and removes the directory.
std::unique_ptr<SshdPeer> SshdPeer::Start(std::string* why) {
  if (BinaryMissing(kBinary)) {
    *why = std::string(kBinary) +
           " is not installed (Debian package openssh-server)";
    return nullptr;
  }
  std::unique_ptr<SshdPeer> p(new SshdPeer());
  const std::string& d = p->dir_.path();
  p->user_ = kUser;
  // A fixed test password: the user exists only for these tests and can log
  // in only to this loopback sshd (its shell is nologin).
  p->password_ = "tess-sftp-test-password";
  if (!EnsureSftpUser(p->password_, why)) return nullptr;
  ::mkdir("/run/sshd", 0755);
  std::string out;
  // One pair identifies the server and the other logs the client in. The empty -N leaves both
  // private keys without a passphrase, so nothing prompts.
  for (const auto& [file, type] : {std::pair{"host_ed25519", "ed25519"},
                                   std::pair{"client_ed25519", "ed25519"}}) {
    if (RunCommand({"/usr/bin/ssh-keygen", "-q", "-t", type, "-N", "", "-C",
                    "tess-test", "-f", d + "/" + file},
                   &out) != 0) {
      *why = "ssh-keygen failed: " + out;
      return nullptr;
    }
  }
  p->host_pub_ = KeyTypeAndBlob(ReadFile(d + "/host_ed25519.pub"));
  p->client_key_ = d + "/client_ed25519";
  WriteFile(d + "/authorized_keys", ReadFile(d + "/client_ed25519.pub"), 0644);
  ::mkdir((d + "/repos").c_str(), 0755);
  p->port_ = FreeLoopbackPort();
  // StrictModes is off because sshd would otherwise check the ownership and permissions of the
  // path to authorized_keys, which here lies in a temporary directory. MaxStartups begins refusing
  // 30 percent of new connections at 100 unauthenticated ones and refuses all at 200, leaving room
  // for tests that connect in parallel. ForceCommand limits sessions to SFTP.
  std::string conf = "Port " + std::to_string(p->port_) +
                     "\nListenAddress 127.0.0.1\n"
                     "HostKey " +
                     d +
                     "/host_ed25519\n"
                     "PidFile none\n"
                     "UsePAM no\n"
                     "StrictModes no\n"
                     "PermitRootLogin no\n"
                     "AllowUsers " +
                     std::string(kUser) +
                     "\n"
                     "AuthorizedKeysFile " +
                     d +
                     "/authorized_keys\n"
                     "PubkeyAuthentication yes\n"
                     "PasswordAuthentication yes\n"
                     "KbdInteractiveAuthentication no\n"
                     "PermitEmptyPasswords no\n"
                     "MaxStartups 100:30:200\n"
                     "MaxSessions 50\n"
                     "LogLevel ERROR\n"
                     "ForceCommand internal-sftp\n"
                     "Subsystem sftp internal-sftp\n";
  WriteFile(d + "/sshd_config", conf, 0600);
  // With -D sshd stays in the foreground, so the forked pid remains the server that Stop() must
  // end. With -e it logs to standard error, which goes to sshd.log.
  if (!p->proc_.Start({kBinary, "-D", "-e", "-f", d + "/sshd_config"},
                      d + "/sshd.log")) {
    *why = "cannot start sshd";
    return nullptr;
  }
  // An open port alone is not proof, as some other process could be answering on it; Running()
  // confirms that this child is still alive.
  if (!WaitForPort(p->port_, 10000) || !p->proc_.Running()) {
    *why = "sshd did not start: " + ReadFile(d + "/sshd.log");
    return nullptr;
  }
  return p;
}

// Stopping in the destructor body ends the server before any member, including the temporary
// directory, is destroyed.
SshdPeer::~SshdPeer() { proc_.Stop(); }

std::string SshdPeer::KnownHostsLine() const {
  return "[127.0.0.1]:" + std::to_string(port_) + " " + host_pub_;
}

// Each call makes a new directory, r1, then r2, and gives it to the SFTP user, who could not write
// to one owned by the test's account. The path is returned even if the ownership change fails.
std::string SshdPeer::NewRepoDir() {
  std::string path = dir_.path() + "/repos/r" + std::to_string(++repo_count_);
  ::mkdir(path.c_str(), 0755);
  if (const passwd* pw = ::getpwnam(kUser)) {
    if (::chown(path.c_str(), pw->pw_uid, pw->pw_gid) != 0) return path;
  }
  return path;
}

// ---- Apache -------------------------------------------------------------

bool MakeTestCA(const std::string& dir, TestCA* out, std::string* why) {
  const std::string openssl = "/usr/bin/openssl";
  out->ca_cert = dir + "/ca.pem";
  out->server_cert = dir + "/server.pem";
  out->server_key = dir + "/server.key";
  WriteFile(
      dir + "/ext.cnf",
      "basicConstraints=CA:FALSE\nsubjectAltName=IP:127.0.0.1,DNS:localhost\n"
      "extendedKeyUsage=serverAuth\n");
  // The steps depend on each other: create the self-signed CA, create the server key and signing
  // request, then sign that request with the CA key. -nodes leaves the keys unencrypted so that
  // Apache can load them unattended, and the certificates last two days.
  std::vector<std::vector<std::string>> steps = {
      {openssl,
       "req",
       "-x509",
       "-newkey",
       "ec",
       "-pkeyopt",
       "ec_paramgen_curve:prime256v1",
       "-nodes",
       "-keyout",
       dir + "/ca.key",
       "-out",
       out->ca_cert,
       "-days",
       "2",
       "-subj",
       "/CN=tessarine test CA",
       "-addext",
       "basicConstraints=critical,CA:TRUE",
       "-addext",
       "keyUsage=critical,keyCertSign,cRLSign"},
      {openssl, "req", "-newkey", "ec", "-pkeyopt",
       "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", out->server_key,
       "-out", dir + "/server.csr", "-subj", "/CN=127.0.0.1"},
      {openssl, "x509", "-req", "-in", dir + "/server.csr", "-CA", out->ca_cert,
       "-CAkey", dir + "/ca.key", "-CAcreateserial", "-out", out->server_cert,
       "-days", "2", "-extfile", dir + "/ext.cnf"},
  };
  // Stops at the first failure, since each later step reads files made by an earlier one.
  for (const auto& s : steps) {
    std::string o;
    if (RunCommand(s, &o) != 0) {
      *why = "openssl failed: " + o;
      return false;
    }
  }
  return true;
}

// Needs root rights, as it gives directories to www-data and Apache switches to that user. The
// certificates and password file are made before the configuration that refers to them.
std::unique_ptr<ApachePeer> ApachePeer::Start(std::string* why) {
  if (BinaryMissing(kBinary)) {
    *why = std::string(kBinary) + " is not installed (Debian package apache2)";
    return nullptr;
  }
  std::unique_ptr<ApachePeer> p(new ApachePeer());
  const std::string& d = p->dir_.path();
  if (!MakeTestCA(d, &p->ca_, why)) return nullptr;
  const passwd* pw = ::getpwnam("www-data");
  if (pw == nullptr) {
    *why = "no www-data user";
    return nullptr;
  }
  p->docroot_ = d + "/www";
  // Workers run as www-data and must be able to create files in the document root and the DAV lock
  // directory. Parents come first in the list because mkdir does not create them.
  for (const std::string& sub :
       {p->docroot_, p->docroot_ + "/private", d + "/lock"}) {
    ::mkdir(sub.c_str(), 0755);
    if (::chown(sub.c_str(), pw->pw_uid, pw->pw_gid) != 0) {
      *why = "chown " + sub + ": " + std::strerror(errno);
      return nullptr;
    }
  }
  p->auth_password_ = "dav-test-password";
  std::string out;
  // -c creates the file and -b takes the password from the command line, so there is no prompt.
  // The file is then made world-readable because the workers check it as www-data.
  if (RunCommand({"/usr/bin/htpasswd", "-bc", d + "/htpasswd", kAuthUser,
                  p->auth_password_},
                 &out) != 0) {
    *why = "htpasswd failed: " + out;
    return nullptr;
  }
  ::chmod((d + "/htpasswd").c_str(), 0644);
  p->http_port_ = FreeLoopbackPort();
  p->https_port_ = FreeLoopbackPort();
  const std::string mods = "/usr/lib/apache2/modules/";
  std::string conf;
  // The modules come first in the configuration because Apache rejects a directive whose module is
  // not loaded yet.
  for (const auto& [name, file] :
       std::vector<std::pair<std::string, std::string>>{
           {"mpm_event_module", "mod_mpm_event.so"},
           {"authz_core_module", "mod_authz_core.so"},
           {"authz_user_module", "mod_authz_user.so"},
           {"authn_core_module", "mod_authn_core.so"},
           {"authn_file_module", "mod_authn_file.so"},
           {"auth_basic_module", "mod_auth_basic.so"},
           {"alias_module", "mod_alias.so"},
           {"dav_module", "mod_dav.so"},
           {"dav_fs_module", "mod_dav_fs.so"},
           {"socache_shmcb_module", "mod_socache_shmcb.so"},
           {"ssl_module", "mod_ssl.so"}}) {
    conf += "LoadModule " + name + " " + mods + file + "\n";
  }
  // /private inherits Dav On from the document root and replaces the open access rule with Basic
  // authentication. On the HTTPS host, /downgrade/repo1 redirects to /repo1 on the plain HTTP
  // port; status 307 makes a client repeat the same method and body, so tests can see how it
  // treats a move from https to http.
  conf += "ServerRoot " + d + "\n" + "PidFile " + d +
          "/httpd.pid\n"
          "Mutex file:" +
          d +
          " default\n"
          "ServerName 127.0.0.1\n"
          "User www-data\nGroup www-data\n"
          "Listen 127.0.0.1:" +
          std::to_string(p->http_port_) + "\n" +
          "Listen 127.0.0.1:" + std::to_string(p->https_port_) + "\n" +
          "ErrorLog " + d +
          "/error.log\nLogLevel warn\n"
          "StartServers 1\nServerLimit 2\nThreadsPerChild "
          "32\nMaxRequestWorkers 64\n"
          "KeepAliveTimeout 5\n"
          "DocumentRoot " +
          p->docroot_ + "\n" + "DavLockDB " + d +
          "/lock/DavLock\n"
          "<Directory " +
          p->docroot_ +
          ">\n"
          "  Dav On\n  DavDepthInfinity On\n  Require all granted\n  "
          "AllowOverride None\n"
          "</Directory>\n"
          "<Directory " +
          p->docroot_ +
          "/private>\n"
          "  AuthType Basic\n  AuthName tess\n  AuthBasicProvider file\n"
          "  AuthUserFile " +
          d +
          "/htpasswd\n  Require valid-user\n"
          "</Directory>\n"
          "SSLSessionCache none\n"
          "<VirtualHost 127.0.0.1:" +
          std::to_string(p->https_port_) + ">\n" +
          "  SSLEngine on\n"
          "  SSLCertificateFile " +
          p->ca_.server_cert + "\n" + "  SSLCertificateKeyFile " +
          p->ca_.server_key + "\n" +
          "  RedirectMatch 307 ^/downgrade(.*)$ http://127.0.0.1:" +
          std::to_string(p->http_port_) + "$1\n" + "</VirtualHost>\n";
  WriteFile(d + "/httpd.conf", conf);
  // FOREGROUND keeps Apache from detaching, so the pid held by proc_ is the parent server process
  // and Stop() reaches it.
  if (!p->proc_.Start({kBinary, "-f", d + "/httpd.conf", "-DFOREGROUND"},
                      d + "/stdout.log")) {
    *why = "cannot start apache2";
    return nullptr;
  }
  // Both listeners must answer. Errors found before the error log opens go to stdout.log and later
  // ones to error.log, so the message joins the two.
  if (!WaitForPort(p->http_port_, 10000) ||
      !WaitForPort(p->https_port_, 5000) || !p->proc_.Running()) {
    *why = "apache2 did not start: " + ReadFile(d + "/stdout.log") +
           ReadFile(d + "/error.log");
    return nullptr;
  }
  return p;
}

ApachePeer::~ApachePeer() { proc_.Stop(); }

// Returns a URL path and creates nothing on disk. The counter is shared by both kinds, so calls
// with false and then true give /repo1 and /private/repo2.
std::string ApachePeer::NewRepoPath(bool auth) {
  return std::string(auth ? "/private" : "") + "/repo" +
         std::to_string(++repo_count_);
}

// ---- TCP relay ----------------------------------------------------------

// Only the pump thread of a connection closes its descriptors, so a number
// is never reused under a thread that still polls it.
struct TcpRelay::Conn {
  int a = -1, b = -1;
  std::atomic<int> drop{0};  // 0: keep, 1: reset, 2: close
  // Set after both descriptors are closed; Drop() waits for it.
  std::atomic<bool> closed{false};
};

namespace {

// The kernel picks the port. It is reported after listen, so a client that learns the number can
// connect even before the accepting thread runs.
int ListenLoopback(int* port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::listen(fd, 64);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  *port = ntohs(a.sin_port);
  return fd;
}

// With lingering on and a timeout of zero, close discards unsent data and sends a reset instead of
// the normal closing handshake.
void SetLingerZero(int fd) {
  linger l{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
}

}  // namespace

// The listener and wake pipe must exist before the thread starts, because AcceptLoop() uses them
// at once.
TcpRelay::TcpRelay(int target_port) : target_port_(target_port) {
  listen_fd_ = ListenLoopback(&port_);
  if (::pipe2(wake_, O_CLOEXEC) != 0) wake_[0] = wake_[1] = -1;
  acceptor_ = std::thread([this] { AcceptLoop(); });
}

// The acceptor is joined first so that no connection or thread can be added while the rest is torn
// down. Drop() then makes the pumps finish, which lets their joins return, and the descriptors are
// closed last, when no thread polls them.
TcpRelay::~TcpRelay() {
  stop_ = true;
  if (wake_[1] >= 0) (void)!::write(wake_[1], "x", 1);
  acceptor_.join();
  Drop(false);
  for (auto& t : threads_) t.join();
  ::close(listen_fd_);
  ::close(wake_[0]);
  ::close(wake_[1]);
}

void TcpRelay::AcceptLoop() {
  while (!stop_) {
    // poll waits without a timeout, so the byte the destructor writes to the pipe is what ends an
    // idle loop.
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) <= 0) continue;
    if (fds[1].revents) return;
    int a = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (a < 0) continue;
    int b = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in t{};
    t.sin_family = AF_INET;
    t.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    t.sin_port = htons(static_cast<uint16_t>(target_port_));
    // If the target refuses, the client gets a reset, so it sees a broken connection rather than
    // an orderly empty one. Such attempts are not counted in accepted_.
    if (::connect(b, reinterpret_cast<sockaddr*>(&t), sizeof t) != 0) {
      SetLingerZero(a);
      ::close(a);
      ::close(b);
      continue;
    }
    // Nagle's delay is turned off on both sides so that small messages pass through without added
    // latency.
    int one = 1;
    ::setsockopt(a, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    ::setsockopt(b, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    auto c = std::make_shared<Conn>();
    c->a = a;
    c->b = b;
    ++accepted_;
    // Drop() swaps conns_ out from another thread, so the list is changed only under the lock.
    std::lock_guard<std::mutex> lock(mu_);
    conns_.push_back(c);
    threads_.emplace_back([this, c] { Pump(c); });
  }
}

// Copies bytes both ways until either side ends or fails, or Drop() sets c->drop. The end of one
// side closes both; a half-closed connection is not kept open.
void TcpRelay::Pump(std::shared_ptr<Conn> c) {
  char buf[65536];
  while (c->drop == 0) {
    pollfd fds[2] = {{c->a, POLLIN, 0}, {c->b, POLLIN, 0}};
    // The 20 ms timeout lets an idle connection notice a drop request soon, since nothing else
    // wakes this poll.
    if (::poll(fds, 2, 20) < 0) break;
    bool closed = false;
    for (int i = 0; i < 2 && !closed && c->drop == 0; ++i) {
      // A hangup or error also sets revents, and the read below then returns 0 or -1 and ends the
      // loop.
      if (!fds[i].revents) continue;
      int from = i == 0 ? c->a : c->b, to = i == 0 ? c->b : c->a;
      ssize_t n = ::read(from, buf, sizeof buf);
      if (n <= 0) {
        closed = true;
        break;
      }
      ssize_t off = 0;
      // send may take only part of the data: of 1000 bytes it might accept 600, and the next round
      // sends the last 400. MSG_NOSIGNAL turns a vanished peer into an error return instead of a
      // fatal SIGPIPE.
      while (off < n) {
        ssize_t w =
            ::send(to, buf + off, static_cast<size_t>(n - off), MSG_NOSIGNAL);
        if (w <= 0) {
          closed = true;
          break;
        }
        off += w;
      }
    }
    if (closed) break;
  }
  // Linger is set only here, just before the close, so connections that end in other ways shut
  // down normally.
  if (c->drop == 1) {
    SetLingerZero(c->a);
    SetLingerZero(c->b);
  } else {
    ::shutdown(c->a, SHUT_RDWR);
    ::shutdown(c->b, SHUT_RDWR);
  }
  ::close(c->a);
  ::close(c->b);
  c->closed = true;
}

// Affects the connections present at the time of the call; the relay keeps accepting new ones.
void TcpRelay::Drop(bool reset) {
  std::vector<std::shared_ptr<Conn>> conns;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Taking the list out under the lock lets the wait below run without it, so AcceptLoop() is
    // not held up.
    conns.swap(conns_);
  }
  for (auto& c : conns) {
    int expected = 0;
    // The exchange succeeds only from 0, so the first request decides between reset and close and
    // a later one cannot change it.
    c->drop.compare_exchange_strong(expected, reset ? 1 : 2);
  }
  // Return only once every connection is really gone.
  for (auto& c : conns) {
    while (!c->closed) ::usleep(1000);
  }
}

void TcpRelay::ResetAll() { Drop(true); }
void TcpRelay::CloseAll() { Drop(false); }

// ---- scripted HTTP server --------------------------------------------------

namespace {

// Gives the status line some text even for a code the table does not know.
std::string ReasonFor(int status) {
  std::string text = base::HttpStatusText(status);
  return text.empty() ? "Status" : text;
}

}  // namespace

// A socket file left by an earlier run would make bind fail with address in use, so the path is
// unlinked first.
int ListenUnix(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
  ::unlink(path.c_str());
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::listen(fd, 64);
  return fd;
}

ScriptedHttpServer::ScriptedHttpServer(Handler handler,
                                       ScriptedHttpOptions options)
    : unix_path_(options.unix_path), handler_(std::move(handler)) {
  if (options.tls != nullptr) {
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    // The context is kept only if both the certificate chain and the key load; otherwise it is
    // freed here. The destructor frees the one that was kept.
    if (ctx != nullptr &&
        SSL_CTX_use_certificate_chain_file(
            ctx, options.tls->server_cert.c_str()) == 1 &&
        SSL_CTX_use_PrivateKey_file(ctx, options.tls->server_key.c_str(),
                                    SSL_FILETYPE_PEM) == 1) {
      ssl_ctx_ = ctx;
    } else if (ctx != nullptr) {
      SSL_CTX_free(ctx);
    }
  }
  listen_fd_ =
      unix_path_.empty() ? ListenLoopback(&port_) : ListenUnix(unix_path_);
  if (::pipe2(wake_, O_CLOEXEC) != 0) wake_[0] = wake_[1] = -1;
  // Started last because Loop() reads the listener, the wake pipe and the TLS context without a
  // lock.
  thread_ = std::thread([this] { Loop(); });
}

// The join waits for a request already being served, so descriptors and the TLS context are
// released only once the thread no longer uses them.
ScriptedHttpServer::~ScriptedHttpServer() {
  if (wake_[1] >= 0) (void)!::write(wake_[1], "x", 1);
  thread_.join();
  ::close(listen_fd_);
  ::close(wake_[0]);
  ::close(wake_[1]);
  if (!unix_path_.empty()) ::unlink(unix_path_.c_str());
  if (ssl_ctx_ != nullptr) SSL_CTX_free(static_cast<SSL_CTX*>(ssl_ctx_));
}

// Returns a copy made under the lock, so the caller can inspect it while the server goes on
// recording.
std::vector<HttpRequest> ScriptedHttpServer::requests() {
  std::lock_guard<std::mutex> lock(mu_);
  return requests_;
}

// Applies from the next request to fetch its handler; one already being answered keeps the old
// one.
void ScriptedHttpServer::SetHandler(Handler h) {
  std::lock_guard<std::mutex> lock(mu_);
  handler_ = std::move(h);
}

// Connections are served one after another on this thread, so a handler that blocks also delays
// every later client.
void ScriptedHttpServer::Loop() {
  for (;;) {
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) <= 0) continue;
    if (fds[1].revents) return;
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    Serve(fd);
    ::close(fd);
  }
}

void ScriptedHttpServer::Serve(int fd) {
  // One request per connection: read the head, then Content-Length bytes.
  std::string data;
  char buf[65536];
  size_t head_end = std::string::npos;
  // Each receive waits at most five seconds, so a silent client cannot hold the only serving
  // thread forever.
  timeval tv{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  SSL* ssl = nullptr;
  if (ssl_ctx_ != nullptr) {
    ssl = SSL_new(static_cast<SSL_CTX*>(ssl_ctx_));
    SSL_set_fd(ssl, fd);
    if (SSL_accept(ssl) != 1) {
      SSL_free(ssl);
      return;
    }
  }
  // Covers the early returns below and runs before Loop() closes fd, while the TLS shutdown
  // message can still be sent.
  struct SslFree {
    SSL* s;
    ~SslFree() {
      if (s != nullptr) {
        SSL_shutdown(s);
        SSL_free(s);
      }
    }
  } ssl_free{ssl};
  // These two lambdas hide whether the connection is plain or TLS. They capture ssl by reference,
  // so setting it to null later switches them back to the bare socket.
  auto read = [&](int, char* b, size_t n) -> ssize_t {
    if (ssl == nullptr) return ::read(fd, b, n);
    return SSL_read(ssl, b, static_cast<int>(n));
  };
  auto send = [&](int, const char* b, size_t n, int) -> ssize_t {
    if (ssl == nullptr) return ::send(fd, b, n, MSG_NOSIGNAL);
    return SSL_write(ssl, b, static_cast<int>(n));
  };
  // One read may hold only part of the head or already include some of the body, so data grows
  // until the blank line appears. A client that stops earlier gets no answer and is not recorded.
  while ((head_end = data.find("\r\n\r\n")) == std::string::npos) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) return;
    data.append(buf, static_cast<size_t>(n));
  }
  HttpRequest req;
  std::istringstream head(data.substr(0, head_end));
  std::string line;
  std::getline(head, line);
  {
    std::istringstream first(line);
    first >> req.method >> req.target;
  }
  while (std::getline(head, line)) {
    // getline splits at the newline and leaves the carriage return behind, which must not become
    // part of the value.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    // Names are stored in lower case, so "Content-Length" is found as "content-length". A repeated
    // header keeps its last value.
    std::string name = base::ToLowerASCII(line.substr(0, colon));
    std::string value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.erase(0, 1);
    req.headers[name] = value;
  }
  size_t want = 0;
  if (auto cl = req.Header("content-length"); !cl.empty())
    want = std::stoul(cl);
  // A client that sends Expect holds back its body until this interim reply arrives, so it must go
  // out before the body is read.
  if (req.Header("expect") == "100-continue") {
    const char cont[] = "HTTP/1.1 100 Continue\r\n\r\n";
    (void)!send(fd, cont, sizeof cont - 1, MSG_NOSIGNAL);
  }
  // Skips the four bytes of the blank line and keeps body bytes that arrived with the head. With a
  // length of 10 and 4 bytes here, the loop below waits for 6 more.
  req.body = data.substr(head_end + 4);
  while (req.body.size() < want) {
    ssize_t n = read(fd, buf, sizeof buf);
    // A body cut short by a close or timeout is still recorded and passed to the handler.
    if (n <= 0) break;
    req.body.append(buf, static_cast<size_t>(n));
  }
  // The handler is copied under the lock but called outside it, so it may itself call requests()
  // or SetHandler() without deadlock. The request is recorded first and is therefore visible to
  // the handler.
  Handler h;
  {
    std::lock_guard<std::mutex> lock(mu_);
    requests_.push_back(req);
    h = handler_;
  }
  HttpResponse resp = h(req);
  std::string out =
      "HTTP/1.1 " + std::to_string(resp.status) + " " +
      (resp.reason.empty() ? ReasonFor(resp.status) : resp.reason) + "\r\n";
  // A handler that sets Content-Length, spelled exactly so, keeps its own value, which lets a test
  // announce a length that differs from the body.
  bool has_length = false;
  for (const auto& [k, v] : resp.headers) {
    out += k + ": " + v + "\r\n";
    if (k == "Content-Length") has_length = true;
  }
  if (!has_length)
    out += "Content-Length: " + std::to_string(resp.body.size()) + "\r\n";
  out += "Connection: close\r\n\r\n";
  // A HEAD answer still announces the body's length but must not carry the body.
  if (req.method != "HEAD") out += resp.body;
  size_t off = 0;
  while (off < out.size()) {
    ssize_t w = send(fd, out.data() + off, out.size() - off, MSG_NOSIGNAL);
    if (w <= 0) break;
    off += static_cast<size_t>(w);
  }
  // The TLS session ends here rather than in ssl_free, whose pointer is cleared to prevent a
  // second free. Nulling ssl also makes the drain below read raw bytes from the socket instead of
  // using a freed session.
  if (ssl != nullptr) {
    SSL_shutdown(ssl);
    ssl_free.s = nullptr;
    SSL_free(ssl);
    ssl = nullptr;
  }
  ::shutdown(fd, SHUT_WR);
  // Drain so the client sees an orderly close rather than a reset.
  while (read(fd, buf, sizeof buf) > 0) {
  }
}

}  // namespace tess::peers
