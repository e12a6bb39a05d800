#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/io.h"
#include "shapewire/visitor.h"

namespace shapewire::ubjson {

// The parser's situation in the terms of the format, for diagnostics: the
// kind of value or container being read and the step within it.
enum class StateType : std::uint8_t {
  stFail,
  stNext,
  stFixed,
  stHighPrec,
  stString,
  stArray,
  stArrayDyn,
  stArrayCount,
  stArrayTyped,
  stObject,
  stObjectDyn,
  stObjectCount,
  stObjectTyped,
};

enum class StateStep : std::uint8_t {
  stStart,
  stNil,
  stNoop,
  stTrue,
  stFalse,
  stInt8,
  stUInt8,
  stInt16,
  stInt32,
  stInt64,
  stFloat32,
  stFloat64,
  stChar,
  stWithLen,
  stWithType0,
  stWithType1,
  stCont,
  stFieldName,
  stFieldNameLen,
};

// The constant's name; "stateType(N)" / "stateStep(N)" beyond the list.
std::string String(StateType t);
std::string String(StateStep s);

struct State {
  StateType type;
  StateStep step;
  bool operator==(const State&) const = default;
};

// A push parser for Universal Binary JSON (Draft 12): dynamic, counted and
// typed arrays and objects, no-op markers skipped, chars reported as bytes.
// A high-precision number of 1 to 20 digits that fits 64 bits unsigned is
// reported as OnUint64, so what the writer stores reads back as a number;
// any other is reported as its text.
//
// Everything read from the input is bounded before memory is taken: Parse
// refuses a length or count above the rest of its input, typed containers of
// payload-less elements hold at most kMaxEmptyElements, and all of those of
// one document at most kEmptyElementsPerByte per byte of the document seen
// so far (they cost no input, but a value each when unfolded), Write (and so
// ParseReader) refuses text longer than max_collect, and nesting deeper than
// kMaxDepth is refused.
//
// Errors of the input itself name the byte offset where it went wrong (see
// input_error.h), counted from the start of the document: from the parser's
// making or the end of the last Parse or ParseReader. Errors of the visitor
// come back unchanged.
class Parser {
 public:
  static constexpr std::size_t kMaxDepth = 2000;
  static constexpr std::int64_t kMaxEmptyElements = 1 << 20;
  static constexpr std::int64_t kEmptyElementsPerByte = 256;
  static constexpr std::size_t kDefaultMaxCollect = 64 << 20;

  explicit Parser(shapewire::Visitor& v, std::size_t max_collect = kDefaultMaxCollect);

  Status Parse(std::string_view in);
  Status ParseString(std::string_view in) { return Parse(in); }
  // Feeds one piece; after an error every later call returns that error.
  base::Result<std::size_t> Write(std::string_view in);
  // Writes everything the source delivers up to its end, then runs the end
  // check. n counts the bytes handed to the parser; err is the source's
  // error, the parser's, or the end check's.
  base::IoResult ParseReader(base::ByteSource& r);

  // Where the parser stands; the innermost open value decides.
  State state() const;

 private:
  enum class Pending : std::uint8_t {
    kNone,
    kFixed,      // payload of a fixed-size value
    kLenMarker,  // the marker of a length or count
    kLenBytes,   // its bytes
    kString,     // string or high-precision digits
    kKey,
    kArrInit,    // after '[' or '{': the kind comes next
    kTypeMarker, // typed container: element marker
    kTypeHash,   // typed container: '#'
  };
  enum class LenFor : std::uint8_t { kString, kKey, kCount };
  struct Frame {
    bool obj;
    std::int64_t count;  // -1 for dynamic containers
    char elem;           // element marker of a typed container, 0 otherwise
    bool want_key;
  };

  Status Feed(std::string_view in);
  Status Step(std::string_view& in, bool& wait);
  Status StartValue(char m);
  Status StartLen(LenFor what, char marker);
  Status WithLen(std::int64_t n, std::string_view rest);
  Status Fixed(std::string_view payload);
  Status Open(std::int64_t count, char elem, std::size_t left);
  Status Close();
  void ValueDone();
  bool Collect(std::string_view& in, std::size_t n, std::string_view& out);
  Status End();
  // e at the offset where the failing step began.
  Status Fail(const base::Error& e) const;
  Status FailAt(const base::Error& e, std::uint64_t offset) const;

  shapewire::Visitor* visitor_;
  StringRefHandle str_visitor_;
  std::size_t max_collect_;
  std::optional<base::Error> failed_;
  std::vector<Frame> frames_;
  Pending pending_ = Pending::kNone;
  LenFor len_for_ = LenFor::kString;
  char marker_ = 0;       // the value marker of a fixed value, string or container
  char len_marker_ = 0;
  char elem_ = 0;         // element marker of the typed header being read
  std::size_t need_ = 0;
  std::string buffer_;
  bool bounded_ = false;
  std::uint64_t fed_ = 0;      // bytes consumed of the current document
  std::uint64_t empty_ = 0;    // payload-less typed elements of the current document
  std::uint64_t step_at_ = 0;  // offset of the step being run
  std::uint64_t open_at_ = 0;  // offset of the container marker being read
};

}  // namespace shapewire::ubjson
