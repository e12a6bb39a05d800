/*
 * Exercises the process metrics end to end, by registering them and reading them back through flat
 * snapshots, and checks the process and CPU samplers beneath them directly. The metrics and their
 * sampling state are shared by the whole test binary, so SetupMetrics may run several times and a
 * test must not assume that it comes first.
 */
#include "keelson/cmd/instance/metrics.h"

#include <time.h>

#include <chrono>
#include <cmath>

#include <gtest/gtest.h>

#include "hostprobe/providers/linux/linux.h"
#include "keelson/metric/system/cpu/cpu.h"
#include "keelson/metric/system/process/process.h"
#include "keelson/monitoring/snapshot.h"

namespace keelson::cmd::instance {
namespace {

// A snapshot files numbers by type; the lookup covers the three numeric maps, so a test need not
// know which one holds a figure.
bool Has(const monitoring::FlatSnapshot& s, const std::string& k) {
  return s.Ints.contains(k) || s.Uints.contains(k) || s.Floats.contains(k);
}

// The handle count comes from the registered provider, as in the agent,
// whichever test of this binary sets the metrics up first.
class ProviderEnv : public ::testing::Environment {
 public:
  void SetUp() override { hostprobe::providers::linux::Register(); }
};
// Registered during static initialisation, so SetUp runs before the first test. SetupMetrics
// probes the handle count only on its first successful call; a provider registered later would not
// bring drift.handles.open back. The framework owns and deletes the environment.
const auto* const kProvider = ::testing::AddGlobalTestEnvironment(new ProviderEnv);

TEST(ProcessMetrics, ReportedAndFullVisits) {
  ASSERT_TRUE(SetupMetrics());

  const auto reported = monitoring::CollectFlatSnapshot(nullptr, monitoring::Mode::Reported, false);
  for (const char* k : {"system.cpu.cores", "cpu.process", "cpu.total", "memstats.memory_total", "memstats.rss",
                        "drift.cpu.user.ticks", "drift.cpu.user.time.ms", "drift.cpu.system.ticks",
                        "drift.cpu.system.time.ms", "drift.cpu.total.value", "drift.cpu.total.ticks",
                        "drift.cpu.total.time.ms", "drift.runtime.threads", "drift.handles.open"}) {
    EXPECT_TRUE(Has(reported, k)) << k;
  }
  // These two are reported in full mode only, so their absence here and presence below show that
  // the mode reaches the reporting function.
  EXPECT_FALSE(Has(reported, "memstats.memory_alloc"));
  EXPECT_FALSE(Has(reported, "memstats.gc_next"));
  EXPECT_GT(reported.Ints.at("memstats.rss"), 0);
  EXPECT_GE(reported.Ints.at("drift.runtime.threads"), 1);

  const auto full = monitoring::CollectFlatSnapshot(nullptr, monitoring::Mode::Full, false);
  EXPECT_TRUE(Has(full, "memstats.memory_alloc"));
  EXPECT_TRUE(Has(full, "memstats.gc_next"));
}

double CPUSeconds(clockid_t clock) {
  timespec ts{};
  ::clock_gettime(clock, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// Every figure of a snapshot comes from one sample of the process, so the
// share is what the process used since the snapshot before, in cores.
TEST(ProcessMetrics, ProcessShareIsTheTimeUsedSinceTheSnapshotBefore) {
  ASSERT_TRUE(SetupMetrics());
  // Each run takes a fresh baseline snapshot, so its share covers only its own interval.
  for (int run = 0; run < 3; ++run) {
    (void)monitoring::CollectFlatSnapshot(nullptr, monitoring::Mode::Full, false);
    const auto t0 = std::chrono::steady_clock::now();
    const double used0 = CPUSeconds(CLOCK_PROCESS_CPUTIME_ID);
    const double spun0 = CPUSeconds(CLOCK_THREAD_CPUTIME_ID);
    // Spins on the thread's CPU clock, not on wall time, so 0.3 s of work is done even when the
    // thread is preempted.
    while (CPUSeconds(CLOCK_THREAD_CPUTIME_ID) - spun0 < 0.3) {
    }
    // Taken from the process clock, because the metric also counts the other threads.
    const double used = CPUSeconds(CLOCK_PROCESS_CPUTIME_ID) - used0;
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    const auto snap = monitoring::CollectFlatSnapshot(nullptr, monitoring::Mode::Full, false);
    ASSERT_TRUE(snap.Floats.contains("cpu.process"));
    const double share = snap.Floats.at("cpu.process");
    // The bounds allow a factor of two for tick rounding and timing: 0.3 s used in 0.6 s of wall
    // time is 0.5 cores, so a share between 0.25 and 1 passes.
    EXPECT_GT(share, used / wall / 2) << "run " << run << ": " << used << " s in " << wall << " s";
    EXPECT_LT(share, used / wall * 2) << "run " << run << ": " << used << " s in " << wall << " s";
  }
}

TEST(ProcessMetrics, UnmatchedProcessIsAnError) {
  metric::system::process::Stats ps;
  ps.Procs = {"^no-such-agent$"};
  ASSERT_TRUE(ps.Init());
  auto m = ps.GetOne(::getpid());
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().Text(), base::Sprintf("cannot find matching process for pid=%d", ::getpid()));

  // An unbalanced parenthesis is no valid pattern, so Init has to refuse it.
  ps.Procs = {"("};
  EXPECT_FALSE(ps.Init());
}

TEST(HostCPU, PercentagesBetweenSamples) {
  const hostgauge::Cpu zero{};
  hostgauge::Cpu a;
  a.User = 100;
  a.Sys = 100;
  a.Idle = 600;
  a.Wait = 200;
  // Since boot: idle and I/O wait take 80% of 2 cores.
  auto p = metric::system::cpu::CpuPercentages(zero, a, 2);
  // The sample sums to 1000, of which 800 is idle or waiting: 200 / 1000 * 2 cores = 0.4. User
  // alone gives 100 / 1000 * 2 = 0.2.
  EXPECT_DOUBLE_EQ(p.Total, 0.4);
  EXPECT_DOUBLE_EQ(p.User, 0.2);
  // No time passed, or a sample missing: all zero.
  EXPECT_DOUBLE_EQ(metric::system::cpu::CpuPercentages(a, a, 2).Total, 0);
  EXPECT_DOUBLE_EQ(metric::system::cpu::CpuPercentages(std::nullopt, a, 2).Total, 0);
}

}  // namespace
}  // namespace keelson::cmd::instance
