/*
 * Feeds statements to Parse and checks both the tree and the text printed from it. Dump shows how
 * operators were grouped, which the printed text alone can't: "1 - 5 - 2" prints the same
 * whichever way it nests. Failures are compared by their message, including the position. The
 * later tests look at single node fields, push nesting past its limits, and run many parses at
 * once from several threads.
 */
#include "dsl/ast/parser.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace dsl::ast {
namespace {

// An S-expression of a (small) tree, so grouping shows: calls as
// (name args...), operators as (op left right), literals as i:1, f:1.5,
// 'text', identifiers bare, lists as [..] and maps as {k:v ..}.
std::string Dump(const Expr* e) {
  if (!e) return "<nil>";
  // Each item brings its own leading space, so a call can append the result straight after its
  // name: "(f" and " i:1" make "(f i:1", and a call without arguments stays "(f)".
  auto list = [](const std::vector<ExprPtr>& items) {
    std::string out;
    for (const auto& item : items) out += " " + Dump(item.get());
    return out;
  };
  switch (e->kind()) {
    case NodeKind::kProcess: return Dump(e->As<Process>()->func_expr.get());
    case NodeKind::kFuncExpr: {
      // The qualifier and the distinct flag are not shown, so a tree that differs only there dumps
      // the same; ParsedNodesKeepTheirShape checks them directly.
      const auto* f = e->As<FuncExpr>();
      return "(" + f->name.String() + list(f->exprs) + ")";
    }
    case NodeKind::kAndExpr: return "(and " + Dump(e->As<AndExpr>()->left.get()) + " " + Dump(e->As<AndExpr>()->right.get()) + ")";
    case NodeKind::kOrExpr: return "(or " + Dump(e->As<OrExpr>()->left.get()) + " " + Dump(e->As<OrExpr>()->right.get()) + ")";
    case NodeKind::kNotExpr: return "(not " + Dump(e->As<NotExpr>()->expr.get()) + ")";
    case NodeKind::kParenExpr: return "(paren " + Dump(e->As<ParenExpr>()->expr.get()) + ")";
    case NodeKind::kComparisonExpr: {
      // The escape operand is left out of the dump too.
      const auto* c = e->As<ComparisonExpr>();
      return "(" + c->op + " " + Dump(c->left.get()) + " " + Dump(c->right.get()) + ")";
    }
    case NodeKind::kIsExpr: return "(" + e->As<IsExpr>()->op + " " + Dump(e->As<IsExpr>()->expr.get()) + ")";
    case NodeKind::kBinaryExpr: {
      const auto* b = e->As<BinaryExpr>();
      return "(" + b->op + " " + Dump(b->left.get()) + " " + Dump(b->right.get()) + ")";
    }
    case NodeKind::kSQLVal: {
      const auto* v = e->As<SQLVal>();
      switch (v->type) {
        case ValType::kIntVal: return "i:" + v->val;
        case ValType::kFloatVal: return "f:" + v->val;
        // All the remaining value types look like strings here, and quotes inside the text are not
        // escaped: q"x is shown as 'q"x'.
        default: return "'" + v->val + "'";
      }
    }
    case NodeKind::kNullVal: return "null";
    case NodeKind::kBoolVal: return e->As<BoolVal>()->value ? "true" : "false";
    case NodeKind::kValTuple: {
      std::string s = list(e->As<ValTuple>()->items);
      // Drops the leading space that list puts before the first item. The empty check comes first
      // because substr(1) on an empty string throws.
      return "[" + (s.empty() ? s : s.substr(1)) + "]";
    }
    case NodeKind::kValMap: {
      std::string out = "{";
      for (const auto& [k, v] : e->As<ValMap>()->entries) {
        // A size above 1 means an entry already follows the opening brace, so a separator is due.
        if (out.size() > 1) out += " ";
        out += Dump(k.get()) + ":" + Dump(v.get());
      }
      return out + "}";
    }
    case NodeKind::kValMapIndex: return "#" + e->As<ValMapIndex>()->id;
    case NodeKind::kColIdent: return e->As<ColIdent>()->String();
  }
  return "?";
}

// The count must not be negative: converted to size_t it would ask reserve for an enormous size.
std::string Repeat(std::string_view s, int n) {
  std::string out;
  out.reserve(s.size() * static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// Groupings around a literal inside one call: f((((1)))).
std::string Groupings(int n) { return "f(" + Repeat("(", n) + "1" + Repeat(")", n) + ")"; }

struct Parsed {
  std::string text;
  std::string dump;    // empty when an error is expected
  std::string format;  // or the error text
};

TEST(Parse, StatementsGiveTreesTextsOrTheirExactErrors) {
  // Positions start at 1 and count the character read ahead, the end of input included. "e_set("
  // has 6 characters and fails at 7; in "f() g()" the g is character 5, but it is known to be
  // complete only once character 6 is read. The "near" part appears only when the last token
  // carries text, so an unexpected ")" or "]" gives a bare position. In the last two rows 198
  // parentheses still parse, while the 199th fails at 2 + 199 + 1 = 202.
  const Parsed cases[] = {
      {"e_set(a = 1)", "(e_set (= a i:1))", "e_set(a = 1) "},
      {"e_set('k', 1)", "(e_set 'k' i:1)", "e_set(k, 1) "},
      {"e_drop()", "(e_drop)", "e_drop() "},
      {"e_if(v('a') == 1 and not v('b') is null, e_drop())",
       "(e_if (and (== (v 'a') i:1) (not (is null (v 'b')))) (e_drop))",
       "e_if(v(a) == 1 and not v(b) is null, e_drop()) "},
      {"f(a = 'x', not b() is null, [1, 2])", "(f (= a 'x') (not (is null (b))) [i:1 i:2])",
       "f(a = x, not b() is null, [1, 2]) "},
      {"f(-1.5e3)", "(f f:-1.5e3)", "f(-1.5e3) "},
      {"f(+7)", "(f i:7)", "f(7) "},
      {"f(- 5, -.5, +1.)", "(f i:-5 f:-.5 f:1.)", "f(-5, -.5, 1.) "},
      {"f([1, 'a'], {'k': 1, 'j': [2]})", "(f [i:1 'a'] {'k':i:1 'j':[i:2]})", "f([1, a], k:1, j:[2]) "},
      {"f({'k': 1})", "(f {'k':i:1})", "f(k:1) "},
      {"f(true, false, null, \"q\"\"x\")", "(f true false null 'q\"x')", "f(true, false, null, q\"x) "},
      {"  f ( 1 )  \n", "(f i:1)", "f(1) "},
      // Precedence and grouping.
      {"f(not 1 == 2)", "(f (not (== i:1 i:2)))", "f(not 1 == 2) "},
      {"f(not 1 and 2)", "(f (and (not i:1) i:2))", "f(not 1 and 2) "},
      {"f(1 and 2 is null)", "(f (and i:1 (is null i:2)))", "f(1 and 2 is null) "},
      {"f(1 + 2 is null)", "(f (is null (+ i:1 i:2)))", "f(1 + 2 is null) "},
      {"f(1 == 2 == 3)", "(f (== (== i:1 i:2) i:3))", "f(1 == 2 == 3) "},
      {"f(1 is null is true)", "(f (is true (is null i:1)))", "f(1 is null is true) "},
      {"f(1 == not 2)", "(f (== i:1 (not i:2)))", "f(1 == not 2) "},
      {"f(1 or 2 and 3)", "(f (or i:1 (and i:2 i:3)))", "f(1 or 2 and 3) "},
      {"f(1 && 2 || 3)", "(f (or (and i:1 i:2) i:3))", "f(1 and 2 or 3) "},
      {"f(1 - 5 - 2)", "(f (- (- i:1 i:5) i:2))", "f(1 - 5 - 2) "},
      {"f(1 * 2 + 3 / 4 % 5)", "(f (+ (* i:1 i:2) (% (/ i:3 i:4) i:5)))", "f(1 * 2 + 3 / 4 % 5) "},
      {"f((1 + 2) * 3)", "(f (* (paren (+ i:1 i:2)) i:3))", "f((1 + 2) * 3) "},
      {"f(1 < 2 > 3 <= 4 >= 5 <> 6 != 7)", "(f (!= (!= (>= (<= (> (< i:1 i:2) i:3) i:4) i:5) i:6) i:7))",
       "f(1 < 2 > 3 <= 4 >= 5 != 6 != 7) "},
      {"f(1 is not null, 1 is true, 1 is not true, 1 is false, 1 is not false)",
       "(f (is not null i:1) (is true i:1) (is not true i:1) (is false i:1) (is not false i:1))",
       "f(1 is not null, 1 is true, 1 is not true, 1 is false, 1 is not false) "},
      // A named argument binds like an operand; its right side is a literal or a call.
      {"f(x = 1 + 2)", "(f (+ (= x i:1) i:2))", "f(x = 1 + 2) "},
      {"f(x = g(1), [k = 'v'])", "(f (= x (g i:1)) [(= k 'v')])", "f(x = g(1), [k = v]) "},
      // A list as a map key is the checker's to refuse.
      {"f({[1]: 2})", "(f {[i:1]:i:2})", "f([1]:2) "},
      // Errors.
      {"e_set(", "", "invalid argument syntax error at position 7"},
      {"e_set('abc", "", "invalid argument syntax error at position 11 near 'abc'"},
      {"f() g()", "", "invalid argument syntax error at position 6 near 'g'"},
      {"e_drop", "", "invalid argument syntax error at position 7"},
      {"f([])", "", "invalid argument syntax error at position 5"},
      {"f({})", "", "invalid argument syntax error at position 5"},
      {"f(1,)", "", "invalid argument syntax error at position 6"},
      {"f([1,])", "", "invalid argument syntax error at position 7"},
      {"f(x)", "", "invalid argument syntax error at position 5"},
      {"f(-f())", "", "invalid argument syntax error at position 5 near 'f'"},
      {"f(-(1))", "", "invalid argument syntax error at position 5"},
      {"f(- -1)", "", "invalid argument syntax error at position 6"},
      {"f().g()", "", "invalid argument syntax error at position 5"},
      {"f(!x)", "", "invalid argument syntax error at position 4"},
      {"f(.5x)", "", "invalid argument syntax error at position 5 near '.5'"},
      {"f(1 '50%')", "", "invalid argument syntax error at position 10 near '50%'"},
      {"f(x = y)", "", "invalid argument syntax error at position 9"},
      {"", "", "invalid argument syntax error at position 1"},
      {"  ", "", "invalid argument syntax error at position 3"},
      {Groupings(198), "(f " + Repeat("(paren ", 198) + "i:1" + Repeat(")", 198) + ")",
       "f(" + Repeat("(", 198) + "1" + Repeat(")", 198) + ") "},
      {Groupings(199), "", "invalid argument max nesting level reached at position 202"},
  };
  for (const Parsed& c : cases) {
    // Keeps the rows with hundreds of parentheses from flooding the failure output.
    SCOPED_TRACE(c.text.substr(0, 80));
    auto tree = Parse(c.text);
    if (c.dump.empty()) {
      // The streamed message is evaluated only when the assertion fails, that is when a tree does
      // exist; the same holds for tree.error() in the opposite check below. An ASSERT leaves the
      // whole test, so the rows after a failing one are not run.
      ASSERT_FALSE(tree) << PrintAstNode(tree->get());
      EXPECT_EQ(tree.error().Text(), c.format);
      continue;
    }
    ASSERT_TRUE(tree) << tree.error().Text();
    ASSERT_EQ((*tree)->kind(), NodeKind::kProcess);
    EXPECT_EQ(Dump(tree->get()), c.dump);
    EXPECT_EQ(PrintAstNode(tree->get()), c.format);
  }
}

TEST(Parse, ParsedNodesKeepTheirShape) {
  auto tree = Parse("e_set(a = 1)");
  ASSERT_TRUE(tree);
  // A reference into the tree, valid only while the local named tree keeps its nodes.
  const FuncExpr& call = *(*tree)->func_expr;
  EXPECT_TRUE(call.qualifier.IsEmpty());
  EXPECT_FALSE(call.distinct);
  EXPECT_FALSE((*tree)->limit);
  // Must stop the test on failure, since exprs[0] is read next.
  ASSERT_EQ(call.exprs.size(), 1u);
  const auto* named = call.exprs[0]->As<ComparisonExpr>();
  ASSERT_NE(named, nullptr);
  // A named argument shares its node type with comparisons, and only the operator tells them
  // apart: "=" here, "==" for a test of equality.
  EXPECT_EQ(named->op, "=");
  ASSERT_NE(named->left->As<ColIdent>(), nullptr);
  EXPECT_EQ(named->left->As<ColIdent>()->String(), "a");
  EXPECT_EQ(named->escape, nullptr);
  EXPECT_EQ(named->right->As<SQLVal>()->type, ValType::kIntVal);
  // Depth: literal 1, named argument 2, call 3, statement 4.
  EXPECT_EQ((*tree)->depth(), 4);
}

// A statement nested n levels deep by open and close around one literal.
std::string Nested(std::string_view open, std::string_view close, int n) {
  // For example, "[" and "]" with n = 2 give f([[1]]).
  return "f(" + Repeat(open, n) + "1" + Repeat(close, n) + ")";
}

TEST(Parse, DeepInputFailsWithTheNestingErrorNotTheParserStack) {
  const std::string kNesting = "max nesting level reached";
  struct Case {
    std::string name;
    std::string text;
    std::string want;  // the formatted tree, or a part of the error text
    // False by default, so the rows that leave it out are the ones expected to fail.
    bool parses = false;
  };
  // Sums, ands and "is null" chains look flat but nest to the left: every operator wraps all that
  // came before it, so 100000 of them are as deep as 100000 brackets. Maps print without braces,
  // hence the run of "k:" in the expected text. Position 1004 is 2 characters for "f(", 1001
  // brackets and the one read ahead, so parsing stops while the brackets are still opening. The
  // named calls need 100001 closing parentheses because the outer f( takes one as well.
  const Case cases[] = {
      {"lists 900", Nested("[", "]", 900), Nested("[", "]", 900) + " ", true},
      {"maps 900", Nested("{'k': ", "}", 900), "f(" + Repeat("k:", 900) + "1) ", true},
      {"sums 900", "f(1" + Repeat(" + 1", 900) + ")", "f(1" + Repeat(" + 1", 900) + ") ", true},
      {"lists 20000", Nested("[", "]", 20000), kNesting + " at position 1004"},
      {"maps 20000", Nested("{'k': ", "}", 20000), kNesting},
      {"lists 100000", Nested("[", "]", 100000), kNesting},
      {"maps 100000", Nested("{'k': ", "}", 100000), kNesting},
      {"mixed 100000", Nested("[{1: ", "}]", 50000), kNesting},
      {"parens 100000", Nested("(", ")", 100000), kNesting + " at position 202"},
      {"calls 100000", Repeat("f(", 100000) + Repeat(")", 100000), kNesting},
      {"named calls 100000", "f(" + Repeat("a = g(", 100000) + Repeat(")", 100001), kNesting},
      {"sums 100000", "f(1" + Repeat(" + 1", 100000) + ")", kNesting},
      {"ands 100000", "f(1" + Repeat(" and 1", 100000) + ")", kNesting},
      {"is null 100000", "f(1" + Repeat(" is null", 100000) + ")", kNesting},
      {"nots 5000", "f(" + Repeat("not ", 5000) + "1)", kNesting},
      // Prefix chains are not reduced before their operand; bison's own
      // stack limit ends them.
      {"nots 100000", "f(" + Repeat("not ", 100000) + "1)", "memory exhausted"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto tree = Parse(c.text);
    if (c.parses) {
      ASSERT_TRUE(tree) << tree.error().Text();
      // Printing (and destroying) a deep tree does not recurse.
      EXPECT_EQ(PrintAstNode(tree->get()), c.want);
      continue;
    }
    ASSERT_FALSE(tree);
    // Only a part is searched for, because the message also has the "invalid argument" prefix and,
    // in the rows that don't spell it out, a position.
    EXPECT_NE(tree.error().Text().find(c.want), std::string::npos) << tree.error().Text();
  }
}

TEST(Parse, ManyThreadsParseAtOnce) {
  // Printed strings lose their quotes, and a backslash is kept with the character after it, so \S
  // comes back unchanged. The last row must fail; its empty text stands for an error, which can't
  // be mistaken for a tree because the other rows print something.
  const std::vector<std::pair<std::string, std::string>> program = {
      {"e_regex('@raw', '(?P<ip>\\S+) (?P<verb>\\S+)', mode='fill')", "e_regex(@raw, (?P<ip>\\S+) (?P<verb>\\S+), mode = fill) "},
      {"e_if(v('status') >= 500 and not v('ip') is null, e_set('level', 'error'))",
       "e_if(v(status) >= 500 and not v(ip) is null, e_set(level, error)) "},
      {"e_dict_map({'200': 'OK', '404': 'Not Found'}, 'status', 'text')", "e_dict_map(200:OK, 404:Not Found, status, text) "},
      {"e_drop_fields(['a', 'b'])", "e_drop_fields([a, b]) "},
      {"e_set(", ""},
  };
  constexpr int kThreads = 8;
  constexpr int kRounds = 200;
  // The threads only count mismatches, and one assertion reports the total after the join. The
  // counter is atomic because all of them may add to it at the same time.
  std::atomic<int> mismatches{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // Captures by reference, which holds because program and mismatches outlive the threads joined
    // below.
    threads.emplace_back([&] {
      for (int r = 0; r < kRounds; ++r) {
        // Five statements over 200 rounds in 8 threads make 8000 parses. Each Parse call works on
        // a Tokenizer of its own.
        for (const auto& [text, want] : program) {
          auto tree = Parse(text);
          const std::string got = tree ? PrintAstNode(tree->get()) : std::string();
          if (got != want) mismatches.fetch_add(1);
        }
      }
    });
  }
  // Every thread has to be joined before the vector goes away, since destroying a joinable
  // std::thread ends the process.
  for (auto& th : threads) th.join();
  EXPECT_EQ(mismatches.load(), 0);
}

}  // namespace
}  // namespace dsl::ast
