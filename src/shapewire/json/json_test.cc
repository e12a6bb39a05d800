#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "shapewire/json/parser.h"
#include "shapewire/json/writer.h"
#include "shapewire/nativetype/fold.h"
#include "shapewire/visitors/recorder.h"

namespace shapewire::json {
namespace {

using visitors::Recorder;

// Writes events into a fresh writer and returns the text.
template <class F>
std::string Written(F&& events, bool html = true) {
  std::string out;
  StringSink sink(out);
  Visitor w(sink);
  w.SetEscapeHTML(html);
  auto st = events(w);
  EXPECT_TRUE(st) << (st ? "" : st.error().Text());
  return out;
}

std::string Str(std::string_view s, bool html = true) {
  return Written([&](Visitor& w) { return w.OnStringRef(s); }, html);
}

TEST(Writer, Containers) {
  EXPECT_EQ(Written([](Visitor& w) -> Status {
              (void)w.OnObjectStart(-1, BaseType::AnyType);
              (void)w.OnKey("a");
              (void)w.OnInt64(1);
              (void)w.OnKey("b");
              (void)w.OnArrayStart(2, BaseType::AnyType);
              (void)w.OnBool(true);
              (void)w.OnNil();
              (void)w.OnArrayFinished();
              return w.OnObjectFinished();
            }),
            R"({"a":1,"b":[true,null]})");
  EXPECT_EQ(Written([](Visitor& w) -> Status {
              (void)w.OnObjectStart(0, BaseType::AnyType);
              (void)w.OnObjectFinished();
              (void)w.OnArrayStart(0, BaseType::AnyType);
              return w.OnArrayFinished();
            }),
            "{}[]");
  EXPECT_EQ(Written([](Visitor& w) -> Status {
              (void)w.OnArrayStart(2, BaseType::AnyType);
              (void)w.OnArrayStart(1, BaseType::AnyType);
              (void)w.OnInt(1);
              (void)w.OnArrayFinished();
              (void)w.OnArrayStart(1, BaseType::AnyType);
              (void)w.OnInt(2);
              (void)w.OnArrayFinished();
              return w.OnArrayFinished();
            }),
            "[[1],[2]]");
  // Top-level values follow each other without a separator.
  EXPECT_EQ(Written([](Visitor& w) -> Status {
              (void)w.OnInt(1);
              return w.OnInt(2);
            }),
            "12");
}

TEST(Writer, TypedEventsThroughTheFolderAdapter) {
  std::string out;
  StringSink sink(out);
  Visitor w(sink);
  ExtHandle ext = EnsureExtVisitor(w);
  const std::vector<std::int32_t> xs{1, 2, 3};
  ASSERT_TRUE(ext->OnInt32Array(xs));
  ASSERT_TRUE(ext->OnStringObject({{"k", "v"}}));
  EXPECT_EQ(out, R"([1,2,3]{"k":"v"})");
  // The writer's own string-reference events are used, not an adapter.
  auto m = MembersOf(ext);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->strings, static_cast<StringRefVisitor*>(&w));
}

TEST(Writer, Strings) {
  struct Case {
    std::string in;
    bool html;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"<a&b>", true, R"("\u003ca\u0026b\u003e")"},
      {"<a&b>", false, R"("<a&b>")"},
      {"\x01\x08\x0c\x1f", true, R"("\u0001\u0008\u000c\u001f")"},
      {"\t\n\r\"\\", true, R"("\t\n\r\"\\")"},
      {"\x7f", true, "\"\x7f\""},
      {"a\xff" "b", true, R"("a\ufffdb")"},
      {"\xef\xbf\xbd", true, "\"\xef\xbf\xbd\""},
      {"\xe2\x80\xa8|\xe2\x80\xa9", false, R"("\u2028|\u2029")"},
      // overlong, surrogate, above U+10FFFF, truncated, stray continuation
      {"\xc0\xaf", true, R"("\ufffd\ufffd")"},
      {"\xed\xa0\x80", true, R"("\ufffd\ufffd\ufffd")"},
      {"\xf4\x90\x80\x80", true, R"("\ufffd\ufffd\ufffd\ufffd")"},
      {"\xe2\x82", true, R"("\ufffd\ufffd")"},
      {"\x80x", true, R"("\ufffdx")"},
      {"\xc3\xa9\xf0\x9f\x98\x80", true, "\"\xc3\xa9\xf0\x9f\x98\x80\""},
  };
  for (const auto& c : cases) EXPECT_EQ(Str(c.in, c.html), c.want) << c.want;
  EXPECT_EQ(Written([](Visitor& w) -> Status {
              (void)w.OnObjectStart(-1, BaseType::AnyType);
              (void)w.OnKeyRef("<k>");
              (void)w.OnString("v");
              return w.OnObjectFinished();
            }),
            R"({"\u003ck\u003e":"v"})");
}

TEST(Writer, Numbers) {
  const auto one = [](auto f) { return Written(f); };
  EXPECT_EQ(one([](Visitor& w) { return w.OnInt64(std::numeric_limits<std::int64_t>::min()); }),
            "-9223372036854775808");
  EXPECT_EQ(one([](Visitor& w) { return w.OnUint64(std::numeric_limits<std::uint64_t>::max()); }),
            "18446744073709551615");
  EXPECT_EQ(one([](Visitor& w) { return w.OnByte(65); }), "65");
  EXPECT_EQ(one([](Visitor& w) { return w.OnInt8(-5); }), "-5");
  EXPECT_EQ(one([](Visitor& w) { return w.OnUint(0); }), "0");
  struct Case {
    double f;
    std::string want;
  };
  const std::vector<Case> cases = {
      {1000000, "1e+06"}, {100000, "100000"}, {0.00001, "1e-05"}, {0.0001, "0.0001"},
      {-0.0, "-0"},       {2.0, "2"},         {123.45, "123.45"}, {1.5e-7, "1.5e-07"},
      {1e100, "1e+100"},  {5e-324, "5e-324"}, {0, "0"},           {-1.25, "-1.25"},
      {123456.5, "123456.5"}, {0.1, "0.1"},   {1.7976931348623157e308, "1.7976931348623157e+308"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(one([&](Visitor& w) { return w.OnFloat64(c.f); }), c.want);
  }
  EXPECT_EQ(one([](Visitor& w) { return w.OnFloat32(0.1f); }), "0.1");
  EXPECT_EQ(one([](Visitor& w) { return w.OnFloat32(16777216.0f); }), "1.6777216e+07");
}

TEST(Writer, InvalidFloats) {
  for (auto [f, text] : std::vector<std::pair<double, std::string>>{
           {std::nan(""), "unsupported float value: NaN"},
           {std::numeric_limits<double>::infinity(), "unsupported float value: +Inf"},
           {-std::numeric_limits<double>::infinity(), "unsupported float value: -Inf"}}) {
    std::string out;
    StringSink sink(out);
    Visitor w(sink);
    ASSERT_TRUE(w.OnArrayStart(2, BaseType::AnyType));
    ASSERT_TRUE(w.OnInt(1));
    auto st = w.OnFloat64(f);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Text(), text);
    EXPECT_EQ(out, "[1,");  // the separator stays
  }
  std::string out;
  StringSink sink(out);
  Visitor w(sink);
  w.SetIgnoreInvalidFloat(true);
  ASSERT_TRUE(w.OnArrayStart(2, BaseType::AnyType));
  ASSERT_TRUE(w.OnInt(1));
  ASSERT_TRUE(w.OnFloat64(std::nan("")));
  ASSERT_TRUE(w.OnArrayFinished());
  EXPECT_EQ(out, "[1,null]");
}

TEST(Writer, SinkErrorsStopTheEvent) {
  struct Failing : ByteSink {
    int left;
    std::string got;
    explicit Failing(int n) : left(n) {}
    Status Write(std::string_view b) override {
      if (left-- <= 0) return base::Unexpected("sink full");
      got.append(b);
      return {};
    }
  } sink(2);
  Visitor w(sink);
  auto st = w.OnString("ab<cd");  // quote, "ab", then the escape fails
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "sink full");
  EXPECT_EQ(sink.got, "\"ab");
}

TEST(Writer, UnbalancedFinishIsAProgrammingError) {
  std::string out;
  StringSink sink(out);
  Visitor w(sink);
  EXPECT_THROW((void)w.OnArrayFinished(), base::ProgrammingError);
}

// ---------------------------------------------------------------------------
// Parser

std::string Parsed(std::string_view in, std::string* err = nullptr) {
  Recorder rec;
  Parser p(rec);
  auto st = p.Parse(in);
  if (err != nullptr) *err = st ? "" : st.error().Text();
  return rec.Joined();
}

// Feeds in through Write split at pos, then ends it with an empty Parse-like
// finish; the events recorded with borrowed and owned strings merged.
std::string ParsedSplit(std::string_view in, std::size_t pos, std::string* err) {
  Recorder rec(visitors::RecorderOptions{.merge_refs = true, .fail_at = std::nullopt});
  Parser p(rec);
  // Parse resets; feed the first piece through Parse only when it is the
  // whole input, otherwise through Write and end with the remaining piece.
  std::string e;
  auto w1 = p.Write(in.substr(0, pos));
  if (!w1) {
    *err = w1.error().Text();
    return rec.Joined();
  }
  auto w2 = p.Write(in.substr(pos));
  if (!w2) {
    *err = w2.error().Text();
    return rec.Joined();
  }
  *err = "";
  return rec.Joined();
}

TEST(Parser, Events) {
  struct Case {
    std::string in;
    std::string events;
    std::string err;
  };
  const std::vector<Case> cases = {
      {"", "", ""},
      {" \t\n ", "", ""},
      {R"({"a":[1,2.5,"x",true,null]})",
       "ObjectStart(-1,AnyType) KeyRef(a) ArrayStart(-1,AnyType) Int64(1) Float64(2.5) StringRef(x) Bool(true) Nil "
       "ArrayFinished ObjectFinished",
       ""},
      {"12", "Int64(12)", ""},
      {"1 2", "Int64(1) Int64(2)", ""},
      {"truefalse", "Bool(true) Bool(false)", ""},
      {"{}{}", "ObjectStart(-1,AnyType) ObjectFinished ObjectStart(-1,AnyType) ObjectFinished", ""},
      {"-0", "Int64(0)", ""},
      {"1e3", "Float64(1000)", ""},
      {"+5", "Int64(5)", ""},
      {"9223372036854775807", "Int64(9223372036854775807)", ""},
      {"9223372036854775808", "Uint64(9223372036854775808)", ""},
      {"18446744073709551615", "Uint64(18446744073709551615)", ""},
      {"-9223372036854775808", "Int64(-9223372036854775808)", ""},
      {"-9223372036854775809", "", "number overflow parsing '9223372036854775809'"},
      {"18446744073709551616", "", "number overflow parsing '18446744073709551616'"},
      {"-", "", "'' is no valid number"},
      {"12a", "", "'12a' is no valid number"},
      {"[1:2]", "ArrayStart(-1,AnyType)", "'1:2' is no valid number"},
      {"1\v", "", "'1\v' is no valid number"},
      {"1e400", "", "float number out of range '1e400'"},
      {"1e-400", "Float64(0)", ""},
      {"1.2.3", "", "invalid float number '1.2.3'"},
      {"[1,]", "ArrayStart(-1,AnyType) Int64(1)", "unknown character"},
      {R"({"a":1,})", "ObjectStart(-1,AnyType) KeyRef(a) Int64(1)", "unexpected '}'"},
      {"{,}", "ObjectStart(-1,AnyType)", "expected JSON object field name"},
      {R"({"a" 1})", "ObjectStart(-1,AnyType) KeyRef(a)", "expected ':' after map key"},
      {R"({"a":1 "b"})", "ObjectStart(-1,AnyType) KeyRef(a) Int64(1)", "unknown character"},
      {"nulL", "", "expected null value"},
      {"tru", "", "Incomplete JSON input"},
      {"fals?", "", "expected false value"},
      {"nul", "", "Incomplete JSON input"},
      {"[1", "ArrayStart(-1,AnyType) Int64(1)", "Incomplete JSON input"},
      {R"("abc)", "", "Incomplete JSON input"},
      {"x", "", "unknown character"},
      {"]", "", "unknown character"},
      // strings
      {R"("\ud83d\ude00")", "StringRef(\xf0\x9f\x98\x80)", ""},
      {R"("\ud800x")", "StringRef(\xef\xbf\xbdx)", ""},
      {R"("\ude00\u0041")", "StringRef(\xef\xbf\xbd" "A)", ""},
      {R"("\ud83d\u0041")", "StringRef(\xef\xbf\xbd" "A)", ""},
      {R"("\u12")", "", "unicode escape is no hex number"},
      {R"("\x")", "", "unknown escape sequence"},
      {"\"a\tb\"", "", "invalid character found in string"},
      {"\"\\t\xc3\xa9\"", "StringRef(\t\xc3\xa9)", ""},
      {R"("\/\'\b\f\n\r\"\\")", "StringRef(/'\b\f\n\r\"\\)", ""},
      {R"("\u0000")", std::string("StringRef(") + '\0' + ")", ""},
      {"\"\xff\"", "StringRef(\xff)", ""},
      {R"({"k\n":1})", "ObjectStart(-1,AnyType) KeyRef(k\n) Int64(1) ObjectFinished", ""},
      {"\xa0[\x85]", "ArrayStart(-1,AnyType) ArrayFinished", ""},
  };
  for (const auto& c : cases) {
    std::string err;
    EXPECT_EQ(Parsed(c.in, &err), c.events) << c.in;
    EXPECT_EQ(err, c.err) << c.in;
  }
}

TEST(Parser, LongEscapedStringsComeOwned) {
  const std::string short_s = "\"" + std::string(50, 'a') + "\\n\"";
  const std::string long_s = "\"" + std::string(60, 'a') + "\\n\"";
  EXPECT_EQ(Parsed(short_s), "StringRef(" + std::string(50, 'a') + "\n)");
  EXPECT_EQ(Parsed(long_s), "String(" + std::string(60, 'a') + "\n)");
  EXPECT_EQ(Parsed("{\"" + std::string(60, 'k') + "\\t\":1}"),
            "ObjectStart(-1,AnyType) Key(" + std::string(60, 'k') + "\t) Int64(1) ObjectFinished");
}

TEST(Parser, SplitAtEveryPositionGivesTheSameEvents) {
  const std::vector<std::string> inputs = {
      R"({"a":[1,2.5,"x",true,null]} )",
      R"({"esc":"tab\there \ud83d\ude00 \u00e9","n":-12.5e-3,"list":[[],{},[{"k":false}]]} )",
      R"(["\"quoted\\",12345678901234567890,-9223372036854775808,"" ,null] )",
  };
  for (const auto& in : inputs) {
    std::string werr;
    Recorder whole(visitors::RecorderOptions{.merge_refs = true, .fail_at = std::nullopt});
    Parser p(whole);
    ASSERT_TRUE(p.Parse(in)) << in;
    for (std::size_t pos = 0; pos <= in.size(); ++pos) {
      std::string err;
      EXPECT_EQ(ParsedSplit(in, pos, &err), whole.Joined()) << in << " at " << pos;
      EXPECT_EQ(err, "");
    }
  }
  // A number at the end of the input needs the end-of-input step.
  Recorder rec;
  Parser p(rec);
  ASSERT_TRUE(p.Write("1"));
  ASSERT_TRUE(p.Write("2"));
  EXPECT_EQ(rec.Joined(), "");
  ASSERT_TRUE(p.Parse("12"));
  EXPECT_EQ(rec.Joined(), "Int64(12)");
}

TEST(Parser, NestingIsBounded) {
  const auto nested = [](std::size_t n) { return std::string(n, '[') + std::string(n, ']'); };
  std::string err;
  Parsed(nested(Parser::kMaxDepth), &err);
  EXPECT_EQ(err, "");
  Parsed(nested(Parser::kMaxDepth + 1), &err);
  EXPECT_EQ(err, "nesting too deep");
}

TEST(Parser, VisitorErrorsStopTheParse) {
  Recorder rec(visitors::RecorderOptions{.fail_at = 1});
  Parser p(rec);
  auto st = p.Parse("[1,2]");
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(visitors::FailureError()));
  ASSERT_TRUE(p.err());
  EXPECT_EQ(rec.Joined(), "ArrayStart(-1,AnyType) !Int64(1)");
}

TEST(Parser, StateNames) {
  EXPECT_EQ(String(Parser::State::dictFieldStateEnd), "dictFieldStateEnd");
  EXPECT_EQ(String(static_cast<Parser::State>(16)), "state(16)");
}

TEST(RoundTrip, Uint64AboveTheSignedMaximum) {
  for (std::uint64_t u : {std::uint64_t{1} << 63, (std::uint64_t{1} << 63) + 5, ~std::uint64_t{0}}) {
    std::string out;
    StringSink sink(out);
    Visitor w(sink);
    ASSERT_TRUE(w.OnUint64(u));
    Recorder rec;
    Parser p(rec);
    ASSERT_TRUE(p.Parse(out));
    EXPECT_EQ(rec.Joined(), "Uint64(" + std::to_string(u) + ")");
  }
}

}  // namespace
}  // namespace shapewire::json
