// The docker input's rewriting of its settings, and the log files of the
// Docker engine's json-file driver read through it.

#include "marram/input/docker/docker.h"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/format.h"
#include "keelson/common/config.h"
#include "keelson/logp/capture.h"

namespace marram::input::docker {
namespace {

namespace fs = std::filesystem;
using keelson::common::Config;

class Outlet : public channel::Outleter {
 public:
  base::Status Close() override {
    done_.Close();
    return {};
  }
  keelson::common::chan::Chan<bool> Done() const override { return done_; }
  bool OnEvent(util::Data data) override {
    if (done_.IsClosed()) return false;
    std::lock_guard lock(mu_);
    if (data.HasState() && data.State().Meta) {
      for (const auto& [k, v] : *data.State().Meta) meta_[k] = v;
    }
    if (data.HasEvent()) events_.push_back(std::move(data.Event));
    return true;
  }
  std::vector<keelson::drift::Event> Events() {
    std::lock_guard lock(mu_);
    return events_;
  }
  // The metadata the file states carried.
  std::map<std::string, std::string> Meta() {
    std::lock_guard lock(mu_);
    return meta_;
  }

 private:
  keelson::common::chan::Chan<bool> done_{0};
  std::mutex mu_;
  std::vector<keelson::drift::Event> events_;
  std::map<std::string, std::string> meta_;
};

class DockerInputTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = fs::temp_directory_path() / ("skerry_docker_" + std::to_string(::getpid()) + "_" +
                                       ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir);
    fs::create_directories(dir);
  }
  void TearDown() override { fs::remove_all(dir); }

  // The section after NewInput, and its result.
  std::pair<Config, base::Result<std::unique_ptr<input::Input>>> Make(const std::string& yaml,
                                                                      std::optional<std::map<std::string, std::string>>* meta = nullptr) {
    auto cfg = keelson::common::NewConfigWithYAML(yaml, "test");
    EXPECT_TRUE(cfg);
    Context ctx;
    ctx.TaskID = "d1";
    ctx.Done = done;
    auto connect = [this](const Config&, keelson::common::MapStrPointer, channel::ACKCount)
        -> base::Result<std::shared_ptr<channel::Outleter>> { return outlet; };
    // The log input keeps the context's metadata; a probe connector sees it
    // through the constructor's copy.
    auto in = NewInput(*cfg, connect, ctx);
    if (meta) *meta = ctx.Meta;
    return {*cfg, std::move(in)};
  }

  static std::string Str(const Config& c, const char* key) {
    auto v = c.String(key, -1);
    return v ? *v : "<absent>";
  }

  fs::path dir;
  std::shared_ptr<Outlet> outlet = std::make_shared<Outlet>();
  keelson::common::chan::Chan<bool> done{0};
};

TEST_F(DockerInputTest, SettingsBecomeLogInputSettings) {
  keelson::logp::Capture logs;
  auto [cfg, in] = Make("containers.ids: [abc, '']\n");
  EXPECT_EQ(Str(cfg, "paths.0"), "/var/lib/docker/containers/abc/*.log");
  EXPECT_FALSE(*cfg.Has("paths", 1));
  EXPECT_EQ(Str(cfg, "docker-json.stream"), "all");
  EXPECT_EQ(*cfg.Bool("docker-json.partial", -1), true);
  EXPECT_EQ(*cfg.Bool("docker-json.cri_flags", -1), false);
  EXPECT_FALSE(*cfg.Has("docker-json.format", -1));
  EXPECT_THAT(logs.Messages(), ::testing::Contains("Docker container ID can't be empty for Docker input config"));

  auto [forced, in2] = Make("containers: {ids: [a, b], path: /x, stream: stderr}\ncri: {force: true, parse_flags: true}\ncombine_partials: false\n");
  EXPECT_EQ(Str(forced, "paths.0"), "/x/a/*.log");
  EXPECT_EQ(Str(forced, "paths.1"), "/x/b/*.log");
  EXPECT_EQ(Str(forced, "docker-json.format"), "cri");
  EXPECT_EQ(Str(forced, "docker-json.stream"), "stderr");
  EXPECT_EQ(*forced.Bool("docker-json.partial", -1), false);
  EXPECT_EQ(*forced.Bool("docker-json.cri_flags", -1), true);
}

TEST_F(DockerInputTest, Refusals) {
  struct Case {
    std::string yaml;
    std::string error;
  };
  const Case cases[] = {
      {"containers.ids: ['']\n", "Docker input requires at least one entry under 'containers.ids' or 'containers.paths'"},
      {"type: docker\n", "Docker input requires at least one entry under 'containers.ids' or 'containers.paths'"},
      {"containers: {ids: [a], stream: Stdout}\n",
       "Invalid value for containers.stream: Stdout, supported values are: all, stdout, stderr"},
      {"containers.ids: [a]\ncombine_partials: maybe\n", "reading docker input config"},
  };
  for (const auto& c : cases) {
    auto [cfg, in] = Make(c.yaml);
    ASSERT_FALSE(in) << c.yaml;
    EXPECT_THAT(in.error().Text(), ::testing::HasSubstr(c.error)) << c.yaml;
  }
}

TEST_F(DockerInputTest, ReadsTheEnginesJSONLogFiles) {
  const std::string id = "4f1b2c3d";
  fs::create_directories(dir / id);
  std::ofstream(dir / id / (id + "-json.log"))
      << R"({"log":"hello from stdout\n","stream":"stdout","time":"2024-05-01T10:00:00.000000001Z"})" "\n"
      << R"({"log":"oops\n","stream":"stderr","time":"2024-05-01T10:00:01.000000002Z"})" "\n"
      << R"({"log":"part one, ","stream":"stdout","time":"2024-05-01T10:00:02.000000003Z"})" "\n"
      << R"({"log":"part two\n","stream":"stdout","time":"2024-05-01T10:00:02.000000004Z"})" "\n";
  auto [cfg, in] = Make("containers: {ids: ['" + id + "'], path: '" + dir.string() + "', stream: stdout}\n"
                        "regexp: false\nbackoff: 1ms\n");
  ASSERT_TRUE(in) << in.error().Text();
  (*in)->Run();
  for (int i = 0; i < 1000 && outlet->Events().size() < 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  auto events = outlet->Events();
  (*in)->Stop();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(base::Sprintf("%v", *events[0].fields.GetValue("@raw")), "hello from stdout\n");
  EXPECT_EQ(base::Sprintf("%v", *events[1].fields.GetValue("@raw")), "part one, part two\n");
  EXPECT_EQ(base::Sprintf("%v", *events[0].fields.GetValue("stream")), "stdout");
  // The chosen stream goes with the file's state.
  EXPECT_EQ(outlet->Meta(), (std::map<std::string, std::string>{{"stream", "stdout"}}));
}

}  // namespace
}  // namespace marram::input::docker
