#pragma once

// The time-series marker: events flagged as time series get
// "timeseries.instance", a number hashed from their dimension fields.

#include "keelson/mapping/mapping.h"
#include "keelson/processors/processors.h"

namespace keelson::processors::timeseries {

// Dimensions are the fields marked as such or of type keyword, and every
// field under an object-typed prefix. Its text form is "timeseries".
ProcessorPtr NewTimeSeriesProcessor(const mapping::Fields& fields);

}  // namespace keelson::processors::timeseries
