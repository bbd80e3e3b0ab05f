/*
 * Finds a secret through one of three environment providers and returns its text, or an empty
 * string when no provider is set. CredentialValue picks the provider and hands a path to
 * CredentialFileValue or a descriptor to ReadCredential, where both routes meet, so the size limit
 * and the line-end trimming hold for them but not for a directly given value. Messages carry the
 * credential's name and the system's error text, never the value.
 */
#include "reduvoduvi/cli/credentials.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "base/files.h"
#include "base/oserror.h"
#include "base/strconv.h"
#include "base/strings.h"
#include "base/unique_fd.h"
#include "reduvoduvi/cli/errors.h"

namespace reduvoduvi::cli {

namespace {

// An unset variable and one set to the empty string give the same result, so an empty variable
// does not count as a provider.
std::string Getenv(const std::string& name) {
  const char* v = std::getenv(name.c_str());
  return v == nullptr ? std::string() : std::string(v);
}

base::Error NotRegular(std::string_view name) {
  return InvalidConfigError(
      std::string(name) +
      " credential file must be regular with no group or other permissions");
}

// The mask covers the six group and other bits: mode 0600 passes, while 0640 leaves 040 and is
// refused.
bool Acceptable(const struct stat& st) {
  return S_ISREG(st.st_mode) && (st.st_mode & 077) == 0;
}

}  // namespace

base::Result<std::string> ReadCredential(std::string_view name, int fd,
                                         std::string_view source) {
  auto data = base::ReadFromFd(fd, std::string(source),
                               static_cast<int64_t>(kMaxCredentialBytes));
  if (!data) {
    return base::Fail(InvalidConfigError(
        "read " + std::string(name) + " provider: " + data.error().Message(),
        data.error()));
  }
  if (data->size() > kMaxCredentialBytes) {
    return base::Fail(
        InvalidConfigError(std::string(name) + " provider exceeds " +
                           std::to_string(kMaxCredentialBytes) + " bytes"));
  }
  std::string v = std::move(*data);
  // The order matters: "pw\r\n" loses the LF first and then the CR. One of each goes at most, so
  // "pw\n\n" keeps one LF.
  if (!v.empty() && v.back() == '\n') v.pop_back();
  if (!v.empty() && v.back() == '\r') v.pop_back();
  return v;
}

base::Result<std::string> CredentialFileValue(std::string_view name,
                                              std::string_view path_view) {
  const std::string path(path_view);
  auto read_error = [&](const base::Error& cause) {
    return InvalidConfigError(
        "read " + std::string(name) + " credential file: " + cause.Message(),
        cause);
  };
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    return base::Fail(read_error(base::NewPathError("stat", path, errno)));
  }
  if (!Acceptable(st)) return base::Fail(NotRegular(name));
  // Non-blocking, so a file swapped for a pipe after the check cannot hang
  // the open; what is read is checked again through the open descriptor.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) {
    return base::Fail(read_error(base::NewPathError("open", path, errno)));
  }
  // Closes the descriptor on each return below, since ReadCredential leaves it open.
  base::UniqueFd owned(fd);
  if (::fstat(fd, &st) != 0 || !Acceptable(st)) {
    return base::Fail(NotRegular(name));
  }
  return ReadCredential(name, fd, path);
}

base::Result<std::string> CredentialValue(std::string_view name_view) {
  const std::string name(name_view);
  const std::string direct = Getenv(name);
  // The path and the descriptor number are trimmed, so blanks alone count as unset; the direct
  // value keeps its whitespace.
  const std::string file(base::TrimSpace(Getenv(name + "_FILE")));
  const std::string fd_text(base::TrimSpace(Getenv(name + "_FD")));
  int set = !direct.empty() + !file.empty() + !fd_text.empty();
  if (set > 1) {
    return base::Fail(InvalidConfigError(
        name + " must use exactly one of direct, _FILE, or _FD providers"));
  }
  if (!direct.empty()) return direct;
  if (!file.empty()) return CredentialFileValue(name, file);
  if (!fd_text.empty()) {
    auto n = base::ParseUint(fd_text, 10, 32);
    // Numbers 0 to 2 are the standard streams and are refused.
    if (!n || *n < 3) {
      return base::Fail(InvalidConfigError(
          name + "_FD must name an open file descriptor >= 3"));
    }
    const int fd = static_cast<int>(*n);
    // The descriptor is taken over: read once, to its end, then closed.
    auto v = ReadCredential(name, fd, name + "_FD");
    // This runs after failed reads too; the F_GETFD probe keeps close from being called on a
    // number that is not open.
    if (::fcntl(fd, F_GETFD) >= 0) ::close(fd);
    return v;
  }
  return std::string();
}

}  // namespace reduvoduvi::cli
