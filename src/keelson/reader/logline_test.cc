/*
 * Checks the escaping and cutting of log text, and the throttle against a clock the tests move by
 * hand.
 */
#include "keelson/reader/logline.h"

#include <gtest/gtest.h>

namespace keelson::reader {
namespace {

TEST(LogLine, ClipEscapesAndCuts) {
  EXPECT_EQ(Clip("a\nb\r\tc\x01"), "a\\nb\\r\\tc\\x01");
  const std::string longer(300, 'x');
  EXPECT_EQ(Clip(longer), std::string(256, 'x') + "...");
  EXPECT_EQ(Clip(std::string(256, 'y')), std::string(256, 'y'));
}

TEST(LogLine, ThrottleTenAMinuteThenCountsSuppressed) {
  auto t = std::chrono::steady_clock::time_point{};
  // The clock captures t by reference, so adding to t moves the throttle's time without sleeping.
  LogThrottle th([&] { return t; });
  for (int i = 0; i < 10; ++i) EXPECT_EQ(th.Admit(), std::optional<std::string>(""));
  EXPECT_EQ(th.Admit(), std::nullopt);
  EXPECT_EQ(th.Admit(), std::nullopt);
  t += std::chrono::seconds(61);
  // The two refusals are reported once, on the first line of the new window; the next suffix is
  // empty again.
  EXPECT_EQ(th.Admit(), std::optional<std::string>(" (2 suppressed)"));
  EXPECT_EQ(th.Admit(), std::optional<std::string>(""));
}

TEST(LogLine, ThrottleWindowAndCountAreParameters) {
  struct Case {
    int per_window;
    std::chrono::seconds window;
  };
  for (const Case& c : {Case{10, std::chrono::seconds(10)}, Case{1, std::chrono::seconds(60)}}) {
    auto t = std::chrono::steady_clock::time_point{};
    LogThrottle th([&] { return t; }, c.window, c.per_window);
    for (int i = 0; i < c.per_window; ++i) EXPECT_EQ(th.Admit(), std::optional<std::string>(""));
    EXPECT_EQ(th.Admit(), std::nullopt);
    // One second short of the window still refuses, which makes the second suppressed line;
    // exactly the full length opens a new window.
    t += c.window - std::chrono::seconds(1);
    EXPECT_EQ(th.Admit(), std::nullopt);
    t += std::chrono::seconds(1);
    EXPECT_EQ(th.Admit(), std::optional<std::string>(" (2 suppressed)")) << c.per_window;
  }
}

}  // namespace
}  // namespace keelson::reader
