#pragma once

// The hook through which start-up obtains the central configuration
// manager: factories filed in the feature registry under the namespace
// "keelson.management", and a do-nothing manager when none is.

#include <memory>
#include <string_view>

#include "base/error.h"
#include "keelson/feature/feature.h"

namespace keelson::common {
class Config;
}

namespace keelson::management {

// The agent's identity as the manager sees it; defined beside SystemType.
struct AgentInfo;

class ConfigManager {
 public:
  virtual ~ConfigManager() = default;
  virtual base::Status CheckRawConfig(const common::Config& cfg) = 0;
  virtual bool Enabled() const = 0;
  virtual void Start() = 0;
  virtual void Stop() = 0;
};

// Builds the manager from the management section and the agent identity. A
// plain function, so that registering it twice is recognised as the same.
using FactoryFunc = base::Result<std::shared_ptr<ConfigManager>> (*)(const common::Config& cfg,
                                                                     const AgentInfo& info);

inline constexpr std::string_view Namespace = "keelson.management";

// Files the factory in the global feature registry; a failure stops the
// program.
void Register(std::string_view name, FactoryFunc factory, feature::Stability stability);
// The first registered factory, else the do-nothing one.
FactoryFunc Factory();

// The do-nothing manager: not enabled, accepts every configuration, and its
// Start and Stop do nothing. NilFactory ignores its arguments and returns it.
std::shared_ptr<ConfigManager> NilManager();
base::Result<std::shared_ptr<ConfigManager>> NilFactory(const common::Config& cfg, const AgentInfo& info);

}  // namespace keelson::management
