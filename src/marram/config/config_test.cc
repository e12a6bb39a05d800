#include "marram/config/config.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace marram::config {
namespace {

using ::testing::ElementsAre;

keelson::common::Config Yaml(const std::string& text) {
  auto c = keelson::common::NewConfigFrom(text);
  EXPECT_TRUE(c) << c.error().Text();
  return *c;
}

TEST(CollectorConfig, DefaultsWithoutKeys) {
  Config c = DefaultConfig();
  ASSERT_TRUE(c.Unpack(Yaml("name: x")));
  EXPECT_TRUE(c.Tasks.empty());
  EXPECT_EQ(c.Registry.Path, "registry");
  EXPECT_EQ(c.Registry.Permissions, 0644u);
  EXPECT_EQ(c.Registry.FlushTimeout, std::chrono::nanoseconds(0));
  EXPECT_EQ(c.Registry.CleanInterval, std::chrono::minutes(5));
}

TEST(CollectorConfig, TasksAndEnabledInputs) {
  Config c = DefaultConfig();
  ASSERT_TRUE(c.Unpack(Yaml(R"(
tasks:
  - task_id: t1
    input: {type: syslog}
    output: {console: {}}
  - task_id: t2
    enabled: false
    input: {type: tcp}
  - task_id: t3
    input: {type: log, paths: [/var/log/*.log]}
registry: {path: /tmp/reg, flush: 5s}
)")));
  ASSERT_EQ(c.Tasks.size(), 3u);
  EXPECT_EQ(c.Tasks[0].TaskID, "t1");
  EXPECT_TRUE(c.Tasks[0].Enabled);
  EXPECT_FALSE(c.Tasks[1].Enabled);
  EXPECT_TRUE(c.Tasks[0].Output.HasField("console"));
  EXPECT_THAT(c.ListEnabledInputs(), ElementsAre("log", "syslog"));
  EXPECT_EQ(c.Registry.Path, "/tmp/reg");
  EXPECT_EQ(c.Registry.FlushTimeout, std::chrono::seconds(5));

  Config bad = DefaultConfig();
  EXPECT_FALSE(bad.Unpack(Yaml("tasks:\n  - task_id: [1, 2]")));
}

}  // namespace
}  // namespace marram::config
