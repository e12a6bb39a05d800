/*
 * Builds second-generation pipelines as decorators around another pipeline. Each class does its
 * own step in ConnectWith and forwards the rest, so wrappers can be stacked: an edit happens on
 * the way in, before the parent connects, and a client wrapper on the way out. Errors from a step
 * or from the parent end the call and go back to the caller.
 */
#include "keelson/publisher/pipetool/pipetool.h"

#include <utility>

#include "keelson/logp/logp.h"

namespace keelson::publisher::pipetool {

namespace {

using factory::v2::ClientConfig;
using ClientResult = base::Result<std::unique_ptr<factory::Client>>;

class transPipeline final : public factory::v2::Pipeline {
 public:
  explicit transPipeline(std::shared_ptr<factory::Pipeline> p) : pipeline_(std::move(p)) {}

  // Bypasses ConnectWith below, so no handler is installed.
  ClientResult Connect() override { return pipeline_->Connect(); }

  // The handler is installed before the client connects, since a pipeline may refuse one once it
  // is active. A refusal returns here, so no client is left connected without its
  // acknowledgements. The lambda keeps its own copy of ACKHandler because cfg ends with this call.
  ClientResult ConnectWith(ClientConfig cfg) override {
    if (cfg.ACKHandler) {
      factory::PipelineACKHandler handler;
      handler.ACKEvents = [acker = cfg.ACKHandler](const std::vector<base::InlineAny>& data) { acker->ACKEventData(data); };
      if (auto st = pipeline_->SetACKHandler(std::move(handler)); !st) {
        logp::NewLogger("publisher")
            .Errorf("Failed to install the registry with the publisher pipeline: %v", st.error());
        return base::Unexpected(st.error());
      }
    }
    // The acknowledgement callbacks of the first-generation configuration stay unset;
    // acknowledgements travel through the pipeline-wide handler instead.
    factory::ClientConfig v1;
    v1.PublishMode = cfg.PublishMode;
    v1.Processing = std::move(cfg.Processing);
    v1.WaitClose = cfg.WaitClose;
    v1.Events = std::move(cfg.Events);
    return pipeline_->ConnectWith(std::move(v1));
  }

 private:
  std::shared_ptr<factory::Pipeline> pipeline_;
};

class connectEditPipeline final : public factory::v2::Pipeline {
 public:
  connectEditPipeline(std::shared_ptr<factory::v2::Pipeline> parent, ConfigEditor edit)
      : parent_(std::move(parent)), edit_(std::move(edit)) {}

  ClientResult ConnectWith(ClientConfig cfg) override {
    auto edited = edit_(std::move(cfg));
    // A failed edit stops here, and the parent is never asked to connect.
    if (!edited) return base::Unexpected(edited.error());
    return parent_->ConnectWith(std::move(*edited));
  }

 private:
  std::shared_ptr<factory::v2::Pipeline> parent_;
  ConfigEditor edit_;
};

class wrapClientPipeline final : public factory::v2::Pipeline {
 public:
  wrapClientPipeline(std::shared_ptr<factory::v2::Pipeline> parent, ClientWrapper wrapper)
      : parent_(std::move(parent)), wrapper_(std::move(wrapper)) {}

  ClientResult ConnectWith(ClientConfig cfg) override {
    auto c = parent_->ConnectWith(std::move(cfg));
    // The wrapper runs only for a connected client, so it need not handle a failed connection.
    if (!c) return c;
    return wrapper_(std::move(*c));
  }

 private:
  std::shared_ptr<factory::v2::Pipeline> parent_;
  ClientWrapper wrapper_;
};

}  // namespace

std::shared_ptr<factory::v2::Pipeline> WrapPipelineV1(std::shared_ptr<factory::Pipeline> pipeline) {
  return std::make_shared<transPipeline>(std::move(pipeline));
}

std::shared_ptr<factory::v2::Pipeline> WithClientConfigEdit(std::shared_ptr<factory::v2::Pipeline> parent,
                                                            ConfigEditor edit) {
  return std::make_shared<connectEditPipeline>(std::move(parent), std::move(edit));
}

std::shared_ptr<factory::v2::Pipeline> WithClientWrapper(std::shared_ptr<factory::v2::Pipeline> parent,
                                                         ClientWrapper wrapper) {
  return std::make_shared<wrapClientPipeline>(std::move(parent), std::move(wrapper));
}

}  // namespace keelson::publisher::pipetool
