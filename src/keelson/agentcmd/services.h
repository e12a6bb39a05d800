#pragma once

// The agent's own services around a run: profiling from just before the
// drifter is made, then the metrics log reporter, the stats endpoint and
// the sidecar watcher once it exists. Destroying the object stops and joins
// all of them, in reverse order.

#include <functional>
#include <memory>
#include <string>

#include "base/error.h"
#include "keelson/api/api.h"
#include "keelson/common/config.h"
#include "keelson/drift/info.h"
#include "keelson/monitoring/report/log/log.h"
#include "keelson/pprof/pprof.h"
#include "keelson/sidecar/sidecar.h"

namespace keelson::agentcmd {

struct ServiceSections {
  common::Config logging_metrics;  // none: no reporter
  common::Config http;             // none: no endpoint
};

class RunServices {
 public:
  ~RunServices();

  // Profiling as the flags ask; call before the drifter is created.
  static base::Result<std::unique_ptr<RunServices>> BeforeRun(pprof::Options opts = pprof::FromFlags());

  // Starts what the sections enable and, for a sidecar, the watcher of
  // marker_dir calling stop; a bad `logging.metrics` section fails.
  base::Status Start(const drift::Info& info, const ServiceSections& sections, std::function<void()> stop,
                     const std::string& marker_dir = std::string(sidecar::kMarkerDir),
                     sidecar::Options sidecar_opts = {});

  api::Server* Endpoint() const { return endpoint_.get(); }

 private:
  RunServices() = default;

  std::unique_ptr<pprof::Profiling> profiling_;
  std::unique_ptr<monitoring::report::log::Reporter> reporter_;
  std::unique_ptr<api::Server> endpoint_;
  std::unique_ptr<sidecar::Watcher> watcher_;
};

}  // namespace keelson::agentcmd
