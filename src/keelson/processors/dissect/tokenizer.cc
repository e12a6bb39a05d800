// The dissect pattern compiler and the cut.

#include <re2/re2.h>

#include <algorithm>
#include <array>
#include <charconv>

#include "base/format.h"
#include "keelson/processors/dissect/dissect.h"

namespace keelson::processors::dissect {

namespace {

// Group 1: the delimiter text in front of a field; group 2: the field text.
const re2::RE2& delimiterRE() {
  // The (?s) flag lets a delimiter contain line breaks. The lazy first group stops at the nearest
  // "%{", and the field text ends at the first "}".
  static const re2::RE2 re("(?s)(.*?)%\\{([^}]*?)}");
  return re;
}

// Group 1: the key; group 3: an ordinal of one or two digits; group 4: the
// greedy marker. "." stops at a line break and "$" is the end of the text.
const re2::RE2& suffixRE() {
  // The key is lazy and the match is tied to the end, so suffixes are split off only in this
  // order: "a/2->" gives key "a", ordinal 2 and the marker, while "a->/2" gives key "a->" and
  // ordinal 2. "a/100" has too many digits and stays whole as the key.
  static const re2::RE2 re("(.+?)(/(\\d{1,2}))?(->)?$");
  return re;
}

const base::Error& errInvalidTokenizer() {
  static const base::Error e("invalid dissect tokenizer");
  return e;
}

// Where a delimiter is at or after offset; npos when it is not.
std::size_t indexOf(const std::string& needle, std::string_view text, std::size_t offset) {
  // An empty needle matches right where the search starts, so of two fields with nothing between
  // them the first gets an empty text.
  if (needle.empty()) return offset;
  if (offset > text.size()) return std::string_view::npos;
  return text.find(needle, offset);
}

Values::iterator find(Values& v, std::string_view key) {
  return std::find_if(v.begin(), v.end(), [&](const auto& e) { return e.first == key; });
}

// A later value for the same key replaces the earlier one in place, so keys stay unique.
void set(Values& v, std::string_view key, std::string_view value) {
  auto it = find(v, key);
  if (it == v.end()) {
    v.emplace_back(std::string(key), std::string(value));
  } else {
    it->second.assign(value);
  }
}

}  // namespace

// The first character of the key picks the kind. Only normal and append fields take over the
// ordinal and the greedy marker; the other kinds keep ordinal 0 and are not greedy.
base::Result<Dissector::Field> Dissector::newField(std::size_t id, std::string_view text,
                                                   const std::string& previous) {
  Field f;
  // The place in the pattern, kept because sorting moves the fields while the cut records
  // positions in pattern order.
  f.id = id;
  if (text.empty()) {
    f.kind = Kind::kSkip;
    return f;
  }
  re2::StringPiece key, ordinal, greedy;
  if (!re2::RE2::PartialMatch(re2::StringPiece(text.data(), text.size()), suffixRE(), &key, nullptr, &ordinal,
                              &greedy)) {
    return base::Unexpected(errInvalidTokenizer());
  }
  std::string_view k(key.data(), key.size());
  int ord = 0;
  if (!ordinal.empty()) std::from_chars(ordinal.data(), ordinal.data() + ordinal.size(), ord);
  // Has to precede the single-prefix tests, or "+&a" would be taken as an append to the key "&a".
  if (k.starts_with("+&") || k.starts_with("&+")) return base::Unexpected(base::Error("mixed prefix `&+`"));
  if (k.starts_with('?')) {
    f.kind = Kind::kNamedSkip;
    f.key = k.substr(1);
  } else if (k.starts_with('*')) {
    f.kind = Kind::kPointer;
    f.key = k.substr(1);
  } else if (k.starts_with('+')) {
    f.kind = Kind::kAppend;
    f.key = k.substr(1);
    f.ordinal = ord;
    f.greedy = !greedy.empty();
    // Appended text is joined by the delimiter in front of the field, so "%{a},%{+a}" on "x,y"
    // gives "x,y"; without a delimiter a blank is used.
    f.join = previous.empty() ? " " : previous;
  } else if (k.starts_with('&')) {
    f.kind = Kind::kIndirect;
    f.key = k.substr(1);
  } else {
    f.key = k;
    f.ordinal = ord;
    f.greedy = !greedy.empty();
  }
  return f;
}

base::Result<Dissector> Dissector::New(std::string_view tokenizer) {
  Dissector d;
  d.raw_ = tokenizer;
  re2::StringPiece input(tokenizer.data(), tokenizer.size());
  re2::StringPiece delim, text;
  // Each match is consumed, so input ends up holding the text after the last complete field. An
  // unclosed "%{b" stays there as literal text.
  while (re2::RE2::FindAndConsume(&input, delimiterRE(), &delim, &text)) {
    Delimiter dl{std::string(delim.data(), delim.size()), false};
    auto f = newField(d.fields_.size(), std::string_view(text.data(), text.size()), dl.needle);
    if (!f) return base::Unexpected(f.error());
    // A greedy field marks the delimiter in front of it.
    dl.greedy = f->greedy;
    d.fields_.push_back(std::move(*f));
    d.delimiters_.push_back(std::move(dl));
  }
  if (d.fields_.empty()) return base::Unexpected(errInvalidTokenizer());
  // Trailing text becomes one delimiter more than there are fields, and it closes the last field:
  // "[%{a}]" has "[" and "]" around one field.
  if (!input.empty()) d.delimiters_.push_back({std::string(input.data(), input.size()), false});

  // Must come before references_ is filled, since that holds indexes into the sorted order. Fields
  // without an ordinal count as 0 and go ahead of numbered ones.
  std::stable_sort(d.fields_.begin(), d.fields_.end(),
                   [](const Field& a, const Field& b) { return a.ordinal < b.ordinal; });
  for (std::size_t i = 0; i < d.fields_.size(); ++i) {
    const Kind k = d.fields_[i].kind;
    if (k == Kind::kSkip || k == Kind::kNamedSkip || k == Kind::kPointer) d.references_.push_back(i);
  }
  for (const Field& f : d.fields_) {
    if (f.kind != Kind::kIndirect) continue;
    // A named skip serves as the reference as well as a pointer does. Order is not checked: an
    // indirect field applied before its reference compiles but adds nothing.
    const bool found = std::any_of(d.references_.begin(), d.references_.end(),
                                   [&](std::size_t r) { return d.fields_[r].key == f.key; });
    if (!found) return base::Unexpected(base::Errorf("missing reference for key '%s'", f.key));
  }
  return d;
}

// The pattern is compiled into a separate object first, so a failure leaves this one unchanged.
base::Status Dissector::Unpack(const std::string& tokenizer) {
  auto d = New(tokenizer);
  if (!d) return base::Unexpected(d.error());
  *this = std::move(*d);
  return {};
}

void Dissector::apply(const Field& f, std::string_view value, Values& out) {
  switch (f.kind) {
    case Kind::kSkip: return;
    case Kind::kNormal:
    case Kind::kNamedSkip:
    case Kind::kPointer: set(out, f.key, value); return;
    case Kind::kIndirect: {
      auto it = find(out, f.key);
      if (it == out.end()) return;
      // Copied because set may add to or overwrite the vector in which this name is stored.
      const std::string target = it->second;
      set(out, target, value);
      return;
    }
    case Kind::kAppend: {
      auto it = find(out, f.key);
      // The first value for a key is stored without the join text, so an append field needs no
      // normal field before it.
      if (it == out.end()) {
        out.emplace_back(f.key, std::string(value));
      } else {
        it->second.append(f.join).append(value);
      }
      return;
    }
  }
}

// Works in two passes: positions are found for the whole pattern first, and values are written
// only once no delimiter is missing. A failure therefore leaves out empty.
base::Status Dissector::Dissect(std::string_view text, Values& out) const {
  out.clear();
  // A field adds at most one entry, so this capacity is enough for the whole cut.
  out.reserve(fields_.size());
  if (text.empty()) return base::Unexpected(base::Error("empty string provided"));
  if (fields_.empty()) return base::Unexpected(errInvalidTokenizer());

  // Positions by field id; most patterns fit the inline array.
  std::array<Position, 32> inline_positions{};
  std::vector<Position> more;
  Position* positions = inline_positions.data();
  if (fields_.size() > inline_positions.size()) {
    more.resize(fields_.size());
    positions = more.data();
  }

  const Delimiter& first = delimiters_.front();
  if (indexOf(first.needle, text, 0) != 0) {
    return base::Unexpected(base::Errorf("could not find beginning delimiter: `%s` in remaining: `%s`, (offset: %d)",
                                         first.needle, text, 0));
  }
  std::size_t offset = first.needle.size();
  std::size_t i = 0;
  // Delimiters d and d + 1 enclose field d. For "%{a->} %{b}" on "x    y", a is [0, 1), last moves
  // from 1 to 4, offset becomes 5 and b is left with "y".
  for (std::size_t d = 0; d + 1 < delimiters_.size(); ++d) {
    const Delimiter& current = delimiters_[d];
    const Delimiter& next = delimiters_[d + 1];
    const std::size_t start = offset;
    const std::size_t end = indexOf(next.needle, text, offset);
    if (end == std::string_view::npos) {
      return base::Unexpected(base::Errorf("could not find delimiter: `%s` in remaining: `%s`, (offset: %d)",
                                           next.needle, text.substr(std::min(offset, text.size())), offset));
    }
    std::size_t last = end;
    // An empty needle matches at any offset, so without this test the loop below would never end.
    if (current.greedy && !next.needle.empty()) {
      while (indexOf(next.needle, text, last + 1) == last + 1) ++last;
    }
    positions[i] = {start, end};
    offset = last + next.needle.size();
    ++i;
  }
  // Without a trailing delimiter the last field takes the rest of the text; if none is left, its
  // position stays {0, 0} and the value is empty. With one, i has reached the field count and the
  // rest is ignored: "%{a}.%{b}." on "1.2.3" drops the "3".
  if (offset < text.size() && i < fields_.size()) positions[i] = {offset, text.size()};

  for (const Field& f : fields_) {
    const Position& p = positions[f.id];
    apply(f, text.substr(p.start, p.end - p.start), out);
  }
  // Done last because indirect fields read these entries while values are applied. Removal goes by
  // key, so a normal field sharing a skipped name disappears too.
  for (std::size_t r : references_) {
    auto it = find(out, fields_[r].key);
    if (it != out.end()) out.erase(it);
  }
  return {};
}

base::Result<Values> Dissector::Dissect(std::string_view text) const {
  Values out;
  if (auto st = Dissect(text, out); !st) return base::Unexpected(st.error());
  return out;
}

}  // namespace keelson::processors::dissect
