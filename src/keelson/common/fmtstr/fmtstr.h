#pragma once

// Event format strings: text that depends on the event, for index names,
// topics, keys and file names.
//
//   %{[agent.name]}       the text of an event field ([a][b] and [a.b] both
//                         read a.b; "@metadata.x" and "@timestamp" work too)
//   %{[field]:default}    the same, with a fallback when the field has no text
//   %{+yyyy.MM.dd}        the event's time stamp, in its own zone, formatted
//                         by a date-time pattern
//
// A backslash makes the next character literal: "\%{x}" is the text %{x},
// and a default holds a colon or a closing brace only as "\:" or "\}".
//
//   auto fs = fmtstr::CompileEvent("%{[agent.name]}-%{+yyyy.MM.dd}");
//   std::string index;
//   if (auto st = fs->Eval(index, event); !st) ...
//
// An EventFormatString is immutable and may be evaluated by any number of
// threads at once; evaluation state is per thread and reused.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/value.h"
#include "keelson/common/fmtstr/compile.h"
#include "keelson/drift/event.h"

namespace vine {
class Node;
struct Options;
}  // namespace vine

namespace keelson::common::fmtstr {

// "can not convert to string": a value without a text form.
const base::Error& ErrConvertString();

// Appends the text form of a field value: texts as they are, time stamps in
// UTC as "2024-03-04T23:08:09.123Z", integers in decimal, floats with their
// shortest digits ("1.5", "1e+06"), booleans as true/false, maps as their
// JSON text, objects by their text form. Anything else (null, lists, objects
// without text) fails with ErrConvertString and appends nothing.
base::Status AppendValueText(std::string& out, const base::Value& v);
base::Result<std::string> TryConvString(const base::Value& v);

class EventFormatString {
 public:
  // Not compiled: only assignment, Unpack and IsCompiled may be used.
  EventFormatString() = default;

  bool IsCompiled() const { return c_ != nullptr; }
  // True when the template has no expansions and is one constant text; the
  // empty template is not constant.
  bool IsConst() const;
  // The distinct field paths, required or not.
  std::size_t NumFields() const;
  // The paths that some reference needs without a default, in order of
  // first appearance.
  std::vector<std::string> Fields() const;

  // The text for event. A required field that is absent fails with the
  // look-up's error; one without a text form with ErrConvertString.
  base::Result<std::string> Run(const drift::Event& event) const;
  // As Run, into a buffer of its own that the caller gets.
  base::Result<std::string> RunBytes(const drift::Event& event) const;
  // As Run, appending to out; after an error out may hold a partial result.
  base::Status Eval(std::string& out, const drift::Event& event) const;

  // Configuration hooks: the value is read as text by the rules of
  // AppendValueText (the number 5 is the template "5", a list fails with
  // ErrConvertString) and compiled. On failure this value is unchanged.
  base::Status Unpack(const base::Value& value);
  base::Status Unpack(std::string_view text);
  base::Status Unpack(vine::Node& node, vine::Options& opts);

 private:
  struct Compiled;
  friend base::Result<EventFormatString> CompileEvent(std::string_view text);

  const Compiled& compiled() const;

  std::shared_ptr<const Compiled> c_;
};

base::Result<EventFormatString> CompileEvent(std::string_view text);

}  // namespace keelson::common::fmtstr
