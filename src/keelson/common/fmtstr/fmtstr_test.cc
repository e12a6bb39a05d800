/*
 * Exercises format strings layer by layer: tokens from Lex, elements from Parse, the errors of
 * CompileEvent, rendering on events, and Unpack. Several tests walk a table of inputs and expected
 * results, and many render against the event that TestEvent builds. Render folds compile and run
 * errors into its result, so that a failing template shows up as a plain text mismatch.
 * CaptureSink collects the log lines for the test that counts warnings.
 */
#include "keelson/common/fmtstr/fmtstr.h"

#include <chrono>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "keelson/common/mapstr.h"
#include "keelson/logp/logp.h"
#include "vine/config.h"

namespace keelson::common::fmtstr {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Unix nanoseconds of a wall-clock time in a zone `offset` seconds east of UTC.
base::Timestamp Wall(int y, unsigned mo, unsigned d, int h, int mi, int s, int ms, int offset) {
  namespace c = std::chrono;
  const c::sys_days date{c::year{y} / c::month{mo} / c::day{d}};
  // Subtracting the offset turns wall time into UTC and may cross a date: 07:08:09 at +28800 gives
  // 25689 - 28800 = -3111 seconds, which is 23:08:09 on the day before.
  const std::int64_t secs = date.time_since_epoch().count() * 86400LL + h * 3600 + mi * 60 + s - offset;
  return {secs * 1'000'000'000LL + ms * 1'000'000LL, offset};
}

drift::Event TestEvent() {
  drift::Event e;
  // Eight hours east of UTC, this stamp falls on 5 March locally but on 4 March in UTC, so output
  // in the wrong zone shows the wrong day.
  e.timestamp = Wall(2024, 3, 5, 7, 8, 9, 123, 8 * 3600);
  (void)e.PutValue("agent.name", "web");
  (void)e.PutValue("n", 5);
  (void)e.PutValue("u", std::numeric_limits<std::uint64_t>::max());
  (void)e.PutValue("neg", -12);
  (void)e.PutValue("t", true);
  (void)e.PutValue("big", 1000000.0);
  (void)e.PutValue("half", 1.5);
  (void)e.PutValue("empty", "");
  (void)e.PutValue("list", base::Value::List({1, 2}));
  (void)e.PutValue("obj.k", "v");
  (void)e.PutValue("when", Wall(2024, 3, 5, 7, 8, 9, 123, 8 * 3600));
  (void)e.PutValue("@metadata.index", "idx");
  // Paths x and y are left unset, and templates that name them take the route for absent fields.
  return e;
}

std::string Render(std::string_view tmpl, const drift::Event& e) {
  auto fs = CompileEvent(tmpl);
  if (!fs) return "compile error: " + fs.error().Text();
  auto s = fs->Run(e);
  if (!s) return "error: " + s.error().Text();
  return *s;
}

class CaptureSink final : public logp::Sink {
 public:
  base::Status Write(std::string_view line) override {
    std::lock_guard lock(mu);
    lines.emplace_back(line);
    return {};
  }
  base::Status Sync() override { return {}; }
  std::mutex mu;
  std::vector<std::string> lines;
};

// Backslashes are gone from the expected tokens: "\%{x}" is the plain text "%{x}", and a lone
// backslash at the end vanishes. An operator token is the colon plus a symbol after it, as ":=" in
// "%{[x]:=a:}".
TEST(FmtstrLexer, BackslashesOperatorsAndPlainText) {
  const Token open{tokOpen, "%{"}, close{tokClose, "}"};
  auto str = [](std::string s) { return Token{tokString, std::move(s)}; };
  auto op = [](std::string s) { return Token{tokOperator, std::move(s)}; };
  struct Case {
    const char* text;
    std::vector<Token> want;
  } cases[] = {
      {"", {}},
      {"50% and %d: }", {str("50% and %d: }")}},
      {"%%{[x]}", {str("%"), open, str("[x]"), close}},
      {"\\%{x}", {str("%{x}")}},
      {"a\\bc\\\\", {str("abc\\")}},
      {"ab\\", {str("ab")}},
      {"%", {str("%")}},
      {"%{[x]:a\\:b\\}}", {open, str("[x]"), op(":"), str("a:b}"), close}},
      {"%{[x]:=a:}", {open, str("[x]"), op(":="), str("a"), op(":"), close}},
      {"%{[x]:!:@:#:&:*:+:<:>:?}",
       {open, str("[x]"), op(":!"), op(":@"), op(":#"), op(":&"), op(":*"), op(":+"), op(":<"), op(":>"),
        op(":?"), close}},
      // A colon that ends the text is plain; so is an unterminated expansion.
      {"%{[x]:", {open, str("[x]:")}},
      {"%{+HH:mm} at", {open, str("+HH"), op(":"), str("mm"), close, str(" at")}},
  };
  for (const auto& c : cases) EXPECT_EQ(Lex(c.text), c.want) << c.text;
}

TEST(FmtstrParse, ExpansionsPairOperatorsWithTheTextAfterThem) {
  // Covers an operator with text, one without, and two pairs. Parse accepts the last; the limit of
  // one operator comes later, in CompileEvent.
  auto parsed = Parse(Lex("a%{[f]:x}%{[f]:}%{[f]:a:b}"));
  ASSERT_TRUE(parsed) << parsed.error().Text();
  EXPECT_THAT(*parsed, ElementsAre(FormatElement(StringElement{"a"}),
                                   FormatElement(VariableElement{"[f]", {{":", "x"}}}),
                                   FormatElement(VariableElement{"[f]", {{":", ""}}}),
                                   FormatElement(VariableElement{"[f]", {{":", "a"}, {":", "b"}}})));
}

// The numbers in the messages are numeric token types, so renumbering TokenType changes the
// expected texts. The value 9 is cast in to reach the default branch of parseVariable.
TEST(FmtstrParse, ErrorsOfTokenSequencesTheLexerNeverProduces) {
  const Token open{tokOpen, "%{"}, close{tokClose, "}"};
  struct Case {
    std::vector<Token> tokens;
    const char* want;
  } cases[] = {
      {{close}, "Token '}'(4) not allowed"},
      {{{tokOperator, ":"}}, "Token ':'(5) not allowed"},
      {{{tokErr, "lexer broke"}}, "lexer broke"},
      {{open, {tokString, "a"}, {tokString, "b"}, close}, "Unexpected string token b, expected operator"},
      {{open, {tokString, "a"}, {static_cast<TokenType>(9), "?"}}, "Unexpected token '?' (9)"},
      {{open, {tokString, "a"}, {tokErr, "bad"}}, "bad"},
  };
  for (const auto& c : cases) {
    auto r = Parse(c.tokens);
    ASSERT_FALSE(r) << c.want;
    EXPECT_EQ(r.error().Text(), c.want);
  }
}

// Parse rejects bad token order, compileExpression an unknown first character, compileField the
// operators and parseEventPath the brackets. "%{[a] [b]}" fails because after "[a]" the rest
// starts with a blank, which is not trimmed between selectors.
TEST(FmtstrCompile, MalformedFormatsNameWhatIsWrong) {
  struct Case {
    const char* tmpl;
    const char* want;
  } cases[] = {
      {"%{}", "empty format expansion"},
      {"%{:x}", "unexpected formatter operator"},
      {"%{[x]", "missing closing '}'"},
      {"%{[x]%{[y]}}", "format string variables can not be nested"},
      {"%{[f]::x}", "Consecutive operator tokens ':'"},
      {"%{[]}", "empty fields selector '[]'"},
      {"%{[x}", "missing closing ']'"},
      {"%{[a]b}", "expected field extractor start with '['"},
      {"%{[a] [b]}", "expected field extractor start with '['"},
      {"%{ [a][b]}", "unsupported format expression \" [a][b]\""},
      {"%{x}", "unsupported format expression \"x\""},
      {"%{[x]:a:b}", "Too many format modifiers given"},
      {"%{[x]:=a}", "unsupported format operator: :="},
      {"%{+yyyy-Q}", "unsupport format 'Q' in timestamp expression"},
      {"%{+'open}", "missing closing ' in timestamp expression"},
  };
  for (const auto& c : cases) {
    auto fs = CompileEvent(c.tmpl);
    ASSERT_FALSE(fs) << c.tmpl;
    EXPECT_EQ(fs.error().Text(), c.want) << c.tmpl;
  }
  // The error must still match its sentinel after passing through Parse, Compile and CompileEvent,
  // not just carry the same text.
  EXPECT_TRUE(CompileEvent("%{[x]%{[y]}}").error().Is(ErrNestedVar()));
}

TEST(FmtstrEval, IndexTemplate) {
  auto fs = CompileEvent("%{[agent.name]}-%{+yyyy.MM.dd}");
  ASSERT_TRUE(fs) << fs.error().Text();
  EXPECT_FALSE(fs->IsConst());
  // The time-stamp expansion is no field, so agent.name is the only one counted.
  EXPECT_EQ(fs->NumFields(), 1u);
  EXPECT_THAT(fs->Fields(), ElementsAre("agent.name"));
  const drift::Event e = TestEvent();
  EXPECT_EQ(fs->Run(e).value(), "web-2024.03.05");
  EXPECT_EQ(fs->RunBytes(e).value(), "web-2024.03.05");
  std::string out = "prefix:";
  ASSERT_TRUE(fs->Eval(out, e));
  EXPECT_EQ(out, "prefix:web-2024.03.05");
}

// In "%{+HH:mm}" the bare colon is an operator, which time-stamp expansions ignore, so the pattern
// is "HH" and gives "07"; "\:" keeps the colon in the pattern. The u value exceeds the signed
// 64-bit range and so checks the unsigned conversion.
TEST(FmtstrEval, TemplatesOnOneEvent) {
  const drift::Event e = TestEvent();
  struct Case {
    const char* tmpl;
    const char* want;
  } cases[] = {
      {"%{[agent][name]}|%{[agent.name]}|%{[agent][name] \t}", "web|web|web"},
      {"%{[x]:none}|%{[x]:}|%{[empty]:none}", "none||none"},
      {"%{[n]:none} %{[t]} %{[big]} %{[half]} %{[neg]}", "5 true 1e+06 1.5 -12"},
      {"%{[u]}", "18446744073709551615"},
      {"%{[obj]}", "{\"k\":\"v\"}"},
      {"%{[@metadata.index]}-%{[@metadata][index]}", "idx-idx"},
      // Time values read as UTC texts ending in Z; patterns use the stamp's
      // own zone.
      {"%{[@timestamp]} %{[when]}", "2024-03-04T23:08:09.123Z 2024-03-04T23:08:09.123Z"},
      {"%{+yyyy-MM-dd HH}", "2024-03-05 07"},
      {"%{+HH:mm}", "07"},
      {"%{+HH\\:mm}", "07:08"},
      {"%{[x]:a\\:b\\}c}", "a:b}c"},
      {"50% and %d", "50% and %d"},
      {"\\%{x} \\a\\\\ end\\", "%{x} a\\ end"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(Render(c.tmpl, e), c.want) << c.tmpl;
}

TEST(FmtstrEval, ConstantsAndTheEmptyTemplate) {
  drift::Event e;
  auto logs = CompileEvent("logs-\\%{x}");
  ASSERT_TRUE(logs);
  EXPECT_TRUE(logs->IsConst());
  EXPECT_EQ(logs->NumFields(), 0u);
  EXPECT_EQ(logs->Run(e).value(), "logs-%{x}");

  auto empty = CompileEvent("");
  ASSERT_TRUE(empty);
  // With no literal piece there is no constant text to hold, so Run goes through an empty
  // evaluator list and yields "".
  EXPECT_FALSE(empty->IsConst());
  EXPECT_EQ(empty->Run(e).value(), "");
}

TEST(FmtstrEval, MissingFieldsAndTheStickyRequiredMark) {
  drift::Event e = TestEvent();
  auto required = CompileEvent("%{[x]}");
  ASSERT_TRUE(required);
  auto r = required->Run(e);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrKeyNotFound())) << r.error().Text();
  EXPECT_EQ(r.error().Text(), "key not found");

  // A path segment that is not a map gives the map's own path error.
  auto through = CompileEvent("%{[agent.name.first]}");
  ASSERT_TRUE(through);
  ASSERT_FALSE(through->Run(e));

  // Both orders are tried because the first reference creates the key entry, and a later one
  // without a default has to raise it to required.
  for (const char* tmpl : {"%{[x]}-%{[x]:none}", "%{[x]:none}-%{[x]}"}) {
    auto both = CompileEvent(tmpl);
    ASSERT_TRUE(both);
    EXPECT_EQ(both->NumFields(), 1u) << tmpl;
    EXPECT_THAT(both->Fields(), ElementsAre("x")) << tmpl;
    EXPECT_FALSE(both->Run(e)) << tmpl;
  }

  auto optional = CompileEvent("%{[x]:none}-%{[agent.name]}-%{[y]:}");
  ASSERT_TRUE(optional);
  EXPECT_EQ(optional->NumFields(), 3u);
  EXPECT_THAT(optional->Fields(), ElementsAre("agent.name"));
  EXPECT_EQ(optional->Run(e).value(), "none-web-");
}

TEST(FmtstrEval, ValuesWithoutTextWarnOncePerEvaluation) {
  auto sink = std::make_shared<CaptureSink>();
  logp::Config cfg;
  cfg.ToStderr = true;
  logp::Options opts;
  opts.stderr_sink = sink;
  ASSERT_TRUE(logp::Configure(cfg, opts));

  const drift::Event e = TestEvent();
  // Two references to one path share one index, so the list is converted, and warned about, once.
  auto required = CompileEvent("%{[list]}/%{[list]}");
  ASSERT_TRUE(required);
  auto r = required->Run(e);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrConvertString()));
  EXPECT_EQ(r.error().Text(), "can not convert to string");

  auto optional = CompileEvent("%{[list]:none}");
  ASSERT_TRUE(optional);
  EXPECT_EQ(optional->Run(e).value(), "none");

  // One warning comes from the required template and one from the optional; the default does not
  // silence it.
  ASSERT_EQ(sink->lines.size(), 2u);
  for (const auto& line : sink->lines) {
    EXPECT_THAT(line, HasSubstr("\tWARN\t"));
    EXPECT_THAT(line, HasSubstr("Can not convert key 'list' value to string"));
  }
}

TEST(FmtstrEval, ConcurrentEvaluationsStayApart) {
  auto fs = CompileEvent("%{[agent.name]}-%{[x]:none}-%{+HH}");
  ASSERT_TRUE(fs);
  std::vector<std::thread> threads;
  // One int per thread, sized before the threads start, lets each write its own slot without a
  // lock; the slots are read after the joins.
  std::vector<int> failures(8, 0);
  for (int t = 0; t < 8; ++t) {
    // t is captured by value because the loop goes on changing it while the threads run.
    threads.emplace_back([&, t] {
      drift::Event e;
      e.timestamp = Wall(2024, 3, 5, t, 0, 0, 0, 0);
      (void)e.PutValue("agent.name", "agent-with-a-long-name-" + std::to_string(t));
      // The hour equals t and the offset is 0, so "%{+HH}" gives "0" and one digit; this holds
      // while there are at most ten threads.
      const std::string want = "agent-with-a-long-name-" + std::to_string(t) + "-none-0" + std::to_string(t);
      for (int i = 0; i < 500; ++i) {
        auto s = fs->Run(e);
        if (!s || *s != want) ++failures[t];
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_THAT(failures, ::testing::Each(0));
}

TEST(FmtstrUnpack, ValuesTextsAndConfigurationNodes) {
  EventFormatString fs;
  EXPECT_FALSE(fs.IsCompiled());
  // AppendValueText turns the number into the text "5", which compiles to a constant template, so
  // an empty event is enough to run it.
  ASSERT_TRUE(fs.Unpack(base::Value(5)));
  EXPECT_TRUE(fs.IsConst());
  EXPECT_EQ(fs.Run(drift::Event{}).value(), "5");

  // Failures leave the value as it was.
  auto st = fs.Unpack(base::Value::List({"a"}));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "can not convert to string");
  ASSERT_FALSE(fs.Unpack(std::string_view("%{[x")));
  // Neither the list, which has no text form, nor the unterminated expansion reached the
  // assignment in Unpack.
  EXPECT_EQ(fs.Run(drift::Event{}).value(), "5");

  vine::Options opts;
  auto node = vine::NewString("%{[agent.name]}-x");
  ASSERT_TRUE(fs.Unpack(*node, opts));
  EXPECT_EQ(fs.Run(TestEvent()).value(), "web-x");
  ASSERT_TRUE(fs.Unpack(*vine::NewFloat(1.5), opts));
  EXPECT_EQ(fs.Run(drift::Event{}).value(), "1.5");
}

}  // namespace
}  // namespace keelson::common::fmtstr
