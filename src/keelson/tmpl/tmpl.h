#pragma once

// The index template of the agent's indices, shaped for one target server
// version: index patterns, order, index settings and the mappings that the
// field definitions give (Processor). In this program a template is only
// written out, by FileLoader over the export command's client.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "base/error.h"
#include "base/value.h"
#include "keelson/common/mapstr.h"
#include "keelson/common/version.h"
#include "keelson/drift/info.h"
#include "keelson/idxmgmt/ilm/ilm.h"
#include "keelson/mapping/mapping.h"

namespace keelson::tmpl {

using FileClient = idxmgmt::ilm::FileClient;

struct JSONConfig {
  bool Enabled = false;
  std::string Path;
  std::string Name;  // carried, not used by the file loader

  static constexpr auto Fields() {
    return std::tuple{
        base::Field("Enabled", &JSONConfig::Enabled).Config("enabled"),
        base::Field("Path", &JSONConfig::Path).Config("path"),
        base::Field("Name", &JSONConfig::Name).Config("name"),
    };
  }
};

struct TemplateSettings {
  base::Value Index;   // a map deep-merged into the generated index settings; null when not given
  base::Value Source;  // the mapping's "_source"; null when not given

  static constexpr auto Fields() {
    return std::tuple{
        base::Field("Index", &TemplateSettings::Index).Config("index"),
        base::Field("Source", &TemplateSettings::Source).Config("_source"),
    };
  }
};

// setup.template.
struct TemplateConfig {
  bool Enabled = true;
  std::string Name;
  std::string Pattern;
  std::string Fields_;  // key "fields": a fields.yml file instead of the built-in definitions
  JSONConfig JSON;
  mapping::Fields AppendFields;
  bool Overwrite = false;
  TemplateSettings Settings;
  std::int64_t Order = 1;

  static constexpr auto Fields() {
    return std::tuple{
        base::Field("Enabled", &TemplateConfig::Enabled).Config("enabled"),
        base::Field("Name", &TemplateConfig::Name).Config("name"),
        base::Field("Pattern", &TemplateConfig::Pattern).Config("pattern"),
        base::Field("Fields", &TemplateConfig::Fields_).Config("fields"),
        base::Field("JSON", &TemplateConfig::JSON).Config("json"),
        base::Field("AppendFields", &TemplateConfig::AppendFields).Config("append_fields"),
        base::Field("Overwrite", &TemplateConfig::Overwrite).Config("overwrite"),
        base::Field("Settings", &TemplateConfig::Settings).Config("settings"),
        base::Field("Order", &TemplateConfig::Order).Config("order"),
    };
  }
};

// Loads a template for an agent: in this program, writes it out.
class Loader {
 public:
  virtual ~Loader() = default;
  // fields: the field-definition bytes; absent selects the minimal template.
  virtual base::Status Load(const TemplateConfig& config, const drift::Info& info,
                            const std::optional<std::string>& fields, bool migration) = 0;
};

// Renders the body (sorted keys, two-space indent, then a line feed) and
// writes it under "template" and the template's name.
std::unique_ptr<Loader> NewFileLoader(std::shared_ptr<FileClient> client);

// Turns field definitions into mapping properties for one server version,
// gathering dynamic templates and default query fields on the way.
struct Processor {
  common::Version SvxVersion;
  bool Migration = false;
  // Filled in field order.
  std::vector<base::Value>* DynamicTemplates = nullptr;
  std::vector<std::string>* DefaultFields = nullptr;

  base::Status Process(const mapping::Fields& fields, const std::string& path, common::MapStr& output) const;
};

class Template {
 public:
  // name and pattern are format strings evaluated once, now, on an event
  // carrying the agent's name and version.
  static base::Result<std::unique_ptr<Template>> New(std::string_view drift_version, std::string_view drift_name,
                                                     const common::Version& svx_version, TemplateConfig config,
                                                     bool migration);

  base::Result<common::MapStr> LoadFile(const std::string& file);
  base::Result<common::MapStr> LoadBytes(std::string_view data);
  common::MapStr LoadMinimal() const;
  common::MapStr Generate(const common::MapStr& properties, const std::vector<base::Value>& dynamic_templates) const;

  const std::string& GetName() const { return name_; }
  const std::string& GetPattern() const { return pattern_; }

 private:
  Template() = default;
  base::Result<common::MapStr> load(const mapping::Fields& fields);
  base::Value buildMappings(const common::MapStr& properties, const std::vector<base::Value>& dynamic_templates,
                            bool with_string_template) const;
  void buildPatternSettings(common::MapStr& body) const;

  std::mutex mu_;
  std::string name_;
  std::string pattern_;
  common::Version drift_version_;
  std::string drift_name_;
  common::Version svx_version_;
  TemplateConfig config_;
  bool migration_ = false;
  std::int64_t order_ = 1;
  std::vector<std::string> default_fields_;
};

}  // namespace keelson::tmpl
