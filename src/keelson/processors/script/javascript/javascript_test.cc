/*
 * Checks the processor from outside: small scripts are built into processors through New or
 * NewFromConfig, run on events made by hand, and judged by the event's fields, the error text, the
 * log or the statistics. The built-ins and the path module have to be registered before a
 * processor is built, so the fixture does that once per suite. A script's globals live as long as
 * its session, and many tests use a global counter to show whether two runs shared one session.
 * Run changes the event in place and returns a pointer to it, or null when the script dropped it,
 * so a test keeps the event alive and reads it afterwards.
 */
#include "keelson/processors/script/javascript/javascript.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <thread>

#include "keelson/logp/capture.h"
#include "keelson/paths/paths.h"
#include "keelson/processors/script/path/path.h"

namespace keelson::processors::script::javascript {
namespace {

using common::MapStr;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using namespace std::chrono_literals;

class JavascriptTest : public ::testing::Test {
 protected:
  // Runs once for each suite built on this fixture, so a second time for SourcesTest, which
  // inherits it. That is harmless: RegisterBuiltins does nothing on later calls, and "path" is
  // simply filed again under the same name.
  static void SetUpTestSuite() {
    RegisterBuiltins();
    RegisterModule("path", &path::Require);
  }

  static base::Result<ProcessorPtr> Make(Config c, monitoring::Registry* reg = nullptr) {
    return NewFromConfig(reg, c);
  }
  // ADD_FAILURE marks the test as failed but lets it go on, since the fatal ASSERT macros cannot
  // be used in a function that returns a value. The null returned then has to be caught by the
  // test itself, with ASSERT_TRUE, before it calls Run.
  static ProcessorPtr MustMake(std::string source, std::chrono::nanoseconds timeout = 0ns) {
    Config c;
    c.Source = std::move(source);
    c.Timeout = timeout;
    auto p = NewFromConfig(nullptr, c);
    if (!p) ADD_FAILURE() << p.error().Text();
    return p ? *p : nullptr;
  }
  // Gives the error text of a failed construction, or "built" when it succeeds, so one text
  // comparison covers both outcomes. The default MapStr(nullptr) means that no params were given,
  // which differs from MapStr{}, params given but empty.
  static std::string MakeError(std::string source, std::string tag = "", std::chrono::nanoseconds timeout = 0ns,
                               MapStr params = MapStr(nullptr)) {
    Config c;
    c.Source = std::move(source);
    c.Tag = std::move(tag);
    c.Timeout = timeout;
    c.Params = params.AsValue();
    auto p = NewFromConfig(nullptr, c);
    return p ? "built" : p.error().Text();
  }
  // Sets the fields alone; tests that care about the time or the metadata set them on the result.
  // Run takes a pointer, so the event has to be kept in a named variable.
  static drift::Event Ev(MapStr fields) {
    drift::Event e;
    e.fields = std::move(fields);
    return e;
  }
};

// ---- settings and sources ----

TEST_F(JavascriptTest, SettingsChooseExactlyOneSource) {
  struct Case {
    const char* yaml;
    const char* want;
  };
  // An empty files list counts as no source at all, so it gives the same text as an empty section.
  // The heap case works out as 512 x 1024 = 524288 bytes, below the least allowed 1 << 20 =
  // 1048576. For "lots" the test asks just that the failing setting is named, leaving the wording
  // of the parse error open.
  for (const Case& c : {
           Case{"{}", "javascript must be defined via 'file', 'files', or inline as 'source'"},
           Case{"{files: []}", "javascript must be defined via 'file', 'files', or inline as 'source'"},
           Case{"{source: 'x', file: a.js}",
                "javascript can be defined in only one of 'file', 'files', or inline as 'source'"},
           Case{"{source: 'x', file: a.js, files: [b.js]}",
                "javascript can be defined in only one of 'file', 'files', or inline as 'source'"},
           Case{"{source: 'function process(e){}', timeout: -1s}", "requires duration >= 0 accessing 'timeout'"},
           Case{"{source: 'function process(e){}', params: {a: 1}}",
                "params were provided but no register function was found"},
           Case{"{source: 'function process(e){}', params: 5}", "params must be a map, not uint"},
           Case{"{source: 'function process(e){}', max_heap_size: 512KiB}",
                "max_heap_size must be at least 1048576 bytes, not 524288"},
           Case{"{source: 'function process(e){}', max_heap_size: lots}", "accessing 'max_heap_size'"},
       }) {
    SCOPED_TRACE(c.yaml);
    auto section = common::NewConfigFrom(std::string_view(c.yaml));
    ASSERT_TRUE(section);
    auto p = New(*section);
    ASSERT_FALSE(p);
    // A part of the text is compared because unpacking and Validate put different words around the
    // message.
    EXPECT_THAT(p.error().Text(), HasSubstr(c.want));
  }
  auto ok = common::NewConfigFrom(std::string_view("{source: 'function process(e){}', tag: t9, timeout: 10ms}"));
  ASSERT_TRUE(ok);
  auto p = New(*ok);
  ASSERT_TRUE(p) << p.error().Text();
  // An inline script has no file name, so "inline.js" takes its place; the same name appears in
  // the positions of script errors further down.
  EXPECT_EQ((*p)->String(), "script=[type=javascript, id=t9, sources=inline.js]");
}

// Adds a directory of real script files to the fixture and makes it the configuration directory,
// which relative file names and patterns are resolved against.
class SourcesTest : public JavascriptTest {
 protected:
  void SetUp() override {
    // The process id keeps test processes that run at the same time out of each other's files.
    // What an earlier process with the same id left behind is removed first, since a stray .js
    // file would match the patterns used here.
    dir_ = std::filesystem::path(::testing::TempDir()) / ("js-sources-" + std::to_string(::getpid()));
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    // The paths are a global of the whole test program, so the old value is kept and put back in
    // TearDown; otherwise later tests would look into a directory that is gone.
    saved_ = paths::Paths;
    paths::Paths.Config = dir_.string();
  }
  void TearDown() override {
    paths::Paths = saved_;
    std::filesystem::remove_all(dir_);
  }
  // The temporary stream is destroyed at the end of the statement, which flushes and closes the
  // file before the test goes on to read it.
  void Write(const std::string& name, const std::string& text) { std::ofstream(dir_ / name) << text; }
  std::filesystem::path dir_;
  paths::Path saved_;
};

TEST_F(SourcesTest, FilesAreJoinedInListAndByteOrderAndAddedAsOftenAsNamed) {
  // a.js ends without a line end: its last line continues in the next file.
  Write("a.js", "var n = (typeof n === 'undefined' ? 0 : n) + 1; var s = (typeof s === 'undefined' ? '' : s) + 'a'");
  // The leading ";" ends the var statement that a.js leaves open. B.js does the same for the first
  // copy of a.js; without it the second copy's "var" would follow on the same line and be a syntax
  // error.
  Write("b.js", ";\nfunction process(e) { e.Put('n', n); e.Put('s', s); }\n");
  Write("B.js", ";\n");
  Config c;
  // The pattern gives B.js, a.js, b.js, as upper-case letters come before lower-case ones in byte
  // order. With the a.js named first, the list becomes a.js, B.js, a.js, b.js: files named twice
  // are not merged.
  c.Files = {"a.js", "*.js"};
  auto p = Make(c);
  ASSERT_TRUE(p) << p.error().Text();
  const std::string d = dir_.string();
  EXPECT_EQ((*p)->String(), "script=[type=javascript, id=, sources=" + d + "/a.js;" + d + "/B.js;" + d + "/a.js;" +
                                d + "/b.js]");
  auto e = Ev(MapStr{});
  ASSERT_FALSE((*p)->Run(&e).error);
  // a.js ran twice in one global scope: n goes from undefined to 1 to 2, and s from '' to 'a' to
  // 'aa'.
  EXPECT_EQ(e.fields, (MapStr{{"n", 2}, {"s", "aa"}}));

  // Line numbers count lines of the joined text.
  Write("err.js", "\n\nfunction process(e) {\n  throw new Error('boom');\n}\n");
  c.Files = {"a.js", "err.js"};
  p = Make(c);
  ASSERT_TRUE(p) << p.error().Text();
  auto r = (*p)->Run(&e);
  ASSERT_TRUE(r.error);
  EXPECT_THAT(r.error->Text(), HasSubstr("Error: boom at " + d + "/a.js;" + d + "/err.js:4"));
}

TEST_F(SourcesTest, MissingSourcesAreNamed) {
  Config c;
  // A pattern that matches nothing is an error when the processor is built; it does not give an
  // empty script.
  c.Files = {"*.none"};
  c.Tag = "t";
  auto p = Make(c);
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().Text(), "failed in processor.javascript with id=t: no sources were found in *.none");
  // Files has to be emptied before File is set, or Validate would refuse the two together before a
  // file is opened. Without a tag the "with id=" part of the prefix goes away too.
  c.Files = {};
  c.File = "gone.js";
  c.Tag = "";
  p = Make(c);
  ASSERT_FALSE(p);
  // The comparison stops at the colon because the reason after it comes from the operating system
  // and differs between platforms.
  EXPECT_THAT(p.error().Text(), StartsWith("failed in processor.javascript: failed to open file " + dir_.string() +
                                           "/gone.js: "));
  // A directory can be opened but not read, which brings the test to the second message, "failed
  // to read file".
  c.File = dir_.string();  // a directory
  p = Make(c);
  ASSERT_FALSE(p);
  EXPECT_THAT(p.error().Text(), HasSubstr("failed to read file "));
}

// ---- session construction ----

TEST_F(JavascriptTest, ConstructionFailuresAreAnnotated) {
  const MapStr params{{"x", 1}};
  struct Case {
    std::string source;
    MapStr params;
    std::string want;
  };
  // The table follows the steps of construction: compiling and running the top-level code, then
  // looking up process, register and test. A global that is missing and one of the wrong type get
  // different texts, and null counts as the wrong type. Assigning to an undeclared name gives a
  // ReferenceError, so scripts run as strict code. The texts are compared from the start, leaving
  // open the engine's own words and the position that may follow.
  for (const Case& c : std::vector<Case>{
           {"var x = 1;", MapStr(nullptr), "failed in processor.javascript with id=t: process function not found"},
           {"var process = 3;", MapStr(nullptr), "failed in processor.javascript with id=t: process is not a function"},
           {"var process = null;", MapStr(nullptr),
            "failed in processor.javascript with id=t: process is not a function"},
           {"function process(e) {}", params,
            "failed in processor.javascript with id=t: params were provided but no register function was found"},
           {"function process(e) {} var register = 1;", params,
            "failed in processor.javascript with id=t: register is not a function"},
           {"function process(e) {} function register(p) { throw new Error('no ' + p.x); }", params,
            "failed in processor.javascript with id=t: failed to register script_params: Error: no 1"},
           {"function process(e) {} var test = {};", MapStr(nullptr),
            "failed in processor.javascript with id=t: test is not a function"},
           {"function process(e) {} function test() { throw new Error('bad'); }", MapStr(nullptr),
            "failed in processor.javascript with id=t: failed in test() function: Error: bad"},
           {"throw new Error('top');", MapStr(nullptr), "failed in processor.javascript with id=t: Error: top"},
           {"function process(e) {", MapStr(nullptr), "failed in processor.javascript with id=t: SyntaxError"},
           {"undeclared = 1; function process(e) {}", MapStr(nullptr),
            "failed in processor.javascript with id=t: ReferenceError"},
       }) {
    SCOPED_TRACE(c.source);
    EXPECT_THAT(MakeError(c.source, "t", 0ns, c.params), StartsWith(c.want));
  }
  // Parameters without entries call nothing and need no register.
  EXPECT_EQ(MakeError("function process(e) {}", "", 0ns, MapStr{}), "built");
  // This register would throw if it were called, so "built" proves that an empty map skips the
  // call.
  EXPECT_EQ(MakeError("function process(e) {} function register(p) { throw 1; }", "", 0ns, MapStr{}), "built");
  // The strict comparison passes only if x arrives as the number 1; a text "1" would make register
  // throw and construction fail.
  EXPECT_EQ(MakeError("function process(e) {} function register(p) { if (p.x !== 1) throw 1; }", "", 0ns, params),
            "built");
}

TEST_F(JavascriptTest, TimeOutCoversTopLevelRegisterAndTest) {
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(MakeError("for(;;){}", "t", 100ms),
            "failed in processor.javascript with id=t: javascript processor execution timeout");
  // The inner catch tries to swallow the time-out and loop again. The build still has to end, so
  // the error must keep coming back once the deadline has passed.
  EXPECT_EQ(MakeError("function process(e) {} function register(p) { for(;;){ try { for(;;){} } catch (e) {} } }",
                      "t", 100ms, MapStr{{"a", 1}}),
            "failed in processor.javascript with id=t: failed to register script_params: javascript processor "
            "execution timeout");
  EXPECT_EQ(MakeError("function process(e) {} function test() { while (true) {} }", "", 100ms),
            "failed in processor.javascript: failed in test() function: javascript processor execution timeout");
  // The three builds loop for about 100 ms each. The wide bound catches a deadline that is not
  // applied, without failing on a slow machine.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
}

// ---- runs ----

TEST_F(JavascriptTest, TimeOutTagsTheEventAndTheNextRunsNormally) {
  // The second loop is the hard case: it catches the time-out, runs a finally block that calls
  // back into the event, and starts over. Neither may keep the run alive.
  for (const char* loop : {"for(;;){}", "for(;;){ try { for(;;){} } catch (x) {} finally { e.Put('f', 1); } }"}) {
    SCOPED_TRACE(loop);
    // Long enough for a run that does not loop, on a loaded machine.
    auto p = MustMake(std::string("function process(e) { e.Tag('x'); if (e.Get('loop')) { ") + loop + " } }", 250ms);
    ASSERT_TRUE(p);
    auto looping = Ev(MapStr{{"loop", true}});
    auto r = p->Run(&looping);
    ASSERT_TRUE(r.error);
    EXPECT_EQ(r.event, &looping);
    EXPECT_EQ(r.error->Text(),
              "failed in processor.javascript: failed in process function: javascript processor execution timeout");
    // What the script wrote before it failed stays on the event: 'x' was tagged before the loop,
    // and the tag for the exception is added after it.
    EXPECT_EQ(*looping.fields.GetValue("tags"), base::Value::List({"x", "_js_exception"}));
    EXPECT_THAT(looping.fields.GetValue("error.message")->AsString(),
                StartsWith("javascript processor execution timeout"));
    // The same processor is used again to show that the deadline is set anew for each run and that
    // a time-out leaves the session usable. This event has no "loop", so it gets 'x' and no
    // exception tag.
    auto next = Ev(MapStr{{"n", 1}});
    r = p->Run(&next);
    EXPECT_FALSE(r.error) << r.error->Text();
    EXPECT_EQ(next.fields, (MapStr{{"n", 1}, {"tags", base::Value::List({"x"})}}));
  }
}

TEST_F(JavascriptTest, CancelDropsUnlessTheRunFails) {
  auto p = MustMake(
      "var seen = 0;\n"
      "function process(e) { seen++; e.Put('seen', seen); if (e.Get('drop')) e.Cancel(); "
      "if (e.Get('fail')) throw new Error('after cancel'); }");
  ASSERT_TRUE(p);
  // Dropping is not a failure: the event pointer comes back null and there is no error.
  auto drop = Ev(MapStr{{"drop", true}});
  auto r = p->Run(&drop);
  EXPECT_EQ(r.event, nullptr);
  EXPECT_FALSE(r.error);
  // The next event starts with the mark cleared.
  auto keep = Ev(MapStr{});
  r = p->Run(&keep);
  EXPECT_EQ(r.event, &keep);
  // The dropped run counted as 1, so 2 here shows that the script's globals live on from run to
  // run.
  EXPECT_EQ(*keep.fields.GetValue("seen"), base::Value(2));
  // Cancel comes first and the throw second, yet the event is returned: a failed run takes back
  // the mark, so that the error is not lost along with the event.
  auto both = Ev(MapStr{{"drop", true}, {"fail", true}});
  r = p->Run(&both);
  EXPECT_EQ(r.event, &both);
  ASSERT_TRUE(r.error);
  EXPECT_EQ(r.error->Text(), "failed in processor.javascript: failed in process function: Error: after cancel at "
                             "inline.js:2");
  EXPECT_EQ(*both.fields.GetValue("error.message"), base::Value("Error: after cancel at inline.js:2"));
  EXPECT_EQ(*both.fields.GetValue("tags"), base::Value::List({"_js_exception"}));
}

// Each case runs body as process and compares the event's fields after it.
TEST_F(JavascriptTest, EventMethods) {
  struct Case {
    const char* name;
    MapStr before;
    const char* body;
    MapStr after;
  };
  // Scripts collect results in a field, often r or m, so the final comparison covers return values
  // and caught messages too. In the nesting cases new Array(n).join('.k') gives n - 1 separators,
  // so with the leading 'k' the path has n keys: 512 are accepted, 513 refused. slice(-34) keeps
  // the fixed end of the message, as "..: nesting deeper than 512 levels" is 34 characters long.
  // In the date cases the largest 64-bit count, 9223372036854775807 ns, is 9223372036854.775 ms,
  // so 9223372036854 is the last whole millisecond that fits.
  const std::vector<Case> cases = {
      {"put creates maps and gives the previous value", MapStr{},
       "e.Put('r1', e.Put('a.b', 1)); e.Put('r2', e.Put('a.b', 2));",
       MapStr{{"a", MapStr{{"b", 2}}}, {"r1", nullptr}, {"r2", 1}}},
      {"get", MapStr{{"a", MapStr{{"b", "x"}}}, {"n", 1.5}},
       "e.Put('r', [e.Get('a.b'), e.Get('none'), e.Get('n'), e.Get().a.b, e.Get(undefined).n]);",
       MapStr{{"a", MapStr{{"b", "x"}}}, {"n", 1.5}, {"r", base::Value::List({"x", nullptr, 1.5, "x", 1.5})}}},
      {"rename", MapStr{{"x", 1}, {"y", 2}, {"z", 3}},
       "e.Put('r', [e.Rename('x', 'y'), e.Rename('none', 'w'), e.Rename('z', 'w'), e.Rename('w', '@timestamp')]);",
       MapStr{{"x", 1}, {"y", 2}, {"w", 3}, {"r", base::Value::List({false, false, true, false})}}},
      {"delete", MapStr{{"x", 1}}, "e.Put('r', [e.Delete('x'), e.Delete('x')]);",
       MapStr{{"r", base::Value::List({true, false})}}},
      {"tags", MapStr{}, "e.Tag('a'); e.Tag('a'); e.Tag('b');", MapStr{{"tags", base::Value::List({"a", "b"})}}},
      {"a single tag text stays a text", MapStr{{"tags", "a"}}, "e.Tag('a'); e.Put('r', e.Get('tags')); e.Tag('b');",
       MapStr{{"r", "a"}, {"tags", base::Value::List({"a", "b"})}}},
      {"append", MapStr{}, "e.AppendTo('error.message', 'one'); e.Put('r', e.Get('error.message')); "
                           "e.AppendTo('error.message', 'one'); e.AppendTo('error.message', 2);",
       MapStr{{"error", MapStr{{"message", base::Value::List({"one", "2"})}}}, {"r", "one"}}},
      {"wrong arguments throw and can be caught", MapStr{},
       "var m = []; try { e.Put('a'); } catch (x) { m.push(x.message); }"
       "try { e.Rename('a'); } catch (x) { m.push(x.message); }"
       "try { e.Delete(); } catch (x) { m.push(x.message); }"
       "try { e.Tag(); } catch (x) { m.push(x.message); }"
       "try { e.AppendTo('a'); } catch (x) { m.push(x.message); }"
       "e.Put('m', m);",
       MapStr{{"m", base::Value::List({"Put requires two arguments (key and value)",
                                        "Rename requires two arguments (from and to)", "Delete requires one argument",
                                        "Tag requires one argument", "AppendTo requires two arguments (field and value)"})}}},
      {"refused puts", MapStr{{"tags", 5}, {"s", "x"}},
       "var m = []; try { e.Put('@timestamp', 'x'); } catch (x) { m.push(x.message); }"
       "try { e.Put('@metadata', 1); } catch (x) { m.push(x.message); }"
       "try { e.Tag('a'); } catch (x) { m.push(x.message); }"
       "e.Delete('tags'); e.Put('m', m);",
       MapStr{{"s", "x"}, {"m", base::Value::List({"value is no timestamp", "value is no map[string]interface{} type",
                                                   "unexpected type int found for tags field"})}}},
      {"fields is a live view", MapStr{{"a", MapStr{{"b", 1}}}},
       "var f = e.fields; f.a.c = f.a.b + 1; f.n = {m: [1, 'x']}; delete f.a.b; f.k = Object.keys(f).join(',');"
       "f.j = JSON.stringify(e.Get('a')); f.has = ('n' in f) && !('zz' in f);"
       "f.tmp = 1; Object.keys(f); delete f.tmp; f.gone = f.tmp === undefined && typeof f.toString === 'function';",
       MapStr{{"a", MapStr{{"c", 2}}},
              {"n", MapStr{{"m", base::Value::List({1, "x"})}}},
              {"k", "a,n"},
              {"j", "{\"c\":2}"},
              {"has", true},
              {"gone", true}}},
      {"a map put from a view is a copy", MapStr{{"a", MapStr{{"b", 1}}}},
       "e.Put('c', e.Get('a')); e.fields.c.b = 2;", MapStr{{"a", MapStr{{"b", 1}}}, {"c", MapStr{{"b", 2}}}}},
      {"numbers no output encodes are refused", MapStr{},
       "var m = []; try { e.Put('z', 1/0); } catch (x) { m.push(x.message); }"
       "try { e.Put('z', {a: [0/0]}); } catch (x) { m.push(x.message); }"
       "try { e.fields.z = -1/0; } catch (x) { m.push(x.message); }"
       "try { new Event({z: 1/0}); } catch (x) { m.push(x.message); }"
       "e.Put('m', m);",
       MapStr{{"m", base::Value::List({"cannot convert the non-finite number Infinity to an event value",
                                        "cannot convert the non-finite number NaN to an event value",
                                        "cannot convert the non-finite number -Infinity to an event value",
                                        "cannot convert the non-finite number Infinity to an event value"})}}},
      {"keys nesting past the bound are refused", MapStr{{"x", 1}},
       "var k = 'k' + new Array(2100).join('.k'), m = [];"
       "try { e.Put(k, 1); } catch (x) { m.push(x.message.slice(-34)); }"
       "try { e.Put('k' + new Array(600).join('.k'), {}); } catch (x) { m.push(x.message.slice(-34)); }"
       "m.push(e.Rename('x', k)); e.Put('m', m);",
       MapStr{{"x", 1},
              {"m", base::Value::List({"..: nesting deeper than 512 levels", "..: nesting deeper than 512 levels",
                                       false})}}},
      // Event times are 64-bit nanoseconds: 1677-09-21T00:12:43.146Z to
      // 2262-04-11T23:47:16.854Z in a script's milliseconds.
      {"dates no event time holds are refused", MapStr{},
       "var m = []; try { e.Put('when', new Date(NaN)); } catch (x) { m.push(x.message); }"
       "try { e.fields.when = {at: new Date(8.64e15)}; } catch (x) { m.push(x.message); }"
       "try { e.Put('@timestamp', new Date(-9223372036855)); } catch (x) { m.push(x.message); }"
       "try { new Event({when: new Date('not a date')}); } catch (x) { m.push(x.message); }"
       "e.Put('edges', [new Date(9223372036854), new Date(-9223372036854)]); e.Put('m', m);",
       MapStr{{"edges", base::Value::List({base::Value(base::Timestamp{9'223'372'036'854'000'000, 0}),
                                           base::Value(base::Timestamp{-9'223'372'036'854'000'000, 0})})},
              {"m", base::Value::List(
                        {"cannot convert an invalid Date to an event value",
                         "cannot convert the Date +275760-09-13T00:00:00.000Z to an event value: event times reach "
                         "from 1677-09-21T00:12:43.146Z to 2262-04-11T23:47:16.854Z",
                         "cannot convert the Date 1677-09-21T00:12:43.145Z to an event value: event times reach "
                         "from 1677-09-21T00:12:43.146Z to 2262-04-11T23:47:16.854Z",
                         "cannot convert an invalid Date to an event value"})}}},
      {"appends nesting past the bound are refused", MapStr{},
       "var k = 'k' + new Array(512).join('.k'), m = [];"
       "e.AppendTo(k, 'x'); try { e.AppendTo('j' + new Array(513).join('.j'), 'y'); }"
       "catch (x) { m.push(x.message.slice(-34)); }"
       "e.Put('m', m); e.Put('n', e.Get(k)); e.Delete('k');",
       MapStr{{"m", base::Value::List({"..: nesting deeper than 512 levels"})}, {"n", "x"}}},
      {"cyclic values are refused", MapStr{},
       "var a = {}; a.self = a; try { e.Put('x', a); } catch (x) { e.Put('m', x.message); }",
       MapStr{{"m", "value nested too deeply"}}},
      {"a write through a missing map creates it", MapStr{{"s", "x"}},
       "e.fields.a = {}; var v = e.Get('a'); delete e.fields.a; v.b = 1;"
       "try { e.Get().s.c = 1; } catch (x) { e.Put('m', x.name); }",
       MapStr{{"s", "x"}, {"a", MapStr{{"b", 1}}}, {"m", "TypeError"}}},
      {"a new event", MapStr{},
       "var n = new Event({message: 'x'}); n.Put('y', 1); e.Put('r', [n.Get('message'), n.fields.y]);"
       "try { new Event('text'); } catch (x) { e.Put('m', x.message); }"
       "try { new Event(); } catch (x) { e.Put('m2', x.message); }",
       MapStr{{"r", base::Value::List({"x", 1})},
              {"m", "Event constructor requires a map[string]interface{} argument but got string"},
              {"m2", "Event constructor requires one argument"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = MustMake(std::string("function process(e) { ") + c.body + " }");
    ASSERT_TRUE(p);
    // The clone gives the run maps of its own, so a script that changes nested maps in place does
    // not write into the table.
    auto e = Ev(c.before.Clone());
    auto r = p->Run(&e);
    // Cases that expect an exception catch it inside the script, so an error that reaches this
    // point is a real failure.
    ASSERT_FALSE(r.error) << r.error->Text();
    // The whole map is compared, so a field left over or added by mistake fails the case as well
    // as a wrong value.
    EXPECT_EQ(e.fields, c.after) << e.fields.String();
  }
}

// A fields view finds its map when it is read and does not hold on to the event it came from. In
// the second run kept.x therefore reads 2, although kept was taken from the first event. The view
// of an event the script made itself stays with that event and still reads 'own'.
TEST_F(JavascriptTest, ViewsKeptAcrossRunsShowTheCurrentEvent) {
  auto p = MustMake(
      "var kept, own = new Event({x: 'own'}), ownView = own.fields;\n"
      "function process(e) { if (kept) e.Put('prev', [kept.x, ownView.x]); kept = e.fields; }");
  ASSERT_TRUE(p);
  auto first = Ev(MapStr{{"x", 1}});
  ASSERT_FALSE(p->Run(&first).error);
  auto second = Ev(MapStr{{"x", 2}});
  ASSERT_FALSE(p->Run(&second).error);
  EXPECT_EQ(*second.fields.GetValue("prev"), base::Value::List({2, "own"}));
  // The first run found kept undefined and put nothing, and the second run, using the view taken
  // in the first, must not reach back to that event.
  EXPECT_EQ(first.fields, (MapStr{{"x", 1}}));
}

TEST_F(JavascriptTest, TimeAndMetadata) {
  auto p = MustMake(
      "function process(e) {"
      "  var t = e.Get('@timestamp'); e.Put('@timestamp', t); e.Put('ms', t.getTime());"
      "  e.Get('@metadata').seen = true;"
      "  if (e.Get('later')) e.Put('@timestamp', new Date(1500));"
      "}");
  ASSERT_TRUE(p);
  // The exact instant and offset survive the trip through the script.
  auto e = Ev(MapStr{});
  // A script Date holds whole milliseconds, here 1700000000123, so the 456789 ns below them and
  // the offset 3600 would be lost if the time were rebuilt from it. Getting the time and putting
  // it back must keep both.
  e.timestamp = base::Timestamp{1'700'000'000'123'456'789, 3600};
  const MapStr shared{{"file", "a.log"}};
  e.meta = shared;
  // The flag tells the processor that the map in meta also belongs to other events, so it has to
  // be copied before the script's first write.
  e.meta_shared = true;
  ASSERT_FALSE(p->Run(&e).error);
  EXPECT_EQ(e.timestamp, (base::Timestamp{1'700'000'000'123'456'789, 3600}));
  EXPECT_EQ(*e.fields.GetValue("ms"), base::Value(1'700'000'000'123));
  EXPECT_EQ(*e.meta.GetValue("seen"), base::Value(true));
  // Metadata shared with other events was copied before the write.
  EXPECT_EQ(shared, (MapStr{{"file", "a.log"}}));

  auto later = Ev(MapStr{{"later", true}});
  ASSERT_FALSE(p->Run(&later).error);
  // new Date(1500) is 1500 ms after the epoch, that is 1500 x 1000000 = 1500000000 ns, with offset
  // 0 because a Date made in the script has no zone.
  EXPECT_EQ(later.timestamp, (base::Timestamp{1'500'000'000, 0}));
}

// The time is no field: "@timestamp" written through the fields view goes
// where Put puts it, and what a script writes into the metadata stays in
// the event's own metadata for the processors that follow.
TEST_F(JavascriptTest, TheFieldsViewRoutesTheTimeAndMetadataWritesStay) {
  auto p = MustMake(
      "function process(e) {"
      "  if (e.Get('text')) { e.fields['@timestamp'] = 'soon'; return; }"
      "  e.fields['@timestamp'] = new Date(1500);"
      "  e.Put('@metadata.n', 2);"
      "  if (e.Get('whole')) e.Put('@metadata', {n: 3});"
      "}");
  ASSERT_TRUE(p);
  const MapStr shared{{"file", "a.log"}};
  struct Case {
    const char* name;
    MapStr fields;
    MapStr meta;
  } cases[] = {
      {"path in the metadata", MapStr{}, MapStr{{"file", "a.log"}, {"n", 2}}},
      {"whole metadata", MapStr{{"whole", true}}, MapStr{{"n", 3}}},
  };
  // Both cases start from the same shared metadata. Writing the path keeps "file" next to the new
  // n; putting the whole map afterwards replaces everything, so "file" is gone and n is 3.
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto e = Ev(c.fields);
    e.meta = shared;
    e.meta_shared = true;
    auto r = p->Run(&e);
    ASSERT_FALSE(r.error) << r.error->Text();
    EXPECT_EQ(e.timestamp, (base::Timestamp{1'500'000'000, 0}));
    // The raw map is searched for the literal key, so a time stored by mistake as an ordinary
    // field would show up here.
    EXPECT_FALSE(e.fields.Map().contains("@timestamp"));
    EXPECT_EQ(e.meta, c.meta);
    // Reads through the event itself, the way a later processor would, to show that the write
    // reached the event's metadata and not a copy known to the script alone.
    EXPECT_EQ(*e.GetValue("@metadata.n"), *c.meta.GetValue("n"));
  }
  EXPECT_EQ(shared, (MapStr{{"file", "a.log"}}));

  auto text = Ev(MapStr{{"text", true}});
  auto r = p->Run(&text);
  ASSERT_TRUE(r.error);
  EXPECT_THAT(r.error->Text(), HasSubstr("value is no timestamp"));
  // The refused write must leave nothing behind: neither a new time nor a plain field named
  // "@timestamp" holding the text.
  EXPECT_FALSE(text.fields.Map().contains("@timestamp"));
}

// ---- modules ----

TEST_F(JavascriptTest, RequireServesOnlyBuiltInModules) {
  auto p = MustMake(
      "var path = require('path'), again = require('./path'), util = require('util');\n"
      "function process(e) {\n"
      "  try { require('fs'); } catch (x) { e.Put('fs', x.message); }\n"
      "  e.Put('same', path === again && path === require('path'));\n"
      "  e.Put('sep', [path.sep, path.posix.sep, path.win32.sep]);\n"
      "  e.Put('f', [util.format('%s=%d', 'a', 7), util.format('x', 1, 2), util.format('%%', 1),\n"
      "              util.format('%s %%'), util.format('100%'), util.format('%j %q', {a: 1}, 2)]);\n"
      "}");
  ASSERT_TRUE(p);
  auto e = Ev(MapStr{});
  auto r = p->Run(&e);
  ASSERT_FALSE(r.error) << r.error->Text();
  EXPECT_EQ(*e.fields.GetValue("fs"),
            base::Value("Could not load module 'fs': cannot load fs, only built-in modules are supported"));
  // A module is loaded once per session: './path' and a second require of 'path' give back the
  // very same object.
  EXPECT_EQ(*e.fields.GetValue("same"), base::Value(true));
  // The separators reach the script as character codes, 47 for the slash and 92 for the backslash,
  // and not as one-letter texts.
  EXPECT_EQ(*e.fields.GetValue("sep"), base::Value::List({47, 47, 92}));
  // Arguments without a placeholder are appended after a space, so 'x', 1, 2 gives "x 1 2". An
  // unknown placeholder is left as it stands and uses up no argument: '%j %q' with {a: 1} and 2
  // gives {"a":1} %q 2.
  EXPECT_EQ(*e.fields.GetValue("f"), base::Value::List({"a=7", "x 1 2", "% 1", "%s %%", "100", "{\"a\":1} %q 2"}));
  // Scripts see no host bindings beyond these.
  auto q = MustMake(
      "function process(e) { e.Put('g', [typeof process, typeof Duktape, typeof print, typeof setTimeout]); }");
  ASSERT_TRUE(q);
  ASSERT_FALSE(q->Run(&e).error);
  // process is a function only because the script defines it itself. The other three show that the
  // engine's own global object is hidden and that there is no printing and no timer.
  EXPECT_EQ(*e.fields.GetValue("g"), base::Value::List({"function", "undefined", "undefined", "undefined"}));
}

// ---- what a script may take ----

// A run that fails at the heap's limit starts the script afresh, which gives
// the memory back; runs before and after are untouched.
TEST_F(JavascriptTest, AnAllocationBombFailsItsRunAndTheScriptStartsAfresh) {
  // mib starts from two characters, such as 'x0', and doubles them 20 times: 2 x 2^20 bytes, or 2
  // MiB, so a few strings fill the 8 MiB heap. keep holds them so that they cannot be collected,
  // and i makes them differ, since the engine stores equal strings once. The long time-out makes
  // sure the heap limit ends the run and not the deadline.
  auto section = common::NewConfigFrom(std::string_view(
      "source: |\n"
      "  var runs = 0, keep = [];\n"
      "  function mib(i) { var s = 'x' + i; for (var k = 0; k < 20; k++) s += s; return s; }\n"
      "  function process(e) { runs++; e.Put('runs', runs); if (e.Get('bomb')) for (var i = 0;; i++) keep.push(mib(i)); }\n"
      "max_heap_size: 8MiB\n"
      "timeout: 60s\n"));
  ASSERT_TRUE(section) << section.error().Text();
  // Has to exist before the runs, as the message about the fresh start is logged while the failing
  // run is handled.
  logp::Capture logs;
  auto p = New(*section);
  ASSERT_TRUE(p) << p.error().Text();
  for (int i = 1; i <= 2; ++i) {
    auto e = Ev(MapStr{});
    ASSERT_FALSE((*p)->Run(&e).error);
    EXPECT_EQ(*e.fields.GetValue("runs"), base::Value(i));
  }
  auto bomb = Ev(MapStr{{"bomb", true}});
  auto r = (*p)->Run(&bomb);
  ASSERT_TRUE(r.error);
  EXPECT_EQ(r.event, &bomb);
  EXPECT_EQ(r.error->Text(), "failed in processor.javascript: failed in process function: javascript processor heap "
                             "limit of 8388608 bytes exceeded: Error: alloc failed at inline.js:2");
  EXPECT_EQ(*bomb.fields.GetValue("tags"), base::Value::List({"_js_exception"}));
  EXPECT_THAT(logs.Messages(), ::testing::Contains("The script's heap reached its limit of 8388608 bytes: the script "
                                                   "starts afresh"));
  auto after = Ev(MapStr{});
  r = (*p)->Run(&after);
  ASSERT_FALSE(r.error) << r.error->Text();
  // Had the old session gone on, this would be 4: two normal runs, the failing one and this one.
  EXPECT_EQ(*after.fields.GetValue("runs"), base::Value(1)) << "a new session";
}

// A put the value refuses, uncaught, fails the run the usual way: the event
// goes on, tagged.
TEST_F(JavascriptTest, AnUncaughtRefusedPutTagsTheEvent) {
  // The key has 2100 parts, far past the bound of 512, and nothing in the script catches the
  // error.
  auto p = MustMake("function process(e) { e.Put('a', 2); e.Put('k' + new Array(2100).join('.k'), 1); }");
  ASSERT_TRUE(p);
  auto e = Ev(MapStr{{"a", 1}});
  auto r = p->Run(&e);
  ASSERT_TRUE(r.error);
  EXPECT_EQ(r.event, &e);
  EXPECT_THAT(r.error->Text(), ::testing::HasSubstr("...: nesting deeper than 512 levels"));
  EXPECT_EQ(*e.fields.GetValue("tags"), base::Value::List({"_js_exception"}));
  // The path must not be left half built. HasKey can itself fail, and value_or(true) makes that
  // count as "present", so a failed lookup fails the test too.
  EXPECT_FALSE(e.fields.HasKey("k").value_or(true));

  // Maps written through views count the view's levels: the 512th is the
  // last one taken.
  auto views = MustMake("function process(e) { var f = e.fields, i = 0;"
                        "  try { for (; i < 600; i++) { f.k = {}; f = f.k; } }"
                        "  catch (x) { e.Put('at', i); e.Put('m', x.message); } }");
  ASSERT_TRUE(views);
  auto deep = Ev(MapStr{});
  ASSERT_FALSE(views->Run(&deep).error);
  // The fields map is the first level, so the writes at i = 0 to 510 make levels 2 to 512. The
  // write at i = 511 would make the 513th and is refused.
  EXPECT_EQ(*deep.fields.GetValue("at"), base::Value(511));
  EXPECT_EQ(*deep.fields.GetValue("m"), base::Value("k: nesting deeper than 512 levels"));
}

// The agent's stop ends a run that would never end by itself.
TEST_F(JavascriptTest, InterruptAllEndsARunWithoutTimeOut) {
  // There is no time-out, and the script catches whatever is thrown inside the inner loop, so
  // nothing but the interrupt can end this run.
  auto p = MustMake("function process(e) { e.Tag('x'); if (e.Get('loop')) for(;;){ try { for(;;){} } catch (x) {} } }");
  ASSERT_TRUE(p);
  auto looping = Ev(MapStr{{"loop", true}});
  RunResult r;
  // The stop may come before the thread has entered the script, or in the middle of the loop; both
  // must end the run. The join comes before r and the event are read, because the other thread
  // writes them.
  std::thread t([&] { r = p->Run(&looping); });
  InterruptAll();
  t.join();
  ASSERT_TRUE(r.error);
  EXPECT_EQ(r.error->Text(), "failed in processor.javascript: failed in process function: javascript processor "
                             "execution stopped: the agent is stopping");
  // However early the stop came.
  EXPECT_EQ(looping.fields.GetValue("tags")->AsList().back(), base::Value("_js_exception"));
  // A processor made afterwards runs freely.
  auto q = MustMake("function process(e) { var s = 0; for (var i = 0; i < 100000; i++) s += i; e.Put('s', s); }");
  // The loop goes on for 100000 rounds, far longer than a pending stop would allow, so success
  // shows that the stop does not carry over to processors built later. The sum is 100000 x 99999 /
  // 2 = 4999950000, which needs more than 32 bits.
  auto e = Ev(MapStr{});
  ASSERT_FALSE(q->Run(&e).error);
  EXPECT_EQ(*e.fields.GetValue("s"), base::Value(std::int64_t{4999950000}));
}

// ---- statistics and threads ----

TEST_F(JavascriptTest, StatisticsAreSeenByFullVisitsOnly) {
  auto reg = monitoring::NewRegistry();
  Config c;
  c.Tag = "t";
  // Throws a plain number, to show that exceptions are counted even when the value thrown is no
  // Error object.
  c.Source = "function process(e) { if (e.Get('fail')) throw 1; }";
  auto p = Make(c, reg.get());
  ASSERT_TRUE(p) << p.error().Text();
  auto ok = Ev(MapStr{});
  auto bad = Ev(MapStr{{"fail", true}});
  (void)(*p)->Run(&ok);
  EXPECT_TRUE((*p)->Run(&bad).error);
  std::map<std::string, base::Value> full;
  reg->Do(monitoring::Mode::Full, [&](const std::string& k, const base::Value& v) { full[k] = v; });
  EXPECT_EQ(full["processor.javascript.t.exceptions"], base::Value(1));
  // The failed run is timed as well, so the count is 2 while exceptions is 1.
  EXPECT_EQ(full["processor.javascript.t.histogram.process_time.count"], base::Value(2));
  // Only the presence of these figures is checked, since their values depend on the speed of the
  // machine.
  for (const char* q : {"min", "max", "mean", "stddev", "median", "p75", "p95", "p99", "p999"}) {
    EXPECT_TRUE(full.contains(std::string("processor.javascript.t.histogram.process_time.") + q)) << q;
  }
  int reported = 0;
  reg->Do(monitoring::Mode::Reported, [&](const std::string&, const base::Value&) { ++reported; });
  EXPECT_EQ(reported, 0);
  // Without a tag there are none.
  auto none = monitoring::NewRegistry();
  c.Tag = "";
  ASSERT_TRUE(Make(c, none.get()));
  // The callback fails the test for any name it is given, so the registry must have stayed empty.
  none->Do(monitoring::Mode::Full, [&](const std::string& k, const base::Value&) { ADD_FAILURE() << k; });
  c.Tag = "t";
  // A second processor under the tag starts the figures afresh.
  auto again = Make(c, reg.get());
  ASSERT_TRUE(again);
  full.clear();
  reg->Do(monitoring::Mode::Full, [&](const std::string& k, const base::Value& v) { full[k] = v; });
  // The first processor had counted one exception under this name. 0 shows that the new one
  // replaced the old figures and did not add to them.
  EXPECT_EQ(full["processor.javascript.t.exceptions"], base::Value(0));
}

TEST_F(JavascriptTest, OneProcessorServesManyThreads) {
  // total++ in the script is no atomic step. It gives right numbers across threads because the
  // processor lets one run into its interpreter at a time.
  auto p = MustMake(
      "var total = 0;\n"
      "function process(e) { total++; e.Put('total', total); e.Tag('t' + e.Get('thread'));"
      " e.fields.sq = e.Get('i') * e.Get('i'); }",
      1s);
  ASSERT_TRUE(p);
  constexpr int kThreads = 8;
  constexpr int kEach = 200;
  std::atomic<int> bad{0};
  std::vector<std::thread> threads;
  // One list per thread, so that the threads can append without a lock of their own.
  std::vector<std::int64_t> totals[kThreads];
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value because the loop variable changes while the threads already run; the
    // rest is captured by reference and outlives them thanks to the joins below.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        auto e = Ev(MapStr{{"thread", t}, {"i", i}});
        auto r = p->Run(&e);
        // Checks that runs do not mix up their events: thread 3 at i = 5 must find 25 in sq and
        // "t3" as its one tag, whatever the other threads are doing.
        if (r.error || *e.fields.GetValue("sq") != base::Value(i * i) ||
            *e.fields.GetValue("tags") != base::Value::List({"t" + std::to_string(t)})) {
          bad.fetch_add(1);
        }
        totals[t].push_back(e.fields.GetValue("total")->AsInt());
      }
    });
  }
  // The lists are read only after the joins, when no thread writes to them any more.
  for (auto& th : threads) th.join();
  EXPECT_EQ(bad.load(), 0);
  std::vector<std::int64_t> all;
  for (const auto& v : totals) all.insert(all.end(), v.begin(), v.end());
  std::sort(all.begin(), all.end());
  // 8 threads with 200 events make 1600 runs, so the sorted totals must be 1 to 1600. A lost
  // update would show as a duplicate, a session started afresh as a second 1.
  for (std::size_t i = 0; i < all.size(); ++i) ASSERT_EQ(all[i], static_cast<std::int64_t>(i + 1));
}

}  // namespace
}  // namespace keelson::processors::script::javascript
