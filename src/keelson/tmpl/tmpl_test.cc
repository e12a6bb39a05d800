/*
 * Checks the template loader and the field processor through the text they produce. The Template
 * tests mostly go through Body, which runs the real file loader against a Recorder and returns the
 * one body written, while the Processor tests use Props to turn a few lines of YAML straight into
 * mapping properties. Expected texts are compared whole where the exact shape matters and by
 * substring where one version's difference is the point. The golden files under testdata cover one
 * target for each version branch.
 */
#include "keelson/tmpl/tmpl.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/testpaths.h"
#include "keelson/common/config.h"
#include "keelson/logp/capture.h"

namespace keelson::tmpl {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

namespace fs = std::filesystem;

// Reports a fixed target version and keeps what the loader writes in memory, so no output file is
// involved.
class Recorder final : public FileClient {
 public:
  // An empty string gives a default Version, which makes the template fall back to the agent's
  // version.
  explicit Recorder(std::string_view version) : v_(version.empty() ? common::Version() : common::MustNewVersion(version)) {}
  common::Version GetVersion() const override { return v_; }
  base::Status Write(std::string_view component, std::string_view name, std::string_view body) override {
    // Copied into strings, since the views need not outlive the call.
    writes.push_back({std::string(component), std::string(name), std::string(body)});
    return {};
  }
  struct W {
    std::string component, name, body;
  };
  std::vector<W> writes;

 private:
  common::Version v_;
};

drift::Info AgentInfo(std::string version = "1.1.1") {
  drift::Info info;
  info.drift = info.index_prefix = "skerry";
  info.version = std::move(version);
  return info;
}

// Uses EXPECT because gtest's ASSERT macros return without a value and so only work in functions
// returning void.
TemplateConfig Config(std::string_view yaml) {
  TemplateConfig cfg;
  auto c = common::NewConfigFrom(std::string(yaml));
  EXPECT_TRUE(c) << c.error().Text();
  auto st = c->Unpack(&cfg);
  EXPECT_TRUE(st) << st.error().Text();
  return cfg;
}

// A file that cannot be opened reads as an empty string, so a missing golden file shows up as a
// failed comparison.
std::string Read(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The body the loader writes for target version v (empty: none given).
base::Result<std::string> Body(const TemplateConfig& cfg, std::string_view v,
                               const std::optional<std::string>& fields = std::nullopt, bool migration = false,
                               const drift::Info& info = AgentInfo()) {
  // A new recorder for each call, so the count below covers this load alone. A disabled config
  // would come back as the error "0 writes".
  auto r = std::make_shared<Recorder>(v);
  if (auto st = NewFileLoader(r)->Load(cfg, info, fields, migration); !st) return base::Unexpected(st.error());
  if (r->writes.size() != 1) return base::Unexpected(base::Sprintf("%d writes", r->writes.size()));
  EXPECT_EQ(r->writes[0].component, "template");
  return r->writes[0].body;
}

// The YAML is pasted in under "fields:" of a key, so each entry has to start with four spaces and
// a dash. Tests that do not look at the dynamic templates or default fields leave those pointers
// null.
common::MapStr Props(std::string_view yaml, std::string_view version = "7.0.0", bool migration = false,
                     std::vector<base::Value>* dyn = nullptr, std::vector<std::string>* defaults = nullptr) {
  auto fields = mapping::LoadFields("- key: k\n  fields:\n" + std::string(yaml));
  EXPECT_TRUE(fields) << fields.error().Text();
  Processor p{common::MustNewVersion(version), migration, dyn, defaults};
  common::MapStr out;
  EXPECT_TRUE(p.Process(*fields, "", out));
  return out;
}

// One-line form with sorted keys, so expected strings need not follow the order of the YAML.
std::string Json(const common::MapStr& m) { return m.String(); }

// Golden bodies of testdata/fields.yml for every shape of target; with
// SKERRY_UPDATE_GOLDEN set they are written instead.
TEST(Template, GoldenBodies) {
  const std::string dir = base::testpaths::InPackage("testdata");
  const TemplateConfig cfg = Config("fields: " + dir + "/fields.yml");
  // The targets fall on different sides of the version checks: 2.4.0 has the "_all" part, the
  // empty one runs as 1.1.1, 6.0.0 lies before routing shards and 6.1.0 has them, and 7.0.0 drops
  // the type name and adds the query defaults.
  for (const std::string v : {"2.4.0", "", "6.0.0", "6.1.0", "7.0.0"}) {
    auto body = Body(cfg, v, std::nullopt, true);
    ASSERT_TRUE(body) << v << ": " << body.error().Text();
    // Named after the version in effect, which is the agent's 1.1.1 when no target is given.
    const std::string golden = dir + "/template-" + (v.empty() ? "1.1.1" : v) + ".json";
    // The temporary stream closes at the end of this statement, so the read below already sees the
    // new content. In update mode the comparison therefore only confirms the write.
    if (std::getenv("SKERRY_UPDATE_GOLDEN") != nullptr) std::ofstream(golden) << *body;
    EXPECT_EQ(*body, Read(golden)) << golden;
  }
}

TEST(Template, ShapesByMajorVersion) {
  const std::string dir = base::testpaths::InPackage("testdata");
  auto body = [&](std::string_view v) {
    auto b = Body(Config("fields: " + dir + "/fields.yml"), v);
    EXPECT_TRUE(b);
    auto c = common::NewConfigFrom(*b);
    return b ? *b : std::string();
  };
  // No target version, so the agent's 1.1.1 decides: a plain "template" string, "_default_", and
  // neither routing shards nor query defaults.
  const std::string v1 = body("");
  EXPECT_THAT(v1, HasSubstr("\"template\": \"skerry-1.1.1-*\""));
  EXPECT_THAT(v1, HasSubstr("\"_default_\": {"));
  EXPECT_THAT(v1, Not(HasSubstr("number_of_routing_shards")));
  EXPECT_THAT(v1, Not(HasSubstr("\"query\"")));
  EXPECT_THAT(body("6.0.0"), HasSubstr("\"doc\": {"));
  EXPECT_THAT(body("6.0.0"), Not(HasSubstr("number_of_routing_shards")));
  EXPECT_THAT(body("6.1.0"), HasSubstr("\"number_of_routing_shards\": 30"));
  const std::string v7 = body("7.0.0");
  EXPECT_THAT(v7, Not(HasSubstr("\"doc\": {")));
  // The closing bracket is part of the match, which shows that "fields.*" is the last entry of the
  // list.
  EXPECT_THAT(v7, HasSubstr("\"fields.*\"\n        ]"));
  const std::string v2 = body("2.4.0");
  EXPECT_THAT(v2, HasSubstr("\"_all\": {\n        \"norms\": {\n          \"enabled\": false"));
  EXPECT_THAT(v2, HasSubstr("\"index\": \"not_analyzed\""));
}

TEST(Template, NameAndPattern) {
  const auto name = [](std::string_view yaml) {
    auto t = Template::New("1.1.1", "skerry", common::Version(), Config(yaml), false);
    EXPECT_TRUE(t) << t.error().Text();
    return t ? std::make_pair((*t)->GetName(), (*t)->GetPattern()) : std::pair<std::string, std::string>();
  };
  EXPECT_EQ(name("{}"), std::make_pair(std::string("skerry-1.1.1"), std::string("skerry-1.1.1-*")));
  // The configured name is evaluated in the derived pattern too, not only in the name.
  EXPECT_EQ(name("name: \"n-%{[agent.version]}\""), std::make_pair(std::string("n-1.1.1"), std::string("n-1.1.1-*")));
  const auto dated = name("{name: \"d-%{+yyyy}\", pattern: \"p-*\"}");
  // "d-" and a four-digit year make six characters; checking the length keeps the test independent
  // of the current year.
  EXPECT_EQ(dated.first.size(), 6u);
  EXPECT_EQ(dated.second, "p-*");

  // "1.1" lacks the third part and is refused by Template::New; the prefix checked below is the
  // one Load adds.
  auto bad = Body(Config("{}"), "7.0.0", std::nullopt, false, AgentInfo("1.1"));
  ASSERT_FALSE(bad);
  EXPECT_THAT(bad.error().Text(), HasSubstr("error creating template instance: "));
}

TEST(Template, MinimalAndSettings) {
  // No field bytes at all: the minimal body.
  EXPECT_EQ(*Body(Config("{}"), "7.0.0"),
            "{\n  \"index_patterns\": [\n    \"skerry-1.1.1-*\"\n  ],\n  \"order\": 1,\n  \"settings\": {\n"
            "    \"index\": null\n  }\n}\n");
  // A "_source" brings the mappings into the minimal body, with dynamic templates and properties
  // as null. The index settings hold just the user's refresh_interval, without a field limit or
  // other defaults.
  EXPECT_EQ(*Body(Config("{order: 3, settings: {index: {refresh_interval: 1s}, _source: {enabled: false}}}"), "7.0.0"),
            "{\n  \"index_patterns\": [\n    \"skerry-1.1.1-*\"\n  ],\n  \"mappings\": {\n    \"_meta\": {\n"
            "      \"drift\": \"skerry\",\n      \"version\": \"1.1.1\"\n    },\n    \"_source\": {\n"
            "      \"enabled\": false\n    },\n    \"date_detection\": false,\n    \"dynamic_templates\": null,\n"
            "    \"properties\": null\n  },\n  \"order\": 3,\n  \"settings\": {\n    \"index\": {\n"
            "      \"refresh_interval\": \"1s\"\n    }\n  }\n}\n");
  // Present but empty bytes: a generated body.
  auto empty = Body(Config("settings._source: {}"), "7.0.0", std::string());
  ASSERT_TRUE(empty);
  EXPECT_THAT(*empty, HasSubstr("strings_as_keyword"));
  // The empty "_source" map counts as not given in a generated body.
  EXPECT_THAT(*empty, Not(HasSubstr("_source")));

  // The user's index settings merge into the generated ones, nested maps key by key.
  auto merged = Body(Config("settings.index: {own: x, mapping.total_fields.limit: 20000, mapping.other: 1}"), "7.0.0",
                     std::string("- key: k\n  fields: [{name: a}]\n"));
  ASSERT_TRUE(merged);
  // The user's 20000 replaces the default 10000, "other" lands beside total_fields, and the
  // untouched defaults such as the 5s refresh stay. The keyword field "a" comes before "fields.*".
  EXPECT_THAT(*merged, HasSubstr("\"index\": {\n      \"mapping\": {\n        \"other\": 1,\n        \"total_fields\": {\n"
                                 "          \"limit\": 20000\n        }\n      },\n      \"number_of_routing_shards\": 30,\n"
                                 "      \"own\": \"x\",\n"
                                 "      \"query\": {\n        \"default_field\": [\n          \"a\",\n"
                                 "          \"fields.*\"\n        ]\n      },\n      \"refresh_interval\": \"5s\"\n"));
  auto source = Body(Config("settings._source: {enabled: false}"), "7.0.0", std::string());
  EXPECT_THAT(*source, HasSubstr("\"_source\": {\n      \"enabled\": false\n    },\n    \"date_detection\""));
}

TEST(Template, SourcesOfTheBody) {
  logp::Capture logs;
  const std::string dir = ::testing::TempDir() + "tmpl_test";
  fs::create_directories(dir);
  // The number is the largest unsigned 64-bit value, beyond the signed range. It has to come out
  // digit for digit, which a detour through a double would not give.
  std::ofstream(dir + "/t.json") << R"({"index_patterns": ["x-*"], "n": 18446744073709551615})";
  std::ofstream(dir + "/list.json") << "[1]";
  auto json = Body(Config("{json: {enabled: true, path: " + dir + "/t.json}, overwrite: true}"), "7.0.0");
  ASSERT_TRUE(json) << json.error().Text();
  // The body holds the file's two keys and nothing else: no order, settings or mappings are added.
  EXPECT_EQ(*json, "{\n  \"index_patterns\": [\n    \"x-*\"\n  ],\n  \"n\": 18446744073709551615\n}\n");
  EXPECT_THAT(logs.Messages(), Contains("Existing template will be overwritten, as overwrite is enabled."));
  // Valid JSON, but a list at the top level, which cannot be a template body.
  auto list = Body(Config("json: {enabled: true, path: " + dir + "/list.json}"), "7.0.0");
  ASSERT_FALSE(list);
  EXPECT_THAT(list.error().Text(), HasSubstr("could not unmarshal json template: "));
  // Fails already at the stat, so the message speaks of checking the file and not of reading it.
  auto missing = Body(Config("json: {enabled: true, path: " + dir + "/none.json}"), "7.0.0");
  EXPECT_THAT(missing.error().Text(), HasSubstr("error checking json file " + dir + "/none.json for template: "));

  auto bad_fields = Body(Config("fields: " + dir + "/none.yml"), "7.0.0");
  EXPECT_THAT(bad_fields.error().Text(), HasSubstr("error creating template from file " + dir + "/none.yml: "));
  // "x" is no accepted value for dynamic. The error passes through LoadBytes and so gets the
  // prefix without a file name.
  auto bad_bytes = Body(Config("{}"), "7.0.0", std::string("- key: k\n  fields: [{name: a, dynamic: x}]\n"));
  EXPECT_THAT(bad_bytes.error().Text(), HasSubstr("error creating template: "));

  // Fields appended after the loaded ones; a repeated key is refused.
  const std::string src = base::testpaths::InPackage("testdata/append.yml");
  auto appended = Body(Config("append_fields: [{name: extra, type: long}]"), "7.0.0",
                       std::string("- key: k\n  fields: [{name: a}]\n"));
  ASSERT_TRUE(appended) << appended.error().Text();
  EXPECT_THAT(*appended, HasSubstr("\"extra\": {\n        \"type\": \"long\""));
  EXPECT_THAT(logs.Messages(), Contains("EXPERIMENTAL: append_fields is used."));
  // The loaded fields already define "a", so the join fails before anything is generated.
  auto twice = Body(Config("append_fields: [{name: a}]"), "7.0.0", std::string("- key: k\n  fields: [{name: a}]\n"));
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error().Text(), "error creating template: 1 error: fields contain key <a>");

  // Disabled: nothing written, no failure.
  auto r = std::make_shared<Recorder>("7.0.0");
  // Success together with an empty write list separates a disabled template from a failed one.
  EXPECT_TRUE(NewFileLoader(r)->Load(Config("enabled: false"), AgentInfo(), std::nullopt, false));
  EXPECT_TRUE(r->writes.empty());
  EXPECT_THAT(logs.Messages(), Contains("template config not enabled"));
  fs::remove_all(dir);
}

TEST(Processor, Keyword) {
  // An ignore_above of -1 leaves the setting out altogether, while a field that says nothing gets
  // 1024.
  EXPECT_EQ(Json(Props("    - {name: a, ignore_above: 256}\n    - {name: b, ignore_above: -1}\n    - {name: c}\n")),
            R"({"a":{"ignore_above":256,"type":"keyword"},"b":{"type":"keyword"},"c":{"ignore_above":1024,"type":"keyword"}})");
  std::vector<std::string> defaults;
  EXPECT_EQ(Json(Props("    - {name: a, index: false}\n", "7.0.0", false, nullptr, &defaults)),
            R"({"a":{"ignore_above":1024,"index":false,"type":"keyword"}})");
  // For major 2 the same index: false turns into "not_analyzed" on a string field instead of a
  // boolean.
  EXPECT_EQ(Json(Props("    - {name: a, index: false}\n", "2.4.0", false, nullptr, &defaults)),
            R"({"a":{"ignore_above":1024,"index":"not_analyzed","type":"string"}})");
  // Both calls above shared this vector, so neither version offers an unindexed field as a default
  // query field.
  EXPECT_TRUE(defaults.empty());
}

TEST(Processor, TextAndMultiFields) {
  // Norms are off for text unless asked for; with norms: true the key is left out instead of being
  // written as true.
  EXPECT_EQ(Json(Props("    - {name: a, type: text}\n    - {name: b, type: text, norms: true}\n")),
            R"({"a":{"norms":false,"type":"text"},"b":{"type":"text"}})");
  // Major 2 has no text type: the field becomes an analyzed string, and norms is an object with an
  // enabled flag.
  EXPECT_EQ(Json(Props("    - {name: a, type: text}\n", "2.4.0")),
            R"({"a":{"index":"analyzed","norms":{"enabled":false},"type":"string"}})");
  std::vector<std::string> defaults;
  EXPECT_EQ(Json(Props("    - {name: message, multi_fields: [{name: text, type: text}]}\n", "7.0.0", false, nullptr,
                       &defaults)),
            R"({"message":{"fields":{"text":{"norms":false,"type":"text"}},"ignore_above":1024,"type":"keyword"}})");
  // The sub-field is recorded before its parent and under its bare name, so the order is part of
  // what is checked.
  EXPECT_THAT(defaults, ElementsAre("text", "message"));
}

TEST(Processor, Aliases) {
  const std::string yaml = "    - {name: a, type: alias, path: b, migration: true}\n    - {name: c, type: alias, path: d}\n";
  // With migration on, both aliases appear. The next case turns it off and loses only "a", the one
  // marked with migration: true; the last shows that 6.3.0 drops both even with migration on.
  EXPECT_EQ(Json(Props(yaml, "6.4.0", true)), R"({"a":{"path":"b","type":"alias"},"c":{"path":"d","type":"alias"}})");
  EXPECT_EQ(Json(Props(yaml, "6.4.0", false)), R"({"c":{"path":"d","type":"alias"}})");
  EXPECT_EQ(Json(Props(yaml, "6.3.0", true)), "{}");
}

TEST(Processor, ObjectsAndDynamicTemplates) {
  std::vector<base::Value> dyn;
  // The property itself stays a plain object. The type of its members goes into a dynamic template
  // that matches everything below "labels".
  EXPECT_EQ(Json(Props("    - {name: labels, type: object, object_type: keyword}\n", "7.0.0", false, &dyn)),
            R"({"labels":{"type":"object"}})");
  ASSERT_EQ(dyn.size(), 1u);
  EXPECT_EQ(common::MapStr(dyn[0].MapHandle()).String(),
            R"({"labels":{"mapping":{"type":"keyword"},"match_mapping_type":"string","path_match":"labels.*"}})");

  // Process appends to the vector, so it is emptied before each new count.
  dyn.clear();
  Props("    - name: m\n      type: object\n      object_type_params:\n        - {object_type: long}\n"
        "        - {object_type: scaled_float, scaling_factor: 100}\n",
        "7.0.0", false, &dyn);
  // Each entry of object_type_params yields its own template, in the order given. The long one
  // matches only long values, while scaled_float matches "*" and carries its factor along.
  ASSERT_EQ(dyn.size(), 2u);
  EXPECT_EQ(common::MapStr(dyn[0].MapHandle()).String(),
            R"({"m":{"mapping":{"type":"long"},"match_mapping_type":"long","path_match":"m.*"}})");
  EXPECT_EQ(common::MapStr(dyn[1].MapHandle()).String(),
            R"({"m":{"mapping":{"scaling_factor":100,"type":"scaled_float"},"match_mapping_type":"*","path_match":"m.*"}})");

  dyn.clear();
  // An object without object_type adds no dynamic template, which is why only one is expected from
  // the two fields. A name that already ends in ".*" is used as the path as it stands, with no
  // second ".*" added.
  EXPECT_EQ(Json(Props("    - {name: o, type: object}\n    - {name: \"w.*\", type: object, object_type: long}\n",
                       "7.0.0", false, &dyn)),
            R"({"o":{"type":"object"},"w":{"properties":{"*":{"type":"object"}}}})");
  ASSERT_EQ(dyn.size(), 1u);
  EXPECT_THAT(common::MapStr(dyn[0].MapHandle()).String(), HasSubstr(R"("path_match":"w.*")"));
}

TEST(Processor, TypesGroupsAndNames) {
  // A dot in a name opens a nested "properties" level: "a.b" becomes b inside a.
  EXPECT_EQ(Json(Props("    - {name: a.b, type: long}\n")), R"({"a":{"properties":{"b":{"type":"long"}}}})");
  // Integer widens to long and scaled_float gets a factor of 1000 when none is given. The array
  // field and the group with an empty name leave no trace in the output.
  EXPECT_EQ(Json(Props("    - {name: i, type: integer}\n    - {name: h, type: half_float}\n    - {name: d, type: date}\n"
                       "    - {name: s, type: scaled_float}\n    - {name: arr, type: array}\n    - {name: '', type: group, "
                       "fields: [{name: x}]}\n")),
            R"({"d":{"type":"date"},"h":{"type":"half_float"},"i":{"type":"long"},"s":{"scaling_factor":1000,"type":"scaled_float"}})");
  // Major 2 gets float in place of half_float and scaled_float, and ip falls back to an unanalyzed
  // string.
  EXPECT_EQ(Json(Props("    - {name: h, type: half_float}\n    - {name: s, type: scaled_float}\n    - {name: ip, type: ip}\n",
                       "2.4.0")),
            R"({"h":{"type":"float"},"ip":{"ignore_above":1024,"index":"not_analyzed","type":"string"},"s":{"type":"float"}})");
  std::vector<std::string> defaults;
  // The group "g" is declared twice and its children are merged. The strict setting of the first
  // declaration is not in the result after the second, which sets none.
  EXPECT_EQ(Json(Props("    - {name: g, type: group, dynamic: strict, fields: [{name: a, type: long}]}\n"
                       "    - {name: g, type: group, fields: [{name: b}]}\n",
                       "7.0.0", false, nullptr, &defaults)),
            R"({"g":{"properties":{"a":{"type":"long"},"b":{"ignore_above":1024,"type":"keyword"}}}})");
  // Names are recorded with their full path, and the long field g.a is not among them.
  EXPECT_THAT(defaults, ElementsAre("g.b"));

  auto fields = mapping::LoadFields("- key: k\n  fields:\n    - {name: g, type: group, fields: [{name: x}]}\n");
  // The output already holds a text where the group needs a map, so the field cannot be placed.
  // The error has to name the full path of the clash.
  common::MapStr out{{"g", base::Value(base::ValueMap{{"properties", base::Value("text")}})}};
  auto st = Processor{common::MustNewVersion("7.0.0")}.Process(*fields, "", out);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "g.properties is expected to be a MapStr");
}

}  // namespace
}  // namespace keelson::tmpl
