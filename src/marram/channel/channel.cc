#include "marram/channel/channel.h"

#include <atomic>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>

#include "keelson/common/config.h"

namespace marram::channel {

namespace chan = keelson::common::chan;
namespace factory = keelson::factory;

namespace {

ProcessorsBuilder& Builder() {
  static ProcessorsBuilder builder;
  return builder;
}

class ClientEventerImpl final : public factory::ClientEventer {
 public:
  explicit ClientEventerImpl(EventCounter* counter) : counter_(counter) {}
  void Closed() override {}
  void Closing() override {}
  void DroppedOnPublish(const keelson::drift::Event&) override {
    if (counter_ != nullptr) counter_->Done();
  }
  void FilteredOut(const keelson::drift::Event&) override {}
  void Published() override {}

 private:
  EventCounter* counter_;
};

class Outlet final : public Outleter {
 public:
  Outlet(EventCounter* counter, std::unique_ptr<factory::Client> client)
      : counter_(counter), client_(std::move(client)) {}

  base::Status Close() override {
    if (!open_.exchange(false)) return {};
    done_.Close();
    return client_->Close();
  }
  chan::Chan<bool> Done() const override { return done_; }

  bool OnEvent(util::Data data) override {
    if (!open_.load()) return false;
    keelson::drift::Event event = std::move(data.Event);
    if (data.HasState()) event.private_data = data.GetState();
    if (counter_ != nullptr) counter_->Add(1);
    client_->Publish(std::move(event));
    // Closed meanwhile: the event went out all the same.
    return open_.load();
  }

 private:
  EventCounter* counter_;
  std::unique_ptr<factory::Client> client_;
  std::atomic<bool> open_{true};
  chan::Chan<bool> done_{0};
};

class SubOutletImpl final : public Outleter {
 public:
  explicit SubOutletImpl(std::shared_ptr<Outleter> parent) : parent_(std::move(parent)) {
    forwarder_ = std::thread([this] {
      while (std::optional<util::Data> d = ch_.Recv()) {
        // res is empty unless a caller gave up waiting after Close; then the
        // result has no reader and may go.
        res_.TrySend(parent_->OnEvent(std::move(*d)));
      }
    });
  }
  ~SubOutletImpl() override {
    static_cast<void>(Close());
    forwarder_.join();
  }

  base::Status Close() override {
    std::call_once(once_, [this] {
      done_.Close();
      std::lock_guard lock(mu_);
      ch_.Close();
    });
    return {};
  }
  chan::Chan<bool> Done() const override { return done_; }

  bool OnEvent(util::Data data) override {
    std::lock_guard lock(mu_);
    if (done_.IsClosed()) return false;
    {
      std::optional<bool> closed;
      chan::Select sel;
      const int send = sel.Send(ch_, data);
      sel.Recv(done_, closed);
      const auto r = sel.Wait();
      if (r.index != send || !r.ok) return false;
    }
    std::optional<bool> result;
    std::optional<bool> closed;
    chan::Select sel;
    const int res = sel.Recv(res_, result);
    sel.Recv(done_, closed);
    const auto r = sel.Wait();
    // Closed after the hand-over: the item was taken.
    if (r.index != res || !r.ok) return true;
    return *result;
  }

 private:
  std::shared_ptr<Outleter> parent_;
  chan::Chan<bool> done_{0};
  chan::Chan<util::Data> ch_{0};
  chan::Chan<bool> res_{1};
  std::mutex mu_;
  std::once_flag once_;
  std::thread forwarder_;
};

// The outlet itself, closed by a waiting thread once the signal closes.
class SignalClosed final : public Outleter {
 public:
  SignalClosed(std::shared_ptr<Outleter> inner, chan::Chan<bool> signal) : inner_(std::move(inner)) {
    waiter_ = std::jthread([inner = inner_, signal](std::stop_token st) {
      std::optional<bool> a;
      std::optional<bool> b;
      chan::Select sel;
      sel.Recv(inner->Done(), a);
      const int sig = sel.Recv(signal, b);
      if (sel.Wait(st).index == sig) static_cast<void>(inner->Close());
    });
  }
  base::Status Close() override { return inner_->Close(); }
  chan::Chan<bool> Done() const override { return inner_->Done(); }
  bool OnEvent(util::Data data) override { return inner_->OnEvent(std::move(data)); }

 private:
  std::shared_ptr<Outleter> inner_;
  std::jthread waiter_;
};

}  // namespace

void SetProcessorsBuilder(ProcessorsBuilder builder) { Builder() = std::move(builder); }

std::shared_ptr<factory::ClientEventer> NewClientEventer(EventCounter* counter) {
  return std::make_shared<ClientEventerImpl>(counter);
}

std::shared_ptr<Outleter> NewOutlet(EventCounter* counter, std::unique_ptr<factory::Client> client) {
  return std::make_shared<Outlet>(counter, std::move(client));
}

base::Result<std::shared_ptr<Outleter>> OutletFactory::Create(factory::Pipeline& pipeline,
                                                              const keelson::common::Config& cfg,
                                                              keelson::common::MapStrPointer dynamic) const {
  InputOutletConfig config;
  if (cfg) {
    if (auto st = cfg.Unpack(&config); !st) return base::Unexpected(st.error());
  }
  std::shared_ptr<factory::ProcessorList> processors;
  if (!config.Processors.empty()) {
    if (!Builder()) {
      return base::Unexpected(std::string("input processors are configured, but no processor support is installed"));
    }
    auto built = Builder()(config.Processors);
    if (!built) return base::Unexpected(built.error());
    processors = std::move(*built);
  }
  factory::ClientConfig client_cfg;
  client_cfg.PublishMode = factory::PublishMode::GuaranteedSend;
  if (!config.EventFields.IsNull()) {
    auto fields = keelson::common::toMapStr(config.EventFields);
    if (!fields) return base::Unexpected(base::Error("fields", fields.error()));
    client_cfg.Processing.EventMetadata.fields = *fields;
  }
  client_cfg.Processing.EventMetadata.fields_under_root = config.FieldsUnderRoot;
  client_cfg.Processing.EventMetadata.tags = config.Tags;
  client_cfg.Processing.Meta = keelson::common::MapStr();
  client_cfg.Processing.Fields = keelson::common::MapStr();
  client_cfg.Processing.DynamicFields = std::move(dynamic);
  client_cfg.Processing.Processor = std::move(processors);
  client_cfg.WaitClose = std::chrono::nanoseconds(0);
  client_cfg.Events = eventer_;
  auto client = pipeline.ConnectWith(std::move(client_cfg));
  if (!client) return base::Unexpected(client.error());
  std::shared_ptr<Outleter> outlet = NewOutlet(counter_, std::move(*client));
  if (done_) return CloseOnSignal(std::move(outlet), done_);
  return outlet;
}

Connector ConnectTo(std::shared_ptr<factory::Pipeline> pipeline, Factory factory) {
  return [pipeline = std::move(pipeline), factory = std::move(factory)](const keelson::common::Config& cfg,
                                                                       keelson::common::MapStrPointer dynamic) {
    return factory(*pipeline, cfg, std::move(dynamic));
  };
}

std::shared_ptr<Outleter> SubOutlet(std::shared_ptr<Outleter> outlet) {
  return std::make_shared<SubOutletImpl>(std::move(outlet));
}

std::shared_ptr<Outleter> CloseOnSignal(std::shared_ptr<Outleter> outlet, chan::Chan<bool> signal) {
  if (!signal) return outlet;
  return std::make_shared<SignalClosed>(std::move(outlet), std::move(signal));
}

}  // namespace marram::channel
