/*
 * Checks the configuration flags and the flag set beneath them, through direct Set calls and
 * through whole argument lists given to Parse. Tests register on a local FlagSet, so names can
 * repeat between tests, and compare what the caller's list, tree or pointer shows afterwards.
 * Programming errors are expected as exceptions, bad arguments as failed results.
 */
#include "keelson/common/flags.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace keelson::common {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using List = std::vector<std::string>;

TEST(StringsFlagTest, OccurrencesReplaceTheDefaultThenAppendOnce) {
  struct Case {
    std::vector<std::string_view> args;
    List want;
  };
  // No occurrence keeps the default x, a repeated text is stored once, and "a,b" stays one element
  // because commas do not split.
  const Case cases[] = {
      {{}, {"x"}},
      {{"a"}, {"a"}},
      {{"a", "b"}, {"a", "b"}},
      {{"a", "a"}, {"a"}},
      {{"a,b"}, {"a,b"}},
  };
  for (const auto& c : cases) {
    // A new set for each row, since a second "c" on the same set would panic.
    flagset::FlagSet fs;
    auto f = StringArrFlag(&fs, "c", "x", "config files");
    EXPECT_EQ(fs.Lookup("c")->def_value, "x");
    for (auto a : c.args) ASSERT_TRUE(fs.Set("c", a));
    EXPECT_EQ(f->List(), c.want);
  }
}

TEST(StringsFlagTest, DefaultsTextsAndRegistration) {
  flagset::FlagSet fs;
  List target;
  auto f = StringArrVarFlag(&fs, &target, "c", "config files");
  EXPECT_EQ(fs.Lookup("c")->def_value, "");
  EXPECT_EQ(f->Type(), "string");
  EXPECT_EQ(f->String(), "");

  ASSERT_TRUE(f->Set("a"));
  // Drops "a" and marks the list as default again, which is why "b" below replaces "y" instead of
  // joining it.
  f->SetDefault("y");
  EXPECT_EQ(target, List{"y"});
  EXPECT_EQ(fs.Lookup("c")->def_value, "y");
  ASSERT_TRUE(fs.Set("c", "b"));
  ASSERT_TRUE(fs.Set("c", "d"));
  EXPECT_EQ(target, (List{"b", "d"}));
  EXPECT_EQ(f->String(), "b, d");
  EXPECT_EQ(f->Get(), base::Value::List({"b", "d"}));

  // The flag already has a record, so this panics before the name c2 reaches the set.
  EXPECT_THROW(f->Register(&fs, "c2", ""), base::ProgrammingError);
  EXPECT_THROW(StringArrVarFlag(&fs, nullptr, "n", ""), base::ProgrammingError);
  EXPECT_THROW(StringArrFlag(&fs, "c", "", ""), base::ProgrammingError);  // name taken
}

TEST(SettingsFlagTest, ArgumentsMergeIntoOneTree) {
  flagset::FlagSet fs;
  Config cfg = SettingFlag(&fs, "E", "Configuration overwrite");
  EXPECT_EQ(fs.Lookup("E")->value->Type(), "setting=value");
  // Only the first '=' ends the flag name, so -E=a.c=x passes on "a.c=x". The later a.b=2 wins
  // over a.b=1, and "run" ends the flags.
  auto rest = fs.Parse(List{"-E", "a.b=1", "-E=a.c=x", "--E", "flag", "-E", "key=", "-E", "a.b=2", "run"});
  ASSERT_TRUE(rest) << rest.error().Text();
  EXPECT_EQ(*rest, List{"run"});
  EXPECT_EQ(fs.Lookup("E")->value->String(), "");

  EXPECT_EQ(cfg.Int("a.b", -1), 2);
  EXPECT_EQ(cfg.String("a.c", -1), "x");
  EXPECT_EQ(cfg.Bool("flag", -1), true);
  // "key=" is accepted, yet leaves no setting that Has would report.
  EXPECT_FALSE(cfg.Has("key", -1).value());

  auto wrong = cfg.Int("a.c", -1);
  ASSERT_FALSE(wrong);
  EXPECT_THAT(wrong.error().Text(), HasSubstr("accessing 'a.c' (source:'command line flag')"));

  // The parser's own message must still be found inside the error that FlagSet::Set wraps around
  // it.
  auto bad = fs.Set("E", "x=[");
  ASSERT_FALSE(bad);
  EXPECT_THAT(bad.error().Text(), HasSubstr("array closing ']' missing when parsing '['"));
}

TEST(OverwriteFlagTest, StoresTheTextLiterallyAtThePath) {
  flagset::FlagSet fs;
  Config cfg = NewConfig();
  const std::string* home = ConfigOverwriteFlag(&fs, cfg, "path.home", "path.home", "", "Home path");
  const std::string* data = ConfigOverwriteFlag(&fs, cfg, "path.data", "path.data", "/var/lib", "Data path");
  EXPECT_EQ(*home, "");
  EXPECT_EQ(cfg.String("path.data", -1), "/var/lib");
  EXPECT_EQ(fs.Lookup("path.data")->def_value, "/var/lib");
  EXPECT_EQ(fs.Lookup("path.home")->value->Type(), "string");

  // "${x}" has the form of a variable reference; reading back the same four characters shows it
  // was stored as plain text.
  ASSERT_TRUE(fs.Parse(List{"--path.home=/data", "-path.data", "${x}"}));
  EXPECT_EQ(*home, "/data");
  EXPECT_EQ(fs.Lookup("path.home")->value->String(), "/data");
  EXPECT_EQ(cfg.String("path.home", -1), "/data");
  EXPECT_EQ(*data, "${x}");
  EXPECT_EQ(cfg.String("path.data", -1), "${x}");
  auto meta = cfg.Tree()->Child("path", -1).value()->fields.Get("home")->GetMeta();
  ASSERT_TRUE(meta);
  EXPECT_EQ(meta->Source, "command line flag");

  // The panic comes before Var, so the name "x" stays free and the next line fails for its empty
  // path, not for a duplicate name.
  EXPECT_THROW(ConfigOverwriteFlag(&fs, Config(), "x", "x", "", ""), base::ProgrammingError);
  EXPECT_THROW(ConfigOverwriteFlag(&fs, cfg, "x", "", "", ""), base::ProgrammingError);
}

TEST(FlagSetTest, ParsingAndErrors) {
  flagset::FlagSet fs;
  auto e = fs.Bool("e", false, "Log to stderr");
  List d;
  StringArrVarFlag(&fs, &d, "d", "selectors");
  // "--" is consumed and ends the flags, so -x comes back as an argument and is not looked up.
  auto rest = fs.Parse(List{"-e", "-d", "a", "--d=b", "--", "-x"});
  ASSERT_TRUE(rest) << rest.error().Text();
  EXPECT_TRUE(*e);
  EXPECT_EQ(d, (List{"a", "b"}));
  EXPECT_EQ(*rest, List{"-x"});

  // These calls can share fs because each fails before a value changes.
  EXPECT_THAT(fs.Parse(List{"-nope"}).error().Text(), HasSubstr("flag provided but not defined: -nope"));
  EXPECT_THAT(fs.Parse(List{"-d"}).error().Text(), HasSubstr("flag needs an argument: -d"));
  EXPECT_THAT(fs.Parse(List{"-e=maybe"}).error().Text(), HasSubstr("invalid argument \"maybe\" for -e flag"));
  EXPECT_THROW(fs.Bool("e", true, ""), base::ProgrammingError);

  std::vector<std::string> names;
  // "e" was registered first, but the visit follows the map's name order.
  fs.VisitAll([&](const flagset::Flag& f) { names.push_back(f.name); });
  EXPECT_THAT(names, ElementsAre("d", "e"));
  // Reads the process-wide set, not fs: strict.perms must be registered there before this runs, or
  // Lookup gives nullptr.
  EXPECT_EQ(flagset::CommandLine().Lookup("strict.perms")->usage, "Strict permission checking on config files");
  EXPECT_EQ(flagset::CommandLine().Lookup("strict.perms")->def_value, "true");
}

}  // namespace
}  // namespace keelson::common
