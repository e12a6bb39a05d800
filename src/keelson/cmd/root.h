#pragma once

// The framework's command tree: the root command, which runs the agent,
// and the standard sub-commands run, setup, version, completion and test.
// Applications add their own commands to the root it returns.

#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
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

DriftsRootCmd GenRootCmdWithSettings(drift::Creator creator, instance::Settings settings);

// A command body whose error is printed to standard error (exit code 1); a
// fault inside it prints "panic: ..." and its stack, also with 1.
Command::RunFunc RunWith(std::function<base::Status(Command&, const std::vector<std::string>&)> body);

}  // namespace keelson::cmd
