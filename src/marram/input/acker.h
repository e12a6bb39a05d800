#pragma once

// Event counting and the acknowledgement road of one task: the outlet counts
// what it publishes, the pipeline-wide handler splits acknowledged events
// into file states (sent to the registrar, which marks them done once it
// has written them) and the rest (marked done at once).

#include "base/inline_any.h"
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "keelson/common/chan/chan.h"
#include "keelson/factory/factory.h"
#include "keelson/logp/logp.h"
#include "keelson/monitoring/registry.h"
#include "keelson/monitoring/vars.h"
#include "marram/channel/channel.h"
#include "marram/registrar/registrar.h"

namespace marram::input {

// Events added, done and in flight; the metrics live in the task's registry.
// Lock-free: Add runs once per published event.
class EventCounter final : public channel::EventCounter {
 public:
  // Creates "marram.events.added", "marram.events.done" and
  // "marram.events.active" in reg.
  explicit EventCounter(keelson::monitoring::Registry& reg);
  void Add(int n) override;
  void Done(int n) override;
  // Returns once no event is in flight.
  void Wait();
  std::int64_t Count() const { return active_.load(); }

 private:
  std::shared_ptr<keelson::monitoring::Uint> added_;
  std::shared_ptr<keelson::monitoring::Uint> done_;
  std::shared_ptr<keelson::monitoring::Int> count_;
  std::atomic<std::int64_t> active_{0};
};

class StatefulLogger {
 public:
  virtual ~StatefulLogger() = default;
  virtual void Published(registrar::StateUpdates states) = 0;
};

class StatelessLogger {
 public:
  virtual ~StatelessLogger() = default;
  virtual bool Published(int n) = 0;
};

// Hands state lists to the registrar until the task stops; from then on
// they are dropped at once.
class RegistrarLogger final : public StatefulLogger {
 public:
  explicit RegistrarLogger(keelson::common::chan::Chan<registrar::StateUpdates> ch) : ch_(std::move(ch)) {}
  // Blocks while the registrar still holds the previous list.
  void Published(registrar::StateUpdates states) override;
  void Close() { done_.Close(); }

 private:
  keelson::common::chan::Chan<bool> done_{0};
  // Used by the acknowledgement thread only; nil once done was seen.
  keelson::common::chan::Chan<registrar::StateUpdates> ch_;
};

// Marks events done: for stateless acknowledgements and after registry
// writes.
class FinishedLogger final : public StatelessLogger, public registrar::SuccessLogger {
 public:
  explicit FinishedLogger(std::shared_ptr<EventCounter> counter) : counter_(std::move(counter)) {}
  bool Published(int n) override;

 private:
  std::shared_ptr<EventCounter> counter_;
};

class EventACKer {
 public:
  EventACKer(std::shared_ptr<StatelessLogger> stateless, std::shared_ptr<StatefulLogger> stateful)
      : stateless_(std::move(stateless)), stateful_(std::move(stateful)), log_(keelson::logp::NewLogger("acker")) {}
  // The private values of acknowledged events, in publishing order. The
  // states of consecutive events of one harvester run go to the registrar
  // as one update that counts them all.
  void ACKEvents(const std::vector<base::InlineAny>& data);

 private:
  std::shared_ptr<StatelessLogger> stateless_;
  std::shared_ptr<StatefulLogger> stateful_;
  keelson::logp::Logger log_;
};

// Counting for inputs that publish through pipeline clients directly: every
// client connected through the returned pipeline counts what it publishes
// on counter, and its events refused by the client are counted done.
std::shared_ptr<keelson::factory::Pipeline> WithPipelineEventCounter(std::shared_ptr<keelson::factory::Pipeline> pipeline,
                                                                   std::shared_ptr<channel::EventCounter> counter);

// Calls every operation on a, then on b.
std::shared_ptr<keelson::factory::ClientEventer> CombineEventers(std::shared_ptr<keelson::factory::ClientEventer> a,
                                                                 std::shared_ptr<keelson::factory::ClientEventer> b);

}  // namespace marram::input
