#pragma once

// What start-up tells about the host and the process until the host
// information library exists: a few facts from the kernel and /proc.

#include "keelson/monitoring/registry.h"

namespace keelson::cmd::instance {

// The "host" function variable of the "state" namespace: name,
// architecture, operating system, machine ID, containerised.
void ReportHostInfo(monitoring::Mode mode, monitoring::Visitor& v);

}  // namespace keelson::cmd::instance
