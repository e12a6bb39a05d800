/*
 * Pins the filter from parsing to use in a reader chain. Make builds a filter with no reader below
 * it, so the parsing and evaluation tests look at its lists or call Filter directly, while the
 * last test reads through Next. An evaluation failure shows up in two places: the returned status
 * carries only the general ErrExecLineFilter, and the specific reason goes to the log. That is why
 * the tests that evaluate hold a logp::Capture and compare log text as well as statuses.
 */
#include "keelson/reader/filter/filter.h"

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "keelson/logp/capture.h"
#include "keelson/reader/readertest/readertest.h"

namespace keelson::reader::filter {
namespace {

using ::testing::Contains;
using ::testing::HasSubstr;

// Reports a construction failure with its text, then returns null. EXPECT does not stop the test
// and the callers dereference the result unchecked, so pass only expressions that construct;
// refused ones belong in ConstructionErrors.
std::shared_ptr<FilterReader> Make(std::string expr) {
  auto r = NewFilterReader(nullptr, Config{std::move(expr)});
  EXPECT_TRUE(r) << (r ? "" : r.error().Text());
  return r ? *r : nullptr;
}

// Puts the space before each item once out has text, so there is none at the end. Spaces inside an
// item look the same as separators.
std::string Join(const std::vector<std::string>& v) {
  std::string out;
  for (const auto& s : v) out += (out.empty() ? "" : " ") + s;
  return out;
}

TEST(Filter, TokensAndPostfix) {
  auto r = Make(R"(($level = "ERROR  x" || $code >= 500) && !($path != health))");
  // The quotes stay in the token and the two spaces inside them survive, while parentheses and !
  // become tokens of their own without spaces around them.
  EXPECT_EQ(Join(r->tokenList()), R"(( $level = "ERROR  x" || $code >= 500 ) && ! ( $path != health ))");
  // Operands keep their order and each operator follows its operands, so the parentheses are gone:
  // the || group comes first, then the negated comparison, and the outer && closes the list.
  EXPECT_EQ(Join(r->postfixList()), R"($level "ERROR  x" = $code 500 >= || $path health != ! &&)");
  // A tab is part of the neighbouring word; a quote inside a word too.
  r = Make("$a\t= x\"y");
  // Compared as a list, since the joined text would not prove where one token ends and the next
  // begins.
  EXPECT_EQ(r->tokenList(), (std::vector<std::string>{"$a\t", "=", "x\"y"}));
}

// The prefix of each text names the step that refused the expression: tokenizer, validate exp or
// validate postfix exp. Operands are numbered and listed from the right: in "x && $b" the x is
// operand 2, and "a = b" is reported as (b, a). "!$a = 1" fails because ! binds tighter than =,
// which leaves a boolean, not a string, on the left of the comparison.
TEST(Filter, ConstructionErrors) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"$a == 1", "init filter reader error while tokenizer: invalid operator: =="},
      {"$a =< 1", "init filter reader error while tokenizer: invalid operator: =<"},
      {"$a = 1 & $b = 2", "init filter reader error while tokenizer: wrong logical operator &, should be &&: $a = 1 & $b = 2"},
      {"$a = 1 | $b = 2", "init filter reader error while tokenizer: wrong logical operator |, should be ||: $a = 1 | $b = 2"},
      {"$a = 1 &", "init filter reader error while tokenizer: wrong expr end at & : $a = 1 &"},
      {"$a =", "init filter reader error while tokenizer: wrong expr end at = :$a ="},
      {"$a <", "init filter reader error while tokenizer: wrong expr end at < : $a <"},
      {"$a >", "init filter reader error while tokenizer: wrong expr end at > : $a >"},
      {"$a !", "init filter reader error while tokenizer: wrong expr end at ! : $a !"},
      {"$a = \"x", "init filter reader error while tokenizer: missing \" in expr: $a = \"x"},
      {"($a = 1", "init filter reader error while validate exp: the number of '(' is more than ')'"},
      {"$a = 1)", "init filter reader error while validate exp: the number of '(' is less than ')'"},
      {") $a = 1", "init filter reader error while validate exp: the number of '(' is less than ')'"},
      {"$flag", "init filter reader error while validate postfix exp: wrong postfix expression: [$flag]"},
      {"", "init filter reader error while validate postfix exp: wrong postfix expression: []"},
      {"$msg = disk full", "init filter reader error while validate postfix exp: one of operands (full, disk) must be a key of json has prefix $"},
      {"!$a = 1", "init filter reader error while validate postfix exp: operand 2 should be a string"},
      {"a = b", "init filter reader error while validate postfix exp: one of operands (b, a) must be a key of json has prefix $"},
      {"1 > 2", "init filter reader error while validate postfix exp: one of operands (2, 1) must be a key of json has prefix $"},
      {"$a = $b", "init filter reader error while validate postfix exp: only one of operands ($b, $a) may be a key of json has prefix $"},
      {"$a < $b", "init filter reader error while validate postfix exp: only one of operands ($b, $a) may be a key of json has prefix $"},
      {"$a > x", "init filter reader error while validate postfix exp: operand 1 should be a numeric: x"},
      {"&&", "init filter reader error while validate postfix exp: operand 1 has wrong type for logical operate: "},
      {"!()", "init filter reader error while validate postfix exp: operand 1 has wrong type for logical operate: "},
      {"!!($a = 1)", "init filter reader error while validate postfix exp: operand 1 has wrong type for logical operate: "},
      {"x && $b", "init filter reader error while validate postfix exp: logical operand 2 must a key of json has prefix $: x"},
      {"$b && x", "init filter reader error while validate postfix exp: logical operand 1 must a key of json has prefix $: x"},
  };
  for (const auto& [expr, want] : cases) {
    auto r = NewFilterReader(nullptr, Config{expr});
    // ASSERT rather than EXPECT, because r.error() on the next line needs a failed result. A wrong
    // text only marks its own case and the loop goes on.
    ASSERT_FALSE(r) << expr;
    EXPECT_EQ(r.error().Text(), want) << expr;
  }
  // Bare keys are accepted as operands of a logical operator, although "$flag" alone is refused in
  // the table above.
  EXPECT_TRUE(NewFilterReader(nullptr, Config{"$flag && $other"}));
  EXPECT_TRUE(NewFilterReader(nullptr, Config{"&& $flag"}));
}

// "pass", "filtered" or the evaluation error's log text.
std::string Eval(const std::string& expr, const common::MapStr& fields, logp::Capture& logs) {
  // A new filter for each call also brings a new throttle_, so the eleven failing evaluations in
  // the test below do not share one allowance of ten log lines.
  auto r = Make(expr);
  auto [out, st] = r->Filter(fields);
  // Equal handles mean that the caller's own map comes back, not a copy, whatever the outcome.
  EXPECT_EQ(out.Handle(), fields.Handle());
  if (st) return "pass";
  if (st.error().Is(ErrLineFiltered())) return "filtered";
  EXPECT_TRUE(st.error().Is(ErrExecLineFilter()));
  const auto msgs = logs.Messages();
  // The capture is shared by all calls and keeps growing, so the newest message is the one to
  // compare.
  return msgs.empty() ? "exec" : msgs.back();
}

TEST(Filter, Evaluation) {
  logp::Capture logs;
  using M = common::MapStr;
  struct Case {
    std::string expr;
    M fields;
    std::string want;
  };
  // The first two rows fix that && binds before ||: with a=1, b=0, c=0 the second passes as 1 ||
  // (0 && 0), where grouping from the left would filter it. Further down, the type of the field
  // decides how a literal is read: 503 and 503.5 satisfy >= 500, the text "503" does not, and an
  // integer field turns 1.5 into an error. On text, = searches for a pattern, so a whole match
  // needs ^ and $. Both sides of || are evaluated, so a bad $other fails the line even when $flag
  // is true.
  const std::vector<Case> cases = {
      {"$a = 1 && $b = 2 || $c = 3", M{{"a", 0}, {"b", 2}, {"c", 3}}, "pass"},
      {"$a = 1 || $b = 2 && $c = 3", M{{"a", 1}, {"b", 0}, {"c", 0}}, "pass"},
      {"$a = 1 || $b = 2 && $c = 3", M{{"a", 0}, {"b", 2}, {"c", 0}}, "filtered"},
      {R"($level = "ERROR")", M{{"level", "ERROR_DISK"}}, "pass"},
      {R"($level = "^ERROR$")", M{{"level", "ERROR_DISK"}}, "filtered"},
      {R"($level = "^ERROR$")", M{{"level", "ERROR"}}, "pass"},
      {R"($level = "ERROR")", M{{"level", "error"}}, "filtered"},
      {R"($level != "ERROR")", M{{"level", "error"}}, "pass"},
      {R"($msg = "disk full")", M{{"msg", "the disk full now"}}, "pass"},
      {"$code >= 500", M{{"code", 503}}, "pass"},
      {"$code >= 500", M{{"code", "503"}}, "filtered"},
      {"$code >= 500", M{{"code", 503.5}}, "pass"},
      {"$code >= 500", M{{"code", 499}}, "filtered"},
      {"500 <= $code", M{{"code", 503}}, "pass"},  // mirrored
      {"5 < $a", M{{"a", 7}}, "pass"},
      {"5 < $a", M{{"a", 3}}, "filtered"},
      {"$a < 5", M{{"a", 3}}, "pass"},
      {"$n > 1.5", M{{"n", 2}}, "traversal postfix expression error: invalid integer \"1.5\""},
      {R"($n = "5")", M{{"n", 5}}, "traversal postfix expression error: invalid integer \"\\\"5\\\"\""},
      {"$n = 5", M{{"n", 5}}, "pass"},
      {"$f = 2.5", M{{"f", 2.5}}, "pass"},
      {"$b = true", M{{"b", true}}, "pass"},
      {"$b != T", M{{"b", true}}, "filtered"},
      {R"($level = "x")", M{{"other", 1}}, "traversal postfix expression error: $level: key not found"},
      {R"($level = "x")", M{{"level", nullptr}}, "traversal postfix expression error: wrong type for equal operate: "},
      {R"($level != "x")", M{{"level", nullptr}}, "traversal postfix expression error: wrong type for not equal operate: "},
      {R"($a.b = "x")", M{{"a", base::Value(base::ValueMap{{"b", "xyz"}})}}, "pass"},
      {"$flag && $other", M{{"flag", true}, {"other", true}}, "pass"},
      {"$flag && $other", M{{"flag", true}, {"other", "yes"}}, "traversal postfix expression error: value must be type bool, not string"},
      {"$flag || $other", M{{"flag", true}, {"other", 1}}, "traversal postfix expression error: value must be type bool, not int64"},
      {"$flag || $other", M{{"flag", true}}, "traversal postfix expression error: $other: key not found"},
      {"!$flag", M{{"flag", 1.5}}, "traversal postfix expression error: NOT value must be type bool, not float64"},
      {"!$flag", M{{"flag", false}}, "pass"},
      {"&& $flag", M{{"flag", true}}, "filtered"},
      {"!($a = 1)", M{{"a", 2}}, "pass"},
      {R"($a = "(")", M{{"a", "x"}}, "traversal postfix expression error: error parsing regexp: group is not closed: `(`"},
      {"$x > 1", M{{"x", "text"}}, "filtered"},  // no order on texts, and no error
  };
  for (const auto& c : cases) EXPECT_EQ(Eval(c.expr, c.fields, logs), c.want) << c.expr;
  // Absent fields act as empty.
  EXPECT_EQ(Eval("$a = 1", common::MapStr(nullptr), logs), "traversal postfix expression error: $a: key not found");
}

// Each of the five lines takes a different path: no "json" map, a match, no match, a missing key,
// and an error from the reader below.
TEST(FilterReader, Stage) {
  logp::Capture logs;
  auto below = std::make_shared<readertest::Lines>();
  below->Add("plain").Add("ok").Add("drop").Add("bad").Add("end", base::Error("read failed"));
  // Put decoded maps on the lines as the decoder stage would.
  class Json final : public Reader {
   public:
    explicit Json(std::shared_ptr<Reader> r) : r_(std::move(r)) {}
    base::Status Next(Message& m) override {
      // The read has to come first, since the choice of map depends on the content it fills in.
      // The status from below is handed on unchanged.
      auto st = r_->Next(m);
      const std::string c(m.content.str());
      if (c == "ok") m.fields = common::MapStr{{"json", base::Value(base::ValueMap{{"level", "ERROR"}})}};
      if (c == "drop") m.fields = common::MapStr{{"json", base::Value(base::ValueMap{{"level", "INFO"}})}};
      // The map is present but lacks "level", so the expression is evaluated and fails; without
      // any map the line would pass, as "plain" does.
      if (c == "bad") m.fields = common::MapStr{{"json", base::Value(base::ValueMap{})}};
      return st;
    }
    std::shared_ptr<Reader> r_;
  };
  auto r = *NewFilterReader(std::make_shared<Json>(below), Config{R"($level = "ERROR")"});
  std::vector<std::string> got;
  for (int i = 0; i < 5; ++i) {
    // A fresh message for each read, because Json sets fields on three of the lines only and would
    // leave an earlier map in place on the others.
    Message m;
    auto st = r->Next(m);
    got.push_back(std::string(m.content.str()) + ":" + std::to_string(m.bytes) + ":" + (st ? "ok" : st.error().Text()));
  }
  // Content and byte count arrive with every status, so a consumer can step over a skipped line:
  // "drop" counts 5, its four characters and one more for the line end.
  EXPECT_EQ(got, (std::vector<std::string>{"plain:6:ok", "ok:3:ok", "drop:5:line has been filtered",
                                           "bad:4:execute line filter error", "end:4:read failed"}));
  EXPECT_THAT(logs.Messages(), Contains("traversal postfix expression error: $level: key not found"));
}

}  // namespace
}  // namespace keelson::reader::filter
