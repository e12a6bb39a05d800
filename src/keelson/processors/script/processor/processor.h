#pragma once

// The "processor" module of scripts: constructors of native processors
// (called directly, not through the registry: no `when`, no key checks) and
// Chain, which strings native processors and script functions into one
// runnable step.

#include <string>
#include <string_view>
#include <vector>

#include <duktape.h>

#include "base/error.h"
#include "keelson/processors/processors.h"

namespace keelson::processors::script::processor {

// Files a constructor under its script name (a second filing replaces the
// first); only while the program starts.
void SetConstructor(std::string name, Constructor c);
// The script names, in byte order.
std::vector<std::string> Names();

// Fills the module object's exports.
base::Status Require(duk_context* ctx, duk_idx_t module);

// Files the constructors of the field-editing and enrichment processors and
// the module; later calls do nothing.
void Register();

}  // namespace keelson::processors::script::processor
