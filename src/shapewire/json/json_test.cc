/*
 * Checks the JSON writer and push parser against fixed texts, against each other and against
 * Python's json module. Writer tests send events to a Visitor, by hand or by folding random values
 * from DocGen, and compare the text that reaches the sink. Parser tests feed text whole or in
 * pieces and compare the events noted by Recorder or Canonical. The Python tests exchange
 * temporary files with scripts, two lines to a document. DocGen gets fixed seeds, so a failing
 * document turns up again on the next run.
 */
#include <gtest/gtest.h>

#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <limits>
#include <random>
#include <sstream>

#include <unistd.h>

#include "base/testpaths.h"
#include "shapewire/input_error.h"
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
  // A failed event is recorded without leaving the helper, so the text written so far still
  // reaches the caller's comparison.
  EXPECT_TRUE(st) << (st ? "" : st.error().Text());
  return out;
}

// The result includes the surrounding quotes, as the string is written as a complete top-level
// value.
std::string Str(std::string_view s, bool html = true) {
  return Written([&](Visitor& w) { return w.OnStringRef(s); }, html);
}

TEST(Writer, Containers) {
  // The object starts with an unknown length and the array with a known one; neither shows in the
  // text. The statuses before the last are dropped, so an earlier failure has to show as a
  // difference in the text.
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
  // The comma between the inner arrays belongs to the outer level, so closing [1] has to bring
  // back the outer array's state as one that already holds an element.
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
  // Deeper than the levels the writer keeps in one word: arrays and objects
  // alternate, each holding a value before and after the next level, so a
  // level that came back with the wrong state shows as a wrong separator.
  constexpr int kDepth = 150;
  // The expected text is built in two halves that mirror the two event loops below: openings from
  // level 0 inward, then closings from level 149 outward.
  std::string want;
  for (int d = 0; d < kDepth; ++d) want += d % 2 == 0 ? "[1," : "{\"k\":1,\"n\":";
  for (int d = kDepth - 1; d >= 0; --d) want += d % 2 == 0 ? ",2]" : ",\"z\":2}";
  EXPECT_EQ(Written([&](Visitor& w) -> Status {
              for (int d = 0; d < kDepth; ++d) {
                if (d % 2 == 0) {
                  (void)w.OnArrayStart(-1, BaseType::AnyType);
                  (void)w.OnInt(1);
                } else {
                  (void)w.OnObjectStart(-1, BaseType::AnyType);
                  (void)w.OnKeyRef("k");
                  (void)w.OnInt(1);
                  (void)w.OnKeyRef("n");
                }
              }
              // Runs backwards so that the parity of d names the kind of container opened at that
              // level: 149 is odd and closes an object, 0 is even and closes an array.
              for (int d = kDepth - 1; d >= 0; --d) {
                if (d % 2 == 0) {
                  (void)w.OnInt(2);
                  (void)w.OnArrayFinished();
                } else {
                  (void)w.OnKeyRef("z");
                  (void)w.OnInt(2);
                  (void)w.OnObjectFinished();
                }
              }
              return {};
            }),
            want);
}

// Offers only the plain and string-reference events of a writer, so that
// EnsureExtVisitor expands the typed events in front of it.
class PlainOnly final : public shapewire::Visitor, public StringRefVisitor {
 public:
  // Events are passed on under their own name and width, so a difference in the text comes from
  // the expansion in front and not from this class.
  explicit PlainOnly(json::Visitor& w) : w_(w) {}
  Status OnArrayFinished() override { return w_.OnArrayFinished(); }
  Status OnArrayStart(std::int64_t l, BaseType t) override { return w_.OnArrayStart(l, t); }
  Status OnBool(bool v) override { return w_.OnBool(v); }
  Status OnByte(std::uint8_t v) override { return w_.OnByte(v); }
  Status OnFloat32(float v) override { return w_.OnFloat32(v); }
  Status OnFloat64(double v) override { return w_.OnFloat64(v); }
  Status OnInt(Int v) override { return w_.OnInt(v); }
  Status OnInt16(std::int16_t v) override { return w_.OnInt16(v); }
  Status OnInt32(std::int32_t v) override { return w_.OnInt32(v); }
  Status OnInt64(std::int64_t v) override { return w_.OnInt64(v); }
  Status OnInt8(std::int8_t v) override { return w_.OnInt8(v); }
  Status OnKey(const std::string& s) override { return w_.OnKey(s); }
  Status OnNil() override { return w_.OnNil(); }
  Status OnObjectFinished() override { return w_.OnObjectFinished(); }
  Status OnObjectStart(std::int64_t l, BaseType t) override { return w_.OnObjectStart(l, t); }
  Status OnString(const std::string& s) override { return w_.OnString(s); }
  Status OnUint(Uint v) override { return w_.OnUint(v); }
  Status OnUint16(std::uint16_t v) override { return w_.OnUint16(v); }
  Status OnUint32(std::uint32_t v) override { return w_.OnUint32(v); }
  Status OnUint64(std::uint64_t v) override { return w_.OnUint64(v); }
  Status OnUint8(std::uint8_t v) override { return w_.OnUint8(v); }
  Status OnKeyRef(std::string_view b) override { return w_.OnKeyRef(b); }
  Status OnStringRef(std::string_view b) override { return w_.OnStringRef(b); }

 private:
  // Borrowed; the writer has to outlive this object.
  json::Visitor& w_;
};

TEST(Writer, TypedEventsAsTheAdaptersExpandThem) {
  std::string direct;
  StringSink direct_sink(direct);
  Visitor w(direct_sink);
  ExtHandle own = EnsureExtVisitor(w);
  ASSERT_TRUE(own.borrowed());  // no adapter between a folder and the writer

  std::string expanded;
  StringSink expanded_sink(expanded);
  Visitor inner(expanded_sink);
  PlainOnly plain(inner);
  ExtHandle adapted = EnsureExtVisitor(plain);
  // Without an adapter here the test would compare the writer's typed events with themselves.
  ASSERT_FALSE(adapted.borrowed());

  const bool bools[] = {true, false};
  const std::uint8_t bytes[] = {0, 7, 255};
  const float f32[] = {0.1f, -0.0f, 16777216.0f};
  // 1e6 and 100000 lie on either side of the change to exponent form, and the negative zero has to
  // keep its sign.
  const double f64[] = {1e6, 100000, -0.0, 1.5e-7};
  const std::int8_t i8[] = {-128, 127};
  const std::int16_t i16[] = {-32768, 5};
  const std::int32_t i32[] = {1, 2, 3};
  const std::int64_t i64[] = {std::numeric_limits<std::int64_t>::min(), 0};
  const Int ints[] = {-1};
  const std::string strs[] = {"a\"b", "<&>", ""};
  const std::uint16_t u16[] = {65535};
  const std::uint32_t u32[] = {4294967295u};
  // Above the signed maximum, so a detour through int64 would print a negative number.
  const std::uint64_t u64[] = {(std::uint64_t{1} << 63) + 5};
  const Uint uints[] = {};
  // Takes the visitor as a parameter so that the same call with the same data can go to the writer
  // and to the adapter in turn. Byte spans come out as number arrays here, [0,7,255], since JSON
  // has no byte string.
  const std::function<Status(ExtVisitor&)> events[] = {
      [&](ExtVisitor& v) { return v.OnBoolArray(bools); },
      [&](ExtVisitor& v) { return v.OnBytes(bytes); },
      [&](ExtVisitor& v) { return v.OnFloat32Array(f32); },
      [&](ExtVisitor& v) { return v.OnFloat64Array(f64); },
      [&](ExtVisitor& v) { return v.OnInt8Array(i8); },
      [&](ExtVisitor& v) { return v.OnInt16Array(i16); },
      [&](ExtVisitor& v) { return v.OnInt32Array(i32); },
      [&](ExtVisitor& v) { return v.OnInt64Array(i64); },
      [&](ExtVisitor& v) { return v.OnIntArray(ints); },
      [&](ExtVisitor& v) { return v.OnStringArray(strs); },
      [&](ExtVisitor& v) { return v.OnUint8Array(bytes); },
      [&](ExtVisitor& v) { return v.OnUint16Array(u16); },
      [&](ExtVisitor& v) { return v.OnUint32Array(u32); },
      [&](ExtVisitor& v) { return v.OnUint64Array(u64); },
      [&](ExtVisitor& v) { return v.OnUintArray(std::span<const Uint>(uints, 0)); },
      [&](ExtVisitor& v) { return v.OnBoolObject({{"t", true}, {"f", false}}); },
      [&](ExtVisitor& v) { return v.OnFloat32Object({{"x", 0.5f}}); },
      [&](ExtVisitor& v) { return v.OnFloat64Object({{"big", 1e21}, {"small", 0.0001}}); },
      [&](ExtVisitor& v) { return v.OnInt8Object({{"a", -1}}); },
      [&](ExtVisitor& v) { return v.OnInt16Object({{"a", -300}}); },
      [&](ExtVisitor& v) { return v.OnInt32Object({{"a", 70000}}); },
      [&](ExtVisitor& v) { return v.OnInt64Object({{"a", -5}, {"b", 6}}); },
      [&](ExtVisitor& v) { return v.OnIntObject({}); },
      [&](ExtVisitor& v) { return v.OnStringObject({{"<k>", "v\n"}, {"", "\xff"}}); },
      [&](ExtVisitor& v) { return v.OnUint8Object({{"a", 200}}); },
      [&](ExtVisitor& v) { return v.OnUint16Object({{"a", 60000}}); },
      [&](ExtVisitor& v) { return v.OnUint32Object({{"a", 4000000000u}}); },
      [&](ExtVisitor& v) { return v.OnUint64Object({{"a", ~std::uint64_t{0}}}); },
      [&](ExtVisitor& v) { return v.OnUintObject({{"a", 9}}); },
  };
  // Inside an array, so that the separators between elements count as well.
  ASSERT_TRUE(w.OnArrayStart(-1, BaseType::AnyType));
  ASSERT_TRUE(adapted->OnArrayStart(-1, BaseType::AnyType));
  for (const auto& e : events) {
    ASSERT_TRUE(e(*own));
    ASSERT_TRUE(e(*adapted));
  }
  ASSERT_TRUE(w.OnArrayFinished());
  ASSERT_TRUE(adapted->OnArrayFinished());
  EXPECT_EQ(direct, expanded);
  // Equality alone would also hold if both sides were wrong in the same way, so the first 60
  // characters are compared with a fixed text. They reach into the float64 array, up to its second
  // element.
  EXPECT_EQ(direct.substr(0, 60), R"([[true,false],[0,7,255],[0.1,-0,1.6777216e+07],[1e+06,100000)");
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
  // Keys go through the same escaping as values, the html part included.
  EXPECT_EQ(Written([](Visitor& w) -> Status {
              (void)w.OnObjectStart(-1, BaseType::AnyType);
              (void)w.OnKeyRef("<k>");
              (void)w.OnString("v");
              return w.OnObjectFinished();
            }),
            R"({"\u003ck\u003e":"v"})");
}

// A sink other than StringSink: the writer hands it run after run.
struct Collecting final : ByteSink {
  std::string got;
  Status Write(std::string_view b) override {
    got.append(b);
    return {};
  }
};

// Writes s as a string through a StringSink (escaped in place) and through
// another sink (run by run); both must give the same text.
std::string BothWays(std::string_view s, bool html) {
  std::string direct;
  StringSink sink(direct);
  Visitor a(sink);
  a.SetEscapeHTML(html);
  EXPECT_TRUE(a.OnStringRef(s));
  Collecting runs;
  Visitor b(runs);
  b.SetEscapeHTML(html);
  EXPECT_TRUE(b.OnStringRef(s));
  // A mismatch is recorded and the direct text still returned, so the caller's comparison with the
  // expected text runs as well and shows which of the two paths is off.
  EXPECT_EQ(direct, runs.got);
  return direct;
}

TEST(Writer, StringsAtEveryOffsetAndLength) {
  struct Piece {
    std::string in;
    std::string html;   // escaped with escapehtml on
    std::string plain;  // and off
  };
  // The zero byte is built with a count, because a "\0" literal would convert to an empty string.
  // E2 80 AA stands next to the two escaped separators E2 80 A8 and E2 80 A9 and has to come
  // through unchanged, which catches a test that looks at the first two bytes alone.
  const std::vector<Piece> pieces = {
      {"\"", R"(\")", R"(\")"},
      {"\\", R"(\\)", R"(\\)"},
      {"\n", R"(\n)", R"(\n)"},
      {"\t", R"(\t)", R"(\t)"},
      {"\r", R"(\r)", R"(\r)"},
      {std::string(1, '\0'), R"(\u0000)", R"(\u0000)"},
      {"\x1f", R"(\u001f)", R"(\u001f)"},
      {"\x7f", "\x7f", "\x7f"},
      {"<", R"(\u003c)", "<"},
      {">", R"(\u003e)", ">"},
      {"&", R"(\u0026)", "&"},
      {"\xe2\x80\xa8", R"(\u2028)", R"(\u2028)"},
      {"\xe2\x80\xa9", R"(\u2029)", R"(\u2029)"},
      {"\xe2\x80\xaa", "\xe2\x80\xaa", "\xe2\x80\xaa"},
      {"\xc3\xa9", "\xc3\xa9", "\xc3\xa9"},
      {"\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80"},
      {"\xff", R"(\ufffd)", R"(\ufffd)"},
      {"\xc0\xaf", R"(\ufffd\ufffd)", R"(\ufffd\ufffd)"},
      {"\xed\xa0\x80", R"(\ufffd\ufffd\ufffd)", R"(\ufffd\ufffd\ufffd)"},
      {"\x80", R"(\ufffd)", R"(\ufffd)"},
  };
  // Holds 62 characters, so the tail is cut where before + after goes past that: at before = 40 it
  // has at most 22 bytes. Input and expectation take it with the same substr call and are cut
  // alike.
  const std::string filler = "abcdefghijklmnopqrstuvwxyz0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ";
  for (const auto& p : pieces) {
    for (bool html : {true, false}) {
      const std::string& want = html ? p.html : p.plain;
      // Before and after the piece, 0 to 40 plain bytes: every place in and
      // around the 16- and 32-byte steps of the scan, and strings shorter
      // than one step.
      for (std::size_t before = 0; before <= 40; ++before) {
        // The step varies with before to save runs: at before = 0 the tails grow by one byte, at 1
        // by two, at 2 by three, and then again from one.
        for (std::size_t after = 0; after <= 40; after += (before % 3) + 1) {
          const std::string in = filler.substr(0, before) + p.in + filler.substr(before, after);
          const std::string out = BothWays(in, html);
          ASSERT_EQ(out, "\"" + filler.substr(0, before) + want + filler.substr(before, after) + "\"")
              << "piece " << want << " html " << html << " at " << before << "+" << after;
        }
      }
    }
  }
  // A sequence cut short by the end of the string, at every length.
  for (std::size_t before = 0; before <= 40; ++before) {
    const std::string in = filler.substr(0, before) + "\xf0\x9f\x98";
    EXPECT_EQ(BothWays(in, true), "\"" + filler.substr(0, before) + R"(\ufffd\ufffd\ufffd")");
  }
  // Longer than one in-place step of the writer: the string goes run by run
  // into a StringSink as well.
  std::string big;
  std::string want = "\"";
  // One round adds 27 bytes, 81000 in total. As 27 shares no factor with 16 or 32, the special
  // characters drift through the different positions within a scan step.
  for (int i = 0; i < 3000; ++i) {
    big += "plain text <&> \"q\" \xe2\x80\xa8 \xc3\xa9\x01\xff";
    want += "plain text \\u003c\\u0026\\u003e \\\"q\\\" \\u2028 \xc3\xa9\\u0001\\ufffd";
  }
  want += "\"";
  EXPECT_EQ(BothWays(big, true), want);
}

TEST(Writer, Numbers) {
  const auto one = [](auto f) { return Written(f); };
  // The smallest int64 has no positive counterpart, so a writer that negates before it prints the
  // digits would fail here.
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
  // The pairs bracket the change of notation: 100000 is plain and 1000000 becomes 1e+06; 0.0001 is
  // plain and 0.00001 becomes 1e-05. Exponents have a sign and at least two digits. 5e-324 and
  // 1.7976931348623157e+308 are the smallest and largest positive doubles.
  const std::vector<Case> cases = {
      {1000000, "1e+06"}, {100000, "100000"}, {0.00001, "1e-05"}, {0.0001, "0.0001"},
      {-0.0, "-0"},       {2.0, "2"},         {123.45, "123.45"}, {1.5e-7, "1.5e-07"},
      {1e100, "1e+100"},  {5e-324, "5e-324"}, {0, "0"},           {-1.25, "-1.25"},
      {123456.5, "123456.5"}, {0.1, "0.1"},   {1.7976931348623157e308, "1.7976931348623157e+308"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(one([&](Visitor& w) { return w.OnFloat64(c.f); }), c.want);
  }
  // Shortest digits are wanted for the float itself; formatted after widening to double, 0.1f
  // would read 0.10000000149011612.
  EXPECT_EQ(one([](Visitor& w) { return w.OnFloat32(0.1f); }), "0.1");
  EXPECT_EQ(one([](Visitor& w) { return w.OnFloat32(16777216.0f); }), "1.6777216e+07");
}

// NaN and the infinities have no JSON form. By default the event fails, and since the separator
// goes out before the value is refused, the text is left at "[1,". With SetIgnoreInvalidFloat the
// value becomes null and the document can be finished.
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
      // left counts the writes still accepted: with 2 the third call fails and adds nothing to
      // got, so got shows just what went out before the error.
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
  // Misuse by the caller throws, unlike a full sink or a NaN, which come back as a failed Status.
  EXPECT_THROW((void)w.OnArrayFinished(), base::ProgrammingError);
}

// ---------------------------------------------------------------------------
// Parser

// The error text without the " at byte N" that names where the input went
// wrong (checked on its own in Parser.ErrorsNameTheirOffset).
std::string WithoutOffset(const std::string& err) {
  // Searches from the end, because a message can quote part of the input before the offset. A text
  // without an offset, such as the empty one of a success, comes back unchanged.
  const auto at = err.rfind(" at byte ");
  return at == std::string::npos ? err : err.substr(0, at);
}

// Returns the events up to the end of the input or up to the failure, so a case can check both how
// far a bad input got and why it stopped. err, if given, is emptied on success.
std::string Parsed(std::string_view in, std::string* err = nullptr) {
  Recorder rec;
  Parser p(rec);
  auto st = p.Parse(in);
  if (err != nullptr) *err = st ? "" : st.error().Text();
  return rec.Joined();
}

// Feeds in through two Writes split at pos; the events are recorded with
// borrowed and owned strings merged, since which one a string takes depends
// on the literal buffer.
std::string ParsedSplit(std::string_view in, std::size_t pos, std::string* err) {
  Recorder rec(visitors::RecorderOptions{.merge_refs = true, .fail_at = std::nullopt});
  Parser p(rec);
  // Neither Write tells the parser that the input has ended, so a number at the very end of in
  // would stay pending. The inputs passed here end in a blank for that reason.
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
    // What the recorder saw before the end or the error; a failing input can have events too, as
    // "[1,]" reports the array start and the 1 first.
    std::string events;
    std::string err;
  };
  // Integers come as Int64 while they fit, then as Uint64 up to 18446744073709551615, then fail. A
  // point or an exponent makes a Float64; 1e-400 sinks to 0 but 1e400 is an error. A number runs
  // on to a byte that can end it, so 12a and 1:2 are refused whole. Messages about negative
  // integers quote the digits without the sign, which is why a bare "-" reports ''.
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
    EXPECT_EQ(WithoutOffset(err), c.err) << c.in;
  }
}

TEST(Parser, LongEscapedStringsComeOwned) {
  // Both strings contain an escape and so have to be decoded. With 50 letters the result still
  // arrives as a borrowed StringRef, with 60 as an owned String; the change lies somewhere
  // between. Keys follow the same pattern, as the last check shows for the owned form.
  const std::string short_s = "\"" + std::string(50, 'a') + "\\n\"";
  const std::string long_s = "\"" + std::string(60, 'a') + "\\n\"";
  EXPECT_EQ(Parsed(short_s), "StringRef(" + std::string(50, 'a') + "\n)");
  EXPECT_EQ(Parsed(long_s), "String(" + std::string(60, 'a') + "\n)");
  EXPECT_EQ(Parsed("{\"" + std::string(60, 'k') + "\\t\":1}"),
            "ObjectStart(-1,AnyType) Key(" + std::string(60, 'k') + "\t) Int64(1) ObjectFinished");
}

TEST(Parser, SplitAtEveryPositionGivesTheSameEvents) {
  // Chosen so that cuts fall inside tokens that carry state from one piece to the next: a
  // surrogate pair, other escapes, an exponent, the literal words and a 20-digit integer.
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
    // Both ends are included, so an empty first piece and an empty second piece are tried as well.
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
  // Parse begins a new document. The 12 still pending from the two Writes is dropped; if it were
  // kept, the number would read 1212.
  ASSERT_TRUE(p.Parse("12"));
  EXPECT_EQ(rec.Joined(), "Int64(12)");
}

TEST(Parser, NestingIsBounded) {
  const auto nested = [](std::size_t n) { return std::string(n, '[') + std::string(n, ']'); };
  std::string err;
  Parsed(nested(Parser::kMaxDepth), &err);
  EXPECT_EQ(err, "");
  // One level more than allowed fails on the bracket that opens it: 2000 brackets fill offsets 0
  // to 1999, so the 2001st is at byte 2000.
  Parsed(nested(Parser::kMaxDepth + 1), &err);
  EXPECT_EQ(err, "nesting too deep at byte 2000");
}

TEST(Parser, ErrorsNameTheirOffset) {
  struct Case {
    std::string in;
    std::string err;
  };
  // Offsets count from 0: in "[1, 2 x]" the x is the seventh byte and has offset 6. A misspelled
  // literal is reported at the byte after its first letter, so "nul" beginning at 4 gives 5.
  const std::vector<Case> cases = {
      {"[1, 2 x]", "unknown character at byte 6"},
      {"{\"a\" 1}", "expected ':' after map key at byte 5"},
      {"[1, nul]", "expected null value at byte 5"},
      // Strings and numbers are named by where they begin.
      {"[true, \"a\\qb\"]", "unknown escape sequence at byte 7"},
      {"{\"n\": 18446744073709551616}", "number overflow parsing '18446744073709551616' at byte 6"},
      {"  -", "'' is no valid number at byte 2"},
      // The end of input is named by the count of bytes read.
      {"[1, {\"a\": [", "Incomplete JSON input at byte 11"},
  };
  for (const auto& c : cases) {
    std::string err;
    Parsed(c.in, &err);
    EXPECT_EQ(err, c.err) << c.in;
  }
  // Across Writes the offset counts every piece since the last Parse.
  Recorder rec;
  Parser p(rec);
  // The three bytes of this document do not count towards the next one. The later error is at 5:
  // three bytes of "[1,", then the blank and the 2, then the brace.
  ASSERT_TRUE(p.Parse("[1]"));
  ASSERT_TRUE(p.Write("[1,"));
  auto w = p.Write(" 2}");
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().Text(), "unknown character at byte 5");
  EXPECT_EQ(OffsetOf(w.error()), 5u);
}

TEST(Parser, VisitorErrorsStopTheParse) {
  // Events are numbered from 0, so the array start passes and Int64(1) is refused; the recorder
  // marks it with "!". The 2 must not show up after it.
  Recorder rec(visitors::RecorderOptions{.fail_at = 1});
  Parser p(rec);
  auto st = p.Parse("[1,2]");
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(visitors::FailureError()));
  // The failure stays readable on the parser after Parse has returned it.
  ASSERT_TRUE(p.err());
  EXPECT_EQ(rec.Joined(), "ArrayStart(-1,AnyType) !Int64(1)");
}

TEST(Parser, StateNames) {
  EXPECT_EQ(String(Parser::State::dictFieldStateEnd), "dictFieldStateEnd");
  // A value without a name prints as its number.
  EXPECT_EQ(String(static_cast<Parser::State>(16)), "state(16)");
}

TEST(RoundTrip, Uint64AboveTheSignedMaximum) {
  // The first value is 2^63, one more than an int64 can hold, and the last is the largest uint64.
  // They have to return as Uint64 events and not as negative integers or floats.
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


// ---------------------------------------------------------------------------
// Against Python's json module (/usr/bin/python3).

std::string RunPython(const std::string& cmd) {
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  // The failure comes back as text, so a caller that compares the output fails and shows it. popen
  // captures standard output alone; what a script prints to standard error goes wherever the
  // test's own does.
  if (p == nullptr) return "popen failed";
  char buf[4096];
  std::size_t n;
  while ((n = fread(buf, 1, sizeof(buf), p)) > 0) out.append(buf, n);
  pclose(p);
  return out;
}

std::string TempPath(const char* name) {
  const char* dir = std::getenv("TMPDIR");
  // The process id keeps test processes that run at the same time from writing to each other's
  // files.
  return std::string(dir ? dir : "/tmp") + "/" + name + "-" + std::to_string(getpid());
}

// A random document and, beside it, the same value as a Python expression.
class DocGen {
 public:
  // The standard fixes the sequence mt19937_64 gives for a seed, so a seed stands for the same
  // random numbers wherever the test runs.
  explicit DocGen(std::uint64_t seed) : rnd_(seed) {}

  // Builds the value and appends its Python form to py in the same walk, so the two cannot come
  // from different draws. Below depth 3 about 12 in 100 values are lists and as many are maps; at
  // depth 3 only scalars are made, which ends the recursion. A list of true and null appends
  // "[True,None,]".
  base::Value Value(int depth, std::string& py) {
    const int r = Pick(100);
    if (depth < 3 && r < 12) {
      base::ValueList l;
      py += '[';
      for (int i = Pick(5); i > 0; --i) {
        l.push_back(Value(depth + 1, py));
        // Python accepts a comma after the last element, so no special case is needed for it.
        py += ',';
      }
      py += ']';
      return base::Value(std::move(l));
    }
    if (depth < 3 && r < 24) {
      base::ValueMap m;
      py += '{';
      for (int i = Pick(5); i > 0; --i) {
        std::string kpy;
        std::string k = Text(kpy);
        // The key's text is kept apart in kpy until it is known to be new. Appended twice, it
        // would make Python keep the last value where the map keeps the first.
        if (m.count(k)) continue;
        py += kpy + ':';
        m.emplace(std::move(k), Value(depth + 1, py));
        py += ',';
      }
      py += '}';
      return base::Value(std::move(m));
    }
    switch (Pick(6)) {
      case 0:
        py += "None";
        return base::Value();
      case 1: {
        const bool b = Pick(2) == 1;
        py += b ? "True" : "False";
        return base::Value(b);
      }
      case 2: {
        const auto i = static_cast<std::int64_t>(rnd_());
        py += std::to_string(i);
        return base::Value(i);
      }
      case 3: {
        // Half the draws stay below 1000, so that short numbers occur beside ones of up to 20
        // digits.
        const std::uint64_t u = Pick(2) ? rnd_() : rnd_() % 1000;
        py += std::to_string(u);
        return base::Value(u);
      }
      case 4: {
        double f;
        // Random bits reach very large, very small and subnormal doubles. NaN and the infinities
        // are drawn again, because the writer refuses them.
        do {
          const std::uint64_t bits = rnd_();
          std::memcpy(&f, &bits, sizeof(f));
        } while (!std::isfinite(f));
        // Half the values are replaced by multiples of 1/8 from -1000 to 248999.875, which a
        // double holds exactly and which print as short decimals.
        if (Pick(2)) f = static_cast<double>(static_cast<std::int64_t>(rnd_() % 2000000)) / 8.0 - 1000;
        char buf[64];
        // %a gives the double in hexadecimal, so its exact value reaches Python without decimal
        // rounding.
        std::snprintf(buf, sizeof(buf), "F('%a')", f);
        py += buf;
        return base::Value(f);
      }
      default:
        return base::Value(Text(py));
    }
  }

 private:
  // Gives 0 to n - 1; n must be positive, since it is the divisor.
  int Pick(int n) { return static_cast<int>(rnd_() % static_cast<std::uint64_t>(n)); }

  std::string Text(std::string& py) {
    std::string s;
    py += '\'';
    for (int i = Pick(10); i > 0; --i) {
      std::uint32_t cp;
      // The cases favour characters the writer treats specially: ASCII with its control
      // characters, the html characters with quote, backslash and DEL, and the two line
      // separators. The wide ranges stop at U+D7FF and begin again at U+10000, so no surrogate is
      // drawn, which would have no valid UTF-8 form.
      switch (Pick(6)) {
        case 0: cp = static_cast<std::uint32_t>(Pick(0x80)); break;
        case 1: cp = "<>&\"\\\x7f"[Pick(6)]; break;
        case 2: cp = 0x2028 + static_cast<std::uint32_t>(Pick(2)); break;
        case 3: cp = 0x80 + static_cast<std::uint32_t>(Pick(0xD800 - 0x80)); break;
        case 4: cp = 0x10000 + static_cast<std::uint32_t>(Pick(0x100000)); break;
        default: cp = 0x20 + static_cast<std::uint32_t>(Pick(0x5F)); break;
      }
      char esc[16];
      // Eight hex digits for each character, plain letters too, so quotes, backslashes and
      // newlines need no escaping rules of their own: a newline becomes \U0000000a and the
      // expression stays on one line.
      std::snprintf(esc, sizeof(esc), "\\U%08" PRIx32, cp);
      py += esc;
      AppendUTF8(s, cp);
    }
    py += '\'';
    return s;
  }

  // Expects a code point up to U+10FFFF that is no surrogate, and does not check it. U+2028 takes
  // the three-byte branch: E0|2, 80|0 and 80|28 give E2 80 A8.
  static void AppendUTF8(std::string& s, std::uint32_t cp) {
    if (cp < 0x80) {
      s += static_cast<char>(cp);
    } else if (cp < 0x800) {
      s += static_cast<char>(0xC0 | (cp >> 6));
      s += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      s += static_cast<char>(0xE0 | (cp >> 12));
      s += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      s += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      s += static_cast<char>(0xF0 | (cp >> 18));
      s += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
      s += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      s += static_cast<char>(0x80 | (cp & 0x3F));
    }
  }

  std::mt19937_64 rnd_;
};

TEST(Python, WrittenDocumentsReadBackEqual) {
  const std::string path = TempPath("shapewire-written");
  {
    // Lives in a block of its own so that the stream is closed, and its buffer written out, before
    // the script opens the file.
    std::ofstream f(path, std::ios::binary);
    DocGen gen(20240601);
    std::string doc;
    StringSink sink(doc);
    for (int i = 0; i < 100000; ++i) {
      std::string py;
      const base::Value v = gen.Value(0, py);
      // The sink appends to doc, so the previous document has to go first; the writer is made anew
      // for each document.
      doc.clear();
      Visitor w(sink);
      w.SetEscapeHTML(i % 2 == 0);
      auto fold = nativetype::NewIterator(w);
      ASSERT_TRUE(fold);
      ASSERT_TRUE(fold->Fold(v));
      // Two lines to a document, the JSON and then the expression. This works because newlines
      // inside strings are escaped in both.
      f << doc << '\n' << py << '\n';
    }
  }
  const std::string out = RunPython("/usr/bin/python3 " + base::testpaths::InPackage("testdata/check_written.py") + " " + path);
  std::remove(path.c_str());
  // The count is part of the comparison, so a script that does not start or stops early fails the
  // test too.
  EXPECT_EQ(out, "ok 100000\n");
}

// Random documents give the same text in place in a StringSink and run by
// run into another sink.
TEST(Writer, DocumentsAlikeThroughEitherSink) {
  DocGen gen(20250101);
  for (int i = 0; i < 3000; ++i) {
    std::string py;
    const base::Value v = gen.Value(0, py);
    std::string direct;
    StringSink sink(direct);
    Visitor a(sink);
    Collecting runs;
    Visitor b(runs);
    // Both writers need the same setting, since it changes the text.
    a.SetEscapeHTML(i % 2 == 0);
    b.SetEscapeHTML(i % 2 == 0);
    auto fa = nativetype::NewIterator(a);
    auto fb = nativetype::NewIterator(b);
    ASSERT_TRUE(fa && fb);
    ASSERT_TRUE(fa->Fold(v));
    ASSERT_TRUE(fb->Fold(v));
    ASSERT_EQ(direct, runs.got) << py;
  }
}

// A writer into a StringSink writes a frozen map it has met before as the
// bytes it wrote then. Random documents, frozen or not, each folded three
// times by one iterator kept over all of them (so maps of earlier documents
// are still held when later ones are made), with the escaping switched now
// and then, give what a writer into another sink gives.
TEST(Writer, FrozenMapsComeOutAsTheyFirstDid) {
  DocGen gen(20261228);
  std::string direct;
  StringSink sink(direct);
  // This writer and its iterator live through the whole loop, so what they keep from earlier
  // documents can affect later ones. The reference writer below is new for each document and has
  // nothing to carry over.
  Visitor a(sink);
  auto fa = nativetype::NewIterator(a);
  ASSERT_TRUE(fa);
  bool html = true;
  for (int i = 0; i < 3000; ++i) {
    std::string py;
    const base::Value v = gen.Value(0, py);
    // Three documents in four are frozen; the fourth stays open to change and is expected to give
    // the same text on each round as well.
    if (i % 4 != 0) v.Freeze();
    // Also true at i = 0, so the first 250 documents are written with html escaping off. After a
    // switch, bytes kept under the other setting would show as a mismatch.
    if (i % 250 == 0) {
      html = !html;
      a.SetEscapeHTML(html);
    }
    Collecting runs;
    Visitor b(runs);
    b.SetEscapeHTML(html);
    auto fb = nativetype::NewIterator(b);
    ASSERT_TRUE(fb);
    ASSERT_TRUE(fb->Fold(v));
    // The first round meets this document's maps for the first time, the next two meet them again.
    for (int round = 0; round < 3; ++round) {
      direct.clear();
      ASSERT_TRUE(fa->Fold(v));
      ASSERT_EQ(direct, runs.got) << py << " (round " << round << ")";
    }
  }
}

// Canonical events, shared with testdata/make_parser_corpus.py.
class Canonical final : public shapewire::Visitor, public StringRefVisitor {
 public:
  // Tokens separated by single blanks; [1,"a"] gives "[ I:1 S:61 ]".
  std::string out;
  Status OnArrayFinished() override { return Tok("]"); }
  Status OnArrayStart(std::int64_t, BaseType) override { return Tok("["); }
  Status OnBool(bool v) override { return Tok(v ? "T" : "B"); }
  // JSON text carries no number widths, and the parser is expected to report Int64, Uint64 and
  // Float64. Another kind fails the event, which stops the parse and the test.
  Status OnByte(std::uint8_t) override { return Bad(); }
  Status OnFloat32(float) override { return Bad(); }
  Status OnFloat64(double v) override {
    std::uint64_t bits;
    std::memcpy(&bits, &v, sizeof(bits));
    char buf[32];
    // Compares the bits and not a decimal text, so a last-digit difference shows and -0.0
    // (F:8000000000000000) is told apart from 0.0.
    std::snprintf(buf, sizeof(buf), "F:%016" PRIx64, bits);
    return Tok(buf);
  }
  Status OnInt(Int) override { return Bad(); }
  Status OnInt16(std::int16_t) override { return Bad(); }
  Status OnInt32(std::int32_t) override { return Bad(); }
  Status OnInt64(std::int64_t v) override { return Tok("I:" + std::to_string(v)); }
  Status OnInt8(std::int8_t) override { return Bad(); }
  // Owned and borrowed strings give the same token, as a cut in the input can change which of the
  // two arrives.
  Status OnKey(const std::string& s) override { return OnKeyRef(s); }
  Status OnNil() override { return Tok("N"); }
  Status OnObjectFinished() override { return Tok("}"); }
  Status OnObjectStart(std::int64_t, BaseType) override { return Tok("{"); }
  Status OnString(const std::string& s) override { return OnStringRef(s); }
  Status OnUint(Uint) override { return Bad(); }
  Status OnUint16(std::uint16_t) override { return Bad(); }
  Status OnUint32(std::uint32_t) override { return Bad(); }
  Status OnUint64(std::uint64_t v) override { return Tok("U:" + std::to_string(v)); }
  Status OnUint8(std::uint8_t) override { return Bad(); }
  Status OnKeyRef(std::string_view b) override { return Tok("K:" + Hex(b)); }
  Status OnStringRef(std::string_view b) override { return Tok("S:" + Hex(b)); }

 private:
  // In hex a string cannot bring blanks or newlines into the output, which would break up the
  // tokens or the lines of the corpus.
  static std::string Hex(std::string_view b) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string h;
    // Unsigned, because a byte above 0x7F taken as a negative char would index before kHex.
    for (unsigned char c : b) {
      h += kHex[c >> 4];
      h += kHex[c & 15];
    }
    return h;
  }
  Status Tok(const std::string& t) {
    if (!out.empty()) out += ' ';
    out += t;
    return {};
  }
  Status Bad() { return base::Unexpected("unexpected event kind"); }
};

TEST(Python, DocumentsSplitAtEveryPositionParseToPythonsValues) {
  const std::string path = TempPath("shapewire-corpus");
  // The script's output is not looked at; if it wrote no file, the loop below ends at once and the
  // count at the end fails.
  RunPython("/usr/bin/python3 " + base::testpaths::InPackage("testdata/make_parser_corpus.py") + " " + path + " 7 400");
  std::ifstream f(path, std::ios::binary);
  std::string doc, want;
  int n = 0;
  // The corpus alternates between a document and its expected tokens, one line each.
  while (std::getline(f, doc) && std::getline(f, want)) {
    ++n;
    Canonical whole;
    Parser p(whole);
    auto st = p.Parse(doc);
    ASSERT_TRUE(st) << doc << ": " << st.error().Text();
    ASSERT_EQ(whole.out, want) << doc;
    // Neither piece is empty here, and a document of a single byte is not split at all.
    for (std::size_t pos = 1; pos < doc.size(); ++pos) {
      Canonical split;
      Parser q(split);
      ASSERT_TRUE(q.Write(doc.substr(0, pos)));
      ASSERT_TRUE(q.Write(doc.substr(pos)));
      // An input that ends in a number waits for the end of input: a final
      // blank ends it here.
      ASSERT_TRUE(q.Write(" "));
      ASSERT_EQ(split.out, want) << doc << " split at " << pos;
    }
  }
  std::remove(path.c_str());
  // Without this check a missing or shortened corpus would pass, since the comparisons above would
  // not run.
  EXPECT_EQ(n, 400);
}

}  // namespace
}  // namespace shapewire::json
