#pragma once

// JSON text of a dynamic value: object keys in byte order, no trailing
// newline, optional two-space indentation, and "<", ">" and "&" escaped as
// \u003c, \u003e and \u0026 so the text can be embedded in HTML or logs.

#include <string>

#include "base/error.h"
#include "base/value.h"

namespace base {

struct JSONOptions {
  bool indent = false;       // two spaces per level, no prefix
  bool escape_html = true;   // <, >, & as \u003c, \u003e, \u0026
  bool spaced = false;       // one line with a blank after each comma and colon
  // NaN and infinite floats as their text in quotes rather than a failure.
  bool nonfinite_as_text = false;
  // NaN and infinite floats as null (ahead of nonfinite_as_text).
  bool nonfinite_as_null = false;
  // Objects with neither a JSON nor a text form as their type name in quotes
  // rather than a failure.
  bool objects_by_type_name = false;
  // Writes the text of a time stamp, without quotes; UTC with milliseconds
  // when not set.
  void (*time)(std::string& out, const Timestamp& t) = nullptr;
};

// Fails for values without a JSON form: NaN and infinite floats, and objects
// that offer neither a JSON nor a text form (unless the options give them one).
Result<std::string> ToJSON(const Value& v, const JSONOptions& opts = {});
// The same, appended to out; on failure out holds what was written before.
Status AppendJSON(std::string& out, const Value& v, const JSONOptions& opts = {});

// Appends the JSON string literal of s (with its quotes) to out. Invalid
// UTF-8 bytes become U+FFFD.
void AppendJSONString(std::string& out, std::string_view s, bool escape_html = true);

}  // namespace base
