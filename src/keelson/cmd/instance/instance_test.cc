#include "keelson/cmd/instance/instance.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace keelson::cmd::instance {
namespace {

using management::SystemType;

TEST(SystemTypeTest, FromTheContainerTag) {
  struct Case {
    const char* tag;
    SystemType want;
  };
  for (const Case& c : {Case{"DaemonSet", SystemType::SystemDaemonSet}, Case{"daemonset", SystemType::SystemDaemonSet},
                        Case{"SIDECAR", SystemType::SystemSidecar}, Case{"side-car", SystemType::SystemLinux},
                        Case{"", SystemType::SystemLinux}, Case{nullptr, SystemType::SystemLinux}}) {
    EXPECT_EQ(SystemTypeFromTag(c.tag), c.want) << (c.tag ? c.tag : "unset");
  }
}

TEST(NewDriftTest, IdentityAndHostNameOverride) {
  ::setenv("KRO_CUSTOM_HOSTNAME", "custom-host", 1);
  auto d = NewDrift("skerry", "", "9.9.9");
  ASSERT_TRUE(d);
  EXPECT_EQ((*d)->info.hostname, "custom-host");
  EXPECT_EQ((*d)->info.index_prefix, "skerry");
  EXPECT_EQ((*d)->info.version, "9.9.9");
  EXPECT_EQ((*d)->info.id.size(), 36u);
  EXPECT_EQ((*d)->config.max_procs, 1);

  ::setenv("KRO_CUSTOM_HOSTNAME", "", 1);
  auto d2 = NewDrift("skerry", "idx", "1");
  ASSERT_TRUE(d2);
  EXPECT_NE((*d2)->info.hostname, "");
  EXPECT_NE((*d2)->info.hostname, "custom-host");
  EXPECT_NE((*d2)->info.id, (*d)->info.id);
  EXPECT_EQ((*d2)->info.ephemeral_id, (*d)->info.ephemeral_id) << "one ephemeral ID per process";
  ::unsetenv("KRO_CUSTOM_HOSTNAME");
}

class LoadMetaTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() / ("skerry-meta-" + std::to_string(::getpid()));
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    path_ = (dir_ / "meta.json").string();
    auto d = NewDrift("skerry", "", "1");
    ASSERT_TRUE(d);
    drift_ = std::move(*d);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::string Read(const std::string& p) {
    std::ifstream in(p);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  void Write(const std::string& p, const std::string& text) { std::ofstream(p) << text; }

  std::filesystem::path dir_;
  std::string path_;
  std::unique_ptr<Drift> drift_;
};

TEST_F(LoadMetaTest, EmptyOrMissingIdsAreReplacedByTheCurrentOne) {
  for (const char* old : {"", "{}", "{\"uuid\":\"\"}", "{\"uuid\":null}", "  \n"}) {
    Write(path_, old);
    ASSERT_TRUE(drift_->LoadMeta(path_)) << old;
    EXPECT_EQ(Read(path_), "{\"uuid\":\"" + drift_->info.id + "\"}\n") << old;
    EXPECT_EQ(Read(path_ + ".old"), old);
  }
}

TEST_F(LoadMetaTest, BadFilesAreErrorsNamingThePath) {
  struct Case {
    std::string content;
    std::string error;
  };
  for (const Case& c : {Case{"[1]", "drift meta file reading error: " + path_ + ": meta is not a JSON object"},
                        Case{"{\"uuid\":5}", "drift meta file reading error: " + path_ + ": uuid is not a string"},
                        // Damaged: named, and what it holds is not echoed.
                        Case{"root:x:0:0:root", "drift meta file reading error: " + path_ +
                                                    ": [json.exception.parse_error.101] parse error at line 1, "
                                                    "column 1: syntax error while parsing value - invalid literal"},
                        Case{std::string(70000, ' ') + "{}", "drift meta file reading error: " + path_ +
                                                                 " is larger than 65536 bytes"}}) {
    Write(path_, c.content);
    auto st = drift_->LoadMeta(path_);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Text(), c.error);
  }
  std::filesystem::remove(path_);
  ASSERT_EQ(::mkfifo(path_.c_str(), 0600), 0);
  auto st = drift_->LoadMeta(path_);
  ASSERT_FALSE(st) << "a FIFO neither blocks nor counts as a file";
  EXPECT_EQ(st.error().Text(), "drift meta file failed to open: " + path_ + " is not a regular file");
}

TEST_F(LoadMetaTest, ARefusedTemporaryFileLeavesTheTargetAlone) {
  Write(path_, "{\"uuid\":\"\"}");
  // A directory where the temporary file goes cannot be replaced.
  std::filesystem::create_directories(path_ + ".new/x");
  auto st = drift_->LoadMeta(path_);
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().Text(), ::testing::StartsWith("failed to create Drift meta file: "));
  EXPECT_EQ(Read(path_), "{\"uuid\":\"\"}");
}

class ReturningDrifter final : public drift::Drifter {
 public:
  explicit ReturningDrifter(std::vector<std::string>* trace) : trace_(trace) {}
  base::Status Run(drift::Drift&) override {
    trace_->push_back("run");
    return {};
  }
  void Stop() override {}

 private:
  std::vector<std::string>* trace_;
};

TEST(RunTest, LaunchHooksStartInOrderAndCleanUpInReverse) {
  const auto home = std::filesystem::temp_directory_path() / ("skerry-run-" + std::to_string(::getpid()));
  std::filesystem::remove_all(home);
  std::filesystem::create_directories(home);
  std::ofstream(home / "drift.yml") << "logging.to_stderr: true\nlogging.level: error\npath.home: " << home.string()
                                     << "\n";
  paths::Paths.Home = home.string();

  std::vector<std::string> trace;
  bool fail = false;
  for (auto [step, name] : {std::pair{LaunchStep::kSidecarWatcher, "sidecar"},
                            std::pair{LaunchStep::kProfiling, "profiling"},
                            std::pair{LaunchStep::kStatsEndpoint, "endpoint"},
                            std::pair{LaunchStep::kMetricsReporter, "reporter"}}) {
    RegisterLaunchHook(step, [&trace, &fail, name = std::string(name)](
                                 Drift&, const std::shared_ptr<drift::Drifter>& d)
                                 -> base::Result<std::function<void()>> {
      trace.push_back(name + (d ? "+drifter" : ""));
      if (fail && name == "endpoint") return base::Unexpected("endpoint refused");
      return std::function<void()>([&trace, name] { trace.push_back("stop " + name); });
    });
  }
  const drift::Creator creator = [&trace](drift::Drift&) -> base::Result<std::shared_ptr<drift::Drifter>> {
    return std::make_shared<ReturningDrifter>(&trace);
  };
  Settings settings;
  settings.name = "skerry";

  ASSERT_TRUE(instance::Run(creator, settings));
  EXPECT_THAT(trace, ::testing::ElementsAre("profiling", "reporter+drifter", "endpoint+drifter", "sidecar+drifter",
                                            "run", "stop sidecar", "stop endpoint", "stop reporter",
                                            "stop profiling"));

  trace.clear();
  fail = true;
  paths::Paths.Home = home.string();
  ::testing::internal::CaptureStderr();
  auto st = instance::Run(creator, settings);
  EXPECT_THAT(::testing::internal::GetCapturedStderr(), ::testing::HasSubstr("Exiting: endpoint refused\n"));
  ASSERT_FALSE(st);
  EXPECT_THAT(trace, ::testing::ElementsAre("profiling", "reporter+drifter", "endpoint+drifter", "stop reporter",
                                            "stop profiling"));
  std::filesystem::remove_all(home);
}

}  // namespace
}  // namespace keelson::cmd::instance
