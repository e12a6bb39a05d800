#include "keelson/outputs/sorvex/sorvex.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "keelson/common/config.h"
#include "keelson/logp/capture.h"
#include "keelson/outputs/clients.h"
#include "keelson/outputs/outil/outil.h"
#include "keelson/outputs/sorvex/fake_test.h"
#include "keelson/outputs/testbatch.h"

namespace keelson::outputs::sorvex {
namespace {

using ::testing::HasSubstr;

base::Result<Group> Build(const std::string& yaml, const std::string& taskID = "t") {
  auto section = common::NewConfigFrom(yaml);
  if (!section) return base::Unexpected(section.error());
  drift::Info info;
  info.ip = "10.0.0.9";
  return makeSorvexWith(nullptr, info, nullptr, *section, taskID,
                        [](std::chrono::nanoseconds, std::stop_token) { return true; });
}

std::shared_ptr<Client> Inner(const std::shared_ptr<outputs::Client>& c) {
  auto b = std::dynamic_pointer_cast<backoffClient>(c);
  return std::dynamic_pointer_cast<Client>(b ? b->Client() : nullptr);
}

TEST(FactoryTest, DefaultsHostsAndWorkers) {
  auto g = Build("hosts: ['a', 'https://b:9300/x']");
  ASSERT_TRUE(g) << g.error().Text();
  EXPECT_EQ(g->BatchSize, 4096);
  EXPECT_EQ(g->Retry, -1);
  std::vector<std::string> urls;
  for (const auto& c : g->Clients) {
    auto inner = Inner(c);
    ASSERT_TRUE(inner);
    urls.push_back(inner->URL());
  }
  EXPECT_EQ(urls, (std::vector<std::string>{"http://a:9200", "http://a:9200", "http://a:9200", "https://b:9300/x",
                                            "https://b:9300/x", "https://b:9300/x"}));
  auto zero = Build("hosts: ['a']\nbulk_max_size: 0\nworker: 1\nprotocol: https\npath: /es");
  ASSERT_TRUE(zero);
  EXPECT_EQ(zero->BatchSize, 0);
  EXPECT_EQ(Inner(zero->Clients[0])->URL(), "https://a:9200/es");
  // Without loadbalance one client is used as it is, several fail over.
  auto single = Build("hosts: ['a']\nworker: 1\nloadbalance: false");
  ASSERT_TRUE(single);
  ASSERT_EQ(single->Clients.size(), 1u);
  EXPECT_TRUE(std::dynamic_pointer_cast<backoffClient>(single->Clients[0]));
  auto failover = Build("hosts: ['a', 'b']\nworker: 1\nloadbalance: false");
  ASSERT_TRUE(failover);
  ASSERT_EQ(failover->Clients.size(), 1u);
  EXPECT_TRUE(std::dynamic_pointer_cast<failoverClient>(failover->Clients[0]));
}

TEST(FactoryTest, SettingsErrors) {
  struct Case {
    std::string yaml;
    std::string err;
  };
  const Case cases[] = {
      {"hosts: ['a']\ncompression_level: 10", "compression_level"},
      {"worker: 1", "hosts"},
      {"hosts: ['a']\nworker: 0", "worker"},
      {"hosts: ['http://u:pw@[::1']", "Invalid"},
      {"hosts: ['a']\nproxy_url: 'http://pro xy:3128'", "proxy"},
  };
  logp::Capture logs;
  for (const auto& c : cases) {
    auto g = Build(c.yaml);
    ASSERT_FALSE(g) << c.yaml;
    EXPECT_THAT(g.error().Text(), HasSubstr(c.err == "Invalid" ? "parse" : c.err)) << c.yaml;
    EXPECT_THAT(g.error().Text(), ::testing::Not(HasSubstr("pw@"))) << g.error().Text();
  }
  bool logged = false;
  for (const auto& m : logs.Messages()) {
    EXPECT_THAT(m, ::testing::Not(HasSubstr(":pw@"))) << m;
    logged = logged || m.starts_with("Invalid host param set: http://u:xxxxx@[::1, Error: ");
  }
  EXPECT_TRUE(logged);
  ClientSettings s;
  s.URL = "http://a b";
  auto c = NewClient(s);
  ASSERT_FALSE(c);
  EXPECT_THAT(c.error().Text(), ::testing::StartsWith("failed to parse sorvex URL: "));
}

TEST(FactoryTest, ProxySettings) {
  auto p = parseProxyURL("proxy.example:3128");
  ASSERT_TRUE(p && *p);
  EXPECT_EQ(**p, "http://proxy.example:3128");
  p = parseProxyURL("https://proxy.example");
  ASSERT_TRUE(p && *p);
  EXPECT_EQ(**p, "https://proxy.example");
  p = parseProxyURL("");
  ASSERT_TRUE(p);
  EXPECT_FALSE(*p);
  logp::Capture logs;
  ASSERT_TRUE(Build("hosts: ['a']\nworker: 1\nproxy_url: 'http://user:hidden@proxy.example:3128'"));
  bool logged = false;
  for (const auto& m : logs.Messages()) {
    EXPECT_THAT(m, ::testing::Not(HasSubstr("hidden")));
    logged = logged || m == "Using proxy URL: http://user:xxxxx@proxy.example:3128";
  }
  EXPECT_TRUE(logged);
}

class tokenTable final : public outil::KroTokenTable {
 public:
  std::string Lookup(std::string_view taskID) const override {
    if (taskID == "task-7") return "kro-tok-7";
    if (taskID == "task-8") return "another-token";
    return "";
  }
};

// The password is decrypted by the task ID, else by the task's kro token:
// the fake checks the basic authentication each one gives.
TEST(FactoryTest, PasswordDecryption) {
  outil::SetKroTokenTable(std::make_shared<tokenTable>());
  fake::FakeSorvex server;
  struct Case {
    std::string password;
    std::string taskID;
    std::string auth;  // empty: the factory fails
  };
  const Case cases[] = {
      // "by-task-pw" under the key text "task-7".
      {"DzDiAoBGSW27eXQCDRqWZUQAPlRj_ZBaLAF2_JkMlkE=", "task-7", "Basic dTpieS10YXNrLXB3"},
      // "by-token-pw" under the key text "kro-tok-7", the token of task-7.
      {"rqQecVCuy5xvDdwGc0Qr6OANnEQUP2ndMHxC3iSt-YY=", "task-7", "Basic dTpieS10b2tlbi1wdw=="},
      // Neither key fits.
      {"rqQecVCuy5xvDdwGc0Qr6OANnEQUP2ndMHxC3iSt-YY=", "task-8", ""},
      // Without a token the second key is empty, which keeps the text.
      {"rqQecVCuy5xvDdwGc0Qr6OANnEQUP2ndMHxC3iSt-YY=", "task-9",
       "Basic dTpycVFlY1ZDdXk1eHZEZHdHYzBRcjZPQU5uRVFVUDJuZE1IeEMzaVN0LVlZPQ=="},
      // An empty password stays empty, with or without a token.
      {"", "task-7", "Basic dTo="},
      {"", "task-9", "Basic dTo="},
      // No task ID: the password as configured.
      {"plain", "", "Basic dTpwbGFpbg=="},
  };
  for (const auto& c : cases) {
    logp::Capture logs;
    auto g = Build("hosts: ['" + server.URL() + "']\nworker: 1\nusername: u\npassword: '" + c.password + "'", c.taskID);
    for (const auto& m : logs.Messages()) {
      EXPECT_THAT(m, ::testing::Not(HasSubstr("kro-tok-7"))) << m;
      EXPECT_THAT(m, ::testing::Not(HasSubstr("-pw"))) << m;
      if (!c.password.empty()) {
        EXPECT_THAT(m, ::testing::Not(HasSubstr(c.password))) << m;
      }
    }
    if (c.auth.empty()) {
      ASSERT_FALSE(g) << c.password;
      EXPECT_EQ(g.error().Text(), "unPad error. This could happen when incorrect encryption key is used");
      continue;
    }
    ASSERT_TRUE(g) << c.password << ": " << g.error().Text();
    server.ExpectAuth(c.auth);
    EXPECT_TRUE(Inner(g->Clients[0])->Connect()) << c.password << " " << c.taskID;
  }
  outil::SetKroTokenTable(nullptr);
}

TEST(FactoryTest, RegisteredAsSorvex) {
  EXPECT_TRUE(Registered());
  EXPECT_NE(FindFactory("sorvex"), nullptr);
}

}  // namespace
}  // namespace keelson::outputs::sorvex
