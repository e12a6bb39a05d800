/*
 * Turns visitor events straight into CBOR bytes, without building a document first. The event
 * methods are thin: they choose a major type and pass on to Header, Signed, Bytes, Start or Each,
 * which do the encoding. State between events is the stack of open container lengths, so starts
 * and finishes must pair up; keys and values are written in the order they arrive.
 */
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "shapewire/visitor.h"

namespace shapewire::cborl {

// Writes visitor events as a subset of CBOR: integers, byte and text strings,
// arrays, maps, false, true, null and 32/64-bit floats. A container started
// with a negative (unknown) length is written in the indefinite form and
// closed with a break byte; others get their count and no end marker.
class Visitor final : public shapewire::Visitor, public ArrayValueVisitor, public StringRefVisitor {
 public:
  // out is kept as a pointer and has to outlive this object.
  explicit Visitor(ByteSink& out);

  Status OnArrayFinished() override { return Finish(); }
  // The element type is dropped, as a CBOR array or map header has no place for it.
  Status OnArrayStart(std::int64_t len, BaseType) override { return Start(0x80, len); }
  Status OnBool(bool v) override;
  // The width of the source type does not show in the output: OnByte(5) and OnUint64(5) both give
  // the single byte 05.
  Status OnByte(std::uint8_t v) override { return Header(0x00, v); }
  Status OnFloat32(float v) override;
  Status OnFloat64(double v) override;
  Status OnInt(Int v) override { return Signed(v); }
  Status OnInt16(std::int16_t v) override { return Signed(v); }
  Status OnInt32(std::int32_t v) override { return Signed(v); }
  Status OnInt64(std::int64_t v) override { return Signed(v); }
  Status OnInt8(std::int8_t v) override { return Signed(v); }
  Status OnKey(const std::string& s) override { return Bytes(0x60, s); }
  Status OnNil() override;
  Status OnObjectFinished() override { return Finish(); }
  Status OnObjectStart(std::int64_t len, BaseType) override { return Start(0xA0, len); }
  Status OnString(const std::string& s) override { return Bytes(0x60, s); }
  Status OnUint(Uint v) override { return Header(0x00, v); }
  Status OnUint16(std::uint16_t v) override { return Header(0x00, v); }
  Status OnUint32(std::uint32_t v) override { return Header(0x00, v); }
  Status OnUint64(std::uint64_t v) override { return Header(0x00, v); }
  Status OnUint8(std::uint8_t v) override { return Header(0x00, v); }

  Status OnBoolArray(std::span<const bool> v) override { return Each(v, &Visitor::OnBool); }
  Status OnBytes(std::span<const std::uint8_t> v) override;
  Status OnFloat32Array(std::span<const float> v) override { return Each(v, &Visitor::OnFloat32); }
  Status OnFloat64Array(std::span<const double> v) override { return Each(v, &Visitor::OnFloat64); }
  Status OnInt16Array(std::span<const std::int16_t> v) override { return Each(v, &Visitor::OnInt16); }
  Status OnInt32Array(std::span<const std::int32_t> v) override { return Each(v, &Visitor::OnInt32); }
  Status OnInt64Array(std::span<const std::int64_t> v) override { return Each(v, &Visitor::OnInt64); }
  Status OnInt8Array(std::span<const std::int8_t> v) override { return Each(v, &Visitor::OnInt8); }
  Status OnIntArray(std::span<const Int> v) override { return Each(v, &Visitor::OnInt); }
  Status OnStringArray(std::span<const std::string> v) override { return Each(v, &Visitor::OnString); }
  Status OnUint16Array(std::span<const std::uint16_t> v) override { return Each(v, &Visitor::OnUint16); }
  Status OnUint32Array(std::span<const std::uint32_t> v) override { return Each(v, &Visitor::OnUint32); }
  Status OnUint64Array(std::span<const std::uint64_t> v) override { return Each(v, &Visitor::OnUint64); }
  // Becomes a byte string and not an array of numbers: {1, 2} gives 42 01 02, where Each would
  // give 82 01 02.
  Status OnUint8Array(std::span<const std::uint8_t> v) override { return OnBytes(v); }
  Status OnUintArray(std::span<const Uint> v) override { return Each(v, &Visitor::OnUint); }

  Status OnKeyRef(std::string_view b) override { return Bytes(0x60, b); }
  Status OnStringRef(std::string_view b) override { return Bytes(0x60, b); }

 private:
  Status Header(std::uint8_t major, std::uint64_t n);
  Status Signed(std::int64_t v);
  Status Bytes(std::uint8_t major, std::string_view data);
  Status Start(std::uint8_t major, std::int64_t len);
  Status Finish();
  // Writes the count first, so the array needs no entry in lengths_ and no finish: the int32
  // values {1, -1} give 82 01 20. A failure halfway leaves the array incomplete in the sink.
  template <class T, class F>
  Status Each(std::span<const T> xs, F elem) {
    if (auto st = Header(0x80, xs.size()); !st) return st;
    for (const T& x : xs) {
      if (auto st = (this->*elem)(x); !st) return st;
    }
    return {};
  }

  ByteSink* out_;
  // Lengths of the open containers, innermost last; a negative one tells Finish to write the break
  // byte.
  std::vector<std::int64_t> lengths_;
  // The longest use is nine bytes: an initial byte and a 64-bit argument or float.
  std::array<char, 16> scratch_{};
};

}  // namespace shapewire::cborl
