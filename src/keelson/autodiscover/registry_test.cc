#include "keelson/autodiscover/registry.h"

#include <any>
#include <atomic>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "keelson/autodiscover/builder/plugin.h"
#include "keelson/plugin/plugin.h"

namespace keelson::autodiscover {
namespace {

// String returns the type the factory received, which lets a test see the exact spelling the
// registry passed on.
class NamedProvider final : public Provider {
 public:
  explicit NamedProvider(std::string type) : type_(std::move(type)) {}
  base::Status Reload(const common::Config&) override { return {}; }
  void Start() override {}
  void Stop() override {}
  std::string String() const override { return type_; }

 private:
  std::string type_;
};

class NoBuilder final : public Builder {
 public:
  common::Config CreateConfig(const common::bus::Event&) override { return {}; }
};

// Appends its mark to the event's "marks".
class Marker final : public Appender {
 public:
  explicit Marker(std::string mark) : mark_(std::move(mark)) {}
  // Extends what is there, so the final text records the order in which appenders ran: a before b
  // gives ab.
  void Append(common::bus::Event& e) override {
    auto& m = e.Map();
    std::string s = m.contains("marks") ? std::string(m["marks"].AsString()) : "";
    m.insert_or_assign("marks", base::Value(s + mark_));
  }

 private:
  std::string mark_;
};

ProviderBuilder MakeProvider() {
  return [](std::shared_ptr<common::bus::Bus>, const std::string& type, const common::Config&)
             -> base::Result<std::shared_ptr<Provider>> { return std::make_shared<NamedProvider>(type); };
}

// Parses YAML text into a section; a parse error is reported as a test failure with its text.
common::Config Section(const std::string& yaml) {
  auto c = common::NewConfigFrom(yaml);
  EXPECT_TRUE(c) << c.error().Text();
  return *c;
}

// Pins the order of the refusals by breaking several rules at once. Each case passes a nil
// factory, so the texts about the name can only appear if the name is tested before the factory.
TEST(Registry, AddRefusesInOrderWithTheKindsWords) {
  Registry r;
  struct Case {
    std::function<base::Status()> add;
    const char* want;
  };
  ASSERT_TRUE(r.AddProvider("docker", MakeProvider()));
  ASSERT_TRUE(r.AddBuilder("hints", [](const common::Config&) -> base::Result<std::shared_ptr<Builder>> {
    return std::make_shared<NoBuilder>();
  }));
  ASSERT_TRUE(r.AddAppender("config", [](const common::Config&) -> base::Result<std::shared_ptr<Appender>> {
    return std::make_shared<Marker>("c");
  }));
  const Case cases[] = {
      {[&] { return r.AddProvider("", nullptr); }, "provider name is required"},
      {[&] { return r.AddProvider("docker", nullptr); }, "provider 'docker' is already registered"},
      {[&] { return r.AddProvider("x", nullptr); }, "provider 'x' cannot be registered with a nil factory"},
      {[&] { return r.AddBuilder("", nullptr); }, "builder name is required"},
      {[&] { return r.AddBuilder("hints", nullptr); }, "builder 'hints' is already registered"},
      {[&] { return r.AddBuilder("x", nullptr); }, "builder 'x' cannot be registered with a nil factory"},
      {[&] { return r.AddAppender("", nullptr); }, "appender name is required"},
      {[&] { return r.AddAppender("config", nullptr); }, "appender 'config' is already registered"},
      {[&] { return r.AddAppender("x", nullptr); }, "appender 'x' cannot be registered with a nil factory"},
  };
  for (const auto& c : cases) {
    auto st = c.add();
    ASSERT_FALSE(st) << c.want;
    EXPECT_EQ(st.error().Text(), c.want);
  }
  // The first factory stays.
  auto p = r.BuildProvider(common::bus::New("t"), Section("type: docker"));
  // The second attempt on docker came with a nil factory; a provider that still builds shows that
  // it replaced nothing.
  ASSERT_TRUE(p);
  EXPECT_EQ((*p)->String(), "docker");
}

// The look-up lower-cases the name it is given but not the stored one. DOCKER therefore finds
// docker, while a look-up of Mixed searches for mixed and misses the key Mixed.
TEST(Registry, LookUpIgnoresCaseAndHandsTheTypeAsWritten) {
  Registry r;
  ASSERT_TRUE(r.AddProvider("docker", MakeProvider()));
  ASSERT_TRUE(r.AddProvider("Mixed", MakeProvider()));
  auto p = r.BuildProvider(common::bus::New("t"), Section("type: DOCKER"));
  ASSERT_TRUE(p) << p.error().Text();
  EXPECT_EQ((*p)->String(), "DOCKER");
  // A name registered with capitals is never found.
  EXPECT_FALSE(r.GetProvider("Mixed"));
  const std::pair<std::string, const char*> unknown[] = {
      {"type: nope", "unknown autodiscover provider nope"},
      {"other: 1", "unknown autodiscover provider "},
  };
  // A section without a type is looked up under the empty name, so its message ends after the
  // blank.
  for (const auto& [section, want] : unknown) {
    auto u = r.BuildProvider(common::bus::New("t"), Section(section));
    ASSERT_FALSE(u);
    EXPECT_EQ(u.error().Text(), want);
  }
  auto b = r.BuildBuilder(Section("type: nope"));
  ASSERT_FALSE(b);
  EXPECT_EQ(b.error().Text(), "unknown autodiscover builder nope");
  auto a = r.BuildAppender(Section("type: nope"));
  ASSERT_FALSE(a);
  EXPECT_EQ(a.error().Text(), "unknown autodiscover appender nope");
}

// A check builds nothing: the type is looked up as a build looks it up, and
// a provider's own check, when it has one, sees the section.
TEST(Registry, CheckProviderRefusesWhatBuildingWould) {
  Registry r;
  std::atomic<int> built{0};
  // Counts its calls, so the test can prove at the end that no check went through a factory.
  auto counting = [&](std::shared_ptr<common::bus::Bus>, const std::string& type, const common::Config&)
      -> base::Result<std::shared_ptr<Provider>> {
    ++built;
    return std::make_shared<NamedProvider>(type);
  };
  ASSERT_TRUE(r.AddProvider("plain", counting));
  ASSERT_TRUE(r.AddProvider("checked", counting));
  ASSERT_TRUE(r.AddProviderCheck("checked", [](const common::Config& cfg) -> base::Status {
    if (!cfg.HasField("template")) return base::Unexpected(std::string("no template"));
    return {};
  }));
  // Refused, so the first check stays in force. This second one accepts everything, and the
  // CHECKED case below would pass if it had taken over.
  EXPECT_EQ(r.AddProviderCheck("checked", [](const common::Config&) -> base::Status { return {}; }).error().Text(),
            "provider check 'checked' is already registered");
  const std::pair<std::string, std::string> cases[] = {
      {"type: dockr", "unknown autodiscover provider dockr"},
      {"type: [1]", "accessing 'type'"},
      {"type: plain", ""},
      {"type: CHECKED", "no template"},
      {"type: checked\ntemplate: {}", ""},
  };
  // An empty text means the section is accepted. The type plain has no check and passes on its
  // type alone. CHECKED reaches the check filed as checked, which shows that checks are also found
  // without regard to case. The list as a type fails while being unpacked, before any look-up.
  for (const auto& [yaml, want] : cases) {
    SCOPED_TRACE(yaml);
    auto st = r.CheckProvider(Section(yaml));
    if (want.empty()) {
      EXPECT_TRUE(st) << st.error().Text();
    } else {
      ASSERT_FALSE(st);
      // Only a part is compared, since the unpacking error is given here by a fragment of its
      // text.
      EXPECT_THAT(st.error().Text(), ::testing::HasSubstr(want));
    }
  }
  EXPECT_EQ(built.load(), 0);
}

TEST(GlobalRegistry, BuildersAppendersAndThePluginLoader) {
  // Names of this run: the registry lives as long as the process.
  static int run = 0;
  // A repeated run in the same process would otherwise be refused for names already registered.
  // The first run uses mark-a1 and mark-b1, the second mark-a2 and mark-b2.
  const std::string n = std::to_string(++run);
  ASSERT_TRUE(GlobalRegistry().AddAppender("mark-a" + n, [](const common::Config&) -> base::Result<std::shared_ptr<Appender>> {
    return std::make_shared<Marker>("a");
  }));
  ASSERT_TRUE(GlobalRegistry().AddAppender("mark-b" + n, [](const common::Config&) -> base::Result<std::shared_ptr<Appender>> {
    return std::make_shared<Marker>("b");
  }));
  // An empty list of sections is a success with no appenders, not an error.
  auto none = NewAppenders({});
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  auto two = NewAppenders({Section("type: mark-a" + n), Section("type: mark-b" + n)});
  ASSERT_TRUE(two);
  common::bus::Event e{{"start", base::Value(true)}};
  // The mark text ab shows both that the appenders run in section order and that the second sees
  // the edit of the first.
  two->Append(e);
  EXPECT_EQ(e.Map()["marks"].AsString(), "ab");
  // The first section is good, yet the result is an error: one bad section refuses the whole list.
  auto bad = NewAppenders({Section("type: mark-a" + n), Section("type: nope")});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), "unknown autodiscover appender nope");

  // With neither section the call succeeds and the pointer is null, so both are tested.
  auto no_builder = NewBuilder({}, {});
  ASSERT_TRUE(no_builder);
  EXPECT_EQ(*no_builder, nullptr);

  // The loader files builders; a value of another kind is refused.
  builder::RegisterLoader();
  // The second call shows that registering the loader again leaves it working.
  builder::RegisterLoader();
  const auto* load = plugin::Loaders().Loader(builder::kPluginKey);
  ASSERT_NE(load, nullptr);
  ASSERT_TRUE((*load)(std::any(builder::BuilderPlugin{
      "loaded" + n,
      [](const common::Config&) -> base::Result<std::shared_ptr<Builder>> { return std::make_shared<NoBuilder>(); }})));
  EXPECT_TRUE(GlobalRegistry().GetBuilder("loaded" + n));
  // The loader takes a std::any, so a wrong type shows up only at run time, as an error and not an
  // exception.
  auto other = (*load)(std::any(42));
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().Text(), "plugin does not match builder plugin type");

  // A disabled hints section leaves the builder section in charge; an
  // enabled one becomes type "hints".
  static std::atomic<int> hints_made{0};
  // NewBuilder writes the fixed type hints, so this name cannot vary by run. The static
  // initialiser files it once per process, and the counter is static because the factory outlives
  // the test body.
  static const bool hints_filed =
      GlobalRegistry()
          .AddBuilder("hints",
                      [](const common::Config&) -> base::Result<std::shared_ptr<Builder>> {
                        ++hints_made;
                        return std::make_shared<NoBuilder>();
                      })
          .has_value();
  ASSERT_TRUE(hints_filed);
  // The counter keeps its value across repeated runs, so only the difference is compared.
  const int before = hints_made.load();
  // The builder section has an unknown type on purpose: its error proves that this section was the
  // one used.
  auto off = NewBuilder(Section("type: nope"), Section("enabled: false"));
  ASSERT_FALSE(off);
  EXPECT_EQ(off.error().Text(), "unknown autodiscover builder nope");
  // No enabled key counts as enabled. The unknown builder type is not reported, because the hints
  // section has replaced that section entirely.
  auto on = NewBuilder(Section("type: nope"), Section("key: v"));
  ASSERT_TRUE(on) << on.error().Text();
  EXPECT_NE(*on, nullptr);
  EXPECT_EQ(hints_made.load(), before + 1);
}

}  // namespace
}  // namespace keelson::autodiscover
