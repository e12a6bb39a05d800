/*
 * Exercises the registry through its public functions: ID format, random source failure,
 * lower-cased twins, removal per pipeline and concurrent use. The registry is shared by the whole
 * process, so the tests keep to the pipelines "p1" and "p2", and the fixture clears both after
 * each test.
 */
#include "dsl/resource/resource.h"

#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <thread>

namespace dsl::resource {
namespace {

ast::PlainMap Dict(std::initializer_list<std::pair<base::Value, base::Value>> entries) {
  ast::PlainMap m;
  for (const auto& [k, v] : entries) m.Set(k, v);
  return m;
}

class Resources : public ::testing::Test {
 protected:
  // Restores the system's random source as well as dropping the maps; a fixed source left in place
  // would give later tests repeated IDs.
  void TearDown() override {
    SetRandomSource({});
    UnRegister("p1");
    UnRegister("p2");
  }
};

TEST_F(Resources, IDsAreLowerHexInGroups) {
  std::set<std::string> seen;
  for (int i = 0; i < 20; ++i) {
    auto id = RegisterMap("p1", Dict({{"a", 1}}));
    ASSERT_TRUE(id) << id.error().Text();
    EXPECT_TRUE(std::regex_match(*id, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}"))) << *id;
    seen.insert(*id);
  }
  // Twenty registrations of equal content still give twenty IDs, so an ID does not depend on the
  // dictionary.
  EXPECT_EQ(seen.size(), 20u);

  // No version or variant bits are forced.
  SetRandomSource([](std::size_t n) { return base::Result<std::vector<std::uint8_t>>(std::vector<std::uint8_t>(n, 0xff)); });
  EXPECT_EQ(*RegisterMap("p1", Dict({})), "ffffffff-ffff-ffff-ffff-ffffffffffff");
  SetRandomSource([](std::size_t n) {
    std::vector<std::uint8_t> b(n);
    // Byte i is i * 0x11: byte 1 is 0x11 and byte 15 is 0xff, so the ID shows both the byte order
    // and the place of each dash.
    for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(i * 0x11);
    return base::Result<std::vector<std::uint8_t>>(b);
  });
  EXPECT_EQ(*RegisterMap("p1", Dict({})), "00112233-4455-6677-8899-aabbccddeeff");
}

TEST_F(Resources, AFailingRandomSourceRegistersNothing) {
  const base::Error boom("random source closed");
  SetRandomSource([&](std::size_t) -> base::Result<std::vector<std::uint8_t>> { return base::Unexpected(boom); });
  auto id = RegisterMap("p2", Dict({{"a", 1}}));
  ASSERT_FALSE(id);
  // The source's own error comes back, not a new one with similar text.
  EXPECT_TRUE(id.error().Is(boom));
  EXPECT_TRUE(Registered("p2").empty());
}

TEST_F(Resources, TextKeysGainLowerCasedTwins) {
  // Covers mixed case with no lower-case rival ("Foo"), a lower-case key among its variants
  // ("get"), two variants without one ("POST", "Post"), and the integer 200 beside the text "200".
  auto id = RegisterMap("p1", Dict({{"Foo", 1}, {"bar", 2}, {"GET", "upper"}, {"Get", "mixed"}, {"get", "lower"},
                                    {"POST", "P"}, {"Post", "p"}, {200, "ok"}, {"200", "text"}}));
  ASSERT_TRUE(id);
  struct Case {
    std::string key;
    std::optional<base::Value> want;
  } cases[] = {
      {"Foo", base::Value(1)}, {"foo", base::Value(1)}, {"bar", base::Value(2)}, {"BAR", std::nullopt},
      {"GET", base::Value("upper")}, {"Get", base::Value("mixed")},
      {"get", base::Value("lower")},  // already lower case: keeps its own value
      {"post", base::Value("P")},     // "POST" < "Post" in byte order
      {"200", base::Value("text")},   // the integer key is another key
      {"nope", std::nullopt},
  };
  for (const Case& c : cases) {
    // "BAR" finds nothing although "bar" exists: the lookup itself is case-sensitive, and twins
    // are made in lower case alone.
    EXPECT_EQ(GetMapValue(*id, c.key), c.want) << c.key;
  }
  EXPECT_EQ(GetMapValue("not-an-id", "Foo"), std::nullopt);
}

TEST_F(Resources, UnRegisterDropsThePipelinesMapsOnly) {
  auto a = RegisterMap("p1", Dict({{"k", 1}}));
  auto b = RegisterMap("p1", Dict({{"k", 2}}));
  auto c = RegisterMap("p2", Dict({{"k", 3}}));
  ASSERT_TRUE(a && b && c);
  EXPECT_NE(*a, *b);
  EXPECT_EQ(Registered("p1"), (std::vector<std::string>{*a, *b}));
  // Dropping an unknown pipeline has no effect on the maps of others.
  UnRegister("nobody");
  EXPECT_EQ(GetMapValue(*a, "k"), base::Value(1));
  UnRegister("p1");
  EXPECT_EQ(GetMapValue(*a, "k"), std::nullopt);
  EXPECT_EQ(GetMapValue(*b, "k"), std::nullopt);
  EXPECT_TRUE(Registered("p1").empty());
  EXPECT_EQ(GetMapValue(*c, "k"), base::Value(3));
}

// Four threads register and drop maps of "p1" while reading a map of "p2", which must stay
// readable throughout.
TEST_F(Resources, LookupsRaceRegistrationsAndStops) {
  auto keep = RegisterMap("p2", Dict({{"k", "v"}}));
  ASSERT_TRUE(keep);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 200; ++i) {
        auto id = RegisterMap("p1", Dict({{"K", i}}));
        ASSERT_TRUE(id);
        EXPECT_EQ(GetMapValue(*keep, "k"), base::Value("v"));
        // Runs at i = 0, 50, 100 and 150, so a thread may drop maps another has just registered;
        // that is why the loop looks up the "p2" map and not its own.
        if (i % 50 == 0) UnRegister("p1");
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(GetMapValue(*keep, "k"), base::Value("v"));
}

}  // namespace
}  // namespace dsl::resource
