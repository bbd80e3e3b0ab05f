#include "internal/httpserve/httpserve.h"

#include <atomic>
#include <future>
#include <thread>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "internal/httpserve/test_client.h"

namespace internal::httpserve {
namespace {

using namespace std::chrono_literals;
using testing::Do;
using ::testing::HasSubstr;
using testing::Raw;
using testing::TestConn;

// Runs Serve on a thread until Stop().
class Running {
 public:
  Running(Handler handler, ServeOptions options = {})
      : handler_(std::move(handler)), scope_(base::Context()) {
    auto l = Listener::Listen("127.0.0.1:0");
    EXPECT_TRUE(l.has_value());
    port_ = l->port();
    listener_ = std::move(*l);
    done_ = std::async(std::launch::async, [this, options] {
      return Serve(scope_.ctx(), listener_, handler_, options);
    });
  }
  ~Running() { IgnoreStop(); }
  int port() const { return port_; }
  base::Error Stop() {
    scope_.Cancel();
    if (!done_.valid()) return {};
    return done_.get();
  }

 private:
  void IgnoreStop() { base::IgnoreError(Stop()); }
  Handler handler_;
  base::CancelScope scope_;
  Listener listener_;
  int port_ = 0;
  std::future<base::Error> done_;
};

void Echo(Response& w, const Request& r) {
  w.header.Set("Content-Type", "text/plain");
  w.Write(r.method + " " + r.path + " q=" + r.QueryValue("q") + " c=" +
          r.CookieValue("sid") + " host=" + r.Host() + " body=" + r.body);
}

TEST(Serve, KeepAliveConnectionCarriesSeveralRequests) {
  Running s(Echo);
  TestConn c;
  ASSERT_TRUE(c.Connect(s.port()));
  ASSERT_TRUE(c.Send(Raw("GET", "/a%20b?q=x%2By&q=2", "h:1",
                         "Cookie: other=1; sid=\"v1\"\r\n")));
  auto r1 = c.Read();
  ASSERT_TRUE(r1.has_value());
  EXPECT_EQ(r1->status, 200);
  EXPECT_EQ(r1->body, "GET /a b q=x+y c=v1 host=h:1 body=");
  ASSERT_TRUE(c.Send(Raw("POST", "/p", "h", "", "hello")));
  auto r2 = c.Read();
  ASSERT_TRUE(r2.has_value());
  EXPECT_EQ(r2->body, "POST /p q= c= host=h body=hello");
  EXPECT_FALSE(r2->Header("Date").empty());
}

TEST(Serve, MalformedRequestsAreRefusedBeforeTheHandler) {
  std::atomic<int> calls{0};
  ServeOptions o;
  o.max_body_bytes = 16;
  Running s([&](Response&, const Request&) { ++calls; }, o);
  struct Case {
    std::string raw;
    int status;
  } cases[] = {
      {"GARBAGE\r\n\r\n", 400},
      {"GET /x HTTP/1.1\r\n\r\n", 400},  // no Host
      {"GET /x HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", 400},
      {Raw("POST", "/x", "h", "", std::string(17, 'x')), 413},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.raw);
    auto r = Do(s.port(), tc.raw);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->status, tc.status);
  }
  EXPECT_EQ(calls.load(), 0);
}

TEST(Serve, SlowHeaderClientIsCutOffWhileOthersAreServed) {
  ServeOptions o;
  o.read_header_timeout = 400ms;
  Running s(Echo, o);
  TestConn slow;
  ASSERT_TRUE(slow.Connect(s.port()));
  std::string req = Raw("GET", "/", "h");
  auto start = std::chrono::steady_clock::now();
  bool cut = false;
  for (size_t i = 0; i < req.size() - 1; ++i) {
    if (!slow.Send(req.substr(i, 1))) {
      cut = true;
      break;
    }
    // Others are answered while the slow client dribbles.
    auto r = Do(s.port(), Raw("GET", "/fast", "h"));
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->status, 200);
    if (slow.ClosedWithin(100ms)) {
      cut = true;
      break;
    }
  }
  EXPECT_TRUE(cut || slow.ClosedWithin(1000ms));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
}

TEST(Serve, HundredIdleKeepAliveConnectionsDoNotStarveOthers) {
  Running s(Echo);
  std::vector<TestConn> idle(100);
  for (TestConn& c : idle) {
    ASSERT_TRUE(c.Connect(s.port()));
    ASSERT_TRUE(c.Send(Raw("GET", "/", "h")));
    ASSERT_TRUE(c.Read().has_value());
  }
  for (int i = 0; i < 50; ++i) {
    auto r = Do(s.port(), Raw("GET", "/more", "h"));
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->status, 200);
  }
  // The idle ones still work.
  ASSERT_TRUE(idle[42].Send(Raw("GET", "/again", "h")));
  EXPECT_TRUE(idle[42].Read().has_value());
}

TEST(Serve, IdleConnectionClosesAfterIdleTime) {
  ServeOptions o;
  o.idle_timeout = 300ms;
  Running s(Echo, o);
  TestConn c;
  ASSERT_TRUE(c.Connect(s.port()));
  ASSERT_TRUE(c.Send(Raw("GET", "/", "h")));
  ASSERT_TRUE(c.Read().has_value());
  EXPECT_TRUE(c.ClosedWithin(2000ms));
}

TEST(Serve, StopEndsRequestContextsAndLetsTheirAnswersOut) {
  std::promise<void> started;
  Running s([&](Response& w, const Request& r) {
    if (r.path == "/wait") {
      started.set_value();
      base::Error e = r.ctx.Wait();
      w.status = 503;
      w.Write(e.Message());
    }
  });
  TestConn idle;
  ASSERT_TRUE(idle.Connect(s.port()));
  ASSERT_TRUE(idle.Send(Raw("GET", "/", "h")));
  ASSERT_TRUE(idle.Read().has_value());
  TestConn busy;
  ASSERT_TRUE(busy.Connect(s.port()));
  ASSERT_TRUE(busy.Send(Raw("GET", "/wait", "h")));
  started.get_future().wait();
  base::Error err = s.Stop();
  EXPECT_TRUE(err.ok()) << err.Message();
  auto r = busy.Read(2000ms);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->status, 503);
  EXPECT_EQ(r->body, "context canceled");
  EXPECT_EQ(r->Header("Connection"), "close");
  EXPECT_TRUE(idle.ClosedWithin(1000ms));
}

TEST(Serve, StopClosesConnectionsOfHandlersPastTheLimit) {
  ServeOptions o;
  o.shutdown_timeout = 200ms;
  std::promise<void> started;
  Running s(
      [&](Response&, const Request&) {
        started.set_value();
        std::this_thread::sleep_for(800ms);  // ignores its context
      },
      o);
  TestConn busy;
  ASSERT_TRUE(busy.Connect(s.port()));
  ASSERT_TRUE(busy.Send(Raw("GET", "/", "h")));
  started.get_future().wait();
  auto t0 = std::chrono::steady_clock::now();
  base::Error err = s.Stop();
  EXPECT_TRUE(base::Is(err, kErrShutdownTimeout)) << err.Message();
  EXPECT_FALSE(busy.Read(1000ms).has_value());
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s);
}

TEST(Listener, AddressesAndErrors) {
  auto any = Listener::Listen(":0");
  ASSERT_TRUE(any.has_value()) << any.error().Message();
  EXPECT_EQ(any->ip(), "::");
  EXPECT_EQ(any->Addr(), "[::]:" + std::to_string(any->port()));

  auto lo = Listener::Listen("127.0.0.1:0");
  ASSERT_TRUE(lo.has_value());
  std::string taken = "127.0.0.1:" + std::to_string(lo->port());
  auto again = Listener::Listen(taken);
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().Message(),
            "listen tcp " + taken + ": bind: address already in use");

  struct Split {
    const char* in;
    bool ok;
    const char* host;
    const char* port;
  } splits[] = {
      {"127.0.0.1:0", true, "127.0.0.1", "0"},
      {":8080", true, "", "8080"},
      {"[::1]:80", true, "::1", "80"},
      {"8080", false, "", ""},
      {"::1:80", false, "", ""},
      {"[::1]", false, "", ""},
  };
  for (const Split& tc : splits) {
    std::string h, p;
    EXPECT_EQ(SplitHostPort(tc.in, &h, &p), tc.ok) << tc.in;
    if (tc.ok) {
      EXPECT_EQ(h, tc.host);
      EXPECT_EQ(p, tc.port);
    }
  }
}

TEST(ParseForm, DecodesFieldsInOrder) {
  auto f = ParseForm("ticket=a%2Bb&x=1+2&ticket=second&&flag");
  ASSERT_TRUE(f.has_value());
  ASSERT_EQ(f->size(), 4u);
  EXPECT_EQ((*f)[0], std::make_pair(std::string("ticket"), std::string("a+b")));
  EXPECT_EQ((*f)[1].second, "1 2");
  EXPECT_EQ((*f)[3], std::make_pair(std::string("flag"), std::string("")));
  EXPECT_FALSE(ParseForm("a=%zz").has_value());
}

}  // namespace
}  // namespace internal::httpserve
