// The per-client processing chain: its steps, their order, the field and
// tag precedence and the copy rules.

#include <gtest/gtest.h>

#include <atomic>

#include "keelson/common/config.h"
#include "keelson/processors/actions/actions.h"
#include "keelson/publisher/processing/processing.h"

namespace keelson::publisher::processing {
namespace {

using processors::ProcessorPtr;
using processors::RunResult;

// The processors the sections below name, as the program registers them.
[[maybe_unused]] const bool kRegistered = (processors::actions::Register(), true);

std::shared_ptr<Supporter> Support(std::string_view yaml) {
  auto root = common::NewConfigWithYAML(yaml, "test");
  EXPECT_TRUE(root) << root.error().Text();
  auto s = MakeDefaultSupport(true)(drift::Info{}, logp::Logger(), *root);
  EXPECT_TRUE(s) << s.error().Text();
  return s ? *s : nullptr;
}

class List final : public factory::ProcessorList {
 public:
  std::vector<ProcessorPtr> list;
  std::vector<ProcessorPtr> All() const override { return list; }
};

// A client processor that counts its runs, fails with the event when asked
// to, or drops it.
class Probe final : public processors::Processor {
 public:
  enum Mode { pass, fail, drop } mode = pass;
  std::atomic<int> runs{0};
  RunResult Run(drift::Event* e) override {
    ++runs;
    if (mode == fail) return RunResult::Fail(e, base::Error("probe failed"));
    if (mode == drop) return RunResult::Drop();
    return RunResult::Ok(e);
  }
  std::string String() const override { return "probe"; }
};

drift::Event Event(common::MapStr fields) {
  drift::Event e;
  e.fields = std::move(fields);
  return e;
}

std::string Apply(const ProcessorPtr& chain, drift::Event& e) {
  RunResult r = chain->Run(&e);
  if (r.event == nullptr) return "dropped";
  return r.event->fields.String();
}

TEST(ProcessingChain, StepsInOrderWithTheirTexts) {
  auto s = Support("fields: {env: prod}\ntags: [a]\nprocessors:\n  - add_tags: {tags: [g]}\n");
  ASSERT_NE(s, nullptr);
  factory::ProcessingConfig cfg;
  cfg.Meta = common::MapStr{{"pipeline", base::Value("p1")}};
  cfg.EventMetadata.tags = {"b"};
  cfg.DynamicFields = common::NewMapStrPointer(common::MapStr{{"dyn", base::Value(1)}});
  auto probe = std::make_shared<Probe>();
  auto list = std::make_shared<List>();
  list->list.push_back(probe);
  cfg.Processor = list;
  auto chain = s->Create(cfg, false);
  ASSERT_TRUE(chain);
  EXPECT_EQ((*chain)->String(),
            "processPipeline{generalizeEvent, @metadata, add_tags=a,b, add_fields={\"fields\":{\"env\":\"prod\"}}, "
            "dynamicFields, client{probe}, global{add_tags=g}}");

  // Without any settings only the normalise step remains; with drop the
  // drop step comes last.
  auto bare = Support("{}");
  auto plain = bare->Create(factory::ProcessingConfig{}, true);
  ASSERT_TRUE(plain);
  EXPECT_EQ((*plain)->String(), "processPipeline{generalizeEvent, dropDisabled}");
}

TEST(ProcessingChain, TagsAndFieldPrecedence) {
  struct Case {
    const char* root;
    bool metaUnderRoot;
    const char* want;
  } cases[] = {
      // Client Fields < global fields < the client's EventMetadata fields.
      {"fields: {k: global, g: 1}\nfields_under_root: true\ntags: [a]", true,
       R"({"g":1,"k":"meta","message":"m","nested":{"x":1,"y":2},"tags":["x","a","b"]})"},
      {"fields: {k: global}\ntags: [a]", false,
       R"({"fields":{"k":"meta"},"k":"client","message":"m","nested":{"x":1,"y":2},"tags":["x","a","b"]})"},
  };
  for (const Case& c : cases) {
    auto s = Support(c.root);
    ASSERT_NE(s, nullptr);
    factory::ProcessingConfig cfg;
    cfg.Fields = common::MapStr{{"k", base::Value("client")}, {"nested", common::MapStr{{"y", base::Value(2)}}.AsValue()}};
    cfg.EventMetadata.fields = common::MapStr{{"k", base::Value("meta")}};
    cfg.EventMetadata.fields_under_root = c.metaUnderRoot;
    cfg.EventMetadata.tags = {"b"};
    auto chain = s->Create(cfg, false);
    ASSERT_TRUE(chain);
    // The event's own nested map merges with the configured one; its tag
    // list is extended, the configured tags follow.
    drift::Event e = Event(common::MapStr{{"message", base::Value("m")},
                                          {"nested", common::MapStr{{"x", base::Value(1)}}.AsValue()},
                                          {"tags", base::Value::List({base::Value("x")})}});
    EXPECT_EQ(Apply(*chain, e), c.want) << c.root;
  }
}

TEST(ProcessingChain, DropsEmptyEventsFirstAndDryRunLast) {
  auto s = Support("{}");
  auto probe = std::make_shared<Probe>();
  auto list = std::make_shared<List>();
  list->list.push_back(probe);
  factory::ProcessingConfig cfg;
  cfg.Processor = list;

  auto chain = s->Create(cfg, false);
  ASSERT_TRUE(chain);
  drift::Event empty;
  EXPECT_EQ(Apply(*chain, empty), "dropped");
  EXPECT_EQ(probe->runs.load(), 0);

  auto dry = s->Create(cfg, true);
  ASSERT_TRUE(dry);
  drift::Event e = Event(common::MapStr{{"message", base::Value("m")}});
  EXPECT_EQ(Apply(*dry, e), "dropped");
  EXPECT_EQ(probe->runs.load(), 1);

  // A failing processor hands the event on; a dropping one ends the chain.
  auto second = std::make_shared<Probe>();
  list->list.push_back(second);
  probe->mode = Probe::fail;
  auto failing = s->Create(cfg, false);
  drift::Event f = Event(common::MapStr{{"message", base::Value("m")}});
  EXPECT_EQ(Apply(*failing, f), R"({"message":"m"})");
  EXPECT_EQ(second->runs.load(), 1);
  probe->mode = Probe::drop;
  drift::Event g = Event(common::MapStr{{"message", base::Value("m")}});
  EXPECT_EQ(Apply(*failing, g), "dropped");
  EXPECT_EQ(second->runs.load(), 1);
}

// A client processor that writes into the maps the chain added, once: into
// the first event it sees.
class WriteOnce final : public processors::Processor {
 public:
  std::atomic<int> runs{0};
  RunResult Run(drift::Event* e) override {
    if (runs++ == 0) {
      (void)e->PutValue("conf.x", base::Value(99));
      (void)e->PutValue("@metadata.m", base::Value(99));
    }
    return RunResult::Ok(e);
  }
  std::string String() const override { return "write-once"; }
};

// The configured fields and metadata go into every event without a copy;
// a write through one event lands in that event's own copy of the map it
// writes, never in the configuration or in another event.
TEST(ProcessingChain, ConfiguredMapsAreSharedAndCopiedOnWrite) {
  auto s = Support("{}");
  common::MapStr nested{{"x", base::Value(1)}};
  factory::ProcessingConfig cfg;
  cfg.Meta = common::MapStr{{"m", base::Value(1)}};
  cfg.Fields = common::MapStr{{"conf", nested.AsValue()}};
  auto list = std::make_shared<List>();
  list->list.push_back(std::make_shared<WriteOnce>());
  cfg.Processor = list;
  auto chain = s->Create(cfg, false);
  ASSERT_TRUE(chain);

  drift::Event a = Event(common::MapStr{{"message", base::Value("m")}});
  drift::Event b = Event(common::MapStr{{"message", base::Value("m")}});
  ASSERT_NE((*chain)->Run(&a).event, nullptr);
  ASSERT_NE((*chain)->Run(&b).event, nullptr);
  EXPECT_EQ(a.fields.String(), R"({"conf":{"x":99},"message":"m"})");
  EXPECT_EQ(a.meta.String(), R"({"m":99})");
  EXPECT_EQ(b.fields.String(), R"({"conf":{"x":1},"message":"m"})");
  EXPECT_EQ(b.meta.String(), R"({"m":1})");
  EXPECT_EQ(nested.String(), R"({"x":1})");
  EXPECT_EQ(cfg.Meta.String(), R"({"m":1})");
  // b holds the chain's frozen maps themselves.
  EXPECT_TRUE(b.meta.Frozen());
  EXPECT_TRUE(std::as_const(**b.fields.Find("conf")).AsMap().frozen());
  EXPECT_FALSE(a.meta.Frozen());
}

TEST(ProcessingChain, DynamicFieldsAreReadPerEvent) {
  auto s = Support("{}");
  factory::ProcessingConfig cfg;
  cfg.DynamicFields = common::NewMapStrPointer(common::MapStr{{"d", base::Value(1)}});
  auto chain = s->Create(cfg, false);
  ASSERT_TRUE(chain);
  drift::Event a = Event(common::MapStr{{"message", base::Value("m")}});
  EXPECT_EQ(Apply(*chain, a), R"({"d":1,"message":"m"})");
  cfg.DynamicFields.Set(common::MapStr{{"d", base::Value(2)}});
  drift::Event b = Event(common::MapStr{{"message", base::Value("m")}});
  EXPECT_EQ(Apply(*chain, b), R"({"d":2,"message":"m"})");
}

TEST(ProcessingChain, ClientProcessorsFromSettings) {
  auto s = Support("{}");
  auto sections = common::NewConfigWithYAML("list:\n  - add_tags: {tags: [c]}\n", "test");
  ASSERT_TRUE(sections);
  std::vector<vine::ConfigPtr> list;
  auto child = sections->Child("list", -1);
  ASSERT_TRUE(child);
  ASSERT_TRUE(child->Unpack(&list));
  auto built = processors::New(processors::PluginConfig(list.begin(), list.end()));
  ASSERT_TRUE(built) << built.error().Text();
  factory::ProcessingConfig cfg;
  cfg.Processor = NewProcessorList(*built);
  auto chain = s->Create(cfg, false);
  ASSERT_TRUE(chain);
  EXPECT_EQ((*chain)->String(), "processPipeline{generalizeEvent, client{add_tags=c}}");
}

TEST(SupportFactory, ReportsProcessorErrors) {
  auto root = common::NewConfigWithYAML("processors:\n  - no_such_processor: {}\n", "test");
  ASSERT_TRUE(root);
  auto s = MakeDefaultSupport(true)(drift::Info{}, logp::Logger(), *root);
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().Text().starts_with("error initializing processors: ")) << s.error().Text();
}

// The root's fields follow the rule of an input's and of add_fields: what no
// output encodes is refused at start, naming the setting.
TEST(SupportFactory, RefusesRootFieldsNoOutputEncodes) {
  auto root = common::NewConfigWithYAML("fields: {env: prod, rate: .inf}\n", "test");
  ASSERT_TRUE(root);
  auto s = MakeDefaultSupport(true)(drift::Info{}, logp::Logger(), *root);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Text(), "fields.rate: +Inf is not a finite number");
}

}  // namespace
}  // namespace keelson::publisher::processing
