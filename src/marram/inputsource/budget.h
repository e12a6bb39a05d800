#pragma once

// What a network input holds of what it has read and the pipeline has not
// yet acknowledged, counted as its events' estimated size in memory. The
// queue bounds events by count alone, and a frame may be megabytes: this
// bounds them by bytes. Once the limit is reached a TCP connection stops
// reading (its sender's window fills, nothing is lost) and UDP drops
// datagrams. With nothing held reading always goes on, so a single frame
// larger than the limit still passes.
//
// Each frame is estimated once, by the input's estimator, when its server
// finds it: the server reserves the burst's estimate before the input builds
// the events, and the input charges the same figures for the events the
// pipeline took. The client's acknowledgement count gives them back in the
// same order.
//
// Many readers may find room at once: a reservation is granted only while
// what is held and reserved is below the limit, so however many wait, the
// limit is passed by one burst at most. Readers that have to wait are served
// in the order they came, and none is granted past one that waits, so a
// frame larger than the limit gets its turn beside busy senders.
//
// The events a budget holds must not wait for a flush timer of the queue to
// be acknowledged: once half the limit is held, or a reader waits, the
// budget asks the pipeline to hand out what it holds (the input's flusher),
// once per burst handed over and once per wait.

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <stop_token>
#include <string_view>
#include <vector>

#include "keelson/monitoring/registry.h"
#include "keelson/monitoring/vars.h"
#include "marram/inputsource/network.h"

namespace marram::inputsource {

// max_unacked_size when not given: far below a small machine's memory, and
// above what a full queue of ordinary syslog lines takes.
inline constexpr std::int64_t kDefaultMaxUnackedSize = 64 * 1024 * 1024;

// An event's bytes beyond its frame when the input gives no estimator: the
// maps and field names an event of the frame's text and its peer's address
// is built of.
inline constexpr std::int64_t kEventOverhead = 512;

class Budget {
 public:
  // The most bytes in memory the event of a frame will hold. Called on the
  // servers' threads, any number at once.
  using Estimator = std::function<std::int64_t(std::string_view frame)>;
  // Asks the pipeline to hand out the events it holds now, without waiting
  // for more or for a timer.
  using Flusher = std::function<void()>;

  explicit Budget(std::int64_t limit = kDefaultMaxUnackedSize);
  Budget(const Budget&) = delete;
  Budget& operator=(const Budget&) = delete;

  // The server sets the limit of its settings before it starts; the input
  // sets its estimator and flusher before that.
  void SetLimit(std::int64_t limit) { limit_.store(limit, std::memory_order_relaxed); }
  std::int64_t Limit() const { return limit_.load(std::memory_order_relaxed); }
  void SetEstimator(Estimator estimate) { estimate_ = std::move(estimate); }
  void SetFlusher(Flusher flush) { flush_ = std::move(flush); }

  // The one estimate of a frame's event: the server reserves it and the
  // input charges it (frame bytes and kEventOverhead without an estimator).
  std::int64_t Estimate(std::string_view frame) const {
    return estimate_ ? estimate_(frame) : static_cast<std::int64_t>(frame.size()) + kEventOverhead;
  }

  // Whether a reader holding reading bytes of a frame not yet complete may
  // read on: nothing is held or reserved, or that and reading stay below the
  // limit.
  bool Room(std::int64_t reading = 0) const {
    const std::int64_t used = used_.load();
    return used == 0 || used + reading < limit_.load(std::memory_order_relaxed);
  }
  // Waits, in line with the reservations that wait, until Room(reading);
  // false once stop is requested.
  bool WaitRoom(std::int64_t reading, std::stop_token stop);

  // Before a burst's events are built: reserves bytes, the burst's estimate,
  // until Unreserve, once what is held and reserved is below the limit (or
  // nothing is) and every reader that waited before has been served. False
  // once stop is requested, with nothing reserved.
  bool Reserve(std::int64_t bytes, std::stop_token stop);
  // The burst has been handed over (or dropped): its reservation ends.
  void Unreserve(std::int64_t bytes);
  // Reserve without the wait: false when it would wait.
  bool TryReserve(std::int64_t bytes);

  // The pipeline took events whose estimates add up to bytes, after all it
  // took before.
  void Handed(std::size_t events, std::int64_t bytes);
  // The pipeline took the events of frames, each as the server estimated it.
  void Handed(std::span<const Frame> frames) {
    std::int64_t bytes = 0;
    for (const Frame& f : frames) bytes += f.bytes;
    Handed(frames.size(), bytes);
  }
  // The first n events not yet acknowledged are done (acknowledged, dropped
  // by an output or filtered out).
  void Acked(std::int64_t n);

  std::int64_t Held() const { return held_.load(std::memory_order_relaxed); }
  // Reserved for bursts being built now.
  std::int64_t Reserved() const { return used_.load() - held_.load(); }
  // Readers waiting their turn now.
  int Waiting() const { return waiters_.load(); }

  // A UDP datagram dropped for want of room.
  void Dropped(std::uint64_t n) { dropped_->Add(n); }

  // Adds "unacked_bytes" (what is held now) and "unacked_dropped"
  // (datagrams dropped for want of room) under reg.
  void AddMetrics(keelson::monitoring::Registry& reg) const;

 private:
  struct Run {
    std::int64_t events = 0;
    std::int64_t bytes = 0;
  };
  // A reader waiting its turn, on its own stack.
  struct Waiter {
    std::int64_t bytes = 0;
    bool reserve = false;  // else a wait for room to read
    bool granted = false;
    Waiter* next = nullptr;
    std::condition_variable_any cv;
  };

  // Reserves bytes while what is used is below the limit (or nothing is).
  bool Take(std::int64_t bytes);
  // Waits in line for w's turn; false once stop is requested.
  bool Wait(Waiter& w, std::stop_token stop);
  // Under mu_: serves the waiters, first come first, as long as the first
  // one's wait is over.
  void GrantLocked();
  void Flush() const {
    if (flush_) flush_();
  }

  std::atomic<std::int64_t> limit_;
  Estimator estimate_;
  Flusher flush_;
  std::atomic<std::int64_t> held_{0};
  // held_ and the reservations: one figure, so that a reservation is checked
  // and taken at once.
  std::atomic<std::int64_t> used_{0};
  std::mutex mu_;
  // The bursts taken and not yet acknowledged, oldest first from head_: a
  // ring that grows and is kept, so that no burst allocates.
  std::vector<Run> runs_;
  std::size_t head_ = 0;
  std::size_t count_ = 0;
  // Events acknowledged before they were reported taken.
  std::int64_t early_ = 0;
  // The readers waiting their turn, first come first; under mu_.
  Waiter* first_ = nullptr;
  Waiter* last_ = nullptr;
  // How many there are; read without mu_ by the fast paths.
  std::atomic<int> waiters_{0};
  std::shared_ptr<keelson::monitoring::Int> held_var_ = std::make_shared<keelson::monitoring::Int>();
  std::shared_ptr<keelson::monitoring::Uint> dropped_ = std::make_shared<keelson::monitoring::Uint>();
};

using BudgetPtr = std::shared_ptr<Budget>;

}  // namespace marram::inputsource
