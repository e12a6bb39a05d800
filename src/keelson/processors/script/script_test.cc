/*
 * Drives the script processor from YAML sections and from JavaScript source, then checks what a
 * run leaves behind. The fixture files a dropping constructor and calls Register once for the
 * suite. Tests of the language choice go through New; those of console and the processor module go
 * straight to the JavaScript constructor. The events belong to the tests, so their fields can be
 * read after a run even when the event was dropped.
 */
#include "keelson/processors/script/script.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "hostprobe/hostprobe.h"
#include "hostprobe/providers/linux/linux.h"
#include "keelson/logp/capture.h"
#include "keelson/metric/system/host/host.h"
#include "keelson/processors/script/javascript/javascript.h"
#include "keelson/processors/script/processor/processor.h"

namespace keelson::processors::script {
namespace {

using common::MapStr;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;

// Drops every event: the module's only processor that does.
class dropAll final : public Processor {
 public:
  RunResult Run(drift::Event*) override { return RunResult::Drop(); }
  std::string String() const override { return "drop_all"; }
};

class ScriptTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The name filed here is what new p.TestDropAll() finds in the scripts, and it adds one to the
    // count checked at the end of ProcessorModule.
    processor::SetConstructor("TestDropAll", [](const common::Config&) -> base::Result<ProcessorPtr> {
      return std::make_shared<dropAll>();
    });
    Register();
  }

  // Follows the route of a configured processor, from YAML to section to New. A parse failure
  // comes back through the same error() as a failure in New.
  static base::Result<ProcessorPtr> Build(const std::string& yaml) {
    auto section = common::NewConfigFrom(std::string_view(yaml));
    if (!section) return base::Unexpected(section.error());
    return New(*section);
  }

  // A processor over the script; each event's fields after its run.
  static ProcessorPtr Script(const std::string& source) {
    javascript::Config c;
    c.Source = source;
    // Skips New, so no lang is needed. A script that fails to load is recorded as a test failure
    // and gives null, which the callers' ASSERT_TRUE(p) turns into a stop before p is used.
    auto p = javascript::NewFromConfig(nullptr, c);
    if (!p) ADD_FAILURE() << p.error().Text();
    return p ? *p : nullptr;
  }
};

TEST_F(ScriptTest, LangChoosesTheLanguage) {
  auto js = Build("{lang: JS, source: 'function process(e) {}'}");
  ASSERT_TRUE(js) << js.error().Text();
  EXPECT_EQ((*js)->String(), "script=[type=javascript, id=, sources=inline.js]");
  ASSERT_TRUE(Build("{lang: javascript, source: 'function process(e) {}'}"));
  auto other = Build("{lang: ecmascript, source: 'function process(e) {}'}");
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().Text(), "script type must be declared (e.g. type: javascript)");
  // Without lang the section already fails in Unpack, so the message is the required-field one and
  // not the one about script types.
  auto missing = Build("{source: 'function process(e) {}'}");
  ASSERT_FALSE(missing);
  EXPECT_THAT(missing.error().Text(), HasSubstr("missing required field accessing 'lang'"));
  // Registered: the registry builds it by name.
  EXPECT_NE(Registry().Find("script"), nullptr);
}

TEST_F(ScriptTest, ConsoleLogsThroughUtilFormat) {
  logp::Capture logs({"processor.javascript"});
  auto p = Script(
      "var console = require('console');\n"
      "function process(e) { console.log('%s=%d', 'a', 7); console.info('x', 1, 2); console.debug('dbg');"
      " console.warn('w'); console.error('e');"
      " if (e.Get('replace')) { require('util').format = 1; console.log('never'); } }");
  ASSERT_TRUE(p);
  drift::Event e;
  // With no replace field the script's if branch is skipped, so util.format stays in place for
  // this first run.
  e.fields = MapStr{};
  ASSERT_FALSE(p->Run(&e).error);
  const auto lines = logs.Lines();
  // A line matches when the level stands between tabs and the message occurs in that same line;
  // the leading tab in the expected texts pins their start. '%s=%d' with 'a' and 7 gives a=7, and
  // arguments without a placeholder are joined by spaces, as in x 1 2.
  auto has = [&](const char* level, const char* msg) {
    for (const auto& l : lines) {
      if (l.find(std::string("\t") + level + "\t") != std::string::npos && l.find(msg) != std::string::npos) return true;
    }
    return false;
  };
  EXPECT_TRUE(has("INFO", "\ta=7")) << ::testing::PrintToString(lines);
  EXPECT_TRUE(has("INFO", "\tx 1 2"));
  EXPECT_TRUE(has("DEBUG", "\tdbg"));
  EXPECT_TRUE(has("WARN", "\tw"));
  EXPECT_TRUE(has("ERROR", "\te"));
  // This event takes the branch that overwrites util.format with a number. The console.log after
  // it then throws, which shows that console looks the function up at call time and does not keep
  // an earlier copy. The exception ends the run and reaches the caller as the result's error.
  drift::Event r;
  r.fields = MapStr{{"replace", true}};
  auto res = p->Run(&r);
  ASSERT_TRUE(res.error);
  EXPECT_THAT(res.error->Text(), HasSubstr("TypeError: util.format is not a function"));
  EXPECT_THAT(logs.Messages(), Not(Contains("never")));
}

// Each case: a script with a global `run(e)` over the module; the fields
// after process, or the failure.
TEST_F(ScriptTest, ProcessorModule) {
  // setup runs once while the script loads, body inside process(e). before and after are the
  // fields around one run, and dropped says whether the result should carry no event.
  struct Case {
    const char* name;
    const char* setup;
    const char* body;
    MapStr before;
    MapStr after;
    bool dropped = false;
  };
  // In the first case AddFields stores n as the text 5, the function copies it to seen, and
  // Convert then makes n a number; seen staying text proves the order. The cancelling cases write
  // r after the cancel, so they also show that a script can still edit a cancelled event. In the
  // case of thrown failures, the order of the expected list is that of the try blocks.
  const std::vector<Case> cases = {
      {"a chain runs its steps in order",
       "var c = new p.Chain().AddFields({target: '', fields: {n: '5'}})"
       ".Add(function(e) { e.Put('seen', e.Get('n')); })"
       ".Convert({fields: [{from: 'n', type: 'long'}]}).Build();",
       "c.Run(e);", MapStr{}, MapStr{{"n", 5}, {"seen", "5"}}},
      {"cancel in a step stops the chain and Run gives null",
       "var c = new p.Chain().Add(function(e) { e.Cancel(); }).AddFields({target: '', fields: {x: 1}}).Build();",
       "e.Put('r', c.Run(e) === null);", MapStr{}, MapStr{{"r", true}}, true},
      {"a dropping native processor cancels", "var d = new p.TestDropAll();", "e.Put('r', d.Run(e) === null);",
       MapStr{}, MapStr{{"r", true}}, true},
      {"Run on a cancelled event runs nothing", "var a = new p.AddFields({target: '', fields: {x: 1}});",
       "e.Cancel(); e.Put('r', a.Run(e) === null);", MapStr{}, MapStr{{"r", true}}, true},
      {"Run gives the event object", "var a = new p.AddFields({target: '', fields: {x: 'one'}});",
       "e.Put('same', a.Run(e) === e);", MapStr{}, MapStr{{"x", "one"}, {"same", true}}},
      {"settings as YAML text, or none", "var r = new p.Rename('fields: [{from: a, to: b}]'); var l = new p.AddLocale();",
       "r.Run(e); l.Run(e);", MapStr{{"a", 1}}, MapStr{{"b", 1}, {"event", MapStr{{"timezone", "+00:00"}}}}},
      {"the enrichment constructors", "var c = new p.CommunityID({target: 'id'});", "c.Run(e);",
       MapStr{{"source", MapStr{{"ip", "1.2.3.4"}, {"port", 1122}}},
              {"destination", MapStr{{"ip", "5.6.7.8"}, {"port", 3344}}}, {"network", MapStr{{"iana_number", 6}}}},
       MapStr{{"source", MapStr{{"ip", "1.2.3.4"}, {"port", 1122}}},
              {"destination", MapStr{{"ip", "5.6.7.8"}, {"port", 3344}}}, {"network", MapStr{{"iana_number", 6}}},
              {"id", "1:wCb3OG7yAFWelaUydu0D+125CLM="}}},
      {"a later step of the builder runs in the built chain",
       "var b = new p.Chain().AddFields({target: '', fields: {x: 'one'}}); var c = b.Build();"
       " b.Add(function(e) { e.Put('y', 2); });",
       "c.Run(e);", MapStr{}, MapStr{{"x", "one"}, {"y", 2}}},
      {"failures thrown into the script",
       "var m = [];"
       "try { new p.Chain(1); } catch (x) { m.push(x.message); }"
       "try { new p.Chain().Build(); } catch (x) { m.push(x.message); }"
       "try { new p.Chain().Add(); } catch (x) { m.push(x.message); }"
       "try { var b = new p.Chain().AddFields({target: '', fields: {x: 1}}); b.Add(b.Build()); }"
       " catch (x) { m.push(x.message); }"
       "try { new p.Chain().Add('text'); } catch (x) { m.push(x.message); }"
       "try { new p.Convert({fields: [{from: 'a', type: 'nope'}]}); } catch (x) { m.push(x.message); }"
       "try { new p.DNS(); } catch (x) { m.push(x.message); }"
       "try { new p.AddProcessMetadata({target: 'x'}); } catch (x) { m.push(x.message); }"
       "var a = new p.AddFields({target: '', fields: {x: 1}});"
       "try { a.Run({}); } catch (x) { m.push(x.message); }"
       "try { a.Run(); } catch (x) { m.push(x.message); }"
       "try { a.Run(null); } catch (x) { m.push(x.name); }",
       "e.Put('m', m);", MapStr{},
       MapStr{{"m", base::Value::List({"Chain accepts no arguments", "no processors have been added to the chain",
                                        "Add requires a processor object parameter, but got undefined",
                                        "arg0 must be a processor object, but got built chain",
                                        "arg0 must be a processor object, but got string",
                                        "fail to unpack the convert processor configuration: invalid data type: nope accessing "
                                        "'fields.0.type'",
                                        "fail to unpack the dns configuration: missing required field accessing "
                                        "'type'",
                                        "fail to unpack the add_process_metadata configuration: missing required "
                                        "field accessing 'match_pids'",
                                        "arg 0 must be an Event", "Run requires one argument", "TypeError"})}}},
      {"a native failure during Run is thrown",
       "var c = new p.Convert({fields: [{from: 'a', type: 'integer'}], ignore_missing: false});",
       "try { c.Run(e); } catch (x) { e.Put('m', x.message); }", MapStr{},
       MapStr{{"m", "failed in processor.convert: conversion of field [a] to type [integer] failed: field [a] is "
                   "missing: key not found"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = Script(std::string("var p = require('processor');\n") + c.setup + "\nfunction process(e) { " + c.body +
                    " }");
    ASSERT_TRUE(p);
    drift::Event e;
    // The run edits a clone, since the case table is const.
    e.fields = c.before.Clone();
    auto r = p->Run(&e);
    ASSERT_FALSE(r.error) << r.error->Text();
    // A dropped event shows as a null event pointer without an error; e itself is still there, so
    // its fields are compared in both cases.
    EXPECT_EQ(r.event == nullptr, c.dropped);
    EXPECT_EQ(e.fields, c.after) << e.fields.String();
  }
  // Filing a constructor under a new name changes this count; refiling an existing name does not.
  EXPECT_EQ(processor::Names().size(), 20u);  // nineteen and the test's own
}

// The enrichment constructors are the processors themselves: a script's
// AddHostMetadata gives its events the host's facts.
TEST_F(ScriptTest, EnrichmentFromAScript) {
  hostprobe::providers::linux::Register();
  auto p = Script("var p=require('processor'); var h=new p.AddHostMetadata(); function process(e){h.Run(e)}");
  ASSERT_TRUE(p);
  drift::Event e;
  e.fields = MapStr{{"message", "m"}};
  auto r = p->Run(&e);
  ASSERT_FALSE(r.error) << r.error->Text();
  // The expected map is built from the live host's facts and not from literals, so it follows the
  // machine the test runs on. message is added because the event brought it along, and comparing
  // whole maps then rules out extra or lost fields.
  MapStr want = metric::system::host::MapHostInfo(hostprobe::Host().host->Info());
  (void)want.Put("message", base::Value("m"));
  EXPECT_EQ(e.fields, want) << e.fields.String();
}

}  // namespace
}  // namespace keelson::processors::script
