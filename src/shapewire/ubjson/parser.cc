/*
 * Turns UBJSON bytes, given whole or in pieces, into visitor calls without building a document in
 * memory. Parse, Write and ParseReader all go through Feed, which repeats Step until it fails or
 * needs more input. pending_ says which part of a value comes next and frames_ holds the open
 * containers, so a document can be cut at any byte and resumed. With nothing pending, Step asks
 * the innermost frame whether a container closes, a key starts or a value starts. Lengths and
 * counts pass through StartLen and WithLen, where limits apply before text is gathered or a
 * container opened.
 */
#include "shapewire/ubjson/parser.h"

#include <array>
#include <bit>
#include <cstring>

#include "shapewire/input_error.h"

namespace shapewire::ubjson {

namespace {

// Each name becomes a function around a local static, so the error is built on first use and
// failures of one kind start from the same object, to which AtOffset adds the position.
#define SW_ERR(name, text)            \
  const base::Error& name() {         \
    static const base::Error e(text); \
    return e;                         \
  }
SW_ERR(ErrUnknownMarker, "unknown ubjson marker")
SW_ERR(ErrNegativeLength, "negative length encountered")
SW_ERR(ErrMissingCount, "missing count marker")
SW_ERR(ErrMissingArrayEnd, "missing ']'")
SW_ERR(ErrMissingObjectEnd, "missing '}'")
SW_ERR(ErrIncomplete, "Incomplete UBJSON input")
SW_ERR(ErrInvalidLengthMarker, "invalid length marker")
SW_ERR(ErrInvalidContainerType, "invalid container type marker")
SW_ERR(ErrLengthExceedsInput, "length exceeds input")
SW_ERR(ErrLengthExceedsLimit, "length exceeds limit")
SW_ERR(ErrNestingTooDeep, "nesting too deep")
SW_ERR(ErrNoProgress, "multiple Read calls return no data or error")
#undef SW_ERR

// Payload bytes of a fixed-size value marker; -1 for markers of other kinds.
int PayloadSize(char m) {
  // 'N' gives 0 rather than -1, as the marker is complete by itself. Strings, high-precision
  // numbers and containers give -1 because their size stands in the input.
  switch (m) {
    case 'Z': case 'N': case 'T': case 'F': return 0;
    case 'i': case 'U': case 'C': return 1;
    case 'I': return 2;
    case 'l': case 'd': return 4;
    case 'L': case 'D': return 8;
    default: return -1;
  }
}

// Decides what may follow '$'. 'N' passes here, so Step has to turn it away before asking.
bool IsValueMarker(char m) { return PayloadSize(m) >= 0 || m == 'S' || m == 'H' || m == '[' || m == '{'; }

// The type announced for a typed array. 'Z' and nested containers fall to AnyType; 'H' counts as a
// string even though its elements may arrive through OnUint64.
BaseType ElemType(char m) {
  switch (m) {
    case 'T': case 'F': return BaseType::BoolType;
    case 'i': return BaseType::Int8Type;
    case 'U': return BaseType::Uint8Type;
    case 'I': return BaseType::Int16Type;
    case 'l': return BaseType::Int32Type;
    case 'L': return BaseType::Int64Type;
    case 'd': return BaseType::Float32Type;
    case 'D': return BaseType::Float64Type;
    case 'C': return BaseType::ByteType;
    case 'S': case 'H': return BaseType::StringType;
    default: return BaseType::AnyType;
  }
}

std::uint64_t BigEndian(std::string_view b) {
  std::uint64_t v = 0;
  // Without the unsigned cast a byte of 0x80 or more could sign-extend over the higher ones: 0x01
  // 0xFF has to give 511.
  for (char c : b) v = (v << 8) | static_cast<unsigned char>(c);
  return v;
}

// 1 to 20 ASCII digits whose value fits 64 bits unsigned.
std::optional<std::uint64_t> HighPrecUint(std::string_view d) {
  if (d.empty() || d.size() > 20) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : d) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tested before multiplying, since unsigned overflow would wrap unnoticed. With v at
    // 1844674407370955161 a last digit 5 passes, as (UINT64_MAX - 5) / 10 equals v, while 6 lowers
    // the bound by one and the number stays text.
    if (v > (UINT64_MAX - digit) / 10) return std::nullopt;
    v = v * 10 + digit;
  }
  return v;
}

StateStep FixedStep(char m) {
  switch (m) {
    case 'Z': return StateStep::stNil;
    case 'N': return StateStep::stNoop;
    case 'T': return StateStep::stTrue;
    case 'F': return StateStep::stFalse;
    case 'i': return StateStep::stInt8;
    case 'U': return StateStep::stUInt8;
    case 'I': return StateStep::stInt16;
    case 'l': return StateStep::stInt32;
    case 'L': return StateStep::stInt64;
    case 'd': return StateStep::stFloat32;
    case 'D': return StateStep::stFloat64;
    default: return StateStep::stChar;
  }
}

}  // namespace

std::string String(StateType t) {
  // The value is the index, so the order has to follow StateType; the table below does the same
  // for StateStep.
  static constexpr const char* kNames[] = {
      "stFail",       "stNext",   "stFixed",     "stHighPrec",    "stString",      "stArray",      "stArrayDyn",
      "stArrayCount", "stArrayTyped", "stObject", "stObjectDyn", "stObjectCount", "stObjectTyped",
  };
  const auto i = static_cast<std::size_t>(t);
  if (i < std::size(kNames)) return kNames[i];
  return "stateType(" + std::to_string(i) + ")";
}

std::string String(StateStep s) {
  static constexpr const char* kNames[] = {
      "stStart",   "stNil",     "stNoop",      "stTrue",      "stFalse", "stInt8",      "stUInt8",
      "stInt16",   "stInt32",   "stInt64",     "stFloat32",   "stFloat64", "stChar",    "stWithLen",
      "stWithType0", "stWithType1", "stCont",  "stFieldName", "stFieldNameLen",
  };
  const auto i = static_cast<std::size_t>(s);
  if (i < std::size(kNames)) return kNames[i];
  return "stateStep(" + std::to_string(i) + ")";
}

State Parser::state() const {
  using T = StateType;
  using S = StateStep;
  if (failed_) return {T::stFail, S::stStart};
  const Frame* top = frames_.empty() ? nullptr : &frames_.back();
  // A negative count marks the dynamic form; only counted containers can have an element type.
  const auto container = [](const Frame& f) {
    if (f.count < 0) return f.obj ? T::stObjectDyn : T::stArrayDyn;
    if (f.elem != 0) return f.obj ? T::stObjectTyped : T::stArrayTyped;
    return f.obj ? T::stObjectCount : T::stArrayCount;
  };
  const auto key_step = [](const Frame& f) { return f.count < 0 ? S::stStart : S::stFieldName; };
  const bool obj = marker_ == '{';
  const T text = marker_ == 'H' ? T::stHighPrec : T::stString;
  switch (pending_) {
    case Pending::kFixed:
      return {T::stFixed, FixedStep(marker_)};
    case Pending::kString:
      return {text, S::stWithLen};
    case Pending::kKey:
      return {container(*top), S::stFieldNameLen};
    case Pending::kArrInit:
      return {obj ? T::stObject : T::stArray, S::stStart};
    case Pending::kTypeMarker:
      return {obj ? T::stObjectTyped : T::stArrayTyped, S::stStart};
    case Pending::kTypeHash:
      return {obj ? T::stObjectTyped : T::stArrayTyped, S::stWithType0};
    case Pending::kLenMarker:
    case Pending::kLenBytes:
      if (len_for_ == LenFor::kString) return {text, S::stStart};
      // Keys are read only inside an open object, so top is set here and for kKey.
      if (len_for_ == LenFor::kKey) return {container(*top), key_step(*top)};
      // Step clears elem_ when a container header begins, so a set value means '$' and a type came
      // before this count.
      if (elem_ != 0) return {obj ? T::stObjectTyped : T::stArrayTyped, S::stWithType1};
      return {obj ? T::stObjectCount : T::stArrayCount, S::stStart};
    case Pending::kNone:
      break;
  }
  if (top == nullptr) return {T::stNext, S::stStart};
  if (top->obj && top->want_key) return {container(*top), key_step(*top)};
  return {container(*top), S::stCont};
}

Status Parser::Fail(const base::Error& e) const { return FailAt(e, step_at_); }

Status Parser::FailAt(const base::Error& e, std::uint64_t offset) const {
  return base::Unexpected(AtOffset(e, offset));
}

// Keeps a plain pointer to v, which must outlive the parser. max_collect matters only for bytes
// that come through Write.
Parser::Parser(shapewire::Visitor& v, std::size_t max_collect)
    : visitor_(&v), str_visitor_(MakeStringRefVisitor(v)), max_collect_(max_collect) {
  frames_.reserve(32);
  buffer_.reserve(64);
}

// Takes in as the last piece of a document: whatever is still open afterwards is an error. State
// left by earlier Writes is continued, so Parse({}) finishes a streamed document.
Status Parser::Parse(std::string_view in) {
  bounded_ = true;
  auto st = Feed(in);
  if (st) {
    // End reports at step_at_, so it moves to the position after the last byte: '[Z' fails at byte
    // 2.
    step_at_ = fed_;
    st = End();
  }
  fed_ = 0;
  empty_ = 0;
  return st;
}

base::IoResult Parser::ParseReader(base::ByteSource& r) {
  std::array<char, 32 * 1024> block;
  base::IoResult res;
  int empty_reads = 0;
  while (true) {
    const base::IoResult got = r.Read(block);
    // Bytes are handled before the error, as a source may deliver its last piece together with the
    // end.
    if (got.n > 0) {
      empty_reads = 0;
      if (auto w = Write(std::string_view(block.data(), got.n)); !w) {
        res.err = w.error();
        return res;
      }
      // Added only once Write has accepted the block, so a block that fails counts for nothing in
      // n.
      res.n += got.n;
    }
    if (got.err) {
      if (got.err->Is(base::ErrEOF())) break;
      res.err = *got.err;
      return res;
    }
    // A source that keeps delivering nothing would hold the copy for ever.
    if (got.n == 0 && ++empty_reads >= 100) {
      res.err = ErrNoProgress();
      return res;
    }
  }
  step_at_ = fed_;
  if (auto st = End(); !st) res.err = st.error();
  fed_ = 0;
  empty_ = 0;
  return res;
}

base::Result<std::size_t> Parser::Write(std::string_view in) {
  bounded_ = false;
  if (auto st = Feed(in); !st) {
    // Kept so that Feed can return it before looking at new bytes; the parser would otherwise
    // resume in the middle of a broken value.
    failed_ = st.error();
    return base::Unexpected(st.error());
  }
  // Bytes of an unfinished value are saved in buffer_, so the whole piece counts as taken.
  return in.size();
}

// Step closes full containers before it waits for input, so a frame left here still lacks
// something. A counted one gets the error that names its bracket, a dynamic one is reported as
// incomplete.
Status Parser::End() {
  if (pending_ != Pending::kNone) return Fail(ErrIncomplete());
  if (frames_.empty()) return {};
  const Frame& f = frames_.back();
  if (f.count < 0) return Fail(ErrIncomplete());
  return Fail(f.obj ? ErrMissingObjectEnd() : ErrMissingArrayEnd());
}

// Hands out n bytes as a view. If in holds them and nothing was saved, the view points into in
// without a copy; otherwise pieces gather in buffer_ until n is reached, and false means in ran
// out first. The caller clears buffer_ after using the view.
bool Parser::Collect(std::string_view& in, std::size_t n, std::string_view& out) {
  if (buffer_.empty() && in.size() >= n) {
    out = in.substr(0, n);
    in.remove_prefix(n);
    return true;
  }
  const std::size_t take = std::min(n - buffer_.size(), in.size());
  buffer_.append(in.substr(0, take));
  in.remove_prefix(take);
  if (buffer_.size() < n) return false;
  out = buffer_;
  return true;
}

Status Parser::Feed(std::string_view in) {
  if (failed_) return base::Unexpected(*failed_);
  const std::size_t size = in.size();
  while (true) {
    // fed_ covers earlier pieces and the difference what this one has used up. After '[Z', the 'x'
    // of 'Tx' lies at 2 + 1 = 3.
    step_at_ = fed_ + (size - in.size());
    bool wait = false;
    auto st = Step(in, wait);
    if (!st || wait) {
      fed_ += size - in.size();
      return st;
    }
  }
}

// Called when a value is complete, so that an enclosing object expects a key next. Arrays need
// nothing, as their count drops when an element starts.
void Parser::ValueDone() {
  if (!frames_.empty() && frames_.back().obj) frames_.back().want_key = true;
}

Status Parser::Close() {
  const bool obj = frames_.back().obj;
  // Popped first, so that ValueDone sees the enclosing container, for which this one was a value.
  frames_.pop_back();
  if (auto st = obj ? visitor_->OnObjectFinished() : visitor_->OnArrayFinished(); !st) return st;
  ValueDone();
  return {};
}

// Checks the limits, pushes the frame and announces the container in that order, so a refused one
// reaches neither frames_ nor the visitor.
Status Parser::Open(std::int64_t count, char elem, std::size_t left) {
  // The container opens at least one step after its bracket, hence open_at_: the error should
  // point at the bracket.
  if (frames_.size() >= kMaxDepth) return FailAt(ErrNestingTooDeep(), open_at_);
  if (count >= 0) {
    if (elem != 0 && PayloadSize(elem) == 0) {
      // Nested, such containers multiply: each element of an outer one may
      // open another. The budget grows only with the input.
      const std::uint64_t seen = step_at_ + left;
      const auto budget = static_cast<std::uint64_t>(kEmptyElementsPerByte) * seen;
      const auto n = static_cast<std::uint64_t>(count);
      // The first test caps n, so the sum cannot overflow. For '[$T#i' with a count of 2 and
      // nothing after it, step_at_ is 5 and the budget is 256 * 5 = 1280.
      if (count > kMaxEmptyElements || empty_ + n > budget) return Fail(ErrLengthExceedsInput());
      empty_ += n;
    } else if (bounded_ && static_cast<std::uint64_t>(count) > left) {
      // Any other element takes at least one byte, so a count above the bytes left cannot be met.
      return Fail(ErrLengthExceedsInput());
    }
  }
  const bool obj = marker_ == '{';
  // An object starts out wanting a key. Its element marker stays in the frame, but the visitor is
  // told AnyType.
  frames_.push_back(Frame{obj, count, elem, obj});
  if (obj) return visitor_->OnObjectStart(count, BaseType::AnyType);
  return visitor_->OnArrayStart(count, elem != 0 ? ElemType(elem) : BaseType::AnyType);
}

// Begins the value whose marker is m, read from the input or implied by a typed container. Values
// without payload are reported at once; for the others only pending_ is set and later steps do the
// rest.
Status Parser::StartValue(char m) {
  switch (m) {
    case 'Z':
      if (auto st = visitor_->OnNil(); !st) return st;
      ValueDone();
      return {};
    case 'T':
    case 'F':
      if (auto st = visitor_->OnBool(m == 'T'); !st) return st;
      ValueDone();
      return {};
    case 'N':
      // A no-op takes a counted place and leaves a key without value.
      if (!frames_.empty() && (frames_.back().obj || frames_.back().count >= 0)) ValueDone();
      return {};
    case 'S':
    case 'H':
      marker_ = m;
      pending_ = Pending::kLenMarker;
      len_for_ = LenFor::kString;
      return {};
    case '[':
    case '{':
      marker_ = m;
      open_at_ = step_at_;
      pending_ = Pending::kArrInit;
      return {};
    default:
      // Size 0 was handled above. A closing bracket in the wrong place also ends up here and fails
      // as an unknown marker.
      if (PayloadSize(m) > 0) {
        marker_ = m;
        pending_ = Pending::kFixed;
        need_ = static_cast<std::size_t>(PayloadSize(m));
        return {};
      }
      return Fail(ErrUnknownMarker());
  }
}

Status Parser::StartLen(LenFor what, char marker) {
  int n;
  switch (marker) {
    case 'i': case 'U': n = 1; break;
    case 'I': n = 2; break;
    case 'l': n = 4; break;
    case 'L': n = 8; break;
    default: return Fail(ErrInvalidLengthMarker());
  }
  len_for_ = what;
  len_marker_ = marker;
  need_ = static_cast<std::size_t>(n);
  pending_ = Pending::kLenBytes;
  return {};
}

Status Parser::Fixed(std::string_view b) {
  // The casts cut v to the marker's width, which brings the sign back: 'i' with 0xFF is 255 in v
  // and -1 as an int8.
  const std::uint64_t v = BigEndian(b);
  Status st;
  switch (marker_) {
    case 'i': st = visitor_->OnInt8(static_cast<std::int8_t>(v)); break;
    case 'U': st = visitor_->OnUint8(static_cast<std::uint8_t>(v)); break;
    case 'C': st = visitor_->OnByte(static_cast<std::uint8_t>(v)); break;
    case 'I': st = visitor_->OnInt16(static_cast<std::int16_t>(v)); break;
    case 'l': st = visitor_->OnInt32(static_cast<std::int32_t>(v)); break;
    case 'L': st = visitor_->OnInt64(static_cast<std::int64_t>(v)); break;
    case 'd': st = visitor_->OnFloat32(std::bit_cast<float>(static_cast<std::uint32_t>(v))); break;
    default: st = visitor_->OnFloat64(std::bit_cast<double>(v)); break;
  }
  if (!st) return st;
  ValueDone();
  return {};
}

Status Parser::WithLen(std::int64_t n, std::string_view rest) {
  // Tested before the cast to unsigned, which would turn -1 into a huge length.
  if (n < 0) return Fail(ErrNegativeLength());
  if (len_for_ == LenFor::kCount) return Open(n, elem_, rest.size());
  const auto len = static_cast<std::uint64_t>(n);
  // Parse has all the bytes there are to compare with. In a stream only max_collect_ keeps buffer_
  // from growing as far as the input claims.
  if (bounded_ && len > rest.size()) return Fail(ErrLengthExceedsInput());
  if (!bounded_ && len > max_collect_) return Fail(ErrLengthExceedsLimit());
  if (len_for_ == LenFor::kKey) {
    // An empty key is still a key: it uses up want_key, so a value has to follow.
    if (len == 0) {
      frames_.back().want_key = false;
      return str_visitor_->OnKeyRef({});
    }
    pending_ = Pending::kKey;
  } else {
    if (len == 0) {
      if (auto st = visitor_->OnString(std::string()); !st) return st;
      ValueDone();
      return {};
    }
    pending_ = Pending::kString;
  }
  need_ = static_cast<std::size_t>(len);
  return {};
}

// Does one small piece of work. When in lacks the bytes, it sets wait and leaves pending_ as it
// was, so the same step goes on with the next piece.
Status Parser::Step(std::string_view& in, bool& wait) {
  std::string_view b;
  switch (pending_) {
    case Pending::kNone:
      break;
    case Pending::kFixed:
    case Pending::kLenBytes:
    case Pending::kString:
    case Pending::kKey: {
      if (!Collect(in, need_, b)) {
        wait = true;
        return {};
      }
      const Pending p = pending_;
      pending_ = Pending::kNone;
      // b may point into buffer_, so clearing waits until the handler has returned. It has to
      // happen on each way out, or Collect would take the old bytes for the start of the next
      // payload.
      struct Clear {
        std::string& s;
        ~Clear() { s.clear(); }
      } clear{buffer_};
      if (p == Pending::kFixed) return Fixed(b);
      if (p == Pending::kLenBytes) {
        std::int64_t n;
        switch (len_marker_) {
          case 'i': n = static_cast<std::int8_t>(BigEndian(b)); break;
          case 'U': n = static_cast<std::uint8_t>(BigEndian(b)); break;
          case 'I': n = static_cast<std::int16_t>(BigEndian(b)); break;
          case 'l': n = static_cast<std::int32_t>(BigEndian(b)); break;
          default: n = static_cast<std::int64_t>(BigEndian(b)); break;
        }
        return WithLen(n, in);
      }
      if (p == Pending::kKey) {
        frames_.back().want_key = false;
        return str_visitor_->OnKeyRef(b);
      }
      if (marker_ == 'H') {
        if (auto u = HighPrecUint(b)) {
          if (auto st = visitor_->OnUint64(*u); !st) return st;
          ValueDone();
          return {};
        }
      }
      if (auto st = str_visitor_->OnStringRef(b); !st) return st;
      ValueDone();
      return {};
    }
    case Pending::kLenMarker:
    case Pending::kArrInit:
    case Pending::kTypeMarker:
    case Pending::kTypeHash: {
      if (in.empty()) {
        wait = true;
        return {};
      }
      const char c = in[0];
      const Pending p = pending_;
      pending_ = Pending::kNone;
      if (p == Pending::kLenMarker) {
        in.remove_prefix(1);
        return StartLen(len_for_, c);
      }
      if (p == Pending::kArrInit) {
        elem_ = 0;
        if (c == '#') {
          in.remove_prefix(1);
          pending_ = Pending::kLenMarker;
          len_for_ = LenFor::kCount;
          return {};
        }
        if (c == '$') {
          in.remove_prefix(1);
          pending_ = Pending::kTypeMarker;
          return {};
        }
        // c stays in the input: it is already the first element, the first key's length marker or
        // the closing bracket.
        return Open(-1, 0, in.size());
      }
      in.remove_prefix(1);
      if (p == Pending::kTypeMarker) {
        if (c == 'N') return Fail(ErrInvalidContainerType());
        if (!IsValueMarker(c)) return Fail(ErrUnknownMarker());
        elem_ = c;
        pending_ = Pending::kTypeHash;
        return {};
      }
      if (c != '#') return Fail(ErrMissingCount());
      pending_ = Pending::kLenMarker;
      len_for_ = LenFor::kCount;
      return {};
    }
  }

  Frame* top = frames_.empty() ? nullptr : &frames_.back();
  if (top != nullptr) {
    // Stands before the test for empty input, so a full container closes without another byte. An
    // object's count drops at the key, so at 0 its last value may still be due, which want_key
    // tells.
    if (top->count == 0 && (!top->obj || top->want_key)) return Close();
    if (top->elem != 0 && !(top->obj && top->want_key)) {
      // Typed element: the marker is implied and needs no input.
      if (!top->obj) --top->count;
      const char m = top->elem;
      return StartValue(m);
    }
  }
  if (in.empty()) {
    wait = true;
    return {};
  }
  const char c = in[0];
  in.remove_prefix(1);
  if (top != nullptr && top->obj && top->want_key) {
    // In a counted object '}' goes on to StartLen and is refused as a length marker.
    if (top->count < 0 && c == '}') return Close();
    if (top->count > 0) --top->count;
    return StartLen(LenFor::kKey, c);
  }
  if (top != nullptr && !top->obj) {
    if (top->count < 0 && c == ']') return Close();
    if (top->count > 0) --top->count;
  }
  return StartValue(c);
}

}  // namespace shapewire::ubjson
