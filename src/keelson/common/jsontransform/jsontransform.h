#pragma once

// Numbers of decoded JSON, kept as their text until TransformNumbers gives
// them their kind.

#include <string>
#include <string_view>

#include "base/value.h"
#include "keelson/common/mapstr.h"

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
// 64-bit signed integer when its text is a decimal integer in range, else by
// a 64-bit unsigned one when it is in that range, else by a 64-bit float
// when it parses as one, else by its text.
void TransformNumbers(MapStr& m);
void TransformNumbers(base::ValueMap& m);

}  // namespace keelson::common::jsontransform
