#pragma once

// The agent's metrics about its own process, registered as function
// variables of the root registry: each value is computed when a reader
// visits the registry, on the reader's thread.

#include <string_view>

#include "base/error.h"

namespace keelson::cmd::instance {

// Registers system.cpu, cpu, memstats, drift.cpu, drift.runtime and, where
// the open handles can be counted, drift.handles. The process name patterns
// are the agent's name. Runs once per process: a second call finds the
// names used, which is a programming error.
base::Status SetupMetrics(std::string_view name);

}  // namespace keelson::cmd::instance
