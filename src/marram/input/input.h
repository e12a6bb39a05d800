#pragma once

// First-generation inputs: the registry of input constructors by type name,
// and the runner that turns one task's "input" section into a running input
// with its registrar, acknowledgement handler and outlets.

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <tuple>
#include <vector>

#include "base/error.h"
#include "base/record.h"
#include "keelson/common/chan/chan.h"
#include "keelson/common/config.h"
#include "keelson/common/mapstr.h"
#include "keelson/factory/factory.h"
#include "keelson/logp/logp.h"
#include "keelson/monitoring/registry.h"
#include "marram/channel/channel.h"
#include "marram/input/acker.h"
#include "marram/input/file/state.h"
#include "marram/registrar/registrar.h"

namespace marram::input {

class Input {
 public:
  virtual ~Input() = default;
  // One scan; returns.
  virtual void Run() = 0;
  // Asks the input to stop.
  virtual void Stop() = 0;
  // Stops the input and returns when its harvesters have ended.
  virtual void Wait() = 0;
};

struct Context {
  std::string TaskID;
  // A copy of the task's stored states, taken when the input is made.
  std::vector<file::State> States;
  // Closed when this input is to stop.
  keelson::common::chan::Chan<bool> Done;
  // Closed when the whole collector stops.
  keelson::common::chan::Chan<bool> DriftDone;
  keelson::common::MapStrPointer DynamicFields;
  std::optional<std::map<std::string, std::string>> Meta;
};

using Constructor = std::function<base::Result<std::unique_ptr<Input>>(
    const keelson::common::Config& cfg, channel::Connector connector, const Context& ctx)>;

// Filled while the program starts, read afterwards.
base::Status Register(std::string_view name, Constructor constructor);
const Constructor* GetFactory(std::string_view name);

// How far a check of an input section goes.
enum class CheckDepth {
  // The settings alone, nothing built: a task's start, before it builds
  // anything, so that it fails as the configuration test does.
  kSettings,
  // Also what a start builds from them (processors, the network server
  // unstarted, autodiscover providers), dropped again: the configuration
  // test. Nothing is left running.
  kBuild,
};

// What a type can tell from an input section, so that settings its inputs
// would refuse are reported before the task starts.
using SettingsCheck = std::function<base::Status(const keelson::common::Config& cfg, CheckDepth depth)>;
base::Status RegisterSettingsCheck(std::string_view name, SettingsCheck check);
// What a start of the section would refuse before reading any file: the
// runner's settings (type, scan_frequency), the check of the section's type
// ("log" when it names none; a type without one passes) and the settings of
// its outlets (fields, tags; processors are built at kBuild only).
base::Status CheckSettings(const keelson::common::Config& cfg, CheckDepth depth);
// Fails as the runner does for a type no constructor is registered for.
base::Status CheckType(std::string_view type);

// A built-in plug-in record for the loader "marram.input".
struct InputPlugin {
  std::string name;
  Constructor factory;
};
// Registers the loader "marram.input"; a failure stops the program.
void RegisterPluginLoader();

// Read from every input section over the defaults.
struct InputConfig {
  std::chrono::nanoseconds ScanFrequency = std::chrono::seconds(10);
  std::string Type = "log";

  static constexpr auto Fields() {
    return std::tuple{
        base::Field("ScanFrequency", &InputConfig::ScanFrequency).Config("scan_frequency").Validate("min=0,nonzero"),
        base::Field("Type", &InputConfig::Type).Config("type"),
    };
  }
};

// The metrics registry "input" under the "state" namespace: one child per
// running task.
std::shared_ptr<keelson::monitoring::Registry> InputRegistries();

// The registry "inputErrs" under "keelson" of the default registry: one
// sub-registry per task, named by its (checked) task ID, whose function
// variable "errors" gives the input's error texts to the heartbeat.
std::shared_ptr<keelson::monitoring::Registry> InputErrsRegistry();

// What Create hands to New.
struct LoadContext {
  std::string TaskID;
  keelson::common::chan::Chan<bool> DriftDone;
  keelson::common::chan::Chan<bool> OutDone;
  std::shared_ptr<registrar::Registrar> Registrar;
  keelson::common::MapStrPointer DynamicFields;
  std::shared_ptr<EventCounter> Events;
  std::shared_ptr<FinishedLogger> Finished;
  std::shared_ptr<RegistrarLogger> RegistrarChannel;
  // How long Stop waits for events in flight.
  std::chrono::nanoseconds DrainTimeout = std::chrono::seconds(10);
};

class Runner final : public keelson::factory::InputRunner {
 public:
  static base::Result<std::unique_ptr<Runner>> New(const keelson::common::Config& cfg, channel::Connector connector,
                                                   LoadContext ctx);
  ~Runner() override;

  base::Status Reload(const keelson::common::Config& cfg) override;
  void Start() override;
  void Stop() override;
  std::string String() const override;

  EventCounter& Events() { return *ctx_.Events; }

 private:
  Runner(channel::Connector connector, LoadContext ctx);
  base::Status MakeInput(const keelson::common::Config& cfg);
  void Run();
  // Closes done and waits for the scan thread; true when no event is still
  // in flight after the drain.
  bool StopAndDrain();
  void Release();

  std::string id_;
  InputConfig config_;
  std::unique_ptr<Input> input_;
  keelson::common::chan::Chan<bool> done_{0};
  channel::Connector outlet_;
  LoadContext ctx_;
  std::thread scan_;
  bool started_ = false;
  bool released_ = false;
  keelson::logp::Logger log_;
};

// The collector's input factory: per task the settings check, then a
// registrar, the acknowledgement handler, the outlet factory and the input
// by its type.
class RunnerFactory final : public keelson::factory::InputFactory {
 public:
  RunnerFactory(registrar::RegistrarFactory registrars, keelson::common::chan::Chan<bool> drift_done,
                std::chrono::nanoseconds drain_timeout = std::chrono::seconds(10))
      : registrars_(std::move(registrars)), drift_done_(std::move(drift_done)), drain_timeout_(drain_timeout) {}

  base::Result<std::unique_ptr<keelson::factory::InputRunner>> Create(
      std::string_view task_id, std::shared_ptr<keelson::factory::Pipeline> pipeline,
      const keelson::common::Config& cfg, keelson::common::MapStrPointer dynamic_fields) override;

 private:
  registrar::RegistrarFactory registrars_;
  keelson::common::chan::Chan<bool> drift_done_;
  std::chrono::nanoseconds drain_timeout_;
};

}  // namespace marram::input
