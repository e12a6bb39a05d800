/*
 * Builds command trees with GenRootCmdWithSettings and drives them through the root's Execute, as
 * a command line would. The cases check the order of the sub-commands, which flags each command
 * sees, the text and exit code of help, and that a parsed -N reaches the pipeline. Each test
 * builds its own tree, while command registration and the dry-run switch are shared by the
 * process.
 */
#include "keelson/cmd/root.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "keelson/publisher/pipeline/pipeline.h"

namespace keelson::cmd {
namespace {

TEST(RootCmdTest, StandardCommandsRunFlagsOnTheRootAndRegisteredCommands) {
  bool ran = false;
  // The factory has to be registered before GenRootCmdWithSettings, which calls it while building
  // the tree.
  RegisterCommand([&ran](const CommandContext& ctx) {
    EXPECT_EQ(ctx.settings.name, "agent");
    return std::make_unique<Command>("extra", "An extra command", [&ran](Command&, const auto&) {
      ran = true;
      return 0;
    });
  });
  instance::Settings settings;
  settings.name = "agent";
  DriftsRootCmd tree = GenRootCmdWithSettings({}, settings);

  std::vector<std::string> names;
  for (const auto& c : tree.root->Commands()) names.push_back(c->Name());
  // ElementsAre also checks the order: the five standard commands, then the registered one, with
  // help last.
  EXPECT_THAT(names, ::testing::ElementsAre("run", "setup", "version", "completion", "test", "extra", "help"));
  EXPECT_EQ(tree.run_cmd->short_help, "Run agent");
  EXPECT_TRUE(tree.completion_cmd->hidden);

  auto flag_names = [](const Command& c) {
    std::vector<std::string> out;
    for (const auto* f : c.AllFlags()) out.push_back(f->name);
    return out;
  };
  // N is visible on the root but not on version, whereas path.home is visible on version too, so
  // run flags stay off the sub-commands and configuration flags reach them.
  EXPECT_THAT(flag_names(*tree.root), ::testing::IsSupersetOf({"N", "httpprof", "timeline.enabled", "c", "E"}));
  EXPECT_THAT(flag_names(*tree.version_cmd), ::testing::Not(::testing::Contains("N")));
  EXPECT_THAT(flag_names(*tree.version_cmd), ::testing::Contains("path.home"));

  const std::vector<std::string> args{"extra"};
  EXPECT_EQ(tree.root->Execute(args), 0);
  EXPECT_TRUE(ran);
}

// help lists the sub-commands or shows one command's help; an unknown topic
// fails.
TEST(RootCmdTest, HelpCommand) {
  instance::Settings settings;
  settings.name = "agent";
  DriftsRootCmd tree = GenRootCmdWithSettings({}, settings);
  // Captures both streams around one Execute, so each call returns its own exit code and output.
  const auto run = [&](std::vector<std::string> args) {
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    const int rc = tree.root->Execute(args);
    return std::tuple{rc, ::testing::internal::GetCapturedStdout(), ::testing::internal::GetCapturedStderr()};
  };
  auto [rc, out, err] = run({"help"});
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(out, tree.root->Help());
  EXPECT_THAT(out, ::testing::HasSubstr("\n  test        Test config\n"));
  EXPECT_THAT(out, ::testing::HasSubstr("\n  help        Help about any command\n"));
  // completion is hidden, so its name must not occur anywhere in the root's help text.
  EXPECT_THAT(out, ::testing::Not(::testing::HasSubstr("completion")));
  // Several words name a nested command, and the usage line spells its full path, starting with
  // the name from the settings.
  std::tie(rc, out, err) = run({"help", "test", "config"});
  EXPECT_EQ(rc, 0);
  EXPECT_THAT(out, ::testing::StartsWith("Test configuration settings\n\nUsage:\n  agent test config [flags]\n"));
  std::tie(rc, out, err) = run({"help", "nope"});
  EXPECT_EQ(rc, 1);
  // An unknown topic leaves stdout empty, so a script reading it gets no help text by mistake.
  EXPECT_EQ(out, "");
  EXPECT_THAT(err, ::testing::StartsWith("Unknown help topic [nope]\n"));
}

// The tree's -N is the pipeline's dry-run switch.
TEST(RootCmdTest, DryRunFlagReachesThePipeline) {
  instance::Settings settings;
  settings.name = "agent";
  DriftsRootCmd tree = GenRootCmdWithSettings({}, settings);
  std::vector<bool> seen;
  // The root owns the command and hands back a plain pointer, which is needed for the adoption
  // below.
  auto* probe = tree.root->AddCommand(std::make_unique<Command>("probe", "", [&seen](Command&, const auto&) {
    seen.push_back(publisher::pipeline::DryRun());
    return 0;
  }));
  // Without adopting the flag, probe would not accept -N after its name, as sub-commands do not
  // get it from the root.
  probe->AdoptLocal("N");

  const std::vector<std::string> off{"probe"};
  const std::vector<std::string> on{"probe", "-N"};
  // The explicit false shows that the switch can be turned off again, and leaves it off when the
  // test ends.
  const std::vector<std::string> reset{"probe", "-N=false"};
  EXPECT_EQ(tree.root->Execute(off), 0);
  EXPECT_EQ(tree.root->Execute(on), 0);
  EXPECT_EQ(tree.root->Execute(reset), 0);
  EXPECT_THAT(seen, ::testing::ElementsAre(false, true, false));
}

}  // namespace
}  // namespace keelson::cmd
