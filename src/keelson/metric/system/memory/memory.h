#pragma once

// The machine's memory, as the system-metrics library reads it.

#include "base/error.h"
#include "hostgauge/hostgauge.h"

namespace keelson::metric::system::memory {

using MemStat = hostgauge::Mem;

inline base::Result<MemStat> Get() {
  MemStat m;
  if (auto st = m.Get(); !st) return base::Unexpected(st.error());
  return m;
}

}  // namespace keelson::metric::system::memory
