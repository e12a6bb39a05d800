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

}  // namespace
}  // namespace keelson::common::workpool
