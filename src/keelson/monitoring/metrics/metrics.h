#pragma once

// The metrics library: one include for its users.

#include "keelson/monitoring/metrics/meter.h"     // IWYU pragma: export
#include "keelson/monitoring/metrics/metric.h"    // IWYU pragma: export
#include "keelson/monitoring/metrics/registry.h"  // IWYU pragma: export
#include "keelson/monitoring/metrics/sample.h"    // IWYU pragma: export
