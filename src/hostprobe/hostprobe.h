#pragma once

// Facts about the machine and its processes, from the registered providers.

#include <memory>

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

}  // namespace hostprobe
