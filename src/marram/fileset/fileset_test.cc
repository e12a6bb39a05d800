/*
 * Tests Fileset from a module directory on disk to the input configuration, pipelines and
 * machine-learning entries it hands out. Cases on good modules go through ReadFileset, which runs
 * New and then Read on the fixtures and yields null on failure, so each caller asserts the pointer
 * before using it. The operating system and version are passed in, so a Linux host can check
 * Windows results too. Faulty modules are written to a temporary directory, and their cases tell
 * errors found by Read from those that first show in GetPipelines.
 */
#include "marram/fileset/fileset.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <climits>
#include <filesystem>
#include <fstream>

#include "base/format.h"
#include "base/testpaths.h"
#include "keelson/paths/paths.h"

namespace marram::fileset {
namespace {

namespace fs = std::filesystem;
using keelson::common::MustNewVersion;

std::string FixtureModules() { return base::testpaths::InPackage("testdata/module"); }

// Failures are recorded with EXPECT because gtest's ASSERT macros need a function returning void;
// the null result lets the caller's own ASSERT_TRUE stop the test. The streamed error() is
// evaluated only when its check fails.
std::shared_ptr<Fileset> ReadFileset(const std::string& dir, const std::string& module, const std::string& name,
                                     FilesetConfig fcfg = {}, platform::OSValues os = platform::HostOS(),
                                     std::string_view version = "7.5.0") {
  ModuleConfig mcfg;
  mcfg.Module = module;
  auto f = Fileset::New(dir, name, mcfg, std::move(fcfg), os);
  EXPECT_TRUE(f) << f.error().Text();
  if (!f) return nullptr;
  auto st = (*f)->Read(version);
  EXPECT_TRUE(st) << st.error().Text();
  return st ? *f : nullptr;
}

// Gives the host name up to its first dot: "web1.lan" gives "web1". Without a dot, find returns
// npos and substr keeps the whole name.
std::string Hostname() {
  // The buffer starts zeroed and gethostname is told one byte less than its size, so the text
  // stays terminated even if the name is cut.
  char h[HOST_NAME_MAX + 1] = {};
  ::gethostname(h, sizeof h - 1);
  return std::string(h).substr(0, std::string(h).find('.'));
}

// A module directory made for one case: files by path relative to it.
class TempModules {
 public:
  TempModules() {
    // mkdtemp replaces the X's in place, so the template must be a writable array.
    char tmpl[] = "/tmp/skerry-fileset-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
  }
  ~TempModules() { fs::remove_all(dir_); }
  void Write(const std::string& rel, const std::string& text) const {
    const fs::path p = fs::path(dir_) / rel;
    fs::create_directories(p.parent_path());
    // The stream is a temporary, flushed and closed at the end of this statement, so a Read that
    // follows sees the whole text.
    std::ofstream(p) << text;
  }
  const std::string& Dir() const { return dir_; }

 private:
  std::string dir_;
};

TEST(Fileset, VariablesResolveInOrderWithTheSystemsValues) {
  auto f = ReadFileset(FixtureModules(), "demo", "access");
  ASSERT_TRUE(f);
  const base::ValueMap& v = f->Vars();
  EXPECT_EQ(v.at("prefix"), base::Value("demo-x"));
  EXPECT_EQ(v.at("chained"), base::Value("demo-x/y"));
  // Sprintf writes a list as bracketed items parted by spaces, so three items are expected: the
  // glob, access.log and 3.
  EXPECT_EQ(base::Sprintf("%v", v.at("paths")), "[/var/log/demo/access.log* access.log 3]");
  // An os map without this system's name keeps the default.
  EXPECT_EQ(v.at("only_windows"), base::Value("kept"));
  // No OS was passed, so HostOS decides and this half of the test needs a Linux host.
  EXPECT_EQ(v.at("by_os"), base::Value("linux-value"));
  const base::ValueMap& b = v.at("builtin").AsMap();
  EXPECT_EQ(b.at("module"), base::Value("demo"));
  EXPECT_EQ(b.at("fileset"), base::Value("access"));
  EXPECT_EQ(b.at("driftVersion"), base::Value("7.5.0"));
  EXPECT_EQ(b.at("hostname"), base::Value(Hostname()));
  EXPECT_EQ(f->String(), "demo/access");

  auto w = ReadFileset(FixtureModules(), "demo", "access", {}, platform::WindowsOS());
  ASSERT_TRUE(w);
  EXPECT_EQ(w->Vars().at("only_windows"), base::Value("replaced"));
  EXPECT_EQ(w->Vars().at("by_os"), base::Value("windows-value"));
  EXPECT_EQ(base::Sprintf("%v", w->Vars().at("paths")), "[c:/programdata/demo/logs/access.log*]");
}

// The user's values are stored as given, never rendered, and may add names.
TEST(Fileset, UserVariablesAreKeptRaw) {
  FilesetConfig fcfg;
  fcfg.Var["x"] = base::Value("{{.prefix}}");
  fcfg.Var["extra"] = base::Value(std::int64_t{5});
  // The user's value replaces the whole variable and may change its kind: chained was a text in
  // the test above and is a list here, with the template inside it untouched.
  fcfg.Var["chained"] = base::Value::List({base::Value("{{.x}}")});
  auto f = ReadFileset(FixtureModules(), "demo", "access", fcfg);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->Vars().at("x"), base::Value("{{.prefix}}"));
  EXPECT_EQ(f->Vars().at("extra"), base::Value(std::int64_t{5}));
  EXPECT_EQ(base::Sprintf("%v", f->Vars().at("chained")), "[{{.x}}]");
}

TEST(Fileset, PipelineIDs) {
  auto f = ReadFileset(FixtureModules(), "demo", "access");
  ASSERT_TRUE(f);
  EXPECT_EQ(f->PipelineIDs(),
            (std::vector<std::string>{"marram-7.5.0-demo-access-pipeline", "marram-7.5.0-demo-access-second"}));
  // The ID joins marram, version, module, fileset and the file's base name with hyphens. The cases
  // fix the edges: an empty version leaves two hyphens in a row, a.b.json loses just its last
  // extension, a backslash parts directories as a slash does, and a name without an extension is
  // kept whole.
  struct Case {
    const char* path;
    const char* version;
    const char* want;
  } cases[] = {
      {"ingest/default.json", "7.5.0", "marram-7.5.0-nginx-access-default"},
      {"ingest/default.json", "", "marram--nginx-access-default"},
      {"ingest/entry.json", "1.0.0", "marram-1.0.0-nginx-access-entry"},
      {"dir/a.b.json", "1.0.0", "marram-1.0.0-nginx-access-a.b"},
      {"dir\\win.yml", "1.0.0", "marram-1.0.0-nginx-access-win"},
      {"noext", "1.0.0", "marram-1.0.0-nginx-access-noext"},
  };
  for (const auto& c : cases) EXPECT_EQ(Fileset::FormatPipelineID("nginx", "access", c.path, c.version), c.want);
}

TEST(Fileset, InputConfig) {
  // Paths is global state, so Home is set before the configs are built. With just Home given here,
  // path.config equals it, and data and logs are directories under it.
  keelson::paths::Paths.Home = "/opt/skerry";
  FilesetConfig fcfg;
  // Shows who wins on a shared key: the user's x is kept, while pipeline and _fileset_name give
  // way to the fileset's own values.
  fcfg.Input["x"] = base::Value("from-the-user");
  fcfg.Input["pipeline"] = base::Value("user-pipeline");
  fcfg.Input["_fileset_name"] = base::Value("user-fileset");
  auto f = ReadFileset(FixtureModules(), "demo", "access", fcfg);
  ASSERT_TRUE(f);
  auto cfg = f->GetInputConfig();
  ASSERT_TRUE(cfg) << cfg.error().Text();
  // Turns a failed lookup into a text, so a missing key shows its reason in the comparison instead
  // of an error result being dereferenced.
  auto str = [&](std::string_view key) {
    auto s = cfg->String(key, -1);
    return s ? *s : "error: " + s.error().Text();
  };
  EXPECT_EQ(str("type"), "log");
  EXPECT_EQ(str("chained"), "demo-x/y");
  EXPECT_EQ(str("paths.1"), "access.log");
  EXPECT_EQ(str("x"), "from-the-user");
  EXPECT_EQ(str("pipeline"), "marram-7.5.0-demo-access-pipeline");
  EXPECT_EQ(str("_module_name"), "demo");
  EXPECT_EQ(str("_fileset_name"), "access");
  EXPECT_EQ(str("path.home"), "/opt/skerry");
  EXPECT_EQ(str("path.config"), "/opt/skerry");
  EXPECT_EQ(str("path.data"), "/opt/skerry/data");
  EXPECT_EQ(str("path.logs"), "/opt/skerry/logs");

  auto w = ReadFileset(FixtureModules(), "demo", "access", {}, platform::WindowsOS());
  ASSERT_TRUE(w);
  auto wcfg = w->GetInputConfig();
  ASSERT_TRUE(wcfg) << wcfg.error().Text();
  // The separator follows the OS the fileset was read for, while Home is used as given, hence the
  // mixed slashes.
  EXPECT_EQ(*wcfg->String("path.data", -1), "/opt/skerry\\data");

  // A fileset without pipelines still names one: the empty text.
  auto e = ReadFileset(FixtureModules(), "nginx", "error");
  ASSERT_TRUE(e);
  auto ecfg = e->GetInputConfig();
  ASSERT_TRUE(ecfg) << ecfg.error().Text();
  EXPECT_EQ(*ecfg->String("pipeline", -1), "");
}

TEST(Fileset, PipelinesForAServerVersion) {
  auto f = ReadFileset(FixtureModules(), "demo", "access");
  ASSERT_TRUE(f);
  // One Read serves several server versions: timezone comes out as utc for 6.0.0 and as local for
  // 7.0.0. The 7.5.0 in the IDs is the version given to Read, not the server's.
  auto old = f->GetPipelines(MustNewVersion("6.0.0"));
  ASSERT_TRUE(old) << old.error().Text();
  ASSERT_EQ(old->size(), 2u);
  const base::ValueList& procs = old->at(0).contents.at("processors").AsList();
  EXPECT_EQ(old->at(0).id, "marram-7.5.0-demo-access-pipeline");
  // Templates in pipeline files are delimited by {< and >}, so double braces meant for the server
  // must come through unchanged.
  EXPECT_EQ(procs.at(3).AsMap().at("set").AsMap().at("value"), base::Value("{{ message }}"));
  EXPECT_EQ(procs.at(4).AsMap().at("pipeline").AsMap().at("name"), base::Value("marram-7.5.0-demo-access-second"));
  EXPECT_EQ(procs.at(5).AsMap().at("date").AsMap().at("timezone"), base::Value("utc"));
  EXPECT_EQ(old->at(1).id, "marram-7.5.0-demo-access-second");
  EXPECT_EQ(old->at(1).contents.at("processors").AsList().at(0).AsMap().at("set").AsMap().at("value"),
            base::Value("access"));

  auto cur = f->GetPipelines(MustNewVersion("7.0.0"));
  ASSERT_TRUE(cur) << cur.error().Text();
  EXPECT_EQ(cur->at(0).contents.at("processors").AsList().at(5).AsMap().at("date").AsMap().at("timezone"),
            base::Value("local"));
  // The fileset's own variables are left as they were.
  EXPECT_EQ(f->Vars().at("timezone"), base::Value("local"));

  // A default-constructed version is refused as unknown rather than treated as a very old server.
  auto none = f->GetPipelines(keelson::common::Version());
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Text(), "Unknown Sorvex version");
}

TEST(Fileset, RequirementsAndMachineLearning) {
  auto f = ReadFileset(FixtureModules(), "demo", "access");
  ASSERT_TRUE(f);
  EXPECT_EQ(f->GetRequiredProcessors(), (std::vector<ProcessorRequirement>{{"geoip", "ingest-geoip"}}));
  const std::string base = FixtureModules() + "/demo/access/";
  EXPECT_EQ(f->GetMLConfigs(), (std::vector<keelson::mlimporter::MLConfig>{
                                   {"marram-demo-access-response_code_kfm", base + "machine_learning/response_code.json",
                                    base + "machine_learning/datafeed_response_code.json", "5.5.0"}}));
}

// Joins plain texts, so vars must hold whole, indented list items ending in a newline, or the YAML
// breaks. The pipeline text lands inside a flow list: ingest/p.yml gives "ingest_pipeline:
// [ingest/p.yml]".
std::string Manifest(const std::string& vars, const std::string& pipeline) {
  return "var:\n" + vars + "ingest_pipeline: [" + pipeline + "]\ninput: config/in.yml\n";
}

// Faults of module files, each named where it is.
TEST(Fileset, FaultsOfModuleFiles) {
  const std::string ok_var = "  - name: v\n    default: 1\n";
  // Expected errors are prefixes: after a closing ": " the parser's own words follow and aren't
  // compared. The field used shows when a fault is found: a missing name or default and a bad
  // variable template stop Read, while pipeline files and minimum versions fail in GetPipelines. A
  // null default counts as given, because the key is there.
  struct Case {
    const char* name;
    std::string manifest;
    std::string pipeline_file;  // ingest/<...>
    std::string pipeline_text;
    std::string read_error;      // from Read, empty when it succeeds
    std::string pipeline_error;  // from GetPipelines, empty when it succeeds
  } cases[] = {
      {"numeric key", Manifest(ok_var, "ingest/p.yml"), "ingest/p.yml", "processors:\n  - set:\n      1: x\n", "",
       "Failed to sanitize the YAML pipeline file: ingest/p.yml: key '1' is not string but int64"},
      {"upper-case JSON", Manifest(ok_var, "ingest/p.JSON"), "ingest/p.JSON", "{\"processors\": []}", "", ""},
      // One pipeline may be given as a text, as the generated manifests do.
      {"one pipeline as a text", "var:\n" + ok_var + "ingest_pipeline: ingest/p.json\ninput: config/in.yml\n",
       "ingest/p.json", "{}", "", ""},
      {"bad JSON", Manifest(ok_var, "ingest/p.json"), "ingest/p.json", "{\"processors\": [}", "",
       "Error JSON decoding the pipeline file: ingest/p.json: "},
      {"YAML list", Manifest(ok_var, "ingest/p.yaml"), "ingest/p.yaml", "- a\n", "",
       "Error YAML decoding the pipeline file: ingest/p.yaml: "},
      {"other extension", Manifest(ok_var, "ingest/p.txt"), "ingest/p.txt", "x", "",
       "Unsupported extension '.txt' for pipeline file: ingest/p.txt"},
      {"version not text", Manifest("  - name: v\n    default: 1\n    min_sorvex_version:\n      version: [1]\n",
                                    "ingest/p.json"),
       "ingest/p.json", "{}", "", "Variable v has a min_sorvex_version whose version is not a string"},
      {"bad version", Manifest("  - name: v\n    default: 1\n    min_sorvex_version: {version: x.y}\n", "ingest/p.json"),
       "ingest/p.json", "{}", "", "Error parsing version x.y: "},
      {"no name", Manifest("  - default: 1\n", "ingest/p.json"), "ingest/p.json", "{}",
       "Variable doesn't have a string 'name' key", ""},
      {"no default", Manifest("  - name: v\n", "ingest/p.json"), "ingest/p.json", "{}",
       "Variable v doesn't have a 'default' key", ""},
      {"null default", Manifest("  - name: v\n    default: ~\n", "ingest/p.json"), "ingest/p.json", "{}", "", ""},
      {"bad template", Manifest("  - name: v\n    default: \"{{ .a\"\n", "ingest/p.json"), "ingest/p.json", "{}",
       "Error resolving variables on v: Error parsing template {{ .a: ", ""},
      {"bad pipeline template", Manifest(ok_var, "ingest/p.json"), "ingest/p.json", "{< end >}", "",
       "Error interpreting the template of the ingest pipeline: "},
  };
  for (const auto& c : cases) {
    // Built anew for each case and removed at the end of the pass, also when an ASSERT returns
    // early, so no case sees another's files.
    TempModules t;
    t.Write("m/f/manifest.yml", c.manifest);
    t.Write("m/f/config/in.yml", "type: log\n");
    t.Write("m/f/" + c.pipeline_file, c.pipeline_text);
    ModuleConfig mcfg;
    mcfg.Module = "m";
    auto f = Fileset::New(t.Dir(), "f", mcfg, {});
    ASSERT_TRUE(f);
    auto st = (*f)->Read("1.0.0");
    if (!c.read_error.empty()) {
      ASSERT_FALSE(st) << c.name;
      EXPECT_EQ(st.error().Text().substr(0, c.read_error.size()), c.read_error) << c.name;
      continue;
    }
    // A failed ASSERT leaves the test function, so later cases don't run; a failed EXPECT lets the
    // loop go on.
    ASSERT_TRUE(st) << c.name << ": " << st.error().Text();
    auto p = (*f)->GetPipelines(MustNewVersion("7.0.0"));
    if (c.pipeline_error.empty()) {
      EXPECT_TRUE(p) << c.name << ": " << p.error().Text();
    } else {
      ASSERT_FALSE(p) << c.name;
      EXPECT_EQ(p.error().Text().substr(0, c.pipeline_error.size()), c.pipeline_error) << c.name;
    }
  }
}

TEST(Fileset, MissingModuleOrManifest) {
  ModuleConfig mcfg;
  mcfg.Module = "absent";
  auto f = Fileset::New(FixtureModules(), "x", mcfg, {});
  ASSERT_FALSE(f);
  EXPECT_EQ(f.error().Text(), base::Sprintf("Module absent (%s/absent) doesn't exist.", FixtureModules()));
  // New succeeds here although Read then fails: a missing module directory stops New, but a
  // manifest that can't be read shows up first in Read.
  mcfg.Module = "demo";
  auto g = Fileset::New(FixtureModules(), "_meta", mcfg, {});
  ASSERT_TRUE(g);
  auto st = (*g)->Read("");
  ASSERT_FALSE(st);
  // 29 is the length of the expected prefix, so the two must change together.
  EXPECT_EQ(st.error().Text().substr(0, 29), "Error reading manifest file: ");
}

}  // namespace
}  // namespace marram::fileset
