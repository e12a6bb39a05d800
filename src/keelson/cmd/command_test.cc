#include "keelson/cmd/command.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>

namespace keelson::cmd {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

TEST(RewriteArgsTest, LongSingleDashOptionsGetASecondDash) {
  const std::vector<std::string> in{"-path.home", "x", "-e", "-d", "*", "--path.config", "-N", "run", "-abc", "-"};
  EXPECT_THAT(RewriteArgs(in),
              ElementsAre("--path.home", "x", "-e", "-d", "*", "--path.config", "-N", "run", "--abc", "-"));
}

// A root with one sub-command group, each recording what ran.
struct Tree {
  std::unique_ptr<Command> root;
  std::string ran;
  std::vector<std::string> args;
  std::shared_ptr<const bool> verbose;
  std::shared_ptr<const bool> local;

  Tree() {
    root = std::make_unique<Command>("prog", "", [this](Command&, const auto& a) {
      ran = "root";
      args = a;
      return 0;
    });
    verbose = root->OwnBool("verbose", false, "Verbose");
    auto group = std::make_unique<Command>("test", "Test config");
    auto leaf = std::make_unique<Command>("config", "Test configuration settings", [this](Command&, const auto& a) {
      ran = "test config";
      args = a;
      return 3;
    });
    local = leaf->OwnBool("only-here", false, "Leaf flag");
    group->AddCommand(std::move(leaf));
    root->AddCommand(std::move(group));
  }

  int Run(std::vector<std::string> a) { return root->Execute(a); }
};

TEST(CommandTest, FindsTheCommandAndPassesArgumentsAndExitCode) {
  Tree t;
  EXPECT_EQ(t.Run({"test", "config", "--only-here", "a", "b"}), 3);
  EXPECT_EQ(t.ran, "test config");
  EXPECT_THAT(t.args, ElementsAre("a", "b"));
  EXPECT_TRUE(*t.local);

  Tree bare;
  EXPECT_EQ(bare.Run({"--verbose"}), 0);
  EXPECT_EQ(bare.ran, "root");
  EXPECT_TRUE(*bare.verbose);
}

TEST(CommandTest, CommandLineErrorsGiveOne) {
  for (std::vector<std::string> args : {std::vector<std::string>{"nosuch"}, {"--nosuch"}, {"test", "config", "--verbose"},
                                        {"test", "config", "--only-here=maybe"}}) {
    Tree t;
    testing::internal::CaptureStderr();
    EXPECT_EQ(t.Run(args), 1) << args[0];
    EXPECT_THAT(testing::internal::GetCapturedStderr(), HasSubstr("Error: "));
    EXPECT_EQ(t.ran, "");
  }
}

TEST(CommandTest, AGroupWithoutBodyAndHelpPrintTheHelp) {
  for (std::vector<std::string> args : {std::vector<std::string>{"test"}, {"test", "config", "--help"}}) {
    Tree t;
    testing::internal::CaptureStdout();
    EXPECT_EQ(t.Run(args), 0);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_THAT(out, HasSubstr("Usage:\n  prog test"));
    EXPECT_EQ(t.ran, "");
  }
}

}  // namespace
}  // namespace keelson::cmd
