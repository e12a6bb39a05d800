#include "keelson/cmd/root.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace keelson::cmd {
namespace {

TEST(RootCmdTest, StandardCommandsRunFlagsOnTheRootAndRegisteredCommands) {
  bool ran = false;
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
  EXPECT_THAT(names, ::testing::ElementsAre("run", "setup", "version", "completion", "test", "extra"));
  EXPECT_EQ(tree.run_cmd->short_help, "Run agent");
  EXPECT_TRUE(tree.completion_cmd->hidden);

  auto flag_names = [](const Command& c) {
    std::vector<std::string> out;
    for (const auto* f : c.AllFlags()) out.push_back(f->name);
    return out;
  };
  EXPECT_THAT(flag_names(*tree.root), ::testing::IsSupersetOf({"N", "httpprof", "timeline.enabled", "c", "E"}));
  EXPECT_THAT(flag_names(*tree.version_cmd), ::testing::Not(::testing::Contains("N")));
  EXPECT_THAT(flag_names(*tree.version_cmd), ::testing::Contains("path.home"));

  const std::vector<std::string> args{"extra"};
  EXPECT_EQ(tree.root->Execute(args), 0);
  EXPECT_TRUE(ran);
}

}  // namespace
}  // namespace keelson::cmd
