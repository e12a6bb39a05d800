// Parser for RE2 syntax with the Perl-like flag set. It accepts and refuses
// what the engine accepts and refuses, reporting the same class of error for
// the same fragment, but builds its own tree: no factoring of alternations,
// no merging of characters into classes.

#include <re2/re2.h>

#include <algorithm>
#include <cstdint>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "keelson/common/match/syntax.h"

namespace keelson::common::match {
namespace {

// Highest code point the parser accepts: DecodeRune and ParseEscape refuse anything above it, and
// Complement ends its last range here.
constexpr char32_t kMaxRune = 0x10FFFF;

using MutNode = std::shared_ptr<Regexp>;

std::string_view ReasonText(ParseErrorCode code) {
  switch (code) {
    case ParseErrorCode::kBadEscape: return "unknown escape sequence";
    case ParseErrorCode::kBadCharClass: return "malformed character class";
    case ParseErrorCode::kBadCharRange: return "invalid character range or class name";
    case ParseErrorCode::kMissingBracket: return "character class is not closed";
    case ParseErrorCode::kMissingParen: return "group is not closed";
    case ParseErrorCode::kUnexpectedParen: return "closing parenthesis without an open group";
    case ParseErrorCode::kTrailingBackslash: return "pattern ends in a lone backslash";
    case ParseErrorCode::kRepeatArgument: return "repetition operator has nothing to repeat";
    case ParseErrorCode::kRepeatSize: return "repeat count out of range (at most 1000)";
    case ParseErrorCode::kRepeatOp: return "repetition operator directly after another";
    case ParseErrorCode::kBadPerlOp: return "unknown group flag or construct";
    case ParseErrorCode::kBadUTF8: return "pattern is not valid UTF-8";
    case ParseErrorCode::kBadNamedCapture: return "invalid name for a capture group";
    case ParseErrorCode::kNestingDepth: return "groups nest more than 1000 deep";
  }
  return "invalid pattern";
}

// The fragment is a view into the pattern, so it must be turned into an Error while the pattern is
// still alive. It stays empty for bad UTF-8 and for a lone trailing backslash, where nothing is
// quoted.
struct ParseFailure {
  ParseErrorCode code;
  std::string_view fragment;
};

// Copies the fragment twice, into the text and into the ParseErrorInfo detail, so the Error
// outlives the pattern. For "(foo" the text ends in the reason, a colon and the quoted fragment;
// an empty fragment leaves out the colon and quotes.
base::Error MakeError(const ParseFailure& f) {
  std::string text = "error parsing regexp: ";
  text += ReasonText(f.code);
  if (!f.fragment.empty()) {
    text += ": `";
    text += f.fragment;
    text += '`';
  }
  return base::Error(std::move(text)).WithDetail(ParseErrorInfo{f.code, std::string(f.fragment)});
}

// Decodes one rune of well-formed UTF-8 (surrogates included, as the
// engine takes them); nullopt for anything else.
std::optional<std::pair<char32_t, std::size_t>> DecodeRune(std::string_view s) {
  if (s.empty()) return std::nullopt;
  const auto b0 = static_cast<unsigned char>(s[0]);
  if (b0 < 0x80) return std::pair<char32_t, std::size_t>{b0, 1};
  std::size_t n;
  char32_t r;
  // C0 and C1 could only start overlong two-byte forms, and F5 and above would exceed kMaxRune, so
  // those lead bytes fall through to the refusal together with stray continuation bytes.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    n = 2;
    r = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    n = 3;
    r = b0 & 0x0F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    n = 4;
    r = b0 & 0x07;
  } else {
    return std::nullopt;
  }
  if (s.size() < n) return std::nullopt;
  // Each continuation byte adds six bits. For C3 A9, r starts as 3, and 3 shifted by six plus 0x29
  // gives 0xE9.
  for (std::size_t i = 1; i < n; ++i) {
    const auto b = static_cast<unsigned char>(s[i]);
    if ((b & 0xC0) != 0x80) return std::nullopt;
    r = (r << 6) | (b & 0x3F);
  }
  // Refuses overlong forms and values past the limit: E0 80 80 would decode to 0 in three bytes,
  // and F4 90 80 80 to 0x110000. ED A0 80 gives 0xD800 and passes, which is how surrogates get
  // through.
  if ((n == 3 && r < 0x800) || (n == 4 && (r < 0x10000 || r > kMaxRune))) return std::nullopt;
  return std::pair<char32_t, std::size_t>{r, n};
}

bool ValidUTF8(std::string_view s) {
  while (!s.empty()) {
    auto d = DecodeRune(s);
    if (!d) return false;
    s.remove_prefix(d->second);
  }
  return true;
}

bool IsHex(char32_t c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
// Expects a character for which IsHex holds; ParseEscape uses the result only after that test.
int UnHex(char32_t c) {
  if (c >= '0' && c <= '9') return static_cast<int>(c - '0');
  if (c >= 'a' && c <= 'f') return static_cast<int>(c - 'a' + 10);
  return static_cast<int>(c - 'A' + 10);
}
bool IsAsciiAlnum(char32_t c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// ---- character sets ----

using Ranges = std::vector<std::pair<char32_t, char32_t>>;

// Returns sorted ranges that neither overlap nor touch. Adjacent ranges join because of the + 1:
// a-c and d-f become a-f. Code that reads a node's runes can therefore expect one canonical list
// for equal sets.
Ranges Normalize(Ranges r) {
  std::sort(r.begin(), r.end());
  Ranges out;
  for (const auto& [lo, hi] : r) {
    if (!out.empty() && lo <= out.back().second + 1) {
      out.back().second = std::max(out.back().second, hi);
    } else {
      out.emplace_back(lo, hi);
    }
  }
  return out;
}

// Emits the gaps between the normalized ranges; next is the first rune not yet covered. For the
// single range a-a it yields 0 to 0x60 and 0x62 to kMaxRune. An empty input gives the full range,
// and a range that reaches kMaxRune leaves no tail.
Ranges Complement(const Ranges& in) {
  Ranges n = Normalize(in);
  Ranges out;
  char32_t next = 0;
  for (const auto& [lo, hi] : n) {
    if (lo > next) out.emplace_back(next, lo - 1);
    next = hi + 1;
  }
  if (next <= kMaxRune) out.emplace_back(next, kMaxRune);
  return out;
}

struct NamedGroup {
  std::string_view name;
  Ranges ranges;
};

// The s group leaves out the vertical tab (0x0B), while the POSIX space group below includes it by
// running from tab to carriage return. The two are not interchangeable: a blank-line pattern
// written with \s must not accept a vertical tab.
const std::vector<NamedGroup>& PerlGroups() {
  static const std::vector<NamedGroup> groups = {
      {"d", {{'0', '9'}}},
      {"s", {{'\t', '\n'}, {'\f', '\r'}, {' ', ' '}}},
      {"w", {{'0', '9'}, {'A', 'Z'}, {'_', '_'}, {'a', 'z'}}},
  };
  return groups;
}

const std::vector<NamedGroup>& PosixGroups() {
  static const std::vector<NamedGroup> groups = {
      {"alnum", {{'0', '9'}, {'A', 'Z'}, {'a', 'z'}}},
      {"alpha", {{'A', 'Z'}, {'a', 'z'}}},
      {"ascii", {{0, 0x7F}}},
      {"blank", {{'\t', '\t'}, {' ', ' '}}},
      {"cntrl", {{0, 0x1F}, {0x7F, 0x7F}}},
      {"digit", {{'0', '9'}}},
      {"graph", {{'!', '~'}}},
      {"lower", {{'a', 'z'}}},
      {"print", {{' ', '~'}}},
      {"punct", {{'!', '/'}, {':', '@'}, {'[', '`'}, {'{', '~'}}},
      {"space", {{'\t', '\r'}, {' ', ' '}}},
      {"upper", {{'A', 'Z'}}},
      {"word", {{'0', '9'}, {'A', 'Z'}, {'a', 'z'}, {'_', '_'}}},
      {"xdigit", {{'0', '9'}, {'A', 'F'}, {'a', 'f'}}},
  };
  return groups;
}

const NamedGroup* FindGroup(const std::vector<NamedGroup>& groups, std::string_view name) {
  for (const auto& g : groups) {
    if (g.name == name) return &g;
  }
  return nullptr;
}

// The engine knows the Unicode tables; asking it keeps the accepted names
// exactly its own. Asking compiles the group, so each name is asked once:
// the known names are few, and unknown ones end the parse.
bool KnownUnicodeGroup(std::string_view name) {
  if (name == "Any") return true;
  static std::mutex mu;
  static std::set<std::string, std::less<>> known;
  {
    std::lock_guard lock(mu);
    if (known.contains(name)) return true;
  }
  // The probe is compiled without holding the lock, so slow compiles do not block other threads.
  // Two threads may probe the same name at once; the second insertion then changes nothing.
  RE2::Options opts;
  opts.set_log_errors(false);
  std::string pattern = "\\p{";
  pattern += name;
  pattern += '}';
  const RE2 probe(pattern, opts);
  // A refused name is not stored, so the process-wide set holds just names the engine accepted.
  if (!probe.ok()) return false;
  std::lock_guard lock(mu);
  known.emplace(name);
  return true;
}

// Names made of ASCII letters, digits and underscores are settled here without compiling anything,
// and a leading digit is allowed. The first non-ASCII byte hands the whole name to the engine.
bool ValidCaptureName(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name) {
    // The engine's own rule for non-ASCII word characters is its tables'.
    if (static_cast<unsigned char>(c) >= 0x80) {
      RE2::Options opts;
      opts.set_log_errors(false);
      std::string pattern = "(?P<";
      pattern += name;
      pattern += ">)";
      const RE2 probe(pattern, opts);
      return probe.ok();
    }
    if (!IsAsciiAlnum(static_cast<unsigned char>(c)) && c != '_') return false;
  }
  return true;
}

// Writes a rune so that it reads back as itself inside brackets. Control characters and surrogates
// become hex escapes, for example 0x1F as \x{1f}, and the characters that have a meaning in a
// class get a backslash.
void AppendClassRune(std::string& out, char32_t r) {
  if (r < 0x20 || r == 0x7F || (r >= 0x80 && r < 0xA0) || (r >= 0xD800 && r <= 0xDFFF)) {
    out += "\\x{";
    char buf[16];
    std::snprintf(buf, sizeof buf, "%x", static_cast<unsigned>(r));
    out += buf;
    out += '}';
    return;
  }
  if (r < 0x80 && std::string_view("\\[]^-").find(static_cast<char>(r)) != std::string_view::npos) {
    out += '\\';
  }
  AppendUTF8(out, r);
}

// One class being built: its canonical set while it is exact, and the
// text the printer will write.
struct ClassBuilder {
  // Kept in the order written, possibly overlapping; ParseClass and Run normalize them when the
  // class is complete.
  Ranges ranges;
  // Becomes false once a Unicode group is added, because the ranges then lack that group's runes
  // and no longer describe the class.
  bool exact = true;
  std::string text;

  void AddRange(char32_t lo, char32_t hi) {
    ranges.emplace_back(lo, hi);
    AppendClassRune(text, lo);
    if (hi != lo) {
      text += '-';
      AppendClassRune(text, hi);
    }
  }
  // The set receives the group's runes, but the text keeps the spelling from the pattern, so [\d-]
  // is not printed as [0-9-].
  void AddGroup(const Ranges& g, bool negated, std::string_view spelled) {
    if (negated) {
      for (const auto& r : Complement(g)) ranges.push_back(r);
    } else {
      ranges.insert(ranges.end(), g.begin(), g.end());
    }
    text += spelled;
  }
  // Adds nothing to ranges, hence the cleared exact. The text takes one uniform form: \pL and
  // \p{L} both print as \p{L}, and \p{^L} prints as \P{L}.
  void AddUnicode(std::string_view name, bool negated) {
    exact = false;
    text += negated ? "\\P{" : "\\p{";
    text += name;
    text += '}';
  }
};

// kNothing means the text is not a Unicode group: nothing was consumed or recorded, and the caller
// tries another reading. kOk means t was advanced and the builder filled. kError means failure_ is
// set and the parse must end.
enum class GroupResult { kNothing, kOk, kError };

// ---- the parser ----

struct Frame {
  // One open group, or the whole pattern for the bottom frame. Items collects the branch being
  // read; at each bar it is folded into one node in branches, and closing the group folds the
  // branches into one node that becomes an item of the frame below.
  enum Kind { kTop, kCapture, kGroup } kind = kTop;
  // Flags in force when the group opened, put back when it closes. In (a(?i)b)c only b ignores
  // case.
  std::uint16_t saved_flags = 0;
  int cap = 0;
  std::string name;
  std::vector<Node> branches;
  std::vector<MutNode> items;
};

// Single-pass parser with an explicit stack of frames. Run reads t_ from the left, pushes items
// onto the top frame and opens or closes frames at parentheses. Helpers report trouble by setting
// failure_ and returning false, which ends the loop in Run. An instance serves for one call of
// Run, since t_ and the stack are used up.
class Parser {
 public:
  explicit Parser(std::string_view pattern) : whole_(pattern), t_(pattern) {}

  base::Result<Node> Run();

 private:
  // Consumes one rune of t_; on bad UTF-8 records the failure.
  bool NextRune(std::string_view& t, char32_t& r) {
    auto d = DecodeRune(t);
    if (!d) {
      Fail(ParseErrorCode::kBadUTF8, {});
      return false;
    }
    r = d->first;
    t.remove_prefix(d->second);
    return true;
  }
  bool Fail(ParseErrorCode code, std::string_view fragment) {
    // The first failure wins, so later ones met while unwinding do not replace the reported
    // fragment. The false result lets callers report and return in one statement.
    if (!failure_) failure_ = ParseFailure{code, fragment};
    return false;
  }
  // Both pointers must lie in the same pattern, with from not after to. This holds because the
  // views being parsed are all cut from whole_.
  std::string_view Span(const char* from, const char* to) const {
    return std::string_view(from, static_cast<std::size_t>(to - from));
  }

  MutNode NewNode(Op op) {
    auto re = std::make_shared<Regexp>();
    re->op = op;
    // Each node records the flags at its creation, so a later flag change in the pattern does not
    // reach back to nodes already built.
    re->flags = flags_;
    return re;
  }

  Frame& Top() { return stack_.back(); }

  // Before a new item is appended, the two items below merge when both are
  // literals of the same case mode; the newest item stays apart so that a
  // repetition operator applies to it alone.
  void PushItem(MutNode re) {
    auto& items = Top().items;
    // For abc the list goes from a, to a and b, to ab and c. A star that follows then takes c
    // alone, as it should.
    MergeLastLiterals(items);
    items.push_back(std::move(re));
  }
  // Only the case flag counts here. Joining a folded literal with an exact one would lose which
  // runes ignore case.
  static bool Mergeable(const MutNode& a, const MutNode& b) {
    return a->op == Op::kLiteral && b->op == Op::kLiteral && (a->flags & kFoldCase) == (b->flags & kFoldCase);
  }
  static void MergeLastLiterals(std::vector<MutNode>& items) {
    const std::size_t n = items.size();
    if (n >= 2 && Mergeable(items[n - 2], items[n - 1])) {
      items[n - 2]->runes.insert(items[n - 2]->runes.end(), items[n - 1]->runes.begin(),
                                 items[n - 1]->runes.end());
      items.pop_back();
    }
  }
  void PushLiteral(char32_t r) {
    auto re = NewNode(Op::kLiteral);
    re->runes.push_back(r);
    PushItem(std::move(re));
  }
  void PushSimple(Op op) { PushItem(NewNode(op)); }

  // Builds the node for one branch and empties f.items for the next. The result is flat: no
  // concatenation directly inside another, and no two neighbouring literals of the same case mode.
  Node FinishConcat(Frame& f) {
    std::vector<MutNode> flat;
    for (auto& it : f.items) {
      if (it->op == Op::kConcat) {
        // A non-capturing group leaves its bare content as an item, so (?:a\d)b arrives as a
        // concatenation followed by b and is spliced into three parts. The cast permits later
        // merging in place, which is sound while the parser alone holds these nodes.
        for (const auto& s : it->sub) flat.push_back(std::const_pointer_cast<Regexp>(s));
      } else {
        flat.push_back(std::move(it));
      }
    }
    f.items.clear();
    std::vector<MutNode> merged;
    // PushItem leaves the newest literal apart, and splicing can bring literals together, so a
    // second merge is needed: foo arrives here as fo and o.
    for (auto& it : flat) {
      if (!merged.empty() && Mergeable(merged.back(), it)) {
        merged.back()->runes.insert(merged.back()->runes.end(), it->runes.begin(), it->runes.end());
      } else {
        merged.push_back(std::move(it));
      }
    }
    // An empty branch still needs a node: foo| has two branches, the second matching the empty
    // text.
    if (merged.empty()) return NewNode(Op::kEmptyMatch);
    if (merged.size() == 1) return std::move(merged.front());
    auto re = NewNode(Op::kConcat);
    re->sub.assign(merged.begin(), merged.end());
    return re;
  }
  Node FinishAlternation(Frame& f) {
    // The last branch has no bar after it, so its items are still pending and must be folded in
    // first.
    f.branches.push_back(FinishConcat(f));
    std::vector<Node> flat;
    for (auto& b : f.branches) {
      // A branch that is itself an alternation, as in (?:a|b)|c, is spliced so that the result has
      // three branches. Order is kept, since it decides which branch is preferred.
      if (b->op == Op::kAlternate) {
        flat.insert(flat.end(), b->sub.begin(), b->sub.end());
      } else {
        flat.push_back(std::move(b));
      }
    }
    f.branches.clear();
    if (flat.size() == 1) return std::move(flat.front());
    auto re = NewNode(Op::kAlternate);
    re->sub = std::move(flat);
    return re;
  }

  bool OpenGroup(Frame::Kind kind, std::string name) {
    // The bottom frame counts too: with kMaxNesting groups open the stack holds one more frame,
    // and the next group is refused. The bound also limits the depth of group nesting that
    // recursive walks such as RepeatBudget meet.
    if (static_cast<int>(stack_.size()) > kMaxNesting) {
      return Fail(ParseErrorCode::kNestingDepth, whole_);
    }
    Frame f;
    f.kind = kind;
    f.saved_flags = flags_;
    if (kind == Frame::kCapture) {
      // Capture numbers follow the order of opening parentheses, so in ((a)b) the outer group is 1
      // and the inner one 2.
      f.cap = ++ncap_;
      f.name = std::move(name);
    }
    stack_.push_back(std::move(f));
    return true;
  }
  bool CloseGroup() {
    // With just the bottom frame left, this parenthesis has no partner; popping that frame would
    // leave Top without one.
    if (stack_.size() < 2) return Fail(ParseErrorCode::kUnexpectedParen, whole_);
    Frame f = std::move(stack_.back());
    stack_.pop_back();
    Node inner = FinishAlternation(f);
    MutNode re;
    if (f.kind == Frame::kCapture) {
      re = NewNode(Op::kCapture);
      re->cap = f.cap;
      re->name = std::move(f.name);
      re->sub.push_back(std::move(inner));
    } else {
      // A non-capturing group gets no node of its own. Its content becomes a single item, so a
      // repetition after (?:ab) applies to the whole literal ab.
      re = std::const_pointer_cast<Regexp>(inner);
    }
    // Restored after the group's nodes are made, so they carry the inner flags, and before the
    // next item is read.
    flags_ = f.saved_flags;
    PushItem(std::move(re));
    return true;
  }

  bool ParsePerlFlags();
  bool ParseEscape(std::string_view& t, char32_t& r);
  GroupResult ParseUnicodeGroup(std::string_view& t, ClassBuilder& cb);
  bool MaybePerlClass(std::string_view& t, ClassBuilder& cb);
  bool ParseClass();
  bool PushRepeat(Op op, int min, int max, std::string_view opstr, bool nongreedy);
  int RepeatBudget(const Node& re, int budget);

  std::string_view whole_;
  // The unread rest of whole_. Helpers that may fail halfway work on a copy and store it back on
  // success.
  std::string_view t_;
  std::uint16_t flags_ = 0;
  int ncap_ = 0;
  std::vector<Frame> stack_;
  // Once set, Run stops at its next loop test, even though t_ may not have moved past the bad
  // text.
  std::optional<ParseFailure> failure_;
};

// Expects t to start at the backslash. On success t stands after the escape and r holds its rune.
// On a bad escape the fragment runs from the backslash to wherever reading stopped.
bool Parser::ParseEscape(std::string_view& t, char32_t& r) {
  const char* begin = t.data();
  if (t.size() == 1) return Fail(ParseErrorCode::kTrailingBackslash, {});
  t.remove_prefix(1);
  char32_t c;
  if (!NextRune(t, c)) return false;
  auto bad = [&] { return Fail(ParseErrorCode::kBadEscape, Span(begin, t.data())); };
  if (c >= '1' && c <= '7') {
    // A lone digit would be a back-reference, which is not supported.
    if (t.empty() || t[0] < '0' || t[0] > '7') return bad();
  }
  // Takes at most three octal digits in total: \101 gives ((1 * 8) + 0) * 8 + 1 = 65, the letter
  // A. A lone \0 is accepted as the zero rune.
  if (c >= '0' && c <= '7') {
    char32_t code = c - '0';
    for (int i = 0; i < 2 && !t.empty() && t[0] >= '0' && t[0] <= '7'; ++i) {
      code = code * 8 + static_cast<char32_t>(t[0] - '0');
      t.remove_prefix(1);
    }
    r = code;
    return true;
  }
  switch (c) {
    case 'x': {
      if (t.empty()) return bad();
      if (!NextRune(t, c)) return false;
      if (c == '{') {
        if (!NextRune(t, c)) return false;
        int nhex = 0;
        char32_t code = 0;
        while (IsHex(c)) {
          ++nhex;
          code = code * 16 + static_cast<char32_t>(UnHex(c));
          // Testing after each digit keeps code small, so a long run of digits cannot overflow it.
          if (code > kMaxRune) return bad();
          if (t.empty()) return bad();
          if (!NextRune(t, c)) return false;
        }
        if (c != '}' || nhex == 0) return bad();
        r = code;
        return true;
      }
      // Without braces exactly two hex digits are required. Both characters are read before they
      // are judged, so the quoted fragment includes them both.
      if (t.empty()) return bad();
      char32_t c1;
      if (!NextRune(t, c1)) return false;
      if (!IsHex(c) || !IsHex(c1)) return bad();
      r = static_cast<char32_t>(UnHex(c) * 16 + UnHex(c1));
      return true;
    }
    case 'n': r = '\n'; return true;
    case 'r': r = '\r'; return true;
    case 't': r = '\t'; return true;
    case 'a': r = '\a'; return true;
    case 'f': r = '\f'; return true;
    case 'v': r = '\v'; return true;
    default:
      // Punctuation stands for itself; letters and digits that are not
      // escapes are refused so that they stay free for future meanings.
      if (c < 0x80 && !IsAsciiAlnum(c)) {
        r = c;
        return true;
      }
      return bad();
  }
}

GroupResult Parser::ParseUnicodeGroup(std::string_view& t, ClassBuilder& cb) {
  if (t.size() < 2 || t[0] != '\\' || (t[1] != 'p' && t[1] != 'P')) return GroupResult::kNothing;
  bool negated = t[1] == 'P';
  const char* seq = t.data();
  t.remove_prefix(2);
  std::string_view name;
  char32_t c;
  {
    auto d = DecodeRune(t);
    if (!d) {
      // Nothing, or a byte that is not UTF-8, after \p: the engine names
      // the escape itself as a bad class.
      Fail(ParseErrorCode::kBadCharRange, Span(seq, t.data()));
      return GroupResult::kError;
    }
    c = d->first;
    if (c != '{') {
      name = t.substr(0, d->second);
      t.remove_prefix(d->second);
    } else {
      t.remove_prefix(1);
      const std::size_t end = t.find('}');
      if (end == std::string_view::npos) {
        // With no closing brace, the rest of the pattern is checked first, so a broken byte is
        // reported as bad UTF-8 rather than as a bad class name.
        if (!ValidUTF8(std::string_view(seq, static_cast<std::size_t>(t.data() + t.size() - seq)))) {
          Fail(ParseErrorCode::kBadUTF8, {});
        } else {
          Fail(ParseErrorCode::kBadCharRange,
               std::string_view(seq, static_cast<std::size_t>(t.data() + t.size() - seq)));
        }
        return GroupResult::kError;
      }
      name = t.substr(0, end);
      t.remove_prefix(end + 1);
      if (!ValidUTF8(name)) {
        Fail(ParseErrorCode::kBadUTF8, {});
        return GroupResult::kError;
      }
    }
  }
  const std::string_view spelled = Span(seq, t.data());
  // An inner caret flips the sign that the letter case gave: \P{^L} means the same as \p{L}.
  if (!name.empty() && name[0] == '^') {
    negated = !negated;
    name.remove_prefix(1);
  }
  // A second caret must be refused here, since the probe for ^L would read it as a valid negation
  // and accept \p{^^L}.
  if (name.empty() || name[0] == '^' || !KnownUnicodeGroup(name)) {
    Fail(ParseErrorCode::kBadCharRange, spelled);
    return GroupResult::kError;
  }
  cb.AddUnicode(name, negated);
  return GroupResult::kOk;
}

bool Parser::MaybePerlClass(std::string_view& t, ClassBuilder& cb) {
  if (t.size() < 2 || t[0] != '\\') return false;
  const char c = t[1];
  // Setting bit 0x20 lowers an ASCII letter, so D and d both look up the group d, and a difference
  // between c and lower marks the negated form.
  const char lower = static_cast<char>(c | 0x20);
  if (lower != 'd' && lower != 's' && lower != 'w') return false;
  const NamedGroup* g = FindGroup(PerlGroups(), std::string_view(&lower, 1));
  cb.AddGroup(g->ranges, c != lower, t.substr(0, 2));
  t.remove_prefix(2);
  return true;
}

bool Parser::ParseClass() {
  const char* whole_class = t_.data();
  const std::size_t whole_len = t_.size();
  const std::string_view whole_class_sv(whole_class, whole_len);
  std::string_view t = t_;
  t.remove_prefix(1);  // [
  ClassBuilder cb;
  bool negated = false;
  if (!t.empty() && t[0] == '^') {
    negated = true;
    t.remove_prefix(1);
  }
  // A closing bracket in first place, also right after the caret, is an ordinary member: []a]
  // holds ] and a.
  bool first = true;
  while (!t.empty() && (t[0] != ']' || first)) {
    first = false;
    // [:name:] inside the brackets; the closing :] is searched for in the
    // whole rest of the pattern, as the engine does.
    if (t.size() > 2 && t[0] == '[' && t[1] == ':') {
      // When no :] follows, the opening bracket is read below as an ordinary character.
      const std::size_t close = t.find(":]", 2);
      if (close != std::string_view::npos) {
        const std::string_view spelled = t.substr(0, close + 2);
        std::string_view name = t.substr(2, close - 2);
        bool neg = false;
        if (!name.empty() && name[0] == '^') {
          neg = true;
          name.remove_prefix(1);
        }
        const NamedGroup* g = FindGroup(PosixGroups(), name);
        if (g == nullptr) return Fail(ParseErrorCode::kBadCharRange, spelled);
        cb.AddGroup(g->ranges, neg, spelled);
        t.remove_prefix(spelled.size());
        continue;
      }
    }
    // At least one character must follow the letter here. A pattern ending in [\p therefore
    // reaches ParseEscape and is reported as a bad escape, while \p at the end outside brackets is
    // a bad class.
    if (t.size() > 2 && t[0] == '\\') {
      switch (ParseUnicodeGroup(t, cb)) {
        case GroupResult::kOk: continue;
        case GroupResult::kError: return false;
        case GroupResult::kNothing: break;
      }
    }
    if (MaybePerlClass(t, cb)) continue;

    // A single character or a range lo-hi.
    const char* range_begin = t.data();
    char32_t lo;
    char32_t hi;
    auto one = [&](char32_t& r) {
      if (t.empty()) return Fail(ParseErrorCode::kMissingBracket, whole_class_sv);
      if (t[0] == '\\') return ParseEscape(t, r);
      return NextRune(t, r);
    };
    if (!one(lo)) return false;
    hi = lo;
    // A hyphen directly before the closing bracket is literal, so [a-] holds a and the hyphen.
    // Equal ends are fine, but [z-a] is refused with z-a as the fragment.
    if (t.size() >= 2 && t[0] == '-' && t[1] != ']') {
      t.remove_prefix(1);
      if (!one(hi)) return false;
      if (hi < lo) return Fail(ParseErrorCode::kBadCharRange, Span(range_begin, t.data()));
    }
    cb.AddRange(lo, hi);
  }
  if (t.empty()) return Fail(ParseErrorCode::kMissingBracket, whole_class_sv);
  t.remove_prefix(1);  // ]

  auto re = NewNode(Op::kCharClass);
  re->class_exact = cb.exact;
  re->class_text = negated ? "[^" : "[";
  re->class_text += cb.text;
  re->class_text += ']';
  // Negation is applied once to the union of the members. Case folding is not applied to the set;
  // the node's flags carry it. When class_exact is false, these runes lack the Unicode groups and
  // must not be taken as the whole class.
  Ranges set = negated ? Complement(cb.ranges) : Normalize(std::move(cb.ranges));
  for (const auto& [l, h] : set) {
    re->runes.push_back(l);
    re->runes.push_back(h);
  }
  PushItem(std::move(re));
  // Committed last, so t_ moves only past a complete class.
  t_ = t;
  return true;
}

bool Parser::ParsePerlFlags() {
  std::string_view t = t_;
  const char* begin = t.data();
  t.remove_prefix(2);  // (?
  if (t.size() > 2 && t[0] == 'P' && t[1] == '<') {
    const std::size_t end = t.find('>', 2);
    if (end == std::string_view::npos) {
      if (!ValidUTF8(t_)) return Fail(ParseErrorCode::kBadUTF8, {});
      return Fail(ParseErrorCode::kBadNamedCapture, t_);
    }
    // The index end counts from after the two characters (?, and the closing > is included, hence
    // + 3. In (?P<n>x) end is 3, the capture is the six characters (?P<n>, and the name is n.
    const std::string_view capture(begin, end + 3);
    const std::string_view name = t.substr(2, end - 2);
    if (!ValidUTF8(name)) return Fail(ParseErrorCode::kBadUTF8, {});
    if (!ValidCaptureName(name)) return Fail(ParseErrorCode::kBadNamedCapture, capture);
    if (!OpenGroup(Frame::kCapture, std::string(name))) return false;
    t_.remove_prefix(capture.size());
    return true;
  }
  bool negated = false;
  bool sawflag = false;
  // Changes gather in a copy. OpenGroup must still see the old flags_, because it saves them for
  // restoring when the group closes.
  std::uint16_t nflags = flags_;
  auto bad = [&] { return Fail(ParseErrorCode::kBadPerlOp, Span(begin, t.data())); };
  for (bool done = false; !done;) {
    if (t.empty()) return bad();
    char32_t c;
    if (!NextRune(t, c)) return false;
    std::uint16_t bit = 0;
    switch (c) {
      case 'i': bit = kFoldCase; break;
      case 'm': bit = kMultiLine; break;
      case 's': bit = kDotNL; break;
      case 'U': bit = kNonGreedy; break;
      case '-':
        if (negated) return bad();
        negated = true;
        // (?-) and (?-:...) negate nothing.
        sawflag = false;
        continue;
      case ':':
        if (negated && !sawflag) return bad();
        // The group restores the flags in force before it.
        if (!OpenGroup(Frame::kGroup, {})) return false;
        done = true;
        continue;
      case ')': done = true; continue;
      default: return bad();
    }
    sawflag = true;
    if (negated) {
      nflags = static_cast<std::uint16_t>(nflags & ~bit);
    } else {
      nflags = static_cast<std::uint16_t>(nflags | bit);
    }
  }
  // Refuses a minus with no flag after it, as in (?i-), since the minus cleared sawflag. A plain
  // (?) has no minus and passes without effect.
  if (negated && !sawflag) return bad();
  // For (?i) this lasts until the enclosing group closes; for (?i:...) until the group just opened
  // closes.
  flags_ = nflags;
  t_ = t;
  return true;
}

// The engine bounds the product of nested repeat counts: each repeat divides
// a budget of kMaxRepeat by its count, and a path that reaches 0 is refused.
int Parser::RepeatBudget(const Node& re, int budget) {
  // An open count such as {3,} is charged by its minimum, and a zero count is skipped to avoid
  // dividing by zero. For (?:x{100}){20} the budget goes 1000, 50, 0 and is refused; with {10}
  // outside it goes 1000, 100, 1 and passes.
  if (re->op == Op::kRepeat) {
    const int m = re->max < 0 ? re->min : re->max;
    if (m > 0) budget /= m;
  }
  int result = budget;
  // Each child starts from the same budget, so counts multiply along a nested path but do not add
  // up between neighbours.
  for (const auto& s : re->sub) result = std::min(result, RepeatBudget(s, budget));
  return result;
}

bool Parser::PushRepeat(Op op, int min, int max, std::string_view opstr, bool nongreedy) {
  if (op == Op::kRepeat && ((max != -1 && max < min) || min > kMaxRepeat || max > kMaxRepeat)) {
    return Fail(ParseErrorCode::kRepeatSize, opstr);
  }
  auto& items = Top().items;
  // Nothing to repeat at the start of the pattern, of a group or of a branch, because items is
  // empty there.
  if (items.empty()) return Fail(ParseErrorCode::kRepeatArgument, opstr);
  auto re = NewNode(op);
  // Toggled rather than set: under (?U) repetitions are lazy by default, and the extra question
  // mark makes them greedy again.
  if (nongreedy) re->flags ^= kNonGreedy;
  re->min = min;
  re->max = max;
  re->sub.push_back(std::move(items.back()));
  items.pop_back();
  // Counts of 0 and 1 leave the budget unchanged, and any repeat inside was checked when it was
  // built, so the walk is skipped for them.
  const bool check = op == Op::kRepeat && (min >= 2 || max >= 2);
  Node built = re;
  items.push_back(std::move(re));
  if (check && RepeatBudget(built, kMaxRepeat) == 0) return Fail(ParseErrorCode::kRepeatSize, opstr);
  return true;
}

// Reads {n}, {n,} or {n,m}; anything else leaves the brace a literal.
bool ParseRepeatBounds(std::string_view& s, int& lo, int& hi) {
  // Works on a copy and writes s, lo and hi only on success, so the caller can treat the brace as
  // literal text after a false result.
  std::string_view t = s;
  if (t.empty() || t[0] != '{') return false;
  t.remove_prefix(1);
  auto number = [&t](int& out) {
    if (t.empty() || t[0] < '0' || t[0] > '9') return false;
    // Leading zeros make the braces literal text.
    if (t.size() >= 2 && t[0] == '0' && t[1] >= '0' && t[1] <= '9') return false;
    int n = 0;
    while (!t.empty() && t[0] >= '0' && t[0] <= '9') {
      // Keeps n within int: the largest value multiplied is 99999999. Thus {1001} is read and then
      // refused by PushRepeat as too large, while a ten-digit count turns the braces into literal
      // text.
      if (n >= 100000000) return false;
      n = n * 10 + (t[0] - '0');
      t.remove_prefix(1);
    }
    out = n;
    return true;
  };
  int l;
  int h;
  if (!number(l) || t.empty()) return false;
  if (t[0] == ',') {
    t.remove_prefix(1);
    if (t.empty()) return false;
    if (t[0] == '}') {
      // -1 stands for no upper bound; PushRepeat and RepeatBudget test for it.
      h = -1;
    } else if (!number(h)) {
      return false;
    }
  } else {
    h = l;
  }
  if (t.empty() || t[0] != '}') return false;
  t.remove_prefix(1);
  lo = l;
  hi = h;
  s = t;
  return true;
}

// Dispatches on the next byte. Each branch consumes what it read or sets failure_, so the loop
// ends. Bytes without a special meaning are decoded as whole runes and become literals.
base::Result<Node> Parser::Run() {
  stack_.emplace_back();
  // The operator read in the previous round, empty after anything else. It makes a** an error
  // while (a*)* is allowed, since the parenthesis in between clears it.
  std::string_view last_repeat;
  while (!t_.empty() && !failure_) {
    std::string_view this_repeat;
    const char c = t_[0];
    switch (c) {
      case '(':
        if (t_.size() >= 2 && t_[1] == '?') {
          ParsePerlFlags();
        } else if (OpenGroup(Frame::kCapture, {})) {
          t_.remove_prefix(1);
        }
        break;
      case '|': {
        Frame& f = Top();
        f.branches.push_back(FinishConcat(f));
        t_.remove_prefix(1);
        break;
      }
      case ')':
        if (CloseGroup()) t_.remove_prefix(1);
        break;
      case '^':
        // Without multi-line mode the caret gives the same node as \A, and the dollar below the
        // same as \z, so later stages see one form for each.
        PushSimple((flags_ & kMultiLine) ? Op::kBeginLine : Op::kBeginText);
        t_.remove_prefix(1);
        break;
      case '$':
        PushSimple((flags_ & kMultiLine) ? Op::kEndLine : Op::kEndText);
        t_.remove_prefix(1);
        break;
      case '.':
        PushSimple((flags_ & kDotNL) ? Op::kAnyChar : Op::kAnyCharNotNL);
        t_.remove_prefix(1);
        break;
      case '[': ParseClass(); break;
      case '*':
      case '+':
      case '?': {
        const char* begin = t_.data();
        std::string_view t = t_;
        t.remove_prefix(1);
        bool nongreedy = false;
        if (!t.empty() && t[0] == '?') {
          nongreedy = true;
          t.remove_prefix(1);
        }
        if (!last_repeat.empty()) {
          // a** is an error, not a double star.
          Fail(ParseErrorCode::kRepeatOp, Span(last_repeat.data(), t.data()));
          break;
        }
        const std::string_view opstr = Span(begin, t.data());
        const Op op = c == '*' ? Op::kStar : c == '+' ? Op::kPlus : Op::kQuest;
        if (PushRepeat(op, 0, 0, opstr, nongreedy)) {
          t_ = t;
          this_repeat = opstr;
        }
        break;
      }
      case '{': {
        const char* begin = t_.data();
        std::string_view t = t_;
        int lo;
        int hi;
        if (!ParseRepeatBounds(t, lo, hi)) {
          PushLiteral('{');
          t_.remove_prefix(1);
          break;
        }
        bool nongreedy = false;
        if (!t.empty() && t[0] == '?') {
          nongreedy = true;
          t.remove_prefix(1);
        }
        if (!last_repeat.empty()) {
          Fail(ParseErrorCode::kRepeatOp, Span(last_repeat.data(), t.data()));
          break;
        }
        const std::string_view opstr = Span(begin, t.data());
        if (PushRepeat(Op::kRepeat, lo, hi, opstr, nongreedy)) {
          t_ = t;
          this_repeat = opstr;
        }
        break;
      }
      case '\\': {
        if (t_.size() >= 2) {
          const char e = t_[1];
          // kEmptyMatch serves as the mark for no simple operator, as none of the escapes below
          // maps to it.
          Op simple = Op::kEmptyMatch;
          switch (e) {
            case 'b': simple = Op::kWordBoundary; break;
            case 'B': simple = Op::kNoWordBoundary; break;
            case 'A': simple = Op::kBeginText; break;
            case 'z': simple = Op::kEndText; break;
            case 'C': simple = Op::kAnyByte; break;
            default: break;
          }
          if (simple != Op::kEmptyMatch) {
            PushSimple(simple);
            t_.remove_prefix(2);
            break;
          }
          if (e == 'Q') {
            // Literal text up to \E or the end of the pattern.
            t_.remove_prefix(2);
            while (!t_.empty()) {
              if (t_.size() >= 2 && t_[0] == '\\' && t_[1] == 'E') {
                t_.remove_prefix(2);
                break;
              }
              char32_t r;
              // Leaves only the inner loop; the recorded failure then ends the outer one.
              if (!NextRune(t_, r)) break;
              PushLiteral(r);
            }
            break;
          }
          if (e == 'p' || e == 'P') {
            ClassBuilder cb;
            const GroupResult res = ParseUnicodeGroup(t_, cb);
            if (res == GroupResult::kError) break;
            if (res == GroupResult::kOk) {
              // Stands without brackets, so class_text is the escape itself, and the runes stay
              // empty because the engine's table is not copied.
              auto re = NewNode(Op::kCharClass);
              re->class_exact = false;
              re->class_text = cb.text;
              PushItem(std::move(re));
              break;
            }
          }
          {
            ClassBuilder cb;
            if (MaybePerlClass(t_, cb)) {
              auto re = NewNode(Op::kCharClass);
              re->class_text = cb.text;
              for (const auto& [l, h] : Normalize(std::move(cb.ranges))) {
                re->runes.push_back(l);
                re->runes.push_back(h);
              }
              PushItem(std::move(re));
              break;
            }
          }
        }
        char32_t r;
        if (ParseEscape(t_, r)) PushLiteral(r);
        break;
      }
      default: {
        char32_t r;
        if (NextRune(t_, r)) PushLiteral(r);
        break;
      }
    }
    last_repeat = this_repeat;
  }
  // Checked before the unclosed group, so a pattern with both faults reports the one met while
  // reading: (a** names the double star.
  if (failure_) return base::Unexpected(MakeError(*failure_));
  if (stack_.size() > 1) return base::Unexpected(MakeError({ParseErrorCode::kMissingParen, whole_}));
  // Only the bottom frame is left here. An empty pattern has no items and yields a kEmptyMatch
  // node.
  return FinishAlternation(stack_.front());
}

}  // namespace

// The temporary parser holds views of pattern only during this call; the returned tree and any
// error own their data.
base::Result<Node> ParseRegexp(std::string_view pattern) { return Parser(pattern).Run(); }

}  // namespace keelson::common::match
