/*
 * Drives the token authority through its public calls, in automatic mode over a state file in a
 * fresh temporary directory and in explicit mode with no file. Time comes from a clock that a test
 * sets by hand, so expiry is reached without waiting. Several authorities opened on one state path
 * play the part of several processes: they share only the file, its lock and the clock. The
 * automatic-mode tests mostly load a credential first, then move the clock or alter the file, and
 * look at what the next call returns.
 */
#include "tessarine/webauth/webauth.h"

#include <sys/stat.h>

#include <atomic>
#include <string>
#include <vector>

#include "base/files.h"
#include "base/oserror.h"
#include "base/paths.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "zodoriduvi/clistore/routines.h"

namespace tessarine::webauth {
namespace {

using ::testing::HasSubstr;

// A clock the test moves by hand.
struct FakeClock {
  // A whole second, so the times in the state file print without a fraction, as the exact text
  // compared in the first test needs.
  base::Time now = base::Time::Date(2026, 5, 1, 10, 0, 0, 0);
  Clock fn() {
    // The function reads `now` through this object's address: a later assignment is seen by every
    // authority already opened with it, and the clock must outlive them and stay where it is.
    return [this] { return now; };
  }
};

class AuthorityTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto d = base::TempDir::Create();
    ASSERT_TRUE(d.has_value());
    dir_ = std::make_unique<base::TempDir>(std::move(*d));
    // Neither conf nor conf/sub exists yet, so the authority has to create both. A test that
    // writes the state or lock file itself must make the directory first.
    state_ = dir_->path() + "/conf/sub/" + std::string(kStateFileName);
  }
  // Each call gives an authority with nothing loaded, which learns of an earlier one's token only
  // from the state file.
  std::unique_ptr<Authority> OpenAuto(
      std::chrono::nanoseconds wait = std::chrono::seconds(5)) {
    auto a = Authority::Open(ctx_, "", state_,
                             {.clock = clock_.fn(), .lock_wait = wait});
    EXPECT_TRUE(a.has_value());
    return std::move(*a);
  }
  mode_t Mode(const std::string& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    // Drops the file type bits, so that files and directories compare with plain permissions.
    return st.st_mode & 0777;
  }
  base::Context ctx_;
  FakeClock clock_;
  std::unique_ptr<base::TempDir> dir_;
  std::string state_;
};

TEST_F(AuthorityTest, FirstLoadWritesPrivateStateAndSecondProcessAdoptsIt) {
  auto a = OpenAuto();
  int calls = 0;
  a->SetRotationHandler([&](const Credential&) { ++calls; });
  auto c = a->Current(ctx_);
  ASSERT_TRUE(c.has_value()) << c.error().Message();
  // 43 characters is the length of 32 bytes in base64url without padding: 256 bits at 6 per
  // character, rounded up.
  EXPECT_EQ(c->token.size(), 43u);
  EXPECT_EQ(
      c->token.find_first_not_of(
          "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
      std::string::npos);
  EXPECT_EQ(c->generation, 1u);
  EXPECT_TRUE(c->automatic);
  EXPECT_FALSE(c->recovered);
  EXPECT_TRUE(c->expires_at.Equal(clock_.now.Add(std::chrono::hours(24))));
  EXPECT_EQ(Mode(state_), 0600u);
  EXPECT_EQ(Mode(dir_->path() + "/conf/sub"), 0700u);
  EXPECT_EQ(Mode(state_ + ".lock"), 0600u);
  // Making the very first token is no rotation: the handler was set before the load and still
  // heard nothing.
  EXPECT_EQ(calls, 0);

  auto text = base::ReadFile(state_);
  ASSERT_TRUE(text.has_value());
  // Compares every byte, which fixes the key order, the lack of spaces and the final newline for
  // other processes that read the file.
  EXPECT_EQ(*text, "{\"schemaVersion\":1,\"token\":\"" + c->token +
                       "\",\"issuedAt\":\"2026-05-01T10:00:00Z\","
                       "\"expiresAt\":\"2026-05-02T10:00:00Z\","
                       "\"generation\":1,\"automatic\":true}\n");
  struct stat before {};
  ASSERT_EQ(::stat(state_.c_str(), &before), 0);

  // One hour of the 24 is left, so the second authority must adopt the token as it stands.
  clock_.now = clock_.now.Add(std::chrono::hours(23));
  auto b = OpenAuto();
  auto c2 = b->Current(ctx_);
  ASSERT_TRUE(c2.has_value());
  EXPECT_EQ(c2->token, c->token);
  struct stat after {};
  ASSERT_EQ(::stat(state_.c_str(), &after), 0);
  // A file put in place by a rename has another inode number, so an equal one speaks against a
  // replacement.
  EXPECT_EQ(after.st_ino, before.st_ino) << "state file was rewritten";
}

TEST_F(AuthorityTest, ExpiredTokenRenewsOnceAndOldTokenIsExpiredThenRejected) {
  auto a = OpenAuto();
  std::vector<Credential> rotated;
  a->SetRotationHandler([&](const Credential& c) { rotated.push_back(c); });
  auto first = a->Current(ctx_);
  ASSERT_TRUE(first.has_value());
  std::string old_cookie = Authority::SessionValue(*first);

  // Expiry is inclusive.
  clock_.now = first->expires_at;
  // This one call renews the token and still recognises the old one: the status speaks of the
  // value presented, the credential is already generation 2.
  Authentication r = a->Authenticate(ctx_, first->token, "");
  ASSERT_TRUE(r.err.ok()) << r.err.Message();
  EXPECT_EQ(r.status, Status::kExpired);
  EXPECT_EQ(r.credential.generation, 2u);
  EXPECT_NE(r.credential.token, first->token);
  ASSERT_EQ(rotated.size(), 1u);
  EXPECT_EQ(rotated[0].token, r.credential.token);

  // kExpired is answered only by the call that renewed. From here on generation 2 is current, and
  // the old token and its cookie are simply wrong values.
  EXPECT_EQ(a->Authenticate(ctx_, first->token, "").status, Status::kRejected);
  EXPECT_EQ(a->Authenticate(ctx_, "", old_cookie).status, Status::kRejected);
  EXPECT_EQ(a->Authenticate(ctx_, r.credential.token, "").status,
            Status::kAccepted);
  EXPECT_EQ(
      a->Authenticate(ctx_, "", Authority::SessionValue(r.credential)).status,
      Status::kAccepted);
  EXPECT_EQ(a->Authenticate(ctx_, "", "").status, Status::kRejected);
  // The calls since the renewal, refusals included, rotated nothing more.
  EXPECT_EQ(rotated.size(), 1u);
}

// TryAccept agrees with Authenticate wherever it answers, and leaves to it
// the first load, a renewal at expiry (inclusive) and every refusal.
TEST_F(AuthorityTest, TryAcceptOnlyAcceptsWhatNeedsNoFileOrWait) {
  auto a = OpenAuto();
  EXPECT_FALSE(a->TryAccept("anything-at-all-0123456789", ""))
      << "nothing loaded yet";
  auto first = a->Current(ctx_);
  ASSERT_TRUE(first.has_value());
  const std::string cookie = Authority::SessionValue(*first);
  // One right value is enough, so a wrong bearer does not spoil a good cookie. The raw token is no
  // good as a cookie, which must hold the session value derived from it.
  struct Case {
    std::string bearer, cookie;
    bool accepted;
  } cases[] = {
      {first->token, "", true},
      {"", cookie, true},
      {"wrong", cookie, true},
      {first->token + "x", "", false},
      {first->token.substr(1), "", false},
      {"", first->token, false},
      {"", "", false},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.bearer + " / " + tc.cookie);
    EXPECT_EQ(a->TryAccept(tc.bearer, tc.cookie), tc.accepted);
    // The clock stands still during the loop, so Authenticate renews nothing and both calls judge
    // the same credential.
    EXPECT_EQ(
        a->Authenticate(ctx_, tc.bearer, tc.cookie).status == Status::kAccepted,
        tc.accepted);
  }
  clock_.now = first->expires_at.Add(std::chrono::seconds(-1));
  EXPECT_TRUE(a->TryAccept(first->token, ""));
  clock_.now = first->expires_at;
  EXPECT_FALSE(a->TryAccept(first->token, "")) << "expiry renews";
  Authentication r = a->Authenticate(ctx_, first->token, "");
  EXPECT_EQ(r.status, Status::kExpired);
  // The renewal inside Authenticate has already replaced what TryAccept reads, without another
  // load.
  EXPECT_TRUE(a->TryAccept(r.credential.token, ""));
  EXPECT_TRUE(a->TryAccept("", Authority::SessionValue(r.credential)));
  EXPECT_FALSE(a->TryAccept(first->token, ""));
  EXPECT_FALSE(a->TryAccept("", cookie));
  // Here the replaced token had not expired, and TryAccept must drop it all the same.
  auto next = a->Rotate(ctx_);
  ASSERT_TRUE(next.has_value());
  EXPECT_TRUE(a->TryAccept(next->token, ""));
  EXPECT_FALSE(a->TryAccept(r.credential.token, ""));
}

TEST_F(AuthorityTest, CookieOfExpiredTokenIsExpiredRightAfterExpiry) {
  auto a = OpenAuto();
  auto first = a->Current(ctx_);
  ASSERT_TRUE(first.has_value());
  clock_.now = first->expires_at.Add(std::chrono::seconds(1));
  Authentication r = a->Authenticate(ctx_, "", Authority::SessionValue(*first));
  EXPECT_EQ(r.status, Status::kExpired);
}

TEST_F(AuthorityTest, RenewalAdoptsTokenAnotherProcessAlreadyRenewed) {
  auto a = OpenAuto();
  auto b = OpenAuto();
  auto first = a->Current(ctx_);
  ASSERT_TRUE(first.has_value());
  // Loads generation 1 from the file before expiry, so that both authorities hold the same token
  // when the clock moves.
  ASSERT_TRUE(b->Current(ctx_).has_value());
  clock_.now = first->expires_at;
  auto renewed = b->Current(ctx_);
  ASSERT_TRUE(renewed.has_value());
  int calls = 0;
  a->SetRotationHandler([&](const Credential&) { ++calls; });
  auto adopted = a->Current(ctx_);
  ASSERT_TRUE(adopted.has_value());
  EXPECT_EQ(adopted->token, renewed->token);
  EXPECT_EQ(adopted->generation, 2u);
  // The handler runs when this authority's token changes, even though the other one generated it.
  EXPECT_EQ(calls, 1);
}

TEST_F(AuthorityTest, InvalidStateIsReplacedAndMarkedRecovered) {
  const std::string tok(43, 'a');
  // Issued an hour before the clock's 10:00 and so good for 23 hours more. Generation 7 tells an
  // adopted state from a fresh one, which starts at 1.
  const std::string good = "{\"schemaVersion\":1,\"token\":\"" + tok +
                           "\",\"issuedAt\":\"2026-05-01T09:00:00Z\","
                           "\"expiresAt\":\"2026-05-02T09:00:00Z\","
                           "\"generation\":7,\"automatic\":true}";
  // The expiry case is off by a single second: 86,401 after issue instead of 86,400. The oversized
  // case puts its 9,000 spaces before the closing brace, so it is still well-formed JSON and only
  // its length is wrong.
  struct Case {
    const char* name;
    std::string content;
  } cases[] = {
      {"trailing value", good + "\n{}"},
      {"unknown key", "{\"schemaVersion\":1,\"x\":1}"},
      {"generation 0",
       "{\"schemaVersion\":1,\"token\":\"" + tok +
           "\",\"issuedAt\":\"2026-05-01T09:00:00Z\","
           "\"expiresAt\":\"2026-05-02T09:00:00Z\",\"automatic\":true}"},
      {"expiry one second off", "{\"schemaVersion\":1,\"token\":\"" + tok +
                                    "\",\"issuedAt\":\"2026-05-01T09:00:00Z\","
                                    "\"expiresAt\":\"2026-05-02T09:00:01Z\","
                                    "\"generation\":7,\"automatic\":true}"},
      {"not automatic",
       "{\"schemaVersion\":1,\"token\":\"" + tok +
           "\",\"issuedAt\":\"2026-05-01T09:00:00Z\","
           "\"expiresAt\":\"2026-05-02T09:00:00Z\",\"generation\":7}"},
      {"short token",
       "{\"schemaVersion\":1,\"token\":\"abc\","
       "\"issuedAt\":\"2026-05-01T09:00:00Z\","
       "\"expiresAt\":\"2026-05-02T09:00:00Z\","
       "\"generation\":7,\"automatic\":true}"},
      {"over 8193 bytes",
       good.substr(0, good.size() - 1) + std::string(9000, ' ') + "}"},
      {"not json", "garbage"},
  };
  ASSERT_TRUE(base::MkdirAll(base::PathDir(state_), 0700).ok());
  // The valid object alone is adopted, which shows the cases fail only on
  // what each one changes.
  ASSERT_TRUE(base::WriteFile(state_, good + "\n", 0600).ok());
  {
    auto c = OpenAuto()->Current(ctx_);
    ASSERT_TRUE(c.has_value());
    EXPECT_EQ(c->token, tok);
    EXPECT_EQ(c->generation, 7u);
  }
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    ASSERT_TRUE(base::WriteFile(state_, tc.content, 0600).ok());
    // Sets the bits whatever the umask or the existing file's mode: with others the load would
    // fail on permissions instead of replacing the content.
    ASSERT_EQ(::chmod(state_.c_str(), 0600), 0);
    auto c = OpenAuto()->Current(ctx_);
    ASSERT_TRUE(c.has_value()) << c.error().Message();
    EXPECT_TRUE(c->recovered);
    // Not 8: nothing is carried over from an invalid state, its generation included.
    EXPECT_EQ(c->generation, 1u);
    EXPECT_NE(c->token, tok);
    EXPECT_EQ(Mode(state_), 0600u);
  }
}

TEST_F(AuthorityTest, StateReadableByOthersIsRefusedAndKept) {
  auto a = OpenAuto();
  ASSERT_TRUE(a->Current(ctx_).has_value());
  ASSERT_EQ(::chmod(state_.c_str(), 0644), 0);
  auto before = base::ReadFile(state_);
  auto b = OpenAuto()->Current(ctx_);
  ASSERT_FALSE(b.has_value());
  EXPECT_EQ(b.error().Message(),
            "read web credential state: credential state permissions must be "
            "0600, got 0644");
  // Wrong permissions, unlike wrong content, are not recovered from: the load fails and the token
  // in the file stays as it was.
  EXPECT_EQ(base::ReadFile(state_).value(), before.value());
}

TEST_F(AuthorityTest, RotateReplacesValidTokenWithNextGeneration) {
  auto a = OpenAuto();
  int calls = 0;
  a->SetRotationHandler([&](const Credential&) { ++calls; });
  auto first = a->Current(ctx_);
  ASSERT_TRUE(first.has_value());
  auto next = a->Rotate(ctx_);
  ASSERT_TRUE(next.has_value());
  EXPECT_EQ(next->generation, 2u);
  EXPECT_NE(next->token, first->token);
  EXPECT_EQ(calls, 1);
  // A fresh authority can know the new token only from the file, so Rotate has stored it by the
  // time it returns.
  EXPECT_EQ(OpenAuto()->Current(ctx_)->token, next->token);
}

TEST_F(AuthorityTest, RotateBeforeAnyLoadCreatesTheStateDirectory) {
  // With no state to follow, a forced rotation counts from 1, just as a first load does.
  auto next = OpenAuto()->Rotate(ctx_);
  ASSERT_TRUE(next.has_value()) << next.error().Message();
  EXPECT_EQ(next->generation, 1u);
}

TEST_F(AuthorityTest, HeldStateLockFailsWithinTheWaitLimit) {
  ASSERT_TRUE(base::MkdirAll(base::PathDir(state_), 0700).ok());
  // An flock belongs to the open file, not to the process, so holding it here blocks the authority
  // as another process would. `held` has to live until the end of the test.
  auto held = zodoriduvi::clistore::LockFile(ctx_, state_ + ".lock", {});
  ASSERT_TRUE(held.has_value());
  // Replaces the default wait of 5 seconds, which the test would otherwise sit out in full.
  auto a = OpenAuto(std::chrono::milliseconds(100));
  Authentication r = a->Authenticate(ctx_, "x", "");
  EXPECT_TRUE(base::Is(r.err, kErrStateLocked));
  // The bearer could not be compared with anything, so the status stays at refusal and `err` tells
  // why.
  EXPECT_EQ(r.status, Status::kRejected);
}

TEST(ExplicitAuthority, NeverExpiresAndCannotRotate) {
  FakeClock clock;
  base::Context ctx;
  const std::string token = "explicit-token-0123456789abcdef";
  auto a = Authority::Open(ctx, token, "", {.clock = clock.fn()});
  ASSERT_TRUE(a.has_value());
  auto c = (*a)->Current(ctx);
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(c->generation, 0u);
  EXPECT_FALSE(c->automatic);
  // With no expiry of its own to go by, an explicit token's cookie gets 365 days from the clock's
  // present time, or 31,536,000 seconds.
  CookieLife life = (*a)->CookieLifetime(*c);
  EXPECT_TRUE(life.expiry.Equal(clock.now.Add(std::chrono::hours(365 * 24))));
  EXPECT_EQ(life.max_age, 365 * 86400);
  auto r = (*a)->Rotate(ctx);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(),
            "an explicit web token cannot be rotated automatically");
  // 1,000 days on, far past both the 24 hours of an automatic token and the cookie's year.
  clock.now = clock.now.Add(std::chrono::hours(24 * 1000));
  EXPECT_EQ((*a)->Authenticate(ctx, token, "").status, Status::kAccepted);
  EXPECT_EQ((*a)->Authenticate(ctx, token + "x", "").status, Status::kRejected);
  EXPECT_EQ((*a)->Authenticate(ctx, "", "").status, Status::kRejected);
  EXPECT_TRUE((*a)->TryAccept(token, ""));
  EXPECT_TRUE((*a)->TryAccept("", Authority::SessionValue(*c)));
  EXPECT_FALSE((*a)->TryAccept(token + "x", ""));
}

TEST(ExplicitAuthority, OpenRefusesBadArguments) {
  base::Context ctx;
  // The 30-character token is valid alone, so that case fails only for naming a path as well.
  // Lengths 23 and 4097 lie one outside the range, and the token with a space has a permitted
  // length of 41.
  struct Case {
    std::string token, path, message;
  } cases[] = {
      {"", "", "provide exactly one of token or state path"},
      {std::string(30, 'a'), "/x",
       "provide exactly one of token or state path"},
      {std::string(23, 'a'), "",
       "web token must contain 24..4096 non-whitespace characters"},
      {std::string(4097, 'a'), "",
       "web token must contain 24..4096 non-whitespace characters"},
      {std::string(20, 'a') + " " + std::string(20, 'a'), "",
       "web token must contain 24..4096 non-whitespace characters"},
  };
  for (const Case& tc : cases) {
    auto a = Authority::Open(ctx, tc.token, tc.path);
    ASSERT_FALSE(a.has_value());
    EXPECT_EQ(a.error().Message(), tc.message);
  }
  // The upper bound itself is allowed.
  EXPECT_TRUE(Authority::Open(ctx, std::string(4096, 'a'), "").has_value());
}

TEST(SessionValue, IsFixedHmacOfTheToken) {
  // The session value depends on the token alone, so bare credentials that no authority issued
  // will do.
  Credential a, b;
  a.token = std::string(30, 'a');
  b.token = std::string(30, 'b');
  std::string va = Authority::SessionValue(a);
  // An HMAC-SHA256 is 32 bytes, hence the same 43 characters as a generated token, whatever the
  // length of the key.
  EXPECT_EQ(va.size(), 43u);
  EXPECT_EQ(va, Authority::SessionValue(a));
  EXPECT_NE(va, Authority::SessionValue(b));
}

}  // namespace
}  // namespace tessarine::webauth
