#include "platform/duktape/heap.h"

#include <cstdio>
#include <cstdlib>

namespace platform::duktape {

namespace {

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
  h->ctx_ = duk_create_heap(nullptr, nullptr, nullptr, &h->deadline_, &fatal);
  if (h->ctx_ == nullptr) return base::Unexpected("failed to create the script interpreter");
  return h;
}

Heap::~Heap() {
  if (ctx_ != nullptr) duk_destroy_heap(ctx_);
}

void Heap::SetDeadline(std::chrono::steady_clock::time_point deadline) {
  deadline_.fired.store(false, std::memory_order_relaxed);
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(deadline.time_since_epoch()).count();
  deadline_.at.store(ns == 0 ? 1 : ns, std::memory_order_relaxed);
}

void Heap::ClearDeadline() {
  deadline_.at.store(0, std::memory_order_relaxed);
  deadline_.fired.store(false, std::memory_order_relaxed);
}

}  // namespace platform::duktape

