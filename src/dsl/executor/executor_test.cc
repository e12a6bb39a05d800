/*
 * Drives the language end to end: text is parsed, checked by CheckAndRewriteProcessExpression and
 * run by ResolveProcessExpression against an event. The Eval fixture holds that event and wraps
 * the three steps, with a switch that skips the check so that the evaluator's own refusals can be
 * seen. The Check tests look at compile errors and the descriptor rules behind them, the Compile
 * tests at splitting a program and moving literal maps into the resource registry. Registered
 * functions and maps are shared beyond a single test, so tests register what they need and the map
 * test removes its entries.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <thread>

#include "dsl/ast/parser.h"
#include "dsl/executor/executor.h"
#include "dsl/executor/prepose.h"
#include "dsl/functions/register.h"
#include "dsl/resource/resource.h"
#include "keelson/drift/event.h"

namespace dsl::executor {
namespace {

using keelson::common::MapStr;

// Functions of families built elsewhere, with the descriptors the check
// needs; their bodies are never run here.
void registerStandIns() {
  using ast::ArgsReturnValueType;
  using ast::ValueType;
  // The outer list goes by position and the inner one holds the alternatives for it, so the second
  // argument may be one text or a list of texts. With a null body the function can be checked but
  // not evaluated.
  functions::RegisterForTesting(
      "e_dict_map",
      model::FunctionMeta{model::FunctionType::kMapRich,
                          {{ast::MapArgsReturnValueType},
                           {ast::StringArgsReturnValueType, ast::StringTupleArgsReturnValueType},
                           {ast::StringArgsReturnValueType}},
                          {},
                          {ArgsReturnValueType("case_insensitive", ValueType::kBoolType),
                           ArgsReturnValueType("missing", ValueType::kStringType),
                           ArgsReturnValueType("mode", ValueType::kStringType)},
                          ast::NullArgsReturnValueType,
                          nullptr});
  // One required text, then three optional arguments: a, b and a list of maps. StatementTable uses
  // them to show how optional arguments are matched by position or by name.
  functions::RegisterForTesting(
      "t_opts", model::FunctionMeta{model::FunctionType::kField,
                                    {{ast::StringArgsReturnValueType}},
                                    {},
                                    {ArgsReturnValueType("a", ValueType::kStringType),
                                     ArgsReturnValueType("b", ValueType::kIntType), ast::MapTupleArgsReturnValueType},
                                    ast::NullArgsReturnValueType,
                                    nullptr});
}

std::string compileError(std::string_view program, const model::DSLContext* ctx = nullptr) {
  auto st = ParseDSLWithOptimized(ctx, program, "\n");
  return st ? std::string() : st.error().Text();
}

class Eval : public ::testing::Test {
 protected:
  // Runs once before the first Eval test. The Check and Compile tests aren't in this fixture and
  // call registerStandIns themselves where they need it.
  static void SetUpTestSuite() { registerStandIns(); }

  // The value `e_set('r', expr)` stores, or the error of the statement.
  std::variant<base::Value, std::string> eval(std::string_view expr, bool check = true) {
    // Wrapping in e_set makes the value visible: it ends up in field r, read back below.
    // Evaluation errors come back bare and check errors with "check: " in front, so a test can
    // tell which stage refused.
    auto parsed = ast::Parse("e_set('r', " + std::string(expr) + ")");
    if (!parsed) return parsed.error().Text();
    if (check) {
      if (auto st = CheckAndRewriteProcessExpression(nullptr, **parsed); !st) return "check: " + st.error().Text();
    }
    if (auto st = ResolveProcessExpression(view, **parsed); !st) return st.error().Text();
    return *ev.GetValue("r");
  }

  // The event is kept from one call to the next, so statements in a test can build on each other's
  // fields.
  base::Status run(std::string_view statement, bool check = true) {
    auto parsed = ast::Parse(statement);
    if (!parsed) return base::Unexpected(parsed.error());
    if (check) {
      if (auto st = CheckAndRewriteProcessExpression(nullptr, **parsed); !st) return st;
    }
    return ResolveProcessExpression(view, **parsed);
  }

  // The marker tells a missing field from one stored as an empty value.
  base::Value get(std::string_view key) const { return ev.GetValue(key).value_or(base::Value("<missing>")); }

  // Must stay declared before view, which is constructed from it; members are initialized in
  // declaration order.
  keelson::drift::Event ev;
  model::AgentEvent view{ev};
};

TEST_F(Eval, ExpressionTable) {
  constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  using R = std::variant<base::Value, std::string>;
  // Names the variant index because a base::Value can be made from text as well, so an expected
  // error can't be taken for an expected value.
  auto E = [](std::string s) { return R(std::in_place_index<1>, std::move(s)); };
  // MIN / -1 and MIN * -1 wrap back to MIN. For "%", 1e300 and 9223372036854775808.0 (2^63) lie
  // outside int64 and are refused, while -9223372036854775808.0 is exactly its lower end and
  // passes. The 1.0 / 0 row fails on storing: the division yields infinity, and the message names
  // field r.
  struct Case {
    std::string expr;
    R want;
  } cases[] = {
      {"7 / 2", base::Value(3)},
      {"7 / 2.0", base::Value(3.5)},
      {"7 % -3", base::Value(1)},
      {"-7 % 3", base::Value(-1)},
      {"7.9 % 2", base::Value(1)},
      {"-7.9 % 2", base::Value(-1)},
      {"1 + 2 * 3", base::Value(7)},
      {"(1 + 2) * 3", base::Value(9)},
      {"10 - 2 - 3", base::Value(5)},
      {"1.5 * 2", base::Value(3.0)},
      {"1 / 0", E("integer divide by zero")},
      {"1 % 0", E("integer divide by zero")},
      {"7.9 % 0.5", E("integer divide by zero")},
      {"1.0 / 0", E("r: +Inf is not a finite number")},
      {"-9223372036854775808 / -1", base::Value(kMin)},
      {"-9223372036854775808 % -1", base::Value(0)},
      {"9223372036854775807 + 1", base::Value(kMin)},
      {"-9223372036854775808 - 1", base::Value(kMax)},
      {"-9223372036854775808 * -1", base::Value(kMin)},
      {"1e300 % 2", E("remainder operand out of int64 range")},
      {"9223372036854775808.0 % 2", E("remainder operand out of int64 range")},
      {"-9223372036854775808.0 % 2", base::Value(0)},
      {"'a' + 1", E("binary expression type error with: ast.String ast.Int +")},
      {"v('nope') + 1", E("binary expression type error with: ast.Null ast.Int +")},
      {"9007199254740993 == 9007199254740992", base::Value(true)},
      {"'10' < '9'", base::Value(true)},
      {"10 < 9", base::Value(false)},
      {"5 == '5'", base::Value(true)},
      {"'ab' < 'abc'", base::Value(true)},
      {"true == 'true'", base::Value(true)},
      {"1.5 >= 1", base::Value(true)},
      {"2 != 2.0", base::Value(false)},
      {"null == null", base::Value(true)},
      {"null != null", base::Value(true)},
      {"null < null", base::Value(true)},
      {"1 != null", base::Value(false)},
      {"v('nope') == null", base::Value(true)},
      {"not 5", base::Value(true)},
      {"not true", base::Value(false)},
      {"5 is false", base::Value(true)},
      {"5 is not false", base::Value(false)},
      {"5 is true", base::Value(false)},
      {"null is null", base::Value(true)},
      {"v('nope') is not null", base::Value(false)},
      {"true and 1", base::Value(false)},
      {"true or 1", base::Value(true)},
      {"'x'", base::Value("x")},
      {"1.5e3", base::Value(1500.0)},
  };
  for (const Case& c : cases) {
    // Drops the r left by the row before. Assigning to ev keeps the object that view was built on.
    ev = {};
    EXPECT_EQ(eval(c.expr), c.want) << c.expr;
  }
  // A tuple or null is no value for an Any position; unchecked they store.
  EXPECT_EQ(eval("[1, 2.5]"), E("check: function[e_set] invalid arg type on 2th position with expected:[interface {}] but actual: __tuple=ast.Int"));
  EXPECT_EQ(eval("[1, 2.5]", false), R(base::Value(base::ValueList{1, 2.5})));
  EXPECT_EQ(eval("null", false), R(base::Value()));
}

// 'a' appears twice and keeps one entry holding 2, while 200 and '200' are two entries whose keys
// print alike.
TEST_F(Eval, MapLiteralsKeepSourceOrderLaterKeysWin) {
  auto r = eval("{'a': 1, 200: 'int', '200': 'text', 'a': 2}");
  // The message after << is built just when the assertion fails, so std::get<std::string> isn't
  // reached while r holds a value.
  ASSERT_TRUE(std::holds_alternative<base::Value>(r)) << std::get<std::string>(r);
  EXPECT_EQ(ast::PlainText(std::get<base::Value>(r)), "{200:int, 200:text, a:2}");
  // Find takes a typed key, so the stored object must still be a PlainMap; the cast gives null if
  // storing turned it into another class.
  const auto* m = dynamic_cast<const ast::PlainMap*>(std::get<base::Value>(r).IfObject());
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(*m->Find(200), base::Value("int"));
  EXPECT_EQ(*m->FindText("200"), base::Value("text"));
  // Only the check sees the kind of a key; a list that reaches evaluation is
  // refused there too.
  ev.fields = MapStr{{"l", base::ValueList{1}}};
  // v('l') has no fixed type at check time, so the check lets it pass, and the error arrives
  // without the "check: " prefix.
  EXPECT_EQ(std::get<std::string>(eval("{v('l'): 1}")), "unsupported map key: v(l)");
}

TEST_F(Eval, ConditionFamilies) {
  ev.fields = MapStr{{"a", 1}};
  // Every true pair runs in order and sees what earlier actions changed.
  ASSERT_TRUE(run("e_if(v('a') == 1, e_set('a', 2), v('a') == 2, e_set('b', 'seen'), false, e_set('c', 1))"));
  // a was 1: the first pair sets it to 2, which makes the third argument true, so b is set as
  // well.
  EXPECT_EQ(get("a"), base::Value(2));
  EXPECT_EQ(get("b"), base::Value("seen"));
  EXPECT_EQ(get("c"), base::Value("<missing>"));

  ASSERT_TRUE(run("e_switch(true, e_set('s', 1), true, e_set('s', 2))"));
  EXPECT_EQ(get("s"), base::Value(1));
  ASSERT_TRUE(run("e_switch(false, e_set('t', 1), e_set('t', 'third'))"));
  // With three arguments the last has no condition and acts as the fallback.
  EXPECT_EQ(get("t"), base::Value("third"));
  ASSERT_TRUE(run("e_switch(false, e_set('u', 1), default=e_set('u', 'default'))"));
  // The named fallback evaluates to a DefaultArgs; what comes out must be the action's own empty
  // result, or the statement would fail for yielding a value.
  EXPECT_EQ(get("u"), base::Value("default"));
  ASSERT_TRUE(run("e_switch(true, e_set('w', 1), default=e_set('w', 'default'))"));
  // The fallback would overwrite w if it were evaluated too.
  EXPECT_EQ(get("w"), base::Value(1));

  // a is 2 by now, so a > 1 takes the first branch and a > 5 the second.
  ASSERT_TRUE(run("e_if_else(v('a') > 1, e_set('ie', 'then'), e_set('ie', 'else'))"));
  EXPECT_EQ(get("ie"), base::Value("then"));
  ASSERT_TRUE(run("e_if_else(v('a') > 5, e_set('ie', 'then'), e_set('ie', 'else'))"));
  EXPECT_EQ(get("ie"), base::Value("else"));

  ASSERT_TRUE(run("e_compose(e_set('c1', 1), e_set('c2', 2))"));
  EXPECT_EQ(get("c2"), base::Value(2));
  // Unchecked: the second argument yields a value after the first has run.
  auto st = run("e_compose(e_set('c3', 1), v('a'))", false);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "e_compose function args must be global function");
  EXPECT_EQ(get("c3"), base::Value(1));

  // A failing action ends the statement; its earlier effects stay.
  st = run("e_if(true, e_set('d', 1), true, e_rename('nope', 'x'), true, e_set('e', 1))");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "key not found");
  EXPECT_EQ(get("d"), base::Value(1));
  EXPECT_EQ(get("e"), base::Value("<missing>"));

  // A drop request travels up unchanged.
  st = run("e_if(true, e_drop())");
  ASSERT_FALSE(st);
  EXPECT_TRUE(model::IsDropEvent(st.error()));
}

TEST_F(Eval, CountsAreCheckedAtEveryEvaluation) {
  // 51 pairs make 102 arguments, two over the limit of 100. The check passes this program, so the
  // count has to be refused at evaluation.
  std::string program = "e_if(";
  for (int i = 0; i < 51; ++i) program += (i ? ", " : "") + std::string("true, e_set('a', 1)");
  program += ")";
  auto parsed = ast::Parse(program);
  ASSERT_TRUE(parsed);
  ASSERT_TRUE(CheckAndRewriteProcessExpression(nullptr, **parsed));
  // Running one tree three times shows that the refusal repeats with the same text.
  for (int i = 0; i < 3; ++i) {
    auto st = ResolveProcessExpression(view, **parsed);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Text(), "function[e_if] not matched args with min: 2, max: 100, actual: 102");
  }
  // All 51 conditions are true, so the missing field shows that the count was tested before the
  // first action.
  EXPECT_EQ(get("a"), base::Value("<missing>"));

  // Unchecked statements meet the evaluator's own counts.
  struct Case {
    std::string statement, want;
  } cases[] = {
      {"e_if(true)", "function[e_if] not matched args with min: 2, max: 100, actual: 1"},
      {"e_if_else(true, e_set('a', 1))", "function[e_if_else] not matched args with min: 3, max: 3, actual: 2"},
      {"e_switch()", "function[e_switch] not matched args with min: 2, max: 101, actual: 0"},
      {"e_compose()", "function[e_compose] not matched args with min: 1, max: 101, actual: 0"},
      {"v('a', default=1)", "first function must be global function in any row"},
      {"e_set('a', 1, 'b')", "function[e_set] not matched args with min: 4, max: 4, actual: 3"},
      {"e_nope()", "function[e_nope] not found"},
  };
  // The three-argument e_set is refused by the function itself, as the evaluator counts arguments
  // just for the Condition family. The v row fails because it yields its default, 1, and a
  // statement must not yield a value.
  for (const Case& c : cases) {
    auto st = run(c.statement, false);
    ASSERT_FALSE(st) << c.statement;
    EXPECT_EQ(st.error().Text(), c.want);
  }
}

TEST_F(Eval, HandBuiltTrees) {
  // An identifier evaluates to its own text: comparing two compares names.
  ev.fields = MapStr{{"a", 1}, {"b", 1}};
  std::vector<ast::ExprPtr> args;
  args.push_back(ast::MakeNode<ast::SQLVal>(ast::ValType::kStrVal, "same"));
  args.push_back(ast::MakeNode<ast::ComparisonExpr>("==", ast::MakeNode<ast::ColIdent>("a"), ast::MakeNode<ast::ColIdent>("b")));
  args.push_back(ast::MakeNode<ast::SQLVal>(ast::ValType::kStrVal, "names"));
  args.push_back(ast::MakeNode<ast::ComparisonExpr>("==", ast::MakeNode<ast::ColIdent>("a"), ast::MakeNode<ast::ColIdent>("a")));
  ast::Process p(ast::MakeNode<ast::FuncExpr>(ast::ColIdent("e_set"), std::move(args)));
  ASSERT_TRUE(CheckAndRewriteProcessExpression(nullptr, p));
  ASSERT_TRUE(ResolveProcessExpression(view, p));
  // Both fields hold 1, so comparing field contents would give true here.
  EXPECT_EQ(get("same"), base::Value(false));
  EXPECT_EQ(get("names"), base::Value(true));

  // A bare identifier is accepted as the first condition of e_if, not as a
  // later one: it ends the repeating part.
  auto ifWith = [](bool second) {
    // Builds e_if with one pair whose condition is the identifier, or with two pairs where it is
    // the second condition.
    std::vector<ast::ExprPtr> a;
    // Makes a new node at each call, since a node is moved into the tree that takes it.
    auto set = [] {
      std::vector<ast::ExprPtr> s;
      s.push_back(ast::MakeNode<ast::SQLVal>(ast::ValType::kStrVal, "x"));
      s.push_back(ast::MakeNode<ast::SQLVal>(ast::ValType::kIntVal, "1"));
      return ast::MakeNode<ast::FuncExpr>(ast::ColIdent("e_set"), std::move(s));
    };
    a.push_back(second ? ast::ExprPtr(ast::MakeNode<ast::BoolVal>(true)) : ast::ExprPtr(ast::MakeNode<ast::ColIdent>("flag")));
    a.push_back(set());
    if (second) {
      a.push_back(ast::MakeNode<ast::ColIdent>("flag"));
      a.push_back(set());
    }
    return ast::Process(ast::MakeNode<ast::FuncExpr>(ast::ColIdent("e_if"), std::move(a)));
  };
  ast::Process first = ifWith(false);
  EXPECT_TRUE(CheckAndRewriteProcessExpression(nullptr, first));
  ast::Process later = ifWith(true);
  // The first pair was matched, and the two arguments after it were left over.
  EXPECT_EQ(CheckAndRewriteProcessExpression(nullptr, later).error().Text(),
            "function[e_if] not matched args with expected: 2, actual: 4");

  // Literal kinds the parser never makes.
  std::vector<ast::ExprPtr> hex;
  hex.push_back(ast::MakeNode<ast::SQLVal>(ast::ValType::kStrVal, "h"));
  hex.push_back(ast::MakeNode<ast::SQLVal>(ast::ValType::kHexNum, "0x1F"));
  ast::Process h(ast::MakeNode<ast::FuncExpr>(ast::ColIdent("e_set"), std::move(hex)));
  // The check reads literals too, so both stages give the same message.
  EXPECT_EQ(CheckAndRewriteProcessExpression(nullptr, h).error().Text(), "unsupported literal value 0x1F");
  EXPECT_EQ(ResolveProcessExpression(view, h).error().Text(), "unsupported literal value 0x1F");

  // A statement that is no Process.
  ast::BoolVal b(true);
  EXPECT_EQ(ResolveProcessExpression(view, b).error().Text(), "ast type isn't Process");
  EXPECT_EQ(CheckAndRewriteProcessExpression(nullptr, b).error().Text(), "ast type isn't Process");

  // A tree deeper than the parser builds is refused, not walked.
  ast::ExprPtr deep = ast::MakeNode<ast::BoolVal>(true);
  // Each round wraps the tree in another NotExpr, which makes it over 5000 levels deep.
  for (int i = 0; i < 5000; ++i) deep = ast::MakeNode<ast::NotExpr>(std::move(deep));
  std::vector<ast::ExprPtr> d;
  d.push_back(ast::MakeNode<ast::SQLVal>(ast::ValType::kStrVal, "d"));
  d.push_back(std::move(deep));
  ast::Process dp(ast::MakeNode<ast::FuncExpr>(ast::ColIdent("e_set"), std::move(d)));
  EXPECT_EQ(CheckAndRewriteProcessExpression(nullptr, dp).error().Text(), "max nesting level reached");
  EXPECT_EQ(ResolveProcessExpression(view, dp).error().Text(), "max nesting level reached");
}

// The deepest statements the parser builds are checked and evaluated on an
// ordinary thread's stack.
TEST_F(Eval, DeepestParsedStatements) {
  // "1 + 1 + 1" groups to the left, so each further "+" adds a level: 990 of them give a tree of
  // roughly that depth.
  std::string sum = "1";
  for (int i = 0; i < 990; ++i) sum += " + 1";
  std::string nots;
  for (int i = 0; i < 990; ++i) nots += "not ";
  for (const std::string& expr : {sum, nots + "true"}) {
    auto parsed = ast::Parse("e_set('r', " + expr + ")");
    ASSERT_TRUE(parsed) << parsed.error().Text();
    // Guards the test itself: a parser that built flatter trees would leave nothing to prove here.
    ASSERT_GT((*parsed)->depth(), 900);
    // Filled in by the worker and asserted after the join, because an ASSERT inside the lambda
    // would return from the lambda alone.
    base::Status checked, evaluated;
    // Capturing by reference relies on the join below: parsed and both statuses outlive the
    // thread.
    std::thread worker([&] {
      checked = CheckAndRewriteProcessExpression(nullptr, **parsed);
      evaluated = ResolveProcessExpression(view, **parsed);
    });
    worker.join();
    ASSERT_TRUE(checked) << checked.error().Text();
    ASSERT_TRUE(evaluated) << evaluated.error().Text();
  }
  EXPECT_EQ(get("r"), base::Value(true));  // an even number of "not"
}

TEST_F(Eval, ExceptionsBecomeTheStatementsError) {
  // The body throws a std::runtime_error for 1 and an int for anything else, one for each catch
  // block of ResolveProcessExpression.
  ASSERT_TRUE(functions::RegisterForTesting(
      "t_throw", model::FunctionMeta{model::FunctionType::kField, {{ast::IntArgsReturnValueType}}, {}, {},
                                     ast::NullArgsReturnValueType,
                                     [](model::Event&, std::span<const ast::Value> args) -> base::Result<ast::Value> {
                                       if (*args[0].IfInt() == 1) throw std::runtime_error("body failed");
                                       throw 42;
                                     }}));
  EXPECT_EQ(run("t_throw(1)").error().Text(), "body failed");
  EXPECT_EQ(run("t_throw(2)").error().Text(), "unknown failure");
}

TEST(Check, StatementTable) {
  registerStandIns();
  // want is the expected compile error, empty when the program compiles. Argument positions in the
  // messages count from 1.
  struct Case {
    // A tuple takes the type of its first item. [1, 2.5] counts as uniform because Int and Float
    // fit each other, [true, 'x'] because Bool takes a text, and [1, 'x'] doesn't. 1 + 'x'
    // compiles although evaluating it fails.
    std::string program, want;
  } cases[] = {
      {"e_if(v('a') == 1, e_set('b', 'x'))", ""},
      {"v('a')", "first function must be global function in any row"},
      {"e_if(true, e_set('a', 1), 'x', e_set('b', 1))", "function[e_if] not matched args with expected: 2, actual: 4"},
      {"e_if(true)", "function[e_if] not matched args with expected: 2, actual: 1"},
      {"e_if(1, e_set('a', 1))", ""},  // a Bool position takes every kind but Null
      {"e_if(null, e_set('a', 1))",
       "function[e_if] invalid arg type on 1th position with expected:[ast.Bool] but actual: ast.Null"},
      {"e_if(true, v('a'))", "function[e_if] invalid arg type on 2th position with expected:[ast.Null] but actual: interface {}"},
      {"e_set('a', [1, 'x'])", "tuple item type must be same"},
      // The tuple itself passes; a tuple fits only a tuple entry.
      {"e_set('a', [1, 2.5])", "function[e_set] invalid arg type on 2th position with expected:[interface {}] but actual: __tuple=ast.Int"},
      {"e_set('a', [true, 'x'])", "function[e_set] invalid arg type on 2th position with expected:[interface {}] but actual: __tuple=ast.Bool"},
      {"e_dict_map({'a': 1}, ['x', 'y'], 'out')", ""},
      {"e_set('a', null)", "function[e_set] invalid arg type on 2th position with expected:[interface {}] but actual: ast.Null"},
      {"e_set('a', 9223372036854775807)", ""},
      {"e_set('a', 9223372036854775808)", "number 9223372036854775808 out of range"},
      {"e_set('a', -9223372036854775808)", ""},
      {"e_set('a', -9223372036854775809)", "number -9223372036854775809 out of range"},
      {"e_set('a', 1e999)", "number 1e999 out of range"},
      {"e_set('a', not null)", "check not logic expression arg type: ast.Null error"},
      {"e_set('a', null and true)", "check and logic expression left arg type: ast.Null error"},
      {"e_set('a', true or null)", "check or logic expression right arg type: ast.Null error"},
      {"e_set('a', null + 1)",
       "binary left expression type: ast.Null error with expected: [ast.Int ast.Float interface {}]"},
      {"e_set('a', 1 * [1])",
       "binary right expression type: __tuple=ast.Int error with expected: [ast.Int ast.Float interface {}]"},
      {"e_set('a', 1 + 'x')", ""},
      {"e_set('a', {[1]: 2})", "unsupported map key: [1]"},
      {"e_set('a', {{'k': 1}: 2})", "unsupported map key: k:1"},
      {"e_set('a', {'k': [1]})", ""},
      {"e_nope()", "function[e_nope] not found"},
      {"E_SET('a', 1)", "function[E_SET] not found"},
      {"e_set('a', e_nope())", "function[e_nope] not found"},
      {"e_set(1, 1)", "function[e_set] invalid arg type on 1th position with expected:[ast.String] but actual: ast.Int"},
      {"e_set('a', 1, 'b', 2, mode='fill')", ""},
      // A cut-off pair reads as the optional mode by position; evaluation refuses it.
      {"e_set('a', 1, 'b')", ""},
      {"e_set('a', 1, mode=1)", "function[e_set] invalid arg type on 3th position with expected:mode=ast.String but actual: mode=ast.Int"},
      {"e_switch(true, e_set('a', 1), e_set('b', 1))", ""},
      {"e_switch(true, e_set('a', 1), default=e_set('b', 1))", ""},
      {"e_switch(true, e_set('a', 1), other=e_set('b', 1))",
       "function[e_switch] invalid arg type on 3th position with expected:default=ast.Null but actual: other=ast.Null"},
      {"e_drop(condition=v('x') == 1)", ""},
      {"e_drop(cond=true)", "function[e_drop] invalid arg type on 1th position with expected:condition=ast.Bool but actual: cond=ast.Bool"},
      {"e_drop(true, true)", "function[e_drop] not matched args with expected: 1, actual: 2"},
      {"e_drop_fields('a', 'b', regex=true)", ""},
      {"e_rename('a', 'b', 'c', 'd')", ""},
      {"e_rename('a', 'b', 'c')", ""},  // a Bool position takes a text
      {"e_rename('a', 'b', null)", "function[e_rename] invalid arg type on 3th position with expected:ast.Bool but actual: ast.Null"},
      {"v('a', 'b')", "first function must be global function in any row"},
      {"t_opts('s', 'x', 5)", ""},
      {"t_opts('s', a='x', b=5)", ""},
      {"t_opts('s', a='x', a='y')", "function[t_opts] invalid arg type on 3th position with expected:b=ast.Int but actual: a=ast.String"},
      {"t_opts('s', a='x', 5)", "function[t_opts] invalid arg type on 3th position with expected:b=ast.Int but actual: ast.Int"},
      {"t_opts('s', 5)", "function[t_opts] invalid arg type on 2th position with expected:ast.String but actual: ast.Int"},
      {"t_opts('s', [{'k': 1}])", ""},
      {"t_opts('s', any=[{'k': 1}])", ""},
      {"t_opts('s', [{'k': 1}], [{'k': 2}])",
       "function[t_opts] invalid arg type on 3th position with expected:b=ast.Int but actual: __tuple=ast.Map"},
      {"t_opts('s', [{'k': 1}], 'x')", "function[t_opts] invalid arg type on 3th position with expected:b=ast.Int but actual: ast.String"},
      {"t_opts('s', [1, 2])", "function[t_opts] invalid arg type on 2th position with expected:a=ast.String but actual: __tuple=ast.Int"},
      {"t_opts('s', 'x', 5, a='y', b=1)", "function[t_opts] not matched args with expected: 4, actual: 5"},
      {"e_dict_map({'a': 1}, ['x', 'y'], 'out')", ""},
      {"e_dict_map({'a': 1}, 'x', 'out', case_insensitive=false, missing='m')", ""},
      {"e_set('a', 1)\ne_set(", "parse dsl failed with dsl: e_set(, error: invalid argument syntax error at position 7"},
  };
  // Optional t_opts arguments are matched at their place: a='x', a='y' fails because the third
  // place expects b. One required and three optional arguments make 4 at most, so five are refused
  // by count. In the last row "e_set(" has 6 characters, so position 7 is just past its end.
  for (const Case& c : cases) EXPECT_EQ(compileError(c.program), c.want) << c.program;
}

TEST(Check, DescriptorRules) {
  using ast::ArgsReturnValueType;
  using ast::ValueType;
  // A default-built Descriptor carries no type; it matches Null in both directions but not a
  // String.
  const Descriptor none;
  const Descriptor null = ast::NullArgsReturnValueType, b = ast::BoolArgsReturnValueType,
                   i = ast::IntArgsReturnValueType, f = ast::FloatArgsReturnValueType,
                   s = ast::StringArgsReturnValueType, any = ast::AnyArgsReturnValueType,
                   m = ast::MapArgsReturnValueType, st = ast::StringTupleArgsReturnValueType;
  struct Case {
    // left is the expected type and right the actual one. The rule isn't symmetric: Bool takes a
    // text, but String doesn't take a Bool. The "interface {}" descriptor fits String and Map but
    // not Null, and a tuple of texts doesn't take a single text.
    Descriptor left, right;
    bool want;
  } cases[] = {
      {none, none, true}, {none, null, true}, {null, none, true}, {none, s, false},
      {st, s, false},     {null, null, true}, {null, any, false}, {any, null, false},
      {s, any, true},     {any, m, true},     {b, s, true},       {s, b, false},
      {i, f, true},       {f, i, true},       {s, m, false},      {m, m, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(CheckArgsReturnValueTypeEqual(c.left, c.right), c.want)
        << DescriptorText(c.left) << " <- " << DescriptorText(c.right);
  }
  // Same form as the "expected:[...]" lists in the check errors, with a blank between
  // alternatives.
  EXPECT_EQ(DescriptorListText(std::vector<ArgsReturnValueType>{ast::StringArgsReturnValueType,
                                                                 ast::StringTupleArgsReturnValueType}),
            "[ast.String __tuple=ast.String]");
}

TEST(Compile, SplittingAndTrimming) {
  // Gives the number of compiled statements, or the error text.
  auto count = [](std::string_view dsl, std::string_view sep) -> std::variant<std::size_t, std::string> {
    auto st = ParseDSLWithOptimized(nullptr, dsl, sep);
    if (!st) return st.error().Text();
    return st->size();
  };
  using R = std::variant<std::size_t, std::string>;
  // Splitting at the newline gives five pieces; the three blank ones are dropped.
  EXPECT_EQ(count("e_set('a', 1)\n\n   \n\te_set('b', 2)\n", "\n"), R(std::size_t{2}));
  // Splitting leaves the carriage return at the end of each piece, and trimming removes it.
  EXPECT_EQ(count("e_set('a', 1)\r\ne_set('b', 2)\r\n", "\n"), R(std::size_t{2}));
  // The newline inside the second call isn't a separator here and counts as ordinary blank space.
  EXPECT_EQ(count("e_set('a', 1);e_set('b',\n 2)", ";"), R(std::size_t{2}));
  EXPECT_EQ(count("", "\n"), R(std::size_t{0}));
  EXPECT_EQ(count(" \n \n", "\n"), R(std::size_t{0}));
  // Trimming covers Unicode blanks as well: no-break space, ideographic space and line separator.
  // The second piece is a lone U+2028 and so counts as empty.
  EXPECT_EQ(count("\u00a0e_set('a', 1)\u3000\n\u2028", "\n"), R(std::size_t{1}));
  // An empty separator makes every character a statement.
  EXPECT_EQ(count("  ", ""), R(std::size_t{0}));
  EXPECT_EQ(count("ab", ""), R(std::string("parse dsl failed with dsl: a, error: invalid argument syntax error at position 2")));
  auto two = ParseDSLWithOptimized(nullptr, "e_set('a', 1)\r\n e_drop_fields('b') ", "\n");
  ASSERT_TRUE(two);
  EXPECT_EQ(ast::PrintAstNode((*two)[1].get()), "e_drop_fields(b) ");
}

TEST(Compile, RewriteRegistersLiteralMapsOnlyWhenAsked) {
  registerStandIns();
  // One map sits inside e_if and the other at the top level, so the rewrite has to reach nested
  // calls.
  const std::string program = "e_if(true, e_dict_map({'GET': 1, 'x': 2}, 'src', 'dst'))\ne_dict_map({'a': 1}, 'src', 'dst')";
  // The context's name is the key under which its maps are registered; the flag turns the rewrite
  // on.
  const model::DSLContext off{"rw-off", false};
  auto plain = ParseDSLWithOptimized(&off, program, "\n");
  ASSERT_TRUE(plain);
  EXPECT_TRUE(resource::Registered("rw-off").empty());
  EXPECT_NE(ast::PrintAstNode((*plain)[0].get()).find("GET"), std::string::npos);

  const model::DSLContext on{"rw-on", true};
  auto rewritten = ParseDSLWithOptimized(&on, program, "\n");
  ASSERT_TRUE(rewritten);
  const auto ids = resource::Registered("rw-on");
  // Ids follow source order: ids[0] is the map inside e_if, ids[1] the one of the second
  // statement.
  ASSERT_EQ(ids.size(), 2u);
  const std::string text = ast::PrintAstNode((*rewritten)[0].get());
  EXPECT_EQ(text.find("GET"), std::string::npos) << text;
  EXPECT_NE(text.find(ids[0]), std::string::npos) << text;
  // The key was written 'GET', and a lower-case lookup finds it.
  EXPECT_EQ(resource::GetMapValue(ids[0], "get"), base::Value(1));
  EXPECT_EQ(resource::GetMapValue(ids[1], "a"), base::Value(1));
  // Removes the maps by the context's name; an id kept from before then finds nothing.
  resource::UnRegister("rw-on");
  EXPECT_EQ(resource::GetMapValue(ids[0], "get"), std::nullopt);
}

}  // namespace
}  // namespace dsl::executor
