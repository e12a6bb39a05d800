/*
 * Checks the parts of the language model against each other: error texts and detail lookup, the
 * two event views, and a hand-built function record. The event tests write through the Event
 * interface and then look at the agent's event beneath it, which shows that the view holds no data
 * of its own. The function test runs a body through the same view and reads its effect from the
 * underlying event.
 */
#include <gtest/gtest.h>

#include "dsl/model/errors.h"
#include "dsl/model/event.h"
#include "dsl/model/function.h"
#include "keelson/common/mapstr.h"

namespace dsl::model {
namespace {

// The texts are compared whole, so any change of wording, spacing or the plain "2th" suffix fails
// here.
TEST(Errors, MessagesOfTheSixKinds) {
  struct Case {
    base::Error err;
    std::string want;
  };
  // The two argument-count cases with a maximum of 0 and of -1 cover both sides of the "0 or less"
  // rule that selects the short text.
  const Case cases[] = {
      {ExprTypeNotSupport{"a.b"}.Err(), "expr[a.b] not support"},
      {FunctionNotFoundError{"e_nope"}.Err(), "function[e_nope] not found"},
      {FunctionUnMatchedArgsError{"f", 2, 100, 1}.Err(), "function[f] not matched args with min: 2, max: 100, actual: 1"},
      {FunctionUnMatchedArgsError{"f", 2, 0, 1}.Err(), "function[f] not matched args with expected: 2, actual: 1"},
      {FunctionUnMatchedArgsError{"f", 2, -1, 3}.Err(), "function[f] not matched args with expected: 2, actual: 3"},
      {FunctionArgsTypeError{"f", 2, "x", "y"}.Err(), "function[f] invalid arg type on 2th position with expected:x but actual: y"},
      {FunctionArgsTypeError{"f", 1, "ast.Map", "ast.String"}.Err(),
       "function[f] invalid arg type on 1th position with expected:ast.Map but actual: ast.String"},
      {FunctionArgsValueError{"f"}.Err(), "function[f] invalid arg value"},
      {DropEvent{"e_drop"}.Err(), "function[e_drop] drop event"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.err.Text(), c.want);
}

// The detail is sought by type through the wrapping error: the matching kind comes back with its
// fields, and asking for another kind gives null.
TEST(Errors, KindsTravelAsDetailsThroughWrapping) {
  const base::Error wrapped("statement 2", FunctionArgsTypeError{"e_dict_map", 3, "ast.String", "ast.Int"}.Err());
  const auto* d = wrapped.Detail<FunctionArgsTypeError>();
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->name, "e_dict_map");
  EXPECT_EQ(d->position, 3);
  EXPECT_EQ(d->actual, "ast.Int");
  EXPECT_EQ(wrapped.Detail<DropEvent>(), nullptr);
  EXPECT_FALSE(IsDropEvent(wrapped));
  EXPECT_TRUE(IsDropEvent(base::Error("ctx", DropEvent{"e_drop"}.Err())));
  EXPECT_FALSE(IsDropEvent(base::Error("function[e_drop] drop event")));  // the text alone is no drop
}

TEST(Events, AgentEventRoutesKeysEmptyEventHoldsNothing) {
  keelson::drift::Event ev;
  AgentEvent view(ev);
  Event& e = view;
  ASSERT_TRUE(e.PutValue("a.b", "x"));
  ASSERT_TRUE(e.PutValue("@metadata.k", 1));
  EXPECT_EQ(*e.GetValue("a.b"), base::Value("x"));
  // "@metadata.k" lands in the event's meta under "k", with the prefix removed.
  EXPECT_EQ(ev.meta, (keelson::common::MapStr{{"k", 1}}));
  // Writing "a.b" also makes the parent "a" exist, since the dotted path is stored as nested maps.
  EXPECT_TRUE(*e.HasKey("a"));
  auto missing = e.GetValue("nope");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Text(), "key not found");
  ASSERT_TRUE(e.Delete("a.b"));
  EXPECT_FALSE(*e.HasKey("a.b"));
  EXPECT_FALSE(e.PutValue("@timestamp", "text"));  // the event's own rules hold

  // The write of "a" succeeds but leaves no trace: the key is still absent, and the later read
  // gives null instead of the "key not found" error of the agent's event.
  EmptyEvent empty;
  EXPECT_TRUE(empty.GetValue("a")->IsNull());
  EXPECT_TRUE(empty.PutValue("a", 1)->IsNull());
  EXPECT_FALSE(*empty.HasKey("a"));
  EXPECT_TRUE(empty.Delete("a"));
  EXPECT_TRUE(empty.GetValue("a")->IsNull());
}

TEST(Functions, MetaHoldsDescriptorsAndBody) {
  FunctionMeta meta{
      .type = FunctionType::kMapRich,
      .required_args_type = {{ast::MapArgsReturnValueType}, {ast::StringArgsReturnValueType, ast::StringTupleArgsReturnValueType}},
      .variadic_args_type = {},
      .default_args_type = {{"mode", ast::ValueType::kStringType}},
      .return_type = ast::NullArgsReturnValueType,
      .function = [](Event& ev, std::span<const ast::Value> args) -> base::Result<ast::Value> {
        // The body reports a bad call as an error value; the last check of this test reaches this
        // branch with an empty argument list.
        if (args.empty()) return base::Unexpected(FunctionArgsValueError{"f"}.Err());
        // Int(5) is unwrapped to a plain value before it is stored, so the event ends up with 5
        // under "out".
        if (auto st = ev.PutValue("out", ast::GetValue(args[0])); !st) return base::Unexpected(st.error());
        return ast::Value();
      },
  };
  EXPECT_EQ(FunctionTypeName(meta.type), "MapRich");
  EXPECT_EQ(FunctionTypeName(FunctionType::kFieldValue), "FieldValue");
  // A named-argument descriptor prints as name=type.
  EXPECT_EQ(meta.default_args_type[0].String(), "mode=ast.String");
  keelson::drift::Event ev;
  AgentEvent view(ev);
  const ast::Value args[] = {ast::Value::Int(5)};
  ASSERT_TRUE(meta.function(view, args));
  EXPECT_EQ(*ev.GetValue("out"), base::Value(5));
  EXPECT_FALSE(meta.function(view, {}));
}

}  // namespace
}  // namespace dsl::model
