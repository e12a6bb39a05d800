/*
 * Turns a pattern into the simplest matcher that can answer it, so that common patterns need no
 * regular expression engine. Compile parses the pattern and optimises the tree; Classify then
 * compares the tree with a list of known shapes and, when none fits, prints it back to text for
 * RE2. The special matchers take their literals out of the tree as UTF-8 bytes and are fixed once
 * constructed. Matcher holds the chosen one and adds tests over lists of strings, while
 * CompileString skips the parser and treats its text literally.
 */
#include "keelson/common/match/matcher.h"

#include <re2/re2.h>

#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "base/format.h"
#include "keelson/common/match/rewrite.h"
#include "keelson/common/match/syntax.h"

namespace keelson::common::match {

// Views the bytes as text without copying them or checking their encoding, so both forms of the
// call give the same answer.
bool StringMatcher::Match(std::span<const std::byte> bytes) const {
  return MatchString(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

namespace {

// An empty view may have no data at all (a decoded event with no text), and
// memmem must not be given a null pointer.
bool Contains(std::string_view text, std::string_view lit) {
  if (lit.empty()) return true;
  // This also keeps an empty text away from memmem: a literal that gets here has at least one
  // byte, which is more than the text has.
  if (lit.size() > text.size()) return false;
  return ::memmem(text.data(), text.size(), lit.data(), lit.size()) != nullptr;
}

// For the String() descriptions only: a comma inside an item is not escaped, so the result cannot
// be split back into the items.
std::string Join(const std::vector<std::string>& items) {
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ',';
    out += items[i];
  }
  return out;
}

class SubstringMatcher final : public StringMatcher {
 public:
  explicit SubstringMatcher(std::string s) : s_(std::move(s)) {}
  bool MatchString(std::string_view text) const override { return Contains(text, s_); }
  std::string String() const override { return base::Sprintf("<substring '%v'>", s_); }

 private:
  std::string s_;
};

class EqualsMatcher final : public StringMatcher {
 public:
  explicit EqualsMatcher(std::string s) : s_(std::move(s)) {}
  bool MatchString(std::string_view text) const override { return text == s_; }
  std::string String() const override { return base::Sprintf("<string '%v'>", s_); }

 private:
  std::string s_;
};

class AltSubstringMatcher final : public StringMatcher {
 public:
  explicit AltSubstringMatcher(std::vector<std::string> l) : literals_(std::move(l)) {
    // A vectorised search per literal wins for a few literals; for many,
    // one pass that tries only the literals starting with each byte.
    single_pass_ = literals_.size() >= 6 && literals_.size() <= 64;
    // Literal i owns bit i of a 64-bit mask, which is why the single pass stops at 64 literals;
    // longer lists go back to one search per literal.
    if (single_pass_) {
      for (std::size_t i = 0; i < literals_.size(); ++i) {
        // Literals with the same first byte share an entry: with "cat" at index 1 and "cow" at
        // index 4, the entry for 'c' is binary 10010. The cast matters because char may be signed,
        // and a byte from 0x80 up would then give a negative index.
        first_[static_cast<unsigned char>(literals_[i][0])] |= std::uint64_t{1} << i;
      }
    }
  }
  bool MatchString(std::string_view text) const override {
    if (!single_pass_) {
      for (const auto& l : literals_) {
        if (Contains(text, l)) return true;
      }
      return false;
    }
    const char* p = text.data();
    const std::size_t n = text.size();
    for (std::size_t i = 0; i < n; ++i) {
      // Each round takes the lowest set bit and m &= m - 1 clears it: 10010 tries literal 1,
      // becomes 10000, tries literal 4 and ends at 0. A byte that starts no literal has an empty
      // mask and costs one look-up.
      for (std::uint64_t m = first_[static_cast<unsigned char>(p[i])]; m != 0; m &= m - 1) {
        const std::string& l = literals_[static_cast<std::size_t>(std::countr_zero(m))];
        // The length test must come before memcmp, or a literal starting near the end would be
        // compared with bytes past the text. The subtraction cannot wrap, because i is below n.
        if (l.size() <= n - i && std::memcmp(p + i, l.data(), l.size()) == 0) return true;
      }
    }
    return false;
  }
  std::string String() const override { return base::Sprintf("<alt substring '%s'>", Join(literals_)); }

 private:
  std::vector<std::string> literals_;
  bool single_pass_ = false;
  std::array<std::uint64_t, 256> first_{};
};

// Compares the text as a whole with each literal in turn; a literal found merely inside the text
// is no match.
class OneOfMatcher final : public StringMatcher {
 public:
  explicit OneOfMatcher(std::vector<std::string> l) : literals_(std::move(l)) {}
  bool MatchString(std::string_view text) const override {
    for (const auto& l : literals_) {
      if (text == l) return true;
    }
    return false;
  }
  std::string String() const override { return base::Sprintf("<one of '%s'>", Join(literals_)); }

 private:
  std::vector<std::string> literals_;
};

class PrefixMatcher final : public StringMatcher {
 public:
  explicit PrefixMatcher(std::string s) : s_(std::move(s)) {}
  bool MatchString(std::string_view text) const override { return text.starts_with(s_); }
  std::string String() const override { return base::Sprintf("<prefix string '%v'>", s_); }

 private:
  std::string s_;
};

class AltPrefixMatcher final : public StringMatcher {
 public:
  explicit AltPrefixMatcher(std::vector<std::string> l) : literals_(std::move(l)) {}
  bool MatchString(std::string_view text) const override {
    for (const auto& l : literals_) {
      if (text.starts_with(l)) return true;
    }
    return false;
  }
  std::string String() const override { return base::Sprintf("<alt prefix string '%s'>", Join(literals_)); }

 private:
  std::vector<std::string> literals_;
};

// Matches a fixed prefix, runs of ASCII digits with fixed separators between them, and a fixed
// suffix. There is one separator fewer than there are digit runs. Prefix "app-", digits {4, 2},
// separator "-" and suffix ".log" match "app-2024-03.log".
class PrefixNumDate final : public StringMatcher {
 public:
  PrefixNumDate(std::string prefix, std::vector<int> digits, std::vector<std::string> seps,
                std::string suffix)
      : prefix_(std::move(prefix)),
        digits_(std::move(digits)),
        seps_(std::move(seps)),
        suffix_(std::move(suffix)) {
    // The sums read the members because the parameters have been moved from by now. For "app-",
    // {4, 2}, "-" and ".log" the result is 4 + 4 + 6 + 1 = 15, the exact number of bytes a match
    // covers.
    min_len_ = prefix_.size() + suffix_.size();
    for (int d : digits_) min_len_ += static_cast<std::size_t>(d);
    for (const auto& s : seps_) min_len_ += s.size();
  }

  bool MatchString(std::string_view text) const override {
    // The length test keeps every read below inside the text.
    if (text.size() < min_len_) return false;
    std::size_t pos = 0;
    if (text.compare(0, prefix_.size(), prefix_) != 0) return false;
    pos = prefix_.size();
    for (std::size_t i = 0; i < digits_.size(); ++i) {
      // Separators stand between runs, so run i is preceded by separator i - 1 and the first run
      // follows the prefix directly.
      if (i > 0) {
        const auto& sep = seps_[i - 1];
        if (text.compare(pos, sep.size(), sep) != 0) return false;
        pos += sep.size();
      }
      for (int k = 0; k < digits_[i]; ++k, ++pos) {
        if (text[pos] < '0' || text[pos] > '9') return false;
      }
    }
    // Nothing ties the match to the end of the text, so further bytes may follow the suffix or,
    // without one, the last digit. "app-2024-03.log.1" still matches.
    return suffix_.empty() || text.compare(pos, suffix_.size(), suffix_) == 0;
  }
  std::string String() const override { return "<prefix num date>"; }

 private:
  std::string prefix_;
  std::vector<int> digits_;
  std::vector<std::string> seps_;
  std::string suffix_;
  std::size_t min_len_ = 0;
};

class EmptyStringMatcher final : public StringMatcher {
 public:
  bool MatchString(std::string_view text) const override { return text.empty(); }
  std::string String() const override { return "<empty>"; }
};

// A table built at compile time, indexed by byte. It holds the five characters that \s stands for
// in RE2; the vertical tab is not one of them.
constexpr std::array<bool, 256> kWhite = [] {
  std::array<bool, 256> t{};
  for (unsigned char c : {'\t', '\n', '\f', '\r', ' '}) t[c] = true;
  return t;
}();

// Empty text matches as well, since the loop then has nothing to refuse.
class EmptyWhiteStringMatcher final : public StringMatcher {
 public:
  bool MatchString(std::string_view text) const override {
    // Only ASCII bytes can be whitespace, so a byte test also refuses
    // anything that is not valid UTF-8.
    for (char c : text) {
      if (!kWhite[static_cast<unsigned char>(c)]) return false;
    }
    return true;
  }
  std::string String() const override { return "<empty whitespace>"; }
};

class MatchAny final : public StringMatcher {
 public:
  bool MatchString(std::string_view) const override { return true; }
  std::string String() const override { return "<any>"; }
};

// The fallback for patterns with no simpler form. PartialMatch searches anywhere in the text, so
// only anchors in the pattern itself tie the match to an end. text_ is the pattern as given to the
// engine and serves as the description.
class EngineMatcher final : public StringMatcher {
 public:
  EngineMatcher(std::string text, std::unique_ptr<RE2> re) : text_(std::move(text)), re_(std::move(re)) {}
  bool MatchString(std::string_view text) const override {
    return RE2::PartialMatch(re2::StringPiece(text.data(), text.size()), *re_);
  }
  std::string String() const override { return text_; }

 private:
  std::string text_;
  std::unique_ptr<RE2> re_;
};

// ---- classification ----

bool IsLiteral(const Node& re) { return re->op == Op::kLiteral && !(re->flags & kFoldCase); }

// The matchers compare bytes, so each code point is written as UTF-8; U+00E9 becomes the two bytes
// C3 A9. Callers check IsLiteral first, which keeps out case-folding literals that a byte
// comparison would get wrong.
std::string LiteralBytes(const Node& re) {
  std::string out;
  for (char32_t r : re->runes) AppendUTF8(out, r);
  return out;
}

// One branch that is not a plain literal, or that folds case, disqualifies the whole alternation.
bool IsAltLiterals(const Node& re) {
  if (re->op != Op::kAlternate) return false;
  for (const auto& s : re->sub) {
    if (!IsLiteral(s)) return false;
  }
  return true;
}

std::vector<std::string> AltLiterals(const Node& re) {
  std::vector<std::string> out;
  for (const auto& s : re->sub) out.push_back(LiteralBytes(s));
  return out;
}

// The exact count guards the sub[] indexing in the tests below and keeps the shapes apart: "^abc"
// has two parts and "^abc$" has three.
bool IsConcatOf(const Node& re, std::size_t n) { return re->op == Op::kConcat && re->sub.size() == n; }

bool IsExactLiteral(const Node& re) {
  return IsConcatOf(re, 3) && re->sub[0]->op == Op::kBeginText && IsLiteral(re->sub[1]) &&
         re->sub[2]->op == Op::kEndText;
}
bool IsOneOfLiterals(const Node& re) {
  return IsConcatOf(re, 3) && re->sub[0]->op == Op::kBeginText && IsAltLiterals(re->sub[1]) &&
         re->sub[2]->op == Op::kEndText;
}
// With no end anchor among the two parts, any text may follow the literal.
bool IsPrefixLiteral(const Node& re) {
  return IsConcatOf(re, 2) && re->sub[0]->op == Op::kBeginText && IsLiteral(re->sub[1]);
}
bool IsPrefixAltLiterals(const Node& re) {
  return IsConcatOf(re, 2) && re->sub[0]->op == Op::kBeginText && IsAltLiterals(re->sub[1]);
}

// A run of digits: a repetition of \\d, or a merged count of them too large
// to be written out.
int DigitRun(const Node& re) {
  // 0 means "not a run of digits". The empty test must come first, as front() needs a child to
  // look at.
  if (re->sub.empty() || !EqRegex(re->sub.front(), References().digit)) return 0;
  if (IsConcatRepetition(re)) return static_cast<int>(re->sub.size());
  // Only a fixed count qualifies: \d{2,4} has unequal bounds and gives 0, because PrefixNumDate
  // reads an exact number of digits in each run.
  if (re->op == Op::kRepeat && re->min == re->max) return re->min;
  return 0;
}

bool IsMultiDigits(const Node& re) { return DigitRun(re) > 0; }

// ^ prefix? digits (sep digits)* suffix?
std::shared_ptr<const StringMatcher> CompilePrefixNumDate(const Node& re) {
  // A null result is no error; it tells Classify to go on with the next shape.
  if (re->op != Op::kConcat || re->sub.empty() || re->sub[0]->op != Op::kBeginText) return nullptr;
  const auto& s = re->sub;
  std::size_t i = 1;
  std::string prefix;
  if (i < s.size() && IsLiteral(s[i])) prefix = LiteralBytes(s[i++]);
  // At least one run of digits is required, straight after the start anchor or the optional
  // literal.
  if (i >= s.size() || !IsMultiDigits(s[i])) return nullptr;
  std::vector<int> digits{DigitRun(s[i++])};
  std::vector<std::string> seps;
  std::string suffix;
  // With the parts ^, "app-", 4 digits, "-", 2 digits and ".log", this loop starts at i = 3, takes
  // "-" and the 2 digits together, moves to i = 5 and takes ".log" as the suffix. Pushing a
  // separator and its run in one step keeps seps one shorter than digits.
  while (i < s.size()) {
    // Two neighbouring runs, or any other node where a literal is due, end the attempt.
    if (!IsLiteral(s[i])) return nullptr;
    if (i + 1 < s.size() && IsMultiDigits(s[i + 1])) {
      seps.push_back(LiteralBytes(s[i]));
      digits.push_back(DigitRun(s[i + 1]));
      i += 2;
    } else if (i + 1 == s.size()) {
      // A literal not followed by digits can only be the suffix, so it has to be the last part.
      suffix = LiteralBytes(s[i++]);
    } else {
      return nullptr;
    }
  }
  return std::make_shared<PrefixNumDate>(std::move(prefix), std::move(digits), std::move(seps),
                                         std::move(suffix));
}

bool IsEmptyText(const Node& re) { return EqRegex(re, References().empty_text); }
bool IsEmptyTextWithWhitespace(const Node& re) { return EqRegex(re, References().empty_white); }

// Several spellings of "match everything" are recognised. One that is not listed costs only speed,
// as its tree goes on to the engine.
bool IsAnyMatch(const Node& re) {
  const auto& refs = References();
  return EqRegex(re, refs.dot_star) || EqRegex(re, refs.begin_dot_star) || EqRegex(re, refs.any_begin_end) ||
         EqRegex(re, refs.dot_star_end);
}

// Whether re holds a count above the engine's bound: a repetition of more
// than kMaxRepeat parts, which the printer would write out in full, or a
// counted repeat that large. Shared nodes are looked at once.
class CountBeyondBound {
 public:
  bool In(const Node& re) {
    // A node met before needs no second look: had it held too large a count, the search would have
    // ended there with true. This keeps the walk proportional to the number of distinct nodes. The
    // set is never cleared, so use a new object for each tree.
    if (!seen_.insert(re.get()).second) return false;
    if (IsConcatRepetition(re) && re->sub.size() > static_cast<std::size_t>(kMaxRepeat)) return true;
    if (re->op == Op::kRepeat && (re->min > kMaxRepeat || re->max > kMaxRepeat)) return true;
    for (const auto& s : re->sub) {
      if (In(s)) return true;
    }
    return false;
  }

 private:
  std::unordered_set<const Regexp*> seen_;
};

// The first shape that fits decides. The cases before the engine need no printed pattern, so they
// also come before the size check that protects the printing.
base::Result<std::shared_ptr<const StringMatcher>> Classify(const Node& re) {
  if (IsLiteral(re)) return std::make_shared<SubstringMatcher>(LiteralBytes(re));
  if (IsExactLiteral(re)) return std::make_shared<EqualsMatcher>(LiteralBytes(re->sub[1]));
  if (IsAltLiterals(re)) return std::make_shared<AltSubstringMatcher>(AltLiterals(re));
  if (IsOneOfLiterals(re)) return std::make_shared<OneOfMatcher>(AltLiterals(re->sub[1]));
  if (IsPrefixLiteral(re)) return std::make_shared<PrefixMatcher>(LiteralBytes(re->sub[1]));
  if (IsPrefixAltLiterals(re)) return std::make_shared<AltPrefixMatcher>(AltLiterals(re->sub[1]));
  // PrefixNumDate merely loops over its digit counts, so a merged count above kMaxRepeat, which
  // the check below would refuse, is still accepted here.
  if (auto m = CompilePrefixNumDate(re)) return m;
  if (IsEmptyText(re)) return std::make_shared<EmptyStringMatcher>();
  if (IsEmptyTextWithWhitespace(re)) return std::make_shared<EmptyWhiteStringMatcher>();
  if (IsAnyMatch(re)) return std::make_shared<MatchAny>();

  // Merging equal neighbours can add counts up past what the engine takes.
  // Printed out, such a tree grows with the product of its counts, and the
  // engine would take memory in proportion; refused as the engine refuses a
  // program too large.
  if (CountBeyondBound().In(re)) {
    return base::Unexpected("error parsing regexp: pattern too large - compile failed");
  }
  std::string text = PrintRegexp(re);
  RE2::Options opts;
  // A pattern RE2 refuses is reported through the returned error, so the library need not write it
  // to the log as well.
  opts.set_log_errors(false);
  auto engine = std::make_unique<RE2>(text, opts);
  // RE2's constructor reports failure through ok() alone, so this test has to come before the
  // engine is handed to a matcher.
  if (!engine->ok()) return base::Unexpected(base::Sprintf("error parsing regexp: %s", engine->error()));
  return std::make_shared<EngineMatcher>(std::move(text), std::move(engine));
}

}  // namespace

const StringMatcher& Matcher::Get() const {
  // A default-constructed Matcher holds nothing. Stopping here turns its use into a clear message
  // instead of a null dereference.
  if (m_ == nullptr) base::Panic("match: use of a Matcher that was never compiled");
  return *m_;
}

bool Matcher::MatchAnyString(std::span<const std::string> texts) const {
  // Fetched before the loop, so a Matcher that was never compiled panics even when there are no
  // texts. For an empty list the answer is false.
  const auto& m = Get();
  for (const auto& t : texts) {
    if (m.MatchString(t)) return true;
  }
  return false;
}

bool Matcher::MatchAnyString(const base::Value& v) const {
  const base::ValueList* list = v.IfList();
  // A value that is no list answers false before Get is reached, so this path does not panic on an
  // uncompiled Matcher.
  if (list == nullptr) return false;
  const auto& m = Get();
  for (const auto& e : *list) {
    auto s = e.IfString();
    // Elements that are not strings are passed over: for the list [1, "ab"] the answer rests on
    // "ab" alone.
    if (s != nullptr && m.MatchString(*s)) return true;
  }
  return false;
}

// The first text that fails decides, and an empty list gives true.
bool Matcher::MatchAllStrings(std::span<const std::string> texts) const {
  const auto& m = Get();
  for (const auto& t : texts) {
    if (!m.MatchString(t)) return false;
  }
  return true;
}

// Only strings can make this false. A value that is no list, an empty list and a list without
// strings such as [1, 2] all give true, the opposite of the matching MatchAnyString.
bool Matcher::MatchAllStrings(const base::Value& v) const {
  const base::ValueList* list = v.IfList();
  if (list == nullptr) return true;
  const auto& m = Get();
  for (const auto& e : *list) {
    auto s = e.IfString();
    if (s != nullptr && !m.MatchString(*s)) return false;
  }
  return true;
}

base::Status Matcher::Unpack(std::string_view text) {
  auto m = Compile(text);
  // Returning before the assignment leaves the earlier matcher in place when the new pattern does
  // not compile.
  if (!m) return base::Unexpected(m.error());
  *this = std::move(*m);
  return {};
}

base::Result<Matcher> Compile(std::string_view pattern) {
  auto parsed = ParseRegexp(pattern);
  if (!parsed) return base::Unexpected(parsed.error());
  // Classification works on the optimised tree, so its shape tests need to know only the forms
  // that Optimize leaves behind.
  auto m = Classify(Optimize(*parsed));
  if (!m) return base::Unexpected(m.error());
  return Matcher(std::move(*m));
}

// Nothing in the text is special: "a.b" finds only those three characters, not "axb".
Matcher CompileString(std::string_view text) {
  // As a substring an empty text would be found in everything, so it gets the matcher that accepts
  // only empty text.
  if (text.empty()) return Matcher(std::make_shared<EmptyStringMatcher>());
  return Matcher(std::make_shared<SubstringMatcher>(std::string(text)));
}

}  // namespace keelson::common::match
