#pragma once

// Lock-free values for counters and flags; every operation is one
// sequentially consistent atomic operation.

#include <atomic>
#include <cstdint>

namespace keelson::common::atomic {

namespace detail {
template <class T>
class Number {
 public:
  constexpr Number(T v = 0) : v_(v) {}
  T Load() const { return v_.load(); }
  void Store(T v) { v_.store(v); }
  T Swap(T v) { return v_.exchange(v); }
  // Sets desired only when the value is old; true when it did.
  bool CAS(T old, T desired) { return v_.compare_exchange_strong(old, desired); }
  // The resulting value.
  T Add(T delta) { return v_.fetch_add(delta) + delta; }
  T Sub(T delta) { return v_.fetch_sub(delta) - delta; }
  T Inc() { return Add(1); }
  T Dec() { return Sub(1); }

 private:
  std::atomic<T> v_;
};
}  // namespace detail

using Int64 = detail::Number<std::int64_t>;
using Uint32 = detail::Number<std::uint32_t>;
using Uint64 = detail::Number<std::uint64_t>;

// Signed, native width, held in one Int64.
class Int {
 public:
  constexpr Int(std::intptr_t v = 0) : v_(v) {}
  std::intptr_t Load() const { return static_cast<std::intptr_t>(v_.Load()); }
  void Store(std::intptr_t v) { v_.Store(v); }
  std::intptr_t Swap(std::intptr_t v) { return static_cast<std::intptr_t>(v_.Swap(v)); }
  bool CAS(std::intptr_t old, std::intptr_t desired) { return v_.CAS(old, desired); }
  std::intptr_t Add(std::intptr_t d) { return static_cast<std::intptr_t>(v_.Add(d)); }
  std::intptr_t Sub(std::intptr_t d) { return static_cast<std::intptr_t>(v_.Sub(d)); }
  std::intptr_t Inc() { return Add(1); }
  std::intptr_t Dec() { return Sub(1); }

 private:
  Int64 v_;
};

// A flag held in one Uint32: 1 is true, 0 false.
class Bool {
 public:
  constexpr Bool(bool v = false) : v_(v ? 1u : 0u) {}
  // True only when the stored word is exactly 1.
  bool Load() const { return v_.Load() == 1; }
  void Store(bool v) { v_.Store(v ? 1u : 0u); }
  // Whether the previous word was 1.
  bool Swap(bool v) { return v_.Swap(v ? 1u : 0u) == 1; }
  bool CAS(bool old, bool desired) { return v_.CAS(old ? 1u : 0u, desired ? 1u : 0u); }

 private:
  Uint32 v_;
};

}  // namespace keelson::common::atomic
