// The container input's rewriting of its settings, and CRI log files read
// through it.

#include "marram/input/container/container.h"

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

namespace marram::input::container {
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

struct Made {
  Config cfg;
  base::Result<std::unique_ptr<input::Input>> input;
};

Made Make(const std::string& yaml, std::shared_ptr<Outlet> outlet, keelson::common::chan::Chan<bool> done = keelson::common::chan::Chan<bool>(0)) {
  auto cfg = keelson::common::NewConfigWithYAML(yaml, "test");
  EXPECT_TRUE(cfg);
  Context ctx;
  ctx.TaskID = "c1";
  ctx.Done = done;
  auto in = NewInput(
      *cfg,
      [outlet](const Config&, keelson::common::MapStrPointer, channel::ACKCount) -> base::Result<std::shared_ptr<channel::Outleter>> {
        return outlet;
      },
      ctx);
  return {*cfg, std::move(in)};
}

TEST(ContainerInput, SettingsBecomeLogInputSettings) {
  auto outlet = std::make_shared<Outlet>();
  auto m = Make("paths: [/nonexistent/*.log]\nformat: CRI\nstream: stderr\n", outlet);
  EXPECT_EQ(*m.cfg.String("docker-json.format", -1), "CRI");
  EXPECT_EQ(*m.cfg.String("docker-json.stream", -1), "stderr");
  EXPECT_TRUE(*m.cfg.Bool("docker-json.partial", -1));
  EXPECT_TRUE(*m.cfg.Bool("docker-json.cri_flags", -1));
  EXPECT_TRUE(*m.cfg.Bool("symlinks", -1));
}

TEST(ContainerInput, Refusals) {
  auto outlet = std::make_shared<Outlet>();
  struct Case {
    std::string yaml;
    std::string error;
  };
  const Case cases[] = {
      {"paths: [/x]\nstream: Stdout\n",
       "reading container input config: invalid value for stream: Stdout, supported values are: all, stdout, stderr"},
      {"paths: [/x]\nformat: json\n",
       "invalid value for format: json, supported values are: auto, docker, cri"},
  };
  for (const auto& c : cases) {
    auto m = Make(c.yaml, outlet);
    ASSERT_FALSE(m.input) << c.yaml;
    EXPECT_THAT(m.input.error().Text(), ::testing::HasSubstr(c.error)) << c.yaml;
  }
}

TEST(ContainerInput, ReadsCRILogFiles) {
  const fs::path dir = fs::temp_directory_path() / ("skerry_cri_" + std::to_string(::getpid()));
  // Per stream: the texts read and the metadata of the file's state.
  struct Case {
    std::string stream;
    std::vector<std::string> texts;
    std::map<std::string, std::string> meta;
  };
  const Case cases[] = {
      {"stdout", {"hello from cri", "part one, part two"}, {{"stream", "stdout"}}},
      {"all", {"hello from cri", "only on stderr", "part one, part two"}, {}},
  };
  for (const auto& c : cases) {
    fs::remove_all(dir);
    fs::create_directories(dir);
    // As the kubelet's runtime writes them: time, stream, P(artial)/F(ull), text.
    std::ofstream(dir / "0.log") << "2024-05-01T10:00:00.000000001Z stdout F hello from cri\n"
                                 << "2024-05-01T10:00:01.000000002Z stderr F only on stderr\n"
                                 << "2024-05-01T10:00:02.000000003Z stdout P part one, \n"
                                 << "2024-05-01T10:00:02.000000004Z stdout F part two\n";
    auto outlet = std::make_shared<Outlet>();
    auto m = Make("paths: ['" + dir.string() + "/*.log']\nregexp: false\nbackoff: 1ms\nstream: " + c.stream + "\n",
                  outlet);
    ASSERT_TRUE(m.input) << m.input.error().Text();
    (*m.input)->Run();
    for (int i = 0; i < 1000 && outlet->Events().size() < c.texts.size(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    auto events = outlet->Events();
    (*m.input)->Stop();
    fs::remove_all(dir);
    ASSERT_EQ(events.size(), c.texts.size()) << c.stream;
    for (std::size_t i = 0; i < c.texts.size(); ++i) {
      EXPECT_EQ(base::Sprintf("%v", *events[i].fields.GetValue("@raw")), c.texts[i]) << c.stream;
    }
    EXPECT_EQ(outlet->Meta(), c.meta) << c.stream;
  }
}

}  // namespace
}  // namespace marram::input::container
