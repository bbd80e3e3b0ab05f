// UniqueFd: the one owner of a POSIX file descriptor.
//
// Move-only, so a descriptor is closed exactly once: by Close(), which
// reports the close error, or by the destructor, which drops it (a close
// that fails after the data was synced loses nothing). Not thread-safe.
#ifndef TESSARINE_BASE_UNIQUE_FD_H_
#define TESSARINE_BASE_UNIQUE_FD_H_

#include <unistd.h>

#include <cerrno>
#include <utility>

namespace base {

class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept {
    if (this != &o) Reset(std::exchange(o.fd_, -1));
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { Reset(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  // Gives up ownership without closing.
  int Release() { return std::exchange(fd_, -1); }
  // Closes the held descriptor (errors dropped) and holds `fd`.
  void Reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }
  // Closes now: 0, or -1 with errno set. The descriptor is released either
  // way (Linux frees it even when close fails), so it is never retried.
  int Close() {
    int r = ::close(std::exchange(fd_, -1));
    return r;
  }

 private:
  int fd_ = -1;
};

}  // namespace base

#endif  // TESSARINE_BASE_UNIQUE_FD_H_
