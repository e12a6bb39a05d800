/*
 * Tests the generator at two levels. Drifts builds a temporary tree with a pipeline in it, and
 * Generate runs on that tree so that files, permissions and error prefixes can be checked.
 * FromProcessors skips the disk: it parses a pipeline text, calls ToFieldsYml and returns the YAML
 * or the error as one string, which keeps the table of cases short.
 */
#include "marram/generator/fields/fields.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/testpaths.h"
#include "keelson/mapping/mapping.h"
#include "vine/yaml/yaml.h"

namespace marram::generator::fields {
namespace {

namespace fs = std::filesystem;

// A file that cannot be opened reads as an empty text, so a missing output shows up as a failed
// comparison.
std::string Read(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Owns a fresh directory per object and deletes it with everything below on destruction, so tests
// do not see each other's files, even after a failed ASSERT returns early.
class Drifts {
 public:
  Drifts() {
    char tmpl[] = "/tmp/skerry-fields-XXXXXX";
    // mkdtemp writes the chosen name over the X characters, so it needs a writable array and not a
    // string literal.
    dir_ = ::mkdtemp(tmpl);
  }
  ~Drifts() { fs::remove_all(dir_); }
  fs::path Fileset() const { return fs::path(dir_) / "module" / "demo" / "access"; }
  // Must be called before a Generate that is meant to succeed. With meta false the "_meta"
  // directory is left out, which makes the final write fail.
  void Pipeline(const std::string& text, bool meta = true) const {
    fs::create_directories(Fileset() / "ingest");
    if (meta) fs::create_directories(Fileset() / "_meta");
    // The stream is a temporary, so it is flushed and closed at the end of this statement and the
    // text is on disk before Generate reads it.
    std::ofstream(Fileset() / "ingest" / "pipeline.json") << text;
  }
  const std::string& Dir() const { return dir_; }

 private:
  std::string dir_;
};

// The fixture pipeline gives the golden files, which the field definition
// model reads back with the members of the top-level group as its keys.
TEST(FieldsGenerator, GoldenFilesLoadAsFieldDefinitions) {
  // In the order the patterns name them, since the generator keeps first appearance.
  const std::vector<std::string> keys{"remote_ip", "time", "method", "request.url", "response_code", "body_sent.bytes"};
  for (bool no_doc : {false, true}) {
    Drifts d;
    d.Pipeline(Read(base::testpaths::InPackage("testdata/pipeline.json")));
    ::umask(022);
    ASSERT_TRUE(Generate(d.Dir(), "demo", "access", no_doc));
    const fs::path out = d.Fileset() / "_meta" / "fields.yml";
    const std::string text = Read(out);
    EXPECT_EQ(text, Read(base::testpaths::InPackage(no_doc ? "testdata/fields-nodoc.yml" : "testdata/fields.yml"))) << text;
    struct stat st{};
    ASSERT_EQ(::stat(out.c_str(), &st), 0);
    // Files are created with mode 0644, less the bits in the umask. The mask 022 set above takes
    // none of them away; one of 077 would leave 0600 and fail here.
    EXPECT_EQ(st.st_mode & 0777, 0644u);
    auto loaded = keelson::mapping::LoadFields(text);
    ASSERT_TRUE(loaded) << loaded.error().Text();
    EXPECT_EQ(keelson::mapping::GetKeys(*loaded), keys);
    // With no_doc the placeholder texts stay empty, and an empty text drops its key altogether.
    EXPECT_EQ(text.find("description") != std::string::npos, !no_doc);
  }
}

// The pipeline is written as JSON and read by the YAML parser, which accepts this flow style.
// Several processors can be passed in one text, joined by commas, as the cases for removal and
// renaming do.
std::string FromProcessors(const std::string& processors, bool no_doc = true) {
  auto v = vine::yaml::Parse("{\"processors\": [" + processors + "]}");
  if (!v) return "parse: " + v.error().Text();
  auto y = ToFieldsYml(*v, no_doc);
  return y ? *y : "error: " + y.error().Text();
}

// The argument goes into the list unquoted, so a case can also pass something that is not a text,
// such as 1.
std::string Grok(const std::string& patterns) { return "{\"grok\": {\"patterns\": [" + patterns + "]}}"; }

TEST(FieldsGenerator, EntriesFromPatterns) {
  struct Case {
    const char* name;
    std::string processors;
    std::string want;
  } cases[] = {
      {"one field twice, two pattern names", Grok(R"("%{WORD:n.a.x} %{NUMBER:n.a.x}", "%{WORD:n.a.x}")"),
       "- name: a\n  type: group\n  fields:\n    - name: x\n      type: keyword\n"},
      {"one and two elements", Grok(R"("%{GREEDYDATA:message} %{USERNAME:nginx.user}")"),
       "- name: message\n  type: text\n- name: user\n  type: keyword\n"},
      // "y" would read back as a boolean, so it is quoted.
      {"a hint wins, an unlisted pattern has no type", Grok(R"("%{NUMBER:x.y:float} %{HTTPDATE:x.t}")"),
       "- name: \"y\"\n  type: float\n- name: t\n"},
      {"names outside the class give nothing", Grok(R"("%{WORD:a.b-c} %{WORD:@timestamp} %{WORD:a.ok}")"),
       "- name: ok\n  type: keyword\n"},
      {"removed, also twice", Grok(R"("%{WORD:nginx.access.user} %{WORD:nginx.access.agent}")") +
                                  R"(, {"remove": {"field": ["nginx.access.user", "nginx.access.user"]}})",
       "- name: access\n  type: group\n  fields:\n    - name: agent\n      type: keyword\n"},
      {"removed by one name", Grok(R"("%{WORD:a.b} %{WORD:a.c}")") + R"(, {"remove": {"field": "a.b"}})",
       "- name: c\n  type: keyword\n"},
      {"renamed", Grok(R"("%{IPORHOST:nginx.access.ip}")") +
                      R"(, {"rename": {"field": "nginx.access.ip", "target_field": "source.address"}})",
       "- name: address\n  type: keyword\n"},
      {"a group takes a later leaf below it", Grok(R"("%{WORD:m.g.a} %{WORD:m.g.b.c}")"),
       "- name: g\n  type: group\n  fields:\n    - name: a\n      type: keyword\n    - name: b\n      type: group\n"
       "      fields:\n        - name: c\n          type: keyword\n"},
      {"no grok", R"({"remove": {"field": "a"}})", "error: No patterns in pipeline"},
      {"grok without patterns", R"({"grok": {"field": "message"}})", "error: No patterns in pipeline"},
      {"grok not an object", R"({"grok": 1})", "error: grok processor is not an object"},
      {"pattern not a text", Grok("1"), "error: grok pattern 1 is not a string"},
  };
  // The whole YAML is compared, so indentation, key order and quoting are part of what these cases
  // fix.
  for (const auto& c : cases) EXPECT_EQ(FromProcessors(c.processors), c.want) << c.name;
}

TEST(FieldsGenerator, Failures) {
  // Has no pipeline.json at all. The message goes on with a path in the temporary directory, so
  // just the prefix is compared.
  Drifts missing;
  auto e = Generate(missing.Dir(), "demo", "access", false);
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().Text().substr(0, 22), "cannot read pipeline: ");

  Drifts no_grok;
  no_grok.Pipeline(R"({"processors": [{"set": {"field": "a", "value": 1}}]})");
  auto g = Generate(no_grok.Dir(), "demo", "access", false);
  ASSERT_FALSE(g);
  EXPECT_EQ(g.error().Text(), "cannot generate fields.yml: No patterns in pipeline");
  // The failure comes before the output is opened, so not even an empty file may be left behind.
  EXPECT_FALSE(fs::exists(no_grok.Fileset() / "_meta" / "fields.yml"));

  // The pipeline is good here, which lets the run get as far as the write; that fails because
  // Generate does not create "_meta" itself.
  Drifts no_meta;
  no_meta.Pipeline(Read(base::testpaths::InPackage("testdata/pipeline.json")), false);
  auto w = Generate(no_meta.Dir(), "demo", "access", false);
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().Text().substr(0, 24), "cannot write field.yml: ");
}

}  // namespace
}  // namespace marram::generator::fields
