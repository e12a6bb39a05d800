#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "shapewire/visitor.h"

namespace shapewire::json {

// Writes visitor events as compact JSON to a byte sink as they come; it keeps
// no document, only per open container whether the next element is the first
// and whether the container is an array. A StringSink is appended to
// directly; any other sink gets the same bytes in the same writes as always.
// The typed array and object events are written element by element, as the
// folder's adapters would expand them, so a folder drives the writer without
// an adapter between them.
class Visitor final : public ExtVisitor, public NumberTextVisitor, public SpliceVisitor {
 public:
  explicit Visitor(ByteSink& out);

  // On by default: &, < and > are written as \u0026, \u003c, \u003e.
  void SetEscapeHTML(bool on);
  // Write NaN and infinities as null instead of failing.
  void SetIgnoreInvalidFloat(bool on) {
    ignore_invalid_float_ = on;
    ++settings_;
  }
  // Write numbers held as their text as that text (off by default: a store
  // that reads its own JSON back gets numbers its parser takes).
  void SetNumberText(bool on) {
    number_text_ = on;
    ++settings_;
  }
  bool TakesNumberText() const override { return number_text_; }
  Status OnNumberText(std::string_view literal) override;

  std::int64_t ValueStart() const override {
    return str_ != nullptr && !in_array_.current ? static_cast<std::int64_t>(str_->size()) : -1;
  }
  std::string_view WrittenSince(std::int64_t start) const override {
    return std::string_view(*str_).substr(static_cast<std::size_t>(start));
  }
  Status OnSplice(std::string_view bytes) override {
    str_->append(bytes);
    return {};
  }
  std::uint64_t Settings() const override { return settings_; }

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

  Status OnBoolArray(std::span<const bool> v) override;
  Status OnBytes(std::span<const std::uint8_t> v) override;
  Status OnFloat32Array(std::span<const float> v) override;
  Status OnFloat64Array(std::span<const double> v) override;
  Status OnInt16Array(std::span<const std::int16_t> v) override;
  Status OnInt32Array(std::span<const std::int32_t> v) override;
  Status OnInt64Array(std::span<const std::int64_t> v) override;
  Status OnInt8Array(std::span<const std::int8_t> v) override;
  Status OnIntArray(std::span<const Int> v) override;
  Status OnStringArray(std::span<const std::string> v) override;
  Status OnUint16Array(std::span<const std::uint16_t> v) override;
  Status OnUint32Array(std::span<const std::uint32_t> v) override;
  Status OnUint64Array(std::span<const std::uint64_t> v) override;
  Status OnUint8Array(std::span<const std::uint8_t> v) override;
  Status OnUintArray(std::span<const Uint> v) override;

  Status OnBoolObject(const ObjectOf<bool>& v) override;
  Status OnFloat32Object(const ObjectOf<float>& v) override;
  Status OnFloat64Object(const ObjectOf<double>& v) override;
  Status OnInt16Object(const ObjectOf<std::int16_t>& v) override;
  Status OnInt32Object(const ObjectOf<std::int32_t>& v) override;
  Status OnInt64Object(const ObjectOf<std::int64_t>& v) override;
  Status OnInt8Object(const ObjectOf<std::int8_t>& v) override;
  Status OnIntObject(const ObjectOf<Int>& v) override;
  Status OnStringObject(const ObjectOf<std::string>& v) override;
  Status OnUint16Object(const ObjectOf<std::uint16_t>& v) override;
  Status OnUint32Object(const ObjectOf<std::uint32_t>& v) override;
  Status OnUint64Object(const ObjectOf<std::uint64_t>& v) override;
  Status OnUint8Object(const ObjectOf<std::uint8_t>& v) override;
  Status OnUintObject(const ObjectOf<Uint>& v) override;

 private:
  // One bit per open container: the first 64 levels in a word, deeper ones
  // beside it.
  class BoolStack {
   public:
    void push(bool v) {
      if (depth_ < 64) {
        bits_ = (bits_ << 1) | static_cast<std::uint64_t>(current);
      } else {
        deep_.push_back(current);
      }
      ++depth_;
      current = v;
    }
    void pop() {
      if (depth_ == 0) Empty();
      if (--depth_ >= 64) {
        current = deep_.back();
        deep_.pop_back();
      } else {
        current = (bits_ & 1) != 0;
        bits_ >>= 1;
      }
    }
    bool current = false;

   private:
    [[noreturn]] static void Empty();
    std::uint64_t bits_ = 0;
    std::size_t depth_ = 0;
    std::vector<bool> deep_;
  };

  // The separator before the next element: ',' inside an array after its
  // first element, none otherwise.
  char ElemSeparator() {
    if (!in_array_.current) return 0;
    if (first_.current) {
      first_.current = false;
      return 0;
    }
    return ',';
  }
  Status TryElemNext() {
    if (ElemSeparator() != 0) return Put(',');
    return {};
  }
  template <class T>
  Status Elements(std::span<const T> xs);
  template <class T>
  Status Members(const ObjectOf<T>& m);
  template <class T>
  Status Element(const T& x);
  Status OnIntValue(std::int64_t v);
  Status OnUintValue(std::uint64_t v);
  Status OnFloat(double f, bool is32);
  // The quoted, escaped s between the separators before and after (none
  // when 0).
  Status WriteString(std::string_view s, char before, char after);
  [[gnu::noinline]] Status WriteEscaped(std::string_view s, char before, char after);
  Status Write(std::string_view b) {
    if (str_ != nullptr) {
      str_->append(b);
      return {};
    }
    return out_->Write(b);
  }
  Status Put(char c) {
    if (str_ != nullptr) {
      str_->push_back(c);
      return {};
    }
    return out_->Write(std::string_view(&c, 1));
  }

  ByteSink* out_;
  std::string* str_ = nullptr;  // the target of a StringSink
  const bool* escape_set_;
  bool escape_html_ = true;
  BoolStack first_;
  BoolStack in_array_;
  std::array<char, 64> scratch_{};
  bool ignore_invalid_float_ = false;
  bool number_text_ = false;
  std::uint64_t settings_ = 0;
};

// The text of a float in the writer's layout: the shortest digits that read
// back at the given precision, exponent form when the exponent is below -4 or
// at least 6 (1e+06, 1e-05, 100000, 0.0001, -0). Returns the length written.
std::size_t FormatFloat(char* out, double f, bool is32);

}  // namespace shapewire::json
