#pragma once

// Numbers of decoded JSON, kept as their text until TransformNumbers gives
// them their kind, and the merge of a decoded object into an event.

#include <string>
#include <string_view>

#include "base/value.h"
#include "keelson/common/mapstr.h"
#include "keelson/drift/event.h"

namespace keelson::common::jsontransform {

// A JSON number held as its text, as a decoder that keeps numbers leaves it.
class Number final : public base::Object {
 public:
  explicit Number(std::string text) : text_(std::move(text)) {}
  const std::string& text() const { return text_; }
  std::string TypeName() const override { return "json.Number"; }
  std::optional<std::string> Text() const override { return text_; }
  std::optional<std::string> Json() const override { return text_; }

 private:
  std::string text_;
};

base::Value MakeNumber(std::string_view text);

// Replaces, in place and in nested maps and lists too, every Number by a
// 64-bit signed integer when its text is a decimal integer in that range, by
// a 64-bit unsigned integer when it is one in [2^63, 2^64), else by a 64-bit
// float when it parses as one within range, else by its text (1e999).
void TransformNumbers(MapStr& m);
void TransformNumbers(base::ValueMap& m);

// Merges the top-level entries of a decoded object into the event's fields,
// each entry's key as one literal key. Without overwriteKeys only keys the
// fields lack are added, "@timestamp" and "@metadata" never. With it,
// "@timestamp" (RFC 3339 text) becomes the time stamp, "@metadata" entries go
// into the metadata, "type" must be a text that is not empty and does not
// begin with "_", and every other entry replaces the field; a value refused
// there leaves {"message": ..., "type": "json"} under "error" and an
// error-level line. Never fails.
void WriteJSONKeys(drift::Event& event, const base::ValueMap& keys, bool overwriteKeys);

// The rule of WriteJSONKeys for the two keys that are not fields,
// "@timestamp" and "@metadata": with overwriteKeys writes value there (or
// the error record), without it drops value; gives true for them. Any other
// key is left alone and gives false.
bool WriteJSONEventKey(drift::Event& event, std::string_view key, const base::Value& value, bool overwriteKeys);

}  // namespace keelson::common::jsontransform
