/*
 * Tests the SFTP store first against an in-memory client and then against a real sshd. The fake
 * half scripts the answer to Stat and replaces dialling and sleeping through the store's test
 * hooks, so attempts, connections and waits can be counted without any delay. The real half starts
 * one server for the whole process, gives each test its own repository directory, and also runs
 * the shared conformance suite. For lost connections a relay sits between store and server and is
 * cut on demand, in one test halfway through a write.
 */
#include "reduvoduvi/blobstore/sftp/sftp_store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>

#include "base/oserror.h"
#include "peers/peers.h"
#include "reduvoduvi/blobstore/conformance_test_suite.h"

namespace reduvoduvi::blobstore::sftp {
namespace {

namespace fs = std::filesystem;
using conformance::TestBytes;
using std::chrono::milliseconds;
using std::chrono::nanoseconds;
using std::chrono::seconds;

// An empty error from the callback means that the host key is accepted. This satisfies the check
// in NewStore and is used only in tests that make no real handshake.
std::shared_ptr<const ClientConfig> AcceptAnyHost() {
  auto c = std::make_shared<ClientConfig>();
  c->host_key_callback = [](std::string_view, const HostKey&) {
    return base::Error();
  };
  return c;
}

// ---- without a server
// ----------------------------------------------------------

TEST(SftpStoreTest, NewStoreChecksOptionsInOrder) {
  auto no_check = std::make_shared<ClientConfig>();
  // Each case supplies one more option than the one before, so the message shows which check comes
  // first.
  struct Case {
    Options opts;
    std::string want;
  } cases[] = {
      {Options{}, "sftp blobstore: SSHConfig is required"},
      {Options{.ssh_config = no_check},
       "sftp blobstore: SSHConfig.HostKeyCallback is required"},
      {Options{.ssh_config = AcceptAnyHost()},
       "sftp blobstore: address is required"},
  };
  for (const auto& c : cases) {
    auto s = NewStore(c.opts);
    ASSERT_FALSE(s.has_value());
    EXPECT_EQ(s.error().Message(), c.want);
  }
  // Succeeds with nothing needed at that address, because NewStore does not connect; the first
  // remote step does.
  auto ok = NewStore(
      Options{.address = "127.0.0.1:1", .ssh_config = AcceptAnyHost()});
  ASSERT_TRUE(ok.has_value());
  // Until a probe has run, the store reports full capabilities except for overwriting.
  BackendCapabilities want = FullCapabilities();
  want.safe_overwrite = false;
  EXPECT_EQ((*ok)->Capabilities(), want);
}

TEST(SftpStoreTest, NormalizeRoot) {
  // The first element names std::pair to fix the type of the list; the others are converted to it.
  for (auto [in, want] : {std::pair{"", "."},
                          {"/", "."},
                          {"//", "."},
                          {"///", "."},
                          {"/srv/repo/", "/srv/repo"},
                          {"repo", "repo"}}) {
    EXPECT_EQ(NormalizeRoot(in), want) << in;
  }
}

TEST(SftpStoreTest, TransientErrors) {
  // The last two cases read like lost connections but carry a cancelled or expired scope as their
  // cause, and the cause must win over the text. "Broken Pipe" checks that case is ignored.
  struct Case {
    base::Error err;
    bool want;
  } cases[] = {
      {base::Error(), false},
      {base::kEOF, true},
      {base::Wrap("read", base::kErrNetClosing), true},
      {base::NewError("write: Broken Pipe"), true},
      {base::NewError("Socket error: Connection reset by peer"), true},
      {base::NewError("dial: connection refused"), true},
      {base::NewError("unexpected eof"), true},
      {base::NewError("permission denied"), false},
      {base::WithCause("broken pipe while cancelled", base::kErrCanceled),
       false},
      {base::WithCause("eof", base::kErrDeadlineExceeded), false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(IsTransient(c.err), c.want) << c.err.Message();
}

// Counts what the store asked of the server and fails as told.
struct FakeState {
  // Shared by all clients that one FakeStore dials, so the counts add up across reconnections
  // instead of starting again with each client.
  std::atomic<int> dials{0}, stats{0}, closes{0}, removes{0};
  std::function<base::Error()> stat_result = [] { return base::Error(); };
  std::vector<DirEntry> listing;
};

// Answers from FakeState without a network. Stat is the scripted call, which is why the retry
// tests go through Exists; Create and Open fail with errors that are not transient, while Mkdir,
// Remove and Rename report success.
class FakeClient final : public SftpClient {
 public:
  explicit FakeClient(std::shared_ptr<FakeState> s) : s_(std::move(s)) {}
  base::Error Close() override {
    ++s_->closes;
    return {};
  }
  base::Result<std::unique_ptr<RemoteFile>> Create(
      const std::string&) override {
    return base::Fail(base::NewError("fake: create"));
  }
  base::Error Mkdir(const std::string&) override { return {}; }
  base::Result<std::unique_ptr<RemoteFile>> Open(const std::string&) override {
    return base::Fail(base::NewError("fake: open"));
  }
  base::Result<std::vector<DirEntry>> ReadDir(
      const std::string& path) override {
    // The same listing is given for any path, so a directory entry in it makes a tree without end.
    return s_->listing;
  }
  base::Error Remove(const std::string&) override {
    ++s_->removes;
    return {};
  }
  base::Error Rename(const std::string&, const std::string&) override {
    return {};
  }
  base::Result<FileInfo> Stat(const std::string&) override {
    ++s_->stats;
    if (base::Error err = s_->stat_result()) return base::Fail(err);
    // Reported as a directory so that List and ListNamed go on to walk the path.
    return FileInfo{.size = 0, .is_dir = true};
  }

 private:
  std::shared_ptr<FakeState> s_;
};

// A store wired to FakeClient. Both hooks capture this, so the FakeStore must stay where it was
// built while its store is in use; the tests keep it as a local variable. dial_result can be
// changed between calls to make dials fail or succeed.
struct FakeStore {
  std::shared_ptr<FakeState> state = std::make_shared<FakeState>();
  std::shared_ptr<Store> store;
  std::vector<nanoseconds> waits;
  std::function<base::Error()> dial_result = [] { return base::Error(); };

  explicit FakeStore(RetryOptions retry) {
    store = *NewStore(Options{.address = "fake:22",
                              .root = "/repo",
                              .ssh_config = AcceptAnyHost(),
                              .retry = retry});
    store->SetConnectForTest([this](const base::Context&)
                                 -> base::Result<std::shared_ptr<SftpClient>> {
      ++state->dials;
      if (base::Error err = dial_result()) return base::Fail(err);
      return std::shared_ptr<SftpClient>(std::make_shared<FakeClient>(state));
    });
    // Records the wait instead of sleeping. Returning ctx.Err() keeps the rule that an ended scope
    // stops the retries.
    store->SetSleepForTest([this](const base::Context& ctx, nanoseconds d) {
      waits.push_back(d);
      return ctx.Err();
    });
  }
};

// Makes a ref of kind data for the given text. A put with this ref needs the same text, since its
// bytes are checked against the ref.
ObjectRef SomeRef(std::string_view data = "some object") {
  return *NewObjectRef(kKindData, std::string_view("k"), TestBytes(data));
}

TEST(SftpRetryTest, AttemptsWaitsAndDroppedConnections) {
  // Four attempts leave three waits. In the ceiling case the first wait stays at 2 s although the
  // ceiling is 1 s, and the doubled 4 s is then cut to 1 s, twice. In the doubling case
  // max_backoff is 0, meaning no ceiling, so the waits are 200, 400 and 800 ms. A backoff of 0
  // never calls the sleep hook, so waits stays empty.
  struct Case {
    const char* name;
    RetryOptions retry;
    int attempts;
    std::vector<nanoseconds> waits;
  } cases[] = {
      {"zero means three", {.max_attempts = 0}, 3, {}},
      {"negative means three", {.max_attempts = -1}, 3, {}},
      {"single attempt", {.max_attempts = 1, .backoff = seconds(1)}, 1, {}},
      {"first wait may exceed the ceiling",
       {.max_attempts = 4, .backoff = seconds(2), .max_backoff = seconds(1)},
       4,
       {seconds(2), seconds(1), seconds(1)}},
      {"doubling",
       {.max_attempts = 4, .backoff = milliseconds(200)},
       4,
       {milliseconds(200), milliseconds(400), milliseconds(800)}},
      {"command line",
       CommandLineRetry(),
       3,
       {milliseconds(200), milliseconds(400)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeStore f(c.retry);
    f.state->stat_result = [] { return base::NewError("write: broken pipe"); };
    auto r = f.store->Exists(base::Context(), SomeRef());
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Message(), "write: broken pipe");
    EXPECT_EQ(f.state->stats.load(), c.attempts);
    EXPECT_EQ(f.waits, c.waits);
    // Every failed attempt but the last drops the connection; the next one
    // dials afresh.
    EXPECT_EQ(f.state->dials.load(), c.attempts);
    EXPECT_EQ(f.state->closes.load(), c.attempts - 1);
  }
}

TEST(SftpRetryTest, NonTransientFailuresAreNotRetried) {
  FakeStore f({.max_attempts = 3});
  f.state->stat_result = [] { return base::NewError("permission denied"); };
  EXPECT_FALSE(f.store->Exists(base::Context(), SomeRef()).has_value());
  // One stat and no close: an error that is not transient also leaves the connection cached.
  EXPECT_EQ(f.state->stats.load(), 1);
  EXPECT_EQ(f.state->closes.load(), 0);
  // A missing file is an answer, not a failure.
  f.state->stat_result = [] {
    return base::WithCause("no such file", base::kErrNotExist);
  };
  EXPECT_EQ(f.store->Exists(base::Context(), SomeRef()), false);
}

TEST(SftpRetryTest, RecoversAfterTransientFailure) {
  FakeStore f({.max_attempts = 3, .backoff = milliseconds(1)});
  // Fails the first stat only. The EOF drops the first connection, hence two dials and a single
  // wait.
  int calls = 0;
  f.state->stat_result = [&] {
    return ++calls == 1 ? base::kEOF : base::Error();
  };
  EXPECT_EQ(f.store->Exists(base::Context(), SomeRef()), true);
  EXPECT_EQ(f.state->dials.load(), 2);
  EXPECT_EQ(f.waits, std::vector<nanoseconds>{milliseconds(1)});
}

TEST(SftpRetryTest, ScopeEndingDuringWaitStopsRetries) {
  FakeStore f({.max_attempts = 5, .backoff = milliseconds(1)});
  base::CancelScope scope{base::Context()};
  f.state->stat_result = []() -> base::Error { return base::kEOF; };
  // Cancels the scope from inside the wait, which puts the cancellation exactly between two
  // attempts. WithClient then returns the error of the wait and not the EOF, and four of the five
  // attempts are never made.
  f.store->SetSleepForTest([&](const base::Context& ctx, nanoseconds) {
    scope.Cancel();
    return ctx.Err();
  });
  auto r = f.store->Exists(scope.ctx(), SomeRef());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), base::kErrCanceled);
  EXPECT_EQ(f.state->stats.load(), 1);
  // An ended scope makes no attempt at all.
  EXPECT_EQ(f.store->Exists(scope.ctx(), SomeRef()).error(),
            base::kErrCanceled);
  EXPECT_EQ(f.state->stats.load(), 1);
}

TEST(SftpRetryTest, FailedDialIsReturnedAtOnceAndRetriedNextTime) {
  FakeStore f({.max_attempts = 3});
  // The text is one that IsTransient accepts, so a single dial proves that WithClient does not
  // apply the retry rules to dialling. The next operation dials again, because a failed dial
  // leaves no client in the cache.
  f.dial_result = [] {
    return base::NewError("dial tcp fake:22: connect: connection refused");
  };
  auto r = f.store->Exists(base::Context(), SomeRef());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(f.state->dials.load(), 1);
  f.dial_result = [] { return base::Error(); };
  EXPECT_EQ(f.store->Exists(base::Context(), SomeRef()), true);
  EXPECT_EQ(f.state->dials.load(), 2);
}

TEST(SftpRetryTest, CloseEndsTheStore) {
  FakeStore f({.max_attempts = 3});
  // This first call opens the connection, so that Close has something to close and a later dial
  // would show in the count.
  ASSERT_TRUE(f.store->Exists(base::Context(), SomeRef()).has_value());
  EXPECT_FALSE(f.store->Close());
  EXPECT_EQ(f.state->closes.load(), 1);
  auto r = f.store->Exists(base::Context(), SomeRef());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "use of closed network connection");
  EXPECT_EQ(f.state->dials.load(), 1);
  EXPECT_FALSE(f.store->Close());
}

TEST(SftpRetryTest, ChecksBeforeContactingTheServer) {
  FakeStore f({.max_attempts = 3});
  // The ref has size 3. Four bytes do not fit it, and a range of 3 from offset 1 exceeds the 2
  // bytes left. Zero dials at the end show that both are refused locally.
  ObjectRef ref = SomeRef("abc");
  EXPECT_EQ(f.store->PutTrustedBytes(base::Context(), ref, TestBytes("abcd"))
                .Message(),
            "blobstore: corrupt object: size mismatch");
  auto range = f.store->GetRange(base::Context(), ref, 1, 3);
  ASSERT_FALSE(range.has_value());
  EXPECT_EQ(range.error().Message(),
            "blobstore: corrupt object: range outside object");
  EXPECT_EQ(f.state->dials.load(), 0);
}

TEST(SftpRetryTest, ListingsRefuseNamesThatLeaveTheDirectory) {
  for (std::string bad :
       std::vector<std::string>{"../x", "a/b", std::string("a\0b", 3)}) {
    // The listing starts with "." and "..", which must be skipped without an error, so the failure
    // has to come from the bad name after them. The name with a null byte is built with its
    // length, as the literal would otherwise end at "a".
    FakeStore f({.max_attempts = 1});
    f.state->listing = {{".", true}, {"..", true}, {bad, false}};
    auto page = f.store->ListNamed(base::Context(), "revisions", {});
    ASSERT_FALSE(page.has_value()) << bad;
    EXPECT_TRUE(page.error().Message().starts_with(
        "sftp blobstore: server listed an invalid name"))
        << page.error().Message();
  }
  // A directory that lists itself forever is cut off.
  FakeStore f({.max_attempts = 1});
  // The fake gives this listing at each level, so the walk sees "again/again/..." and lists levels
  // 0 to 32 before the depth check at level 33 ends it.
  f.state->listing = {{".", true}, {"..", true}, {"again", true}};
  auto r = f.store->List(base::Context(), "data");
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Message().starts_with(
      "sftp blobstore: directory tree too deep"));
}

// ---- against a real sshd
// ---------------------------------------------------------------

class SshdEnv {
 public:
  // Starts the server on the first call and keeps the outcome for the rest of the process, so a
  // failed start is not tried again. The result is null in that case, and Why gives the reason.
  static tess::peers::SshdPeer* Get() {
    // Destroyed at exit, which stops the server.
    static SshdEnv env;
    return env.peer_.get();
  }
  // The comma makes Get run first; the reason is filled in by the constructor that Get triggers.
  static const std::string& Why() { return Get(), why_; }

 private:
  SshdEnv() { peer_ = tess::peers::SshdPeer::Start(&why_); }
  std::unique_ptr<tess::peers::SshdPeer> peer_;
  static inline std::string why_;
};

// A macro and not a function, because GTEST_SKIP and FAIL return from the function they stand in.
// Only a missing binary outside CI skips; if sshd is installed but does not start, the test fails.
#define REQUIRE_SSHD()                                                  \
  do {                                                                  \
    if (SshdEnv::Get() == nullptr) {                                    \
      if (tess::peers::BinaryMissing(tess::peers::SshdPeer::kBinary) && \
          !tess::peers::InCI())                                         \
        GTEST_SKIP() << SshdEnv::Why();                                 \
      FAIL() << "sshd: " << SshdEnv::Why();                             \
    }                                                                   \
  } while (0)

// Known hosts of the server, directly and through a relay's port.
std::string KnownHostsFile(tess::peers::SshdPeer* peer, int relay_port) {
  // The port is part of the file name, so a test with a relay does not overwrite the file of a
  // direct connection, which uses 0.
  std::string path = peer->dir() + "/known_hosts-" + std::to_string(relay_port);
  std::string lines = peer->KnownHostsLine() + "\n";
  // The client looks the key up under the address it dialled. Through a relay that is the relay's
  // port, so the server's key is listed there a second time.
  if (relay_port) {
    lines += "[127.0.0.1]:" + std::to_string(relay_port) + " " +
             peer->host_public_key() + "\n";
  }
  tess::peers::WriteFile(path, lines);
  return path;
}

// Returned as non-const so that a test can swap the callback or the login data before handing it
// to a store.
std::shared_ptr<ClientConfig> KeyConfig(tess::peers::SshdPeer* peer,
                                        int relay_port = 0) {
  auto c = std::make_shared<ClientConfig>();
  c->user = peer->user();
  c->private_key_path = peer->client_key_path();
  c->host_key_callback = KnownHostsCallback(KnownHostsFile(peer, relay_port));
  return c;
}

// Without a config the key login is used, and port 0 means the server's own port. A caller that
// passes both a config and a relay port has to see to it that the config knows that port. The
// backoff is kept to milliseconds so that real retries do not slow the tests.
Options RealOptions(tess::peers::SshdPeer* peer, const std::string& root,
                    std::shared_ptr<const ClientConfig> config = nullptr,
                    int port = 0) {
  return Options{
      .address = "127.0.0.1:" + std::to_string(port ? port : peer->port()),
      .root = root,
      .ssh_config = config ? config : KeyConfig(peer, port),
      .timeout = seconds(5),
      .retry = {.max_attempts = 3,
                .backoff = milliseconds(1),
                .max_backoff = milliseconds(4)}};
}

// Writes straight to the local disk, which the server shares, and so gets files into the
// repository that the store would not write itself. The temporary stream is flushed and closed at
// the end of the statement.
void PlantFile(const std::string& path, std::span<const uint8_t> data) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc)
      .write(reinterpret_cast<const char*>(data.data()),
             static_cast<std::streamsize>(data.size()));
}

conformance::ConformanceStore MakeSftp() {
  conformance::ConformanceStore fx;
  auto* peer = SshdEnv::Get();
  // An empty fixture, without a store, stands for a server that could not be started.
  if (peer == nullptr) return fx;
  std::string root = peer->NewRepoDir();
  auto store = *NewStore(RealOptions(peer, root));
  fx.store = store;
  // root is captured by value, as the fixture outlives this function. ObjectPath is also what the
  // store uses, so a planted file lies where the store will look.
  fx.plant = [root](const ObjectRef& ref, std::span<const uint8_t> data) {
    PlantFile(*ObjectPath(root, ref), data);
    return base::Error();
  };
  return fx;
}

// Outside CI a machine without sshd skips the suite (with a message);
// everywhere else a server that does not start fails every case.
std::vector<conformance::ConformanceParam> SftpParams() {
  if (tess::peers::BinaryMissing(tess::peers::SshdPeer::kBinary) &&
      !tess::peers::InCI()) {
    fprintf(stderr,
            "skipping the SFTP store conformance suite: %s is not installed\n",
            tess::peers::SshdPeer::kBinary);
    return {};
  }
  return {conformance::ConformanceParam{"sshd", MakeSftp}};
}
using conformance::BlobStoreConformanceTest;
// SftpParams may return an empty list, and GoogleTest would report a suite left without parameters
// as a failure.
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(BlobStoreConformanceTest);
INSTANTIATE_TEST_SUITE_P(Sftp, BlobStoreConformanceTest,
                         testing::ValuesIn(SftpParams()),
                         [](const auto& info) { return info.param.name; });

class SftpServerTest : public testing::Test {
 protected:
  void SetUp() override {
    // On a skip or failure this returns from SetUp, so peer_ stays null and root_ empty.
    REQUIRE_SSHD();
    peer_ = SshdEnv::Get();
    root_ = peer_->NewRepoDir();
  }
  // Lists regular files only, relative to dir, so directories left over from a put do not count.
  // Sorted because the iteration order is unspecified; a directory that cannot be opened gives an
  // empty list.
  std::vector<std::string> FilesUnder(const std::string& dir) {
    std::vector<std::string> out;
    std::error_code ec;
    for (auto& e : fs::recursive_directory_iterator(dir, ec))
      if (e.is_regular_file())
        out.push_back(fs::relative(e.path(), dir).string());
    std::sort(out.begin(), out.end());
    return out;
  }
  base::Context ctx_;
  tess::peers::SshdPeer* peer_ = nullptr;
  std::string root_;
};

TEST_F(SftpServerTest, HostKeyMustBeKnown) {
  // An empty known-hosts file makes the key unknown, while a different key under the same address
  // is a mismatch. The two must give different messages.
  struct Case {
    const char* name;
    std::string known_hosts;
    std::string want_prefix;
  } cases[] = {
      {"unknown host", "", "ssh: handshake failed: knownhosts: key is unknown"},
      {"other key",
       "[127.0.0.1]:" + std::to_string(peer_->port()) +
           " ssh-ed25519 "
           "AAAAC3NzaC1lZDI1NTE5AAAAIOLfA9QJdGZ4dyEJ1pH0yK6rY2u9h3Wm3hhZ8n9Yb1v"
           "J\n",
       "ssh: handshake failed: knownhosts: key mismatch"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto config = KeyConfig(peer_);
    std::string path = peer_->dir() + "/other_known_hosts";
    tess::peers::WriteFile(path, c.known_hosts);
    // The file is rewritten for each case, so the callback is made only after the write.
    config->host_key_callback = KnownHostsCallback(path);
    auto store = *NewStore(RealOptions(peer_, root_, config));
    auto r = store->Exists(ctx_, SomeRef());
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().Message().starts_with(c.want_prefix))
        << r.error().Message();
  }
}

TEST_F(SftpServerTest, KeyAndPasswordLogins) {
  auto password = std::make_shared<ClientConfig>(*KeyConfig(peer_));
  password->private_key_path.clear();
  password->password = peer_->password();
  auto wrong = std::make_shared<ClientConfig>(*password);
  wrong->password = "not the password";
  // With the key path cleared and no password set, there is no way left to log in.
  auto nobody = std::make_shared<ClientConfig>(*KeyConfig(peer_));
  nobody->private_key_path.clear();
  struct Case {
    const char* name;
    std::shared_ptr<const ClientConfig> config;
    bool ok;
  } cases[] = {{"key", KeyConfig(peer_), true},
               {"password", password, true},
               {"wrong password", wrong, false},
               {"no method", nobody, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto store = *NewStore(RealOptions(peer_, root_, c.config));
    // The file does not exist, so a good login yields the value false; has_value tells only
    // whether the server could be asked.
    auto r = store->ExistsNamed(ctx_, "x");
    EXPECT_EQ(r.has_value(), c.ok) << (r ? "" : r.error().Message());
    if (!c.ok) {
      EXPECT_TRUE(r.error().Message().starts_with("ssh: handshake failed: "))
          << r.error().Message();
    }
  }
}

TEST_F(SftpServerTest, RenameNeverOverwrites) {
  // Uses the client directly, because the store's puts rely on the two server rules checked here:
  // rename refuses an existing target, and create refuses an existing name.
  auto client = DialSftp(ctx_, peer_->address(), *KeyConfig(peer_), seconds(5));
  ASSERT_TRUE(client.has_value()) << client.error().Message();
  for (auto [name, data] : {std::pair{"/a", "first"}, {"/b", "second"}}) {
    auto f = (*client)->Create(root_ + name);
    ASSERT_TRUE(f.has_value()) << f.error().Message();
    ASSERT_FALSE((*f)->Write(TestBytes(data)));
    ASSERT_FALSE((*f)->Close());
  }
  // base::Error is true when it holds a failure, so this line demands that the rename fails.
  EXPECT_TRUE((*client)->Rename(root_ + "/a", root_ + "/b"));
  EXPECT_EQ(tess::peers::ReadFile(root_ + "/b"), "second");
  // Exclusive create refuses an existing name too.
  EXPECT_FALSE((*client)->Create(root_ + "/b").has_value());
  auto missing = (*client)->Open(root_ + "/nope");
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(sftp::IsNotExist(missing.error())) << missing.error().Message();
  EXPECT_FALSE((*client)->Close());
}

TEST_F(SftpServerTest, ExistingPutTouchesNothingAndListSkipsStrays) {
  auto store = *NewStore(RealOptions(peer_, root_));
  ObjectRef ref = SomeRef("stored once");
  ASSERT_FALSE(PutBytes(ctx_, *store, ref, TestBytes("stored once")));
  auto files = FilesUnder(root_);
  // The reader is made with make_unique to get an lvalue for the Reader& parameter; it lives until
  // the end of the statement.
  auto again = store->PutWithResult(
      ctx_, ref,
      *std::make_unique<format::BytesReader>(TestBytes("stored once")));
  ASSERT_TRUE(again.has_value());
  EXPECT_TRUE(again->existing);
  EXPECT_EQ(FilesUnder(root_), files);

  // Strays in the kind's tree: a temporary file, upper-case hex, a bad
  // name; an object in an unexpected directory is still listed.
  std::string hex = format::Hex(ref.id);
  std::string kind_dir = root_ + "/objects/data";
  std::string upper = hex;
  for (auto& c : upper) c = static_cast<char>(std::toupper(c));
  ObjectRef elsewhere = SomeRef("elsewhere");
  for (auto [path, data] : std::vector<std::pair<std::string, std::string>>{
           {kind_dir + "/ab/cd/" + hex + ".tmp.1", "x"},
           {kind_dir + "/ab/cd/" + upper, "x"},
           {kind_dir + "/ab/cd/notanobject", "x"},
           {kind_dir + "/zz/deeper/" + format::Hex(elsewhere.id),
            "elsewhere"}}) {
    PlantFile(path, TestBytes(data));
  }
  auto listed = store->List(ctx_, "data");
  ASSERT_TRUE(listed.has_value()) << listed.error().Message();
  std::vector<ObjectRef> want = {ref, elsewhere};
  // List sorts by id, and which of the two ids is smaller is not known here, so the expected list
  // is sorted the same way.
  std::sort(want.begin(), want.end(),
            [](auto& a, auto& b) { return a.id < b.id; });
  EXPECT_EQ(*listed, want);
}

TEST_F(SftpServerTest, NamedPagesAndTemporaryLookingNames) {
  auto store = *NewStore(RealOptions(peer_, root_));
  for (const char* n : {"revisions/1", "revisions/2", "revisions/3",
                        "revisions/4", "revisions/5"}) {
    format::BytesReader r(TestBytes(n));
    ASSERT_FALSE(store->PutNamed(ctx_, n, r));
  }
  format::BytesReader r(TestBytes("hidden"));
  // Such a name can be stored and read back, but must not turn up in the pages below.
  ASSERT_FALSE(store->PutNamed(ctx_, "revisions/x.tmp.y", r));
  EXPECT_EQ(*format::ReadAll(**store->GetNamed(ctx_, "revisions/x.tmp.y")),
            TestBytes("hidden"));
  std::vector<std::string> got;
  std::string cursor;
  std::vector<std::string> cursors;
  // An empty cursor both starts the listing and marks its end. Five names with a limit of 2 give
  // pages of 2, 2 and 1, and the cursor is the last name of a page that has a successor.
  do {
    auto page =
        store->ListNamed(ctx_, "revisions", {.limit = 2, .cursor = cursor});
    ASSERT_TRUE(page.has_value());
    got.insert(got.end(), page->names.begin(), page->names.end());
    cursor = page->next_cursor;
    cursors.push_back(cursor);
  } while (!cursor.empty());
  EXPECT_EQ(got, (std::vector<std::string>{"revisions/1", "revisions/2",
                                           "revisions/3", "revisions/4",
                                           "revisions/5"}));
  EXPECT_EQ(cursors,
            (std::vector<std::string>{"revisions/2", "revisions/4", ""}));
  format::BytesReader other(TestBytes("other"));
  EXPECT_EQ(store->PutNamed(ctx_, "revisions/1", other).Message(),
            "blobstore: object conflict: revisions/1");
}

TEST_F(SftpServerTest, ProbeOnARealServer) {
  auto store = *NewStore(RealOptions(peer_, root_));
  auto caps = store->ProbeCapabilities(ctx_);
  ASSERT_TRUE(caps.has_value());
  // The probe arrives at the same capabilities that the store assumed before it.
  BackendCapabilities want = FullCapabilities();
  want.safe_overwrite = false;
  EXPECT_EQ(*caps, want);
  EXPECT_EQ(store->Capabilities(), want);
  EXPECT_TRUE(store->List(ctx_, "data")->empty());  // the probe is gone
}

// The connection between store and server runs through a relay that can cut
// it; a write can be made to cut it half way.
class SftpDropTest : public SftpServerTest {
 protected:
  void SetUp() override {
    SftpServerTest::SetUp();
    // A skip or failure in the base class returns only from the base SetUp. Without this check the
    // next line would use a null peer_.
    if (HasFatalFailure() || IsSkipped()) return;
    relay_ = std::make_unique<tess::peers::TcpRelay>(peer_->port());
    store_ = *NewStore(RealOptions(peer_, root_, nullptr, relay_->port()));
    store_->SetSleepForTest([this](const base::Context& ctx, nanoseconds d) {
      waits_.push_back(d);
      return ctx.Err();
    });
  }
  // Declared before store_ and so destroyed after it, which keeps the relay alive while the store
  // closes its connection.
  std::unique_ptr<tess::peers::TcpRelay> relay_;
  std::shared_ptr<Store> store_;
  std::vector<nanoseconds> waits_;
};

TEST_F(SftpDropTest, RetriesOverAFreshConnection) {
  ObjectRef ref = SomeRef("survives");
  ASSERT_FALSE(PutBytes(ctx_, *store_, ref, TestBytes("survives")));
  // The connection is cut while idle, once by a reset and once by a plain close. Opening the file
  // then fails, the store waits 1 ms and dials once more, which the relay sees as exactly one new
  // connection.
  for (bool reset : {true, false}) {
    SCOPED_TRACE(reset ? "reset" : "close");
    int before = relay_->accepted();
    waits_.clear();
    reset ? relay_->ResetAll() : relay_->CloseAll();
    auto got = GetBytes(ctx_, *store_, ref);
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    EXPECT_EQ(*got, TestBytes("survives"));
    EXPECT_EQ(relay_->accepted(), before + 1);
    EXPECT_EQ(waits_, std::vector<nanoseconds>{milliseconds(1)});
  }
}

// Wraps the real client so that a write is cut off by the relay after half
// of the bytes went out.
class CuttingClient final : public SftpClient {
 public:
  CuttingClient(std::shared_ptr<SftpClient> real, tess::peers::TcpRelay* relay)
      : real_(std::move(real)), relay_(relay) {}
  base::Error Close() override { return real_->Close(); }
  base::Result<std::unique_ptr<RemoteFile>> Create(
      const std::string& path) override {
    auto f = real_->Create(path);
    if (!f) return f;
    return std::unique_ptr<RemoteFile>(new CuttingFile(std::move(*f), relay_));
  }
  base::Error Mkdir(const std::string& p) override { return real_->Mkdir(p); }
  base::Result<std::unique_ptr<RemoteFile>> Open(
      const std::string& p) override {
    return real_->Open(p);
  }
  base::Result<std::vector<DirEntry>> ReadDir(const std::string& p) override {
    return real_->ReadDir(p);
  }
  base::Error Remove(const std::string& p) override { return real_->Remove(p); }
  base::Error Rename(const std::string& a, const std::string& b) override {
    return real_->Rename(a, b);
  }
  base::Result<FileInfo> Stat(const std::string& p) override {
    return real_->Stat(p);
  }

 private:
  // Passes calls through except for Write. It does not own the relay, which has to outlive the
  // file.
  class CuttingFile final : public RemoteFile {
   public:
    CuttingFile(std::unique_ptr<RemoteFile> f, tess::peers::TcpRelay* relay)
        : f_(std::move(f)), relay_(relay) {}
    base::Error Close() override { return f_->Close(); }
    base::Result<std::vector<uint8_t>> ReadAll(size_t size_hint) override {
      return f_->ReadAll(size_hint);
    }
    base::Result<size_t> ReadAt(std::span<uint8_t> o, uint64_t off) override {
      return f_->ReadAt(o, off);
    }
    base::Error Write(std::span<const uint8_t> d) override {
      // Sends the first half, cuts the connections and then tries the rest, whose error goes back
      // to the store. For the 256 KiB used below that is 128 KiB before the cut; with an odd size
      // the second part gets the extra byte.
      if (base::Error err = f_->Write(d.first(d.size() / 2))) return err;
      relay_->ResetAll();
      return f_->Write(d.subspan(d.size() / 2));
    }

   private:
    std::unique_ptr<RemoteFile> f_;
    tess::peers::TcpRelay* relay_;
  };
  std::shared_ptr<SftpClient> real_;
  tess::peers::TcpRelay* relay_;
};

TEST_F(SftpDropTest, InterruptedWriteLeavesNothingBehind) {
  std::atomic<bool> cut{true};
  auto config = KeyConfig(peer_, relay_->port());
  std::string address = "127.0.0.1:" + std::to_string(relay_->port());
  // The lambda refers to locals of this test, which is sound because store_ is replaced by a new
  // store before they go out of scope.
  store_->SetConnectForTest([&](const base::Context& ctx)
                                -> base::Result<std::shared_ptr<SftpClient>> {
    auto c = DialSftp(ctx, address, *config, seconds(5));
    if (!c || !cut) return c;
    return std::shared_ptr<SftpClient>(
        std::make_shared<CuttingClient>(*c, relay_.get()));
  });
  std::string data(256 * 1024, 'w');
  ObjectRef ref = SomeRef(data);
  auto r =
      PutWithResult(ctx_, *store_, ref,
                    *std::make_unique<format::BytesReader>(TestBytes(data)));
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(IsTransient(r.error())) << r.error().Message();
  // Neither the object nor its temporary file is left on the server.
  EXPECT_EQ(FilesUnder(root_), std::vector<std::string>{});
  EXPECT_EQ(store_->Exists(ctx_, ref), false);

  cut = false;
  // The relay cut the connection: closing may report that, which is not
  // what this test checks.
  base::IgnoreError(store_->Close());
  // A closed store stays closed, so the second put needs a new one; it dials in the usual way,
  // without the cutting wrapper.
  store_ = *NewStore(RealOptions(peer_, root_, nullptr, relay_->port()));
  auto ok =
      PutWithResult(ctx_, *store_, ref,
                    *std::make_unique<format::BytesReader>(TestBytes(data)));
  ASSERT_TRUE(ok.has_value()) << ok.error().Message();
  EXPECT_TRUE(ok->written);
  // Exactly one file means that the temporary file was renamed and not left beside the object.
  EXPECT_EQ(FilesUnder(root_).size(), 1u);
}

TEST_F(SftpServerTest, RefusedConnectionIsNotRetried) {
  int port = tess::peers::FreeLoopbackPort();
  auto store = *NewStore(RealOptions(peer_, root_, nullptr, port));
  // Checks the wording of a real refused dial; the number of dials is counted with the fake client
  // in FailedDialIsReturnedAtOnceAndRetriedNextTime.
  auto r = store->Exists(ctx_, SomeRef());
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().Message().find("connection refused"), std::string::npos)
      << r.error().Message();
}

}  // namespace
}  // namespace reduvoduvi::blobstore::sftp
