/*
 * Holds what the matcher's rewrite needs from a pattern tree: comparing two trees, replacing
 * counted repeats, and turning a tree back into pattern text. Simplification and printing are
 * linked by node identity. Simplify unfolds x{n} into n references to one node, and the printer
 * recognises that shape by comparing pointers and can write it as a count again. Both walk the
 * tree recursively, so the depth of the tree sets their stack use. Input nodes are left untouched,
 * and changes go into new nodes that share the unchanged parts.
 */
#include "keelson/common/match/syntax.h"

#include <cstdio>
#include <string>
#include <unordered_map>

namespace keelson::common::match {

// The lead byte carries the top bits and each following byte six more: U+00E9 gives 0xC0 | 3 and
// 0x80 | 0x29, the bytes C3 A9. Values past the Unicode range are replaced by U+FFFD first, so
// four bytes are enough.
void AppendUTF8(std::string& out, char32_t r) {
  if (r > 0x10FFFF) r = 0xFFFD;
  if (r < 0x80) {
    out += static_cast<char>(r);
  } else if (r < 0x800) {
    out += static_cast<char>(0xC0 | (r >> 6));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    out += static_cast<char>(0xE0 | (r >> 12));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (r >> 18));
    out += static_cast<char>(0x80 | ((r >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  }
}

// Compares pointers, not structure, so two equal parts built separately do not count as a
// repetition. A single part does count, which is why ContainsConcatRepetition also asks for more
// than one.
bool IsConcatRepetition(const Node& re) {
  if (re->op != Op::kConcat || re->sub.empty()) return false;
  for (const auto& s : re->sub) {
    if (s != re->sub.front()) return false;
  }
  return true;
}

// The pointer test settles shared sub-trees without walking them. Comparing the part counts up
// front is what allows the loop to index both lists with one counter.
bool EqRegex(const Node& a, const Node& b) {
  if (a == b) return true;
  if (a->op != b->op || a->flags != b->flags || a->min != b->min || a->max != b->max ||
      a->sub.size() != b->sub.size() || a->runes != b->runes) {
    return false;
  }
  if (a->op == Op::kCharClass) {
    // A class known only by its text, or one the engine will case-fold, is
    // the same class only when written the same way.
    if (a->class_exact != b->class_exact) return false;
    if ((!a->class_exact || (a->flags & kFoldCase)) && a->class_text != b->class_text) return false;
  }
  for (std::size_t i = 0; i < a->sub.size(); ++i) {
    if (!EqRegex(a->sub[i], b->sub[i])) return false;
  }
  return true;
}

// ---- simplification ----

namespace {

// Rewrites each distinct node once and hands every further reference the same result. Sharing
// therefore survives, which IsConcatRepetition depends on, and the work stays small: three nested
// levels of ten references stand for 1000 paths to a leaf that is handled once.
class Simplifier {
 public:
  Node Run(const Node& re) {
    auto it = memo_.find(re.get());
    if (it != memo_.end()) return it->second;
    Node out = Do(re);
    memo_.emplace(re.get(), out);
    return out;
  }

 private:
  static Node Make(Op op, std::uint16_t flags, std::vector<Node> sub) {
    auto re = std::make_shared<Regexp>();
    re->op = op;
    re->flags = flags;
    re->sub = std::move(sub);
    return re;
  }

  Node Do(const Node& re) {
    if (re->op != Op::kRepeat) {
      if (re->sub.empty()) return re;
      // Copied only from the first part that changes: the rewrite simplifies
      // trees again and again, and repetitions hold many parts.
      std::vector<Node> subs;
      for (std::size_t i = 0; i < re->sub.size(); ++i) {
        Node s = Run(re->sub[i]);
        const bool changed = s != re->sub[i];
        // An empty subs means that nothing has changed so far. If only the second of three parts
        // changes, the first is copied here, then the new second and the old third are pushed, so
        // the order is kept.
        if (changed && subs.empty()) {
          subs.reserve(re->sub.size());
          subs.assign(re->sub.begin(), re->sub.begin() + static_cast<std::ptrdiff_t>(i));
        }
        if (changed || !subs.empty()) subs.push_back(std::move(s));
      }
      if (subs.empty()) return re;
      // Copying the whole node keeps its flags, capture index and name; only the parts differ.
      auto copy = std::make_shared<Regexp>(*re);
      copy->sub = std::move(subs);
      return copy;
    }
    const int min = re->min;
    const int max = re->max;
    const std::uint16_t fl = re->flags;
    // Decided before the part is looked at, so whatever was repeated, capture groups included,
    // disappears from the tree.
    if (min == 0 && max == 0) return Make(Op::kEmptyMatch, fl, {});
    const Node x = Run(re->sub.front());
    if (min > kMaxRepeat || max > kMaxRepeat) {
      // Only merging makes such a count, and no engine takes it: written
      // out, it would cost memory in proportion to the count.
      if (x == re->sub.front()) return re;
      auto copy = std::make_shared<Regexp>(*re);
      copy->sub = {x};
      return copy;
    }
    if (max == -1) {
      if (min == 0) return Make(Op::kStar, fl, {x});
      if (min == 1) return Make(Op::kPlus, fl, {x});
      // At least two copies are required here, so min - 1 is 1 or more: x{3,} becomes x, x and x+.
      std::vector<Node> parts(static_cast<std::size_t>(min - 1), x);
      parts.push_back(Make(Op::kPlus, fl, {x}));
      return Make(Op::kConcat, fl, std::move(parts));
    }
    if (min == 1 && max == 1) return x;
    std::vector<Node> parts(static_cast<std::size_t>(min), x);
    if (max > min) {
      // x{2,5} is xx(x(x(x)?)?)?: nested, so that a match gives up early.
      Node suffix = Make(Op::kQuest, fl, {x});
      for (int i = min + 1; i < max; ++i) {
        suffix = Make(Op::kQuest, fl, {Make(Op::kConcat, fl, {x, suffix})});
      }
      // With min 0 there are no required copies, so x{0,2} is the optional part itself and not a
      // concatenation of one.
      if (parts.empty()) return suffix;
      parts.push_back(suffix);
    }
    return Make(Op::kConcat, fl, std::move(parts));
  }

  // Keys are plain addresses. They stay valid because the caller's tree holds its nodes for the
  // whole run, and the map lasts for one Simplify call.
  std::unordered_map<const Regexp*, Node> memo_;
};

// ---- printing ----

void AppendHexRune(std::string& out, char32_t r) {
  // The longest text is three characters, eight hex digits, a brace and the terminator, 13 bytes
  // in all.
  char buf[16];
  std::snprintf(buf, sizeof buf, "\\x{%x}", static_cast<unsigned>(r));
  out += buf;
}

void AppendLiteralRune(std::string& out, char32_t r) {
  if (r < 0x20 || r == 0x7F || (r >= 0x80 && r < 0xA0) || (r >= 0xD800 && r <= 0xDFFF)) {
    AppendHexRune(out, r);
    return;
  }
  // The range test must come before the cast: U+012A cut down to one byte would be 0x2A and pass
  // for a star.
  if (r < 0x80 && std::string_view("\\.+*?()|[]{}^$").find(static_cast<char>(r)) != std::string_view::npos) {
    out += '\\';
  }
  AppendUTF8(out, r);
}

bool ContainsConcatRepetition(const Node& re) {
  if (IsConcatRepetition(re) && re->sub.size() > 1) return true;
  for (const auto& s : re->sub) {
    if (ContainsConcatRepetition(s)) return true;
  }
  return false;
}

// Precedence of the context a node is printed in.
enum Prec { kPrecAlt = 0, kPrecConcat = 1, kPrecAtom = 2 };

// Appends to one string while descending. The context tells a node how tightly its surroundings
// bind, and a node that binds more loosely wraps itself in a non-capturing group, so an
// alternation inside a concatenation prints as a(?:b|c).
class Printer {
 public:
  std::string out;

  void Print(const Node& re, Prec ctx) {
    switch (re->op) {
      case Op::kEmptyMatch: out += "(?:)"; return;
      case Op::kLiteral: {
        const bool fold = re->flags & kFoldCase;
        const bool group = !fold && ctx == kPrecAtom && re->runes.size() > 1;
        // Case folding belongs to the node, so it is written as a group around just these
        // characters, and that group also serves as the grouping.
        out += fold ? "(?i:" : group ? "(?:" : "";
        for (char32_t r : re->runes) AppendLiteralRune(out, r);
        if (fold || group) out += ')';
        return;
      }
      case Op::kCharClass:
        if (re->flags & kFoldCase) {
          out += "(?i:";
          out += re->class_text;
          out += ')';
        } else {
          out += re->class_text;
        }
        return;
      case Op::kAnyCharNotNL: out += '.'; return;
      // Flags are written locally, as (?s:.) or (?m:^), and do not leak into the neighbours. The
      // plain forms of dot, ^ and $ keep their meaning only if the text is parsed with those flags
      // off.
      case Op::kAnyChar: out += "(?s:.)"; return;
      case Op::kAnyByte: out += "\\C"; return;
      case Op::kBeginLine: out += "(?m:^)"; return;
      case Op::kEndLine: out += "(?m:$)"; return;
      case Op::kBeginText: out += '^'; return;
      case Op::kEndText: out += '$'; return;
      case Op::kWordBoundary: out += "\\b"; return;
      case Op::kNoWordBoundary: out += "\\B"; return;
      case Op::kCapture:
        if (re->name.empty()) {
          out += '(';
        } else {
          out += "(?P<";
          out += re->name;
          out += '>';
        }
        Print(re->sub.front(), kPrecAlt);
        out += ')';
        return;
      case Op::kStar:
      case Op::kPlus:
      case Op::kQuest:
      case Op::kRepeat: {
        PrintOperand(re->sub.front());
        if (re->op == Op::kStar) {
          out += '*';
        } else if (re->op == Op::kPlus) {
          out += '+';
        } else if (re->op == Op::kQuest) {
          out += '?';
        } else {
          AppendCount(re->min, re->max);
        }
        if (re->flags & kNonGreedy) out += '?';
        return;
      }
      case Op::kConcat: {
        if (re->sub.empty()) {
          out += "(?:)";
          return;
        }
        if (re->sub.size() == 1) {
          // A concatenation of one part adds nothing, so the part sees the outer context and
          // groups itself if it must.
          Print(re->sub.front(), ctx);
          return;
        }
        // Counted form only where no enclosing count can multiply it past
        // the engine's bound.
        if (IsConcatRepetition(re) && re->sub.size() <= static_cast<std::size_t>(kMaxRepeat) &&
            !ContainsConcatRepetition(re->sub.front())) {
          const bool group = ctx == kPrecAtom;
          if (group) out += "(?:";
          PrintOperand(re->sub.front());
          const int n = static_cast<int>(re->sub.size());
          AppendCount(n, n);
          if (group) out += ')';
          return;
        }
        const bool group = ctx == kPrecAtom;
        if (group) out += "(?:";
        // Also reached by a repetition of a repetition: three references to aa print as
        // a{2}a{2}a{2}. Parts get the concatenation context so that an alternation among them is
        // grouped.
        for (const auto& s : re->sub) Print(s, kPrecConcat);
        if (group) out += ')';
        return;
      }
      case Op::kAlternate: {
        const bool group = ctx != kPrecAlt;
        if (group) out += "(?:";
        for (std::size_t i = 0; i < re->sub.size(); ++i) {
          if (i > 0) out += '|';
          Print(re->sub[i], kPrecConcat);
        }
        if (group) out += ')';
        return;
      }
    }
  }

 private:
  // Equal bounds print as {2}, an unbounded maximum of -1 as {2,} and a range as {2,4}.
  void AppendCount(int min, int max) {
    out += '{';
    out += std::to_string(min);
    if (max != min) {
      out += ',';
      if (max >= 0) out += std::to_string(max);
    }
    out += '}';
  }

  // The operand of a postfix operator: atoms as they are, anything else in
  // a non-capturing group (the engine refuses a** and x{2}*).
  void PrintOperand(const Node& re) {
    bool atom = false;
    switch (re->op) {
      // A postfix operator binds to the last character only: ab* is not (?:ab)*. Longer literals
      // thus need a group, unless folding already writes one.
      case Op::kLiteral: atom = re->runes.size() == 1 || (re->flags & kFoldCase); break;
      case Op::kCharClass:
      case Op::kAnyCharNotNL:
      case Op::kAnyChar:
      case Op::kAnyByte:
      case Op::kCapture:
      case Op::kEmptyMatch: atom = true; break;
      default: break;
    }
    if (atom) {
      Print(re, kPrecAtom);
      return;
    }
    out += "(?:";
    Print(re, kPrecAlt);
    out += ')';
  }
};

}  // namespace

Node Simplify(const Node& re) { return Simplifier().Run(re); }

std::string PrintRegexp(const Node& re) {
  Printer p;
  p.Print(re, kPrecAlt);
  // The explicit move is needed because out is a member of a local, which a plain return would
  // copy.
  return std::move(p.out);
}

}  // namespace keelson::common::match
