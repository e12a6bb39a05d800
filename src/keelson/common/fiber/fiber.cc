#include "keelson/common/fiber/fiber.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cassert>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "base/arena.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#include <sanitizer/common_interface_defs.h>
#endif
#if defined(__SANITIZE_THREAD__)
#include <sanitizer/tsan_interface.h>
#endif

namespace keelson::common::fiber {

namespace {

thread_local Fiber* tCurrent = nullptr;

std::size_t PageSize() {
  static const std::size_t n = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  return n;
}

#if defined(__x86_64__)
// The switch saves what the calling convention keeps across a call (rbx, rbp,
// r12-r15, the SSE and x87 control words) on the stack it leaves and takes
// them from the one it enters: no system call, unlike swapcontext, which also
// swaps the signal mask.
extern "C" void skerry_fiber_switch(void** from, void* to);
extern "C" void skerry_fiber_start();
asm(R"(
  .text
  .globl skerry_fiber_switch
  .type skerry_fiber_switch, @function
skerry_fiber_switch:
  pushq %rbp
  pushq %rbx
  pushq %r12
  pushq %r13
  pushq %r14
  pushq %r15
  subq $16, %rsp
  stmxcsr 8(%rsp)
  fnstcw 12(%rsp)
  movq %rsp, (%rdi)
  movq %rsi, %rsp
  ldmxcsr 8(%rsp)
  fldcw 12(%rsp)
  addq $16, %rsp
  popq %r15
  popq %r14
  popq %r13
  popq %r12
  popq %rbx
  popq %rbp
  ret
  .size skerry_fiber_switch, .-skerry_fiber_switch

  .globl skerry_fiber_start
  .type skerry_fiber_start, @function
skerry_fiber_start:
  movq %r12, %rdi
  callq *%r13
  ud2
  .size skerry_fiber_start, .-skerry_fiber_start
)");

void Switch(Context* from, const Context* to) { skerry_fiber_switch(&from->sp, to->sp); }

// A stack whose first switch "returns" into skerry_fiber_start, which calls
// entry(arg) with the stack aligned as for a call.
void MakeContext(Context* c, char* low, std::size_t size, void (*entry)(void*), void* arg) {
  auto top = reinterpret_cast<std::uintptr_t>(low + size) & ~std::uintptr_t{15};
  auto* frame = reinterpret_cast<std::uint64_t*>(top - 88);
  std::uint32_t mxcsr = 0;
  std::uint16_t fpucw = 0;
  asm volatile("stmxcsr %0" : "=m"(mxcsr));
  asm volatile("fnstcw %0" : "=m"(fpucw));
  std::memcpy(reinterpret_cast<char*>(frame) + 8, &mxcsr, sizeof mxcsr);
  std::memcpy(reinterpret_cast<char*>(frame) + 12, &fpucw, sizeof fpucw);
  frame[2] = 0;                                         // r15
  frame[3] = 0;                                         // r14
  frame[4] = reinterpret_cast<std::uint64_t>(entry);    // r13
  frame[5] = reinterpret_cast<std::uint64_t>(arg);      // r12
  frame[6] = 0;                                         // rbx
  frame[7] = 0;                                         // rbp
  frame[8] = reinterpret_cast<std::uint64_t>(&skerry_fiber_start);
  frame[9] = 0;
  c->sp = frame;
}
#else
// swapcontext, without the address sanitizer's warning about it: the
// switches are announced to the sanitizers around every call.
[[gnu::noinline]] void Switch(Context* from, const Context* to) {
  volatile bool resumed = false;
  ::getcontext(&from->uc);
  if (!resumed) {
    resumed = true;
    ::setcontext(&to->uc);
  }
}

void UcontextEntry(unsigned hi, unsigned lo, unsigned ehi, unsigned elo) {
  auto* arg = reinterpret_cast<void*>((static_cast<std::uintptr_t>(hi) << 32) | lo);
  auto* entry = reinterpret_cast<void (*)(void*)>((static_cast<std::uintptr_t>(ehi) << 32) | elo);
  entry(arg);
}

void MakeContext(Context* c, char* low, std::size_t size, void (*entry)(void*), void* arg) {
  ::getcontext(&c->uc);
  c->uc.uc_stack.ss_sp = low;
  c->uc.uc_stack.ss_size = size;
  c->uc.uc_link = nullptr;
  const auto a = reinterpret_cast<std::uintptr_t>(arg);
  const auto e = reinterpret_cast<std::uintptr_t>(entry);
  ::makecontext(&c->uc, reinterpret_cast<void (*)()>(&UcontextEntry), 4, static_cast<unsigned>(a >> 32),
                static_cast<unsigned>(a & 0xffffffffu), static_cast<unsigned>(e >> 32),
                static_cast<unsigned>(e & 0xffffffffu));
}
#endif

}  // namespace

Fiber* Current() { return tCurrent; }

Fiber::Fiber(std::function<void()> body, std::size_t stackSize) : body_(std::move(body)) {
  const std::size_t page = PageSize();
  stackSize_ = (stackSize + page - 1) / page * page;
  mappingSize_ = stackSize_ + page;
  void* m = ::mmap(nullptr, mappingSize_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_STACK,
                   -1, 0);
  // Without address space nothing can run: as for a thread that cannot start.
  if (m == MAP_FAILED) std::abort();
  mapping_ = static_cast<char*>(m);
  ::mprotect(mapping_, page, PROT_NONE);
  stackLow_ = mapping_ + page;
#if defined(__SANITIZE_ADDRESS__)
  // The address may have held another fiber's stack, whose frames left
  // their marks in the shadow memory.
  ASAN_UNPOISON_MEMORY_REGION(stackLow_, stackSize_);
#endif
  MakeContext(&ctx_, stackLow_, stackSize_, &Fiber::Entry, this);
#if defined(__SANITIZE_THREAD__)
  tsanFiber_ = __tsan_create_fiber(0);
#endif
}

Fiber::~Fiber() {
#if defined(__SANITIZE_THREAD__)
  if (tsanFiber_) __tsan_destroy_fiber(tsanFiber_);
#endif
  // The captures of the body go on the destroying thread, before the stack.
  body_ = nullptr;
#if defined(__SANITIZE_ADDRESS__)
  ASAN_UNPOISON_MEMORY_REGION(stackLow_, stackSize_);
#endif
  if (mapping_) ::munmap(mapping_, mappingSize_);
}

void Fiber::Entry(void* self) {
  auto* f = static_cast<Fiber*>(self);
#if defined(__SANITIZE_ADDRESS__)
  __sanitizer_finish_switch_fiber(nullptr, &f->resumerStack_, &f->resumerStackSize_);
#endif
  f->body_();
  f->done_ = true;
  f->suspension_ = Suspension{};
  f->switchOut(true);
}

Suspension Fiber::Resume() {
  assert(!done_);
  Fiber* prev = tCurrent;
  tCurrent = this;
#if defined(__SANITIZE_THREAD__)
  tsanResumer_ = __tsan_get_current_fiber();
  __tsan_switch_to_fiber(tsanFiber_, 0);
#endif
#if defined(__SANITIZE_ADDRESS__)
  void* fake = nullptr;
  __sanitizer_start_switch_fiber(&fake, stackLow_, stackSize_);
#endif
  // Value arenas are scoped per fiber: a fiber starts without one, and the
  // resumer's comes back when it returns here.
  const bool arena = base::detail::SwapArenaActive(false);
  Switch(&resumer_, &ctx_);
  base::detail::SwapArenaActive(arena);
#if defined(__SANITIZE_ADDRESS__)
  __sanitizer_finish_switch_fiber(fake, nullptr, nullptr);
#endif
  tCurrent = prev;
  return suspension_;
}

void Fiber::switchOut(bool last) {
#if defined(__SANITIZE_THREAD__)
  __tsan_switch_to_fiber(tsanResumer_, 0);
#endif
#if defined(__SANITIZE_ADDRESS__)
  void* fake = nullptr;
  // Leaving for good frees the fiber's fake stack.
  __sanitizer_start_switch_fiber(last ? nullptr : &fake, resumerStack_, resumerStackSize_);
#endif
  // The last switch leaves a context that is never entered again.
  const bool arena = base::detail::SwapArenaActive(false);
  Switch(&ctx_, &resumer_);
  if (last) std::abort();
  base::detail::SwapArenaActive(arena);
#if defined(__SANITIZE_ADDRESS__)
  __sanitizer_finish_switch_fiber(fake, &resumerStack_, &resumerStackSize_);
#endif
}

void Suspend(Suspension s) {
  Fiber* f = tCurrent;
  if (f == nullptr) return;
  f->suspension_ = std::move(s);
  f->switchOut(false);
}

void Yield() { Suspend(Suspension{Suspension::Kind::kYield, {}, {}}); }

bool SleepUntil(Clock::time_point until, std::stop_token st) {
  if (tCurrent == nullptr) {
    std::mutex m;
    std::condition_variable_any cv;
    std::unique_lock lock(m);
    cv.wait_until(lock, st, until, [] { return false; });
    return !st.stop_requested();
  }
  while (!st.stop_requested() && Clock::now() < until) Suspend(Suspension{Suspension::Kind::kWait, until, st});
  return !st.stop_requested();
}

}  // namespace keelson::common::fiber
