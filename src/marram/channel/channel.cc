/*
 * Connects inputs to the publishing pipeline. OutletFactory::Create turns an input's section into
 * client settings, connects a client and wraps it in an Outlet, which counts events and passes
 * them on until it is closed. SubOutletImpl lets one user close its own view of a shared outlet,
 * and SignalClosed closes an outlet when a channel closes. Once an outlet is closed, OnEvent
 * returns false and OnEvents returns 0 for new calls, which is how callers learn to stop.
 */
#include "marram/channel/channel.h"

#include <atomic>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>

#include "keelson/common/config.h"
#include "platform/thread.h"

namespace marram::channel {

namespace chan = keelson::common::chan;
namespace factory = keelson::factory;

namespace {

// Holds the one builder for the process. Being a function-local static, it exists from first use,
// so it can be set during start-up whatever the order of static initialisation. Until it is set it
// is empty, which ClientSettings tests for.
ProcessorsBuilder& Builder() {
  static ProcessorsBuilder builder;
  return builder;
}

// Takes back the count of an event that the pipeline dropped, which Outlet added before
// publishing. Without this the counter would go on waiting for it.
class ClientEventerImpl final : public factory::ClientEventer {
 public:
  explicit ClientEventerImpl(EventCounter* counter) : counter_(counter) {}
  void Closed() override {}
  void Closing() override {}
  void DroppedOnPublish(const keelson::drift::Event&) override {
    if (counter_ != nullptr) counter_->Done(1);
  }
  void FilteredOut(const keelson::drift::Event&) override {}
  void Published() override {}

 private:
  // Not owned and may be null, which turns counting off; otherwise it has to outlive this object.
  EventCounter* counter_;
};

class Outlet final : public Outleter {
 public:
  Outlet(EventCounter* counter, std::unique_ptr<factory::Client> client)
      : counter_(counter), client_(std::move(client)) {}

  base::Status Close() override {
    // The exchange lets one caller through, even when several close at once. Later calls return
    // success without touching the client again.
    if (!open_.exchange(false)) return {};
    // Closed before the client, so whoever waits on Done wakes up without waiting for the client
    // to finish closing.
    done_.Close();
    return client_->Close();
  }
  chan::Chan<bool> Done() const override { return done_; }

  bool OnEvent(util::Data data) override { return OnEventOrCancel(std::move(data), {}); }

  bool OnEventOrCancel(util::Data data, std::stop_token cancel) override {
    if (!open_.load()) return false;
    keelson::drift::Event event = std::move(data.Event);
    // Counted before the hand-over: the event may be finished on another thread before
    // PublishOrCancel returns, and its Done must not come ahead of this Add.
    if (counter_ != nullptr) counter_->Add(1);
    if (!client_->PublishOrCancel(std::move(event), std::move(cancel))) return false;
    // Closed meanwhile: the event went out all the same.
    return open_.load();
  }

  // Returns how many events the client took, which can be fewer than given when the hand-over is
  // cancelled. The events are moved out of items, so the caller must not read them afterwards.
  std::size_t OnEvents(std::span<util::Data> items, std::stop_token cancel) override {
    if (!open_.load() || items.empty()) return 0;
    // Reused by each harvester thread from batch to batch.
    thread_local std::vector<keelson::drift::Event> events;
    // Clearing keeps the storage, so later batches of the same size need no new allocation for the
    // vector.
    events.clear();
    events.reserve(items.size());
    for (util::Data& d : items) events.push_back(std::move(d.Event));
    if (counter_ != nullptr) counter_->Add(static_cast<int>(events.size()));
    const std::size_t taken = client_->PublishAllOrCancel(events, std::move(cancel));
    // Lets go of the events right away; otherwise the thread would hold on to their data until its
    // next batch.
    events.clear();
    return taken;
  }
  void Flush() override {
    if (open_.load()) client_->Flush();
  }

 private:
  EventCounter* counter_;
  std::unique_ptr<factory::Client> client_;
  std::atomic<bool> open_{true};
  // Carries no values; waiters on Done react to its closing.
  chan::Chan<bool> done_{0};
};

// Calls the parent on the caller's thread: no hand-over per event. Closing
// it cancels a hand-over that waits for room in the queue.
class SubOutletImpl final : public Outleter {
 public:
  explicit SubOutletImpl(std::shared_ptr<Outleter> parent) : parent_(std::move(parent)) {}

  // Closes this view and leaves the parent open, since others may still be using it. Later calls
  // do nothing.
  base::Status Close() override {
    std::call_once(once_, [this] {
      // Comes first, so a publish blocked in the parent is released and new calls are turned away
      // before waiters on Done wake up.
      stop_.request_stop();
      done_.Close();
    });
    return {};
  }
  chan::Chan<bool> Done() const override { return done_; }

  bool OnEvent(util::Data data) override {
    if (stop_.stop_requested()) return false;
    // Closed after the parent took the item: it was taken.
    return parent_->OnEventOrCancel(std::move(data), stop_.get_token());
  }
  std::size_t OnEvents(std::span<util::Data> items, std::stop_token) override {
    if (stop_.stop_requested()) return 0;
    return parent_->OnEvents(items, stop_.get_token());
  }
  void Flush() override {
    if (!stop_.stop_requested()) parent_->Flush();
  }

 private:
  std::shared_ptr<Outleter> parent_;
  chan::Chan<bool> done_{0};
  std::stop_source stop_;
  std::once_flag once_;
};

// The outlet itself, closed by a waiting thread once the signal closes.
class SignalClosed final : public Outleter {
 public:
  SignalClosed(std::shared_ptr<Outleter> inner, chan::Chan<bool> signal) : inner_(std::move(inner)) {
    // Captures the inner outlet and not this, so the thread does not depend on the wrapper's other
    // members. The shared pointer keeps the outlet alive while the thread waits.
    waiter_ = std::jthread([inner = inner_, signal](std::stop_token st) {
      platform::SetThreadName("outlet-close");
      std::optional<bool> a;
      std::optional<bool> b;
      chan::Select sel;
      // Also waits for the outlet's own closing, so the thread ends when someone else closes it
      // first and there is nothing left to do.
      sel.Recv(inner->Done(), a);
      const int sig = sel.Recv(signal, b);
      // The stop token is what lets the wrapper be destroyed while neither channel has closed: the
      // jthread destructor requests a stop and joins.
      if (sel.Wait(st).index == sig) static_cast<void>(inner->Close());
    });
  }
  base::Status Close() override { return inner_->Close(); }
  chan::Chan<bool> Done() const override { return inner_->Done(); }
  bool OnEvent(util::Data data) override { return inner_->OnEvent(std::move(data)); }
  bool OnEventOrCancel(util::Data data, std::stop_token cancel) override {
    return inner_->OnEventOrCancel(std::move(data), std::move(cancel));
  }
  std::size_t OnEvents(std::span<util::Data> items, std::stop_token cancel) override {
    return inner_->OnEvents(items, std::move(cancel));
  }
  void Flush() override { inner_->Flush(); }

 private:
  std::shared_ptr<Outleter> inner_;
  // Declared after inner_, so it is destroyed first: the thread is joined before the wrapper gives
  // up its outlet.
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

// Holds the outlet weakly, so a flusher kept somewhere does not keep the outlet alive. While Flush
// runs, the locked pointer does; once the outlet is gone, a call does nothing.
std::function<void()> WeakFlusher(const std::shared_ptr<Outleter>& outlet) {
  return [weak = std::weak_ptr<Outleter>(outlet)] {
    if (auto o = weak.lock()) o->Flush();
  };
}

namespace {

// The client settings an input's section gives; nothing is connected. The
// processors are built only with build_processors.
base::Result<factory::ClientConfig> ClientSettings(const keelson::common::Config& cfg, bool build_processors) {
  // A null section leaves these defaults in place and is not an error.
  InputOutletConfig config;
  if (cfg) {
    if (auto st = cfg.Unpack(&config); !st) return base::Unexpected(st.error());
  }
  std::shared_ptr<factory::ProcessorList> processors;
  // With build_processors false, configured processors are passed over without an error, even when
  // no builder is installed. With it true, a missing builder is an error, so an input does not run
  // without the processors it asked for.
  if (build_processors && !config.Processors.empty()) {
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
    auto fields = keelson::common::FieldsSetting(config.EventFields, "fields");
    if (!fields) return base::Unexpected(fields.error());
    // Fields placed at the root can meet the event's own fields there, so they have to pass an
    // extra check that nested ones skip.
    if (config.FieldsUnderRoot) {
      if (auto st = keelson::common::CheckRootFieldsSetting(*fields, "fields"); !st) return base::Unexpected(st.error());
    }
    client_cfg.Processing.EventMetadata.fields = *fields;
  }
  client_cfg.Processing.EventMetadata.fields_under_root = config.FieldsUnderRoot;
  client_cfg.Processing.EventMetadata.tags = config.Tags;
  client_cfg.Processing.Processor = std::move(processors);
  return client_cfg;
}

}  // namespace

// Goes through the same settings code as Create and throws the result away, so a bad section can
// be reported without connecting to a pipeline.
base::Status CheckOutletSettings(const keelson::common::Config& cfg, bool build_processors) {
  auto c = ClientSettings(cfg, build_processors);
  if (!c) return base::Unexpected(c.error());
  return {};
}

base::Result<std::shared_ptr<Outleter>> OutletFactory::Create(factory::Pipeline& pipeline,
                                                              const keelson::common::Config& cfg,
                                                              keelson::common::MapStrPointer dynamic,
                                                              ACKCount acked) const {
  // Settings errors return before the pipeline is touched. The lines after this add what the
  // section does not give: dynamic fields, the eventer and the acknowledgement callback.
  auto settings = ClientSettings(cfg, true);
  if (!settings) return base::Unexpected(settings.error());
  factory::ClientConfig client_cfg = std::move(*settings);
  client_cfg.Processing.Meta = keelson::common::MapStr();
  client_cfg.Processing.Fields = keelson::common::MapStr();
  client_cfg.Processing.DynamicFields = std::move(dynamic);
  client_cfg.WaitClose = std::chrono::nanoseconds(0);
  client_cfg.Events = eventer_;
  client_cfg.ACKCount = std::move(acked);
  auto client = pipeline.ConnectWith(std::move(client_cfg));
  if (!client) return base::Unexpected(client.error());
  // The outlet owns the client from here on, and both the outlet and the eventer are meant to
  // count on the same counter: one adds, the other takes back drops.
  std::shared_ptr<Outleter> outlet = NewOutlet(counter_, std::move(*client));
  if (done_) return CloseOnSignal(std::move(outlet), done_);
  return outlet;
}

// Binds the pipeline and the factory into one function. The pipeline is held by shared pointer, so
// it lives at least as long as the connector.
Connector ConnectTo(std::shared_ptr<factory::Pipeline> pipeline, Factory factory) {
  return [pipeline = std::move(pipeline), factory = std::move(factory)](
             const keelson::common::Config& cfg, keelson::common::MapStrPointer dynamic, ACKCount acked) {
    return factory(*pipeline, cfg, std::move(dynamic), std::move(acked));
  };
}

std::shared_ptr<Outleter> SubOutlet(std::shared_ptr<Outleter> outlet) {
  return std::make_shared<SubOutletImpl>(std::move(outlet));
}

std::shared_ptr<Outleter> CloseOnSignal(std::shared_ptr<Outleter> outlet, chan::Chan<bool> signal) {
  // Without a signal there is nothing to wait for, so the outlet is returned as it is and no
  // thread is started.
  if (!signal) return outlet;
  return std::make_shared<SignalClosed>(std::move(outlet), std::move(signal));
}

}  // namespace marram::channel
