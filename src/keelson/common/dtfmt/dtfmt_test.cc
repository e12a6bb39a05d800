/*
 * Checks patterns end to end by building a formatter, formatting a fixed instant and comparing the
 * text. Cases that a finished formatter cannot reach, such as negative years or broken programs,
 * call ParsePattern, Optimize, Compile, Requires and Eval directly on hand-made input. The final
 * test compares random instants with the output of a Python script, so it needs an interpreter on
 * the machine.
 */
#include "keelson/common/dtfmt/dtfmt.h"

#include <chrono>
#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "keelson/common/dtfmt/prog.h"

namespace keelson::common::dtfmt {
namespace {

// Unix nanoseconds of a wall-clock time in a zone `offset` seconds east of UTC.
base::Timestamp Wall(int y, unsigned mo, unsigned d, int h, int mi, int s, int ms, int offset) {
  namespace c = std::chrono;
  const c::sys_days date{c::year{y} / c::month{mo} / c::day{d}};
  // Subtracting the offset turns the local reading into UTC: 07:08:09 at 19800 seconds east is
  // 01:38:09 UTC. The LL factor keeps the day product in 64 bits.
  const std::int64_t secs = date.time_since_epoch().count() * 86400LL + h * 3600 + mi * 60 + s - offset;
  return {secs * 1'000'000'000LL + ms * 1'000'000LL, offset};
}

// Errors come back as prefixed text, so a failing case shows its message in the comparison instead
// of dereferencing an empty result.
std::string Fmt(std::string_view pattern, const base::Timestamp& t) {
  auto f = NewFormatter(pattern);
  if (!f) return "error: " + f.error().Text();
  auto s = f->Format(t);
  if (!s) return "format error: " + s.error().Text();
  return *s;
}

TEST(Dtfmt, PatternLetters) {
  // A Tuesday, day 65, ISO week 10 of 2024, in a zone east of UTC: the
  // values are those of the stamp's own offset.
  const auto t = Wall(2024, 3, 5, 7, 8, 9, 123, 5 * 3600 + 1800);
  // Expected strings such as "2024\xC3\xA9" "03" are split because a hex escape takes in every hex
  // digit after it, and "03" would become part of the escape.
  struct Case {
    const char* pattern;
    const char* want;
  } cases[] = {
      {"yyyy-MM-dd'T'HH:mm:ss.SSS'Z'", "2024-03-05T07:08:09.123Z"},
      {"yyyy.MM.dd", "2024.03.05"},
      {"y|yyy|yyyy|yy|yyyyy|YYYY", "2024|2024|2024|24|02024|2024"},
      {"M|MM|MMM|MMMM", "3|03|Mar|March"},
      {"E|EE|EEE|EEEE|e|ee", "Tue|Tue|Tue|Tuesday|2|02"},
      {"D|DD|DDD|DDDD", "65|065|065|0065"},
      {"S|SS|SSS|SSSSSS", "1|12|123|123000"},
      {"H|HH|a|aa|aaaa", "7|07|AM|AM|AM"},
      {"d|dd|ddd", "5|05|005"},
      {"x|xx|xxxx|w|ww", "2024|24|2024|10|10"},
      {"HH' h 'mm", "07 h 08"},
      {"", ""},
      {"''", "'"},
      {"'o''clock'", "o'clock"},
      {"'Z'", "Z"},
      {"HH 'at' mm", "07 at 08"},
      {"yyyy\xC3\xA9MM", "2024\xC3\xA9" "03"},
      // A lone byte that is not UTF-8 is written as the code point of that
      // byte; a quoted run of such bytes is copied unchanged.
      {"yyyy\xE9MM", "2024\xC3\xA9" "03"},
      {"'\xE9'", "\xC3\xA9"},
      {"'\xE9\xE9'", "\xE9\xE9"},
  };
  for (const auto& c : cases) EXPECT_EQ(Fmt(c.pattern, t), c.want) << c.pattern;
}

// Hours 0 and 12 are the edges. Both leave 0 modulo 12, which K prints as 0 and h as 12, while k
// differs from H at hour 0 alone, where it prints 24.
TEST(Dtfmt, HoursAcrossTheDay) {
  struct Case {
    int hour;
    const char* want;  // h k K H a
  } cases[] = {
      {0, "12 24 0 0 AM"},  {1, "1 1 1 1 AM"},     {11, "11 11 11 11 AM"},
      {12, "12 12 0 12 PM"}, {13, "1 13 1 13 PM"}, {23, "11 23 11 23 PM"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Fmt("h k K H a", Wall(2024, 3, 5, c.hour, 30, 0, 0, 0)), c.want) << c.hour;
  }
}

TEST(Dtfmt, WeekBasedYear) {
  // 1 January 2021 is a Friday. The Thursday of its week is 31 December 2020, so the week counts
  // as the 53rd of 2020.
  EXPECT_EQ(Fmt("xxxx-'W'ww", Wall(2021, 1, 1, 12, 0, 0, 0, 0)), "2020-W53");
  // 30 December 2024 is a Monday whose Thursday is 2 January 2025, so the week-based year runs
  // ahead of the calendar year.
  EXPECT_EQ(Fmt("xxxx-'W'ww", Wall(2024, 12, 30, 12, 0, 0, 0, 0)), "2025-W01");
  EXPECT_EQ(Fmt("xx", Wall(2024, 12, 30, 12, 0, 0, 0, 0)), "25");
  // The offset decides the day, and with it the week.
  EXPECT_EQ(Fmt("xxxx-'W'ww e", Wall(2021, 1, 3, 23, 0, 0, 0, -3600)), "2020-W53 0");
}

TEST(Dtfmt, NegativeYears) {
  // Instants before year 1 cannot be held by a time stamp; run the program on
  // a context directly.
  Ctx ctx;
  ctx.year = -5;
  // The width counts digits without the sign, so "yyyy" gives four digits after the minus. For
  // "yy" the remainder of -5 by 100 is -5, which keeps its sign.
  for (const auto& [pattern, want] : std::vector<std::pair<std::string, std::string>>{
           {"yyyy", "-0005"}, {"y", "-5"}, {"yy", "-05"}, {"yyyyy", "-00005"}}) {
    auto f = NewFormatter(pattern);
    ASSERT_TRUE(f);
    std::vector<Element> elems = *ParsePattern(pattern);
    std::string prog;
    // Each pattern here is a single run of letters and parses to one element, so compiling the
    // first covers the whole pattern.
    ASSERT_TRUE(Compile(elems[0], prog));
    std::string out;
    ASSERT_TRUE(Eval(out, prog, ctx));
    EXPECT_EQ(out, want) << pattern;
  }
}

TEST(Dtfmt, PatternErrors) {
  struct Case {
    std::string pattern;
    std::string want;
  } cases[] = {
      {"yyyy-MM-dd Z", "unsupport format 'Z'"},
      {"G", "unsupport format 'G'"},
      {"z", "unsupport format 'z'"},
      {"HH:mm 'x", "missing closing '"},
      {"'", "missing closing '"},
      {"'" + std::string(65536, 'a') + "'", "literal too long"},
      {std::string(256, 'd'),
       "pattern letter 'd' repeated 256 times at byte 0: at most 255 digits can be written"},
      {"HH " + std::string(259, 'S'),
       "pattern letter 'S' repeated 259 times at byte 3: at most 255 digits can be written"},
  };
  // The reported byte is where the run starts: 3 for the S run, since "HH " comes before it.
  for (const auto& c : cases) {
    auto f = NewFormatter(c.pattern);
    ASSERT_FALSE(f) << c.pattern.substr(0, 20);
    EXPECT_EQ(f.error().Text(), c.want);
  }
  // Long runs of letters without width operands, and the longest literal, are fine.
  EXPECT_TRUE(NewFormatter(std::string(300, 'a')));
  EXPECT_TRUE(NewFormatter(std::string(255, 'd')));
  // Three letters print the milliseconds and the other 255 become zeros, the largest count a
  // one-byte operand holds.
  EXPECT_TRUE(NewFormatter(std::string(258, 'S')));
  // 65535 is the largest length that fits the two-byte operand of a long copy. The pattern reads
  // no time field, so a default timestamp will do.
  EXPECT_EQ(Fmt("'" + std::string(65535, 'a') + "'", {}), std::string(65535, 'a'));
}

TEST(Dtfmt, ElementAndProgramErrors) {
  std::string prog;
  // The values lie just outside the valid ranges or at the ends of the surrogate block.
  for (std::int32_t r : {-1, 0xD800, 0xDFFF, 0x110000}) {
    auto st = Compile(RuneLiteral{r}, prog);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Text(), "invalid rune");
  }
  CtxConfig config;
  auto st = Requires(TextField{ftDayOfMonth, true}, config);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "time field 3 not supported by text");

  // A failing instruction leaves what the ones before it appended.
  Ctx ctx;
  std::string out = "x";
  // The explicit length fixes the program at four bytes: a two-byte copy, its text, and an opcode
  // Eval does not know. The literal is split since "ab" would otherwise extend the hex escape.
  st = Eval(out, std::string("\x02" "ab\x0e", 4), ctx);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "unknown opcode");
  EXPECT_EQ(out, "xab");
  // A text opcode applied to field 3, the day of the month, which has no name to print.
  st = Eval(out, std::string("\x0c\x03", 2), ctx);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "no text field");
}

TEST(Dtfmt, LiteralsMergeIntoOneCopy) {
  // The pattern yields the year and three one-byte literals, which must end up as a single string
  // element.
  auto elems = Optimize(*ParsePattern("yyyy'-'-'T'"));
  ASSERT_EQ(elems.size(), 2u);
  ASSERT_TRUE(std::holds_alternative<StringLiteral>(elems[1]));
  EXPECT_EQ(std::get<StringLiteral>(elems[1]).s, "--T");

  std::string prog;
  ASSERT_TRUE(Compile(StringLiteral{std::string(300, 'q')}, prog));
  // 300 is 0x012C, and the length is stored high byte first after the opcode.
  EXPECT_EQ(prog.substr(0, 3), std::string("\x06\x01\x2c", 3));
}

// Keeps each call as its own entry, so a text handed over in pieces would not pass for one write.
struct CollectSink : base::ByteSink {
  std::vector<std::string> writes;
  base::IoResult Write(std::string_view b) override {
    writes.emplace_back(b);
    return {b.size(), std::nullopt};
  }
};

TEST(Dtfmt, AppendWriteAndFormat) {
  auto f = NewFormatter("yyyy-MM-dd'T'HH:mm:ss.SSS'Z'");
  ASSERT_TRUE(f);
  // The estimate is one more than the 24 bytes printed because the year reserves room for a sign.
  EXPECT_EQ(f->EstimateSize(), 25u);
  const auto t = Wall(2024, 3, 5, 7, 8, 9, 123, 0);
  std::string out = "ts=";
  ASSERT_TRUE(f->AppendTo(out, t));
  EXPECT_EQ(out, "ts=2024-03-05T07:08:09.123Z");

  CollectSink sink;
  auto r = f->Write(sink, t);
  EXPECT_FALSE(r.err);
  EXPECT_EQ(r.n, 24u);
  EXPECT_THAT(sink.writes, testing::ElementsAre("2024-03-05T07:08:09.123Z"));

  std::string text = "[";
  base::StringSink into(text);
  EXPECT_FALSE(f->Write(into, t).err);
  EXPECT_EQ(text, "[2024-03-05T07:08:09.123Z");

  auto empty = NewFormatter("");
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->EstimateSize(), 0u);
  EXPECT_EQ(*empty->Format(t), "");
}

// Every calendar field against Python's datetime over random instants and
// offsets.
TEST(Dtfmt, MatchesPythonDatetime) {
  // The seed is fixed, so each run sees the same instants. divmod rounds down, which keeps the
  // nanosecond part non-negative for instants before 1970.
  const char* script = R"PY(
import random, datetime
random.seed(7)
for _ in range(3000):
    ns = random.randrange(-9_000_000_000_000_000_000, 9_200_000_000_000_000_000)
    off = random.randrange(-14 * 3600, 14 * 3600 + 1, 60)
    secs, nsec = divmod(ns, 10**9)
    t = datetime.datetime(1970, 1, 1) + datetime.timedelta(seconds=secs + off)
    iy, iw, _ = t.isocalendar()
    h = t.hour
    print(ns, off, "%04d %02d %02d %03d %04d %02d %d %s %s %s %s %02d %02d %02d %02d %02d %02d %03d %s %02d" % (
        t.year, t.month, t.day, t.timetuple().tm_yday, iy, iw, t.isoweekday() % 7,
        t.strftime("%a"), t.strftime("%A"), t.strftime("%b"), t.strftime("%B"),
        h, h % 12 or 12, h or 24, h % 12, t.minute, t.second, nsec // 10**6,
        t.strftime("%p"), iy % 100))
)PY";
  // The script sits inside single quotes for the shell, so it must not contain a single quote
  // itself.
  const std::string cmd = std::string("/usr/bin/python3 -c '") + script + "'";
  FILE* p = ::popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr) << "cannot run /usr/bin/python3";
  std::string text;
  char buf[4096];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) text.append(buf, n);
  ASSERT_EQ(::pclose(p), 0) << "the Python comparison failed: " << text;

  // The order of fields must match the columns the script prints, since whole lines are compared.
  auto f = NewFormatter("yyyy MM dd DDD xxxx ww e EEE EEEE MMM MMMM HH hh kk KK mm ss SSS a xx");
  ASSERT_TRUE(f);
  std::istringstream in(text);
  std::string line;
  int n = 0;
  while (std::getline(in, line)) {
    std::istringstream ls(line);
    base::Timestamp t;
    ls >> t.unix_nanos >> t.offset_seconds;
    std::string want;
    // The first two columns are the input. Skipping whitespace and taking the rest of the line
    // leaves the expected text.
    std::getline(ls >> std::ws, want);
    ASSERT_EQ(*f->Format(t), want) << line;
    ++n;
  }
  // Without this count, a script that printed nothing would let the loop pass without comparing a
  // line.
  EXPECT_EQ(n, 3000);
}

}  // namespace
}  // namespace keelson::common::dtfmt
