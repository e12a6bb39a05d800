// The YAML front end together with expansion and unpacking, as the
// framework uses them: separator ".", expansion on, the environment resolver.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>

#include "base/format.h"
#include "base/testpaths.h"
#include "vine/yaml/yaml.h"

namespace vine::yaml {
namespace {

using namespace std::chrono_literals;

const OptionList kFramework{PathSep("."), ResolveEnv, VarExp};

// The stream is a temporary that closes at the end of its statement, so the text is on disk before
// the caller loads the path. A file of the same name is overwritten.
std::string WriteFile(const std::string& name, const std::string& text) {
  const std::string path = std::string(base::testpaths::PackageBuildDir()) + "/" + name;
  std::ofstream(path) << text;
  return path;
}

// PORT must be set and the other two unset before the tree is read: the first reference tests the
// environment resolver, the others the defaults after their colon.
TEST(FrontEnd, ExpansionFixture) {
  ::setenv("PORT", "5044", 1);
  ::unsetenv("HOSTS");
  ::unsetenv("x");
  const std::string path = WriteFile("x.yml",
                                     "output:\n"
                                     "  port: '${PORT}'\n"
                                     "  hosts: '${HOSTS:[h1, h2]}'\n"
                                     "name: 'a$$b'\n"
                                     "url: '${x:tcp://h}'\n");
  auto c = NewConfigWithFile(path, kFramework);
  ASSERT_TRUE(c) << c.error().Text();
  // The setting is the text '${PORT}' in the file, so this read covers both expansion and
  // conversion to a number.
  EXPECT_EQ((*c)->Uint("output.port", -1, kFramework).value(), 5044u);
  struct Out {
    std::uint16_t port = 0;
    std::vector<std::string> hosts;
    static constexpr auto Fields() {
      return std::tuple{base::Field("Port", &Out::port).Config("port"), base::Field("Hosts", &Out::hosts).Config("hosts")};
    }
  };
  struct Root {
    Out output;
    std::string name;
    std::string url;
    static constexpr auto Fields() {
      return std::tuple{base::Field("Output", &Root::output).Config("output"), base::Field("Name", &Root::name).Config("name"),
                        base::Field("URL", &Root::url).Config("url")};
    }
  };
  Root r;
  ASSERT_TRUE((*c)->Unpack(&r, kFramework));
  EXPECT_EQ(r.output.port, 5044);
  // The default is written as text inside quotes, yet it arrives as a list of two elements.
  EXPECT_EQ(base::ToText(r.output.hosts), "[h1 h2]");
  // A doubled dollar sign stands for one literal dollar and starts no reference.
  EXPECT_EQ(r.name, "a$b");
  EXPECT_EQ(r.url, "tcp://h");
  std::remove(path.c_str());
}

struct Common {
  std::string index = "skerry";
  static constexpr auto Fields() { return std::tuple{base::Field("Index", &Common::index).Config("index")}; }
};

// The member initializers are the defaults: a setting absent from the file keeps the value it has
// here.
struct Settings {
  std::chrono::nanoseconds timeout = 10s;
  std::vector<std::string> hosts{"localhost:9200", "localhost:9201"};
  int min_events = 2048;
  Common common;
  static constexpr auto Fields() {
    // The dotted name reaches min_events inside the flush section, and the inline record takes its
    // keys from the same level as timeout, which is why a top-level index fills common.index.
    return std::tuple{base::Field("Timeout", &Settings::timeout).Config("timeout"),
                      base::Field("Hosts", &Settings::hosts).Config("hosts"),
                      base::Field("MinEvents", &Settings::min_events).Config("flush.min_events").Validate("min=1"),
                      base::Field("Common", &Settings::common).Config(",inline")};
  }
};

TEST(FrontEnd, RecordDefaultsAndValidation) {
  const std::string ok_path = WriteFile("settings_ok.yml", "hosts: [a]\nindex: logs\n");
  auto ok = NewConfigWithFile(ok_path, kFramework);
  ASSERT_TRUE(ok);
  Settings s;
  ASSERT_TRUE((*ok)->Unpack(&s, kFramework));
  EXPECT_EQ(s.timeout, 10s);
  EXPECT_EQ(base::ToText(s.hosts), "[a localhost:9201]");  // lists merge by position
  EXPECT_EQ(s.min_events, 2048);
  EXPECT_EQ(s.common.index, "logs");

  const std::string bad_path = WriteFile("settings_bad.yml", "timeout: 30\nflush:\n  min_events: 0\n");
  auto bad = NewConfigWithFile(bad_path, kFramework);
  ASSERT_TRUE(bad);
  Settings t;
  auto st = (*bad)->Unpack(&t, kFramework);
  ASSERT_FALSE(st);
  // The text of the min rule comes first, then the full path of the setting and the file it came
  // from.
  EXPECT_EQ(st.error().Text(), "requires value >= 1 accessing 'flush.min_events' (source:'" + bad_path + "')");
  // The file also gives a timeout of 30, but the failure of min_events leaves the whole record as
  // it was, so the default of 10s remains.
  EXPECT_EQ(t.timeout, 10s);
  EXPECT_EQ(t.min_events, 2048);
  EXPECT_EQ(base::ToText(t.hosts), "[localhost:9200 localhost:9201]");
  std::remove(ok_path.c_str());
  std::remove(bad_path.c_str());
}

}  // namespace
}  // namespace vine::yaml
