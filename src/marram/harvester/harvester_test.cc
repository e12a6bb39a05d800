/*
 * Checks the registry with harvesters that block, return, fail or throw, and the forwarder with an
 * outlet that can be switched to refusing. The registry tests watch Len to see harvesters come and
 * go, and captured log messages to see how their runs ended. None of the test harvesters is
 * pooled, so the thread path is the one exercised.
 */
#include "marram/harvester/harvester.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <stdexcept>

#include "keelson/logp/capture.h"

namespace marram::harvester {
namespace {

namespace chan = keelson::common::chan;

// Runs until stopped, or returns at once with the given outcome.
class TestHarvester : public Harvester {
 public:
  enum class Mode { kUntilStopped, kReturn, kFail, kThrow };
  // Each instance draws its own id, since the registry refuses a second harvester with an id that
  // is already running.
  explicit TestHarvester(Mode mode) : mode_(mode), id_(*keelson::common::UUID::NewV4()) {}
  keelson::common::UUID ID() const override { return id_; }
  base::Status Run() override {
    switch (mode_) {
      case Mode::kUntilStopped:
        // Nothing is ever sent on this channel; Recv returns when Stop closes it.
        stop_.Recv();
        return {};
      case Mode::kReturn:
        return {};
      case Mode::kFail:
        return base::Unexpected(std::string("file was removed"));
      case Mode::kThrow:
        throw std::runtime_error("boom");
    }
    return {};
  }
  void Stop() override { stop_.Close(); }

 private:
  Mode mode_;
  keelson::common::UUID id_;
  chan::Chan<bool> stop_{0};
};

TEST(HarvesterRegistry, RunsStopsAndRefusesAfterStop) {
  keelson::logp::Capture logs;
  Registry reg;
  ASSERT_TRUE(reg.Start(std::make_shared<TestHarvester>(TestHarvester::Mode::kUntilStopped)));
  ASSERT_TRUE(reg.Start(std::make_shared<TestHarvester>(TestHarvester::Mode::kUntilStopped)));
  EXPECT_EQ(reg.Len(), 2u);
  for (auto mode : {TestHarvester::Mode::kReturn, TestHarvester::Mode::kFail, TestHarvester::Mode::kThrow}) {
    ASSERT_TRUE(reg.Start(std::make_shared<TestHarvester>(mode)));
  }
  // The three short harvesters remove themselves from their own threads, so the count is polled,
  // for about five seconds at most (5000 waits of 1 ms), until only the two blocking ones remain.
  for (int i = 0; i < 5000 && reg.Len() != 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_EQ(reg.Len(), 2u);
  reg.Stop();
  EXPECT_EQ(reg.Len(), 0u);
  auto st = reg.Start(std::make_shared<TestHarvester>(TestHarvester::Mode::kReturn));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "registry already stopped");
  const auto messages = logs.Messages();
  EXPECT_THAT(messages, testing::Contains("Error running input: file was removed"));
  // The exception ended only that harvester's run: it was caught on its thread and logged, and the
  // entry was still removed.
  EXPECT_THAT(messages, testing::Contains(testing::StartsWith("Failed due to panic. boom\n")));
}

// With nothing started the wait group is at zero and no pool exists, so neither call has anything
// to wait for. Stop still closes the registry to later starts.
TEST(HarvesterRegistry, EmptyStopReturnsAtOnce) {
  Registry reg;
  reg.Stop();
  reg.WaitForCompletion();
  EXPECT_FALSE(reg.Start(std::make_shared<TestHarvester>(TestHarvester::Mode::kReturn)));
}

// Accepts events until open is cleared, so one outlet can show both outcomes.
class ClosedOutlet : public channel::Outleter {
 public:
  base::Status Close() override { return {}; }
  chan::Chan<bool> Done() const override { return {}; }
  bool OnEvent(util::Data) override { return open; }
  bool open = true;
};

TEST(Forwarder, TurnsARefusalIntoTheClosedError) {
  auto outlet = std::make_shared<ClosedOutlet>();
  Forwarder f{outlet};
  EXPECT_TRUE(f.Send(util::Data{}));
  outlet->open = false;
  auto st = f.Send(util::Data{});
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(ErrOutletClosed()));
}

}  // namespace
}  // namespace marram::harvester
