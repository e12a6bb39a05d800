#pragma once

// The fileset generator: one new fileset in an existing module, from the
// templates under <drifts>/scripts/fileset.

#include <string>

#include "base/error.h"

namespace marram::generator::fileset {

// Makes <modules>/module/<module>/<fileset> ("fileset already exists: %s"
// when it is there; the module must exist): _meta, test, config and ingest,
// config/<fileset>.yml, ingest/pipeline.json and manifest.yml, and appends
// module-fileset.yml to the module's module.yml; "{module}" and "{fileset}"
// replaced.
base::Status Generate(const std::string& module, const std::string& fileset, const std::string& modules_path,
                      const std::string& drifts_path);

}  // namespace marram::generator::fileset
