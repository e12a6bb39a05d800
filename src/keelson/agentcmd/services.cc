#include "keelson/agentcmd/services.h"

#include "keelson/logp/logp.h"

namespace keelson::agentcmd {
namespace {

// Present and not switched off.
base::Result<bool> On(const common::Config& section) {
  if (!section) return false;
  return section.Enabled();
}

}  // namespace

RunServices::~RunServices() {
  watcher_.reset();
  endpoint_.reset();
  reporter_.reset();
  profiling_.reset();
}

base::Result<std::unique_ptr<RunServices>> RunServices::BeforeRun(pprof::Options opts) {
  std::unique_ptr<RunServices> s(new RunServices());
  auto p = pprof::BeforeRun(std::move(opts));
  if (!p) return base::Unexpected(p.error());
  s->profiling_ = std::move(*p);
  return s;
}

base::Status RunServices::Start(const drift::Info& info, const ServiceSections& sections, std::function<void()> stop,
                                const std::string& marker_dir, sidecar::Options sidecar_opts) {
  auto metrics_on = On(sections.logging_metrics);
  if (!metrics_on) return base::Unexpected(metrics_on.error());
  if (*metrics_on) {
    auto r = monitoring::report::log::MakeReporter(info, sections.logging_metrics);
    if (!r) return base::Unexpected(r.error());
    reporter_ = std::move(*r);
  }
  auto http_on = On(sections.http);
  if (!http_on) return base::Unexpected(http_on.error());
  if (*http_on) endpoint_ = api::Start(sections.http);

  if (info.system == management::SystemType::SystemSidecar) {
    auto w = sidecar::ContainerAliveWatch(marker_dir, std::move(stop), std::move(sidecar_opts));
    if (!w) {
      logp::Err("container alive watcher err: %v", w.error());
    } else {
      watcher_ = std::move(*w);
    }
  }
  return {};
}

}  // namespace keelson::agentcmd
