#pragma once

// System CPU percentages from two successive samples of the CPU counters.

#include <optional>

#include "base/error.h"
#include "hostgauge/hostgauge.h"

namespace keelson::metric::system::cpu {

// Logical CPUs, taken once.
int NumCores();

// Each counter's share of the interval's CPU time times the CPU count (0 to
// the number of CPUs), rounded to 4 places.
struct Percentages {
  double User = 0, System = 0, Idle = 0, IOWait = 0, IRQ = 0, Nice = 0, SoftIRQ = 0, Steal = 0, Total = 0;
  friend bool operator==(const Percentages&, const Percentages&) = default;
};

Percentages CpuPercentages(const std::optional<hostgauge::Cpu>& s0, const std::optional<hostgauge::Cpu>& s1,
                           int num_cpu);

struct Metrics {
  std::optional<hostgauge::Cpu> previousSample, currentSample;
  Percentages GetPercentages() const { return CpuPercentages(previousSample, currentSample, NumCores()); }
};

// Holds the last sample; no lock: callers serialise Sample.
class Monitor {
 public:
  // Measures from the previous sample; the first from the all-zero record,
  // so it gives the averages since the counters began. A failed reading
  // leaves the window as it was.
  base::Result<Metrics> Sample();

 private:
  hostgauge::Cpu last_{};
};

inline Monitor GetMonitor() { return Monitor(); }

}  // namespace keelson::metric::system::cpu
