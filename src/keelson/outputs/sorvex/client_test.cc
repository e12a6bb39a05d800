#include "keelson/outputs/sorvex/client.h"

#include <signal.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "keelson/common/config.h"
#include "keelson/common/url.h"
#include "keelson/logp/capture.h"
#include "keelson/outputs/clients.h"
#include "keelson/outputs/sorvex/fake_test.h"
#include "keelson/outputs/sorvex/sorvex.h"
#include "keelson/outputs/testbatch.h"
#include "platform/net/net.h"
#include "platform/tls/testing.h"

namespace keelson::outputs::sorvex {
namespace {

using fake::BulkAnswer;
using fake::FakeSorvex;
using ::testing::HasSubstr;

// Every counter the client reports, and the order of the event counters.
class recorder final : public emptyObserver {
 public:
  void Acked(std::int64_t n) override { note("acked", acked, n); }
  void Failed(std::int64_t n) override { note("failed", failed, n); }
  void Dropped(std::int64_t n) override { note("dropped", dropped, n); }
  void Duplicate(std::int64_t n) override { note("duplicate", duplicates, n); }
  void ErrTooMany(std::int64_t n) override { note("tooMany", tooMany, n); }
  void NewBatch(std::int64_t n) override { note("batch", events, n); }
  void WriteBytes(std::uint64_t n) override { written += n; }
  void ReadBytes(std::uint64_t n) override { read += n; }
  void Cleanup() override { ++cleanups; }
  std::int64_t acked = 0, failed = 0, dropped = 0, duplicates = 0, tooMany = 0, events = 0, cleanups = 0;
  std::uint64_t written = 0, read = 0;
  std::vector<std::string> order;

 private:
  void note(const char* what, std::int64_t& counter, std::int64_t n) {
    counter += n;
    order.push_back(what);
  }
};

drift::Info TestInfo() {
  drift::Info info;
  info.drift = "skerry";
  info.version = "1.0.0";
  info.ip = "10.1.2.3";
  return info;
}

base::Result<Group> Build(const std::string& yaml, std::shared_ptr<Observer> observer = nullptr,
                          const std::string& taskID = "t") {
  auto section = common::NewConfigFrom(yaml);
  if (!section) return base::Unexpected(section.error());
  return makeSorvexWith(nullptr, TestInfo(), observer, *section, taskID,
                        [](std::chrono::nanoseconds, std::stop_token) { return true; });
}

std::shared_ptr<Client> Inner(const std::shared_ptr<outputs::Client>& c) {
  auto b = std::dynamic_pointer_cast<backoffClient>(c);
  if (!b) return std::dynamic_pointer_cast<Client>(c);
  return std::dynamic_pointer_cast<Client>(b->Client());
}

std::shared_ptr<Client> One(const std::string& yaml, std::shared_ptr<Observer> observer = nullptr) {
  auto g = Build(yaml + "\nworker: 1\n", std::move(observer));
  EXPECT_TRUE(g) << g.error().Text();
  if (!g) return nullptr;
  EXPECT_EQ(g->Clients.size(), 1u);
  return Inner(g->Clients.at(0));
}

std::vector<publisher::Event> Events(int n, std::string prefix = "line ") {
  std::vector<publisher::Event> out;
  for (int i = 0; i < n; ++i) {
    out.push_back(testEvent(common::MapStr(base::ValueMap{{"message", base::Value(prefix + std::to_string(i))}}),
                            1614805567089000000 + i));
  }
  return out;
}

std::vector<std::string> Messages(const std::vector<nlohmann::json>& docs) {
  std::vector<std::string> out;
  for (const auto& d : docs) out.push_back(d.value("message", "?"));
  return out;
}

TEST(PublishTest, ABatchIsOneBulkRequestOfLinePairs) {
  FakeSorvex server;
  auto c = One("hosts: ['" + server.URL() + "']\nindex: 'logs-%{[message]}'");
  ASSERT_TRUE(c);
  // Before the first connect the document type is "doc".
  testBatch first(Events(1));
  ASSERT_TRUE(c->Publish(first));
  for (const auto& [version, type] : std::vector<std::pair<std::string, std::string>>{{"6.8.0", "doc"}, {"7.10.2", ""}}) {
    server.Version(version);
    ASSERT_TRUE(c->Connect());
    EXPECT_EQ(c->GetVersion().String(), version);
    testBatch b(Events(3));
    ASSERT_TRUE(c->Publish(b)) << version;
    EXPECT_EQ(b.acks, 1);
  }
  auto bulks = server.Bulks();
  ASSERT_EQ(bulks.size(), 3u);
  EXPECT_EQ(bulks[0].actions[0]["index"].value("_type", ""), "doc");
  for (std::size_t i = 1; i < 3; ++i) {
    const auto& b = bulks[i];
    EXPECT_THAT(b.problems, ::testing::IsEmpty());
    EXPECT_EQ(std::count(b.body.begin(), b.body.end(), '\n'), 6);
    EXPECT_EQ(Messages(b.docs), (std::vector<std::string>{"line 0", "line 1", "line 2"}));
    EXPECT_EQ(b.actions[1]["index"]["_index"], "logs-line 1");
    EXPECT_EQ(b.docs[0]["@timestamp"], "2021-03-03T21:06:07.089Z");
    EXPECT_EQ(b.request.Header("Hostname").empty(), false);
    EXPECT_EQ(b.request.Header("Ip"), "10.1.2.3");
    EXPECT_EQ(b.request.HeaderCount("Authorization"), 0u);
  }
  EXPECT_EQ(bulks[1].actions[0]["index"].value("_type", ""), "doc");
  EXPECT_FALSE(bulks[2].actions[0]["index"].contains("_type"));
  // One kept-alive connection served the version requests and the bulks.
  EXPECT_EQ(server.Connections(), 1u);
}

TEST(PublishTest, GzipBodiesInflateToThePlainBody) {
  FakeSorvex server;
  auto plain = One("hosts: ['" + server.URL() + "']");
  auto gz = One("hosts: ['" + server.URL() + "']\ncompression_level: 5");
  ASSERT_TRUE(plain && gz);
  testBatch a(Events(50)), b(Events(50));
  ASSERT_TRUE(plain->Publish(a));
  auto gst = gz->Publish(b);
  ASSERT_TRUE(gst) << gst.error().Text();
  auto bulks = server.Bulks();
  ASSERT_EQ(bulks.size(), 2u);
  EXPECT_FALSE(bulks[0].gzipped);
  EXPECT_TRUE(bulks[1].gzipped);
  EXPECT_THAT(bulks[1].problems, ::testing::IsEmpty());
  EXPECT_EQ(bulks[1].body, bulks[0].body);
  EXPECT_LT(bulks[1].wireSize, bulks[0].wireSize / 2);
}

TEST(PublishTest, ItemStatusesSortTheEvents) {
  FakeSorvex server;
  server.Script({BulkAnswer{200, {201, 409, 429, 400, 503}}, BulkAnswer{}});
  auto obs = std::make_shared<recorder>();
  auto c = One("hosts: ['" + server.URL() + "']", obs);
  ASSERT_TRUE(c);
  logp::Capture logs;
  testBatch b(Events(5));
  auto st = c->Publish(b);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "2 errors: Bulk item insert failed (status=429): {\"reason\":\"r429\",\"type\":\"e429\"}; "
                               "Bulk item insert failed (status=503): {\"reason\":\"r503\",\"type\":\"e503\"}");
  ASSERT_EQ(b.retries, 1);
  EXPECT_EQ(b.acks, 0);
  EXPECT_EQ(obs->acked, 1);
  EXPECT_EQ(obs->duplicates, 1);
  EXPECT_EQ(obs->dropped, 1);
  EXPECT_EQ(obs->failed, 2);
  EXPECT_EQ(obs->tooMany, 1);
  EXPECT_EQ(obs->order, (std::vector<std::string>{"batch", "acked", "failed", "dropped", "duplicate", "tooMany"}));
  bool warned = false;
  for (const auto& m : logs.Messages()) warned = warned || m.find("(status=400)") != std::string::npos;
  EXPECT_TRUE(warned);
  // The 429 and the 503 event go again, alone.
  testBatch again(b.retried);
  ASSERT_TRUE(c->Publish(again));
  auto bulks = server.Bulks();
  ASSERT_EQ(bulks.size(), 2u);
  EXPECT_EQ(Messages(bulks[1].docs), (std::vector<std::string>{"line 2", "line 4"}));
  EXPECT_EQ(again.acks, 1);
}

TEST(PublishTest, AnAnswerThatCannotBeWalkedRetriesWhatItDidNotConfirm) {
  struct Case {
    std::string name;
    BulkAnswer answer;
    std::size_t retried;
    std::int64_t acked;
    std::string err;
  };
  BulkAnswer few;
  few.count = 2;
  BulkAnswer noItems;
  noItems.body = R"({"took":1,"errors":false})";
  BulkAnswer notObject;
  notObject.body = "[]";
  BulkAnswer noStatus;
  noStatus.body = R"({"items":[{"index":{"status":201}},{"index":{"_index":"x"}},{"index":{"status":201}}]})";
  const Case cases[] = {
      {"too few items", few, 2, 2, "Failed to parse bulk response: expected item response object"},
      {"no items", noItems, 4, 0, "Failed to parse bulk response: no 'items' field in response"},
      {"no object", notObject, 4, 0, "Failed to parse bulk response: expected JSON object"},
      {"no status", noStatus, 3, 1, "Failed to parse bulk response: expected item status code"},
  };
  for (const auto& tc : cases) {
    FakeSorvex server;
    server.Script({tc.answer});
    auto obs = std::make_shared<recorder>();
    auto c = One("hosts: ['" + server.URL() + "']", obs);
    ASSERT_TRUE(c);
    testBatch b(Events(4));
    auto st = c->Publish(b);
    ASSERT_FALSE(st) << tc.name;
    EXPECT_EQ(st.error().Text(), tc.err) << tc.name;
    EXPECT_EQ(b.acks, 0) << tc.name;
    EXPECT_EQ(b.retried.size(), tc.retried) << tc.name;
    EXPECT_EQ(obs->acked, tc.acked) << tc.name;
    EXPECT_EQ(obs->failed, static_cast<std::int64_t>(tc.retried)) << tc.name;
  }
}

TEST(PublishTest, WholeRequestFailures) {
  FakeSorvex server;
  BulkAnswer created;
  created.status = 201;
  BulkAnswer broken;
  broken.status = 500;
  broken.body = "{\"error\":\"boom\"}";
  BulkAnswer reset;
  reset.drop = true;
  // libcurl sends once more on a fresh connection when a kept one closes
  // without an answer; the second reset is the failure.
  server.Script({created, broken, reset, reset});
  auto obs = std::make_shared<recorder>();
  auto c = One("hosts: ['" + server.URL() + "']", obs);
  ASSERT_TRUE(c);
  std::vector<std::string> errors;
  for (int i = 0; i < 3; ++i) {
    testBatch b(Events(2));
    auto st = c->Publish(b);
    ASSERT_FALSE(st) << i;
    errors.push_back(st.error().Text());
    EXPECT_EQ(b.retried.size(), 2u);
  }
  EXPECT_EQ(errors[0], "temporary bulk send failure");
  EXPECT_EQ(errors[1], "500 Internal Server Error: {\"error\":\"boom\"}");
  EXPECT_THAT(errors[2], HasSubstr("Post \"" + server.URL() + "/_bulk\""));
  EXPECT_EQ(obs->acked, 0);
  EXPECT_EQ(obs->failed, 2);  // only the answered 201 reached the observer
  EXPECT_GT(obs->written, 0u);
  EXPECT_GT(obs->read, 0u);
}

TEST(PublishTest, ASlowServerRunsIntoTheTimeout) {
  FakeSorvex server;
  BulkAnswer slow;
  slow.delay = std::chrono::milliseconds(1500);
  server.Script({slow});
  auto c = One("hosts: ['" + server.URL() + "']\ntimeout: 300ms");
  ASSERT_TRUE(c);
  testBatch b(Events(1));
  auto st = c->Publish(b);
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().Text(), HasSubstr("timed out"));
  EXPECT_EQ(b.retried.size(), 1u);
}

// The pipeline closes its clients from another thread when the task stops:
// a request the server never answers ends there, not at the time-out.
TEST(PublishTest, CloseEndsARequestInFlight) {
  FakeSorvex server;
  BulkAnswer hung;
  hung.delay = std::chrono::seconds(120);
  server.Script({hung});
  auto c = One("hosts: ['" + server.URL() + "']\ntimeout: 90s");
  ASSERT_TRUE(c);
  testBatch b(Events(1));
  base::Status st;
  std::thread publisher([&] { st = c->Publish(b); });
  for (int i = 0; i < 3000 && server.Requests().empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_FALSE(server.Requests().empty());
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(c->Close());
  publisher.join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().Text(), HasSubstr("request cancelled: the client is closed"));
  EXPECT_EQ(b.retried.size(), 1u);
}

TEST(PublishTest, EventsWithoutActionLinesAreDropped) {
  FakeSorvex server;
  auto obs = std::make_shared<recorder>();
  auto c = One("hosts: ['" + server.URL() + "']\npipeline: 'p-%{[message]}'", obs);
  ASSERT_TRUE(c);
  auto events = Events(4);
  events[0].content.MutableMeta().Map()["pipeline"] = base::Value(std::int64_t{5});
  events[1].content.MutableMeta().Map()["id"] = base::Value("doc-1");
  events[2].content.MutableMeta().Map()["id"] = base::Value(std::int64_t{9});
  events[3].content.MutableMeta().Map()["pipeline"] = base::Value("own");
  logp::Capture logs;
  testBatch b(events);
  ASSERT_TRUE(c->Publish(b));
  EXPECT_EQ(obs->dropped, 1);
  EXPECT_EQ(obs->acked, 3);
  auto bulks = server.Bulks();
  ASSERT_EQ(bulks.size(), 1u);
  ASSERT_EQ(bulks[0].actions.size(), 3u);
  EXPECT_EQ(bulks[0].actions[0]["create"]["_id"], "doc-1");
  EXPECT_EQ(bulks[0].actions[0]["create"]["pipeline"], "p-line 1");
  EXPECT_FALSE(bulks[0].actions[1]["index"].contains("_id"));
  EXPECT_EQ(bulks[0].actions[2]["index"]["pipeline"], "own");
  std::string all;
  for (const auto& m : logs.Messages()) all += m + "\n";
  EXPECT_THAT(all, HasSubstr("Failed to encode event meta data: failed to select pipeline: pipeline metadata is no string"));
  EXPECT_THAT(all, HasSubstr("Event ID '9' is no string value"));
  // An empty batch is acknowledged without a request.
  testBatch empty;
  ASSERT_TRUE(c->Publish(empty));
  EXPECT_EQ(empty.acks, 1);
  EXPECT_EQ(server.Bulks().size(), 1u);
}

TEST(ConnectTest, VersionAnswers) {
  FakeSorvex server;
  server.VersionReply(tvcsdk::testing::Reply::Status(401, "{\"error\":\"who\"}"));
  auto c = One("hosts: ['" + server.URL() + "']");
  ASSERT_TRUE(c);
  auto st = c->Connect();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "401 Unauthorized: {\"error\":\"who\"}");

  logp::Capture logs;
  server.VersionReply(tvcsdk::testing::Reply::Status(200, "{}"));
  ASSERT_TRUE(c->Connect());
  EXPECT_FALSE(c->GetVersion().IsValid());
  bool logged = false;
  for (const auto& m : logs.Messages()) logged = logged || m == "Invalid version from Sorvex: ";
  EXPECT_TRUE(logged);

  server.VersionReply(tvcsdk::testing::Reply::Status(200, "{\"VERSION\":{\"Number\":\"8.1.0\"}}"));
  ASSERT_TRUE(c->Connect());
  EXPECT_EQ(c->GetVersion().String(), "8.1.0");

  server.VersionReply(tvcsdk::testing::Reply::Status(200, "not json"));
  st = c->Connect();
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().Text(), HasSubstr("Failed to parse JSON response: "));

  server.VersionReply(tvcsdk::testing::Reply::Status(200, std::string(kMaxResponseBody + 1, ' ')));
  st = c->Connect();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "response body too large");
}

TEST(ConnectTest, CredentialsOfTheURLWinAndAreMasked) {
  FakeSorvex server;
  logp::Capture logs;
  const std::string withCreds = "http://alice:s%40cret@127.0.0.1:" + std::to_string(server.Port());
  auto c = One("hosts: ['" + withCreds + "']\nusername: bob\npassword: ''");
  ASSERT_TRUE(c);
  server.ExpectAuth("Basic YWxpY2U6c0BjcmV0");  // alice:s@cret
  ASSERT_TRUE(c->Connect());
  EXPECT_EQ(c->String(), "sorvex(" + server.URL() + ")");
  for (const auto& m : logs.Messages()) EXPECT_THAT(m, ::testing::Not(HasSubstr("cret"))) << m;
  EXPECT_EQ(common::MaskURLPassword("http://u:p@h:1/x@y"), "http://u:xxxxx@h:1/x@y");
  EXPECT_EQ(common::MaskURLPassword("http://u@h"), "http://u@h");
  EXPECT_EQ(common::MaskURLPassword("h:1"), "h:1");

  auto plain = One("hosts: ['" + server.URL() + "']\nusername: bob\npassword: ''\nheaders: {X-Extra: '1', IP: 'spoof', host: 'virtual.example'}");
  ASSERT_TRUE(plain);
  server.ExpectAuth("Basic Ym9iOg==");  // bob:
  testBatch b(Events(1));
  ASSERT_TRUE(plain->Publish(b));
  const auto r = server.Bulks().back().request;
  EXPECT_EQ(r.Header("X-Extra"), "1");
  EXPECT_EQ(r.Header("Ip"), "10.1.2.3");
  EXPECT_EQ(r.HeaderCount("Ip"), 1u);
  EXPECT_EQ(r.Header("Host"), "virtual.example");
}

TEST(URLTest, PathsAndQueries) {
  EXPECT_EQ(makePath("", "", "_bulk"), "/_bulk");
  EXPECT_EQ(makePath("i", "", ""), "/i");
  EXPECT_EQ(makePath("i", "t", "1"), "/i/t/1");
  EXPECT_EQ(makePath("i", "t", ""), "/i/t");
  EXPECT_EQ(makePath("i", "", "1"), "/i/1");
  EXPECT_EQ(addToURL("http://h:1/", "/_bulk", "", {}), "http://h:1/_bulk");
  EXPECT_EQ(addToURL("http://h:1", "/_bulk", "p", {{"b", "2"}, {"a", "1"}}), "http://h:1/_bulk?a=1&b=2&pipeline=p");
  EXPECT_EQ(urlEncode("p", {{"pipeline", "x"}, {"z", "a b&c"}}), "pipeline=x&pipeline=p&z=a+b%26c");
}

TEST(URLTest, EnvironmentProxyRule) {
  std::map<std::string, std::string> env{{"HTTP_PROXY", "http://up:1"}, {"http_proxy", "http://low:1"},
                                         {"https_proxy", "http://tls:1"}, {"no_proxy", "skip.example"}};
  auto get = [&](const char* n) -> const char* {
    auto it = env.find(n);
    return it == env.end() ? nullptr : it->second.c_str();
  };
  EXPECT_EQ(environmentProxy("http", "db.example", get).proxy, "http://up:1");
  EXPECT_EQ(environmentProxy("http", "db.example", get).noProxy, "skip.example");
  EXPECT_EQ(environmentProxy("https", "db.example", get).proxy, "http://tls:1");
  for (const char* loop : {"localhost", "127.0.0.1", "127.9.9.9", "[::1]"}) {
    EXPECT_EQ(environmentProxy("http", loop, get).proxy, "") << loop;
  }
  env.erase("HTTP_PROXY");
  EXPECT_EQ(environmentProxy("http", "db.example", get).proxy, "http://low:1");
}

pid_t Spawn(std::vector<std::string> argv) {
  // Everything the child needs is made before the fork: a child of a
  // many-threaded process may only make async-signal-safe calls.
  std::vector<char*> a;
  for (auto& s : argv) a.push_back(s.data());
  a.push_back(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(::open("/dev/null", O_RDONLY), STDIN_FILENO);
    ::dup2(::open("/dev/null", O_WRONLY), STDOUT_FILENO);
    ::dup2(::open("/dev/null", O_WRONLY), STDERR_FILENO);
    ::execvp(a[0], a.data());
    ::_exit(127);
  }
  return pid;
}

void WaitListening(int port) {
  for (int i = 0; i < 250; ++i) {
    if (platform::net::DialSocket("tcp", "127.0.0.1:" + std::to_string(port), std::chrono::seconds(1))) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ADD_FAILURE() << "nothing listens on " << port;
}

// stunnel4 in front of the plain fake, with a certificate of the test CA.
TEST(PeerTest, HTTPSThroughStunnel) {
  FakeSorvex server;
  const int port = platform::tls::testing::FreePort();
  const auto dir = platform::tls::testing::MakeCerts();
  const auto conf = dir / ("sorvex-stunnel-" + std::to_string(port) + ".conf");
  std::ofstream(conf) << "foreground = yes\npid =\n[sv]\naccept = 127.0.0.1:" << port
                      << "\nconnect = 127.0.0.1:" << server.Port() << "\ncert = " << (dir / "chain.pem").string()
                      << "\nkey = " << (dir / "leaf.key").string() << "\n";
  const pid_t peer = Spawn({"stunnel4", conf.string()});
  WaitListening(port);
  const std::string host = "https://localhost:" + std::to_string(port);
  auto trusted = One("hosts: ['" + host + "']\nssl: {certificate_authorities: ['" + (dir / "ca.pem").string() + "']}");
  auto untrusted = One("hosts: ['" + host + "']");
  ASSERT_TRUE(trusted && untrusted);
  EXPECT_TRUE(trusted->Connect());
  testBatch b(Events(2));
  EXPECT_TRUE(trusted->Publish(b));
  auto st = untrusted->Connect();
  EXPECT_FALSE(st);
  if (!st) {
    EXPECT_THAT(st.error().Text(), HasSubstr("certificate"));
  }
  auto none = One("hosts: ['" + host + "']\nssl: {verification_mode: none}");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->Connect());
  ::kill(peer, SIGTERM);
  ::waitpid(peer, nullptr, 0);
  ASSERT_EQ(server.Bulks().size(), 1u);
  EXPECT_EQ(Messages(server.Bulks()[0].docs), (std::vector<std::string>{"line 0", "line 1"}));
}

TEST(PeerTest, ProxyURLThroughTinyproxy) {
  FakeSorvex server;
  tvcsdk::testing::Tinyproxy proxy;
  const std::string hostPort = proxy.URL().substr(std::string("http://").size());
  // Written without a scheme, the proxy gets "http://".
  auto c = One("hosts: ['" + server.URL() + "']\nproxy_url: '" + hostPort + "'");
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->Connect());
  testBatch b(Events(1));
  ASSERT_TRUE(c->Publish(b));
  EXPECT_EQ(server.Bulks().size(), 1u);
  EXPECT_THAT(proxy.Log(), HasSubstr("/_bulk"));
  // Disabled, the proxy is neither validated nor used.
  auto direct = One("hosts: ['" + server.URL() + "']\nproxy_url: 'http://pro xy:1'\nproxy_disable: true");
  ASSERT_TRUE(direct);
  ASSERT_TRUE(direct->Connect());
}

TEST(RESTTest, CallsAndTheirPaths) {
  FakeSorvex server;
  auto c = One("hosts: ['" + server.URL() + "']");
  ASSERT_TRUE(c);
  // No documents: nothing is sent.
  auto none = c->BulkWith("i", "", {}, nullptr, {});
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  auto mon = c->SendMonitoringBulk({}, {});
  ASSERT_TRUE(mon);
  EXPECT_TRUE(server.Requests().empty());

  const std::vector<base::Value> docs{base::Value(base::ValueMap{{"a", base::Value(std::int64_t{1})}})};
  for (const auto& [version, path] : std::vector<std::pair<std::string, std::string>>{
           {"6.8.0", "/_qsuite/monitoring/_bulk"}, {"7.0.0", "/_monitoring/bulk"}}) {
    server.Version(version);
    ASSERT_TRUE(c->Connect());
    auto r = c->SendMonitoringBulk({{"interval", "10s"}}, docs);
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(server.Requests().back().path, path);
    EXPECT_EQ(server.Requests().back().query, "interval=10s");
  }
  auto exists = c->PipelineExists("nope");
  EXPECT_EQ(exists.status, 404);
  ASSERT_TRUE(exists.value);
  EXPECT_FALSE(*exists.value);

  const base::Value query(base::ValueMap{{"q", base::Value("x")}});
  for (const auto& [version, path] : std::vector<std::pair<std::string, std::string>>{
           {"8.1.0", "/i/_search"}, {"7.17.0", "/i/t/_search"}}) {
    c->setVersionForTesting(common::MustNewVersion(version));
    auto r = c->SearchURIWithBody("i", "t", {}, &query);
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(server.Requests().back().path, path);
    // The fake server library does not read GET bodies; their length tells.
    EXPECT_EQ(server.Requests().back().Header("Content-Length"), "10");
    ASSERT_FALSE(r.value);
    EXPECT_EQ(r.value.error().Text(), "Sorvex response: {\"error\":\"no route\"}");
  }
  auto t = readTotal("5");
  ASSERT_TRUE(t);
  EXPECT_EQ(t->Value, 5);
  EXPECT_EQ(t->Relation, "eq");
  EXPECT_EQ(readTotal("\"x\"").error().Text(), "could not unmarshal JSON value '\"x\"'");
  auto s = readSearchResults(R"({"took":2,"hits":{"total":{"value":3,"relation":"gte"},"hits":[{"a":1}]}})");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->HitsTotal.Value, 3);
  EXPECT_EQ(s->HitsTotal.Relation, "gte");
  EXPECT_EQ(s->Hits, std::vector<std::string>{"{\"a\":1}"});
}

class recordingDriver final : public testing::Driver {
 public:
  void Error(std::string_view f, const base::Error& e) override { lines.push_back("error " + std::string(f) + ": " + e.Text()); }
  void Fatal(std::string_view f, const base::Error& e) override { lines.push_back("fatal " + std::string(f) + ": " + e.Text()); }
  void Info(std::string_view f, std::string_view v) override { lines.push_back("info " + std::string(f) + ": " + std::string(v)); }
  void Result(std::string_view) override {}
  void Run(std::string_view name, const std::function<void(Driver&)>& step) override {
    lines.push_back("run " + std::string(name));
    step(*this);
  }
  void Warn(std::string_view f, std::string_view r) override { lines.push_back("warn " + std::string(f) + ": " + std::string(r)); }
  std::vector<std::string> lines;
};

TEST(SelfTest, ReportsItsSteps) {
  FakeSorvex server;
  server.Version("7.10.2");
  auto c = One("hosts: ['" + server.URL() + "']");
  ASSERT_TRUE(c);
  recordingDriver d;
  c->Test(d);
  EXPECT_EQ(d.lines.front(), "run sorvex: " + server.URL());
  EXPECT_THAT(d.lines, ::testing::Contains("warn TLS: secure connection disabled"));
  EXPECT_EQ(d.lines.back(), "info version: 7.10.2");
  for (const auto& l : d.lines) EXPECT_THAT(l, ::testing::Not(::testing::StartsWith("fatal"))) << l;
}

}  // namespace
}  // namespace keelson::outputs::sorvex

namespace keelson::outputs::sorvex {
namespace {

// Each REST call as the server sees it: method, path with query, body.
TEST(RESTTest, MethodsPathsAndBodies) {
  tvcsdk::testing::FakeServer server(tvcsdk::testing::FakeServer::Scheme::kHTTP);
  server.SetHandler([](const tvcsdk::testing::Received&) {
    return tvcsdk::testing::Reply::Status(200, R"({"acknowledged":true,"_id":"1","count":3,"_version":2})");
  });
  auto c = One("hosts: ['http://127.0.0.1:" + std::to_string(server.Port()) + "']\nusername: u\npassword: ''");
  ASSERT_TRUE(c);
  const base::Value doc(base::ValueMap{{"f", base::Value(std::int64_t{1})}});
  const Params p{{"refresh", "true"}};
  struct Call {
    std::function<int()> run;
    std::string want;  // "METHOD path?query body"
  };
  const Call calls[] = {
      {[&] { return c->Index("i", "t", "1", p, &doc).status; }, "PUT /i/t/1?refresh=true {\"f\":1}\n"},
      {[&] { return c->Index("i", "", "", {}, &doc).status; }, "POST /i {\"f\":1}\n"},
      {[&] { return c->Ingest("i", "t", "pl", "1", {}, &doc).status; }, "PUT /i/t/1?pipeline=pl {\"f\":1}\n"},
      {[&] { return c->Refresh("i").status; }, "POST /i/_refresh "},
      {[&] { return c->CreateIndex("i", &doc).status; }, "PUT /i {\"f\":1}\n"},
      {[&] { return c->Delete("i", "t", "1", {}).status; }, "DELETE /i/t/1 "},
      {[&] { return c->PipelineExists("pl").status; }, "GET /_ingest/pipeline/pl "},
      {[&] { return c->CreatePipeline("pl", {}, &doc).status; }, "PUT /_ingest/pipeline/pl {\"f\":1}\n"},
      {[&] { return c->DeletePipeline("pl", {}).status; }, "DELETE /_ingest/pipeline/pl "},
      {[&] { return c->SearchURI("i", "t", {{"q", "a b"}}).status; }, "GET /i/t/_search?q=a+b "},
      {[&] { return c->CountSearchURI("i", "", {}).status; }, "GET /i/_count "},
  };
  for (const auto& call : calls) {
    EXPECT_EQ(call.run(), 200) << call.want;
    const auto r = server.Requests().back();
    EXPECT_EQ(r.method + " " + r.path + (r.query.empty() ? "" : "?" + r.query) + " " + r.body, call.want);
    EXPECT_EQ(r.Header("Authorization"), "Basic dTo=") << call.want;
  }
  auto q = c->Index("i", "t", "1", {}, &doc);
  ASSERT_TRUE(q.value);
  EXPECT_TRUE(q.value->Acknowledged);
  EXPECT_EQ(q.value->ID, "1");
  EXPECT_EQ(q.value->Version, 2);
  auto n = c->CountSearchURI("i", "", {});
  ASSERT_TRUE(n.value);
  EXPECT_EQ(n.value->Count, 3);
  auto exists = c->IndexExists("i");
  EXPECT_EQ(exists.status, 200);
  EXPECT_EQ(server.Requests().back().method, "HEAD");
  auto loaded = c->LoadJSON("/_template/x", doc);
  ASSERT_TRUE(loaded);
  EXPECT_EQ(server.Requests().back().method + " " + server.Requests().back().path, "PUT /_template/x");
  // A clone talks to the same server with the same credentials.
  auto clone = c->Clone();
  ASSERT_TRUE(clone);
  EXPECT_EQ((*clone)->String(), c->String());
  EXPECT_TRUE((*clone)->Refresh("j").value);
  EXPECT_EQ(server.Requests().back().Header("Authorization"), "Basic dTo=");
}

}  // namespace
}  // namespace keelson::outputs::sorvex
