#pragma once

// Volume clean-up: the log directories of removed configurations are
// deleted, but only below a configured root that lies strictly below the
// host root, never through a link, and never one a live configuration still
// reads from.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "keelson/autodiscover/adapter.h"
#include "keelson/logp/logp.h"

namespace keelson::autodiscover {

inline constexpr std::string_view kDefaultHostRoot = "/skerry_host";

struct PVManagerConfig {
  bool GCEnabled = false;
  int Tier = 0;
  std::int64_t Quota = 0;
  // Only directories strictly below it are ever removed; empty: none.
  std::string Root;
  std::string HostRoot = std::string(kDefaultHostRoot);

  static constexpr auto Fields() {
    return std::tuple{base::Field("GCEnabled", &PVManagerConfig::GCEnabled).Config("gc_enabled"),
                      base::Field("Tier", &PVManagerConfig::Tier).Config("tier"),
                      base::Field("Quota", &PVManagerConfig::Quota).Config("quota"),
                      base::Field("Root", &PVManagerConfig::Root).Config("root"),
                      base::Field("HostRoot", &PVManagerConfig::HostRoot).Config("host_root")};
  }
};

class VolumeCleaner {
 public:
  virtual ~VolumeCleaner() = default;
  // Removes the directories of the removed configurations that none of the
  // live ones has a path in.
  virtual void GC(const std::vector<common::Config>& removed, const ConfigMap& live) = 0;
};

// The clean-up of cfg; why a switched-on clean-up removes nothing is logged
// once to logger. A null cleaner does nothing.
std::unique_ptr<VolumeCleaner> NewVolumeCleaner(const PVManagerConfig& cfg, const logp::Logger& logger);
std::unique_ptr<VolumeCleaner> NewNoVolumeCleaner();

}  // namespace keelson::autodiscover
