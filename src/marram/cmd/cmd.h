#pragma once

// The collector's command tree: the framework's root command with the
// collector's settings and creator.

#include <string_view>

#include "keelson/cmd/root.h"

namespace marram::cmd {

inline constexpr std::string_view Name = "skerry";

// Built on first use and kept for the process.
keelson::cmd::DriftsRootCmd& RootCmd();

// A drifter that runs until it is stopped, for tests of the command tree;
// the tree itself runs the collector.
keelson::drift::Creator StandInCreator();

}  // namespace marram::cmd
