/*
 * Keeps the number of events in flight correct from publishing to acknowledgement. The pipeline
 * wrapper gives out clients that add events to the counter before passing them on, and hooks in an
 * eventer that takes dropped ones off again. On the way back, EventACKer splits acknowledged
 * values: file states go to the registrar's channel, the others are counted done directly. Both
 * directions meet in the shared EventCounter, whose Wait returns when the balance reaches zero.
 */
#include "marram/input/acker.h"

#include <optional>

#include "keelson/logp/logp.h"

namespace marram::input {

namespace chan = keelson::common::chan;
namespace monitoring = keelson::monitoring;

EventCounter::EventCounter(monitoring::Registry& reg)
    : added_(monitoring::NewUint(&reg, "marram.events.added")),
      done_(monitoring::NewUint(&reg, "marram.events.done")),
      count_(monitoring::NewInt(&reg, "marram.events.active")) {}

void EventCounter::Add(int n) {
  // Raised before the metrics, so a concurrent Wait sees the new events as early as possible.
  active_.fetch_add(n);
  count_->Add(n);
  added_->Add(static_cast<std::uint64_t>(n));
}

void EventCounter::Done(int n) {
  // The metrics change before active_ drops, so a waiter that sees zero finds the finished events
  // already recorded.
  done_->Add(static_cast<std::uint64_t>(n));
  count_->Sub(n);
  // fetch_sub returns the value before the subtraction, hence the second n: with 3 in flight,
  // Done(3) gives 3 - 3 = 0 and wakes the waiters. Below zero means more events were finished than
  // added, which panics.
  const std::int64_t left = active_.fetch_sub(n) - n;
  if (left < 0) base::Panic("negative count of events in flight");
  if (left == 0) active_.notify_all();
}

void EventCounter::Wait() {
  // Waiters are notified only at zero, and the value is loaded again after each wake-up because an
  // Add may have raised it meanwhile.
  for (std::int64_t v = active_.load(); v != 0; v = active_.load()) active_.wait(v);
}

void RegistrarLogger::Published(registrar::StateUpdates states) {
  // An empty channel means an earlier call saw the stop, so the list is dropped without blocking.
  if (!ch_) return;
  std::optional<bool> closed;
  chan::Select sel;
  const int send = sel.Send(ch_, states);
  // Close makes this receive ready, which frees a send that the registrar no longer takes. Only
  // the index of the chosen case matters, not the received value.
  sel.Recv(done_, closed);
  const auto r = sel.Wait();
  if (r.index != send || !r.ok) ch_ = {};
}

bool FinishedLogger::Published(int n) {
  // A count of zero or less leaves the counter untouched.
  if (n > 0) counter_->Done(n);
  return true;
}

void EventACKer::ACKEvents(const std::vector<base::InlineAny>& data) {
  registrar::StateUpdates out;
  // The base state of the current run of events, used only to compare addresses; data holds the
  // bases for the whole loop.
  const file::State* run = nullptr;
  int stateless = 0;
  for (const base::InlineAny& v : data) {
    if (const auto* es = base::AnyCast<file::EventState>(&v)) {
      if (run != nullptr && es->base.get() == run) {
        // A later event of the same run only moves the offset: events at 10, 20 and 30 with one
        // base give a single state with Offset 30, while updates reaches 3.
        out.states.back().Offset = es->offset;
      } else {
        out.states.push_back(es->Get());
        run = es->base.get();
      }
      ++out.updates;
    } else if (const auto* s = base::AnyCast<file::State>(&v)) {
      out.states.push_back(*s);
      // This state is now the last in the list. Without the reset, a following event of the
      // earlier run would overwrite its offset.
      run = nullptr;
      ++out.updates;
    } else {
      // The run is kept, so an event without state between two events of one run does not split
      // their update.
      ++stateless;
    }
  }
  if (out.updates > 0) {
    if (log_.IsDebug()) log_.Debugw("stateful ack", "count", out.updates);
    // This can block until the registrar takes the list or the task stops, and the stateless
    // events below are counted done only afterwards.
    stateful_->Published(std::move(out));
  }
  if (stateless > 0) {
    if (log_.IsDebug()) log_.Debugw("stateless ack", "count", static_cast<std::int64_t>(stateless));
    stateless_->Published(stateless);
  }
}

namespace {

// Each publishing call adds to the counter before it hands events over. An acknowledgement or drop
// may be reported while the inner call is still running, and counting afterwards could take the
// counter below zero, which panics.
class CountingClient final : public keelson::factory::Client {
 public:
  CountingClient(std::shared_ptr<channel::EventCounter> counter, std::unique_ptr<keelson::factory::Client> client)
      : counter_(std::move(counter)), client_(std::move(client)) {}
  base::Status Close() override { return client_->Close(); }
  void Publish(keelson::drift::Event e) override {
    counter_->Add(1);
    client_->Publish(std::move(e));
  }
  void PublishAll(std::vector<keelson::drift::Event> events) override {
    counter_->Add(static_cast<int>(events.size()));
    client_->PublishAll(std::move(events));
  }
  bool PublishOrCancel(keelson::drift::Event e, std::stop_token cancel) override {
    counter_->Add(1);
    return client_->PublishOrCancel(std::move(e), std::move(cancel));
  }
  std::size_t PublishAllOrCancel(std::span<keelson::drift::Event> events, std::stop_token cancel) override {
    counter_->Add(static_cast<int>(events.size()));
    return client_->PublishAllOrCancel(events, std::move(cancel));
  }
  void Flush() override { client_->Flush(); }

 private:
  std::shared_ptr<channel::EventCounter> counter_;
  std::unique_ptr<keelson::factory::Client> client_;
};

class CountingEventer final : public keelson::factory::ClientEventer {
 public:
  explicit CountingEventer(std::shared_ptr<channel::EventCounter> counter) : counter_(std::move(counter)) {}
  void Closed() override {}
  void Closing() override {}
  // A dropped event gets its one count back here; the other notifications leave the counter alone.
  void DroppedOnPublish(const keelson::drift::Event&) override { counter_->Done(1); }
  void FilteredOut(const keelson::drift::Event&) override {}
  void Published() override {}

 private:
  std::shared_ptr<channel::EventCounter> counter_;
};

// Both eventers are called unchecked, so neither may be null.
class CombinedEventer final : public keelson::factory::ClientEventer {
 public:
  CombinedEventer(std::shared_ptr<keelson::factory::ClientEventer> a, std::shared_ptr<keelson::factory::ClientEventer> b)
      : a_(std::move(a)), b_(std::move(b)) {}
  void Closed() override {
    a_->Closed();
    b_->Closed();
  }
  void Closing() override {
    a_->Closing();
    b_->Closing();
  }
  void DroppedOnPublish(const keelson::drift::Event& e) override {
    a_->DroppedOnPublish(e);
    b_->DroppedOnPublish(e);
  }
  void FilteredOut(const keelson::drift::Event& e) override {
    a_->FilteredOut(e);
    b_->FilteredOut(e);
  }
  void Published() override {
    a_->Published();
    b_->Published();
  }

 private:
  std::shared_ptr<keelson::factory::ClientEventer> a_;
  std::shared_ptr<keelson::factory::ClientEventer> b_;
};

class CountingPipeline final : public keelson::factory::Pipeline {
 public:
  CountingPipeline(std::shared_ptr<keelson::factory::Pipeline> inner, std::shared_ptr<channel::EventCounter> counter)
      : inner_(std::move(inner)), counter_(std::move(counter)) {}
  base::Status Close() override { return inner_->Close(); }
  base::Result<std::unique_ptr<keelson::factory::Client>> ConnectWith(keelson::factory::ClientConfig cfg) override {
    auto counting = std::make_shared<CountingEventer>(counter_);
    // An eventer already in the config is kept and called first, then the counting one. With none
    // set, the counting eventer stands alone, because the combined one needs two.
    cfg.Events = cfg.Events ? CombineEventers(std::move(cfg.Events), std::move(counting)) : std::move(counting);
    auto client = inner_->ConnectWith(std::move(cfg));
    if (!client) return base::Unexpected(client.error());
    return std::unique_ptr<keelson::factory::Client>(std::make_unique<CountingClient>(counter_, std::move(*client)));
  }
  // Passed on unwrapped, so counting acknowledged events done is up to the handler itself.
  base::Status SetACKHandler(keelson::factory::PipelineACKHandler h) override {
    return inner_->SetACKHandler(std::move(h));
  }

 private:
  std::shared_ptr<keelson::factory::Pipeline> inner_;
  std::shared_ptr<channel::EventCounter> counter_;
};

}  // namespace

std::shared_ptr<keelson::factory::Pipeline> WithPipelineEventCounter(std::shared_ptr<keelson::factory::Pipeline> pipeline,
                                                                   std::shared_ptr<channel::EventCounter> counter) {
  return std::make_shared<CountingPipeline>(std::move(pipeline), std::move(counter));
}

std::shared_ptr<keelson::factory::ClientEventer> CombineEventers(std::shared_ptr<keelson::factory::ClientEventer> a,
                                                                 std::shared_ptr<keelson::factory::ClientEventer> b) {
  return std::make_shared<CombinedEventer>(std::move(a), std::move(b));
}

}  // namespace marram::input
