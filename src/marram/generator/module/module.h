#pragma once

// The module generator: a new module's directory with its metadata files,
// from the templates under <drifts>/scripts/module.

#include <string>

#include "base/error.h"

namespace marram::generator::module {

// Makes <modules>/module/<module> ("module already exists: %s" when it is
// there): _meta/fields.yml, _meta/docs.asciidoc, _meta/config.yml and
// module.yml, "{module}" replaced.
base::Status Generate(const std::string& module, const std::string& modules_path, const std::string& drifts_path);

}  // namespace marram::generator::module
