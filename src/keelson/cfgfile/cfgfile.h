#pragma once

// Finding and merging the agent's configuration: the files named by -c, a
// few built-in path defaults and the command-line overrides (-E and the
// path.* flags) become one tree. Sources merge in a fixed order, later over
// earlier: defaults, the application's overrides, the files, the command
// line.

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "keelson/common/config.h"

namespace keelson::cfgfile {

// Registers c, E, path.home, path.config, path.data and path.logs on the
// process-wide flag set; later calls do nothing.
void RegisterFlags();

// Makes name + ".yml" the default (and only) configuration file, replaced by
// the first -c given.
void ChangeDefaultCfgfileFlag(std::string_view name);

// The configuration files as the command line left them.
const std::vector<std::string>& ConfigFiles();
// The command-line overrides (-E and the path.* flags).
common::Config Overwrites();

// Sets the default home directory from the program path (argv[0]). Call
// after the flags are parsed.
base::Status HandleFlags(std::string_view program);

// Loads path alone when not empty, else every configuration file, relative
// names under path.config, else path.home (both as flags), else the
// process-wide home directory; then merges defaults, overrides (when not
// none), the files and the command line.
base::Result<common::Config> Load(std::string_view path, const common::Config& overrides);

// Debug-prints the command-line overrides and logs the merged tree at info
// level, secrets masked. The configuration is loaded before logging is
// set up, so the start-up calls this once logging is.
void LogLoaded(const common::Config& merged);

}  // namespace keelson::cfgfile
