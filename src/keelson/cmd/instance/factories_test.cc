#include "keelson/cmd/instance/factories.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "keelson/common/reload/reload.h"
#include "keelson/logp/capture.h"
#include "keelson/monitoring/vars.h"
#include "keelson/outputs/registry.h"
#include "keelson/processors/actions/actions.h"
#include "keelson/publisher/pipeline/tasks.h"

namespace keelson::cmd::instance {
namespace {

// The processors the sections below name, as the program registers them.
[[maybe_unused]] const bool kRegistered = (processors::actions::Register(), true);

common::Config Yaml(const std::string& text) {
  auto c = common::NewConfigFrom(text);
  EXPECT_TRUE(c) << c.error().Text();
  return *c;
}

common::ConfigNamespace Output(const std::string& yaml) {
  common::ConfigNamespace ns;
  EXPECT_TRUE(ns.Unpack(Yaml(yaml)));
  return ns;
}

TEST(OutputFactory, CopiesManagementSettingsOnlyWhenSet) {
  struct Case {
    std::string management;
    std::string output;
    std::string want;  // the output type's settings afterwards, as a rendering of three keys
  };
  auto render = [](const common::Config& s) {
    auto b = s.Bool("mock_request", -1);
    auto i = s.Int("mock_request_taken_mills", -1);
    auto t = s.String("kro_router_address", -1);
    return base::Sprintf("%v/%v/%v", b ? base::ToText(*b) : "-", i ? base::ToText(*i) : "-", t ? *t : "-");
  };
  const std::vector<Case> cases{
      {"{}", "kro: {}", "-/-/-"},
      {"mock_request: false\nmock_request_taken_mills: 0\nkro_router_address: '   '", "kro: {}", "-/-/-"},
      {"mock_request_taken_mills: -5", "kro: {}", "-/-/-"},
      {"mock_request: true\nmock_request_taken_mills: 30\nkro_router_address: '  r.example:80 '", "kro: {}",
       "true/30/r.example:80"},
      // An output's own values stay when the agent's do not apply.
      {"mock_request: false", "kro: {mock_request: true, kro_router_address: own}", "true/-/own"},
      // Unreadable values count as missing.
      {"mock_request: [1]\nkro_router_address: {a: b}", "kro: {}", "-/-/-"},
  };
  for (const Case& c : cases) {
    auto ns = Output(c.output);
    std::string seen_type;
    auto factory = MakeOutputFactory({}, Yaml(c.management), nullptr,
                                     [&](std::shared_ptr<outputs::Observer>, std::string_view type,
                                         const common::Config& settings,
                                         std::string_view task) -> base::Result<outputs::Group> {
      seen_type = std::string(type) + "@" + std::string(task);
      EXPECT_EQ(render(settings), c.want) << c.management;
      return outputs::Group{};
    });
    ASSERT_TRUE(factory(nullptr, ns, "t1"));
    EXPECT_EQ(seen_type, "kro@t1");
  }
  // No management section at all.
  auto ns = Output("kro: {}");
  ASSERT_TRUE(CopyManagementSettings(common::Config(), ns));
  EXPECT_EQ(render(ns.Config()), "-/-/-");

  auto undefined = MakeOutputFactory({}, common::Config())(nullptr, Output("nosuch: {}"), "t1");
  ASSERT_FALSE(undefined);
  EXPECT_EQ(undefined.error().Text(), "output type nosuch undefined");
}

TEST(PipelineFactory, QueueNamespaceAndFreshTelemetry) {
  auto parent = monitoring::NewRegistry();
  std::string queue_seen;
  std::shared_ptr<monitoring::Registry> telemetry_seen;
  auto factory = MakePipelineFactory(
      {}, monitoring::NewRegistry(), parent, {}, nullptr,
      [&](std::string_view, const publisher::pipeline::Config& settings, const common::ConfigNamespace& output,
          publisher::pipeline::Monitors monitors, std::shared_ptr<publisher::processing::Supporter>,
          const factory::OutputFactory&) -> base::Result<std::shared_ptr<factory::Pipeline>> {
        queue_seen = settings.Queue.Name() + "/" + output.Name();
        telemetry_seen = monitors.Telemetry;
        return std::shared_ptr<factory::Pipeline>();
      });

  ASSERT_TRUE(factory("t1", Output("console: {queue: {mem: {events: 64}}}")));
  EXPECT_EQ(queue_seen, "mem/console");
  ASSERT_NE(telemetry_seen, nullptr);
  monitoring::NewInt(telemetry_seen.get(), "old");

  // A restart of the same task clears its registry instead of failing.
  ASSERT_TRUE(factory("t1", Output("console: {}")));
  EXPECT_EQ(queue_seen, "/console");
  EXPECT_EQ(telemetry_seen->Get("old"), nullptr);

  auto bad = factory("t1", Output("console: {queue: {mem: {}, spool: {}}}"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), "more than one namespace configured");
}

// The support made from the root settings reaches the pipeline loading, so
// a task's clients get the chain with the global fields and processors.
TEST(PipelineFactory, HandsTheProcessingSupportToTheLoader) {
  auto support = publisher::processing::MakeDefaultSupport(true)(
      {}, logp::NewLogger("processors"),
      Yaml("fields: {env: prod}\nfields_under_root: true\nprocessors:\n  - add_tags: {tags: [g]}\n"));
  ASSERT_TRUE(support) << support.error().Text();
  std::shared_ptr<publisher::processing::Supporter> seen;
  auto factory = MakePipelineFactory(
      {}, monitoring::NewRegistry(), monitoring::NewRegistry(), {}, *support,
      [&](std::string_view, const publisher::pipeline::Config&, const common::ConfigNamespace&,
          publisher::pipeline::Monitors, std::shared_ptr<publisher::processing::Supporter> processing,
          const factory::OutputFactory&) -> base::Result<std::shared_ptr<factory::Pipeline>> {
        seen = std::move(processing);
        return std::shared_ptr<factory::Pipeline>();
      });
  ASSERT_TRUE(factory("t1", Output("console: {}")));
  ASSERT_EQ(seen, *support);

  auto chain = seen->Create(factory::ProcessingConfig{}, false);
  ASSERT_TRUE(chain) << chain.error().Text();
  drift::Event event;
  event.fields = common::MapStr{{"message", base::Value("hello")}};
  auto r = (*chain)->Run(&event);
  ASSERT_NE(r.event, nullptr);
  EXPECT_EQ(r.event->fields.String(), R"({"env":"prod","message":"hello","tags":["g"]})");
}

class FixedIndex final : public outputs::IndexManager {
 public:
  base::Result<std::shared_ptr<outputs::IndexSelector>> BuildSelector(const common::Config&) const override {
    return base::Unexpected("not used");
  }
};

TEST(OutputFactory, RegistryLoadGetsTheIndexManager) {
  static std::shared_ptr<outputs::IndexManager> seen;
  outputs::RegisterType("test_index", [](const std::shared_ptr<outputs::IndexManager>& index, const drift::Info&,
                                         const std::shared_ptr<outputs::Observer>&, const common::Config&,
                                         const std::string&) -> base::Result<outputs::Group> {
    seen = index;
    return outputs::Group{};
  });
  auto index = std::make_shared<FixedIndex>();
  ASSERT_TRUE(MakeOutputFactory({}, common::Config(), index)(nullptr, Output("test_index: {}"), "t1"));
  EXPECT_EQ(seen, index);
  seen.reset();
}

}  // namespace
}  // namespace keelson::cmd::instance

namespace keelson::cmd::instance {
namespace {

class NoInputs final : public factory::InputFactory {
 public:
  class Runner final : public factory::InputRunner {
   public:
    base::Status Reload(const common::Config&) override { return {}; }
    void Start() override {}
    void Stop() override {}
    std::string String() const override { return "none"; }
  };
  base::Result<std::unique_ptr<factory::InputRunner>> Create(std::string_view, std::shared_ptr<factory::Pipeline>,
                                                            const common::Config&, common::MapStrPointer) override {
    return std::unique_ptr<factory::InputRunner>(std::make_unique<Runner>());
  }
};

// The list over the real pipeline loading and output registry.
TEST(TaskFactories, LoadPipelinesThroughTheOutputRegistry) {
  outputs::RegisterType("test_null", [](const std::shared_ptr<outputs::IndexManager>&, const drift::Info&,
                                        const std::shared_ptr<outputs::Observer>&, const common::Config& section,
                                        const std::string&) -> base::Result<outputs::Group> {
    // The management settings arrive in the output's own settings.
    if (!section.Bool("mock_request", -1).value_or(false)) return base::Unexpected("mock_request not copied");
    return outputs::Group{};
  });
  logp::Capture logs;
  const drift::Info info;
  publisher::pipeline::TaskRunnerList list(
      "centralmgmt", MakePipelineFactory(info, monitoring::NewRegistry(), monitoring::NewRegistry(),
                                         MakeOutputFactory(info, Yaml("mock_request: true")), nullptr));
  list.SetInputFactory(std::shared_ptr<factory::InputFactory>(std::make_shared<NoInputs>()));

  auto task = [](std::string id, std::string output) {
    return common::reload::ConfigWithMeta{Yaml("type: log"), Yaml(output), std::move(id), {}};
  };
  ASSERT_TRUE(list.Reload({task("a", "test_null: {queue: {mem: {events: 64}}}")}));
  EXPECT_EQ(list.Running(), 1u);

  auto st = list.Reload({task("a", "test_null: {queue: {mem: {events: 64}}}"), task("b", "nosuch: {}")});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "1 error: Error create pipeline: output type nosuch undefined");
  EXPECT_THAT(logs.Messages(), ::testing::Contains("Error creating pipeline from config: output type nosuch undefined"));
  list.Stop();
}

}  // namespace
}  // namespace keelson::cmd::instance
