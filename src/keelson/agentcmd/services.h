#pragma once

// The agent's own services around a run, each started at its launch step
// and ended by the clean-up it returns: profiling before the drifter is
// made, then the metrics log reporter, the stats endpoint and the sidecar
// watcher.

#include <functional>
#include <string>

#include "base/error.h"
#include "keelson/common/config.h"
#include "keelson/drift/info.h"
#include "keelson/pprof/pprof.h"
#include "keelson/sidecar/sidecar.h"

namespace keelson::agentcmd {

using Cleanup = std::function<void()>;

base::Result<Cleanup> StartProfiling(pprof::Options opts);
// Only when the `logging.metrics` section is present and not switched off;
// a bad section fails.
base::Result<Cleanup> StartMetricsReporter(const drift::Info& info, const common::Config& section);
// Only when the `http` section is present and not switched off; serving
// errors are logged.
base::Result<Cleanup> StartStatsEndpoint(const common::Config& section);
// Only for a sidecar; a missing marker directory or a failed look-up is
// logged and the agent runs without the watcher.
base::Result<Cleanup> StartSidecarWatcher(const drift::Info& info, const std::string& marker_dir,
                                          std::function<void()> stop, sidecar::Options opts = {});

// Files the four with the instance's launch steps.
void RegisterLaunchHooks();

}  // namespace keelson::agentcmd
