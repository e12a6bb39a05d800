#include "keelson/processors/processors.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <any>
#include <atomic>
#include <thread>

#include "keelson/logp/capture.h"
#include "keelson/plugin/plugin.h"
#include "keelson/processors/checks/checks.h"
#include "vine/vine.h"

namespace keelson::processors {
namespace {

using common::MapStr;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// test_mark {name: x} sets the field "marks.x"; test_drop drops the event;
// test_fail fails with "boom" and hands the event back.
class Mark final : public Processor {
 public:
  explicit Mark(std::string name) : name_(std::move(name)) {}
  RunResult Run(drift::Event* e) override {
    if (auto st = e->PutValue("marks." + name_, true); !st) return RunResult::Fail(e, st.error());
    return RunResult::Ok(e);
  }
  std::string String() const override { return "test_mark=" + name_; }

 private:
  std::string name_;
};

class Drop final : public Processor {
 public:
  RunResult Run(drift::Event*) override { return RunResult::Drop(); }
  std::string String() const override { return "test_drop"; }
};

class Fail final : public Processor {
 public:
  RunResult Run(drift::Event* e) override { return RunResult::Fail(e, base::Error("boom")); }
  std::string String() const override { return "test_fail"; }
};

base::Result<ProcessorPtr> newMark(const common::Config& c) {
  auto name = c.String("name", -1);
  if (!name) return base::Unexpected(name.error());
  return std::make_shared<Mark>(*name);
}

[[maybe_unused]] const bool kRegistered = [] {
  RegisterPlugin("test_mark", newMark);
  RegisterPlugin("test_drop", [](const common::Config&) -> base::Result<ProcessorPtr> {
    return std::make_shared<Drop>();
  });
  RegisterPlugin("test_fail", [](const common::Config&) -> base::Result<ProcessorPtr> {
    return std::make_shared<Fail>();
  });
  RegisterPlugin("test_ns.one", newMark);
  RegisterPlugin("test_ns.two", newMark);
  RegisterPlugin("test_checked", checks::ConfigChecked(newMark, checks::RequireFields("name")));
  // As a processor plug-in would be filed at start-up.
  const plugin::PluginLoader* loader = plugin::Loaders().Loader("keelson.processor");
  if (loader == nullptr || !(*loader)(std::any(ProcessorPlugin{"test_loaded", newMark}))) std::abort();
  return true;
}();

// The sections of the list under the key "processors" of a YAML text, with
// their paths from that root (sections know their parents weakly, so the
// roots are kept).
PluginConfig Sections(std::string_view yaml) {
  static std::vector<common::Config> roots;
  auto root = common::NewConfigFrom(yaml);
  EXPECT_TRUE(root) << root.error().Text();
  roots.push_back(*root);
  std::vector<vine::ConfigPtr> list;
  auto child = root->Child("processors", -1);
  EXPECT_TRUE(child) << child.error().Text();
  auto st = child->Unpack(&list);
  EXPECT_TRUE(st) << st.error().Text();
  return PluginConfig(list.begin(), list.end());
}

std::shared_ptr<Processors> MustNew(std::string_view yaml) {
  auto p = New(Sections(yaml));
  EXPECT_TRUE(p) << p.error().Text();
  return p ? *p : std::make_shared<Processors>();
}

drift::Event EventOf(MapStr fields) {
  drift::Event e;
  e.fields = std::move(fields);
  return e;
}

std::vector<std::string> Marks(const drift::Event& e) {
  std::vector<std::string> out;
  auto m = e.fields.GetValue("marks");
  if (!m || !m->IsMap()) return out;
  for (const auto& [k, _] : m->AsMap()) out.push_back(k);
  return out;
}

constexpr std::string_view kList = R"(
processors:
  - test_mark: {name: a}
  - test_drop:
      when: {equals: {level: debug}}
  - test_mark:
      name: code
      when: {equals: {code: 200}}
  - if: {has_fields: [err]}
    then: {test_mark: {name: then}}
    else:
      - test_mark: {name: else1}
      - test_mark: {name: else2}
  - test_mark: {name: last}
)";

TEST(Processors, ListWithWhenAndIfThenElseRunsOnEvents) {
  auto list = MustNew(kList);
  EXPECT_EQ(list->String(),
            "test_mark=a, test_drop, condition=equals: map[level:debug], "
            "test_mark=code, condition=equals: map[code:200], "
            "if has_fields: [err] then test_mark=then else test_mark=else1, test_mark=else2, test_mark=last");
  struct Case {
    MapStr fields;
    bool dropped;
    std::vector<std::string> marks;
  };
  const Case cases[] = {
      {MapStr{{"level", "debug"}}, true, {"a"}},
      {MapStr{{"level", "Debug"}, {"err", 1}}, false, {"a", "last", "then"}},
      {MapStr{{"level", "info"}}, false, {"a", "else1", "else2", "last"}},
      {MapStr{{"code", 200}}, false, {"a", "code", "else1", "else2", "last"}},
      {MapStr{{"code", "200"}}, false, {"a", "else1", "else2", "last"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fields.String());
    drift::Event e = EventOf(c.fields);
    RunResult r = list->Run(&e);
    ASSERT_FALSE(r.error) << r.error->Text();
    EXPECT_EQ(r.event == nullptr, c.dropped);
    EXPECT_EQ(Marks(e), c.marks);
  }
}

TEST(Processors, IfThenElseWithoutElsePassesTheEvent) {
  auto list = MustNew(R"(
processors:
  - if: {equals: {a: 1}}
    then: [{test_drop: {}}]
)");
  EXPECT_EQ(list->String(), "if equals: map[a:1] then test_drop");
  drift::Event e = EventOf(MapStr{{"a", 2}});
  RunResult r = list->Run(&e);
  EXPECT_EQ(r.event, &e);
  EXPECT_FALSE(r.error);
  e.fields.Put("a", 1);
  EXPECT_EQ(list->Run(&e).event, nullptr);
}

TEST(Processors, NestedIfThenElseAndNamespaces) {
  auto list = MustNew(R"(
processors:
  - if: {has_fields: [a]}
    then:
      if: {has_fields: [b]}
      then: {test_ns: {one: {name: ab}}}
      else: {test_ns: {two: {name: a}, when: {has_fields: [c]}}}
)");
  drift::Event ab = EventOf(MapStr{{"a", 1}, {"b", 1}});
  drift::Event ac = EventOf(MapStr{{"a", 1}, {"c", 1}});
  drift::Event a = EventOf(MapStr{{"a", 1}});
  for (drift::Event* e : {&ab, &ac, &a}) ASSERT_FALSE(list->Run(e).error);
  EXPECT_EQ(Marks(ab), std::vector<std::string>{"ab"});
  EXPECT_EQ(Marks(ac), std::vector<std::string>{"a"});
  EXPECT_TRUE(Marks(a).empty());
}

TEST(Processors, BuildErrors) {
  struct Case {
    const char* yaml;
    const char* want;
  };
  const Case cases[] = {
      {"processors: [{test_mark: {name: a}, when: {equals: {a: 1}}}]",
       "each processor must have exactly one action, but found 2 actions (test_mark,when)"},
      {"processors: [{test_mark: {name: a, when: {}}}]", "failed to initialize condition: missing or invalid condition"},
      {"processors: [{test_mark: {name: a, when: {equals: {f: 2.5}}}}]",
       "failed to initialize condition: condition attempted to set 'f' -> '2.5' and encountered unexpected type "
       "'float64', only strings, ints, and booleans are allowed"},
      {"processors: [{if: {equals: {f: 2.5}}, then: {test_drop: {}}}]",
       "failed to make if/then/else processor: condition attempted to set 'f' -> '2.5' and encountered unexpected "
       "type 'float64', only strings, ints, and booleans are allowed"},
      {"processors: [{if: {has_fields: [a]}, then: {nope: {}}}]",
       "failed to make if/then/else processor: the processor action nope does not exist. Valid actions: "
       "test_checked, test_drop, test_fail, test_loaded, test_mark, test_ns"},
      {"processors: [{test_ns: {}}]", "no lookup module configured"},
      {"processors: [{test_ns: {when: {has_fields: [a]}}}]", "no lookup module configured"},
      {"processors: [{test_ns: {three: {}}}]", "unknown lookup module: three"},
      {"processors: [{test_mark: {name: a}}, {test_checked: {when: {has_fields: [a]}}}]",
       "missing name option in processors.1.test_checked"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.yaml);
    auto got = New(Sections(c.yaml));
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Text(), c.want);
  }

  auto two = New(Sections("processors: [{test_ns: {one: {name: a}, two: {name: b}}}]"));
  ASSERT_FALSE(two);
  EXPECT_THAT(two.error().Text(), StartsWith("too many lookup modules configured ("));

  auto unknown = New(Sections("processors: [{foo: {}}]"));
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().Text(),
            "the processor action foo does not exist. Valid actions: test_checked, test_drop, test_fail, "
            "test_loaded, test_mark, test_ns");

  // A constructor's own error passes unchanged.
  auto ctor = New(Sections("processors: [{test_mark: {}}]"));
  ASSERT_FALSE(ctor);
  EXPECT_EQ(ctor.error().Text(), "missing field accessing 'processors.0.test_mark.name'");

  // An if/then/else section without then: the required-value error.
  auto no_then = New(Sections("processors: [{if: {has_fields: [a]}, else: {test_drop: {}}}]"));
  ASSERT_FALSE(no_then);
  EXPECT_EQ(no_then.error().Text(),
            "failed to make if/then/else processor: missing required field accessing 'processors.0.then'");
  EXPECT_TRUE(no_then.error().Is(vine::ErrRequired));
}

TEST(Processors, RunStopsAtTheFirstFailure) {
  auto list = MustNew("processors: [{test_mark: {name: a}}, {test_fail: {}}, {test_mark: {name: c}}]");
  drift::Event e = EventOf(MapStr{});
  RunResult r = list->Run(&e);
  ASSERT_TRUE(r.error);
  EXPECT_EQ(r.error->Text(), "failed applying processor test_fail: boom");
  EXPECT_EQ(r.event, &e);
  EXPECT_EQ(Marks(e), std::vector<std::string>{"a"});
}

TEST(Processors, EmptyListPassesTheEventAndLogsNothing) {
  logp::Capture logs;
  auto empty = New({});
  ASSERT_TRUE(empty);
  drift::Event e = EventOf(MapStr{{"a", 1}});
  RunResult r = (*empty)->Run(&e);
  EXPECT_EQ(r.event, &e);
  EXPECT_FALSE(r.error);
  EXPECT_EQ(e.fields, (MapStr{{"a", 1}}));
  EXPECT_THAT(logs.Messages(), Not(Contains(StartsWith("Generated new processors"))));

  MustNew("processors: [{test_drop: {}}]");
  EXPECT_THAT(logs.Messages(), Contains("Generated new processors: test_drop"));
}

TEST(Processors, RunBC) {
  logp::Capture logs;
  auto drop = MustNew("processors: [{test_drop: {when: {equals: {level: debug}}}}]");
  EXPECT_EQ(drop->RunBC(MapStr{{"level", "debug"}}), std::nullopt);
  auto kept = drop->RunBC(MapStr{{"level", "info"}});
  ASSERT_TRUE(kept);
  EXPECT_EQ(*kept, (MapStr{{"level", "info"}}));

  auto fail = MustNew("processors: [{test_mark: {name: a}}, {test_fail: {}}]");
  auto out = fail->RunBC(MapStr{});
  ASSERT_TRUE(out);
  EXPECT_TRUE(out->GetValue("marks.a"));
  EXPECT_THAT(logs.Lines(), Contains(HasSubstr("Error in processor pipeline")));
}

TEST(Processors, OneListRunsOnSeveralThreadsAtOnce) {
  auto list = MustNew(kList);
  std::vector<std::jthread> threads;
  std::atomic<int> wrong{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 100; ++i) {
        drift::Event e = EventOf(t % 2 == 0 ? MapStr{{"err", i}} : MapStr{{"level", "debug"}});
        RunResult r = list->Run(&e);
        const bool ok = t % 2 == 0 ? r.event == &e && Marks(e) == std::vector<std::string>{"a", "last", "then"}
                                   : r.event == nullptr;
        if (!ok || r.error) wrong.fetch_add(1);
      }
    });
  }
  threads.clear();
  EXPECT_EQ(wrong.load(), 0);
}

TEST(Processors, AllListsTheProcessorsInOrder) {
  auto list = MustNew("processors: [{test_mark: {name: a}}, {test_drop: {}}]");
  auto all = All(list.get());
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0]->String(), "test_mark=a");
  EXPECT_EQ(all[1]->String(), "test_drop");
  EXPECT_TRUE(All(nullptr).empty());
}

base::Result<ProcessorPtr> newDrop(const common::Config&) { return std::make_shared<Drop>(); }

TEST(Registry, NamesAndNamespaces) {
  Namespace ns;
  ASSERT_TRUE(ns.Register("add_fields", newDrop));
  ASSERT_TRUE(ns.Register("lookup.a", newDrop));
  ASSERT_TRUE(ns.Register("lookup.b", newDrop));
  struct Case {
    const char* name;
    const char* want;
  };
  const Case cases[] = {
      {"add_fields", "plugin add_fields registration fail add_fields exists already"},
      {"lookup.a", "plugin lookup.a registration fail a exists already"},
      {"add_fields.x", "plugin add_fields.x registration fail non-namespace plugin already registered"},
      {"lookup", "plugin lookup registration fail lookup exists already"},
  };
  for (const Case& c : cases) {
    auto st = ns.Register(c.name, newDrop);
    ASSERT_FALSE(st) << c.name;
    EXPECT_EQ(st.error().Text(), c.want);
  }
  EXPECT_EQ(ns.Names(), (std::vector<std::string>{"add_fields", "lookup"}));
  EXPECT_NE(dynamic_cast<const Namespace*>(ns.Find("lookup")), nullptr);
}

TEST(Registry, RegisteringTwiceStopsTheProgram) {
  try {
    RegisterPlugin("test_mark", newDrop);
    FAIL() << "no programming error";
  } catch (const base::ProgrammingError& e) {
    EXPECT_EQ(std::string(e.what()), "plugin test_mark registration fail test_mark exists already");
  }
}

TEST(Registry, PluginLoader) {
  const plugin::PluginLoader* loader = plugin::Loaders().Loader("keelson.processor");
  ASSERT_NE(loader, nullptr);
  auto wrong = (*loader)(std::any(5));
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().Text(), "plugin does not match processor plugin type");

  // test_loaded came through the loader at start-up; a second filing is
  // returned to the loader, not fatal.
  EXPECT_NE(Registry().Find("test_loaded"), nullptr);
  auto again = (*loader)(std::any(ProcessorPlugin{"test_loaded", newDrop}));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Text(), "plugin test_loaded registration fail test_loaded exists already");
}

TEST(Processors, MandatoryExportedFields) {
  EXPECT_EQ(MandatoryExportedFields(), std::vector<std::string>{"type"});
}

}  // namespace
}  // namespace keelson::processors
