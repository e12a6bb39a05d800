#pragma once

// What an application hands the framework to become an agent, and the
// seams through which start-up reaches components that plug in later
// (keystore, index management, client processing).

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "keelson/common/config.h"
#include "keelson/drift/drifter.h"
#include "keelson/drift/info.h"
#include "keelson/logp/logp.h"
#include "keelson/outputs/registry.h"
#include "keelson/publisher/processing/processing.h"

namespace keelson::cmd::instance {

// The open keystore; the keystore package provides the real one.
class Keystore {
 public:
  virtual ~Keystore() = default;
};
// Opens the keystore of section (none when absent); default_path is the
// file to use when the section names none.
using KeystoreFactory =
    std::function<base::Result<std::shared_ptr<Keystore>>(const common::Config& section, const std::string& default_path)>;
// Replaces the stand-in, which opens no keystore.
void SetKeystoreFactory(KeystoreFactory f);

// Index-management support, which the outputs use as their index manager.
using IndexManagementFactory = std::function<base::Result<std::shared_ptr<outputs::IndexManager>>(
    const drift::Info& info, const common::Config& cfg)>;

// Builds the processing chain of every pipeline client.
using ProcessingFactory = publisher::processing::SupportFactory;

class Drift;

// The points of the start-up where components that come with the agent
// start: profiling before the drifter is made, then the metrics log
// reporter, the stats endpoint and the sidecar watcher once it exists.
enum class LaunchStep { kProfiling, kMetricsReporter, kStatsEndpoint, kSidecarWatcher };

// Starts a component; the drifter is null at kProfiling. The function it
// returns (may be empty) runs when the agent ends, last started first. An
// error ends the start-up.
using LaunchHook = std::function<base::Result<std::function<void()>>(Drift& d, const std::shared_ptr<drift::Drifter>& drifter)>;

// Adds hook at step; hooks of one step run in the order added. Call before
// the command tree runs.
void RegisterLaunchHook(LaunchStep step, LaunchHook hook);

// Runs once when the running agent is asked to stop, before the drifter's
// Stop, on the thread that received the request: for work that no stop
// token reaches (a script's loop) and that would hold the stop up. Hooks
// run in the order added and must return at once. Call before the command
// tree runs.
void RegisterStopHook(std::function<void()> hook);

struct MonitoringSettings {
  std::string default_username;
  int format = 0;
};

struct Settings {
  std::string name;          // program, root command and configuration file stem
  std::string index_prefix;  // empty: name
  std::string version;       // empty: the version file
  // The application name the field definitions are registered under;
  // empty: name.
  std::string fields_application;
  MonitoringSettings monitoring;
  // Names of process-wide flags the run command adopts besides its own.
  std::vector<std::string> run_flags;
  common::Config config_overrides;  // merged beneath the files; may be none
  bool disable_config_resolver = false;
  IndexManagementFactory index_management;  // empty: none; the built-in outputs select no index
  ProcessingFactory processing;             // empty: the default support, normalising events
};

// The choices of the setup command; accepted and not acted on.
struct SetupSettings {
  bool dashboard = false;
  bool machine_learning = false;
  bool pipeline = false;
  bool index_management = false;
};

}  // namespace keelson::cmd::instance
