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
  {
    std::lock_guard lock(mu_);
    count_->Add(n);
    added_->Add(static_cast<std::uint64_t>(n));
  }
  wg_.Add(n);
}

void EventCounter::Done() {
  {
    std::lock_guard lock(mu_);
    count_->Dec();
    done_->Inc();
  }
  wg_.Done();
}

void RegistrarLogger::Published(registrar::StateList states) {
  if (!ch_) return;
  std::optional<bool> closed;
  chan::Select sel;
  const int send = sel.Send(ch_, states);
  sel.Recv(done_, closed);
  const auto r = sel.Wait();
  if (r.index != send || !r.ok) ch_ = {};
}

bool FinishedLogger::Published(int n) {
  for (int i = 0; i < n; ++i) counter_->Done();
  return true;
}

void EventACKer::ACKEvents(const std::vector<std::any>& data) {
  registrar::StateList states;
  states.reserve(data.size());
  int stateless = 0;
  for (const std::any& v : data) {
    if (const auto* s = std::any_cast<file::State>(&v)) {
      states.push_back(*s);
    } else {
      ++stateless;
    }
  }
  if (!states.empty()) {
    if (log_.IsDebug()) log_.Debugw("stateful ack", "count", static_cast<std::int64_t>(states.size()));
    stateful_->Published(std::move(states));
  }
  if (stateless > 0) {
    if (log_.IsDebug()) log_.Debugw("stateless ack", "count", static_cast<std::int64_t>(stateless));
    stateless_->Published(stateless);
  }
}

}  // namespace marram::input
