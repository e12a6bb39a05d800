#pragma once

// Facts about the machine and its processes, from the registered providers.

#include <memory>

#include "base/value.h"

#include "hostprobe/internal/registry/registry.h"
#include "hostprobe/types/types.h"

namespace hostprobe {

using internal::registry::HostResult;
using types::ErrNotImplemented;

// The host provider's answer; without one, no host and ErrNotImplemented.
HostResult Host(const internal::registry::Registry& r = internal::registry::Default());
base::Result<std::shared_ptr<types::Process>> Process(
    std::int64_t pid, const internal::registry::Registry& r = internal::registry::Default());
base::Result<std::shared_ptr<types::Process>> Self(
    const internal::registry::Registry& r = internal::registry::Default());

// A process as start-up logs it: name, pid, ppid, cwd, exe and start_time
// when its facts can be read, then "seccomp" and "capabilities" when the
// process offers them and they can be read. The arguments are left out, as
// they may hold settings given on the command line. An empty map when
// nothing could be read.
base::Value ProcessReport(const types::Process& p);

}  // namespace hostprobe
