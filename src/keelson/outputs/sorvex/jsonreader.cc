/*
 * Reads a JSON answer one token per step, driven by the current state and the next byte. Before a
 * value is read the state is moved to what must follow it; opening an object or array pushes that
 * state and closing it pops it again, so nesting needs no recursion. The expect, next and ignore
 * methods are built on step and leave the commas and colons to it. Token bytes are views into the
 * block given to Init, which has to come before each new answer. A failure through fail is final
 * until then.
 */
#include "keelson/outputs/sorvex/jsonreader.h"

#include <cstring>
#include <limits>

namespace keelson::outputs::sorvex {

namespace sb = common::streambuf;

namespace {

constexpr std::string_view kWhitespace = " \t\r\n";

bool isDigit(char b) { return b >= '0' && b <= '9'; }

// Each error is a function-local static, built once at the first call, so the returned reference
// stays valid and concurrent first calls do not clash.
#define SORVEX_READER_ERROR(name, text)  \
  const base::Error& name() {            \
    static const base::Error e(text);    \
    return e;                            \
  }

}  // namespace

SORVEX_READER_ERROR(errFailing, "JSON parser failed")
SORVEX_READER_ERROR(errUnknownChar, "unknown character")
SORVEX_READER_ERROR(errQuoteMissing, "missing closing quote")
SORVEX_READER_ERROR(errExpectColon, "expected ':' after map key")
SORVEX_READER_ERROR(errUnexpectedDictClose, "unexpected '}'")
SORVEX_READER_ERROR(errUnexpectedArrClose, "unexpected ']'")
SORVEX_READER_ERROR(errExpectedDigit, "expected a digit")
SORVEX_READER_ERROR(errExpectedObject, "expected JSON object")
SORVEX_READER_ERROR(errExpectedArray, "expected JSON array")
SORVEX_READER_ERROR(errExpectedFieldName, "expected JSON object field name")
SORVEX_READER_ERROR(errExpectedInteger, "expected integer value")
SORVEX_READER_ERROR(errExpectedNull, "expected null value")
SORVEX_READER_ERROR(errExpectedFalse, "expected false value")
SORVEX_READER_ERROR(errExpectedTrue, "expected true value")
SORVEX_READER_ERROR(errExpectedArrayField, "expected ']' or ','")

#undef SORVEX_READER_ERROR

std::string_view StateName(state s) {
  switch (s) {
    case state::failed: return "failed";
    case state::start: return "start";
    case state::array: return "array";
    case state::arrayNext: return "arrayNext";
    case state::dict: return "dict";
    case state::dictValue: return "dictValue";
    case state::dictNext: return "dictNext";
  }
  return "unknown";
}

// statesBuf_ needs no clearing, since entries at depth_ and above are not read before push writes
// them.
void jsonReader::Init(sb::BlockRef block, std::size_t len) {
  buf_.Init(std::move(block), len, true);
  more_.clear();
  depth_ = 0;
  current_ = state::start;
}

void jsonReader::InitCopy(std::string_view bytes) { Init(sb::BlockRef::Copy(bytes, bytes.size()), bytes.size()); }

// Depths 0 to 31 go into the array and deeper ones into more_, so more_ holds depth_ - 32 states
// once depth_ exceeds 32.
void jsonReader::push(state s) {
  if (depth_ < statesBuf_.size()) {
    statesBuf_[depth_] = s;
  } else {
    more_.push_back(s);
  }
  ++depth_;
}

// Counts down first, to reach the slot push filled: from depth 33 it goes to 32 and takes the back
// of more_. On an empty stack it returns false and leaves s as it was.
bool jsonReader::pop(state& s) {
  if (depth_ == 0) return false;
  --depth_;
  if (depth_ >= statesBuf_.size()) {
    s = more_.back();
    more_.pop_back();
  } else {
    s = statesBuf_[depth_];
  }
  return true;
}

// Sets both the state and the buffer's error, as later steps end in the failed case and answer
// with what the buffer holds.
token jsonReader::fail(const base::Error& err) {
  current_ = state::failed;
  buf_.SetError(err);
  return {entity::failEntity, {}, err};
}

// For {"a":1} the steps give dictStart, mapKeyEntity with a, intEntity with 1 and dictEnd, while
// the state goes from start through dict, dictValue and dictNext back to start.
token jsonReader::step() {
  // Running out here stores the end-of-data error, which the peek reports.
  (void)buf_.IgnoreSymbols(kWhitespace);
  switch (current_) {
    case state::failed: return {entity::failEntity, {}, buf_.Err()};
    case state::start: return stepStart();
    case state::array: return doStepArray(true);
    case state::arrayNext: return stepArrayNext();
    case state::dict: return doStepDict(true);
    case state::dictValue: return stepDictValue();
    case state::dictNext: return stepDictValueEnd();
  }
  return fail(errFailing());
}

// The state stays start after a plain value, so further values may follow at the top level.
token jsonReader::stepStart() {
  auto b = buf_.PeekByte();
  if (!b) return fail(b.error());
  return tryStepPrimitive(*b);
}

// allowEnd is true only right after the opening bracket: [] is accepted, while in [1,] the bracket
// after the comma is an error.
token jsonReader::doStepArray(bool allowEnd) {
  auto b = buf_.PeekByte();
  if (!b) return fail(b.error());
  if (*b == ']') return allowEnd ? endArray() : fail(errUnexpectedArrClose());
  // Must be set before the value is read: if the value opens a container, this is the state
  // pushed, and closing it comes back to where a comma or bracket is due.
  current_ = state::arrayNext;
  return tryStepPrimitive(*b);
}

token jsonReader::stepArrayNext() {
  auto b = buf_.PeekByte();
  // Running out of data here gives errFailing, where the other states pass on the buffer's own
  // error.
  if (!b) return fail(errFailing());
  if (*b == ',') {
    (void)buf_.Advance(1);
    (void)buf_.IgnoreSymbols(kWhitespace);
    current_ = state::array;
    return doStepArray(false);
  }
  if (*b == ']') return endArray();
  return fail(errExpectedArrayField());
}

token jsonReader::doStepDict(bool allowEnd) {
  auto b = buf_.PeekByte();
  if (!b) return fail(b.error());
  if (*b == '"') {
    // The key and its colon are read in this same step, so the next one starts at the value.
    current_ = state::dictValue;
    return stepMapKey();
  }
  if (*b == '}') return allowEnd ? endDict() : fail(errUnexpectedDictClose());
  return fail(errExpectedFieldName());
}

token jsonReader::stepDictValue() {
  auto b = buf_.PeekByte();
  if (!b) return fail(b.error());
  // Set ahead of the value for the same reason as in doStepArray: a nested container returns to
  // dictNext.
  current_ = state::dictNext;
  return tryStepPrimitive(*b);
}

token jsonReader::stepDictValueEnd() {
  auto b = buf_.PeekByte();
  if (!b) return fail(b.error());
  if (*b == ',') {
    (void)buf_.Advance(1);
    (void)buf_.IgnoreSymbols(kWhitespace);
    current_ = state::dict;
    return doStepDict(false);
  }
  if (*b == '}') return endDict();
  return fail(errUnknownChar());
}

// The first byte alone decides the kind of value. A container only yields its start token here;
// its content comes with later steps.
token jsonReader::tryStepPrimitive(char b) {
  switch (b) {
    case '"': return stepString();
    case '+':
    case '-':
    case '.': return stepNumber();
    case '[': return startArray();
    case '{': return startDict();
    case 't': return stepSymbol(entity::trueValue, "true", errExpectedTrue());
    case 'f': return stepSymbol(entity::falseValue, "false", errExpectedFalse());
    case 'n': return stepSymbol(entity::nullValue, "null", errExpectedNull());
    default: break;
  }
  if (isDigit(b)) return stepNumber();
  if (buf_.Err()) return fail(*buf_.Err());
  return fail(errUnknownChar());
}

token jsonReader::stepSymbol(entity e, std::string_view word, const base::Error& err) {
  auto m = buf_.MatchASCII(word);
  if (!m) return fail(m.error());
  // A wrong word does not go through fail: the state is not set to failed, so the caller has to
  // act on the error in the token.
  if (!*m) return {entity::failEntity, {}, err};
  (void)buf_.Advance(static_cast<std::int64_t>(word.size()));
  return {e, {}, std::nullopt};
}

// Takes the string, any whitespace and the colon as one token; the bytes are the name without
// quotes, escapes still in place.
token jsonReader::stepMapKey() {
  token name = stepString();
  if (name.err) return name;
  (void)buf_.IgnoreSymbols(kWhitespace);
  auto c = buf_.ReadByte();
  if (!c) return {entity::failEntity, {}, c.error()};
  if (*c != ':') return fail(errExpectColon());
  if (buf_.Err()) return fail(*buf_.Err());
  return {entity::mapKeyEntity, name.bytes, std::nullopt};
}

token jsonReader::stepString() {
  // The views stay valid: the buffer keeps the block until the next Init.
  const std::string_view rest = buf_.Bytes().str();
  // Starts behind the opening quote, which the caller has already seen.
  std::size_t from = 1;
  for (;;) {
    const void* hit = from < rest.size() ? std::memchr(rest.data() + from, '"', rest.size() - from) : nullptr;
    if (hit == nullptr) {
      buf_.SetError(errQuoteMissing());
      return {entity::failEntity, {}, errQuoteMissing()};
    }
    const std::size_t q = static_cast<std::size_t>(static_cast<const char*>(hit) - rest.data());
    // A quote closes the string only after an even number of backslashes. In "a\"b" the quote at
    // index 3 has one before it and is skipped, and the one at index 5 closes, giving the four
    // bytes a\"b. In "a\\" there are two, so the quote closes. The count stops at the opening
    // quote.
    std::size_t slashes = 0;
    while (q - slashes > 1 && rest[q - slashes - 1] == '\\') ++slashes;
    if (slashes % 2 == 0) {
      (void)buf_.Advance(static_cast<std::int64_t>(q + 1));
      return {entity::stringEntity, rest.substr(1, q - 1), std::nullopt};
    }
    from = q + 1;
  }
}

token jsonReader::stepNumber() {
  if (buf_.Err()) return {entity::failEntity, {}, buf_.Err()};
  const std::string_view rest = buf_.Bytes().str();
  const std::size_t n = rest.size();
  std::size_t i = 0;
  bool isDouble = false;
  // Shared by both runs of digits, so one digit on either side of the point is enough: .5 and 5.
  // pass, a sign or point alone does not.
  bool digits = false;
  if (i < n && (rest[i] == '+' || rest[i] == '-')) ++i;
  if (i < n && rest[i] == '.') {
    ++i;
    isDouble = true;
  }
  auto collect = [&] {
    while (i < n && isDigit(rest[i])) {
      ++i;
      digits = true;
    }
    // A number is only complete once a byte follows it.
    return i < n;
  };
  auto expectedDigit = [&] {
    buf_.SetError(errExpectedDigit());
    return token{entity::failEntity, {}, errExpectedDigit()};
  };
  // False means the data ended: a lone 12 at the very end fails, while 12 and a newline passes.
  // Once it is true, rest[i] may be read below.
  if (!collect()) return expectedDigit();
  if (!isDouble && rest[i] == '.') {
    ++i;
    isDouble = true;
    if (!collect()) return expectedDigit();
  }
  if (!digits) return expectedDigit();
  (void)buf_.Advance(static_cast<std::int64_t>(i));
  return {isDouble ? entity::doubleEntity : entity::intEntity, rest.substr(0, i), std::nullopt};
}

token jsonReader::startDict() {
  (void)buf_.Advance(1);
  // current_ is by now the state to return to, set by the caller before it read the value.
  if (current_ != state::failed) push(current_);
  current_ = state::dict;
  return {entity::dictStart, {}, std::nullopt};
}

token jsonReader::endDict() {
  (void)buf_.Advance(1);
  // pop writes straight into current_; an empty stack would leave no state to go back to, hence
  // failed.
  if (!pop(current_)) current_ = state::failed;
  return {entity::dictEnd, {}, std::nullopt};
}

token jsonReader::startArray() {
  (void)buf_.Advance(1);
  if (current_ != state::failed) push(current_);
  current_ = state::array;
  return {entity::arrStart, {}, std::nullopt};
}

token jsonReader::endArray() {
  (void)buf_.Advance(1);
  if (!pop(current_)) current_ = state::failed;
  return {entity::arrEnd, {}, std::nullopt};
}

// An empty result means success. The token is consumed either way, so a value of another kind
// cannot be read again.
std::optional<base::Error> jsonReader::expectDict() {
  token t = step();
  if (t.err) return t.err;
  if (t.kind == entity::dictStart) return std::nullopt;
  buf_.SetError(errExpectedObject());
  return errExpectedObject();
}

std::optional<base::Error> jsonReader::expectArray() {
  token t = step();
  if (t.err) return t.err;
  if (t.kind == entity::arrStart) return std::nullopt;
  buf_.SetError(errExpectedArray());
  return errExpectedArray();
}

// dictEnd counts as a good answer, so a caller can loop over the members until it comes. For other
// tokens the kind and bytes are kept and only err is set, so err has to be looked at first.
token jsonReader::nextFieldName() {
  token t = step();
  if (t.err || t.kind == entity::mapKeyEntity || t.kind == entity::dictEnd) return t;
  buf_.SetError(errExpectedFieldName());
  t.err = errExpectedFieldName();
  return t;
}

base::Result<std::int64_t> jsonReader::nextInt() {
  token t = step();
  if (t.err) return base::Unexpected(*t.err);
  // The token is already consumed here; a value such as 1.5 or a string is refused but not left in
  // the input.
  if (t.kind != entity::intEntity) return base::Unexpected(errExpectedInteger());
  // The text holds a sign and at least one digit (stepNumber); the words of
  // the stream buffer's integer reader.
  std::string_view s = t.bytes;
  const bool neg = !s.empty() && s[0] == '-';
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  if (s.empty() || !isDigit(s[0])) return base::Unexpected(sb::ErrExpectedDigit());
  // A negative number may reach one further, so that the smallest int64, -9223372036854775808,
  // still fits.
  const std::uint64_t limit = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + (neg ? 1 : 0);
  std::uint64_t v = 0;
  for (char c : s) {
    if (!isDigit(c)) break;
    const auto d = static_cast<std::uint64_t>(c - '0');
    // Tests v * 10 + d > limit without overflowing. At v = 922337203685477580 the positive limit
    // lets a last digit 7 pass and refuses 8; the negative limit accepts 8.
    if (v > (limit - d) / 10) return base::Unexpected(sb::ErrNumberOverflow());
    v = v * 10 + d;
  }
  // Negates in unsigned arithmetic, because 2^63 has no positive int64 to negate.
  return neg ? static_cast<std::int64_t>(~v + 1) : static_cast<std::int64_t>(v);
}

std::optional<base::Error> jsonReader::ignoreKind(entity end) {
  // Counted rather than recursive: an answer nested a million deep costs
  // no stack.
  std::size_t nested = 0;
  // The opening token was taken by the caller, so nested counts only containers inside it. For
  // {"a":[1]} it goes to 1 at the inner array and back to 0, and the closing brace then ends the
  // loop.
  for (;;) {
    token t = step();
    if (t.err) return t.err;
    switch (t.kind) {
      case entity::dictStart:
      case entity::arrStart: ++nested; break;
      case entity::dictEnd:
      case entity::arrEnd:
        if (nested == 0) {
          if (t.kind == end) return std::nullopt;
          return fail(errFailing()).err;
        }
        --nested;
        break;
      default: break;
    }
  }
}

// Gives the value as a view, measured by how far the buffer moved. After the key in {"a": [1, 2]}
// the leading space is dropped and the result is the six bytes [1, 2].
base::Result<std::string_view> jsonReader::ignoreNext() {
  (void)buf_.IgnoreSymbols(kWhitespace);
  const std::string_view rest = buf_.Bytes().str();
  const std::int64_t before = buf_.BufferConsumed();
  token t = step();
  if (t.err) return base::Unexpected(*t.err);
  std::optional<base::Error> err;
  // A string, number or word is complete after the one step; only a container has more to skip.
  if (t.kind == entity::dictStart) {
    err = ignoreKind(entity::dictEnd);
  } else if (t.kind == entity::arrStart) {
    err = ignoreKind(entity::arrEnd);
  }
  if (err) return base::Unexpected(*err);
  return rest.substr(0, static_cast<std::size_t>(buf_.BufferConsumed() - before));
}

}  // namespace keelson::outputs::sorvex
