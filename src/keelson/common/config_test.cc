#include "keelson/common/config.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "keelson/common/flagset/flagset.h"

namespace keelson::common {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

Config Yaml(std::string_view text) {
  auto c = NewConfigFrom(text);
  if (!c) ADD_FAILURE() << c.error().Text();
  return c ? *c : NewConfig();
}

TEST(ConfigTest, EnabledReportsUnreadableValues) {
  ::unsetenv("CFGWRAP_UNSET");
  EXPECT_EQ(Config().Enabled(), false);
  EXPECT_EQ(NewConfig().Enabled(), true);
  EXPECT_EQ(Yaml("enabled: false").Enabled(), false);
  EXPECT_EQ(Yaml("enabled: true\nx: 1").Enabled(), true);

  auto maybe = Yaml("enabled: maybe").Enabled();
  ASSERT_FALSE(maybe);
  EXPECT_EQ(maybe.error().Text(), "can not convert 'string' into 'bool' accessing 'enabled'");

  auto unset = Yaml("enabled: ${CFGWRAP_UNSET}").Enabled();
  ASSERT_FALSE(unset);
  EXPECT_TRUE(vine::IsMissingError(unset.error())) << unset.error().Text();
}

TEST(ConfigTest, NamespaceChoosesTheEnabledSection) {
  struct Case {
    std::string_view yaml;
    std::string_view name;   // empty: unset
    std::string_view error;  // empty: success
  };
  const Case cases[] = {
      {"kro: {a: 1}", "kro", ""},
      {"kro: {enabled: false}\nfile: {path: x}", "file", ""},
      {"kro: {}\nfile: {}", "", "more than one namespace configured"},
      {"{}", "", ""},
      {"[1, 2]", "", ""},
      {"kro: 5", "", "can not convert 'uint' into 'object' accessing 'kro'"},
      {"kro: {enabled: maybe}\nfile: {}", "", "can not convert 'string' into 'bool' accessing 'kro.enabled'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.yaml);
    ConfigNamespace ns;
    auto st = ns.Unpack(Yaml(c.yaml));
    if (!c.error.empty()) {
      ASSERT_FALSE(st);
      EXPECT_THAT(st.error().Text(), HasSubstr(c.error));
      continue;
    }
    ASSERT_TRUE(st) << st.error().Text();
    EXPECT_EQ(ns.Name(), c.name);
    EXPECT_EQ(ns.IsSet(), !c.name.empty());
  }
}

struct WithOutput {
  ConfigNamespace Output;
  static constexpr auto Fields() { return std::tuple{base::Field("Output", &WithOutput::Output).Config("output")}; }
};

TEST(ConfigTest, NamespaceAsASettingsField) {
  WithOutput w;
  const Config root = Yaml("output: {kro: {enabled: false}, file: {path: /tmp/x}}");
  auto st = root.Unpack(&w);
  ASSERT_TRUE(st) << st.error().Text();
  ASSERT_EQ(w.Output.Name(), "file");
  EXPECT_EQ(w.Output.Config().String("path", -1), "/tmp/x");
  EXPECT_EQ(w.Output.Config().Path(), "output.file");
}

TEST(ConfigTest, RenderingMasksSecretsAndKeepsTheTree) {
  Config c = Yaml(R"(
output.kro:
  password: secret1
  hosts: [a:9200, b:9200]
  timeout: 5
  host: {name: x, port: 9200}
  API_Key: k
  add_error_key: true
  ssl.key: /etc/k.pem
  ssl.key_passphrase: {text: t, num: 3, list: [a, 1, false]}
  Passwd_file: p
  monkey: m
  keys: [1]
management.token: t
name: "<a&b>"
list: [{url: u, ok: 1}]
)");
  EXPECT_EQ(c.VerboseString(), R"({
  "list": [
    {
      "ok": 1,
      "url": "xxxxx"
    }
  ],
  "management": {
    "token": "xxxxx"
  },
  "name": "\u003ca\u0026b\u003e",
  "output": {
    "kro": {
      "API_Key": "xxxxx",
      "Passwd_file": "xxxxx",
      "add_error_key": true,
      "host": {
        "name": "xxxxx",
        "port": 9200
      },
      "hosts": [
        "xxxxx",
        "xxxxx"
      ],
      "keys": [
        1
      ],
      "monkey": "m",
      "password": "xxxxx",
      "ssl": {
        "key": "/etc/k.pem",
        "key_passphrase": {
          "list": [
            "xxxxx",
            1,
            false
          ],
          "num": 3,
          "text": "xxxxx"
        }
      },
      "timeout": 5
    }
  }
})");
  EXPECT_EQ(c.String("output.kro.password", -1), "secret1");
  EXPECT_EQ(c.String("output.kro.hosts.1", -1), "b:9200");

  EXPECT_EQ(Yaml("[{pass: x}, 2]").VerboseString(), "[\n  {\n    \"pass\": \"xxxxx\"\n  },\n  2\n]");
  EXPECT_EQ(NewConfig().VerboseString(), "");
  EXPECT_EQ(base::Sprintf("cfg: %v", Yaml("token: t")), "cfg: {\n  \"token\": \"xxxxx\"\n}");

  for (auto [arg, want] : std::vector<std::pair<std::string_view, std::string_view>>{
           {"output.kro.password=s3cret", "output.kro.password=xxxxx"},
           {"output.kro.hosts.0=h:9200", "output.kro.hosts.0=xxxxx"},
           {"ssl.Private_Key=k", "ssl.Private_Key=xxxxx"},
           {"ssl.key=/k.pem", "ssl.key=/k.pem"},
           {"output.redis.key=list", "output.redis.key=list"},
           {"processors.0.dissect.tokenizer=%{a}", "processors.0.dissect.tokenizer=%{a}"},
           {"token", "token=xxxxx"},
           {"output.kro.timeout=5", "output.kro.timeout=5"},
           {"output.json.add_error_key=true", "output.json.add_error_key=true"},
           {"output.kro.password=12345", "output.kro.password=12345"},
           {"output.kro.password='12345'", "output.kro.password=xxxxx"},
       }) {
    EXPECT_EQ(MaskSettingArgument(arg), want);
  }

  ::unsetenv("CFGWRAP_UNSET");
  const std::string bad = Yaml("a: ${CFGWRAP_UNSET}").VerboseString();
  EXPECT_THAT(bad, ::testing::StartsWith("<config error> "));
  EXPECT_THAT(bad, HasSubstr("missing field"));
}

// The rule reads a setting's name by its words; addresses are a log line's
// own list.
TEST(ConfigTest, SecretNamesByTheirWords) {
  struct Case {
    std::string_view name;
    bool secret, address;
  } cases[] = {
      {"password", true, false},       {"Password", true, false},      {"passwd", true, false},
      {"pass", true, false},           {"passphrase", true, false},    {"key_passphrase", true, false},
      {"secret", true, false},         {"client_secret", true, false}, {"secret_access_key", true, false},
      {"token", true, false},          {"session_token", true, false}, {"session-token", true, false},
      {"sessionToken", true, false},   {"KRO_TOKEN", true, false},     {"credential", true, false},
      {"credentials", true, false},    {"api_key", true, false},       {"apiKey", true, false},
      {"APIKey", true, false},         {"API_Key", true, false},       {"private_key", true, false},
      {"access_key", true, false},     {"Passwd_file", true, false},   {"password_file", true, false},
      {"tokenizer", false, false},     {"key", false, false},          {"Key", false, false},
      {"keys", false, false},          {"key_file", false, false},     {"monkey", false, false},
      {"passthrough", false, false},   {"bypass", false, false},       {"secrets_dir", false, false},
      {"add_error_key", true, false},  {"url", false, true},           {"URLs", false, true},
      {"proxy_url", false, true},      {"host", false, true},          {"Hosts", false, true},
      {"hostname", false, false},      {"proxy_urls", false, false},   {"", false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(IsSecretName(c.name), c.secret) << c.name;
    EXPECT_EQ(IsAddressName(c.name), c.address) << c.name;
    EXPECT_EQ(IsSecretPath(c.name), c.secret || c.address) << c.name;
  }
  // A path is masked below any secret name; "ssl.key" is a bare key.
  EXPECT_FALSE(IsSecretPath("output.kro.ssl.key"));
  EXPECT_FALSE(IsSecretPath("output.redis.key"));
  EXPECT_FALSE(IsSecretPath("processors.0.dissect.tokenizer"));
  EXPECT_TRUE(IsSecretPath("output.kro.password.file"));
  EXPECT_TRUE(IsSecretPath("output.kro.hosts.0"));
}

// An export keeps addresses, masking only a URL's password; secrets below
// them are still masked.
TEST(ConfigTest, ExportRenderingKeepsAddresses) {
  base::ValueMap m;
  ASSERT_TRUE(Yaml(R"(
output.redis: {hosts: [h1, 'http://u:p@h2:1/x@y'], key: list, password: pw, db: 2}
output.kro: {url: 'http://u@h', proxy_url: 'http://u:p@proxy', host: {name: 'http://a:b@c', password: q}}
processors: [{dissect: {tokenizer: '%{a} %{b}'}}]
ssl: {key: /k.pem, key_passphrase: kp}
)").Unpack(&m));
  const base::Value v(std::move(m));
  EXPECT_EQ(base::ToText(Masked(v, Rendering::kExport)),
            "map[output:map[kro:map[host:map[name:http://a:xxxxx@c password:xxxxx] proxy_url:http://u:xxxxx@proxy "
            "url:http://u@h] redis:map[db:2 hosts:[h1 http://u:xxxxx@h2:1/x@y] key:list password:xxxxx]] "
            "processors:[map[dissect:map[tokenizer:%{a} %{b}]]] ssl:map[key:/k.pem key_passphrase:xxxxx]]");
  EXPECT_EQ(base::ToText(Masked(v)),
            "map[output:map[kro:map[host:map[name:xxxxx password:xxxxx] proxy_url:xxxxx url:xxxxx] "
            "redis:map[db:2 hosts:[xxxxx xxxxx] key:list password:xxxxx]] "
            "processors:[map[dissect:map[tokenizer:%{a} %{b}]]] ssl:map[key:/k.pem key_passphrase:xxxxx]]");
  // A key holding dots is a path, as the tree it stands for.
  EXPECT_EQ(base::ToText(Masked(base::Value(base::ValueMap{{"ssl.key", "/k.pem"}, {"a.password", "p"}}))),
            "map[a.password:xxxxx ssl.key:/k.pem]");
}

class CaptureSink final : public logp::Sink {
 public:
  base::Status Write(std::string_view line) override {
    std::lock_guard lock(mu_);
    text_ += line;
    return {};
  }
  base::Status Sync() override { return {}; }
  std::string Text() {
    std::lock_guard lock(mu_);
    return text_;
  }

 private:
  std::mutex mu_;
  std::string text_;
};

class PrintTest : public ::testing::Test {
 protected:
  void Install(std::vector<std::string> selectors) {
    logp::Config cfg;
    cfg.ToStderr = true;
    cfg.Level = logp::DebugLevel;
    cfg.Selectors = std::move(selectors);
    logp::Options o;
    o.stderr_sink = sink_;
    ASSERT_TRUE(logp::Configure(cfg, o));
  }
  void TearDown() override {
    logp::Config quiet;
    quiet.ToStderr = true;
    quiet.Level = logp::CriticalLevel;
    logp::Options o;
    o.stderr_sink = std::make_shared<CaptureSink>();
    ASSERT_TRUE(logp::Configure(quiet, o));
  }
  std::shared_ptr<CaptureSink> sink_ = std::make_shared<CaptureSink>();
};

TEST_F(PrintTest, DebugNeedsASelectorAndStillMasks) {
  const Config c = Yaml("output.kro.password: secret1\nport: 1");
  Install({"other"});
  c.PrintDebugf("loaded %s", "x");
  EXPECT_EQ(sink_->Text(), "");

  Install({"config-with-passwords"});
  c.PrintDebugf("loaded %s", "x");
  const std::string text = sink_->Text();
  EXPECT_THAT(text, HasSubstr("DEBUG\t[config-with-passwords]\t"));
  EXPECT_THAT(text, HasSubstr("loaded x\n{\n  \"output\""));
  EXPECT_THAT(text, HasSubstr("\"password\": \"xxxxx\""));
  EXPECT_THAT(text, Not(HasSubstr("secret1")));
}

TEST_F(PrintTest, InfoAlwaysMasksAndWritesEmptyRenderings) {
  Install({});
  Yaml("hosts: [a]").PrintInfo("config %d", 1);
  NewConfig().PrintInfo("empty");
  const std::string text = sink_->Text();
  EXPECT_THAT(text, HasSubstr("\tconfig 1\n{\n  \"hosts\": [\n    \"xxxxx\"\n  ]\n}"));
  EXPECT_THAT(text, HasSubstr("common/config_test.cc:"));
  EXPECT_THAT(text, HasSubstr("\tempty\n\n"));
}

TEST(ConfigTest, CopyInPlaceKeepsThePathNotTheTree) {
  auto root = NewConfigFrom(std::string("tasks:\n  - output:\n      sorvex: {index: a}\n"));
  ASSERT_TRUE(root);
  auto tasks = root->Child("tasks", 0);
  ASSERT_TRUE(tasks);
  auto output = tasks->Child("output", -1);
  ASSERT_TRUE(output);
  auto copy = CopyInPlace(*output);
  ASSERT_TRUE(copy);
  ASSERT_TRUE(copy->SetInt("sorvex.worker", -1, 3));
  EXPECT_FALSE(output->Has("sorvex.worker", -1).value());
  auto sorvex = copy->Child("sorvex", -1);
  ASSERT_TRUE(sorvex);
  EXPECT_EQ(sorvex->PathOf("index"), "tasks.0.output.sorvex.index");
  // A plain copy is a tree of its own.
  EXPECT_EQ(NewConfigFrom(*output)->Child("sorvex", -1)->PathOf("index"), "sorvex.index");
}

TEST(ConfigTest, AccessorsUseDottedPaths) {
  Config c = NewConfig();
  ASSERT_TRUE(c.SetString("a.b", -1, "${x}"));
  EXPECT_EQ(c.String("a.b", -1), "${x}");
  EXPECT_TRUE(c.Has("a.b", -1).value());
  EXPECT_FALSE(c.HasField("a.b"));
  EXPECT_TRUE(c.HasField("a"));

  Config dotted = NewConfig();
  ASSERT_TRUE(dotted.Tree()->SetInt("a.b", -1, 1, {}));  // no separator: one entry named "a.b"
  EXPECT_TRUE(dotted.HasField("a.b"));
  EXPECT_FALSE(dotted.Has("a.b", -1).value());

  auto child = c.Child("a", -1);
  ASSERT_TRUE(child);
  EXPECT_EQ(child->PathOf("b"), "a.b");
  EXPECT_TRUE(Config().Bool("x", -1).error().Is(vine::ErrNilConfig));

  ::setenv("CFGWRAP_PORT", "9200", 1);
  EXPECT_EQ(Yaml("port: ${CFGWRAP_PORT}").Int("port", -1), 9200);

  base::ValueMap defaults{{"x", base::Value(1)}};
  EXPECT_EQ(MustNewConfigFrom(base::Value(defaults)).Int("x", -1), 1);
  EXPECT_THROW(MustNewConfigFrom("a: [1"), base::ProgrammingError);
  EXPECT_FALSE(NewConfigFrom("just text"));  // a top level that is no mapping or sequence

  auto merged = MergeConfigs(std::vector<Config>{Yaml("a: {x: 1, z: 2}"), Yaml("a.z: 3")});
  ASSERT_TRUE(merged);
  EXPECT_EQ(merged->Int("a.x", -1), 1);
  EXPECT_EQ(merged->Int("a.z", -1), 3);
}

class LoadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("cfgwrap_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override {
    ::unsetenv("DRIFT_STRICT_PERMS");
    ASSERT_TRUE(flagset::CommandLine().Set("strict.perms", "true"));
    fs::remove_all(dir_);
  }
  std::string Write(const std::string& name, std::string_view text, mode_t mode = 0600) {
    const std::string p = (dir_ / name).string();
    std::ofstream(p) << text;
    ::chmod(p.c_str(), mode);
    return p;
  }
  fs::path dir_;
};

TEST_F(LoadTest, LaterFilesOverrideSettingBySetting) {
  const std::string a = Write("a.yml", "a: {b: 1, c: 2}\nx: 1\n");
  const std::string b = Write("b.yml", "a.b: 3\n");
  auto c = LoadFiles(std::vector<std::string>{a, b});
  ASSERT_TRUE(c) << c.error().Text();
  EXPECT_EQ(c->Int("a.b", -1), 3);
  EXPECT_EQ(c->Int("a.c", -1), 2);
  EXPECT_EQ(c->Int("x", -1), 1);

  auto missing = LoadFiles(std::vector<std::string>{a, (dir_ / "none.yml").string()});
  ASSERT_FALSE(missing);
  EXPECT_THAT(missing.error().Text(), HasSubstr("none.yml: No such file or directory"));
}

TEST_F(LoadTest, NodesNameTheirFile) {
  const std::string a = Write("a.yml", "port: abc\n");
  auto c = LoadFile(a);
  ASSERT_TRUE(c);
  auto port = c->Int("port", -1);
  ASSERT_FALSE(port);
  EXPECT_THAT(port.error().Text(), HasSubstr("accessing 'port' (source:'" + a + "')"));

  const std::string x = Write("x.yml", "output.kro.enabled: flase\n");
  auto loaded = LoadFile(x);
  ASSERT_TRUE(loaded);
  auto kro = loaded->Child("output", -1)->Child("kro", -1);
  ASSERT_TRUE(kro);
  auto enabled = kro->Enabled();
  ASSERT_FALSE(enabled);
  EXPECT_EQ(enabled.error().Text(),
            "can not convert 'string' into 'bool' accessing 'output.kro.enabled' (source:'" + x + "')");

  auto y = NewConfigWithYAML("port: abc", "inline");
  ASSERT_TRUE(y);
  EXPECT_THAT(y->Int("port", -1).error().Text(), HasSubstr("(source:'inline')"));
  EXPECT_FALSE(LoadFile(Write("bad.yml", "a: [1")));
}

TEST_F(LoadTest, AFileLargerThanTheBoundIsRefusedUnread) {
  const std::string big = Write("big.yml", "a: 1\n");
  ASSERT_EQ(::truncate(big.c_str(), kMaxConfigFileSize + 1), 0);  // sparse: nothing is written
  auto c = LoadFile(big);
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().Text(), "config file '" + big +
                                  "' is larger than 67108864 bytes (64 MiB), the most a configuration file may hold");
}

TEST_F(LoadTest, StrictPermissionsRefuseFilesOthersCanChange) {
  const std::string open = Write("open.yml", "a: 1\n", 0664);
  auto refused = LoadFile(open);
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error().Text(), HasSubstr("config file '" + open + "' has mode 0664"));
  EXPECT_THAT(refused.error().Text(), HasSubstr("--strict.perms=false"));

  ::setenv("DRIFT_STRICT_PERMS", "false", 1);
  EXPECT_TRUE(LoadFile(open));
  ::setenv("DRIFT_STRICT_PERMS", "yes", 1);  // not a false word: checks stay on
  EXPECT_FALSE(LoadFile(open));
  ::unsetenv("DRIFT_STRICT_PERMS");
  ASSERT_TRUE(flagset::CommandLine().Set("strict.perms", "false"));
  EXPECT_TRUE(LoadFile(open));
  ASSERT_TRUE(flagset::CommandLine().Set("strict.perms", "true"));

  EXPECT_TRUE(LoadFile(Write("owned.yml", "a: 1\n", 0644)));
  if (::geteuid() == 0) {
    const std::string foreign = Write("foreign.yml", "a: 1\n", 0644);
    ASSERT_EQ(::chown(foreign.c_str(), 4321, 4321), 0);
    auto other = LoadFile(foreign);
    ASSERT_FALSE(other);
    EXPECT_THAT(other.error().Text(), HasSubstr("config file '" + foreign + "' is owned by uid 4321"));
  }
}

}  // namespace
}  // namespace keelson::common
