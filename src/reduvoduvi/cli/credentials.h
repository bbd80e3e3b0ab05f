// The secrets a backup command may need (repository password, WebDAV user
// and password, SFTP password), from exactly one provider each: the
// variable itself, NAME_FILE (a file path) or NAME_FD (an inherited
// descriptor), or a stored credential file of a named repository. A value is
// never printed, logged or put into a message.
#ifndef TESSARINE_REDUVODUVI_CLI_CREDENTIALS_H_
#define TESSARINE_REDUVODUVI_CLI_CREDENTIALS_H_

#include <string>
#include <string_view>

#include "base/error.h"

namespace reduvoduvi::cli {

inline constexpr size_t kMaxCredentialBytes = 65536;

// The value of credential `name` from the environment; empty without a
// provider. Errors are "invalid_config" coded errors.
base::Result<std::string> CredentialValue(std::string_view name);
// The value of a credential file: a regular file (symbolic links followed)
// with no group or other permission bits.
base::Result<std::string> CredentialFileValue(std::string_view name,
                                              std::string_view path);
// Reads a value from an open descriptor (which the call does not close):
// at most 65536 bytes, one trailing LF and then one CR removed.
// `source` names the descriptor in read errors.
base::Result<std::string> ReadCredential(std::string_view name, int fd,
                                         std::string_view source);

}  // namespace reduvoduvi::cli

#endif  // TESSARINE_REDUVODUVI_CLI_CREDENTIALS_H_
