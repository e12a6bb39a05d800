/*
 * Pins down the exact text that identifiers and nodes produce, and how trees behave as data. Short
 * inputs check quoting, name rewriting, case folding and JSON; hand-built trees then go through
 * PrintAstNode to check formatting verbs, child order and depths far beyond what call recursion
 * could stand. Trees grow from the leaves up, because a parent takes over its children when it is
 * made.
 */
#include "dsl/ast/ast.h"

#include <gtest/gtest.h>

#include <string>

namespace dsl::ast {
namespace {

// FormatID takes the text together with its lower-case form, yet the output keeps the original
// spelling: NULL comes out quoted with its capitals. The cast to unsigned char is needed because
// std::tolower is undefined for negative values, which a byte such as 0xc3 is where char is
// signed.
std::string ID(std::string_view text, bool escape = false) {
  TrackedBuffer buf;
  std::string lowered(text);
  for (char& c : lowered) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  FormatID(buf, text, lowered, escape);
  return buf.Take();
}

TEST(FormatID, QuotesWhatIsNotPlainOrIsAKeyword) {
  struct Case {
    std::string text;
    std::string want;
  };
  // A quote inside the text is doubled and the whole is wrapped. Bytes above ASCII force quotes
  // even though the tokenizer accepts them in a bare term, and empty text stays empty instead of
  // becoming a pair of quotes.
  const Case cases[] = {
      {"my.field", "my.field"},
      {"a_b@c*?9", "a_b@c*?9"},
      {"and", "\"and\""},
      {"NULL", "\"NULL\""},
      {"a-b", "\"a-b\""},
      {"a\"b", "\"a\"\"b\""},
      {"h\xc3\xa9", "\"h\xc3\xa9\""},
      {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(ID(c.text), c.want);
  }
  EXPECT_EQ(ID("plain", true), "\"plain\"");
}

TEST(CompliantName, KeepsLettersAndInnerDigits) {
  EXPECT_EQ(CompliantName("9a-b.c"), "_a_b_c");
  EXPECT_EQ(CompliantName("a9@_Z"), "a9@_Z");
  EXPECT_EQ(CompliantName("h\xc3\xa9!"), "h__");        // one character outside ASCII, once
  // The literal is in two pieces because a hex escape swallows every hex digit after it, and the
  // letter a is one.
  EXPECT_EQ(CompliantName("\xff\xfe" "a"), "__a");     // invalid bytes one by one
  EXPECT_EQ(CompliantName(""), "");
}

TEST(Identifiers, CompareWithoutCaseAndRoundTripJSON) {
  ColIdent foo("Foo");
  EXPECT_TRUE(foo.Equal(ColIdent("FOO")));
  EXPECT_TRUE(foo.EqualString("foo"));
  EXPECT_TRUE(ColIdent("FOO").EqualString("foo"));
  EXPECT_FALSE(foo.Equal(ColIdent("Fo")));
  EXPECT_EQ(foo.Lowered(), "foo");
  EXPECT_EQ(ColIdent().Lowered(), "");
  EXPECT_TRUE(ColIdent().IsEmpty());
  // A lower-case form given to the constructor is returned as it is, not worked out again from
  // "Foo".
  EXPECT_EQ(ColIdent("Foo", "cached", false, &FormatID).Lowered(), "cached");
  EXPECT_EQ(ColIdent("9a-b.c").CompliantName(), "_a_b_c");

  ColIdent id("a<\"b");
  EXPECT_EQ(id.MarshalJSON(), R"("a\u003c\"b")");
  ColIdent back;
  ASSERT_TRUE(back.UnmarshalJSON(id.MarshalJSON()));
  EXPECT_EQ(back.String(), "a<\"b");
  // An unclosed string, a number, an array and no input at all must each fail and leave the old
  // value in place.
  for (std::string_view bad : {"\"open", "12", "[\"x\"]", ""}) {
    ColIdent keep("keep");
    EXPECT_FALSE(keep.UnmarshalJSON(bad)) << bad;
    EXPECT_EQ(keep.String(), "keep");
  }

  TableIdent t("Tbl");
  EXPECT_EQ(t.Lowered(), "tbl");
  EXPECT_TRUE(t.EqualString("TBL"));
  ASSERT_TRUE(t.UnmarshalJSON(R"("x.y")"));
  EXPECT_EQ(t.String(), "x.y");
}

TEST(Format, NodeTexts) {
  std::vector<ExprPtr> args;
  args.push_back(MakeNode<ColIdent>("and"));  // an identifier goes through its formatter
  args.push_back(MakeNode<SQLVal>(ValType::kHexVal, "1F"));
  args.push_back(MakeNode<SQLVal>(ValType::kBitVal, "101"));
  args.push_back(MakeNode<SQLVal>(ValType::kValArg, ":v1"));
  args.push_back(MakeNode<ValMapIndex>("0a1b"));
  auto cmp = MakeNode<ComparisonExpr>("like", MakeNode<NullVal>(), MakeNode<BoolVal>(true));
  cmp->escape = MakeNode<SQLVal>(ValType::kStrVal, "!");
  args.push_back(std::move(cmp));
  auto call = MakeNode<FuncExpr>(ColIdent("My-Func"), std::move(args));  // the name as written
  call->qualifier = TableIdent("t");
  call->distinct = true;
  Process p(std::move(call));
  // The space after the closing parenthesis is printed even without a limit, which is why two
  // spaces stand before "limit" in the checks below.
  EXPECT_EQ(PrintAstNode(p), "t.My-Func(distinct \"and\", X'1F', B'101', :v1, 0a1b, null like true escape !) ");
  p.limit.emplace("5", "10");
  EXPECT_TRUE(PrintAstNode(p).ends_with(")  limit 5, 10")) << PrintAstNode(p);
  // emplace replaces the earlier limit; with an empty first part, neither that part nor the comma
  // is printed.
  p.limit.emplace("", "10");
  EXPECT_TRUE(PrintAstNode(p).ends_with(")  limit 10"));

  EXPECT_EQ(PrintAstNode(nullptr), "<nil>");
  EXPECT_EQ(PrintAstNode(ColIdent("x", nullptr)), "x");  // no formatter: as written
}

// Formats children through %v and texts through %s; other verbs consume
// their argument and write nothing.
class Probe final : public Expr {
 public:
  static constexpr NodeKind kKind = NodeKind::kNullVal;
  Probe(ExprPtr a, ExprPtr b) : Expr(kKind), a_(std::move(a)), b_(std::move(b)) {}

 private:
  void FormatNode(TrackedBuffer& buf) const override {
    const std::string temporary = "t";
    // With a_ printing A and b_ printing 2 this gives <A|t|||2>: %d drops the 5, and %s drops b_
    // because a node is not text. The string named temporary dies when FormatNode returns, so the
    // output must not depend on it afterwards.
    buf.Myprintf("<%v|%s|%d|%s|%v>", a_, temporary, 5, b_, b_);
    buf.WriteByte('!');
    buf.WriteRune(U'\u00e9');
    buf.Myprintf("%v%", a_);  // a trailing '%' writes nothing
  }
  // Ownership passes to the caller as raw pointers; release() empties both members, so the
  // children are not freed a second time with this node.
  void ReleaseChildren(std::vector<Expr*>& out) override {
    out.push_back(a_.release());
    out.push_back(b_.release());
  }
  ExprPtr a_, b_;
};

TEST(Format, MyprintfVerbsAndOrderAcrossChildren) {
  Probe probe(MakeNode<SQLVal>(ValType::kStrVal, "A"), MakeNode<SQLVal>(ValType::kIntVal, "2"));
  EXPECT_EQ(PrintAstNode(probe), "<A|t|||2>!\xc3\xa9" "A");
}

TEST(Tree, DeepHandBuiltTreesPrintAndFreeWithoutRecursion) {
  constexpr int kDepth = 100000;
  ExprPtr e = MakeNode<BoolVal>(true);
  for (int i = 0; i < kDepth; ++i) e = MakeNode<NotExpr>(std::move(e));
  EXPECT_EQ(e->depth(), kDepth + 1);
  const std::string text = PrintAstNode(e.get());
  // Each level adds the four bytes of "not " and the innermost "true" adds four more: 400004 in
  // total.
  EXPECT_EQ(text.size(), 4u * kDepth + 4);
  EXPECT_TRUE(text.starts_with("not not ") && text.ends_with("not true"));
  e.reset();

  // Wide and deep: lists of pairs of parentheses.
  ExprPtr l = MakeNode<NullVal>();
  for (int i = 0; i < kDepth / 2; ++i) {
    std::vector<ExprPtr> items;
    items.push_back(MakeNode<ParenExpr>(std::move(l)));
    items.push_back(MakeNode<BoolVal>(false));
    l = MakeNode<ValTuple>(std::move(items));
  }
  // Each round wraps the text so far in "[(" and "), false]", 11 bytes, around a first "null" of
  // 4.
  EXPECT_EQ(PrintAstNode(l.get()).size(), (kDepth / 2) * std::string("[(), false]").size() + 4);
}

TEST(Tree, ChildrenInSourceOrder) {
  std::vector<ValMap::Entry> entries;
  entries.emplace_back(MakeNode<SQLVal>(ValType::kStrVal, "k"), MakeNode<SQLVal>(ValType::kIntVal, "1"));
  entries.emplace_back(MakeNode<SQLVal>(ValType::kStrVal, "k"), MakeNode<SQLVal>(ValType::kIntVal, "2"));
  ValMap m(std::move(entries));
  std::vector<const Expr*> kids;
  m.Children(kids);
  // Two entries give key, value, key, value, so kids[3] is the value of the second entry.
  ASSERT_EQ(kids.size(), 4u);
  EXPECT_EQ(PrintAstNode(kids[3]), "2");
  EXPECT_EQ(PrintAstNode(m), "k:1, k:2");  // equal keys both kept, in order
  EXPECT_EQ(m.depth(), 2);
}

}  // namespace
}  // namespace dsl::ast
