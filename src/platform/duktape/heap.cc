#include "platform/duktape/heap.h"

#include <cstdio>
#include <cstdlib>

namespace platform::duktape {

namespace {

// The clock of SetDeadline's instants (CLOCK_MONOTONIC, read through the vDSO).
std::int64_t monotonicNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Reached only on the interpreter's internal failures outside any protected
// call (every call we make is protected): continuing is unsafe.
void fatal(void*, const char* msg) {
  std::fprintf(stderr, "script interpreter fatal error: %s\n", msg ? msg : "unknown");
  std::fflush(stderr);
  std::abort();
}

}  // namespace

base::Result<std::unique_ptr<Heap>> Heap::New() {
  std::unique_ptr<Heap> h(new Heap());
  h->ctx_ = duk_create_heap(nullptr, nullptr, nullptr, h.get(), &fatal);
  if (h->ctx_ == nullptr) return base::Unexpected("failed to create the script interpreter");
  return h;
}

Heap::~Heap() {
  if (ctx_ != nullptr) duk_destroy_heap(ctx_);
}

void Heap::SetDeadline(std::chrono::steady_clock::time_point deadline) {
  fired_.store(false, std::memory_order_relaxed);
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(deadline.time_since_epoch()).count();
  deadline_.store(ns == 0 ? 1 : ns, std::memory_order_relaxed);
}

void Heap::ClearDeadline() {
  deadline_.store(0, std::memory_order_relaxed);
  fired_.store(false, std::memory_order_relaxed);
}

bool Heap::Check() {
  const std::int64_t d = deadline_.load(std::memory_order_relaxed);
  if (d == 0) return false;
  if (fired_.load(std::memory_order_relaxed)) return true;
  if (monotonicNanos() < d) return false;
  fired_.store(true, std::memory_order_relaxed);
  return true;
}

}  // namespace platform::duktape

extern "C" duk_bool_t skerry_duk_exec_timeout_check(void* udata) {
  if (udata == nullptr) return 0;
  return static_cast<platform::duktape::Heap*>(udata)->Check() ? 1 : 0;
}
