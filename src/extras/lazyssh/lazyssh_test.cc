#include "extras/lazyssh/lazyssh.h"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <libssh/libssh.h>
#include <libssh/sftp.h>

#include <string>

namespace {

// One test, so nothing in this process calls libssh before it looks.
TEST(LazySshTest, LoadsOnFirstUseAndForwards) {
  EXPECT_EQ(dlopen("libssh.so.4", RTLD_NOW | RTLD_NOLOAD), nullptr)
      << "libssh was loaded before any ssh_* call";
  ASSERT_EQ(ssh_init(), SSH_OK);
  EXPECT_EQ(lazyssh::LoadError(), "");
  void* lib = dlopen("libssh.so.4", RTLD_NOW | RTLD_NOLOAD);
  EXPECT_NE(lib, nullptr);
  if (lib != nullptr) dlclose(lib);

  // Answers that can only come from libssh itself.
  EXPECT_STREQ(ssh_key_type_to_char(SSH_KEYTYPE_ED25519), "ssh-ed25519");
  ssh_key key = nullptr;
  EXPECT_EQ(ssh_pki_import_privkey_base64("not a key", nullptr, nullptr,
                                          nullptr, &key),
            SSH_ERROR);
  EXPECT_EQ(key, nullptr);
  ssh_session s = ssh_new();
  ASSERT_NE(s, nullptr);
  unsigned int port = 2222;
  EXPECT_EQ(ssh_options_set(s, SSH_OPTIONS_PORT, &port), SSH_OK);
  EXPECT_EQ(ssh_options_set(s, SSH_OPTIONS_HOSTKEYS, "no-such-algorithm"),
            SSH_ERROR);
  EXPECT_NE(std::string(ssh_get_error(s)), "");
  EXPECT_EQ(ssh_is_connected(s), 0);
  // Without a host, libssh refuses to connect and says why.
  EXPECT_EQ(ssh_connect(s), SSH_ERROR);
  EXPECT_NE(std::string(ssh_get_error(s)), "");
  ssh_free(s);
}

}  // namespace
