/*
 * Runs Serve on real loopback connections and checks what a client sees on the wire: answers,
 * statuses, kept or closed connections and time limits. Most tests start a Running, whose thread
 * executes Serve on a port chosen by the system, then talk to it through TestConn or Do, and its
 * destructor stops the server. Handlers run on other threads, so tests share atomics, promises and
 * futures with them and wait on a promise before stopping or disconnecting. Those shared objects
 * are declared before the Running so that they outlive its handlers. The last tests call the
 * stream collector, the listener and the parsers directly, without a server.
 */
#include "internal/httpserve/httpserve.h"

#include <atomic>
#include <future>
#include <stdexcept>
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
  // Binds the listener before the thread starts, so the port is known and clients can connect as
  // soon as the constructor returns. The members the thread reads through `this` are all set by
  // then; `options` is captured by value because the parameter is gone before Serve ends.
  Running(Handler handler, ServeOptions options = {},
          InlineHandler try_inline = {})
      : handler_(std::move(handler)),
        try_inline_(std::move(try_inline)),
        scope_(base::Context()) {
    auto l = Listener::Listen("127.0.0.1:0");
    EXPECT_TRUE(l.has_value());
    port_ = l->port();
    listener_ = std::move(*l);
    done_ = std::async(std::launch::async, [this, options] {
      return Serve(scope_.ctx(), listener_, handler_, try_inline_, options);
    });
  }
  ~Running() { IgnoreStop(); }
  int port() const { return port_; }
  // Cancels the context, then blocks until Serve has returned. get() leaves the future invalid, so
  // a second call, such as the destructor's after a test's own Stop, finds nothing to wait for and
  // returns an empty error.
  base::Error Stop() {
    scope_.Cancel();
    if (!done_.valid()) return {};
    return done_.get();
  }

 private:
  void IgnoreStop() { base::IgnoreError(Stop()); }
  Handler handler_;
  InlineHandler try_inline_;
  base::CancelScope scope_;
  Listener listener_;
  int port_ = 0;
  std::future<base::Error> done_;
};

// Puts every decoded part of the request into one line, so a single body comparison checks path,
// query, cookie, host and body together.
void Echo(Response& w, const Request& r) {
  w.header.Set("Content-Type", "text/plain");
  w.Write(r.method + " " + r.path + " q=" + r.QueryValue("q") +
          " c=" + r.CookieValue("sid") + " host=" + r.Host() +
          " body=" + std::string(r.Body(1 << 20)));
}

TEST(Serve, KeepAliveConnectionCarriesSeveralRequests) {
  Running s(Echo);
  TestConn c;
  ASSERT_TRUE(c.Connect(s.port()));
  // Covers the decoding rules at once: %20 in the path becomes a space, %2B in the query becomes
  // '+', the first of the two `q` values wins, and the cookie loses its quotes.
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
  // The last case sends 17 bytes, one over this limit, and so gets 413.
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
  // One count for all the cases: a single refused request reaching the handler would show here.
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
  // Stops one byte short, so the header block never completes and only the timeout can end the
  // connection.
  for (size_t i = 0; i < req.size() - 1; ++i) {
    // The server may close between two rounds, so a failed send counts as being cut off too.
    if (!slow.Send(req.substr(i, 1))) {
      cut = true;
      break;
    }
    // Others are answered while the slow client dribbles.
    auto r = Do(s.port(), Raw("GET", "/fast", "h"));
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->status, 200);
    // This wait paces the client at about one byte per 100 ms. A limit restarted by each byte
    // would never run out at that pace; one counted for the whole header passes after about four
    // rounds.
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
    // A full exchange first, so each connection is idle between requests rather than still waiting
    // for its first header. With at most 8 I/O threads by default, 100 such connections have to
    // share them.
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
  // The close is awaited for 2 s below, which is less than the default header timeout of 5 s, so
  // only this limit can explain it.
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
    // Only this path touches the promise: a second set_value would throw, and the idle
    // connection's request to "/" runs through the same handler.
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
  // Without this wait the stop could come before the request is read, and there would be no
  // running handler to test.
  started.get_future().wait();
  base::Error err = s.Stop();
  EXPECT_TRUE(err.ok()) << err.Message();
  // Serve has already returned here, so the answer must have been sent before the connection was
  // closed.
  auto r = busy.Read(2000ms);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->status, 503);
  EXPECT_EQ(r->body, "context canceled");
  EXPECT_EQ(r->Header("Connection"), "close");
  EXPECT_TRUE(idle.ClosedWithin(1000ms));
}

TEST(Serve, StopClosesConnectionsOfHandlersPastTheLimit) {
  ServeOptions o;
  // A quarter of the handler's 800 ms sleep, so the limit passes while the handler is still
  // running.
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
  // Returns only once the sleeping handler has ended, although its connection is closed earlier,
  // at the 200 ms limit.
  base::Error err = s.Stop();
  EXPECT_TRUE(base::Is(err, kErrShutdownTimeout)) << err.Message();
  EXPECT_FALSE(busy.Read(1000ms).has_value());
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s);
}

// Requests without a body may be answered by the inline handler on the I/O
// thread; what it declines goes to the handler threads, without whatever
// it wrote first. A throwing inline handler answers 500; a cut or aborted
// collected stream closes the connection instead of looking whole.
TEST(Inline, AnswersOrHandsTheRequestOn) {
  std::atomic<int> offered{0};
  Running s(
      [](Response& w, const Request& r) {
        // The "pool" prefix shows that a handler thread answered; the inline handler writes
        // "inline" instead.
        w.Write("pool " + r.path + " " + std::string(r.Body(100)));
      },
      {},
      [&](Response& w, const Request& r) {
        ++offered;
        if (r.path == "/throw") throw std::runtime_error("boom");
        if (r.path == "/cut") {
          ResponseWriter& out = w.Stream();
          // Declares 10 bytes but writes 5, so the collected answer is short and must not be sent
          // as if complete.
          out.header().Set("Content-Length", "10");
          base::IgnoreError(out.Write("12345"));
          return true;
        }
        if (r.path == "/abort") {
          base::IgnoreError(w.Stream().Write("x"));
          // Stream() is called a second time and must give the same stream, so that the abort also
          // covers the "x" already written.
          w.Stream().Abort();
          return true;
        }
        // Writes a header and some body before declining. The exact body and header checks on
        // /slow below fail if either leaks into the handler's answer.
        if (r.path != "/fast") {
          w.header.Set("X-Dropped", "1");
          w.Write("dropped");
          return false;
        }
        w.Write(std::string("inline ") + (r.ctx.Done() ? "ended" : "live"));
        return true;
      });
  TestConn c;
  ASSERT_TRUE(c.Connect(s.port()));
  // Twice on one connection, to show that it stays usable after an inline answer.
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(c.Send(Raw("GET", "/fast", "h")));
    auto r = c.Read();
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->body, "inline live");
    EXPECT_FALSE(r->Header("Date").empty());
  }
  ASSERT_TRUE(c.Send(Raw("GET", "/slow", "h")));
  auto slow = c.Read();
  ASSERT_TRUE(slow.has_value());
  EXPECT_EQ(slow->body, "pool /slow ");
  EXPECT_FALSE(slow->HasHeader("X-Dropped"));
  int before = offered.load();
  // The path is one the inline handler would answer, so only the body can send this request to the
  // pool.
  ASSERT_TRUE(c.Send(Raw("POST", "/fast", "h", "", "hi")));
  auto post = c.Read();
  ASSERT_TRUE(post.has_value());
  EXPECT_EQ(post->body, "pool /fast hi");
  EXPECT_EQ(offered.load(), before) << "a request with a body was offered";

  auto thrown = Do(s.port(), Raw("GET", "/throw", "h"));
  ASSERT_TRUE(thrown.has_value());
  EXPECT_EQ(thrown->status, 500);
  EXPECT_FALSE(Do(s.port(), Raw("GET", "/cut", "h")).has_value());
  EXPECT_FALSE(Do(s.port(), Raw("GET", "/abort", "h")).has_value());

  // A stop closes a connection that an inline answer left idle.
  ASSERT_TRUE(c.Send(Raw("GET", "/fast", "h")));
  ASSERT_TRUE(c.Read().has_value());
  base::Error err = s.Stop();
  EXPECT_TRUE(err.ok()) << err.Message();
  EXPECT_TRUE(c.ClosedWithin(1000ms));
}

// A handler that blocks holds only its own thread: with a single I/O
// thread, requests on other connections, answered inline or by another
// handler thread, still go out while it waits.
TEST(Inline, BlockingHandlerDoesNotDelayOtherConnections) {
  ServeOptions o;
  // With a single I/O thread every connection shares it, so a handler blocking that thread would
  // stall all the requests below.
  o.io_threads = 1;
  std::promise<void> started;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  Running s(
      [&](Response& w, const Request& r) {
        if (r.path == "/block") {
          started.set_value();
          // Bounded, because a failed ASSERT returns before the release: the destructor then waits
          // for this handler, which has to end by itself.
          released.wait_for(20s);
        }
        w.Write(r.path);
      },
      o,
      [](Response& w, const Request& r) {
        if (r.path != "/cheap") return false;
        w.Write("cheap");
        return true;
      });
  TestConn blocked;
  ASSERT_TRUE(blocked.Connect(s.port()));
  ASSERT_TRUE(blocked.Send(Raw("GET", "/block", "h")));
  started.get_future().wait();
  // Were they queued behind the blocked handler, these would wait until the
  // release below, which comes only after them.
  for (int i = 0; i < 20; ++i) {
    auto cheap = Do(s.port(), Raw("GET", "/cheap", "h"));
    ASSERT_TRUE(cheap.has_value());
    EXPECT_EQ(cheap->body, "cheap");
  }
  // The inline handler declines this path, so it needs a second handler thread while the first is
  // still blocked.
  auto other = Do(s.port(), Raw("GET", "/other", "h"));
  ASSERT_TRUE(other.has_value());
  EXPECT_EQ(other->body, "/other");
  release.set_value();
  auto r = blocked.Read();
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->body, "/block");
}

// A streamed answer: chunked without a length, framed by its length with
// one, and cut (never complete-looking) when the handler aborts.
TEST(Stream, ChunkedLengthAndAbortedAnswers) {
  Running s([](Response& w, const Request& r) {
    ResponseWriter& out = w.Stream();
    out.header().Set("Content-Type", "application/octet-stream");
    if (r.path == "/length" || r.path == "/cut-length") {
      out.header().Set("Content-Length", "10");
    }
    out.WriteHeader(r.path == "/created" ? 201 : 200);
    base::Error first = out.Write("hello");
    EXPECT_TRUE(first.ok())
        << r.method << " " << r.path << ": " << first.Message();
    if (r.path.starts_with("/cut")) return out.Abort();
    // Brings the body to 10 bytes, exactly the length declared for /length.
    base::IgnoreError(out.Write("world"));
    // Limited to GET because the HEAD request below uses the same path, and its answer carries no
    // body to overrun.
    if (r.path == "/length" && r.method == "GET") {
      // Past the declared length: refused, nothing more is sent.
      EXPECT_FALSE(out.Write("!").ok());
    }
  });
  TestConn c;
  ASSERT_TRUE(c.Connect(s.port()));
  ASSERT_TRUE(c.Send(Raw("GET", "/chunked", "h")));
  auto chunked = c.Read();
  ASSERT_TRUE(chunked.has_value());
  EXPECT_EQ(chunked->status, 200);
  EXPECT_EQ(chunked->Header("Transfer-Encoding"), "chunked");
  EXPECT_EQ(chunked->body, "helloworld");
  EXPECT_FALSE(chunked->Header("Date").empty());
  EXPECT_FALSE(chunked->HasHeader("Connection"));
  // The same connection carries the next one.
  ASSERT_TRUE(c.Send(Raw("GET", "/length", "h")));
  auto length = c.Read();
  ASSERT_TRUE(length.has_value());
  EXPECT_EQ(length->Header("Content-Length"), "10");
  EXPECT_EQ(length->body, "helloworld");
  // Goes out on the connection that carried /length, so the refused eleventh byte must not have
  // damaged it.
  ASSERT_TRUE(c.Send(Raw("GET", "/created", "h")));
  auto created = c.Read();
  ASSERT_TRUE(created.has_value());
  EXPECT_EQ(created->status, 201);

  // Each path gets its own connection, since the abort drops it. One answer lacks its final chunk,
  // the other stops at 5 of 10 declared bytes, and neither may parse as complete.
  for (const char* path : {"/cut-chunked", "/cut-length"}) {
    SCOPED_TRACE(path);
    TestConn cut;
    ASSERT_TRUE(cut.Connect(s.port()));
    ASSERT_TRUE(cut.Send(Raw("GET", path, "h")));
    EXPECT_FALSE(cut.Read(2000ms).has_value());
  }

  TestConn head;
  // The answer to HEAD announces 10 bytes that never follow; without this the client would wait
  // for them.
  head.ExpectHeadOnly(true);
  ASSERT_TRUE(head.Connect(s.port()));
  ASSERT_TRUE(head.Send(Raw("HEAD", "/length", "h")));
  auto h = head.Read();
  ASSERT_TRUE(h.has_value());
  EXPECT_EQ(h->Header("Content-Length"), "10");
  // Reuses the connection: body bytes wrongly sent after the HEAD answer would be read as the
  // start of this one.
  ASSERT_TRUE(head.Send(Raw("GET", "/chunked", "h")));
  head.ExpectHeadOnly(false);
  auto after = head.Read();
  ASSERT_TRUE(after.has_value());
  EXPECT_EQ(after->body, "helloworld");
}

// Called directly (no server), the stream collects into the Response.
TEST(Stream, CollectsIntoTheResponseOutsideTheServer) {
  Response w;
  w.header.Set("X-Guard", "1");
  ResponseWriter& out = w.Stream();
  EXPECT_EQ(out.header().Get("X-Guard"), "1");
  out.WriteHeader(206);
  out.WriteHeader(500);  // at most once
  ASSERT_TRUE(out.Write("ab").ok());
  // What was collected before stays in the body; later writes fail, and `aborted` is how a direct
  // caller can tell that the answer is incomplete.
  out.Abort();
  EXPECT_FALSE(out.Write("c").ok());
  EXPECT_EQ(w.status, 206);
  EXPECT_EQ(w.body, "ab");
  EXPECT_TRUE(w.aborted);
  EXPECT_TRUE(w.streaming());
}

// The handler reads the body itself, up to its cap: what lies beyond is
// never waited for, and the connection closes after the answer.
TEST(Body, HandlerReadsUpToItsCapAndNoFurther) {
  Running s([](Response& w, const Request& r) {
    // The cap is 5 bytes for /cap and 1048576 for other paths.
    w.Write(std::string(r.Body(r.path == "/cap" ? 5 : 1 << 20)));
  });
  TestConn c;
  ASSERT_TRUE(c.Connect(s.port()));
  // 10 MiB declared, 12 bytes sent: the answer comes all the same.
  ASSERT_TRUE(
      c.Send("POST /cap HTTP/1.1\r\nHost: h\r\nContent-Length: 10485760\r\n\r\n"
             "0123456789ab"));
  // The declared 10 MiB is below the default 64 MiB limit, so the request is not refused with 413
  // and reaches the handler.
  auto r = c.Read(5000ms);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->body, "01234");
  EXPECT_EQ(r->Header("Connection"), "close");
  EXPECT_TRUE(c.ClosedWithin(2000ms));

  // A chunked body read whole keeps the connection.
  TestConn k;
  ASSERT_TRUE(k.Connect(s.port()));
  ASSERT_TRUE(k.Send(
      "POST /all HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n"
      "3\r\nabc\r\n4\r\ndefg\r\n0\r\n\r\n"));
  auto all = k.Read();
  ASSERT_TRUE(all.has_value());
  EXPECT_EQ(all->body, "abcdefg");
  // Reading up to the closing zero chunk leaves nothing of the request on the connection, so it
  // can be kept, unlike the one above.
  EXPECT_FALSE(all->HasHeader("Connection"));
  ASSERT_TRUE(k.Send(Raw("POST", "/all", "h", "", "again")));
  auto again = k.Read();
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->body, "again");
}

// "Expect: 100-continue" is answered only when the handler asks for the
// body; a handler that does not answers at once.
TEST(Body, ContinueOnlyWhenTheHandlerReads) {
  Running s([](Response& w, const Request& r) {
    if (r.path == "/read") w.Write(std::string(r.Body(100)));
  });
  TestConn c;
  ASSERT_TRUE(c.Connect(s.port()));
  ASSERT_TRUE(
      c.Send("POST /read HTTP/1.1\r\nHost: h\r\nExpect: 100-continue\r\n"
             "Content-Length: 4\r\n\r\n"));
  // The interim 100 arrives as an answer of its own. The body is sent only after it, so the
  // handler must already be asking for it.
  auto cont = c.Read();
  ASSERT_TRUE(cont.has_value());
  EXPECT_EQ(cont->status, 100);
  ASSERT_TRUE(c.Send("data"));
  auto r = c.Read();
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->body, "data");

  TestConn skip;
  ASSERT_TRUE(skip.Connect(s.port()));
  ASSERT_TRUE(
      skip.Send("POST /skip HTTP/1.1\r\nHost: h\r\nExpect: 100-continue\r\n"
                "Content-Length: 4\r\n\r\n"));
  auto direct = skip.Read();
  ASSERT_TRUE(direct.has_value());
  EXPECT_EQ(direct->status, 200);
  // The 4 declared bytes were never read, so the connection cannot carry another request.
  EXPECT_EQ(direct->Header("Connection"), "close");
}

// A client that goes away while its request runs ends the request's
// context; pipelined requests do not.
TEST(Disconnect, EndsTheRequestContext) {
  std::promise<void> started;
  std::promise<std::string> ended;
  Running s([&](Response& w, const Request& r) {
    if (r.path != "/wait") return w.Write(r.path);
    started.set_value();
    base::Error e = r.ctx.Wait();
    ended.set_value(e.Message());
  });
  {
    TestConn c;
    ASSERT_TRUE(c.Connect(s.port()));
    ASSERT_TRUE(c.Send(Raw("GET", "/wait", "h")));
    // The handler must be running before the client closes, or there would be no request context
    // to end.
    started.get_future().wait();
  }  // the client closes
  auto f = ended.get_future();
  // A bounded wait, so a context that never ends fails the test instead of hanging in get().
  ASSERT_EQ(f.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(f.get(), "context canceled");

  TestConn p;
  ASSERT_TRUE(p.Connect(s.port()));
  // Both requests go out in one send, so the second is waiting while the first runs. It must not
  // be taken for a disconnect, and the answers come back in request order.
  ASSERT_TRUE(p.Send(Raw("GET", "/one", "h") + Raw("GET", "/two", "h")));
  auto one = p.Read();
  auto two = p.Read();
  ASSERT_TRUE(one.has_value() && two.has_value());
  EXPECT_EQ(one->body, "/one");
  EXPECT_EQ(two->body, "/two");
}

TEST(Listener, AddressesAndErrors) {
  auto any = Listener::Listen(":0");
  ASSERT_TRUE(any.has_value()) << any.error().Message();
  EXPECT_EQ(any->ip(), "::");
  EXPECT_EQ(any->Addr(), "[::]:" + std::to_string(any->port()));

  auto lo = Listener::Listen("127.0.0.1:0");
  ASSERT_TRUE(lo.has_value());
  // `lo` still holds this port, so binding it again has to fail.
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
    // An IPv6 host needs brackets, as its own colons hide where the port starts: "::1:80" is
    // refused, and so is "[::1]", which has no port. The outputs are compared only on success.
    EXPECT_EQ(SplitHostPort(tc.in, &h, &p), tc.ok) << tc.in;
    if (tc.ok) {
      EXPECT_EQ(h, tc.host);
      EXPECT_EQ(p, tc.port);
    }
  }
}

TEST(ParseForm, DecodesFieldsInOrder) {
  // Five pieces between the '&' signs give four fields: the empty one is skipped, the repeated
  // "ticket" is kept, and "flag" gets an empty value. An escaped %2B becomes '+', while a bare '+'
  // becomes a space.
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
