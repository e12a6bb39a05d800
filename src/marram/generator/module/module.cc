/*
 * Builds a new module's skeleton in one pass: refuse an existing directory, make the directories,
 * then render the templates into them with the module name filled in.
 */
#include "marram/generator/module/module.h"

#include "base/format.h"
#include "marram/generator/generator.h"
#include "platform/fs.h"

namespace marram::generator::module {

base::Status Generate(const std::string& module, const std::string& modules_path, const std::string& drifts_path) {
  const std::string dir = JoinClean({modules_path, "module", module});
  if (DirExists(dir)) return base::Unexpected(base::Sprintf("module already exists: %s", module));
  // Making _meta with its missing parents also makes dir, so both directories the templates go
  // into exist before the copy.
  if (auto r = platform::MakeDirs(JoinClean({dir, "_meta"}), 0750); !r) return base::Unexpected(r.error());
  return CopyTemplates(JoinClean({drifts_path, "scripts", "module"}), dir,
                       {"_meta/fields.yml", "_meta/docs.asciidoc", "_meta/config.yml", "module.yml"},
                       {{"module", module}});
}

}  // namespace marram::generator::module
