/*
 * Checks how a server's key is judged against an OpenSSH known-hosts file, and that server text
 * loses its control characters. Each case writes a whole file, builds a callback on it and asks
 * about one address and key. Three refusals are told apart: unknown when no usable line fits the
 * host, mismatch when the host is listed with another key, and revoked.
 */
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "base/encoding.h"
#include "peers/peers.h"
#include "reduvoduvi/blobstore/sftp/ssh_client.h"

namespace reduvoduvi::blobstore::sftp {
namespace {

const HostKey kKey{"ssh-ed25519", "AAAAC3NzaC1lZDI1NTE5AAAAIKeyOne"};
// Has the same type as kKey and other key data, so a mismatch cannot be put down to the type.
const HostKey kOther{"ssh-ed25519", "AAAAC3NzaC1lZDI1NTE5AAAAIKeyTwo"};

// An OpenSSH hashed host entry for `host` with a fixed salt.
std::string Hashed(const std::string& host) {
  std::string salt(20, 's');
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // The salt is the HMAC key and the host the message. For a port other than 22 the caller must
  // pass [host]:port, since that whole text is hashed.
  HMAC(EVP_sha1(), salt.data(), static_cast<int>(salt.size()),
       reinterpret_cast<const unsigned char*>(host.data()), host.size(), mac,
       &len);
  return "|1|" + base::Base64StdEncode(salt) + "|" +
         base::Base64StdEncode(std::string(reinterpret_cast<char*>(mac), len));
}

TEST(KnownHostsTest, AcceptsOnlyListedKeys) {
  tess::peers::TempDir dir;
  // Starts with a space so that a case can put its host pattern directly in front.
  const std::string line = " " + kKey.type + " " + kKey.base64 + "\n";
  struct Case {
    const char* name;
    std::string file;
    std::string address;
    HostKey key;
    std::string want;  // empty: accepted
  } cases[] = {
      {"port 22 plain", "srv.example" + line, "srv.example:22", kKey, ""},
      {"other port bracketed", "[127.0.0.1]:2200" + line, "127.0.0.1:2200",
       kKey, ""},
      {"other port not listed", "127.0.0.1" + line, "127.0.0.1:2200", kKey,
       "knownhosts: key is unknown"},
      {"case-insensitive host", "SRV.example" + line, "srv.EXAMPLE:22", kKey,
       ""},
      {"list and wildcard", "a.example,*.lan" + line, "box.lan:22", kKey, ""},
      {"negation wins", "*.lan,!box.lan" + line, "box.lan:22", kKey,
       "knownhosts: key is unknown"},
      {"hashed", Hashed("[127.0.0.1]:2200") + line, "127.0.0.1:2200", kKey, ""},
      {"hashed other host", Hashed("[127.0.0.2]:2200") + line, "127.0.0.1:2200",
       kKey, "knownhosts: key is unknown"},
      {"changed key", "[127.0.0.1]:2200" + line, "127.0.0.1:2200", kOther,
       "knownhosts: key mismatch"},
      {"second key of the host",
       "[::1]:2200" + line + "[::1]:2200 " + kOther.type + " " + kOther.base64 +
           "\n",
       "[::1]:2200", kOther, ""},
      {"revoked",
       "@revoked * " + kKey.type + " " + kKey.base64 + "\n[127.0.0.1]:2200" +
           line,
       "127.0.0.1:2200", kKey, "knownhosts: key is revoked"},
      {"cert authority ignored", "@cert-authority *" + line, "127.0.0.1:2200",
       kKey, "knownhosts: key is unknown"},
      {"comments and blanks", "# c\n\n[127.0.0.1]:2200" + line,
       "127.0.0.1:2200", kKey, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case rewrites this one path, so the callback is built after the write.
    std::string path = dir.path() + "/known_hosts";
    ASSERT_TRUE(tess::peers::WriteFile(path, c.file));
    base::Error err = KnownHostsCallback(path)(c.address, c.key);
    EXPECT_EQ(err ? err.Message() : "", c.want);
  }
  EXPECT_TRUE(
      base::Is(KnownHostsCallback(dir.path() + "/missing")("h:22", kKey),
               base::kErrNotExist));
}

TEST(SanitizeServerTextTest, ReplacesControlCharacters) {
  // Only control bytes change: of the escape sequence, [31m stays as plain text. The UTF-8 bytes
  // of ü and ï lie above 0x7f and are kept.
  EXPECT_EQ(SanitizeServerText("a\nb\x1b[31m\x7f\tc"), "a?b?[31m??c");
  EXPECT_EQ(SanitizeServerText("plain ünïcode"), "plain ünïcode");
}

}  // namespace
}  // namespace reduvoduvi::blobstore::sftp
