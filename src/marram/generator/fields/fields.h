#pragma once

// The fields generator: a first draft of a fileset's _meta/fields.yml from
// the grok patterns of its ingest/pipeline.json. Every field a pattern
// extracts becomes an entry, nested by the dots of its name (the first
// element, the module's name, left out), typed by the reference's hint or
// its grok pattern, with placeholder texts to be edited by hand.

#include <map>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/value.h"

namespace marram::generator::fields {

// One extracted field: %{SYNTAX:a.b.c:hint}.
struct Field {
  std::string Syntax;
  std::vector<std::string> SemanticElements;
  std::string Type;  // the hint, may be empty

  friend bool operator==(const Field&, const Field&) = default;
};

// One output entry; empty texts and lists are left out of the YAML.
struct FieldYml {
  std::string Name;
  std::string Description;
  std::string Example;
  std::string Type;
  std::vector<FieldYml> Fields;
};

// What the pipeline's processors give: grok patterns, removed names,
// renames (a later one of the same source wins).
struct Processors {
  std::vector<std::string> patterns;
  std::vector<std::string> remove;
  std::map<std::string, std::string> rename;
};

// Writes <drifts>/module/<module>/<fileset>/_meta/fields.yml (the directory
// must exist).
base::Status Generate(const std::string& drifts_path, const std::string& module, const std::string& fileset,
                      bool no_documentation);

// The steps, for tests.
base::Result<Processors> GetProcessors(const base::Value& processors);
base::Result<std::vector<Field>> GetSemanticElementsFromPatterns(const std::vector<std::string>& patterns);
base::Result<std::vector<Field>> ProcessFields(const Processors& p);
std::vector<FieldYml> GenerateFields(const std::vector<Field>& fields, bool no_documentation);
// The entries as a YAML list, keys in the order name, description,
// example, type, fields.
std::string EncodeYAML(const std::vector<FieldYml>& entries);
// A decoded pipeline document into YAML.
base::Result<std::string> ToFieldsYml(const base::Value& pipeline, bool no_documentation);

}  // namespace marram::generator::fields
