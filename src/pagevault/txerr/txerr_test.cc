/*
 * Checks kind equality, the walk over nested errors, both report forms and the formatting verbs.
 * Two record types made up here feed it: one with a message, kind and cause, the other with an
 * operation and children. Errors are built through MakeError, which registers each record type,
 * and are then handed to the queries and to Report. The expected strings pin the exact separators,
 * tabs and line breaks of the reports.
 */
#include "pagevault/txerr/txerr.h"

#include <gtest/gtest.h>

#include "base/format.h"

namespace pagevault::txerr {

// Kinds and records of a layer that only the tests know.
enum class TestKind { A = 1, B = 2 };
std::string ErrorText(TestKind k) { return k == TestKind::A ? "kind a" : "kind b"; }
// Shares the value 1 with TestKind::A on purpose, so that only the enum's type can tell the two
// kinds apart.
enum class OtherKind { A = 1 };
std::string ErrorText(OtherKind) { return "other a"; }

struct Group {
  std::string op;
  std::vector<base::Error> children;
};
// has_cause stays false here, so the walk can go below a Group only through its children.
Parts DescribeRecord(const Group& g) {
  Parts p;
  p.has_op = true;
  p.op = g.op;
  p.has_children = true;
  p.children = g.children;
  p.formats_itself = true;
  return p;
}

struct Leaf {
  std::string msg;
  std::optional<Kind> kind;
  std::optional<base::Error> cause;
  bool damage = false;
};
// The kind and cause flags are set even when the optionals are empty, which lets the tests cover a
// record that answers a question with nothing.
Parts DescribeRecord(const Leaf& l) {
  Parts p;
  p.damage = l.damage;
  p.has_kind = true;
  p.kind = l.kind;
  p.has_message = true;
  p.message = l.msg;
  p.has_cause = true;
  p.cause = l.cause;
  p.formats_itself = true;
  return p;
}

base::Error leaf(std::string msg, std::optional<Kind> kind = std::nullopt, std::optional<base::Error> cause = {},
                 bool damage = false) {
  // The text is rendered from l before l is moved into the error. It is the short report, so a
  // cause given here does not show up in Text().
  Leaf l{msg, kind, cause, damage};
  std::string text = ReportParts(DescribeRecord(l), false);
  return MakeError(std::move(text), std::move(l));
}

namespace {

TEST(Kind, SameValueOfAnotherSetNeverMatches) {
  const Kind a = TestKind::A;
  EXPECT_EQ(a, Kind(TestKind::A));
  EXPECT_FALSE(a == Kind(OtherKind::A));
  EXPECT_FALSE(a == Kind(TestKind::B));
  EXPECT_EQ(a.Error(), "kind a");
  EXPECT_EQ(a.As<TestKind>(), TestKind::A);
  EXPECT_FALSE(a.As<OtherKind>());
}

TEST(Walk, FindsKindsBelowPlainWrappersAndChildren) {
  const base::Error deep = leaf("deep", TestKind::B);
  // Three levels: a plain error, a record without a kind, then the record with kind B. The search
  // has to pass both upper levels to reach it.
  const base::Error chain = base::Error("plain wrapper", leaf("middle", std::nullopt, deep));
  auto found = FindKind(chain, TestKind::B);
  ASSERT_TRUE(found);
  EXPECT_TRUE(found->SameAs(deep));
  EXPECT_FALSE(FindKind(chain, OtherKind::A));
  EXPECT_TRUE(chain.Is(deep)) << "the record's cause is its reason";

  const base::Error group = MakeError("g", Group{"op/g", {leaf("one"), leaf("two", OtherKind::A)}});
  EXPECT_TRUE(FindKind(group, OtherKind::A));
  auto byText = FindErrWith(group, [](const base::Error& e) { return e.Text() == "one"; });
  ASSERT_TRUE(byText);
  // The group's only kind is an OtherKind, since the first child has none, so a predicate on
  // TestKind finds nothing.
  EXPECT_FALSE(FindKindIf(group, [](const Kind& k) { return k.IsA<TestKind>(); }));
}

TEST(Walk, DamageIsFoundThroughWrappersAndChildren) {
  const base::Error damaged = leaf("bad link", std::nullopt, std::nullopt, true);
  EXPECT_TRUE(IsDamage(damaged));
  // The flag sits two levels down, below a record whose own damage is false.
  EXPECT_TRUE(IsDamage(base::Error("plain wrapper", leaf("middle", TestKind::A, damaged))));
  EXPECT_TRUE(IsDamage(MakeError("g", Group{"op/g", {leaf("one"), damaged}})));
  // Only a record that says so makes it damage.
  EXPECT_FALSE(IsDamage(leaf("system", TestKind::B, base::Error("EIO"))));
  EXPECT_FALSE(IsDamage(base::Error("plain")));
}

TEST(Report, CauseSeparatorsAndChildLines) {
  const base::Error inner = leaf("inner", TestKind::A);
  // A kind or message at this level puts the cause on a new line.
  EXPECT_EQ(Report(leaf("outer", std::nullopt, inner), true), "outer\n\tkind a: inner");
  // Nothing at this level: the cause follows directly.
  EXPECT_EQ(Report(leaf("", std::nullopt, inner), true), "kind a: inner");
  EXPECT_EQ(Report(leaf(""), false), "");
  EXPECT_EQ(Report(leaf(""), true), "unknown error");

  // This leaf has no text of its own, so its report is the two-line cause alone. Inside the group
  // each of those lines gets its own tab.
  const base::Error multi = leaf("", std::nullopt, base::Error("first line\nsecond line"));
  const base::Error group = MakeError("g", Group{"op/g", {multi, leaf("two")}});
  EXPECT_EQ(Report(group, true), "op/g\n\tfirst line\n\tsecond line\n\ttwo");
  EXPECT_EQ(Report(group, false), "op/g");

  // The middle line is 65537 bytes, one more than 64 KiB. The child's report ends before it, so
  // "lost" is dropped too, while the next child is still printed.
  const base::Error huge = base::Error("short\n" + std::string(64 * 1024 + 1, 'x') + "\nlost");
  EXPECT_EQ(Report(MakeError("g", Group{"op/g", {huge, leaf("kept")}}), true), "op/g\n\tshort\n\tkept");
}

TEST(Report, PlainErrorsReadAsTheirTextWithRecordsInReportForm) {
  // The short form stops at "flush" because that record's text leaves out its cause; the verbose
  // form goes on to "write".
  const base::Error plain = base::Error("spool", leaf("flush", std::nullopt, leaf("write", TestKind::A)));
  EXPECT_EQ(Report(plain, false), plain.Text());
  EXPECT_EQ(Report(plain, false), "spool: flush");
  EXPECT_EQ(Report(plain, true), "spool: flush\n\tkind a: write");
  EXPECT_EQ(Report(base::Error(""), true), "unknown error");
}

TEST(Fmt, Verbs) {
  const base::Error e = leaf("outer", std::nullopt, leaf("inner"));
  EXPECT_EQ(base::Sprintf("%v", Fmt{e}), "outer");
  EXPECT_EQ(base::Sprintf("%s", Fmt{e}), "outer");
  EXPECT_EQ(base::Sprintf("%+v", Fmt{e}), "outer\n\tinner");
  EXPECT_EQ(base::Sprintf("%q", Fmt{e}), "\"outer\\n\\tinner\"");
  EXPECT_EQ(base::Sprintf("[%d]", Fmt{e}), "[]");
}

}  // namespace
}  // namespace pagevault::txerr
