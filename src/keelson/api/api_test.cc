/*
 * Runs the stats endpoint over loopback sockets, with httplib for whole requests and raw sockets
 * for clients that never finish one, and calls Handle directly where no server is needed. A server
 * started with port 0 gets a free port from the kernel, so WaitListening has to return before Port
 * is read. The namespaces, the scrape counter and the descriptor table belong to the whole
 * process, so a test removes the entries it adds and leaves open any figure that other tests may
 * have moved.
 */
#include "keelson/api/api.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include "keelson/logp/capture.h"
#include "keelson/monitoring/namespace.h"
#include "keelson/monitoring/vars.h"

namespace keelson::api {
namespace {

using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::StartsWith;
using namespace std::chrono_literals;

base::Result<common::Config> Section(const std::string& yaml) { return common::NewConfigFrom(yaml); }

// Takes an entry out of a process-wide namespace when the test ends, however
// it ends, so that the test runs again in the same process.
struct Added {
  // Shared ownership keeps the registry alive until the destructor has removed the entry.
  std::shared_ptr<monitoring::Registry> reg;
  std::string name;
  ~Added() { reg->Remove(name); }
};

TEST(StatsEndpoint, ServesNamespacesAndNotFound) {
  auto stats = monitoring::GetNamespace("stats").GetRegistry();
  // Declared before the entry is created: a failing ASSERT returns from the test early, and the
  // destructor still runs then.
  const Added added_stats{stats, "apitest"};
  auto reg = stats->GetOrNewRegistry("apitest");
  monitoring::NewInt(reg.get(), "events")->Set(3);
  // The percent sign must come through as data and the quotes must be escaped in the JSON.
  monitoring::NewString(reg.get(), "text")->Set("100% \"q\"");
  auto info = monitoring::GetNamespace("info").GetRegistry();
  const Added added_info{info, "name"};
  monitoring::NewString(info.get(), "name")->Set("skerry");

  auto section = Section("host: 127.0.0.1\nport: 0\n");
  ASSERT_TRUE(section);
  auto srv = Start(*section);
  ASSERT_TRUE(srv->WaitListening());
  httplib::Client cli("127.0.0.1", srv->Port());

  auto compact = cli.Get("/stats");
  ASSERT_TRUE(compact);
  EXPECT_EQ(compact->status, 200);
  EXPECT_EQ(compact->get_header_value("Content-Type"), "application/json; charset=utf-8");
  EXPECT_THAT(compact->body, HasSubstr(R"("apitest":{"events":3,"text":"100% \"q\""})"));

  auto pretty = cli.Get("/stats?pretty");
  ASSERT_TRUE(pretty);
  EXPECT_THAT(pretty->body, HasSubstr("{\n  \"apitest\": {\n    \"events\": 3,"));
  // Only the presence of the key counts, so "pretty=0" also indents, even behind another
  // parameter.
  auto pretty_value = cli.Get("/stats?x=1&pretty=0");
  ASSERT_TRUE(pretty_value);
  EXPECT_EQ(pretty_value->body, pretty->body);

  auto root = cli.Get("/");
  ASSERT_TRUE(root);
  EXPECT_THAT(root->body, HasSubstr(R"("name":"skerry")"));
  auto state = cli.Get("/state");
  ASSERT_TRUE(state);
  EXPECT_EQ(state->status, 200);
  // An empty namespace is answered with an empty object and status 200, not with 404.
  EXPECT_EQ(state->body, "{}");

  // Routes match the whole path: a path below a route, a longer name and a trailing slash are all
  // unknown.
  for (const char* path : {"/foo", "/stats/x", "/statsx", "/x/"}) {
    auto r = cli.Get(path);
    ASSERT_TRUE(r) << path;
    EXPECT_EQ(r->status, 404) << path;
    EXPECT_EQ(r->body, "404 page not found") << path;
  }

  auto metrics = cli.Get("/metrics");
  ASSERT_TRUE(metrics);
  EXPECT_EQ(metrics->status, 200);
  EXPECT_THAT(metrics->body, HasSubstr("process_open_fds "));
  // The sample value is not compared, because it depends on what else the process has open; the
  // scrape counter likewise depends on earlier calls.
  EXPECT_THAT(metrics->body, HasSubstr("promhttp_metric_handler_requests_total{code=\"200\"} "));
  srv->Stop();
}

// The caller owns the returned descriptor. A failed connect is recorded as a test failure, yet the
// descriptor is still returned.
int Connect(int port) {
  const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  EXPECT_EQ(::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  return s;
}

// Whether the server closed the socket within the time.
bool ClosedWithin(int s, std::chrono::milliseconds within) {
  pollfd p{s, POLLIN, 0};
  // Running out of time counts as still open, and so does a failure of poll.
  if (::poll(&p, 1, static_cast<int>(within.count())) <= 0) return false;
  char buf[64];
  // End of stream and a reset also make the socket readable; recv gives 0 or -1 for them. A
  // positive count means that the server sent data, which does not count as closed.
  return ::recv(s, buf, sizeof buf, MSG_DONTWAIT) <= 0;
}

// The count includes the descriptor that the iterator itself holds on the directory, the same in
// each call, so only a comparison of two counts means anything.
std::size_t OpenFds() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

// A client has a few seconds for its whole request, however it trickles
// in; clients that never finish theirs, more of them than are served at
// once, hold up no other; stopping ends them all.
TEST(StatsEndpoint, SlowClientsHoldUpNoOther) {
  logp::Capture logs;
  // Counted after the log capture exists and before the server does, so that the comparison at the
  // end covers what the server and the clients open.
  const std::size_t fds = OpenFds();
  auto srv = Start(*Section("host: 127.0.0.1\nport: 0\n"));
  ASSERT_TRUE(srv->WaitListening());

  const int trickle = Connect(srv->Port());
  const auto t0 = std::chrono::steady_clock::now();
  bool cut = false;
  // One byte every 200 ms, for at most 20 s. ClosedWithin sets the pace as well as looking for the
  // cut.
  for (int i = 0; i < 100 && !cut; ++i) {
    (void)::send(trickle, "X", 1, MSG_NOSIGNAL);
    cut = ClosedWithin(trickle, 200ms);
  }
  EXPECT_TRUE(cut);
  // The lower bound shows that the time limit ended the connection and not the first senseless
  // byte; it stays a second under the 5 s limit to allow for timing.
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 4s);
  // The line is written just after the connection is closed.
  const auto closedLine = MatchesRegex("Closed the connection from 127\\.0\\.0\\.1:[0-9]+: no whole request within 5s");
  auto messages = logs.Messages();
  // Polls for up to 2 s (200 times 10 ms) in place of one fixed wait.
  for (int i = 0; i < 200 && !::testing::Value(messages, Contains(closedLine)); ++i) {
    std::this_thread::sleep_for(10ms);
    messages = logs.Messages();
  }
  EXPECT_THAT(messages, Contains(closedLine));

  std::vector<int> slow;
  for (int i = 0; i < 100; ++i) {
    slow.push_back(Connect(srv->Port()));
    // The blank line that ends the header is absent, so the request stays incomplete.
    const std::string half = "GET /stats HTTP/1.1\r\nHost: x\r\n";
    ASSERT_EQ(::send(slow.back(), half.data(), half.size(), MSG_NOSIGNAL), static_cast<ssize_t>(half.size()));
  }
  httplib::Client cli("127.0.0.1", srv->Port());
  // Both timeouts are shorter than the 5 s limit, so the requests cannot succeed merely by waiting
  // for the slow clients to expire.
  cli.set_connection_timeout(2s);
  cli.set_read_timeout(2s);
  for (int i = 0; i < 3; ++i) {
    auto r = cli.Get("/stats");
    ASSERT_TRUE(r) << i;
    EXPECT_EQ(r->status, 200);
  }
  for (int s : slow) EXPECT_TRUE(ClosedWithin(s, 10s));
  // At most ten lines a minute about them.
  messages = logs.Messages();
  // By now 101 clients have been cut, the trickling one included, and its line counts towards the
  // ten.
  EXPECT_EQ(std::count_if(messages.begin(), messages.end(),
                          [](const std::string& m) { return m.starts_with("Closed the connection from"); }),
            10);

  // This client is still within its 5 s when Stop is called, so returning in under a second shows
  // that Stop does not wait for it.
  slow.push_back(Connect(srv->Port()));
  const auto t1 = std::chrono::steady_clock::now();
  srv->Stop();
  EXPECT_LT(std::chrono::steady_clock::now() - t1, 1s);
  // The server goes before the descriptors are counted, so that whatever it still holds is
  // released first.
  srv.reset();
  for (int s : slow) ::close(s);
  ::close(trickle);
  EXPECT_EQ(OpenFds(), fds);
}

TEST(StatsEndpoint, MetricsPassPromtool) {
  if (::access("/usr/bin/promtool", X_OK) != 0) GTEST_SKIP() << "promtool is not installed";
  const Response r = Handle("/metrics", false);
  // A writable array, because mkstemp replaces the X characters in place.
  char path[] = "/tmp/api_metrics.XXXXXX";
  const int fd = ::mkstemp(path);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, r.body.data(), r.body.size()), static_cast<ssize_t>(r.body.size()));
  ::close(fd);
  const std::string cmd = std::string("/usr/bin/promtool check metrics < ") + path + " 2>&1";
  FILE* p = ::popen(cmd.c_str(), "r");
  std::string out;
  char buf[512];
  // Reads to the end of the output before pclose, so that the child never stalls on a full pipe or
  // loses its reader. The output holds stderr too, for the failure message.
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  EXPECT_EQ(::pclose(p), 0) << out << "\n" << r.body;
  ::unlink(path);
}

TEST(StatsEndpoint, PortInUseIsLoggedAndReturns) {
  const int s = ::socket(AF_INET, SOCK_STREAM, 0);
  // The port stays zero, so the kernel picks one; getsockname reads it back, and the listening
  // socket keeps it occupied while the server tries.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(s, 1), 0);
  socklen_t len = sizeof a;
  ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  const int port = ntohs(a.sin_port);

  logp::Capture logs;
  auto section = Section("host: 127.0.0.1\nport: " + std::to_string(port) + "\n");
  auto srv = Start(*section);
  EXPECT_FALSE(srv->WaitListening());
  // Stop has to return as well when the server never got to listen.
  srv->Stop();
  ::close(s);
  EXPECT_THAT(logs.Messages(), Contains("Starting stats endpoint"));
  // This line is logged although binding fails, so it announces the configured address and does
  // not prove that the server listens.
  EXPECT_THAT(logs.Messages(), Contains("Metrics endpoint listening on: 127.0.0.1:" + std::to_string(port)));
  EXPECT_THAT(logs.Messages(), Contains(StartsWith("finished starting stats endpoint: listen tcp 127.0.0.1:" +
                                                   std::to_string(port) + ": bind: Address already in use")));
}

TEST(StatsEndpoint, DefaultsAndNonLoopbackWarning) {
  Config cfg;
  EXPECT_EQ(cfg.Host, "localhost");
  EXPECT_EQ(cfg.Port, 5066);
  logp::Capture logs;
  auto srv = Start(*Section("host: 0.0.0.0\nport: 0\n"));
  // The result does not matter here, since the test is about the warning alone.
  srv->WaitListening();
  srv->Stop();
  EXPECT_THAT(logs.Messages(), Contains(HasSubstr("not a loopback address")));
}

}  // namespace
}  // namespace keelson::api
