#include "keelson/processors/add_cloud_metadata/add_cloud_metadata.h"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <thread>

#include "keelson/logp/capture.h"
#include "keelson/processors/add_cloud_metadata/internal.h"

namespace keelson::processors::add_cloud_metadata {
namespace {

using namespace std::chrono_literals;
using ::testing::Contains;

// A local stand-in for one provider's metadata service: it answers the given
// paths (with their query) and 404 for everything else, and notes requests
// that lack the header the provider requires.
class StandIn {
 public:
  StandIn(std::map<std::string, std::pair<int, std::string>> answers,
          std::pair<std::string, std::string> required = {})
      : answers_(std::move(answers)), required_(std::move(required)) {
    server_.Get(".*", [this](const httplib::Request& req, httplib::Response& res) {
      std::string target = req.path;
      if (!req.params.empty()) {
        std::string q;
        for (const auto& [k, v] : req.params) q += (q.empty() ? "?" : "&") + k + "=" + v;
        target += q;
      }
      auto it = answers_.find(target);
      if (it == answers_.end()) {
        res.status = 404;
        return;
      }
      if (!required_.first.empty() && req.get_header_value(required_.first) != required_.second) {
        ++missing_header;
        res.status = 400;
        return;
      }
      ++served;
      res.status = it->second.first;
      res.set_content(it->second.second, "application/json");
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
  }
  ~StandIn() {
    server_.stop();
    thread_.join();
  }
  std::string Host() const { return "127.0.0.1:" + std::to_string(port_); }
  std::atomic<int> served{0}, missing_header{0};

 private:
  std::map<std::string, std::pair<int, std::string>> answers_;
  std::pair<std::string, std::string> required_;
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
};

ProcessorPtr make(const std::string& yaml) {
  auto p = New(*common::NewConfigFrom(yaml));
  EXPECT_TRUE(p) << (p ? "" : p.error().Text());
  return p ? *p : nullptr;
}

std::string cloudOf(Processor& p, common::MapStr fields = {}) {
  drift::Event e;
  e.fields = std::move(fields);
  auto r = p.Run(&e);
  EXPECT_EQ(r.event, &e);
  EXPECT_FALSE(r.error);
  auto v = e.fields.GetValue("cloud");
  if (!v) return "absent";
  if (!v->IfMap()) return "not a map";
  return common::MapStr(v->MapHandle()).String();
}

TEST(AddCloudMetadata, ProvidersAgainstAStandIn) {
  struct Case {
    std::string name;
    std::map<std::string, std::pair<int, std::string>> answers;
    std::pair<std::string, std::string> header;
    std::string want;
  } cases[] = {
      {"gcp",
       {{"/computeMetadata/v1/?alt=json&recursive=true",
         {200, R"({"instance":{"id":4711,"name":"vm1","zone":"projects/123/zones/us-east1-b",)"
               R"("machineType":"projects/123/machineTypes/n1-standard-1"},"project":{"projectId":"p-1"}})"}}},
       {"Metadata-Flavor", "Google"},
       R"({"availability_zone":"us-east1-b","instance":{"id":"4711","name":"vm1"},"machine":{"type":"n1-standard-1"},)"
       R"("project":{"id":"p-1"},"provider":"gcp"})"},
      {"gcp, slashes and empty zone",
       {{"/computeMetadata/v1/?alt=json&recursive=true",
         {200, R"({"instance":{"zone":"///","machineType":""}} trailing)"}}},
       {"Metadata-Flavor", "Google"},
       R"({"availability_zone":"/","instance":{},"machine":{"type":"."},"provider":"gcp"})"},
      {"digitalocean", {{"/metadata/v1.json", {200, R"({"droplet_id":987,"region":"nyc3"})"}}}, {},
       R"({"instance":{"id":"987"},"provider":"digitalocean","region":"nyc3"})"},
      {"aws without imageId",
       {{"/2014-02-25/dynamic/instance-identity/document",
         {200, R"({"instanceId":"i-1","instanceType":"t2.micro","region":"eu-west-1",)"
               R"("availabilityZone":"eu-west-1a","accountId":"42"})"}}},
       {},
       R"({"account":{"id":"42"},"availability_zone":"eu-west-1a","image":{},"instance":{"id":"i-1"},)"
       R"("machine":{"type":"t2.micro"},"provider":"aws","region":"eu-west-1"})"},
      {"az",
       {{"/metadata/instance/compute?api-version=2017-04-02",
         {200, R"({"vmId":"v-1","name":"n","vmSize":"Standard_D2","location":"westeurope"})"}}},
       {"Metadata", "true"},
       R"({"instance":{"id":"v-1","name":"n"},"machine":{"type":"Standard_D2"},"provider":"az",)"
       R"("region":"westeurope"})"},
      {"ecs keeps a trailing line end",
       {{"/latest/meta-data/instance-id", {200, "i-9\n"}},
        {"/latest/meta-data/region-id", {200, "cn-1"}},
        {"/latest/meta-data/zone-id", {200, "cn-1a"}}},
       {},
       R"({"availability_zone":"cn-1a","instance":{"id":"i-9\n"},"provider":"ecs","region":"cn-1"})"},
      {"openstack",
       {{"/2009-04-04/meta-data/instance-id", {200, "i-7"}},
        {"/2009-04-04/meta-data/instance-type", {200, "m1.small"}},
        {"/2009-04-04/meta-data/hostname", {200, "h7"}},
        {"/2009-04-04/meta-data/placement/availability-zone", {200, "nova"}}},
       {},
       R"({"availability_zone":"nova","instance":{"id":"i-7","name":"h7"},"machine":{"type":"m1.small"},)"
       R"("provider":"openstack"})"},
      {"openstack whose third URL fails",
       {{"/2009-04-04/meta-data/instance-id", {200, "i-7"}},
        {"/2009-04-04/meta-data/instance-type", {200, "m1.small"}},
        {"/2009-04-04/meta-data/placement/availability-zone", {200, "nova"}}},
       {},
       "absent"},
  };
  for (const Case& c : cases) {
    StandIn standin(c.answers, c.header);
    auto p = make("{host: '" + standin.Host() + "', timeout: 5s}");
    ASSERT_TRUE(p);
    EXPECT_EQ(cloudOf(*p), c.want) << c.name;
    EXPECT_EQ(standin.missing_header.load(), 0) << c.name;
    EXPECT_GT(standin.served.load(), 0) << c.name;
    if (c.want != "absent") {
      EXPECT_EQ(p->String(), "add_cloud_metadata=" + c.want) << c.name;
    }
  }
}

TEST(AddCloudMetadata, OverwriteAndOwnCopies) {
  StandIn standin({{"/metadata/v1.json", {200, R"({"droplet_id":1,"region":"r"})"}}});
  auto keep = make("{host: '" + standin.Host() + "'}");
  auto over = make("{host: '" + standin.Host() + "', overwrite: true}");
  const std::string detected = R"({"instance":{"id":"1"},"provider":"digitalocean","region":"r"})";
  EXPECT_EQ(cloudOf(*keep, {{"cloud", common::MapStr{{"provider", "mine"}}}}), R"({"provider":"mine"})");
  EXPECT_EQ(cloudOf(*keep, {{"cloud", nullptr}}), detected) << "a null cloud is no value";
  EXPECT_EQ(cloudOf(*over, {{"cloud", common::MapStr{{"provider", "mine"}, {"x", 1}}}}), detected);

  drift::Event a, b;
  keep->Run(&a);
  keep->Run(&b);
  (void)a.fields.Put("cloud.region", base::Value("changed"));
  EXPECT_EQ(b.fields.GetValue("cloud.region")->AsString(), "r");
  EXPECT_EQ(cloudOf(*keep), detected);
}

// A port that accepts connections (the kernel completes them) but never
// answers: nobody calls accept.
struct Silent {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  int port = 0;
  Silent() {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd, 64);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
  }
  ~Silent() { ::close(fd); }
};

int closedPort() {
  Silent s;
  return s.port;  // closed when s goes
}

TEST(AddCloudMetadata, NotDetected) {
  struct Case {
    std::string name;
    int port;
    std::chrono::milliseconds timeout, at_least, at_most;
  };
  Silent silent;
  const Case cases[] = {
      {"a silent service", silent.port, 400ms, 350ms, 3000ms},
      {"nothing listening", closedPort(), 10000ms, 0ms, 3000ms},
  };
  for (const Case& c : cases) {
    logp::Capture logs;
    const auto start = std::chrono::steady_clock::now();
    auto p = make(base::Sprintf("{host: '127.0.0.1:%d', timeout: %dms}", c.port, c.timeout.count()));
    ASSERT_TRUE(p);
    drift::Event e;
    e.fields = common::MapStr{{"message", "m"}};
    auto r = p->Run(&e);
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(r.event, &e);
    EXPECT_EQ(e.fields.String(), R"({"message":"m"})");
    EXPECT_GE(took, c.at_least) << c.name;
    EXPECT_LE(took, c.at_most) << c.name;
    EXPECT_EQ(p->String(), "add_cloud_metadata=null");
    EXPECT_THAT(logs.Messages(), Contains("add_cloud_metadata: hosting provider type not detected.")) << c.name;
  }
}

TEST(AddCloudMetadata, DestroyedWhileDetecting) {
  Silent silent;
  const auto start = std::chrono::steady_clock::now();
  {
    auto p = make(base::Sprintf("{host: '127.0.0.1:%d', timeout: 30s}", silent.port));
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s) << "the destructor cancels the requests in flight";
}

TEST(AddCloudMetadata, Settings) {
  auto bad = New(*common::NewConfigFrom("timeout: soon"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text().rfind("failed to unpack add_cloud_metadata config: ", 0), 0u) << bad.error().Text();
  auto host = New(*common::NewConfigFrom("host: [a]"));
  ASSERT_FALSE(host);
  EXPECT_EQ(host.error().Text().rfind("failed to unpack add_cloud_metadata config: ", 0), 0u) << host.error().Text();
}

TEST(DecodeObject, NumbersAsWrittenAndBounds) {
  auto m = internal::DecodeObject(R"({"a":987,"b":-5,"c":1.50,"d":18446744073709551616,"e":[1,{"f":2}]} x)");
  ASSERT_TRUE(m) << m.error().Text();
  EXPECT_EQ(m->String(), R"({"a":987,"b":-5,"c":1.50,"d":18446744073709551616,"e":[1,{"f":2}]})");
  EXPECT_FALSE(internal::DecodeObject("[1]"));
  EXPECT_FALSE(internal::DecodeObject("{\"a\":"));
  EXPECT_FALSE(internal::DecodeObject(std::string(600, '[') + std::string(600, ']')));
}

TEST(AddCloudMetadata, ConcurrentRuns) {
  StandIn standin({{"/metadata/v1.json", {200, R"({"droplet_id":1,"region":"r"})"}}});
  auto p = make("{host: '" + standin.Host() + "'}");
  std::vector<std::thread> threads;
  std::atomic<int> bad{0};
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 200; ++i) {
        drift::Event e;
        p->Run(&e);
        if (!e.fields.HasKey("cloud.provider").value_or(false)) ++bad;
        (void)e.fields.Put("cloud.region", base::Value("mine"));
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(bad.load(), 0);
}

}  // namespace
}  // namespace keelson::processors::add_cloud_metadata
