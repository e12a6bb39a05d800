/*
 * Checks how a request is put together and what one exchange does with it, against fake servers on
 * this machine. The first two tests only set up a Request and read it back. The others share a
 * fixture that trusts the fake server's CA, sends requests through Execute and judges both ends:
 * the response or error that came back, and the headers, bodies and connection numbers the server
 * recorded. The pool of idle connections belongs to the whole process, so the fixture resets it
 * around each test. Timing checks are loose bounds around a server's scripted delay.
 */
#include <stdlib.h>
#include <zlib.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "platform/tls/curltls/curltls.h"
#include "platform/tls/testing.h"
#include "tvcsdk/http/client.h"
#include "tvcsdk/http/request.h"
#include "tvcsdk/testing/fake_server.h"

namespace tvcsdk::http {
namespace {

using ::testing::AllOf;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using tvcsdk::testing::FakeServer;
using tvcsdk::testing::Reply;
using Clock = std::chrono::steady_clock;

// The host keeps its port text while Port() holds a number. "host1:abc" gives no number, so the
// port falls back to 443 for https; "ftp" has no default here and yields 0.
TEST(RequestTest, EndpointsAndHosts) {
  struct Case {
    std::string protocol;  // set before
    std::string endpoint;  // through SetEndpoint, or SetHost when protocol is set
    std::string want_protocol, want_host;
    int want_port;
  } cases[] = {
      {"", "host1", "http", "host1", 80},
      {"", "https://host1:8443", "https", "host1:8443", 8443},
      {"https", "host1:abc", "https", "host1:abc", 443},
      {"ftp", "host1", "ftp", "host1", 0},
      {"", "http://[::1]:9000", "http", "[::1]:9000", 80},  // the first ":" is inside the brackets
  };
  for (const auto& c : cases) {
    Request r;
    if (c.protocol.empty()) {
      r.SetEndpoint(c.endpoint);
    } else {
      r.SetProtocol(c.protocol);
      r.SetHost(c.endpoint);
    }
    EXPECT_EQ(r.Protocol(), c.want_protocol) << c.endpoint;
    EXPECT_EQ(r.Host(), c.want_host) << c.endpoint;
    EXPECT_EQ(r.Port(), c.want_port) << c.endpoint;
  }
  Request r;
  r.SetEndpoint("https://host1:8443");
  EXPECT_EQ(r.Endpoint(), "https://host1:8443");
  r.SetHost("host2");  // keeps the port set before
  EXPECT_EQ(r.Port(), 8443);
  // Without a host the endpoint is empty, not a bare scheme and separator.
  EXPECT_EQ(Request().Endpoint(), "");
}

TEST(RequestTest, UrlQueryAndText) {
  Request r;
  r.SetEndpoint("https://h:8443");
  r.SetMethod("GET");
  r.SetUri("/b/[bucket]/o/[bucket]");
  // The value contains the placeholder itself. Each of the two places is filled once and the
  // inserted text is not scanned again; repeating until no "[bucket]" is left would never end.
  r.SetPathParam("bucket", "x[bucket]");
  EXPECT_EQ(r.Uri(), "/b/x[bucket]/o/x[bucket]");
  r.SetUri("/v1/x");
  // The "?" is written even when there are no parameters.
  EXPECT_EQ(r.GenerateUrl(false), "https://h:8443/v1/x?");
  // Set as b, then a, but the query comes out ordered by name. An empty value keeps its "=", "/"
  // becomes %2F, and a space becomes %20 rather than "+".
  r.SetParam("b", "");
  r.SetParam("a", "1/2 3");
  EXPECT_EQ(r.QueryString(), "a=1%2F2%203&b=");
  EXPECT_EQ(r.GenerateUrl(true), "https://h:8443:8443/v1/x?a=1%2F2%203&b=");
  r.SetHeader("Authorization", "tvc-auth-v1/secret");
  r.SetHeader("x-tvc-security-token", "token");
  r.SetHeader("X-Tvc-Security-Token", "token2");
  r.SetHeader("User-Agent", "skerry");
  // The text form leaves out Authorization and the security token, in either spelling of its name,
  // so credentials do not show up in it; User-Agent stays.
  EXPECT_EQ(r.String(), "\tGET https://h:8443/v1/x?a=1%2F2%203&b=\n\tUser-Agent=skerry");
}

// gzip bytes of text, as a server that codes its answers sends them.
std::string Gzip(const std::string& text) {
  z_stream z{};
  // Adding 16 to the window bits makes zlib write a gzip header and trailer instead of its own
  // format.
  deflateInit2(&z, Z_BEST_SPEED, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
  // deflateBound gives the worst-case size for these settings, so the single deflate call with
  // Z_FINISH below has room to finish and no output loop is needed.
  std::string out(deflateBound(&z, text.size()) + 32, '\0');
  // zlib declares its input pointer as non-const but only reads through it, hence the const_cast.
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  z.avail_in = static_cast<uInt>(text.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  // Cuts the worst-case buffer down to the bytes really written; leftover zeros would otherwise
  // follow the gzip trailer.
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

// The roots are set again before each test because some tests replace them with null. Setting them
// also closes idle connections, so a test starts with an empty pool and can count connections from
// 1.
class ExecuteTest : public ::testing::Test {
 protected:
  void SetUp() override { SetTrustedRootsForTesting(FakeServer::CAPool()); }
  void TearDown() override {
    // The fakes wait for open connections when they stop.
    CloseIdleConnections();
  }

  static Request To(const FakeServer& s, std::string method, std::string uri) {
    Request r;
    r.SetEndpoint(s.Endpoint());
    r.SetMethod(std::move(method));
    r.SetUri(std::move(uri));
    return r;
  }
  // One exchange, its body read whole.
  static std::pair<int, std::string> Do(Request r) {
    // Works on a copy, so a caller can send the same Request again. A failed exchange gives status
    // -1 and the error text; a body that fails midway keeps the real status and puts the error
    // text in place of the body.
    auto resp = Execute(r);
    if (!resp) return {-1, resp.error().Text()};
    // Reading to the end and closing is what returns the connection to the pool; the tests that
    // compare connection numbers depend on it. The limit is 64 MiB.
    auto body = ReadBody(*resp->Body(), 64 << 20);
    return {resp->StatusCode(), body ? *body : body.error().Text()};
  }
};

TEST_F(ExecuteTest, HeadersGoOutAsSet) {
  FakeServer server;
  Request post = To(server, "POST", "/v1/a b");
  post.SetHeader("X-Custom", "a");
  post.SetHeader("Content-Length", "999");  // the body's length is sent, once
  post.SetBody(std::make_shared<BytesReader>("hello, more than the length"));
  // The set length cuts the body: five bytes of the longer text go out, "hello", and
  // Content-Length says 5 in spite of the 999 set by hand.
  post.SetLength(5);
  EXPECT_EQ(Do(post).first, 200);

  Request host = To(server, "GET", "/");
  host.SetHeader("Host", "example.test:1");
  EXPECT_EQ(Do(host).first, 200);
  Request zero = To(server, "POST", "/zero");
  zero.SetBody(std::make_shared<BytesReader>("unsent"));
  zero.SetLength(0);
  EXPECT_EQ(Do(zero).first, 200);
  Request none = To(server, "PUT", "/none");
  // A length without a body must not be announced: the server would wait for ten bytes that never
  // come. Content-Length goes out as 0.
  none.SetLength(10);
  EXPECT_EQ(Do(none).first, 200);

  const auto got = server.Requests();
  ASSERT_EQ(got.size(), 4u);
  // The space in the URI is escaped on its way out.
  EXPECT_EQ(got[0].path, "/v1/a%20b");
  EXPECT_EQ(got[0].Header("Host"), server.Host());
  EXPECT_EQ(got[0].HeaderCount("Host"), 1u);
  EXPECT_EQ(got[0].HeaderCount("Content-Length"), 1u);
  EXPECT_EQ(got[0].Header("Content-Length"), "5");
  EXPECT_EQ(got[0].body, "hello");
  EXPECT_EQ(got[0].Header("X-Custom"), "a");
  EXPECT_EQ(got[0].HeaderCount("Accept"), 0u);
  EXPECT_EQ(got[0].HeaderCount("Expect"), 0u);
  // libcurl adds a form Content-Type to a POST by itself; none may appear unless the request sets
  // it.
  EXPECT_EQ(got[0].HeaderCount("Content-Type"), 0u);
  EXPECT_EQ(got[0].Header("Accept-Encoding"), "gzip");
  EXPECT_EQ(got[1].Header("Host"), "example.test:1");
  EXPECT_EQ(got[1].HeaderCount("Content-Length"), 0u);
  for (int i : {2, 3}) {
    EXPECT_EQ(got[i].body, "");
    EXPECT_EQ(got[i].Header("Content-Length"), "0");
  }
}

TEST_F(ExecuteTest, BadHeadersAndSchemesAreRefusedBeforeSending) {
  FakeServer server;
  // One case each for CR LF in a value, LF in a name and NUL in a value. The last string is built
  // with its length, 3, since a plain literal would stop at the NUL and arrive as a harmless "v".
  for (auto [name, value] : {std::pair<std::string, std::string>{"X-A", "v\r\nInjected: 1"},
                             {"X-B\n", "v"},
                             {"X-C", std::string("v\0w", 3)}}) {
    Request r = To(server, "GET", "/");
    r.SetHeader(name, value);
    auto resp = Execute(r);
    ASSERT_FALSE(resp) << name;
    EXPECT_THAT(resp.error().Text(), HasSubstr("holds a CR, LF or NUL character"));
  }
  Request ftp = To(server, "GET", "/");
  ftp.SetProtocol("ftp");
  EXPECT_EQ(Execute(ftp).error().Text(), "unsupported protocol scheme \"ftp\"");
  Request proxy = To(server, "GET", "/");
  proxy.SetProxyUrl("http://[::1");
  EXPECT_THAT(Execute(proxy).error().Text(), StartsWith("parse proxy URL \"http://[::1\": "));
  EXPECT_TRUE(server.Requests().empty());
}

TEST_F(ExecuteTest, AnswersAreDecodedStreamedAndNeverRedirected) {
  FakeServer server;
  const std::string text(200000, 'z');
  std::string big(5 << 20, '\0');
  // Since 7 and 26 share no factor, the letters run a, h, o, v, c and so on through all 26 before
  // repeating, so most lost or swapped pieces show up in the comparison.
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + i * 7 % 26);
  // Replies are used up in order, one per request, so the exchanges below must keep this order.
  server.Script({
      Reply::Status(200, Gzip(text))
          .Type("application/octet-stream")
          .Header("Content-Encoding", "gzip")
          .Header("X-Tvc-Request-Id", "rid"),
      Reply::Status(200, big).Type("application/octet-stream"),
      Reply::Status(302).Header("Location", "/elsewhere"),
      Reply::Status(404).Type("text/plain"),
  });
  Request gz_req = To(server, "GET", "/gz");
  auto gz = Execute(gz_req);
  ASSERT_TRUE(gz) << gz.error().Text();
  // The length the server sent counts gzip bytes, which says nothing about the 200000 decoded
  // ones.
  EXPECT_EQ(gz->ContentLength(), -1);
  EXPECT_EQ(gz->GetHeader("content-encoding"), "");
  EXPECT_EQ(gz->GetHeader("x-tvc-request-id"), "rid");
  EXPECT_EQ(gz->GetHeaders().at("X-Tvc-Request-Id"), "rid");
  EXPECT_EQ(ReadBody(*gz->Body(), 1 << 20).value(), text);

  // Taken in small reads: the transfer pauses while its buffer is full.
  Request big_req = To(server, "GET", "/big");
  auto resp = Execute(big_req);
  ASSERT_TRUE(resp);
  EXPECT_EQ(resp->ContentLength(), static_cast<std::int64_t>(big.size()));
  EXPECT_EQ(resp->StatusText(), "200 OK");
  EXPECT_EQ(resp->Protocol(), "HTTP/1.1");
  std::string got;
  char chunk[777];
  for (;;) {
    auto r = resp->Body()->Read(chunk);
    // Bytes are taken before the error is looked at, so a read that returns both loses nothing.
    got.append(chunk, r.n);
    if (r.err) {
      EXPECT_TRUE(r.err->Is(base::ErrEOF())) << r.err->Text();
      break;
    }
  }
  // Compared as a bool so that a failure does not print megabytes of text.
  EXPECT_TRUE(got == big);
  // The end of input is sticky: reading again reports it again, until Close turns it into a
  // different error.
  EXPECT_TRUE(resp->Body()->Read(chunk).err->Is(base::ErrEOF()));
  resp->Body()->Close();
  EXPECT_EQ(resp->Body()->Read(chunk).err->Text(), "http: read on closed response body");

  auto [status, body] = Do(To(server, "GET", "/moved"));
  EXPECT_EQ(status, 302);
  Request missing = To(server, "GET", "/missing");
  auto small = Execute(missing);
  ASSERT_TRUE(small);
  EXPECT_EQ(small->StatusText(), "404 Not Found");
  EXPECT_EQ(server.Requests().size(), 4u);  // the 302 was not followed
}

TEST_F(ExecuteTest, ErrorsToWritesCostTheConnectionsErrorsToReadsDoNot) {
  FakeServer server;
  // The three GETs take 200, 500 and 200, the POST takes the second 500, and the GET after it
  // takes the last reply.
  server.Script({Reply(), Reply::Status(500, "{}"), Reply(), Reply::Status(500, "{}"), Reply()});
  Request get = To(server, "GET", "/");
  for (int i = 0; i < 3; ++i) EXPECT_NE(Do(get).first, -1);  // 200, 500, 200
  Request post = To(server, "POST", "/");
  EXPECT_EQ(Do(post).first, 500);
  EXPECT_EQ(Do(get).first, 200);
  const auto got = server.Requests();
  ASSERT_EQ(got.size(), 5u);
  EXPECT_EQ(got[1].connection, 1);
  EXPECT_EQ(got[2].connection, 1);  // after the 500 to a GET
  EXPECT_EQ(got[3].connection, 1);
  EXPECT_EQ(got[4].connection, 2);  // after the 500 to a POST

  // A transport failure closes the idle connections too.
  Request refused;
  // Nothing listens on a free port, so the connect is refused and no response exists.
  refused.SetEndpoint("http://127.0.0.1:" + std::to_string(platform::tls::testing::FreePort()));
  refused.SetMethod("GET");
  refused.SetUri("/x");
  auto failed = Execute(refused);
  ASSERT_FALSE(failed);
  ASSERT_NE(failed.error().Detail<TransportError>(), nullptr);
  EXPECT_THAT(failed.error().Text(), StartsWith("Get \"" + refused.Endpoint() + "/x\": "));
  EXPECT_EQ(Do(get).first, 200);
  // The refused exchange went to another port, yet this server's idle connection 2 is gone as
  // well, so the GET opens a third.
  EXPECT_EQ(server.Requests().back().connection, 3);
}

TEST_F(ExecuteTest, ProxiesOnlyWhenTheRequestNamesOne) {
  FakeServer server;
  tvcsdk::testing::Tinyproxy proxy;
  for (const char* var : {"https_proxy", "HTTPS_PROXY", "http_proxy", "all_proxy", "ALL_PROXY"}) {
    ::setenv(var, proxy.URL().c_str(), 1);
  }
  const auto direct = Do(To(server, "GET", "/direct"));
  // Unset before the second exchange, so its proxy can come from the request alone.
  for (const char* var : {"https_proxy", "HTTPS_PROXY", "http_proxy", "all_proxy", "ALL_PROXY"}) ::unsetenv(var);
  EXPECT_EQ(direct.first, 200) << direct.second;
  EXPECT_THAT(proxy.Log(), Not(HasSubstr("CONNECT 127.0.0.1:")));

  Request via = To(server, "GET", "/via");
  via.SetProxyUrl(proxy.URL());
  const auto proxied = Do(via);
  EXPECT_EQ(proxied.first, 200) << proxied.second;
  // HTTPS passes through a proxy as a CONNECT tunnel, so this log line proves the route; the same
  // line was absent after the direct exchange.
  EXPECT_THAT(proxy.Log(), HasSubstr("CONNECT 127.0.0.1:" + std::to_string(server.Port())));
  ASSERT_EQ(server.Requests().size(), 2u);
  EXPECT_EQ(server.Requests()[1].path, "/via");
}

TEST_F(ExecuteTest, EachRequestKeepsItsOwnLimits) {
  FakeServer server;
  server.SetDefault(Reply().Delay(std::chrono::milliseconds(1500)));
  std::pair<int, std::string> limited, unlimited;
  Clock::duration limited_took{}, unlimited_took{};
  // Both exchanges overlap in time, so a limit that leaked from one handle to the other would
  // show. Each thread writes only its own variables, and these are read after the joins, so no
  // lock is needed.
  std::thread a([&] {
    Request r = To(server, "GET", "/a");
    // In seconds: 1 s ends before the server's 1.5 s delay, while the other request waits it out.
    r.SetTimeout(1);
    const auto t0 = Clock::now();
    limited = Do(r);
    limited_took = Clock::now() - t0;
  });
  std::thread b([&] {
    const auto t0 = Clock::now();
    unlimited = Do(To(server, "GET", "/b"));
    unlimited_took = Clock::now() - t0;
  });
  a.join();
  b.join();
  EXPECT_EQ(limited.first, -1);
  EXPECT_THAT(limited.second, HasSubstr("Operation timed out after"));
  EXPECT_GE(limited_took, std::chrono::milliseconds(900));
  EXPECT_EQ(unlimited.first, 200) << unlimited.second;
  EXPECT_GE(unlimited_took, std::chrono::milliseconds(1500));
}

TEST_F(ExecuteTest, WaitsForHeadersAndStalledBodiesAreBounded) {
  FakeServer server;
  server.Script({Reply().Delay(std::chrono::milliseconds(3000)),
                 Reply::Status(200, "0123456789").Stall(0, std::chrono::milliseconds(5000))});
  Request slow = To(server, "POST", "/slow");
  slow.SetBody(std::make_shared<BytesReader>("{}"));
  slow.SetLength(2);
  slow.SetResponseHeaderTimeout(std::chrono::milliseconds(300));
  const auto t0 = Clock::now();
  auto late = Execute(slow);
  ASSERT_FALSE(late);
  EXPECT_THAT(late.error().Text(), HasSubstr(": timeout awaiting response headers"));
  EXPECT_LT(Clock::now() - t0, std::chrono::milliseconds(1500));

  Request stalled = To(server, "GET", "/stalled");
  stalled.SetStallTimeout(std::chrono::seconds(1));
  const auto t1 = Clock::now();
  auto resp = Execute(stalled);
  // The headers arrive at once, so Execute succeeds; the stall shows only when the body is read.
  ASSERT_TRUE(resp) << resp.error().Text();
  auto body = ReadBody(*resp->Body(), 100);
  ASSERT_FALSE(body);
  EXPECT_THAT(body.error().Text(), HasSubstr("Operation too slow"));
  EXPECT_NE(body.error().Detail<TransportError>(), nullptr);
  EXPECT_LT(Clock::now() - t1, std::chrono::milliseconds(4000));
}

// A body that trickles moves all the time, so only a deadline ends it; a
// body nobody needs is dropped within the drain's bounds.
TEST_F(ExecuteTest, DeadlinesAndDrainsBoundATricklingBody) {
  FakeServer server;
  server.SetDefault(Reply::Status(200, std::string(1000, 'x')).Trickle(std::chrono::milliseconds(100)));
  Request r = To(server, "GET", "/");
  // The limit spans headers and body together: Execute returns in time and ReadBody fails when the
  // 500 ms run out.
  r.SetTimeLimit(std::chrono::milliseconds(500));
  const auto t0 = Clock::now();
  auto resp = Execute(r);
  ASSERT_TRUE(resp) << resp.error().Text();
  auto body = ReadBody(*resp->Body(), 1 << 20);
  ASSERT_FALSE(body);
  EXPECT_THAT(body.error().Text(), HasSubstr(": deadline exceeded"));
  EXPECT_NE(body.error().Detail<TransportError>(), nullptr);
  EXPECT_LT(Clock::now() - t0, std::chrono::milliseconds(3000));

  Request again = To(server, "GET", "/");
  auto drained = Execute(again);
  ASSERT_TRUE(drained) << drained.error().Text();
  const auto t1 = Clock::now();
  // The body has 1000 bytes, far below the 64 KiB limit, so here the 300 ms wait is what ends the
  // drain.
  DrainBody(*drained->Body(), 64 << 10, std::chrono::milliseconds(300));
  EXPECT_LT(Clock::now() - t1, std::chrono::milliseconds(2000));

  // A short body is read to its end, and its connection serves again.
  FakeServer quick;
  quick.SetDefault(Reply::Status(200, "{\"ok\":true}"));
  for (int i = 0; i < 3; ++i) {
    Request part = To(quick, "PUT", "/part");
    auto q = Execute(part);
    ASSERT_TRUE(q) << q.error().Text();
    DrainBody(*q->Body(), 64 << 10, std::chrono::milliseconds(1000));
  }
  // Had a drain closed its body early, the next request would have needed a new connection.
  EXPECT_EQ(quick.Connections(), 1u);
}

TEST_F(ExecuteTest, ABodyAnnouncedBeyondTheLimitIsRefusedUnread) {
  FakeServer server;
  server.SetDefault(Reply::Status(200, std::string(4096, 'b')).Trickle(std::chrono::milliseconds(1000)));
  Request r = To(server, "GET", "/");
  auto resp = Execute(r);
  ASSERT_TRUE(resp) << resp.error().Text();
  ASSERT_EQ(resp->ContentLength(), 4096);
  const auto t0 = Clock::now();
  // Passing the announced length makes the refusal immediate: 4096 exceeds 1024 before a byte is
  // read. The time bound sits below the 1000 ms trickle step.
  auto body = ReadBody(*resp->Body(), 1024, resp->ContentLength());
  ASSERT_FALSE(body);
  EXPECT_EQ(body.error().Text(), "http: body exceeds 1024 bytes");
  EXPECT_LT(Clock::now() - t0, std::chrono::milliseconds(900));
}

TEST_F(ExecuteTest, AStopTokenAbortsTheExchange) {
  FakeServer server;
  server.SetDefault(Reply().Delay(std::chrono::milliseconds(5000)));
  std::stop_source stop;
  Request r = To(server, "GET", "/");
  r.SetStopToken(stop.get_token());
  std::thread stopper([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    stop.request_stop();
  });
  const auto t0 = Clock::now();
  auto resp = Execute(r);
  // Joined before the assertion: a failed ASSERT returns from the test, and destroying a thread
  // still joinable ends the process.
  stopper.join();
  ASSERT_FALSE(resp);
  EXPECT_THAT(resp.error().Text(), HasSubstr(": request cancelled"));
  EXPECT_LT(Clock::now() - t0, std::chrono::milliseconds(1000));
}

// What the agent manager's exchanges ask for: their own trust store, no
// reuse, a header repeated, no gzip.
TEST_F(ExecuteTest, RequestsCanCarryRulesOfTheirOwn) {
  FakeServer server;
  // With the system roots in force, the exchanges can succeed only through the trust store the
  // request brings.
  SetTrustedRootsForTesting(nullptr);  // the system roots do not know the test CA
  platform::tls::ContextSettings settings;
  settings.options.roots = FakeServer::CAPool();
  settings.server_name = "127.0.0.1";
  settings.check_host = true;
  const auto tls = std::make_shared<platform::tls::curltls::ContextFunction>(settings, nullptr);
  for (int i = 0; i < 2; ++i) {
    Request r = To(server, "POST", "/meta_agent/v2/register");
    r.SetTLS(tls);
    r.SetKeepAlive(false);
    r.SetAcceptGzip(false);
    r.AddHeaderLine("Meta-Agent-Token", "a");
    r.AddHeaderLine("Meta-Agent-Token", "b");
    const auto [status, body] = Do(r);
    EXPECT_EQ(status, 200) << body;
  }
  const auto got = server.Requests();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].HeaderCount("Meta-Agent-Token"), 2u);
  EXPECT_EQ(got[0].HeaderCount("Accept-Encoding"), 0u);
  // Both requests share the same TLS settings, so the second connection comes from refusing reuse
  // and not from a difference in settings.
  EXPECT_EQ(got[1].connection, 2);
  Request bad = To(server, "GET", "/");
  bad.AddHeaderLine("Meta-Agent-Token", "a\nb");
  EXPECT_FALSE(Execute(bad));
  CloseIdleConnections();  // before tls goes
}

TEST_F(ExecuteTest, HTTPSIsVerifiedWithTheServersName) {
  using platform::tls::testing::SServer;
  const auto dir = platform::tls::testing::MakeCerts();
  const auto P = [&](const char* n) { return (dir / n).string(); };
  struct Case {
    std::vector<std::string> args;
    std::string want;
  } cases[] = {
      {{"-cert", P("self.pem"), "-key", P("self.key"), "-www"}, "tls: failed to verify certificate: self-signed certificate"},
      {{"-cert", P("other.pem"), "-key", P("other.key"), "-www"}, "tls: failed to verify certificate: hostname mismatch"},
      {{"-cert", P("expired.pem"), "-key", P("expired.key"), "-www"}, "certificate has expired"},
  };
  for (const auto& c : cases) {
    SServer s(c.args);
    Request r;
    r.SetEndpoint("https://localhost:" + std::to_string(s.Port()));
    r.SetMethod("GET");
    auto resp = Execute(r);
    ASSERT_FALSE(resp) << c.want;
    // No URI was set, and the error shows the path as "/".
    EXPECT_THAT(resp.error().Text(), AllOf(StartsWith("Get \"" + r.Endpoint() + "/\": "), HasSubstr(c.want)));
  }
  // The server sends the intermediate along with its leaf, so a chain up to the trusted CA can be
  // built.
  SServer good({"-cert", P("leaf.pem"), "-cert_chain", P("int.pem"), "-key", P("leaf.key"), "-www"});
  Request r;
  r.SetEndpoint("https://localhost:" + std::to_string(good.Port()));
  r.SetMethod("GET");
  const auto ok = Do(r);
  EXPECT_EQ(ok.first, 200) << ok.second;
  // The system roots do not know the test CA.
  SetTrustedRootsForTesting(nullptr);
  // Changing the roots closed the idle connection, so the same request has to shake hands anew and
  // is verified against the new roots; a reused connection would have skipped that.
  auto refused = Execute(r);
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error().Text(), HasSubstr("unable to get local issuer certificate"));
}

}  // namespace
}  // namespace tvcsdk::http
