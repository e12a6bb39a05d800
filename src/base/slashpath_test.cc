/*
 * Tests the slash-separated path helpers on plain strings: inputs go in, and the returned text or
 * flag is compared, without touching a file system.
 */
#include "base/slashpath.h"

#include <gtest/gtest.h>

namespace base::slashpath {
namespace {

TEST(SlashPath, Clean) {
  const std::pair<const char*, const char*> cases[] = {
      {"", "."},          {"/", "/"},         {"a//b/./c/", "a/b/c"}, {"/a/../../b", "/b"},
      {"a/../..", ".."},  {"/x/y/..", "/x"},  {"./", "."},            {"/skerry_host/../etc", "/etc"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(Clean(in), want) << in;
}

TEST(SlashPath, SplitDirJoin) {
  EXPECT_EQ(Split("/var/log/app/app.log"), (std::pair<std::string, std::string>{"/var/log/app/", "app.log"}));
  EXPECT_EQ(Split("app.log"), (std::pair<std::string, std::string>{"", "app.log"}));
  EXPECT_EQ(Dir("/var/log/pods/x/0.log"), "/var/log/pods/x");
  EXPECT_EQ(Dir("a.log"), ".");
  EXPECT_EQ(Join({"/h", "", "/var//log/", ".*\\.log$"}), "/h/var/log/.*\\.log$");
  EXPECT_EQ(Join({"", ""}), "");
}

TEST(SlashPath, WithinAndDotDot) {
  EXPECT_TRUE(Within("/h/a", "/h", false));
  EXPECT_FALSE(Within("/h", "/h", false));
  EXPECT_TRUE(Within("/h", "/h", true));
  // "/hx/a" begins with the characters of "/h" but lies outside that directory, so a bare prefix
  // comparison would fail here.
  EXPECT_FALSE(Within("/hx/a", "/h", true));
  EXPECT_TRUE(Within("/a", "/", false));
  EXPECT_FALSE(Within("/", "/", false));
  EXPECT_TRUE(HasDotDot("/a/../b"));
  EXPECT_TRUE(HasDotDot(".."));
  // Two dots inside a longer name do not count; an element has to be exactly ".." as in the cases
  // above.
  EXPECT_FALSE(HasDotDot("/a/..b/c.."));
}

}  // namespace
}  // namespace base::slashpath
