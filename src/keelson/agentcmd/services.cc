/*
 * Starts the agent's side services and hands back, for each, a closure that ends it. A start has
 * three outcomes: an error, an empty Cleanup when there is nothing to end, or a Cleanup that owns
 * the running service. The sidecar watcher turns its own errors into a log line and an empty
 * Cleanup. RegisterLaunchHooks ties the four starts to launch steps, and their arguments are read
 * when a step runs.
 */
#include "keelson/agentcmd/services.h"

#include <memory>

#include "keelson/api/api.h"
#include "keelson/cmd/instance/instance.h"
#include "keelson/cmd/instance/settings.h"
#include "keelson/logp/logp.h"
#include "keelson/monitoring/report/log/log.h"

namespace keelson::agentcmd {
namespace {

// Present and not switched off.
base::Result<bool> On(const common::Config& section) {
  // An absent section counts as off and is not asked for its enabled setting. A bad value there
  // comes back as an error, which callers keep apart from off.
  if (!section) return false;
  return section.Enabled();
}

template <class T>
Cleanup Owning(std::unique_ptr<T> p) {
  // std::function needs a copyable target, which a lambda holding a unique_ptr is not. The
  // shared_ptr makes it copyable and keeps the service alive until the last copy of the Cleanup is
  // gone.
  std::shared_ptr<T> owned(std::move(p));
  return [owned] { owned->Stop(); };
}

}  // namespace

base::Result<Cleanup> StartProfiling(pprof::Options opts) {
  auto p = pprof::BeforeRun(std::move(opts));
  if (!p) return base::Unexpected(p.error());
  std::shared_ptr<pprof::Profiling> owned(std::move(*p));
  return Cleanup([owned] { owned->Cleanup(); });
}

base::Result<Cleanup> StartMetricsReporter(const drift::Info& info, const common::Config& section) {
  auto on = On(section);
  if (!on) return base::Unexpected(on.error());
  // An empty std::function throws when called, so whoever runs the clean-ups has to test it first.
  if (!*on) return Cleanup();
  auto r = monitoring::report::log::MakeReporter(info, section);
  if (!r) return base::Unexpected(r.error());
  return Owning(std::move(*r));
}

base::Result<Cleanup> StartStatsEndpoint(const common::Config& section) {
  auto on = On(section);
  if (!on) return base::Unexpected(on.error());
  if (!*on) return Cleanup();
  // Start returns before the socket is bound, so a port in use does not show up here as an error.
  return Owning(api::Start(section));
}

base::Result<Cleanup> StartSidecarWatcher(const drift::Info& info, const std::string& marker_dir,
                                          std::function<void()> stop, sidecar::Options opts) {
  if (info.system != management::SystemType::SystemSidecar) return Cleanup();
  auto w = sidecar::ContainerAliveWatch(marker_dir, std::move(stop), std::move(opts));
  if (!w) {
    logp::Err("container alive watcher err: %v", w.error());
    return Cleanup();
  }
  // A null watcher without an error means there is nothing to watch; wrapping it would make the
  // Cleanup call Stop on null.
  if (!*w) return Cleanup();
  return Owning(std::move(*w));
}

void RegisterLaunchHooks() {
  namespace inst = cmd::instance;
  using Drifter = std::shared_ptr<drift::Drifter>;
  // FromFlags is called inside the hook, so the flags are read at launch and not at registration.
  inst::RegisterLaunchHook(inst::LaunchStep::kProfiling,
                           [](inst::Drift&, const Drifter&) { return StartProfiling(pprof::FromFlags()); });
  inst::RegisterLaunchHook(inst::LaunchStep::kMetricsReporter, [](inst::Drift& d, const Drifter&) {
    return StartMetricsReporter(d.info, d.config.logging_metrics);
  });
  inst::RegisterLaunchHook(inst::LaunchStep::kStatsEndpoint,
                           [](inst::Drift& d, const Drifter&) { return StartStatsEndpoint(d.config.http); });
  inst::RegisterLaunchHook(inst::LaunchStep::kSidecarWatcher, [](inst::Drift& d, const Drifter& drifter) {
    // The callback holds the drifter weakly, so the watcher does not prolong its life. If the
    // drifter is already gone, lock gives null and nothing is stopped.
    std::weak_ptr<drift::Drifter> weak = drifter;
    return StartSidecarWatcher(d.info, std::string(sidecar::kMarkerDir), [weak] {
      if (auto dr = weak.lock()) dr->Stop();
    });
  });
}

}  // namespace keelson::agentcmd
