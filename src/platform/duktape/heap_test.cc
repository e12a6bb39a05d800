#include "platform/duktape/heap.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

namespace platform::duktape {
namespace {

using namespace std::chrono_literals;

// Runs code as a strict program; the result's text or the error's.
std::string eval(Heap& h, const char* code) {
  duk_context* ctx = h.Context();
  duk_push_string(ctx, "test.js");
  if (duk_pcompile_string_filename(ctx, DUK_COMPILE_STRICT, code) != 0) {
    std::string e = duk_safe_to_string(ctx, -1);
    duk_pop(ctx);
    return e;
  }
  {
    // The limit holds inside protected calls only.
    const LimitScope limit(ctx);
    duk_pcall(ctx, 0);
  }
  std::string r = duk_safe_to_string(ctx, -1);
  duk_pop(ctx);
  return r;
}

TEST(HeapTest, DeadlineStopsLoopsEvenInsideTryCatch) {
  auto h = Heap::New();
  ASSERT_TRUE(h);
  for (const char* code : {"for(;;){}", "for(;;){ try { for(;;){} } catch (e) {} }",
                           "var n=0; for(;;){ try { for(;;){} } finally { n++ } }"}) {
    SCOPED_TRACE(code);
    const auto start = std::chrono::steady_clock::now();
    (*h)->SetDeadline(start + 20ms);
    const std::string r = eval(**h, code);
    EXPECT_TRUE((*h)->TimedOut());
    (*h)->ClearDeadline();
    EXPECT_NE(r.find("RangeError"), std::string::npos) << r;
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    // The next call runs unhindered.
    EXPECT_EQ(eval(**h, "var s=0; for (var i=0;i<100000;i++) s+=i; s"), "4999950000");
    EXPECT_FALSE((*h)->TimedOut());
  }
}

// Time that goes into built-ins ends near the deadline too: a loop around
// a long native call, a native loop that runs no bytecode, a sort.
TEST(HeapTest, DeadlineHoldsInsideBuiltIns) {
  const struct {
    const char* name;
    const char* code;
  } cases[] = {
      {"JSON.parse in a loop",
       "var o = []; for (var i = 0; i < 20000; i++) o.push({k: i, s: 'v' + i}); var s = JSON.stringify(o);"
       "for (;;) { JSON.parse(s); }"},
      {"backtracking expression", "var t = ''; for (var i = 0; i < 40; i++) t += 'a'; /^(a+)+$/.test(t + '!');"},
      {"growing strings", "var a = []; for (;;) { a.push(new Array(10001).join('x')); if (a.length > 500) a = []; }"},
      {"sort", "var a = []; for (var i = 0; i < 300000; i++) a.push('k' + (i * 7919 % 300000));"
               "for (;;) { a.sort(); a.reverse(); }"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto h = Heap::New();
    ASSERT_TRUE(h);
    const auto start = std::chrono::steady_clock::now();
    (*h)->SetDeadline(start + 300ms);
    const std::string r = eval(**h, c.code);
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_TRUE((*h)->TimedOut()) << r;
    EXPECT_NE(r.find("RangeError"), std::string::npos) << r;
    // Under the sanitizers and a loaded machine; without the checks these
    // run for a minute and more.
    EXPECT_LT(took, 3s);
  }
}

// The limit is held: garbage is collected to make room, a heap that keeps
// what it allocates fails with an error, and its memory goes when it does.
TEST(HeapTest, MemoryLimit) {
  constexpr std::size_t kLimit = 16u << 20;
  auto h = Heap::New(kLimit);
  ASSERT_TRUE(h);
  // Strings of 1 MiB, each its own (equal texts are one string).
  const char* mib = "function mib(i) { var s = 'x' + i; for (var k = 0; k < 20; k++) s += s; return s; }";
  ASSERT_EQ(eval(**h, mib), "undefined");
  EXPECT_EQ(eval(**h, "var n = 0; for (var i = 0; i < 200; i++) { n += mib(i).length > 0; } n"), "200");
  (*h)->ClearRefused();
  const std::string r = eval(**h, "var a = []; for (var i = 0;; i++) { a.push(mib(i)); }");
  EXPECT_EQ(r, "Error: alloc failed");
  EXPECT_TRUE((*h)->Refused());
  EXPECT_LE((*h)->Used(), kLimit);
  EXPECT_GT((*h)->Used(), kLimit / 2) << "the array is still held";
  EXPECT_EQ(eval(**h, "a = null; 'dropped'"), "dropped");

  // A fresh heap fits the smallest limit a script may be given.
  auto fresh = Heap::New(kLimit);
  ASSERT_TRUE(fresh);
  EXPECT_LT((*fresh)->Used(), 1u << 20);
}

// The agent's stop ends a script that has no deadline, and every later call
// into that heap; a heap made afterwards runs.
TEST(HeapTest, InterruptAllEndsScriptsWithoutDeadline) {
  auto h = Heap::New();
  ASSERT_TRUE(h);
  std::atomic<bool> running{false};
  std::string r;
  std::thread t([&] {
    duk_context* ctx = (*h)->Context();
    duk_push_c_function(
        ctx, [](duk_context* c) -> duk_ret_t {
          duk_push_heap_stash(c);
          duk_get_prop_string(c, -1, "running");
          static_cast<std::atomic<bool>*>(duk_get_pointer(c, -1))->store(true);
          return 0;
        }, 0);
    duk_put_global_string(ctx, "started");
    duk_push_heap_stash(ctx);
    duk_push_pointer(ctx, &running);
    duk_put_prop_string(ctx, -2, "running");
    duk_pop(ctx);
    r = eval(**h, "started(); for(;;){ try { for(;;){} } catch (e) {} }");
  });
  while (!running.load()) std::this_thread::yield();
  InterruptAll();
  t.join();
  EXPECT_NE(r.find("RangeError"), std::string::npos) << r;
  EXPECT_TRUE((*h)->Interrupted());
  (*h)->ClearDeadline();
  EXPECT_NE(eval(**h, "var s = 0; for (var i = 0; i < 100000; i++) s += i; s").find("RangeError"), std::string::npos);
  auto later = Heap::New();
  ASSERT_TRUE(later);
  EXPECT_EQ(eval(**later, "var s = 0; for (var i = 0; i < 100000; i++) s += i; s"), "4999950000");
}

TEST(HeapTest, StrictModeAndProxiesAreOn) {
  auto h = Heap::New();
  ASSERT_TRUE(h);
  EXPECT_NE(eval(**h, "undeclared = 1").find("ReferenceError"), std::string::npos);
  EXPECT_EQ(eval(**h, "var p = new Proxy({}, {get: function(t, k) { return k + '!'; }}); p.x"), "x!");
}

}  // namespace
}  // namespace platform::duktape
