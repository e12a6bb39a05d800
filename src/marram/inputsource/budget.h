#pragma once

// What a network input holds of what it has read and the pipeline has not
// yet acknowledged, counted as its events' estimated size in memory. The
// queue bounds events by count alone, and a frame may be megabytes: this
// bounds them by bytes. Once the limit is reached a TCP connection stops
// reading (its sender's window fills, nothing is lost) and UDP drops
// datagrams. With nothing held reading always goes on, so a single frame
// larger than the limit still passes.
//
// The input tells the budget what the pipeline took, a burst at a time, and
// the client's acknowledgement count gives it back in the same order.
//
// Many readers may find room at once: each reserves its burst's estimate
// before building it, and a reservation is granted only while what is held
// and reserved is below the limit, so however many wait, the limit is passed
// by one burst at most.

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <stop_token>
#include <vector>

#include "keelson/monitoring/registry.h"
#include "keelson/monitoring/vars.h"

namespace marram::inputsource {

// max_unacked_size when not given: far below a small machine's memory, and
// above what a full queue of ordinary syslog lines takes.
inline constexpr std::int64_t kDefaultMaxUnackedSize = 64 * 1024 * 1024;

// An event's bytes beyond its frame: the maps and field names it is built of.
inline constexpr std::int64_t kEventOverhead = 512;

class Budget {
 public:
  explicit Budget(std::int64_t limit = kDefaultMaxUnackedSize);
  Budget(const Budget&) = delete;
  Budget& operator=(const Budget&) = delete;

  // The server sets the limit of its settings before it starts.
  void SetLimit(std::int64_t limit) { limit_.store(limit, std::memory_order_relaxed); }
  std::int64_t Limit() const { return limit_.load(std::memory_order_relaxed); }

  // Whether a reader holding reading bytes of a frame not yet complete may
  // read on: nothing is held or reserved, or that and reading stay below the
  // limit.
  bool Room(std::int64_t reading = 0) const {
    const std::int64_t used = used_.load();
    return used == 0 || used + reading < limit_.load(std::memory_order_relaxed);
  }
  // Waits until Room(reading); false once stop is requested.
  bool WaitRoom(std::int64_t reading, std::stop_token stop);

  // Before a burst's events are built: waits until what is held and
  // reserved is below the limit (or nothing is), then reserves bytes, the
  // burst's estimate, until Unreserve. False once stop is requested, with
  // nothing reserved.
  bool Reserve(std::int64_t bytes, std::stop_token stop);
  // The burst has been handed over (or dropped): its reservation ends.
  void Unreserve(std::int64_t bytes);
  // Reserve without the wait: false when it would wait.
  bool TryReserve(std::int64_t bytes);

  // The pipeline took the first taken of a burst of events whose estimated
  // bytes in memory are bytes, after all it took before.
  void Handed(std::size_t taken, std::size_t burst, std::int64_t bytes);
  // The first n events not yet acknowledged are done (acknowledged, dropped
  // by an output or filtered out).
  void Acked(std::int64_t n);

  std::int64_t Held() const { return held_.load(std::memory_order_relaxed); }
  // Reserved for bursts being built now.
  std::int64_t Reserved() const { return used_.load() - held_.load(); }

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

  // Wakes the waiters, if any, after used_ went down.
  void Wake();

  std::atomic<std::int64_t> limit_;
  std::atomic<std::int64_t> held_{0};
  // held_ and the reservations: one figure, so that a reservation is checked
  // and taken at once.
  std::atomic<std::int64_t> used_{0};
  std::mutex mu_;
  std::condition_variable_any room_;
  // The bursts taken and not yet acknowledged, oldest first from head_: a
  // ring that grows and is kept, so that no burst allocates.
  std::vector<Run> runs_;
  std::size_t head_ = 0;
  std::size_t count_ = 0;
  // Events acknowledged before they were reported taken.
  std::int64_t early_ = 0;
  // Readers waiting on room_; read without mu_ by Unreserve.
  std::atomic<int> waiting_{0};
  std::shared_ptr<keelson::monitoring::Int> held_var_ = std::make_shared<keelson::monitoring::Int>();
  std::shared_ptr<keelson::monitoring::Uint> dropped_ = std::make_shared<keelson::monitoring::Uint>();
};

using BudgetPtr = std::shared_ptr<Budget>;

}  // namespace marram::inputsource
