/*
 * Rewrites a parsed regular expression tree into a smaller, more uniform one by running a fixed
 * list of steps over it until a whole round reports no change. Steps take a node and return either
 * that same node or a replacement, setting a flag when they replaced something; existing nodes are
 * never modified, so subtrees can be shared between old and new trees. The trimming steps compare
 * parts against reference trees that are parsed once, on first use.
 */
#include "keelson/common/match/rewrite.h"

#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/format.h"

namespace keelson::common::match {
namespace {

Node MustParse(const char* pattern) {
  auto re = ParseRegexp(pattern);
  if (!re)
    base::Panic(
        base::Sprintf("match: reference pattern %s: %s", std::string_view(pattern), re.error().Text()));
  return *re;
}

// Shallow copy: op, flags and bounds carry over, and only the list of children is replaced, so
// `re` stays intact for other holders.
Node WithSubs(const Node& re, std::vector<Node> subs) {
  auto copy = std::make_shared<Regexp>(*re);
  copy->sub = std::move(subs);
  return copy;
}

// A `max` of -1 means no upper bound.
Node MakeRepeat(const Node& x, int min, int max, std::uint16_t flags) {
  auto re = std::make_shared<Regexp>();
  re->op = Op::kRepeat;
  re->flags = flags;
  re->min = min;
  re->max = max;
  re->sub.push_back(x);
  return re;
}

Node MakeConcat(std::vector<Node> subs, std::uint16_t flags) {
  auto re = std::make_shared<Regexp>();
  re->op = Op::kConcat;
  re->flags = flags;
  re->sub = std::move(subs);
  return re;
}

// Leaves the flag alone, so a rewrite made here does not by itself cause another round.
Node SimplifyTree(const Node& re, bool& /*changed*/) { return Simplify(re); }

// Replaces every capture group by its contents; shared nodes stay shared.
class Uncapturer {
 public:
  Node Run(const Node& re, bool& changed) {
    auto it = memo_.find(re.get());
    if (it != memo_.end()) {
      // A memo hit must still report the change, or a parent holding the same capture twice would
      // miss the second one.
      changed |= it->second != re;
      return it->second;
    }
    Node out = re;
    if (re->op == Op::kCapture) {
      // The flag can be dropped because the result is never the capture node itself, so the
      // pointer comparison at the end reports it. Nested captures collapse through the recursion.
      bool ignored = false;
      out = Run(re->sub.front(), ignored);
    } else if (!re->sub.empty()) {
      // Copied only from the first part that changes: most trees keep their
      // parts, and repetitions hold many.
      std::vector<Node> subs;
      for (std::size_t i = 0; i < re->sub.size(); ++i) {
        bool c = false;
        Node s = Run(re->sub[i], c);
        // If the first change is at index 2, parts 0 and 1 are copied here; from then on `subs` is
        // non-empty and every later part is appended.
        if (c && subs.empty()) subs.assign(re->sub.begin(), re->sub.begin() + static_cast<std::ptrdiff_t>(i));
        if (!subs.empty() || c) subs.push_back(std::move(s));
      }
      if (!subs.empty()) out = WithSubs(re, std::move(subs));
    }
    memo_.emplace(re.get(), out);
    changed |= out != re;
    return out;
  }

 private:
  // Keyed by raw address, so it is valid only while the input tree is alive; `Uncapture` uses a
  // fresh instance per call.
  std::unordered_map<const Regexp*, Node> memo_;
};

Node Uncapture(const Node& re, bool& changed) { return Uncapturer().Run(re, changed); }

// Looks only at the root concat and drops one part per call. For `^.*a` it removes `^`, and the
// next round removes the `.*` that is now leading.
Node TrimLeft(const Node& re, bool& changed) {
  if (re->op != Op::kConcat || re->sub.empty()) return re;
  const auto& refs = References();
  const auto& s = re->sub;
  const bool dot_star = EqRegex(s[0], refs.dot_star);
  const auto& b = refs.begin_dot_star->sub;
  const bool begin_dot_star = s.size() >= 2 && EqRegex(s[0], b[0]) && EqRegex(s[1], b[1]);
  if (!dot_star && !begin_dot_star) return re;
  changed = true;
  return WithSubs(re, std::vector<Node>(s.begin() + 1, s.end()));
}

// Mirror of `TrimLeft`: `a.*$` loses `$` first and `.*` in the following round.
Node TrimRight(const Node& re, bool& changed) {
  if (re->op != Op::kConcat || re->sub.empty()) return re;
  const auto& refs = References();
  const auto& s = re->sub;
  const std::size_t n = s.size();
  const bool dot_star = EqRegex(s[n - 1], refs.dot_star);
  const auto& e = refs.dot_star_end->sub;
  const bool dot_star_end = n >= 2 && EqRegex(s[n - 2], e[0]) && EqRegex(s[n - 1], e[1]);
  if (!dot_star && !dot_star_end) return re;
  changed = true;
  return WithSubs(re, std::vector<Node>(s.begin(), s.end() - 1));
}

Node Unconcat(const Node& re, bool& changed) {
  if (re->op == Op::kConcat && re->sub.size() == 1) {
    changed = true;
    return re->sub.front();
  }
  // Reached when trimming consumed all parts: a concat of two `.*` loses one to each trim step and
  // becomes an empty match here.
  if (re->op == Op::kConcat && re->sub.empty()) {
    changed = true;
    auto empty = std::make_shared<Regexp>();
    empty->op = Op::kEmptyMatch;
    empty->flags = re->flags;
    return empty;
  }
  if (re->op == Op::kRepeat && re->min == 1 && re->max == 1) {
    changed = true;
    return re->sub.front();
  }
  return re;
}

// Merges adjacent equal parts pairwise, children first. Parts x, a, a, a become x, a{2}, a in one
// call; longer runs need further rounds.
Node ConcatRepetition(const Node& re, bool& changed) {
  if (re->op != Op::kConcat || IsConcatRepetition(re)) return re;
  std::vector<Node> parts;
  parts.reserve(re->sub.size());
  bool any = false;
  for (const auto& s : re->sub) {
    bool c = false;
    parts.push_back(ConcatRepetition(s, c));
    any |= c;
  }
  std::vector<Node> out;
  std::size_t i = 0;
  for (; i + 1 < parts.size(); ++i) {
    const Node& a = parts[i];
    const Node& b = parts[i + 1];
    // A repeat followed by its own operand absorbs it: a{2,3} then a gives a{3,4}.
    if (a->op == Op::kRepeat && EqRegex(a->sub.front(), b)) {
      // An unbounded repeat stays unbounded.
      out.push_back(MakeRepeat(a->sub.front(), a->min + 1, a->max < 0 ? -1 : a->max + 1, a->flags));
    } else if (IsConcatRepetition(a) && EqRegex(a->sub.front(), b)) {
      std::vector<Node> refs(a->sub.size() + 1, a->sub.front());
      out.push_back(MakeConcat(std::move(refs), a->flags));
    } else if (EqRegex(a, b)) {
      out.push_back(MakeRepeat(a, 2, 2, a->flags));
    } else {
      out.push_back(a);
      continue;
    }
    any = true;
    ++i;  // the pair is consumed
  }
  // The last part has no right neighbour; it is still pending unless the final pair consumed it.
  if (i < parts.size()) out.push_back(parts[i]);
  if (!any) return re;
  changed = true;
  return MakeConcat(std::move(out), re->flags);
}

Node FlattenRepetition(const Node& re, bool& changed) {
  if (re->op != Op::kConcat) return re;
  if (IsConcatRepetition(re)) {
    const Node& elem = re->sub.front();
    if (IsConcatRepetition(elem)) {
      changed = true;
      // Three copies of a concat holding x twice become x{6,6}.
      const int n = static_cast<int>(re->sub.size() * elem->sub.size());
      return MakeRepeat(elem->sub.front(), n, n, static_cast<std::uint16_t>(re->flags | elem->flags));
    }
    bool c = false;
    Node e = FlattenRepetition(elem, c);
    if (!c) return re;
    changed = true;
    // All elements are equal, so flattening one and repeating the result covers them all.
    return WithSubs(re, std::vector<Node>(re->sub.size(), e));
  }
  std::vector<Node> parts;
  parts.reserve(re->sub.size());
  bool any = false;
  for (const auto& s : re->sub) {
    bool c = false;
    parts.push_back(FlattenRepetition(s, c));
    any |= c;
  }
  if (!any) return re;
  changed = true;
  return WithSubs(re, std::move(parts));
}

using Step = Node (*)(const Node&, bool&);
// Order matters within a round: captures go before trimming so that a captured `.*` is visible to
// it, and `Unconcat` follows trimming to clean up concats left with one part or none.
constexpr Step kTransformations[] = {SimplifyTree, Uncapture,        TrimLeft,         TrimRight,
                                     Unconcat,     ConcatRepetition, FlattenRepetition};

}  // namespace

const ReferenceTrees& References() {
  static const ReferenceTrees refs{
      .dot_star = MustParse(".*"),
      .begin_dot_star = MustParse("^.*"),
      .dot_star_end = MustParse(".*$"),
      .empty_text = MustParse("^$"),
      .empty_white = MustParse("^\\s*$"),
      .any_begin_end = MustParse("^.*$"),
      .digit = MustParse("\\d"),
  };
  return refs;
}

Node Optimize(Node re) {
  // Ends only because each step sets its flag solely when it replaced the node; a step that always
  // reported a change would loop forever.
  for (bool changed = true; changed;) {
    changed = false;
    for (Step step : kTransformations) {
      bool c = false;
      re = step(re, c);
      changed |= c;
    }
  }
  return Simplify(re);
}

}  // namespace keelson::common::match
