#pragma once

// The agent's metrics about its own process, registered as function
// variables of the root registry: each value is computed when a reader
// visits the registry, on the reader's thread.

#include <string_view>

#include "base/error.h"

namespace keelson::cmd::instance {

// Registers system.cpu, cpu, memstats, drift.cpu, drift.runtime and, where
// the open handles can be counted, drift.handles. The process name patterns
// are the agent's name. A later call (a repeated start-up in tests) only
// sets the name patterns anew.
base::Status SetupMetrics(std::string_view name);

}  // namespace keelson::cmd::instance
