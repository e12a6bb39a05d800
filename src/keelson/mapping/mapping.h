#pragma once

// Field definitions: the fields.yml model in which every field an agent can
// produce is declared with its index mapping options. Loaded through the
// configuration tree's YAML front end and unpack; only the "fields" lists of
// the top-level entries survive loading.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/error.h"
#include "base/record.h"
#include "base/value.h"

namespace keelson::mapping {

// "dynamic": absent (null), true, false or the text "strict".
struct DynamicType {
  base::Value Value;
  base::Status Unpack(const std::string& text);
};

struct ObjectTypeCfg {
  std::string ObjectType;
  std::string ObjectTypeMappingType;
  std::int64_t ScalingFactor = 0;

  static constexpr auto Fields() {
    return std::tuple{
        base::Field("ObjectType", &ObjectTypeCfg::ObjectType).Config("object_type"),
        base::Field("ObjectTypeMappingType", &ObjectTypeCfg::ObjectTypeMappingType).Config("object_type_mapping_type"),
        base::Field("ScalingFactor", &ObjectTypeCfg::ScalingFactor).Config("scaling_factor"),
    };
  }
};

struct VersionizedString {
  std::string MinVersion;
  std::string Value;

  static constexpr auto Fields() {
    return std::tuple{
        base::Field("MinVersion", &VersionizedString::MinVersion).Config("min_version"),
        base::Field("Value", &VersionizedString::Value).Config("value"),
    };
  }
};

struct Field {
  std::string Name;
  std::string Type;  // empty: keyword
  std::string Description;
  std::string Format;
  // The members of a group (key "fields").
  std::vector<Field> Members;
  std::vector<Field> MultiFields;
  std::optional<bool> Enabled;
  std::string Analyzer;
  std::string SearchAnalyzer;
  bool Norms = false;
  DynamicType Dynamic;
  std::optional<bool> Index;
  std::optional<bool> DocValues;
  std::string CopyTo;
  std::int64_t IgnoreAbove = 0;  // 0: 1024, -1: no limit written
  std::string AliasPath;         // key "path"
  bool MigrationAlias = false;   // key "migration"
  std::optional<bool> Dimension;
  std::string ObjectType;
  std::string ObjectTypeMappingType;
  std::int64_t ScalingFactor = 0;
  std::vector<ObjectTypeCfg> ObjectTypeParams;
  // Index-pattern options, carried and not used.
  std::optional<bool> Analyzed;
  std::int64_t Count = 0;
  std::optional<bool> Searchable;
  std::optional<bool> Aggregatable;
  std::string Script;
  std::string Pattern;
  std::string InputFormat;
  std::string OutputFormat;
  std::optional<std::int64_t> OutputPrecision;
  std::string LabelTemplate;
  std::vector<VersionizedString> UrlTemplate;
  std::optional<bool> OpenLinkInCurrentTab;
  // A later definition of the same key replaces an earlier one.
  bool Overwrite = false;
  // The dotted path of the enclosing groups, set by the template processor.
  std::string Path;

  // Refuses object_type_params beside the single object type settings.
  base::Status Validate() const;

  static constexpr auto Fields() {
    return std::tuple{
        base::Field("Name", &Field::Name).Config("name"),
        base::Field("Type", &Field::Type).Config("type"),
        base::Field("Description", &Field::Description).Config("description"),
        base::Field("Format", &Field::Format).Config("format"),
        base::Field("Fields", &Field::Members).Config("fields"),
        base::Field("MultiFields", &Field::MultiFields).Config("multi_fields"),
        base::Field("Enabled", &Field::Enabled).Config("enabled"),
        base::Field("Analyzer", &Field::Analyzer).Config("analyzer"),
        base::Field("SearchAnalyzer", &Field::SearchAnalyzer).Config("search_analyzer"),
        base::Field("Norms", &Field::Norms).Config("norms"),
        base::Field("Dynamic", &Field::Dynamic).Config("dynamic"),
        base::Field("Index", &Field::Index).Config("index"),
        base::Field("DocValues", &Field::DocValues).Config("doc_values"),
        base::Field("CopyTo", &Field::CopyTo).Config("copy_to"),
        base::Field("IgnoreAbove", &Field::IgnoreAbove).Config("ignore_above"),
        base::Field("AliasPath", &Field::AliasPath).Config("path"),
        base::Field("MigrationAlias", &Field::MigrationAlias).Config("migration"),
        base::Field("Dimension", &Field::Dimension).Config("dimension"),
        base::Field("ObjectType", &Field::ObjectType).Config("object_type"),
        base::Field("ObjectTypeMappingType", &Field::ObjectTypeMappingType).Config("object_type_mapping_type"),
        base::Field("ScalingFactor", &Field::ScalingFactor).Config("scaling_factor"),
        base::Field("ObjectTypeParams", &Field::ObjectTypeParams).Config("object_type_params"),
        base::Field("Analyzed", &Field::Analyzed).Config("analyzed"),
        base::Field("Count", &Field::Count).Config("count"),
        base::Field("Searchable", &Field::Searchable).Config("searchable"),
        base::Field("Aggregatable", &Field::Aggregatable).Config("aggregatable"),
        base::Field("Script", &Field::Script).Config("script"),
        base::Field("Pattern", &Field::Pattern).Config("pattern"),
        base::Field("InputFormat", &Field::InputFormat).Config("input_format"),
        base::Field("OutputFormat", &Field::OutputFormat).Config("output_format"),
        base::Field("OutputPrecision", &Field::OutputPrecision).Config("output_precision"),
        base::Field("LabelTemplate", &Field::LabelTemplate).Config("label_template"),
        base::Field("UrlTemplate", &Field::UrlTemplate).Config("url_template"),
        base::Field("OpenLinkInCurrentTab", &Field::OpenLinkInCurrentTab).Config("open_link_in_current_tab"),
        base::Field("Overwrite", &Field::Overwrite).Config("overwrite"),
    };
  }
};

using Fields = std::vector<Field>;

// A fields.yml file, or its text: the concatenated "fields" lists of the
// top-level entries. A text without any entry is the empty list.
base::Result<Fields> LoadFieldsYaml(const std::string& path);
base::Result<Fields> LoadFields(std::string_view text);

// Dotted-key look-ups: at each level the first field of the name decides.
// A leaf with this key exists.
bool HasKey(const Fields& fields, std::string_view key);
// A group or leaf with this key exists (a leaf also answers for keys below it).
bool HasNode(const Fields& fields, std::string_view key);
// A copy of the leaf with this key.
std::optional<Field> GetField(const Fields& fields, std::string_view key);
// The dotted keys of all leaves, depth first in list order.
std::vector<std::string> GetKeys(const Fields& fields);
// a.b.c -> a.properties.b.properties.c
std::string GenerateKey(std::string_view key);

// a's fields, then b's; refused with every key of b that a has already
// ("1 error: fields contain key <k>" / "N errors: ...; ...").
base::Result<Fields> ConcatFields(const Fields& a, const Fields& b);

}  // namespace keelson::mapping
