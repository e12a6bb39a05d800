#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "shapewire/visitor.h"

namespace shapewire::cborl {

// A push parser for the CBOR subset the writer produces. It also takes longer
// integer and length forms than needed, indefinite-length arrays and maps and
// the simple value undefined (as null).
//
// Everything read from the input is bounded before memory is taken: Parse
// refuses a length or count above the rest of its input, Write refuses text
// longer than max_collect, and nesting deeper than kMaxDepth is refused.
class Parser {
 public:
  static constexpr std::size_t kMaxDepth = 2000;
  static constexpr std::size_t kDefaultMaxCollect = 64 << 20;

  explicit Parser(shapewire::Visitor& v, std::size_t max_collect = kDefaultMaxCollect);

  // Feeds the bytes and checks that the input ended between top-level values.
  Status Parse(std::string_view in);
  Status ParseString(std::string_view in) { return Parse(in); }
  // Feeds one piece of a continuing stream.
  base::Result<std::size_t> Write(std::string_view in);

 private:
  enum class Pending : std::uint8_t {
    kNone,
    kUintArg,   // argument of an unsigned integer
    kNegArg,    // argument of a negative integer
    kLenArg,    // length argument of a string, key or container
    kFloat32,
    kFloat64,
    kText,      // collecting a text string
    kKey,       // collecting a map key
    kBytes,     // streaming a byte string
  };
  enum class LenOf : std::uint8_t { kBytes, kText, kKey, kArray, kMap };
  struct Frame {
    bool map;
    bool indefinite;
    bool want_key;          // maps: the next item is a key
    std::int64_t remaining; // counted: elements or pairs still to come
    bool announced;         // indefinite: the start is reported with the next byte
  };

  Status Feed(std::string_view in, bool bounded);
  Status FeedSteps(std::string_view& in, bool bounded);
  // e at the offset where the failing step began.
  Status Fail(const base::Error& e) const;
  Status FailAt(const base::Error& e, std::uint64_t offset) const;
  Status StepValue(std::string_view& in);
  Status StepKey(std::string_view& in);
  Status StepPending(std::string_view& in, bool& done);
  Status StartLength(LenOf what, std::uint8_t info, std::string_view& in);
  Status WithLength(LenOf what, std::uint64_t n, std::string_view& in);
  Status ValueDone();
  Status Check(std::uint64_t n, std::size_t left);
  // Takes n bytes from in, collected across calls; false while incomplete.
  bool Collect(std::string_view& in, std::size_t n, std::string_view& out);
  static std::uint64_t BigEndian(std::string_view b);

  shapewire::Visitor* visitor_;
  StringRefHandle str_visitor_;
  std::size_t max_collect_;
  std::vector<Frame> frames_;
  Pending pending_ = Pending::kNone;
  LenOf len_of_ = LenOf::kBytes;
  std::size_t need_ = 0;          // bytes of the pending argument, float or text
  std::int64_t bytes_left_ = 0;   // of a streamed byte string
  bool bytes_started_ = false;
  std::string buffer_;
  bool bounded_ = false;          // inside Parse: the input's end is known
  std::size_t left_after_ = 0;    // with bounded_: bytes after the current position
  std::uint64_t fed_ = 0;         // bytes consumed of the current document
  std::uint64_t step_at_ = 0;     // offset of the step being run
};

}  // namespace shapewire::cborl
