#pragma once

// The "console" module of scripts: debug, info, log, warn and error write
// one line each, formatted by util.format, to the logger
// "processor.javascript".

#include <duktape.h>

#include "base/error.h"

namespace keelson::processors::script::console {

// Fills the module object's exports (loads "util" through require).
base::Status Require(duk_context* ctx, duk_idx_t module);

}  // namespace keelson::processors::script::console
