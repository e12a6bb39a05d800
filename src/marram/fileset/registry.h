#pragma once

// The module registry: which modules and filesets are enabled, from the
// module sections of the configuration, the "modules" and "-M" flags and
// what the module directory holds, with each fileset's settings after the
// -M overrides ("*" standing for every module or fileset; the most specific
// override wins). Built once by one thread and only read afterwards.

#include <map>
#include <optional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "keelson/common/config.h"
#include "keelson/mlimporter/mlimporter.h"
#include "keelson/monitoring/vars.h"
#include "marram/fileset/fileset.h"

namespace marram::fileset {

// Module name -> fileset name -> override tree.
class ModuleOverrides {
 public:
  ModuleOverrides() = default;
  explicit ModuleOverrides(std::map<std::string, std::map<std::string, vine::ConfigPtr>> m) : m_(std::move(m)) {}

  // The overrides that apply to module/fileset, most general first: "*"
  // under "*", "*" under the module, the fileset under the module.
  std::vector<keelson::common::Config> Get(std::string_view module, std::string_view fileset) const;
  bool Empty() const { return m_.empty(); }

 private:
  std::map<std::string, std::map<std::string, vine::ConfigPtr>> m_;
};

// The module names of a "modules" flag text (split at commas, none when
// empty) and the overrides of an -M tree (none when it is null or empty).
struct ModulesCLIConfig {
  std::vector<std::string> modules;
  std::optional<ModuleOverrides> overrides;
};
base::Result<ModulesCLIConfig> ParseModulesCLIConfig(std::string_view modules_flag,
                                                     const keelson::common::Config& overrides);
// The same over the process's "modules" and "M" flags.
base::Result<ModulesCLIConfig> GetModulesCLIConfig();

// One module section into its settings: "module", "enabled" and one
// FilesetConfig per other key.
base::Result<ModuleConfig> ModuleConfigFromConfig(const keelson::common::Config& section);

// fcfg with the overrides for module/fileset merged over it.
base::Result<FilesetConfig> ApplyOverrides(const FilesetConfig& fcfg, std::string_view module,
                                           std::string_view fileset, const std::optional<ModuleOverrides>& overrides);

// The current name of a module: module.yml's "movedTo" when it names one.
struct CurrentModuleName {
  std::string name;
  bool moved = false;
};
CurrentModuleName GetCurrentModuleName(const std::string& module_dir, const std::string& module);

// The filesets of a module (under its current name): its sub-directories
// that hold manifest.yml, by name.
base::Result<std::vector<std::string>> GetModuleFilesets(const std::string& module_dir, const std::string& module);

class ModuleRegistry {
 public:
  using FilesetMap = std::map<std::string, std::shared_ptr<Fileset>>;

  // An empty registry.
  ModuleRegistry() = default;

  // Over the module directory "module" under the home path. A missing module
  // directory logs "Not loading modules. Module directory not found: %s" and
  // gives an empty registry. With init the "modules" and "M" flags are read.
  static base::Result<ModuleRegistry> New(const std::vector<keelson::common::Config>& sections,
                                          std::string_view drift_version, bool init);
  // New's work after the flags are read: the sections converted, the
  // modules flag's names added, over module_dir.
  static base::Result<ModuleRegistry> NewWithCLI(const std::string& module_dir,
                                                 const std::vector<keelson::common::Config>& sections,
                                                 const ModulesCLIConfig& cli, std::string_view drift_version);
  // Over a given module directory, settings and overrides.
  static base::Result<ModuleRegistry> NewAt(const std::string& module_dir, std::vector<ModuleConfig> configs,
                                            const std::optional<ModuleOverrides>& overrides,
                                            std::string_view drift_version,
                                            platform::OSValues os = platform::HostOS());

  // True when no module holds a fileset.
  bool Empty() const;
  // One input configuration per fileset; on a failure the ones made so far
  // come with the error.
  base::Result<std::vector<keelson::common::Config>> GetInputConfigs(
      std::vector<keelson::common::Config>* made = nullptr) const;
  // "nginx (access, error), demo (access)"; empty for an empty registry.
  std::string InfoString() const;
  std::vector<std::string> ModuleNames() const;
  // The filesets the module directory (resolved anew from the home path)
  // holds for module; the registry's contents play no part. May run on any
  // thread.
  base::Result<std::vector<std::string>> ModuleFilesets(const std::string& module) const;

  const std::map<std::string, FilesetMap>& Modules() const { return registry_; }

  // Every fileset's ingest pipelines into the server behind loader. The
  // first failing fileset ends the call; the pipelines this call put in for
  // it are deleted again, those of filesets before it stay.
  base::Status LoadPipelines(keelson::mlimporter::MLLoader& loader, bool overwrite) const;
  // Every fileset's ML jobs and datafeeds; no error when the server has no ML.
  base::Status LoadML(keelson::mlimporter::MLLoader& loader) const;
  // The prepared ML modules through the dashboards application.
  base::Status SetupML(keelson::mlimporter::MLLoader& loader, keelson::mlimporter::MLSetupper& client) const;

 private:
  std::map<std::string, FilesetMap> registry_;
};

// ModuleRegistry::New.
base::Result<ModuleRegistry> NewModuleRegistry(const std::vector<keelson::common::Config>& sections,
                                               std::string_view drift_version, bool init);

// The module directory: "module" resolved against the home path.
std::string ModuleDirectory();

// The modules with prepared machine-learning set-ups, by module name: the
// fileset they belong to.
const std::map<std::string, std::string, std::less<>>& AvailableMLModules();

// Registers the process-wide list of loaded modules ("module" in the "state"
// monitoring namespace); once per process.
void Register();
// That list; nothing adds to it yet.
keelson::monitoring::UniqueList& ModuleList();

}  // namespace marram::fileset
