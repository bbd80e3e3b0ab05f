// libssh's client and SFTP interface, loaded on first use.
//
// The program links the ssh_* and sftp_* functions it calls from here rather
// than from libssh: each one loads libssh.so.4 (RTLD_LOCAL) the first time
// any of them is called and forwards to it. libssh pulls in Kerberos (GSSAPI
// and its five libraries) and zlib; loading and relocating them cost every
// process start-up, while only backup commands that reach an SFTP target
// use them. Include <libssh/libssh.h> and <libssh/sftp.h> as usual; this
// header only adds the load check.
#ifndef TESSARINE_EXTRAS_LAZYSSH_LAZYSSH_H_
#define TESSARINE_EXTRAS_LAZYSSH_LAZYSSH_H_

#include <string>

namespace lazyssh {

// Loads libssh now if it is not loaded yet; empty when it is usable,
// otherwise the loader's message. When libssh cannot be loaded, ssh_init
// answers SSH_ERROR and ssh_new nullptr (libssh's own answers when it cannot
// start); the functions that take a session, key or file never run then,
// since none can exist.
std::string LoadError();

}  // namespace lazyssh

#endif  // TESSARINE_EXTRAS_LAZYSSH_LAZYSSH_H_
