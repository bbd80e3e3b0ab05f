/*
 * Drives the WebDAV blob store from two sides. The scripted tests pair a store with a local HTTP
 * server whose lambda answers each request, then check the resulting errors and the server's log
 * of methods, targets, headers and bodies. The Apache tests run the shared conformance suite and a
 * few TLS, login and path cases against one real server that lives for the whole process. State
 * captured by a handler is declared before its server, so it outlives it, and a fake sleep has to
 * be installed before the operation whose retries it observes.
 */
#include "reduvoduvi/blobstore/webdav/webdav_store.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "peers/peers.h"
#include "reduvoduvi/blobstore/conformance_test_suite.h"

namespace reduvoduvi::blobstore::webdav {
namespace {

namespace fs = std::filesystem;
using conformance::TestBytes;
using std::chrono::milliseconds;
using std::chrono::nanoseconds;
using tess::peers::HttpRequest;
using tess::peers::HttpResponse;
using tess::peers::ScriptedHttpServer;

// Every ref uses the same key "k", so equal data and kind give an equal ref. The result is
// dereferenced unchecked, which means the kind must be one that NewObjectRef accepts.
ObjectRef RefOf(std::string_view data, std::string_view kind = "data") {
  return *NewObjectRef(kind, std::string_view("k"), TestBytes(data));
}

// A refused construction is recorded as a failure but does not stop the test: the caller gets a
// null pointer and would crash on its first use. The error text is read only when the expectation
// fails, since a gtest macro evaluates streamed operands on its failure branch alone.
std::shared_ptr<Store> MustStore(const std::string& url, Options opts = {}) {
  auto s = NewStoreWithOptions(url, std::move(opts));
  EXPECT_TRUE(s.has_value()) << s.error().Message();
  return s ? *s : nullptr;
}

// ---- construction
// ----------------------------------------------------------------

TEST(WebdavStoreTest, BaseURLsAndCredentials) {
  struct Case {
    std::string url;
    Options opts;
    std::string want;  // empty: accepted
  } cases[] = {
      {"ftp://h/x", {}, "webdav blobstore: unsupported scheme \"ftp\""},
      {"HTTPS://h/x", {}, ""},
      {"http://h", {}, ""},
      {"http://h/a%zz",
       {},
       "parse \"http://h/a%zz\": invalid URL escape \"%zz\""},
      {"http://h/x",
       {.username = "u", .password = "p"},
       "webdav blobstore: credentials over plain http need an explicit opt-in"},
      {"http://u:secret@h/x",
       {},
       "webdav blobstore: credentials over plain http need an explicit opt-in"},
      {"http://h/x",
       {.username = "u", .password = "p", .allow_insecure_http = true},
       ""},
      {"https://h/x", {.username = "u", .password = "p"}, ""},
      // The repository targets' parser: ports, brackets, control bytes.
      {"http://[::1]:8080/x", {}, ""},
      {"http://h:bad/x",
       {},
       "parse \"http://h:bad/x\": invalid port \":bad\" after host"},
      {"http://[::1/x", {}, "parse \"http://[::1/x\": missing ']' in host"},
      {"http://h/x\ny",
       {},
       "parse \"http://h/x\\ny\": net/url: invalid control character in URL"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    // Construction alone has to report the problem. No server stands behind these host names, so
    // no case may depend on a connection.
    auto s = NewStoreWithOptions(c.url, c.opts);
    // Success maps to the empty string, so one comparison covers accepted and refused URLs and
    // pins the full error text, including the escaped newline in the last case.
    EXPECT_EQ(s ? "" : s.error().Message(), c.want);
  }
  // Redaction replaces the password alone. The user name, host and port stay readable, and a URL
  // without a password comes back unchanged.
  EXPECT_EQ(RedactURL("https://me:secret@h:8/p"), "https://me:xxxxx@h:8/p");
  EXPECT_EQ(RedactURL("https://me@h/p"), "https://me@h/p");
  // This URL is wrong in two ways, a bad escape and a password over plain http. Parse errors quote
  // the URL, so whichever error is reported first must leave the password out.
  auto bad = NewStoreWithOptions("http://me:secret@h/%zz", {});
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Message().find("secret"), std::string::npos)
      << bad.error().Message();
}

// ---- scripted server: exact requests and fault answers
// ----------------------------------

std::vector<std::string> Lines(const std::vector<HttpRequest>& reqs) {
  std::vector<std::string> out;
  for (const auto& r : reqs) out.push_back(r.method + " " + r.target);
  return out;
}

TEST(WebdavScriptedTest, FirstPutCreatesCollectionsThenPutsConditionally) {
  ObjectRef ref = RefOf("hello");
  std::string hex = format::Hex(ref.id);
  // Switches HEAD from 404 to 200 once the PUT has arrived, which lets one server play both the
  // first and the repeated put.
  bool stored = false;
  ScriptedHttpServer srv([&](const HttpRequest& r) -> HttpResponse {
    if (r.method == "HEAD") return {.status = stored ? 200 : 404};
    // 405 is how a server answers MKCOL for a collection that already exists. The store has to
    // carry on past it just as it does past a 201.
    if (r.method == "MKCOL") return {.status = r.target == "/a" ? 405 : 201};
    if (r.method == "PUT") {
      stored = true;
      return {.status = 201};
    }
    if (r.method == "GET") return {.status = 200, .body = "hello"};
    return {.status = 500};
  });
  auto store = MustStore(srv.url("/a/b"));
  base::Context ctx;
  // The temporary reader lives until the end of the full expression, which is long enough for the
  // call that reads from it.
  auto first =
      PutWithResult(ctx, *store, ref,
                    *std::make_unique<format::BytesReader>(TestBytes("hello")));
  ASSERT_TRUE(first.has_value()) << first.error().Message();
  EXPECT_TRUE(first->written);
  // Objects are spread over two directory levels taken from the id: an id starting "abcd12" is
  // stored as objects/data/ab/cd/abcd12 and so on, with the full hex as the file name.
  std::string obj = "/a/b/objects/data/" + hex.substr(0, 2) + "/" +
                    hex.substr(2, 2) + "/" + hex;
  // Collections are made from the outermost inwards because MKCOL needs an existing parent. For
  // the base path /a/b that makes six MKCOLs between the HEAD and the PUT, eight requests in
  // total.
  EXPECT_EQ(
      Lines(srv.requests()),
      (std::vector<std::string>{"HEAD " + obj, "MKCOL /a", "MKCOL /a/b",
                                "MKCOL /a/b/objects", "MKCOL /a/b/objects/data",
                                "MKCOL /a/b/objects/data/" + hex.substr(0, 2),
                                "MKCOL /a/b/objects/data/" + hex.substr(0, 2) +
                                    "/" + hex.substr(2, 2),
                                "PUT " + obj}));
  auto put = srv.requests().back();
  // "If-None-Match: *" lets the PUT succeed only while nothing is stored under the name. Without
  // it a late writer would overwrite an object that appeared after the HEAD.
  EXPECT_EQ(put.Header("if-none-match"), "*");
  EXPECT_EQ(put.body, "hello");
  EXPECT_EQ(put.Header("content-type"), "");
  EXPECT_EQ(put.Header("authorization"), "");
  // The object now exists, so the store fetches and compares it rather than uploading again.
  auto second =
      PutWithResult(ctx, *store, ref,
                    *std::make_unique<format::BytesReader>(TestBytes("hello")));
  ASSERT_TRUE(second.has_value());
  EXPECT_TRUE(second->existing);
  auto lines = Lines(srv.requests());
  // Only the last two lines are compared, because the log still holds the eight requests of the
  // first put.
  EXPECT_EQ(std::vector<std::string>(lines.end() - 2, lines.end()),
            (std::vector<std::string>{"HEAD " + obj, "GET " + obj}));
}

TEST(WebdavScriptedTest, ConcurrentWriterWinsAndIsCompared) {
  // HEAD finds nothing, but another writer got there before our PUT.
  for (auto [theirs, ok] :
       {std::pair{"named bytes", true}, {"other bytes", false}}) {
    ScriptedHttpServer srv([&, theirs = std::string(theirs)](
                               const HttpRequest& r) -> HttpResponse {
      if (r.method == "HEAD") return {.status = 404};
      if (r.method == "MKCOL") return {.status = 201};
      // 412 reports that the precondition of the conditional PUT failed. The store must then GET
      // the stored bytes and compare them with its own.
      if (r.method == "PUT") return {.status = 412};
      if (r.method == "GET") return {.status = 200, .body = theirs};
      return {.status = 500};
    });
    auto store = MustStore(srv.url());
    format::BytesReader r(TestBytes("named bytes"));
    base::Error err = store->PutNamed(base::Context(), "revisions/x", r);
    // Equal bytes make the lost race a success, since the wanted content is in place. Different
    // bytes are a conflict and must not be reported as stored.
    if (ok) {
      EXPECT_FALSE(err) << err.Message();
    } else {
      EXPECT_EQ(err.Message(), "blobstore: object conflict: revisions/x");
    }
  }
}

TEST(WebdavScriptedTest, RetriesAndStatusErrors) {
  // Each case gives the PUT answers together with the number of PUTs and the waits between them.
  // Three attempts mean at most two waits, as none follows the last attempt.
  struct Case {
    const char* name;
    RetryOptions retry;
    std::vector<int> answers;  // PUT answers in order; the last repeats
    std::string body;
    int puts;
    std::vector<nanoseconds> waits;
    std::string want;  // empty: success
  } cases[] = {
      {"one attempt",
       {},
       {503},
       "",
       1,
       {},
       "webdav blobstore: PUT failed: 503 Service Unavailable"},
      {"body text",
       {},
       {503},
       "  busy\n",
       1,
       {},
       "webdav blobstore: PUT failed: 503 Service Unavailable: busy"},
      {"two 503 then created",
       {.max_attempts = 3,
        .backoff = milliseconds(1000),
        .max_backoff = milliseconds(1500)},
       {503, 503, 201},
       "",
       3,
       {milliseconds(1000), milliseconds(1500)},
       ""},
      {"three 503",
       {.max_attempts = 3,
        .backoff = milliseconds(1000),
        .max_backoff = milliseconds(1500)},
       {503},
       "",
       3,
       {milliseconds(1000), milliseconds(1500)},
       "webdav blobstore: PUT failed: 503 Service Unavailable"},
      {"own status set",
       {.max_attempts = 3, .status_codes = {500}},
       {503},
       "",
       1,
       {},
       "webdav blobstore: PUT failed: 503 Service Unavailable"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    size_t puts = 0;
    ScriptedHttpServer srv([&](const HttpRequest& r) -> HttpResponse {
      if (r.method == "HEAD") return {.status = 404};
      // Every collection counts as existing and is never a reason to retry, so the counter below
      // sees PUTs alone.
      if (r.method == "MKCOL") return {.status = 405};
      // The index stops at the last answer. With {503, 503, 201} the three PUTs get 503, 503 and
      // 201; with {503} the index stays 0 and each attempt gets 503.
      int status = c.answers[std::min(puts++, c.answers.size() - 1)];
      // The body goes out with a 503 only. The "  busy\n" case shows that its surrounding white
      // space is trimmed before it is added to the error.
      return {.status = status, .body = status == 503 ? c.body : ""};
    });
    // Setting status_codes replaces the default set rather than adding to it: with {500}, a 503
    // ends the operation after one PUT even though three attempts are allowed.
    auto store = MustStore(srv.url(), {.retry = c.retry});
    std::vector<nanoseconds> waits;
    // Records each wait instead of sleeping, so backoffs of a second cost no time. Returning an
    // empty error tells the store that the wait ran its course and the next attempt may start.
    store->SetSleepForTest([&](const base::Context&, nanoseconds d) {
      waits.push_back(d);
      return base::Error();
    });
    ObjectRef ref = RefOf("x");
    base::Error err = PutBytes(base::Context(), *store, ref, TestBytes("x"));
    EXPECT_EQ(err ? err.Message() : "", c.want);
    EXPECT_EQ(static_cast<int>(puts), c.puts);
    // With a backoff of 1000 ms and a cap of 1500 ms the expected waits are 1000 and 1500: the
    // second has grown as far as the cap allows.
    EXPECT_EQ(waits, c.waits);
  }
}

TEST(WebdavScriptedTest, RangeAnswers) {
  std::string whole(100, 'r');
  ObjectRef ref = RefOf(whole);
  // A 200 with the whole object is refused and not cut down to the range, a 416 counts as
  // corruption, and a 404 stays the ordinary "not found". The escape byte in the 500 body must
  // show up as "?", which keeps control sequences out of the error text.
  struct Case {
    HttpResponse answer;
    std::string want;
  } cases[] = {
      {{.status = 206, .body = "rrrrr"}, ""},
      {{.status = 200, .body = whole},
       "blobstore: corrupt object: range size got 100 want 5"},
      {{.status = 416}, "blobstore: corrupt object: range outside object"},
      {{.status = 404}, "blobstore: object not found"},
      {{.status = 500, .body = "\x1b[2Jboom"},
       "webdav blobstore: GET range failed: 500 Internal Server Error: "
       "?[2Jboom"},
  };
  for (const auto& c : cases) {
    ScriptedHttpServer srv([&](const HttpRequest&) { return c.answer; });
    auto store = MustStore(srv.url("/r"));
    auto rc = store->GetRange(base::Context(), ref, 10, 5);
    EXPECT_EQ(rc ? "" : rc.error().Message(), c.want);
    // One request per case: neither a wrong length nor an error status leads to a second try here.
    ASSERT_EQ(srv.requests().size(), 1u);
    // The last byte of an HTTP range is inclusive: offset 10 and length 5 end at 10 + 5 - 1 = 14.
    EXPECT_EQ(srv.requests()[0].Header("range"), "bytes=10-14");
  }
  // Length 0 only asks whether the object is there.
  ScriptedHttpServer srv(
      [](const HttpRequest&) { return HttpResponse{.status = 200}; });
  auto store = MustStore(srv.url());
  // Offset 100 is the very end of the 100 byte object and is still accepted with length 0. No byte
  // range can express zero bytes, so the store has to ask in another way.
  ASSERT_TRUE(store->GetRange(base::Context(), ref, 100, 0).has_value());
  EXPECT_EQ(Lines(srv.requests()).at(0).substr(0, 5), "HEAD ");
}

// Builds the body of a PROPFIND answer. The hrefs are inserted as they are, so callers pass them
// percent-encoded already and without characters that XML would need escaped.
std::string Multistatus(const std::vector<std::string>& hrefs) {
  std::string xml = "<?xml version=\"1.0\"?><D:multistatus xmlns:D=\"DAV:\">";
  // Hrefs ending in "/" are marked as collections, as real servers do.
  for (const auto& h : hrefs) {
    xml += "<D:response><D:href>" + h +
           "</D:href><D:propstat><D:prop><D:resourcetype>" +
           (h.ends_with("/") ? "<D:collection/>" : "") +
           "</D:resourcetype></D:prop></D:propstat></D:response>";
  }
  return xml + "</D:multistatus>";
}

TEST(WebdavScriptedTest, ListingsReadHrefsOnce) {
  ObjectRef a = RefOf("object a"), b = RefOf("object b");
  std::string ha = format::Hex(a.id), hb = format::Hex(b.id);
  // "/we%25ird" decodes once to "/we%ird". Decoding a second time would meet "%ir", which is no
  // valid escape, so a listing that decodes twice cannot pass.
  std::string base = "/we%25ird";  // the base path holds a "%"
  std::string kind = base + "/objects/data/";
  ScriptedHttpServer srv([&](const HttpRequest& r) -> HttpResponse {
    if (r.method == "PROPFIND" && r.target == base + "/objects/data") {
      // Mixes usable hrefs with ones to ignore: the collection itself, a fan-out directory, a name
      // that is no object id and a path outside the base. The absolute URL counts in spite of its
      // foreign host, and b is wanted once although two hrefs end in its id.
      return {.status = 207,
              .body = Multistatus(
                  {kind, kind + ha.substr(0, 2) + "/",
                   "http://elsewhere.example" + kind + ha.substr(0, 2) + "/" +
                       ha.substr(2, 2) + "/" + ha,
                   kind + "x/y/" + hb, kind + hb, kind + "notanobject",
                   "/other/objects/data/" + ha})};
    }
    if (r.method == "PROPFIND" && r.target == base + "/revisions") {
      return {.status = 207,
              .body = Multistatus(
                  {base + "/revisions/", base + "/revisions/format-v1.json",
                   base + "/revisions/by-id/", base + "/revisions/by-id/x.json",
                   // A server that does not mark collections.
                   base + "/revisions/unmarked"})};
    }
    // A kind that was never stored has no collection and answers 404, which the "manifest" listing
    // below has to turn into an empty list instead of an error.
    if (r.method == "PROPFIND") return {.status = 404};
    if (r.method == "GET") {
      return {.status = 200,
              .body = r.target.ends_with(ha) ? "object a" : "object b"};
    }
    return {.status = 500};
  });
  auto store = MustStore(srv.url(base));
  auto listed = store->List(base::Context(), "data");
  ASSERT_TRUE(listed.has_value()) << listed.error().Message();
  std::vector<ObjectRef> want = {a, b};
  // Which of the two ids is smaller depends on their bytes, so the expected list is sorted by id
  // to match the order of the listing.
  std::sort(want.begin(), want.end(),
            [](auto& x, auto& y) { return x.id < y.id; });
  EXPECT_EQ(*listed, want);
  EXPECT_TRUE(store->List(base::Context(), "manifest")->empty());

  auto page = store->ListNamed(base::Context(), "revisions", {});
  ASSERT_TRUE(page.has_value()) << page.error().Message();
  // Names are relative to the store's root and sorted. The collections are dropped but
  // "by-id/x.json" beneath one of them is kept, and an entry without a collection mark counts as a
  // name.
  EXPECT_EQ(page->names, (std::vector<std::string>{"revisions/by-id/x.json",
                                                   "revisions/format-v1.json",
                                                   "revisions/unmarked"}));
  EXPECT_EQ(page->next_cursor, "");
}

// One body holds an invalid escape and the other is not well-formed XML. Both must fail the whole
// listing, because dropping the entry quietly would make an object look absent.
TEST(WebdavScriptedTest, UndecodableListingsFail) {
  for (std::string body :
       {Multistatus({"/objects/data/%zz"}), std::string("<not xml")}) {
    ScriptedHttpServer srv([&](const HttpRequest&) {
      return HttpResponse{.status = 207, .body = body};
    });
    auto store = MustStore(srv.url());
    EXPECT_FALSE(store->List(base::Context(), "data").has_value()) << body;
  }
}

TEST(WebdavScriptedTest, CredentialsStayWithTheirHost) {
  // 127.0.0.1 redirects to "localhost": another host name, so the
  // credentials must not follow.
  ScriptedHttpServer other([](const HttpRequest&) {
    return HttpResponse{.status = 200, .body = "x"};
  });
  // The target server is declared first because this handler needs its port to build the Location
  // header.
  ScriptedHttpServer first([&](const HttpRequest& r) {
    return HttpResponse{
        .status = 302,
        .headers = {{"Location", "http://localhost:" +
                                     std::to_string(other.port()) + r.target}}};
  });
  // Both servers speak plain http, and a store with credentials is refused there unless
  // allow_insecure_http is set.
  auto store = MustStore(
      first.url("/r"),
      {.username = "u", .password = "secret", .allow_insecure_http = true});
  auto got = store->GetNamed(base::Context(), "f");
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  ASSERT_EQ(first.requests().size(), 1u);
  EXPECT_EQ(first.requests()[0].Header("authorization"), "Basic dTpzZWNyZXQ=");
  // The redirect has to be followed, just without the login: exactly one request arrives at the
  // second host and its authorization header is empty.
  ASSERT_EQ(other.requests().size(), 1u);
  EXPECT_EQ(other.requests()[0].Header("authorization"), "");
}

TEST(WebdavScriptedTest, RedirectsKeepBodiesAndCredentialsHome) {
  ScriptedHttpServer other([](const HttpRequest& r) {
    return HttpResponse{.status = r.method == "HEAD" ? 404 : 201};
  });
  std::string other_origin = "http://localhost:" + std::to_string(other.port());
  // Same origin: followed with credentials and body; the MKCOLs go
  // straight to the other host without a body or credentials.
  ScriptedHttpServer first([&](const HttpRequest& r) -> HttpResponse {
    if (r.method == "HEAD") return {.status = 404};
    // 307 keeps the request method, so a followed MKCOL reaches the other host as an MKCOL.
    if (r.method == "MKCOL")
      return {.status = 307,
              .headers = {{"Location", other_origin + r.target}}};
    if (r.target.starts_with("/moved")) return {.status = 201};
    return {.status = 307, .headers = {{"Location", other_origin + r.target}}};
  });
  auto store = MustStore(
      first.url("/r"),
      {.username = "u", .password = "secret", .allow_insecure_http = true});
  ObjectRef ref = RefOf("body");
  base::Error err = PutBytes(base::Context(), *store, ref, TestBytes("body"));
  // An Error converts to true when it holds a failure, so this line asserts that the put did not
  // go through.
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.Message().ends_with(
      ": webdav blobstore: redirect of a request body to another host "
      "refused"))
      << err.Message();
  for (const auto& r : other.requests()) {
    // The refusal has to come before anything is sent. An upload that was sent and then reported
    // as refused would show up in this log.
    EXPECT_NE(r.method, "PUT");
    EXPECT_EQ(r.Header("authorization"), "") << r.method << " " << r.target;
  }
  // The base path /r gives five collections: /r, /r/objects, /r/objects/data and the two fan-out
  // levels below it.
  EXPECT_EQ(other.requests().size(), 5u);  // the MKCOLs

  // A redirect within the origin keeps both.
  ScriptedHttpServer home([&](const HttpRequest& r) -> HttpResponse {
    if (r.method == "HEAD") return {.status = 404};
    if (r.method == "MKCOL") return {.status = 405};
    if (r.target.starts_with("/moved")) return {.status = 201};
    // A Location without scheme and host resolves against the current origin, and 308 keeps both
    // method and body, so the PUT is repeated under /moved on the same server.
    return {.status = 308, .headers = {{"Location", "/moved" + r.target}}};
  });
  auto home_store = MustStore(
      home.url("/r"),
      {.username = "u", .password = "secret", .allow_insecure_http = true});
  ASSERT_FALSE(PutBytes(base::Context(), *home_store, ref, TestBytes("body")));
  // The followed PUT is the last request in the log. The one before it is the original PUT that
  // was answered with the redirect.
  auto moved = home.requests().back();
  EXPECT_EQ(moved.method, "PUT");
  EXPECT_TRUE(moved.target.starts_with("/moved/r/")) << moved.target;
  EXPECT_EQ(moved.body, "body");
  EXPECT_EQ(moved.Header("authorization"), "Basic dTpzZWNyZXQ=");

  // Endless redirects end.
  ScriptedHttpServer loop([&](const HttpRequest& r) {
    // Each answer points back at the target just asked for, so the chain has no natural end.
    return HttpResponse{.status = 302, .headers = {{"Location", r.target}}};
  });
  auto loop_store = MustStore(loop.url("/r"));
  auto e = loop_store->Exists(base::Context(), ref);
  ASSERT_FALSE(e.has_value());
  EXPECT_TRUE(e.error().Message().ends_with(": stopped after 10 redirects"))
      << e.error().Message();
  // The original request plus ten followed redirects make eleven. The eleventh answer is another
  // redirect and ends the chain.
  EXPECT_EQ(loop.requests().size(), 11u);
}

TEST(WebdavScriptedTest, AnswersAreCappedAtWhatTheCallerExpects) {
  ObjectRef ref = RefOf("small");
  // 64 << 20 is 67108864, the limit quoted in the expected error. One byte more is the smallest
  // body that must be refused.
  const std::string big((64 << 20) + 1, 'b');
  ScriptedHttpServer srv([&](const HttpRequest& r) -> HttpResponse {
    if (r.target.ends_with("/named")) return {.status = 200, .body = big};
    // HEAD claims that the object exists, which sends the put at the end of this test down the
    // path that compares stored bytes.
    if (r.method == "HEAD") return {.status = 200};
    // 1 << 20 is 1048576 bytes against the 5 bytes of "small". The size recorded in the ref is the
    // limit for an object, far below the one for named files.
    return {.status = 200, .body = std::string(1 << 20, 'o')};
  });
  auto store = MustStore(srv.url("/r"));
  base::Context ctx;
  auto named = store->GetNamed(ctx, "named");
  ASSERT_FALSE(named.has_value());
  EXPECT_EQ(named.error().Message(),
            "webdav blobstore: GET named failed: answer larger than 67108864 "
            "bytes");
  auto got = store->Get(ctx, ref);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Message(),
            "blobstore: corrupt object: size got 1048576 want 5");
  // A stored object longer than ours is a conflict, not a read failure.
  auto put = PutTrustedBytesWithResult(ctx, *store, ref, TestBytes("small"));
  ASSERT_FALSE(put.has_value());
  EXPECT_TRUE(base::Is(put.error(), kErrObjectConflict))
      << put.error().Message();
}

TEST(WebdavScriptedTest, CancelDuringBackoffEndsTheRequest) {
  size_t puts = 0;
  ScriptedHttpServer srv([&](const HttpRequest& r) -> HttpResponse {
    if (r.method == "HEAD") return {.status = 404};
    if (r.method == "MKCOL") return {.status = 405};
    ++puts;
    return {.status = 503};
  });
  auto store = MustStore(
      srv.url(), {.retry = {.max_attempts = 3, .backoff = milliseconds(10)}});
  base::CancelScope scope{base::Context()};
  // Stands in for a backoff that is interrupted: it cancels the scope and returns the context's
  // error, as a real wait would when its context ends.
  store->SetSleepForTest([&](const base::Context& ctx, nanoseconds) {
    scope.Cancel();
    return ctx.Err();
  });
  base::Error err = PutBytes(scope.ctx(), *store, RefOf("x"), TestBytes("x"));
  EXPECT_TRUE(base::Is(err, base::kErrCanceled)) << err.Message();
  // Three attempts were allowed, but the cancelled wait must end the operation before a second PUT
  // is sent.
  EXPECT_EQ(puts, 1u);
}

TEST(WebdavScriptedTest, ProbeDeletesItsObjectAfterCancellation) {
  base::CancelScope scope{base::Context()};
  bool stored = false, deleted = false;
  ScriptedHttpServer srv([&](const HttpRequest& r) -> HttpResponse {
    if (r.method == "HEAD") return {.status = stored ? 200 : 404};
    if (r.method == "MKCOL") return {.status = 405};
    if (r.method == "PUT") {
      stored = true;
      return {.status = 201};
    }
    if (r.method == "DELETE") {
      deleted = true;
      return {.status = 204};
    }
    // The caller gives up while the probe object is stored.
    scope.Cancel();
    // A request other than HEAD, MKCOL, PUT or DELETE ends up here. Its failure must not keep the
    // probe from returning capabilities or from cleaning up.
    return {.status = 500};
  });
  auto store = MustStore(srv.url("/r"));
  auto caps = store->ProbeCapabilities(scope.ctx());
  ASSERT_TRUE(caps.has_value()) << caps.error().Message();
  // The caller's context is already cancelled when the cleanup is due, so the DELETE can only
  // arrive if it does not depend on that context.
  EXPECT_TRUE(deleted);
}

TEST(WebdavScriptedTest, TransportErrorsRedactTheURL) {
  int port = tess::peers::FreeLoopbackPort();
  auto store = MustStore("https://127.0.0.1:" + std::to_string(port) + "/r",
                         {.username = "u", .password = "secret"});
  auto r = store->Exists(base::Context(), RefOf("x"));
  ASSERT_FALSE(r.has_value());
  // Only the start of the message is pinned, because the port is picked at run time and the
  // wording of a connection failure depends on the platform.
  EXPECT_TRUE(r.error().Message().starts_with("Head \"https://127.0.0.1:"))
      << r.error().Message();
  EXPECT_EQ(r.error().Message().find("secret"), std::string::npos);
}

// ---- real Apache
// ---------------------------------------------------------------------------

class ApacheEnv {
 public:
  // The function-local static starts Apache on the first call and shares it with every later one.
  // The result is null if the start failed, so callers have to check it and can take the reason
  // from Why().
  static tess::peers::ApachePeer* Get() {
    // Destroyed at exit, which stops the server.
    static ApacheEnv env;
    return env.peer_.get();
  }
  // Calling Get() first through the comma operator makes sure that the start has been tried and
  // why_ has been filled in before it is returned.
  static const std::string& Why() { return Get(), why_; }

 private:
  ApacheEnv() { peer_ = tess::peers::ApachePeer::Start(&why_); }
  std::unique_ptr<tess::peers::ApachePeer> peer_;
  static inline std::string why_;
};

// Writes the bytes straight to disk, past the store, so a test can put any content behind a ref.
// An existing file is truncated, and the temporary stream closes at the end of the statement, so
// the data has left its buffer when the function returns.
void Plant(const std::string& path, std::span<const uint8_t> data) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc)
      .write(reinterpret_cast<const char*>(data.data()),
             static_cast<std::streamsize>(data.size()));
}

// Without a running server this records a failure and returns a fixture whose store is unset.
conformance::ConformanceStore MakeApache(bool https) {
  conformance::ConformanceStore fx;
  auto* peer = ApacheEnv::Get();
  if (peer == nullptr) {
    ADD_FAILURE() << "apache2: " << ApacheEnv::Why();
    return fx;
  }
  // Each fixture gets a path of its own on the shared server, which keeps the objects of one test
  // out of the listings of another.
  std::string path = peer->NewRepoPath();
  std::string url =
      https ? "https://127.0.0.1:" + std::to_string(peer->https_port()) + path
            : "http://127.0.0.1:" + std::to_string(peer->http_port()) + path;
  fx.store = MustStore(url, {.ca_file = peer->ca().ca_cert});
  // The same path below the document root is the directory that the URL serves, so planted files
  // appear in the store.
  std::string root = peer->docroot() + path;
  // The root is captured by value because the function is called after MakeApache has returned.
  fx.plant = [root](const ObjectRef& ref, std::span<const uint8_t> data) {
    Plant(*ObjectPath(root, ref), data);
    return base::Error();
  };
  return fx;
}

std::vector<conformance::ConformanceParam> ApacheParams() {
  // A missing binary empties the parameter list on a developer machine. In CI the list stays full,
  // so the missing server turns into failures instead of going unnoticed.
  if (tess::peers::BinaryMissing(tess::peers::ApachePeer::kBinary) &&
      !tess::peers::InCI()) {
    fprintf(
        stderr,
        "skipping the WebDAV store conformance suite: %s is not installed\n",
        tess::peers::ApachePeer::kBinary);
    return {};
  }
  // The parameters hold functions rather than stores, so building this list does not start Apache.
  return {{"http", [] { return MakeApache(false); }},
          {"https", [] { return MakeApache(true); }}};
}
using conformance::BlobStoreConformanceTest;
// Gtest reports a parameterized suite that ends up with no cases as a failure. This permits the
// empty list that ApacheParams returns when Apache is not installed.
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(BlobStoreConformanceTest);
INSTANTIATE_TEST_SUITE_P(Apache, BlobStoreConformanceTest,
                         testing::ValuesIn(ApacheParams()),
                         [](const auto& info) { return info.param.name; });

class ApacheTest : public testing::Test {
 protected:
  // GTEST_SKIP and FAIL both return from SetUp, and gtest then leaves out the test body, so the
  // tests below may use peer_ without a null check.
  void SetUp() override {
    peer_ = ApacheEnv::Get();
    if (peer_ == nullptr) {
      if (tess::peers::BinaryMissing(tess::peers::ApachePeer::kBinary) &&
          !tess::peers::InCI())
        GTEST_SKIP() << ApacheEnv::Why();
      FAIL() << "apache2: " << ApacheEnv::Why();
    }
  }
  std::string Https(const std::string& path) {
    return "https://127.0.0.1:" + std::to_string(peer_->https_port()) + path;
  }
  base::Context ctx_;
  // Borrowed from ApacheEnv, which owns the server and keeps it running until the process exits.
  tess::peers::ApachePeer* peer_ = nullptr;
};

TEST_F(ApacheTest, UntrustedCertificateIsRefused) {
  // No ca_file is given here, so nothing vouches for the certificate of the server's own
  // authority.
  auto store = MustStore(Https(peer_->NewRepoPath()));
  auto r = store->Exists(ctx_, RefOf("x"));
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().Message().find("certificate"), std::string::npos)
      << r.error().Message();
  // "localhost" is in the certificate too; a name that is not fails.
  auto trusted =
      MustStore("https://localhost:" + std::to_string(peer_->https_port()) +
                    peer_->NewRepoPath(),
                {.ca_file = peer_->ca().ca_cert});
  // An absent object is an answer and not an error, so has_value() shows that the TLS connection
  // was accepted.
  EXPECT_TRUE(trusted->Exists(ctx_, RefOf("x")).has_value());
}

TEST_F(ApacheTest, HttpsNeverFollowsARedirectToHttp) {
  auto* peer = ApacheEnv::Get();
  std::string path = peer->NewRepoPath();
  auto store = MustStore(
      "https://127.0.0.1:" + std::to_string(peer->https_port()) + "/downgrade" +
          path,
      {.username = "u", .password = "p", .ca_file = peer->ca().ca_cert});
  // The "/downgrade" prefix leads to a redirect to plain http. Following it would take the
  // request, login included, off the encrypted connection.
  auto e = store->Exists(base::Context(), RefOf("x"));
  ASSERT_FALSE(e.has_value());
  EXPECT_TRUE(e.error().Message().ends_with(
      ": webdav blobstore: redirect from https to http refused"))
      << e.error().Message();
}

TEST_F(ApacheTest, BasicAuthentication) {
  std::string path = peer_->NewRepoPath(/*auth=*/true);
  auto anonymous = MustStore(Https(path), {.ca_file = peer_->ca().ca_cert});
  format::BytesReader r1(TestBytes("v"));
  base::Error err = anonymous->PutNamed(ctx_, "a/b", r1);
  // The put begins with a HEAD, so the missing login surfaces there, before any collection or file
  // is written.
  EXPECT_TRUE(err.Message().starts_with(
      "webdav blobstore: HEAD named failed: 401 Unauthorized"))
      << err.Message();
  auto store =
      MustStore(Https(path), {.username = tess::peers::ApachePeer::kAuthUser,
                              .password = peer_->auth_password(),
                              .ca_file = peer_->ca().ca_cert});
  // The second put gets a fresh reader, so its result does not depend on how far the first one was
  // read.
  format::BytesReader r2(TestBytes("v"));
  ASSERT_FALSE(store->PutNamed(ctx_, "a/b", r2));
  EXPECT_EQ(store->ListNamed(ctx_, "a", {})->names,
            std::vector<std::string>{"a/b"});
}

TEST_F(ApacheTest, ProbeFindsConditionalPutsHonoured) {
  auto store =
      MustStore(Https(peer_->NewRepoPath()), {.ca_file = peer_->ca().ca_cert});
  auto caps = store->ProbeCapabilities(ctx_);
  ASSERT_TRUE(caps.has_value());
  EXPECT_EQ(*caps, FullCapabilities());
  // The probe writes an object of its own to find out what the server honours, and must leave
  // nothing behind in the listing.
  EXPECT_TRUE(store->List(ctx_, "data")->empty());
}

TEST_F(ApacheTest, PercentInBasePathAndNames) {
  // "%25" is an encoded percent sign in the URL, so the directory on disk is called "50%".
  std::string path = peer_->NewRepoPath() + "/50%25";
  auto store = MustStore(Https(path), {.ca_file = peer_->ca().ca_cert});
  ObjectRef ref = RefOf("percent");
  ASSERT_FALSE(PutBytes(ctx_, *store, ref, TestBytes("percent")));
  EXPECT_EQ(*store->List(ctx_, "data"), std::vector<ObjectRef>{ref});
  format::BytesReader r(TestBytes("n"));
  // Names are passed in plain form, with a real space and percent sign. The store encodes them for
  // the request and must decode them again when listing.
  ASSERT_FALSE(store->PutNamed(ctx_, "revisions/100% sure", r));
  EXPECT_EQ(store->ListNamed(ctx_, "revisions", {})->names,
            std::vector<std::string>{"revisions/100% sure"});
  // Dropping five characters removes "50%25" and keeps the slash before it. The path then holds
  // two slashes in a row, which the file system treats as one.
  EXPECT_TRUE(fs::exists(peer_->docroot() + path.substr(0, path.size() - 5) +
                         "/50%/revisions/100% sure"));
}

}  // namespace
}  // namespace reduvoduvi::blobstore::webdav
