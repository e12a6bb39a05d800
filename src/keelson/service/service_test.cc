/*
 * Drives Execute with scripted control requests and compares the exact sequence of status reports
 * it sends. A FakeChannel plays the platform: Execute pulls requests from its queue, while reports
 * and sleeps are recorded for the assertions. The channel's callbacks hold a pointer to the
 * FakeChannel, so it must outlive the ControlChannel built from it.
 */
#include "keelson/service/service.h"

#include <gtest/gtest.h>

#include <deque>
#include <vector>

namespace keelson::service {
namespace {

struct FakeChannel {
  std::deque<ChangeRequest> requests;
  std::vector<StatusReport> reports;
  std::vector<std::chrono::milliseconds> sleeps;

  ControlChannel Channel() {
    return ControlChannel{
        [this]() -> std::optional<ChangeRequest> {
          // An empty queue plays the closed one, so a script that runs out ends Execute instead of
          // blocking it.
          if (requests.empty()) return std::nullopt;
          ChangeRequest r = requests.front();
          requests.pop_front();
          return r;
        },
        [this](const StatusReport& r) { reports.push_back(r); },
        [this](std::chrono::milliseconds d) { sleeps.push_back(d); },
    };
  }
};

constexpr StatusReport kStartPending{State::kStartPending, 0};
constexpr StatusReport kRunning{State::kRunning, kAcceptStop | kAcceptShutdown};
constexpr StatusReport kStopPending{State::kStopPending, 0};

TEST(ExecuteTest, ReportsStartThenAnswersInterrogateTwiceAndStops) {
  FakeChannel f;
  // The number 99 matches no command and must add no report; the last request must stay unread.
  f.requests = {ChangeRequest{static_cast<std::uint32_t>(Cmd::kInterrogate), kRunning},
                ChangeRequest{99, kRunning},
                ChangeRequest{static_cast<std::uint32_t>(Cmd::kStop), kRunning},
                ChangeRequest{static_cast<std::uint32_t>(Cmd::kInterrogate), kRunning}};
  auto ch = f.Channel();
  EXPECT_EQ(Execute(ch), std::make_pair(false, std::uint32_t{0}));
  EXPECT_EQ(kRunning.accepts, 5u);
  // Start-up gives the first two reports, the interrogate the next two and the stop the last.
  EXPECT_EQ(f.reports, (std::vector<StatusReport>{kStartPending, kRunning, kRunning, kRunning, kStopPending}));
  EXPECT_EQ(f.sleeps, std::vector<std::chrono::milliseconds>{std::chrono::milliseconds(100)});
  EXPECT_EQ(f.requests.size(), 1u) << "nothing is read after the stop";
}

TEST(ExecuteTest, ShutdownAndAClosedQueueEndInStopPending) {
  for (bool shutdown : {true, false}) {
    FakeChannel f;
    if (shutdown) f.requests = {ChangeRequest{static_cast<std::uint32_t>(Cmd::kShutdown), kRunning}};
    auto ch = f.Channel();
    Execute(ch);
    EXPECT_EQ(f.reports, (std::vector<StatusReport>{kStartPending, kRunning, kStopPending}));
  }
}

}  // namespace
}  // namespace keelson::service
