#pragma once

// The developer command "generate": module, fileset and fields.yml
// skeletons for new fileset modules.

#include <memory>
#include <string>

#include "keelson/cmd/command.h"

namespace marram::cmd {

// The path flags default to home (the program's directory).
std::unique_ptr<keelson::cmd::Command> GenGenerateCmd(const std::string& home);

}  // namespace marram::cmd
