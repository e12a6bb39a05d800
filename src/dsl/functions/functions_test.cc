/*
 * Runs the field, event and lookup functions against a real event and checks both the returned
 * value and what the event holds afterwards. The fixture keeps an event and a view on it: a test
 * fills the event's fields, calls a function by name through the view and reads the fields back.
 * Plain tests cover type conversion, the argument readers and the function table without the
 * fixture. Within a test the calls often share one event, so their order matters. Many checks
 * compare whole error texts, so a change of wording shows up here.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "dsl/functions/register.h"
#include "keelson/drift/event.h"

namespace dsl::functions {
namespace {

using ast::Value;

Value S(std::string s) { return Value::String(std::move(s)); }
Value Named(std::string name, Value v) { return Value::DefaultArgs(std::move(name), std::move(v)); }

// GoogleTest builds a new fixture for each test, so no fields carry over from one test to another.
class Fields : public ::testing::Test {
 protected:
  base::Result<Value> call(std::string_view name, std::vector<Value> args) { return Call(name, view, args); }
  // A missing key reads as the text "<missing>", which keeps it apart from a key that exists and
  // holds null.
  base::Value get(std::string_view key) const { return ev.GetValue(key).value_or(base::Value("<missing>")); }
  bool has(std::string_view key) const { return *ev.HasKey(key); }

  // Has to be declared before view: members are initialized in declaration order, and view is
  // built on ev.
  keelson::drift::Event ev;
  model::AgentEvent view{ev};
};

TEST_F(Fields, PutFieldModes) {
  struct Case {
    std::string mode;
    std::string field;  // "present" holds "old", "empty" an empty text, "nil" null, "missing" nothing
    base::Value value;
    base::Value want;  // "<missing>" when the field stays missing
  };
  // The rows show three rules. "fill" writes where the field is missing or null, "add" only where
  // the key is missing, so a null field stays null under "add". The "-auto" forms also skip a null
  // value: "overwrite-auto" with null leaves "old". An unknown mode, including one in other case,
  // overwrites.
  const Case cases[] = {
      {"overwrite", "present", "new", "new"},
      {"overwrite", "present", base::Value(), base::Value()},
      {"Overwrite", "present", "new", "new"},  // not a mode: overwrites
      {"bogus", "missing", "new", "new"},
      {"overwrite-auto", "present", base::Value(), "old"},
      {"overwrite-auto", "present", "new", "new"},
      {"fill", "present", "new", "old"},
      {"fill", "empty", "new", ""},  // an empty text is a value
      {"fill", "nil", "new", "new"},
      {"fill", "missing", "new", "new"},
      {"fill", "missing", base::Value(), base::Value()},
      {"fill-auto", "missing", base::Value(), "<missing>"},
      {"fill-auto", "nil", "new", "new"},
      {"add", "nil", "new", base::Value()},  // the key exists
      {"add", "missing", "new", "new"},
      {"add", "present", "new", "old"},
      {"add-auto", "missing", base::Value(), "<missing>"},
      {"add-auto", "missing", 7, 7},
  };
  for (const Case& c : cases) {
    // Each row starts from a fresh event, so an earlier write cannot decide a later result.
    // Assigning to ev in place keeps the object that view was built on.
    ev = {};
    ev.fields = keelson::common::MapStr{{"present", "old"}, {"empty", ""}, {"nil", nullptr}};
    // PutField succeeds even when the mode decides against writing, so only the value read back
    // tells the two apart.
    ASSERT_TRUE(PutField(view, c.field, c.value, c.mode)) << c.mode;
    EXPECT_EQ(get(c.field), c.want) << c.mode << " " << c.field;
  }

  // "@timestamp" lives outside the fields: "add" never writes it, the other
  // modes follow the event's rules.
  const base::Timestamp stamp{1'000'000'000, 0};
  ev = {};
  // The call reports success although the timestamp keeps its default value.
  ASSERT_TRUE(PutField(view, "@timestamp", stamp, "add"));
  EXPECT_EQ(ev.timestamp, base::Timestamp{});
  ASSERT_TRUE(PutField(view, "@timestamp", stamp, "overwrite"));
  EXPECT_EQ(ev.timestamp, stamp);
  // Under "overwrite" a text is refused as a timestamp, and the refusal comes back as an error,
  // not as a skipped write.
  EXPECT_FALSE(PutField(view, "@timestamp", "text", "overwrite"));
}

TEST(FieldTypes, GetFieldTypeValueParsesTheWholeText) {
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
  const double inf = std::numeric_limits<double>::infinity();
  // A text that does not parse as a whole gives the type's zero value: "12a" and " 1" become 0,
  // "yes" becomes false. Integers out of range stop at the nearest limit, so 9223372036854775808,
  // one above the maximum, gives the maximum, while floats overflow to infinity. Type names are
  // matched by case: "Int" is not one, and its text comes back unchanged.
  struct Case {
    std::string type, text;
    base::Value want;
  } cases[] = {
      {"int", "42", 42},
      {"integer", "-42", -42},
      {"long", "+7", 7},
      {"long", "12a", 0},
      {"int", " 1", 0},
      {"int", "0x1F", 0},
      {"int", "1_000", 0},
      {"int", "", 0},
      {"int", "-", 0},
      {"int", "12345678901234567890", kMax},
      {"int", "9223372036854775807", kMax},
      {"int", "9223372036854775808", kMax},
      {"int", "-9223372036854775808", kMin},
      {"int", "-99999999999999999999", kMin},
      {"float", "1.5", 1.5},
      {"double", "-2e3", -2000.0},
      {"float", "1e999", inf},
      {"float", "-1e999", -inf},
      {"float", "inf", inf},
      {"float", "0x1p-2", 0.25},
      {"float", "abc", 0.0},
      {"float", " 1.5", 0.0},
      {"float", "1.5 ", 0.0},
      {"bool", "1", true},
      {"boolean", "True", true},
      {"bool", "TRUE", true},
      {"bool", "t", true},
      {"bool", "yes", false},
      {"boolean", "tRUE", false},
      {"Int", "42", "42"},
      {"string", "x", "x"},
  };
  for (const Case& c : cases) EXPECT_EQ(GetFieldTypeValue(c.type, c.text), c.want) << c.type << " " << c.text;
  // NaN is unequal to itself, so it cannot stand in the table above, whose rows are compared with
  // EXPECT_EQ.
  EXPECT_TRUE(std::isnan(GetFieldTypeValue("float", "nan").AsFloat()));
}

TEST(Readers, TypedAndLenientSettersAndNamedArguments) {
  std::int64_t i = 5;
  // The position is passed counting from 0 and reported counting from 1, so index 2 appears as
  // "3th" in the text.
  auto st = SetIntValueWithError("f", Value::Float(1.5), i, 2);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "function[f] invalid arg type on 3th position with expected:ast.Int but actual: ast.Float");
  // A failed typed setter leaves its target alone, which is what lets callers load defaults first.
  EXPECT_EQ(i, 5);
  EXPECT_EQ(SetIntValueWithError("f", Value::Null(), i, 0).error().Detail<model::FunctionArgsTypeError>()->actual,
            "ast.Null");
  // A default-built value is reported just like an explicit null.
  EXPECT_EQ(SetIntValueWithError("f", Value(), i, 0).error().Detail<model::FunctionArgsTypeError>()->actual, "ast.Null");
  ASSERT_TRUE(SetIntValueWithError("f", Value::Int(9), i, 0));
  EXPECT_EQ(i, 9);
  bool b = false;
  EXPECT_EQ(SetBoolValueWithError("g", S("x"), b, 0).error().Detail<model::FunctionArgsTypeError>()->expected, "ast.Bool");
  std::string s = "keep";
  EXPECT_EQ(SetStringValueWithError("g", Value::Tuple(base::ValueList{}), s, 0).error().Detail<model::FunctionArgsTypeError>()->actual,
            "ast.Tuple");

  // The lenient setters have no error to return; a value of another kind simply leaves the target
  // as it was.
  SetStringValue(Value::Int(1), s);
  SetStringValue(Value(), s);
  EXPECT_EQ(s, "keep");
  SetStringValue(S("new"), s);
  EXPECT_EQ(s, "new");
  // Nothing is converted between kinds: the text "true" does not set a bool, and the float 2 does
  // not replace the 9 stored in i above.
  SetBoolValue(S("true"), b);
  EXPECT_FALSE(b);
  SetIntValue(Value::Float(2), i);
  EXPECT_EQ(i, 9);

  // A single text comes back as a list of one, so callers can treat both forms alike.
  EXPECT_EQ(*GetStringOrTupleValueWithError("f", S("a"), 0), std::vector<std::string>{"a"});
  EXPECT_EQ(*GetStringOrTupleValueWithError("f", Value::Tuple(base::ValueList{"a", "b"}), 0),
            (std::vector<std::string>{"a", "b"}));
  // One element of another kind refuses the whole tuple, and the error then expects a text. An
  // argument that is neither a text nor a tuple is told that both are accepted.
  auto bad = GetStringOrTupleValueWithError("f", Value::Tuple(base::ValueList{"a", 1}), 1);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Detail<model::FunctionArgsTypeError>()->expected, "ast.String");
  EXPECT_EQ(bad.error().Detail<model::FunctionArgsTypeError>()->position, 2);
  EXPECT_EQ(GetStringOrTupleValueWithError("f", Value::Int(1), 0).error().Detail<model::FunctionArgsTypeError>()->expected,
            "ast.String or ast.Tuple");

  const std::vector<Value> args{S("a"), Named("mode", S("first")), S("b"), Named("mode", S("second"))};
  EXPECT_EQ(FindDefaultArgIndex(args), 1);
  EXPECT_EQ(FindDefaultArgIndex(std::vector<Value>{S("a")}), -1);
  // The index is where the search starts. From 1 it meets "first" at once; from 2 it passes over
  // that one and finds "second" at index 3. A negative index, one past the end or an unknown name
  // gives null.
  EXPECT_EQ(GetDefaultArgsValue(args, 1, "mode").String(), "first");
  EXPECT_EQ(GetDefaultArgsValue(args, 2, "mode").String(), "second");
  EXPECT_EQ(GetDefaultArgsValue(args, -1, "mode").kind(), Value::Kind::kNull);
  EXPECT_EQ(GetDefaultArgsValue(args, 9, "mode").kind(), Value::Kind::kNull);
  EXPECT_EQ(GetDefaultArgsValue(args, 1, "other").kind(), Value::Kind::kNull);
}

TEST(Table, FamiliesAndLookups) {
  struct Case {
    std::string name;
    model::FunctionType type;
  } cases[] = {{"e_if", model::FunctionType::kCondition},   {"e_if_else", model::FunctionType::kCondition},
               {"e_switch", model::FunctionType::kCondition}, {"e_compose", model::FunctionType::kCondition},
               {"e_drop", model::FunctionType::kEvent},       {"e_keep", model::FunctionType::kEvent},
               {"v", model::FunctionType::kLogical},          {"e_set", model::FunctionType::kField},
               {"e_drop_fields", model::FunctionType::kField}, {"e_rename", model::FunctionType::kField}};
  for (const Case& c : cases) {
    const model::FunctionMeta* m = Get(c.name);
    ASSERT_NE(m, nullptr) << c.name;
    EXPECT_EQ(m->type, c.type) << c.name;
    // The condition entries are in the table without a function pointer, while the other families
    // listed here have one.
    EXPECT_EQ(m->function == nullptr, c.type == model::FunctionType::kCondition) << c.name;
  }
  // Names are looked up by exact case.
  EXPECT_EQ(Get("E_SET"), nullptr);
  keelson::drift::Event ev;
  model::AgentEvent view(ev);
  EXPECT_EQ(Call("e_nope", view, {}).error().Text(), "function[e_nope] not found");
  // An entry without a function gives the same error as an unknown name.
  EXPECT_EQ(Call("e_if", view, {}).error().Text(), "function[e_if] not found");  // no body to call
}

TEST_F(Fields, DropAndKeepConditions) {
  // The condition holds only for a real true, positional or named, or when no argument is given.
  // The text "true", the number 1 and null do not count as true.
  struct Case {
    std::vector<Value> args;
    bool dropped_by_drop;
  } cases[] = {
      {{}, true},
      {{Value::Bool(true)}, true},
      {{Named("condition", Value::Bool(true))}, true},
      {{Value::Bool(false)}, false},
      {{Value::Null()}, false},
      {{Value()}, false},
      {{S("true")}, false},
      {{Value::Int(1)}, false},
  };
  for (const Case& c : cases) {
    auto d = call("e_drop", c.args);
    // A drop travels as an error, so a failed result alone does not prove one; IsDropEvent tells
    // it from a real failure.
    EXPECT_EQ(!d && model::IsDropEvent(d.error()), c.dropped_by_drop) << c.args.size();
    if (!d) {
      EXPECT_EQ(d.error().Text(), "function[e_drop] drop event");
    }
    auto k = call("e_keep", c.args);
    // With no argument both keep and drop hold; otherwise they are opposites.
    EXPECT_EQ(!k && model::IsDropEvent(k.error()), !c.args.empty() && !c.dropped_by_drop) << c.args.size();
  }
  EXPECT_EQ(call("e_drop", {Value::Bool(true), Value::Bool(true)}).error().Text(),
            "function[e_drop] not matched args with min: 0, max: 1, actual: 2");
}

TEST_F(Fields, VReadsTheFirstPresentField) {
  ev.fields = keelson::common::MapStr{{"b", "B"}, {"nil", nullptr}, {"n", 5}, {"obj", keelson::common::MapStr{{"x", 1}}}};
  EXPECT_EQ(call("v", {S("a"), S("b")})->String(), "B");
  EXPECT_EQ(call("v", {S("a"), S("c")})->kind(), Value::Kind::kNull);
  EXPECT_EQ(call("v", {S("a"), Named("default", S("d"))})->String(), "d");
  // The key exists, so its null is returned and the default is not used.
  EXPECT_EQ(call("v", {S("nil"), Named("default", S("d"))})->kind(), Value::Kind::kNull);
  EXPECT_EQ(*call("v", {S("n")})->IfInt(), 5);
  // An object field comes back as its JSON text.
  EXPECT_EQ(call("v", {S("obj")})->String(), R"({"x":1})");
  EXPECT_EQ(call("v", {S("b.deeper")})->kind(), Value::Kind::kNull);  // a path through a text counts as missing
  EXPECT_EQ(call("v", {}).error().Text(), "function[v] not matched args with min: 1, max: 2, actual: 0");
  // A name is checked only when the search reaches it.
  EXPECT_EQ(call("v", {S("b"), Value::Int(1)})->String(), "B");
  EXPECT_EQ(call("v", {S("a"), Value::Int(1)}).error().Text(),
            "function[v] invalid arg type on 2th position with expected:ast.String but actual: ast.Int");
}

TEST_F(Fields, SetWritesPairsInOrder) {
  ev.fields = keelson::common::MapStr{{"keep", "old"}, {"n", 3}};
  // The name "b.c" is a path, and reading it back by the same path gives the value.
  ASSERT_TRUE(call("e_set", {S("a"), Value::Int(1), S("b.c"), S("x")}));
  EXPECT_EQ(get("a"), base::Value(1));
  EXPECT_EQ(get("b.c"), base::Value("x"));

  // "overwrite-auto" skips the null, so the old text stays; the next call uses the default mode
  // and stores the null while the key remains.
  ASSERT_TRUE(call("e_set", {S("keep"), Value::Null(), Named("mode", S("overwrite-auto"))}));
  EXPECT_EQ(get("keep"), base::Value("old"));
  ASSERT_TRUE(call("e_set", {S("keep"), Value::Null()}));
  EXPECT_TRUE(has("keep"));
  EXPECT_EQ(get("keep"), base::Value());
  ASSERT_TRUE(call("e_set", {S("a"), Value::Int(2), Named("mode", Value::Int(1))}));  // a non-text mode overwrites
  EXPECT_EQ(get("a"), base::Value(2));

  auto odd = call("e_set", {S("a"), Value::Int(1), S("b")});
  ASSERT_FALSE(odd);
  const auto* d = odd.error().Detail<model::FunctionUnMatchedArgsError>();
  ASSERT_NE(d, nullptr);
  // Three arguments without a named one cannot form pairs, so 3 + 1 = 4 is reported as both
  // bounds.
  EXPECT_EQ(std::tuple(d->expected_min, d->expected_max, d->actual), std::tuple(4, 4, 3));
  // Two named arguments make the total 4, and a call with a named argument has to be odd.
  EXPECT_FALSE(call("e_set", {S("a"), Value::Int(1), Named("mode", S("fill")), Named("x", S("y"))}));
  EXPECT_EQ(call("e_set", {S("a")}).error().Text(), "function[e_set] not matched args with min: 2, max: 101, actual: 1");

  // A later pair fails after the earlier ones were written.
  auto bad = call("e_set", {S("first"), S("1"), Value::Int(3), S("2")});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), "function[e_set] invalid arg type on 3th position with expected:ast.String but actual: ast.Int");
  // The first pair was written before the number in name position stopped the call, and it stays.
  EXPECT_EQ(get("first"), base::Value("1"));
}

TEST_F(Fields, DropFieldsChecksEveryNameFirst) {
  ev.fields = keelson::common::MapStr{{"a", 1}, {"b", 2}, {"c", 3}};
  // The wrong type in second place is found before any delete, so "a" is still there.
  EXPECT_FALSE(call("e_drop_fields", {S("a"), Value::Int(1), S("b")}));
  EXPECT_TRUE(has("a") && has("b"));
  // Here the types are fine and the deletes run in order: "a" goes, "zz" is not found and ends the
  // call, and "b" is never reached.
  auto missing = call("e_drop_fields", {S("a"), S("zz"), S("b"), Named("regex", Value::Bool(true))});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Text(), "key not found");
  EXPECT_FALSE(has("a"));
  EXPECT_TRUE(has("b"));
  ASSERT_TRUE(call("e_drop_fields", {S("b"), S("c")}));
  EXPECT_FALSE(has("b") || has("c"));
}

TEST_F(Fields, RenameMovesValues) {
  ev.timestamp = base::Timestamp{5, 0};
  ev.fields = keelson::common::MapStr{{"a", 1}, {"b", 2}, {"same", "s"}};
  ASSERT_TRUE(call("e_rename", {S("a"), S("x.y"), S("b"), S("z")}));
  EXPECT_EQ(get("x.y"), base::Value(1));
  EXPECT_EQ(get("z"), base::Value(2));
  EXPECT_FALSE(has("a") || has("b"));
  // Source and target are the same key, so the value is taken out and put back.
  ASSERT_TRUE(call("e_rename", {S("same"), S("same")}));
  EXPECT_EQ(get("same"), base::Value("s"));
  // The event's timestamp cannot be moved away: the call fails, the stamp keeps its value and "t"
  // is not created.
  auto stamp = call("e_rename", {S("@timestamp"), S("t")});
  ASSERT_FALSE(stamp);
  EXPECT_EQ(stamp.error().Text(), "key not found");
  EXPECT_EQ(ev.timestamp, (base::Timestamp{5, 0}));
  EXPECT_FALSE(has("t"));
  EXPECT_EQ(call("e_rename", {S("z"), S("q"), S("x.y")}).error().Text(),
            "function[e_rename] not matched args with min: 4, max: 4, actual: 3");
  EXPECT_EQ(call("e_rename", {S("z"), Value::Int(1)}).error().Text(),
            "function[e_rename] invalid arg type on 2th position with expected:ast.String but actual: ast.Int");
  EXPECT_EQ(call("e_rename", {S("nope"), S("q")}).error().Text(), "key not found");
}

}  // namespace
}  // namespace dsl::functions
