/*
 * Checks how defaults, section and flags combine into logging settings, and what the installed
 * logging then writes. The BuildConfig tests work on values alone and pass flags in directly. The
 * LoggingTest fixture changes process-wide state, namely the logs path, the active logging and, in
 * one test, the parsed flags, and puts a quiet setup in place afterwards.
 */
#include "keelson/logp/configure/configure.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <mutex>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "keelson/common/flagset/flagset.h"
#include "keelson/paths/paths.h"

namespace keelson::logp::configure {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

// ADD_FAILURE is used because the ASSERT macros return without a value and do not compile in a
// function with a result. After bad text the test is marked failed and goes on with an empty
// configuration.
common::Config Yaml(std::string_view text) {
  auto c = common::NewConfigFrom(text);
  if (!c) ADD_FAILURE() << c.error().Text();
  return c ? *c : common::NewConfig();
}

drift::Info Agent(management::SystemType system = management::SystemType::SystemLinux) {
  drift::Info info;
  info.drift = "skerry";
  info.system = system;
  return info;
}

TEST(BuildConfigTest, DefaultsAndSystemTypes) {
  auto host = BuildConfig(Agent(), common::Config(), {});
  ASSERT_TRUE(host);
  EXPECT_EQ(host->Drift, "skerry");
  EXPECT_TRUE(host->ToFiles);
  EXPECT_FALSE(host->ToStderr);
  EXPECT_EQ(host->Level, InfoLevel);
  EXPECT_EQ(host->Files.MaxSize, 10485760u);
  EXPECT_EQ(host->Files.MaxBackups, 7u);
  EXPECT_EQ(host->Files.Permissions, 0644u);
  EXPECT_TRUE(host->Files.RotateOnStartup);

  for (auto t : {management::SystemType::SystemDaemonSet, management::SystemType::SystemSidecar}) {
    auto c = BuildConfig(Agent(t), common::Config(), {});
    ASSERT_TRUE(c);
    EXPECT_TRUE(c->ToStderr);
    EXPECT_FALSE(c->ToFiles);
  }
  // A section given on a container keeps what it says.
  auto sidecar = BuildConfig(Agent(management::SystemType::SystemSidecar), Yaml("level: info"), {});
  ASSERT_TRUE(sidecar);
  EXPECT_TRUE(sidecar->ToFiles);
  EXPECT_FALSE(sidecar->ToStderr);
}

TEST(BuildConfigTest, FlagsActAfterTheSection) {
  struct Case {
    std::string_view section;
    Flags flags;
    Level level;
    std::vector<std::string> selectors;
    bool to_stderr;
  };
  // Verbose lowers the threshold: error and warning become info, while debug stays. In the fifth
  // case the selectors from -d are added after the section's own a, and the level goes from error
  // to debug.
  const Case cases[] = {
      {"level: error", {.verbose = true}, InfoLevel, {}, false},
      {"level: warning", {.verbose = true}, InfoLevel, {}, false},
      {"level: debug", {.verbose = true}, DebugLevel, {}, false},
      {"level: error", {}, ErrorLevel, {}, false},
      {"level: error\nselectors: [a]", {.selectors = {"input,publish"}}, DebugLevel, {"a", "input", "publish"}, false},
      {"{}", {.selectors = {"input", "publish"}}, DebugLevel, {"input", "publish"}, false},
      {"to_files: true", {.to_stderr = true}, InfoLevel, {}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.section);
    auto cfg = BuildConfig(Agent(), Yaml(c.section), c.flags);
    ASSERT_TRUE(cfg) << cfg.error().Text();
    EXPECT_EQ(cfg->Level, c.level);
    EXPECT_EQ(cfg->Selectors, c.selectors);
    EXPECT_EQ(cfg->ToStderr, c.to_stderr);
  }
}

TEST(BuildConfigTest, SectionErrorsComeBackUnchanged) {
  auto warn = BuildConfig(Agent(), Yaml("level: warn"), {});
  ASSERT_FALSE(warn);
  EXPECT_THAT(warn.error().Text(), HasSubstr("invalid level 'warn'"));
  EXPECT_THAT(warn.error().Text(), HasSubstr("accessing 'level'"));

  // 2000 is over the limit of 1024 for keepfiles, and the error names the key by its full path.
  auto keep = BuildConfig(Agent(), Yaml("files: {keepfiles: 2000}"), {});
  ASSERT_FALSE(keep);
  EXPECT_THAT(keep.error().Text(), HasSubstr("accessing 'files.keepfiles'"));
}

class CaptureSink final : public Sink {
 public:
  base::Status Write(std::string_view line) override {
    std::lock_guard lock(mu_);
    lines_.emplace_back(line);
    return {};
  }
  base::Status Sync() override { return {}; }
  std::vector<std::string> Lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

class LoggingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes that run at the same time apart; the removal clears what
    // a killed earlier process with the same id may have left.
    dir_ = fs::temp_directory_path() / ("logp_configure_" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    paths::Paths.Logs = dir_.string();
  }
  void TearDown() override {
    // Quiet logging goes in first, so that no later entry is aimed at a file in the directory
    // about to be removed.
    Config quiet;
    quiet.ToStderr = true;
    quiet.Level = CriticalLevel;
    Options o;
    o.stderr_sink = std::make_shared<CaptureSink>();
    ASSERT_TRUE(Configure(quiet, o));
    paths::Paths = paths::Path{};
    fs::remove_all(dir_);
  }
  fs::path dir_;
};

TEST_F(LoggingTest, DefaultsWriteConsoleLinesToTheAgentsFile) {
  // Through BuildConfig: the process-wide flags are another test's.
  auto cfg = BuildConfig(Agent(), common::Config(), {});
  ASSERT_TRUE(cfg);
  auto st = Configure(*cfg);
  ASSERT_TRUE(st) << st.error().Text();
  NewLogger("input").Infof("hello");
  NewLogger("input").Debugf("hidden");
  // Sync comes before the file is read, so that a line still held back would be written out.
  ASSERT_TRUE(Sync());
  std::ifstream in(dir_ / "skerry");
  std::string line;
  ASSERT_TRUE(std::getline(in, line));
  EXPECT_THAT(line, HasSubstr("\tINFO\t[input]\tconfigure/configure_test.cc:"));
  EXPECT_THAT(line, ::testing::EndsWith("\thello"));
  // A second line would be the debug entry, which the info level has to hold back.
  EXPECT_FALSE(std::getline(in, line));
  // The default 0644 within the cap of 0640.
  EXPECT_EQ(fs::status(dir_ / "skerry").permissions() & fs::perms::mask, static_cast<fs::perms>(0640));
}

// The only test that sets the process-wide flags.
TEST_F(LoggingTest, CommandLineFlagsSelectDebugLoggers) {
  auto& set = common::flagset::CommandLine();
  EXPECT_EQ(set.Lookup("e")->usage, "Log to stderr and disable syslog/file output");
  EXPECT_EQ(set.Lookup("v")->usage, "Log at INFO level");
  EXPECT_EQ(set.Lookup("d")->usage, "Enable certain debug selectors");

  ASSERT_TRUE(set.Parse(std::vector<std::string>{"-e", "-d", "input"}));
  auto sink = std::make_shared<CaptureSink>();
  Options o;
  o.stderr_sink = sink;
  auto st = Logging(Agent(), Yaml("level: error"), o);
  ASSERT_TRUE(st) << st.error().Text();
  NewLogger("input").Debugf("wanted");
  // A selector matches a logger's whole name, so input does not cover input.sub. Selectors hold
  // back debug entries alone, hence the info entry from publish gets through.
  NewLogger("input.sub").Debugf("not the whole name");
  NewLogger("publish").Debugf("not selected");
  NewLogger("publish").Infof("info of every logger");
  // stdlog is not among the selectors, so Configure discards standard log output.
  EXPECT_TRUE(StdLogDiscarded());
  const auto lines = sink->Lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_THAT(lines[0], HasSubstr("\tDEBUG\t[input]\t"));
  EXPECT_THAT(lines[1], HasSubstr("info of every logger"));
  EXPECT_FALSE(fs::exists(dir_ / "skerry"));
  // The flag set lives as long as the process, so -e has to be cleared for later readers.
  ASSERT_TRUE(set.Set("e", "false"));
}

}  // namespace
}  // namespace keelson::logp::configure
