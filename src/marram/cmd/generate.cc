#include "marram/cmd/generate.h"

#include "keelson/cmd/cli/cli.h"
#include "marram/generator/fields/fields.h"
#include "marram/generator/fileset/fileset.h"
#include "marram/generator/module/module.h"

namespace marram::cmd {

namespace {

using keelson::cmd::Command;
using Args = std::vector<std::string>;

constexpr std::string_view kOneParameter = "Exactly one parameter is required: module name";
constexpr std::string_view kTwoParameters = "Two parameters are required: module name, fileset name";

std::shared_ptr<const std::string> ModulesPath(Command& c, const std::string& home) {
  return c.OwnString("modules-path", home, "Path to modules directory");
}
std::shared_ptr<const std::string> DriftsPath(Command& c, const std::string& home) {
  return c.OwnString("svx-drifts", home, "Path to Harrow Drifts");
}

}  // namespace

std::unique_ptr<Command> GenGenerateCmd(const std::string& home) {
  auto root = std::make_unique<Command>("generate", "Generate Marram modules, filesets and fields.yml");

  auto module = std::make_unique<Command>("module [module]", "Generates a new module");
  {
    auto modules = ModulesPath(*module, home);
    auto drifts = DriftsPath(*module, home);
    module->run = keelson::cmd::cli::RunWith([modules, drifts](Command&, const Args& args) -> base::Status {
      if (args.size() != 1) return base::Unexpected(std::string(kOneParameter));
      return generator::module::Generate(args[0], *modules, *drifts);
    });
  }
  root->AddCommand(std::move(module));

  auto fileset = std::make_unique<Command>("fileset [module] [fileset]", "Generates a new fileset");
  {
    auto modules = ModulesPath(*fileset, home);
    auto drifts = DriftsPath(*fileset, home);
    fileset->run = keelson::cmd::cli::RunWith([modules, drifts](Command&, const Args& args) -> base::Status {
      if (args.size() != 2) return base::Unexpected(std::string(kTwoParameters));
      return generator::fileset::Generate(args[0], args[1], *modules, *drifts);
    });
  }
  root->AddCommand(std::move(fileset));

  auto fields = std::make_unique<Command>("fields [module] [fileset]", "Generates a new fields.yml file for fileset");
  {
    auto drifts = DriftsPath(*fields, home);
    auto no_doc = fields->OwnBool("without-documentation", false, "Do not add description fields");
    fields->run = keelson::cmd::cli::RunWith([drifts, no_doc](Command&, const Args& args) -> base::Status {
      if (args.size() != 2) return base::Unexpected(std::string(kTwoParameters));
      return generator::fields::Generate(*drifts, args[0], args[1], *no_doc);
    });
  }
  root->AddCommand(std::move(fields));
  return root;
}

}  // namespace marram::cmd
