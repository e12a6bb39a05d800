/*
 * Tests the pattern parser, simplifier, printer and tree comparison, with RE2 itself as the
 * reference. One corpus of patterns drives two tests: the first compares acceptance and error
 * details with the engine, the second prints the trees of accepted patterns and compares the
 * matches of the printed text with those of the original. The remaining tests pin down what the
 * engine cannot tell: error wording, the nesting bound, node sharing and structural equality.
 */
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <re2/re2.h>

#include "keelson/common/match/rewrite.h"
#include "keelson/common/match/syntax.h"

namespace keelson::common::match {
namespace {

// Error logging is off because many corpus patterns are refused on purpose. Callers must check
// ok() themselves, since a refused pattern still yields an object.
std::unique_ptr<RE2> Engine(const std::string& pattern) {
  RE2::Options opts;
  opts.set_log_errors(false);
  return std::make_unique<RE2>(pattern, opts);
}

// Patterns that probe every construct of the syntax and every way to get it
// wrong; accepted and refused alike.
const std::vector<std::string>& Corpus() {
  // Built on first use and shared by both corpus tests, so a pattern added here is checked for
  // acceptance and, if accepted, for its printed form too.
  static const std::vector<std::string> corpus = {
      // escapes
      "\\_", "\\q", "\\8", "\\9", "\\1", "\\10", "\\0", "\\08", "\\777", "\\E", "\\Qa\\\\E", "\\Qab",
      "\\Q*+\\E+", "\\Z", "\\G", "\\e", "\\<", "\\ ", "\\\xc3\xa9", "\\x", "\\x1", "\\x{", "\\x{}",
      "\\x{1", "\\x{110000}", "\\x{10FFFF}", "\\x{d800}", "\\x{zz}", "\\xzz", "\\x41\\x{1F600}",
      "\\n\\r\\t\\a\\f\\v", "a\\", "\\C", "\\A\\z", "\\b\\B", "\\Q\\E*", "\\Qa\\E*", "a\\Q\\E*",
      // Unicode groups
      "\\p", "\\p\xc3\xa9", "\\p{", "\\p{L", "\\p{}", "\\p{^L}", "\\pZ", "\\pQ", "\\p{Greek}",
      "\\p{IsGreek}", "\\p{^Greek}", "\\P{^Greek}", "\\p{Any}", "\\p{^^L}", "\\p{greek}", "\\pL{2}",
      "\\PL", "\\p{Han}+", "\\p{L\xff}", "\\p{\xff", "\\p\xff", "[\\P\xff]", "(?P<a\xff>x)", "(?\xff)",
      "[a-\xff]", "\\x\xff", "\\x{\xff", "\\x{1\xff", "\\\xff",
      // classes
      "[\\p{Foo}]", "[\\pL]", "[\\p]", "[\\p", "[[:alpha:]]", "[[:foo:]]", "[[:alpha:]", "[[:alpha]",
      "[:alpha:]", "[[:^alpha:]]", "[[:word:][:xdigit:]]", "[[:x]", "[a[:digit:]b]", "[[:alpha:]-z]",
      "[a-[:digit:]]", "[a-\\d]", "[\\d-z]", "[\\d-\\x]", "[z-a]", "[\\x{41}-\\x{40}]", "[]", "[^]",
      "[]a]", "[^]a]", "[a-]", "[-a]", "[a-b-c]", "[\\b]", "[\\Q]", "[\\8]", "[\\_]", "[\\ ]",
      "[\\x{110000}]", "[a", "[a-", "[a\\", "[\xff]", "[^\\x00-\\x{10FFFF}]", "[\\s\\S]", "[^\\D]",
      "[\\w&&\\d]",
      // repetition
      "a**", "a*?*", "a+?", "a??", "a{2}{3}", "a{2}*", "a{,5}", "a{01}", "a{1001}", "a{1000}",
      "a{2,1}", "a{1000000000}", "a{2,}", "a{2,}?", "x{2}{", "x{", "x{1", "x{1,", "x{1,2", "{2}",
      "a|{2}", "(?i){2}", "x{1001,}", "x{1000,1001}", "x{0,1001}", "(a{2}){500}", "(a{2}){501}",
      "((a{10}){10}){10}", "((a{10}){10}){11}", "(?:a{0}){2000}", "a{0,1000}", "(a*){1001}",
      "(?:x{2}){1}", "((x{1000}){1}){2}", "(x{2,}){501}", "(x{0,2}){500}", "(x{0}){999}",
      "(x{1000})*", "(x{2}|y{600}){2}", "(?:(?:a{2}){2}){250}", "(?:(?:a{2}){2}){251}", "*", "a|*",
      "(*)", "^*", "$*", "\\b*", "(?i)*", "a(?i)*", "a{1000}{2}",
      // groups and flags
      "(?P<n>a)", "(?P<n>a)(?P<n>b)", "(?P<\xc3\xa9>a)", "(?P<>a)", "(?P<n", "(?P=n)", "(?P>n)",
      "(?<n>a)", "(?P<a b>x)", "(?P<a-b>x)", "(?P<1>x)", "(?P<a>", "(?P<", "(?P", "(?i",
      "(?-)", "(?-:a)", "(?i-i)", "(?--i)", "(?x)", "(?i:a", "(?", "(?:", ")", "a)", "(a", "((a)",
      "a|)", "(a))", "()", "(|a)", "a||b", "(?i)abc", "(?i:a)b", "(?m)^a$", "(?s).", "(?U)a*?",
      "(?ims-U:x)", "(?:(?i)a)b",
      // UTF-8
      "\xff", "\xed\xa0\x80", "\xc0\x80", "\xf4\x90\x80\x80", "a\xe2\x82", "\\Q\xff", "\xe2\x82\xac+",
      // plain
      "", "foo", "^foo$", "foo|bar", "^(foo|bar)$", "^\\d{4}-\\d{2}-\\d{2}", ".*", "^$", "^\\s*$",
  };
  return corpus;
}

TEST(ParseRegexp, AcceptsAndRefusesAsTheEngineDoes) {
  for (const auto& p : Corpus()) {
    SCOPED_TRACE("pattern: " + p);
    const auto re = ParseRegexp(p);
    const auto engine = Engine(p);
    // Must stop the test on a mismatch: the lines below read the error of both sides, which exists
    // only when both refused the pattern.
    ASSERT_EQ(re.has_value(), engine->ok()) << (re ? std::string("accepted") : re.error().Text());
    if (re) continue;
    const auto* info = re.error().Detail<ParseErrorInfo>();
    ASSERT_NE(info, nullptr);
    // Compared as numbers, which works because ParseErrorCode takes over the engine's values. A
    // new code needs the matching number.
    EXPECT_EQ(static_cast<int>(info->code), static_cast<int>(engine->error_code()));
    EXPECT_EQ(info->fragment, engine->error_arg());
    EXPECT_THAT(re.error().Text(), ::testing::StartsWith("error parsing regexp: "));
  }
}

// Fixes the full wording, which the engine comparison leaves open beyond the common prefix. The
// text for invalid UTF-8 ends without a fragment.
TEST(ParseRegexp, ErrorTexts) {
  struct Case {
    std::string pattern;
    std::string text;
  };
  const Case cases[] = {
      {"(foo", "error parsing regexp: group is not closed: `(foo`"},
      {"a{1001}", "error parsing regexp: repeat count out of range (at most 1000): `{1001}`"},
      {"[z-a]", "error parsing regexp: invalid character range or class name: `z-a`"},
      {"\xff", "error parsing regexp: pattern is not valid UTF-8"},
  };
  for (const auto& c : cases) {
    auto re = ParseRegexp(c.pattern);
    ASSERT_FALSE(re) << c.pattern;
    EXPECT_EQ(re.error().Text(), c.text);
  }
}

// The engine accepts any depth; we stop at kMaxNesting so that the recursive
// rewrites cannot exhaust the stack.
TEST(ParseRegexp, BoundsNestingDepth) {
  // Puts n capture groups around a{0,1000}. Simplification turns that count into 1000 optionals
  // nested in each other, with a concatenation between each two, so the recursion goes much deeper
  // than the groups alone would take it.
  auto nested = [](int n) { return std::string(n, '(') + "a{0,1000}" + std::string(n, ')'); };
  auto ok = ParseRegexp(nested(kMaxNesting));
  ASSERT_TRUE(ok);
  // The deepest tree the bounds allow still goes through every rewrite.
  EXPECT_FALSE(PrintRegexp(Optimize(*ok)).empty());
  // One group more than the bound, so the two calls together fix the exact limit: 1000 passes and
  // 1001 is refused.
  auto deep = ParseRegexp(nested(kMaxNesting + 1));
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error().Detail<ParseErrorInfo>()->code, ParseErrorCode::kNestingDepth);
  // Searching backwards from position 0 can find the text only at the very start, so this is a
  // prefix test.
  EXPECT_EQ(deep.error().Text().rfind("error parsing regexp: groups nest more than 1000 deep", 0), 0u);
}

// The printed text of a parsed, a simplified and a rewritten tree matches
// exactly what the pattern matches (the rewrite only on inputs without line
// breaks, which is all this test feeds it).
TEST(PrintRegexp, RoundTripsThroughTheEngine) {
  // Besides plain words there are inputs for single constructs: a control character, a lone
  // invalid byte, multi-byte letters, and the Kelvin sign and long s, which case folding ties to k
  // and s. A line break must not be added, since the rewritten tree may differ on it.
  const std::vector<std::string> inputs = {
      "", "a", "aa", "aaa", "ab", "abc", "foo", "bar", "xfoo", "foobar", "2020-01-02", "A", "ABC", "x",
      "xx", "xy", "yy", "\xc3\xa9", "\xce\xb1\xce\xb2", "\xef\xbf\xbd", "\xe2\x82\xac\xe2\x82\xac", " \t",
      "*+", "a\\", "{2}", "_", "-", "0", "7", "\x01", "\xff", "KELVIN\xe2\x84\xaa", "\xc5\xbf",
  };
  for (const auto& p : Corpus()) {
    auto re = ParseRegexp(p);
    // Refused patterns have no tree to print; the acceptance test covers them.
    if (!re) continue;
    SCOPED_TRACE("pattern: " + p);
    const auto original = Engine(p);
    // Each tree is printed and compiled separately, so a failure names the text of the form that
    // went wrong.
    for (const Node& tree : {*re, Simplify(*re), Optimize(*re)}) {
      const std::string text = PrintRegexp(tree);
      const auto printed = Engine(text);
      // Stops here if the printed text does not compile, as matching with such an object would say
      // nothing about the tree.
      ASSERT_TRUE(printed->ok()) << text << ": " << printed->error();
      for (const auto& in : inputs) {
        // Asks only whether the pattern matches somewhere in the input. That question still makes
        // sense for the rewritten tree, which may have lost its capture groups or a surrounding
        // dot-star.
        EXPECT_EQ(RE2::PartialMatch(in, *printed), RE2::PartialMatch(in, *original))
            << "printed " << text << " on '" << in << "'";
      }
    }
  }
}

// Checks the shape of the simplified tree first and its printed form afterwards. The shape matters
// on its own, because text cannot show whether equal parts are one node or several.
TEST(Simplify, CountedRepeatsBecomeSharedReferences) {
  auto parsed = ParseRegexp("(?:ab|c){3}");
  ASSERT_TRUE(parsed);
  const Node s = Simplify(*parsed);
  ASSERT_EQ(s->op, Op::kConcat);
  ASSERT_EQ(s->sub.size(), 3u);
  EXPECT_TRUE(IsConcatRepetition(s));
  // Compares pointers: the first and the third part must be the same object, not merely equal
  // trees.
  EXPECT_EQ(s->sub[0], s->sub[2]);
  // Nothing to simplify: the very same node comes back.
  EXPECT_EQ(Simplify(s), s);

  struct Case {
    std::string pattern;
    std::string printed;
  };
  // The printed text shows how each count was unfolded. For a{2,4} there are two required copies,
  // then a? wrapped once more, hence aa(?:aa?)?. Its parts are not all one node, so no count is
  // printed, whereas a doubled part alone comes back as {2}.
  const Case cases[] = {
      {"a{0}", "(?:)"},
      {"a{1}", "a"},
      {"a{0,}", "a*"},
      {"a{1,}?", "a+?"},
      {"a{3,}", "aaa+"},
      {"a{2,4}", "aa(?:aa?)?"},
      {"a{0,2}", "(?:aa?)?"},
      // Nested counts print flat, so that no outer count multiplies an inner
      // one past the engine's bound.
      {"(?:a{2}){3}", "a{2}a{2}a{2}"},
      {"(?i:x){2}b", "(?i:x){2}b"},
  };
  for (const auto& c : cases) {
    auto re = ParseRegexp(c.pattern);
    ASSERT_TRUE(re) << c.pattern;
    EXPECT_EQ(PrintRegexp(Simplify(*re)), c.printed) << c.pattern;
  }
}

TEST(EqRegex, IgnoresCapturesButNotFlags) {
  // Dereferences both results unchecked, so the patterns passed in must be ones that parse.
  auto eq = [](const char* a, const char* b) { return EqRegex(*ParseRegexp(a), *ParseRegexp(b)); };
  EXPECT_TRUE(eq("(a)", "(?P<x>a)"));
  // Classes with exactly known sets are compared by their ranges, so a different spelling does not
  // matter without case folding.
  EXPECT_TRUE(eq("\\d", "[0-9]"));
  EXPECT_TRUE(eq("\\s", "[\\t\\n\\f\\r ]"));
  EXPECT_FALSE(eq("\\s", "[[:space:]]"));  // the POSIX class has \v
  EXPECT_FALSE(eq("a", "(?i)a"));
  // Classes naming Unicode groups are known only by their text, and the texts differ.
  EXPECT_FALSE(eq("\\pL", "\\p{Lu}"));
  // Case folding of a negated class depends on how it is written.
  EXPECT_FALSE(eq("(?i)[^a]", "(?i)[\\x00-`b-\\x{10ffff}]"));
}

}  // namespace
}  // namespace keelson::common::match
