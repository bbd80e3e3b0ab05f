// Store opening against the real sshd and Apache WebDAV peers: known-hosts
// checking, key and password logins, refused host keys and pass-phrase keys,
// and WebDAV credentials from a named repository's stored files.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <optional>

#include "base/files.h"
#include "peers/peers.h"
#include "reduvoduvi/blobstore/peer_stores_for_testing.h"
#include "reduvoduvi/cli/errors.h"
#include "reduvoduvi/cli/internal/userconfig/userconfig.h"
#include "reduvoduvi/cli/layout.h"
#include "reduvoduvi/cli/targets.h"

namespace reduvoduvi::cli {
namespace {

namespace peertest = blobstore::peertest;
namespace uc = internal::userconfig;

// The destructor unsets the keys instead of putting earlier values back, so after a scope ends no
// login setting made in it can reach the next scope.
class ScopedEnv {
 public:
  ~ScopedEnv() {
    // A key set twice is listed twice; the second unsetenv finds nothing to remove and does no
    // harm.
    for (const auto& k : keys_) ::unsetenv(k.c_str());
  }
  void Set(const std::string& k, const std::string& v) {
    keys_.push_back(k);
    ::setenv(k.c_str(), v.c_str(), 1);
  }

 private:
  std::vector<std::string> keys_;
};

// Contacts the store once: reading a missing identity proves the login.
base::Error Touch(const RepositoryStore& store) {
  // The identity is read through the NamedBlobStore interface, so the store passed in must be one
  // whose dynamic type implements it.
  auto* named = dynamic_cast<blobstore::NamedBlobStore*>(store.get());
  auto id = repositorymarker::ReadIdentity(base::Context(), *named);
  // "Not found" is an answer from a server that has let the client in, so it counts as success.
  // Other failures, a refused login or host key among them, go back to the caller. An Error tests
  // true when it holds a failure.
  if (!id && base::Is(id.error(), blobstore::kErrObjectNotFound)) return {};
  return id ? base::Error() : id.error();
}

class SftpOpenTest : public ::testing::Test {
 protected:
  void SetUp() override {
    peer_ = peertest::PeerEnv<tess::peers::SshdPeer>::Get();
    if (peer_ == nullptr) {
      // In CI a peer that cannot start is a failure, so the coverage cannot vanish unnoticed;
      // elsewhere the test is skipped. FAIL returns at once, so the skip below is not reached in
      // CI.
      if (std::getenv("CI") != nullptr) {
        FAIL() << peertest::PeerEnv<tess::peers::SshdPeer>::Why();
      }
      GTEST_SKIP() << peertest::PeerEnv<tess::peers::SshdPeer>::Why();
    }
    known_ = peer_->dir() + "/known_hosts-cli";
    tess::peers::WriteFile(known_, peer_->KnownHostsLine() + "\n");
    // The directory follows the address with nothing between them, so it has to begin with a slash
    // for the parser to see an absolute path.
    target_ = "sftp://" + peer_->user() + "@" + peer_->address() +
              peer_->NewRepoDir();
  }
  // Returns the first failure from parsing or opening and fills out only on success. Credentials
  // are read from the process environment during the call, so the variables must be set before it.
  base::Error Open(ScopedEnv& env, std::optional<RepositoryStore>* out) {
    auto t = ParseRepositoryTarget(target_);
    if (!t) return t.error();
    auto s = OpenRepositoryStore(base::Context(), *t);
    if (!s) return s.error();
    *out = *s;
    return {};
  }
  tess::peers::SshdPeer* peer_ = nullptr;
  std::string known_, target_;
};

// Each login has its own block and its own ScopedEnv. The key file is unset before the second
// block starts, so that login has to succeed with the password.
TEST_F(SftpOpenTest, KeyAndPasswordLogins) {
  {
    ScopedEnv env;
    // The blanks around the path check that the value is trimmed before the file is opened.
    env.Set("REDUVODUVI_SFTP_KNOWN_HOSTS", " " + known_ + " ");
    env.Set("REDUVODUVI_SFTP_KEY_FILE", peer_->client_key_path());
    std::optional<RepositoryStore> store;
    ASSERT_FALSE(Open(env, &store));
    EXPECT_FALSE(Touch(*store));
    CloseRepositoryStore(*store);
  }
  {
    ScopedEnv env;
    env.Set("REDUVODUVI_SFTP_KNOWN_HOSTS", known_);
    env.Set("REDUVODUVI_SFTP_PASSWORD", peer_->password());
    std::optional<RepositoryStore> store;
    ASSERT_FALSE(Open(env, &store));
    EXPECT_FALSE(Touch(*store));
    CloseRepositoryStore(*store);
  }
}

TEST_F(SftpOpenTest, UnknownHostKeyRefused) {
  ScopedEnv env;
  const std::string empty = peer_->dir() + "/known_hosts-empty";
  tess::peers::WriteFile(empty, "");
  env.Set("REDUVODUVI_SFTP_KNOWN_HOSTS", empty);
  env.Set("REDUVODUVI_SFTP_KEY_FILE", peer_->client_key_path());
  std::optional<RepositoryStore> store;
  // Opening succeeds even with no known host, because the server is not contacted yet. The host
  // key is refused on first use, which is why the error is expected from Touch.
  ASSERT_FALSE(Open(env, &store));
  base::Error err = Touch(*store);
  ASSERT_TRUE(err);
  EXPECT_EQ(ClassifyError(err).code, "authentication") << err.Message();
  CloseRepositoryStore(*store);
}

TEST_F(SftpOpenTest, PassPhraseKeyRefused) {
  ScopedEnv env;
  // ssh-keygen asks before overwriting, so a key left at this path by an earlier run is removed
  // first.
  const std::string key = peer_->dir() + "/protected_key";
  ::unlink(key.c_str());
  ASSERT_EQ(std::system(("ssh-keygen -q -t ed25519 -N secret-phrase -f " + key +
                         " >/dev/null")
                            .c_str()),
            0);
  env.Set("REDUVODUVI_SFTP_KNOWN_HOSTS", known_);
  env.Set("REDUVODUVI_SFTP_KEY_FILE", key);
  std::optional<RepositoryStore> store;
  base::Error err = Open(env, &store);
  // The key is parsed while the store is being opened, so this failure comes before any contact
  // with the server and is classed as configuration, not authentication.
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.Message().starts_with("parse SFTP key file: "));
  EXPECT_EQ(err.Message().find("secret-phrase"), std::string::npos);
  EXPECT_EQ(ClassifyError(err).code, "invalid_config");
}

TEST(WebDAVOpenTest, StoredCredentialsOfANamedRepository) {
  auto* peer = peertest::PeerEnv<tess::peers::ApachePeer>::Get();
  if (peer == nullptr) {
    if (std::getenv("CI") != nullptr) {
      FAIL() << peertest::PeerEnv<tess::peers::ApachePeer>::Why();
    }
    GTEST_SKIP() << peertest::PeerEnv<tess::peers::ApachePeer>::Why();
  }
  auto dir = base::TempDir::Create();
  ASSERT_TRUE(dir);
  const std::string conf = dir->path() + "/conf";
  const std::string target =
      "webdav+http://127.0.0.1:" + std::to_string(peer->http_port()) +
      peer->NewRepoPath(/*auth=*/true);
  auto user = uc::SaveCredential(conf, "nas", "REDUVODUVI_WEBDAV_USERNAME",
                                 tess::peers::ApachePeer::kAuthUser);
  auto pass = uc::SaveCredential(conf, "nas", "REDUVODUVI_WEBDAV_PASSWORD",
                                 peer->auth_password());
  ASSERT_TRUE(user && pass);
  // The profile maps each variable name to the reference SaveCredential returned for it, not to
  // the secret itself.
  ASSERT_FALSE(uc::Update(conf, true, [&](uc::Config& c) -> base::Error {
    (*c.repositories)["nas"] = {target,
                                "",
                                {{"REDUVODUVI_WEBDAV_USERNAME", *user},
                                 {"REDUVODUVI_WEBDAV_PASSWORD", *pass}}};
    return {};
  }));
  ScopedEnv env;
  // The target uses webdav+http, which the parser refuses unless this variable is exactly 1.
  env.Set("REDUVODUVI_WEBDAV_INSECURE", "1");
  // A wrong password in the environment shows which source wins: the probe below can succeed only
  // if the stored one is used.
  env.Set("REDUVODUVI_WEBDAV_PASSWORD", "wrong-from-environment");
  CommonFlags common;
  common.config_dir = conf;
  common.repository_supplied = true;
  common.repository_name = "nas";
  // Resolving copies the profile into common, so it has to come before TargetFromCommon.
  ASSERT_FALSE(ResolveCommonRepository(common));
  auto t = TargetFromCommon(common);
  ASSERT_TRUE(t) << t.error().Message();
  auto store = OpenRepositoryStore(base::Context(), *t);
  ASSERT_TRUE(store) << store.error().Message();
  auto probe = ProbeRepository(base::Context(), *store, *t);
  ASSERT_TRUE(probe) << probe.error().Message();
  // The path was newly made and holds no marker, so the probe logs in and reports an empty target.
  EXPECT_EQ(probe->json, "{\"state\":\"empty\",\"target\":\"" + target + "\"}");

  // Without the stored files the environment's wrong password is refused.
  common.secret_refs.clear();
  auto plain = OpenRepositoryStore(base::Context(), *TargetFromCommon(common));
  // Opening still succeeds; the wrong password shows only when Touch contacts the server.
  ASSERT_TRUE(plain);
  base::Error err = Touch(*plain);
  EXPECT_TRUE(err);
  EXPECT_EQ(err.Message().find("wrong-from-environment"), std::string::npos);
}

}  // namespace
}  // namespace reduvoduvi::cli
