/*
 * Tests the pairing exchange from text parsing up to the network call. The plain tests feed
 * strings straight to the fingerprint parser and the JSON records, while the PinnedTest cases run
 * Post against a scripted server, once with TLS and once without. The fixture computes the server
 * certificate's fingerprint directly with OpenSSL, so the expected pin does not depend on the
 * client code being tested.
 */
#include "reduvoduvi/pairing/pairing.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstdio>

#include "base/encoding.h"
#include "base/json_writer.h"
#include "peers/peers.h"

namespace reduvoduvi::pairing {
namespace {

using tess::peers::HttpRequest;
using tess::peers::HttpResponse;

// Hashes the DER form of the first certificate in the PEM file. A file that cannot be opened or
// parsed gives an empty string, which SetUp catches by requiring 64 characters.
std::string CertSha256Hex(const std::string& pem_path) {
  FILE* f = std::fopen(pem_path.c_str(), "r");
  if (f == nullptr) return "";
  X509* cert = PEM_read_X509(f, nullptr, nullptr, nullptr);
  std::fclose(f);
  if (cert == nullptr) return "";
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  X509_digest(cert, EVP_sha256(), md, &len);
  X509_free(cert);
  return base::HexEncode(std::string_view(reinterpret_cast<char*>(md), len));
}

TEST(PairingTest, Fingerprints) {
  const std::string hex(64, 'a');
  std::string colons;
  // Steps two digits at a time, so 32 pairs are joined by 31 colons. The pairs are upper case to
  // exercise lower-casing as well.
  for (size_t i = 0; i < 64; i += 2) {
    if (i > 0) colons += ":";
    colons += "AA";
  }
  for (const std::string& ok :
       {hex, "sha256:" + hex, "  SHA256:" + colons + "\n", colons}) {
    auto f = ParseFingerprint(ok);
    ASSERT_TRUE(f.has_value()) << ok;
    EXPECT_EQ((*f)[0], 0xaa);
  }
  // In order: 63 digits, 66 digits, a prefix other than sha256, the right length with a non-hex
  // letter, and nothing at all.
  for (const std::string& bad : {hex.substr(1), hex + "aa", "sha1:" + hex,
                                 std::string(64, 'g'), std::string()}) {
    auto f = ParseFingerprint(bad);
    ASSERT_FALSE(f.has_value()) << bad;
    EXPECT_EQ(f.error().Message(),
              "must be sha256:<64 hexadecimal characters>");
  }
  // An empty fingerprint means no pin here, although ParseFingerprint refuses an empty string, so
  // the client has to tell the two cases apart before parsing.
  EXPECT_FALSE(PairingHTTPClient("")->pin.has_value());
  EXPECT_FALSE(PairingHTTPClient("abc").has_value());
}

TEST(PairingTest, Records) {
  ExchangeRequest r;
  r.code = "c<1>";
  r.client_id = "client-1";
  EXPECT_EQ(*base::MarshalJson(r),
            "{\"schemaVersion\":1,\"code\":\"c\\u003c1\\u003e\",\"clientID\":"
            "\"client-1\"}");
  auto ok = DecodeExchangeResponse(
      R"({"schemaVersion":1,"access":{"target":"/r","repoID":"x",)"
      R"("serverID":"s","credentials":{"REDUVODUVI_REPOSITORY_PASSWORD":"p"}}})");
  ASSERT_TRUE(ok.has_value()) << ok.error().Message();
  EXPECT_EQ(ok->access.credentials.at("REDUVODUVI_REPOSITORY_PASSWORD"), "p");
  // Covers an undeclared key at the top level, one nested inside access, a truncated object, an
  // empty body and a value that is not an object.
  for (const char* bad :
       {R"({"schemaVersion":1,"access":{},"extra":1})",
        R"({"schemaVersion":1,"access":{"target":"/r","other":""}})",
        R"({"schemaVersion":1,"access":{"target":"/r")", "", "[]"}) {
    EXPECT_FALSE(DecodeExchangeResponse(bad).has_value()) << bad;
  }
}

class PinnedTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    ASSERT_TRUE(tess::peers::MakeTestCA(dir_.path(), &ca_, &why)) << why;
    fingerprint_ = CertSha256Hex(ca_.server_cert);
    // A fatal failure in SetUp keeps the test body from running, so no case goes on with an empty
    // fingerprint, which would mean no pin.
    ASSERT_EQ(fingerprint_.size(), 64u);
  }
  tess::peers::TempDir dir_{"pairing-test"};
  tess::peers::TestCA ca_;
  std::string fingerprint_;
};

TEST_F(PinnedTest, PinDecidesAndMismatchSendsNothing) {
  tess::peers::ScriptedHttpServer server(
      [](const HttpRequest&) {
        HttpResponse r;
        r.body = "{\"ok\":true}";
        return r;
      },
      {.tls = &ca_});
  const std::string url = server.url("/api/pairings/exchange");
  auto pinned = PairingHTTPClient("SHA256:" + fingerprint_);
  ASSERT_TRUE(pinned.has_value());
  auto a = Post({}, *pinned, url, "{\"code\":\"x\"}", kMaxAnswerBytes);
  ASSERT_TRUE(a.has_value()) << a.error().Message();
  EXPECT_EQ(a->status, 200);
  EXPECT_EQ(a->body, "{\"ok\":true}");
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].Header("content-type"), "application/json");
  EXPECT_EQ(requests[0].body, "{\"code\":\"x\"}");

  std::string other = fingerprint_;
  // Changing one digit keeps the text a valid fingerprint, so the failure must come from comparing
  // certificates and not from the parser.
  other[0] = other[0] == '0' ? '1' : '0';
  auto wrong = Post({}, *PairingHTTPClient(other), url, "{\"code\":\"y\"}",
                    kMaxAnswerBytes);
  ASSERT_FALSE(wrong.has_value());
  EXPECT_EQ(wrong.error().Message(),
            "Post \"" + url + "\": server TLS fingerprint does not match");
  // The count is still one: the mismatch ended the exchange before the server recorded a request,
  // so the code in the body was not delivered.
  EXPECT_EQ(server.requests().size(), 1u);

  // Without a pin the system's trust applies, which the test CA is not in.
  auto plain = Post({}, *PairingHTTPClient(""), url, "{}", kMaxAnswerBytes);
  EXPECT_FALSE(plain.has_value());
  EXPECT_EQ(server.requests().size(), 1u);
}

TEST_F(PinnedTest, AnswerIsCapped) {
  tess::peers::ScriptedHttpServer server([](const HttpRequest&) {
    HttpResponse r;
    r.status = 403;
    // The body is longer than the 65536-byte cap. Reaching the cap is still a success that carries
    // the status, so a caller can read a refusal cut short.
    r.body = std::string(200000, 'x');
    return r;
  });
  auto a = Post({}, *PairingHTTPClient(""), server.url("/p"), "{}",
                kMaxRefusalBytes);
  ASSERT_TRUE(a.has_value()) << a.error().Message();
  EXPECT_EQ(a->status, 403);
  EXPECT_EQ(a->body.size(), kMaxRefusalBytes);
}

}  // namespace
}  // namespace reduvoduvi::pairing
