/*
 * Creates interpreter heaps whose allocator functions keep the memory account in the UserData that
 * also holds the deadline. Requests pass fits before they reach malloc or realloc, and counted
 * books the blocks obtained. LimitScope switches the limit on around script code. A process-wide
 * registry of live heaps lets InterruptAll mark them from another thread, which is why the
 * deadline fields are atomic.
 */
#include "platform/duktape/heap.h"

#include <malloc.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <vector>


namespace platform::duktape {

namespace {

// Reached only on the interpreter's internal failures outside any protected
// call (every call we make is protected): continuing is unsafe.
void fatal(void*, const char* msg) {
  std::fprintf(stderr, "script interpreter fatal error: %s\n", msg ? msg : "unknown");
  std::fflush(stderr);
  std::abort();
}

// Native work that allocates this often asks for the executor's check at
// its next instruction, so a loop around a long built-in call (JSON.parse)
// meets its deadline one call late at most.
constexpr std::uint32_t kAllocationsPerCheck = 1024;

void counted(UserData& u, void* p) {
  // The usable size may exceed the size asked for; release and reallocate subtract the same
  // measure, so the account balances.
  u.budget.used += malloc_usable_size(p);
  // ctx is null while New creates the heap and while the destructor tears it down, so no check is
  // requested then.
  if (++u.budget.allocations % kAllocationsPerCheck == 0 && u.ctx != nullptr) skerry_duk_interrupt_soon(u.ctx);
}

bool fits(Budget& b, std::size_t held, std::size_t size) {
  // held is the block being replaced: with 100 used, 40 held and a limit of 120, a resize to 60
  // passes and one to 61 is refused.
  if (b.limit == 0 || !b.enforced || b.used - held + size <= b.limit) return true;
  b.refused = true;
  return false;
}

void* allocate(void* udata, duk_size_t size) {
  auto& u = *static_cast<UserData*>(udata);
  if (!fits(u.budget, 0, size)) return nullptr;
  void* p = std::malloc(size);
  if (p != nullptr) counted(u, p);
  return p;
}

void release(void* udata, void* ptr) {
  if (ptr == nullptr) return;
  static_cast<UserData*>(udata)->budget.used -= malloc_usable_size(ptr);
  std::free(ptr);
}

void* reallocate(void* udata, void* ptr, duk_size_t size) {
  if (ptr == nullptr) return allocate(udata, size);
  if (size == 0) {
    release(udata, ptr);
    return nullptr;
  }
  auto& u = *static_cast<UserData*>(udata);
  // Read before realloc, after which the old pointer may no longer be used.
  const std::size_t held = malloc_usable_size(ptr);
  if (!fits(u.budget, held, size)) return nullptr;
  void* p = std::realloc(ptr, size);
  if (p == nullptr) return nullptr;  // the old block stays as it was
  u.budget.used -= held;
  counted(u, p);
  return p;
}

struct Registry {
  std::mutex mu;
  std::vector<UserData*> live;
};

Registry& registry() {
  // Never deleted, so a heap destroyed during process exit still finds the mutex.
  static Registry* r = new Registry;
  return *r;
}

}  // namespace

base::Result<std::unique_ptr<Heap>> Heap::New(std::size_t max_bytes) {
  std::unique_ptr<Heap> h(new Heap());
  h->ud_.budget.limit = max_bytes;
  h->ctx_ = duk_create_heap(&allocate, &reallocate, &release, &h->ud_, &fatal);
  if (h->ctx_ == nullptr) return base::Unexpected("failed to create the script interpreter");
  h->ud_.ctx = h->ctx_;
  Registry& r = registry();
  std::lock_guard lock(r.mu);
  r.live.push_back(&h->ud_);
  return h;
}

Heap::~Heap() {
  {
    // Leaving the list under the lock keeps InterruptAll from writing to ud_ once it is gone.
    Registry& r = registry();
    std::lock_guard lock(r.mu);
    r.live.erase(std::remove(r.live.begin(), r.live.end(), &ud_), r.live.end());
  }
  ud_.ctx = nullptr;
  if (ctx_ != nullptr) duk_destroy_heap(ctx_);
}

void Heap::SetDeadline(std::chrono::steady_clock::time_point deadline) {
  ud_.deadline.fired.store(false, std::memory_order_relaxed);
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(deadline.time_since_epoch()).count();
  // Zero means disarmed, so a deadline at the clock's epoch is stored as 1 ns.
  ud_.deadline.at.store(ns == 0 ? 1 : ns, std::memory_order_relaxed);
}

void Heap::ClearDeadline() {
  ud_.deadline.at.store(0, std::memory_order_relaxed);
  ud_.deadline.fired.store(false, std::memory_order_relaxed);
  // stopped stays set, so a heap reached by InterruptAll is stopped again at its next check.
  ud_.deadline.stop_fired.store(false, std::memory_order_relaxed);
}

LimitScope::LimitScope(duk_context* ctx) {
  duk_memory_functions mf{};
  duk_get_memory_functions(ctx, &mf);
  // The allocator's address identifies a heap made by New; for another heap udata may be something
  // else, and the scope does nothing.
  budget_ = mf.alloc_func == &allocate ? &static_cast<UserData*>(mf.udata)->budget : nullptr;
  was_ = budget_ != nullptr && budget_->enforced;
  if (budget_ != nullptr) budget_->enforced = true;
}

LimitScope::~LimitScope() {
  if (budget_ != nullptr) budget_->enforced = was_;
}

void InterruptAll() {
  Registry& r = registry();
  std::lock_guard lock(r.mu);
  for (UserData* u : r.live) u->deadline.stopped.store(true, std::memory_order_relaxed);
}

}  // namespace platform::duktape
