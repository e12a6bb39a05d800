#pragma once

// A small command tree over the process-wide flag set: commands with
// sub-commands, flags adopted from the set by name (so every parse writes
// the same values) or owned by one command, persistent flags inherited by
// sub-commands, help, and completion scripts for bash and zsh.

#include <functional>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "keelson/common/flagset/flagset.h"

namespace keelson::cmd {

class Command {
 public:
  // Returns the process's exit code.
  using RunFunc = std::function<int(Command& cmd, const std::vector<std::string>& args)>;

  Command(std::string use, std::string short_help, RunFunc run = {});

  std::string use;  // "name [args]"
  std::string short_help;
  std::string long_help;
  bool hidden = false;
  RunFunc run;

  // The first word of use.
  std::string Name() const;
  Command* Parent() const { return parent_; }
  const std::vector<std::unique_ptr<Command>>& Commands() const { return commands_; }
  Command* Find(std::string_view name) const;
  Command* AddCommand(std::unique_ptr<Command> c);

  // Takes the named flag of the process-wide set; unknown names are
  // programming errors.
  void AdoptPersistent(std::string_view name);
  void AdoptLocal(std::string_view name);
  // Takes a flag another command carries already.
  void AddLocal(common::flagset::Flag* f) { local_.push_back(f); }
  const std::vector<common::flagset::Flag*>& LocalFlags() const { return local_; }
  const std::vector<common::flagset::Flag*>& PersistentFlags() const { return persistent_; }
  // A boolean flag of this command alone.
  std::shared_ptr<const bool> OwnBool(std::string_view name, bool def, std::string_view usage);
  // A text flag of this command alone, holding def until set.
  std::shared_ptr<const std::string> OwnString(std::string_view name, std::string def, std::string_view usage);
  // Using the flag prints "Flag --<name> has been deprecated, <notice>".
  void MarkDeprecated(std::string_view name, std::string notice);

  // Every flag this command accepts: its own, its persistent ones and those
  // of its ancestors.
  std::vector<common::flagset::Flag*> AllFlags() const;

  // Parses args (without the program name), finds the command they name and
  // runs it; errors of the command line print to standard error and give 1.
  int Execute(std::span<const std::string> args);

  std::string Help() const;
  std::string Usage() const;
  // The command names from the root down, joined by blanks.
  std::string CommandPath() const;

 private:
  common::flagset::Flag* LookupFlag(std::string_view name) const;

  Command* parent_ = nullptr;
  std::vector<std::unique_ptr<Command>> commands_;
  std::vector<common::flagset::Flag*> persistent_;
  std::vector<common::flagset::Flag*> local_;
  std::unique_ptr<common::flagset::FlagSet> own_;
  std::map<std::string, std::string, std::less<>> deprecated_;
};

// Gives every argument that starts with one dash, not two, and has at least
// three characters a second dash: -path.home becomes --path.home, -e stays.
std::vector<std::string> RewriteArgs(std::span<const std::string> args);

std::string GenBashCompletion(const Command& root);
std::string GenZshCompletion(const Command& root);

}  // namespace keelson::cmd
