#pragma once

// The time-series marker: events flagged as time series get
// "timeseries.instance", a 64-bit identity hashed from their dimension
// fields.

#include <cstdint>

#include "base/error.h"
#include "base/value.h"
#include "keelson/mapping/mapping.h"
#include "keelson/processors/processors.h"

namespace keelson::processors::timeseries {

// Dimensions are the fields marked as such, or of type keyword, and every
// field under an object-typed prefix whose members are (object_type
// keyword); the first definition of a name decides unless a later one sets
// overwrite. Its text form is "timeseries"; it logs the experimental-feature
// warning once per construction.
ProcessorPtr NewTimeSeriesProcessor(const mapping::Fields& fields);

// The structural FNV-1 (64-bit) hash of a value: texts by their bytes,
// numbers by their little-endian bytes, lists in order, maps by the
// exclusive-or of their entries (so entry order never matters).
base::Result<std::uint64_t> Hash(const base::Value& v);

}  // namespace keelson::processors::timeseries
