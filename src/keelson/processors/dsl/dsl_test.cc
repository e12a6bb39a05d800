/*
 * Tests the processor from its settings down to its behaviour under threads. Most tests compile a
 * small program, through New with a configuration text or through Build with a Config, run it on a
 * hand-made event and compare the fields and the RunResult. Since Run edits the event in place,
 * the checks read the same event that was passed in. The dictionary tests run paired processors
 * and compare their results, and the last test shares one processor between threads.
 */
#include "keelson/processors/dsl/dsl.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "keelson/logp/capture.h"

namespace keelson::processors::dsl {
namespace {

using common::MapStr;
using ::testing::Contains;
using ::testing::HasSubstr;

// Records a test failure and returns null when the program does not compile, so callers that go on
// to use the result assert on it first.
ProcessorPtr Build(Config c) {
  auto p = NewFromConfig(std::move(c));
  if (!p) ADD_FAILURE() << p.error().Text();
  return p ? *p : nullptr;
}

// The text sits under "@raw", the default SourceLogKey, so a Config that leaves the key alone
// treats it as the source.
drift::Event RawEvent(std::string raw = "GET /index 200") {
  drift::Event ev;
  ev.fields = MapStr{{"@raw", std::move(raw)}};
  return ev;
}

TEST(Settings, DefaultsUnpackAndTextForms) {
  auto section = common::NewConfigFrom(std::string_view("{task_id: t1, dsl: \"e_set('a', 1)\"}"));
  ASSERT_TRUE(section);
  logp::Capture logs;
  auto p = New(*section);
  ASSERT_TRUE(p) << p.error().Text();
  EXPECT_EQ((*p)->String(),
            "dsl=[{TaskID:t1 DSL:e_set('a', 1) SourceLogKey:@raw DiscardOnFailure:false KeepOriginal:true "
            "FailureLogKey: Separator:\n}]");
  // The two blanks before the line break surround the empty FailureLogKey; the break itself is the
  // default separator.
  EXPECT_THAT(logs.Messages(), Contains("parse dsl with optimized success with config: {t1 e_set('a', 1) @raw false true  \n}"));

  auto all = common::NewConfigFrom(std::string_view(
      "{task_id: t2, dsl: \"e_set('a', 1);e_set('b', 2)\", source_log_key: msg, discard_on_failure: true, "
      "keep_original: false, failure_log_key: err, separator: ';'}"));
  ASSERT_TRUE(all);
  p = New(*all);
  ASSERT_TRUE(p);
  EXPECT_EQ((*p)->String(),
            "dsl=[{TaskID:t2 DSL:e_set('a', 1);e_set('b', 2) SourceLogKey:msg DiscardOnFailure:true "
            "KeepOriginal:false FailureLogKey:err Separator:;}]");
  // The ';' separator splits the program into two statements, which set a and b. As keep_original
  // is false, msg is deleted after the successful run, and only a and b remain.
  drift::Event ev;
  ev.fields = MapStr{{"msg", "m"}};
  ASSERT_FALSE((*p)->Run(&ev).error);
  EXPECT_EQ(ev.fields, (MapStr{{"a", 1}, {"b", 2}}));

  // A list where the program text belongs makes the unpacking fail, so the error carries the
  // prefix that New adds.
  auto bad = common::NewConfigFrom(std::string_view("{dsl: [1, 2]}"));
  ASSERT_TRUE(bad);
  p = New(*bad);
  ASSERT_FALSE(p);
  EXPECT_THAT(p.error().Text(), HasSubstr("failed to unpack the dsl configuration: "));
}

TEST(Settings, ABadProgramBuildsNoProcessor) {
  logp::Capture logs;
  auto p = NewFromConfig(Config{.TaskID = "t1", .DSL = "e_set('a', 1)\ne_set('b', 2\ne_set('c', 3)"});
  ASSERT_FALSE(p);
  // Only the row that fails is quoted, not the whole program. That row, e_set('b', 2 without its
  // closing parenthesis, has 12 characters, and the reported position is 13.
  const std::string want =
      "parse dsl failed with dsl: e_set('b', 2, error: invalid argument syntax error at position 13";
  EXPECT_EQ(p.error().Text(), want);
  EXPECT_THAT(logs.Messages(), Contains("parse dsl with optimized error with config: {t1 e_set('a', 1)\ne_set('b', "
                                        "2\ne_set('c', 3) @raw false true  \n}, error: " + want));
  // This row parses as a call, but v may not stand first in a row, so the compile step refuses it
  // before any event is run.
  p = NewFromConfig(Config{.DSL = "e_set('a', 1)\nv('a')"});
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().Text(), "first function must be global function in any row");
}

// Each row gives a program with its settings, the fields before the run, and the expected outcome:
// dropped or not, error text, and fields afterwards.
TEST(Run, StatementsFailuresAndTheRawText) {
  struct Case {
    std::string name;
    Config config;
    MapStr fields;  // of the event before the run
    // True whenever a null event is expected, which covers both a drop without an error and a
    // failure under DiscardOnFailure.
    bool dropped = false;
    std::string error;  // "" for none
    // Not compared for dropped rows, which is why those leave it empty.
    MapStr want;        // fields after the run
  };
  const std::string program = "e_set('a', 1)\ne_if(v('a') == 1, e_set('b', 'x'))\ne_drop_fields('@raw')";
  // The second statement fails because the event has no field "nope". The expected fields then
  // hold a, written before the failure, and lack c, whose statement is not reached.
  const std::string failing = "e_set('a', 1)\ne_rename('nope', 'x')\ne_set('c', 3)";
  // In the last row the failure key "err.raw" is a path: the text of msg ends up as raw inside a
  // new map err, while "@raw" is left alone because the source key is msg.
  const Case cases[] = {
      {"program", {.DSL = program}, {{"@raw", "line"}}, false, "", {{"a", 1}, {"b", "x"}}},
      {"drop ends the run", {.DSL = "e_set('a', 1)\ne_drop()\ne_set('c', 3)"}, {{"@raw", "line"}}, true, "", {}},
      {"keep", {.DSL = "e_keep(v('k') == 1)"}, {{"k", 1}}, false, "", {{"k", 1}}},
      {"not kept", {.DSL = "e_keep(v('k') == 1)"}, {{"k", 2}}, true, "", {}},
      {"failure field",
       {.DSL = failing, .FailureLogKey = "err"},
       {{"@raw", "line"}},
       false,
       "key not found",
       {{"a", 1}, {"err", "line"}}},
      {"discard", {.DSL = failing, .DiscardOnFailure = true, .FailureLogKey = "err"}, {{"@raw", "line"}}, true,
       "key not found", {}},
      {"failure field is the source",
       {.DSL = failing, .FailureLogKey = "@raw"},
       {{"@raw", "line"}},
       false,
       "key not found",
       {{"a", 1}, {"@raw", "line"}}},
      {"no source to save", {.DSL = failing, .FailureLogKey = "err"}, {{"x", 0}}, false, "key not found",
       {{"a", 1}, {"x", 0}}},
      {"failure without failure field", {.DSL = failing}, {{"@raw", "line"}}, false, "key not found",
       {{"a", 1}, {"@raw", "line"}}},
      {"failure drops the source", {.DSL = failing, .KeepOriginal = false}, {{"@raw", "line"}}, false, "key not found",
       {{"a", 1}}},
      {"success drops the source", {.DSL = "e_set('a', 1)", .KeepOriginal = false}, {{"@raw", "line"}}, false, "",
       {{"a", 1}}},
      {"source already gone", {.DSL = "e_drop_fields('@raw')", .KeepOriginal = false}, {{"@raw", "line"}}, false, "",
       {}},
      {"empty program", {.DSL = "\n  \n", .KeepOriginal = false}, {{"@raw", "line"}, {"y", 1}}, false, "", {{"y", 1}}},
      {"other source key",
       {.DSL = failing, .SourceLogKey = "msg", .FailureLogKey = "err.raw"},
       {{"msg", "m"}, {"@raw", "r"}},
       false,
       "key not found",
       {{"a", 1}, {"@raw", "r"}, {"err", MapStr{{"raw", "m"}}}}},
  };
  for (const Case& c : cases) {
    ProcessorPtr p = Build(c.config);
    ASSERT_NE(p, nullptr) << c.name;
    drift::Event ev;
    // The table is const and Run writes into the event, so the event gets its own copy of the
    // fields.
    ev.fields = c.fields.Clone();
    RunResult r = p->Run(&ev);
    EXPECT_EQ(r.event == nullptr, c.dropped) << c.name;
    EXPECT_EQ(r.error ? r.error->Text() : "", c.error) << c.name;
    if (!c.dropped) {
      EXPECT_EQ(ev.fields, c.want) << c.name << ": " << ev.fields.String();
    }
  }
}

// A number no output can encode fails its statement, so the event goes on
// with its text under the failure key instead of being lost at the output.
TEST(Run, NonFiniteNumbersFailTheStatement) {
  // The non-finite values come from float division (1.0 / 0 gives +Inf, 0.0 / 0 gives NaN) or from
  // the raw text: 1e999 lies beyond the largest double, about 1.8e308, and reads as +Inf. With
  // pack_json the reported key includes the enclosing one, as in "p.f".
  struct Case {
    const char* program;
    const char* raw;
    const char* error;
  } cases[] = {
      {"e_set('b', 1.0 / 0)", "x", "b: +Inf is not a finite number"},
      {"e_set('b', 0.0 / 0)", "x", "b: NaN is not a finite number"},
      {"e_regex('@raw', '(\\S+) (\\S+)', [{'w': 'string'}, {'f': 'float'}])", "x 1e999",
       "f: +Inf is not a finite number"},
      {"e_regex('@raw', '(\\S+) (\\S+)', [{'w': 'string'}, {'f': 'double'}], pack_json='p')", "x -inf",
       "p.f: -Inf is not a finite number"},
      {"e_csv('@raw', [{'f': 'float'}, {'g': 'int'}])", "nan,2", "f: NaN is not a finite number"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.program);
    // The block scalar takes the program as it is, so its quotes and backslashes need no further
    // escaping in the configuration text.
    auto section = common::NewConfigFrom(std::string("task_id: t\nfailure_log_key: failed\ndsl: |\n  ") + c.program);
    ASSERT_TRUE(section) << section.error().Text();
    auto p = New(*section);
    ASSERT_TRUE(p) << p.error().Text();
    drift::Event ev = RawEvent(c.raw);
    RunResult r = (*p)->Run(&ev);
    // The failure returns the event itself, since discard_on_failure keeps its default of false.
    ASSERT_EQ(r.event, &ev);
    ASSERT_TRUE(r.error);
    EXPECT_THAT(r.error->Text(), HasSubstr(c.error));
    // The text is found unchanged under the failure key, including the number that could not be
    // stored.
    EXPECT_EQ(*ev.GetValue("failed"), base::Value(c.raw));
    // A look-up that itself fails counts as present through value_or(true), so it cannot make this
    // check pass by accident.
    for (const char* key : {"b", "f", "p"}) EXPECT_FALSE(ev.HasKey(key).value_or(true)) << key;
  }
}

// A dotted key that would nest past the bound where it is put fails its
// statement the same way: from e_json's decoded keys and from e_set.
TEST(Run, KeysNestingPastTheBoundFailTheStatement) {
  // Both counts exceed the limit of 512 levels named in the expected error.
  for (int segments : {600, 2100}) {
    std::string key = "k";
    // Starts at 1 because key already holds one segment: 600 segments make 599 dots, or 1199
    // characters.
    for (int i = 1; i < segments; ++i) key += ".k";
    const std::string raw = "{\"" + key + "\":1}";
    // The same key is nested by both routes: decoded from the raw JSON text, and written out as an
    // argument of the program.
    for (const std::string& program : {std::string("e_json('@raw')"), "e_set('" + key + "', 1)"}) {
      // Twelve characters are enough to tell the two programs apart without printing the long key.
      SCOPED_TRACE(program.substr(0, 12) + " " + std::to_string(segments));
      auto section = common::NewConfigFrom("task_id: t\nfailure_log_key: failed\ndsl: |\n  " + program);
      ASSERT_TRUE(section) << section.error().Text();
      auto p = New(*section);
      ASSERT_TRUE(p) << p.error().Text();
      drift::Event ev = RawEvent(raw);
      RunResult r = (*p)->Run(&ev);
      ASSERT_EQ(r.event, &ev);
      ASSERT_TRUE(r.error);
      // Matching from the dots on keeps the test independent of how much of the key the message
      // shows.
      EXPECT_THAT(r.error->Text(), HasSubstr("...: nesting deeper than 512 levels"));
      EXPECT_EQ(*ev.GetValue("failed"), base::Value(raw));
      // Not even the outermost map may remain: the put is refused as a whole rather than stopping
      // part of the way down.
      EXPECT_FALSE(ev.HasKey("k").value_or(true));
    }
  }
}

TEST(Registry, FiledUnderDslOnce) {
  Register();
  Register();
  // The outer dsl is the name the plugin is filed under, the inner one its program setting.
  auto section = common::NewConfigFrom(std::string_view("{dsl: {dsl: \"e_set('a', 1)\"}}"));
  ASSERT_TRUE(section);
  auto list = processors::New(PluginConfig{*section});
  ASSERT_TRUE(list) << list.error().Text();
  drift::Event ev = RawEvent();
  ASSERT_FALSE((*list)->Run(&ev).error);
  EXPECT_EQ(*ev.GetValue("a"), base::Value(1));

  // The framework's `when` wraps it like every registered processor.
  section = common::NewConfigFrom(std::string_view("{dsl: {dsl: \"e_set('a', 1)\", when: {equals: {k: 1}}}}"));
  ASSERT_TRUE(section);
  list = processors::New(PluginConfig{*section});
  ASSERT_TRUE(list) << list.error().Text();
  drift::Event other = RawEvent();
  // The event has no field k, so the condition does not hold: the processor is passed over without
  // an error and a is not set.
  ASSERT_FALSE((*list)->Run(&other).error);
  EXPECT_FALSE(*other.HasKey("a"));
}

// A dictionary that calls no function is built once with the processor;
// it must find exactly what the same dictionary built for every event finds.
// The per-event twin carries one more entry whose value comes from the event.
TEST(Run, ConstantDictionariesFindWhatPerEventOnesFind) {
  // The sets cover spellings that differ in case, a number beside text keys, a letter outside
  // ASCII, nested values, a key given twice, and keys that look like a float or a bool.
  const std::string dicts[] = {
      "'GET': 'read', 'Get': 'other', 'put': 'write', 200: 'int key', '404': 'Not Found'",
      "'Get': 1, 'GET': 2, 'gET': 3",
      "'\u00c4B': 'umlaut', 'x': {'nested': [1, 2]}, 'X': 'upper', 'a': 'first', 'a': 'later'",
      "'1e+06': 'float text', 'true': 'bool text'",
  };
  // Several keys come both as text and as a typed value, such as "200" and 200, or "1e+06" and
  // 1e6, so the conversion of the looked-up value is compared as well.
  const base::Value keys[] = {"GET", "get", "Get", "gEt", "put", "PUT", "200", 200, "404", "äb", "ÄB",
                              "x", "X", "a", "1e+06", 1e6, true, "nothing"};
  for (const std::string& dict : dicts) {
    for (const char* flag : {"true", "false"}) {
      const std::string tail = "}, 'k', 'out', case_insensitive=" + std::string(flag) + ", missing='none')";
      ProcessorPtr frozen = Build(Config{.DSL = "e_dict_map({" + dict + tail});
      // Reading "@raw" ties this dictionary to the event. No tested key is "zz", so the extra
      // entry cannot change a result.
      ProcessorPtr per_event = Build(Config{.DSL = "e_dict_map({" + dict + ", 'zz': v('@raw')" + tail});
      ASSERT_TRUE(frozen && per_event);
      for (const base::Value& key : keys) {
        // Two events with equal contents, because each run writes "out" into its own.
        drift::Event a = RawEvent(), b = RawEvent();
        (void)a.PutValue("k", key);
        (void)b.PutValue("k", key);
        ASSERT_FALSE(frozen->Run(&a).error);
        ASSERT_FALSE(per_event->Run(&b).error);
        // By text: a nested map compares by identity.
        EXPECT_EQ(a.fields.String(), b.fields.String()) << dict << " case_insensitive=" << flag << " key " << base::ToText(key);
      }
    }
  }
  // Of case variants the first in byte order answers, frozen or not.
  ProcessorPtr p = Build(Config{.DSL = "e_dict_map({'Get': 1, 'GET': 2}, 'k', 'out', false)"});
  // "get" equals neither entry exactly. In byte order 'GET' comes before 'Get', as 'E' (0x45) is
  // less than 'e' (0x65), so the expected value is 2.
  drift::Event ev = RawEvent();
  (void)ev.PutValue("k", "get");
  ASSERT_FALSE(p->Run(&ev).error);
  EXPECT_EQ(*ev.GetValue("out"), base::Value(2));
}

// Maps that read the event are still built per event.
TEST(Run, MapsReadingTheEventFollowIt) {
  ProcessorPtr p = Build(Config{.DSL = "e_dict_map({'a': v('x'), 'b': {'c': v('x')}}, 'k', 'out')"});
  ASSERT_NE(p, nullptr);
  // One processor sees both events: a map kept from the first would answer 1 for the second as
  // well.
  for (int x : {1, 2}) {
    drift::Event ev = RawEvent();
    (void)ev.PutValue("x", x);
    (void)ev.PutValue("k", "a");
    ASSERT_FALSE(p->Run(&ev).error);
    EXPECT_EQ(*ev.GetValue("out"), base::Value(x));
  }
  // A constant map that fails to build fails each event, as it did.
  p = Build(Config{.DSL = "e_dict_map({'a': 1 / 0}, 'k', 'out')"});
  // The division does not stop the processor from being built; the error appears only when an
  // event is run.
  ASSERT_NE(p, nullptr);
  drift::Event ev = RawEvent();
  EXPECT_EQ(p->Run(&ev).error->Text(), "integer divide by zero");
}

// One processor, eight threads, each with its own events.
TEST(Concurrency, OneProcessorManyThreads) {
  // The program mixes a computed field, a condition, a rename, a drop and a constant dictionary,
  // so the threads share each of these kinds of compiled statement.
  ProcessorPtr p = Build(Config{
      .DSL = "e_set('n', v('i') * 2)\ne_if(v('i') % 2 == 0, e_set('even', true))\ne_rename('@raw', 'msg')\n"
             "e_drop(v('i') == 3)\ne_dict_map({'EVEN': 'e', 'Odd': 'o'}, 'parity', 'p', false)"});
  ASSERT_NE(p, nullptr);
  std::vector<std::thread> threads;
  std::atomic<int> wrong{0};
  for (int t = 0; t < 8; ++t) {
    // t is captured by value because the loop goes on changing it; p and wrong are captured by
    // reference and outlive the threads, which are joined below.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 300; ++i) {
        drift::Event ev = RawEvent("line " + std::to_string(t));
        (void)ev.PutValue("i", i);
        (void)ev.PutValue("parity", i % 2 == 0 ? "even" : "odd");
        RunResult r = p->Run(&ev);
        // For i = 3 the event must be dropped. For i = 4 the fields are n = 8, even = true and p =
        // "e"; for i = 5 they are n = 10, no even, and p = "o". The thread number in msg would
        // reveal text mixed up between threads.
        const bool ok = i == 3 ? r.event == nullptr
                               : r.event == &ev && !r.error && *ev.GetValue("n") == base::Value(i * 2) &&
                                     ev.HasKey("even").value_or(false) == (i % 2 == 0) &&
                                     *ev.GetValue("msg") == base::Value("line " + std::to_string(t)) &&
                                     *ev.GetValue("p") == base::Value(i % 2 == 0 ? "e" : "o");
        if (!ok) wrong.fetch_add(1);
      }
    });
  }
  // Joining first makes the count final before it is read.
  for (auto& t : threads) t.join();
  EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
}  // namespace keelson::processors::dsl
