#pragma once

// convert: event values changed to one of seven types (integer, long, float,
// double, string, boolean, ip), written back in place, copied or moved to
// another key.

#include "base/error.h"
#include "keelson/common/config.h"
#include "keelson/processors/processors.h"

namespace keelson::processors::convert {

// `fields` [{from, to, type}], `tag`, `ignore_missing`, `fail_on_error`
// (true), `mode` (copy or rename). Every value is read and converted before
// any is written, so a failed conversion leaves the event as it was, and a
// failed write gives it back as before the run.
base::Result<ProcessorPtr> New(const common::Config& section);

// Files "convert"; only the first call registers.
void Register();

}  // namespace keelson::processors::convert
