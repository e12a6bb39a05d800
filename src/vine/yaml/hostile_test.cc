// Configuration text as a careless or hostile sender may write it, read the
// way the framework reads it: each document ends in an error that names the
// setting and the file, never in a crash or a tree beyond the bounds.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "base/format.h"
#include "base/testpaths.h"
#include "vine/yaml/yaml.h"

namespace vine::yaml {
namespace {

const OptionList kFramework{PathSep("."), ResolveEnv, VarExp};

std::string WriteFile(const std::string& name, const std::string& text) {
  const std::string path = std::string(base::testpaths::PackageBuildDir()) + "/" + name;
  std::ofstream(path) << text;
  return path;
}

// name: ${a0}, a0: ${a1}, ..., a<n-1>: ${a<n>}, a<n>: end
std::string Chain(int n) {
  std::string s = "name: '${a0}'\n";
  for (int i = 0; i < n; ++i) s += base::Sprintf("a%v: '${a%v}'\n", i, i + 1);
  s += base::Sprintf("a%v: end\n", n);
  return s;
}

// A sub-tree nested depth levels whose innermost value refers to the next
// tree of the chain: links and levels add up.
std::string DeepChain(int trees, int depth) {
  std::string s;
  for (int t = 0; t < trees; ++t) {
    s += base::Sprintf("t%v: ", t);
    for (int d = 0; d < depth; ++d) s += "{x: ";
    s += base::Sprintf("'${t%v}'", t + 1);
    s.append(static_cast<std::size_t>(depth), '}');
    s += '\n';
  }
  return s + base::Sprintf("t%v: end\n", trees);
}

std::string Repeat(std::string_view part, int n, std::string_view sep) {
  std::string s;
  for (int i = 0; i < n; ++i) {
    if (i > 0) s += sep;
    s += part;
  }
  return s;
}

struct Named {
  std::string name;
  base::Value fields;
  static constexpr auto Fields() {
    return std::tuple{base::Field("Name", &Named::name).Config("name"),
                      base::Field("Fields", &Named::fields).Config("fields")};
  }
};

// The first error of reading the file as the agent does: load, read a
// setting, unpack settings and reify the whole tree.
std::string Outcome(const std::string& path) {
  auto c = NewConfigWithFile(path, kFramework);
  if (!c) return c.error().Text();
  if (auto has = (*c)->Has("name", -1, kFramework); has && *has) {
    if (auto s = (*c)->String("name", -1, kFramework); !s) return s.error().Text();
  }
  Named n;
  if (auto st = (*c)->Unpack(&n, kFramework); !st) return st.error().Text();
  if (auto v = (*c)->Reify(kFramework); !v) return v.error().Text();
  (void)(*c)->FlattenedKeys(kFramework);
  return "ok";
}

TEST(Hostile, DocumentsEndInErrors) {
  struct Case {
    std::string what, text, want;  // want: the start of the error, the source follows
  };
  const std::string dotted = "? " + Repeat("a", 30000, ".") + "\n: 1\n";
  const std::vector<Case> cases = {
      {"reference chain", Chain(30000), "reference chain longer than 64 links accessing 'name'"},
      {"chain at the bound", Chain(62), "ok"},
      {"chain through sub-trees", "fields: '${t0}'\n" + DeepChain(64, 200),
       "nesting deeper than 512 levels, counting sub-trees reached through references accessing 'fields'"},
      {"cycle", "name: '${a}'\na: '${b}'\nb: '${a}'\n", "can not convert '' into 'string' accessing 'name'"},
      {"dotted key", dotted, "nesting deeper than 256 levels accessing 'a.a.a.a"},
      {"dotted key longer", "? " + Repeat("a", 50000, ".") + "\n: 1\n", "nesting deeper than 256 levels"},
      {"dotted key under a section", "out:\n  " + Repeat("b", 256, ".") + ": 1\n",
       "nesting deeper than 256 levels accessing 'out.b.b.b"},
      {"dotted key at the bound", Repeat("b", 256, ".") + ": 1\n", "ok"},
      {"nested lists", Repeat("[", 300, "") + Repeat("]", 300, "") + "\n", "yaml: line 1, column 258: nesting deeper than 256"},
      {"boolean key y", "output:\n  console:\n    y: 1\n",
       "(assert) string key required when merging into 'map[interface {}]interface {}' accessing 'output.console'"},
      {"boolean key on", "a:\n  - b: 1\n    on: 2\n",
       "(assert) string key required when merging into 'map[interface {}]interface {}' accessing 'a.0'"},
      {"boolean key n at the top", "n: 1\n",
       "(assert) string key required when merging into 'map[interface {}]interface {}' accessing config"},
  };
  for (const auto& c : cases) {
    const std::string path = WriteFile("hostile.yml", c.text);
    const std::string got = Outcome(path);
    std::remove(path.c_str());
    if (c.want == "ok") {
      EXPECT_EQ(got, "ok") << c.what;
      continue;
    }
    EXPECT_EQ(got.substr(0, c.want.size()), c.want) << c.what << ": " << got.substr(0, 400);
    if (!c.want.starts_with("yaml:")) {
      EXPECT_NE(got.find("(source:'" + path + "')"), std::string::npos) << c.what << ": " << got.substr(0, 400);
    }
  }
}

TEST(Hostile, BooleanKeyNamesItsLine) {
  const std::string path = WriteFile("boolkey.yml", "output:\n  console:\n    pretty: true\n    y: 1\n");
  auto c = NewConfigWithFile(path, kFramework);
  std::remove(path.c_str());
  ASSERT_FALSE(c);
  EXPECT_TRUE(c.error().Is(ErrKeyTypeNotString));
  const std::string text = c.error().Text();
  EXPECT_NE(text.find("accessing 'output.console' (source:'" + path + "') at line 4, column 5"), std::string::npos)
      << text;
}

}  // namespace
}  // namespace vine::yaml
