#pragma once

// The metrics registry: one include for its users.

#include "keelson/monitoring/expvar.h"    // IWYU pragma: export
#include "keelson/monitoring/namespace.h"  // IWYU pragma: export
#include "keelson/monitoring/registry.h"   // IWYU pragma: export
#include "keelson/monitoring/snapshot.h"   // IWYU pragma: export
#include "keelson/monitoring/vars.h"       // IWYU pragma: export
