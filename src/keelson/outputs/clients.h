#pragma once

// The wrappers that give network clients their behaviour on failure: a
// randomised, growing pause after every failure, and fail-over between
// several clients.

#include <atomic>
#include <chrono>
#include <memory>
#include <stop_token>
#include <string>
#include <vector>

#include "keelson/common/backoff/backoff.h"
#include "keelson/outputs/outputs.h"
#include "keelson/testing/driver.h"

namespace keelson::outputs {

class backoffClient final : public NetworkClient, public testing::Testable {
 public:
  backoffClient(std::shared_ptr<NetworkClient> client, common::backoff::Duration init, common::backoff::Duration max,
                common::backoff::Sleeper sleeper);
  ~backoffClient() override;

  const std::shared_ptr<NetworkClient>& Client() const { return client_; }
  // Closes the inner client, then ends any pause at once, now and later.
  base::Status Close() override;
  base::Status Connect() override;
  base::Status Publish(publisher::Batch& batch) override;
  std::string String() const override;
  void Test(testing::Driver& d) override;

 private:
  std::shared_ptr<NetworkClient> client_;
  std::stop_source done_;
  common::backoff::EqualJitterBackoff backoff_;
};

// A back-off client with equal-jitter pauses between init and max; sleeper
// stands in for the clock in tests.
std::shared_ptr<backoffClient> WithBackoff(std::shared_ptr<NetworkClient> client, common::backoff::Duration init,
                                           common::backoff::Duration max,
                                           common::backoff::Sleeper sleeper = common::backoff::SleepFor);

class failoverClient final : public NetworkClient, public testing::Testable {
 public:
  explicit failoverClient(std::vector<std::shared_ptr<NetworkClient>> clients);

  // Closes every client, the active one first; the active client's result,
  // or "No active connection" when none is active.
  base::Status Close() override;
  // Moves to another client (at random among three or more) and connects it.
  base::Status Connect() override;
  // Without an active client the batch is handed back (Retry).
  base::Status Publish(publisher::Batch& batch) override;
  std::string String() const override;
  void Test(testing::Driver& d) override;

  int active() const { return active_.load(std::memory_order_acquire); }

 private:
  std::vector<std::shared_ptr<NetworkClient>> clients_;
  std::atomic<int> active_{-1};
};

std::shared_ptr<failoverClient> NewFailoverClient(std::vector<std::shared_ptr<NetworkClient>> clients);

}  // namespace keelson::outputs
