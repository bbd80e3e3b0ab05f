/*
 * Pins down the texts of the operating-system errors and the answers of the category tests. The
 * first tests compare errno, sentinel and wrapper messages with literals, because callers see
 * those strings as they are. Later ones wrap an errno in several layers and check that typed
 * lookup still reaches it. The category table runs its rows through the plain and Bare tests,
 * first as built and then under an extra Wrap, where the two families part.
 */
#include "base/oserror.h"

#include <gtest/gtest.h>

#include <cerrno>

#include "base/context.h"
#include "base/errno_text.h"

namespace base {
namespace {

// Numbers without a text of their own, including zero, negative and very large ones, must give
// "errno " followed by the number. Names such as EDOTDOT and EREMOTEIO tie the table to Linux.
TEST(ErrnoTextTest, Table) {
  struct Case {
    int n;
    const char* text;
  } cases[] = {
      {ENOENT, "no such file or directory"},
      {EACCES, "permission denied"},
      {EPERM, "operation not permitted"},
      {EEXIST, "file exists"},
      {ENOTDIR, "not a directory"},
      {ENOTEMPTY, "directory not empty"},
      {ENOSPC, "no space left on device"},
      {EDQUOT, "disk quota exceeded"},
      {EROFS, "read-only file system"},
      {EIO, "input/output error"},
      {ELOOP, "too many levels of symbolic links"},
      {EXDEV, "invalid cross-device link"},
      {EAGAIN, "resource temporarily unavailable"},
      {ENOTSUP, "operation not supported"},
      {ECONNRESET, "connection reset by peer"},
      {ETIMEDOUT, "connection timed out"},
      {ENOMEM, "cannot allocate memory"},
      {ENOSYS, "function not implemented"},
      {ESTALE, "stale NFS file handle"},
      {EDOTDOT, "RFS specific error"},
      {EREMOTEIO, "remote I/O error"},
      {132, "operation not possible due to RF-kill"},
      {41, "errno 41"},
      {58, "errno 58"},
      {133, "errno 133"},
      {0, "errno 0"},
      {999, "errno 999"},
      {-1, "errno -1"},
  };
  // The number is added to the failure output because the rows have no names.
  for (const Case& c : cases) EXPECT_EQ(ErrnoText(c.n), c.text) << c.n;
}

// Some sentinel texts differ from the errno they match: kErrExist says "file already exists",
// EEXIST says "file exists". Changing one must not change the other.
TEST(OsErrorTest, FixedTexts) {
  EXPECT_EQ(kEOF.Message(), "EOF");
  EXPECT_EQ(kErrUnexpectedEOF.Message(), "unexpected EOF");
  EXPECT_EQ(kErrShortWrite.Message(), "short write");
  EXPECT_EQ(kErrClosedPipe.Message(), "io: read/write on closed pipe");
  EXPECT_EQ(kErrFileClosed.Message(), "file already closed");
  EXPECT_EQ(kErrNotExist.Message(), "file does not exist");
  EXPECT_EQ(kErrExist.Message(), "file already exists");
  EXPECT_EQ(kErrPermission.Message(), "permission denied");
  EXPECT_EQ(kErrInvalid.Message(), "invalid argument");
  EXPECT_EQ(kErrTimeout.Message(), "i/o timeout");
  EXPECT_EQ(kErrNetClosing.Message(), "use of closed network connection");
  EXPECT_EQ(kErrTokenTooLong.Message(), "bufio.Scanner: token too long");
  EXPECT_EQ(kErrBodyTooLarge.Message(), "http: request body too large");
  EXPECT_EQ(kErrVarintOverflow.Message(),
            "binary: varint overflows a 64-bit integer");
}

TEST(OsErrorTest, CompositeTexts) {
  EXPECT_EQ(NewPathError("open", "/x/config.json", ENOENT).Message(),
            "open /x/config.json: no such file or directory");
  EXPECT_EQ(NewPathError("mkdir", "/tmp", EEXIST).Message(),
            "mkdir /tmp: file exists");
  // A sentinel picks the overload that takes an Error, while the errno constants above pick the
  // int overload; both must give the same "op path: cause" layout.
  EXPECT_EQ(NewPathError("close", "/p", kErrFileClosed).Message(),
            "close /p: file already closed");
  EXPECT_EQ(NewLinkError("symlink", "a", "/tmp", EEXIST).Message(),
            "symlink a /tmp: file exists");
  EXPECT_EQ(NewLinkError("rename", "/a", "/b", ENOENT).Message(),
            "rename /a /b: no such file or directory");
  EXPECT_EQ(NewSyscallError("connect", ECONNREFUSED).Message(),
            "connect: connection refused");
  // Errno 0 means success and has to stay a nil error.
  EXPECT_FALSE(Errno(0));
}

TEST(OsErrorTest, ErrnoKeptAndTypedLookup) {
  // Three layers: the Wrap text, the PathError, then the ErrnoError. The lookups below have to
  // pass through the outer ones.
  Error e = Wrap("load", NewPathError("open", "/p", EACCES));
  EXPECT_EQ(ErrnoOf(e), EACCES);
  // A sentinel carries no errno, so the answer is 0.
  EXPECT_EQ(ErrnoOf(kEOF), 0);
  const PathError* pe = As<PathError>(e);
  // ASSERT ends the test here on a null pointer, before pe is dereferenced.
  ASSERT_NE(pe, nullptr);
  EXPECT_EQ(pe->op(), "open");
  EXPECT_EQ(pe->path(), "/p");
}

// The four flags are the expected answers for not-exist, exist, permission and timeout. The
// ENOTDIR row guards the rule that a file used as a directory does not count as "not exist", and
// the last row that a nil error belongs to no category.
TEST(OsErrorTest, Categories) {
  struct Case {
    Error err;
    bool not_exist, exist, perm, timeout;
  } cases[] = {
      {NewPathError("open", "/x", ENOENT), true, false, false, false},
      {NewPathError("open", "/etc/passwd/x", ENOTDIR), false, false, false,
       false},
      {NewPathError("mkdir", "/x", EEXIST), false, true, false, false},
      {NewPathError("rmdir", "/x", ENOTEMPTY), false, true, false, false},
      {NewPathError("open", "/x", EACCES), false, false, true, false},
      {NewPathError("lchown", "/x", EPERM), false, false, true, false},
      {NewSyscallError("read", EAGAIN), false, false, false, true},
      {NewSyscallError("connect", ETIMEDOUT), false, false, false, true},
      {NewLinkError("rename", "/a", "/b", ENOENT), true, false, false, false},
      {kErrNotExist, true, false, false, false},
      {kErrExist, false, true, false, false},
      {kErrPermission, false, false, true, false},
      {kErrTimeout, false, false, false, true},
      {kErrDeadlineExceeded, false, false, false, true},
      {kEOF, false, false, false, false},
      {Error(), false, false, false, false},
  };
  for (const Case& c : cases) {
    // Names the failing row by its message, since the checks below share the same source lines for
    // all rows.
    SCOPED_TRACE(c.err.Message());
    // Both forms agree when only path/link/syscall errors wrap the cause.
    EXPECT_EQ(IsNotExist(c.err), c.not_exist);
    EXPECT_EQ(IsNotExistBare(c.err), c.not_exist);
    EXPECT_EQ(IsExist(c.err), c.exist);
    EXPECT_EQ(IsExistBare(c.err), c.exist);
    EXPECT_EQ(IsPermission(c.err), c.perm);
    EXPECT_EQ(IsPermissionBare(c.err), c.perm);
    EXPECT_EQ(IsTimeout(c.err), c.timeout);
    EXPECT_EQ(IsTimeoutBare(c.err), c.timeout);
    // Other wrapping hides the cause from the old-style tests only.
    Error w = Wrap("load", c.err);
    EXPECT_EQ(IsNotExist(w), c.not_exist);
    // False even for the ENOENT rows: Underlying does not look through Wrap, so it stops at the
    // outer error.
    EXPECT_FALSE(IsNotExistBare(w));
    EXPECT_EQ(IsPermission(w), c.perm);
    EXPECT_FALSE(IsPermissionBare(w));
  }
  // Unlike the Bare tests, IsUnsupported visits the whole chain, so the errno is found below Wrap.
  EXPECT_TRUE(IsUnsupported(Wrap("x", Errno(EOPNOTSUPP))));
  EXPECT_TRUE(IsUnsupported(Errno(ENOSYS)));
  EXPECT_FALSE(IsUnsupported(Errno(EINVAL)));
  // kErrInvalid has no helper of its own, so Is is called directly; it has to pass through the
  // PathError to reach ErrnoError::Matches.
  EXPECT_TRUE(Is(NewPathError("open", "/p", EINVAL), kErrInvalid));
}

}  // namespace
}  // namespace base
