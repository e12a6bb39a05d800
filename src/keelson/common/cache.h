#pragma once

// Cache: a key-value store whose entries expire unless used. Every access
// that finds an unexpired entry refreshes it to now + its own time-to-live;
// an entry counts as expired only when now is strictly after its expiry.
// Expired entries stay stored (and counted by Size) until CleanUp, which the
// optional janitor thread runs at an interval, removes them and tells the
// removal listener.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <stop_token>
#include <thread>
#include <unordered_map>

#include "base/error.h"
#include "base/value.h"
#include "platform/thread.h"

namespace keelson::common {

using CacheClock = std::function<std::chrono::steady_clock::time_point()>;

namespace detail {
template <class V>
bool IsNilValue(const V& v) {
  if constexpr (std::is_same_v<V, base::Value>) {
    return v.IsNull();
  } else if constexpr (requires { v == nullptr; }) {
    return v == nullptr;
  } else {
    return false;
  }
}
}  // namespace detail

template <class K, class V, class Hash = std::hash<K>>
class Cache {
 public:
  using Duration = std::chrono::nanoseconds;
  using TimePoint = std::chrono::steady_clock::time_point;
  using RemovalListener = std::function<void(const K&, const V&)>;

  // A timeout of 0 or less given to an operation means the cache's timeout.
  Cache(Duration timeout, std::size_t initial_size, RemovalListener listener = {},
        CacheClock clock = [] { return std::chrono::steady_clock::now(); })
      : timeout_(timeout), listener_(std::move(listener)), clock_(std::move(clock)) {
    elements_.reserve(initial_size);
  }
  Cache(const Cache&) = delete;
  Cache& operator=(const Cache&) = delete;
  ~Cache() { StopJanitor(); }

  // The previous value when it was unexpired.
  std::optional<V> Put(const K& k, V v) { return PutWithTimeout(k, std::move(v), Duration{0}); }
  std::optional<V> PutWithTimeout(const K& k, V v, Duration timeout) {
    CheckValue(v);
    std::unique_lock lock(mu_);
    const TimePoint now = clock_();
    std::optional<V> old;
    if (auto it = elements_.find(k); it != elements_.end()) {
      if (!it->second->IsExpired(now)) old = std::move(it->second->value);
      elements_.erase(it);
    }
    elements_.emplace(k, NewElement(now, std::move(v), timeout));
    return old;
  }

  // The existing unexpired value (refreshed), else stores v.
  std::optional<V> PutIfAbsent(const K& k, V v) { return PutIfAbsentWithTimeout(k, std::move(v), Duration{0}); }
  std::optional<V> PutIfAbsentWithTimeout(const K& k, V v, Duration timeout) {
    CheckValue(v);
    std::unique_lock lock(mu_);
    const TimePoint now = clock_();
    if (auto it = elements_.find(k); it != elements_.end()) {
      if (!it->second->IsExpired(now)) {
        it->second->Refresh(now);
        return it->second->value;
      }
      elements_.erase(it);
    }
    elements_.emplace(k, NewElement(now, std::move(v), timeout));
    return std::nullopt;
  }

  // Only when an unexpired entry exists: replaces it and gives the old value.
  std::optional<V> Replace(const K& k, V v) { return ReplaceWithTimeout(k, std::move(v), Duration{0}); }
  std::optional<V> ReplaceWithTimeout(const K& k, V v, Duration timeout) {
    CheckValue(v);
    std::unique_lock lock(mu_);
    const TimePoint now = clock_();
    auto it = elements_.find(k);
    if (it == elements_.end() || it->second->IsExpired(now)) return std::nullopt;
    std::optional<V> old = std::move(it->second->value);
    it->second = NewElement(now, std::move(v), timeout);
    return old;
  }

  // The unexpired value, refreshed; the refresh is an atomic store, so
  // readers only share the lock.
  std::optional<V> Get(const K& k) const {
    std::shared_lock lock(mu_);
    const TimePoint now = clock_();
    auto it = elements_.find(k);
    if (it == elements_.end() || it->second->IsExpired(now)) return std::nullopt;
    it->second->Refresh(now);
    return it->second->value;
  }

  // Removes the entry, expired or not; its value when it was unexpired.
  std::optional<V> Delete(const K& k) {
    std::unique_lock lock(mu_);
    const TimePoint now = clock_();
    auto it = elements_.find(k);
    if (it == elements_.end()) return std::nullopt;
    std::optional<V> old;
    if (!it->second->IsExpired(now)) old = std::move(it->second->value);
    elements_.erase(it);
    return old;
  }

  // Removes expired entries, telling the listener (which runs under the lock
  // and must not call back into the cache); the number removed.
  std::size_t CleanUp() {
    std::unique_lock lock(mu_);
    std::size_t count = 0;
    for (auto it = elements_.begin(); it != elements_.end();) {
      if (it->second->IsExpired(clock_())) {
        if (listener_) listener_(it->first, it->second->value);
        it = elements_.erase(it);
        ++count;
      } else {
        ++it;
      }
    }
    return count;
  }

  // The unexpired entries, not refreshed.
  std::unordered_map<K, V, Hash> Entries() const {
    std::shared_lock lock(mu_);
    const TimePoint now = clock_();
    std::unordered_map<K, V, Hash> out;
    for (const auto& [k, e] : elements_) {
      if (!e->IsExpired(now)) out.emplace(k, e->value);
    }
    return out;
  }

  // Stored entries, expired ones not yet cleaned up included.
  std::size_t Size() const {
    std::shared_lock lock(mu_);
    return elements_.size();
  }

  // Runs CleanUp every interval (which must be positive) on a thread of its
  // own, the first time one interval after the start. A running janitor is
  // stopped first.
  void StartJanitor(Duration interval) {
    if (interval <= Duration{0}) base::Panic("cache janitor interval must be positive");
    StopJanitor();
    janitor_ = std::jthread([this, interval](std::stop_token st) {
      platform::SetThreadName("cache-janitor");
      std::mutex m;
      std::condition_variable_any cv;
      std::unique_lock lock(m);
      auto next = std::chrono::steady_clock::now() + interval;
      for (;;) {
        cv.wait_until(lock, st, next, [] { return false; });
        if (st.stop_requested()) return;
        CleanUp();
        next += interval;
      }
    });
  }

  // Stops and joins the janitor; nothing happens when none runs.
  void StopJanitor() {
    if (janitor_.joinable()) {
      janitor_.request_stop();
      janitor_.join();
    }
  }

 private:
  struct Element {
    std::atomic<std::int64_t> expiration;  // steady-clock nanoseconds
    Duration timeout;
    V value;

    bool IsExpired(TimePoint now) const { return Nanos(now) > expiration.load(); }
    void Refresh(TimePoint now) { expiration.store(Nanos(now + timeout)); }
  };

  static std::int64_t Nanos(TimePoint t) {
    return std::chrono::duration_cast<Duration>(t.time_since_epoch()).count();
  }

  std::unique_ptr<Element> NewElement(TimePoint now, V v, Duration timeout) {
    if (timeout <= Duration{0}) timeout = timeout_;
    return std::unique_ptr<Element>(new Element{{Nanos(now + timeout)}, timeout, std::move(v)});
  }

  static void CheckValue(const V& v) {
    if (detail::IsNilValue(v)) base::Panic("Cache does not support storing nil values.");
  }

  mutable std::shared_mutex mu_;
  Duration timeout_;
  std::unordered_map<K, std::unique_ptr<Element>, Hash> elements_;
  RemovalListener listener_;
  CacheClock clock_;
  std::jthread janitor_;
};

template <class K, class V>
std::unique_ptr<Cache<K, V>> NewCacheWithRemovalListener(std::chrono::nanoseconds timeout, std::size_t initial_size,
                                                          typename Cache<K, V>::RemovalListener listener) {
  return std::make_unique<Cache<K, V>>(timeout, initial_size, std::move(listener));
}

}  // namespace keelson::common
