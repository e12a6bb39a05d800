#include <cstddef>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <re2/re2.h>

#include "base/value.h"
#include "keelson/common/match/matcher.h"
#include "support/alloc_counter.h"
#include "keelson/common/match/syntax.h"

namespace keelson::common::match {
namespace {

Matcher MustCompile(const std::string& pattern) {
  auto m = Compile(pattern);
  if (!m) ADD_FAILURE() << pattern << ": " << m.error().Text();
  return m ? *m : CompileString("");
}

struct Shape {
  std::string pattern;
  std::string form;  // the matcher's String()
  // The rewrite dropped an anchored ".*", whose "." the engine stops at a
  // line break or a byte that is not UTF-8; see RewrittenDotStar below.
  bool dropped_anchored_dot_star = false;
};

// Every specialised shape, the rewrites that lead to them, and the near
// misses that must stay with the engine.
const std::vector<Shape>& Shapes() {
  static const std::vector<Shape> shapes = {
      {"foo", "<substring 'foo'>"},
      {".*foo.*", "<substring 'foo'>"},
      {"^.*foo", "<substring 'foo'>", true},
      {"foo.*$", "<substring 'foo'>", true},
      {"(foo)", "<substring 'foo'>"},
      {"a\\.b", "<substring 'a.b'>"},
      {"\xc3\xa9t\xc3\xa9", "<substring '\xc3\xa9t\xc3\xa9'>"},
      {"\\x{d800}", "<substring '\xed\xa0\x80'>"},
      {"^foo$", "<string 'foo'>"},
      {"^(foo)$", "<string 'foo'>"},
      {"\\Afoo\\z", "<string 'foo'>"},
      {"foo|bar", "<alt substring 'foo,bar'>"},
      {"ab|a|b", "<alt substring 'ab,a,b'>"},
      {"foo|bar|baz|ab|b|\xc3\xa9|t|9", "<alt substring 'foo,bar,baz,ab,b,\xc3\xa9,t,9'>"},
      {"^(foo|bar)$", "<one of 'foo,bar'>"},
      {"^(?:a|ab|abc)$", "<one of 'a,ab,abc'>"},
      {"^foo", "<prefix string 'foo'>"},
      {"^(2020)", "<prefix string '2020'>"},
      {"^(foo|bar)", "<alt prefix string 'foo,bar'>"},
      {"^(a|ab)", "<alt prefix string 'a,ab'>"},
      {"^\\d{4}-\\d{2}-\\d{2}", "<prefix num date>"},
      {"^\\d\\d\\d\\d", "<prefix num date>"},
      {"^\\d{2}\\d{2}", "<prefix num date>"},
      {"^log-\\d{8}\\.gz", "<prefix num date>"},
      {"^[0-9]{2}:[0-9]{2}", "<prefix num date>"},
      {"^(\\d{4})-(\\d{2})", "<prefix num date>"},
      {"^\\d{3}x", "<prefix num date>"},
      {"^$", "<empty>"},
      {"^\\s*$", "<empty whitespace>"},
      {"^[\\t\\n\\f\\r ]*$", "<empty whitespace>"},
      {".*", "<any>"},
      {"^.*$", "<any>", true},
      {"(.*)", "<any>"},
      // engine
      {"(?i)debug", "(?i:debug)"},
      {"^\\d{4}-\\d{2}$", "^\\d{4}-\\d{2}$"},
      {"^\\d-\\d\\d", "^\\d-\\d{2}"},
      {"^\\d{4}\\d{2}", "^\\d{4}\\d{2}"},
      {"^[[:space:]]*$", "^[[:space:]]*$"},
      {"foo|", "foo|(?:)"},
      {"^foo|^bar", "^foo|^bar"},
      {"a+b", "a+b"},
      {"", "(?:)"},
      {"^.*", "(?:)"},
      {".*$", "$"},
  };
  return shapes;
}

TEST(Compile, PicksTheMatcherForEachShape) {
  for (const auto& s : Shapes()) {
    EXPECT_EQ(MustCompile(s.pattern).String(), s.form) << s.pattern;
  }
}

// Inputs without line breaks, built from chunks that the patterns above
// care about, so that near matches are frequent.
std::vector<std::string> GeneratedInputs() {
  const std::vector<std::string> chunks = {
      "foo", "bar", "baz", "a", "b", "ab", "abc", "a.b", "log-", ".gz", "2020", "-", ":", "0", "1", "9",
      "12", "1234", "20200102", "x", "\xc3\xa9", "t", "\xef\xbf\xbd", "\xed\xa0\x80", " ", "\t", "\r",
      "\f", "\v", "\xc2\xa0", "DEBUG", "Debug", "debug", "\xff", std::string(1, '\0'),
  };
  std::mt19937 rng(20240611);
  std::vector<std::string> inputs = {""};
  inputs.insert(inputs.end(), chunks.begin(), chunks.end());
  for (int i = 0; i < 10000; ++i) {
    std::string in;
    const int n = static_cast<int>(rng() % 7);
    for (int k = 0; k < n; ++k) in += chunks[rng() % chunks.size()];
    inputs.push_back(std::move(in));
  }
  return inputs;
}

TEST(Compile, AgreesWithTheEngineOnEveryShape) {
  const auto inputs = GeneratedInputs();
  RE2::Options opts;
  opts.set_log_errors(false);
  const RE2 valid_utf8("(?s).*");
  for (const auto& s : Shapes()) {
    SCOPED_TRACE("pattern: " + s.pattern);
    const RE2 engine(s.pattern, opts);
    ASSERT_TRUE(engine.ok());
    const Matcher m = MustCompile(s.pattern);
    for (const auto& in : inputs) {
      if (s.dropped_anchored_dot_star && !RE2::FullMatch(in, valid_utf8)) continue;
      const bool want = RE2::PartialMatch(in, engine);
      ASSERT_EQ(m.MatchString(in), want) << "input '" << in << "'";
      const std::span<const std::byte> bytes(reinterpret_cast<const std::byte*>(in.data()), in.size());
      ASSERT_EQ(m.Match(bytes), want) << "input '" << in << "'";
    }
    // A view without data, as an event without text gives.
    const bool empty = RE2::PartialMatch("", engine);
    ASSERT_EQ(m.MatchString(std::string_view()), empty);
    ASSERT_EQ(m.Match(std::span<const std::byte>()), empty);
  }
}

// Random patterns from the tokens of the syntax: every one the engine
// refuses is refused with the same error class and fragment, and every one it
// accepts matches the same inputs. The inputs are valid UTF-8 without line
// breaks, and \C and \B are left out, so the rewrite of an anchored ".*"
// makes no difference (see RewrittenDotStar).
TEST(Compile, AgreesWithTheEngineOnRandomPatterns) {
  const std::vector<std::string> tokens = {
      "a", "b", "ab", "foo", "\\d", "\\s", "\\w", "\\D", ".", "^", "$", "(", ")", "(?:", "(?i)", "(?i:",
      "(?-i)", "(?m)", "(?s)", "(?U)", "(?P<n>", "|", "*", "+", "?", "*?", "{2}", "{1,3}", "{0}", "{2,}",
      "{0,1}", "{3}?", "[a-c]", "[^a]", "[[:digit:]]", "[\\d-]", "\\b", "\\pL", "\\PN", "-", "\\.",
      "\xc3\xa9", "\\Q.*\\E", "\\x{41}", "\\101", "{", "}", "]", "[", "\\", "\\z", "\\A", "0", "9",
      ".*", "^.*", ".*$", "\\d{4}", "\\d\\d", "(?i)k",
  };
  const std::vector<std::string> chunks = {"a", "b", "ab", "foo", "1", "2020", "-", " ", "\t", "\xc3\xa9",
                                           "A", "K", "k", "\xe2\x84\xaa", "_", ".", "x", "*"};
  std::mt19937 rng(7);
  RE2::Options opts;
  opts.set_log_errors(false);
  for (int n = 0; n < 5000; ++n) {
    std::string pattern;
    const int len = 1 + static_cast<int>(rng() % 8);
    for (int k = 0; k < len; ++k) pattern += tokens[rng() % tokens.size()];
    SCOPED_TRACE("pattern: " + pattern);
    const RE2 engine(pattern, opts);
    auto m = Compile(pattern);
    ASSERT_EQ(m.has_value(), engine.ok()) << (m ? m->String() : m.error().Text());
    if (!m) {
      if (const auto* info = m.error().Detail<ParseErrorInfo>()) {
        EXPECT_EQ(static_cast<int>(info->code), static_cast<int>(engine.error_code()));
        EXPECT_EQ(info->fragment, engine.error_arg());
      } else {
        EXPECT_EQ(engine.error_code(), RE2::ErrorPatternTooLarge);
      }
      continue;
    }
    for (int i = 0; i < 40; ++i) {
      std::string in;
      const int pn = static_cast<int>(rng() % 6);
      for (int k = 0; k < pn; ++k) in += chunks[rng() % chunks.size()];
      ASSERT_EQ(m->MatchString(in), RE2::PartialMatch(in, engine)) << m->String() << " on '" << in << "'";
    }
  }
}

// Dropping a leading "^.*" or a trailing ".*$" lets the rest match anywhere,
// where the engine's "." stops at a line break, at a byte that is not UTF-8,
// and moves only by whole characters.
TEST(Compile, RewrittenDotStar) {
  struct Case {
    std::string pattern;
    std::string input;
  };
  const Case cases[] = {{"^.*foo", "x\nfoo"}, {"foo.*$", "foo\nx"}, {"^.*$", "a\nb"},
                        {"^.*foo", "\xff foo"}, {"^.*$", "\xff"}, {"^.*\\B", "9\xc3\xa9_"}};
  for (const auto& c : cases) {
    EXPECT_TRUE(MustCompile(c.pattern).MatchString(c.input)) << c.pattern;
    EXPECT_FALSE(RE2::PartialMatch(c.input, RE2(c.pattern))) << c.pattern;
  }
}

TEST(Compile, PrefixNumDateBoundaries) {
  const Matcher date = MustCompile("^\\d{4}-\\d{2}-\\d{2}");
  EXPECT_TRUE(date.MatchString("2020-01-02"));
  EXPECT_TRUE(date.MatchString("2020-01-02T10:00 anything"));
  EXPECT_FALSE(date.MatchString("2020-1-02"));
  EXPECT_FALSE(date.MatchString("2020-01-0"));
  EXPECT_FALSE(date.MatchString("2020/01/02"));
  const Matcher gz = MustCompile("^log-\\d{8}\\.gz");
  EXPECT_TRUE(gz.MatchString("log-20200102.gz"));
  EXPECT_TRUE(gz.MatchString("log-20200102.gz.1"));
  EXPECT_FALSE(gz.MatchString("log-20200102.g"));
  EXPECT_FALSE(gz.MatchString("log-2020010.gz"));
}

TEST(Compile, EmptyPatternsAndWhitespace) {
  EXPECT_TRUE(MustCompile("").MatchString(""));
  EXPECT_TRUE(MustCompile("").MatchString("anything\n"));
  const Matcher empty = CompileString("");
  EXPECT_TRUE(empty.MatchString(""));
  EXPECT_FALSE(empty.MatchString(" "));
  EXPECT_EQ(empty.String(), "<empty>");
  // CompileString takes the text literally.
  const Matcher literal = CompileString("a.b(");
  EXPECT_EQ(literal.String(), "<substring 'a.b('>");
  EXPECT_TRUE(literal.MatchString("xa.b(y"));
  EXPECT_FALSE(literal.MatchString("axb("));

  const Matcher white = MustCompile("^\\s*$");
  EXPECT_TRUE(white.MatchString(""));
  EXPECT_TRUE(white.MatchString(" \t \r\n\f"));
  EXPECT_FALSE(white.MatchString(" \v "));
  EXPECT_FALSE(white.MatchString("\xc2\xa0"));  // no-break space
  EXPECT_FALSE(white.MatchString("\xff"));
}

TEST(Compile, CaseInsensitiveGoesToTheEngine) {
  const Matcher m = MustCompile("(?i)debug");
  EXPECT_TRUE(m.MatchString("a Debug line"));
  EXPECT_TRUE(m.MatchString("DEBUG"));
  EXPECT_FALSE(m.MatchString("info"));
}

TEST(Compile, Errors) {
  auto unclosed = Compile("(foo");
  ASSERT_FALSE(unclosed);
  EXPECT_EQ(unclosed.error().Text(), "error parsing regexp: group is not closed: `(foo`");
  // Parsed, but more than the engine will compile.
  auto large = Compile("\\pL{1000}");
  ASSERT_FALSE(large);
  EXPECT_EQ(large.error().Text(), "error parsing regexp: pattern too large - compile failed");
}

std::string Times(std::string_view part, int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s += part;
  return s;
}

// Counted repeats that the rewrite merges past the engine's bound are
// refused before they are printed out, so a pattern costs memory in
// proportion to its length (x{1000} is a thousand references until then).
// Patterns whose merged counts stay within the bound, or that never reach
// the engine, still compile.
TEST(Compile, MergedRepeatsStayBounded) {
  struct Case {
    std::string what, pattern;
    bool ok;
  };
  const std::vector<Case> cases = {
      {"ten counted letters", Times("\\pL{1000}", 10), false},
      {"a hundred", Times("\\pL{1000}", 100), false},
      {"a when clause of 3.6 KB", Times("\\pL{1000}", 400), false},
      {"groups merged past the bound", Times("(?:ab){500}", 3), false},
      {"merged inside a capture group", "(x{600}x{600})y", false},
      {"counts that merge only under a count", "(?:x{500}x{500}y){2}", true},
      {"merged up to the bound", "a{500}a{500}", true},
      {"digits never reach the engine", "^\\d{1000}\\d{1000}", true},
  };
  for (const auto& c : cases) {
    std::uint64_t bytes = 0;
    base::Result<Matcher> m = base::Unexpected("not run");
    {
      bench::ByteCount count;
      m = Compile(c.pattern);
      bytes = count.Bytes();
    }
    // 90 bytes take 1 MB (the engine looks up \pL once), 900 bytes 1.8 MB,
    // 3.6 KB 7 MB; the engine given them printed out took 318 MB to 6 GB.
    EXPECT_LT(bytes, (1u << 20) + 2048 * c.pattern.size()) << c.what;
    if (c.ok) {
      EXPECT_TRUE(m) << c.what << ": " << m.error().Text();
      continue;
    }
    ASSERT_FALSE(m) << c.what;
    EXPECT_EQ(m.error().Text(), "error parsing regexp: pattern too large - compile failed") << c.what;
  }
  const Matcher at_bound = MustCompile("a{500}a{500}");
  EXPECT_TRUE(at_bound.MatchString(std::string(1000, 'a')));
  EXPECT_FALSE(at_bound.MatchString(std::string(999, 'a')));
  const Matcher digits = MustCompile("^\\d{1000}\\d{1000}");
  EXPECT_TRUE(digits.MatchString(std::string(2000, '7')));
  EXPECT_FALSE(digits.MatchString(std::string(1999, '7')));
}

TEST(Matcher, UnpackKeepsTheOldMatcherOnError) {
  Matcher m;
  ASSERT_TRUE(m.Unpack("^foo"));
  EXPECT_EQ(m.String(), "<prefix string 'foo'>");
  const Matcher copy = m;
  auto st = m.Unpack("a{2,1}");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "error parsing regexp: repeat count out of range (at most 1000): `{2,1}`");
  EXPECT_EQ(m.String(), "<prefix string 'foo'>");
  EXPECT_EQ(&copy.Get(), &m.Get());  // copies share one matcher
  EXPECT_THROW(Matcher().MatchString("x"), base::ProgrammingError);
}

TEST(Matcher, MatchAnyAndAllStrings) {
  const Matcher m = MustCompile("^a");
  using base::Value;
  struct Case {
    const char* name;
    Value v;
    bool any;
    bool all;
  };
  const Case cases[] = {
      {"single text", Value("abc"), false, true},
      {"no value", Value(), false, true},
      {"empty list", Value::List(), false, true},
      {"all match", Value::List({"a1", "a2"}), true, true},
      {"one matches", Value::List({"b", "a"}), true, false},
      {"none match", Value::List({"b", "c"}), false, false},
      {"other kinds skipped", Value::List({1, "a", true}), true, true},
      {"only other kinds", Value::List({1, 2.5}), false, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(m.MatchAnyString(c.v), c.any) << c.name;
    EXPECT_EQ(m.MatchAllStrings(c.v), c.all) << c.name;
  }
  const std::vector<std::string> texts = {"b", "a"};
  EXPECT_TRUE(m.MatchAnyString(texts));
  EXPECT_FALSE(m.MatchAllStrings(texts));
  EXPECT_FALSE(m.MatchAnyString(std::span<const std::string>()));
  EXPECT_TRUE(m.MatchAllStrings(std::span<const std::string>()));
}

TEST(Matcher, SharedByThreads) {
  const Matcher engine = MustCompile("(?i)err(or)?\\b");
  const Matcher prefix = MustCompile("^\\d{4}-\\d{2}");
  std::vector<std::jthread> threads;
  std::vector<int> hits(4, 0);
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 2000; ++i) {
        hits[static_cast<std::size_t>(t)] +=
            engine.MatchString(i % 2 ? "an ERROR here" : "fine") + prefix.MatchString("2024-05 x");
      }
    });
  }
  threads.clear();
  for (int h : hits) EXPECT_EQ(h, 3000);
}

}  // namespace
}  // namespace keelson::common::match
