#pragma once

// A syntax tree for patterns in RE2 syntax, with its parser, simplifier and
// printer. The installed engine exposes none of these, and the rewrites of
// Compile need the tree: they look at its shape and at node identity.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace keelson::common::match {

enum class Op : std::uint8_t {
  kEmptyMatch,      // matches the empty string
  kLiteral,         // runes: the characters, in order
  kCharClass,       // runes: lo, hi pairs (see Regexp::class_exact)
  kAnyCharNotNL,    // . without (?s)
  kAnyChar,         // . with (?s)
  kAnyByte,         // \C
  kBeginLine,       // ^ with (?m)
  kEndLine,         // $ with (?m)
  kBeginText,       // ^ or \A
  kEndText,         // $ or \z
  kWordBoundary,    // \b
  kNoWordBoundary,  // \B
  kCapture,         // one part
  kStar,            // one part
  kPlus,            // one part
  kQuest,           // one part
  kRepeat,          // one part, min, max (max -1: unbounded)
  kConcat,
  kAlternate,
};

// The parse flags that vary within a pattern; the rest of the Perl-like set
// (perl classes, \b, non-capturing groups, \pN, class may match \n) is
// always on.
enum Flag : std::uint16_t {
  kFoldCase = 1 << 0,   // (?i)
  kMultiLine = 1 << 1,  // (?m): ^ and $ match at line breaks
  kDotNL = 1 << 2,      // (?s)
  kNonGreedy = 1 << 3,  // (?U), or toggled by a trailing ? on a repeat
};

struct Regexp;
// Nodes are immutable once built and shared freely: x{n} simplifies to a
// concatenation of n references to one node.
using Node = std::shared_ptr<const Regexp>;

struct Regexp {
  Op op = Op::kEmptyMatch;
  std::uint16_t flags = 0;
  std::vector<Node> sub;
  std::vector<char32_t> runes;
  int min = 0;
  int max = 0;
  // Capture groups.
  int cap = 0;
  std::string name;
  // Character classes: the text the printer writes (a bracket expression or
  // a class escape). runes hold the exact set when class_exact; a class that
  // names a Unicode group is known only by its text.
  std::string class_text;
  bool class_exact = true;
};

// Why a pattern was refused; the values follow the engine's error codes so
// that tests can compare the two parsers.
enum class ParseErrorCode {
  kBadEscape = 2,
  kBadCharClass = 3,
  kBadCharRange = 4,
  kMissingBracket = 5,
  kMissingParen = 6,
  kUnexpectedParen = 7,
  kTrailingBackslash = 8,
  kRepeatArgument = 9,
  kRepeatSize = 10,
  kRepeatOp = 11,
  kBadPerlOp = 12,
  kBadUTF8 = 13,
  kBadNamedCapture = 14,
  kNestingDepth = 100,  // our own bound; the engine has none
};

// Detail carried by every parse error.
struct ParseErrorInfo {
  ParseErrorCode code;
  std::string fragment;  // the offending part of the pattern
};

// Groups may nest this deep; deeper patterns are refused so that the
// recursive rewrites stay within the stack.
inline constexpr int kMaxNesting = 1000;
// Largest count of a counted repeat, also for the product of nested counts.
inline constexpr int kMaxRepeat = 1000;

// Parses pattern with the Perl-like flag set. Errors read
// "error parsing regexp: <reason>: `<fragment>`" and carry ParseErrorInfo.
base::Result<Node> ParseRegexp(std::string_view pattern);

// Removes counted repeats: x{0} is an empty match, x{1} is x, x{n} is a
// concatenation of n references to one simplified x, x{n,} is n-1 of them
// followed by x+, x{n,m} is n of them followed by nested optional copies.
// A count above kMaxRepeat, which only the merging of equal neighbours
// makes, stays a counted repeat over its simplified part.
// Unchanged sub-trees are returned as they are, and shared nodes stay shared.
Node Simplify(const Node& re);

// Pattern text that parses (with the same flags) to an equivalent tree.
std::string PrintRegexp(const Node& re);

// Structural equality: op, flags, bounds, runes and parts; capture indexes
// and names are ignored.
bool EqRegex(const Node& a, const Node& b);

// A concatenation of at least one part whose parts are all the same node.
bool IsConcatRepetition(const Node& re);

// UTF-8 of one rune. A surrogate gets its three-byte form, which is what the
// engine matches for it.
void AppendUTF8(std::string& out, char32_t r);

}  // namespace keelson::common::match
