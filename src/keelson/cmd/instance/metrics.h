#pragma once

// The agent's metrics about its own process, registered as function
// variables of the root registry: each value is computed when a reader
// visits the registry, on the reader's thread.

#include "base/error.h"

namespace keelson::cmd::instance {

// Registers system.cpu, cpu, memstats, drift.cpu, drift.runtime and, where
// the open handles can be counted, drift.handles. The own process is
// sampled by its PID, whatever name it runs under. A later call (a repeated
// start-up in tests) only starts the process sampling afresh.
base::Status SetupMetrics();

}  // namespace keelson::cmd::instance
