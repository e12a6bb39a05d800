#pragma once

// The "hints" builder: a default log-input configuration with the hints an
// event carries added to it (multiline settings, line patterns, processors,
// a fileset module, or whole raw configurations), then the event's data
// filled in through the template mapper. Only events with a non-empty
// "host" text get a configuration.

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "keelson/autodiscover/registry.h"
#include "keelson/common/config.h"

namespace marram::autodiscover::builder::hints {

inline constexpr std::string_view kName = "hints";
inline constexpr std::string_view kDefaultKey = "logs";
inline constexpr std::string_view kDefaultPath = "/var/lib/docker/containers/${data.container.id}/*-json.log";

// The fileset names of a fileset module, as the module registry lists them.
using ModuleFilesets = std::function<base::Result<std::vector<std::string>>(const std::string& module)>;
// Opens the module registry (no module sections, no version, no
// command-line modules) for one builder; its error fails the builder.
using RegistryOpener = std::function<base::Result<ModuleFilesets>()>;

struct Config {
  std::string Key = std::string(kDefaultKey);
  keelson::common::Config DefaultConfig;  // type "container", paths [kDefaultPath]

  Config();
  // Reads `key`; a `default_config` holding only `enabled` is merged into
  // the default configuration, any other one replaces it.
  base::Status Unpack(const keelson::common::Config& section);
};

struct FilesetConfig {
  bool Enabled = false;
  std::string Stream = "all";
};

class LogHints final : public keelson::autodiscover::Builder {
 public:
  LogHints(Config config, ModuleFilesets filesets) : config_(std::move(config)), filesets_(std::move(filesets)) {}
  keelson::common::Config CreateConfig(const keelson::common::bus::Event& event) override;

  // The `module` hint without the characters outside letters, digits, "_"
  // and "-".
  std::string getModule(const keelson::common::MapStr& hints) const;
  // Every fileset of the module with its choice; all enabled on "all" when
  // no hint names one.
  std::map<std::string, FilesetConfig> getFilesets(const keelson::common::MapStr& hints,
                                                   const std::string& module) const;

 private:
  Config config_;
  ModuleFilesets filesets_;
};

// The BuilderConstructor over the registry that open gives.
base::Result<std::shared_ptr<keelson::autodiscover::Builder>> NewLogHints(const keelson::common::Config& section,
                                                                          const RegistryOpener& open);

// The fileset module registry over the module directory of the home path.
RegistryOpener ModuleRegistryOpener();

// Files the builder as "hints" in the global registry, over open (by default
// the module registry); a second call does nothing.
void Register(RegistryOpener open = ModuleRegistryOpener());

}  // namespace marram::autodiscover::builder::hints
