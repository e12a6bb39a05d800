/*
 * Checks loading, look-ups and joining of field lists on small inline YAML texts. Load supplies
 * the lists, and the tests then inspect them or pass them to the look-up and concat functions. The
 * refusal cases call LoadFields directly, because there the error text is the result under test.
 */
#include "keelson/mapping/mapping.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace keelson::mapping {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// A failed load is recorded and yields an empty list, so the calling test runs on; code that
// indexes into the result has to assert its size first.
Fields Load(std::string_view yaml) {
  auto f = LoadFields(yaml);
  EXPECT_TRUE(f) << f.error().Text();
  return f ? *f : Fields{};
}

TEST(Load, OnlyTheTopLevelFieldListsSurvive) {
  EXPECT_TRUE(Load("- key: a\n  title: A\n- key: b\n").empty());
  EXPECT_TRUE(Load("").empty());
  const Fields f = Load(R"(
- key: one
  title: One
  description: ignored
  fields:
    - name: a
      type: group
      dynamic: strict
      fields:
        - {name: b, ignore_above: 256, index: false, unknown_key: x}
    - {name: c, type: object, object_type_params: [{object_type: long}, {object_type: scaled_float, scaling_factor: 100}]}
- key: two
  fields:
    - {name: d, type: alias, path: a.b, migration: true, dynamic: false}
)");
  // Two fields from entry one plus one from entry two, in file order; the indexing below depends
  // on this count.
  ASSERT_EQ(f.size(), 3u);
  EXPECT_EQ(f[0].Name, "a");
  EXPECT_EQ(f[0].Dynamic.Value, base::Value("strict"));
  ASSERT_EQ(f[0].Members.size(), 1u);
  EXPECT_EQ(f[0].Members[0].IgnoreAbove, 256);
  EXPECT_EQ(f[0].Members[0].Index, std::optional<bool>(false));
  // An option missing from the YAML stays unset, which is distinct from the explicit index: false
  // on the same field.
  EXPECT_EQ(f[0].Members[0].DocValues, std::nullopt);
  ASSERT_EQ(f[1].ObjectTypeParams.size(), 2u);
  EXPECT_EQ(f[1].ObjectTypeParams[1].ScalingFactor, 100);
  EXPECT_EQ(f[2].AliasPath, "a.b");
  EXPECT_TRUE(f[2].MigrationAlias);
  EXPECT_EQ(f[2].Dynamic.Value, base::Value(false));
}

TEST(Load, Refusals) {
  struct Case {
    std::string yaml, error;
  };
  // The third case puts the conflict inside group g and uses scaling_factor instead of
  // object_type, so the check has to reach nested members and cover that setting too. The last
  // text never closes its list and must fail as YAML.
  for (const Case& c : std::vector<Case>{
           {"- key: a\n  fields:\n    - {name: x, dynamic: maybe}\n", "'maybe' is invalid dynamic setting"},
           {"- key: a\n  fields:\n    - {name: x, object_type: keyword, object_type_params: [{object_type: long}]}\n",
            "mixing top level objectType configuration with array of object type configurations is forbidden"},
           {"- key: a\n  fields:\n    - name: g\n      fields:\n        - {name: x, scaling_factor: 3, "
            "object_type_params: [{object_type: long}]}\n",
            "mixing top level objectType"},
           {"- key: a\n  fields:\n    - {name: x, ignore_above: many}\n", "ignore_above"},
           {"- key: a\n  fields: [\n", ""},
       }) {
    auto f = LoadFields(c.yaml);
    ASSERT_FALSE(f) << c.yaml;
    EXPECT_THAT(f.error().Text(), HasSubstr(c.error)) << c.yaml;
  }
  // object_type_params alone is valid; only the mix with the single settings is refused.
  EXPECT_TRUE(LoadFields("- key: a\n  fields:\n    - {name: x, object_type_params: [{object_type: long}]}\n"));
  EXPECT_FALSE(LoadFieldsYaml("/nonexistent/fields.yml"));
}

TEST(Lookups, KeysNodesAndFields) {
  const Fields group = Load("- key: k\n  fields:\n    - name: a\n      type: group\n      fields:\n        - {name: b}\n");
  EXPECT_TRUE(HasKey(group, "a.b"));
  EXPECT_FALSE(HasKey(group, "a"));
  EXPECT_TRUE(HasNode(group, "a"));
  EXPECT_FALSE(GetField(group, "a"));
  EXPECT_EQ(GetField(group, "a.b")->Name, "b");
  EXPECT_THAT(GetKeys(group), ElementsAre("a.b"));

  const Fields leaf = Load("- key: k\n  fields:\n    - {name: a}\n    - {name: ssl.protocol}\n    - {name: a, type: long}\n");
  EXPECT_TRUE(HasNode(leaf, "a.x.y"));
  EXPECT_FALSE(HasKey(leaf, "a.x"));
  EXPECT_FALSE(GetField(leaf, "a.x"));
  EXPECT_EQ(GetField(leaf, "a")->Type, "") << "the first field of a name decides";
  // The key is split at its dots and the search starts with a field named ssl, so a field whose
  // own name holds a dot is not found, though GetKeys still lists it.
  EXPECT_FALSE(HasKey(leaf, "ssl.protocol"));
  EXPECT_THAT(GetKeys(leaf), ElementsAre("a", "ssl.protocol", "a"));

  auto copy = GetField(leaf, "a");
  copy->Type = "changed";
  EXPECT_EQ(GetField(leaf, "a")->Type, "");

  EXPECT_EQ(GenerateKey("a"), "a");
  EXPECT_EQ(GenerateKey("a.b"), "a.properties.b");
  EXPECT_EQ(GenerateKey("a.b.c"), "a.properties.b.properties.c");
}

TEST(Concat, JoinsOrNamesEveryConflict) {
  const Fields a = Load("- key: k\n  fields:\n    - {name: a}\n");
  const Fields ab = Load("- key: k\n  fields:\n    - {name: a.b}\n");
  const Fields obj = Load("- key: k\n  fields:\n    - {name: a, type: object}\n");
  const Fields two = Load("- key: k\n  fields:\n    - {name: a}\n    - name: g\n      fields: [{name: x}]\n");

  auto same = ConcatFields(a, a);
  ASSERT_FALSE(same);
  EXPECT_EQ(same.error().Text(), "1 error: fields contain key <a>");

  const Fields grouped = Load("- key: k\n  fields:\n    - name: a\n      fields: [{name: b}]\n");
  auto deeper = ConcatFields(a, grouped);
  ASSERT_FALSE(deeper);
  // The leaf a answers for keys below it, so a.b conflicts although it is no key of the first
  // list; hence a message other than the one for a plain duplicate.
  EXPECT_EQ(deeper.error().Text(), "1 error: fields contain non object node conflicting with key <a.b>");

  auto both = ConcatFields(two, two);
  ASSERT_FALSE(both);
  EXPECT_EQ(both.error().Text(), "2 errors: fields contain key <a>; fields contain key <g.x>");

  // With type object, a accepts keys below it. The lists are appended and not merged, so the
  // result has two top-level fields named a.
  auto joined = ConcatFields(obj, grouped);
  ASSERT_TRUE(joined) << joined.error().Text();
  EXPECT_EQ(joined->size(), 2u);
  EXPECT_TRUE(ConcatFields(obj, ab)) << "a dotted name is never walked into";

  EXPECT_EQ(ConcatFields(a, {})->size(), 1u);
  EXPECT_EQ(ConcatFields({}, two)->size(), 2u);
}

}  // namespace
}  // namespace keelson::mapping
