#pragma once

// What start-up uses of the host information library: the host and the own
// process as records for the start-up lines, and the "host" report of the
// "state" namespace. The application installs them with SetHostProbe; left
// empty, the lines and the report are left out.

#include <functional>

#include "base/error.h"
#include "base/value.h"
#include "keelson/monitoring/registry.h"
#include "keelson/monitoring/vars.h"

namespace keelson::cmd::instance {

struct HostProbe {
  // The host record of "Host info"; an error leaves the line out.
  std::function<base::Result<base::Value>()> host;
  // The own process (name, pid, ppid, cwd, exe, ...) of "Process info".
  std::function<base::Result<base::Value>()> self;
  // The function variable "host" of the "state" namespace.
  monitoring::VisitFunc report_info;
};

void SetHostProbe(HostProbe probe);
const HostProbe& GetHostProbe();

}  // namespace keelson::cmd::instance
