// Operating-system errors: fixed sentinels, errno values, path/link/syscall
// errors and the category tests.
#ifndef TESSARINE_BASE_OSERROR_H_
#define TESSARINE_BASE_OSERROR_H_

#include <string>

#include "base/error.h"

namespace base {

// Fixed texts. Constant-initialised, so a namespace-scope error defined in any
// file that includes this header may wrap them safely at start-up.
inline constexpr Sentinel kEOF{"EOF"};
inline constexpr Sentinel kErrUnexpectedEOF{"unexpected EOF",
                                            Category::kCorrupt};
inline constexpr Sentinel kErrShortWrite{"short write"};
inline constexpr Sentinel kErrClosedPipe{"io: read/write on closed pipe"};
inline constexpr Sentinel kErrFileClosed{"file already closed"};
inline constexpr Sentinel kErrNotExist{"file does not exist",
                                       Category::kNotFound};
inline constexpr Sentinel kErrExist{"file already exists",
                                    Category::kAlreadyExists};
inline constexpr Sentinel kErrPermission{"permission denied"};
inline constexpr Sentinel kErrInvalid{"invalid argument",
                                      Category::kInvalidArgument};
// An I/O deadline passed; counts as a timeout.
inline constexpr Sentinel kErrTimeout{"i/o timeout"};
inline constexpr Sentinel kErrNetClosing{"use of closed network connection"};
inline constexpr Sentinel kErrTokenTooLong{"bufio.Scanner: token too long"};
inline constexpr Sentinel kErrBodyTooLarge{"http: request body too large"};
inline constexpr Sentinel kErrVarintOverflow{
    "binary: varint overflows a 64-bit integer"};

// A bare errno value; its text is ErrnoText(). Is() matches it against the
// category sentinels: ENOENT -> kErrNotExist; EEXIST, ENOTEMPTY -> kErrExist;
// EACCES, EPERM -> kErrPermission; EAGAIN, ETIMEDOUT -> kErrTimeout;
// EINVAL -> kErrInvalid. Errno(0) is nil.
class ErrnoError final : public ErrorRep {
 public:
  explicit ErrnoError(int value) : value_(value) {}
  std::string Message() const override;
  bool Matches(const Error& target) const override;
  Category category() const override;
  int value() const { return value_; }

 private:
  int value_;
};
Error Errno(int errno_value);

// "<op> <path>: <cause>", e.g. "open /x/config.json: no such file or
// directory". The ops are system-call family names (open, stat, lstat, read,
// write, close, mkdir, remove, rename, chmod, readdirent, ...).
class PathError final : public ErrorRep {
 public:
  PathError(std::string op, std::string path, Error err)
      : op_(std::move(op)), path_(std::move(path)), err_(std::move(err)) {}
  std::string Message() const override;
  std::vector<Error> Unwrap() const override { return {err_}; }
  const std::string& op() const { return op_; }
  const std::string& path() const { return path_; }
  const Error& err() const { return err_; }

 private:
  std::string op_, path_;
  Error err_;
};
Error NewPathError(std::string op, std::string path, Error err);
Error NewPathError(std::string op, std::string path, int errno_value);

// "<op> <old> <new>: <cause>", e.g. "rename /a /b: no such file or directory".
class LinkError final : public ErrorRep {
 public:
  LinkError(std::string op, std::string old_path, std::string new_path,
            Error err)
      : op_(std::move(op)),
        old_(std::move(old_path)),
        new_(std::move(new_path)),
        err_(std::move(err)) {}
  std::string Message() const override;
  std::vector<Error> Unwrap() const override { return {err_}; }
  const std::string& op() const { return op_; }
  const std::string& old_path() const { return old_; }
  const std::string& new_path() const { return new_; }
  const Error& err() const { return err_; }

 private:
  std::string op_, old_, new_;
  Error err_;
};
Error NewLinkError(std::string op, std::string old_path, std::string new_path,
                   Error err);
Error NewLinkError(std::string op, std::string old_path, std::string new_path,
                   int errno_value);

// "<syscall>: <cause>", e.g. "connect: connection refused".
class SyscallError final : public ErrorRep {
 public:
  SyscallError(std::string syscall, Error err)
      : syscall_(std::move(syscall)), err_(std::move(err)) {}
  std::string Message() const override;
  std::vector<Error> Unwrap() const override { return {err_}; }
  const std::string& syscall() const { return syscall_; }
  const Error& err() const { return err_; }

 private:
  std::string syscall_;
  Error err_;
};
Error NewSyscallError(std::string syscall, Error err);
Error NewSyscallError(std::string syscall, int errno_value);

// The errno value of the first ErrnoError in the chain; 0 when none.
int ErrnoOf(const Error& err);

// Category tests through any wrapping (errors.Is against the sentinels).
//   not exist: ENOENT only (ENOTDIR is not), or kErrNotExist;
//   exist: EEXIST, ENOTEMPTY, kErrExist; permission: EACCES, EPERM,
//   kErrPermission; timeout: EAGAIN, ETIMEDOUT, kErrTimeout and the context
//   deadline; unsupported: ENOSYS, ENOTSUP, EOPNOTSUPP.
bool IsNotExist(const Error& err);
bool IsExist(const Error& err);
bool IsPermission(const Error& err);
bool IsTimeout(const Error& err);
bool IsUnsupported(const Error& err);

// The old-style tests: they look only through path, link and syscall errors,
// never through other wrapping ("load: " + a wrapped ENOENT is false).
bool IsNotExistBare(const Error& err);
bool IsExistBare(const Error& err);
bool IsPermissionBare(const Error& err);
bool IsTimeoutBare(const Error& err);

}  // namespace base

#endif  // TESSARINE_BASE_OSERROR_H_
