#include "keelson/api/api.h"

#include <sys/socket.h>
#include <netinet/in.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>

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
using ::testing::StartsWith;

base::Result<common::Config> Section(const std::string& yaml) { return common::NewConfigFrom(yaml); }

TEST(StatsEndpoint, ServesNamespacesAndNotFound) {
  auto stats = monitoring::GetNamespace("stats").GetRegistry();
  auto reg = stats->GetOrNewRegistry("apitest");
  monitoring::NewInt(reg.get(), "events")->Set(3);
  monitoring::NewString(reg.get(), "text")->Set("100% \"q\"");
  auto info = monitoring::GetNamespace("info").GetRegistry();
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
  auto pretty_value = cli.Get("/stats?x=1&pretty=0");
  ASSERT_TRUE(pretty_value);
  EXPECT_EQ(pretty_value->body, pretty->body);

  auto root = cli.Get("/");
  ASSERT_TRUE(root);
  EXPECT_THAT(root->body, HasSubstr(R"("name":"skerry")"));
  auto state = cli.Get("/state");
  ASSERT_TRUE(state);
  EXPECT_EQ(state->status, 200);
  EXPECT_EQ(state->body, "{}");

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
  EXPECT_THAT(metrics->body, HasSubstr("promhttp_metric_handler_requests_total{code=\"200\"} "));
  srv->Stop();
  reg->Remove("events");
}

TEST(StatsEndpoint, MetricsPassPromtool) {
  if (::access("/usr/bin/promtool", X_OK) != 0) GTEST_SKIP() << "promtool is not installed";
  const Response r = Handle("/metrics", false);
  char path[] = "/tmp/api_metrics.XXXXXX";
  const int fd = ::mkstemp(path);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, r.body.data(), r.body.size()), static_cast<ssize_t>(r.body.size()));
  ::close(fd);
  const std::string cmd = std::string("/usr/bin/promtool check metrics < ") + path + " 2>&1";
  FILE* p = ::popen(cmd.c_str(), "r");
  std::string out;
  char buf[512];
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  EXPECT_EQ(::pclose(p), 0) << out << "\n" << r.body;
  ::unlink(path);
}

TEST(StatsEndpoint, PortInUseIsLoggedAndReturns) {
  const int s = ::socket(AF_INET, SOCK_STREAM, 0);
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
  srv->Stop();
  ::close(s);
  EXPECT_THAT(logs.Messages(), Contains("Starting stats endpoint"));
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
  srv->WaitListening();
  srv->Stop();
  EXPECT_THAT(logs.Messages(), Contains(HasSubstr("not a loopback address")));
}

}  // namespace
}  // namespace keelson::api
