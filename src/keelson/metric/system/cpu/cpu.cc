/*
 * Turns the difference between two CPU counter samples into rounded shares, with Monitor keeping
 * the last sample as the next baseline.
 */
#include "keelson/metric/system/cpu/cpu.h"

#include "keelson/common/util.h"
#include "platform/procfs/procfs.h"

namespace keelson::metric::system::cpu {

int NumCores() {
  static const int n = static_cast<int>(platform::procfs::OnlineCPUs());
  return n;
}

Percentages CpuPercentages(const std::optional<hostgauge::Cpu>& s0, const std::optional<hostgauge::Cpu>& s1,
                           int num_cpu) {
  if (!s0 || !s1) return {};
  const std::uint64_t interval = s1->Total() - s0->Total();
  if (interval == 0) return {};
  auto share = [&](std::uint64_t v0, std::uint64_t v1) {
    // The unsigned difference wraps when a counter falls; the signed cast turns it negative, so 5
    // to 2 gives -3.
    const auto delta = static_cast<std::int64_t>(v1 - v0);
    return common::Round(static_cast<double>(delta) / static_cast<double>(interval) * num_cpu, 4);
  };
  Percentages p;
  p.User = share(s0->User, s1->User);
  p.System = share(s0->Sys, s1->Sys);
  p.Idle = share(s0->Idle, s1->Idle);
  p.IOWait = share(s0->Wait, s1->Wait);
  p.IRQ = share(s0->Irq, s1->Irq);
  p.Nice = share(s0->Nice, s1->Nice);
  p.SoftIRQ = share(s0->SoftIrq, s1->SoftIrq);
  p.Steal = share(s0->Stolen, s1->Stolen);
  // Busy time is what idle and I/O wait leave: 4 CPUs with Idle 3 and IOWait 0 give 1.
  p.Total = common::Round(num_cpu - (p.Idle + p.IOWait), 4);
  return p;
}

base::Result<Metrics> Monitor::Sample() {
  hostgauge::Cpu current;
  if (auto st = current.Get(); !st) return base::Unexpected(st.error());
  // Pair the samples before last_ is overwritten, or the interval would be empty.
  Metrics m{last_, current};
  last_ = current;
  return m;
}

}  // namespace keelson::metric::system::cpu
