#include "keelson/cmd/instance/metrics.h"

#include <gtest/gtest.h>

#include <cmath>

#include "keelson/metric/system/system.h"
#include "keelson/monitoring/snapshot.h"

namespace keelson::cmd::instance {
namespace {

bool Has(const monitoring::FlatSnapshot& s, const std::string& k) {
  return s.Ints.contains(k) || s.Uints.contains(k) || s.Floats.contains(k);
}

TEST(ProcessMetrics, ReportedAndFullVisits) {
  // The process name of this test binary, as the kernel keeps it.
  ASSERT_TRUE(SetupMetrics("^keelson_cmd_ins"));

  const auto reported = monitoring::CollectFlatSnapshot(nullptr, monitoring::Mode::Reported, false);
  for (const char* k : {"system.cpu.cores", "cpu.process", "cpu.total", "memstats.memory_total", "memstats.rss",
                        "drift.cpu.user.ticks", "drift.cpu.user.time.ms", "drift.cpu.system.ticks",
                        "drift.cpu.system.time.ms", "drift.cpu.total.value", "drift.cpu.total.ticks",
                        "drift.cpu.total.time.ms", "drift.runtime.threads", "drift.handles.open"}) {
    EXPECT_TRUE(Has(reported, k)) << k;
  }
  EXPECT_FALSE(Has(reported, "memstats.memory_alloc"));
  EXPECT_FALSE(Has(reported, "memstats.gc_next"));
  EXPECT_GT(reported.Ints.at("memstats.rss"), 0);
  EXPECT_GE(reported.Ints.at("drift.runtime.threads"), 1);

  const auto full = monitoring::CollectFlatSnapshot(nullptr, monitoring::Mode::Full, false);
  EXPECT_TRUE(Has(full, "memstats.memory_alloc"));
  EXPECT_TRUE(Has(full, "memstats.gc_next"));
}

TEST(ProcessMetrics, UnmatchedProcessIsAnError) {
  metric::system::ProcessStats ps;
  ps.Procs = {"^no-such-agent$"};
  ASSERT_TRUE(ps.Init());
  auto m = ps.GetOne(static_cast<int>(::getpid()));
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().Text(), base::Sprintf("cannot find matching process for pid=%d", ::getpid()));

  ps.Procs = {"("};
  EXPECT_FALSE(ps.Init());
}

TEST(HostCPU, PercentagesBetweenSamples) {
  using metric::system::CPUTimes;
  const CPUTimes zero{};
  const CPUTimes a{.user = 100, .system = 100, .idle = 600, .iowait = 200};
  // Since boot: idle and I/O wait take 80% of 2 cores.
  auto p = metric::system::CpuPercentages(zero, a, 2);
  EXPECT_DOUBLE_EQ(p.Total, 0.4);
  EXPECT_DOUBLE_EQ(p.User, 0.2);
  // No time passed, or a sample missing: all zero.
  EXPECT_DOUBLE_EQ(metric::system::CpuPercentages(a, a, 2).Total, 0);
  EXPECT_DOUBLE_EQ(metric::system::CpuPercentages(std::nullopt, a, 2).Total, 0);

  auto t = metric::system::ParseProcStat("cpu  10 1 20 300 4 0 5 0 0 0\ncpu0 1 2 3\n");
  ASSERT_TRUE(t);
  EXPECT_EQ(t->Total(), 340u);
  EXPECT_FALSE(metric::system::ParseProcStat("intr 1 2"));
}

}  // namespace
}  // namespace keelson::cmd::instance
