#pragma once

// The program's built-in second-generation input plug-ins: none yet.

#include <vector>

#include "keelson/logp/logp.h"
#include "marram/input/v2/v2.h"

namespace marram::input::default_inputs {

std::vector<v2::Plugin> Init(const keelson::logp::Logger& log, v2::StateStoreFactory& stores);

}  // namespace marram::input::default_inputs
