#include "marram/cmd/cmd.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "keelson/common/config.h"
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

}  // namespace
}  // namespace marram::cmd
