/*
 * Checks the path library in two ways: the lexical functions run over literal paths, while
 * globbing and file identity run against real files in a temporary directory. The tables pair an
 * input with its expected result and print the input on a mismatch. Results are dereferenced
 * directly where success is expected, and the error text is compared where a pattern must be
 * refused. The tests share no state, so their order does not matter.
 */
#include "marram/input/file/paths.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "keelson/logp/capture.h"

namespace marram::input::file {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Owns a fresh directory for one test. The destructor removes the whole tree, also when an ASSERT
// leaves the test early.
struct TempDir {
  std::filesystem::path path;
  TempDir() {
    // mkdtemp writes the chosen name over the X characters, so the template must be a writable
    // array and not a pointer to a literal.
    char tmpl[] = "/tmp/paths_test_XXXXXX";
    path = ::mkdtemp(tmpl);
  }
  ~TempDir() { std::filesystem::remove_all(path); }
  std::string Touch(const std::string& rel) const {
    const auto p = path / rel;
    std::filesystem::create_directories(p.parent_path());
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes it,
    // so the file is complete before its path is returned.
    std::ofstream(p) << "x";
    return p.string();
  }
  std::string Mkdir(const std::string& rel) const {
    std::filesystem::create_directories(path / rel);
    return (path / rel).string();
  }
};

// For "//host/share/x" the length is 2 + 4 + 1 + 5 = 12, without the slash after the share. A
// digit before the colon, an empty host or share, or a share starting with a dot gives 0.
TEST(PathsTest, VolumeNames) {
  const std::pair<const char*, std::size_t> cases[] = {
      {"", 0},           {"C", 0},          {"C:", 2},          {"c:/x", 2},        {"1:/x", 0},
      {"//host/share/x", 12}, {"\\\\host\\share", 12}, {"//host/share", 12}, {"//./pipe", 0},
      {"///host/share", 0},   {"//host//share", 0},    {"//host/.share", 0}, {"/var/log", 0},
  };
  for (const auto& [path, n] : cases) EXPECT_EQ(volumeNameLen(path), n) << path;
}

// A ".." cancels the element before it, stays at the front of a relative path and is dropped at a
// root: "a/../../x" gives "../x", but "/../x" gives "/x".
TEST(PathsTest, Clean) {
  const std::pair<const char*, const char*> cases[] = {
      {"C:/a//b/./c/../d/", "C:/a/b/d"},
      {"../../x", "../../x"},
      {"a/../../x", "../x"},
      {"/../x", "/x"},
      {"", "."},
      {"C:", "C:."},
      {"C:\\a\\b", "C:\\a\\b"},
      {"//host/share", "//host/share"},
      {"//host/share/a/../b", "//host/share/b"},
      {"/var//log/./a.log", "/var/log/a.log"},
      {"a/b/..", "a"},
      {"./", "."},
      {"/", "/"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(Clean(in), want) << in;
}

TEST(PathsTest, SplitFromBackSlashAndJoin) {
  EXPECT_EQ(Split("C:/logs/app.log"), std::make_pair(std::string("C:/logs/"), std::string("app.log")));
  EXPECT_EQ(Split("C:app.log"), std::make_pair(std::string("C:"), std::string("app.log")));
  EXPECT_EQ(Split("a.log"), std::make_pair(std::string(""), std::string("a.log")));
  EXPECT_EQ(Split("//host/share"), std::make_pair(std::string("//host/share"), std::string("")));

  EXPECT_EQ(FromBackSlash("C:\\logs\\a.log"), "C:/logs/a.log");
  EXPECT_EQ(FromBackSlash("logs\\a.log"), "logs\\a.log");

  // The empty element is skipped and no slash follows the bare drive letter, because "C:/x" would
  // turn a drive-relative path into an absolute one.
  EXPECT_EQ(joinNonEmpty({"C:", "", "x"}), "C:x");
  EXPECT_EQ(joinNonEmpty({"C:/logs/", "", "app.log"}), "C:/logs/app.log");
  // Two plain elements never form a share name by accident.
  EXPECT_EQ(joinNonEmpty({"/", "/host/share"}), "/host/share");
  EXPECT_EQ(joinNonEmpty({"//host/share", "x"}), "//host/share/x");
}

TEST(PathsTest, AbsKeepsTheLastElement) {
  char cwd[4096];
  ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
  EXPECT_EQ(*Abs("logs/*.log"), std::string(cwd) + "/logs/*.log");
  // The ".." in the directory part is resolved, while the backslash of the last element survives
  // as part of a regular expression.
  EXPECT_EQ(*Abs("/var/log/../log/.*\\.log"), "/var/log/.*\\.log");
  EXPECT_EQ(*Abs("a.log"), std::string(cwd) + "/a.log");
  EXPECT_EQ(*Abs(""), "");
}

// The "é?" case needs "?" to take a whole UTF-8 character: "ü" is two bytes, so matching by bytes
// would fail.
TEST(PathsTest, Match) {
  struct Case {
    const char* pattern;
    const char* name;
    bool match;
  };
  const Case cases[] = {
      {"*.log", "app.log", true}, {"*.log", "app.txt", false}, {"a?c", "abc", true},  {"a?c", "ac", false},
      {"[a-c]x", "bx", true},     {"[^a-c]x", "bx", false},    {"[^a-c]x", "dx", true}, {"*", "", true},
      {"é?", "éü", true},         {"A*", "app", false},
  };
  for (const auto& c : cases) EXPECT_EQ(*Match(c.pattern, c.name), c.match) << c.pattern << " " << c.name;
  for (const char* bad : {"[", "[]", "a[-z]", "[a-]", "[z-a]"}) {
    auto r = Match(bad, "a");
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().Text(), "syntax error in pattern");
  }
  // A malformed class later in the pattern is found even after a mismatch.
  EXPECT_FALSE(Match("x[", "a"));
}

TEST(PathsTest, GlobPatterns) {
  EXPECT_THAT(*GlobPatterns("C:/logs/**/app.log", 2),
              ElementsAre("C:/logs/app.log", "C:/logs/*/app.log", "C:/logs/*/*/app.log"));
  EXPECT_THAT(*GlobPatterns("**", 2), ElementsAre("*", "*/*"));
  EXPECT_THAT(*GlobPatterns("/var/log/*.log", 8), ElementsAre("/var/log/*.log"));
  // Depth 0 switches the expansion off, so even two "**" elements pass through unchanged; with
  // depth 2 the same shape is an error.
  EXPECT_THAT(*GlobPatterns("/a/**/b/**", 0), ElementsAre("/a/**/b/**"));
  // Depth 8 gives nine patterns, because the one with zero levels counts too.
  auto nine = GlobPatterns("/var/**/x.log", 8);
  ASSERT_EQ(nine->size(), 9u);
  EXPECT_EQ(nine->front(), "/var/x.log");
  EXPECT_EQ(nine->back(), "/var/*/*/*/*/*/*/*/*/x.log");
  auto twice = GlobPatterns("/a/**/b/**/c", 2);
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error().Text(), "multiple ** in \"/a/**/b/**/c\"");
}

TEST(PathsTest, GlobOnFiles) {
  TempDir t;
  const std::string root = t.path.string();
  // b.log is created before a.log, so the expected order below can come from sorting by name but
  // not from creation order.
  const std::string b = t.Touch("logs/b.log");
  const std::string a = t.Touch("logs/a.log");
  t.Touch("logs/c.txt");
  t.Touch("logs/y/app.log");
  t.Touch("logs/x/app.log");
  t.Touch("logs/plain");

  EXPECT_THAT(*Glob(root + "/logs/*.log"), ElementsAre(a, b));
  EXPECT_THAT(*Glob(a), ElementsAre(a));
  EXPECT_TRUE(Glob(root + "/logs/none.log")->empty());
  EXPECT_TRUE(Glob(root + "/missing/*.log")->empty());
  EXPECT_THAT(*Glob(root + "/*/?/app.log"), ElementsAre(root + "/logs/x/app.log", root + "/logs/y/app.log"));
  auto bad = Glob(root + "/logs/[");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), "syntax error in pattern");

  // Only directories are expanded; the plain file "plain" matches "*" and is skipped.
  EXPECT_THAT(*GlobDirPath(root + "/logs/*/app.log"),
              ElementsAre(root + "/logs/x/app.log", root + "/logs/y/app.log"));
  EXPECT_THAT(*GlobDirPath(root + "/logs/.*\\.log"), ElementsAre(root + "/logs/.*\\.log"));
  EXPECT_FALSE(GlobDirPath(root + "/missing/.*"));
}

// a.log still exists when b.log is created, so the two cannot share an inode and the comparison
// must tell them apart. Once a.log is removed, the lookup fails, which counts as "not the same"
// and is logged.
TEST(PathsTest, IsSameFile) {
  TempDir t;
  const std::string a = t.Touch("a.log");
  FileInfo info{a, {}};
  ASSERT_EQ(::stat(a.c_str(), &info.stat), 0);
  EXPECT_TRUE(IsSameFile(a, info));
  const std::string b = t.Touch("b.log");
  EXPECT_FALSE(IsSameFile(b, info));

  keelson::logp::Capture logs;
  std::filesystem::remove(a);
  EXPECT_FALSE(IsSameFile(a, info));
  EXPECT_THAT(logs.Messages(), testing::Contains(HasSubstr("Error during file comparison: " + a + " with " + a +
                                                           " - Error: ")));
}

}  // namespace
}  // namespace marram::input::file
