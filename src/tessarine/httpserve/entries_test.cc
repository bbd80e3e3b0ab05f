/*
 * Checks how tickets are issued, refused, spent and expired, using a hand-driven clock, and runs
 * the origin check over a table of accepted and refused texts.
 */
#include "tessarine/httpserve/entries.h"

#include "gtest/gtest.h"

namespace tessarine::httpserve {
namespace {

TEST(EntryRegistry, TicketIsOneTimeOriginBoundAndLivesThirtySeconds) {
  base::Time now = base::Time::Date(2026, 5, 1, 10, 0, 0, 0);
  // The clock reads the local `now` by reference, so assigning to that variable ages the tickets
  // without any sleeping.
  EntryRegistry reg([&] { return now; });
  auto t = reg.Issue({"id", "sig", "d", "http://a:1", {}});
  ASSERT_TRUE(t.has_value());
  EXPECT_EQ(t->size(), 43u);
  // Wrong origins leave the ticket unspent.
  for (const char* o : {"http://a:1/", "http://a:2", "", "https://a:1"}) {
    // Origins are compared as whole texts: a trailing slash, another port or another scheme each
    // makes a different origin.
    EXPECT_TRUE(base::Is(reg.Consume(*t, o).error(), kErrEntryInvalid)) << o;
  }
  auto e = reg.Consume(*t, "http://a:1");
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(e->id, "id");
  EXPECT_FALSE(reg.Consume(*t, "http://a:1").has_value());

  auto late = reg.Issue({"id", "sig", "d", "http://a:1", {}});
  ASSERT_TRUE(late.has_value());
  // Exactly 30 seconds later, not 31: a ticket is dead at the instant of its expiry.
  now = now.Add(std::chrono::seconds(30));
  EXPECT_FALSE(reg.Consume(*late, "http://a:1").has_value());
}

TEST(EntryRegistry, AtMost128LiveTicketsUntilTheFirstExpire) {
  base::Time now = base::Time::Date(2026, 5, 1, 10, 0, 0, 0);
  EntryRegistry reg([&] { return now; });
  for (int i = 0; i < 128; ++i) {
    ASSERT_TRUE(reg.Issue({"id", "s", "", "http://a", {}}).has_value()) << i;
  }
  auto over = reg.Issue({"id", "s", "", "http://a", {}});
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error().Message(), "entry ticket budget exhausted");
  // All 128 tickets share one expiry, so this step kills them together and the next Issue sweeps
  // them before counting.
  now = now.Add(std::chrono::seconds(30));
  EXPECT_TRUE(reg.Issue({"id", "s", "", "http://a", {}}).has_value());
}

TEST(ValidOrigin, OnlySchemeHostAndPort) {
  struct Case {
    const char* origin;
    bool ok;
  } cases[] = {
      {"http://nas.lan:9000", true},
      {"https://10.0.0.2", true},
      {"http://[::1]:80", true},
      {"http://a/", false},
      {"http://a/x", false},
      {"http://a?x", false},
      {"http://a#f", false},
      {"http://u@a", false},
      {"ftp://a", false},
      {"http://", false},
      {"a", false},
      {"", false},
  };
  for (const Case& tc : cases) {
    EXPECT_EQ(ValidOrigin(tc.origin), tc.ok) << tc.origin;
  }
}

}  // namespace
}  // namespace tessarine::httpserve
