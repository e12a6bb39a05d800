#pragma once

// What the log input takes from packages built beside it: the path and glob
// functions, the log harvester and the autodiscover manager. Each is
// installed once at start-up by the package that provides it (tests install
// doubles); the input refuses to build while one it needs is missing.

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
#include "marram/util/data.h"

namespace marram::input::log {

struct config;

// The path functions of the log input; paths use "/" between elements.
struct PathFunctions {
  // A path with one "**" element becomes depth+1 patterns; without one, the
  // path itself; two give "multiple ** in %q".
  std::function<base::Result<std::vector<std::string>>(const std::string& path, int depth)> GlobPatterns;
  // Expands the glob characters of the directory part to existing
  // directories, each joined with the unchanged last element.
  std::function<base::Result<std::vector<std::string>>(const std::string& path)> GlobDirPath;
  // The directory part made absolute, the last element kept as written.
  std::function<base::Result<std::string>(const std::string& path)> Abs;
  // (directory with its trailing "/", last element).
  std::function<std::pair<std::string, std::string>(const std::string& path)> Split;
  std::function<std::string(const std::string& path)> Clean;
  std::function<std::string(const std::string& path)> FromBackSlash;
  // Shell pattern match of a whole path; an error for a malformed pattern.
  std::function<base::Result<bool>(const std::string& pattern, const std::string& path)> Match;
  // Shell pattern expansion, matches of one directory in name order.
  std::function<base::Result<std::vector<std::string>>(const std::string& pattern)> Glob;
};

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
  // For a harvester that set up but never ran (refused by the registry):
  // closes its source and stores its state as finished without sending it.
  virtual void Abandon() = 0;
};

using StatePublisher = std::function<bool(util::Data)>;
using OutletFactory = std::function<std::shared_ptr<channel::Outleter>()>;
using HarvesterFactory = std::function<base::Result<std::shared_ptr<LogHarvester>>(
    const std::string& task_id, const config& cfg, file::State state, file::States* states, StatePublisher publish,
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

void SetPathFunctions(PathFunctions f);
const PathFunctions& Paths();
void SetHarvesterFactory(HarvesterFactory f);
const HarvesterFactory& NewHarvester();
void SetAutodiscoverFactory(AutodiscoverFactory f);
const AutodiscoverFactory& NewAutodiscover();

// The kind of the connected container runtime ("docker", "containerd",
// "crio"), empty while none is connected.
std::string CriKind();
void SetCriKind(std::string kind);

}  // namespace marram::input::log
