#pragma once

// Turns a command-line start into a running agent: the agent record and its
// identity, configuration, paths, logging, the stored agent ID, the
// configuration manager, then the drifter, which runs until it is stopped.
// Every start-up failure comes back as one error, reported as
// "Exiting: %v".

#include <memory>
#include <optional>
#include <string>

#include "base/error.h"
#include "keelson/common/config.h"
#include "keelson/drift/drift.h"
#include "keelson/cmd/instance/settings.h"
#include "keelson/cmd/instance/sysinfo.h"
#include "keelson/paths/paths.h"
#include "platform/lock.h"

namespace keelson::cmd::instance {

inline constexpr int kDefaultMaxProcs = 1;

// The settings the instance reads from the whole configuration.
struct DriftConfig {
  std::string name;
  std::int64_t max_procs = kDefaultMaxProcs;
  common::Config seccomp;
  common::Config http;
  paths::Path path;
  common::Config logging;
  common::Config logging_metrics;
  common::Config keystore;
  common::Config qsuite_monitoring;
  common::Config monitoring;
  common::Config management;
};

class Drift : public drift::Drift {
 public:
  DriftConfig config;
  common::Config raw_config;
  std::shared_ptr<outputs::IndexManager> idx_supporter;  // may be null
  std::shared_ptr<Keystore> keystore;
  std::shared_ptr<publisher::processing::Supporter> processing;
  // The field-definition text registered under the agent's name; none when
  // nothing is registered under it.
  std::optional<std::string> fields;

  // Parses the command line again, then configures; the first error.
  base::Status InitWithSettings(const Settings& settings);
  // InitWithSettings and the drifter; prints "Config OK".
  base::Status TestConfig(const Settings& settings, const drift::Creator& creator);
  base::Status Setup(const drift::Creator& creator, const SetupSettings& setup, const Settings& settings);

  // The agent ID stored in path, or the current one stored there.
  base::Status LoadMeta(const std::string& path);

 private:
  // Only run takes it: one agent per data directory.
  bool lock_data_ = false;
  std::unique_ptr<platform::DirLock> data_lock_;

  friend base::Status Run(const drift::Creator& creator, const Settings& settings);
  base::Status Configure(const Settings& settings);
  base::Status Launch(const Settings& settings, const drift::Creator& creator);
  base::Result<std::shared_ptr<drift::Drifter>> CreateDrifter(const drift::Creator& creator);
  void LogSystemInfo();
};

// The program path and arguments start-up parses (argv without changes).
void SetCommandLine(std::vector<std::string> argv);
const std::vector<std::string>& CommandLine();

base::Result<std::unique_ptr<Drift>> NewDrift(const std::string& name, const std::string& index_prefix,
                                              const std::string& version,
                                              const std::string& fields_application = std::string());
base::Result<std::unique_ptr<Drift>> NewInitializedDrift(const Settings& settings);

// Runs the agent until its drifter stops; the error is already reported.
base::Status Run(const drift::Creator& creator, const Settings& settings);

// Nothing for success and the graceful exit; otherwise logs and prints
// "Exiting: %v" and gives the error back.
base::Status HandleError(base::Status st);

// The deployment kind from the container tag: daemonset 2, sidecar 3,
// compared without regard to case, otherwise this host's kind.
management::SystemType SystemTypeFromTag(const char* tag);

// The first non-loopback IPv4 address of the interfaces, or empty.
std::string InternalIP();

}  // namespace keelson::cmd::instance
