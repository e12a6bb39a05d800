/*
 * Builds the keystore, modules and export commands and registers them for the agent's command
 * tree. Building a tree just wires names, flags and bodies; a body initialises its own instance
 * from captured settings when it runs, and reads its flags then. The keystore commands rely on the
 * factory installed by RegisterKeystoreFactory: it wraps the file keystore in a KeystoreHandle,
 * which KeystoreOf later unwraps from the instance. Register installs that factory together with
 * the commands, so it has to run before an instance is initialised.
 */
#include "keelson/agentcmd/commands.h"

#include <unistd.h>

#include <cstdio>
#include <mutex>
#include <iostream>

#include "base/format.h"
#include "keelson/agentcmd/export.h"
#include "keelson/agentcmd/services.h"
#include "keelson/common/flagset/flagset.h"
#include "keelson/common/terminal/terminal.h"
#include "keelson/idxmgmt/idxmgmt.h"
#include "keelson/keystore/cmd/cmd.h"
#include "keelson/version/version.h"

namespace keelson::agentcmd {
namespace {

namespace flagset = common::flagset;
using Args = std::vector<std::string>;

// Keeps the flag's text as given, the last Set winning. Set accepts anything, so a check on the
// content belongs to the code that uses the text; a version, for instance, is parsed in
// NewIdxmgmtClient.
class TextValue final : public flagset::Value {
 public:
  explicit TextValue(std::string def) : v_(std::move(def)) {}
  base::Status Set(std::string_view text) override {
    v_ = std::string(text);
    return {};
  }
  std::string String() const override { return v_; }
  std::string Type() const override { return "string"; }

 private:
  std::string v_;
};

// Text flags of one command; kept alive by the command's body.
struct TextFlags {
  flagset::FlagSet set;
  // Registers one text flag and returns its value, which the body reads after parsing. The command
  // receives just the address of the flag, so this object must stay alive for as long as the
  // command can use its flags.
  std::shared_ptr<TextValue> Add(cmd::Command& c, std::string_view name, std::string def, std::string_view usage) {
    // Copied, not moved, because def is needed again for def_value below.
    auto v = std::make_shared<TextValue>(def);
    flagset::Flag& f = set.Var(v, name, usage);
    f.def_value = std::move(def);
    c.AddLocal(&f);
    return v;
  }
};

// Goes through a full instance start-up, since the keystore's place comes from the configuration.
// A failed start and an instance without a file keystore both end as an error, so on success
// callers may dereference the pointer.
base::Result<std::shared_ptr<keystore::Keystore>> OpenKeystore(const cmd::instance::Settings& settings) {
  auto d = cmd::instance::NewInitializedDrift(settings);
  if (!d) return base::Unexpected(base::Sprintf("error initializing drift: %s", d.error()));
  // The shared pointer keeps the keystore alive after the instance d is destroyed at the end of
  // this function.
  auto ks = KeystoreOf(**d);
  if (!ks) return base::Unexpected("error initializing drift: no keystore is configured");
  return ks;
}

// One terminal shared by the keystore commands, made on first use. Input comes from the standard
// input descriptor, output goes to the two standard streams.
common::terminal::Terminal& Console() {
  static common::terminal::Terminal t(STDIN_FILENO, std::cout, std::cerr);
  return t;
}

}  // namespace

void RegisterKeystoreFactory() {
  cmd::instance::SetKeystoreFactory(
      [](const common::Config& section,
         const std::string& default_path) -> base::Result<std::shared_ptr<cmd::instance::Keystore>> {
        auto ks = keystore::Factory(section, default_path);
        if (!ks) return base::Unexpected(ks.error());
        // The handle adapts the file keystore to the type the instance holds. KeystoreOf looks for
        // exactly this class, so another wrapper here would make it return null.
        return std::shared_ptr<cmd::instance::Keystore>(std::make_shared<KeystoreHandle>(std::move(*ks)));
      });
}

std::shared_ptr<keystore::Keystore> KeystoreOf(const cmd::instance::Drift& d) {
  // The cast gives null both for an instance without a keystore and for a keystore of another
  // class, so callers have one case to check.
  const auto* h = dynamic_cast<const KeystoreHandle*>(d.keystore.get());
  return h != nullptr ? h->Get() : nullptr;
}

base::Result<std::unique_ptr<cfgfile::glob::ModulesManager>> BuildModulesManager(const cmd::instance::Drift& d) {
  // A missing configuration is turned into the same kind of result as a missing setting, so both
  // end in the message below.
  auto glob = d.raw_config ? d.raw_config.String("config.modules.path", -1) : base::Result<std::string>(base::Unexpected("no configuration"));
  if (!glob) return base::Unexpected("modules management requires 'marram.config.modules.path' setting");
  if (!glob->ends_with("*.yml")) {
    return base::Unexpected(
        base::Sprintf("wrong settings for config.modules.path, it is expected to end with *.yml. Got: %s", *glob));
  }
  // The extension must agree with the ending demanded above; change the two together.
  auto m = cfgfile::glob::GlobManager::New(*glob, ".yml", ".disabled");
  if (!m) return base::Unexpected(base::Error("initialization error", m.error()));
  return std::unique_ptr<cfgfile::glob::ModulesManager>(std::make_unique<cfgfile::glob::GlobManager>(std::move(*m)));
}

// The bodies capture settings and the flag pointers by value, because they run long after this
// function has returned. A flag is dereferenced inside the body, when parsing has set it; reading
// it here would give the default.
std::unique_ptr<cmd::Command> GenKeystoreCmd(const cmd::instance::Settings& settings) {
  namespace kc = keystore::cmd;
  auto root = std::make_unique<cmd::Command>(std::string(kc::kKeystore.name), std::string(kc::kKeystore.short_help));

  auto create = std::make_unique<cmd::Command>(std::string(kc::kCreate.name), std::string(kc::kCreate.short_help));
  auto create_force = create->OwnBool("force", false, kc::kForceCreateUsage);
  create->run = cmd::RunWith([settings, create_force](cmd::Command&, const Args&) -> base::Status {
    auto ks = OpenKeystore(settings);
    if (!ks) return base::Unexpected(ks.error());
    return kc::Create(**ks, *create_force, settings.name, Console());
  });

  // The usage text is spelled out here, unlike for create and list, to show the argument.
  auto add = std::make_unique<cmd::Command>("add KEY", std::string(kc::kAdd.short_help));
  auto add_stdin = add->OwnBool("stdin", false, kc::kStdinUsage);
  auto add_force = add->OwnBool("force", false, kc::kForceAddUsage);
  add->run = cmd::RunWith([settings, add_stdin, add_force](cmd::Command&, const Args& args) -> base::Status {
    auto ks = OpenKeystore(settings);
    if (!ks) return base::Unexpected(ks.error());
    return kc::Add(**ks, args, *add_stdin, *add_force, Console());
  });

  auto remove = std::make_unique<cmd::Command>("remove KEY...", std::string(kc::kRemove.short_help));
  // The keys are passed on unchecked; what an empty list means is decided by the keystore's
  // Remove.
  remove->run = cmd::RunWith([settings](cmd::Command&, const Args& args) -> base::Status {
    auto ks = OpenKeystore(settings);
    if (!ks) return base::Unexpected(ks.error());
    return kc::Remove(**ks, args, Console());
  });

  auto list = std::make_unique<cmd::Command>(std::string(kc::kList.name), std::string(kc::kList.short_help));
  list->run = cmd::RunWith([settings](cmd::Command&, const Args&) -> base::Status {
    auto ks = OpenKeystore(settings);
    if (!ks) return base::Unexpected(ks.error());
    return kc::List(**ks, Console());
  });

  // The commands are moved into the root last, after their run has been set, since the local
  // pointers are empty from here on.
  root->AddCommand(std::move(create));
  root->AddCommand(std::move(add));
  root->AddCommand(std::move(remove));
  root->AddCommand(std::move(list));
  return root;
}

std::unique_ptr<cmd::Command> GenModulesCmd(const std::string& name, const std::string& version,
                                            ModulesManagerFactory factory) {
  // Just name and version are filled in; all other settings keep their defaults, unlike in the
  // keystore and export commands, which receive complete settings.
  cmd::instance::Settings settings;
  settings.name = name;
  settings.version = version;
  auto root = std::make_unique<cmd::Command>("modules", "Manage configured modules");
  using Body = std::function<int(cfgfile::glob::ModulesManager&, const Args&)>;
  // Adds one subcommand around a body. This lambda may capture by reference because it is called
  // only within this function; the run it creates outlives the function and therefore copies
  // settings, factory and body.
  auto sub = [&](std::string use, std::string help, Body body) {
    auto c = std::make_unique<cmd::Command>(std::move(use), std::move(help));
    // The body's own exit code is returned, so this run does not go through RunWith and has to
    // print its start-up errors itself, returning 1 for them.
    c->run = [settings, factory, body](cmd::Command&, const Args& args) {
      auto d = cmd::instance::NewInitializedDrift(settings);
      if (!d) {
        std::cerr << base::Sprintf("Error initializing drift: %s\n", d.error());
        return 1;
      }
      // Declared after d, the manager is destroyed before the instance it was made from.
      auto m = factory(**d);
      if (!m) {
        std::cerr << base::Sprintf("Error in modules manager: %s\n", m.error());
        return 1;
      }
      const int rc = body(**m, args);
      // Pushes buffered output out before the exit code is handed back.
      std::cout.flush();
      return rc;
    };
    root->AddCommand(std::move(c));
  };
  sub("list", "List modules",
      [](cfgfile::glob::ModulesManager& m, const Args&) { return cfgfile::glob::ListModules(m, std::cout); });
  sub("enable MODULE...", "Enable one or more given modules", [](cfgfile::glob::ModulesManager& m, const Args& a) {
    return cfgfile::glob::EnableModules(m, a, std::cout, std::cerr);
  });
  sub("disable MODULE...", "Disable one or more given modules", [](cfgfile::glob::ModulesManager& m, const Args& a) {
    return cfgfile::glob::DisableModules(m, a, std::cout, std::cerr);
  });
  return root;
}

std::unique_ptr<cmd::Command> GenExportCmd(const cmd::instance::Settings& settings) {
  auto root = std::make_unique<cmd::Command>("export", "Export current config or index template");

  auto config = std::make_unique<cmd::Command>("config", "Export current config to stdout");
  config->run = cmd::RunWith([settings](cmd::Command&, const Args&) -> base::Status {
    // The instance reads its own settings (name, path, logging, setup, the
    // global processors) as run does, so what run takes exports; the export
    // itself writes the tree as written and looks up no variable.
    auto d = cmd::instance::NewInitializedDrift(settings);
    if (!d) return base::Unexpected(base::Sprintf("Failed to initialize 'export' command: %+v.", d.error()));
    // The whole text is built before anything is printed, so a failed export leaves no partial
    // configuration on stdout.
    auto yaml = ExportConfig((*d)->raw_config);
    if (!yaml) return base::Unexpected(yaml.error());
    std::cout << *yaml << std::flush;
    return {};
  });

  // Shared by the flags' registration and the body; the body's copy of the pointer keeps flags and
  // values alive.
  struct IdxFlags {
    TextFlags text;
    std::shared_ptr<TextValue> version, dir;
    std::shared_ptr<const bool> noilm;
  };
  // Builds both the template and the ilm-policy command, which differ in their texts, the noilm
  // flag and the part that is forced in Setup.
  auto idx_cmd = [&](std::string use, std::string help, std::string dir_usage, bool is_template) {
    auto c = std::make_unique<cmd::Command>(std::move(use), std::move(help));
    auto flags = std::make_shared<IdxFlags>();
    flags->version = flags->text.Add(*c, "svx.version", settings.version, "Sorvex version");
    // For ilm-policy the pointer stays null, which is why the body tests the pointer before the
    // value.
    if (is_template) flags->noilm = c->OwnBool("noilm", false, "Generate template with ILM disabled");
    flags->dir = flags->text.Add(*c, "dir", "", dir_usage);
    c->run = cmd::RunWith([settings, flags, is_template](cmd::Command&, const Args&) -> base::Status {
      // With noilm the template carries no lifecycle settings; otherwise
      // the standard lifecycle support answers whatever setup.ilm.enabled says.
      const idxmgmt::ilm::SupportFactory lifecycle =
          flags->noilm && *flags->noilm ? &idxmgmt::ilm::NoopSupport : &idxmgmt::ilm::StdSupport;
      auto d = cmd::instance::NewInitializedDrift(settings);
      if (!d) return base::Unexpected(base::Sprintf("Failed to initialize 'export' command: %+v.", d.error()));
      auto support = idxmgmt::MakeDefaultSupport(lifecycle)(nullptr, (*d)->info, (*d)->raw_config);
      if (!support) return base::Unexpected(base::Sprintf("Failed to initialize 'export' command: %+v.", support.error()));
      // An empty dir selects stdout, and an empty version falls back to the agent's own.
      auto client = NewIdxmgmtClient(flags->dir->String(), flags->version->String(), version::GetVersion(), std::cout);
      if (!client) return base::Unexpected(client.error());
      auto manager = (*support)->MakeManager(idxmgmt::NewFileClientHandler(*client),
                                             std::make_shared<idxmgmt::Assets>((*d)->fields));
      // One part is forced and the other disabled, so each command writes just its own kind of
      // output.
      const auto st = is_template ? manager->Setup(idxmgmt::LoadMode::Force, idxmgmt::LoadMode::Disabled)
                                  : manager->Setup(idxmgmt::LoadMode::Disabled, idxmgmt::LoadMode::Force);
      if (!st) {
        return base::Unexpected(base::Sprintf(is_template ? "Error exporting template: %+v." : "Error exporting ilm-policy: %+v.",
                                              st.error()));
      }
      return {};
    });
    return c;
  };

  root->AddCommand(std::move(config));
  root->AddCommand(idx_cmd("template", "Export index template to stdout",
                           "Specify directory for printing template files. By default templates are printed to stdout.",
                           true));
  root->AddCommand(idx_cmd("ilm-policy", "Export ILM policy",
                           "Specify directory for printing policy files. By default policies are printed to stdout.",
                           false));
  return root;
}

void Register() {
  // Repeated calls do nothing, and a concurrent caller waits until the first has finished, so no
  // command is registered twice.
  static std::once_flag once;
  std::call_once(once, [] {
    RegisterKeystoreFactory();
    cmd::RegisterCommand([](const cmd::CommandContext& ctx) { return GenExportCmd(ctx.settings); });
    cmd::RegisterCommand([](const cmd::CommandContext& ctx) { return GenKeystoreCmd(ctx.settings); });
    // The version is passed on empty, so instances started by the modules commands carry none from
    // here.
    cmd::RegisterCommand(
        [](const cmd::CommandContext& ctx) { return GenModulesCmd(ctx.settings.name, "", BuildModulesManager); });
    RegisterLaunchHooks();
  });
}

}  // namespace keelson::agentcmd
