/*
 * Turns errno values into errors, wraps them with the operation that failed, and sorts errors into
 * categories. Errno makes the innermost ErrnoError, and the New...Error functions put a path, link
 * or syscall error around it or around another cause. The plain tests search the chain through Is
 * or VisitChain, whereas the Bare tests first strip the three wrapper types with Underlying and
 * look at what is left. Both meet in ErrnoError::Matches, which ties errno values to sentinels.
 */
#include "base/oserror.h"

#include <cerrno>

#include "base/context.h"
#include "base/errno_text.h"

namespace base {
namespace {

bool ErrnoIn(int v, std::initializer_list<int> set) {
  for (int e : set) {
    if (v == e) return true;
  }
  return false;
}

bool ErrnoIsTimeout(int v) { return v == EAGAIN || v == ETIMEDOUT; }

// The error under path, link and syscall errors (only those).
Error Underlying(Error err) {
  for (;;) {
    // Also reached when a wrapper holds a nil cause, as NewPathError does when given errno 0.
    if (!err) return err;
    const ErrorRep* r = err.rep();
    if (auto* p = dynamic_cast<const PathError*>(r)) {
      err = p->err();
    } else if (auto* l = dynamic_cast<const LinkError*>(r)) {
      err = l->err();
    } else if (auto* s = dynamic_cast<const SyscallError*>(r)) {
      err = s->err();
    } else {
      // Other wrappers, such as the result of Wrap, stop the peeling here. That is what separates
      // the Bare tests from the plain ones.
      return err;
    }
  }
}

bool BareIs(const Error& err, const Error& sentinel) {
  Error u = Underlying(err);
  if (!u) return false;
  // Equality catches the sentinel itself; Matches catches an errno that stands for it, such as
  // EEXIST for kErrExist.
  return u == sentinel || u.rep()->Matches(sentinel);
}

}  // namespace

std::string ErrnoError::Message() const { return ErrnoText(value_); }

bool ErrnoError::Matches(const Error& target) const {
  if (target == kErrNotExist) return value_ == ENOENT;
  if (target == kErrExist) return ErrnoIn(value_, {EEXIST, ENOTEMPTY});
  if (target == kErrPermission) return ErrnoIn(value_, {EACCES, EPERM});
  if (target == kErrTimeout) return ErrnoIsTimeout(value_);
  if (target == kErrInvalid) return value_ == EINVAL;
  return false;
}

// This grouping is separate from Matches: ENOTEMPTY matches kErrExist yet has category kIO, and
// EBUSY is kUnavailable without matching kErrTimeout.
Category ErrnoError::category() const {
  switch (value_) {
    case ENOENT:
      return Category::kNotFound;
    case EEXIST:
      return Category::kAlreadyExists;
    case EINVAL:
      return Category::kInvalidArgument;
    case EAGAIN:
    case EBUSY:
    case ETIMEDOUT:
      return Category::kUnavailable;
    case ECANCELED:
      return Category::kCancelled;
    default:
      return Category::kIO;
  }
}

Error Errno(int errno_value) {
  // Zero gives a nil error, but the int overloads below still build a wrapper around it, so call
  // them after a failure.
  if (errno_value == 0) return {};
  return Error(std::make_shared<ErrnoError>(errno_value));
}

std::string PathError::Message() const {
  return op_ + " " + path_ + ": " + err_.Message();
}
std::string LinkError::Message() const {
  return op_ + " " + old_ + " " + new_ + ": " + err_.Message();
}
std::string SyscallError::Message() const {
  return syscall_ + ": " + err_.Message();
}

Error NewPathError(std::string op, std::string path, Error err) {
  return Error(std::make_shared<PathError>(std::move(op), std::move(path),
                                           std::move(err)));
}
Error NewPathError(std::string op, std::string path, int errno_value) {
  return NewPathError(std::move(op), std::move(path), Errno(errno_value));
}
Error NewLinkError(std::string op, std::string old_path, std::string new_path,
                   Error err) {
  return Error(std::make_shared<LinkError>(
      std::move(op), std::move(old_path), std::move(new_path), std::move(err)));
}
Error NewLinkError(std::string op, std::string old_path, std::string new_path,
                   int errno_value) {
  return NewLinkError(std::move(op), std::move(old_path), std::move(new_path),
                      Errno(errno_value));
}
Error NewSyscallError(std::string syscall, Error err) {
  return Error(
      std::make_shared<SyscallError>(std::move(syscall), std::move(err)));
}
Error NewSyscallError(std::string syscall, int errno_value) {
  return NewSyscallError(std::move(syscall), Errno(errno_value));
}

int ErrnoOf(const Error& err) {
  const ErrnoError* e = As<ErrnoError>(err);
  // Errno makes no ErrnoError for 0, so 0 can stand for "none found".
  return e ? e->value() : 0;
}

bool IsNotExist(const Error& err) { return Is(err, kErrNotExist); }
bool IsExist(const Error& err) { return Is(err, kErrExist); }
bool IsPermission(const Error& err) { return Is(err, kErrPermission); }
bool IsTimeout(const Error& err) {
  // ErrnoError::Matches does not know the context deadline, so that sentinel needs its own test.
  return Is(err, kErrTimeout) || Is(err, kErrDeadlineExceeded);
}
bool IsUnsupported(const Error& err) {
  return VisitChain(err, [](const ErrorRep& r) {
    auto* e = dynamic_cast<const ErrnoError*>(&r);
    // No sentinel stands for "unsupported", so the values are compared directly. ENOTSUP and
    // EOPNOTSUPP are equal on Linux; a list accepts the duplicate, where two case labels would not
    // compile.
    return e && ErrnoIn(e->value(), {ENOSYS, ENOTSUP, EOPNOTSUPP});
  });
}

bool IsNotExistBare(const Error& err) { return BareIs(err, kErrNotExist); }
bool IsExistBare(const Error& err) { return BareIs(err, kErrExist); }
bool IsPermissionBare(const Error& err) { return BareIs(err, kErrPermission); }
bool IsTimeoutBare(const Error& err) {
  return BareIs(err, kErrTimeout) || BareIs(err, kErrDeadlineExceeded);
}

}  // namespace base
