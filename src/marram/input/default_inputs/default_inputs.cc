#include "marram/input/default_inputs/default_inputs.h"

namespace marram::input::default_inputs {

std::vector<v2::Plugin> Init(const keelson::logp::Logger&, v2::StateStoreFactory&) { return {}; }

}  // namespace marram::input::default_inputs
