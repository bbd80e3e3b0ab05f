/*
 * Defines libssh's client and SFTP functions under their own names and passes each call on to the
 * real library, which is opened with dlopen on first need. Load() makes the one attempt and keeps
 * the handle and a message, Symbol() looks a name up through that handle, and LAZYSSH_BIND stores
 * the address in a static inside each forwarder. Later calls only test and use that stored
 * pointer; when it is null the forwarder gives a fixed answer or does nothing. A new forwarder
 * needs its name in Load()'s list too, or a library lacking it goes unnoticed until the call.
 */
#include "extras/lazyssh/lazyssh.h"

#include <dlfcn.h>
#include <libssh/libssh.h>
#include <libssh/sftp.h>

namespace {

// Outcome of the single load attempt. After a missing symbol both handle and error are set, so an
// empty error, not a non-null handle, is the sign that libssh is usable.
struct Lib {
  void* handle = nullptr;
  std::string error;
};

// Loaded once, on the first call of any forwarded function; never unloaded
// (sessions may live until exit).
const Lib& Load() {
  // The initialiser of a local static runs once even when several threads arrive together; the
  // others wait for it. A failure is kept as well, so there is no second attempt in the same
  // process.
  static const Lib lib = [] {
    Lib l;
    // RTLD_NOW makes unresolved symbols of libssh fail here instead of at some later call.
    // RTLD_LOCAL keeps its names out of the scope that libraries loaded afterwards search.
    l.handle = dlopen("libssh.so.4", RTLD_NOW | RTLD_LOCAL);
    if (l.handle == nullptr) {
      // dlerror() may return null, and building a std::string from null is undefined, hence the
      // fixed text as a second choice.
      const char* why = dlerror();
      l.error = why != nullptr ? why : "libssh.so.4: cannot be loaded";
      return l;
    }
    // Every forwarded function must be there, so that none fails later.
    for (const char* name : {"ssh_init",
                             "ssh_new",
                             "ssh_free",
                             "ssh_connect",
                             "ssh_disconnect",
                             "ssh_is_connected",
                             "ssh_get_error",
                             "ssh_options_set",
                             "ssh_get_server_publickey",
                             "ssh_key_free",
                             "ssh_key_type",
                             "ssh_key_type_to_char",
                             "ssh_pki_export_pubkey_base64",
                             "ssh_pki_import_privkey_base64",
                             "ssh_pki_import_privkey_file",
                             "ssh_string_free_char",
                             "ssh_userauth_password",
                             "ssh_userauth_publickey",
                             "sftp_new",
                             "sftp_init",
                             "sftp_free",
                             "sftp_get_error",
                             "sftp_open",
                             "sftp_close",
                             "sftp_read",
                             "sftp_write",
                             "sftp_seek64",
                             "sftp_tell64",
                             "sftp_async_read_begin",
                             "sftp_async_read",
                             "sftp_opendir",
                             "sftp_readdir",
                             "sftp_dir_eof",
                             "sftp_closedir",
                             "sftp_attributes_free",
                             "sftp_stat",
                             "sftp_mkdir",
                             "sftp_unlink",
                             "sftp_rename"}) {
      // Only presence is tested; Symbol() looks the address up again when a forwarder needs it.
      // The first missing name ends the loop, so the message names one symbol even if more are
      // absent.
      if (dlsym(l.handle, name) == nullptr) {
        l.error = std::string("libssh: no symbol ") + name;
        break;
      }
    }
    return l;
  }();
  return lib;
}

// libssh's own definition of `name`, or nullptr when libssh cannot be
// loaded or lacks it.
void* Symbol(const char* name) {
  // A lookup through the handle searches libssh and its dependencies, not the program. With a
  // program-wide lookup the forwarder of the same name could be found and would then call itself.
  const Lib& lib = Load();
  return lib.handle != nullptr ? dlsym(lib.handle, name) : nullptr;
}

}  // namespace

// `fn`: libssh's function of the same name and type, bound on first use.
#define LAZYSSH_BIND(name) \
  static const auto fn = reinterpret_cast<decltype(&::name)>(Symbol(#name))

namespace lazyssh {

// Goes through Load(), so asking for the error is enough to load the library.
std::string LoadError() { return Load().error; }

}  // namespace lazyssh

// The forwarders, with libssh's declarations. A session, key, file or
// directory can only exist once libssh is loaded; the fallbacks are what
// libssh answers for a failure of the same call.
extern "C" {

int ssh_init(void) {
  // fn is a static of this one function, so each forwarder resolves its own symbol once. A null
  // result is kept too. The pointer type comes from libssh's header, so the call is checked
  // against libssh's declaration.
  LAZYSSH_BIND(ssh_init);
  return fn ? fn() : SSH_ERROR;
}

ssh_session ssh_new(void) {
  LAZYSSH_BIND(ssh_new);
  return fn ? fn() : nullptr;
}

void ssh_free(ssh_session session) {
  LAZYSSH_BIND(ssh_free);
  // The forwarders without a result simply return when there is no library, so cleanup code may
  // call them without asking first.
  if (fn) fn(session);
}

int ssh_connect(ssh_session session) {
  LAZYSSH_BIND(ssh_connect);
  return fn ? fn(session) : SSH_ERROR;
}

void ssh_disconnect(ssh_session session) {
  LAZYSSH_BIND(ssh_disconnect);
  if (fn) fn(session);
}

int ssh_is_connected(ssh_session session) {
  LAZYSSH_BIND(ssh_is_connected);
  // 0 reads as not connected, which is true of a process that has no libssh.
  return fn ? fn(session) : 0;
}

const char* ssh_get_error(void* error) {
  LAZYSSH_BIND(ssh_get_error);
  // A literal instead of null, so a caller can build a std::string from the answer unchecked.
  return fn ? fn(error) : "libssh could not be loaded";
}

int ssh_options_set(ssh_session session, enum ssh_options_e type,
                    const void* value) {
  LAZYSSH_BIND(ssh_options_set);
  return fn ? fn(session, type, value) : SSH_ERROR;
}

int ssh_get_server_publickey(ssh_session session, ssh_key* key) {
  LAZYSSH_BIND(ssh_get_server_publickey);
  return fn ? fn(session, key) : SSH_ERROR;
}

void ssh_key_free(ssh_key key) {
  LAZYSSH_BIND(ssh_key_free);
  if (fn) fn(key);
}

enum ssh_keytypes_e ssh_key_type(const ssh_key key) {
  LAZYSSH_BIND(ssh_key_type);
  return fn ? fn(key) : SSH_KEYTYPE_UNKNOWN;
}

const char* ssh_key_type_to_char(enum ssh_keytypes_e type) {
  LAZYSSH_BIND(ssh_key_type_to_char);
  // Null here means no name at all, so a caller that prints the key type must test for it.
  return fn ? fn(type) : nullptr;
}

int ssh_pki_export_pubkey_base64(const ssh_key key, char** b64_key) {
  LAZYSSH_BIND(ssh_pki_export_pubkey_base64);
  return fn ? fn(key, b64_key) : SSH_ERROR;
}

int ssh_pki_import_privkey_base64(const char* b64_key, const char* passphrase,
                                  ssh_auth_callback auth_fn, void* auth_data,
                                  ssh_key* pkey) {
  LAZYSSH_BIND(ssh_pki_import_privkey_base64);
  return fn ? fn(b64_key, passphrase, auth_fn, auth_data, pkey) : SSH_ERROR;
}

int ssh_pki_import_privkey_file(const char* filename, const char* passphrase,
                                ssh_auth_callback auth_fn, void* auth_data,
                                ssh_key* pkey) {
  LAZYSSH_BIND(ssh_pki_import_privkey_file);
  return fn ? fn(filename, passphrase, auth_fn, auth_data, pkey) : SSH_ERROR;
}

void ssh_string_free_char(char* s) {
  LAZYSSH_BIND(ssh_string_free_char);
  if (fn) fn(s);
}

int ssh_userauth_password(ssh_session session, const char* username,
                          const char* password) {
  LAZYSSH_BIND(ssh_userauth_password);
  // The authentication calls answer with SSH_AUTH_ codes, so the fallback is taken from that set
  // and cannot read as success.
  return fn ? fn(session, username, password) : SSH_AUTH_ERROR;
}

int ssh_userauth_publickey(ssh_session session, const char* username,
                           const ssh_key privkey) {
  LAZYSSH_BIND(ssh_userauth_publickey);
  return fn ? fn(session, username, privkey) : SSH_AUTH_ERROR;
}

sftp_session sftp_new(ssh_session session) {
  LAZYSSH_BIND(sftp_new);
  return fn ? fn(session) : nullptr;
}

int sftp_init(sftp_session sftp) {
  LAZYSSH_BIND(sftp_init);
  return fn ? fn(sftp) : SSH_ERROR;
}

void sftp_free(sftp_session sftp) {
  LAZYSSH_BIND(sftp_free);
  if (fn) fn(sftp);
}

int sftp_get_error(sftp_session sftp) {
  LAZYSSH_BIND(sftp_get_error);
  // The SFTP status codes count zero as OK, so the fallback has to be an explicit failure code.
  return fn ? fn(sftp) : SSH_FX_FAILURE;
}

sftp_file sftp_open(sftp_session session, const char* file, int accesstype,
                    mode_t mode) {
  LAZYSSH_BIND(sftp_open);
  return fn ? fn(session, file, accesstype, mode) : nullptr;
}

int sftp_close(sftp_file file) {
  LAZYSSH_BIND(sftp_close);
  return fn ? fn(file) : SSH_ERROR;
}

ssize_t sftp_read(sftp_file file, void* buf, size_t count) {
  LAZYSSH_BIND(sftp_read);
  // SSH_ERROR is negative, so it can be taken neither for a byte count nor for the 0 that marks
  // the end of a file.
  return fn ? fn(file, buf, count) : SSH_ERROR;
}

ssize_t sftp_write(sftp_file file, const void* buf, size_t count) {
  LAZYSSH_BIND(sftp_write);
  return fn ? fn(file, buf, count) : SSH_ERROR;
}

int sftp_seek64(sftp_file file, uint64_t new_offset) {
  LAZYSSH_BIND(sftp_seek64);
  return fn ? fn(file, new_offset) : SSH_ERROR;
}

uint64_t sftp_tell64(sftp_file file) {
  LAZYSSH_BIND(sftp_tell64);
  // The result is unsigned and leaves no room for an error value, so the fallback is plain offset
  // 0.
  return fn ? fn(file) : 0;
}

int sftp_async_read_begin(sftp_file file, uint32_t len) {
  LAZYSSH_BIND(sftp_async_read_begin);
  // On success the result is the request id to hand to sftp_async_read; a negative value marks
  // failure.
  return fn ? fn(file, len) : SSH_ERROR;
}

int sftp_async_read(sftp_file file, void* data, uint32_t len, uint32_t id) {
  LAZYSSH_BIND(sftp_async_read);
  return fn ? fn(file, data, len, id) : SSH_ERROR;
}

sftp_dir sftp_opendir(sftp_session session, const char* path) {
  LAZYSSH_BIND(sftp_opendir);
  return fn ? fn(session, path) : nullptr;
}

sftp_attributes sftp_readdir(sftp_session session, sftp_dir dir) {
  LAZYSSH_BIND(sftp_readdir);
  // Null stands both for the end of the listing and for a failure; sftp_dir_eof tells the two
  // apart.
  return fn ? fn(session, dir) : nullptr;
}

int sftp_dir_eof(sftp_dir dir) {
  LAZYSSH_BIND(sftp_dir_eof);
  // 0 means the end was not reached, so a null entry from sftp_readdir counts as a failure and not
  // as a complete, empty listing.
  return fn ? fn(dir) : 0;
}

int sftp_closedir(sftp_dir dir) {
  LAZYSSH_BIND(sftp_closedir);
  return fn ? fn(dir) : SSH_ERROR;
}

void sftp_attributes_free(sftp_attributes file) {
  LAZYSSH_BIND(sftp_attributes_free);
  if (fn) fn(file);
}

sftp_attributes sftp_stat(sftp_session session, const char* path) {
  LAZYSSH_BIND(sftp_stat);
  return fn ? fn(session, path) : nullptr;
}

int sftp_mkdir(sftp_session sftp, const char* directory, mode_t mode) {
  LAZYSSH_BIND(sftp_mkdir);
  return fn ? fn(sftp, directory, mode) : SSH_ERROR;
}

int sftp_unlink(sftp_session sftp, const char* file) {
  LAZYSSH_BIND(sftp_unlink);
  return fn ? fn(sftp, file) : SSH_ERROR;
}

int sftp_rename(sftp_session sftp, const char* original, const char* newname) {
  LAZYSSH_BIND(sftp_rename);
  return fn ? fn(sftp, original, newname) : SSH_ERROR;
}

}  // extern "C"
