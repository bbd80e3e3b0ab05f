/*
 * Reads and writes remote files over SFTP using libssh, and checks the server's host key against a
 * known_hosts file. A dial opens the TCP socket itself, hands it to a libssh session, verifies the
 * host key, authenticates, and starts the SFTP session. The resulting client and the files it
 * opens share one connection object, so they take turns on its mutex, and closing the client ends
 * the connection for them all. Failed requests become either a status error, when the server gave
 * a code, or a lost-connection error caused by kErrNetClosing.
 */
#include "reduvoduvi/blobstore/sftp/ssh_client.h"

#include <fcntl.h>
#include <libssh/libssh.h>
#include <libssh/sftp.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>

#include "base/encoding.h"
#include "base/errno_text.h"
#include "base/gofmt.h"
#include "base/oserror.h"
#include "base/strings.h"
#include "extras/lazyssh/lazyssh.h"

namespace reduvoduvi::blobstore::sftp {
namespace {

// host and port of "host:port" / "[v6]:port".
bool SplitHostPort(std::string_view address, std::string* host,
                   std::string* port) {
  // For "[::1]:22" the bracket closes at index 4, so the host is "::1" and the port "22". The
  // brackets are dropped and must be put back where a combined name is needed.
  if (!address.empty() && address.front() == '[') {
    size_t close = address.find(']');
    if (close == std::string_view::npos || close + 1 >= address.size() ||
        address[close + 1] != ':')
      return false;
    *host = std::string(address.substr(1, close - 1));
    *port = std::string(address.substr(close + 2));
    return !port->empty();
  }
  size_t colon = address.rfind(':');
  if (colon == std::string_view::npos) return false;
  *host = std::string(address.substr(0, colon));
  *port = std::string(address.substr(colon + 1));
  // An unbracketed host that still holds a colon is refused: "::1" would otherwise split into ":"
  // and "1". The outputs have already been written by then, so callers must not use them after a
  // false return.
  return !port->empty() && host->find(':') == std::string::npos;
}

// The name a known_hosts file uses for an address.
std::string KnownHostsName(std::string_view address) {
  std::string host, port;
  // An address that cannot be split is looked up whole, in lower case.
  if (!SplitHostPort(address, &host, &port)) return base::ToLowerASCII(address);
  host = base::ToLowerASCII(host);
  // Port 22 is left out, so "Example.com:22" becomes "example.com", while "Example.com:2222"
  // becomes "[example.com]:2222".
  if (port == "22") return host;
  return "[" + host + "]:" + port;
}

// Matches the whole of `s` against a pattern with '*' and '?', without recursion. It remembers the
// latest star and, on a mismatch, lets that star swallow one more character and tries again. With
// "*ab" and "aab", the star first takes nothing, 'b' fails against the second 'a', and the retry
// with one 'a' swallowed matches.
bool GlobMatch(std::string_view pat, std::string_view s) {
  size_t p = 0, i = 0, star = std::string_view::npos, mark = 0;
  while (i < s.size()) {
    if (p < pat.size() && (pat[p] == '?' || pat[p] == s[i])) {
      ++p;
      ++i;
    } else if (p < pat.size() && pat[p] == '*') {
      // `star` is the pattern position to return to and `mark` the text position up to which the
      // star has consumed. Earlier stars need no retry, because the latest one can absorb whatever
      // they could.
      star = p++;
      mark = i;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      i = ++mark;
    } else {
      return false;
    }
  }
  while (p < pat.size() && pat[p] == '*') ++p;
  // The text is used up here, so the pattern matches only if nothing but stars remained in it.
  return p == pat.size();
}

// A hashed entry hides the host name, so it cannot be read back or globbed. The candidate host is
// hashed with the entry's own salt and the digests are compared, which means `host` must already
// be in the form KnownHostsName produces.
bool HashedMatch(std::string_view entry, std::string_view host) {
  // |1|base64(salt)|base64(HMAC-SHA1(salt, host))
  if (!entry.starts_with("|1|")) return false;
  entry.remove_prefix(3);
  size_t bar = entry.find('|');
  if (bar == std::string_view::npos) return false;
  auto salt = base::Base64StdDecode(entry.substr(0, bar));
  auto want = base::Base64StdDecode(entry.substr(bar + 1));
  if (!salt || !want) return false;
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha1(), salt->data(), static_cast<int>(salt->size()),
       reinterpret_cast<const unsigned char*>(host.data()), host.size(), mac,
       &len);
  // The length is compared first, so that memcmp does not read past a decoded digest of another
  // size.
  return len == want->size() && std::memcmp(mac, want->data(), len) == 0;
}

// True when the comma-separated host patterns select `host`.
bool HostPatternsMatch(std::string_view patterns, const std::string& host) {
  // A hashed field stands for exactly one name, so it is not split at commas.
  if (patterns.starts_with("|")) return HashedMatch(patterns, host);
  bool matched = false;
  size_t start = 0;
  // The bound is inclusive so that a trailing comma yields one last empty pattern, which is then
  // skipped, instead of an out-of-range substr.
  while (start <= patterns.size()) {
    size_t comma = patterns.find(',', start);
    std::string_view pat = patterns.substr(
        start, comma == std::string_view::npos ? std::string_view::npos
                                               : comma - start);
    bool negate = pat.starts_with("!");
    if (negate) pat.remove_prefix(1);
    if (!pat.empty() && GlobMatch(base::ToLowerASCII(pat), host)) {
      // A negated hit rejects the host wherever it stands in the list:
      // "*.example.com,!bad.example.com" first sets `matched` for bad.example.com and then returns
      // false. A list of negations alone selects nothing.
      if (negate) return false;
      matched = true;
    }
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return matched;
}

// Unknown means no usable line names the host; mismatch means some line does, but with another
// key. They are separate values so that a caller can tell a new server from one whose key differs.
constexpr base::Sentinel kErrUnknownHostKey{"knownhosts: key is unknown"};
constexpr base::Sentinel kErrHostKeyMismatch{"knownhosts: key mismatch"};
constexpr base::Sentinel kErrHostKeyRevoked{"knownhosts: key is revoked"};

// Builds the error for a connection that broke. Its cause is kErrNetClosing, the same value that
// operations return after Close, so both cases can be recognised alike.
base::Error Lost(std::string_view what, std::string_view detail) {
  return base::WithCause(std::string(what) + ": " + SanitizeServerText(detail),
                         base::kErrNetClosing);
}

// Repeated and concurrent dials all pass through here; call_once makes later callers wait until
// the first initialisation has finished.
void InitLibssh() {
  static std::once_flag once;
  std::call_once(once, [] { ssh_init(); });
}

// One SSH connection and its SFTP session. Every libssh call on it runs
// under `mu`.
struct Conn {
  std::mutex mu;
  ssh_session ssh = nullptr;
  sftp_session sftp = nullptr;
  // Set once and not reset. Client and file operations test it under `mu` before touching `sftp`,
  // which is null after closing.
  bool closed = false;

  // Destruction has no one to report a close error to.
  ~Conn() { base::IgnoreError(CloseLocked()); }

  // The caller holds `mu`, or is the destructor, when no other owner is left. A second call does
  // nothing and reports success.
  base::Error CloseLocked() {
    if (closed) return {};
    closed = true;
    // The SFTP session runs on a channel of the SSH session, so it has to be freed first.
    if (sftp) sftp_free(sftp);
    sftp = nullptr;
    if (ssh) {
      ssh_disconnect(ssh);
      ssh_free(ssh);
    }
    ssh = nullptr;
    return {};
  }

  // The error of a failed request on this connection.
  base::Error Failure(std::string_view op, const std::string& path) {
    if (closed) return base::kErrNetClosing;
    if (ssh == nullptr || !ssh_is_connected(ssh) || sftp == nullptr) {
      return Lost(std::string(op) + " " + SanitizeServerText(path),
                  ssh ? ssh_get_error(ssh) : "connection closed");
    }
    int code = sftp_get_error(sftp);
    if (code == SSH_FX_OK) {
      // libssh reports transport trouble without a status code.
      return Lost(std::string(op) + " " + SanitizeServerText(path),
                  ssh_get_error(ssh));
    }
    return base::Error(
        std::make_shared<SftpStatusError>(std::string(op), path, code));
  }
};

// Owns one open remote handle. It keeps a share of the connection, so the mutex and the session
// state stay valid even if the client object is destroyed before the file.
class File final : public RemoteFile {
 public:
  File(std::shared_ptr<Conn> conn, sftp_file f, std::string path)
      : conn_(std::move(conn)), f_(f), path_(std::move(path)) {}
  ~File() override { base::IgnoreError(Close()); }

  base::Error Close() override {
    std::lock_guard<std::mutex> lock(conn_->mu);
    if (f_ == nullptr) return {};
    sftp_file f = f_;
    // Cleared before the request is sent, so a close that fails is not tried again by the
    // destructor, and a second Close returns success.
    f_ = nullptr;
    if (conn_->closed) return base::kErrNetClosing;
    if (sftp_close(f) != SSH_NO_ERROR) return conn_->Failure("close", path_);
    return {};
  }

  // Reads from the file's current position to its end, so an earlier ReadAt or Write affects where
  // it starts. The hint influences only the memory reserved; the end is recognised by an answer of
  // zero bytes.
  base::Result<std::vector<uint8_t>> ReadAll(size_t size_hint) override {
    std::lock_guard<std::mutex> lock(conn_->mu);
    if (conn_->closed || f_ == nullptr) return base::Fail(base::kErrNetClosing);
    // Several reads in flight hide the round trips; a short answer before the
    // end drains the pipeline and restarts it where the data stopped.
    constexpr uint32_t kChunk = 64 * 1024;
    // At 64 KiB each, 16 requests ask for up to 1 MiB ahead of the answer being awaited.
    constexpr size_t kInFlight = 16;
    // A hint is the caller's expectation, not the file's size: never reserve
    // more than an object can be.
    constexpr size_t kMaxReserve = size_t{64} << 20;
    std::vector<uint8_t> out;
    // One chunk more than expected: the read that finds the end lands in it
    // without moving what was read.
    out.reserve(std::min<size_t>(size_hint, kMaxReserve) + kChunk);
    // `next` mirrors the offset libssh will use for the next request. It must move in step with
    // each request begun and each seek.
    uint64_t next = sftp_tell64(f_);
    struct Req {
      uint32_t id;
      uint64_t off;
    };
    // Requests in the order sent. Answers are taken from the front, so the data lands in `out`
    // contiguously.
    std::deque<Req> reqs;
    bool eof = false;
    // Every answer still due must be taken off the session's queue: once a
    // file has seen its end, libssh answers 0 without dequeuing, and the
    // answers left behind would pile up for the life of the connection,
    // making every later request walk them. A seek clears that mark.
    auto drain = [&] {
      std::vector<uint8_t> sink(kChunk);
      while (!reqs.empty()) {
        (void)sftp_seek64(f_, sftp_tell64(f_));
        (void)sftp_async_read(f_, sink.data(), kChunk, reqs.front().id);
        reqs.pop_front();
      }
    };
    while (!eof) {
      while (reqs.size() < kInFlight) {
        int id = sftp_async_read_begin(f_, kChunk);
        if (id < 0) {
          drain();
          return base::Fail(conn_->Failure("read", path_));
        }
        reqs.push_back({static_cast<uint32_t>(id), next});
        next += kChunk;
      }
      Req r = reqs.front();
      reqs.pop_front();
      // The buffer grows by a full chunk for libssh to write into and is cut back to what arrived,
      // so no unread bytes remain at the end.
      size_t at = out.size();
      out.resize(at + kChunk);
      int n = sftp_async_read(f_, out.data() + at, kChunk, r.id);
      if (n < 0) {
        out.resize(at);
        drain();
        return base::Fail(conn_->Failure("read", path_));
      }
      out.resize(at + static_cast<size_t>(n));
      if (n == 0) {
        eof = true;
        drain();
      } else if (static_cast<uint32_t>(n) < kChunk) {
        // A short answer is not taken as the end. For a 66536-byte file, the request at 65536
        // returns 1000 bytes; the later requests skipped past the gap and are thrown away, reading
        // restarts at 66536, and the zero-byte answer there ends the loop.
        drain();
        next = r.off + static_cast<uint64_t>(n);
        if (sftp_seek64(f_, next) < 0)
          return base::Fail(conn_->Failure("seek", path_));
      }
    }
    return out;
  }

  // Fills `out` from `offset`, looping because one read may return less than asked. A result
  // smaller than the span means the end of the file was reached. It moves the shared file
  // position, and the lock covers the seek and the reads together.
  base::Result<size_t> ReadAt(std::span<uint8_t> out,
                              uint64_t offset) override {
    std::lock_guard<std::mutex> lock(conn_->mu);
    if (conn_->closed || f_ == nullptr) return base::Fail(base::kErrNetClosing);
    if (sftp_seek64(f_, offset) < 0)
      return base::Fail(conn_->Failure("seek", path_));
    size_t got = 0;
    while (got < out.size()) {
      // A 100000-byte span is asked for as 65536 and then 34464 bytes, if each read is answered in
      // full.
      size_t want = std::min<size_t>(out.size() - got, 64 * 1024);
      ssize_t n = sftp_read(f_, out.data() + got, want);
      if (n < 0) return base::Fail(conn_->Failure("read", path_));
      if (n == 0) break;
      got += static_cast<size_t>(n);
    }
    return got;
  }

  // Appends at the handle's current position, in pieces of at most 64 KiB. When a later piece
  // fails, the earlier ones have already been sent and are not undone.
  base::Error Write(std::span<const uint8_t> data) override {
    std::lock_guard<std::mutex> lock(conn_->mu);
    if (conn_->closed || f_ == nullptr) return base::kErrNetClosing;
    size_t off = 0;
    while (off < data.size()) {
      size_t want = std::min<size_t>(data.size() - off, 64 * 1024);
      ssize_t n = sftp_write(f_, data.data() + off, want);
      // Zero counts as a failure too; otherwise `off` would stand still and the loop would not
      // end.
      if (n <= 0) return conn_->Failure("write", path_);
      off += static_cast<size_t>(n);
    }
    return {};
  }

 private:
  std::shared_ptr<Conn> conn_;
  sftp_file f_;
  std::string path_;
};

// The client half of the shared connection. Each operation takes the lock, checks `closed`, makes
// its libssh call and lets Conn::Failure word the error while the lock is still held.
class RealClient final : public SftpClient {
 public:
  explicit RealClient(std::shared_ptr<Conn> conn) : conn_(std::move(conn)) {}

  // Files opened through this client stop working as well: their next operation finds `closed` set
  // and returns kErrNetClosing.
  base::Error Close() override {
    std::lock_guard<std::mutex> lock(conn_->mu);
    return conn_->CloseLocked();
  }

  base::Result<std::unique_ptr<RemoteFile>> Create(
      const std::string& path) override {
    // O_EXCL makes an existing path an error instead of opening it for overwriting.
    return OpenWith(path, O_WRONLY | O_CREAT | O_EXCL, "create");
  }
  base::Result<std::unique_ptr<RemoteFile>> Open(
      const std::string& path) override {
    return OpenWith(path, O_RDONLY, "open");
  }

  base::Error Mkdir(const std::string& path) override {
    std::lock_guard<std::mutex> lock(conn_->mu);
    if (conn_->closed) return base::kErrNetClosing;
    if (sftp_mkdir(conn_->sftp, path.c_str(), 0755) != 0)
      return conn_->Failure("mkdir", path);
    return {};
  }

  // Returns the entries as the server lists them, without sorting or filtering, so "." and ".."
  // appear if the server sends them. If listing breaks off midway, the partial result is dropped
  // and an error returned.
  base::Result<std::vector<DirEntry>> ReadDir(
      const std::string& path) override {
    std::lock_guard<std::mutex> lock(conn_->mu);
    if (conn_->closed) return base::Fail(base::kErrNetClosing);
    sftp_dir dir = sftp_opendir(conn_->sftp, path.c_str());
    if (dir == nullptr) return base::Fail(conn_->Failure("opendir", path));
    std::vector<DirEntry> out;
    for (;;) {
      sftp_attributes a = sftp_readdir(conn_->sftp, dir);
      if (a == nullptr) break;
      out.push_back({a->name ? std::string(a->name) : std::string(),
                     a->type == SSH_FILEXFER_TYPE_DIRECTORY});
      sftp_attributes_free(a);
    }
    base::Error err;
    // sftp_readdir returns null both at the end and on failure; the eof flag tells which. The
    // error is collected before the directory is closed, because closing is another request on the
    // same session.
    if (!sftp_dir_eof(dir)) err = conn_->Failure("readdir", path);
    sftp_closedir(dir);
    if (err) return base::Fail(err);
    return out;
  }

  base::Error Remove(const std::string& path) override {
    std::lock_guard<std::mutex> lock(conn_->mu);
    if (conn_->closed) return base::kErrNetClosing;
    if (sftp_unlink(conn_->sftp, path.c_str()) != 0)
      return conn_->Failure("remove", path);
    return {};
  }

  base::Error Rename(const std::string& from, const std::string& to) override {
    std::lock_guard<std::mutex> lock(conn_->mu);
    if (conn_->closed) return base::kErrNetClosing;
    if (sftp_rename(conn_->sftp, from.c_str(), to.c_str()) != 0)
      return conn_->Failure("rename", from + " " + to);
    return {};
  }

  // Follows symbolic links, so the size and type are those of the target.
  base::Result<FileInfo> Stat(const std::string& path) override {
    std::lock_guard<std::mutex> lock(conn_->mu);
    if (conn_->closed) return base::Fail(base::kErrNetClosing);
    sftp_attributes a = sftp_stat(conn_->sftp, path.c_str());
    if (a == nullptr) return base::Fail(conn_->Failure("stat", path));
    // The values are copied out before the attributes are freed.
    FileInfo fi{a->size, a->type == SSH_FILEXFER_TYPE_DIRECTORY};
    sftp_attributes_free(a);
    return fi;
  }

 private:
  base::Result<std::unique_ptr<RemoteFile>> OpenWith(const std::string& path,
                                                     int flags,
                                                     std::string_view op) {
    std::lock_guard<std::mutex> lock(conn_->mu);
    if (conn_->closed) return base::Fail(base::kErrNetClosing);
    // The mode matters only when the flags create the file; it gives access to the owner alone.
    sftp_file f = sftp_open(conn_->sftp, path.c_str(), flags, 0600);
    if (f == nullptr) return base::Fail(conn_->Failure(op, path));
    return std::unique_ptr<RemoteFile>(std::make_unique<File>(conn_, f, path));
  }

  std::shared_ptr<Conn> conn_;
};

// A TCP connection to host:port within `timeout`, abandoned when the scope
// ends. The returned descriptor is blocking.
base::Result<int> DialTCP(const base::Context& ctx, const std::string& address,
                          std::chrono::nanoseconds timeout) {
  std::string host, port;
  if (!SplitHostPort(address, &host, &port)) {
    return base::Fail(base::NewError("dial tcp " + address + ": address " +
                                     address + ": missing port in address"));
  }
  // The clock starts before the name lookup, so time spent there counts. One deadline covers all
  // the addresses tried, and a timeout of zero or less means there is none.
  auto start = std::chrono::steady_clock::now();
  std::optional<std::chrono::steady_clock::time_point> deadline;
  if (timeout > std::chrono::nanoseconds::zero()) deadline = start + timeout;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  if (int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &res);
      rc != 0) {
    return base::Fail(base::NewError("dial tcp " + address + ": lookup " +
                                     host + ": " + gai_strerror(rc)));
  }
  base::Error last;
  // Addresses are tried one after another in resolver order. The first that connects wins, and if
  // none does, the last failure is the one reported.
  for (addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
    int fd =
        ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK,
                 ai->ai_protocol);
    if (fd < 0) {
      last = base::Errno(errno);
      continue;
    }
    int rc = ::connect(fd, ai->ai_addr, ai->ai_addrlen);
    int err = rc == 0 ? 0 : errno;
    // A non-blocking connect normally returns at once with EINPROGRESS and completes in the
    // background. Any other error skips the wait and moves on to the next address.
    if (err == EINPROGRESS) {
      // Wait in short slices so that the end of the scope is noticed.
      for (;;) {
        if (ctx.Done()) {
          ::close(fd);
          ::freeaddrinfo(res);
          return base::Fail(ctx.Err());
        }
        // With 120 ms left, the waits are 50, 50 and about 20 ms, so the deadline is not overshot
        // by a whole slice. Less than a millisecond left rounds down to 0 and counts as timed out.
        int slice = 50;
        if (deadline) {
          auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                          *deadline - std::chrono::steady_clock::now())
                          .count();
          if (left <= 0) {
            err = ETIMEDOUT;
            break;
          }
          slice = static_cast<int>(std::min<int64_t>(slice, left));
        }
        pollfd p{fd, POLLOUT, 0};
        int n = ::poll(&p, 1, slice);
        // An interrupted poll is no failure; the loop goes round and checks the scope and the
        // deadline again.
        if (n < 0 && errno != EINTR) {
          err = errno;
          break;
        }
        // The socket becomes ready whether the connect succeeded or failed. SO_ERROR holds the
        // outcome, and 0 means connected.
        if (n > 0) {
          socklen_t len = sizeof err;
          ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
          break;
        }
      }
    }
    if (err == 0) {
      ::freeaddrinfo(res);
      // libssh is given a blocking descriptor, so the flag that was needed only for the timed
      // connect is removed.
      int flags = ::fcntl(fd, F_GETFL);
      ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
      // Each SFTP write waits for its answer; without this, Nagle and
      // delayed ACKs turn every request into a 40 ms stall.
      int one = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      return fd;
    }
    ::close(fd);
    last = err == ETIMEDOUT ? base::kErrTimeout : base::Errno(err);
  }
  ::freeaddrinfo(res);
  return base::Fail(base::WithCause("dial tcp " + address + ": connect: " +
                                        (last ? last.Message() : "no address"),
                                    last));
}

// With a cause, the result stays matchable against it, as when DialSftp passes on the host-key
// callback's error. Without one, it is plain text.
base::Error HandshakeError(std::string_view detail, base::Error cause = {}) {
  std::string msg = "ssh: handshake failed: " + SanitizeServerText(detail);
  return cause ? base::WithCause(msg, cause) : base::NewError(msg);
}

}  // namespace

std::string SftpStatusError::Message() const {
  static const char* const kNames[] = {"SSH_FX_OK",
                                       "SSH_FX_EOF",
                                       "SSH_FX_NO_SUCH_FILE",
                                       "SSH_FX_PERMISSION_DENIED",
                                       "SSH_FX_FAILURE",
                                       "SSH_FX_BAD_MESSAGE",
                                       "SSH_FX_NO_CONNECTION",
                                       "SSH_FX_CONNECTION_LOST",
                                       "SSH_FX_OP_UNSUPPORTED",
                                       "SSH_FX_INVALID_HANDLE",
                                       "SSH_FX_NO_SUCH_PATH",
                                       "SSH_FX_FILE_ALREADY_EXISTS",
                                       "SSH_FX_WRITE_PROTECT",
                                       "SSH_FX_NO_MEDIA"};
  // Codes index the table directly, 0 to 13. A code outside it is printed as a number, so 14 gives
  // "SSH_FX_14".
  std::string name = code_ >= 0 && code_ < static_cast<int>(std::size(kNames))
                         ? kNames[code_]
                         : "SSH_FX_" + std::to_string(code_);
  return "sftp: " + op_ + " " + SanitizeServerText(path_) + ": " + name;
}

// Lets callers test for the general file errors without knowing SFTP codes. Codes not listed here
// match none of them, including SSH_FX_FAILURE, which some servers send for an existing file.
bool SftpStatusError::Matches(const base::Error& target) const {
  if (target == base::kErrNotExist) return code_ == SSH_FX_NO_SUCH_FILE;
  if (target == base::kErrExist) return code_ == SSH_FX_FILE_ALREADY_EXISTS;
  if (target == base::kErrPermission) return code_ == SSH_FX_PERMISSION_DENIED;
  return false;
}

// In order of preference. DialSftp falls back to this list when the configuration names no
// algorithms.
std::vector<std::string> DefaultHostKeyAlgorithms() {
  return {"ssh-ed25519",         "ecdsa-sha2-nistp256", "ecdsa-sha2-nistp384",
          "ecdsa-sha2-nistp521", "rsa-sha2-512",        "rsa-sha2-256"};
}

// The returned callback owns the path and reads the file anew on each check, so edits apply to the
// next connection without a restart.
HostKeyCheck KnownHostsCallback(std::string known_hosts_path) {
  return [path = std::move(known_hosts_path)](
             std::string_view address, const HostKey& key) -> base::Error {
    std::ifstream in(path);
    if (!in) {
      return base::WithCause(
          "knownhosts: open " + path + ": no such file or directory",
          base::kErrNotExist);
    }
    const std::string host = KnownHostsName(address);
    bool known_host = false;
    std::string line;
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string first;
      if (!(fields >> first) || first.starts_with("#")) continue;
      std::string marker;
      // Marked lines carry an extra leading field, so the host patterns are the second one.
      if (first.starts_with("@")) {
        marker = first;
        if (!(fields >> first)) continue;
      }
      std::string type, blob;
      if (!(fields >> type >> blob)) continue;
      // Certificate authority lines are skipped: keys are compared directly here, and such a line
      // does not make the host known.
      if (marker == "@cert-authority") continue;
      if (!HostPatternsMatch(first, host)) continue;
      // rsa-sha2-* are signature algorithms over an ssh-rsa key.
      bool same = type == key.type && blob == key.base64;
      // A revoked line concerns only its own key. If the server shows another key, the line is
      // passed over and does not mark the host as known.
      if (marker == "@revoked") {
        if (same) return kErrHostKeyRevoked;
        continue;
      }
      if (same) return {};
      // The search goes on, since a host may have a line for each key type. If the file lists an
      // Ed25519 key and then an ECDSA key, a server showing the ECDSA key is still accepted at the
      // second line.
      known_host = true;
    }
    return known_host ? kErrHostKeyMismatch : kErrUnknownHostKey;
  };
}

// The steps must keep this order: connect, check the host key, send credentials, start SFTP. `ctx`
// and `timeout` apply to the TCP dial.
base::Result<std::shared_ptr<SftpClient>> DialSftp(
    const base::Context& ctx, const std::string& address,
    const ClientConfig& config, std::chrono::nanoseconds timeout) {
  // This comes before the first libssh call, so a library that failed to load ends the dial with
  // an error.
  if (std::string why = lazyssh::LoadError(); !why.empty())
    return base::Fail(HandshakeError(why));
  InitLibssh();
  auto fd = DialTCP(ctx, address, timeout);
  if (!fd) return base::Fail(fd.error());
  // The result needs no check, because DialTCP has already refused an address that does not split.
  std::string host, port;
  SplitHostPort(address, &host, &port);

  // Until the client is returned, nothing else holds this object, so the calls below run without
  // its mutex. Each later error return destroys it, which frees the session.
  auto conn = std::make_shared<Conn>();
  conn->ssh = ssh_new();
  // No session exists to take over the descriptor yet, so it is closed by hand.
  if (conn->ssh == nullptr) {
    ::close(*fd);
    return base::Fail(HandshakeError("cannot allocate session"));
  }
  ssh_session s = conn->ssh;
  // The session owns the socket from here on (ssh_free closes it).
  socket_t sock = *fd;
  ssh_options_set(s, SSH_OPTIONS_FD, &sock);
  bool no = false;
  // Must be set before ssh_connect, which would otherwise read the SSH configuration files and
  // could change the options given here.
  ssh_options_set(s, SSH_OPTIONS_PROCESS_CONFIG, &no);
  ssh_options_set(s, SSH_OPTIONS_HOST, host.c_str());
  unsigned int port_num =
      static_cast<unsigned int>(std::strtoul(port.c_str(), nullptr, 10));
  ssh_options_set(s, SSH_OPTIONS_PORT, &port_num);
  // The host-key check is ours; keep libssh away from the user's files.
  ssh_options_set(s, SSH_OPTIONS_KNOWNHOSTS, "/dev/null");
  ssh_options_set(s, SSH_OPTIONS_GLOBAL_KNOWNHOSTS, "/dev/null");
  ssh_options_set(s, SSH_OPTIONS_SSH_DIR, "/nonexistent");
  if (!config.user.empty())
    ssh_options_set(s, SSH_OPTIONS_USER, config.user.c_str());
  std::string algs = base::Join(config.host_key_algorithms.empty()
                                    ? DefaultHostKeyAlgorithms()
                                    : config.host_key_algorithms,
                                ",");
  if (ssh_options_set(s, SSH_OPTIONS_HOSTKEYS, algs.c_str()) != SSH_OK)
    return base::Fail(HandshakeError(ssh_get_error(s)));

  if (ssh_connect(s) != SSH_OK)
    return base::Fail(HandshakeError(ssh_get_error(s)));

  ssh_key server_key = nullptr;
  if (ssh_get_server_publickey(s, &server_key) != SSH_OK)
    return base::Fail(HandshakeError(ssh_get_error(s)));
  // If the export fails, `base64` stays empty. KnownHostsCallback cannot match that, since a key
  // field it reads has at least one character.
  HostKey hk;
  char* b64 = nullptr;
  if (ssh_pki_export_pubkey_base64(server_key, &b64) == SSH_OK &&
      b64 != nullptr) {
    hk.base64 = b64;
    ssh_string_free_char(b64);
  }
  if (const char* t = ssh_key_type_to_char(ssh_key_type(server_key)))
    hk.type = t;
  ssh_key_free(server_key);
  // A missing callback refuses the connection instead of accepting whatever key is shown. This
  // stands before authentication, so no password goes to a server whose key was not accepted.
  if (!config.host_key_callback)
    return base::Fail(HandshakeError("no host-key check"));
  if (base::Error err = config.host_key_callback(address, hk)) {
    return base::Fail(HandshakeError(err.Message(), err));
  }

  bool authed = false;
  std::vector<std::string> tried;
  // The key is tried first, and the password only if the key did not complete the login. A refusal
  // falls through to the next method, while SSH_AUTH_ERROR ends the dial.
  if (!config.private_key_path.empty()) {
    tried.push_back("publickey");
    ssh_key priv = nullptr;
    const char* pass = config.private_key_passphrase.empty()
                           ? nullptr
                           : config.private_key_passphrase.c_str();
    // A configured key that cannot be loaded ends the dial even when a password is set, so the
    // mistake is not hidden by a password login.
    if (ssh_pki_import_privkey_file(config.private_key_path.c_str(), pass,
                                    nullptr, nullptr, &priv) != SSH_OK) {
      return base::Fail(
          HandshakeError("cannot read private key " + config.private_key_path));
    }
    int rc = ssh_userauth_publickey(s, nullptr, priv);
    ssh_key_free(priv);
    if (rc == SSH_AUTH_ERROR)
      return base::Fail(HandshakeError(ssh_get_error(s)));
    authed = rc == SSH_AUTH_SUCCESS;
  }
  if (!authed && !config.password.empty()) {
    tried.push_back("password");
    int rc = ssh_userauth_password(s, nullptr, config.password.c_str());
    if (rc == SSH_AUTH_ERROR)
      return base::Fail(HandshakeError(ssh_get_error(s)));
    authed = rc == SSH_AUTH_SUCCESS;
  }
  // Also reached when neither a key nor a password is configured; the list of attempted methods
  // then holds only "none".
  if (!authed) {
    return base::Fail(HandshakeError(
        "ssh: unable to authenticate, attempted methods [none " +
        base::Join(tried, " ") + "], no supported methods remain"));
  }

  conn->sftp = sftp_new(s);
  if (conn->sftp == nullptr)
    return base::Fail(Lost("sftp: new session", ssh_get_error(s)));
  // Negotiates the SFTP protocol version; file requests may be sent only after it succeeds.
  if (sftp_init(conn->sftp) != SSH_OK) {
    return base::Fail(Lost("sftp: init", ssh_get_error(s)));
  }
  return std::shared_ptr<SftpClient>(std::make_shared<RealClient>(conn));
}

}  // namespace reduvoduvi::blobstore::sftp
