/*
 * Runs the start functions of the services directly, without launch hooks, and judges them by the
 * returned Cleanup and the captured log. Two checks follow most starts: the Result tells whether
 * the start failed, and the Cleanup inside tells whether anything is running. An empty Cleanup in
 * a good Result is the expected answer for a service that is off.
 */
#include "keelson/agentcmd/services.h"

#include <unistd.h>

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

// The YAML must parse, since the result is dereferenced unchecked.
common::Config Section(const std::string& yaml) { return *common::NewConfigFrom(yaml); }

TEST(RunServices, StartWhatTheSectionsEnable) {
  logp::Capture logs;
  auto reporter = StartMetricsReporter(drift::Info{}, Section("period: 30s\n"));
  ASSERT_TRUE(reporter);
  ASSERT_TRUE(*reporter);
  // Port 0 lets the kernel pick a free port, so the test cannot collide with another listener.
  auto endpoint = StartStatsEndpoint(Section("host: 127.0.0.1\nport: 0\n"));
  ASSERT_TRUE(endpoint);
  ASSERT_TRUE(*endpoint);
  (*endpoint)();
  (*reporter)();
  EXPECT_THAT(logs.Messages(), Contains("Starting metrics logging every 30s"));
  EXPECT_THAT(logs.Messages(), Contains("Stopping metrics logging."));
  EXPECT_THAT(logs.Messages(), Contains("Starting stats endpoint"));
  // Stopping the endpoint joins its thread, so this last message is already logged when the
  // Cleanup returns. The reason "Server closed" also shows that it had been listening; a failed
  // bind would give a "listen tcp" text instead.
  EXPECT_THAT(logs.Messages(), Contains("finished starting stats endpoint: http: Server closed"));
}

TEST(RunServices, SwitchedOffAbsentOrBad) {
  logp::Capture logs;
  // The default Config stands for a section that is absent, the other for one that is present but
  // switched off.
  for (const common::Config& section : {Section("enabled: false\nport: 0\n"), common::Config()}) {
    auto r = StartMetricsReporter(drift::Info{}, section);
    ASSERT_TRUE(r);
    EXPECT_FALSE(*r);
    auto e = StartStatsEndpoint(section);
    ASSERT_TRUE(e);
    EXPECT_FALSE(*e);
  }
  // The substring matches both the start and the stop message of the reporter.
  EXPECT_THAT(logs.Messages(), Not(Contains(HasSubstr("metrics logging"))));
  EXPECT_THAT(logs.Messages(), Not(Contains("Starting stats endpoint")));
  // A bad period and a bad enabled value both fail. The second matters because treating "perhaps"
  // as off would hide a typing error.
  EXPECT_FALSE(StartMetricsReporter(drift::Info{}, Section("period: soon\n")));
  EXPECT_FALSE(StartMetricsReporter(drift::Info{}, Section("enabled: perhaps\n")));
}

TEST(RunServices, SidecarOnlyWatchesAsSidecar) {
  char tmpl[] = "/tmp/services_test.XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  logp::Capture logs;
  drift::Info sidecar;
  sidecar.system = management::SystemType::SystemSidecar;
  // The temporary directory plays the marker directory, so the watcher finds it and starts.
  auto w = StartSidecarWatcher(sidecar, tmpl, [] {});
  ASSERT_TRUE(w);
  ASSERT_TRUE(*w);
  (*w)();
  // The directory exists here too, so only the system type keeps the watcher from starting.
  auto plain = StartSidecarWatcher(drift::Info{}, tmpl, [] {});
  ASSERT_TRUE(plain);
  EXPECT_FALSE(*plain);
  // A missing marker directory is no error: the agent goes on with an empty Cleanup and a log
  // line.
  auto missing = StartSidecarWatcher(sidecar, std::string(tmpl) + "/none", [] {});
  ASSERT_TRUE(missing);
  EXPECT_FALSE(*missing);
  EXPECT_THAT(logs.Messages(), Contains(std::string(tmpl) + " is exist, try to start container alive watching"));
  EXPECT_THAT(logs.Messages(), Contains(std::string(tmpl) + "/none not exist, container alive watcher exit"));
  std::filesystem::remove_all(tmpl);
}

}  // namespace
}  // namespace keelson::agentcmd
