/*
 * Checks the pipeline wrappers against a fake first-generation pipeline that records every
 * configuration and handler it receives. One test follows an acknowledgement from the installed
 * handler back to the client's ACKer and shows that a second client with a handler is refused. The
 * other stacks an editor and a client wrapper and checks that both take effect, and that a failing
 * editor prevents the connection.
 */
#include "keelson/publisher/pipetool/pipetool.h"

#include <gtest/gtest.h>

#include <vector>

namespace keelson::publisher::pipetool {
namespace {

class NullClient final : public factory::Client {
 public:
  base::Status Close() override { return {}; }
  void Publish(drift::Event) override {}
  void PublishAll(std::vector<drift::Event>) override {}
};

// A first-generation pipeline that refuses a handler once a client has
// connected, like the publisher pipeline.
class FakeV1 final : public factory::Pipeline {
 public:
  base::Status Close() override { return {}; }
  base::Result<std::unique_ptr<factory::Client>> ConnectWith(factory::ClientConfig cfg) override {
    // Set on the first connect and never reset, so from then on SetACKHandler fails. This makes
    // the order of the two calls in the translation visible to the tests.
    active = true;
    configs.push_back(std::move(cfg));
    return std::unique_ptr<factory::Client>(std::make_unique<NullClient>());
  }
  base::Status SetACKHandler(factory::PipelineACKHandler h) override {
    if (active) return base::Unexpected("can not set ack handler on already active pipeline");
    handler = std::move(h);
    ++handlers;
    return {};
  }
  bool active = false;
  int handlers = 0;
  factory::PipelineACKHandler handler;
  std::vector<factory::ClientConfig> configs;
};

class RecordingACKer final : public factory::v2::ACKer {
 public:
  // Adds up the number of data items, not the number of calls.
  void ACKEventData(const std::vector<base::InlineAny>& data) override { seen += static_cast<int>(data.size()); }
  void ACKEvents(int) override {}
  void AddEvent(const drift::Event&, bool) override {}
  void Close() override {}
  int seen = 0;
};

TEST(TransPipeline, InstallsTheClientsACKerAsPipelineHandlerOnce) {
  auto v1 = std::make_shared<FakeV1>();
  auto p = WrapPipelineV1(v1);
  auto acker = std::make_shared<RecordingACKer>();
  factory::v2::ClientConfig cfg;
  cfg.PublishMode = factory::PublishMode::GuaranteedSend;
  cfg.WaitClose = std::chrono::seconds(2);
  cfg.ACKHandler = acker;
  ASSERT_TRUE(p->ConnectWith(cfg));
  ASSERT_EQ(v1->handlers, 1);
  // Plays the part of the pipeline: two items passed to the installed handler must raise seen from
  // 0 to 2.
  v1->handler.ACKEvents({base::InlineAny(1), base::InlineAny(2)});
  EXPECT_EQ(acker->seen, 2);
  ASSERT_EQ(v1->configs.size(), 1u);
  EXPECT_EQ(v1->configs[0].PublishMode, factory::PublishMode::GuaranteedSend);
  EXPECT_EQ(v1->configs[0].WaitClose, std::chrono::seconds(2));
  // Had one of these callbacks been set as well, events could be acknowledged by two routes.
  EXPECT_FALSE(v1->configs[0].ACKEvents || v1->configs[0].ACKCount || v1->configs[0].ACKLastEvent);

  // One translated pipeline serves one client.
  auto second = p->ConnectWith(cfg);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().Text(), "can not set ack handler on already active pipeline");
  // Still 1 from the first client: the refused handler ended the second call before it reached the
  // fake's ConnectWith.
  EXPECT_EQ(v1->configs.size(), 1u);

  // Connect installs nothing; neither does a configuration without ACKer.
  auto fresh = std::make_shared<FakeV1>();
  auto q = WrapPipelineV1(fresh);
  ASSERT_TRUE(q->Connect());
  ASSERT_TRUE(q->ConnectWith(factory::v2::ClientConfig{}));
  EXPECT_EQ(fresh->handlers, 0);
}

TEST(Wrappers, EditAndWrapClients) {
  auto v1 = std::make_shared<FakeV1>();
  auto base = WrapPipelineV1(v1);
  int wrapped = 0;
  // The wrapper is outermost. A connect goes through it to the editor, then to the translated
  // pipeline, and the new client comes back through the wrapper.
  auto p = WithClientWrapper(WithClientConfigEdit(base,
                                                  [](factory::v2::ClientConfig cfg)
                                                      -> base::Result<factory::v2::ClientConfig> {
                                                    cfg.PublishMode = factory::PublishMode::GuaranteedSend;
                                                    return cfg;
                                                  }),
                             [&](std::unique_ptr<factory::Client> c) {
                               ++wrapped;
                               return c;
                             });
  // Connect takes the same path as ConnectWith in both wrappers, so the edit and the wrapping
  // apply to it too.
  ASSERT_TRUE(p->Connect());
  EXPECT_EQ(wrapped, 1);
  ASSERT_EQ(v1->configs.size(), 1u);
  EXPECT_EQ(v1->configs[0].PublishMode, factory::PublishMode::GuaranteedSend);

  auto failing = WithClientConfigEdit(
      base, [](factory::v2::ClientConfig) -> base::Result<factory::v2::ClientConfig> {
        return base::Unexpected("bad config");
      });
  auto r = failing->Connect();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "bad config");
  // The count of 1 comes from the successful connect above; the failing editor added none.
  EXPECT_EQ(v1->configs.size(), 1u);
}

}  // namespace
}  // namespace keelson::publisher::pipetool
