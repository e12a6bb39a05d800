#pragma once

// The framework's command tree: the root command, which runs the agent,
// and the standard sub-commands run, setup, version, completion and test.
// Applications add their own commands to the root it returns.

#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "keelson/cmd/cli/cli.h"
#include "keelson/cmd/command.h"
#include "keelson/cmd/instance/settings.h"
#include "keelson/drift/drifter.h"

namespace keelson::cmd {

// The root and the standard commands, reachable by name as well.
struct DriftsRootCmd {
  std::unique_ptr<Command> root;
  Command* run_cmd = nullptr;
  Command* setup_cmd = nullptr;
  Command* version_cmd = nullptr;
  Command* completion_cmd = nullptr;
  Command* test_cmd = nullptr;
};

// Registers the process-wide flags the tree adopts (configuration, run and
// module flags); later calls do nothing.
void RegisterProcessFlags();

// What a command that plugs into the tree is built from.
struct CommandContext {
  const drift::Creator& creator;
  const instance::Settings& settings;
  Command* root;
};
using CommandFactory = std::function<std::unique_ptr<Command>(const CommandContext& ctx)>;

// Adds a command (keystore, export, ...) that GenRootCmdWithSettings builds
// and attaches after the standard ones, in the order registered. Call
// before the tree is built.
void RegisterCommand(CommandFactory factory);

DriftsRootCmd GenRootCmdWithSettings(drift::Creator creator, instance::Settings settings);

using cli::RunWith;

}  // namespace keelson::cmd
