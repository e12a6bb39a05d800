#pragma once

// The one place where the agent's logging is configured: the "logging"
// section, the agent's identity and the flags -e, -v and -d become the
// logging settings, which Logging installs.

#include <string>
#include <vector>

#include "base/error.h"
#include "keelson/common/config.h"
#include "keelson/drift/info.h"
#include "keelson/logp/logp.h"

namespace keelson::logp::configure {

// The values of the command-line flags that act on logging.
struct Flags {
  bool to_stderr = false;               // -e
  bool verbose = false;                 // -v
  std::vector<std::string> selectors;   // -d, one element per occurrence
};

// The flags as the command line set them.
Flags CommandLineFlags();

// The flags' effect on settings: -e writes to standard error over every
// other output, -v lifts warning, error and critical to info, and each -d
// value is split at "," into selectors and turns the level to debug.
void ApplyFlags(logp::Config& cfg, const Flags& flags);

// The settings from the defaults, the agent's name, the "logging" section
// (none when absent) and flags. Without a section, container system types
// log to standard error instead of files.
base::Result<logp::Config> BuildConfig(const drift::Info& info, const common::Config& section, const Flags& flags);

// BuildConfig with the command-line flags, then Configure.
base::Status Logging(const drift::Info& info, const common::Config& section, const logp::Options& opts = {});

}  // namespace keelson::logp::configure
