#include "keelson/common/workpool/workpool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

namespace keelson::common::workpool {
namespace {

TEST(Pool, RunsEveryPartOnceAcrossHelpersAndTheCaller) {
  for (int helpers : {0, 1, 3}) {
    Pool pool(helpers, "test");
    for (int parts : {1, 2, 7, 64}) {
      std::vector<std::atomic<int>> runs(static_cast<std::size_t>(parts));
      std::mutex mu;
      std::set<std::thread::id> threads;
      for (int round = 0; round < 20; ++round) {
        pool.Run(parts, [&](int i) {
          runs[static_cast<std::size_t>(i)].fetch_add(1);
          std::lock_guard lock(mu);
          threads.insert(std::this_thread::get_id());
        });
      }
      for (auto& r : runs) EXPECT_EQ(r.load(), 20) << helpers << " helpers, " << parts << " parts";
      EXPECT_LE(threads.size(), static_cast<std::size_t>(helpers + 1));
      if (helpers == 0) {
        EXPECT_EQ(threads, std::set<std::thread::id>{std::this_thread::get_id()});
      }
    }
  }
}

// Helpers are woken one per part: each part here waits for all the others,
// so a helper left asleep would hang the job.
TEST(Pool, WakesAHelperForEveryPartBesideTheCaller) {
  for (int helpers : {1, 3, 7}) {
    Pool pool(helpers, "test");
    for (int parts = 2; parts <= helpers + 1; ++parts) {
      for (int round = 0; round < 50; ++round) {
        std::barrier all(parts);
        pool.Run(parts, [&](int) { all.arrive_and_wait(); });
      }
    }
  }
}

TEST(Pool, JobsOfTwoCallersNeitherMixNorReturnEarly) {
  Pool pool(3, "test");
  std::mutex mu;
  std::vector<int> order;  // the job of every part, in the order parts ran
  auto caller = [&](int id) {
    for (int round = 0; round < 200; ++round) {
      std::atomic<int> done{0};
      pool.Run(8, [&](int) {
        {
          std::lock_guard lock(mu);
          order.push_back(id);
        }
        done.fetch_add(1);
      });
      EXPECT_EQ(done.load(), 8);
    }
  };
  std::thread a(caller, 1), b(caller, 2);
  a.join();
  b.join();
  ASSERT_EQ(order.size(), 2u * 200 * 8);
  // Jobs one after the other: the parts come in whole blocks of one job.
  for (std::size_t i = 0; i < order.size(); i += 8) {
    for (std::size_t k = 1; k < 8; ++k) ASSERT_EQ(order[i + k], order[i]) << "at part " << i + k;
  }
}

// A caller that spreads jobs whose time per item each way is given: how many
// of n jobs ran spread.
int SpreadJobs(SpreadChooser& c, int n, std::int64_t aloneNs, std::int64_t spreadNs) {
  int spread = 0;
  for (int i = 0; i < n; ++i) {
    const bool s = c.Spread();
    spread += s ? 1 : 0;
    c.Took(s, 1000, 1000 * (s ? spreadNs : aloneNs));
  }
  return spread;
}

TEST(SpreadChooser, SpreadsOnlyWhileThatIsClearlyFasterAndTriesTheOtherWayNowAndThen) {
  const int n = SpreadChooser::kTryEvery * 10;
  const int tries = 10 * SpreadChooser::kTries;
  struct Case {
    std::int64_t alone, spread;
    bool spreads;
  } cases[] = {
      {1000, 300, true},   // the pool shortens the caller's time
      {1000, 900, false},  // within the margin: not worth the pool's cost
      {1000, 1200, false},
  };
  for (const auto& c : cases) {
    SpreadChooser chooser;
    for (int i = 0; i < SpreadChooser::kTries; ++i) {
      EXPECT_TRUE(chooser.Spread()) << "the first jobs are spread";
      chooser.Took(true, 1000, 1000 * c.spread);
    }
    const int spread = SpreadJobs(chooser, n, c.alone, c.spread);
    if (c.spreads) {
      EXPECT_GE(spread, n - tries - SpreadChooser::kTries) << c.alone << " alone, " << c.spread << " spread";
    } else {
      EXPECT_LE(spread, tries) << c.alone << " alone, " << c.spread << " spread";
      EXPECT_GE(spread, tries / 2) << "the other way is tried again";
    }
  }

  // When the times change, the tries find it.
  SpreadChooser chooser;
  SpreadJobs(chooser, n, 1000, 300);
  EXPECT_LE(SpreadJobs(chooser, n, 1000, 1000), tries + SpreadChooser::kTryEvery);
  EXPECT_GE(SpreadJobs(chooser, n, 1000, 300), n - tries - SpreadChooser::kTryEvery);
}

}  // namespace
}  // namespace keelson::common::workpool
