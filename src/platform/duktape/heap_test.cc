#include "platform/duktape/heap.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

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
  duk_pcall(ctx, 0);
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

TEST(HeapTest, StrictModeAndProxiesAreOn) {
  auto h = Heap::New();
  ASSERT_TRUE(h);
  EXPECT_NE(eval(**h, "undeclared = 1").find("ReferenceError"), std::string::npos);
  EXPECT_EQ(eval(**h, "var p = new Proxy({}, {get: function(t, k) { return k + '!'; }}); p.x"), "x!");
}

}  // namespace
}  // namespace platform::duktape
