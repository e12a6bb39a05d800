#pragma once

// Fileset modules. A module is a directory under the agent's module
// directory; each of its sub-directories that holds a manifest.yml is a
// fileset: the manifest's variables, an input configuration template,
// ingest pipeline files and machine-learning job files. A Fileset renders
// them for one agent version (input configuration, pipeline ids) and one
// server version (pipelines).
//
// Module files are text templates (tmpl.h): variables and input files use
// "{{" "}}", pipeline files "{<" ">}", so that "{{ }}" meant for the server
// inside a pipeline passes through.

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/error.h"
#include "base/record.h"
#include "base/value.h"
#include "keelson/common/config.h"
#include "keelson/common/version.h"
#include "keelson/mlimporter/mlconfig.h"
#include "platform/osinfo.h"

namespace marram::fileset {

// The settings of one fileset.
struct FilesetConfig {
  std::optional<bool> Enabled;  // absent: enabled
  // Values that replace the manifest's variables of the same name.
  std::map<std::string, base::Value> Var;
  // Settings merged over the rendered input configuration.
  std::map<std::string, base::Value> Input;

  static constexpr auto Fields() {
    return std::tuple{
        base::Field("Enabled", &FilesetConfig::Enabled).Config("enabled"),
        base::Field("Var", &FilesetConfig::Var).Config("var"),
        base::Field("Input", &FilesetConfig::Input).Config("input"),
    };
  }
};

// One module section of the configuration: "module", "enabled", and every
// other key the settings of the fileset of that name.
struct ModuleConfig {
  std::string Module;
  std::optional<bool> Enabled;  // absent: enabled
  std::map<std::string, FilesetConfig> Filesets;

  static constexpr auto Fields() {
    return std::tuple{
        base::Field("Module", &ModuleConfig::Module).Config("module").Validate("required"),
        base::Field("Enabled", &ModuleConfig::Enabled).Config("enabled"),
        base::Field("Filesets", &ModuleConfig::Filesets).Config("filesets,ignore"),
    };
  }
};

// Unpacks a fileset's settings; fails with "error unpacking configuration".
base::Result<FilesetConfig> NewFilesetConfig(const keelson::common::Config& cfg);

struct ProcessorRequirement {
  std::string Name;    // an ingest processor type
  std::string Plugin;  // the server plug-in that provides it

  friend bool operator==(const ProcessorRequirement&, const ProcessorRequirement&) = default;

  static constexpr auto Fields() {
    return std::tuple{
        base::Field("Name", &ProcessorRequirement::Name).Config("name"),
        base::Field("Plugin", &ProcessorRequirement::Plugin).Config("plugin"),
    };
  }
};

struct MachineLearningEntry {
  std::string Name;
  std::string Job;
  std::string Datafeed;
  std::string MinVersion;

  static constexpr auto Fields() {
    return std::tuple{
        base::Field("Name", &MachineLearningEntry::Name).Config("name"),
        base::Field("Job", &MachineLearningEntry::Job).Config("job"),
        base::Field("Datafeed", &MachineLearningEntry::Datafeed).Config("datafeed"),
        base::Field("MinVersion", &MachineLearningEntry::MinVersion).Config("min_version"),
    };
  }
};

struct Requires {
  std::vector<ProcessorRequirement> Processors;

  static constexpr auto Fields() {
    return std::tuple{base::Field("Processors", &Requires::Processors).Config("processors")};
  }
};

// The content of manifest.yml.
struct Manifest {
  std::string ModuleVersion;
  // The variable entries in order, each a map: name, default, os,
  // min_sorvex_version.
  std::vector<base::Value> Vars;
  // Pipeline file paths (templates), relative to the fileset directory; the
  // first is the root pipeline.
  std::vector<std::string> IngestPipeline;
  std::string Input;  // the input configuration file (template)
  std::vector<MachineLearningEntry> MachineLearning;
  marram::fileset::Requires Requires;

  static constexpr auto Fields() {
    return std::tuple{
        base::Field("ModuleVersion", &Manifest::ModuleVersion).Config("module_version"),
        base::Field("Vars", &Manifest::Vars).Config("var"),
        base::Field("IngestPipeline", &Manifest::IngestPipeline).Config("ingest_pipeline"),
        base::Field("Input", &Manifest::Input).Config("input"),
        base::Field("MachineLearning", &Manifest::MachineLearning).Config("machine_learning"),
        base::Field("Requires", &Manifest::Requires).Config("requires"),
    };
  }
};

// One rendered ingest pipeline.
struct Pipeline {
  std::string id;
  base::ValueMap contents;
};

class Fileset {
 public:
  // module_dir is the module directory; the module's own directory is
  // module_dir/<mcfg.Module>, and must exist ("Module %s (%s) doesn't
  // exist."). os chooses the "os" entries of variables and the separator of
  // the input's data and logs paths.
  static base::Result<std::shared_ptr<Fileset>> New(const std::string& module_dir, std::string name,
                                                    ModuleConfig mcfg, FilesetConfig fcfg,
                                                    platform::OSValues os = platform::HostOS());

  // "module/fileset"
  std::string String() const;

  // Reads the manifest, resolves the variables and makes the pipeline ids
  // for the agent version; once, before any other call below.
  base::Status Read(std::string_view drift_version);

  // The input configuration, rendered from its template, with the path
  // section, the user's input settings and pipeline, _module_name and
  // _fileset_name.
  base::Result<keelson::common::Config> GetInputConfig() const;

  // The pipelines rendered for a server version: variables whose
  // min_sorvex_version the server is below take their entry's value.
  base::Result<std::vector<Pipeline>> GetPipelines(const keelson::common::Version& server) const;

  std::vector<ProcessorRequirement> GetRequiredProcessors() const { return manifest_.Requires.Processors; }
  std::vector<keelson::mlimporter::MLConfig> GetMLConfigs() const;

  const std::string& Name() const { return name_; }
  const ModuleConfig& ModuleCfg() const { return mcfg_; }
  const FilesetConfig& FilesetCfg() const { return fcfg_; }
  const std::string& ModulePath() const { return module_path_; }
  const Manifest& GetManifest() const { return manifest_; }
  const base::ValueMap& Vars() const { return vars_; }
  const std::vector<std::string>& PipelineIDs() const { return pipeline_ids_; }

  // "marram-<version>-<module>-<fileset>-<name>", name the last element of
  // path without its extension.
  static std::string FormatPipelineID(std::string_view module, std::string_view fileset, std::string_view path,
                                      std::string_view drift_version);
  // Maps whose keys are not all texts become text-keyed maps, or fail with
  // "key '%v' is not string but %T".
  static base::Result<base::Value> FixYAMLMaps(const base::Value& v);

  // Renders text with vars ("{<" ">}" with special).
  static base::Result<std::string> ApplyTemplate(const base::ValueMap& vars, std::string_view text, bool special);

 private:
  Fileset() = default;

  base::Result<Manifest> ReadManifest() const;
  base::Result<base::ValueMap> EvaluateVars(std::string_view drift_version) const;
  base::Result<base::ValueMap> GetBuiltinVars(std::string_view drift_version) const;
  base::Result<std::vector<std::string>> GetPipelineIDs(std::string_view drift_version) const;
  base::Result<base::ValueMap> TurnOffSorvexVars(const base::ValueMap& vars,
                                                 const keelson::common::Version& server) const;
  std::string FilesetPath(std::string_view rel) const;

  std::string name_;
  ModuleConfig mcfg_;
  FilesetConfig fcfg_;
  std::string module_path_;
  platform::OSValues os_;
  Manifest manifest_;
  base::ValueMap vars_;
  std::vector<std::string> pipeline_ids_;
};

// A variable value rendered with vars: a text, or each text of a list.
base::Result<base::Value> ResolveVariable(const base::ValueMap& vars, const base::Value& value);

}  // namespace marram::fileset
