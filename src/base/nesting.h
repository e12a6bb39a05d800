#pragma once

// How deep a value made from outside input may nest: whatever decodes a
// text into an event value (the JSON line readers, decode_json_fields, the
// pipeline language's e_json, scripts) refuses deeper input there, where
// the failure can be reported with the event kept. Where a value is put by
// a dotted path, the bound counts the maps of the path too (CheckStorable
// in value.h). The encoders and the queue's parsers take documents of 2000
// levels, which leaves room for the document around the fields, so that
// nothing made within this bound is lost at an output.
//
// A scalar nests 0 deep, {} and [] 1, {"a":[]} 2.

namespace base {

inline constexpr int kMaxValueNesting = 512;

}  // namespace base
