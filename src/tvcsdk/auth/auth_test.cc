/*
 * Pins the signer's output to fixed values, then has a SignatureChecker judge signed requests as a
 * server would receive them, and checks the errors of the credential factories. At fixes the
 * signing time so that results repeat, and AsReceived turns a signed request into the checker's
 * input. The signer cases go from one fully worked request to altered requests and then to unusual
 * input.
 */
#include "tvcsdk/auth/auth.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tvcsdk/testing/fake_server.h"
#include "tvcsdk/util/util.h"

namespace tvcsdk::auth {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

constexpr std::int64_t kVectorTime = 1704164645;  // 2024-01-02T03:04:05Z

// The worked example: a push of the body {} with the standard headers.
http::Request VectorRequest() {
  http::Request r;
  r.SetMethod("POST");
  r.SetUri("/v1/logstore/ls1/logrecord");
  r.SetParam("project", "p1");
  r.SetHeader("Host", "host1");
  r.SetHeader("Content-Length", "2");
  // The '=' padding makes the value show percent-encoding: it ends in "%3D%3D" in the canonical
  // request.
  r.SetHeader("Content-Md5", "mZFLkyvTelC5g8XnyQrpOw==");
  r.SetHeader("x-tvc-date", "2024-01-02T03:04:05Z");
  // This header and User-Agent are here to be left out: neither may appear in the signed names.
  r.SetHeader("x-tvc-request-id", "0b4f7a5e-54f5-4b8e-9b33-4c1a3b0e6d2a");
  r.SetHeader("User-Agent", "skerry");
  return r;
}

// A fixed non-zero time is needed for exact comparisons, since a Timestamp of 0 makes
// ComputeSignature read the clock.
SignOptions At(std::int64_t t) {
  SignOptions o = DefaultSignOptions();
  o.Timestamp = t;
  return o;
}

// The request as a server would receive it.
testing::Received AsReceived(const http::Request& r) {
  testing::Received got;
  got.method = r.Method();
  got.path = util::UriEncode(r.Uri(), false);
  got.query = r.QueryString();
  // Copied after signing, so the list includes the Authorization header that the checker needs.
  for (const auto& [n, v] : r.Headers()) got.headers.emplace_back(n, v);
  return got;
}

TEST(SignerTest, TheWorkedExampleByteForByte) {
  const TvcCredentials creds = NewTvcCredentials("ak1", "sk1").value();
  http::Request req = VectorRequest();
  const Signature s = ComputeSignature(req, creds, At(kVectorTime));
  // Each intermediate piece is compared before the final value, so a failure shows which step
  // changed: prefix, derived key, canonical text or last HMAC.
  EXPECT_EQ(s.prefix, "tvc-auth-v1/ak1/2024-01-02T03:04:05Z/1800");
  EXPECT_EQ(s.signing_key, "64d9beee1086dfe24e5f5e019e0c439e28d83250306fad6fc2f8159f0d327b21");
  EXPECT_EQ(s.canonical_request,
            "POST\n"
            "/v1/logstore/ls1/logrecord\n"
            "project=p1\n"
            "content-length:2\n"
            "content-md5:mZFLkyvTelC5g8XnyQrpOw%3D%3D\n"
            "host:host1\n"
            "x-tvc-date:2024-01-02T03%3A04%3A05Z");
  const std::string want =
      "tvc-auth-v1/ak1/2024-01-02T03:04:05Z/1800/content-length;content-md5;host;x-tvc-date/"
      "efa1c8845cf4060f683a20b6f8fba3306b3ddf1b4abca9523fce4624b535506e";
  EXPECT_EQ(s.authorization, want);
  // ComputeSignature left the request unchanged and the time is the same, so Sign must arrive at
  // the same value.
  TvcV1Signer().Sign(req, creds, At(kVectorTime));
  EXPECT_EQ(req.Header("Authorization"), want);
  // These credentials carry no session token, so Sign adds no token header.
  EXPECT_EQ(req.Header("x-tvc-security-token"), "");
}

TEST(SignerTest, ThePythonCheckerAgreesAndNoticesAChangedByte) {
  testing::SignatureChecker checker;
  const std::map<std::string, std::string> secrets{{"ak1", "sk1"}};
  http::Request req = VectorRequest();
  TvcV1Signer().Sign(req, NewTvcCredentials("ak1", "sk1").value(), At(kVectorTime));
  testing::Received got = AsReceived(req);
  EXPECT_EQ(checker.Check(got, secrets, kVectorTime), "");
  // The default expiry is 1800 seconds, so 1801 seconds after signing is one second too late.
  EXPECT_EQ(checker.Check(got, secrets, kVectorTime + 1801), "signature expired");
  EXPECT_EQ(checker.Check(got, {{"ak1", "sk2"}}, kVectorTime), "signature mismatch");

  testing::Received changed = got;
  for (auto& [n, v] : changed.headers) {
    // Turns the leading 'm' into 'n': one changed byte in a signed header is enough to break the
    // match.
    if (n == "Content-Md5") v[0] = 'n';
  }
  EXPECT_EQ(checker.Check(changed, secrets, kVectorTime), "signature mismatch");
  // Unsigned headers may change; a new header that must be signed may not
  // be added.
  testing::Received agent = got;
  for (auto& [n, v] : agent.headers) {
    if (n == "User-Agent") v = "other";
  }
  EXPECT_EQ(checker.Check(agent, secrets, kVectorTime), "");
  // The signature itself still fits here; the complaint is that an "x-tvc-" header arrived which
  // the signed names do not list.
  agent.headers.emplace_back("X-Tvc-Account", "acc");
  EXPECT_THAT(checker.Check(agent, secrets, kVectorTime), HasSubstr("signed names"));
}

TEST(SignerTest, WhatIsSignedAndHow) {
  const TvcCredentials session = NewSessionTvcCredentials("ak1", "sk1", "tok").value();
  http::Request req;
  // The method is signed as given, with no change to upper case, so the canonical request below
  // starts with "put".
  req.SetMethod("put");
  req.SetUri("v1/a b");
  req.SetParam("Authorization", "x");
  // An empty value keeps its '=' in the canonical query, and "a" sorts ahead of "b" whatever the
  // order of insertion.
  req.SetParam("b", "");
  req.SetParam("a", "1/2");
  req.SetHeader("Host", "h");
  req.SetHeader("X-Tvc-Account", "  acc:=1 ");
  // The odd letter case checks that the exclusion of the request id works on the lowered name.
  req.SetHeader("X-TVC-Request-Id", "id");
  req.SetHeader("Content-Type", "text/plain");
  req.SetHeader("User-Agent", "ua");
  TvcV1Signer().Sign(req, session, At(1700000000));
  EXPECT_EQ(req.Header("x-tvc-security-token"), "tok");
  // Computed after Sign because the token header must already be set; the Authorization header
  // that Sign added is ignored.
  const Signature s = ComputeSignature(req, session, At(1700000000));
  EXPECT_EQ(s.prefix, "tvc-auth-v1/ak1/2023-11-14T22:13:20Z/1800");
  EXPECT_EQ(s.signed_headers, "content-type;host;x-tvc-account;x-tvc-security-token");
  EXPECT_EQ(s.canonical_request,
            "put\n"
            "/v1/a%20b\n"
            "a=1%2F2&b=\n"
            "content-type:text%2Fplain\n"
            "host:h\n"
            "x-tvc-account:acc%3A%3D1\n"
            "x-tvc-security-token:tok");
  EXPECT_THAT(req.Header("Authorization"), HasSubstr("/content-type;host;x-tvc-account;x-tvc-security-token/"));
  // The parameter named Authorization is still sent.
  EXPECT_THAT(req.QueryString(), HasSubstr("Authorization=x"));

  http::Request bare;
  bare.SetMethod("GET");
  // An empty URI becomes "/", and the empty query and header parts still leave their joiners,
  // which gives the two closing newlines. The session token is not signed here because
  // ComputeSignature adds no header by itself.
  EXPECT_EQ(ComputeSignature(bare, session, At(1)).canonical_request, "GET\n/\n\n");
  EXPECT_EQ(ComputeSignature(bare, session, At(1)).signed_headers, "");
}

TEST(CredentialsTest, EmptyValuesFailInOrder) {
  // Rows leave several values empty at once, so the expected text shows which check runs first:
  // token, then key id, then secret.
  struct Case {
    std::string ak, sk, token;
    bool session;
    std::string want;
  } cases[] = {
      {"", "", "", true, "sessionToken should not be empty"},
      {"", "", "t", true, "accessKeyId should not be empty"},
      {"a", "", "t", true, "secretKey should not be empty"},
      {"", "", "", false, "accessKeyId should not be empty"},
      {"a", "", "", false, "secretKey should not be empty"},
  };
  for (const auto& c : cases) {
    auto r = c.session ? NewSessionTvcCredentials(c.ak, c.sk, c.token) : NewTvcCredentials(c.ak, c.sk);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), c.want);
  }
  const TvcCredentials ok = NewSessionTvcCredentials("ak", "very-secret", "token").value();
  EXPECT_EQ(ok.String(), "ak: ak");
  EXPECT_THAT(DefaultSignOptions().String(), Not(HasSubstr("very-secret")));
  // The names come out of a std::set, hence in sorted order, with "content-md5" ahead of
  // "content-type".
  EXPECT_EQ(DefaultSignOptions().String(),
            "SignOptions [\n        HeadersToSign=[content-length content-md5 content-type host];\n        "
            "Timestamp=0;\n        ExpireSeconds=1800\n    ]");
}

}  // namespace
}  // namespace tvcsdk::auth
