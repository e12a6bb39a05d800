#pragma once

// extract_array: chosen elements of a list field copied into named fields.

#include "base/error.h"
#include "keelson/common/config.h"
#include "keelson/processors/processors.h"

namespace keelson::processors::extract_array {

// `field`, `mappings` (target key to element index), `ignore_missing`,
// `omit_empty`, `overwrite_keys`, `fail_on_error` (true): with it a failed
// mapping gives the event back as it was.
base::Result<ProcessorPtr> New(const common::Config& section);

// Files "extract_array" with its key checks; only the first call registers.
void Register();

}  // namespace keelson::processors::extract_array
