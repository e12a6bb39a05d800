#include "keelson/common/fiber/fiber.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cassert>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <mutex>

#if defined(__SANITIZE_ADDRESS__)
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

// swapcontext, without the address sanitizer's warning about it: the
// switches are announced to the sanitizers around every call.
[[gnu::noinline]] void Switch(ucontext_t* from, const ucontext_t* to) {
  volatile bool resumed = false;
  ::getcontext(from);
  if (!resumed) {
    resumed = true;
    ::setcontext(to);
  }
}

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
  ::getcontext(&ctx_);
  ctx_.uc_stack.ss_sp = stackLow_;
  ctx_.uc_stack.ss_size = stackSize_;
  ctx_.uc_link = nullptr;
  const auto self = reinterpret_cast<std::uintptr_t>(this);
  ::makecontext(&ctx_, reinterpret_cast<void (*)()>(&Fiber::Entry), 2, static_cast<unsigned>(self >> 32),
                static_cast<unsigned>(self & 0xffffffffu));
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
  if (mapping_) ::munmap(mapping_, mappingSize_);
}

void Fiber::Entry(unsigned hi, unsigned lo) {
  auto* f = reinterpret_cast<Fiber*>((static_cast<std::uintptr_t>(hi) << 32) | lo);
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
  Switch(&resumer_, &ctx_);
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
  if (last) {
    ::setcontext(&resumer_);
    std::abort();  // setcontext does not return
  }
  Switch(&ctx_, &resumer_);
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
