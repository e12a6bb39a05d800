#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "shapewire/visitor.h"

namespace shapewire::ubjson {

// A push parser for Universal Binary JSON (Draft 12): dynamic, counted and
// typed arrays and objects, no-op markers skipped, chars reported as bytes.
// A high-precision number of 1 to 20 digits that fits 64 bits unsigned is
// reported as OnUint64, so what the writer stores reads back as a number;
// any other is reported as its text.
//
// Everything read from the input is bounded before memory is taken: Parse
// refuses a length or count above the rest of its input, typed containers of
// payload-less elements hold at most kMaxEmptyElements, Write refuses text
// longer than max_collect, and nesting deeper than kMaxDepth is refused.
class Parser {
 public:
  static constexpr std::size_t kMaxDepth = 2000;
  static constexpr std::int64_t kMaxEmptyElements = 1 << 20;
  static constexpr std::size_t kDefaultMaxCollect = 64 << 20;

  explicit Parser(shapewire::Visitor& v, std::size_t max_collect = kDefaultMaxCollect);

  Status Parse(std::string_view in);
  Status ParseString(std::string_view in) { return Parse(in); }
  // Feeds one piece; after an error every later call returns that error.
  base::Result<std::size_t> Write(std::string_view in);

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
};

}  // namespace shapewire::ubjson
