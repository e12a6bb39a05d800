/*
 * Feeds YAML sections to LoadFilter and checks which ones pass and what the error says for the
 * rest. Yaml takes the "seccomp" child out of the parsed text, so a case reads like a config file.
 */
#include "keelson/seccomp/seccomp.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace keelson::seccomp {
namespace {

common::Config Yaml(const char* text) {
  auto c = common::NewConfigWithYAML(text, "test");
  EXPECT_TRUE(c) << c.error().Text();
  auto s = c->Child("seccomp", -1);
  EXPECT_TRUE(s) << s.error().Text();
  return *s;
}

TEST(LoadFilterTest, PoliciesThatLoad) {
  EXPECT_TRUE(LoadFilter(common::Config()));
  // The disabled section is never unpacked, so its bogus action passes; "Allow" is found without
  // regard to case.
  for (const char* yaml : {
           "seccomp:\n  enabled: false\n  default_action: bogus\n",
           "seccomp:\n  default_action: Allow\n  syscalls:\n  - names: [read]\n    action: errno\n",
           "seccomp:\n  other: 1\n",
       }) {
    auto st = LoadFilter(Yaml(yaml));
    EXPECT_TRUE(st) << yaml << " -> " << st.error().Text();
  }
}

TEST(LoadFilterTest, PoliciesThatStopTheStartUp) {
  struct Case {
    const char* yaml;
    const char* error;
  };
  // The first case has an action but no calls; KILL is reported in lower case; the last two each
  // miss a required field, which the error names.
  for (const Case& c : {
           Case{"seccomp:\n  default_action: allow\n", "syscalls must not be empty"},
           Case{"seccomp:\n  default_action: deny\n  syscalls:\n  - names: [read]\n    action: errno\n",
                "invalid action: deny"},
           Case{"seccomp:\n  syscalls:\n  - names: [read]\n    action: KILL\n", "invalid action: kill"},
           Case{"seccomp:\n  default_action: allow\n  syscalls:\n  - names: [read]\n", "action"},
           Case{"seccomp:\n  default_action: allow\n  syscalls:\n  - action: allow\n", "names"},
       }) {
    auto st = LoadFilter(Yaml(c.yaml));
    ASSERT_FALSE(st) << c.yaml;
    EXPECT_THAT(st.error().Text(), testing::HasSubstr(c.error)) << c.yaml;
  }
}

}  // namespace
}  // namespace keelson::seccomp
