/*
 * Adapts second-generation inputs to the input runner interface. Factory::Create has the loader
 * configure an input, sets up a fresh metrics registry for the task and wraps the pipeline so that
 * clients default to guaranteed sending. The Runner then runs the input on its own thread, and
 * Stop cancels it, waits for that thread and removes the registry.
 */
#include "marram/input/v2/compat/compat.h"

#include "base/format.h"
#include "marram/input/input.h"
#include "platform/thread.h"

namespace marram::input::v2::compat {

namespace factory = keelson::factory;

namespace {

// Clients of second-generation inputs publish guaranteed unless they ask
// for another mode.
class GuaranteedPipeline final : public factory::Pipeline {
 public:
  explicit GuaranteedPipeline(std::shared_ptr<factory::Pipeline> p) : p_(std::move(p)) {}
  base::Status Close() override { return p_->Close(); }
  base::Result<std::unique_ptr<factory::Client>> ConnectWith(factory::ClientConfig cfg) override {
    // Only the default mode is replaced; a mode the input chose itself passes through. The config
    // is taken by value, so the caller's copy keeps its setting.
    if (cfg.PublishMode == factory::PublishMode::DefaultGuarantees) cfg.PublishMode = factory::PublishMode::GuaranteedSend;
    return p_->ConnectWith(std::move(cfg));
  }
  base::Status SetACKHandler(factory::PipelineACKHandler h) override { return p_->SetACKHandler(std::move(h)); }

 private:
  std::shared_ptr<factory::Pipeline> p_;
};

}  // namespace

// The cancellation signal shared by the runner and its input. Err is empty until Fire and keeps
// its value afterwards.
class Runner::Cancel final : public Canceler {
 public:
  keelson::common::chan::Chan<bool> Done() const override { return done_; }
  std::optional<base::Error> Err() const override {
    std::lock_guard lock(mu_);
    return err_;
  }
  void Fire() {
    std::lock_guard lock(mu_);
    // A set error means the signal has already fired, so the channel is closed only once. The
    // error is stored before the close, so whoever wakes on Done finds Err filled.
    if (err_) return;
    err_ = base::Error("context canceled");
    done_.Close();
  }

 private:
  keelson::common::chan::Chan<bool> done_{0};
  mutable std::mutex mu_;
  std::optional<base::Error> err_;
};

base::Result<std::unique_ptr<factory::InputRunner>> Factory::Create(std::string_view task_id,
                                                                    std::shared_ptr<factory::Pipeline> pipeline,
                                                                    const keelson::common::Config& cfg,
                                                                    keelson::common::MapStrPointer) {
  // Configured before the registries are touched: if this fails, an existing registry under the
  // same id stays as it was.
  auto in = loader_.Configure(task_id, cfg);
  if (!in) return base::Unexpected(in.error());
  const std::string id(task_id);
  // Clears a registry left under this id, so the new one starts without earlier metrics.
  InputRegistries()->Remove(id);
  auto reg = InputRegistries()->NewRegistry(id);
  auto counter = std::make_shared<EventCounter>(*reg);
  auto connector = std::make_shared<GuaranteedPipeline>(std::move(pipeline));
  return std::unique_ptr<factory::InputRunner>(
      std::make_unique<Runner>(id, log_.Named((*in)->Name()), info_, *in, connector, counter));
}

Runner::Runner(std::string id, keelson::logp::Logger log, keelson::drift::Info agent, std::shared_ptr<Input> input,
               std::shared_ptr<factory::Pipeline> connector, std::shared_ptr<EventCounter> counter)
    : id_(std::move(id)),
      log_(std::move(log)),
      agent_(std::move(agent)),
      sig_(std::make_shared<Cancel>()),
      input_(std::move(input)),
      connector_(std::move(connector)),
      counter_(std::move(counter)) {}

Runner::~Runner() { Stop(); }

void Runner::Start() {
  // A thread that has finished but was not joined is still joinable, so an input whose Run
  // returned by itself is not started again by another Start.
  if (thread_.joinable()) return;
  // The thread reaches the runner's members through this, so the runner must outlive it; Stop's
  // join serves that end.
  thread_ = std::thread([this] {
    platform::SetThreadName("input-run");
    const std::string name = input_->Name();
    log_.Infof("Input '%s' starting", name);
    auto st = input_->Run(Context{log_, id_, agent_, sig_}, connector_);
    if (!st) {
      log_.Errorf("Input '%s' failed with: %+v", name, st.error());
    } else {
      log_.Infof("Input '%s' stopped (thread)", name);
    }
  });
}

void Runner::Stop() {
  // A second caller waits until the first has finished, then returns without repeating the work.
  // Since the body joins the thread, Stop must not be called from the input's own thread.
  std::call_once(stopped_, [this] {
    // Both the signal and the input's Stop come before the join, which otherwise could wait
    // forever for a blocking Run. The registry goes only after the join, when the input thread has
    // ended.
    sig_->Fire();
    input_->Stop();
    if (thread_.joinable()) thread_.join();
    InputRegistries()->Remove(id_);
    log_.Infof("Input '%s' stopped (runner)", input_->Name());
  });
}

}  // namespace marram::input::v2::compat
