#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "shapewire/visitor.h"

namespace shapewire::json {

// Writes visitor events as compact JSON to a byte sink as they come; it keeps
// no document, only per open container whether the next element is the first
// and whether the container is an array.
class Visitor final : public shapewire::Visitor, public StringRefVisitor {
 public:
  explicit Visitor(ByteSink& out);

  // On by default: &, < and > are written as \u0026, \u003c, \u003e.
  void SetEscapeHTML(bool on);
  // Write NaN and infinities as null instead of failing.
  void SetIgnoreInvalidFloat(bool on) { ignore_invalid_float_ = on; }

  Status OnArrayFinished() override;
  Status OnArrayStart(std::int64_t len, BaseType t) override;
  Status OnBool(bool v) override;
  Status OnByte(std::uint8_t v) override { return OnUintValue(v); }
  Status OnFloat32(float v) override;
  Status OnFloat64(double v) override;
  Status OnInt(Int v) override { return OnIntValue(v); }
  Status OnInt16(std::int16_t v) override { return OnIntValue(v); }
  Status OnInt32(std::int32_t v) override { return OnIntValue(v); }
  Status OnInt64(std::int64_t v) override { return OnIntValue(v); }
  Status OnInt8(std::int8_t v) override { return OnIntValue(v); }
  Status OnKey(const std::string& s) override { return OnKeyRef(s); }
  Status OnNil() override;
  Status OnObjectFinished() override;
  Status OnObjectStart(std::int64_t len, BaseType t) override;
  Status OnString(const std::string& s) override { return OnStringRef(s); }
  Status OnUint(Uint v) override { return OnUintValue(v); }
  Status OnUint16(std::uint16_t v) override { return OnUintValue(v); }
  Status OnUint32(std::uint32_t v) override { return OnUintValue(v); }
  Status OnUint64(std::uint64_t v) override { return OnUintValue(v); }
  Status OnUint8(std::uint8_t v) override { return OnUintValue(v); }
  Status OnKeyRef(std::string_view b) override;
  Status OnStringRef(std::string_view b) override;

 private:
  class BoolStack {
   public:
    void push(bool v) {
      stack_.push_back(current);
      current = v;
    }
    void pop();
    bool current = false;

   private:
    std::vector<bool> stack_;
  };

  Status TryElemNext();
  Status OnIntValue(std::int64_t v);
  Status OnUintValue(std::uint64_t v);
  Status OnFloat(double f, bool is32);
  Status WriteString(std::string_view s);
  Status Write(std::string_view b) { return out_->Write(b); }

  ByteSink* out_;
  const bool* escape_set_;
  BoolStack first_;
  BoolStack in_array_;
  std::array<char, 64> scratch_{};
  bool ignore_invalid_float_ = false;
};

// The text of a float in the writer's layout: the shortest digits that read
// back at the given precision, exponent form when the exponent is below -4 or
// at least 6 (1e+06, 1e-05, 100000, 0.0001, -0). Returns the length written.
std::size_t FormatFloat(char* out, double f, bool is32);

}  // namespace shapewire::json
