/*
 * Turns JSON text, given whole or in pieces, into calls on a visitor, without building a document
 * tree. Parse and Write both hand their input to Feed, which calls Step until the piece is used up
 * or an error occurs; Step picks the handler for current_. The states_ stack holds where to resume
 * after each nested value, while literal_, in_escape_, is_double_ and required_ carry a token cut
 * off at the end of a piece. Parse resets first and calls Finalize last, whereas Write does
 * neither, so a number at the end of the written input stays pending. Errors raised by the parser
 * itself gain a byte offset, and visitor errors pass through unchanged.
 */
#include "shapewire/json/parser.h"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "base/format.h"
#include "shapewire/input_error.h"

namespace shapewire::json {

namespace {

// Each error is a function-local static, built on first use. The returned reference stays valid
// afterwards, which lets StepKind keep a plain pointer to it.
#define SW_ERR(name, text)              \
  const base::Error& name() {           \
    static const base::Error e(text);   \
    return e;                           \
  }
SW_ERR(ErrIncomplete, "Incomplete JSON input")
SW_ERR(ErrUnknownChar, "unknown character")
SW_ERR(ErrExpectColon, "expected ':' after map key")
SW_ERR(ErrUnexpectedDictClose, "unexpected '}'")
SW_ERR(ErrExpectedFieldName, "expected JSON object field name")
SW_ERR(ErrExpectedNull, "expected null value")
SW_ERR(ErrExpectedTrue, "expected true value")
SW_ERR(ErrExpectedFalse, "expected false value")
SW_ERR(ErrFailing, "JSON parser failed")
SW_ERR(ErrUnquoteInEscape, "incomplete escape at end of string")
SW_ERR(ErrUnquoteInvalidChar, "invalid character found in string")
SW_ERR(ErrUnquoteInvalidUnicode, "unicode escape is no hex number")
SW_ERR(ErrUnquoteUnknownEscape, "unknown escape sequence")
SW_ERR(ErrNestingTooDeep, "nesting too deep")
#undef SW_ERR

bool IsSpace(unsigned char c) { return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0; }

void SkipSpace(std::string_view& in) {
  std::size_t i = 0;
  while (i < in.size() && IsSpace(static_cast<unsigned char>(in[i]))) ++i;
  in.remove_prefix(i);
}

bool IsNumberEnd(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ',' || c == ']' || c == '}';
}

int HexVal(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Four hex digits at s[i..i+4); -1 when missing or not hex.
int Hex4(std::string_view s, std::size_t i) {
  if (i + 4 > s.size()) return -1;
  int v = 0;
  for (std::size_t k = 0; k < 4; ++k) {
    const int h = HexVal(s[i + k]);
    if (h < 0) return -1;
    v = v * 16 + h;
  }
  return v;
}

// Writes one to four bytes and returns the count; out needs room for four. For example, 0x20AC
// takes the three-byte branch and becomes E2 82 AC.
std::size_t PutUTF8(char* out, std::uint32_t cp) {
  if (cp < 0x80) {
    out[0] = static_cast<char>(cp);
    return 1;
  }
  if (cp < 0x800) {
    out[0] = static_cast<char>(0xC0 | (cp >> 6));
    out[1] = static_cast<char>(0x80 | (cp & 0x3F));
    return 2;
  }
  if (cp < 0x10000) {
    out[0] = static_cast<char>(0xE0 | (cp >> 12));
    out[1] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out[2] = static_cast<char>(0x80 | (cp & 0x3F));
    return 3;
  }
  out[0] = static_cast<char>(0xF0 | (cp >> 18));
  out[1] = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
  out[2] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
  out[3] = static_cast<char>(0x80 | (cp & 0x3F));
  return 4;
}

// Checks the single multi-byte sequence whose lead byte is at i, which must be inside s. ASCII
// bytes also give false, so the caller tests for c >= 0x80 first.
bool ValidUTF8At(std::string_view s, std::size_t i) {
  const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char c = b(i);
  const std::size_t left = s.size() - i;
  const auto cont = [&](std::size_t k) { return (b(i + k) & 0xC0) == 0x80; };
  if (c >= 0xC2 && c <= 0xDF) return left >= 2 && cont(1);
  if (c >= 0xE0 && c <= 0xEF) {
    if (left < 3) return false;
    // The second byte has a narrower range after some lead bytes: E0 needs at least A0 to rule out
    // overlong forms, and ED stops at 9F to rule out surrogates.
    const unsigned char lo = c == 0xE0 ? 0xA0 : 0x80, hi = c == 0xED ? 0x9F : 0xBF;
    return b(i + 1) >= lo && b(i + 1) <= hi && cont(2);
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (left < 4) return false;
    // In the same way, F0 needs at least 90 to rule out overlong forms, and F4 stops at 8F so that
    // nothing above U+10FFFF passes.
    const unsigned char lo = c == 0xF0 ? 0x90 : 0x80, hi = c == 0xF4 ? 0x8F : 0xBF;
    return b(i + 1) >= lo && b(i + 1) <= hi && cont(2) && cont(3);
  }
  return false;
}

// Decodes the escapes of text into out, which may lie at or before text in
// the same storage: the output never overtakes the reading position.
base::Result<std::size_t> Unescape(std::string_view text, std::size_t start, char* out) {
  std::size_t w = start;
  // The prefix before start has no escapes and is moved as a block. It has to be memmove because
  // out can be one byte before text in the same buffer.
  if (start > 0) std::memmove(out, text.data(), start);
  std::size_t i = start;
  while (i < text.size()) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c == '\\') {
      if (i + 1 >= text.size()) return base::Unexpected(ErrUnquoteInEscape());
      const char e = text[i + 1];
      char lit = 0;
      switch (e) {
        case '"': case '\'': case '/': case '\\': lit = e; break;
        case 'b': lit = '\b'; break;
        case 'f': lit = '\f'; break;
        case 'n': lit = '\n'; break;
        case 'r': lit = '\r'; break;
        case 't': lit = '\t'; break;
        case 'u': {
          const int v = Hex4(text, i + 2);
          if (v < 0) return base::Unexpected(ErrUnquoteInvalidUnicode());
          std::uint32_t cp = static_cast<std::uint32_t>(v);
          std::size_t used = 6;
          if (cp >= 0xD800 && cp <= 0xDFFF) {
            int w2 = -1;
            if (cp <= 0xDBFF && i + 7 < text.size() && text[i + 6] == '\\' && text[i + 7] == 'u') {
              w2 = Hex4(text, i + 8);
            }
            if (w2 >= 0xDC00 && w2 <= 0xDFFF) {
              cp = 0x10000 + ((cp - 0xD800) << 10) + (static_cast<std::uint32_t>(w2) - 0xDC00);
              used = 12;
            } else {
              cp = 0xFFFD;
            }
          }
          // An escape of 6 or 12 bytes yields at most 3 or 4 bytes of output, which keeps w from
          // passing i when decoding in place.
          char buf[4];
          const std::size_t n = PutUTF8(buf, cp);
          std::memcpy(out + w, buf, n);
          w += n;
          i += used;
          continue;
        }
        default:
          return base::Unexpected(ErrUnquoteUnknownEscape());
      }
      out[w++] = lit;
      i += 2;
      continue;
    }
    if (c == '"' || c < 0x20) return base::Unexpected(ErrUnquoteInvalidChar());
    out[w++] = text[i++];
  }
  return w;
}

// Position of the first byte that needs the decoding path, npos if none.
std::size_t FirstSpecial(std::string_view s) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == '\\' || c == '"' || c < 0x20) return i;
    if (c >= 0x80 && !ValidUTF8At(s, i)) return i;
  }
  return std::string_view::npos;
}

}  // namespace

std::string String(Parser::State s) {
  // Indexed by the numeric value of the state, so the order here must match the enum. Values past
  // the end print as a number, such as state(20).
  static constexpr std::array<std::string_view, 16> kNames = {
      "failedState",       "startState",       "arrState",          "arrStateValue",
      "arrStateNext",      "dictState",        "dictFieldState",    "dictNextFieldState",
      "dictFieldValue",    "dictFieldValueSep", "dictFieldStateEnd", "nullState",
      "trueState",         "falseState",       "stringState",       "numberState"};
  const auto v = static_cast<std::uint8_t>(s);
  if (v < kNames.size()) return std::string(kNames[v]);
  return "state(" + std::to_string(v) + ")";
}

// The visitor is kept by address and must outlive the parser. Reserving 64 bytes for literal_ lets
// StepString decode texts of up to 56 bytes there without another buffer.
Parser::Parser(shapewire::Visitor& v) : visitor_(&v), str_visitor_(MakeStringRefVisitor(v)) {
  states_.reserve(32);
  literal_.reserve(64);
  current_ = State::startState;
}

void Parser::Reset() {
  states_.clear();
  literal_.clear();
  current_ = State::startState;
  depth_ = 0;
  in_escape_ = false;
  is_double_ = false;
  required_ = 0;
  fed_ = 0;
}

// Marks the error as the parser's own, which is what makes AtFed add an offset to it.
Status Parser::Fail(const base::Error& e) {
  own_fail_ = true;
  return base::Unexpected(e);
}

// Has AtFed use value_at_ instead of the stop position, for errors found only after the token has
// been scanned.
Status Parser::FailValue(const base::Error& e) {
  at_value_ = true;
  return Fail(e);
}

Status Parser::AtFed(Status st) const {
  if (st || !own_fail_) return st;
  return base::Unexpected(AtOffset(st.error(), at_value_ ? value_at_ : fed_));
}

// Saves the state to come back to, so callers must set current_ to the resume state before
// pushing.
void Parser::PushState(State next) {
  if (current_ != State::failedState) states_.push_back(current_);
  current_ = next;
}

void Parser::PopState() {
  if (states_.empty()) {
    // Popping an empty stack leads to failedState, where Step answers any further input with an
    // error.
    current_ = State::failedState;
    return;
  }
  current_ = states_.back();
  states_.pop_back();
}

Status Parser::Parse(std::string_view in) {
  // Drops whatever an earlier Write left unfinished, including open containers and buffered token
  // bytes.
  Reset();
  Status st = Feed(in);
  if (st) {
    own_fail_ = false;
    at_value_ = false;
    // Finalize can still fail after all input was consumed. For "[1" it first reports the number
    // 1, then returns ErrIncomplete at offset 2.
    st = AtFed(Finalize());
  }
  fed_ = 0;  // the next document starts at 0
  if (st) {
    err_.reset();
  } else {
    err_ = st.error();
  }
  return st;
}

base::Result<std::size_t> Parser::Write(std::string_view in) {
  Status st = Feed(in);
  if (!st) {
    err_ = st.error();
    return base::Unexpected(st.error());
  }
  err_.reset();
  // Success means the whole piece was taken, though its last token may only be buffered in
  // literal_ and not yet reported to the visitor.
  return in.size();
}

// A failing step leaves the offending byte unconsumed, so the offset of a
// parser error is where the step stopped.
Status Parser::Feed(Bytes in) {
  const std::size_t size = in.size();
  Status st;
  own_fail_ = false;
  at_value_ = false;
  feed_begin_ = in.data();
  while (st && !in.empty()) st = Step(in);
  // Counts only the bytes consumed, also on failure, and must come before AtFed, which reads fed_
  // as the error position. The total runs on across Write calls.
  fed_ += size - in.size();
  return AtFed(std::move(st));
}

Status Parser::Step(Bytes& in) {
  switch (current_) {
    case State::failedState:
      // Returns the stored error without going through Fail, so no second offset is added to it.
      if (err_) return base::Unexpected(*err_);
      err_ = base::Error("invalid parser state");
      return base::Unexpected(*err_);
    case State::startState:
      return StepValue(in, State::startState);
    case State::arrState:
      SkipSpace(in);
      if (in.empty()) return {};
      if (in[0] == ']') return EndContainer(in, true);
      // Consumes nothing and only changes state; Feed then calls Step again on the same byte.
      // Since ']' is accepted here but not in arrStateValue, "[]" is valid while "[1,]" fails.
      current_ = State::arrStateValue;
      return {};
    case State::arrStateValue:
      return StepValue(in, State::arrStateNext);
    case State::arrStateNext:
      SkipSpace(in);
      if (in.empty()) return {};
      if (in[0] == ',') {
        in.remove_prefix(1);
        current_ = State::arrStateValue;
        return {};
      }
      if (in[0] == ']') return EndContainer(in, true);
      return Fail(ErrUnknownChar());
    case State::dictState:
    case State::dictNextFieldState:
      SkipSpace(in);
      if (in.empty()) return {};
      if (in[0] == '"') {
        current_ = State::dictFieldState;
        in_escape_ = false;
        return {};
      }
      if (in[0] == '}') {
        // The two states differ only here: "{}" may close at once, but after a comma another field
        // name is required, so {"a":1,} is rejected.
        if (current_ == State::dictNextFieldState) return Fail(ErrUnexpectedDictClose());
        return EndContainer(in, false);
      }
      return Fail(ErrExpectedFieldName());
    case State::dictFieldState:
      return StepString(in, true);
    case State::dictFieldValueSep:
      SkipSpace(in);
      if (in.empty()) return {};
      if (in[0] != ':') return Fail(ErrExpectColon());
      in.remove_prefix(1);
      current_ = State::dictFieldValue;
      return {};
    case State::dictFieldValue:
      return StepValue(in, State::dictFieldStateEnd);
    case State::dictFieldStateEnd:
      SkipSpace(in);
      if (in.empty()) return {};
      if (in[0] == ',') {
        in.remove_prefix(1);
        current_ = State::dictNextFieldState;
        return {};
      }
      if (in[0] == '}') return EndContainer(in, false);
      return Fail(ErrUnknownChar());
    case State::nullState:
    case State::trueState:
    case State::falseState:
      return StepKind(in);
    case State::stringState:
      return StepString(in, false);
    case State::numberState:
      return StepNumber(in);
  }
  return Fail(ErrFailing());
}

Status Parser::EndContainer(Bytes& in, bool array) {
  // States inside a container replace one another in current_ without touching the stack, so a
  // single pop returns to the state saved when the container was opened.
  PopState();
  if (depth_ > 0) --depth_;
  in.remove_prefix(1);
  return array ? visitor_->OnArrayFinished() : visitor_->OnObjectFinished();
}

Status Parser::StepValue(Bytes& in, State ret) {
  SkipSpace(in);
  // Returns before current_ changes, so a piece of nothing but spaces leaves the parser still
  // waiting for the value.
  if (in.empty()) return {};
  // Set before any PushState below, because that pushes current_ as the state to resume once the
  // value is complete.
  current_ = ret;
  const char c = in[0];
  switch (c) {
    case '"':
      // Taken while the opening byte is still unread, so a later FailValue can point to the start
      // of the value, even if its end arrives in another piece.
      value_at_ = PosOf(in);
      literal_.clear();
      PushState(State::stringState);
      in_escape_ = false;
      return StepString(in, false);
    case '[':
    case '{':
      if (depth_ >= kMaxDepth) return Fail(ErrNestingTooDeep());
      ++depth_;
      PushState(c == '[' ? State::arrState : State::dictState);
      in.remove_prefix(1);
      return c == '[' ? visitor_->OnArrayStart(-1, BaseType::AnyType)
                      : visitor_->OnObjectStart(-1, BaseType::AnyType);
    case 'n':
      PushState(State::nullState);
      // Counts the letters still missing after the first one, which is consumed here.
      required_ = 3;
      in.remove_prefix(1);
      return StepKind(in);
    case 't':
      PushState(State::trueState);
      required_ = 3;
      in.remove_prefix(1);
      return StepKind(in);
    case 'f':
      PushState(State::falseState);
      required_ = 4;
      in.remove_prefix(1);
      return StepKind(in);
    default:
      if (c == '-' || c == '+' || c == '.' || (c >= '0' && c <= '9')) {
        value_at_ = PosOf(in);
        literal_.clear();
        PushState(State::numberState);
        is_double_ = false;
        return StepNumber(in);
      }
      return Fail(ErrUnknownChar());
  }
}

Status Parser::StepKind(Bytes& in) {
  std::string_view lit;
  const base::Error* err = nullptr;
  switch (current_) {
    case State::nullState: lit = "null"; err = &ErrExpectedNull(); break;
    case State::trueState: lit = "true"; err = &ErrExpectedTrue(); break;
    default: lit = "false"; err = &ErrExpectedFalse(); break;
  }
  // Takes the tail of the word that is still due. With "nu" then "ll", required_ goes 3, 2, 0, and
  // the second piece is compared with "ll". An empty rest matches and simply waits for more input.
  const auto want = lit.substr(lit.size() - static_cast<std::size_t>(required_));
  const std::size_t n = std::min(want.size(), in.size());
  if (in.substr(0, n) != want.substr(0, n)) return Fail(*err);
  in.remove_prefix(n);
  required_ -= static_cast<std::int64_t>(n);
  if (required_ > 0) return {};
  const State s = current_;
  PopState();
  if (s == State::nullState) return visitor_->OnNil();
  return visitor_->OnBool(s == State::trueState);
}

Status Parser::StepString(Bytes& in, bool key) {
  // Scan for the closing quote, starting after the opening one when this
  // piece holds the string's beginning.
  const bool fresh_start = literal_.empty();
  // An empty literal_ means that in starts with the opening quote, which is skipped. Otherwise the
  // quote is already buffered and the scan begins at the first byte of the piece.
  std::size_t i = fresh_start ? 1 : 0;
  bool esc = in_escape_;
  std::size_t end = std::string_view::npos;
  for (; i < in.size(); ++i) {
    if (esc) {
      esc = false;
      continue;
    }
    const char c = in[i];
    if (c == '\\') {
      esc = true;
    } else if (c == '"') {
      end = i;
      break;
    }
  }
  // Kept for the next piece: if this one ends right after a backslash, a quote at the start of the
  // next is escaped and does not end the string.
  in_escape_ = esc;
  if (end == std::string_view::npos) {
    // Buffers the opening quote too, so literal_ is non-empty from here on and the next call knows
    // it is continuing a string.
    literal_.append(in);
    in.remove_prefix(in.size());
    return {};
  }
  std::string_view text;
  if (fresh_start) {
    // The string lies entirely in this piece, so text is a view into the input and nothing is
    // copied unless decoding is needed.
    text = in.substr(1, end - 1);
  } else {
    literal_.append(in.substr(0, end + 1));
    text = std::string_view(literal_).substr(1, literal_.size() - 2);
  }
  in.remove_prefix(end + 1);

  std::string fresh;
  bool is_fresh = false;
  const std::size_t special = FirstSpecial(text);
  if (special != std::string_view::npos) {
    char* out;
    if (literal_.capacity() >= text.size() + 8) {
      // Only done when text lies in the input. For a string put together from pieces, literal_
      // holds the text itself, and resizing would cut off its end.
      if (fresh_start) literal_.resize(text.size());
      out = literal_.data();  // at or before the text: never overtakes it
    } else {
      fresh.resize(text.size());
      out = fresh.data();
      is_fresh = true;
    }
    auto n = Unescape(text, special, out);
    if (!n) return FailValue(n.error());
    if (is_fresh) {
      fresh.resize(*n);
    } else {
      text = std::string_view(out, *n);
    }
  }

  Status st;
  if (key) {
    // A key pushed no state, so it moves straight on to the separator, while a string value pops
    // back to its container.
    current_ = State::dictFieldValueSep;
    st = is_fresh ? visitor_->OnKey(fresh) : str_visitor_->OnKeyRef(text);
  } else {
    PopState();
    st = is_fresh ? visitor_->OnString(fresh) : str_visitor_->OnStringRef(text);
  }
  // Cleared only after the callback, since text may be a view into literal_. The empty buffer also
  // marks the next string or number as a fresh start.
  literal_.clear();
  return st;
}

Status Parser::StepNumber(Bytes& in) {
  std::size_t i = 0;
  for (; i < in.size(); ++i) {
    const char c = in[i];
    if (IsNumberEnd(c)) break;
    if (c == '.' || c == 'e' || c == 'E') is_double_ = true;
  }
  // Without a delimiter the number may go on in the next piece: "12" followed by "3," is 123. It
  // is therefore buffered until an end byte or Finalize arrives.
  if (i == in.size()) {
    literal_.append(in);
    in.remove_prefix(in.size());
    return {};
  }
  std::string_view text = in.substr(0, i);
  if (!literal_.empty()) {
    literal_.append(text);
    text = literal_;
  }
  Status st = ReportNumber(text, is_double_);
  literal_.clear();
  // The delimiter stays unread, because the resumed state needs to see the ',' or closing bracket.
  in.remove_prefix(i);
  if (!st) return st;
  PopState();
  return {};
}

Status Parser::ReportNumber(std::string_view text, bool is_double) {
  if (is_double) {
    std::string_view t = text;
    // std::from_chars accepts a leading minus but no plus sign.
    if (!t.empty() && t[0] == '+') t.remove_prefix(1);
    // Only decimal forms: the platform parser would also take inf and nan.
    const std::size_t d = (!t.empty() && t[0] == '-') ? 1 : 0;
    double v = 0;
    std::from_chars_result r{};
    const bool decimal = t.size() > d && (t[d] == '.' || (t[d] >= '0' && t[d] <= '9'));
    if (decimal) r = std::from_chars(t.data(), t.data() + t.size(), v);
    // The whole text must be used up; "1.2.3" stops at the second dot and is rejected.
    if (!decimal || r.ec == std::errc::invalid_argument || r.ptr != t.data() + t.size()) {
      return FailValue(base::Errorf("invalid float number '%s'", text));
    }
    // from_chars does not tell overflow from underflow, so strtod decides: 1e400 gives infinity
    // and fails, 1e-400 gives a value at or near zero and is passed on. The copy supplies the
    // terminating null that strtod needs.
    if (r.ec == std::errc::result_out_of_range) {
      // Underflow reads as zero or a subnormal, overflow is an error.
      const std::string copy(t);
      v = std::strtod(copy.c_str(), nullptr);
      if (!std::isfinite(v)) return FailValue(base::Errorf("float number out of range '%s'", text));
    }
    return visitor_->OnFloat64(v);
  }
  bool neg = false;
  std::string_view digits = text;
  if (!digits.empty() && (digits[0] == '-' || digits[0] == '+')) {
    neg = digits[0] == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty()) return FailValue(base::Errorf("'%s' is no valid number", digits));
  std::uint64_t u = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return FailValue(base::Errorf("'%s' is no valid number", digits));
    const std::uint64_t dgt = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, as u would otherwise wrap. With u at 1844674407370955161, a next
    // digit of 5 just fits and 6 is an overflow.
    if (u > (UINT64_MAX - dgt) / 10) {
      return FailValue(base::Errorf("number overflow parsing '%v'", digits));
    }
    u = u * 10 + dgt;
  }
  constexpr std::uint64_t kMaxMag = std::uint64_t{1} << 63;
  if (neg) {
    if (u > kMaxMag) return FailValue(base::Errorf("number overflow parsing '%v'", digits));
    // Negates in unsigned arithmetic, so a magnitude of 2^63 becomes the smallest int64 without
    // signed overflow.
    return visitor_->OnInt64(static_cast<std::int64_t>(~u + 1));
  }
  // Only values that do not fit int64 go out as unsigned: 9223372036854775807 still uses OnInt64,
  // and one more uses OnUint64.
  if (u >= kMaxMag) return visitor_->OnUint64(u);
  return visitor_->OnInt64(static_cast<std::int64_t>(u));
}

Status Parser::Finalize() {
  // The end of input acts as the delimiter for a pending number, which is reported before the
  // check for open containers.
  if (current_ == State::numberState) {
    if (auto st = ReportNumber(literal_, is_double_); !st) return st;
    literal_.clear();
    PopState();
  }
  // A finished top-level value leaves the stack empty, so anything still on it is an open
  // container or a cut-off token. Empty input passes.
  if (!states_.empty() && current_ != State::startState) return Fail(ErrIncomplete());
  return {};
}

}  // namespace shapewire::json
