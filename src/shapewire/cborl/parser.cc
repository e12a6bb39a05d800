/*
 * Decodes CBOR into visitor calls, from a whole input or from pieces cut at any byte. FeedSteps
 * first continues an item held in pending_; otherwise it reads the next initial byte as a key or a
 * value, as the innermost frame demands. Collect gathers arguments and text, byte strings go out
 * byte by byte, and ValueDone counts a finished value against its container and closes those it
 * fills. This state survives between calls, so a sequence of Write calls must end with Parse,
 * which alone detects input that stops too early.
 */
#include "shapewire/cborl/parser.h"

#include <bit>
#include <cstring>

#include "shapewire/input_error.h"

namespace shapewire::cborl {

namespace {

// Each name becomes a function with one static error, built on first use; FailAt combines it with
// the offset of the failure.
#define SW_ERR(name, text)            \
  const base::Error& name() {         \
    static const base::Error e(text); \
    return e;                         \
  }
SW_ERR(ErrInvalidTypeCode, "invalid type code")
SW_ERR(ErrIndefiniteString, "text/bytes of indefinite length not supported")
SW_ERR(ErrTextKeys, "only text keys supported")
SW_ERR(ErrTags, "tags not supported")
SW_ERR(ErrHalfFloat, "half-precision floats not supported")
SW_ERR(ErrReserved, "reserved additional information")
SW_ERR(ErrIncomplete, "Incomplete CBOR input")
SW_ERR(ErrLengthExceedsInput, "length exceeds input")
SW_ERR(ErrLengthExceedsLimit, "length exceeds limit")
SW_ERR(ErrIntegerRange, "integer out of range")
SW_ERR(ErrNestingTooDeep, "nesting too deep")
#undef SW_ERR

std::size_t ArgBytes(std::uint8_t info) { return std::size_t{1} << (info - 24); }

}  // namespace

// The address of v is kept, so the visitor must outlive the parser. max_collect bounds one text or
// key fed through Write; Parse holds lengths against its input instead.
Parser::Parser(shapewire::Visitor& v, std::size_t max_collect)
    : visitor_(&v), str_visitor_(MakeStringRefVisitor(v)), max_collect_(max_collect) {
  frames_.reserve(32);
  buffer_.reserve(64);
}

// Reports the start of the current step, which for a separate argument lies after the initial
// byte.
Status Parser::Fail(const base::Error& e) const { return FailAt(e, step_at_); }

Status Parser::FailAt(const base::Error& e, std::uint64_t offset) const {
  return base::Unexpected(AtOffset(e, offset));
}

// Takes a whole input or the last piece after Write calls, which may be empty.
Status Parser::Parse(std::string_view in) {
  auto st = Feed(in, true);
  // An open frame or a pending item means the input ended early. An error from Feed takes
  // precedence over this one.
  if (st && (!frames_.empty() || pending_ != Pending::kNone)) st = FailAt(ErrIncomplete(), fed_);
  // Offsets of the next input count from zero again, after a failure as well.
  fed_ = 0;
  return st;
}

base::Result<std::size_t> Parser::Write(std::string_view in) {
  if (auto st = Feed(in, false); !st) return base::Unexpected(st.error());
  return in.size();
}

std::uint64_t Parser::BigEndian(std::string_view b) {
  std::uint64_t v = 0;
  // Without the cast a byte from 0x80 up could be sign-extended and set all higher bits.
  for (char c : b) v = (v << 8) | static_cast<unsigned char>(c);
  return v;
}

// Yields n bytes as a view: into the input when they are all there, otherwise into buffer_, which
// fills over several calls. For 19 01 followed by 00, the first call stores 01 and returns false,
// the second completes 01 00. The caller empties buffer_ after use.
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

Status Parser::Check(std::uint64_t n, std::size_t left) {
  // From 2^63 on, the cast to int64 in WithLength would turn negative, and a length of -1 stands
  // for indefinite.
  if (n >= (std::uint64_t{1} << 63)) return Fail(ErrLengthExceedsInput());
  // Each element takes at least one byte, so a count above the bytes left cannot be met. A
  // streamed piece says nothing about what follows, hence bounded_.
  if (bounded_ && n > left) return Fail(ErrLengthExceedsInput());
  return {};
}

Status Parser::Feed(std::string_view in, bool bounded) {
  const std::size_t size = in.size();
  auto st = FeedSteps(in, bounded);
  // FeedSteps shortens in as it reads, so the difference is what it consumed, also when it failed
  // midway.
  fed_ += size - in.size();
  return st;
}

Status Parser::FeedSteps(std::string_view& in, bool bounded) {
  bounded_ = bounded;
  const std::uint64_t end = fed_ + in.size();  // offset just past in
  while (true) {
    step_at_ = end - in.size();
    if (pending_ != Pending::kNone) {
      bool done = false;
      if (auto st = StepPending(in, done); !st) return st;
      if (!done) return {};  // waits for more input
      continue;
    }
    if (in.empty()) return {};
    Frame* top = frames_.empty() ? nullptr : &frames_.back();
    // Frames of indefinite length are pushed unannounced and report their start here, once another
    // byte is there. Those with a known length are announced when pushed.
    if (top != nullptr && !top->announced) {
      top->announced = true;
      auto st = top->map ? visitor_->OnObjectStart(-1, BaseType::AnyType) : visitor_->OnArrayStart(-1, BaseType::AnyType);
      if (!st) return st;
    }
    if (top != nullptr && top->map && top->want_key) {
      if (auto st = StepKey(in); !st) return st;
    } else {
      if (auto st = StepValue(in); !st) return st;
    }
  }
}

// Reads one initial byte: the top three bits give the major type, the low five a small value or
// the size of the argument. It reports the value, opens a frame, or sets pending_ for the bytes to
// come.
Status Parser::StepValue(std::string_view& in) {
  const auto ib = static_cast<std::uint8_t>(in[0]);
  in.remove_prefix(1);
  const std::uint8_t major = ib & 0xE0;
  const std::uint8_t info = ib & 0x1F;
  // FF ends only a container of indefinite length. With none innermost it falls through to the
  // invalid type code.
  if (ib == 0xFF && !frames_.empty() && frames_.back().indefinite) {
    const bool map = frames_.back().map;
    frames_.pop_back();
    if (auto st = map ? visitor_->OnObjectFinished() : visitor_->OnArrayFinished(); !st) return st;
    return ValueDone();
  }
  switch (major) {
    case 0x00:
    case 0x20:
      if (info < 24) {
        // The value is in the byte itself: 0x20 gives -1 and 0x37 gives -24.
        auto st = major == 0 ? visitor_->OnUint8(info) : visitor_->OnInt8(static_cast<std::int8_t>(-1 - info));
        if (!st) return st;
        return ValueDone();
      }
      if (info > 27) return Fail(ErrReserved());
      pending_ = major == 0 ? Pending::kUintArg : Pending::kNegArg;
      // Info 24 to 27 means 1, 2, 4 or 8 argument bytes.
      need_ = ArgBytes(info);
      return {};
    case 0x40:
    case 0x60:
      if (info == 31) return Fail(ErrIndefiniteString());
      return StartLength(major == 0x40 ? LenOf::kBytes : LenOf::kText, info, in);
    case 0x80:
    case 0xA0: {
      const LenOf what = major == 0x80 ? LenOf::kArray : LenOf::kMap;
      if (info == 31) {
        if (frames_.size() >= kMaxDepth) return FailAt(ErrNestingTooDeep(), step_at_);
        // The remaining count is 0 and unused, as ValueDone stops at an indefinite frame before
        // counting.
        frames_.push_back(Frame{what == LenOf::kMap, true, what == LenOf::kMap, 0, false});
        return {};
      }
      return StartLength(what, info, in);
    }
    case 0xC0:
      return Fail(ErrTags());
    default:
      break;
  }
  // What is left has the top three bits set and is told apart by the whole byte. F7 is reported as
  // Nil, like F6.
  switch (ib) {
    case 0xF4:
    case 0xF5:
      if (auto st = visitor_->OnBool(ib == 0xF5); !st) return st;
      return ValueDone();
    case 0xF6:
    case 0xF7:
      if (auto st = visitor_->OnNil(); !st) return st;
      return ValueDone();
    case 0xFA:
      pending_ = Pending::kFloat32;
      need_ = 4;
      return {};
    case 0xFB:
      pending_ = Pending::kFloat64;
      need_ = 8;
      return {};
    case 0xF9:
      return Fail(ErrHalfFloat());
    default:
      return Fail(ErrInvalidTypeCode());
  }
}

Status Parser::StepKey(std::string_view& in) {
  const auto ib = static_cast<std::uint8_t>(in[0]);
  // The byte is still in the input here, because StepValue reads it again.
  if (ib == 0xFF && frames_.back().indefinite) return StepValue(in);  // the map's break
  in.remove_prefix(1);
  if ((ib & 0xE0) != 0x60) return Fail(ErrTextKeys());
  const std::uint8_t info = ib & 0x1F;
  if (info == 31) return Fail(ErrIndefiniteString());
  return StartLength(LenOf::kKey, info, in);
}

Status Parser::StartLength(LenOf what, std::uint8_t info, std::string_view& in) {
  if (info < 24) return WithLength(what, info, in);
  if (info > 27) return Fail(ErrReserved());
  pending_ = Pending::kLenArg;
  len_of_ = what;
  need_ = ArgBytes(info);
  return {};
}

// Acts on a known length, whether it came from the initial byte or from an argument. Check runs
// before any event or frame, so a refused container is never announced.
Status Parser::WithLength(LenOf what, std::uint64_t n, std::string_view& in) {
  if (auto st = Check(n, in.size()); !st) return st;
  const auto len = static_cast<std::int64_t>(n);
  switch (what) {
    case LenOf::kArray:
    case LenOf::kMap: {
      // An empty container is pushed as well, so it counts towards the depth.
      if (frames_.size() >= kMaxDepth) return Fail(ErrNestingTooDeep());
      const bool map = what == LenOf::kMap;
      frames_.push_back(Frame{map, false, map, len, true});
      auto st = map ? visitor_->OnObjectStart(len, BaseType::AnyType) : visitor_->OnArrayStart(len, BaseType::AnyType);
      if (!st) return st;
      // A container with content counts for its parent only once it closes, so ValueDone is not
      // called yet.
      if (len > 0) return {};
      frames_.pop_back();
      if (auto fin = map ? visitor_->OnObjectFinished() : visitor_->OnArrayFinished(); !fin) return fin;
      return ValueDone();
    }
    case LenOf::kBytes:
      if (len == 0) {
        if (auto st = visitor_->OnArrayStart(0, BaseType::ByteType); !st) return st;
        if (auto st = visitor_->OnArrayFinished(); !st) return st;
        return ValueDone();
      }
      pending_ = Pending::kBytes;
      bytes_left_ = len;
      bytes_started_ = false;
      return {};
    case LenOf::kText:
    case LenOf::kKey:
      // Text is held in buffer_ until complete, so a streamed length needs a limit. Byte strings
      // are passed on as they come and have none.
      if (!bounded_ && n > max_collect_) return Fail(ErrLengthExceedsLimit());
      if (len == 0) {
        if (what == LenOf::kKey) {
          if (auto st = str_visitor_->OnKeyRef({}); !st) return st;
          // A key is not counted: remaining is the number of pairs, and the value that follows
          // completes one.
          frames_.back().want_key = false;
          return {};
        }
        if (auto st = visitor_->OnString(std::string()); !st) return st;
        return ValueDone();
      }
      pending_ = what == LenOf::kKey ? Pending::kKey : Pending::kText;
      need_ = static_cast<std::size_t>(n);
      return {};
  }
  return Fail(ErrInvalidTypeCode());
}

// Leaves done false when the input ran out first; FeedSteps then returns and the next piece
// resumes here.
Status Parser::StepPending(std::string_view& in, bool& done) {
  done = false;
  if (pending_ == Pending::kBytes) {
    if (in.empty()) return {};
    // The start is reported with the first content byte, while bytes_left_ is still the full
    // length; the flag keeps later pieces from repeating it.
    if (!bytes_started_) {
      bytes_started_ = true;
      if (auto st = visitor_->OnArrayStart(bytes_left_, BaseType::ByteType); !st) return st;
    }
    while (bytes_left_ > 0 && !in.empty()) {
      if (auto st = visitor_->OnByte(static_cast<std::uint8_t>(in[0])); !st) return st;
      in.remove_prefix(1);
      --bytes_left_;
    }
    if (bytes_left_ > 0) return {};
    pending_ = Pending::kNone;
    done = true;
    if (auto st = visitor_->OnArrayFinished(); !st) return st;
    return ValueDone();
  }
  std::string_view b;
  if (!Collect(in, need_, b)) return {};
  const Pending p = pending_;
  // Reset before the switch, since WithLength may set the next pending item, such as the text
  // after its length.
  pending_ = Pending::kNone;
  done = true;
  // b may view buffer_: clear it only after the event.
  struct Clear {
    std::string& s;
    ~Clear() { s.clear(); }
  } clear{buffer_};
  switch (p) {
    case Pending::kUintArg: {
      const std::uint64_t n = BigEndian(b);
      Status st;
      // The event follows the argument's size, so a small number in a wide argument keeps the wide
      // type.
      switch (b.size()) {
        case 1: st = visitor_->OnUint8(static_cast<std::uint8_t>(n)); break;
        case 2: st = visitor_->OnUint16(static_cast<std::uint16_t>(n)); break;
        case 4: st = visitor_->OnUint32(static_cast<std::uint32_t>(n)); break;
        default: st = visitor_->OnUint64(n); break;
      }
      if (!st) return st;
      return ValueDone();
    }
    case Pending::kNegArg: {
      const std::uint64_t n = BigEndian(b);
      Status st;
      // The value is -1 - n, and each width is used only if n fits its signed type. Argument FF FF
      // has n = 65535, too large for int16, and becomes Int32(-65536). With n up to INT64_MAX the
      // subtraction cannot overflow.
      if (b.size() == 1 && n <= 127) {
        st = visitor_->OnInt8(static_cast<std::int8_t>(-1 - static_cast<std::int64_t>(n)));
      } else if (b.size() <= 2 && n <= 32767) {
        st = visitor_->OnInt16(static_cast<std::int16_t>(-1 - static_cast<std::int64_t>(n)));
      } else if (b.size() <= 4 && n <= 2147483647) {
        st = visitor_->OnInt32(static_cast<std::int32_t>(-1 - static_cast<std::int64_t>(n)));
      } else if (n <= static_cast<std::uint64_t>(INT64_MAX)) {
        st = visitor_->OnInt64(-1 - static_cast<std::int64_t>(n));
      } else {
        return Fail(ErrIntegerRange());
      }
      if (!st) return st;
      return ValueDone();
    }
    case Pending::kLenArg:
      // BigEndian has read b by the time WithLength runs, and buffer_ is emptied on return, before
      // the text or key is collected.
      return WithLength(len_of_, BigEndian(b), in);
    case Pending::kFloat32: {
      if (auto st = visitor_->OnFloat32(std::bit_cast<float>(static_cast<std::uint32_t>(BigEndian(b)))); !st) return st;
      return ValueDone();
    }
    case Pending::kFloat64: {
      if (auto st = visitor_->OnFloat64(std::bit_cast<double>(BigEndian(b))); !st) return st;
      return ValueDone();
    }
    case Pending::kText: {
      if (auto st = str_visitor_->OnStringRef(b); !st) return st;
      return ValueDone();
    }
    case Pending::kKey: {
      if (auto st = str_visitor_->OnKeyRef(b); !st) return st;
      frames_.back().want_key = false;
      return {};
    }
    default:
      return Fail(ErrInvalidTypeCode());
  }
}

// Called after each complete value. One value can close several containers: in 81 81 01 the 1
// fills the inner array, which in turn fills the outer, so the loop reports two finishes.
Status Parser::ValueDone() {
  while (!frames_.empty()) {
    Frame& f = frames_.back();
    // Set before the returns below, so that the next item in a map is read as a key whatever its
    // length form.
    if (f.map) f.want_key = true;
    if (f.indefinite) return {};
    if (--f.remaining > 0) return {};
    // Copied because pop_back destroys the frame f refers to.
    const bool map = f.map;
    frames_.pop_back();
    if (auto st = map ? visitor_->OnObjectFinished() : visitor_->OnArrayFinished(); !st) return st;
  }
  return {};
}

}  // namespace shapewire::cborl
