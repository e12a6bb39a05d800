#pragma once

// The log input's seams: the harvester it starts (replaceable by tests) and
// the autodiscover manager, which its own package installs at start-up.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "keelson/common/config.h"
#include "keelson/common/mapstr.h"
#include "marram/channel/channel.h"
#include "marram/harvester/harvester.h"
#include "marram/input/file/state.h"
#include "marram/input/log/harvester.h"
#include "marram/util/data.h"

namespace marram::input::log {

struct config;

// The log harvester as the input drives it.
class LogHarvester : public harvester::Harvester {
 public:
  // Opens the source, checks its identity, seeks to the state's offset and
  // builds the reader chain.
  virtual base::Status Setup() = 0;
  // Stores the state as in progress and sends it as a state-only update.
  virtual void SendStateUpdate() = 0;
  // Called once when the harvester's run ends.
  virtual void SetTerminateCallback(std::function<void()> f) = 0;
  virtual void SetErrorCallback(std::function<void(const std::string&)> f) = 0;
  virtual void SetMeta(keelson::common::MapStr meta) = 0;
  // Where the last state goes once the state publisher is closed.
  virtual void SetStopOutlet(std::shared_ptr<channel::Outleter> outlet) { static_cast<void>(outlet); }
};

// Builds the harvester for one file; by default the log harvester.
using HarvesterFactory = std::function<base::Result<std::shared_ptr<LogHarvester>>(
    const std::string& task_id, const config& cfg, file::State state, file::States* states, PublishState publish,
    OutletFactory outlet)>;

// The autodiscover manager of one task.
class Autodiscover {
 public:
  virtual ~Autodiscover() = default;
  virtual void Start() = 0;
  virtual void Stop() = 0;
};

// The input's two callbacks, as the autodiscover manager calls them.
struct Adapter {
  std::function<void(const std::map<std::string, keelson::common::Config>&)> reload;
  std::function<std::vector<std::string>(const std::vector<std::string>&)> cleanup;
  base::Status Reload(const std::map<std::string, keelson::common::Config>& configs) const {
    reload(configs);
    return {};
  }
  std::vector<std::string> CleanupConfig(const std::vector<std::string>& ids) const { return cleanup(ids); }
};

using AutodiscoverFactory = std::function<base::Result<std::unique_ptr<Autodiscover>>(
    const std::string& task_id, Adapter adapter, const keelson::common::Config& settings,
    std::function<void(const std::string&)> error_callback)>;

// An empty factory restores the default.
void SetHarvesterFactory(HarvesterFactory f);
const HarvesterFactory& HarvesterMaker();
void SetAutodiscoverFactory(AutodiscoverFactory f);
const AutodiscoverFactory& NewAutodiscover();
// What the factory would refuse of an `autodiscover` section, found without
// building it; installed beside the factory.
using AutodiscoverCheck = std::function<base::Status(const keelson::common::Config& settings)>;
void SetAutodiscoverCheck(AutodiscoverCheck f);
const AutodiscoverCheck& CheckAutodiscover();

// The kind of the connected container runtime ("docker", "containerd",
// "crio"), empty while none is connected.
std::string CriKind();
void SetCriKind(std::string kind);

}  // namespace marram::input::log
