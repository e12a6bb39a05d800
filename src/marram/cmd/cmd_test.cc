#include "marram/cmd/cmd.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "dsl/resource/resource.h"
#include "keelson/autodiscover/registry.h"
#include "keelson/common/config.h"
#include "keelson/monitoring/report/report.h"
#include "keelson/processors/processors.h"
#include "keelson/publisher/pipeline/tasks.h"
#include "keelson/publisher/queue/registry.h"
#include "marram/channel/channel.h"

namespace marram::cmd {
namespace {

namespace factory = keelson::factory;

class NullClient final : public factory::Client {
 public:
  base::Status Close() override { return {}; }
  void Publish(keelson::drift::Event) override {}
  void PublishAll(std::vector<keelson::drift::Event>) override {}
};

// Keeps the settings each client connected with.
class RecordingPipeline final : public factory::Pipeline {
 public:
  base::Status Close() override { return {}; }
  base::Result<std::unique_ptr<factory::Client>> ConnectWith(factory::ClientConfig cfg) override {
    configs.push_back(std::move(cfg));
    return std::unique_ptr<factory::Client>(std::make_unique<NullClient>());
  }
  base::Status SetACKHandler(factory::PipelineACKHandler) override { return {}; }
  std::vector<factory::ClientConfig> configs;
};

keelson::common::Config Yaml(const std::string& text) {
  auto c = keelson::common::NewConfigFrom(text);
  EXPECT_TRUE(c) << c.error().Text();
  return *c;
}

// The tree files the monitoring reporter's factory under its name.
TEST(RootCmd, FilesTheMonitoringReporter) {
  (void)RootCmd();
  EXPECT_NE(keelson::monitoring::report::GetReporterFactory("sorvex"), nullptr);
}

// The command tree installs the processor support for inputs, so an input's
// "processors" become its client's own processors.
TEST(RootCmd, InputProcessorsAreBuilt) {
  (void)RootCmd();
  RecordingPipeline pipeline;
  channel::OutletFactory outlets({}, channel::NewClientEventer(nullptr), {});

  auto outlet = outlets.Create(pipeline, Yaml("processors:\n  - add_fields: {fields: {team: ops}}\n"), {});
  ASSERT_TRUE(outlet) << outlet.error().Text();
  ASSERT_TRUE((*outlet)->Close());
  ASSERT_EQ(pipeline.configs.size(), 1u);
  const auto& list = pipeline.configs[0].Processing.Processor;
  ASSERT_NE(list, nullptr);
  ASSERT_EQ(list->All().size(), 1u);
  keelson::drift::Event event;
  event.fields = keelson::common::MapStr{{"message", base::Value("x")}};
  auto r = list->All()[0]->Run(&event);
  ASSERT_NE(r.event, nullptr);
  EXPECT_EQ(r.event->fields.String(), R"({"fields":{"team":"ops"},"message":"x"})");

  // A processor that cannot be built fails the input's client.
  auto bad = outlets.Create(pipeline, Yaml("processors:\n  - nosuch_processor: {}\n"), {});
  ASSERT_FALSE(bad);
  EXPECT_THAT(bad.error().Text(), ::testing::HasSubstr("nosuch_processor"));
  EXPECT_EQ(pipeline.configs.size(), 1u);
}

// The pipeline language's processor is built in: a program runs on the
// input's events.
TEST(RootCmd, AutodiscoverFactoriesAreRegistered) {
  (void)RootCmd();
  const auto& reg = keelson::autodiscover::GlobalRegistry();
  EXPECT_TRUE(reg.GetProvider("jolokia"));
  EXPECT_TRUE(reg.GetBuilder("hints"));
  EXPECT_TRUE(reg.GetAppender("config"));
}

TEST(RootCmd, DslProcessorIsRegistered) {
  (void)RootCmd();
  RecordingPipeline pipeline;
  channel::OutletFactory outlets({}, channel::NewClientEventer(nullptr), {});
  auto outlet = outlets.Create(
      pipeline, Yaml("processors:\n  - dsl: {task_id: t1, dsl: \"e_set('a', 1)\\ne_drop_fields('@raw')\"}\n"), {});
  ASSERT_TRUE(outlet) << outlet.error().Text();
  ASSERT_TRUE((*outlet)->Close());
  const auto& list = pipeline.configs.at(0).Processing.Processor;
  ASSERT_NE(list, nullptr);
  keelson::drift::Event event;
  event.fields = keelson::common::MapStr{{"@raw", base::Value("line")}};
  auto r = list->All().at(0)->Run(&event);
  ASSERT_NE(r.event, nullptr);
  EXPECT_EQ(r.event->fields.String(), R"({"a":1})");

  auto bad = outlets.Create(pipeline, Yaml("processors:\n  - dsl: {dsl: \"e_set('a',\"}\n"), {});
  ASSERT_FALSE(bad);
  EXPECT_THAT(bad.error().Text(), ::testing::HasSubstr("parse dsl failed with dsl: e_set('a',, error: "));
}

class NoopRunner final : public factory::InputRunner {
 public:
  base::Status Reload(const keelson::common::Config&) override { return {}; }
  void Start() override {}
  void Stop() override {}
  std::string String() const override { return "noop"; }
};

class NoopInputs final : public factory::InputFactory {
 public:
  base::Result<std::unique_ptr<factory::InputRunner>> Create(std::string_view, std::shared_ptr<factory::Pipeline>,
                                                            const keelson::common::Config&,
                                                            keelson::common::MapStrPointer) override {
    return std::unique_ptr<factory::InputRunner>(std::make_unique<NoopRunner>());
  }
};

// Stopping a task drops the maps the pipeline language registered for it.
TEST(RootCmd, AStoppedTasksMapsAreGone) {
  (void)RootCmd();
  namespace pipeline = keelson::publisher::pipeline;
  pipeline::TaskRunnerList list{"test", [](std::string_view, const keelson::common::ConfigNamespace&)
                                            -> base::Result<std::shared_ptr<factory::Pipeline>> {
                                  return std::make_shared<RecordingPipeline>();
                                }};
  list.SetInputFactory(std::shared_ptr<factory::InputFactory>(std::make_shared<NoopInputs>()));
  auto task = [](std::string id) {
    return keelson::common::reload::ConfigWithMeta{Yaml("type: log\npaths: [/a]"), Yaml("console: {}"), std::move(id),
                                                   {}};
  };
  ASSERT_TRUE(list.Reload({task("t1"), task("t2")}));
  dsl::ast::PlainMap dict;
  dict.Set("GET", 1);
  auto gone = dsl::resource::RegisterMap("t1", dict);
  auto kept = dsl::resource::RegisterMap("t2", dict);
  ASSERT_TRUE(gone && kept);
  EXPECT_EQ(dsl::resource::GetMapValue(*gone, "get"), base::Value(1));

  ASSERT_TRUE(list.Reload({task("t2")}));
  EXPECT_EQ(dsl::resource::GetMapValue(*gone, "get"), std::nullopt);
  EXPECT_TRUE(dsl::resource::Registered("t1").empty());
  EXPECT_EQ(dsl::resource::GetMapValue(*kept, "GET"), base::Value(1));
  list.Stop();
  EXPECT_EQ(dsl::resource::GetMapValue(*kept, "GET"), std::nullopt);
}

// Every processor the program builds in is filed by the command tree, and
// nothing else is.
TEST(RootCmd, ProcessorRegistry) {
  (void)RootCmd();
  const std::vector<std::string> names = keelson::processors::Registry().Names();
  EXPECT_EQ(names, (std::vector<std::string>{
                       "add_cloud_metadata", "add_docker_metadata", "add_fields", "add_host_metadata", "add_labels",
                       "add_locale", "add_observer_metadata", "add_process_metadata", "add_tags", "community_id",
                       "convert", "copy_fields", "decode_base64_field", "decode_csv_fields", "decode_json_fields",
                       "decompress_gzip_field", "dissect", "dns", "drop_event", "drop_fields", "dsl", "extract_array",
                       "include_fields", "rename", "script", "timestamp", "truncate_fields"}));
  EXPECT_EQ(names.size(), 27u);
}

}  // namespace
}  // namespace marram::cmd

namespace marram::cmd {
namespace {

// The disk queue is reachable from a task's output section.
TEST(RootCmd, SpoolQueueIsRegistered) {
  (void)RootCmd();
  EXPECT_NE(keelson::publisher::queue::FindFactory("spool"), nullptr);
}

}  // namespace
}  // namespace marram::cmd
