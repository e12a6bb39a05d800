#include "keelson/metric/system/cpu/cpu.h"

#include <gtest/gtest.h>

namespace keelson::metric::system::cpu {
namespace {

TEST(CpuPercentages, Intervals) {
  // Four CPUs idle for three quarters of the time since boot.
  const hostgauge::Cpu zero{};
  const hostgauge::Cpu boot{.User = 200, .Nice = 0, .Sys = 100, .Idle = 1200, .Wait = 0, .Irq = 60, .SoftIrq = 40,
                            .Stolen = 0};
  const Percentages p = CpuPercentages(zero, boot, 4);
  EXPECT_EQ(p, (Percentages{.User = 0.5, .System = 0.25, .Idle = 3, .IOWait = 0, .IRQ = 0.15, .Nice = 0,
                            .SoftIRQ = 0.1, .Steal = 0, .Total = 1}));
  // No time passed, or a sample missing: all zero.
  EXPECT_EQ(CpuPercentages(boot, boot, 4), Percentages{});
  EXPECT_EQ(CpuPercentages(std::nullopt, boot, 4), Percentages{});
  // Rounded half up at 4 places; a counter that went back is a negative share.
  hostgauge::Cpu a, b;
  a.Sys = 5;
  b.User = 1;
  b.Sys = 2;
  b.Idle = 30000;
  const Percentages r = CpuPercentages(a, b, 1);
  EXPECT_DOUBLE_EQ(r.User, 0.0);  // 1/29998 = 0.0000333
  EXPECT_DOUBLE_EQ(r.System, -0.0001);
  EXPECT_DOUBLE_EQ(r.Idle, 1.0001);
}

TEST(Monitor, FirstSampleComparesWithZero) {
  Monitor m = GetMonitor();
  auto first = m.Sample();
  ASSERT_TRUE(first) << first.error().Text();
  ASSERT_TRUE(first->previousSample);
  EXPECT_EQ(first->previousSample->Total(), 0u);
  const Percentages p = first->GetPercentages();
  EXPECT_GT(p.Idle, 0);
  EXPECT_LE(p.Total, NumCores());
  auto second = m.Sample();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->previousSample->Total(), first->currentSample->Total());
}

}  // namespace
}  // namespace keelson::metric::system::cpu
