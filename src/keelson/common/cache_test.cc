/*
 * Checks the cache's expiry on a clock stepped by hand, so that minutes pass at once and the exact
 * nanosecond of expiry can be hit. FakeClock gives the cache a function that reads a shared
 * counter. The janitor and the concurrent readers use real threads, so there the order of
 * declarations decides what outlives what.
 */
#include "keelson/common/cache.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace keelson::common {
namespace {

using namespace std::chrono_literals;

struct FakeClock {
  // Shared with the functions Fn returns, so Advance reaches a cache built earlier; atomic because
  // the janitor thread reads it too.
  std::shared_ptr<std::atomic<std::int64_t>> ns = std::make_shared<std::atomic<std::int64_t>>(0);
  void Advance(std::chrono::nanoseconds d) { *ns += d.count(); }
  CacheClock Fn() const {
    return [ns = ns] { return std::chrono::steady_clock::time_point(std::chrono::nanoseconds(ns->load())); };
  }
};

struct Removed {
  std::mutex mu;
  std::vector<std::pair<std::string, int>> items;
};

TEST(CacheTest, UseKeepsEntriesAliveAndCleanUpTellsTheListener) {
  FakeClock clock;
  Removed removed;
  Cache<std::string, int> c(
      5min, 4, [&](const std::string& k, const int& v) { removed.items.emplace_back(k, v); }, clock.Fn());
  c.Put("read", 1);
  c.Put("idle", 2);
  // Each Get moves the expiry of "read" to five minutes from now, at last to minute 15; "idle"
  // keeps minute 5 and is past it at minute 10.
  for (int i = 0; i < 10; ++i) {
    clock.Advance(1min);
    EXPECT_EQ(c.Get("read"), 1);
  }
  EXPECT_EQ(c.Get("idle"), std::nullopt);
  EXPECT_EQ(c.Size(), 2u);  // expired but not yet removed
  EXPECT_EQ(c.Entries(), (std::unordered_map<std::string, int>{{"read", 1}}));
  EXPECT_EQ(c.CleanUp(), 1u);
  EXPECT_EQ(removed.items, (std::vector<std::pair<std::string, int>>{{"idle", 2}}));
  EXPECT_EQ(c.Size(), 1u);

  // Expired only when now is strictly after the expiry.
  c.Put("edge", 3);
  // Entries refreshes nothing; a Get here would move the expiry and spoil the check one nanosecond
  // later.
  clock.Advance(5min);
  EXPECT_EQ(c.Entries().count("edge"), 1u);
  clock.Advance(1ns);
  EXPECT_EQ(c.Entries().count("edge"), 0u);
}

TEST(CacheTest, ExpiredEntriesCountAsAbsent) {
  FakeClock clock;
  Cache<std::string, int> c(1s, 0, {}, clock.Fn());
  c.Put("k", 1);
  EXPECT_EQ(c.Put("k", 2), 1);
  clock.Advance(2s);
  EXPECT_EQ(c.Replace("k", 3), std::nullopt);  // changes nothing
  EXPECT_EQ(c.Get("k"), std::nullopt);
  EXPECT_EQ(c.PutIfAbsent("k", 4), std::nullopt);  // stores
  EXPECT_EQ(c.PutIfAbsent("k", 5), 4);
  EXPECT_EQ(c.Replace("k", 6), 4);
  // Expires at 2.1s and the clock goes to 2.2s, while "k", replaced at 2s, lives until 3s.
  c.PutWithTimeout("short", 7, 100ms);
  clock.Advance(200ms);
  EXPECT_EQ(c.Delete("short"), std::nullopt);  // removed, but it had expired
  EXPECT_EQ(c.Size(), 1u);
  EXPECT_EQ(c.Delete("k"), 6);
}

TEST(CacheTest, NullValuesAreRefused) {
  Cache<std::string, base::Value> c(1s, 0);
  try {
    c.Put("k", base::Value());
    FAIL() << "no panic";
  } catch (const base::ProgrammingError& e) {
    EXPECT_STREQ(e.what(), "Cache does not support storing nil values.");
  }
}

TEST(CacheTest, JanitorCleansUpAndStops) {
  FakeClock clock;
  // Declared before the cache, so it outlives the janitor thread that counts into it.
  std::atomic<int> removed{0};
  Cache<int, int> c(1s, 0, [&](const int&, const int&) { ++removed; }, clock.Fn());
  c.Put(1, 1);
  clock.Advance(2s);
  c.StartJanitor(1ms);
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (removed == 0 && std::chrono::steady_clock::now() < until) std::this_thread::yield();
  EXPECT_EQ(removed, 1);
  c.StopJanitor();
  c.StopJanitor();
  c.StartJanitor(1ms);  // the destructor stops this one
}

TEST(CacheTest, ConcurrentReadersRefresh) {
  Cache<int, int> c(1h, 0);
  c.Put(1, 1);
  // Declared after the cache, so the readers are joined before it is destroyed.
  std::vector<std::jthread> readers;
  for (int t = 0; t < 4; ++t) {
    readers.emplace_back([&] {
      for (int i = 0; i < 2000; ++i) EXPECT_EQ(c.Get(1), 1);
    });
  }
  // Writes keys 2 to 11, contending for the lock without touching the key being read.
  for (int i = 0; i < 500; ++i) c.Put(2 + i % 10, i);
}

}  // namespace
}  // namespace keelson::common
