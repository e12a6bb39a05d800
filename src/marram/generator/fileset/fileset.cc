/*
 * Creates a fileset in steps that each rely on the one before and stop at the first error. Both
 * existence checks come before any change to the disk. The directories must be there before the
 * templates are copied, since writing a file does not create its parents.
 */
#include "marram/generator/fileset/fileset.h"

#include "base/format.h"
#include "marram/generator/generator.h"

namespace marram::generator::fileset {

namespace {

base::Status AddFilesetDashboard(const std::string& module, const std::string& fileset, const std::string& modules_path,
                                 const std::string& template_dir) {
  return AppendTemplate(JoinClean({template_dir, "module-fileset.yml"}),
                        JoinClean({modules_path, "module", module, "module.yml"}),
                        {{"module", module}, {"fileset", fileset}});
}

}  // namespace

base::Status Generate(const std::string& module, const std::string& fileset, const std::string& modules_path,
                      const std::string& drifts_path) {
  if (!DirExists(JoinClean({modules_path, "module", module}))) {
    return base::Unexpected(std::string("module does not exist, please create module first by create-module command"));
  }
  const std::string dir = JoinClean({modules_path, "module", module, fileset});
  if (DirExists(dir)) return base::Unexpected(base::Sprintf("fileset already exists: %s", fileset));
  if (auto st = CreateDirectories(dir, {"_meta", "test", "config", "ingest"}); !st) return st;
  const std::string templates = JoinClean({drifts_path, "scripts", "fileset"});
  if (auto st = CopyTemplates(templates, dir, {"config/config.yml", "ingest/pipeline.json", "manifest.yml"},
                              {{"module", module}, {"fileset", fileset}});
      !st) {
    return st;
  }
  // Needs the copied config/config.yml, which becomes config/<fileset>.yml.
  if (auto st = RenameConfigYml(modules_path, module, fileset); !st) return st;
  // Comes last, so module.yml mentions the fileset once its files are in place.
  return AddFilesetDashboard(module, fileset, modules_path, templates);
}

}  // namespace marram::generator::fileset
