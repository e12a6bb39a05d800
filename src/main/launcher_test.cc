#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "keelson/drift/drifter.h"
#include "main/launcher_internal.h"

namespace main_entry {
namespace {

using ::testing::ElementsAre;
using ::testing::EndsWith;

struct Exited {
  int code;
};

struct FakeManager final : platform::service::ServiceManager {
  std::vector<std::string> calls;
  base::Result<platform::service::Status> status = platform::service::Status::kRunning;
  bool fail = false;

  base::Status Op(const char* name) {
    calls.emplace_back(name);
    if (fail) return base::Unexpected("access denied");
    return {};
  }
  base::Status Install() override { return Op("install"); }
  base::Status Uninstall() override { return Op("uninstall"); }
  base::Status Start() override { return Op("start"); }
  base::Status Stop() override { return Op("stop"); }
  base::Status Restart() override { return Op("restart"); }
  base::Result<platform::service::Status> Query() override {
    calls.emplace_back("query");
    return status;
  }
};

struct Captured {
  LauncherLog log;
  std::vector<std::string> lines;
  Captured() {
    log.SetSink([this](const std::string& l) { lines.push_back(l); });
    log.SetExit([](int code) { throw Exited{code}; });
  }
};

TEST(RunServiceFlagsTest, OnlyTheFirstFlagInTheFixedOrderActs) {
  FakeManager m;
  Captured c;
  EXPECT_EQ(RunServiceFlags(m, ServiceFlags{.stop = true, .restart = true}, c.log), 0);
  EXPECT_THAT(m.calls, ElementsAre("stop"));
  ASSERT_EQ(c.lines.size(), 1u);
  EXPECT_THAT(c.lines[0], EndsWith(" Skerry service stop success\n"));

  EXPECT_EQ(RunServiceFlags(m, ServiceFlags{.install = true, .status = true}, c.log), 0);
  EXPECT_THAT(m.calls, ElementsAre("stop", "query"));
  EXPECT_EQ(RunServiceFlags(m, ServiceFlags{}, c.log), -1);
}

TEST(RunServiceFlagsTest, StatusTexts) {
  using platform::service::Status;
  for (auto [status, text] : {std::pair{Status::kRunning, "Running"}, std::pair{Status::kStopped, "Stopped"},
                              std::pair{static_cast<Status>(7), "Unknown"}}) {
    FakeManager m;
    m.status = status;
    Captured c;
    EXPECT_EQ(RunServiceFlags(m, ServiceFlags{.status = true}, c.log), 0);
    ASSERT_EQ(c.lines.size(), 1u);
    EXPECT_THAT(c.lines[0], EndsWith(std::string(" Skerry service ") + text + "\r\n"));
  }
}

TEST(RunServiceFlagsTest, FailuresAreFatalWithTheirTexts) {
  FakeManager m;
  m.fail = true;
  m.status = base::Unexpected(base::Error("no such service"));
  for (auto [flags, text] : {std::pair{ServiceFlags{.status = true}, "show service status err: no such service\r\n"},
                             std::pair{ServiceFlags{.uninstall = true}, "uninstall service err: access denied\r\n"}}) {
    Captured c;
    try {
      RunServiceFlags(m, flags, c.log);
      FAIL() << text;
    } catch (const Exited& e) {
      EXPECT_EQ(e.code, 1);
    }
    ASSERT_EQ(c.lines.size(), 1u);
    EXPECT_THAT(c.lines[0], EndsWith(std::string(" ") + text));
  }
}

TEST(StopServiceTest, AStopBeforeTheDrifterIsRegisteredIsFatal) {
  Captured c;
  ASSERT_EQ(keelson::drift::GetDrifter(), nullptr);
  try {
    StopService(c.log);
    FAIL();
  } catch (const Exited& e) {
    EXPECT_EQ(e.code, 1);
  }
  ASSERT_EQ(c.lines.size(), 1u);
  EXPECT_THAT(c.lines[0], EndsWith(" Error GetDrifter: Error getting drifter. No drifter exist\r\n"));
  EXPECT_THAT(c.lines[0], ::testing::MatchesRegex("[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} .*"));
}

}  // namespace
}  // namespace main_entry
