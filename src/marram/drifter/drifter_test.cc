#include "marram/drifter/drifter.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>

#include "keelson/logp/capture.h"
#include "keelson/management/configmanager.h"
#include "keelson/paths/paths.h"
#include "keelson/publisher/pipeline/tasks.h"
#include "marram/input/default_inputs/default_inputs.h"
#include "marram/input/input.h"
#include "marram/input/v2/compat/compat.h"

namespace marram::drifter {
namespace {

namespace factory = keelson::factory;
namespace reload = keelson::common::reload;
using keelson::publisher::pipeline::LenInputRunner;
using ::testing::Contains;
using ::testing::HasSubstr;

keelson::common::Config Yaml(const std::string& text) {
  auto c = keelson::common::NewConfigFrom(text);
  EXPECT_TRUE(c) << c.error().Text();
  return *c;
}

// ---- doubles ----

class NullClient final : public factory::Client {
 public:
  base::Status Close() override { return {}; }
  void Publish(keelson::drift::Event) override {}
  void PublishAll(std::vector<keelson::drift::Event>) override {}
};

class NullPipeline final : public factory::Pipeline {
 public:
  base::Status Close() override { return {}; }
  base::Result<std::unique_ptr<factory::Client>> ConnectWith(factory::ClientConfig cfg) override {
    last_mode = cfg.PublishMode;
    return std::unique_ptr<factory::Client>(std::make_unique<NullClient>());
  }
  base::Status SetACKHandler(factory::PipelineACKHandler) override { return {}; }
  std::atomic<factory::PublishMode> last_mode{factory::PublishMode::DropIfFull};
};

class NamedRunner final : public factory::InputRunner {
 public:
  explicit NamedRunner(std::string name) : name_(std::move(name)) {}
  base::Status Reload(const keelson::common::Config&) override { return {}; }
  void Start() override {}
  void Stop() override {}
  std::string String() const override { return name_; }

 private:
  std::string name_;
};

class NamedFactory final : public factory::InputFactory {
 public:
  explicit NamedFactory(std::string name) : name_(std::move(name)) {}
  base::Result<std::unique_ptr<factory::InputRunner>> Create(std::string_view, std::shared_ptr<factory::Pipeline>,
                                                            const keelson::common::Config&,
                                                            keelson::common::MapStrPointer) override {
    return std::unique_ptr<factory::InputRunner>(std::make_unique<NamedRunner>(name_));
  }

 private:
  std::string name_;
};

// An input type that does nothing, in place of the log input.
class IdleInput final : public input::Input {
 public:
  void Run() override {}
  void Stop() override {}
  void Wait() override {}
};

class ManagedOn final : public keelson::management::ConfigManager {
 public:
  base::Status CheckRawConfig(const keelson::common::Config&) override { return {}; }
  bool Enabled() const override { return true; }
  void Start() override { ++starts; }
  void Stop() override { ++stops; }
  std::atomic<int> starts{0}, stops{0};
};

input::v2::compat::Factory EmptyV2() {
  auto loader = input::v2::Loader::New(keelson::logp::NewLogger("input"), {}, "type", "journald");
  EXPECT_TRUE(loader);
  return input::v2::compat::Factory(keelson::logp::NewLogger("input"), {}, std::move(*loader));
}

// ---- input type composition ----

TEST(ComposeFactory, RoutesByType) {
  ComposeFactory f(std::make_shared<NamedFactory>("v1"), std::make_shared<input::v2::compat::Factory>(EmptyV2()));
  auto pipeline = std::make_shared<NullPipeline>();
  for (const char* yaml : {"paths: [/a]", "type: ''", "type: log", "type: syslog"}) {
    auto r = f.Create("t", pipeline, Yaml(yaml), {});
    ASSERT_TRUE(r) << yaml << ": " << r.error().Text();
    EXPECT_EQ((*r)->String(), "v1") << yaml;
  }
  for (const char* type : {"Log", "tcp", "udp", "stdin", "docker", "container", "redis", "journald"}) {
    auto r = f.Create("t", pipeline, Yaml(std::string("type: ") + type), {});
    ASSERT_FALSE(r) << type;
    EXPECT_EQ(r.error().Text(), std::string("failed to load ") + type + ": unknown input type");
    EXPECT_TRUE(r.error().Is(input::v2::ErrUnknownInput()));
  }
  EXPECT_FALSE(f.Create("t", pipeline, Yaml("type: [log]"), {}));
}

// A plug-in that runs until it is cancelled.
class BlockingInput final : public input::v2::Input {
 public:
  std::shared_ptr<input::v2::StateStore> GetStateStore() override { return nullptr; }
  std::string Name() const override { return "blocking"; }
  base::Status Run(const input::v2::Context& ctx, std::shared_ptr<factory::Pipeline> p) override {
    auto client = p->Connect();
    if (!client) return base::Unexpected(client.error());
    (void)ctx.Cancelation->Done().Recv();
    return {};
  }
  void Stop() override {}
  base::Status Test(const input::v2::TestContext&) override { return {}; }
};

class BlockingManager final : public input::v2::InputManager {
 public:
  base::Result<std::shared_ptr<input::v2::Input>> Create(std::string_view, const keelson::common::Config&) override {
    return std::shared_ptr<input::v2::Input>(std::make_shared<BlockingInput>());
  }
};

TEST(SecondGeneration, LoaderChecksAndCompatRunner) {
  using input::v2::Plugin;
  using keelson::feature::Stability;
  auto manager = std::make_shared<BlockingManager>();
  auto log = keelson::logp::NewLogger("input");

  auto dup = input::v2::Loader::New(log, {Plugin{"x", Stability::Stable, false, "", "", manager},
                                          Plugin{"x", Stability::Beta, false, "", "", manager}},
                                    "type", "");
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().Text(), "invalid plugin setup found:\n\tplugin 'x' found 2 times");
  auto bad = input::v2::Loader::New(log, {Plugin{"", Stability::Stable, false, "", "", manager},
                                          Plugin{"y", Stability::Undefined, false, "", "", nullptr}},
                                    "", "");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(),
            "invalid plugin setup found:\n\tinput plugin without name found\n\tplugin 'y' has stability not set"
            "\n\tinvalid plugin (y) structure detected");
  EXPECT_EQ(input::v2::LoadError{}.Text(), "<loader error>");

  auto loader = input::v2::Loader::New(log, {Plugin{"blocking", Stability::Beta, false, "", "", manager}}, "", "");
  ASSERT_TRUE(loader);
  auto missing = loader->Configure("t", Yaml("paths: []"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Text(), "type setting is missing: no input type configured");

  // The runner's thread connects with guaranteed sending and ends on Stop.
  input::v2::compat::Factory f(log, {}, std::move(*loader));
  auto pipeline = std::make_shared<NullPipeline>();
  auto runner = f.Create("t2", pipeline, Yaml("type: blocking"), {});
  ASSERT_TRUE(runner) << runner.error().Text();
  EXPECT_EQ((*runner)->String(), "blocking");
  (*runner)->Start();
  for (int i = 0; i < 5000 && pipeline->last_mode != factory::PublishMode::GuaranteedSend; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  (*runner)->Stop();
  EXPECT_EQ(pipeline->last_mode, factory::PublishMode::GuaranteedSend);
}

// ---- the collector ----

keelson::drift::Drift AgentWith(const std::string& yaml,
                                std::shared_ptr<keelson::management::ConfigManager> manager = nullptr) {
  keelson::drift::Drift d;
  d.info.drift = "skerry";
  d.drift_config = Yaml(yaml);
  d.config_manager = manager ? manager : keelson::management::NilManager();
  return d;
}

constexpr const char* kRefusal =
    "no modules or inputs enabled and configuration reloading disabled. What files do you want me to watch?";

TEST(Collector, RefusesToStartWithoutTasks) {
  for (const char* yaml : {"name: x", "tasks: [{task_id: a, enabled: false, input: {type: log}}]"}) {
    auto d = AgentWith(yaml);
    auto m = Marram::New(d, {});
    ASSERT_FALSE(m) << yaml;
    EXPECT_EQ(m.error().Text(), kRefusal);
  }
  auto d = AgentWith("tasks: {a: 1}");
  auto m = Marram::New(d, {});
  ASSERT_FALSE(m);
  EXPECT_THAT(m.error().Text(), ::testing::StartsWith("Error reading config file: "));
}

// One collector per process: the test walks its whole life.
TEST(Collector, RunsTasksFromTheFileUntilStopped) {
  const auto home = std::filesystem::temp_directory_path() / ("marram_drifter_test_" + std::to_string(::getpid()));
  std::filesystem::remove_all(home);
  ASSERT_TRUE(keelson::paths::InitPaths(keelson::paths::Path{.Home = home.string()}));
  ASSERT_TRUE(input::Register("log", [](const keelson::common::Config&, channel::Connector, const input::Context&)
                                         -> base::Result<std::unique_ptr<input::Input>> {
    return std::unique_ptr<input::Input>(std::make_unique<IdleInput>());
  }));

  keelson::logp::Capture logs;
  auto list = std::make_shared<keelson::publisher::pipeline::TaskRunnerList>(
      "centralmgmt", [](std::string_view, const keelson::common::ConfigNamespace&)
                         -> base::Result<std::shared_ptr<factory::Pipeline>> {
        return std::shared_ptr<factory::Pipeline>(std::make_shared<NullPipeline>());
      });
  ASSERT_TRUE(reload::Register().RegisterList("tasks", list));

  auto manager = std::make_shared<ManagedOn>();
  auto d = AgentWith(R"(
tasks:
  - {task_id: a, input: {type: log, paths: [/nonexistent/a.log]}, output: {console: {}}}
  - {task_id: b, input: {paths: [/nonexistent/b.log]}, output: {console: {}}}
  - {task_id: c, enabled: false, input: {type: log}, output: {console: {}}}
)",
                     manager);
  auto m = Marram::New(d, input::default_inputs::Init);
  ASSERT_TRUE(m) << m.error().Text();
  EXPECT_EQ(keelson::drift::GetDrifter(), *m);

  std::jthread run([&] { EXPECT_TRUE((*m)->Run(d)); });
  for (int i = 0; i < 10000 && manager->starts == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_EQ(manager->starts, 1);
  EXPECT_THAT(logs.Messages(), Contains("Loading task: 3"));
  EXPECT_THAT(logs.Messages(), Contains("Start list: 2, Reload list: 0, Stop list: 0"));
  EXPECT_THAT(logs.Messages(), Contains("start task completed. Enabled : 2"));
  EXPECT_EQ(LenInputRunner(), 2u);

  // The management client reloads through the same list.
  std::vector<reload::ConfigWithMeta> next{
      {Yaml("type: log\npaths: [/nonexistent/a.log]"), Yaml("console: {}"), "a", {}},
      {Yaml("type: tcp"), Yaml("console: {}"), "t", {}},
  };
  auto st = list->Reload(next);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "1 error: Error create input: failed to load tcp: unknown input type");
  EXPECT_EQ(LenInputRunner(), 1u);

  // Stop waits for Run, which stops the management client, then the tasks.
  (*m)->Stop();
  EXPECT_EQ(manager->stops, 1);
  EXPECT_EQ(LenInputRunner(), 0u);
  EXPECT_THAT(logs.Messages(), Contains("Stopping skerry"));
  (*m)->Stop();  // a second stop path returns as well
  run.join();

  // With a drifter registered, further collectors pass the task check and
  // fail only at registration.
  auto setup = AgentWith("name: x");
  setup.in_setup_cmd = true;
  auto again = Marram::New(setup, {});
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Text(), "Error registering drifter already registered");
  EXPECT_THAT(logs.Messages(), Contains("Setup called, but no modules enabled."));
  auto managed = AgentWith("tasks: [{task_id: a, enabled: false}]", manager);
  EXPECT_EQ(Marram::New(managed, {}).error().Text(), "Error registering drifter already registered");

  std::filesystem::remove_all(home);
}

}  // namespace
}  // namespace marram::drifter

namespace marram::drifter {
namespace {

struct Offset {
  std::int64_t offset = 0;
  static constexpr auto Fields() { return std::tuple{base::Field("Offset", &Offset::offset)}; }
};

TEST(StateStoreFactory, OpensTheTasksMemlogStore) {
  const auto dir = std::filesystem::temp_directory_path() / ("marram_state_test_" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  registrar::Config cfg;
  cfg.Path = dir.string();
  cfg.CleanInterval = std::chrono::seconds(7);
  StateStoreFactory factory(cfg);
  auto bad = factory.Create("../up");
  EXPECT_FALSE(bad);

  auto store = factory.Create("task-1");
  ASSERT_TRUE(store) << store.error().Text();
  EXPECT_EQ((*store)->CleanupInterval(), std::chrono::seconds(7));
  auto h = (*store)->Access();
  ASSERT_TRUE(h) << h.error().Text();
  ASSERT_TRUE((*h)->Set("file", Offset{42}));
  ASSERT_TRUE((*h)->Close());
  EXPECT_TRUE(std::filesystem::exists(dir / "task-1" / "state_store" / "meta.json"));
  EXPECT_TRUE((*store)->Close());

  auto again = StateStoreFactory(cfg).Create("task-1");
  ASSERT_TRUE(again);
  auto h2 = (*again)->Access();
  ASSERT_TRUE(h2);
  Offset back;
  ASSERT_TRUE((*h2)->Get("file", &back));
  EXPECT_EQ(back.offset, 42);
  ASSERT_TRUE((*h2)->Close());
  EXPECT_TRUE((*again)->Close());
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace marram::drifter
