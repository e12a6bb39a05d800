#pragma once

// decode_csv_fields: a text field holding one CSV record becomes a list of
// texts.

#include "base/error.h"
#include "keelson/common/config.h"
#include "keelson/processors/processors.h"

namespace keelson::processors::decode_csv_fields {

// `fields` (source key to target key), `separator` (one character, ","),
// `trim_leading_space`, `overwrite_keys`, `ignore_missing`, `fail_on_error`
// (true): with it a failed field gives the event back as it was.
base::Result<ProcessorPtr> NewDecodeCSVField(const common::Config& section);

// Files "decode_csv_fields" with its key checks; only the first call
// registers.
void Register();

}  // namespace keelson::processors::decode_csv_fields
