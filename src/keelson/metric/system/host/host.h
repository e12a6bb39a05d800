#pragma once

// Host facts as an event field map and as the "host" variable of the
// "state" namespace.

#include "hostprobe/hostprobe.h"
#include "keelson/common/mapstr.h"
#include "keelson/monitoring/registry.h"

namespace keelson::metric::system::host {

// host.hostname, host.architecture and host.os (platform, version, family,
// name, kernel), then host.id, host.containerized, host.os.codename and
// host.os.build where present. Never host.name.
common::MapStr MapHostInfo(const hostprobe::types::HostInfo& info);

// Opens and closes its own group; a host reported with an error leaves the
// group empty.
void ReportInfo(monitoring::Mode mode, monitoring::Visitor& v);
void ReportInfoFrom(const hostprobe::internal::registry::Registry& r, monitoring::Visitor& v);

}  // namespace keelson::metric::system::host
