/*
 * Pins the rules of both sets by calling the C++ functions directly, so no script engine is
 * started and the script bindings are not exercised. Tables of input and expected text go through
 * check, while the yes-or-no and length functions are asserted one by one.
 */
#include "keelson/processors/script/path/path.h"

#include <gtest/gtest.h>

#include <string>

namespace keelson::processors::script::path {
namespace {

struct Case {
  std::string in;
  std::string want;
};

using TextFn = std::string (*)(std::string_view);

void check(TextFn f, const char* name, std::initializer_list<Case> cases) {
  // EXPECT_EQ lets the remaining cases run after a failure, and the message names the function and
  // the input.
  for (const Case& c : cases) EXPECT_EQ(f(c.in), c.want) << name << "(\"" << c.in << "\")";
}

TEST(PosixTest, Rules) {
  check(&posix::Basename, "basename",
        {{"", "."}, {"/a/b/", "b"}, {"a", "a"}, {"///", "/"}, {"/a/b.c", "b.c"}});
  check(&posix::Dirname, "dirname", {{"/a/b", "/a"}, {"a", "."}, {"/a", "/"}, {"a//b//c", "a/b"}, {"", "."}});
  check(&posix::Extname, "extname", {{"a/b.txt", ".txt"}, {"a.d/b", ""}, {".profile", ".profile"}, {"a.", "."}});
  // The cases cover both fates of a leading "..": dropped above a root ("/../a") and kept in front
  // of an unrooted name ("../a").
  check(&posix::Normalize, "normalize",
        {{"a//b/../c/.", "a/c"}, {"/../a", "/a"}, {"../a", "../a"}, {"", "."}, {"a/..", "."}, {"/", "/"},
         {"a/../../b", "../b"}, {"//a//", "/a"}, {"./console", "console"}});
  EXPECT_TRUE(posix::IsAbsolute("/a"));
  EXPECT_FALSE(posix::IsAbsolute("a/b"));
  EXPECT_FALSE(posix::IsAbsolute(""));
}

TEST(Win32Test, Rules) {
  check(&win32::Normalize, "normalize",
        {{"C:/a/../b", "C:\\b"}, {"C:", "C:."}, {"", "."}, {"\\\\host\\share", "\\\\host\\share"},
         {"//host/share", "\\\\host\\share"}, {"C:\\a\\.\\b\\\\", "C:\\a\\b"}, {"\\..\\a", "\\a"}, {"a/b", "a\\b"}});
  check(&win32::Basename, "basename",
        {{"C:\\", "\\"}, {"", "."}, {"C:\\a\\b.txt", "b.txt"}, {"a/b/", "b"}, {"C:", "\\"}});
  check(&win32::Dirname, "dirname",
        {{"\\\\host\\share\\f.txt", "\\\\host\\share\\"}, {"C:\\a\\b", "C:\\a"}, {"C:a", "C:."}, {"a", "."},
         {"\\\\host\\share", "\\\\host\\share"}});
  check(&win32::Extname, "extname", {{"C:\\a.d\\b", ""}, {"a\\b.txt", ".txt"}, {"a/b.c.d", ".d"}});
  EXPECT_EQ(win32::VolumeNameLen("C:\\x"), 2u);
  // Two separators, 4 letters of host, one separator and 5 letters of share make 12.
  EXPECT_EQ(win32::VolumeNameLen("\\\\host\\share\\x"), 12u);
  EXPECT_EQ(win32::VolumeNameLen("\\\\.\\x"), 0u);
  // A UNC volume counts as absolute only once a separator follows it.
  EXPECT_FALSE(win32::IsAbsolute("\\\\host\\share"));
  EXPECT_TRUE(win32::IsAbsolute("\\\\host\\share\\a"));
  EXPECT_TRUE(win32::IsAbsolute("C:\\a"));
  EXPECT_FALSE(win32::IsAbsolute("\\a"));
  EXPECT_FALSE(win32::IsAbsolute("C:a"));
}

}  // namespace
}  // namespace keelson::processors::script::path
