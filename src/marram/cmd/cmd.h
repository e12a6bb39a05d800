#pragma once

// The collector's command tree: the framework's root command with the
// collector's settings and creator.

#include <string_view>

#include "keelson/cmd/root.h"

namespace marram::cmd {

inline constexpr std::string_view Name = "skerry";

// Built on first use and kept for the process.
keelson::cmd::DriftsRootCmd& RootCmd();

// The creator the tree runs: a drifter that runs until it is stopped. It
// stands in for the collector until the collector exists.
keelson::drift::Creator StandInCreator();

}  // namespace marram::cmd
