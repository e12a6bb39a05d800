#pragma once

// The "script" processor: `lang` chooses the language of the script
// (javascript, or js, in any letter case), whose processor reads the rest
// of the section.

#include "base/error.h"
#include "keelson/common/config.h"
#include "keelson/processors/processors.h"

namespace keelson::processors::script {

base::Result<ProcessorPtr> New(const common::Config& section);

// Files "script" in the processor registry, and the session hooks and
// built-in modules (console, path, processor, util) of its scripts; later
// calls do nothing.
void Register();

}  // namespace keelson::processors::script
