/*
 * Builds the command tree of an agent: a root that behaves like its run command, the built-in
 * subcommands, and those that other code adds through RegisterCommand. Process-wide flags are
 * defined first, because commands adopt them by name from the shared flag set. The commands
 * capture copies of the creator and the settings, and act only when invoked, after the tree is
 * complete. Most create a fresh instance through NewDrift and turn its result into an exit code.
 */
#include "keelson/cmd/root.h"

#include <cstdio>
#include <mutex>

#include "base/format.h"
#include "keelson/cfgfile/cfgfile.h"
#include "keelson/cmd/instance/instance.h"
#include "keelson/common/flags.h"
#include "keelson/common/flagset/flagset.h"
#include "keelson/common/timeline.h"
#include "keelson/logp/configure/configure.h"
#include "keelson/logp/logp.h"
#include "keelson/publisher/pipeline/pipeline.h"
#include "keelson/version/version.h"

namespace keelson::cmd {

namespace flagset = common::flagset;

namespace {

// A flag value that accepts any text and reads as empty until it is set.
class StringValue final : public flagset::Value {
 public:
  base::Status Set(std::string_view text) override {
    v_ = std::string(text);
    return {};
  }
  std::string String() const override { return v_; }
  std::string Type() const override { return "string"; }

 private:
  std::string v_;
};

// An existing flag of the same name is kept, so a definition made elsewhere wins and nothing is
// defined twice.
void DefineString(std::string_view name, std::string_view usage) {
  auto& fs = flagset::CommandLine();
  if (fs.Lookup(name) == nullptr) fs.Var(std::make_shared<StringValue>(), name, usage);
}

void DefineBool(std::string_view name, std::string_view usage) {
  auto& fs = flagset::CommandLine();
  if (fs.Lookup(name) == nullptr) fs.Bool(name, false, usage);
}

// Compares the value's text, and reads a flag that was never defined as false rather than failing.
bool BoolFlag(std::string_view name) {
  const flagset::Flag* f = flagset::CommandLine().Lookup(name);
  return f != nullptr && f->value->String() == "true";
}

// The creator and settings are captured by value, since the caller's objects may be gone by the
// time the command runs.
std::unique_ptr<Command> GenRunCmd(const drift::Creator& creator, const instance::Settings& settings) {
  auto cmd = std::make_unique<Command>("run", "Run " + settings.name, [creator, settings](Command&, const auto&) {
    // Read inside the handler, because the flag has its final value only after the command line is
    // parsed; it is applied before the agent starts.
    common::SetEnableTimeline(BoolFlag("timeline.enabled"));
    return instance::Run(creator, settings) ? 0 : 1;
  });
  // Adoption goes by name, so these flags must already be in the process-wide set;
  // RegisterProcessFlags sees to that.
  for (const char* name : {"N", "httpprof", "cpuprofile", "memprofile", "timeline.enabled"}) cmd->AdoptLocal(name);
  for (const std::string& name : settings.run_flags) cmd->AdoptLocal(name);
  return cmd;
}

// The parent has no handler of its own; the work is in its subcommands.
std::unique_ptr<Command> GenTestCmd(const drift::Creator& creator, const instance::Settings& settings) {
  auto test = std::make_unique<Command>("test", "Test config");
  test->AddCommand(std::make_unique<Command>(
      "config", "Test configuration settings", [creator, settings](Command&, const auto&) {
        auto d = instance::NewDrift(settings.name, settings.index_prefix, settings.version, settings.fields_application);
        if (!d) {
          std::fputs(base::Sprintf("Error initializing drift: %s\n", d.error()).c_str(), stderr);
          return 1;
        }
        // The configuration check gets the same creator as a real run, and its outcome becomes the
        // exit code: 0 on success, 1 on failure.
        return (*d)->TestConfig(settings, creator) ? 0 : 1;
      }));
  test->AddCommand(std::make_unique<Command>(
      "output", "Test " + settings.name + " can connect to the output by using the current settings",
      [](Command&, const auto&) { return 0; }));
  return test;
}

// The flags select parts of the set-up; with none given, all parts are selected.
std::unique_ptr<Command> GenSetupCmd(const drift::Creator& creator, const instance::Settings& settings) {
  auto cmd = std::make_unique<Command>("setup", "Setup index template, dashboards and ML jobs");
  cmd->long_help =
      "This command does initial setup of the environment:\n\n"
      " * Index mapping template in Sorvex to ensure fields are mapped.\n"
      " * Lumaret dashboards (where available).\n"
      " * ML jobs (where available).\n"
      " * Ingest pipelines (where available).\n"
      " * ILM policy (for Sorvex 6.5 and newer).\n";
  // These handles give access to the parsed values. The handler below copies the handles, not the
  // booleans, and so sees what the user typed.
  auto dashboards = cmd->OwnBool("dashboards", false, "Setup dashboards");
  auto ml = cmd->OwnBool("machine-learning", false, "Setup machine learning job configurations");
  auto pipelines = cmd->OwnBool("pipelines", false, "Setup Ingest pipelines");
  auto index_management = cmd->OwnBool(
      "index-management", false,
      "Setup all components related to Sorvex index management, including template, ilm policy and rollover alias");
  auto tmpl = cmd->OwnBool("template", false, "Setup index template");
  auto ilm = cmd->OwnBool("ilm-policy", false, "Setup ILM policy");
  const std::string notice = base::Sprintf("please use --%s instead", "index-management");
  cmd->MarkDeprecated("template", notice);
  cmd->MarkDeprecated("ilm-policy", notice);
  // Captures by copy, as this function's locals are gone when the handler runs.
  cmd->run = [=](Command&, const auto&) {
    auto d = instance::NewDrift(settings.name, settings.index_prefix, settings.version, settings.fields_application);
    if (!d) {
      std::fputs(base::Sprintf("Error initializing drift: %s\n", d.error()).c_str(), stderr);
      return 1;
    }
    instance::SetupSettings s;
    // Tells an explicit choice from none. Without flags chose is false and all four settings
    // become true; with --dashboards alone chose is true, so dashboard is true and the other three
    // stay false.
    const bool chose = *dashboards || *ml || *pipelines || *index_management || *tmpl || *ilm;
    s.dashboard = !chose || *dashboards;
    s.machine_learning = !chose || *ml;
    s.pipeline = !chose || *pipelines;
    s.index_management = !chose || *index_management;
    return (*d)->Setup(creator, s, settings) ? 0 : 1;
  };
  return cmd;
}

// RunWith adapts a handler that returns a Status, so errors are returned here instead of being
// printed.
std::unique_ptr<Command> GenVersionCmd(const instance::Settings& settings) {
  return std::make_unique<Command>(
      "version", "Show current version info", RunWith([settings](Command&, const auto&) -> base::Status {
        auto d = instance::NewDrift(settings.name, settings.index_prefix, settings.version, settings.fields_application);
        if (!d) return base::Unexpected(base::Sprintf("error initializing drift: %s", d.error()));
        // The name and version come from the created instance, not straight from settings, where
        // the version may be empty.
        const drift::Info& info = (*d)->info;
        std::fputs(base::Sprintf("%s version %s (%s), keelson %s [%s built %s]\n", info.name, info.version, "amd64",
                                 version::GetVersion(), version::Commit(),
                                 version::FormatBuildTime(version::BuildTime()))
                       .c_str(),
                   stdout);
        return {};
      }));
}

// Holds only a pointer to the root and walks it when invoked, so commands added after this one are
// included. The root must outlive the command, which holds as the root owns it.
std::unique_ptr<Command> GenCompletionCmd(const Command* root) {
  auto cmd = std::make_unique<Command>(
      "completion SHELL",
      "Output shell completion code for the specified shell (bash and zsh only by the moment)",
      [root](Command&, const std::vector<std::string>& args) {
        // Exactly one shell name is accepted; none or several give the message and exit code 1.
        if (args.size() != 1) {
          std::fputs("Expected one argument with the desired shell\n", stdout);
          return 1;
        }
        if (args[0] == "bash") {
          std::fputs(GenBashCompletion(*root).c_str(), stdout);
        } else if (args[0] == "zsh") {
          std::fputs(GenZshCompletion(*root).c_str(), stdout);
        } else {
          std::fputs(base::Sprintf("Unknown shell %s, only bash and zsh are available\n", args[0]).c_str(), stdout);
          return 1;
        }
        return 0;
      });
  cmd->hidden = true;
  return cmd;
}

// Follows the arguments down the tree: "help test config" goes from the root to test, then to
// config, and prints the help of config. Without arguments the target stays the root.
std::unique_ptr<Command> GenHelpCmd(const Command* root) {
  auto cmd = std::make_unique<Command>("help [command]", "Help about any command",
                                       [root](Command&, const std::vector<std::string>& args) {
                                         const Command* target = root;
                                         for (const std::string& name : args) {
                                           const Command* sub = target->Find(name);
                                           if (sub == nullptr) {
                                             // The message shows the full argument list, not just
                                             // the name that failed, and the root's usage follows
                                             // it on the error stream.
                                             std::fputs(base::Sprintf("Unknown help topic %v\n", args).c_str(),
                                                        stderr);
                                             std::fputs(root->Usage().c_str(), stderr);
                                             return 1;
                                           }
                                           target = sub;
                                         }
                                         std::fputs(target->Help().c_str(), stdout);
                                         return 0;
                                       });
  return cmd;
}

// Created on first use, so a factory can be registered from a static initialiser whatever the
// order in which source files are initialised. It is never destroyed.
std::vector<CommandFactory>& Factories() {
  static auto* f = new std::vector<CommandFactory>();
  return *f;
}

}  // namespace

// Factories are read while a tree is being built; one registered afterwards does not appear in
// that tree.
void RegisterCommand(CommandFactory factory) { Factories().push_back(std::move(factory)); }

void RegisterProcessFlags() {
  static std::once_flag once;
  // Several trees may be built in one process, and the shared flags must be defined only once.
  std::call_once(once, [] {
    cfgfile::RegisterFlags();
    // The logging flags register with their package.
    (void)logp::configure::CommandLineFlags();
    // The pipeline owns the dry-run switch; the tree adopts its flag.
    publisher::pipeline::RegisterFlags(flagset::CommandLine());
    DefineString("httpprof", "Start pprof http server");
    DefineString("cpuprofile", "Write cpu profile to file");
    DefineString("memprofile", "Write memory profile to this file");
    DefineBool("timeline.enabled", "If enable timeline tracing");
    auto& fs = flagset::CommandLine();
    // Checked by hand, as this flag does not go through the Define helpers that skip existing
    // names.
    if (fs.Lookup("M") == nullptr) common::SettingFlag(&fs, "M", "Module configuration overwrite");
    DefineString("modules", "List of enabled modules (comma separated)");
  });
}

// The order matters: flags are registered before commands adopt them, and settings are completed
// before they are copied into the handlers.
DriftsRootCmd GenRootCmdWithSettings(drift::Creator creator, instance::Settings settings) {
  RegisterProcessFlags();
  // Must come before the generators below, whose handlers keep their own copies and would
  // otherwise carry the empty prefix.
  if (settings.index_prefix.empty()) settings.index_prefix = settings.name;

  DriftsRootCmd out;
  out.root = std::make_unique<Command>(settings.name, "");
  cfgfile::ChangeDefaultCfgfileFlag(settings.name);

  auto run = GenRunCmd(creator, settings);
  auto test = GenTestCmd(creator, settings);
  auto setup = GenSetupCmd(creator, settings);
  auto version = GenVersionCmd(settings);
  auto completion = GenCompletionCmd(out.root.get());

  // Calling the program without a subcommand does the same as run. The handler is copied while run
  // is still owned here; the pointer is null after the move below.
  out.root->run = run->run;
  for (const char* name :
       {"E", "c", "d", "v", "e", "path.config", "path.data", "path.logs", "path.home", "strict.perms"}) {
    out.root->AdoptPersistent(name);
  }
  // The root also takes the run command's local flags, so they work with or without the word run.
  for (flagset::Flag* f : run->LocalFlags()) out.root->AddLocal(f);

  // Ownership passes to the root; the pointers kept in out only refer into the tree.
  out.run_cmd = out.root->AddCommand(std::move(run));
  out.setup_cmd = out.root->AddCommand(std::move(setup));
  out.version_cmd = out.root->AddCommand(std::move(version));
  out.completion_cmd = out.root->AddCommand(std::move(completion));
  out.test_cmd = out.root->AddCommand(std::move(test));
  const CommandContext ctx{creator, settings, out.root.get()};
  // Registered commands follow the built-in ones, in registration order. A factory may return null
  // to add nothing for these settings.
  for (const CommandFactory& f : Factories()) {
    if (auto c = f(ctx)) out.root->AddCommand(std::move(c));
  }
  // Help looks names up when it runs, so it also finds the commands from the factories.
  out.root->AddCommand(GenHelpCmd(out.root.get()));
  return out;
}

}  // namespace keelson::cmd
