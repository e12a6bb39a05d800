#include "marram/include/include.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "keelson/asset/asset.h"
#include "keelson/mapping/mapping.h"

namespace marram::include {
namespace {

using ::testing::StartsWith;

TEST(Include, TheCollectorsFieldDefinitionsLoadInOrder) {
  Register();
  Register();  // once only
  auto text = keelson::asset::GetFields("marram");
  ASSERT_TRUE(text) << text.error().Text();
  ASSERT_TRUE(text->has_value());
  EXPECT_THAT(**text, StartsWith("# Common schema 1.0.1"));
  auto fields = keelson::mapping::LoadFields(**text);
  ASSERT_TRUE(fields) << fields.error().Text();
  // The shared fields first, then one group per module in byte order of
  // the module names.
  std::vector<std::string> groups;
  for (const auto& f : *fields) {
    if (f.Type == "group" && f.Name != "agent" && f.Name != "error" && f.Name != "log") groups.push_back(f.Name);
  }
  const std::vector<std::string> modules = {"apache", "auditd",   "haproxy",    "icinga", "iis",     "kafka",  "lumaret",
                                            "mongodb", "mysql",   "nats",       "nginx",  "osquery", "postgresql",
                                            "redis",   "santa",   "sorvex",     "system", "traefik", "trevisa"};
  EXPECT_EQ(groups, modules);
  EXPECT_TRUE(keelson::mapping::HasKey(*fields, "nginx.log.level"));
  EXPECT_THAT(keelson::mapping::GetKeys(*fields), ::testing::Contains("log.offset"));

  // Under any other name, the agent's own included, there is nothing.
  auto none = keelson::asset::GetFields("skerry");
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());
}

}  // namespace
}  // namespace marram::include
