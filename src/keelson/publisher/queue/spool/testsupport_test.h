/*
 * Lets a test open a spool, feed it numbered events and read them back while the test controls the
 * time. Line puts a number into an event and N reads it out after the round trip, so order and
 * loss can be checked by number. MustOpen takes settings such as those from Small, Acks supplies a
 * producer's callbacks, and Drain consumes and acknowledges. WaitFor polls in real time and is not
 * moved by FakeClock.
 */
#pragma once

// What the spool's tests share: a clock moved by hand, events, waiting for
// a condition, and a queue in a temporary directory.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "keelson/logp/capture.h"
#include "keelson/publisher/queue/spool/internal.h"
#include "keelson/publisher/queue/spool/spool.h"
#include "pagevault/testsupport.h"

namespace keelson::publisher::queue::spool::testing {

class FakeClock final : public Clock {
 public:
  time_point Now() const override {
    std::lock_guard lock(mu_);
    return now_;
  }
  // No deadline is given, so code waiting on this clock has to be woken through its Subscribe
  // channel and not by real time passing.
  common::chan::Deadline WaitUntil(time_point) const override { return std::nullopt; }
  common::chan::Chan<int> Subscribe() override {
    std::lock_guard lock(mu_);
    subs_.emplace_back(1);
    return subs_.back();
  }
  void Advance(std::chrono::nanoseconds d) {
    std::vector<common::chan::Chan<int>> subs;
    {
      std::lock_guard lock(mu_);
      now_ += d;
      // The channels are taken out so that the sends below run without mu_; a woken thread can
      // call Now at once and sees the new time.
      subs = subs_;
    }
    for (auto& s : subs) (void)s.TrySend(1);
  }

 private:
  mutable std::mutex mu_;
  time_point now_{std::chrono::hours(1)};
  std::vector<common::chan::Chan<int>> subs_;
};

inline bool WaitFor(const std::function<bool()>& pred, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

inline Event Line(int n, std::string text = {}) {
  Event e;
  e.content.timestamp = base::Timestamp{1700000000000000000 + n, 0};
  e.content.fields = common::MapStr{{"message", text.empty() ? "line " + std::to_string(n) : text},
                                    {"n", std::int64_t{n}}};
  return e;
}

inline std::int64_t N(const Event& e) {
  // Positive numbers come back unsigned from CBOR.
  auto v = e.content.fields.GetValue("n");
  if (!v) return -1;
  return v->kind() == base::Kind::kUint ? static_cast<std::int64_t>(v->AsUint()) : v->AsInt();
}

// The acknowledgements and drops of one producer.
struct Acks {
  // Callbacks of 3 and then 2 leave acked at 5 and calls at 2. The lambdas in Config hold this, so
  // the object must outlive their use.
  std::atomic<int> acked{0};
  std::atomic<int> calls{0};
  std::atomic<int> dropped{0};
  ProducerConfig Config() {
    ProducerConfig c;
    c.ACK = [this](int n) {
      acked += n;
      ++calls;
    };
    c.OnDrop = [this](const drift::Event&) { ++dropped; };
    return c;
  }
};

inline Settings Small(std::uint64_t flushEvents = 1, std::uint64_t maxSize = 4 << 20) {
  Settings s;
  s.File.MaxSize = maxSize;
  s.File.PageSize = 4096;
  s.File.Prealloc = false;
  s.WriteFlushEvents = flushEvents;
  s.WriteFlushTimeout = std::chrono::seconds(1);
  return s;
}

inline std::shared_ptr<Spool> MustOpen(const std::string& path, Settings s, Clock* clock = nullptr) {
  auto q = NewSpool(logp::NewLogger("spool"), path, std::move(s), clock);
  EXPECT_TRUE(q) << (q ? "" : q.error().Text());
  // A failed open is recorded as a test failure but does not end the test, so the caller can get
  // null here.
  return q ? *q : nullptr;
}

// Takes batches until n events arrived; every batch acknowledged.
inline std::vector<Event> Drain(queue::Consumer& c, std::size_t n, int want = 0) {
  std::vector<Event> out;
  // Batches are taken whole, so more than n events can come back: n = 3 with batches of 2 gives 4.
  // A failed Get ends the loop early.
  while (out.size() < n) {
    auto b = c.Get(want);
    if (!b) break;
    for (Event& e : (*b)->Events()) out.push_back(e);
    (*b)->ACK();
  }
  return out;
}

// Whether a captured line holds part.
inline bool AnyLine(const logp::Capture& logs, const std::string& part) {
  for (const auto& l : logs.Lines()) {
    if (l.find(part) != std::string::npos) return true;
  }
  return false;
}

}  // namespace keelson::publisher::queue::spool::testing
