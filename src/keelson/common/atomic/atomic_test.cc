/*
 * Checks the return values of the atomic wrappers on one thread, then that concurrent increments
 * are not lost.
 */
#include "keelson/common/atomic/atomic.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace keelson::common::atomic {
namespace {

TEST(AtomicTest, BoolCAS) {
  Bool b;
  EXPECT_TRUE(b.CAS(false, true));
  EXPECT_TRUE(b.Load());
  EXPECT_FALSE(b.CAS(false, true));
  EXPECT_TRUE(b.Swap(false));
  EXPECT_FALSE(b.Load());
}

TEST(AtomicTest, NumbersGiveResultingValues) {
  // Starts one below the maximum, so Inc lands on the largest value without wrapping.
  Uint64 u(~std::uint64_t{0} - 1);
  EXPECT_EQ(u.Inc(), ~std::uint64_t{0});  // full unsigned range
  Int64 i;
  EXPECT_EQ(i.Sub(5), -5);
  EXPECT_EQ(i.Swap(3), -5);
  // The value is 3 here: expecting 4 changes nothing, expecting 3 stores 9.
  EXPECT_FALSE(i.CAS(4, 9));
  EXPECT_TRUE(i.CAS(3, 9));
  Int n;
  EXPECT_EQ(n.Dec(), -1);
}

TEST(AtomicTest, ConcurrentIncrements) {
  Int64 counter;
  {
    // The jthreads join when this scope closes, so the count is final before it is read.
    std::vector<std::jthread> threads;
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([&] {
        for (int k = 0; k < 10000; ++k) counter.Inc();
      });
    }
  }
  EXPECT_EQ(counter.Load(), 40000);
}

}  // namespace
}  // namespace keelson::common::atomic
