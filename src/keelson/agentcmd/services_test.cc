#include "keelson/agentcmd/services.h"

#include <unistd.h>

#include <atomic>
#include <filesystem>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include "keelson/logp/capture.h"

namespace keelson::agentcmd {
namespace {

using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;

common::Config Section(const std::string& yaml) { return *common::NewConfigFrom(yaml); }

TEST(RunServices, StartsWhatTheSectionsEnable) {
  logp::Capture logs;
  {
    auto s = RunServices::BeforeRun(pprof::Options{});
    ASSERT_TRUE(s);
    ServiceSections sections{Section("period: 30s\n"), Section("host: 127.0.0.1\nport: 0\n")};
    ASSERT_TRUE((*s)->Start(drift::Info{}, sections, [] {}));
    ASSERT_NE((*s)->Endpoint(), nullptr);
    ASSERT_TRUE((*s)->Endpoint()->WaitListening());
    httplib::Client cli("127.0.0.1", (*s)->Endpoint()->Port());
    auto r = cli.Get("/stats?pretty");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
  }
  EXPECT_THAT(logs.Messages(), Contains("Starting metrics logging every 30s"));
  EXPECT_THAT(logs.Messages(), Contains("Stopping metrics logging."));
  EXPECT_THAT(logs.Messages(), Contains("Starting stats endpoint"));
}

TEST(RunServices, SwitchedOffOrAbsent) {
  logp::Capture logs;
  {
    auto s = RunServices::BeforeRun(pprof::Options{});
    ASSERT_TRUE(s);
    ServiceSections off{Section("enabled: false\n"), Section("enabled: false\nport: 0\n")};
    ASSERT_TRUE((*s)->Start(drift::Info{}, off, [] {}));
    EXPECT_EQ((*s)->Endpoint(), nullptr);
    auto t = RunServices::BeforeRun(pprof::Options{});
    ASSERT_TRUE((*t)->Start(drift::Info{}, ServiceSections{}, [] {}));
    EXPECT_EQ((*t)->Endpoint(), nullptr);
  }
  EXPECT_THAT(logs.Messages(), Not(Contains(HasSubstr("metrics logging"))));
  EXPECT_THAT(logs.Messages(), Not(Contains("Starting stats endpoint")));

  auto bad = RunServices::BeforeRun(pprof::Options{});
  EXPECT_FALSE((*bad)->Start(drift::Info{}, ServiceSections{Section("period: soon\n"), {}}, [] {}));
}

TEST(RunServices, SidecarWatchesTheMarkerDirectory) {
  char tmpl[] = "/tmp/services_test.XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  logp::Capture logs;
  drift::Info sidecar;
  sidecar.system = management::SystemType::SystemSidecar;
  {
    auto s = RunServices::BeforeRun(pprof::Options{});
    ASSERT_TRUE((*s)->Start(sidecar, ServiceSections{}, [] {}, tmpl));
    auto plain = RunServices::BeforeRun(pprof::Options{});
    ASSERT_TRUE((*plain)->Start(drift::Info{}, ServiceSections{}, [] {}, std::string(tmpl) + "/other"));
  }
  EXPECT_THAT(logs.Messages(), Contains(std::string(tmpl) + " is exist, try to start container alive watching"));
  EXPECT_THAT(logs.Messages(), Not(Contains(HasSubstr("/other"))));
  std::filesystem::remove_all(tmpl);
}

}  // namespace
}  // namespace keelson::agentcmd
